# Shader interpreter benchmarks (included from bench/CMakeLists.txt).
add_executable(bench_shader ${CMAKE_CURRENT_LIST_DIR}/shader_interp.cpp)
target_link_libraries(bench_shader PRIVATE lantern_shader lantern_shader_tools benchmark::benchmark)
target_include_directories(bench_shader PRIVATE ${PROJECT_SOURCE_DIR}/platform ${CMAKE_CURRENT_LIST_DIR})
# Lantern's own programs compiled to native code against the interpreter, and the compile time.
add_executable(bench_shader_compiled ${CMAKE_CURRENT_LIST_DIR}/shader_compiled.cpp)
target_link_libraries(bench_shader_compiled PRIVATE lantern_shader lantern_shader_tools benchmark::benchmark)
target_include_directories(bench_shader_compiled PRIVATE ${PROJECT_SOURCE_DIR}/platform)
target_compile_definitions(bench_shader_compiled PRIVATE LANTERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The functions of the arithmetic contract on each executor.
add_executable(bench_shader_math ${CMAKE_CURRENT_LIST_DIR}/shader_math.cpp)
target_link_libraries(bench_shader_math PRIVATE lantern_shader lantern_shader_tools benchmark::benchmark)
target_include_directories(bench_shader_math PRIVATE ${PROJECT_SOURCE_DIR}/platform)
# What compiling long, hostile programs costs at load.
add_executable(bench_shader_compile_time ${CMAKE_CURRENT_LIST_DIR}/shader_compile_time.cpp)
target_link_libraries(bench_shader_compile_time PRIVATE lantern_shader lantern_shader_tools benchmark::benchmark)
target_include_directories(bench_shader_compile_time PRIVATE ${PROJECT_SOURCE_DIR}/platform)
# Sampling a batch of lanes from a texture, the wide paths' common case.
add_executable(bench_shader_texture ${CMAKE_CURRENT_LIST_DIR}/shader_texture.cpp)
target_link_libraries(bench_shader_texture PRIVATE lantern_shader benchmark::benchmark)
target_include_directories(bench_shader_texture PRIVATE ${PROJECT_SOURCE_DIR}/platform)

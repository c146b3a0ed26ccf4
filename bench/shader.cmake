# Shader interpreter benchmarks (included from bench/CMakeLists.txt).
if(TARGET lantern_shader)
  add_executable(bench_shader ${CMAKE_CURRENT_LIST_DIR}/shader_interp.cpp)
  target_link_libraries(bench_shader PRIVATE lantern_shader benchmark::benchmark)
  target_include_directories(bench_shader PRIVATE ${PROJECT_SOURCE_DIR}/platform ${CMAKE_CURRENT_LIST_DIR})
endif()

# The model room: reading plus conversion of the largest corpus file.
add_executable(bench_model_load ${CMAKE_CURRENT_LIST_DIR}/model_load.cpp)
target_link_libraries(bench_model_load PRIVATE lantern_model benchmark::benchmark)
target_compile_definitions(bench_model_load PRIVATE LANTERN_SHARED_DIR="${LANTERN_SHARED_DIR}")

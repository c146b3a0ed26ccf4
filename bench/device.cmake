# The device's frame: a whole demo frame against a plain clear (bench/device_frame.cpp).
add_executable(bench_device ${CMAKE_CURRENT_LIST_DIR}/device_frame.cpp)
target_link_libraries(bench_device PRIVATE lantern_device lantern_model lantern_shader benchmark::benchmark)
target_compile_definitions(bench_device PRIVATE LANTERN_DEMO_DIR="${PROJECT_BINARY_DIR}/demo")
add_dependencies(bench_device demo_assets)
# Real models of the shared corpus, framed to half the view (bench/model_frame.cpp).
add_executable(bench_model_frame ${CMAKE_CURRENT_LIST_DIR}/model_frame.cpp)
target_link_libraries(bench_model_frame PRIVATE lantern_engine benchmark::benchmark)
target_compile_definitions(bench_model_frame PRIVATE LANTERN_SHARED_DIR="${LANTERN_SHARED_DIR}")
# The rasterizer alone over grids of small to large triangles (bench/raster.cpp).
add_executable(bench_raster ${CMAKE_CURRENT_LIST_DIR}/raster.cpp)
target_link_libraries(bench_raster PRIVATE lantern_device benchmark::benchmark)

qx_add_bench(bench_playlist SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_playlist.cpp LIBS qxqueue qx_libdbi)
target_compile_definitions(bench_playlist PRIVATE QX_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")

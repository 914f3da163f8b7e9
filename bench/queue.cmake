qx_add_bench(bench_queue SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_queue.cpp LIBS qxqueue)
target_compile_definitions(bench_queue PRIVATE QX_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")

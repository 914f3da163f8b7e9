qx_add_bench(bench_transfer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_transfer.cpp LIBS qxqueue qxfakeserver)

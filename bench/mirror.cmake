qx_add_bench(bench_mirror SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mirror.cpp LIBS qxcore qxfakeserver)

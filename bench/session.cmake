qx_add_bench(bench_session SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_session.cpp LIBS qxcore qxfakeserver)

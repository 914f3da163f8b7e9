qx_add_bench(bench_effects SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_effects.cpp LIBS qxrecorders qxfakeserver)

qx_add_bench(bench_mixer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mixer.cpp LIBS qxmixer qxmidifake qxfakeserver)

# IAX2 library: voice frame coding and the engine's cost per voice cycle.
if(TARGET qxiax2)
    qx_add_bench(bench_iax2 SOURCES bench_iax2.cpp LIBS qxiax2)
endif()

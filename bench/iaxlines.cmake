# IAX lines: 64 mu-law line players in mixer cycles, each cycle receiving and sending one frame per line.
if(TARGET qxiaxline)
    qx_add_bench(bench_iaxlines SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_iaxlines.cpp LIBS qxiaxline)
endif()

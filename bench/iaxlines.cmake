# IAX lines: the line manager with real calls beside the bare IAX2 engine carrying the same frames,
# and the line players' audio paths in mixer cycles.
if(TARGET qxiaxline)
    qx_add_bench(bench_iaxlines SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_iaxlines.cpp LIBS qxiaxline)
endif()

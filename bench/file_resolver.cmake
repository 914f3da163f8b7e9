qx_add_bench(bench_file_resolver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_file_resolver.cpp LIBS qxcore)

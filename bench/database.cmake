qx_add_bench(bench_database SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_database.cpp LIBS qxcore qx_libdbi)
qx_add_bench(bench_storedquery_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_storedquery_memory.cpp LIBS qxcore)

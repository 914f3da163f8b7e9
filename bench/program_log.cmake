# The program-log window on a generated 100,000-row log table: a day's load and a scroll through it,
# against libdbi alone, with the main thread's longest stall.
qx_add_bench(bench_program_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_program_log.cpp
    LIBS qxsettings qxfakeserver qx_libdbi)
target_compile_definitions(bench_program_log PRIVATE QX_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")

# The library browser on a generated 100,000-item library: column fills against libdbi alone, the root
# from "metaChanged" and the main thread's heartbeat while the root is refilled.
qx_add_bench(bench_browser SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_browser.cpp
    LIBS qxbrowser qxfakeserver qx_libdbi Qt6::Test)
target_compile_definitions(bench_browser PRIVATE QX_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")

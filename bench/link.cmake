# IAX audio link: what the device callbacks do during a call, and the playout's cost beside bare libsamplerate.
# The JACK dummy server helper of the tests is compiled in, so a build without tests has it too.
if(TARGET qxlink)
    pkg_check_modules(QX_BENCH_JACK REQUIRED IMPORTED_TARGET jack)
    qx_add_bench(bench_link
        SOURCES bench_link.cpp ${CMAKE_SOURCE_DIR}/tests/support/JackDummyServer.cpp
        LIBS qxlink PkgConfig::QX_BENCH_JACK ${CMAKE_DL_LIBS})
endif()

# Audio: the ring's Store and Fetch beside memcpy, and the link's AAC coding beside bare libavcodec.
if(TARGET qxaudio)
    qx_add_bench(bench_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_audio.cpp LIBS qxaudio)
endif()

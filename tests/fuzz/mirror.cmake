# The mirror's notice decoder and reply parsers (mirror_fuzz.cpp).
if(TARGET qxcore)
    qx_fuzz_target(mirror SOURCES ${CMAKE_CURRENT_LIST_DIR}/mirror_fuzz.cpp LIBS qxcore)
endif()

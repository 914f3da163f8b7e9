# IAX2 datagrams through the engine on an in-memory link (see iax2_fuzz.cpp for the input's records).
if(TARGET qxiax2)
    qx_fuzz_target(iax2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax2_fuzz.cpp LIBS qxiax2)
endif()

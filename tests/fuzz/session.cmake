# The control connection's receive path: packet splitting, text decoding, reply matching (session_fuzz.cpp).
if(TARGET qxcore)
    qx_fuzz_target(session SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_fuzz.cpp LIBS qxcore)
endif()

# The reader (and writer) of the item-row transfer format on a pasteboard (pasteboard_fuzz.cpp).
if(TARGET qxcore)
    qx_fuzz_target(pasteboard SOURCES ${CMAKE_CURRENT_LIST_DIR}/pasteboard_fuzz.cpp LIBS qxcore)
endif()

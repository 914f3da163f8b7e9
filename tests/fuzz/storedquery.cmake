# Stored queries (library content) through the read-only path against a real SQLite library file (see
# storedquery_fuzz.cpp).
if(TARGET qxcore)
    qx_fuzz_target(storedquery SOURCES ${CMAKE_CURRENT_LIST_DIR}/storedquery_fuzz.cpp LIBS qxcore)
endif()

# The reader of a PostgreSQL stored query's parse tree (pgstatement_fuzz.cpp): no server needed.
if(TARGET qxcore)
    qx_fuzz_target(pgstatement SOURCES ${CMAKE_CURRENT_LIST_DIR}/pgstatement_fuzz.cpp LIBS qxcore)
endif()

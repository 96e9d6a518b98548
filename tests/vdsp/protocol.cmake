# Context, frame, envelope and streaming parser of the client service protocol.
zelvo_add_gtest(vdsp_protocol_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_context_test.cpp ${CMAKE_CURRENT_LIST_DIR}/protocol_parser_test.cpp
  LIBS zelvo_vdsp)
zelvo_add_fuzz(vdsp_parser_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_parser.cpp LIBS zelvo_vdsp SECONDS 20)

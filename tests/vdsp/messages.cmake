# Message catalogue: writers, payload verifiers and reader, checked end to end through the
# streaming parser, against flatc with an independent schema, and by a mutation sweep.
set(VDSP_MESSAGES_SCHEMA ${CMAKE_CURRENT_SOURCE_DIR}/vdsp_test.fbs)
set(VDSP_MESSAGES_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/vdsp_messages_gen)
# The generated verifier of the test schema is the independent judge of the sweep.
zelvo_flatc_cpp(${VDSP_MESSAGES_SCHEMA} ${VDSP_MESSAGES_GEN_DIR} VDSP_MESSAGES_GENERATED)

zelvo_add_gtest(vdsp_messages_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/messages_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/messages_edge_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/messages_flatc_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/messages_sweep_test.cpp
    ${VDSP_MESSAGES_GENERATED}
  LIBS zelvo_vdsp)
target_include_directories(vdsp_messages_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${VDSP_MESSAGES_GEN_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(vdsp_messages_tests PRIVATE
  VDSP_TEST_FLATC="${ZELVO_FLATC}"
  VDSP_TEST_SCHEMA="${VDSP_MESSAGES_SCHEMA}")

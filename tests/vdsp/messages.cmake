# Message catalogue: writers, payload verifiers and reader, checked end to end through the
# streaming parser, against flatc with an independent schema, and by a mutation sweep.
find_package(FlatBuffers CONFIG REQUIRED)
if(TARGET flatbuffers::flatc)
  set(VDSP_MESSAGES_FLATC $<TARGET_FILE:flatbuffers::flatc>)
  set(VDSP_MESSAGES_FLATC_DEP flatbuffers::flatc)
else()
  find_program(VDSP_MESSAGES_FLATC_PROGRAM flatc REQUIRED)
  set(VDSP_MESSAGES_FLATC ${VDSP_MESSAGES_FLATC_PROGRAM})
  set(VDSP_MESSAGES_FLATC_DEP ${VDSP_MESSAGES_FLATC_PROGRAM})
endif()

set(VDSP_MESSAGES_SCHEMA ${CMAKE_CURRENT_SOURCE_DIR}/vdsp_test.fbs)
set(VDSP_MESSAGES_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/vdsp_messages_gen)
# The generated verifier of the test schema is the independent judge of the sweep.
add_custom_command(
  OUTPUT ${VDSP_MESSAGES_GEN_DIR}/vdsp_test_generated.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VDSP_MESSAGES_GEN_DIR}
  COMMAND ${VDSP_MESSAGES_FLATC} --cpp -o ${VDSP_MESSAGES_GEN_DIR} ${VDSP_MESSAGES_SCHEMA}
  DEPENDS ${VDSP_MESSAGES_SCHEMA} ${VDSP_MESSAGES_FLATC_DEP}
  COMMENT "flatc --cpp vdsp_test.fbs")

zelvo_add_gtest(vdsp_messages_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/messages_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/messages_edge_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/messages_flatc_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/messages_sweep_test.cpp
    ${VDSP_MESSAGES_GEN_DIR}/vdsp_test_generated.h
  LIBS zelvo_vdsp)
target_include_directories(vdsp_messages_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${VDSP_MESSAGES_GEN_DIR})
target_compile_definitions(vdsp_messages_tests PRIVATE
  VDSP_TEST_FLATC="${VDSP_MESSAGES_FLATC}"
  VDSP_TEST_SCHEMA="${VDSP_MESSAGES_SCHEMA}")

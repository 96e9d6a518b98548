# Shared build helpers: test registration, network namespaces, fuzz targets.

include(GoogleTest)

# Tests that open sockets run in a network namespace of their own so that abstract
# socket names and fixed ports of parallel tests never meet. Probe once whether the
# machine lets us create one; otherwise such tests serialise on a resource lock.
if(NOT DEFINED ZELVO_NETNS_WORKS)
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/netns_run.sh --probe
    RESULT_VARIABLE _netns_rc OUTPUT_QUIET ERROR_QUIET)
  if(_netns_rc EQUAL 0)
    set(ZELVO_NETNS_WORKS ON CACHE INTERNAL "unshare -n is allowed")
  else()
    set(ZELVO_NETNS_WORKS OFF CACHE INTERNAL "unshare -n is allowed")
  endif()
endif()

# zelvo_add_gtest(<name> SOURCES ... [LIBS ...] [NETNS] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable per component; each case becomes a CTest test.
function(zelvo_add_gtest name)
  cmake_parse_arguments(T "NETNS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_NETNS)
    if(ZELVO_NETNS_WORKS)
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/netns_run.sh)
    else()
      list(APPEND props RESOURCE_LOCK zelvo_network)
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zelvo_add_fuzz(<name> SOURCES ... [LIBS ...] [SECONDS n])
# libFuzzer target, built only with ZELVO_FUZZ; CTest runs it for a short fixed time.
function(zelvo_add_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZELVO_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;soak" TIMEOUT 300)
endfunction()

# zelvo_flatc_cpp(<schema> <out_dir> <header_var>)
# Generates flatc's C++ code for a test schema (an independent encoder and verifier of
# what our hand-written tables put on the wire). Sets <header_var> to the generated
# header and ZELVO_FLATC to the flatc command, for tests that decode with it.
function(zelvo_flatc_cpp schema out_dir header_var)
  find_package(FlatBuffers CONFIG REQUIRED)
  if(TARGET flatbuffers::flatc)
    set(flatc $<TARGET_FILE:flatbuffers::flatc>)
    set(flatc_dep flatbuffers::flatc)
  else()
    find_program(ZELVO_FLATC_PROGRAM flatc REQUIRED)
    set(flatc ${ZELVO_FLATC_PROGRAM})
    set(flatc_dep ${ZELVO_FLATC_PROGRAM})
  endif()
  get_filename_component(stem ${schema} NAME_WE)
  set(header ${out_dir}/${stem}_generated.h)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${flatc} --cpp -o ${out_dir} ${schema}
    DEPENDS ${schema} ${flatc_dep}
    COMMENT "flatc --cpp ${stem}.fbs")
  set(${header_var} ${header} PARENT_SCOPE)
  set(ZELVO_FLATC ${flatc} PARENT_SCOPE)
endfunction()

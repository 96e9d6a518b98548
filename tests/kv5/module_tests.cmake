# Tests of the kv5 module itself. The simulated tracker, the end-to-end support and the
# client session come from folders configured after this one, so the targets are made at
# the end of the top-level directory.
set(ZELVO_KV5_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "Folder of the kv5 module tests")

function(zelvo_kv5_module_tests)
  set(dir ${ZELVO_KV5_TESTS_DIR})
  # In process: the module's own code against simulated trackers (abstract sockets, so
  # each case in a network namespace of its own).
  zelvo_add_gtest(kv5_module_tests
    SOURCES ${dir}/platform_module_kv5_test.cpp ${dir}/discovery_paths_test.cpp
    LIBS zelvo_kv5_module zelvo_sim_kv5
    NETNS TIMEOUT 120)

  # Time sync beside the streams, in process against simulated trackers whose time sync
  # fails (abstract sockets, so each case in a network namespace of its own).
  zelvo_add_gtest(kv5_timesync_tests
    SOURCES ${dir}/kv5_timesync_threads_test.cpp
    LIBS zelvo_kv5_module zelvo_sim_kv5
    NETNS TIMEOUT 120)

  # The signed module exports the contract only and carries its own system interface.
  list(JOIN ZELVO_PLATMOD_CONTRACT_SYMBOLS "|" _contract_regex)
  add_test(NAME kv5.module_exports_only_contract
    COMMAND ${CMAKE_COMMAND} -DNM=${ZELVO_NM_EXECUTABLE} -DMODULE=$<TARGET_FILE:platmod_kv5>
            "-DALLOWED=^(${_contract_regex})$" -DOWN_COPY=sif_get_timestamp_us
            -P ${CMAKE_SOURCE_DIR}/tests/sim/check_module_exports.cmake)

  # End to end: the engine process with the signed module.
  zelvo_add_gtest(kv5_e2e_tests
    SOURCES ${dir}/kv5_e2e_test.cpp
    LIBS zelvo_e2e_support zelvo_client_session zelvo_sim_kv5
    NETNS LABELS e2e TIMEOUT 120)
  target_compile_definitions(kv5_e2e_tests PRIVATE
    ZELVO_KV5_MODULE_PATH="$<TARGET_FILE:platmod_kv5>"
    ZELVO_KV5_SIGNATURE_PATH="$<TARGET_FILE_DIR:platmod_kv5>/libplatmod_kv5.sig")
  add_dependencies(kv5_e2e_tests platmod_kv5 zelvo_engine)

  # End to end with trackers whose time sync fails or that answer a newer protocol version.
  zelvo_add_gtest(kv5_timesync_e2e_tests
    SOURCES ${dir}/kv5_timesync_e2e_test.cpp
    LIBS zelvo_e2e_support zelvo_client_session zelvo_sim_kv5
    NETNS LABELS e2e TIMEOUT 120)
  target_compile_definitions(kv5_timesync_e2e_tests PRIVATE
    ZELVO_KV5_MODULE_PATH="$<TARGET_FILE:platmod_kv5>"
    ZELVO_KV5_SIGNATURE_PATH="$<TARGET_FILE_DIR:platmod_kv5>/libplatmod_kv5.sig")
  add_dependencies(kv5_timesync_e2e_tests platmod_kv5 zelvo_engine)

  # Head pose end to end with the real face-tracker kit, held against the head-pose
  # component run in the test process on the same image.
  zelvo_add_gtest(kv5_headpose_e2e_tests
    SOURCES ${dir}/kv5_headpose_e2e_test.cpp
    LIBS zelvo_e2e_support zelvo_client_session zelvo_sim_kv5 zelvo_kv5_head_pose
         opencv_imgproc
    NETNS LABELS e2e TIMEOUT 120)
  target_include_directories(kv5_headpose_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/face_kit)
  target_compile_definitions(kv5_headpose_e2e_tests PRIVATE
    ZELVO_KV5_MODULE_PATH="$<TARGET_FILE:platmod_kv5>"
    ZELVO_KV5_SIGNATURE_PATH="$<TARGET_FILE_DIR:platmod_kv5>/libplatmod_kv5.sig"
    KV5_FACE_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/face_kit/data"
    KV5_MODEL_DIR="${ZELVO_BIN_DIR}/model/")
  add_dependencies(kv5_headpose_e2e_tests platmod_kv5 zelvo_engine)
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zelvo_kv5_module_tests)

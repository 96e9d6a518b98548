# Device manager tests, run against the signed fake platform module of tests/sim.
zelvo_add_gtest(devmgr_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_manager_test.cpp
  LIBS zelvo_devmgr ${CMAKE_DL_LIBS}
  TIMEOUT 300)
target_include_directories(devmgr_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# The module is signed right after it is linked, so its signature sits beside it.
target_compile_definitions(devmgr_tests PRIVATE ZELVO_FAKE_MODULE_PATH="$<TARGET_FILE:platmod_fake>")
add_dependencies(devmgr_tests platmod_fake)

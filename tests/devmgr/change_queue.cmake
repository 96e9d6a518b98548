# Merge rules of the device-change queue: reports in, queue out.
zelvo_add_gtest(devmgr_change_queue_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_change_queue_test.cpp
  LIBS zelvo_devmgr)

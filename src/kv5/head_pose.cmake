# Head-pose component: grey camera image in, head position and rotation out, through the
# face-tracker kit. Linked into libplatmod_kv5.so, hence position-independent.
add_library(zelvo_kv5_head_pose STATIC ${CMAKE_CURRENT_LIST_DIR}/vask_linux.cpp)
target_include_directories(zelvo_kv5_head_pose PUBLIC ${CMAKE_SOURCE_DIR}/src)
set_target_properties(zelvo_kv5_head_pose PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(zelvo_kv5_head_pose
  PUBLIC zelvo_face_kit opencv_core
  PRIVATE opencv_imgproc Threads::Threads)

# The kv5 platform module, libplatmod_kv5.so, signed into the engine's module directory.
# Its sources form an object library of their own so that the module's tests link the
# very same code.

set(_kv5_module_sources
  ${CMAKE_CURRENT_LIST_DIR}/platform_module_kv5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_module_kv5_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_module_kv5_ops.cpp)
set(_kv5_module_libs zelvo_kv5_parts zelvo_tracker zelvo_kv5_head_pose zelvo_sif zelvo_platmod
    Threads::Threads)

add_library(zelvo_kv5_module OBJECT ${_kv5_module_sources})
target_include_directories(zelvo_kv5_module PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zelvo_kv5_module PUBLIC ${_kv5_module_libs})
set_target_properties(zelvo_kv5_module PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

zelvo_add_platform_module(platmod_kv5
  SOURCES $<TARGET_OBJECTS:zelvo_kv5_module>
  LIBS ${_kv5_module_libs})

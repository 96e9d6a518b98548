# Module loader and signature check tests, against the signed fake platform module and its
# variants (built in tests/sim).
find_package(OpenSSL 3 REQUIRED)
zelvo_add_gtest(zelvo_loader_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/loader_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/loader_signature_test.cpp
  LIBS zelvo_devmgr OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_include_directories(zelvo_loader_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/sim ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(zelvo_loader_tests PRIVATE
  ZELVO_FAKE_MODULE="$<TARGET_FILE:platmod_fake>"
  ZELVO_FAKE_MISSING="$<TARGET_FILE:platmod_fake_missing>"
  ZELVO_FAKE_MISSING_TWO="$<TARGET_FILE:platmod_fake_missing_two>"
  ZELVO_FAKE_APIV2="$<TARGET_FILE:platmod_fake_apiv2>"
  ZELVO_FAKE_CREATE_FAILS="$<TARGET_FILE:platmod_fake_create_fails>")
add_dependencies(zelvo_loader_tests zelvo_fake_modules)

zelvo_add_fuzz(zelvo_signature_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/loader_signature_fuzz.cpp
  LIBS zelvo_devmgr
  SECONDS 20)

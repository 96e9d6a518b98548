# Dependencies of the loader and the signature check: libcrypto and the build's public key.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(zelvo_devmgr PUBLIC OpenSSL::Crypto)
target_include_directories(zelvo_devmgr PRIVATE ${ZELVO_GENERATED_INCLUDE_DIR})
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/signature.cpp APPEND PROPERTY OBJECT_DEPENDS
             ${ZELVO_GENERATED_INCLUDE_DIR}/zelvo_module_public_key.h)

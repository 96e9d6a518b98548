# Module signing and platform-module builds.
#
# The public key is a setting of the build: configure makes a throw-away 4096-bit RSA key pair
# in the build tree unless ZELVO_MODULE_SIGNING_KEY names a private key file. The public half is
# compiled into the engine (generated header zelvo_module_public_key.h under
# ZELVO_GENERATED_INCLUDE_DIR); the private half signs every module right after it is linked.
# No private key lives in the source tree.
include_guard(GLOBAL)

find_program(ZELVO_OPENSSL_EXECUTABLE openssl REQUIRED)
find_program(ZELVO_BASE64_EXECUTABLE base64 REQUIRED)

set(ZELVO_MODULE_SIGNING_KEY "" CACHE FILEPATH
    "PEM private RSA key that signs platform modules; empty makes a throw-away key in the build tree")

set(ZELVO_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(ZELVO_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZELVO_SIGNING_DIR} ${ZELVO_GENERATED_INCLUDE_DIR})

if(ZELVO_MODULE_SIGNING_KEY)
  get_filename_component(ZELVO_SIGNING_PRIVATE_KEY ${ZELVO_MODULE_SIGNING_KEY} ABSOLUTE)
  if(NOT EXISTS ${ZELVO_SIGNING_PRIVATE_KEY})
    message(FATAL_ERROR "ZELVO_MODULE_SIGNING_KEY: no such file: ${ZELVO_SIGNING_PRIVATE_KEY}")
  endif()
else()
  set(ZELVO_SIGNING_PRIVATE_KEY ${ZELVO_SIGNING_DIR}/module_signing_key.pem)
  if(NOT EXISTS ${ZELVO_SIGNING_PRIVATE_KEY})
    message(STATUS "Making a throw-away module signing key in ${ZELVO_SIGNING_DIR}")
    execute_process(
      COMMAND ${ZELVO_OPENSSL_EXECUTABLE} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096
              -out ${ZELVO_SIGNING_PRIVATE_KEY}.tmp
      RESULT_VARIABLE _zelvo_rc ERROR_VARIABLE _zelvo_err OUTPUT_QUIET)
    if(NOT _zelvo_rc EQUAL 0)
      message(FATAL_ERROR "openssl genpkey failed: ${_zelvo_err}")
    endif()
    file(CHMOD ${ZELVO_SIGNING_PRIVATE_KEY}.tmp PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME ${ZELVO_SIGNING_PRIVATE_KEY}.tmp ${ZELVO_SIGNING_PRIVATE_KEY})
  endif()
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELVO_SIGNING_PRIVATE_KEY})

# Public half as a SubjectPublicKeyInfo PEM ("BEGIN PUBLIC KEY").
set(ZELVO_SIGNING_PUBLIC_KEY ${ZELVO_SIGNING_DIR}/module_signing_public.pem)
execute_process(
  COMMAND ${ZELVO_OPENSSL_EXECUTABLE} pkey -in ${ZELVO_SIGNING_PRIVATE_KEY} -pubout -out ${ZELVO_SIGNING_PUBLIC_KEY}
  RESULT_VARIABLE _zelvo_rc ERROR_VARIABLE _zelvo_err OUTPUT_QUIET)
if(NOT _zelvo_rc EQUAL 0)
  message(FATAL_ERROR "openssl pkey -pubout failed for ${ZELVO_SIGNING_PRIVATE_KEY}: ${_zelvo_err}")
endif()
file(STRINGS ${ZELVO_SIGNING_PUBLIC_KEY} _zelvo_pem_lines)
set(_zelvo_pem_c "")
foreach(_zelvo_line IN LISTS _zelvo_pem_lines)
  string(APPEND _zelvo_pem_c "    \"${_zelvo_line}\\n\"\n")
endforeach()
file(CONFIGURE OUTPUT ${ZELVO_GENERATED_INCLUDE_DIR}/zelvo_module_public_key.h CONTENT
"/* Generated at configure time: public key that module signatures are checked against. */
#ifndef ZELVO_MODULE_PUBLIC_KEY_H
#define ZELVO_MODULE_PUBLIC_KEY_H
static const char zelvo_module_public_key_pem[] =
@_zelvo_pem_c@;
#endif
" @ONLY)

set(ZELVO_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/zelvo_sign_file.cmake)

# zelvo_sign_module(<target>)
# Signs the target's file right after every link into <name up to its last dot>sig beside it.
function(zelvo_sign_module target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
            -DZELVO_OPENSSL=${ZELVO_OPENSSL_EXECUTABLE} -DZELVO_BASE64=${ZELVO_BASE64_EXECUTABLE}
            -DZELVO_KEY=${ZELVO_SIGNING_PRIVATE_KEY} -DZELVO_FILE=$<TARGET_FILE:${target}>
            -P ${ZELVO_SIGN_SCRIPT}
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()

set(ZELVO_PLATMOD_CONTRACT_SYMBOLS
  platmod_get_api_version platmod_create platmod_destroy platmod_set_fw_upgrade_allowed
  platmod_get_display_area platmod_set_display_area platmod_calibration_retrieve platmod_calibration_apply
  platmod_gaze_point_subscribe platmod_gaze_point_unsubscribe
  platmod_user_presence_subscribe platmod_user_presence_unsubscribe
  platmod_head_pose_subscribe platmod_head_pose_unsubscribe
  platmod_head_pose2_subscribe platmod_head_pose2_unsubscribe
  platmod_wearable_subscribe platmod_wearable_unsubscribe
  platmod_advanced_gaze_subscribe platmod_advanced_gaze_unsubscribe)

# zelvo_add_platform_module(<target> SOURCES ... [LIBS ...] [OUTPUT_DIR dir]
#                           [EXTRA_EXPORTS sym-or-glob ...] [OMIT_EXPORTS sym ...] [DEFINITIONS ...])
# A dlopen-able module exporting only the contract (hidden visibility, version script), with its
# own copy of every static library it links, written to OUTPUT_DIR (default ZELVO_MODULE_DIR)
# as lib<target>.so and signed there.
function(zelvo_add_platform_module target)
  cmake_parse_arguments(M "" "OUTPUT_DIR" "SOURCES;LIBS;EXTRA_EXPORTS;OMIT_EXPORTS;DEFINITIONS" ${ARGN})
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${ZELVO_MODULE_DIR})
  endif()
  set(exports ${ZELVO_PLATMOD_CONTRACT_SYMBOLS})
  if(M_OMIT_EXPORTS)
    list(REMOVE_ITEM exports ${M_OMIT_EXPORTS})
  endif()
  list(APPEND exports ${M_EXTRA_EXPORTS})
  set(map_text "{\n  global:\n")
  foreach(symbol IN LISTS exports)
    string(APPEND map_text "    ${symbol};\n")
  endforeach()
  string(APPEND map_text "  local:\n    *;\n};\n")
  set(map_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map_file} CONTENT "${map_text}")

  add_library(${target} MODULE ${M_SOURCES})
  target_link_libraries(${target} PRIVATE zelvo_platmod ${M_LIBS})
  if(M_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${M_DEFINITIONS})
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIR}
    LINK_DEPENDS ${map_file})
  # -Bsymbolic: the module's own calls of its contract functions never bind to the engine's
  # loader functions of the same names.
  target_link_options(${target} PRIVATE -Wl,--version-script=${map_file} -Wl,-Bsymbolic)
  if(NOT ZELVO_SANITIZE AND NOT ZELVO_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  zelvo_sign_module(${target})
endfunction()

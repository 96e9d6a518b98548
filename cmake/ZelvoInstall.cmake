# Installation: `cmake --install build --prefix /usr` lays the deliverables out under
# <prefix>/share/zelvo_engine exactly as build/bin holds them, since the engine finds its
# module directory, database, certificate pair and model beside its own executable:
#   zelvo_engine, zelvo_client, platform_modules/libplatmod*.so and .sig,
#   lib/libzelvo_firmware_upgrade.so,
#   db/, ssl/cert.pem and ssl/key.pem, model/.
# Modules are copied byte for byte (install(FILES)): rewriting their run path would break
# their signatures.
set(ZELVO_INSTALL_DIR share/zelvo_engine)

set_target_properties(zelvo_engine PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
install(TARGETS zelvo_engine RUNTIME DESTINATION ${ZELVO_INSTALL_DIR})
install(TARGETS zelvo_client RUNTIME DESTINATION ${ZELVO_INSTALL_DIR})
install(TARGETS zelvo_firmware_upgrade LIBRARY DESTINATION ${ZELVO_INSTALL_DIR}/lib)

install(DIRECTORY ${ZELVO_MODULE_DIR}/ DESTINATION ${ZELVO_INSTALL_DIR}/platform_modules
        FILES_MATCHING PATTERN "libplatmod*.so" PATTERN "libplatmod*.sig")
install(DIRECTORY DESTINATION ${ZELVO_INSTALL_DIR}/db)
install(FILES ${ZELVO_BIN_DIR}/ssl/cert.pem DESTINATION ${ZELVO_INSTALL_DIR}/ssl OPTIONAL)
install(FILES ${ZELVO_BIN_DIR}/ssl/key.pem DESTINATION ${ZELVO_INSTALL_DIR}/ssl OPTIONAL
        PERMISSIONS OWNER_READ OWNER_WRITE)
# The model directory may hold links to the packaged model: install what they point to.
install(CODE "
  file(GLOB _zelvo_models \"${ZELVO_BIN_DIR}/model/*\")
  foreach(_m IN LISTS _zelvo_models)
    file(REAL_PATH \"\${_m}\" _real)
    get_filename_component(_name \"\${_m}\" NAME)
    file(INSTALL \"\${_real}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${ZELVO_INSTALL_DIR}/model\"
         RENAME \"\${_name}\")
  endforeach()
  file(MAKE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}/${ZELVO_INSTALL_DIR}/model\")
")

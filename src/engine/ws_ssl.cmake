# The web-socket head's certificate and private key: a self-signed pair for localhost in
# build/bin/ssl, made at configure time only when one of the two files is missing, so a
# pair put there by hand is kept. Never part of the source tree.
include_guard(GLOBAL)

find_program(ZELVO_OPENSSL_EXECUTABLE openssl REQUIRED)

set(ZELVO_SSL_DIR ${ZELVO_BIN_DIR}/ssl)
set(_zelvo_ssl_cert ${ZELVO_SSL_DIR}/cert.pem)
set(_zelvo_ssl_key ${ZELVO_SSL_DIR}/key.pem)
if(NOT EXISTS ${_zelvo_ssl_cert} OR NOT EXISTS ${_zelvo_ssl_key})
  message(STATUS "Making a self-signed web socket certificate in ${ZELVO_SSL_DIR}")
  file(MAKE_DIRECTORY ${ZELVO_SSL_DIR})
  # Written under temporary names and renamed, so an interrupted run never leaves half a pair.
  file(REMOVE ${_zelvo_ssl_cert}.tmp ${_zelvo_ssl_key}.tmp)
  execute_process(
    COMMAND ${ZELVO_OPENSSL_EXECUTABLE} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=localhost
            -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
            -keyout ${_zelvo_ssl_key}.tmp -out ${_zelvo_ssl_cert}.tmp
    RESULT_VARIABLE _zelvo_rc ERROR_VARIABLE _zelvo_err OUTPUT_QUIET)
  if(NOT _zelvo_rc EQUAL 0)
    message(FATAL_ERROR "openssl req failed: ${_zelvo_err}")
  endif()
  file(CHMOD ${_zelvo_ssl_key}.tmp PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME ${_zelvo_ssl_key}.tmp ${_zelvo_ssl_key})
  file(RENAME ${_zelvo_ssl_cert}.tmp ${_zelvo_ssl_cert})
endif()

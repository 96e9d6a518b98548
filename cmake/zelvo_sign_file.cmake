# Signs one module file: SHA-256 RSA signature, base64 without any line break, written to the
# file name up to and including its last dot followed by "sig".
# Inputs: ZELVO_OPENSSL, ZELVO_BASE64, ZELVO_KEY, ZELVO_FILE.
get_filename_component(dir ${ZELVO_FILE} DIRECTORY)
get_filename_component(name ${ZELVO_FILE} NAME)
string(FIND "${name}" "." last_dot REVERSE)
if(last_dot LESS 0)
  message(FATAL_ERROR "module file name without a dot: ${name}")
endif()
math(EXPR keep "${last_dot} + 1")
string(SUBSTRING "${name}" 0 ${keep} stem)
set(sig ${dir}/${stem}sig)
execute_process(
  COMMAND ${ZELVO_OPENSSL} dgst -sha256 -sign ${ZELVO_KEY} ${ZELVO_FILE}
  COMMAND ${ZELVO_BASE64} -w0
  OUTPUT_FILE ${sig}.tmp
  RESULTS_VARIABLE results
  ERROR_VARIABLE err)
foreach(rc IN LISTS results)
  if(NOT rc EQUAL 0)
    file(REMOVE ${sig}.tmp)
    message(FATAL_ERROR "signing ${ZELVO_FILE} failed: ${err}")
  endif()
endforeach()
file(RENAME ${sig}.tmp ${sig})

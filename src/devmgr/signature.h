/*
 * Module signature check: an RSA (PKCS #1 v1.5) signature over the SHA-256 digest of a whole
 * module file, stored as base64 text in a signature file beside the module, checked against the
 * public key compiled into this build.
 *
 * Threading: called from the main thread during start-up, one check after the other; the
 * functions keep no state between calls apart from the base64 reverse table (built once).
 */
#pragma once

#include <stddef.h>

#include "log/vds_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decoded signatures never exceed this many bytes. */
#define VD_SECURITY_SIGNATURE_MAX 1496
/* Largest signature file read; anything larger is refused unread. */
#define VD_SECURITY_SIGNATURE_FILE_MAX 4096
/* Buffer size of a signature file name. */
#define VD_SECURITY_SIGNATURE_NAME_MAX 128

/* 0 when the signature in signature_path verifies for module_path, -1 otherwise. */
int vd_security_verify_binary(const vds_custom_log_t* log, const char* module_path,
                              const char* signature_path);

/* The same check for a module file that is already open: the bytes verified are those of
 * module_fd (read from offset 0); module_path only names the file in log lines. A caller
 * that loads the module afterwards must load it from this descriptor, not by path again. */
int vd_security_verify_binary_fd(const vds_custom_log_t* log, int module_fd,
                                 const char* module_path, const char* signature_path);

/* Opens module_path read-only (a regular file only) and checks it against signature_path.
 * On success returns 0 and the open descriptor in *out_fd (the caller closes it); on any
 * failure returns -1 and *out_fd is -1. */
int vd_security_open_verified_binary(const vds_custom_log_t* log, const char* module_path,
                                     const char* signature_path, int* out_fd);

/* 0 when signature_text (base64, length characters) verifies for the module file. */
int vd_security_binary_integrity_check(const vds_custom_log_t* log, const char* module_path,
                                       const char* signature_text, size_t length);
int vd_security_binary_integrity_check_fd(const vds_custom_log_t* log, int module_fd,
                                          const char* module_path, const char* signature_text,
                                          size_t length);

/* Standard-alphabet base64 with '=' padding. Returns the bytes written to out
 * (length / 4 * 3 at most); 0 for a null argument, length 0 or a length not a multiple of 4. */
size_t base64_decode(const unsigned char* text, size_t length, unsigned char* out);

/* Signature file name of a module file name: everything up to and including the last '.',
 * then "sig" ("libplatmod_x.so" -> "libplatmod_x.sig"). Returns 0, or -1 when the name has
 * no '.' or the result (with its NUL) does not fit into size bytes. */
int vd_security_signature_file_name(const char* module_file_name, char* out, size_t size);

#ifdef __cplusplus
}
#endif

/*
 * Engine-side implementation of the platform-module contract ("platform_module").
 *
 * The twenty platmod_* functions of platmod/platmod.h are implemented here for the engine:
 * platmod_create opens a module file, checks its API version, binds the module's twenty
 * functions by name and creates the module's instance; the platmod_t and platmod_device_t
 * handed out are the loader's own records (a loader record and device wrappers), and every
 * other function checks its parameters and forwards to the bound module function.
 *
 * platmod_create_from_fd is the form to use after a signature check: it loads exactly the
 * file behind an open descriptor (the one that was verified), while library_path is kept for
 * the record and for every log line.
 */
#pragma once

#include "platmod/platmod.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the module file open on module_fd (the descriptor stays the caller's; the loader keeps
 * its own duplicate while the module is loaded). Arguments and results as platmod_create. */
platmod_error_t platmod_create_from_fd(int module_fd, const char* library_path,
                                       platmod_device_list_changed_callback_t device_list_callback,
                                       void* device_list_user, uint8_t fw_upgrade_allowed,
                                       platmod_log_callback_t log_callback, void* log_user,
                                       platmod_timestamp_callback_t timestamp_callback,
                                       void* timestamp_user, platmod_t** out);

/* The library path kept in a loader record (at most 259 characters), or NULL. */
const char* platform_module_library_path(const platmod_t* instance);

/* The dlopen handle of a loader record (for dlsym of a module's own extras, e.g. in tests),
 * or NULL. It stays valid until platmod_destroy of the record. */
void* platform_module_library_handle(const platmod_t* instance);

#ifdef __cplusplus
}
#endif

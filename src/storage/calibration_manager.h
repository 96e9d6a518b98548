/*
 * Calibration manager: keeps the devices' calibrations tied to profiles.
 *
 * It loads its own instances of the two platform modules (libplatmod_ruk.so, then
 * libplatmod_kv5.so, each only when its signature verifies) and follows their device-list
 * reports: every added device makes it re-apply the current profile to all the devices it
 * knows, and a device that goes from calibrating to calibrated has its new calibration and
 * display area read back and stored for the current profile (each only when it differs from
 * what is stored; failures go to the engine's log). It also answers the clients'
 * profile requests.
 *
 * Threads: the device-list callback runs on the module instances' threads, the profile
 * handlers on the engine's head threads. One mutex guards the known devices, the calibrating
 * state, the count of running tasks and the closing flag; it is never held while a module, the
 * profile manager or a task runs. Reloads and stores run on short-lived detached task threads,
 * each over its own copy of what it needs; destruction first stops new tasks (closing flag),
 * then waits for the running ones, then destroys the module instances.
 */
#pragma once

#include <stdbool.h>

#include "features/feature_handlers.h"
#include "log/vd_service_log.h"
#include "storage/persist.h"

typedef struct calibration_manager_t calibration_manager_t;

/* Clones persist, makes a profile manager over the clone, then loads the two modules from
 * platform_modules_path. Null when the clone or the profile manager could not be made. */
calibration_manager_t* calibration_manager_construct(const vd_service_custom_log_t* log,
                                                     const persist_manager_t* persist,
                                                     const char* platform_modules_path);
/* Waits for running tasks, destroys the module instances, the profile manager and the clone.
 * Null: nothing. */
void calibration_manager_destruct(calibration_manager_t* manager);

/* One callback per stored profile; true when the listing succeeded. */
bool calibration_profiles_list(calibration_manager_t* manager, void* cb_user,
                               void (*cb)(void* cb_user, vds_profile_t* profile));
/* The current profile; *out is left untouched on failure. */
bool calibration_profiles_get_current_func(calibration_manager_t* manager, vds_profile_t* out);
/* Makes the profile current and re-applies it to the known devices; false when the profile
 * could not be stored, true otherwise (a failed re-apply is logged by the profile manager). */
bool calibration_profiles_set_current_func(calibration_manager_t* manager,
                                           const vds_profile_t* profile);

// The start-up's calls into persistence, the calibration manager, the profile handlers and the
// display information, in the order the start-up makes them.
#pragma once

#include "engine/vd_service_core.h"
#include "log/vd_service_log.h"
#include "storage/calibration_manager.h"
#include "storage/persist.h"
#include "storage/screens.h"

typedef struct startup_features_t {
    persist_manager_t* persist;          // the database, open for the engine's whole run
    calibration_manager_t* calibration;  // null when it could not be created
    display_infos_t* display_infos;      // display records, released by the start-up
} startup_features_t;

// Opens the database at database_path and says once when it cannot be written. False ends the
// start-up (exit code 255), with why the file could not be used in reason.
bool startup_features_set_up_persist(const vd_service_custom_log_t* log, const char* database_path,
                                     startup_features_t* features, char* reason,
                                     size_t reason_size);
// A manager that cannot be created leaves features->calibration null; start-up goes on.
void startup_features_set_up_calibration(const vd_service_custom_log_t* log,
                                         const char* platform_modules_path,
                                         startup_features_t* features);
// Fills the profile handlers (only with a calibration manager) and the display handlers.
void startup_features_fill_handlers(const vd_service_custom_log_t* log,
                                    startup_features_t* features, vds_feature_handlers_t* handlers);
// Releases the display records.
void startup_features_release_display_info(startup_features_t* features);
// Destroys the calibration manager, then the persistence manager (each may be null).
void startup_features_destroy(startup_features_t* features);

// The profile handlers over the calibration manager; a null manager leaves them null, so the
// service core answers profile requests as not supported.
void set_up_profiles(vds_feature_handler_profiles_t& handlers, calibration_manager_t* manager);
// Builds the display records from the EDIDs and points both display handlers at them. When no
// record set could be allocated the handlers answer as with no display at all.
display_infos_t* set_up_display_info(const vd_service_custom_log_t& log,
                                     vds_feature_handler_get_display_info_t& info,
                                     vds_feature_handler_get_display_info2_t& info2);

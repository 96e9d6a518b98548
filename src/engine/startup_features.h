// The start-up's calls into persistence, calibration, profiles and displays.
//
// These components are not part of the engine yet. Until they are, the start-up runs as it
// does when the calibration manager could not be created and no display handler is set:
// no profile or display handler is filled, so the service core answers those requests as
// not supported. The persistence step succeeds without a store.
#pragma once

#include "engine/vd_service_core.h"
#include "log/vd_service_log.h"

typedef struct startup_features_t {
    void* persist;        // persistence manager, null while there is none
    void* calibration;    // calibration manager, null when it could not be created
    void* display_infos;  // display records, released by startup_features_release
} startup_features_t;

// False ends the start-up with exit code 255.
bool startup_features_set_up_persist(const vd_service_custom_log_t* log, const char* database_path,
                                     startup_features_t* features);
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

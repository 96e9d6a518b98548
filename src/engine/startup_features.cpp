// Start-up glue to the feature components; see startup_features.h for what it does while
// those components are missing.
#include "engine/startup_features.h"

bool startup_features_set_up_persist(const vd_service_custom_log_t* log, const char* database_path,
                                     startup_features_t* features) {
    (void)log;
    (void)database_path;
    features->persist = nullptr;
    return true;
}

void startup_features_set_up_calibration(const vd_service_custom_log_t* log,
                                         const char* platform_modules_path,
                                         startup_features_t* features) {
    (void)log;
    (void)platform_modules_path;
    features->calibration = nullptr;
}

void startup_features_fill_handlers(const vd_service_custom_log_t* log,
                                    startup_features_t* features,
                                    vds_feature_handlers_t* handlers) {
    (void)log;
    (void)handlers;
    features->display_infos = nullptr;
}

void startup_features_release_display_info(startup_features_t* features) {
    features->display_infos = nullptr;
}

void startup_features_destroy(startup_features_t* features) {
    features->calibration = nullptr;
    features->persist = nullptr;
}

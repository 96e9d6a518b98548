// Start-up glue between the service core and the storage components.
#include "engine/startup_features.h"

namespace {

// Carries the caller's callback and its user pointer together through the one user argument that
// calibration_profiles_list passes on.
struct list_adapter_t {
    void* entry_user;
    vds_profile_entry_callback_t entry;
};

void list_entry(void* user, vds_profile_t* profile) {
    auto* adapter = static_cast<list_adapter_t*>(user);
    adapter->entry(adapter->entry_user, profile);
}

// The adapter lives in this stack frame, so list_entry may be called only until
// calibration_profiles_list returns; a listing that kept the pointer for later would read a dead
// frame.
bool list_profiles(void* entry_user, vds_profile_entry_callback_t entry, void* data) {
    list_adapter_t adapter{entry_user, entry};
    return calibration_profiles_list(static_cast<calibration_manager_t*>(data), &adapter,
                                     list_entry);
}

// data is the manager that set_up_profiles stored beside this function. It is not tested here,
// because the handler is installed only for a non-null manager.
bool get_current_profile(vds_profile_t* out, void* data) {
    return calibration_profiles_get_current_func(static_cast<calibration_manager_t*>(data), out);
}

bool set_current_profile(const vds_profile_t* profile, void* data) {
    return calibration_profiles_set_current_func(static_cast<calibration_manager_t*>(data),
                                                 profile);
}

// Answers for a machine whose record set could not even be allocated: no display.
display_infos_t g_no_displays = {nullptr, 0, 0, {nullptr, nullptr}, nullptr, 0};

}  // namespace

// Without a manager the three functions are null as well, so a caller has to test a handler before
// calling it.
void set_up_profiles(vds_feature_handler_profiles_t& handlers, calibration_manager_t* manager) {
    handlers.list = manager != nullptr ? list_profiles : nullptr;
    handlers.get_current = manager != nullptr ? get_current_profile : nullptr;
    handlers.set_current = manager != nullptr ? set_current_profile : nullptr;
    handlers.data = manager;
}

// Returns only the allocated set, and null when g_no_displays answers instead, so the static
// fallback never reaches the code that deallocates.
display_infos_t* set_up_display_info(const vd_service_custom_log_t& log,
                                     vds_feature_handler_get_display_info_t& info,
                                     vds_feature_handler_get_display_info2_t& info2) {
    display_infos_t* infos = allocate_display_info(log);
    g_no_displays.log = log;
    display_infos_t* answered = infos != nullptr ? infos : &g_no_displays;
    info.fn = get_display_info;
    info.data = answered;
    info2.fn = get_display_info2;
    info2.data = answered;
    return infos;
}

bool startup_features_set_up_persist(const vd_service_custom_log_t* log, const char* database_path,
                                     startup_features_t* features, char* reason,
                                     size_t reason_size) {
    // Cleared first, so an open that fails without setting it leaves no stale pointer for
    // startup_features_destroy.
    features->persist = nullptr;
    if (persist_manager_open(database_path, *log, nullptr, &features->persist, reason,
                             reason_size) != PERSIST_OK) {
        return false;
    }
    // A database that only reads is said once here (by the check); the engine still serves the
    // stored profiles, and every refused write is answered as failed.
    persist_manager_check_writable(features->persist);
    return true;
}

// Runs after startup_features_set_up_persist, whose store it hands to the manager. A null manager
// is not reported here; it later becomes null profile handlers.
void startup_features_set_up_calibration(const vd_service_custom_log_t* log,
                                         const char* platform_modules_path,
                                         startup_features_t* features) {
    features->calibration =
        calibration_manager_construct(log, features->persist, platform_modules_path);
}

// The handlers keep bare pointers to the manager and the display set, so both must outlive every
// call made through them.
void startup_features_fill_handlers(const vd_service_custom_log_t* log,
                                    startup_features_t* features,
                                    vds_feature_handlers_t* handlers) {
    set_up_profiles(handlers->profiles, features->calibration);
    features->display_infos =
        set_up_display_info(*log, handlers->get_display_info, handlers->get_display_info2);
}

void startup_features_release_display_info(startup_features_t* features) {
    if (features->display_infos != nullptr && features->display_infos->deallocate != nullptr) {
        features->display_infos->deallocate(features->display_infos);
    }
    // Makes a second call do nothing.
    features->display_infos = nullptr;
}

// The manager goes first because it was constructed with the persist pointer. The display set is
// not released here; startup_features_release_display_info does that.
void startup_features_destroy(startup_features_t* features) {
    calibration_manager_destruct(features->calibration);
    features->calibration = nullptr;
    persist_manager_destroy(features->persist);
    features->persist = nullptr;
}

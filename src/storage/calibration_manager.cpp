// Calibration manager; the lock and the task threads are described in calibration_manager.h.
#include "storage/calibration_manager.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "devmgr/platform_module.h"
#include "devmgr/signature.h"
#include "storage/profile.h"

namespace {

// The function name in the log record is fixed to "load_library", so the macro belongs in that
// function; being a macro, it lets __LINE__ give the line of the call.
#define CM_INFO(log, ...)                                                                   \
    vd_service_log((log), VD_SERVICE_LOG_LEVEL_INFO, "calibration_manager", "load_library", \
                   __LINE__, __VA_ARGS__)

// Module files, in load order.
const char* const kModuleFiles[] = {"libplatmod_ruk.so", "libplatmod_kv5.so"};
// Sizes both the modules array and the load loop, so a file added to the list gets its slot and
// its load attempt without further edits.
const size_t kModuleCount = sizeof(kModuleFiles) / sizeof(kModuleFiles[0]);
const size_t kPathSize = 4096;
// Ids are copied as whole arrays into profile_device_t::device_id, so the two sizes have to stay
// equal.
const size_t kDeviceIdSize = PROFILE_DEVICE_ID_SIZE;

void write_stderr_line(const char* text) {
    fprintf(stderr, "%s\n", text);
}

}  // namespace

struct calibration_manager_t {
    // A copy of the caller's sink; signature_log receives a pointer to it while a module is being
    // checked.
    vd_service_custom_log_t log;
    // The manager's own handle on the shared database. It is set before any module loads and not
    // changed until destruction, so callbacks and tasks read it without the mutex.
    persist_manager_t* persist = nullptr;
    profile_manager_t* profiles = nullptr;
    // Indexed like kModuleFiles; a slot stays null when its module did not load.
    platmod_t* modules[kModuleCount] = {};

    std::mutex mutex;  // guards everything below
    // Together with the flag below, remembers one device: the one that most recently reported
    // calibrating. It is meaningful while calibrating is true.
    char calibrating_id[kDeviceIdSize] = {};
    bool calibrating = false;
    // The device pointers belong to the module instances; an entry is dropped when its device is
    // reported removed.
    std::vector<profile_device_t> known;  // in order of first addition
    // Tasks started but not yet finished. Destruction waits for zero, because every task holds the
    // raw manager pointer.
    int running_tasks = 0;
    bool closing = false;
    std::condition_variable tasks_done;
};

namespace {

// The id a report names its device by: the first device-information string, cut to its field.
void device_id_of(const platmod_device_list_changed_data_t* change, char (&id)[kDeviceIdSize]) {
    // Bounded by the source field, since the serial number may fill it without a terminator; a
    // longer one is cut to kDeviceIdSize - 1 characters plus the terminator.
    size_t n = strnlen(change->info.serial_number, sizeof(change->info.serial_number));
    if (n >= kDeviceIdSize) n = kDeviceIdSize - 1;
    memcpy(id, change->info.serial_number, n);
    id[n] = '\0';
}

bool same_id(const char* a, const char* b) {
    return strncmp(a, b, kDeviceIdSize) == 0;
}

// Runs fn on a detached thread counted in running_tasks; nothing starts once the manager is
// closing. Called with the mutex held.
template <class Fn>
void start_task(calibration_manager_t* m, Fn fn) {
    // Both the test and the increment happen under the caller's mutex, so once destruction has set
    // closing the count can only fall.
    if (m->closing) return;
    // Counted before the thread exists; counting inside the thread would let the destructor see
    // zero and delete the manager under a task about to run.
    ++m->running_tasks;
    try {
        // The work itself runs without the mutex, which is taken afterwards for the count alone.
        // The notification is sent while the mutex is still held, so the destructor cannot get
        // past its wait and delete tasks_done while notify_all is using it.
        std::thread([m, fn]() mutable {
            fn();
            std::lock_guard<std::mutex> lock(m->mutex);
            if (--m->running_tasks == 0) m->tasks_done.notify_all();
        }).detach();
    } catch (...) {
        // No thread could be started: this reload or store is skipped.
        if (--m->running_tasks == 0) m->tasks_done.notify_all();
    }
}

void reload_task(calibration_manager_t* m, const std::vector<profile_device_t>& devices) {
    profile_reload(m->profiles, devices.data(), devices.size());
}

// Called by platmod_calibration_retrieve with store_task's vector as user. Refused data leaves the
// vector as it was, so store_task finds it empty and gives up. The upper limit is the one
// persist_calibration_set enforces.
void receive_calibration(const void* data, size_t size, void* user) {
    auto* blob = static_cast<std::vector<unsigned char>*>(user);
    if (data == nullptr || size == 0 || size > PERSIST_CALIBRATION_BLOB_MAX) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    blob->assign(bytes, bytes + size);
}

// The function name is fixed to "store_task", so this is for use in that function.
#define CM_STORE_WARNING(log, ...)                                                           \
    vd_service_log((log), VD_SERVICE_LOG_LEVEL_WARNING, "calibration_manager", "store_task", \
                   __LINE__, __VA_ARGS__)

// NaN counts as equal to NaN here; with a plain == an area holding one would look changed at every
// comparison.
bool same_value(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Walks the coordinates as one run of nine doubles starting at top_left_mm_x, three corners of x,
// y and z. This depends on the struct keeping those fields adjacent and all of type double.
bool same_area(const persist_display_area_t& a, const persist_display_area_t& b) {
    const double* x = &a.top_left_mm_x;
    const double* y = &b.top_left_mm_x;
    for (int i = 0; i < 9; ++i) {
        if (!same_value(x[i], y[i])) return false;
    }
    return true;
}

// Whether the database holds exactly this calibration for its profile and device already: a
// device that flaps between calibrating and calibrated hands out the same bytes every time,
// and rewriting them each time only wears the disk.
bool calibration_stored(persist_manager_t* persist, const persist_calibration_t& c) {
    persist_calibration_t stored;
    memset(&stored, 0, sizeof stored);
    // The lookup follows the active profile, which may have changed since c was filled in; the
    // profile_id comparison below then reports a difference. A failed read also counts as not
    // stored, so the caller goes on to write.
    if (persist_current_calibration_get(persist, c.eye_tracker_id, &stored) != PERSIST_OK)
        return false;
    // The sizes are compared before the bytes, so memcmp never reads past the shorter blob. The
    // result is kept in a variable because the stored blob still has to be released.
    const bool same =
        strcmp(stored.profile_id, c.profile_id) == 0 &&
        stored.profile_correction == c.profile_correction && stored.display_id == c.display_id &&
        stored.calibration_blob_size == c.calibration_blob_size &&
        memcmp(stored.calibration_blob, c.calibration_blob, c.calibration_blob_size) == 0;
    // The get call allocated this blob with the persist handle's allocator, so it goes back
    // through the same handle, whatever the comparison gave.
    persist_calibration_destroy(persist, &stored);
    return same;
}

// Displays is keyed by device id alone, so a device has one area shared by all profiles. A failed
// or empty lookup counts as not stored and leads to a write.
bool display_area_stored(persist_manager_t* persist, const persist_display_area_t& area) {
    persist_display_area_t stored;
    return persist_display_area_get(persist, area.device_id, &stored) == PERSIST_OK &&
           same_area(stored, area);
}

// Runs on a task thread without the mutex. The device is read first and the profile last; the
// first step that fails ends the task with nothing written.
void store_task(calibration_manager_t* m, platmod_device_t* device, const char* id) {
    platmod_display_area_t area;
    std::vector<unsigned char> blob;
    // When no profile is active, persist_current_profile_get makes "Default" the active one, so
    // the calibration is then filed under that name.
    persist_profile_t current;
    if (platmod_get_display_area(device, &area) != PLATMOD_ERROR_NO_ERROR ||
        platmod_calibration_retrieve(device, receive_calibration, &blob) !=
            PLATMOD_ERROR_NO_ERROR ||
        blob.empty() || persist_current_profile_get(m->persist, &current) != PERSIST_OK) {
        CM_STORE_WARNING(&m->log, "Unable to store calibration of '%s'", id);
        return;
    }
    persist_calibration_t calibration;
    memset(&calibration, 0, sizeof calibration);
    memcpy(calibration.profile_id, current.profile_id, sizeof calibration.profile_id);
    calibration.profile_correction = current.profile_correction;
    snprintf(calibration.eye_tracker_id, sizeof calibration.eye_tracker_id, "%s", id);
    // display_id is part of the Calibrations primary key. With a constant value, a new calibration
    // replaces the device's previous row for this profile instead of adding a second one.
    calibration.display_id = 0;
    // Borrowed from the vector, which outlives the write below. This record must not go to
    // persist_calibration_destroy, which would free the vector's memory.
    calibration.calibration_blob = blob.data();
    calibration.calibration_blob_size = blob.size();

    persist_display_area_t stored;
    memset(&stored, 0, sizeof stored);
    snprintf(stored.device_id, sizeof stored.device_id, "%s", id);
    stored.top_left_mm_x = area.top_left_x;
    stored.top_left_mm_y = area.top_left_y;
    stored.top_left_mm_z = area.top_left_z;
    stored.top_right_mm_x = area.top_right_x;
    stored.top_right_mm_y = area.top_right_y;
    stored.top_right_mm_z = area.top_right_z;
    stored.bottom_left_mm_x = area.bottom_left_x;
    stored.bottom_left_mm_y = area.bottom_left_y;
    stored.bottom_left_mm_z = area.bottom_left_z;

    // The area is looked up after the calibration is in place: it is found only beside one.
    if ((!calibration_stored(m->persist, calibration) &&
         persist_calibration_set(m->persist, &calibration) != PERSIST_OK) ||
        (!display_area_stored(m->persist, stored) &&
         persist_display_area_set(m->persist, &stored) != PERSIST_OK)) {
        // Reached when either write fails. A failed calibration write skips the area; a failed
        // area write leaves the new calibration in place, as the two are separate statements.
        CM_STORE_WARNING(&m->log, "Unable to persist data of '%s'", id);
    }
}

// Runs on a module's thread, so it only updates the lists and flags under the mutex and hands the
// slow work to tasks.
void device_list_changed(platmod_t*, platmod_device_t* device,
                         const platmod_device_list_changed_data_t* change, void* user) {
    auto* m = static_cast<calibration_manager_t*>(user);
    if (m == nullptr || change == nullptr || m->persist == nullptr || m->profiles == nullptr) {
        return;
    }
    char id[kDeviceIdSize];
    device_id_of(change, id);
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->closing) return;
    // This iterator is stale once push_back has grown the vector, so it is used again just in the
    // removal branch, where nothing was added.
    auto known = std::find_if(m->known.begin(), m->known.end(),
                              [&](const profile_device_t& d) { return same_id(d.device_id, id); });
    if (change->type == PLATMOD_DEVICE_ADDED) {
        // A device whose first connection failed reports no id; keeping it would make every
        // reload stop at it before reaching the devices after it.
        if (known == m->known.end() && id[0] != '\0' && device != nullptr) {
            profile_device_t entry;
            entry.device = device;
            memcpy(entry.device_id, id, sizeof entry.device_id);
            try {
                m->known.push_back(entry);
            } catch (...) {
                // Out of memory: the device is not known; the others still reload.
            }
        }
        try {
            // Copied under the mutex, so the task works on a fixed list even if devices come or go
            // meanwhile. A repeated report of a known device adds no entry but still starts a
            // reload.
            std::vector<profile_device_t> copy = m->known;
            start_task(m, [m, copy] { reload_task(m, copy); });
        } catch (...) {
        }
    } else if (change->type == PLATMOD_DEVICE_REMOVED && known != m->known.end()) {
        m->known.erase(known);
    }
    if (change->readiness == PLATMOD_READINESS_CALIBRATING) {
        memcpy(m->calibrating_id, id, sizeof m->calibrating_id);
        // Readiness is handled apart from the change type, so a single report can both add a
        // device and mark it as calibrating.
        m->calibrating = true;
    } else if (change->readiness == PLATMOD_READINESS_CALIBRATED && m->calibrating) {
        if (device != nullptr && id[0] != '\0') {
            // Gives the lambda its own copy of the id by value; the array in this frame is gone by
            // the time the detached thread uses the text.
            struct stored_id {
                char text[kDeviceIdSize];
            } copy;
            memcpy(copy.text, id, sizeof copy.text);
            start_task(m, [m, device, copy] { store_task(m, device, copy.text); });
        }
        // A calibrated report from a different device leaves the state alone, so the remembered
        // device's own report is still acted on.
        if (same_id(id, m->calibrating_id)) m->calibrating = false;
    }
    // A device unplugged in mid-calibration will not report the end of it; without this reset the
    // flag would stay set.
    if (change->type == PLATMOD_DEVICE_REMOVED && same_id(id, m->calibrating_id)) {
        m->calibrating = false;
    }
}

void module_log(platmod_log_level_t, const char* text, void*) {
    if (text != nullptr) write_stderr_line(text);
}

int64_t module_timestamp(void*) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    // Whole microseconds, with the remainder dropped: 12 s and 345678901 ns give 12000000 + 345678
    // = 12345678. The seconds are widened first so the product cannot overflow a 32-bit time_t.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The signature check logs through the engine's sink (its levels are the same numbers).
void signature_log(void* data, vds_log_level_t level, const char* text) {
    auto* log = static_cast<const vd_service_custom_log_t*>(data);
    if (log->fn != nullptr) log->fn(log->data, vd_service_log_level_t(level), text);
}

// Loads one module file when its signature verifies; the instance stays null otherwise.
void load_library(calibration_manager_t* m, const char* directory, size_t index) {
    const char* file = kModuleFiles[index];
    char path[kPathSize];
    char signature_name[VD_SECURITY_SIGNATURE_NAME_MAX];
    char signature_path[kPathSize];
    platmod_t* instance = nullptr;
    // snprintf returns the length it needed, so a result of 4096 or more means the path was cut;
    // such a path is rejected rather than opened.
    int n = snprintf(path, sizeof path, "%s/%s", directory, file);
    bool loaded = false;
    if (n > 0 && size_t(n) < sizeof path &&
        vd_security_signature_file_name(file, signature_name, sizeof signature_name) == 0) {
        n = snprintf(signature_path, sizeof signature_path, "%s/%s", directory, signature_name);
        vds_custom_log_t check_log = {signature_log, &m->log};
        int fd = -1;
        if (n > 0 && size_t(n) < sizeof signature_path &&
            vd_security_open_verified_binary(&check_log, path, signature_path, &fd) == 0) {
            // Load exactly the bytes that were verified.
            loaded = platmod_create_from_fd(fd, path, device_list_changed, m, 0, module_log,
                                            nullptr, module_timestamp, nullptr,
                                            &instance) == PLATMOD_ERROR_NO_ERROR &&
                     instance != nullptr;
            // The descriptor is ours once verification succeeds, and it is closed whether or not
            // the module could be created.
            close(fd);
        }
    }
    // A module that fails is logged and skipped; construction carries on with the next one.
    if (!loaded) {
        CM_INFO(&m->log, "Unable to load '%s'", file);
        return;
    }
    m->modules[index] = instance;
    CM_INFO(&m->log, "%s loaded succesfully", file);
}

void to_vds_profile(const profile_t& in, vds_profile_t* out) {
    // Clearing first supplies the terminator after a shortened name and keeps leftover stack bytes
    // out of what the callback receives.
    memset(out, 0, sizeof *out);
    size_t n = strnlen(in.profile_id, sizeof in.profile_id);
    if (n >= sizeof out->name) n = sizeof out->name - 1;
    memcpy(out->name, in.profile_id, n);
    // The cast keeps the bits, and from_vds_profile reverses it: -1 becomes 4294967295 and comes
    // back as -1.
    out->first_value = uint32_t(in.profile_correction);
    out->second_value = uint32_t(in.second_value);
}

void from_vds_profile(const vds_profile_t& in, profile_t* out) {
    memset(out, 0, sizeof *out);
    size_t n = strnlen(in.name, sizeof in.name);
    if (n >= sizeof out->profile_id) n = sizeof out->profile_id - 1;
    memcpy(out->profile_id, in.name, n);
    out->profile_correction = int32_t(in.first_value);
    out->second_value = int32_t(in.second_value);
}

}  // namespace

calibration_manager_t* calibration_manager_construct(const vd_service_custom_log_t* log,
                                                     const persist_manager_t* persist,
                                                     const char* platform_modules_path) {
    persist_manager_t* clone = nullptr;
    // The clone shares the database and raises its use count, so the caller may destroy its own
    // handle while this manager lives on.
    if (persist == nullptr || persist_manager_clone(persist, &clone) != PERSIST_OK) return nullptr;
    vd_service_custom_log_t sink =
        log != nullptr ? *log : vd_service_custom_log_t{nullptr, nullptr};
    profile_manager_t* profiles = nullptr;
    if (profile_manager_create(sink, nullptr, clone, &profiles) != PROFILE_OK) {
        // From here each failure undoes the earlier steps in reverse, the profile manager before
        // the clone it was built over.
        persist_manager_destroy(clone);
        return nullptr;
    }
    auto* m = new (std::nothrow) calibration_manager_t();
    if (m == nullptr) {
        profile_manager_destroy(profiles);
        persist_manager_destroy(clone);
        return nullptr;
    }
    // These three are filled in before any module loads, because a module may report devices as
    // soon as it is created and device_list_changed drops reports while persist or profiles is
    // null.
    m->log = sink;
    m->persist = clone;
    m->profiles = profiles;
    if (platform_modules_path == nullptr) {
        write_stderr_line("Invalid parameters");
        // Still a usable manager: it has no modules and so no devices, but the profile requests
        // work.
        return m;
    }
    for (size_t i = 0; i < kModuleCount; ++i) load_library(m, platform_modules_path, i);
    return m;
}

void calibration_manager_destruct(calibration_manager_t* m) {
    if (m == nullptr) return;
    {
        // Reports that still arrive from the module threads start nothing from here on.
        std::unique_lock<std::mutex> lock(m->mutex);
        m->closing = true;
        // The wait releases the mutex while it sleeps; the tasks need it to count themselves out.
        m->tasks_done.wait(lock, [m] { return m->running_tasks == 0; });
    }
    // Done without the mutex, since a report in progress on a module thread may be waiting for it.
    // The profile manager and the clone go later, as device_list_changed still looks at them until
    // the modules are gone.
    for (platmod_t*& module : m->modules) {
        if (module != nullptr) platmod_destroy(module);
        module = nullptr;
    }
    profile_manager_destroy(m->profiles);
    persist_manager_destroy(m->persist);
    delete m;
}

bool calibration_profiles_list(calibration_manager_t* m, void* cb_user,
                               void (*cb)(void* cb_user, vds_profile_t* profile)) {
    if (m == nullptr || cb == nullptr) return false;
    // profile_list carries a single user pointer, so this bundles the caller's callback with its
    // argument. It lives on this stack frame, which is enough because it is used during the call.
    struct listing {
        void* user;
        void (*cb)(void*, vds_profile_t*);
    } l{cb_user, cb};
    return profile_list(
               m->profiles,
               [](void* user, profile_t* profile) {
                   auto* l = static_cast<listing*>(user);
                   // Reused stack storage: a callback that wants to keep the profile has to copy
                   // it before returning.
                   vds_profile_t converted;
                   to_vds_profile(*profile, &converted);
                   l->cb(l->user, &converted);
               },
               &l) == PROFILE_OK;
}

bool calibration_profiles_get_current_func(calibration_manager_t* m, vds_profile_t* out) {
    if (m == nullptr || out == nullptr) return false;
    profile_t current;
    if (profile_get_current(m->profiles, &current) != PROFILE_OK) return false;
    to_vds_profile(current, out);
    return true;
}

bool calibration_profiles_set_current_func(calibration_manager_t* m, const vds_profile_t* profile) {
    if (m == nullptr || profile == nullptr) return true;
    profile_t converted;
    from_vds_profile(*profile, &converted);
    std::vector<profile_device_t> devices;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        // If the copy fails the list stays empty: the profile is still stored, but is applied to
        // no device by this request.
        try {
            devices = m->known;
        } catch (...) {
        }
    }
    // A profile that could not be stored fails the request; a device that has nothing stored
    // for it does not (the profile manager logs it).
    if (profile_set_current(m->profiles, nullptr, 0, &converted) != PROFILE_OK) return false;
    // Runs on the requesting thread, over the copy and outside the mutex, so device reports are
    // not held up by it.
    profile_reload(m->profiles, devices.data(), devices.size());
    return true;
}

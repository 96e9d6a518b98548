// Engine-side platform-module contract: the module loader ("platform_module").
//
// Threads and locks: create and destroy run on the caller's thread (start-up and shutdown).
// The device-list trampoline runs on module threads, possibly several at once and possibly
// from inside the module's create; it takes only the record's device_mutex, and never holds
// it while the caller's callback runs. Forwarders may be called from any thread and read only
// fields fixed at create.
//
// Callback lifetime: a device-list record is copied (and its strings terminated) before it is
// handed on; the copy lives for the duration of the call only, like the module's record.
//
// Reports made while the module's create is still running are held back and handed on only
// once create has succeeded (in their order), so a create that fails never leaves the caller
// with handles of a record that is freed at once.
//
// A module file checked beforehand is loaded through the very descriptor that was checked
// ("/proc/self/fd/N" of a duplicate the record keeps), never by its path again; the real path
// stays in the record and in every line.
#include "devmgr/platform_module.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Puts an engine-side record in front of each module library and forwards the platmod calls
// through it. create_record opens the library, checks its version, binds its functions into the
// record and then runs the module's own create. From there calls flow down, with engine handles
// exchanged for the module's handles, and device reports flow up through the trampoline, which
// exchanges them the other way. The record owns the library, the device wrappers and any held
// reports. platmod_destroy ends all of that, so no handle obtained from a record may be used
// afterwards.
constexpr size_t kPathSize = 260;
// Must be greater than zero, since wrapper_for grows the array by doubling and treats a capacity
// that does not increase as a failure.
constexpr size_t kInitialWrappers = 16;
// Reports held back during a module's create; a module that floods more than this before its
// create returns loses the oldest ones, with a line.
constexpr size_t kMaxHeldReports = 256;

// Filled once by bind and bind_functions before the module's create runs and not changed later,
// which is why forwarders can read it without a lock. The stream members must keep the
// <stream>_subscribe and <stream>_unsubscribe pattern, because PM_SUBSCRIBE_PAIR builds their
// names by token pasting.
struct ModuleFunctions {
    platmod_get_api_version_fn get_api_version;
    platmod_create_fn create;
    platmod_destroy_fn destroy;
    platmod_set_fw_upgrade_allowed_fn set_fw_upgrade_allowed;
    platmod_get_display_area_fn get_display_area;
    platmod_set_display_area_fn set_display_area;
    platmod_calibration_retrieve_fn calibration_retrieve;
    platmod_calibration_apply_fn calibration_apply;
    platmod_gaze_point_subscribe_fn gaze_point_subscribe;
    platmod_unsubscribe_fn gaze_point_unsubscribe;
    platmod_user_presence_subscribe_fn user_presence_subscribe;
    platmod_unsubscribe_fn user_presence_unsubscribe;
    platmod_head_pose_subscribe_fn head_pose_subscribe;
    platmod_unsubscribe_fn head_pose_unsubscribe;
    platmod_head_pose2_subscribe_fn head_pose2_subscribe;
    platmod_unsubscribe_fn head_pose2_unsubscribe;
    platmod_wearable_subscribe_fn wearable_subscribe;
    platmod_unsubscribe_fn wearable_unsubscribe;
    platmod_advanced_gaze_subscribe_fn advanced_gaze_subscribe;
    platmod_unsubscribe_fn advanced_gaze_unsubscribe;
};

// The data is held by value because the module's own record is gone once its report call returns.
// The wrapper is only borrowed; it belongs to the platmod_t and is deleted by free_record.
struct HeldReport {
    platmod_device_t* wrapper;
    platmod_device_list_changed_data_t data;
};

}  // namespace

// The engine-side instance: one loader record per module library.
struct platmod_t {
    // Cut to 259 characters plus the terminator. It serves log lines and
    // platform_module_library_path; loading and the module's create use the full string passed by
    // the caller.
    char library_path[kPathSize];
    platmod_log_callback_t log_callback;
    void* log_user;
    platmod_device_list_changed_callback_t device_list_callback;
    void* device_list_user;
    void* library;
    // The module's own handle, which shares the type name with this record but is a different
    // object. It is only passed back to the module's functions; its fields must not be read here.
    platmod_t* module_instance;
    ModuleFunctions fn;
    size_t device_count;
    size_t device_capacity;
    // An array of pointers rather than of wrappers, so growing it moves the pointers but leaves
    // every wrapper at the address already handed out.
    platmod_device_t** devices;
    std::mutex device_mutex;
    bool creating;                 // guarded by device_mutex
    std::vector<HeldReport> held;  // guarded by device_mutex
    int library_fd;                // our duplicate of a checked descriptor, or -1
};

// Not in the header: only modules call it, through the pointer given at create.
extern "C" void platmod_device_list_changed_trampoline(
    platmod_t* module_instance, platmod_device_t* module_device,
    const platmod_device_list_changed_data_t* data, void* user);

// The engine-side device: one wrapper per module device for the life of the record.
struct platmod_device_t {
    platmod_t* loader;
    platmod_device_t* module_device;
};

namespace {

const char* level_word(platmod_log_level_t level) {
    switch (level) {
        case PLATMOD_LOG_LEVEL_ERROR:
            return "error";
        case PLATMOD_LOG_LEVEL_WARNING:
            return "warning";
        case PLATMOD_LOG_LEVEL_INFO:
            return "info";
        case PLATMOD_LOG_LEVEL_DEBUG:
            return "debug";
        case PLATMOD_LOG_LEVEL_TRACE:
            return "trace";
    }
    // Reached for a value outside the five levels, so the caller still gets a printable word and
    // not a null pointer for the %s.
    return "message";
}

// The attribute lets the compiler check the arguments from position 7 on against the format at
// position 6. The text is built in two steps, first the message and then the surrounding line, for
// example: platform_module(734): error "..." in function "...".
__attribute__((format(printf, 6, 7))) void platform_module_logf(platmod_log_callback_t callback,
                                                                void* user,
                                                                platmod_log_level_t level,
                                                                const char* function, int line,
                                                                const char* format, ...) {
    if (callback == nullptr || function == nullptr) {
        return;
    }
    // A longer message is cut to 511 characters by vsnprintf and not rejected, so a long library
    // path can shorten a line but not overrun the buffer.
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char text[1024];
    snprintf(text, sizeof text, "%s(%i): %s \"%s\" in function \"%s\"", "platform_module", line,
             level_word(level), message, function);
    // The text lives on this stack frame, so a log callback that wants to keep it must copy it
    // before returning.
    callback(level, text, user);
}

#define PM_LOG(record, level, ...)                                                                \
    platform_module_logf((record)->log_callback, (record)->log_user, (level), __func__, __LINE__, \
                         __VA_ARGS__)
// For the places where no record exists yet, such as parameter checks and the failed allocation of
// the record itself.
#define PM_LOG_TO(callback, user, level, ...) \
    platform_module_logf((callback), (user), (level), __func__, __LINE__, __VA_ARGS__)

// T is deduced from the slot, so each symbol is cast to the type of the member that receives it;
// the string name is the only link to the real function, and the compiler cannot check that the
// two agree. dlsym on a library handle searches that library and its dependencies. The slot is
// written even when the lookup fails, and then holds null.
template <typename T>
bool bind(platmod_t* record, T* slot, const char* name) {
    // dlsym hands out object pointers; the contract guarantees these are functions.
    void* symbol = dlsym(record->library, name);
    *slot = reinterpret_cast<T>(symbol);
    if (symbol == nullptr) {
        PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR,
               "[FATAL] %s function could not be found in library %s", name, record->library_path);
        return false;
    }
    return true;
}

// Binds the nineteen functions after platmod_get_api_version; every missing one is named.
bool bind_functions(platmod_t* record) {
    ModuleFunctions& f = record->fn;
    bool ok = true;
    // The &= form evaluates every bind even after one has failed, which is what gets every missing
    // name logged in one run; && would stop at the first.
    ok &= bind(record, &f.create, "platmod_create");
    ok &= bind(record, &f.destroy, "platmod_destroy");
    ok &= bind(record, &f.set_fw_upgrade_allowed, "platmod_set_fw_upgrade_allowed");
    ok &= bind(record, &f.get_display_area, "platmod_get_display_area");
    ok &= bind(record, &f.set_display_area, "platmod_set_display_area");
    ok &= bind(record, &f.calibration_retrieve, "platmod_calibration_retrieve");
    ok &= bind(record, &f.calibration_apply, "platmod_calibration_apply");
    ok &= bind(record, &f.gaze_point_subscribe, "platmod_gaze_point_subscribe");
    ok &= bind(record, &f.gaze_point_unsubscribe, "platmod_gaze_point_unsubscribe");
    ok &= bind(record, &f.user_presence_subscribe, "platmod_user_presence_subscribe");
    ok &= bind(record, &f.user_presence_unsubscribe, "platmod_user_presence_unsubscribe");
    ok &= bind(record, &f.head_pose_subscribe, "platmod_head_pose_subscribe");
    ok &= bind(record, &f.head_pose_unsubscribe, "platmod_head_pose_unsubscribe");
    ok &= bind(record, &f.head_pose2_subscribe, "platmod_head_pose2_subscribe");
    ok &= bind(record, &f.head_pose2_unsubscribe, "platmod_head_pose2_unsubscribe");
    ok &= bind(record, &f.wearable_subscribe, "platmod_wearable_subscribe");
    ok &= bind(record, &f.wearable_unsubscribe, "platmod_wearable_unsubscribe");
    ok &= bind(record, &f.advanced_gaze_subscribe, "platmod_advanced_gaze_subscribe");
    ok &= bind(record, &f.advanced_gaze_unsubscribe, "platmod_advanced_gaze_unsubscribe");
    return ok;
}

// Overwrites the last byte of each text array, so a field the module filled to the brim loses its
// final character but can be read as a C string. Shorter strings are unaffected. It must work on
// the engine's copy, since the module's record is const.
void terminate_strings(platmod_device_list_changed_data_t* data) {
    data->url[sizeof data->url - 1] = '\0';
    platmod_device_info_t& info = data->info;
    info.serial_number[sizeof info.serial_number - 1] = '\0';
    info.model[sizeof info.model - 1] = '\0';
    info.generation[sizeof info.generation - 1] = '\0';
    info.firmware_version[sizeof info.firmware_version - 1] = '\0';
    info.extra_info[sizeof info.extra_info - 1] = '\0';
}

// Finds or makes the wrapper of a module device; device_mutex must be held.
platmod_device_t* wrapper_for(platmod_t* record, platmod_device_t* module_device) {
    for (size_t i = 0; i < record->device_count; ++i) {
        if (record->devices[i]->module_device == module_device) {
            return record->devices[i];
        }
    }
    if (record->device_count == record->device_capacity) {
        // The 17th distinct device takes the capacity from 16 to 32. The comparison below rejects
        // a doubling that wrapped round or started from zero.
        size_t capacity = record->device_capacity * 2;
        void* grown = capacity > record->device_capacity
                          ? std::realloc(record->devices, capacity * sizeof(platmod_device_t*))
                          : nullptr;
        // On failure realloc leaves the old block valid, so the result is kept apart from
        // record->devices until it is known to be good; the existing wrappers stay reachable and
        // are still freed.
        if (grown == nullptr) {
            PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR,
                   "Allocation failed on device wrappers! Capacity : %d",
                   static_cast<int>(capacity));
            return nullptr;
        }
        record->devices = static_cast<platmod_device_t**>(grown);
        record->device_capacity = capacity;
    }
    auto* wrapper = new (std::nothrow) platmod_device_t{record, module_device};
    if (wrapper == nullptr) {
        PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR, "Allocation failed on device wrapper! Size : %d",
               static_cast<int>(sizeof(platmod_device_t)));
        return nullptr;
    }
    record->devices[record->device_count++] = wrapper;
    return wrapper;
}

// Works on a half-built record too: with no devices the count is 0 and free accepts the null
// array. It does not touch the library, so close_library has to run first while the record still
// holds the handle and descriptor.
void free_record(platmod_t* record) {
    for (size_t i = 0; i < record->device_count; ++i) {
        delete record->devices[i];
    }
    std::free(record->devices);
    delete record;
}

// Closes the library. A duplicate descriptor is closed only once no library is resident under
// its /proc/self/fd name any more, so that name is never reused for another file while a
// library (for instance one the dynamic loader keeps resident) still answers to it.
void close_library(platmod_t* record) {
    if (record->library != nullptr) {
        dlclose(record->library);
        record->library = nullptr;
    }
    if (record->library_fd >= 0) {
        char name[64];
        snprintf(name, sizeof name, "/proc/self/fd/%d", record->library_fd);
        // RTLD_NOLOAD loads nothing and returns a handle only if the library is still resident.
        // Such a handle adds a reference, which the dlclose below gives back.
        void* resident = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (resident != nullptr) {
            dlclose(resident);  // still resident: keep its name taken for good
        } else {
            close(record->library_fd);
        }
        record->library_fd = -1;
    }
}

// Hands reports held back during create on, in order, then lets later reports through.
void release_held_reports(platmod_t* record) {
    for (;;) {
        std::vector<HeldReport> batch;
        {
            std::lock_guard<std::mutex> lock(record->device_mutex);
            // The empty check and the clearing of creating share one lock hold. Were the lock
            // released between them, a report could be added to held after the last look and stay
            // there undelivered.
            if (record->held.empty()) {
                record->creating = false;
                return;
            }
            batch.swap(record->held);
        }
        for (HeldReport& report : batch) {
            if (record->device_list_callback != nullptr) {
                record->device_list_callback(record, report.wrapper, &report.data,
                                             record->device_list_user);
            }
        }
    }
}

// A module_fd of 0 or more loads through that descriptor, a negative one loads by path. The caller
// keeps ownership of module_fd. *out is cleared once the parameters pass and is set only on full
// success; every later failure closes the library and frees the record before returning.
platmod_error_t create_record(int module_fd, const char* library_path,
                              platmod_device_list_changed_callback_t device_list_callback,
                              void* device_list_user, uint8_t fw_upgrade_allowed,
                              platmod_log_callback_t log_callback, void* log_user,
                              platmod_timestamp_callback_t timestamp_callback, void* timestamp_user,
                              platmod_t** out) {
    if (library_path == nullptr || out == nullptr) {
        PM_LOG_TO(log_callback, log_user, PLATMOD_LOG_LEVEL_ERROR,
                  "Invalid parameter : library_path = %p platmod = %p",
                  static_cast<const void*>(library_path), static_cast<void*>(out));
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    platmod_t* record = nullptr;
    try {
        // The braces zero the plain members, which free_record relies on when an early step fails.
        // Plain new is caught here so that no exception leaves through the C interface.
        record = new platmod_t{};
    } catch (...) {
        record = nullptr;
    }
    if (record == nullptr) {
        PM_LOG_TO(log_callback, log_user, PLATMOD_LOG_LEVEL_ERROR,
                  "Allocation failed on platmod_t! Size : %d", static_cast<int>(sizeof(platmod_t)));
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    record->log_callback = log_callback;
    record->log_user = log_user;
    record->device_list_callback = device_list_callback;
    record->device_list_user = device_list_user;
    // Needed because zero-initialisation leaves 0, which close_library would take for a real
    // descriptor and close.
    record->library_fd = -1;
    snprintf(record->library_path, sizeof record->library_path, "%s", library_path);

    // RTLD_NOW: a module with unresolved symbols fails here, not in the middle of a call;
    // RTLD_LOCAL: its symbols never satisfy another module's.
    if (module_fd >= 0) {
        // Takes the lowest free descriptor from 3 up, which keeps clear of standard input, output
        // and error, and closes it on exec. The duplicate lets the caller close its own descriptor
        // as soon as create returns.
        record->library_fd = fcntl(module_fd, F_DUPFD_CLOEXEC, 3);
        if (record->library_fd >= 0) {
            char name[64];
            snprintf(name, sizeof name, "/proc/self/fd/%d", record->library_fd);
            record->library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        }
    } else {
        record->library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    }
    if (record->library == nullptr) {
        // Saved at once, because the calls that follow may change errno.
        int error = errno;
        const char* reason = dlerror();
        PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR, "[FATAL] library %s could not be loaded : %ul",
               record->library_path, static_cast<unsigned int>(error));
        // If the descriptor could not be duplicated, dlopen was not called and dlerror may have
        // nothing to say; the saved errno then describes the fcntl failure.
        PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR, "dlopen of %s failed : %s", record->library_path,
               reason != nullptr ? reason
                                 : (record->library_fd < 0 ? std::strerror(error) : "unknown"));
        close_library(record);
        free_record(record);
        return PLATMOD_ERROR_NOT_AVAILABLE;
    }

    if (!bind(record, &record->fn.get_api_version, "platmod_get_api_version")) {
        close_library(record);
        free_record(record);
        return PLATMOD_ERROR_NOT_AVAILABLE;
    }
    int version = record->fn.get_api_version();
    // Compared before the remaining functions are bound, so a module built for another API version
    // is reported as such and not as a list of missing symbols. Versions must match exactly; a
    // newer one is refused too.
    if (version != PLATMOD_API_VERSION) {
        PM_LOG(record, PLATMOD_LOG_LEVEL_WARNING, "library %s unsupported api version %u",
               record->library_path, static_cast<unsigned int>(version));
        close_library(record);
        free_record(record);
        return PLATMOD_ERROR_VERSION_MISMATCH;
    }
    if (!bind_functions(record)) {
        close_library(record);
        free_record(record);
        return PLATMOD_ERROR_VERSION_MISMATCH;
    }

    // Has to exist before the module's create, since the module may report devices from inside
    // that call and each report needs a wrapper.
    record->devices =
        static_cast<platmod_device_t**>(std::calloc(kInitialWrappers, sizeof(platmod_device_t*)));
    if (record->devices == nullptr) {
        PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR,
               "Allocation failed on device wrappers! Capacity : %d",
               static_cast<int>(kInitialWrappers));
        close_library(record);
        free_record(record);
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    record->device_capacity = kInitialWrappers;
    // Set without the lock because no other thread knows the record until create below passes it
    // to the module. Set any later, an early report would go straight to the caller.
    record->creating = true;

    // The module is given the real path, not the descriptor name it was loaded under, and the
    // record as the user pointer that the trampoline gets back.
    platmod_error_t result = record->fn.create(
        library_path, platmod_device_list_changed_trampoline, record, fw_upgrade_allowed,
        log_callback, log_user, timestamp_callback, timestamp_user, &record->module_instance);
    if (result != PLATMOD_ERROR_NO_ERROR) {
        PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR,
               "[FATAL] platmod could not be created in library %s : %s", record->library_path,
               string_from_platmod_error(result));
        // The error line above still uses the record's path, so the record is freed last. Reports
        // held so far are dropped with it, and their wrappers never reached the caller.
        close_library(record);
        free_record(record);
        return result;
    }
    // The caller's device-list callback can therefore run before this function returns and before
    // *out is set; it must take the instance from its own argument.
    release_held_reports(record);
    *out = record;
    return PLATMOD_ERROR_NO_ERROR;
}

}  // namespace

// Finds the record through user and not through module_instance, so it works while the module's
// create is still running and has not yet delivered an instance. The caller receives the record
// and the wrapper in place of the module's two handles. Reports without a device are logged and
// dropped.
extern "C" void platmod_device_list_changed_trampoline(
    platmod_t* module_instance, platmod_device_t* module_device,
    const platmod_device_list_changed_data_t* data, void* user) {
    (void)module_instance;
    auto* record = static_cast<platmod_t*>(user);
    if (record == nullptr || data == nullptr) {
        return;
    }
    if (module_device == nullptr) {
        PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR,
               "Device list change without a device from library %s", record->library_path);
        return;
    }
    // Copied before the lock is taken, which keeps the locked section short and gives
    // terminate_strings something it may write to.
    platmod_device_list_changed_data_t copy = *data;
    terminate_strings(&copy);
    platmod_device_t* wrapper = nullptr;
    {
        std::lock_guard<std::mutex> lock(record->device_mutex);
        wrapper = wrapper_for(record, module_device);
        if (wrapper == nullptr) {
            return;
        }
        if (record->creating) {
            if (record->held.size() >= kMaxHeldReports) {
                record->held.erase(record->held.begin());
                PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR,
                       "Too many device list changes during create of %s", record->library_path);
            }
            try {
                record->held.push_back(HeldReport{wrapper, copy});
            } catch (const std::bad_alloc&) {
                PM_LOG(record, PLATMOD_LOG_LEVEL_ERROR,
                       "Allocation failed on held device list change of %s", record->library_path);
            }
            return;
        }
    }
    // Runs unlocked, so the callback may cause further reports without deadlock. In return,
    // reports from two module threads can reach it at the same time and in either order.
    if (record->device_list_callback != nullptr) {
        record->device_list_callback(record, wrapper, &copy, record->device_list_user);
    }
}

extern "C" {

// The string lies inside the record and is valid only until platmod_destroy.
const char* platform_module_library_path(const platmod_t* instance) {
    return instance != nullptr ? instance->library_path : nullptr;
}

// The handle is borrowed: the record holds the one reference and close_library gives it up, so
// callers must not dlclose it.
void* platform_module_library_handle(const platmod_t* instance) {
    return instance != nullptr ? instance->library : nullptr;
}

int platmod_get_api_version(void) {
    return PLATMOD_API_VERSION;
}

platmod_error_t platmod_create(const char* library_path,
                               platmod_device_list_changed_callback_t device_list_callback,
                               void* device_list_user, uint8_t fw_upgrade_allowed,
                               platmod_log_callback_t log_callback, void* log_user,
                               platmod_timestamp_callback_t timestamp_callback,
                               void* timestamp_user, platmod_t** out) {
    return create_record(-1, library_path, device_list_callback, device_list_user,
                         fw_upgrade_allowed, log_callback, log_user, timestamp_callback,
                         timestamp_user, out);
}

platmod_error_t platmod_create_from_fd(int module_fd, const char* library_path,
                                       platmod_device_list_changed_callback_t device_list_callback,
                                       void* device_list_user, uint8_t fw_upgrade_allowed,
                                       platmod_log_callback_t log_callback, void* log_user,
                                       platmod_timestamp_callback_t timestamp_callback,
                                       void* timestamp_user, platmod_t** out) {
    // Refused here because create_record reads a negative descriptor as a request to load by path,
    // which would skip the descriptor the caller meant to use. *out is left untouched on this
    // return.
    if (module_fd < 0) {
        PM_LOG_TO(log_callback, log_user, PLATMOD_LOG_LEVEL_ERROR,
                  "Invalid parameter : module_fd = %d", module_fd);
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    return create_record(module_fd, library_path, device_list_callback, device_list_user,
                         fw_upgrade_allowed, log_callback, log_user, timestamp_callback,
                         timestamp_user, out);
}

// The module's destroy must run while its library is still mapped, hence the order. The record is
// freed whatever the module returns, so the instance and all its device handles are invalid even
// when the result is an error.
platmod_error_t platmod_destroy(platmod_t* instance) {
    if (instance == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    platmod_error_t result = instance->fn.destroy(instance->module_instance);
    close_library(instance);
    free_record(instance);
    return result;
}

platmod_error_t platmod_set_fw_upgrade_allowed(platmod_t* instance, uint8_t allowed) {
    if (instance == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    return instance->fn.set_fw_upgrade_allowed(instance->module_instance, allowed);
}

platmod_error_t platmod_get_display_area(platmod_device_t* device,
                                         platmod_display_area_t* display_area) {
    // Returns without a log line, because the log callback can only be reached through the device.
    if (device == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (display_area == nullptr) {
        PM_LOG(device->loader, PLATMOD_LOG_LEVEL_ERROR, "Parameter 'display_area' was NULL.");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    return device->loader->fn.get_display_area(device->module_device, display_area);
}

platmod_error_t platmod_set_display_area(platmod_device_t* device,
                                         const platmod_display_area_t* display_area) {
    if (device == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (display_area == nullptr) {
        PM_LOG(device->loader, PLATMOD_LOG_LEVEL_ERROR, "Parameter 'display_area' was NULL.");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    return device->loader->fn.set_display_area(device->module_device, display_area);
}

// The receiver and user go to the module unchanged, so the module calls the receiver directly with
// no engine code in between.
platmod_error_t platmod_calibration_retrieve(platmod_device_t* device,
                                             platmod_calibration_receiver_t receiver, void* user) {
    if (device == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (receiver == nullptr) {
        PM_LOG(device->loader, PLATMOD_LOG_LEVEL_ERROR, "Parameter 'receiver' was NULL.");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    return device->loader->fn.calibration_retrieve(device->module_device, receiver, user);
}

platmod_error_t platmod_calibration_apply(platmod_device_t* device, const void* data, size_t size) {
    if (device == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (data == nullptr) {
        PM_LOG(device->loader, PLATMOD_LOG_LEVEL_ERROR, "Parameter 'data' was NULL.");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // An empty block is refused here, so the module's function always gets a non-null pointer and
    // at least one byte.
    if (size == 0) {
        PM_LOG(device->loader, PLATMOD_LOG_LEVEL_ERROR, "Parameter 'size' was 0.");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    return device->loader->fn.calibration_apply(device->module_device, data, size);
}

// Generates both forwarders of a stream; gaze_point gives platmod_gaze_point_subscribe, which
// calls fn.gaze_point_subscribe. Samples go from the module straight to the given callback and do
// not pass through the record or its lock. Unsubscribe names only the device, so it cannot choose
// between several callbacks of one stream.
#define PM_SUBSCRIBE_PAIR(stream, callback_type)                                                   \
    platmod_error_t platmod_##stream##_subscribe(platmod_device_t* device, callback_type callback, \
                                                 void* user) {                                     \
        if (device == nullptr) {                                                                   \
            return PLATMOD_ERROR_INVALID_PARAMETER;                                                \
        }                                                                                          \
        if (callback == nullptr) {                                                                 \
            PM_LOG(device->loader, PLATMOD_LOG_LEVEL_ERROR, "Parameter 'callback' was NULL.");     \
            return PLATMOD_ERROR_INVALID_PARAMETER;                                                \
        }                                                                                          \
        return device->loader->fn.stream##_subscribe(device->module_device, callback, user);       \
    }                                                                                              \
    platmod_error_t platmod_##stream##_unsubscribe(platmod_device_t* device) {                     \
        if (device == nullptr) {                                                                   \
            return PLATMOD_ERROR_INVALID_PARAMETER;                                                \
        }                                                                                          \
        return device->loader->fn.stream##_unsubscribe(device->module_device);                     \
    }

// A new stream needs a line here, two members in ModuleFunctions and two lines in bind_functions;
// a member left unbound would stay null and be called by its forwarder.
PM_SUBSCRIBE_PAIR(gaze_point, platmod_gaze_point_callback_t)
PM_SUBSCRIBE_PAIR(user_presence, platmod_user_presence_callback_t)
PM_SUBSCRIBE_PAIR(head_pose, platmod_head_pose_callback_t)
PM_SUBSCRIBE_PAIR(head_pose2, platmod_head_pose2_callback_t)
PM_SUBSCRIBE_PAIR(wearable, platmod_wearable_callback_t)
PM_SUBSCRIBE_PAIR(advanced_gaze, platmod_advanced_gaze_callback_t)

#undef PM_SUBSCRIBE_PAIR

}  // extern "C"

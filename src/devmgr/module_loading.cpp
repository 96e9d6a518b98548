/*
 * Module loading: directory scan, file-name rule, signature check and module creation.
 * Log lines carry the device manager's file name: they are its lines.
 */
#include "devmgr/module_loading.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "devmgr/platform_module.h"
#include "devmgr/signature.h"

namespace {

// Walks one directory and turns each acceptable file into a live module. devmgr_load_modules wraps
// its arguments in a loading_t, platform_file_enum filters the directory entries by name, and
// platmod_file_receiver takes each remaining name through path building, signature check and
// creation. The descriptor that passed the check is the one handed to module creation, so checking
// must come first. A failure costs only the file concerned: its resources are released, a line is
// logged and the scan moves on.
constexpr const char* kLogFile = "device_manager";
constexpr size_t kInitialModuleCapacity = 16;

// Must stay a macro: __func__ and __LINE__ then name the place that logs, not a shared helper.
#define LOADER_LOG(loader, level, ...) \
    vds_logf((loader)->log, (level), kLogFile, __func__, __LINE__, __VA_ARGS__)

struct loading_t {
    const devmgr_module_loader_t* loader;
    std::vector<platmod_t*>* modules;
};

// Joins the three parts into a malloc'ed string that the caller must free. With base "/opt/m",
// separator "/" and file "libplatmod_a.so" the size is 6 + 1 + 15 + 1 = 23 bytes. Returns null,
// after logging, on a null part or failed allocation.
char* dircat(const devmgr_module_loader_t* loader, const char* base, const char* separator,
             const char* file) {
    if (!base || !separator || !file) {
        LOADER_LOG(loader, VDS_LOG_LEVEL_ERROR,
                   "[FATAL] Invalid parameter base : %p, seperator : %p, file : %p",
                   static_cast<const void*>(base), static_cast<const void*>(separator),
                   static_cast<const void*>(file));
        return nullptr;
    }
    size_t a = strlen(base), b = strlen(separator), c = strlen(file);
    size_t size = a + b + c + 1;
    char* path = static_cast<char*>(malloc(size));
    if (!path) {
        LOADER_LOG(loader, VDS_LOG_LEVEL_ERROR,
                   "Allocation failed while creating file_path! Size : %d",
                   static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size));
        return nullptr;
    }
    memcpy(path, base, a);
    memcpy(path + a, separator, b);
    // The extra byte copies the terminating zero of file, which ends the whole path.
    memcpy(path + a + b, file, c + 1);
    return path;
}

// Returns 1 only when a module was created and appended; on 0 the vector's contents are unchanged
// and both paths are freed.
int platmod_file_receiver(const char* file_name, loading_t* run) {
    const devmgr_module_loader_t* loader = run->loader;
    std::vector<platmod_t*>& modules = *run->modules;
    // Room is made before anything is loaded, so the push_back further down cannot throw and leave
    // a running module without an owner. An empty vector reserves 16; when 16 modules fill it, 32
    // are requested.
    if (modules.size() == modules.capacity()) {
        size_t target = modules.capacity() ? modules.capacity() * 2 : kInitialModuleCapacity;
        try {
            modules.reserve(target);
        } catch (...) {
            LOADER_LOG(loader, VDS_LOG_LEVEL_ERROR,
                       "Allocation failed while expanding the platmods! Target capacity is %d",
                       static_cast<int>(target));
            return 0;
        }
    }
    if (!strrchr(file_name, '.')) {
        LOADER_LOG(loader, VDS_LOG_LEVEL_WARNING,
                   "Library path could not get! extension for file_name : %s:", file_name);
        return 0;
    }
    char* module_path = dircat(loader, loader->modules_path, "/", file_name);
    if (!module_path) {
        LOADER_LOG(loader, VDS_LOG_LEVEL_WARNING,
                   "Library path could not get! path : %s : file_name : %s:", loader->modules_path,
                   file_name);
        return 0;
    }
    char signature_name[VD_SECURITY_SIGNATURE_NAME_MAX];
    if (vd_security_signature_file_name(file_name, signature_name, sizeof signature_name) != 0) {
        LOADER_LOG(loader, VDS_LOG_LEVEL_WARNING,
                   "Signature file name of %s does not fit, the module is not checked", file_name);
        free(module_path);
        return 0;
    }
    char* signature_path = dircat(loader, loader->modules_path, "/", signature_name);
    if (!signature_path) {
        free(module_path);
        return 0;
    }
    int fd = -1;
    int verified = vd_security_open_verified_binary(loader->log, module_path, signature_path, &fd);
    free(signature_path);
    if (verified != 0) {
        free(module_path);
        return 0;
    }
    platmod_t* instance = nullptr;
    // Load exactly the bytes that were verified, not whatever the path names by now.
    platmod_error_t error = platmod_create_from_fd(
        fd, module_path, loader->device_list_callback, loader->user, loader->fw_upgrade_allowed,
        loader->log_callback, loader->user, loader->timestamp_callback, loader->user, &instance);
    // Closing is right on success and failure alike, because the created record works on its own
    // duplicate of this descriptor.
    close(fd);
    int result = 0;
    if (error == PLATMOD_ERROR_NO_ERROR && instance) {
        modules.push_back(instance);  // capacity reserved above
        result = 1;
    } else {
        LOADER_LOG(loader, VDS_LOG_LEVEL_ERROR,
                   "Device module at %s with Version %d error on create : %s", module_path,
                   PLATMOD_API_VERSION, string_from_platmod_error(error));
        if (loader->create_failed) loader->create_failed(loader->user);
    }
    free(module_path);
    return result;
}

// Looks at the last dot only and compares three characters from there: "libplatmod_a.so" passes,
// while "libplatmod_a.so.1" fails because its last dot starts ".1".
bool is_module_file_name(const char* name) {
    const char* dot = strrchr(name, '.');
    if (!dot) return false;
    if (strncmp(name, "libplatmod", 10) != 0) return false;
    return strncmp(dot, ".so", 3) == 0;
}

void platform_file_enum(loading_t* run) {
    const devmgr_module_loader_t* loader = run->loader;
    DIR* dir = opendir(loader->modules_path);
    if (!dir) {
        LOADER_LOG(loader, VDS_LOG_LEVEL_WARNING, "Cannot open directory : %s",
                   loader->modules_path);
        return;
    }
    // Modules are created in whatever order readdir yields the names, which is not sorted, so
    // nothing may depend on the load order.
    while (struct dirent* entry = readdir(dir)) {
        if (!is_module_file_name(entry->d_name)) continue;
        if (!platmod_file_receiver(entry->d_name, run)) {
            LOADER_LOG(loader, VDS_LOG_LEVEL_WARNING, "Could not load the library : %s",
                       entry->d_name);
        }
    }
    closedir(dir);
}

}  // namespace

void devmgr_load_modules(const devmgr_module_loader_t* loader, std::vector<platmod_t*>* modules) {
    if (!loader || !modules || !loader->modules_path) return;
    loading_t run{loader, modules};
    platform_file_enum(&run);
}

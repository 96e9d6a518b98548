/*
 * Profile manager.
 *
 * Lock and threads: no lock of its own. Every persistence call takes the persistence mutex for
 * its duration only; module calls during a reload are made with no lock held, on the caller's
 * thread. The manager is owned by its creator (the calibration manager) and must outlive every
 * call made on it.
 */
#include "storage/profile.h"

#include <stdlib.h>
#include <string.h>

#include <new>

// Keeps profiles in the persistence database and pushes the active profile's stored display area
// and calibration into devices. Public calls check their arguments, convert between the 64-byte
// and 128-byte id records, and go through the manager's own persistence handle. Setting the
// current profile writes to the database first and then reloads the devices, and the reload reads
// the active profile back from there, not from an argument. The manager caches no profile, so each
// call sees what the database holds at that moment.
struct profile_manager_t {
    persist_manager_t* persist;
    vd_service_custom_log_t log;
    // Held by value because it must still be usable to free the block this struct lives in.
    profile_custom_alloc_t alloc;
};

namespace {

// Reads m->log, so m must already have passed its null check.
#define PROFILE_LOG(m, level, ...) \
    vd_service_log(&(m)->log, (level), "profile", __func__, __LINE__, __VA_ARGS__)

void* heap_malloc(void*, size_t size) {
    return malloc(size);
}
void heap_free(void*, void* block) {
    free(block);
}

// Copies at most dst_size - 1 bytes of a text that may lack its terminator, and terminates it.
void bounded_copy(char* dst, size_t dst_size, const char* src, size_t src_size) {
    // dst_size must be at least 1, or the subtraction wraps. From a 128-byte field into a 64-byte
    // one the limit is min(63, 128) = 63, so longer ids are cut; the other way it is min(127, 64)
    // = 64, so even an unterminated source is never read past its end.
    size_t limit = dst_size - 1 < src_size ? dst_size - 1 : src_size;
    size_t n = strnlen(src, limit);
    memcpy(dst, src, n);
    // n is at most dst_size - 1, so at least one zero is written. Clearing the whole tail also
    // keeps stale stack bytes out of the record.
    memset(dst + n, 0, dst_size - n);
}

// Carries the caller's callback through the single user pointer of the persistence listing.
struct ListContext {
    void (*cb)(void* user, profile_t* profile);
    void* user;
};

// Runs inside persist_profile_list with its mutex held. The callback gets a converted local copy,
// so changes it makes to the record do not reach the database.
void list_entry(void* user, persist_profile_t* entry) {
    auto* context = static_cast<ListContext*>(user);
    profile_t profile;
    profile_from_persist(entry, &profile);
    context->cb(context->user, &profile);
}

// One device: stored display area and calibration of the active profile into the device.
bool reload_device(profile_manager_t* m, const profile_device_t& device, const char* id) {
    persist_calibration_t calibration;
    // A failed get leaves the record untouched, yet the failure path below still destroys it;
    // without zeroing, that would free an indeterminate pointer.
    memset(&calibration, 0, sizeof calibration);
    persist_display_area_t area;
    // Either lookup may fail. When the calibration is found but the area is not, the blob is
    // already allocated, which is why this path destroys the record too.
    if (persist_current_calibration_get(m->persist, id, &calibration) != PERSIST_OK ||
        persist_display_area_get(m->persist, id, &area) != PERSIST_OK) {
        PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_INFO, "No calibration stored for '%s'.\n", id);
        persist_calibration_destroy(m->persist, &calibration);
        return false;
    }
    platmod_display_area_t display_area = {
        static_cast<float>(area.top_left_mm_x),    static_cast<float>(area.top_left_mm_y),
        static_cast<float>(area.top_left_mm_z),    static_cast<float>(area.top_right_mm_x),
        static_cast<float>(area.top_right_mm_y),   static_cast<float>(area.top_right_mm_z),
        static_cast<float>(area.bottom_left_mm_x), static_cast<float>(area.bottom_left_mm_y),
        static_cast<float>(area.bottom_left_mm_z)};
    // The area goes first, and a refused area skips the calibration through the short-circuit.
    bool ok =
        platmod_set_display_area(device.device, &display_area) == PLATMOD_ERROR_NO_ERROR &&
        platmod_calibration_apply(device.device, calibration.calibration_blob,
                                  calibration.calibration_blob_size) == PLATMOD_ERROR_NO_ERROR;
    if (!ok) PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_WARNING, "Unable to apply calibration data.\n");
    // Reached on success and failure alike; the blob belongs to this function and is lent to the
    // module for the call.
    persist_calibration_destroy(m->persist, &calibration);
    return ok;
}

}  // namespace

extern "C" {

void profile_from_persist(const persist_profile_t* in, profile_t* out) {
    bounded_copy(out->profile_id, sizeof out->profile_id, in->profile_id, sizeof in->profile_id);
    out->profile_correction = in->profile_correction;
    // The persistence record has no such field, so a value passed to profile_add or
    // profile_set_current does not come back.
    out->second_value = 0;
}

void profile_to_persist(const profile_t* in, persist_profile_t* out) {
    bounded_copy(out->profile_id, sizeof out->profile_id, in->profile_id, sizeof in->profile_id);
    out->profile_correction = in->profile_correction;
}

profile_error_t profile_manager_create(vd_service_custom_log_t log,
                                       const profile_custom_alloc_t* alloc,
                                       const persist_manager_t* persist, profile_manager_t** out) {
    if (persist == nullptr || out == nullptr) return PROFILE_ERROR_INVALID;
    profile_custom_alloc_t allocator = {nullptr, heap_malloc, heap_free};
    if (alloc != nullptr) {
        // A custom allocator must supply both functions; mixing one with the heap default would
        // free blocks with the wrong function.
        if (alloc->malloc == nullptr || alloc->free == nullptr) return PROFILE_ERROR_INVALID;
        allocator = *alloc;
    }
    persist_manager_t* clone = nullptr;
    // A separate handle lets the caller destroy its own at any time without closing the database
    // under this manager.
    if (persist_manager_clone(persist, &clone) != PERSIST_OK) return PROFILE_ERROR_INVALID;
    void* block = allocator.malloc(allocator.context, sizeof(profile_manager_t));
    if (block == nullptr) {
        // The clone has no other owner yet. *out is written only on full success.
        persist_manager_destroy(clone);
        return PROFILE_ERROR_INVALID;
    }
    *out = new (block) profile_manager_t{clone, log, allocator};
    return PROFILE_OK;
}

void profile_manager_destroy(profile_manager_t* manager) {
    if (manager == nullptr) return;
    persist_manager_destroy(manager->persist);
    // Copied out first, since the original sits inside the block being freed.
    profile_custom_alloc_t alloc = manager->alloc;
    alloc.free(alloc.context, manager);
}

profile_error_t profile_list(profile_manager_t* m, void (*cb)(void* user, profile_t* profile),
                             void* user) {
    if (m == nullptr || cb == nullptr) return PROFILE_ERROR_INVALID;
    // Can live on the stack because the callbacks run before persist_profile_list returns.
    ListContext context = {cb, user};
    if (persist_profile_list(m->persist, list_entry, &context) != PERSIST_OK) {
        PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_WARNING, "Unable to list profiles\n");
        return PROFILE_ERROR_LIST;
    }
    return PROFILE_OK;
}

profile_error_t profile_get_current(profile_manager_t* m, profile_t* out) {
    if (m == nullptr || out == nullptr) return PROFILE_ERROR_INVALID;
    persist_profile_t current;
    if (persist_current_profile_get(m->persist, &current) != PERSIST_OK) {
        PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_INFO, "Unable to get default profile");
        return PROFILE_ERROR_CURRENT;
    }
    profile_from_persist(&current, out);
    return PROFILE_OK;
}

profile_error_t profile_set_current(profile_manager_t* m, const profile_device_t* devices,
                                    size_t count, const profile_t* profile) {
    if (m == nullptr || profile == nullptr || (devices == nullptr && count != 0))
        return PROFILE_ERROR_INVALID;
    persist_profile_t stored;
    profile_to_persist(profile, &stored);
    // Must precede the reload, which looks up calibrations by the active profile. The writes are
    // separate calls, and a later failure does not undo them: PROFILE_ERROR_STORE can be returned
    // with the profile already active.
    if (persist_current_profile_set(m->persist, &stored) != PERSIST_OK) {
        PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_INFO, "Unable to set current profile\n");
        return PROFILE_ERROR_STORE;
    }
    if (persist_profile_set(m->persist, &stored) != PERSIST_OK) {
        PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_INFO, "Unable to store profile\n");
        return PROFILE_ERROR_STORE;
    }
    return profile_reload(m, devices, count);
}

profile_error_t profile_reload(profile_manager_t* m, const profile_device_t* devices,
                               size_t count) {
    if (m == nullptr || (devices == nullptr && count != 0)) return PROFILE_ERROR_INVALID;
    // Stops at the first failure without undoing earlier devices. With three devices and the
    // second failing, the first keeps its new settings and the third is not touched. A count of 0
    // succeeds, even with null devices.
    for (size_t i = 0; i < count; ++i) {
        char id[PROFILE_DEVICE_ID_SIZE];
        // The caller's id may fill all 128 bytes without a terminator; the copy then keeps the
        // first 127 and is safe to use as a C string.
        bounded_copy(id, sizeof id, devices[i].device_id, sizeof devices[i].device_id);
        if (!reload_device(m, devices[i], id)) {
            PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_WARNING, "Unable to reload profile for device '%s'",
                        id);
            return PROFILE_ERROR_STORE;
        }
    }
    return PROFILE_OK;
}

// Writes the Profiles row alone: the active profile stays as it is and no device is reloaded.
profile_error_t profile_add(profile_manager_t* m, const profile_t* profile) {
    if (m == nullptr || profile == nullptr) return PROFILE_ERROR_INVALID;
    persist_profile_t stored;
    profile_to_persist(profile, &stored);
    if (persist_profile_set(m->persist, &stored) != PERSIST_OK) {
        PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_INFO, "Unable to add profile\n");
        return PROFILE_ERROR_STORE;
    }
    return PROFILE_OK;
}

// Matches by id, so the correction in the argument plays no part. Removing the active profile
// leaves none set, and the next profile_get_current stores and returns "Default"/0. Devices are
// not reloaded here.
profile_error_t profile_remove(profile_manager_t* m, const profile_t* profile) {
    if (m == nullptr || profile == nullptr) return PROFILE_ERROR_INVALID;
    persist_profile_t stored;
    profile_to_persist(profile, &stored);
    if (persist_profile_clear(m->persist, &stored) != PERSIST_OK) {
        PROFILE_LOG(m, VD_SERVICE_LOG_LEVEL_INFO, "Unable to remove profile");
        return PROFILE_ERROR_STORE;
    }
    return PROFILE_OK;
}

}  // extern "C"

/*
 * Profile manager: lists profiles, reads and sets the current (active) profile, and re-applies
 * the current profile to devices (their stored display area and calibration) through the
 * platform-module contract.
 *
 * Threads: reentrant; it keeps no state of its own besides its persistence handle, whose
 * operations are serialised by the persistence mutex. A reload runs on the calling thread and
 * calls into the module on that thread, holding no lock of its own. List callbacks run on the
 * caller's thread, with the persistence mutex held.
 *
 * Linking: the platmod_* calls resolve against the engine's contract implementation (the
 * module loader of zelvo_devmgr) or, in tests, against a stand-in.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "log/vd_service_log.h"
#include "platmod/platmod.h"
#include "storage/persist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROFILE_ID_SIZE 64
#define PROFILE_DEVICE_ID_SIZE 128

typedef enum profile_error_t {
    PROFILE_OK = 0,
    PROFILE_ERROR_LIST = 1,    /* the profiles could not be listed */
    PROFILE_ERROR_STORE = 3,   /* storing, removing or reloading failed */
    PROFILE_ERROR_CURRENT = 4, /* the current profile could not be read */
    PROFILE_ERROR_INVALID = 5  /* a null manager or required argument, or no resources */
} profile_error_t;

typedef struct profile_custom_alloc_t {
    void* context;
    void* (*malloc)(void* context, size_t size);
    void (*free)(void* context, void* block);
} profile_custom_alloc_t;

typedef struct profile_manager_t profile_manager_t;

typedef struct profile_t {
    char profile_id[PROFILE_ID_SIZE]; /* at most 63 characters; longer ids are cut */
    int32_t profile_correction;
    int32_t second_value; /* carried through unchanged; 0 when read from the database */
} profile_t;

typedef struct profile_device_t {
    platmod_device_t* device;
    char device_id[PROFILE_DEVICE_ID_SIZE]; /* the device's first device-information string */
} profile_device_t;

/* Keeps its own clone of persist; alloc may be null (the heap); the sink is copied. */
profile_error_t profile_manager_create(vd_service_custom_log_t log,
                                       const profile_custom_alloc_t* alloc,
                                       const persist_manager_t* persist, profile_manager_t** out);
/* Null: nothing. */
void profile_manager_destroy(profile_manager_t* manager);

/* One callback per stored profile; the record is valid during the call only. */
profile_error_t profile_list(profile_manager_t* manager, void (*cb)(void* user, profile_t* profile),
                             void* user);
/* The active profile ("Default"/0 is created when none is set). */
profile_error_t profile_get_current(profile_manager_t* manager, profile_t* out);
/* Makes the profile current and stored, then reloads it on the devices. */
profile_error_t profile_set_current(profile_manager_t* manager, const profile_device_t* devices,
                                    size_t count, const profile_t* profile);
/* Applies the current profile's display area and calibration to each device, in order; the
 * first device that fails ends the reload. */
profile_error_t profile_reload(profile_manager_t* manager, const profile_device_t* devices,
                               size_t count);
profile_error_t profile_add(profile_manager_t* manager, const profile_t* profile);
/* Removes the profile with its calibrations. */
profile_error_t profile_remove(profile_manager_t* manager, const profile_t* profile);

/* Conversions; the id is copied within the smaller field. */
void profile_from_persist(const persist_profile_t* in, profile_t* out);
void profile_to_persist(const profile_t* in, persist_profile_t* out);

#ifdef __cplusplus
}
#endif

/*
 * Persistence manager: profiles, the active profile, calibrations, display areas and feature
 * switches in one SQLite database file (SQLCipher's SQLite interface, no key).
 *
 * Handles: persist_manager_create opens the database and returns the first handle;
 * persist_manager_clone makes further handles over the same connection. Every handle is
 * destroyed by its owner, in any order; the last destroy closes the database.
 *
 * Threads: any thread may call any operation on any handle. All handles of one database share
 * one recursive mutex that every operation holds for its whole duration, so operations are
 * serialised and may nest (a list callback may call other operations). It is the only lock
 * of this component; nothing else is waited on but the database itself.
 *
 * Records: text fields are NUL-terminated within their fixed arrays. A record handed to a list
 * callback is valid during the call only. A calibration blob returned by a get belongs to the
 * record and is released with persist_calibration_destroy on a handle of the same database.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "log/vd_service_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PERSIST_TEXT_SIZE 128
/* Largest calibration blob stored or read back; device calibrations are far smaller. */
#define PERSIST_CALIBRATION_BLOB_MAX (16u * 1024u * 1024u)

typedef enum persist_error_t {
    PERSIST_OK = 0,
    /* A statement could not be prepared or bound, the mutex or a handle could not be made,
     * or a listing or profile deletion failed. */
    PERSIST_ERROR_STATEMENT = 1,
    /* No manager: a null handle or path, or another required argument missing or unusable. */
    PERSIST_ERROR_NO_MANAGER = 2,
    /* The database could not be opened or its schema could not be set up. */
    PERSIST_ERROR_OPEN = 3,
    /* No matching row, a stored text of 128 bytes or more, an empty or oversized blob, or no
     * memory for the blob. */
    PERSIST_ERROR_NOT_FOUND = 4,
    /* A write statement did not complete. */
    PERSIST_ERROR_WRITE = 5
} persist_error_t;

typedef struct persist_custom_alloc_t {
    void* context;
    void* (*malloc)(void* context, size_t size);
    void (*free)(void* context, void* block);
} persist_custom_alloc_t;

typedef struct persist_manager_t persist_manager_t;

typedef struct persist_profile_t {
    char profile_id[PERSIST_TEXT_SIZE];
    int32_t profile_correction;
} persist_profile_t;

typedef struct persist_calibration_t {
    char profile_id[PERSIST_TEXT_SIZE];
    int32_t profile_correction;
    char eye_tracker_id[PERSIST_TEXT_SIZE]; /* the device's first device-information string */
    int32_t display_id;
    void* calibration_blob;
    size_t calibration_blob_size;
} persist_calibration_t;

typedef struct persist_display_t {
    char device_id[PERSIST_TEXT_SIZE];
    int32_t display_id;
    int32_t width;
    int32_t height;
    double offset_mm;
} persist_display_t;

/* Millimetres. */
typedef struct persist_display_area_t {
    char device_id[PERSIST_TEXT_SIZE];
    double top_left_mm_x, top_left_mm_y, top_left_mm_z;
    double top_right_mm_x, top_right_mm_y, top_right_mm_z;
    double bottom_left_mm_x, bottom_left_mm_y, bottom_left_mm_z;
} persist_display_area_t;

typedef struct persist_feature_t {
    char name[PERSIST_TEXT_SIZE];
    uint8_t enabled; /* 0 or 1 */
} persist_feature_t;

/* Opens (creating when missing, owner-only) the database at path and sets up its tables. A
 * path that names a link, something other than a regular file, or a file of another user than
 * the process's effective one is refused (PERSIST_ERROR_OPEN); an existing file and its journal
 * are brought down to mode 0600. alloc may be null (the heap); the sink is copied. */
persist_error_t persist_manager_create(const char* path, vd_service_custom_log_t log,
                                       const persist_custom_alloc_t* alloc,
                                       persist_manager_t** out);
/* As persist_manager_create; on failure, when reason is not null, it receives why the file
 * was refused or could not be opened (SQLite's message or what is wrong with the file). */
persist_error_t persist_manager_open(const char* path, vd_service_custom_log_t log,
                                     const persist_custom_alloc_t* alloc, persist_manager_t** out,
                                     char* reason, size_t reason_size);
/* Whether the database takes writes (a read-only file or directory, a full disk); a refusal
 * logs one warning naming the file and SQLite's message and gives PERSIST_ERROR_WRITE. The
 * file is left as it was. */
persist_error_t persist_manager_check_writable(persist_manager_t* manager);
/* A further handle on the same database. */
persist_error_t persist_manager_clone(const persist_manager_t* manager, persist_manager_t** out);
/* Frees the handle; the last handle of a database closes it. Null: nothing. */
void persist_manager_destroy(persist_manager_t* manager);

/* Inserts or replaces a Profiles row. */
persist_error_t persist_profile_set(persist_manager_t* manager, const persist_profile_t* profile);
/* Removes the profile (by id), its active-profile row and its calibrations, all or nothing. */
persist_error_t persist_profile_clear(persist_manager_t* manager, const persist_profile_t* profile);
/* One callback per Profiles row. */
persist_error_t persist_profile_list(persist_manager_t* manager,
                                     void (*cb)(void* user, persist_profile_t* profile),
                                     void* user);

/* Makes the profile the only active profile. */
persist_error_t persist_current_profile_set(persist_manager_t* manager,
                                            const persist_profile_t* profile);
/* The active profile; stores and returns "Default"/0 when none is set. */
persist_error_t persist_current_profile_get(persist_manager_t* manager, persist_profile_t* out);

/* Inserts or replaces a calibration (a null blob is only accepted with size 0). */
persist_error_t persist_calibration_set(persist_manager_t* manager,
                                        const persist_calibration_t* calibration);
/* The device's calibration in the active profile; the blob comes from the manager's allocator.
 * On failure *out is left untouched. */
persist_error_t persist_current_calibration_get(persist_manager_t* manager,
                                                const char* eye_tracker_id,
                                                persist_calibration_t* out);
/* Frees the record's blob and clears it. Null record: nothing. */
void persist_calibration_destroy(persist_manager_t* manager, persist_calibration_t* calibration);

persist_error_t persist_display_area_set(persist_manager_t* manager,
                                         const persist_display_area_t* area);
/* Found only when the device also has a calibration in the active profile. */
persist_error_t persist_display_area_get(persist_manager_t* manager, const char* device_id,
                                         persist_display_area_t* out);

persist_error_t persist_display_set(persist_manager_t* manager, const persist_display_t* display);
persist_error_t persist_display_get(persist_manager_t* manager, const char* device_id,
                                    persist_display_t* out);

persist_error_t persist_feature_set(persist_manager_t* manager, const persist_feature_t* feature);
persist_error_t persist_feature_get(persist_manager_t* manager, const char* name,
                                    persist_feature_t* out);

#ifdef __cplusplus
}
#endif

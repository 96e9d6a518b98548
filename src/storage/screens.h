/*
 * Displays: the EDID base block of every display the kernel's DRM directory lists, and the
 * display records that answer the clients' display-information requests.
 *
 * Lifecycle and threads: the start-up builds the record set once (allocate_display_info) before
 * any handler can run and releases it through its release function after the services host has
 * ended. In between the set is only read, so the handlers take no lock and may run on any
 * number of threads at once. read_edids keeps no state.
 *
 * Files: every "card*" entry of the DRM directory is looked at; its "edid" file must be a
 * regular file holding at least one 128-byte base block with the EDID header and a correct
 * checksum. Only the base block is read, whatever the size of the file, so neither a huge,
 * endless or blocking file nor a directory full of entries can make a scan allocate or wait
 * without bound.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "features/feature_handlers.h"
#include "log/vd_service_log.h"
#include "platmod/platmod.h"

#define SCREENS_DRM_DIRECTORY "/sys/class/drm"
#define EDID_BLOCK_SIZE 128
#define EDID_ARRAY_CAPACITY 32
/* Monitor name from the EDID's name descriptor: at most 13 characters and a NUL. */
#define EDID_NAME_SIZE 14

typedef struct edid_t {
    int32_t width_mm;
    int32_t height_mm;
    /* Monitor name descriptor of the block, empty when the block has none. */
    char name[EDID_NAME_SIZE];
} edid_t;

typedef struct edid_array_t {
    int64_t capacity; /* EDID_ARRAY_CAPACITY, set by read_edids */
    int64_t count;
    edid_t entries[EDID_ARRAY_CAPACITY];
} edid_array_t;

typedef struct display_infos_t display_infos_t;

struct display_infos_t {
    vds_display_info_t* records;
    int64_t count;
    int64_t primary; /* index of the primary record, 0 */
    vd_service_custom_log_t log;
    void (*deallocate)(display_infos_t* infos); /* deallocate_display_info */
    /* Set once the missing primary display has been logged: every request of every client
     * asks again, and one line says it all. */
    int32_t no_display_logged;
};

/* Scans drm_directory for "card*" entries and stores the valid EDIDs found, in directory order,
 * at most EDID_ARRAY_CAPACITY of them. False only when the directory cannot be opened (or a
 * null output); *out is then empty. */
bool read_edids(edid_array_t* out, vd_service_custom_log_t log,
                const char* drm_directory = SCREENS_DRM_DIRECTORY);

/* Builds one record per valid EDID: name "Test", first value the height in millimetres, the
 * other six 0; primary index 0. Returns a set (empty when no display was found), or null only
 * when not even the set could be allocated. */
display_infos_t* allocate_display_info(vd_service_custom_log_t log,
                                       const char* drm_directory = SCREENS_DRM_DIRECTORY);

/* Frees the records and the set; null: nothing. */
void deallocate_display_info(display_infos_t* infos);

/* The primary record, or null with the warning "There is no primary display." (logged the
 * first time only for each record set). Every device
 * gets the same primary display, so the URL is not looked at. */
const vds_display_info_t* get_display(const char* url, const display_infos_t& infos);

/* Display-information handler; data is the display_infos_t. The answer is zeroed first; with a
 * primary record it gets that record's name and first two values and the result is true. */
bool get_display_info(const char* url, vds_feature_handler_get_display_info_data_t* out,
                      void* data);

/* Second display-information handler; data is the display_infos_t. Copies the whole primary
 * record (true) or zeroes the output (false). */
bool get_display_info2(const char* url, const platmod_device_info_t* device,
                       vds_display_info_t* out, void* data);

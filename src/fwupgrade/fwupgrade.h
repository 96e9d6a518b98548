// Firmware upgrade library: the exported interface of libzelvo_firmware_upgrade.
//
// A tool opens a context for one device URL, reads the device's state and metadata, reads a
// package file's metadata, upgrades the device from a package and, where the device supports
// it, resets it to factory state. Every call blocks the calling thread; the library has no
// threads and no locks, so one context is used by one thread at a time. The state receiver
// and the log sink run on the calling thread, during the call only.
//
// The library reaches devices only through the host transport that the loading tool supplies:
// either the eight functions transport_create, transport_connect, transport_send,
// transport_wait, transport_receive, transport_disconnect_send, transport_disconnect and
// transport_destroy defined by the tool under these names (the library refers to them weakly,
// so a tool linked with -lzelvo_firmware_upgrade exports them and they are bound when the
// library is loaded; all eight must be there, from one loaded object, else connecting fails
// with ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED), or a table of them registered with
// zelvo_fwupgrade_set_host_transport before the first context is created. A registered table
// is used as it is and keeps the tool's functions apart from any other transport_* symbols.
// A tool that loads the library with dlopen exports its functions itself (-rdynamic) or
// registers a table.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zelvo_fwupgrade_error_t {
    ZELVO_FWUPGRADE_ERROR_NO_ERROR = 0,
    ZELVO_FWUPGRADE_ERROR_INTERNAL = 1,
    ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED = 2,
    ZELVO_FWUPGRADE_ERROR_UNKNOWN_FIRMWARE_VERSION = 3,
    ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED = 4,
    ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER = 5,
    ZELVO_FWUPGRADE_ERROR_PACKAGE_DEVICE_MISMATCH = 6,
    ZELVO_FWUPGRADE_ERROR_PARSE_RESPONSE = 7,
    ZELVO_FWUPGRADE_ERROR_OPERATION_FAILED = 8,
    ZELVO_FWUPGRADE_ERROR_ALLOCATION_FAILED = 9,
    ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE = 10,
    ZELVO_FWUPGRADE_ERROR_DOWNGRADE_NOT_SUPPORTED = 11,
} zelvo_fwupgrade_error_t;

// Device upgrade state 0..7; 2 when an upload starts, 5 when an upgrade has completed,
// 7 when the device's state is not known.
typedef enum zelvo_fwupgrade_state_t {
    ZELVO_FWUPGRADE_STATE_0 = 0,
    ZELVO_FWUPGRADE_STATE_1 = 1,
    ZELVO_FWUPGRADE_STATE_UPLOADING = 2,
    ZELVO_FWUPGRADE_STATE_3 = 3,
    ZELVO_FWUPGRADE_STATE_4 = 4,
    ZELVO_FWUPGRADE_STATE_COMPLETED = 5,
    ZELVO_FWUPGRADE_STATE_6 = 6,
    ZELVO_FWUPGRADE_STATE_UNKNOWN = 7,
} zelvo_fwupgrade_state_t;

typedef struct zelvo_fwupgrade_metadata_t {
    char generation[512];
    char platform_type[512];
    char firmware_version[512];
} zelvo_fwupgrade_metadata_t;

// Optional; when given, both functions are required.
typedef struct zelvo_fwupgrade_custom_alloc_t {
    void* context;
    void* (*malloc)(void* context, size_t size);
    void (*free)(void* context, void* block);
} zelvo_fwupgrade_custom_alloc_t;

// Optional; when given, the function is required. Texts carry no level.
typedef struct zelvo_fwupgrade_custom_log_t {
    void* context;
    void (*log)(void* context, const char* text);
} zelvo_fwupgrade_custom_log_t;

typedef struct fwupgrade_custom_state_receiver_t {
    void* user_data;
    void (*receiver)(zelvo_fwupgrade_state_t state, int progress, void* user_data);
} fwupgrade_custom_state_receiver_t;

typedef struct zelvo_fwupgrade_context_t zelvo_fwupgrade_context_t;

// ---- Host transport, supplied by the loading tool -------------------------------------------
// Result codes are transport error values: 0 success, 1 internal, 2 timed out, 3 invalid
// parameter, 4 connection failed, 5 buffer too small, other values are failures.
// Modes: 6 control channel, 4 firmware image channel. Log level 0 is the error level.
typedef struct zelvo_fwupgrade_transport_t zelvo_fwupgrade_transport_t;
typedef void (*zelvo_fwupgrade_transport_log_t)(void* user, int level, const char* text);

typedef struct zelvo_fwupgrade_host_transport_t {
    // Builds a connection in memory (the library's block of memory_size bytes); 0 and *out set.
    int (*transport_create)(zelvo_fwupgrade_transport_t** out, void* memory, size_t memory_size,
                            const char* url, zelvo_fwupgrade_transport_log_t log, void* log_user);
    int (*transport_connect)(zelvo_fwupgrade_transport_t* transport, int mode,
                             unsigned long timeout_us);
    // Sends the whole buffer before it returns.
    int (*transport_send)(zelvo_fwupgrade_transport_t* transport, const void* data, size_t size,
                          int flags);
    // 0 data may be there, 2 time-out, other values are errors.
    int (*transport_wait)(zelvo_fwupgrade_transport_t** transports, int count,
                          unsigned long timeout_us, int* ready_index);
    // 0 or 2 with *size and *data set (size 0 or data null: nothing yet); the data stays
    // valid until the next call on the connection.
    int (*transport_receive)(zelvo_fwupgrade_transport_t* transport, size_t* size, void** data,
                             int* reserved);
    int (*transport_disconnect_send)(zelvo_fwupgrade_transport_t* transport);
    int (*transport_disconnect)(zelvo_fwupgrade_transport_t* transport);
    int (*transport_destroy)(zelvo_fwupgrade_transport_t* transport);
} zelvo_fwupgrade_host_transport_t;

// Bytes of memory the library hands to transport_create for one connection.
#define ZELVO_FWUPGRADE_TRANSPORT_MEMORY_SIZE 18000u

// Copies the table; every function is required (else 5). Call before creating contexts.
zelvo_fwupgrade_error_t zelvo_fwupgrade_set_host_transport(
    const zelvo_fwupgrade_host_transport_t* host);

// ---- Upgrade interface ----------------------------------------------------------------------
zelvo_fwupgrade_error_t zelvo_fwupgrade_context_create(zelvo_fwupgrade_context_t** out,
                                                       const char* url,
                                                       const zelvo_fwupgrade_custom_alloc_t* alloc,
                                                       const zelvo_fwupgrade_custom_log_t* log);
zelvo_fwupgrade_error_t zelvo_fwupgrade_context_destroy(zelvo_fwupgrade_context_t* context);
zelvo_fwupgrade_error_t zelvo_fwupgrade_get_protocol_version(zelvo_fwupgrade_context_t* context,
                                                             int* version);
zelvo_fwupgrade_error_t zelvo_fwupgrade_get_state(zelvo_fwupgrade_context_t* context,
                                                  zelvo_fwupgrade_state_t* state);
zelvo_fwupgrade_error_t zelvo_fwupgrade_get_eye_tracker_metadata(
    zelvo_fwupgrade_context_t* context, zelvo_fwupgrade_metadata_t* metadata);
zelvo_fwupgrade_error_t zelvo_fwupgrade_get_package_metadata(const void* package, size_t size,
                                                             zelvo_fwupgrade_metadata_t* metadata);
zelvo_fwupgrade_error_t zelvo_fwupgrade_upgrade_firmware(
    zelvo_fwupgrade_context_t* context, const void* package, size_t size,
    fwupgrade_custom_state_receiver_t* receiver);
zelvo_fwupgrade_error_t zelvo_fwupgrade_factory_reset(zelvo_fwupgrade_context_t* context);

#ifdef __cplusplus
}
#endif

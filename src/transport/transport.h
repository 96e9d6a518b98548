// Socket transport: shared result codes, connection modes, log sink, the wake signal and
// the multi-object wait.
//
// Every transport object (signal, server, client) is built in memory that the caller
// provides and owns no thread. Each embeds a wait object so that one transport_wait call
// can block on any mix of them. Blocks must be aligned to TRANSPORT_STORAGE_ALIGNMENT.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum transport_error_t {
    TRANSPORT_ERROR_NO_ERROR = 0,
    TRANSPORT_ERROR_INTERNAL = 1,
    TRANSPORT_ERROR_TIMED_OUT = 2,
    TRANSPORT_ERROR_INVALID_PARAMETER = 3,
    TRANSPORT_ERROR_CONNECTION_FAILED = 4,
    TRANSPORT_ERROR_BUFFER_TOO_SMALL = 5,
    TRANSPORT_ERROR_OPERATION_ABORTED = 6,
} transport_error_t;

// The purpose a client announces in its handshake; also picks the IPv4 port.
typedef enum transport_mode_t {
    TRANSPORT_MODE_YRB = 1,
    TRANSPORT_MODE_TIMESYNC = 3,
    TRANSPORT_MODE_FIRMWARE = 4,
    TRANSPORT_MODE_SCP = 6,
    TRANSPORT_MODE_VDSP_COMMAND = 10001,
    TRANSPORT_MODE_VDSP_SUBSCRIPTION = 10002,
    TRANSPORT_MODE_PRP_COMMAND = 20001,
    TRANSPORT_MODE_PRP_SUBSCRIPTION = 20002,
} transport_mode_t;

// The transport only ever logs at the error level.
typedef enum transport_log_level_t {
    TRANSPORT_LOG_LEVEL_ERROR = 0,
} transport_log_level_t;

typedef void (*transport_log_callback_t)(void* user_data, transport_log_level_t level,
                                         const char* text);

typedef enum transport_wait_object_kind_t {
    TRANSPORT_WAIT_OBJECT_SIGNAL = 0,
    TRANSPORT_WAIT_OBJECT_CLIENT = 1,
    TRANSPORT_WAIT_OBJECT_SERVER = 2,
} transport_wait_object_kind_t;

typedef struct transport_wait_object_t {
    int kind;      // transport_wait_object_kind_t
    void* object;  // the signal, client or server that embeds this record
} transport_wait_object_t;

typedef struct transport_signal_t transport_signal_t;

// Alignment every caller block must have (any malloc'd or max_align_t-aligned block does).
#define TRANSPORT_STORAGE_ALIGNMENT 8u
// Bytes a caller reserves for one wake signal.
#define TRANSPORT_SIGNAL_STORAGE_SIZE 40u
// Most objects one transport_wait call accepts.
#define TRANSPORT_WAIT_MAX_OBJECTS 64

// Name of a result code; "Unknown transport error" for any other value.
const char* transport_error_name(int code);

transport_error_t transport_signal_create(transport_signal_t** out, void* memory,
                                          size_t memory_size, transport_log_callback_t log,
                                          void* log_user_data);
transport_error_t transport_signal_destroy(transport_signal_t* signal);
transport_wait_object_t* transport_signal_get_wait_object(transport_signal_t* signal);
// Drains a pending raise; any thread may call it.
transport_error_t transport_signal_reset(transport_signal_t* signal);
// Makes the signal ready; raises coalesce into one pending byte. Any thread may call it.
transport_error_t transport_signal_raise(transport_signal_t* signal);

// Blocks until one of the objects is readable or the time-out passes. Consumes nothing:
// a caller woken by a signal resets it before waiting on it again. 0 ready (index of the
// first ready object in *ready_index when given), 2 timed out, 1 no descriptor or wait
// failure, 3 bad arguments (also more than TRANSPORT_WAIT_MAX_OBJECTS objects).
transport_error_t transport_wait(transport_wait_object_t** objects, int count,
                                 unsigned long timeout_us, int* ready_index);

#ifdef __cplusplus
}
#endif

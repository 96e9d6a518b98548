// Client side of the engine's local endpoint: one command connection and (optionally) one
// subscription connection to a "zelvo-vdsp://" endpoint, a protocol context for writing
// requests, and a frame queue per connection from which whole messages are read back.
//
// Used by zelvo_client and by the tests that drive the engine as a process.
//
// Threads: a session is used by one thread at a time; it starts no thread.
// Lifetime: a zelvo_message_t is a self-contained copy (its pointers point into the record
// itself), valid until the record is overwritten or freed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"

#define ZELVO_CLIENT_DEFAULT_ENDPOINT "zelvo-vdsp://vandrelservices"

typedef struct zelvo_session_t zelvo_session_t;

typedef enum zelvo_session_error_t {
    ZELVO_SESSION_OK = 0,
    ZELVO_SESSION_ERROR_INVALID_PARAMETER = 1,
    ZELVO_SESSION_ERROR_CONNECT = 2,
    ZELVO_SESSION_ERROR_TIMED_OUT = 3,
    ZELVO_SESSION_ERROR_CLOSED = 4,
    ZELVO_SESSION_ERROR_PROTOCOL = 5,
    ZELVO_SESSION_ERROR_SEND = 6,
    ZELVO_SESSION_ERROR_ALLOCATION = 7
} zelvo_session_error_t;

typedef enum zelvo_session_connection_t {
    ZELVO_SESSION_COMMAND = 0,
    ZELVO_SESSION_SUBSCRIPTION = 1
} zelvo_session_connection_t;

#define ZELVO_MESSAGE_TEXT_SIZE 256

typedef struct zelvo_message_t {
    vdsp_message_t message;              // pointers redirected into the fields below
    char text[ZELVO_MESSAGE_TEXT_SIZE];  // display name of the display-info answer
    vdsp_profile_t profile;
    vdsp_device_entry_t devices[VDSP_READER_MAX_DEVICES];
    vdsp_profile_t profiles[VDSP_READER_MAX_PROFILES];
} zelvo_message_t;

const char* zelvo_session_error_name(zelvo_session_error_t error);

// Opens the command connection and, with with_subscription, the subscription connection.
zelvo_session_error_t zelvo_session_open(zelvo_session_t** out, const char* endpoint_url,
                                         int with_subscription, long timeout_ms);
void zelvo_session_close(zelvo_session_t* session);

// Client id the engine gave the subscription connection (-1 without one).
int zelvo_session_subscription_client_id(const zelvo_session_t* session);

// A protocol context and send function for the vdsp_request_* writers: pass
// (zelvo_session_writer(s), id, ..., zelvo_session_send_func, s). The writer's bytes go out
// on the command connection; zelvo_session_last_send_error tells whether they did.
vdsp_context_t* zelvo_session_writer(zelvo_session_t* session);
void zelvo_session_send_func(const void* data, size_t size, void* session);
zelvo_session_error_t zelvo_session_last_send_error(const zelvo_session_t* session);

// Raw bytes on the command connection (for frames the writers refuse to build).
zelvo_session_error_t zelvo_session_send_raw(zelvo_session_t* session, const void* data,
                                             size_t size);

// Next whole message of one connection, waiting up to timeout_ms for it.
zelvo_session_error_t zelvo_session_next(zelvo_session_t* session,
                                         zelvo_session_connection_t connection, long timeout_ms,
                                         zelvo_message_t* out);

// True when the peer closed the connection (seen while reading).
int zelvo_session_closed(const zelvo_session_t* session, zelvo_session_connection_t connection);

// Copies a message handed to a parser handler into a self-contained record.
void zelvo_message_copy(const vdsp_message_t* message, zelvo_message_t* out);

// The name of a request result the engine answers with (0 success, 2 not supported, 3 client
// not found, 4 already subscribed, 5 not subscribed, 7 failed).
const char* zelvo_result_name(uint32_t result);

// One text line describing a message (no newline). Every result is followed by its name in
// parentheses. Device lists give one line per device
// after the first line, separated by '\n'. Returns the length written (cut to the size).
size_t zelvo_message_format(const vdsp_message_t* message, char* buffer, size_t size);

/* Secure web-socket server for the engine's web-socket head.
 *
 * Wire protocol on top of the web-socket upgrade (TLS 1.2 or later, binary
 * messages only): the client's first message is its 4-byte connection mode
 * (little-endian u32, 10001 command or 10002 subscription); the server answers
 * with the 4-byte client id (little-endian u32). Every later binary message is
 * handed to the data callback as one byte run.
 *
 * Threads: every callback and every log line runs on the thread inside
 * ws_srv_run. ws_srv_send_to_client and ws_srv_stop may be called from any
 * thread, also from inside a callback; a send copies the bytes and queues them,
 * it never waits for the peer. ws_srv_destroy only after ws_srv_run returned
 * (or was never called), from one thread, with no send running beside it.
 *
 * Callback record: copied at create; user_data must stay valid until destroy.
 * Data passed to the data callback is valid only during the call.
 */
#pragma once

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ws_srv_context ws_srv_context_t;

typedef enum ws_srv_error {
    WS_SRV_OK = 0,
    WS_SRV_ERROR_INVALID_PARAMETER = 1,
    WS_SRV_ERROR_INTERNAL = 2,
    WS_SRV_ERROR_NO_MEMORY = 3,
    WS_SRV_ERROR_TLS = 4,    /* certificate or key missing, unreadable or not a pair */
    WS_SRV_ERROR_LISTEN = 5, /* port in use or cannot listen */
    WS_SRV_ERROR_BUSY = 6    /* ws_srv_run already running on this context */
} ws_srv_error_t;

enum {
    WS_SRV_MODE_COMMAND = 10001,
    WS_SRV_MODE_SUBSCRIPTION = 10002,
    WS_SRV_MAX_CLIENTS = 256,              /* open connections, handshaking ones included */
    WS_SRV_MAX_MESSAGE_SIZE = 1024 * 1024, /* one message, either direction */
    WS_SRV_MAX_QUEUED_BYTES =
        2 * 1024 * 1024,               /* per connection; past it the connection is closed */
    WS_SRV_HANDSHAKE_TIMEOUT_MS = 5000 /* TLS + upgrade + mode message */
};

/* Log sink: level 0 error, 1 warning, 2 info, 3 debug. */
typedef void (*ws_srv_log_fn_t)(void* data, int level, const char* text);

typedef struct ws_srv_callbacks {
    /* One whole binary message of a connection whose connected report returned true.
     * The result is not acted on. */
    bool (*data_received)(ws_srv_context_t* ctx, int client, const unsigned char* data,
                          unsigned long size);
    /* mode is 10001 or 10002, extra is always 0. false closes the connection
     * (no disconnected report follows). */
    bool (*client_connected)(ws_srv_context_t* ctx, int client, int mode, int extra);
    /* Once per accepted connection when it closes, also when ws_srv_run ends. */
    bool (*client_disconnected)(ws_srv_context_t* ctx, int client);
    void* user_data;
} ws_srv_callbacks_t;

/* log_fn may be null (no logging); any callback may be null (counts as true). */
/* The info line that ws_srv_run logs once it serves (followed by the address). */
#define WS_SRV_LISTENING_TEXT "Started listening for web socket connections"

ws_srv_error_t ws_srv_create(ws_srv_context_t** out, ws_srv_log_fn_t log_fn, void* log_data,
                             ws_srv_callbacks_t callbacks);

/* Serves 127.0.0.1:port (1..65535) with the PEM certificate (chain) and private key
 * until ws_srv_stop or a failure. Returns WS_SRV_OK after a stop (at once when the
 * stop came first), otherwise the failure. */
ws_srv_error_t ws_srv_run(ws_srv_context_t* ctx, int port, const char* cert_path,
                          const char* key_path);

/* Makes a running ws_srv_run return; sticky, so a later ws_srv_run returns at once. */
void ws_srv_stop(ws_srv_context_t* ctx);

/* Queues one binary message; returns size when queued, 0 on failure (unknown or
 * closing client, not running, message larger than WS_SRV_MAX_MESSAGE_SIZE, or
 * the client's queue would pass WS_SRV_MAX_QUEUED_BYTES, which closes it).
 * Size 0 queues nothing and returns 0. */
unsigned long ws_srv_send_to_client(ws_srv_context_t* ctx, int client, const unsigned char* data,
                                    unsigned long size);

void* ws_srv_get_user_data(ws_srv_context_t* ctx);

void ws_srv_destroy(ws_srv_context_t* ctx);

#ifdef __cplusplus
}
#endif

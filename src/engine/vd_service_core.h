// Service core ("vd_service_core"): the engine's protocol endpoint. Keeps one command
// client per command connection and one subscription client per subscription connection,
// each with its own client-service protocol context, reachable through generation-checked
// handles and looked up by the pair (client id, server id) that the heads report. Feeds
// request bytes to the protocol parser and the command handler, forwards device data, owns
// the device manager and removes clients whose connections closed.
//
// Threads: head threads call the connect, data and disconnect entries; the device
// manager's thread calls the receivers; the main thread runs
// vds_cleanup_pending_disconnects. Every entry may run beside every other one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "features/feature_handlers.h"
#include "log/vds_log.h"
#include "platmod/platmod.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vds_context_t vds_context_t;

typedef enum vds_error_t {
    VDS_ERROR_NO_ERROR = 0,
    VDS_ERROR_INVALID_PARAMETER = 1,
    VDS_ERROR_BUFFER_TOO_SMALL = 2,
    VDS_ERROR_ALLOCATION_FAILED = 3,
    VDS_ERROR_NOT_SUPPORTED = 4,
    VDS_ERROR_NOT_SUBSCRIBED = 5,
    VDS_ERROR_ALREADY_SUBSCRIBED = 6,
    VDS_ERROR_CONNECTION_FAILED = 7,
    VDS_ERROR_UNKNOWN_COMMAND = 8,
    VDS_ERROR_INTERNAL = 9,
    VDS_ERROR_CLIENT_FAILED = 10,
    VDS_ERROR_STARVATION = 11,
    VDS_ERROR_DEVMGR_ERROR = 12,
} vds_error_t;

// Stream numbers of the notify-stream-status request: 1 to 14, 0 for anything else.
typedef enum vds_stream_t {
    VDS_STREAM_NONE = 0,
    VDS_STREAM_FIRST = 1,
    VDS_STREAM_LAST = 14,
} vds_stream_t;

typedef struct vds_event_listeners_t {
    struct {
        void (*fn)(int extra, void* data);
        void* data;
    } client_connected;
    struct {
        void (*fn)(int extra, void* data);
        void* data;
    } client_disconnected;
    struct {
        void (*fn)(int extra, vds_stream_t stream, void* data);
        void* data;
    } stream_subscribed;
    struct {
        void (*fn)(int extra, vds_stream_t stream, void* data);
        void* data;
    } stream_unsubscribed;
} vds_event_listeners_t;

// The way out of the core. `fn` sends bytes to (client id, server id) and returns the
// number of bytes sent. `connection_released`, when set, is called on the thread that
// runs vds_cleanup_pending_disconnects once for each closed connection reported through
// vds_on_disconnect, after every clean-up queued for that pair has run, with no core lock
// held: from then on the core holds nothing of that connection, so the head may hand the
// connection's slot to a new client.
//
// `fn` may only queue the bytes (a head that never waits for a peer). `flush`, when set, is
// called on the device manager's thread at the end of every processing step that sent
// subscription messages, with no core lock held: it writes what the heads queued, so each
// connection gets the messages of one step in as few writes as its socket allows.
typedef struct vds_data_sender_t {
    int (*fn)(void* data, int client_id, int server_id, const void* bytes, size_t size);
    void* data;
    void (*connection_released)(void* data, int client_id, int server_id);
    void (*flush)(void* data);
} vds_data_sender_t;

// Peer user of a connection as the head knows it from the socket's credentials, or
// VDS_PEER_UNKNOWN when it cannot tell.
#define VDS_PEER_UNKNOWN (-1LL)

vds_error_t vds_context_create(vds_context_t** out, int client_capacity,
                               const vds_event_listeners_t* event_listeners,
                               const vds_feature_handlers_t* feature_handlers,
                               const vds_custom_log_t* log, const vds_data_sender_t* data_sender,
                               const char* platform_modules_path);
// 1 for null, else 0.
int vds_context_destroy(vds_context_t* ctx);

vds_error_t vds_on_command_connect(vds_context_t* ctx, int client_id, int server_id, int extra);
vds_error_t vds_on_subscription_connect(vds_context_t* ctx, int client_id, int server_id);
// The same, with the connection's peer user: an initialize links a subscription connection
// only to a command connection of the same peer user (the plain calls give
// VDS_PEER_UNKNOWN, which matches only itself).
vds_error_t vds_on_command_connect_as(vds_context_t* ctx, int client_id, int server_id, int extra,
                                      int64_t peer_user);
vds_error_t vds_on_subscription_connect_as(vds_context_t* ctx, int client_id, int server_id,
                                           int64_t peer_user);
vds_error_t vds_on_data(vds_context_t* ctx, int client_id, int server_id, const char* data,
                        size_t size);
// The head's report that a connection closed: queues the pair's current clients for
// clean-up on the main loop (nothing else happens on the caller's thread) and, once
// everything queued for the pair has run, hands the connection back through
// `connection_released`. A report repeated before the loop runs is queued, and handed
// back, once.
vds_error_t vds_on_disconnect(vds_context_t* ctx, int client_id, int server_id);
// Queues the pair's current clients for clean-up without handing the connection back: for
// clients the core cannot reach any more while the head may still report the connection.
vds_error_t vds_request_disconnect(vds_context_t* ctx, int client_id, int server_id);
// Queues every client of a head that stopped, so that none is left in the tables.
vds_error_t vds_on_server_stopped(vds_context_t* ctx, int server_id);
vds_error_t vds_cleanup_pending_disconnects(vds_context_t* ctx);

const char* string_from_vds_error(int error);
const char* string_from_vdsp_error(int error);

#ifdef __cplusplus
}
#endif

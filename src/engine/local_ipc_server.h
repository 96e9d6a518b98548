// Local IPC server: the transport's abstract-namespace socket server with 256 client
// slots, a stop signal, per-connection guards and per-connection outbound queues that let
// other threads send while the head thread processes the server.
//
// Threads: local_ipc_server_run and every callback run on the head thread; stop and
// release come from the main thread; send and flush from the head thread and the device
// manager's thread. The transport server takes no lock of its own, so every change of a
// connection's socket (closing it, freeing its slot) happens under that connection's
// guard, and a send or flush holds the same guard; no guard is held while a callback runs.
// The guards come last in the engine's lock order (vd_service_core_internal.h).
// No thread ever waits for a peer: sends queue, flushes write what the socket takes now,
// and the head thread writes the rest when the socket can take it.
// Connection slots: a connection that closed (peer gone, a write failed or its queue
// overflowed) has its socket closed at once, but its slot stays reserved until the owner
// calls local_ipc_server_release_client (after the service core has cleaned up the client
// that held it), so a new connection can never take over an old client's id.
// Endpoint limits: a connection must send its mode within VD_LOCAL_IPC_HANDSHAKE_TIMEOUT_US;
// no peer user other than root and the engine's own holds more than
// VD_LOCAL_IPC_MAX_SLOTS_PER_USER slots.
#pragma once

#include <stdint.h>

#include "log/vd_service_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VD_LOCAL_IPC_DEFAULT_ENDPOINT "zelvo-vdsp://vandrelservices"
#define VD_LOCAL_IPC_MAX_CLIENTS 256
#define VD_LOCAL_IPC_URL_SIZE 256
// Sends never wait for a peer: bytes are queued per connection and written when the socket
// takes them. A connection whose queue would pass this bound is closed (its peer does not
// read), so one client that stops reading costs the others nothing.
#define VD_LOCAL_IPC_QUEUE_LIMIT (1u << 20)
// A connection that has not sent its mode within this time is closed.
#define VD_LOCAL_IPC_HANDSHAKE_TIMEOUT_US 5000000L
// No single peer user other than root and the engine's own user holds more slots than this
// (three quarters), so one user cannot lock the others out of the endpoint.
#define VD_LOCAL_IPC_MAX_SLOTS_PER_USER (VD_LOCAL_IPC_MAX_CLIENTS * 3 / 4)

typedef struct vd_local_ipc_server_t vd_local_ipc_server_t;

typedef struct vd_local_ipc_server_callbacks_t {
    bool (*data_received)(vd_local_ipc_server_t* server, int client, const unsigned char* data,
                          unsigned long size);
    bool (*client_connected)(vd_local_ipc_server_t* server, int client, int mode, int extra);
    // After this call the client id stays reserved until local_ipc_server_release_client;
    // a false result releases it at once (nothing was queued to clean it up).
    bool (*client_disconnected)(vd_local_ipc_server_t* server, int client);
} vd_local_ipc_server_callbacks_t;

typedef struct vd_local_ipc_server_create_info_t {
    vd_local_ipc_server_callbacks_t callbacks;
    char endpoint_url[VD_LOCAL_IPC_URL_SIZE];  // empty selects the default endpoint
    void* user_data;
} vd_local_ipc_server_create_info_t;

// 1 success, 0 failure.
int local_ipc_server_create(vd_local_ipc_server_t** out, const vd_service_custom_log_t* log,
                            const vd_local_ipc_server_create_info_t* info);
// Blocks until stopped or failed.
void local_ipc_server_run(vd_local_ipc_server_t* server);
// A run that has not begun waiting yet returns at its first wait.
void local_ipc_server_stop(vd_local_ipc_server_t* server);
// Queues the bytes for the connection and returns the size, or 0 when the connection is
// not open or its queue would pass VD_LOCAL_IPC_QUEUE_LIMIT (the connection is then closed
// and its disconnection reported on the head thread). Never waits. Bytes queued from the
// head thread go out when it has processed what it received; others at the next
// local_ipc_server_flush.
unsigned long local_ipc_server_send_to_client(vd_local_ipc_server_t* server, int client,
                                              const unsigned char* data, unsigned long size);
// Writes what every connection has queued, one system call per connection, without
// waiting; what a socket does not take now goes out when it becomes writable (the head
// thread waits for that). A write that fails closes the connection. Any thread.
void local_ipc_server_flush(vd_local_ipc_server_t* server);
// The user id of the peer of an open connection (socket credentials): 1 with *uid set,
// else 0.
int local_ipc_server_get_peer_uid(vd_local_ipc_server_t* server, int client, uint32_t* uid);
// Frees the reserved slot of a closed connection (ignored for a connection still open).
void local_ipc_server_release_client(vd_local_ipc_server_t* server, int client);
void* local_ipc_server_get_user_data(vd_local_ipc_server_t* server);
void local_ipc_server_destroy(vd_local_ipc_server_t* server);

#ifdef __cplusplus
}
#endif

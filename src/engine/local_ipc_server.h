// Local IPC server: the transport's abstract-namespace socket server with 256 client
// slots, a stop signal and the per-connection guards that let other threads send while the
// head thread processes the server.
//
// Threads: local_ipc_server_run and every callback run on the head thread; stop and
// release come from the main thread; send from the head thread and the device manager's
// thread. The transport server takes no lock of its own, so every change of a
// connection's socket (closing it, freeing its slot) happens on the head thread under that
// connection's guard, and a send holds the same guard; no guard is held while a callback
// runs.
// Connection slots: a connection that closed (peer gone or a send failed) has its socket
// closed at once, but its slot stays reserved until the owner calls
// local_ipc_server_release_client (after the service core has cleaned up the client that
// held it), so a new connection can never take over an old client's id.
#pragma once

#include "log/vd_service_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VD_LOCAL_IPC_DEFAULT_ENDPOINT "zelvo-vdsp://vandrelservices"
#define VD_LOCAL_IPC_MAX_CLIENTS 256
#define VD_LOCAL_IPC_URL_SIZE 256
// A send that cannot finish within its deadline closes the connection: answers on
// command connections get the first, data on subscription connections (mode 10002) the
// second, so that one subscriber that stops reading cannot stall the others for long.
#define VD_LOCAL_IPC_SEND_TIMEOUT_US 2000000L
#define VD_LOCAL_IPC_SUBSCRIPTION_SEND_TIMEOUT_US 200000L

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
// The size on success, 0 on failure. A send that fails or times out closes the
// connection; its disconnection is then reported on the head thread.
unsigned long local_ipc_server_send_to_client(vd_local_ipc_server_t* server, int client,
                                              const unsigned char* data, unsigned long size);
// Frees the reserved slot of a closed connection (ignored for a connection still open).
void local_ipc_server_release_client(vd_local_ipc_server_t* server, int client);
void* local_ipc_server_get_user_data(vd_local_ipc_server_t* server);
void local_ipc_server_destroy(vd_local_ipc_server_t* server);

#ifdef __cplusplus
}
#endif

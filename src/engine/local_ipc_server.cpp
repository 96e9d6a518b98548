// Local IPC server over the transport server. Thread ownership and the guard rules are
// stated in local_ipc_server.h.
//
// Connection states (per slot, changed only under the slot's guard; read without it only
// to drop data of a connection that is going away):
//   free -> open (connected event) -> closing (a send failed; the head thread closes it)
//        -> closed (socket closed, disconnection reported, slot reserved) -> releasing
//        (the core cleaned up; the head thread frees the transport slot) -> free.
// The socket is closed as soon as the connection is closed, so a peer that hung up does
// not keep the wait ready while the core cleans up; only the slot waits for the release.
#include "engine/local_ipc_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "sif/sif.h"
#include "transport/transport.h"
#include "transport/transport_server.h"

namespace {

enum connection_state_t : int {
    kFree = 0,
    kOpen = 1,
    kClosing = 2,
    kClosed = 3,
    kReleasing = 4,
};

// The wait has no need to wake up on its own; it only bounds a lost wake-up.
constexpr unsigned long kWaitTimeoutUs = 2147483647UL;

struct connection_t {
    sif_mutex* guard;
    std::atomic<int> state;
    int mode;  // announced in the handshake; set and read under the guard
};

// Subscription data must not wait long for one client: every other subscriber waits
// behind it on the core's data-sender mutex.
long send_timeout_us(int mode) {
    return mode == TRANSPORT_MODE_VDSP_SUBSCRIPTION ? VD_LOCAL_IPC_SUBSCRIPTION_SEND_TIMEOUT_US
                                                    : VD_LOCAL_IPC_SEND_TIMEOUT_US;
}

}  // namespace

struct vd_local_ipc_server_t {
    vd_local_ipc_server_callbacks_t callbacks;
    char endpoint_url[VD_LOCAL_IPC_URL_SIZE];
    void* user_data;
    vd_service_custom_log_t log;
    transport_server_t* server;
    alignas(16) unsigned char server_storage[TRANSPORT_SERVER_STORAGE_SIZE_256];
    transport_signal_t* stop_signal;
    alignas(16) unsigned char stop_signal_storage[TRANSPORT_SIGNAL_STORAGE_SIZE];
    // Raised when a connection needs the head thread: to be closed, or to be freed.
    transport_signal_t* work_signal;
    alignas(16) unsigned char work_signal_storage[TRANSPORT_SIGNAL_STORAGE_SIZE];
    std::atomic<bool> stop_requested;
    std::atomic<bool> work_pending;
    sif_ctx* sif;
    connection_t connections[VD_LOCAL_IPC_MAX_CLIENTS];
};

static_assert(TRANSPORT_SERVER_STORAGE_SIZE(VD_LOCAL_IPC_MAX_CLIENTS) <=
                  TRANSPORT_SERVER_STORAGE_SIZE_256,
              "the server storage must hold 256 slots");

namespace {

void log_line(const vd_local_ipc_server_t* server, vd_service_log_level_t level,
              const char* function, int line, const char* text) {
    vd_service_log(&server->log, level, "local_ipc_server", function, line, "%s", text);
}

#define IPC_LOG(server, level, text) log_line((server), (level), __func__, __LINE__, (text))

// Transport levels 0, 1 and 2 are kept, every other level becomes debug; the transport's
// line is passed on as it is.
void local_ipc_server_transport_log_func(void* user, transport_log_level_t level,
                                         const char* text) {
    auto* server = static_cast<vd_local_ipc_server_t*>(user);
    if (server == nullptr || server->log.fn == nullptr || text == nullptr) return;
    const int l = static_cast<int>(level);
    const vd_service_log_level_t out =
        (l >= 0 && l <= 2) ? static_cast<vd_service_log_level_t>(l) : VD_SERVICE_LOG_LEVEL_DEBUG;
    server->log.fn(server->log.data, out, text);
}

bool valid_client(int client) {
    return client >= 0 && client < VD_LOCAL_IPC_MAX_CLIENTS;
}

void request_work(vd_local_ipc_server_t* server) {
    server->work_pending.store(true);
    transport_signal_raise(server->work_signal);
}

// Frees the transport slot of a connection that holds nothing in the core any more.
// Caller holds the connection's guard; head thread only.
void free_transport_slot(vd_local_ipc_server_t* server, int client) {
    transport_server_disconnect_client(server->server, client);
    server->connections[client].state.store(kFree);
}

// Closes a connection's socket at once while its slot stays reserved for the release.
// Caller holds the guard; head thread only.
void mark_closed(vd_local_ipc_server_t* server, int client) {
    transport_server_close_client(server->server, client);
    server->connections[client].state.store(kClosed);
}

// Reports a closed connection; a refused report frees its slot at once, since nothing
// will release it later. Head thread, no guard held.
void report_disconnected(vd_local_ipc_server_t* server, int client) {
    bool accepted = true;
    if (server->callbacks.client_disconnected != nullptr) {
        accepted = server->callbacks.client_disconnected(server, client);
    }
    if (!accepted) {
        connection_t& c = server->connections[client];
        sif_mutex_lock(c.guard);
        if (c.state.load() == kClosed) free_transport_slot(server, client);
        sif_mutex_unlock(c.guard);
    }
}

// Head thread: closes connections whose send failed and frees released slots.
void process_work(vd_local_ipc_server_t* server) {
    for (int client = 0; client < VD_LOCAL_IPC_MAX_CLIENTS; ++client) {
        connection_t& c = server->connections[client];
        const int seen = c.state.load();
        if (seen != kClosing && seen != kReleasing) continue;
        bool report = false;
        sif_mutex_lock(c.guard);
        const int state = c.state.load();
        if (state == kClosing) {
            mark_closed(server, client);
            report = true;
        } else if (state == kReleasing) {
            free_transport_slot(server, client);
        }
        sif_mutex_unlock(c.guard);
        if (report) report_disconnected(server, client);
    }
}

transport_callback_result_t local_ipc_server_event_handler(const transport_server_event_t* event,
                                                           void* user) {
    auto* server = static_cast<vd_local_ipc_server_t*>(user);
    switch (event->type) {
        case TRANSPORT_SERVER_EVENT_DATA: {
            const int client = event->data.client_id;
            // Bytes of a connection that is being closed have no one to go to.
            if (!valid_client(client) || server->connections[client].state.load() != kOpen)
                return true;
            if (server->callbacks.data_received == nullptr) return true;
            return server->callbacks.data_received(
                server, client, static_cast<const unsigned char*>(event->data.data),
                static_cast<unsigned long>(event->data.size));
        }
        case TRANSPORT_SERVER_EVENT_CONNECTED: {
            const int client = event->connected.client_id;
            if (!valid_client(client)) return false;
            connection_t& c = server->connections[client];
            sif_mutex_lock(c.guard);
            c.mode = static_cast<int>(event->connected.mode);
            c.state.store(kOpen);
            sif_mutex_unlock(c.guard);
            if (server->callbacks.client_connected == nullptr) return true;
            return server->callbacks.client_connected(
                server, client, static_cast<int>(event->connected.mode), event->connected.pid);
        }
        case TRANSPORT_SERVER_EVENT_DISCONNECTED: {
            const int client = event->disconnected.client_id;
            if (!valid_client(client)) return false;
            connection_t& c = server->connections[client];
            bool report = false;
            sif_mutex_lock(c.guard);
            const int state = c.state.load();
            if (state == kOpen || state == kClosing) {
                // Keep the slot reserved until the core has cleaned up the client that held
                // it: a new connection must not inherit its id.
                mark_closed(server, client);
                report = true;
            } else if (state == kFree) {
                // Closed before its handshake completed: the core never saw it.
                free_transport_slot(server, client);
            }
            sif_mutex_unlock(c.guard);
            if (report) report_disconnected(server, client);
            return true;
        }
        default:
            IPC_LOG(server, VD_SERVICE_LOG_LEVEL_WARNING, "Unknown type!");
            return false;
    }
}

void destroy_block(vd_local_ipc_server_t* server) {
    if (server->server != nullptr) transport_server_destroy(server->server);
    if (server->stop_signal != nullptr) transport_signal_destroy(server->stop_signal);
    if (server->work_signal != nullptr) transport_signal_destroy(server->work_signal);
    for (connection_t& c : server->connections) {
        if (c.guard != nullptr) sif_mutex_destroy(c.guard);
    }
    if (server->sif != nullptr) sif_context_destroy(server->sif);
    server->~vd_local_ipc_server_t();
    free(server);
}

}  // namespace

extern "C" int local_ipc_server_create(vd_local_ipc_server_t** out,
                                       const vd_service_custom_log_t* log,
                                       const vd_local_ipc_server_create_info_t* info) {
    if (out == nullptr) return 0;
    *out = nullptr;
    void* memory = calloc(1, sizeof(vd_local_ipc_server_t));
    if (memory == nullptr) return 0;
    auto* server = new (memory) vd_local_ipc_server_t();
    if (info != nullptr) {
        server->callbacks = info->callbacks;
        snprintf(server->endpoint_url, sizeof(server->endpoint_url), "%.*s",
                 VD_LOCAL_IPC_URL_SIZE - 1, info->endpoint_url);
        server->user_data = info->user_data;
    }
    if (server->endpoint_url[0] == '\0') {
        snprintf(server->endpoint_url, sizeof(server->endpoint_url), "%s",
                 VD_LOCAL_IPC_DEFAULT_ENDPOINT);
    }
    if (log != nullptr) server->log = *log;

    bool ok = true;
    server->sif = sif_context_create(VD_LOCAL_IPC_MAX_CLIENTS, 0, 0, nullptr, 0);
    ok = server->sif != nullptr;
    for (int i = 0; ok && i < VD_LOCAL_IPC_MAX_CLIENTS; ++i) {
        server->connections[i].guard = sif_mutex_create(server->sif);
        ok = server->connections[i].guard != nullptr;
    }
    ok = ok && transport_signal_create(&server->stop_signal, server->stop_signal_storage,
                                       sizeof(server->stop_signal_storage),
                                       local_ipc_server_transport_log_func,
                                       server) == TRANSPORT_ERROR_NO_ERROR;
    ok = ok && transport_signal_create(&server->work_signal, server->work_signal_storage,
                                       sizeof(server->work_signal_storage),
                                       local_ipc_server_transport_log_func,
                                       server) == TRANSPORT_ERROR_NO_ERROR;
    ok = ok && transport_server_create(
                   &server->server, server->endpoint_url, VD_LOCAL_IPC_MAX_CLIENTS,
                   server->server_storage, sizeof(server->server_storage),
                   local_ipc_server_transport_log_func, server) == TRANSPORT_ERROR_NO_ERROR;
    if (!ok) {
        IPC_LOG(server, VD_SERVICE_LOG_LEVEL_WARNING, "Failed to start local ipc");
        destroy_block(server);
        return 0;
    }
    *out = server;
    return 1;
}

extern "C" void local_ipc_server_run(vd_local_ipc_server_t* server) {
    if (server == nullptr) return;
    IPC_LOG(server, VD_SERVICE_LOG_LEVEL_INFO, "Started listening for socket connections!");
    transport_wait_object_t* objects[3] = {transport_server_get_wait_object(server->server),
                                           transport_signal_get_wait_object(server->stop_signal),
                                           transport_signal_get_wait_object(server->work_signal)};
    bool failed = false;
    for (;;) {
        int ready = -1;
        const transport_error_t wait = transport_wait(objects, 3, kWaitTimeoutUs, &ready);
        if (wait != TRANSPORT_ERROR_NO_ERROR && wait != TRANSPORT_ERROR_TIMED_OUT) {
            failed = true;
            break;
        }
        // The flags, not the ready index, decide: a busy server is always reported first.
        if (server->stop_requested.load() || (wait == TRANSPORT_ERROR_NO_ERROR && ready == 1)) {
            IPC_LOG(server, VD_SERVICE_LOG_LEVEL_INFO, "local_ipc_server_run finished");
            return;
        }
        if (server->work_pending.exchange(false)) {
            transport_signal_reset(server->work_signal);
            process_work(server);
        } else if (wait == TRANSPORT_ERROR_NO_ERROR && ready == 2) {
            transport_signal_reset(server->work_signal);
        }
        if (transport_server_process(server->server, local_ipc_server_event_handler, server) !=
            TRANSPORT_ERROR_NO_ERROR) {
            failed = true;
            break;
        }
    }
    if (failed) {
        local_ipc_server_stop(server);
        IPC_LOG(server, VD_SERVICE_LOG_LEVEL_INFO, "local_ipc_server_run finished");
    }
}

extern "C" void local_ipc_server_stop(vd_local_ipc_server_t* server) {
    if (server == nullptr) return;
    server->stop_requested.store(true);
    transport_signal_raise(server->stop_signal);
}

extern "C" unsigned long local_ipc_server_send_to_client(vd_local_ipc_server_t* server, int client,
                                                         const unsigned char* data,
                                                         unsigned long size) {
    if (server == nullptr || !valid_client(client) || data == nullptr || size == 0) return 0;
    connection_t& c = server->connections[client];
    unsigned long sent = 0;
    bool closing = false;
    sif_mutex_lock(c.guard);
    if (c.state.load() == kOpen) {
        const transport_error_t error =
            transport_server_send(server->server, data, size, client, send_timeout_us(c.mode));
        if (error == TRANSPORT_ERROR_NO_ERROR) {
            sent = size;
        } else {
            // A peer that does not take its bytes in time, or a send cut short, leaves the
            // stream unusable: close the connection rather than block or desynchronise.
            c.state.store(kClosing);
            request_work(server);
            closing = true;
        }
    }
    sif_mutex_unlock(c.guard);
    if (closing) {
        vd_service_log(&server->log, VD_SERVICE_LOG_LEVEL_WARNING, "local_ipc_server", __func__,
                       __LINE__, "Closing client %d after a failed send", client);
    }
    return sent;
}

extern "C" void local_ipc_server_release_client(vd_local_ipc_server_t* server, int client) {
    if (server == nullptr || !valid_client(client)) return;
    connection_t& c = server->connections[client];
    sif_mutex_lock(c.guard);
    const bool release = c.state.load() == kClosed;
    if (release) {
        c.state.store(kReleasing);
        request_work(server);
    }
    sif_mutex_unlock(c.guard);
}

extern "C" void* local_ipc_server_get_user_data(vd_local_ipc_server_t* server) {
    return server != nullptr ? server->user_data : nullptr;
}

extern "C" void local_ipc_server_destroy(vd_local_ipc_server_t* server) {
    if (server != nullptr) destroy_block(server);
}

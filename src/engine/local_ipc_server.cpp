// Local IPC server over the transport server. Thread ownership and the guard rules are
// stated in local_ipc_server.h.
//
// Connection states (per slot, changed only under the slot's guard; read without it only
// to drop data of a connection that is going away):
//   free -> open (connected event) -> closing (a write failed or the queue overflowed; the
//        head thread closes it)
//        -> closed (socket closed, disconnection reported, slot reserved) -> releasing
//        (the core cleaned up; the head thread frees the transport slot) -> free.
// The socket is closed as soon as the connection is closed, so a peer that hung up does
// not keep the wait ready while the core cleans up; only the slot waits for the release.
//
// Outbound bytes: every send appends to the connection's queue under its guard and
// returns; flushes write the queue with one non-blocking send per connection. A socket
// that does not take everything gets its write readiness added to the head's wait, and
// the head thread writes the rest when it can. No thread ever waits for a peer.
//
// Refusals: once the host refused two chunks of a connection (the failure that dropped its
// client, and the first chunk after it, each logged by the core), its further chunks are
// dropped without a line and counted; the count is logged once when the connection closes.
#include "engine/local_ipc_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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
// Chunks of a connection passed to the host after it refused one; later ones are counted.
constexpr int kLoggedRefusals = 2;
// A drained queue keeps a buffer up to this size for the next bytes; a larger one (a burst
// or a slow reader) is given back. Larger buffers are mapped pages of their own, so that
// giving one back returns its memory to the system at once rather than leaving it in the
// allocator's heap after the peer that grew it has gone.
constexpr size_t kKeptQueueCapacity = 64 * 1024;
constexpr size_t kFirstQueueCapacity = 4096;  // capacities are powers of two from here

struct connection_t {
    sif_mutex* guard;
    std::atomic<int> state;
    int mode;  // announced in the handshake; set and read under the guard
    // Outbound queue, under the guard: bytes [out_head, out_tail) of out wait for the socket.
    unsigned char* out;
    size_t out_head;
    size_t out_tail;
    size_t out_capacity;
    bool waiting_writable;  // the socket would block; the head thread writes when it can
    // The queue holds bytes: read without the guard to skip idle connections.
    std::atomic<bool> pending;
    // Head thread only.
    int refusals;
    unsigned long long silenced;
};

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

// A queue buffer of `capacity` bytes with the first `used` of `old` (old_capacity bytes, may
// be null) in it; null when it cannot be had, `old` staying valid then.
unsigned char* grow_queue_buffer(unsigned char* old, size_t old_capacity, size_t used,
                                 size_t capacity) {
    if (capacity <= kKeptQueueCapacity) return static_cast<unsigned char*>(realloc(old, capacity));
    if (old != nullptr && old_capacity > kKeptQueueCapacity) {
        void* moved = mremap(old, old_capacity, capacity, MREMAP_MAYMOVE);
        return moved == MAP_FAILED ? nullptr : static_cast<unsigned char*>(moved);
    }
    void* mapped =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    if (old != nullptr) memcpy(mapped, old, used);
    free(old);
    return static_cast<unsigned char*>(mapped);
}

void free_queue_buffer(unsigned char* buffer, size_t capacity) {
    if (buffer == nullptr) return;
    if (capacity > kKeptQueueCapacity) {
        munmap(buffer, capacity);
    } else {
        free(buffer);
    }
}

// Under the guard.
void drop_queue(connection_t& c) {
    free_queue_buffer(c.out, c.out_capacity);
    c.out = nullptr;
    c.out_head = c.out_tail = c.out_capacity = 0;
    c.waiting_writable = false;
    c.pending.store(false);
}

// Appends to the queue; false when the queue would pass its bound or cannot grow. Under the
// guard.
bool queue_bytes(connection_t& c, const unsigned char* data, size_t size) {
    const size_t queued = c.out_tail - c.out_head;
    if (size > VD_LOCAL_IPC_QUEUE_LIMIT || queued > VD_LOCAL_IPC_QUEUE_LIMIT - size) return false;
    if (c.out_tail + size > c.out_capacity && c.out_head > 0) {
        memmove(c.out, c.out + c.out_head, queued);
        c.out_head = 0;
        c.out_tail = queued;
    }
    if (c.out_tail + size > c.out_capacity) {
        size_t capacity = c.out_capacity == 0 ? kFirstQueueCapacity : c.out_capacity;
        while (capacity < c.out_tail + size) capacity *= 2;
        unsigned char* grown = grow_queue_buffer(c.out, c.out_capacity, c.out_tail, capacity);
        if (grown == nullptr) return false;
        c.out = grown;
        c.out_capacity = capacity;
    }
    memcpy(c.out + c.out_tail, data, size);
    c.out_tail += size;
    c.pending.store(true);
    return true;
}

// Marks an open connection for closing by the head thread. Under the guard.
void fail_connection(vd_local_ipc_server_t* server, connection_t& c) {
    drop_queue(c);
    c.state.store(kClosing);
    request_work(server);
}

// One non-blocking write of the whole queue. A socket that takes only part keeps the rest
// queued and has its write readiness watched; a failed write closes the connection.
// Under the guard; true when the connection was failed here.
bool flush_connection(vd_local_ipc_server_t* server, int client, connection_t& c) {
    if (c.state.load() != kOpen || c.out_tail == c.out_head) return false;
    size_t sent = 0;
    const transport_error_t error = transport_server_send_partial(
        server->server, c.out + c.out_head, c.out_tail - c.out_head, client, &sent);
    if (error != TRANSPORT_ERROR_NO_ERROR) {
        fail_connection(server, c);
        return true;
    }
    c.out_head += sent;
    if (c.out_head == c.out_tail) {
        c.out_head = c.out_tail = 0;
        c.pending.store(false);
        if (c.out_capacity > kKeptQueueCapacity) {
            free_queue_buffer(c.out, c.out_capacity);
            c.out = nullptr;
            c.out_capacity = 0;
        }
        if (c.waiting_writable) {
            transport_server_watch_writable(server->server, client, false);
            c.waiting_writable = false;
        }
    } else if (!c.waiting_writable) {
        c.waiting_writable = transport_server_watch_writable(server->server, client, true) ==
                             TRANSPORT_ERROR_NO_ERROR;
        if (!c.waiting_writable) {
            fail_connection(server, c);
            return true;
        }
    }
    return false;
}

// Writes every queued connection. Connections that wait for their socket are left to the
// head thread (`with_waiting`), which is woken when they can take bytes again.
void flush_all(vd_local_ipc_server_t* server, bool with_waiting) {
    for (int client = 0; client < VD_LOCAL_IPC_MAX_CLIENTS; ++client) {
        connection_t& c = server->connections[client];
        if (!c.pending.load()) continue;
        bool failed = false;
        sif_mutex_lock(c.guard);
        if (with_waiting || !c.waiting_writable) failed = flush_connection(server, client, c);
        sif_mutex_unlock(c.guard);
        if (failed) {
            vd_service_log(&server->log, VD_SERVICE_LOG_LEVEL_WARNING, "local_ipc_server", __func__,
                           __LINE__, "Closing client %d after a failed send", client);
        }
    }
}

// Frees the transport slot of a connection that holds nothing in the core any more.
// Caller holds the connection's guard; head thread only.
void free_transport_slot(vd_local_ipc_server_t* server, int client) {
    transport_server_disconnect_client(server->server, client);
    drop_queue(server->connections[client]);
    server->connections[client].state.store(kFree);
}

// Closes a connection's socket at once while its slot stays reserved for the release.
// Caller holds the guard; head thread only.
void mark_closed(vd_local_ipc_server_t* server, int client) {
    transport_server_close_client(server->server, client);
    drop_queue(server->connections[client]);
    server->connections[client].state.store(kClosed);
}

// Reports a closed connection; a refused report frees its slot at once, since nothing
// will release it later. Head thread, no guard held.
void report_disconnected(vd_local_ipc_server_t* server, int client) {
    connection_t& closed = server->connections[client];
    if (closed.silenced > 0) {
        vd_service_log(&server->log, VD_SERVICE_LOG_LEVEL_INFO, "local_ipc_server", __func__,
                       __LINE__, "Client %d closed; %llu more of its chunks were refused", client,
                       closed.silenced);
        closed.silenced = 0;
    }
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
            connection_t& c = server->connections[client];
            // A peer that keeps sending after it was dropped must not fill the log.
            if (c.refusals >= kLoggedRefusals) {
                c.silenced++;
                return true;
            }
            const bool accepted = server->callbacks.data_received(
                server, client, static_cast<const unsigned char*>(event->data.data),
                static_cast<unsigned long>(event->data.size));
            if (!accepted) c.refusals++;
            return accepted;
        }
        case TRANSPORT_SERVER_EVENT_CONNECTED: {
            const int client = event->connected.client_id;
            if (!valid_client(client)) return false;
            connection_t& c = server->connections[client];
            sif_mutex_lock(c.guard);
            c.mode = static_cast<int>(event->connected.mode);
            c.refusals = 0;
            c.silenced = 0;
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
        free_queue_buffer(c.out, c.out_capacity);
        c.out = nullptr;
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
    ok = ok && transport_server_set_handshake_timeout(
                   server->server, VD_LOCAL_IPC_HANDSHAKE_TIMEOUT_US) == TRANSPORT_ERROR_NO_ERROR;
    ok = ok && transport_server_set_user_share(server->server, VD_LOCAL_IPC_MAX_SLOTS_PER_USER,
                                               static_cast<uint32_t>(geteuid())) ==
                   TRANSPORT_ERROR_NO_ERROR;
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
        // Wake up for the next handshake deadline too, so an idle endpoint still closes
        // connections that never say their mode.
        unsigned long timeout_us = kWaitTimeoutUs;
        long deadline_us = -1;
        transport_server_next_deadline(server->server, &deadline_us);
        if (deadline_us >= 0 && static_cast<unsigned long>(deadline_us) + 1000UL < timeout_us)
            timeout_us = static_cast<unsigned long>(deadline_us) + 1000UL;
        const transport_error_t wait = transport_wait(objects, 3, timeout_us, &ready);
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
        // Answers to what was just received, and whatever waited for a socket to drain.
        flush_all(server, true);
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
        if (queue_bytes(c, data, size)) {
            sent = size;
        } else {
            // The peer has not taken a whole queue's worth: it does not read. Close it
            // rather than hold its bytes, or let a cut frame desynchronise its stream.
            fail_connection(server, c);
            closing = true;
        }
    }
    sif_mutex_unlock(c.guard);
    if (closing) {
        vd_service_log(&server->log, VD_SERVICE_LOG_LEVEL_WARNING, "local_ipc_server", __func__,
                       __LINE__, "Closing client %d: more than %u bytes queued", client,
                       VD_LOCAL_IPC_QUEUE_LIMIT);
    }
    return sent;
}

extern "C" void local_ipc_server_flush(vd_local_ipc_server_t* server) {
    if (server != nullptr) flush_all(server, false);
}

extern "C" int local_ipc_server_get_peer_uid(vd_local_ipc_server_t* server, int client,
                                             uint32_t* uid) {
    if (server == nullptr || uid == nullptr || !valid_client(client)) return 0;
    connection_t& c = server->connections[client];
    sif_mutex_lock(c.guard);
    const bool ok =
        c.state.load() == kOpen &&
        transport_server_get_peer_uid(server->server, client, uid) == TRANSPORT_ERROR_NO_ERROR;
    sif_mutex_unlock(c.guard);
    return ok ? 1 : 0;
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

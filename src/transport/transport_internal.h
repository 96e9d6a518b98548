// Layouts of the transport objects and the helpers every transport file shares. Not
// part of the public interface: callers see only the handles and storage sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "transport/transport.h"
#include "transport/transport_client.h"
#include "transport/transport_server.h"

// Largest text handed to a log callback; longer lines are dropped, not cut.
#define TRANSPORT_LOG_LINE_MAX 255
#define TRANSPORT_CHUNK_SIZE 4096

// ---- error line -------------------------------------------------------------------------

// "<file>(<line>): error \"<name>\" (<code>) in function \"<function>\"" at level 0.
void transport_log_error_line(transport_log_callback_t log, void* user, const char* file, int line,
                              int code, const char* function);
// A plain message (socket-level failures carry the system error number).
void transport_log_message(transport_log_callback_t log, void* user, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define TRANSPORT_LOG_ERROR(log, user, code, function) \
    transport_log_error_line((log), (user), __FILE__, __LINE__, (code), (function))

// Whole milliseconds of a microsecond time-out, clamped to what poll() takes; negative
// time-outs count as 0 so that no wait becomes unbounded by accident.
int transport_timeout_ms(long long timeout_us);

bool transport_memory_aligned(const void* memory);

// ---- wake signal ------------------------------------------------------------------------

struct transport_signal_t {
    transport_wait_object_t wait;
    transport_log_callback_t log;
    void* log_user_data;
    int read_fd;  // an event counter, readable while raised
    // 1 from a raise until the next reset: a raise of a signal that is raised already
    // costs no system call (the data-processed signal is raised for every stream packet).
    std::atomic<int> pending;
};

// ---- socket-level server (server_posix.cpp) ---------------------------------------------

struct server_slot_t {
    int in_use;
    int failed;
    int sock;               // -1 when closed
    int watch_writable;     // write readiness is part of the wait set
    int has_peer_uid;       // the peer's credentials could be read at accept
    uint32_t peer_uid;      // valid when has_peer_uid
    long long accepted_us;  // monotonic time of the accept (handshake deadline)
    uint8_t buffer[TRANSPORT_CHUNK_SIZE];
};

struct server_t {
    int listen_fd;  // -1 when closed
    // Readiness of the listening socket and every slot socket in one descriptor, so
    // that a server of any size costs transport_wait one entry.
    int epoll_fd;
    int slot_count;
    server_slot_t* slots;
    transport_log_callback_t log;
    void* log_user_data;
    // Connections of one non-exempt peer user beyond this many are refused (0: no limit).
    int max_slots_per_user;
    uint32_t exempt_uid;  // besides root
    // Refusals are logged at most once a second; the rest are counted into the next line.
    long long last_refusal_log_us;
    long refusals_unlogged;
};

long long server_monotonic_us();

void server_init(server_t* server, server_slot_t* slots, int slot_count,
                 transport_log_callback_t log, void* log_user_data);
transport_error_t server_listen_unix_socket(server_t* server, const char* name);
transport_error_t server_listen_ip_socket(server_t* server, const char* host, const char* service);
// Readiness wait on the server's sockets: 0 ready, 2 time-out, 4 failure.
transport_error_t server_wait(server_t* server, int timeout_ms);
// Accepts one pending connection into the first free slot. *slot_index is the slot,
// -1 when nothing was placed; *more is false once nothing is pending.
void server_accept_one(server_t* server, int* slot_index, bool* more);
// One non-blocking receive: >0 bytes, 0 peer closed, -1 nothing pending, -2 failure.
long server_receive(server_t* server, int slot_index);
transport_error_t server_send(server_t* server, int slot_index, const void* data, size_t size,
                              long timeout_us);
// One non-blocking send of as much as the socket takes; *sent bytes (0 when it would block).
transport_error_t server_send_partial(server_t* server, int slot_index, const void* data,
                                      size_t size, size_t* sent);
// Adds write readiness of the slot's socket to the wait set, or takes it out again.
transport_error_t server_watch_writable(server_t* server, int slot_index, bool on);
// Closes the slot's socket and leaves it out of the wait set; the slot stays in use.
void server_close_socket(server_t* server, int slot_index);
void server_close_slot(server_t* server, int slot_index);
void server_close(server_t* server);

// ---- transport server -------------------------------------------------------------------

struct transport_handshake_t {
    int state;  // 0 none, 1 awaiting hello, 2 awaiting process id, 3 connected
    int flag;   // 1 once a platform-runtime hello was accepted
    int mode;
};

struct transport_server_t {
    server_t server;
    transport_wait_object_t wait;
    int kind;  // 1 client service protocol, 2 platform runtime protocol
    transport_handshake_t* handshakes;
    int capacity;
    int processing;                  // set while transport_server_process runs
    long long handshake_timeout_us;  // 0: a handshake may take forever
    transport_log_callback_t log;
    void* log_user_data;
};

// ---- socket-level client (client_posix.cpp) ---------------------------------------------

enum client_sock_t { CLIENT_SOCK_STREAM = 1, CLIENT_SOCK_DGRAM = 2 };
enum client_proto_t { CLIENT_PROTO_DEFAULT = 0, CLIENT_PROTO_TCP = 6 };

struct client_t {
    uint8_t buffer[TRANSPORT_CHUNK_SIZE];
    int sock;      // -1 when closed
    int datagram;  // an empty datagram is data, not a closed peer
    transport_log_callback_t log;
    void* log_user_data;
};

void client_init(client_t* client, transport_log_callback_t log, void* log_user_data);
transport_error_t client_connect_unix_socket(client_t* client, const char* name);
transport_error_t client_connect_ip_socket(client_t* client, const char* host, const char* port,
                                           client_sock_t type, client_proto_t proto);
transport_error_t client_wait_connection(client_t* client, int timeout_ms,
                                         transport_poll_callback_t poll, void* poll_user_data);
transport_error_t client_wait_read(client_t* client, int timeout_ms);
transport_error_t client_send(client_t* client, const void* data, size_t size, long timeout_us);
// One non-blocking receive into the buffer: *received > 0 bytes, 0 an empty datagram,
// -1 nothing pending. Peer closed -> 4, failure -> 1 (each logged).
transport_error_t client_read(client_t* client, long* received);
// User id of the process that listens at the other end of a connected local socket (as
// the kernel recorded it at listen time); false when it cannot be read.
bool client_peer_uid(const client_t* client, unsigned* uid);
void client_close(client_t* client);

// ---- transport client -------------------------------------------------------------------

struct transport_client_t {
    client_t client;
    int server_side_client_id;
    transport_wait_object_t wait;
    transport_log_callback_t log;
    void* log_user_data;
};

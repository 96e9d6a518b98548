// Transport server: a local abstract-namespace stream socket with a fixed number of
// client slots, the connection handshake of its URL scheme, and one event callback.
//
// Schemes: "zelvo-vdsp://<name>" listens on the abstract name <name> (client-service
// handshake); "zelvo-prp://<name>" listens on "ZELVOPRP-<name>" (platform-runtime
// handshake). The slot index is the client id.
//
// The server owns no thread and takes no lock. The owner calls transport_server_process
// when transport_wait reports the server ready. Sends, closes and disconnects may come
// from inside the event callback; from another thread only when the owner serialises
// them with processing of the same client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "transport/transport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct transport_server_t transport_server_t;

typedef enum transport_server_event_type_t {
    TRANSPORT_SERVER_EVENT_DATA = 0,
    TRANSPORT_SERVER_EVENT_CONNECTED = 1,
    TRANSPORT_SERVER_EVENT_DISCONNECTED = 2,
} transport_server_event_type_t;

typedef struct transport_server_event_t {
    int type;  // transport_server_event_type_t
    union {
        struct {
            const void* data;  // valid only during the callback
            size_t size;
            int client_id;
        } data;
        struct {
            int client_id;
            int pid;  // 0 for client-service connections
            transport_mode_t mode;
        } connected;
        struct {
            int client_id;
        } disconnected;
    };
} transport_server_event_t;

// The server does not act on the result.
typedef bool transport_callback_result_t;
typedef transport_callback_result_t (*transport_server_callback_t)(
    const transport_server_event_t* event, void* user_data);

// Caller block for a server with max_clients slots: header plus per-slot room.
#define TRANSPORT_SERVER_HEADER_STORAGE_SIZE 512u
#define TRANSPORT_SERVER_SLOT_STORAGE_SIZE 4224u
#define TRANSPORT_SERVER_STORAGE_SIZE(max_clients) \
    (TRANSPORT_SERVER_HEADER_STORAGE_SIZE +        \
     (size_t)(max_clients)*TRANSPORT_SERVER_SLOT_STORAGE_SIZE)
// What the engine's local endpoint reserves for its 256 slots.
#define TRANSPORT_SERVER_STORAGE_SIZE_256 1084416u

transport_error_t transport_server_create(transport_server_t** out, const char* url,
                                          int max_clients, void* memory, size_t memory_size,
                                          transport_log_callback_t log, void* log_user_data);
transport_error_t transport_server_destroy(transport_server_t* server);
transport_wait_object_t* transport_server_get_wait_object(transport_server_t* server);
// Accepts pending connections, runs handshakes and reports events. Returns after a
// bounded amount of work even when clients keep sending; what is left keeps the server
// ready for the next wait. Must not be called from inside its own callback.
transport_error_t transport_server_process(transport_server_t* server,
                                           transport_server_callback_t callback, void* user_data);
// Sends the whole buffer; timeout_us bounds the whole call, not each wait for room.
// 2 when the deadline passes (possibly after part of the buffer went out).
transport_error_t transport_server_send(transport_server_t* server, const void* data, size_t size,
                                        int client_id, long timeout_us);
// One non-blocking write of as much of the buffer as the client's socket takes now, in one
// system call, without waiting: 0 with *sent set (0 when the socket would block), 4 when
// the peer is gone or the slot has no socket, 1 on another failure. Whatever is not sent
// is the caller's to keep and send later.
transport_error_t transport_server_send_partial(transport_server_t* server, const void* data,
                                                size_t size, int client_id, size_t* sent);
// Makes the server's wait object also become ready when the client's socket can take
// bytes again (on = true), or only for incoming bytes and connections (on = false, the
// state of every new connection). 4 for a slot without a socket.
transport_error_t transport_server_watch_writable(transport_server_t* server, int client_id,
                                                  bool on);
// A connection that has not completed its handshake within timeout_us of its accept is
// closed without an event by the next transport_server_process. 0 (the default): no limit.
transport_error_t transport_server_set_handshake_timeout(transport_server_t* server,
                                                         long timeout_us);
// *out_us: microseconds until the earliest handshake deadline (0 when one has passed
// already), or -1 when no connection is waiting for its handshake or there is no limit.
transport_error_t transport_server_next_deadline(transport_server_t* server, long* out_us);
// At most max_slots connections at a time per peer user (from the socket's credentials);
// further connections of that user are accepted and closed at once. Root and exempt_uid are
// never limited; 0 slots (the default) means no limit.
transport_error_t transport_server_set_user_share(transport_server_t* server, int max_slots,
                                                  uint32_t exempt_uid);
// The user id of the peer of a slot in use; 4 when the slot is free or its credentials could
// not be read.
transport_error_t transport_server_get_peer_uid(transport_server_t* server, int client_id,
                                                uint32_t* uid);
// Closes the client's socket and takes it out of the wait set, but keeps its slot
// reserved: accept does not reuse it and sends to it fail with 4 until
// transport_server_disconnect_client frees it. No event follows. 4 for a slot not in use;
// closing a closed client again is 0.
transport_error_t transport_server_close_client(transport_server_t* server, int client_id);
// Closes the client's socket when it is still open and frees its slot.
transport_error_t transport_server_disconnect_client(transport_server_t* server, int client_id);

#ifdef __cplusplus
}
#endif

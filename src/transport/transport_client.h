// Transport client: one connection to the endpoint a URL names, with the handshake of
// the URL's scheme, then raw bytes both ways.
//
// Schemes: "zelvo-yrb://<name>" (local "ZELVO-<name>", one mode byte out),
// "zelvo-vdsp://<name>" (local <name>, mode out, client id back), "zelvo-prp://<name>"
// (local "ZELVOPRP-<name>", hello, 1 back, process id, client id back), "rix-tcp://<host>"
// (IPv4; mode 1 TCP 4455, 3 UDP 4457, 4 TCP 4459, 20001 TCP 4453, 20002 TCP 4454).
//
// The client owns no thread and is used by one thread at a time; the poll callback runs
// on the creating thread. Received chunks are valid only during the receive callback.
#pragma once

#include <stddef.h>

#include "transport/transport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct transport_client_t transport_client_t;

// Called before each 5 ms slice of a connection wait.
typedef void (*transport_poll_callback_t)(void* user_data);
// Called once per received chunk; false stops the reading.
typedef bool (*transport_receive_callback_t)(const void* data, size_t size, void* user_data);

// Bytes a caller reserves for one client.
#define TRANSPORT_CLIENT_STORAGE_SIZE 4352u
// Size of one received chunk at most.
#define TRANSPORT_CLIENT_CHUNK_SIZE 4096u

// Device endpoints ("zelvo-yrb://", "zelvo-prp://") are trusted only when the listening
// process runs as root or as this process's effective user; any other peer is refused
// with 4 right after the connect, before a byte is sent, and *out is not set.
// On a failed handshake *out is set to the (already closed) client; destroying it is
// harmless.
transport_error_t transport_client_create(transport_client_t** out, const char* url,
                                          transport_mode_t mode, unsigned long timeout_us,
                                          transport_poll_callback_t poll, void* poll_user_data,
                                          void* memory, size_t memory_size,
                                          transport_log_callback_t log, void* log_user_data);
transport_error_t transport_client_destroy(transport_client_t* client);
transport_wait_object_t* transport_client_get_wait_object(transport_client_t* client);
transport_error_t transport_client_send(transport_client_t* client, const void* data, size_t size,
                                        long timeout_us);
// Reads what is pending, one callback per chunk. 0 when nothing more is pending (or after
// a bounded number of chunks: the client then stays ready for the next wait), 4 peer
// closed, 6 the callback stopped the reading, 1 receive failure.
transport_error_t transport_client_receive(transport_client_t* client,
                                           transport_receive_callback_t callback, void* user_data);
// Closes the sending side of a stream connection (the peer reads the end of the data) and
// keeps the receiving side open. 4 when the client is closed or a datagram socket.
transport_error_t transport_client_shutdown_send(transport_client_t* client);

// True once after a create on the calling thread refused an untrusted device endpoint
// (then *uid, when given, is the peer's user id); false otherwise. Clears the mark.
bool transport_client_take_untrusted_peer(unsigned* uid);

// The id a "zelvo-vdsp://" or "zelvo-prp://" server gave in the handshake, else -1.
transport_error_t transport_client_get_server_side_client_id(transport_client_t* client, int* out);

#ifdef __cplusplus
}
#endif

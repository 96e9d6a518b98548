// Transport client: URL schemes, ports by mode, handshakes, send and receive.
//
// Threads: a client is used by one thread at a time; the poll callback runs on the
// creating thread during create. Nothing here locks. A received chunk lives in the
// client's buffer and is valid only during the receive callback.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "transport/transport_internal.h"

static_assert(sizeof(transport_client_t) <= TRANSPORT_CLIENT_STORAGE_SIZE,
              "a client must fit the block callers reserve");
static_assert(alignof(transport_client_t) <= TRANSPORT_STORAGE_ALIGNMENT,
              "storage alignment too weak for the client");
static_assert(TRANSPORT_CLIENT_CHUNK_SIZE == TRANSPORT_CHUNK_SIZE, "one chunk size throughout");

namespace {

constexpr const char* kYrbPrefix = "zelvo-yrb://";
constexpr const char* kVdspPrefix = "zelvo-vdsp://";
constexpr const char* kPrpPrefix = "zelvo-prp://";
constexpr const char* kTcpPrefix = "rix-tcp://";
// The tracker's local endpoint gets this long whatever the caller asked for.
constexpr int kYrbHandshakeMs = 3000;
// Each receive call hands over at most this many chunks, so a peer that never stops
// sending cannot hold the owner's thread; the rest keeps the client ready for the next
// wait.
constexpr int kMaxChunksPerReceive = 64;

// Set when a create on this thread met a device endpoint held by another user; read once
// by transport_client_take_untrusted_peer.
thread_local bool t_untrusted_peer = false;
thread_local unsigned t_untrusted_uid = 0;

// Any local user may listen on a device name; only root and our own user may pose as a
// device, since its data (and what we send it, such as stored calibrations) is trusted.
bool peer_trusted(client_t* client, unsigned* uid) {
    if (!client_peer_uid(client, uid)) return false;
    return *uid == 0 || *uid == (unsigned)geteuid();
}

bool has_prefix(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Builds prefix + rest in a 256-byte buffer; false when rest has limit characters or more.
bool build_name(char (&name)[256], const char* prefix, const char* rest, size_t limit) {
    size_t length = strnlen(rest, limit);
    if (length >= limit) return false;
    size_t prefix_length = strlen(prefix);
    memcpy(name, prefix, prefix_length);
    memcpy(name + prefix_length, rest, length + 1);
    return true;
}

struct port_t {
    const char* port;
    client_sock_t type;
    client_proto_t proto;
};

bool port_for_mode(transport_mode_t mode, port_t* out) {
    switch (mode) {
        case TRANSPORT_MODE_YRB:
            *out = {"4455", CLIENT_SOCK_STREAM, CLIENT_PROTO_TCP};
            return true;
        case TRANSPORT_MODE_TIMESYNC:
            *out = {"4457", CLIENT_SOCK_DGRAM, CLIENT_PROTO_DEFAULT};
            return true;
        case TRANSPORT_MODE_FIRMWARE:
            *out = {"4459", CLIENT_SOCK_STREAM, CLIENT_PROTO_TCP};
            return true;
        case TRANSPORT_MODE_PRP_COMMAND:
            *out = {"4453", CLIENT_SOCK_STREAM, CLIENT_PROTO_TCP};
            return true;
        case TRANSPORT_MODE_PRP_SUBSCRIPTION:
            *out = {"4454", CLIENT_SOCK_STREAM, CLIENT_PROTO_TCP};
            return true;
        default:
            return false;
    }
}

// A handshake reply: everything pending must be one chunk of exactly four bytes.
bool read_reply(client_t* client, uint32_t* value) {
    size_t total = 0;
    int chunks = 0;
    for (;;) {
        long got = 0;
        if (client_read(client, &got) != TRANSPORT_ERROR_NO_ERROR) return false;
        if (got < 0) break;
        if (got == 0) continue;
        ++chunks;
        total += (size_t)got;
        // Stop at the first excess: more bytes cannot make the reply valid.
        if (chunks > 1 || total > sizeof *value) return false;
    }
    if (chunks != 1 || total != sizeof *value) return false;
    memcpy(value, client->buffer, sizeof *value);
    return true;
}

bool handshake_yrb(transport_client_t* client, transport_mode_t mode,
                   transport_poll_callback_t poll, void* poll_user_data) {
    client_t* c = &client->client;
    if (client_wait_connection(c, kYrbHandshakeMs, poll, poll_user_data) !=
        TRANSPORT_ERROR_NO_ERROR)
        return false;
    const uint8_t byte = (uint8_t)((unsigned)mode & 0xffu);
    return client_send(c, &byte, 1, (long)kYrbHandshakeMs * 1000) == TRANSPORT_ERROR_NO_ERROR;
}

bool handshake_vdsp(transport_client_t* client, transport_mode_t mode, int timeout_ms,
                    long timeout_us, transport_poll_callback_t poll, void* poll_user_data) {
    client_t* c = &client->client;
    if (client_wait_connection(c, timeout_ms, poll, poll_user_data) != TRANSPORT_ERROR_NO_ERROR)
        return false;
    const uint32_t announced = (uint32_t)mode;
    if (client_send(c, &announced, sizeof announced, timeout_us) != TRANSPORT_ERROR_NO_ERROR)
        return false;
    if (client_wait_read(c, timeout_ms) != TRANSPORT_ERROR_NO_ERROR) return false;
    uint32_t id;
    if (!read_reply(c, &id)) return false;
    client->server_side_client_id = (int)id;
    return true;
}

bool handshake_prp(transport_client_t* client, transport_mode_t mode, int timeout_ms,
                   long timeout_us, transport_poll_callback_t poll, void* poll_user_data) {
    client_t* c = &client->client;
    if (client_wait_connection(c, timeout_ms, poll, poll_user_data) != TRANSPORT_ERROR_NO_ERROR)
        return false;
    // Hello: version 1, the mode, an empty text with its NUL.
    uint8_t hello[9];
    const uint32_t version = 1;
    const uint32_t announced = (uint32_t)mode;
    memcpy(hello, &version, 4);
    memcpy(hello + 4, &announced, 4);
    hello[8] = '\0';
    if (client_send(c, hello, sizeof hello, timeout_us) != TRANSPORT_ERROR_NO_ERROR) return false;
    if (client_wait_read(c, timeout_ms) != TRANSPORT_ERROR_NO_ERROR) return false;
    uint32_t accepted;
    if (!read_reply(c, &accepted) || accepted != 1) return false;
    const uint32_t pid = (uint32_t)getpid();
    if (client_send(c, &pid, sizeof pid, timeout_us) != TRANSPORT_ERROR_NO_ERROR) return false;
    if (client_wait_read(c, timeout_ms) != TRANSPORT_ERROR_NO_ERROR) return false;
    uint32_t id;
    if (!read_reply(c, &id)) return false;
    client->server_side_client_id = (int)id;
    return true;
}

// Connects the fresh client to url and runs its scheme's handshake. On failure the caller
// closes the client; *handshake then names the handshake that failed, or stays null when
// the connection never existed.
transport_error_t connect_client(transport_client_t* client, const char* url, transport_mode_t mode,
                                 unsigned long timeout_us, transport_poll_callback_t poll,
                                 void* poll_user_data, const char** handshake) {
    const int timeout_ms = transport_timeout_ms(
        timeout_us > (unsigned long)INT64_MAX ? INT64_MAX : (long long)timeout_us);
    const long step_timeout_us = (long)timeout_ms * 1000;

    char name[256];
    enum { kYrb, kVdsp, kPrp } scheme;
    if (has_prefix(url, kYrbPrefix)) {
        if (!build_name(name, "ZELVO-", url + strlen(kYrbPrefix), 250))
            return TRANSPORT_ERROR_INTERNAL;
        scheme = kYrb;
    } else if (has_prefix(url, kVdspPrefix)) {
        scheme = kVdsp;
    } else if (has_prefix(url, kPrpPrefix)) {
        if (!build_name(name, "ZELVOPRP-", url + strlen(kPrpPrefix), 247))
            return TRANSPORT_ERROR_INTERNAL;
        scheme = kPrp;
    } else if (has_prefix(url, kTcpPrefix)) {
        port_t port;
        if (!port_for_mode(mode, &port)) return TRANSPORT_ERROR_INVALID_PARAMETER;
        transport_error_t result = client_connect_ip_socket(
            &client->client, url + strlen(kTcpPrefix), port.port, port.type, port.proto);
        if (result == TRANSPORT_ERROR_NO_ERROR)
            result = client_wait_connection(&client->client, timeout_ms, poll, poll_user_data);
        return result;
    } else {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }

    // Client-service names are used as they are; names too long for the socket address
    // fail at the connect.
    const transport_error_t result = client_connect_unix_socket(
        &client->client, scheme == kVdsp ? url + strlen(kVdspPrefix) : name);
    if (result != TRANSPORT_ERROR_NO_ERROR) return result;
    if (scheme != kVdsp) {
        // Checked before the first byte, the yrb mode byte included.
        unsigned uid = 0;
        if (!peer_trusted(&client->client, &uid)) {
            t_untrusted_peer = true;
            t_untrusted_uid = uid;
            transport_log_message(client->log, client->log_user_data,
                                  "Untrusted peer (uid %u) at %s", uid, url);
            return TRANSPORT_ERROR_CONNECTION_FAILED;
        }
    }
    bool shaken = false;
    switch (scheme) {
        case kYrb:
            shaken = handshake_yrb(client, mode, poll, poll_user_data);
            *handshake = "client_handshake_yrb";
            break;
        case kVdsp:
            shaken =
                handshake_vdsp(client, mode, timeout_ms, step_timeout_us, poll, poll_user_data);
            *handshake = "client_handshake_vdsp";
            break;
        case kPrp:
            shaken = handshake_prp(client, mode, timeout_ms, step_timeout_us, poll, poll_user_data);
            *handshake = "client_handshake_prp";
            break;
    }
    if (shaken) {
        *handshake = nullptr;
        return TRANSPORT_ERROR_NO_ERROR;
    }
    return TRANSPORT_ERROR_CONNECTION_FAILED;
}

}  // namespace

transport_error_t transport_client_create(transport_client_t** out, const char* url,
                                          transport_mode_t mode, unsigned long timeout_us,
                                          transport_poll_callback_t poll, void* poll_user_data,
                                          void* memory, size_t memory_size,
                                          transport_log_callback_t log, void* log_user_data) {
    if (!log) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!out || !url || !memory || memory_size < sizeof(transport_client_t) ||
        !transport_memory_aligned(memory)) {
        TRANSPORT_LOG_ERROR(log, log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_client_create");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    memset(memory, 0, sizeof(transport_client_t));
    transport_client_t* client = new (memory) transport_client_t();
    client->wait.kind = TRANSPORT_WAIT_OBJECT_CLIENT;
    client->wait.object = client;
    client->log = log;
    client->log_user_data = log_user_data;
    client->server_side_client_id = -1;
    client_init(&client->client, log, log_user_data);

    const char* handshake = nullptr;
    const transport_error_t result =
        connect_client(client, url, mode, timeout_us, poll, poll_user_data, &handshake);
    if (result == TRANSPORT_ERROR_NO_ERROR) {
        *out = client;
        return TRANSPORT_ERROR_NO_ERROR;
    }
    // The one failure path: nothing stays open, and the error line names the call.
    client_close(&client->client);
    client->server_side_client_id = -1;
    if (handshake) TRANSPORT_LOG_ERROR(log, log_user_data, result, handshake);
    TRANSPORT_LOG_ERROR(log, log_user_data, result, "transport_client_create");
    // After a failed handshake the connection existed: hand the (closed) client over so the
    // caller can destroy it.
    if (handshake) *out = client;
    return result;
}

bool transport_client_take_untrusted_peer(unsigned* uid) {
    const bool refused = t_untrusted_peer;
    if (refused && uid != nullptr) *uid = t_untrusted_uid;
    t_untrusted_peer = false;
    t_untrusted_uid = 0;
    return refused;
}

transport_error_t transport_client_destroy(transport_client_t* client) {
    if (!client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    client_close(&client->client);
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_wait_object_t* transport_client_get_wait_object(transport_client_t* client) {
    return client ? &client->wait : nullptr;
}

transport_error_t transport_client_send(transport_client_t* client, const void* data, size_t size,
                                        long timeout_us) {
    if (!client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return client_send(&client->client, data, size, timeout_us);
}

transport_error_t transport_client_receive(transport_client_t* client,
                                           transport_receive_callback_t callback, void* user_data) {
    if (!client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!callback) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_client_receive");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    for (int chunk = 0; chunk < kMaxChunksPerReceive; ++chunk) {
        long got = 0;
        transport_error_t result = client_read(&client->client, &got);
        if (result != TRANSPORT_ERROR_NO_ERROR) {
            TRANSPORT_LOG_ERROR(client->log, client->log_user_data, result,
                                "transport_client_receive");
            return result;
        }
        if (got < 0) return TRANSPORT_ERROR_NO_ERROR;
        if (got == 0) continue;  // an empty datagram carries nothing to hand over
        if (!callback(client->client.buffer, (size_t)got, user_data))
            return TRANSPORT_ERROR_OPERATION_ABORTED;
        // A stream read that left room in the buffer took all that was queued: asking again
        // would only be told so (one more system call per sample). What comes later, or the
        // peer's close, wakes the owner's next wait.
        if (!client->client.datagram && (size_t)got < sizeof client->client.buffer) break;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_client_get_server_side_client_id(transport_client_t* client, int* out) {
    if (!client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!out) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_client_get_server_side_client_id");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    *out = client->server_side_client_id;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_client_shutdown_send(transport_client_t* client) {
    if (!client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (client->client.sock < 0 || client->client.datagram) {
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    if (shutdown(client->client.sock, SHUT_WR) != 0) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "transport_client_shutdown_send");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

// Transport server: URL schemes, client slots, handshakes and events.
//
// Threads and locks: the server takes no lock. One thread (the owner) processes it; a
// send to or disconnect of a client from another thread is the owner's to serialise with
// processing of that client. The event callback runs on the processing thread and may
// send to, close or disconnect any client, this one included: after a callback returns,
// the loop touches only slots it looks up afresh. Event records and the data they point to
// (the slot's receive buffer) are valid only during the callback.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "transport/transport_internal.h"

namespace {

// Serves a fixed number of local clients out of one block of caller memory and turns what they
// send into events. Slots and handshake records are two tables with the same index, and that index
// is also the client id, so an entry in one has to be reset along with its partner. A process call
// closes overdue connections, then alternates accept and receive passes; each received chunk goes
// to handle_chunk, which either moves the handshake one step or reports the data. A client that
// fails or is closed after its handshake keeps its slot until the owner disconnects it.
constexpr const char* kVdspPrefix = "zelvo-vdsp://";
constexpr const char* kPrpPrefix = "zelvo-prp://";
constexpr const char* kPrpNamePrefix = "ZELVOPRP-";
constexpr int kKindVdsp = 1;
constexpr int kKindPrp = 2;

// Accept moves a slot from none to waiting for the hello. A good hello leads straight to connected
// in one scheme and through the pid step in the other. Only the two waiting states are subject to
// the handshake timeout.
constexpr int kStateNone = 0;
constexpr int kStateAwaitHello = 1;
constexpr int kStateAwaitPid = 2;
constexpr int kStateConnected = 3;

// Each process call does at most this many receive passes (one chunk per slot each), so
// a client that never stops sending cannot hold the owner's thread; what is left keeps
// the server ready for the next wait.
constexpr int kMaxPassesPerProcess = 8;

// Rounds up by adding alignment - 1 and clearing the low bits, which works only for a power of
// two. With an alignment of 16, 33 becomes 48 and 32 stays 32. The cast comes before the inversion
// so that the mask is as wide as size_t and keeps the high bits.
size_t align_up(size_t value) {
    return (value + TRANSPORT_STORAGE_ALIGNMENT - 1) & ~(size_t)(TRANSPORT_STORAGE_ALIGNMENT - 1);
}

// Layout in the caller's block: header, handshake table, slot table.
size_t handshakes_offset() {
    return align_up(sizeof(transport_server_t));
}
size_t slots_offset(size_t capacity) {
    return align_up(handshakes_offset() + capacity * sizeof(transport_handshake_t));
}
// The exact number of bytes transport_server_create demands. The assertions below tie the public
// size macros to it, so a change of layout here has to keep them true.
size_t required_size(size_t capacity) {
    return slots_offset(capacity) + capacity * sizeof(server_slot_t);
}

// The extra alignment term pays for the padding that align_up may insert after the header, at most
// one byte less than the alignment.
static_assert(sizeof(transport_server_t) + TRANSPORT_STORAGE_ALIGNMENT <=
                  TRANSPORT_SERVER_HEADER_STORAGE_SIZE,
              "server header must fit its reserved room");
static_assert(sizeof(transport_handshake_t) + sizeof(server_slot_t) + TRANSPORT_STORAGE_ALIGNMENT <=
                  TRANSPORT_SERVER_SLOT_STORAGE_SIZE,
              "a client slot must fit its reserved room");
// 512 + 256 * 4224 = 1081856, which is within the reserved 1084416.
static_assert(TRANSPORT_SERVER_STORAGE_SIZE(256) <= TRANSPORT_SERVER_STORAGE_SIZE_256,
              "a 256-slot server must fit the block the engine reserves");
static_assert(alignof(transport_server_t) <= TRANSPORT_STORAGE_ALIGNMENT &&
                  alignof(server_slot_t) <= TRANSPORT_STORAGE_ALIGNMENT,
              "storage alignment too weak for the server");

// Copies instead of casting because the bytes need not be aligned for a uint32_t. The value is
// taken in host byte order, which suits a socket whose two ends share one machine.
uint32_t read_u32(const uint8_t* bytes) {
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

// Frees the slot and clears its handshake record in one step, without an event. Code that must
// tell the owner has to report before or instead of calling this.
void drop_client(transport_server_t* server, int index) {
    server_close_slot(&server->server, index);
    server->handshakes[index] = transport_handshake_t{kStateNone, 0, 0};
}

// Handshake replies must go out at once: the peer waits for them before anything else.
bool reply(transport_server_t* server, int index, uint32_t value) {
    // The zero timeout leaves no time to wait for room. Any result but success counts as a failed
    // reply, and the callers then drop the client.
    return server_send(&server->server, index, &value, sizeof value, 0) == TRANSPORT_ERROR_NO_ERROR;
}

void report(transport_server_callback_t callback, void* user_data,
            const transport_server_event_t& event) {
    (void)callback(&event, user_data);
}

// Takes one received chunk through the step its client has reached. Each handshake step judges a
// single chunk by itself: nothing is carried over from an earlier one, and bytes after the
// expected fields are ignored. Each branch returns right after its callback, since the callback
// may have freed the slot that chunk and handshake point into.
void handle_chunk(transport_server_t* server, int index, size_t size,
                  transport_server_callback_t callback, void* user_data) {
    const uint8_t* chunk = server->server.slots[index].buffer;
    transport_handshake_t* handshake = &server->handshakes[index];
    transport_server_event_t event;
    memset(&event, 0, sizeof event);

    // The event points straight into the slot's buffer without a copy. One event is one receive,
    // not one send of the peer: a stream socket keeps no message boundaries.
    if (handshake->state == kStateConnected) {
        event.type = TRANSPORT_SERVER_EVENT_DATA;
        event.data.data = chunk;
        event.data.size = size;
        event.data.client_id = index;
        report(callback, user_data, event);
        return;
    }
    if (handshake->state == kStateAwaitHello && server->kind == kKindVdsp) {
        uint32_t mode = size >= 4 ? read_u32(chunk) : 0;
        if (mode != TRANSPORT_MODE_VDSP_COMMAND && mode != TRANSPORT_MODE_VDSP_SUBSCRIPTION) {
            drop_client(server, index);
            return;
        }
        // The reply tells the peer its client id. It goes out before the connected event because
        // the callback may send at once, and those bytes must not overtake the id.
        if (!reply(server, index, (uint32_t)index)) {
            drop_client(server, index);
            return;
        }
        // State first: the callback may disconnect this client.
        handshake->state = kStateConnected;
        handshake->mode = (int)mode;
        event.type = TRANSPORT_SERVER_EVENT_CONNECTED;
        event.connected.client_id = index;
        event.connected.pid = 0;
        event.connected.mode = (transport_mode_t)mode;
        report(callback, user_data, event);
        return;
    }
    if (handshake->state == kStateAwaitHello && server->kind == kKindPrp) {
        // Hello: u32 version, u32 mode, then a text that ends with a NUL inside the chunk.
        bool valid = size >= 9 && memchr(chunk + 8, '\0', size - 8) != nullptr;
        // An invalid hello gives zeros here instead of reading buffer bytes that this receive did
        // not fill.
        uint32_t version = valid ? read_u32(chunk) : 0;
        uint32_t mode = valid ? read_u32(chunk + 4) : 0;
        valid = valid && version != 0 &&
                (mode == TRANSPORT_MODE_PRP_COMMAND || mode == TRANSPORT_MODE_PRP_SUBSCRIPTION);
        // A bad hello is dropped without an answer, because the reply is tried only when valid
        // holds.
        if (!valid || !reply(server, index, 1u)) {
            drop_client(server, index);
            return;
        }
        // No event yet: the owner hears of this client only after the pid message. The mode is
        // stored because that later chunk no longer carries it.
        handshake->state = kStateAwaitPid;
        handshake->flag = 1;
        handshake->mode = (int)mode;
        return;
    }
    // A chunk shorter than four bytes does not match here and falls through to the drop at the
    // end.
    if (handshake->state == kStateAwaitPid && handshake->flag == 1 && size >= 4) {
        uint32_t pid = read_u32(chunk);
        if (!reply(server, index, (uint32_t)index)) {
            drop_client(server, index);
            return;
        }
        handshake->state = kStateConnected;
        event.type = TRANSPORT_SERVER_EVENT_CONNECTED;
        event.connected.client_id = index;
        event.connected.pid = (int)pid;
        event.connected.mode = (transport_mode_t)handshake->mode;
        report(callback, user_data, event);
        return;
    }
    // Reached when a chunk fits no step, for example a pid message that is too short. No event is
    // needed, since the connected event was not reported for this client.
    drop_client(server, index);
}

// Accepts what is pending, bounded so that a storm of connects cannot hold the loop.
bool accept_pass(transport_server_t* server) {
    bool placed = false;
    // With 256 slots this allows 384 attempts. The surplus over the capacity leaves room for
    // attempts that place nobody.
    const long limit = (long)server->capacity + 128;
    for (long attempt = 0; attempt < limit; ++attempt) {
        int index;
        bool more;
        server_accept_one(&server->server, &index, &more);
        // An attempt may place no client and still ask for another, so a negative index alone does
        // not end the loop.
        if (index >= 0) {
            // A full reset, so that a flag or mode left by the slot's last client cannot count for
            // the new one.
            server->handshakes[index] = transport_handshake_t{kStateAwaitHello, 0, 0};
            placed = true;
        }
        if (!more) break;
    }
    return placed;
}

// Gives each live slot one receive, in index order, and returns true when any bytes arrived,
// handshake bytes included. That result makes the process loop run another pass.
bool receive_pass(transport_server_t* server, transport_server_callback_t callback,
                  void* user_data) {
    bool delivered = false;
    for (int index = 0; index < server->capacity; ++index) {
        server_slot_t* slot = &server->server.slots[index];
        // Tested afresh for each index, because a callback earlier in this same pass may have
        // closed or freed this slot.
        if (!slot->in_use || slot->failed || slot->sock < 0) continue;
        long got = server_receive(&server->server, index);
        // -1 leaves the slot as it is for a later pass. Zero and the other negative values end the
        // connection below.
        if (got == -1) continue;
        if (got > 0) {
            delivered = true;
            handle_chunk(server, index, (size_t)got, callback, user_data);
            continue;
        }
        if (got == 0)
            TRANSPORT_LOG_ERROR(server->log, server->log_user_data,
                                TRANSPORT_ERROR_CONNECTION_FAILED, "server_process");
        // The slot keeps its socket and place until the owner disconnects it.
        slot->failed = 1;
        // A result of zero therefore logs two lines, server_process and process_error; other
        // failures log only this one.
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data,
                            got == 0 ? TRANSPORT_ERROR_CONNECTION_FAILED : TRANSPORT_ERROR_INTERNAL,
                            "process_error");
        // The slot is already marked failed, so nothing has to be written to it after the
        // callback, which may free it. The event also comes for a connection that ended before its
        // handshake was complete, so the owner can meet an id it was never told had connected.
        // That slot too should be given back with transport_server_disconnect_client.
        transport_server_event_t event;
        memset(&event, 0, sizeof event);
        event.type = TRANSPORT_SERVER_EVENT_DISCONNECTED;
        event.disconnected.client_id = index;
        report(callback, user_data, event);
    }
    return delivered;
}

// Closes, without an event, every connection whose handshake is overdue: a peer that
// connects and never says its mode must not hold a slot for ever.
void expire_handshakes(transport_server_t* server) {
    if (server->handshake_timeout_us <= 0) return;
    // Read once, so that all slots are judged against the same moment.
    const long long now = server_monotonic_us();
    for (int index = 0; index < server->capacity; ++index) {
        const server_slot_t* slot = &server->server.slots[index];
        const int state = server->handshakes[index].state;
        if (!slot->in_use || slot->sock < 0 ||
            (state != kStateAwaitHello && state != kStateAwaitPid))
            continue;
        // The time counts from the accept, so a hello does not extend it for the pid step. At
        // exactly the limit the connection is dropped: accepted at 1000000 with a limit of 500000,
        // it goes at 1500000, the same moment at which transport_server_next_deadline starts to
        // answer 0. A strict comparison would wake the owner with nothing to close.
        if (now - slot->accepted_us >= server->handshake_timeout_us) drop_client(server, index);
    }
}

// Checks the range only, not whether the slot is in use, and logs under the name of the public
// function that asked.
bool valid_slot(transport_server_t* server, int client_id, const char* function) {
    if (client_id >= 0 && client_id < server->capacity) return true;
    TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                        function);
    return false;
}

}  // namespace

// Builds the server inside the caller's block: header first, then both tables, then the listening
// socket. The block stays the caller's and must outlive the server. *out is written only on
// success.
transport_error_t transport_server_create(transport_server_t** out, const char* url,
                                          int max_clients, void* memory, size_t memory_size,
                                          transport_log_callback_t log, void* log_user_data) {
    // Without a log callback there is nowhere to report to, so this check comes first and logs
    // nothing.
    if (!log) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // The order matters: max_clients must be known to be positive before the cast, or a negative
    // count would become a huge size_t.
    if (!out || !url || max_clients <= 0 || !memory || !transport_memory_aligned(memory) ||
        memory_size < required_size((size_t)max_clients)) {
        TRANSPORT_LOG_ERROR(log, log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_server_create");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    uint8_t* block = static_cast<uint8_t*>(memory);
    memset(block, 0, sizeof(transport_server_t));
    transport_server_t* server = new (block) transport_server_t();
    // The wait object is part of the header and points back to it, which lets transport_wait find
    // the epoll descriptor from the wait object alone.
    server->wait.kind = TRANSPORT_WAIT_OBJECT_SERVER;
    server->wait.object = server;
    server->log = log;
    server->log_user_data = log_user_data;
    // Zero is a valid descriptor, so the cleared header does not yet say "not open". Processing
    // and waiting both test for a negative value.
    server->server.listen_fd = -1;
    server->server.epoll_fd = -1;

    const size_t vdsp_length = strlen(kVdspPrefix);
    const size_t prp_length = strlen(kPrpPrefix);
    if (strncmp(url, kVdspPrefix, vdsp_length) == 0) {
        server->kind = kKindVdsp;
    } else if (strncmp(url, kPrpPrefix, prp_length) == 0) {
        server->kind = kKindPrp;
    } else {
        TRANSPORT_LOG_ERROR(log, log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_server_create");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    server->capacity = max_clients;
    server->handshakes = reinterpret_cast<transport_handshake_t*>(block + handshakes_offset());
    for (int i = 0; i < max_clients; ++i)
        new (&server->handshakes[i]) transport_handshake_t{kStateNone, 0, 0};
    // The tables are raw memory until each entry is constructed; this has to happen before
    // server_init gets the slots.
    server_slot_t* slots =
        reinterpret_cast<server_slot_t*>(block + slots_offset((size_t)max_clients));
    for (int i = 0; i < max_clients; ++i) new (&slots[i]) server_slot_t();

    const char* rest = strstr(url, "://");
    if (!rest) {
        TRANSPORT_LOG_ERROR(log, log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_server_create");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    rest += 3;
    // Client-service names are used as they are; names too long for the socket address
    // fail at the bind.
    char name[256];
    const char* endpoint = rest;
    if (server->kind == kKindPrp) {
        // At most 246 characters pass: 9 for the prefix, 246 for the name and 1 for the NUL fill
        // name[256] exactly. A count of 247 means that no end was found in time. A longer prefix
        // needs a lower limit here.
        size_t length = strnlen(rest, 247);
        if (length >= 247) {
            TRANSPORT_LOG_ERROR(log, log_user_data, TRANSPORT_ERROR_INTERNAL,
                                "transport_server_create");
            return TRANSPORT_ERROR_INTERNAL;
        }
        const size_t prefix_length = strlen(kPrpNamePrefix);
        memcpy(name, kPrpNamePrefix, prefix_length);
        // The extra byte copies the terminating NUL.
        memcpy(name + prefix_length, rest, length + 1);
        endpoint = name;
    }

    server_init(&server->server, slots, max_clients, log, log_user_data);
    transport_error_t listened = server_listen_unix_socket(&server->server, endpoint);
    if (listened != TRANSPORT_ERROR_NO_ERROR) return listened;
    *out = server;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Closes the sockets but does not release the block, which the caller may reuse or free
// afterwards. Clients still connected get no event from here.
transport_error_t transport_server_destroy(transport_server_t* server) {
    if (!server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    server_close(&server->server);
    for (int i = 0; i < server->capacity; ++i)
        server->handshakes[i] = transport_handshake_t{kStateNone, 0, 0};
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_wait_object_t* transport_server_get_wait_object(transport_server_t* server) {
    return server ? &server->wait : nullptr;
}

transport_error_t transport_server_process(transport_server_t* server,
                                           transport_server_callback_t callback, void* user_data) {
    // A null server cannot be logged, because the log callback is stored in it.
    if (!server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!callback || server->processing) {
        // A nested call from inside the callback would re-enter the pass that called it.
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_server_process");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    if (server->server.listen_fd < 0) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "transport_server_process");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    server->processing = 1;
    // Runs before the first accept, so slots freed here can go to connections already pending in
    // this same call.
    expire_handshakes(server);
    // Goes on while bytes arrive. A pass that received nothing accepts once more and stops only if
    // that places nobody, so a client that just got a slot is read in the next pass. For one new
    // client whose hello is already there: pass one accepts and answers it, pass two finds nothing
    // more and ends the loop.
    for (int pass = 0; pass < kMaxPassesPerProcess; ++pass) {
        accept_pass(server);
        if (receive_pass(server, callback, user_data)) continue;
        if (!accept_pass(server)) break;
    }
    server->processing = 0;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_send(transport_server_t* server, const void* data, size_t size,
                                        int client_id, long timeout_us) {
    if (!server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server_send(&server->server, client_id, data, size, timeout_us);
}

transport_error_t transport_server_close_client(transport_server_t* server, int client_id) {
    if (!server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (client_id < 0 || client_id >= server->capacity) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_server_close_client");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    server_slot_t* slot = &server->server.slots[client_id];
    // A closed client is still in use, so closing it again passes this test and returns success.
    if (!slot->in_use) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // Failed keeps the receive pass away; in use keeps accept away until the owner frees it.
    server_close_socket(&server->server, client_id);
    slot->failed = 1;
    server->handshakes[client_id] = transport_handshake_t{kStateNone, 0, 0};
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_disconnect_client(transport_server_t* server, int client_id) {
    if (!server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (client_id < 0 || client_id >= server->capacity) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_server_disconnect_client");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    // Done whatever the state of the slot: this is also how the owner frees a slot after a
    // disconnected event or transport_server_close_client.
    drop_client(server, client_id);
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_send_partial(transport_server_t* server, const void* data,
                                                size_t size, int client_id, size_t* sent) {
    if (!server || !sent) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server_send_partial(&server->server, client_id, data, size, sent);
}

transport_error_t transport_server_watch_writable(transport_server_t* server, int client_id,
                                                  bool on) {
    if (!server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!valid_slot(server, client_id, "transport_server_watch_writable"))
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server_watch_writable(&server->server, client_id, on);
}

transport_error_t transport_server_set_handshake_timeout(transport_server_t* server,
                                                         long timeout_us) {
    if (!server || timeout_us < 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // Deadlines are worked out from the accept time at each check, so a new limit also applies to
    // connections already waiting. A shorter one can make some of them overdue at once.
    server->handshake_timeout_us = timeout_us;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_next_deadline(transport_server_t* server, long* out_us) {
    if (!server || !out_us) return TRANSPORT_ERROR_INVALID_PARAMETER;
    *out_us = -1;
    if (server->handshake_timeout_us <= 0) return TRANSPORT_ERROR_NO_ERROR;
    long long earliest = -1;
    for (int index = 0; index < server->capacity; ++index) {
        const server_slot_t* slot = &server->server.slots[index];
        const int state = server->handshakes[index].state;
        // Must select the same slots as expire_handshakes. A slot counted only here would give the
        // owner a deadline that processing never clears.
        if (!slot->in_use || slot->sock < 0 ||
            (state != kStateAwaitHello && state != kStateAwaitPid))
            continue;
        // With a limit of 1000000 and accepts at 2000000 and 1500000, the earliest deadline is
        // 2500000; at time 2300000 the answer is 200000.
        const long long deadline = slot->accepted_us + server->handshake_timeout_us;
        if (earliest < 0 || deadline < earliest) earliest = deadline;
    }
    if (earliest < 0) return TRANSPORT_ERROR_NO_ERROR;
    // An overdue deadline becomes 0 and not a negative number, because -1 already means that there
    // is nothing to wait for.
    const long long left = earliest - server_monotonic_us();
    *out_us = left <= 0 ? 0 : (long)left;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_set_user_share(transport_server_t* server, int max_slots,
                                                  uint32_t exempt_uid) {
    if (!server || max_slots < 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // Only stores the limits; this call closes no existing connection, even one above the new
    // share.
    server->server.max_slots_per_user = max_slots;
    server->server.exempt_uid = exempt_uid;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_get_peer_uid(transport_server_t* server, int client_id,
                                                uint32_t* uid) {
    if (!server || !uid) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!valid_slot(server, client_id, "transport_server_get_peer_uid"))
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    const server_slot_t* slot = &server->server.slots[client_id];
    // Asks for a slot in use, not for an open socket, so a failed client can still be looked up
    // before it is freed.
    if (!slot->in_use || !slot->has_peer_uid) return TRANSPORT_ERROR_CONNECTION_FAILED;
    *uid = slot->peer_uid;
    return TRANSPORT_ERROR_NO_ERROR;
}

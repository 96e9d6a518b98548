// Socket level of the transport server: listening socket, slot sockets, the epoll set
// that gathers their readiness, chunked sends under one deadline.
//
// Threads: used by the owning transport server's thread only (sends to one slot may
// come from another thread when the owner serialises them with processing of that
// slot). Nothing here locks.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "transport/transport_internal.h"

// Accepts stream connections into a fixed array of slots and moves bytes for them, with one epoll
// set collecting the readiness of the listener and the slot sockets. After server_init, one of the
// listen calls creates the epoll set and the listener; server_wait then sleeps on the set,
// server_accept_one fills free slots, and server_receive and the two send calls work on a slot by
// index. in_use reserves a slot while sock says whether it has an open socket, so a socket can be
// closed before its slot is given up. server_close releases everything.
static bool set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Microseconds on a clock that changes to the wall time do not move, which the deadlines and the
// log interval rely on. Nanoseconds are cut off: 2 s and 5000999 ns give 2005000.
long long server_monotonic_us() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// Adds a descriptor for input only. No EPOLLET is set, so readiness is level-triggered: unread
// data or an unaccepted connection keeps waking server_wait until it is dealt with.
static bool watch(server_t* server, int fd) {
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(server->epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Serves both shutdown and the failure path of a half-finished listen call, so it accepts any mix
// of open and unopened descriptors and resets both to -1.
static void close_listener(server_t* server) {
    if (server->listen_fd >= 0) close(server->listen_fd);
    server->listen_fd = -1;
    if (server->epoll_fd >= 0) close(server->epoll_fd);
    server->epoll_fd = -1;
}

// Must come before any listen or close call, since those treat -1 as "not open". The slot array
// stays with the caller and has to outlive the server. A max_slots_per_user of 0 means no limit
// per user until the field is set.
void server_init(server_t* server, server_slot_t* slots, int slot_count,
                 transport_log_callback_t log, void* log_user_data) {
    server->listen_fd = -1;
    server->epoll_fd = -1;
    server->slot_count = slot_count;
    server->slots = slots;
    server->log = log;
    server->log_user_data = log_user_data;
    server->max_slots_per_user = 0;
    server->exempt_uid = 0;
    server->last_refusal_log_us = 0;
    server->refusals_unlogged = 0;
    for (int i = 0; i < slot_count; ++i) {
        slots[i].in_use = 0;
        slots[i].failed = 0;
        slots[i].sock = -1;
        slots[i].watch_writable = 0;
        slots[i].has_peer_uid = 0;
        slots[i].peer_uid = 0;
        slots[i].accepted_us = 0;
    }
}

// Common exit for a failed listen step: logs, closes what was opened and returns the error to pass
// on. Callers hand over errno as an argument, so it is read before logging or closing can change
// it, and __LINE__ so that the log points at the failing step.
static transport_error_t listen_failed(server_t* server, const char* message, int error, int line,
                                       const char* function) {
    transport_log_message(server->log, server->log_user_data, message, error);
    close_listener(server);
    transport_log_error_line(server->log, server->log_user_data, __FILE__, line,
                             TRANSPORT_ERROR_INTERNAL, function);
    return TRANSPORT_ERROR_INTERNAL;
}

transport_error_t server_listen_unix_socket(server_t* server, const char* name) {
    static const char* const function = "server_listen_unix_socket";
    // The set is created first because the listener is added to it as the last step. Any failure
    // in between goes through listen_failed, which closes both.
    server->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (server->epoll_fd < 0)
        return listen_failed(server, "Error creating socket %i", errno, __LINE__, function);
    server->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->listen_fd < 0)
        return listen_failed(server, "Error creating socket %i", errno, __LINE__, function);
    if (!set_non_blocking(server->listen_fd))
        return listen_failed(server, "Error making socket non-blocking: %i", errno, __LINE__,
                             function);

    // Abstract address: a NUL byte, then the name, no terminator.
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strnlen(name, sizeof(address.sun_path));
    // One byte of sun_path is taken by the leading NUL, so a name may fill at most the rest.
    // strnlen stops at the array size, which is enough to detect a longer name without reading
    // further.
    if (length > sizeof(address.sun_path) - 1)
        return listen_failed(server, "Error binding network interface: %i", ENAMETOOLONG, __LINE__,
                             function);
    memcpy(address.sun_path + 1, name, length);
    // The length must be computed exactly as the client does it, because in an abstract address it
    // decides which bytes form the name.
    socklen_t address_length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length);
    if (bind(server->listen_fd, reinterpret_cast<struct sockaddr*>(&address), address_length) != 0)
        return listen_failed(server, "Error binding network interface: %i", errno, __LINE__,
                             function);
    if (listen(server->listen_fd, 128) != 0)
        return listen_failed(server, "Error socket listen: %i", errno, __LINE__, function);
    // Comes after listen() so that the socket is already accepting connections when it joins the
    // set.
    if (!watch(server, server->listen_fd))
        return listen_failed(server, "Error socket listen: %i", errno, __LINE__, function);
    return TRANSPORT_ERROR_NO_ERROR;
}

// With AI_PASSIVE a null host yields the wildcard address, so the server listens on all IPv4
// interfaces. Only the first address found is bound.
transport_error_t server_listen_ip_socket(server_t* server, const char* host, const char* service) {
    static const char* const function = "server_listen_ip_socket";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo* found = nullptr;
    int lookup = getaddrinfo(host, service, &hints, &found);
    if (lookup != 0 || !found)
        return listen_failed(server, "Error finding network interface: %i", lookup, __LINE__,
                             function);
    transport_error_t result = TRANSPORT_ERROR_NO_ERROR;
    server->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    // Skipping socket() when the epoll set could not be created lets the single check below cover
    // both failures, with errno still holding the one that happened.
    server->listen_fd = server->epoll_fd < 0 ? -1 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    if (server->listen_fd < 0) {
        result = listen_failed(server, "Error creating socket %i", errno, __LINE__, function);
    } else if (!set_non_blocking(server->listen_fd)) {
        result = listen_failed(server, "Error making socket non-blocking: %i", errno, __LINE__,
                               function);
    } else if (setsockopt(server->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
               bind(server->listen_fd, found->ai_addr, found->ai_addrlen) != 0) {
        result =
            listen_failed(server, "Error binding network interface: %i", errno, __LINE__, function);
    } else if (listen(server->listen_fd, 128) != 0 || !watch(server, server->listen_fd)) {
        result = listen_failed(server, "Error socket listen: %i", errno, __LINE__, function);
    }
    freeaddrinfo(found);
    return result;
}

// Polls the epoll descriptor itself, which is readable while something in the set is ready.
// Success therefore says only that there is work, not which socket has it, and no event is
// consumed. Timeouts are not logged.
transport_error_t server_wait(server_t* server, int timeout_ms) {
    struct pollfd fd;
    fd.fd = server->epoll_fd;
    fd.events = POLLIN;
    fd.revents = 0;
    int ready;
    do {
        ready = poll(&fd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
    if (ready < 0 || (fd.revents & POLLNVAL)) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "server_wait");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

// A peer that keeps connecting to a full endpoint must not grow the log without bound:
// one line a second at most, the refusals in between counted into the next one.
static void log_refusal(server_t* server, const char* message) {
    const long long now = server_monotonic_us();
    // A last_refusal_log_us of 0 stands for "nothing logged yet". If a line is written at 5.0 s,
    // refusals at 5.2 and 5.7 are counted, and one at 6.1 first reports those 2 and then writes
    // its own message. A pending count waits until another refusal comes.
    if (server->last_refusal_log_us != 0 && now - server->last_refusal_log_us < 1000000) {
        server->refusals_unlogged++;
        return;
    }
    if (server->refusals_unlogged > 0) {
        transport_log_message(server->log, server->log_user_data,
                              "%ld further connections refused in the last second",
                              server->refusals_unlogged);
    }
    server->last_refusal_log_us = now;
    server->refusals_unlogged = 0;
    transport_log_message(server->log, server->log_user_data, "%s", message);
}

// Whether one more connection of this peer user would pass its share of the slots. Root and
// the exempt user (the server's own) are never limited.
static bool within_user_share(const server_t* server, bool has_uid, uint32_t uid) {
    if (server->max_slots_per_user <= 0 || !has_uid || uid == 0 || uid == server->exempt_uid)
        return true;
    // The count is taken afresh from the slots, so there is no separate tally to keep in step.
    // With a limit of 3, a user holding 2 slots gets another and one holding 3 does not. A slot
    // whose socket is closed still counts while in_use is set.
    int held = 0;
    for (int i = 0; i < server->slot_count; ++i) {
        const server_slot_t* slot = &server->slots[i];
        if (slot->in_use && slot->has_peer_uid && slot->peer_uid == uid) ++held;
    }
    return held < server->max_slots_per_user;
}

// Takes at most one connection from the queue, so callers repeat it until more is false. A
// slot_index of -1 with more still true means this attempt gave no client but the next one may.
void server_accept_one(server_t* server, int* slot_index, bool* more) {
    *slot_index = -1;
    *more = true;
    int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // An interrupted call or a connection dropped before it was accepted says nothing about
        // the rest of the queue, so more stays true. Other errors clear it, because a lasting one
        // such as running out of descriptors would keep the caller's loop spinning.
        if (errno == EINTR || errno == ECONNABORTED) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            transport_log_message(server->log, server->log_user_data,
                                  "Error accepting new client: %i", errno);
        *more = false;
        return;
    }
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is set
    // again here.
    if (!set_non_blocking(fd)) {
        transport_log_message(server->log, server->log_user_data,
                              "Error making client socket non-blocking: %i", errno);
        close(fd);
        return;
    }
    struct ucred credentials;
    memset(&credentials, 0, sizeof credentials);
    socklen_t credentials_size = sizeof credentials;
    // The user is the one the kernel recorded for the peer. If the query fails, has_uid is false
    // and the connection is not subject to the limit.
    const bool has_uid =
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentials_size) == 0 &&
        credentials_size == sizeof credentials;
    // Checked before the search for a free slot, so one user at the limit is turned away even when
    // slots are free, leaving them for others.
    if (!within_user_share(server, has_uid, (uint32_t)credentials.uid)) {
        log_refusal(server, "Error accepting new client, too many connections of one user");
        close(fd);
        return;
    }
    for (int i = 0; i < server->slot_count; ++i) {
        server_slot_t* slot = &server->slots[i];
        if (slot->in_use) continue;
        // Joining the set comes before the slot is filled in, so a failure leaves the slot free
        // and only the new descriptor needs closing.
        if (!watch(server, fd)) {
            transport_log_message(server->log, server->log_user_data,
                                  "Error watching client socket: %i", errno);
            close(fd);
            return;
        }
        slot->in_use = 1;
        slot->failed = 0;
        slot->sock = fd;
        slot->watch_writable = 0;
        slot->has_peer_uid = has_uid ? 1 : 0;
        slot->peer_uid = has_uid ? (uint32_t)credentials.uid : 0;
        slot->accepted_us = server_monotonic_us();
        *slot_index = i;
        return;
    }
    // Closing the connection also removes it from the queue; left there, it would keep the
    // listener readable and server_wait would return at once.
    log_refusal(server, "Error accepting new client, all slots occupied");
    close(fd);
}

// Returns the byte count placed in the slot's buffer, 0 when the peer has closed the stream, -1
// when nothing is waiting and -2 on failure. It neither logs nor closes, and the index is not
// checked, so it must name a slot with an open socket.
long server_receive(server_t* server, int slot_index) {
    server_slot_t* slot = &server->slots[slot_index];
    ssize_t got;
    do {
        got = recv(slot->sock, slot->buffer, sizeof slot->buffer, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
    return (long)got;
}

// Blocks until the whole buffer is handed to the kernel or the wait fails. After an error some
// bytes may already have gone out, with no count returned; server_send_partial is the variant that
// reports progress.
transport_error_t server_send(server_t* server, int slot_index, const void* data, size_t size,
                              long timeout_us) {
    if (slot_index < 0 || slot_index >= server->slot_count || server->slots[slot_index].sock < 0) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "server_send");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    if (size == 0) return TRANSPORT_ERROR_NO_ERROR;
    if (!data) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "server_send");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    const int sock = server->slots[slot_index].sock;
    // One deadline for the whole buffer: a peer that takes a little now and then must not
    // hold the sender longer than a peer that takes nothing.
    const long long deadline_us =
        server_monotonic_us() + (long long)transport_timeout_ms(timeout_us) * 1000;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < size) {
        struct pollfd fd;
        fd.fd = sock;
        fd.events = POLLOUT;
        fd.revents = 0;
        const long long left_us = deadline_us - server_monotonic_us();
        // Rounded up, so that 1500 microseconds wait 2 ms and a rest of 1 microsecond still waits
        // 1 ms instead of ending early. Once the deadline has passed the wait is 0, and poll()
        // merely tells whether the socket can take data right now.
        const int left_ms = left_us <= 0 ? 0 : (int)((left_us + 999) / 1000);
        int ready = poll(&fd, 1, left_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_TIMED_OUT,
                                "server_send");
            return TRANSPORT_ERROR_TIMED_OUT;
        }
        if (ready < 0) {
            TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INTERNAL,
                                "server_send");
            return TRANSPORT_ERROR_INTERNAL;
        }
        size_t piece = size - sent;
        if (piece > TRANSPORT_CHUNK_SIZE) piece = TRANSPORT_CHUNK_SIZE;
        ssize_t put = send(sock, bytes + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // A reset is a peer that went away just like a broken pipe.
            if (errno == EPIPE || errno == ECONNRESET) {
                TRANSPORT_LOG_ERROR(server->log, server->log_user_data,
                                    TRANSPORT_ERROR_CONNECTION_FAILED, "server_send");
                return TRANSPORT_ERROR_CONNECTION_FAILED;
            }
            TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INTERNAL,
                                "server_send");
            return TRANSPORT_ERROR_INTERNAL;
        }
        sent += (size_t)put;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

// Makes one attempt and never waits. A full send buffer is not an error: the call succeeds with
// sent at 0, so callers must look at sent and keep the remainder, for which server_watch_writable
// can signal new room.
transport_error_t server_send_partial(server_t* server, int slot_index, const void* data,
                                      size_t size, size_t* sent) {
    *sent = 0;
    if (slot_index < 0 || slot_index >= server->slot_count || server->slots[slot_index].sock < 0) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "server_send_partial");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    if (size == 0) return TRANSPORT_ERROR_NO_ERROR;
    if (!data) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "server_send_partial");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    ssize_t put;
    do {
        put = send(server->slots[slot_index].sock, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (put < 0 && errno == EINTR);
    if (put >= 0) {
        *sent = (size_t)put;
        return TRANSPORT_ERROR_NO_ERROR;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TRANSPORT_ERROR_NO_ERROR;
    if (errno == EPIPE || errno == ECONNRESET) {
        TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "server_send_partial");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    TRANSPORT_LOG_ERROR(server->log, server->log_user_data, TRANSPORT_ERROR_INTERNAL,
                        "server_send_partial");
    return TRANSPORT_ERROR_INTERNAL;
}

// Turn this on only while output is pending. A socket with send room is writable nearly all the
// time, and with level-triggered readiness that would make server_wait return immediately again
// and again.
transport_error_t server_watch_writable(server_t* server, int slot_index, bool on) {
    if (slot_index < 0 || slot_index >= server->slot_count || server->slots[slot_index].sock < 0)
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    server_slot_t* slot = &server->slots[slot_index];
    // Avoids a system call when nothing changes. The flag is updated only after epoll_ctl
    // succeeds, so it keeps matching what the set really holds.
    if ((slot->watch_writable != 0) == on) return TRANSPORT_ERROR_NO_ERROR;
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    event.data.fd = slot->sock;
    if (epoll_ctl(server->epoll_fd, EPOLL_CTL_MOD, slot->sock, &event) != 0)
        return TRANSPORT_ERROR_INTERNAL;
    slot->watch_writable = on ? 1 : 0;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Closes the connection but leaves in_use and the peer user alone, so server_accept_one cannot
// hand the slot to a new client until server_close_slot frees it.
void server_close_socket(server_t* server, int slot_index) {
    server_slot_t* slot = &server->slots[slot_index];
    if (slot->sock >= 0) {
        // Removed explicitly because close() drops a socket from the set only when no other
        // descriptor refers to it. The set may already be gone, hence the check.
        if (server->epoll_fd >= 0) epoll_ctl(server->epoll_fd, EPOLL_CTL_DEL, slot->sock, nullptr);
        close(slot->sock);
    }
    slot->sock = -1;
    slot->watch_writable = 0;
}

// Clearing in_use comes last in a slot's life: from here on it can be given to a new connection
// and no longer counts toward its user's share.
void server_close_slot(server_t* server, int slot_index) {
    server_close_socket(server, slot_index);
    server_slot_t* slot = &server->slots[slot_index];
    slot->in_use = 0;
    slot->failed = 0;
    slot->has_peer_uid = 0;
    slot->peer_uid = 0;
}

void server_close(server_t* server) {
    // Slots go first, while the epoll set they are removed from is still open. Unused slots hold
    // -1 and pass through without effect, as does a second call after server_init.
    for (int i = 0; i < server->slot_count; ++i) server_close_slot(server, i);
    close_listener(server);
}

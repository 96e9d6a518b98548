// Socket level of the transport client: local and IPv4 connects, connection and
// readiness waits, chunked sends and single receives.
//
// Threads: used by the owning client's thread only. Nothing here locks.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "transport/transport_internal.h"

// Opens a non-blocking stream or datagram socket, keeps it in client->sock and moves bytes through
// it, with poll() doing the waiting so that connect, send and recv themselves do not block.
// client_init comes first, then one of the connect calls, which may return while the connection is
// still being made; client_wait_connection finds out how that ended. After that client_send pushes
// a buffer out piece by piece, and client_wait_read and client_read wait for input and collect it
// in client->buffer. A sock of -1 means there is no socket, and client_close restores that state.
static bool set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// poll() on the client's socket; EINTR is retried with the full slice, which only
// lengthens a wait that was going to end anyway.
static int poll_socket(int sock, short events, int timeout_ms, short* revents) {
    struct pollfd fd;
    fd.fd = sock;
    fd.events = events;
    fd.revents = 0;
    int ready;
    do {
        // The result is poll()'s own: 1 with revents filled, 0 on timeout, negative with errno
        // set. POLLERR, POLLHUP and POLLNVAL arrive without being requested, so a result of 1
        // alone does not prove the requested event.
        ready = poll(&fd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    *revents = fd.revents;
    return ready;
}

// Must run before any other call on the client, because the -1 is what client_send, client_read
// and client_close test to recognise a client without a socket.
void client_init(client_t* client, transport_log_callback_t log, void* log_user_data) {
    client->sock = -1;
    client->datagram = 0;
    client->log = log;
    client->log_user_data = log_user_data;
}

// Success means connected or still connecting, so client_wait_connection has to follow before the
// socket is used. client->sock is written only on success and without closing an earlier socket,
// so a client that is reused must be closed first.
transport_error_t client_connect_unix_socket(client_t* client, const char* name) {
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || !set_non_blocking(sock)) {
        transport_log_message(client->log, client->log_user_data, "Error creating unix socket: %i",
                              errno);
        if (sock >= 0) close(sock);
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INTERNAL,
                            "client_connect_unix_socket");
        return TRANSPORT_ERROR_INTERNAL;
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strnlen(name, sizeof(address.sun_path));
    int result = -1;
    // Preset so that a name too long for sun_path skips connect() and still reaches the shared
    // failure branch below with a meaningful error number.
    int error = ENAMETOOLONG;
    if (length <= sizeof(address.sun_path) - 1) {
        // Abstract address: a NUL byte, then the name, no terminator.
        memcpy(address.sun_path + 1, name, length);
        // Every byte counted here belongs to an abstract name, trailing zeros included, so passing
        // the full structure size would name a different socket than the server binds. For the
        // name "abc" the length is the offset of sun_path plus 1 plus 3.
        socklen_t address_length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length);
        result = connect(sock, reinterpret_cast<struct sockaddr*>(&address), address_length);
        error = errno;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect that has not finished. The error
    // was copied beforehand because close() and the logging may change errno.
    if (result != 0 && error != EINPROGRESS) {
        close(sock);
        transport_log_message(client->log, client->log_user_data, "Error connecting socket: %i",
                              error);
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "client_connect_unix_socket");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    client->sock = sock;
    client->datagram = 0;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Resolves host and port to IPv4 and connects to the first address found; later ones are not
// tried. The lookup is synchronous and can block, unlike the connect. As with the unix variant,
// success may still mean "in progress".
transport_error_t client_connect_ip_socket(client_t* client, const char* host, const char* port,
                                           client_sock_t type, client_proto_t proto) {
    const int socket_type = type == CLIENT_SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    int sock = socket(AF_INET, socket_type | SOCK_CLOEXEC, (int)proto);
    if (sock < 0 || !set_non_blocking(sock)) {
        transport_log_message(client->log, client->log_user_data, "Error creating socket %i",
                              errno);
        if (sock >= 0) close(sock);
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INTERNAL,
                            "client_connect_ip_socket");
        return TRANSPORT_ERROR_INTERNAL;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = socket_type;
    hints.ai_protocol = (int)proto;
    struct addrinfo* found = nullptr;
    int lookup = getaddrinfo(host, port, &hints, &found);
    if (lookup != 0 || !found) {
        close(sock);
        transport_log_message(client->log, client->log_user_data, "Error resolving host name: %i",
                              lookup);
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INTERNAL,
                            "client_connect_ip_socket");
        return TRANSPORT_ERROR_INTERNAL;
    }
    // On a datagram socket this only fixes the peer address and exchanges nothing with it.
    int result = connect(sock, found->ai_addr, found->ai_addrlen);
    int error = errno;
    freeaddrinfo(found);
    if (result != 0 && error != EINPROGRESS) {
        close(sock);
        transport_log_message(client->log, client->log_user_data, "Error connecting socket: %i",
                              error);
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INTERNAL,
                            "client_connect_ip_socket");
        return TRANSPORT_ERROR_INTERNAL;
    }
    client->sock = sock;
    // client_read needs this to tell an empty datagram from the end of a stream.
    client->datagram = type == CLIENT_SOCK_DGRAM ? 1 : 0;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Waits until the pending connect is decided, then asks the socket for the outcome. Failure and
// timeout leave the socket open, so the caller still has to call client_close.
transport_error_t client_wait_connection(client_t* client, int timeout_ms,
                                         transport_poll_callback_t poll_callback,
                                         void* poll_user_data) {
    short revents = 0;
    int ready;
    if (poll_callback) {
        // Short slices so that the owner's poll callback keeps running while we wait.
        int remaining = timeout_ms;
        for (;;) {
            poll_callback(poll_user_data);
            // A timeout of 12 gives slices of 5, 5 and 2, with the callback run before each. A
            // timeout of 0 still runs the callback once and polls once. Time spent in the callback
            // is not subtracted, so the whole wait can last longer than timeout_ms.
            int slice = remaining < 5 ? remaining : 5;
            if (slice < 0) slice = 0;
            ready = poll_socket(client->sock, POLLOUT, slice, &revents);
            if (ready != 0) break;
            remaining -= slice;
            if (remaining <= 0) break;
        }
    } else {
        ready = poll_socket(client->sock, POLLOUT, timeout_ms, &revents);
    }
    if (ready == 0) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_TIMED_OUT,
                            "client_wait_connection");
        return TRANSPORT_ERROR_TIMED_OUT;
    }
    // A socket becomes writable when connect finishes, whether it succeeded or not, so SO_ERROR
    // has to decide. Starting at -1 means a value that was never filled in counts as failure.
    int pending = -1;
    socklen_t pending_length = sizeof pending;
    if (ready < 0 ||
        getsockopt(client->sock, SOL_SOCKET, SO_ERROR, &pending, &pending_length) != 0 ||
        pending != 0 || !(revents & POLLOUT)) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INTERNAL,
                            "client_wait_connection");
        return TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t client_wait_read(client_t* client, int timeout_ms) {
    short revents = 0;
    int ready = poll_socket(client->sock, POLLIN, timeout_ms, &revents);
    // A hangup or socket error also counts as readable, so that the following client_read meets
    // the condition and reports it. A timeout is returned without logging, as it is an ordinary
    // outcome of waiting for input.
    if (ready > 0 && !(revents & POLLNVAL)) return TRANSPORT_ERROR_NO_ERROR;
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
    TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                        "client_wait_read");
    return TRANSPORT_ERROR_CONNECTION_FAILED;
}

// Returns success only once the whole buffer has been handed to the kernel. On an error part of it
// may already be on its way, and the caller is not told how much.
transport_error_t client_send(client_t* client, const void* data, size_t size, long timeout_us) {
    if (client->sock < 0) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "client_send");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    if (size == 0) return TRANSPORT_ERROR_NO_ERROR;
    if (!data) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "client_send");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    const int timeout_ms = transport_timeout_ms(timeout_us);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < size) {
        short revents = 0;
        // The full timeout applies to each wait, not to the buffer as a whole, so a peer that
        // keeps draining slowly can stretch the call well beyond timeout_us.
        int ready = poll_socket(client->sock, POLLOUT, timeout_ms, &revents);
        if (ready == 0) {
            TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_TIMED_OUT,
                                "client_send");
            return TRANSPORT_ERROR_TIMED_OUT;
        }
        if (ready < 0) {
            TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INTERNAL,
                                "client_send");
            return TRANSPORT_ERROR_INTERNAL;
        }
        size_t piece = size - sent;
        if (piece > TRANSPORT_CHUNK_SIZE) piece = TRANSPORT_CHUNK_SIZE;
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process. send() may take less than piece, so the loop advances by what it
        // reports.
        ssize_t put = send(client->sock, bytes + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // A reset is a peer that went away just like a broken pipe.
            if (errno == EPIPE || errno == ECONNRESET) {
                TRANSPORT_LOG_ERROR(client->log, client->log_user_data,
                                    TRANSPORT_ERROR_CONNECTION_FAILED, "client_send");
                return TRANSPORT_ERROR_CONNECTION_FAILED;
            }
            TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INTERNAL,
                                "client_send");
            return TRANSPORT_ERROR_INTERNAL;
        }
        sent += (size_t)put;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

// Success has three forms: received stays -1 when nothing was waiting, is 0 for an empty datagram,
// and is otherwise the byte count now in client->buffer. The next read overwrites that buffer.
transport_error_t client_read(client_t* client, long* received) {
    *received = -1;
    if (client->sock < 0) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "client_read");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    ssize_t got;
    do {
        got = recv(client->sock, client->buffer, sizeof client->buffer, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TRANSPORT_ERROR_NO_ERROR;
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_INTERNAL,
                            "client_read");
        return TRANSPORT_ERROR_INTERNAL;
    }
    // On a datagram socket 0 bytes is an empty datagram; only a stream can be closed.
    if (got == 0 && !client->datagram) {
        TRANSPORT_LOG_ERROR(client->log, client->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                            "client_read");
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    *received = (long)got;
    return TRANSPORT_ERROR_NO_ERROR;
}

bool client_peer_uid(const client_t* client, unsigned* uid) {
    struct ucred credentials;
    memset(&credentials, 0, sizeof credentials);
    socklen_t length = sizeof credentials;
    if (client->sock < 0 ||
        getsockopt(client->sock, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return false;
    *uid = (unsigned)credentials.uid;
    return true;
}

void client_close(client_t* client) {
    if (client->sock >= 0) {
        // shutdown() ends the connection even if another descriptor still refers to the same
        // socket, which close() alone would not do.
        shutdown(client->sock, SHUT_RDWR);
        close(client->sock);
    }
    // Makes a second close do nothing and keeps a descriptor number the system may reuse from
    // being touched again.
    client->sock = -1;
}

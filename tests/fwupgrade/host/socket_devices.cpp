/*
 * Serves a simulated device over a real listening socket from one background thread. The
 * constructor opens the listener, local for marn and TCP for velk, and starts the thread only if
 * that worked. Each round of run polls the sockets, accepts a waiting connection, feeds received
 * bytes to the device and writes back what the device has queued. The device and the faults are
 * shared with the tests under one mutex, which the thread does not hold while it polls. The
 * destructor joins the thread before it closes the descriptors that thread uses.
 */
#include "socket_devices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace {

const uint16_t kVelkPort = 4459;

int listen_marn(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    const std::string path = "ZELVO-" + name;
    memcpy(a.sun_path + 1, path.data(), path.size());  // abstract: a leading NUL
    // An abstract name is delimited by this length and not by a NUL, so passing sizeof a would
    // make the trailing zeros part of the name. For "fwsim" the name is "ZELVO-fwsim", 11 bytes,
    // plus 1 for the leading NUL.
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_velk() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Tests open one server after another on this fixed port. Without the option, connections of
    // the previous server still in TIME_WAIT could make bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(kVelkPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a vanished peer into a
// false result instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The overload is picked by the pointer's type at compile time; the device itself is not read.
bool is_marn(const marn_device_t*) {
    return true;
}
bool is_marn(const velk_device_t*) {
    return false;
}

}  // namespace

template <class Device>
socket_device_server<Device>::socket_device_server(const std::string& name) {
    listen_fd_ = is_marn(&device_) ? listen_marn(name) : listen_velk();
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

template <class Device>
socket_device_server<Device>::~socket_device_server() {
    // The thread sees the flag at the start of its next round, and the poll delays that by 5 ms at
    // most.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (connection& c : connections_) close(c.fd);
    if (listen_fd_ >= 0) close(listen_fd_);
}

template <class Device>
void socket_device_server<Device>::accept_one() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connection c{fd, -1, false};
    // velk has no handshake, so its channel opens at once in mode 4. A marn connection keeps
    // channel -1 until read_from sees its mode byte.
    if (!is_marn(&device_)) c.channel = device_.connect(4);
    connections_.push_back(c);
}

template <class Device>
bool socket_device_server<Device>::read_from(connection& c) {
    uint8_t buffer[65536];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    if (n == 0) {
        // The host closed its sending side (the end of an image) or the whole connection.
        if (c.channel < 0) return false;
        // The first zero-length read is taken as a half close and the connection is kept, so the
        // device can still answer. A second one means a full close and drops it.
        if (!c.peer_done_sending) {
            c.peer_done_sending = true;
            device_.close_send(c.channel);
            return true;
        }
        return false;
    }
    const uint8_t* p = buffer;
    size_t size = size_t(n);
    if (faults_.echo) return write_all(c.fd, p, size);
    if (c.channel < 0) {
        // The mode byte may arrive together with the first data: a read of 21 bytes starting with
        // 6 opens the channel in mode 6 and passes on the other 20.
        c.channel = device_.connect(p[0]);  // the mode byte of the handshake
        if (c.channel < 0) return false;
        ++p;
        --size;
    }
    if (size > 0) device_.send(c.channel, p, size);
    return true;
}

// Drains the device's queue for this channel. The closed flag is looked at after the loop, so
// answers already popped are written before the connection is dropped.
template <class Device>
bool socket_device_server<Device>::write_pending(connection& c) {
    if (c.channel < 0) return true;
    std::vector<uint8_t> merged;
    std::vector<uint8_t> chunk;
    bool closed = false;
    while (device_.pop(c.channel, &chunk, &closed)) {
        if (faults_.merge) {
            merged.insert(merged.end(), chunk.begin(), chunk.end());
            continue;
        }
        if (faults_.split && chunk.size() > 1) {
            size_t half = chunk.size() / 2;
            if (!write_all(c.fd, chunk.data(), half)) return false;
            // The pause makes it likely that the host reads the halves separately. The server's
            // lock is held meanwhile, so with_device waits too.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            if (!write_all(c.fd, chunk.data() + half, chunk.size() - half)) return false;
            continue;
        }
        if (!write_all(c.fd, chunk.data(), chunk.size())) return false;
    }
    if (!merged.empty() && !write_all(c.fd, merged.data(), merged.size())) return false;
    return !closed;
}

template <class Device>
void socket_device_server<Device>::run() {
    while (!stop_) {
        std::vector<pollfd> fds;
        fds.push_back({listen_fd_, POLLIN, 0});
        // Once the host has closed its sending side only a full close is left to see.
        for (const connection& c : connections_)
            fds.push_back({c.fd, short(c.peer_done_sending ? 0 : POLLIN), 0});
        poll(fds.data(), fds.size(), 5);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fds[0].revents & POLLIN) accept_one();
        std::vector<connection> kept;
        for (size_t i = 0; i < connections_.size(); ++i) {
            connection& c = connections_[i];
            bool keep = true;
            // A connection accepted in this round sits at the end of the list and has no poll
            // entry yet. With two polled connections fds has 3 entries, so the new one at i = 2 is
            // skipped for reading until the next round.
            if (i + 1 < fds.size() && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                keep = read_from(c);
            }
            // Runs for connections with no input too, since the device may have something queued
            // without a new request.
            if (keep) keep = write_pending(c);
            if (keep) {
                kept.push_back(c);
            } else {
                if (c.channel >= 0 && !faults_.echo) device_.disconnect(c.channel);
                close(c.fd);
            }
        }
        connections_.swap(kept);
    }
}

// The member templates are defined in this file, so each device type needs its instantiation here
// to match the extern declaration in the header.
template class socket_device_server<marn_device_t>;
template class socket_device_server<velk_device_t>;

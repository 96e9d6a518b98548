// Helpers for the transport tests: a log recorder, aligned blocks, raw-socket peers that
// speak the handshakes with their own code, and a thread that runs a server.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport.h"
#include "transport/transport_client.h"
#include "transport/transport_server.h"

namespace transport_test {

// The recorder's own address travels as the user pointer, so it has to outlive each server or
// signal created with it. The mutex covers lines because a callback can arrive on the server
// thread while a test is reading.
struct LogRecorder {
    std::mutex mutex;
    std::vector<std::string> lines;

    static void callback(void* user, transport_log_level_t level, const char* text) {
        auto* self = static_cast<LogRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The level goes in front as a number: the text "closed" at level 2 is stored as
        // "2:closed", so a search can match level and text together.
        self->lines.push_back(std::to_string(level) + ":" + text);
    }
    // Counts lines, not hits: a line that holds the part twice adds one.
    size_t count_containing(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto& line : lines)
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

// A heap block with malloc's alignment.
struct Block {
    // The fill is non-zero, so code under test that relies on zeroed storage does not get it by
    // luck.
    explicit Block(size_t size) : size(size), data(std::malloc(size)) { memset(data, 0xa5, size); }
    ~Block() { std::free(data); }
    // A copy would free the same pointer twice.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    size_t size;
    void* data;
};

// The name must fit sun_path after its first byte, since the copy is not bounded. The length has
// to be exact, because in the abstract namespace each byte it covers belongs to the name: "abc"
// gives the path offset + 1 + 3, and counting the padding as well would name another socket.
inline sockaddr_un abstract_address(const std::string& name, socklen_t* length) {
    sockaddr_un address;
    // Clearing also sets sun_path[0] to zero, the byte that marks an abstract name.
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    *length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// Blocking raw socket connected to an abstract name; -1 on failure.
inline int raw_connect(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_un address = abstract_address(name, &length);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The caller owns the returned descriptor; -1 means bind or listen failed and the descriptor is
// already closed. An abstract name leaves no file, so nothing has to be unlinked between runs.
inline int raw_listen(const std::string& name, int backlog = 16) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_un address = abstract_address(name, &length);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// poll also reports a hang-up or an error as one ready descriptor, so true means that the next
// recv or accept will not wait, not that data is there. A time-out or a failed poll gives false.
inline bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// Waiting first puts a bound on accept, which would otherwise block on this kind of listener.
inline int accept_within(int listen_fd, int timeout_ms) {
    if (!readable(listen_fd, timeout_ms)) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Loops because send may take part of the data. An error ends it silently, so a test notices a
// lost peer through its later reads.
inline void write_all(int fd, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and end the
        // test process.
        ssize_t put = send(fd, bytes, size, MSG_NOSIGNAL);
        if (put <= 0) return;
        bytes += put;
        size -= (size_t)put;
    }
}

// Sends the value in host byte order, which read_u32 mirrors.
inline void write_u32(int fd, uint32_t value) {
    write_all(fd, &value, sizeof value);
}

// Reads exactly size bytes within the time-out; the bytes read so far otherwise.
inline std::vector<uint8_t> read_exact(int fd, size_t size, int timeout_ms = 2000) {
    std::vector<uint8_t> out;
    // One deadline covers the whole call, so a peer that trickles single bytes cannot stretch the
    // time-out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The remainder is cut to whole milliseconds, so less than one millisecond left counts as
        // expired.
        if (left <= 0 || !readable(fd, (int)left)) break;
        uint8_t buffer[8192];
        // Never asks for more than is still missing, which leaves the next message in the socket.
        // For size 9000 the first request is at most 8192 bytes.
        size_t want = std::min(sizeof buffer, size - out.size());
        ssize_t got = recv(fd, buffer, want, 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// On false the value is untouched, but up to three bytes may already have been taken from the
// stream.
inline bool read_u32(int fd, uint32_t* value, int timeout_ms = 2000) {
    auto bytes = read_exact(fd, 4, timeout_ms);
    if (bytes.size() != 4) return false;
    memcpy(value, bytes.data(), 4);
    return true;
}

// True when the peer closed the connection within the time-out.
inline bool peer_closed(int fd, int timeout_ms = 2000) {
    if (!readable(fd, timeout_ms)) return false;
    char byte;
    // Pending data makes this false and costs one byte, so expected replies should be read before
    // asking.
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Builds the version and the mode as four bytes each, lowest byte first, then the text: version
// 0x0102 starts 02 01 00 00. With terminate false the text stays open-ended, as if the hello were
// not finished yet.
inline std::vector<uint8_t> prp_hello(uint32_t version, uint32_t mode, const std::string& text,
                                      bool terminate = true) {
    std::vector<uint8_t> hello;
    hello.reserve(9 + text.size());
    for (int i = 0; i < 4; ++i) hello.push_back((uint8_t)(version >> (8 * i)));
    for (int i = 0; i < 4; ++i) hello.push_back((uint8_t)(mode >> (8 * i)));
    for (char ch : text) hello.push_back((uint8_t)ch);
    if (terminate) hello.push_back('\0');
    return hello;
}

// A copy of a server event that can be kept after the callback returns. Fields that the event's
// type does not carry stay 0 or empty.
struct Event {
    int type;
    int client_id;
    int pid;
    int mode;
    std::vector<uint8_t> data;
};

// Runs transport_server_process on a thread of its own until stopped. The owner lock is
// held around processing, so tests that send or disconnect from their own thread take it
// too (the serialisation the server asks of its owner). on_event runs inside the server's
// callback, on the server thread.
class ServerRunner {
public:
    ServerRunner(const std::string& url, int max_clients)
        : server_block_(TRANSPORT_SERVER_STORAGE_SIZE(max_clients)),
          signal_block_(TRANSPORT_SIGNAL_STORAGE_SIZE) {
        // Tests check create_result themselves. After a failure the constructor returns without a
        // stop signal, so start must not be called then.
        create_result =
            transport_server_create(&server, url.c_str(), max_clients, server_block_.data,
                                    server_block_.size, &LogRecorder::callback, &log);
        if (create_result != TRANSPORT_ERROR_NO_ERROR) return;
        transport_signal_create(&stop_, signal_block_.data, signal_block_.size,
                                &LogRecorder::callback, &log);
    }
    // The thread has to be joined first, because run uses both the server and the signal. The
    // blocks behind them are members and are freed after this body.
    ~ServerRunner() {
        stop();
        if (server) transport_server_destroy(server);
        if (stop_) transport_signal_destroy(stop_);
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // Does nothing if the thread was not started or was already joined, so a test may stop early
    // and the destructor can call it again.
    void stop() {
        if (!thread_.joinable()) return;
        transport_signal_raise(stop_);
        thread_.join();
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(events_mutex_);
        return events_;
    }
    // Waits until at least count events were seen.
    bool wait_events(size_t count, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The inner scope drops the lock before the sleep, so the callback can append
                // meanwhile.
                std::lock_guard<std::mutex> lock(events_mutex_);
                if (events_.size() >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Concatenated data events of one client.
    std::vector<uint8_t> data_of(int client_id) {
        // The boundaries between data events are lost here; use events() where they matter.
        std::vector<uint8_t> all;
        for (auto& event : events())
            if (event.type == TRANSPORT_SERVER_EVENT_DATA && event.client_id == client_id)
                all.insert(all.end(), event.data.begin(), event.data.end());
        return all;
    }

    std::mutex owner;  // held while processing
    LogRecorder log;
    transport_server_t* server = nullptr;
    transport_error_t create_result = TRANSPORT_ERROR_INTERNAL;
    // Set it before start, as the server thread reads it without a lock. It runs with owner held,
    // so locking owner inside it would deadlock.
    std::function<void(const transport_server_event_t&)> on_event;

private:
    static transport_callback_result_t callback(const transport_server_event_t* event, void* user) {
        auto* self = static_cast<ServerRunner*>(user);
        Event copy{event->type, -1, 0, 0, {}};
        if (event->type == TRANSPORT_SERVER_EVENT_DATA) {
            copy.client_id = event->data.client_id;
            const uint8_t* bytes = static_cast<const uint8_t*>(event->data.data);
            copy.data.assign(bytes, bytes + event->data.size);
        } else if (event->type == TRANSPORT_SERVER_EVENT_CONNECTED) {
            copy.client_id = event->connected.client_id;
            copy.pid = event->connected.pid;
            copy.mode = event->connected.mode;
        } else {
            copy.client_id = event->disconnected.client_id;
        }
        {
            // Released before on_event runs, so the hook may call events() or data_of().
            std::lock_guard<std::mutex> lock(self->events_mutex_);
            self->events_.push_back(copy);
        }
        if (self->on_event) self->on_event(*event);
        return true;
    }
    void run() {
        // Stop first: a client that keeps sending keeps the server ready.
        transport_wait_object_t* objects[2] = {transport_signal_get_wait_object(stop_),
                                               transport_server_get_wait_object(server)};
        for (;;) {
            int index = -1;
            transport_error_t waited = transport_wait(objects, 2, 1000000, &index);
            if (waited != TRANSPORT_ERROR_NO_ERROR && waited != TRANSPORT_ERROR_TIMED_OUT) return;
            // The index is the position in objects, so 0 is the stop signal. A time-out falls
            // through to a processing pass.
            if (waited == TRANSPORT_ERROR_NO_ERROR && index == 0) return;
            // Taken after the wait, so test threads can get the lock while the server is idle.
            std::lock_guard<std::mutex> lock(owner);
            if (transport_server_process(server, &ServerRunner::callback, this) !=
                TRANSPORT_ERROR_NO_ERROR)
                return;
        }
    }

    Block server_block_;
    Block signal_block_;
    transport_signal_t* stop_ = nullptr;
    std::thread thread_;
    std::mutex events_mutex_;
    std::vector<Event> events_;
};

}  // namespace transport_test

// Local IPC server: connection events, reserved slots until release, the refused 257th
// client, the bounded outbound queues and the refusal count. Runs in a network namespace of its
// own.
#include "engine/local_ipc_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "transport/transport_client.h"

namespace {

constexpr const char* kUrl = "zelvo-vdsp://ipc_server_test";

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> connected;
    std::vector<int> disconnected;
    zelvo_test::LogCapture log;
    size_t bytes = 0;
    bool refuse = false;  // data_received answers false
    int refused_calls = 0;

    bool wait(const std::function<bool()>& ready, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }
};

Events* events_of(vd_local_ipc_server_t* server) {
    return static_cast<Events*>(local_ipc_server_get_user_data(server));
}

void quiet(void*, transport_log_level_t, const char*) {}

struct TestClient {
    alignas(16) unsigned char storage[TRANSPORT_CLIENT_STORAGE_SIZE];
    transport_client_t* client = nullptr;
    int id = -1;
    ~TestClient() { close(); }
    void close() {
        if (client != nullptr) transport_client_destroy(client);
        client = nullptr;
    }
};

std::unique_ptr<TestClient> connect_client(int mode = 10001) {
    auto c = std::make_unique<TestClient>();
    if (transport_client_create(&c->client, kUrl, static_cast<transport_mode_t>(mode), 2000000UL,
                                nullptr, nullptr, c->storage, sizeof(c->storage), quiet,
                                nullptr) != TRANSPORT_ERROR_NO_ERROR) {
        if (c->client != nullptr) transport_client_destroy(c->client);
        c->client = nullptr;
        return nullptr;
    }
    transport_client_get_server_side_client_id(c->client, &c->id);
    return c;
}

// A peer on a plain socket, so that a test can half-close it or leave it unread.
struct RawPeer {
    int fd = -1;
    int id = -1;
    ~RawPeer() {
        if (fd >= 0) ::close(fd);
    }
    // True once the server's end is closed: buffered bytes drained, then end of stream.
    bool sees_end(int timeout_ms = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        unsigned char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) return true;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        }
        return false;
    }
};

std::unique_ptr<RawPeer> connect_raw(uint32_t mode) {
    auto peer = std::make_unique<RawPeer>();
    peer->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = std::string(kUrl).substr(strlen("zelvo-vdsp://"));
    memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(peer->fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return nullptr;
    if (send(peer->fd, &mode, sizeof mode, MSG_NOSIGNAL) != sizeof mode) return nullptr;
    uint32_t id = 0;
    pollfd p{peer->fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1 || recv(peer->fd, &id, sizeof id, MSG_WAITALL) != sizeof id)
        return nullptr;
    peer->id = static_cast<int>(id);
    return peer;
}

class LocalIpcServer : public ::testing::Test {
protected:
    void SetUp() override {
        vd_local_ipc_server_create_info_t info{};
        info.callbacks.data_received = [](vd_local_ipc_server_t* s, int, const unsigned char*,
                                          unsigned long size) {
            Events* e = events_of(s);
            std::lock_guard<std::mutex> lock(e->mutex);
            e->bytes += size;
            if (e->refuse) e->refused_calls++;
            e->changed.notify_all();
            return !e->refuse;
        };
        info.callbacks.client_connected = [](vd_local_ipc_server_t* s, int client, int, int) {
            Events* e = events_of(s);
            std::lock_guard<std::mutex> lock(e->mutex);
            e->connected.push_back(client);
            e->changed.notify_all();
            return true;
        };
        info.callbacks.client_disconnected = [](vd_local_ipc_server_t* s, int client) {
            Events* e = events_of(s);
            std::lock_guard<std::mutex> lock(e->mutex);
            e->disconnected.push_back(client);
            e->changed.notify_all();
            return true;
        };
        snprintf(info.endpoint_url, sizeof(info.endpoint_url), "%s", kUrl);
        info.user_data = &events_;
        const vd_service_custom_log_t log = events_.log.sink<vd_service_custom_log_t>();
        ASSERT_EQ(local_ipc_server_create(&server_, &log, &info), 1);
        runner_ = std::thread([this] { local_ipc_server_run(server_); });
    }
    void TearDown() override {
        local_ipc_server_stop(server_);
        if (runner_.joinable()) runner_.join();
        local_ipc_server_destroy(server_);
    }

    bool wait_disconnected(int client) {
        return events_.wait([&] {
            for (int c : events_.disconnected) {
                if (c == client) return true;
            }
            return false;
        });
    }

    Events events_;
    vd_local_ipc_server_t* server_ = nullptr;
    std::thread runner_;
};

TEST_F(LocalIpcServer, ClosedConnectionKeepsItsSlotUntilReleased) {
    auto a = connect_client();
    auto b = connect_client(10002);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, 0);
    EXPECT_EQ(b->id, 1);
    ASSERT_TRUE(events_.wait([&] { return events_.connected.size() == 2; }));

    a->close();
    ASSERT_TRUE(wait_disconnected(0));
    // Slot 0 is still reserved for the client the core has not cleaned up yet.
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(local_ipc_server_send_to_client(server_, 0, data, sizeof(data)), 0u);
    auto c = connect_client();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, 2);

    local_ipc_server_release_client(server_, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto d = connect_client();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, 0);
    // A release for an open connection changes nothing.
    local_ipc_server_release_client(server_, 1);
    EXPECT_EQ(local_ipc_server_send_to_client(server_, 1, data, sizeof(data)), sizeof(data));
    std::lock_guard<std::mutex> lock(events_.mutex);
    EXPECT_EQ(events_.disconnected, std::vector<int>{0});
}

TEST_F(LocalIpcServer, The257thClientIsRefused) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < VD_LOCAL_IPC_MAX_CLIENTS; ++i) {
        auto c = connect_client();
        ASSERT_TRUE(c) << i;
        clients.push_back(std::move(c));
    }
    EXPECT_EQ(connect_client(), nullptr);
    clients[100]->close();
    ASSERT_TRUE(wait_disconnected(100));
    EXPECT_EQ(connect_client(), nullptr);  // still reserved
    local_ipc_server_release_client(server_, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = connect_client();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, 100);
}

// A peer that never reads: sends only queue, so none of them waits; once its queue would
// pass the bound the connection is closed (its slot stays reserved), for either kind.
TEST_F(LocalIpcServer, PeerThatNeverReadsIsClosedWhenItsQueuePassesTheBound) {
    for (uint32_t mode : {10001u, 10002u}) {
        SCOPED_TRACE(mode);
        size_t before;
        {
            std::lock_guard<std::mutex> lock(events_.mutex);
            before = events_.connected.size();
        }
        auto stuck = connect_raw(mode);
        ASSERT_TRUE(stuck);
        ASSERT_TRUE(events_.wait([&] { return events_.connected.size() > before; }));
        const std::vector<unsigned char> chunk(64 * 1024, 0x5a);
        unsigned long sent = chunk.size();
        size_t accepted = 0;
        for (int sends = 0; sent == chunk.size() && sends < 1000; ++sends) {
            sent = local_ipc_server_send_to_client(server_, stuck->id, chunk.data(), chunk.size());
            if (sent == chunk.size()) accepted += sent;
            local_ipc_server_flush(server_);
        }
        EXPECT_EQ(sent, 0u);
        // What the socket took plus a full queue, not more.
        EXPECT_GE(accepted, static_cast<size_t>(VD_LOCAL_IPC_QUEUE_LIMIT) - chunk.size());
        EXPECT_LT(accepted, static_cast<size_t>(VD_LOCAL_IPC_QUEUE_LIMIT) + (16u << 20));
        ASSERT_TRUE(wait_disconnected(stuck->id));
        EXPECT_EQ(local_ipc_server_send_to_client(server_, stuck->id, chunk.data(), 16), 0u);
        EXPECT_TRUE(stuck->sees_end());  // closed at once, before any release
    }
    EXPECT_TRUE(events_.log.contains("bytes queued"));
}

// More than a socket buffer's worth queued at once: the flush writes what the socket takes
// and the head thread writes the rest as the peer reads, every byte once and in order.
TEST_F(LocalIpcServer, QueuedBytesReachASlowReaderWholeAndInOrder) {
    auto peer = connect_raw(10002);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(events_.wait([&] { return !events_.connected.empty(); }));
    constexpr size_t kTotal = 512 * 1024;  // below the queue bound, above the socket buffer
    std::vector<unsigned char> piece(4096);
    for (size_t at = 0; at < kTotal; at += piece.size()) {
        for (size_t i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<unsigned char>((at + i) * 7 + ((at + i) >> 12));
        ASSERT_EQ(local_ipc_server_send_to_client(server_, peer->id, piece.data(), piece.size()),
                  piece.size());
        if (at % (64 * 1024) == 0) local_ipc_server_flush(server_);
    }
    local_ipc_server_flush(server_);
    std::vector<unsigned char> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    unsigned char buffer[65536];
    while (got.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
        pollfd p{peer->fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t n = recv(peer->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    ASSERT_EQ(got.size(), kTotal);
    for (size_t i = 0; i < kTotal; ++i) {
        ASSERT_EQ(got[i], static_cast<unsigned char>(i * 7 + (i >> 12))) << i;
    }
}

// Once the host refused two chunks of a connection, later chunks are counted without
// reaching it, and the count is logged once when the connection closes.
TEST_F(LocalIpcServer, RefusedConnectionIsCountedSilentlyAndSummedUpOnClose) {
    events_.refuse = true;
    auto peer = connect_raw(10001);
    ASSERT_TRUE(peer);
    const unsigned char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(send(peer->fd, junk, sizeof junk, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof junk));
        // The first two one at a time, so that each is its own data event.
        if (i < 2) {
            ASSERT_TRUE(events_.wait([&] { return events_.refused_calls == i + 1; }));
        }
    }
    ::close(peer->fd);
    peer->fd = -1;
    ASSERT_TRUE(wait_disconnected(peer->id));
    std::lock_guard<std::mutex> lock(events_.mutex);
    EXPECT_EQ(events_.refused_calls, 2);
    int summaries = 0;
    for (const std::string& line : events_.log.lines())
        summaries += line.find("more of its chunks were refused") != std::string::npos ? 1 : 0;
    EXPECT_EQ(summaries, 1);
}

// A peer that hangs up has the server's end closed at once, while the slot waits for the
// release: the wait does not stay ready on it meanwhile.
TEST_F(LocalIpcServer, HungUpPeerIsClosedAtOnceWhileItsSlotWaitsForTheRelease) {
    auto peer = connect_raw(10002);
    ASSERT_TRUE(peer);
    ASSERT_EQ(shutdown(peer->fd, SHUT_WR), 0);
    ASSERT_TRUE(wait_disconnected(peer->id));
    EXPECT_TRUE(peer->sees_end());
    auto other = connect_client();
    ASSERT_TRUE(other);
    EXPECT_NE(other->id, peer->id);
    const unsigned char data[100] = {};
    ASSERT_EQ(transport_client_send(other->client, data, sizeof(data), 1000000L),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_TRUE(events_.wait([&] { return events_.bytes == sizeof(data); }));
    local_ipc_server_release_client(server_, peer->id);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = connect_client();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, peer->id);
}

TEST_F(LocalIpcServer, DataReachesTheCallback) {
    auto a = connect_client();
    ASSERT_TRUE(a);
    const unsigned char data[100] = {};
    ASSERT_EQ(transport_client_send(a->client, data, sizeof(data), 1000000L),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_TRUE(events_.wait([&] { return events_.bytes == sizeof(data); }));
}

TEST(LocalIpcServerCreate, DefaultEndpointAndFailureToListen) {
    vd_local_ipc_server_t* first = nullptr;
    ASSERT_EQ(local_ipc_server_create(&first, nullptr, nullptr), 1);  // default endpoint
    zelvo_test::LogCapture lines;
    const vd_service_custom_log_t log = lines.sink<vd_service_custom_log_t>();
    vd_local_ipc_server_t* second = nullptr;
    vd_local_ipc_server_create_info_t info{};
    snprintf(info.endpoint_url, sizeof(info.endpoint_url), "%s", VD_LOCAL_IPC_DEFAULT_ENDPOINT);
    EXPECT_EQ(local_ipc_server_create(&second, &log, &info), 0);  // the name is taken
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(lines.contains("Failed to start local ipc"));
    local_ipc_server_destroy(first);
}

}  // namespace

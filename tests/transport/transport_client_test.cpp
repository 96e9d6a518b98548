// Transport client against raw-socket peers: local handshakes, TCP and UDP endpoints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include "../support/device_listener.h"
#include "transport/transport_internal.h"
#include "transport_test_util.h"

using namespace transport_test;

namespace {

// Bundles one client with the storage and log handed to transport_client_create, so both stay
// alive as long as the handle may be used. The destructor body runs before the members are torn
// down, so the destroy call still finds block and log intact.
struct Client {
    Client() : block(TRANSPORT_CLIENT_STORAGE_SIZE) {}
    ~Client() {
        // The handle is null after a create that failed early, but set after one that failed
        // during a handshake, so cleanup depends on the pointer and not on the result of create.
        if (client) transport_client_destroy(client);
    }
    // The mode is a plain int, cast on the way in, so that test tables can hold numbers. Time-outs
    // are in microseconds: the default of 1000000 is one second.
    transport_error_t create(const std::string& url, int mode, unsigned long timeout_us = 1000000,
                             transport_poll_callback_t poll = nullptr, void* poll_user = nullptr) {
        return transport_client_create(&client, url.c_str(), (transport_mode_t)mode, timeout_us,
                                       poll, poll_user, block.data, block.size,
                                       &LogRecorder::callback, &log);
    }
    int id() {
        // Starts at -2 because -1 is a real answer, meaning that the server gave no id. A call
        // that reports success without writing its output would therefore show up as -2.
        int value = -2;
        EXPECT_EQ(transport_client_get_server_side_client_id(client, &value),
                  TRANSPORT_ERROR_NO_ERROR);
        return value;
    }
    // Looks into the internal client structure, where a negative socket marks a closed connection.
    // A null handle gives false, so a create that left no client is not mistaken for one that
    // closed it.
    bool closed() { return client && client->client.sock < 0; }
    LogRecorder log;
    Block block;
    transport_client_t* client = nullptr;
};

// A raw peer on its own thread: accepts one connection on a listening socket and runs
// the given script on it.
class Peer {
public:
    // Takes over the listening socket, which is already listening before the thread starts; a
    // client may therefore connect before accept runs. What the script captures by reference must
    // outlive the Peer, because it runs on the other thread until the destructor has joined it.
    Peer(int listen_fd, std::function<void(int)> script) : listen_fd_(listen_fd) {
        thread_ = std::thread([this, script] {
            // The bounded wait keeps the join in the destructor from hanging when no client
            // connects. The script is then skipped, and the variables it should have filled keep
            // their initial values.
            int fd = accept_within(listen_fd_, 3000);
            if (fd < 0) return;
            script(fd);
            // The connection ends as soon as the script returns. A script makes the peer hang up
            // by returning early, and has to wait itself if the client should still find an open
            // socket.
            close(fd);
        });
    }
    ~Peer() {
        // The join comes first since the thread may still be accepting on the listener. It also
        // makes the script's results visible: tests read them after the scope that holds the Peer
        // has closed.
        thread_.join();
        close(listen_fd_);
    }

private:
    int listen_fd_;
    std::thread thread_;
};

// Listens on loopback only and returns -1 when the port cannot be bound or listened on, with the
// socket already closed. A small backlog lets a test fill the accept queue on purpose.
int tcp_listen(uint16_t port, int backlog = 16) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Port 4455 is used by more than one test. Without this option, connections of an earlier test
    // that linger in TIME_WAIT could make the bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int udp_bind(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gathers what successive callbacks deliver; it is not reset between receives, so a test that
// reuses one sees totals. keep_going becomes the callback's return value, and false asks the
// receive loop to stop.
struct Collected {
    std::vector<uint8_t> bytes;
    int calls = 0;
    bool keep_going = true;
};

// Counts the call even when size is 0. That is how the datagram test can tell an empty datagram
// that was skipped from one that was passed on without bytes.
bool collect(const void* data, size_t size, void* user) {
    auto* c = static_cast<Collected*>(user);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    c->bytes.insert(c->bytes.end(), bytes, bytes + size);
    ++c->calls;
    return c->keep_going;
}

void count_poll(void* user) {
    ++*static_cast<int*>(user);
}

}  // namespace

TEST(TransportClient, CreateRefusesBadArgumentsAndUnknownSchemes) {
    Client c;
    transport_client_t* out = nullptr;
    // Without a log callback the create is refused and has nowhere to report it, so this call is
    // not among the nine log lines counted below.
    EXPECT_EQ(transport_client_create(&out, "zelvo-yrb://x", TRANSPORT_MODE_YRB, 0, nullptr,
                                      nullptr, c.block.data, c.block.size, nullptr, nullptr),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(
        transport_client_create(nullptr, "zelvo-yrb://x", TRANSPORT_MODE_YRB, 0, nullptr, nullptr,
                                c.block.data, c.block.size, &LogRecorder::callback, &c.log),
        TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_client_create(&out, "zelvo-yrb://x", TRANSPORT_MODE_YRB, 0, nullptr,
                                      nullptr, nullptr, 0, &LogRecorder::callback, &c.log),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_client_create(&out, "zelvo-yrb://x", TRANSPORT_MODE_YRB, 0, nullptr,
                                      nullptr, c.block.data, 100, &LogRecorder::callback, &c.log),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(c.create("http://x", 1), TRANSPORT_ERROR_INVALID_PARAMETER);
    // With the prefixes used by the listeners in these tests, this name and the next are equally
    // long: "ZELVO-" is 6 + 250 and "ZELVOPRP-" is 9 + 247, both 256 characters. They fail with
    // INTERNAL, and the single "socket: 36" line counted below shows that they did not get as far
    // as the connect error of the 108-character name.
    EXPECT_EQ(c.create("zelvo-yrb://" + std::string(250, 'y'), 1), TRANSPORT_ERROR_INTERNAL);
    EXPECT_EQ(c.create("zelvo-prp://" + std::string(247, 'p'), 20001), TRANSPORT_ERROR_INTERNAL);
    // A Unix socket path has 108 bytes and an abstract name spends the first on a NUL, which
    // leaves 107. This name is one too long, and Linux reports that as error 36, ENAMETOOLONG.
    EXPECT_EQ(c.create("zelvo-vdsp://" + std::string(108, 'v'), 10001),
              TRANSPORT_ERROR_CONNECTION_FAILED);  // no address fits
    EXPECT_EQ(c.create("rix-tcp://127.0.0.1", 10001),
              TRANSPORT_ERROR_INVALID_PARAMETER);  // no port for that mode
    EXPECT_EQ(c.create("rix-tcp://127.0.0.1", TRANSPORT_MODE_SCP),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(c.log.count_containing("in function \"transport_client_create\""), 9u);
    EXPECT_EQ(c.log.count_containing("Error connecting socket: 36"), 1u);
    // Failures at this stage leave the output pointer null, unlike a failed handshake, after which
    // the client is set but closed.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(c.client, nullptr);

    EXPECT_EQ(transport_client_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    // This call has no error code to return, so a null client is answered with a null wait object.
    EXPECT_EQ(transport_client_get_wait_object(nullptr), nullptr);
    EXPECT_EQ(transport_client_send(nullptr, "x", 1, 0), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_client_receive(nullptr, &collect, nullptr),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    int id;
    EXPECT_EQ(transport_client_get_server_side_client_id(nullptr, &id),
              TRANSPORT_ERROR_INVALID_PARAMETER);
}

TEST(TransportClient, LocalEndpointWithoutListenerFails) {
    Client c;
    EXPECT_EQ(c.create("zelvo-yrb://nobody", 1), TRANSPORT_ERROR_CONNECTION_FAILED);
    // Error 111 is ECONNREFUSED on Linux, which connecting to an abstract name without a listener
    // gives. The failure is then logged once by the connect helper and once by
    // transport_client_create as it passes upwards.
    EXPECT_EQ(c.log.count_containing("Error connecting socket: 111"), 1u);
    EXPECT_EQ(c.log.count_containing("in function \"client_connect_unix_socket\""), 1u);
    EXPECT_EQ(c.log.count_containing("in function \"transport_client_create\""), 1u);
    EXPECT_EQ(c.client, nullptr);
}

TEST(TransportClient, YrbSendsTheModeByte) {
    struct Case {
        int mode;
        // The expected byte equals the low eight bits of the mode: 10001 is 39 * 256 + 17, and 17
        // is 0x11.
        uint8_t byte;
    } cases[] = {{1, 0x01}, {3, 0x03}, {10001, 0x11}};
    for (auto& test_case : cases) {
        std::vector<uint8_t> got;
        {
            // Asks for two bytes although one is expected, so a surplus byte would appear in the
            // comparison. The client is declared after the peer and thus destroyed first, which
            // ends the connection while the peer may still be reading.
            Peer peer(raw_listen("ZELVO-abc"), [&](int fd) { got = read_exact(fd, 2, 300); });
            Client c;
            // A caller time-out this short does not shorten the tracker's connection wait.
            ASSERT_EQ(c.create("zelvo-yrb://abc", test_case.mode, 10), TRANSPORT_ERROR_NO_ERROR);
            // This scheme sends its mode and gets no reply, so there is no id to report and the
            // client answers -1.
            EXPECT_EQ(c.id(), -1);
            EXPECT_TRUE(c.log.snapshot().empty());
        }
        EXPECT_EQ(got, std::vector<uint8_t>({test_case.byte}));
    }
}

TEST(TransportClient, VdspHandshakeRepliesFromARawServer) {
    // The reply has to be exactly four bytes arriving together. Two bytes now and two later are
    // not joined, and eight bytes are refused even though the first four form a valid id.
    enum Reply { kExact, kSplit, kExtra, kClose, kSilent };
    struct Case {
        Reply reply;
        transport_error_t result;
    } cases[] = {{kExact, TRANSPORT_ERROR_NO_ERROR},
                 {kSplit, TRANSPORT_ERROR_CONNECTION_FAILED},
                 {kExtra, TRANSPORT_ERROR_CONNECTION_FAILED},
                 {kClose, TRANSPORT_ERROR_CONNECTION_FAILED},
                 {kSilent, TRANSPORT_ERROR_CONNECTION_FAILED}};
    for (auto& test_case : cases) {
        uint32_t announced = 0;
        // Declared outside the inner scope because its state is examined after the peer has been
        // joined.
        Client c;
        {
            Peer peer(raw_listen("vd"), [&](int fd) {
                read_u32(fd, &announced);
                const uint32_t id = 7;
                const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&id);
                switch (test_case.reply) {
                    case kExact:
                        write_u32(fd, id);
                        break;
                    case kSplit:  // cut in two, the halves apart in time
                        write_all(fd, bytes, 2);
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        write_all(fd, bytes + 2, 2);
                        break;
                    case kExtra: {
                        uint8_t eight[8] = {7, 0, 0, 0, 1, 2, 3, 4};
                        write_all(fd, eight, 8);
                        break;
                    }
                    case kClose:
                        break;
                    case kSilent:
                        // The client waits 200000 microseconds, or 200 ms, so 400 ms of silence
                        // outlasts it. The expected result is CONNECTION_FAILED, not TIMED_OUT: a
                        // handshake that runs out of time counts as a failed connection.
                        std::this_thread::sleep_for(std::chrono::milliseconds(400));
                        break;
                }
                if (test_case.reply != kClose) readable(fd, 500);  // until the client is done
            });
            EXPECT_EQ(c.create("zelvo-vdsp://vd", 10002, 200000), test_case.result)
                << "reply " << test_case.reply;
        }
        // The mode arrives in each case, since the client sends it before it looks at any reply.
        EXPECT_EQ(announced, 10002u);
        ASSERT_NE(c.client, nullptr);  // set even when the handshake failed
        if (test_case.result == TRANSPORT_ERROR_NO_ERROR) {
            EXPECT_EQ(c.id(), 7);
            continue;
        }
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(c.id(), -1);
        // The error line prints the code in hex: 00000004 is TRANSPORT_ERROR_CONNECTION_FAILED.
        EXPECT_EQ(c.log.count_containing("(00000004) in function \"client_handshake_vdsp\""), 1u);
        EXPECT_EQ(c.log.count_containing("(00000004) in function \"transport_client_create\""), 1u);
        transport_wait_object_t* wait = transport_client_get_wait_object(c.client);
        // With its socket closed the client offers nothing to wait on, so the wait fails at once
        // instead of reporting a time-out.
        EXPECT_EQ(transport_wait(&wait, 1, 0, nullptr),
                  TRANSPORT_ERROR_INTERNAL);  // a closed client adds nothing
        // The storage is the test's own block, so the handle can still be passed in after destroy:
        // a send finds no connection, and the destructor of c calls destroy a second time.
        EXPECT_EQ(transport_client_destroy(c.client), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(transport_client_send(c.client, "x", 1, 0), TRANSPORT_ERROR_CONNECTION_FAILED);
    }
}

TEST(TransportClient, PrpHandshakeAgainstARawServer) {
    // A good exchange has four steps: the client's hello, the server's 1, the client's process id,
    // and the server's id for the client. The other replies break off or garble one of the
    // server's steps.
    enum Reply { kGood, kZero, kEight, kCloseAfterHello, kCloseAfterPid };
    struct Case {
        Reply reply;
        transport_error_t result;
    } cases[] = {{kGood, TRANSPORT_ERROR_NO_ERROR},
                 {kZero, TRANSPORT_ERROR_CONNECTION_FAILED},
                 {kEight, TRANSPORT_ERROR_CONNECTION_FAILED},
                 {kCloseAfterHello, TRANSPORT_ERROR_CONNECTION_FAILED},
                 {kCloseAfterPid, TRANSPORT_ERROR_CONNECTION_FAILED}};
    for (auto& test_case : cases) {
        std::vector<uint8_t> hello;
        uint32_t pid = 0;
        Client c;
        {
            Peer peer(raw_listen("ZELVOPRP-pp"), [&](int fd) {
                // Nine bytes are the whole hello here: four for the version, four for the mode,
                // and one NUL that ends the empty name.
                hello = read_exact(fd, 9);
                if (test_case.reply == kCloseAfterHello) return;
                if (test_case.reply == kZero) write_u32(fd, 0);
                if (test_case.reply == kEight) {
                    // The first four bytes alone would be a valid acceptance. The case fails
                    // because of the surplus, so a reply must match in length as well as in value.
                    uint8_t eight[8] = {1, 0, 0, 0, 1, 0, 0, 0};
                    write_all(fd, eight, 8);
                }
                // The zero and eight-byte replies have been sent by now; the script only keeps the
                // socket open, so that the client fails on the content and not on a hang-up. The
                // remaining two cases go on to the process id.
                if (test_case.reply != kGood && test_case.reply != kCloseAfterPid) {
                    readable(fd, 500);
                    return;
                }
                write_u32(fd, 1);
                read_u32(fd, &pid);
                if (test_case.reply == kGood) {
                    write_u32(fd, 5);
                    readable(fd, 500);
                }
            });
            EXPECT_EQ(c.create("zelvo-prp://pp", 20002, 500000), test_case.result)
                << "reply " << test_case.reply;
        }
        EXPECT_EQ(hello, prp_hello(1, 20002, ""));
        ASSERT_NE(c.client, nullptr);
        if (test_case.result == TRANSPORT_ERROR_NO_ERROR) {
            // The peer is a thread of this process, so the id announced by the client must be our
            // own.
            EXPECT_EQ(pid, (uint32_t)getpid());
            EXPECT_EQ(c.id(), 5);
        } else {
            EXPECT_TRUE(c.closed());
            EXPECT_EQ(c.log.count_containing("in function \"client_handshake_prp\""), 1u);
        }
    }
}

TEST(TransportClient, TcpPortsByMode) {
    struct Case {
        int mode;
        uint16_t port;
    } cases[] = {{1, 4455}, {4, 4459}, {20001, 4453}, {20002, 4454}};
    for (auto& test_case : cases) {
        std::vector<uint8_t> got;
        {
            int listener = tcp_listen(test_case.port);
            // Checked before the Peer is built, which would otherwise take over a descriptor of
            // -1.
            ASSERT_GE(listener, 0);
            Peer peer(listener, [&](int fd) { got = read_exact(fd, 6000); });
            Client c;
            ASSERT_EQ(c.create("rix-tcp://127.0.0.1", test_case.mode), TRANSPORT_ERROR_NO_ERROR)
                << test_case.mode;
            EXPECT_EQ(c.id(), -1);
            // The fill byte is the low byte of the mode, which gives 1, 4, 33 and 34. Each case
            // has its own value, so data that reached the wrong listener could not pass the
            // comparison.
            std::vector<uint8_t> bytes(6000, (uint8_t)test_case.mode);
            EXPECT_EQ(transport_client_send(c.client, bytes.data(), bytes.size(), 1000000),
                      TRANSPORT_ERROR_NO_ERROR);
        }
        EXPECT_EQ(got, std::vector<uint8_t>(6000, (uint8_t)test_case.mode));
    }
}

TEST(TransportClient, TcpRefusedAndTimedOutConnects) {
    Client refused;
    // Nothing listens on the port. Over TCP a refused connect is reported as INTERNAL, whereas a
    // missing local endpoint gives CONNECTION_FAILED.
    EXPECT_EQ(refused.create("rix-tcp://127.0.0.1", 1), TRANSPORT_ERROR_INTERNAL);
    EXPECT_EQ(refused.log.count_containing("(00000001) in function \"transport_client_create\""),
              1u);

    // A listener whose accept queue is full drops further handshakes: the connect hangs.
    int listener = tcp_listen(4455, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because connects beyond the queue's capacity never complete and would hang
        // the test itself. Their results are ignored, and the descriptors stay open until the end
        // so that the queue remains full.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(4455);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    // Lets the kernel finish the handshakes it accepts, so the queue is full before the client
    // under test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Client plain;
    EXPECT_EQ(plain.create("rix-tcp://127.0.0.1", 1, 100000), TRANSPORT_ERROR_TIMED_OUT);
    // 00000002 in the error line is TRANSPORT_ERROR_TIMED_OUT.
    EXPECT_EQ(plain.log.count_containing("(00000002) in function \"client_wait_connection\""), 1u);
    EXPECT_EQ(plain.log.count_containing("(00000002) in function \"transport_client_create\""), 1u);
    int polls = 0;
    Client polled;
    EXPECT_EQ(polled.create("rix-tcp://127.0.0.1", 1, 100000, &count_poll, &polls),
              TRANSPORT_ERROR_TIMED_OUT);
    // 100 ms in 5 ms slices makes 20 polls, and 21 allows for one more at the edge. The lower
    // bound is loose because slices run long on a busy machine.
    EXPECT_GE(polls, 10);  // 5 ms slices over 100 ms
    EXPECT_LE(polls, 21);
    for (int fd : queued) close(fd);
    close(listener);
}

TEST(TransportClient, UdpTimeSyncAndEmptyDatagrams) {
    int peer = udp_bind(4457);
    ASSERT_GE(peer, 0);
    Client c;
    ASSERT_EQ(c.create("rix-tcp://127.0.0.1", TRANSPORT_MODE_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
    // The client speaks first: its datagram is how the peer learns the address that the replies
    // below must go to.
    ASSERT_EQ(transport_client_send(c.client, "ping", 4, 100000), TRANSPORT_ERROR_NO_ERROR);
    char buffer[16];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ASSERT_TRUE(readable(peer, 1000));
    ASSERT_EQ(
        recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length),
        4);

    // An empty datagram alone is not a closed peer.
    transport_wait_object_t* wait = transport_client_get_wait_object(c.client);
    // On a stream a read of zero bytes means that the peer closed; on a datagram socket it is just
    // an empty message. The receive must succeed without calling back.
    ASSERT_EQ(sendto(peer, "", 0, 0, reinterpret_cast<sockaddr*>(&from), from_length), 0);
    ASSERT_EQ(transport_wait(&wait, 1, 1000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    Collected collected;
    EXPECT_EQ(transport_client_receive(c.client, &collect, &collected), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(collected.calls, 0);

    ASSERT_EQ(sendto(peer, "", 0, 0, reinterpret_cast<sockaddr*>(&from), from_length), 0);
    ASSERT_EQ(sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_length), 4);
    // Both datagrams must be queued before the one receive below. A wait would return after the
    // empty one, and the test would not show that the loop reads past it to "pong".
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(transport_client_receive(c.client, &collect, &collected), TRANSPORT_ERROR_NO_ERROR);
    // The same Collected was used for the empty datagram before, so a total of 1 shows that
    // neither empty one reached the callback.
    EXPECT_EQ(collected.calls, 1);
    EXPECT_EQ(std::string(collected.bytes.begin(), collected.bytes.end()), "pong");
    EXPECT_TRUE(c.log.snapshot().empty());
    close(peer);
}

TEST(TransportClient, ReceiveStopsOnCallbackPeerCloseAndFlood) {
    int listener = raw_listen("ZELVO-rx");
    ASSERT_GE(listener, 0);
    Client c;
    ASSERT_EQ(c.create("zelvo-yrb://rx", 1), TRANSPORT_ERROR_NO_ERROR);
    int fd = accept_within(listener, 1000);
    ASSERT_GE(fd, 0);
    uint8_t mode;
    // Takes the mode byte off the stream; what follows is plain data.
    ASSERT_EQ(recv(fd, &mode, 1, 0), 1);

    Collected nothing;
    // Nothing has been sent yet, so this shows that a receive returns at once with success instead
    // of blocking.
    EXPECT_EQ(transport_client_receive(c.client, &collect, &nothing), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(nothing.calls, 0);
    EXPECT_EQ(transport_client_receive(c.client, nullptr, nullptr),
              TRANSPORT_ERROR_INVALID_PARAMETER);

    write_all(fd, "abc", 3);
    transport_wait_object_t* wait = transport_client_get_wait_object(c.client);
    ASSERT_EQ(transport_wait(&wait, 1, 1000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    Collected stopper;
    stopper.keep_going = false;
    // Empties the log after the refused null callback, so the check below concerns only the stop
    // requested by the callback, which is a result but not a logged error.
    c.log.clear();
    EXPECT_EQ(transport_client_receive(c.client, &collect, &stopper),
              TRANSPORT_ERROR_OPERATION_ABORTED);
    EXPECT_EQ(stopper.calls, 1);
    EXPECT_TRUE(c.log.snapshot().empty());

    // A peer that never stops sending cannot hold the receive loop.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<uint8_t> bytes(4096, 0x42);
        while (!stop) write_all(fd, bytes.data(), bytes.size());
    });
    Collected flooded;
    // The first receive must find data, or the count checked after the loop could stay at zero.
    ASSERT_EQ(transport_wait(&wait, 1, 1000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(transport_client_receive(c.client, &collect, &flooded), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_GT(flooded.calls, 0);
    // The flag comes before the shutdown: a blocked write is then released and the loop sees that
    // it should end. The descriptor is closed only after the join, so the thread never writes to a
    // closed or reused number.
    stop = true;
    shutdown(fd, SHUT_RDWR);  // ends a send that blocks on the full socket
    flood.join();
    close(fd);

    Collected rest;
    transport_error_t result = TRANSPORT_ERROR_NO_ERROR;
    // Bytes still buffered are delivered first, over as many receives as that takes, and only then
    // does the closed peer show. The limit keeps a client that never notices from looping forever.
    for (int i = 0; i < 10000 && result == TRANSPORT_ERROR_NO_ERROR; ++i)
        result = transport_client_receive(c.client, &collect, &rest);
    EXPECT_EQ(result, 4);
    EXPECT_EQ(c.log.count_containing("(00000004) in function \"client_read\""), 1u);
    EXPECT_EQ(c.log.count_containing("(00000004) in function \"transport_client_receive\""), 1u);
    close(listener);
}

TEST(TransportClient, SendLargeTimesOutAndFailsWhenThePeerLeaves) {
    int listener = raw_listen("ZELVO-tx");
    ASSERT_GE(listener, 0);
    Client stalled_client, leaving_client;
    ASSERT_EQ(stalled_client.create("zelvo-yrb://tx", 1), TRANSPORT_ERROR_NO_ERROR);
    // Accepted right after its own create, so that each descriptor is known to belong to the right
    // client.
    int stalled = accept_within(listener, 1000);
    ASSERT_EQ(leaving_client.create("zelvo-yrb://tx", 1), TRANSPORT_ERROR_NO_ERROR);
    int leaving = accept_within(listener, 1000);
    ASSERT_GE(stalled, 0);
    ASSERT_GE(leaving, 0);
    // 8 << 20 is 8388608 bytes, taken to be far more than the socket buffers hold, so a send
    // cannot finish unless the peer reads.
    std::vector<uint8_t> bytes(8 << 20, 0x33);

    EXPECT_EQ(transport_client_send(stalled_client.client, bytes.data(), bytes.size(), 50000),
              TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(stalled_client.log.count_containing("(00000002) in function \"client_send\""), 1u);

    std::thread reader([&] {
        read_exact(leaving, 100000, 5000);
        close(leaving);
    });
    // The five-second limit is far away when the reader closes after 100000 bytes, so the send has
    // to end because of the closed connection, not because of the clock.
    EXPECT_EQ(transport_client_send(leaving_client.client, bytes.data(), bytes.size(), 5000000),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    reader.join();
    // An empty send has nothing to write and succeeds, even with a null pointer and a peer that
    // has left.
    EXPECT_EQ(transport_client_send(leaving_client.client, nullptr, 0, 0),
              TRANSPORT_ERROR_NO_ERROR);
    close(stalled);
    close(listener);
}

TEST(TransportClient, DeviceEndpointsOfOtherUsersAreRefusedBeforeAnyByte) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const uid_t nobody = 65534;
    struct Case {
        const char* url;
        const char* socket_name;
        int mode;
    };
    // Modes 1 and 3 share one socket name but are separate cases, so the check on the peer's user
    // is shown for both modes as well as for the other scheme.
    for (const Case& c :
         {Case{"zelvo-yrb://alien", "ZELVO-alien", 1}, Case{"zelvo-yrb://alien", "ZELVO-alien", 3},
          Case{"zelvo-prp://alien", "ZELVOPRP-alien", 20001}}) {
        SCOPED_TRACE(std::string(c.url) + " mode " + std::to_string(c.mode));
        zelvo_test::DeviceListener listener(c.socket_name, true, nobody);
        ASSERT_TRUE(listener.listening);
        Client client;
        EXPECT_EQ(client.create(c.url, c.mode), TRANSPORT_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(client.client, nullptr);
        unsigned uid = 0;
        // Create leaves no client to ask, so the refusal is picked up through a call without a
        // handle. Taking it also clears it, and each round of the loop therefore starts without an
        // old mark.
        EXPECT_TRUE(transport_client_take_untrusted_peer(&uid));
        EXPECT_EQ(uid, (unsigned)nobody);
        EXPECT_FALSE(transport_client_take_untrusted_peer(&uid));  // read once
        EXPECT_EQ(client.log.count_containing("Untrusted peer (uid 65534)"), 1u);
        // The connection reached the listener and was closed with nothing in it.
        int server = accept_within(listener.fd, 1000);
        // The refused connection is still waiting in the listener's queue. A recv of 0 means end
        // of stream with no bytes before it, which proves that neither a mode byte nor a hello was
        // sent.
        ASSERT_GE(server, 0);
        ASSERT_TRUE(readable(server, 1000));
        char byte;
        EXPECT_EQ(recv(server, &byte, 1, MSG_DONTWAIT), 0);
        close(server);
    }
    // Our own user's endpoint is trusted and leaves no mark.
    int own = raw_listen("ZELVO-own");
    // The listener belongs to the user running the test. With no mark left behind, the take call
    // returns false, and it accepts a null output pointer.
    ASSERT_GE(own, 0);
    Client client;
    EXPECT_EQ(client.create("zelvo-yrb://own", 1), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_FALSE(transport_client_take_untrusted_peer(nullptr));
    close(own);
}

// Transport server against raw-socket peers that speak the handshakes with their own code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include "transport/transport_internal.h"
#include "transport_test_util.h"

using namespace transport_test;

namespace {

// A handshaken client-service peer; returns the socket and stores the id it was given.
int vdsp_peer(const std::string& name, uint32_t mode, uint32_t* id) {
    int fd = raw_connect(name);
    if (fd < 0) return -1;
    // Sends the mode and then waits for the id, so another thread must be running the server.
    // Tests that call transport_server_process themselves do these steps by hand. A server that
    // closes instead of answering gives -1.
    write_u32(fd, mode);
    if (!read_u32(fd, id)) {
        close(fd);
        return -1;
    }
    return fd;
}

// i * 7 alone repeats every 256 bytes, so exchanged blocks would look the same. The i / 251 term
// shifts them apart: byte 0 is 0, byte 256 is 1 and byte 4096 is 16.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = (uint8_t)(i * 7 + i / 251);
    return bytes;
}

bool noop_callback(const transport_server_event_t*, void*) {
    return true;
}

}  // namespace

TEST(TransportServer, CreateChecksArgumentsSchemesAndNames) {
    LogRecorder log;
    Block block(TRANSPORT_SERVER_STORAGE_SIZE(2));
    transport_server_t* server = nullptr;
    // Clears the pointer before each attempt, so the null check after the failures reflects the
    // last call. The storage can be shared, since no two servers live in it at once.
    auto create = [&](const char* url, int clients, size_t size) {
        server = nullptr;
        return transport_server_create(&server, url, clients, block.data, size,
                                       &LogRecorder::callback, &log);
    };
    EXPECT_EQ(transport_server_create(&server, "zelvo-vdsp://a", 2, block.data, block.size, nullptr,
                                      nullptr),
              3);
    EXPECT_EQ(transport_server_create(nullptr, "zelvo-vdsp://a", 2, block.data, block.size,
                                      &LogRecorder::callback, &log),
              3);
    // Results are compared as numbers: 0 is success, 1 an internal error, 2 a time-out, 3 a
    // refused argument and 4 a failed or missing connection.
    EXPECT_EQ(create(nullptr, 2, block.size), 3);
    EXPECT_EQ(create("zelvo-vdsp://a", 0, block.size), 3);
    EXPECT_EQ(create("zelvo-vdsp://a", 2, 600), 3);
    EXPECT_EQ(create("zelvo-vdsp://a", 3, block.size), 3);  // room for two slots only
    EXPECT_EQ(create("zelvo-yrb://a", 2, block.size), 3);
    EXPECT_EQ(create("rix-tcp://127.0.0.1", 2, block.size), 3);
    EXPECT_EQ(create("vandrel", 2, block.size), 3);
    // Eight of the nine refusals so far had a log callback; the very first passed none and could
    // not be logged.
    EXPECT_EQ(log.count_containing("in function \"transport_server_create\""), 8u);

    // The prefix "ZELVOPRP-" and 247 letters make 256 characters, which are refused before a bind
    // is tried. The 108 letters of the next name do reach the bind and fail there, one more than
    // fits after the leading NUL of an abstract name. Hence one binding error for two failures.
    EXPECT_EQ(create(("zelvo-prp://" + std::string(247, 'p')).c_str(), 2, block.size), 1);
    EXPECT_EQ(create(("zelvo-vdsp://" + std::string(108, 'v')).c_str(), 2, block.size), 1);
    EXPECT_EQ(log.count_containing("Error binding network interface: "), 1u);
    EXPECT_EQ(server, nullptr);

    // The longest names that fit still listen.
    ASSERT_EQ(create(("zelvo-vdsp://" + std::string(107, 'v')).c_str(), 2, block.size), 0);
    // Nobody runs the server here. The kernel completes the connection from the listen queue,
    // which is enough to show that the 107-letter name is in use.
    int fd = raw_connect(std::string(107, 'v'));
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(transport_server_destroy(server), 0);
}

TEST(TransportServer, SchemesListenOnTheirAbstractNames) {
    // Both servers are called "abc" but listen on different socket names, so they can exist side
    // by side. They are not started, as a connect needs only the listening socket.
    ServerRunner vdsp("zelvo-vdsp://abc", 2);
    ServerRunner prp("zelvo-prp://abc", 2);
    ASSERT_EQ(vdsp.create_result, 0);
    ASSERT_EQ(prp.create_result, 0);
    for (const char* name : {"abc", "ZELVOPRP-abc"}) {
        int fd = raw_connect(name);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0) close(fd);
    }
    // Abstract names are compared over their full length, so the prefix without the rest is a
    // different address on which nobody listens.
    EXPECT_LT(raw_connect("ZELVOPRP-"), 0);
    // A second server on a taken name fails to bind.
    ServerRunner again("zelvo-vdsp://abc", 2);
    // The first server must still be alive at this point. Error 98 is EADDRINUSE on Linux, and it
    // reaches the caller as 1.
    EXPECT_EQ(again.create_result, 1);
    EXPECT_EQ(again.log.count_containing("Error binding network interface: 98"), 1u);
}

TEST(TransportServer, FitsTheEnginesBlockFor256Clients) {
    LogRecorder log;
    Block block(TRANSPORT_SERVER_STORAGE_SIZE_256);
    transport_server_t* server = nullptr;
    ASSERT_EQ(transport_server_create(&server, "zelvo-vdsp://big", 256, block.data, block.size,
                                      &LogRecorder::callback, &log),
              0);
    transport_wait_object_t* wait = transport_server_get_wait_object(server);
    EXPECT_EQ(wait->kind, TRANSPORT_WAIT_OBJECT_SERVER);
    EXPECT_EQ(wait->object, server);
    // With no connection pending, the wait runs out at once. That still exercises the wait on a
    // server with all 256 slots empty.
    EXPECT_EQ(transport_wait(&wait, 1, 0, nullptr), 2);
    EXPECT_EQ(transport_server_destroy(server), 0);
}

TEST(TransportServer, NullArgumentsAndBadClientIds) {
    ServerRunner runner("zelvo-vdsp://args", 2);
    ASSERT_EQ(runner.create_result, 0);
    transport_server_t* server = runner.server;
    EXPECT_EQ(transport_server_process(nullptr, &noop_callback, nullptr), 3);
    EXPECT_EQ(transport_server_process(server, nullptr, nullptr), 3);
    // Two calls were refused but one is logged, because the log callback belongs to the server and
    // a null server has none.
    EXPECT_EQ(runner.log.count_containing("in function \"transport_server_process\""), 1u);
    EXPECT_EQ(transport_server_send(nullptr, "x", 1, 0, 0), 3);
    EXPECT_EQ(transport_server_disconnect_client(nullptr, 0), 3);
    EXPECT_EQ(transport_server_destroy(nullptr), 3);
    EXPECT_EQ(transport_server_get_wait_object(nullptr), nullptr);

    runner.log.clear();
    // With two slots the valid ids are 0 and 1, so -1 and 2 test both edges.
    EXPECT_EQ(transport_server_disconnect_client(server, -1), 3);
    EXPECT_EQ(transport_server_disconnect_client(server, 2), 3);
    EXPECT_EQ(runner.log.count_containing("in function \"transport_server_disconnect_client\""),
              2u);
    EXPECT_EQ(transport_server_disconnect_client(server, 1), 0);  // free slot: nothing to do
    EXPECT_EQ(transport_server_send(server, "x", 1, 0, 0), 4);    // no socket in the slot
    // A send answers an id outside the range like one for an empty slot, with 4. Disconnecting the
    // same ids above was refused with 3.
    EXPECT_EQ(transport_server_send(server, "x", 1, -1, 0), 4);
    EXPECT_EQ(transport_server_send(server, "x", 1, 2, 0), 4);
    EXPECT_EQ(runner.log.count_containing("in function \"server_send\""), 3u);
}

TEST(TransportServer, ClientServiceHandshakeThenData) {
    ServerRunner runner("zelvo-vdsp://svc", 4);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    // 99 is an id that four slots cannot give, so the 0 expected for the first peer must have come
    // from the server.
    uint32_t first = 99, second = 99;
    // The helper returns only after the id has arrived, so the first peer has its slot before the
    // second connects. That fixes the ids and the order of the connected events.
    int a = vdsp_peer("svc", 10002, &first);
    int b = vdsp_peer("svc", 10001, &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    write_all(a, "hello", 5);
    ASSERT_TRUE(runner.wait_events(3));
    auto events = runner.events();
    EXPECT_EQ(events[0].type, TRANSPORT_SERVER_EVENT_CONNECTED);
    EXPECT_EQ(events[0].client_id, 0);
    // This handshake carries no process id, and the event reports 0 in its place.
    EXPECT_EQ(events[0].pid, 0);
    EXPECT_EQ(events[0].mode, 10002);
    EXPECT_EQ(events[1].type, TRANSPORT_SERVER_EVENT_CONNECTED);
    EXPECT_EQ(events[1].mode, 10001);
    EXPECT_EQ(events[2].type, TRANSPORT_SERVER_EVENT_DATA);
    EXPECT_EQ(events[2].client_id, 0);
    EXPECT_EQ(std::string(events[2].data.begin(), events[2].data.end()), "hello");
    close(a);
    close(b);
}

TEST(TransportServer, MismatchedHandshakesCloseSilently) {
    struct Case {
        const char* url;
        std::string name;
        std::vector<uint8_t> chunk;
    };
    // Named variables are needed because the table copies their bytes through pointers, which
    // gives the words in the machine's own byte order.
    uint32_t wrong_mode = 10003, prp_mode = 20001;
    // Modes 20001 and 10001 are each valid for the other scheme, so they test the match between
    // scheme and mode. The name "x" without its NUL makes 4 + 4 + 1 = 9 bytes, the same length as
    // a valid hello with an empty name, so checking the length alone would not catch it.
    std::vector<Case> cases = {
        {"zelvo-vdsp://hs", "hs", {1, 0, 0}},  // 3 bytes
        {"zelvo-vdsp://hs", "hs",
         std::vector<uint8_t>((uint8_t*)&wrong_mode, (uint8_t*)&wrong_mode + 4)},
        {"zelvo-vdsp://hs", "hs",
         std::vector<uint8_t>((uint8_t*)&prp_mode, (uint8_t*)&prp_mode + 4)},
        {"zelvo-prp://hs", "ZELVOPRP-hs", prp_hello(0, 20001, "")},          // version 0
        {"zelvo-prp://hs", "ZELVOPRP-hs", prp_hello(1, 10001, "")},          // wrong mode
        {"zelvo-prp://hs", "ZELVOPRP-hs", prp_hello(1, 20001, "x", false)},  // no NUL
        {"zelvo-prp://hs", "ZELVOPRP-hs", prp_hello(1, 20001, "", false)},   // 8 bytes
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // One slot only: if a failed handshake kept it, the proper client that follows could not
        // get in.
        ServerRunner runner(cases[i].url, 1);
        ASSERT_EQ(runner.create_result, 0);
        runner.start();
        int fd = raw_connect(cases[i].name);
        ASSERT_GE(fd, 0);
        write_all(fd, cases[i].chunk.data(), cases[i].chunk.size());
        EXPECT_TRUE(peer_closed(fd)) << "case " << i;
        close(fd);
        // A peer that never completed its handshake is unknown to the owner, so its end causes
        // neither an event nor a log line.
        EXPECT_TRUE(runner.events().empty()) << "case " << i;
        EXPECT_TRUE(runner.log.snapshot().empty()) << "case " << i;
        // The slot is free again for a proper client.
        if (cases[i].name == "hs") {
            // This follow-up speaks the client-service handshake, which is why it runs only for
            // the cases on that kind of server.
            uint32_t id = 99;
            int good = vdsp_peer("hs", 10001, &id);
            EXPECT_EQ(id, 0u) << "case " << i;
            close(good);
            ASSERT_TRUE(runner.wait_events(1));
        }
        runner.stop();
    }
}

TEST(TransportServer, PlatformRuntimeHandshake) {
    ServerRunner runner("zelvo-prp://rt", 4);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    std::vector<int> open_fds;
    // The second round runs with the first connection still open, so it must get the next slot,
    // and both modes of this scheme are covered.
    for (uint32_t mode : {20001u, 20002u}) {
        int fd = raw_connect("ZELVOPRP-rt");
        ASSERT_GE(fd, 0);
        auto hello = prp_hello(1, mode, "some-client");
        write_all(fd, hello.data(), hello.size());
        uint32_t accepted = 0, id = 99;
        ASSERT_TRUE(read_u32(fd, &accepted));
        EXPECT_EQ(accepted, 1u);
        EXPECT_FALSE(readable(fd, 50));  // no id before the process id
        // Adding the mode gives the two clients different process ids, 24322 and 24323, so an
        // event carrying the other client's value would be noticed.
        write_u32(fd, 4321 + mode);
        ASSERT_TRUE(read_u32(fd, &id));
        EXPECT_EQ(id, mode == 20001 ? 0u : 1u);
        write_all(fd, "abc", 3);
        // Each client adds one connected and one data event, which makes 2 after the first round
        // and 4 after the second.
        ASSERT_TRUE(runner.wait_events(mode == 20001 ? 2 : 4));
        auto events = runner.events();
        // The last two events belong to the current client, connected first. This holds because
        // earlier clients stay open and add no disconnected event in between.
        const Event& connected = events[events.size() - 2];
        EXPECT_EQ(connected.type, TRANSPORT_SERVER_EVENT_CONNECTED);
        EXPECT_EQ(connected.client_id, (int)id);
        EXPECT_EQ(connected.pid, (int)(4321 + mode));
        EXPECT_EQ(connected.mode, (int)mode);
        EXPECT_EQ(runner.data_of((int)id), std::vector<uint8_t>({'a', 'b', 'c'}));
        open_fds.push_back(fd);
    }
    for (int fd : open_fds) close(fd);
}

TEST(TransportServer, FullServerRefusesFurtherClientsAndServesTheOthers) {
    ServerRunner runner("zelvo-vdsp://full", 2);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    uint32_t id0, id1;
    int a = vdsp_peer("full", 10001, &id0);
    int b = vdsp_peer("full", 10001, &id1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int refused = raw_connect("full");
    // The connect succeeds even though the server is full, because the kernel completes it. The
    // refusal shows only when the server accepts the connection and closes it.
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(peer_closed(refused));
    close(refused);
    EXPECT_EQ(runner.log.count_containing("Error accepting new client, all slots occupied"), 1u);
    // Sent after the refusal, to show that turning a peer away leaves those already connected in
    // working order.
    write_all(b, "still", 5);
    ASSERT_TRUE(runner.wait_events(3));
    EXPECT_EQ(runner.data_of(1), std::vector<uint8_t>({'s', 't', 'i', 'l', 'l'}));
    close(a);
    close(b);
}

TEST(TransportServer, ClosedPeerIsReportedOnceAndKeepsItsSlotUntilDisconnected) {
    ServerRunner runner("zelvo-vdsp://bye", 2);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    uint32_t id = 99;
    int a = vdsp_peer("bye", 10001, &id);
    ASSERT_EQ(id, 0u);
    // Waits for the connected event before closing, so the close cannot fall into the handshake,
    // where it would not be reported.
    ASSERT_TRUE(runner.wait_events(1));
    close(a);
    ASSERT_TRUE(runner.wait_events(2));
    // Leaves time for a repeated report: the closed socket stays readable, and a server that kept
    // watching it would raise the event again. The exact count of 2 below depends on this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto events = runner.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, TRANSPORT_SERVER_EVENT_DISCONNECTED);
    EXPECT_EQ(events[1].client_id, 0);
    EXPECT_EQ(
        runner.log.count_containing(
            "\"TRANSPORT_ERROR_CONNECTION_FAILED\" (00000004) in function \"server_process\""),
        1u);
    EXPECT_EQ(runner.log.count_containing(
                  "\"TRANSPORT_ERROR_CONNECTION_FAILED\" (00000004) in function \"process_error\""),
              1u);

    int b = vdsp_peer("bye", 10001, &id);
    // The closed peer's slot is held until the owner frees it, so an id cannot pass to a newcomer
    // while the owner still links it to the old client.
    EXPECT_EQ(id, 1u);  // slot 0 is still occupied
    close(b);
    {
        // The server is being processed on the runner's thread. Calls from this thread have to
        // hold the owner lock, so that they do not overlap with it.
        std::lock_guard<std::mutex> lock(runner.owner);
        EXPECT_EQ(transport_server_disconnect_client(runner.server, 0), 0);
        EXPECT_EQ(transport_server_disconnect_client(runner.server, 1), 0);
        EXPECT_EQ(transport_server_send(runner.server, "x", 1, 0, 0), 4);  // freed slot
    }
    int c = vdsp_peer("bye", 10001, &id);
    // Both slots are free by now, and the new peer gets the lowest one.
    EXPECT_EQ(id, 0u);
    close(c);
}

// A closed client leaves the wait set at once (a hung-up peer no longer keeps the server
// ready) but keeps its slot until the owner frees it.
TEST(TransportServer, ClosedClientLeavesTheWaitSetAndKeepsItsSlotUntilDisconnected) {
    // This test calls wait and process itself instead of using a runner, so it decides exactly
    // what has happened between two checks.
    LogRecorder log;
    Block block(TRANSPORT_SERVER_STORAGE_SIZE(2));
    transport_server_t* server = nullptr;
    ASSERT_EQ(transport_server_create(&server, "zelvo-vdsp://keep", 2, block.data, block.size,
                                      &LogRecorder::callback, &log),
              0);
    transport_wait_object_t* wait = transport_server_get_wait_object(server);
    struct Seen {
        transport_server_t* server;
        std::vector<Event> events;
    } seen{server, {}};
    // Closes a client from inside the callback, the way an owner that cleans up later does.
    auto callback = [](const transport_server_event_t* event, void* user) -> bool {
        auto* s = static_cast<Seen*>(user);
        // The id sits in a different member for each event type, so the type has to be looked at
        // before it can be read.
        int id = event->type == TRANSPORT_SERVER_EVENT_DATA        ? event->data.client_id
                 : event->type == TRANSPORT_SERVER_EVENT_CONNECTED ? event->connected.client_id
                                                                   : event->disconnected.client_id;
        s->events.push_back(Event{event->type, id, 0, 0, {}});
        if (event->type == TRANSPORT_SERVER_EVENT_DISCONNECTED) {
            EXPECT_EQ(transport_server_close_client(s->server, id), 0);
        }
        return true;
    };
    // The mode is written before the server is processed, so one wait and one process call are
    // enough to accept the peer, read its mode and send the id. The id read at the end is then
    // already on its way.
    auto handshake = [&](int fd) {
        write_u32(fd, 10001);
        EXPECT_EQ(transport_wait(&wait, 1, 1000000, nullptr), 0);
        EXPECT_EQ(transport_server_process(server, callback, &seen), 0);
        uint32_t id = 99;
        return read_u32(fd, &id) ? (int)id : -1;
    };

    int a = raw_connect("keep");
    ASSERT_EQ(handshake(a), 0);
    close(a);
    // The hang-up makes the server ready once more. Processing it raises the disconnected event,
    // and the callback closes the client from there.
    ASSERT_EQ(transport_wait(&wait, 1, 1000000, nullptr), 0);
    ASSERT_EQ(transport_server_process(server, callback, &seen), 0);
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1].type, TRANSPORT_SERVER_EVENT_DISCONNECTED);
    EXPECT_EQ(transport_wait(&wait, 1, 0, nullptr), 2);  // nothing left to report
    // The slot is still reserved but has no socket, so a send fails like one to an empty slot.
    EXPECT_EQ(transport_server_send(server, "x", 1, 0, 0), 4);
    EXPECT_EQ(transport_server_close_client(server, 0), 0);  // again: nothing to do

    // Slot 0 stays reserved; closing slot 1 from outside a callback ends its peer at once.
    int b = raw_connect("keep");
    // Slot 0 is reserved although its client is closed, so this peer gets slot 1.
    ASSERT_EQ(handshake(b), 1);
    EXPECT_EQ(transport_server_close_client(server, 1), 0);
    EXPECT_TRUE(peer_closed(b));
    close(b);
    EXPECT_EQ(transport_wait(&wait, 1, 0, nullptr), 2);
    // No client is connected now, yet both slots are reserved, and the newcomer is refused as if
    // the server were full.
    int refused = raw_connect("keep");
    ASSERT_EQ(transport_wait(&wait, 1, 1000000, nullptr), 0);
    ASSERT_EQ(transport_server_process(server, callback, &seen), 0);
    EXPECT_TRUE(peer_closed(refused));
    close(refused);
    EXPECT_EQ(log.count_containing("Error accepting new client, all slots occupied"), 1u);
    // The three events are the connect and disconnect in slot 0 and the connect in slot 1. A close
    // made by the owner raises no event of its own.
    EXPECT_EQ(seen.events.size(), 3u) << "a closed client reports nothing more";

    // Freed, the slots serve again; a free slot cannot be closed into a reserved one.
    EXPECT_EQ(transport_server_disconnect_client(server, 0), 0);
    EXPECT_EQ(transport_server_disconnect_client(server, 1), 0);
    // Closing a reserved slot again returned 0 above, but a free slot gives 4. Otherwise the close
    // could reserve a slot that has no client and that nobody would know to free.
    EXPECT_EQ(transport_server_close_client(server, 1), 4);
    int c = raw_connect("keep");
    EXPECT_EQ(handshake(c), 0);
    int d = raw_connect("keep");
    EXPECT_EQ(handshake(d), 1);
    close(c);
    close(d);

    log.clear();
    EXPECT_EQ(transport_server_close_client(nullptr, 0), 3);
    EXPECT_EQ(transport_server_close_client(server, -1), 3);
    EXPECT_EQ(transport_server_close_client(server, 2), 3);
    // Three calls were refused and two are logged, since the null server has no log to write to.
    EXPECT_EQ(log.count_containing("in function \"transport_server_close_client\""), 2u);
    transport_server_destroy(server);
}

TEST(TransportServer, SendLargerThanOneChunkArrivesWhole) {
    ServerRunner runner("zelvo-vdsp://big", 1);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    uint32_t id;
    int fd = vdsp_peer("big", 10001, &id);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(runner.wait_events(1));
    // The sizes cover a buffer that is no multiple of 4096, one of exactly 4096 bytes, a single
    // byte, and 3 << 20, which is 3145728 bytes.
    for (size_t size : {size_t(10000), size_t(4096), size_t(1), size_t(3 << 20)}) {
        auto bytes = pattern(size);
        std::vector<uint8_t> received;
        // The reader has to run during the send: the largest buffer is meant to exceed what the
        // socket holds, so the send could not finish if reading began after it.
        std::thread reader([&] { received = read_exact(fd, size, 5000); });
        {
            std::lock_guard<std::mutex> lock(runner.owner);
            EXPECT_EQ(transport_server_send(runner.server, bytes.data(), size, 0, 5000000), 0);
        }
        reader.join();
        EXPECT_EQ(received, bytes) << size;
    }
    std::lock_guard<std::mutex> lock(runner.owner);
    // An empty send succeeds with a null pointer and no time to wait, as there is nothing to
    // write.
    EXPECT_EQ(transport_server_send(runner.server, nullptr, 0, 0, 0), 0);
    close(fd);
}

TEST(TransportServer, SendTimesOutOnAPeerThatDoesNotReadAndFailsWhenItLeaves) {
    ServerRunner runner("zelvo-vdsp://slow", 2);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    uint32_t id0, id1;
    int stalled = vdsp_peer("slow", 10001, &id0);
    int leaving = vdsp_peer("slow", 10001, &id1);
    ASSERT_TRUE(runner.wait_events(2));
    // 8 MiB is meant to be more than the socket can buffer, so both sends must wait for their peer
    // at some point.
    auto bytes = pattern(8 << 20);
    {
        std::lock_guard<std::mutex> lock(runner.owner);
        // Slot 0 belongs to the peer that never reads. Once its buffer is full the send can only
        // wait, and it gives up after 50000 microseconds, which is 50 ms.
        EXPECT_EQ(transport_server_send(runner.server, bytes.data(), bytes.size(), 0, 50000), 2);
    }
    EXPECT_EQ(runner.log.count_containing("\"TRANSPORT_ERROR_TIMED_OUT\" (00000002) in function "
                                          "\"server_send\""),
              1u);
    // The peer reads a little, then goes away in the middle of the send.
    std::thread reader([&] {
        read_exact(leaving, 100000, 5000);
        close(leaving);
    });
    {
        std::lock_guard<std::mutex> lock(runner.owner);
        // Slot 1 belongs to the leaving peer. The limit is five seconds, so a result of 4 means
        // that the send noticed the close instead of waiting for its time to run out.
        EXPECT_EQ(transport_server_send(runner.server, bytes.data(), bytes.size(), 1, 5000000), 4);
    }
    reader.join();
    close(stalled);
}

// The time-out bounds the whole send: a peer that keeps taking a little now and then
// cannot stretch it wait by wait.
TEST(TransportServer, SendDeadlineCoversTheWholeBufferForASlowReader) {
    ServerRunner runner("zelvo-vdsp://trickle", 1);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    uint32_t id;
    int fd = vdsp_peer("trickle", 10001, &id);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(runner.wait_events(1));
    std::atomic<bool> stop{false};
    std::atomic<size_t> taken{0};
    // Drains the socket every 20 ms: every single wait for room is far shorter than the
    // 100 ms time-out, the whole 8 MB takes far longer.
    std::thread reader([&] {
        uint8_t buffer[65536];
        while (!stop) {
            // About five of these pauses fit into the 100 ms limit. Each one gives the sender new
            // room, so a limit that restarted with every wait would not expire.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ssize_t got;
            while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) taken += (size_t)got;
        }
    });
    auto bytes = pattern(8 << 20);
    {
        std::lock_guard<std::mutex> lock(runner.owner);
        EXPECT_EQ(transport_server_send(runner.server, bytes.data(), bytes.size(), 0, 100000), 2);
    }
    stop = true;
    reader.join();
    // Some bytes must have arrived, or the peer would merely have been stalled. Fewer than the
    // whole show that the send gave up while it was still making progress.
    EXPECT_GT(taken.load(), 0u);
    EXPECT_LT(taken.load(), bytes.size());
    close(fd);
}

TEST(TransportServer, CallbacksMaySendAndDisconnect) {
    ServerRunner runner("zelvo-vdsp://cb", 3);
    ASSERT_EQ(runner.create_result, 0);
    transport_server_t* server = runner.server;
    // -1 means that the nested call has not run yet. It is atomic because the callback writes it
    // on the runner's thread.
    std::atomic<int> nested{-1};
    // Set before the runner starts, since its thread calls this function from then on.
    runner.on_event = [&](const transport_server_event_t& event) {
        if (event.type == TRANSPORT_SERVER_EVENT_CONNECTED) {
            // The id has already been sent when this event is raised, so the peer reads its id
            // first and "welcome" after it.
            transport_server_send(server, "welcome", 7, event.connected.client_id, 1000000);
        } else if (event.type == TRANSPORT_SERVER_EVENT_DATA) {
            const char* text = static_cast<const char*>(event.data.data);
            if (event.data.size >= 4 && memcmp(text, "kick", 4) == 0) {
                // Disconnect another client, then this one.
                transport_server_disconnect_client(server, text[4] - '0');
                transport_server_disconnect_client(server, event.data.client_id);
            } else if (event.data.size >= 4 && memcmp(text, "nest", 4) == 0) {
                // The result is stored before the echo goes out. A test that has read the echo can
                // therefore rely on the value.
                nested = transport_server_process(server, &noop_callback, nullptr);
                transport_server_send(server, text, event.data.size, event.data.client_id, 1000000);
            }
        } else if (event.type == TRANSPORT_SERVER_EVENT_DISCONNECTED) {
            // Frees the slot from inside the event that reports its client gone; the reconnects at
            // the end of the test depend on this.
            transport_server_disconnect_client(server, event.disconnected.client_id);
        }
    };
    runner.start();
    uint32_t id0, id1, id2;
    int a = vdsp_peer("cb", 10001, &id0);
    int b = vdsp_peer("cb", 10001, &id1);
    int c = vdsp_peer("cb", 10001, &id2);
    ASSERT_GE(a, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_exact(a, 7), std::vector<uint8_t>({'w', 'e', 'l', 'c', 'o', 'm', 'e'}));

    write_all(c, "nest", 4);
    EXPECT_EQ(read_exact(c, 7 + 4).size(), 11u);  // welcome + echo
    EXPECT_EQ(nested.load(), 3);                  // no processing from inside a callback

    write_all(a, "kick1", 5);  // drops b, then a
    EXPECT_TRUE(peer_closed(a));
    // The greeting sent earlier is still unread, and buffered bytes come before the end of the
    // stream, so it must be taken off before the close can be seen.
    read_exact(b, 7);
    EXPECT_TRUE(peer_closed(b));
    close(a);
    close(b);

    // A disconnected event whose callback frees the slot leaves it usable at once.
    close(c);
    // Three connected events, two data events from "nest" and "kick1", and one disconnected event
    // for c. Clients a and b were dropped by the server itself, which raises no disconnected
    // event.
    ASSERT_TRUE(runner.wait_events(3 + 2 + 1));
    // The pause lets the disconnect made in the callback take effect before new peers ask for
    // slots.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<int> again;
    for (uint32_t expected = 0; expected < 3; ++expected) {
        uint32_t id = 99;
        again.push_back(vdsp_peer("cb", 10001, &id));
        // All three slots must be free again for the ids to come out as 0, 1 and 2.
        EXPECT_EQ(id, expected);
    }
    for (int fd : again) close(fd);
    runner.stop();  // the callback refers to this scope's locals
}

TEST(TransportServer, FloodingClientDoesNotHoldProcess) {
    LogRecorder log;
    Block block(TRANSPORT_SERVER_STORAGE_SIZE(2));
    transport_server_t* server = nullptr;
    ASSERT_EQ(transport_server_create(&server, "zelvo-vdsp://flood", 2, block.data, block.size,
                                      &LogRecorder::callback, &log),
              0);
    int fd = raw_connect("flood");
    ASSERT_GE(fd, 0);
    uint32_t mode = 10001;
    // The mode is already waiting when the server is first processed, so a single call completes
    // the handshake. The helper used elsewhere would block here, because this thread is the one
    // that processes.
    write_all(fd, &mode, 4);
    ASSERT_EQ(transport_server_process(server, &noop_callback, nullptr), 0);
    uint32_t id = 99;
    ASSERT_TRUE(read_u32(fd, &id));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<uint8_t> bytes(4096, 0x55);
        while (!stop) write_all(fd, bytes.data(), bytes.size());
    });
    // Each call returns although the peer never stops; the rest stays ready for the wait.
    transport_wait_object_t* wait = transport_server_get_wait_object(server);
    // Each round checks two things: process returns although data keeps coming, and the wait
    // reports the server ready again, so what was left unread is not forgotten.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(transport_server_process(server, &noop_callback, nullptr), 0);
        EXPECT_EQ(transport_wait(&wait, 1, 1000000, nullptr), 0);
    }
    // The flag is set first, so that a write released by the shutdown finds it and the loop ends.
    // The descriptor is closed after the join, when the thread can no longer use it.
    stop = true;
    shutdown(fd, SHUT_RDWR);  // ends a send that blocks on the full socket
    flood.join();
    close(fd);
    transport_server_destroy(server);
}

TEST(TransportServerSocketLayer, ListensOnIpv4AndWaitsForReadiness) {
    LogRecorder log;
    server_slot_t slot;
    server_t server;
    // Drives the layer below the transport calls directly, with a single slot supplied by the
    // test.
    server_init(&server, &slot, 1, &LogRecorder::callback, &log);
    ASSERT_EQ(server_listen_ip_socket(&server, "127.0.0.1", "4460"), 0);
    EXPECT_EQ(server_wait(&server, 0), 2);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4460);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This returns without an accept, as the kernel finishes the handshake from the listen queue.
    // The pending connection is what makes the next wait succeed.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(server_wait(&server, 1000), 0);
    int index = -1;
    bool more = false;
    server_accept_one(&server, &index, &more);
    // The index started at -1, so 0 shows that the connection was put into the only slot.
    EXPECT_EQ(index, 0);
    close(fd);
    server_close(&server);
    EXPECT_TRUE(log.snapshot().empty());

    // The same structures are set up again after the close. The service name cannot be resolved,
    // so the listen fails before there is a socket, and listen_fd must still be -1.
    server_init(&server, &slot, 1, &LogRecorder::callback, &log);
    EXPECT_EQ(server_listen_ip_socket(&server, "127.0.0.1", "no-such-service"), 1);
    EXPECT_EQ(log.count_containing("Error finding network interface: "), 1u);
    EXPECT_EQ(log.count_containing("in function \"server_listen_ip_socket\""), 1u);
    EXPECT_EQ(server.listen_fd, -1);
}

// ---- non-blocking sends, handshake deadline, per-user share ---------------------------------

// The partial send writes what the socket takes in one call and never waits; watching write
// readiness makes the server's wait object report when the peer has read again.
TEST(TransportServer, PartialSendTakesWhatTheSocketHoldsAndWritabilityWakesTheWait) {
    ServerRunner runner("zelvo-vdsp://partial", 2);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    uint32_t id = 0;
    int peer = vdsp_peer("partial", 10002, &id);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(runner.wait_events(1));
    runner.stop();  // from here on this thread is the server's owner

    auto bytes = pattern(8 << 20);
    size_t sent = 0;
    ASSERT_EQ(
        transport_server_send_partial(runner.server, bytes.data(), bytes.size(), (int)id, &sent),
        TRANSPORT_ERROR_NO_ERROR);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, bytes.size());
    // Starts at 1, so the 0 expected below must have been written by the call. A full socket is
    // reported as success with nothing taken, and the caller has to look at the count.
    size_t more = 1;
    ASSERT_EQ(transport_server_send_partial(runner.server, bytes.data() + sent, bytes.size() - sent,
                                            (int)id, &more),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(more, 0u);  // full: nothing taken, no wait

    ASSERT_EQ(transport_server_watch_writable(runner.server, (int)id, true),
              TRANSPORT_ERROR_NO_ERROR);
    transport_wait_object_t* objects[1] = {transport_server_get_wait_object(runner.server)};
    int index = -1;
    // The peer has sent nothing and its buffer is still full, so neither reading nor writing can
    // make the server ready. A success further down must then come from the room the peer made.
    EXPECT_EQ(transport_wait(objects, 1, 0, &index), TRANSPORT_ERROR_TIMED_OUT);
    // Reads exactly what was counted as sent, which frees the buffer and also checks that the
    // count matches the bytes that arrived.
    EXPECT_EQ(read_exact(peer, sent, 10000),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + (long)sent));
    EXPECT_EQ(transport_wait(objects, 1, 10000000, &index), TRANSPORT_ERROR_NO_ERROR);
    // With the watch left on, the wait would report ready for as long as the socket has room, even
    // with nothing to send.
    ASSERT_EQ(transport_server_watch_writable(runner.server, (int)id, false),
              TRANSPORT_ERROR_NO_ERROR);

    close(peer);
    // A peer that left: the next write fails instead of waiting.
    transport_error_t result = TRANSPORT_ERROR_NO_ERROR;
    // A write may still be accepted before the closed peer is noticed, so several attempts are
    // allowed, and the limit keeps the loop finite. The runner is stopped, so only the write
    // itself can find out.
    for (int i = 0; i < 100 && result == TRANSPORT_ERROR_NO_ERROR; ++i)
        result = transport_server_send_partial(runner.server, bytes.data(), 4096, (int)id, &more);
    EXPECT_EQ(result, TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(transport_server_send_partial(runner.server, bytes.data(), 1, 1, &more),
              TRANSPORT_ERROR_CONNECTION_FAILED);  // a free slot
}

// A connection that never says its mode is closed once its handshake deadline passed; a
// connection that completed its handshake is left alone.
TEST(TransportServer, HandshakeDeadlineClosesSilentPeersOnly) {
    ServerRunner runner("zelvo-vdsp://deadline", 4);
    ASSERT_EQ(runner.create_result, 0);
    // Starts at 0, which differs from the -1 that stands for no pending deadline, so the call must
    // have written it.
    long left_us = 0;
    ASSERT_EQ(transport_server_next_deadline(runner.server, &left_us), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(left_us, -1);  // no limit set
    ASSERT_EQ(transport_server_set_handshake_timeout(runner.server, 200000),
              TRANSPORT_ERROR_NO_ERROR);
    // The negative value is refused and the 200 ms set before it stay in force; the close of the
    // silent peer below depends on them.
    EXPECT_EQ(transport_server_set_handshake_timeout(runner.server, -1),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    runner.start();
    uint32_t id = 0;
    int talker = vdsp_peer("deadline", 10001, &id);
    ASSERT_GE(talker, 0);
    int silent = raw_connect("deadline");
    ASSERT_GE(silent, 0);
    // The talker connected before the silent peer. Once the silent one has been closed for its
    // age, the talker is older than the limit too, and the data it sends next shows that it was
    // spared.
    EXPECT_TRUE(peer_closed(silent, 10000));
    close(silent);
    write_all(talker, "ok", 2);
    ASSERT_TRUE(runner.wait_events(2));
    EXPECT_EQ(runner.data_of((int)id), std::vector<uint8_t>({'o', 'k'}));
    // The silent peer never finished its handshake, so it must not appear here as disconnected
    // either.
    for (const Event& e : runner.events()) EXPECT_NE(e.type, TRANSPORT_SERVER_EVENT_DISCONNECTED);
    {
        std::lock_guard<std::mutex> lock(runner.owner);
        ASSERT_EQ(transport_server_next_deadline(runner.server, &left_us),
                  TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(left_us, -1);  // only a completed handshake is left
    }
    close(talker);
}

namespace {

// Child side of the per-user test, after fork: raw system calls only. Connects `count`
// client-service connections and writes one byte per connection to `report` (1 when it got
// its id, 0 when it was closed), then holds them until `hold` is closed.
[[noreturn]] void connect_as_other_user(const char* name, int count, int report, int hold) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. A separate exit code marks this failure for the parent, which expects 0.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fds[8];
    for (int i = 0; i < count && i < 8; ++i) {
        fds[i] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        memset(&address, 0, sizeof address);
        // The memset left the first path byte zero, which marks an abstract name, so the name
        // itself is copied in from the second byte.
        address.sun_family = AF_UNIX;
        const size_t name_length = strlen(name);
        memcpy(address.sun_path + 1, name, name_length);
        // The length covers the leading NUL and the name, nothing more. Every byte counts in an
        // abstract name, so passing the full structure size would address a different, zero-padded
        // one.
        const socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name_length);
        char ok = 0;
        uint32_t mode = 10001, reply = 0;
        if (connect(fds[i], reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            send(fds[i], &mode, 4, MSG_NOSIGNAL) == 4) {
            pollfd p{fds[i], POLLIN, 0};
            // A connection that the server closes also wakes the poll, but then recv returns 0 and
            // ok stays 0. MSG_WAITALL keeps a reply that arrives in parts from being taken for a
            // refusal.
            if (poll(&p, 1, 5000) == 1 && recv(fds[i], &reply, 4, MSG_WAITALL) == 4) ok = 1;
        }
        if (write(report, &ok, 1) != 1) _exit(3);
    }
    char byte;
    // Blocks until the last write end of the pipe is closed, which keeps the connections open
    // while the parent checks the server.
    while (read(hold, &byte, 1) > 0) {
    }
    // Leaves without running exit handlers or flushing buffers copied from the parent, which
    // belong to the test program.
    _exit(0);
}

}  // namespace

// One peer user holds at most its share of the slots; root keeps getting in, and the peer
// credentials of every connection can be read.
TEST(TransportServer, OneUserIsLimitedToItsShareOfTheSlots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ServerRunner runner("zelvo-vdsp://share", 4);
    ASSERT_EQ(runner.create_result, 0);
    ASSERT_EQ(transport_server_set_user_share(runner.server, 2, 12345), TRANSPORT_ERROR_NO_ERROR);
    runner.start();
    int report[2], hold[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    // The runner's thread exists only in the parent, and a lock it holds at this moment would stay
    // locked forever in the child. The child therefore keeps to plain system calls.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // If the child kept its own copy of the write end, its final read would never see the pipe
        // close and it would not exit.
        close(hold[1]);
        connect_as_other_user("share", 3, report[1], hold[0]);
    }
    // With this copy closed, the loop below sees the end of the pipe if the child dies early,
    // instead of waiting for bytes that cannot come.
    close(report[1]);
    close(hold[0]);
    std::string results;
    char byte;
    while (results.size() < 3 && readable(report[0], 10000) && read(report[0], &byte, 1) == 1)
        results.push_back(byte ? '1' : '0');
    // The share is two slots, so the first two connections get an id and the third is closed,
    // although the server still has two free slots.
    EXPECT_EQ(results, "110");
    EXPECT_EQ(runner.log.count_containing("too many connections of one user"), 1u);

    uint32_t id = 0;
    int root_peer = vdsp_peer("share", 10001, &id);  // root is never limited
    EXPECT_GE(root_peer, 0);
    ASSERT_TRUE(runner.wait_events(3));
    {
        std::lock_guard<std::mutex> lock(runner.owner);
        // Starts at 1, which is neither root nor 65534, so a lookup that left it unwritten on the
        // first event would match neither check.
        uint32_t uid = 1;
        int others = 0;
        for (const Event& e : runner.events()) {
            if (e.type != TRANSPORT_SERVER_EVENT_CONNECTED) continue;
            ASSERT_EQ(transport_server_get_peer_uid(runner.server, e.client_id, &uid), 0);
            others += uid == 65534 ? 1 : 0;
            if (e.client_id == (int)id) {
                EXPECT_EQ(uid, 0u);
            }
        }
        // Only completed connections raise an event, so the refused third one is not counted.
        EXPECT_EQ(others, 2);
        EXPECT_EQ(transport_server_get_peer_uid(runner.server, 3, &uid),
                  TRANSPORT_ERROR_CONNECTION_FAILED);  // never used
    }
    // Closing this end lets the child finish. The waitpid below would otherwise block, because the
    // child holds its connections until the pipe closes.
    close(hold[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(report[0]);
    if (root_peer >= 0) close(root_peer);
}

// A peer that keeps connecting to a full server does not get a log line per attempt.
TEST(TransportServer, RefusalsOfAFullServerAreLoggedAtMostOnceASecond) {
    ServerRunner runner("zelvo-vdsp://storm", 1);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();
    uint32_t id = 0;
    int holder = vdsp_peer("storm", 10001, &id);
    ASSERT_GE(holder, 0);
    for (int i = 0; i < 50; ++i) {
        int refused = raw_connect("storm");
        ASSERT_GE(refused, 0);
        // Waiting for each close ensures that the server has handled the attempt, so all 50
        // refusals have happened before the lines are counted.
        EXPECT_TRUE(peer_closed(refused));
        close(refused);
    }
    const size_t lines = runner.log.count_containing("all slots occupied");
    // At least one line proves that refusals are logged at all. The upper bound leaves room for a
    // slow run of several seconds, yet stays far below one line for each of the 50 attempts.
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 10u);
    close(holder);
}

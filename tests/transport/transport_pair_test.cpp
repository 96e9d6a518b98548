// This project's client and server talking to each other over every local scheme and mode.
#include <gtest/gtest.h>

#include "transport_test_util.h"

using namespace transport_test;

namespace {

// Gathers the bytes of several receive calls, since one call may deliver only part of what the
// server sent.
struct Collected {
    std::vector<uint8_t> bytes;
};

bool collect(const void* data, size_t size, void* user) {
    auto* c = static_cast<Collected*>(user);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    c->bytes.insert(c->bytes.end(), bytes, bytes + size);
    return true;
}

// 13 * 256 is a multiple of 256, so without the i / 509 term the bytes would repeat every 256.
// With seed 1, byte 0 is 1 and byte 4096 is 1 + 0 + 8 = 9, so a swapped or repeated 4096-byte
// block shows up.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = (uint8_t)(seed + i * 13 + i / 509);
    return bytes;
}

// reports_pid says what the connected event must carry: this process's id when true, 0 when false.
struct PairCase {
    const char* server_url;
    const char* client_url;
    transport_mode_t mode;
    bool reports_pid;
};

class TransportPair : public ::testing::TestWithParam<PairCase> {};

}  // namespace

TEST_P(TransportPair, HandshakeDataBothWaysAndDisconnect) {
    const PairCase& pair = GetParam();
    ServerRunner runner(pair.server_url, 3);
    ASSERT_EQ(runner.create_result, 0);
    runner.start();

    // Two clients, so the second one's id shows the slot index is what comes back.
    Block first_block(TRANSPORT_CLIENT_STORAGE_SIZE), second_block(TRANSPORT_CLIENT_STORAGE_SIZE);
    // Both clients log into this one recorder, so the count at the end of the test covers them
    // together.
    LogRecorder log;
    transport_client_t* first = nullptr;
    transport_client_t* second = nullptr;
    ASSERT_EQ(
        transport_client_create(&first, pair.client_url, pair.mode, 1000000, nullptr, nullptr,
                                first_block.data, first_block.size, &LogRecorder::callback, &log),
        0);
    // The poll callback is a plain function pointer, so its lambda can't capture; the counter
    // travels through the user pointer. How often it runs depends on timing, hence the lower bound
    // of 1.
    int polls = 0;
    ASSERT_EQ(transport_client_create(
                  &second, pair.client_url, pair.mode, 1000000,
                  [](void* user) { ++*static_cast<int*>(user); }, &polls, second_block.data,
                  second_block.size, &LogRecorder::callback, &log),
              0);
    EXPECT_GE(polls, 1);
    // -2 is neither expected id, so a call that returned 0 without writing its result would be
    // noticed.
    int first_id = -2, second_id = -2;
    ASSERT_EQ(transport_client_get_server_side_client_id(first, &first_id), 0);
    ASSERT_EQ(transport_client_get_server_side_client_id(second, &second_id), 0);
    EXPECT_EQ(first_id, 0);
    EXPECT_EQ(second_id, 1);
    // Both connected events must be recorded before events() is indexed with 0 and 1 below.
    ASSERT_TRUE(runner.wait_events(2));
    for (int i = 0; i < 2; ++i) {
        Event connected = runner.events()[i];
        EXPECT_EQ(connected.type, TRANSPORT_SERVER_EVENT_CONNECTED);
        EXPECT_EQ(connected.client_id, i);
        EXPECT_EQ(connected.mode, (int)pair.mode);
        // Client and server live in the same process here, so a reported process id has to equal
        // getpid().
        EXPECT_EQ(connected.pid, pair.reports_pid ? (int)getpid() : 0);
    }

    // Client to server: larger than one chunk, reassembled from data events.
    auto upstream = pattern(10000, 1);
    ASSERT_EQ(transport_client_send(second, upstream.data(), upstream.size(), 1000000), 0);
    // Polls for at most 300 * 10 ms = 3 s. Running out of time is not an error here; the
    // comparison below then fails and shows what arrived.
    for (int i = 0; i < 300 && runner.data_of(1).size() < upstream.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runner.data_of(1), upstream);
    EXPECT_TRUE(runner.data_of(0).empty());

    // Server to client.
    auto downstream = pattern(10000, 2);
    {
        // The runner is still serving, so calls made on its server from this thread hold the owner
        // lock.
        std::lock_guard<std::mutex> lock(runner.owner);
        ASSERT_EQ(
            transport_server_send(runner.server, downstream.data(), downstream.size(), 0, 1000000),
            0);
    }
    Collected received;
    // The second client comes first on purpose: index 1 then proves that the wait names the ready
    // entry, and the later wait can pass a count of 1 to leave out the destroyed first client.
    transport_wait_object_t* wait[] = {transport_client_get_wait_object(second),
                                       transport_client_get_wait_object(first)};
    while (received.bytes.size() < downstream.size()) {
        int index = -1;
        ASSERT_EQ(transport_wait(wait, 2, 2000000, &index), 0);
        ASSERT_EQ(index, 1);  // only the first client has data
        ASSERT_EQ(transport_client_receive(first, &collect, &received), 0);
    }
    EXPECT_EQ(received.bytes, downstream);

    // A destroyed client is a disconnected event for its slot.
    EXPECT_EQ(transport_client_destroy(first), 0);
    // Destroying twice succeeds both times. The client's storage is first_block, which outlives
    // both calls.
    EXPECT_EQ(transport_client_destroy(first), 0);
    for (int i = 0; i < 300; ++i) {
        auto events = runner.events();
        if (events.back().type == TRANSPORT_SERVER_EVENT_DISCONNECTED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto events = runner.events();
    EXPECT_EQ(events.back().type, TRANSPORT_SERVER_EVENT_DISCONNECTED);
    EXPECT_EQ(events.back().client_id, 0);

    // The server ends the other connection: the client sees the peer closed.
    {
        std::lock_guard<std::mutex> lock(runner.owner);
        EXPECT_EQ(transport_server_disconnect_client(runner.server, 1), 0);
    }
    // A closed peer makes the wait return 0 instead of timing out; the receive after it is what
    // reports the failure, as 4.
    ASSERT_EQ(transport_wait(wait, 1, 2000000, nullptr), 0);
    Collected none;
    EXPECT_EQ(transport_client_receive(second, &collect, &none), 4);
    EXPECT_EQ(transport_client_send(second, "x", 1, 100000), 4);
    transport_client_destroy(second);
    // The single line comes from the failed receive on the second client; the successful receives
    // on the first one logged nothing.
    EXPECT_EQ(log.count_containing("in function \"transport_client_receive\""), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EverySchemeAndMode, TransportPair,
    ::testing::Values(
        PairCase{"zelvo-vdsp://pair", "zelvo-vdsp://pair", TRANSPORT_MODE_VDSP_COMMAND, false},
        PairCase{"zelvo-vdsp://pair", "zelvo-vdsp://pair", TRANSPORT_MODE_VDSP_SUBSCRIPTION, false},
        PairCase{"zelvo-prp://pair", "zelvo-prp://pair", TRANSPORT_MODE_PRP_COMMAND, true},
        PairCase{"zelvo-prp://pair", "zelvo-prp://pair", TRANSPORT_MODE_PRP_SUBSCRIPTION, true}),
    [](const ::testing::TestParamInfo<PairCase>& info) {
        // The prefix and the mode number together give each of the four cases its own name, which
        // gtest requires.
        return std::string(info.param.reports_pid ? "prp_" : "vdsp_") +
               std::to_string((int)info.param.mode);
    });

TEST(TransportPairRefusals, ModeTheServerDoesNotSpeakFailsTheHandshake) {
    struct Case {
        const char* server_url;
        const char* client_url;
        transport_mode_t mode;
    } cases[] = {
        {"zelvo-vdsp://mix", "zelvo-vdsp://mix", TRANSPORT_MODE_PRP_COMMAND},
        {"zelvo-prp://mix", "zelvo-prp://mix", TRANSPORT_MODE_VDSP_COMMAND},
        {"zelvo-vdsp://ZELVOPRP-mix", "zelvo-prp://mix", TRANSPORT_MODE_PRP_COMMAND},
    };
    for (auto& test_case : cases) {
        ServerRunner runner(test_case.server_url, 2);
        ASSERT_EQ(runner.create_result, 0);
        runner.start();
        Block block(TRANSPORT_CLIENT_STORAGE_SIZE);
        LogRecorder log;
        transport_client_t* client = nullptr;
        EXPECT_EQ(
            transport_client_create(&client, test_case.client_url, test_case.mode, 500000, nullptr,
                                    nullptr, block.data, block.size, &LogRecorder::callback, &log),
            4)
            << test_case.server_url << " " << test_case.mode;
        // A failed handshake still hands out the client, so it's destroyed below while its block
        // is in scope.
        EXPECT_NE(client, nullptr);
        // The server is stopped before the events are read, so none can be added after the check.
        runner.stop();
        EXPECT_TRUE(runner.events().empty());
        transport_client_destroy(client);
    }
}

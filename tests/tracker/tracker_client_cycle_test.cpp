// Parts of the command cycle that the operation table does not reach: waiting on one's
// own through acquire_transports, replies too large for the copy area, the reuse of the
// parser's payload block, and time sync serialised with reconnects on another thread.
#include <gtest/gtest.h>

#include <new>

#include "tracker_client_fixture.h"

namespace tracker_client_test {
namespace {

class TrackerClientCycle : public SimFixture {};

TEST_F(TrackerClientCycle, AcquireTransportsHoldsTheConnectionUntilReleased) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    tracker_transports_t transports;
    ASSERT_EQ(tracker_acquire_transports(tracker_, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_NE(transports.connection, nullptr);
    EXPECT_NE(transports.wake_signal, nullptr);
    EXPECT_NE(transports.data_processed_signal, nullptr);
    tracker_transports_t again;
    EXPECT_EQ(tracker_acquire_transports(tracker_, &again), TRACKER_ERROR_OPERATION_FAILED);
    // While the lock is held for the caller, the processing side finds it busy.
    EXPECT_EQ(tracker_process_data(tracker_), TRACKER_ERROR_NO_ERROR);

    // A command from another thread raises the wake signal and waits for the release.
    std::atomic<bool> done{false};
    tracker_device_info_t info;
    std::thread command([&] {
        EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
        done = true;
    });
    transport_wait_object_t* wake[1] = {transports.wake_signal};
    EXPECT_EQ(transport_wait(wake, 1, 5000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(tracker_release_transports(tracker_), TRACKER_ERROR_NO_ERROR);
    command.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(tracker_release_transports(tracker_), TRACKER_ERROR_NO_ERROR);  // nothing held

    // A packet processed raises the data-processed signal.
    ASSERT_EQ(tracker_acquire_transports(tracker_, &transports), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_release_transports(tracker_), TRACKER_ERROR_NO_ERROR);
    sim_.notify(KV5_SIM_NOTIFY_CALIBRATION_ENTERED);
    ASSERT_TRUE(pump_until(tracker_, [&] { return received_.notification_count() == 1; }));
    transport_wait_object_t* processed[1] = {transports.data_processed_signal};
    EXPECT_EQ(transport_wait(processed, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
}

TEST_F(TrackerClientCycle, ReplyBeyondTheCopyAreaIsRefusedNotOverrun) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    kv5_sim_writer_t big;
    big.string(std::string(4000, 'a'))
        .string(std::string(4000, 'b'))
        .string(std::string(4000, 'c'))
        .string("d");
    sim_.set_reply(KV5_SIM_OP_DEVICE_INFO, big);
    tracker_device_info_t info;
    memset(&info, 0x5a, sizeof(info));
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(static_cast<unsigned char>(info.model[0]), 0x5au);
    // A reply that fits still goes through afterwards.
    sim_.clear_reply(KV5_SIM_OP_DEVICE_INFO);
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
}

TEST_F(TrackerClientCycle, PayloadWithoutABlockIsSkippedAndTheFramingKept) {
    // An allocator that has nothing for large payloads: the packet is lost, the stream is not.
    tracker_custom_alloc_t stingy;
    stingy.user = nullptr;
    stingy.malloc = [](void*, size_t size) -> void* {
        return size > 1024 ? nullptr : malloc(size);
    };
    stingy.free = [](void*, void* block) { free(block); };
    ASSERT_EQ(create(nullptr, nullptr, &stingy), TRACKER_ERROR_NO_ERROR);
    std::vector<uint8_t> pixels(40 * 50, 9);
    kv5_sim_row_t row;
    row.col_s64(1, 1000).col_u32(2, 8).col_u32(3, 40).col_u32(4, 50).col_blob(5, pixels.data(),
                                                                              pixels.size());
    sim_.set_stream_mode(KV5_SIM_STREAM_IMAGE, KV5_SIM_STREAM_ALWAYS);
    sim_.send_row(KV5_SIM_STREAM_IMAGE, row);
    sim_.set_model("after-image");
    tracker_device_info_t info;
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.model, "after-image");
}

TEST(TrackerClientPayloadCache, OneBlockIsKeptAndReplacedByALargerOne) {
    void* memory = aligned_alloc(TRACKER_MEMORY_ALIGNMENT, TRACKER_MEMORY_SIZE);
    memset(memory, 0, sizeof(tracker_yrb_t));
    tracker_yrb_t* t = new (memory) tracker_yrb_t();
    void* first = t->payload_alloc(20000);
    ASSERT_NE(first, nullptr);
    t->payload_free(first);
    void* second = t->payload_alloc(5000);
    EXPECT_EQ(second, first);  // the cached block serves the smaller payload
    // While the cached block is in use, another payload gets a block of its own.
    void* other = t->payload_alloc(3000);
    EXPECT_NE(other, first);
    t->payload_free(other);
    t->payload_free(second);
    void* third = t->payload_alloc(30000);
    ASSERT_NE(third, nullptr);
    t->payload_free(third);
    EXPECT_EQ(t->payload_alloc(25000), third);  // the 30000-byte block is the cache now
    t->payload_free(third);
    EXPECT_EQ(t->payload_alloc(TRACKER_MAX_PAYLOAD + 1u), nullptr);  // never allocated
    t->~tracker_yrb_t();
    free(memory);
}

int accept_timesync(void*, const tracker_timesync_t*) {
    return 1;
}

// A reconnect closes the time-sync connection under the time-sync lock, so an exchange
// runs wholly before it or wholly after it (on a new connection): every one succeeds.
TEST_F(TrackerClientCycle, TimeSyncAndReconnectOnTwoThreads) {
    void* memory = aligned_alloc(TRACKER_MEMORY_ALIGNMENT, TRACKER_MEMORY_SIZE);
    memory_.push_back(memory);
    tracker_config_t c = config();
    c.timesync = accept_timesync;
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &c, nullptr, nullptr, memory, TRACKER_MEMORY_SIZE, nullptr,
                             nullptr),
              TRACKER_ERROR_NO_ERROR);
    trackers_.push_back(tracker);
    std::atomic<bool> stop{false};
    std::atomic<int> synced{0};
    std::thread processing([&] {
        while (!stop.load()) {
            tracker_timesync_t sample;
            EXPECT_EQ(tracker_timesync(tracker, &sample), TRACKER_ERROR_NO_ERROR);
            synced.fetch_add(1);
        }
    });
    EXPECT_TRUE(eventually([&] { return synced.load() > 0; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(tracker_reconnect(tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    }
    const int before = synced.load();
    EXPECT_TRUE(eventually([&] { return synced.load() > before; }));
    stop = true;
    processing.join();
    EXPECT_TRUE(tracker_connections_are(1));
    tracker_timesync_t sample;
    EXPECT_EQ(tracker_timesync(tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_timesync(tracker, nullptr), TRACKER_ERROR_INTERNAL);
}

}  // namespace
}  // namespace tracker_client_test

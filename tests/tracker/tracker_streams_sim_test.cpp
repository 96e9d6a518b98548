// Streams, notifications and time synchronisation of the tracker client against
// the simulated kv5 tracker over real sockets: every record must hold the
// values the simulator sent with its own encoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../sim/kv5/kv5_sim.h"
#include "tracker/tracker.h"

namespace {

// Runs a real tracker client against a simulated device and checks that streamed records,
// notifications and time sync samples arrive with the values the simulator was given. The client's
// callbacks copy what they receive into one shared record under its mutex, and the tests read it
// back under the same mutex. The fixture starts the simulator, then creates the client on its URL.
// Stream data moves only while a test pumps the client, so a test sets the simulated values first,
// starts the stream, pumps until enough has arrived and then compares. The mutex is not recursive
// and must be free whenever the client may call back.
struct Store {
    std::mutex mutex;
    int verdict = 1;  // what the gaze receiver answers
    std::vector<tracker_gaze_data_t> gaze;
    std::vector<tracker_wearable_data_t> wearable;
    std::vector<tracker_presence_data_t> presence;
    std::vector<tracker_image_data_t> images;
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<tracker_notification_t> notifications;
    std::vector<tracker_timesync_t> timesync;
    std::vector<std::string> log;
};

// The callbacks are lambdas without captures so that they convert to plain function pointers; the
// user pointer is their only way to the fixture's data.
Store* store(void* user) {
    return static_cast<Store*>(user);
}

class StreamsAgainstSim : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus counter keeps names distinct between test processes running in parallel
        // and between tests of one process.
        name_ = "trkstreams" + std::to_string(getpid()) + "n" + std::to_string(counter_++);
        ASSERT_EQ(sim_.start(name_), KV5_SIM_OK);
        // Zeroing leaves every setting not assigned below at zero or null, and snprintf always
        // terminates the URL, cutting it if it does not fit.
        memset(&config_, 0, sizeof config_);
        snprintf(config_.url, sizeof config_.url, "%s", sim_.url().c_str());
        config_.user = &store_;
        config_.gaze = [](void* u, const tracker_gaze_data_t* d) {
            std::lock_guard<std::mutex> lock(store(u)->mutex);
            // The record is stored before the verdict is returned, so a refused record still shows
            // up in the gaze list.
            store(u)->gaze.push_back(*d);
            return store(u)->verdict;
        };
        config_.wearable = [](void* u, const tracker_wearable_data_t* d) {
            std::lock_guard<std::mutex> lock(store(u)->mutex);
            store(u)->wearable.push_back(*d);
            return 1;
        };
        config_.presence = [](void* u, const tracker_presence_data_t* d) {
            std::lock_guard<std::mutex> lock(store(u)->mutex);
            store(u)->presence.push_back(*d);
            return 1;
        };
        config_.image = [](void* u, const tracker_image_data_t* d, const void* px) {
            std::lock_guard<std::mutex> lock(store(u)->mutex);
            store(u)->images.push_back(*d);
            const uint8_t* b = static_cast<const uint8_t*>(px);
            // The pixels are copied because the test reads them after the callback has returned.
            // Both vectors grow together, so an index into one is valid in the other.
            store(u)->pixels.emplace_back(b, b + d->data_size);
            return 1;
        };
        config_.notification = [](void* u, const tracker_notification_t* d) {
            std::lock_guard<std::mutex> lock(store(u)->mutex);
            store(u)->notifications.push_back(*d);
            return 1;
        };
        config_.timesync = [](void* u, const tracker_timesync_t* d) {
            std::lock_guard<std::mutex> lock(store(u)->mutex);
            store(u)->timesync.push_back(*d);
            return 1;
        };
        log_.user = &store_;
        // The log has its own user pointer and is set up before the client is created, so messages
        // written during creation are kept too.
        log_.fn = [](void* u, tracker_log_level_t, const char* text) {
            std::lock_guard<std::mutex> lock(store(u)->mutex);
            store(u)->log.push_back(text);
        };
        // The client lives in this caller-owned block, which has to outlast it. std::aligned_alloc
        // expects a size that is a multiple of the alignment, so the two constants must keep that
        // relation.
        memory_ = std::aligned_alloc(TRACKER_MEMORY_ALIGNMENT, TRACKER_MEMORY_SIZE);
        ASSERT_EQ(tracker_create(&tracker_, &config_, nullptr, &log_, memory_, TRACKER_MEMORY_SIZE,
                                 nullptr, nullptr),
                  TRACKER_ERROR_NO_ERROR);
    }
    // Runs even when an assertion ended SetUp early, which is why both pointers start as null. The
    // client goes first, while its memory and the simulator still exist.
    void TearDown() override {
        if (tracker_ != nullptr) tracker_destroy(tracker_);
        std::free(memory_);
        sim_.stop();
    }

    // Runs the processing side until the condition holds; false after the
    // deadline.
    bool pump_until(const std::function<bool(Store&)>& done, int timeout_ms = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            {
                // The lock ends before processing starts: a callback made on this thread would
                // otherwise wait for it forever.
                std::lock_guard<std::mutex> lock(store_.mutex);
                if (done(store_)) return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            tracker_time_out_info_t info{};
            // The result of the wait is ignored; processing follows in either case and the loop's
            // own deadline bounds the total time.
            tracker_wait_for_data(tracker_, 20000, &info, nullptr);
            // Overwritten each round, so it holds only the latest result; an error is lost if a
            // later round succeeds.
            last_process_ = tracker_process_data(tracker_);
        }
    }

    // Takes the mutex itself, so call it only when the caller does not hold it.
    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(store_.mutex);
        for (const std::string& line : store_.log)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    // Static because the test framework builds a new fixture object for each test, which would
    // restart an ordinary member at zero.
    static int counter_;
    std::string name_;
    kv5_sim_t sim_;
    Store store_;
    tracker_config_t config_;
    tracker_custom_log_t log_;
    void* memory_ = nullptr;
    tracker_t* tracker_ = nullptr;
    tracker_error_t last_process_ = TRACKER_ERROR_NO_ERROR;
};

int StreamsAgainstSim::counter_ = 0;

// The tolerance is absolute. Floats near 20 are about 0.000002 apart, so a few steps of rounding
// pass; from 128 upwards neighbours are at least 0.000015 apart and only equal floats pass.
void expect3(const tracker_point3d_t& got, const float want[3], const char* what) {
    EXPECT_NEAR(got.x, want[0], 1e-5) << what;
    EXPECT_NEAR(got.y, want[1], 1e-5) << what;
    EXPECT_NEAR(got.z, want[2], 1e-5) << what;
}

void expect2(const tracker_point2d_t& got, const float want[2], const char* what) {
    EXPECT_NEAR(got.x, want[0], 1e-5) << what;
    EXPECT_NEAR(got.y, want[1], 1e-5) << what;
}

// The label is printed with each failure, since both eyes go through the same checks.
void expect_eye(const tracker_gaze_eye_t& got, const kv5_sim_gaze_eye_t& want, const char* eye) {
    expect3(got.points3d[0], want.first, eye);
    expect3(got.points3d[1], want.second, eye);
    expect3(got.points3d[2], want.third, eye);
    expect2(got.gaze_point, want.point, eye);
    EXPECT_NEAR(got.value, want.value, 1e-4) << eye;
    EXPECT_EQ(got.validity, want.validity) << eye;
}

TEST_F(StreamsAgainstSim, GazeOnAKnownPatternCarriesEveryColumn) {
    kv5_sim_gaze_t tmpl = kv5_sim_default_gaze();
    // Different validities for the two eyes make a swap of left and right fail.
    tmpl.left.validity = 1;
    tmpl.right.validity = 3;
    kv5_sim_pattern_t pattern;
    pattern.kind = KV5_SIM_PATTERN_CIRCLE;
    sim_.set_gaze_template(tmpl);
    sim_.set_gaze_pattern(pattern);
    sim_.set_gaze_columns(kv5_sim_gaze_columns_all());
    sim_.set_clock_offset_us(5000000);
    // Template, pattern, columns and clock offset are all in place before the start, so even the
    // first record can be checked against them.
    ASSERT_EQ(tracker_gaze_start(tracker_), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until([](Store& s) { return s.gaze.size() >= 3; }));
    ASSERT_EQ(tracker_gaze_stop(tracker_), TRACKER_ERROR_NO_ERROR);
    std::lock_guard<std::mutex> lock(store_.mutex);
    for (const tracker_gaze_data_t& g : store_.gaze) {
        // The expected record is computed from the timestamp the received one carries, so the
        // check depends neither on the sending rate nor on which samples arrived. Records beyond
        // the three waited for are checked as well.
        const kv5_sim_gaze_t want = kv5_sim_gaze_at(pattern, tmpl, g.timestamp);
        expect_eye(g.left, want.left, "left");
        expect_eye(g.right, want.right, "right");
        expect2(g.point2d_28, want.point28, "column 28");
        EXPECT_EQ(g.number_27, want.col27);
        // These columns are optional, so presence is checked apart from the value; a missing
        // column could otherwise pass when the expected number is zero.
        const std::pair<tracker_optional_u32_t, uint32_t> numbers[] = {{g.column_14, want.col14},
                                                                       {g.column_17, want.col17},
                                                                       {g.column_20, want.col20},
                                                                       {g.column_21, want.col21},
                                                                       {g.column_22, want.col22}};
        for (const auto& n : numbers) {
            EXPECT_EQ(n.first.present, 1u);
            EXPECT_EQ(n.first.value, n.second);
        }
        EXPECT_EQ(g.column_23.present, 1u);
        expect3(g.column_23.point, want.col23, "column 23");
        EXPECT_EQ(g.column_24.present, 1u);
        expect3(g.column_24.point, want.col24, "column 24");
    }
}

TEST_F(StreamsAgainstSim, WearablePresenceAndAnEightBitImage) {
    kv5_sim_wearable_t w;
    w.timestamp_us = 777;
    w.col14 = 14;
    w.col15 = 15;
    // Opposite signs, and a different point for each eye, expose swapped eyes or swapped points.
    const float lp[3] = {1.5f, 2.5f, 3.5f}, rp[3] = {-1.5f, -2.5f, -3.5f};
    memcpy(w.left.first, lp, sizeof lp);
    memcpy(w.right.second, rp, sizeof rp);
    w.left.first_validity = 1;
    w.right.second_validity = 1;
    w.left.value1 = 0.25f;
    w.right.value2 = 0.75f;
    w.left.point[0] = 0.125f;
    w.right.point[1] = 0.875f;
    const float c18[3] = {18, 18.5f, 19}, c20[3] = {20, 20.5f, 21};
    memcpy(w.col18, c18, sizeof c18);
    memcpy(w.col20, c20, sizeof c20);
    // These two numbers come back as the validities of columns 18 and 20. Column 20 is sent with 0
    // and must still be reported as present, so presence and validity are separate facts.
    w.col19 = 1;
    w.col21 = 0;
    sim_.set_wearable(w);
    sim_.set_presence(2);
    kv5_sim_image_t image;
    image.width = 64;
    image.height = 48;
    image.bits_per_pixel = 8;
    image.pixels.resize(64 * 48);
    // The cast wraps at 256: pixel 20 gives 260 and is stored as 4. Since 13 is odd, 256
    // consecutive pixels all differ, so a shifted or shortened image does not match.
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = (uint8_t)(i * 13);
    sim_.set_image(image);
    ASSERT_EQ(tracker_wearable_start(tracker_), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_presence_start(tracker_), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_image_start(tracker_), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until(
        [](Store& s) { return !s.wearable.empty() && !s.presence.empty() && !s.images.empty(); }));
    std::lock_guard<std::mutex> lock(store_.mutex);
    const tracker_wearable_data_t& got = store_.wearable[0];
    EXPECT_EQ(got.timestamp, 777);
    EXPECT_EQ(got.number_14, 14u);
    EXPECT_EQ(got.number_15, 15u);
    expect3(got.left.first_point, lp, "left first");
    EXPECT_EQ(got.left.first_point_validity, 1u);
    expect3(got.right.second_point, rp, "right second");
    EXPECT_EQ(got.right.second_point_validity, 1u);
    EXPECT_FLOAT_EQ(got.left.first_value, 0.25f);
    EXPECT_FLOAT_EQ(got.right.second_value, 0.75f);
    EXPECT_FLOAT_EQ(got.left.point2d.x, 0.125f);
    EXPECT_FLOAT_EQ(got.right.point2d.y, 0.875f);
    EXPECT_EQ(got.column_18_present, 1u);
    EXPECT_EQ(got.column_18_validity, 1u);
    expect3(got.column_18_point, c18, "column 18");
    EXPECT_EQ(got.column_20_present, 1u);
    EXPECT_EQ(got.column_20_validity, 0u);
    expect3(got.column_20_point, c20, "column 20");
    EXPECT_EQ(store_.presence[0].presence, 2);
    const tracker_image_data_t& img = store_.images[0];
    EXPECT_EQ(img.bits_per_pixel, 8u);
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 48u);
    // One byte per pixel: 64 times 48 is 3072 bytes.
    EXPECT_EQ(img.data_size, 64u * 48u);
    EXPECT_EQ(store_.pixels[0], image.pixels);
}

TEST_F(StreamsAgainstSim, EveryNotificationTypeIsDelivered) {
    const uint32_t types[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (uint32_t type : types) {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(store_.mutex);
            // Counted before sending, so the wait below can end only on a notification that
            // arrived afterwards.
            before = store_.notifications.size();
        }
        ASSERT_EQ(sim_.notify_type(type), KV5_SIM_OK) << type;
        ASSERT_TRUE(pump_until([before](Store& s) { return s.notifications.size() > before; }))
            << "type " << type;
        std::lock_guard<std::mutex> lock(store_.mutex);
        EXPECT_EQ(store_.notifications.back().type, type);
    }
    // The values come from the simulator's state.
    sim_.set_frequencies(120, 60, false);
    sim_.notify(KV5_SIM_NOTIFY_FREQUENCIES);
    sim_.notify(KV5_SIM_NOTIFY_DISPLAY_AREA);
    // The loop sent 16 types, one per round, filling indexes 0 to 15; these two follow at 16 and
    // 17 in the order sent. Changing the list of types means changing 18, 16 and 17 too.
    ASSERT_TRUE(pump_until([](Store& s) { return s.notifications.size() >= 18; }));
    std::lock_guard<std::mutex> lock(store_.mutex);
    const tracker_notification_t& freq = store_.notifications[16];
    EXPECT_EQ(freq.type, (uint32_t)TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED);
    EXPECT_FLOAT_EQ(freq.value.f32, 120.0f);
    const tracker_notification_t& area = store_.notifications[17];
    const kv5_sim_display_area_t want = sim_.display_area();
    EXPECT_EQ(area.value_kind, (uint32_t)TRACKER_NOTIFICATION_VALUE_DISPLAY_AREA);
    // A different coordinate is taken from each corner, so the three checks together cover x, y
    // and z.
    EXPECT_FLOAT_EQ(area.value.display_area.top_left.x, want.top_left.x);
    EXPECT_FLOAT_EQ(area.value.display_area.top_right.y, want.top_right.y);
    EXPECT_FLOAT_EQ(area.value.display_area.bottom_left.z, want.bottom_left.z);
}

TEST_F(StreamsAgainstSim, ARefusedRecordIsReportedAndLaterRecordsStillArrive) {
    // Set without the lock, before the gaze stream is started.
    store_.verdict = 0;
    ASSERT_EQ(tracker_gaze_start(tracker_), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until([](Store& s) { return !s.gaze.empty(); }));
    // The condition is tested before any further processing, so this returns at once if the call
    // that delivered the refused record already failed.
    ASSERT_TRUE(pump_until([this](Store&) { return last_process_ != TRACKER_ERROR_NO_ERROR; }));
    EXPECT_TRUE(logged("\"TRACKER_ERROR_OPERATION_FAILED\" (00000007)"));
    {
        std::lock_guard<std::mutex> lock(store_.mutex);
        store_.verdict = 1;
        // Records stored while being refused would otherwise satisfy the wait below without any
        // new delivery.
        store_.gaze.clear();
    }
    ASSERT_TRUE(pump_until([](Store& s) { return s.gaze.size() >= 2; }));
}

// ---- time synchronisation ----

TEST_F(StreamsAgainstSim, TimeSyncRecoversTheClockOffsetWithinTheRoundTrip) {
    const int64_t offset = 987654321;
    sim_.set_clock_offset_us(offset);
    for (int i = 0; i < 3; ++i) {
        tracker_timesync_t sample{};
        ASSERT_EQ(tracker_timesync(tracker_, &sample), TRACKER_ERROR_NO_ERROR);
        const int64_t round_trip = sample.local_receive_time_us - sample.local_send_time_us;
        ASSERT_GE(round_trip, 0);
        // With send at 100 and receive at 107 the round trip is 7 and the middle 103. A device
        // reading its clock at 107 is 4 away, exactly the limit of 3 + 1.
        const int64_t middle = sample.local_send_time_us + round_trip / 2;
        // Half the round trip, plus the microsecond the midpoint may lose.
        EXPECT_LE(std::llabs(sample.device_time_us - middle - offset), round_trip / 2 + 1);
    }
    std::lock_guard<std::mutex> lock(store_.mutex);
    // Nothing was pumped here, so each exchange has to deliver its sample to the callback by
    // itself.
    EXPECT_EQ(store_.timesync.size(), 3u);
}

TEST_F(StreamsAgainstSim, TimeSyncWithSplitAndMergedRepliesSucceeds) {
    kv5_sim_fault_t split;
    split.kind = KV5_SIM_FAULT_SPLIT;
    split.op = KV5_SIM_OP_TIMESYNC;
    split.split_bytes = 5;
    split.gap_ms = 5;
    sim_.add_fault(split);
    tracker_timesync_t sample{};
    EXPECT_EQ(tracker_timesync(tracker_, &sample), TRACKER_ERROR_NO_ERROR);
    kv5_sim_fault_t merged;
    merged.kind = KV5_SIM_FAULT_COALESCE_STALE;
    merged.op = KV5_SIM_OP_TIMESYNC;
    sim_.add_fault(merged);
    EXPECT_EQ(tracker_timesync(tracker_, &sample), TRACKER_ERROR_NO_ERROR);
    // The second call after the merged reply checks that leftover bytes are not taken for the
    // answer to a new request.
    EXPECT_EQ(tracker_timesync(tracker_, &sample), TRACKER_ERROR_NO_ERROR);
    // Without this the successes would prove little, as the faults might never have been applied.
    EXPECT_EQ(sim_.faults_pending(), 0);
    std::lock_guard<std::mutex> lock(store_.mutex);
    EXPECT_EQ(store_.timesync.size(), 3u);
}

TEST_F(StreamsAgainstSim, SilentAndMalformedTimeSyncRepliesFailAndTheNextExchangeRecovers) {
    struct Case {
        kv5_sim_fault_kind_t kind;
        int count;
        tracker_error_t expected;
    } cases[] = {
        {KV5_SIM_FAULT_SILENCE, 3, TRACKER_ERROR_CONNECTION_FAILED},
        {KV5_SIM_FAULT_WRONG_TYPE, 1, TRACKER_ERROR_OPERATION_FAILED},     // a version reply
        {KV5_SIM_FAULT_MISSING_VALUE, 1, TRACKER_ERROR_OPERATION_FAILED},  // 17 bytes
        {KV5_SIM_FAULT_DISCONNECT, 1, TRACKER_ERROR_OPERATION_FAILED},
    };
    for (const Case& c : cases) {
        kv5_sim_fault_t fault;
        fault.kind = c.kind;
        fault.op = KV5_SIM_OP_TIMESYNC;
        fault.count = c.count;
        sim_.add_fault(fault);
        tracker_timesync_t sample{};
        EXPECT_EQ(tracker_timesync(tracker_, &sample), c.expected) << "fault " << c.kind;
        // Drops whatever part of the fault was not used up, so the next exchange meets an
        // undisturbed simulator.
        sim_.clear_faults();
        // No reconnecting call stands between the two exchanges, so after the disconnect the
        // client has to restore the connection by itself.
        EXPECT_EQ(tracker_timesync(tracker_, &sample), TRACKER_ERROR_NO_ERROR)
            << "after fault " << c.kind;
    }
}

}  // namespace

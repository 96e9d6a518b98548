// The kv5 module in process: its records, receivers and readiness rule on their own, and
// the module against simulated trackers for the exports' checks and result mapping,
// reconnection with the restart of subscribed streams, and the reconnect-while-calling
// race. The update pass is driven by the tests (no update thread) so every step is seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/device_listener.h"
#include "kv5/platform_module_kv5_internal.h"
#include "kv5_sim.h"

namespace {

using ::testing::HasSubstr;

// Upper bound for wait_gaze and pass_until. Both return as soon as their condition holds, so a
// passing run does not pay for the length of this limit.
constexpr auto kDeadline = std::chrono::seconds(10);

// One call of the device-list callback. The texts are copied into strings so that a test can
// compare them long after the callback returned. The device stays a raw handle, to be compared or
// followed while the module still exists.
struct Report {
    platmod_device_t* device;
    int32_t type;
    int32_t readiness;
    std::string url;
    int32_t info_valid;
    std::string serial;
    std::string model;
    int32_t stream_count;
};

// What the module hands to the engine, collected for the test.
class Engine {
public:
    // Static, so it fits the module's C callback type; the Engine comes back through the user
    // pointer given at creation. The mutex is needed because callbacks may run on other threads
    // than the test's, while the test is reading.
    static void on_list(platmod_t*, platmod_device_t* device,
                        const platmod_device_list_changed_data_t* data, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->reports_.push_back({device, data->type, data->readiness, data->url, data->info_valid,
                               data->info.serial_number, data->info.model, data->stream_count});
        e->changed_.notify_all();
    }
    // Puts the level number and one space before the text, so a line of level 1 starts with "1
    // platform_module_kv5.cpp(". The tests on log lines rely on exactly this prefix. Nothing is
    // notified, since no test blocks on a log line.
    static void on_log(platmod_log_level_t level, const char* text, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->lines_.push_back(std::to_string((int)level) + " " + text);
    }
    static int64_t on_timestamp(void*) { return sif_get_timestamp_us(); }
    // Serves in two ways: as the callback passed to platmod_gaze_point_subscribe, and written
    // straight into a record's gaze slot. The point is copied, and wait_gaze is woken for each
    // one.
    static void on_gaze(const platmod_gaze_point_t* point, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->gaze_.push_back(*point);
        e->changed_.notify_all();
    }

    // Returns a copy made under the lock, so a test can walk the reports while callbacks append
    // new ones. A copy taken earlier does not grow; tests fetch it again after further passes.
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Substring search over a copy from lines(). That call takes the mutex itself, so logged()
    // must not hold it: the mutex is not recursive.
    bool logged(const std::string& part) {
        for (const std::string& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    size_t gaze_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return gaze_.size();
    }
    std::vector<platmod_gaze_point_t> gaze() {
        std::lock_guard<std::mutex> lock(mutex_);
        return gaze_;
    }
    // Waits until at least `count` gaze points arrived in all.
    bool wait_gaze(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first wait, so points that arrived earlier count and
        // the call may return at once. To wait for new points, take gaze_count() first and ask for
        // that plus some more.
        return changed_.wait_for(lock, kDeadline, [&] { return gaze_.size() >= count; });
    }
    // Forgets reports and log lines but keeps the gaze points, so totals used with wait_gaze stay
    // valid across a clear.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<std::string> lines_;
    std::vector<platmod_gaze_point_t> gaze_;
};

// A module instance without its update thread: the test runs the passes.
class Kv5Module : public ::testing::Test {
protected:
    // The engine is passed as user pointer for both the list and the log callback, so it has to
    // outlive the module. The false argument leaves the update thread out; after creation, passes
    // run when a test calls kv5_update_devices.
    void SetUp() override {
        ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
                  kv5_module_create(Engine::on_list, &engine_, Engine::on_log, &engine_,
                                    Engine::on_timestamp, nullptr, false, &module_));
    }
    void TearDown() override {
        // A test may destroy the module itself, provided it then sets module_ to null.
        // platmod_destroy answers a null module with an error, so the call is skipped in that
        // case.
        if (module_ != nullptr) {
            EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_destroy(module_));
        }
    }

    // A record made by discovery's receiver, never connected.
    platmod_device_t* record(const std::string& url) {
        // The receiver takes a writable char pointer, hence the private copy. Its outcome is read
        // from the device list: null is returned when the URL is ignored or when the table has no
        // record to give, and a known URL yields its present record.
        std::string copy = url;
        device_url_receiver(&copy[0], module_);
        for (platmod_device_t* d = module_->first_device; d != nullptr; d = d->next)
            if (url == d->url) return d;
        return nullptr;
    }

    // Runs passes until `done` holds (false after the deadline).
    bool pass_until(const std::function<bool()>& done) {
        // The condition is checked before each pass, so nothing runs if it already holds. The
        // deadline is looked at between passes and does not interrupt one, so the total time can
        // exceed it by the length of a pass.
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            kv5_update_devices(module_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool connected(platmod_device_t* device) {
        // The flag is read under the record's state mutex because calls on other threads can be
        // using the same device, as in the test with three caller threads.
        sif_mutex_lock(device->state_mutex);
        const bool c = device->connected != 0;
        sif_mutex_unlock(device->state_mutex);
        return c;
    }

    Engine engine_;
    platmod_t* module_ = nullptr;
};

// A module with one connected simulated tracker.
class Kv5ModuleConnected : public Kv5Module {
protected:
    // The tracker must be listening before the base SetUp creates the module, because the pass
    // inside create is what finds and connects it. Started later, it would not be in the list when
    // find() looks for it.
    void SetUp() override {
        sim_.set_device_info("KV5A3-000123", "ZoZovorurad sim", "gen5", "1.2.3");
        ASSERT_EQ(KV5_SIM_OK, sim_.start("kv5test"));
        Kv5Module::SetUp();
        // The first pass ran inside create.
        device_ = find(sim_.url());
        ASSERT_NE(nullptr, device_);
        ASSERT_TRUE(connected(device_));
    }
    // The reverse of SetUp: the module is destroyed while its tracker still answers, and the
    // simulator stops afterwards.
    void TearDown() override {
        Kv5Module::TearDown();
        sim_.stop();
    }
    // A plain lookup. Unlike record(), it does not run the discovery receiver, so it cannot create
    // a record for a URL that is not there.
    platmod_device_t* find(const std::string& url) {
        for (platmod_device_t* d = module_->first_device; d != nullptr; d = d->next)
            if (url == d->url) return d;
        return nullptr;
    }

    kv5_sim_t sim_;
    platmod_device_t* device_ = nullptr;
};

}  // namespace

// The order tested is failed, paused or device flag, default display area, calibrating, then the
// calibration number. Several rows satisfy more than one rule on purpose: the first is both failed
// and paused with number 5, and must come out as FAILED.
TEST(Kv5Readiness, FirstRuleThatHoldsGivesTheValue) {
    struct Case {
        const char* name;
        uint8_t failed, flag;
        int32_t paused, calibrating;
        uint32_t number;
        float top_left[3];
        platmod_readiness_t expected;
    };
    // A display area that differs from the default top-left corner (-2, 2, 0), so rows using it
    // get past the area rule and reach the calibration rules.
    const float set[3] = {-260.f, 320.f, 60.f};
    // The area comparison is exact: a z of 0.001 instead of 0 is no longer the default, and number
    // 5 then gives CALIBRATED. NaN compares unequal to everything, so that row also passes the
    // area rule and its number 0 gives NOT_CALIBRATED.
    const Case cases[] = {
        {"failed wins over paused", 1, 0, 1, 0, 5, {-260.f, 320.f, 60.f}, PLATMOD_READINESS_FAILED},
        {"paused wins over the default area",
         0,
         0,
         1,
         0,
         0,
         {-2.f, 2.f, 0.f},
         PLATMOD_READINESS_PAUSED},
        {"device flag reads as paused", 0, 1, 0, 1, 5, {-2.f, 2.f, 0.f}, PLATMOD_READINESS_PAUSED},
        {"default area", 0, 0, 0, 1, 5, {-2.f, 2.f, 0.f}, PLATMOD_READINESS_DISPLAY_AREA_NOT_SET},
        {"nearly the default area",
         0,
         0,
         0,
         0,
         5,
         {-2.f, 2.f, 0.001f},
         PLATMOD_READINESS_CALIBRATED},
        {"NaN never matches", 0, 0, 0, 0, 0, {-2.f, 2.f, NAN}, PLATMOD_READINESS_NOT_CALIBRATED},
        {"calibrating", 0, 0, 0, 1, 5, {set[0], set[1], set[2]}, PLATMOD_READINESS_CALIBRATING},
        {"calibrated", 0, 0, 0, 0, 7, {set[0], set[1], set[2]}, PLATMOD_READINESS_CALIBRATED},
        {"paused 2 is not paused",
         0,
         0,
         2,
         0,
         0,
         {set[0], set[1], set[2]},
         PLATMOD_READINESS_NOT_CALIBRATED},
    };
    for (const Case& c : cases) {
        // The parentheses zero the fields a row does not set. The record belongs to no module and
        // no other thread knows it, so the rule can be called here without taking a lock.
        platmod_device_t* d = new platmod_device_t();
        d->failed = c.failed;
        d->device_flag = c.flag;
        d->paused = c.paused;
        d->calibrating = c.calibrating;
        d->calibration_number = c.number;
        // The other corners hold the default too: only the top-left corner counts.
        d->display_area = {c.top_left[0], c.top_left[1], c.top_left[2], -2.f, 2.f,
                           0.f,           -2.f,          2.f,           0.f};
        EXPECT_EQ(c.expected, kv5_readiness_locked(d)) << c.name;
        delete d;
    }
}

TEST_F(Kv5Module, CreateChecksItsArguments) {
    // Starts null and must still be null after the refused call, so a caller cannot mistake a
    // failed create for a module.
    platmod_t* other = nullptr;
    // Reports carry the engine's time: no timestamp callback, no module.
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER,
              platmod_create("x", Engine::on_list, &engine_, 0, Engine::on_log, &engine_, nullptr,
                             nullptr, &other));
    EXPECT_EQ(nullptr, other);
    // Here the place for the result is null as well, so no module can come of it. The message
    // still reaches the engine because create is given the log callback among its own arguments.
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER,
              platmod_create("x", nullptr, nullptr, 0, Engine::on_log, &engine_,
                             Engine::on_timestamp, nullptr, nullptr));
    EXPECT_TRUE(engine_.logged("[FATAL] platmod is null"));
    EXPECT_TRUE(engine_.logged("in function \"platmod_create\""));
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_destroy(nullptr));
    EXPECT_EQ(1, platmod_get_api_version());
}

TEST_F(Kv5Module, ExportsRefuseBadArgumentsAndUnconnectedDevices) {
    // The record exists but was never connected. That separates the two refusals: a null handle is
    // a bad parameter, while this handle is a valid one without a connection.
    platmod_device_t* d = record("zelvo-yrb://never");
    ASSERT_NE(nullptr, d);
    platmod_display_area_t area{};
    // These receivers capture nothing, which is what lets them convert to the plain function
    // pointers the exports take. Their bodies are empty because no call in this test should get as
    // far as using them.
    auto receiver = [](const void*, size_t, void*) {};
    auto gaze = [](const platmod_gaze_point_t*, void*) {};
    auto presence = [](platmod_user_presence_status_t, int64_t, void*) {};
    auto pose = [](const platmod_head_pose_t*, void*) {};
    auto wearable = [](const platmod_wearable_t*, void*) {};
    const unsigned char data[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        std::function<platmod_error_t(platmod_device_t*)> call;
        platmod_error_t with_null_device, with_device;
    };
    // The pairs show the order of checks. A null argument on the unconnected device gives
    // INVALID_PARAMETER, so arguments are checked before the connection. The unsupported streams
    // answer NOT_SUPPORTED even for a null device, so that comes before both. Applying a block of
    // size 0 with a non-null pointer gives CONNECTION_FAILED: the zero size is not refused as a
    // parameter here.
    const Case cases[] = {
        {"get area", [&](platmod_device_t* x) { return platmod_get_display_area(x, &area); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"get area null", [&](platmod_device_t* x) { return platmod_get_display_area(x, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {"set area", [&](platmod_device_t* x) { return platmod_set_display_area(x, &area); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"set area null", [&](platmod_device_t* x) { return platmod_set_display_area(x, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {"retrieve",
         [&](platmod_device_t* x) { return platmod_calibration_retrieve(x, receiver, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"retrieve null",
         [&](platmod_device_t* x) { return platmod_calibration_retrieve(x, nullptr, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {"apply", [&](platmod_device_t* x) { return platmod_calibration_apply(x, data, 0); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"apply null",
         [&](platmod_device_t* x) { return platmod_calibration_apply(x, nullptr, 4); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {"gaze",
         [&](platmod_device_t* x) { return platmod_gaze_point_subscribe(x, gaze, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"gaze null",
         [&](platmod_device_t* x) { return platmod_gaze_point_subscribe(x, nullptr, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {"presence",
         [&](platmod_device_t* x) { return platmod_user_presence_subscribe(x, presence, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"head pose",
         [&](platmod_device_t* x) { return platmod_head_pose_subscribe(x, pose, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"wearable",
         [&](platmod_device_t* x) { return platmod_wearable_subscribe(x, wearable, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"gaze stop", [&](platmod_device_t* x) { return platmod_gaze_point_unsubscribe(x); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"wearable stop", [&](platmod_device_t* x) { return platmod_wearable_unsubscribe(x); },
         PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED},
        {"head pose 2",
         [&](platmod_device_t* x) { return platmod_head_pose2_subscribe(x, nullptr, nullptr); },
         PLATMOD_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
        {"head pose 2 stop", [&](platmod_device_t* x) { return platmod_head_pose2_unsubscribe(x); },
         PLATMOD_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
        {"advanced",
         [&](platmod_device_t* x) { return platmod_advanced_gaze_subscribe(x, nullptr, nullptr); },
         PLATMOD_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
        {"advanced stop", [&](platmod_device_t* x) { return platmod_advanced_gaze_unsubscribe(x); },
         PLATMOD_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.with_null_device, c.call(nullptr)) << c.name;
        EXPECT_EQ(c.with_device, c.call(d)) << c.name;
    }
    EXPECT_TRUE(engine_.logged("Device has not connected"));
    EXPECT_TRUE(engine_.logged("display_area is null"));
    EXPECT_TRUE(engine_.logged("receiver is null"));
    EXPECT_TRUE(engine_.logged("data is null"));
    EXPECT_TRUE(engine_.logged("callback is null"));
    // This export takes the module and not a device, so it does not fit the table. It works with
    // no tracker connected.
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_set_fw_upgrade_allowed(nullptr, 1));
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_set_fw_upgrade_allowed(module_, 1));
}

TEST_F(Kv5Module, DeviceRecordsAreBoundedAndIgnoredUrlsMakeNone) {
    // A URL of this form is dropped by the receiver before a record is made, so it cannot use up a
    // place in the table.
    record("zelvo-yrb://VOLPfoo");
    EXPECT_EQ(nullptr, module_->first_device);
    // Names 0 to KV5_MAX_DEVICE_RECORDS - 1 fill the table and the five after them find no place.
    // No pass runs in this test, so none of the records has been found absent and none is given up
    // for a newcomer.
    for (int i = 0; i < KV5_MAX_DEVICE_RECORDS + 5; ++i)
        record("zelvo-yrb://flood" + std::to_string(i));
    EXPECT_EQ(KV5_MAX_DEVICE_RECORDS, module_->device_count);
    // The first name that did not fit. Offering it again makes no difference while the table is
    // full.
    EXPECT_EQ(nullptr, record("zelvo-yrb://flood" + std::to_string(KV5_MAX_DEVICE_RECORDS)));
    // A URL already known is still found.
    EXPECT_NE(nullptr, record("zelvo-yrb://flood3"));
}

// Churn through new names: once every record is taken, a new device gets the record of
// the one gone longest and is listed as usual.
TEST_F(Kv5Module, NewDeviceTakesOverTheRecordOfOneGoneLongest) {
    for (int i = 0; i < KV5_MAX_DEVICE_RECORDS; ++i) record("zelvo-yrb://gone" + std::to_string(i));
    // This step makes takeover possible: the pass finds no endpoint behind the names, so their
    // records count as gone. Without it the table would be full in the same way as in the flood
    // test above, which turns new names away.
    kv5_update_devices(module_);  // none of them is present
    kv5_sim_t sim;
    ASSERT_EQ(KV5_SIM_OK, sim.start("kv5churn"));
    // The old names never connected, so they cause no report. The first report to arrive therefore
    // has to be the simulator's.
    ASSERT_TRUE(pass_until([&] { return !engine_.reports().empty(); }));
    // An unchanged count shows that a record was reused and not added. The URL read through the
    // reported handle, below, shows that the reused record carries the new name.
    EXPECT_EQ(KV5_MAX_DEVICE_RECORDS, module_->device_count);
    const std::vector<Report> reports = engine_.reports();
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, reports[0].type);
    EXPECT_EQ(sim.url(), reports[0].url);
    EXPECT_NE(PLATMOD_READINESS_FAILED, reports[0].readiness);
    EXPECT_EQ(std::string(reports[0].device->url), sim.url());
    sim.stop();
}

TEST_F(Kv5Module, ReceiversRefuseNullsAndBadImages) {
    platmod_device_t* d = record("zelvo-yrb://receivers");
    ASSERT_NE(nullptr, d);
    // The receivers return 1 for data they handled and 0 for data they refuse. A null payload is
    // refused both with and without a device.
    EXPECT_EQ(0, receive_gaze_data(nullptr, nullptr));
    EXPECT_EQ(0, receive_presence_data(d, nullptr));
    EXPECT_EQ(0, receive_wearable_data(nullptr, nullptr));
    EXPECT_EQ(0, receive_notification(d, nullptr));
    EXPECT_EQ(0, receive_timesync(nullptr, nullptr));

    // One byte larger than a 640x480 image, so the "one byte more" row is backed by real memory.
    // The oversized row declares far more than this buffer holds and must be refused before its
    // pixels are read.
    std::vector<uint8_t> pixels(640 * 480 + 1, 7);
    struct Case {
        const char* name;
        uint32_t bits, width, height;
        uint64_t size;
        int expected;
    };
    // The declared size has to equal width x height at 8 bits: 640 x 480 = 307200 passes, 307201
    // does not. In the wrapping row 65536 x 65536 is 2^32, which is 0 in 32 bits and would equal
    // the declared 0, so the product needs 64 bits.
    const Case cases[] = {
        {"640x480 grey", 8, 640, 480, 307200, 1},
        {"16 bits", 16, 640, 480, 307200, 0},
        {"one byte more", 8, 640, 480, 307201, 0},
        {"zero width", 8, 0, 480, 0, 0},
        // The product wraps in 32 bits to a size the data would match.
        {"wrapping size", 8, 65536, 65536, 0, 0},
        {"oversized", 8, 8192, 8192, 8192ull * 8192ull, 0},
    };
    for (const Case& c : cases) {
        tracker_image_data_t header = {1000, c.bits, c.width, c.height, c.size};
        EXPECT_EQ(c.expected, receive_image(d, &header, pixels.data())) << c.name;
    }
    EXPECT_TRUE(engine_.logged("Unsupported image format: bits_per_pixel = 16"));
    // The same header as the accepted row, so the null pixel pointer is the sole reason for the
    // refusal.
    tracker_image_data_t header = {1000, 8, 640, 480, 307200};
    EXPECT_EQ(0, receive_image(d, &header, nullptr));
    EXPECT_TRUE(engine_.logged("Invalid paramter : frame = "));
    // The accepted image sits in the slot, ready for the head-pose thread.
    EXPECT_EQ(0, d->images[0].processed);
    // Only the first row was accepted, so the slot must still hold that image after all the
    // refusals. Index 307199 is its last pixel, which shows that the whole frame was copied.
    EXPECT_EQ(640, d->images[0].width);
    EXPECT_EQ(7, d->images[0].pixels[307199]);
}

TEST_F(Kv5Module, TimesyncReceiverAcceptsDroppedSamples) {
    platmod_device_t* d = record("zelvo-yrb://timesync");
    // The offset is the midpoint of the first two times minus the third: (1000 + 3000) / 2 - 500 =
    // 1500. The turnaround of 2000 is short enough for the sample to be used.
    const tracker_timesync_t first = {1000, 3000, 500};
    EXPECT_EQ(1, receive_timesync(d, &first));
    EXPECT_EQ(1500, kv5_clock_offset_get(&d->clock));
    // Too long a turnaround: dropped by the estimate, yet a completed exchange.
    const tracker_timesync_t slow = {10000, 16001, 100};
    // The turnaround is 16001 - 10000 = 6001. If the sample were used, its midpoint would put the
    // offset near 12900; instead it stays at 1500. The return value is 1 all the same, because the
    // exchange itself completed.
    EXPECT_EQ(1, receive_timesync(d, &slow));
    EXPECT_EQ(1500, kv5_clock_offset_get(&d->clock));
    // The receive time advances even for a dropped sample, so it tells when the tracker last
    // answered and not when the offset last changed.
    EXPECT_EQ(16001, kv5_clock_offset_last_receive_us(&d->clock));
}

TEST_F(Kv5Module, GazeAndPresenceReceiversCorrectAndFilter) {
    platmod_device_t* d = record("zelvo-yrb://gaze");
    // The slot is filled by hand because this record is not connected and a subscribe call would
    // be refused. The callback is stored as a plain void pointer, so its signature must match what
    // the gaze receiver calls.
    d->gaze_slot = {reinterpret_cast<void*>(&Engine::on_gaze), &engine_};
    // Each eye and axis has its own filter state, and all four need their parameters before the
    // receiver runs. The values are rate, minimum cutoff, beta and derivative cutoff, in that
    // order.
    for (one_euro_filter_t* f : {&d->left_x, &d->left_y, &d->right_x, &d->right_y})
        one_euro_filter_init(f, 60.f, 1.f, 10.f, 1.f);
    // Sets the clock offset to 1500 as in the timesync test, so the tracker time 10000 must reach
    // the engine as 11500.
    const tracker_timesync_t sync = {1000, 3000, 500};
    receive_timesync(d, &sync);

    tracker_gaze_data_t g;
    memset(&g, 0, sizeof(g));
    g.timestamp = 10000;
    g.left.gaze_point = {0.2f, 0.4f};
    g.right.gaze_point = {0.6f, 0.8f};
    g.left.validity = 5;  // only the right eye
    // With one usable eye the output is that eye alone, not a mean: x is 0.6 from the right eye,
    // where averaging both would give 0.4.
    EXPECT_EQ(1, receive_gaze_data(d, &g));
    g.timestamp = 20000;
    g.left.validity = 2;
    g.right.validity = 3;  // neither
    EXPECT_EQ(1, receive_gaze_data(d, &g));
    const std::vector<platmod_gaze_point_t> got = engine_.gaze();
    // A sample with neither eye usable is still delivered, with validity 0 and coordinates set to
    // 0, so the engine sees that tracking was lost instead of a gap in the stream.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(11500, got[0].timestamp_us);
    EXPECT_EQ(1, got[0].validity);
    // A fresh filter hands its first value back.
    EXPECT_FLOAT_EQ(0.6f, got[0].x);
    EXPECT_FLOAT_EQ(0.8f, got[0].y);
    EXPECT_EQ(0, got[1].validity);
    EXPECT_EQ(0.f, got[1].x);
    EXPECT_EQ(0.f, got[1].y);
    // The left filters never ran.
    EXPECT_EQ(0, d->left_x.value.initialised);

    // An unknown presence value is logged, yet the receiver returns 1: it counts as handled and
    // not as refused data.
    const tracker_presence_data_t unknown = {10000, 3};
    EXPECT_EQ(1, receive_presence_data(d, &unknown));
    EXPECT_TRUE(engine_.logged("Unknown presence : 3"));
}

TEST_F(Kv5Module, NotificationsChangeReadinessAndReportOnlyChanges) {
    platmod_device_t* d = record("zelvo-yrb://notes");
    // With a non-zero calibration number and a real display area the record starts out as
    // calibrated. Each notification below then changes one input of the readiness rule.
    d->calibration_number = 1234;
    d->display_area = {-260.f, 320.f, 60.f, 260.f, 320.f, 60.f, -260.f, 30.f, 10.f};
    tracker_notification_t n;
    memset(&n, 0, sizeof(n));

    n.type = TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED;
    // The kind tells which part of value is filled in, so it is changed together with the type
    // whenever the payload changes.
    n.value_kind = TRACKER_NOTIFICATION_VALUE_DISPLAY_AREA;
    n.value.display_area.top_left = {-2.f, 2.f, 0.f};
    EXPECT_EQ(1, receive_notification(d, &n));
    n.value.display_area.top_left = {-260.f, 320.f, 60.f};
    EXPECT_EQ(1, receive_notification(d, &n));
    n.type = TRACKER_NOTIFICATION_CALIBRATION_CHANGED;
    n.value_kind = TRACKER_NOTIFICATION_VALUE_U32;
    n.value.u32 = 0;
    EXPECT_EQ(1, receive_notification(d, &n));
    n.value.u32 = 0;  // no change, no report
    EXPECT_EQ(1, receive_notification(d, &n));
    // Only the type is changed; the payload is left over from the step before. The notification is
    // accepted, so a pause does not depend on a value.
    n.type = TRACKER_NOTIFICATION_DEVICE_PAUSED;
    EXPECT_EQ(1, receive_notification(d, &n));
    n.type = TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED;  // ignored
    EXPECT_EQ(1, receive_notification(d, &n));
    // A type unknown to the receiver returns 0 and is logged, whereas the known but unused eye
    // notification above returns 1 without a report.
    n.type = 17;
    EXPECT_EQ(0, receive_notification(d, &n));
    EXPECT_TRUE(engine_.logged("Invalid Notification type 17"));

    std::vector<int32_t> readiness;
    for (const Report& r : engine_.reports()) {
        EXPECT_EQ(PLATMOD_DEVICE_CHANGED, r.type);
        EXPECT_EQ(d, r.device);
        readiness.push_back(r.readiness);
    }
    // Six notifications are accepted but four change the readiness: the default area gives 2, the
    // real area with number 1234 gives 5, number 0 gives 3, and the pause gives 6. The repeated 0
    // and the eye change add nothing.
    EXPECT_EQ((std::vector<int32_t>{2, 5, 3, 6}), readiness);
}

TEST_F(Kv5ModuleConnected, FirstConnectionReportsTheSimulatorCalibrated) {
    const std::vector<Report> reports = engine_.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, reports[0].type);
    EXPECT_EQ(PLATMOD_READINESS_CALIBRATED, reports[0].readiness);
    EXPECT_EQ(sim_.url(), reports[0].url);
    EXPECT_EQ(1, reports[0].info_valid);
    EXPECT_EQ("KV5A3-000123", reports[0].serial);
    EXPECT_EQ(4, reports[0].stream_count);
    platmod_display_area_t area;
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_get_display_area(device_, &area));
    EXPECT_FLOAT_EQ(-260.f, area.top_left_x);
    // Destroy stops everything without reporting the device removed.
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_destroy(module_));
    // Stops TearDown from destroying the module a second time. The engine belongs to the fixture
    // and is still there, so its reports can be counted after the module is gone.
    module_ = nullptr;
    EXPECT_EQ(1u, engine_.reports().size());
}

TEST_F(Kv5ModuleConnected, SubscribeResultsAreMapped) {
    auto gaze = [](const platmod_gaze_point_t*, void*) {};
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_subscribe(device_, gaze, nullptr));
    EXPECT_EQ(PLATMOD_ERROR_ALREADY_SUBSCRIBED,
              platmod_gaze_point_subscribe(device_, gaze, nullptr));
    EXPECT_TRUE(engine_.logged("Client is already subscribed to gaze_point!"));
    // The slot follows the calls: a second subscribe is refused while it is taken, one unsubscribe
    // frees it, and a further one finds nothing to stop.
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_unsubscribe(device_));
    EXPECT_EQ(PLATMOD_ERROR_NOT_SUBSCRIBED, platmod_gaze_point_unsubscribe(device_));
    EXPECT_TRUE(engine_.logged("Client is not subscribed to gaze_point"));

    // A tracker failure is 1 and stores nothing.
    sim_.set_reply_status(KV5_SIM_OP_SUBSCRIBE, KV5_SIM_STATUS_OPERATION_FAILED);
    EXPECT_EQ(PLATMOD_ERROR_INTERNAL,
              platmod_wearable_subscribe(
                  device_, [](const platmod_wearable_t*, void*) {}, nullptr));
    EXPECT_TRUE(engine_.logged("during wearable_start"));
    // The slot has to stay empty after a failure. If it kept the callback, the next attempt would
    // be answered as already subscribed although no stream is running.
    EXPECT_EQ(nullptr, device_->wearable_slot.callback);
    // Status 0 restores normal replies, so the calls after this point are answered as usual.
    sim_.set_reply_status(KV5_SIM_OP_SUBSCRIBE, 0);

    // The calibration block reaches the engine's receiver during the call.
    sim_.set_calibration_data({9, 8, 7});
    std::vector<unsigned char> got;
    // The receiver runs before the call returns, which is why the vector can live on the stack and
    // be compared at once, without a wait. The receiver copies the bytes and does not keep the
    // pointer.
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_calibration_retrieve(
                  device_,
                  [](const void* data, size_t size, void* user) {
                      auto* out = static_cast<std::vector<unsigned char>*>(user);
                      out->assign((const unsigned char*)data, (const unsigned char*)data + size);
                  },
                  &got));
    EXPECT_EQ((std::vector<unsigned char>{9, 8, 7}), got);
    const unsigned char block[2] = {1, 2};
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_calibration_apply(device_, block, 2));

    // Nine different values, so a coordinate read from the wrong place shows up as a wrong number.
    // The last one, 9, is the one compared.
    platmod_display_area_t area = {-1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f};
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_set_display_area(device_, &area));
    platmod_display_area_t back;
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_get_display_area(device_, &back));
    EXPECT_FLOAT_EQ(9.f, back.bottom_left_z);
}

TEST_F(Kv5ModuleConnected, LostConnectionDuringACallGives11UntilReconnected) {
    kv5_sim_fault_t fault;
    // The connection is cut when the subscribe request arrives, so the loss is met in the middle
    // of an export and not by an update pass.
    fault.kind = KV5_SIM_FAULT_DISCONNECT;
    fault.op = KV5_SIM_OP_SUBSCRIBE;
    sim_.add_fault(fault);
    EXPECT_EQ(PLATMOD_ERROR_CONNECTION_FAILED,
              platmod_gaze_point_subscribe(device_, Engine::on_gaze, &engine_));
    EXPECT_TRUE(engine_.logged("Connection lost with device " + sim_.url() + " during gaze_start"));
    // The caller was told that the subscription failed, so the slot must not keep the callback;
    // otherwise a later reconnection could start a stream the engine does not count on.
    EXPECT_EQ(nullptr, device_->gaze_slot.callback);
    EXPECT_FALSE(connected(device_));
    // The record is already marked unconnected, so this second call is refused up front until a
    // pass has connected the tracker again.
    EXPECT_EQ(PLATMOD_ERROR_CONNECTION_FAILED,
              platmod_gaze_point_subscribe(device_, Engine::on_gaze, &engine_));
    engine_.clear();
    // The next pass reconnects and reports the device changed.
    ASSERT_TRUE(pass_until([&] { return connected(device_); }));
    const std::vector<Report> reports = engine_.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(PLATMOD_DEVICE_CHANGED, reports.back().type);
    // Success, and not ALREADY_SUBSCRIBED, confirms that the failed attempt left nothing behind.
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_gaze_point_subscribe(device_, Engine::on_gaze, &engine_));
    EXPECT_TRUE(engine_.wait_gaze(5));
}

TEST_F(Kv5ModuleConnected, ReconnectionRestartsEverySubscribedStream) {
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_gaze_point_subscribe(device_, Engine::on_gaze, &engine_));
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_head_pose_subscribe(
                  device_, [](const platmod_head_pose_t*, void*) {}, nullptr));
    ASSERT_TRUE(engine_.wait_gaze(3));
    // After a reconnection the readiness follows the device's status, not the simulator rule.
    sim_.set_calibration_number(0, false);
    // Removes the two original subscribe requests from the simulator's record, so the count below
    // can only come from requests sent after this point.
    sim_.clear_requests();
    sim_.drop_connections();
    // Connected alone would not be enough: the flag can still be set from the old connection until
    // the loss is noticed. Two new subscribe requests show that the streams were restarted on a
    // new one.
    ASSERT_TRUE(pass_until(
        [&] { return sim_.request_count(KV5_SIM_OP_SUBSCRIBE) >= 2 && connected(device_); }));
    // Gaze and camera images were asked for again on the new connection.
    std::vector<uint32_t> streams;
    for (const kv5_sim_request_t& r : sim_.requests(KV5_SIM_OP_SUBSCRIBE))
        streams.push_back(r.value_u32(0));
    // Head pose appears here as the image stream, because the module works it out from camera
    // images and does not receive it from the tracker. The order in which the two streams restart
    // is left open.
    EXPECT_THAT(streams,
                ::testing::UnorderedElementsAre(KV5_SIM_STREAM_GAZE, KV5_SIM_STREAM_IMAGE));
    EXPECT_NE(nullptr, device_->head_pose_slot.callback);
    // Points from before the drop are still in the total, so five more than the present count are
    // needed to show that the new connection delivers gaze.
    const size_t before = engine_.gaze_count();
    EXPECT_TRUE(engine_.wait_gaze(before + 5));
    const std::vector<Report> reports = engine_.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(PLATMOD_DEVICE_CHANGED, reports.back().type);
    EXPECT_EQ(PLATMOD_READINESS_NOT_CALIBRATED, reports.back().readiness);
}

TEST_F(Kv5ModuleConnected, LossReportsRemovedAndReturnIsAFreshFirstConnection) {
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_gaze_point_subscribe(device_, Engine::on_gaze, &engine_));
    engine_.clear();
    // The endpoint itself goes away here, in contrast to a dropped connection. That decides the
    // outcome: a drop is reported as changed and keeps the subscriptions, while a vanished
    // endpoint is reported as removed.
    ASSERT_EQ(KV5_SIM_OK, sim_.stop_listening(true));
    kv5_update_devices(module_);
    std::vector<Report> reports = engine_.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(PLATMOD_DEVICE_REMOVED, reports[0].type);
    EXPECT_EQ(0, reports[0].info_valid);
    EXPECT_EQ(device_, reports[0].device);
    // The handle stays valid and answers 11.
    EXPECT_EQ(PLATMOD_ERROR_CONNECTION_FAILED, platmod_gaze_point_unsubscribe(device_));
    engine_.clear();
    ASSERT_EQ(KV5_SIM_OK, sim_.listen());
    ASSERT_TRUE(pass_until([&] { return !engine_.reports().empty(); }));
    reports = engine_.reports();
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, reports[0].type);
    // The same handle is reported again, since the returning device gets its old record. An engine
    // that kept the pointer after the removal can go on using it.
    EXPECT_EQ(device_, reports[0].device);
    EXPECT_EQ(1, reports[0].info_valid);
    // Slots are empty after the return: the engine subscribes anew.
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_gaze_point_subscribe(device_, Engine::on_gaze, &engine_));
}

TEST_F(Kv5Module, FailedFirstConnectionIsRetriedUntilTheDeviceAnswers) {
    kv5_sim_t sim;
    // Set before the simulator starts, so that already the first attempt to read the device info
    // fails.
    sim.set_reply_status(KV5_SIM_OP_DEVICE_INFO, KV5_SIM_STATUS_OPERATION_FAILED);
    ASSERT_EQ(KV5_SIM_OK, sim.start("kv5failing"));
    // Two passes but one report: the device is listed as failed on the first, and the second must
    // not repeat it.
    kv5_update_devices(module_);
    kv5_update_devices(module_);
    std::vector<Report> reports = engine_.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, reports[0].type);
    EXPECT_EQ(PLATMOD_READINESS_FAILED, reports[0].readiness);
    EXPECT_TRUE(engine_.logged("Device info could not get for device " + sim.url()));
    EXPECT_TRUE(engine_.logged("Failed to initialize connection to device " + sim.url()));
    // Still failing: retried after the backoff, with no further report.
    std::this_thread::sleep_for(std::chrono::milliseconds(KV5_RETRY_FIRST_MS + 100));
    kv5_update_devices(module_);
    EXPECT_EQ(1u, engine_.reports().size());
    // Once it answers, the device is reported as the readiness rule says.
    sim.set_reply_status(KV5_SIM_OP_DEVICE_INFO, 0);
    ASSERT_TRUE(pass_until([&] { return engine_.reports().size() >= 2; }));
    reports = engine_.reports();
    // The failed device was already listed, so its recovery is a change and not a second addition.
    EXPECT_EQ(PLATMOD_DEVICE_CHANGED, reports[1].type);
    EXPECT_NE(PLATMOD_READINESS_FAILED, reports[1].readiness);
    EXPECT_EQ(1, reports[1].info_valid);
    sim.stop();
    kv5_update_devices(module_);
    reports = engine_.reports();
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ(PLATMOD_DEVICE_REMOVED, reports[2].type);
}

TEST_F(Kv5Module, SixthDeviceIsRetriedEveryPassWithoutAReport) {
    // Held by pointer so that each running simulator keeps its address while the vector grows.
    std::vector<std::unique_ptr<kv5_sim_t>> sims;
    for (int i = 0; i < 6; ++i) {
        sims.emplace_back(new kv5_sim_t());
        ASSERT_EQ(KV5_SIM_OK, sims.back()->start("kv5six" + std::to_string(i)));
    }
    // Counts additions only, so the removal reported later in the test does not disturb the
    // number.
    const auto added = [&] {
        int n = 0;
        for (const Report& r : engine_.reports())
            if (r.type == PLATMOD_DEVICE_ADDED) ++n;
        return n;
    };
    // The sixth device causes no report, so the log lines of start_threads are the visible sign
    // that it is being tried.
    const auto thread_failures = [&] {
        int n = 0;
        for (const std::string& l : engine_.lines())
            if (l.find("in function \"start_threads\"") != std::string::npos) ++n;
        return n;
    };
    // First connections run side by side, so which device waits is not fixed; it is
    // tried again pass after pass, never reported.
    ASSERT_TRUE(pass_until([&] { return added() == 5 && thread_failures() >= 2; }));
    EXPECT_EQ(5, added());
    // Exactly five reports means that the waiting device is not even listed as failed, unlike a
    // tracker whose device info cannot be read.
    EXPECT_EQ(5u, engine_.reports().size());
    // Once one that runs goes, the sixth gets its threads.
    const std::string running = engine_.reports()[0].url;
    // Any device that was reported added holds a set of threads. Stopping it frees them, and since
    // it no longer listens, the sixth addition must come from the device that was waiting.
    for (auto& sim : sims)
        if (sim->url() == running) sim->stop();
    ASSERT_TRUE(pass_until([&] { return added() == 6; }));
}

// Exports keep calling while the tracker is reconnected and re-created under them; under
// the sanitizer build this catches any call that reaches a tracker being torn down.
TEST_F(Kv5ModuleConnected, ReconnectWhileCallingIsSafe) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. Each number picks a different export: setting the area, starting and
        // stopping gaze, or fetching the calibration.
        callers.emplace_back([&, t] {
            platmod_display_area_t area = {-260.f, 320.f,  60.f, 260.f, 320.f,
                                           60.f,   -260.f, 30.f, 10.f};
            while (!stop) {
                if (t == 0) {
                    platmod_set_display_area(device_, &area);
                } else if (t == 1) {
                    // Unsubscribes only after a successful subscribe. Other results are ignored,
                    // since calls that meet a connection being replaced are expected to fail.
                    if (platmod_gaze_point_subscribe(device_, Engine::on_gaze, &engine_) == 0)
                        platmod_gaze_point_unsubscribe(device_);
                } else {
                    platmod_calibration_retrieve(
                        device_, [](const void*, size_t, void*) {}, nullptr);
                }
                ++calls;
            }
        });
    }
    for (int round = 0; round < 6; ++round) {
        if (round % 2 == 0) {
            sim_.drop_connections();  // reconnection
        } else {
            sim_.stop_listening(true);  // loss, then a fresh first connection
            // The pass has to run between the stop and the new listen. Otherwise the module might
            // not see the endpoint missing, and the round would test a reconnection instead of a
            // removal.
            kv5_update_devices(module_);
            sim_.listen();
        }
        ASSERT_TRUE(pass_until([&] { return connected(device_); })) << "round " << round;
    }
    // The callers must end before TearDown, because they use the device handle and the module is
    // destroyed there.
    stop = true;
    for (std::thread& t : callers) t.join();
    EXPECT_GT(calls.load(), 0);
}

// Another user's endpoint is never listed nor sent a byte, is logged once, and holds no
// device record while it stays.
TEST_F(Kv5Module, UntrustedEndpointIsNeverListedAndHoldsNoRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    zelvo_test::DeviceListener spoof("ZELVO-spoof", true);
    ASSERT_TRUE(spoof.listening);
    kv5_sim_t sim;
    ASSERT_EQ(KV5_SIM_OK, sim.start("kv5real"));
    // Several passes meet the same endpoint, so the checks below show that neither the log line
    // nor a report is repeated from pass to pass.
    for (int i = 0; i < 3; ++i) kv5_update_devices(module_);
    const std::vector<Report> reports = engine_.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(sim.url(), reports[0].url);
    int lines = 0;
    for (const std::string& l : engine_.lines())
        if (l.find("Untrusted device endpoint zelvo-yrb://spoof (uid 65534) ignored") !=
            std::string::npos)
            ++lines;
    EXPECT_EQ(1, lines);
    EXPECT_EQ(0, spoof.bytes_received());
    // The endpoint is remembered by name in this separate list, so it can be recognised on later
    // passes without taking a device record.
    ASSERT_EQ(1u, module_->untrusted_names.size());
    for (platmod_device_t* d = module_->first_device; d != nullptr; d = d->next)
        EXPECT_STRNE("zelvo-yrb://spoof", d->url);
    sim.stop();
}

// A silent endpoint (accepts, never answers) does not hold a pass, nor the devices that
// answer: they are listed by the same pass.
TEST_F(Kv5Module, SilentEndpointsDoNotHoldThePassNorOtherDevices) {
    std::vector<std::unique_ptr<zelvo_test::DeviceListener>> silent;
    // Four silent endpoints, so waiting for each in turn would add up. The time limit below allows
    // one connect wait for the whole pass, plus a second of margin.
    for (int i = 0; i < 4; ++i) {
        silent.emplace_back(
            new zelvo_test::DeviceListener("ZELVO-silent" + std::to_string(i), false));
        ASSERT_TRUE(silent.back()->listening);
    }
    kv5_sim_t sim;
    ASSERT_EQ(KV5_SIM_OK, sim.start("kv5prompt"));
    const auto start = std::chrono::steady_clock::now();
    kv5_update_devices(module_);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(KV5_PASS_CONNECT_WAIT_MS + 1000));
    bool listed = false;
    // Looks for the simulator among all reports, because its position relative to the other
    // endpoints is not fixed.
    for (const Report& r : engine_.reports())
        listed = listed || (r.url == sim.url() && r.type == PLATMOD_DEVICE_ADDED);
    EXPECT_TRUE(listed);
    sim.stop();
}

// Device-caused lines: the first of each kind, then one summary a second at most; every
// line carries the module's own source name.
TEST_F(Kv5Module, DeviceLinesAreBoundedPerKindAndCarryTheModuleName) {
    platmod_device_t* d = record("zelvo-yrb://flooding");
    ASSERT_NE(nullptr, d);
    // The number in the text changes each round, yet all these lines must count as one kind. A
    // limit that compared whole lines would let 5000 of them through.
    for (int i = 0; i < 5000; ++i) {
        const std::string text = "tracker_dispatch.cpp(" + std::to_string(i) +
                                 "): error \"bad custom stream\" in function \"f\"";
        tracker_device_log_receiver(d, TRACKER_LOG_ERROR, text.c_str());
        tracker_presence_data_t presence{};
        presence.presence = 7;
        receive_presence_data(d, &presence);
    }
    std::vector<std::string> lines = engine_.lines();
    int custom = 0, presence = 0, summaries = 0;
    for (const std::string& l : lines) {
        // A summary may quote the line it stands for, so lines with "not shown" are counted
        // separately and not as a further occurrence.
        if (l.find("bad custom stream") != std::string::npos &&
            l.find("not shown") == std::string::npos)
            ++custom;
        if (l.find("Unknown presence : 7") != std::string::npos &&
            l.find("not shown") == std::string::npos) {
            ++presence;
            // Position 0 means the line starts with level 1 followed directly by the module's
            // source name.
            EXPECT_EQ(0u, l.find("1 platform_module_kv5.cpp(")) << l;
        }
        if (l.find("not shown") != std::string::npos) ++summaries;
    }
    EXPECT_EQ(1, custom);
    EXPECT_EQ(1, presence);
    // The loop normally ends quickly, but it can run past the end of a second, so up to two
    // summaries are allowed.
    EXPECT_LE(summaries, 2);
    // Once the second is over the pass accounts for what was held back.
    engine_.clear();
    // A little over the one-second interval, so the pass may write the next summary. No further
    // device line arrives, so the pass itself has to account for the held-back ones: the custom
    // stream errors and the presence values are the 2 kinds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    kv5_update_devices(module_);
    EXPECT_TRUE(engine_.logged("repeated device lines of 2 kinds not shown"));
    // Lines of the exports come out under the module's name as well.
    engine_.clear();
    // The record was never connected, so the call is refused and logs a line. The space in the
    // text searched for below is the one on_log puts after the level.
    EXPECT_EQ(PLATMOD_ERROR_CONNECTION_FAILED,
              platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));
    for (const std::string& l : engine_.lines())
        EXPECT_NE(std::string::npos, l.find(" platform_module_kv5.cpp(")) << l;
}

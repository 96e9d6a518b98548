// The ruk module in process: the module against simulated device services for the exports'
// checks and result mapping, the readiness rule, the receivers, reconnection with the
// restart of subscribed streams, the reconnect-while-calling race, the record bound and the
// device list. The update pass is driven by the tests (no update thread) so every step is
// seen.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/device_listener.h"
#include "prp_sim.h"
#include "ruk/platform_module_ruk_internal.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zelvo_sim_prp::DeviceSim;
using zelvo_sim_prp::Fault;
using zelvo_sim_prp::FaultAction;

// Upper bound for each polling wait. A condition that holds ends its wait early, so the full ten
// seconds are spent just when an expectation is about to fail.
constexpr auto kDeadline = std::chrono::seconds(10);
// The same ten seconds as a plain millisecond count, the form wait_for_stream takes.
constexpr int kWaitMs = 10000;

// An owned copy of one list callback. The url and the stream list live in their own containers, so
// a report can be read long after the callback returned.
struct Report {
    platmod_device_t* device;
    int32_t type;
    int32_t readiness;
    std::string url;
    int32_t info_valid;
    platmod_device_info_t info;
    int32_t streams_valid;
    std::vector<int32_t> streams;
};

// What the module hands to the engine, collected for the test.
class Engine {
public:
    // The callbacks here are static because the module takes plain function pointers. Each one
    // that records something gets its Engine back through `user`, appends under mutex_, and may
    // run on a thread other than the test's.
    static void on_list(platmod_t*, platmod_device_t* device,
                        const platmod_device_list_changed_data_t* data, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        // The stream array is copied by pointer range, so stream_count must match the array; a
        // count of 0 gives an empty vector.
        e->reports_.push_back(
            {device, data->type, data->readiness, data->url, data->info_valid, data->info,
             data->streams_valid,
             std::vector<int32_t>(data->streams, data->streams + data->stream_count)});
        e->changed_.notify_all();
    }
    // Stores the line behind its numeric level, so level 2 with text "abc" becomes "2 abc". It
    // does not notify changed_, so a wait() on lines_ alone would be checked again only when some
    // other record arrives or the deadline passes; tests that need a line poll logged() through
    // pass_until instead.
    static void on_log(platmod_log_level_t level, const char* text, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->lines_.push_back(std::to_string((int)level) + " " + text);
    }
    // The module's clock in these tests. It needs no Engine, which is why the module is created
    // with a null user pointer for it.
    static int64_t on_timestamp(void*) { return sif_get_timestamp_us(); }
    static void on_gaze(const platmod_gaze_point_t* point, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->gaze_.push_back(*point);
        e->changed_.notify_all();
    }
    static void on_presence(platmod_user_presence_status_t status, int64_t ts, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->presence_.push_back({status, ts});
        e->changed_.notify_all();
    }
    static void on_head_pose(const platmod_head_pose_t* pose, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->head_pose_.push_back(*pose);
        e->changed_.notify_all();
    }
    static void on_wearable(const platmod_wearable_t* sample, void* user) {
        Engine* e = static_cast<Engine*>(user);
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->wearable_.push_back(*sample);
        e->changed_.notify_all();
    }

    // Returns a copy taken under the lock, so the caller can walk it while callbacks keep
    // appending. Not to be called from a wait() predicate, which already holds mutex_.
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Searches for a substring, so the level prefix and the source position in a line need not be
    // spelled out by the test. It locks mutex_ itself and therefore must stay out of wait()
    // predicates.
    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Waits until `done` holds on the collected records.
    bool wait(const std::function<bool()>& done) {
        // The predicate runs with mutex_ held. It has to read the fields directly; calling
        // reports(), lines() or logged() in it would lock the same non-recursive mutex twice.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kDeadline, done);
    }
    // Empties reports, lines and gaze points. Presence, head pose and wearable records stay, so a
    // test that counts those must not rely on clear() to reset them.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
        lines_.clear();
        gaze_.clear();
    }

    // Read under mutex_ only (inside wait's predicate or after a lock).
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<std::string> lines_;
    std::vector<platmod_gaze_point_t> gaze_;
    std::vector<std::pair<platmod_user_presence_status_t, int64_t>> presence_;
    std::vector<platmod_head_pose_t> head_pose_;
    std::vector<platmod_wearable_t> wearable_;
};

// Match function for device_list_find: the key is a C string and is compared by content, so any
// buffer holding the same URL finds the record.
bool url_equals(const platmod_device_t* device, const void* key) {
    return strcmp(device->url, static_cast<const char*>(key)) == 0;
}

// A module instance without its update thread: the test runs the passes.
class RukModule : public ::testing::Test {
protected:
    // The one engine_ serves as user pointer for both the list and the log callback. The assertion
    // is fatal, so a failed creation skips the test body and leaves module_ null for TearDown.
    void SetUp() override {
        ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
                  ruk_module_create(Engine::on_list, &engine_, Engine::on_log, &engine_,
                                    Engine::on_timestamp, nullptr, false, &module_));
    }
    // Runs before the fixture's members are destroyed, so the module is gone while the simulated
    // services and engine_ still exist. A null module_ means creation failed or the test destroyed
    // the module itself.
    void TearDown() override {
        if (module_ != nullptr) {
            EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_destroy(module_));
        }
    }

    // Each simulator sits behind a unique_ptr, so the returned raw pointer stays valid when sims_
    // grows. The fixture keeps ownership, and sims_ holds them in the order they were added, which
    // the table-driven test uses as its index.
    DeviceSim* add_sim(const std::string& name) {
        sims_.emplace_back(new DeviceSim());
        EXPECT_TRUE(sims_.back()->start(name));
        return sims_.back().get();
    }

    // Looks the record up in the module's own list and returns null for an unknown URL. A record
    // outlives the departure of its service, so finding one does not mean that it is connected;
    // check state() for that.
    platmod_device_t* device(const std::string& url) {
        return device_list_find(&module_->devices, url.c_str(), url_equals);
    }

    int32_t state(platmod_device_t* d) { return ruk_device_state(d); }

    // Runs passes until `done` holds (false after the deadline).
    bool pass_until(const std::function<bool()>& done) {
        // The condition is tested before the first pass, so one that already holds runs no pass at
        // all. With 20 ms between passes, a condition that stays false gets at most about 500 of
        // them before the deadline. After provoking a loss, a condition on the state alone can be
        // met by the old state, so such tests also ask for a fresh report or a consumed fault.
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ruk_update_devices(module_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // One pass, then the connected device of `sim`.
    platmod_device_t* connect(DeviceSim* sim) {
        // The record may not exist until a pass has discovered the service, so it is looked up
        // again for every check. After a timeout the expectation has failed but the function still
        // returns, with null or with a record that is not connected.
        platmod_device_t* d = nullptr;
        EXPECT_TRUE(pass_until([&] {
            d = device(sim->url());
            return d != nullptr && state(d) == RUK_STATE_CONNECTED;
        }));
        return d;
    }

    // Scans backwards for the newest report of the URL. The result points into reports_, which the
    // next call replaces, so a pointer from an earlier call must not be used after it. Null means
    // that no report for this URL was collected since the last clear().
    const Report* last_report(const std::string& url) {
        reports_ = engine_.reports();
        for (auto it = reports_.rbegin(); it != reports_.rend(); ++it)
            if (it->url == url) return &*it;
        return nullptr;
    }

    // Declared first and so destroyed last: the simulators and the module pointer are gone before
    // the object the callbacks write to.
    Engine engine_;
    platmod_t* module_ = nullptr;
    std::vector<std::unique_ptr<DeviceSim>> sims_;
    // Backing store for the pointers last_report() hands out, not a live view of the engine's
    // reports.
    std::vector<Report> reports_;
};

TEST(RukModuleCreate, RefusesMissingArgumentsAndAnswersTheFixedExports) {
    Engine engine;
    platmod_t* module = nullptr;
    EXPECT_EQ(1, platmod_get_api_version());
    // Every other needed argument is given here except the place for the result. The log callback
    // is already used for the refusal, although no module exists yet.
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER,
              platmod_create(nullptr, Engine::on_list, &engine, 0, Engine::on_log, &engine,
                             Engine::on_timestamp, nullptr, nullptr));
    EXPECT_TRUE(engine.logged("[FATAL] platmod is null"));
    // Now the clock callback is the missing one. The output pointer is valid this time and must
    // still be null afterwards.
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER,
              platmod_create(nullptr, Engine::on_list, &engine, 0, Engine::on_log, &engine, nullptr,
                             nullptr, &module));
    EXPECT_EQ(nullptr, module);
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_destroy(nullptr));
    // Offered by no ruk device, whatever the arguments.
    EXPECT_EQ(PLATMOD_ERROR_NOT_SUPPORTED, platmod_set_fw_upgrade_allowed(nullptr, 1));
    EXPECT_EQ(PLATMOD_ERROR_NOT_SUPPORTED, platmod_head_pose2_subscribe(nullptr, nullptr, nullptr));
    EXPECT_EQ(PLATMOD_ERROR_NOT_SUPPORTED, platmod_head_pose2_unsubscribe(nullptr));
    EXPECT_EQ(PLATMOD_ERROR_NOT_SUPPORTED,
              platmod_advanced_gaze_subscribe(nullptr, nullptr, nullptr));
    EXPECT_EQ(PLATMOD_ERROR_NOT_SUPPORTED, platmod_advanced_gaze_unsubscribe(nullptr));
    // Null devices.
    platmod_display_area_t area;
    // Null devices are refused before anything else is looked at, so the uninitialised `area` has
    // no influence on these answers.
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_get_display_area(nullptr, &area));
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_set_display_area(nullptr, &area));
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER,
              platmod_calibration_retrieve(
                  nullptr, [](const void*, size_t, void*) {}, nullptr));
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_calibration_apply(nullptr, "x", 1));
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER,
              platmod_gaze_point_subscribe(nullptr, Engine::on_gaze, nullptr));
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_gaze_point_unsubscribe(nullptr));
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_wearable_unsubscribe(nullptr));
}

TEST_F(RukModule, ConnectsAndReportsInfoStreamsAndReadinessByTheRule) {
    struct Case {
        const char* name;
        std::function<void(DeviceSim*)> set;
        int32_t readiness;
    };
    // Each case changes one simulator before the first pass and names the readiness expected from
    // the values read while connecting. An untouched simulator counts as calibrated, calibration
    // id 0 as not calibrated, and a running calibration takes precedence over the existing id.
    const std::vector<Case> cases = {
        {"ready", [](DeviceSim*) {}, PLATMOD_READINESS_CALIBRATED},
        {"uncalibrated", [](DeviceSim* s) { s->set_calibration_id(0); },
         PLATMOD_READINESS_NOT_CALIBRATED},
        {"calibrating", [](DeviceSim* s) { s->set_calibration_active(true); },
         PLATMOD_READINESS_CALIBRATING},
        {"noarea",
         [](DeviceSim* s) {
             // The top left corner (-2, 2, 0) is reported as an unset area. The other corners are
             // zero here, while the notification test uses the same corner with non-zero ones and
             // gets the same readiness.
             s->set_display_area({{-2.f, 2.f, 0.f}, {}, {}});
         },
         PLATMOD_READINESS_DISPLAY_AREA_NOT_SET},
        // Paused wins over an unset display area.
        {"paused",
         [](DeviceSim* s) {
             s->set_device_paused(true);
             s->set_display_area({{-2.f, 2.f, 0.f}, {}, {}});
         },
         PLATMOD_READINESS_PAUSED},
    };
    // Simulators are added in table order, so sims_[i] belongs to cases[i] in the checks below.
    for (const Case& c : cases) c.set(add_sim(c.name));
    // A serial number longer than its field is cut, not overrun.
    sims_[0]->set_device_info(0, std::string(200, 'S'));
    // Indexes 0 to 3 come back as serial number, model, generation and firmware version. Index 4
    // is set as well, to show that its text does not turn up in extra_info.
    sims_[0]->set_device_info(1, "ruk model");
    sims_[0]->set_device_info(2, "gen 2");
    sims_[0]->set_device_info(3, "4.5.6");
    sims_[0]->set_device_info(4, "not carried");

    ruk_update_devices(module_);  // one pass connects every service present
    // All five services must have been reported by that single pass, since no further pass runs
    // before these checks.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Report* r = last_report(sims_[i]->url());
        ASSERT_NE(nullptr, r) << cases[i].name;
        EXPECT_EQ(PLATMOD_DEVICE_ADDED, r->type) << cases[i].name;
        EXPECT_EQ(cases[i].readiness, r->readiness) << cases[i].name;
        EXPECT_EQ(1, r->info_valid);
        EXPECT_EQ(1, r->streams_valid);
        EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 4}), r->streams);
        // The pointer in the report is the record in the module's list, so the engine can hand it
        // straight back to the exports.
        EXPECT_EQ(device(sims_[i]->url()), r->device);
    }
    const Report* first = last_report(sims_[0]->url());
    // Of the 200 characters 127 remain, followed by the terminating zero that lets the field be
    // read as a string.
    EXPECT_EQ(std::string(127, 'S'), first->info.serial_number);
    EXPECT_STREQ("ruk model", first->info.model);
    EXPECT_STREQ("gen 2", first->info.generation);
    EXPECT_STREQ("4.5.6", first->info.firmware_version);
    EXPECT_STREQ("", first->info.extra_info);
    // The display area is cached: read without a request, and still after the device left.
    platmod_device_t* d = device(sims_[0]->url());
    platmod_display_area_t area;
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_get_display_area(d, &area));
    EXPECT_EQ(-250.f, area.top_left_x);
    EXPECT_EQ(-150.f, area.bottom_left_y);
    // The pass has to notice the loss, report the removal and return the record to idle. The
    // removal carries no device info, hence info_valid 0.
    sims_[0]->stop();
    ASSERT_TRUE(pass_until([&] { return state(d) == RUK_STATE_IDLE; }));
    EXPECT_EQ(PLATMOD_DEVICE_REMOVED, last_report(sims_[0]->url())->type);
    EXPECT_EQ(0, last_report(sims_[0]->url())->info_valid);
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_get_display_area(d, &area));
    EXPECT_EQ(250.f, area.top_right_x);
    // A returning service is added again on the same record.
    ASSERT_TRUE(sims_[0]->start(cases[0].name));
    // The same pointer comes back, so a device pointer the engine kept from before the removal
    // refers to the returned device again.
    ASSERT_EQ(d, connect(sims_[0].get()));
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, last_report(sims_[0]->url())->type);
}

TEST_F(RukModule, RefusedConnectionIsReportedFailedOnceThenRemovedAndConnectsOnReturn) {
    DeviceSim* sim = add_sim("refusing");
    Fault fault;
    fault.kind = PRP_MESSAGE_GET_PROPERTY;
    fault.member = PRP_PROPERTY_DISPLAY_AREA;
    fault.status = 7;
    // A count of -1 keeps the fault in force until clear_faults(). Faults with the default count
    // are used up by one matching request, as the mapping test shows.
    fault.count = -1;
    sim->add_fault(fault);
    // The display area is read as part of connecting, so refusing that one property fails the
    // whole connection. The record is kept in the failed state and both log lines name the device.
    ruk_update_devices(module_);
    platmod_device_t* d = device(sim->url());
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(RUK_STATE_CONNECT_FAILED, state(d));
    EXPECT_TRUE(engine_.logged("Failed to query display area on device " + sim->url()));
    EXPECT_TRUE(engine_.logged("Failed to initialize connection to device " + sim->url()));
    // Two more passes over the still failing service must add nothing: the failure is reported on
    // entering the state, not on each pass.
    ruk_update_devices(module_);
    ruk_update_devices(module_);
    std::vector<Report> reports = engine_.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, reports[0].type);
    EXPECT_EQ(PLATMOD_READINESS_FAILED, reports[0].readiness);
    // Operations on a failed device answer 11.
    EXPECT_EQ(PLATMOD_ERROR_CONNECTION_FAILED,
              platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));

    // With the service gone the failed device is withdrawn. The removal repeats readiness FAILED,
    // and the record goes to idle, from which a returning service is connected and added afresh.
    sim->stop();
    ruk_update_devices(module_);
    reports = engine_.reports();
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(PLATMOD_DEVICE_REMOVED, reports[1].type);
    EXPECT_EQ(PLATMOD_READINESS_FAILED, reports[1].readiness);
    EXPECT_EQ(RUK_STATE_IDLE, state(d));

    // The fault has to be cleared before the service starts again, otherwise the next connection
    // would be refused in the same way.
    sim->clear_faults();
    ASSERT_TRUE(sim->start("refusing"));
    ASSERT_EQ(d, connect(sim));
    EXPECT_EQ(PLATMOD_READINESS_CALIBRATED, last_report(sim->url())->readiness);
}

TEST_F(RukModule, OperationsMapTheClientsResults) {
    DeviceSim* sim = add_sim("mapping");
    platmod_device_t* d = connect(sim);
    ASSERT_NE(nullptr, d);
    platmod_display_area_t area = {-1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        int status;  // of the answer; -1 drops the command connection
        platmod_error_t expected;
        const char* line;
    };
    // Status 9 has no name of its own and ends in the same internal error as status 1. Only status
    // 3 and the dropped connection give CONNECTION_FAILED; the other non-zero statuses leave the
    // device connected.
    const Case cases[] = {
        {0, PLATMOD_ERROR_NO_ERROR, nullptr},
        {2, PLATMOD_ERROR_INTERNAL,
         "Prp_Client error PRP_CLIENT_ERROR_NOT_SUPPORTED with device zelvo-prp://mapping"},
        {7, PLATMOD_ERROR_INTERNAL, "Prp_Client error PRP_CLIENT_ERROR_OPERATION_FAILED"},
        {1, PLATMOD_ERROR_INTERNAL, "Prp_Client error PRP_CLIENT_ERROR_INTERNAL"},
        {9, PLATMOD_ERROR_INTERNAL, "Prp_Client error PRP_CLIENT_ERROR_INTERNAL"},
        // Status 3 is a lost connection as the client reports it.
        {3, PLATMOD_ERROR_CONNECTION_FAILED,
         "Connection lost with device zelvo-prp://mapping during call"},
        {-1, PLATMOD_ERROR_CONNECTION_FAILED, "Connection lost with device"},
    };
    for (const Case& c : cases) {
        // Several cases expect the same text, for example statuses 1 and 9. Without clearing, a
        // line from an earlier round would satisfy a later check.
        engine_.clear();
        Fault fault;
        fault.kind = PRP_MESSAGE_SET_PROPERTY;
        fault.member = PRP_PROPERTY_DISPLAY_AREA;
        // For -1 the status stays at its default and the simulator drops the command connection
        // instead of answering.
        if (c.status >= 0)
            fault.status = c.status;
        else
            fault.action = FaultAction::kDropCommand;
        sim->add_fault(fault);
        // Gives every round an area not sent before, so that comparing with the cache tells
        // accepted from refused. The first round sends 0 and is accepted; the second sends 1, is
        // refused, and the cache must still hold 0.
        area.top_left_x += 1;
        EXPECT_EQ(c.expected, platmod_set_display_area(d, &area)) << c.status;
        if (c.line != nullptr) {
            EXPECT_TRUE(engine_.logged(c.line)) << c.line;
        }
        platmod_display_area_t cached;
        ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_get_display_area(d, &cached));
        // Only an accepted area replaces the cache.
        EXPECT_EQ(c.status == 0, cached.top_left_x == area.top_left_x) << c.status;
        if (c.expected == PLATMOD_ERROR_CONNECTION_FAILED) {
            EXPECT_EQ(RUK_STATE_CONNECTION_LOST, state(d));
            // Further calls answer 11 without a request until the next pass reconnects.
            EXPECT_EQ(PLATMOD_ERROR_CONNECTION_FAILED,
                      platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));
            EXPECT_TRUE(
                engine_.logged("\"Device is not connected\" in function "
                               "\"verify_connected\""));
            EXPECT_TRUE(
                engine_.logged("\"Unable to subscribe gaze point\" in function "
                               "\"platmod_gaze_point_subscribe\""));
            // The state is already CONNECTION_LOST here, so waiting for CONNECTED cannot be met by
            // the old connection.
            ASSERT_TRUE(pass_until([&] { return state(d) == RUK_STATE_CONNECTED; }));
            // A reconnected device is reported as changed. Added is kept for a device that was not
            // listed before.
            EXPECT_EQ(PLATMOD_DEVICE_CHANGED, last_report(sim->url())->type);
        } else {
            EXPECT_EQ(RUK_STATE_CONNECTED, state(d));
        }
    }

    // Calibration blocks pass both ways.
    sim->set_calibration_data({9, 8, 7});
    std::vector<uint8_t> got;
    // The block reaches the caller through a callback, which copies the bytes into `got` before it
    // returns.
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_calibration_retrieve(
                                          d,
                                          [](const void* data, size_t size, void* user) {
                                              const uint8_t* b = static_cast<const uint8_t*>(data);
                                              static_cast<std::vector<uint8_t>*>(user)->assign(
                                                  b, b + size);
                                          },
                                          &got));
    EXPECT_EQ((std::vector<uint8_t>{9, 8, 7}), got);
    const uint8_t block[] = {1, 2, 3, 4, 5};
    // A null block with a non-zero size is refused as a bad parameter; the next call shows that
    // the connection is still usable afterwards.
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_calibration_apply(d, nullptr, 5));
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_calibration_apply(d, block, sizeof(block)));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), sim->calibration().applied_data);
    Fault fault;
    fault.kind = PRP_MESSAGE_COMMAND_REQUEST;
    fault.member = PRP_REQUEST_CALIBRATION_RETRIEVE;
    fault.status = 7;
    sim->add_fault(fault);
    got.clear();
    EXPECT_EQ(
        PLATMOD_ERROR_INTERNAL,
        platmod_calibration_retrieve(
            d, [](const void*, size_t, void* user) { *static_cast<bool*>(user) = true; }, &got));

    // Subscription checks.
    EXPECT_EQ(PLATMOD_ERROR_INVALID_PARAMETER, platmod_gaze_point_subscribe(d, nullptr, nullptr));
    // Nothing has subscribed to presence on this device, so there is no slot to release.
    EXPECT_EQ(PLATMOD_ERROR_NOT_SUBSCRIBED, platmod_user_presence_unsubscribe(d));
    EXPECT_TRUE(engine_.logged("Unable to unsubscribe presence"));
    // This subscription stays in place until the refused stop further down, which needs an
    // occupied wearable slot.
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_wearable_subscribe(d, Engine::on_wearable, &engine_));
    // The same callback and the same user pointer make no difference: a stream has one slot per
    // device, and a second subscribe is turned away.
    EXPECT_EQ(PLATMOD_ERROR_ALREADY_SUBSCRIBED,
              platmod_wearable_subscribe(d, Engine::on_wearable, &engine_));
    EXPECT_TRUE(
        engine_.logged("\"Client is already subscribed!\" in function "
                       "\"subscribe_prp_client\""));
    EXPECT_TRUE(engine_.logged("Unable to subscribe wearable"));
    // A refused start leaves the slot free.
    fault.member = PRP_REQUEST_SUBSCRIPTION_START;
    // The fault object is reused, so it still matches a command request; just the member and the
    // status change. It is consumed by the first head pose subscribe, and the second one then
    // succeeds.
    fault.status = 4;
    sim->add_fault(fault);
    EXPECT_EQ(PLATMOD_ERROR_INTERNAL,
              platmod_head_pose_subscribe(d, Engine::on_head_pose, &engine_));
    EXPECT_TRUE(engine_.logged("PRP_CLIENT_ERROR_ALREADY_SUBSCRIBED"));
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_head_pose_subscribe(d, Engine::on_head_pose, &engine_));
    // A refused stop still clears the slot.
    fault.member = PRP_REQUEST_SUBSCRIPTION_STOP;
    fault.status = 7;
    sim->add_fault(fault);
    // The caller gets the service's error, yet the slot is released before the call returns. The
    // second unsubscribe therefore answers NOT_SUBSCRIBED rather than trying the stop again.
    EXPECT_EQ(PLATMOD_ERROR_INTERNAL, platmod_wearable_unsubscribe(d));
    EXPECT_TRUE(engine_.logged("Unable to unsubscribe wearable"));
    EXPECT_EQ(PLATMOD_ERROR_NOT_SUBSCRIBED, platmod_wearable_unsubscribe(d));
}

// Checking the slot and starting the stream must act as one step. If two callers could both see a
// free slot, the service would receive two start requests or two callers would be told they had
// succeeded.
TEST_F(RukModule, ConcurrentSubscribesOfOneStreamStartItOnce) {
    DeviceSim* sim = add_sim("serial");
    platmod_device_t* d = connect(sim);
    ASSERT_NE(nullptr, d);
    for (int round = 0; round < 5; ++round) {
        // Drops the requests of connecting and of the previous round, so the count below covers
        // this round's four threads alone.
        sim->clear_requests();
        std::atomic<int> ok{0}, already{0}, other{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                // The conditional picks one of the three atomic counters, and the increment after
                // the parentheses applies to the chosen one.
                const platmod_error_t r =
                    platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_);
                (r == PLATMOD_ERROR_NO_ERROR             ? ok
                 : r == PLATMOD_ERROR_ALREADY_SUBSCRIBED ? already
                                                         : other)++;
            });
        for (std::thread& t : threads) t.join();
        // Four callers give one success and three ALREADY_SUBSCRIBED, in whatever order they ran,
        // because none of them unsubscribes.
        EXPECT_EQ(1, ok.load());
        EXPECT_EQ(3, already.load());
        EXPECT_EQ(0, other.load());
        size_t starts = 0;
        // Counted at the service, so this also shows that the three losing calls were answered
        // without sending a start of their own.
        for (const auto& r : sim->requests())
            if (r.kind == PRP_MESSAGE_COMMAND_REQUEST && r.member == PRP_REQUEST_SUBSCRIPTION_START)
                ++starts;
        EXPECT_EQ(1u, starts);
        // Frees the slot for the next round; without it all four callers of that round would be
        // told that the stream is taken.
        ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_unsubscribe(d));
    }
}

TEST_F(RukModule, ReceiversPassValuesAndTimestampsUnchanged) {
    DeviceSim* sim = add_sim("streams");
    platmod_device_t* d = connect(sim);
    ASSERT_NE(nullptr, d);
    // All four streams are subscribed before anything is pushed, so every sample below has a
    // receiver.
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_user_presence_subscribe(d, Engine::on_presence, &engine_));
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_head_pose_subscribe(d, Engine::on_head_pose, &engine_));
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_wearable_subscribe(d, Engine::on_wearable, &engine_));

    prp_stream_message_t m;
    // The message is zeroed before each use for another stream, so fields not set explicitly, the
    // validity flags among them, start as false or zero.
    memset(&m, 0, sizeof(m));
    m.stream = PRP_STREAM_GAZE_POINT;
    m.sample.gaze_point = {123456789012LL, true, 0.25f, -0.75f};
    ASSERT_EQ(1, sim->push_sample(m));
    // The coordinates are non-zero although the point is invalid, so the zeros expected later must
    // come from the receiver and not from the sample.
    m.sample.gaze_point = {123456789013LL, false, 0.5f, 0.5f};
    ASSERT_EQ(1, sim->push_sample(m));

    memset(&m, 0, sizeof(m));
    m.stream = PRP_STREAM_PRESENCE;
    // Sends presence 1, 2 and 3 with timestamps 1001, 1002 and 1003. They must arrive in this
    // order as unknown, present and away.
    for (uint32_t p : {1u, 2u, 3u}) {
        m.sample.presence = {1000 + (int64_t)p, p};
        ASSERT_EQ(1, sim->push_sample(m));
    }

    memset(&m, 0, sizeof(m));
    m.stream = PRP_STREAM_HEADPOSE;
    prp_stream_headpose_t& h = m.sample.headpose;
    h.timestamp = 777;
    // Position has one flag for all three coordinates, rotation has one per axis. Here the
    // position is invalid and rotation is valid for y alone, so 0.2 is the one value expected to
    // get through.
    h.position_valid = false;
    h.position = {10.f, 20.f, 30.f};
    h.rotation_valid_y = true;
    h.rotation = {0.1f, 0.2f, 0.3f};
    ASSERT_EQ(1, sim->push_sample(m));

    memset(&m, 0, sizeof(m));
    m.stream = PRP_STREAM_WEARABLE;
    prp_stream_wearable_t& w = m.sample.wearable;
    w.timestamp = 9999;
    w.first_value = 5;
    w.second_value = 6;
    // Every number in the two eyes is different and the flags of the second eye are the opposite
    // of the first's, so a swapped field or side shows up in the checks.
    w.first_eye = {true, {1, 2, 3}, false, {4, 5, 6}, true, 7.f, true, 8.f, true, {9, 10}};
    w.second_eye = {false, {11, 12, 13}, true, {14, 15, 16}, false,
                    17.f,  false,        18.f, false,        {19, 20}};
    w.first_extra_valid = true;
    w.first_extra = {21, 22, 23};
    // Its validity flag stays false from the memset, while the vector itself gets values that are
    // expected to arrive.
    w.second_extra = {24, 25, 26};
    ASSERT_EQ(1, sim->push_sample(m));

    // Samples are delivered without an update pass, on a thread of the client, so the test waits
    // until every stream has its full count.
    ASSERT_TRUE(engine_.wait([&] {
        return engine_.gaze_.size() == 2 && engine_.presence_.size() == 3 &&
               engine_.head_pose_.size() == 1 && engine_.wearable_.size() == 1;
    }));
    // Held to the end of the test because the records are read directly from here on. The
    // accessors that lock would block, which is why the log lines below are read from lines_.
    std::lock_guard<std::mutex> lock(engine_.mutex_);
    EXPECT_EQ(123456789012LL, engine_.gaze_[0].timestamp_us);
    EXPECT_EQ(1, engine_.gaze_[0].validity);
    EXPECT_EQ(0.25f, engine_.gaze_[0].x);
    EXPECT_EQ(-0.75f, engine_.gaze_[0].y);
    // An invalid point carries no coordinates.
    EXPECT_EQ(0, engine_.gaze_[1].validity);
    EXPECT_EQ(0.f, engine_.gaze_[1].x);
    EXPECT_EQ(0.f, engine_.gaze_[1].y);

    EXPECT_EQ(PLATMOD_USER_PRESENCE_STATUS_UNKNOWN, engine_.presence_[0].first);
    EXPECT_EQ(PLATMOD_USER_PRESENCE_STATUS_PRESENT, engine_.presence_[1].first);
    EXPECT_EQ(PLATMOD_USER_PRESENCE_STATUS_AWAY, engine_.presence_[2].first);
    EXPECT_EQ(1003, engine_.presence_[2].second);
    // Value 1 is a known status that happens to mean unknown. It must be mapped as such and not
    // through the path for unexpected values, which logs a line.
    for (const std::string& l : engine_.lines_) EXPECT_THAT(l, Not(HasSubstr("Unknown presence")));

    const platmod_head_pose_t& p = engine_.head_pose_[0];
    EXPECT_EQ(777, p.timestamp_us);
    EXPECT_EQ(0, p.position_validity);
    EXPECT_EQ(0.f, p.position_x);
    EXPECT_EQ(0.f, p.position_z);
    EXPECT_EQ(0, p.rotation_validity_x);
    EXPECT_EQ(1, p.rotation_validity_y);
    EXPECT_EQ(0, p.rotation_validity_z);
    EXPECT_EQ(0.f, p.rotation_x);
    // Head pose values are zeroed one axis at a time: x and z were sent as 0.1 and 0.3 without
    // their flags and arrive as 0, while y keeps its value.
    EXPECT_EQ(0.2f, p.rotation_y);
    EXPECT_EQ(0.f, p.rotation_z);

    const platmod_wearable_t& s = engine_.wearable_[0];
    EXPECT_EQ(9999, s.timestamp_us);
    // The sample carries one timestamp, and both output fields are filled from it.
    EXPECT_EQ(9999, s.device_timestamp_us);
    EXPECT_EQ(1, s.left.first_flag);
    EXPECT_EQ(3.f, s.left.first_vector[2]);
    // Unlike gaze and head pose, wearable values are passed on even when their flag is 0: the
    // vector sent as (4, 5, 6) with a false flag still arrives.
    EXPECT_EQ(0, s.left.second_flag);
    EXPECT_EQ(4.f, s.left.second_vector[0]);
    EXPECT_EQ(7.f, s.left.first_scalar);
    EXPECT_EQ(8.f, s.left.second_scalar);
    EXPECT_EQ(10.f, s.left.point[1]);
    EXPECT_EQ(0, s.right.first_flag);
    EXPECT_EQ(1, s.right.second_flag);
    EXPECT_EQ(16.f, s.right.second_vector[2]);
    EXPECT_EQ(17.f, s.right.first_scalar);
    EXPECT_EQ(19.f, s.right.point[0]);
    EXPECT_EQ(1, s.first_extra_flag);
    EXPECT_EQ(22.f, s.first_extra_vector[1]);
    EXPECT_EQ(0, s.second_extra_flag);
    EXPECT_EQ(26.f, s.second_extra_vector[2]);
}

TEST_F(RukModule, NotificationsReportReadinessChangesOnly) {
    DeviceSim* sim = add_sim("notify");
    sim->set_calibration_id(0);
    platmod_device_t* d = connect(sim);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(PLATMOD_READINESS_NOT_CALIBRATED, last_report(sim->url())->readiness);
    // Goes through reports(), which locks, so it is for use outside wait(). The counterpart below
    // runs inside the predicate and reads reports_ directly.
    auto changes = [&] {
        size_t n = 0;
        for (const Report& r : engine_.reports()) n += r.type == PLATMOD_DEVICE_CHANGED;
        return n;
    };
    // A fatal assertion inside a lambda leaves the lambda alone; the test body goes on and would
    // then fail in the wait that follows.
    auto notify = [&](const prp_property_t& p) { ASSERT_EQ(1, sim->push_notification(p)); };
    auto wait_changes = [&](size_t n) {
        return engine_.wait([&] {
            size_t c = 0;
            for (const Report& r : engine_.reports_) c += r.type == PLATMOD_DEVICE_CHANGED;
            return c >= n;
        });
    };

    prp_property_t p;
    memset(&p, 0, sizeof(p));
    p.id = PRP_PROPERTY_CALIBRATION_ID;
    // Readiness was NOT_CALIBRATED because of id 0. Any report now comes from the notification, as
    // no update pass runs after connecting.
    p.value.number = 5;
    notify(p);
    ASSERT_TRUE(wait_changes(1));
    EXPECT_EQ(PLATMOD_READINESS_CALIBRATED, last_report(sim->url())->readiness);
    EXPECT_EQ(PLATMOD_DEVICE_CHANGED, last_report(sim->url())->type);

    // The same value again, and a property that does not count: no report.
    notify(p);
    // A calibration-active notification must not change the readiness, in contrast to the same
    // flag read while connecting, which gives CALIBRATING.
    memset(&p, 0, sizeof(p));
    p.id = PRP_PROPERTY_CALIBRATION_ACTIVE;
    p.value.flag = true;
    notify(p);
    memset(&p, 0, sizeof(p));
    p.id = PRP_PROPERTY_DEVICE_PAUSED;
    p.value.flag = true;
    notify(p);
    // The absence of a report is shown by order: the pause was pushed last, so once its report is
    // in, the two earlier notifications have had their turn. A count of exactly 2 then means that
    // neither of them reported.
    ASSERT_TRUE(wait_changes(2));
    EXPECT_EQ(PLATMOD_READINESS_PAUSED, last_report(sim->url())->readiness);
    EXPECT_EQ(2u, changes());

    // The zeroed value carries flag false, which ends the pause. Readiness is worked out again
    // from the remembered values and returns to calibrated.
    memset(&p, 0, sizeof(p));
    p.id = PRP_PROPERTY_DEVICE_PAUSED;
    notify(p);
    ASSERT_TRUE(wait_changes(3));
    EXPECT_EQ(PLATMOD_READINESS_CALIBRATED, last_report(sim->url())->readiness);
    memset(&p, 0, sizeof(p));
    p.id = PRP_PROPERTY_DISPLAY_AREA;
    p.value.display_area = {{-2.f, 2.f, 0.f}, {1, 1, 1}, {2, 2, 2}};
    notify(p);
    ASSERT_TRUE(wait_changes(4));
    EXPECT_EQ(PLATMOD_READINESS_DISPLAY_AREA_NOT_SET, last_report(sim->url())->readiness);
    platmod_display_area_t area;
    // The notified area also replaces the cached one, so the getter returns its third corner, (2,
    // 2, 2), without a reconnection.
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_get_display_area(d, &area));
    EXPECT_EQ(2.f, area.bottom_left_z);
    EXPECT_EQ(4u, changes());
    EXPECT_EQ(RUK_STATE_CONNECTED, state(d));
}

TEST_F(RukModule, ReconnectionStartsEverySubscribedStreamAgain) {
    DeviceSim* sim = add_sim("resume");
    platmod_device_t* d = connect(sim);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
              platmod_user_presence_subscribe(d, Engine::on_presence, &engine_));
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_wearable_subscribe(d, Engine::on_wearable, &engine_));
    // A steady flow of gaze samples lets the test see delivery stop and resume. Presence and
    // wearable have no samples and are checked through the service's view of active streams.
    sim->set_stream_rate(PRP_STREAM_GAZE_POINT, 100);
    ASSERT_TRUE(engine_.wait([&] { return !engine_.gaze_.empty(); }));

    for (int round = 0; round < 2; ++round) {
        // Clearing before the drop ties the report to this round. The state alone would not do,
        // since it can still read CONNECTED until the loss is noticed.
        engine_.clear();
        sim->drop_connections();
        ASSERT_TRUE(pass_until([&] {
            const Report* r = last_report(sim->url());
            return r != nullptr && r->type == PLATMOD_DEVICE_CHANGED &&
                   state(d) == RUK_STATE_CONNECTED;
        }));
        EXPECT_EQ(1u, engine_.reports().size());
        // Reported changed, never removed or added.
        EXPECT_EQ(1, last_report(sim->url())->info_valid);
        EXPECT_TRUE(sim->stream_active(PRP_STREAM_GAZE_POINT));
        EXPECT_TRUE(sim->stream_active(PRP_STREAM_PRESENCE));
        EXPECT_TRUE(sim->stream_active(PRP_STREAM_WEARABLE));
        // Head pose was not subscribed, so a reconnection must not start it.
        EXPECT_FALSE(sim->stream_active(PRP_STREAM_HEADPOSE));
        // clear() emptied gaze_, so these points arrived in this round, through the callback
        // registered before the first drop and without a new subscribe.
        ASSERT_TRUE(engine_.wait([&] { return engine_.gaze_.size() > 5; }));
    }

    // A stream the device will not start again ends with a line, and can be subscribed anew.
    Fault fault;
    fault.kind = PRP_MESSAGE_COMMAND_REQUEST;
    fault.member = PRP_REQUEST_SUBSCRIPTION_START;
    fault.status = 7;
    sim->add_fault(fault);  // the first restarted stream, the gaze point
    sim->drop_connections();
    ASSERT_TRUE(pass_until([&] {
        // The log line is what marks the refused restart. The device itself still ends up
        // connected, as one refused stream does not undo the connection.
        return engine_.logged("after reconnection; platmod_gaze_point_subscribe ends") &&
               state(d) == RUK_STATE_CONNECTED;
    }));
    // Just the refused stream is given up: its slot is freed, which lets the subscribe below
    // succeed, and the other streams are restarted as usual.
    EXPECT_FALSE(sim->stream_active(PRP_STREAM_GAZE_POINT));
    EXPECT_TRUE(sim->stream_active(PRP_STREAM_PRESENCE));
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));

    // A restart that meets a lost connection keeps the slots and tries again next pass.
    fault.action = FaultAction::kDropBoth;
    fault.status = -1;
    // This time the start request is met by a drop of both connections instead of an answer. That
    // says nothing about the stream itself, so its subscription must survive, unlike after the
    // refusal above.
    sim->add_fault(fault);
    sim->drop_connections();
    // No pending fault means that the restart really ran into the drop. Checking the state alone
    // could end the wait on the connection from before.
    ASSERT_TRUE(
        pass_until([&] { return sim->pending_faults() == 0u && state(d) == RUK_STATE_CONNECTED; }));
    EXPECT_TRUE(sim->wait_for_stream(PRP_STREAM_GAZE_POINT, true, kWaitMs));
    EXPECT_TRUE(sim->stream_active(PRP_STREAM_PRESENCE));
    EXPECT_TRUE(sim->stream_active(PRP_STREAM_WEARABLE));

    // Corrupt bytes on the subscription connection count as a lost connection: reconnected,
    // and the streams come back.
    engine_.clear();
    // The bytes go to the subscription connection, where the client expects stream messages. Being
    // unable to read on from there has to be handled like a loss.
    ASSERT_TRUE(sim->push_raw(std::vector<uint8_t>(64, 0xA5)));
    ASSERT_TRUE(pass_until([&] {
        const Report* r = last_report(sim->url());
        return r != nullptr && r->type == PLATMOD_DEVICE_CHANGED && state(d) == RUK_STATE_CONNECTED;
    }));
    EXPECT_TRUE(sim->wait_for_stream(PRP_STREAM_GAZE_POINT, true, kWaitMs));
    ASSERT_TRUE(engine_.wait([&] { return engine_.gaze_.size() > 5; }));
}

// Engine threads call every operation while the service keeps dropping its connections
// and the update pass reconnects and tears down the client: nothing may touch a client
// being reconnected or terminated (clean under the address sanitizer).
TEST_F(RukModule, OperationsRaceReconnectionAndLossCleanly) {
    DeviceSim* sim = add_sim("race");
    sim->set_stream_rate(PRP_STREAM_GAZE_POINT, 500);
    platmod_device_t* d = connect(sim);
    ASSERT_NE(nullptr, d);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            // Each thread has its own area and block, so the module's state is the only thing the
            // callers contend for.
            platmod_display_area_t area = {-250, 150, 0, 250, 150, 0, -250, -150, 0};
            std::vector<uint8_t> block(64, (uint8_t)t);
            while (!stop) {
                // With six threads, 0 and 4 share the gaze case and 1 and 5 the display area case,
                // so one operation also runs against itself. Thread 2 handles calibration and
                // thread 3 the two remaining streams. Results are ignored, because any call may
                // meet a lost connection or an occupied slot.
                switch (t % 4) {
                    case 0:
                        platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_);
                        platmod_gaze_point_unsubscribe(d);
                        break;
                    case 1:
                        platmod_set_display_area(d, &area);
                        platmod_get_display_area(d, &area);
                        break;
                    case 2:
                        platmod_calibration_retrieve(
                            d, [](const void*, size_t, void*) {}, 0);
                        platmod_calibration_apply(d, block.data(), block.size());
                        break;
                    default:
                        platmod_head_pose_subscribe(d, Engine::on_head_pose, &engine_);
                        platmod_wearable_subscribe(d, Engine::on_wearable, &engine_);
                        platmod_head_pose_unsubscribe(d);
                        platmod_wearable_unsubscribe(d);
                        break;
                }
                ++calls;
            }
        });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int round = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Even rounds drop the connections of a service that stays present, which leads to a
        // reconnect. Odd rounds stop the service and run a pass while it is absent.
        if (round % 2 == 1) {
            sim->stop();  // loss: the client is terminated under the callers
            ruk_update_devices(module_);
            ASSERT_TRUE(sim->start("race"));
        } else {
            sim->drop_connections();
        }
        ruk_update_devices(module_);
        ruk_update_devices(module_);
        ++round;
    }
    // The callers are joined before the final checks, so the last subscribe competes with nobody.
    // Both gaze callers end each turn with an unsubscribe, so its slot is expected to be free.
    stop = true;
    for (std::thread& t : callers) t.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_TRUE(pass_until([&] { return state(d) == RUK_STATE_CONNECTED; }));
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));
}

TEST_F(RukModule, DeviceRecordsAreBoundedAndDestroyReportsNothing) {
    DeviceSim* sim = add_sim("bounded");
    platmod_device_t* d = connect(sim);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));
    // Feeds URLs in as discovery would. The connected simulator holds one record, so
    // RUK_MAX_DEVICE_RECORDS - 1 names fit and the last 11 are turned away. No pass runs in
    // between, so none of the new records has yet been found to be gone.
    for (int i = 0; i < RUK_MAX_DEVICE_RECORDS + 10; ++i)
        device_url_receiver(("zelvo-prp://nobody" + std::to_string(i)).c_str(), module_);
    EXPECT_EQ(RUK_MAX_DEVICE_RECORDS, module_->device_count);
    EXPECT_EQ(nullptr, device("zelvo-prp://nobody" + std::to_string(RUK_MAX_DEVICE_RECORDS)));
    // A known URL is still found at the bound.
    device_url_receiver(sim->url().c_str(), module_);
    EXPECT_EQ(RUK_MAX_DEVICE_RECORDS, module_->device_count);

    // A device is connected and streaming at this point, yet destroying the module must not report
    // it as removed.
    const size_t before = engine_.reports().size();
    ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_destroy(module_));
    // Keeps TearDown from destroying the module a second time.
    module_ = nullptr;
    EXPECT_EQ(before, engine_.reports().size());
    // Every client was terminated: the service sees its sessions close.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // The simulator notices closed sessions in its own time, so its count is polled rather than
    // read once.
    while (sim->stats().sessions != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, sim->stats().sessions);
}

// A long chain is destroyed one node after another, never by recursion.
TEST(RukDeviceList, LongChainIsDestroyedIterativelyInOrder) {
    // Long enough that one stack frame per node would be likely to exhaust the stack.
    constexpr size_t kNodes = 300000;
    std::vector<device_list_t> nodes(kNodes);
    // The free callback takes the device and no user pointer, so its lambda cannot capture. A
    // static variable is visible to it without a capture and leads it to the local vector.
    static std::vector<size_t>* freed;
    std::vector<size_t> order;
    order.reserve(kNodes);
    freed = &order;
    for (size_t i = 0; i < kNodes; ++i) {
        nodes[i] = {};
        // The pointers are mere numbers from 1 to 300000, so they record the order and none of
        // them is null. Nothing may dereference them.
        nodes[i].device = reinterpret_cast<platmod_device_t*>(i + 1);
        nodes[i].free_device = [](platmod_device_t* d) {
            freed->push_back(reinterpret_cast<size_t>(d));
        };
        if (i + 1 < kNodes) nodes[i].next = &nodes[i + 1];
    }
    // Calls free_device for each node and clears the links, but does not free the nodes
    // themselves; here they belong to the vector.
    device_list_destroy(&nodes[0]);
    ASSERT_EQ(kNodes, order.size());
    EXPECT_EQ(1u, order.front());
    EXPECT_EQ(kNodes, order.back());
    EXPECT_EQ(nullptr, nodes[0].next);
}

TEST(RukDeviceList, MapFindAndPushBackWalkInOrder) {
    sif_ctx* ctx = sif_context_create(7, 0, 0, nullptr, 0);
    ASSERT_NE(nullptr, ctx);
    device_list_head_t head;
    ASSERT_EQ(1, device_list_head_init(&head, ctx));
    static std::vector<platmod_device_t*>* freed;
    std::vector<platmod_device_t*> order;
    freed = &order;
    device_list_t nodes[3];
    std::vector<platmod_device_t*> devices;
    for (int i = 0; i < 3; ++i) {
        // Made-up addresses 16, 32 and 48: distinct, not null, and compared but not dereferenced.
        devices.push_back(reinterpret_cast<platmod_device_t*>(uintptr_t(16 * (i + 1))));
        ASSERT_EQ(1, device_list_init(&nodes[i], ctx, devices[i],
                                      [](platmod_device_t* d) { freed->push_back(d); }));
        device_list_push_back(&head, &nodes[i]);
    }
    std::vector<platmod_device_t*> seen;
    device_list_map(&head, &seen, [](platmod_device_t* d, void* user) {
        static_cast<std::vector<platmod_device_t*>*>(user)->push_back(d);
    });
    EXPECT_EQ(devices, seen);
    EXPECT_EQ(devices[1],
              device_list_find(&head, devices[1],
                               [](const platmod_device_t* d, const void* k) { return d == k; }));
    // A match function that accepts nothing makes the search run off the end, which must give
    // null.
    EXPECT_EQ(nullptr, device_list_find(&head, nullptr, [](const platmod_device_t*, const void*) {
                  return false;
              }));
    // Destroying the head releases the devices in the order they were pushed. It comes before the
    // context is destroyed, since head and nodes were initialised with that context.
    device_list_head_destroy(&head);
    EXPECT_EQ(devices, order);
    sif_context_destroy(ctx);
}

}  // namespace

TEST_F(RukModule, FailedFirstConnectionIsRetriedUntilTheServiceAnswers) {
    DeviceSim* sim = add_sim("flaky");
    Fault fault;
    fault.kind = PRP_MESSAGE_GET_PROPERTY;
    fault.member = PRP_PROPERTY_DISPLAY_AREA;
    fault.status = 7;
    fault.count = -1;
    sim->add_fault(fault);
    ruk_update_devices(module_);
    platmod_device_t* d = device(sim->url());
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(RUK_STATE_CONNECT_FAILED, state(d));
    // Still refused after the backoff: tried again, no further report.
    std::this_thread::sleep_for(std::chrono::milliseconds(RUK_RETRY_FIRST_MS + 100));
    ruk_update_devices(module_);
    EXPECT_EQ(1u, engine_.reports().size());
    sim->clear_faults();
    // A single pass might come before the next attempt is due, so passes are repeated until the
    // second report arrives.
    ASSERT_TRUE(pass_until([&] { return engine_.reports().size() >= 2; }));
    const std::vector<Report> reports = engine_.reports();
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, reports[0].type);
    EXPECT_EQ(PLATMOD_READINESS_FAILED, reports[0].readiness);
    // The device was already listed as failed, so its recovery is a change. Had the service gone
    // away in between, it would have been removed and then added again.
    EXPECT_EQ(PLATMOD_DEVICE_CHANGED, reports[1].type);
    EXPECT_EQ(PLATMOD_READINESS_CALIBRATED, reports[1].readiness);
    EXPECT_EQ(RUK_STATE_CONNECTED, state(d));
}

TEST_F(RukModule, UntrustedServiceIsNeverListedAndHoldsNoRecord) {
    // Opening the endpoint under a different user id needs root, so the test is skipped for
    // ordinary users.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    zelvo_test::DeviceListener spoof("ZELVOPRP-spoof", true);
    ASSERT_TRUE(spoof.listening);
    DeviceSim* sim = add_sim("real");
    // Three passes see the same endpoint, but its line may appear once. The module remembers the
    // name in untrusted_names, apart from the device records.
    for (int i = 0; i < 3; ++i) ruk_update_devices(module_);
    const std::vector<Report> reports = engine_.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(sim->url(), reports[0].url);
    int lines = 0;
    for (const std::string& l : engine_.lines())
        if (l.find("Untrusted device endpoint zelvo-prp://spoof (uid 65534) ignored") !=
            std::string::npos)
            ++lines;
    EXPECT_EQ(1, lines);
    // The owner is judged before anything is sent: the listener must not have received a single
    // byte.
    EXPECT_EQ(0, spoof.bytes_received());
    ASSERT_EQ(1u, module_->untrusted_names.size());
    EXPECT_EQ(nullptr, device("zelvo-prp://spoof"));
}

// Churn through new names: with every record taken by services that are gone, a new one
// gets the record of the one gone longest and is listed as usual.
TEST_F(RukModule, NewServiceTakesOverTheRecordOfOneGoneLongest) {
    // Fills every record with a name that has no service behind it, so the simulator added later
    // finds no free one.
    for (int i = 0; i < RUK_MAX_DEVICE_RECORDS; ++i)
        device_url_receiver(("zelvo-prp://gone" + std::to_string(i)).c_str(), module_);
    ruk_update_devices(module_);  // none of them is present
    engine_.clear();
    DeviceSim* sim = add_sim("churn");
    ASSERT_NE(nullptr, connect(sim));
    // The count is unchanged, so the new service was given an existing record and the list did not
    // grow.
    EXPECT_EQ(RUK_MAX_DEVICE_RECORDS, module_->device_count);
    const Report* added = last_report(sim->url());
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, added->type);
    EXPECT_EQ(PLATMOD_READINESS_CALIBRATED, added->readiness);
}

// Every line carries the module's own source name, whichever of its files it comes from.
TEST_F(RukModule, LinesCarryTheModuleSourceName) {
    // Creates a record that no pass has tried to connect, so the subscribe below fails and logs
    // both its reason and the failed operation.
    device_url_receiver("zelvo-prp://named", module_);
    platmod_device_t* d = device("zelvo-prp://named");
    ASSERT_NE(nullptr, d);
    engine_.clear();
    EXPECT_EQ(PLATMOD_ERROR_CONNECTION_FAILED,
              platmod_gaze_point_subscribe(d, Engine::on_gaze, &engine_));
    prp_stream_presence_t presence{};
    // 4 lies outside the known values 1 to 3 and makes the receiver log a line. It still returns
    // 1.
    presence.presence = 4;
    EXPECT_EQ(1, receive_presence_data(d, &presence));
    const std::vector<std::string> lines = engine_.lines();
    // Two lines are expected from the subscribe and one from the presence value. Without this
    // count the loop below would also pass on an empty list.
    ASSERT_GE(lines.size(), 3u);
    for (const std::string& l : lines) EXPECT_THAT(l, HasSubstr("platform_module_ruk.cpp(")) << l;
}

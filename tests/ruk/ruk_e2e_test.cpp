// The ruk module end to end: the engine as a process with the signed libplatmod_ruk.so
// against simulated ruk device services (prp_device_sim processes, driven through their
// control channels), seen through the project's client session library: discovery, the PRP
// client, the module's states and receivers, the device manager and forwarding, with
// nothing faked between. Every case runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_session.h"
#include "e2e_support.h"
#include "kv5_sim.h"
#include "prp_sim.h"
#include "zelvo_client_session.h"

namespace {

using zelvo_sim_prp::SimProcess;

// Longest wait for a message that a test has just pushed through a service, in milliseconds.
constexpr long kAnswerMs = 5000;
// Bounds two waits, in milliseconds: for devices to be listed and for the module's load line in
// the engine's output.
constexpr int kListMs = 10000;
// The module's update pass runs once a second; a reconnection takes a pass or two.
constexpr long kRecoverMs = 10000;

// Microseconds of the monotonic clock. It serves the deadlines below and is also compared with
// timestamps in gaze points and device-list changes, so it must stay the same clock and unit as
// theirs.
int64_t now_us() {
    return zelvo_test::monotonic_us();
}

using zelvo_test::empty;
using zelvo_test::Writer;

// Builds a request writer in the same form as the ones empty() gives, for the one request here
// that needs an argument. `member` is captured by value, so the writer can outlive this call.
Writer stream_start(uint32_t member) {
    return [=](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
        return vdsp_request_command_stream_start(c, id, member, f, u);
    };
}

// One client of the engine: a command and a subscription connection.
class Session : public zelvo_test::EngineSession {
public:
    static std::unique_ptr<Session> open() { return open_as<Session>(); }

    // The next wearable sample (other stream messages are skipped), or null.
    std::unique_ptr<zelvo_message_t> next_wearable(long timeout_ms) {
        // The deadline is fixed once, before the loop, so a steady flow of skipped messages can't
        // stretch the wait past `timeout_ms`. The other waiting methods do the same.
        const int64_t deadline = now_us() + timeout_ms * 1000;
        for (;;) {
            // The division rounds down, so with 999 us left the result is 0 and the wait is over.
            // next_of is therefore never called with a zero or negative timeout.
            const int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) return nullptr;
            auto m = next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM, left);
            if (m == nullptr) return nullptr;
            // The subscription message is shared by several stream types, told apart by `member`;
            // the sample may be read as a wearable only after this check.
            if (m->message.payload.subscription_stream.member == VDSP_STREAM_TYPE_WEARABLE)
                return m;
        }
    }

    // Waits for a change of `url` with this kind and readiness (others are skipped).
    std::unique_ptr<zelvo_message_t> wait_change(const std::string& url, uint32_t change,
                                                 uint32_t readiness, long timeout_ms = kRecoverMs) {
        // Changes that don't match are consumed and dropped, so a later call can't find them. Wait
        // for changes in the order in which they are caused.
        const int64_t deadline = now_us() + timeout_ms * 1000;
        for (;;) {
            const int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) return nullptr;
            auto m = next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, left);
            if (m == nullptr) return nullptr;
            const auto& c = m->message.payload.subscription_device_list_change;
            // All three must match. A change of the right device with another readiness is passed
            // over, so this method proves that a state was reached, not that no other state came
            // before it.
            if (url == c.url && c.change == change && c.readiness == readiness) return m;
        }
    }

    // Gaze points that arrive within `ms`.
    std::vector<vdsp_gaze_point_record_t> read_gaze(long ms) {
        // Running out of time is the normal end here, not an error: the caller gets what was
        // collected, possibly nothing, and judges the count itself.
        std::vector<vdsp_gaze_point_record_t> out;
        const int64_t deadline = now_us() + ms * 1000;
        for (;;) {
            const int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) break;
            auto m = next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, left);
            if (m == nullptr) break;
            out.push_back(m->message.payload.subscription_gaze_point);
        }
        return out;
    }

    // Reads gaze points until one is stamped after `after` (device time of a service whose
    // clock is the host's monotonic clock).
    bool fresh_gaze(int64_t after, long timeout_ms = kRecoverMs) {
        // Points queued before an event can still be read after it. Passing now_us() as `after`
        // rules them out, so a true result shows that the stream runs now; passing 0 accepts a
        // point with any positive timestamp. It can't be used once a test has set the service's
        // time by hand.
        const int64_t deadline = now_us() + timeout_ms * 1000;
        for (;;) {
            const int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) return false;
            auto m = next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, left);
            if (m == nullptr) return false;
            if (m->message.payload.subscription_gaze_point.timestamp > after) return true;
        }
    }
};

// Holds the whole setup of one case. Members are destroyed in reverse order of declaration: the
// session first, then the engine, its stage and last the services, so the engine does not outlive
// the files it was started from. Keep that order when adding members.
class RukE2E : public ::testing::Test {
protected:
    // Starts a simulated service process; `setup` lines run on it before the engine sees it.
    SimProcess* add_sim(const std::string& name, const std::vector<std::string>& args = {},
                        const std::vector<std::string>& setup = {}) {
        // The fixture owns the process; callers get a plain pointer that is valid until `sims_` is
        // cleared or the fixture ends. Because the vector holds pointers, adding more services
        // doesn't move the earlier ones.
        sims_.emplace_back(new SimProcess());
        SimProcess* sim = sims_.back().get();
        EXPECT_TRUE(sim->start(ZELVO_PRP_DEVICE_SIM, name, args)) << name;
        // The lines run in the order given. A refused line fails the test but doesn't stop it, as
        // this function returns a value and so can't use the ASSERT macros.
        for (const std::string& line : setup) EXPECT_EQ("ok", sim->command(line)) << line;
        return sim;
    }

    // Services added before this call are there when the engine starts, and those added later
    // appear to a running engine. The ASSERT macros only leave this function, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE to end the test as well.
    void start_engine(bool with_kv5 = false) {
        // The test's name goes into the stage's name, so each case has a stage of its own.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        stage_ = zelvo_e2e::Stage::create(std::string("ruk_") + info->name());
        ASSERT_NE(nullptr, stage_);
        // The module and its signature are staged as a pair, before the engine starts.
        ASSERT_TRUE(stage_->add_module_file(ZELVO_RUK_MODULE_PATH));
        ASSERT_TRUE(stage_->add_module_file(ZELVO_RUK_SIGNATURE_PATH));
        if (with_kv5) {
            ASSERT_TRUE(stage_->add_module_file(ZELVO_KV5_MODULE_PATH));
            ASSERT_TRUE(stage_->add_module_file(ZELVO_KV5_SIGNATURE_PATH));
        }
        ASSERT_TRUE(engine_.start(*stage_, {}));
        // A session can connect only once the engine listens, so this line of output must be seen
        // before Session::open(). On failure the engine's output is printed, as it is the best
        // clue to what went wrong.
        ASSERT_NE(std::string::npos,
                  engine_.wait_for_output("Started listening for socket connections!", 10000))
            << engine_.output();
        session_ = Session::open();
        ASSERT_NE(nullptr, session_);
    }

    // Waits until the engine lists `count` devices; returns them.
    std::vector<vdsp_device_entry_t> wait_listed(size_t count, Session* session = nullptr) {
        // Without an explicit session the fixture's own one asks. `count` is a minimum: a longer
        // list is returned too, so a test that needs an exact number must check the size itself.
        if (session == nullptr) session = session_.get();
        std::vector<vdsp_device_entry_t> devices;
        const int64_t deadline = now_us() + kListMs * 1000LL;
        while (now_us() < deadline) {
            devices = session->list();
            if (devices.size() >= count) return devices;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Marks the test as failed but lets it go on with the last list received, which may be
        // empty; callers that look into the list must check for that.
        ADD_FAILURE() << "only " << devices.size() << " devices listed\n" << engine_.output();
        return devices;
    }

    // Initializes the session with the device and starts device-list changes.
    void follow(const std::string& url) {
        // Subscribes to changes only after the session is initialized. An empty `url` is accepted
        // as well and is used where no device exists yet.
        ASSERT_EQ(0u, session_->initialize(url));
        ASSERT_EQ(0u, session_->result(empty(vdsp_request_device_list_changes_start),
                                       VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START));
    }

    std::vector<std::unique_ptr<SimProcess>> sims_;
    std::unique_ptr<zelvo_e2e::Stage> stage_;
    zelvo_e2e::Engine engine_;
    std::unique_ptr<Session> session_;
};

// Returns a pointer into `devices`, or null when the URL is not listed. The vector must outlive
// the pointer, so callers keep the list in a named variable and never pass a temporary.
const vdsp_device_entry_t* find(const std::vector<vdsp_device_entry_t>& devices,
                                const std::string& url) {
    for (const vdsp_device_entry_t& d : devices)
        if (url == d.url) return &d;
    return nullptr;
}

}  // namespace

TEST_F(RukE2E, ListsTheServiceWithItsInformationAndStreamsItsGazeUnchanged) {
    // Five information values are set, but only the first four show up in the device entry: the
    // last one, "unused", must not reach `info5`, which is checked to be empty.
    SimProcess* sim = add_sim("e2egaze", {},
                              {"set info 0 RUKSN-0042", "set info 1 ruk-model-x",
                               "set info 2 gen-r", "set info 3 2.3.4", "set info 4 unused"});
    ASSERT_NO_FATAL_FAILURE(start_engine());

    const std::vector<vdsp_device_entry_t> devices = wait_listed(1);
    // wait_listed accepts more than one device, so the exact number is checked here before the
    // entry is used.
    ASSERT_EQ(1u, devices.size());
    EXPECT_STREQ("zelvo-prp://e2egaze", devices[0].url);
    EXPECT_STREQ("RUKSN-0042", devices[0].unique_id);
    EXPECT_STREQ("ruk-model-x", devices[0].model);
    EXPECT_STREQ("gen-r", devices[0].info3);
    EXPECT_STREQ("2.3.4", devices[0].info4);
    EXPECT_STREQ("", devices[0].info5);
    EXPECT_EQ(5u, devices[0].readiness);
    // The engine's calibration manager loads the module file too.
    EXPECT_NE(std::string::npos,
              engine_.wait_for_output("libplatmod_ruk.so loaded succesfully", kListMs));

    ASSERT_EQ(0u, session_->initialize(sim->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    // The start's answer reaches the client, but the pushes below need the stream to be on in the
    // service; waiting for that keeps the first push from going nowhere.
    ASSERT_EQ("ok", sim->command("wait_stream gaze_point 1 5000"));
    // The service's values and its own timestamps reach the client as they are.
    struct Point {
        const char* fields;
        int64_t time;
        uint32_t validity;
        float x, y;
    };
    // The second point is marked invalid, and its 0.75 coordinates arrive as 0. The third goes
    // back in time to 5 and has coordinates outside 0 to 1, which shows that neither is corrected
    // or filtered on the way.
    for (const Point& p : {Point{"1 0.25 -0.5", 123456789012LL, 1, 0.25f, -0.5f},
                           Point{"0 0.75 0.75", 123456789013LL, 0, 0.f, 0.f},
                           Point{"1 -1.5 2.5", 5LL, 1, -1.5f, 2.5f}}) {
        ASSERT_EQ("ok", sim->command(std::string("template gaze_point ") + p.fields));
        ASSERT_EQ("ok", sim->command("set time " + std::to_string(p.time)));
        ASSERT_EQ("ok 1", sim->command("push gaze_point"));
        auto m = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, kAnswerMs);
        ASSERT_NE(nullptr, m) << p.fields;
        const vdsp_gaze_point_record_t& g = m->message.payload.subscription_gaze_point;
        EXPECT_EQ(p.time, g.timestamp);
        EXPECT_EQ(p.validity, g.validity);
        // Exact comparison works because values such as 0.25 and -1.5 have an exact binary form; a
        // value like 0.1 would need a tolerance.
        EXPECT_EQ(p.x, g.x);
        EXPECT_EQ(p.y, g.y);
    }
    // A periodic stream keeps coming.
    ASSERT_EQ("ok", sim->command("template gaze_point 1 0.1 0.2"));
    // Points are counted instead of checked with fresh_gaze, because the service's time was set to
    // 5 above. More than 50 in a second is far below the requested rate of 100, which leaves room
    // for a slow machine.
    ASSERT_EQ("ok", sim->command("rate gaze_point 100"));
    EXPECT_GT(session_->read_gaze(1000).size(), 50u);
    EXPECT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_stop),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP));
    // The engine's answer alone doesn't show that the stop went further; this checks that the
    // service's own stream is off.
    EXPECT_EQ("ok", sim->command("wait_stream gaze_point 0 5000"));
}

TEST_F(RukE2E, ReadinessFollowsTheServicesPropertiesAndNotifications) {
    // With its default properties a service is ready, which is readiness 5. The others each change
    // the defaults to reach one other value.
    SimProcess* ready = add_sim("e2eready");
    add_sim("e2euncal", {}, {"set calibration_id 0"});
    add_sim("e2ecalib", {}, {"set calibration_active 1"});
    // Has the same display area as e2enoarea, which gives 2, but is paused too and must give 6:
    // being paused outranks a missing area.
    add_sim("e2epaused", {}, {"set paused 1", "set display_area -2 2 0 1 1 0 -1 -1 0"});
    add_sim("e2enoarea", {}, {"set display_area -2 2 0 1 1 0 -1 -1 0"});
    // A failing property read must not hide the device: it is still listed, with readiness 7.
    add_sim("e2erefuse", {}, {"fault get 7 status 7 x-1"});
    ASSERT_NO_FATAL_FAILURE(start_engine());
    const std::vector<vdsp_device_entry_t> devices = wait_listed(6);
    const std::pair<const char*, uint32_t> expected[] = {
        {"zelvo-prp://e2eready", 5},  {"zelvo-prp://e2euncal", 3},  {"zelvo-prp://e2ecalib", 4},
        {"zelvo-prp://e2epaused", 6}, {"zelvo-prp://e2enoarea", 2}, {"zelvo-prp://e2erefuse", 7}};
    for (const auto& e : expected) {
        const vdsp_device_entry_t* d = find(devices, e.first);
        ASSERT_NE(nullptr, d) << e.first;
        EXPECT_EQ(e.second, d->readiness) << e.first;
    }

    follow(ready->url());
    const uint32_t changed = VDSP_DEVICE_LIST_CHANGE_CHANGED;
    // Each step starts from the state the last one left. Every disturbance is undone, back to 5,
    // before the next begins, so each expected value has a single cause; new steps should keep to
    // this.
    const std::pair<const char*, uint32_t> steps[] = {
        {"set paused 1 notify", 6},
        {"set paused 0 notify", 5},
        {"set display_area -2 2 0 1 1 0 -1 -1 0 notify", 2},
        {"set display_area -250 150 0 250 150 0 -250 -150 0 notify", 5},
        {"set calibration_id 0 notify", 3},
        {"set calibration_id 9 notify", 5},
    };
    for (const auto& s : steps) {
        ASSERT_EQ("ok", ready->command(s.first)) << s.first;
        EXPECT_NE(nullptr, session_->wait_change(ready->url(), changed, s.second)) << s.first;
    }
    // Calibration activity is read only at connection: a notification of it changes nothing.
    // Calibrating would outrank a missing calibration, so the next change of the device is
    // the calibration id's alone.
    ASSERT_EQ("ok", ready->command("set calibration_active 1 notify"));
    ASSERT_EQ("ok", ready->command("set calibration_id 0 notify"));
    std::unique_ptr<zelvo_message_t> next;
    // Takes the very next change of this device, whatever its readiness. wait_change would not do
    // here: it would skip a wrong change to 4 (calibrating) and then find the expected 3, hiding
    // the error.
    do {
        next = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, kRecoverMs);
    } while (next != nullptr &&
             ready->url() != next->message.payload.subscription_device_list_change.url);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(3u, next->message.payload.subscription_device_list_change.readiness);
    // The list must agree with the change just reported, as the two reach the client by different
    // requests.
    const std::vector<vdsp_device_entry_t> listed = session_->list();
    const vdsp_device_entry_t* now = find(listed, ready->url());
    ASSERT_NE(nullptr, now);
    EXPECT_EQ(3u, now->readiness);
}

TEST_F(RukE2E, DeviceListFollowsTheServiceStartingChangingAndStopping) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
    // Changes are followed before any service runs, so the "added" change can't be missed. With no
    // device to name yet, the session is initialized with an empty URL.
    follow("");
    EXPECT_TRUE(session_->list().empty());
    const uint32_t added = VDSP_DEVICE_LIST_CHANGE_ADDED, removed = VDSP_DEVICE_LIST_CHANGE_REMOVED,
                   changed = VDSP_DEVICE_LIST_CHANGE_CHANGED;
    const std::string url = "zelvo-prp://e2elist";
    // The second round brings back a service under the same name, which shows that a removed
    // device leaves nothing behind that would stop it from being added again.
    for (int round = 0; round < 2; ++round) {
        // Taken before the service starts, so the time of the "added" change must lie between this
        // value and the moment it is read.
        const int64_t before = now_us();
        SimProcess* sim = add_sim("e2elist");
        auto a = session_->wait_change(url, added, 5);
        ASSERT_NE(nullptr, a) << engine_.output();
        // Changes carry the engine's time.
        const int64_t at = a->message.payload.subscription_device_list_change.timestamp;
        EXPECT_GE(at, before);
        EXPECT_LE(at, now_us());
        ASSERT_EQ(1u, session_->list().size());
        ASSERT_EQ("ok", sim->command("set paused 1 notify"));
        EXPECT_NE(nullptr, session_->wait_change(url, changed, 6));
        ASSERT_EQ("ok", sim->command("set paused 0 notify"));
        EXPECT_NE(nullptr, session_->wait_change(url, changed, 5));
        EXPECT_EQ(0, sim->stop());
        // The removal carries the last known readiness. It is 5 only because the pause was undone
        // just before; stopping a paused service would need another value here.
        EXPECT_NE(nullptr, session_->wait_change(url, removed, 5));
        EXPECT_TRUE(session_->list().empty());
        // Destroys the stopped process, after which `sim` is no longer valid. The next round
        // creates a new one with the same name.
        sims_.clear();
    }
}

TEST_F(RukE2E, PresenceHeadPoseAndWearableCarryTheServicesValuesAndTimestamps) {
    SimProcess* sim = add_sim("e2estreams");
    ASSERT_NO_FATAL_FAILURE(start_engine());
    wait_listed(1);
    ASSERT_EQ(0u, session_->initialize(sim->url()));
    // Three kinds of stream run on one session. Presence and head pose have start requests of
    // their own, while wearable goes through the general stream request and is answered with
    // RESPONSE_COMMAND_STREAM.
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_user_presence_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_headpose_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START));
    ASSERT_EQ(0u, session_->result(stream_start(VDSP_STREAM_TYPE_WEARABLE),
                                   VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM));
    for (const char* s : {"presence", "headpose", "wearable"})
        ASSERT_EQ("ok", sim->command(std::string("wait_stream ") + s + " 1 5000")) << s;

    // Presence: the service's 1, 2, 3 are the contract's 0, 1, 2.
    for (const std::pair<int, uint32_t>& p :
         {std::make_pair(2, 1u), std::make_pair(3, 2u), std::make_pair(1, 0u)}) {
        ASSERT_EQ("ok", sim->command("template presence " + std::to_string(p.first)));
        // Each push gets its own time, so a message can be tied to its push: status 2 is sent at
        // 1002 and must arrive as status 1 with timestamp 1002.
        ASSERT_EQ("ok", sim->command("set time " + std::to_string(1000 + p.first)));
        ASSERT_EQ("ok 1", sim->command("push presence"));
        auto m = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE, kAnswerMs);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(p.second, m->message.payload.subscription_user_presence.status);
        EXPECT_EQ(1000 + p.first, m->message.payload.subscription_user_presence.timestamp);
    }

    // Head pose: position not valid, only the y rotation valid.
    ASSERT_EQ("ok", sim->command("template headpose 0 10 20 30 0 1 0 0.5 0.25 0.125"));
    ASSERT_EQ("ok", sim->command("set time 2222"));
    // The template holds the position flag, the position, three rotation flags and the rotation.
    // Values whose flag is 0 must arrive as zero: x is sent as 10 but read as 0, while the y
    // rotation keeps its 0.25.
    ASSERT_EQ("ok 1", sim->command("push headpose"));
    auto h = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE, kAnswerMs);
    ASSERT_NE(nullptr, h);
    const vdsp_head_pose_record_t& pose = h->message.payload.subscription_headpose;
    EXPECT_EQ(2222, pose.timestamp);
    EXPECT_EQ(0, pose.position_validity);
    EXPECT_EQ(0.f, pose.position.x);
    EXPECT_EQ(0.f, pose.position.z);
    EXPECT_EQ(0.f, pose.rotation.x);
    EXPECT_EQ(0.25f, pose.rotation.y);
    EXPECT_EQ(0.f, pose.rotation.z);
    // The same numbers with all flags set now come through, so the zeros above were due to the
    // flags and not to lost fields.
    ASSERT_EQ("ok", sim->command("template headpose 1 10 20 30 1 1 1 0.5 0.25 0.125"));
    ASSERT_EQ("ok 1", sim->command("push headpose"));
    h = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE, kAnswerMs);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, h->message.payload.subscription_headpose.position_validity);
    EXPECT_EQ(20.f, h->message.payload.subscription_headpose.position.y);
    EXPECT_EQ(0.125f, h->message.payload.subscription_headpose.rotation.z);

    // Wearable: 40 fields in record order; the flags sit at these places.
    const std::set<int> flags = {2, 6, 10, 12, 14, 17, 21, 25, 27, 29, 32, 36};
    std::string fields;
    // An ordinary field i holds i + 1, so no two of them are equal and a swapped or shifted field
    // is noticed: field 3 is 4, field 39 is 40. A flag holds 0 at an even place and 1 at an odd
    // one.
    for (int i = 0; i < 40; ++i) fields += " " + std::to_string(flags.count(i) ? (i % 2) : i + 1);
    ASSERT_EQ("ok", sim->command("template wearable" + fields));
    ASSERT_EQ("ok", sim->command("set time 3333"));
    ASSERT_EQ("ok 1", sim->command("push wearable"));
    auto w = session_->next_wearable(kAnswerMs);
    ASSERT_NE(nullptr, w);
    const vdsp_wearable_t& s = w->message.payload.subscription_stream.sample.wearable;
    EXPECT_EQ(3333, s.timestamp);
    // Both timestamps of the record are filled from the service's one time.
    EXPECT_EQ(3333, s.second_timestamp);
    // Left eye: fields 2 to 16.
    EXPECT_EQ(0, s.left.first_flag);  // field 2 is even: 0
    EXPECT_EQ(4.f, s.left.first_vector.x);
    EXPECT_EQ(6.f, s.left.first_vector.z);
    EXPECT_EQ(0, s.left.second_flag);  // field 6
    EXPECT_EQ(8.f, s.left.second_vector.x);
    EXPECT_EQ(12.f, s.left.first_scalar);   // field 11
    EXPECT_EQ(14.f, s.left.second_scalar);  // field 13
    EXPECT_EQ(16.f, s.left.point.x);
    EXPECT_EQ(17.f, s.left.point.y);
    // Right eye: fields 17 to 31.
    EXPECT_EQ(1, s.right.first_flag);  // field 17 is odd: 1
    // The right eye repeats the left eye's layout 15 fields later: the left vector starts at field
    // 3 with value 4, this one at field 18 with value 19.
    EXPECT_EQ(19.f, s.right.first_vector.x);
    EXPECT_EQ(1, s.right.second_flag);  // field 21
    EXPECT_EQ(25.f, s.right.second_vector.z);
    EXPECT_EQ(27.f, s.right.first_scalar);
    EXPECT_EQ(29.f, s.right.second_scalar);
    EXPECT_EQ(32.f, s.right.point.y);
    // Extras: flag 32, vector 33 to 35, flag 36, vector 37 to 39.
    EXPECT_EQ(0, s.first_flag);
    // The y part of the vector that starts at field 33 is field 34, so its value is 35.
    EXPECT_EQ(35.f, s.first_vector.y);
    EXPECT_EQ(0, s.second_flag);
    EXPECT_EQ(40.f, s.second_vector.z);
}

TEST_F(RukE2E, DroppedConnectionsAreReconnectedAndTheStreamsResumeByThemselves) {
    // The service streams by itself at this rate, so points arrive without any push and a gap or a
    // recovery shows up in their timestamps.
    SimProcess* sim = add_sim("e2edrop", {"--rate", "100"});
    ASSERT_NO_FATAL_FAILURE(start_engine());
    wait_listed(1);
    follow(sim->url());
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_user_presence_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START));
    // Makes sure that the stream runs before the first drop; otherwise the loop could not tell a
    // resumed stream from one that starts late.
    ASSERT_TRUE(session_->fresh_gaze(0));

    // A second drop checks that a reconnected device can be recovered again, not just a freshly
    // found one.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ("ok", sim->command("drop"));
        // Reported changed (never removed), and both streams are asked for again by the
        // module alone.
        ASSERT_NE(nullptr, session_->wait_change(sim->url(), VDSP_DEVICE_LIST_CHANGE_CHANGED, 5))
            << engine_.output();
        // The client sends no new start after the drop, so the service can see these streams on
        // only if the module asked for them again.
        ASSERT_EQ("ok", sim->command("wait_stream gaze_point 1 10000")) << round;
        ASSERT_EQ("ok", sim->command("wait_stream presence 1 10000")) << round;
        // Taken once both streams are back on, so points from before the drop don't count as proof
        // of recovery.
        const int64_t back = now_us();
        EXPECT_TRUE(session_->fresh_gaze(back)) << round;
        auto p = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE, kRecoverMs);
        EXPECT_NE(nullptr, p) << round;
        // Still one entry: the reconnected device must not be listed a second time next to the old
        // one.
        EXPECT_EQ(1u, session_->list().size());
    }
    // A restarted service (all connections gone, the name away for a moment) is the same.
    ASSERT_EQ("ok", sim->command("restart"));
    ASSERT_EQ("ok", sim->command("wait_stream gaze_point 1 10000"));
    EXPECT_TRUE(session_->fresh_gaze(now_us()));
}

TEST_F(RukE2E, AnswerFaultsAreSurvived) {
    SimProcess* sim = add_sim("e2efaults", {"--rate", "100"});
    ASSERT_NO_FATAL_FAILURE(start_engine());
    wait_listed(1);
    ASSERT_EQ(0u, session_->initialize(sim->url()));
    struct Case {
        const char* fault;  // on the next stream start
        uint32_t first;     // the engine's answer to that start
    };
    // Faults that lose or refuse the answer leave the service's stream off, so a retry can
    // start it; an answer the service sends but the module never reads ("late") is tried on
    // another stream, and the next exchange must skip it.
    const Case cases[] = {
        {"split 6 50", 0}, {"otherid", 0},  {"delay 200", 0}, {"status 9", 7}, {"status 4", 7},
        {"garbage", 7},    {"noanswer", 7}, {"drop", 7},      {"dropboth", 7},
    };
    // Waits longer than kAnswerMs, because with some faults the engine answers only after its own
    // wait for the service has ended.
    auto gaze_start = [&] {
        return session_->result(empty(vdsp_request_gaze_point_start),
                                VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START, 10000);
    };
    // Shows that the device works after a fault, and leaves the stream stopped on both sides, so
    // that each case begins from the same state.
    auto streams_again = [&](const char* what) {
        // Until the device serves again, a start fails at once; then it streams.
        uint32_t result = 7;
        const int64_t deadline = now_us() + kRecoverMs * 1000;
        while (result != 0 && now_us() < deadline) {
            result = gaze_start();
            if (result != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(0u, result) << what << "\n" << engine_.output();
        // The time is taken after the successful start, so points left over from an earlier case
        // are not accepted.
        EXPECT_TRUE(session_->fresh_gaze(now_us())) << what;
        EXPECT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_stop),
                                       VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP, 10000))
            << what;
        EXPECT_EQ("ok", sim->command("wait_stream gaze_point 0 5000")) << what;
    };
    for (const Case& c : cases) {
        ASSERT_EQ("ok", sim->command(std::string("fault command 3 ") + c.fault)) << c.fault;
        const uint32_t first = gaze_start();
        EXPECT_EQ(c.first, first) << c.fault;
        // The stream is already on in this case. It is checked and stopped first, so that
        // streams_again really performs a new start.
        if (first == 0) {
            EXPECT_TRUE(session_->fresh_gaze(now_us())) << c.fault;
            EXPECT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_stop),
                                           VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP, 10000));
            EXPECT_EQ("ok", sim->command("wait_stream gaze_point 0 5000")) << c.fault;
        }
        ASSERT_NO_FATAL_FAILURE(streams_again(c.fault));
        // Removes a fault that was not used up, so it can't reach into the next case.
        sim->command("clear_faults");
    }
    ASSERT_EQ("ok", sim->command("fault command 3 late"));
    EXPECT_EQ(7u, session_->result(empty(vdsp_request_user_presence_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START, 10000));
    // Gaze was left stopped by the loop above, so this start is a real exchange with the service,
    // made right after the one whose answer came late.
    EXPECT_EQ(0u, gaze_start());
    EXPECT_TRUE(session_->fresh_gaze(now_us()));
    EXPECT_EQ(1u, session_->list().size());
}

TEST_F(RukE2E, HealthyServiceKeepsStreamingWhileAFaultyOneMisbehaves) {
    SimProcess* healthy = add_sim("e2ehealthy", {"--rate", "100"});
    SimProcess* faulty = add_sim("e2efaulty", {"--rate", "100"});
    ASSERT_NO_FATAL_FAILURE(start_engine());
    wait_listed(2);
    ASSERT_EQ(0u, session_->initialize(healthy->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    // A second client uses the faulty service, so its slow or failing requests don't hold up the
    // session that reads the healthy stream.
    std::unique_ptr<Session> other = Session::open();
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(0u, other->initialize(faulty->url()));
    ASSERT_EQ(0u, other->result(empty(vdsp_request_gaze_point_start),
                                VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    ASSERT_TRUE(session_->fresh_gaze(0));

    // The faulty service drops its connections, stops answering, restarts and answers
    // garbage, over and over, while its client keeps asking it for things.
    const int64_t faults_at = now_us();
    // Ten steps of 200 ms run through the five lines twice in about two seconds, the same span
    // that read_gaze(2000) covers below. Answers are not checked, since the service may be unable
    // to give them at that moment.
    std::thread misbehave([&] {
        const char* lines[] = {"drop", "fault any 0 noanswer", "fault any 0 garbage",
                               "fault any 0 restart 150", "drop"};
        for (int i = 0; i < 10; ++i) {
            faulty->command(lines[i % 5]);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Results are ignored, because these requests may rightly fail. Until it is joined, only this
    // thread uses `other`, while the main thread reads from `session_`.
    std::thread asker([&] {
        for (int i = 0; i < 3; ++i) {
            other->result(empty(vdsp_request_user_presence_start),
                          VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START, 10000);
            other->result(empty(vdsp_request_user_presence_stop),
                          VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP, 10000);
        }
    });
    // Counts only points stamped after the faults began; points queued before them would say
    // nothing about the healthy service during the trouble.
    size_t during = 0;
    for (const vdsp_gaze_point_record_t& g : session_->read_gaze(2000))
        if (g.timestamp > faults_at) ++during;
    // Both threads must end before the main thread uses `faulty` and `other` again below.
    misbehave.join();
    asker.join();
    // Two seconds at a rate of 100 give about 200 points, so half of them is the least accepted.
    EXPECT_GT(during, 100u);
    EXPECT_GT(session_->read_gaze(1000).size(), 50u);
    // The faulty one comes back and streams to its client again. A connection that could
    // not be set up leaves the device failed until its service goes away, so the service
    // restarts once more, now without faults; a stream whose restart met a fault was ended
    // by the module, so the client asks anew.
    faulty->command("clear_faults");
    ASSERT_EQ("ok", faulty->command("stop"));
    const int64_t gone_by = now_us() + kRecoverMs * 1000;
    // The service may start again only after the engine has dropped the failed device. Started too
    // early, it could be taken for the same device and stay failed.
    while (session_->list().size() != 1u && now_us() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(1u, session_->list().size());
    ASSERT_EQ("ok", faulty->command("start"));
    // The result is ignored, as the module may have ended the stream already. The stop just makes
    // sure that the start below is a new one.
    other->result(empty(vdsp_request_gaze_point_stop), VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP,
                  10000);
    // Starts at 7 so that the loop runs at least once; until the restarted service has been found
    // again, a start may fail and is repeated.
    uint32_t result = 7;
    const int64_t deadline = now_us() + kRecoverMs * 1000;
    while (result != 0 && now_us() < deadline) {
        result = other->result(empty(vdsp_request_gaze_point_start),
                               VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START, 10000);
        if (result != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(0u, result) << engine_.output();
    EXPECT_TRUE(other->fresh_gaze(now_us()));
    // Both devices are listed again, so the healthy one was not lost while the other went away and
    // came back.
    EXPECT_EQ(2u, session_->list().size());
}

TEST_F(RukE2E, Kv5TrackerAndRukDeviceAreListedSideBySide) {
    kv5_sim_t tracker;
    tracker.set_device_info("KV5A1-beside", "ZoZovorurad simulated tracker", "gen-sim", "9.9.9");
    // Both services use the name "e2ebeside" on purpose or not, they must stay two devices, told
    // apart by their full URLs.
    ASSERT_EQ(KV5_SIM_OK, tracker.start("e2ebeside"));
    SimProcess* sim = add_sim("e2ebeside", {"--rate", "100"}, {"set info 0 RUKSN-beside"});
    ASSERT_NO_FATAL_FAILURE(start_engine(true));
    const std::vector<vdsp_device_entry_t> devices = wait_listed(2);
    ASSERT_EQ(2u, devices.size());
    const vdsp_device_entry_t* kv5 = find(devices, tracker.url());
    const vdsp_device_entry_t* ruk = find(devices, sim->url());
    ASSERT_NE(nullptr, kv5);
    ASSERT_NE(nullptr, ruk);
    // The ids set above differ, so this shows that each entry carries the information of its own
    // service and the two modules' devices are not mixed up.
    EXPECT_STREQ("KV5A1-beside", kv5->unique_id);
    EXPECT_STREQ("RUKSN-beside", ruk->unique_id);
    EXPECT_EQ(5u, ruk->readiness);
    // The calibration manager loaded one instance of each module file.
    EXPECT_NE(std::string::npos,
              engine_.wait_for_output("libplatmod_ruk.so loaded succesfully", kListMs));
    EXPECT_NE(std::string::npos,
              engine_.wait_for_output("libplatmod_kv5.so loaded succesfully", kListMs));
    // The ruk device streams beside the tracker.
    ASSERT_EQ(0u, session_->initialize(sim->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    EXPECT_TRUE(session_->fresh_gaze(0));
}

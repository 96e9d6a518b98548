// The kv5 module end to end: the engine as a process with the signed libplatmod_kv5.so
// against simulated kv5 trackers (in this test process, on abstract sockets of the test's
// own network namespace), seen through the project's client session library: discovery,
// tracker protocol, time correction, smoothing and forwarding, with nothing faked between.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_session.h"
#include "e2e_support.h"
#include "kv5_engine_fixture.h"
#include "kv5_sim.h"
#include "zelvo_client_session.h"

namespace {

// Upper bound on the wait for one message or one simulator state. A test that works returns as
// soon as the thing arrives, so the full five seconds are spent only on the way to a failure.
constexpr long kAnswerMs = 5000;
constexpr int kListMs = 10000;
// The module's update pass runs once a second; a reconnection or a return takes a pass or
// two, the engine's restart of streams one more round of its processing thread.
constexpr long kRecoverMs = 10000;

// Deadlines, the bounds on sample timestamps and the tests for fresh samples all read this one
// monotonic clock. Comparing a sample's timestamp with it directly is valid only because the
// module converts device time to the same clock.
int64_t now_us() {
    return zelvo_test::monotonic_us();
}

using zelvo_test::empty;
using zelvo_test::Writer;

void expect_vec3(const float (&sent)[3], const vdsp_vec3_t& got) {
    EXPECT_NEAR(sent[0], got.x, 1e-4);
    EXPECT_NEAR(sent[1], got.y, 1e-4);
    EXPECT_NEAR(sent[2], got.z, 1e-4);
}

// One client of the engine: a command and a subscription connection.
class Session : public zelvo_test::EngineSession {
public:
    static std::unique_ptr<Session> open() { return open_as<Session>(); }

    // The next device-list change for `url` (others are skipped), or null.
    std::unique_ptr<zelvo_message_t> next_change(const std::string& url, long timeout_ms) {
        // The deadline is fixed once, so skipped messages use up the caller's time instead of
        // restarting it: with 5000 ms, a change for another url after 1200 ms leaves 3800. A
        // remainder under one millisecond divides to 0 and counts as a timeout.
        const int64_t deadline = now_us() + timeout_ms * 1000;
        for (;;) {
            const int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) return nullptr;
            auto m = next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, left);
            if (m == nullptr) return nullptr;
            if (url == m->message.payload.subscription_device_list_change.url) return m;
        }
    }

    // Waits for a change of `url` with this kind and readiness (others are skipped).
    bool wait_change(const std::string& url, uint32_t change, uint32_t readiness,
                     long timeout_ms = kRecoverMs) {
        // Changes that do not match are consumed, not kept for a later call. Tests must therefore
        // wait for states in the order they cause them, and a wait for one url also discards the
        // changes of other devices that it passes.
        const int64_t deadline = now_us() + timeout_ms * 1000;
        for (;;) {
            const int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) return false;
            auto m = next_change(url, left);
            if (m == nullptr) return false;
            const auto& c = m->message.payload.subscription_device_list_change;
            if (c.change == change && c.readiness == readiness) return true;
        }
    }
};

class Kv5E2E : public kv5_e2e::Kv5EngineTest {
protected:
    void start_engine() {
        ASSERT_NO_FATAL_FAILURE(start_engine_process("kv5_"));
        session_ = Session::open();
        ASSERT_NE(nullptr, session_);
    }

    // Waits until the engine lists `count` devices; returns them.
    std::vector<vdsp_device_entry_t> wait_listed(size_t count) {
        // Returns on `count` or more devices, so a test that needs an exact number checks it
        // itself. On timeout the failure is recorded without stopping the test and the last list
        // comes back, possibly shorter or empty; check its size before indexing.
        std::vector<vdsp_device_entry_t> devices;
        const int64_t deadline = now_us() + kListMs * 1000LL;
        while (now_us() < deadline) {
            devices = session_->list();
            if (devices.size() >= count) return devices;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "only " << devices.size() << " devices listed\n" << engine_.output();
        return devices;
    }

    // Initializes the session with the device and starts device-list changes.
    void follow(const std::string& url) {
        // Changes must be running before a test alters a device, since wait_change looks only at
        // delivered messages and never asks for the current state.
        ASSERT_EQ(0u, session_->initialize(url));
        ASSERT_EQ(0u, session_->result(empty(vdsp_request_device_list_changes_start),
                                       VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START));
    }

    // Gaze points that arrive within `ms`.
    std::vector<vdsp_gaze_point_record_t> read_gaze(long ms, size_t max = 100000) {
        // A stream that stops is no failure here: the loop ends on the time limit, on `max` or on
        // a missing message, and returns what it has. Callers judge the count.
        std::vector<vdsp_gaze_point_record_t> out;
        const int64_t deadline = now_us() + ms * 1000;
        while (out.size() < max) {
            const int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) break;
            auto m = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, left);
            if (m == nullptr) break;
            out.push_back(m->message.payload.subscription_gaze_point);
        }
        return out;
    }

    std::unique_ptr<Session> session_;
};

}  // namespace

TEST_F(Kv5E2E, ListsTheTrackerAndStreamsItsGazeInEngineTime) {
    kv5_sim_t* sim = add_sim("e2egaze");
    // A device clock far from the host's: the module must take the offset out.
    const int64_t offset = 987654321012LL;
    // The offset is about 11.4 days, so a timestamp left in device time would fall far outside the
    // bounds checked below. Device time is host time plus this offset.
    sim->set_clock_offset_us(offset);
    sim->set_stream_rate(KV5_SIM_STREAM_GAZE, 120);
    kv5_sim_pattern_t pattern;
    pattern.kind = KV5_SIM_PATTERN_CIRCLE;
    // One turn in 8 s is slow: a timing error of 10 ms moves the point by only 1/800 of a turn,
    // which leaves the position tolerance mostly to the smoothing filter.
    pattern.period_s = 8.0;
    sim->set_gaze_pattern(pattern);
    ASSERT_NO_FATAL_FAILURE(start_engine());

    const std::vector<vdsp_device_entry_t> devices = wait_listed(1);
    ASSERT_EQ(1u, devices.size());
    EXPECT_STREQ(sim->url().c_str(), devices[0].url);
    EXPECT_STREQ("KV5A1-e2egaze", devices[0].unique_id);
    EXPECT_STREQ("ZoZovorurad simulated tracker", devices[0].model);
    EXPECT_STREQ("gen-sim", devices[0].info3);
    EXPECT_STREQ("9.9.9", devices[0].info4);
    EXPECT_EQ(5u, devices[0].readiness);

    ASSERT_EQ(0u, session_->initialize(sim->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    const int64_t started = now_us();
    const std::vector<vdsp_gaze_point_record_t> gaze = read_gaze(2000);
    const int64_t ended = now_us();
    // Fatal, because front() and back() below need a filled vector. It also guarantees enough
    // checks: 101 points less the 20 skipped leave 81, above the 50 required at the end.
    ASSERT_GT(gaze.size(), 100u);
    // The rate is the simulator's, from the samples' own timestamps.
    const double span_s = (gaze.back().timestamp - gaze.front().timestamp) / 1e6;
    // N points span N - 1 intervals: about 240 points in 2 s give 239 intervals. The tolerance
    // accepts 105 to 135 per second.
    EXPECT_NEAR(120.0, (gaze.size() - 1) / span_s, 15.0);
    int checked = 0;
    for (size_t i = 0; i < gaze.size(); ++i) {
        const vdsp_gaze_point_record_t& g = gaze[i];
        EXPECT_EQ(1u, g.validity);
        // Engine time: the host's monotonic clock, a few milliseconds of estimate at most.
        EXPECT_GT(g.timestamp, started - 1000000);
        EXPECT_LT(g.timestamp, ended + 10000);
        if (i < 20) continue;  // the filter settles
        float x, y;
        // The simulator draws its pattern in device time, so the offset is added back before
        // asking where the gaze should be. This ties position to timestamp: a right position with
        // a wrong time fails too.
        kv5_sim_pattern_point(pattern, g.timestamp + offset, &x, &y);
        EXPECT_NEAR(x, g.x, 0.05) << i;
        EXPECT_NEAR(y, g.y, 0.05) << i;
        ++checked;
    }
    EXPECT_GT(checked, 50);
    EXPECT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_stop),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP));
    // The engine's answer to the stop is not enough; this waits until the tracker itself has lost
    // the subscription.
    EXPECT_EQ(KV5_SIM_OK, sim->wait_subscribed(KV5_SIM_STREAM_GAZE, false, kAnswerMs));
}

TEST_F(Kv5E2E, PresenceAndWearableStreams) {
    kv5_sim_t* sim = add_sim("e2estreams");
    const int64_t offset = -5000000;
    sim->set_clock_offset_us(offset);
    sim->set_presence(2);
    // Every value distinct and the validities uneven, so that a swap of eyes, vectors,
    // scalars or extra columns shows.
    kv5_sim_wearable_t wearable;
    wearable.col14 = 14;
    wearable.col15 = 15;
    wearable.left = {{1.5f, 2.5f, 3.5f}, 1, {4.5f, 5.5f, 6.5f}, 0, 7.25f, 8.25f, {0.125f, 0.25f}};
    wearable.right = {{-1.5f, -2.5f, -3.5f}, 0, {-4.5f, -5.5f, -6.5f}, 1, -7.25f, -8.25f,
                      {0.375f, 0.5f}};
    wearable.col20[0] = 10.5f;
    wearable.col20[1] = 11.5f;
    wearable.col20[2] = 12.5f;
    wearable.col21 = 1;
    wearable.col18[0] = 13.5f;
    wearable.col18[1] = 14.5f;
    wearable.col18[2] = 15.5f;
    wearable.col19 = 0;
    sim->set_wearable(wearable);
    ASSERT_NO_FATAL_FAILURE(start_engine());
    wait_listed(1);
    ASSERT_EQ(0u, session_->initialize(sim->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_user_presence_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START));
    auto p = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE, kAnswerMs);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(2u, p->message.payload.subscription_user_presence.status);
    EXPECT_LT(std::llabs(p->message.payload.subscription_user_presence.timestamp - now_us()),
              2000000LL);

    ASSERT_EQ(0u, session_->result(
                      [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
                          return vdsp_request_command_stream_start(c, id, VDSP_STREAM_TYPE_WEARABLE,
                                                                   f, u);
                      },
                      VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM));
    std::unique_ptr<zelvo_message_t> w;
    for (int i = 0; i < 50 && w == nullptr; ++i) {
        auto m = session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM, kAnswerMs);
        ASSERT_NE(nullptr, m);
        if (m->message.payload.subscription_stream.member == VDSP_STREAM_TYPE_WEARABLE)
            w = std::move(m);
    }
    ASSERT_NE(nullptr, w);
    const vdsp_wearable_t& s = w->message.payload.subscription_stream.sample.wearable;
    // The first timestamp is engine time, the second the device's own.
    EXPECT_LT(std::llabs(s.timestamp - now_us()), 2000000LL);
    EXPECT_NEAR((double)(s.second_timestamp - s.timestamp), (double)offset, 10000.0);
    const auto expect_eye = [](const kv5_sim_wearable_eye_t& sent, const vdsp_wearable_eye_t& got,
                               const char* eye) {
        SCOPED_TRACE(eye);
        EXPECT_EQ(sent.first_validity != 0 ? 1u : 0u, got.first_flag);
        expect_vec3(sent.first, got.first_vector);
        EXPECT_EQ(sent.second_validity != 0 ? 1u : 0u, got.second_flag);
        expect_vec3(sent.second, got.second_vector);
        EXPECT_NEAR(sent.value1, got.first_scalar, 1e-4);
        EXPECT_NEAR(sent.value2, got.second_scalar, 1e-4);
        EXPECT_NEAR(sent.point[0], got.point.x, 1e-4);
        EXPECT_NEAR(sent.point[1], got.point.y, 1e-4);
    };
    expect_eye(wearable.left, s.left, "left");
    expect_eye(wearable.right, s.right, "right");
    // Column 20 with its validity (21) first, then column 18 with 19.
    EXPECT_EQ(1u, s.first_flag);
    expect_vec3(wearable.col20, s.first_vector);
    EXPECT_EQ(0u, s.second_flag);
    expect_vec3(wearable.col18, s.second_vector);
}

TEST_F(Kv5E2E, GazeOfTwoValidEyesIsTheMeanOfTheirPoints) {
    kv5_sim_t* sim = add_sim("e2etwoeyes");
    kv5_sim_gaze_t gaze = kv5_sim_default_gaze();
    gaze.left.point[0] = 0.25f;
    gaze.left.point[1] = 0.75f;
    gaze.left.validity = 0;
    gaze.right.point[0] = 0.5f;
    gaze.right.point[1] = 0.25f;
    gaze.right.validity = 1;
    sim->set_gaze_template(gaze);
    kv5_sim_pattern_t fixed;
    fixed.kind = KV5_SIM_PATTERN_FIXED;
    sim->set_gaze_pattern(fixed);
    ASSERT_NO_FATAL_FAILURE(start_engine());
    wait_listed(1);
    ASSERT_EQ(0u, session_->initialize(sim->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    const std::vector<vdsp_gaze_point_record_t> points = read_gaze(1000, 30);
    ASSERT_FALSE(points.empty());
    // A steady point passes the smoothing unchanged.
    for (const vdsp_gaze_point_record_t& g : points) {
        EXPECT_EQ(1u, g.validity);
        EXPECT_NEAR(0.375f, g.x, 1e-4);
        EXPECT_NEAR(0.5f, g.y, 1e-4);
    }
}

TEST_F(Kv5E2E, TrackerBelowProtocolOneFourIsServedWithoutItsStatus) {
    kv5_sim_t* sim = add_sim("e2eproto13");
    sim->set_protocol_versions({0x00010003u});
    ASSERT_NO_FATAL_FAILURE(start_engine());
    const std::vector<vdsp_device_entry_t> devices = wait_listed(1);
    ASSERT_EQ(1u, devices.size());
    // Properties and status need 1.4: neither is asked for, and the simulator counts as
    // calibrated.
    EXPECT_EQ(5u, devices[0].readiness);
    EXPECT_NE(std::string::npos,
              engine_.output().find("Device status could not get for device " + sim->url()))
        << engine_.output();
    EXPECT_EQ(0u, sim->request_count(KV5_SIM_OP_STATUS));
    EXPECT_EQ(0u, sim->request_count(KV5_SIM_OP_PROPERTIES));
    ASSERT_EQ(0u, session_->initialize(sim->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    EXPECT_FALSE(read_gaze(1000, 10).empty());
}

TEST_F(Kv5E2E, ReadinessFollowsTheDeviceState) {
    kv5_sim_t* sim = add_sim("e2eready");
    kv5_sim_t* failing = add_sim("e2efailing");
    failing->set_reply_status(KV5_SIM_OP_DEVICE_INFO, KV5_SIM_STATUS_OPERATION_FAILED);
    ASSERT_NO_FATAL_FAILURE(start_engine());
    const std::vector<vdsp_device_entry_t> devices = wait_listed(2);
    for (const vdsp_device_entry_t& d : devices)
        EXPECT_EQ(sim->url() == d.url ? 5u : 7u, d.readiness) << d.url;
    follow(sim->url());

    const uint32_t changed = VDSP_DEVICE_LIST_CHANGE_CHANGED;
    sim->set_paused(true);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 6));
    sim->set_paused(false);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 5));
    kv5_sim_display_area_t area;
    const kv5_sim_display_area_t set = area;
    area.top_left = {-2.f, 2.f, 0.f};
    sim->set_display_area(area);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 2));
    sim->set_display_area(set);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 5));
    sim->set_calibrating(true);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 4));
    sim->set_calibrating(false);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 5));
    sim->set_calibration_number(0);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 3));
    sim->set_device_flag(true);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 6));
    sim->set_device_flag(false);
    EXPECT_TRUE(session_->wait_change(sim->url(), changed, 3));
}

TEST_F(Kv5E2E, DeviceListFollowsListeningAndTheEngineResubscribes) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
    // Following starts before the simulator exists, so its ADDED change cannot be missed.
    follow("");
    kv5_sim_t* sim = add_sim("e2elist");
    const uint32_t added = VDSP_DEVICE_LIST_CHANGE_ADDED, removed = VDSP_DEVICE_LIST_CHANGE_REMOVED;
    ASSERT_TRUE(session_->wait_change(sim->url(), added, 5));
    sim->set_paused(true);
    EXPECT_TRUE(session_->wait_change(sim->url(), VDSP_DEVICE_LIST_CHANGE_CHANGED, 6));
    sim->set_paused(false);
    EXPECT_TRUE(session_->wait_change(sim->url(), VDSP_DEVICE_LIST_CHANGE_CHANGED, 5));

    // A stream of a client survives the device going and coming back: the engine starts
    // it again on the new appearance.
    std::unique_ptr<Session> streamer = Session::open();
    ASSERT_NE(nullptr, streamer);
    ASSERT_EQ(0u, streamer->initialize(sim->url()));
    ASSERT_EQ(0u, streamer->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    ASSERT_NE(nullptr, streamer->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, kAnswerMs));

    ASSERT_EQ(KV5_SIM_OK, sim->stop_listening(true));
    // The removal carries readiness 5, the last value the device had while listed.
    EXPECT_TRUE(session_->wait_change(sim->url(), removed, 5));
    EXPECT_TRUE(session_->list().empty());
    ASSERT_EQ(KV5_SIM_OK, sim->listen());
    EXPECT_TRUE(session_->wait_change(sim->url(), added, 5));
    EXPECT_EQ(KV5_SIM_OK, sim->wait_subscribed(KV5_SIM_STREAM_GAZE, true, kRecoverMs));
    // Whatever was queued before the loss is read away; fresh points follow.
    const int64_t back = now_us();
    bool fresh = false;
    // The timestamp decides, not the arrival: a queued point from before `back` is skipped. The
    // count bounds the loop if only old points keep coming.
    for (int i = 0; i < 2000 && !fresh; ++i) {
        auto m = streamer->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, kRecoverMs);
        ASSERT_NE(nullptr, m);
        fresh = m->message.payload.subscription_gaze_point.timestamp > back;
    }
    EXPECT_TRUE(fresh);
}

TEST_F(Kv5E2E, DroppedConnectionsAreReconnectedAndEveryStreamResumes) {
    kv5_sim_t* sim = add_sim("e2edrop");
    sim->set_presence(1);
    kv5_sim_image_t image;  // a plain grey frame: head-pose samples without a face
    image.width = 64;
    image.height = 48;
    image.pixels.assign(64 * 48, 128);
    sim->set_image(image);
    ASSERT_NO_FATAL_FAILURE(start_engine());
    wait_listed(1);
    ASSERT_EQ(0u, session_->initialize(sim->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_user_presence_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_headpose_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START));
    ASSERT_EQ(0u, session_->result(
                      [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
                          return vdsp_request_command_stream_start(c, id, VDSP_STREAM_TYPE_WEARABLE,
                                                                   f, u);
                      },
                      VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM));

    // Each stream delivers a sample stamped after `since` within the deadline.
    auto all_streams_after = [&](int64_t since) {
        // Each flag stays set once its stream has delivered, so the four may arrive in any order
        // and mixed together. Messages are taken from the raw session because next_of waits for a
        // single type.
        bool gaze = false, presence = false, pose = false, wearable = false;
        const int64_t deadline = now_us() + kRecoverMs * 1000;
        while (!(gaze && presence && pose && wearable) && now_us() < deadline) {
            std::unique_ptr<zelvo_message_t> m(new zelvo_message_t());
            if (zelvo_session_next(session_->raw(), ZELVO_SESSION_SUBSCRIPTION, 200, m.get()) !=
                ZELVO_SESSION_OK)
                continue;
            const auto& p = m->message.payload;
            switch (m->message.type) {
                case VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT:
                    gaze = gaze || p.subscription_gaze_point.timestamp > since;
                    break;
                case VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE:
                    presence = presence || p.subscription_user_presence.timestamp > since;
                    break;
                case VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE:
                    pose = pose || p.subscription_headpose.timestamp > since;
                    break;
                case VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM:
                    wearable =
                        wearable || (p.subscription_stream.member == VDSP_STREAM_TYPE_WEARABLE &&
                                     p.subscription_stream.sample.wearable.timestamp > since);
                    break;
                default:
                    break;
            }
        }
        EXPECT_TRUE(gaze);
        EXPECT_TRUE(presence);
        EXPECT_TRUE(pose);
        EXPECT_TRUE(wearable);
        return gaze && presence && pose && wearable;
    };
    // With 0 any positive timestamp counts. This proves that all four streams run before a
    // connection is dropped.
    ASSERT_TRUE(all_streams_after(0));

    for (int round = 0; round < 2; ++round) {
        // Clearing must come before the drop. Otherwise the four original subscriptions would
        // satisfy the wait below at once, and clearing afterwards could erase new ones.
        sim->clear_requests();
        sim->drop_connections();
        // The four streams are asked for again on the new connection, by the module alone.
        ASSERT_EQ(KV5_SIM_OK, sim->wait_request(KV5_SIM_OP_SUBSCRIBE, 4, kRecoverMs))
            << engine_.output();
        // The time is taken after the new subscriptions were seen, so samples queued before the
        // drop do not count. The second round repeats this from an already reconnected state.
        EXPECT_TRUE(all_streams_after(now_us())) << "round " << round;
    }
    // A reconnection is a change, never a removal.
    EXPECT_EQ(1u, session_->list().size());
}

TEST_F(Kv5E2E, SixthDeviceWaitsForThreadsAndIsLogged) {
    for (int i = 0; i < 6; ++i) add_sim("e2esix" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(start_engine());
    wait_listed(5);
    ASSERT_NE(std::string::npos,
              engine_.wait_for_output("[FATAL] Sif event could not be created!", kListMs));
    EXPECT_NE(std::string::npos, engine_.output().find("in function \"start_threads\""));
    EXPECT_EQ(5u, session_->list().size());
    // When one goes, the sixth takes its place.
    const std::vector<vdsp_device_entry_t> listed = session_->list();
    // Which five of the six get listed is not fixed, so the test looks for one that is. Stopping
    // the waiting one would free nothing.
    for (auto& sim : sims_) {
        bool shown = false;
        for (const vdsp_device_entry_t& d : listed) shown = shown || sim->url() == d.url;
        if (shown) {
            sim->stop();
            break;
        }
    }
    const int64_t deadline = now_us() + kRecoverMs * 1000;
    std::vector<vdsp_device_entry_t> now;
    bool replaced = false;
    // The count is five before and after, so it cannot show the exchange. Only a url absent from
    // the earlier list does.
    while (!replaced && now_us() < deadline) {
        now = session_->list();
        for (const vdsp_device_entry_t& d : now) {
            bool before = false;
            for (const vdsp_device_entry_t& b : listed)
                before = before || strcmp(b.url, d.url) == 0;
            replaced = replaced || !before;
        }
        if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(replaced);
    EXPECT_EQ(5u, now.size());
}

TEST_F(Kv5E2E, HealthyTrackerKeepsStreamingBesideFaultyOnes) {
    kv5_sim_t* healthy = add_sim("e2ehealthy");
    healthy->set_stream_rate(KV5_SIM_STREAM_GAZE, 100);
    kv5_sim_t* garbage = add_sim("e2egarbage");
    kv5_sim_t* oversized = add_sim("e2eoversized");
    kv5_sim_t* silent = add_sim("e2esilent");
    ASSERT_NO_FATAL_FAILURE(start_engine());
    // Faults begin only once all four are listed and gaze is flowing, so a later gap cannot be
    // blamed on start-up.
    wait_listed(4);
    ASSERT_EQ(0u, session_->initialize(healthy->url()));
    ASSERT_EQ(0u, session_->result(empty(vdsp_request_gaze_point_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    ASSERT_NE(nullptr, session_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, kAnswerMs));

    silent->set_silent(true);
    const int64_t faults_at = now_us();
    for (int i = 0; i < 20; ++i) {
        garbage->send_garbage(4096);
        oversized->send_oversized_header(0x7ffffff0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Over the two seconds of faults the healthy tracker's points kept coming.
    size_t during = 0;
    // Nothing was read during the faults, so points from before them may still be queued; the
    // timestamp leaves those out. At 100 points per second, two seconds give about 200, and more
    // than 50 must be read here.
    for (const vdsp_gaze_point_record_t& g : read_gaze(1000))
        if (g.timestamp > faults_at) ++during;
    EXPECT_GT(during, 50u);
    const std::vector<vdsp_gaze_point_record_t> after = read_gaze(1000);
    EXPECT_GT(after.size(), 70u);
    // The engine is still serving.
    EXPECT_FALSE(session_->list().empty());
}

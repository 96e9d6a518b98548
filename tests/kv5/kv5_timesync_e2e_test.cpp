// The kv5 module end to end with trackers that differ from the usual one where the clock
// and the protocol version are concerned: a tracker that answers a protocol version newer
// than those offered, and trackers whose time sync is silent, answers a wrong sequence or
// sends short replies, while their gaze streams to clients of the engine process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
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

constexpr long kAnswerMs = 5000;
constexpr int kListMs = 10000;

using zelvo_test::empty;
using zelvo_test::monotonic_us;

class Session : public zelvo_test::EngineSession {
public:
    static std::unique_ptr<Session> open() { return open_as<Session>(); }
};

// What one client saw of its device's gaze.
struct GazeSeen {
    std::vector<int64_t> arrivals;  // the test's monotonic clock
    int64_t widest_gap = 0;         // largest time without a point, from the start on
    int64_t latest = 0;             // largest arrival minus the point's engine timestamp
};

class Kv5TimesyncE2E : public kv5_e2e::Kv5EngineTest {
protected:
    void start_engine() { start_engine_process("kv5ts_"); }

    std::vector<vdsp_device_entry_t> wait_listed(Session* session, size_t count) {
        std::vector<vdsp_device_entry_t> devices;
        const int64_t deadline = monotonic_us() + kListMs * 1000LL;
        while (monotonic_us() < deadline) {
            devices = session->list();
            if (devices.size() >= count) return devices;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "only " << devices.size() << " devices listed\n" << engine_.output();
        return devices;
    }

    // A session of its own for the device, its gaze started.
    std::unique_ptr<Session> stream_gaze(const std::string& url) {
        std::unique_ptr<Session> s = Session::open();
        if (s == nullptr) return nullptr;
        EXPECT_EQ(0u, s->initialize(url));
        EXPECT_EQ(0u, s->result(empty(vdsp_request_gaze_point_start),
                                VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
        return s;
    }

    // Reads the session's gaze points for `ms`.
    static GazeSeen watch_gaze(Session* session, long ms) {
        GazeSeen seen;
        const int64_t start = monotonic_us();
        const int64_t end = start + ms * 1000;
        int64_t previous = start;
        for (;;) {
            const int64_t left = (end - monotonic_us()) / 1000;
            if (left <= 0) break;
            auto m = session->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, left);
            if (m == nullptr) break;
            const int64_t now = monotonic_us();
            seen.arrivals.push_back(now);
            seen.widest_gap = std::max(seen.widest_gap, now - previous);
            seen.latest =
                std::max(seen.latest, now - m->message.payload.subscription_gaze_point.timestamp);
            previous = now;
        }
        seen.widest_gap = std::max(seen.widest_gap, monotonic_us() - previous);
        return seen;
    }
};

}  // namespace

// The version gates are minimums: a tracker that answers 1.9 to an offer of 1.0 to 1.8 is
// a newer tracker, not a failed one.
TEST_F(Kv5TimesyncE2E, TrackerAnsweringANewerVersionIsListedAndStreams) {
    kv5_sim_t* sim = add_sim("e2eversion19");
    sim->set_protocol_versions({0x00010000u, 0x00010001u, 0x00010002u, 0x00010003u, 0x00010004u,
                                0x00010005u, 0x00010006u, 0x00010007u, 0x00010008u},
                               0x00010009u);
    ASSERT_NO_FATAL_FAILURE(start_engine());
    std::unique_ptr<Session> session = Session::open();
    ASSERT_NE(nullptr, session);
    const std::vector<vdsp_device_entry_t> devices = wait_listed(session.get(), 1);
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ(5u, devices[0].readiness);
    std::unique_ptr<Session> streamer = stream_gaze(sim->url());
    ASSERT_NE(nullptr, streamer);
    EXPECT_NE(nullptr, streamer->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, kAnswerMs));
    ASSERT_EQ(0u, streamer->result(empty(vdsp_request_user_presence_start),
                                   VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START));
    EXPECT_NE(nullptr, streamer->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE, kAnswerMs));
}

// Three trackers whose time sync fails for good, each its own way: their 120 Hz gaze keeps
// every gap and every delay far below the seconds that failing exchanges take, the failures
// are logged, and SIGTERM still ends the engine at once.
TEST_F(Kv5TimesyncE2E, BrokenTimeSyncNeverStallsGazeAndSigtermEndsTheEngine) {
    struct Case {
        const char* name;
        kv5_sim_fault_kind_t fault;
        const char* logged;
    };
    const Case cases[] = {
        {"e2etssilent", KV5_SIM_FAULT_SILENCE, "TRACKER_ERROR_CONNECTION_FAILED"},
        {"e2etswrongseq", KV5_SIM_FAULT_WRONG_SEQUENCE, "TRACKER_ERROR_CONNECTION_FAILED"},
        {"e2etsshort", KV5_SIM_FAULT_MISSING_VALUE, "TRACKER_ERROR_OPERATION_FAILED"},  // 17 bytes
    };
    for (const Case& c : cases) {
        kv5_sim_t* sim = add_sim(c.name);
        kv5_sim_fault_t fault;
        fault.kind = c.fault;
        fault.op = KV5_SIM_OP_TIMESYNC;
        fault.count = -1;
        sim->add_fault(fault);
        sim->set_stream_rate(KV5_SIM_STREAM_GAZE, 120);
    }
    ASSERT_NO_FATAL_FAILURE(start_engine());
    std::unique_ptr<Session> lister = Session::open();
    ASSERT_NE(nullptr, lister);
    wait_listed(lister.get(), 3);

    std::vector<std::unique_ptr<Session>> streamers;
    for (const auto& sim : sims_) {
        streamers.push_back(stream_gaze(sim->url()));
        ASSERT_NE(nullptr, streamers.back());
        ASSERT_NE(nullptr,
                  streamers.back()->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, kAnswerMs));
    }
    GazeSeen seen[3];
    std::vector<std::thread> watchers;
    for (size_t i = 0; i < 3; ++i)
        watchers.emplace_back([&, i] { seen[i] = watch_gaze(streamers[i].get(), 15000); });
    for (std::thread& t : watchers) t.join();

    const std::string output = engine_.output();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_GT(seen[i].arrivals.size(), 1200u);  // 15 s at 120 Hz is 1800
        EXPECT_LT(seen[i].widest_gap, 250000);
        EXPECT_LT(seen[i].latest, 250000);
        EXPECT_NE(std::string::npos,
                  output.find(std::string("Timesync error : ") + cases[i].logged + " with device " +
                              sims_[i]->url()));
    }

    // The exchanges are still failing: SIGTERM does not wait for them.
    const int64_t signalled = monotonic_us();
    ASSERT_EQ(0, kill(engine_.child(), SIGTERM));
    int status = 0;
    ASSERT_TRUE(engine_.wait_child(2000, &status));
    EXPECT_LT(monotonic_us() - signalled, 2000000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

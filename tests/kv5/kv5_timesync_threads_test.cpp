// The kv5 module's time synchronisation beside the streams, in process against simulated
// trackers: three exchanges on a turn that finds the offset stale and none while it is
// fresh, gaze that keeps its pace while a tracker's time sync is silent, answers with a
// wrong sequence or sends short replies, and a destroy that does not wait for a running
// exchange. The update pass is driven by the test (no update thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv5/platform_module_kv5_internal.h"
#include "kv5_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Log lines of the module.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    size_t count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    }
};

// Arrival times of one device's gaze points.
struct Arrivals {
    std::mutex mutex;
    std::vector<int64_t> at;
    // Largest time without an arrival in [from, to].
    int64_t widest_gap(int64_t from, int64_t to) {
        std::lock_guard<std::mutex> lock(mutex);
        int64_t widest = 0, previous = from;
        for (int64_t t : at) {
            if (t < from || t > to) continue;
            widest = std::max(widest, t - previous);
            previous = t;
        }
        return std::max(widest, to - previous);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return at.size();
    }
};

class Kv5Timesync : public ::testing::Test {
protected:
    void TearDown() override {
        if (module_ != nullptr) {
            EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_destroy(module_));
        }
        for (auto& sim : sims_) sim->stop();
    }

    kv5_sim_t* add_sim(const std::string& name) {
        sims_.emplace_back(new kv5_sim_t());
        EXPECT_EQ(KV5_SIM_OK, sims_.back()->start(name));
        return sims_.back().get();
    }

    // Creates the module; its first update pass connects every simulator.
    void create_module() {
        ASSERT_EQ(PLATMOD_ERROR_NO_ERROR,
                  kv5_module_create([](platmod_t*, platmod_device_t*,
                                       const platmod_device_list_changed_data_t*, void*) {},
                                    nullptr,
                                    [](platmod_log_level_t, const char* text, void* user) {
                                        Lines* l = static_cast<Lines*>(user);
                                        std::lock_guard<std::mutex> lock(l->mutex);
                                        l->lines.push_back(text);
                                    },
                                    &lines_, [](void*) { return sif_get_timestamp_us(); }, nullptr,
                                    false, &module_));
    }

    platmod_device_t* connected_device(const kv5_sim_t* sim) {
        for (platmod_device_t* d = module_->first_device; d != nullptr; d = d->next) {
            if (sim->url() != d->url) continue;
            sif_mutex_lock(d->state_mutex);
            const bool connected = d->connected != 0;
            sif_mutex_unlock(d->state_mutex);
            return connected ? d : nullptr;
        }
        return nullptr;
    }

    Lines lines_;
    std::vector<std::unique_ptr<kv5_sim_t>> sims_;
    platmod_t* module_ = nullptr;
};

// A fresh connection finds the offset stale: one turn runs three separate exchanges (three
// sequences), and their samples keep the next turns quiet for 30 s.
TEST_F(Kv5Timesync, ThreeExchangesOnAStaleTurnAndNoneWhileTheOffsetIsFresh) {
    kv5_sim_t* sim = add_sim("kv5tsturn");
    ASSERT_NO_FATAL_FAILURE(create_module());
    ASSERT_NE(nullptr, connected_device(sim));
    EXPECT_EQ(KV5_SIM_OK, sim->wait_request(KV5_SIM_OP_TIMESYNC, 3, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several turns
    std::vector<uint32_t> sequences;
    for (const kv5_sim_request_t& r : sim->requests(KV5_SIM_OP_TIMESYNC))
        sequences.push_back(r.transaction_id());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), sequences);
    EXPECT_EQ(0u, lines_.count("Timesync error"));
}

// Each tracker's time sync fails its own way for good. Their gaze at 120 Hz keeps coming
// with no gap near the seconds an exchange takes, the failures are logged, and destroy
// ends the exchanges under way instead of waiting for them.
TEST_F(Kv5Timesync, BrokenTimeSyncNeverHoldsGazeAndDestroyIsPrompt) {
    struct Case {
        const char* name;
        kv5_sim_fault_kind_t fault;
    };
    const Case cases[] = {{"kv5tssilent", KV5_SIM_FAULT_SILENCE},
                          {"kv5tswrongseq", KV5_SIM_FAULT_WRONG_SEQUENCE},
                          {"kv5tsshort", KV5_SIM_FAULT_MISSING_VALUE}};  // 17-byte replies
    for (const Case& c : cases) {
        kv5_sim_t* sim = add_sim(c.name);
        kv5_sim_fault_t fault;
        fault.kind = c.fault;
        fault.op = KV5_SIM_OP_TIMESYNC;
        fault.count = -1;
        sim->add_fault(fault);
        sim->set_stream_rate(KV5_SIM_STREAM_GAZE, 120);
    }
    ASSERT_NO_FATAL_FAILURE(create_module());
    Arrivals arrivals[3];
    const int64_t subscribed = sif_get_timestamp_us();
    for (size_t i = 0; i < 3; ++i) {
        platmod_device_t* device = connected_device(sims_[i].get());
        ASSERT_NE(nullptr, device) << cases[i].name;
        ASSERT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_gaze_point_subscribe(
                                              device,
                                              [](const platmod_gaze_point_t*, void* user) {
                                                  Arrivals* a = static_cast<Arrivals*>(user);
                                                  std::lock_guard<std::mutex> lock(a->mutex);
                                                  a->at.push_back(sif_get_timestamp_us());
                                              },
                                              &arrivals[i]));
    }
    // Long enough for a silent exchange (three tries of a second) to fail and the next to
    // begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    const int64_t watched = sif_get_timestamp_us();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_GT(arrivals[i].size(), 300u);
        EXPECT_LT(arrivals[i].widest_gap(subscribed, watched), 250000);
        EXPECT_GE(lines_.count("with device " + sims_[i]->url()), 1u);
    }
    EXPECT_GE(lines_.count("Timesync error : TRACKER_ERROR_CONNECTION_FAILED"), 2u);
    EXPECT_GE(lines_.count("Timesync error : TRACKER_ERROR_OPERATION_FAILED"), 1u);

    const auto start = Clock::now();
    EXPECT_EQ(PLATMOD_ERROR_NO_ERROR, platmod_destroy(module_));
    module_ = nullptr;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              1000);
}

}  // namespace

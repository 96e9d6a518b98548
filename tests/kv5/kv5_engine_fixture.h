// The engine process with the signed kv5 module, staged for one test, and the simulated
// trackers beside it; the end-to-end suites of the module derive their fixtures from it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kv5_sim.h"

namespace kv5_e2e {

class Kv5EngineTest : public ::testing::Test {
protected:
    // Starts a simulator with a device description of its own.
    kv5_sim_t* add_sim(const std::string& name) {
        sims_.emplace_back(new kv5_sim_t());
        kv5_sim_t* sim = sims_.back().get();
        sim->set_device_info("KV5A1-" + name, "ZoZovorurad simulated tracker", "gen-sim", "9.9.9");
        EXPECT_EQ(KV5_SIM_OK, sim->start(name));
        return sim;
    }

    // Stages the module under a folder named after the test and starts the engine on it,
    // returning once it listens for clients.
    void start_engine_process(const std::string& stage_prefix) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        stage_ = zelvo_e2e::Stage::create(stage_prefix + info->name());
        ASSERT_NE(nullptr, stage_);
        ASSERT_TRUE(stage_->add_module_file(ZELVO_KV5_MODULE_PATH));
        ASSERT_TRUE(stage_->add_module_file(ZELVO_KV5_SIGNATURE_PATH));
        ASSERT_TRUE(engine_.start(*stage_, {}));
        ASSERT_NE(std::string::npos,
                  engine_.wait_for_output("Started listening for socket connections!", 10000))
            << engine_.output();
    }

    std::vector<std::unique_ptr<kv5_sim_t>> sims_;
    std::unique_ptr<zelvo_e2e::Stage> stage_;
    zelvo_e2e::Engine engine_;
};

}  // namespace kv5_e2e

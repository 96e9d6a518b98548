// Shared fixture of the tracker client tests that run against the simulated kv5 tracker
// over real sockets (each test process has a network namespace of its own).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv5_sim.h"
#include "tracker/tracker.h"
#include "tracker/tracker_yrb.h"

namespace tracker_client_test {

// What the receivers saw; every receiver answers `verdict`.
struct Received {
    // Guards the two vectors below. The counters and the verdict are atomics instead, so a test
    // can read or change them without the lock while the client is dispatching.
    std::mutex mutex;
    std::atomic<int> verdict{1};
    std::atomic<int> gaze{0};
    std::atomic<int> presence{0};
    std::vector<uint32_t> notification_types;
    std::vector<tracker_notification_t> notifications;

    // Takes the lock itself, so a caller that already holds `mutex` would deadlock: std::mutex is
    // not recursive.
    size_t notification_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return notifications.size();
    }
};

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Plain substring search under the lock, so a test can look for a fragment without knowing the
    // prefix the client puts around it.
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Counts what the client allocates, and the largest single block it asked for.
struct CountingAllocator {
    // A high-water mark: freeing a block does not lower it.
    std::atomic<size_t> largest{0};
    // Blocks currently held: malloc adds one and free takes one away, so it returns to zero once
    // the two are balanced.
    std::atomic<int> blocks{0};
    // The record points back at this object, which must therefore outlive the client using it.
    // TearDown destroys clients after the test body has returned, when locals of that body are
    // already gone.
    tracker_custom_alloc_t record() {
        tracker_custom_alloc_t alloc;
        alloc.user = this;
        alloc.malloc = [](void* user, size_t size) -> void* {
            CountingAllocator* self = static_cast<CountingAllocator*>(user);
            size_t seen = self->largest.load();
            // A failed exchange reloads `seen`, so the loop ends once this size is stored or a
            // larger one is there. With 100 stored and a size of 300, a rival storing 200 causes a
            // retry, while a rival storing 400 ends the loop.
            while (size > seen && !self->largest.compare_exchange_weak(seen, size)) {
            }
            self->blocks.fetch_add(1);
            return malloc(size);
        };
        alloc.free = [](void* user, void* block) {
            static_cast<CountingAllocator*>(user)->blocks.fetch_sub(1);
            free(block);
        };
        return alloc;
    }
};

inline int gaze_receiver(void* user, const tracker_gaze_data_t*) {
    Received* r = static_cast<Received*>(user);
    r->gaze.fetch_add(1);
    return r->verdict.load();
}

inline int presence_receiver(void* user, const tracker_presence_data_t*) {
    Received* r = static_cast<Received*>(user);
    r->presence.fetch_add(1);
    return r->verdict.load();
}

// Copies the record, so a test can inspect it after the callback has returned. Both vectors grow
// under one lock, which keeps equal indexes describing the same notification.
inline int notification_receiver(void* user, const tracker_notification_t* n) {
    Received* r = static_cast<Received*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->notification_types.push_back(n->type);
    r->notifications.push_back(*n);
    return r->verdict.load();
}

// Polls a condition every millisecond up to a generous bound (a failure bound only).
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the deadline accepts a condition that came true during the final sleep.
    // With a timeout of 0 this is the single evaluation.
    return condition();
}

// One simulator and one client in memory of its own.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep simulators of different tests and processes apart; the
        // name is then limited to 90 characters.
        name_ = std::string("trk-") + info->name() + "-" + std::to_string(getpid());
        if (name_.size() > 90) name_.resize(90);
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(sim_.start(name_), KV5_SIM_OK);
    }

    void TearDown() override {
        // Clients go first, then the memory they live in, then the simulator they talk to. A test
        // that destroys a client itself must set its entry in `trackers_` to null, or it is
        // destroyed twice.
        for (size_t i = 0; i < trackers_.size(); ++i) {
            if (trackers_[i] != nullptr) {
                EXPECT_EQ(tracker_destroy(trackers_[i]), TRACKER_ERROR_NO_ERROR);
            }
            free(memory_[i]);
        }
        sim_.stop();
    }

    // Zeroed first, so the receivers not set here stay null.
    tracker_config_t config() {
        tracker_config_t c;
        memset(&c, 0, sizeof(c));
        snprintf(c.url, sizeof(c.url), "%s", sim_.url().c_str());
        c.user = &received_;
        c.gaze = gaze_receiver;
        c.presence = presence_receiver;
        c.notification = notification_receiver;
        return c;
    }

    tracker_custom_log_t log_sink() {
        tracker_custom_log_t log;
        log.user = &log_;
        log.fn = [](void* user, tracker_log_level_t, const char* text) {
            LogLines* lines = static_cast<LogLines*>(user);
            std::lock_guard<std::mutex> lock(lines->mutex);
            lines->lines.push_back(text);
        };
        return log;
    }

    // Creates one more client; the first becomes tracker_.
    tracker_error_t create(tracker_t** out, tracker_connected_callback_t connected = nullptr,
                           void* user = nullptr, const tracker_custom_alloc_t* alloc = nullptr) {
        void* memory = aligned_alloc(TRACKER_MEMORY_ALIGNMENT, TRACKER_MEMORY_SIZE);
        tracker_config_t c = config();
        tracker_custom_log_t log = log_sink();
        tracker_t* tracker = nullptr;
        const tracker_error_t error =
            tracker_create(&tracker, &c, alloc, &log, memory, TRACKER_MEMORY_SIZE, connected, user);
        // Both vectors grow even when creation fails, so index i names one client and its block.
        // The failed client is recorded as null: its memory is freed but nothing is destroyed.
        memory_.push_back(memory);
        trackers_.push_back(error == TRACKER_ERROR_NO_ERROR ? tracker : nullptr);
        if (out != nullptr) *out = tracker;
        return error;
    }

    tracker_error_t create(tracker_connected_callback_t connected = nullptr, void* user = nullptr,
                           const tracker_custom_alloc_t* alloc = nullptr) {
        return create(&tracker_, connected, user, alloc);
    }

    // Lets the client read and dispatch what has arrived until the condition holds.
    bool pump_until(tracker_t* tracker, const std::function<bool()>& condition,
                    int timeout_ms = 5000, tracker_error_t* last = nullptr) {
        return eventually(
            [&] {
                tracker_time_out_info_t info;
                tracker_error_t error = tracker_wait_for_data(tracker, 10000, &info, nullptr);
                // Dispatches only after a successful wait. An error does not stop the pumping: it
                // goes to `last`, which ends up holding the outcome of the final pass, and the
                // condition is still checked.
                if (error == TRACKER_ERROR_NO_ERROR) error = tracker_process_data(tracker);
                if (last != nullptr) *last = error;
                return condition();
            },
            timeout_ms);
    }

    bool tracker_connections_are(int count) {
        return eventually([&] { return sim_.connection_count(1) == count; });
    }

    std::string name_;
    kv5_sim_t sim_;
    Received received_;
    LogLines log_;
    tracker_t* tracker_ = nullptr;
    std::vector<tracker_t*> trackers_;
    std::vector<void*> memory_;
};

}  // namespace tracker_client_test

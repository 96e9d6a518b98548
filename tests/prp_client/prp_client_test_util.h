// Shared pieces of the PRP client tests: a thread-safe log capture, a counting allocator,
// a recording client configuration and a fixture that runs one simulated device service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prp_client/prp_client.h"
#include "prp_sim.h"

namespace prpc_test {

using Bytes = std::vector<uint8_t>;
namespace sim = zelvo_sim_prp;

struct LogCapture {
    mutable std::mutex mu;
    std::vector<std::string> lines;

    static void receive(void* user, prp_log_level_t, const char* text) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->lines.emplace_back(text);
    }
    prp_custom_log_t record() { return prp_custom_log_t{this, &LogCapture::receive}; }
    // Lines of the client that name this error in this function.
    int count(const char* error, const char* function) const {
        std::lock_guard<std::mutex> lock(mu);
        int n = 0;
        const std::string e = std::string("\"") + error + "\"";
        const std::string f = std::string("in function \"") + function + "\"";
        for (const auto& l : lines) {
            if (l.rfind("prp_client(", 0) == 0 && l.find(e) != std::string::npos &&
                l.find(f) != std::string::npos)
                ++n;
        }
        return n;
    }
    size_t client_lines() const {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (const auto& l : lines)
            if (l.rfind("prp_client(", 0) == 0) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu);
        lines.clear();
    }
    std::string dump() const {
        std::lock_guard<std::mutex> lock(mu);
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
};

struct CountingAlloc {
    std::atomic<long> live{0};
    static void* do_malloc(void* user, size_t size) {
        void* p = malloc(size);
        if (p) ++static_cast<CountingAlloc*>(user)->live;
        return p;
    }
    static void do_free(void* user, void* block) {
        if (!block) return;
        --static_cast<CountingAlloc*>(user)->live;
        free(block);
    }
    prp_custom_alloc_t record() { return prp_custom_alloc_t{this, &do_malloc, &do_free}; }
};

// What the client handed to the callbacks, copied.
struct Received {
    std::mutex mu;
    std::vector<prp_stream_message_t> samples;  // stream member says which callback ran
    std::vector<prp_property_t> notifications;
    std::vector<Bytes> custom_data;  // bytes of custom stream samples
    std::vector<Bytes> image_data;   // bytes of image-collection samples
    int connected = 0;
    prp_connect_response_t connect{};
    int accept_connect = 1;
    int accept_samples = 1;
    // Custom-command answers seen by the configured callback.
    std::vector<std::pair<uint32_t, Bytes>> custom_answers;
    void* last_receiver_user = nullptr;
    prp_client_custom_command_receiver_t last_receiver = nullptr;
    std::vector<prp_client_timesync_data_t> timesyncs;

    size_t sample_count() {
        std::lock_guard<std::mutex> lock(mu);
        return samples.size();
    }
    size_t notification_count() {
        std::lock_guard<std::mutex> lock(mu);
        return notifications.size();
    }
};

template <typename T>
int store(void* user, prp_stream_enum_t stream, const T* sample) {
    static_assert(sizeof(T) <= sizeof(prp_stream_message_t::sample), "sample fits the union");
    auto* r = static_cast<Received*>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    prp_stream_message_t m;
    memset(&m, 0, sizeof(m));
    m.stream = stream;
    memcpy(&m.sample, sample, sizeof(*sample));
    r->samples.push_back(m);
    return r->accept_samples;
}

// Every callback set, each recording into a Received.
prp_client_config_t recording_config(const std::string& url, Received* received);

// Runs one device service under a fresh name and a client for it.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Initialises the client against the service; the client is in zeroed memory.
    prp_client_error_t init();
    // Runs wait + process until pred holds or the bound passes; returns pred().
    bool pump(const std::function<bool()>& pred, int timeout_ms = 5000);
    std::vector<sim::Request> requests_of(uint32_t kind, uint32_t member = 0);

    sim::DeviceSim service_;
    std::string name_ = "eye1";
    LogCapture log_;
    CountingAlloc alloc_;
    Received received_;
    prp_client_config_t config_{};
    prp_client_t* client_ = nullptr;
    bool initialised_ = false;
};

}  // namespace prpc_test

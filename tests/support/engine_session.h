// One client of an engine process in a test: a command and a subscription connection to the
// local endpoint, requests answered on the command connection, samples read from the
// subscription connection. Tests derive from it for the helpers of their own streams.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zelvo_client_session.h"

namespace zelvo_test {

inline int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

using Writer = std::function<vdsp_error_t(vdsp_context_t*, uint32_t, vdsp_send_func, void*)>;

// A request writer without arguments.
inline Writer empty(vdsp_error_t (*w)(vdsp_context_t*, uint32_t, vdsp_send_func, void*)) {
    return
        [=](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) { return w(c, id, f, u); };
}

class EngineSession {
public:
    static constexpr long kAnswerMs = 5000;

    // Connects both connections, retrying while the engine is still starting; null when it
    // did not come up within 10 s.
    template <class S = EngineSession>
    static std::unique_ptr<S> open_as() {
        std::unique_ptr<S> s(new S());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (zelvo_session_open(&s->session_, ZELVO_CLIENT_DEFAULT_ENDPOINT, 1, 2000) !=
               ZELVO_SESSION_OK) {
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    }
    virtual ~EngineSession() { zelvo_session_close(session_); }

    // Sends a request and returns its answer (the command connection carries only answers).
    // A missing answer is a test failure and comes back as a record whose result is
    // 0xffffffff, so that no expected result can match it.
    std::unique_ptr<zelvo_message_t> ask(const Writer& w, uint32_t answer_type,
                                         long timeout_ms = kAnswerMs) {
        const uint32_t id = next_id_++;
        EXPECT_EQ(VDSP_ERROR_NO_ERROR,
                  w(zelvo_session_writer(session_), id, zelvo_session_send_func, session_));
        EXPECT_EQ(ZELVO_SESSION_OK, zelvo_session_last_send_error(session_));
        std::unique_ptr<zelvo_message_t> m(new zelvo_message_t());
        const int64_t deadline = monotonic_us() + timeout_ms * 1000;
        while (monotonic_us() < deadline) {
            if (zelvo_session_next(session_, ZELVO_SESSION_COMMAND, timeout_ms, m.get()) !=
                ZELVO_SESSION_OK)
                break;
            if (m->message.message_id == id && m->message.type == answer_type) return m;
        }
        ADD_FAILURE() << "no answer of type " << answer_type;
        std::unique_ptr<zelvo_message_t> none(new zelvo_message_t());
        none->message.payload.result.result = 0xffffffffu;
        return none;
    }
    uint32_t result(const Writer& w, uint32_t answer_type, long timeout_ms = kAnswerMs) {
        return ask(w, answer_type, timeout_ms)->message.payload.result.result;
    }

    // Initialize for the device, linking this session's subscription connection.
    uint32_t initialize(const std::string& url) {
        const int sub = zelvo_session_subscription_client_id(session_);
        return ask(
                   [&](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
                       return vdsp_request_initialize(c, id, url.c_str(), (uint32_t)sub, f, u);
                   },
                   VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE)
            ->message.payload.response_initialize.result;
    }

    std::vector<vdsp_device_entry_t> list() {
        auto m = ask(empty(vdsp_request_list_devices), VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES);
        const auto& l = m->message.payload.response_list_devices;
        return std::vector<vdsp_device_entry_t>(m->devices, m->devices + l.count);
    }

    // The next subscription message of the given type (others are skipped), or null.
    std::unique_ptr<zelvo_message_t> next_of(uint32_t type, long timeout_ms) {
        std::unique_ptr<zelvo_message_t> m(new zelvo_message_t());
        const int64_t deadline = monotonic_us() + timeout_ms * 1000;
        for (;;) {
            const int64_t left = (deadline - monotonic_us()) / 1000;
            if (left <= 0) return nullptr;
            if (zelvo_session_next(session_, ZELVO_SESSION_SUBSCRIPTION, left, m.get()) !=
                ZELVO_SESSION_OK)
                return nullptr;
            if (m->message.type == type) return m;
        }
    }

    zelvo_session_t* raw() { return session_; }

protected:
    EngineSession() = default;

    zelvo_session_t* session_ = nullptr;
    uint32_t next_id_ = 1;
};

}  // namespace zelvo_test

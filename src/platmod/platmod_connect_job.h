// A device's first connection on a thread of its own, so that a silent endpoint holds
// neither the update pass nor the other devices, and the back-off of a failed one. Header
// only, so that each module compiles its own copy.
//
// Threads: start, collect, running and join belong to the update pass (and to destroy);
// the job's thread only marks the job done when its work has returned.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

class platmod_connect_job_t {
public:
    template <class Work>
    void start(Work work) {
        done_ = false;
        running_ = true;
        try {
            thread_ = std::thread([this, work] {
                work();
                done_ = true;
            });
        } catch (...) {
            // No thread to be had: connect on this one.
            work();
            running_ = false;
        }
    }

    // Joins a job whose work has returned; true while one still runs.
    bool collect() {
        if (running_ && done_) {
            thread_.join();
            running_ = false;
        }
        return running_;
    }

    bool running() const { return running_; }

    // Waits for a running job (destroy, or a record freed).
    void join() {
        if (running_) thread_.join();
        running_ = false;
    }

private:
    std::thread thread_;
    bool running_ = false;
    std::atomic<bool> done_{false};
};

// The wait before the next try of a failed first connection: `first_ms` after the first
// failure, then doubling up to `max_ms`.
inline int platmod_next_retry_delay_ms(int previous_ms, bool retry, int first_ms, int max_ms) {
    if (!retry) return first_ms;
    return previous_ms * 2 > max_ms ? max_ms : previous_ms * 2;
}

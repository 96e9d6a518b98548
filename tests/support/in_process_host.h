// The engine's services host in the test's own process, its loop on a thread: created from
// the caller's settings, stopped, joined and destroyed exactly once (by stop() or at the
// end of the scope), so a failing test never leaves the loop running.
#pragma once

#include <thread>

#include "engine/vd_services_host.h"

namespace zelvo_test {

class InProcessHost {
public:
    InProcessHost() = default;
    InProcessHost(const InProcessHost&) = delete;
    InProcessHost& operator=(const InProcessHost&) = delete;
    ~InProcessHost() { stop(); }

    // False when the host refuses the settings; the loop then never started.
    bool start(const vd_services_host_create_info& info) {
        if (host_ != nullptr || !vd_services_host_create(&host_, &info)) return false;
        thread_ = std::thread([this] { vd_services_host_run(host_); });
        return true;
    }

    // Stops the loop and destroys the host; what it logged on the way out is in the sink
    // once this returns.
    void stop() {
        if (host_ == nullptr) return;
        vd_services_host_stop(host_);
        thread_.join();
        vd_services_host_destroy(host_);
        host_ = nullptr;
    }

    vd_services_host_t* host() const { return host_; }

private:
    vd_services_host_t* host_ = nullptr;
    std::thread thread_;
};

}  // namespace zelvo_test

// The engine as a process with both platform modules, against device endpoints that
// other local users hold (run as nobody through setpriv) and root-owned devices that
// misbehave (simulators in this process), while one well-behaved tracker streams gaze to
// a client throughout. Each case runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/device_listener.h"
#include "../support/engine_session.h"
#include "e2e_support.h"
#include "kv5_sim.h"
#include "prp_sim.h"
#include "zelvo_client_session.h"

namespace {

using zelvo_test::empty;

constexpr int kGazeHz = 60;

int64_t now_ms() {
    return zelvo_test::monotonic_us() / 1000;
}

long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : 0;
}

// A process run as nobody; killed and reaped at the end.
struct NobodyProcess {
    explicit NobodyProcess(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups"};
        args.insert(args.end(), command.begin(), command.end());
        pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp("setpriv", argv.data());
            _exit(127);
        }
    }
    ~NobodyProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    pid_t pid = -1;
};

class HostileDevices : public ::testing::Test {
protected:
    void TearDown() override {
        stop_gaze_.store(true);
        if (gaze_thread_.joinable()) gaze_thread_.join();
    }

    // The engine with both modules, a healthy tracker, and a client streaming its gaze.
    void start() {
        healthy_.set_device_info("KV5A1-healthy", "ZoZovorurad healthy", "gen-sim", "1.0");
        healthy_.set_stream_rate(KV5_SIM_STREAM_GAZE, kGazeHz);
        ASSERT_EQ(KV5_SIM_OK, healthy_.start("healthy"));
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        stage_ = zelvo_e2e::Stage::create(std::string("hostile_") + info->name());
        ASSERT_NE(nullptr, stage_);
        for (const char* file : {ZELVO_KV5_MODULE_PATH, ZELVO_KV5_SIGNATURE_PATH,
                                 ZELVO_RUK_MODULE_PATH, ZELVO_RUK_SIGNATURE_PATH})
            ASSERT_TRUE(stage_->add_module_file(file));
        started_ms_ = now_ms();
        ASSERT_TRUE(engine_.start(*stage_, {}));
        ASSERT_NE(std::string::npos,
                  engine_.wait_for_output("Started listening for socket connections!", 15000))
            << engine_.output();
        listening_ms_ = now_ms();
        lister_ = zelvo_test::EngineSession::open_as();
        ASSERT_NE(nullptr, lister_);
        ASSERT_GE(wait_listed(healthy_.url(), 10000), 0);
        streamer_ = zelvo_test::EngineSession::open_as();
        ASSERT_NE(nullptr, streamer_);
        ASSERT_EQ(0u, streamer_->initialize(healthy_.url()));
        ASSERT_EQ(0u, streamer_->result(empty(vdsp_request_gaze_point_start),
                                        VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
        gaze_thread_ = std::thread([this] {
            while (!stop_gaze_.load()) {
                if (streamer_->next_of(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, 100) != nullptr)
                    gaze_.fetch_add(1);
            }
        });
    }

    // Gaze samples the client got during `ms`.
    long gaze_during(long ms) {
        const long before = gaze_.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return gaze_.load() - before;
    }

    // The listed entry of `url`, if any.
    bool listed(const std::string& url, uint32_t* readiness = nullptr) {
        for (const vdsp_device_entry_t& d : lister_->list()) {
            if (url == d.url) {
                if (readiness != nullptr) *readiness = d.readiness;
                return true;
            }
        }
        return false;
    }

    // Milliseconds until `url` is listed (with `readiness`, when given), -1 after timeout.
    long wait_listed(const std::string& url, long timeout_ms, int readiness = -1) {
        const int64_t start = now_ms();
        while (now_ms() - start < timeout_ms) {
            uint32_t r = 0;
            if (listed(url, &r) && (readiness < 0 || (int)r == readiness))
                return (long)(now_ms() - start);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    bool wait_unlisted(const std::string& url, long timeout_ms) {
        const int64_t start = now_ms();
        while (now_ms() - start < timeout_ms) {
            if (!listed(url)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string log_path() const { return stage_->work_dir() + "/zelvo_engine.log"; }

    kv5_sim_t healthy_;
    std::unique_ptr<zelvo_e2e::Stage> stage_;
    zelvo_e2e::Engine engine_;
    std::unique_ptr<zelvo_test::EngineSession> lister_, streamer_;
    std::thread gaze_thread_;
    std::atomic<bool> stop_gaze_{false};
    std::atomic<long> gaze_{0};
    int64_t started_ms_ = 0, listening_ms_ = 0;
};

}  // namespace

// Endpoints of another user, one a tracker simulator under the healthy tracker's serial
// number and one a ruk service, are never listed; a raw one shows that nothing beyond the
// connection reaches them.
TEST_F(HostileDevices, OtherUsersEndpointsAreNeverListedNorSentAByte) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run peers as another user";
    ASSERT_NO_FATAL_FAILURE(start());
    NobodyProcess tracker({ZELVO_KV5_TRACKER_SIM, "--name", "spooftrk", "--serial", "KV5A1-healthy",
                           "--rate", "60", "--always"});
    NobodyProcess service({ZELVO_PRP_DEVICE_SIM, "--name", "spoofsvc", "--rate", "60"});
    zelvo_test::DeviceListener raw_tracker("ZELVO-spoofraw", true);
    zelvo_test::DeviceListener raw_service("ZELVOPRP-spoofraw", true);
    ASSERT_TRUE(raw_tracker.listening && raw_service.listening);
    const long gaze = gaze_during(4000);  // four update passes
    ASSERT_TRUE(tracker.running() && service.running()) << "setpriv could not run the peers";
    std::vector<std::string> urls;
    for (const vdsp_device_entry_t& d : lister_->list()) urls.push_back(d.url);
    EXPECT_EQ(std::vector<std::string>{healthy_.url()}, urls);
    for (zelvo_test::DeviceListener* raw : {&raw_tracker, &raw_service}) {
        int connections = 0;
        long bytes = 0;
        raw->drain(&connections, &bytes);
        EXPECT_GE(connections, 1);  // dialled, checked, closed
        EXPECT_EQ(0, bytes);
    }
    const std::string log = zelvo_e2e::read_file(log_path());
    EXPECT_NE(std::string::npos, log.find("(uid 65534) ignored")) << log;
    EXPECT_GT(gaze, kGazeHz * 4 * 8 / 10);
}

// Broken root-owned devices: how soon each reaches the list, with the healthy tracker
// streaming on.
TEST_F(HostileDevices, BrokenDevicesAreListedAsTheyRecover) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A tracker that drops its first connections, then behaves.
    kv5_sim_t refusing;
    refusing.set_device_info("KV5A1-refusing", "ZoZovorurad refusing", "gen-sim", "1.0");
    kv5_sim_fault_t drop;
    drop.kind = KV5_SIM_FAULT_DISCONNECT;
    drop.count = 2;
    refusing.add_fault(drop);
    ASSERT_EQ(KV5_SIM_OK, refusing.start("refusing"));
    // A ruk service that refuses its first connections.
    zelvo_sim_prp::DeviceSim refusing_service;
    zelvo_sim_prp::Fault fault;
    fault.kind = PRP_MESSAGE_GET_PROPERTY;
    fault.member = PRP_PROPERTY_DISPLAY_AREA;
    fault.status = 7;
    fault.count = 2;
    refusing_service.add_fault(fault);
    ASSERT_TRUE(refusing_service.start("refusing"));
    // Both are listed failed (7) first, then as calibrated (5) once they answer.
    struct Case {
        std::string url;
        int readiness;
    };
    for (const Case& c : {Case{refusing.url(), 5}, Case{refusing_service.url(), 5}}) {
        SCOPED_TRACE(c.url);
        EXPECT_GE(wait_listed(c.url, 20000, c.readiness), 0) << engine_.output();
    }
    EXPECT_GT(gaze_during(1000), kGazeHz * 8 / 10);
}

// Twenty silent endpoints of each kind (they accept and never answer) neither hold engine
// start-up nor delay a real device that comes later.
TEST_F(HostileDevices, SilentEndpointsDelayNeitherStartUpNorARealDevice) {
    std::vector<std::unique_ptr<kv5_sim_t>> silent_trackers;
    std::vector<std::unique_ptr<zelvo_sim_prp::DeviceSim>> silent_services;
    for (int i = 0; i < 20; ++i) {
        silent_trackers.emplace_back(new kv5_sim_t());
        silent_trackers.back()->set_silent(true);
        ASSERT_EQ(KV5_SIM_OK, silent_trackers.back()->start("silent" + std::to_string(i)));
    }
    std::vector<int> raw_services;
    for (int i = 0; i < 20; ++i) {
        // A listener that never accepts: the hello waits for an answer that never comes.
        const std::string name = "ZELVOPRP-silent" + std::to_string(i);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + 1, name.data(), name.size());
        const socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), length));
        ASSERT_EQ(0, listen(fd, 64));
        raw_services.push_back(fd);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_LT(listening_ms_ - started_ms_, 8000);
    kv5_sim_t late;
    late.set_device_info("KV5A1-late", "ZoZovorurad late", "gen-sim", "1.0");
    ASSERT_EQ(KV5_SIM_OK, late.start("late"));
    const long took = wait_listed(late.url(), 15000);
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 4000);
    zelvo_sim_prp::DeviceSim late_service;
    ASSERT_TRUE(late_service.start("late"));
    const long took_service = wait_listed(late_service.url(), 15000);
    EXPECT_GE(took_service, 0);
    EXPECT_LT(took_service, 4000);
    EXPECT_GT(gaze_during(1000), kGazeHz * 8 / 10);
    for (int fd : raw_services) close(fd);
}

// Churn: well over 64 new service names, twenty at a time; every new one is listed.
TEST_F(HostileDevices, ChurnThroughManyNewNamesKeepsEveryNewDeviceListed) {
    ASSERT_NO_FATAL_FAILURE(start());
    int name = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<zelvo_sim_prp::DeviceSim>> services;
        for (int i = 0; i < 20; ++i) {
            services.emplace_back(new zelvo_sim_prp::DeviceSim());
            ASSERT_TRUE(services.back()->start("churn" + std::to_string(name++)));
        }
        for (auto& s : services) EXPECT_GE(wait_listed(s->url(), 10000), 0) << s->url();
        for (auto& s : services) s->stop();
        for (auto& s : services) EXPECT_TRUE(wait_unlisted(s->url(), 10000)) << s->url();
    }
    EXPECT_GT(gaze_during(1000), kGazeHz * 8 / 10);
}

// Trackers beyond the five the kv5 module runs come and go, each with a 16 MiB packet;
// afterwards the engine's descriptors and memory are back at their baseline.
TEST_F(HostileDevices, TrackersBeyondTheBoundLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::unique_ptr<kv5_sim_t>> running;
    for (int i = 0; i < 4; ++i) {
        running.emplace_back(new kv5_sim_t());
        ASSERT_EQ(KV5_SIM_OK, running.back()->start("running" + std::to_string(i)));
    }
    for (auto& s : running) ASSERT_GE(wait_listed(s->url(), 10000), 0);
    const pid_t engine = engine_.wait_engine_pid(1000);
    ASSERT_GT(engine, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const int fds_before = zelvo_e2e::descriptor_count(engine);
    const long rss_before = zelvo_e2e::resident_kib(engine);
    ASSERT_GT(fds_before, 0);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<kv5_sim_t>> beyond;
        for (int i = 0; i < 8; ++i) {
            beyond.emplace_back(new kv5_sim_t());
            kv5_sim_fault_t big;
            big.kind = KV5_SIM_FAULT_OVERSIZED_HEADER;
            big.length = 16u << 20;
            big.send_body = true;
            big.count = 1;
            beyond.back()->add_fault(big);
            ASSERT_EQ(KV5_SIM_OK, beyond.back()->start("beyond" + std::to_string(round * 8 + i)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        beyond.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    const int fds_after = zelvo_e2e::descriptor_count(engine);
    const long rss_after = zelvo_e2e::resident_kib(engine);
    EXPECT_LE(fds_after, fds_before + 4);
    EXPECT_LT(rss_after, rss_before + 64 * 1024) << rss_before << " KiB before";
    EXPECT_GT(gaze_during(1000), kGazeHz * 8 / 10);
}

// A tracker that floods bad custom-stream packets and bad notifications grows the log by
// a bounded amount, and the healthy tracker keeps its rate meanwhile.
TEST_F(HostileDevices, FloodingDeviceGrowsTheLogByABoundedAmount) {
    ASSERT_NO_FATAL_FAILURE(start());
    kv5_sim_t flood;
    flood.set_stream_mode(KV5_SIM_STREAM_CUSTOM, KV5_SIM_STREAM_ALWAYS);
    ASSERT_EQ(KV5_SIM_OK, flood.start("flood"));
    ASSERT_GE(wait_listed(flood.url(), 10000), 0);
    const long baseline = gaze_during(2000);
    const long log_before = file_size(log_path());
    const size_t output_before = engine_.output().size();
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        kv5_sim_row_t bad;
        bad.col_point3d(1, 1, 2, 3);  // a timestamp column of the wrong kind
        kv5_sim_writer_t wrong;
        wrong.u32(7);
        while (!stop.load()) {
            for (int i = 0; i < 200; ++i) flood.send_row(KV5_SIM_STREAM_CUSTOM, bad);
            flood.notify(1450, wrong);  // a display area of one number
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const long gaze = gaze_during(10000);
    stop.store(true);
    flooder.join();
    const long log_growth = file_size(log_path()) - log_before;
    const long output_growth = (long)(engine_.output().size() - output_before);
    // Unbounded, this is hundreds of MiB; the bound is a few lines a second.
    EXPECT_LT(log_growth, 256 * 1024);
    EXPECT_LT(output_growth, 256 * 1024);

    EXPECT_NE(std::string::npos, zelvo_e2e::read_file(log_path()).find("not shown"))
        << "the flood reached no bounded line";
    EXPECT_GT(gaze, baseline * 5 * 8 / 10);
}

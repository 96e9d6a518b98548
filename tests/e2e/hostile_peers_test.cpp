// The engine as a process under hostile and broken local peers, run as another user where
// the test may: a well-behaved client streams gaze points at 1200 samples per second and
// sends requests throughout, while peers never read, never finish their handshake, hold
// connections, send broken frames in a loop or try to link the good user's subscription
// connection. What must hold for each: the good client's request round trip stays short at
// the 99th percentile, its gaze stream keeps its rate with message ids that never skip,
// the engine's log grows by a bounded amount, and descriptors and memory come back when
// the peers leave.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "engine/local_ipc_server.h"
#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"
#include "vdsp/service_protocol_parser.h"

#ifndef ZELVO_HOSTILE_PEER
#error "ZELVO_HOSTILE_PEER must name the hostile-peer helper"
#endif

namespace zelvo_hostile {
namespace {

using zelvo_e2e::Client;
using zelvo_e2e::ClientPair;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using Write = std::function<vdsp_error_t(vdsp_context_t*, vdsp_send_func, void*)>;

constexpr const char* kDevice = "fake://device/0";
constexpr int kRateHz = 1200;
constexpr int kAnswerMs = 5000;
constexpr int kAttackMs = 3000;
// Bounds of the good client. The round trip is the figure; sanitizer builds run
// several times slower, so they get more room. Before the queues, the non-reading peers
// pushed it to seconds.
#ifdef ZELVO_HOSTILE_SANITIZED
constexpr double kMaxP99Ms = 150.0;
#else
constexpr double kMaxP99Ms = 50.0;
#endif
// A stalled stream delivers a small fraction; a loaded machine delays the fake module
// itself a little.
constexpr double kMinRateShare = 0.8;
// Connection lines of a few hundred peers; broken frames logged per chunk wrote tens of MB.
constexpr long kMaxLogGrowth = 2L << 20;
#ifndef ZELVO_HOSTILE_SANITIZED
// Sanitizer allocators keep freed blocks in quarantine, so resident memory is held only
// in plain builds.
constexpr long kMaxResidentGrowthKib = 16 * 1024;
#endif

long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

using zelvo_e2e::descriptor_count;
using zelvo_e2e::resident_kib;

vdsp_error_t parse(const Bytes& bytes, const std::function<void(const vdsp_message_t&)>& on) {
    alignas(16) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    if (vdsp_context_create(&ctx, memory, sizeof memory, nullptr, nullptr) != VDSP_ERROR_NO_ERROR)
        return VDSP_ERROR_INVALID_PARAMETER;
    const vdsp_error_t e = vdsp_parse_message(
        ctx, bytes.data(), bytes.size(),
        [](const vdsp_message_t* m, void* user) {
            (*static_cast<const std::function<void(const vdsp_message_t&)>*>(user))(*m);
        },
        const_cast<std::function<void(const vdsp_message_t&)>*>(&on));
    vdsp_context_destroy(ctx);
    return e;
}

struct Answer {
    uint32_t type = 0;
    uint32_t result = 1;
    uint32_t count = 0;
};

Answer ask(Client& command, const Write& write) {
    Answer a;
    Bytes frame;
    if (!command.send_message(write) || !command.read_frame(&frame, kAnswerMs)) return a;
    parse(frame, [&](const vdsp_message_t& m) {
        a.type = m.type;
        a.result = m.payload.result.result;
        if (m.type == VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES)
            a.count = m.payload.response_list_devices.count;
    });
    return a;
}

Write list_devices(uint32_t id) {
    return [id](vdsp_context_t* c, vdsp_send_func f, void* u) {
        return vdsp_request_list_devices(c, id, f, u);
    };
}

uint32_t initialize(ClientPair& pair) {
    const uint32_t sub = static_cast<uint32_t>(pair.subscription->client_id());
    return ask(*pair.command,
               [sub](vdsp_context_t* c, vdsp_send_func f, void* u) {
                   return vdsp_request_initialize(c, 1, kDevice, sub, f, u);
               })
        .result;
}

uint32_t start_gaze(ClientPair& pair) {
    return ask(*pair.command, [](vdsp_context_t* c, vdsp_send_func f,
                                 void* u) { return vdsp_request_gaze_point_start(c, 2, f, u); })
        .result;
}

// The well-behaved client: a reader thread checks its gaze stream, a requester thread
// measures round trips of list-devices requests.
class GoodClient {
public:
    static std::unique_ptr<GoodClient> open() {
        std::unique_ptr<GoodClient> g(new GoodClient());
        g->pair_ = ClientPair::connect(kAnswerMs);
        if (!g->pair_.ok() || initialize(g->pair_) != 0 || start_gaze(g->pair_) != 0)
            return nullptr;
        g->reader_ = std::thread([raw = g.get()] { raw->read_loop(); });
        g->requester_ = std::thread([raw = g.get()] { raw->request_loop(); });
        return g;
    }
    ~GoodClient() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        if (requester_.joinable()) requester_.join();
    }

    // From now on round trips are kept and frames counted for the window.
    void begin_window() {
        std::lock_guard<std::mutex> lock(mutex_);
        round_trips_ms_.clear();
        window_frames_.store(0);
        window_start_ = Clock::now();
        measuring_.store(true);
    }
    void end_window() {
        measuring_.store(false);
        std::lock_guard<std::mutex> lock(mutex_);
        window_ms_ =
            std::chrono::duration<double, std::milli>(Clock::now() - window_start_).count();
    }
    double window_rate_hz() const {
        return window_ms_ > 0 ? window_frames_.load() * 1000.0 / window_ms_ : 0.0;
    }
    double p99_ms() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (round_trips_ms_.empty()) return 1e9;
        std::vector<double> sorted = round_trips_ms_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    }
    size_t round_trips() {
        std::lock_guard<std::mutex> lock(mutex_);
        return round_trips_ms_.size();
    }
    long gaps() const { return gaps_.load(); }
    long frames() const { return frames_.load(); }
    long failed_requests() const { return failed_.load(); }

private:
    GoodClient() = default;
    void read_loop() {
        Bytes frame;
        uint32_t last = 0;
        while (!stop_.load()) {
            if (!pair_.subscription->read_frame(&frame, 50)) continue;
            parse(frame, [&](const vdsp_message_t& m) {
                // Every subscription message takes the next id, whatever its kind.
                if (last != 0 && m.message_id != last + 1) gaps_.fetch_add(1);
                last = m.message_id;
                if (m.type != VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT) return;
                frames_.fetch_add(1);
                if (measuring_.load()) window_frames_.fetch_add(1);
            });
        }
    }
    void request_loop() {
        uint32_t id = 100;
        while (!stop_.load()) {
            const auto start = Clock::now();
            const Answer a = ask(*pair_.command, list_devices(id++));
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (a.type != VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES) failed_.fetch_add(1);
            if (measuring_.load()) {
                std::lock_guard<std::mutex> lock(mutex_);
                round_trips_ms_.push_back(ms);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ClientPair pair_;
    std::thread reader_;
    std::thread requester_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> measuring_{false};
    std::atomic<long> frames_{0};
    std::atomic<long> window_frames_{0};
    std::atomic<long> gaps_{0};
    std::atomic<long> failed_{0};
    std::mutex mutex_;
    std::vector<double> round_trips_ms_;
    Clock::time_point window_start_;
    double window_ms_ = 0;
};

// The lines that fill a log most, with digits masked: what to look at when it grew too much.
std::string most_frequent_lines(const std::string& text) {
    std::vector<std::pair<std::string, long>> counts;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, std::min<size_t>(end - at, 160));
        for (char& ch : line) ch = (ch >= '0' && ch <= '9') ? '#' : ch;
        at = end + 1;
        auto it =
            std::find_if(counts.begin(), counts.end(),
                         [&](const std::pair<std::string, long>& c) { return c.first == line; });
        if (it != counts.end()) {
            it->second++;
        } else if (counts.size() < 200) {
            counts.emplace_back(line, 1);
        }
    }
    std::sort(counts.begin(), counts.end(),
              [](const std::pair<std::string, long>& a, const std::pair<std::string, long>& b) {
                  return a.second > b.second;
              });
    std::string out;
    for (size_t i = 0; i < counts.size() && i < 8; ++i)
        out += std::to_string(counts[i].second) + " x " + counts[i].first + "\n";
    return out;
}

bool can_run_as_other_user() {
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// The helper process, as `nobody` when the test may, else as this user.
class Peer {
public:
    ~Peer() { stop(); }

    bool start(const std::vector<std::string>& args, bool as_other_user) {
        std::vector<std::string> argv;
        if (as_other_user) {
            argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        }
        argv.push_back(ZELVO_HOSTILE_PEER);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(&a[0]);
        raw.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(fds[1], 1);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            char buffer[512];
            for (;;) {
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, static_cast<size_t>(n));
            }
        });
        return true;
    }

    // The first whole line that begins with `prefix`, once it was printed.
    bool wait_line(const std::string& prefix, int timeout_ms, std::string* line = nullptr) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                size_t at = 0;
                while (at < output_.size()) {
                    const size_t end = output_.find('\n', at);
                    if (end == std::string::npos) break;
                    if (output_.compare(at, prefix.size(), prefix) == 0) {
                        if (line != nullptr) *line = output_.substr(at, end - at);
                        return true;
                    }
                    at = end + 1;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

struct Scenario {
    const char* name;
    std::vector<std::string> args;
    bool needs_other_user;  // the endpoint's per-user share or linking is under test
    // After the attack window, the helper line that shows the engine closed the peers it
    // should (empty: nothing to wait for), and how long that may take.
    const char* closed_line;
    int closed_timeout_ms;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class HostilePeers : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        if (GetParam().needs_other_user && !can_run_as_other_user())
            GTEST_SKIP() << "needs root and setpriv to run peers as another user";
        stage_ = zelvo_e2e::Stage::create(std::string("hostile_") + GetParam().name);
        ASSERT_NE(stage_, nullptr);
        // The start-up opens its database beside the executable.
        mkdir((stage_->dir() + "/db").c_str(), 0700);
        ASSERT_TRUE(stage_->add_module_file(ZELVO_HOSTILE_FAKE_MODULE));
        ASSERT_TRUE(stage_->add_module_file(ZELVO_HOSTILE_FAKE_SIGNATURE));
        setenv("ZELVO_FAKE_DEVICES", "1", 1);
        setenv("ZELVO_FAKE_GAZE_HZ", std::to_string(kRateHz).c_str(), 1);
        unsetenv("ZELVO_FAKE_STREAMS");
        unsetenv("ZELVO_FAKE_URL_PREFIX");
        unsetenv("ZELVO_FAKE_CONTROL_FIFO");
        ASSERT_TRUE(engine_.start(*stage_, {}));
        ASSERT_NE(engine_.wait_for_output("Started listening for socket connections!", 10000),
                  std::string::npos)
            << engine_.output();
        pid_ = engine_.wait_engine_pid(10000);
        ASSERT_GT(pid_, 0);
        std::unique_ptr<Client> probe = Client::connect(zelvo_e2e::kCommandMode);
        ASSERT_NE(probe, nullptr);
        bool listed = false;
        for (uint32_t i = 1; i < 200 && !listed; ++i) {
            listed = ask(*probe, list_devices(i)).count > 0;
            if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(listed) << "the fake device was never listed";
        probe.reset();
        good_ = GoodClient::open();
        ASSERT_NE(good_, nullptr);
        ASSERT_TRUE(wait_frames(kRateHz / 2));
    }

    bool wait_frames(long more) {
        const long target = good_->frames() + more;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (good_->frames() < target) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Waits until the engine's descriptors are back to `baseline` (or fewer).
    bool descriptors_back(int baseline) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (descriptor_count(pid_) <= baseline) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string log_path() const { return stage_->work_dir() + "/zelvo_engine.log"; }

    std::unique_ptr<zelvo_e2e::Stage> stage_;
    zelvo_e2e::Engine engine_;
    pid_t pid_ = -1;
    std::unique_ptr<GoodClient> good_;
};

TEST_P(HostilePeers, GoodClientKeepsItsServiceAndTheEngineRecovers) {
    const Scenario& scenario = GetParam();
    const bool other_user = can_run_as_other_user();
    const int fds_before = descriptor_count(pid_);
    const long rss_before = resident_kib(pid_);
    const long log_before = file_size(log_path());
    ASSERT_GT(fds_before, 0);

    // The link scenario's victim: a client of ours whose subscription is not linked yet.
    ClientPair victim;
    std::vector<std::string> args = scenario.args;
    if (std::string(scenario.name) == "link") {
        victim = ClientPair::connect(kAnswerMs);
        ASSERT_TRUE(victim.ok());
        args.push_back(std::to_string(victim.subscription->client_id()));
    }

    Peer peer;
    ASSERT_TRUE(peer.start(args, other_user));
    std::string ready;
    ASSERT_TRUE(peer.wait_line("ready", 30000, &ready)) << engine_.output().size();
    good_->begin_window();
    std::this_thread::sleep_for(std::chrono::milliseconds(kAttackMs));

    // While the peers are at it, a new client of ours still gets in and is served.
    ClientPair late = ClientPair::connect(kAnswerMs);
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(initialize(late), 0u);

    if (std::string(scenario.name) == "hold" && other_user) {
        EXPECT_EQ(ready, "ready got=" + std::to_string(VD_LOCAL_IPC_MAX_SLOTS_PER_USER));
    }
    if (std::string(scenario.name) == "link") {
        std::string result;
        ASSERT_TRUE(peer.wait_line("link-result", 10000, &result));
        EXPECT_EQ(result, "link-result 7");  // as for a subscription client that is not there
        EXPECT_EQ(initialize(victim), 0u);   // the victim's own link still works
        EXPECT_EQ(start_gaze(victim), 0u);
        Bytes frame;
        bool gaze = false;
        for (int i = 0; i < 100 && !gaze; ++i) {
            if (!victim.subscription->read_frame(&frame, 100)) continue;
            parse(frame, [&](const vdsp_message_t& m) {
                gaze |= m.type == VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT;
            });
        }
        EXPECT_TRUE(gaze);
    }
    if (scenario.closed_line[0] != '\0') {
        EXPECT_TRUE(peer.wait_line(scenario.closed_line, scenario.closed_timeout_ms))
            << "the engine did not close the misbehaving peers";
    }
    good_->end_window();
    const long log_growth = file_size(log_path()) - log_before;
    peer.stop();

    printf(
        "[ figures  ] %s: gaze %.0f Hz, p99 round trip %.2f ms over %zu requests, log +%ld bytes\n",
        scenario.name, good_->window_rate_hz(), good_->p99_ms(), good_->round_trips(), log_growth);
    EXPECT_EQ(good_->gaps(), 0);
    EXPECT_EQ(good_->failed_requests(), 0);
    EXPECT_GT(good_->round_trips(), 20u);
    EXPECT_LT(good_->p99_ms(), kMaxP99Ms);
    EXPECT_GE(good_->window_rate_hz(), kMinRateShare * kRateHz);
    EXPECT_LT(log_growth, kMaxLogGrowth) << most_frequent_lines(
        zelvo_e2e::read_file(log_path()).substr(static_cast<size_t>(log_before)));

    // The peers are gone: their connections close and nothing of them stays.
    victim = ClientPair();
    late = ClientPair();
    EXPECT_TRUE(descriptors_back(fds_before))
        << descriptor_count(pid_) << " descriptors, " << fds_before << " before";
#ifndef ZELVO_HOSTILE_SANITIZED
    EXPECT_LT(resident_kib(pid_) - rss_before, kMaxResidentGrowthKib);
#else
    (void)rss_before;
#endif
    ASSERT_TRUE(wait_frames(kRateHz / 4));  // still streaming
    EXPECT_EQ(good_->gaps(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeers,
    ::testing::Values(
        // Never read their gaze points: closed once their queues pass the bound (about
        // 1.2 MB of gaze points each, some 20 s at this rate).
        Scenario{"noread_subscribers", {"noread-sub", "20"}, false, "closed 20", 90000},
        // Never read their answers, reconnecting when closed.
        Scenario{"noread_commands", {"noread-cmd", "10"}, false, "closed 10", 30000},
        // Never send their mode: closed after the handshake deadline; one user cannot take
        // every slot.
        Scenario{"no_handshake", {"nohandshake", "256"}, true, "expired", 20000},
        Scenario{"hold", {"hold", "256"}, true, "", 0},
        Scenario{"bad_frames", {"badframes", "20"}, false, "", 0},
        Scenario{"link", {"link"}, true, "", 0}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo_hostile

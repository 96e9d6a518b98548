// The whole kv5 path: a simulated kv5 tracker (in this process) streams gaze rows at 120,
// 600 and 1200 Hz; the engine, as a process with the signed kv5 module, finds it, connects,
// synchronises the clocks, filters and forwards the points to 1, 8 and 64 subscription
// clients over the local endpoint. Measured per point and client: latency from the row's
// device timestamp, in engine time (what the client reads in the point), to the client's
// read of the whole frame; per point pushed, the engine process's CPU time and its context
// switches (voluntary and not, summed over its threads).
//
// Baselines, in the same run with the same rates and clients:
//   - the engine with the fake platform module, whose synthetic gaze stream stamps each
//     point when it is pushed: what discovery-to-forwarding through a real tracker
//     connection costs beyond the engine's own forwarding;
//   - the relay (1200 Hz): one thread of this process reads the simulator's gaze rows from
//     its own tracker connection, decodes them with the simulator's codec and writes the
//     same gaze-point frames to one local socket per client. It is the least any path from
//     tracker rows to client frames can cost: one wake-up and a read per row.
//
// At 1200 Hz the kv5 run then measures the stall: while its clients keep reading, one more
// client starts and stops user presence once a second (each a command to the tracker), and
// stall_max_us is the largest gaze latency seen meanwhile.
//
// The run ends with one line per client count for scripts:
//   summary kv5 clients=N cpu_vs_relay=... p50_vs_relay=... p99_vs_relay=...
//   ctxsw_per_sample=... stall_max_us=...
//
// Both engine paths run the engine under the same endpoint name, so one engine at a time:
// every measurement starts its own and stops it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "e2e_support.h"
#include "kv5_sim.h"
#include "kv5_sim_codec.h"
#include "sif/sif.h"
#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"
#include "vdsp/service_protocol_parser.h"

namespace {

constexpr int kAnswerMs = 5000;
constexpr const char* kFakeDevice = "fake://device/0";
constexpr int64_t kClockOffsetUs = 123456789;  // the simulated device clock's lead
constexpr int kSummaryRate = 1200;

double g_seconds = 4.0;        // per measurement
double g_stall_seconds = 3.0;  // presence started and stopped this many times

int64_t now_us() {
    return sif_get_timestamp_us();
}

// CPU time of a process (all its threads, also ended ones) in milliseconds, from the
// kernel's nanosecond accounting; 0 when it cannot be read.
double process_cpu_ms(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double thread_cpu_ms(pthread_t thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Voluntary and involuntary context switches of one task's status file.
uint64_t task_switches(const std::string& status_path) {
    const std::string status = zelvo_e2e::read_file(status_path);
    uint64_t total = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        const size_t at = status.find(key);
        if (at != std::string::npos)
            total += std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
    }
    return total;
}

// Summed over the process's threads (those alive now: the engine's threads live as long
// as its device does).
uint64_t process_switches(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    uint64_t total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        total += task_switches(dir + "/" + e->d_name + "/status");
    }
    closedir(d);
    return total;
}

template <class F>
void parse_frame(const std::vector<unsigned char>& frame, F&& on_message) {
    alignas(16) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    if (vdsp_context_create(&ctx, memory, sizeof memory, nullptr, nullptr) != VDSP_ERROR_NO_ERROR)
        return;
    using Fn = typename std::remove_reference<F>::type;
    vdsp_parse_message(
        ctx, frame.data(), frame.size(),
        [](const vdsp_message_t* m, void* user) { (*static_cast<Fn*>(user))(m); }, &on_message);
    vdsp_context_destroy(ctx);
}

// One request on the command connection and its answer's type and result.
bool ask(zelvo_e2e::ClientPair& pair,
         const std::function<vdsp_error_t(vdsp_context_t*, vdsp_send_func, void*)>& write,
         uint32_t answer, uint32_t* count = nullptr) {
    std::vector<unsigned char> frame;
    if (!pair.command->send_message(write) || !pair.command->read_frame(&frame, kAnswerMs))
        return false;
    bool ok = false;
    parse_frame(frame, [&](const vdsp_message_t* m) {
        ok = m->type == answer && m->payload.result.result == 0;
        if (count != nullptr && m->type == VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES)
            *count = m->payload.response_list_devices.count;
    });
    return ok;
}

struct Result {
    std::vector<double> latencies;  // sorted, microseconds
    double cpu_ms = 0.0;
    uint64_t switches = 0;  // context switches of the forwarding process or thread
    double seconds = 0.0;
    long points = 0;  // points the device side produced in the window
    int clients = 0;
    double stall_max_us = -1.0;  // largest latency while presence started and stopped
};

// Figures of the run by path and client count (1200 Hz only), for the summary lines.
std::map<std::string, Result>& results() {
    static std::map<std::string, Result> all;
    return all;
}
std::string result_key(const char* path, int clients) {
    return std::string(path) + "/" + std::to_string(clients);
}

// Gaze latencies of one reader, kept while the window [from, to] holds the point's time.
class Window {
public:
    void open(int64_t from) {
        from_.store(from);
        to_.store(INT64_MAX);
    }
    void close(int64_t to) { to_.store(to); }
    bool holds(int64_t ts) const { return ts >= from_.load() && ts <= to_.load(); }

private:
    std::atomic<int64_t> from_{INT64_MAX};
    std::atomic<int64_t> to_{INT64_MIN};
};

// The engine with one module, its device listed.
class Rig {
public:
    // kv5: the simulator streams at `rate`; fake: the fake module's synthetic stream does.
    bool start(bool kv5, int rate, std::string* error) {
        kv5_ = kv5;
        rate_ = rate;
        stage_ = zelvo_e2e::Stage::create(kv5 ? "bench_kv5" : "bench_kv5_fake");
        if (stage_ == nullptr) {
            *error = "cannot stage the engine";
            return false;
        }
        if (kv5) {
            sim_.reset(new kv5_sim_t());
            sim_->set_device_info("KV5A1-BENCH", "ZoZovorurad bench", "gen", "1.0");
            sim_->set_stream_rate(KV5_SIM_STREAM_GAZE, rate);
            sim_->set_clock_offset_us(kClockOffsetUs);
            if (sim_->start("kv5bench") != KV5_SIM_OK ||
                !stage_->add_module_file(ZELVO_BENCH_KV5_MODULE) ||
                !stage_->add_module_file(ZELVO_BENCH_KV5_SIGNATURE)) {
                *error = "cannot start the simulator or stage the kv5 module";
                return false;
            }
            device_ = sim_->url();
        } else {
            if (!stage_->add_module_file(ZELVO_BENCH_FAKE_MODULE) ||
                !stage_->add_module_file(ZELVO_BENCH_FAKE_SIGNATURE)) {
                *error = "cannot stage the fake module";
                return false;
            }
            setenv("ZELVO_FAKE_DEVICES", "1", 1);
            setenv("ZELVO_FAKE_GAZE_HZ", std::to_string(rate).c_str(), 1);
            unsetenv("ZELVO_FAKE_CONTROL_FIFO");
            unsetenv("ZELVO_FAKE_STREAMS");
            unsetenv("ZELVO_FAKE_URL_PREFIX");
            device_ = kFakeDevice;
        }
        if (!engine_->start(*stage_, {}) ||
            engine_->wait_for_output("Started listening for socket connections!", 10000) ==
                std::string::npos) {
            *error = "the engine did not start";
            return false;
        }
        pid_ = engine_->wait_engine_pid(5000);
        zelvo_e2e::ClientPair pair = zelvo_e2e::ClientPair::connect(kAnswerMs);
        if (pid_ <= 0 || !pair.ok()) {
            *error = "no engine to connect to";
            return false;
        }
        for (int i = 0; i < 200; ++i) {
            uint32_t count = 0;
            ask(
                pair,
                [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                    return vdsp_request_list_devices(c, static_cast<uint32_t>(i + 1), f, u);
                },
                VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES, &count);
            if (count >= 1) return true;
            usleep(50000);
        }
        *error = "the device was never listed";
        return false;
    }

    bool initialize(zelvo_e2e::ClientPair& pair) {
        const uint32_t sub = static_cast<uint32_t>(pair.subscription->client_id());
        return ask(
            pair,
            [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                return vdsp_request_initialize(c, 1, device_.c_str(), sub, f, u);
            },
            VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE);
    }

    // `stall`: after the window, measure the largest latency while another client starts
    // and stops user presence once a second.
    Result run(int clients, bool stall, benchmark::State& state) {
        std::vector<zelvo_e2e::ClientPair> pairs;
        for (int i = 0; i < clients; ++i) {
            pairs.push_back(zelvo_e2e::ClientPair::connect(kAnswerMs));
            zelvo_e2e::ClientPair& pair = pairs.back();
            if (!pair.ok()) {
                state.SkipWithError("cannot connect to the engine");
                return {};
            }
            const bool ok =
                initialize(pair) && ask(
                                        pair,
                                        [](vdsp_context_t* c, vdsp_send_func f, void* u) {
                                            return vdsp_request_gaze_point_start(c, 2, f, u);
                                        },
                                        VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START);
            if (!ok) {
                state.SkipWithError("gaze-point start refused");
                return {};
            }
        }
        Window window, stall_window;
        std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
        std::vector<double> stall_max(static_cast<size_t>(clients), -1.0);
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < clients; ++i) {
            readers.emplace_back([&, i] {
                std::vector<unsigned char> frame;
                zelvo_e2e::Client& sub = *pairs[static_cast<size_t>(i)].subscription;
                const size_t at = static_cast<size_t>(i);
                while (!stop.load()) {
                    if (!sub.read_frame(&frame, 50)) continue;
                    const int64_t read_at = now_us();
                    parse_frame(frame, [&](const vdsp_message_t* m) {
                        if (m->type != VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT) return;
                        const int64_t ts = m->payload.subscription_gaze_point.timestamp;
                        const double latency = static_cast<double>(read_at - ts);
                        if (window.holds(ts)) latencies[at].push_back(latency);
                        if (stall_window.holds(ts))
                            stall_max[at] = std::max(stall_max[at], latency);
                    });
                }
            });
        }
        // Streaming and the clock estimate settle before the window opens.
        usleep(500000);
        const uint64_t rows0 = kv5_ ? sim_->rows_sent(KV5_SIM_STREAM_GAZE) : 0;
        const double cpu0 = process_cpu_ms(pid_);
        const uint64_t switches0 = process_switches(pid_);
        const int64_t start = now_us();
        window.open(start);
        usleep(static_cast<useconds_t>(g_seconds * 1e6));
        const int64_t end = now_us();
        window.close(end);
        const double cpu1 = process_cpu_ms(pid_);
        const uint64_t switches1 = process_switches(pid_);
        const uint64_t rows1 = kv5_ ? sim_->rows_sent(KV5_SIM_STREAM_GAZE) : 0;

        Result r;
        if (stall) r.stall_max_us = measure_stall(&stall_window, state);
        usleep(300000);  // the last points of the window arrive
        stop.store(true);
        for (auto& t : readers) t.join();

        for (auto& l : latencies) r.latencies.insert(r.latencies.end(), l.begin(), l.end());
        std::sort(r.latencies.begin(), r.latencies.end());
        if (stall) {
            for (double m : stall_max) r.stall_max_us = std::max(r.stall_max_us, m);
        }
        r.cpu_ms = cpu1 - cpu0;
        r.switches = switches1 - switches0;
        r.seconds = static_cast<double>(end - start) / 1e6;
        // The simulator counts rows to every connection (the engine holds two: one per
        // module instance, only one streams); the fake module's rate is its own.
        r.points = kv5_ ? static_cast<long>(rows1 - rows0)
                        : static_cast<long>(r.seconds * static_cast<double>(rate_));
        r.clients = clients;
        return r;
    }

    void stop() {
        engine_.reset();  // kills and reaps the engine
        if (sim_ != nullptr) sim_->stop();
    }

private:
    // One more client starts user presence and stops it again, once a second, while the
    // window is open; the readers note the largest gaze latency meanwhile.
    double measure_stall(Window* window, benchmark::State& state) {
        zelvo_e2e::ClientPair pair = zelvo_e2e::ClientPair::connect(kAnswerMs);
        if (!pair.ok() || !initialize(pair)) {
            state.SkipWithError("the presence client cannot connect");
            return -1.0;
        }
        window->open(now_us());
        uint32_t id = 2;
        const int turns = std::max(1, static_cast<int>(g_stall_seconds));
        for (int turn = 0; turn < turns; ++turn) {
            const int64_t turn_start = now_us();
            ask(
                pair,
                [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                    return vdsp_request_user_presence_start(c, id++, f, u);
                },
                VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START);
            usleep(500000);
            ask(
                pair,
                [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                    return vdsp_request_user_presence_stop(c, id++, f, u);
                },
                VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP);
            const int64_t left = turn_start + 1000000 - now_us();
            if (left > 0) usleep(static_cast<useconds_t>(left));
        }
        usleep(200000);  // points delayed by the last stop still count
        window->close(now_us());
        return -1.0;  // the readers' maxima are merged by the caller
    }

    bool kv5_ = false;
    int rate_ = 0;
    std::string device_;
    std::unique_ptr<kv5_sim_t> sim_;
    std::unique_ptr<zelvo_e2e::Stage> stage_;
    std::unique_ptr<zelvo_e2e::Engine> engine_{new zelvo_e2e::Engine()};
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------
// The relay: one thread from tracker rows to client frames.
// ---------------------------------------------------------------------------------------

// Turns the bytes one client reads into latencies of the gaze points in the window.
class Collector {
public:
    Collector() {
        if (vdsp_context_create(&ctx_, memory_, sizeof memory_, nullptr, nullptr) !=
            VDSP_ERROR_NO_ERROR)
            ctx_ = nullptr;
    }
    ~Collector() {
        if (ctx_ != nullptr) vdsp_context_destroy(ctx_);
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void feed(const void* data, size_t size, int64_t read_time_us) {
        if (ctx_ == nullptr) return;
        read_time_ = read_time_us;
        vdsp_parse_message(ctx_, data, size, &Collector::handler, this);
    }
    Window window;
    std::vector<double> latencies;

private:
    static void handler(const vdsp_message_t* m, void* user) {
        auto* self = static_cast<Collector*>(user);
        if (m->type != VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT) return;
        const int64_t ts = m->payload.subscription_gaze_point.timestamp;
        if (self->window.holds(ts))
            self->latencies.push_back(static_cast<double>(self->read_time_ - ts));
    }

    alignas(16) unsigned char memory_[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx_ = nullptr;
    int64_t read_time_ = 0;
};

// The simulator's listening socket, as the kv5 module's discovery finds it.
int connect_tracker(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string full = "ZELVO-" + name;
    memcpy(addr.sun_path + 1, full.data(), full.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
    const unsigned char mode = 1;  // tracker protocol
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        write(fd, &mode, 1) != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gaze point of one decoded row (the fields of a stream packet): the mean of the eyes'
// 2D points where valid, as the module reports it before its filter.
bool gaze_of_row(const std::vector<kv5_sim_item_t>& items, int64_t* device_ts, float* x, float* y,
                 uint8_t* valid) {
    double point[2][2] = {{0, 0}, {0, 0}};
    bool eye_valid[2] = {false, false};
    bool have_ts = false;
    for (size_t i = 0; i + 2 < items.size(); ++i) {
        if (items[i].type != KV5_SIM_FIELD_PROLOG || items[i].node_id != KV5_SIM_NODE_COLUMN)
            continue;
        const uint64_t column = items[i + 1].u;
        const kv5_sim_item_t& value = items[i + 2];
        if (column == 1) {
            *device_ts = value.s;
            have_ts = true;
        } else if ((column == 5 || column == 11) && value.type == KV5_SIM_FIELD_PROLOG &&
                   i + 4 < items.size()) {
            const int eye = column == 5 ? 0 : 1;
            point[eye][0] = items[i + 3].number;
            point[eye][1] = items[i + 4].number;
        } else if (column == 7 || column == 13) {
            eye_valid[column == 7 ? 0 : 1] = value.u < 2;
        }
    }
    const int n = (eye_valid[0] ? 1 : 0) + (eye_valid[1] ? 1 : 0);
    double sx = 0, sy = 0;
    for (int eye = 0; eye < 2; ++eye) {
        if (!eye_valid[eye]) continue;
        sx += point[eye][0];
        sy += point[eye][1];
    }
    *x = n > 0 ? static_cast<float>(sx / n) : 0.0f;
    *y = n > 0 ? static_cast<float>(sy / n) : 0.0f;
    *valid = n > 0 ? 1 : 0;
    return have_ts;
}

struct RelayFrame {
    unsigned char bytes[512];
    size_t size = 0;
};

void collect_frame(const void* data, size_t size, void* user) {
    auto* f = static_cast<RelayFrame*>(user);
    if (f->size + size > sizeof f->bytes) return;
    memcpy(f->bytes + f->size, data, size);
    f->size += size;
}

// Reads rows until `stop`; every gaze row becomes one frame written to every client.
void relay_main(int tracker, const std::vector<int>& outs, const std::atomic<bool>& stop) {
    alignas(16) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    if (vdsp_context_create(&ctx, memory, sizeof memory, nullptr, nullptr) != VDSP_ERROR_NO_ERROR)
        return;
    kv5_sim_packet_reader_t reader;
    kv5_sim_header_t header;
    std::vector<uint8_t> payload;
    std::vector<kv5_sim_item_t> items;
    static thread_local uint8_t buffer[65536];
    uint32_t id = 0;
    pollfd p{tracker, POLLIN, 0};
    while (!stop.load(std::memory_order_relaxed)) {
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(tracker, buffer, sizeof buffer);
        if (n <= 0) break;
        reader.feed(buffer, static_cast<size_t>(n));
        bool oversized = false;
        while (reader.next(&header, &payload, &oversized)) {
            if (oversized || header.type != KV5_SIM_PACKET_STREAM ||
                header.op != KV5_SIM_STREAM_GAZE || payload.size() < 2)
                continue;
            items.clear();
            kv5_sim_decode_fields(payload.data() + 2, payload.size() - 2, &items);
            int64_t device_ts = 0;
            float x = 0, y = 0;
            uint8_t valid = 0;
            if (!gaze_of_row(items, &device_ts, &x, &y, &valid)) continue;
            RelayFrame frame;
            vdsp_subscription_gaze_point(ctx, ++id, valid, device_ts - kClockOffsetUs, x, y,
                                         collect_frame, &frame);
            for (int fd : outs) send(fd, frame.bytes, frame.size, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    vdsp_context_destroy(ctx);
}

Result run_relay(int clients, benchmark::State& state) {
    kv5_sim_t sim;
    sim.set_device_info("KV5A1-RELAY", "ZoZovorurad bench", "gen", "1.0");
    sim.set_stream_rate(KV5_SIM_STREAM_GAZE, kSummaryRate);
    sim.set_stream_mode(KV5_SIM_STREAM_GAZE, KV5_SIM_STREAM_ALWAYS);  // no subscribe needed
    sim.set_clock_offset_us(kClockOffsetUs);
    if (sim.start("kv5relay") != KV5_SIM_OK) {
        state.SkipWithError("cannot start the simulator");
        return {};
    }
    const int tracker = connect_tracker("kv5relay");
    std::vector<int> relay_ends, client_ends;
    for (int i = 0; i < clients; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
        relay_ends.push_back(pair[0]);
        client_ends.push_back(pair[1]);
    }
    auto close_all = [&] {
        if (tracker >= 0) close(tracker);
        for (int fd : relay_ends) close(fd);
        for (int fd : client_ends) close(fd);
    };
    if (tracker < 0 || static_cast<int>(client_ends.size()) != clients) {
        state.SkipWithError("cannot connect the relay");
        close_all();
        return {};
    }

    std::vector<std::unique_ptr<Collector>> collectors;
    for (int i = 0; i < clients; ++i) collectors.emplace_back(new Collector());
    std::atomic<bool> stop{false}, relay_stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) {
        readers.emplace_back([&, i] {
            static thread_local unsigned char buffer[65536];
            pollfd p{client_ends[static_cast<size_t>(i)], POLLIN, 0};
            while (!stop.load()) {
                if (poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = read(p.fd, buffer, sizeof buffer);
                if (n <= 0) break;
                collectors[static_cast<size_t>(i)]->feed(buffer, static_cast<size_t>(n), now_us());
            }
        });
    }
    std::atomic<pid_t> relay_tid{0};
    std::thread relay([&] {
        relay_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        relay_main(tracker, relay_ends, relay_stop);
    });
    usleep(500000);  // rows flow before the window opens
    const std::string status = "/proc/self/task/" + std::to_string(relay_tid.load()) + "/status";
    const uint64_t rows0 = sim.rows_sent(KV5_SIM_STREAM_GAZE);
    const double cpu0 = thread_cpu_ms(relay.native_handle());
    const uint64_t switches0 = task_switches(status);
    const int64_t start = now_us();
    for (auto& c : collectors) c->window.open(start);
    usleep(static_cast<useconds_t>(g_seconds * 1e6));
    const int64_t end = now_us();
    for (auto& c : collectors) c->window.close(end);
    const double cpu1 = thread_cpu_ms(relay.native_handle());
    const uint64_t switches1 = task_switches(status);
    const uint64_t rows1 = sim.rows_sent(KV5_SIM_STREAM_GAZE);
    usleep(300000);
    relay_stop.store(true);
    relay.join();
    stop.store(true);
    for (auto& t : readers) t.join();
    close_all();
    sim.stop();

    Result r;
    for (auto& c : collectors)
        r.latencies.insert(r.latencies.end(), c->latencies.begin(), c->latencies.end());
    std::sort(r.latencies.begin(), r.latencies.end());
    r.cpu_ms = cpu1 - cpu0;
    r.switches = switches1 - switches0;
    r.seconds = static_cast<double>(end - start) / 1e6;
    r.points = static_cast<long>(rows1 - rows0);
    r.clients = clients;
    return r;
}

double per_point(double value, long points) {
    return points > 0 ? value / static_cast<double>(points) : 0.0;
}

void report(benchmark::State& state, const Result& r) {
    state.SetIterationTime(r.seconds > 0.0 ? r.seconds : 1e-9);
    state.counters["clients"] = r.clients;
    state.counters["p50_us"] = zelvo_bench::percentile(r.latencies, 0.50);
    state.counters["p99_us"] = zelvo_bench::percentile(r.latencies, 0.99);
    state.counters["cpu_ms_per_1k"] = per_point(r.cpu_ms * 1000.0, r.points);
    state.counters["ctxsw_per_point"] = per_point(static_cast<double>(r.switches), r.points);
    state.counters["rate_hz"] =
        (r.clients > 0 && r.seconds > 0.0)
            ? static_cast<double>(r.latencies.size()) / r.clients / r.seconds
            : 0.0;
    if (r.stall_max_us >= 0.0) state.counters["stall_max_us"] = r.stall_max_us;
}

void bm_path(benchmark::State& state, bool kv5) {
    const int rate = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    const bool summary = kv5 && rate == kSummaryRate;
    for (auto _ : state) {
        Rig rig;
        std::string error;
        if (!rig.start(kv5, rate, &error)) {
            state.SkipWithError(error.c_str());
            rig.stop();
            return;
        }
        Result r = rig.run(clients, summary, state);
        rig.stop();
        if (r.clients == 0) return;
        report(state, r);
        if (summary) results()[result_key("Kv5Path", clients)] = r;
    }
}

void bm_kv5(benchmark::State& state) {
    bm_path(state, true);
}
void bm_fake(benchmark::State& state) {
    bm_path(state, false);
}
void bm_relay(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(1));
    for (auto _ : state) {
        Result r = run_relay(clients, state);
        if (r.clients == 0) return;
        report(state, r);
        results()[result_key("Relay", clients)] = r;
    }
}

double ratio(double a, double b) {
    return b > 0.0 ? a / b : 0.0;
}

// One line per client count at 1200 Hz, in a fixed form that scripts read.
void print_summary(const std::vector<int>& counts) {
    auto& all = results();
    for (int clients : counts) {
        const auto kv5 = all.find(result_key("Kv5Path", clients));
        const auto relay = all.find(result_key("Relay", clients));
        if (kv5 == all.end() || relay == all.end()) continue;
        const Result& e = kv5->second;
        const Result& b = relay->second;
        std::printf(
            "summary kv5 clients=%d cpu_vs_relay=%.2f p50_vs_relay=%.2f p99_vs_relay=%.2f "
            "ctxsw_per_sample=%.2f stall_max_us=%.0f\n",
            clients, ratio(per_point(e.cpu_ms, e.points), per_point(b.cpu_ms, b.points)),
            ratio(zelvo_bench::percentile(e.latencies, 0.50),
                  zelvo_bench::percentile(b.latencies, 0.50)),
            ratio(zelvo_bench::percentile(e.latencies, 0.99),
                  zelvo_bench::percentile(b.latencies, 0.99)),
            per_point(static_cast<double>(e.switches), e.points), e.stall_max_us);
    }
    std::fflush(stdout);
}

void register_run(const char* name, void (*fn)(benchmark::State&), int rate, int clients) {
    benchmark::RegisterBenchmark(name, fn)
        ->Args({rate, clients})
        ->ArgNames({"hz", "clients"})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<char*> args;
    zelvo_bench::parse_args(&argc, &argv, &args, nullptr);
    if (zelvo_bench::short_mode()) {
        g_seconds = 0.3;
        g_stall_seconds = 1.0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Against the fake module: every rate, few clients.
    const int rates[] = {120, 600};
    const int client_counts[] = {1, 8};
    for (int rate : rates) {
        for (int clients : client_counts) {
            register_run("FakeModulePath", bm_fake, rate, clients);
            register_run("Kv5Path", bm_kv5, rate, clients);
        }
    }
    // At 1200 Hz against both baselines, for the summary lines.
    const std::vector<int> summary_counts = {1, 8, 64};
    for (int clients : summary_counts) {
        register_run("Relay", bm_relay, kSummaryRate, clients);
        if (clients <= 8) register_run("FakeModulePath", bm_fake, kSummaryRate, clients);
        register_run("Kv5Path", bm_kv5, kSummaryRate, clients);
    }

    std::vector<zelvo_bench::Ratio> ratios;
    std::vector<std::pair<int, int>> rows;
    for (int rate : rates)
        for (int clients : client_counts) rows.push_back({rate, clients});
    for (int clients : summary_counts) rows.push_back({kSummaryRate, clients});
    for (const auto& row_args : rows) {
        const int rate = row_args.first, clients = row_args.second;
        const std::string arg =
            "/hz:" + std::to_string(rate) + "/clients:" + std::to_string(clients);
        const std::string row = std::to_string(rate) + " Hz, " + std::to_string(clients) +
                                (clients == 1 ? " client" : " clients");
        const std::string kv5 = "Kv5Path" + arg + "/iterations:1/manual_time";
        const std::string fake = "FakeModulePath" + arg + "/iterations:1/manual_time";
        const std::string relay = "Relay" + arg + "/iterations:1/manual_time";
        ratios.push_back({row, "p50 vs fake", kv5, fake, "p50_us"});
        ratios.push_back({row, "p99 vs fake", kv5, fake, "p99_us"});
        ratios.push_back({row, "CPU vs fake", kv5, fake, "cpu_ms_per_1k"});
        ratios.push_back({row, "p50 vs relay", kv5, relay, "p50_us"});
        ratios.push_back({row, "p99 vs relay", kv5, relay, "p99_us"});
        ratios.push_back({row, "CPU vs relay", kv5, relay, "cpu_ms_per_1k"});
        ratios.push_back({row, "switches vs relay", kv5, relay, "ctxsw_per_point"});
    }
    zelvo_bench::RatioReporter reporter(
        "kv5 path as a multiple of the fake-module path and of the relay", ratios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(summary_counts);
    benchmark::Shutdown();
    return 0;
}

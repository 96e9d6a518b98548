// Sample forwarding: a gaze sample pushed by the fake platform module inside the engine
// reaches 1, 8, 64 and 120 subscription clients over the local endpoint. Measured per
// sample and client: latency from the module's push (the sample's own timestamp, monotonic
// microseconds shared by every process) to the client's read of the whole frame; the
// engine process's CPU time per 1,000 samples; the share of samples delivered and the
// message-id gaps seen by the clients.
//
// Two baselines, measured in the same run with the same clients and rate, both relay
// processes that read the same frames from one local socket and write them to one socket
// per client: the naive relay writes each chunk it reads to every client in turn with
// blocking writes; the coalescing relay drains everything that is waiting, then writes it
// to each client with one non-blocking send, queueing what a socket does not take and
// waiting only for sockets that would block (the same fan-out written as well as we know
// how). The run ends with one "summary" line per client count for scripts.
//
// Rate: 1200 samples per second on one device. The fake module polls its control FIFO
// every millisecond only while its own synthetic stream runs above 100 Hz, so the engine
// run feeds 1099 samples per second through the FIFO beside a 101 Hz synthetic stream;
// every sample carries its push time either way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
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
#include "sif/sif.h"
#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"
#include "vdsp/service_protocol_parser.h"

namespace {

constexpr int kRateHz = 1200;
constexpr int kSyntheticHz = 101;  // lowest rate at which the fake module polls its FIFO every 1 ms
constexpr const char* kDevice = "fake://device/0";
constexpr int kAnswerMs = 5000;

long g_samples = 6000;  // per measurement: 5 s at 1200 Hz

int64_t now_us() {
    return sif_get_timestamp_us();
}

// utime + stime of a process, in milliseconds (clock-tick resolution).
double process_cpu_ms(pid_t pid) {
    const std::string stat = zelvo_e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0.0;
    std::vector<std::string> fields;
    size_t at = paren + 2;
    while (at < stat.size() && fields.size() < 13) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13) return 0.0;
    // fields[0] is field 3 (state): utime is field 14, stime field 15.
    const double ticks =
        std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sleeps until the absolute monotonic time in nanoseconds.
void sleep_until_ns(int64_t t) {
    timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Turns the bytes one client reads into latencies: every gaze-point message whose
// timestamp lies in [from, to] gives (read time - timestamp).
class Collector {
public:
    Collector() {
        if (vdsp_context_create(&ctx_, memory_, sizeof memory_, nullptr, nullptr) !=
            VDSP_ERROR_NO_ERROR)
            ctx_ = nullptr;
        latencies_.reserve(static_cast<size_t>(g_samples) + 1024);
    }
    ~Collector() {
        if (ctx_ != nullptr) vdsp_context_destroy(ctx_);
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void window(int64_t from, int64_t to) {
        from_.store(from);
        to_.store(to);
    }
    // Bytes read at read_time_us; partial frames wait for the next call.
    bool feed(const void* data, size_t size, int64_t read_time_us) {
        if (ctx_ == nullptr) return false;
        read_time_ = read_time_us;
        const vdsp_error_t e = vdsp_parse_message(ctx_, data, size, &Collector::handler, this);
        return e == VDSP_ERROR_NO_ERROR || e == VDSP_ERROR_NEED_MORE_DATA;
    }
    const std::vector<double>& latencies() const { return latencies_; }
    long gaps() const { return gaps_; }

private:
    static void handler(const vdsp_message_t* m, void* user) {
        auto* self = static_cast<Collector*>(user);
        // Every message on a subscription connection takes the next id.
        if (self->last_id_ != 0 && m->message_id != self->last_id_ + 1) ++self->gaps_;
        self->last_id_ = m->message_id;
        if (m->type != VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT) return;
        const int64_t ts = m->payload.subscription_gaze_point.timestamp;
        if (ts < self->from_.load() || ts > self->to_.load()) return;
        self->latencies_.push_back(static_cast<double>(self->read_time_ - ts));
    }

    alignas(16) unsigned char memory_[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx_ = nullptr;
    int64_t read_time_ = 0;
    uint32_t last_id_ = 0;
    long gaps_ = 0;
    std::atomic<int64_t> from_{INT64_MAX};
    std::atomic<int64_t> to_{INT64_MIN};
    std::vector<double> latencies_;
};

struct Result {
    std::vector<double> latencies;  // sorted, microseconds
    double cpu_ms = 0.0;            // of the forwarding process during the window
    double idle_cpu_ms = 0.0;       // what the same process burns idle over as long a window
    double seconds = 0.0;           // length of the push window
    long pushed = 0;                // samples pushed in the window
    int clients = 0;
    long gaps = 0;  // message ids that did not follow the previous one, all clients
};

// Figures of the run, by benchmark name and client count, for the summary lines.
std::map<std::string, Result>& results() {
    static std::map<std::string, Result> all;
    return all;
}
std::string result_key(const char* name, int clients) {
    return std::string(name) + "/" + std::to_string(clients);
}

double cpu_per_1k(const Result& r, bool net) {
    if (r.pushed <= 0) return 0.0;
    const double cpu = net ? std::max(0.0, r.cpu_ms - r.idle_cpu_ms) : r.cpu_ms;
    return cpu * 1000.0 / static_cast<double>(r.pushed);
}
double delivered_share(const Result& r) {
    return (r.clients > 0 && r.pushed > 0)
               ? static_cast<double>(r.latencies.size()) / r.clients / r.pushed
               : 0.0;
}

void report(benchmark::State& state, const Result& r) {
    state.SetIterationTime(r.seconds > 0.0 ? r.seconds : 1e-9);
    state.counters["clients"] = r.clients;
    state.counters["p50_us"] = zelvo_bench::percentile(r.latencies, 0.50);
    state.counters["p99_us"] = zelvo_bench::percentile(r.latencies, 0.99);
    state.counters["cpu_ms_per_1k"] = cpu_per_1k(r, false);
    state.counters["net_cpu_ms_per_1k"] = cpu_per_1k(r, true);
    state.counters["gaps"] = static_cast<double>(r.gaps);
    state.counters["rate_hz"] =
        (r.clients > 0 && r.seconds > 0.0)
            ? static_cast<double>(r.latencies.size()) / r.clients / r.seconds
            : 0.0;
    // Share of the pushed samples that reached a client (rings drop the oldest when full).
    state.counters["delivered"] = delivered_share(r);
}

Result merge(std::vector<std::unique_ptr<Collector>>& collectors) {
    Result r;
    for (auto& c : collectors) {
        r.latencies.insert(r.latencies.end(), c->latencies().begin(), c->latencies().end());
        r.gaps += c->gaps();
    }
    std::sort(r.latencies.begin(), r.latencies.end());
    r.clients = static_cast<int>(collectors.size());
    return r;
}

// ---------------------------------------------------------------------------------
// Raw relay: pusher -> socket -> relay process -> one socket per client.
// ---------------------------------------------------------------------------------
bool write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void relay_main(int in, const std::vector<int>& outs) {
    static unsigned char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        for (int fd : outs) {
            if (!write_all(fd, buffer, static_cast<size_t>(n))) _exit(1);
        }
    }
}

// Per-client room of the coalescing relay, allocated before the fork (the child allocates
// nothing: other threads of this process may hold the allocator's lock at the fork).
constexpr size_t kRelayBacklog = 256 * 1024;

struct Backlog {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kRelayBacklog);
    size_t size = 0;
};

bool set_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes what the client's backlog holds as far as its socket takes it now. False when
// the client is gone.
bool drain_backlog(int fd, Backlog& b) {
    if (b.size == 0) return true;
    const ssize_t n = send(fd, b.bytes.data(), b.size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    memmove(b.bytes.data(), b.bytes.data() + n, b.size - static_cast<size_t>(n));
    b.size -= static_cast<size_t>(n);
    return true;
}

[[noreturn]] void coalescing_relay_main(int in, const std::vector<int>& outs,
                                        std::vector<Backlog>& backlogs, std::vector<pollfd>& fds,
                                        std::vector<size_t>& waiting) {
    static unsigned char buffer[256 * 1024];
    if (!set_non_blocking(in)) _exit(1);
    for (;;) {
        fds.clear();
        waiting.clear();
        fds.push_back(pollfd{in, POLLIN, 0});
        for (size_t i = 0; i < outs.size(); ++i) {
            if (backlogs[i].size == 0) continue;
            fds.push_back(pollfd{outs[i], POLLOUT, 0});
            waiting.push_back(i);
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) _exit(1);
        // Everything that is waiting, in one buffer.
        size_t got = 0;
        bool closed = false;
        while (got < sizeof buffer) {
            const ssize_t n = read(in, buffer + got, sizeof buffer - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
                continue;
            }
            if (n == 0) closed = true;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < outs.size(); ++i) {
            Backlog& b = backlogs[i];
            if (b.size == 0 && got > 0) {
                // The common case: one send takes the whole batch.
                ssize_t n = send(outs[i], buffer, got, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) _exit(1);
                if (n < 0) n = 0;
                const size_t rest = got - static_cast<size_t>(n);
                if (rest > kRelayBacklog) _exit(1);  // the client stopped reading
                memcpy(b.bytes.data(), buffer + n, rest);
                b.size = rest;
                continue;
            }
            if (got > 0) {
                if (b.size + got > kRelayBacklog) _exit(1);
                memcpy(b.bytes.data() + b.size, buffer, got);
                b.size += got;
            }
            if (!drain_backlog(outs[i], b)) _exit(1);
        }
        if (closed) _exit(0);
    }
}

void push_frame(const void* data, size_t size, void* user) {
    write_all(*static_cast<int*>(user), data, size);
}

Result run_relay(int clients, bool coalescing, benchmark::State& state) {
    int input[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
        state.SkipWithError("socketpair failed");
        return {};
    }
    std::vector<int> relay_ends, client_ends;
    for (int i = 0; i < clients; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
        relay_ends.push_back(pair[0]);
        client_ends.push_back(pair[1]);
    }
    if (static_cast<int>(client_ends.size()) != clients) {
        state.SkipWithError("socketpair failed");
        return {};
    }
    std::vector<Backlog> backlogs(coalescing ? static_cast<size_t>(clients) : 0);
    std::vector<pollfd> fds;
    fds.reserve(static_cast<size_t>(clients) + 1);
    std::vector<size_t> waiting;
    waiting.reserve(static_cast<size_t>(clients));
    const pid_t relay = fork();
    if (relay == 0) {
        close(input[0]);
        for (int fd : client_ends) close(fd);
        if (coalescing) coalescing_relay_main(input[1], relay_ends, backlogs, fds, waiting);
        relay_main(input[1], relay_ends);
    }
    close(input[1]);
    for (int fd : relay_ends) close(fd);
    if (relay < 0) {
        state.SkipWithError("fork failed");
        return {};
    }

    std::vector<std::unique_ptr<Collector>> collectors;
    for (int i = 0; i < clients; ++i) collectors.emplace_back(new Collector());
    std::atomic<bool> stop{false};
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

    alignas(16) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    vdsp_context_create(&ctx, memory, sizeof memory, nullptr, nullptr);
    int out = input[0];
    const int64_t period = 1000000000LL / kRateHz;
    const int64_t from_us = now_us();
    for (auto& c : collectors) c->window(from_us, INT64_MAX);
    const double cpu0 = process_cpu_ms(relay);
    const int64_t start = now_ns();
    long pushed = 0;
    for (; pushed < g_samples; ++pushed) {
        sleep_until_ns(start + pushed * period);
        const float phase = static_cast<float>(pushed) * 0.05f;
        vdsp_subscription_gaze_point(ctx, static_cast<uint32_t>(pushed + 1), 1, now_us(),
                                     0.5f + 0.4f * std::cos(phase), 0.5f + 0.4f * std::sin(phase),
                                     push_frame, &out);
    }
    const int64_t end = now_ns();
    const int64_t to_us = now_us();
    const double cpu1 = process_cpu_ms(relay);
    for (auto& c : collectors) c->window(from_us, to_us);
    usleep(200000);  // let the last frames arrive
    stop.store(true);
    for (auto& t : readers) t.join();
    close(input[0]);
    int status = 0;
    waitpid(relay, &status, 0);
    for (int fd : client_ends) close(fd);
    if (ctx != nullptr) vdsp_context_destroy(ctx);

    Result r = merge(collectors);
    r.cpu_ms = cpu1 - cpu0;
    r.seconds = static_cast<double>(end - start) / 1e9;
    r.pushed = pushed;
    return r;
}

// ---------------------------------------------------------------------------------
// The engine with the fake module, started once for every measurement of the run.
// ---------------------------------------------------------------------------------
class EngineRig {
public:
    static EngineRig* get(std::string* error) {
        static std::unique_ptr<EngineRig> rig;
        static std::string failure;
        if (rig == nullptr && failure.empty()) {
            std::unique_ptr<EngineRig> r(new EngineRig());
            if (r->start(&failure)) rig = std::move(r);
        }
        *error = failure;
        return rig.get();
    }
    ~EngineRig() {
        if (fifo_ >= 0) close(fifo_);
    }

    pid_t pid() const { return pid_; }
    double idle_cpu_ms_per_s() const { return idle_cpu_ms_per_s_; }

    // One control line: a gaze sample that the module pushes (and timestamps) when it
    // reads the line, within about a millisecond.
    bool push_line(const char* line, size_t size) {
        for (;;) {
            const ssize_t n = write(fifo_, line, size);
            if (n == static_cast<ssize_t>(size)) return true;
            if (n < 0 && errno == EINTR) continue;
            return false;  // the pipe is full: the module fell behind
        }
    }

private:
    bool start(std::string* error) {
        stage_ = zelvo_e2e::Stage::create("bench_forwarding");
        if (stage_ == nullptr || !stage_->add_module_file(ZELVO_BENCH_FAKE_MODULE) ||
            !stage_->add_module_file(ZELVO_BENCH_FAKE_SIGNATURE)) {
            *error = "cannot stage the engine with the fake module";
            return false;
        }
        const std::string fifo_path = stage_->dir() + "/control.fifo";
        if (mkfifo(fifo_path.c_str(), 0600) != 0) {
            *error = "mkfifo failed";
            return false;
        }
        setenv("ZELVO_FAKE_DEVICES", "1", 1);
        setenv("ZELVO_FAKE_GAZE_HZ", std::to_string(kSyntheticHz).c_str(), 1);
        setenv("ZELVO_FAKE_CONTROL_FIFO", fifo_path.c_str(), 1);
        unsetenv("ZELVO_FAKE_STREAMS");
        unsetenv("ZELVO_FAKE_URL_PREFIX");
        if (!engine_.start(*stage_, {}) ||
            engine_.wait_for_output("Started listening for socket connections!", 10000) ==
                std::string::npos) {
            *error = "the engine did not start: " + engine_.output();
            return false;
        }
        pid_ = engine_.wait_engine_pid(5000);
        if (pid_ <= 0) {
            *error = "no engine process";
            return false;
        }
        // The module opens its end of the FIFO on its first poll after create.
        for (int i = 0; i < 500 && fifo_ < 0; ++i) {
            fifo_ = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fifo_ < 0) usleep(10000);
        }
        if (fifo_ < 0) {
            *error = "the fake module never opened its control FIFO";
            return false;
        }
        if (!device_listed()) {
            *error = "the fake device was never listed";
            return false;
        }
        // The fake module's 1 ms FIFO poll costs the engine process something even with no
        // subscriber; measured once so that a net figure can leave it out.
        const double cpu0 = process_cpu_ms(pid_);
        const int64_t t0 = now_ns();
        usleep(zelvo_bench::short_mode() ? 200000 : 2000000);
        idle_cpu_ms_per_s_ =
            (process_cpu_ms(pid_) - cpu0) * 1e9 / static_cast<double>(now_ns() - t0);
        return true;
    }

    bool device_listed() {
        zelvo_e2e::ClientPair pair = zelvo_e2e::ClientPair::connect(kAnswerMs);
        if (!pair.ok()) return false;
        for (int i = 0; i < 100; ++i) {
            pair.command->send_message([&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                return vdsp_request_list_devices(c, static_cast<uint32_t>(i + 1), f, u);
            });
            std::vector<unsigned char> frame;
            if (!pair.command->read_frame(&frame, kAnswerMs)) return false;
            uint32_t count = 0;
            parse_one(frame, [&](const vdsp_message_t* m) {
                if (m->type == VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES)
                    count = m->payload.response_list_devices.count;
            });
            if (count >= 1) return true;
            usleep(50000);
        }
        return false;
    }

public:
    template <class F>
    static void parse_one(const std::vector<unsigned char>& frame, F&& on_message) {
        alignas(16) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
        vdsp_context_t* ctx = nullptr;
        if (vdsp_context_create(&ctx, memory, sizeof memory, nullptr, nullptr) !=
            VDSP_ERROR_NO_ERROR)
            return;
        using Fn = typename std::remove_reference<F>::type;
        vdsp_parse_message(
            ctx, frame.data(), frame.size(),
            [](const vdsp_message_t* m, void* user) { (*static_cast<Fn*>(user))(m); }, &on_message);
        vdsp_context_destroy(ctx);
    }

private:
    std::unique_ptr<zelvo_e2e::Stage> stage_;
    zelvo_e2e::Engine engine_;
    pid_t pid_ = -1;
    int fifo_ = -1;
    double idle_cpu_ms_per_s_ = 0.0;
};

// A client subscribed to the device's gaze points: initialize, then gaze-point start.
bool subscribe(zelvo_e2e::ClientPair& pair, std::string* error) {
    const int sub_id = pair.subscription->client_id();
    struct Step {
        std::function<vdsp_error_t(vdsp_context_t*, vdsp_send_func, void*)> write;
        uint32_t answer;
    } steps[] = {
        {[&](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_initialize(c, 1, kDevice, static_cast<uint32_t>(sub_id), f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE},
        {[&](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_gaze_point_start(c, 2, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START},
    };
    for (const Step& step : steps) {
        std::vector<unsigned char> frame;
        if (!pair.command->send_message(step.write) ||
            !pair.command->read_frame(&frame, kAnswerMs)) {
            *error = "no answer to a subscription request";
            return false;
        }
        uint32_t type = 0, result = 1;
        EngineRig::parse_one(frame, [&](const vdsp_message_t* m) {
            type = m->type;
            result = m->payload.result.result;
        });
        if (type != step.answer || result != 0) {
            *error = "subscription request refused (type " + std::to_string(type) + ", result " +
                     std::to_string(result) + ")";
            return false;
        }
    }
    return true;
}

Result run_engine(EngineRig* rig, int clients, benchmark::State& state) {
    std::vector<zelvo_e2e::ClientPair> pairs;
    std::string error;
    for (int i = 0; i < clients; ++i) {
        pairs.push_back(zelvo_e2e::ClientPair::connect(kAnswerMs));
        if (!pairs.back().ok()) {
            state.SkipWithError("cannot connect to the engine");
            return {};
        }
        if (!subscribe(pairs.back(), &error)) {
            state.SkipWithError(error.c_str());
            return {};
        }
    }

    std::vector<std::unique_ptr<Collector>> collectors;
    for (int i = 0; i < clients; ++i) collectors.emplace_back(new Collector());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) {
        readers.emplace_back([&, i] {
            std::vector<unsigned char> frame;
            zelvo_e2e::Client& sub = *pairs[static_cast<size_t>(i)].subscription;
            while (!stop.load()) {
                if (!sub.read_frame(&frame, 50)) continue;
                collectors[static_cast<size_t>(i)]->feed(frame.data(), frame.size(), now_us());
            }
        });
    }
    usleep(200000);  // every client is streaming before the window opens

    const int fifo_hz = kRateHz - kSyntheticHz;
    const long lines = g_samples * fifo_hz / kRateHz;
    const int64_t period = 1000000000LL / fifo_hz;
    const int64_t from_us = now_us();
    for (auto& c : collectors) c->window(from_us, INT64_MAX);
    const double cpu0 = process_cpu_ms(rig->pid());
    const int64_t start = now_ns();
    long written = 0;
    char line[96];
    for (long i = 0; i < lines; ++i) {
        sleep_until_ns(start + i * period);
        const float phase = static_cast<float>(i) * 0.05f;
        const int n = std::snprintf(line, sizeof line, "gaze %s %.4f %.4f 1\n", kDevice,
                                    0.5 + 0.4 * std::cos(phase), 0.5 + 0.4 * std::sin(phase));
        if (rig->push_line(line, static_cast<size_t>(n))) ++written;
    }
    const int64_t end = now_ns();
    const int64_t to_us = now_us();
    const double cpu1 = process_cpu_ms(rig->pid());
    for (auto& c : collectors) c->window(from_us, to_us);
    usleep(300000);
    stop.store(true);
    for (auto& t : readers) t.join();
    pairs.clear();
    usleep(300000);  // the engine cleans the clients up before the next measurement

    Result r = merge(collectors);
    r.cpu_ms = cpu1 - cpu0;
    r.seconds = static_cast<double>(end - start) / 1e9;
    // The synthetic stream ran beside the FIFO lines for the whole window.
    r.pushed = written + static_cast<long>(r.seconds * kSyntheticHz);
    r.idle_cpu_ms = rig->idle_cpu_ms_per_s() * r.seconds;
    return r;
}

void bm_raw_relay(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Result r = run_relay(clients, false, state);
        if (r.clients == 0) return;
        report(state, r);
        results()[result_key("RawRelay", clients)] = r;
    }
}

void bm_coalescing_relay(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Result r = run_relay(clients, true, state);
        if (r.clients == 0) return;
        report(state, r);
        results()[result_key("CoalescingRelay", clients)] = r;
    }
}

void bm_engine_forward(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    std::string error;
    EngineRig* rig = EngineRig::get(&error);
    if (rig == nullptr) {
        state.SkipWithError(error.c_str());
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        Result r = run_engine(rig, clients, state);
        if (r.clients == 0) return;
        report(state, r);
        state.counters["idle_cpu_ms_per_s"] = rig->idle_cpu_ms_per_s();
        results()[result_key("EngineForward", clients)] = r;
    }
}

double ratio(double a, double b) {
    return b > 0.0 ? a / b : 0.0;
}

// One line per client count, in a fixed form that scripts read: the engine's delivered
// share and id gaps, its CPU per 1,000 samples (net of its idle cost) against both relays,
// and its p99 latency, alone and against the coalescing relay.
void print_summary(const std::vector<int>& counts) {
    for (int clients : counts) {
        auto& all = results();
        const auto engine = all.find(result_key("EngineForward", clients));
        const auto naive = all.find(result_key("RawRelay", clients));
        const auto coalescing = all.find(result_key("CoalescingRelay", clients));
        if (engine == all.end() || naive == all.end() || coalescing == all.end()) continue;
        const Result& e = engine->second;
        const double p99 = zelvo_bench::percentile(e.latencies, 0.99);
        std::printf(
            "summary clients=%d delivered=%.3f gaps=%ld cpu_vs_naive=%.2f "
            "cpu_vs_coalescing=%.2f p99_us=%.0f p99_vs_coalescing=%.1f\n",
            clients, delivered_share(e), e.gaps,
            ratio(cpu_per_1k(e, true), cpu_per_1k(naive->second, false)),
            ratio(cpu_per_1k(e, true), cpu_per_1k(coalescing->second, false)), p99,
            ratio(p99, zelvo_bench::percentile(coalescing->second.latencies, 0.99)));
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<char*> args;
    const long samples = zelvo_bench::parse_args(&argc, &argv, &args, nullptr);
    g_samples = samples > 0 ? samples : (zelvo_bench::short_mode() ? 120 : 6000);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const std::vector<int> counts = {1, 8, 64, 120};
    std::vector<zelvo_bench::Ratio> ratios;
    for (int clients : counts) {
        benchmark::RegisterBenchmark("RawRelay", bm_raw_relay)
            ->Arg(clients)
            ->ArgName("clients")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("CoalescingRelay", bm_coalescing_relay)
            ->Arg(clients)
            ->ArgName("clients")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("EngineForward", bm_engine_forward)
            ->Arg(clients)
            ->ArgName("clients")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int clients : counts) {
        const std::string arg = "/clients:" + std::to_string(clients);
        const std::string row = std::to_string(clients) + (clients == 1 ? " client" : " clients");
        const std::string relay = "RawRelay" + arg + "/iterations:1/manual_time";
        const std::string coalescing = "CoalescingRelay" + arg + "/iterations:1/manual_time";
        const std::string engine = "EngineForward" + arg + "/iterations:1/manual_time";
        ratios.push_back({row, "p50 latency", engine, relay, "p50_us"});
        ratios.push_back({row, "p99 latency", engine, relay, "p99_us"});
        ratios.push_back({row, "CPU per 1000 samples", engine, relay, "cpu_ms_per_1k"});
        ratios.push_back({row, "same, net of idle", engine, relay, "net_cpu_ms_per_1k"});
        ratios.push_back({row, "p99 vs coalescing", engine, coalescing, "p99_us"});
        ratios.push_back({row, "CPU vs coalescing", engine, coalescing, "cpu_ms_per_1k"});
    }
    zelvo_bench::RatioReporter reporter(
        "Engine forwarding as a multiple of the naive relay and of the coalescing relay", ratios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(counts);
    benchmark::Shutdown();
    return 0;
}

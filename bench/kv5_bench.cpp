// The whole kv5 path: a simulated kv5 tracker (in this process) streams gaze rows at 120,
// 600 and 1200 Hz; the engine, as a process with the signed kv5 module, finds it, connects,
// synchronises the clocks, filters and forwards the points to 1 and 8 subscription clients
// over the local endpoint. Measured per point and client: latency from the row's device
// timestamp, in engine time (what the client reads in the point), to the client's read of
// the whole frame; and the engine process's CPU time per 1,000 points.
//
// Baseline, in the same run with the same rates and clients: the engine with the fake
// platform module, whose synthetic gaze stream stamps each point when it is pushed. The
// ratio is what discovery-to-forwarding through a real tracker connection costs beyond the
// engine's own forwarding.
//
// Both run the engine under the same endpoint name, so one engine at a time: every
// measurement starts its own and stops it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "e2e_support.h"
#include "kv5_sim.h"
#include "sif/sif.h"
#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"
#include "vdsp/service_protocol_parser.h"

namespace {

constexpr int kAnswerMs = 5000;
constexpr const char* kFakeDevice = "fake://device/0";

double g_seconds = 4.0;  // per measurement

int64_t now_us() {
    return sif_get_timestamp_us();
}

// utime + stime of a process, in milliseconds.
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
    const double ticks =
        std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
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
    double seconds = 0.0;
    long points = 0;  // points the device side produced in the window
    int clients = 0;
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
            sim_->set_clock_offset_us(123456789);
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

    Result run(int clients, benchmark::State& state) {
        std::vector<zelvo_e2e::ClientPair> pairs;
        for (int i = 0; i < clients; ++i) {
            pairs.push_back(zelvo_e2e::ClientPair::connect(kAnswerMs));
            zelvo_e2e::ClientPair& pair = pairs.back();
            if (!pair.ok()) {
                state.SkipWithError("cannot connect to the engine");
                return {};
            }
            const uint32_t sub = static_cast<uint32_t>(pair.subscription->client_id());
            const bool ok =
                ask(
                    pair,
                    [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                        return vdsp_request_initialize(c, 1, device_.c_str(), sub, f, u);
                    },
                    VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE) &&
                ask(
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
        std::atomic<int64_t> from{INT64_MAX}, to{INT64_MAX};
        std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < clients; ++i) {
            readers.emplace_back([&, i] {
                std::vector<unsigned char> frame;
                zelvo_e2e::Client& sub = *pairs[static_cast<size_t>(i)].subscription;
                while (!stop.load()) {
                    if (!sub.read_frame(&frame, 50)) continue;
                    const int64_t read_at = now_us();
                    parse_frame(frame, [&](const vdsp_message_t* m) {
                        if (m->type != VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT) return;
                        const int64_t ts = m->payload.subscription_gaze_point.timestamp;
                        if (ts < from.load() || ts > to.load()) return;
                        latencies[static_cast<size_t>(i)].push_back(
                            static_cast<double>(read_at - ts));
                    });
                }
            });
        }
        // Streaming and the clock estimate settle before the window opens.
        usleep(500000);
        const uint64_t rows0 = kv5_ ? sim_->rows_sent(KV5_SIM_STREAM_GAZE) : 0;
        const double cpu0 = process_cpu_ms(pid_);
        const int64_t start = now_us();
        from.store(start);
        usleep(static_cast<useconds_t>(g_seconds * 1e6));
        const int64_t end = now_us();
        to.store(end);
        const double cpu1 = process_cpu_ms(pid_);
        const uint64_t rows1 = kv5_ ? sim_->rows_sent(KV5_SIM_STREAM_GAZE) : 0;
        usleep(300000);  // the last points of the window arrive
        stop.store(true);
        for (auto& t : readers) t.join();

        Result r;
        for (auto& l : latencies) r.latencies.insert(r.latencies.end(), l.begin(), l.end());
        std::sort(r.latencies.begin(), r.latencies.end());
        r.cpu_ms = cpu1 - cpu0;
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
    bool kv5_ = false;
    int rate_ = 0;
    std::string device_;
    std::unique_ptr<kv5_sim_t> sim_;
    std::unique_ptr<zelvo_e2e::Stage> stage_;
    std::unique_ptr<zelvo_e2e::Engine> engine_{new zelvo_e2e::Engine()};
    pid_t pid_ = -1;
};

void report(benchmark::State& state, const Result& r) {
    state.SetIterationTime(r.seconds > 0.0 ? r.seconds : 1e-9);
    state.counters["clients"] = r.clients;
    state.counters["p50_us"] = zelvo_bench::percentile(r.latencies, 0.50);
    state.counters["p99_us"] = zelvo_bench::percentile(r.latencies, 0.99);
    state.counters["cpu_ms_per_1k"] =
        r.points > 0 ? r.cpu_ms * 1000.0 / static_cast<double>(r.points) : 0.0;
    state.counters["rate_hz"] =
        (r.clients > 0 && r.seconds > 0.0)
            ? static_cast<double>(r.latencies.size()) / r.clients / r.seconds
            : 0.0;
}

void bm_path(benchmark::State& state, bool kv5) {
    const int rate = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    for (auto _ : state) {
        Rig rig;
        std::string error;
        if (!rig.start(kv5, rate, &error)) {
            state.SkipWithError(error.c_str());
            rig.stop();
            return;
        }
        Result r = rig.run(clients, state);
        rig.stop();
        if (r.clients == 0) return;
        report(state, r);
    }
}

void bm_kv5(benchmark::State& state) {
    bm_path(state, true);
}
void bm_fake(benchmark::State& state) {
    bm_path(state, false);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<char*> args;
    zelvo_bench::parse_args(&argc, &argv, &args, nullptr);
    if (zelvo_bench::short_mode()) g_seconds = 0.3;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const int rates[] = {120, 600, 1200};
    const int client_counts[] = {1, 8};
    for (int rate : rates) {
        for (int clients : client_counts) {
            for (bool kv5 : {false, true}) {
                benchmark::RegisterBenchmark(kv5 ? "Kv5Path" : "FakeModulePath",
                                             kv5 ? bm_kv5 : bm_fake)
                    ->Args({rate, clients})
                    ->ArgNames({"hz", "clients"})
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    std::vector<zelvo_bench::Ratio> ratios;
    for (int rate : rates) {
        for (int clients : client_counts) {
            const std::string arg =
                "/hz:" + std::to_string(rate) + "/clients:" + std::to_string(clients);
            const std::string row = std::to_string(rate) + " Hz, " + std::to_string(clients) +
                                    (clients == 1 ? " client" : " clients");
            const std::string kv5 = "Kv5Path" + arg + "/iterations:1/manual_time";
            const std::string fake = "FakeModulePath" + arg + "/iterations:1/manual_time";
            ratios.push_back({row, "p50 latency", kv5, fake, "p50_us"});
            ratios.push_back({row, "p99 latency", kv5, fake, "p99_us"});
            ratios.push_back({row, "CPU per 1000 points", kv5, fake, "cpu_ms_per_1k"});
        }
    }
    zelvo_bench::RatioReporter reporter("kv5 path as a multiple of the fake-module path", ratios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

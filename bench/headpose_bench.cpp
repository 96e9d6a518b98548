// Head pose per camera image: vask_headpose at a tracker's image size (640 x 480, 8-bit
// grey), with the face-tracker kit and dlib's model, smoothing on as the module runs it.
// Measured per image, median and 99th percentile:
//   - Tracked: the same face image again and again, the steady state of a user in front of
//     the tracker (the kit searches the region around the last face first);
//   - Moving: the face jumps between two far-apart places, so the first search misses and
//     the whole image is searched;
//   - NoFace: an image without a face, a whole-image search every time.
// Baseline, in the same run: the grey-to-BGR conversion alone, which every image pays
// before the kit sees it. Beside the wall time per image, the process's CPU time per image
// (`process_cpu_us`, every thread's) and its thread count: a pool that helps the caller
// shows as CPU beyond the wall time and as threads.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "face_kit/face_kit.h"
#include "kv5/vask_linux.h"
#include "test_images.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Frames {
    cv::Mat face_centre, face_left, face_right, no_face;
};

Frames* g_frames = nullptr;

vask_image_slot_t slot_of(cv::Mat& grey) {
    vask_image_slot_t slot{};
    slot.width = grey.cols;
    slot.height = grey.rows;
    slot.pixels = grey.data;
    return slot;
}

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = zelvo_bench::percentile(us, 0.50);
    state.counters["p99_us"] = zelvo_bench::percentile(us, 0.99);
}

double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Threads of this process: the kit's own pools show here.
int thread_count() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

// Wall time per image, and the CPU time of the whole process per image (threads that
// help the caller count too).
template <typename Step>
void timed(benchmark::State& state, Step step) {
    std::vector<double> us;
    us.reserve(4096);
    const double cpu0 = process_cpu_us();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        step();
        const auto end = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    const double cpu = process_cpu_us() - cpu0;
    report(state, us);
    state.counters["process_cpu_us"] = us.empty() ? 0.0 : cpu / static_cast<double>(us.size());
    state.counters["threads"] = thread_count();
}

void bm_grey_to_bgr(benchmark::State& state) {
    cv::Mat& grey = g_frames->face_centre;
    timed(state, [&] {
        const cv::Mat view(grey.rows, grey.cols, CV_8UC1, grey.data);
        cv::Mat bgr;
        cv::cvtColor(view, bgr, cv::COLOR_GRAY2BGR);
        benchmark::DoNotOptimize(bgr.data);
    });
}

void run_headpose(benchmark::State& state, const std::vector<cv::Mat*>& sequence, bool want_face) {
    std::vector<vask_image_slot_t> slots;
    for (cv::Mat* m : sequence) slots.push_back(slot_of(*m));
    size_t next = 0;
    long wrong = 0;
    timed(state, [&] {
        vask_vector3_t position{}, rotation{};
        const int result = vask_headpose(&slots[next], 65, &position, &rotation);
        if ((result == 0) != want_face) ++wrong;
        benchmark::DoNotOptimize(position);
        next = (next + 1) % slots.size();
    });
    if (wrong != 0) state.SkipWithError("the kit's answer was not the expected one");
}

void bm_tracked(benchmark::State& state) {
    run_headpose(state, {&g_frames->face_centre}, true);
}
void bm_moving(benchmark::State& state) {
    run_headpose(state, {&g_frames->face_left, &g_frames->face_right}, true);
}
void bm_no_face(benchmark::State& state) {
    run_headpose(state, {&g_frames->no_face}, false);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    zelvo_bench::parse_args(&argc, &argv, &args, "2");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const cv::Mat face = face_kit_test::load_pgm(ZELVO_BENCH_FACE_IMAGE);
    if (face.empty()) {
        std::fprintf(stderr, "no fixture at %s\n", ZELVO_BENCH_FACE_IMAGE);
        return 1;
    }
    // What vask_initialize does, with the build's model directory instead of the one
    // beside this program.
    if (ULS_TrackerInit(ZELVO_BENCH_MODEL_DIR) != 1) {
        std::fprintf(stderr, "the kit did not start with the model in %s\n", ZELVO_BENCH_MODEL_DIR);
        return 1;
    }
    ULS_SetSmooth(true);
    Frames frames;
    frames.face_centre = face_kit_test::placed(face, kWidth, kHeight, (kWidth - face.cols) / 2,
                                               (kHeight - face.rows) / 2);
    frames.face_left = face_kit_test::placed(face, kWidth, kHeight, 10, 20);
    frames.face_right = face_kit_test::placed(face, kWidth, kHeight, kWidth - face.cols - 10,
                                              kHeight - face.rows - 20);
    frames.no_face = face_kit_test::without_face(kWidth, kHeight);
    g_frames = &frames;

    benchmark::RegisterBenchmark("GreyToBgr/640x480", bm_grey_to_bgr);
    benchmark::RegisterBenchmark("HeadPose/Tracked/640x480", bm_tracked);
    benchmark::RegisterBenchmark("HeadPose/Moving/640x480", bm_moving);
    benchmark::RegisterBenchmark("HeadPose/NoFace/640x480", bm_no_face);

    std::vector<zelvo_bench::Ratio> ratios;
    for (const char* kind : {"Tracked", "Moving", "NoFace"}) {
        const std::string name = std::string("HeadPose/") + kind + "/640x480";
        ratios.push_back({kind, "median/bgr", name, "GreyToBgr/640x480", "median_us"});
        ratios.push_back({kind, "p99/bgr", name, "GreyToBgr/640x480", "p99_us"});
        ratios.push_back({kind, "cpu/bgr", name, "GreyToBgr/640x480", "process_cpu_us"});
    }
    zelvo_bench::RatioReporter reporter(
        "Time per 640x480 image as a multiple of the grey-to-BGR conversion alone", ratios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// Client protocol cost per message kind: writing a frame, verifying its flatbuffer,
// reading it into the message record, and the whole receive path (frame checks, verify,
// read). Baselines on the same bytes: a memcpy of the frame, and the verifier that flatc
// generates from the test schema (tests/vdsp/vdsp_test.fbs) on the flatbuffers runtime.
#include <benchmark/benchmark.h>
#include <flatbuffers/flatbuffers.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"
#include "vdsp/service_protocol_parser.h"
#include "vdsp_test_generated.h"

namespace {

using WriteFn = vdsp_error_t (*)(vdsp_context_t*, uint32_t, vdsp_send_func, void*);

// One row of the benchmark table. `name` ends up in the benchmark names and in main's error
// message. `write` is a plain function pointer, so a lambda stored here must not capture anything.
struct KindCase {
    const char* name;
    WriteFn write;
};

// Sample payloads, sized like what the engine really sends.
const vdsp_vec3_t kPosition{12.5f, -3.25f, 610.0f};
const vdsp_vec3_t kRotation{0.1f, -0.2f, 0.05f};
const vdsp_validity3_t kRotationValidity{1, 1, 1};
// The lengths of this array and the next, 5 and 2, are written as literals in the
// request_notify_stream_status case, so a change to either array needs a change there too.
const uint32_t kSubscribed[] = {1, 2, 3, 9, 11};
const uint32_t kUnsubscribed[] = {4, 6};

// Sets every second flag, starting with index 0. The odd ones stay 0 from the
// value-initialisation, so the payload mixes set and clear flags.
vdsp_capability_flags_t capability_flags() {
    vdsp_capability_flags_t f{};
    for (int i = 0; i < VDSP_CAPABILITY_FLAG_COUNT; i += 2) f.flags[i] = 1;
    return f;
}

// Text longer than the field is cut to size - 1 characters and still terminated, so a longer
// sample string cannot run into the next field. The "%s" format keeps a percent sign in the text
// from being interpreted.
void copy_text(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text);
}

std::vector<vdsp_device_entry_t> devices() {
    std::vector<vdsp_device_entry_t> list(4);
    for (size_t i = 0; i < list.size(); ++i) {
        vdsp_device_entry_t& d = list[i];
        // Leaves every field that is not assigned below at zero, so the sample bytes are the same
        // in each run.
        std::memset(&d, 0, sizeof d);
        copy_text(d.url, sizeof d.url, ("fake://device/" + std::to_string(i)).c_str());
        copy_text(d.unique_id, sizeof d.unique_id, ("FAKE-000" + std::to_string(i)).c_str());
        copy_text(d.model, sizeof d.model, "Fake Tracker");
        copy_text(d.info3, sizeof d.info3, "1.4.2");
        copy_text(d.info4, sizeof d.info4, "generation-5");
        copy_text(d.info5, sizeof d.info5, "eye tracker");
        d.display_state = 1;
        copy_text(d.display_name, sizeof d.display_name, "DP-1");
        d.display_value_a = 1920;
        d.display_value_b = 1080;
        d.display_flag = 1;
        d.display_values[0] = 527;
        d.display_values[1] = 296;
        d.readiness = 5;
    }
    return list;
}

// `names` is indexed up to list.size(), so the two must grow or shrink together. cases() also
// picks entries 1 and 2 directly, which means the list needs at least three profiles.
std::vector<vdsp_profile_t> profiles() {
    std::vector<vdsp_profile_t> list(3);
    const char* names[] = {"default", "reading glasses", "guest"};
    for (size_t i = 0; i < list.size(); ++i) {
        std::memset(&list[i], 0, sizeof list[i]);
        copy_text(list[i].name, sizeof list[i].name, names[i]);
        list[i].first_value = 1;
        list[i].second_value = 2;
    }
    return list;
}

vdsp_wearable_t wearable() {
    vdsp_wearable_t w{};
    w.timestamp = 1234567890123;
    w.second_timestamp = 1234567890456;
    w.first_value = 3;
    w.second_value = 7;
    // Goes through pointers to both eyes so that left and right carry identical values; a changed
    // number here changes both halves of the message.
    for (vdsp_wearable_eye_t* e : {&w.left, &w.right}) {
        e->first_flag = 1;
        e->first_vector = {1.0f, 2.0f, 3.0f};
        e->second_flag = 1;
        e->second_vector = {0.1f, 0.2f, 0.9f};
        e->first_scalar_flag = 1;
        e->first_scalar = 3.5f;
        e->second_scalar_flag = 1;
        e->second_scalar = 0.75f;
        e->point_flag = 1;
        e->point = {0.4f, 0.6f};
    }
    w.first_flag = 1;
    w.first_vector = {5.0f, 6.0f, 7.0f};
    w.second_flag = 1;
    w.second_vector = {0.0f, 0.0f, 1.0f};
    return w;
}

// Members not assigned here stay zero because of the `{}` initialiser, so a field added to the
// struct needs its own line to carry a sample value.
vdsp_advanced_gaze_t advanced_gaze() {
    vdsp_advanced_gaze_t g{};
    g.timestamp = 1234567890123;
    g.second_timestamp = 1234567890456;
    for (vdsp_advanced_gaze_eye_t* e : {&g.left, &g.right}) {
        e->first_flag = 1;
        e->first_vector = {1.0f, 2.0f, 3.0f};
        e->second_vector = {0.1f, 0.2f, 0.9f};
        e->second_flag = 1;
        e->third_vector = {4.0f, 5.0f, 6.0f};
        e->point = {0.4f, 0.6f};
        e->third_flag = 1;
        e->fourth_vector = {7.0f, 8.0f, 9.0f};
        e->fourth_flag = 1;
        e->value = 42;
    }
    return g;
}

// These objects are built before main starts and never change afterwards. The lambdas in cases()
// reach them without a capture because they live at namespace scope; as locals they would need
// capturing, and the lambdas would no longer convert to WriteFn.
const std::vector<vdsp_device_entry_t> kDevices = devices();
const std::vector<vdsp_profile_t> kProfiles = profiles();
const vdsp_capability_flags_t kFlags = capability_flags();
const vdsp_wearable_t kWearable = wearable();
const vdsp_advanced_gaze_t kAdvancedGaze = advanced_gaze();
// The corners agree with the sample device: x runs from -263.5 to 263.5, which is 527, and y from
// 0 to 296, the same two numbers as display_values in devices().
const vdsp_display_area_t kDisplayArea{
    {-263.5f, 296.0f, 30.0f}, {263.5f, 296.0f, 30.0f}, {-263.5f, 0.0f, 0.0f}};

// Makes a row for a writer that takes nothing besides the context, id and send callback. The kind
// is used twice: as text for the name and pasted behind vdsp_ for the call, so
// EMPTY(request_headpose_stop) is named "request_headpose_stop" and calls
// vdsp_request_headpose_stop(c, id, f, u).
#define EMPTY(kind)                                                  \
    {                                                                \
#kind, [](vdsp_context_t * c, uint32_t id, vdsp_send_func f, \
                  void* u) { return vdsp_##kind(c, id, f, u); }      \
    }
// Like EMPTY, but with a constant 0 passed between the id and the send callback.
#define RESULT(kind)                                                 \
    {                                                                \
#kind, [](vdsp_context_t * c, uint32_t id, vdsp_send_func f, \
                  void* u) { return vdsp_##kind(c, id, 0, f, u); }   \
    }
// For writers with any other argument list. The arguments are expanded inside the lambda, so they
// must use its parameter names c, id, f and u, and they are evaluated again at each call. The case
// spells out the full order because it differs between writers: subscription_device_list_change
// takes the timestamp before the id.
#define CASE(kind, ...)                                              \
    {                                                                \
#kind, [](vdsp_context_t * c, uint32_t id, vdsp_send_func f, \
                  void* u) { return vdsp_##kind(__VA_ARGS__); }      \
    }

// Every kind that has a writer, in wire-kind order (kind 54 and kinds 62 and 63 twice:
// both of their writers).
const std::vector<KindCase>& cases() {
    // Static, because main hands the address of each row to the registered benchmarks, which use
    // it long after the registering loop has ended. The list is built on the first call and must
    // not be changed after that.
    static const std::vector<KindCase> list = {
        CASE(signal_invalid_operation, c, id, 3, f, u),
        CASE(request_initialize, c, id, "fake://device/0", 7, f, u),
        CASE(response_initialize, c, id, 0, &kFlags, f, u),
        EMPTY(request_headpose_start),
        RESULT(response_headpose_start),
        EMPTY(request_headpose_stop),
        RESULT(response_headpose_stop),
        CASE(subscription_headpose, c, id, 1234567890123, &kPosition, &kRotation, 1,
             &kRotationValidity, f, u),
        EMPTY(request_get_display_info),
        CASE(response_get_display_info, c, id, 0, "DP-1", 1920, 1080, f, u),
        EMPTY(request_gaze_point_start),
        RESULT(response_gaze_point_start),
        EMPTY(request_gaze_point_stop),
        RESULT(response_gaze_point_stop),
        CASE(subscription_gaze_point, c, id, 1, 1234567890123, 0.51f, 0.47f, f, u),
        EMPTY(request_list_devices),
        CASE(response_list_devices, c, id, 0, kDevices.data(),
             static_cast<int32_t>(kDevices.size()), f, u),
        CASE(request_launch_config_tool, c, id, 2, f, u),
        RESULT(response_launch_config_tool),
        EMPTY(request_list_profiles),
        CASE(response_list_profiles, c, id, 0, kProfiles.data(),
             static_cast<int32_t>(kProfiles.size()), f, u),
        EMPTY(request_get_current_profile),
        CASE(response_get_current_profile, c, id, 0, &kProfiles[1], f, u),
        CASE(request_set_current_profile, c, id, &kProfiles[2], f, u),
        RESULT(response_set_current_profile),
        CASE(request_notify_stream_status, c, id, kSubscribed, 5, kUnsubscribed, 2, f, u),
        EMPTY(response_notify_stream_status),
        EMPTY(request_wearable_start),
        RESULT(response_wearable_start),
        EMPTY(request_wearable_stop),
        RESULT(response_wearable_stop),
        CASE(legacy_subscription_wearable, c, id, 1234567890123, 1, &kPosition, 1, &kRotation, f,
             u),
        EMPTY(request_device_list_changes_start),
        RESULT(response_device_list_changes_start),
        EMPTY(request_device_list_changes_stop),
        RESULT(response_device_list_changes_stop),
        CASE(subscription_device_list_change, c, 1234567890123, id, "fake://device/0", 0, 5, f, u),
        CASE(request_set_fw_upgrade_allowed, c, id, 1, f, u),
        RESULT(response_set_fw_upgrade_allowed),
        EMPTY(request_user_presence_start),
        RESULT(response_user_presence_start),
        EMPTY(request_user_presence_stop),
        RESULT(response_user_presence_stop),
        CASE(subscription_user_presence, c, id, 1234567890123, 1, f, u),
        EMPTY(request_head_pose_v2_start),
        RESULT(response_head_pose_v2_start),
        EMPTY(request_head_pose_v2_stop),
        RESULT(response_head_pose_v2_stop),
        CASE(subscription_head_pose_v2, c, id, 1234567890123, &kPosition, &kRotation, 1,
             &kRotationValidity, f, u),
        CASE(request_send_statistics, c, id, "session=42 frames=120000 dropped=3",
             "calibration=9 points, residual 0.41 deg", f, u),
        RESULT(response_send_statistics),
        CASE(subscription_wearable, c, id, &kWearable, f, u),
        CASE(subscription_advanced_gaze, c, id, &kAdvancedGaze, f, u),
        CASE(request_property_get, c, id, VDSP_PROPERTY_DISPLAY_AREA, f, u),
        CASE(response_property_get_display_area, c, id, 0, &kDisplayArea, f, u),
        CASE(request_command_stream_start, c, id, VDSP_STREAM_TYPE_GAZE_POINT, f, u),
        CASE(request_command_stream_stop, c, id, VDSP_STREAM_TYPE_GAZE_POINT, f, u),
        CASE(response_command_stream_start, c, id, 0, VDSP_STREAM_TYPE_GAZE_POINT, f, u),
        CASE(response_command_stream_stop, c, id, 0, VDSP_STREAM_TYPE_GAZE_POINT, f, u),
    };
    return list;
}

#undef EMPTY
#undef RESULT
#undef CASE

// A protocol context in memory of its own, on the process heap.
struct Context {
    // The storage is part of the object, so a Context must stay alive for as long as its `ctx` is
    // in use.
    alignas(16) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
    // Null when creation failed; the destructor and frame_of test for that.
    vdsp_context_t* ctx = nullptr;
    Context() {
        if (vdsp_context_create(&ctx, memory, sizeof memory, nullptr, nullptr) !=
            VDSP_ERROR_NO_ERROR)
            ctx = nullptr;
    }
    ~Context() {
        if (ctx != nullptr) vdsp_context_destroy(ctx);
    }
    // A copy would hold the same `ctx` pointer, and both destructors would then destroy the one
    // context.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// Send callback that keeps the bytes; `user` must point to a std::vector<uint8_t>. assign replaces
// earlier content, so the vector holds what the latest call delivered.
void keep_frame(const void* data, size_t size, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    const auto* p = static_cast<const uint8_t*>(data);
    out->assign(p, p + size);
}

// Send callback for the timed writes. It copies nothing, so that bm_write measures the writer and
// not the receiver, and only keeps the compiler from treating the output as unused.
void touch_frame(const void* data, size_t size, void*) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(size);
}

// Counts deliveries in the long behind `user`. bm_read and bm_parse compare that count with their
// iterations to notice a message that never arrived.
void touch_message(const vdsp_message_t* message, void* user) {
    benchmark::DoNotOptimize(message->type);
    ++*static_cast<long*>(user);
}

// Runs the writer once, with the arbitrary id 17, and returns its frame. The bytes are copied out,
// so the context can go away on return. The result is empty if there was no context or the writer
// sent nothing, which main checks before it registers the kind.
std::vector<uint8_t> frame_of(const KindCase& c) {
    Context context;
    std::vector<uint8_t> frame;
    if (context.ctx != nullptr) c.write(context.ctx, 17, keep_frame, &frame);
    return frame;
}

// Call this after the timing loop, when state.iterations() is final. The library turns the byte
// total into a rate: 1,000 iterations on a 200-byte frame report 200,000 bytes, divided by the
// measured time.
void report_size(benchmark::State& state, const std::vector<uint8_t>& frame) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.size()));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void bm_memcpy(benchmark::State& state, const KindCase* c) {
    const std::vector<uint8_t> frame = frame_of(*c);
    // Allocated once outside the loop, so the baseline times the copy alone.
    std::vector<uint8_t> copy(frame.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler assume the copied bytes are read, as it could otherwise drop the
        // memcpy.
        benchmark::ClobberMemory();
    }
    report_size(state, frame);
}

void bm_flatbuffers_verify(benchmark::State& state, const KindCase* c) {
    const std::vector<uint8_t> frame = frame_of(*c);
    const uint8_t* fb = frame.data() + VDSP_FRAME_HEADER_SIZE;
    // Cannot wrap below zero, since main refuses a kind whose frame is not longer than the header.
    const size_t n = frame.size() - VDSP_FRAME_HEADER_SIZE;
    for (auto _ : state) {
        // Built anew for each pass because a flatbuffers verifier counts the tables it visits
        // against a limit; a reused one would carry the count over and in time refuse a valid
        // frame.
        flatbuffers::Verifier verifier(fb, n);
        bool ok = vdsp_test::VerifyEnvelopeBuffer(verifier);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("the generated verifier refused the frame");
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // explicit break.
            break;
        }
    }
    report_size(state, frame);
}

void bm_write(benchmark::State& state, const KindCase* c) {
    // Created before the loop and reused by each write, which keeps context setup out of the
    // measured time.
    Context context;
    // Needed only for the size in the report; the timed writes produce their own frames.
    const std::vector<uint8_t> frame = frame_of(*c);
    uint32_t id = 1;
    for (auto _ : state) {
        vdsp_error_t e = c->write(context.ctx, id++, touch_frame, nullptr);
        benchmark::DoNotOptimize(e);
    }
    report_size(state, frame);
}

// Checks the same bytes, without the frame header, as bm_flatbuffers_verify, so the
// verify/fb_verifier ratio compares two verifiers on equal input. A return value of 0 means
// accepted.
void bm_verify(benchmark::State& state, const KindCase* c) {
    const std::vector<uint8_t> frame = frame_of(*c);
    const uint8_t* fb = frame.data() + VDSP_FRAME_HEADER_SIZE;
    const size_t n = frame.size() - VDSP_FRAME_HEADER_SIZE;
    for (auto _ : state) {
        int r = vdsp_verify_message(fb, n);
        benchmark::DoNotOptimize(r);
        if (r != 0) {
            state.SkipWithError("our verifier refused the frame");
            break;
        }
    }
    report_size(state, frame);
}

// Times reading without any checks before it. The reader gets no length, so the flatbuffer has to
// be well formed beforehand; here it comes straight from the matching writer.
void bm_read(benchmark::State& state, const KindCase* c) {
    Context context;
    const std::vector<uint8_t> frame = frame_of(*c);
    long delivered = 0;
    for (auto _ : state)
        vdsp_read_message(context.ctx, frame.data() + VDSP_FRAME_HEADER_SIZE, touch_message,
                          &delivered);
    // Each pass must deliver exactly one message. With 1,000 iterations and 998 deliveries the run
    // is marked as failed, as passes that delivered nothing would make the time look too good.
    if (delivered != static_cast<long>(state.iterations()))
        state.SkipWithError("the reader skipped messages");
    report_size(state, frame);
}

// Unlike bm_read, this hands over the whole frame, header included, together with its length.
void bm_parse(benchmark::State& state, const KindCase* c) {
    Context context;
    const std::vector<uint8_t> frame = frame_of(*c);
    long delivered = 0;
    for (auto _ : state) {
        vdsp_error_t e =
            vdsp_parse_message(context.ctx, frame.data(), frame.size(), touch_message, &delivered);
        benchmark::DoNotOptimize(e);
    }
    // A refused frame shows up here as a missing delivery, so the loop does not have to branch on
    // the error code.
    if (delivered != static_cast<long>(state.iterations()))
        state.SkipWithError("the parser refused the frame");
    report_size(state, frame);
}

}  // namespace

// Every kind is tried once before anything is timed, then registered with six benchmarks and five
// ratios. Registration only stores them; they run in RunSpecifiedBenchmarks, after the reporter
// has received the full ratio list.
int main(int argc, char** argv) {
    std::vector<char*> args;
    zelvo_bench::parse_args(&argc, &argv, &args, "0.05");
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows by now, so whatever is left is a mistyped or
    // unsupported argument and ends the program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::vector<zelvo_bench::Ratio> ratios;
    for (const KindCase& c : cases()) {
        // Rejects an empty frame as well as one with only a header. The benchmarks subtract the
        // header size from an unsigned length, which would wrap to a huge number for a shorter
        // frame.
        if (frame_of(c).size() <= VDSP_FRAME_HEADER_SIZE) {
            std::fprintf(stderr, "writer of %s wrote no frame\n", c.name);
            return 1;
        }
        const std::string kind = c.name;
        // The library keeps its own copy of the name, so the temporary string may end with this
        // statement. `&c` refers to the static table, not to a loop copy.
        benchmark::RegisterBenchmark(("Memcpy/" + kind).c_str(), bm_memcpy, &c);
        benchmark::RegisterBenchmark(("FlatbuffersVerify/" + kind).c_str(), bm_flatbuffers_verify,
                                     &c);
        benchmark::RegisterBenchmark(("Write/" + kind).c_str(), bm_write, &c);
        benchmark::RegisterBenchmark(("Verify/" + kind).c_str(), bm_verify, &c);
        benchmark::RegisterBenchmark(("Read/" + kind).c_str(), bm_read, &c);
        benchmark::RegisterBenchmark(("Parse/" + kind).c_str(), bm_parse, &c);
        // Each ratio finds its two benchmarks by name, the measured one first and the baseline
        // second, so these strings must match the registered names exactly.
        ratios.push_back({kind, "write/memcpy", "Write/" + kind, "Memcpy/" + kind, ""});
        ratios.push_back({kind, "verify/memcpy", "Verify/" + kind, "Memcpy/" + kind, ""});
        ratios.push_back(
            {kind, "verify/fb_verifier", "Verify/" + kind, "FlatbuffersVerify/" + kind, ""});
        ratios.push_back({kind, "read/memcpy", "Read/" + kind, "Memcpy/" + kind, ""});
        ratios.push_back({kind, "parse/memcpy", "Parse/" + kind, "Memcpy/" + kind, ""});
    }
    zelvo_bench::RatioReporter reporter(
        "Time per message as a multiple of the baselines on the same frame", ratios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

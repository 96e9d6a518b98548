// Head-pose component: conversions, refusals, locking and start-up against a scripted
// kit; then once with the real kit on the photograph fixture.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "face_kit/face_kit.h"
#include "kv5/vask_linux.h"
#include "test_images.h"

namespace {

// --- Scripted kit -----------------------------------------------------------------------

struct Script {
    // The defaults describe a kit that starts and finds a face: 1 is the success value for both
    // init and process. A test changes just the fields it is about.
    int init_result = 1;
    bool init_throws = false;
    int process_result = 1;
    bool process_throws = false;
    float pitch = 0, yaw = 0, roll = 0;
    float x = 0, y = 0, z = 0;
    // What the component handed over.
    std::string model_directory;
    int init_calls = 0;
    int smooth_calls = 0;
    bool smooth_value = false;
    int process_calls = 0;
    cv::Mat last_image;  // a copy of the image the kit was given
    // Overlap check for the lock: calls between process and the last getter.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};

// The kit's functions take no user pointer, so they reach the running test's script through this
// global. It is null outside a Vask test, so the scripted kit must not be called there.
Script* g_script = nullptr;

// The call and the directory are recorded before the throw, so a failed start still leaves its
// trace for the test.
int scripted_init(const std::string& dir) {
    ++g_script->init_calls;
    g_script->model_directory = dir;
    if (g_script->init_throws) throw std::runtime_error("scripted start failure");
    return g_script->init_result;
}
void scripted_smooth(bool enabled) {
    ++g_script->smooth_calls;
    g_script->smooth_value = enabled;
}
// Opens the window that scripted_position closes. After result 1 the count stays up while the
// component reads the getters; on a throw or another result no getter is expected, so it goes down
// here.
int scripted_process(const cv::Mat& bgr) {
    // fetch_add returns the old value: the first caller sees 0, while a second one entering before
    // the first has read its position sees 1 and is counted as an overlap.
    if (g_script->inside.fetch_add(1) != 0) g_script->overlaps.fetch_add(1);
    // This counter and last_image are not atomic. They depend on the component's lock to keep
    // callers apart.
    ++g_script->process_calls;
    // Copying a cv::Mat shares its pixels, so a clone is needed to keep the image as it was during
    // the call.
    g_script->last_image = bgr.clone();
    if (g_script->process_throws) {
        g_script->inside.fetch_sub(1);
        throw std::runtime_error("scripted tracking failure");
    }
    // Without this, a call with no face would leave the count at 1 and the next call would be
    // taken for an overlap.
    if (g_script->process_result != 1) g_script->inside.fetch_sub(1);
    return g_script->process_result;
}
float scripted_pitch() {
    // Gives other threads a chance to run in the middle of a reading, so that a missing lock is
    // more likely to show.
    std::this_thread::yield();
    return g_script->pitch;
}
float scripted_yaw() {
    return g_script->yaw;
}
float scripted_roll() {
    return g_script->roll;
}
// Taken to be the last getter the component calls. If the component read the position earlier, the
// getters after it would fall outside the overlap check.
void scripted_position(float& x, float& y, float& z) {
    x = g_script->x;
    y = g_script->y;
    z = g_script->z;
    g_script->inside.fetch_sub(1);
}

// The entries are matched by position. Pitch, yaw and roll have the same signature, so swapping
// them would still compile and only the conversion cases would notice.
const vask_kit_t kScriptedKit = {scripted_init, scripted_smooth, scripted_process, scripted_pitch,
                                 scripted_yaw,  scripted_roll,   scripted_position};

// Runs the component against a fresh Script per test, with a small grey image ready in slot_.
class Vask : public ::testing::Test {
protected:
    void SetUp() override {
        // The script is in place before the kit that uses it, and TearDown goes the other way
        // round.
        g_script = &script_;
        vask_set_kit(&kScriptedKit);
        pixels_.assign(static_cast<size_t>(kWidth) * kHeight, 0);
        // The product wraps at 256, giving a pattern in which neighbours differ: row 0 starts at 0
        // and row 1 at 64 * 7 = 448, stored as 192. A shifted or transposed image therefore does
        // not match.
        for (size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<uint8_t>(i * 7);
        slot_.width = kWidth;
        slot_.height = kHeight;
        // The slot borrows the vector's storage, so pixels_ must not be resized after this.
        slot_.pixels = pixels_.data();
    }
    void TearDown() override {
        // The VaskRealKit tests install no kit of their own and rely on this reset.
        vask_set_kit(nullptr);
        g_script = nullptr;
    }

    static constexpr int kWidth = 64;
    static constexpr int kHeight = 48;
    Script script_;
    std::vector<uint8_t> pixels_;
    vask_image_slot_t slot_{};
};

// Marks outputs that must not be written. The three values differ and are exact in a float, so
// plain equality works and a partial or swapped write shows.
constexpr vask_vector3_t kUntouched = {-1234.5f, 777.25f, 3.5f};

void expect_untouched(const vask_vector3_t& v) {
    EXPECT_EQ(v.x, kUntouched.x);
    EXPECT_EQ(v.y, kUntouched.y);
    EXPECT_EQ(v.z, kUntouched.z);
}

// --- Conversions ----------------------------------------------------------------------

struct ConversionCase {
    const char* name;
    float pitch, yaw, roll;  // degrees, from the kit
    float x, y, z;           // centimetres, from the kit
    int offset_mm;
    vask_vector3_t rotation;  // radians
    vask_vector3_t position;  // millimetres
};

// GoogleTest finds this through the type's namespace and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}

class VaskConversion : public Vask, public ::testing::WithParamInterface<ConversionCase> {};

// Rotation is negated pitch, negated yaw and unchanged roll, in radians. Position is offset - 10x,
// -10y and 10z: with x 2, y 3, z 50 and offset 65 that gives 45, -30 and 500.
TEST_P(VaskConversion, TurnsTheKitsDegreesAndCentimetresIntoTheEnginesFrame) {
    const ConversionCase& c = GetParam();
    script_.pitch = c.pitch;
    script_.yaw = c.yaw;
    script_.roll = c.roll;
    script_.x = c.x;
    script_.y = c.y;
    script_.z = c.z;
    vask_vector3_t position = kUntouched, rotation = kUntouched;
    ASSERT_EQ(vask_headpose(&slot_, c.offset_mm, &position, &rotation), 0);
    // The float comparison allows for rounding and treats -0 and 0 as equal, which matters where a
    // zero angle or coordinate is negated.
    EXPECT_FLOAT_EQ(rotation.x, c.rotation.x);
    EXPECT_FLOAT_EQ(rotation.y, c.rotation.y);
    EXPECT_FLOAT_EQ(rotation.z, c.rotation.z);
    EXPECT_FLOAT_EQ(position.x, c.position.x);
    EXPECT_FLOAT_EQ(position.y, c.position.y);
    EXPECT_FLOAT_EQ(position.z, c.position.z);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VaskConversion,
    ::testing::Values(
        ConversionCase{"pitch_yaw_roll",
                       10,
                       -20,
                       5,
                       0,
                       0,
                       0,
                       30,
                       {-0.17453292f, 0.34906584f, 0.08726646f},
                       {30, 0, 0}},
        ConversionCase{"position_offset_65", 0, 0, 0, 2, 3, 50, 65, {0, 0, 0}, {45, -30, 500}},
        ConversionCase{"position_offset_30", 0, 0, 0, 2, 3, 50, 30, {0, 0, 0}, {10, -30, 500}},
        ConversionCase{"negative_all",
                       -30,
                       45,
                       -90,
                       -5,
                       -2,
                       80,
                       30,
                       {0.52359876f, -0.78539814f, -1.5707963f},
                       {80, 20, 800}}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, and the names must be
        // unique within the suite.
        return std::string(info.param.name);
    });

TEST_F(Vask, HandsTheKitTheGreyImageAsBgr) {
    vask_vector3_t position = kUntouched, rotation = kUntouched;
    ASSERT_EQ(vask_headpose(&slot_, 30, &position, &rotation), 0);
    ASSERT_EQ(script_.process_calls, 1);
    const cv::Mat& bgr = script_.last_image;
    ASSERT_EQ(bgr.type(), CV_8UC3);
    ASSERT_EQ(bgr.rows, kHeight);
    ASSERT_EQ(bgr.cols, kWidth);
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            const uint8_t g = pixels_[static_cast<size_t>(r) * kWidth + c];
            const cv::Vec3b p = bgr.at<cv::Vec3b>(r, c);
            // An assertion rather than an expectation, so a wrong conversion stops at the first
            // pixel instead of reporting up to 3072 of them.
            ASSERT_TRUE(p[0] == g && p[1] == g && p[2] == g) << "at " << r << "," << c;
        }
    }
}

// --- No face, failures and refused images ---------------------------------------------

TEST_F(Vask, NoFaceOrAFailingKitLeavesTheOutputsUntouched) {
    struct Case {
        const char* name;
        int process_result;
        bool process_throws;
        float yaw;
    };
    // One cause of failure per row: the throwing case has result 1, and the last two have a good
    // result with yaw alone not finite, so neither can pass by way of another check.
    const Case cases[] = {
        {"no face", 0, false, 1.0f},
        {"other result", 2, false, 1.0f},
        {"kit throws", 1, true, 1.0f},
        {"not a number", 1, false, std::numeric_limits<float>::quiet_NaN()},
        {"infinite", 1, false, std::numeric_limits<float>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_.process_result = c.process_result;
        script_.process_throws = c.process_throws;
        script_.yaw = c.yaw;
        // Fresh markers for each case, so that a write in one cannot hide or cause a failure in
        // the next.
        vask_vector3_t position = kUntouched, rotation = kUntouched;
        EXPECT_EQ(vask_headpose(&slot_, 65, &position, &rotation), VASK_ERROR_INTERNAL);
        expect_untouched(position);
        expect_untouched(rotation);
    }
}

TEST_F(Vask, RefusesImagesBeforeTheKitSeesThem) {
    struct Case {
        const char* name;
        int32_t width, height;
        bool pixels;
    };
    // Each row breaks one rule, except the last: INT32_MAX squared does not fit in 32 bits, so a
    // size check on a 32-bit product could be fooled by it.
    const Case cases[] = {
        {"no pixels", 64, 48, false},
        {"zero width", 0, 48, true},
        {"zero height", 64, 0, true},
        {"negative width", -64, 48, true},
        {"negative height", 64, -48, true},
        {"too wide", VASK_MAX_IMAGE_SIDE + 1, 1, true},
        {"too tall", 1, VASK_MAX_IMAGE_SIDE + 1, true},
        {"huge both ways", INT32_MAX, INT32_MAX, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The slot's pixel buffer is far smaller than any of these claims: the component
        // must refuse before it reads a byte.
        vask_image_slot_t slot = slot_;
        slot.width = c.width;
        slot.height = c.height;
        slot.pixels = c.pixels ? pixels_.data() : nullptr;
        vask_vector3_t position = kUntouched, rotation = kUntouched;
        EXPECT_EQ(vask_headpose(&slot, 65, &position, &rotation), VASK_ERROR_INTERNAL);
        expect_untouched(position);
        expect_untouched(rotation);
    }
    vask_vector3_t v = kUntouched;
    EXPECT_EQ(vask_headpose(nullptr, 65, &v, &v), VASK_ERROR_INTERNAL);
    // One null argument at a time, with the rest valid, so each pointer needs its own check.
    EXPECT_EQ(vask_headpose(&slot_, 65, nullptr, &v), VASK_ERROR_INTERNAL);
    EXPECT_EQ(vask_headpose(&slot_, 65, &v, nullptr), VASK_ERROR_INTERNAL);
    // Covers the table and the null arguments together, since this test makes no call that should
    // reach the kit.
    EXPECT_EQ(script_.process_calls, 0);
}

// Head-pose threads of several devices share the one kit: no image's tracking may
// interleave with another's reading of the results.
TEST_F(Vask, ThreadsNeverShareTheKitAtOnce) {
    script_.yaw = -20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Capturing by reference is fine because the threads are joined before the captured
        // variables go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                vask_vector3_t position{}, rotation{};
                if (vask_headpose(&slot_, 30, &position, &rotation) != 0) failures.fetch_add(1);
            }
        });
    }
    // Must come before the counters are read, and before the vector is destroyed: destroying a
    // joinable std::thread ends the program.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(script_.overlaps.load(), 0);
}

// --- Camera offset --------------------------------------------------------------------

TEST(VaskOffset, SerialNumberChoosesTheCameraOffset) {
    // Only the start of the serial number counts, so "KV5A31234" is treated like "KV5A3" and
    // whatever follows the fifth character is ignored.
    const char* const wide[] = {"KV5A1", "KV5A2",     "KV5A3",        "KV5A4", "KV5A5",
                                "KV5A6", "KV5A7",     "KV5A8",        "KV5A9", "KV5B1",
                                "KV5A3", "KV5A31234", "KV5B1-000042", "KV5A9x"};
    for (const char* serial : wide) EXPECT_EQ(vask_camera_x_offset_mm(serial), 65) << serial;
    // Near misses take the smaller offset: a digit just outside the ranges, lower case, a serial
    // that is too short, and a match that does not begin at the first character.
    const char* const narrow[] = {"KV5A0", "KV5B2", "KV5C1",  "kv5a1",  "KV5A",
                                  "KV5",   "",      " KV5A1", "XKV5A1", "KV6A1"};
    for (const char* serial : narrow) EXPECT_EQ(vask_camera_x_offset_mm(serial), 30) << serial;
    EXPECT_EQ(vask_camera_x_offset_mm(nullptr), 30);
}

// --- Start ----------------------------------------------------------------------------

struct Logged {
    std::vector<std::string> lines;
};

void collect(void* user, const char* text) {
    // emplace_back copies the text into a string, so the test does not depend on how long the
    // sink's argument lives.
    static_cast<Logged*>(user)->lines.emplace_back(text);
}

std::string executable_directory() {
    char path[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for the one written below. On failure
    // the function returns an empty string.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

// Must match the whole line. The source line number is left open, but renaming the source file or
// vask_initialize breaks the match.
const std::regex kErrorLine(
    R"(vask_linux\.cpp\(\d+\): error "VASK_ERROR_INTERNAL" \(00000002\) in function "vask_initialize")");

TEST_F(Vask, StartsTheKitFromTheModelDirectoryAndSmoothes) {
    Logged logged;
    const vask_log_sink_t sink = {collect, &logged};
    ASSERT_EQ(vask_initialize(&sink), 0);
    EXPECT_EQ(script_.init_calls, 1);
    // The trailing slash is part of what the kit is handed.
    EXPECT_EQ(script_.model_directory, executable_directory() + "/model/");
    EXPECT_EQ(script_.smooth_calls, 1);
    EXPECT_TRUE(script_.smooth_value);
    EXPECT_TRUE(logged.lines.empty());
    // Every module instance starts it again.
    ASSERT_EQ(vask_initialize(nullptr), 0);
    EXPECT_EQ(script_.init_calls, 2);
    EXPECT_EQ(vask_terminate(), 0);
}

// Only result 1 counts as started: 2 is refused just like 0, and an exception ends in the same
// error code instead of leaving vask_initialize.
TEST_F(Vask, KitThatDoesNotStartGivesTheErrorLine) {
    struct Case {
        const char* name;
        int result;
        bool throws;
    };
    const Case cases[] = {{"result 0", 0, false}, {"result 2", 2, false}, {"throws", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_.init_result = c.result;
        script_.init_throws = c.throws;
        // The script lives through the whole loop, so the count is cleared for the check below.
        script_.smooth_calls = 0;
        Logged logged;
        const vask_log_sink_t sink = {collect, &logged};
        EXPECT_EQ(vask_initialize(&sink), VASK_ERROR_INTERNAL);
        // An assertion, because the next line reads the first entry.
        ASSERT_EQ(logged.lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(logged.lines[0], kErrorLine)) << logged.lines[0];
        EXPECT_EQ(script_.smooth_calls, 0);
        // No sink, or one without a function: the same result and nothing written.
        EXPECT_EQ(vask_initialize(nullptr), VASK_ERROR_INTERNAL);
        // The user pointer is valid here, so only the missing function can be the reason that
        // nothing is added to the log.
        const vask_log_sink_t empty = {nullptr, &logged};
        EXPECT_EQ(vask_initialize(&empty), VASK_ERROR_INTERNAL);
        EXPECT_EQ(logged.lines.size(), 1u);
    }
}

// --- The real kit ---------------------------------------------------------------------

// The test executable has no model directory beside it: the real kit does not start.
TEST(VaskRealKit, NoModelBesideTheExecutableGivesTheErrorLine) {
    // With a model in place the real kit could start, and the expected failure would not occur.
    if (access((executable_directory() + "/model/" + kFaceKitModelFile).c_str(), F_OK) == 0)
        GTEST_SKIP() << "a model lies beside the test executable";
    Logged logged;
    const vask_log_sink_t sink = {collect, &logged};
    EXPECT_EQ(vask_initialize(&sink), VASK_ERROR_INTERNAL);
    ASSERT_EQ(logged.lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(logged.lines[0], kErrorLine)) << logged.lines[0];
}

// The photograph through the component: the kit's own reading, turned into the engine's
// frame, and no face in an image without one.
TEST(VaskRealKit, PhotographGivesThePoseInTheEnginesFrame) {
    // Starts the kit directly because the model lies in KV5_MODEL_DIR and not beside the
    // executable, where vask_initialize looks. This also leaves smoothing off, which
    // vask_initialize would switch on.
    ASSERT_EQ(ULS_TrackerInit(KV5_MODEL_DIR), 1);
    ULS_SetSmooth(false);
    cv::Mat face = face_kit_test::load_pgm(KV5_FACE_DATA_DIR "/astronaut_face.pgm");
    ASSERT_FALSE(face.empty());
    vask_image_slot_t slot{};
    slot.width = face.cols;
    slot.height = face.rows;
    // The slot is given no row stride, so the rows of the image must lie back to back with one
    // byte per pixel.
    slot.pixels = face.data;
    vask_vector3_t position = kUntouched, rotation = kUntouched;
    ASSERT_EQ(vask_headpose(&slot, 65, &position, &rotation), 0);
    float x = 0, y = 0, z = 0;
    // Reads the result the kit still holds from the call above, so no other image may be tracked
    // in between.
    ULS_GetHead3DPosition(x, y, z);
    // Despite their names, the getters are treated as returning degrees: the factor is pi / 180.
    EXPECT_FLOAT_EQ(rotation.x, -ULS_GetPitchRadians() * 0.017453292f);
    EXPECT_FLOAT_EQ(rotation.y, -ULS_GetYawRadians() * 0.017453292f);
    EXPECT_FLOAT_EQ(rotation.z, ULS_GetRollRadians() * 0.017453292f);
    EXPECT_FLOAT_EQ(position.x, 65.0f - 10.0f * x);
    EXPECT_FLOAT_EQ(position.y, -10.0f * y);
    EXPECT_FLOAT_EQ(position.z, 10.0f * z);
    // Nearly frontal, some 30 cm in front of the camera.
    for (float r : {rotation.x, rotation.y, rotation.z}) EXPECT_LT(std::fabs(r), 0.26f);
    EXPECT_GT(position.z, 200.0f);
    EXPECT_LT(position.z, 600.0f);

    // Same size as the photograph, so only the pixel pointer in the slot has to change.
    cv::Mat blank = face_kit_test::without_face(face.cols, face.rows);
    slot.pixels = blank.data;
    // The successful call overwrote the markers, so they are set again before the failing one.
    position = kUntouched;
    rotation = kUntouched;
    EXPECT_EQ(vask_headpose(&slot, 65, &position, &rotation), VASK_ERROR_INTERNAL);
    expect_untouched(position);
    expect_untouched(rotation);
}

}  // namespace

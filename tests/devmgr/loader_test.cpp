// Module loader: binding, refusals, forwarding through the wrappers, device wrappers.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/platform_module.h"
#include "fake_module_control.h"
#include "loader_fixture.h"

using loader_test::LogCapture;
using loader_test::ScratchDir;

namespace {

// One device list callback as it arrived. The data is copied by value so that it can be read after
// the callback has returned, while the two handles are kept to compare identities.
struct Report {
    platmod_t* instance;
    platmod_device_t* device;
    platmod_device_list_changed_data_t data;
};

// Owns one loader instance and records what it calls back. create hands out this as the user
// pointer of its callbacks, so a Harness must stay in place while the instance lives. The mutex
// guards reports; the log has a lock of its own and may be used while the mutex is held.
struct Harness {
    LogCapture log;
    std::mutex mutex;
    std::vector<Report> reports;
    platmod_t* instance = nullptr;

    static void on_log(platmod_log_level_t level, const char* text, void* user) {
        static_cast<Harness*>(user)->log.add(level, text);
    }
    static void on_list(platmod_t* instance, platmod_device_t* device,
                        const platmod_device_list_changed_data_t* data, void* user) {
        auto* self = static_cast<Harness*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The callback can run inside create, before the caller has seen the instance handle, so
        // the handle passed in is recorded too.
        self->reports.push_back(Report{instance, device, *data});
    }
    // A fixed clock, so that a test can recognise a timestamp taken from this callback.
    static int64_t on_timestamp(void*) { return 4242; }

    platmod_error_t create(const char* path) {
        return platmod_create(path, on_list, this, 1, on_log, this, on_timestamp, this, &instance);
    }
    // Searches from the newest report back, so a device that was reported again yields its latest
    // handle. A removed device is still found, and an unknown url gives nullptr. It takes the
    // mutex itself, so the caller must not hold it.
    platmod_device_t* device_of(const std::string& url) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
            if (url == it->data.url) return it->device;
        }
        return nullptr;
    }
    ~Harness() {
        // The destructor body runs before the members are destroyed, so callbacks made during
        // platmod_destroy still find the log and the reports. A failed create leaves instance null
        // and nothing to destroy.
        if (instance != nullptr) platmod_destroy(instance);
    }
};

// Finds one of the fake module's own control functions in the library behind an instance. These
// are not part of the platmod interface, so they have to be looked up by name. T must match the
// real signature, since the cast cannot check it. The pointer is usable only while the library
// stays loaded.
template <typename T>
T control(platmod_t* instance, const char* name) {
    void* symbol = dlsym(platform_module_library_handle(instance), name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<T>(symbol);
}

// The environment belongs to the whole process and outlives a test, so the settings shared by most
// tests are put back here. A test that needs others has to change them before create.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZELVO_FAKE_DEVICES", "1", 1);
        // Without a gaze rate the module produces no samples of its own, so a test that pushes one
        // sample can expect exactly one.
        unsetenv("ZELVO_FAKE_GAZE_HZ");
        unsetenv("ZELVO_FAKE_CREATE_ERROR");
    }
};

// Url of the single device that the module reports with the settings from SetUp; the control
// functions address the device by it.
const char* kUrl = "fake://device/0";

// Collects copies of the samples of one stream. There is no lock, so it suits only samples pushed
// from the test's own thread, where the callback has run by the time the push returns.
template <typename Sample>
struct Received {
    std::vector<Sample> samples;
    static void on(const Sample* sample, void* user) {
        static_cast<Received*>(user)->samples.push_back(*sample);
    }
};

}  // namespace

TEST_F(LoaderTest, SignedFakeLoadsAndEveryFunctionReachesTheModule) {
    Harness h;
    ASSERT_EQ(h.create(ZELVO_FAKE_MODULE), PLATMOD_ERROR_NO_ERROR) << h.log.all();
    ASSERT_NE(h.instance, nullptr);
    EXPECT_EQ(platmod_get_api_version(), 1);
    EXPECT_STREQ(platform_module_library_path(h.instance), ZELVO_FAKE_MODULE);
    // The module's own log line reached the caller's log callback.
    EXPECT_EQ(h.log.count("fake module created"), 1) << h.log.all();

    // The device found inside create arrived with the engine's record and a wrapper.
    ASSERT_EQ(h.reports.size(), 1u);
    // The device was reported during create, yet the handle in that report is already the one
    // create returned.
    EXPECT_EQ(h.reports[0].instance, h.instance);
    EXPECT_EQ(h.reports[0].data.type, PLATMOD_DEVICE_ADDED);
    // The time comes from on_timestamp, which shows that the module reaches the caller's clock.
    EXPECT_EQ(h.reports[0].data.timestamp_us, 4242);
    EXPECT_STREQ(h.reports[0].data.info.serial_number, "FAKE-0000");
    platmod_device_t* device = h.reports[0].device;
    ASSERT_NE(device, nullptr);

    EXPECT_EQ(platmod_set_fw_upgrade_allowed(h.instance, 0), PLATMOD_ERROR_NO_ERROR);
    // Reads the value back inside the module, so a wrapper that returned success without
    // forwarding would fail.
    EXPECT_EQ(control<fake_module_void_fn>(h.instance, "fake_module_fw_upgrade_allowed")(), 0);

    // The area is read first so that only one field changes. 12.5 is exact in binary, so it can be
    // compared with == after the round trip.
    platmod_display_area_t area{};
    ASSERT_EQ(platmod_get_display_area(device, &area), PLATMOD_ERROR_NO_ERROR);
    area.top_left_x = 12.5f;
    ASSERT_EQ(platmod_set_display_area(device, &area), PLATMOD_ERROR_NO_ERROR);
    platmod_display_area_t again{};
    ASSERT_EQ(platmod_get_display_area(device, &again), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(again.top_left_x, 12.5f);

    const char blob[] = "calibration bytes";
    // sizeof counts the final NUL, so 18 bytes go in and the same 18 must come out.
    ASSERT_EQ(platmod_calibration_apply(device, blob, sizeof blob), PLATMOD_ERROR_NO_ERROR);
    std::string retrieved;
    // The length comes with the data, so the NUL inside the blob does not cut the copy short.
    auto receiver = [](const void* data, size_t size, void* user) {
        static_cast<std::string*>(user)->assign(static_cast<const char*>(data), size);
    };
    ASSERT_EQ(platmod_calibration_retrieve(device, receiver, &retrieved), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(retrieved, std::string(blob, sizeof blob));

    // Every stream: subscribe through the wrapper, push in the module, receive, unsubscribe.
    auto subscribed =
        control<fake_module_is_subscribed_fn>(h.instance, "fake_module_is_subscribed");
    Received<platmod_gaze_point_t> gaze;
    ASSERT_EQ(platmod_gaze_point_subscribe(device, Received<platmod_gaze_point_t>::on, &gaze),
              PLATMOD_ERROR_NO_ERROR);
    // Asks the module itself, not the wrapper, whether the subscription has arrived.
    EXPECT_EQ(subscribed(kUrl, PLATMOD_STREAM_GAZE_POINT), 1);
    // A second subscription is refused and leaves the first one in force, as the single sample
    // below confirms.
    EXPECT_EQ(platmod_gaze_point_subscribe(device, Received<platmod_gaze_point_t>::on, &gaze),
              PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    platmod_gaze_point_t g{77, 1, 0.25f, 0.75f};
    // The push returns 0 when a subscriber received the sample and 1 when nobody is subscribed, as
    // the same call shows after the unsubscribe.
    EXPECT_EQ(control<fake_module_push_gaze_point_fn>(h.instance, "fake_module_push_gaze_point")(
                  kUrl, &g),
              0);
    ASSERT_EQ(gaze.samples.size(), 1u);
    EXPECT_EQ(gaze.samples[0].timestamp_us, 77);
    EXPECT_EQ(gaze.samples[0].y, 0.75f);
    ASSERT_EQ(platmod_gaze_point_unsubscribe(device), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribed(kUrl, PLATMOD_STREAM_GAZE_POINT), 0);
    EXPECT_EQ(control<fake_module_push_gaze_point_fn>(h.instance, "fake_module_push_gaze_point")(
                  kUrl, &g),
              1);

    // Presence arrives as separate arguments, not as one record, so Received does not fit. The
    // start value -1 cannot be mistaken for the pushed status 2.
    struct Presence {
        int status = -1;
        int64_t ts = 0;
    } presence;
    // A lambda without captures converts to a plain function pointer, so its state has to travel
    // through user.
    auto on_presence = [](platmod_user_presence_status_t status, int64_t ts, void* user) {
        static_cast<Presence*>(user)->status = status;
        static_cast<Presence*>(user)->ts = ts;
    };
    ASSERT_EQ(platmod_user_presence_subscribe(device, on_presence, &presence),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(control<fake_module_push_user_presence_fn>(
                  h.instance, "fake_module_push_user_presence")(kUrl, 2, 99),
              0);
    EXPECT_EQ(presence.status, 2);
    EXPECT_EQ(presence.ts, 99);
    EXPECT_EQ(platmod_user_presence_unsubscribe(device), PLATMOD_ERROR_NO_ERROR);

    Received<platmod_head_pose_t> pose;
    ASSERT_EQ(platmod_head_pose_subscribe(device, Received<platmod_head_pose_t>::on, &pose),
              PLATMOD_ERROR_NO_ERROR);
    platmod_head_pose_t p{};
    p.rotation_z = 1.5f;
    EXPECT_EQ(
        control<fake_module_push_head_pose_fn>(h.instance, "fake_module_push_head_pose")(kUrl, &p),
        0);
    ASSERT_EQ(pose.samples.size(), 1u);
    EXPECT_EQ(pose.samples[0].rotation_z, 1.5f);
    EXPECT_EQ(platmod_head_pose_unsubscribe(device), PLATMOD_ERROR_NO_ERROR);

    Received<platmod_wearable_t> wearable;
    ASSERT_EQ(platmod_wearable_subscribe(device, Received<platmod_wearable_t>::on, &wearable),
              PLATMOD_ERROR_NO_ERROR);
    platmod_wearable_t w{};
    // Sets one element in a nested part and one near the other fields, so the copy is tested in
    // more than one place.
    w.right.point[1] = 3.0f;
    w.second_extra_vector[2] = 4.0f;
    EXPECT_EQ(
        control<fake_module_push_wearable_fn>(h.instance, "fake_module_push_wearable")(kUrl, &w),
        0);
    ASSERT_EQ(wearable.samples.size(), 1u);
    // Compares the whole record, so the fields left at zero have to arrive unchanged as well.
    EXPECT_EQ(std::memcmp(&wearable.samples[0], &w, sizeof w), 0);
    EXPECT_EQ(platmod_wearable_unsubscribe(device), PLATMOD_ERROR_NO_ERROR);

    Received<platmod_advanced_gaze_t> advanced;
    ASSERT_EQ(
        platmod_advanced_gaze_subscribe(device, Received<platmod_advanced_gaze_t>::on, &advanced),
        PLATMOD_ERROR_NO_ERROR);
    platmod_advanced_gaze_t a{};
    a.left.value = 0xabcdef;
    EXPECT_EQ(control<fake_module_push_advanced_gaze_fn>(
                  h.instance, "fake_module_push_advanced_gaze")(kUrl, &a),
              0);
    ASSERT_EQ(advanced.samples.size(), 1u);
    EXPECT_EQ(advanced.samples[0].left.value, 0xabcdefu);
    EXPECT_EQ(platmod_advanced_gaze_unsubscribe(device), PLATMOD_ERROR_NO_ERROR);

    // The callback is valid but never runs. With a null one the call would be refused for its
    // argument and would not get as far as NOT_SUPPORTED.
    auto on_pose2 = [](const void*, void*) {};
    EXPECT_EQ(platmod_head_pose2_subscribe(device, on_pose2, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_head_pose2_unsubscribe(device), PLATMOD_ERROR_NOT_SUPPORTED);

    EXPECT_EQ(platmod_destroy(h.instance), PLATMOD_ERROR_NO_ERROR);
    // Cleared so that the Harness destructor does not destroy the same instance again.
    h.instance = nullptr;
}

TEST_F(LoaderTest, ForwardersCheckTheirArguments) {
    Harness h;
    ASSERT_EQ(h.create(ZELVO_FAKE_MODULE), PLATMOD_ERROR_NO_ERROR) << h.log.all();
    // The cases below need a valid handle, so that the argument under test is the only wrong one.
    platmod_device_t* device = h.device_of(kUrl);
    ASSERT_NE(device, nullptr);
    // One refused call and the message it has to log. A null handle is refused silently, while a
    // bad argument on a valid device produces one line.
    struct Case {
        const char* line;  // nullptr: refused without a line
        std::function<platmod_error_t()> call;
    };
    platmod_display_area_t area{};
    // Gives a pointer that is not null, so the refusal with size 0 can come only from the size.
    const char byte = 1;
    const Case cases[] = {
        {nullptr, [&] { return platmod_get_display_area(nullptr, &area); }},
        {nullptr, [&] { return platmod_set_fw_upgrade_allowed(nullptr, 1); }},
        {nullptr, [&] { return platmod_gaze_point_unsubscribe(nullptr); }},
        {nullptr, [&] { return platmod_destroy(nullptr); }},
        {"Parameter 'display_area' was NULL.",
         [&] { return platmod_get_display_area(device, nullptr); }},
        {"Parameter 'display_area' was NULL.",
         [&] { return platmod_set_display_area(device, nullptr); }},
        {"Parameter 'receiver' was NULL.",
         [&] { return platmod_calibration_retrieve(device, nullptr, nullptr); }},
        {"Parameter 'data' was NULL.",
         [&] { return platmod_calibration_apply(device, nullptr, 4); }},
        {"Parameter 'size' was 0.", [&] { return platmod_calibration_apply(device, &byte, 0); }},
        {"Parameter 'callback' was NULL.",
         [&] { return platmod_gaze_point_subscribe(device, nullptr, nullptr); }},
        {"Parameter 'callback' was NULL.",
         [&] { return platmod_user_presence_subscribe(device, nullptr, nullptr); }},
        {"Parameter 'callback' was NULL.",
         [&] { return platmod_head_pose_subscribe(device, nullptr, nullptr); }},
        {"Parameter 'callback' was NULL.",
         [&] { return platmod_head_pose2_subscribe(device, nullptr, nullptr); }},
        {"Parameter 'callback' was NULL.",
         [&] { return platmod_wearable_subscribe(device, nullptr, nullptr); }},
        {"Parameter 'callback' was NULL.",
         [&] { return platmod_advanced_gaze_subscribe(device, nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        // Create has already logged, so each case is judged by the lines it adds.
        size_t before = h.log.lines.size();
        EXPECT_EQ(c.call(), PLATMOD_ERROR_INVALID_PARAMETER) << (c.line ? c.line : "null handle");
        // Has to be an ASSERT: the code below reads the last line and would look at an older one
        // if nothing had been added.
        ASSERT_EQ(h.log.lines.size(), before + (c.line ? 1 : 0)) << h.log.all();
        if (c.line) {
            const std::string& text = h.log.lines.back().second;
            // The message stands in quotes within a longer line, so the quotes are part of the
            // search and stop a longer message from matching.
            EXPECT_NE(text.find(std::string("\"") + c.line + "\""), std::string::npos) << text;
            EXPECT_EQ(text.rfind("platform_module(", 0), 0u) << text;
            EXPECT_NE(text.find(": error \""), std::string::npos) << text;
            EXPECT_EQ(h.log.lines.back().first, PLATMOD_LOG_LEVEL_ERROR);
        }
    }
    // Nothing reached the module.
    EXPECT_EQ(
        control<fake_module_is_subscribed_fn>(h.instance, "fake_module_is_subscribed")(kUrl, 0), 0);
}

TEST_F(LoaderTest, RefusalsOfCreate) {
    // One library that create has to refuse, with the result and the lines that tell why.
    struct Case {
        const char* path;
        platmod_error_t result;
        std::vector<std::pair<std::string, int>> lines;  // fragment, how often
        int could_not_be_found;                          // "could not be found" lines in all
    };
    // Declared before the table because a case keeps a pointer into this string.
    const std::string missing_file = "/nonexistent/libplatmod_none.so";
    const Case cases[] = {
        {ZELVO_FAKE_MISSING,
         PLATMOD_ERROR_VERSION_MISMATCH,
         {{std::string(
               "[FATAL] platmod_wearable_unsubscribe function could not be found in library ") +
               ZELVO_FAKE_MISSING,
           1}},
         1},
        {ZELVO_FAKE_MISSING_TWO,
         PLATMOD_ERROR_VERSION_MISMATCH,
         {{"[FATAL] platmod_head_pose2_subscribe function could not be found in library", 1},
          {"[FATAL] platmod_advanced_gaze_unsubscribe function could not be found in library", 1}},
         2},
        {ZELVO_FAKE_APIV2,
         PLATMOD_ERROR_VERSION_MISMATCH,
         {{std::string("library ") + ZELVO_FAKE_APIV2 + " unsupported api version 2", 1}},
         0},
        {ZELVO_FAKE_CREATE_FAILS,
         PLATMOD_ERROR_INTERNAL,
         {{std::string("[FATAL] platmod could not be created in library ") +
               ZELVO_FAKE_CREATE_FAILS + " : PLATMOD_ERROR_INTERNAL",
           1}},
         0},
        {missing_file.c_str(),
         PLATMOD_ERROR_NOT_AVAILABLE,
         {{"[FATAL] library " + missing_file + " could not be loaded : ", 1},
          {"dlopen of " + missing_file + " failed : ", 1}},
         0},
    };
    // Each case gets a new Harness, so counts and reports cannot carry over from the one before.
    for (const Case& c : cases) {
        Harness h;
        EXPECT_EQ(h.create(c.path), c.result) << c.path;
        // A failed create must leave the caller's handle null, which the Harness destructor also
        // relies on.
        EXPECT_EQ(h.instance, nullptr);
        for (const auto& line : c.lines) {
            EXPECT_EQ(h.log.count(line.first), line.second) << line.first << "\n" << h.log.all();
        }
        // The total catches functions reported missing beyond those listed. With two functions
        // missing it must be 2, so the search goes on after the first gap.
        EXPECT_EQ(h.log.count("could not be found"), c.could_not_be_found) << h.log.all();
        // A device reported inside a create that then failed never reaches the caller.
        EXPECT_TRUE(h.reports.empty()) << c.path;
    }
    {
        Harness h;
        EXPECT_EQ(h.create(nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
        // "(nil)" is how glibc prints a null pointer with %p. The second pointer is the address of
        // h.instance and so starts with 0x.
        EXPECT_EQ(h.log.count("Invalid parameter : library_path = (nil) platmod = 0x"), 1)
            << h.log.all();
        // Here the library is good and only the place for the result is null, so the refusal does
        // not depend on the path.
        EXPECT_EQ(platmod_create(ZELVO_FAKE_MODULE, Harness::on_list, &h, 0, Harness::on_log, &h,
                                 nullptr, nullptr, nullptr),
                  PLATMOD_ERROR_INVALID_PARAMETER);
    }
}

TEST_F(LoaderTest, ApiVersionWarningIsLoggedAtWarningLevel) {
    Harness h;
    EXPECT_EQ(h.create(ZELVO_FAKE_APIV2), PLATMOD_ERROR_VERSION_MISMATCH);
    // The table test counts lines at any level; this one also pins the level passed to the
    // callback and, below, the word in the text.
    EXPECT_EQ(h.log.count("unsupported api version 2", PLATMOD_LOG_LEVEL_WARNING), 1)
        << h.log.all();
    EXPECT_EQ(h.log.count(": warning \""), 1) << h.log.all();
}

TEST_F(LoaderTest, DeviceKeepsOneWrapperAcrossRemoveAndAddAndTableGrows) {
    // Starts without devices, so every report below comes from the test and its index can be
    // predicted.
    setenv("ZELVO_FAKE_DEVICES", "0", 1);
    Harness h;
    ASSERT_EQ(h.create(ZELVO_FAKE_MODULE), PLATMOD_ERROR_NO_ERROR) << h.log.all();
    auto add = control<fake_module_add_device_fn>(h.instance, "fake_module_add_device");
    auto remove = control<fake_module_url_fn>(h.instance, "fake_module_remove_device");
    // The last argument is the readiness: the second add passes 3 and its report carries 3.
    ASSERT_EQ(add("fake://x", "S1", 5), 0);
    platmod_device_t* first = h.device_of("fake://x");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(remove("fake://x"), 0);
    ASSERT_EQ(add("fake://x", "S1", 3), 0);
    ASSERT_EQ(h.reports.size(), 3u);
    EXPECT_EQ(h.reports[1].data.type, PLATMOD_DEVICE_REMOVED);
    // Removal does not retire the wrapper. The same url gets the same pointer back when it
    // returns, so a handle kept by the caller stays meaningful.
    EXPECT_EQ(h.reports[1].device, first);
    EXPECT_EQ(h.reports[2].device, first);
    EXPECT_EQ(h.reports[2].data.readiness, 3);

    // Forty devices: past the first table size, each with its own stable wrapper.
    std::vector<platmod_device_t*> wrappers;
    // Each wrapper is taken directly after its add, while the table is still growing. The checks
    // further down show that these early pointers stay in use.
    for (int i = 0; i < 40; ++i) {
        std::string url = "fake://many/" + std::to_string(i);
        ASSERT_EQ(add(url.c_str(), "S", 5), 0);
        wrappers.push_back(h.device_of(url));
    }
    for (size_t i = 0; i < wrappers.size(); ++i) {
        // Compares every pair, 40 * 39 / 2 = 780 in all, so two devices sharing a wrapper cannot
        // go unnoticed.
        for (size_t j = i + 1; j < wrappers.size(); ++j) ASSERT_NE(wrappers[i], wrappers[j]);
    }
    auto set_readiness =
        control<fake_module_set_readiness_fn>(h.instance, "fake_module_set_readiness");
    // Device 3 was added early, so its unchanged pointer shows that growth did not move or replace
    // existing wrappers.
    ASSERT_EQ(set_readiness("fake://many/3", 7), 0);
    EXPECT_EQ(h.reports.back().device, wrappers[3]);
    EXPECT_EQ(h.reports.back().data.type, PLATMOD_DEVICE_CHANGED);

    // The wrapper forwards to its own module device.
    platmod_display_area_t area{};
    EXPECT_EQ(platmod_get_display_area(wrappers[39], &area), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(remove("fake://many/39"), 0);
    // The handle may still be used after the device has gone: the call fails with an error and
    // does not touch freed memory.
    EXPECT_EQ(platmod_get_display_area(wrappers[39], &area), PLATMOD_ERROR_CONNECTION_FAILED);
}

TEST_F(LoaderTest, StringsFromTheModuleAreTerminated) {
    Harness h;
    ASSERT_EQ(h.create(ZELVO_FAKE_MODULE), PLATMOD_ERROR_NO_ERROR) << h.log.all();
    platmod_device_list_changed_data_t raw;
    // Fills every byte, so no string in the record has a terminator. The other fields,
    // stream_count among them, hold the same fill unless they are set below.
    std::memset(&raw, 'A', sizeof raw);
    raw.type = PLATMOD_DEVICE_CHANGED;
    // Marks the info part as present, as its strings are checked too.
    raw.info_valid = 1;
    auto report_raw = control<fake_module_report_raw_fn>(h.instance, "fake_module_report_raw");
    ASSERT_EQ(report_raw(kUrl, &raw), 0);
    // Refers to an element of the vector, so it is valid only until another report is added.
    const platmod_device_list_changed_data_t& got = h.reports.back().data;
    // A length of one less than the array means that just the last byte was replaced by the NUL
    // and the rest was kept.
    EXPECT_EQ(strlen(got.url), sizeof got.url - 1);
    EXPECT_EQ(strlen(got.info.serial_number), sizeof got.info.serial_number - 1);
    EXPECT_EQ(strlen(got.info.model), sizeof got.info.model - 1);
    EXPECT_EQ(strlen(got.info.generation), sizeof got.info.generation - 1);
    EXPECT_EQ(strlen(got.info.firmware_version), sizeof got.info.firmware_version - 1);
    EXPECT_EQ(strlen(got.info.extra_info), sizeof got.info.extra_info - 1);
    // The record's own url is nothing but fill, yet the report still leads to the wrapper of the
    // device addressed by kUrl.
    EXPECT_EQ(h.reports.back().device, h.reports.front().device);
}

TEST_F(LoaderTest, LongLibraryPathIsCutInTheRecord) {
    Harness h;
    // 13 + 400 + 3 = 416 characters, well above what the record keeps.
    std::string path = "/nonexistent/" + std::string(400, 'p') + ".so";
    EXPECT_EQ(h.create(path.c_str()), PLATMOD_ERROR_NOT_AVAILABLE);
    // 259 characters remain: the 13 of the directory and 246 letters, without the suffix. The
    // search continues right after them, so a longer or shorter cut would not match.
    std::string cut = path.substr(0, 259);
    EXPECT_EQ(h.log.count("[FATAL] library " + cut + " could not be loaded"), 1) << h.log.all();
}

// The descriptor, not the path, decides what is loaded; the path names it in every line.
class LoaderFdTest : public LoaderTest {
protected:
    // Releases the extra reference when an ASSERT leaves the test early. On the normal path the
    // test closes it and sets the pointer to null, so it is not closed twice.
    void TearDown() override {
        if (resident_ != nullptr) dlclose(resident_);
    }
    void* resident_ = nullptr;
};

TEST_F(LoaderFdTest, CreateFromDescriptorLoadsTheOpenFile) {
    ScratchDir dir;
    std::string path = dir.stage(ZELVO_FAKE_MODULE);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Swap another module in under the same path after the descriptor was opened.
    std::string other = dir.path() + "/other.so";
    loader_test::write_file(other, loader_test::read_file(ZELVO_FAKE_APIV2));
    // The open descriptor keeps the first file alive although its name now belongs to another
    // module.
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    {
        Harness h;
        // The module now at the path would give VERSION_MISMATCH, so success means that the
        // descriptor's file was loaded.
        ASSERT_EQ(platmod_create_from_fd(fd, path.c_str(), Harness::on_list, &h, 0, Harness::on_log,
                                         &h, nullptr, nullptr, &h.instance),
                  PLATMOD_ERROR_NO_ERROR)
            << h.log.all();
        EXPECT_STREQ(platform_module_library_path(h.instance), path.c_str());
        EXPECT_EQ(h.reports.size(), 1u);
    }
    // Keep the first module resident past its record, as the dynamic loader may do on its own.
    char own_name[64];
    // For descriptor 5 this gives /proc/self/fd/5, the name by which Linux lets a process open its
    // own descriptor again.
    snprintf(own_name, sizeof own_name, "/proc/self/fd/%d", fd);
    {
        Harness h;
        ASSERT_EQ(platmod_create_from_fd(fd, path.c_str(), Harness::on_list, &h, 0, Harness::on_log,
                                         &h, nullptr, nullptr, &h.instance),
                  PLATMOD_ERROR_NO_ERROR);
        // RTLD_NOLOAD loads nothing: it returns a handle only if the library is already in the
        // process and adds a reference to it. That reference keeps the module loaded after this
        // Harness has gone.
        resident_ = dlopen(own_name, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(resident_, nullptr);
    }
    // Frees the number. open takes the lowest free one, so the next descriptor is likely to have
    // the same /proc name as the module still resident.
    close(fd);
    // The path now holds the version-2 module: a load of the new file, through a descriptor that
    // may well reuse the number, must see that file and not the one loaded before.
    for (int round = 0; round < 2; ++round) {
        int fd2 = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd2, 0);
        Harness h;
        // The resident module would be accepted, so the mismatch shows that the new file was
        // examined. The second round repeats this after a load that has already failed once.
        EXPECT_EQ(platmod_create_from_fd(fd2, path.c_str(), Harness::on_list, &h, 0,
                                         Harness::on_log, &h, nullptr, nullptr, &h.instance),
                  PLATMOD_ERROR_VERSION_MISMATCH);
        EXPECT_EQ(h.log.count("library " + path + " unsupported api version 2"), 1) << h.log.all();
        // The descriptor's name is an internal detail; messages have to use the path the caller
        // gave.
        EXPECT_EQ(h.log.count("/proc/self/fd"), 0) << h.log.all();
        close(fd2);
    }
    dlclose(resident_);
    // Tells TearDown that the reference has already been given back.
    resident_ = nullptr;
    Harness h;
    // A negative descriptor is refused as a bad parameter, not reported as a library that failed
    // to load.
    EXPECT_EQ(platmod_create_from_fd(-1, path.c_str(), Harness::on_list, &h, 0, Harness::on_log, &h,
                                     nullptr, nullptr, &h.instance),
              PLATMOD_ERROR_INVALID_PARAMETER);
}

TEST(PlatmodContract, ErrorNames) {
    EXPECT_STREQ(string_from_platmod_error(PLATMOD_ERROR_NO_ERROR), "PLATMOD_ERROR_NO_ERROR");
    EXPECT_STREQ(string_from_platmod_error(PLATMOD_ERROR_CONNECTION_FAILED),
                 "PLATMOD_ERROR_CONNECTION_FAILED");
    // Values without a name are printed in hexadecimal: 12 becomes 0xc, and -1 shows all 32 bits
    // set.
    EXPECT_STREQ(string_from_platmod_error(static_cast<platmod_error_t>(12)),
                 "Undefined platmod error (0xc).");
    EXPECT_STREQ(string_from_platmod_error(static_cast<platmod_error_t>(-1)),
                 "Undefined platmod error (0xffffffff).");
}

// What an engine in another process relies on: configuration by environment and the FIFO.
TEST_F(LoaderTest, FakeModuleFollowsEnvironmentAndControlFifo) {
    // Declared before the Harness, so the instance is destroyed first and the FIFO is still in
    // place while it shuts down.
    ScratchDir dir;
    std::string fifo = dir.path() + "/control";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("ZELVO_FAKE_DEVICES", "3", 1);
    setenv("ZELVO_FAKE_URL_PREFIX", "sim://d", 1);
    setenv("ZELVO_FAKE_STREAMS", "0,4", 1);
    setenv("ZELVO_FAKE_READINESS", "3", 1);
    setenv("ZELVO_FAKE_GAZE_HZ", "200", 1);
    setenv("ZELVO_FAKE_CONTROL_FIFO", fifo.c_str(), 1);
    Harness h;
    // The result is kept and asserted only after the variables are unset. SetUp does not reset all
    // of them, so an early return here would pass them on to later tests.
    platmod_error_t created = h.create(ZELVO_FAKE_MODULE);
    for (const char* name : {"ZELVO_FAKE_URL_PREFIX", "ZELVO_FAKE_STREAMS", "ZELVO_FAKE_READINESS",
                             "ZELVO_FAKE_GAZE_HZ", "ZELVO_FAKE_CONTROL_FIFO"}) {
        unsetenv(name);
    }
    ASSERT_EQ(created, PLATMOD_ERROR_NO_ERROR) << h.log.all();
    {
        // From here on reports can also come from a thread of the module, so the vector is read
        // under the lock.
        std::lock_guard<std::mutex> lock(h.mutex);
        ASSERT_EQ(h.reports.size(), 3u);
        EXPECT_STREQ(h.reports[2].data.url, "sim://d2");
        EXPECT_EQ(h.reports[2].data.readiness, 3);
        EXPECT_EQ(h.reports[2].data.streams_valid, 1);
        // The list "0,4" has two entries; the second, 4, is the wearable stream.
        ASSERT_EQ(h.reports[2].data.stream_count, 2);
        EXPECT_EQ(h.reports[2].data.streams[1], PLATMOD_STREAM_WEARABLE);
    }

    // These samples arrive at the configured rate without a push from the test, so this collector
    // needs the lock that Received lacks.
    struct Gaze {
        std::mutex mutex;
        std::vector<platmod_gaze_point_t> samples;
    } gaze;
    auto on_gaze = [](const platmod_gaze_point_t* sample, void* user) {
        auto* g = static_cast<Gaze*>(user);
        std::lock_guard<std::mutex> lock(g->mutex);
        g->samples.push_back(*sample);
    };
    ASSERT_EQ(platmod_gaze_point_subscribe(h.device_of("sim://d1"), on_gaze, &gaze),
              PLATMOD_ERROR_NO_ERROR);
    // Polls every 10 ms, up to 1000 times, so a condition that never holds fails after about 10
    // seconds and does not hang. The condition takes its own locks, so the caller must hold none
    // of them.
    auto wait_for = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) usleep(10000);
        return done();
    };
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lock(gaze.mutex);
        // Several samples are required, since a single one would not show that the stream keeps
        // running.
        return gaze.samples.size() >= 3;
    }));
    {
        std::lock_guard<std::mutex> lock(gaze.mutex);
        ASSERT_FALSE(gaze.samples.empty());
        EXPECT_EQ(gaze.samples[0].validity, 1);
        EXPECT_GE(gaze.samples[0].x, 0.0f);
        EXPECT_LE(gaze.samples[0].x, 1.0f);
    }
    // gaze is declared after h and so is destroyed before it. The subscription has to end here,
    // while the callback's target still exists.
    ASSERT_EQ(platmod_gaze_point_unsubscribe(h.device_of("sim://d1")), PLATMOD_ERROR_NO_ERROR);

    int writer = -1;
    ASSERT_TRUE(wait_for([&] {
        // Opening a FIFO for writing with O_NONBLOCK fails as long as nobody has it open for
        // reading. The attempt is therefore repeated until the module's reader is there.
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    // The line of 400 letters is no command. It sits between valid ones to show that the reader
    // drops it and finds the start of the next line again.
    const std::string commands = std::string("add sim://x SER-X 4\n") + std::string(400, 'z') +
                                 "\nremove sim://d0\nreadiness sim://x 6\n";
    // The 457 bytes are below the pipe's atomic write limit on Linux, so they are not written in
    // part.
    ASSERT_EQ(write(writer, commands.data(), commands.size()),
              static_cast<ssize_t>(commands.size()));
    close(writer);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lock(h.mutex);
        // Three devices from create and one report for each of the three valid commands make 6.
        return h.reports.size() >= 6;
    })) << h.reports.size();
    // Declared after h, so the lock is released before the Harness destructor destroys the
    // instance, whose callbacks may need it.
    std::lock_guard<std::mutex> lock(h.mutex);
    // The wait accepts more than 6; this does not, so a report caused by the junk line would fail
    // here.
    ASSERT_EQ(h.reports.size(), 6u);
    EXPECT_STREQ(h.reports[3].data.url, "sim://x");
    EXPECT_STREQ(h.reports[3].data.info.serial_number, "SER-X");
    EXPECT_EQ(h.reports[3].data.type, PLATMOD_DEVICE_ADDED);
    EXPECT_STREQ(h.reports[4].data.url, "sim://d0");
    EXPECT_EQ(h.reports[4].data.type, PLATMOD_DEVICE_REMOVED);
    EXPECT_EQ(h.reports[5].data.type, PLATMOD_DEVICE_CHANGED);
    EXPECT_EQ(h.reports[5].data.readiness, 6);
}

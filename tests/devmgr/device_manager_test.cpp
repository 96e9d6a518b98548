// Device manager over the signed fake platform module: module directory rules, the device
// list and its subscribers, stream subscriptions and sample delivery.
#include "devmgr/device_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_module_control.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Upper bound for each single wait. A wait ends as soon as its condition holds, so the full 10 s
// are spent when something fails to happen.
constexpr auto kDeadline = 10s;

// Polls the condition on the calling thread, about every 2 ms, until it holds or the deadline has
// passed. No lock is held around the call, so a condition that reads data shared with the
// processing thread has to lock for itself.
bool eventually(const std::function<bool()>& condition) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        // Tested after the condition has failed, so a condition that turned true during the last
        // sleep still counts.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Keeps the name up to and including its last dot: in libplatmod_fake.so the dot is at index 15,
// so 16 characters stay and the result is libplatmod_fake.sig. In libplatmod_fake.so.1 the last
// dot is the one before the 1, which gives libplatmod_fake.so.sig. Without a dot, npos + 1 wraps
// to 0 and just sig is left.
std::string signature_name(const std::string& module_name) {
    return module_name.substr(0, module_name.rfind('.') + 1) + "sig";
}

// Keeps the log output of the device manager for later searches. The sink handed out carries the
// object's own address, so the object must stay in place and outlive the device manager that logs
// into it.
struct LogSink {
    std::mutex mutex;
    std::vector<std::string> lines;
    vds_custom_log_t sink{&LogSink::write, this};

    static void write(void* data, vds_log_level_t, const char* text) {
        auto* self = static_cast<LogSink*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Builds a std::string from the text, so the record doesn't depend on the caller's buffer
        // after the call.
        self->lines.emplace_back(text);
    }
    // Finds the part anywhere in any line logged so far. Lines are not cleared, so a match may
    // stem from an earlier step of the same test.
    bool contains(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

// One delivery as the subscriber saw it. The URL is copied into a string because the callback gets
// a bare pointer.
struct ListEvent {
    std::string url;
    devmgr_device_list_changed_type_t type;
    devmgr_device_readiness_t readiness;
};

// Records list deliveries made on the processing thread for the test thread to read; the mutex
// guards all fields. A test that wants to park the processing thread sets hold before it
// subscribes.
struct ListRecorder {
    std::mutex mutex;
    std::vector<ListEvent> events;
    // When set, the first delivery blocks until release(): keeps the processing thread busy.
    bool hold = false;
    // Set once a delivery is parked and not cleared again; tests wait for it to know that the
    // processing thread is stuck.
    bool holding = false;
    std::condition_variable cv;

    // The user pointer given at subscription is the recorder itself. The event is stored before
    // the possible wait, so a parked delivery is already visible to size and snapshot.
    static void callback(const char* url, int64_t, devmgr_device_list_changed_type_t type,
                         devmgr_device_readiness_t readiness, void* user, unsigned long) {
        auto* self = static_cast<ListRecorder*>(user);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->events.push_back({url, type, readiness});
        if (self->hold) {
            self->holding = true;
            self->cv.notify_all();
            // The wait gives up the mutex, which lets the test thread read the events while this
            // delivery is parked. The predicate sends a spurious wake-up back to waiting.
            self->cv.wait(lock, [self] { return !self->hold; });
        }
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    std::vector<ListEvent> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Clears hold under the mutex, so the parked callback can't miss the change between its check
    // and its wait. Later deliveries then pass straight through.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        cv.notify_all();
    }
};

// Collects copies of samples under a mutex. snapshot returns a copy too, so a test can check
// values without holding the lock while further samples arrive.
template <typename T>
struct SampleRecorder {
    std::mutex mutex;
    std::vector<T> samples;
    void add(const T& s) {
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(s);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
    std::vector<T> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }
};

// The presence callback hands over two plain values instead of a struct; this pairs them so that
// SampleRecorder can store them.
struct Presence {
    int status;
    int64_t timestamp_us;
};

// This and the next four callbacks cast the user pointer without a check: each must be subscribed
// with a SampleRecorder of exactly the type named in its cast.
void on_gaze(const devmgr_gaze_point_t* s, void* user, unsigned long) {
    static_cast<SampleRecorder<devmgr_gaze_point_t>*>(user)->add(*s);
}
void on_presence(int status, int64_t ts, void* user, unsigned long) {
    static_cast<SampleRecorder<Presence>*>(user)->add({status, ts});
}
void on_head_pose(const devmgr_head_pose_t* s, void* user, unsigned long) {
    static_cast<SampleRecorder<devmgr_head_pose_t>*>(user)->add(*s);
}
void on_wearable(const platmod_wearable_t* s, void* user, unsigned long) {
    static_cast<SampleRecorder<platmod_wearable_t>*>(user)->add(*s);
}
void on_advanced(const platmod_advanced_gaze_t* s, void* user, unsigned long) {
    static_cast<SampleRecorder<platmod_advanced_gaze_t>*>(user)->add(*s);
}
// The ignoring callbacks leave the user pointer untouched, so a test may pass the address of any
// variable as a mere token that tells subscribers apart.
void on_gaze_ignore(const devmgr_gaze_point_t*, void*, unsigned long) {}
void on_presence_ignore(int, int64_t, void*, unsigned long) {}
void on_head_pose_ignore(const devmgr_head_pose_t*, void*, unsigned long) {}
void on_wearable_ignore(const platmod_wearable_t*, void*, unsigned long) {}
void on_advanced_ignore(const platmod_advanced_gaze_t*, void*, unsigned long) {}

// Control functions of the fake module, resolved from the copy the device manager loaded.
struct FakeControl {
    // A reference of its own to the loaded module, held from bind to unbind.
    void* handle = nullptr;
    fake_module_add_device_fn add_device = nullptr;
    fake_module_url_fn remove_device = nullptr;
    fake_module_set_readiness_fn set_readiness = nullptr;
    fake_module_report_raw_fn report_raw = nullptr;
    fake_module_push_gaze_point_fn push_gaze = nullptr;
    fake_module_push_user_presence_fn push_presence = nullptr;
    fake_module_push_head_pose_fn push_head_pose = nullptr;
    fake_module_push_wearable_fn push_wearable = nullptr;
    fake_module_push_advanced_gaze_fn push_advanced = nullptr;
    fake_module_is_subscribed_fn is_subscribed = nullptr;
    fake_module_stream_calls_fn stream_calls = nullptr;

    // Fails when the module isn't loaded or lacks one of the control functions. In the second case
    // the handle stays open, so unbind is due after a failed bind as well.
    bool bind(const std::string& path) {
        // RTLD_NOLOAD yields a handle only for a library that is already in the process. This
        // makes bind a test of whether the device manager loaded the file, and it ties the control
        // functions to that very copy and its state. The handle still counts as a reference that
        // dlclose must give back.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle) return false;
        // dlsym returns null for an unknown name; the check of all pointers at the end catches
        // that.
        auto sym = [this](const char* name) { return dlsym(handle, name); };
        add_device = reinterpret_cast<fake_module_add_device_fn>(sym("fake_module_add_device"));
        remove_device = reinterpret_cast<fake_module_url_fn>(sym("fake_module_remove_device"));
        set_readiness =
            reinterpret_cast<fake_module_set_readiness_fn>(sym("fake_module_set_readiness"));
        report_raw = reinterpret_cast<fake_module_report_raw_fn>(sym("fake_module_report_raw"));
        push_gaze =
            reinterpret_cast<fake_module_push_gaze_point_fn>(sym("fake_module_push_gaze_point"));
        push_presence = reinterpret_cast<fake_module_push_user_presence_fn>(
            sym("fake_module_push_user_presence"));
        push_head_pose =
            reinterpret_cast<fake_module_push_head_pose_fn>(sym("fake_module_push_head_pose"));
        push_wearable =
            reinterpret_cast<fake_module_push_wearable_fn>(sym("fake_module_push_wearable"));
        push_advanced = reinterpret_cast<fake_module_push_advanced_gaze_fn>(
            sym("fake_module_push_advanced_gaze"));
        is_subscribed =
            reinterpret_cast<fake_module_is_subscribed_fn>(sym("fake_module_is_subscribed"));
        stream_calls =
            reinterpret_cast<fake_module_stream_calls_fn>(sym("fake_module_stream_calls"));
        return add_device && remove_device && set_readiness && report_raw && push_gaze &&
               push_presence && push_head_pose && push_wearable && push_advanced && is_subscribed &&
               stream_calls;
    }
    // Can be called repeatedly, since the handle is cleared. The function pointers keep their old
    // values and must not be called until the next successful bind.
    void unbind() {
        if (handle) dlclose(handle);
        handle = nullptr;
    }
    // Returns how often the module was asked to start and to stop the stream, in that order. The
    // counts begin at -1, so a call that fills in nothing can't pass for a count of zero.
    std::pair<int, int> calls(const std::string& url, int stream) {
        int subs = -1, unsubs = -1;
        stream_calls(url.c_str(), stream, &subs, &unsubs);
        return {subs, unsubs};
    }
};

// Gives each test a staging directory of its own, a log sink and at most one device manager at a
// time. A test stages module files first and creates the manager afterwards; control functions can
// be bound only once the manager has loaded the module.
class DeviceManagerTest : public ::testing::Test {
protected:
    // Also called by hand in the middle of a test to start afresh, always after TearDown.
    void SetUp() override {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/devmgr_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("ZELVO_FAKE_URL_PREFIX", "fake://dm/", 1);
        setenv("ZELVO_FAKE_DEVICES", "1", 1);
        // The environment belongs to the whole process, so a value set by an earlier test, such as
        // the create error, would otherwise carry over into this one.
        unsetenv("ZELVO_FAKE_CREATE_ERROR");
        unsetenv("ZELVO_FAKE_STREAMS");
        unsetenv("ZELVO_FAKE_GAZE_HZ");
        unsetenv("ZELVO_FAKE_CONTROL_FIFO");
    }
    // Ends the device manager before its module directory is deleted. With the error code,
    // remove_all reports a failure without throwing.
    void TearDown() override {
        destroy();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Copies the signed fake module into the staging directory under the given names.
    void stage(const std::string& module_name, const char* sig_name) {
        // The path comes from the build; the signature is expected next to the module under the
        // name signature_name derives.
        const std::string built = ZELVO_FAKE_MODULE_PATH;
        fs::copy_file(built, dir_ / module_name, fs::copy_options::overwrite_existing);
        // A null name leaves the signature out, which stages an unsigned module.
        if (sig_name) {
            fs::copy_file(signature_name(built), dir_ / sig_name,
                          fs::copy_options::overwrite_existing);
        }
    }

    // Starts the device manager on the staging directory. The module files and the environment
    // settings must be in place by now.
    void create() {
        ASSERT_EQ(devmgr_create(&dm_, 1, &log_.sink, dir_str()), 1);
        count_steps();
    }
    // Kept apart from create for tests that call devmgr_create themselves; settled needs the
    // counter running. The lambda captures nothing, so it converts to the plain function pointer,
    // and the counter travels as the user pointer.
    void count_steps() {
        devmgr_set_step_done_callback(
            dm_, [](void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }, &steps_);
    }
    // Waits until a processing step that began after this call has ended: whatever the device
    // manager had to deliver when it was called has been delivered by then. (The step running
    // at the call may have taken its snapshot before, so it takes the end of the next one.)
    bool settled() {
        // With 5 steps counted, the sixth may be the one already running now, so the wait is for
        // 7. Using the difference makes the counter's earlier value irrelevant.
        const int start = steps_.load();
        return eventually([&] { return steps_.load() >= start + 2; });
    }
    // The order matters: the device count is set before the manager is created, and bind comes
    // last because it finds only a module that is already loaded. With 0 devices the module is
    // loaded but starts with an empty list.
    void create_with_fake(int devices = 1) {
        setenv("ZELVO_FAKE_DEVICES", std::to_string(devices).c_str(), 1);
        stage("libplatmod_fake.so", "libplatmod_fake.sig");
        create();
        ASSERT_TRUE(fake_.bind((dir_ / "libplatmod_fake.so").string()));
    }
    // The manager goes first, while the handle in fake_ still keeps the module mapped. Both parts
    // tolerate being done already, so a test may call this before TearDown does.
    void destroy() {
        if (dm_) devmgr_destroy(dm_);
        dm_ = nullptr;
        fake_.unbind();
    }
    // The string is kept in a member because the returned pointer must outlive this call; the next
    // call assigns it anew.
    const char* dir_str() {
        dir_string_ = dir_.string();
        return dir_string_.c_str();
    }

    // Subscribes a recorder and waits for the replay of the expected number of devices.
    std::vector<std::string> join(ListRecorder& rec, size_t expected) {
        // Callback, user pointer and number together identify a subscription: a second call with
        // the same three is refused, and unsubscribing takes the same three.
        EXPECT_EQ(devmgr_device_list_changes_subscribe(dm_, ListRecorder::callback, &rec, 7), 1);
        // With 0 expected this holds at once and waits for nothing, so a test that wants to prove
        // an empty replay has to call settled afterwards.
        EXPECT_TRUE(eventually([&] { return rec.size() >= expected; }));
        std::vector<std::string> urls;
        for (const auto& e : rec.snapshot()) urls.push_back(e.url);
        return urls;
    }
    // Looks through the whole record, so an older event of the same URL and type satisfies it as
    // well. To wait for a second event of that kind, count the events instead.
    bool wait_event(ListRecorder& rec, const std::string& url,
                    devmgr_device_list_changed_type_t type) {
        return eventually([&] {
            for (const auto& e : rec.snapshot()) {
                if (e.url == url && e.type == type) return true;
            }
            return false;
        });
    }

    fs::path dir_;
    std::string dir_string_;
    LogSink log_;
    devmgr_t* dm_ = nullptr;
    FakeControl fake_;
    // Incremented through the pointer registered in count_steps, hence atomic. It goes on counting
    // across several managers of one test.
    std::atomic<int> steps_{0};
};

// --- module directory ----------------------------------------------------------------------

TEST_F(DeviceManagerTest, ModuleFilesAreChosenByNameAndSignature) {
    struct Case {
        const char* module;
        const char* sig;
        bool loaded;
    };
    // The two names refused with a signature have the one that signature_name would derive, so it
    // is the module name that turns them down: one goes on after .so, the other lacks the lib
    // prefix. The second row shows that the underscore isn't required.
    const Case cases[] = {
        {"libplatmod_fake.so", "libplatmod_fake.sig", true},
        {"libplatmodfake.so", "libplatmodfake.sig", true},
        {"libplatmod_fake.sox", "libplatmod_fake.sig", true},  // passes the name rule
        {"libplatmod_fake.so.1", "libplatmod_fake.so.sig", false},
        {"platmod_fake.so", "platmod_fake.sig", false},
        {"libplatmod_fake.so", nullptr, false},  // no signature
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        // Each case needs an empty directory, or the module of the case before would be found
        // again.
        TearDown();
        SetUp();
        stage(c.module, c.sig);
        create();
        FakeControl probe;
        // Binding serves only to learn whether the module was loaded. The reference is dropped
        // right away, so the probe doesn't keep the module mapped past the manager's end.
        bool loaded = probe.bind((dir_ / c.module).string());
        probe.unbind();
        EXPECT_EQ(loaded, c.loaded);
        ListRecorder rec;
        join(rec, c.loaded ? 1 : 0);
        if (!c.loaded) {
            // No module: nothing can report a later change, so wait out the replay's step.
            ASSERT_TRUE(settled());
            EXPECT_EQ(rec.size(), 0u);
        }
        // The recorder is local to this pass and still subscribed, so the manager has to end
        // before the recorder goes out of scope.
        destroy();
    }
    // The sink is not emptied by SetUp, so this sees the lines of all cases.
    EXPECT_TRUE(log_.contains("Could not load the library : libplatmod_fake.so"));
}

TEST_F(DeviceManagerTest, RunsWithoutModuleDirectory) {
    // A directory that can't be opened doesn't make creation fail; the manager runs with an empty
    // list. Called directly because create always passes the existing staging directory.
    ASSERT_EQ(devmgr_create(&dm_, 1, &log_.sink, (dir_ / "missing").c_str()), 1);
    count_steps();
    EXPECT_TRUE(log_.contains("Cannot open directory"));
    ListRecorder rec;
    join(rec, 0);
    ASSERT_TRUE(settled());
    EXPECT_EQ(rec.size(), 0u);
    EXPECT_FALSE(devmgr_device_exists(dm_, "fake://dm/0"));
}

TEST_F(DeviceManagerTest, CreateRefusesMissingSinkOrOut) {
    devmgr_t* dm = nullptr;
    EXPECT_EQ(devmgr_create(&dm, 1, nullptr, dir_str()), 0);
    // The missing out pointer can be reported because this call brings a sink, and that is the
    // message checked next.
    EXPECT_EQ(devmgr_create(nullptr, 1, &log_.sink, dir_str()), 0);
    EXPECT_TRUE(log_.contains("[FATAL] DevMgr container is null!"));
}

TEST_F(DeviceManagerTest, ReportsOfAModuleThatFailedCreateAreDropped) {
    setenv("ZELVO_FAKE_CREATE_ERROR", "1", 1);
    // Two devices are configured so that the module has something to report; a list that stays
    // empty then shows that nothing of the failed module was kept.
    setenv("ZELVO_FAKE_DEVICES", "2", 1);
    stage("libplatmod_fake.so", "libplatmod_fake.sig");
    create();
    EXPECT_TRUE(log_.contains("error on create : PLATMOD_ERROR_INTERNAL"));
    ListRecorder rec;
    join(rec, 0);
    // The module is gone, so no later change can arrive: wait out the replay's step.
    ASSERT_TRUE(settled());
    EXPECT_EQ(rec.size(), 0u);
}

// --- device list ---------------------------------------------------------------------------

TEST_F(DeviceManagerTest, ListChangesReachSubscriberInOrder) {
    create_with_fake(1);
    ListRecorder rec;
    auto urls = join(rec, 1);
    ASSERT_EQ(urls.size(), 1u);
    const std::string first = urls[0];
    const std::string second = "fake://dm/later";

    // The control functions of the fake return 0 on success, whereas the subscribe and create
    // calls of the device manager return 1.
    ASSERT_EQ(fake_.add_device(second.c_str(), "SN-LATER", PLATMOD_READINESS_NOT_CALIBRATED), 0);
    // The device has to have arrived before its information can be asked for.
    ASSERT_TRUE(wait_event(rec, second, DEVMGR_DEVICE_ADDED));
    platmod_device_info_t info{};
    ASSERT_TRUE(devmgr_get_device_info(dm_, second.c_str(), &info));
    EXPECT_STREQ(info.serial_number, "SN-LATER");
    ASSERT_EQ(fake_.set_readiness(second.c_str(), PLATMOD_READINESS_CALIBRATING), 0);
    ASSERT_EQ(fake_.set_readiness(second.c_str(), PLATMOD_READINESS_CALIBRATED), 0);
    ASSERT_EQ(fake_.remove_device(second.c_str()), 0);
    // Five events: the replay of the first device, then one added, two changed and one removed for
    // the second.
    ASSERT_TRUE(eventually([&] { return rec.size() >= 5; }));

    auto events = rec.snapshot();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].url, first);
    EXPECT_EQ(events[0].type, DEVMGR_DEVICE_ADDED);
    // Entry i belongs to event i + 1, as event 0 is the replay of the first device. The readiness
    // of the removed entry only fills the row and isn't compared.
    const struct {
        devmgr_device_list_changed_type_t type;
        devmgr_device_readiness_t readiness;
    } expected[] = {{DEVMGR_DEVICE_ADDED, DEVMGR_DEVICE_READINESS_NOT_CALIBRATED},
                    {DEVMGR_DEVICE_CHANGED, DEVMGR_DEVICE_READINESS_CALIBRATING},
                    {DEVMGR_DEVICE_CHANGED, DEVMGR_DEVICE_READINESS_CALIBRATED},
                    {DEVMGR_DEVICE_REMOVED, DEVMGR_DEVICE_READINESS_CALIBRATED}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i + 1].url, second);
        EXPECT_EQ(events[i + 1].type, expected[i].type);
        if (expected[i].type != DEVMGR_DEVICE_REMOVED) {
            EXPECT_EQ(events[i + 1].readiness, expected[i].readiness);
        }
    }

    // Queries follow the list: the removed device is known but not present.
    EXPECT_TRUE(devmgr_device_exists(dm_, first.c_str()));
    // A removed device and an unknown one both give false; the log line is checked for the unknown
    // one.
    EXPECT_FALSE(devmgr_device_exists(dm_, second.c_str()));
    EXPECT_FALSE(devmgr_device_exists(dm_, "fake://dm/unknown"));
    EXPECT_TRUE(log_.contains("Device fake://dm/unknown could not be found!"));
    EXPECT_TRUE(devmgr_stream_supported(dm_, first.c_str(), DEVMGR_STREAM_GAZE_POINT));
    EXPECT_TRUE(devmgr_stream_supported(dm_, first.c_str(), DEVMGR_STREAM_ADVANCED_GAZE));
    EXPECT_FALSE(devmgr_stream_supported(dm_, first.c_str(), DEVMGR_STREAM_HEAD_POSE2));

    // Enumeration lists only present devices.
    std::vector<std::string> present;
    // The vector is filled without a lock and read right after the call, which relies on the
    // callback running inside the call, on this thread.
    devmgr_device_list_enumerate(
        dm_,
        [](const char* url, int64_t, devmgr_device_list_changed_type_t type,
           devmgr_device_readiness_t, void* user, unsigned long) {
            EXPECT_EQ(type, DEVMGR_DEVICE_ADDED);
            static_cast<std::vector<std::string>*>(user)->push_back(url);
        },
        &present, 0);
    EXPECT_EQ(present, std::vector<std::string>{first});
}

TEST_F(DeviceManagerTest, JoiningSubscriberAloneGetsTheReplay) {
    create_with_fake(2);
    ListRecorder a;
    auto urls_a = join(a, 2);
    ASSERT_EQ(urls_a.size(), 2u);

    ListRecorder b;
    auto urls_b = join(b, 2);
    // Compared as sets, so the order in which devices are replayed doesn't matter.
    EXPECT_EQ(std::set<std::string>(urls_b.begin(), urls_b.end()),
              std::set<std::string>(urls_a.begin(), urls_a.end()));
    for (const auto& e : b.snapshot()) EXPECT_EQ(e.type, DEVMGR_DEVICE_ADDED);
    EXPECT_EQ(devmgr_device_list_changes_subscribe(dm_, ListRecorder::callback, &b, 7), 0);

    // A later change reaches both, and right after it the next one: the replay reached only
    // the one that joined, and nothing else came in between.
    ASSERT_EQ(fake_.set_readiness(urls_a[0].c_str(), PLATMOD_READINESS_PAUSED), 0);
    ASSERT_EQ(fake_.set_readiness(urls_a[0].c_str(), PLATMOD_READINESS_CALIBRATING), 0);
    // Four events each: two from the replay and two changes. Had a received the replay for b as
    // well, its third event would be an addition and not the pause.
    ASSERT_TRUE(eventually([&] { return a.size() >= 4 && b.size() >= 4; }));
    for (ListRecorder* r : {&a, &b}) {
        auto seen = r->snapshot();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[2].type, DEVMGR_DEVICE_CHANGED);
        EXPECT_EQ(seen[2].readiness, DEVMGR_DEVICE_READINESS_PAUSED);
        EXPECT_EQ(seen[3].type, DEVMGR_DEVICE_CHANGED);
        EXPECT_EQ(seen[3].readiness, DEVMGR_DEVICE_READINESS_CALIBRATING);
    }

    // Gone before the change was reported, b cannot be in the snapshot of the step that
    // delivers it: once a has it, b's count is final.
    devmgr_device_list_changes_unsubscribe(dm_, ListRecorder::callback, &b, 7);
    ASSERT_EQ(fake_.set_readiness(urls_a[0].c_str(), PLATMOD_READINESS_CALIBRATED), 0);
    ASSERT_TRUE(eventually([&] { return a.size() == 5; }));
    EXPECT_EQ(b.size(), 4u);
}

TEST_F(DeviceManagerTest, ReplayAndChangesOfAJoinNeverContradict) {
    // A join while changes of a device are still queued: the replay shows the list as it
    // stands at the join and only later changes follow, so a removed device is never replayed.
    create_with_fake(1);
    ListRecorder blocker;
    blocker.hold = true;
    // Returns although the processing thread is parked, because the callback records the event
    // before it waits.
    auto urls = join(blocker, 1);
    ASSERT_EQ(urls.size(), 1u);
    {
        std::unique_lock<std::mutex> lock(blocker.mutex);
        // The predicate is checked before waiting, so it doesn't matter that the notification may
        // have come earlier.
        ASSERT_TRUE(blocker.cv.wait_for(lock, kDeadline, [&] { return blocker.holding; }));
    }
    // The processing thread is held inside the blocker's replay.
    ASSERT_EQ(fake_.remove_device(urls[0].c_str()), 0);
    ListRecorder late;
    ASSERT_EQ(devmgr_device_list_changes_subscribe(dm_, ListRecorder::callback, &late, 9), 1);
    ASSERT_EQ(fake_.add_device("fake://dm/new", "SN-NEW", PLATMOD_READINESS_CALIBRATED), 0);
    blocker.release();

    ASSERT_TRUE(wait_event(blocker, "fake://dm/new", DEVMGR_DEVICE_ADDED));
    ASSERT_TRUE(wait_event(late, "fake://dm/new", DEVMGR_DEVICE_ADDED));
    // A later change must be the very next thing the late subscriber sees.
    ASSERT_EQ(fake_.set_readiness("fake://dm/new", PLATMOD_READINESS_PAUSED), 0);
    ASSERT_TRUE(wait_event(late, "fake://dm/new", DEVMGR_DEVICE_CHANGED));
    auto seen = late.snapshot();
    // Exactly two: a replay or removal of the old device, or a second addition of the new one,
    // would raise the count.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].url, "fake://dm/new");
    EXPECT_EQ(seen[0].type, DEVMGR_DEVICE_ADDED);
    EXPECT_EQ(seen[1].url, "fake://dm/new");
    EXPECT_EQ(seen[1].type, DEVMGR_DEVICE_CHANGED);
}

TEST_F(DeviceManagerTest, ModuleRecordsAreBoundedAndTerminated) {
    create_with_fake(0);
    ListRecorder rec;
    join(rec, 0);
    platmod_device_list_changed_data_t data;
    // Fills all text fields without a terminator; the numeric fields that matter are set to chosen
    // values afterwards.
    memset(&data, 'a', sizeof data);  // no terminator anywhere
    data.type = PLATMOD_DEVICE_ADDED;
    // Not a known readiness; the subscriber must see it as failed.
    data.readiness = 42;
    data.timestamp_us = 1;
    data.info_valid = 1;
    data.streams_valid = 1;
    // More than the array holds, so the count must be cut before the streams are read. The loop
    // below fills the real slots with ids 0 to 7 in turn.
    data.stream_count = 1000;
    for (int i = 0; i < PLATMOD_MAX_STREAMS; ++i) data.streams[i] = i % 8;
    // Gives the module a device in whose name the raw record can be sent. The record carries a URL
    // of its own, and the manager lists the device under that one.
    ASSERT_EQ(fake_.add_device("fake://dm/raw", "SN-RAW", PLATMOD_READINESS_CALIBRATED), 0);
    ASSERT_EQ(fake_.report_raw("fake://dm/raw", &data), 0);
    const std::string url(255, 'a');  // the terminator replaces the 256th byte
    ASSERT_TRUE(wait_event(rec, url, DEVMGR_DEVICE_ADDED));
    for (const auto& e : rec.snapshot()) {
        if (e.url == url) {
            EXPECT_EQ(e.readiness, DEVMGR_DEVICE_READINESS_FAILED);
        }
    }
    EXPECT_TRUE(log_.contains(
        "A stream supported count of 1000 was reported, but we can only store 64 streams"));
    platmod_device_info_t info{};
    ASSERT_TRUE(devmgr_get_device_info(dm_, url.c_str(), &info));
    // The text fills the field up to its last byte, which became the terminator.
    EXPECT_EQ(strlen(info.serial_number), sizeof info.serial_number - 1);
    EXPECT_EQ(strlen(info.extra_info), sizeof info.extra_info - 1);
    // The excessive count shortens the stream list but doesn't discard it.
    EXPECT_TRUE(devmgr_stream_supported(dm_, url.c_str(), DEVMGR_STREAM_WEARABLE));
}

// Many more reports than the queue holds while the processing thread is busy: every device
// still ends up where its module last put it, and a device added again gets its stream back.
TEST_F(DeviceManagerTest, ChangeStormKeepsTheListRight) {
    create_with_fake(1);
    ListRecorder blocker;
    blocker.hold = true;
    auto urls = join(blocker, 1);
    ASSERT_EQ(urls.size(), 1u);
    const std::string flap = urls[0];
    SampleRecorder<devmgr_gaze_point_t> gaze;
    // Subscribed before the storm, so that the stream has to survive 30 removals of its device.
    ASSERT_EQ(devmgr_gaze_point_subscribe(dm_, flap.c_str(), on_gaze, &gaze, 1), 1);
    {
        std::unique_lock<std::mutex> lock(blocker.mutex);
        ASSERT_TRUE(blocker.cv.wait_for(lock, kDeadline, [&] { return blocker.holding; }));
    }
    const int devices = 20;
    // Each round makes 22 reports: a removal and an addition of the flapping device and one report
    // for each of the 20 others. With the final removal that is 661 while nothing is taken from
    // the queue.
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(fake_.remove_device(flap.c_str()), 0);
        ASSERT_EQ(fake_.add_device(flap.c_str(), "SN-FLAP", 2 + round % 6), 0);
        for (int i = 0; i < devices; ++i) {
            std::string url = "fake://dm/storm" + std::to_string(i);
            if (round == 0) {
                ASSERT_EQ(fake_.add_device(url.c_str(), "SN", PLATMOD_READINESS_NOT_CALIBRATED), 0);
            } else {
                // Readiness runs through 2 to 7, and consecutive rounds give a device different
                // values, so each call is a real change.
                ASSERT_EQ(fake_.set_readiness(url.c_str(), 2 + (round + i) % 6), 0);
            }
        }
    }
    // The last report of all; its removal event at the end of the record marks that everything
    // before it has been delivered.
    ASSERT_EQ(fake_.remove_device("fake://dm/storm0"), 0);
    blocker.release();

    // The subscriber's view, applied change by change, must equal the final list.
    ASSERT_TRUE(eventually([&] {
        auto ev = blocker.snapshot();
        return !ev.empty() && ev.back().url == "fake://dm/storm0" &&
               ev.back().type == DEVMGR_DEVICE_REMOVED;
    }));
    EXPECT_TRUE(log_.contains("Device list change queue reached its bound"));
    EXPECT_FALSE(log_.contains("is lost"));
    // Rebuilds the list as a subscriber would, from the events alone. Changes may have been merged
    // on the way, so the outcome is compared and not the number of events.
    std::map<std::string, devmgr_device_readiness_t> view;
    for (const auto& e : blocker.snapshot()) {
        if (e.type == DEVMGR_DEVICE_REMOVED) {
            view.erase(e.url);
        } else {
            if (e.type == DEVMGR_DEVICE_CHANGED) {
                // A change must not arrive for a device whose addition the subscriber hasn't seen
                // or whose removal it has.
                EXPECT_TRUE(view.count(e.url)) << e.url;
            }
            view[e.url] = e.readiness;
        }
    }
    ASSERT_EQ(view.size(), static_cast<size_t>(devices));  // flap + storm1..19
    // Round 29 was the last: 29 % 6 is 5, so the readiness is 7.
    EXPECT_EQ(view[flap], static_cast<devmgr_device_readiness_t>(2 + 29 % 6));
    for (int i = 1; i < devices; ++i) {
        std::string url = "fake://dm/storm" + std::to_string(i);
        // For storm1, (29 + 1) % 6 is 0 and gives 2; for storm2 the remainder is 1 and gives 3.
        EXPECT_EQ(view[url], static_cast<devmgr_device_readiness_t>(2 + (29 + i) % 6)) << url;
        EXPECT_TRUE(devmgr_device_exists(dm_, url.c_str()));
    }
    EXPECT_FALSE(devmgr_device_exists(dm_, "fake://dm/storm0"));

    EXPECT_EQ(fake_.is_subscribed(flap.c_str(), PLATMOD_STREAM_GAZE_POINT), 1);
    platmod_gaze_point_t s{123, 1, 0.5f, 0.25f};
    EXPECT_EQ(fake_.push_gaze(flap.c_str(), &s), 0);
    ASSERT_TRUE(eventually([&] { return gaze.size() == 1; }));
    devmgr_gaze_point_unsubscribe(dm_, flap.c_str(), on_gaze, &gaze, 1);
    // Read without waiting: the module must have been told to stop by the time unsubscribe
    // returns.
    EXPECT_EQ(fake_.is_subscribed(flap.c_str(), PLATMOD_STREAM_GAZE_POINT), 0);
}

// --- streams ----------------------------------------------------------------------------------

TEST_F(DeviceManagerTest, EveryStreamReachesItsSubscriber) {
    create_with_fake(1);
    ListRecorder rec;
    const std::string url = join(rec, 1).at(0);
    SampleRecorder<devmgr_gaze_point_t> gaze;
    SampleRecorder<Presence> presence;
    SampleRecorder<devmgr_head_pose_t> head;
    SampleRecorder<platmod_wearable_t> wearable;
    SampleRecorder<platmod_advanced_gaze_t> advanced;
    ASSERT_EQ(devmgr_gaze_point_subscribe(dm_, url.c_str(), on_gaze, &gaze, 1), 1);
    ASSERT_EQ(devmgr_user_presence_subscribe(dm_, url.c_str(), on_presence, &presence, 1), 1);
    ASSERT_EQ(devmgr_head_pose_subscribe(dm_, url.c_str(), on_head_pose, &head, 1), 1);
    ASSERT_EQ(devmgr_wearable_subscribe(dm_, url.c_str(), on_wearable, &wearable, 1), 1);
    ASSERT_EQ(devmgr_advanced_gaze_subscribe(dm_, url.c_str(), on_advanced, &advanced, 1), 1);

    platmod_gaze_point_t g1{100, 1, 0.25f, 0.75f};
    platmod_gaze_point_t g2{101, 7, 0.5f, 0.5f};  // anything but 1 is invalid
    EXPECT_EQ(fake_.push_gaze(url.c_str(), &g1), 0);
    EXPECT_EQ(fake_.push_gaze(url.c_str(), &g2), 0);
    EXPECT_EQ(fake_.push_presence(url.c_str(), 2, 200), 0);
    EXPECT_EQ(fake_.push_presence(url.c_str(), 3, 201), 0);  // unknown status reads as 0
    platmod_head_pose_t h{300, 1, 1.f, 2.f, 3.f, 1, 0, 1, 0.1f, 0.2f, 0.3f};
    EXPECT_EQ(fake_.push_head_pose(url.c_str(), &h), 0);
    platmod_wearable_t w;
    // Clears the padding too, because the whole struct is compared byte by byte at the end. The
    // few values set afterwards lie in different parts, so a shifted or shortened copy would show.
    memset(&w, 0, sizeof w);
    w.timestamp_us = 400;
    w.device_timestamp_us = 401;
    w.left.first_flag = 1;
    w.right.point[1] = 0.5f;
    w.second_extra_vector[2] = 3.f;
    EXPECT_EQ(fake_.push_wearable(url.c_str(), &w), 0);
    platmod_advanced_gaze_t a;
    memset(&a, 0, sizeof a);
    a.timestamp_us = 500;
    a.left.value = 77;
    a.right.fourth_vector[0] = 1.5f;
    EXPECT_EQ(fake_.push_advanced(url.c_str(), &a), 0);

    // Waits for all streams together, since samples of different streams need not arrive in the
    // order they were pushed.
    ASSERT_TRUE(eventually([&] {
        return gaze.size() == 2 && presence.size() == 2 && head.size() == 1 &&
               wearable.size() == 1 && advanced.size() == 1;
    }));
    auto gz = gaze.snapshot();
    EXPECT_EQ(gz[0].timestamp_us, 100);
    EXPECT_EQ(gz[0].valid, 1);
    EXPECT_FLOAT_EQ(gz[0].x, 0.25f);
    EXPECT_FLOAT_EQ(gz[0].y, 0.75f);
    EXPECT_EQ(gz[1].valid, 0);
    auto pr = presence.snapshot();
    EXPECT_EQ(pr[0].status, 2);
    EXPECT_EQ(pr[0].timestamp_us, 200);
    EXPECT_EQ(pr[1].status, 0);
    EXPECT_TRUE(log_.contains("Unexpected presence status = 3 at device " + url + " !"));
    auto hp = head.snapshot()[0];
    EXPECT_EQ(hp.timestamp_us, 300);
    EXPECT_EQ(hp.position_valid, 1);
    EXPECT_FLOAT_EQ(hp.position[2], 3.f);
    EXPECT_EQ(hp.rotation_valid[0], 1);
    EXPECT_EQ(hp.rotation_valid[1], 0);
    EXPECT_EQ(hp.rotation_valid[2], 1);
    EXPECT_FLOAT_EQ(hp.rotation[1], 0.2f);
    // Wearable and advanced gaze samples keep the module's own type and must arrive unchanged,
    // whereas gaze point and head pose are converted to the manager's types and are checked field
    // by field.
    EXPECT_EQ(memcmp(&wearable.snapshot()[0], &w, sizeof w), 0);
    EXPECT_EQ(memcmp(&advanced.snapshot()[0], &a, sizeof a), 0);
}

// One table row per stream: subscribe/unsubscribe through the device manager with two
// subscribers; the module is started once and stopped once.
struct StreamOps {
    const char* name;
    // The module's stream number, used to ask the fake about this stream.
    int stream;
    // The callback is fixed inside each entry; the user pointer and the number are left open, so
    // they alone tell the subscribers of a stream apart.
    std::function<int(devmgr_t*, const char*, void*, unsigned long)> subscribe;
    std::function<void(devmgr_t*, const char*, void*, unsigned long)> unsubscribe;
};

// Both functions of a row must name the same callback, otherwise the unsubscribe wouldn't match
// what was subscribed and the stream would go on running.
std::vector<StreamOps> stream_table() {
    return {
        {"gaze point", PLATMOD_STREAM_GAZE_POINT,
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             return devmgr_gaze_point_subscribe(d, u, on_gaze_ignore, p, k);
         },
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             devmgr_gaze_point_unsubscribe(d, u, on_gaze_ignore, p, k);
         }},
        {"user presence", PLATMOD_STREAM_USER_PRESENCE,
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             return devmgr_user_presence_subscribe(d, u, on_presence_ignore, p, k);
         },
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             devmgr_user_presence_unsubscribe(d, u, on_presence_ignore, p, k);
         }},
        {"head pose", PLATMOD_STREAM_HEAD_POSE,
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             return devmgr_head_pose_subscribe(d, u, on_head_pose_ignore, p, k);
         },
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             devmgr_head_pose_unsubscribe(d, u, on_head_pose_ignore, p, k);
         }},
        {"wearable", PLATMOD_STREAM_WEARABLE,
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             return devmgr_wearable_subscribe(d, u, on_wearable_ignore, p, k);
         },
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             devmgr_wearable_unsubscribe(d, u, on_wearable_ignore, p, k);
         }},
        {"advanced gaze", PLATMOD_STREAM_ADVANCED_GAZE,
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             return devmgr_advanced_gaze_subscribe(d, u, on_advanced_ignore, p, k);
         },
         [](devmgr_t* d, const char* u, void* p, unsigned long k) {
             devmgr_advanced_gaze_unsubscribe(d, u, on_advanced_ignore, p, k);
         }},
    };
}

TEST_F(DeviceManagerTest, FirstSubscriberStartsAndLastStopsEachStream) {
    create_with_fake(1);
    ListRecorder rec;
    const std::string url = join(rec, 1).at(0);
    const char* u = url.c_str();
    // Only the addresses matter; the values are not read.
    int a = 0, b = 0, stranger = 0;
    for (const StreamOps& op : stream_table()) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.subscribe(dm_, u, &a, 1), 1);
        EXPECT_EQ(op.subscribe(dm_, u, &b, 1), 1);
        EXPECT_EQ(op.subscribe(dm_, u, &a, 1), 0);  // already subscribed
        // One start and no stop: neither the second subscriber nor the refused repeat reaches the
        // module.
        EXPECT_EQ(fake_.calls(url, op.stream), std::make_pair(1, 0));

        op.unsubscribe(dm_, u, &stranger, 1);  // not registered: nothing changes
        op.unsubscribe(dm_, u, &a, 1);
        EXPECT_EQ(fake_.is_subscribed(u, op.stream), 1);
        EXPECT_EQ(fake_.calls(url, op.stream), std::make_pair(1, 0));
        op.unsubscribe(dm_, u, &b, 1);
        EXPECT_EQ(fake_.is_subscribed(u, op.stream), 0);
        EXPECT_EQ(fake_.calls(url, op.stream), std::make_pair(1, 1));

        // A URL that isn't known and a null URL are both refused with 0.
        EXPECT_EQ(op.subscribe(dm_, "fake://dm/unknown", &a, 1), 0);
        EXPECT_EQ(op.subscribe(dm_, nullptr, &a, 1), 0);
    }
    EXPECT_TRUE(log_.contains("already subscribed to gaze_point_subscribers"));
    // The count of 2 in the message comes from the stranger's attempt, made while a and b were
    // both registered.
    EXPECT_TRUE(log_.contains(
        "Gaze point subscriber could not be found in 2 subscribers for device " + url));
    EXPECT_TRUE(log_.contains("[FATAL] Invalid parameter url"));
}

TEST_F(DeviceManagerTest, ConcurrentSubscribersNeverStrandTheModule) {
    create_with_fake(1);
    ListRecorder rec;
    const std::string url = join(rec, 1).at(0);
    for (const StreamOps& op : stream_table()) {
        SCOPED_TRACE(op.name);
        const int threads = 8;
        const int rounds = 1000;
        std::atomic<bool> go{false};
        std::atomic<bool> pushing{true};
        // Pushes gaze samples all the while, so that with the gaze stream, delivery runs against
        // the changing subscriptions. The result is ignored because the stream may be stopped at
        // that moment.
        std::thread pusher([&] {
            platmod_gaze_point_t s{1, 1, 0.f, 0.f};
            while (pushing) fake_.push_gaze(url.c_str(), &s);
        });
        std::vector<std::thread> workers;
        // Sized before the threads start, so the element addresses used as tokens stay put. Token
        // and thread number together make each subscriber distinct.
        std::vector<int> tokens(threads);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int r = 0; r < rounds; ++r) {
                    op.subscribe(dm_, url.c_str(), &tokens[t], static_cast<unsigned long>(t));
                    op.unsubscribe(dm_, url.c_str(), &tokens[t], static_cast<unsigned long>(t));
                }
                // Threads 0 and 1 stay subscribed: the stream must end up running for them.
                if (t < 2)
                    op.subscribe(dm_, url.c_str(), &tokens[t], static_cast<unsigned long>(t));
            });
        }
        go = true;
        // The workers end first, so samples keep coming until the last subscription change is
        // done.
        for (auto& w : workers) w.join();
        pushing = false;
        pusher.join();

        auto [subs, unsubs] = fake_.calls(url, op.stream);
        EXPECT_EQ(fake_.is_subscribed(url.c_str(), op.stream), 1);
        // How often the stream was started depends on the timing, but starts and stops must
        // alternate: with two subscribers left there is exactly one start more than stops.
        EXPECT_EQ(subs - unsubs, 1);
        // The number must be the one the thread used, 0 for the first token and 1 for the second.
        op.unsubscribe(dm_, url.c_str(), &tokens[0], 0);
        EXPECT_EQ(fake_.is_subscribed(url.c_str(), op.stream), 1);
        op.unsubscribe(dm_, url.c_str(), &tokens[1], 1);
        EXPECT_EQ(fake_.is_subscribed(url.c_str(), op.stream), 0);
        auto [subs2, unsubs2] = fake_.calls(url, op.stream);
        EXPECT_EQ(subs2, unsubs2);
    }
}

TEST_F(DeviceManagerTest, DeviceAddedAgainGetsItsStreamsBack) {
    create_with_fake(1);
    ListRecorder rec;
    const std::string url = join(rec, 1).at(0);
    const char* u = url.c_str();
    SampleRecorder<devmgr_gaze_point_t> gaze;
    SampleRecorder<Presence> presence;
    ASSERT_EQ(devmgr_gaze_point_subscribe(dm_, u, on_gaze, &gaze, 1), 1);

    ASSERT_EQ(fake_.remove_device(u), 0);
    ASSERT_TRUE(wait_event(rec, url, DEVMGR_DEVICE_REMOVED));
    EXPECT_FALSE(devmgr_device_exists(dm_, u));
    // Known but not connected: registered, told 0, started once the device is back.
    EXPECT_EQ(devmgr_user_presence_subscribe(dm_, u, on_presence, &presence, 1), 0);
    EXPECT_TRUE(log_.contains("Device " + url + " not connected!"));
    EXPECT_EQ(fake_.is_subscribed(u, PLATMOD_STREAM_USER_PRESENCE), 0);

    ASSERT_EQ(fake_.add_device(u, "SN-BACK", PLATMOD_READINESS_CALIBRATED), 0);
    // Counts events because waiting for an addition would be satisfied by the replay at the start:
    // replay, removal and new addition make three.
    ASSERT_TRUE(eventually([&] { return rec.size() == 3; }));
    EXPECT_EQ(rec.snapshot()[2].type, DEVMGR_DEVICE_ADDED);
    EXPECT_TRUE(devmgr_device_exists(dm_, u));
    // Asked without waiting: both streams must already run again when the subscriber hears of the
    // addition.
    EXPECT_EQ(fake_.is_subscribed(u, PLATMOD_STREAM_GAZE_POINT), 1);
    EXPECT_EQ(fake_.is_subscribed(u, PLATMOD_STREAM_USER_PRESENCE), 1);
    // Exactly one start, the one on the device's return; the attempt while it was away didn't
    // reach the module.
    EXPECT_EQ(fake_.calls(url, PLATMOD_STREAM_USER_PRESENCE).first, 1);

    platmod_gaze_point_t s{42, 1, 0.1f, 0.2f};
    EXPECT_EQ(fake_.push_gaze(u, &s), 0);
    EXPECT_EQ(fake_.push_presence(u, 1, 43), 0);
    ASSERT_TRUE(eventually([&] { return gaze.size() == 1 && presence.size() == 1; }));
    EXPECT_EQ(gaze.snapshot()[0].timestamp_us, 42);
    EXPECT_EQ(presence.snapshot()[0].status, 1);

    devmgr_gaze_point_unsubscribe(dm_, u, on_gaze, &gaze, 1);
    devmgr_user_presence_unsubscribe(dm_, u, on_presence, &presence, 1);
    EXPECT_EQ(fake_.is_subscribed(u, PLATMOD_STREAM_GAZE_POINT), 0);
    EXPECT_EQ(fake_.is_subscribed(u, PLATMOD_STREAM_USER_PRESENCE), 0);
}

// A subscriber that holds the processing thread while seventy samples arrive receives the
// newest 63 of them afterwards, oldest first.
struct BlockingGaze {
    std::mutex mutex;
    std::condition_variable cv;
    // Blocks from the first sample on by default, unlike ListRecorder; a test that wants free
    // delivery clears it before subscribing.
    bool hold = true;
    bool holding = false;
    std::vector<int64_t> stamps;
    // Stores the time stamp first and then waits, giving up the mutex, so the test can see the
    // sample that parked the thread.
    static void callback(const devmgr_gaze_point_t* s, void* user, unsigned long) {
        auto* self = static_cast<BlockingGaze*>(user);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->stamps.push_back(s->timestamp_us);
        if (self->hold) {
            self->holding = true;
            self->cv.notify_all();
            self->cv.wait(lock, [self] { return !self->hold; });
        }
    }
};

TEST_F(DeviceManagerTest, FullSampleRingKeepsTheNewest) {
    create_with_fake(1);
    ListRecorder rec;
    const std::string url = join(rec, 1).at(0);
    BlockingGaze sub;
    ASSERT_EQ(devmgr_gaze_point_subscribe(dm_, url.c_str(), BlockingGaze::callback, &sub, 1), 1);
    platmod_gaze_point_t s{0, 1, 0.f, 0.f};
    // This sample has left the ring once the callback is parked, so it takes no room from the 70
    // that follow.
    ASSERT_EQ(fake_.push_gaze(url.c_str(), &s), 0);
    {
        std::unique_lock<std::mutex> lock(sub.mutex);
        ASSERT_TRUE(sub.cv.wait_for(lock, kDeadline, [&] { return sub.holding; }));
    }
    for (int i = 1; i <= 70; ++i) {
        s.timestamp_us = i;
        // Pushing into a full ring still succeeds; it is the oldest waiting sample that gives way.
        ASSERT_EQ(fake_.push_gaze(url.c_str(), &s), 0);
    }
    {
        std::lock_guard<std::mutex> lock(sub.mutex);
        sub.hold = false;
        sub.cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(sub.mutex);
        // The parked sample and the 63 kept ones.
        return sub.stamps.size() == 64;
    }));
    std::vector<int64_t> expected{0};
    // Of 1 to 70 the first seven are lost, which leaves 8 to 70, 63 values.
    for (int i = 8; i <= 70; ++i) expected.push_back(i);
    std::lock_guard<std::mutex> lock(sub.mutex);
    EXPECT_EQ(sub.stamps, expected);
}

// A sample that finds its ring empty wakes the processing thread; one pushed while others
// wait rides on their wake-up. A lost wake-up shows as the thread's 100 ms time-out per
// sample: 30 samples one after another would take 3 s.
TEST_F(DeviceManagerTest, EverySampleIntoAnEmptyRingWakesTheThread) {
    create_with_fake(1);
    ListRecorder rec;
    const std::string url = join(rec, 1).at(0);
    BlockingGaze sub;
    // Must happen before the subscription, or the first sample would park the processing thread.
    sub.hold = false;
    ASSERT_EQ(devmgr_gaze_point_subscribe(dm_, url.c_str(), BlockingGaze::callback, &sub, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 30; ++i) {
        platmod_gaze_point_t s{i, 1, 0.f, 0.f};
        ASSERT_EQ(fake_.push_gaze(url.c_str(), &s), 0);
        // Waits for each sample before pushing the next, so that each one finds the ring empty and
        // needs a wake-up of its own.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(sub.mutex);
            return sub.stamps.size() == static_cast<size_t>(i);
        }));
    }
    // Half of the 3 s that lost wake-ups would cost. With working wake-ups the time is mostly the
    // 2 ms polling, some 60 ms for 30 samples, which leaves ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace

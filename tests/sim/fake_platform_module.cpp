// Fake platform module: simulated devices behind the whole platform-module contract.
//
// Threads and locks: g_mutex (recursive) guards the list of live instances and is held by every
// control function for its whole run, and by create and destroy while they register. Each
// instance's mutex guards its device table; each device's callback mutex guards its stream
// callbacks and is held while a sample callback runs (as the real modules do), so an engine
// callback must not subscribe or unsubscribe the same device from inside a sample callback.
// Device-list reports are made with no module lock held except g_mutex, from create (the
// calling thread), from control functions (the caller's thread) and from the worker thread
// (FIFO commands). The worker thread also produces the synthetic gaze stream; destroy joins it
// first, so no callback runs after destroy returns.
//
// Device handles stay valid until destroy; a removed device keeps its handle and comes back
// under it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_module_control.h"
#include "platmod/platmod.h"
#include "sif/sif.h"

#ifndef FAKE_API_VERSION
// A build can define this macro itself to make platmod_get_api_version answer another number;
// otherwise the fake reports the version from the header it is compiled with.
#define FAKE_API_VERSION PLATMOD_API_VERSION
#endif

namespace {

// Size of a device's stream table. Stream numbers index it directly, so 5 is the highest usable
// one, and the control functions that take a stream number refuse anything outside 0 to 5.
constexpr int kStreamCount = 6;
// Removed devices count too, because they keep their table entry until the instance is destroyed.
constexpr size_t kMaxDevices = 64;
// The highest sample rate the engine is specified for; the synthetic stream goes no faster.
constexpr long kMaxGazeHz = 1200;
// Counted in sample periods, so the stall that is made up depends on the rate: at 1200 Hz a period
// is 833 us and the limit about 33 ms, at 100 Hz it is 400 ms.
constexpr int kMaxGazeCatchUp = 40;
// 1048576 bytes; a block of exactly this size is still accepted. The limit also keeps the byte
// count returned by fake_module_calibration within an int.
constexpr size_t kMaxCalibration = 1 << 20;

// State of one stream on one device, guarded by the device's cb_mutex. A null callback means not
// subscribed. The counters and the forced error outlive an unsubscribe and a removal, which clear
// just callback and user.
struct Subscription {
    void* callback = nullptr;  // the stream's callback type, stored untyped
    void* user = nullptr;
    int subscribes = 0;
    int unsubscribes = 0;
    platmod_error_t forced_error = PLATMOD_ERROR_NO_ERROR;
};

}  // namespace

// One simulated device, owned by its instance's table and known to the engine by raw pointer. Code
// that needs both locks takes the owner's mutex first and cb_mutex second; taking them the other
// way round could deadlock with add_device or remove_device.
struct platmod_device_t {
    platmod_t* owner = nullptr;
    char url[PLATMOD_URL_SIZE] = {};
    platmod_device_info_t info = {};
    // Guarded by the owner's mutex, while the streams, display area and calibration below are
    // guarded by cb_mutex.
    int32_t readiness = PLATMOD_READINESS_CALIBRATED;
    // Written with both mutexes held, so a reader needs just one: add_device and remove_device
    // test it under the owner's mutex, the stream, display and calibration calls under cb_mutex.
    bool present = false;  // guarded by the owner's mutex and cb_mutex
    std::mutex cb_mutex;
    Subscription streams[kStreamCount];
    // Starting value until platmod_set_display_area replaces it. Like the calibration, it is kept
    // over a removal, so a returning device still has what was set before.
    platmod_display_area_t display_area = {-260.f, 160.f,  0.f,    260.f, 160.f,
                                           0.f,    -260.f, -160.f, 0.f};
    // Empty means that none was applied; platmod_calibration_apply refuses size 0, so an applied
    // block cannot look like this.
    std::vector<unsigned char> calibration;
};

// One module instance. The callbacks, stream list, gaze rate and FIFO path are filled in by
// create_instance before the worker starts and do not change afterwards, so they are read without
// a lock.
struct platmod_t {
    platmod_device_list_changed_callback_t list_callback = nullptr;
    void* list_user = nullptr;
    platmod_log_callback_t log_callback = nullptr;
    void* log_user = nullptr;
    platmod_timestamp_callback_t timestamp_callback = nullptr;
    void* timestamp_user = nullptr;
    // Atomic because platmod_set_fw_upgrade_allowed writes it without taking a lock.
    std::atomic<int> fw_upgrade_allowed{0};
    std::mutex mutex;
    // Holds pointers so that the devices stay in place when the vector grows. Entries are not
    // erased before the instance is deleted, which keeps the handles valid.
    std::vector<std::unique_ptr<platmod_device_t>> devices;
    std::vector<int32_t> stream_list;
    int gaze_hz = 0;
    int64_t last_synthetic_us = 0;  // worker thread only
    std::string fifo_path;
    std::thread worker;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop = false;
};

namespace {

// Recursive because device-list callbacks run with it held and may call a control function on the
// same thread.
std::recursive_mutex g_mutex;
std::vector<platmod_t*> g_instances;

// The caller must hold g_mutex for as long as it uses the result, since platmod_destroy takes an
// instance off the list under that lock before deleting it. When the newest instance goes, the one
// created before it becomes current again.
platmod_t* current_instance() {
    return g_instances.empty() ? nullptr : g_instances.back();
}

// Declared apart from its definition because GCC does not accept the attribute in this position on
// a definition. With it the compiler checks the arguments against the format string.
void module_log(platmod_t* self, platmod_log_level_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void module_log(platmod_t* self, platmod_log_level_t level, const char* format, ...) {
    if (self->log_callback == nullptr) return;
    // A longer message is cut to 511 characters; vsnprintf still terminates it.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    self->log_callback(level, text, self->log_user);
}

// Prefers the clock passed in by the engine, so that timestamps share its time base, and falls
// back to the sif clock.
int64_t now_us(platmod_t* self) {
    return self->timestamp_callback != nullptr ? self->timestamp_callback(self->timestamp_user)
                                               : sif_get_timestamp_us();
}

// Reads a decimal setting; low and high themselves are allowed. A value out of range gives the
// fallback and not the nearest limit: a gaze rate of 5000 becomes 0, not 1200. Text after the
// digits is ignored, so "60Hz" gives 60.
long env_long(const char* name, long fallback, long low, long high) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // For a number too large for long, strtol returns LONG_MAX or LONG_MIN, which the range test
    // then rejects with the bounds used here.
    if (end == text || value < low || value > high) return fallback;
    return value;
}

// An unset variable gives the five default streams, an empty one gives no streams. "0,2" stores 0,
// steps over the comma, stores 2 and stops at the end of the text. Values are not compared with
// the streams the module serves.
std::vector<int32_t> parse_streams(const char* text) {
    std::vector<int32_t> streams;
    if (text == nullptr) {
        return {PLATMOD_STREAM_GAZE_POINT, PLATMOD_STREAM_USER_PRESENCE, PLATMOD_STREAM_HEAD_POSE,
                PLATMOD_STREAM_WEARABLE, PLATMOD_STREAM_ADVANCED_GAZE};
    }
    const char* p = text;
    // The limit keeps the list within the streams array of the record that fill_record copies it
    // into.
    while (*p != '\0' && streams.size() < PLATMOD_MAX_STREAMS) {
        char* end = nullptr;
        long value = std::strtol(p, &end, 10);
        // Without digits strtol does not advance, so the loop would not end. The rest of the text
        // is dropped: "0,,1" gives just stream 0.
        if (end == p) break;
        streams.push_back(static_cast<int32_t>(value));
        p = (*end == ',') ? end + 1 : end;
    }
    return streams;
}

// Accepts a null instance, so control functions can pass current_instance() straight in. Removed
// devices are found as well. The pointer stays usable after the lock is released because entries
// are not erased while the instance lives.
platmod_device_t* find_device(platmod_t* self, const char* url) {
    if (self == nullptr || url == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(self->mutex);
    for (auto& device : self->devices) {
        if (std::strncmp(device->url, url, sizeof device->url) == 0) return device.get();
    }
    return nullptr;
}

// Locks the owner's mutex itself, so the caller must not hold it. The clock is read before that,
// which lets the engine's timestamp callback run without the mutex.
void fill_record(platmod_device_t* device, int32_t type, platmod_device_list_changed_data_t* data) {
    // A removal record keeps these zeros in info_valid and streams_valid, which marks both parts
    // as absent.
    std::memset(data, 0, sizeof *data);
    data->type = type;
    data->timestamp_us = now_us(device->owner);
    std::lock_guard<std::mutex> lock(device->owner->mutex);
    data->readiness = device->readiness;
    std::memcpy(data->url, device->url, sizeof data->url);
    if (type != PLATMOD_DEVICE_REMOVED) {
        data->info_valid = 1;
        data->info = device->info;
        data->streams_valid = 1;
        const auto& list = device->owner->stream_list;
        data->stream_count = static_cast<int32_t>(list.size());
        for (size_t i = 0; i < list.size(); ++i) data->streams[i] = list[i];
    }
}

// The record lives on this stack frame, so a receiver has to copy what it wants to keep after the
// callback.
void report(platmod_device_t* device, int32_t type) {
    platmod_t* self = device->owner;
    if (self->list_callback == nullptr) return;
    platmod_device_list_changed_data_t data;
    fill_record(device, type, &data);
    self->list_callback(self, device, &data, self->list_user);
}

// Creates a device for a new URL or revives a removed one; null means already present or table
// full. Callers hold g_mutex, so no other thread can add the same URL between the lookup and the
// lock. A revived device takes the new readiness but keeps its first serial number: added with S1,
// removed and added with S2, it still reports S1.
platmod_device_t* add_device(platmod_t* self, const char* url, const char* serial, int readiness) {
    platmod_device_t* device = find_device(self, url);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (device != nullptr) {
            if (device->present) return nullptr;
        } else {
            if (self->devices.size() >= kMaxDevices) return nullptr;
            auto made = std::make_unique<platmod_device_t>();
            made->owner = self;
            snprintf(made->url, sizeof made->url, "%s", url);
            snprintf(made->info.serial_number, sizeof made->info.serial_number, "%s",
                     serial != nullptr ? serial : "FAKE-0000");
            snprintf(made->info.model, sizeof made->info.model, "Fake Tracker");
            snprintf(made->info.generation, sizeof made->info.generation, "FK1");
            snprintf(made->info.firmware_version, sizeof made->info.firmware_version, "1.0.0");
            device = made.get();
            self->devices.push_back(std::move(made));
        }
        device->readiness = readiness;
        std::lock_guard<std::mutex> cb_lock(device->cb_mutex);
        device->present = true;
    }
    // Sent after both locks are released: fill_record locks the owner's mutex again, and the
    // engine may subscribe from inside the callback, which takes cb_mutex.
    report(device, PLATMOD_DEVICE_ADDED);
    return device;
}

int remove_device(platmod_t* self, const char* url) {
    platmod_device_t* device = find_device(self, url);
    if (device == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (!device->present) return -1;
        // Waits for a sample callback that is still running, so none is in progress for this
        // device when the removal is reported.
        std::lock_guard<std::mutex> cb_lock(device->cb_mutex);
        device->present = false;
        // A device that goes away takes its streams with it.
        for (auto& stream : device->streams) {
            // Not counted as an unsubscribe: after one subscribe and a removal the counters read 1
            // and 0. The engine has to subscribe again when the device comes back.
            stream.callback = nullptr;
            stream.user = nullptr;
        }
    }
    report(device, PLATMOD_DEVICE_REMOVED);
    return 0;
}

// Sends the change report even when the value is the same as before.
int set_readiness(platmod_t* self, const char* url, int readiness) {
    platmod_device_t* device = find_device(self, url);
    if (device == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        device->readiness = readiness;
    }
    report(device, PLATMOD_DEVICE_CHANGED);
    return 0;
}

// Calls the stream's callback under the device's callback mutex; 0 delivered, 1 not subscribed.
template <typename Callback, typename... Args>
int deliver(platmod_device_t* device, int stream, Args... args) {
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    Subscription& s = device->streams[stream];
    if (s.callback == nullptr) return 1;
    // The user pointer goes last, after the sample arguments. Callback must be the type the stream
    // was subscribed with, because the cast from the untyped pointer checks nothing.
    reinterpret_cast<Callback>(s.callback)(args..., s.user);
    return 0;
}

// The order of the tests decides the answer: a removed device answers CONNECTION_FAILED even with
// a forced error set, and a forced error wins over ALREADY_SUBSCRIBED. A refused call leaves the
// counter as it was.
template <typename Callback>
platmod_error_t subscribe(platmod_device_t* device, int stream, Callback callback, void* user) {
    if (device == nullptr || callback == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    if (!device->present) return PLATMOD_ERROR_CONNECTION_FAILED;
    Subscription& s = device->streams[stream];
    if (s.forced_error != PLATMOD_ERROR_NO_ERROR) return s.forced_error;
    if (s.callback != nullptr) return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    s.callback = reinterpret_cast<void*>(callback);
    s.user = user;
    ++s.subscribes;
    return PLATMOD_ERROR_NO_ERROR;
}

// Shares cb_mutex with deliver, so it waits for a running sample callback. After a successful
// return the old callback is not called again, and the caller may release its user data.
platmod_error_t unsubscribe(platmod_device_t* device, int stream) {
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    if (!device->present) return PLATMOD_ERROR_CONNECTION_FAILED;
    Subscription& s = device->streams[stream];
    if (s.callback == nullptr) return PLATMOD_ERROR_NOT_SUBSCRIBED;
    s.callback = nullptr;
    s.user = nullptr;
    ++s.unsubscribes;
    return PLATMOD_ERROR_NO_ERROR;
}

// Sends the same sample to the devices that have gaze subscribed; for the others deliver returns
// 1, which is ignored. The handles are copied first so that the instance's mutex is free during
// the callbacks, since a device lookup made from one would lock it a second time.
void push_synthetic_gaze(platmod_t* self, double phase) {
    std::vector<platmod_device_t*> devices;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        for (auto& device : self->devices) devices.push_back(device.get());
    }
    platmod_gaze_point_t sample{};
    // Samples made up after a late wake-up go out within the same microsecond; their
    // timestamps still rise, as a device's do.
    sample.timestamp_us = std::max(now_us(self), self->last_synthetic_us + 1);
    // If the clock stands at 5000 for three samples, they are stamped 5000, 5001 and 5002.
    self->last_synthetic_us = sample.timestamp_us;
    sample.validity = 1;
    // Centre 0.5 and radius 0.4 keep both coordinates between 0.1 and 0.9. The phase grows by 0.05
    // per sample, so one turn takes about 126 samples whatever the rate.
    sample.x = static_cast<float>(0.5 + 0.4 * std::cos(phase));
    sample.y = static_cast<float>(0.5 + 0.4 * std::sin(phase));
    for (platmod_device_t* device : devices) {
        deliver<platmod_gaze_point_callback_t>(device, PLATMOD_STREAM_GAZE_POINT, &sample);
    }
}

void run_command(platmod_t* self, char* line) {
    char* save = nullptr;
    const char* verb = strtok_r(line, " \t\r", &save);
    const char* url = strtok_r(nullptr, " \t\r", &save);
    const char* a = strtok_r(nullptr, " \t\r", &save);
    const char* b = strtok_r(nullptr, " \t\r", &save);
    const char* c = strtok_r(nullptr, " \t\r", &save);
    if (verb == nullptr || url == nullptr) return;
    // Keeps a command from interleaving with an in-process control call, and meets the condition
    // under which add_device may look up and then insert.
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    if (std::strcmp(verb, "add") == 0) {
        // A missing serial number is passed as null, and add_device then uses its default.
        add_device(self, url, a, b != nullptr ? std::atoi(b) : PLATMOD_READINESS_CALIBRATED);
    } else if (std::strcmp(verb, "remove") == 0) {
        remove_device(self, url);
    } else if (std::strcmp(verb, "readiness") == 0 && a != nullptr) {
        set_readiness(self, url, std::atoi(a));
    } else if (std::strcmp(verb, "gaze") == 0 && a != nullptr && b != nullptr) {
        platmod_device_t* device = find_device(self, url);
        if (device == nullptr) return;
        platmod_gaze_point_t sample{now_us(self), c != nullptr ? std::atoi(c) : 1,
                                    std::strtof(a, nullptr), std::strtof(b, nullptr)};
        deliver<platmod_gaze_point_callback_t>(device, PLATMOD_STREAM_GAZE_POINT, &sample);
    } else if (std::strcmp(verb, "presence") == 0 && a != nullptr) {
        platmod_device_t* device = find_device(self, url);
        if (device == nullptr) return;
        deliver<platmod_user_presence_callback_t>(
            device, PLATMOD_STREAM_USER_PRESENCE,
            static_cast<platmod_user_presence_status_t>(std::atoi(a)), now_us(self));
    }
}

void worker_main(platmod_t* self) {
    int fifo = -1;
    // These outlive a pass of the loop, so a command that arrives in pieces over several reads or
    // wake-ups is put together again.
    char line[256];
    size_t used = 0;
    bool overlong = false;
    double phase = 0.0;
    auto next_gaze = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(self->stop_mutex);
            // Rates above 100 Hz have periods shorter than 10 ms and need the 1 ms wake-up. The
            // predicate is tested before sleeping, so a stop set before the worker gets here is
            // noticed.
            if (self->stop_cv.wait_for(lock,
                                       std::chrono::milliseconds(self->gaze_hz > 100 ? 1 : 10),
                                       [self] { return self->stop; })) {
                break;
            }
        }
        // Above 1000 Hz one wake-up can owe more than one sample, and on a busy machine a
        // wake-up comes late: what is owed is made up, so the stream keeps its rate. A stall
        // longer than kMaxGazeCatchUp samples (well inside the engine's 63-sample ring) is
        // not made up, so a paused process does not burst afterwards.
        if (self->gaze_hz > 0) {
            const auto now = std::chrono::steady_clock::now();
            const auto period = std::chrono::microseconds(1000000 / self->gaze_hz);
            // Leaves two samples to send after a long stall, one due at now - period and one due
            // at now.
            if (now - next_gaze > kMaxGazeCatchUp * period) next_gaze = now - period;
            while (now >= next_gaze) {
                // Counts on from the planned time and not from now, so late wake-ups do not lower
                // the rate. With a period of 833 us and a wake-up 2000 us after the planned time,
                // the samples due at 0, 833 and 1666 us go out in this pass.
                next_gaze += period;
                phase += 0.05;
                push_synthetic_gaze(self, phase);
            }
        }
        if (self->fifo_path.empty()) continue;
        if (fifo < 0) {
            // Without O_NONBLOCK the open would block until a writer appears, and the gaze stream
            // with it. A FIFO that does not exist yet is tried again on the next pass, so it may
            // be created later.
            fifo = open(self->fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fifo < 0) continue;
        }
        char chunk[256];
        ssize_t n;
        // Ends on 0, when no writer has the FIFO open, and on -1, when nothing is waiting. The
        // descriptor stays open in both cases, so writers can come and go.
        while ((n = read(fifo, chunk, sizeof chunk)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (chunk[i] == '\n') {
                    line[used] = '\0';
                    if (!overlong) run_command(self, line);
                    used = 0;
                    overlong = false;
                } else if (used + 1 < sizeof line) {
                    // One byte stays free for the terminator: 255 characters fill indexes 0 to
                    // 254, and the 256th marks the line as overlong.
                    line[used++] = chunk[i];
                } else {
                    overlong = true;  // dropped up to its newline
                }
            }
        }
    }
    if (fifo >= 0) close(fifo);
}

// Once a worker runs, the caller must not hold g_mutex here: the worker may be waiting for it in
// run_command, and the join would not return. It must not be called from a callback on the worker
// thread either, as a thread cannot join itself.
void destroy_instance(platmod_t* self) {
    {
        std::lock_guard<std::mutex> lock(self->stop_mutex);
        // Set under the mutex so that the notification cannot fall between the worker's test of
        // stop and its sleep.
        self->stop = true;
    }
    self->stop_cv.notify_all();
    // Not joinable when create gives up before the worker was started.
    if (self->worker.joinable()) self->worker.join();
    delete self;
}

}  // namespace

extern "C" {

int platmod_get_api_version(void) {
    return FAKE_API_VERSION;
}

}  // extern "C"

namespace {

// Reads the settings, reports the starting devices and then starts the worker. During those
// reports *out is still null and the instance is not yet in g_instances, so the engine's callback
// has to use the instance it is passed, and control functions do not reach this one yet.
platmod_error_t create_instance(const char* library_path,
                                platmod_device_list_changed_callback_t list_callback,
                                void* list_user, uint8_t fw_upgrade_allowed,
                                platmod_log_callback_t log_callback, void* log_user,
                                platmod_timestamp_callback_t timestamp_callback,
                                void* timestamp_user, platmod_t** out) {
    auto* self = new (std::nothrow) platmod_t;
    if (self == nullptr) return PLATMOD_ERROR_ALLOCATION_FAILED;
    self->list_callback = list_callback;
    self->list_user = list_user;
    self->log_callback = log_callback;
    self->log_user = log_user;
    self->timestamp_callback = timestamp_callback;
    self->timestamp_user = timestamp_user;
    self->fw_upgrade_allowed = fw_upgrade_allowed;
    // Has to be filled before the first add_device, whose report already carries the list.
    self->stream_list = parse_streams(std::getenv("ZELVO_FAKE_STREAMS"));
    self->gaze_hz = static_cast<int>(env_long("ZELVO_FAKE_GAZE_HZ", 0, 0, kMaxGazeHz));
    if (const char* fifo = std::getenv("ZELVO_FAKE_CONTROL_FIFO")) self->fifo_path = fifo;
    const char* prefix = std::getenv("ZELVO_FAKE_URL_PREFIX");
    if (prefix == nullptr) prefix = "fake://device/";
    long count = env_long("ZELVO_FAKE_DEVICES", 1, 0, static_cast<long>(kMaxDevices));
    int readiness =
        static_cast<int>(env_long("ZELVO_FAKE_READINESS", PLATMOD_READINESS_CALIBRATED, 0, 255));
    auto error = static_cast<platmod_error_t>(env_long("ZELVO_FAKE_CREATE_ERROR", 0, 0, 255));
#ifdef FAKE_CREATE_FAILS
    // Replaces whatever the environment asked for, so this build variant fails on every create.
    error = PLATMOD_ERROR_INTERNAL;
#endif

    // Held until the function returns, so an early FIFO command waits in run_command until *out is
    // set.
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    // Devices are found during create, as the real modules do; a failing variant still makes
    // its first report before it gives up.
    for (long i = 0; i < count; ++i) {
        char url[PLATMOD_URL_SIZE];
        char serial[32];
        snprintf(url, sizeof url, "%s%ld", prefix, i);
        snprintf(serial, sizeof serial, "FAKE-%04ld", i);
        add_device(self, url, serial, readiness);
        // Comes after add_device, so a failing create with a count of 3 still reports one device;
        // with a count of 0 it reports none.
        if (error != PLATMOD_ERROR_NO_ERROR) break;
    }
    if (error != PLATMOD_ERROR_NO_ERROR) {
        module_log(self, PLATMOD_LOG_LEVEL_ERROR, "fake module create fails on purpose (%s)",
                   string_from_platmod_error(error));
        // No worker exists yet, so the join is skipped and holding g_mutex does no harm.
        destroy_instance(self);
        return error;
    }
    try {
        g_instances.push_back(self);
        self->worker = std::thread(worker_main, self);
    } catch (...) {
        // push_back may itself be what threw, so the last entry is compared with self before it is
        // removed.
        if (!g_instances.empty() && g_instances.back() == self) g_instances.pop_back();
        destroy_instance(self);
        return PLATMOD_ERROR_INTERNAL;
    }
    module_log(self, PLATMOD_LOG_LEVEL_INFO, "fake module created from %s with %ld devices",
               library_path != nullptr ? library_path : "(null)", count);
    *out = self;
    return PLATMOD_ERROR_NO_ERROR;
}

}  // namespace

extern "C" {

platmod_error_t platmod_create(const char* library_path,
                               platmod_device_list_changed_callback_t list_callback,
                               void* list_user, uint8_t fw_upgrade_allowed,
                               platmod_log_callback_t log_callback, void* log_user,
                               platmod_timestamp_callback_t timestamp_callback,
                               void* timestamp_user, platmod_t** out) {
    // Refusing a null list callback here is what lets fake_module_report_raw call it without a
    // test.
    if (out == nullptr || list_callback == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    *out = nullptr;
    // Vectors, strings and the devices can throw when memory runs out; an exception must not cross
    // the C interface, so it becomes an error code.
    try {
        return create_instance(library_path, list_callback, list_user, fw_upgrade_allowed,
                               log_callback, log_user, timestamp_callback, timestamp_user, out);
    } catch (...) {
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
}

platmod_error_t platmod_destroy(platmod_t* instance) {
    if (instance == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    {
        // Waits for a control call in progress, which may be using this instance. The lock is
        // released before the join because the worker takes it for FIFO commands.
        std::lock_guard<std::recursive_mutex> guard(g_mutex);
        for (auto it = g_instances.begin(); it != g_instances.end(); ++it) {
            if (*it == instance) {
                g_instances.erase(it);
                break;
            }
        }
    }
    destroy_instance(instance);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_set_fw_upgrade_allowed(platmod_t* instance, uint8_t allowed) {
    if (instance == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    instance->fw_upgrade_allowed = allowed;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_get_display_area(platmod_device_t* device,
                                         platmod_display_area_t* display_area) {
    if (device == nullptr || display_area == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    if (!device->present) return PLATMOD_ERROR_CONNECTION_FAILED;
    *display_area = device->display_area;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_set_display_area(platmod_device_t* device,
                                         const platmod_display_area_t* display_area) {
    if (device == nullptr || display_area == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    if (!device->present) return PLATMOD_ERROR_CONNECTION_FAILED;
    device->display_area = *display_area;
    return PLATMOD_ERROR_NO_ERROR;
}

// Works on a copy so that the receiver runs without cb_mutex and may call back into the device.
// The bytes passed to it are valid only during the call.
platmod_error_t platmod_calibration_retrieve(platmod_device_t* device,
                                             platmod_calibration_receiver_t receiver, void* user) {
    if (device == nullptr || receiver == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    std::vector<unsigned char> block;
    {
        std::lock_guard<std::mutex> lock(device->cb_mutex);
        if (!device->present) return PLATMOD_ERROR_CONNECTION_FAILED;
        block = device->calibration;
    }
    if (block.empty()) {
        // Sixteen bytes, without the terminator. They are not stored in the device, so
        // fake_module_calibration still returns 0 after a retrieve.
        static const char kDefault[] = "fake calibration";
        block.assign(kDefault, kDefault + sizeof kDefault - 1);
    }
    receiver(block.data(), block.size(), user);
    return PLATMOD_ERROR_NO_ERROR;
}

// Copies the bytes, so the caller may free its block on return, and replaces an earlier
// calibration as a whole.
platmod_error_t platmod_calibration_apply(platmod_device_t* device, const void* data, size_t size) {
    if (device == nullptr || data == nullptr || size == 0 || size > kMaxCalibration) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    if (!device->present) return PLATMOD_ERROR_CONNECTION_FAILED;
    const auto* bytes = static_cast<const unsigned char*>(data);
    device->calibration.assign(bytes, bytes + size);
    return PLATMOD_ERROR_NO_ERROR;
}

// The stream functions here hand their callback on in its own type; the matching push function has
// to name that same type when it delivers.
platmod_error_t platmod_gaze_point_subscribe(platmod_device_t* device,
                                             platmod_gaze_point_callback_t callback, void* user) {
    return subscribe(device, PLATMOD_STREAM_GAZE_POINT, callback, user);
}
platmod_error_t platmod_gaze_point_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, PLATMOD_STREAM_GAZE_POINT);
}
platmod_error_t platmod_user_presence_subscribe(platmod_device_t* device,
                                                platmod_user_presence_callback_t callback,
                                                void* user) {
    return subscribe(device, PLATMOD_STREAM_USER_PRESENCE, callback, user);
}
platmod_error_t platmod_user_presence_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, PLATMOD_STREAM_USER_PRESENCE);
}
platmod_error_t platmod_head_pose_subscribe(platmod_device_t* device,
                                            platmod_head_pose_callback_t callback, void* user) {
    return subscribe(device, PLATMOD_STREAM_HEAD_POSE, callback, user);
}
platmod_error_t platmod_head_pose_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, PLATMOD_STREAM_HEAD_POSE);
}
#ifndef FAKE_OMIT_TWO
// FAKE_OMIT_TWO leaves out this function and platmod_advanced_gaze_unsubscribe, giving a module
// that lacks two symbols of the contract.
platmod_error_t platmod_head_pose2_subscribe(platmod_device_t* device,
                                             platmod_head_pose2_callback_t callback, void* user) {
    (void)device;
    (void)callback;
    (void)user;
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
#endif
platmod_error_t platmod_head_pose2_unsubscribe(platmod_device_t* device) {
    (void)device;
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_wearable_subscribe(platmod_device_t* device,
                                           platmod_wearable_callback_t callback, void* user) {
    return subscribe(device, PLATMOD_STREAM_WEARABLE, callback, user);
}
#ifndef FAKE_OMIT_WEARABLE_UNSUBSCRIBE
// FAKE_OMIT_WEARABLE_UNSUBSCRIBE drops this one symbol while its subscribe partner stays.
platmod_error_t platmod_wearable_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, PLATMOD_STREAM_WEARABLE);
}
#endif
platmod_error_t platmod_advanced_gaze_subscribe(platmod_device_t* device,
                                                platmod_advanced_gaze_callback_t callback,
                                                void* user) {
    return subscribe(device, PLATMOD_STREAM_ADVANCED_GAZE, callback, user);
}
#ifndef FAKE_OMIT_TWO
platmod_error_t platmod_advanced_gaze_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, PLATMOD_STREAM_ADVANCED_GAZE);
}
#endif

// ---- control functions ----

int fake_module_instance_alive(void) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    return current_instance() != nullptr ? 1 : 0;
}

int fake_module_fw_upgrade_allowed(void) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    platmod_t* self = current_instance();
    return self != nullptr ? self->fw_upgrade_allowed.load() : -1;
}

int fake_module_add_device(const char* url, const char* serial_number, int readiness) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    platmod_t* self = current_instance();
    if (self == nullptr || url == nullptr) return -1;
    return add_device(self, url, serial_number, readiness) != nullptr ? 0 : -1;
}

int fake_module_remove_device(const char* url) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    return remove_device(current_instance(), url);
}

int fake_module_set_readiness(const char* url, int readiness) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    return set_readiness(current_instance(), url, readiness);
}

// Passes the record on without touching the device's own state: a removal reported this way leaves
// the device present and its streams subscribed.
int fake_module_report_raw(const char* url, const platmod_device_list_changed_data_t* data) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    platmod_t* self = current_instance();
    platmod_device_t* device = find_device(self, url);
    if (device == nullptr || data == nullptr) return -1;
    self->list_callback(self, device, data, self->list_user);
    return 0;
}

// Whole body of a push function, including the return. It needs a parameter named url, and the
// trailing arguments are those the callback takes before its user pointer. A removed device gives
// 1, since its callbacks were cleared.
#define FAKE_PUSH_BODY(stream, callback_type, ...)                   \
    std::lock_guard<std::recursive_mutex> guard(g_mutex);            \
    platmod_device_t* device = find_device(current_instance(), url); \
    if (device == nullptr) return -1;                                \
    return deliver<callback_type>(device, stream, __VA_ARGS__);

int fake_module_push_gaze_point(const char* url, const platmod_gaze_point_t* sample) {
    if (sample == nullptr) return -1;
    FAKE_PUSH_BODY(PLATMOD_STREAM_GAZE_POINT, platmod_gaze_point_callback_t, sample)
}
// The status is cast without a range check, so a test can send values outside the enumeration.
int fake_module_push_user_presence(const char* url, int status, int64_t timestamp_us) {
    FAKE_PUSH_BODY(PLATMOD_STREAM_USER_PRESENCE, platmod_user_presence_callback_t,
                   static_cast<platmod_user_presence_status_t>(status), timestamp_us)
}
int fake_module_push_head_pose(const char* url, const platmod_head_pose_t* sample) {
    if (sample == nullptr) return -1;
    FAKE_PUSH_BODY(PLATMOD_STREAM_HEAD_POSE, platmod_head_pose_callback_t, sample)
}
int fake_module_push_wearable(const char* url, const platmod_wearable_t* sample) {
    if (sample == nullptr) return -1;
    FAKE_PUSH_BODY(PLATMOD_STREAM_WEARABLE, platmod_wearable_callback_t, sample)
}
int fake_module_push_advanced_gaze(const char* url, const platmod_advanced_gaze_t* sample) {
    if (sample == nullptr) return -1;
    FAKE_PUSH_BODY(PLATMOD_STREAM_ADVANCED_GAZE, platmod_advanced_gaze_callback_t, sample)
}

#undef FAKE_PUSH_BODY

int fake_module_is_subscribed(const char* url, int stream) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    platmod_device_t* device = find_device(current_instance(), url);
    if (device == nullptr || stream < 0 || stream >= kStreamCount) return -1;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    return device->streams[stream].callback != nullptr ? 1 : 0;
}

// Counts run from the device's creation and continue over removal and return. Either output
// pointer may be null when that count is not wanted.
int fake_module_stream_calls(const char* url, int stream, int* subscribes, int* unsubscribes) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    platmod_device_t* device = find_device(current_instance(), url);
    if (device == nullptr || stream < 0 || stream >= kStreamCount) return -1;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    if (subscribes != nullptr) *subscribes = device->streams[stream].subscribes;
    if (unsubscribes != nullptr) *unsubscribes = device->streams[stream].unsubscribes;
    return 0;
}

// Affects later subscribe calls; a subscription that already exists stays and keeps receiving
// samples.
int fake_module_set_subscribe_error(const char* url, int stream, int error) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    platmod_device_t* device = find_device(current_instance(), url);
    if (device == nullptr || stream < 0 || stream >= kStreamCount) return -1;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    device->streams[stream].forced_error = static_cast<platmod_error_t>(error);
    return 0;
}

// What the device holds now: the last calibration applied (-1 without device; 0 when none was
// applied yet) and its display area.
int fake_module_calibration(const char* url, void* out, size_t capacity) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    platmod_device_t* device = find_device(current_instance(), url);
    if (device == nullptr) return -1;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    // The smaller of the two sizes: a 1000-byte calibration read with a capacity of 256 copies and
    // returns 256, so the result is the copied size and not the full one.
    size_t n = device->calibration.size() < capacity ? device->calibration.size() : capacity;
    if (n > 0) memcpy(out, device->calibration.data(), n);
    return int(n);
}

// Does not test present, so it still answers for a removed device, where platmod_get_display_area
// returns CONNECTION_FAILED.
int fake_module_display_area(const char* url, platmod_display_area_t* out) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    platmod_device_t* device = find_device(current_instance(), url);
    if (device == nullptr || out == nullptr) return -1;
    std::lock_guard<std::mutex> lock(device->cb_mutex);
    *out = device->display_area;
    return 0;
}

}  // extern "C"

// kv5 platform module: module record, create and destroy, the update thread and its pass
// (discovery, device records, first connection, reconnection, loss), the connected
// callback, the readiness rule, device-list reports and the module's log lines.
// Threads and locks: see platform_module_kv5_internal.h.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "kv5/platform_module_kv5_internal.h"
#include "platmod/platmod_block_alloc.h"
#include "transport/transport_client.h"

namespace {

constexpr const char* kIgnoredUrlPart = "zelvo-yrb://VOLP";

// The device being connected on this thread, if any (see kv5_thread_is_connecting).
thread_local const platmod_device_t* t_connecting_device = nullptr;

// Marks this thread as connecting the device for as long as the scope lives. Both users take the
// lifecycle lock first and declare the scope after it, so the mark is cleared while the lock is
// still held, on early returns too. Scopes don't nest: the destructor sets null and does not
// restore an earlier device.
struct ConnectingScope {
    explicit ConnectingScope(const platmod_device_t* device) { t_connecting_device = device; }
    ~ConnectingScope() { t_connecting_device = nullptr; }
};

// Levels 1 to 4 carry over by number. Everything else, 0 as well as an unknown 7, becomes an
// error, so the engine gets no level outside its own range from the libraries.
platmod_log_level_t adapter_level(int level) {
    return (level >= 1 && level <= 4) ? (platmod_log_level_t)level : PLATMOD_LOG_LEVEL_ERROR;
}

// Copies at most to_size - 1 bytes and always terminates. The source need not be terminated within
// from_size, which suits fixed arrays filled by a device. With to_size 4, "abcdef" becomes "abc".
// to_size must be at least 1, or the subtraction wraps.
void copy_string(char* to, size_t to_size, const char* from, size_t from_size) {
    size_t n = strnlen(from, from_size);
    if (n >= to_size) n = to_size - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

// Makes the record's context and mutexes; false (logged) leaves the record unusable.
bool init_device(platmod_t* module, platmod_device_t* device) {
    // The context is made for mutexes only, with no events or threads of its own. The four mutexes
    // below come out of it, so another one per device also needs room in KV5_DEVICE_MUTEXES.
    device->device_ctx = sif_context_create(KV5_DEVICE_MUTEXES, 0, 0, nullptr, 0);
    if (device->device_ctx == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "init_device",
                "Failed to create sif_ctx for device %s!", device->url);
        return false;
    }
    device->state_mutex = sif_mutex_create(device->device_ctx);
    device->callback_mutex = sif_mutex_create(device->device_ctx);
    device->image_mutex = sif_mutex_create(device->device_ctx);
    device->node_mutex = sif_mutex_create(device->device_ctx);
    // Mutexes that were made before the failing one stay in the record; free_device checks each
    // pointer and releases them when the module is destroyed.
    if (device->state_mutex == nullptr || device->callback_mutex == nullptr ||
        device->image_mutex == nullptr || device->node_mutex == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "init_device",
                "Failed to create sif_mutex for device %s!", device->url);
        return false;
    }
    // In a zero-filled record the images would count as not yet processed, so each one starts out
    // marked as processed.
    for (auto& image : device->images) image.processed = 1;
    return true;
}

void free_device(platmod_device_t* device) {
    device->connect_job.join();
    stop_device_threads(device, false);
    {
        std::unique_lock<kv5_lifecycle_lock_t> lifecycle(device->lifecycle);
        if (device->tracker != nullptr) tracker_destroy(device->tracker);
        device->tracker = nullptr;
    }
    if (device->callback_mutex) sif_mutex_destroy(device->callback_mutex);
    if (device->state_mutex) sif_mutex_destroy(device->state_mutex);
    if (device->image_mutex) sif_mutex_destroy(device->image_mutex);
    if (device->node_mutex) sif_mutex_destroy(device->node_mutex);
    if (device->device_ctx) sif_context_destroy(device->device_ctx);
    delete device;
}

// Each link is guarded by the mutex of the record that holds it, and the list head by list_mutex,
// so a walk holds one lock at a time. The returned pointer stays good after the unlock because
// records are freed only in destroy_module; an unplugged device keeps its record.
platmod_device_t* next_device(platmod_device_t* device) {
    if (device->node_mutex == nullptr) return device->next;
    sif_mutex_lock(device->node_mutex);
    platmod_device_t* next = device->next;
    sif_mutex_unlock(device->node_mutex);
    return next;
}

platmod_device_t* first_device(platmod_t* module) {
    sif_mutex_lock(module->list_mutex);
    platmod_device_t* first = module->first_device;
    sif_mutex_unlock(module->list_mutex);
    return first;
}

// Empties all four slots in one hold of the callback mutex, so a thread that takes the mutex finds
// either the old set or none. It runs when a connection is given up, not in device_reconnect,
// where the slots have to outlive the break.
void clear_slots(platmod_device_t* device) {
    sif_mutex_lock(device->callback_mutex);
    device->gaze_slot = {};
    device->presence_slot = {};
    device->head_pose_slot = {};
    device->wearable_slot = {};
    sif_mutex_unlock(device->callback_mutex);
}

void device_unplugged(platmod_device_t* device) {
    const platmod_readiness_t readiness = kv5_readiness(device);
    stop_device_threads(device, false);
    {
        // The connection is closed at once (nobody reads it any more); exports still in a
        // call finish first.
        std::unique_lock<kv5_lifecycle_lock_t> lifecycle(device->lifecycle);
        sif_mutex_lock(device->state_mutex);
        device->failed = device->connected = device->created = device->device_flag = 0;
        sif_mutex_unlock(device->state_mutex);
        if (device->tracker != nullptr) tracker_destroy(device->tracker);
        device->tracker = nullptr;
    }
    platmod_block::return_freed_memory();
    clear_slots(device);
    notify_device_list_changed(device, PLATMOD_DEVICE_REMOVED, readiness);
}

void log_untrusted(platmod_device_t* device, unsigned uid) {
    uint64_t held = 0;
    if (!device->module->untrusted_lines.pass(sif_get_timestamp_us(), &held)) return;
    if (held != 0)
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_WARNING, "device_plugged_in",
                "Untrusted device endpoint %s (uid %u) ignored; %llu more such endpoints "
                "not shown",
                device->url, uid, (unsigned long long)held);
    else
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_WARNING, "device_plugged_in",
                "Untrusted device endpoint %s (uid %u) ignored", device->url, uid);
}

// A first connection (retry: a failed one tried again; the device is then listed with
// readiness 7 already). Runs as the device's connect job.
void device_plugged_in(platmod_device_t* device, bool retry) {
    platmod_t* module = device->module;
    tracker_config_t config;
    kv5_fill_tracker_config(device, &config);
    const tracker_custom_log_t log = {device, tracker_device_log_receiver};
    tracker_error_t result;
    device->log.begin_hold();
    (void)transport_client_take_untrusted_peer(nullptr);
    {
        std::unique_lock<kv5_lifecycle_lock_t> lifecycle(device->lifecycle);
        sif_mutex_lock(device->state_mutex);
        device->created = 1;
        sif_mutex_unlock(device->state_mutex);
        if (device->tracker != nullptr) {
            tracker_destroy(device->tracker);
            device->tracker = nullptr;
        }
        ConnectingScope connecting(device);
        tracker_t* tracker = nullptr;
        const tracker_custom_alloc_t alloc = {nullptr, platmod_block::client_malloc,
                                              platmod_block::client_free};
        result = tracker_create(&tracker, &config, &alloc, &log, device->tracker_memory,
                                sizeof(device->tracker_memory), on_connected, device);
        if (result == TRACKER_ERROR_NO_ERROR) device->tracker = tracker;
    }
    unsigned uid = 0;
    const bool untrusted = transport_client_take_untrusted_peer(&uid);
    device->log.end_hold(untrusted, __LINE__, "device_plugged_in");
    if (untrusted) {
        // Never listed; an earlier failed appearance under this name goes away.
        device->untrusted = true;
        const platmod_readiness_t readiness = kv5_readiness(device);
        sif_mutex_lock(device->state_mutex);
        device->failed = device->connected = device->created = device->device_flag = 0;
        sif_mutex_unlock(device->state_mutex);
        log_untrusted(device, uid);
        if (retry) notify_device_list_changed(device, PLATMOD_DEVICE_REMOVED, readiness);
        return;
    }
    if (result != TRACKER_ERROR_NO_ERROR) {
        sif_mutex_lock(device->state_mutex);
        device->failed = 1;
        sif_mutex_unlock(device->state_mutex);
        // A transient failure at start-up must not leave a real device unusable.
        device->retry_delay_ms = platmod_next_retry_delay_ms(device->retry_delay_ms, retry,
                                                             KV5_RETRY_FIRST_MS, KV5_RETRY_MAX_MS);
        device->retry_at_us = sif_get_timestamp_us() + (int64_t)device->retry_delay_ms * 1000;
        if (!retry)
            notify_device_list_changed(device, PLATMOD_DEVICE_ADDED, PLATMOD_READINESS_FAILED);
        KV5_DEVICE_LOG(device, PLATMOD_LOG_LEVEL_ERROR, "device_plugged_in",
                       "Failed to initialize connection to device %s", device->url);
        return;
    }
    // Simulated trackers report themselves calibrated on their first connection.
    if (strstr(device->info.model, "ZOZOVORURAD") != nullptr ||
        strstr(device->info.model, "ZoZovorurad") != nullptr) {
        sif_mutex_lock(device->state_mutex);
        device->calibration_number = KV5_SIMULATOR_CALIBRATION_NUMBER;
        sif_mutex_unlock(device->state_mutex);
    }
    if (start_threads(module->ctx, device)) {
        sif_mutex_lock(device->state_mutex);
        device->failed = 0;
        device->connected = 1;
        const platmod_readiness_t readiness = kv5_readiness_locked(device);
        sif_mutex_unlock(device->state_mutex);
        notify_device_list_changed(device, retry ? PLATMOD_DEVICE_CHANGED : PLATMOD_DEVICE_ADDED,
                                   readiness);
        return;
    }
    // Beyond the five running devices: nothing of this attempt stays open (its connection,
    // its buffers); the next pass tries again.
    stop_device_threads(device, false);
    {
        std::unique_lock<kv5_lifecycle_lock_t> lifecycle(device->lifecycle);
        if (device->tracker != nullptr) tracker_destroy(device->tracker);
        device->tracker = nullptr;
    }
    sif_mutex_lock(device->state_mutex);
    device->info_valid = 0;
    device->connected = device->device_flag = 0;
    // A listed (failed) device stays listed and is retried; any other starts over.
    if (!retry) device->failed = device->created = 0;
    sif_mutex_unlock(device->state_mutex);
    if (retry) device->retry_at_us = sif_get_timestamp_us() + KV5_RETRY_FIRST_MS * 1000;
    clear_slots(device);
}

void start_connect_job(platmod_device_t* device, bool retry) {
    device->connect_job.start([device, retry] { device_plugged_in(device, retry); });
}

// Makes the record of a device gone longest over to `url`; false when every record is in
// use.
bool reuse_record(platmod_t* module, const char* url) {
    platmod_device_t* oldest = nullptr;
    for (platmod_device_t* d = first_device(module); d != nullptr; d = next_device(d)) {
        if (!d->usable || d->seen || d->connect_job.running()) continue;
        sif_mutex_lock(d->state_mutex);
        const bool idle = !d->created && !d->connected;
        sif_mutex_unlock(d->state_mutex);
        if (idle && (oldest == nullptr || d->last_seen_us < oldest->last_seen_us)) oldest = d;
    }
    if (oldest == nullptr) return false;
    platmod_device_t* d = oldest;
    stop_device_threads(d, false);
    {
        std::unique_lock<kv5_lifecycle_lock_t> lifecycle(d->lifecycle);
        if (d->tracker != nullptr) tracker_destroy(d->tracker);
        d->tracker = nullptr;
        sif_mutex_lock(d->state_mutex);
        copy_string(d->url, sizeof(d->url), url, PLATMOD_URL_SIZE - 1);
        d->failed = d->connected = d->created = d->device_flag = 0;
        d->info_valid = 0;
        memset(&d->info, 0, sizeof(d->info));
        memset(&d->display_area, 0, sizeof(d->display_area));
        d->paused = d->calibrating = 0;
        d->calibration_number = 0;
        memset(d->streams, 0, sizeof(d->streams));
        d->stream_count = 0;
        sif_mutex_unlock(d->state_mutex);
    }
    clear_slots(d);
    kv5_clock_offset_init(&d->clock);
    for (one_euro_filter_t* f : {&d->left_x, &d->left_y, &d->right_x, &d->right_y})
        one_euro_filter_reset(f);
    d->log.reset();
    d->untrusted = false;
    d->retry_at_us = 0;
    d->retry_delay_ms = 0;
    d->seen = 1;
    d->last_seen_us = module->pass_now_us;
    return true;
}

// Restores a broken connection on the existing tracker, keeping the record, its slots and its
// filters. When the reconnect or the stream restart fails it returns with connected still 0 and
// created still 1, which is the combination that brings the next pass back here.
void device_reconnect(platmod_device_t* device) {
    stop_device_threads(device, true);
    {
        std::unique_lock<kv5_lifecycle_lock_t> lifecycle(device->lifecycle);
        if (device->tracker == nullptr) return;
        // The scope lasts to the end of this block, so restarting the streams also runs with this
        // thread marked as connecting.
        ConnectingScope connecting(device);
        if (tracker_reconnect(device->tracker, on_connected, device) != TRACKER_ERROR_NO_ERROR)
            return;  // the next pass tries again
        // The old connection's streams ended with it; the engine still counts on them.
        if (!kv5_restart_subscribed_streams(device)) return;
    }
    // Without threads the connection is of no use, so the device is dropped completely and
    // reported as removed. If its endpoint is still there, the next pass connects it as a new
    // device.
    if (!start_threads(device->module->ctx, device)) {
        device_unplugged(device);
        return;
    }
    sif_mutex_lock(device->state_mutex);
    device->connected = 1;
    const platmod_readiness_t readiness = kv5_readiness_locked(device);
    sif_mutex_unlock(device->state_mutex);
    notify_device_list_changed(device, PLATMOD_DEVICE_CHANGED, readiness);
}

void update_thread_func(sif_thread*, char*, void* user) {
    platmod_t* module = static_cast<platmod_t*>(user);
    for (;;) {
        // A wait of one microsecond, in effect a poll: an exit signalled before the thread got
        // here, or during the last pass, is noticed at once. A result of 0 means the event was
        // signalled; any other result lets the loop go on.
        if (sif_simp_event_timedwait(module->exit_event, 0, 1) == 0) break;
        // Waiting on the exit event in place of a plain sleep lets destroy end the wait.
        if (sif_simp_event_timedwait(module->exit_event, 0,
                                     (unsigned)module->update_interval_ms * 1000u) == 0)
            break;
        // A pass is never cut short. The exit event is looked at only between passes, so destroy
        // may have to wait for a connection attempt in progress.
        kv5_update_devices(module);
    }
}

// Everything create made, in reverse; no report is made and no thread is left running.
void destroy_module(platmod_t* module) {
    module->destroying = true;
    if (module->update_thread != nullptr) {
        sif_simp_event_signal(module->exit_event);
        sif_thread_join(module->update_thread);
        module->update_thread = nullptr;
    }
    platmod_device_t* device = nullptr;
    if (module->list_mutex != nullptr) {
        sif_mutex_lock(module->list_mutex);
        device = module->first_device;
        module->first_device = nullptr;
        sif_mutex_unlock(module->list_mutex);
    }
    while (device != nullptr) {
        platmod_device_t* next = next_device(device);
        free_device(device);
        device = next;
    }
    if (module->list_mutex) sif_mutex_destroy(module->list_mutex);
    if (module->exit_event) sif_event_destroy(module->exit_event);
    if (module->ctx) sif_context_destroy(module->ctx);
    if (module->vask_started) vask_terminate();
    delete module;
}

}  // namespace

void platmod_logf(platmod_t* module, int level, const char* file, int line, const char* function,
                  const char* format, ...) {
    if (module == nullptr || module->log_callback == nullptr || function == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    platmod_format_level_line(text, level, file, line, function, format, args);
    va_end(args);
    module->log_callback((platmod_log_level_t)level, text, module->log_user);
}

void kv5_device_logf(platmod_device_t* device, int level, const char* file, int line,
                     const char* function, const char* format, ...) {
    if (device == nullptr || function == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    platmod_format_level_line(text, level, file, line, function, format, args);
    va_end(args);
    device->log.write((platmod_log_level_t)level, text, __LINE__, "kv5_device_logf");
}

void tracker_device_log_receiver(void* user, tracker_log_level_t level, const char* text) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr) return;
    device->log.write(adapter_level(level), text, __LINE__, "kv5_device_logf");
}

void tracker_log_receiver(void* user, tracker_log_level_t level, const char* text) {
    platmod_t* module = static_cast<platmod_t*>(user);
    if (module == nullptr || module->log_callback == nullptr) return;
    module->log_callback(adapter_level(level), text, module->log_user);
}

void discovery_log_receiver(void* user, discovery_log_level_t level, const char* text) {
    platmod_t* module = static_cast<platmod_t*>(user);
    if (module == nullptr || module->log_callback == nullptr) return;
    module->log_callback(adapter_level(level), text, module->log_user);
}

// This sink receives no level, so all of its lines are passed on as errors.
void vask_log_receiver(void* user, const char* text) {
    platmod_t* module = static_cast<platmod_t*>(user);
    if (module == nullptr || module->log_callback == nullptr) return;
    module->log_callback(PLATMOD_LOG_LEVEL_ERROR, text, module->log_user);
}

// True only on the thread inside tracker_create or tracker_reconnect for this very device,
// including the on_connected call made there. That thread already holds the lifecycle lock
// exclusively, which other threads asking about the same device do not.
bool kv5_thread_is_connecting(const platmod_device_t* device) {
    return device != nullptr && t_connecting_device == device;
}

// The first match wins, so the order is the rule: a device that has failed and is also paused is
// FAILED, and one that is calibrating with an older calibration number is CALIBRATING until the
// flag drops, then CALIBRATED. The caller must hold the state mutex.
platmod_readiness_t kv5_readiness_locked(const platmod_device_t* device) {
    if (device->failed) return PLATMOD_READINESS_FAILED;
    if (device->paused == 1 || device->device_flag) return PLATMOD_READINESS_PAUSED;
    const platmod_display_area_t& area = device->display_area;
    // The top left corner (-2, 2, 0) stands for an area that was never set. Exact float comparison
    // works here because all three values are exactly representable.
    if (area.top_left_x == -2.0f && area.top_left_y == 2.0f && area.top_left_z == 0.0f)
        return PLATMOD_READINESS_DISPLAY_AREA_NOT_SET;
    if (device->calibrating == 1) return PLATMOD_READINESS_CALIBRATING;
    if (device->calibration_number != 0) return PLATMOD_READINESS_CALIBRATED;
    return PLATMOD_READINESS_NOT_CALIBRATED;
}

platmod_readiness_t kv5_readiness(platmod_device_t* device) {
    sif_mutex_lock(device->state_mutex);
    const platmod_readiness_t readiness = kv5_readiness_locked(device);
    sif_mutex_unlock(device->state_mutex);
    return readiness;
}

void notify_device_list_changed(platmod_device_t* device, platmod_device_list_changed_type_t type,
                                platmod_readiness_t readiness) {
    platmod_t* module = device->module;
    // Destroy reports nothing, not even what a connect job still finishes.
    if (module->list_callback == nullptr || module->destroying) return;
    platmod_device_list_changed_data_t data;
    memset(&data, 0, sizeof(data));
    data.type = type;
    data.readiness = readiness;
    data.timestamp_us = module->timestamp_callback(module->timestamp_user);
    copy_string(data.url, sizeof(data.url), device->url, sizeof(device->url));
    sif_mutex_lock(device->state_mutex);
    data.info_valid = device->info_valid;
    data.info = device->info;
    data.streams_valid = 1;
    data.stream_count = device->stream_count;
    memcpy(data.streams, device->streams, sizeof(data.streams));
    sif_mutex_unlock(device->state_mutex);
    module->list_callback(module, device, &data, module->list_user);
}

void device_url_receiver(char* url, void* user) {
    platmod_t* module = static_cast<platmod_t*>(user);
    if (module == nullptr || url == nullptr || strstr(url, kIgnoredUrlPart) != nullptr) return;
    platmod_device_t* last = nullptr;
    for (platmod_device_t* d = first_device(module); d != nullptr; d = next_device(d)) {
        if (strncmp(d->url, url, PLATMOD_URL_SIZE - 1) == 0) {
            d->seen = 1;
            d->last_seen_us = module->pass_now_us;
            return;
        }
        last = d;
    }
    for (auto& name : module->untrusted_names) {
        if (strncmp(name.first.c_str(), url, PLATMOD_URL_SIZE - 1) == 0) {
            name.second = true;
            return;
        }
    }
    if (module->device_count >= KV5_MAX_DEVICE_RECORDS) {
        // Records of devices that are gone are made over once the whole table is read
        // (a record not seen yet may still be seen later in this pass).
        if (module->pending_urls.size() < (size_t)KV5_MAX_DEVICE_RECORDS) {
            for (const std::string& pending : module->pending_urls)
                if (strncmp(pending.c_str(), url, PLATMOD_URL_SIZE - 1) == 0) return;
            module->pending_urls.emplace_back(url, strnlen(url, PLATMOD_URL_SIZE - 1));
        }
        return;
    }
    platmod_device_t* device = new (std::nothrow) platmod_device_t();
    if (device == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "device_url_receiver",
                "Device could not allocated! Size : %d", (int)sizeof(platmod_device_t));
        return;
    }
    device->module = module;
    copy_string(device->url, sizeof(device->url), url, PLATMOD_URL_SIZE - 1);
    device->log.bind(module->log_callback, module->log_user, device->url, kKv5SourceName);
    device->seen = 1;
    device->last_seen_us = module->pass_now_us;
    device->usable = init_device(module, device);
    ++module->device_count;
    if (last == nullptr) {
        sif_mutex_lock(module->list_mutex);
        module->first_device = device;
        sif_mutex_unlock(module->list_mutex);
    } else {
        sif_mutex_lock(last->node_mutex);
        last->next = device;
        sif_mutex_unlock(last->node_mutex);
    }
}

namespace {

// The record of an untrusted endpoint is given up: its name is remembered apart, and the
// record (never reported) is free for the next new name.
void release_untrusted_record(platmod_t* module, platmod_device_t* d) {
    if (module->untrusted_names.size() >= KV5_MAX_UNTRUSTED_NAMES) return;
    module->untrusted_names.emplace_back(d->url, true);
    d->url[0] = '\0';
    d->untrusted = false;
    d->seen = 0;
    d->last_seen_us = 0;
}

}  // namespace

void kv5_update_devices(platmod_t* module) {
    module->pass_now_us = sif_get_timestamp_us();
    for (platmod_device_t* d = first_device(module); d != nullptr; d = next_device(d)) d->seen = 0;
    for (auto& name : module->untrusted_names) name.second = false;
    module->pending_urls.clear();
    const discovery_custom_log_t log = {module, discovery_log_receiver};
    const discovery_error_t result =
        enumerate_devices(&log, device_url_receiver, module, DISCOVERY_FLAG_LOCAL_SOCKETS);
    if (result != DISCOVERY_ERROR_NO_ERROR)
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "update_devices",
                "Device enumeration failed, error: %s.", discovery_error_name(result));
    // An untrusted name that went away may be a trusted device's next time.
    size_t kept = 0;
    for (size_t i = 0; i < module->untrusted_names.size(); ++i)
        if (module->untrusted_names[i].second)
            module->untrusted_names[kept++] = module->untrusted_names[i];
    module->untrusted_names.resize(kept);
    for (const std::string& url : module->pending_urls) {
        if (reuse_record(module, url.c_str())) continue;
        if (!module->record_bound_logged) {
            KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "update_devices",
                    "Device record limit of %d reached, %s waits for a record",
                    KV5_MAX_DEVICE_RECORDS, url.c_str());
            module->record_bound_logged = true;
        }
    }
    module->pending_urls.clear();
    bool started = false;
    for (platmod_device_t* d = first_device(module); d != nullptr; d = next_device(d)) {
        if (!d->usable) continue;
        if (d->connect_job.collect()) continue;
        d->log.flush(module->pass_now_us, __LINE__, "update_devices");
        if (!d->seen) d->untrusted = false;  // the name may be a trusted device's next time
        if (d->untrusted) release_untrusted_record(module, d);
        sif_mutex_lock(d->state_mutex);
        const bool created = d->created, failed = d->failed, connected = d->connected;
        sif_mutex_unlock(d->state_mutex);
        if (created && !d->seen) {
            device_unplugged(d);
        } else if (created && d->seen && !failed && !connected) {
            device_reconnect(d);
        } else if (created && d->seen && failed) {
            if (module->pass_now_us >= d->retry_at_us) {
                start_connect_job(d, true);
                started = true;
            }
        } else if (!created && d->seen && !d->untrusted) {
            start_connect_job(d, false);
            started = true;
        }
    }
    if (!started) return;
    // Prompt devices are listed by this pass; slow ones finish on their own threads and
    // are collected by a later pass.
    const int64_t deadline = sif_get_timestamp_us() + (int64_t)module->connect_wait_ms * 1000;
    for (;;) {
        bool waiting = false;
        for (platmod_device_t* d = first_device(module); d != nullptr; d = next_device(d)) {
            if (d->connect_job.collect()) waiting = true;
        }
        if (!waiting || sif_get_timestamp_us() >= deadline) return;
        if (sif_simp_event_timedwait(module->exit_event, 0, 5000) == 0) {
            return;  // destroy: its joins wait for the jobs
        }
    }
}

// Runs inside tracker_create and tracker_reconnect and fills the record from the device. Device
// information and display area are required; properties and status may be unsupported, which costs
// a warning only, while any other error from them fails the connection. The state mutex is taken
// for each write and released before the next query, so threads reading the state don't wait for
// the device.
tracker_error_t on_connected(tracker_t* tracker, void* user) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    platmod_t* module = device->module;
    tracker_device_info_t info;
    if (tracker_get_device_info(tracker, &info) != TRACKER_ERROR_NO_ERROR) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_WARNING, "on_connected",
                "Device info could not get for device %s", device->url);
        return TRACKER_ERROR_OPERATION_FAILED;
    }
    // The lifecycle lock is held exclusive by this thread and no device thread runs; the
    // state mutex still guards what the readiness and the reports read.
    sif_mutex_lock(device->state_mutex);
    device->info_valid = 1;
    copy_string(device->info.serial_number, sizeof(device->info.serial_number), info.serial_number,
                sizeof(info.serial_number));
    copy_string(device->info.model, sizeof(device->info.model), info.model, sizeof(info.model));
    copy_string(device->info.generation, sizeof(device->info.generation), info.generation,
                sizeof(info.generation));
    copy_string(device->info.firmware_version, sizeof(device->info.firmware_version),
                info.firmware_version, sizeof(info.firmware_version));
    sif_mutex_unlock(device->state_mutex);

    tracker_display_area_t area;
    if (tracker_get_display_area(tracker, &area) != TRACKER_ERROR_NO_ERROR) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_WARNING, "on_connected",
                "Display area could not get for device %s", device->url);
        return TRACKER_ERROR_OPERATION_FAILED;
    }
    sif_mutex_lock(device->state_mutex);
    static const int32_t kStreams[KV5_SUPPORTED_STREAM_COUNT] = {
        PLATMOD_STREAM_GAZE_POINT, PLATMOD_STREAM_USER_PRESENCE, PLATMOD_STREAM_HEAD_POSE,
        PLATMOD_STREAM_WEARABLE};
    memcpy(device->streams, kStreams, sizeof(kStreams));
    device->stream_count = KV5_SUPPORTED_STREAM_COUNT;
    device->display_area = {area.top_left.x,    area.top_left.y,    area.top_left.z,
                            area.top_right.x,   area.top_right.y,   area.top_right.z,
                            area.bottom_left.x, area.bottom_left.y, area.bottom_left.z};
    sif_mutex_unlock(device->state_mutex);

    tracker_device_properties_t properties;
    memset(&properties, 0, sizeof(properties));
    const tracker_error_t properties_result = tracker_get_properties(tracker, &properties);
    if (properties_result == TRACKER_ERROR_NO_ERROR) {
        if (properties.key0_present == 1) {
            sif_mutex_lock(device->state_mutex);
            copy_string(device->info.extra_info, sizeof(device->info.extra_info), properties.key0,
                        sizeof(properties.key0));
            sif_mutex_unlock(device->state_mutex);
        }
    } else if (properties_result == TRACKER_ERROR_NOT_SUPPORTED) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_WARNING, "on_connected",
                "Device properties could not get for device %s", device->url);
    } else {
        return TRACKER_ERROR_OPERATION_FAILED;
    }

    // Configure rather than init: the smoothing state survives a reconnect, and in a new,
    // zero-filled record it is a valid start.
    for (one_euro_filter_t* f :
         {&device->left_x, &device->left_y, &device->right_x, &device->right_y})
        one_euro_filter_configure(f, ONE_EURO_DEFAULT_RATE_HZ, ONE_EURO_DEFAULT_MIN_CUTOFF_HZ,
                                  ONE_EURO_DEFAULT_BETA, ONE_EURO_DEFAULT_DERIVATIVE_CUTOFF_HZ);

    tracker_device_status_t status;
    memset(&status, 0, sizeof(status));
    const tracker_error_t status_result = tracker_get_status(tracker, &status);
    if (status_result == TRACKER_ERROR_NO_ERROR) {
        sif_mutex_lock(device->state_mutex);
        // A key missing from the status counts as 0, so values from an earlier connection do not
        // linger. With key8 at 1 and key7 at 5 the device is calibrating and has number 5, which
        // reads as CALIBRATING.
        device->paused = status.key3_present ? (int32_t)status.key3 : 0;
        device->calibrating = status.key8_present ? (int32_t)status.key8 : 0;
        device->calibration_number = status.key7_present ? status.key7 : 0;
        sif_mutex_unlock(device->state_mutex);
        return TRACKER_ERROR_NO_ERROR;
    }
    // A device that cannot report its status is accepted as neither paused nor calibrating and
    // without a calibration, so its readiness starts at NOT_CALIBRATED if its display area is set.
    if (status_result == TRACKER_ERROR_NOT_SUPPORTED) {
        sif_mutex_lock(device->state_mutex);
        device->paused = device->calibrating = 0;
        device->calibration_number = 0;
        sif_mutex_unlock(device->state_mutex);
        KV5_LOG(module, PLATMOD_LOG_LEVEL_WARNING, "on_connected",
                "Device status could not get for device %s", device->url);
        return TRACKER_ERROR_NO_ERROR;
    }
    return TRACKER_ERROR_OPERATION_FAILED;
}

platmod_error_t kv5_module_create(platmod_device_list_changed_callback_t list_callback,
                                  void* list_user, platmod_log_callback_t log_callback,
                                  void* log_user, platmod_timestamp_callback_t timestamp_callback,
                                  void* timestamp_user, bool start_update_thread, platmod_t** out) {
    static const char* const kFunction = "platmod_create";
    // Lines before the record exists go through a stand-in that holds only the sink.
    platmod_t sink_only{};
    sink_only.log_callback = log_callback;
    sink_only.log_user = log_user;
    if (out == nullptr) {
        KV5_LOG(&sink_only, PLATMOD_LOG_LEVEL_ERROR, kFunction, "[FATAL] platmod is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    platmod_t* module = new (std::nothrow) platmod_t();
    if (module == nullptr) {
        KV5_LOG(&sink_only, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Allocation failed on platmod! Size : %d", (int)sizeof(platmod_t));
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    module->log_callback = log_callback;
    module->log_user = log_user;
    module->timestamp_callback = timestamp_callback;
    module->timestamp_user = timestamp_user;
    module->list_callback = list_callback;
    module->list_user = list_user;
    module->update_interval_ms = KV5_UPDATE_INTERVAL_MS;
    // Every report carries the engine's time, so the callback is required.
    if (timestamp_callback == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "[FATAL] timestamp callback is null");
        delete module;
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    module->ctx =
        sif_context_create(KV5_MODULE_MUTEXES, KV5_MODULE_EVENTS, KV5_MODULE_THREADS, nullptr, 0);
    if (module->ctx == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] sif context could not created! max_mutexes = %d max_events = %d  "
                "max_threads = %d",
                KV5_MODULE_MUTEXES, KV5_MODULE_EVENTS, KV5_MODULE_THREADS);
        destroy_module(module);
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    module->list_mutex = sif_mutex_create(module->ctx);
    if (module->list_mutex == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "[FATAL] mutex could not be created!");
        destroy_module(module);
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    // Made before the first pass, so that a failure from here on can still tear down the
    // devices that pass connected without any thread of them outliving create.
    module->exit_event = sif_event_create(module->ctx, 1);
    if (module->exit_event == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] exit event could not be created!");
        destroy_module(module);
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    const vask_log_sink_t sink = {vask_log_receiver, module};
    if (vask_initialize(&sink) != 0)
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "Vask could not be initialized!");
    module->vask_started = true;

    module->connect_wait_ms = KV5_CREATE_CONNECT_WAIT_MS;
    kv5_update_devices(module);
    module->connect_wait_ms = KV5_PASS_CONNECT_WAIT_MS;

    if (start_update_thread) {
        module->update_thread = sif_thread_create(module->ctx, update_thread_func, nullptr,
                                                  "platmod_kv5 update", module);
        if (module->update_thread == nullptr) {
            KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                    "[FATAL] kv5 thread could not be created!");
            destroy_module(module);
            return PLATMOD_ERROR_ALLOCATION_FAILED;
        }
    }
    *out = module;
    return PLATMOD_ERROR_NO_ERROR;
}

int platmod_get_api_version(void) {
    return PLATMOD_API_VERSION;
}

platmod_error_t platmod_create(const char* library_path,
                               platmod_device_list_changed_callback_t device_list_callback,
                               void* device_list_user, uint8_t fw_upgrade_allowed,
                               platmod_log_callback_t log_callback, void* log_user,
                               platmod_timestamp_callback_t timestamp_callback,
                               void* timestamp_user, platmod_t** out) {
    (void)library_path;
    (void)fw_upgrade_allowed;
    return kv5_module_create(device_list_callback, device_list_user, log_callback, log_user,
                             timestamp_callback, timestamp_user, true, out);
}

// Must not be called from a list or log callback running on the update thread, since
// destroy_module joins that thread. The module pointer and the device pointers handed out in
// reports are invalid afterwards.
platmod_error_t platmod_destroy(platmod_t* module) {
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    destroy_module(module);
    return PLATMOD_ERROR_NO_ERROR;
}

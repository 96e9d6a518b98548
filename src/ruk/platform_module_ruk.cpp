// ruk platform module: module record, create and destroy, the device list, the update
// thread and its pass (discovery, device records, connection, reconnection, loss), the
// connected callback, the readiness rule, device-list reports and the module's log lines.
// Threads and locks: see platform_module_ruk_internal.h.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "platmod/platmod_block_alloc.h"
#include "ruk/platform_module_ruk_internal.h"
#include "transport/transport_client.h"

namespace {

// Levels 1 to 4 keep their number and anything else becomes an error, so an unexpected value is
// raised, not lost. For example 3 stays 3, while 7 gives PLATMOD_LOG_LEVEL_ERROR.
platmod_log_level_t adapter_level(int level) {
    return (level >= 1 && level <= 4) ? (platmod_log_level_t)level : PLATMOD_LOG_LEVEL_ERROR;
}

// The source may lack a terminator, since strnlen stops at from_size; the result is always
// terminated. With to_size 8 and a source of 10 characters, n is cut from 10 to 7 and the zero
// goes into to[7]. to_size must be at least 1, or the subtraction wraps.
void copy_string(char* to, size_t to_size, const char* from, size_t from_size) {
    size_t n = strnlen(from, from_size);
    if (n >= to_size) n = to_size - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

// Polls with a wait of one unit. Only a zero result counts as signalled; a time-out and a failed
// wait both read as not signalled.
bool signalled(sif_event* event) {
    return sif_simp_event_timedwait(event, 0, 1) == 0;
}

// ---- processing thread start and stop ----

void stop_processing_thread(platmod_device_t* device) {
    // The order matters: signal, join, and only then destroy the event, because the thread may
    // still be waiting on it until the join returns. Both pointers end up null, so a second call
    // does nothing. It must not run on the processing thread itself, which would be joining
    // itself.
    if (device->processing_exit != nullptr) sif_simp_event_signal(device->processing_exit);
    if (device->processing_thread != nullptr) sif_thread_join(device->processing_thread);
    device->processing_thread = nullptr;
    if (device->processing_exit != nullptr) sif_event_destroy(device->processing_exit);
    device->processing_exit = nullptr;
}

bool start_processing_thread(platmod_device_t* device) {
    static const char* const kFunction = "start_processing_thread";
    // The exit event is made first so that it exists before the thread can look for it. On failure
    // the event may be left in the record; both callers answer false with disconnect_device, which
    // stops and cleans up whatever was made.
    device->processing_exit = sif_event_create(device->device_ctx, 1);
    if (device->processing_exit == nullptr) {
        RUK_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Exit event could not be created!");
        return false;
    }
    device->processing_thread = sif_thread_create(device->device_ctx, process_device_subscriptions,
                                                  nullptr, "Client processing thread", device);
    if (device->processing_thread == nullptr) {
        RUK_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Processing thread could not be created!");
        return false;
    }
    return true;
}

// ---- device records ----

// Everything a record holds, in reverse; the record must be out of the list (or never in it).
void free_device(platmod_device_t* device) {
    device->connect_job.join();
    stop_processing_thread(device);
    if (device->callback_mutex != nullptr) ruk_clear_slots(device);
    {
        std::unique_lock<ruk_lifecycle_lock_t> lifecycle(device->lifecycle);
        prp_client_term(&device->client);
    }
    if (device->callback_mutex) sif_mutex_destroy(device->callback_mutex);
    if (device->state_mutex) sif_mutex_destroy(device->state_mutex);
    device_list_destroy(&device->node);
    if (device->device_ctx) sif_context_destroy(device->device_ctx);
    delete device;
}

// Makes the record's context, mutexes and list node; false (logged) when any is missing.
bool init_device(platmod_t* module, platmod_device_t* device) {
    static const char* const kFunction = "init_device";
    // The context is created with fixed capacities. Four mutexes come from it here, state_mutex,
    // callback_mutex and the list node's two, besides one exit event and one processing thread at
    // a time; anything added must fit the RUK_DEVICE_ limits. On a false return the partly built
    // record is left for the caller to pass to free_device.
    device->device_ctx =
        sif_context_create(RUK_DEVICE_MUTEXES, RUK_DEVICE_EVENTS, RUK_DEVICE_THREADS, nullptr, 0);
    if (device->device_ctx == nullptr) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "Failed to create sif_ctx for device %s!", device->url);
        return false;
    }
    device->state_mutex = sif_mutex_create(device->device_ctx);
    if (device->state_mutex == nullptr) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "Failed to create state_mutex for device %s!", device->url);
        return false;
    }
    device->callback_mutex = sif_mutex_create(device->device_ctx);
    if (device->callback_mutex == nullptr) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "Failed to create callback_mutex for device %s!", device->url);
        return false;
    }
    // All four stream slots share one mutex. A new slot has to be added to this chain, or its
    // mutex stays unset.
    device->gaze_slot.mutex = device->presence_slot.mutex = device->wearable_slot.mutex =
        device->head_pose_slot.mutex = device->callback_mutex;
    if (device_list_init(&device->node, device->device_ctx, device, free_device) != 1) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "Failed to create device list for device %s!", device->url);
        return false;
    }
    return true;
}

void disconnect_device(platmod_device_t* device) {
    stop_processing_thread(device);
    // Exports still inside a client call finish first; later ones see the idle state.
    std::unique_lock<ruk_lifecycle_lock_t> lifecycle(device->lifecycle);
    {
        scoped_lock_t state(device->state_mutex);
        device->info_valid = 0;
        device->state = RUK_STATE_IDLE;
        device->calibration_id = 0;
        device->calibration_active = false;
        device->device_paused = false;
    }
    ruk_clear_slots(device);
    prp_client_term(&device->client);
    platmod_block::return_freed_memory();
}

void log_untrusted(platmod_device_t* device, unsigned uid) {
    uint64_t held = 0;
    if (!device->module->untrusted_lines.pass(sif_get_timestamp_us(), &held)) return;
    if (held != 0)
        RUK_LOG(device->module, PLATMOD_LOG_LEVEL_WARNING, "connect_device",
                "Untrusted device endpoint %s (uid %u) ignored; %llu more such endpoints "
                "not shown",
                device->url, uid, (unsigned long long)held);
    else
        RUK_LOG(device->module, PLATMOD_LOG_LEVEL_WARNING, "connect_device",
                "Untrusted device endpoint %s (uid %u) ignored", device->url, uid);
}

// A first connection (retry: a failed one tried again; the device is then listed with
// readiness 7 already). Runs as the device's connect job.
void connect_device(platmod_t* module, platmod_device_t* device, bool retry) {
    (void)module;
    prp_client_config_t config;
    ruk_fill_client_config(device, &config);
    const prp_custom_log_t log = {device, prp_device_log_receiver};
    const prp_custom_alloc_t alloc = {nullptr, platmod_block::client_malloc,
                                      platmod_block::client_free};
    prp_client_error_t result;
    device->log.begin_hold();
    (void)transport_client_take_untrusted_peer(nullptr);
    {
        std::unique_lock<ruk_lifecycle_lock_t> lifecycle(device->lifecycle);
        prp_client_term(&device->client);  // a failed attempt leaves nothing; harmless
        result = prp_client_init(&device->client, &config, log, alloc);
        ruk_set_device_state(device, result == PRP_CLIENT_ERROR_NO_ERROR
                                         ? RUK_STATE_CONNECTED
                                         : RUK_STATE_CONNECT_FAILED);
    }
    unsigned uid = 0;
    const bool untrusted = transport_client_take_untrusted_peer(&uid);
    device->log.end_hold(untrusted, __LINE__, "connect_device");
    if (untrusted) {
        // Never listed; an earlier failed appearance under this name goes away.
        device->untrusted = true;
        ruk_set_device_state(device, RUK_STATE_IDLE);
        log_untrusted(device, uid);
        if (retry)
            notify_device_list_changed(device, PLATMOD_DEVICE_REMOVED, PLATMOD_READINESS_FAILED);
        return;
    }
    if (result != PRP_CLIENT_ERROR_NO_ERROR) {
        // A transient failure at start-up must not leave a real device unusable.
        device->retry_delay_ms = platmod_next_retry_delay_ms(device->retry_delay_ms, retry,
                                                             RUK_RETRY_FIRST_MS, RUK_RETRY_MAX_MS);
        device->retry_at_us = sif_get_timestamp_us() + (int64_t)device->retry_delay_ms * 1000;
        if (!retry)
            notify_device_list_changed(device, PLATMOD_DEVICE_ADDED, PLATMOD_READINESS_FAILED);
        RUK_DEVICE_LOG(device, PLATMOD_LOG_LEVEL_ERROR, "connect_device",
                       "Failed to initialize connection to device %s", device->url);
        return;
    }
    if (!start_processing_thread(device)) {
        disconnect_device(device);
        return;
    }
    notify_device_list_changed(device, retry ? PLATMOD_DEVICE_CHANGED : PLATMOD_DEVICE_ADDED,
                               compute_readiness(device));
}

void start_connect_job(platmod_t* module, platmod_device_t* device, bool retry) {
    device->connect_job.start([module, device, retry] { connect_device(module, device, retry); });
}

// Handles a record in RUK_STATE_CONNECTION_LOST. Both early returns leave out the change to
// connected, with the processing thread already stopped; stopping it again on the next attempt
// does nothing.
void reconnect_device(platmod_device_t* device) {
    stop_processing_thread(device);
    {
        // The stored identity may not match what answers after the reconnect, so it is invalid
        // until receive_on_connected fills it in again.
        scoped_lock_t state(device->state_mutex);
        device->info_valid = 0;
    }
    {
        std::unique_lock<ruk_lifecycle_lock_t> lifecycle(device->lifecycle);
        if (prp_client_reconnect(&device->client) != PRP_CLIENT_ERROR_NO_ERROR)
            return;  // the next pass tries again
        // Subscriptions belong to the old command connection; the engine still counts on them.
        if (!ruk_restart_subscribed_streams(device)) return;
        // Set only once the client is back and the subscribed streams are restarted, so a
        // half-restored device is not shown as connected.
        ruk_set_device_state(device, RUK_STATE_CONNECTED);
    }
    if (!start_processing_thread(device)) {
        disconnect_device(device);
        return;
    }
    notify_device_list_changed(device, PLATMOD_DEVICE_CHANGED, compute_readiness(device));
}

void clear_device_seen(platmod_device_t* device, void*) {
    device->seen = 0;
}

void update_device(platmod_device_t* device, void* user) {
    platmod_t* module = static_cast<platmod_t*>(user);
    if (device->connect_job.collect()) return;
    device->log.flush(module->pass_now_us, __LINE__, "update_devices");
    if (!device->seen) device->untrusted = false;  // the name may be a trusted one's next time
    if (device->untrusted && module->untrusted_names.size() < RUK_MAX_UNTRUSTED_NAMES) {
        // Its name is remembered apart; the record (never reported) is free for the next
        // new name.
        module->untrusted_names.emplace_back(device->url, true);
        ruk_set_device_state(device, RUK_STATE_IDLE);
        {
            scoped_lock_t state(device->state_mutex);
            device->url[0] = '\0';
        }
        device->untrusted = false;
        device->seen = 0;
        device->last_seen_us = 0;
        return;
    }
    const int32_t state = ruk_device_state(device);
    if (state == RUK_STATE_IDLE) return;
    if (!device->seen) {
        const platmod_readiness_t readiness = compute_readiness(device);
        disconnect_device(device);
        notify_device_list_changed(device, PLATMOD_DEVICE_REMOVED, readiness);
        return;
    }
    if (state == RUK_STATE_CONNECT_PENDING) {
        if (device->untrusted)
            ruk_set_device_state(device, RUK_STATE_IDLE);
        else
            start_connect_job(module, device, false);
    } else if (state == RUK_STATE_CONNECT_FAILED && module->pass_now_us >= device->retry_at_us) {
        start_connect_job(module, device, true);
    } else if (state == RUK_STATE_CONNECTION_LOST) {
        reconnect_device(device);
    }
}

void note_job(platmod_device_t* device, void* user) {
    if (device->connect_job.collect()) *static_cast<bool*>(user) = true;
}

struct ReuseSearch {
    platmod_device_t* oldest;
};

void find_oldest_gone(platmod_device_t* d, void* user) {
    ReuseSearch* found = static_cast<ReuseSearch*>(user);
    if (d->seen || d->connect_job.running() || ruk_device_state(d) != RUK_STATE_IDLE) return;
    if (found->oldest == nullptr || d->last_seen_us < found->oldest->last_seen_us)
        found->oldest = d;
}

// Makes the record of a device gone longest over to `url`; false when every record is in
// use.
bool reuse_record(platmod_t* module, const char* url) {
    ReuseSearch search = {nullptr};
    device_list_map(&module->devices, &search, find_oldest_gone);
    platmod_device_t* d = search.oldest;
    if (d == nullptr) return false;
    disconnect_device(d);
    {
        std::unique_lock<ruk_lifecycle_lock_t> lifecycle(d->lifecycle);
        scoped_lock_t state(d->state_mutex);
        copy_string(d->url, sizeof(d->url), url, PLATMOD_URL_SIZE - 1);
        d->info_valid = 0;
        memset(&d->info, 0, sizeof(d->info));
        memset(&d->display_area, 0, sizeof(d->display_area));
        memset(d->streams, 0, sizeof(d->streams));
        d->stream_count = 0;
        d->state = RUK_STATE_CONNECT_PENDING;
    }
    d->log.reset();
    d->untrusted = false;
    d->retry_at_us = 0;
    d->retry_delay_ms = 0;
    d->seen = 1;
    d->last_seen_us = module->pass_now_us;
    return true;
}

// Compares only the PLATMOD_URL_SIZE - 1 characters that a record can store, so an overlong URL
// still matches its own shortened copy. Two URLs that differ only after that point share one
// record.
bool device_url_equals(const platmod_device_t* device, const void* key) {
    return strncmp(device->url, static_cast<const char*>(key), PLATMOD_URL_SIZE - 1) == 0;
}

// Create has already run a pass, so the loop waits before it updates. The interval is turned from
// milliseconds into microseconds: 500 becomes 500000. A pass that has begun runs to its end before
// the exit event is looked at again, so destroy may have to wait for a whole pass.
void update_thread_func(sif_thread*, char*, void* user) {
    platmod_t* module = static_cast<platmod_t*>(user);
    for (;;) {
        if (signalled(module->exit_event)) break;
        // Waiting on the exit event in place of a plain sleep lets destroy end the wait.
        if (sif_simp_event_timedwait(module->exit_event, 0,
                                     (unsigned)module->update_interval_ms * 1000u) == 0)
            break;
        ruk_update_devices(module);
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
    device_list_head_destroy(&module->devices);
    if (module->exit_event) sif_event_destroy(module->exit_event);
    if (module->ctx) sif_context_destroy(module->ctx);
    delete module;
}

}  // namespace

// ---- logging ----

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

void ruk_device_logf(platmod_device_t* device, int level, const char* file, int line,
                     const char* function, const char* format, ...) {
    if (device == nullptr || function == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    platmod_format_level_line(text, level, file, line, function, format, args);
    va_end(args);
    device->log.write((platmod_log_level_t)level, text, __LINE__, "ruk_device_logf");
}

void prp_device_log_receiver(void* user, prp_log_level_t level, const char* text) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr) return;
    device->log.write(adapter_level(level), text, __LINE__, "ruk_device_logf");
}

// Passes client log lines on unchanged apart from the level; they do not get the file and function
// frame that platmod_logf adds. The user pointer is the module given in connect_device.
void prp_log_receiver(void* user, prp_log_level_t level, const char* text) {
    platmod_t* module = static_cast<platmod_t*>(user);
    if (module == nullptr || module->log_callback == nullptr || text == nullptr) return;
    module->log_callback(adapter_level(level), text, module->log_user);
}

void enumeration_log_receiver(void* user, prp_enumeration_log_level_t level, const char* text) {
    platmod_t* module = static_cast<platmod_t*>(user);
    if (module == nullptr || module->log_callback == nullptr || text == nullptr) return;
    module->log_callback(adapter_level(level), text, module->log_user);
}

// ---- device list ----

int device_list_head_init(device_list_head_t* head, sif_ctx* ctx) {
    head->first = nullptr;
    head->lock = sif_mutex_create(ctx);
    return head->lock != nullptr ? 1 : 0;
}

void device_list_head_destroy(device_list_head_t* head) {
    device_list_t* first = nullptr;
    {
        // The chain is detached under the lock and destroyed after it is released, so the devices'
        // teardown does not run with the list locked.
        scoped_lock_t lock(head->lock);
        first = head->first;
        head->first = nullptr;
    }
    if (first != nullptr) device_list_destroy(first);
    if (head->lock != nullptr) sif_mutex_destroy(head->lock);
    head->lock = nullptr;
}

// The context must outlive the node, since both locks come from it. The record is attached only on
// success, so a node that failed here does not own a record to free.
int device_list_init(device_list_t* node, sif_ctx* ctx, platmod_device_t* device,
                     device_free_func_t free_device) {
    node->next = nullptr;
    node->next_lock = sif_mutex_create(ctx);
    // The second lock is tried only if the first was made, so a null data_lock stands for either
    // failure, and just the first lock may need undoing.
    node->data_lock = node->next_lock != nullptr ? sif_mutex_create(ctx) : nullptr;
    if (node->data_lock == nullptr) {
        if (node->next_lock != nullptr) sif_mutex_destroy(node->next_lock);
        node->next_lock = nullptr;
        return 0;
    }
    node->device = device;
    node->free_device = free_device;
    return 1;
}

// Destroys the node and every node after it, one after another: a long chain never costs
// stack depth. Each node's free function frees the record the node lives in, so the next
// pointer is taken away before it runs.
void device_list_destroy(device_list_t* node) {
    while (node != nullptr) {
        device_list_t* next = nullptr;
        {
            scoped_lock_t lock(node->next_lock);
            next = node->next;
            node->next = nullptr;
        }
        if (node->next_lock != nullptr) sif_mutex_destroy(node->next_lock);
        node->next_lock = nullptr;
        platmod_device_t* device = nullptr;
        {
            scoped_lock_t lock(node->data_lock);
            device = node->device;
            node->device = nullptr;
        }
        if (node->data_lock != nullptr) sif_mutex_destroy(node->data_lock);
        node->data_lock = nullptr;
        device_free_func_t free_device = node->free_device;
        node->free_device = nullptr;
        // Runs last for this node because the record holds the node itself: after this call node
        // is dangling, and only the saved next may be used.
        if (device != nullptr && free_device != nullptr) free_device(device);
        node = next;
    }
}

namespace {

// Also used on the list head, cast to a node, to read the first entry under the head's lock.
device_list_t* next_node(device_list_t* node) {
    scoped_lock_t lock(node->next_lock);
    return node->next;
}

platmod_device_t* node_device(device_list_t* node) {
    scoped_lock_t lock(node->data_lock);
    return node->device;
}

}  // namespace

// Locks are held only while a pointer is read, so the function runs without any list lock and may
// use the list itself. It must not free the record it is given, because the walk reads that node's
// next pointer afterwards. Records stay allocated until destroy_module, which first joins the
// update thread.
void device_list_map(device_list_head_t* head, void* user,
                     void (*function)(platmod_device_t* device, void* user)) {
    for (device_list_t* node = next_node(reinterpret_cast<device_list_t*>(head)); node != nullptr;
         node = next_node(node)) {
        platmod_device_t* device = node_device(node);
        if (device != nullptr) function(device, user);
    }
}

// Returns the first match in order of insertion, or null. The record is returned without a lock or
// reference; it stays valid because records are not freed before the module is destroyed.
platmod_device_t* device_list_find(device_list_head_t* head, const void* key,
                                   bool (*predicate)(const platmod_device_t* device,
                                                     const void* key)) {
    for (device_list_t* node = next_node(reinterpret_cast<device_list_t*>(head)); node != nullptr;
         node = next_node(node)) {
        platmod_device_t* device = node_device(node);
        if (device != nullptr && predicate(device, key)) return device;
    }
    return nullptr;
}

// Starting with the head as the last node makes an empty list need no special case. The end is not
// checked again once the lock is taken, so pushes must come from one thread at a time; here they
// come from the discovery pass. The node's next must be null, as device_list_init leaves it.
void device_list_push_back(device_list_head_t* head, device_list_t* node) {
    device_list_t* last = reinterpret_cast<device_list_t*>(head);
    for (device_list_t* next = next_node(last); next != nullptr; next = next_node(last))
        last = next;
    scoped_lock_t lock(last->next_lock);
    last->next = node;
}

// Casting the head to a node works only while these offsets agree. The head has no device or data
// lock, so walks step to the next node before they call node_device.
static_assert(offsetof(device_list_head_t, lock) == offsetof(device_list_t, next_lock) &&
                  offsetof(device_list_head_t, first) == offsetof(device_list_t, next),
              "a walk starts at the head as if it were a node");

// ---- states, readiness and reports ----

int32_t ruk_device_state(platmod_device_t* device) {
    scoped_lock_t lock(device->state_mutex);
    return device->state;
}

void ruk_set_device_state(platmod_device_t* device, int32_t state) {
    scoped_lock_t lock(device->state_mutex);
    device->state = state;
}

// The caller must hold state_mutex. The order of the tests is the priority: a paused device that
// is also calibrating reports paused, and a device without a display area reports that even if its
// calibration id is set.
platmod_readiness_t ruk_readiness_locked(const platmod_device_t* device) {
    if (device->state == RUK_STATE_CONNECT_FAILED) return PLATMOD_READINESS_FAILED;
    if (device->device_paused) return PLATMOD_READINESS_PAUSED;
    const platmod_display_area_t& area = device->display_area;
    // This exact corner stands for an area that was never set. Comparing floats for equality works
    // because -2, 2 and 0 are represented exactly.
    if (area.top_left_x == -2.0f && area.top_left_y == 2.0f && area.top_left_z == 0.0f)
        return PLATMOD_READINESS_DISPLAY_AREA_NOT_SET;
    if (device->calibration_active) return PLATMOD_READINESS_CALIBRATING;
    if (device->calibration_id == 0) return PLATMOD_READINESS_NOT_CALIBRATED;
    return PLATMOD_READINESS_CALIBRATED;
}

platmod_readiness_t compute_readiness(platmod_device_t* device) {
    scoped_lock_t lock(device->state_mutex);
    return ruk_readiness_locked(device);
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
    {
        scoped_lock_t lock(device->state_mutex);
        data.info_valid = device->info_valid;
        data.info = device->info;
        data.streams_valid = 1;
        data.stream_count = device->stream_count;
        memcpy(data.streams, device->streams, sizeof(data.streams));
    }
    module->list_callback(module, device, &data, module->list_user);
}

// ---- discovery and the update pass ----

void device_url_receiver(const char* url, void* user) {
    platmod_t* module = static_cast<platmod_t*>(user);
    if (module == nullptr || url == nullptr) return;
    platmod_device_t* found = device_list_find(&module->devices, url, device_url_equals);
    if (found != nullptr) {
        found->seen = 1;
        found->last_seen_us = module->pass_now_us;
        scoped_lock_t lock(found->state_mutex);
        if (found->state == RUK_STATE_IDLE) found->state = RUK_STATE_CONNECT_PENDING;
        return;
    }
    for (auto& name : module->untrusted_names) {
        if (strncmp(name.first.c_str(), url, PLATMOD_URL_SIZE - 1) == 0) {
            name.second = true;
            return;
        }
    }
    if (module->device_count >= RUK_MAX_DEVICE_RECORDS) {
        // Records of devices that are gone are made over once the whole table is read
        // (a record not seen yet may still be seen later in this pass).
        for (int i = 0; i < module->pending_count; ++i)
            if (strncmp(module->pending_urls[i], url, PLATMOD_URL_SIZE - 1) == 0) return;
        if (module->pending_count < RUK_MAX_DEVICE_RECORDS)
            copy_string(module->pending_urls[module->pending_count++], PLATMOD_URL_SIZE, url,
                        PLATMOD_URL_SIZE - 1);
        return;
    }
    platmod_device_t* device = new (std::nothrow) platmod_device_t();
    if (device == nullptr) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "device_url_receiver",
                "Device could not allocated! Size : %d", (int)sizeof(platmod_device_t));
        return;
    }
    device->module = module;
    copy_string(device->url, sizeof(device->url), url, PLATMOD_URL_SIZE - 1);
    device->log.bind(module->log_callback, module->log_user, device->url, kRukSourceName);
    device->seen = 1;
    device->last_seen_us = module->pass_now_us;
    if (!init_device(module, device)) {
        // An incomplete record would hand null mutexes to every later caller.
        free_device(device);
        return;
    }
    device->state = RUK_STATE_CONNECT_PENDING;
    ++module->device_count;
    device_list_push_back(&module->devices, &device->node);
}

void ruk_update_devices(platmod_t* module) {
    module->pass_now_us = sif_get_timestamp_us();
    module->pending_count = 0;
    device_list_map(&module->devices, nullptr, clear_device_seen);
    for (auto& name : module->untrusted_names) name.second = false;
    prp_enumeration_custom_log_t log = {module, enumeration_log_receiver};
    const prp_enumeration_error_t result =
        prp_client_enumerate_devices(&log, device_url_receiver, module);
    if (result != PRP_ENUMERATION_ERROR_NO_ERROR) {
        if (result == PRP_ENUMERATION_ERROR_INTERNAL) {
            RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "update_devices",
                    "Device enumeration failed, error: %s.", "PRP_ENUMERATION_ERROR_INTERNAL");
        } else {
            char name[64];
            snprintf(name, sizeof(name), "Undefined prp_client error (0x%x).", (unsigned)result);
            RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "update_devices",
                    "Device enumeration failed, error: %s.", name);
        }
    }
    // An untrusted name that went away may be a trusted service's next time.
    size_t kept = 0;
    for (size_t i = 0; i < module->untrusted_names.size(); ++i)
        if (module->untrusted_names[i].second)
            module->untrusted_names[kept++] = module->untrusted_names[i];
    module->untrusted_names.resize(kept);
    for (int i = 0; i < module->pending_count; ++i) {
        if (reuse_record(module, module->pending_urls[i])) continue;
        if (!module->record_bound_logged) {
            RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "update_devices",
                    "Device record limit of %d reached, %s waits for a record",
                    RUK_MAX_DEVICE_RECORDS, module->pending_urls[i]);
            module->record_bound_logged = true;
        }
    }
    module->pending_count = 0;
    device_list_map(&module->devices, module, update_device);
    // Prompt services are listed by this pass; slow ones finish on their own threads and
    // are collected by a later pass.
    const int64_t deadline = sif_get_timestamp_us() + (int64_t)module->connect_wait_ms * 1000;
    for (;;) {
        bool waiting = false;
        device_list_map(&module->devices, &waiting, note_job);
        if (!waiting || sif_get_timestamp_us() >= deadline) return;
        if (module->exit_event != nullptr &&
            sif_simp_event_timedwait(module->exit_event, 0, 5000) == 0)
            return;  // destroy: its joins wait for the jobs
        if (module->exit_event == nullptr) usleep(5000);
    }
}

// Fills the record from the connect response and four client queries, and returns 1 only when all
// succeeded. A failed query returns 0 at once, and the values stored before it remain in the
// record.
int receive_on_connected(void* user, const prp_connect_response_t* response) {
    static const char* const kFunction = "receive_on_connected";
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || response == nullptr) return 0;
    platmod_t* module = device->module;
    {
        scoped_lock_t lock(device->state_mutex);
        device->info_valid = 1;
        platmod_device_info_t& info = device->info;
        memset(&info, 0, sizeof(info));
        // Each source field is read within its own size, so one without a terminator is cut and
        // not overrun.
        copy_string(info.serial_number, sizeof(info.serial_number), response->device_info[0],
                    sizeof(response->device_info[0]));
        copy_string(info.model, sizeof(info.model), response->device_info[1],
                    sizeof(response->device_info[1]));
        copy_string(info.generation, sizeof(info.generation), response->device_info[2],
                    sizeof(response->device_info[2]));
        copy_string(info.firmware_version, sizeof(info.firmware_version), response->device_info[3],
                    sizeof(response->device_info[3]));
    }
    // Inside init or reconnect, with the lifecycle lock held exclusive by this thread: the
    // client is used directly.
    prp_client_t* client = &device->client;
    // Each query runs without state_mutex and its result is stored under it afterwards, so threads
    // reading the state do not wait for a client call.
    prp_client_display_area_t area;
    if (prp_client_get_display_area(client, &area) != PRP_CLIENT_ERROR_NO_ERROR) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_WARNING, kFunction,
                "Failed to query display area on device %s", device->url);
        return 0;
    }
    {
        scoped_lock_t lock(device->state_mutex);
        device->display_area = {area.top_left_x,    area.top_left_y,    area.top_left_z,
                                area.top_right_x,   area.top_right_y,   area.top_right_z,
                                area.bottom_left_x, area.bottom_left_y, area.bottom_left_z};
    }
    unsigned int calibration_id = 0;
    if (prp_client_get_calibration_id(client, &calibration_id) != PRP_CLIENT_ERROR_NO_ERROR) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_WARNING, kFunction,
                "Failed to query calibration id on device %s", device->url);
        return 0;
    }
    {
        scoped_lock_t lock(device->state_mutex);
        device->calibration_id = calibration_id;
    }
    bool paused = false;
    if (prp_client_get_device_paused(client, &paused) != PRP_CLIENT_ERROR_NO_ERROR) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_WARNING, kFunction,
                "Failed to query device paused state on device %s", device->url);
        return 0;
    }
    {
        scoped_lock_t lock(device->state_mutex);
        device->device_paused = paused;
    }
    bool active = false;
    if (prp_client_get_calibration_active(client, &active) != PRP_CLIENT_ERROR_NO_ERROR) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_WARNING, kFunction,
                "Failed to query calibration active state on device %s", device->url);
        return 0;
    }
    static const int32_t kStreams[RUK_SUPPORTED_STREAM_COUNT] = {
        PLATMOD_STREAM_GAZE_POINT, PLATMOD_STREAM_USER_PRESENCE, PLATMOD_STREAM_HEAD_POSE,
        PLATMOD_STREAM_WEARABLE};
    // The stream list is filled in only after the last query, so a device that has never got this
    // far does not report these streams.
    scoped_lock_t lock(device->state_mutex);
    device->calibration_active = active;
    memcpy(device->streams, kStreams, sizeof(kStreams));
    device->stream_count = RUK_SUPPORTED_STREAM_COUNT;
    return 1;
}

// ---- create and destroy ----

platmod_error_t ruk_module_create(platmod_device_list_changed_callback_t list_callback,
                                  void* list_user, platmod_log_callback_t log_callback,
                                  void* log_user, platmod_timestamp_callback_t timestamp_callback,
                                  void* timestamp_user, bool start_update_thread, platmod_t** out) {
    static const char* const kFunction = "platmod_create";
    // Lines before the record exists go through a stand-in that holds only the sink.
    platmod_t sink_only{};
    sink_only.log_callback = log_callback;
    sink_only.log_user = log_user;
    if (out == nullptr) {
        RUK_LOG(&sink_only, PLATMOD_LOG_LEVEL_ERROR, kFunction, "[FATAL] platmod is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // Every report carries the engine's time, so the callback is required.
    if (timestamp_callback == nullptr) {
        RUK_LOG(&sink_only, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] timestamp callback is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    platmod_t* module = new (std::nothrow) platmod_t();
    if (module == nullptr) {
        RUK_LOG(&sink_only, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Allocation failed on platmod! Size : %d", (int)sizeof(platmod_t));
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    module->log_callback = log_callback;
    module->log_user = log_user;
    module->timestamp_callback = timestamp_callback;
    module->timestamp_user = timestamp_user;
    module->list_callback = list_callback;
    module->list_user = list_user;
    module->update_interval_ms = RUK_UPDATE_INTERVAL_MS;
    module->ctx =
        sif_context_create(RUK_MODULE_MUTEXES, RUK_MODULE_EVENTS, RUK_MODULE_THREADS, nullptr, 0);
    if (module->ctx == nullptr) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] sif context could not created! max_mutexes = %d max_events = %d  "
                "max_threads = %d",
                RUK_MODULE_MUTEXES, RUK_MODULE_EVENTS, RUK_MODULE_THREADS);
        destroy_module(module);
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    if (device_list_head_init(&module->devices, module->ctx) != 1) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "[FATAL] mutex could not be created!");
        destroy_module(module);
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }
    // Made before the first pass, so that a failure from here on can still tear down the
    // devices that pass connected, with no thread of them outliving create.
    module->exit_event = sif_event_create(module->ctx, 1);
    if (module->exit_event == nullptr) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] exit event could not be created!");
        destroy_module(module);
        return PLATMOD_ERROR_ALLOCATION_FAILED;
    }

    module->connect_wait_ms = RUK_CREATE_CONNECT_WAIT_MS;
    ruk_update_devices(module);
    module->connect_wait_ms = RUK_PASS_CONNECT_WAIT_MS;

    if (start_update_thread) {
        module->update_thread = sif_thread_create(module->ctx, update_thread_func, nullptr,
                                                  "platmod_ruk update", module);
        if (module->update_thread == nullptr) {
            RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                    "[FATAL] ruk thread could not be created!");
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

// The public entry always starts the update thread. The library path and the firmware flag are
// accepted but have no effect here.
platmod_error_t platmod_create(const char* library_path,
                               platmod_device_list_changed_callback_t device_list_callback,
                               void* device_list_user, uint8_t fw_upgrade_allowed,
                               platmod_log_callback_t log_callback, void* log_user,
                               platmod_timestamp_callback_t timestamp_callback,
                               void* timestamp_user, platmod_t** out) {
    (void)library_path;
    (void)fw_upgrade_allowed;
    return ruk_module_create(device_list_callback, device_list_user, log_callback, log_user,
                             timestamp_callback, timestamp_user, true, out);
}

// Must not be called from a callback running on the update or a processing thread, because
// teardown joins those threads. Afterwards the module and all device pointers from its reports are
// invalid, and no removals are reported.
platmod_error_t platmod_destroy(platmod_t* module) {
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    destroy_module(module);
    return PLATMOD_ERROR_NO_ERROR;
}

// Inside of the kv5 platform module: the module and device records and the functions the
// module's three sources share. Only the platmod_* contract functions leave the module;
// everything here is internal (the module's tests link the sources directly).
//
// Threads: the caller of platmod_create (first update pass), the update thread (later
// passes), per connected device a processing thread (receivers), a time-sync thread (the
// clock offset's exchanges, so that no stream waits behind one) and a head-pose thread,
// and engine threads in the exports and in platmod_destroy.
//
// Locks, in the order in which they may nest:
//   1. device lifecycle lock (reader-writer): exports hold it shared for their whole run,
//      so a tracker call never meets a tracker being reconnected, re-created or
//      destroyed; the update pass and destroy hold it exclusive around tracker_create,
//      tracker_reconnect (with the restart of the subscribed streams) and tracker_destroy.
//      No report to the engine is made by a thread holding it exclusive.
//   2. the tracker client's connection lock (taken inside tracker calls; receivers run
//      under it);
//   3. the device's callback mutex (subscriber slots; held while an engine sample callback
//      runs), state mutex (flags, cached state, connected) and image mutex (image slots,
//      camera offset) - each taken alone, never two at once;
//   list mutex and node mutexes are taken one at a time while the list is walked.
// Records: a device record lives from discovery until platmod_destroy; its handle is what
// the engine holds. At most KV5_MAX_DEVICE_RECORDS exist; when a new name needs one and
// none is left, the record of the device gone longest (not present, not connected, no
// connection attempt running) is made over to it.
// First connections run on a thread of their own per device (connect_job), so that a
// silent endpoint does not hold the others; while one runs, the update pass leaves that
// device alone, and it is joined by a later pass or by destroy.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv5/enumeration_posix.h"
#include "kv5/kv5_clock_offset.h"
#include "kv5/one_euro_filter.h"
#include "kv5/vask_linux.h"
#include "platmod/platmod.h"
#include "platmod/platmod_connect_job.h"
#include "platmod/platmod_lifecycle_lock.h"
#include "platmod/platmod_log_bound.h"
#include "platmod/platmod_log_format.h"
#include "sif/sif.h"
#include "tracker/tracker.h"

#define KV5_MODULE_MUTEXES 1
#define KV5_MODULE_EVENTS 16
#define KV5_MODULE_THREADS 16
#define KV5_DEVICE_MUTEXES 4
// Every local process may listen on a "ZELVO-" name, and records are kept until destroy.
#define KV5_MAX_DEVICE_RECORDS 64
#define KV5_SUPPORTED_STREAM_COUNT 4
#define KV5_UPDATE_INTERVAL_MS 1000
#define KV5_PROCESSING_WAIT_US 100000u
#define KV5_HEAD_POSE_WAIT_US 100000u
#define KV5_HEAD_POSE_STARVATION_US 3000000
#define KV5_SIMULATOR_CALIBRATION_NUMBER 1234u
// A failed first connection is tried again after 1 s, then after twice as long each time,
// up to this.
#define KV5_RETRY_FIRST_MS 1000
#define KV5_RETRY_MAX_MS 4000
// An update pass waits this long at most for the first connections it started.
#define KV5_PASS_CONNECT_WAIT_MS 1500
// The first pass, inside platmod_create, waits less: engine start-up waits on every module.
#define KV5_CREATE_CONNECT_WAIT_MS 750
// Names of other users' endpoints remembered (without a record) while they stay present.
#define KV5_MAX_UNTRUSTED_NAMES 1024
// Lines held while a first connection runs; dropped when the endpoint proves untrusted.
#define KV5_CAPTURED_LINES 32

// Every line of the module carries the module's name, whatever source it comes from.
static constexpr const char* kKv5SourceName = "platform_module_kv5.cpp";

typedef platmod_lifecycle_lock_t kv5_lifecycle_lock_t;

struct kv5_slot_t {
    void* callback;  // the stream's callback type, stored untyped
    void* user;
};

struct platmod_device_t {
    platmod_t* module;
    char url[PLATMOD_URL_SIZE];
    uint8_t seen;  // update pass and discovery only (one thread at a time)
    bool usable;   // every mutex exists; an unusable record is never connected nor reported

    sif_mutex* node_mutex;
    platmod_device_t* next;

    alignas(TRACKER_MEMORY_ALIGNMENT) unsigned char tracker_memory[TRACKER_MEMORY_SIZE];
    tracker_t* tracker;  // written under the lifecycle lock held exclusive
    kv5_lifecycle_lock_t lifecycle;

    kv5_clock_offset_t clock;  // ring: processing thread; offset: atomic words

    sif_thread* processing_thread;
    sif_event* processing_exit;
    // Raised to end the time-sync thread; it also cuts short the exchange that thread is in.
    sif_thread* timesync_thread;
    transport_signal_t* timesync_stop;
    alignas(16) unsigned char timesync_stop_block[TRANSPORT_SIGNAL_STORAGE_SIZE];

    sif_mutex* state_mutex;
    uint8_t failed, connected, created, device_flag;
    int32_t info_valid;
    platmod_device_info_t info;  // written only with the lifecycle lock held exclusive
    platmod_display_area_t display_area;
    int32_t paused, calibrating;
    uint32_t calibration_number;
    int32_t streams[PLATMOD_MAX_STREAMS];
    int32_t stream_count;

    sif_mutex* callback_mutex;
    kv5_slot_t gaze_slot, presence_slot, head_pose_slot, wearable_slot;

    one_euro_filter_t left_x, left_y, right_x, right_y;  // processing thread only

    sif_mutex* image_mutex;
    vask_image_slot_t images[2];
    int32_t image_index;
    int32_t camera_x_offset_mm;
    sif_thread* head_pose_thread;
    sif_event* image_event;
    sif_event* head_pose_exit;

    sif_ctx* device_ctx;

    // Lines this device causes (its tracker client's, its receivers' faults).
    platmod_device_log_t log;

    // Update thread only, or the connect job while it runs (the pass then skips the
    // device; join orders the job's writes before the pass reads them).
    bool untrusted;  // the endpoint's listener is another user: never connected nor listed
    int64_t last_seen_us;
    int64_t retry_at_us;
    int retry_delay_ms;
    platmod_connect_job_t connect_job;
};

struct platmod_t {
    platmod_log_callback_t log_callback;
    void* log_user;
    platmod_timestamp_callback_t timestamp_callback;
    void* timestamp_user;
    platmod_device_list_changed_callback_t list_callback;
    void* list_user;
    sif_ctx* ctx;
    sif_thread* update_thread;
    sif_event* exit_event;
    sif_mutex* list_mutex;
    platmod_device_t* first_device;
    int device_count;  // records made (bounded by KV5_MAX_DEVICE_RECORDS)
    bool record_bound_logged;
    bool vask_started;
    int update_interval_ms;
    std::atomic<bool> destroying;  // set first by destroy: connect jobs report nothing more
    int64_t pass_now_us;           // time of the running pass (update thread)
    int connect_wait_ms;           // how long a pass waits for its first connections
    // Other users' endpoints are logged once each, one line per 4 s at most per instance
    // (the engine runs two of each module): about a line a second in all.
    platmod_rate_gate_t untrusted_lines{4000000};
    std::vector<std::string> pending_urls;  // new names of this pass without a free record
    // Endpoints found untrusted, each with its seen mark of the running pass; they hold no
    // record, so other users' sockets cannot use up the records (update thread only).
    std::vector<std::pair<std::string, bool>> untrusted_names;
};

// ---- logging (platform_module_kv5.cpp) ----
__attribute__((format(printf, 6, 7))) void platmod_logf(platmod_t* module, int level,
                                                        const char* file, int line,
                                                        const char* function, const char* format,
                                                        ...);
#define KV5_LOG(module, level, function, ...) \
    platmod_logf((module), (level), kKv5SourceName, __LINE__, (function), __VA_ARGS__)

// A line caused by one device: bounded per kind of fault (see platmod_log_bound.h), held
// back while the device's first connection runs.
__attribute__((format(printf, 6, 7))) void kv5_device_logf(platmod_device_t* device, int level,
                                                           const char* file, int line,
                                                           const char* function, const char* format,
                                                           ...);
#define KV5_DEVICE_LOG(device, level, function, ...) \
    kv5_device_logf((device), (level), kKv5SourceName, __LINE__, (function), __VA_ARGS__)

void tracker_log_receiver(void* module, tracker_log_level_t level, const char* text);
// The tracker client's sink of one device (user: the device record).
void tracker_device_log_receiver(void* device, tracker_log_level_t level, const char* text);
void discovery_log_receiver(void* module, discovery_log_level_t level, const char* text);
void vask_log_receiver(void* module, const char* text);

// ---- life cycle (platform_module_kv5.cpp) ----
// Like platmod_create; with start_update_thread false no update thread runs and the
// caller drives kv5_update_devices itself (tests).
platmod_error_t kv5_module_create(platmod_device_list_changed_callback_t list_callback,
                                  void* list_user, platmod_log_callback_t log_callback,
                                  void* log_user, platmod_timestamp_callback_t timestamp_callback,
                                  void* timestamp_user, bool start_update_thread, platmod_t** out);
void kv5_update_devices(platmod_t* module);
void device_url_receiver(char* url, void* module);
tracker_error_t on_connected(tracker_t* tracker, void* device);
// Readiness from the device's state; call with the state mutex held.
platmod_readiness_t kv5_readiness_locked(const platmod_device_t* device);
platmod_readiness_t kv5_readiness(platmod_device_t* device);
void notify_device_list_changed(platmod_device_t* device, platmod_device_list_changed_type_t type,
                                platmod_readiness_t readiness);
// True while the calling thread connects `device` (inside tracker_create or
// tracker_reconnect with the lifecycle lock held exclusive): reports are then left to
// the update pass, which reports the device right after.
bool kv5_thread_is_connecting(const platmod_device_t* device);

// ---- device threads and receivers (platform_module_kv5_device.cpp) ----
bool start_threads(sif_ctx* module_ctx, platmod_device_t* device);
// keep_head_pose_slot: a reconnection keeps the head-pose subscriber and starts its
// stream again; every other stop clears it.
void stop_device_threads(platmod_device_t* device, bool keep_head_pose_slot);
void kv5_fill_tracker_config(platmod_device_t* device, tracker_config_t* config);

int receive_gaze_data(void* device, const tracker_gaze_data_t* data);
int receive_presence_data(void* device, const tracker_presence_data_t* data);
int receive_image(void* device, const tracker_image_data_t* header, const void* pixels);
int receive_wearable_data(void* device, const tracker_wearable_data_t* data);
int receive_notification(void* device, const tracker_notification_t* notification);
int receive_timesync(void* device, const tracker_timesync_t* sample);

// ---- device operations (platform_module_kv5_ops.cpp) ----
// Starts on the new connection every stream whose subscriber slot is set; a stream that
// cannot be started has its slot cleared with an error line. Returns false when the
// connection failed meanwhile (the slots are then kept for the next attempt).
bool kv5_restart_subscribed_streams(platmod_device_t* device);

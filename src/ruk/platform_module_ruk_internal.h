// Inside of the ruk platform module: the module and device records, the device list and
// the functions the module's two sources share. Only the platmod_* contract functions leave
// the module; everything here is internal (the module's tests link the sources directly).
//
// Threads: the caller of platmod_create (first update pass), the update thread (later
// passes), one processing thread per connected device (receivers), and engine threads in
// the exports and in platmod_destroy.
//
// Locks, in the order in which they may nest:
//   1. the device's subscription mutex: subscribe and unsubscribe of one device run one
//      after another, so a slot is never read by one and written by the other around a
//      device call;
//   2. the device's lifecycle lock (reader-writer): exports hold it shared from their
//      connected check to the end of their PRP call; prp_client_init, prp_client_reconnect
//      (with the restart of the subscribed streams) and prp_client_term run with it held
//      exclusive, after the processing thread was joined. No report to the engine is made
//      by a thread holding it in either mode;
//   3. the PRP client's own mutexes (taken inside client calls; receivers run under its
//      subscription mutex);
//   4. the device's callback mutex (subscriber slots; held while an engine sample callback
//      runs) and state mutex (state, cached values, readiness) - each taken alone;
//   the list's head and node locks are taken one at a time, each for one pointer.
// Records: a device record lives from discovery until platmod_destroy; its handle is what
// the engine holds. Records whose mutexes could not be made are freed at once and never
// enter the list. At most RUK_MAX_DEVICE_RECORDS exist; a new name without a record takes
// over the record of the device gone longest (idle, not seen, no connection attempt).
// First connections run on a thread of their own per device (connect_job), so that a
// silent service does not hold the others; while one runs, the update pass leaves the
// device alone, and a later pass or destroy joins it.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platmod/platmod.h"
#include "platmod/platmod_connect_job.h"
#include "platmod/platmod_lifecycle_lock.h"
#include "platmod/platmod_log_bound.h"
#include "platmod/platmod_log_format.h"
#include "prp_client/prp_client.h"
#include "sif/sif.h"

#define RUK_MODULE_MUTEXES 2
#define RUK_MODULE_EVENTS 1
#define RUK_MODULE_THREADS 1
#define RUK_DEVICE_MUTEXES 4
#define RUK_DEVICE_EVENTS 1
#define RUK_DEVICE_THREADS 1
// Every local process may listen on a "ZELVOPRP-" name, and records are kept until destroy.
#define RUK_MAX_DEVICE_RECORDS 64
#define RUK_SUPPORTED_STREAM_COUNT 4
#define RUK_UPDATE_INTERVAL_MS 1000
#define RUK_PROCESSING_WAIT_US 300000u
// A failed first connection is tried again after 1 s, then twice as long each time, up to
// this.
#define RUK_RETRY_FIRST_MS 1000
#define RUK_RETRY_MAX_MS 4000
// An update pass waits this long at most for the first connections it started.
#define RUK_PASS_CONNECT_WAIT_MS 1500
// The first pass, inside platmod_create, waits less: engine start-up waits on every module.
#define RUK_CREATE_CONNECT_WAIT_MS 750
#define RUK_CAPTURED_LINES 32
// Names of other users' endpoints remembered (without a record) while they stay present.
#define RUK_MAX_UNTRUSTED_NAMES 1024

// Every line of the module carries the module's name, whatever source it comes from.
static constexpr const char* kRukSourceName = "platform_module_ruk.cpp";

enum ruk_device_state_t : int32_t {
    RUK_STATE_IDLE = 0,
    RUK_STATE_CONNECTION_LOST = 1,
    RUK_STATE_CONNECT_PENDING = 2,
    RUK_STATE_CONNECTED = 3,
    RUK_STATE_CONNECT_FAILED = 4
};

typedef platmod_lifecycle_lock_t ruk_lifecycle_lock_t;

// Holds a sif mutex for a scope; a null mutex makes a holder that locks nothing.
class scoped_lock_t {
public:
    explicit scoped_lock_t(sif_mutex* mutex, bool try_only = false) : mutex_(mutex) {
        if (mutex_ == nullptr) return;
        if (try_only) {
            locked_ = sif_mutex_try_lock(mutex_) == 1;
        } else {
            sif_mutex_lock(mutex_);
            locked_ = true;
        }
    }
    ~scoped_lock_t() {
        if (locked_) sif_mutex_unlock(mutex_);
    }
    scoped_lock_t(const scoped_lock_t&) = delete;
    scoped_lock_t& operator=(const scoped_lock_t&) = delete;
    bool is_locked() const { return locked_; }

private:
    sif_mutex* mutex_;
    bool locked_ = false;
};

typedef void (*device_free_func_t)(platmod_device_t* device);

// One node of the device list, embedded in its device record. The head shares the first
// two fields, so a walk can start at the head as if it were a node.
struct device_list_t {
    sif_mutex* next_lock;  // guards next
    device_list_t* next;
    sif_mutex* data_lock;  // guards device
    platmod_device_t* device;
    device_free_func_t free_device;
};

struct device_list_head_t {
    sif_mutex* lock;  // guards first
    device_list_t* first;
};

struct ruk_slot_t {
    sif_mutex* mutex;  // the device's callback mutex
    void* callback;    // the stream's callback type, stored untyped
    void* user;
};

struct platmod_device_t {
    platmod_t* module;
    char url[PLATMOD_URL_SIZE];
    int32_t state;  // ruk_device_state_t, under the state mutex
    device_list_t node;
    uint32_t calibration_id;
    bool calibration_active;
    bool device_paused;
    uint8_t seen;  // update pass and discovery only (one thread at a time)

    prp_client_t client;  // init, reconnect and term only with the lifecycle lock exclusive
    ruk_lifecycle_lock_t lifecycle;
    std::mutex subscription_mutex;  // serialises subscribe and unsubscribe

    sif_thread* processing_thread;
    sif_event* processing_exit;

    sif_mutex* state_mutex;
    int32_t info_valid;
    platmod_device_info_t info;
    platmod_display_area_t display_area;
    int32_t streams[PLATMOD_MAX_STREAMS];
    int32_t stream_count;

    sif_mutex* callback_mutex;
    ruk_slot_t gaze_slot, presence_slot, wearable_slot, head_pose_slot;

    sif_ctx* device_ctx;

    // Lines this device causes (its PRP client's, its receivers' faults).
    platmod_device_log_t log;

    // Update thread only, or the connect job while it runs (the pass then skips the
    // device; join orders the job's writes before the pass reads them).
    bool untrusted;  // the service's listener is another user: never connected nor listed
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
    device_list_head_t devices;
    int device_count;  // records in the list (bounded by RUK_MAX_DEVICE_RECORDS)
    bool record_bound_logged;
    int update_interval_ms;
    std::atomic<bool> destroying;  // set first by destroy: connect jobs report nothing more
    int64_t pass_now_us;           // time of the running pass (update thread)
    int connect_wait_ms;           // how long a pass waits for its first connections
    // Other users' endpoints are logged once each, one line per 4 s at most per instance
    // (the engine runs two of each module): about a line a second in all.
    platmod_rate_gate_t untrusted_lines{4000000};
    int pending_count;  // new names of this pass without a free record
    char pending_urls[RUK_MAX_DEVICE_RECORDS][PLATMOD_URL_SIZE];
    // Endpoints found untrusted, each with its seen mark of the running pass; they hold no
    // record, so other users' sockets cannot use up the records (update thread only).
    std::vector<std::pair<std::string, bool>> untrusted_names;
};

// ---- logging (platform_module_ruk.cpp) ----
__attribute__((format(printf, 6, 7))) void platmod_logf(platmod_t* module, int level,
                                                        const char* file, int line,
                                                        const char* function, const char* format,
                                                        ...);
#define RUK_LOG(module, level, function, ...) \
    platmod_logf((module), (level), kRukSourceName, __LINE__, (function), __VA_ARGS__)

// A line caused by one device: bounded per kind of fault (see platmod_log_bound.h), held
// back while the device's first connection runs.
__attribute__((format(printf, 6, 7))) void ruk_device_logf(platmod_device_t* device, int level,
                                                           const char* file, int line,
                                                           const char* function, const char* format,
                                                           ...);
#define RUK_DEVICE_LOG(device, level, function, ...) \
    ruk_device_logf((device), (level), kRukSourceName, __LINE__, (function), __VA_ARGS__)

void prp_log_receiver(void* module, prp_log_level_t level, const char* text);
// The PRP client's sink of one device (user: the device record).
void prp_device_log_receiver(void* device, prp_log_level_t level, const char* text);
void enumeration_log_receiver(void* module, prp_enumeration_log_level_t level, const char* text);

// ---- device list (platform_module_ruk.cpp) ----
int device_list_head_init(device_list_head_t* head, sif_ctx* ctx);
void device_list_head_destroy(device_list_head_t* head);
int device_list_init(device_list_t* node, sif_ctx* ctx, platmod_device_t* device,
                     device_free_func_t free_device);
void device_list_destroy(device_list_t* node);
void device_list_map(device_list_head_t* head, void* user,
                     void (*function)(platmod_device_t* device, void* user));
platmod_device_t* device_list_find(device_list_head_t* head, const void* key,
                                   bool (*predicate)(const platmod_device_t* device,
                                                     const void* key));
void device_list_push_back(device_list_head_t* head, device_list_t* node);

// ---- life cycle (platform_module_ruk.cpp) ----
// Like platmod_create; with start_update_thread false no update thread runs and the
// caller drives ruk_update_devices itself (tests).
platmod_error_t ruk_module_create(platmod_device_list_changed_callback_t list_callback,
                                  void* list_user, platmod_log_callback_t log_callback,
                                  void* log_user, platmod_timestamp_callback_t timestamp_callback,
                                  void* timestamp_user, bool start_update_thread, platmod_t** out);
void ruk_update_devices(platmod_t* module);
void device_url_receiver(const char* url, void* module);
int receive_on_connected(void* device, const prp_connect_response_t* response);
// Readiness from the device's state; call with the state mutex held.
platmod_readiness_t ruk_readiness_locked(const platmod_device_t* device);
platmod_readiness_t compute_readiness(platmod_device_t* device);
void notify_device_list_changed(platmod_device_t* device, platmod_device_list_changed_type_t type,
                                platmod_readiness_t readiness);
int32_t ruk_device_state(platmod_device_t* device);
void ruk_set_device_state(platmod_device_t* device, int32_t state);

// ---- processing thread, receivers, operations (platform_module_ruk_device.cpp) ----
void process_device_subscriptions(sif_thread* thread, char* name, void* device);
void ruk_fill_client_config(platmod_device_t* device, prp_client_config_t* config);
void ruk_clear_slots(platmod_device_t* device);
// Starts on the new connection every stream whose subscriber slot is set; a stream that
// cannot be started has its slot cleared with an error line. Returns false when the
// connection failed meanwhile (the slots are then kept for the next attempt). Call with the
// lifecycle lock held exclusive.
bool ruk_restart_subscribed_streams(platmod_device_t* device);

int receive_gaze_point(void* device, const prp_stream_gaze_point_t* sample);
int receive_presence_data(void* device, const prp_stream_presence_t* sample);
int receive_head_pose(void* device, const prp_stream_headpose_t* sample);
int receive_wearable_data(void* device, const prp_stream_wearable_t* sample);
int receive_notification(void* device, const prp_property_t* property);

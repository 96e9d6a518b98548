/*
 * Device manager: device list, stream subscribers, sample rings, the processing thread and
 * the callbacks the modules report through. The change queue's merge rules live in
 * device_change_queue.cpp, finding and loading the module files in module_loading.cpp.
 *
 * Threads
 *   - module threads (and the main thread inside platmod_create) call device_list_changed_callback
 *     and the five sample callbacks; they take only the change-queue mutex or one device's ring
 *     mutex, and signal the wake event (a sample callback only when its ring was empty);
 *   - "devmgr processing_thread" applies queued changes to the device list, restarts streams of
 *     devices added again, replays the list to joining subscribers and delivers samples;
 *   - head threads and the main thread call the public functions.
 *   The processing thread and devmgr_destroy are the only users of the scratch buffers and
 *   snapshots kept in devmgr_t.
 *
 * Locks (sif mutexes) and their order; a lock on the left may be held while taking one on
 * its right, never the other way round:
 *   device control mutex -> device info mutex
 *   device control mutex -> device subscriber mutex
 *   device control mutex -> device ring mutex
 *   list-subscriber mutex -> change-queue mutex
 *   device-list mutex (never held with another lock)
 * The control mutex of a device serialises every decision about its streams (first and last
 * subscriber, restart, removal) together with the module call that carries it out, so the
 * module sees subscribe and unsubscribe in the same order as the subscriber lists change.
 * No subscriber callback, and not the step-done callback (the owner's flush at the end of
 * each step), is ever called with a device-manager lock held; module functions are called
 * with only the device's control mutex held.
 *
 * Lifetime: device records, their callback contexts and the module instances live until
 * devmgr_destroy, so a module callback can never reach freed memory before its module is
 * destroyed. Records handed to subscribers are valid only during the call.
 */
#include "devmgr/device_manager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "devmgr/device_change_queue.h"
#include "devmgr/module_loading.h"
#include "sif/sif.h"

namespace {

constexpr const char* kLogFile = "device_manager";
constexpr const char* kThreadName = "devmgr processing_thread";
// Longest sleep of the processing thread without a signal, in microseconds: 100000 is 100 ms, so
// processing_step runs roughly ten times a second even when nothing is reported.
constexpr unsigned int kWakeTimeoutUs = 100000;
// Matches the loader's first growth step.
constexpr size_t kInitialModuleCapacity = 16;
// Room reserved for each subscriber list when it is created. A list that fills up doubles its
// capacity, so the 33rd subscriber normally takes it from 32 to 64.
constexpr size_t kInitialSubscriberCapacity = 32;

// Captures function name and line where it is expanded, so a helper logs under its own name.
// stream_subscribe and stream_unsubscribe call vds_logf directly instead, because they log under
// the name of the public function that called them.
#define DM_LOG(dm, level, ...) \
    vds_logf(&(dm)->log, (level), kLogFile, __func__, __LINE__, __VA_ARGS__)

// The values are array indexes: they select the row of kStreamNames and the element of
// device_t::stream, and the switches in module_subscribe and module_unsubscribe turn them into
// module calls. A new stream goes before kStreamCount and needs a row, a case in both switches, a
// ring, a scratch buffer and a delivery call.
enum stream_index_t {
    kGaze = 0,
    kPresence = 1,
    kHeadPose = 2,
    kWearable = 3,
    kAdvancedGaze = 4,
    kStreamCount = 5
};

struct stream_names_t {
    const char* list;        // "... already subscribed to %s"
    const char* title;       // "%s subscriber could not be found ..."
    const char* start_name;  // "Failed to start %s stream ..."
};

// Rows are positional and must follow the order of stream_index_t; nothing checks this, and a
// swapped row would only show up as a wrong stream name in the log.
const stream_names_t kStreamNames[kStreamCount] = {
    {"gaze_point_subscribers", "Gaze point", "gaze"},
    {"user_presence_subscribers", "User presence", "user presence"},
    {"head_pose_subscribers", "Head pose", "head pose"},
    {"wearable_subscribers", "Wearable", "wearable"},
    {"advanced_gaze_subscribers", "Advanced gaze", "advanced gaze"},
};

using generic_callback_t = void (*)(void);

// One entry type serves all five streams, so the callback is stored under a neutral function type
// and deliver_samples casts it back to its real type before the call. Callback, user and key
// together are the identity: two entries that differ only in key are two subscribers.
struct subscriber_t {
    generic_callback_t callback;
    void* user;
    unsigned long key;
};

// A subscriber to changes of the device list. processing_step works on copies of these records, so
// a flag changed in a copy has to be carried back to the original.
struct list_subscriber_t {
    devmgr_device_list_changed_callback_t callback;
    void* user;
    unsigned long key;
    // Position in the change sequence at which the subscriber joined: it receives the list as
    // it stands at that point (the replay), then exactly the changes queued after it.
    uint64_t join_seq;
    // True from the join until processing_step has run the replay and cleared the flag in the
    // original. A step that finds no copy with this flag set skips the replay work altogether.
    bool replay_pending;
};

// Bundles the two arguments of user_presence_callback into one ring slot. The status has already
// been reduced to 0, 1 or 2 when it is stored.
struct user_presence_sample_t {
    uint8_t status;
    int64_t timestamp_us;
};

// Holds at most N - 1 samples; a push into a full ring drops the oldest (fresh beats stale).
template <typename T, size_t N>
struct sample_ring_t {
    // One slot stays unused so that head == tail can only mean empty; with all N slots in use,
    // full and empty would look the same.
    T entries[N];
    size_t head = 0;
    size_t tail = 0;

    // True when the ring was empty: only then does the processing thread need waking.
    bool push(const T& sample) {
        // Has to be read before tail moves, since after the push the two indexes differ.
        const bool was_empty = head == tail;
        entries[tail] = sample;
        tail = (tail + 1) % N;
        // Example with N = 4, head = 0 and tail = 3, which is a full ring of three samples: the
        // new one goes to slot 3, tail wraps to 0 and meets head, so head moves to 1. Slot 0, the
        // oldest, is dropped and slots 1, 2 and 3 remain.
        if (tail == head) head = (head + 1) % N;
        return was_empty;
    }
    // Copies the samples out oldest first and leaves the ring empty. The buffer needs room for N -
    // 1 samples; the caller holds the ring mutex.
    size_t drain(T* out) {
        size_t n = 0;
        while (head != tail) {
            out[n++] = entries[head];
            head = (head + 1) % N;
        }
        return n;
    }
    // Only the indexes are reset. The next push then finds the ring empty and so wakes the
    // processing thread again.
    void clear() { head = tail = 0; }
};

// Slot counts, each one more than the samples held: 63 for four of the streams and 15 for
// presence. The scratch buffers in devmgr_t use the same constants, so a drain cannot outgrow its
// buffer.
constexpr size_t kGazeRing = 64, kPresenceRing = 16, kHeadPoseRing = 64, kWearableRing = 64,
                 kAdvancedRing = 64;

struct device_t;

// The user pointer given to the modules for sample callbacks. It leads straight to the device
// record, so a callback needs no lookup by URL and never touches the device-list mutex.
struct callback_context_t {
    devmgr_t* devmgr;
    device_t* device;
};

// What one device knows about one stream. The two fields can disagree: subscribers may be waiting
// while running is false, either because the device is gone or because the module refused to
// start.
struct stream_state_t {
    std::vector<subscriber_t> subscribers;  // guarded by the subscriber mutex
    bool running = false;                   // guarded by the control mutex
};

// One record per URL, created at the first added report and kept when the device is removed.
// Removal only clears the device handle, so the subscriber lists survive and
// restart_after_reconnect can start their streams again when the URL comes back.
struct device_t {
    // Guarded by two mutexes: once the record is listed, a writer holds both, so holding either
    // one is enough for a stable read. start_stream relies on the control mutex to keep the handle
    // current during the module call, while collect_present_devices gets by with the info mutex
    // alone.
    platmod_t* instance = nullptr;       // control + info mutex
    platmod_device_t* device = nullptr;  // control + info mutex; null while removed
    char url[PLATMOD_URL_SIZE] = {};     // fixed once the record is in the list
    sif_ctx* ctx = nullptr;
    sif_mutex* control_mutex = nullptr;
    sif_mutex* info_mutex = nullptr;
    sif_mutex* ring_mutex = nullptr;
    sif_mutex* subscriber_mutex = nullptr;
    device_t* next = nullptr;  // fixed once the record is in the list

    devmgr_device_readiness_t readiness = DEVMGR_DEVICE_READINESS_UNKNOWN;  // info mutex
    // Tells whether info may be handed out. A report without valid info clears this flag but
    // leaves the old bytes in info, so info must not be read without checking it.
    bool info_valid = false;
    platmod_device_info_t info = {};
    bool streams_valid = false;
    devmgr_stream_t streams[PLATMOD_MAX_STREAMS] = {};
    // Number of leading entries of streams that count, from 0 to PLATMOD_MAX_STREAMS; entries
    // beyond it may be left over from an earlier report.
    int stream_count = 0;

    // Owned by the record and freed with it in free_device. Modules keep this pointer while a
    // stream runs, which is why it is created once and not per subscription.
    callback_context_t* callback_context = nullptr;
    stream_state_t stream[kStreamCount];

    // ring mutex
    sample_ring_t<devmgr_gaze_point_t, kGazeRing> gaze_ring;
    sample_ring_t<user_presence_sample_t, kPresenceRing> presence_ring;
    sample_ring_t<devmgr_head_pose_t, kHeadPoseRing> head_pose_ring;
    sample_ring_t<platmod_wearable_t, kWearableRing> wearable_ring;
    sample_ring_t<platmod_advanced_gaze_t, kAdvancedRing> advanced_ring;
};

}  // namespace

// State shared by the public functions, the module callbacks and the processing thread. The
// members are grouped by the lock that guards them; those without a lock are set during creation
// or belong to the processing thread.
struct devmgr_t {
    vds_custom_log_t log = {};
    sif_ctx* ctx = nullptr;
    sif_mutex* list_mutex = nullptr;
    sif_mutex* queue_mutex = nullptr;
    sif_mutex* subscriber_mutex = nullptr;
    sif_mutex* log_mutex = nullptr;
    sif_event* wake_event = nullptr;
    sif_event* stop_event = nullptr;
    sif_thread* thread = nullptr;
    const char* modules_path = nullptr;
    uint8_t fw_upgrade_allowed = 0;

    std::vector<platmod_t*> modules;  // written only inside devmgr_create

    // list-subscriber mutex
    std::vector<list_subscriber_t> list_subscribers;
    // Callback and user pointer are read and written as a pair under the list-subscriber mutex, so
    // a step cannot combine a new callback with an old user pointer.
    void (*step_done)(void*) = nullptr;
    void* step_done_user = nullptr;

    // change-queue mutex
    devmgr_change_queue_t changes = {};

    // list mutex
    device_t* devices = nullptr;

    // processing thread only
    std::vector<list_subscriber_t> list_snapshot;
    // Kept between deliveries so that its capacity is reused; a delivery allocates only when a
    // list is longer than those copied before.
    std::vector<subscriber_t> stream_snapshot;
    // The rings are drained into these buffers so that subscribers are called after the ring mutex
    // is released. They are shared by all devices, which works because the devices are delivered
    // one after another on one thread.
    devmgr_gaze_point_t gaze_scratch[kGazeRing];
    user_presence_sample_t presence_scratch[kPresenceRing];
    devmgr_head_pose_t head_pose_scratch[kHeadPoseRing];
    platmod_wearable_t wearable_scratch[kWearableRing];
    platmod_advanced_gaze_t advanced_scratch[kAdvancedRing];
};

namespace {

// --- conversions -----------------------------------------------------------------------------

const char* module_error_name(platmod_error_t error) {
    // The cast to unsigned covers both ends with one comparison: a negative code such as -1
    // becomes a huge number and is reported as unknown too.
    if (static_cast<unsigned int>(error) > PLATMOD_ERROR_CONNECTION_FAILED) return "Unknown Error";
    return string_from_platmod_error(error);
}

// Cuts the text to fit and terminates it: with size 4, "abcdef" becomes "abc". The size must be at
// least 1, because size - 1 is computed unsigned. The source is read for at most size - 1 bytes,
// so it need not be terminated within them.
void copy_text(char* dst, const char* src, size_t size) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// --- module callbacks (module threads) -------------------------------------------------------

int64_t timestamp_callback(void* user) {
    return user ? sif_get_timestamp_us() : 0;
}

// Passes log lines of the modules to the sink given at creation. The sink is copied under the log
// mutex and called after the unlock, so a slow sink does not hold up other module threads at that
// mutex.
void platmod_log_func(platmod_log_level_t level, const char* text, void* user) {
    devmgr_t* dm = static_cast<devmgr_t*>(user);
    if (!dm || !text) return;
    sif_mutex_lock(dm->log_mutex);
    vds_custom_log_t sink = dm->log;
    sif_mutex_unlock(dm->log_mutex);
    if (!sink.fn) return;
    vds_log_level_t out;
    // Switching on the plain integer lets a module send values outside the enum: 1 to 4 are mapped
    // explicitly, and 0 as well as any unknown number is logged as an error rather than dropped.
    switch (static_cast<int>(level)) {
        case 1:
            out = VDS_LOG_LEVEL_WARNING;
            break;
        case 2:
            out = VDS_LOG_LEVEL_INFO;
            break;
        case 3:
        case 4:
            out = VDS_LOG_LEVEL_DEBUG;
            break;
        default:
            out = VDS_LOG_LEVEL_ERROR;
            break;
    }
    sink.fn(sink.data, out, text);
}

// Entry point for reports about devices. It only copies the report into the queue; the device list
// itself is changed later by processing_step, so a module can report from inside its own create
// call, before the processing thread exists.
void device_list_changed_callback(platmod_t* instance, platmod_device_t* device,
                                  const platmod_device_list_changed_data_t* data, void* user) {
    devmgr_t* dm = static_cast<devmgr_t*>(user);
    if (!dm || !data) return;
    devmgr_change_t e;
    // Placeholder: devmgr_change_queue_push assigns the real number under the queue mutex, which
    // makes the numbering agree with the order in the queue.
    e.seq = 0;
    e.instance = instance;
    e.device = device;
    e.data = *data;
    // Module bytes: terminate every text and bound the stream count before anyone reads them.
    e.data.url[PLATMOD_URL_SIZE - 1] = '\0';
    e.data.info.serial_number[sizeof e.data.info.serial_number - 1] = '\0';
    e.data.info.model[sizeof e.data.info.model - 1] = '\0';
    e.data.info.generation[sizeof e.data.info.generation - 1] = '\0';
    e.data.info.firmware_version[sizeof e.data.info.firmware_version - 1] = '\0';
    e.data.info.extra_info[sizeof e.data.info.extra_info - 1] = '\0';

    // Both outcomes are remembered and logged after the unlock, so the log sink never runs while
    // other reporting threads wait for the queue mutex.
    bool log_bound = false;
    sif_mutex_lock(dm->queue_mutex);
    const bool lost = !devmgr_change_queue_push(&dm->changes, e, &log_bound);
    sif_mutex_unlock(dm->queue_mutex);
    if (log_bound) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR,
               "Device list change queue reached its bound of %d entries, pending changes of a "
               "device are merged",
               DEVMGR_CHANGE_QUEUE_CAPACITY);
    }
    if (lost) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR,
               "Device list change queue is full, change %d of device %s is lost",
               static_cast<int>(e.data.type), e.data.url);
    }
    // Signalled even when this report was lost: that happens only with a full queue, and draining
    // it is what makes room again.
    sif_simp_event_signal(dm->wake_event);
}

// Sample callbacks wake the processing thread only for a sample that finds its ring empty:
// one that finds samples queued is taken by the same drain as they are, since every ring is
// emptied after the wake-up that its first sample caused. So one wake-up carries every
// sample queued until the thread gets to the rings.
void gaze_point_callback(const platmod_gaze_point_t* sample, void* user) {
    callback_context_t* cc = static_cast<callback_context_t*>(user);
    if (!cc || !sample) return;
    devmgr_gaze_point_t s;
    s.timestamp_us = sample->timestamp_us;
    // Only the exact value 1 counts as valid; anything else a module sends becomes 0, so
    // subscribers see nothing but 0 and 1.
    s.valid = sample->validity == 1 ? 1 : 0;
    s.x = sample->x;
    s.y = sample->y;
    // The sample was converted beforehand, so the lock covers just the copy into the ring. The
    // signal follows the unlock, which spares the woken thread from waiting for this mutex at
    // once.
    sif_mutex_lock(cc->device->ring_mutex);
    const bool wake = cc->device->gaze_ring.push(s);
    sif_mutex_unlock(cc->device->ring_mutex);
    if (wake) sif_simp_event_signal(cc->devmgr->wake_event);
}

void user_presence_callback(platmod_user_presence_status_t status, int64_t timestamp_us,
                            void* user) {
    callback_context_t* cc = static_cast<callback_context_t*>(user);
    if (!cc) return;
    user_presence_sample_t s;
    int value = static_cast<int>(status);
    // Values outside 0 to 2 are logged and stored as 0, so a status of 7 still reaches the
    // subscribers as a sample, with status 0 and its own timestamp. The check comes before the
    // cast to uint8_t, where 256 would silently turn into 0.
    if (value < 0 || value > 2) {
        DM_LOG(cc->devmgr, VDS_LOG_LEVEL_WARNING, "Unexpected presence status = %d at device %s !",
               value, cc->device->url);
        value = 0;
    }
    s.status = static_cast<uint8_t>(value);
    s.timestamp_us = timestamp_us;
    sif_mutex_lock(cc->device->ring_mutex);
    const bool wake = cc->device->presence_ring.push(s);
    sif_mutex_unlock(cc->device->ring_mutex);
    if (wake) sif_simp_event_signal(cc->devmgr->wake_event);
}

void head_pose_callback(const platmod_head_pose_t* sample, void* user) {
    callback_context_t* cc = static_cast<callback_context_t*>(user);
    if (!cc || !sample) return;
    devmgr_head_pose_t s;
    s.timestamp_us = sample->timestamp_us;
    // Position has one validity flag for all three axes, rotation has one per axis; as for gaze,
    // only the value 1 is taken as valid.
    s.position_valid = sample->position_validity == 1 ? 1 : 0;
    s.position[0] = sample->position_x;
    s.position[1] = sample->position_y;
    s.position[2] = sample->position_z;
    s.rotation_valid[0] = sample->rotation_validity_x == 1 ? 1 : 0;
    s.rotation_valid[1] = sample->rotation_validity_y == 1 ? 1 : 0;
    s.rotation_valid[2] = sample->rotation_validity_z == 1 ? 1 : 0;
    s.rotation[0] = sample->rotation_x;
    s.rotation[1] = sample->rotation_y;
    s.rotation[2] = sample->rotation_z;
    sif_mutex_lock(cc->device->ring_mutex);
    const bool wake = cc->device->head_pose_ring.push(s);
    sif_mutex_unlock(cc->device->ring_mutex);
    if (wake) sif_simp_event_signal(cc->devmgr->wake_event);
}

void wearable_callback(const platmod_wearable_t* sample, void* user) {
    callback_context_t* cc = static_cast<callback_context_t*>(user);
    if (!cc || !sample) return;
    sif_mutex_lock(cc->device->ring_mutex);
    // The module's structure is stored unchanged, so its validity fields reach the subscribers
    // exactly as the module set them.
    const bool wake = cc->device->wearable_ring.push(*sample);
    sif_mutex_unlock(cc->device->ring_mutex);
    if (wake) sif_simp_event_signal(cc->devmgr->wake_event);
}

void advanced_gaze_callback(const platmod_advanced_gaze_t* sample, void* user) {
    callback_context_t* cc = static_cast<callback_context_t*>(user);
    if (!cc || !sample) return;
    sif_mutex_lock(cc->device->ring_mutex);
    const bool wake = cc->device->advanced_ring.push(*sample);
    sif_mutex_unlock(cc->device->ring_mutex);
    if (wake) sif_simp_event_signal(cc->devmgr->wake_event);
}

// Starts one stream at the module, with the device's callback context as user pointer. The module
// gets a single subscription per stream however many subscribers the device has; fanning out
// happens in deliver_stream. The default branch stands for kAdvancedGaze, so a new index without a
// case would start that stream. The caller holds the control mutex.
platmod_error_t module_subscribe(int stream, platmod_device_t* handle, callback_context_t* cc) {
    switch (stream) {
        case kGaze:
            return platmod_gaze_point_subscribe(handle, gaze_point_callback, cc);
        case kPresence:
            return platmod_user_presence_subscribe(handle, user_presence_callback, cc);
        case kHeadPose:
            return platmod_head_pose_subscribe(handle, head_pose_callback, cc);
        case kWearable:
            return platmod_wearable_subscribe(handle, wearable_callback, cc);
        default:
            return platmod_advanced_gaze_subscribe(handle, advanced_gaze_callback, cc);
    }
}

// Counterpart of module_subscribe, with the same default branch; the two switches must pair each
// index with the same stream, or a start would be undone on the wrong one.
platmod_error_t module_unsubscribe(int stream, platmod_device_t* handle) {
    switch (stream) {
        case kGaze:
            return platmod_gaze_point_unsubscribe(handle);
        case kPresence:
            return platmod_user_presence_unsubscribe(handle);
        case kHeadPose:
            return platmod_head_pose_unsubscribe(handle);
        case kWearable:
            return platmod_wearable_unsubscribe(handle);
        default:
            return platmod_advanced_gaze_unsubscribe(handle);
    }
}

// --- device records --------------------------------------------------------------------------

void free_device(device_t* d) {
    // Accepts a record at any stage of construction, so add_device can call it from each of its
    // failure exits. The mutexes go before the context they were created from, and without a
    // context there are none. No thread may still use the record.
    if (!d) return;
    if (d->ctx) {
        if (d->control_mutex) sif_mutex_destroy(d->control_mutex);
        if (d->info_mutex) sif_mutex_destroy(d->info_mutex);
        if (d->ring_mutex) sif_mutex_destroy(d->ring_mutex);
        if (d->subscriber_mutex) sif_mutex_destroy(d->subscriber_mutex);
        sif_context_destroy(d->ctx);
    }
    delete d->callback_context;
    delete d;
}

// Looks a record up by URL. The pointer may be used after the unlock because records stay
// allocated until free_devmgr. A match does not mean the device is connected: a removed one is
// still found, with a null handle.
device_t* find_device(devmgr_t* dm, const char* url) {
    if (!url) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "[FATAL] Url is null!");
        return nullptr;
    }
    sif_mutex_lock(dm->list_mutex);
    device_t* d = dm->devices;
    while (d && strncmp(d->url, url, PLATMOD_URL_SIZE) != 0) d = d->next;
    sif_mutex_unlock(dm->list_mutex);
    return d;
}

// Variant for the public functions that logs an unknown URL. A null URL was already logged by
// find_device, hence the extra check, which also keeps a null pointer out of the format string.
device_t* find_known_device(devmgr_t* dm, const char* url) {
    device_t* d = find_device(dm, url);
    if (!d && url) DM_LOG(dm, VDS_LOG_LEVEL_WARNING, "Device %s could not be found!", url);
    return d;
}

// Caller holds the device's info mutex.
void update_device_data(devmgr_t* dm, device_t* d, const platmod_device_list_changed_data_t& data) {
    // Replaces the whole reported state instead of adding to it: a report without info or without
    // streams makes the earlier ones unavailable.
    d->readiness = devmgr_device_readiness_from_platmod_readiness(data.readiness);
    if (data.info_valid == 1) {
        d->info = data.info;
        d->info_valid = true;
    } else {
        d->info_valid = false;
    }
    if (data.streams_valid == 1) {
        d->streams_valid = true;
        int count = data.stream_count;
        // The count comes from the module, so it is bounded at both ends before it drives the
        // copy: too many streams are cut off with an error in the log, and a negative count gives
        // an empty list.
        if (count > PLATMOD_MAX_STREAMS) {
            DM_LOG(dm, VDS_LOG_LEVEL_ERROR,
                   "A stream supported count of %d was reported, but we can only store %d streams",
                   count, PLATMOD_MAX_STREAMS);
            count = PLATMOD_MAX_STREAMS;
        }
        if (count < 0) count = 0;
        for (int i = 0; i < count; ++i)
            d->streams[i] = devmgr_stream_from_platmod_stream(data.streams[i]);
        d->stream_count = count;
    } else {
        d->streams_valid = false;
        d->stream_count = 0;
    }
}

// Builds a complete record and links it last, so other threads see either no record or a finished
// one. On any failure the partial record is freed and the list stays as it was. The caller has
// checked that the URL is new; since only the processing thread adds records, nobody can add it in
// between.
device_t* add_device(devmgr_t* dm, const devmgr_change_t& e) {
    device_t* d = new (std::nothrow) device_t;
    if (!d) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "Allocation failed while creating device! Size : %d",
               static_cast<int>(sizeof(device_t)));
        return nullptr;
    }
    d->callback_context = new (std::nothrow) callback_context_t{dm, d};
    if (!d->callback_context) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR,
               "Allocation failed while creating callback_context! Size : %d",
               static_cast<int>(sizeof(callback_context_t)));
        free_device(d);
        return nullptr;
    }
    // Reserving now means that the first subscribers of each stream need no allocation.
    // vector::reserve throws when memory runs out, and the exception is turned into the same
    // log-and-fail path as the other steps.
    for (int s = 0; s < kStreamCount; ++s) {
        try {
            d->stream[s].subscribers.reserve(kInitialSubscriberCapacity);
        } catch (...) {
            DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "Allocation failed while creating %s! Size : %d",
                   kStreamNames[s].list,
                   static_cast<int>(kInitialSubscriberCapacity * sizeof(subscriber_t)));
            free_device(d);
            return nullptr;
        }
    }
    d->ctx = sif_context_create(4, 0, 0, nullptr, 0);
    if (!d->ctx) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "Failed to create sif_context!");
        free_device(d);
        return nullptr;
    }
    d->control_mutex = sif_mutex_create(d->ctx);
    d->info_mutex = sif_mutex_create(d->ctx);
    d->ring_mutex = sif_mutex_create(d->ctx);
    d->subscriber_mutex = sif_mutex_create(d->ctx);
    if (!d->control_mutex || !d->info_mutex || !d->ring_mutex || !d->subscriber_mutex) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "Failed to create sif_mutex!");
        free_device(d);
        return nullptr;
    }
    // No lock is needed for these writes, although update_device_data normally asks for the info
    // mutex: the record is not in the list yet, so no other thread can reach it.
    copy_text(d->url, e.data.url, sizeof d->url);
    d->instance = e.instance;
    d->device = e.device;
    update_device_data(dm, d, e.data);

    sif_mutex_lock(dm->list_mutex);
    // New records go in front, and the links behind them stay untouched. A reader that has fetched
    // the head can therefore walk on without the lock; the walk visits the newest device first.
    d->next = dm->devices;
    dm->devices = d;
    sif_mutex_unlock(dm->list_mutex);
    return d;
}

// The answer stays true after the unlock only while the caller holds the control mutex, since
// subscribing and unsubscribing both take that mutex before they change a list.
bool stream_has_subscribers(device_t* d, int stream) {
    sif_mutex_lock(d->subscriber_mutex);
    bool any = !d->stream[stream].subscribers.empty();
    sif_mutex_unlock(d->subscriber_mutex);
    return any;
}

// Caller holds the control mutex. A module that already streams to us counts as started.
// *connected tells a device without a handle apart from a module that refused.
bool start_stream(device_t* d, int stream, bool* connected, platmod_error_t* error) {
    // The info mutex is released before the module is called. The handle stays current all the
    // same, because device_added and reset_device need the control mutex, held here, to replace
    // it.
    sif_mutex_lock(d->info_mutex);
    platmod_device_t* handle = d->device;
    sif_mutex_unlock(d->info_mutex);
    *connected = handle != nullptr;
    *error = PLATMOD_ERROR_NO_ERROR;
    if (!handle) return false;
    *error = module_subscribe(stream, handle, d->callback_context);
    // running is set only on these two results. After a refusal it stays false, so the next new
    // subscriber tries the module again.
    if (*error == PLATMOD_ERROR_NO_ERROR || *error == PLATMOD_ERROR_ALREADY_SUBSCRIBED) {
        d->stream[stream].running = true;
        return true;
    }
    return false;
}

// Caller holds the control mutex; the device handle is the new one.
void restart_after_reconnect(devmgr_t* dm, device_t* d) {
    // The old flags describe the previous connection, so each is cleared before its stream is
    // started on the new handle. Streams without subscribers stay off. A failure is logged and the
    // loop goes on, so one refused stream does not hold back the others.
    for (int s = 0; s < kStreamCount; ++s) {
        d->stream[s].running = false;
        if (!stream_has_subscribers(d, s)) continue;
        bool connected;
        platmod_error_t error;
        if (!start_stream(d, s, &connected, &error)) {
            DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "Failed to start %s stream on device %s.",
                   kStreamNames[s].start_name, d->url);
        }
    }
}

// Applies a removal but keeps the record and its subscribers. Once the handle is null,
// devmgr_device_exists answers false and new starts fail as not connected. The module is not asked
// to unsubscribe; the running flags are just cleared, so a later unsubscribe makes no module call
// for this device either.
void reset_device(devmgr_t* dm, const devmgr_change_t& e) {
    device_t* d = find_device(dm, e.data.url);
    if (!d) {
        DM_LOG(dm, VDS_LOG_LEVEL_WARNING, "Device %s could not be found.", e.data.url);
        return;
    }
    sif_mutex_lock(d->control_mutex);
    sif_mutex_lock(d->info_mutex);
    update_device_data(dm, d, e.data);
    d->device = nullptr;
    sif_mutex_unlock(d->info_mutex);
    for (auto& st : d->stream) st.running = false;
    // Samples still queued for the removed device are discarded: processing_step applies the
    // changes before it delivers samples, so without this they would arrive after the removal had
    // been announced.
    sif_mutex_lock(d->ring_mutex);
    d->gaze_ring.clear();
    d->presence_ring.clear();
    d->head_pose_ring.clear();
    d->wearable_ring.clear();
    d->advanced_ring.clear();
    sif_mutex_unlock(d->ring_mutex);
    sif_mutex_unlock(d->control_mutex);
}

// Refreshes readiness, info and streams of a known device. Handle and running streams are left
// alone, so the info mutex is enough and a slow module call under the control mutex does not delay
// it.
void update_device_readiness(devmgr_t* dm, const devmgr_change_t& e) {
    device_t* d = find_device(dm, e.data.url);
    if (!d) {
        DM_LOG(dm, VDS_LOG_LEVEL_WARNING, "Device %s could not be found.", e.data.url);
        return;
    }
    sif_mutex_lock(d->info_mutex);
    update_device_data(dm, d, e.data);
    sif_mutex_unlock(d->info_mutex);
}

// Handles both a new URL and one that comes back. A returning device gets its new instance and
// handle first and has its streams restarted afterwards, all under one hold of the control mutex,
// so no subscribe or unsubscribe can slip in between and act on half the change.
void device_added(devmgr_t* dm, const devmgr_change_t& e) {
    device_t* d = find_device(dm, e.data.url);
    if (!d) {
        // A fresh record has no subscribers yet, so there is no stream to start.
        add_device(dm, e);
        return;
    }
    sif_mutex_lock(d->control_mutex);
    sif_mutex_lock(d->info_mutex);
    d->instance = e.instance;
    d->device = e.device;
    update_device_data(dm, d, e.data);
    sif_mutex_unlock(d->info_mutex);
    restart_after_reconnect(dm, d);
    sif_mutex_unlock(d->control_mutex);
}

// --- delivery (processing thread, and devmgr_destroy) ----------------------------------------

struct present_device_t {
    const char* url;  // device records outlive every delivery
    devmgr_device_readiness_t readiness;
};

// Lists the connected devices with their readiness, so that callers can run callbacks without any
// lock held. Removed devices are skipped by their null handle. Each record is locked on its own,
// so the result is not one frozen moment across all devices. When memory runs out it returns
// false, and out may hold part of the list.
bool collect_present_devices(devmgr_t* dm, std::vector<present_device_t>* out) {
    out->clear();
    sif_mutex_lock(dm->list_mutex);
    device_t* head = dm->devices;
    sif_mutex_unlock(dm->list_mutex);
    // Records are only ever put in front of the head, and their links never change.
    try {
        for (device_t* d = head; d; d = d->next) {
            sif_mutex_lock(d->info_mutex);
            bool present = d->device != nullptr;
            devmgr_device_readiness_t readiness = d->readiness;
            sif_mutex_unlock(d->info_mutex);
            if (present) out->push_back({d->url, readiness});
        }
    } catch (...) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "Allocation failed while enumerating devices!");
        return false;
    }
    return true;
}

// Tells one subscriber about the connected devices as if each had just been added, all with the
// same timestamp. It runs inside processing_step between two changes, and only that thread alters
// the list, so the devices cannot change underneath it.
void replay_to(devmgr_t* dm, const list_subscriber_t& s) {
    std::vector<present_device_t> present;
    if (!collect_present_devices(dm, &present)) return;
    int64_t now = sif_get_timestamp_us();
    for (const auto& p : present)
        s.callback(p.url, now, DEVMGR_DEVICE_ADDED, p.readiness, s.user, s.key);
}

template <typename Sample, typename Call>
void deliver_stream(devmgr_t* dm, device_t* d, int stream, const Sample* samples, size_t n,
                    Call call) {
    // Leaves early so that an idle stream costs neither a lock nor a copy.
    if (n == 0) return;
    sif_mutex_lock(d->subscriber_mutex);
    bool ok = true;
    try {
        // Callbacks run from this copy with the mutex released, so a callback may itself subscribe
        // or unsubscribe without deadlock. Such a change takes effect with the next delivery of
        // the stream, not in the middle of this one.
        dm->stream_snapshot.assign(d->stream[stream].subscribers.begin(),
                                   d->stream[stream].subscribers.end());
    } catch (...) {
        ok = false;
    }
    sif_mutex_unlock(d->subscriber_mutex);
    if (!ok) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR,
               "Allocation failed with %s snapshot, %d samples of device %s dropped",
               kStreamNames[stream].list, static_cast<int>(n), d->url);
        return;
    }
    // Sample by sample, not subscriber by subscriber: every subscriber gets the first sample
    // before anyone gets the second, and each sees them oldest first.
    for (size_t i = 0; i < n; ++i) {
        for (const subscriber_t& s : dm->stream_snapshot) call(samples[i], s);
    }
}

// Empties the five rings of one device and hands the samples to its subscribers. A single hold of
// the ring mutex covers all drains, so module threads wait for copying only. The streams are
// delivered one after another, so samples of different streams are not interleaved by timestamp.
// Samples without a subscriber are dropped.
void deliver_samples(devmgr_t* dm, device_t* d) {
    sif_mutex_lock(d->ring_mutex);
    size_t ng = d->gaze_ring.drain(dm->gaze_scratch);
    size_t np = d->presence_ring.drain(dm->presence_scratch);
    size_t nh = d->head_pose_ring.drain(dm->head_pose_scratch);
    size_t nw = d->wearable_ring.drain(dm->wearable_scratch);
    size_t na = d->advanced_ring.drain(dm->advanced_scratch);
    sif_mutex_unlock(d->ring_mutex);

    deliver_stream(dm, d, kGaze, dm->gaze_scratch, ng,
                   [](const devmgr_gaze_point_t& x, const subscriber_t& s) {
                       // The cast restores the type the callback had when its subscribe function
                       // erased it. It is correct only because that function stores its callbacks
                       // under the same stream index; calling through a different function type is
                       // undefined behaviour.
                       reinterpret_cast<devmgr_gaze_point_callback_t>(s.callback)(&x, s.user,
                                                                                  s.key);
                   });
    deliver_stream(dm, d, kPresence, dm->presence_scratch, np,
                   [](const user_presence_sample_t& x, const subscriber_t& s) {
                       reinterpret_cast<devmgr_user_presence_callback_t>(s.callback)(
                           x.status, x.timestamp_us, s.user, s.key);
                   });
    deliver_stream(dm, d, kHeadPose, dm->head_pose_scratch, nh,
                   [](const devmgr_head_pose_t& x, const subscriber_t& s) {
                       reinterpret_cast<devmgr_head_pose_callback_t>(s.callback)(&x, s.user, s.key);
                   });
    deliver_stream(dm, d, kWearable, dm->wearable_scratch, nw,
                   [](const platmod_wearable_t& x, const subscriber_t& s) {
                       reinterpret_cast<devmgr_wearable_callback_t>(s.callback)(&x, s.user, s.key);
                   });
    deliver_stream(dm, d, kAdvancedGaze, dm->advanced_scratch, na,
                   [](const platmod_advanced_gaze_t& x, const subscriber_t& s) {
                       reinterpret_cast<devmgr_advanced_gaze_callback_t>(s.callback)(&x, s.user,
                                                                                     s.key);
                   });
}

// Only the head is read under the list mutex; the walk and the callbacks run without it, so a
// callback may look up devices. A record put in front later is reached by the next call.
void deliver_all_samples(devmgr_t* dm) {
    sif_mutex_lock(dm->list_mutex);
    device_t* head = dm->devices;
    sif_mutex_unlock(dm->list_mutex);
    for (device_t* d = head; d; d = d->next) deliver_samples(dm, d);
}

// Replays the list to those subscribers in the snapshot that joined before the given number. The
// flag cleared here is that of the copy, which prevents a second replay within the same step;
// processing_step clears the original afterwards.
void run_due_replays(devmgr_t* dm, uint64_t before_seq) {
    for (list_subscriber_t& s : dm->list_snapshot) {
        if (s.replay_pending && s.join_seq < before_seq) {
            s.replay_pending = false;
            replay_to(dm, s);
        }
    }
}

// One round of the processing thread: take the queued changes, copy the list subscribers, apply
// and announce the changes one by one, then deliver samples. Each change is applied before it is
// announced, so a subscriber that queries the device from its callback finds the new state.
void processing_step(devmgr_t* dm) {
    const devmgr_change_t* batch = nullptr;
    sif_mutex_lock(dm->queue_mutex);
    // The batch stays in a buffer owned by the queue and is valid until the next take. Only this
    // thread takes, so the batch can be read without the lock while modules already fill the other
    // buffer.
    size_t n = devmgr_change_queue_take(&dm->changes, &batch);
    sif_mutex_unlock(dm->queue_mutex);

    bool snapshot_ok = true;
    sif_mutex_lock(dm->subscriber_mutex);
    void (*step_done)(void*) = dm->step_done;
    void* step_done_user = dm->step_done_user;
    try {
        // If the copy fails, the changes are still applied to the device list. Nobody is called
        // for them in this step, and pending replays keep their flag, so a later step can run
        // them.
        dm->list_snapshot.assign(dm->list_subscribers.begin(), dm->list_subscribers.end());
    } catch (...) {
        snapshot_ok = false;
        dm->list_snapshot.clear();
    }
    sif_mutex_unlock(dm->subscriber_mutex);
    if (!snapshot_ok)
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR,
               "Allocation failed on device_list_changes_subscribers snapshot!");

    bool any_replay = false;
    // Joins are rare, so this one flag spares ordinary steps both the replay scan before each
    // change and the extra lock at the end.
    for (const auto& s : dm->list_snapshot) any_replay |= s.replay_pending;

    for (size_t i = 0; i < n; ++i) {
        const devmgr_change_t& e = batch[i];
        // Example: the batch holds numbers 5, 6 and 8, and a subscriber joined with 7. Changes 5
        // and 6 are applied without telling it, the replay runs just before 8 and already includes
        // them, and 8 then reaches it as an ordinary change.
        if (any_replay) run_due_replays(dm, e.seq);
        devmgr_device_list_changed_type_t delivered;
        switch (e.data.type) {
            case PLATMOD_DEVICE_ADDED:
                device_added(dm, e);
                delivered = DEVMGR_DEVICE_ADDED;
                break;
            case PLATMOD_DEVICE_CHANGED:
                update_device_readiness(dm, e);
                delivered = DEVMGR_DEVICE_CHANGED;
                break;
            case PLATMOD_DEVICE_REMOVED:
                reset_device(dm, e);
                delivered = DEVMGR_DEVICE_REMOVED;
                break;
            default:
                // A type the switch does not know leaves the device list alone but is still
                // announced as a change, so delivered has a value on every path.
                delivered = DEVMGR_DEVICE_CHANGED;
                break;
        }
        devmgr_device_readiness_t readiness =
            devmgr_device_readiness_from_platmod_readiness(e.data.readiness);
        for (const list_subscriber_t& s : dm->list_snapshot) {
            // Earlier changes are left out because the replay covers them. Sequence numbers are
            // handed out once each, so the two can never be equal.
            if (e.seq > s.join_seq)
                s.callback(e.data.url, e.data.timestamp_us, delivered, readiness, s.user, s.key);
        }
    }
    if (any_replay) {
        // The largest possible number makes every replay due that no change in the batch
        // triggered, for instance when a subscriber joins while the queue is empty.
        run_due_replays(dm, UINT64_MAX);
        // Each subscriber is replayed once: clear the flag of the very join that was replayed.
        sif_mutex_lock(dm->subscriber_mutex);
        // Matched by join_seq, not by callback, user and key: a subscriber that left and joined
        // again during this step has the same three values but a new number, so its flag survives
        // and it gets its own replay later.
        for (auto& s : dm->list_subscribers) {
            for (const auto& done : dm->list_snapshot) {
                if (done.join_seq == s.join_seq) s.replay_pending = false;
            }
        }
        sif_mutex_unlock(dm->subscriber_mutex);
    }

    // Comes after the changes, so a device added in this step is announced before its first
    // samples, and a removed one has its rings emptied already.
    deliver_all_samples(dm);
    if (step_done) step_done(step_done_user);
}

void processing_thread(sif_thread*, char*, void* user) {
    devmgr_t* dm = static_cast<devmgr_t*>(user);
    // The wait returns 0 once the stop event is signalled, so this is a brief poll before every
    // round. A stop that arrives during the wait below is noticed only after one more
    // processing_step, which delivers what was queued by then.
    while (sif_simp_event_timedwait(dm->stop_event, 0, 1) != 0) {
        // A signal that arrived while the last step ran stays latched, so nothing waits 100 ms.
        sif_simp_event_timedwait(dm->wake_event, 0, kWakeTimeoutUs);
        processing_step(dm);
    }
}

// --- creation --------------------------------------------------------------------------------

void free_devmgr(devmgr_t* dm) {
    // Frees whatever exists, so it serves a record whose set_up stopped half-way as well as a
    // complete one. By now the processing thread must have ended and the modules must be
    // destroyed, because both use the records and locks freed here.
    device_t* d = dm->devices;
    while (d) {
        // Read before the record is freed, since the link is part of it.
        device_t* next = d->next;
        free_device(d);
        d = next;
    }
    dm->devices = nullptr;
    devmgr_change_queue_free(&dm->changes);
    if (dm->ctx) {
        for (sif_mutex* m :
             {dm->list_mutex, dm->queue_mutex, dm->subscriber_mutex, dm->log_mutex}) {
            if (m) sif_mutex_destroy(m);
        }
        if (dm->wake_event) sif_event_destroy(dm->wake_event);
        if (dm->stop_event) sif_event_destroy(dm->stop_event);
        sif_context_destroy(dm->ctx);
    }
    delete dm;
}

// Filter for devmgr_change_queue_keep_if: true for instances that are in dm->modules. The instance
// is only compared by address and never dereferenced, so a pointer to a destroyed module does no
// harm here.
bool known_instance(const platmod_t* instance, void* user) {
    const devmgr_t* dm = static_cast<const devmgr_t*>(user);
    return std::find(dm->modules.begin(), dm->modules.end(), instance) != dm->modules.end();
}

// Reports made by a module whose create then failed name an instance and devices that are gone.
void purge_reports_of_unloaded_modules(void* user) {
    devmgr_t* dm = static_cast<devmgr_t*>(user);
    // Runs while modules are being loaded, before the processing thread is started, so no report
    // dropped here has been applied yet. An instance missing from dm->modules counts as gone, so a
    // module must be in that vector before this hook runs or its reports are dropped too.
    sif_mutex_lock(dm->queue_mutex);
    devmgr_change_queue_keep_if(&dm->changes, known_instance, dm);
    sif_mutex_unlock(dm->queue_mutex);
}

// Lines of the set-up are devmgr_create's.
#define CREATE_LOG(dm, level, ...) \
    vds_logf(&(dm)->log, (level), kLogFile, "devmgr_create", __LINE__, __VA_ARGS__)

// Creates everything of a fresh record that the modules and the processing thread need;
// false, with the failure logged, at the first step that fails. The caller frees the record
// on failure, whatever was built.
bool set_up(devmgr_t* dm) {
    dm->ctx = sif_context_create(4, 2, 1, nullptr, 0);
    if (!dm->ctx) {
        CREATE_LOG(dm, VDS_LOG_LEVEL_ERROR, "Failed to create sif context");
        return false;
    }
    dm->list_mutex = sif_mutex_create(dm->ctx);
    dm->queue_mutex = sif_mutex_create(dm->ctx);
    dm->subscriber_mutex = sif_mutex_create(dm->ctx);
    dm->log_mutex = sif_mutex_create(dm->ctx);
    if (!dm->list_mutex || !dm->queue_mutex || !dm->subscriber_mutex || !dm->log_mutex) {
        CREATE_LOG(dm, VDS_LOG_LEVEL_ERROR, "Failed to create sif mutex");
        return false;
    }
    // The events and the queue must exist before any module is loaded: a module may report from
    // inside its create call, and device_list_changed_callback then pushes to the queue and
    // signals wake_event.
    dm->wake_event = sif_event_create(dm->ctx, 1);
    dm->stop_event = sif_event_create(dm->ctx, 1);
    if (!dm->wake_event || !dm->stop_event) {
        CREATE_LOG(dm, VDS_LOG_LEVEL_ERROR, "Failed to create sif event");
        return false;
    }
    try {
        dm->list_subscribers.reserve(kInitialSubscriberCapacity);
        dm->list_snapshot.reserve(kInitialSubscriberCapacity);
    } catch (...) {
        CREATE_LOG(dm, VDS_LOG_LEVEL_ERROR,
                   "Allocation failed on device_list_changes_subscribers! Size : %d",
                   static_cast<int>(kInitialSubscriberCapacity * sizeof(list_subscriber_t)));
        return false;
    }
    bool buffers = true;
    // A failed reserve is noted rather than reported on the spot, so that it shares one error
    // message with a failed queue allocation. The queue is not initialised in that case, and
    // freeing it in that state is fine because its pointers are still null.
    try {
        dm->modules.reserve(kInitialModuleCapacity);
        dm->stream_snapshot.reserve(kInitialSubscriberCapacity);
    } catch (...) {
        buffers = false;
    }
    if (!buffers || !devmgr_change_queue_init(&dm->changes, DEVMGR_CHANGE_QUEUE_CAPACITY)) {
        CREATE_LOG(dm, VDS_LOG_LEVEL_ERROR, "Allocation failed on platmods! Size : %d",
                   static_cast<int>(kInitialModuleCapacity * sizeof(platmod_t*)));
        return false;
    }

    // Without a path the device manager starts with no modules and just a warning; creation still
    // succeeds, but no device will ever be reported.
    if (dm->modules_path) {
        const devmgr_module_loader_t loader = {&dm->log,
                                               dm->modules_path,
                                               dm->fw_upgrade_allowed,
                                               device_list_changed_callback,
                                               platmod_log_func,
                                               timestamp_callback,
                                               dm,
                                               purge_reports_of_unloaded_modules};
        devmgr_load_modules(&loader, &dm->modules);
    } else {
        CREATE_LOG(dm, VDS_LOG_LEVEL_WARNING, "Cannot open directory : %s", "(null)");
    }

    // Started last, when dm->modules has its final content and reports of failed modules have been
    // purged. Reports made during loading wait in the queue for the first step. From here on the
    // thread reads the vector's owner without a lock, so nothing may be set up after this point.
    dm->thread = sif_thread_create(dm->ctx, processing_thread, nullptr, kThreadName, dm);
    if (!dm->thread) {
        // Without its thread the device manager would deliver nothing: refuse to run half-way.
        CREATE_LOG(dm, VDS_LOG_LEVEL_ERROR, "Failed to start %s", kThreadName);
        return false;
    }
    return true;
}

#undef CREATE_LOG

// --- stream subscriptions --------------------------------------------------------------------

int stream_subscribe(devmgr_t* dm, const char* url, int stream, generic_callback_t callback,
                     void* user, unsigned long key, const char* function) {
    // Shared body of the five subscribe functions; function is the name of the public one, for the
    // log. It returns 1 when the subscriber is registered and the stream runs, and 0 for a bad
    // argument, an unknown device, a duplicate, lack of memory or a failed start.
    if (!dm) return 0;
    if (!url || !callback) {
        vds_logf(&dm->log, VDS_LOG_LEVEL_ERROR, kLogFile, function, __LINE__,
                 "[FATAL] Invalid parameter url : %p callback : %p", static_cast<const void*>(url),
                 reinterpret_cast<void*>(callback));
        return 0;
    }
    device_t* d = find_known_device(dm, url);
    if (!d) return 0;
    stream_state_t& st = d->stream[stream];

    // Held from the duplicate check to the end of the module call. Otherwise a last unsubscribe on
    // another thread could stop the stream between the moment the subscriber is added and the
    // moment running is checked.
    sif_mutex_lock(d->control_mutex);
    sif_mutex_lock(d->subscriber_mutex);
    int count = static_cast<int>(st.subscribers.size());
    for (int i = 0; i < count; ++i) {
        const subscriber_t& s = st.subscribers[i];
        // All three values must match. A duplicate is turned away with 0 and leaves the existing
        // entry as it is, so a subscriber is never called twice for one sample.
        if (s.callback == callback && s.user == user && s.key == key) {
            sif_mutex_unlock(d->subscriber_mutex);
            sif_mutex_unlock(d->control_mutex);
            vds_logf(&dm->log, VDS_LOG_LEVEL_INFO, kLogFile, function, __LINE__,
                     "Device %s already subscribed to %s! Index : %d Count : %d", url,
                     kStreamNames[stream].list, i, count);
            return 0;
        }
    }
    bool added = true;
    size_t capacity = st.subscribers.capacity();
    try {
        // Growing explicitly keeps the step at a doubling, and the push_back after it has room. If
        // reserve throws, the list is unchanged and the old capacity goes into the log.
        if (st.subscribers.size() == capacity) st.subscribers.reserve(capacity ? capacity * 2 : 32);
        st.subscribers.push_back({callback, user, key});
    } catch (...) {
        added = false;
    }
    // The list mutex is given up before the module is called, so the processing thread can go on
    // copying subscribers while the module starts the stream. The control mutex stays held.
    sif_mutex_unlock(d->subscriber_mutex);
    if (!added) {
        sif_mutex_unlock(d->control_mutex);
        vds_logf(&dm->log, VDS_LOG_LEVEL_ERROR, kLogFile, function, __LINE__,
                 "Allocation failed with %s. Capacity : %d", kStreamNames[stream].list,
                 static_cast<int>(capacity));
        return 0;
    }

    int result = 1;
    // Only the first subscriber, or the next one after a failed start, reaches the module. A
    // failed start returns 0 but leaves the subscriber registered, and restart_after_reconnect
    // includes it when the device is added again.
    if (!st.running) {
        bool connected;
        platmod_error_t error;
        if (!start_stream(d, stream, &connected, &error)) {
            result = 0;
            if (!connected) {
                vds_logf(&dm->log, VDS_LOG_LEVEL_WARNING, kLogFile, function, __LINE__,
                         "Device %s not connected!", url);
            } else {
                vds_logf(&dm->log, VDS_LOG_LEVEL_WARNING, kLogFile, function, __LINE__,
                         "Device module error %s for device %s", module_error_name(error), url);
            }
        }
    }
    sif_mutex_unlock(d->control_mutex);
    return result;
}

void stream_unsubscribe(devmgr_t* dm, const char* url, int stream, generic_callback_t callback,
                        void* user, unsigned long key, const char* function) {
    if (!dm) return;
    if (!url || !callback) {
        vds_logf(&dm->log, VDS_LOG_LEVEL_ERROR, kLogFile, function, __LINE__,
                 "[FATAL] Invalid parameter url : %p callback : %p", static_cast<const void*>(url),
                 reinterpret_cast<void*>(callback));
        return;
    }
    device_t* d = find_known_device(dm, url);
    if (!d) return;
    stream_state_t& st = d->stream[stream];

    // The same lock order as in stream_subscribe, and again the control mutex spans the module
    // call, so the module sees the stop of the last subscriber before any start that follows it.
    sif_mutex_lock(d->control_mutex);
    sif_mutex_lock(d->subscriber_mutex);
    bool found = false;
    int count = static_cast<int>(st.subscribers.size());
    for (auto it = st.subscribers.begin(); it != st.subscribers.end(); ++it) {
        if (it->callback == callback && it->user == user && it->key == key) {
            *it = st.subscribers.back();
            // The gap was filled with the last entry, which avoids shifting but changes the order:
            // removing B from A, B, C, D leaves A, D, C. Subscribers therefore must not rely on
            // being called in the order they joined.
            st.subscribers.pop_back();
            found = true;
            break;
        }
    }
    bool now_empty = st.subscribers.empty();
    sif_mutex_unlock(d->subscriber_mutex);
    // The module is told only when this call removed the last subscriber of a running stream.
    // Without the test for found, an unsubscribe that matched nothing could act on the stream as
    // well.
    if (found && now_empty && st.running) {
        sif_mutex_lock(d->info_mutex);
        platmod_device_t* handle = d->device;
        sif_mutex_unlock(d->info_mutex);
        if (handle) module_unsubscribe(stream, handle);
        // Cleared whatever the module answered. If it is in fact still streaming, the next start
        // gets PLATMOD_ERROR_ALREADY_SUBSCRIBED, which start_stream accepts as success.
        st.running = false;
    }
    sif_mutex_unlock(d->control_mutex);
    if (!found) {
        vds_logf(&dm->log, VDS_LOG_LEVEL_WARNING, kLogFile, function, __LINE__,
                 "%s subscriber could not be found in %d subscribers for device %s",
                 kStreamNames[stream].title, count, url);
    }
}

}  // namespace

// --- public interface ------------------------------------------------------------------------

extern "C" {

// Passes 0 to 7 through unchanged, so both enums must keep the same numbers for the same states.
// Any other value, such as 8 or -1, becomes FAILED instead of an enum value nobody handles.
devmgr_device_readiness_t devmgr_device_readiness_from_platmod_readiness(int32_t readiness) {
    if (readiness < 0 || readiness > 7) return DEVMGR_DEVICE_READINESS_FAILED;
    return static_cast<devmgr_device_readiness_t>(readiness);
}

// The reverse direction, with the same range; out-of-range values become 7.
platmod_readiness_t platmod_readiness_from_devmgr_device_readiness(
    devmgr_device_readiness_t readiness) {
    int value = static_cast<int>(readiness);
    if (value < 0 || value > 7) value = 7;
    return static_cast<platmod_readiness_t>(value);
}

// Accepts 0 to 5 and maps everything else to INVALID. update_device_data keeps such entries in the
// stream list, so positions and count stay as the module reported them.
devmgr_stream_t devmgr_stream_from_platmod_stream(int32_t stream) {
    if (stream < 0 || stream > 5) return DEVMGR_STREAM_INVALID;
    return static_cast<devmgr_stream_t>(stream);
}

int devmgr_create(devmgr_t** out, uint8_t fw_upgrade_allowed, const vds_custom_log_t* log,
                  const char* platform_modules_path) {
    // Without a log there is nowhere to report a failure, so this case returns silently; every
    // later failure is logged. On failure *out is left untouched.
    if (!log) return 0;
    if (!out) {
        vds_logf(log, VDS_LOG_LEVEL_ERROR, kLogFile, __func__, __LINE__,
                 "[FATAL] DevMgr container is null!");
        return 0;
    }
    devmgr_t* dm = new (std::nothrow) devmgr_t;
    if (!dm) {
        vds_logf(log, VDS_LOG_LEVEL_ERROR, kLogFile, __func__, __LINE__,
                 "Allocation failed on devmgr_t! Size : %d", static_cast<int>(sizeof(devmgr_t)));
        return 0;
    }
    // The log structure is copied, whereas the path is kept as a pointer and used by set_up during
    // this call.
    dm->log = *log;
    dm->modules_path = platform_modules_path;
    dm->fw_upgrade_allowed = fw_upgrade_allowed;
    if (!set_up(dm)) {
        // The only clean-up path. The processing thread never ran; the modules' threads end
        // inside platmod_destroy, before the record they report to is freed.
        for (platmod_t* m : dm->modules) platmod_destroy(m);
        // Must follow the destruction of the modules, whose threads may still push to the queue
        // and signal the event until then.
        free_devmgr(dm);
        return 0;
    }
    *out = dm;
    return 1;
}

// Shuts down in dependency order: first the processing thread, then the modules that feed it, then
// a last delivery on the calling thread, and the memory at the end. It waits for the thread to
// finish its step, so calling it from a subscriber callback on that thread would make the thread
// wait for itself.
void devmgr_destroy(devmgr_t* dm) {
    if (!dm) return;
    if (dm->thread) {
        // Stop is signalled first, so that the thread released by the wake signal finds it set at
        // its next check. The other way round, it could go to sleep once more for up to 100 ms.
        sif_simp_event_signal(dm->stop_event);
        sif_simp_event_signal(dm->wake_event);
        sif_thread_join(dm->thread);
        dm->thread = nullptr;
    }
    for (platmod_t* m : dm->modules) platmod_destroy(m);
    dm->modules.clear();
    // The modules may have pushed samples after the last step. With the thread joined and the
    // modules destroyed nothing is added any more, so this delivery is complete, and this thread
    // may use the scratch buffers.
    deliver_all_samples(dm);
    sif_mutex_lock(dm->subscriber_mutex);
    void (*step_done)(void*) = dm->step_done;
    void* step_done_user = dm->step_done_user;
    sif_mutex_unlock(dm->subscriber_mutex);
    if (step_done) step_done(step_done_user);
    free_devmgr(dm);
}

// Sets the callback that runs at the end of each processing step and once more in devmgr_destroy;
// null switches it off. A step that has already copied the old pair still finishes with it.
void devmgr_set_step_done_callback(devmgr_t* dm, void (*callback)(void* user), void* user) {
    if (!dm) return;
    sif_mutex_lock(dm->subscriber_mutex);
    dm->step_done = callback;
    dm->step_done_user = callback ? user : nullptr;
    sif_mutex_unlock(dm->subscriber_mutex);
}

// Adds a subscriber to device-list changes and returns at once. The devices already present are
// not reported from here but by the next processing step, on its thread, so the callback does not
// run inside this call.
int devmgr_device_list_changes_subscribe(devmgr_t* dm,
                                         devmgr_device_list_changed_callback_t callback, void* user,
                                         unsigned long key) {
    if (!dm) return 0;
    if (!callback) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "[FATAL] Invalid parameter callback : %p",
               reinterpret_cast<void*>(callback));
        return 0;
    }
    sif_mutex_lock(dm->subscriber_mutex);
    int count = static_cast<int>(dm->list_subscribers.size());
    for (int i = 0; i < count; ++i) {
        const list_subscriber_t& s = dm->list_subscribers[i];
        if (s.callback == callback && s.user == user && s.key == key) {
            sif_mutex_unlock(dm->subscriber_mutex);
            DM_LOG(dm, VDS_LOG_LEVEL_INFO,
                   "Device list changes already has been subscribed %d in %d", i, count);
            return 0;
        }
    }
    size_t capacity = dm->list_subscribers.capacity();
    bool added = true;
    try {
        // Room is made before the queue mutex is taken, so the only step that can throw happens
        // while no sequence number has been used and the inner lock is not held.
        if (dm->list_subscribers.size() == capacity)
            dm->list_subscribers.reserve(capacity ? capacity * 2 : 32);
        list_subscriber_t s{callback, user, key, 0, true};
        // The join takes its place in the change sequence while the subscriber becomes
        // visible, so it sees every change either in its replay or delivered after it.
        sif_mutex_lock(dm->queue_mutex);
        // Taken from the same counter as the changes, which is what makes the comparisons in
        // processing_step meaningful. The subscriber mutex is still held, in the documented order
        // of the two locks.
        s.join_seq = devmgr_change_queue_next_seq(&dm->changes);
        sif_mutex_unlock(dm->queue_mutex);
        dm->list_subscribers.push_back(s);
    } catch (...) {
        added = false;
    }
    sif_mutex_unlock(dm->subscriber_mutex);
    if (!added) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR,
               "Allocation failed on device_list_changes_subscribers! Capacity : %d",
               static_cast<int>(capacity));
        return 0;
    }
    // Wakes the thread for the replay, which would otherwise wait for the next report, sample or
    // timeout.
    sif_simp_event_signal(dm->wake_event);
    return 1;
}

// Removes the subscriber with the same three values. A replay still pending goes with it, since
// the flag is part of the entry. No match is only worth an info line, because leaving twice
// changes nothing.
void devmgr_device_list_changes_unsubscribe(devmgr_t* dm,
                                            devmgr_device_list_changed_callback_t callback,
                                            void* user, unsigned long key) {
    if (!dm) return;
    sif_mutex_lock(dm->subscriber_mutex);
    int count = static_cast<int>(dm->list_subscribers.size());
    bool found = false;
    for (auto it = dm->list_subscribers.begin(); it != dm->list_subscribers.end(); ++it) {
        if (it->callback == callback && it->user == user && it->key == key) {
            *it = dm->list_subscribers.back();
            dm->list_subscribers.pop_back();
            found = true;
            break;
        }
    }
    sif_mutex_unlock(dm->subscriber_mutex);
    if (!found)
        DM_LOG(dm, VDS_LOG_LEVEL_INFO,
               "Device list subscriber could not be found in %d subscriber!", count);
}

// Reports the connected devices right away on the calling thread, each as added and with one
// common timestamp. It uses a local vector and not the snapshots in devmgr_t, because those belong
// to the processing thread while this may run on any thread at the same time.
void devmgr_device_list_enumerate(devmgr_t* dm, devmgr_device_list_changed_callback_t callback,
                                  void* user, unsigned long key) {
    if (!dm || !callback) return;
    int64_t now = sif_get_timestamp_us();
    std::vector<present_device_t> present;
    if (!collect_present_devices(dm, &present)) return;
    for (const auto& p : present) callback(p.url, now, DEVMGR_DEVICE_ADDED, p.readiness, user, key);
}

// True only while the device is connected. The record of a removed device is still found, so the
// handle decides, and not the lookup.
bool devmgr_device_exists(devmgr_t* dm, const char* url) {
    if (!dm) return false;
    device_t* d = find_known_device(dm, url);
    if (!d) return false;
    sif_mutex_lock(d->info_mutex);
    bool present = d->device != nullptr;
    sif_mutex_unlock(d->info_mutex);
    return present;
}

// Copies the info under the lock, so the caller gets a consistent set of fields that later reports
// do not alter. When it returns false, out is unchanged.
bool devmgr_get_device_info(devmgr_t* dm, const char* url, platmod_device_info_t* out) {
    if (!dm) return false;
    if (!url || !out) {
        DM_LOG(dm, VDS_LOG_LEVEL_ERROR, "[FATAL] Invalid parameter url : %p device info : %p",
               static_cast<const void*>(url), static_cast<void*>(out));
        return false;
    }
    device_t* d = find_known_device(dm, url);
    if (!d) return false;
    sif_mutex_lock(d->info_mutex);
    bool valid = d->info_valid;
    if (valid) *out = d->info;
    sif_mutex_unlock(d->info_mutex);
    return valid;
}

// Answers from the last report of the device without asking the module. An unknown device, or a
// report without a stream list, gives false, so false can also mean not known.
bool devmgr_stream_supported(devmgr_t* dm, const char* url, devmgr_stream_t stream) {
    if (!dm) return false;
    device_t* d = find_known_device(dm, url);
    if (!d) return false;
    sif_mutex_lock(d->info_mutex);
    bool supported = false;
    if (d->streams_valid) {
        for (int i = 0; i < d->stream_count && !supported; ++i) supported = d->streams[i] == stream;
    }
    sif_mutex_unlock(d->info_mutex);
    return supported;
}

// Forwards the setting to every loaded module. The vector is read without a lock because it no
// longer changes once devmgr_create has returned.
void devmgr_set_fw_upgrade_allowed(devmgr_t* dm, bool allowed) {
    if (!dm) return;
    for (platmod_t* m : dm->modules) platmod_set_fw_upgrade_allowed(m, allowed ? 1 : 0);
}

// The typed front of stream_subscribe. The index passed here fixes the type to which
// deliver_samples casts the callback back, so callback type and index must be changed together.
int devmgr_gaze_point_subscribe(devmgr_t* dm, const char* url,
                                devmgr_gaze_point_callback_t callback, void* user,
                                unsigned long key) {
    return stream_subscribe(dm, url, kGaze, reinterpret_cast<generic_callback_t>(callback), user,
                            key, __func__);
}

// The callback goes through the same cast as when subscribing; the stored pointer and the one to
// be removed can then be compared directly.
void devmgr_gaze_point_unsubscribe(devmgr_t* dm, const char* url,
                                   devmgr_gaze_point_callback_t callback, void* user,
                                   unsigned long key) {
    stream_unsubscribe(dm, url, kGaze, reinterpret_cast<generic_callback_t>(callback), user, key,
                       __func__);
}

int devmgr_user_presence_subscribe(devmgr_t* dm, const char* url,
                                   devmgr_user_presence_callback_t callback, void* user,
                                   unsigned long key) {
    return stream_subscribe(dm, url, kPresence, reinterpret_cast<generic_callback_t>(callback),
                            user, key, __func__);
}

void devmgr_user_presence_unsubscribe(devmgr_t* dm, const char* url,
                                      devmgr_user_presence_callback_t callback, void* user,
                                      unsigned long key) {
    stream_unsubscribe(dm, url, kPresence, reinterpret_cast<generic_callback_t>(callback), user,
                       key, __func__);
}

// Works on one device and one stream at a time: subscribing to the head pose neither starts nor
// requires any other stream of the device.
int devmgr_head_pose_subscribe(devmgr_t* dm, const char* url, devmgr_head_pose_callback_t callback,
                               void* user, unsigned long key) {
    return stream_subscribe(dm, url, kHeadPose, reinterpret_cast<generic_callback_t>(callback),
                            user, key, __func__);
}

void devmgr_head_pose_unsubscribe(devmgr_t* dm, const char* url,
                                  devmgr_head_pose_callback_t callback, void* user,
                                  unsigned long key) {
    stream_unsubscribe(dm, url, kHeadPose, reinterpret_cast<generic_callback_t>(callback), user,
                       key, __func__);
}

int devmgr_wearable_subscribe(devmgr_t* dm, const char* url, devmgr_wearable_callback_t callback,
                              void* user, unsigned long key) {
    return stream_subscribe(dm, url, kWearable, reinterpret_cast<generic_callback_t>(callback),
                            user, key, __func__);
}

void devmgr_wearable_unsubscribe(devmgr_t* dm, const char* url, devmgr_wearable_callback_t callback,
                                 void* user, unsigned long key) {
    stream_unsubscribe(dm, url, kWearable, reinterpret_cast<generic_callback_t>(callback), user,
                       key, __func__);
}

// Its index is the one that module_subscribe and module_unsubscribe serve in their default branch.
int devmgr_advanced_gaze_subscribe(devmgr_t* dm, const char* url,
                                   devmgr_advanced_gaze_callback_t callback, void* user,
                                   unsigned long key) {
    return stream_subscribe(dm, url, kAdvancedGaze, reinterpret_cast<generic_callback_t>(callback),
                            user, key, __func__);
}

void devmgr_advanced_gaze_unsubscribe(devmgr_t* dm, const char* url,
                                      devmgr_advanced_gaze_callback_t callback, void* user,
                                      unsigned long key) {
    stream_unsubscribe(dm, url, kAdvancedGaze, reinterpret_cast<generic_callback_t>(callback), user,
                       key, __func__);
}

}  // extern "C"

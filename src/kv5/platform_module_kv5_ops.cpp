// kv5 device operations: the exports that act on one device (display area, calibration
// transfer, the four stream subscriptions) and the restart of subscribed streams after a
// reconnection.
// Threads and locks: see platform_module_kv5_internal.h. Every export holds the device's
// lifecycle lock shared from its connected check to the end of its tracker call, so the
// update pass cannot reconnect, re-create or destroy the tracker under it.
#include <string.h>

#include <mutex>

#include "kv5/platform_module_kv5_internal.h"

namespace {

// The values index the table in stream_info, so the order here and the order of its rows must stay
// the same; a new stream needs a row there and a case in slot_of.
enum class Stream { kGaze, kPresence, kHeadPose, kWearable };

// What differs between the streams, so that one subscribe and one unsubscribe serve them all. The
// op names appear in error lines, and the function names make a log line name the export the
// engine called rather than the shared helper.
struct StreamInfo {
    const char* start_op;
    const char* stop_op;
    tracker_error_t (*start)(tracker_t*);
    tracker_error_t (*stop)(tracker_t*);
    const char* already_line;
    const char* not_line;
    const char* subscribe_function;
    const char* unsubscribe_function;
};

const StreamInfo& stream_info(Stream stream) {
    static const StreamInfo kInfo[] = {
        {"gaze_start", "gaze_stop", tracker_gaze_start, tracker_gaze_stop,
         "Client is already subscribed to gaze_point!", "Client is not subscribed to gaze_point",
         "platmod_gaze_point_subscribe", "platmod_gaze_point_unsubscribe"},
        {"presence_start", "presence_stop", tracker_presence_start, tracker_presence_stop,
         "Client is already subscribed to user_presence",
         "Client is not subscribed to user_presence", "platmod_user_presence_subscribe",
         "platmod_user_presence_unsubscribe"},
        {"image_start", "image_stop", tracker_image_start, tracker_image_stop,
         "Client is already subscribed to headpose!", "Client has not subscribed for headpose",
         "platmod_head_pose_subscribe", "platmod_head_pose_unsubscribe"},
        {"wearable_start", "wearable_stop", tracker_wearable_start, tracker_wearable_stop,
         "Client is already subscribed to wearable", "Client has not subscribed for wearable",
         "platmod_wearable_subscribe", "platmod_wearable_unsubscribe"},
    };
    // The enum value is the row number: kHeadPose is 2 and picks the third row, the image_start
    // one, because head pose is computed from the tracker's camera images.
    return kInfo[static_cast<int>(stream)];
}

// Gives the address only and takes no lock; callers read or write the slot's contents with the
// callback mutex held.
kv5_slot_t* slot_of(platmod_device_t* device, Stream stream) {
    switch (stream) {
        case Stream::kGaze:
            return &device->gaze_slot;
        case Stream::kPresence:
            return &device->presence_slot;
        case Stream::kHeadPose:
            return &device->head_pose_slot;
        case Stream::kWearable:
            break;
    }
    return &device->wearable_slot;
}

// An export's hold on the device: the lifecycle lock shared, and the connected flag
// checked under it. ok() false means the export answers 11 (already logged).
class DeviceCall {
public:
    // The lifecycle lock is taken in the initialiser list, before the flag is read, so a device
    // found connected cannot have its tracker replaced or destroyed while this object lives. The
    // state mutex is held just for the read and is released before the logging.
    DeviceCall(platmod_device_t* device, const char* function)
        : device_(device), lock_(device->lifecycle) {
        sif_mutex_lock(device->state_mutex);
        connected_ = device->connected != 0 && device->tracker != nullptr;
        sif_mutex_unlock(device->state_mutex);
        if (!connected_)
            KV5_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, function, "Device has not connected");
    }
    bool ok() const { return connected_; }
    // Read without the state mutex: the pointer is written only under the exclusive lifecycle
    // lock, which the shared hold keeps out. Use it only after ok() is true, since it may be null
    // otherwise.
    tracker_t* tracker() const { return device_->tracker; }

    // The tracker's result as the export's.
    platmod_error_t map(tracker_error_t result, const char* function, const char* op) {
        // The tracker call is an argument of map, so it has already finished here, while the
        // lifecycle lock is still held. Three outcomes are told apart: success, a lost connection,
        // which also changes the device's state, and any other error, which is logged and leaves
        // the device connected.
        if (result == TRACKER_ERROR_NO_ERROR) return PLATMOD_ERROR_NO_ERROR;
        if (result == TRACKER_ERROR_CONNECTION_FAILED) {
            KV5_LOG(device_->module, PLATMOD_LOG_LEVEL_INFO, function,
                    "Connection lost with device %s during %s", device_->url, op);
            // The flag has its own mutex because several exports can hold the lifecycle lock
            // shared at once, so that lock alone does not order their writes.
            sif_mutex_lock(device_->state_mutex);
            device_->connected = 0;  // the next update pass reconnects
            sif_mutex_unlock(device_->state_mutex);
            return PLATMOD_ERROR_CONNECTION_FAILED;
        }
        KV5_LOG(device_->module, PLATMOD_LOG_LEVEL_ERROR, function,
                "Tracker error %s with device %s during %s", tracker_string_from_error(result),
                device_->url, op);
        return PLATMOD_ERROR_INTERNAL;
    }

private:
    platmod_device_t* device_;
    // Released when the DeviceCall goes out of scope at the end of the export, after map has
    // updated the connected flag.
    std::shared_lock<kv5_lifecycle_lock_t> lock_;
    bool connected_ = false;
};

// A record that never got its mutexes is never handed out; this keeps a stray pointer to
// one from reaching a missing mutex.
bool usable(const platmod_device_t* device) {
    return device != nullptr && device->usable;
}

// Checks the arguments first, then the connection, then the slot, and starts the stream last. The
// slot is filled only once the tracker has accepted the start, so a failed start leaves it empty
// and the engine can simply subscribe again.
platmod_error_t subscribe(platmod_device_t* device, Stream stream, void* callback, void* user) {
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    const StreamInfo& info = stream_info(stream);
    if (callback == nullptr) {
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, info.subscribe_function,
                "callback is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (!usable(device)) return PLATMOD_ERROR_CONNECTION_FAILED;
    DeviceCall call(device, info.subscribe_function);
    if (!call.ok()) return PLATMOD_ERROR_CONNECTION_FAILED;
    kv5_slot_t* slot = slot_of(device, stream);
    sif_mutex_lock(device->callback_mutex);
    const bool taken = slot->callback != nullptr;
    // The callback mutex is let go before the tracker is called. Receivers run under the tracker's
    // connection lock and take this mutex inside it, so holding it across info.start would take
    // the two in the opposite order and could deadlock.
    sif_mutex_unlock(device->callback_mutex);
    if (taken) {
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_INFO, info.subscribe_function, "%s",
                info.already_line);
        return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    }
    // The offset must be in place before the image stream starts, so the first image is already
    // placed correctly. A serial number beginning with KV5A3 gives 65 mm, an unlisted one 30 mm.
    if (stream == Stream::kHeadPose) {
        // info is written only under the lifecycle lock held exclusive; we hold it shared.
        const int offset = vask_camera_x_offset_mm(device->info.serial_number);
        sif_mutex_lock(device->image_mutex);
        device->camera_x_offset_mm = offset;
        sif_mutex_unlock(device->image_mutex);
    }
    const platmod_error_t result =
        call.map(info.start(call.tracker()), info.subscribe_function, info.start_op);
    if (result == PLATMOD_ERROR_NO_ERROR) {
        sif_mutex_lock(device->callback_mutex);
        *slot = {callback, user};
        sif_mutex_unlock(device->callback_mutex);
    }
    return result;
}

// Empties the slot first and stops the stream afterwards. If the stop fails the subscriber is gone
// all the same, so a second unsubscribe on a connected device answers not subscribed instead of
// trying the stop again.
platmod_error_t unsubscribe(platmod_device_t* device, Stream stream) {
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!usable(device)) return PLATMOD_ERROR_CONNECTION_FAILED;
    const StreamInfo& info = stream_info(stream);
    DeviceCall call(device, info.unsubscribe_function);
    // The slot is cleared even when the device is not connected: a kept slot would start
    // the stream again after a reconnection and refuse the next subscribe.
    kv5_slot_t* slot = slot_of(device, stream);
    // A sample callback runs with this mutex held, so the lock waits for one in progress; once the
    // slot is empty the engine may release what user points to.
    sif_mutex_lock(device->callback_mutex);
    const bool taken = slot->callback != nullptr;
    *slot = {};  // no callback runs after this, whatever the tracker answers
    sif_mutex_unlock(device->callback_mutex);
    // Tested before taken, so a disconnected device answers connection failed whether or not there
    // was a subscriber.
    if (!call.ok()) return PLATMOD_ERROR_CONNECTION_FAILED;
    if (!taken) {
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_INFO, info.unsubscribe_function, "%s",
                info.not_line);
        return PLATMOD_ERROR_NOT_SUBSCRIBED;
    }
    return call.map(info.stop(call.tracker()), info.unsubscribe_function, info.stop_op);
}

// Lets the tracker's single user pointer carry both the engine's receiver and its own user value.
// It lives on the stack of platmod_calibration_retrieve, so it must not be used after that call
// returns.
struct CalibrationPair {
    platmod_calibration_receiver_t receiver;
    void* user;
};

void calibration_receiver(const void* data, size_t size, void* user) {
    const CalibrationPair* pair = static_cast<const CalibrationPair*>(user);
    pair->receiver(data, size, pair->user);
}

}  // namespace

// Runs with the lifecycle lock already held exclusive by the caller, which is why it uses
// device->tracker directly: a DeviceCall would ask for the same lock shared and block on itself.
// The exclusive hold also keeps subscribe and unsubscribe out, so they cannot change a slot
// between the check and the start.
bool kv5_restart_subscribed_streams(platmod_device_t* device) {
    static const char* const kFunction = "restart_streams";
    for (Stream stream : {Stream::kGaze, Stream::kPresence, Stream::kHeadPose, Stream::kWearable}) {
        kv5_slot_t* slot = slot_of(device, stream);
        sif_mutex_lock(device->callback_mutex);
        const bool taken = slot->callback != nullptr;
        sif_mutex_unlock(device->callback_mutex);
        if (!taken) continue;
        const StreamInfo& info = stream_info(stream);
        const tracker_error_t result = info.start(device->tracker);
        if (result == TRACKER_ERROR_NO_ERROR) continue;
        if (result == TRACKER_ERROR_CONNECTION_FAILED) {
            KV5_LOG(device->module, PLATMOD_LOG_LEVEL_INFO, kFunction,
                    "Connection lost with device %s during %s", device->url, info.start_op);
            // Streams later in the list are not tried, and the connected flag is left to the
            // caller, unlike in DeviceCall::map.
            return false;
        }
        // The subscriber would otherwise wait for samples that never come.
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "Tracker error %s with device %s during %s after reconnection; the stream ends",
                tracker_string_from_error(result), device->url, info.start_op);
        // Only this stream is given up; the loop goes on with the next one, and the function can
        // still return true. With the slot empty, the engine can subscribe to the stream again.
        sif_mutex_lock(device->callback_mutex);
        *slot = {};
        sif_mutex_unlock(device->callback_mutex);
    }
    return true;
}

platmod_error_t platmod_set_fw_upgrade_allowed(platmod_t* module, uint8_t allowed) {
    (void)allowed;
    // The value is dropped and nothing is stored, so success says only that the module pointer was
    // not null.
    return module == nullptr ? PLATMOD_ERROR_INVALID_PARAMETER : PLATMOD_ERROR_NO_ERROR;
}

// Answers from the cached area in the device record and makes no tracker call, so it needs only
// the state mutex and does not wait for a reconnection holding the lifecycle lock.
platmod_error_t platmod_get_display_area(platmod_device_t* device,
                                         platmod_display_area_t* display_area) {
    static const char* const kFunction = "platmod_get_display_area";
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (display_area == nullptr) {
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "display_area is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (!usable(device)) return PLATMOD_ERROR_CONNECTION_FAILED;
    sif_mutex_lock(device->state_mutex);
    const bool connected = device->connected != 0;
    // Copied under the same lock as the flag, so the caller gets one whole area and not a mix of
    // old and new corners. When not connected, the output is left untouched.
    if (connected) *display_area = device->display_area;
    sif_mutex_unlock(device->state_mutex);
    if (!connected) {
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "Device has not connected");
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_set_display_area(platmod_device_t* device,
                                         const platmod_display_area_t* display_area) {
    static const char* const kFunction = "platmod_set_display_area";
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (display_area == nullptr) {
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "display_area is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (!usable(device)) return PLATMOD_ERROR_CONNECTION_FAILED;
    DeviceCall call(device, kFunction);
    if (!call.ok()) return PLATMOD_ERROR_CONNECTION_FAILED;
    const platmod_display_area_t& a = *display_area;
    // Three corners are enough to fix the plane and its extent; each becomes an x, y, z triple in
    // the tracker's struct.
    const tracker_display_area_t area = {{a.top_left_x, a.top_left_y, a.top_left_z},
                                         {a.top_right_x, a.top_right_y, a.top_right_z},
                                         {a.bottom_left_x, a.bottom_left_y, a.bottom_left_z}};
    const platmod_error_t result =
        call.map(tracker_set_display_area(call.tracker(), &area), kFunction, "set_display_area");
    // The cache follows the tracker: it changes only after the tracker took the new area, so after
    // a failed set platmod_get_display_area still reports the earlier one.
    if (result == PLATMOD_ERROR_NO_ERROR) {
        sif_mutex_lock(device->state_mutex);
        device->display_area = a;
        sif_mutex_unlock(device->state_mutex);
    }
    return result;
}

platmod_error_t platmod_calibration_retrieve(platmod_device_t* device,
                                             platmod_calibration_receiver_t receiver, void* user) {
    static const char* const kFunction = "platmod_calibration_retrieve";
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (receiver == nullptr) {
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "receiver is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (!usable(device)) return PLATMOD_ERROR_CONNECTION_FAILED;
    DeviceCall call(device, kFunction);
    if (!call.ok()) return PLATMOD_ERROR_CONNECTION_FAILED;
    CalibrationPair pair = {receiver, user};
    // The receiver is called through calibration_receiver while the lifecycle lock is held shared,
    // so a slow receiver delays a reconnection or the destruction of this device.
    return call.map(tracker_calibration_retrieve(call.tracker(), calibration_receiver, &pair),
                    kFunction, "calibration_retrieve");
}

platmod_error_t platmod_calibration_apply(platmod_device_t* device, const void* data, size_t size) {
    static const char* const kFunction = "platmod_calibration_apply";
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (data == nullptr) {
        KV5_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction, "data is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (!usable(device)) return PLATMOD_ERROR_CONNECTION_FAILED;
    DeviceCall call(device, kFunction);
    if (!call.ok()) return PLATMOD_ERROR_CONNECTION_FAILED;
    // Only the pointer was checked above; the size goes to the tracker as given, and a rejection
    // other than a lost connection comes back as an internal error.
    return call.map(tracker_calibration_apply(call.tracker(), data, size), kFunction,
                    "calibration_apply");
}

platmod_error_t platmod_gaze_point_subscribe(platmod_device_t* device,
                                             platmod_gaze_point_callback_t callback, void* user) {
    // The slot stores every callback as void*, and the stream passed here is the only record of
    // its real type, so the stream and the callback type must match. A null callback stays null
    // through the cast and is refused in subscribe.
    return subscribe(device, Stream::kGaze, reinterpret_cast<void*>(callback), user);
}
platmod_error_t platmod_gaze_point_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, Stream::kGaze);
}
platmod_error_t platmod_user_presence_subscribe(platmod_device_t* device,
                                                platmod_user_presence_callback_t callback,
                                                void* user) {
    return subscribe(device, Stream::kPresence, reinterpret_cast<void*>(callback), user);
}
platmod_error_t platmod_user_presence_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, Stream::kPresence);
}
platmod_error_t platmod_head_pose_subscribe(platmod_device_t* device,
                                            platmod_head_pose_callback_t callback, void* user) {
    return subscribe(device, Stream::kHeadPose, reinterpret_cast<void*>(callback), user);
}
platmod_error_t platmod_head_pose_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, Stream::kHeadPose);
}
platmod_error_t platmod_wearable_subscribe(platmod_device_t* device,
                                           platmod_wearable_callback_t callback, void* user) {
    return subscribe(device, Stream::kWearable, reinterpret_cast<void*>(callback), user);
}
platmod_error_t platmod_wearable_unsubscribe(platmod_device_t* device) {
    return unsubscribe(device, Stream::kWearable);
}

// Not offered by kv5 trackers.
platmod_error_t platmod_head_pose2_subscribe(platmod_device_t*, platmod_head_pose2_callback_t,
                                             void*) {
    // The arguments are not looked at, so even a null device gets not supported rather than
    // invalid parameter.
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
// The device record has no slot for this stream, so there is never a subscription to end.
platmod_error_t platmod_head_pose2_unsubscribe(platmod_device_t*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_advanced_gaze_subscribe(platmod_device_t*, platmod_advanced_gaze_callback_t,
                                                void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_advanced_gaze_unsubscribe(platmod_device_t*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

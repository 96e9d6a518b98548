// ruk device threads, receivers and operations: the processing thread that drives a
// device's subscription connection, the receivers that turn PRP samples and notifications
// into the contract's records, the wrapper every device operation runs through, the
// exports, and the restart of subscribed streams after a reconnection.
// Threads and locks: see platform_module_ruk_internal.h. Receivers run on the processing
// thread with the client's subscription mutex held; engine sample callbacks are called with
// the device's callback mutex held. Every export that calls the device holds the device's
// lifecycle lock shared from its connected check to the end of its client call, so the
// update pass cannot reconnect or terminate the client under it.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <shared_mutex>

#include "ruk/platform_module_ruk_internal.h"

namespace {

// Only a result of 0 counts as signalled. The processing loop asks this once per pass, so an exit
// request is noticed between passes and does not interrupt one.
bool signalled(sif_event* event) {
    return sif_simp_event_timedwait(event, 0, 1) == 0;
}

// The destination must hold PLATMOD_URL_SIZE bytes. A longer URL is cut to PLATMOD_URL_SIZE - 1
// characters so that the terminator still fits, and an empty one yields just the terminator.
void copy_url(char* to, const char* from) {
    size_t n = strnlen(from, PLATMOD_URL_SIZE - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

// The enumerator values index the table in stream_info, so a new stream needs its row at the same
// position there, a case in slot_of and an entry in the list that ruk_restart_subscribed_streams
// walks.
enum class Stream { kGaze, kPresence, kHeadPose, kWearable };

// What differs between streams: the client calls that start and stop one, and the texts that
// subscribe and unsubscribe log. Keeping these in a table lets the four streams share one code
// path.
struct StreamInfo {
    prp_client_error_t (*start)(prp_client_t*);
    prp_client_error_t (*stop)(prp_client_t*);
    const char* subscribe_function;
    const char* unsubscribe_function;
    const char* subscribe_failure;
    const char* unsubscribe_failure;
};

// The rows stand in the order of Stream: kHeadPose has the value 2 and so picks the third row. The
// table is static, so the returned reference stays valid after the call.
const StreamInfo& stream_info(Stream stream) {
    static const StreamInfo kInfo[] = {
        {prp_client_gaze_point_start, prp_client_gaze_point_stop, "platmod_gaze_point_subscribe",
         "platmod_gaze_point_unsubscribe", "Unable to subscribe gaze point",
         "Unable to unsubscribe gaze point"},
        {prp_client_presence_start, prp_client_presence_unsubscribe,
         "platmod_user_presence_subscribe", "platmod_user_presence_unsubscribe",
         "Unable to subscribe presence", "Unable to unsubscribe presence"},
        {prp_client_headpose_start, prp_client_headpose_stop, "platmod_head_pose_subscribe",
         "platmod_head_pose_unsubscribe", "Unable to subscribe head pose",
         "Unable to unsubscribe head pose"},
        {prp_client_wearable_start, prp_client_wearable_unsubscribe, "platmod_wearable_subscribe",
         "platmod_wearable_unsubscribe", "Unable to subscribe wearable",
         "Unable to unsubscribe wearable"},
    };
    return kInfo[static_cast<int>(stream)];
}

ruk_slot_t* slot_of(platmod_device_t* device, Stream stream) {
    switch (stream) {
        case Stream::kGaze:
            return &device->gaze_slot;
        case Stream::kPresence:
            return &device->presence_slot;
        case Stream::kHeadPose:
            return &device->head_pose_slot;
        // Leaves the switch so that the return below serves the wearable stream and also gives the
        // function a result on every path.
        case Stream::kWearable:
            break;
    }
    return &device->wearable_slot;
}

// A non-null callback is what marks a stream as subscribed. The mutex is released on return, so
// the answer holds only as long as the caller keeps other writers out, as subscribe does with the
// subscription mutex.
bool slot_taken(ruk_slot_t* slot) {
    scoped_lock_t lock(slot->mutex);
    return slot->callback != nullptr;
}

// Callback and user pointer change under one lock, so a receiver cannot call a new callback with
// the previous subscriber's pointer. Passing null for both frees the slot.
void set_slot(ruk_slot_t* slot, void* callback, void* user) {
    scoped_lock_t lock(slot->mutex);
    slot->callback = callback;
    slot->user = user;
}

// One device call: the lifecycle lock shared for the call's whole run, the connected check
// under it, then the client's result mapped to the export's.
template <typename Operation>
platmod_error_t call_prp_client(platmod_device_t* device, Operation operation) {
    platmod_t* module = device->module;
    std::shared_lock<ruk_lifecycle_lock_t> lifecycle(device->lifecycle);
    if (ruk_device_state(device) != RUK_STATE_CONNECTED) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "verify_connected", "Device is not connected");
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    // The lifecycle lock is only shared here, so several device calls may be in progress at once.
    // An operation must not try to take that lock exclusively, as it would wait for its own
    // caller.
    const prp_client_error_t result = operation(&device->client);
    if (result == PRP_CLIENT_ERROR_NO_ERROR) return PLATMOD_ERROR_NO_ERROR;
    if (result == PRP_CLIENT_ERROR_CONNECTION_FAILED) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_INFO, "call_prp_client",
                "Connection lost with device %s during call", device->url);
        // The next update pass reconnects. A state the update pass set meanwhile stays.
        scoped_lock_t lock(device->state_mutex);
        if (device->state == RUK_STATE_CONNECTED) device->state = RUK_STATE_CONNECTION_LOST;
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    // Every other client error becomes PLATMOD_ERROR_INTERNAL, so the log line is the one place
    // that keeps the exact cause. The device state is left alone, and the error alone does not
    // start a reconnection.
    RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, "call_prp_client",
            "Prp_Client error %s with device %s during call", string_from_prp_client_error(result),
            device->url);
    return PLATMOD_ERROR_INTERNAL;
}

// Shared body of the subscribe exports. Locks are taken in the order subscription mutex, lifecycle
// lock, slot mutex, and code added here must keep that order. The slot is freed again by
// unsubscribe, by ruk_clear_slots, or by a refused restart after a reconnection.
platmod_error_t subscribe(platmod_device_t* device, Stream stream, void* callback, void* user) {
    // This check comes before any logging because the module to log through is reached by way of
    // the device.
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    const StreamInfo& info = stream_info(stream);
    platmod_t* module = device->module;
    if (callback == nullptr) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, info.subscribe_function, "%s",
                info.subscribe_failure);
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // Held across the device call (the callback mutex is not): a concurrent subscribe or
    // unsubscribe of this device waits instead of racing on the slot.
    std::lock_guard<std::mutex> serial(device->subscription_mutex);
    ruk_slot_t* slot = slot_of(device, stream);
    // A second subscriber is refused rather than replacing the first. The check comes before the
    // device call, so the running stream is not started twice.
    if (slot_taken(slot)) {
        RUK_LOG(module, PLATMOD_LOG_LEVEL_INFO, "subscribe_prp_client",
                "Client is already subscribed!");
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, info.subscribe_function, "%s",
                info.subscribe_failure);
        return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    }
    // The slot is set while the lifecycle lock is still held, so a reconnection either sees
    // it (and starts the stream again) or comes before the start.
    const platmod_error_t result = call_prp_client(device, [&](prp_client_t* client) {
        // The slot is filled only once the client has accepted the start. A failed start therefore
        // leaves it empty, and a later attempt is not refused as already subscribed. A sample
        // arriving between the two steps finds no callback and is dropped.
        const prp_client_error_t r = info.start(client);
        if (r == PRP_CLIENT_ERROR_NO_ERROR) set_slot(slot, callback, user);
        return r;
    });
    if (result != PLATMOD_ERROR_NO_ERROR)
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, info.subscribe_function, "%s",
                info.subscribe_failure);
    return result;
}

// The slot is emptied first and stays empty even if the device call fails. With a lost connection,
// for example, the first call returns PLATMOD_ERROR_CONNECTION_FAILED and a second one
// PLATMOD_ERROR_NOT_SUBSCRIBED, and a reconnection does not start the stream again.
platmod_error_t unsubscribe(platmod_device_t* device, Stream stream) {
    if (device == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    const StreamInfo& info = stream_info(stream);
    platmod_t* module = device->module;
    std::lock_guard<std::mutex> serial(device->subscription_mutex);
    ruk_slot_t* slot = slot_of(device, stream);
    {
        // No sample reaches the callback after this, whatever the device answers.
        scoped_lock_t lock(slot->mutex);
        // Read before the clearing, since afterwards a subscribed stream and an idle one look the
        // same. Receivers hold this mutex while they call the callback, so getting here also means
        // that a call in progress on another thread has finished.
        const bool taken = slot->callback != nullptr;
        slot->callback = nullptr;
        slot->user = nullptr;
        if (!taken) {
            RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, info.unsubscribe_function, "%s",
                    info.unsubscribe_failure);
            return PLATMOD_ERROR_NOT_SUBSCRIBED;
        }
    }
    // The slot's mutex has been released by now. Receivers take it while the client's subscription
    // mutex is held, so keeping it across a client call that needs that mutex could deadlock.
    const platmod_error_t result =
        call_prp_client(device, [&](prp_client_t* client) { return info.stop(client); });
    if (result != PLATMOD_ERROR_NO_ERROR)
        RUK_LOG(module, PLATMOD_LOG_LEVEL_ERROR, info.unsubscribe_function, "%s",
                info.unsubscribe_failure);
    return result;
}

// Carries the caller's receiver and user pointer through the single user argument of the client.
// It lives on the stack of platmod_calibration_retrieve and must not be used after that export
// returns.
struct CalibrationPair {
    platmod_calibration_receiver_t receiver;
    void* user;
};

// Hands the data on without copying it and swaps the pair for the caller's own user pointer, so
// the caller's receiver does not see the wrapper.
void calibration_receiver(const void* data, size_t size, void* user) {
    const CalibrationPair* pair = static_cast<const CalibrationPair*>(user);
    pair->receiver(data, size, pair->user);
}

}  // namespace

// Body of the processing thread; user is the device, which must outlive the thread. Each pass
// checks for exit, waits for data and then lets the client run the receivers. Only an exit request
// or a failed connection ends the loop, so after a loss a new thread is needed to get samples
// again.
void process_device_subscriptions(sif_thread*, char*, void* user) {
    static const char* const kFunction = "process_device_subsciptions";
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    platmod_t* module = device->module;
    for (;;) {
        // Returns without touching the state, so a requested stop is not recorded as a lost
        // connection.
        if (signalled(device->processing_exit)) return;
        bool timed_out = false;
        // The wait is bounded by RUK_PROCESSING_WAIT_US, so the exit event is looked at again even
        // when the device sends nothing. A timeout is not a failure: processing runs after it as
        // well.
        if (prp_client_wait_for_subscriptions(&device->client, RUK_PROCESSING_WAIT_US,
                                              &timed_out) == PRP_CLIENT_ERROR_CONNECTION_FAILED) {
            RUK_LOG(module, PLATMOD_LOG_LEVEL_INFO, kFunction, "Connection failed with device %s",
                    device->url);
            break;
        }
        if (prp_client_process_subscriptions(&device->client) ==
            PRP_CLIENT_ERROR_CONNECTION_FAILED) {
            // The model name is copied under the state mutex so that the log call can run without
            // it. The copy takes the whole array, and the last byte is then set to zero so that
            // printing it as a string stays within the buffer.
            char model[sizeof(device->info.model)];
            {
                scoped_lock_t lock(device->state_mutex);
                memcpy(model, device->info.model, sizeof(model));
            }
            model[sizeof(model) - 1] = '\0';
            RUK_LOG(module, PLATMOD_LOG_LEVEL_INFO, kFunction, "Connection failed with device %s",
                    model);
            break;
        }
    }
    scoped_lock_t lock(device->state_mutex);
    // A device call may have noticed the loss first, or the update pass may have moved the state
    // on. Only a state that still says connected is changed, so neither is overwritten.
    if (device->state == RUK_STATE_CONNECTED) device->state = RUK_STATE_CONNECTION_LOST;
}

void ruk_fill_client_config(platmod_device_t* device, prp_client_config_t* config) {
    // Zeroes the whole structure first, so a config field that is not assigned below reads as zero
    // or null instead of leftover memory.
    memset(config, 0, sizeof(*config));
    copy_url(config->url, device->url);
    // The client hands this pointer back as the user argument of the receivers, which cast it to
    // platmod_device_t. It must stay valid for as long as the client can call them.
    config->user_data = device;
    config->on_connected = receive_on_connected;
    config->gaze_point = receive_gaze_point;
    config->presence = receive_presence_data;
    config->wearable = receive_wearable_data;
    config->headpose = receive_head_pose;
    config->notification = receive_notification;
}

// All slots are emptied under one hold of the callback mutex, so no sample callback runs between
// the first and the last. The device is not told to stop its streams; samples that still arrive
// are dropped by the receivers.
void ruk_clear_slots(platmod_device_t* device) {
    scoped_lock_t lock(device->callback_mutex);
    for (ruk_slot_t* slot : {&device->head_pose_slot, &device->gaze_slot, &device->presence_slot,
                             &device->wearable_slot}) {
        slot->callback = nullptr;
        slot->user = nullptr;
    }
}

// Returns false only when the connection is lost again; the slots not yet handled then stay filled
// for the next attempt. A stream refused for another reason loses its slot, and the result is
// still true. With gaze accepted and head pose refused, gaze runs on and head pose must be
// subscribed anew. The client is called directly and no lifecycle lock is taken here, so the
// caller must keep other device calls out.
bool ruk_restart_subscribed_streams(platmod_device_t* device) {
    static const char* const kFunction = "restart_streams";
    for (Stream stream : {Stream::kGaze, Stream::kPresence, Stream::kHeadPose, Stream::kWearable}) {
        ruk_slot_t* slot = slot_of(device, stream);
        if (!slot_taken(slot)) continue;
        const prp_client_error_t result = stream_info(stream).start(&device->client);
        if (result == PRP_CLIENT_ERROR_NO_ERROR) continue;
        if (result == PRP_CLIENT_ERROR_CONNECTION_FAILED) {
            RUK_LOG(device->module, PLATMOD_LOG_LEVEL_INFO, kFunction,
                    "Connection lost with device %s while starting its streams again", device->url);
            return false;
        }
        // The subscriber would otherwise wait for samples that never come.
        RUK_LOG(device->module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "Prp_Client error %s with device %s after reconnection; %s ends",
                string_from_prp_client_error(result), device->url,
                stream_info(stream).subscribe_function);
        set_slot(slot, nullptr, nullptr);
    }
    return true;
}

// ---- receivers ----

int receive_gaze_point(void* user, const prp_stream_gaze_point_t* sample) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    // The receivers return 0 for a null argument and 1 for a sample they handled, even if nobody
    // is subscribed.
    if (device == nullptr || sample == nullptr) return 0;
    platmod_gaze_point_t point;
    memset(&point, 0, sizeof(point));
    point.timestamp_us = sample->timestamp;
    point.validity = sample->valid ? 1 : 0;
    // An invalid sample is still delivered, with its timestamp, validity 0 and both coordinates
    // left at the zero set above, so the subscriber learns of the gap.
    if (sample->valid) {
        point.x = sample->x;
        point.y = sample->y;
    }
    // Held until the callback returns, which is what lets unsubscribe promise that no call follows
    // it. A slow callback therefore delays both the processing thread and anyone changing a slot.
    scoped_lock_t lock(device->gaze_slot.mutex);
    if (device->gaze_slot.callback != nullptr)
        reinterpret_cast<platmod_gaze_point_callback_t>(device->gaze_slot.callback)(
            &point, device->gaze_slot.user);
    return 1;
}

int receive_presence_data(void* user, const prp_stream_presence_t* sample) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || sample == nullptr) return 0;
    platmod_user_presence_status_t status = PLATMOD_USER_PRESENCE_STATUS_UNKNOWN;
    switch (sample->presence) {
        case 1:
            break;
        case 2:
            status = PLATMOD_USER_PRESENCE_STATUS_PRESENT;
            break;
        case 3:
            status = PLATMOD_USER_PRESENCE_STATUS_AWAY;
            break;
        default:
            RUK_DEVICE_LOG(device, PLATMOD_LOG_LEVEL_WARNING, "receive_presence_data",
                           "Unknown presence : %d", (int)sample->presence);
            break;
    }
    scoped_lock_t lock(device->presence_slot.mutex);
    if (device->presence_slot.callback != nullptr)
        reinterpret_cast<platmod_user_presence_callback_t>(device->presence_slot.callback)(
            status, sample->timestamp, device->presence_slot.user);
    return 1;
}

int receive_head_pose(void* user, const prp_stream_headpose_t* sample) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || sample == nullptr) return 0;
    platmod_head_pose_t pose;
    memset(&pose, 0, sizeof(pose));
    pose.timestamp_us = sample->timestamp;
    pose.position_validity = sample->position_valid ? 1 : 0;
    // One flag covers all three position coordinates, whereas each rotation axis below has its
    // own. With only the y rotation invalid, rotation_x and rotation_z are filled while rotation_y
    // stays 0 with its validity at 0.
    if (sample->position_valid) {
        pose.position_x = sample->position.x;
        pose.position_y = sample->position.y;
        pose.position_z = sample->position.z;
    }
    pose.rotation_validity_x = sample->rotation_valid_x ? 1 : 0;
    pose.rotation_validity_y = sample->rotation_valid_y ? 1 : 0;
    pose.rotation_validity_z = sample->rotation_valid_z ? 1 : 0;
    if (sample->rotation_valid_x) pose.rotation_x = sample->rotation.x;
    if (sample->rotation_valid_y) pose.rotation_y = sample->rotation.y;
    if (sample->rotation_valid_z) pose.rotation_z = sample->rotation.z;
    scoped_lock_t lock(device->head_pose_slot.mutex);
    if (device->head_pose_slot.callback != nullptr)
        reinterpret_cast<platmod_head_pose_callback_t>(device->head_pose_slot.callback)(
            &pose, device->head_pose_slot.user);
    return 1;
}

namespace {

void copy_vec3(float to[3], const prp_vec3_t& from) {
    to[0] = from.x;
    to[1] = from.y;
    to[2] = from.z;
}

// Unlike the gaze and head pose receivers, this copies the vectors even when their flags are 0, so
// a reader must check the flag before using a vector. The scalars and the point are passed on
// without a flag of their own.
void fill_wearable_eye(platmod_wearable_eye_t* to, const prp_wearable_eye_t& from) {
    to->first_flag = from.valid_1 ? 1 : 0;
    copy_vec3(to->first_vector, from.vector_1);
    to->second_flag = from.valid_2 ? 1 : 0;
    copy_vec3(to->second_vector, from.vector_2);
    to->first_scalar = from.value_3;
    to->second_scalar = from.value_4;
    to->point[0] = from.vector_5.x;
    to->point[1] = from.vector_5.y;
}

}  // namespace

int receive_wearable_data(void* user, const prp_stream_wearable_t* sample) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || sample == nullptr) return 0;
    platmod_wearable_t wearable;
    memset(&wearable, 0, sizeof(wearable));
    wearable.timestamp_us = sample->timestamp;
    // Both time fields are filled from the one sample timestamp, so their difference is 0 and says
    // nothing about clock offset or delay.
    wearable.device_timestamp_us = sample->timestamp;
    fill_wearable_eye(&wearable.left, sample->first_eye);
    fill_wearable_eye(&wearable.right, sample->second_eye);
    wearable.first_extra_flag = sample->first_extra_valid ? 1 : 0;
    copy_vec3(wearable.first_extra_vector, sample->first_extra);
    wearable.second_extra_flag = sample->second_extra_valid ? 1 : 0;
    copy_vec3(wearable.second_extra_vector, sample->second_extra);
    scoped_lock_t lock(device->wearable_slot.mutex);
    if (device->wearable_slot.callback != nullptr)
        reinterpret_cast<platmod_wearable_callback_t>(device->wearable_slot.callback)(
            &wearable, device->wearable_slot.user);
    return 1;
}

int receive_notification(void* user, const prp_property_t* property) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || property == nullptr) return 0;
    platmod_readiness_t before, after;
    {
        scoped_lock_t lock(device->state_mutex);
        before = ruk_readiness_locked(device);
        switch (property->id) {
            case PRP_PROPERTY_DISPLAY_AREA: {
                const prp_display_area_t& a = property->value.display_area;
                device->display_area = {a.top_left.x,    a.top_left.y,    a.top_left.z,
                                        a.top_right.x,   a.top_right.y,   a.top_right.z,
                                        a.bottom_left.x, a.bottom_left.y, a.bottom_left.z};
                break;
            }
            case PRP_PROPERTY_DEVICE_PAUSED:
                device->device_paused = property->value.flag;
                break;
            case PRP_PROPERTY_CALIBRATION_ID:
                device->calibration_id = property->value.number;
                break;
            case PRP_PROPERTY_DISPLAY_INFO:
            case PRP_PROPERTY_POWER_SAVE_ACTIVE:
            case PRP_PROPERTY_REMOTE_WAKE_ACTIVE:
            case PRP_PROPERTY_FLAG:
            case PRP_PROPERTY_CALIBRATION_ACTIVE:
            case PRP_PROPERTY_DEVICE_NAME:
            case PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY:
            case PRP_PROPERTY_LENS_CONFIGURATION:
            case PRP_PROPERTY_NUMBER:
                return 1;
            default:
                // Logged below, outside the state mutex.
                before = (platmod_readiness_t)-1;
                break;
        }
        after = ruk_readiness_locked(device);
    }
    if (before == (platmod_readiness_t)-1) {
        RUK_DEVICE_LOG(device, PLATMOD_LOG_LEVEL_ERROR, "receive_notification",
                       "Invalid Notification type %d", (int)property->id);
        return 0;
    }
    if (after != before) notify_device_list_changed(device, PLATMOD_DEVICE_CHANGED, after);
    return 1;
}

// ---- exports ----

platmod_error_t platmod_set_fw_upgrade_allowed(platmod_t*, uint8_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

// Answers from the cached copy without a device call, so it also works while the device is not
// connected. The cache is refreshed by display area notifications and by a successful
// platmod_set_display_area.
platmod_error_t platmod_get_display_area(platmod_device_t* device,
                                         platmod_display_area_t* display_area) {
    if (device == nullptr || display_area == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    scoped_lock_t lock(device->state_mutex);
    *display_area = device->display_area;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_set_display_area(platmod_device_t* device,
                                         const platmod_display_area_t* display_area) {
    if (device == nullptr || display_area == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    // One local copy serves both the device call and the cache, so the two agree even if the
    // caller's structure changes during the call.
    const platmod_display_area_t a = *display_area;
    const prp_client_display_area_t area = {a.top_left_x,    a.top_left_y,    a.top_left_z,
                                            a.top_right_x,   a.top_right_y,   a.top_right_z,
                                            a.bottom_left_x, a.bottom_left_y, a.bottom_left_z};
    const platmod_error_t result = call_prp_client(
        device, [&](prp_client_t* client) { return prp_client_set_display_area(client, area); });
    // The cache follows the device: after a failed call platmod_get_display_area keeps returning
    // the previous area.
    if (result == PLATMOD_ERROR_NO_ERROR) {
        scoped_lock_t lock(device->state_mutex);
        device->display_area = a;
    }
    return result;
}

platmod_error_t platmod_calibration_retrieve(platmod_device_t* device,
                                             platmod_calibration_receiver_t receiver, void* user) {
    if (device == nullptr || receiver == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    // The pair is a local variable whose address goes to the client, so the receiver may be called
    // only before the client call returns.
    CalibrationPair pair = {receiver, user};
    return call_prp_client(device, [&](prp_client_t* client) {
        return prp_client_calibration_retrieve(client, calibration_receiver, &pair);
    });
}

platmod_error_t platmod_calibration_apply(platmod_device_t* device, const void* data, size_t size) {
    // Only null pointers are refused here. The size, zero included, goes to the client as given,
    // and the client's verdict comes back through call_prp_client.
    if (device == nullptr || data == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    return call_prp_client(device, [&](prp_client_t* client) {
        return prp_client_calibration_apply(client, data, size);
    });
}

platmod_error_t platmod_gaze_point_subscribe(platmod_device_t* device,
                                             platmod_gaze_point_callback_t callback, void* user) {
    // The slot stores the callback as an untyped pointer and receive_gaze_point casts it back, so
    // the stream named here must match the callback type in the signature. A null callback stays
    // null through the cast and is refused by subscribe.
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
    // Paired with receive_head_pose, which casts the slot's pointer back to
    // platmod_head_pose_callback_t; naming another stream would make a receiver call it with the
    // wrong arguments.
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

// Not offered by ruk devices.
platmod_error_t platmod_head_pose2_subscribe(platmod_device_t*, platmod_head_pose2_callback_t,
                                             void*) {
    // The arguments are not looked at, so even a null device gets this answer instead of
    // PLATMOD_ERROR_INVALID_PARAMETER.
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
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

// kv5 device threads and receivers: the processing thread that drives a device's tracker
// connection (data and receivers), the time-sync thread that synchronises the clocks every
// 30 s, the head-pose thread that turns the newest camera image into a head-pose sample,
// and the receivers that turn the tracker client's records into the contract's and hand
// them to the engine.
// Threads and locks: see platform_module_kv5_internal.h. Receivers run on the processing
// thread, or on a thread inside a tracker command, with the connection lock held; engine
// callbacks are called with the device's callback mutex held. The time-sync receiver runs
// on the time-sync thread, the only writer of the clock offset's ring; the offset itself is
// an atomic word that the other receivers read.
//
// Time sync has a thread of its own because one exchange may wait up to three seconds for
// a silent or broken tracker (three tries of a second each), and three exchanges per turn
// on the processing thread held every stream of the device for up to nine. Its stop
// signal also ends a running exchange, so that stopping the threads never waits for one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kv5/platform_module_kv5_internal.h"

namespace {

// Number of exchanges made each time a synchronisation is due. All three are made even when the
// first succeeds, because the loop that uses it has no early exit.
constexpr int kTimesyncTries = 3;
// Larger images than the head-pose component takes are refused before any allocation.
constexpr uint64_t kMaxImagePixels = (uint64_t)VASK_MAX_IMAGE_PIXELS < TRACKER_IMAGE_MAX_PIXELS
                                         ? (uint64_t)VASK_MAX_IMAGE_PIXELS
                                         : TRACKER_IMAGE_MAX_PIXELS;

// Polls an event: the timeout is one microsecond, so the thread loops can test their exit event on
// each pass without a noticeable delay. Only a return of zero counts as signalled; a timeout or
// any other result reads as not signalled.
bool signalled(sif_event* event) {
    return sif_simp_event_timedwait(event, 0, 1) == 0;
}

// How long the time-sync thread may sleep before its next check; an idle thread that woke
// every 100 ms for nothing would cost every sample of the device a share of a switch.
unsigned long timesync_wait_us(const kv5_clock_offset_t* clock) {
    const int64_t due = kv5_clock_offset_last_receive_us(clock) + KV5_TIMESYNC_INTERVAL_US;
    const int64_t left = due - sif_get_timestamp_us();
    if (left <= (int64_t)KV5_PROCESSING_WAIT_US) return KV5_PROCESSING_WAIT_US;
    return left < 1000000 ? (unsigned long)left + 1u : 1000000ul;
}

bool raised(transport_wait_object_t* signal, unsigned long timeout_us) {
    return transport_wait(&signal, 1, timeout_us, nullptr) != TRANSPORT_ERROR_TIMED_OUT;
}

void tracker_processing_func(sif_thread*, char*, void* user) {
    static const char* const kFunction = "tracker_processing_func";
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    platmod_t* module = device->module;
    tracker_t* tracker = device->tracker;  // fixed while this thread runs
    for (;;) {
        if (signalled(device->processing_exit)) return;
        tracker_time_out_info_t timed_out = {0};
        if (tracker_wait_for_data(tracker, KV5_PROCESSING_WAIT_US, &timed_out, nullptr) ==
            TRACKER_ERROR_CONNECTION_FAILED) {
            KV5_LOG(module, PLATMOD_LOG_LEVEL_INFO, kFunction, "Connection failed with device %s",
                    device->url);
            break;
        }
        if (tracker_process_data(tracker) == TRACKER_ERROR_CONNECTION_FAILED) {
            KV5_LOG(module, PLATMOD_LOG_LEVEL_INFO, kFunction, "Connection failed with device %s",
                    device->info.model);
            break;
        }
    }
    // Time sync ends with the connection; the next start of the threads begins it again.
    transport_signal_raise(device->timesync_stop);
    sif_mutex_lock(device->state_mutex);
    device->connected = 0;
    sif_mutex_unlock(device->state_mutex);
}

// Every turn: three exchanges when the last sample is more than 30 s old, then a wait for
// the stop signal until the next sync falls due (at least one processing wait of 100 ms, so
// that failing syncs are tried again every turn, and at most a second). The stop signal ends the
// thread at once, inside an exchange too.
void tracker_timesync_func(sif_thread*, char*, void* user) {
    // The lines keep the function name under which they have always been logged.
    static const char* const kFunction = "tracker_processing_func";
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    platmod_t* module = device->module;
    tracker_t* tracker = device->tracker;  // fixed while this thread runs
    transport_wait_object_t* stop = transport_signal_get_wait_object(device->timesync_stop);
    for (;;) {
        if (kv5_clock_offset_sync_due(&device->clock, sif_get_timestamp_us())) {
            for (int i = 0; i < kTimesyncTries; ++i) {
                tracker_timesync_t sample;
                const tracker_error_t result = tracker_timesync_until(tracker, &sample, stop);
                if (raised(stop, 0)) return;
                if (result != TRACKER_ERROR_NO_ERROR)
                    KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                            "Timesync error : %s with device %s", tracker_string_from_error(result),
                            device->url);
            }
        }
        if (raised(stop, timesync_wait_us(&device->clock))) return;
    }
}

// Body of the head-pose thread. It and receive_image share two image slots: the receiver fills the
// slot at image_index, and this thread takes that slot and moves the index on. For example, image
// A lands in slot 0, the thread takes it and sets the index to 1, then B and C both land in slot
// 1, C overwriting B. The next pass takes C, so a slow pose computation skips images instead of
// queueing them.
void head_pose_processing_func(sif_thread*, char*, void* user) {
    static const char* const kFunction = "head_pose_processing_func";
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    int64_t previous = sif_get_timestamp_us();
    for (;;) {
        if (signalled(device->head_pose_exit)) return;
        // The result is ignored on purpose: after a signal or a timeout alike, the slot's
        // processed flag decides whether there is work. The time limit also brings the thread back
        // to the exit test when no images arrive.
        sif_simp_event_timedwait(device->image_event, 1, KV5_HEAD_POSE_WAIT_US);
        const int64_t now = sif_get_timestamp_us();
        // The interval runs from the previous wake-up to this one, so it covers the last pose
        // computation, its callback and the wait just finished. Exceeding the limit is only
        // logged, and the pass continues normally.
        if (now - previous > KV5_HEAD_POSE_STARVATION_US)
            KV5_LOG(device->module, PLATMOD_LOG_LEVEL_WARNING, kFunction,
                    "[FATAL] Head pose thread starvation detected");
        sif_mutex_lock(device->image_mutex);
        vask_image_slot_t* slot = &device->images[device->image_index];
        const int offset = device->camera_x_offset_mm;
        // The index moves on even when the slot holds nothing new. That loses no image, because
        // the receiver writes only to the current slot, so the one left behind has always been
        // taken already. Only this thread moves the index, which keeps the receiver away from the
        // taken slot until the next pass.
        device->image_index = (device->image_index + 1) % 2;
        const bool fresh = slot->processed == 0;
        // Marked before the mutex is released, so the same image is not evaluated again when the
        // index returns to this slot without a new image having been written.
        if (fresh) slot->processed = 1;
        sif_mutex_unlock(device->image_mutex);
        if (fresh) {
            // The receiver writes the other slot now; this one is read outside the mutex.
            vask_vector3_t position = {0, 0, 0}, rotation = {0, 0, 0};
            // The null test must come first so that the head-pose component is never called
            // without pixels. A result other than zero counts as not tracked.
            const bool tracked =
                slot->pixels != nullptr && vask_headpose(slot, offset, &position, &rotation) == 0;
            platmod_head_pose_t pose;
            memset(&pose, 0, sizeof(pose));
            // Set whether or not a head was found. An image without a usable pose is still
            // reported, with its own time, all validity flags at zero and zero coordinates, so the
            // subscriber can tell a lost head from missing images.
            pose.timestamp_us = slot->corrected_timestamp_us;
            if (tracked) {
                pose.position_validity = 1;
                pose.position_x = position.x;
                pose.position_y = position.y;
                pose.position_z = position.z;
                pose.rotation_validity_x = pose.rotation_validity_y = pose.rotation_validity_z = 1;
                pose.rotation_x = rotation.x;
                pose.rotation_y = rotation.y;
                pose.rotation_z = rotation.z;
            }
            // Holding the mutex during the call keeps callback and user data a matching pair. It
            // also means that whoever clears the slot under this mutex knows no call is still in
            // progress once the lock is obtained.
            sif_mutex_lock(device->callback_mutex);
            if (device->head_pose_slot.callback != nullptr)
                reinterpret_cast<platmod_head_pose_callback_t>(device->head_pose_slot.callback)(
                    &pose, device->head_pose_slot.user);
            sif_mutex_unlock(device->callback_mutex);
        }
        previous = now;
    }
}

void copy_point(float to[3], const tracker_point3d_t& from) {
    to[0] = from.x;
    to[1] = from.y;
    to[2] = from.z;
}

// Converts one eye's record. Any nonzero validity becomes exactly 1, and the vectors are copied
// even when their flag is 0, so a reader must check the flag before using the vector.
void fill_wearable_eye(platmod_wearable_eye_t* to, const tracker_wearable_eye_t& from) {
    to->first_flag = from.first_point_validity != 0 ? 1 : 0;
    copy_point(to->first_vector, from.first_point);
    to->second_flag = from.second_point_validity != 0 ? 1 : 0;
    copy_point(to->second_vector, from.second_point);
    to->first_scalar = from.first_value;
    to->second_scalar = from.second_value;
    to->point[0] = from.point2d.x;
    to->point[1] = from.point2d.y;
}

// Transport lines carry the same levels as the tracker client's.
void kv5_transport_log(void* module, transport_log_level_t level, const char* text) {
    tracker_log_receiver(module, static_cast<tracker_log_level_t>(level), text);
}

}  // namespace

// Prepares the settings for opening a tracker connection. The device pointer is stored as user
// data and comes back as the first argument of every receiver, so the device must outlive any
// connection opened with these settings.
void kv5_fill_tracker_config(platmod_device_t* device, tracker_config_t* config) {
    memset(config, 0, sizeof(*config));
    static_assert(sizeof(config->url) == sizeof(device->url), "URL sizes agree");
    memcpy(config->url, device->url, sizeof(config->url));
    // The copy takes the whole array, so a URL that filled it completely would have no terminator.
    // The last byte is therefore forced to zero.
    config->url[sizeof(config->url) - 1] = '\0';
    config->user = device;
    config->gaze = receive_gaze_data;
    config->presence = receive_presence_data;
    config->image = receive_image;
    config->wearable = receive_wearable_data;
    config->notification = receive_notification;
    config->timesync = receive_timesync;
}

bool start_threads(sif_ctx* module_ctx, platmod_device_t* device) {
    static const char* const kFunction = "start_threads";
    platmod_t* module = device->module;
    // Made first: the processing thread raises it when it ends, and it takes nothing from
    // the context's pools.
    if (transport_signal_create(&device->timesync_stop, device->timesync_stop_block,
                                sizeof(device->timesync_stop_block), kv5_transport_log,
                                module) != TRANSPORT_ERROR_NO_ERROR) {
        device->timesync_stop = nullptr;
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Timesync signal could not be created!");
        return false;
    }
    // The image receiver may run on an export's thread (inside a tracker command), so the
    // event it signals is published and withdrawn under the image mutex.
    sif_event* image_event = sif_event_create(module_ctx, 1);
    sif_mutex_lock(device->image_mutex);
    device->image_event = image_event;
    sif_mutex_unlock(device->image_mutex);
    if (image_event == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Sif event could not be created!");
        return false;
    }
    device->processing_exit = sif_event_create(module_ctx, 1);
    if (device->processing_exit == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Exit thread could not be created!");
        return false;
    }
    device->processing_thread = sif_thread_create(module_ctx, tracker_processing_func, nullptr,
                                                  "device manager processing", device);
    if (device->processing_thread == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Processing thread could not be created!");
        return false;
    }
    device->head_pose_exit = sif_event_create(module_ctx, 1);
    if (device->head_pose_exit == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] sif event could not be created on headpose subscription!");
        return false;
    }
    device->head_pose_thread = sif_thread_create(module_ctx, head_pose_processing_func, nullptr,
                                                 "headpose processing_thread", device);
    if (device->head_pose_thread == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] sif thread could not be created on headpose subscription!");
        return false;
    }
    device->timesync_thread =
        sif_thread_create(module_ctx, tracker_timesync_func, nullptr, "device timesync", device);
    if (device->timesync_thread == nullptr) {
        KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                "[FATAL] Timesync thread could not be created!");
        return false;
    }
    return true;
}

void stop_device_threads(platmod_device_t* device, bool keep_head_pose_slot) {
    // First, so that a running exchange ends while the processing thread is joined.
    if (device->timesync_stop != nullptr) transport_signal_raise(device->timesync_stop);
    if (device->processing_exit != nullptr && device->processing_thread != nullptr) {
        sif_simp_event_signal(device->processing_exit);
        sif_thread_join(device->processing_thread);
    }
    device->processing_thread = nullptr;
    if (device->processing_exit != nullptr) sif_event_destroy(device->processing_exit);
    device->processing_exit = nullptr;
    if (device->timesync_thread != nullptr) sif_thread_join(device->timesync_thread);
    device->timesync_thread = nullptr;
    if (device->timesync_stop != nullptr) transport_signal_destroy(device->timesync_stop);
    device->timesync_stop = nullptr;
    if (device->head_pose_exit != nullptr && device->head_pose_thread != nullptr) {
        sif_simp_event_signal(device->head_pose_exit);
        sif_thread_join(device->head_pose_thread);
    }
    device->head_pose_thread = nullptr;
    if (device->head_pose_exit != nullptr) sif_event_destroy(device->head_pose_exit);
    device->head_pose_exit = nullptr;
    if (device->image_mutex != nullptr) {
        sif_mutex_lock(device->image_mutex);
        if (device->image_event != nullptr) sif_event_destroy(device->image_event);
        device->image_event = nullptr;
        for (auto& image : device->images) {
            image.processed = 1;
            free(image.pixels);
            image.pixels = nullptr;
            image.width = image.height = 0;
        }
        sif_mutex_unlock(device->image_mutex);
    }
    if (device->callback_mutex != nullptr && !keep_head_pose_slot) {
        sif_mutex_lock(device->callback_mutex);
        device->head_pose_slot = {};
        sif_mutex_unlock(device->callback_mutex);
    }
    if (device->state_mutex != nullptr) {
        sif_mutex_lock(device->state_mutex);
        device->info_valid = 0;
        sif_mutex_unlock(device->state_mutex);
    }
}

// Turns one gaze record into a single point for both eyes. The time is corrected first because the
// filters need it too. A record without a usable eye is still delivered, with validity 0 and the
// point at (0, 0). The return value is 0 only for missing arguments, not for a missing subscriber.
int receive_gaze_data(void* user, const tracker_gaze_data_t* data) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || data == nullptr) return 0;
    const int64_t corrected = kv5_clock_offset_correct(&device->clock, data->timestamp);
    // The filters take seconds: a corrected time of 1,500,000 microseconds becomes 1.5.
    const double t = (double)corrected / 1000000.0;
    // Validity codes 0 and 1 count as usable, 2 and above do not. With left at 1 and right at 4,
    // only the left eye contributes.
    const bool left = data->left.validity < 2, right = data->right.validity < 2;
    platmod_gaze_point_t point;
    memset(&point, 0, sizeof(point));
    point.timestamp_us = corrected;
    point.validity = (left || right) ? 1 : 0;
    // Each eye and axis has its own filter, and the averaging follows the filtering. Filtered x
    // values of 0.40 and 0.44 give 0.42. An unusable eye's filters are not fed, so its invalid
    // coordinates cannot disturb their history.
    if (left && right) {
        const float lx = one_euro_filter_at_time(&device->left_x, data->left.gaze_point.x, t);
        const float rx = one_euro_filter_at_time(&device->right_x, data->right.gaze_point.x, t);
        const float ly = one_euro_filter_at_time(&device->left_y, data->left.gaze_point.y, t);
        const float ry = one_euro_filter_at_time(&device->right_y, data->right.gaze_point.y, t);
        point.x = (lx + rx) * 0.5f;
        point.y = (ly + ry) * 0.5f;
    } else if (left) {
        point.x = one_euro_filter_at_time(&device->left_x, data->left.gaze_point.x, t);
        point.y = one_euro_filter_at_time(&device->left_y, data->left.gaze_point.y, t);
    } else if (right) {
        point.x = one_euro_filter_at_time(&device->right_x, data->right.gaze_point.x, t);
        point.y = one_euro_filter_at_time(&device->right_y, data->right.gaze_point.y, t);
    }
    sif_mutex_lock(device->callback_mutex);
    if (device->gaze_slot.callback != nullptr)
        reinterpret_cast<platmod_gaze_point_callback_t>(device->gaze_slot.callback)(
            &point, device->gaze_slot.user);
    sif_mutex_unlock(device->callback_mutex);
    return 1;
}

int receive_presence_data(void* user, const tracker_presence_data_t* data) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || data == nullptr) return 0;
    platmod_user_presence_status_t status = PLATMOD_USER_PRESENCE_STATUS_UNKNOWN;
    if (data->presence == 1 || data->presence == 2) {
        status = (platmod_user_presence_status_t)data->presence;
    } else if (data->presence != 0) {
        KV5_DEVICE_LOG(device, PLATMOD_LOG_LEVEL_WARNING, "receive_presence_data",
                       "Unknown presence : %d", (int)data->presence);
    }
    const int64_t corrected = kv5_clock_offset_correct(&device->clock, data->timestamp);
    sif_mutex_lock(device->callback_mutex);
    if (device->presence_slot.callback != nullptr)
        reinterpret_cast<platmod_user_presence_callback_t>(device->presence_slot.callback)(
            status, corrected, device->presence_slot.user);
    sif_mutex_unlock(device->callback_mutex);
    return 1;
}

int receive_image(void* user, const tracker_image_data_t* header, const void* pixels) {
    static const char* const kFunction = "receive_image";
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr) return 0;
    platmod_t* module = device->module;
    if (header == nullptr || pixels == nullptr) {
        KV5_DEVICE_LOG(device, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                       "Invalid paramter : frame = %p data = %p", (const void*)header, pixels);
        return 0;
    }
    // In 64 bits, so that no announced size wraps; zero and oversized images are refused
    // before anything is allocated, and the copy never reads past the received data.
    const uint64_t count = (uint64_t)header->width * (uint64_t)header->height;
    if (header->bits_per_pixel != 8 || count == 0 || count > kMaxImagePixels ||
        header->data_size != count) {
        KV5_DEVICE_LOG(device, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                       "Unsupported image format: bits_per_pixel = %u data_size = %llu width = %u "
                       "height = %u",
                       header->bits_per_pixel, (unsigned long long)header->data_size, header->width,
                       header->height);
        return 0;
    }
    sif_mutex_lock(device->image_mutex);
    vask_image_slot_t* slot = &device->images[device->image_index];
    if (slot->pixels == nullptr || slot->width != (int32_t)header->width ||
        slot->height != (int32_t)header->height) {
        free(slot->pixels);
        slot->pixels = static_cast<uint8_t*>(malloc((size_t)count));
        slot->width = (int32_t)header->width;
        slot->height = (int32_t)header->height;
        if (slot->pixels == nullptr) {
            slot->width = slot->height = 0;
            slot->processed = 1;
            sif_mutex_unlock(device->image_mutex);
            KV5_LOG(module, PLATMOD_LOG_LEVEL_ERROR, kFunction,
                    "Failed to allocate memory for image for size : %llu",
                    (unsigned long long)count);
            return 0;
        }
    }
    memcpy(slot->pixels, pixels, (size_t)count);
    slot->device_timestamp_us = header->timestamp;
    slot->corrected_timestamp_us = kv5_clock_offset_correct(&device->clock, header->timestamp);
    slot->processed = 0;
    if (device->image_event != nullptr) sif_simp_event_signal(device->image_event);
    sif_mutex_unlock(device->image_mutex);
    return 1;
}

// Converts a wearable record and delivers it with both times: the corrected one, and the device's
// own for matching against other device data. The sample lives on the stack, so its pointer is
// valid only during the callback.
int receive_wearable_data(void* user, const tracker_wearable_data_t* data) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || data == nullptr) return 0;
    platmod_wearable_t sample;
    memset(&sample, 0, sizeof(sample));
    sample.timestamp_us = kv5_clock_offset_correct(&device->clock, data->timestamp);
    sample.device_timestamp_us = data->timestamp;
    fill_wearable_eye(&sample.left, data->left);
    fill_wearable_eye(&sample.right, data->right);
    // The numbering runs downwards here: column 20 fills the first extra pair and column 18 the
    // second.
    sample.first_extra_flag = data->column_20_validity != 0 ? 1 : 0;
    copy_point(sample.first_extra_vector, data->column_20_point);
    sample.second_extra_flag = data->column_18_validity != 0 ? 1 : 0;
    copy_point(sample.second_extra_vector, data->column_18_point);
    sif_mutex_lock(device->callback_mutex);
    if (device->wearable_slot.callback != nullptr)
        reinterpret_cast<platmod_wearable_callback_t>(device->wearable_slot.callback)(
            &sample, device->wearable_slot.user);
    sif_mutex_unlock(device->callback_mutex);
    return 1;
}

int receive_notification(void* user, const tracker_notification_t* notification) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || notification == nullptr) return 0;
    const uint32_t type = notification->type;
    if (type > TRACKER_NOTIFICATION_FACE_TYPE_CHANGED) {
        KV5_DEVICE_LOG(device, PLATMOD_LOG_LEVEL_ERROR, "receive_notification",
                       "Invalid Notification type %d", (int)type);
        return 0;
    }
    sif_mutex_lock(device->state_mutex);
    const platmod_readiness_t before = kv5_readiness_locked(device);
    bool handled = true;
    switch (type) {
        case TRACKER_NOTIFICATION_CALIBRATION_MODE_ENTERED:
            device->calibrating = 1;
            break;
        case TRACKER_NOTIFICATION_CALIBRATION_MODE_LEFT:
            device->calibrating = 0;
            break;
        case TRACKER_NOTIFICATION_YRB_1271:
            device->device_flag = 1;
            break;
        case TRACKER_NOTIFICATION_YRB_1272:
            device->device_flag = 0;
            break;
        case TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED: {
            const auto& a = notification->value.display_area;
            device->display_area = {a.top_left.x,    a.top_left.y,    a.top_left.z,
                                    a.top_right.x,   a.top_right.y,   a.top_right.z,
                                    a.bottom_left.x, a.bottom_left.y, a.bottom_left.z};
            break;
        }
        case TRACKER_NOTIFICATION_DEVICE_RESUMED:
            device->paused = 0;
            break;
        case TRACKER_NOTIFICATION_DEVICE_PAUSED:
            device->paused = 1;
            break;
        case TRACKER_NOTIFICATION_CALIBRATION_CHANGED:
            device->calibration_number = notification->value.u32;
            break;
        default:
            handled = false;
            break;
    }
    const platmod_readiness_t after = kv5_readiness_locked(device);
    sif_mutex_unlock(device->state_mutex);
    // While the device is being connected the update pass reports it right afterwards,
    // with this state in it, and no report leaves a thread holding the lifecycle lock.
    if (handled && after != before && !kv5_thread_is_connecting(device))
        notify_device_list_changed(device, PLATMOD_DEVICE_CHANGED, after);
    return 1;
}

// Feeds a completed time exchange into the device's clock estimate, which the other receivers use
// to correct their timestamps.
int receive_timesync(void* user, const tracker_timesync_t* sample) {
    platmod_device_t* device = static_cast<platmod_device_t*>(user);
    if (device == nullptr || sample == nullptr) return 0;
    // The initialiser is positional: local send time, local receive time, then device time.
    // Swapping entries would still compile, as all are plain numbers, but would distort the
    // estimate.
    const kv5_timesync_sample_t entry = {sample->local_send_time_us, sample->local_receive_time_us,
                                         sample->device_time_us};
    // A sample the estimate drops as unsound is still a completed exchange: answering 0
    // would fail it.
    kv5_clock_offset_add_sample(&device->clock, &entry);
    return 1;
}

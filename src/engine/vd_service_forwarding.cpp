// Forwarding of device data to subscription clients, and the send sink of every writer
// the service core calls.
//
// Threads: the receivers run on the device manager's processing thread (and on the thread
// that destroys it); the send sink runs wherever a writer runs (head threads for answers).
// Locks: a receiver holds the subscription client's slot for the whole delivery and the
// data-sender mutex around the counter and the write; the data sender takes the host's
// read lock inside. That is the engine's lock order (see vd_service_core_internal.h).
//
// The data sender only queues a message in the head (it never waits for a peer); the end
// of the device manager's processing step flushes the queues, so every connection gets the
// messages of one step in as few writes as its socket allows. Ids are taken and messages
// queued under the data-sender mutex, so each connection's ids rise in queue order, which
// is the order its bytes are written.
//
// A subscription client whose message could not be queued (its head closed the connection:
// the peer let its queue pass the bound, or a write failed) is queued for disconnection,
// and nothing more is written to it until it is gone.
#include "engine/vd_service_forwarding.h"

#include <string.h>

#include "engine/vd_service_core_internal.h"

namespace {

// Counter of the next message: wraps instead of overflowing a signed value.
uint32_t next_message_id(subscription_client_t* client) {
    const uint32_t id = (uint32_t)client->message_counter + 1u;
    client->message_counter = (int32_t)id;
    return id;
}

// Common part of every receiver: acquire, number, write, report. `write` builds the
// message with (protocol context, message id, forwarding context).
template <class Write>
void deliver(vds_context_t* core, unsigned long key, vds_log_level_t writer_error_level,
             Write&& write) {
    subscription_client_t* client =
        acquire_subscription_from_handle(core, (subscription_client_handle_t)key);
    if (client == nullptr) {
        return;  // the client is gone; its samples are dropped silently
    }
    if (client->failed) {
        release_subscription_handle(core, (subscription_client_handle_t)key);
        return;
    }
    vds_forwarding_context_t forwarding{core, client->client_id, client->server_id,
                                        VDS_ERROR_NO_ERROR};
    sif_mutex_lock(core->data_sender_mutex);
    const uint32_t id = next_message_id(client);
    const vdsp_error_t written = write(client->protocol, id, &forwarding);
    sif_mutex_unlock(core->data_sender_mutex);
    // The head only queued it: the end of the processing step writes it out.
    __atomic_store_n(&core->unflushed, 1, __ATOMIC_RELEASE);

    if (written != VDSP_ERROR_NO_ERROR) {
        VDS_CORE_LOG(core, writer_error_level, "vdsp error : %s", string_from_vdsp_error(written));
    } else if (forwarding.error != VDS_ERROR_NO_ERROR) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_WARNING, "forwarding_context error : %s",
                     string_from_vds_error(forwarding.error));
        if (forwarding.error == VDS_ERROR_CLIENT_FAILED) {
            client->failed = 1;
            const int client_id = client->client_id;
            const int server_id = client->server_id;
            release_subscription_handle(core, (subscription_client_handle_t)key);
            VDS_CORE_LOG(core, VDS_LOG_LEVEL_WARNING,
                         "Subscription client %d does not take its data, disconnecting it",
                         client_id);
            vds_queue_client_removal(core, client_id, server_id, VDS_INVALID_HANDLE,
                                     (subscription_client_handle_t)key);
            return;
        }
    }
    release_subscription_handle(core, (subscription_client_handle_t)key);
}

void copy3(vdsp_vec3_t* out, const float in[3]) {
    out->x = in[0];
    out->y = in[1];
    out->z = in[2];
}

void copy2(vdsp_vec2_t* out, const float in[2]) {
    out->x = in[0];
    out->y = in[1];
}

}  // namespace

void forward_vdsp_data_to_send_func(const void* bytes, size_t size, void* user) {
    vds_forwarding_context_t* forwarding = static_cast<vds_forwarding_context_t*>(user);
    if (forwarding == nullptr || forwarding->core == nullptr) {
        return;
    }
    vds_context_t* core = forwarding->core;
    forwarding->error = VDS_ERROR_NO_ERROR;
    if (bytes == nullptr || size == 0) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "[FATAL] Invalid parameter! Data : %p size : %d",
                     bytes, (int)size);
        forwarding->error = VDS_ERROR_INVALID_PARAMETER;
        return;
    }
    const int sent = core->data_sender.fn != nullptr
                         ? core->data_sender.fn(core->data_sender.data, forwarding->client_id,
                                                forwarding->server_id, bytes, size)
                         : 0;
    if (sent < 0 || (size_t)sent != size) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_WARNING, "Sent data size %d is not equal to the size %d",
                     sent, (int)size);
        forwarding->error = VDS_ERROR_CLIENT_FAILED;
    }
}

void vds_gaze_point_receiver(const devmgr_gaze_point_t* sample, void* user, unsigned long key) {
    vds_context_t* core = static_cast<vds_context_t*>(user);
    if (core == nullptr) {
        return;
    }
    if (sample == nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "[FATAL] Invalid parameter! gaze_point : %p",
                     (const void*)sample);
        return;
    }
    deliver(core, key, VDS_LOG_LEVEL_WARNING,
            [&](vdsp_context_t* protocol, uint32_t id, vds_forwarding_context_t* f) {
                return vdsp_subscription_gaze_point(protocol, id, sample->valid,
                                                    sample->timestamp_us, sample->x, sample->y,
                                                    forward_vdsp_data_to_send_func, f);
            });
}

uint32_t vds_user_presence_to_wire(vds_context_t* core, int status) {
    if (status == 0 || status == 1 || status == 2) {
        return (uint32_t)status;
    }
    if (core != nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_WARNING, "Unknown user_presence : %d", status);
    }
    return 0;
}

void vds_user_presence_receiver(int status, int64_t timestamp_us, void* user, unsigned long key) {
    vds_context_t* core = static_cast<vds_context_t*>(user);
    if (core == nullptr) {
        return;
    }
    const uint32_t wire_status = vds_user_presence_to_wire(core, status);
    deliver(core, key, VDS_LOG_LEVEL_WARNING,
            [&](vdsp_context_t* protocol, uint32_t id, vds_forwarding_context_t* f) {
                return vdsp_subscription_user_presence(protocol, id, timestamp_us,
                                                       (int32_t)wire_status,
                                                       forward_vdsp_data_to_send_func, f);
            });
}

void vds_head_pose_receiver(const devmgr_head_pose_t* sample, void* user, unsigned long key) {
    vds_context_t* core = static_cast<vds_context_t*>(user);
    if (core == nullptr) {
        return;
    }
    if (sample == nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "[FATAL] Invalid parameter! head_pose : %p",
                     (const void*)sample);
        return;
    }
    vdsp_vec3_t position;
    vdsp_vec3_t rotation;
    copy3(&position, sample->position);
    copy3(&rotation, sample->rotation);
    const vdsp_validity3_t rotation_validity{sample->rotation_valid[0], sample->rotation_valid[1],
                                             sample->rotation_valid[2]};
    deliver(core, key, VDS_LOG_LEVEL_WARNING,
            [&](vdsp_context_t* protocol, uint32_t id, vds_forwarding_context_t* f) {
                return vdsp_subscription_headpose(
                    protocol, id, sample->timestamp_us, &position, &rotation,
                    sample->position_valid, &rotation_validity, forward_vdsp_data_to_send_func, f);
            });
}

void vds_wearable_from_platmod(const platmod_wearable_t* in, vdsp_wearable_t* out) {
    memset(out, 0, sizeof *out);
    out->timestamp = in->timestamp_us;
    out->second_timestamp = in->device_timestamp_us;
    const platmod_wearable_eye_t* in_eyes[2] = {&in->left, &in->right};
    vdsp_wearable_eye_t* out_eyes[2] = {&out->left, &out->right};
    for (int i = 0; i < 2; ++i) {
        const platmod_wearable_eye_t* e = in_eyes[i];
        vdsp_wearable_eye_t* o = out_eyes[i];
        o->first_flag = e->first_flag;
        copy3(&o->first_vector, e->first_vector);
        o->second_flag = e->second_flag;
        copy3(&o->second_vector, e->second_vector);
        // The module record has no validity of its own for these three; they go with the eye.
        o->first_scalar_flag = e->first_flag;
        o->first_scalar = e->first_scalar;
        o->second_scalar_flag = e->first_flag;
        o->second_scalar = e->second_scalar;
        o->point_flag = e->first_flag;
        copy2(&o->point, e->point);
    }
    out->first_flag = in->first_extra_flag;
    copy3(&out->first_vector, in->first_extra_vector);
    out->second_flag = in->second_extra_flag;
    copy3(&out->second_vector, in->second_extra_vector);
}

void vds_wearable_receiver(const platmod_wearable_t* sample, void* user, unsigned long key) {
    vds_context_t* core = static_cast<vds_context_t*>(user);
    if (core == nullptr) {
        return;
    }
    if (sample == nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "[FATAL] Invalid parameter! wearable : %p",
                     (const void*)sample);
        return;
    }
    vdsp_wearable_t wearable;
    vds_wearable_from_platmod(sample, &wearable);
    deliver(core, key, VDS_LOG_LEVEL_WARNING,
            [&](vdsp_context_t* protocol, uint32_t id, vds_forwarding_context_t* f) {
                return vdsp_subscription_wearable(protocol, id, &wearable,
                                                  forward_vdsp_data_to_send_func, f);
            });
}

void vds_advanced_gaze_from_platmod(const platmod_advanced_gaze_t* in, vdsp_advanced_gaze_t* out) {
    memset(out, 0, sizeof *out);
    out->timestamp = in->timestamp_us;
    out->second_timestamp = in->device_timestamp_us;
    const platmod_advanced_gaze_eye_t* in_eyes[2] = {&in->left, &in->right};
    vdsp_advanced_gaze_eye_t* out_eyes[2] = {&out->left, &out->right};
    for (int i = 0; i < 2; ++i) {
        const platmod_advanced_gaze_eye_t* e = in_eyes[i];
        vdsp_advanced_gaze_eye_t* o = out_eyes[i];
        o->first_flag = e->first_flag;
        copy3(&o->first_vector, e->first_vector);
        copy3(&o->second_vector, e->second_vector);
        o->second_flag = e->second_flag;
        copy3(&o->third_vector, e->third_vector);
        copy2(&o->point, e->point);
        // A 4-byte flag on the module side; a set flag must not turn into 0 by truncation.
        o->third_flag = e->third_flag != 0 ? 1 : 0;
        copy3(&o->fourth_vector, e->fourth_vector);
        o->fourth_flag = e->fourth_flag;
        o->value = e->value;
    }
}

void vds_advanced_gaze_receiver(const platmod_advanced_gaze_t* sample, void* user,
                                unsigned long key) {
    vds_context_t* core = static_cast<vds_context_t*>(user);
    if (core == nullptr) {
        return;
    }
    if (sample == nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "[FATAL] Invalid parameter! advanced_gaze : %p",
                     (const void*)sample);
        return;
    }
    vdsp_advanced_gaze_t advanced;
    vds_advanced_gaze_from_platmod(sample, &advanced);
    deliver(core, key, VDS_LOG_LEVEL_WARNING,
            [&](vdsp_context_t* protocol, uint32_t id, vds_forwarding_context_t* f) {
                return vdsp_subscription_advanced_gaze(protocol, id, &advanced,
                                                       forward_vdsp_data_to_send_func, f);
            });
}

uint32_t vds_device_list_change_to_wire(vds_context_t* core, int type) {
    switch (type) {
        case DEVMGR_DEVICE_ADDED:
            return VDSP_DEVICE_LIST_CHANGE_ADDED;
        case DEVMGR_DEVICE_CHANGED:
            return VDSP_DEVICE_LIST_CHANGE_CHANGED;
        case DEVMGR_DEVICE_REMOVED:
            return VDSP_DEVICE_LIST_CHANGE_REMOVED;
    }
    if (core != nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "Unknown device list change type : %d", type);
    }
    return VDSP_DEVICE_LIST_CHANGE_CHANGED;
}

uint32_t vds_device_readiness_to_wire(vds_context_t* core, int readiness) {
    if (readiness >= 0 && readiness <= 7) {
        return (uint32_t)readiness;
    }
    if (core != nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "Unknown device readiness type : %d", readiness);
    }
    return 7;
}

void vds_device_list_change_receiver(const char* url, int64_t timestamp_us,
                                     devmgr_device_list_changed_type_t type,
                                     devmgr_device_readiness_t readiness, void* user,
                                     unsigned long key) {
    vds_context_t* core = static_cast<vds_context_t*>(user);
    if (core == nullptr) {
        return;
    }
    if (url == nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "null url parameter! url");
        return;
    }
    const uint32_t change = vds_device_list_change_to_wire(core, (int)type);
    const uint32_t wire_readiness = vds_device_readiness_to_wire(core, (int)readiness);
    // The device manager terminates its URLs; bound the copy anyway so the writer never
    // reads past a record.
    char bounded_url[VDS_DEVICE_URL_SIZE];
    const size_t length = strnlen(url, sizeof bounded_url - 1);
    memcpy(bounded_url, url, length);
    bounded_url[length] = '\0';
    deliver(core, key, VDS_LOG_LEVEL_ERROR,
            [&](vdsp_context_t* protocol, uint32_t id, vds_forwarding_context_t* f) {
                return vdsp_subscription_device_list_change(protocol, timestamp_us, id, bounded_url,
                                                            change, wire_readiness,
                                                            forward_vdsp_data_to_send_func, f);
            });
}

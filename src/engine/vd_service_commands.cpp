// Command dispatch: the protocol parser's handler for command connections. Answers every
// request kind the engine handles on the same connection, records which streams the client
// subscribed, and drives the device manager and the feature handlers. Any other kind has
// the client pair removed.
//
// Threads and locks: runs on the head thread that received the bytes, with the command
// client's slot held (vds_on_data). Initialize acquires a subscription client inside it
// (command slot, then subscription slot). Device-manager calls are made with the command
// slot held; the device manager never holds its own locks while it calls a receiver.
// Answers are sent without the data-sender mutex.
#include <string.h>

#include "engine/vd_service_core_internal.h"

namespace {

// Result values handed to every response writer.
enum request_result_t : uint32_t {
    // The values are fixed by hand because they are passed on as plain numbers; renumbering one
    // would change what the writers receive for every handler below.
    RESULT_SUCCESS = 0,
    RESULT_NOT_SUPPORTED = 2,
    RESULT_CLIENT_NOT_FOUND = 3,
    RESULT_ALREADY_SUBSCRIBED = 4,
    RESULT_NOT_SUBSCRIBED = 5,
    RESULT_FAILED = 7,
};

// Sizes the stack array in handle_list_devices and bounds the count in collect_device, so both
// must keep using this one constant. A 21st device is left out and the answer still reports
// success.
constexpr uint32_t kMaxListedDevices = 20;
// Sizes profile_list_t::entries and stops the list callback at the same number, so an 11th profile
// is dropped instead of written past the array.
constexpr uint32_t kMaxListedProfiles = 10;
// Goes out only with the invalid-operation signal for a message of unknown type; it is not one of
// the request_result_t values.
constexpr uint32_t kInvalidOperationCode = 6;

// State of one request, built on the stack by vds_handle_command_message and passed to the handler
// chosen there. The pointers are borrowed and nothing here outlives the message. The fields are
// filled by position, so a new field or another order must be matched where the struct is built.
struct dispatch_t {
    vds_command_handler_context_t* handler;
    vds_context_t* core;
    command_client_t* client;
    // Id of the request message, handed to each writer so that the answer carries the same id.
    uint32_t id;
    // The send function gets this as its user pointer and the writers only pass it on. Its error
    // field therefore has to be read after the writer returns, which is what check_answer does.
    vds_forwarding_context_t forwarding;
};

// Checks what a writer did with an answer. A writer that failed, or a send that did not
// take the whole frame, leaves the client without its answer (or with a broken stream), so
// the pair is removed.
void check_answer(dispatch_t* d, vdsp_error_t written, vds_log_level_t level, const char* text) {
    // The writer's own error is looked at first and a send error only when the writer reported
    // none, so one failed answer gives one log line.
    if (written != VDSP_ERROR_NO_ERROR) {
        vds_logf(&d->core->log, level, "vd_service_core", "command_data_handler", __LINE__, "%s %s",
                 text, string_from_vdsp_error(written));
        // Besides marking the pair for removal, this makes vds_handle_command_message skip the
        // messages that follow with the same handler context.
        d->handler->error = VDS_ERROR_INTERNAL;
    } else if (d->forwarding.error != VDS_ERROR_NO_ERROR) {
        vds_logf(&d->core->log, VDS_LOG_LEVEL_WARNING, "vd_service_core", "command_data_handler",
                 __LINE__, "forwarding_context error : %s",
                 string_from_vds_error(d->forwarding.error));
        d->handler->error = VDS_ERROR_INTERNAL;
    }
}

// A macro and not a function, so that __func__ and __LINE__ name the handler that logs and not a
// shared helper.
#define LOGD(d, level, ...) \
    vds_logf(&(d)->core->log, (level), "vd_service_core", __func__, __LINE__, __VA_ARGS__)

// Copies text between fixed-size fields and always terminates the result. The input need not be
// terminated, since strnlen stops at in_size. Text that is too long is cut: "abcdef" into 4 bytes
// gives n = 6, then 3, and out holds "abc" and the terminator. out_size must be at least 1,
// because out_size - 1 would wrap around at zero.
void copy_text(char* out, size_t out_size, const char* in, size_t in_size) {
    size_t n = strnlen(in, in_size);
    if (n > out_size - 1) {
        n = out_size - 1;
    }
    memcpy(out, in, n);
    out[n] = '\0';
}

// Lets 1 and 2 through and turns any other number into 0. It is applied in both directions, to
// profiles sent to a client and to a profile a client asks to set, so neither side sees a value
// outside 0 to 2.
uint32_t profile_value(uint32_t value) {
    return (value == 1 || value == 2) ? value : 0;
}

// Has the main loop remove this very client (by its handle, so that a clean-up that runs
// late can never reach a later client of the same ids); its connection stays open.
void queue_removal(dispatch_t* d) {
    // This only queues the work, so the caller carries on and can still send its failure answer to
    // the client.
    vds_queue_client_removal(d->core, d->client->client_id, d->client->server_id,
                             d->handler->handle, VDS_INVALID_HANDLE);
}

// Tells whether the client has a subscription connection that still exists. The stored handle
// alone is not enough: it stays in the client after that connection has gone, so it is checked
// with the core each time before it serves as a subscription key.
bool link_valid(dispatch_t* d) {
    return d->client->subscription != VDS_INVALID_HANDLE &&
           is_subscription_handle_valid(d->core, d->client->subscription);
}

// The gaze-point request and the command stream of type 3 subscribe the same receiver under
// the same key, so the device manager holds one entry for both: it may only be removed
// when neither flag still stands on it.
bool shares_subscription(const command_client_t* c, int flag) {
    // Each branch looks at the other flag, never at its own, so the caller may clear its own flag
    // before or after asking. With both flags set, stopping the first finds the second and keeps
    // the entry; stopping the second then finds nothing and removes it.
    if (flag == VDS_FLAG_GAZE_POINT) {
        return c->stream_flags[VDS_FLAG_COMMAND_GAZE_POINT] != 0;
    }
    if (flag == VDS_FLAG_COMMAND_GAZE_POINT) {
        return c->stream_flags[VDS_FLAG_GAZE_POINT] != 0;
    }
    return false;
}

// The answer is for the device URL stored by the latest initialize, so the same client can get
// another answer after it initializes with another device.
bool stream_supported(dispatch_t* d, devmgr_stream_t stream) {
    return devmgr_stream_supported(d->core->devmgr, d->client->device_url, stream);
}

// ---- stream family of its own requests (head pose, gaze point, user presence) -------------

struct stream_request_t {
    // Index into the client's stream_flags, the record of what this client has subscribed. It is
    // separate from the stream below, which is what the device manager is asked about.
    int flag;
    devmgr_stream_t stream;
    const char* name;          // in "already subscribed to ..." lines
    const char* support_name;  // in "... is not supported!"
    const char* found_name;    // in "could not be found on ... start/stop!"
    // Returns nonzero on success. The key is the client's subscription handle, which ties the
    // device manager's entry to the connection that the data is meant for.
    int (*subscribe)(vds_context_t* core, const char* url, unsigned long key);
    void (*unsubscribe)(vds_context_t* core, const char* url, unsigned long key);
    // The start and stop writers share one signature, which lets a single pair of functions serve
    // all three stream kinds through this table.
    vdsp_error_t (*start_answer)(vdsp_context_t*, uint32_t, uint32_t, vdsp_send_func, void*);
    vdsp_error_t (*stop_answer)(vdsp_context_t*, uint32_t, uint32_t, vdsp_send_func, void*);
    const char* start_error;
    const char* stop_error;
};

// In each pair below, subscribe and unsubscribe pass the same URL, receiver, core and key.
// Changing one of these in only one half would leave the unsubscribe call naming a different
// subscriber than the one that was added.
int subscribe_head_pose(vds_context_t* core, const char* url, unsigned long key) {
    return devmgr_head_pose_subscribe(core->devmgr, url, vds_head_pose_receiver, core, key);
}
void unsubscribe_head_pose(vds_context_t* core, const char* url, unsigned long key) {
    devmgr_head_pose_unsubscribe(core->devmgr, url, vds_head_pose_receiver, core, key);
}
int subscribe_gaze_point(vds_context_t* core, const char* url, unsigned long key) {
    return devmgr_gaze_point_subscribe(core->devmgr, url, vds_gaze_point_receiver, core, key);
}
void unsubscribe_gaze_point(vds_context_t* core, const char* url, unsigned long key) {
    devmgr_gaze_point_unsubscribe(core->devmgr, url, vds_gaze_point_receiver, core, key);
}
int subscribe_user_presence(vds_context_t* core, const char* url, unsigned long key) {
    return devmgr_user_presence_subscribe(core->devmgr, url, vds_user_presence_receiver, core, key);
}
void unsubscribe_user_presence(vds_context_t* core, const char* url, unsigned long key) {
    devmgr_user_presence_unsubscribe(core->devmgr, url, vds_user_presence_receiver, core, key);
}
// The wearable and advanced gaze pairs have no stream_request_t of their own; they are reached
// through command_stream_of and end_subscriptions.
int subscribe_wearable(vds_context_t* core, const char* url, unsigned long key) {
    return devmgr_wearable_subscribe(core->devmgr, url, vds_wearable_receiver, core, key);
}
void unsubscribe_wearable(vds_context_t* core, const char* url, unsigned long key) {
    devmgr_wearable_unsubscribe(core->devmgr, url, vds_wearable_receiver, core, key);
}
int subscribe_advanced_gaze(vds_context_t* core, const char* url, unsigned long key) {
    return devmgr_advanced_gaze_subscribe(core->devmgr, url, vds_advanced_gaze_receiver, core, key);
}
void unsubscribe_advanced_gaze(vds_context_t* core, const char* url, unsigned long key) {
    devmgr_advanced_gaze_unsubscribe(core->devmgr, url, vds_advanced_gaze_receiver, core, key);
}

// The tables are filled by position, so a new member of stream_request_t has to be added at the
// same place in all three. This one asks for DEVMGR_STREAM_HEAD_POSE, while the head pose type of
// the command stream asks for DEVMGR_STREAM_HEAD_POSE2.
const stream_request_t kHeadPose = {VDS_FLAG_HEAD_POSE,
                                    DEVMGR_STREAM_HEAD_POSE,
                                    "headpose",
                                    "headpose",
                                    "headpose",
                                    subscribe_head_pose,
                                    unsubscribe_head_pose,
                                    vdsp_response_headpose_start,
                                    vdsp_response_headpose_stop,
                                    "VDSP error on request  headpose start",
                                    "VDSP error on request headpose stop"};
const stream_request_t kGazePoint = {VDS_FLAG_GAZE_POINT,
                                     DEVMGR_STREAM_GAZE_POINT,
                                     "gaze point",
                                     "gaze point",
                                     "gaze point",
                                     subscribe_gaze_point,
                                     unsubscribe_gaze_point,
                                     vdsp_response_gaze_point_start,
                                     vdsp_response_gaze_point_stop,
                                     "VDSP error on request gaze point start",
                                     "VDSP error on request gaze point stop"};
// found_name is "presence" here while the other two texts are "user presence"; it only changes the
// wording of the log line for a missing link.
const stream_request_t kUserPresence = {VDS_FLAG_USER_PRESENCE,
                                        DEVMGR_STREAM_USER_PRESENCE,
                                        "user presence",
                                        "user presence",
                                        "presence",
                                        subscribe_user_presence,
                                        unsubscribe_user_presence,
                                        vdsp_response_user_presence_start,
                                        vdsp_response_user_presence_stop,
                                        "VDSP error on request user presence start",
                                        "VDSP error on request user presence stop"};

// Runs the checks from cheapest to the real subscribe call, and the first one that fails decides
// the result. A repeated start is therefore answered as already subscribed even if the device no
// longer supports the stream. Every path leads to the one answer at the end, so the client hears
// about each start, whether it worked or not.
void handle_stream_start(dispatch_t* d, const stream_request_t& s) {
    command_client_t* c = d->client;
    uint32_t result;
    if (c->stream_flags[s.flag]) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Client %d already subscribed to %s!", c->client_id, s.name);
        result = RESULT_ALREADY_SUBSCRIBED;
    } else if (!stream_supported(d, s.stream)) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "%s is not supported!", s.support_name);
        result = RESULT_NOT_SUPPORTED;
    } else if (!link_valid(d)) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Client %d could not be found on %s start!", c->client_id,
             s.found_name);
        result = RESULT_CLIENT_NOT_FOUND;
    } else if (s.subscribe(d->core, c->device_url, (unsigned long)c->subscription)) {
        // Set only after the device manager accepted the subscriber. Stop, end_subscriptions and
        // shares_subscription all rely on this flag, so setting it earlier would make a failed
        // start look like a running stream.
        c->stream_flags[s.flag] = 1;
        result = RESULT_SUCCESS;
    } else {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Client %d could not be subscribed to %s!", c->client_id,
             s.name);
        // The device manager keeps a subscriber whose stream could not start (it would start
        // when the device comes back); the client was told it failed, so none is left behind.
        if (!shares_subscription(c, s.flag)) {
            // Skipped while the other gaze flag stands: the entry then also serves a stream that
            // works, and removing it would cut that one off.
            s.unsubscribe(d->core, c->device_url, (unsigned long)c->subscription);
        }
        result = RESULT_FAILED;
    }
    check_answer(
        d,
        s.start_answer(c->protocol, d->id, result, forward_vdsp_data_to_send_func, &d->forwarding),
        VDS_LOG_LEVEL_WARNING, s.start_error);
}

// Unlike start, a failed first check does not end the stop. The later checks still run and may
// replace the result, so the last problem found is the one the client hears about.
void handle_stream_stop(dispatch_t* d, const stream_request_t& s) {
    command_client_t* c = d->client;
    uint32_t result = RESULT_SUCCESS;
    if (!c->stream_flags[s.flag]) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Client %d has not subscribed to %s before!", c->client_id,
             s.name);
        // No return here. With a supported stream and a valid link the code below still
        // unsubscribes, and the client gets 5; if the stream is not supported, 5 is replaced by 2.
        result = RESULT_NOT_SUBSCRIBED;
    }
    if (!stream_supported(d, s.stream)) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "%s is not supported!", s.support_name);
        result = RESULT_NOT_SUPPORTED;
    } else if (!link_valid(d)) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Client %d could not be found on %s stop!", c->client_id,
             s.found_name);
        result = RESULT_CLIENT_NOT_FOUND;
    } else {
        // Stopping gaze point while the command stream of the same kind runs only clears this
        // flag. The device manager's entry then goes with the later stop of the command stream.
        if (!shares_subscription(c, s.flag)) {
            s.unsubscribe(d->core, c->device_url, (unsigned long)c->subscription);
        }
        // Cleared on this branch only, also when the entry was kept for the other gaze flag,
        // because that flag alone now stands for it.
        c->stream_flags[s.flag] = 0;
    }
    check_answer(
        d,
        s.stop_answer(c->protocol, d->id, result, forward_vdsp_data_to_send_func, &d->forwarding),
        VDS_LOG_LEVEL_WARNING, s.stop_error);
}

// ---- command stream ----------------------------------------------------------------------

struct command_stream_t {
    devmgr_stream_t stream;  // DEVMGR_STREAM_INVALID: the type stands for no stream
    int (*subscribe)(vds_context_t* core, const char* url, unsigned long key);  // null: none here
    void (*unsubscribe)(vds_context_t* core, const char* url, unsigned long key);
};

// Maps the stream type in a command request to what the device manager is asked and to the
// functions that do the work. A type without a case gives DEVMGR_STREAM_INVALID, which both start
// and stop answer as not supported without asking the device manager.
command_stream_t command_stream_of(uint32_t type) {
    switch (type) {
        case VDSP_STREAM_TYPE_HEAD_POSE:
            // Without a subscribe function a start can pass the support and link checks but then
            // ends as RESULT_FAILED, and its flag is not set. User presence below behaves the same
            // way; both have requests of their own for a working subscription.
            return {DEVMGR_STREAM_HEAD_POSE2, nullptr, nullptr};
        case VDSP_STREAM_TYPE_GAZE_POINT:
            return {DEVMGR_STREAM_GAZE_POINT, subscribe_gaze_point, unsubscribe_gaze_point};
        case VDSP_STREAM_TYPE_WEARABLE:
            return {DEVMGR_STREAM_WEARABLE, subscribe_wearable, unsubscribe_wearable};
        case VDSP_STREAM_TYPE_USER_PRESENCE:
            return {DEVMGR_STREAM_USER_PRESENCE, nullptr, nullptr};
        case VDSP_STREAM_TYPE_ADVANCED_GAZE:
            return {DEVMGR_STREAM_ADVANCED_GAZE, subscribe_advanced_gaze,
                    unsubscribe_advanced_gaze};
    }
    return {DEVMGR_STREAM_INVALID, nullptr, nullptr};
}

// Does for the command stream what handle_stream_start and handle_stream_stop do for the separate
// requests, but takes the stream type from the message. The type is also the index into
// stream_flags, so it has to pass the range check before any flag is read. The answer repeats the
// type along with the result.
void handle_command_stream(dispatch_t* d, const vdsp_command_request_record_t& request) {
    command_client_t* c = d->client;
    const uint32_t type = request.stream_type;
    const bool start = request.operation == VDSP_STREAM_OPERATION_START;
    if (!start && request.operation != VDSP_STREAM_OPERATION_STOP) {
        return;  // neither start nor stop: nothing to answer
    }
    uint32_t result = RESULT_SUCCESS;
    // The type is a number chosen by the client. This test keeps it inside stream_flags, and it
    // comes before both branches because each of them reads stream_flags[type].
    if (type >= VDS_STREAM_FLAG_COUNT) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "%s",
             start ? "Stream is not supported!" : "stream is not supported!");
        result = RESULT_NOT_SUPPORTED;
    } else if (start) {
        const command_stream_t s = command_stream_of(type);
        // Looks only at this type's own flag. A client that started gaze point by its own request
        // can therefore start it here too, and both flags then stand on one entry.
        if (c->stream_flags[type]) {
            LOGD(d, VDS_LOG_LEVEL_INFO, "Client %d already subscribed!", c->client_id);
            result = RESULT_ALREADY_SUBSCRIBED;
        } else if (s.stream == DEVMGR_STREAM_INVALID || !stream_supported(d, s.stream)) {
            LOGD(d, VDS_LOG_LEVEL_INFO, "Stream is not supported!");
            result = RESULT_NOT_SUPPORTED;
        } else if (!link_valid(d)) {
            LOGD(d, VDS_LOG_LEVEL_INFO, "Client %d could not be found!", c->client_id);
            result = RESULT_CLIENT_NOT_FOUND;
        } else if (s.subscribe != nullptr &&
                   s.subscribe(d->core, c->device_url, (unsigned long)c->subscription)) {
            // result is still RESULT_SUCCESS from its initialization, so only the flag needs to be
            // set here.
            c->stream_flags[type] = 1;
        } else {
            LOGD(d, VDS_LOG_LEVEL_WARNING, "Client %d could not be subscribed!", c->client_id);
            // A type without functions also arrives here, hence the null test. For the others this
            // removes the subscriber of a failed start, unless the separate gaze-point request
            // still uses the same entry.
            if (s.unsubscribe != nullptr && !shares_subscription(c, (int)type)) {
                s.unsubscribe(d->core, c->device_url, (unsigned long)c->subscription);
            }
            result = RESULT_FAILED;
        }
    } else {
        const command_stream_t s = command_stream_of(type);
        if (!c->stream_flags[type]) {
            LOGD(d, VDS_LOG_LEVEL_INFO, "Client %d has not subscribed to stream before!",
                 c->client_id);
            // As in handle_stream_stop, the checks go on and a later one may replace this result.
            result = RESULT_NOT_SUBSCRIBED;
        }
        if (s.stream == DEVMGR_STREAM_INVALID || !stream_supported(d, s.stream)) {
            LOGD(d, VDS_LOG_LEVEL_INFO, "stream is not supported!");
            result = RESULT_NOT_SUPPORTED;
        } else if (!link_valid(d)) {
            LOGD(d, VDS_LOG_LEVEL_INFO, "Client %d could not be found!", c->client_id);
            result = RESULT_CLIENT_NOT_FOUND;
        } else {
            // unsubscribe is null for head pose and user presence, for which this stop only clears
            // the flag.
            if (s.unsubscribe != nullptr && !shares_subscription(c, (int)type)) {
                s.unsubscribe(d->core, c->device_url, (unsigned long)c->subscription);
            }
            c->stream_flags[type] = 0;
        }
    }
    // Both writers take the same arguments, so the failure of either is checked once below. A
    // request that was turned down is answered as well, with its own type number.
    const vdsp_error_t written =
        start ? vdsp_response_command_stream_start(c->protocol, d->id, result, type,
                                                   forward_vdsp_data_to_send_func, &d->forwarding)
              : vdsp_response_command_stream_stop(c->protocol, d->id, result, type,
                                                  forward_vdsp_data_to_send_func, &d->forwarding);
    check_answer(d, written, VDS_LOG_LEVEL_WARNING, "VDSP error on command request");
}

// ---- device-list changes -----------------------------------------------------------------

void handle_device_list_changes(dispatch_t* d, bool start) {
    // Device-list changes belong to no single device: there is no URL in the calls and no support
    // check. The subscription depends on the link alone, which is why end_subscriptions treats it
    // apart from the device streams.
    command_client_t* c = d->client;
    uint32_t result = RESULT_SUCCESS;
    if (start) {
        if (c->stream_flags[VDS_FLAG_DEVICE_LIST_CHANGES]) {
            LOGD(d, VDS_LOG_LEVEL_WARNING, "Client %d already subscribed to device list change!",
                 c->client_id);
            result = RESULT_ALREADY_SUBSCRIBED;
        } else if (!link_valid(d)) {
            LOGD(d, VDS_LOG_LEVEL_WARNING,
                 "Client %d could not be found on device list change start!", c->client_id);
            result = RESULT_CLIENT_NOT_FOUND;
        } else if (devmgr_device_list_changes_subscribe(d->core->devmgr,
                                                        vds_device_list_change_receiver, d->core,
                                                        (unsigned long)c->subscription)) {
            // The flag records an accepted subscription; without it, end_subscriptions would not
            // remove the entry when the client moves to another link.
            c->stream_flags[VDS_FLAG_DEVICE_LIST_CHANGES] = 1;
        } else {
            LOGD(d, VDS_LOG_LEVEL_ERROR, "Client %d could not be subscribed to device list change!",
                 c->client_id);
            result = RESULT_FAILED;
        }
        check_answer(
            d,
            vdsp_response_device_list_changes_start(c->protocol, d->id, result,
                                                    forward_vdsp_data_to_send_func, &d->forwarding),
            VDS_LOG_LEVEL_ERROR, "VDSP error on request device list change start");
        // Start has sent its answer by now. Without this return the stop code below would undo the
        // subscription and send a second answer.
        return;
    }
    if (!c->stream_flags[VDS_FLAG_DEVICE_LIST_CHANGES]) {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Client %d has not subscribed to device list change before!",
             c->client_id);
        // Kept as the result only if the link is valid; the unsubscribe below is then called all
        // the same.
        result = RESULT_NOT_SUBSCRIBED;
    }
    if (!link_valid(d)) {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Client %d could not be found on device list change stop!",
             c->client_id);
        result = RESULT_CLIENT_NOT_FOUND;
    } else {
        // Receiver, core and key are those of the start call, so this names the same subscriber.
        devmgr_device_list_changes_unsubscribe(d->core->devmgr, vds_device_list_change_receiver,
                                               d->core, (unsigned long)c->subscription);
        c->stream_flags[VDS_FLAG_DEVICE_LIST_CHANGES] = 0;
    }
    check_answer(d,
                 vdsp_response_device_list_changes_stop(
                     c->protocol, d->id, result, forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_ERROR, "VDSP error on request device list change stop");
}

// ---- initialize -----------------------------------------------------------------------------

// Ends every subscription the client holds under its present link. Device streams go when
// the device or the link changes; the device-list subscription only when the link changes.
void end_subscriptions(dispatch_t* d, bool device_streams, bool device_list) {
    command_client_t* c = d->client;
    // Both the key and the device URL are read from the client as they were when the streams were
    // started. The caller must run this before it stores a new URL or resets the link, or the
    // calls would name subscribers that do not exist.
    const unsigned long key = (unsigned long)c->subscription;
    vds_context_t* core = d->core;
    if (device_streams) {
        struct {
            int flag;
            void (*unsubscribe)(vds_context_t*, const char*, unsigned long);
        } const streams[] = {
            {VDS_FLAG_HEAD_POSE, unsubscribe_head_pose},
            {VDS_FLAG_USER_PRESENCE, unsubscribe_user_presence},
            {VDS_FLAG_COMMAND_WEARABLE, unsubscribe_wearable},
            {VDS_FLAG_COMMAND_ADVANCED_GAZE, unsubscribe_advanced_gaze},
        };
        // Only flagged streams are unsubscribed. Head pose, user presence, wearable and advanced
        // gaze each have a single flag that leads to a subscription, so they need no sharing test.
        for (const auto& s : streams) {
            if (c->stream_flags[s.flag]) {
                s.unsubscribe(core, c->device_url, key);
            }
        }
        // Gaze point is left out of the table because two flags can stand for one entry. Testing
        // them together gives one unsubscribe call, also when both are set.
        if (c->stream_flags[VDS_FLAG_GAZE_POINT] || c->stream_flags[VDS_FLAG_COMMAND_GAZE_POINT]) {
            unsubscribe_gaze_point(core, c->device_url, key);
        }
        // Every other flag of a command stream (types without a subscription) goes too.
        for (int i = 0; i < VDS_STREAM_FLAG_COUNT; ++i) {
            if (i != VDS_FLAG_DEVICE_LIST_CHANGES) {
                c->stream_flags[i] = 0;
            }
        }
    }
    if (device_list && c->stream_flags[VDS_FLAG_DEVICE_LIST_CHANGES]) {
        devmgr_device_list_changes_unsubscribe(core->devmgr, vds_device_list_change_receiver, core,
                                               key);
        c->stream_flags[VDS_FLAG_DEVICE_LIST_CHANGES] = 0;
    }
}

// Fills the capability flags of a successful initialize. A client with a device gets flags about
// that device and the handlers that work with it; a client without one gets a different, smaller
// group. Index and flag number differ by one, so f[6] is flag 7 and f[10] is flag 11.
void initialize_flags(dispatch_t* d, bool with_device, vdsp_capability_flags_t* flags) {
    const vds_feature_handlers_t& h = d->core->handlers;
    memset(flags, 0, sizeof *flags);
    uint32_t* f = flags->flags;  // f[0] is flag 1
    if (with_device) {
        f[0] = stream_supported(d, DEVMGR_STREAM_HEAD_POSE) ? 1 : 0;
        // The handler flags follow the same null tests that the request handlers use, so a flag of
        // 0 here goes with a "not supported" answer to the request.
        f[1] = h.get_display_info.fn != nullptr ? 1 : 0;
        f[2] = stream_supported(d, DEVMGR_STREAM_GAZE_POINT) ? 1 : 0;
        f[4] = 1;
        // Only list is tested for the profile group; set_up_profiles fills list, get_current and
        // set_current together or leaves all three null.
        f[6] = h.profiles.list != nullptr ? 1 : 0;
        f[10] = stream_supported(d, DEVMGR_STREAM_USER_PRESENCE) ? 1 : 0;
        f[12] = h.send_statistics.fn != nullptr ? 1 : 0;
    } else {
        // Flags 8 to 10 are set only for a client that gave an empty URL; with a device they stay
        // 0 from the memset.
        f[7] = 1;
        f[8] = 1;
        f[9] = h.fw_upgrade_allowed.set != nullptr ? 1 : 0;
    }
}

// Links a command client to its subscription connection and its device, and can be called again to
// change either. The order matters: check the URL, find the requested connection, end what belongs
// to the old link or device, store the new URL, then link and answer. Until the link stands, the
// start requests of this client fail at link_valid.
void handle_initialize(dispatch_t* d, const vdsp_initialize_request_record_t& request) {
    command_client_t* c = d->client;
    vds_context_t* core = d->core;
    const char* url = request.url != nullptr ? request.url : "";
    // strnlen returns the full buffer size when no terminator lies within it, so the next test
    // catches every URL that would not fit with its terminator. A null URL was turned into an
    // empty one and counts as length 0.
    const size_t url_length = strnlen(url, VDS_DEVICE_URL_SIZE);
    if (url_length >= VDS_DEVICE_URL_SIZE) {
        LOGD(d, VDS_LOG_LEVEL_ERROR, "[FATAL] Buffer is too small for device_url : %.255s", url);
        // This path sends no answer and changes neither the link nor the stored URL; the error
        // alone has the pair removed.
        d->handler->error = VDS_ERROR_BUFFER_TOO_SMALL;
        return;
    }

    const int requested_id = (int)request.subscription_client_id;
    // A negative id is not looked up. It becomes the invalid handle and takes the same path as an
    // id that belongs to no connection.
    subscription_client_handle_t requested =
        requested_id >= 0 ? id_to_subscription_handle(core, requested_id, c->server_id)
                          : VDS_INVALID_HANDLE;
    // Client ids are small slot numbers anyone can guess: a subscription connection of
    // another peer user is treated as one that does not exist, so no user can take over
    // (or block) another user's stream.
    if (requested != VDS_INVALID_HANDLE) {
        if (subscription_client_t* s = acquire_subscription_from_handle(core, requested)) {
            const bool same_user = s->peer_user == c->peer_user;
            // Released on both outcomes before going on, because the same connection is acquired
            // again further down to be linked.
            release_subscription_handle(core, requested);
            // From here on the request looks exactly like one with an unknown id, so the answer
            // does not reveal that the connection exists.
            if (!same_user) requested = VDS_INVALID_HANDLE;
        }
    }

    // A repeated initialize that moves the client to another device or subscription
    // connection first ends what it subscribed under the old ones, so that no module
    // stream keeps running for nobody.
    if (c->subscription != VDS_INVALID_HANDLE) {
        // The stored URL is still the old one at this point; it is overwritten only after the old
        // streams have been ended.
        const bool device_changed = strcmp(c->device_url, url) != 0;
        const bool link_changed = requested != c->subscription;
        if (device_changed || link_changed) {
            // With a new device on the same link, the device streams end but the device-list
            // subscription stays, since its key is unchanged. With a new link, or with a
            // connection that was not found, both end. If nothing changed, this is skipped and a
            // repeated initialize keeps all its streams.
            end_subscriptions(d, true, link_changed);
        }
        if (link_changed) {
            subscription_client_t* old = acquire_subscription_from_handle(core, c->subscription);
            if (old != nullptr) {
                // Clears the back link only if it still names this client, so a link that belongs
                // to another command client is left alone.
                if (old->command == d->handler->handle) {
                    old->command = VDS_INVALID_HANDLE;
                }
                release_subscription_handle(core, c->subscription);
            }
            // Reset whether or not the old connection could be acquired, so that a failure further
            // down leaves the client with no link instead of the old one.
            c->subscription = VDS_INVALID_HANDLE;
        }
    }

    // Stored before the outcome is known. The length was checked above, so the terminator fits.
    memcpy(c->device_url, url, url_length);
    c->device_url[url_length] = '\0';

    uint32_t result = RESULT_SUCCESS;
    vdsp_capability_flags_t flags;
    // All flags stay 0 unless initialize_flags runs, so a failed initialize announces no
    // capabilities.
    memset(&flags, 0, sizeof flags);

    subscription_client_t* subscription = requested != VDS_INVALID_HANDLE
                                              ? acquire_subscription_from_handle(core, requested)
                                              : nullptr;
    // Null covers three cases: no valid id, another user's connection, and a connection that could
    // not be acquired. All of them are answered as failed and have the client removed.
    if (subscription == nullptr) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Subscription client %d could not be found!", requested_id);
        queue_removal(d);
        result = RESULT_FAILED;
    } else if (subscription->command != VDS_INVALID_HANDLE &&
               subscription->command != d->handler->handle) {
        // Linked to another command client, which is alive: a client that is removed takes
        // its linked subscription client with it, and a relink clears the old link.
        // Taking it over would hand that client's streams to this one.
        release_subscription_handle(core, requested);
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Subscription client %d is linked to another client!",
             requested_id);
        queue_removal(d);
        result = RESULT_FAILED;
    } else {
        // The link is two-way: the client keeps the connection's handle and the connection keeps
        // the client's. Both halves are set while the subscription slot is held. A client that
        // repeats its initialize on the same connection also comes here and just writes the same
        // handles again.
        c->subscription = requested;
        subscription->command = d->handler->handle;
        // The extra byte copies the terminator. The connection gets the same URL as the client,
        // also in a repeated initialize that only changes the device.
        memcpy(subscription->device_url, c->device_url, url_length + 1);
        release_subscription_handle(core, requested);

        // An empty URL is allowed and means a client without a device, so there is nothing to look
        // up. For an unknown device the link has already been made; the queued removal then ends
        // the client.
        if (url_length > 0 && !devmgr_device_exists(core->devmgr, c->device_url)) {
            LOGD(d, VDS_LOG_LEVEL_INFO, "Device %s could not be found!", c->device_url);
            queue_removal(d);
            result = RESULT_FAILED;
        } else {
            initialize_flags(d, url_length > 0, &flags);
        }
    }
    // All outcomes except the oversized URL meet here, so a client that is about to be removed is
    // still told that its initialize failed.
    check_answer(d,
                 vdsp_response_initialize(c->protocol, d->id, result, &flags,
                                          forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request initialize");
}

// ---- device list --------------------------------------------------------------------------

struct device_collector_t {
    // Points to the caller's array of kMaxListedDevices zeroed entries; count is both the next
    // free index and the number of entries sent.
    vdsp_device_entry_t* entries;
    uint32_t count;
};

// Callback of the enumeration. It stores only the URL and the readiness; the slower details are
// read for each entry once the enumeration has returned. Entries without a URL use up no slot.
void collect_device(const char* url, int64_t, devmgr_device_list_changed_type_t,
                    devmgr_device_readiness_t readiness, void* user, unsigned long) {
    device_collector_t* collector = static_cast<device_collector_t*>(user);
    if (url == nullptr || collector->count >= kMaxListedDevices) {
        return;  // the list carries the first twenty
    }
    vdsp_device_entry_t* e = &collector->entries[collector->count++];
    copy_text(e->url, sizeof e->url, url, PLATMOD_URL_SIZE);
    const int value = (int)readiness;
    // Readiness values 0 to 7 go out as they are and all others become 7, so -1 and 9 both give 7.
    // The signed copy is what lets a negative number be caught.
    e->readiness = (value >= 0 && value <= 7) ? (uint32_t)value : 7;
}

// Works in two passes: collect up to twenty URLs, then add device and display details to each. A
// device whose details cannot be read stays in the list with fewer fields, so the answer always
// reports success. The request needs no earlier initialize, since it uses neither the client's
// link nor its device.
void handle_list_devices(dispatch_t* d) {
    vds_context_t* core = d->core;
    vdsp_device_entry_t entries[kMaxListedDevices];
    // Fields that are not filled in later go out as zero or empty text, and no leftover stack
    // bytes can reach the client.
    memset(entries, 0, sizeof entries);
    device_collector_t collector{entries, 0};
    // The collector is on the stack, so the callback may use it only during this call; the count
    // is final when it returns.
    devmgr_device_list_enumerate(core->devmgr, collect_device, &collector, 0);

    const vds_feature_handler_get_display_info2_t& display = core->handlers.get_display_info2;
    for (uint32_t i = 0; i < collector.count; ++i) {
        vdsp_device_entry_t* e = &entries[i];
        platmod_device_info_t info;
        memset(&info, 0, sizeof info);
        if (!devmgr_get_device_info(core->devmgr, e->url, &info)) {
            LOGD(d, VDS_LOG_LEVEL_WARNING, "Device info could not get for device %s!", e->url);
            // The entry keeps its URL and readiness, and its other texts stay empty with
            // display_state 0.
            continue;
        }
        copy_text(e->unique_id, sizeof e->unique_id, info.serial_number, sizeof info.serial_number);
        copy_text(e->model, sizeof e->model, info.model, sizeof info.model);
        copy_text(e->info3, sizeof e->info3, info.generation, sizeof info.generation);
        copy_text(e->info4, sizeof e->info4, info.firmware_version, sizeof info.firmware_version);
        copy_text(e->info5, sizeof e->info5, info.extra_info, sizeof info.extra_info);
        if (display.fn == nullptr) {
            // display_state tells how far the lookup came: 0 without a handler, 1 when the handler
            // has no display for the device, 2 when it has one, and 3 when values[2] is 1 and four
            // more values follow.
            e->display_state = 0;
            continue;
        }
        vds_display_info_t shown;
        memset(&shown, 0, sizeof shown);
        // The handler also gets the device information read above, so it must run after
        // devmgr_get_device_info has filled info.
        if (!display.fn(e->url, &info, &shown, display.data)) {
            e->display_state = 1;
            continue;
        }
        copy_text(e->display_name, sizeof e->display_name, shown.name, sizeof shown.name);
        e->display_value_a = (uint32_t)shown.values[0];
        e->display_value_b = (uint32_t)shown.values[1];
        // Only exactly 1 marks the four extra values as present; for anything else display_flag
        // and display_values stay 0.
        if (shown.values[2] == 1) {
            e->display_state = 3;
            e->display_flag = 1;
            for (int v = 0; v < 4; ++v) {
                // Shifts the index by three: v = 0 reads values[3] and v = 3 reads values[6].
                e->display_values[v] = (uint32_t)shown.values[3 + v];
            }
        } else {
            e->display_state = 2;
        }
    }
    check_answer(d,
                 vdsp_response_list_devices(d->client->protocol, d->id, RESULT_SUCCESS, entries,
                                            (int32_t)collector.count,
                                            forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request device list changes");
}

// ---- feature handlers -----------------------------------------------------------------------

void handle_get_display_info(dispatch_t* d) {
    const vds_feature_handler_get_display_info_t& h = d->core->handlers.get_display_info;
    vds_feature_handler_get_display_info_data_t data;
    memset(&data, 0, sizeof data);
    uint32_t result;
    if (h.fn == nullptr) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "display info is not supported!");
        result = RESULT_NOT_SUPPORTED;
    } else if (h.fn(d->client->device_url, &data, h.data)) {
        // Forces a terminator into the last byte before the name goes to the writer, so a name
        // that fills the whole field loses its last character instead of running on.
        data.name[sizeof data.name - 1] = '\0';
        result = RESULT_SUCCESS;
    } else {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Display info could not get for client %d!",
             d->client->client_id);
        // Cleared again because the handler may have written part of its data before it failed;
        // the failure answer then carries an empty name and zeros.
        memset(&data, 0, sizeof data);
        result = RESULT_FAILED;
    }
    check_answer(d,
                 vdsp_response_get_display_info(
                     d->client->protocol, d->id, result, data.name, (uint32_t)data.first_value,
                     (uint32_t)data.second_value, forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request display info");
}

// Hands the client's device and the tool number to the launch handler. Numbers 0 to 7 are passed
// as they are and larger ones become 3, so a request with 9 launches with 3.
void handle_launch_config_tool(dispatch_t* d, uint32_t tool) {
    const vds_feature_handler_launch_config_tool_t& h = d->core->handlers.launch_config_tool;
    uint32_t result;
    if (h.fn == nullptr) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Config tool is not supported!");
        result = RESULT_NOT_SUPPORTED;
    } else if (h.fn(d->client->device_url, tool <= 7 ? tool : 3, h.data)) {
        result = RESULT_SUCCESS;
    } else {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Config tool could not get for client %d!",
             d->client->client_id);
        result = RESULT_FAILED;
    }
    check_answer(d,
                 vdsp_response_launch_config_tool(d->client->protocol, d->id, result,
                                                  forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request config tool changes");
}

// Turns a handler's profile into the form the writers take. The memset comes first so that the
// bytes behind a short name are zero when the entry is sent.
void to_wire_profile(const vds_profile_t& in, vdsp_profile_t* out) {
    memset(out, 0, sizeof *out);
    copy_text(out->name, sizeof out->name, in.name, sizeof in.name);
    out->first_value = profile_value(in.first_value);
    out->second_value = profile_value(in.second_value);
}

// Passed as the user pointer of the list callback, so that entries and count travel together.
struct profile_list_t {
    vdsp_profile_t entries[kMaxListedProfiles];
    uint32_t count;
};

// Called by the profile handler once for each profile. When the list is full it simply returns; it
// has no way to stop the enumeration, so further calls are ignored one by one.
void list_profiles_entry_callback(void* user, const vds_profile_t* profile) {
    profile_list_t* list = static_cast<profile_list_t*>(user);
    if (list == nullptr || profile == nullptr || list->count >= kMaxListedProfiles) {
        return;
    }
    to_wire_profile(*profile, &list->entries[list->count++]);
}

// The list lives on the stack and the handler fills it through the callback, which therefore has
// to run before h.list returns. With no handler the count stays 0 and the answer carries an empty
// list.
void handle_list_profiles(dispatch_t* d) {
    const vds_feature_handler_profiles_t& h = d->core->handlers.profiles;
    profile_list_t list;
    memset(&list, 0, sizeof list);
    uint32_t result;
    if (h.list == nullptr) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "List profiles is not supported!");
        result = RESULT_NOT_SUPPORTED;
    } else if (h.list(&list, list_profiles_entry_callback, h.data)) {
        result = RESULT_SUCCESS;
    } else {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "List profiles could not get for client %d!",
             d->client->client_id);
        result = RESULT_FAILED;
    }
    check_answer(d,
                 vdsp_response_list_profiles(d->client->protocol, d->id, result, list.entries,
                                             (int32_t)list.count, forward_vdsp_data_to_send_func,
                                             &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request config tool changes");
}

// The answer starts out zeroed and is filled only when the handler succeeds, so both failure
// results carry an empty profile.
void handle_get_current_profile(dispatch_t* d) {
    const vds_feature_handler_profiles_t& h = d->core->handlers.profiles;
    vdsp_profile_t answer;
    memset(&answer, 0, sizeof answer);
    uint32_t result;
    if (h.get_current == nullptr) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Get current profile is not supported!");
        result = RESULT_NOT_SUPPORTED;
    } else {
        vds_profile_t profile;
        // The handler writes into its own zeroed struct, and to_wire_profile then cuts the name to
        // size and limits the two values.
        memset(&profile, 0, sizeof profile);
        if (h.get_current(&profile, h.data)) {
            to_wire_profile(profile, &answer);
            result = RESULT_SUCCESS;
        } else {
            LOGD(d, VDS_LOG_LEVEL_WARNING, "Current profile could not get for client %d!",
                 d->client->client_id);
            result = RESULT_FAILED;
        }
    }
    check_answer(d,
                 vdsp_response_get_current_profile(d->client->protocol, d->id, result, &answer,
                                                   forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request get current profile");
}

// Converts the request first and only then checks for a handler. The name is cut to fit and the
// values are limited as in the other direction, so the handler gets a terminated name and values
// from 0 to 2. A null request gives an empty name and zeros.
void handle_set_current_profile(dispatch_t* d, const vdsp_profile_t* requested) {
    const vds_feature_handler_profiles_t& h = d->core->handlers.profiles;
    vds_profile_t profile;
    memset(&profile, 0, sizeof profile);
    if (requested != nullptr) {
        copy_text(profile.name, sizeof profile.name, requested->name, sizeof requested->name);
        profile.first_value = profile_value(requested->first_value);
        profile.second_value = profile_value(requested->second_value);
    }
    uint32_t result;
    if (h.set_current == nullptr) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Set current profile is not supported!");
        result = RESULT_NOT_SUPPORTED;
    } else if (h.set_current(&profile, h.data)) {
        result = RESULT_SUCCESS;
    } else {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Current profile could not set for client %d!",
             d->client->client_id);
        result = RESULT_FAILED;
    }
    check_answer(d,
                 vdsp_response_set_current_profile(d->client->protocol, d->id, result,
                                                   forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request set current profile");
}

// Tells the registered listeners which streams the client reports as subscribed and unsubscribed.
// No subscription is changed here and no stream flag is touched. This answer has no result field,
// so the client gets the same answer whether or not a listener is registered.
void handle_notify_stream_status(dispatch_t* d,
                                 const vdsp_stream_status_request_record_t& request) {
    const vds_event_listeners_t& l = d->core->listeners;
    const int extra = d->client->extra;
    auto stream_of = [](uint32_t n) {
        // A number outside the known range is not dropped; the listener is still called, with
        // VDS_STREAM_NONE. A list of three numbers therefore always gives three calls.
        return (n >= VDS_STREAM_FIRST && n <= VDS_STREAM_LAST) ? (vds_stream_t)n : VDS_STREAM_NONE;
    };
    // A null array is skipped whatever its count says. All subscribed streams are reported before
    // the unsubscribed ones, so for a stream named in both lists the unsubscribe comes last.
    if (l.stream_subscribed.fn != nullptr && request.subscribed != nullptr) {
        for (uint32_t i = 0; i < request.subscribed_count; ++i) {
            l.stream_subscribed.fn(extra, stream_of(request.subscribed[i]),
                                   l.stream_subscribed.data);
        }
    }
    if (l.stream_unsubscribed.fn != nullptr && request.unsubscribed != nullptr) {
        for (uint32_t i = 0; i < request.unsubscribed_count; ++i) {
            l.stream_unsubscribed.fn(extra, stream_of(request.unsubscribed[i]),
                                     l.stream_unsubscribed.data);
        }
    }
    check_answer(d,
                 vdsp_response_notify_stream_status(d->client->protocol, d->id,
                                                    forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request notify stream");
}

// Only the value 1 allows the upgrade; 0, 2 and all other numbers are passed to the handler as
// false. The setting belongs to no device, so none is given to the handler.
void handle_set_fw_upgrade_allowed(dispatch_t* d, uint32_t allowed) {
    const vds_feature_handler_fw_upgrade_allowed_t& h = d->core->handlers.fw_upgrade_allowed;
    uint32_t result;
    if (h.set == nullptr) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Set firmware upgrade allowed is not supported!");
        result = RESULT_NOT_SUPPORTED;
    } else if (h.set(allowed == 1, h.data)) {
        result = RESULT_SUCCESS;
    } else {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Firmware upgrade allowed could not set for client %d!",
             d->client->client_id);
        result = RESULT_FAILED;
    }
    check_answer(
        d,
        vdsp_response_set_fw_upgrade_allowed(d->client->protocol, d->id, result,
                                             forward_vdsp_data_to_send_func, &d->forwarding),
        VDS_LOG_LEVEL_WARNING, "VDSP error on request set current firmware upgrade allowed");
}

// Passes two texts and the client's extra value to the statistics handler; the device URL is not
// part of the call.
void handle_send_statistics(dispatch_t* d, const vdsp_statistics_request_record_t& request) {
    const vds_feature_handler_send_statistics_t& h = d->core->handlers.send_statistics;
    char first[VDSP_STATISTICS_TEXT_SIZE];
    char second[VDSP_STATISTICS_TEXT_SIZE];
    // The copies guarantee a terminator. A request field that is full to its last byte has none,
    // and its last character is given up to make room.
    copy_text(first, sizeof first, request.first, sizeof request.first);
    copy_text(second, sizeof second, request.second, sizeof request.second);
    uint32_t result;
    if (h.fn == nullptr) {
        LOGD(d, VDS_LOG_LEVEL_INFO, "Statistics sending is not supported!");
        result = RESULT_NOT_SUPPORTED;
    } else if (h.fn(d->client->extra, first, second, h.data)) {
        result = RESULT_SUCCESS;
    } else {
        LOGD(d, VDS_LOG_LEVEL_WARNING, "Statistics sending is unsuccessful for client %d!",
             d->client->client_id);
        result = RESULT_FAILED;
    }
    check_answer(d,
                 vdsp_response_send_statistics(d->client->protocol, d->id, result,
                                               forward_vdsp_data_to_send_func, &d->forwarding),
                 VDS_LOG_LEVEL_WARNING, "VDSP error on request send_statistics");
}

}  // namespace

// Entry point for each parsed message of a command connection. It drops messages that can no
// longer be served, builds the dispatch_t and calls one handler by message type. Failures are not
// returned: they are left in handler->error, which the owner of the context has to look at
// afterwards.
void vds_handle_command_message(const vdsp_message_t* message, void* user) {
    vds_command_handler_context_t* handler = static_cast<vds_command_handler_context_t*>(user);
    // Without these three pointers there is nothing to log to and nowhere to store an error, so
    // the message is dropped silently.
    if (handler == nullptr || handler->core == nullptr || handler->client == nullptr) {
        return;
    }
    vds_context_t* core = handler->core;
    command_client_t* client = handler->client;
    if (handler->error != VDS_ERROR_NO_ERROR) {
        return;  // the pair is being removed; later messages of the same piece are not served
    }
    if (message == nullptr) {
        VDS_CORE_LOG(core, VDS_LOG_LEVEL_ERROR, "[FATAL] Message is null on client_id : %d",
                     client->client_id);
        return;
    }
    // Built anew for each message, so a send error from an earlier answer cannot be taken for one
    // of this answer. The forwarding context holds the two ids of the client, from which the send
    // finds its connection.
    dispatch_t d{
        handler, core, client, message->message_id,
        vds_forwarding_context_t{core, client->client_id, client->server_id, VDS_ERROR_NO_ERROR}};
    // Each case reads only the payload member that belongs to its own message type.
    const auto& p = message->payload;
    switch (message->type) {
        case VDSP_MESSAGE_TYPE_UNKNOWN:
            // The result of this write is not checked, because the error set below removes the
            // pair in any case.
            vdsp_signal_invalid_operation(client->protocol, d.id, kInvalidOperationCode,
                                          forward_vdsp_data_to_send_func, &d.forwarding);
            VDS_CORE_LOG(core, VDS_LOG_LEVEL_WARNING,
                         "Unknown Command received from client_id : %d!", client->client_id);
            // An unknown command ends the connection's service: this error makes the check at the
            // top skip whatever follows.
            handler->error = VDS_ERROR_UNKNOWN_COMMAND;
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_INITIALIZE:
            handle_initialize(&d, p.request_initialize);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_HEADPOSE_START:
            handle_stream_start(&d, kHeadPose);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_HEADPOSE_STOP:
            handle_stream_stop(&d, kHeadPose);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_GET_DISPLAY_INFO:
            handle_get_display_info(&d);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_START:
            handle_stream_start(&d, kGazePoint);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_STOP:
            handle_stream_stop(&d, kGazePoint);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_LIST_DEVICES:
            handle_list_devices(&d);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_LAUNCH_CONFIG_TOOL:
            handle_launch_config_tool(&d, p.request_launch_config_tool.tool);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_LIST_PROFILES:
            handle_list_profiles(&d);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_GET_CURRENT_PROFILE:
            handle_get_current_profile(&d);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_SET_CURRENT_PROFILE:
            handle_set_current_profile(&d, p.request_set_current_profile.profile);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_NOTIFY_STREAM_STATUS:
            handle_notify_stream_status(&d, p.request_notify_stream_status);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_START:
            handle_device_list_changes(&d, true);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_STOP:
            handle_device_list_changes(&d, false);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_SET_FW_UPGRADE_ALLOWED:
            handle_set_fw_upgrade_allowed(&d, p.request_set_fw_upgrade_allowed.allowed);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_START:
            handle_stream_start(&d, kUserPresence);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_STOP:
            handle_stream_stop(&d, kUserPresence);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_SEND_STATISTICS:
            handle_send_statistics(&d, p.request_send_statistics);
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_COMMAND_STREAM:
            handle_command_stream(&d, p.request_command_stream);
            break;
        default:
            // Types that the parser knows but that have no case here. Unlike an unknown message,
            // the client gets no signal, only the removal that follows from the error.
            VDS_CORE_LOG(core, VDS_LOG_LEVEL_WARNING,
                         "Unknown Command %d could not handled from client_id : %d!",
                         (int)message->type, client->client_id);
            handler->error = VDS_ERROR_UNKNOWN_COMMAND;
            break;
    }
}

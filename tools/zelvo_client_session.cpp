// Client session over the engine's local endpoint (see zelvo_client_session.h).
//
// Incoming bytes are cut into whole frames here, before the protocol parser sees them, so
// that zelvo_session_next can hand out exactly one message per call and copy it into the
// caller's record. A frame header that is not ours or announces more than the protocol's
// largest flatbuffer makes the connection unusable (protocol error), so a misbehaving
// peer can never make the client buffer without bound.
#include "zelvo_client_session.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <new>
#include <vector>

#include "transport/transport.h"
#include "transport/transport_client.h"
#include "vdsp/service_protocol_parser.h"

namespace {

// Bytes read but not yet cut into frames stay below one largest frame plus one chunk.
constexpr size_t kMaxFrameSize = VDSP_FRAME_HEADER_SIZE + VDSP_MAX_FLATBUFFER_SIZE;

// One link to the engine, with its receive state. The transport client and the protocol context
// are created with the byte arrays inside this struct, so it has to stay at one address while they
// exist. Received bytes go to pending, and whole frames move from there to frames.
struct connection_t {
    alignas(16) unsigned char storage[TRANSPORT_CLIENT_STORAGE_SIZE];
    transport_client_t* client = nullptr;
    std::vector<uint8_t> pending;
    // Complete frames, header included, in order of arrival. One chunk can hold several, and
    // zelvo_session_next hands out one per call.
    std::deque<std::vector<uint8_t>> frames;
    // Set when waiting or receiving fails. Frames already queued are still delivered before the
    // caller is told.
    bool closed = false;
    // Set when the byte stream stops making sense. It is not reset, because after a bad header
    // there is no way to know where the next frame begins.
    bool broken = false;
    alignas(16) unsigned char context_storage[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* context = nullptr;
};

// Monotonic time in milliseconds, so deadlines are unaffected by changes of the wall clock.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads a little-endian value byte by byte, which works at any alignment and on any host byte
// order. For example 01 02 00 00 gives 1 + 2 * 256 = 513. The casts come before the shifts because
// shifting a promoted int by 24 could overflow it.
uint32_t read_u32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Transport messages stay silent unless the environment variable is set; its mere presence is
// enough, even with an empty value.
void quiet_transport_log(void*, transport_log_level_t, const char* text) {
    if (getenv("ZELVO_CLIENT_VERBOSE") != nullptr) {
        fprintf(stderr, "transport: %s\n", text);
    }
}

// Moves every complete frame from pending into the frame queue.
bool cut_frames(connection_t* c) {
    // Counts the bytes consumed so far. Frames are taken by moving this offset, and the buffer is
    // shortened once at the end instead of being shifted for each frame.
    size_t offset = 0;
    while (c->pending.size() - offset >= VDSP_FRAME_HEADER_SIZE) {
        const uint8_t* p = c->pending.data() + offset;
        const uint32_t magic = read_u32(p);
        const uint32_t n = read_u32(p + 4);
        const uint32_t check = read_u32(p + 8);
        // The header repeats the length, combined with the magic by exclusive or, so a damaged
        // length is noticed. It is tested together with the upper limit before the length is used,
        // since everything after this point trusts it to find the next header.
        if (magic != VDSP_FRAME_MAGIC || (n ^ VDSP_FRAME_MAGIC) != check ||
            n > VDSP_MAX_FLATBUFFER_SIZE) {
            c->broken = true;
            return false;
        }
        const size_t frame_size = VDSP_FRAME_HEADER_SIZE + (size_t)n;
        // The header is complete but the body is not. The bytes stay in pending and the header is
        // read again when more data arrives.
        if (c->pending.size() - offset < frame_size) {
            break;
        }
        // The header is copied along with the body, because the parser is later given the frame as
        // it arrived. The copy is also needed because pending is about to be shortened.
        c->frames.emplace_back(p, p + frame_size);
        offset += frame_size;
    }
    // What remains is less than one whole frame, which the size test in receive_chunk relies on.
    c->pending.erase(c->pending.begin(), c->pending.begin() + (ptrdiff_t)offset);
    return true;
}

// Called by the transport with the bytes it has read, during transport_client_receive. Returning
// false reports that the data is unusable; the broken flag keeps that state for
// zelvo_session_next.
bool receive_chunk(const void* data, size_t size, void* user) {
    connection_t* c = static_cast<connection_t*>(user);
    if (c->broken) {
        return false;
    }
    // Tested before the bytes are added. After each cut less than one largest frame is left, so a
    // chunk of up to TRANSPORT_CLIENT_CHUNK_SIZE bytes fits and valid traffic does not reach this
    // limit.
    if (c->pending.size() + size > kMaxFrameSize + TRANSPORT_CLIENT_CHUNK_SIZE) {
        c->broken = true;
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    c->pending.insert(c->pending.end(), bytes, bytes + size);
    return cut_frames(c);
}

// Carries the caller's record through the parser's callback and notes whether the callback ran,
// since the parser can return without having produced a message.
struct copy_target_t {
    zelvo_message_t* out;
    bool delivered;
};

void copy_message(const vdsp_message_t* message, void* user) {
    copy_target_t* target = static_cast<copy_target_t*>(user);
    target->delivered = true;
    zelvo_message_copy(message, target->out);
}

}  // namespace

// Copies the whole record first, then points its pointers at storage inside out, so the result no
// longer depends on the parser's buffers. For the same reason a plain assignment of a
// zelvo_message_t is not enough: the copy's pointers would still lead into the first record.
void zelvo_message_copy(const vdsp_message_t* message, zelvo_message_t* out) {
    if (message == nullptr || out == nullptr) {
        return;
    }
    out->message = *message;
    vdsp_message_t* m = &out->message;
    switch (message->type) {
        case VDSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO: {
            const char* name = message->payload.response_get_display_info.name;
            // A name longer than the buffer is cut, and the result is terminated in either case.
            snprintf(out->text, sizeof out->text, "%s", name != nullptr ? name : "");
            // A null name stays null, so the reader can still tell a missing name from an empty
            // one.
            m->payload.response_get_display_info.name = name != nullptr ? out->text : nullptr;
            break;
        }
        case VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES: {
            uint32_t count = message->payload.response_list_devices.count;
            if (message->payload.response_list_devices.devices == nullptr) {
                count = 0;
            }
            // The arrays in out have a fixed size, so a larger count is cut here. The reduced
            // count is stored below, which keeps later loops over the list inside the array.
            if (count > VDSP_READER_MAX_DEVICES) {
                count = VDSP_READER_MAX_DEVICES;
            }
            // With no entries the source may be null, which memcpy must not be given even for a
            // size of 0.
            if (count > 0) {
                memcpy(out->devices, message->payload.response_list_devices.devices,
                       count * sizeof out->devices[0]);
            }
            // Set even for an empty list, so the pointer is not null and the count alone says
            // whether there are entries.
            m->payload.response_list_devices.devices = out->devices;
            m->payload.response_list_devices.count = count;
            break;
        }
        case VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES: {
            uint32_t count = message->payload.response_list_profiles.count;
            if (message->payload.response_list_profiles.profiles == nullptr) {
                count = 0;
            }
            if (count > VDSP_READER_MAX_PROFILES) {
                count = VDSP_READER_MAX_PROFILES;
            }
            if (count > 0) {
                memcpy(out->profiles, message->payload.response_list_profiles.profiles,
                       count * sizeof out->profiles[0]);
            }
            m->payload.response_list_profiles.profiles = out->profiles;
            m->payload.response_list_profiles.count = count;
            break;
        }
        case VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE:
            // A missing profile becomes a zeroed record instead of a null pointer. After copying,
            // "no profile" therefore looks like an empty name with values 0 and 0, and the result
            // field has to tell the difference.
            if (message->payload.response_get_current_profile.profile != nullptr) {
                out->profile = *message->payload.response_get_current_profile.profile;
            } else {
                memset(&out->profile, 0, sizeof out->profile);
            }
            m->payload.response_get_current_profile.profile = &out->profile;
            break;
        default:
            // The kinds a client receives carry no other pointers; drop any that would dangle.
            if (message->type == VDSP_MESSAGE_TYPE_REQUEST_INITIALIZE) {
                m->payload.request_initialize.url = nullptr;
            }
            break;
    }
}

// The two connections are indexed by ZELVO_SESSION_COMMAND and ZELVO_SESSION_SUBSCRIPTION. Each
// has its own buffers, so waiting on one leaves unread messages of the other alone.
struct zelvo_session_t {
    connection_t connections[2];
    bool has_subscription = false;
    int subscription_client_id = -1;
    // Result of the latest send made through zelvo_session_send_func; it starts as OK before
    // anything is sent.
    zelvo_session_error_t last_send_error = ZELVO_SESSION_OK;
};

// There is no default label, so a compiler that checks enum switches can point out a new error
// without a text. Values outside the enum reach the last return.
const char* zelvo_session_error_name(zelvo_session_error_t error) {
    switch (error) {
        case ZELVO_SESSION_OK:
            return "ok";
        case ZELVO_SESSION_ERROR_INVALID_PARAMETER:
            return "invalid parameter";
        case ZELVO_SESSION_ERROR_CONNECT:
            return "could not connect";
        case ZELVO_SESSION_ERROR_TIMED_OUT:
            return "timed out";
        case ZELVO_SESSION_ERROR_CLOSED:
            return "connection closed";
        case ZELVO_SESSION_ERROR_PROTOCOL:
            return "protocol error";
        case ZELVO_SESSION_ERROR_SEND:
            return "send failed";
        case ZELVO_SESSION_ERROR_ALLOCATION:
            return "allocation failed";
    }
    return "unknown error";
}

// Releases whatever exists and clears the pointers, so it works for a connection that was opened
// in part or not at all, and a second call does nothing.
static void close_connection(connection_t* c) {
    if (c->context != nullptr) {
        vdsp_context_destroy(c->context);
        c->context = nullptr;
    }
    if (c->client != nullptr) {
        transport_client_destroy(c->client);
        c->client = nullptr;
    }
}

static zelvo_session_error_t open_connection(connection_t* c, const char* url,
                                             transport_mode_t mode, long timeout_ms) {
    // Held locally until creation has succeeded, so c->client is not set for a failed connection.
    transport_client_t* client = nullptr;
    const transport_error_t error = transport_client_create(
        &client, url, mode, (unsigned long)timeout_ms * 1000ul, nullptr, nullptr, c->storage,
        sizeof c->storage, quiet_transport_log, nullptr);
    if (error != TRANSPORT_ERROR_NO_ERROR) {
        // A failed creation may still hand back a client, for instance one that has something to
        // release, so the pointer is tested instead of assuming null.
        if (client != nullptr) {
            transport_client_destroy(client);
        }
        return ZELVO_SESSION_ERROR_CONNECT;
    }
    // Stored before the context is created, so that close_connection can release the client if
    // that next step fails.
    c->client = client;
    if (vdsp_context_create(&c->context, c->context_storage, sizeof c->context_storage, nullptr,
                            nullptr) != VDSP_ERROR_NO_ERROR) {
        // Cleared so that close_connection does not try to destroy a context whose creation
        // failed.
        c->context = nullptr;
        close_connection(c);
        return ZELVO_SESSION_ERROR_ALLOCATION;
    }
    return ZELVO_SESSION_OK;
}

// Opens the command connection and, on request, the subscription connection. The timeout applies
// to each separately, so with 3000 ms the two together can take up to about 6000 ms. The caller's
// pointer stays null unless everything asked for is open.
zelvo_session_error_t zelvo_session_open(zelvo_session_t** out, const char* endpoint_url,
                                         int with_subscription, long timeout_ms) {
    if (out == nullptr) {
        return ZELVO_SESSION_ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (endpoint_url == nullptr || endpoint_url[0] == '\0') {
        endpoint_url = ZELVO_CLIENT_DEFAULT_ENDPOINT;
    }
    // The value is later cast to an unsigned type, where a negative number would turn into an
    // enormous wait.
    if (timeout_ms <= 0) {
        timeout_ms = 1;
    }
    // Running out of memory is reported as an error code like every other failure here, not as an
    // exception.
    zelvo_session_t* s = new (std::nothrow) zelvo_session_t;
    if (s == nullptr) {
        return ZELVO_SESSION_ERROR_ALLOCATION;
    }
    zelvo_session_error_t error =
        open_connection(&s->connections[ZELVO_SESSION_COMMAND], endpoint_url,
                        TRANSPORT_MODE_VDSP_COMMAND, timeout_ms);
    // Tried after the command connection has succeeded; if this one fails, the whole session is
    // given up.
    if (error == ZELVO_SESSION_OK && with_subscription) {
        error = open_connection(&s->connections[ZELVO_SESSION_SUBSCRIPTION], endpoint_url,
                                TRANSPORT_MODE_VDSP_SUBSCRIPTION, timeout_ms);
        if (error == ZELVO_SESSION_OK) {
            s->has_subscription = true;
            int id = -1;
            if (transport_client_get_server_side_client_id(
                    s->connections[ZELVO_SESSION_SUBSCRIPTION].client, &id) !=
                TRANSPORT_ERROR_NO_ERROR) {
                // A missing id does not fail the open. The session stays usable and
                // zelvo_session_subscription_client_id reports -1.
                id = -1;
            }
            s->subscription_client_id = id;
        }
    }
    // One exit for all failures: closing copes with connections that were not opened and also
    // frees the session.
    if (error != ZELVO_SESSION_OK) {
        zelvo_session_close(s);
        return error;
    }
    *out = s;
    return ZELVO_SESSION_OK;
}

// Accepts null. Both connections must be closed before the delete, because their clients and
// contexts use storage inside the session.
void zelvo_session_close(zelvo_session_t* session) {
    if (session == nullptr) {
        return;
    }
    close_connection(&session->connections[ZELVO_SESSION_SUBSCRIPTION]);
    close_connection(&session->connections[ZELVO_SESSION_COMMAND]);
    delete session;
}

int zelvo_session_subscription_client_id(const zelvo_session_t* session) {
    return session != nullptr ? session->subscription_client_id : -1;
}

// The context for building requests, for use with zelvo_session_send_func. It is the same one
// zelvo_session_next uses to parse answers on the command connection, so it belongs to the session
// and the caller must not destroy it.
vdsp_context_t* zelvo_session_writer(zelvo_session_t* session) {
    return session != nullptr ? session->connections[ZELVO_SESSION_COMMAND].context : nullptr;
}

// Sends the bytes as they are on the command connection, without adding a frame header. Empty data
// is refused as an invalid parameter and does not reach the transport.
zelvo_session_error_t zelvo_session_send_raw(zelvo_session_t* session, const void* data,
                                             size_t size) {
    if (session == nullptr || data == nullptr || size == 0) {
        return ZELVO_SESSION_ERROR_INVALID_PARAMETER;
    }
    connection_t* c = &session->connections[ZELVO_SESSION_COMMAND];
    if (c->client == nullptr) {
        return ZELVO_SESSION_ERROR_CLOSED;
    }
    if (transport_client_send(c->client, data, size, 2000000) != TRANSPORT_ERROR_NO_ERROR) {
        return ZELVO_SESSION_ERROR_SEND;
    }
    return ZELVO_SESSION_OK;
}

// The callback given to the request functions, with the session as user. It can't return a result,
// so the outcome is stored and must be read with zelvo_session_last_send_error before the next
// send replaces it.
void zelvo_session_send_func(const void* data, size_t size, void* user) {
    zelvo_session_t* session = static_cast<zelvo_session_t*>(user);
    if (session != nullptr) {
        session->last_send_error = zelvo_session_send_raw(session, data, size);
    }
}

zelvo_session_error_t zelvo_session_last_send_error(const zelvo_session_t* session) {
    return session != nullptr ? session->last_send_error : ZELVO_SESSION_ERROR_INVALID_PARAMETER;
}

// Reports what zelvo_session_next has found out so far. It does not look at the transport, so a
// peer that hung up is noticed after a read. A null session or an unknown connection counts as
// closed.
int zelvo_session_closed(const zelvo_session_t* session, zelvo_session_connection_t connection) {
    if (session == nullptr ||
        (connection != ZELVO_SESSION_COMMAND && connection != ZELVO_SESSION_SUBSCRIPTION)) {
        return 1;
    }
    return session->connections[connection].closed ? 1 : 0;
}

// Delivers one message from the chosen connection. Each pass looks at the queued frames first,
// then at broken, closed and the time left, and waits for more bytes only when none of these
// settles the call. This order lets frames that arrived before a failure still reach the caller.
zelvo_session_error_t zelvo_session_next(zelvo_session_t* session,
                                         zelvo_session_connection_t connection, long timeout_ms,
                                         zelvo_message_t* out) {
    if (session == nullptr || out == nullptr ||
        (connection != ZELVO_SESSION_COMMAND && connection != ZELVO_SESSION_SUBSCRIPTION)) {
        return ZELVO_SESSION_ERROR_INVALID_PARAMETER;
    }
    connection_t* c = &session->connections[connection];
    // Covers a subscription read on a session that was opened without that connection.
    if (c->client == nullptr) {
        return ZELVO_SESSION_ERROR_INVALID_PARAMETER;
    }
    // Set once, so a frame that trickles in over many chunks does not extend the wait. A negative
    // timeout counts as 0.
    const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        if (!c->frames.empty()) {
            // Taken out of the queue before parsing, so a frame that fails to parse is not tried
            // again.
            std::vector<uint8_t> frame = std::move(c->frames.front());
            c->frames.pop_front();
            copy_target_t target{out, false};
            const vdsp_error_t error =
                vdsp_parse_message(c->context, frame.data(), frame.size(), copy_message, &target);
            // The parser may ask for more data after a whole frame, which is no error here. What
            // decides is whether the callback ran: a frame that gave no message counts as a
            // protocol error.
            if ((error != VDSP_ERROR_NO_ERROR && error != VDSP_ERROR_NEED_MORE_DATA) ||
                !target.delivered) {
                c->broken = true;
                return ZELVO_SESSION_ERROR_PROTOCOL;
            }
            return ZELVO_SESSION_OK;
        }
        if (c->broken) {
            return ZELVO_SESSION_ERROR_PROTOCOL;
        }
        if (c->closed) {
            return ZELVO_SESSION_ERROR_CLOSED;
        }
        const int64_t remaining = deadline - now_ms();
        // With a timeout of 0 this returns before the transport is touched, so such a call yields
        // just what earlier reads have queued.
        if (remaining <= 0) {
            return ZELVO_SESSION_ERROR_TIMED_OUT;
        }
        transport_wait_object_t* objects[1] = {transport_client_get_wait_object(c->client)};
        int ready = -1;
        const transport_error_t waited =
            transport_wait(objects, 1, (unsigned long)remaining * 1000ul, &ready);
        // Goes round again instead of returning, so the deadline test above stays the one place
        // that decides about a timeout.
        if (waited == TRANSPORT_ERROR_TIMED_OUT) {
            continue;
        }
        // A failed wait is treated like a lost connection; the next pass turns the flag into the
        // error.
        if (waited != TRANSPORT_ERROR_NO_ERROR) {
            c->closed = true;
            continue;
        }
        // Runs receive_chunk, which may queue several frames, one or none. Other results need no
        // handling, since the next pass reads the outcome from the queue and the broken flag.
        const transport_error_t received = transport_client_receive(c->client, receive_chunk, c);
        if (received == TRANSPORT_ERROR_CONNECTION_FAILED || received == TRANSPORT_ERROR_INTERNAL) {
            c->closed = true;
        }
    }
}

// ---------------------------------------------------------------------------------
// Text lines.
// ---------------------------------------------------------------------------------

namespace {

// A text buffer being filled. Here length leaves out the terminator and stays below size, so the
// text can be used as a string at any moment.
struct line_t {
    char* buffer;
    size_t size;
    size_t length;
};

// The attribute lets the compiler check the arguments against the format as it does for printf;
// with a member function the two positions would be different.
void append(line_t* line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(line_t* line, const char* format, ...) {
    // Once the buffer is full, further pieces are dropped without an error. The first test also
    // protects the sum beside it from a buffer without room for a terminator.
    if (line->size == 0 || line->length + 1 >= line->size) {
        return;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line->buffer + line->length, line->size - line->length, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length the text would have needed, not what was written. With size 10,
    // length 6 and 8 new characters the sum is 14, so it is brought back to 9, the last index,
    // where the terminator is.
    line->length += (size_t)n;
    if (line->length >= line->size) {
        line->length = line->size - 1;
    }
}

const char* presence_name(uint32_t status) {
    switch (status) {
        case 1:
            return "present";
        case 2:
            return "away";
    }
    return "unknown";
}

const char* readiness_name(uint32_t readiness) {
    switch (readiness) {
        case 2:
            return "display_area_not_set";
        case 3:
            return "not_calibrated";
        case 4:
            return "calibrating";
        case 5:
            return "calibrated";
        case 6:
            return "paused";
        case 7:
            return "failed";
    }
    return "unknown";
}

// Capability flags of an initialize answer, numbered from 1. Flags 8 and 9 are set on an
// initialize without a device and have no further meaning for a client.
const char* capability_flag_name(int number) {
    switch (number) {
        case 1:
            return "head_pose";
        case 2:
            return "display_info";
        case 3:
            return "gaze_point";
        case 5:
            return "device";
        case 7:
            return "profiles";
        case 8:
            return "no_device_8";
        case 9:
            return "no_device_9";
        case 10:
            return "firmware_upgrade_setting";
        case 11:
            return "user_presence";
        case 13:
            return "statistics";
    }
    return nullptr;
}

const char* change_name(uint32_t change) {
    switch (change) {
        case VDSP_DEVICE_LIST_CHANGE_ADDED:
            return "added";
        case VDSP_DEVICE_LIST_CHANGE_REMOVED:
            return "removed";
        case VDSP_DEVICE_LIST_CHANGE_CHANGED:
            return "changed";
    }
    return "unknown";
}

// Names the answers that carry nothing but a result. A name returned here sends the message down
// the short path of zelvo_message_format, which reads the common result field, so an answer with
// more to show must not be added. Null means that the type has its own format.
const char* result_kind_name(uint32_t type) {
    switch (type) {
        case VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START:
            return "headpose_start";
        case VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP:
            return "headpose_stop";
        case VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START:
            return "gaze_point_start";
        case VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP:
            return "gaze_point_stop";
        case VDSP_MESSAGE_TYPE_RESPONSE_LAUNCH_CONFIG_TOOL:
            return "launch_config_tool";
        case VDSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE:
            return "set_current_profile";
        case VDSP_MESSAGE_TYPE_RESPONSE_WEARABLE_START:
            return "wearable_start";
        case VDSP_MESSAGE_TYPE_RESPONSE_WEARABLE_STOP:
            return "wearable_stop";
        case VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START:
            return "device_list_changes_start";
        case VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_STOP:
            return "device_list_changes_stop";
        case VDSP_MESSAGE_TYPE_RESPONSE_SET_FW_UPGRADE_ALLOWED:
            return "set_fw_upgrade_allowed";
        case VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START:
            return "user_presence_start";
        case VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP:
            return "user_presence_stop";
        case VDSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS:
            return "send_statistics";
    }
    return nullptr;
}

// Appends one eye with a leading space, so it can follow the timestamps or the other eye directly.
void format_wearable_eye(line_t* line, const char* name, const vdsp_wearable_eye_t* e) {
    append(line,
           " %s=[flags=%u,%u origin=%.3f,%.3f,%.3f direction=%.3f,%.3f,%.3f pupil=%.3f "
           "openness=%.3f point=%.4f,%.4f]",
           name, e->first_flag, e->second_flag, e->first_vector.x, e->first_vector.y,
           e->first_vector.z, e->second_vector.x, e->second_vector.y, e->second_vector.z,
           e->first_scalar, e->second_scalar, e->point.x, e->point.y);
}

void format_advanced_eye(line_t* line, const char* name, const vdsp_advanced_gaze_eye_t* e) {
    append(line, " %s=[flags=%u,%u,%u,%u point=%.4f,%.4f value=%u]", name, e->first_flag,
           e->second_flag, e->third_flag, e->fourth_flag, e->point.x, e->point.y, e->value);
}

}  // namespace

// Texts for the result codes of the protocol. Codes without a case, such as 1 and 6, become
// "unknown result", which is why callers print the number as well.
const char* zelvo_result_name(uint32_t result) {
    switch (result) {
        case 0:
            return "success";
        case 2:
            return "not supported";
        case 3:
            return "client not found";
        case 4:
            return "already subscribed";
        case 5:
            return "not subscribed";
        case 7:
            return "failed";
    }
    return "unknown result";
}

size_t zelvo_message_format(const vdsp_message_t* message, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    if (message == nullptr) {
        return 0;
    }
    line_t line{buffer, size, 0};
    const auto& p = message->payload;
    const char* result_name = result_kind_name(message->type);
    if (result_name != nullptr) {
        append(&line, "%s id=%u result=%u (%s)", result_name, message->message_id, p.result.result,
               zelvo_result_name(p.result.result));
        return line.length;
    }
    switch (message->type) {
        case VDSP_MESSAGE_TYPE_SIGNAL_INVALID_OPERATION:
            append(&line, "invalid_operation id=%u code=%u", message->message_id,
                   p.signal_invalid_operation.code);
            break;
        case VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE:
            append(&line, "initialize id=%u result=%u flags=", message->message_id,
                   p.response_initialize.result);
            for (int i = 0; i < VDSP_CAPABILITY_FLAG_COUNT; ++i) {
                append(&line, "%s%u", i == 0 ? "" : ",", p.response_initialize.flags.flags[i]);
            }
            append(&line, " (%s)", zelvo_result_name(p.response_initialize.result));
            {
                bool any = false;
                for (int i = 0; i < VDSP_CAPABILITY_FLAG_COUNT; ++i) {
                    if (p.response_initialize.flags.flags[i] == 0) continue;
                    const char* name = capability_flag_name(i + 1);
                    if (name != nullptr) {
                        append(&line, "%s%s", any ? "," : " set=", name);
                    } else {
                        append(&line, "%sflag%d", any ? "," : " set=", i + 1);
                    }
                    any = true;
                }
            }
            break;
        case VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT:
            append(&line, "gaze_point id=%u valid=%u timestamp=%" PRId64 " x=%.4f y=%.4f",
                   message->message_id, p.subscription_gaze_point.validity,
                   p.subscription_gaze_point.timestamp, p.subscription_gaze_point.x,
                   p.subscription_gaze_point.y);
            break;
        case VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE:
            append(&line, "user_presence id=%u timestamp=%" PRId64 " status=%u (%s)",
                   message->message_id, p.subscription_user_presence.timestamp,
                   p.subscription_user_presence.status,
                   presence_name(p.subscription_user_presence.status));
            break;
        case VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE: {
            const vdsp_head_pose_record_t& h = p.subscription_headpose;
            append(&line,
                   "head_pose id=%u timestamp=%" PRId64
                   " position=%.2f,%.2f,%.2f rotation=%.4f,%.4f,%.4f "
                   "position_valid=%d rotation_valid=%d,%d,%d",
                   message->message_id, h.timestamp, h.position.x, h.position.y, h.position.z,
                   h.rotation.x, h.rotation.y, h.rotation.z, h.position_validity,
                   h.rotation_validity.x, h.rotation_validity.y, h.rotation_validity.z);
            break;
        }
        case VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE: {
            const vdsp_device_list_change_record_t& d = p.subscription_device_list_change;
            char url[VDSP_DEVICE_URL_SIZE];
            snprintf(url, sizeof url, "%.*s", (int)sizeof d.url, d.url);
            append(&line,
                   "device_list_change id=%u timestamp=%" PRId64
                   " url=%s change=%s readiness=%u (%s)",
                   message->message_id, d.timestamp, url, change_name(d.change), d.readiness,
                   readiness_name(d.readiness));
            break;
        }
        case VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM:
            if (p.subscription_stream.member == VDSP_STREAM_TYPE_WEARABLE) {
                const vdsp_wearable_t& w = p.subscription_stream.sample.wearable;
                append(&line, "wearable id=%u timestamp=%" PRId64 " device_timestamp=%" PRId64,
                       message->message_id, w.timestamp, w.second_timestamp);
                format_wearable_eye(&line, "left", &w.left);
                format_wearable_eye(&line, "right", &w.right);
            } else if (p.subscription_stream.member == VDSP_STREAM_TYPE_ADVANCED_GAZE) {
                const vdsp_advanced_gaze_t& a = p.subscription_stream.sample.advanced_gaze;
                append(&line, "advanced_gaze id=%u timestamp=%" PRId64 " device_timestamp=%" PRId64,
                       message->message_id, a.timestamp, a.second_timestamp);
                format_advanced_eye(&line, "left", &a.left);
                format_advanced_eye(&line, "right", &a.right);
            } else {
                append(&line, "stream id=%u member=%u", message->message_id,
                       p.subscription_stream.member);
            }
            break;
        case VDSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO:
            append(
                &line, "display_info id=%u result=%u name=\"%s\" a=%u b=%u", message->message_id,
                p.response_get_display_info.result,
                p.response_get_display_info.name != nullptr ? p.response_get_display_info.name : "",
                p.response_get_display_info.value_a, p.response_get_display_info.value_b);
            append(&line, " (%s)", zelvo_result_name(p.response_get_display_info.result));
            break;
        case VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES: {
            const vdsp_device_list_response_record_t& l = p.response_list_devices;
            append(&line, "devices id=%u result=%u count=%u (%s)", message->message_id, l.result,
                   l.count, zelvo_result_name(l.result));
            for (uint32_t i = 0; l.devices != nullptr && i < l.count; ++i) {
                const vdsp_device_entry_t& d = l.devices[i];
                append(&line,
                       "\ndevice url=%.*s serial=%.*s model=%.*s generation=%.*s firmware=%.*s "
                       "readiness=%u (%s) "
                       "display_state=%u display=\"%.*s\"",
                       (int)sizeof d.url, d.url, (int)sizeof d.unique_id, d.unique_id,
                       (int)sizeof d.model, d.model, (int)sizeof d.info3, d.info3,
                       (int)sizeof d.info4, d.info4, d.readiness, readiness_name(d.readiness),
                       d.display_state, (int)sizeof d.display_name, d.display_name);
            }
            break;
        }
        case VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES: {
            const vdsp_profile_list_response_record_t& l = p.response_list_profiles;
            append(&line, "profiles id=%u result=%u count=%u (%s)", message->message_id, l.result,
                   l.count, zelvo_result_name(l.result));
            for (uint32_t i = 0; l.profiles != nullptr && i < l.count; ++i) {
                append(&line, "\nprofile name=\"%.*s\" values=%u,%u",
                       (int)sizeof l.profiles[i].name, l.profiles[i].name,
                       l.profiles[i].first_value, l.profiles[i].second_value);
            }
            break;
        }
        case VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE: {
            const vdsp_current_profile_response_record_t& c = p.response_get_current_profile;
            append(&line, "current_profile id=%u result=%u", message->message_id, c.result);
            if (c.profile != nullptr) {
                append(&line, " name=\"%.*s\" values=%u,%u", (int)sizeof c.profile->name,
                       c.profile->name, c.profile->first_value, c.profile->second_value);
            }
            append(&line, " (%s)", zelvo_result_name(c.result));
            break;
        }
        case VDSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS:
            append(&line, "notify_stream_status id=%u", message->message_id);
            break;
        case VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM:
            append(&line, "command_stream id=%u result=%u operation=%u stream_type=%u",
                   message->message_id, p.response_command_stream.result,
                   p.response_command_stream.operation, p.response_command_stream.stream_type);
            append(&line, " (%s)", zelvo_result_name(p.response_command_stream.result));
            break;
        default:
            append(&line, "message id=%u type=%u", message->message_id, message->type);
            break;
    }
    return line.length;
}

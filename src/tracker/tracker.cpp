// The tracker_* interface: error names, the parser-error table, the two stream
// numberings, creation and destruction of a client in the caller's memory, and the
// forwarders to the client's operations.
#include "tracker/tracker.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "tracker/tracker_yrb.h"

namespace {

// Logging before any object exists works on the caller's log record.
void internal_logf_ex(const tracker_custom_log_t* log, tracker_log_level_t level,
                      const char* format, ...) __attribute__((format(printf, 3, 4)));

// Formats the message on the stack and hands it to the caller's log function on the calling
// thread. The text dies with this call, so a log function that wants to keep the line has to copy
// it. The separate declaration above exists to carry the printf attribute, which lets the compiler
// check each call's arguments against its format string.
void internal_logf_ex(const tracker_custom_log_t* log, tracker_log_level_t level,
                      const char* format, ...) {
    // A null record or a record without a function means logging is off, so callers need no check
    // of their own. The test comes before va_start, so this early return leaves no argument list
    // open.
    if (log == nullptr || log->fn == nullptr) return;
    char line[256];  // longer lines are cut to 255 characters
    va_list args;
    va_start(args, format);
    // The size passed includes the terminator, so the buffer always ends in a NUL even when the
    // message is cut.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The user pointer travels back untouched; it is the log function's way to reach its own
    // state.
    log->fn(log->user, level, line);
}

// Gives back the error it was passed, so a caller can log and return in a single expression. The
// no-error code passes through without a line, which makes it usable on a result that may be a
// success.
tracker_error_t logged_error_ex(const tracker_custom_log_t* log, tracker_error_t error,
                                const char* file, const char* function, int line) {
    if (error != TRACKER_ERROR_NO_ERROR) {
        // For an unknown code the name points into a per-thread buffer that the next unknown code
        // overwrites. It is formatted into the line right here, so that reuse cannot garble it.
        // The code is also printed in hexadecimal, padded to eight digits, so 0x1f would appear as
        // 0000001f.
        internal_logf_ex(log, TRACKER_LOG_ERROR, "%s(%i): error \"%s\" (%08x) in function \"%s\"",
                         file, line, tracker_string_from_error(error), (unsigned)error, function);
    }
    return error;
}

// A macro rather than a function, so that __LINE__ gives the line of the failing check in
// tracker_create and not a line inside the helper. The function name is fixed text, so using it
// elsewhere would log a wrong origin.
#define LOG_CREATE_ERROR(log, error) \
    logged_error_ex(log, error, "tracker", "tracker_create", __LINE__)

bool url_scheme_accepted(const char* url) {
    return strncmp(url, "zelvo-yrb://", 12) == 0 || strncmp(url, "rix-tcp://", 10) == 0;
}

}  // namespace

// The result is never null and must not be freed. For a listed code it is a literal that stays
// valid for the whole run; for any other code it is the calling thread's buffer, valid until that
// thread asks about another unlisted code or ends.
const char* tracker_string_from_error(tracker_error_t error) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when an error code is added. Values outside the list drop out of the switch to the text
    // below.
    switch (error) {
        case TRACKER_ERROR_NO_ERROR:
            return "TRACKER_ERROR_NO_ERROR";
        case TRACKER_ERROR_INTERNAL:
            return "TRACKER_ERROR_INTERNAL";
        case TRACKER_ERROR_NOT_SUPPORTED:
            return "TRACKER_ERROR_NOT_SUPPORTED";
        case TRACKER_ERROR_INVALID_PARAMETER:
            return "TRACKER_ERROR_INVALID_PARAMETER";
        case TRACKER_ERROR_CONNECTION_FAILED:
            return "TRACKER_ERROR_CONNECTION_FAILED";
        case TRACKER_ERROR_BUFFER_TOO_SMALL:
            return "TRACKER_ERROR_BUFFER_TOO_SMALL";
        case TRACKER_ERROR_ALLOCATION_FAILED:
            return "TRACKER_ERROR_ALLOCATION_FAILED";
        case TRACKER_ERROR_OPERATION_FAILED:
            return "TRACKER_ERROR_OPERATION_FAILED";
        case TRACKER_ERROR_FIRMWARE_NO_RESPONSE:
            return "TRACKER_ERROR_FIRMWARE_NO_RESPONSE";
        case TRACKER_ERROR_BAD_STATE:
            return "TRACKER_ERROR_BAD_STATE";
        case TRACKER_ERROR_TOO_MANY_SUBSCRIBERS:
            return "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS";
    }
    // Per thread, so that two threads naming unknown codes never share the text.
    static thread_local char undefined[64];
    // A code of 0x63 gives "Undefined tracker error (0x63).". Even eight hexadecimal digits make a
    // text of 37 characters, well inside the 64-byte buffer.
    snprintf(undefined, sizeof(undefined), "Undefined tracker error (0x%x).", (unsigned)error);
    return undefined;
}

// Narrows the parser's codes to the interface's smaller set. Several codes share one result, so
// the translation cannot be reversed: a caller that needs the exact protocol error has to look at
// the parser code before calling this.
tracker_error_t tracker_error_from_parser_error(int parser_error) {
    switch (parser_error) {
        case YRB_PARSER_ERROR_NO_ERROR:
            return TRACKER_ERROR_NO_ERROR;
        case YRB_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION:
        case YRB_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION:
        case YRB_PARSER_ERROR_PROTOCOL_UNKNOWN_ID:
        case YRB_PARSER_ERROR_PROTOCOL_EXTENSION_REQUIRED:
            return TRACKER_ERROR_NOT_SUPPORTED;
        case YRB_PARSER_ERROR_PROTOCOL_OPERATION_FAILED:
            return TRACKER_ERROR_OPERATION_FAILED;
        case YRB_PARSER_ERROR_PROTOCOL_STATE_ERROR:
            return TRACKER_ERROR_BAD_STATE;
        case YRB_PARSER_ERROR_PROTOCOL_INVALID_PARAMETER:
            return TRACKER_ERROR_INVALID_PARAMETER;
        case YRB_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS:
            return TRACKER_ERROR_TOO_MANY_SUBSCRIBERS;
        // Codes without a case of their own end up here, including numbers the parser's list does
        // not define, so the result is a valid tracker error for any int.
        default:
            return TRACKER_ERROR_INTERNAL;
    }
}

// Translates the interface's stream ids into the protocol's numbering. Each of the ten streams
// listed here comes back unchanged through tracker_stream_id_from_yrb_kind, so a new stream needs
// a case in both functions. TRACKER_STREAM_NONE and TRACKER_STREAM_OTHER have no case and become
// YRB_STREAM_NONE.
yrb_stream_kind_t tracker_stream_id_to_yrb_kind(tracker_stream_id_t stream) {
    switch (stream) {
        case TRACKER_STREAM_GAZE:
            return YRB_STREAM_GAZE;
        case TRACKER_STREAM_IMAGE:
            return YRB_STREAM_IMAGE;
        case TRACKER_STREAM_CLEAN_IR:
            return YRB_STREAM_CLEAN_IR;
        case TRACKER_STREAM_PRESENCE:
            return YRB_STREAM_PRESENCE;
        case TRACKER_STREAM_WEARABLE:
            return YRB_STREAM_WEARABLE;
        case TRACKER_STREAM_YRB_1290:
            return YRB_STREAM_1290;
        case TRACKER_STREAM_CUSTOM:
            return YRB_STREAM_CUSTOM;
        case TRACKER_STREAM_DIAGNOSTICS_IMAGE:
            return YRB_STREAM_DIAGNOSTICS_IMAGE;
        case TRACKER_STREAM_DIGITAL_SYNCPORT:
            return YRB_STREAM_DIGITAL_SYNCPORT;
        case TRACKER_STREAM_IMAGE_COLLECTION:
            return YRB_STREAM_IMAGE_COLLECTION;
        default:
            return YRB_STREAM_NONE;  // 10 and unknown ids have no YRB stream
    }
}

// The opposite direction accepts a plain 32-bit number, so a kind with no enumerator can be passed
// in as it is. It knows one kind more than its counterpart, so going there and back is not always
// possible: YRB_STREAM_1283 becomes TRACKER_STREAM_OTHER, which turns into YRB_STREAM_NONE on the
// way back.
tracker_stream_id_t tracker_stream_id_from_yrb_kind(uint32_t kind) {
    switch (kind) {
        case YRB_STREAM_NONE:
            return TRACKER_STREAM_NONE;
        case YRB_STREAM_GAZE:
            return TRACKER_STREAM_GAZE;
        case YRB_STREAM_IMAGE:
            return TRACKER_STREAM_IMAGE;
        case YRB_STREAM_CLEAN_IR:
            return TRACKER_STREAM_CLEAN_IR;
        // This kind has no id of its own in the interface. The result equals that of an unknown
        // kind, so callers cannot tell the two apart.
        case YRB_STREAM_1283:
            return TRACKER_STREAM_OTHER;
        case YRB_STREAM_PRESENCE:
            return TRACKER_STREAM_PRESENCE;
        case YRB_STREAM_WEARABLE:
            return TRACKER_STREAM_WEARABLE;
        case YRB_STREAM_1290:
            return TRACKER_STREAM_YRB_1290;
        case YRB_STREAM_CUSTOM:
            return TRACKER_STREAM_CUSTOM;
        case YRB_STREAM_DIAGNOSTICS_IMAGE:
            return TRACKER_STREAM_DIAGNOSTICS_IMAGE;
        case YRB_STREAM_DIGITAL_SYNCPORT:
            return TRACKER_STREAM_DIGITAL_SYNCPORT;
        case YRB_STREAM_IMAGE_COLLECTION:
            return TRACKER_STREAM_IMAGE_COLLECTION;
    }
    // An unknown kind is reported as OTHER and not as NONE, which keeps "a stream without a name
    // here" distinct from "no stream".
    return TRACKER_STREAM_OTHER;
}

// Builds the client inside the caller's buffer, which must be aligned for tracker_yrb_t, at least
// as large, and must stay in place until tracker_destroy. The arguments are checked before the
// buffer is written, and *out is set on success alone, so after an error the caller's pointer
// still holds its old value and must not be used as a client.
tracker_error_t tracker_create(tracker_t** out, const tracker_config_t* config,
                               const tracker_custom_alloc_t* alloc, const tracker_custom_log_t* log,
                               void* memory, size_t memory_size,
                               tracker_connected_callback_t connected, void* user) {
    // alloc, log, connected and user are not checked here but go on to initialize as they are. A
    // null log is fine for the error lines of this function, since the logging helper ignores it.
    if (out == nullptr || config == nullptr || memory == nullptr) {
        return LOG_CREATE_ERROR(log, TRACKER_ERROR_INVALID_PARAMETER);
    }
    // The URL must be terminated inside its field before any string function reads it.
    if (memchr(config->url, '\0', sizeof(config->url)) == nullptr ||
        !url_scheme_accepted(config->url)) {
        // Returned directly instead of through LOG_CREATE_ERROR, so a refused URL leaves no log
        // line and the return value is the caller's sole sign of it.
        return TRACKER_ERROR_INVALID_PARAMETER;
    }
    // Has to come before the clearing and construction below, which write sizeof(tracker_yrb_t)
    // bytes whatever size the caller gave.
    if (memory_size < sizeof(tracker_yrb_t)) {
        return LOG_CREATE_ERROR(log, TRACKER_ERROR_BUFFER_TOO_SMALL);
    }
    // Constructing an object at a misaligned address is undefined behaviour. If the type needed
    // 8-byte alignment, address 0x1004 would leave a remainder of 4 and be refused, while 0x1008
    // would pass. A plain char array may fail this test unless it is declared with alignas.
    if (reinterpret_cast<uintptr_t>(memory) % alignof(tracker_yrb_t) != 0) {
        return LOG_CREATE_ERROR(log, TRACKER_ERROR_INVALID_PARAMETER);
    }
    // Clears the object's share of the buffer and leaves any bytes beyond it alone. It must stay
    // ahead of the construction: clearing afterwards would wipe out what the constructor had set
    // up.
    memset(memory, 0, sizeof(tracker_yrb_t));
    // Placement new constructs without allocating, so this object must never be passed to delete.
    // Its destructor is called by hand, below on failure and in tracker_destroy otherwise.
    tracker_yrb_t* tracker = new (memory) tracker_yrb_t();
    // The fallible part of the set-up lives in initialize rather than in the constructor, which
    // has no return value to report an error with.
    const tracker_error_t error = tracker->initialize(config, alloc, log, connected, user);
    if (error != TRACKER_ERROR_NO_ERROR) {
        // Whatever initialize left open is closed before the object goes.
        tracker->terminate();
        // Ends the object's life but leaves the buffer with the caller, who may use it for another
        // attempt.
        tracker->~tracker_yrb_t();
        // The code reported is the one initialize gave; the result of terminate is dropped so that
        // it cannot hide the original cause.
        return LOG_CREATE_ERROR(log, error);
    }
    *out = tracker;
    // The caller receives the client as a tracker_t pointer and works with it through the
    // functions below, without needing the concrete type.
    return TRACKER_ERROR_NO_ERROR;
}

// Ends a client made by tracker_create. Afterwards the pointer is dead and a second call on it
// would destroy the object twice, but the buffer still belongs to the caller, who frees or reuses
// it. Null is answered with an error instead of being ignored.
tracker_error_t tracker_destroy(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    // A connection that is already lost makes terminate fail; the object goes all the same.
    tracker->terminate();
    // terminate has to run first because it needs a live object. Only the destructor runs here; no
    // memory is released, in keeping with the placement new in tracker_create.
    tracker->~tracker_t();
    return TRACKER_ERROR_NO_ERROR;
}

// From here down the functions pass their arguments unchanged to the client's operation and return
// its result as it is. They test nothing, so unlike in tracker_destroy the tracker must not be
// null, and it must come from a successful tracker_create that has not been undone. Checks on the
// other arguments are up to the operation.
tracker_error_t tracker_get_device_info(tracker_t* tracker, tracker_device_info_t* out) {
    return tracker->get_device_info(out);
}

tracker_error_t tracker_get_properties(tracker_t* tracker, tracker_device_properties_t* out) {
    return tracker->get_device_properties(out);
}

tracker_error_t tracker_get_status(tracker_t* tracker, tracker_device_status_t* out) {
    return tracker->get_device_status(out);
}

tracker_error_t tracker_get_capabilities(tracker_t* tracker, tracker_capabilities_t* out) {
    return tracker->get_capabilities(out);
}

tracker_error_t tracker_get_protocol_version(tracker_t* tracker, unsigned int* out) {
    return tracker->get_device_protocol_version(out);
}

// The callback and its user pointer are handed on as a pair; this layer neither calls the one nor
// looks at the other.
tracker_error_t tracker_enumerate_stream_types(tracker_t* tracker,
                                               tracker_stream_type_callback_t callback,
                                               void* user) {
    return tracker->enumerate_stream_types(callback, user);
}

// The stream is given in the interface's own numbering and is not converted on the way, so a YRB
// kind must first go through tracker_stream_id_from_yrb_kind.
tracker_error_t tracker_enumerate_stream_type_columns(
    tracker_t* tracker, tracker_stream_id_t stream, tracker_stream_type_column_callback_t callback,
    void* user) {
    return tracker->enumerate_stream_type_columns(stream, callback, user);
}

// No record of running streams is kept in this layer. A repeated start, or a stop without a start,
// therefore reaches the client just like a first one, and the client's answer decides what it
// means. The same goes for the other start and stop pairs below.
tracker_error_t tracker_gaze_start(tracker_t* tracker) {
    return tracker->gaze_start();
}

tracker_error_t tracker_gaze_stop(tracker_t* tracker) {
    return tracker->gaze_stop();
}

tracker_error_t tracker_presence_start(tracker_t* tracker) {
    return tracker->presence_start();
}

tracker_error_t tracker_presence_stop(tracker_t* tracker) {
    return tracker->presence_stop();
}

tracker_error_t tracker_image_start(tracker_t* tracker) {
    return tracker->image_start();
}

tracker_error_t tracker_image_stop(tracker_t* tracker) {
    return tracker->image_stop();
}

tracker_error_t tracker_clean_ir_start(tracker_t* tracker) {
    return tracker->clean_ir_start();
}

tracker_error_t tracker_clean_ir_stop(tracker_t* tracker) {
    return tracker->clean_ir_stop();
}

tracker_error_t tracker_wearable_start(tracker_t* tracker) {
    return tracker->wearable_start();
}

tracker_error_t tracker_wearable_stop(tracker_t* tracker) {
    return tracker->wearable_stop();
}

tracker_error_t tracker_diagnostics_image_start(tracker_t* tracker) {
    return tracker->diagnostics_image_start();
}

tracker_error_t tracker_diagnostics_image_stop(tracker_t* tracker) {
    return tracker->diagnostics_image_stop();
}

tracker_error_t tracker_digital_syncport_data_start(tracker_t* tracker) {
    return tracker->digital_syncport_data_start();
}

tracker_error_t tracker_digital_syncport_data_stop(tracker_t* tracker) {
    return tracker->digital_syncport_data_stop();
}

// Head pose is started and stopped like the other streams, yet it has no case in the two numbering
// functions above, so it cannot be found by translating a stream kind.
tracker_error_t tracker_head_pose_start(tracker_t* tracker) {
    return tracker->head_pose_start();
}

tracker_error_t tracker_head_pose_stop(tracker_t* tracker) {
    return tracker->head_pose_stop();
}

tracker_error_t tracker_image_collection_start(tracker_t* tracker) {
    return tracker->image_collection_start();
}

tracker_error_t tracker_image_collection_stop(tracker_t* tracker) {
    return tracker->image_collection_stop();
}

tracker_error_t tracker_custom_stream_start(tracker_t* tracker) {
    return tracker->custom_stream_start();
}

tracker_error_t tracker_custom_stream_stop(tracker_t* tracker) {
    return tracker->custom_stream_stop();
}

tracker_error_t tracker_get_track_box(tracker_t* tracker, tracker_track_box_t* out) {
    return tracker->get_track_box(out);
}

tracker_error_t tracker_get_display_area(tracker_t* tracker, tracker_display_area_t* out) {
    return tracker->get_display_area(out);
}

// The area is passed on by pointer, neither copied nor checked, so it must stay valid at least
// until the call returns.
tracker_error_t tracker_set_display_area(tracker_t* tracker, const tracker_display_area_t* area) {
    return tracker->set_display_area(area);
}

// The answer arrives through the out parameter; the return value is the error code of the query,
// so the two have to be checked separately.
tracker_error_t tracker_display_area_writable(tracker_t* tracker, unsigned int* out) {
    return tracker->display_area_writable(out);
}

tracker_error_t tracker_get_lens_configuration(tracker_t* tracker,
                                               tracker_lens_configuration_t* out) {
    return tracker->get_lens_configuration(out);
}

tracker_error_t tracker_set_lens_configuration(tracker_t* tracker,
                                               const tracker_lens_configuration_t* configuration) {
    return tracker->set_lens_configuration(configuration);
}

tracker_error_t tracker_lens_configuration_writable(tracker_t* tracker, unsigned int* out) {
    return tracker->lens_configuration_writable(out);
}

tracker_error_t tracker_calibration_start(tracker_t* tracker) {
    return tracker->calibration_start();
}

// A separate operation of the client, not a wrapper: the plain tracker_calibration_start does not
// choose an eye on the caller's behalf before forwarding.
tracker_error_t tracker_calibration_start_ex(tracker_t* tracker, tracker_enabled_eye_t eye) {
    return tracker->calibration_start_ex(eye);
}

// The coordinates are not range-checked or rounded here, so values such as NaN travel on to the
// client too.
tracker_error_t tracker_calibration_add_point(tracker_t* tracker, float x, float y) {
    return tracker->calibration_add_point(x, y);
}

tracker_error_t tracker_calibration_add_point_3d(tracker_t* tracker, float x, float y, float z) {
    return tracker->calibration_add_point_3d(x, y, z);
}

// eye is the request and eye_out is a separate result, so the caller's own choice is not
// overwritten.
tracker_error_t tracker_calibration_add_point_per_eye(tracker_t* tracker, float x, float y,
                                                      tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t* eye_out) {
    return tracker->calibration_add_point_per_eye(x, y, eye, eye_out);
}

tracker_error_t tracker_calibration_remove_point(tracker_t* tracker, float x, float y) {
    return tracker->calibration_remove_point(x, y);
}

tracker_error_t tracker_calibration_remove_point_3d(tracker_t* tracker, float x, float y, float z) {
    return tracker->calibration_remove_point_3d(x, y, z);
}

tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t* tracker, float x, float y,
                                                         tracker_enabled_eye_t eye) {
    return tracker->calibration_remove_point_per_eye(x, y, eye);
}

tracker_error_t tracker_calibration_clear(tracker_t* tracker) {
    return tracker->calibration_clear();
}

tracker_error_t tracker_calibration_compute_and_apply(tracker_t* tracker) {
    return tracker->calibration_compute_and_apply();
}

tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t* tracker,
                                                              tracker_enabled_eye_t* eye_out) {
    return tracker->calibration_compute_and_apply_per_eye(eye_out);
}

tracker_error_t tracker_calibration_stop(tracker_t* tracker) {
    return tracker->calibration_stop();
}

// The data is an opaque run of size bytes to this layer, taken as const. Its counterpart
// tracker_calibration_retrieve delivers data through a callback instead of filling a buffer, so
// the caller need not know a size beforehand.
tracker_error_t tracker_calibration_apply(tracker_t* tracker, const void* data, size_t size) {
    return tracker->calibration_apply(data, size);
}

tracker_error_t tracker_calibration_retrieve(tracker_t* tracker, tracker_data_callback_t callback,
                                             void* user) {
    return tracker->calibration_retrieve(callback, user);
}

tracker_error_t tracker_timesync(tracker_t* tracker, tracker_timesync_t* out) {
    return tracker->timesync(out);
}

tracker_error_t tracker_timesync_until(tracker_t* tracker, tracker_timesync_t* out,
                                       transport_wait_object_t* stop) {
    return tracker->timesync_until(out, stop);
}

// Output frequencies are single float values. The functions further down without "output" in their
// names work with pairs of unsigned integers, so values from one family cannot simply be passed to
// the other.
tracker_error_t tracker_enumerate_output_frequencies(tracker_t* tracker,
                                                     tracker_float_callback_t callback,
                                                     void* user) {
    return tracker->enumerate_output_frequencies(callback, user);
}

tracker_error_t tracker_set_output_frequency(tracker_t* tracker, float frequency) {
    return tracker->set_output_frequency(frequency);
}

tracker_error_t tracker_get_output_frequency(tracker_t* tracker, float* out) {
    return tracker->get_output_frequency(out);
}

tracker_error_t tracker_enumerate_frequencies(tracker_t* tracker,
                                              tracker_frequency_pair_callback_t callback,
                                              void* user) {
    return tracker->enumerate_frequencies(callback, user);
}

tracker_error_t tracker_get_frequencies(tracker_t* tracker, unsigned int* first,
                                        unsigned int* second) {
    return tracker->get_frequencies(first, second);
}

tracker_error_t tracker_set_frequencies(tracker_t* tracker, unsigned int first,
                                        unsigned int second) {
    return tracker->set_frequencies(first, second);
}

// out points to a whole array, not to its first character, so the compiler rejects a buffer of any
// size other than TRACKER_STRING_SIZE. With char name[TRACKER_STRING_SIZE] the caller passes
// &name. The illumination mode and face type getters use the same form.
tracker_error_t tracker_get_device_name(tracker_t* tracker, char (*out)[TRACKER_STRING_SIZE]) {
    return tracker->get_device_name(out);
}

// Unlike the getter's array, the name carries no size in its type, and its length is not compared
// with TRACKER_STRING_SIZE here.
tracker_error_t tracker_set_device_name(tracker_t* tracker, const char* name) {
    return tracker->set_device_name(name);
}

tracker_error_t tracker_get_lowblinkmode(tracker_t* tracker, unsigned int* out) {
    return tracker->get_lowblinkmode(out);
}

tracker_error_t tracker_set_lowblinkmode(tracker_t* tracker, unsigned int mode) {
    return tracker->set_lowblinkmode(mode);
}

tracker_error_t tracker_get_illumination_mode(tracker_t* tracker,
                                              char (*out)[TRACKER_STRING_SIZE]) {
    return tracker->get_illumination_mode(out);
}

tracker_error_t tracker_set_illumination_mode(tracker_t* tracker, const char* mode) {
    return tracker->set_illumination_mode(mode);
}

tracker_error_t tracker_enumerate_illumination_modes(tracker_t* tracker,
                                                     tracker_text_callback_t callback, void* user) {
    return tracker->enumerate_illumination_modes(callback, user);
}

tracker_error_t tracker_get_face_type(tracker_t* tracker, char (*out)[TRACKER_STRING_SIZE]) {
    return tracker->get_face_type(out);
}

tracker_error_t tracker_set_face_type(tracker_t* tracker, const char* face_type) {
    return tracker->set_face_type(face_type);
}

tracker_error_t tracker_enumerate_face_types(tracker_t* tracker, tracker_text_callback_t callback,
                                             void* user) {
    return tracker->enumerate_face_types(callback, user);
}

tracker_error_t tracker_get_geometry_mounting(tracker_t* tracker,
                                              tracker_geometry_mounting_t* out) {
    return tracker->get_geometry_mounting(out);
}

tracker_error_t tracker_enumerate_extensions(tracker_t* tracker,
                                             tracker_extension_callback_t callback, void* user) {
    return tracker->enumerate_extensions(callback, user);
}

// Shares its callback type with tracker_enumerate_extensions, so one callback can serve both; it
// needs the user pointer to know which of the two lists it is being given.
tracker_error_t tracker_enumerate_enabled_extensions(tracker_t* tracker,
                                                     tracker_extension_callback_t callback,
                                                     void* user) {
    return tracker->enumerate_enabled_extensions(callback, user);
}

tracker_error_t tracker_enable_extension(tracker_t* tracker, unsigned int extension) {
    return tracker->enable_extension(extension);
}

// The data pointer is not const, so its type does not promise that the buffer is left unchanged,
// and a string literal or constant table cannot be passed without a cast.
tracker_error_t tracker_send_custom_command(tracker_t* tracker, void* data, size_t size,
                                            tracker_data_callback_t callback, void* user) {
    return tracker->send_custom_command(data, size, callback, user);
}

tracker_error_t tracker_diagnostics_dump_images(tracker_t* tracker, int first, int second) {
    return tracker->diagnostics_dump_images(first, second);
}

tracker_error_t tracker_diagnostics_get_data(tracker_t* tracker, int kind,
                                             tracker_data_callback_t callback, void* user) {
    return tracker->diagnostics_get_data(kind, callback, user);
}

// This layer does not track who holds the transports, so pairing the call with
// tracker_release_transports, on error paths as well, is the caller's task.
tracker_error_t tracker_acquire_transports(tracker_t* tracker, tracker_transports_t* out) {
    return tracker->acquire_transports(out);
}

tracker_error_t tracker_release_transports(tracker_t* tracker) {
    return tracker->release_transports();
}

// The timeout is unsigned and passed on without conversion, so a negative number would turn into a
// very long one: on a system with 64-bit long, -1 becomes 18446744073709551615.
tracker_error_t tracker_wait_for_data(tracker_t* tracker, unsigned long timeout_us,
                                      tracker_time_out_info_t* info,
                                      transport_wait_object_t* extra) {
    return tracker->wait_for_data(timeout_us, info, extra);
}

// Waiting and processing are separate steps: tracker_wait_for_data does not call this function, so
// the caller's loop has to invoke both.
tracker_error_t tracker_process_data(tracker_t* tracker) {
    return tracker->process_data();
}

// Takes a callback and user pointer of the same types as tracker_create. The client pointer is
// passed by value, so the caller's handle stays the same whatever the outcome.
tracker_error_t tracker_reconnect(tracker_t* tracker, tracker_connected_callback_t connected,
                                  void* user) {
    return tracker->reconnect(connected, user);
}

tracker_error_t tracker_power_save_activate(tracker_t* tracker) {
    return tracker->power_save_activate();
}

tracker_error_t tracker_power_save_deactivate(tracker_t* tracker) {
    return tracker->power_save_deactivate();
}

tracker_error_t tracker_remote_wake_activate(tracker_t* tracker) {
    return tracker->remote_wake_activate();
}

tracker_error_t tracker_remote_wake_deactivate(tracker_t* tracker) {
    return tracker->remote_wake_deactivate();
}

tracker_error_t tracker_pause_device(tracker_t* tracker) {
    return tracker->pause_device();
}

tracker_error_t tracker_resume_device(tracker_t* tracker) {
    return tracker->resume_device();
}

tracker_error_t tracker_persistent_file_read(tracker_t* tracker, const char* name,
                                             tracker_data_callback_t callback, void* user) {
    return tracker->persistent_file_read(name, callback, user);
}

// The data pointer is not const, as in tracker_send_custom_command, so a constant buffer needs a
// writable copy. The name and size are passed on without checks.
tracker_error_t tracker_persistent_file_write(tracker_t* tracker, const char* name, void* data,
                                              size_t size) {
    return tracker->persistent_file_write(name, data, size);
}

tracker_error_t tracker_persistent_file_erase(tracker_t* tracker, const char* name) {
    return tracker->persistent_file_erase(name);
}

tracker_error_t tracker_persistent_file_enumerate(tracker_t* tracker,
                                                  tracker_text_callback_t callback, void* user) {
    return tracker->persistent_file_enumerate(callback, user);
}

// The output comes before the key, unlike in the other getters that take an extra input. No size
// accompanies out, so the caller must provide a buffer large enough for whatever the client
// writes.
tracker_error_t tracker_get_configuration_key(tracker_t* tracker, unsigned char* out,
                                              const char* key) {
    return tracker->get_configuration_key(out, key);
}

tracker_error_t tracker_get_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t* out) {
    return tracker->get_enabled_eye(out);
}

tracker_error_t tracker_set_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t eye) {
    return tracker->set_enabled_eye(eye);
}

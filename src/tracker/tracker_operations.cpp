// Tracker operations: one method per request, each following the same cycle (version
// gate, argument checks, wake and lock, build, send and wait, validate, convert) and
// differing only in what its row of the operation table and its conversion say.
// Replies are read from the reply copy area while the connection lock is still held,
// since the next command reuses it.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "tracker/tracker_yrb.h"
#include "yrb/yrb_requests.h"

// Free functions and lambdas in the unnamed namespace have no this, so the macro logs through a
// parameter or capture that must be called t. It stays a macro because __LINE__ has to expand at
// the place of the failure. It is defined again further down for the member functions.
#define LOG_ERROR(error, function) t->logged_error((error), (function), __LINE__)

namespace {

// Timeouts in the table are in microseconds. Rows that need longer write the number out: 10000000
// is 10 s, 15000000 is 15 s and 30000000 is 30 s.
constexpr long kDefault = TRACKER_DEFAULT_TIMEOUT_US;
// Shortens the minimum-version column of the table. A plain 0 there, not V(0), is what marks an
// operation as open to all protocol versions.
constexpr uint32_t V(uint32_t minor) {
    return TRACKER_PROTOCOL_VERSION(minor);
}

}  // namespace

// Indexed by tracker_yrb_op_t.
const tracker_yrb_operation_t tracker_yrb_operations[TRACKER_OP_COUNT] = {
    {"gaze_start", 1220, kDefault, 0, 0},
    {"gaze_stop", 1230, kDefault, 0, 0},
    {"presence_start", 1220, kDefault, 0, 0},
    {"presence_stop", 1230, kDefault, 0, 0},
    {"image_start", 1220, kDefault, 0, 0},
    {"image_stop", 1230, kDefault, 0, 0},
    {"clean_ir_start", 1220, kDefault, 0, 0},
    {"clean_ir_stop", 1230, kDefault, 0, 0},
    {"wearable_start", 1220, kDefault, 0, 0},
    {"wearable_stop", 1230, kDefault, 0, 0},
    {"diagnostics_image_start", 1220, kDefault, 0, 0},
    {"diagnostics_image_stop", 1230, kDefault, 0, 0},
    {"digital_syncport_data_start", 1220, kDefault, 0, 0},
    {"digital_syncport_data_stop", 1230, kDefault, 0, 0},
    {"image_collection_start", 1220, kDefault, 0, 0},
    {"image_collection_stop", 1230, kDefault, 0, 0},
    {"custom_stream_start", 1220, kDefault, 0, 0},
    {"custom_stream_stop", 1230, kDefault, 0, 0},
    {"calibration_start", 1010, kDefault, 0, 0},
    {"calibration_start_ex", 1011, kDefault, 0, 0},
    {"calibration_add_point", 1030, 15000000, 0, 0},
    {"calibration_add_point_3d", 1031, 10000000, V(4), 0},
    {"calibration_add_point_per_eye", 1032, 10000000, V(8), 1},
    {"calibration_remove_point", 1080, kDefault, 0, 0},
    {"calibration_remove_point_3d", 1081, kDefault, V(4), 0},
    {"calibration_remove_point_per_eye", 1080, kDefault, V(8), 0},
    {"calibration_clear", 1060, kDefault, 0, 0},
    {"calibration_compute_and_apply", 1070, 30000000, 0, 0},
    {"calibration_compute_and_apply_per_eye", 1071, 30000000, V(8), 1},
    {"calibration_stop", 1020, kDefault, 0, 0},
    {"calibration_apply", 1110, 15000000, 0, 0},
    {"calibration_retrieve", 1100, 15000000, 0, 1},
    {"get_display_area", 1430, kDefault, 0, 1},
    {"set_display_area", 1440, kDefault, 0, 0},
    {"display_area_writable", 1460, kDefault, V(1), 1},
    {"get_lens_configuration", 1480, kDefault, V(4), 1},
    {"set_lens_configuration", 1470, kDefault, V(4), 0},
    {"lens_configuration_writable", 1485, kDefault, V(4), 1},
    {"get_device_info", 1420, kDefault, 0, 1},
    {"get_device_properties", 1330, kDefault, V(4), 1},
    {"get_device_status", 1490, kDefault, V(4), 1},
    {"get_capabilities", 1350, kDefault, V(7), 1},
    {"get_track_box", 1400, kDefault, 0, 1},
    {"get_geometry_mounting", 2110, kDefault, V(2), 1},
    {"get_configuration_key", 1310, kDefault, 0, 1},
    {"enumerate_stream_types", 1200, kDefault, 0, 1},
    {"enumerate_stream_type_columns", 1210, kDefault, 0, 1},
    {"get_output_frequency", 1610, kDefault, 0, 1},
    {"set_output_frequency", 1620, kDefault, 0, 0},
    {"enumerate_output_frequencies", 1630, kDefault, 0, 1},
    {"get_frequencies", 1650, kDefault, 0, 1},
    {"set_frequencies", 1660, kDefault, 0, 0},
    {"enumerate_frequencies", 1670, kDefault, 0, 1},
    {"get_device_name", 1700, kDefault, 0, 1},
    {"set_device_name", 1710, kDefault, 0, 0},
    {"get_illumination_mode", 2010, kDefault, 0, 1},
    {"set_illumination_mode", 2020, kDefault, 0, 0},
    {"enumerate_illumination_modes", 2030, kDefault, 0, 1},
    {"get_face_type", 3300, kDefault, 0, 1},
    {"set_face_type", 3310, kDefault, 0, 0},
    {"enumerate_face_types", 3320, kDefault, 0, 1},
    {"enable_extension", 1800, kDefault, 0, 0},
    {"enumerate_extensions", 1810, kDefault, 0, 1},
    {"enumerate_enabled_extensions", 1820, kDefault, 0, 1},
    {"get_lowblinkmode", 1920, kDefault, 0, 1},
    {"set_lowblinkmode", 1930, kDefault, 0, 0},
    {"send_custom_command", 5000, 15000000, V(2), 1},
    {"diagnostics_dump_images", 1500, 0, 0, 1},
    {"diagnostics_get_data", 1510, 0, 0, 1},
    {"power_save_activate", 3000, kDefault, V(3), 1},
    {"power_save_deactivate", 3010, kDefault, V(3), 1},
    {"remote_wake_activate", 3040, kDefault, V(3), 1},
    {"remote_wake_deactivate", 3050, kDefault, V(3), 1},
    {"pause_device", 3100, kDefault, V(4), 1},
    {"resume_device", 3100, kDefault, V(4), 1},
    {"persistent_file_read", 3080, kDefault, V(4), 1},
    {"persistent_file_write", 3070, kDefault, V(4), 1},
    {"persistent_file_erase", 3090, kDefault, V(4), 1},
    {"persistent_file_enumerate", 3060, kDefault, V(4), 1},
    {"get_enabled_eye", 3170, kDefault, V(7), 1},
    {"set_enabled_eye", 3160, kDefault, V(7), 0},
};

namespace {

// The lookup is purely positional and unchecked, so the table rows must stand in the same order as
// the enum. A row put in the wrong place would give an operation another one's name, timeout,
// version gate and logging rule. A row left out would still compile and leave a zeroed entry at
// the end.
const tracker_yrb_operation_t& row(tracker_yrb_op_t op) {
    return tracker_yrb_operations[op];
}

// The gate refuses without logging or sending anything.
bool gated(tracker_yrb_t* t, tracker_yrb_op_t op) {
    // A minimum of 0 passes without reading the version. Otherwise the comparison is strict: a row
    // with V(4) refuses a lower version and accepts exactly V(4). The version is loaded before any
    // lock is taken, so callers can be turned away without waiting for a running command.
    return row(op).min_version != 0 && t->protocol_version_.load() < row(op).min_version;
}

// Wake a processing thread that waits with the lock, then take the lock (none on the
// thread running the connected callback, which owns the connection already).
class command_lock {
public:
    command_lock(tracker_yrb_t* t, bool lock_first) : t_(t), mutex_(t->get_mutex()) {
        if (mutex_ == nullptr) {
            transport_signal_raise(t_->wake_signal_);
            return;
        }
        if (lock_first) {
            sif_mutex_lock(mutex_);
            transport_signal_raise(t_->wake_signal_);
            return;
        }
        t_->commands_waiting_.fetch_add(1);
        transport_signal_raise(t_->wake_signal_);
        sif_mutex_lock(mutex_);
        t_->commands_waiting_.fetch_sub(1);
    }
    // A processing thread that stepped back for this command waits on the wake signal;
    // raising it again once the connection is free lets it read at once what arrived
    // after the reply, instead of at the end of its wait.
    ~command_lock() {
        if (mutex_ == nullptr) return;
        sif_mutex_unlock(mutex_);
        transport_signal_raise(t_->wake_signal_);
    }
    command_lock(const command_lock&) = delete;
    command_lock& operator=(const command_lock&) = delete;

private:
    tracker_yrb_t* t_;
    // Null when the constructor took no lock.
    sif_mutex* mutex_;
};

// The consumer for operations that need nothing from the reply. run calls it after the exchange
// has succeeded, so its answer is the final success; a failure has already been returned by then.
struct no_reply {
    tracker_error_t operator()(const yrb_package_t*) const { return TRACKER_ERROR_NO_ERROR; }
};

// The cycle of every operation after its gate and argument checks. build(tid, buffer,
// size) lays the request out; consume(reply) validates and converts it with the lock
// still held. blob_size > 0 grows the send buffer first.
template <typename Build, typename Consume>
tracker_error_t run(tracker_yrb_t* t, tracker_yrb_op_t op, Build build, Consume consume,
                    size_t blob_size = 0, bool lock_first = false) {
    // The row supplies the name for logging, the timeout and the choice of whether a failed
    // exchange is logged. The version gate is not applied here, so a method whose row has a
    // minimum version must call gated itself before run.
    const tracker_yrb_operation_t& r = row(op);
    // Tested before command_lock is created, since that already uses the mutex, the wake signal
    // and the waiting counter of the object.
    if (!t->constructed_) return LOG_ERROR(TRACKER_ERROR_INTERNAL, r.name);
    // Held until run returns. It covers the shared send buffer, the transaction counter, the
    // exchange and the conversion of the reply, so two commands cannot mix their data.
    command_lock lock(t, lock_first);
    // Growth happens under the lock because the buffer is shared by all commands. The extra 1024
    // bytes leave room for what the request carries besides the payload: a blob of 5000 bytes asks
    // for 6024. With blob_size 0 the buffer is used at its present size.
    if (blob_size > 0) {
        // Bounded by the caller's check, so the sum cannot wrap.
        const tracker_error_t grown = t->ensure_send_buffer_size(blob_size + 1024u);
        // Returns before a transaction id is taken and before build is called, so nothing has been
        // sent. The lock is released by the destructor.
        if (grown != TRACKER_ERROR_NO_ERROR) return LOG_ERROR(grown, r.name);
    }
    // Incremented under the lock, so commands running on different threads get different ids.
    const uint32_t tid = ++t->transaction_counter_;
    // The buffer pointer and its size are read from the object here, after any growth, and must
    // not be cached earlier. build gets the full capacity and returns the number of bytes to send.
    const size_t length = build(tid, t->send_buffer_, t->send_buffer_size_);
    yrb_package_t reply;
    // Sends the request and waits for its answer for at most the time given by the row. reply is
    // filled for the consumer and describes data that belongs to the connection.
    const tracker_error_t error =
        t->send_and_retrieve_response(t->send_buffer_, length, &reply, r.timeout_us);
    if (error != TRACKER_ERROR_NO_ERROR) {
        // Rows with logs_failure 0 hand the error back silently and leave reporting to the caller;
        // get_lowblinkmode, for example, logs a failed enable_extension itself. The returned error
        // is the same either way.
        if (r.logs_failure) LOG_ERROR(error, r.name);
        return error;
    }
    // The result is computed before the lock's destructor runs. Callbacks called by a consumer
    // therefore run with the connection lock held: a slow one delays other commands, and pointers
    // into the reply must not be kept after it returns.
    return consume(&reply);
}

// Reply checks: count and types, logged by validation and by the method.
tracker_error_t expect(tracker_yrb_t* t, const yrb_package_t* reply, tracker_yrb_op_t op,
                       std::initializer_list<uint32_t> types) {
    // Holds the expected types as the plain array validate_package takes. The list a caller passes
    // must not be longer than YRB_DEFINITION_MAX_VALUES; the longest one in this file has eight
    // entries, in get_track_box.
    uint32_t list[YRB_DEFINITION_MAX_VALUES];
    int n = 0;
    for (uint32_t type : types) list[n++] = type;
    // Consumers must call expect and return its error before they touch reply->values. The values
    // are unions, and both the index and the member read are justified by the types checked here.
    return t->validate_package(reply, n, list, row(op).name);
}

// Turns anything other than left or right into both, so an out-of-range enum value such as 7 is
// sent as both and is not refused. Left and right are cast directly, which relies on the enum
// using the same numbers as the wire.
uint32_t eye_to_wire(tracker_enabled_eye_t eye) {
    return (eye == TRACKER_ENABLED_EYE_LEFT || eye == TRACKER_ENABLED_EYE_RIGHT)
               ? static_cast<uint32_t>(eye)
               : static_cast<uint32_t>(TRACKER_ENABLED_EYE_BOTH);
}

// Counterpart of eye_to_wire. The wire values 1 and 2 pass through, and others, such as 0 or 9,
// read as both, so an unknown answer does not become an error.
tracker_enabled_eye_t eye_from_wire(uint32_t eye) {
    return (eye == 1 || eye == 2) ? static_cast<tracker_enabled_eye_t>(eye)
                                  : TRACKER_ENABLED_EYE_BOTH;
}

// Copies into a fixed field of size bytes, where size must be at least 1. Longer text is cut
// without an error: with a 64-byte field, 70 characters keep the first 63 plus the terminator.
void copy_text(char* out, size_t size, const char* text) {
    // A null string in a reply becomes an empty one, so the field ends up filled with zeros.
    if (text == nullptr) text = "";
    // strncpy pads the rest of the field with zeros, so nothing of an earlier text remains. It
    // writes no terminator when the text fills the field, which is why the last byte is set
    // afterwards.
    strncpy(out, text, size);
    out[size - 1] = '\0';
}

// Reads the point member of the union, so the value must already have been checked as
// YRB_VALUE_POINT3D.
tracker_point3d_t point_of(const yrb_value_t& v) {
    tracker_point3d_t p = {v.value.point3d.x, v.value.point3d.y, v.value.point3d.z};
    return p;
}

// The request builders take a point as three floats in the order x, y, z. The caller owns the
// array.
void point_array(const tracker_point3d_t& p, float out[3]) {
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
}

// "true" -> 1, "false" -> 0, anything else -1.
int boolean_text(const char* text) {
    // The match is exact and case sensitive: "True" and "1" both give -1. text must not be null.
    if (strcmp(text, "true") == 0) return 1;
    if (strcmp(text, "false") == 0) return 0;
    return -1;
}

// op selects the table row and kind the stream that is asked for. The two are passed separately
// and nothing compares them, so a caller has to keep them in step.
tracker_error_t stream_start(tracker_yrb_t* t, tracker_yrb_op_t op, yrb_stream_kind_t kind) {
    return run(
        t, op,
        [kind](uint32_t tid, void* buffer, size_t size) {
            return yrb_xds_subscribe(tid, kind, nullptr, 0, buffer, size);
        },
        no_reply());
}

// Sends the request whether or not the stream was started, since no list of running streams is
// kept here. The tracker's answer decides the result.
tracker_error_t stream_stop(tracker_yrb_t* t, tracker_yrb_op_t op, yrb_stream_kind_t kind) {
    return run(
        t, op,
        [kind](uint32_t tid, void* buffer, size_t size) {
            return yrb_xds_unsubscribe(tid, kind, buffer, size);
        },
        no_reply());
}

// Operations without fields and without a reply.
template <typename Builder>
tracker_error_t simple(tracker_yrb_t* t, tracker_yrb_op_t op, Builder builder) {
    // builder is a plain request function taking the id, buffer and size. There is no version
    // check here, so methods with a gated row test it before calling.
    return run(
        t, op,
        [builder](uint32_t tid, void* buffer, size_t size) { return builder(tid, buffer, size); },
        no_reply());
}

// A reply of one string, into a 64-byte field.
template <typename Builder>
tracker_error_t get_text(tracker_yrb_t* t, tracker_yrb_op_t op, char (*out)[TRACKER_STRING_SIZE],
                         Builder builder) {
    // Checked before run, so a null target costs neither a lock nor a request. get_device_name,
    // get_illumination_mode and get_face_type rely on this test and have none of their own.
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return run(
        t, op,
        [builder](uint32_t tid, void* buffer, size_t size) {
            // Builders of requests that return values take one more argument, which is passed as
            // null throughout this file. The expected types are listed in the expect call instead.
            return builder(tid, buffer, size, nullptr);
        },
        [t, op, out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_STRING});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            // out is written after validation has succeeded, so it keeps its old content on an
            // error. Its type, a pointer to an array of TRACKER_STRING_SIZE characters, fixes the
            // field size at compile time.
            copy_text(*out, TRACKER_STRING_SIZE, reply->values[0].value.str);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// A reply of a string vector, one callback per string (a null callback only checks).
template <typename Builder>
tracker_error_t enumerate_texts(tracker_yrb_t* t, tracker_yrb_op_t op,
                                tracker_text_callback_t callback, void* user, Builder builder) {
    // The callback is not refused when null. enumerate_illumination_modes and enumerate_face_types
    // test it themselves, while persistent_file_enumerate lets null through.
    return run(
        t, op,
        [builder](uint32_t tid, void* buffer, size_t size) {
            return builder(tid, buffer, size, nullptr);
        },
        [t, op, callback, user](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_STRING_VECTOR});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            // Placed after validation, so a call without a callback still reports a malformed
            // reply.
            if (callback == nullptr) return TRACKER_ERROR_NO_ERROR;
            const yrb_value_t& v = reply->values[0];
            // Strings are delivered in reply order. An empty vector gives no callback and still
            // counts as success.
            for (uint32_t i = 0; i < v.value.strings.count; ++i) {
                // The text lies in the reply, so the callback must copy it if it needs it later. A
                // null entry is delivered as an empty string so that callbacks need not test for
                // null.
                const char* text = v.value.strings.items[i];
                callback(text != nullptr ? text : "", user);
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

// A reply of one u32.
template <typename Builder>
tracker_error_t get_u32(tracker_yrb_t* t, tracker_yrb_op_t op, uint32_t* out, Builder builder) {
    // out is not tested here; the three methods that use this helper check it first. It is written
    // after the reply has passed validation.
    return run(
        t, op,
        [builder](uint32_t tid, void* buffer, size_t size) {
            return builder(tid, buffer, size, nullptr);
        },
        [t, op, out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_U32});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            *out = reply->values[0].value.u32;
            return TRACKER_ERROR_NO_ERROR;
        });
}

// A reply of one blob, handed to the callback once.
template <typename Build>
tracker_error_t get_blob(tracker_yrb_t* t, tracker_yrb_op_t op, tracker_data_callback_t callback,
                         void* user, Build build, size_t blob_size = 0) {
    // callback must not be null, which the methods using this helper ensure. blob_size concerns
    // the request and not the reply: it is non-zero when the request itself carries a payload, as
    // in send_custom_command.
    return run(
        t, op, build,
        [t, op, callback, user](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_BLOB});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            const yrb_value_t& v = reply->values[0];
            // Passes a pointer straight into the reply and makes no copy, so the data is valid
            // during the callback and has to be copied to outlive it. A blob of length 0 still
            // leads to one call.
            callback(v.value.blob.data, static_cast<size_t>(v.value.blob.length), user);
            return TRACKER_ERROR_NO_ERROR;
        },
        blob_size);
}

// Serves both extension listings. enabled chooses the request, and the reply of either has the
// same type and is converted the same way.
tracker_error_t extensions(tracker_yrb_t* t, tracker_yrb_op_t op,
                           tracker_extension_callback_t callback, void* user, bool enabled) {
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return run(
        t, op,
        [enabled](uint32_t tid, void* buffer, size_t size) {
            return enabled ? yrb_extension_enumerate_enabled(tid, buffer, size, nullptr)
                           : yrb_extension_enumerate_available(tid, buffer, size, nullptr);
        },
        [t, op, callback, user](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_EXTENSION_LIST});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            const yrb_value_t& v = reply->values[0];
            for (uint32_t i = 0; i < v.value.extensions.count; ++i) {
                const yrb_extension_entry_t& e = v.value.extensions.items[i];
                // A fresh record is built for each entry and lives on the stack. The callback gets
                // its address and must copy the record to keep it.
                tracker_extension_t out;
                // Clears the record first, so a field the conversion does not set reaches the
                // callback as zero and not as stack content.
                memset(&out, 0, sizeof(out));
                out.first_word = e.first_word;
                out.second_word = e.second_word;
                copy_text(out.name, sizeof(out.name), e.name);
                out.third_word = e.third_word;
                callback(&out, user);
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

// Caller blobs are bounded before any size arithmetic.
bool blob_too_large(size_t size) {
    // The limit itself is still accepted; one byte more is refused. Methods that send a caller's
    // blob must call this before run, which adds 1024 to the size without a test of its own.
    return size > TRACKER_MAX_SEND_BLOB;
}

}  // namespace

#undef LOG_ERROR
// Member functions log through their own this, so the prefix is dropped. Lambdas that captured the
// connection as t write t->LOG_ERROR, which expands to t->logged_error. With the first definition
// that would expand to t->t->logged_error and fail to compile.
#define LOG_ERROR(error, function) logged_error((error), (function), __LINE__)

// ---- streams ----

tracker_error_t tracker_yrb_t::gaze_start() {
    // In the start and stop pairs below, both methods name the same stream kind and differ in the
    // operation. A new stream needs two table rows, their two enum entries and one kind.
    return stream_start(this, TRACKER_OP_GAZE_START, YRB_STREAM_GAZE);
}
tracker_error_t tracker_yrb_t::gaze_stop() {
    return stream_stop(this, TRACKER_OP_GAZE_STOP, YRB_STREAM_GAZE);
}
tracker_error_t tracker_yrb_t::presence_start() {
    return stream_start(this, TRACKER_OP_PRESENCE_START, YRB_STREAM_PRESENCE);
}
tracker_error_t tracker_yrb_t::presence_stop() {
    return stream_stop(this, TRACKER_OP_PRESENCE_STOP, YRB_STREAM_PRESENCE);
}
tracker_error_t tracker_yrb_t::image_start() {
    return stream_start(this, TRACKER_OP_IMAGE_START, YRB_STREAM_IMAGE);
}
tracker_error_t tracker_yrb_t::image_stop() {
    return stream_stop(this, TRACKER_OP_IMAGE_STOP, YRB_STREAM_IMAGE);
}
tracker_error_t tracker_yrb_t::clean_ir_start() {
    return stream_start(this, TRACKER_OP_CLEAN_IR_START, YRB_STREAM_CLEAN_IR);
}
tracker_error_t tracker_yrb_t::clean_ir_stop() {
    return stream_stop(this, TRACKER_OP_CLEAN_IR_STOP, YRB_STREAM_CLEAN_IR);
}
tracker_error_t tracker_yrb_t::wearable_start() {
    return stream_start(this, TRACKER_OP_WEARABLE_START, YRB_STREAM_WEARABLE);
}
tracker_error_t tracker_yrb_t::wearable_stop() {
    return stream_stop(this, TRACKER_OP_WEARABLE_STOP, YRB_STREAM_WEARABLE);
}
tracker_error_t tracker_yrb_t::diagnostics_image_start() {
    return stream_start(this, TRACKER_OP_DIAGNOSTICS_IMAGE_START, YRB_STREAM_DIAGNOSTICS_IMAGE);
}
tracker_error_t tracker_yrb_t::diagnostics_image_stop() {
    return stream_stop(this, TRACKER_OP_DIAGNOSTICS_IMAGE_STOP, YRB_STREAM_DIAGNOSTICS_IMAGE);
}
tracker_error_t tracker_yrb_t::digital_syncport_data_start() {
    return stream_start(this, TRACKER_OP_DIGITAL_SYNCPORT_DATA_START, YRB_STREAM_DIGITAL_SYNCPORT);
}
tracker_error_t tracker_yrb_t::digital_syncport_data_stop() {
    return stream_stop(this, TRACKER_OP_DIGITAL_SYNCPORT_DATA_STOP, YRB_STREAM_DIGITAL_SYNCPORT);
}
// Head pose is computed by the kv5 module from camera images, not by the tracker.
tracker_error_t tracker_yrb_t::head_pose_start() {
    // The same answer that a failed version gate gives, so callers can handle both cases alike.
    // Nothing is sent or logged, and no lock is taken.
    return TRACKER_ERROR_NOT_SUPPORTED;
}
tracker_error_t tracker_yrb_t::head_pose_stop() {
    return TRACKER_ERROR_NOT_SUPPORTED;
}
tracker_error_t tracker_yrb_t::image_collection_start() {
    return stream_start(this, TRACKER_OP_IMAGE_COLLECTION_START, YRB_STREAM_IMAGE_COLLECTION);
}
tracker_error_t tracker_yrb_t::image_collection_stop() {
    return stream_stop(this, TRACKER_OP_IMAGE_COLLECTION_STOP, YRB_STREAM_IMAGE_COLLECTION);
}
tracker_error_t tracker_yrb_t::custom_stream_start() {
    return stream_start(this, TRACKER_OP_CUSTOM_STREAM_START, YRB_STREAM_CUSTOM);
}
tracker_error_t tracker_yrb_t::custom_stream_stop() {
    return stream_stop(this, TRACKER_OP_CUSTOM_STREAM_STOP, YRB_STREAM_CUSTOM);
}

// ---- calibration ----

tracker_error_t tracker_yrb_t::calibration_start() {
    // The row has no minimum version and does not log a failed exchange, so the caller sees the
    // error in the return value alone.
    return simple(this, TRACKER_OP_CALIBRATION_START, yrb_calibration_start);
}

// An eye outside left and right starts calibration for both eyes, as eye_to_wire maps it. The
// conversion is done before run, so the lambda carries a ready wire value.
tracker_error_t tracker_yrb_t::calibration_start_ex(tracker_enabled_eye_t eye) {
    const uint32_t wire = eye_to_wire(eye);
    return run(
        this, TRACKER_OP_CALIBRATION_START_EX,
        [wire](uint32_t tid, void* buffer, size_t size) {
            return yrb_calibration_start_enabled_eye(tid, wire, buffer, size);
        },
        no_reply());
}

// Always asks for both eyes; calibration_add_point_per_eye takes a choice. The coordinates are
// passed on without a range check. Its row allows 15 s for the answer.
tracker_error_t tracker_yrb_t::calibration_add_point(float x, float y) {
    return run(
        this, TRACKER_OP_CALIBRATION_ADD_POINT,
        [x, y](uint32_t tid, void* buffer, size_t size) {
            return yrb_calibration_add_point(tid, x, y, TRACKER_ENABLED_EYE_BOTH, buffer, size);
        },
        no_reply());
}

// Same cycle as the 2D version with a third coordinate, but gated at V(4) and with a 10 s limit in
// its row.
tracker_error_t tracker_yrb_t::calibration_add_point_3d(float x, float y, float z) {
    if (gated(this, TRACKER_OP_CALIBRATION_ADD_POINT_3D)) return TRACKER_ERROR_NOT_SUPPORTED;
    return run(
        this, TRACKER_OP_CALIBRATION_ADD_POINT_3D,
        [x, y, z](uint32_t tid, void* buffer, size_t size) {
            return yrb_calibration_add_point_3d(tid, x, y, z, TRACKER_ENABLED_EYE_BOTH, buffer,
                                                size);
        },
        no_reply());
}

tracker_error_t tracker_yrb_t::calibration_add_point_per_eye(float x, float y,
                                                             tracker_enabled_eye_t eye,
                                                             tracker_enabled_eye_t* eye_out) {
    // op is a const set from a constant, so the lambdas below can use its value without capturing
    // it. If it were computed at run time, each of them would have to capture it. Most methods
    // with a reply conversion rely on this.
    const tracker_yrb_op_t op = TRACKER_OP_CALIBRATION_ADD_POINT_PER_EYE;
    // The gate comes before the null check, so a tracker below V(8) answers not supported even
    // when eye_out is null.
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (eye_out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    const uint32_t wire = eye_to_wire(eye);
    // A copy of this under the name t, for the lambda to capture and hand to expect, which takes
    // the connection as an ordinary pointer.
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [x, y, wire](uint32_t tid, void* buffer, size_t size) {
            return yrb_calibration_add_point_per_eye(tid, x, y, wire, buffer, size, nullptr);
        },
        [t, eye_out](const yrb_package_t* reply) {
            // The reply is one number naming an eye. It is converted with eye_from_wire, so values
            // other than 1 and 2 come back as both, and eye_out stays untouched when validation
            // fails.
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_U32});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            *eye_out = eye_from_wire(reply->values[0].value.u32);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// Names the point by its coordinates, which are sent for both eyes exactly as given. Whether such
// a point exists is not tested here.
tracker_error_t tracker_yrb_t::calibration_remove_point(float x, float y) {
    return run(
        this, TRACKER_OP_CALIBRATION_REMOVE_POINT,
        [x, y](uint32_t tid, void* buffer, size_t size) {
            return yrb_calibration_remove_point(tid, x, y, TRACKER_ENABLED_EYE_BOTH, buffer, size);
        },
        no_reply());
}

// Needs V(4), like calibration_add_point_3d, so both 3D calls are refused on the same trackers.
tracker_error_t tracker_yrb_t::calibration_remove_point_3d(float x, float y, float z) {
    if (gated(this, TRACKER_OP_CALIBRATION_REMOVE_POINT_3D)) return TRACKER_ERROR_NOT_SUPPORTED;
    return run(
        this, TRACKER_OP_CALIBRATION_REMOVE_POINT_3D,
        [x, y, z](uint32_t tid, void* buffer, size_t size) {
            return yrb_calibration_remove_point_3d(tid, x, y, z, TRACKER_ENABLED_EYE_BOTH, buffer,
                                                   size);
        },
        no_reply());
}

// Uses the same request builder as calibration_remove_point and differs in the eye it passes. The
// V(8) gate keeps the per-eye choice from being sent to an older tracker.
tracker_error_t tracker_yrb_t::calibration_remove_point_per_eye(float x, float y,
                                                                tracker_enabled_eye_t eye) {
    if (gated(this, TRACKER_OP_CALIBRATION_REMOVE_POINT_PER_EYE))
        return TRACKER_ERROR_NOT_SUPPORTED;
    const uint32_t wire = eye_to_wire(eye);
    return run(
        this, TRACKER_OP_CALIBRATION_REMOVE_POINT_PER_EYE,
        [x, y, wire](uint32_t tid, void* buffer, size_t size) {
            return yrb_calibration_remove_point(tid, x, y, wire, buffer, size);
        },
        no_reply());
}

tracker_error_t tracker_yrb_t::calibration_clear() {
    return simple(this, TRACKER_OP_CALIBRATION_CLEAR, yrb_calibration_clear);
}

// The row allows 30 s for the answer. The connection lock is held for that whole time, so other
// commands on this connection wait for it.
tracker_error_t tracker_yrb_t::calibration_compute_and_apply() {
    return simple(this, TRACKER_OP_CALIBRATION_COMPUTE_AND_APPLY,
                  yrb_calibration_calculate_and_set);
}

// Differs from calibration_compute_and_apply in that the reply carries a value: one number,
// returned through eye_from_wire. It has the same 30 s limit but is gated at V(8), and its row
// logs a failed exchange.
tracker_error_t tracker_yrb_t::calibration_compute_and_apply_per_eye(
    tracker_enabled_eye_t* eye_out) {
    const tracker_yrb_op_t op = TRACKER_OP_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (eye_out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_calibration_calculate_and_set_per_eye(tid, buffer, size, nullptr);
        },
        [t, eye_out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_U32});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            *eye_out = eye_from_wire(reply->values[0].value.u32);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_yrb_t::calibration_stop() {
    return simple(this, TRACKER_OP_CALIBRATION_STOP, yrb_calibration_stop);
}

// data is read while the request is built, inside run, so it has to stay valid just until this
// method returns. A size of 0 is not refused and leaves the send buffer as it is.
tracker_error_t tracker_yrb_t::calibration_apply(const void* data, size_t size) {
    const tracker_yrb_op_t op = TRACKER_OP_CALIBRATION_APPLY;
    if (data == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    if (blob_too_large(size)) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    tracker_yrb_t* t = this;
    // Starts as true so that an early return from run, before the builder was called, is not
    // mistaken for a failed build. In that case the error of run is returned.
    bool built = true;
    const tracker_error_t error = run(
        this, op,
        [data, size, &built](uint32_t tid, void* buffer, size_t capacity) {
            const size_t n =
                yrb_calibration_set_data(tid, data, static_cast<uint32_t>(size), buffer, capacity);
            // The builder reports failure as a length of 0. run has no separate path for that, so
            // the lambda notes it in this captured flag for use after run returns.
            built = n != 0;
            return n;
        },
        no_reply(), size);
    // A failed build is reported as an internal error whatever run returned. The test must stay
    // ahead of the return below, or the cause would be lost.
    if (!built) return t->LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return error;
}

// The callback gets the calibration data once, while the connection lock is held, and must copy
// what it wants to keep. It is not called at all when the exchange or the validation fails.
tracker_error_t tracker_yrb_t::calibration_retrieve(tracker_data_callback_t callback, void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_CALIBRATION_RETRIEVE;
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return get_blob(this, op, callback, user, [](uint32_t tid, void* buffer, size_t size) {
        return yrb_calibration_get_data(tid, buffer, size, nullptr);
    });
}

// ---- display area, lens, track box, mounting ----

tracker_error_t tracker_yrb_t::get_display_area(tracker_display_area_t* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_DISPLAY_AREA;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_xconfig_get(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            // Three points, in the order top left, top right, bottom left. All have the same type,
            // so validation would not notice two swapped indices below; set_display_area sends
            // them in the same order.
            const tracker_error_t bad =
                expect(t, reply, op, {YRB_VALUE_POINT3D, YRB_VALUE_POINT3D, YRB_VALUE_POINT3D});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            out->top_left = point_of(reply->values[0]);
            out->top_right = point_of(reply->values[1]);
            out->bottom_left = point_of(reply->values[2]);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// The area is converted to plain float arrays before run. Its coordinates are not tested for
// plausibility here, so the tracker's answer decides.
tracker_error_t tracker_yrb_t::set_display_area(const tracker_display_area_t* area) {
    const tracker_yrb_op_t op = TRACKER_OP_SET_DISPLAY_AREA;
    if (area == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    float tl[3], tr[3], bl[3];
    point_array(area->top_left, tl);
    point_array(area->top_right, tr);
    point_array(area->bottom_left, bl);
    // The lambda captures the three arrays by reference. That holds because run calls it before
    // returning and does not store it.
    return run(
        this, op,
        [&](uint32_t tid, void* buffer, size_t size) {
            return yrb_xconfig_set(tid, tl, tr, bl, buffer, size);
        },
        no_reply());
}

// The gate is tested first, then the pointer, and get_u32 relies on that second test. It takes a
// uint32_t pointer, so unsigned int has to be the same type as uint32_t on the platforms built
// for.
tracker_error_t tracker_yrb_t::display_area_writable(unsigned int* out) {
    const tracker_yrb_op_t op = TRACKER_OP_DISPLAY_AREA_WRITABLE;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return get_u32(this, op, out, yrb_info_xconfig_get_writable);
}

// The two points come back in reply order, the first value into first and the second into second.
// On failure out is left as it was.
tracker_error_t tracker_yrb_t::get_lens_configuration(tracker_lens_configuration_t* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_LENS_CONFIGURATION;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_lens_configuration_get(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            const tracker_error_t bad =
                expect(t, reply, op, {YRB_VALUE_POINT3D, YRB_VALUE_POINT3D});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            out->first = point_of(reply->values[0]);
            out->second = point_of(reply->values[1]);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// Sends the points in the order in which get_lens_configuration reads them, so a configuration
// that was read can be passed back unchanged.
tracker_error_t tracker_yrb_t::set_lens_configuration(
    const tracker_lens_configuration_t* configuration) {
    const tracker_yrb_op_t op = TRACKER_OP_SET_LENS_CONFIGURATION;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (configuration == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    float first[3], second[3];
    point_array(configuration->first, first);
    point_array(configuration->second, second);
    return run(
        this, op,
        [&](uint32_t tid, void* buffer, size_t size) {
            return yrb_lens_configuration_set(tid, first, second, buffer, size);
        },
        no_reply());
}

// The same pattern as display_area_writable with its own request, but gated at V(4) where that one
// needs V(1).
tracker_error_t tracker_yrb_t::lens_configuration_writable(unsigned int* out) {
    const tracker_yrb_op_t op = TRACKER_OP_LENS_CONFIGURATION_WRITABLE;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return get_u32(this, op, out, yrb_info_lens_configuration_get_writable);
}

// Has no version gate. The corners are stored in the order they arrive, without sorting or naming
// them, so their meaning rests on the position in the reply.
tracker_error_t tracker_yrb_t::get_track_box(tracker_track_box_t* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_TRACK_BOX;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_info_get_head_movement_box(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(
                t, reply, op,
                {YRB_VALUE_POINT3D, YRB_VALUE_POINT3D, YRB_VALUE_POINT3D, YRB_VALUE_POINT3D,
                 YRB_VALUE_POINT3D, YRB_VALUE_POINT3D, YRB_VALUE_POINT3D, YRB_VALUE_POINT3D});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            // The bound of 8 matches the eight types listed above. If one changes, the other and
            // the size of the points array have to change too.
            for (int i = 0; i < 8; ++i) out->points[i] = point_of(reply->values[i]);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_yrb_t::get_geometry_mounting(tracker_geometry_mounting_t* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_GEOMETRY_MOUNTING;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_geometry_mounting_get(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            // A mixed reply: one integer, two floats, two points. The list and the indices below
            // belong together, because each value is read through the union member that its
            // position in this list has confirmed.
            const tracker_error_t bad = expect(t, reply, op,
                                               {YRB_VALUE_U32, YRB_VALUE_FLOAT, YRB_VALUE_FLOAT,
                                                YRB_VALUE_POINT3D, YRB_VALUE_POINT3D});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            out->kind = reply->values[0].value.u32;
            out->first_value = reply->values[1].value.f32;
            out->second_value = reply->values[2].value.f32;
            out->first_point = point_of(reply->values[3]);
            out->second_point = point_of(reply->values[4]);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// ---- device information, properties, status, capabilities, configuration ----

tracker_error_t tracker_yrb_t::get_device_info(tracker_device_info_t* out) {
    // Fills the four texts of the record after the whole reply has been validated, so a bad reply
    // changes none of them.
    const tracker_yrb_op_t op = TRACKER_OP_GET_DEVICE_INFO;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_info_get_unit_information(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            const tracker_error_t bad =
                expect(t, reply, op,
                       {YRB_VALUE_STRING, YRB_VALUE_STRING, YRB_VALUE_STRING, YRB_VALUE_STRING});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            // sizeof works here because the fields are arrays; turning one into a pointer would
            // cut the text to the size of a pointer. All four values are strings, so validation
            // cannot catch a wrong index.
            copy_text(out->serial_number, sizeof(out->serial_number), reply->values[0].value.str);
            copy_text(out->model, sizeof(out->model), reply->values[1].value.str);
            copy_text(out->generation, sizeof(out->generation), reply->values[2].value.str);
            copy_text(out->firmware_version, sizeof(out->firmware_version),
                      reply->values[3].value.str);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// Reads a list of numbered keys, each with a text value, into a record with one value and one
// presence flag per known key. Keys may come in any order and may be missing.
tracker_error_t tracker_yrb_t::get_device_properties(tracker_device_properties_t* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_DEVICE_PROPERTIES;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_config_get_properties(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_KEYVALUE_PAIRS});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            // Clears the presence flags but not the values, so a value may be read only when its
            // flag is 1. The field of a missing key still holds whatever the caller had there.
            out->key0_present = out->key1_present = out->key3_present = out->key4_present =
                out->key5_present = 0;
            const yrb_value_t& v = reply->values[0];
            // When a key appears twice, the later entry overwrites the earlier one.
            for (uint32_t i = 0; i < v.value.keyvalues.count; ++i) {
                const yrb_keyvalue_entry_t& e = v.value.keyvalues.items[i];
                switch (e.key) {
                    case 0:
                        copy_text(out->key0, sizeof(out->key0), e.value);
                        out->key0_present = 1;
                        break;
                    case 3:
                        copy_text(out->key3, sizeof(out->key3), e.value);
                        out->key3_present = 1;
                        break;
                    case 4:
                        copy_text(out->key4, sizeof(out->key4), e.value);
                        out->key4_present = 1;
                        break;
                    case 1:
                    // Keys 1 and 5 hold booleans as text and share the parsing: "true" stores 1
                    // and "false" stores 0.
                    case 5: {
                        const int b = boolean_text(e.value);
                        // A text that is neither makes the whole call fail in the middle of the
                        // loop. Entries handled before it are already stored, so out is complete
                        // only when the call succeeds.
                        if (b < 0) return t->LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
                        if (e.key == 1) {
                            out->key1 = static_cast<uint32_t>(b);
                            out->key1_present = 1;
                        } else {
                            out->key5 = static_cast<uint32_t>(b);
                            out->key5_present = 1;
                        }
                        break;
                    }
                    // Other keys, such as 2, are skipped without an error, so a tracker that
                    // reports more keys than this code knows can still be read.
                    default:
                        break;
                }
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

// Works on the same kind of key list as get_device_properties, but most keys are booleans. The
// switch chooses the target fields for those, and one shared piece of code after it parses and
// stores them.
tracker_error_t tracker_yrb_t::get_device_status(tracker_device_status_t* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_DEVICE_STATUS;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_info_get_status(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_KEYVALUE_PAIRS});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            const yrb_value_t& v = reply->values[0];
            for (uint32_t i = 0; i < v.value.keyvalues.count; ++i) {
                const yrb_keyvalue_entry_t& e = v.value.keyvalues.items[i];
                // Both pointers are set together or not at all. Cases that set them end in break
                // and go on to the boolean parsing; cases that finish their own work use continue,
                // which skips it and moves to the next entry.
                uint32_t* value = nullptr;
                uint32_t* present = nullptr;
                switch (e.key) {
                    case 0:
                        value = &out->key0;
                        present = &out->key0_present;
                        break;
                    case 1:
                        value = &out->key1;
                        present = &out->key1_present;
                        break;
                    case 2:
                        value = &out->key2;
                        present = &out->key2_present;
                        break;
                    case 3:
                        value = &out->key3;
                        present = &out->key3_present;
                        break;
                    case 8:
                        value = &out->key8;
                        present = &out->key8_present;
                        break;
                    // Leaves the pointers null on purpose but still uses break, so its text must
                    // be "true" or "false" like the others.
                    case 4:
                        break;
                    case 7:
                        // Base 0 lets the prefix choose the number system: "25" gives 25, "0x10"
                        // gives 16 and "010" gives 8.
                        out->key7 = static_cast<uint32_t>(strtoul(e.value, nullptr, 0));
                        out->key7_present = 1;
                        continue;
                    case 5:
                        copy_text(out->key5, sizeof(out->key5), e.value);
                        out->key5_present = 1;
                        continue;
                    case 6:
                        copy_text(out->key6, sizeof(out->key6), e.value);
                        out->key6_present = 1;
                        continue;
                    // Unknown keys must leave with continue. With break they would reach the
                    // boolean test, and a text such as "abc" would make the whole call fail.
                    default:
                        continue;
                }
                const int b = boolean_text(e.value);
                // Fails the call at the first bad boolean. Fields from earlier entries have
                // already been written by then.
                if (b < 0) return t->LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
                if (value != nullptr) {  // key 4 is checked but not kept
                    *value = static_cast<uint32_t>(b);
                    *present = 1;
                }
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_yrb_t::get_capabilities(tracker_capabilities_t* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_CAPABILITIES;
    // Here the null test comes before the gate and returns without logging, so a null pointer
    // gives invalid parameter on any protocol version.
    if (out == nullptr) return TRACKER_ERROR_INVALID_PARAMETER;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_get_capabilities(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_KEYVALUE_LIST});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            // Clearing everything first makes a capability that the tracker does not list read as
            // 0. There are no presence flags here, so missing and false look the same to the
            // caller.
            memset(out->flags, 0, sizeof(out->flags));
            const yrb_value_t& v = reply->values[0];
            for (uint32_t i = 0; i < v.value.keyvalues.count; ++i) {
                const yrb_keyvalue_entry_t& e = v.value.keyvalues.items[i];
                // The key comes from the reply and is used as an array index, so it is bounded
                // first. Keys at or above TRACKER_CAPABILITY_COUNT are ignored.
                if (e.key < TRACKER_CAPABILITY_COUNT) {
                    // Exactly "true" gives 1 and any other text gives 0. Unlike the boolean keys
                    // of the status and the properties, an odd text does not fail the call.
                    out->flags[e.key] = strcmp(e.value, "true") == 0 ? 1u : 0u;
                }
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

// out must point to at least TRACKER_CONFIGURATION_KEY_SIZE writable bytes, since no length is
// passed and none can be checked.
tracker_error_t tracker_yrb_t::get_configuration_key(unsigned char* out, const char* key) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_CONFIGURATION_KEY;
    if (out == nullptr || key == nullptr) {
        return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    }
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [key](uint32_t tid, void* buffer, size_t size) {
            return yrb_config_get_key(tid, key, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_CONFKEY_VALUE});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            // Copies a fixed number of bytes, not a text, so no terminator is added and zero bytes
            // inside are kept.
            memcpy(out, reply->values[0].value.raw, TRACKER_CONFIGURATION_KEY_SIZE);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// Calls back once per stream type, with the wire kind already translated to the public stream id.
// An empty list succeeds without a call.
tracker_error_t tracker_yrb_t::enumerate_stream_types(tracker_stream_type_callback_t callback,
                                                      void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_ENUMERATE_STREAM_TYPES;
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_xds_enumerate_stream_types(tid, buffer, size, nullptr);
        },
        [t, callback, user](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_STREAM_TYPE_LIST});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            const yrb_value_t& v = reply->values[0];
            for (uint32_t i = 0; i < v.value.stream_types.count; ++i) {
                const yrb_stream_type_entry_t& e = v.value.stream_types.items[i];
                // Rebuilt and cleared for each entry on the stack. The callback gets its address
                // and must copy the record if it is needed later.
                tracker_stream_type_t type;
                memset(&type, 0, sizeof(type));
                type.stream = tracker_stream_id_from_yrb_kind(e.stream_kind);
                type.number = e.second_word;
                copy_text(type.first_name, sizeof(type.first_name), e.first_name);
                copy_text(type.second_name, sizeof(type.second_name), e.second_name);
                callback(&type, user);
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_yrb_t::enumerate_stream_type_columns(
    tracker_stream_id_t stream, tracker_stream_type_column_callback_t callback, void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_ENUMERATE_STREAM_TYPE_COLUMNS;
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    // Translates the public id to the wire kind, the opposite direction to enumerate_stream_types.
    // It is done before run, so the lock is not held for it.
    const yrb_stream_kind_t kind = tracker_stream_id_to_yrb_kind(stream);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [kind](uint32_t tid, void* buffer, size_t size) {
            return yrb_xds_enumerate_stream_type_columns(tid, kind, buffer, size, nullptr);
        },
        [t, callback, user](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_STREAM_COLUMN_LIST});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            const yrb_value_t& v = reply->values[0];
            for (uint32_t i = 0; i < v.value.stream_columns.count; ++i) {
                const yrb_stream_column_entry_t& e = v.value.stream_columns.items[i];
                // One record per column, cleared first and valid during the callback. The two
                // names are cut to the field sizes by copy_text.
                tracker_stream_type_column_t column;
                memset(&column, 0, sizeof(column));
                column.first_word = e.first_word;
                column.second_word = e.second_word;
                column.third_word = e.third_word;
                copy_text(column.first_name, sizeof(column.first_name), e.first_name);
                copy_text(column.second_name, sizeof(column.second_name), e.second_name);
                callback(&column, user);
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

// ---- frequencies ----

tracker_error_t tracker_yrb_t::get_output_frequency(float* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_OUTPUT_FREQUENCY;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_framerate_get(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_FLOAT});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            *out = reply->values[0].value.f32;
            return TRACKER_ERROR_NO_ERROR;
        });
}

// The value is sent as given, with no range test and no comparison with the list from
// enumerate_output_frequencies. A refusal comes back as the error of the exchange, which this row
// does not log.
tracker_error_t tracker_yrb_t::set_output_frequency(float frequency) {
    return run(
        this, TRACKER_OP_SET_OUTPUT_FREQUENCY,
        [frequency](uint32_t tid, void* buffer, size_t size) {
            return yrb_framerate_set(tid, frequency, buffer, size);
        },
        no_reply());
}

tracker_error_t tracker_yrb_t::enumerate_output_frequencies(tracker_float_callback_t callback,
                                                            void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_ENUMERATE_OUTPUT_FREQUENCIES;
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_framerate_enumerate(tid, buffer, size, nullptr);
        },
        [t, callback, user](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_FLOAT_VECTOR});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            const yrb_value_t& v = reply->values[0];
            // One call per value, in reply order, with the value passed by copy, so the callback
            // may keep it.
            for (uint32_t i = 0; i < v.value.floats.count; ++i)
                callback(v.value.floats.items[i], user);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// The pair travels in the reverse order of the caller's (first, second).
tracker_error_t tracker_yrb_t::get_frequencies(unsigned int* first, unsigned int* second) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_FREQUENCIES;
    // Both targets are required, even if the caller wants one of the two numbers, because the
    // conversion writes them together.
    if (first == nullptr || second == nullptr) {
        return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    }
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_frequencies_get(tid, buffer, size, nullptr);
        },
        [t, first, second](const yrb_package_t* reply) {
            // The pair is one value of the reply, not two. A wire pair of (120, 60) gives the
            // caller first 60 and second 120.
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_U32_PAIR});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            *first = reply->values[0].value.pair.second;
            *second = reply->values[0].value.pair.first;
            return TRACKER_ERROR_NO_ERROR;
        });
}

// Swaps on the way out as get_frequencies does on the way in: set_frequencies(60, 120) sends 120
// and then 60, and reading back gives (60, 120) again. Changing the order in one place means
// changing it in enumerate_frequencies as well.
tracker_error_t tracker_yrb_t::set_frequencies(unsigned int first, unsigned int second) {
    return run(
        this, TRACKER_OP_SET_FREQUENCIES,
        [first, second](uint32_t tid, void* buffer, size_t size) {
            return yrb_frequencies_set(tid, second, first, buffer, size);
        },
        no_reply());
}

tracker_error_t tracker_yrb_t::enumerate_frequencies(tracker_frequency_pair_callback_t callback,
                                                     void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_ENUMERATE_FREQUENCIES;
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_frequencies_enumerate(tid, buffer, size, nullptr);
        },
        [t, callback, user](const yrb_package_t* reply) {
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_U32_PAIR_LIST});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            const yrb_value_t& v = reply->values[0];
            for (uint32_t i = 0; i < v.value.pairs.count; ++i) {
                // Swapped like the single pair, so the callback's arguments can be passed to
                // set_frequencies in the order received.
                callback(v.value.pairs.items[i].second, v.value.pairs.items[i].first, user);
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

// ---- names, modes, face types ----

tracker_error_t tracker_yrb_t::get_device_name(char (*out)[TRACKER_STRING_SIZE]) {
    // A null out is refused and logged by get_text under the name of this operation.
    return get_text(this, TRACKER_OP_GET_DEVICE_NAME, out, yrb_name_get);
}

// name is read while the request is built, so it needs to stay valid until the call returns. Its
// length is not tested here; the builder gets the buffer's capacity to work with.
tracker_error_t tracker_yrb_t::set_device_name(const char* name) {
    const tracker_yrb_op_t op = TRACKER_OP_SET_DEVICE_NAME;
    if (name == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return run(
        this, op,
        [name](uint32_t tid, void* buffer, size_t size) {
            return yrb_name_set(tid, name, buffer, size);
        },
        no_reply());
}

tracker_error_t tracker_yrb_t::get_illumination_mode(char (*out)[TRACKER_STRING_SIZE]) {
    return get_text(this, TRACKER_OP_GET_ILLUMINATION_MODE, out, yrb_diode_config_get);
}

// The mode is passed on as text and not compared with the names from enumerate_illumination_modes.
// An unknown one is for the tracker to refuse.
tracker_error_t tracker_yrb_t::set_illumination_mode(const char* mode) {
    const tracker_yrb_op_t op = TRACKER_OP_SET_ILLUMINATION_MODE;
    if (mode == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return run(
        this, op,
        [mode](uint32_t tid, void* buffer, size_t size) {
            return yrb_diode_config_set(tid, mode, buffer, size);
        },
        no_reply());
}

tracker_error_t tracker_yrb_t::enumerate_illumination_modes(tracker_text_callback_t callback,
                                                            void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_ENUMERATE_ILLUMINATION_MODES;
    // A null callback is refused here, although enumerate_texts would accept it and merely
    // validate the reply.
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    return enumerate_texts(this, op, callback, user, yrb_diode_config_enumerate);
}

tracker_error_t tracker_yrb_t::get_face_type(char (*out)[TRACKER_STRING_SIZE]) {
    return get_text(this, TRACKER_OP_GET_FACE_TYPE, out, yrb_face_type_get);
}

// Follows set_illumination_mode: the text is sent unchecked and a failed exchange is returned
// without logging.
tracker_error_t tracker_yrb_t::set_face_type(const char* face_type) {
    const tracker_yrb_op_t op = TRACKER_OP_SET_FACE_TYPE;
    if (face_type == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return run(
        this, op,
        [face_type](uint32_t tid, void* buffer, size_t size) {
            return yrb_face_type_set(tid, face_type, buffer, size);
        },
        no_reply());
}

tracker_error_t tracker_yrb_t::enumerate_face_types(tracker_text_callback_t callback, void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_ENUMERATE_FACE_TYPES;
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    return enumerate_texts(this, op, callback, user, yrb_face_type_enumerate);
}

// ---- extensions, low-blink mode, custom commands, diagnostics ----

tracker_error_t tracker_yrb_t::enable_extension(unsigned int extension) {
    // The number goes out unchanged. A failure is not logged by this row, which is why the
    // low-blink methods log it under their own names.
    return run(
        this, TRACKER_OP_ENABLE_EXTENSION,
        [extension](uint32_t tid, void* buffer, size_t size) {
            return yrb_extension_enable(tid, extension, buffer, size);
        },
        no_reply());
}

// extensions makes the null check and the conversion; the last argument selects the available list
// here and the enabled list in the method below.
tracker_error_t tracker_yrb_t::enumerate_extensions(tracker_extension_callback_t callback,
                                                    void* user) {
    return extensions(this, TRACKER_OP_ENUMERATE_EXTENSIONS, callback, user, false);
}

tracker_error_t tracker_yrb_t::enumerate_enabled_extensions(tracker_extension_callback_t callback,
                                                            void* user) {
    return extensions(this, TRACKER_OP_ENUMERATE_ENABLED_EXTENSIONS, callback, user, true);
}

// Low-blink mode lives in extension 1, which has to be enabled first.
tracker_error_t tracker_yrb_t::get_lowblinkmode(unsigned int* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_LOWBLINKMODE;
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    // Runs a complete cycle of its own and releases the lock before the real request starts, so a
    // command from another thread may come between the two. The request is sent on each call,
    // without remembering that the extension was already enabled.
    const tracker_error_t enabled = enable_extension(1);
    // Logged with this operation's name, so the log shows which call needed the extension. out is
    // not touched.
    if (enabled != TRACKER_ERROR_NO_ERROR) return LOG_ERROR(enabled, row(op).name);
    return get_u32(this, op, out, yrb_lowblinkmode_get);
}

tracker_error_t tracker_yrb_t::set_lowblinkmode(unsigned int mode) {
    const tracker_yrb_op_t op = TRACKER_OP_SET_LOWBLINKMODE;
    // Enabled on each call here too, so setting the mode does not depend on an earlier
    // get_lowblinkmode.
    const tracker_error_t enabled = enable_extension(1);
    if (enabled != TRACKER_ERROR_NO_ERROR) return LOG_ERROR(enabled, row(op).name);
    return run(
        this, op,
        [mode](uint32_t tid, void* buffer, size_t size) {
            return yrb_lowblinkmode_set(tid, mode, buffer, size);
        },
        no_reply());
}

// Sends the caller's bytes as one blob and hands the blob of the reply to the callback. data is
// read and not changed here, and must stay valid until the call returns.
tracker_error_t tracker_yrb_t::send_custom_command(void* data, size_t size,
                                                   tracker_data_callback_t callback, void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_SEND_CUSTOM_COMMAND;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (data == nullptr || callback == nullptr) {
        return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    }
    // Has to come before get_blob, because size is also passed on as the amount by which the send
    // buffer grows and is narrowed to 32 bits in the builder.
    if (blob_too_large(size)) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    return get_blob(
        this, op, callback, user,
        [data, size](uint32_t tid, void* buffer, size_t capacity) {
            return yrb_custom_command(tid, data, static_cast<uint32_t>(size), buffer, capacity,
                                      nullptr);
        },
        size);
}

// The numbers are sent as unsigned words, so a negative argument wraps: -1 goes out as 4294967295.
tracker_error_t tracker_yrb_t::diagnostics_dump_images(int first, int second) {
    // The 0 after no_reply is the default blob size, written out just to reach lock_first. With
    // true, the lock is taken before the wake signal is raised. The timeout passed on is the row's
    // 0.
    return run(
        this, TRACKER_OP_DIAGNOSTICS_DUMP_IMAGES,
        [first, second](uint32_t tid, void* buffer, size_t size) {
            return yrb_diagnostics_dump_images(tid, static_cast<uint32_t>(first),
                                               static_cast<uint32_t>(second), buffer, size);
        },
        no_reply(), 0, true);
}

// kind is sent as an unsigned word without a range check. Unlike diagnostics_dump_images it
// returns a blob and uses the usual order of signal and lock, though its row also has a timeout of
// 0.
tracker_error_t tracker_yrb_t::diagnostics_get_data(int kind, tracker_data_callback_t callback,
                                                    void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_DIAGNOSTICS_GET_DATA;
    if (callback == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    return get_blob(this, op, callback, user, [kind](uint32_t tid, void* buffer, size_t size) {
        return yrb_diagnostics_get_diag(tid, static_cast<uint32_t>(kind), buffer, size, nullptr);
    });
}

// ---- power save, remote wake, pause ----

tracker_error_t tracker_yrb_t::power_save_activate() {
    // simple does not look at the minimum version, so the gate has to stand here. The same holds
    // for the next three methods.
    if (gated(this, TRACKER_OP_POWER_SAVE_ACTIVATE)) return TRACKER_ERROR_NOT_SUPPORTED;
    return simple(this, TRACKER_OP_POWER_SAVE_ACTIVATE, yrb_power_save_activate);
}

tracker_error_t tracker_yrb_t::power_save_deactivate() {
    if (gated(this, TRACKER_OP_POWER_SAVE_DEACTIVATE)) return TRACKER_ERROR_NOT_SUPPORTED;
    return simple(this, TRACKER_OP_POWER_SAVE_DEACTIVATE, yrb_power_save_deactivate);
}

tracker_error_t tracker_yrb_t::remote_wake_activate() {
    if (gated(this, TRACKER_OP_REMOTE_WAKE_ACTIVATE)) return TRACKER_ERROR_NOT_SUPPORTED;
    return simple(this, TRACKER_OP_REMOTE_WAKE_ACTIVATE, yrb_remote_wake_activate);
}

tracker_error_t tracker_yrb_t::remote_wake_deactivate() {
    if (gated(this, TRACKER_OP_REMOTE_WAKE_DEACTIVATE)) return TRACKER_ERROR_NOT_SUPPORTED;
    return simple(this, TRACKER_OP_REMOTE_WAKE_DEACTIVATE, yrb_remote_wake_deactivate);
}

// Pausing and resuming share one request builder and differ in the state they pass: 1 here, 0 in
// resume_device. Each has its own row, so failures are logged under the right name.
tracker_error_t tracker_yrb_t::pause_device() {
    if (gated(this, TRACKER_OP_PAUSE_DEVICE)) return TRACKER_ERROR_NOT_SUPPORTED;
    return run(
        this, TRACKER_OP_PAUSE_DEVICE,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_set_tracker_pause_state(tid, 1, buffer, size);
        },
        no_reply());
}

tracker_error_t tracker_yrb_t::resume_device() {
    if (gated(this, TRACKER_OP_RESUME_DEVICE)) return TRACKER_ERROR_NOT_SUPPORTED;
    return run(
        this, TRACKER_OP_RESUME_DEVICE,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_set_tracker_pause_state(tid, 0, buffer, size);
        },
        no_reply());
}

// ---- persistent files ----

tracker_error_t tracker_yrb_t::persistent_file_read(const char* name,
                                                    tracker_data_callback_t callback, void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_PERSISTENT_FILE_READ;
    // The arguments are checked before the gate, so a null name or callback is reported as an
    // internal error even on a tracker below V(4).
    if (name == nullptr || callback == nullptr) {
        return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    }
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [name](uint32_t tid, void* buffer, size_t size) {
            return yrb_persistent_file_read(tid, name, buffer, size, nullptr);
        },
        [t, callback, user](const yrb_package_t* reply) {
            // The reply has two values. The string is checked for its type but not used; the file
            // content is the blob at index 1. That is why get_blob, which expects a single blob,
            // does not fit here.
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_STRING, YRB_VALUE_BLOB});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            const yrb_value_t& v = reply->values[1];
            callback(v.value.blob.data, static_cast<size_t>(v.value.blob.length), user);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// An empty file cannot be written: size 0 is refused together with the null pointers, before the
// gate and the size limit are tested. persistent_file_erase is the call for removing a file.
tracker_error_t tracker_yrb_t::persistent_file_write(const char* name, void* data, size_t size) {
    const tracker_yrb_op_t op = TRACKER_OP_PERSISTENT_FILE_WRITE;
    if (name == nullptr || data == nullptr || size == 0) {
        return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    }
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (blob_too_large(size)) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    // The send buffer grows by the size of the data alone, so the name has to fit into the fixed
    // extra room that run adds.
    return run(
        this, op,
        [name, data, size](uint32_t tid, void* buffer, size_t capacity) {
            return yrb_persistent_file_write(tid, name, data, static_cast<uint32_t>(size), buffer,
                                             capacity);
        },
        no_reply(), size);
}

// The name is checked for null and nothing else. Whether the file exists is not tested first, so
// that case depends on the tracker's answer.
tracker_error_t tracker_yrb_t::persistent_file_erase(const char* name) {
    const tracker_yrb_op_t op = TRACKER_OP_PERSISTENT_FILE_ERASE;
    if (name == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, row(op).name);
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    return run(
        this, op,
        [name](uint32_t tid, void* buffer, size_t size) {
            return yrb_persistent_file_erase(tid, name, buffer, size);
        },
        no_reply());
}

// callback may be null; the list is then requested and validated but not delivered. Otherwise it
// is called once per name, and the text is valid during that call.
tracker_error_t tracker_yrb_t::persistent_file_enumerate(tracker_text_callback_t callback,
                                                         void* user) {
    const tracker_yrb_op_t op = TRACKER_OP_PERSISTENT_FILE_ENUMERATE;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    return enumerate_texts(this, op, callback, user, yrb_persistent_file_list);
}

// ---- enabled eye ----

tracker_error_t tracker_yrb_t::get_enabled_eye(tracker_enabled_eye_t* out) {
    const tracker_yrb_op_t op = TRACKER_OP_GET_ENABLED_EYE;
    // The null check comes before the gate and is logged as invalid parameter, so a null pointer
    // is reported the same way on any protocol version.
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, row(op).name);
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    tracker_yrb_t* t = this;
    return run(
        this, op,
        [](uint32_t tid, void* buffer, size_t size) {
            return yrb_combined_gaze_eye_selection_get(tid, buffer, size, nullptr);
        },
        [t, out](const yrb_package_t* reply) {
            // A single number. Values other than 1 and 2 are stored as both, so the caller gets
            // one of the three known choices.
            const tracker_error_t bad = expect(t, reply, op, {YRB_VALUE_U32});
            if (bad != TRACKER_ERROR_NO_ERROR) return bad;
            *out = eye_from_wire(reply->values[0].value.u32);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// An eye outside left and right selects both. This row does not log a failed exchange, while that
// of get_enabled_eye does, so the return value is the one sign that setting failed.
tracker_error_t tracker_yrb_t::set_enabled_eye(tracker_enabled_eye_t eye) {
    const tracker_yrb_op_t op = TRACKER_OP_SET_ENABLED_EYE;
    if (gated(this, op)) return TRACKER_ERROR_NOT_SUPPORTED;
    const uint32_t wire = eye_to_wire(eye);
    return run(
        this, op,
        [wire](uint32_t tid, void* buffer, size_t size) {
            return yrb_combined_gaze_eye_selection_set(tid, wire, buffer, size);
        },
        no_reply());
}

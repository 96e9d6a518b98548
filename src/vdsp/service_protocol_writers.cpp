// Client service protocol: one writer per message kind that anything builds.
//
// Each writer checks its arguments, then hands a payload builder to vdsp_write_message,
// which runs it inside the guarded builder run, adds the envelope, frames the result and
// calls the send function once. Strings, vectors and nested tables are built before the
// table that refers to them; scalars equal to their default are left out.
//
// Threads: a writer uses only its context and the calling thread's allocator slot.
#include <string.h>

#include <new>

#include "vdsp/service_protocol_internal.h"
#include "vdsp/service_protocol_messages.h"

namespace {

using Builder = flatbuffers::FlatBufferBuilder;

// Null context: 2 without a line (no sink is reachable). Null send function, then a
// missing required pointer: the error line for the writer, then 2.
bool args_ok(vdsp_context_t* ctx, vdsp_send_func send, bool pointers_ok, const char* function,
             vdsp_error_t* error) {
    // This test has to come first, because both log calls below are handed ctx. A call with a null
    // context and a null send function therefore returns the error code without writing a log
    // line.
    if (ctx == nullptr) {
        *error = VDSP_ERROR_INVALID_PARAMETER;
        return false;
    }
    if (send == nullptr) {
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_INVALID_PARAMETER, function);
        *error = VDSP_ERROR_INVALID_PARAMETER;
        return false;
    }
    // The caller works out pointers_ok before this function runs, even when ctx turns out to be
    // null. The expression passed in may therefore compare pointers but must not read through
    // them.
    if (!pointers_ok) {
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_INVALID_PARAMETER, function);
        *error = VDSP_ERROR_INVALID_PARAMETER;
        return false;
    }
    // *error is left untouched on success. Callers start it at VDSP_ERROR_NO_ERROR and return it
    // only when this function gives false.
    return true;
}

// Adds a finished child table and returns a reference to it. FlatBuffers does not allow one table
// to be built while another is open, so this must be called before the parent's fb_table_start.
// The reference has meaning only in the builder that produced it.
fb_ref_t vec2_table(Builder& b, const vdsp_vec2_t& v) {
    return fb_vec2_table(b, v.x, v.y);
}
fb_ref_t vec3_table(Builder& b, const vdsp_vec3_t& v) {
    return fb_vec3_table(b, v.x, v.y, v.z);
}

// Folds every non-zero byte into 1, so 5 and 0xFF both travel as 1. A flag of 0 equals the scalar
// default and takes no space in the table.
uint8_t flag_byte(uint8_t flag) {
    return flag != 0 ? 1 : 0;
}

// Lets 1 and 2 through and turns everything else into 0, so 3 becomes 0. An unknown value then
// looks the same to the reader as a field that was never written.
uint32_t profile_value(uint32_t value) {
    return (value == 1 || value == 2) ? value : 0;
}
// Accepts 1 to 3. A state of 4 is sent as 0 and does not make the message fail.
uint32_t display_state(uint32_t state) {
    return (state >= 1 && state <= 3) ? state : 0;
}
// Accepts 1 to 14 and maps the rest to 0. In converted_u32_vector an unknown id therefore keeps
// its place in the list as a 0 instead of being dropped.
uint32_t stream_status_id(uint32_t id) {
    return (id >= 1 && id <= 14) ? id : 0;
}
// The wire counts stream types from 0 and the API counts from 1, so 1 becomes 0 and 8 becomes 7.
// Both 0 and 9 give 0xFFFFFFFF. Without the upper bound 9 would go out as 8, a number outside the
// range this function produces for known types.
uint32_t stream_type_to_wire(uint32_t type) {
    return (type >= 1 && type <= 8) ? type - 1 : 0xFFFFFFFFu;
}
// A negative count means an empty list. Casting -1 straight to size_t would give the largest
// possible size, and the loops over the records would run far past the array.
size_t list_count(int32_t count) {
    return count > 0 ? static_cast<size_t>(count) : 0;
}

// Scratch array of references for a vector of tables, from the context's allocator;
// released on every way out of the build, including an allocation failure that unwinds.
class RefArray {
public:
    // The destructor does not run when this constructor throws, which leaks nothing because both
    // throws happen while no block is held. A count of 0 allocates nothing and leaves refs_ null.
    RefArray(vdsp_context_t* ctx, size_t count) : ctx_(ctx), count_(count) {
        if (count_ == 0) return;
        // Checked before the multiplication below. A wrapped product would ask for a small block,
        // and filling count_ slots would then write past its end.
        if (count_ > SIZE_MAX / sizeof(fb_ref_t)) throw std::bad_alloc();
        // The slots are not given a value here, so the user of the array must assign every one of
        // them before passing data() on.
        refs_ = static_cast<fb_ref_t*>(vdsp_context_malloc(ctx_, count_ * sizeof(fb_ref_t)));
        if (refs_ == nullptr) throw std::bad_alloc();
    }
    ~RefArray() {
        // The block goes back to the context it came from, so that context has to outlive this
        // object. The null test covers the empty array, which never allocated.
        if (refs_ != nullptr) vdsp_context_free(ctx_, refs_);
    }
    // Copying is ruled out because two objects holding the same refs_ would each free it.
    RefArray(const RefArray&) = delete;
    RefArray& operator=(const RefArray&) = delete;
    // There is no bounds check: i must be below the count given to the constructor. An empty array
    // has no valid index at all, since refs_ is null.
    fb_ref_t& operator[](size_t i) { return refs_[i]; }
    // Returns null for an empty array, so whoever receives the pointer must look at the count
    // before reading from it.
    const fb_ref_t* data() const { return refs_; }

private:
    vdsp_context_t* ctx_;
    size_t count_;
    // The null initializer is needed: the constructor returns early for a count of 0 without
    // setting refs_, and the destructor then tests it.
    fb_ref_t* refs_ = nullptr;
};

// Vector of uint32 with every element converted on the way in.
template <class Convert>
fb_ref_t converted_u32_vector(Builder& b, const uint32_t* items, size_t count, Convert convert) {
    // A null array is treated as empty. The count is reset before StartVector because StartVector,
    // the loop and EndVector must all work with the same number.
    if (items == nullptr) count = 0;
    // Opens the vector in the builder. Until EndVector nothing else may be started, so convert
    // must be a plain calculation that does not touch b.
    b.StartVector(count, sizeof(uint32_t));
    // FlatBuffers fills its buffer from the end towards the front, so the last item is pushed
    // first to make the vector read in the caller's order. With stream_status_id, the items 3, 20,
    // 7 are pushed as 7, 0, 3 and read back as 3, 0, 7. Counting i down to 1 and indexing with i -
    // 1 keeps the unsigned counter from wrapping below zero.
    for (size_t i = count; i > 0; --i) b.PushElement<uint32_t>(convert(items[i - 1]));
    // A count of 0 still gives a real reference to a vector of length 0, so the field that refers
    // to it is present in the message.
    return fb_ref_t(b.EndVector(count));
}

// Builds the one profile layout shared by the list response, the current-profile response and the
// set-profile request. A change to its fields changes all three messages.
fb_ref_t profile_table(Builder& b, const vdsp_profile_t& p) {
    // The string is created while no table is open; the builder would reject it after
    // fb_table_start.
    const fb_ref_t name = fb_create_fixed_string(b, p.name);
    const auto start = fb_table_start(b);
    fb_add_ref(b, 0, name);
    // Both values pass through the same filter separately, so a pair of 2 and 7 is sent as 2 and
    // 0.
    fb_add_u32(b, 1, profile_value(p.first_value));
    fb_add_u32(b, 2, profile_value(p.second_value));
    return fb_table_end(b, start);
}

// Builds one device record from the inside out: strings first, then the table of four display
// values, then the display table that refers to it, then the device table that refers to the
// display table. Each table is closed before the next is opened.
fb_ref_t device_table(Builder& b, const vdsp_device_entry_t& e) {
    const fb_ref_t url = fb_create_fixed_string(b, e.url);
    const fb_ref_t info1 = fb_create_fixed_string(b, e.unique_id);
    const fb_ref_t info2 = fb_create_fixed_string(b, e.model);
    const fb_ref_t info3 = fb_create_fixed_string(b, e.info3);
    const fb_ref_t info4 = fb_create_fixed_string(b, e.info4);
    const fb_ref_t info5 = fb_create_fixed_string(b, e.info5);
    // This string belongs to the nested display table, not to the device table that holds the
    // other six.
    const fb_ref_t display_name = fb_create_fixed_string(b, e.display_name);

    // start is reused for three tables in a row. That works only because each fb_table_end comes
    // before the next fb_table_start overwrites the marker.
    auto start = fb_table_start(b);
    // The loop index is both the source position and the wire field number, so reordering
    // display_values would reorder the fields. If all four values are 0 the table has no fields,
    // but it still exists and is referred to.
    for (unsigned i = 0; i < 4; ++i) fb_add_u32(b, i, e.display_values[i]);
    const fb_ref_t values = fb_table_end(b, start);

    start = fb_table_start(b);
    fb_add_ref(b, 0, display_name);
    fb_add_u32(b, 1, e.display_value_a);
    fb_add_u32(b, 2, e.display_value_b);
    // Only an exact 1 counts as set. A value of 2 is sent as 0 here, whereas flag_byte would turn
    // it into 1, so the two tests cannot be swapped.
    fb_add_u32(b, 3, e.display_flag == 1 ? 1u : 0u);
    fb_add_ref(b, 4, values);
    const fb_ref_t display = fb_table_end(b, start);

    start = fb_table_start(b);
    fb_add_ref(b, 0, url);
    fb_add_ref(b, 1, info1);
    fb_add_ref(b, 2, info2);
    fb_add_ref(b, 3, info3);
    fb_add_ref(b, 4, info4);
    fb_add_ref(b, 5, info5);
    // An unknown state falls back to 0, while an unknown readiness two lines further down falls
    // back to 7. The fallbacks differ per field.
    fb_add_u32(b, 6, display_state(e.display_state));
    fb_add_ref(b, 7, display);
    fb_add_u32(b, 8, flatbuf_device_readiness_from_vdsp_device_readiness(e.readiness));
    return fb_table_end(b, start);
}

// Writes one eye as alternating flag and value fields. No flag decides whether its neighbour is
// written: the vectors and the point go out even when the flag before them is 0, so a reader has
// to look at the flag before using the value.
fb_ref_t wearable_eye_table(Builder& b, const vdsp_wearable_eye_t& eye) {
    // The two vectors and the point are tables of their own, so they are finished here, ahead of
    // the eye table. The number in each local's name is the field it fills below.
    const fb_ref_t v1 = vec3_table(b, eye.first_vector);
    const fb_ref_t v3 = vec3_table(b, eye.second_vector);
    const fb_ref_t p9 = vec2_table(b, eye.point);
    const auto start = fb_table_start(b);
    fb_add_u8(b, 0, flag_byte(eye.first_flag));
    fb_add_ref(b, 1, v1);
    fb_add_u8(b, 2, flag_byte(eye.second_flag));
    fb_add_ref(b, 3, v3);
    fb_add_u8(b, 4, flag_byte(eye.first_scalar_flag));
    fb_add_f32(b, 5, eye.first_scalar);
    fb_add_u8(b, 6, flag_byte(eye.second_scalar_flag));
    fb_add_f32(b, 7, eye.second_scalar);
    // A 2 stays 2 in this field, while in the flags above it would become 1.
    fb_add_u8(b, 8, eye.point_flag);  // this flag travels as its own byte
    fb_add_ref(b, 9, p9);
    return fb_table_end(b, start);
}

// Resembles wearable_eye_table but numbers its fields differently: field 2 is a vector here and a
// flag there, and the point sits in field 5 instead of 9. The two helpers cannot stand in for each
// other, even though both build a left and a right eye.
fb_ref_t advanced_gaze_eye_table(Builder& b, const vdsp_advanced_gaze_eye_t& eye) {
    const fb_ref_t v1 = vec3_table(b, eye.first_vector);
    const fb_ref_t v2 = vec3_table(b, eye.second_vector);
    const fb_ref_t v4 = vec3_table(b, eye.third_vector);
    const fb_ref_t p5 = vec2_table(b, eye.point);
    const fb_ref_t v7 = vec3_table(b, eye.fourth_vector);
    const auto start = fb_table_start(b);
    fb_add_u8(b, 0, flag_byte(eye.first_flag));
    fb_add_ref(b, 1, v1);
    fb_add_ref(b, 2, v2);
    fb_add_u8(b, 3, flag_byte(eye.second_flag));
    fb_add_ref(b, 4, v4);
    fb_add_ref(b, 5, p5);
    fb_add_u8(b, 6, flag_byte(eye.third_flag));
    fb_add_ref(b, 7, v7);
    fb_add_u8(b, 8, eye.fourth_flag);  // this flag travels as its own byte
    // Unlike the flags, this number is passed on as given, with no range check or fallback.
    fb_add_u32(b, 9, eye.value);
    return fb_table_end(b, start);
}

// Stream-sample union member numbers written by the engine.
constexpr uint8_t kStreamMemberWearable = 6;
// Both kinds of sample are sent under VDSP_WIRE_KIND_SUBSCRIPTION_STREAM, so this member number is
// what tells a reader which table follows. It must match the table that is built beside it.
constexpr uint8_t kStreamMemberAdvancedGaze = 8;
// Command-union members.
constexpr uint8_t kCommandStart = 3;
// The start and stop commands use the same table layout and the same message kind, so only the
// member number separates them.
constexpr uint8_t kCommandStop = 4;
// Property-union member of the display area.
constexpr uint8_t kPropertyDisplayArea = 2;

// Shared body of the writers whose payload is a table without fields. function is the name of the
// exported writer, passed down so that a log line names the call the client made and not this
// helper.
vdsp_error_t write_empty(vdsp_context_t* ctx, const char* function, uint32_t message_id,
                         uint8_t kind, vdsp_send_func send, void* user_data) {
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, function, &error)) return error;
    return vdsp_write_message_with(
        ctx, function, message_id, kind, [](Builder& b) { return fb_empty_table(b); }, send,
        user_data);
}

// Shared body of the writers whose payload is a single result in field 0.
vdsp_error_t write_result(vdsp_context_t* ctx, const char* function, uint32_t message_id,
                          uint8_t kind, uint32_t result, vdsp_send_func send, void* user_data) {
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, function, &error)) return error;
    // A result outside 0 to 7 is replaced, not refused: 9 is sent as 1. A result of 0 equals the
    // field default, so the table goes out with no fields and the reader sees 0.
    const uint32_t converted = vdsp_result_convert(result);
    return vdsp_write_message_with(
        ctx, function, message_id, kind,
        [converted](Builder& b) {
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, converted);
            return fb_table_end(b, start);
        },
        send, user_data);
}

// Builds the head pose payload for both versions of the message. The layout is the same in both,
// and only kind and function differ, so an edit here affects the old and the new subscription
// alike.
vdsp_error_t write_head_pose(vdsp_context_t* ctx, const char* function, uint32_t message_id,
                             uint8_t kind, int64_t timestamp, const vdsp_vec3_t* position,
                             const vdsp_vec3_t* rotation, int32_t position_validity,
                             const vdsp_validity3_t* rotation_validity, vdsp_send_func send,
                             void* user_data) {
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // All three pointers are needed because the builder below reads through them without further
    // checks.
    if (!args_ok(ctx, send, position && rotation && rotation_validity, function, &error)) {
        return error;
    }
    return vdsp_write_message_with(
        ctx, function, message_id, kind,
        [&](Builder& b) {
            // All fields here are scalars in one flat table, so nothing has to be built
            // beforehand, in contrast to the stream samples, where each vector is a table of its
            // own.
            const auto start = fb_table_start(b);
            // The timestamp takes two consecutive fields, 0 and 1, which is why the position
            // starts at field 2.
            fb_add_timestamp_fields(b, 0, timestamp);
            fb_add_f32(b, 2, position->x);
            fb_add_f32(b, 3, position->y);
            fb_add_f32(b, 4, position->z);
            fb_add_f32(b, 5, rotation->x);
            fb_add_f32(b, 6, rotation->y);
            fb_add_f32(b, 7, rotation->z);
            // Validities default to 1 on the wire.
            fb_add_u32(b, 8, static_cast<uint32_t>(position_validity), 1);
            // Because the default is 1, a validity of 1 is left out and a 0 is written explicitly.
            // A reader has to assume the same default, or it would take each omitted 1 for
            // something else. The values are not filtered: -1 would travel as 0xFFFFFFFF.
            fb_add_u32(b, 9, static_cast<uint32_t>(rotation_validity->x), 1);
            fb_add_u32(b, 10, static_cast<uint32_t>(rotation_validity->y), 1);
            fb_add_u32(b, 11, static_cast<uint32_t>(rotation_validity->z), 1);
            return fb_table_end(b, start);
        },
        send, user_data);
}

// Sends a stream command as a union: an inner table holding the stream type, and an outer table
// with the member number and a reference to the inner one. The start and stop requests differ only
// in member.
vdsp_error_t write_command_request(vdsp_context_t* ctx, const char* function, uint32_t message_id,
                                   uint8_t member, uint32_t stream_type, vdsp_send_func send,
                                   void* user_data) {
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, function, &error)) return error;
    // An unknown stream type does not stop the request; it is sent as 0xFFFFFFFF. Type 1 becomes
    // 0, which equals the field default, so that command table is sent empty and reads back as 0.
    const uint32_t wire_type = stream_type_to_wire(stream_type);
    // The lambda refers to locals and parameters of this function. That holds because the builder
    // has finished by the time this call returns; keeping the lambda for later would leave it with
    // dangling references.
    return vdsp_write_message_with(
        ctx, function, message_id, VDSP_WIRE_KIND_REQUEST_COMMAND_STREAM,
        [&](Builder& b) {
            auto start = fb_table_start(b);
            fb_add_u32(b, 0, wire_type);
            const fb_ref_t command = fb_table_end(b, start);
            // The command table is closed at this point, so start can be reused. The member number
            // and the reference belong together: a reader picks the table type by the first and
            // follows the second.
            start = fb_table_start(b);
            fb_add_u8(b, 0, member);
            fb_add_ref(b, 1, command);
            return fb_table_end(b, start);
        },
        send, user_data);
}

// Sends the answer to a stream command. It repeats the command table with the stream type it is
// given, so a reader can see which stream the result belongs to.
vdsp_error_t write_command_response(vdsp_context_t* ctx, const char* function, uint32_t message_id,
                                    uint8_t member, uint32_t result, uint32_t stream_type,
                                    vdsp_send_func send, void* user_data) {
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, function, &error)) return error;
    const uint32_t converted = vdsp_result_convert(result);
    const uint32_t wire_type = stream_type_to_wire(stream_type);
    return vdsp_write_message_with(
        ctx, function, message_id, VDSP_WIRE_KIND_RESPONSE_COMMAND_STREAM,
        [&](Builder& b) {
            auto start = fb_table_start(b);
            fb_add_u32(b, 0, wire_type);
            const fb_ref_t command = fb_table_end(b, start);
            start = fb_table_start(b);
            // The result takes field 0, which moves the member number and the command reference to
            // fields 1 and 2. In the request they are fields 0 and 1.
            fb_add_u32(b, 0, converted);
            fb_add_u8(b, 1, member);
            fb_add_ref(b, 2, command);
            return fb_table_end(b, start);
        },
        send, user_data);
}

// A response of a result and a vector of tables, one table per record.
template <class Record, class TableFn>
vdsp_error_t write_result_list(vdsp_context_t* ctx, const char* fn, uint32_t message_id,
                               uint32_t kind, uint32_t result, const Record* records, int32_t count,
                               TableFn table_of, vdsp_send_func send, void* user_data) {
    // The table function is called once per record inside the builder run, and the records are
    // read in place. The caller's array therefore has to stay unchanged until this function
    // returns.
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // Worked out before args_ok because the pointer test on the next line depends on it. A null
    // array with a count of 0 or -3 is accepted as an empty list, while a null array with a count
    // of 2 is an invalid parameter.
    const size_t n = list_count(count);
    if (!args_ok(ctx, send, n == 0 || records != nullptr, fn, &error)) return error;
    const uint32_t converted = vdsp_result_convert(result);
    return vdsp_write_message_with(
        ctx, fn, message_id, kind,
        [&](Builder& b) {
            // Created inside the lambda so that a bad_alloc from the constructor is raised within
            // the guarded builder run and does not escape through the C interface.
            RefArray refs(ctx, n);
            // Every table is finished and every slot filled before the vector is created, since
            // the vector stores only references. The record order is kept.
            for (size_t i = 0; i < n; ++i) refs[i] = table_of(b, records[i]);
            // For an empty list this passes a null pointer with n equal to 0, so
            // fb_create_vector_refs must not read through the pointer in that case.
            const fb_ref_t list = fb_create_vector_refs(b, refs.data(), n);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, converted);
            // The list is attached whatever the result is. A caller reporting a failure normally
            // has to pass a count of 0 itself if it wants no records in the message.
            fb_add_ref(b, 1, list);
            return fb_table_end(b, start);
        },
        send, user_data);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------
// Converters
// ---------------------------------------------------------------------------------
uint32_t vdsp_result_convert(uint32_t result) {
    // Every result written in this document passes through here. 0 to 7 stay as they are and
    // anything larger becomes 1, so 8 and 500 look the same to the reader.
    return result <= 7 ? result : 1;
}

// 7 is both an accepted input and the replacement for anything above it, so a reader cannot tell a
// real 7 from an unknown value.
uint32_t flatbuf_device_readiness_from_vdsp_device_readiness(uint32_t readiness) {
    return readiness <= 7 ? readiness : 7;
}

// The fallback here is 3, not the top of the range: 7 stays 7, but 8 becomes 3. The converters
// look alike and yet have different fallbacks, so one cannot be used in place of another.
uint32_t flatbuf_config_tool_from_vdsp_config_tool(uint32_t tool) {
    return tool <= 7 ? tool : 3;
}

// The input is signed, so negative values are possible; -1 and 3 both become 0. The cast comes
// after the test, when the value can only be 1 or 2.
uint32_t flatbuffer_user_presence_status_from_vdsp_user_presence_status(int32_t status) {
    return (status == 1 || status == 2) ? static_cast<uint32_t>(status) : 0;
}

// ---------------------------------------------------------------------------------
// Empty payloads and single results
// ---------------------------------------------------------------------------------
#define VDSP_EMPTY_WRITER(name, kind)                                                       \
    vdsp_error_t vdsp_##name(vdsp_context_t* ctx, uint32_t message_id, vdsp_send_func send, \
                             void* user_data) {                                             \
        return write_empty(ctx, "vdsp_" #name, message_id, kind, send, user_data);          \
    }
// The function name and the name used for logging both come from the same macro argument, so they
// cannot drift apart. The hand-written writers keep theirs in kFn, which has to be edited along
// with the function name.
#define VDSP_RESULT_WRITER(name, kind)                                                      \
    vdsp_error_t vdsp_##name(vdsp_context_t* ctx, uint32_t message_id, uint32_t result,     \
                             vdsp_send_func send, void* user_data) {                        \
        return write_result(ctx, "vdsp_" #name, message_id, kind, result, send, user_data); \
    }

// These expand inside the extern "C" block into complete function definitions, which is why no
// semicolon follows them. The last entry is a response, yet it carries no result: its payload is
// as empty as that of the requests.
VDSP_EMPTY_WRITER(request_headpose_start, VDSP_WIRE_KIND_REQUEST_HEADPOSE_START)
VDSP_EMPTY_WRITER(request_headpose_stop, VDSP_WIRE_KIND_REQUEST_HEADPOSE_STOP)
VDSP_EMPTY_WRITER(request_get_display_info, VDSP_WIRE_KIND_REQUEST_GET_DISPLAY_INFO)
VDSP_EMPTY_WRITER(request_gaze_point_start, VDSP_WIRE_KIND_REQUEST_GAZE_POINT_START)
VDSP_EMPTY_WRITER(request_gaze_point_stop, VDSP_WIRE_KIND_REQUEST_GAZE_POINT_STOP)
VDSP_EMPTY_WRITER(request_list_devices, VDSP_WIRE_KIND_REQUEST_LIST_DEVICES)
VDSP_EMPTY_WRITER(request_list_profiles, VDSP_WIRE_KIND_REQUEST_LIST_PROFILES)
VDSP_EMPTY_WRITER(request_get_current_profile, VDSP_WIRE_KIND_REQUEST_GET_CURRENT_PROFILE)
VDSP_EMPTY_WRITER(request_wearable_start, VDSP_WIRE_KIND_REQUEST_WEARABLE_START)
VDSP_EMPTY_WRITER(request_wearable_stop, VDSP_WIRE_KIND_REQUEST_WEARABLE_STOP)
VDSP_EMPTY_WRITER(request_device_list_changes_start,
                  VDSP_WIRE_KIND_REQUEST_DEVICE_LIST_CHANGES_START)
VDSP_EMPTY_WRITER(request_device_list_changes_stop, VDSP_WIRE_KIND_REQUEST_DEVICE_LIST_CHANGES_STOP)
VDSP_EMPTY_WRITER(request_user_presence_start, VDSP_WIRE_KIND_REQUEST_USER_PRESENCE_START)
VDSP_EMPTY_WRITER(request_user_presence_stop, VDSP_WIRE_KIND_REQUEST_USER_PRESENCE_STOP)
VDSP_EMPTY_WRITER(request_head_pose_v2_start, VDSP_WIRE_KIND_REQUEST_HEAD_POSE_V2_START)
VDSP_EMPTY_WRITER(request_head_pose_v2_stop, VDSP_WIRE_KIND_REQUEST_HEAD_POSE_V2_STOP)
VDSP_EMPTY_WRITER(response_notify_stream_status, VDSP_WIRE_KIND_RESPONSE_NOTIFY_STREAM_STATUS)

VDSP_RESULT_WRITER(response_headpose_start, VDSP_WIRE_KIND_RESPONSE_HEADPOSE_START)
VDSP_RESULT_WRITER(response_headpose_stop, VDSP_WIRE_KIND_RESPONSE_HEADPOSE_STOP)
VDSP_RESULT_WRITER(response_gaze_point_start, VDSP_WIRE_KIND_RESPONSE_GAZE_POINT_START)
VDSP_RESULT_WRITER(response_gaze_point_stop, VDSP_WIRE_KIND_RESPONSE_GAZE_POINT_STOP)
VDSP_RESULT_WRITER(response_launch_config_tool, VDSP_WIRE_KIND_RESPONSE_LAUNCH_CONFIG_TOOL)
VDSP_RESULT_WRITER(response_set_current_profile, VDSP_WIRE_KIND_RESPONSE_SET_CURRENT_PROFILE)
VDSP_RESULT_WRITER(response_wearable_start, VDSP_WIRE_KIND_RESPONSE_WEARABLE_START)
VDSP_RESULT_WRITER(response_wearable_stop, VDSP_WIRE_KIND_RESPONSE_WEARABLE_STOP)
VDSP_RESULT_WRITER(response_device_list_changes_start,
                   VDSP_WIRE_KIND_RESPONSE_DEVICE_LIST_CHANGES_START)
VDSP_RESULT_WRITER(response_device_list_changes_stop,
                   VDSP_WIRE_KIND_RESPONSE_DEVICE_LIST_CHANGES_STOP)
VDSP_RESULT_WRITER(response_set_fw_upgrade_allowed, VDSP_WIRE_KIND_RESPONSE_SET_FW_UPGRADE_ALLOWED)
VDSP_RESULT_WRITER(response_user_presence_start, VDSP_WIRE_KIND_RESPONSE_USER_PRESENCE_START)
VDSP_RESULT_WRITER(response_user_presence_stop, VDSP_WIRE_KIND_RESPONSE_USER_PRESENCE_STOP)
VDSP_RESULT_WRITER(response_head_pose_v2_start, VDSP_WIRE_KIND_RESPONSE_HEAD_POSE_V2_START)
VDSP_RESULT_WRITER(response_head_pose_v2_stop, VDSP_WIRE_KIND_RESPONSE_HEAD_POSE_V2_STOP)
VDSP_RESULT_WRITER(response_send_statistics, VDSP_WIRE_KIND_RESPONSE_SEND_STATISTICS)

#undef VDSP_EMPTY_WRITER
#undef VDSP_RESULT_WRITER

// ---------------------------------------------------------------------------------
// Requests and responses with their own tables
// ---------------------------------------------------------------------------------
vdsp_error_t vdsp_signal_invalid_operation(vdsp_context_t* ctx, uint32_t message_id, uint32_t code,
                                           vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_signal_invalid_operation";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, kFn, &error)) return error;
    // The code goes through the same conversion as ordinary results, so a code above 7 reaches the
    // client as 1.
    const uint32_t converted = vdsp_result_convert(code);
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_SIGNAL_INVALID_OPERATION,
        [converted](Builder& b) {
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, converted);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_request_initialize(vdsp_context_t* ctx, uint32_t message_id, const char* url,
                                     uint32_t subscription_client_id, vdsp_send_func send,
                                     void* user_data) {
    static const char kFn[] = "vdsp_request_initialize";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // Only a null url is refused; an empty string passes this test and is sent.
    if (!args_ok(ctx, send, url != nullptr, kFn, &error)) return error;
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_REQUEST_INITIALIZE,
        [&](Builder& b) {
            // Created before the table is opened, because the builder cannot write a string while
            // a table is under construction. The same order recurs in each writer below that sends
            // text.
            const fb_ref_t url_ref = fb_create_string(b, url);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, url_ref);
            // A client id of 0 equals the default and is left out, so the reader cannot tell it
            // from an absent one.
            fb_add_u32(b, 1, subscription_client_id);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_response_initialize(vdsp_context_t* ctx, uint32_t message_id, uint32_t result,
                                      const vdsp_capability_flags_t* flags, vdsp_send_func send,
                                      void* user_data) {
    static const char kFn[] = "vdsp_response_initialize";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // The flags are required even when result reports a failure, since the builder reads them in
    // both cases.
    if (!args_ok(ctx, send, flags != nullptr, kFn, &error)) return error;
    const uint32_t converted = vdsp_result_convert(result);
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_RESPONSE_INITIALIZE,
        [&](Builder& b) {
            // Wire field of flag n (index n - 1): flags 3, 4 and 5 sit in fields 4, 5 and 3.
            static const unsigned kField[VDSP_CAPABILITY_FLAG_COUNT] = {1, 2, 4,  5,  3,  6,  7,
                                                                        8, 9, 10, 11, 12, 13, 14};
            // The array is indexed by wire field, hence one slot more than there are flags; slot 0
            // stays unused because field 0 holds the result. Each number in kField must lie
            // between 1 and the flag count. If the count grew without new kField entries, the
            // missing ones would be 0 and their flags would end up in slot 0, which is never sent.
            uint8_t by_field[VDSP_CAPABILITY_FLAG_COUNT + 1] = {};
            for (unsigned i = 0; i < VDSP_CAPABILITY_FLAG_COUNT; ++i) {
                // Only the low byte survives: 0x101 is sent as 1 and 0x100 as 0. The flag is not
                // reduced to 0 or 1 as flag_byte would do.
                by_field[kField[i]] = static_cast<uint8_t>(flags->flags[i] & 0xFFu);
            }
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, converted);
            // Walking by field number, not by flag number, adds the fields in ascending wire order
            // whatever order kField has. Flags that are 0 are left out.
            for (unsigned field = 1; field <= VDSP_CAPABILITY_FLAG_COUNT; ++field) {
                fb_add_u8(b, field, by_field[field]);
            }
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_subscription_headpose(vdsp_context_t* ctx, uint32_t message_id, int64_t timestamp,
                                        const vdsp_vec3_t* position, const vdsp_vec3_t* rotation,
                                        int32_t position_validity,
                                        const vdsp_validity3_t* rotation_validity,
                                        vdsp_send_func send, void* user_data) {
    // Differs from the second version only in the message kind and the logged name. Argument
    // checks and layout are those of write_head_pose.
    return write_head_pose(ctx, "vdsp_subscription_headpose", message_id,
                           VDSP_WIRE_KIND_SUBSCRIPTION_HEADPOSE, timestamp, position, rotation,
                           position_validity, rotation_validity, send, user_data);
}

vdsp_error_t vdsp_subscription_head_pose_v2(vdsp_context_t* ctx, uint32_t message_id,
                                            int64_t timestamp, const vdsp_vec3_t* position,
                                            const vdsp_vec3_t* rotation, int32_t position_validity,
                                            const vdsp_validity3_t* rotation_validity,
                                            vdsp_send_func send, void* user_data) {
    // The payload is identical to the first version, so a reader can use one decoder for both and
    // choose by kind.
    return write_head_pose(ctx, "vdsp_subscription_head_pose_v2", message_id,
                           VDSP_WIRE_KIND_SUBSCRIPTION_HEAD_POSE_V2, timestamp, position, rotation,
                           position_validity, rotation_validity, send, user_data);
}

vdsp_error_t vdsp_response_get_display_info(vdsp_context_t* ctx, uint32_t message_id,
                                            uint32_t result, const char* name, uint32_t value_a,
                                            uint32_t value_b, vdsp_send_func send,
                                            void* user_data) {
    static const char kFn[] = "vdsp_response_get_display_info";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // name must be given even when result is a failure; a caller with nothing to report can pass
    // an empty string.
    if (!args_ok(ctx, send, name != nullptr, kFn, &error)) return error;
    const uint32_t converted = vdsp_result_convert(result);
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_RESPONSE_GET_DISPLAY_INFO,
        [&](Builder& b) {
            const fb_ref_t name_ref = fb_create_string(b, name);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, converted);
            fb_add_ref(b, 1, name_ref);
            fb_add_u32(b, 2, value_a);
            fb_add_u32(b, 3, value_b);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_subscription_gaze_point(vdsp_context_t* ctx, uint32_t message_id,
                                          int32_t validity, int64_t timestamp, float x, float y,
                                          vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_subscription_gaze_point";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, kFn, &error)) return error;
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_SUBSCRIPTION_GAZE_POINT,
        [&](Builder& b) {
            const auto start = fb_table_start(b);
            // Only an exact 1 means valid, so 2 and -1 are both sent as 0. The coordinates below
            // go out whatever the validity is, and the reader must check this field before using
            // them.
            fb_add_u32(b, 0, validity == 1 ? 1u : 0u);
            // The timestamp starts at field 1 here because the validity holds field 0. It fills
            // fields 1 and 2, which puts x in field 3.
            fb_add_timestamp_fields(b, 1, timestamp);
            fb_add_f32(b, 3, x);
            fb_add_f32(b, 4, y);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_response_list_devices(vdsp_context_t* ctx, uint32_t message_id, uint32_t result,
                                        const vdsp_device_entry_t* devices, int32_t count,
                                        vdsp_send_func send, void* user_data) {
    // device_table is called once per entry and makes several strings and nested tables each time.
    // The count may be 0 or negative, in which case devices may be null and the list is sent
    // empty.
    return write_result_list(ctx, "vdsp_response_list_devices", message_id,
                             VDSP_WIRE_KIND_RESPONSE_LIST_DEVICES, result, devices, count,
                             device_table, send, user_data);
}

vdsp_error_t vdsp_request_launch_config_tool(vdsp_context_t* ctx, uint32_t message_id,
                                             uint32_t tool, vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_request_launch_config_tool";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, kFn, &error)) return error;
    // An unknown tool is not rejected: 9 is sent as 3, which is also what an input of 3 sends.
    const uint32_t converted = flatbuf_config_tool_from_vdsp_config_tool(tool);
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_REQUEST_LAUNCH_CONFIG_TOOL,
        [converted](Builder& b) {
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, converted);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_response_list_profiles(vdsp_context_t* ctx, uint32_t message_id, uint32_t result,
                                         const vdsp_profile_t* profiles, int32_t count,
                                         vdsp_send_func send, void* user_data) {
    // Same path as the device list, with profile_table building each record; only the element
    // type, the kind and the table function change.
    return write_result_list(ctx, "vdsp_response_list_profiles", message_id,
                             VDSP_WIRE_KIND_RESPONSE_LIST_PROFILES, result, profiles, count,
                             profile_table, send, user_data);
}

vdsp_error_t vdsp_response_get_current_profile(vdsp_context_t* ctx, uint32_t message_id,
                                               uint32_t result, const vdsp_profile_t* profile,
                                               vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_response_get_current_profile";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // A profile is needed even with a failure result, because the builder always writes one.
    if (!args_ok(ctx, send, profile != nullptr, kFn, &error)) return error;
    const uint32_t converted = vdsp_result_convert(result);
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_RESPONSE_GET_CURRENT_PROFILE,
        [&](Builder& b) {
            // The whole profile table, including its name, is finished before the response table
            // is opened.
            const fb_ref_t p = profile_table(b, *profile);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, converted);
            fb_add_ref(b, 1, p);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_request_set_current_profile(vdsp_context_t* ctx, uint32_t message_id,
                                              const vdsp_profile_t* profile, vdsp_send_func send,
                                              void* user_data) {
    static const char kFn[] = "vdsp_request_set_current_profile";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, profile != nullptr, kFn, &error)) return error;
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_REQUEST_SET_CURRENT_PROFILE,
        [&](Builder& b) {
            const fb_ref_t p = profile_table(b, *profile);
            const auto start = fb_table_start(b);
            // A request has no result, so the profile is field 0 here and field 1 in the
            // current-profile response.
            fb_add_ref(b, 0, p);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_request_notify_stream_status(vdsp_context_t* ctx, uint32_t message_id,
                                               const uint32_t* subscribed, int32_t subscribed_count,
                                               const uint32_t* unsubscribed,
                                               int32_t unsubscribed_count, vdsp_send_func send,
                                               void* user_data) {
    static const char kFn[] = "vdsp_request_notify_stream_status";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // Both counts are cleaned up before the argument check, so each list may be null as long as
    // its own count is 0 or negative. One list being empty does not excuse a null pointer in the
    // other.
    const size_t n1 = list_count(subscribed_count);
    const size_t n2 = list_count(unsubscribed_count);
    if (!args_ok(ctx, send, (n1 == 0 || subscribed) && (n2 == 0 || unsubscribed), kFn, &error)) {
        return error;
    }
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_REQUEST_NOTIFY_STREAM_STATUS,
        [&](Builder& b) {
            // Both vectors are always present, possibly empty.
            const fb_ref_t first = converted_u32_vector(b, subscribed, n1, stream_status_id);
            // The second vector is started only after the first has been closed. An id outside 1
            // to 14 stays in the list as 0, so the vectors keep the lengths the caller gave.
            const fb_ref_t second = converted_u32_vector(b, unsubscribed, n2, stream_status_id);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, first);
            fb_add_ref(b, 1, second);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_legacy_subscription_wearable(vdsp_context_t* ctx, uint32_t message_id,
                                               int64_t timestamp, int32_t first_validity,
                                               const vdsp_vec3_t* first, int32_t second_validity,
                                               const vdsp_vec3_t* second, vdsp_send_func send,
                                               void* user_data) {
    static const char kFn[] = "vdsp_legacy_subscription_wearable";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // Both vectors are read whatever the validities say, so neither pointer may be null even for
    // an invalid one.
    if (!args_ok(ctx, send, first && second, kFn, &error)) return error;
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_LEGACY_SUBSCRIPTION_WEARABLE,
        [&](Builder& b) {
            // Everything sits flat in one table: timestamp in fields 0 and 1, then two blocks of a
            // validity and three coordinates, in fields 2 to 5 and 6 to 9. The newer wearable
            // message uses nested tables instead.
            const auto start = fb_table_start(b);
            fb_add_timestamp_fields(b, 0, timestamp);
            fb_add_u32(b, 2, first_validity == 1 ? 1u : 0u);
            fb_add_f32(b, 3, first->x);
            fb_add_f32(b, 4, first->y);
            fb_add_f32(b, 5, first->z);
            fb_add_u32(b, 6, second_validity == 1 ? 1u : 0u);
            fb_add_f32(b, 7, second->x);
            fb_add_f32(b, 8, second->y);
            fb_add_f32(b, 9, second->z);
            return fb_table_end(b, start);
        },
        send, user_data);
}

// Here timestamp comes before message_id, the reverse of the other subscription writers. Both are
// integers, so swapping them in a call would compile without an error.
vdsp_error_t vdsp_subscription_device_list_change(vdsp_context_t* ctx, int64_t timestamp,
                                                  uint32_t message_id, const char* url,
                                                  uint32_t change, uint32_t readiness,
                                                  vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_subscription_device_list_change";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, url != nullptr, kFn, &error)) return error;
    // 0 to 2 pass unchanged, and a larger value is reported as a removal. A client then sees a
    // definite change and not an unknown one.
    const uint32_t wire_change =
        change <= 2 ? change : static_cast<uint32_t>(VDSP_DEVICE_LIST_CHANGE_REMOVED);
    const uint32_t wire_readiness = flatbuf_device_readiness_from_vdsp_device_readiness(readiness);
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_SUBSCRIPTION_DEVICE_LIST_CHANGE,
        [&](Builder& b) {
            const fb_ref_t url_ref = fb_create_string(b, url);
            const auto start = fb_table_start(b);
            fb_add_timestamp_fields(b, 0, timestamp);
            // The url follows the two timestamp fields, so it is field 2 even though it was the
            // first thing built. Build order and field numbers are independent.
            fb_add_ref(b, 2, url_ref);
            fb_add_u32(b, 3, wire_change);
            fb_add_u32(b, 4, wire_readiness);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_request_set_fw_upgrade_allowed(vdsp_context_t* ctx, uint32_t message_id,
                                                 int32_t allowed, vdsp_send_func send,
                                                 void* user_data) {
    static const char kFn[] = "vdsp_request_set_fw_upgrade_allowed";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, kFn, &error)) return error;
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_REQUEST_SET_FW_UPGRADE_ALLOWED,
        [allowed](Builder& b) {
            const auto start = fb_table_start(b);
            // Only an exact 1 grants permission; 2 and -1 count as a refusal. A refusal is 0, the
            // default, so it is sent as a table without the field.
            fb_add_u8(b, 0, allowed == 1 ? 1 : 0);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_subscription_user_presence(vdsp_context_t* ctx, uint32_t message_id,
                                             int64_t timestamp, int32_t status, vdsp_send_func send,
                                             void* user_data) {
    static const char kFn[] = "vdsp_subscription_user_presence";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, kFn, &error)) return error;
    // Converted before the build, so the lambda handles only 0, 1 or 2. Any other status, negative
    // ones included, is reported as 0.
    const uint32_t wire_status =
        flatbuffer_user_presence_status_from_vdsp_user_presence_status(status);
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_SUBSCRIPTION_USER_PRESENCE,
        [&](Builder& b) {
            const auto start = fb_table_start(b);
            fb_add_timestamp_fields(b, 0, timestamp);
            fb_add_u32(b, 2, wire_status);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_request_send_statistics(vdsp_context_t* ctx, uint32_t message_id,
                                          const char* first, const char* second,
                                          vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_request_send_statistics";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // Both strings are required, though either may be empty.
    if (!args_ok(ctx, send, first && second, kFn, &error)) return error;
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_REQUEST_SEND_STATISTICS,
        [&](Builder& b) {
            // The two strings are completed one after the other before the table opens; only their
            // references go into fields 0 and 1.
            const fb_ref_t a = fb_create_string(b, first);
            const fb_ref_t c = fb_create_string(b, second);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, a);
            fb_add_ref(b, 1, c);
            return fb_table_end(b, start);
        },
        send, user_data);
}

// ---------------------------------------------------------------------------------
// Stream commands
// ---------------------------------------------------------------------------------
vdsp_error_t vdsp_request_command_stream_start(vdsp_context_t* ctx, uint32_t message_id,
                                               uint32_t stream_type, vdsp_send_func send,
                                               void* user_data) {
    // The member number is all that makes this a start request; the message kind is the same as
    // for stop.
    return write_command_request(ctx, "vdsp_request_command_stream_start", message_id,
                                 kCommandStart, stream_type, send, user_data);
}

vdsp_error_t vdsp_request_command_stream_stop(vdsp_context_t* ctx, uint32_t message_id,
                                              uint32_t stream_type, vdsp_send_func send,
                                              void* user_data) {
    // Must pass kCommandStop: with the other constant the message would still be well formed but
    // would ask for the stream to start.
    return write_command_request(ctx, "vdsp_request_command_stream_stop", message_id, kCommandStop,
                                 stream_type, send, user_data);
}

vdsp_error_t vdsp_response_command_stream_start(vdsp_context_t* ctx, uint32_t message_id,
                                                uint32_t result, uint32_t stream_type,
                                                vdsp_send_func send, void* user_data) {
    // result comes before stream_type in this call. Both are uint32_t, so the compiler would not
    // notice if they were exchanged.
    return write_command_response(ctx, "vdsp_response_command_stream_start", message_id,
                                  kCommandStart, result, stream_type, send, user_data);
}

vdsp_error_t vdsp_response_command_stream_stop(vdsp_context_t* ctx, uint32_t message_id,
                                               uint32_t result, uint32_t stream_type,
                                               vdsp_send_func send, void* user_data) {
    // The member number has to match the request being answered, since start and stop responses
    // share one message kind.
    return write_command_response(ctx, "vdsp_response_command_stream_stop", message_id,
                                  kCommandStop, result, stream_type, send, user_data);
}

// ---------------------------------------------------------------------------------
// Stream samples
// ---------------------------------------------------------------------------------
vdsp_error_t vdsp_subscription_wearable(vdsp_context_t* ctx, uint32_t message_id,
                                        const vdsp_wearable_t* wearable, vdsp_send_func send,
                                        void* user_data) {
    static const char kFn[] = "vdsp_subscription_wearable";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, wearable != nullptr, kFn, &error)) return error;
    // A reference and not a copy, so the caller's sample is read during the build and must not
    // change until the call returns.
    const vdsp_wearable_t& w = *wearable;
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_SUBSCRIPTION_STREAM,
        [&](Builder& b) {
            // The timestamps are separate tables here, referred to from fields 0 and 1, whereas
            // the flat messages store a timestamp directly in two fields. The same goes for the
            // eyes and vectors, so six child tables are built before the sample table is opened.
            const fb_ref_t ts = fb_timestamp_table(b, w.timestamp);
            const fb_ref_t ts2 = fb_timestamp_table(b, w.second_timestamp);
            const fb_ref_t left = wearable_eye_table(b, w.left);
            const fb_ref_t right = wearable_eye_table(b, w.right);
            const fb_ref_t v7 = vec3_table(b, w.first_vector);
            const fb_ref_t v9 = vec3_table(b, w.second_vector);
            auto start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            fb_add_ref(b, 1, ts2);
            // These two values are passed on unchecked, while the flags below are reduced to 0 or
            // 1.
            fb_add_u32(b, 2, w.first_value);
            fb_add_u32(b, 3, w.second_value);
            fb_add_ref(b, 4, left);
            fb_add_ref(b, 5, right);
            fb_add_u8(b, 6, flag_byte(w.first_flag));
            fb_add_ref(b, 7, v7);
            fb_add_u8(b, 8, flag_byte(w.second_flag));
            fb_add_ref(b, 9, v9);
            const fb_ref_t member = fb_table_end(b, start);
            // Wraps the finished sample in the stream message: member number in field 0, reference
            // in field 1. The sample table must be closed first, and the number must name the
            // table type just built.
            start = fb_table_start(b);
            fb_add_u8(b, 0, kStreamMemberWearable);
            fb_add_ref(b, 1, member);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_subscription_advanced_gaze(vdsp_context_t* ctx, uint32_t message_id,
                                             const vdsp_advanced_gaze_t* advanced_gaze,
                                             vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_subscription_advanced_gaze";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, advanced_gaze != nullptr, kFn, &error)) return error;
    // Read in place during the build, as in the wearable writer.
    const vdsp_advanced_gaze_t& g = *advanced_gaze;
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_SUBSCRIPTION_STREAM,
        [&](Builder& b) {
            // Four child tables are enough here, since the sample has no vectors or flags of its
            // own next to the two eyes. The eyes are therefore fields 2 and 3, not 4 and 5 as in
            // the wearable sample.
            const fb_ref_t ts = fb_timestamp_table(b, g.timestamp);
            const fb_ref_t ts2 = fb_timestamp_table(b, g.second_timestamp);
            const fb_ref_t left = advanced_gaze_eye_table(b, g.left);
            const fb_ref_t right = advanced_gaze_eye_table(b, g.right);
            auto start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            fb_add_ref(b, 1, ts2);
            fb_add_ref(b, 2, left);
            fb_add_ref(b, 3, right);
            const fb_ref_t member = fb_table_end(b, start);
            // Same wrapper as for the wearable sample, with the other member number. Since the
            // message kind is shared, a wrong number would make the reader interpret this table
            // with the wrong layout.
            start = fb_table_start(b);
            fb_add_u8(b, 0, kStreamMemberAdvancedGaze);
            fb_add_ref(b, 1, member);
            return fb_table_end(b, start);
        },
        send, user_data);
}

// ---------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------
vdsp_error_t vdsp_request_property_get(vdsp_context_t* ctx, uint32_t message_id, uint32_t property,
                                       vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_request_property_get";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    if (!args_ok(ctx, send, true, kFn, &error)) return error;
    // The wire numbers properties from 0.
    const uint32_t wire = property == VDSP_PROPERTY_DISPLAY_INFO   ? 0u
                          : property == VDSP_PROPERTY_DISPLAY_AREA ? 1u
                                                                   : 0xFFFFFFFFu;
    // A property that is neither of the two known ones is still requested, as 0xFFFFFFFF, so an
    // unknown number is not turned into a valid request for something else.
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_REQUEST_PROPERTY_GET,
        [wire](Builder& b) {
            const auto start = fb_table_start(b);
            // The display info property has wire number 0, the default, so its request is a table
            // without fields.
            fb_add_u32(b, 0, wire);
            return fb_table_end(b, start);
        },
        send, user_data);
}

vdsp_error_t vdsp_response_property_get_display_area(vdsp_context_t* ctx, uint32_t message_id,
                                                     uint32_t result,
                                                     const vdsp_display_area_t* display_area,
                                                     vdsp_send_func send, void* user_data) {
    static const char kFn[] = "vdsp_response_property_get_display_area";
    vdsp_error_t error = VDSP_ERROR_NO_ERROR;
    // The area is required even when result is a failure, because the corners are always written.
    if (!args_ok(ctx, send, display_area != nullptr, kFn, &error)) return error;
    const uint32_t converted = vdsp_result_convert(result);
    return vdsp_write_message_with(
        ctx, kFn, message_id, VDSP_WIRE_KIND_RESPONSE_PROPERTY_GET_DISPLAY_AREA,
        [&](Builder& b) {
            // Three corners are sent, each as a table of its own; the message has no field for the
            // fourth corner.
            const fb_ref_t c1 = vec3_table(b, display_area->top_left);
            const fb_ref_t c2 = vec3_table(b, display_area->top_right);
            const fb_ref_t c3 = vec3_table(b, display_area->bottom_left);
            auto start = fb_table_start(b);
            fb_add_ref(b, 0, c1);
            fb_add_ref(b, 1, c2);
            fb_add_ref(b, 2, c3);
            const fb_ref_t area = fb_table_end(b, start);
            // The property is a union like the stream command: the member number in field 1 says
            // how to read the table referred to in field 2. The result comes first, so the area
            // table has to be closed before this outer one opens.
            start = fb_table_start(b);
            fb_add_u32(b, 0, converted);
            fb_add_u8(b, 1, kPropertyDisplayArea);
            fb_add_ref(b, 2, area);
            return fb_table_end(b, start);
        },
        send, user_data);
}

}  // extern "C"

// Client service protocol: table verifiers of every payload kind and the reader that
// turns a verified payload into its vdsp_message_t record.
//
// The envelope code verifies the envelope and asks vdsp_payload_verifier for the table
// verifier of the kind at hand; after verification it calls vdsp_read_payload, then the
// handler, then vdsp_release_payload.
//
// Threads: nothing here keeps state between calls; all working state lives in the record
// being filled (the profile of kinds 23 and 24 included) or in arrays from the
// context's allocator, so two contexts can be read on two threads at once.
// Bounds: list arrays are sized from the wire count only after it is checked against a
// fixed cap; fixed character fields are filled with at most their size less one.
#include <string.h>

#include "vdsp/service_protocol_internal.h"
#include "vdsp/service_protocol_messages.h"

namespace {

using V = fb_verifier_t;
using T = const uint8_t*;

// ---------------------------------------------------------------------------------
// Verifier building blocks
// ---------------------------------------------------------------------------------
bool s1(V* v, T t, unsigned id) {
    // The id is the field's index inside its table, and the last argument is the field's width in
    // bytes. Verifiers and readers address fields by the same indexes, so a field that a reader
    // starts to use needs its check in the matching verifier.
    return fb_verify_scalar(v, t, id, 1);
}
// Covers four-byte fields whatever their type: the readers take them as u32, i32 or f32. Just the
// storage is checked here; out-of-range values pass and are mapped when the record is filled.
bool s4(V* v, T t, unsigned id) {
    return fb_verify_scalar(v, t, id, 4);
}
bool str(V* v, T t, unsigned id) {
    return fb_verify_string(v, t, id);
}
// Last argument is the element width, so this is for byte vectors and vec4 for vectors of
// four-byte elements.
bool vec1(V* v, T t, unsigned id) {
    return fb_verify_vector(v, t, id, 1);
}
bool vec4(V* v, T t, unsigned id) {
    return fb_verify_vector(v, t, id, 4);
}
// Descends into a nested table and applies fn to it. Each step that a reader takes with sub() has
// its counterpart here or in a union check; without it the reader would follow an unchecked
// offset.
bool tab(V* v, T t, unsigned id, fb_table_verify_fn fn) {
    return fb_verify_table(v, t, id, fn);
}
// The device and profile list readers index such vectors with fb_vector_table_at and read the
// elements without further checks, so they rely on fn having passed for the elements.
bool tvec(V* v, T t, unsigned id, fb_table_verify_fn fn) {
    return fb_verify_table_vector(v, t, id, fn);
}
// Both ends are included: first 0 and last 11 check twelve fields. The first failure ends the loop
// and fails the table.
bool s4_range(V* v, T t, unsigned first, unsigned last) {
    for (unsigned id = first; id <= last; ++id) {
        if (!s4(v, t, id)) return false;
    }
    return true;
}
bool s1_range(V* v, T t, unsigned first, unsigned last) {
    for (unsigned id = first; id <= last; ++id) {
        if (!s1(v, t, id)) return false;
    }
    return true;
}

// Small shared tables.
bool v_empty(V*, T) {
    // Accepts the table without looking at its fields. This differs from a nullptr in the lookup
    // functions below, which marks a number that is no member at all.
    return true;
}
bool v_s4_0(V* v, T t) {
    return s4(v, t, 0);
}
bool v_s4_01(V* v, T t) {
    return s4_range(v, t, 0, 1);
}
bool v_s1_0(V* v, T t) {
    return s1(v, t, 0);
}
bool v_vec2(V* v, T t) {
    return s4_range(v, t, 0, 1);
}
bool v_vec3(V* v, T t) {
    return s4_range(v, t, 0, 2);
}
// The high half is field 0 and the low half field 1, the order in which timestamp_table joins
// them.
bool v_timestamp(V* v, T t) {
    return s4_range(v, t, 0, 1);
}
bool v_flag_triple(V* v, T t) {
    return s1_range(v, t, 0, 2);
}
bool v_str_u32_u32(V* v, T t) {
    return str(v, t, 0) && s4(v, t, 1) && s4(v, t, 2);
}
bool v_u32_bytes(V* v, T t) {
    return s4(v, t, 0) && vec1(v, t, 1);
}
bool v_bytes_0(V* v, T t) {
    return vec1(v, t, 0);
}
// The six vectors are optional to the receiver in the sense that no reader below uses them; they
// are still checked as part of the tables that hold them.
bool v_six_vectors(V* v, T t) {
    for (unsigned id = 0; id <= 5; ++id) {
        if (!vec4(v, t, id)) return false;
    }
    return true;
}
bool v_eight_strings(V* v, T t) {
    for (unsigned id = 0; id <= 7; ++id) {
        if (!str(v, t, id)) return false;
    }
    return true;
}
// As a property member these three corners are read as top left, top right and bottom left, in
// field order.
bool v_three_vec3(V* v, T t) {
    return tab(v, t, 0, v_vec3) && tab(v, t, 1, v_vec3) && tab(v, t, 2, v_vec3);
}

// ---------------------------------------------------------------------------------
// Requests and responses
// ---------------------------------------------------------------------------------
bool v_initialize_request(V* v, T t) {
    return str(v, t, 0) && s4(v, t, 1);
}
// Field 0 is the result and fields 1 to 14 are one-byte capability flags. The reader picks the
// flags through a permutation of exactly these fourteen indexes.
bool v_initialize_response(V* v, T t) {
    return s4(v, t, 0) && s1_range(v, t, 1, 14);
}
bool v_display_info_response(V* v, T t) {
    return s4(v, t, 0) && str(v, t, 1) && s4_range(v, t, 2, 3);
}
bool v_display_values(V* v, T t) {
    return s4_range(v, t, 0, 3);
}
bool v_display(V* v, T t) {
    return str(v, t, 0) && s4_range(v, t, 1, 3) && tab(v, t, 4, v_display_values);
}
// Goes three levels deep: device, display in field 7, and four display values in the display's
// field 4. read_device walks the same path, so the two have to change together.
bool v_device(V* v, T t) {
    for (unsigned id = 0; id <= 5; ++id) {
        if (!str(v, t, id)) return false;
    }
    return s4(v, t, 6) && tab(v, t, 7, v_display) && s4(v, t, 8);
}
bool v_device_list(V* v, T t) {
    return s4(v, t, 0) && tvec(v, t, 1, v_device);
}
bool v_profile(V* v, T t) {
    return str(v, t, 0) && s4_range(v, t, 1, 2);
}
bool v_profile_list(V* v, T t) {
    return s4(v, t, 0) && tvec(v, t, 1, v_profile);
}
// The result takes field 0 here and pushes the profile to field 1; v_set_profile has no result and
// holds the profile in field 0. The two cases in vdsp_read_payload use the matching indexes.
bool v_current_profile(V* v, T t) {
    return s4(v, t, 0) && tab(v, t, 1, v_profile);
}
bool v_set_profile(V* v, T t) {
    return tab(v, t, 0, v_profile);
}
// Field 0 lists the subscribed stream ids and field 1 the unsubscribed ones, each element four
// bytes wide as fb_vector_u32_at reads them.
bool v_stream_status(V* v, T t) {
    return vec4(v, t, 0) && vec4(v, t, 1);
}
bool v_statistics(V* v, T t) {
    return str(v, t, 0) && str(v, t, 1);
}

// ---------------------------------------------------------------------------------
// Flat samples
// ---------------------------------------------------------------------------------
bool v_head_pose(V* v, T t) {
    // Layout as read_head_pose uses it: timestamp halves in 0 and 1, position in 2 to 4, rotation
    // in 5 to 7, position validity in 8 and one rotation validity per axis in 9 to 11. Kinds 8 and
    // 49 share it.
    return s4_range(v, t, 0, 11);
}
bool v_gaze_point(V* v, T t) {
    return s4_range(v, t, 0, 4);
}
// Two groups follow the timestamp halves in 0 and 1: a validity in 2 with its vector in 3 to 5,
// and a validity in 6 with its vector in 7 to 9. The vectors are flat here, while the stream
// samples below nest them as tables.
bool v_legacy_wearable(V* v, T t) {
    return s4_range(v, t, 0, 9);
}
bool v_user_presence(V* v, T t) {
    return s4_range(v, t, 0, 2);
}
bool v_device_list_change(V* v, T t) {
    return s4_range(v, t, 0, 1) && str(v, t, 2) && s4_range(v, t, 3, 4);
}

// ---------------------------------------------------------------------------------
// Stream sample union
// ---------------------------------------------------------------------------------
bool v_stream_head_pose(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s1(v, t, 1) && tab(v, t, 2, v_vec3) &&
           tab(v, t, 3, v_flag_triple) && tab(v, t, 4, v_vec3);
}
bool v_stream_gaze_point(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s1(v, t, 1) && tab(v, t, 2, v_vec2);
}
bool v_stream_member4(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s1(v, t, 1) && tab(v, t, 2, v_vec3) && s1(v, t, 3) &&
           tab(v, t, 4, v_vec3);
}
// Fields come in pairs of a one-byte flag and the value it belongs to: vectors in 1 and 3, scalars
// in 5 and 7, and a two-component point in 9.
bool v_wearable_eye(V* v, T t) {
    return s1(v, t, 0) && tab(v, t, 1, v_vec3) && s1(v, t, 2) && tab(v, t, 3, v_vec3) &&
           s1(v, t, 4) && s4(v, t, 5) && s1(v, t, 6) && s4(v, t, 7) && s1(v, t, 8) &&
           tab(v, t, 9, v_vec2);
}
bool v_wearable(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && tab(v, t, 1, v_timestamp) && s4_range(v, t, 2, 3) &&
           tab(v, t, 4, v_wearable_eye) && tab(v, t, 5, v_wearable_eye) && s1(v, t, 6) &&
           tab(v, t, 7, v_vec3) && s1(v, t, 8) && tab(v, t, 9, v_vec3);
}
bool v_stream_user_presence(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s4(v, t, 1);
}
// Not the layout of v_wearable_eye: field 2 is a nested vector here and a one-byte flag there.
// Neither the verifiers nor the readers of the two eye tables can stand in for each other.
bool v_advanced_gaze_eye(V* v, T t) {
    return s1(v, t, 0) && tab(v, t, 1, v_vec3) && tab(v, t, 2, v_vec3) && s1(v, t, 3) &&
           tab(v, t, 4, v_vec3) && tab(v, t, 5, v_vec2) && s1(v, t, 6) && tab(v, t, 7, v_vec3) &&
           s1(v, t, 8) && s4(v, t, 9);
}
bool v_advanced_gaze(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && tab(v, t, 1, v_timestamp) &&
           tab(v, t, 2, v_advanced_gaze_eye) && tab(v, t, 3, v_advanced_gaze_eye);
}
// Maps the union's type byte to the verifier of its value table. Being listed here means that a
// sample is checked, not that it is delivered: vdsp_read_payload fills a record for wearable and
// advanced gaze samples and turns the other members into a signal.
fb_table_verify_fn stream_member(uint8_t type) {
    switch (type) {
        case 1:
            return v_u32_bytes;
        case 2:
            return v_stream_head_pose;
        case 3:
            return v_stream_gaze_point;
        case 4:
        case 5:
            return v_stream_member4;
        case 6:
            return v_wearable;
        case 7:
            return v_stream_user_presence;
        case 8:
            return v_advanced_gaze;
        default:
            return nullptr;
    }
}
// Field 0 holds the member type and field 1 the member table, the pair that vdsp_read_payload
// reads back for a stream message.
bool v_stream_sample(V* v, T t) {
    return fb_verify_union(v, t, 0, 1, stream_member);
}

// ---------------------------------------------------------------------------------
// Property union and the property kinds
// ---------------------------------------------------------------------------------
fb_table_verify_fn property_member(uint8_t type) {
    switch (type) {
        case 1:
            return v_str_u32_u32;
        case 2:
            return v_three_vec3;
        default:
            return nullptr;
    }
}
bool v_property_union_at0(V* v, T t) {
    return fb_verify_union(v, t, 0, 1, property_member);
}
// The leading result moves the union from fields 0 and 1 to fields 1 and 2; the type field and the
// value field have to move together.
bool v_property_response(V* v, T t) {
    return s4(v, t, 0) && fb_verify_union(v, t, 1, 2, property_member);
}
bool v_property_list(V* v, T t) {
    return s4(v, t, 0) && tvec(v, t, 1, v_property_union_at0);
}

// ---------------------------------------------------------------------------------
// Command unions
// ---------------------------------------------------------------------------------
fb_table_verify_fn command_request_member(uint8_t type) {
    // Members 3 and 4 are the stream start and stop commands. read_command takes field 0 of their
    // table as the stream type, which holds because v_s4_0 has checked that field.
    switch (type) {
        case 1:
            return v_s4_0;
        case 2:
            return v_u32_bytes;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            return v_s4_0;
        case 9:
            return v_empty;
        case 10:
            return v_bytes_0;
        case 11:
            return v_empty;
        default:
            return nullptr;
    }
}
bool v_scalars_and_vectors(V* v, T t) {
    return s4_range(v, t, 0, 2) && tab(v, t, 3, v_vec3) && tab(v, t, 4, v_vec3);
}
// Field 0 is a scalar and the five nested tables reuse verifiers from other messages, so a change
// to one of those shared verifiers also changes what is accepted here.
bool v_response_member1(V* v, T t) {
    return s4(v, t, 0) && tab(v, t, 1, v_six_vectors) && tab(v, t, 2, v_eight_strings) &&
           tab(v, t, 3, v_str_u32_u32) && tab(v, t, 4, v_three_vec3) &&
           tab(v, t, 5, v_scalars_and_vectors);
}
bool v_response_member11(V* v, T t) {
    return tab(v, t, 0, v_s4_01) && tab(v, t, 1, v_s4_01) && tab(v, t, 2, v_s4_01);
}
// Numbering runs parallel to the requests for members 2 to 8, but the layouts part from 9 on: 9 is
// empty as a request and carries bytes as a response, 10 is the reverse, and 11 is empty as a
// request and holds three tables as a response.
fb_table_verify_fn command_response_member(uint8_t type) {
    switch (type) {
        case 1:
            return v_response_member1;
        case 2:
            return v_u32_bytes;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            return v_s4_0;
        case 9:
            return v_bytes_0;
        case 10:
            return v_empty;
        case 11:
            return v_response_member11;
        default:
            return nullptr;
    }
}
bool v_command_request(V* v, T t) {
    return fb_verify_union(v, t, 0, 1, command_request_member);
}
// The result in field 0 puts the member type in field 1, which is why the reader calls
// read_command with type id 1 for responses and 0 for requests.
bool v_command_response(V* v, T t) {
    return s4(v, t, 0) && fb_verify_union(v, t, 1, 2, command_response_member);
}

// ---------------------------------------------------------------------------------
// Kind 53 and its nine-member union
// ---------------------------------------------------------------------------------
bool v_k53_member2(V* v, T t) {
    return s4(v, t, 0) && str(v, t, 1) && str(v, t, 2);
}
bool v_k53_item(V* v, T t) {
    return str(v, t, 0) && s4(v, t, 1) && tab(v, t, 2, v_six_vectors) &&
           tab(v, t, 3, v_eight_strings) && tab(v, t, 4, v_str_u32_u32);
}
// A scalar followed by a vector of tables, each element checked by v_k53_item including its three
// nested tables.
bool v_k53_member4(V* v, T t) {
    return s4(v, t, 0) && tvec(v, t, 1, v_k53_item);
}
bool v_k53_member9(V* v, T t) {
    return s4(v, t, 0) && str(v, t, 1) && s4(v, t, 2) && tab(v, t, 3, v_six_vectors) &&
           tab(v, t, 4, v_eight_strings) && tab(v, t, 5, v_str_u32_u32);
}
// The odd members up to 7 carry no fields to check, while 9 does, so the odd and even numbers do
// not form a strict pattern.
fb_table_verify_fn k53_member(uint8_t type) {
    switch (type) {
        case 1:
        case 3:
        case 5:
        case 7:
            return v_empty;
        case 2:
            return v_k53_member2;
        case 4:
            return v_k53_member4;
        case 6:
        case 8:
            return v_s4_0;
        case 9:
            return v_k53_member9;
        default:
            return nullptr;
    }
}
// Verification is as far as this kind goes: vdsp_message_type_from_wire_kind gives it the unknown
// type, so the handler learns of the message but gets none of its fields.
bool v_kind53(V* v, T t) {
    return fb_verify_union(v, t, 0, 1, k53_member);
}

// Payload table verifier of every envelope kind, index = kind.
const fb_table_verify_fn kPayloadVerifier[VDSP_WIRE_KIND_MAX + 1] = {
    nullptr,                  // 0: not a member
    v_s4_0,                   // 1 code
    v_initialize_request,     // 2
    v_initialize_response,    // 3
    v_empty,                  // 4
    v_s4_0,                   // 5 result
    v_empty,                  // 6
    v_s4_0,                   // 7
    v_head_pose,              // 8
    v_empty,                  // 9
    v_display_info_response,  // 10
    v_empty,                  // 11
    v_s4_0,                   // 12
    v_empty,                  // 13
    v_s4_0,                   // 14
    v_gaze_point,             // 15
    v_empty,                  // 16
    v_device_list,            // 17
    v_s4_0,                   // 18 config tool
    v_s4_0,                   // 19
    v_empty,                  // 20
    v_profile_list,           // 21
    v_empty,                  // 22
    v_current_profile,        // 23
    v_set_profile,            // 24
    v_s4_0,                   // 25
    v_stream_status,          // 26
    v_empty,                  // 27
    v_empty,                  // 28
    v_s4_0,                   // 29
    v_empty,                  // 30
    v_s4_0,                   // 31
    v_legacy_wearable,        // 32
    v_empty,                  // 33
    v_s4_0,                   // 34
    v_empty,                  // 35
    v_s4_0,                   // 36
    v_device_list_change,     // 37
    v_s1_0,                   // 38 upgrade permission
    v_s4_0,                   // 39
    v_empty,                  // 40
    v_s4_0,                   // 41
    v_empty,                  // 42
    v_s4_0,                   // 43
    v_user_presence,          // 44
    v_empty,                  // 45
    v_s4_0,                   // 46
    v_empty,                  // 47
    v_s4_0,                   // 48
    v_head_pose,              // 49
    v_statistics,             // 50
    v_s4_0,                   // 51
    v_s4_0,                   // 52
    v_kind53,                 // 53
    v_stream_sample,          // 54
    v_property_union_at0,     // 55
    v_property_union_at0,     // 56
    v_s4_01,                  // 57
    v_s4_0,                   // 58 property request
    v_property_response,      // 59
    v_s4_0,                   // 60
    v_property_list,          // 61
    v_command_request,        // 62
    v_command_response,       // 63
};

// ---------------------------------------------------------------------------------
// Read helpers: an absent table reads as a table whose fields are all absent.
// ---------------------------------------------------------------------------------
uint32_t u32(T t, unsigned id, uint32_t def = 0) {
    return t ? fb_read_u32(t, id, def) : def;
}
// The default has no preset value, so a caller has to state what an absent field means.
// read_head_pose passes 1, where the other readers settle for 0.
int32_t i32(T t, unsigned id, int32_t def) {
    return t ? fb_read_i32(t, id, def) : def;
}
uint8_t u8(T t, unsigned id) {
    return t ? fb_read_u8(t, id, 0) : 0;
}
// Any nonzero byte counts as set, so a wire value of 7 gives 1. The four-byte flags are stricter:
// their readers compare with 1 and would turn a 7 into 0.
uint8_t flag(T t, unsigned id) {
    return u8(t, id) != 0 ? 1 : 0;
}
float f32(T t, unsigned id) {
    return t ? fb_read_f32(t, id, 0.0f) : 0.0f;
}
// Passing null through lets calls be chained without tests: when a sample has no eye table, sub
// gives null, the reader of that eye gets null for each of its vectors too, and the whole eye
// comes out as zeros.
T sub(T t, unsigned id) {
    return t ? fb_read_table(t, id) : nullptr;
}
// The pointer from fb_read_string is handed on and no text is copied. It can be null, and a record
// that keeps it is usable just as long as the flatbuffer it was read from. The length is zeroed
// first so that an absent table does not leave it unset.
const char* text(T t, unsigned id, uint32_t* length) {
    if (length) *length = 0;
    return t ? fb_read_string(t, id, length) : nullptr;
}
// The count is zeroed before the read, so an absent table gives count 0 and list_array then
// returns null before an element is touched.
const uint8_t* vec(T t, unsigned id, uint32_t* count) {
    *count = 0;
    return t ? fb_read_vector(t, id, count) : nullptr;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301; a high half with its top bit set gives a negative timestamp.
int64_t join_timestamp(uint32_t high, uint32_t low) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}
// Two halves in fields `first` (high) and `first + 1` (low).
int64_t timestamp_fields(T t, unsigned first) {
    return join_timestamp(u32(t, first), u32(t, first + 1));
}
int64_t timestamp_table(T t) {
    return timestamp_fields(t, 0);
}

vdsp_vec2_t vec2(T t) {
    return vdsp_vec2_t{f32(t, 0), f32(t, 1)};
}
vdsp_vec3_t vec3(T t) {
    return vdsp_vec3_t{f32(t, 0), f32(t, 1), f32(t, 2)};
}

// Copies a string field into a fixed character field: at most size - 1 bytes, stopping
// at an embedded zero, always terminated. An absent string gives an empty text.
void copy_text(char* out, size_t size, T t, unsigned id) {
    // The limit keeps one byte for the terminator: a 10-byte string going into 8 bytes has limit
    // 7, so 7 bytes are copied and the zero lands at index 7. The size must be at least 1, because
    // size - 1 would wrap at 0.
    uint32_t length = 0;
    const char* s = text(t, id, &length);
    size_t n = 0;
    if (s != nullptr) {
        const size_t limit = length < size - 1 ? length : size - 1;
        n = strnlen(s, limit);
        memcpy(out, s, n);
    }
    out[n] = '\0';
}
// Takes the size from the array type, so a caller cannot pass a length that disagrees with the
// field. It binds to true arrays; a pointer needs the form above with an explicit size.
template <size_t N>
void copy_text(char (&out)[N], T t, unsigned id) {
    copy_text(out, N, t, id);
}

// Array for a list from the wire: null (and count 0) when the wire count is above the
// cap or the allocation fails, so the handler never sees an array that does not exist.
void* list_array(vdsp_context_t* ctx, uint32_t count, uint32_t cap, size_t element_size) {
    // A list over the cap is dropped whole, not cut to the cap. Zero also gives null, so the
    // callers have one test for all cases in which there is nothing to fill.
    if (count == 0 || count > cap) return nullptr;
    // Guards the multiplication below against wrapping where size_t is 32 bits wide, which would
    // yield a block smaller than the loop that fills it expects.
    if (static_cast<size_t>(count) > SIZE_MAX / element_size) return nullptr;
    return vdsp_context_malloc(ctx, static_cast<size_t>(count) * element_size);
}

// The result sits in field 0 of the payloads that have one, so one helper serves them. An absent
// field goes through the conversion as 0.
uint32_t result(T t) {
    return vdsp_result_convert(u32(t, 0));
}
// Known values are 1 and 2; others become 0, so 3 reads as 0.
uint32_t profile_value(uint32_t value) {
    return (value == 1 || value == 2) ? value : 0;
}
// Ids 1 to 14 pass unchanged and others become 0. The numbering is separate from the one in
// stream_type_from_wire, which shifts its values.
uint32_t stream_status_id(uint32_t id) {
    return (id >= 1 && id <= 14) ? id : 0;
}
// The wire counts from 0 and the record from 1, which leaves 0 free for unknown: wire 0 gives 1,
// wire 7 gives 8, wire 8 gives 0. An absent field reads as 0 and therefore comes out as 1.
uint32_t stream_type_from_wire(uint32_t wire) {
    return wire <= 7 ? wire + 1 : 0;
}

// With convert set, values outside 1 and 2 become 0. The single-profile messages ask for that,
// while the profile list does not, so the same profile can show different values in the two.
void read_profile(T t, bool convert, vdsp_profile_t* out) {
    copy_text(out->name, t, 0);
    const uint32_t first = u32(t, 1);
    const uint32_t second = u32(t, 2);
    out->first_value = convert ? profile_value(first) : first;
    out->second_value = convert ? profile_value(second) : second;
}

// Texts are copied into the entry, so it holds no pointers into the flatbuffer. The indexes follow
// v_device.
void read_device(T t, vdsp_device_entry_t* e) {
    copy_text(e->url, t, 0);
    copy_text(e->unique_id, t, 1);
    copy_text(e->model, t, 2);
    copy_text(e->info3, t, 3);
    copy_text(e->info4, t, 4);
    copy_text(e->info5, t, 5);
    const uint32_t state = u32(t, 6);
    // States 0 to 3 pass and a larger one falls back to 0, so the handler meets no state outside
    // that range.
    e->display_state = state <= 3 ? state : 0;
    // Without a display table this is null, and the fields below become an empty name and zeros.
    const T display = sub(t, 7);
    copy_text(e->display_name, display, 0);
    e->display_value_a = u32(display, 1);
    e->display_value_b = u32(display, 2);
    e->display_flag = u32(display, 3) == 1 ? 1 : 0;
    const T values = sub(display, 4);
    for (unsigned i = 0; i < 4; ++i) e->display_values[i] = u32(values, i);
    e->readiness = flatbuf_device_readiness_from_vdsp_device_readiness(u32(t, 8));
}

// The result is stored before the list is looked at, so it reaches the handler even when the list
// is empty, over the cap or cannot be allocated. In those cases devices and count keep the zeros
// that the caller's cleared record started with.
void read_device_list(vdsp_context_t* ctx, T t, vdsp_device_list_response_record_t* r) {
    r->result = result(t);
    uint32_t count = 0;
    const uint8_t* items = vec(t, 1, &count);
    auto* devices = static_cast<vdsp_device_entry_t*>(
        list_array(ctx, count, VDSP_READER_MAX_DEVICES, sizeof(vdsp_device_entry_t)));
    if (devices == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        // The block is not assumed to be zeroed. copy_text writes up to the terminator and no
        // further, so this is what gives the rest of each character field a defined content.
        memset(&devices[i], 0, sizeof devices[i]);
        read_device(fb_vector_table_at(items, i), &devices[i]);
    }
    // Pointer and count are set together once the entries are filled; vdsp_release_payload later
    // frees the array through this pointer.
    r->devices = devices;
    r->count = count;
}

// Same order and same failure behaviour as read_device_list, with its own cap.
void read_profile_list(vdsp_context_t* ctx, T t, vdsp_profile_list_response_record_t* r) {
    r->result = result(t);
    uint32_t count = 0;
    const uint8_t* items = vec(t, 1, &count);
    auto* profiles = static_cast<vdsp_profile_t*>(
        list_array(ctx, count, VDSP_READER_MAX_PROFILES, sizeof(vdsp_profile_t)));
    if (profiles == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        memset(&profiles[i], 0, sizeof profiles[i]);
        // This list passes the values on as they came.
        read_profile(fb_vector_table_at(items, i), false, &profiles[i]);
    }
    r->profiles = profiles;
    r->count = count;
}

// One stream-id list; *out stays null and *count 0 when the list is empty, over the cap
// or cannot be allocated.
void read_stream_ids(vdsp_context_t* ctx, T t, unsigned id, const uint32_t** out,
                     uint32_t* out_count) {
    // Called once per list of a status message, so one list can be dropped while the other is
    // delivered.
    uint32_t count = 0;
    const uint8_t* items = vec(t, id, &count);
    auto* ids = static_cast<uint32_t*>(
        list_array(ctx, count, VDSP_READER_MAX_STREAM_IDS, sizeof(uint32_t)));
    if (ids == nullptr) return;
    // An unknown id keeps its place as 0, so the count stays that of the wire: 3, 99, 14 becomes
    // 3, 0, 14.
    for (uint32_t i = 0; i < count; ++i) ids[i] = stream_status_id(fb_vector_u32_at(items, i));
    *out = ids;
    *out_count = count;
}

void read_head_pose(T t, vdsp_head_pose_record_t* r) {
    r->timestamp = timestamp_fields(t, 0);
    r->position = vdsp_vec3_t{f32(t, 2), f32(t, 3), f32(t, 4)};
    r->rotation = vdsp_vec3_t{f32(t, 5), f32(t, 6), f32(t, 7)};
    // An absent validity reads as 1, unlike the other fields here, whose default is 0. A sender
    // that leaves these fields out thus reports 1 for the position and for each rotation axis.
    r->position_validity = i32(t, 8, 1);
    r->rotation_validity = vdsp_validity3_t{i32(t, 9, 1), i32(t, 10, 1), i32(t, 11, 1)};
}

void read_wearable_eye(T t, vdsp_wearable_eye_t* e) {
    e->first_flag = flag(t, 0);
    e->first_vector = vec3(sub(t, 1));
    e->second_flag = flag(t, 2);
    e->second_vector = vec3(sub(t, 3));
    e->first_scalar_flag = flag(t, 4);
    e->first_scalar = f32(t, 5);
    e->second_scalar_flag = flag(t, 6);
    e->second_scalar = f32(t, 7);
    e->point_flag = flag(t, 8);
    e->point = vec2(sub(t, 9));
}

// The two timestamps are nested tables here, whereas the flat samples keep the halves directly in
// the payload and use timestamp_fields. An absent timestamp table gives 0.
void read_wearable(T t, vdsp_wearable_t* w) {
    w->timestamp = timestamp_table(sub(t, 0));
    w->second_timestamp = timestamp_table(sub(t, 1));
    w->first_value = u32(t, 2);
    w->second_value = u32(t, 3);
    read_wearable_eye(sub(t, 4), &w->left);
    read_wearable_eye(sub(t, 5), &w->right);
    w->first_flag = flag(t, 6);
    w->first_vector = vec3(sub(t, 7));
    w->second_flag = flag(t, 8);
    w->second_vector = vec3(sub(t, 9));
}

// Follows the field order of v_advanced_gaze_eye. The second vector in field 2 and the point in
// field 5 have no flag directly before them, so the flags do not alternate with the values.
void read_advanced_gaze_eye(T t, vdsp_advanced_gaze_eye_t* e) {
    e->first_flag = flag(t, 0);
    e->first_vector = vec3(sub(t, 1));
    e->second_vector = vec3(sub(t, 2));
    e->second_flag = flag(t, 3);
    e->third_vector = vec3(sub(t, 4));
    e->point = vec2(sub(t, 5));
    e->third_flag = flag(t, 6);
    e->fourth_vector = vec3(sub(t, 7));
    e->fourth_flag = flag(t, 8);
    e->value = u32(t, 9);
}

void read_advanced_gaze(T t, vdsp_advanced_gaze_t* g) {
    g->timestamp = timestamp_table(sub(t, 0));
    g->second_timestamp = timestamp_table(sub(t, 1));
    read_advanced_gaze_eye(sub(t, 2), &g->left);
    read_advanced_gaze_eye(sub(t, 3), &g->right);
}

// Stream command member at (type_id, type_id + 1): operation and stream type.
void read_command(T t, unsigned type_id, uint32_t* operation, uint32_t* stream_type) {
    // The type byte sits at type_id and its table right after it, so requests pass 0 and responses
    // 1. The record has to be cleared beforehand, as the early return below writes nothing.
    const uint8_t member = u8(t, type_id);
    if (member != 3 && member != 4) return;  // operation 0, stream type not read
    *operation = member == 3 ? VDSP_STREAM_OPERATION_START : VDSP_STREAM_OPERATION_STOP;
    *stream_type = stream_type_from_wire(u32(sub(t, type_id + 1), 0));
}

// Lists kinds whose whole payload is one result code, which vdsp_read_payload then handles in one
// place. The v_s4_0 verifier alone is no sign of this: kinds 18 and 58 use it too, but their
// scalar is a tool and a property. A new result kind needs an entry here as well as in the
// verifier table.
bool is_result_kind(uint8_t kind) {
    switch (kind) {
        case 5:
        case 7:
        case 12:
        case 14:
        case 19:
        case 25:
        case 29:
        case 31:
        case 34:
        case 36:
        case 39:
        case 41:
        case 43:
        case 46:
        case 48:
        case 51:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Kinds and message types share numbers up to 44 and part above that. Since 45 to 49 fold onto 4
// to 8, the handler cannot tell the two head pose families apart: kind 49 arrives as type 8, just
// like kind 8.
extern "C" uint32_t vdsp_message_type_from_wire_kind(uint32_t kind) {
    if (kind >= 1 && kind <= 44) return kind;
    if (kind >= 45 && kind <= 49) return kind - 41;  // the head-pose-2 kinds read as 4 to 8
    switch (kind) {
        case 50:
            return VDSP_MESSAGE_TYPE_REQUEST_SEND_STATISTICS;
        case 51:
            return VDSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS;
        case 54:
            return VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM;
        case 58:
            return VDSP_MESSAGE_TYPE_REQUEST_PROPERTY_GET;
        case 59:
            return VDSP_MESSAGE_TYPE_RESPONSE_PROPERTY_GET;
        case 62:
            return VDSP_MESSAGE_TYPE_REQUEST_COMMAND_STREAM;
        case 63:
            return VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM;
        default:
            return VDSP_MESSAGE_TYPE_UNKNOWN;
    }
}

// The bound check protects the table index, since a byte can hold values up to 255. Kind 0 is
// inside the table but its entry is nullptr, so both cases give the same answer.
fb_table_verify_fn vdsp_payload_verifier(uint8_t kind) {
    return kind <= VDSP_WIRE_KIND_MAX ? kPayloadVerifier[kind] : nullptr;
}

// Expects a payload that has passed the verifier of the same kind, and a record cleared by the
// caller, since several readers leave fields untouched when data is absent or refused. A null
// payload is allowed: the read helpers then supply defaults. Lists allocated here belong to the
// record until vdsp_release_payload.
void vdsp_read_payload(vdsp_context_t* ctx, uint8_t kind, const uint8_t* t, vdsp_message_t* out) {
    if (out == nullptr) return;
    out->type = vdsp_message_type_from_wire_kind(kind);
    auto& p = out->payload;

    if (is_result_kind(kind)) {
        p.result.result = result(t);
        return;
    }
    switch (kind) {
        case VDSP_WIRE_KIND_SIGNAL_INVALID_OPERATION:
            p.signal_invalid_operation.code = result(t);
            break;
        case VDSP_WIRE_KIND_REQUEST_INITIALIZE:
            // Kept as a pointer without a copy, so it may be null and must not outlive the handler
            // call.
            p.request_initialize.url = text(t, 0, nullptr);
            p.request_initialize.subscription_client_id = u32(t, 1);
            break;
        case VDSP_WIRE_KIND_RESPONSE_INITIALIZE: {
            p.response_initialize.result = result(t);
            // Wire field of flag n (index n - 1): flags 3, 4 and 5 sit in fields 4, 5 and 3.
            static const unsigned kField[VDSP_CAPABILITY_FLAG_COUNT] = {1, 2, 4,  5,  3,  6,  7,
                                                                        8, 9, 10, 11, 12, 13, 14};
            // Index 2 reads field 4, index 3 field 5 and index 4 field 3; the others read index +
            // 1. An absent flag reads as 0.
            for (unsigned i = 0; i < VDSP_CAPABILITY_FLAG_COUNT; ++i) {
                p.response_initialize.flags.flags[i] = flag(t, kField[i]);
            }
            break;
        }
        case VDSP_WIRE_KIND_SUBSCRIPTION_HEADPOSE:
        case VDSP_WIRE_KIND_SUBSCRIPTION_HEAD_POSE_V2:
            read_head_pose(t, &p.subscription_headpose);
            break;
        case VDSP_WIRE_KIND_RESPONSE_GET_DISPLAY_INFO:
            p.response_get_display_info.result = result(t);
            p.response_get_display_info.name = text(t, 1, nullptr);
            p.response_get_display_info.value_a = u32(t, 2);
            p.response_get_display_info.value_b = u32(t, 3);
            break;
        case VDSP_WIRE_KIND_SUBSCRIPTION_GAZE_POINT:
            // Field 0 is compared with 1, so a 2 counts as not valid. The timestamp halves follow
            // in 1 and 2, which puts the coordinates in 3 and 4.
            p.subscription_gaze_point.validity = u32(t, 0) == 1 ? 1 : 0;
            p.subscription_gaze_point.timestamp = timestamp_fields(t, 1);
            p.subscription_gaze_point.x = f32(t, 3);
            p.subscription_gaze_point.y = f32(t, 4);
            break;
        case VDSP_WIRE_KIND_RESPONSE_LIST_DEVICES:
            read_device_list(ctx, t, &p.response_list_devices);
            break;
        case VDSP_WIRE_KIND_REQUEST_LAUNCH_CONFIG_TOOL:
            p.request_launch_config_tool.tool =
                flatbuf_config_tool_from_vdsp_config_tool(u32(t, 0));
            break;
        case VDSP_WIRE_KIND_RESPONSE_LIST_PROFILES:
            read_profile_list(ctx, t, &p.response_list_profiles);
            break;
        case VDSP_WIRE_KIND_RESPONSE_GET_CURRENT_PROFILE: {
            auto& r = p.response_get_current_profile;
            r.result = result(t);
            read_profile(sub(t, 1), true, &r.profile_storage);
            // The pointer leads into the record itself. A plain copy of the message would still
            // point at the original's storage, so a handler that keeps the profile has to copy the
            // profile. It is set even when the wire carries no profile table, which gives an empty
            // name and zero values.
            r.profile = &r.profile_storage;
            break;
        }
        case VDSP_WIRE_KIND_REQUEST_SET_CURRENT_PROFILE: {
            auto& r = p.request_set_current_profile;
            read_profile(sub(t, 0), true, &r.profile_storage);
            r.profile = &r.profile_storage;
            break;
        }
        case VDSP_WIRE_KIND_REQUEST_NOTIFY_STREAM_STATUS: {
            auto& r = p.request_notify_stream_status;
            read_stream_ids(ctx, t, 0, &r.subscribed, &r.subscribed_count);
            read_stream_ids(ctx, t, 1, &r.unsubscribed, &r.unsubscribed_count);
            break;
        }
        case VDSP_WIRE_KIND_LEGACY_SUBSCRIPTION_WEARABLE: {
            auto& r = p.legacy_subscription_wearable;
            r.timestamp = timestamp_fields(t, 0);
            r.first_validity = u32(t, 2) == 1 ? 1 : 0;
            r.first = vdsp_vec3_t{f32(t, 3), f32(t, 4), f32(t, 5)};
            r.second_validity = u32(t, 6) == 1 ? 1 : 0;
            r.second = vdsp_vec3_t{f32(t, 7), f32(t, 8), f32(t, 9)};
            break;
        }
        case VDSP_WIRE_KIND_SUBSCRIPTION_DEVICE_LIST_CHANGE: {
            auto& r = p.subscription_device_list_change;
            r.timestamp = timestamp_fields(t, 0);
            copy_text(r.url, t, 2);
            const uint32_t change = u32(t, 3);
            // Values 0 to 2 pass; a larger one is reported as a general change, so the
            // notification is not lost.
            r.change =
                change <= 2 ? change : static_cast<uint32_t>(VDSP_DEVICE_LIST_CHANGE_CHANGED);
            r.readiness = flatbuf_device_readiness_from_vdsp_device_readiness(u32(t, 4));
            break;
        }
        case VDSP_WIRE_KIND_REQUEST_SET_FW_UPGRADE_ALLOWED:
            p.request_set_fw_upgrade_allowed.allowed = flag(t, 0);
            break;
        case VDSP_WIRE_KIND_SUBSCRIPTION_USER_PRESENCE:
            p.subscription_user_presence.timestamp = timestamp_fields(t, 0);
            p.subscription_user_presence.status =
                flatbuffer_user_presence_status_from_vdsp_user_presence_status(
                    static_cast<int32_t>(u32(t, 2)));
            break;
        case VDSP_WIRE_KIND_REQUEST_SEND_STATISTICS:
            copy_text(p.request_send_statistics.first, t, 0);
            copy_text(p.request_send_statistics.second, t, 1);
            break;
        case VDSP_WIRE_KIND_SUBSCRIPTION_STREAM: {
            // This choice has to match stream_member: the type byte decides which layout was
            // verified, and reading the sample with the other reader would interpret fields that
            // were checked for different widths.
            const uint8_t member = u8(t, 0);
            const T sample = sub(t, 1);
            if (member == VDSP_STREAM_TYPE_WEARABLE) {
                p.subscription_stream.member = member;
                read_wearable(sample, &p.subscription_stream.sample.wearable);
            } else if (member == VDSP_STREAM_TYPE_ADVANCED_GAZE) {
                p.subscription_stream.member = member;
                read_advanced_gaze(sample, &p.subscription_stream.sample.advanced_gaze);
            } else {
                // Streams a receiver cannot read arrive as an invalid-operation signal, code 0.
                out->type = VDSP_MESSAGE_TYPE_SIGNAL_INVALID_OPERATION;
                p.signal_invalid_operation.code = 0;
            }
            break;
        }
        case VDSP_WIRE_KIND_REQUEST_PROPERTY_GET: {
            const uint32_t wire = u32(t, 0);
            // The wire counts from 0, so an absent field asks for the display info. Values from 2
            // up become NONE.
            p.request_property_get.property = wire == 0   ? VDSP_PROPERTY_DISPLAY_INFO
                                              : wire == 1 ? VDSP_PROPERTY_DISPLAY_AREA
                                                          : VDSP_PROPERTY_NONE;
            break;
        }
        case VDSP_WIRE_KIND_RESPONSE_PROPERTY_GET_DISPLAY_AREA: {
            auto& r = p.response_property_get;
            r.result = result(t);
            // With another member the result is still delivered and the property keeps its cleared
            // value. A display info member passes verification too but is not copied into the
            // record.
            if (u8(t, 1) == VDSP_PROPERTY_DISPLAY_AREA) {
                r.property = VDSP_PROPERTY_DISPLAY_AREA;
                const T area = sub(t, 2);
                r.display_area.top_left = vec3(sub(area, 0));
                r.display_area.top_right = vec3(sub(area, 1));
                r.display_area.bottom_left = vec3(sub(area, 2));
            }
            break;
        }
        case VDSP_WIRE_KIND_REQUEST_COMMAND_STREAM: {
            auto& r = p.request_command_stream;
            read_command(t, 0, &r.operation, &r.stream_type);
            break;
        }
        case VDSP_WIRE_KIND_RESPONSE_COMMAND_STREAM: {
            auto& r = p.response_command_stream;
            r.result = result(t);
            read_command(t, 1, &r.operation, &r.stream_type);
            break;
        }
        default:
            // Empty payloads carry nothing; kinds that are only verified read as unknown
            // (their type is already 0).
            break;
    }
}

// Runs after the handler and frees what the list readers allocated. The choice rests on msg->type,
// so the type and the list pointers must still be as vdsp_read_payload left them. Clearing the
// pointers and counts makes a second call on the same record harmless.
void vdsp_release_payload(vdsp_context_t* ctx, vdsp_message_t* msg) {
    if (msg == nullptr) return;
    auto release = [ctx](const void* block) {
        if (block != nullptr) vdsp_context_free(ctx, const_cast<void*>(block));
    };
    switch (msg->type) {
        case VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES:
            release(msg->payload.response_list_devices.devices);
            msg->payload.response_list_devices.devices = nullptr;
            msg->payload.response_list_devices.count = 0;
            break;
        case VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES:
            release(msg->payload.response_list_profiles.profiles);
            msg->payload.response_list_profiles.profiles = nullptr;
            msg->payload.response_list_profiles.count = 0;
            break;
        case VDSP_MESSAGE_TYPE_REQUEST_NOTIFY_STREAM_STATUS: {
            auto& r = msg->payload.request_notify_stream_status;
            // Either list can be null on its own, when it was empty, over the cap or not
            // allocated; the lambda skips it and still frees the other.
            release(r.subscribed);
            release(r.unsubscribed);
            r.subscribed = r.unsubscribed = nullptr;
            r.subscribed_count = r.unsubscribed_count = 0;
            break;
        }
        default:
            break;
    }
}

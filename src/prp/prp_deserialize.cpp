// Platform runtime protocol codec, receiving side: frame reassembly, verification of the
// envelope and every table it can hold, and the readers that fill prp_message_t.
//
// Buffer: the receive buffer holds at most one returned frame at its start (kept until
// the next call, so that byte vectors in the record can point into it), followed by the
// bytes not read yet. Every frame is read from the start of a block from the allocator,
// so its flatbuffer sits 4-byte aligned 12 bytes in.
// Bounds: N is capped before anything waits for it; the reader copies strings within
// their record arrays and checks every list count against its record capacity; it reads
// only union members that the verifier has walked.
// Threads: one thread at a time per context; nothing here keeps state between calls.
#include <string.h>

#include "prp/prp_internal.h"

namespace {

using V = fb_verifier_t;
using T = const uint8_t*;

// ---------------------------------------------------------------------------------
// Verifiers
// ---------------------------------------------------------------------------------
bool s1(V* v, T t, unsigned id) {
    // The check gets only the field number and the width, so one helper serves both flags and
    // union type bytes. What the value may be is decided later by the readers, for instance rbool.
    return fb_verify_scalar(v, t, id, 1);
}
// Width 4 covers unsigned, signed and float fields alike. A table check therefore need not tell
// ru32, ri32 and rf32 fields apart, and no value range is enforced here.
bool s4(V* v, T t, unsigned id) {
    return fb_verify_scalar(v, t, id, 4);
}
// Both ends are included, so (1, 6) checks six fields, and the first failing field ends the walk.
bool s4_range(V* v, T t, unsigned first, unsigned last) {
    for (unsigned id = first; id <= last; ++id)
        if (!s4(v, t, id)) return false;
    return true;
}
bool str(V* v, T t, unsigned id) {
    return fb_verify_string(v, t, id);
}
bool bytes(V* v, T t, unsigned id) {
    return fb_verify_vector(v, t, id, 1);
}
// The nested table is checked by fn, so a table's verifier names the verifier of every subtable
// its reader follows. If the reader starts using a new subtable, it must be added here too,
// because the read helpers check no bounds.
bool tab(V* v, T t, unsigned id, fb_table_verify_fn fn) {
    return fb_verify_table(v, t, id, fn);
}
bool tvec(V* v, T t, unsigned id, fb_table_verify_fn fn) {
    return fb_verify_table_vector(v, t, id, fn);
}

// Used for union members that carry no fields the readers look at. The member still needs an entry
// in its lookup function, since nullptr there stands for a type that is not read.
bool v_empty(V*, T) {
    return true;
}
bool v_u32(V* v, T t) {
    return s4(v, t, 0);
}
bool v_bool(V* v, T t) {
    return s1(v, t, 0);
}
bool v_vec2(V* v, T t) {
    return s4_range(v, t, 0, 1);
}
bool v_vec3(V* v, T t) {
    return s4_range(v, t, 0, 2);
}
// A timestamp travels as two 32-bit fields rather than one 64-bit field, which is why two 4-byte
// checks suffice. rts joins the halves.
bool v_timestamp(V* v, T t) {
    return s4_range(v, t, 0, 1);
}
bool v_u32_bytes(V* v, T t) {
    return s4(v, t, 0) && bytes(v, t, 1);
}
bool v_bytes(V* v, T t) {
    return bytes(v, t, 0);
}

// Properties
bool v_display_info(V* v, T t) {
    return str(v, t, 0) && s4_range(v, t, 1, 2);
}
bool v_display_area(V* v, T t) {
    return tab(v, t, 0, v_vec3) && tab(v, t, 1, v_vec3) && tab(v, t, 2, v_vec3);
}
bool v_string(V* v, T t) {
    return str(v, t, 0);
}
bool v_lens(V* v, T t) {
    return tab(v, t, 0, v_vec3) && tab(v, t, 1, v_vec3);
}
// Maps the union's type byte to the check for its table. The cases must agree with the fields
// read_property_value reads for the same id: a type moved to a narrower check here would let that
// reader follow offsets nobody has verified.
fb_table_verify_fn property_member(uint8_t type) {
    switch (type) {
        case 1:
            return v_display_info;
        case 2:
            return v_display_area;
        case 3:
        case 4:
        case 5:
        case 6:
        case 8:
            return v_bool;
        case 7:
        case 10:
        case 12:
            return v_u32;  // 10 is a float of the same size
        case 9:
            return v_string;
        case 11:
            return v_lens;
        default:
            return nullptr;
    }
}
// Type byte in field 0, table in field 1. The same union sits one field later in
// v_get_property_response, because a status comes first there.
bool v_property_wrapper(V* v, T t) {
    return fb_verify_union(v, t, 0, 1, property_member);
}

// Stream samples
bool v_headpose_valid(V* v, T t) {
    return s1(v, t, 0) && s1(v, t, 1) && s1(v, t, 2);
}
bool v_headpose(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s1(v, t, 1) && tab(v, t, 2, v_vec3) &&
           tab(v, t, 3, v_headpose_valid) && tab(v, t, 4, v_vec3);
}
bool v_gaze_point(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s1(v, t, 1) && tab(v, t, 2, v_vec2);
}
bool v_point_pair(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s1(v, t, 1) && tab(v, t, 2, v_vec3) && s1(v, t, 3) &&
           tab(v, t, 4, v_vec3);
}
// Flags and values alternate, with widths that match read_wearable_eye field by field: 5 and 7 are
// plain floats, while 1, 3 and 9 are vector tables.
bool v_wearable_eye(V* v, T t) {
    return s1(v, t, 0) && tab(v, t, 1, v_vec3) && s1(v, t, 2) && tab(v, t, 3, v_vec3) &&
           s1(v, t, 4) && s4(v, t, 5) && s1(v, t, 6) && s4(v, t, 7) && s1(v, t, 8) &&
           tab(v, t, 9, v_vec2);
}
bool v_wearable(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s4_range(v, t, 1, 2) && tab(v, t, 3, v_wearable_eye) &&
           tab(v, t, 4, v_wearable_eye) && s1(v, t, 5) && tab(v, t, 6, v_vec3) && s1(v, t, 7) &&
           tab(v, t, 8, v_vec3);
}
bool v_presence(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s4(v, t, 1);
}
bool v_advanced_gaze_eye(V* v, T t) {
    return s1(v, t, 0) && tab(v, t, 1, v_vec3) && tab(v, t, 2, v_vec3) && s1(v, t, 3) &&
           tab(v, t, 4, v_vec3) && tab(v, t, 5, v_vec2) && s1(v, t, 6) && tab(v, t, 7, v_vec3) &&
           s1(v, t, 8) && s4(v, t, 9);
}
// Both eyes share one table layout, so fields 1 and 2 use the same check, just as
// read_advanced_gaze_eye fills both.
bool v_advanced_gaze(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && tab(v, t, 1, v_advanced_gaze_eye) &&
           tab(v, t, 2, v_advanced_gaze_eye);
}
bool v_entry_a(V* v, T t) {
    return s4_range(v, t, 0, 8);
}
bool v_entry_b(V* v, T t) {
    return s4_range(v, t, 0, 3);
}
// The ranges leave out fields 7, 13 and 14, which are vectors and need their own checks. Scalars 1
// to 6 and 8 to 12 end up in separate arrays of the record.
bool v_image_collection(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s4_range(v, t, 1, 6) && tvec(v, t, 7, v_entry_a) &&
           s4_range(v, t, 8, 12) && tvec(v, t, 13, v_entry_b) && bytes(v, t, 14);
}
bool v_low_frequency(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && s1(v, t, 1) && tab(v, t, 2, v_vec3);
}
bool v_face(V* v, T t) {
    return tab(v, t, 0, v_vec3);
}
bool v_multiple_faces(V* v, T t) {
    return tab(v, t, 0, v_timestamp) && tvec(v, t, 1, v_face);
}
// Types 4, 5 and 13 share the point pair layout, and 10 and 11 share the low frequency one.
// read_stream groups them the same way, so a type that gets its own layout has to change in both
// places.
fb_table_verify_fn stream_member(uint8_t type) {
    switch (type) {
        case 1:
            return v_u32_bytes;
        case 2:
            return v_headpose;
        case 3:
            return v_gaze_point;
        case 4:
        case 5:
        case 13:
            return v_point_pair;
        case 6:
            return v_wearable;
        case 7:
            return v_presence;
        case 8:
            return v_advanced_gaze;
        case 9:
            return v_image_collection;
        case 10:
        case 11:
            return v_low_frequency;
        case 12:
            return v_multiple_faces;
        default:
            return nullptr;
    }
}

// Command requests and responses
fb_table_verify_fn request_member(uint8_t type) {
    // Requests and responses use the same command numbers but different tables, hence two lookup
    // functions. Type 18 carries bytes in a request and nothing in a response, while for 17 it is
    // the other way round.
    switch (type) {
        case 1:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
            return v_u32;
        case 2:
            return v_u32_bytes;
        case 10:
        case 15:
        case 16:
        case 17:
        case 21:
        case 22:
            return v_empty;
        case 11:
        case 13:
            // The lambda captures nothing, so it converts to the plain function pointer this
            // lookup returns. A capture would stop it from compiling.
            return [](V* v, T t) { return tab(v, t, 0, v_vec2); };
        case 12:
        case 14:
            return [](V* v, T t) { return tab(v, t, 0, v_vec3); };
        case 18:
            return v_bytes;
        default:
            return nullptr;  // reserved and unknown members are never read
    }
}
// Six vectors of 4-byte elements: read_connect takes 0 to 3 as property lists, 4 as streams and 5
// as commands. Element values are not looked at here; read_capability_list maps the unknown ones
// to 0.
bool v_capabilities(V* v, T t) {
    for (unsigned id = 0; id <= 5; ++id)
        if (!fb_verify_vector(v, t, id, 4)) return false;
    return true;
}
// Uses the same constant as the loop in read_connect, so raising the number of strings extends the
// check and the reader together.
bool v_device_info(V* v, T t) {
    for (unsigned id = 0; id < PRP_DEVICE_INFO_STRINGS; ++id)
        if (!str(v, t, id)) return false;
    return true;
}
bool v_connect_values(V* v, T t) {
    return s4_range(v, t, 0, 2) && tab(v, t, 3, v_vec3) && tab(v, t, 4, v_vec3);
}
bool v_connect(V* v, T t) {
    return str(v, t, 0) && s1(v, t, 1) && tab(v, t, 2, v_capabilities) &&
           tab(v, t, 3, v_device_info) && tab(v, t, 4, v_connect_values);
}
bool v_image(V* v, T t) {
    return bytes(v, t, 0) && str(v, t, 1);
}
// Types 19 and 20 have no entry, as in request_member, and command_read decides which types are
// read at all. A new response needs its entry here, its place in command_read and its case in
// read_response.
fb_table_verify_fn response_member(uint8_t type) {
    switch (type) {
        case 1:
            return v_connect;
        case 2:
            return v_u32_bytes;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            return v_u32;
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 18:
            return v_empty;
        case 17:
            return v_bytes;
        case 21:
            return [](V* v, T t) { return tvec(v, t, 0, v_image); };
        case 22:
            return [](V* v, T t) { return tab(v, t, 0, v_timestamp); };
        default:
            return nullptr;
    }
}

// Message tables
bool v_stream_wrapper(V* v, T t) {
    return fb_verify_union(v, t, 0, 1, stream_member);
}
bool v_property_status(V* v, T t) {
    return s4_range(v, t, 0, 1);
}
bool v_get_property_response(V* v, T t) {
    return s4(v, t, 0) && fb_verify_union(v, t, 1, 2, property_member);
}
// Each element is a full property wrapper with its own type byte, so entries are checked by their
// own type. Whether that type may appear in this list is left to read_body.
bool v_enumerate_response(V* v, T t) {
    return s4(v, t, 0) && tvec(v, t, 1, v_property_wrapper);
}
bool v_request_wrapper(V* v, T t) {
    return fb_verify_union(v, t, 0, 1, request_member);
}
bool v_command_response(V* v, T t) {
    return s4(v, t, 0) && fb_verify_union(v, t, 1, 2, response_member);
}
// The numbers are the message kind plus 1, so type 1 is the kind with value 0. read_envelope
// undoes the shift before it calls read_body.
fb_table_verify_fn message_member(uint8_t type) {
    switch (type) {
        case 1:
            return v_u32;
        case 2:
            return v_stream_wrapper;
        case 3:
        case 4:
            return v_property_wrapper;
        case 5:
            return v_property_status;
        case 6:
        case 8:
            return v_u32;
        case 7:
            return v_get_property_response;
        case 9:
            return v_enumerate_response;
        case 10:
            return v_request_wrapper;
        case 11:
            return v_command_response;
        default:
            return nullptr;
    }
}
// Root of the whole check: from here the walk reaches the message table and, through the nested
// unions, every table the readers below may open.
bool v_envelope(V* v, T t) {
    return s4(v, t, 0) && fb_verify_union(v, t, 1, 2, message_member);
}

// ---------------------------------------------------------------------------------
// Read helpers over verified tables; a null table reads as one whose fields are absent.
// ---------------------------------------------------------------------------------
uint32_t ru32(T t, unsigned id) {
    return t ? fb_read_u32(t, id, 0) : 0;
}
int32_t ri32(T t, unsigned id) {
    return t ? fb_read_i32(t, id, 0) : 0;
}
float rf32(T t, unsigned id) {
    return t ? fb_read_f32(t, id, 0.0f) : 0.0f;
}
uint8_t ru8(T t, unsigned id) {
    return t ? fb_read_u8(t, id, 0) : 0;
}
// Only the value 1 counts as true. A byte of 2 or 255 reads as false, as does an absent field.
bool rbool(T t, unsigned id) {
    return ru8(t, id) == 1;
}
T rtab(T t, unsigned id) {
    return t ? fb_read_table(t, id) : nullptr;
}
bool has(T t, unsigned id) {
    return t && fb_has_field(t, id);
}

// Field 0 is the high half and field 1 the low half: 1 and 5 give 4294967301. The shift is done on
// an unsigned 64-bit value, so a high half with its top bit set never shifts into a sign bit; the
// result is then read as signed. An absent timestamp gives 0.
int64_t rts(T t, unsigned id) {
    const T ts = rtab(t, id);
    return static_cast<int64_t>((static_cast<uint64_t>(ru32(ts, 0)) << 32) | ru32(ts, 1));
}
prp_vec2_t rvec2(T t, unsigned id) {
    const T v = rtab(t, id);
    return prp_vec2_t{rf32(v, 0), rf32(v, 1)};
}
prp_vec3_t rvec3(T t, unsigned id) {
    const T v = rtab(t, id);
    return prp_vec3_t{rf32(v, 0), rf32(v, 1), rf32(v, 2)};
}
// Into a fixed array: at most N - 1 bytes, always terminated.
template <size_t N>
void rstring(T t, unsigned id, char (&out)[N]) {
    uint32_t length = 0;
    const char* s = t ? fb_read_string(t, id, &length) : nullptr;
    // Longer text is cut without an error. With N = 8, a length of 3 copies 3 bytes, while lengths
    // of 7 and 10 both copy 7, which leaves the last byte for the terminator. A missing string
    // gives n = 0, so the result is empty text.
    const size_t n = (s && length < N - 1) ? length : (s ? N - 1 : 0);
    if (n) memcpy(out, s, n);
    out[n] = '\0';
}
// Points into the frame; null and 0 when absent or empty.
void rbytes(T t, unsigned id, const uint8_t** data, uint64_t* size) {
    uint32_t count = 0;
    const uint8_t* p = t ? fb_read_vector(t, id, &count) : nullptr;
    *data = count ? p : nullptr;
    *size = count;
}
// 1-based enumeration: absent reads as the first value, out of range as 0.
uint32_t renum(T t, unsigned id, uint32_t max) {
    if (!has(t, id)) return 1;
    // Comparing before adding keeps the largest 32-bit wire value from wrapping round to 0 through
    // the addition; it fails the comparison instead.
    const uint32_t wire = ru32(t, id);
    return wire < max ? wire + 1 : 0;
}
// Unlike renum there is no shift: an absent status reads as 0, and a value above the known maximum
// is replaced rather than failing the message.
uint32_t rstatus(T t, unsigned id) {
    const uint32_t s = ru32(t, id);
    return s <= PRP_STATUS_MAX ? s : PRP_STATUS_UNRECOGNIZED;
}

// What the reader makes of a message: read, or given up with a status.
enum class Read { ok, unrecognized, too_long };

// Callers check the id with prp_property_carried first, since it is cast to the enum as it stands.
// Fields not written here keep the zeros prp_deserialize put there, so a missing table gives a
// property with its id and zero values.
void read_property_value(uint8_t id, T t, prp_property_t* p) {
    p->id = static_cast<prp_property_enum_t>(id);
    switch (id) {
        case PRP_PROPERTY_DISPLAY_INFO:
            rstring(t, 0, p->value.display_info.name);
            p->value.display_info.first_value = ru32(t, 1);
            p->value.display_info.second_value = ru32(t, 2);
            break;
        case PRP_PROPERTY_DISPLAY_AREA:
            p->value.display_area.top_left = rvec3(t, 0);
            p->value.display_area.top_right = rvec3(t, 1);
            p->value.display_area.bottom_left = rvec3(t, 2);
            break;
        case PRP_PROPERTY_POWER_SAVE_ACTIVE:
        case PRP_PROPERTY_REMOTE_WAKE_ACTIVE:
        case PRP_PROPERTY_DEVICE_PAUSED:
        case PRP_PROPERTY_FLAG:
        case PRP_PROPERTY_CALIBRATION_ACTIVE:
            p->value.flag = rbool(t, 0);
            break;
        case PRP_PROPERTY_CALIBRATION_ID:
        case PRP_PROPERTY_NUMBER:
            p->value.number = ru32(t, 0);
            break;
        case PRP_PROPERTY_DEVICE_NAME:
            rstring(t, 0, p->value.text);
            break;
        case PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY:
            p->value.real = rf32(t, 0);
            break;
        case PRP_PROPERTY_LENS_CONFIGURATION:
            p->value.lens_configuration.first = rvec3(t, 0);
            p->value.lens_configuration.second = rvec3(t, 1);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------
// Stream samples
// ---------------------------------------------------------------------------------
void read_point_pair(T t, prp_stream_point_pair_t* s) {
    s->timestamp = rts(t, 0);
    s->first_valid = rbool(t, 1);
    s->first = rvec3(t, 2);
    s->second_valid = rbool(t, 3);
    s->second = rvec3(t, 4);
}

void read_wearable_eye(T t, prp_wearable_eye_t* e) {
    e->valid_1 = rbool(t, 0);
    e->vector_1 = rvec3(t, 1);
    e->valid_2 = rbool(t, 2);
    e->vector_2 = rvec3(t, 3);
    e->valid_3 = rbool(t, 4);
    e->value_3 = rf32(t, 5);
    e->valid_4 = rbool(t, 6);
    e->value_4 = rf32(t, 7);
    e->valid_5 = rbool(t, 8);
    e->vector_5 = rvec2(t, 9);
}

void read_advanced_gaze_eye(T t, prp_advanced_gaze_eye_t* e) {
    e->valid_1 = rbool(t, 0);
    e->vector_1 = rvec3(t, 1);
    e->vector_1b = rvec3(t, 2);
    e->valid_2 = rbool(t, 3);
    e->vector_2 = rvec3(t, 4);
    e->vector_2b = rvec2(t, 5);
    e->valid_3 = rbool(t, 6);
    e->vector_3 = rvec3(t, 7);
    e->valid_4 = rbool(t, 8);
    e->value_4 = rf32(t, 9);
}

// Copies the numbers and both lists into the record but only points at the image bytes, which stay
// in the receive buffer. Those bytes are valid just until the next prp_deserialize call on this
// context.
Read read_image_collection(T t, prp_stream_image_collection_t* s) {
    uint32_t count_a = 0, count_b = 0;
    const uint8_t* list_a = t ? fb_read_vector(t, 7, &count_a) : nullptr;
    const uint8_t* list_b = t ? fb_read_vector(t, 13, &count_b) : nullptr;
    // Both counts are checked before either list is copied, because the loops below write into
    // fixed arrays. One entry too many refuses the whole sample instead of shortening it, and
    // read_envelope then reports the list as too long.
    if (count_a > PRP_IMAGE_COLLECTION_LIST_A_MAX || count_b > PRP_IMAGE_COLLECTION_LIST_B_MAX)
        return Read::too_long;
    s->timestamp = rts(t, 0);
    for (unsigned k = 0; k < 6; ++k) s->values_1_to_6[k] = ri32(t, 1 + k);
    s->list_a_count = count_a;
    for (uint32_t i = 0; i < count_a; ++i) {
        const T e = fb_vector_table_at(list_a, i);
        prp_image_collection_entry_a_t& a = s->list_a[i];
        a.value_0 = ri32(e, 0);
        a.value_1 = rf32(e, 1);
        a.value_2 = rf32(e, 2);
        for (unsigned k = 0; k < 6; ++k) a.values_3_to_8[k] = ri32(e, 3 + k);
    }
    // Index k maps to field 8 + k, so the last one is field 12, just before the second list in
    // field 13.
    for (unsigned k = 0; k < 5; ++k) s->values_8_to_12[k] = ri32(t, 8 + k);
    s->list_b_count = count_b;
    for (uint32_t i = 0; i < count_b; ++i) {
        const T e = fb_vector_table_at(list_b, i);
        prp_image_collection_entry_b_t& b = s->list_b[i];
        b.value_0 = ri32(e, 0);
        b.value_1 = ri32(e, 1);
        b.value_2 = ri32(e, 2);
        b.value_3 = rf32(e, 3);
    }
    rbytes(t, 14, &s->data, &s->size);
    return Read::ok;
}

Read read_stream(T wrapper, prp_stream_message_t* m) {
    const uint8_t type = ru8(wrapper, 0);
    // A union type byte already counts from 1 and is used as it stands. Stream numbers held in
    // ordinary fields, as in the subscription requests, count from 0 on the wire and go through
    // renum instead.
    if (type < 1 || type > PRP_STREAM_USER_POSITION_GUIDE) return Read::unrecognized;
    const T t = rtab(wrapper, 1);
    m->stream = static_cast<prp_stream_enum_t>(type);
    auto& s = m->sample;
    switch (type) {
        case PRP_STREAM_CUSTOM:
            s.custom.identifier = ru32(t, 0);
            rbytes(t, 1, &s.custom.data, &s.custom.size);
            break;
        case PRP_STREAM_HEADPOSE: {
            s.headpose.timestamp = rts(t, 0);
            s.headpose.position_valid = rbool(t, 1);
            s.headpose.position = rvec3(t, 2);
            // The three rotation flags sit in a table of their own. If it is missing, all three
            // read as false while the rotation itself is still read.
            const T valid = rtab(t, 3);
            s.headpose.rotation_valid_x = rbool(valid, 0);
            s.headpose.rotation_valid_y = rbool(valid, 1);
            s.headpose.rotation_valid_z = rbool(valid, 2);
            s.headpose.rotation = rvec3(t, 4);
            break;
        }
        case PRP_STREAM_GAZE_POINT: {
            s.gaze_point.timestamp = rts(t, 0);
            s.gaze_point.valid = rbool(t, 1);
            const prp_vec2_t p = rvec2(t, 2);
            s.gaze_point.x = p.x;
            s.gaze_point.y = p.y;
            break;
        }
        case PRP_STREAM_GAZE_ORIGIN:
            read_point_pair(t, &s.gaze_origin);
            break;
        case PRP_STREAM_EYE_POSITION_NORMALIZED:
            read_point_pair(t, &s.eye_position_normalized);
            break;
        case PRP_STREAM_USER_POSITION_GUIDE:
            read_point_pair(t, &s.user_position_guide);
            break;
        case PRP_STREAM_WEARABLE:
            s.wearable.timestamp = rts(t, 0);
            s.wearable.first_value = ri32(t, 1);
            s.wearable.second_value = ri32(t, 2);
            read_wearable_eye(rtab(t, 3), &s.wearable.first_eye);
            read_wearable_eye(rtab(t, 4), &s.wearable.second_eye);
            s.wearable.first_extra_valid = rbool(t, 5);
            s.wearable.first_extra = rvec3(t, 6);
            s.wearable.second_extra_valid = rbool(t, 7);
            s.wearable.second_extra = rvec3(t, 8);
            break;
        case PRP_STREAM_PRESENCE:
            s.presence.timestamp = rts(t, 0);
            // A sample without this field gets the first presence value, not 0; 0 is kept for wire
            // values outside the known range.
            s.presence.presence = renum(t, 1, PRP_PRESENCE_MAX);
            break;
        case PRP_STREAM_ADVANCED_GAZE:
            s.advanced_gaze.timestamp = rts(t, 0);
            read_advanced_gaze_eye(rtab(t, 1), &s.advanced_gaze.first_eye);
            read_advanced_gaze_eye(rtab(t, 2), &s.advanced_gaze.second_eye);
            break;
        case PRP_STREAM_IMAGE_COLLECTION:
            return read_image_collection(t, &s.image_collection);
        case PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION:
        case PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION: {
            prp_stream_low_frequency_t& l = type == PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION
                                                ? s.low_frequency_head_position
                                                : s.low_frequency_head_rotation;
            l.timestamp = rts(t, 0);
            l.valid = rbool(t, 1);
            l.value = rvec3(t, 2);
            break;
        }
        case PRP_STREAM_MULTIPLE_FACES_POSITION: {
            uint32_t count = 0;
            const uint8_t* faces = t ? fb_read_vector(t, 1, &count) : nullptr;
            // Must come before the loop, since the faces go into a fixed array. An absent list
            // gives a count of 0, so the null pointer is never indexed.
            if (count > PRP_MULTIPLE_FACES_MAX) return Read::too_long;
            s.multiple_faces_position.timestamp = rts(t, 0);
            s.multiple_faces_position.face_count = count;
            for (uint32_t i = 0; i < count; ++i)
                s.multiple_faces_position.faces[i] = rvec3(fb_vector_table_at(faces, i), 0);
            break;
        }
        default:
            break;
    }
    return Read::ok;
}

// ---------------------------------------------------------------------------------
// Command requests and responses
// ---------------------------------------------------------------------------------
bool command_read(uint8_t command) {
    // Shared by read_request and read_response, so both accept the same commands. Type 0, which is
    // also what an absent type byte reads as, is refused, and so are the numbers between
    // calibration apply and diagnostic images.
    return (command >= 1 && command <= PRP_REQUEST_CALIBRATION_APPLY) ||
           command == PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE || command == PRP_REQUEST_TIMESYNC;
}

Read read_request(T wrapper, prp_command_request_t* r) {
    const uint8_t type = ru8(wrapper, 0);
    if (!command_read(type)) return Read::unrecognized;
    const T t = rtab(wrapper, 1);
    r->command = static_cast<prp_request_enum_t>(type);
    auto& q = r->request;
    switch (type) {
        case PRP_REQUEST_CONNECT:
            q.client_id = ri32(t, 0);
            break;
        case PRP_REQUEST_CUSTOM_COMMAND:
            q.custom_command.identifier = ru32(t, 0);
            rbytes(t, 1, &q.custom_command.data, &q.custom_command.size);
            break;
        case PRP_REQUEST_SUBSCRIPTION_START:
        case PRP_REQUEST_SUBSCRIPTION_STOP:
            // The stream is a value in a field here, so an absent one means the first stream and
            // an unknown one gives 0. The request is still delivered in both cases, so whoever
            // handles it has to expect 0.
            q.stream = static_cast<prp_stream_enum_t>(renum(t, 0, PRP_STREAM_USER_POSITION_GUIDE));
            break;
        case PRP_REQUEST_NOTIFICATION_START:
        case PRP_REQUEST_NOTIFICATION_STOP:
            q.property = static_cast<prp_property_enum_t>(renum(t, 0, PRP_PROPERTY_NUMBER));
            break;
        case PRP_REQUEST_CUSTOM_STREAM_START:
        case PRP_REQUEST_CUSTOM_STREAM_STOP:
            q.identifier = ru32(t, 0);
            break;
        case PRP_REQUEST_CALIBRATION_START:
            q.eye_selection = renum(t, 0, PRP_EYE_SELECTION_MAX);
            break;
        case PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D:
        case PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D:
            q.point_2d = rvec2(t, 0);
            break;
        case PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D:
        case PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D:
            q.point_3d = rvec3(t, 0);
            break;
        case PRP_REQUEST_CALIBRATION_APPLY:
            rbytes(t, 0, &q.calibration_data.data, &q.calibration_data.size);
            break;
        // Accepted commands without a case carry nothing to read: the command number is the whole
        // request, and the rest of the record stays zero.
        default:
            break;
    }
    return Read::ok;
}

// At most the record's capacity is kept; values map to the record numbering.
void read_capability_list(T t, unsigned id, uint32_t max, prp_capability_list_t* list) {
    uint32_t count = 0;
    const uint8_t* values = t ? fb_read_vector(t, id, &count) : nullptr;
    // This list is cut to fit, where the other lists refuse the message. A peer that announces
    // more capabilities than the record holds can therefore still connect, and the surplus entries
    // go unseen.
    if (count > PRP_CAPABILITY_LIST_MAX) count = PRP_CAPABILITY_LIST_MAX;
    list->count = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t wire = fb_vector_u32_at(values, i);
        // An unknown value becomes 0 but keeps its place, so the count still includes it. With max
        // 13, wire values 0, 12 and 40 give 1, 13 and 0.
        list->values[i] = wire < max ? static_cast<int32_t>(wire + 1) : 0;
    }
}

// Each group of fields has its own subtable, and any of them may be missing: its strings are then
// empty, its lists have count 0 and its numbers are 0. Nothing here can fail, so it returns no
// result.
void read_connect(T t, prp_connect_response_t* c) {
    rstring(t, 0, c->text);
    c->flag = rbool(t, 1);
    const T caps = rtab(t, 2);
    for (unsigned i = 0; i < 4; ++i)
        read_capability_list(caps, i, PRP_PROPERTY_NUMBER, &c->property_lists[i]);
    read_capability_list(caps, 4, PRP_STREAM_USER_POSITION_GUIDE, &c->streams);
    read_capability_list(caps, 5, PRP_REQUEST_TIMESYNC, &c->commands);
    const T info = rtab(t, 3);
    for (unsigned i = 0; i < PRP_DEVICE_INFO_STRINGS; ++i) rstring(info, i, c->device_info[i]);
    const T values = rtab(t, 4);
    c->value = ri32(values, 0);
    c->first_float = rf32(values, 1);
    c->second_float = rf32(values, 2);
    c->first_vector = rvec3(values, 3);
    c->second_vector = rvec3(values, 4);
}

Read read_response(T table, prp_command_response_t* r) {
    // Read before the command is known, but it does not outlive a refusal: for an unrecognized
    // command read_envelope clears the whole body, this status included.
    r->status = rstatus(table, 0);
    const uint8_t type = ru8(table, 1);
    if (!command_read(type)) return Read::unrecognized;
    const T t = rtab(table, 2);
    r->command = static_cast<prp_request_enum_t>(type);
    auto& a = r->response;
    switch (type) {
        case PRP_REQUEST_CONNECT:
            read_connect(t, &a.connect);
            break;
        case PRP_REQUEST_CUSTOM_COMMAND:
            a.custom_command.identifier = ru32(t, 0);
            rbytes(t, 1, &a.custom_command.data, &a.custom_command.size);
            break;
        case PRP_REQUEST_SUBSCRIPTION_START:
        case PRP_REQUEST_SUBSCRIPTION_STOP:
            a.stream = static_cast<prp_stream_enum_t>(renum(t, 0, PRP_STREAM_USER_POSITION_GUIDE));
            break;
        case PRP_REQUEST_NOTIFICATION_START:
        case PRP_REQUEST_NOTIFICATION_STOP:
            a.property = static_cast<prp_property_enum_t>(renum(t, 0, PRP_PROPERTY_NUMBER));
            break;
        case PRP_REQUEST_CUSTOM_STREAM_START:
        case PRP_REQUEST_CUSTOM_STREAM_STOP:
            a.identifier = ru32(t, 0);
            break;
        case PRP_REQUEST_CALIBRATION_RETRIEVE:
            rbytes(t, 0, &a.calibration_data.data, &a.calibration_data.size);
            break;
        case PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE: {
            uint32_t count = 0;
            const uint8_t* images = t ? fb_read_vector(t, 0, &count) : nullptr;
            // Refused before the first entry is written. The names are copied into the record, but
            // each image's bytes stay in the frame, so the caller must use or copy them before the
            // next call.
            if (count > PRP_DIAGNOSTIC_IMAGES_MAX) return Read::too_long;
            a.diagnostic_images.count = count;
            for (uint32_t i = 0; i < count; ++i) {
                const T image = fb_vector_table_at(images, i);
                prp_type_diagnostic_image_t& out = a.diagnostic_images.images[i];
                rbytes(image, 0, &out.data, &out.size);
                rstring(image, 1, out.name);
            }
            break;
        }
        case PRP_REQUEST_TIMESYNC:
            a.device_time = rts(t, 0);
            break;
        default:
            break;
    }
    return Read::ok;
}

// ---------------------------------------------------------------------------------
// Envelope
// ---------------------------------------------------------------------------------
Read read_body(prp_message_kind_t kind, T t, prp_message_t* out) {
    auto& body = out->body;
    switch (kind) {
        case PRP_MESSAGE_STATUS:
            body.status = rstatus(t, 0);
            return Read::ok;
        case PRP_MESSAGE_STREAM:
            return read_stream(t, &body.stream);
        case PRP_MESSAGE_PROPERTY_NOTIFICATION:
        case PRP_MESSAGE_SET_PROPERTY: {
            const uint8_t type = ru8(t, 0);
            // Which properties may appear depends on the message kind, so the kind is passed
            // along. A refused type turns the whole message into a status, although its table was
            // verified.
            if (!prp_property_carried(kind, type)) return Read::unrecognized;
            read_property_value(type, rtab(t, 1), &body.property);
            return Read::ok;
        }
        case PRP_MESSAGE_PROPERTY_STATUS:
            body.property_status.status = rstatus(t, 0);
            body.property_status.property =
                static_cast<prp_property_enum_t>(renum(t, 1, PRP_PROPERTY_NUMBER));
            return Read::ok;
        case PRP_MESSAGE_GET_PROPERTY:
        case PRP_MESSAGE_ENUMERATE_PROPERTY:
            body.property_id = static_cast<prp_property_enum_t>(renum(t, 0, PRP_PROPERTY_NUMBER));
            return Read::ok;
        case PRP_MESSAGE_GET_PROPERTY_RESPONSE: {
            body.get_property_response.status = rstatus(t, 0);
            const uint8_t type = ru8(t, 1);
            if (!prp_property_carried(kind, type)) return Read::unrecognized;
            read_property_value(type, rtab(t, 2), &body.get_property_response.property);
            return Read::ok;
        }
        case PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE: {
            prp_enumerate_property_response_t& r = body.enumerate_property_response;
            r.status = rstatus(t, 0);
            uint32_t count = 0;
            const uint8_t* entries = t ? fb_read_vector(t, 1, &count) : nullptr;
            // Capacity is tested before the loop, since each entry is written straight into the
            // record's array.
            if (count > PRP_ENUMERATE_PROPERTY_MAX) return Read::too_long;
            for (uint32_t i = 0; i < count; ++i) {
                const T wrapper = fb_vector_table_at(entries, i);
                // One entry of a type not carried here gives up the whole list, including the
                // entries already stored; read_envelope clears those.
                if (!prp_property_carried(kind, ru8(wrapper, 0))) return Read::unrecognized;
                read_property_value(PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, rtab(wrapper, 1),
                                    &r.entries[i]);
            }
            // Set only once all entries have been read.
            r.count = count;
            return Read::ok;
        }
        case PRP_MESSAGE_COMMAND_REQUEST:
            return read_request(t, &body.command_request);
        case PRP_MESSAGE_COMMAND_RESPONSE:
            return read_response(t, &body.command_response);
    }
    // Reached only when kind matches none of the cases above. Keeping it outside the switch, with
    // no default label, lets a compiler warn about an enumerator that has no case.
    return Read::unrecognized;
}

// *out arrives zeroed.
void read_envelope(const uint8_t* flatbuffer, prp_message_t* out) {
    const T envelope = fb_root(flatbuffer);
    // Stored outside the body, so it survives the clearing below. A caller can still match an
    // unreadable answer to its request by this id.
    out->transaction_id = ru32(envelope, 0);
    const uint8_t type = ru8(envelope, 1);
    Read result = Read::unrecognized;
    // The lower bound keeps an absent type byte, read as 0, from turning into kind -1 after the
    // subtraction.
    if (type >= 1 && type <= PRP_MESSAGE_COMMAND_RESPONSE + 1) {
        out->kind = static_cast<prp_message_kind_t>(type - 1);
        result = read_body(out->kind, rtab(envelope, 2), out);
    }
    // Such a message was well formed, so it is not a stream error: prp_deserialize still returns
    // PRP_ERROR_NO_ERROR, and the caller sees a status message with one of two codes. The frames
    // behind it are not affected.
    if (result != Read::ok) {
        // Nothing half-read survives, byte vectors included.
        memset(&out->body, 0, sizeof(out->body));
        out->kind = PRP_MESSAGE_STATUS;
        out->body.status =
            result == Read::too_long ? PRP_STATUS_LIST_TOO_LONG : PRP_STATUS_UNRECOGNIZED;
    }
}

// A bad frame ends what the stream can be trusted for: every buffered byte goes.
void discard(prp_t* ctx) {
    // All three fields have to be reset together. A leftover returned_size or skip_remaining would
    // make the next call drop bytes that belong to new frames.
    fb_buffer_discard(ctx->receive_buffer, ctx->receive_capacity, &ctx->receive_fill);
    ctx->returned_size = 0;
    ctx->skip_remaining = 0;
}

// Drops up to `count` bytes from the front of the buffer; returns how many went.
size_t drop_front(prp_t* ctx, uint64_t count) {
    // The comparison is done in 64 bits because a skip count can be larger than what is buffered.
    // With 100 bytes held, a count of 40 drops 40 and moves 60 to the front, while a count of 500
    // drops 100 and returns 100.
    const size_t l = count < ctx->receive_fill ? static_cast<size_t>(count) : ctx->receive_fill;
    ctx->receive_fill -= l;
    // Source and target can overlap, so memmove is needed rather than memcpy. Moving the rest to
    // the start also puts the next frame at the beginning of the block, where its flatbuffer has
    // the alignment the readers rely on.
    if (ctx->receive_fill) memmove(ctx->receive_buffer, ctx->receive_buffer + l, ctx->receive_fill);
    return l;
}

}  // namespace

prp_error_t prp_deserialize(prp_t* ctx, const void* data, size_t size, prp_message_t* out) {
    static const char kFn[] = "prp_deserialize";
    if (!ctx) return PRP_ERROR_INVALID_PARAMETER;
    // Tested before anything changes: the new bytes are not taken, and the frame from the last
    // call stays in place. The caller has to pass the same chunk again.
    if (!out) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_DESERIALIZE, PRP_ERROR_INVALID_PARAMETER, kFn);
        return PRP_ERROR_INVALID_PARAMETER;
    }
    // The frame handed out last time is done with now.
    if (ctx->returned_size) drop_front(ctx, ctx->returned_size);
    ctx->returned_size = 0;
    prp_enter(ctx);
    // An oversized frame costs only itself: its bytes go by without being buffered.
    if (ctx->skip_remaining) {
        ctx->skip_remaining -= drop_front(ctx, ctx->skip_remaining);
        if (ctx->skip_remaining && data && size > 0) {
            const size_t l =
                ctx->skip_remaining < size ? static_cast<size_t>(ctx->skip_remaining) : size;
            // With 100 bytes left to skip and a chunk of 150, 100 pass by and the remaining 50 are
            // appended below as the start of the next frame. A chunk of 60 is used up entirely and
            // leaves 40 to skip.
            ctx->skip_remaining -= l;
            data = static_cast<const uint8_t*>(data) + l;
            size -= l;
        }
        if (ctx->skip_remaining) return PRP_ERROR_NEED_MORE_DATA;
    }
    const fb_allocator_t alloc = prp_ctx_allocator(ctx);
    if (data && size > 0 &&
        !fb_buffer_append(&alloc, &ctx->receive_buffer, &ctx->receive_capacity, &ctx->receive_fill,
                          data, size)) {
        // Without this chunk the stream has a hole, so nothing buffered can be trusted.
        PRP_LOG_ERROR(ctx, PRP_SOURCE_DESERIALIZE, PRP_ERROR_INTERNAL, kFn);
        discard(ctx);
        return PRP_ERROR_INTERNAL;
    }
    // The header is first examined once at least one byte follows it, so exactly 12 buffered bytes
    // still ask for more. A call without new data gets here too, which is how further frames from
    // one large chunk are read one by one.
    if (ctx->receive_fill <= PRP_FRAME_HEADER_SIZE) return PRP_ERROR_NEED_MORE_DATA;

    // Taken only after the append, which is given the buffer pointer's address and may replace the
    // block. A pointer taken earlier could refer to the old one.
    const uint8_t* frame = ctx->receive_buffer;
    uint32_t n = 0;
    // A frame that arrives in pieces has its header checked again on each call. No parse state is
    // kept for it, only the bytes.
    if (!fb_frame_check_header(frame, PRP_FRAME_MAGIC, &n)) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_DESERIALIZE, PRP_ERROR_INVALID_DATA, kFn);
        discard(ctx);
        return PRP_ERROR_INVALID_DATA;
    }
    if (n > PRP_MAX_FLATBUFFER_SIZE) {
        // The header checked out, so the stream is still in step: skip exactly this frame
        // rather than throwing away the frames queued behind it.
        PRP_LOG_ERROR(ctx, PRP_SOURCE_DESERIALIZE, PRP_ERROR_FRAME_TOO_LARGE, kFn);
        // Widened before adding: in 32 bits a length of 4294967295 plus 12 would wrap to 11, and
        // the skip would end in the middle of the frame.
        const uint64_t total = uint64_t{n} + PRP_FRAME_HEADER_SIZE;
        // Whatever is already buffered goes at once and only the rest is left to skip. If the
        // whole frame was buffered, the remainder is 0 and the next call starts directly with the
        // frame behind it.
        ctx->skip_remaining = total - drop_front(ctx, total);
        return PRP_ERROR_FRAME_TOO_LARGE;
    }
    // The subtraction cannot wrap, because more than 12 bytes are known to be present. Adding 12
    // to n is avoided for the same reason.
    if (ctx->receive_fill - PRP_FRAME_HEADER_SIZE < n) return PRP_ERROR_NEED_MORE_DATA;
    const uint8_t* flatbuffer = frame + PRP_FRAME_HEADER_SIZE;
    // The readers check no bounds of their own, so this must pass before read_envelope runs. It is
    // given exactly n bytes, which keeps offsets from reaching into the next frame already waiting
    // in the buffer.
    if (!fb_verify_buffer(flatbuffer, n, v_envelope, nullptr)) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_DESERIALIZE, PRP_ERROR_INVALID_DATA, kFn);
        discard(ctx);
        return PRP_ERROR_INVALID_DATA;
    }
    // Cleared only when a message is about to be delivered, so every other result leaves *out as
    // the caller had it. The readers depend on the zeros for fields they do not write.
    memset(out, 0, sizeof(*out));
    read_envelope(flatbuffer, out);
    // The frame stays at the front of the buffer because the record may point into it; the next
    // call removes it by this size. For n = 100 that is 112 bytes.
    ctx->returned_size = size_t{n} + PRP_FRAME_HEADER_SIZE;
    return PRP_ERROR_NO_ERROR;
}

// Platform runtime protocol codec, sending side: one writer per message kind and the
// framing step of prp_serialize.
//
// Every record is checked whole before anything is built, so a refused record leaves the
// builder, the caller's buffer and *out_size untouched. Tables are built innermost first;
// the envelope comes last and finishes the buffer. Field rules: integers, mapped
// enumerations and floats are left out when 0 (floats compare as floats: -0.0 is left
// out, NaN is written); bools travel as the byte 1 or not at all; timestamps, vectors,
// strings, byte vectors and lists are always written.
//
// Threads: a writer uses only its context and the calling thread's allocator record.
#include <string.h>

#include "prp/prp_internal.h"

namespace {

using Builder = flatbuffers::FlatBufferBuilder;

// Zero could not serve as the marker, since it is the first valid wire number and a field holding
// 0 is left out. This value lies beyond the enumerations mapped here and is written like other
// nonzero integers.
constexpr uint32_t kWireNone = 0xFFFFFFFFu;  // a record value outside its enumeration

// ---------------------------------------------------------------------------------
// Field rules
// ---------------------------------------------------------------------------------
uint32_t to_wire(uint32_t value, uint32_t max) {
    // Shifts the range 1..max to 0..max-1. With max 13, 1 gives 0 and 13 gives 12, while 0 and 14
    // both give kWireNone. Testing for at least 1 first keeps 0 from wrapping in the subtraction.
    return (value >= 1 && value <= max) ? value - 1 : kWireNone;
}
uint32_t status_to_wire(uint32_t status) {
    // Keeps 0 to 7 and replaces the rest, so a status of 9 is sent as 1. Unlike the enumerations,
    // status is already 0-based and is not shifted.
    return status <= PRP_STATUS_MAX ? status : PRP_STATUS_UNRECOGNIZED;
}

void add_bool(Builder& b, unsigned id, bool value) {
    // The conversion to 1 or 0 lets fb_add_u8 drop a false flag, so a receiver sees false as an
    // absent field.
    fb_add_u8(b, id, value ? 1 : 0);
}

fb_ref_t vec2_table(Builder& b, const prp_vec2_t& v) {
    return fb_vec2_table(b, v.x, v.y);
}
fb_ref_t vec3_table(Builder& b, const prp_vec3_t& v) {
    return fb_vec3_table(b, v.x, v.y, v.z);
}

fb_ref_t bytes_vector(Builder& b, const uint8_t* data, uint64_t size) {
    // Null data gives an empty vector whatever the size, so the field that refers to it is still
    // present. The cast to size_t relies on check_bytes having limited the size beforehand.
    return fb_create_vector_u8(b, data, data ? static_cast<size_t>(size) : 0);
}

// Table with one field: a mapped enumeration, an unsigned or a signed integer.
fb_ref_t u32_table(Builder& b, uint32_t value) {
    // Signed callers cast to unsigned first, which keeps the bits. For a value of 0 the result is
    // a table without the field, which still has to be referenced by its parent.
    const auto start = fb_table_start(b);
    fb_add_u32(b, 0, value);
    return fb_table_end(b, start);
}

// Builds the pair that FlatBuffers uses for a union: the type byte in field 0 and the member in
// field 1. The member must be finished before this is called, as a table cannot be started while
// another is open.
fb_ref_t union_wrapper(Builder& b, uint8_t type, fb_ref_t member) {
    const auto start = fb_table_start(b);
    fb_add_ref(b, 1, member);
    fb_add_u8(b, 0, type);
    return fb_table_end(b, start);
}

// ---------------------------------------------------------------------------------
// Checks made before anything is built
// ---------------------------------------------------------------------------------

// A null pointer with a size is refused (1); a vector no frame could carry is invalid (4).
prp_error_t check_bytes(const uint8_t* data, uint64_t size) {
    // A non-null pointer with size 0 passes and is sent as an empty vector.
    if (!data && size > 0) return PRP_ERROR_INTERNAL;
    // This limits one vector only. Several vectors that pass can together make a message that is
    // too large, which prp_serialize catches after building.
    if (size > PRP_MAX_FLATBUFFER_SIZE) return PRP_ERROR_INVALID_DATA;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t check_stream(const prp_stream_message_t& s) {
    // The number becomes the union type byte without mapping, so 0, which means no member, and
    // numbers above 13 have to be stopped here.
    if (s.stream == 0 || s.stream > PRP_STREAM_USER_POSITION_GUIDE)
        return PRP_ERROR_INVALID_PARAMETER;
    switch (s.stream) {
        case PRP_STREAM_CUSTOM: {
            const prp_stream_custom_t& c = s.sample.custom;
            // Pointer and size must be both set or both empty. This is stricter than check_bytes,
            // which is left with just the upper size limit to enforce.
            if ((c.size == 0) != (c.data == nullptr)) return PRP_ERROR_INTERNAL;
            return check_bytes(c.data, c.size);
        }
        case PRP_STREAM_IMAGE_COLLECTION: {
            const prp_stream_image_collection_t& ic = s.sample.image_collection;
            // The counts are checked before the loops in image_collection_table use them as bounds
            // for the lists and for the reference array.
            if (ic.list_a_count > PRP_IMAGE_COLLECTION_LIST_A_MAX ||
                ic.list_b_count > PRP_IMAGE_COLLECTION_LIST_B_MAX)
                return PRP_ERROR_INVALID_DATA;
            return check_bytes(ic.data, ic.size);
        }
        case PRP_STREAM_MULTIPLE_FACES_POSITION:
            return s.sample.multiple_faces_position.face_count > PRP_MULTIPLE_FACES_MAX
                       ? PRP_ERROR_INVALID_DATA
                       : PRP_ERROR_NO_ERROR;
        default:
            // The remaining samples hold no counts or pointers. An out-of-range presence value is
            // not refused either; sample_table sends it as kWireNone.
            return PRP_ERROR_NO_ERROR;
    }
}

prp_error_t check_command(uint32_t command) {
    // The unassigned numbers inside the range get a different error from those beyond it: 19 gives
    // PRP_ERROR_INTERNAL and 23 gives PRP_ERROR_INVALID_PARAMETER.
    if (command == 0 || command == 19 || command == 20) return PRP_ERROR_INTERNAL;
    if (command > PRP_REQUEST_TIMESYNC) return PRP_ERROR_INVALID_PARAMETER;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t check_request(const prp_command_request_t& r) {
    const prp_error_t e = check_command(r.command);
    if (e != PRP_ERROR_NO_ERROR) return e;
    // The command must be known before the union is read, because the pointer fields of one member
    // overlap the plain values of others. Commands 2 and 18 are the requests that carry a pointer.
    if (r.command == PRP_REQUEST_CUSTOM_COMMAND)
        return check_bytes(r.request.custom_command.data, r.request.custom_command.size);
    if (r.command == PRP_REQUEST_CALIBRATION_APPLY)
        return check_bytes(r.request.calibration_data.data, r.request.calibration_data.size);
    return PRP_ERROR_NO_ERROR;
}

prp_error_t check_response(const prp_command_response_t& r) {
    prp_error_t e = check_command(r.command);
    if (e != PRP_ERROR_NO_ERROR) return e;
    switch (r.command) {
        case PRP_REQUEST_CONNECT: {
            const prp_connect_response_t& c = r.response.connect;
            // The counts drive the reads in capability_vector, so each of the six lists is
            // checked. The values are not, because to_wire handles one that is out of range.
            for (const prp_capability_list_t& list : c.property_lists)
                if (list.count > PRP_CAPABILITY_LIST_MAX) return PRP_ERROR_INVALID_DATA;
            if (c.streams.count > PRP_CAPABILITY_LIST_MAX ||
                c.commands.count > PRP_CAPABILITY_LIST_MAX)
                return PRP_ERROR_INVALID_DATA;
            return PRP_ERROR_NO_ERROR;
        }
        case PRP_REQUEST_CUSTOM_COMMAND:
            return check_bytes(r.response.custom_command.data, r.response.custom_command.size);
        case PRP_REQUEST_CALIBRATION_RETRIEVE:
            return check_bytes(r.response.calibration_data.data, r.response.calibration_data.size);
        case PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE: {
            const prp_diagnostic_images_t& d = r.response.diagnostic_images;
            if (d.count > PRP_DIAGNOSTIC_IMAGES_MAX) return PRP_ERROR_INVALID_DATA;
            // The count is checked first, so this loop stays inside the images array. One refused
            // image refuses the whole response.
            for (uint32_t i = 0; i < d.count; ++i) {
                e = check_bytes(d.images[i].data, d.images[i].size);
                if (e != PRP_ERROR_NO_ERROR) return e;
            }
            return PRP_ERROR_NO_ERROR;
        }
        default:
            return PRP_ERROR_NO_ERROR;
    }
}

prp_error_t check_message(const prp_message_t& m) {
    // Dispatches on the kind, which prp_serialize has already limited to the known range. Building
    // relies on these checks: the table writers do not test counts or pointers again.
    switch (m.kind) {
        case PRP_MESSAGE_STREAM:
            return check_stream(m.body.stream);
        case PRP_MESSAGE_PROPERTY_NOTIFICATION:
        case PRP_MESSAGE_SET_PROPERTY:
            // The result depends on the kind as well as the id, so a property accepted in a
            // notification need not be accepted in a set request.
            return prp_property_carried(m.kind, m.body.property.id) ? PRP_ERROR_NO_ERROR
                                                                    : PRP_ERROR_INTERNAL;
        case PRP_MESSAGE_GET_PROPERTY_RESPONSE:
            return prp_property_carried(m.kind, m.body.get_property_response.property.id)
                       ? PRP_ERROR_NO_ERROR
                       : PRP_ERROR_INTERNAL;
        case PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE: {
            const prp_enumerate_property_response_t& r = m.body.enumerate_property_response;
            if (r.count > PRP_ENUMERATE_PROPERTY_MAX) return PRP_ERROR_INVALID_DATA;
            for (uint32_t i = 0; i < r.count; ++i) {
                // Identifiers above 12 are skipped when the entries are written.
                const uint32_t id = r.entries[i].id;
                // An id that is not carried refuses the record if it is 12 or lower, but is let
                // through if higher. So an entry with id 13 does not fail the message;
                // message_table drops it.
                if (!prp_property_carried(m.kind, id) && id <= PRP_PROPERTY_NUMBER)
                    return PRP_ERROR_INTERNAL;
            }
            return PRP_ERROR_NO_ERROR;
        }
        case PRP_MESSAGE_COMMAND_REQUEST:
            return check_request(m.body.command_request);
        case PRP_MESSAGE_COMMAND_RESPONSE:
            return check_response(m.body.command_response);
        // The other kinds hold only numbers. Their out-of-range values are replaced while
        // building, by status_to_wire and to_wire, rather than refused.
        default:
            return PRP_ERROR_NO_ERROR;
    }
}

// ---------------------------------------------------------------------------------
// Property values
// ---------------------------------------------------------------------------------
fb_ref_t property_value_table(Builder& b, const prp_property_t& p) {
    // Returns the bare value table; the caller adds the property number as a union type beside it.
    // Since that type tells the properties apart, ids with the same shape can share a case.
    switch (p.id) {
        case PRP_PROPERTY_DISPLAY_INFO: {
            // The string is created before the table is started, because FlatBuffers does not
            // allow a string, vector or table to be built while another table is open. The other
            // writers keep the same order.
            const fb_ref_t name = fb_create_fixed_string(b, p.value.display_info.name);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, name);
            fb_add_u32(b, 1, p.value.display_info.first_value);
            fb_add_u32(b, 2, p.value.display_info.second_value);
            return fb_table_end(b, start);
        }
        case PRP_PROPERTY_DISPLAY_AREA: {
            const fb_ref_t tl = vec3_table(b, p.value.display_area.top_left);
            const fb_ref_t tr = vec3_table(b, p.value.display_area.top_right);
            const fb_ref_t bl = vec3_table(b, p.value.display_area.bottom_left);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, tl);
            fb_add_ref(b, 1, tr);
            fb_add_ref(b, 2, bl);
            return fb_table_end(b, start);
        }
        case PRP_PROPERTY_POWER_SAVE_ACTIVE:
        case PRP_PROPERTY_REMOTE_WAKE_ACTIVE:
        case PRP_PROPERTY_DEVICE_PAUSED:
        case PRP_PROPERTY_FLAG:
        case PRP_PROPERTY_CALIBRATION_ACTIVE: {
            const auto start = fb_table_start(b);
            // A false flag gives a table with no fields. The table itself is still sent, so the
            // receiver can tell a false property from a missing one.
            add_bool(b, 0, p.value.flag);
            return fb_table_end(b, start);
        }
        case PRP_PROPERTY_CALIBRATION_ID:
        case PRP_PROPERTY_NUMBER:
            return u32_table(b, p.value.number);
        case PRP_PROPERTY_DEVICE_NAME: {
            const fb_ref_t name = fb_create_fixed_string(b, p.value.text);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, name);
            return fb_table_end(b, start);
        }
        case PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY: {
            const auto start = fb_table_start(b);
            // A frequency of 0 leaves the field out, so the table is empty but present.
            fb_add_f32(b, 0, p.value.real);
            return fb_table_end(b, start);
        }
        case PRP_PROPERTY_LENS_CONFIGURATION: {
            const fb_ref_t first = vec3_table(b, p.value.lens_configuration.first);
            const fb_ref_t second = vec3_table(b, p.value.lens_configuration.second);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, first);
            fb_add_ref(b, 1, second);
            return fb_table_end(b, start);
        }
        default:
            return fb_empty_table(b);  // not reached: checked before building
    }
}

// ---------------------------------------------------------------------------------
// Stream samples
// ---------------------------------------------------------------------------------
fb_ref_t point_pair_table(Builder& b, const prp_stream_point_pair_t& s) {
    // Serves three streams with the same field layout. The stream is not recorded in this table;
    // the union type set in message_table distinguishes them.
    const fb_ref_t ts = fb_timestamp_table(b, s.timestamp);
    const fb_ref_t first = vec3_table(b, s.first);
    const fb_ref_t second = vec3_table(b, s.second);
    const auto start = fb_table_start(b);
    fb_add_ref(b, 0, ts);
    add_bool(b, 1, s.first_valid);
    fb_add_ref(b, 2, first);
    add_bool(b, 3, s.second_valid);
    fb_add_ref(b, 4, second);
    return fb_table_end(b, start);
}

fb_ref_t wearable_eye_table(Builder& b, const prp_wearable_eye_t& e) {
    const fb_ref_t v1 = vec3_table(b, e.vector_1);
    const fb_ref_t v2 = vec3_table(b, e.vector_2);
    const fb_ref_t v5 = vec2_table(b, e.vector_5);
    // The three vector tables are finished at this point. The field numbers alternate between a
    // flag and its value, so valid_1 is field 0 and vector_1 is field 1, up to vector_5 in field
    // 9.
    const auto start = fb_table_start(b);
    add_bool(b, 0, e.valid_1);
    fb_add_ref(b, 1, v1);
    add_bool(b, 2, e.valid_2);
    fb_add_ref(b, 3, v2);
    add_bool(b, 4, e.valid_3);
    fb_add_f32(b, 5, e.value_3);
    add_bool(b, 6, e.valid_4);
    fb_add_f32(b, 7, e.value_4);
    add_bool(b, 8, e.valid_5);
    fb_add_ref(b, 9, v5);
    return fb_table_end(b, start);
}

fb_ref_t advanced_gaze_eye_table(Builder& b, const prp_advanced_gaze_eye_t& e) {
    const fb_ref_t v1 = vec3_table(b, e.vector_1);
    const fb_ref_t v1b = vec3_table(b, e.vector_1b);
    const fb_ref_t v2 = vec3_table(b, e.vector_2);
    const fb_ref_t v2b = vec2_table(b, e.vector_2b);
    const fb_ref_t v3 = vec3_table(b, e.vector_3);
    const auto start = fb_table_start(b);
    add_bool(b, 0, e.valid_1);
    fb_add_ref(b, 1, v1);
    // The two vectors without a flag shift the numbering, so it does not alternate as in
    // wearable_eye_table: vector_1b takes field 2 and valid_2 comes after it as field 3.
    fb_add_ref(b, 2, v1b);
    add_bool(b, 3, e.valid_2);
    fb_add_ref(b, 4, v2);
    fb_add_ref(b, 5, v2b);
    add_bool(b, 6, e.valid_3);
    fb_add_ref(b, 7, v3);
    add_bool(b, 8, e.valid_4);
    fb_add_f32(b, 9, e.value_4);
    return fb_table_end(b, start);
}

fb_ref_t image_collection_table(Builder& b, const prp_stream_image_collection_t& s) {
    const fb_ref_t ts = fb_timestamp_table(b, s.timestamp);
    // Used for list A and then again for list B, so it has the size of the larger one. Just the
    // first count elements are set and read in each pass.
    fb_ref_t refs[PRP_IMAGE_COLLECTION_LIST_B_MAX];
    for (uint32_t i = 0; i < s.list_a_count; ++i) {
        const prp_image_collection_entry_a_t& e = s.list_a[i];
        const auto start = fb_table_start(b);
        fb_add_i32(b, 0, e.value_0);
        fb_add_f32(b, 1, e.value_1);
        fb_add_f32(b, 2, e.value_2);
        // Places the six integers in fields 3 to 8; k = 5 gives field 8. Those equal to 0 are left
        // out, and the field number keeps the others in their place.
        for (unsigned k = 0; k < 6; ++k) fb_add_i32(b, 3 + k, e.values_3_to_8[k]);
        refs[i] = fb_table_end(b, start);
    }
    // Must come before the next loop, which overwrites refs with the entries of list B. With a
    // count of 0 this creates an empty vector.
    const fb_ref_t list_a = fb_create_vector_refs(b, refs, s.list_a_count);
    for (uint32_t i = 0; i < s.list_b_count; ++i) {
        const prp_image_collection_entry_b_t& e = s.list_b[i];
        const auto start = fb_table_start(b);
        fb_add_i32(b, 0, e.value_0);
        fb_add_i32(b, 1, e.value_1);
        fb_add_i32(b, 2, e.value_2);
        fb_add_f32(b, 3, e.value_3);
        refs[i] = fb_table_end(b, start);
    }
    const fb_ref_t list_b = fb_create_vector_refs(b, refs, s.list_b_count);
    const fb_ref_t bytes = bytes_vector(b, s.data, s.size);
    const auto start = fb_table_start(b);
    fb_add_ref(b, 0, ts);
    // Fields 1 to 6, directly after the timestamp. Field 7 belongs to list A, so the second group
    // of integers starts again at 8 and ends at 12.
    for (unsigned k = 0; k < 6; ++k) fb_add_i32(b, 1 + k, s.values_1_to_6[k]);
    fb_add_ref(b, 7, list_a);
    for (unsigned k = 0; k < 5; ++k) fb_add_i32(b, 8 + k, s.values_8_to_12[k]);
    fb_add_ref(b, 13, list_b);
    fb_add_ref(b, 14, bytes);
    return fb_table_end(b, start);
}

fb_ref_t sample_table(Builder& b, const prp_stream_message_t& m) {
    const auto& s = m.sample;
    // Each case builds its child tables first and its own table last, and returns the sample
    // without its stream number. message_table adds that number as the union type.
    switch (m.stream) {
        case PRP_STREAM_CUSTOM: {
            const fb_ref_t bytes = bytes_vector(b, s.custom.data, s.custom.size);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, s.custom.identifier);
            fb_add_ref(b, 1, bytes);
            return fb_table_end(b, start);
        }
        case PRP_STREAM_HEADPOSE: {
            const prp_stream_headpose_t& h = s.headpose;
            const fb_ref_t ts = fb_timestamp_table(b, h.timestamp);
            const fb_ref_t position = vec3_table(b, h.position);
            // This variable is used for two tables in turn. The flags table is ended before the
            // rotation vector is built and before the sample table is started, so the two are not
            // open together.
            auto start = fb_table_start(b);
            add_bool(b, 0, h.rotation_valid_x);
            add_bool(b, 1, h.rotation_valid_y);
            add_bool(b, 2, h.rotation_valid_z);
            const fb_ref_t valid = fb_table_end(b, start);
            const fb_ref_t rotation = vec3_table(b, h.rotation);
            start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            add_bool(b, 1, h.position_valid);
            fb_add_ref(b, 2, position);
            // Field 3 refers to the table of axis flags. It is present even when all three flags
            // are false and the table has no fields.
            fb_add_ref(b, 3, valid);
            fb_add_ref(b, 4, rotation);
            return fb_table_end(b, start);
        }
        case PRP_STREAM_GAZE_POINT: {
            const prp_stream_gaze_point_t& g = s.gaze_point;
            const fb_ref_t ts = fb_timestamp_table(b, g.timestamp);
            // The sample stores x and y as separate floats, so a temporary vector is made to use
            // the shared writer. It is read during the call and not kept.
            const fb_ref_t point = vec2_table(b, prp_vec2_t{g.x, g.y});
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            add_bool(b, 1, g.valid);
            fb_add_ref(b, 2, point);
            return fb_table_end(b, start);
        }
        case PRP_STREAM_GAZE_ORIGIN:
            return point_pair_table(b, s.gaze_origin);
        case PRP_STREAM_EYE_POSITION_NORMALIZED:
            return point_pair_table(b, s.eye_position_normalized);
        case PRP_STREAM_USER_POSITION_GUIDE:
            return point_pair_table(b, s.user_position_guide);
        case PRP_STREAM_WEARABLE: {
            const prp_stream_wearable_t& w = s.wearable;
            const fb_ref_t ts = fb_timestamp_table(b, w.timestamp);
            const fb_ref_t first_eye = wearable_eye_table(b, w.first_eye);
            const fb_ref_t second_eye = wearable_eye_table(b, w.second_eye);
            const fb_ref_t first_extra = vec3_table(b, w.first_extra);
            const fb_ref_t second_extra = vec3_table(b, w.second_extra);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            fb_add_i32(b, 1, w.first_value);
            fb_add_i32(b, 2, w.second_value);
            fb_add_ref(b, 3, first_eye);
            fb_add_ref(b, 4, second_eye);
            add_bool(b, 5, w.first_extra_valid);
            fb_add_ref(b, 6, first_extra);
            add_bool(b, 7, w.second_extra_valid);
            fb_add_ref(b, 8, second_extra);
            return fb_table_end(b, start);
        }
        case PRP_STREAM_PRESENCE: {
            const fb_ref_t ts = fb_timestamp_table(b, s.presence.timestamp);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            // Presence 1 maps to 0 and its field is therefore left out, while 2 and 3 are sent as
            // 1 and 2. A value of 0 or 4 is sent as kWireNone, so it is not confused with presence
            // 1.
            fb_add_u32(b, 1, to_wire(s.presence.presence, PRP_PRESENCE_MAX));
            return fb_table_end(b, start);
        }
        case PRP_STREAM_ADVANCED_GAZE: {
            const prp_stream_advanced_gaze_t& a = s.advanced_gaze;
            const fb_ref_t ts = fb_timestamp_table(b, a.timestamp);
            const fb_ref_t first_eye = advanced_gaze_eye_table(b, a.first_eye);
            const fb_ref_t second_eye = advanced_gaze_eye_table(b, a.second_eye);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            fb_add_ref(b, 1, first_eye);
            fb_add_ref(b, 2, second_eye);
            return fb_table_end(b, start);
        }
        case PRP_STREAM_IMAGE_COLLECTION:
            return image_collection_table(b, s.image_collection);
        case PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION:
        case PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION: {
            // Both members have the same type, and the stream number decides which one is read.
            // The number reaches the receiver through the union type alone.
            const prp_stream_low_frequency_t& l = m.stream == PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION
                                                      ? s.low_frequency_head_position
                                                      : s.low_frequency_head_rotation;
            const fb_ref_t ts = fb_timestamp_table(b, l.timestamp);
            const fb_ref_t value = vec3_table(b, l.value);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            add_bool(b, 1, l.valid);
            fb_add_ref(b, 2, value);
            return fb_table_end(b, start);
        }
        case PRP_STREAM_MULTIPLE_FACES_POSITION: {
            const prp_stream_multiple_faces_position_t& f = s.multiple_faces_position;
            const fb_ref_t ts = fb_timestamp_table(b, f.timestamp);
            fb_ref_t refs[PRP_MULTIPLE_FACES_MAX];
            // check_stream has limited face_count to 64, the size of refs. Each position is
            // wrapped in a table of its own, so an element of the vector is a face table and not a
            // bare vector.
            for (uint32_t i = 0; i < f.face_count; ++i) {
                const fb_ref_t position = vec3_table(b, f.faces[i]);
                const auto start = fb_table_start(b);
                fb_add_ref(b, 0, position);
                refs[i] = fb_table_end(b, start);
            }
            const fb_ref_t faces = fb_create_vector_refs(b, refs, f.face_count);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, ts);
            fb_add_ref(b, 1, faces);
            return fb_table_end(b, start);
        }
        default:
            return fb_empty_table(b);  // not reached: checked before building
    }
}

// ---------------------------------------------------------------------------------
// Command requests and responses
// ---------------------------------------------------------------------------------
fb_ref_t request_table(Builder& b, const prp_command_request_t& r) {
    // The command has passed check_request, so the pointers read below are consistent with their
    // sizes. Plain enumeration fields were not checked and are handled by to_wire.
    const auto& q = r.request;
    switch (r.command) {
        case PRP_REQUEST_CONNECT:
            // The cast keeps the bits of a negative id, which a receiver recovers by casting back
            // to a signed integer.
            return u32_table(b, static_cast<uint32_t>(q.client_id));
        case PRP_REQUEST_CUSTOM_COMMAND: {
            const fb_ref_t bytes = bytes_vector(b, q.custom_command.data, q.custom_command.size);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, q.custom_command.identifier);
            fb_add_ref(b, 1, bytes);
            return fb_table_end(b, start);
        }
        case PRP_REQUEST_SUBSCRIPTION_START:
        case PRP_REQUEST_SUBSCRIPTION_STOP:
            // Stream 1 becomes 0 and is left out, so an empty table here means stream 1. A stream
            // of 0 or 14 is sent as kWireNone and left for the receiver to judge.
            return u32_table(b, to_wire(q.stream, PRP_STREAM_USER_POSITION_GUIDE));
        case PRP_REQUEST_NOTIFICATION_START:
        case PRP_REQUEST_NOTIFICATION_STOP:
            return u32_table(b, to_wire(q.property, PRP_PROPERTY_NUMBER));
        case PRP_REQUEST_CUSTOM_STREAM_START:
        case PRP_REQUEST_CUSTOM_STREAM_STOP:
            // Custom stream identifiers are not part of an enumeration, so they are sent as they
            // are, without the shift by one.
            return u32_table(b, q.identifier);
        case PRP_REQUEST_CALIBRATION_START:
            return u32_table(b, to_wire(q.eye_selection, PRP_EYE_SELECTION_MAX));
        case PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D:
        case PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D: {
            const fb_ref_t point = vec2_table(b, q.point_2d);
            const auto start = fb_table_start(b);
            // The point is a nested table in field 0, so it is present even when both coordinates
            // are 0.
            fb_add_ref(b, 0, point);
            return fb_table_end(b, start);
        }
        case PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D:
        case PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D: {
            const fb_ref_t point = vec3_table(b, q.point_3d);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, point);
            return fb_table_end(b, start);
        }
        case PRP_REQUEST_CALIBRATION_APPLY: {
            const fb_ref_t bytes =
                bytes_vector(b, q.calibration_data.data, q.calibration_data.size);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, bytes);
            return fb_table_end(b, start);
        }
        default:  // 10, 15, 16, 17, 21, 22
            // The empty table gives the union a member to refer to; the union type alone carries
            // the command.
            return fb_empty_table(b);
    }
}

fb_ref_t capability_vector(Builder& b, const prp_capability_list_t& list, uint32_t max) {
    // Writes the numbers directly into the builder, with no temporary array. Nothing else may be
    // built between StartVector and EndVector, and no table may be open when this is called.
    b.StartVector(list.count, sizeof(uint32_t));
    // Runs from the last entry to the first because FlatBuffers fills its buffer from the end. For
    // the values 3, 1, 2 it pushes the wire numbers 1, 0, 2, and the receiver reads 2, 0, 1.
    // Counting down to 1 keeps the unsigned index from wrapping when the list is empty.
    for (uint32_t i = list.count; i > 0; --i)
        b.PushElement<uint32_t>(to_wire(static_cast<uint32_t>(list.values[i - 1]), max));
    // Takes the same count as StartVector. That holds because out-of-range entries are pushed as
    // kWireNone instead of being skipped.
    return fb_ref_t(b.EndVector(list.count));
}

fb_ref_t connect_table(Builder& b, const prp_connect_response_t& c) {
    // Builds the parts one after another and the outer table last. The variable start is reused
    // below, which works because each table is ended before the next one is started.
    const fb_ref_t text = fb_create_fixed_string(b, c.text);

    fb_ref_t lists[6];
    for (unsigned i = 0; i < 4; ++i)
        lists[i] = capability_vector(b, c.property_lists[i], PRP_PROPERTY_NUMBER);
    // Each list is mapped with the upper limit of its own enumeration. With the wrong limit, valid
    // numbers would turn into kWireNone or invalid ones would pass.
    lists[4] = capability_vector(b, c.streams, PRP_STREAM_USER_POSITION_GUIDE);
    lists[5] = capability_vector(b, c.commands, PRP_REQUEST_TIMESYNC);
    auto start = fb_table_start(b);
    // The index in lists is the field number: 0 to 3 for the property lists, 4 for the streams and
    // 5 for the commands. Empty lists are referenced too.
    for (unsigned i = 0; i < 6; ++i) fb_add_ref(b, i, lists[i]);
    const fb_ref_t capabilities = fb_table_end(b, start);

    fb_ref_t info[PRP_DEVICE_INFO_STRINGS];
    for (unsigned i = 0; i < PRP_DEVICE_INFO_STRINGS; ++i)
        info[i] = fb_create_fixed_string(b, c.device_info[i]);
    start = fb_table_start(b);
    // A separate loop from the one that creates the strings, because the strings have to be
    // complete before this table is opened.
    for (unsigned i = 0; i < PRP_DEVICE_INFO_STRINGS; ++i) fb_add_ref(b, i, info[i]);
    const fb_ref_t device_info = fb_table_end(b, start);

    const fb_ref_t first = vec3_table(b, c.first_vector);
    const fb_ref_t second = vec3_table(b, c.second_vector);
    start = fb_table_start(b);
    // Zero numbers are left out here, while the two vectors in fields 3 and 4 are referenced even
    // when they are zero.
    fb_add_i32(b, 0, c.value);
    fb_add_f32(b, 1, c.first_float);
    fb_add_f32(b, 2, c.second_float);
    fb_add_ref(b, 3, first);
    fb_add_ref(b, 4, second);
    const fb_ref_t values = fb_table_end(b, start);

    start = fb_table_start(b);
    fb_add_ref(b, 0, text);
    add_bool(b, 1, c.flag);
    fb_add_ref(b, 2, capabilities);
    fb_add_ref(b, 3, device_info);
    fb_add_ref(b, 4, values);
    return fb_table_end(b, start);
}

fb_ref_t response_table(Builder& b, const prp_command_response_t& r) {
    const auto& a = r.response;
    // Works from the command alone and does not look at the status, so a failed response still
    // sends the payload that its union member holds.
    switch (r.command) {
        case PRP_REQUEST_CONNECT:
            return connect_table(b, a.connect);
        case PRP_REQUEST_CUSTOM_COMMAND: {
            const fb_ref_t bytes = bytes_vector(b, a.custom_command.data, a.custom_command.size);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, a.custom_command.identifier);
            fb_add_ref(b, 1, bytes);
            return fb_table_end(b, start);
        }
        case PRP_REQUEST_SUBSCRIPTION_START:
        case PRP_REQUEST_SUBSCRIPTION_STOP:
            return u32_table(b, to_wire(a.stream, PRP_STREAM_USER_POSITION_GUIDE));
        case PRP_REQUEST_NOTIFICATION_START:
        case PRP_REQUEST_NOTIFICATION_STOP:
            return u32_table(b, to_wire(a.property, PRP_PROPERTY_NUMBER));
        case PRP_REQUEST_CUSTOM_STREAM_START:
        case PRP_REQUEST_CUSTOM_STREAM_STOP:
            // Returned unshifted, as in the matching request, so that a receiver can compare the
            // two numbers directly.
            return u32_table(b, a.identifier);
        case PRP_REQUEST_CALIBRATION_RETRIEVE: {
            const fb_ref_t bytes =
                bytes_vector(b, a.calibration_data.data, a.calibration_data.size);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, bytes);
            return fb_table_end(b, start);
        }
        case PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE: {
            const prp_diagnostic_images_t& d = a.diagnostic_images;
            fb_ref_t refs[PRP_DIAGNOSTIC_IMAGES_MAX];
            // check_response has limited the count to the size of refs and checked each pointer.
            // For each image the bytes and the name are built before its table is opened.
            for (uint32_t i = 0; i < d.count; ++i) {
                const fb_ref_t bytes = bytes_vector(b, d.images[i].data, d.images[i].size);
                const fb_ref_t name = fb_create_fixed_string(b, d.images[i].name);
                const auto start = fb_table_start(b);
                fb_add_ref(b, 0, bytes);
                fb_add_ref(b, 1, name);
                refs[i] = fb_table_end(b, start);
            }
            // The references are collected first because the vector can be created only after all
            // image tables are finished. A count of 0 sends an empty vector, not a missing field.
            const fb_ref_t images = fb_create_vector_refs(b, refs, d.count);
            const auto start = fb_table_start(b);
            fb_add_ref(b, 0, images);
            return fb_table_end(b, start);
        }
        case PRP_REQUEST_TIMESYNC: {
            const fb_ref_t ts = fb_timestamp_table(b, a.device_time);
            const auto start = fb_table_start(b);
            // The time is sent as a nested timestamp table, the same form that the stream samples
            // use.
            fb_add_ref(b, 0, ts);
            return fb_table_end(b, start);
        }
        default:  // 9 to 16, 18
            return fb_empty_table(b);
    }
}

// ---------------------------------------------------------------------------------
// Message tables
// ---------------------------------------------------------------------------------
fb_ref_t message_table(Builder& b, const prp_message_t& m) {
    const auto& body = m.body;
    switch (m.kind) {
        case PRP_MESSAGE_STATUS:
            // The result is a table around a single number. A status of 0 leaves it empty, so an
            // absent field reads as success.
            return u32_table(b, status_to_wire(body.status));
        case PRP_MESSAGE_STREAM: {
            const fb_ref_t sample = sample_table(b, body.stream);
            // The stream number fits in a byte because check_stream limits it to 1 to 13. It is
            // not shifted, as 0 is the union's value for no member.
            return union_wrapper(b, static_cast<uint8_t>(body.stream.stream), sample);
        }
        case PRP_MESSAGE_PROPERTY_NOTIFICATION:
        case PRP_MESSAGE_SET_PROPERTY: {
            const fb_ref_t value = property_value_table(b, body.property);
            // The type is the record number unchanged. For the calibration id, 7, the type byte is
            // 7, whereas property 7 in a get request is sent as 6.
            return union_wrapper(b, static_cast<uint8_t>(body.property.id), value);
        }
        case PRP_MESSAGE_PROPERTY_STATUS: {
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, status_to_wire(body.property_status.status));
            // The property is only named here and not carried, so it was not checked against the
            // table. One outside 1 to 12 is sent as kWireNone.
            fb_add_u32(b, 1, to_wire(body.property_status.property, PRP_PROPERTY_NUMBER));
            return fb_table_end(b, start);
        }
        case PRP_MESSAGE_GET_PROPERTY:
        case PRP_MESSAGE_ENUMERATE_PROPERTY:
            return u32_table(b, to_wire(body.property_id, PRP_PROPERTY_NUMBER));
        case PRP_MESSAGE_GET_PROPERTY_RESPONSE: {
            const prp_get_property_response_t& r = body.get_property_response;
            const fb_ref_t value = property_value_table(b, r.property);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, status_to_wire(r.status));
            // The status takes field 0, so the union moves to fields 1 and 2 and union_wrapper,
            // which uses 0 and 1, does not fit. Fields are found by number, so adding the value
            // before its type does not matter to a reader.
            fb_add_ref(b, 2, value);
            fb_add_u8(b, 1, static_cast<uint8_t>(r.property.id));
            return fb_table_end(b, start);
        }
        case PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE: {
            const prp_enumerate_property_response_t& r = body.enumerate_property_response;
            fb_ref_t refs[PRP_ENUMERATE_PROPERTY_MAX];
            // Counts the entries actually written, which can be fewer than r.count. With ids 10,
            // 13 and 10, where 10 is carried, refs holds two entries without a gap.
            size_t n = 0;
            for (uint32_t i = 0; i < r.count; ++i) {
                if (!prp_property_carried(m.kind, r.entries[i].id)) continue;  // above 12: skipped
                const fb_ref_t value = property_value_table(b, r.entries[i]);
                refs[n++] = union_wrapper(b, PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, value);
            }
            // Uses n and not r.count, since elements of refs beyond n were not set. The vector is
            // empty if no entry was written.
            const fb_ref_t entries = fb_create_vector_refs(b, refs, n);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, status_to_wire(r.status));
            fb_add_ref(b, 1, entries);
            return fb_table_end(b, start);
        }
        case PRP_MESSAGE_COMMAND_REQUEST: {
            const fb_ref_t request = request_table(b, body.command_request);
            return union_wrapper(b, static_cast<uint8_t>(body.command_request.command), request);
        }
        case PRP_MESSAGE_COMMAND_RESPONSE: {
            const prp_command_response_t& r = body.command_response;
            const fb_ref_t response = response_table(b, r);
            const auto start = fb_table_start(b);
            fb_add_u32(b, 0, status_to_wire(r.status));
            // The same layout as the get-property response: status in field 0, command as the
            // union type in field 1, payload in field 2. The payload is present even for commands
            // without data, as an empty table.
            fb_add_ref(b, 2, response);
            fb_add_u8(b, 1, static_cast<uint8_t>(r.command));
            return fb_table_end(b, start);
        }
    }
    return fb_empty_table(b);  // not reached: the kind is checked first
}

}  // namespace

prp_error_t prp_serialize(prp_t* ctx, const prp_message_t* message, size_t buffer_size,
                          void* buffer, size_t* out_size) {
    static const char kFn[] = "prp_serialize";
    // Handled apart from the other arguments because the log hook is a part of the context, so
    // without one there is nowhere to report to.
    if (!ctx) return PRP_ERROR_INVALID_PARAMETER;
    if (!message || !buffer || !out_size) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_SERIALIZE, PRP_ERROR_INVALID_PARAMETER, kFn);
        return PRP_ERROR_INVALID_PARAMETER;
    }
    // Comes before the first use of the builder, whose memory hooks go through the calling
    // thread's allocator record. The record has to name this context and not one used earlier on
    // the thread.
    prp_enter(ctx);
    // Drops what the previous message left in the builder, so that the new one starts from an
    // empty buffer.
    fb_builder_reset(&ctx->builder);
    // Has to come before check_message, which accepts kinds it does not list, and before building,
    // where the kind is turned into the envelope's type byte.
    if (message->kind > PRP_MESSAGE_COMMAND_RESPONSE) return PRP_ERROR_INVALID_PARAMETER;
    // A refusal is returned without an error line, and *out_size and the buffer have not been
    // written at this point.
    const prp_error_t refused = check_message(*message);
    if (refused != PRP_ERROR_NO_ERROR) return refused;

    // Building runs inside a guarded call, so that running out of memory comes back as an error
    // code instead of leaving this function by another way.
    const fb_error_t built = fb_builder_run_with(&ctx->builder, [&](Builder& b) {
        // The message table is an argument, so C++ finishes building it before the envelope
        // function starts; the envelope can then refer to it. The type is the kind plus 1, which
        // keeps 0 free for no member.
        fb_finish_envelope(b, message->transaction_id, static_cast<uint8_t>(message->kind + 1),
                           message_table(b, *message));
    });
    if (built != FB_ERROR_NONE) {
        // Memory ran out inside the builder (it is left empty by the guarded run).
        PRP_LOG_ERROR(ctx, PRP_SOURCE_SERIALIZE, PRP_ERROR_INTERNAL, kFn);
        return PRP_ERROR_INTERNAL;
    }
    size_t n = 0;
    const uint8_t* flatbuffer = fb_builder_data(&ctx->builder, &n);
    // Without a finished buffer there is no size to report, so this returns before *out_size is
    // set.
    if (!flatbuffer) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_SERIALIZE, PRP_ERROR_INTERNAL, kFn);
        return PRP_ERROR_INTERNAL;
    }
    // A frame that no receiver would accept is not sent.
    if (n > PRP_MAX_FLATBUFFER_SIZE) {
        // Empties the builder so that the oversized message does not stay in the context until the
        // next call. *out_size is left as it was, since a larger buffer would not help.
        fb_builder_reset(&ctx->builder);
        return PRP_ERROR_INVALID_DATA;
    }
    *out_size = n + PRP_FRAME_HEADER_SIZE;
    // The needed size is stored before this test, so a caller can learn it from a buffer that is
    // too small and call again. If the FlatBuffer takes 100 bytes, the buffer needs 100 plus the
    // header size. The second call builds the message anew, and the buffer must be non-null in
    // both calls.
    if (buffer_size < n + PRP_FRAME_HEADER_SIZE) return PRP_ERROR_BUFFER_TOO_SMALL;
    // The first write to the caller's buffer, made after the last check that can fail. The cast to
    // 32 bits follows the limit on n above.
    fb_frame_write(static_cast<uint8_t*>(buffer), PRP_FRAME_MAGIC, flatbuffer,
                   static_cast<uint32_t>(n));
    return PRP_ERROR_NO_ERROR;
}

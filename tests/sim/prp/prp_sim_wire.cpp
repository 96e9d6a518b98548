// The simulator's own PRP tables: writers for everything a device service sends (answers,
// stream samples, notifications) and a reader for what a client sends (requests), written
// from the message tables over the flatbuffers low-level builder and verifier. Nothing here
// uses src/prp's writers or readers, so the two sides check each other.
//
// Field ids: a table's field n sits at vtable offset 4 + 2n; a union takes two ids (its
// type byte, then its value). Zero scalars, false bools and absent values are left out;
// nested tables, strings, byte vectors and lists are always written.
#include <flatbuffers/flatbuffers.h>
#include <string.h>

#include "prp_sim.h"
#include "prp_sim_internal.h"

namespace zelvo_sim_prp {

namespace {

constexpr uint32_t kMagic = 0x5052505Au;  // "ZPRP" read as a little-endian word

// The first two 16-bit slots of a vtable hold its own size and the table's, hence the base of 4.
// Id 3 gives offset 10.
flatbuffers::voffset_t field(int id) {
    return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

// Record numbering (1..max) to the 0-based wire numbering; outside the range all bits set.
int32_t to_wire(uint32_t value, uint32_t max) {
    // With max 12, value 1 becomes 0, 12 becomes 11, and both 0 and 13 become -1. Note that a
    // result of 0 is then left out by Writer::i32.
    return value >= 1 && value <= max ? static_cast<int32_t>(value - 1) : -1;
}

// Wire to record numbering: absent reads as the first value, out of range as 0.
uint32_t from_wire(bool present, int32_t wire, uint32_t max) {
    // This is the counterpart of leaving zeros out: wire 0 is the first value, so a missing field
    // has to read as 1. With max 13, wire 12 gives 13, while 13 and -1 give 0.
    if (!present) return 1;
    return wire >= 0 && static_cast<uint32_t>(wire) < max ? static_cast<uint32_t>(wire) + 1 : 0;
}

// Builds one frame. The builder cannot hold two open tables or create a vector or string inside
// one, so children are finished before their parent's start(). The offsets they return belong to
// this builder and mean nothing in another Writer. After finish() the Writer is spent.
class Writer {
public:
    Writer() : b_(1024) {}

    using Off = flatbuffers::uoffset_t;

    Off start() { return b_.StartTable(); }
    Off end(Off start) { return b_.EndTable(start); }
    void u32(int id, uint32_t v) {
        if (v != 0) b_.AddElement<uint32_t>(field(id), v);
    }
    void i32(int id, int32_t v) {
        if (v != 0) b_.AddElement<int32_t>(field(id), v);
    }
    void f32(int id, float v) {
        // -0.0 compares equal and is left out; NaN does not and is written.
        if (!(v == 0.0f)) b_.AddElement<float>(field(id), v);
    }
    void flag(int id, bool v) {
        if (v) b_.AddElement<uint8_t>(field(id), 1);
    }
    void type(int id, uint8_t v) {
        if (v != 0) b_.AddElement<uint8_t>(field(id), v);
    }
    // Offset 0 means there is no value, and the field is left out. A child already written to the
    // builder has a nonzero offset, so the two cannot be confused.
    void off(int id, Off o) {
        if (o != 0) b_.AddOffset(field(id), flatbuffers::Offset<void>(o));
    }

    // The 64-bit time travels as two words, high half in field 0. 0x100000002 gives 1 and 2; -1
    // gives all bits set in both. The cast to unsigned keeps the bit pattern of negative times.
    Off timestamp(int64_t ts) {
        const uint64_t u = static_cast<uint64_t>(ts);
        Off s = start();
        u32(0, static_cast<uint32_t>(u >> 32));
        u32(1, static_cast<uint32_t>(u));
        return end(s);
    }
    // A zero vector still yields a table, just one without fields, and reads back as zeros.
    Off vec2(float x, float y) {
        Off s = start();
        f32(0, x);
        f32(1, y);
        return end(s);
    }
    Off vec2(const prp_vec2_t& v) { return vec2(v.x, v.y); }
    Off vec3(const prp_vec3_t& v) {
        Off s = start();
        f32(0, v.x);
        f32(1, v.y);
        f32(2, v.z);
        return end(s);
    }
    // A null pointer or a size of 0 gives a vector of length 0 rather than a missing field. kNone
    // stands in so that the builder gets a valid pointer even when nothing is copied.
    Off bytes(const uint8_t* data, size_t size) {
        static const uint8_t kNone = 0;
        return b_.CreateVector<uint8_t>(data && size ? data : &kNone, data ? size : 0).o;
    }
    Off bytes(const std::vector<uint8_t>& v) { return bytes(v.data(), v.size()); }
    // The text comes from fixed arrays that might lack a terminator, so the scan stops after max
    // characters.
    Off string(const char* text, size_t max) { return b_.CreateString(text, strnlen(text, max)).o; }
    Off string(const std::string& text) { return b_.CreateString(text).o; }
    // An empty std::vector may return a null data(), so kNone takes its place, as in bytes().
    Off ints(const std::vector<int32_t>& values) {
        static const int32_t kNone = 0;
        return b_.CreateVector<int32_t>(values.empty() ? &kNone : values.data(), values.size()).o;
    }
    // The listed tables must already be finished in this builder. An empty input gives a list of
    // length 0, which the parent still writes.
    Off tables(const std::vector<Off>& offsets) {
        std::vector<flatbuffers::Offset<void>> list;
        list.reserve(offsets.size());
        for (Off o : offsets) list.push_back(flatbuffers::Offset<void>(o));
        return b_.CreateVector(list).o;
    }
    // Serves members that carry no contents: their union value is then a present but fieldless
    // table.
    Off empty() { return end(start()); }

    // Envelope {0 transaction id, 1 message type (kind + 1), 2 message} and the frame.
    std::vector<uint8_t> finish(uint32_t transaction_id, uint32_t kind, Off message) {
        // The type is one above the kind because 0 marks an unset union, so kind 0 is written as
        // 1. make_frame copies the finished buffer, which lets the result outlive the Writer.
        Off s = start();
        u32(0, transaction_id);
        type(1, static_cast<uint8_t>(kind + 1));
        off(2, message);
        Off root = end(s);
        b_.Finish(flatbuffers::Offset<void>(root));
        return make_frame(b_.GetBufferPointer(), b_.GetSize());
    }

private:
    flatbuffers::FlatBufferBuilder b_;
};

using Off = Writer::Off;

// The id decides which member of the value union is read, so the two must agree in the record
// passed in. The field ids here are mirrored in read_property_value; a layout change has to be
// made in both.
Off write_property_value(Writer& w, const prp_property_t& p) {
    switch (p.id) {
        case PRP_PROPERTY_DISPLAY_INFO: {
            // The name is created before the table is opened, as a string cannot be started inside
            // an open table.
            Off name = w.string(p.value.display_info.name, PRP_STRING_SIZE - 1);
            Off s = w.start();
            w.off(0, name);
            w.u32(1, p.value.display_info.first_value);
            w.u32(2, p.value.display_info.second_value);
            return w.end(s);
        }
        case PRP_PROPERTY_DISPLAY_AREA: {
            Off tl = w.vec3(p.value.display_area.top_left);
            Off tr = w.vec3(p.value.display_area.top_right);
            Off bl = w.vec3(p.value.display_area.bottom_left);
            Off s = w.start();
            w.off(0, tl);
            w.off(1, tr);
            w.off(2, bl);
            return w.end(s);
        }
        // These five properties share one layout, a single bool in field 0. False leaves the table
        // empty, and it reads back as false.
        case PRP_PROPERTY_POWER_SAVE_ACTIVE:
        case PRP_PROPERTY_REMOTE_WAKE_ACTIVE:
        case PRP_PROPERTY_DEVICE_PAUSED:
        case PRP_PROPERTY_FLAG:
        case PRP_PROPERTY_CALIBRATION_ACTIVE: {
            Off s = w.start();
            w.flag(0, p.value.flag);
            return w.end(s);
        }
        case PRP_PROPERTY_CALIBRATION_ID:
        case PRP_PROPERTY_NUMBER: {
            Off s = w.start();
            w.u32(0, p.value.number);
            return w.end(s);
        }
        case PRP_PROPERTY_DEVICE_NAME: {
            Off text = w.string(p.value.text, PRP_STRING_SIZE - 1);
            Off s = w.start();
            w.off(0, text);
            return w.end(s);
        }
        case PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY: {
            Off s = w.start();
            w.f32(0, p.value.real);
            return w.end(s);
        }
        case PRP_PROPERTY_LENS_CONFIGURATION: {
            Off a = w.vec3(p.value.lens_configuration.first);
            Off b = w.vec3(p.value.lens_configuration.second);
            Off s = w.start();
            w.off(0, a);
            w.off(1, b);
            return w.end(s);
        }
        // An id without a layout still gets an empty table, so the enclosing union keeps a value.
        default:
            return w.empty();
    }
}

// Union wrapper {0 type, 1 value}.
Off write_wrapper(Writer& w, uint32_t type, Off value) {
    // The type is cut to one byte, so ids must stay below 256. Type 0 would be left out and read
    // as an unset union.
    Off s = w.start();
    w.type(0, static_cast<uint8_t>(type));
    w.off(1, value);
    return w.end(s);
}

// Shared by the gaze origin, normalized eye position and user position guide streams. The vectors
// are written whatever the flags say, so a reader must test the flag and not the presence of the
// vector.
Off write_point_pair(Writer& w, const prp_stream_point_pair_t& p) {
    Off ts = w.timestamp(p.timestamp);
    Off a = w.vec3(p.first);
    Off b = w.vec3(p.second);
    Off s = w.start();
    w.off(0, ts);
    w.flag(1, p.first_valid);
    w.off(2, a);
    w.flag(3, p.second_valid);
    w.off(4, b);
    return w.end(s);
}

// Flags take the even ids and their values the odd ones, 0 to 9. The value is written even when
// its flag is false, except that zero floats are left out.
Off write_wearable_eye(Writer& w, const prp_wearable_eye_t& e) {
    Off v1 = w.vec3(e.vector_1);
    Off v2 = w.vec3(e.vector_2);
    Off v5 = w.vec2(e.vector_5);
    Off s = w.start();
    w.flag(0, e.valid_1);
    w.off(1, v1);
    w.flag(2, e.valid_2);
    w.off(3, v2);
    w.flag(4, e.valid_3);
    w.f32(5, e.value_3);
    w.flag(6, e.valid_4);
    w.f32(7, e.value_4);
    w.flag(8, e.valid_5);
    w.off(9, v5);
    return w.end(s);
}

// The first two flags are each followed by two vectors, so the ids do not alternate as in the
// wearable eye: field 3 is valid_2 here but a vector there.
Off write_advanced_eye(Writer& w, const prp_advanced_gaze_eye_t& e) {
    Off v1 = w.vec3(e.vector_1);
    Off v1b = w.vec3(e.vector_1b);
    Off v2 = w.vec3(e.vector_2);
    Off v2b = w.vec2(e.vector_2b);
    Off v3 = w.vec3(e.vector_3);
    Off s = w.start();
    w.flag(0, e.valid_1);
    w.off(1, v1);
    w.off(2, v1b);
    w.flag(3, e.valid_2);
    w.off(4, v2);
    w.off(5, v2b);
    w.flag(6, e.valid_3);
    w.off(7, v3);
    w.flag(8, e.valid_4);
    w.f32(9, e.value_4);
    return w.end(s);
}

// Builds the table for the stream named in m.stream, which also selects the member of the sample
// union that is read. The caller puts the stream number beside it as the union type. A stream
// without a case gets an empty table.
Off write_sample(Writer& w, const prp_stream_message_t& m) {
    switch (m.stream) {
        case PRP_STREAM_CUSTOM: {
            const prp_stream_custom_t& c = m.sample.custom;
            // A null pointer with a nonzero size is sent as an empty vector rather than read.
            Off data = w.bytes(c.data, c.data ? c.size : 0);
            Off s = w.start();
            w.u32(0, c.identifier);
            w.off(1, data);
            return w.end(s);
        }
        case PRP_STREAM_HEADPOSE: {
            const prp_stream_headpose_t& h = m.sample.headpose;
            Off ts = w.timestamp(h.timestamp);
            Off pos = w.vec3(h.position);
            // The three per-axis flags form a table of their own, which has to be closed before
            // the next vector and the outer table are started. It is present even when all three
            // are false.
            Off rv_start = w.start();
            w.flag(0, h.rotation_valid_x);
            w.flag(1, h.rotation_valid_y);
            w.flag(2, h.rotation_valid_z);
            Off rv = w.end(rv_start);
            Off rot = w.vec3(h.rotation);
            Off s = w.start();
            w.off(0, ts);
            w.flag(1, h.position_valid);
            w.off(2, pos);
            w.off(3, rv);
            w.off(4, rot);
            return w.end(s);
        }
        case PRP_STREAM_GAZE_POINT: {
            const prp_stream_gaze_point_t& g = m.sample.gaze_point;
            Off ts = w.timestamp(g.timestamp);
            Off point = w.vec2(g.x, g.y);
            Off s = w.start();
            w.off(0, ts);
            w.flag(1, g.valid);
            w.off(2, point);
            return w.end(s);
        }
        case PRP_STREAM_GAZE_ORIGIN:
            return write_point_pair(w, m.sample.gaze_origin);
        case PRP_STREAM_EYE_POSITION_NORMALIZED:
            return write_point_pair(w, m.sample.eye_position_normalized);
        case PRP_STREAM_USER_POSITION_GUIDE:
            return write_point_pair(w, m.sample.user_position_guide);
        case PRP_STREAM_WEARABLE: {
            const prp_stream_wearable_t& x = m.sample.wearable;
            Off ts = w.timestamp(x.timestamp);
            // Each eye builds several child tables of its own, so both are complete before the
            // sample's table is opened.
            Off e1 = write_wearable_eye(w, x.first_eye);
            Off e2 = write_wearable_eye(w, x.second_eye);
            Off v1 = w.vec3(x.first_extra);
            Off v2 = w.vec3(x.second_extra);
            Off s = w.start();
            w.off(0, ts);
            w.i32(1, x.first_value);
            w.i32(2, x.second_value);
            w.off(3, e1);
            w.off(4, e2);
            w.flag(5, x.first_extra_valid);
            w.off(6, v1);
            w.flag(7, x.second_extra_valid);
            w.off(8, v2);
            return w.end(s);
        }
        case PRP_STREAM_PRESENCE: {
            const prp_stream_presence_t& p = m.sample.presence;
            Off ts = w.timestamp(p.timestamp);
            Off s = w.start();
            w.off(0, ts);
            // The first presence value becomes wire 0 and is left out, while a value out of range
            // is sent as -1. The reader can therefore tell an unknown value from the first one.
            w.i32(1, to_wire(p.presence, PRP_PRESENCE_MAX));
            return w.end(s);
        }
        case PRP_STREAM_ADVANCED_GAZE: {
            const prp_stream_advanced_gaze_t& a = m.sample.advanced_gaze;
            Off ts = w.timestamp(a.timestamp);
            Off e1 = write_advanced_eye(w, a.first_eye);
            Off e2 = write_advanced_eye(w, a.second_eye);
            Off s = w.start();
            w.off(0, ts);
            w.off(1, e1);
            w.off(2, e2);
            return w.end(s);
        }
        case PRP_STREAM_IMAGE_COLLECTION: {
            const prp_stream_image_collection_t& ic = m.sample.image_collection;
            Off ts = w.timestamp(ic.timestamp);
            std::vector<Off> list_a;
            // The count comes from the record and could exceed the array. Clamping it keeps the
            // loop inside list_a, and surplus entries are not sent.
            const uint32_t a_count = ic.list_a_count < PRP_IMAGE_COLLECTION_LIST_A_MAX
                                         ? ic.list_a_count
                                         : PRP_IMAGE_COLLECTION_LIST_A_MAX;
            for (uint32_t i = 0; i < a_count; ++i) {
                const prp_image_collection_entry_a_t& e = ic.list_a[i];
                Off s = w.start();
                w.i32(0, e.value_0);
                w.f32(1, e.value_1);
                w.f32(2, e.value_2);
                // The six values land in fields 3 to 8, straight after the three scalars above.
                for (int k = 0; k < 6; ++k) w.i32(3 + k, e.values_3_to_8[k]);
                list_a.push_back(w.end(s));
            }
            // The list is closed off before the second one is begun and well before the sample's
            // table opens, because vectors cannot be created inside a table.
            Off a = w.tables(list_a);
            std::vector<Off> list_b;
            const uint32_t b_count = ic.list_b_count < PRP_IMAGE_COLLECTION_LIST_B_MAX
                                         ? ic.list_b_count
                                         : PRP_IMAGE_COLLECTION_LIST_B_MAX;
            for (uint32_t i = 0; i < b_count; ++i) {
                const prp_image_collection_entry_b_t& e = ic.list_b[i];
                Off s = w.start();
                w.i32(0, e.value_0);
                w.i32(1, e.value_1);
                w.i32(2, e.value_2);
                w.f32(3, e.value_3);
                list_b.push_back(w.end(s));
            }
            Off b = w.tables(list_b);
            Off data = w.bytes(ic.data, ic.data ? ic.size : 0);
            Off s = w.start();
            w.off(0, ts);
            // The value arrays run around the lists: 1 to 6 here, list a at 7, 8 to 12 in the next
            // loop, list b at 13 and the data at 14. Inserting a field would shift the ids after
            // it and break the reader.
            for (int k = 0; k < 6; ++k) w.i32(1 + k, ic.values_1_to_6[k]);
            w.off(7, a);
            for (int k = 0; k < 5; ++k) w.i32(8 + k, ic.values_8_to_12[k]);
            w.off(13, b);
            w.off(14, data);
            return w.end(s);
        }
        case PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION:
        case PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION: {
            // Both streams have the same layout and differ just in the union member they read and
            // in the type the caller adds.
            const prp_stream_low_frequency_t& l = m.stream == PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION
                                                      ? m.sample.low_frequency_head_position
                                                      : m.sample.low_frequency_head_rotation;
            Off ts = w.timestamp(l.timestamp);
            Off v = w.vec3(l.value);
            Off s = w.start();
            w.off(0, ts);
            w.flag(1, l.valid);
            w.off(2, v);
            return w.end(s);
        }
        case PRP_STREAM_MULTIPLE_FACES_POSITION: {
            const prp_stream_multiple_faces_position_t& f = m.sample.multiple_faces_position;
            Off ts = w.timestamp(f.timestamp);
            // Limited to the size of the faces array, so a larger count in the record cannot lead
            // to reading past it.
            const uint32_t count =
                f.face_count < PRP_MULTIPLE_FACES_MAX ? f.face_count : PRP_MULTIPLE_FACES_MAX;
            std::vector<Off> faces;
            for (uint32_t i = 0; i < count; ++i) {
                // Each position is wrapped in a one-field table, so the list holds face tables
                // rather than bare vectors.
                Off v = w.vec3(f.faces[i]);
                Off s = w.start();
                w.off(0, v);
                faces.push_back(w.end(s));
            }
            Off list = w.tables(faces);
            Off s = w.start();
            w.off(0, ts);
            w.off(1, list);
            return w.end(s);
        }
        default:
            return w.empty();
    }
}

// Sends the capability lists in wire numbering. Unlike scalar fields, vector elements are stored
// even when 0, so the first value of a list is not lost.
Off write_capabilities(Writer& w, const prp_connect_response_t& c) {
    auto list = [&](const prp_capability_list_t& l, uint32_t max) {
        std::vector<int32_t> values;
        const uint32_t n = l.count < PRP_CAPABILITY_LIST_MAX ? l.count : PRP_CAPABILITY_LIST_MAX;
        // A value out of range is kept as -1 instead of being skipped, so the list keeps its
        // length. Property lists accept 1 to 12, streams 1 to 13 and commands 1 to 22.
        for (uint32_t i = 0; i < n; ++i) values.push_back(to_wire((uint32_t)l.values[i], max));
        return w.ints(values);
    };
    Off p[4];
    // The four property lists take fields 0 to 3, ahead of streams and commands. These six vectors
    // are created first and attached afterwards, since the table must not be open meanwhile.
    for (int i = 0; i < 4; ++i) p[i] = list(c.property_lists[i], 12);
    Off streams = list(c.streams, 13);
    Off commands = list(c.commands, 22);
    Off s = w.start();
    for (int i = 0; i < 4; ++i) w.off(i, p[i]);
    w.off(4, streams);
    w.off(5, commands);
    return w.end(s);
}

// Builds the table inside a command response. r.command selects the member of the response union,
// so a mismatch between the two would read the wrong member.
Off write_response_member(Writer& w, const prp_command_response_t& r) {
    switch (r.command) {
        case PRP_REQUEST_CONNECT: {
            const prp_connect_response_t& c = r.response.connect;
            Off text = w.string(c.text, PRP_STRING_SIZE - 1);
            Off caps = write_capabilities(w, c);
            Off info_strings[PRP_DEVICE_INFO_STRINGS];
            // The strings need a loop of their own: creating them in the loop that fills the info
            // table would nest a string inside an open table.
            for (int i = 0; i < PRP_DEVICE_INFO_STRINGS; ++i)
                info_strings[i] = w.string(c.device_info[i], PRP_STRING_SIZE - 1);
            Off info_start = w.start();
            for (int i = 0; i < PRP_DEVICE_INFO_STRINGS; ++i) w.off(i, info_strings[i]);
            Off info = w.end(info_start);
            Off v1 = w.vec3(c.first_vector);
            Off v2 = w.vec3(c.second_vector);
            // The value, the two floats and the two vectors travel in a table of their own, which
            // becomes field 4 of the answer.
            Off values_start = w.start();
            w.i32(0, c.value);
            w.f32(1, c.first_float);
            w.f32(2, c.second_float);
            w.off(3, v1);
            w.off(4, v2);
            Off values = w.end(values_start);
            Off s = w.start();
            w.off(0, text);
            w.flag(1, c.flag);
            w.off(2, caps);
            w.off(3, info);
            w.off(4, values);
            return w.end(s);
        }
        case PRP_REQUEST_CUSTOM_COMMAND: {
            const prp_custom_command_response_t& c = r.response.custom_command;
            Off data = w.bytes(c.data, c.data ? c.size : 0);
            Off s = w.start();
            w.u32(0, c.identifier);
            w.off(1, data);
            return w.end(s);
        }
        // The answer to a start or stop repeats the stream it concerns, in wire numbering. Stream
        // 1 becomes 0 and leaves the table empty, which reads back as stream 1.
        case PRP_REQUEST_SUBSCRIPTION_START:
        case PRP_REQUEST_SUBSCRIPTION_STOP: {
            Off s = w.start();
            w.i32(0, to_wire(r.response.stream, 13));
            return w.end(s);
        }
        case PRP_REQUEST_NOTIFICATION_START:
        case PRP_REQUEST_NOTIFICATION_STOP: {
            Off s = w.start();
            w.i32(0, to_wire(r.response.property, 12));
            return w.end(s);
        }
        case PRP_REQUEST_CUSTOM_STREAM_START:
        case PRP_REQUEST_CUSTOM_STREAM_STOP: {
            Off s = w.start();
            w.u32(0, r.response.identifier);
            return w.end(s);
        }
        case PRP_REQUEST_CALIBRATION_RETRIEVE: {
            const prp_bytes_t& b = r.response.calibration_data;
            Off data = w.bytes(b.data, b.data ? b.size : 0);
            Off s = w.start();
            w.off(0, data);
            return w.end(s);
        }
        case PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE: {
            const prp_diagnostic_images_t& d = r.response.diagnostic_images;
            // Bounds the loop to the images array. write_diagnostic_images_frame takes a vector
            // instead and has no such limit.
            const uint32_t n =
                d.count < PRP_DIAGNOSTIC_IMAGES_MAX ? d.count : PRP_DIAGNOSTIC_IMAGES_MAX;
            std::vector<Off> images;
            for (uint32_t i = 0; i < n; ++i) {
                const prp_type_diagnostic_image_t& img = d.images[i];
                // The bytes are copied into the builder here, so the image's memory is needed no
                // longer than this call.
                Off data = w.bytes(img.data, img.data ? img.size : 0);
                Off name = w.string(img.name, PRP_DIAGNOSTIC_IMAGE_NAME_SIZE - 1);
                Off s = w.start();
                w.off(0, data);
                w.off(1, name);
                images.push_back(w.end(s));
            }
            Off list = w.tables(images);
            Off s = w.start();
            w.off(0, list);
            return w.end(s);
        }
        case PRP_REQUEST_TIMESYNC: {
            Off ts = w.timestamp(r.response.device_time);
            Off s = w.start();
            w.off(0, ts);
            return w.end(s);
        }
        // Commands whose answer is just a status end up here, as do unknown ones: the member table
        // is present but has no fields.
        default:
            return w.empty();
    }
}

// Command response {0 status, 1 member type, 2 member table}; members 1..22 only.
std::vector<uint8_t> finish_command_response(Writer& w, uint32_t transaction_id, uint32_t status,
                                             uint32_t command, Off member) {
    // The three public writers for command answers meet here. A status of 0 is left out, so a
    // reader sees its absence as 0. The member must be finished before the call, because this
    // opens a new table at once.
    Off s = w.start();
    w.u32(0, status);
    w.type(1, static_cast<uint8_t>(command));
    w.off(2, member);
    return w.finish(transaction_id, PRP_MESSAGE_COMMAND_RESPONSE, w.end(s));
}

// ---- Reader -------------------------------------------------------------------------

class Reader {
public:
    // The Reader keeps a pointer to the buffer and does not copy it, so the buffer must outlive it
    // and the tables it returns. Accessors check bounds before they follow anything. The first
    // failure clears ok_ for good, while later reads go on and return defaults, which lets callers
    // read a whole message and test ok() at the end.
    Reader(const uint8_t* buf, size_t size) : buf_(buf), size_(size), v_(buf, size, options()) {}

    bool ok() const { return ok_; }

    const flatbuffers::Table* root() {
        // Eight bytes are the least that can hold the root offset and the start of a table. The
        // offset itself is checked before GetRoot follows it.
        if (size_ < 8 || !v_.VerifyOffset(0)) return fail();
        const auto* t = flatbuffers::GetRoot<flatbuffers::Table>(buf_);
        if (!t->VerifyTableStart(v_)) return fail();
        return t;
    }
    // Returns null in three cases: the parent is null, the field is absent, or the data is bad.
    // Just the last one counts as a failure, so optional tables can be read in a chain without
    // tests in between.
    const flatbuffers::Table* table(const flatbuffers::Table* t, int id) {
        if (!t) return nullptr;
        if (!t->VerifyOffset(v_, field(id))) return fail();
        const auto* sub = t->GetPointer<const flatbuffers::Table*>(field(id));
        // Checks the subtable's vtable as well, which the later field lookups on it rely on.
        if (sub && !sub->VerifyTableStart(v_)) return fail();
        return sub;
    }
    // Gives zero for a null table, an absent field or a bad one. The present output separates a
    // missing field from a stored 0, which from_wire needs, and it is false on failure.
    template <typename T>
    T scalar(const flatbuffers::Table* t, int id, bool* present = nullptr) {
        if (present) *present = false;
        if (!t) return T();
        if (!t->VerifyField<T>(v_, field(id), sizeof(T))) {
            fail();
            return T();
        }
        if (present) *present = t->CheckField(field(id));
        return t->GetField<T>(field(id), T());
    }
    // Just the byte 1 counts as true; a 2 reads as false without being treated as an error.
    bool flag(const flatbuffers::Table* t, int id) { return scalar<uint8_t>(t, id) == 1; }
    // A missing vector table comes back as null, and the scalar reads then turn it into zeros.
    prp_vec2_t vec2(const flatbuffers::Table* t, int id) {
        const flatbuffers::Table* v = table(t, id);
        return prp_vec2_t{scalar<float>(v, 0), scalar<float>(v, 1)};
    }
    prp_vec3_t vec3(const flatbuffers::Table* t, int id) {
        const flatbuffers::Table* v = table(t, id);
        return prp_vec3_t{scalar<float>(v, 0), scalar<float>(v, 1), scalar<float>(v, 2)};
    }
    // Returns a copy, independent of the buffer. Absent, empty and damaged vectors look the same
    // in the result; ok() tells the damaged one apart.
    std::vector<uint8_t> bytes(const flatbuffers::Table* t, int id) {
        if (!t) return {};
        if (!t->VerifyOffset(v_, field(id))) {
            fail();
            return {};
        }
        const auto* vec = t->GetPointer<const flatbuffers::Vector<uint8_t>*>(field(id));
        if (!vec) return {};
        // The stored length is untrusted until this check; size() and data() are used after it.
        if (!v_.VerifyVector(vec)) {
            fail();
            return {};
        }
        return std::vector<uint8_t>(vec->data(), vec->data() + vec->size());
    }
    void string(const flatbuffers::Table* t, int id, char* out, size_t capacity) {
        // Set first so that the early returns below leave an empty string. capacity must therefore
        // be at least 1.
        out[0] = '\0';
        if (!t) return;
        if (!t->VerifyOffset(v_, field(id))) {
            fail();
            return;
        }
        const auto* s = t->GetPointer<const flatbuffers::String*>(field(id));
        if (!s) return;
        if (!v_.VerifyString(s)) {
            fail();
            return;
        }
        // One place is kept for the terminator: with capacity 8, a text of 10 characters is cut to
        // 7. Cutting is not a failure.
        size_t n = s->size() < capacity - 1 ? s->size() : capacity - 1;
        memcpy(out, s->data(), n);
        out[n] = '\0';
    }

private:
    static flatbuffers::Verifier::Options options() {
        flatbuffers::Verifier::Options o;
        // Every table is entered without a matching EndTable; requests are shallow.
        o.max_depth = 256;
        o.max_tables = 4096;
        return o;
    }
    // The null pointer type of the result lets the functions that return tables write "return
    // fail()".
    std::nullptr_t fail() {
        ok_ = false;
        return nullptr;
    }

    const uint8_t* buf_;
    size_t size_;
    flatbuffers::Verifier v_;
    bool ok_ = true;
};

// p->id has to be set before the call, as it selects the layout and the union member filled. A
// null table is allowed and gives zeros, false or empty text.
void read_property_value(Reader& r, const flatbuffers::Table* t, prp_property_t* p) {
    switch (p->id) {
        case PRP_PROPERTY_DISPLAY_INFO:
            // The full array size is passed here because Reader::string reserves the terminator
            // itself, whereas the writer passes the size less one as a limit on characters.
            r.string(t, 0, p->value.display_info.name, PRP_STRING_SIZE);
            p->value.display_info.first_value = r.scalar<uint32_t>(t, 1);
            p->value.display_info.second_value = r.scalar<uint32_t>(t, 2);
            break;
        case PRP_PROPERTY_DISPLAY_AREA:
            p->value.display_area.top_left = r.vec3(t, 0);
            p->value.display_area.top_right = r.vec3(t, 1);
            p->value.display_area.bottom_left = r.vec3(t, 2);
            break;
        case PRP_PROPERTY_POWER_SAVE_ACTIVE:
        case PRP_PROPERTY_REMOTE_WAKE_ACTIVE:
        case PRP_PROPERTY_DEVICE_PAUSED:
        case PRP_PROPERTY_FLAG:
        case PRP_PROPERTY_CALIBRATION_ACTIVE:
            p->value.flag = r.flag(t, 0);
            break;
        case PRP_PROPERTY_CALIBRATION_ID:
        case PRP_PROPERTY_NUMBER:
            p->value.number = r.scalar<uint32_t>(t, 0);
            break;
        case PRP_PROPERTY_DEVICE_NAME:
            r.string(t, 0, p->value.text, PRP_STRING_SIZE);
            break;
        case PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY:
            p->value.real = r.scalar<float>(t, 0);
            break;
        case PRP_PROPERTY_LENS_CONFIGURATION:
            p->value.lens_configuration.first = r.vec3(t, 0);
            p->value.lens_configuration.second = r.vec3(t, 1);
            break;
        // An id without a layout leaves the value as it was.
        default:
            break;
    }
}

// A null table counts as an absent field and yields property 1. Wire 3 gives 4, and wire 12, just
// past the range, gives 0.
uint32_t read_property_enum(Reader& r, const flatbuffers::Table* t, int id) {
    bool present = false;
    int32_t wire = r.scalar<int32_t>(t, id, &present);
    return from_wire(present, wire, 12);
}

// The wrapper holds the command number and its parameter table. Either may be missing, in which
// case the parameters read as defaults.
void read_command(Reader& r, const flatbuffers::Table* wrapper, Request* out) {
    const uint32_t command = r.scalar<uint8_t>(wrapper, 0);
    const flatbuffers::Table* t = r.table(wrapper, 1);
    // Stored before the switch, so the caller still learns the number of a command that has no
    // case below.
    out->member = command;
    switch (command) {
        case PRP_REQUEST_CONNECT:
            out->client_id = r.scalar<int32_t>(t, 0);
            break;
        case PRP_REQUEST_CUSTOM_COMMAND:
            out->identifier = r.scalar<uint32_t>(t, 0);
            out->data = r.bytes(t, 1);
            break;
        case PRP_REQUEST_SUBSCRIPTION_START:
        // Start and stop share the same parameter. A stream outside 1 to 13 arrives as 0 and does
        // not clear readable, so the caller has to handle 0.
        case PRP_REQUEST_SUBSCRIPTION_STOP: {
            bool present = false;
            int32_t wire = r.scalar<int32_t>(t, 0, &present);
            out->stream = from_wire(present, wire, 13);
            break;
        }
        case PRP_REQUEST_NOTIFICATION_START:
        case PRP_REQUEST_NOTIFICATION_STOP:
            out->property = read_property_enum(r, t, 0);
            break;
        case PRP_REQUEST_CUSTOM_STREAM_START:
        case PRP_REQUEST_CUSTOM_STREAM_STOP:
            out->identifier = r.scalar<uint32_t>(t, 0);
            break;
        case PRP_REQUEST_CALIBRATION_START: {
            bool present = false;
            int32_t wire = r.scalar<int32_t>(t, 0, &present);
            // Valid selections are 1 to 3. An absent field means 1, and anything out of range
            // becomes 0.
            out->eye_selection = from_wire(present, wire, 3);
            break;
        }
        case PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D:
        case PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D:
            out->point_2d = r.vec2(t, 0);
            break;
        case PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D:
        case PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D:
            out->point_3d = r.vec3(t, 0);
            break;
        case PRP_REQUEST_CALIBRATION_APPLY:
            // The blob is field 0 here but field 1 in a custom command, where the identifier comes
            // first. Both end up in out->data.
            out->data = r.bytes(t, 0);
            break;
        // These commands take no parameters, so whatever fields their table has are not looked at.
        case PRP_REQUEST_CALIBRATION_STOP:
        case PRP_REQUEST_CALIBRATION_CLEAR:
        case PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY:
        case PRP_REQUEST_CALIBRATION_RETRIEVE:
        case PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE:
        case PRP_REQUEST_TIMESYNC:
            break;
        default:
            // An unknown command is not a damaged frame: the request is marked unreadable, but
            // read_request_frame can still return true for it.
            out->readable = false;
            break;
    }
}

}  // namespace

// Puts 12 bytes in front of the flatbuffer: the magic, the length, and the length XOR the magic as
// a check. A size of 16 gives 0x5052505A, 0x10 and 0x5052504A. The length counts the flatbuffer
// without the header and has to fit 32 bits.
std::vector<uint8_t> make_frame(const uint8_t* flatbuffer, size_t size) {
    std::vector<uint8_t> frame(12 + size);
    const uint32_t n = static_cast<uint32_t>(size);
    const uint32_t words[3] = {kMagic, n, n ^ kMagic};
    // Shifting the bytes out one by one gives little-endian words on any host.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) frame[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
    // With size 0 the source may be null, which memcpy does not permit even for zero bytes.
    if (size) memcpy(frame.data() + 12, flatbuffer, size);
    return frame;
}

std::vector<uint8_t> write_stream_frame(uint32_t transaction_id, const prp_stream_message_t& s) {
    Writer w;
    Off sample = write_sample(w, s);
    // The wrapper is an argument, so it is complete before finish() opens the envelope. The sample
    // was completed before that, which keeps the tables from nesting.
    return w.finish(transaction_id, PRP_MESSAGE_STREAM, write_wrapper(w, s.stream, sample));
}

std::vector<uint8_t> write_notification_frame(uint32_t transaction_id, const prp_property_t& p) {
    Writer w;
    Off value = write_property_value(w, p);
    return w.finish(transaction_id, PRP_MESSAGE_PROPERTY_NOTIFICATION,
                    write_wrapper(w, p.id, value));
}

std::vector<uint8_t> write_status_frame(uint32_t transaction_id, uint32_t status) {
    Writer w;
    Off s = w.start();
    // Status 0 leaves this table without fields, but the envelope still refers to it, so the
    // message is present.
    w.u32(0, status);
    return w.finish(transaction_id, PRP_MESSAGE_STATUS, w.end(s));
}

std::vector<uint8_t> write_property_status_frame(uint32_t transaction_id, uint32_t status,
                                                 uint32_t property) {
    Writer w;
    Off s = w.start();
    w.u32(0, status);
    // A property outside 1 to 12 is sent as -1, while property 1 is left out.
    w.i32(1, to_wire(property, 12));
    return w.finish(transaction_id, PRP_MESSAGE_PROPERTY_STATUS, w.end(s));
}

std::vector<uint8_t> write_get_property_response_frame(uint32_t transaction_id, uint32_t status,
                                                       const prp_property_t& p) {
    Writer w;
    // Property 0 leaves the value out (an answer without a value).
    Off value = p.id != PRP_PROPERTY_NONE ? write_property_value(w, p) : 0;
    Off s = w.start();
    w.u32(0, status);
    // For property 0 both this type and the value are left out, so the union reads as unset and
    // the answer carries just the status.
    w.type(1, static_cast<uint8_t>(p.id));
    w.off(2, value);
    return w.finish(transaction_id, PRP_MESSAGE_GET_PROPERTY_RESPONSE, w.end(s));
}

// Turns a list of frequencies into property wrappers of one kind. An empty input still sends a
// list, of length 0.
std::vector<uint8_t> write_enumerate_response_frame(uint32_t transaction_id, uint32_t status,
                                                    const std::vector<float>& frequencies) {
    Writer w;
    std::vector<Off> entries;
    for (float f : frequencies) {
        // The same layout as the frequency case of write_property_value, built directly from the
        // float without filling a record.
        Off value_start = w.start();
        w.f32(0, f);
        Off value = w.end(value_start);
        entries.push_back(write_wrapper(w, PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, value));
    }
    Off list = w.tables(entries);
    Off s = w.start();
    w.u32(0, status);
    w.off(1, list);
    return w.finish(transaction_id, PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE, w.end(s));
}

// Serves answers held in a record. Byte data the record points to must stay valid during the call;
// the returned frame has its own copy.
std::vector<uint8_t> write_command_response_frame(uint32_t transaction_id,
                                                  const prp_command_response_t& response) {
    Writer w;
    Off member = write_response_member(w, response);
    return finish_command_response(w, transaction_id, response.status, response.command, member);
}

std::vector<uint8_t> write_command_response_bytes(uint32_t transaction_id, uint32_t status,
                                                  uint32_t command,
                                                  const std::vector<uint8_t>& bytes,
                                                  uint32_t identifier) {
    // Large calibration and custom answers: the bytes go straight from the vector, and
    // the record is never built on the stack.
    Writer w;
    Off data = w.bytes(bytes);
    Off s = w.start();
    // The custom answer has its identifier in field 0 and the data in field 1. Other commands have
    // the data in field 0, and identifier is ignored for them.
    if (command == PRP_REQUEST_CUSTOM_COMMAND) {
        w.u32(0, identifier);
        w.off(1, data);
    } else {
        w.off(0, data);
    }
    return finish_command_response(w, transaction_id, status, command, w.end(s));
}

std::vector<uint8_t> write_diagnostic_images_frame(uint32_t transaction_id, uint32_t status,
                                                   const std::vector<DiagnosticImage>& images) {
    Writer w;
    std::vector<Off> list;
    // Images and names go out at full length, without the array limits that apply when the same
    // answer is written from a record.
    for (const DiagnosticImage& img : images) {
        Off data = w.bytes(img.data);
        Off name = w.string(img.name);
        Off s = w.start();
        w.off(0, data);
        w.off(1, name);
        list.push_back(w.end(s));
    }
    Off vector = w.tables(list);
    Off s = w.start();
    w.off(0, vector);
    return finish_command_response(w, transaction_id, status,
                                   PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE, w.end(s));
}

// Looks for one frame at the start of a buffer that may hold part of a frame or several.
// frame_size is set just for kFrame and tells the caller how much to consume; kNeedMore means try
// again with more bytes.
FrameScan scan_frame(const uint8_t* data, size_t size, size_t max_flatbuffer, size_t* frame_size) {
    if (size < 12) return FrameScan::kNeedMore;
    auto word = [&](size_t at) {
        // Bytes are widened to unsigned before the shift, since a byte of 0x80 or more moved up by
        // 24 would overflow an int.
        return (uint32_t)data[at] | (uint32_t)data[at + 1] << 8 | (uint32_t)data[at + 2] << 16 |
               (uint32_t)data[at + 3] << 24;
    };
    const uint32_t n = word(4);
    // The header is judged before the body has arrived, so a bad magic or an oversized length is
    // rejected at once instead of waiting for bytes. The limit applies to the flatbuffer without
    // its 12-byte header.
    if (word(0) != kMagic || word(8) != (n ^ kMagic) || n > max_flatbuffer)
        return FrameScan::kInvalid;
    // Subtracting cannot wrap, as size is at least 12 here, whereas 12 + n could in 32 bits. With
    // 40 bytes held, n = 28 is complete and n = 29 needs more.
    if (size - 12 < n) return FrameScan::kNeedMore;
    *frame_size = 12 + static_cast<size_t>(n);
    return FrameScan::kFrame;
}

// Reads exactly one frame; trailing bytes make it fail. The result has two levels: false means the
// frame or its flatbuffer is damaged, while true with readable cleared means it is well formed but
// not a request understood here.
bool read_request_frame(const uint8_t* frame, size_t size, Request* out) {
    size_t frame_size = 0;
    if (!frame || !out ||
        scan_frame(frame, size, kMaxReceivedFrame, &frame_size) != FrameScan::kFrame ||
        frame_size != size)
        return false;
    *out = Request();
    // Keeps the whole frame, header included, even if the parsing below fails.
    out->frame.assign(frame, frame + size);
    // The verifier wants the flatbuffer on a 4-byte boundary: a fresh vector's block is.
    std::vector<uint8_t> fb(frame + 12, frame + size);
    Reader r(fb.data(), fb.size());
    // A bad root gives null here, which the next reads accept; the ok() test after them catches
    // it.
    const flatbuffers::Table* envelope = r.root();
    out->transaction_id = r.scalar<uint32_t>(envelope, 0);
    const uint32_t type = r.scalar<uint8_t>(envelope, 1);
    const flatbuffers::Table* message = r.table(envelope, 2);
    // Stops before a damaged envelope is interpreted. The transaction id has been stored by then.
    if (!r.ok()) return false;
    // Undoes the + 1 of Writer::finish: type 1 is kind 0 and type 11 is kind 10. Other types,
    // including an absent one, give 0xFF.
    out->kind = type >= 1 && type <= 11 ? type - 1 : 0xFFu;
    switch (type) {
        case PRP_MESSAGE_SET_PROPERTY + 1: {
            const uint32_t id = r.scalar<uint8_t>(message, 0);
            const flatbuffers::Table* value = r.table(message, 1);
            out->member = id;
            // Must precede read_property_value, which chooses the layout by this id.
            out->value.id = static_cast<prp_property_enum_t>(id);
            if (id >= 1 && id <= 12)
                read_property_value(r, value, &out->value);
            else
                out->readable = false;
            break;
        }
        case PRP_MESSAGE_GET_PROPERTY + 1:
        case PRP_MESSAGE_ENUMERATE_PROPERTY + 1:
            // The property is stored in both fields, so code that looks at member works for these
            // kinds too. An unknown property gives 0 and leaves readable alone.
            out->property = read_property_enum(r, message, 0);
            out->member = out->property;
            break;
        case PRP_MESSAGE_COMMAND_REQUEST + 1:
            read_command(r, message, out);
            break;
        default:
            out->readable = false;
            break;
    }
    // A missing message table is acceptable just for get and enumerate, where an absent property
    // already means property 1. For the other kinds the request is marked unreadable.
    if (!message && out->readable && type != PRP_MESSAGE_GET_PROPERTY + 1 &&
        type != PRP_MESSAGE_ENUMERATE_PROPERTY + 1)
        out->readable = false;
    // Damage inside the message, found after the envelope test above, shows up here. *out may then
    // be partly filled and should not be used.
    return r.ok();
}

}  // namespace zelvo_sim_prp

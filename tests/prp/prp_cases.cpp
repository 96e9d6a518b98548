// Records of every message kind, stream, property carrier, request and response, with
// every field set to a value that travels (so flatc sees each field id), and the JSON
// that flatc decodes their frames to with the independent test schema.
#include "prp_test_util.h"

namespace prp_test_util {
namespace {

// Builds a list of cases, each pairing a function that fills a prp_message_t with the JSON
// expected for its frame. Small helpers set the message kind and its selector, or write values
// shared by several records; make_cases combines them in lambdas, and round_trip_cases builds the
// list once and hands it out. The fillers set neither the transaction id, which the JSON expects
// to be 77, nor the fields they leave out, so the caller must supply a zeroed message with that
// id. Several enumerated values appear in the JSON one lower than in the record.
const uint8_t kBlob[] = {1, 2, 3, 4, 5};
// Differs from kBlob in length and content, so a mixed-up pointer or size shows. Both arrays are
// static because the records hold pointers to them, which must stay valid after a filler returns.
const uint8_t kImage[] = {9, 8, 7};

// Gives three different components, so swapped axes show: v3(1) is 1, 1.5, 2. Halves are exact in
// a float, which lets the JSON text be compared literally.
prp_vec3_t v3(float base) {
    return prp_vec3_t{base, base + 0.5f, base + 1.0f};
}
// Steps by a quarter, also exact in binary: v2(0.5f) is 0.5, 0.75.
prp_vec2_t v2(float base) {
    return prp_vec2_t{base, base + 0.25f};
}

// Sets the kind and the stream selector together. The caller then fills the sample member that
// belongs to that stream, since nothing here ties the two to each other.
void stream(prp_message_t& m, prp_stream_enum_t s) {
    m.kind = PRP_MESSAGE_STREAM;
    m.body.stream.stream = s;
}

// Shared by the gaze origin, normalized eye position and user position guide streams. Those cases
// differ in timestamp and selector alone, so the timestamp tells their records apart.
void pair(prp_stream_point_pair_t& p, int64_t ts) {
    p.timestamp = ts;
    p.first_valid = true;
    p.first = v3(1);
    p.second_valid = true;
    p.second = v3(4);
}

// Offsets from the base keep the fields apart: base 10 gives vectors starting at 10 and 12, the
// values 13 and 14, and a 2D vector at 15. Bases 10 and 20 leave no overlap between the two eyes.
void wearable_eye(prp_wearable_eye_t& e, float base) {
    e.valid_1 = e.valid_2 = e.valid_3 = e.valid_4 = e.valid_5 = true;
    e.vector_1 = v3(base);
    e.vector_2 = v3(base + 2);
    e.value_3 = base + 3;
    e.value_4 = base + 4;
    e.vector_5 = v2(base + 5);
}

// Six values but four flags: vector_1b and vector_2b have none of their own. vector_2b is the one
// 2D vector, so with base 10 it is expected as 13, 13.25 with no z.
void advanced_eye(prp_advanced_gaze_eye_t& e, float base) {
    e.valid_1 = e.valid_2 = e.valid_3 = e.valid_4 = true;
    e.vector_1 = v3(base);
    e.vector_1b = v3(base + 1);
    e.vector_2 = v3(base + 2);
    e.vector_2b = v2(base + 3);
    e.vector_3 = v3(base + 4);
    e.value_4 = base + 5;
}

// Chooses the command only. Requests that carry something fill the matching request member
// afterwards, while those without a payload need nothing more.
void request(prp_message_t& m, prp_request_enum_t c) {
    m.kind = PRP_MESSAGE_COMMAND_REQUEST;
    m.body.command_request.command = c;
}

// Uses one status for the response cases. It is expected as 2 in the JSON, so unlike the command
// lists in connect_answer it is not lowered by one.
void response(prp_message_t& m, prp_request_enum_t c) {
    m.kind = PRP_MESSAGE_COMMAND_RESPONSE;
    m.body.command_response.command = c;
    m.body.command_response.status = 2;
}

// Fills the largest response: text, flag, capability lists, device strings and numbers. The lists
// hold record-side enum values, which the JSON shows one lower.
void connect_answer(prp_connect_response_t& c) {
    strcpy(c.text, "hello");
    c.flag = true;
    // List i holds 2 and 3 + i, so the lists cannot be exchanged unnoticed: the last one holds 2
    // and 6 and is expected as [1,5].
    for (unsigned i = 0; i < 4; ++i) {
        c.property_lists[i].count = 2;
        c.property_lists[i].values[0] = 2;
        c.property_lists[i].values[1] = static_cast<int32_t>(3 + i);
    }
    // 1, 3 and 13 become [0,2,12]. The 0 still appears because elements of a vector are kept
    // whatever their value, unlike a lone field at its default.
    c.streams.count = 3;
    c.streams.values[0] = 1;
    c.streams.values[1] = 3;
    c.streams.values[2] = 13;
    // 2 and 22 become [1,21].
    c.commands.count = 2;
    c.commands.values[0] = 2;
    c.commands.values[1] = 22;
    // The expected JSON lists info0 to info6, so it holds for seven strings. Changing
    // PRP_DEVICE_INFO_STRINGS means changing that text as well.
    for (unsigned i = 0; i < PRP_DEVICE_INFO_STRINGS; ++i)
        snprintf(c.device_info[i], PRP_STRING_SIZE, "info%u", i);
    // Negative, so a field read as unsigned would show up as a large number.
    c.value = -7;
    c.first_float = 1.5f;
    c.second_float = 2.5f;
    c.first_vector = v3(1);
    c.second_vector = v3(2);
}

std::vector<Case> make_cases() {
    std::vector<Case> cases;
    // Takes its arguments by value and moves them into the case, so temporaries and strings put
    // together on the spot are not copied again.
    auto add = [&](std::string name, std::function<void(prp_message_t&)> fill, std::string json) {
        cases.push_back(Case{std::move(name), std::move(fill), std::move(json)});
    };

    add(
        "status",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_STATUS;
            // A plain number that reaches the JSON unchanged.
            m.body.status = 3;
        },
        R"({"transaction_id":77,"message_type":"Status","message":{"status":3}})");

    // Streams
    add(
        "stream_custom",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_CUSTOM);
            // The size is taken from the array, so it follows kBlob if that changes, but the
            // expected JSON lists the bytes and must be edited by hand.
            m.body.stream.sample.custom = prp_stream_custom_t{9, kBlob, sizeof kBlob};
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"Custom","sample":{"identifier":9,"data":[1,2,3,4,5]}}})");
    add(
        "stream_headpose",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_HEADPOSE);
            auto& h = m.body.stream.sample.headpose;
            // Timestamps are split into 32-bit halves: 2^32 + 2 is expected as high 1, low 2. The
            // shift needs a 64-bit operand, as shifting a 32-bit int by 32 is undefined.
            h.timestamp = (int64_t{1} << 32) + 2;
            h.position_valid = true;
            h.position = v3(1);
            // The y flag is left alone on purpose of the expected text, which shows only x and z:
            // a false flag is absent from the JSON. The y component of the rotation, 4.5, is sent
            // all the same.
            h.rotation_valid_x = true;
            h.rotation_valid_z = true;
            h.rotation = v3(4);
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"HeadPose","sample":{"ts":{"high":1,"low":2},"position_valid":true,"position":{"x":1.0,"y":1.5,"z":2.0},"rotation_valid":{"x":true,"z":true},"rotation":{"x":4.0,"y":4.5,"z":5.0}}}})");
    add(
        "stream_gaze_point",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_GAZE_POINT);
            // Fits in the low half, so the JSON has no "high" at all: a half equal to 0 is left
            // out.
            m.body.stream.sample.gaze_point =
                prp_stream_gaze_point_t{123456789, true, 0.25f, 0.75f};
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"GazePoint","sample":{"ts":{"low":123456789},"valid":true,"point":{"x":0.25,"y":0.75}}}})");
    add(
        "stream_gaze_origin",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_GAZE_ORIGIN);
            pair(m.body.stream.sample.gaze_origin, 11);
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"GazeOrigin","sample":{"ts":{"low":11},"first_valid":true,"first":{"x":1.0,"y":1.5,"z":2.0},"second_valid":true,"second":{"x":4.0,"y":4.5,"z":5.0}}}})");
    add(
        "stream_eye_position_normalized",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_EYE_POSITION_NORMALIZED);
            pair(m.body.stream.sample.eye_position_normalized, 12);
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"EyePositionNormalized","sample":{"ts":{"low":12},"first_valid":true,"first":{"x":1.0,"y":1.5,"z":2.0},"second_valid":true,"second":{"x":4.0,"y":4.5,"z":5.0}}}})");
    add(
        "stream_wearable",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_WEARABLE);
            auto& w = m.body.stream.sample.wearable;
            w.timestamp = 13;
            // One negative and one positive value, so both the sign and the order of the two
            // fields are checked.
            w.first_value = -1;
            w.second_value = 2;
            wearable_eye(w.first_eye, 10);
            wearable_eye(w.second_eye, 20);
            w.first_extra_valid = true;
            // The bases 30 and 40 lie beyond the values of both eyes, so an extra vector cannot be
            // confused with an eye's.
            w.first_extra = v3(30);
            w.second_extra_valid = true;
            w.second_extra = v3(40);
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"Wearable","sample":{"ts":{"low":13},"first":-1,"second":2,"first_eye":{"valid1":true,"vector1":{"x":10.0,"y":10.5,"z":11.0},"valid2":true,"vector2":{"x":12.0,"y":12.5,"z":13.0},"valid3":true,"value3":13.0,"valid4":true,"value4":14.0,"valid5":true,"vector5":{"x":15.0,"y":15.25}},"second_eye":{"valid1":true,"vector1":{"x":20.0,"y":20.5,"z":21.0},"valid2":true,"vector2":{"x":22.0,"y":22.5,"z":23.0},"valid3":true,"value3":23.0,"valid4":true,"value4":24.0,"valid5":true,"vector5":{"x":25.0,"y":25.25}},"first_extra_valid":true,"first_extra":{"x":30.0,"y":30.5,"z":31.0},"second_extra_valid":true,"second_extra":{"x":40.0,"y":40.5,"z":41.0}}}})");
    add(
        "stream_presence",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_PRESENCE);
            // Presence is one of the enumerated values that go out one lower, so 2 is expected as
            // 1. A record value of 1 would become 0, which a lone field normally does not show in
            // the JSON.
            m.body.stream.sample.presence = prp_stream_presence_t{14, 2};
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"Presence","sample":{"ts":{"low":14},"presence":1}}})");
    add(
        "stream_advanced_gaze",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_ADVANCED_GAZE);
            auto& a = m.body.stream.sample.advanced_gaze;
            a.timestamp = 15;
            // The same bases as for the wearable eyes, again keeping the values of the two eyes
            // apart.
            advanced_eye(a.first_eye, 10);
            advanced_eye(a.second_eye, 20);
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"AdvancedGaze","sample":{"ts":{"low":15},"first_eye":{"valid1":true,"vector1":{"x":10.0,"y":10.5,"z":11.0},"vector1b":{"x":11.0,"y":11.5,"z":12.0},"valid2":true,"vector2":{"x":12.0,"y":12.5,"z":13.0},"vector2b":{"x":13.0,"y":13.25},"valid3":true,"vector3":{"x":14.0,"y":14.5,"z":15.0},"valid4":true,"value4":15.0},"second_eye":{"valid1":true,"vector1":{"x":20.0,"y":20.5,"z":21.0},"vector1b":{"x":21.0,"y":21.5,"z":22.0},"valid2":true,"vector2":{"x":22.0,"y":22.5,"z":23.0},"vector2b":{"x":23.0,"y":23.25},"valid3":true,"vector3":{"x":24.0,"y":24.5,"z":25.0},"valid4":true,"value4":25.0}}}})");
    add(
        "stream_image_collection",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_IMAGE_COLLECTION);
            auto& ic = m.body.stream.sample.image_collection;
            ic.timestamp = 16;
            // Stores each field's own number: index 0 holds 1 for v1 and index 5 holds 6 for v6,
            // so a shifted field is seen at once.
            for (int k = 0; k < 6; ++k) ic.values_1_to_6[k] = k + 1;
            // The count decides how many entries are sent, and must match the number filled in
            // below.
            ic.list_a_count = 2;
            for (uint32_t i = 0; i < 2; ++i) {
                auto& e = ic.list_a[i];
                // The only value that differs between the two entries, 100 and 101, and so the one
                // that shows their order.
                e.value_0 = static_cast<int32_t>(100 + i);
                e.value_1 = 1.5f;
                e.value_2 = 2.5f;
                // Index 0 belongs to a3, so k + 3 again gives each field its own number, up to 8
                // for a8.
                for (int k = 0; k < 6; ++k) e.values_3_to_8[k] = k + 3;
            }
            // Index 0 belongs to v8. There is no v7 in the expected text: list_a stands between v6
            // and v8.
            for (int k = 0; k < 5; ++k) ic.values_8_to_12[k] = k + 8;
            ic.list_b_count = 1;
            ic.list_b[0] = prp_image_collection_entry_b_t{1, 2, 3, 4.5f};
            // Size and pointer are separate fields and must describe the same array.
            ic.size = sizeof kImage;
            ic.data = kImage;
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"ImageCollection","sample":{"ts":{"low":16},"v1":1,"v2":2,"v3":3,"v4":4,"v5":5,"v6":6,"list_a":[{"a0":100,"a1":1.5,"a2":2.5,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8},{"a0":101,"a1":1.5,"a2":2.5,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8}],"v8":8,"v9":9,"v10":10,"v11":11,"v12":12,"list_b":[{"b0":1,"b1":2,"b2":3,"b3":4.5}],"data":[9,8,7]}}})");
    add(
        "stream_low_frequency_head_position",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION);
            // The two low-frequency streams share one record type, so this case and the next use
            // different timestamps and vectors to show which member was read.
            m.body.stream.sample.low_frequency_head_position =
                prp_stream_low_frequency_t{17, true, v3(1)};
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"LowFrequencyHeadPosition","sample":{"ts":{"low":17},"valid":true,"value":{"x":1.0,"y":1.5,"z":2.0}}}})");
    add(
        "stream_low_frequency_head_rotation",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION);
            m.body.stream.sample.low_frequency_head_rotation =
                prp_stream_low_frequency_t{18, true, v3(2)};
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"LowFrequencyHeadRotation","sample":{"ts":{"low":18},"valid":true,"value":{"x":2.0,"y":2.5,"z":3.0}}}})");
    add(
        "stream_multiple_faces_position",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_MULTIPLE_FACES_POSITION);
            auto& f = m.body.stream.sample.multiple_faces_position;
            f.timestamp = 19;
            // Only the first face_count positions count as faces. In the JSON each is wrapped in
            // an object with a "position" field instead of standing in the list as a bare vector.
            f.face_count = 2;
            f.faces[0] = v3(1);
            f.faces[1] = v3(2);
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"MultipleFaces","sample":{"ts":{"low":19},"faces":[{"position":{"x":1.0,"y":1.5,"z":2.0}},{"position":{"x":2.0,"y":2.5,"z":3.0}}]}}})");
    add(
        "stream_user_position_guide",
        [](prp_message_t& m) {
            stream(m, PRP_STREAM_USER_POSITION_GUIDE);
            // Reads back with the same points as the gaze origin case, so the sample type and
            // timestamp 20 are what set it apart.
            pair(m.body.stream.sample.user_position_guide, 20);
        },
        R"({"transaction_id":77,"message_type":"Stream","message":{"sample_type":"UserPositionGuide","sample":{"ts":{"low":20},"first_valid":true,"first":{"x":1.0,"y":1.5,"z":2.0},"second_valid":true,"second":{"x":4.0,"y":4.5,"z":5.0}}}})");

    // Properties
    add(
        "notification_display_area",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_PROPERTY_NOTIFICATION;
            // The id decides which member of value is read, so the two must be set as a pair. The
            // JSON names the carrier in value_type and does not repeat the id.
            m.body.property.id = PRP_PROPERTY_DISPLAY_AREA;
            // Bases 1, 2 and 3 follow the order top left, top right, bottom left, so exchanged
            // corners show.
            m.body.property.value.display_area = prp_display_area_t{v3(1), v3(2), v3(3)};
        },
        R"({"transaction_id":77,"message_type":"PropertyNotification","message":{"value_type":"DisplayArea","value":{"top_left":{"x":1.0,"y":1.5,"z":2.0},"top_right":{"x":2.0,"y":2.5,"z":3.0},"bottom_left":{"x":3.0,"y":3.5,"z":4.0}}}})");
    add(
        "notification_lens_configuration",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_PROPERTY_NOTIFICATION;
            m.body.property.id = PRP_PROPERTY_LENS_CONFIGURATION;
            m.body.property.value.lens_configuration = prp_lens_configuration_t{v3(1), v3(2)};
        },
        R"({"transaction_id":77,"message_type":"PropertyNotification","message":{"value_type":"LensConfiguration","value":{"first":{"x":1.0,"y":1.5,"z":2.0},"second":{"x":2.0,"y":2.5,"z":3.0}}}})");
    add(
        "notification_calibration_id",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_PROPERTY_NOTIFICATION;
            m.body.property.id = PRP_PROPERTY_CALIBRATION_ID;
            // The calibration id travels in the general number member, not in one of its own.
            m.body.property.value.number = 4242;
        },
        R"({"transaction_id":77,"message_type":"PropertyNotification","message":{"value_type":"CalibrationId","value":{"value":4242}}})");
    add(
        "set_property_device_name",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_SET_PROPERTY;
            m.body.property.id = PRP_PROPERTY_DEVICE_NAME;
            // Text is stored inside the record, unlike the byte arrays, which are pointed to. The
            // string and its terminator must fit in the field.
            strcpy(m.body.property.value.text, "ruk one");
        },
        R"({"transaction_id":77,"message_type":"SetProperty","message":{"value_type":"DeviceName","value":{"value":"ruk one"}}})");
    add(
        "set_property_power_save",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_SET_PROPERTY;
            m.body.property.id = PRP_PROPERTY_POWER_SAVE_ACTIVE;
            // True is needed here: a false flag would be missing from the JSON and the field would
            // go unchecked.
            m.body.property.value.flag = true;
        },
        R"({"transaction_id":77,"message_type":"SetProperty","message":{"value_type":"PowerSave","value":{"value":true}}})");
    add(
        "set_property_frequency",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_SET_PROPERTY;
            m.body.property.id = PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY;
            // The half is exact in a float, and shows that the value is not cut down to an
            // integer.
            m.body.property.value.real = 120.5f;
        },
        R"({"transaction_id":77,"message_type":"SetProperty","message":{"value_type":"AdvancedGazeFrequency","value":{"value":120.5}}})");
    add(
        "property_status",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_PROPERTY_STATUS;
            // A status names its property without a value, so the JSON has a plain number, 4,
            // where the cases above have a value_type.
            m.body.property_status = prp_property_status_t{2, PRP_PROPERTY_DEVICE_PAUSED};
        },
        R"({"transaction_id":77,"message_type":"PropertyStatus","message":{"status":2,"property":4}})");
    add(
        "get_property",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_GET_PROPERTY;
            // This kind keeps the id directly in the body, not in body.property, because there is
            // no value to go with it.
            m.body.property_id = PRP_PROPERTY_DEVICE_NAME;
        },
        R"({"transaction_id":77,"message_type":"GetProperty","message":{"property":8}})");
    add(
        "get_property_response",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_GET_PROPERTY_RESPONSE;
            // The status sits beside the nested property, whose id and value follow the same
            // pairing as in a notification.
            m.body.get_property_response.status = 4;
            m.body.get_property_response.property.id = PRP_PROPERTY_CALIBRATION_ACTIVE;
            m.body.get_property_response.property.value.flag = true;
        },
        R"({"transaction_id":77,"message_type":"GetPropertyResponse","message":{"status":4,"value_type":"CalibrationActive","value":{"value":true}}})");
    add(
        "enumerate_property",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_ENUMERATE_PROPERTY;
            // Uses the same body field as a get request, so the message kind alone tells the two
            // apart.
            m.body.property_id = PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY;
        },
        R"({"transaction_id":77,"message_type":"EnumerateProperty","message":{"property":9}})");
    add(
        "enumerate_property_response",
        [](prp_message_t& m) {
            m.kind = PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE;
            auto& r = m.body.enumerate_property_response;
            r.status = 5;
            r.count = 2;
            // Both entries have the same id, as they are possible values of one property. 30 and
            // 60 show that their order is kept.
            r.entries[0].id = r.entries[1].id = PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY;
            r.entries[0].value.real = 30;
            r.entries[1].value.real = 60;
        },
        R"({"transaction_id":77,"message_type":"EnumeratePropertyResponse","message":{"status":5,"entries":[{"value_type":"AdvancedGazeFrequency","value":{"value":30.0}},{"value_type":"AdvancedGazeFrequency","value":{"value":60.0}}]}})");

    // Command requests
    add(
        "request_connect",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CONNECT);
            // A negative id checks that the sign survives.
            m.body.command_request.request.client_id = -5;
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"Connect","request":{"value":-5}}})");
    add(
        "request_custom_command",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CUSTOM_COMMAND);
            // The identifier differs from those in the custom stream and in the custom response,
            // so the records cannot be exchanged unnoticed.
            m.body.command_request.request.custom_command =
                prp_custom_command_request_t{33, kBlob, sizeof kBlob};
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"CustomCommand","request":{"identifier":33,"data":[1,2,3,4,5]}}})");
    add(
        "request_subscription_start",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_SUBSCRIPTION_START);
            // Expected as stream 2, in line with the list in connect_answer, where 3 becomes 2.
            m.body.command_request.request.stream = PRP_STREAM_GAZE_POINT;
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"SubscriptionStart","request":{"stream":2}}})");
    add(
        "request_subscription_stop",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_SUBSCRIPTION_STOP);
            m.body.command_request.request.stream = PRP_STREAM_USER_POSITION_GUIDE;
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"SubscriptionStop","request":{"stream":12}}})");
    add(
        "request_notification_start",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_NOTIFICATION_START);
            // Start and stop use properties far apart, 1 here and 11 in the next case, so a fixed
            // or clipped number would fail one of them.
            m.body.command_request.request.property = PRP_PROPERTY_DISPLAY_AREA;
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"NotificationStart","request":{"property":1}}})");
    add(
        "request_notification_stop",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_NOTIFICATION_STOP);
            m.body.command_request.request.property = PRP_PROPERTY_NUMBER;
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"NotificationStop","request":{"property":11}}})");
    add(
        "request_custom_stream_start",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CUSTOM_STREAM_START);
            // The custom stream cases use 70 and 80 for requests and 71 and 81 for responses, so
            // start, stop and direction can each be told from the number.
            m.body.command_request.request.identifier = 70;
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"CustomStreamStart","request":{"value":70}}})");
    add(
        "request_custom_stream_stop",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CUSTOM_STREAM_STOP);
            m.body.command_request.request.identifier = 80;
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"CustomStreamStop","request":{"value":80}}})");
    add(
        "request_calibration_start",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CALIBRATION_START);
            // Another value that goes out one lower: 3 is expected as 2.
            m.body.command_request.request.eye_selection = 3;
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"CalibrationStart","request":{"eye":2}}})");
    add(
        "request_collect_2d",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D);
            // Collecting uses base 0.5 and discarding 1.5, so the two 2D commands differ in
            // payload as well as in type. The 3D pair does the same with 1 and 2.
            m.body.command_request.request.point_2d = v2(0.5f);
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"CollectData2D","request":{"point":{"x":0.5,"y":0.75}}}})");
    add(
        "request_collect_3d",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D);
            m.body.command_request.request.point_3d = v3(1);
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"CollectData3D","request":{"point":{"x":1.0,"y":1.5,"z":2.0}}}})");
    add(
        "request_discard_2d",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D);
            m.body.command_request.request.point_2d = v2(1.5f);
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"DiscardData2D","request":{"point":{"x":1.5,"y":1.75}}}})");
    add(
        "request_discard_3d",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D);
            m.body.command_request.request.point_3d = v3(2);
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"DiscardData3D","request":{"point":{"x":2.0,"y":2.5,"z":3.0}}}})");
    add(
        "request_calibration_apply",
        [](prp_message_t& m) {
            request(m, PRP_REQUEST_CALIBRATION_APPLY);
            // Pointer and size only: the record does not own the bytes.
            m.body.command_request.request.calibration_data = prp_bytes_t{kBlob, sizeof kBlob};
        },
        R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":"CalibrationApply","request":{"data":[1,2,3,4,5]}}})");
    // Commands whose request carries nothing. The text beside each is the type name expected in
    // the JSON, and also becomes part of the case name.
    const std::pair<prp_request_enum_t, const char*> empty_requests[] = {
        {PRP_REQUEST_CALIBRATION_STOP, "CalibrationStop"},
        {PRP_REQUEST_CALIBRATION_CLEAR, "CalibrationClear"},
        {PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY, "ComputeAndApply"},
        {PRP_REQUEST_CALIBRATION_RETRIEVE, "CalibrationRetrieve"},
        {PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE, "DiagnosticImagesRetrieve"},
        {PRP_REQUEST_TIMESYNC, "Timesync"}};
    for (const auto& e : empty_requests) {
        // Copied out of the table so that the lambda can capture it by value. The lambda is kept
        // in the list and runs after this local table is gone, so a reference would dangle.
        const prp_request_enum_t c = e.first;
        // Puts the type name into both texts: "Timesync" gives the case request_Timesync and
        // "request_type":"Timesync" with an empty request object. Wrapping the first piece in
        // std::string is what allows + to join it to a plain character pointer.
        add(
            std::string("request_") + e.second, [c](prp_message_t& m) { request(m, c); },
            std::string(
                R"({"transaction_id":77,"message_type":"CommandRequest","message":{"request_type":")") +
                e.second + R"(","request":{}}})");
    }

    // Command responses
    add(
        "response_connect",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_CONNECT);
            // The helper works on the response member directly, so the command must be set to
            // connect first for the two to agree.
            connect_answer(m.body.command_response.response.connect);
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"ConnectAnswer","response":{"text":"hello","flag":true,"capabilities":{"properties0":[1,2],"properties1":[1,3],"properties2":[1,4],"properties3":[1,5],"streams":[0,2,12],"commands":[1,21]},"device_info":{"s0":"info0","s1":"info1","s2":"info2","s3":"info3","s4":"info4","s5":"info5","s6":"info6"},"values":{"value":-7,"first":1.5,"second":2.5,"first_vector":{"x":1.0,"y":1.5,"z":2.0},"second_vector":{"x":2.0,"y":2.5,"z":3.0}}}}})");
    add(
        "response_custom_command",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_CUSTOM_COMMAND);
            m.body.command_response.response.custom_command =
                prp_custom_command_response_t{44, kBlob, sizeof kBlob};
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"CustomCommand","response":{"identifier":44,"data":[1,2,3,4,5]}}})");
    add(
        "response_subscription_start",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_SUBSCRIPTION_START);
            // Expected as 5, and the stop case as 6, so an answer to the wrong subscription shows.
            m.body.command_response.response.stream = PRP_STREAM_WEARABLE;
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"SubscriptionStart","response":{"stream":5}}})");
    add(
        "response_subscription_stop",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_SUBSCRIPTION_STOP);
            m.body.command_response.response.stream = PRP_STREAM_PRESENCE;
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"SubscriptionStop","response":{"stream":6}}})");
    add(
        "response_notification_start",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_NOTIFICATION_START);
            // Also expected as 6, like the stream in the subscription stop case, but under
            // "property": the field name is what separates them.
            m.body.command_response.response.property = PRP_PROPERTY_CALIBRATION_ID;
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"NotificationStart","response":{"property":6}}})");
    add(
        "response_notification_stop",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_NOTIFICATION_STOP);
            m.body.command_response.response.property = PRP_PROPERTY_LENS_CONFIGURATION;
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"NotificationStop","response":{"property":10}}})");
    add(
        "response_custom_stream_start",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_CUSTOM_STREAM_START);
            m.body.command_response.response.identifier = 71;
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"CustomStreamStart","response":{"value":71}}})");
    add(
        "response_custom_stream_stop",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_CUSTOM_STREAM_STOP);
            m.body.command_response.response.identifier = 81;
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"CustomStreamStop","response":{"value":81}}})");
    add(
        "response_calibration_retrieve",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_CALIBRATION_RETRIEVE);
            // Calibration bytes use the same record type as the apply request, here going the
            // other way.
            m.body.command_response.response.calibration_data = prp_bytes_t{kBlob, sizeof kBlob};
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"CalibrationRetrieve","response":{"data":[1,2,3,4,5]}}})");
    add(
        "response_diagnostic_images",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE);
            auto& d = m.body.command_response.response.diagnostic_images;
            // Must equal the number of images filled in below.
            d.count = 2;
            d.images[0].data = kImage;
            d.images[0].size = sizeof kImage;
            // The two images differ in data, size and name length, four characters against nine,
            // so neither a swap nor a fixed length would pass.
            strcpy(d.images[0].name, "left");
            d.images[1].data = kBlob;
            d.images[1].size = sizeof kBlob;
            strcpy(d.images[1].name, "right9chr");
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"DiagnosticImagesRetrieve","response":{"images":[{"data":[9,8,7],"name":"left"},{"data":[1,2,3,4,5],"name":"right9chr"}]}}})");
    add(
        "response_timesync",
        [](prp_message_t& m) {
            response(m, PRP_REQUEST_TIMESYNC);
            // Split like the stream timestamps: 3 * 2^32 + 5 is expected as high 3, low 5.
            m.body.command_response.response.device_time = (int64_t{3} << 32) + 5;
        },
        R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":"Timesync","response":{"device_time":{"high":3,"low":5}}}})");
    // Not the same set as the empty requests: start, collect, discard and apply send a payload but
    // get none back, while retrieve, diagnostic images and timesync are the reverse and have their
    // own cases above.
    const std::pair<prp_request_enum_t, const char*> empty_responses[] = {
        {PRP_REQUEST_CALIBRATION_START, "CalibrationStart"},
        {PRP_REQUEST_CALIBRATION_STOP, "CalibrationStop"},
        {PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D, "CollectData2D"},
        {PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D, "CollectData3D"},
        {PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D, "DiscardData2D"},
        {PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D, "DiscardData3D"},
        {PRP_REQUEST_CALIBRATION_CLEAR, "CalibrationClear"},
        {PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY, "ComputeAndApply"},
        {PRP_REQUEST_CALIBRATION_APPLY, "CalibrationApply"}};
    for (const auto& e : empty_responses) {
        // Copied for the same reason as in the request loop: the lambda outlives the table.
        const prp_request_enum_t c = e.first;
        // Although the response object is empty, the JSON still has the status that response()
        // sets.
        add(
            std::string("response_") + e.second, [c](prp_message_t& m) { response(m, c); },
            std::string(
                R"({"transaction_id":77,"message_type":"CommandResponse","message":{"status":2,"response_type":")") +
                e.second + R"(","response":{}}})");
    }
    return cases;
}

}  // namespace

// The list is built on the first call, once even if several threads arrive together, and lasts
// until the program ends, so callers may keep the reference. The fillers write only to the message
// they are given and can be run repeatedly.
const std::vector<Case>& round_trip_cases() {
    static const std::vector<Case> cases = make_cases();
    return cases;
}

}  // namespace prp_test_util

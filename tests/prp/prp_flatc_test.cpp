// flatc, with a schema typed independently from the message tables, decodes a frame of
// every written record to the JSON we expect: field ids, wire types, union member numbers
// and the fields left out all show there.
#include "prp_test_util.h"
#include "support/flatc_json.h"

namespace prp_test_util {
namespace {

// Decodes each flatbuffer with flatc; returns the compact JSON of each, in order.
std::vector<std::string> flatc_decode(const std::vector<Bytes>& frames) {
    // The check below is non-fatal, so after a failed run this vector can be shorter than the
    // frame list. Callers compare its size with an ASSERT before they index it.
    std::vector<std::string> json;
    std::string output;
    // The header size goes along because each frame carries that many bytes in front of its
    // flatbuffer. Whatever lands in output is printed as the failure message.
    EXPECT_TRUE(zelvo_test::flatc_decode(PRP_TEST_FLATC, PRP_TEST_SCHEMA, frames,
                                         PRP_FRAME_HEADER_SIZE, &json, &output))
        << output;
    return json;
}

TEST(PrpFlatc, DecodesEveryWrittenRecord) {
    // The table is shared with the round-trip test, so a record added there is checked against
    // flatc as well and needs its expected JSON.
    const auto& cases = round_trip_cases();
    std::vector<Bytes> frames;
    for (const Case& c : cases) {
        // Every frame gets a fresh context, so nothing left by one record can influence the bytes
        // of the next.
        Context ctx;
        auto m = new_message();
        c.fill(*m);
        // Set after fill so that no case can override it. The expected JSON of each case has to
        // contain this id.
        m->transaction_id = 77;
        frames.push_back(write_frame(ctx, *m));
    }
    // All frames go to flatc in one batch, and results are matched to cases by position alone.
    const std::vector<std::string> json = flatc_decode(frames);
    // Fatal on purpose: the loop below indexes json by the case count and would read past the end
    // of a short result.
    ASSERT_EQ(cases.size(), json.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].json, json[i]);
    }
}

// The field rules, seen from outside: zeros left out, first enumeration values absent,
// out-of-range values as -1, bools as true, timestamps by halves.
TEST(PrpFlatc, FieldRulesOnTheWire) {
    // One rule: a fill that changes a new message, and the exact JSON of the resulting frame. The
    // comparison is on whole strings, so key order, number format and the presence of empty tables
    // all count.
    struct Rule {
        const char* name;
        std::function<void(prp_message_t&)> fill;
        const char* json;
    };
    const std::vector<Rule> rules = {
        {"zero transaction id and status", [](prp_message_t& m) { m.kind = PRP_MESSAGE_STATUS; },
         R"({"message_type":"Status","message":{}})"},
        {"status above 7 travels as 1",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_STATUS;
             // 9 lies above the highest status, 7, and is replaced by 1 instead of being written
             // or refused.
             m.body.status = 9;
             m.transaction_id = 1;
         },
         R"({"transaction_id":1,"message_type":"Status","message":{"status":1}})"},
        {"invalid gaze point with zeros: only the timestamp and an empty vec2",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_STREAM;
             m.body.stream.stream = PRP_STREAM_GAZE_POINT;
             // 1 << 32 has a high half of 1 and a low half of 0, so the JSON shows high and leaves
             // low out.
             m.body.stream.sample.gaze_point.timestamp = int64_t{1} << 32;
             // Negative zero compares equal to zero, so x is left out like a plain 0. The point
             // table itself is still written, which is why the JSON has an empty one.
             m.body.stream.sample.gaze_point.x = -0.0f;
         },
         R"({"message_type":"Stream","message":{"sample_type":"GazePoint","sample":{"ts":{"high":1},"point":{}}}})"},
        {"timestamp of -1 writes both halves",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_STREAM;
             m.body.stream.stream = PRP_STREAM_PRESENCE;
             // -1 is all ones in 64 bits, so each half is 4294967295. Presence 1 is the first
             // enumeration value, travels as 0 and is therefore absent.
             m.body.stream.sample.presence = prp_stream_presence_t{-1, 1};
         },
         R"({"message_type":"Stream","message":{"sample_type":"Presence","sample":{"ts":{"high":4294967295,"low":4294967295}}}})"},
        {"presence outside 1 to 3 travels as -1",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_STREAM;
             m.body.stream.stream = PRP_STREAM_PRESENCE;
             // Presence 4 is one past the last value. Its -1 differs from the wire default, so the
             // field appears, while the zero timestamp still yields an empty ts table.
             m.body.stream.sample.presence = prp_stream_presence_t{0, 4};
         },
         R"({"message_type":"Stream","message":{"sample_type":"Presence","sample":{"ts":{},"presence":-1}}})"},
        {"head pose rotation valid y false is left out",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_STREAM;
             m.body.stream.stream = PRP_STREAM_HEADPOSE;
             m.body.stream.sample.headpose.rotation_valid_x = true;
             m.body.stream.sample.headpose.rotation_valid_z = true;
         },
         R"({"message_type":"Stream","message":{"sample_type":"HeadPose","sample":{"ts":{},"position":{},"rotation_valid":{"x":true,"z":true},"rotation":{}}}})"},
        {"custom sample without data is an empty vector",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_STREAM;
             m.body.stream.stream = PRP_STREAM_CUSTOM;
         },
         R"({"message_type":"Stream","message":{"sample_type":"Custom","sample":{"data":[]}}})"},
        {"get property 1 leaves the field out, 13 travels as -1",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_GET_PROPERTY;
             // Property 1 travels as 0, one less than its number in the record, and 0 is the
             // default that is left out.
             m.body.property_id = PRP_PROPERTY_DISPLAY_INFO;
         },
         R"({"message_type":"GetProperty","message":{}})"},
        {"get property 13",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_GET_PROPERTY;
             // The cast makes a value outside the enumeration, one above the last property, 12. A
             // request for it is still written, with -1 in the field.
             m.body.property_id = static_cast<prp_property_enum_t>(13);
         },
         R"({"message_type":"GetProperty","message":{"property":-1}})"},
        {"empty device name is an empty string",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_SET_PROPERTY;
             m.body.property.id = PRP_PROPERTY_DEVICE_NAME;
         },
         R"({"message_type":"SetProperty","message":{"value_type":"DeviceName","value":{"value":""}}})"},
        {"display area corner at zero is an empty table",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_PROPERTY_NOTIFICATION;
             m.body.property.id = PRP_PROPERTY_DISPLAY_AREA;
             // One coordinate is set in each of two corners and none in the third. All three
             // corner tables must appear, and top_right must be empty rather than absent.
             m.body.property.value.display_area.top_left.x = 1;
             m.body.property.value.display_area.bottom_left.z = 2;
         },
         R"({"message_type":"PropertyNotification","message":{"value_type":"DisplayArea","value":{"top_left":{"x":1.0},"top_right":{},"bottom_left":{"z":2.0}}}})"},
        {"enumerate response skips properties above 12",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE;
             auto& r = m.body.enumerate_property_response;
             // Two entries go in and one comes out: id 14 is dropped without failing the message,
             // so the written vector can be shorter than count.
             r.count = 2;
             r.entries[0].id = PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY;
             r.entries[0].value.real = 1;
             r.entries[1].id = static_cast<prp_property_enum_t>(14);
         },
         R"({"message_type":"EnumeratePropertyResponse","message":{"entries":[{"value_type":"AdvancedGazeFrequency","value":{"value":1.0}}]}})"},
        {"calibration start with eye 1 leaves the field out",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_COMMAND_REQUEST;
             m.body.command_request.command = PRP_REQUEST_CALIBRATION_START;
             // Eye selection 1 travels as 0 and is left out, but the request table remains so that
             // the union has a value.
             m.body.command_request.request.eye_selection = 1;
         },
         R"({"message_type":"CommandRequest","message":{"request_type":"CalibrationStart","request":{}}})"},
        {"collect 2d point (0.5, 0) writes only x",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_COMMAND_REQUEST;
             m.body.command_request.command = PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D;
             m.body.command_request.request.point_2d = prp_vec2_t{0.5f, 0};
         },
         R"({"message_type":"CommandRequest","message":{"request_type":"CollectData2D","request":{"point":{"x":0.5}}}})"},
        {"time sync answer at 0 is an empty timestamp",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_COMMAND_RESPONSE;
             m.body.command_response.command = PRP_REQUEST_TIMESYNC;
         },
         R"({"message_type":"CommandResponse","message":{"response_type":"Timesync","response":{"device_time":{}}}})"},
        {"connect answer capability values outside their range travel as -1",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_COMMAND_RESPONSE;
             m.body.command_response.command = PRP_REQUEST_CONNECT;
             auto& c = m.body.command_response.response.connect;
             // List elements have no default to fall back on, so nothing is left out here: 0 and
             // 14 become -1, and stream 1 is written as an explicit 0.
             c.streams.count = 3;
             c.streams.values[0] = 0;
             c.streams.values[1] = 14;
             c.streams.values[2] = 1;
             c.commands.count = 1;
             // 23 is one above the highest command, 22, so it also travels as -1.
             c.commands.values[0] = 23;
         },
         R"({"message_type":"CommandResponse","message":{"response_type":"ConnectAnswer","response":{"text":"","capabilities":{"properties0":[],"properties1":[],"properties2":[],"properties3":[],"streams":[-1,-1,0],"commands":[-1]},"device_info":{"s0":"","s1":"","s2":"","s3":"","s4":"","s5":"","s6":""},"values":{"first_vector":{},"second_vector":{}}}}})"},
    };
    std::vector<Bytes> frames;
    for (const Rule& r : rules) {
        Context ctx;
        // No transaction id is set here, unlike in the test above, so it shows in the JSON only
        // where a rule sets one itself.
        auto m = new_message();
        r.fill(*m);
        frames.push_back(write_frame(ctx, *m));
    }
    const std::vector<std::string> json = flatc_decode(frames);
    // Guards the indexing below, as a failed flatc run may return fewer strings.
    ASSERT_EQ(rules.size(), json.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(rules[i].name);
        EXPECT_EQ(rules[i].json, json[i]);
    }
}

}  // namespace
}  // namespace prp_test_util

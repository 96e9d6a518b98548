// Round trip of every written kind: writer -> streaming parser -> reader record, with
// defaults left out on the wire, and the places where numbering and order differ
// between wire and record.
#include <cmath>

#include "messages_test_util.h"

namespace vdsp_messages_test {
namespace {

// The value is 4294967301. Because its halves are both non-zero and differ, a writer or reader
// that swaps them gives 21474836481 and one that drops a half gives 5 or 4294967296, so each
// mistake fails the timestamp comparisons. In the JSON it shows as ts_high 1 and ts_low 5.
constexpr int64_t kTs = (int64_t{1} << 32) | 5;  // high half 1, low half 5

// Builds a case for a message without payload fields. The initialisers are positional: name, wire
// kind, record type, writer, record check, writer with defaults, payload fields expected in that
// second frame, JSON. The check compares the payload member as raw bytes with a static zeroed
// message, so the reader has to leave all of it cleared, not just the part one message type uses.
// Here kindname is a bare identifier that the macro turns into a string.
#define EMPTY_CASE(fn, kindname, kind, type)                                            \
    RoundTripCase {                                                                     \
#fn, kind, type, [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {      \
      return fn(c, id, s, u);                                                             \
    },                                                                                    \
        [](const vdsp_message_t& m) {                                                     \
          static const vdsp_message_t zero{};                                             \
          EXPECT_EQ(0, memcmp(&zero.payload, &m.payload, sizeof m.payload));             \
        },                                                                                \
        [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {                   \
          return fn(c, id, s, u);                                                         \
        },                                                                                \
        0, "{\"message_id\":77,\"payload_type\":\"" #kindname "\",\"payload\":{}}" \
    }

// Same layout as EMPTY_CASE for responses that carry just a result code. The first writer sends 6
// and the record must give it back through the shared payload.result member; the second sends 0,
// which equals the wire default, so 0 payload fields are expected. Unlike in EMPTY_CASE, kindname
// is passed as a quoted string here, because it is pasted between literals without being
// stringised.
#define RESULT_CASE(fn, kindname, kind, type)                                           \
    RoundTripCase {                                                                     \
#fn, kind, type, [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {      \
      return fn(c, id, 6, s, u);                                                          \
    },                                                                                    \
        [](const vdsp_message_t& m) { EXPECT_EQ(6u, m.payload.result.result); },          \
        [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {                   \
          return fn(c, id, 0, s, u);                                                      \
        },                                                                                \
        0, "{\"message_id\":77,\"payload_type\":\"" kindname "\",\"payload\":{\"result\":6}}" \
    }

// A device entry with its fields filled by values that differ from one another, so two fields
// exchanged on the way show up. The braces zero the char arrays first, which matters because
// strcpy writes only up to the terminator and the list check later compares whole entries byte by
// byte. On the wire unique_id becomes info1 and model becomes info2.
vdsp_device_entry_t device0() {
    vdsp_device_entry_t e{};
    strcpy(e.url, "zelvo-yrb://one");
    strcpy(e.unique_id, "SN-1");
    strcpy(e.model, "M1");
    strcpy(e.info3, "g");
    strcpy(e.info4, "fw 1.2");
    strcpy(e.info5, "x5");
    e.display_state = 3;
    strcpy(e.display_name, "Panel");
    e.display_value_a = 1920;
    e.display_value_b = 1080;
    e.display_flag = 1;
    // Gives 1, 2, 3, 4, which appear in the JSON as v0 to v3; no element is 0, so none of the four
    // is dropped as a default.
    for (uint32_t i = 0; i < 4; ++i) e.display_values[i] = i + 1;
    e.readiness = 5;
    return e;
}
// The sparse counterpart of device0: only the url is set. Its JSON shows that strings and nested
// tables are written even when empty (info1 to info5, the display name, the values table), while
// zero numbers such as display_state and readiness disappear.
vdsp_device_entry_t device1() {
    vdsp_device_entry_t e{};
    strcpy(e.url, "zelvo-prp://two");
    return e;
}

// Wearable sample used both to write the frame and to state what must be read back, so changing a
// value here also requires a change in kWearableJson. The two timestamps differ, and the fractions
// are exact in binary, which lets the comparisons use plain equality.
vdsp_wearable_t wearable_sample() {
    vdsp_wearable_t w{};
    w.timestamp = kTs;
    w.second_timestamp = 9;
    w.first_value = 3;
    w.second_value = 4;
    // The point flag is 5 on purpose: the byte travels unchanged, shown as f8 equal to 5 in the
    // JSON, but the reader reports 1. The second scalar and its flag are 0, so f6 and s7 are
    // missing from the left eye.
    w.left = vdsp_wearable_eye_t{1, {0.5f, 1.5f, 2.5f}, 1, {-0.5f, 0, 0.25f}, 1, 3.5f, 0, 0,
                                 5, {0.125f, 0.75f}};
    // Mirrors the left eye by setting the flags that are clear there: the first vector and first
    // scalar are off, and the second scalar is on with 4.5. Its JSON therefore has f6 and s7 but
    // neither f4 nor s5.
    w.right = vdsp_wearable_eye_t{0, {0, 0, 0}, 1, {1.5f, 0, 0}, 0, 0, 1, 4.5f, 0, {0, 0}};
    w.first_flag = 1;
    w.first_vector = {1.5f, 2.5f, 3.5f};
    // The flag is off while the vector below it holds -1.5. A clear flag does not suppress its
    // value: the JSON has v9 with z -1.5 and no f8, and the reader must return the vector as
    // written.
    w.second_flag = 0;
    w.second_vector = {0, 0, -1.5f};
    return w;
}

// Advanced gaze sample, again the source for both the frame and the expected record, and tied to
// kAdvancedGazeJson. Here the large timestamp is the second one, the reverse of wearable_sample,
// so both timestamp positions get a value with a high half across the two stream cases. The left
// fourth flag is 9 to exercise the reduction to 1.
vdsp_advanced_gaze_t advanced_gaze_sample() {
    vdsp_advanced_gaze_t g{};
    g.timestamp = 7;
    g.second_timestamp = kTs;
    g.left = vdsp_advanced_gaze_eye_t{
        1, {0.5f, 0, 0}, {0, 1.5f, 0}, 1, {0, 0, 2.5f}, {0.25f, 0.5f}, 1, {1.5f, 1.5f, 1.5f}, 9,
        77};
    // The right eye is all zero except for its last field. The empty vectors and point still
    // occupy fields as empty tables, so the JSON lists v1, v2, v4, p5 and v7 as {} and then u9
    // equal to 3.
    g.right = vdsp_advanced_gaze_eye_t{};
    g.right.value = 3;
    return g;
}

// Compares with exact equality, with no tolerance. This works because the test values, such as
// 0.5, 2.5 or 160.25, have exact float representations; a value like 0.1 would also survive a
// float round trip but could print differently in the JSON. Zero and negative zero count as equal.
void expect_vec3(const vdsp_vec3_t& a, const vdsp_vec3_t& b) {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
}

// Reader flags are 1 for any non-zero byte; everything else is copied.
void expect_wearable_eye(const vdsp_wearable_eye_t& written, const vdsp_wearable_eye_t& read) {
    // The expected flag is reduced before comparing, so a written 5 must be read as exactly 1; a
    // reader that passed the raw byte through would fail here. The same form is used for the four
    // flags that follow.
    EXPECT_EQ(written.first_flag ? 1 : 0, read.first_flag);
    expect_vec3(written.first_vector, read.first_vector);
    EXPECT_EQ(written.second_flag ? 1 : 0, read.second_flag);
    expect_vec3(written.second_vector, read.second_vector);
    EXPECT_EQ(written.first_scalar_flag ? 1 : 0, read.first_scalar_flag);
    EXPECT_EQ(written.first_scalar, read.first_scalar);
    EXPECT_EQ(written.second_scalar_flag ? 1 : 0, read.second_scalar_flag);
    EXPECT_EQ(written.second_scalar, read.second_scalar);
    EXPECT_EQ(written.point_flag ? 1 : 0, read.point_flag);
    EXPECT_EQ(written.point.x, read.point.x);
    EXPECT_EQ(written.point.y, read.point.y);
}

// Counterpart of expect_wearable_eye for the advanced gaze eye, with the same treatment of flags.
// The last value is a number, not a flag, so it is compared unreduced: 77 must come back as 77,
// while the fourth flag written as 9 must come back as 1.
void expect_advanced_eye(const vdsp_advanced_gaze_eye_t& w, const vdsp_advanced_gaze_eye_t& r) {
    EXPECT_EQ(w.first_flag ? 1 : 0, r.first_flag);
    expect_vec3(w.first_vector, r.first_vector);
    expect_vec3(w.second_vector, r.second_vector);
    EXPECT_EQ(w.second_flag ? 1 : 0, r.second_flag);
    expect_vec3(w.third_vector, r.third_vector);
    EXPECT_EQ(w.point.x, r.point.x);
    EXPECT_EQ(w.point.y, r.point.y);
    EXPECT_EQ(w.third_flag ? 1 : 0, r.third_flag);
    expect_vec3(w.fourth_vector, r.fourth_vector);
    EXPECT_EQ(w.fourth_flag ? 1 : 0, r.fourth_flag);
    EXPECT_EQ(w.value, r.value);
}

// Expected text for wearable_sample. The comparison is textual, so key order and spacing count.
// Zero scalars are missing at each level: ts2 has only low 9, the left v3 has no y, and the outer
// second flag is absent, which leaves a gap between v7 and v9. Zero vectors remain as empty
// objects.
const char kWearableJson[] =
    "{\"message_id\":77,\"payload_type\":\"subscription_stream\",\"payload\":{"
    "\"sample_type\":\"wearable\",\"sample\":{"
    "\"ts\":{\"high\":1,\"low\":5},\"ts2\":{\"low\":9},\"value1\":3,\"value2\":4,"
    "\"left\":{\"f0\":1,\"v1\":{\"x\":0.5,\"y\":1.5,\"z\":2.5},\"f2\":1,\"v3\":{\"x\":-0.5,\"z\":0."
    "25},"
    "\"f4\":1,\"s5\":3.5,\"f8\":5,\"p9\":{\"x\":0.125,\"y\":0.75}},"
    "\"right\":{\"v1\":{},\"f2\":1,\"v3\":{\"x\":1.5},\"f6\":1,\"s7\":4.5,\"p9\":{}},"
    "\"f6\":1,\"v7\":{\"x\":1.5,\"y\":2.5,\"z\":3.5},\"v9\":{\"z\":-1.5}}}}";

// Expected text for advanced_gaze_sample. The first timestamp is 7, so its high half is omitted,
// while the second shows both halves of kTs. Flag f8 holds the raw byte 9 here even though the
// reader turns it into 1.
const char kAdvancedGazeJson[] =
    "{\"message_id\":77,\"payload_type\":\"subscription_stream\",\"payload\":{"
    "\"sample_type\":\"advanced_gaze\",\"sample\":{"
    "\"ts\":{\"low\":7},\"ts2\":{\"high\":1,\"low\":5},"
    "\"left\":{\"f0\":1,\"v1\":{\"x\":0.5},\"v2\":{\"y\":1.5},\"f3\":1,\"v4\":{\"z\":2.5},"
    "\"p5\":{\"x\":0.25,\"y\":0.5},\"f6\":1,\"v7\":{\"x\":1.5,\"y\":1.5,\"z\":1.5},\"f8\":9,\"u9\":"
    "77},"
    "\"right\":{\"v1\":{},\"v2\":{},\"v4\":{},\"p5\":{},\"v7\":{},\"u9\":3}}}}";

// Expected text for the two entries from device0 and device1, in that order. There is no result
// key because the case writes result 0, and an omitted number means the default. The second entry
// keeps its empty strings and an empty values table.
const char kDevicesJson[] =
    "{\"message_id\":77,\"payload_type\":\"response_list_devices\",\"payload\":{"
    "\"devices\":[{\"url\":\"zelvo-yrb://one\",\"info1\":\"SN-1\",\"info2\":\"M1\",\"info3\":\"g\","
    "\"info4\":\"fw 1.2\",\"info5\":\"x5\",\"display_state\":3,\"display\":{\"name\":\"Panel\","
    "\"value_a\":1920,\"value_b\":1080,\"flag\":1,\"values\":{\"v0\":1,\"v1\":2,\"v2\":3,\"v3\":4}}"
    ","
    "\"readiness\":5},"
    "{\"url\":\"zelvo-prp://two\",\"info1\":\"\",\"info2\":\"\",\"info3\":\"\",\"info4\":\"\","
    "\"info5\":\"\",\"display\":{\"name\":\"\",\"values\":{}}}]}}";

// Builds the table both tests iterate over. In each entry the first number is the kind byte in the
// envelope and the second is the type in the record; they agree up to 44 and then part, for
// example 46 reads as 5 and 51 as 46. The flatc test pairs frames with JSON by index, so entries
// can be reordered freely as long as each stays whole.
std::vector<RoundTripCase> make_cases() {
    std::vector<RoundTripCase> v = {
        EMPTY_CASE(vdsp_request_headpose_start, request_headpose_start, 4, 4),
        EMPTY_CASE(vdsp_request_headpose_stop, request_headpose_stop, 6, 6),
        EMPTY_CASE(vdsp_request_get_display_info, request_get_display_info, 9, 9),
        EMPTY_CASE(vdsp_request_gaze_point_start, request_gaze_point_start, 11, 11),
        EMPTY_CASE(vdsp_request_gaze_point_stop, request_gaze_point_stop, 13, 13),
        EMPTY_CASE(vdsp_request_list_devices, request_list_devices, 16, 16),
        EMPTY_CASE(vdsp_request_list_profiles, request_list_profiles, 20, 20),
        EMPTY_CASE(vdsp_request_get_current_profile, request_get_current_profile, 22, 22),
        EMPTY_CASE(vdsp_response_notify_stream_status, response_notify_stream_status, 27, 27),
        EMPTY_CASE(vdsp_request_wearable_start, request_wearable_start, 28, 28),
        EMPTY_CASE(vdsp_request_wearable_stop, request_wearable_stop, 30, 30),
        EMPTY_CASE(vdsp_request_device_list_changes_start, request_device_list_changes_start, 33,
                   33),
        EMPTY_CASE(vdsp_request_device_list_changes_stop, request_device_list_changes_stop, 35, 35),
        EMPTY_CASE(vdsp_request_user_presence_start, request_user_presence_start, 40, 40),
        EMPTY_CASE(vdsp_request_user_presence_stop, request_user_presence_stop, 42, 42),
        // The head-pose-2 requests read as the head-pose requests.
        EMPTY_CASE(vdsp_request_head_pose_v2_start, request_head_pose_v2_start, 45, 4),
        EMPTY_CASE(vdsp_request_head_pose_v2_stop, request_head_pose_v2_stop, 47, 6),

        RESULT_CASE(vdsp_response_headpose_start, "response_headpose_start", 5, 5),
        RESULT_CASE(vdsp_response_headpose_stop, "response_headpose_stop", 7, 7),
        RESULT_CASE(vdsp_response_gaze_point_start, "response_gaze_point_start", 12, 12),
        RESULT_CASE(vdsp_response_gaze_point_stop, "response_gaze_point_stop", 14, 14),
        RESULT_CASE(vdsp_response_launch_config_tool, "response_launch_config_tool", 19, 19),
        RESULT_CASE(vdsp_response_set_current_profile, "response_set_current_profile", 25, 25),
        RESULT_CASE(vdsp_response_wearable_start, "response_wearable_start", 29, 29),
        RESULT_CASE(vdsp_response_wearable_stop, "response_wearable_stop", 31, 31),
        RESULT_CASE(vdsp_response_device_list_changes_start, "response_device_list_changes_start",
                    34, 34),
        RESULT_CASE(vdsp_response_device_list_changes_stop, "response_device_list_changes_stop", 36,
                    36),
        RESULT_CASE(vdsp_response_set_fw_upgrade_allowed, "response_set_fw_upgrade_allowed", 39,
                    39),
        RESULT_CASE(vdsp_response_user_presence_start, "response_user_presence_start", 41, 41),
        RESULT_CASE(vdsp_response_user_presence_stop, "response_user_presence_stop", 43, 43),
        RESULT_CASE(vdsp_response_head_pose_v2_start, "response_head_pose_v2_start", 46, 5),
        RESULT_CASE(vdsp_response_head_pose_v2_stop, "response_head_pose_v2_stop", 48, 7),
        RESULT_CASE(vdsp_response_send_statistics, "response_send_statistics", 51, 46),
    };

    // The code has its own payload member, signal_invalid_operation.code, so this case cannot use
    // RESULT_CASE even though it has the same shape: 6 must come back, and 0 must leave the
    // payload table without fields.
    v.push_back(
        {"vdsp_signal_invalid_operation", 1, 1,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             return vdsp_signal_invalid_operation(c, id, 6, s, u);
         },
         [](const vdsp_message_t& m) { EXPECT_EQ(6u, m.payload.signal_invalid_operation.code); },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             return vdsp_signal_invalid_operation(c, id, 0, s, u);
         },
         0,
         "{\"message_id\":77,\"payload_type\":\"signal_invalid_operation\",\"payload\":{\"code\":6}"
         "}"});

    // The second writer expects one field, not zero: an empty url is still written as a string,
    // while the client id 0 is left out. Passing an empty string is thus distinguishable on the
    // wire from an absent one.
    v.push_back({"vdsp_request_initialize", 2, 2,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_initialize(c, id, "zelvo-yrb://dev", 42, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     // ASSERT in a check lambda returns from that lambda only, so the rest of the
                     // round-trip test still runs for this case and the later ones. It requires
                     // the lambda to return void.
                     ASSERT_NE(nullptr, m.payload.request_initialize.url);
                     EXPECT_STREQ("zelvo-yrb://dev", m.payload.request_initialize.url);
                     EXPECT_EQ(42u, m.payload.request_initialize.subscription_client_id);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_initialize(c, id, "", 0, s, u);
                 },
                 1,
                 "{\"message_id\":77,\"payload_type\":\"request_initialize\",\"payload\":{"
                 "\"url\":\"zelvo-yrb://dev\",\"subscription_client_id\":42}}"});

    v.push_back(
        {"vdsp_response_initialize", 3, 3,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             vdsp_capability_flags_t f{};
             // Flag n gets the value n, so the JSON reveals which flag landed in which field:
             // field3 holds 5, so it carries flag 5. The values fit in a byte, and none is 0, so
             // all of them are present.
             for (uint32_t i = 0; i < VDSP_CAPABILITY_FLAG_COUNT; ++i) f.flags[i] = i + 1;
             return vdsp_response_initialize(c, id, 2, &f, s, u);
         },
         [](const vdsp_message_t& m) {
             // As the reader turns each non-zero flag into 1, this check proves that the flags
             // arrive but cannot notice two of them being exchanged. The JSON text below and the
             // InitializeFlagFieldOrder test cover the order.
             EXPECT_EQ(2u, m.payload.response_initialize.result);
             for (uint32_t i = 0; i < VDSP_CAPABILITY_FLAG_COUNT; ++i)
                 EXPECT_EQ(1u, m.payload.response_initialize.flags.flags[i]) << "flag " << i + 1;
         },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             vdsp_capability_flags_t f{};
             return vdsp_response_initialize(c, id, 0, &f, s, u);
         },
         0,
         // The low byte of flag n; flags 3, 4, 5 sit in fields 4, 5, 3.
         "{\"message_id\":77,\"payload_type\":\"response_initialize\",\"payload\":{\"result\":2,"
         "\"field1\":1,\"field2\":2,\"field3\":5,\"field4\":3,\"field5\":4,\"field6\":6,"
         "\"field7\":7,\"field8\":8,\"field9\":9,\"field10\":10,\"field11\":11,\"field12\":12,"
         "\"field13\":13,\"field14\":14}}"});

    // Shared by both head pose versions, since wire kinds 8 and 49 both read as record type 8 and
    // fill the same payload member. A difference between the two records would fail in one of the
    // cases.
    auto head_pose_check = [](const vdsp_message_t& m) {
        const auto& r = m.payload.subscription_headpose;
        EXPECT_EQ(kTs, r.timestamp);
        expect_vec3({0.5f, -1.5f, 2.5f}, r.position);
        expect_vec3({0.25f, 0, -0.75f}, r.rotation);
        // Zero validity is the non-default value for this message, so reading 0 here proves that
        // the field was really sent; a reader falling back to the default would give 1.
        EXPECT_EQ(0, r.position_validity);
        EXPECT_EQ(1, r.rotation_validity.x);
        EXPECT_EQ(0, r.rotation_validity.y);
        EXPECT_EQ(1, r.rotation_validity.z);
    };
    // Takes one of the two head pose writers and returns a writer that passes only default values.
    // The inner lambda captures fn by value because it outlives this call inside the case table; a
    // reference capture would dangle.
    auto head_pose_defaults = [](auto fn) {
        return [fn](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
            // The y component is negative zero. It compares equal to the default 0, so it too has
            // to be left out; the expected count of 0 fields would be 1 or more if the writer
            // compared bit patterns.
            const vdsp_vec3_t zero{0, -0.0f, 0};
            // Validity defaults to 1 on the wire, unlike the other numbers, so all ones are what
            // leaves these fields out. Passing zeros here would add four fields together with the
            // position validity.
            const vdsp_validity3_t valid{1, 1, 1};
            return fn(c, id, 0, &zero, &zero, 1, &valid, s, u);
        };
    };
    // Companion of head_pose_defaults that writes the values head_pose_check expects; the two must
    // be changed together. Rotation y is 0 and so has no ry in the JSON, while the middle rotation
    // validity is 0 and therefore does appear, as rvy.
    auto head_pose_write = [](auto fn) {
        return [fn](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
            const vdsp_vec3_t p{0.5f, -1.5f, 2.5f}, r{0.25f, 0, -0.75f};
            const vdsp_validity3_t rv{1, 0, 1};
            return fn(c, id, kTs, &p, &r, 0, &rv, s, u);
        };
    };
    v.push_back(
        {"vdsp_subscription_headpose", 8, 8, head_pose_write(vdsp_subscription_headpose),
         head_pose_check, head_pose_defaults(vdsp_subscription_headpose), 0,
         "{\"message_id\":77,\"payload_type\":\"subscription_headpose\",\"payload\":{"
         "\"ts_high\":1,\"ts_low\":5,\"px\":0.5,\"py\":-1.5,\"pz\":2.5,\"rx\":0.25,\"rz\":-0.75,"
         "\"position_validity\":0,\"rvy\":0}}"});
    // The same data as the previous case sent as kind 49. The JSON differs only in its
    // payload_type, and the record is type 8 again, so a handler cannot tell the versions apart by
    // type.
    v.push_back(
        {"vdsp_subscription_head_pose_v2", 49, 8, head_pose_write(vdsp_subscription_head_pose_v2),
         head_pose_check, head_pose_defaults(vdsp_subscription_head_pose_v2), 0,
         "{\"message_id\":77,\"payload_type\":\"subscription_head_pose_v2\",\"payload\":{"
         "\"ts_high\":1,\"ts_low\":5,\"px\":0.5,\"py\":-1.5,\"pz\":2.5,\"rx\":0.25,\"rz\":-0.75,"
         "\"position_validity\":0,\"rvy\":0}}"});

    // The defaults frame keeps one field: the empty name is written as a string, while result,
    // value_a and value_b are 0 and are omitted.
    v.push_back({"vdsp_response_get_display_info", 10, 10,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_response_get_display_info(c, id, 2, "Display 1", 1920, 1080, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     const auto& r = m.payload.response_get_display_info;
                     EXPECT_EQ(2u, r.result);
                     ASSERT_NE(nullptr, r.name);
                     EXPECT_STREQ("Display 1", r.name);
                     EXPECT_EQ(1920u, r.value_a);
                     EXPECT_EQ(1080u, r.value_b);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_response_get_display_info(c, id, 0, "", 0, 0, s, u);
                 },
                 1,
                 "{\"message_id\":77,\"payload_type\":\"response_get_display_info\",\"payload\":{"
                 "\"result\":2,\"name\":\"Display 1\",\"value_a\":1920,\"value_b\":1080}}"});

    // The first value after the id is the validity and the timestamp follows it. Passing 0 for the
    // four values leaves an empty payload table, with both timestamp halves omitted separately.
    v.push_back({"vdsp_subscription_gaze_point", 15, 15,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_subscription_gaze_point(c, id, 1, kTs, 0.25f, -0.5f, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     const auto& r = m.payload.subscription_gaze_point;
                     EXPECT_EQ(1u, r.validity);
                     EXPECT_EQ(kTs, r.timestamp);
                     EXPECT_EQ(0.25f, r.x);
                     EXPECT_EQ(-0.5f, r.y);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_subscription_gaze_point(c, id, 0, 0, 0, 0, s, u);
                 },
                 0,
                 "{\"message_id\":77,\"payload_type\":\"subscription_gaze_point\",\"payload\":{"
                 "\"validity\":1,\"ts_high\":1,\"ts_low\":5,\"x\":0.25,\"y\":-0.5}}"});

    // The defaults writer passes a null array with count 0. That is accepted and still produces
    // one field, an empty vector, so the reader sees a list with no entries and not a missing
    // list.
    v.push_back({"vdsp_response_list_devices", 17, 17,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     const vdsp_device_entry_t d[2] = {device0(), device1()};
                     return vdsp_response_list_devices(c, id, 0, d, 2, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     const auto& r = m.payload.response_list_devices;
                     EXPECT_EQ(0u, r.result);
                     // The count is asserted before the loop indexes the array, so a short list
                     // ends the check instead of reading past its end.
                     ASSERT_EQ(2u, r.count);
                     ASSERT_NE(nullptr, r.devices);
                     // The expected entries are rebuilt and compared as whole structs. This also
                     // covers the bytes after each string terminator, so the reader must deliver
                     // char arrays that are zero filled beyond the text.
                     const vdsp_device_entry_t want[2] = {device0(), device1()};
                     for (int i = 0; i < 2; ++i)
                         EXPECT_EQ(0, memcmp(&want[i], &r.devices[i], sizeof want[i]))
                             << "device " << i;
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_response_list_devices(c, id, 0, nullptr, 0, s, u);
                 },
                 1, kDevicesJson});

    v.push_back(
        {"vdsp_request_launch_config_tool", 18, 18,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             return vdsp_request_launch_config_tool(c, id, 5, s, u);
         },
         [](const vdsp_message_t& m) { EXPECT_EQ(5u, m.payload.request_launch_config_tool.tool); },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             return vdsp_request_launch_config_tool(c, id, 0, s, u);
         },
         0,
         "{\"message_id\":77,\"payload_type\":\"request_launch_config_tool\",\"payload\":{\"tool\":"
         "5}}"});

    // The second profile has a zero second value: its JSON has only name and first, and the reader
    // must supply the 0. As with devices, a null array with count 0 leaves one field, the empty
    // vector.
    v.push_back({"vdsp_response_list_profiles", 21, 21,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     const vdsp_profile_t p[2] = {{"Default", 1, 2}, {"Glasses", 2, 0}};
                     return vdsp_response_list_profiles(c, id, 0, p, 2, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     const auto& r = m.payload.response_list_profiles;
                     ASSERT_EQ(2u, r.count);
                     EXPECT_STREQ("Default", r.profiles[0].name);
                     EXPECT_EQ(1u, r.profiles[0].first_value);
                     EXPECT_EQ(2u, r.profiles[0].second_value);
                     EXPECT_STREQ("Glasses", r.profiles[1].name);
                     EXPECT_EQ(2u, r.profiles[1].first_value);
                     EXPECT_EQ(0u, r.profiles[1].second_value);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_response_list_profiles(c, id, 0, nullptr, 0, s, u);
                 },
                 1,
                 "{\"message_id\":77,\"payload_type\":\"response_list_profiles\",\"payload\":{"
                 "\"profiles\":[{\"name\":\"Default\",\"first\":1,\"second\":2},"
                 "{\"name\":\"Glasses\",\"first\":2}]}}"});

    // In the defaults frame the result is omitted but the profile remains as a nested table, even
    // with an empty name and zero values, which gives one field. The count covers the payload
    // table only, not what is inside the profile.
    v.push_back(
        {"vdsp_response_get_current_profile", 23, 23,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             const vdsp_profile_t p = {"Default", 2, 1};
             return vdsp_response_get_current_profile(c, id, 7, &p, s, u);
         },
         [](const vdsp_message_t& m) {
             const auto& r = m.payload.response_get_current_profile;
             EXPECT_EQ(7u, r.result);
             ASSERT_NE(nullptr, r.profile);
             EXPECT_STREQ("Default", r.profile->name);
             EXPECT_EQ(2u, r.profile->first_value);
             EXPECT_EQ(1u, r.profile->second_value);
         },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             const vdsp_profile_t p{};
             return vdsp_response_get_current_profile(c, id, 0, &p, s, u);
         },
         1,
         "{\"message_id\":77,\"payload_type\":\"response_get_current_profile\",\"payload\":{"
         "\"result\":7,\"profile\":{\"name\":\"Default\",\"first\":2,\"second\":1}}}"});

    // Same nested profile as in the previous case but without a result, so the profile is the only
    // payload field and an all-default profile still counts as one.
    v.push_back({"vdsp_request_set_current_profile", 24, 24,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     const vdsp_profile_t p = {"Glasses", 1, 1};
                     return vdsp_request_set_current_profile(c, id, &p, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     const auto* p = m.payload.request_set_current_profile.profile;
                     ASSERT_NE(nullptr, p);
                     EXPECT_STREQ("Glasses", p->name);
                     EXPECT_EQ(1u, p->first_value);
                     EXPECT_EQ(1u, p->second_value);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     const vdsp_profile_t p{};
                     return vdsp_request_set_current_profile(c, id, &p, s, u);
                 },
                 1,
                 "{\"message_id\":77,\"payload_type\":\"request_set_current_profile\",\"payload\":{"
                 "\"profile\":{\"name\":\"Glasses\",\"first\":1,\"second\":1}}}"});

    v.push_back(
        {"vdsp_request_notify_stream_status", 26, 26,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             // The first list is deliberately not sorted, so the check also shows that order is
             // kept. The lists differ in length and content, which exposes a mix-up between
             // subscribed and unsubscribed.
             const uint32_t a[3] = {1, 14, 3}, b[1] = {2};
             return vdsp_request_notify_stream_status(c, id, a, 3, b, 1, s, u);
         },
         [](const vdsp_message_t& m) {
             const auto& r = m.payload.request_notify_stream_status;
             ASSERT_EQ(3u, r.subscribed_count);
             EXPECT_EQ(1u, r.subscribed[0]);
             EXPECT_EQ(14u, r.subscribed[1]);
             EXPECT_EQ(3u, r.subscribed[2]);
             ASSERT_EQ(1u, r.unsubscribed_count);
             EXPECT_EQ(2u, r.unsubscribed[0]);
         },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             // Null arrays with zero counts yield two empty vectors, hence two expected fields.
             return vdsp_request_notify_stream_status(c, id, nullptr, 0, nullptr, 0, s, u);
         },
         2,
         "{\"message_id\":77,\"payload_type\":\"request_notify_stream_status\",\"payload\":{"
         "\"subscribed\":[1,14,3],\"unsubscribed\":[2]}}"});

    v.push_back(
        {"vdsp_legacy_subscription_wearable", 32, 32,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             const vdsp_vec3_t a{0.5f, 1.5f, 2.5f}, b{-1.5f, 0, 0};
             return vdsp_legacy_subscription_wearable(c, id, kTs, 1, &a, 1, &b, s, u);
         },
         [](const vdsp_message_t& m) {
             const auto& r = m.payload.legacy_subscription_wearable;
             EXPECT_EQ(kTs, r.timestamp);
             EXPECT_EQ(1u, r.first_validity);
             expect_vec3({0.5f, 1.5f, 2.5f}, r.first);
             EXPECT_EQ(1u, r.second_validity);
             expect_vec3({-1.5f, 0, 0}, r.second);
         },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             // The second validity is 3 here, yet no payload field is expected, so 3 is treated
             // like 0 and not carried as a raw byte. This differs from the flags in the stream
             // samples, where 5 and 9 travel unchanged.
             const vdsp_vec3_t z{};
             return vdsp_legacy_subscription_wearable(c, id, 0, 0, &z, 3, &z, s, u);
         },
         0,
         "{\"message_id\":77,\"payload_type\":\"legacy_subscription_wearable\",\"payload\":{"
         "\"ts_high\":1,\"ts_low\":5,\"first_validity\":1,\"x1\":0.5,\"y1\":1.5,\"z1\":2.5,"
         "\"second_validity\":1,\"x2\":-1.5}}"});

    v.push_back(
        {"vdsp_subscription_device_list_change", 37, 37,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             // The timestamp comes before the message id in this function, while the other
             // timestamped writers here take the id first. Both are integers, so swapped arguments
             // would still compile: the frame would carry id 5, the low half of kTs, and timestamp
             // 77.
             return vdsp_subscription_device_list_change(c, kTs, id, "zelvo-prp://dev", 2, 5, s, u);
         },
         [](const vdsp_message_t& m) {
             const auto& r = m.payload.subscription_device_list_change;
             EXPECT_EQ(kTs, r.timestamp);
             EXPECT_STREQ("zelvo-prp://dev", r.url);
             EXPECT_EQ(2u, r.change);
             EXPECT_EQ(5u, r.readiness);
         },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             return vdsp_subscription_device_list_change(c, 0, id, "", 0, 0, s, u);
         },
         1,
         "{\"message_id\":77,\"payload_type\":\"subscription_device_list_change\",\"payload\":{"
         "\"ts_high\":1,\"ts_low\":5,\"url\":\"zelvo-prp://dev\",\"change\":2,\"readiness\":5}}"});

    v.push_back({"vdsp_request_set_fw_upgrade_allowed", 38, 38,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_set_fw_upgrade_allowed(c, id, 1, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     // The value 1 is the only one that the two writers of this case show
                     // travelling; the 2 in the defaults writer leaves the field out, so allowing
                     // is not a matter of being non-zero.
                     EXPECT_EQ(1u, m.payload.request_set_fw_upgrade_allowed.allowed);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_set_fw_upgrade_allowed(c, id, 2, s, u);  // only 1 allows
                 },
                 0,
                 "{\"message_id\":77,\"payload_type\":\"request_set_fw_upgrade_allowed\","
                 "\"payload\":{\"allowed\":1}}"});

    v.push_back({"vdsp_subscription_user_presence", 44, 44,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_subscription_user_presence(c, id, kTs, 2, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     EXPECT_EQ(kTs, m.payload.subscription_user_presence.timestamp);
                     EXPECT_EQ(2u, m.payload.subscription_user_presence.status);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_subscription_user_presence(c, id, 0, 5, s, u);  // 5 travels as 0
                 },
                 0,
                 "{\"message_id\":77,\"payload_type\":\"subscription_user_presence\",\"payload\":{"
                 "\"ts_high\":1,\"ts_low\":5,\"status\":2}}"});

    // Wire kind 50 becomes record type 45. The second string holds JSON text of its own, which
    // must reach the reader unchanged and appear escaped inside the outer JSON. Two empty strings
    // give two fields.
    v.push_back({"vdsp_request_send_statistics", 50, 45,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_send_statistics(c, id, "app", "{\"n\":1}", s, u);
                 },
                 [](const vdsp_message_t& m) {
                     EXPECT_STREQ("app", m.payload.request_send_statistics.first);
                     EXPECT_STREQ("{\"n\":1}", m.payload.request_send_statistics.second);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_send_statistics(c, id, "", "", s, u);
                 },
                 2,
                 "{\"message_id\":77,\"payload_type\":\"request_send_statistics\",\"payload\":{"
                 "\"first\":\"app\",\"second\":\"{\\\"n\\\":1}\"}}"});

    // Start and stop share wire kind 62 and record type 56; the nested command's union type tells
    // them apart, and the record exposes it as operation 1 or 2. Stream type 6 in the call is 5 on
    // the wire. With type 1 the nested number is omitted, but the command type and the command
    // table remain, which gives two fields.
    v.push_back({"vdsp_request_command_stream_start", 62, 56,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_command_stream_start(c, id, 6, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     EXPECT_EQ(1u, m.payload.request_command_stream.operation);
                     EXPECT_EQ(6u, m.payload.request_command_stream.stream_type);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_command_stream_start(c, id, 1, s, u);
                 },
                 2,
                 "{\"message_id\":77,\"payload_type\":\"request_command_stream\",\"payload\":{"
                 "\"command_type\":\"start\",\"command\":{\"stream_type\":5}}}"});
    // The stop form, with 8 as the highest stream type, sent as 7. Only command_type and the
    // number inside the command differ from the start case.
    v.push_back({"vdsp_request_command_stream_stop", 62, 56,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_command_stream_stop(c, id, 8, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     EXPECT_EQ(2u, m.payload.request_command_stream.operation);
                     EXPECT_EQ(8u, m.payload.request_command_stream.stream_type);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_request_command_stream_stop(c, id, 1, s, u);
                 },
                 2,
                 "{\"message_id\":77,\"payload_type\":\"request_command_stream\",\"payload\":{"
                 "\"command_type\":\"stop\",\"command\":{\"stream_type\":7}}}"});
    // Responses put the result before the command fields and take it before the stream type in the
    // call: here result 4 and type 3, sent as 2. In the defaults frame the result is 0 and
    // omitted, so the two remaining fields are again the command type and the table.
    v.push_back({"vdsp_response_command_stream_start", 63, 57,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_response_command_stream_start(c, id, 4, 3, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     EXPECT_EQ(4u, m.payload.response_command_stream.result);
                     EXPECT_EQ(1u, m.payload.response_command_stream.operation);
                     EXPECT_EQ(3u, m.payload.response_command_stream.stream_type);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_response_command_stream_start(c, id, 0, 1, s, u);
                 },
                 2,
                 "{\"message_id\":77,\"payload_type\":\"response_command_stream\",\"payload\":{"
                 "\"result\":4,\"command_type\":\"start\",\"command\":{\"stream_type\":2}}}"});
    // Stream type 2 travels as 1, the smallest value that is actually present in the command
    // table. Result 5 differs from both the operation and the type, so confusing them fails the
    // check.
    v.push_back({"vdsp_response_command_stream_stop", 63, 57,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_response_command_stream_stop(c, id, 5, 2, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     EXPECT_EQ(5u, m.payload.response_command_stream.result);
                     EXPECT_EQ(2u, m.payload.response_command_stream.operation);
                     EXPECT_EQ(2u, m.payload.response_command_stream.stream_type);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     return vdsp_response_command_stream_stop(c, id, 0, 1, s, u);
                 },
                 2,
                 "{\"message_id\":77,\"payload_type\":\"response_command_stream\",\"payload\":{"
                 "\"result\":5,\"command_type\":\"stop\",\"command\":{\"stream_type\":1}}}"});

    v.push_back({"vdsp_subscription_wearable", 54, 48,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     const vdsp_wearable_t w = wearable_sample();
                     return vdsp_subscription_wearable(c, id, &w, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     const auto& r = m.payload.subscription_stream;
                     // The member number says which sample the record holds, so it is asserted
                     // before sample.wearable is read. Wire kind 54 is shared with the advanced
                     // gaze case, and this number is what separates them.
                     ASSERT_EQ(6u, r.member);
                     const vdsp_wearable_t w = wearable_sample();
                     const auto& g = r.sample.wearable;
                     EXPECT_EQ(w.timestamp, g.timestamp);
                     EXPECT_EQ(w.second_timestamp, g.second_timestamp);
                     EXPECT_EQ(w.first_value, g.first_value);
                     EXPECT_EQ(w.second_value, g.second_value);
                     expect_wearable_eye(w.left, g.left);
                     expect_wearable_eye(w.right, g.right);
                     EXPECT_EQ(1, g.first_flag);
                     expect_vec3(w.first_vector, g.first_vector);
                     EXPECT_EQ(0, g.second_flag);
                     expect_vec3(w.second_vector, g.second_vector);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     // An all-zero sample still leaves two payload fields, the sample type and the
                     // sample table. The count does not look inside the sample, where the nested
                     // tables are.
                     const vdsp_wearable_t w{};
                     return vdsp_subscription_wearable(c, id, &w, s, u);
                 },
                 2, kWearableJson});

    v.push_back({"vdsp_subscription_advanced_gaze", 54, 48,
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     const vdsp_advanced_gaze_t g = advanced_gaze_sample();
                     return vdsp_subscription_advanced_gaze(c, id, &g, s, u);
                 },
                 [](const vdsp_message_t& m) {
                     const auto& r = m.payload.subscription_stream;
                     // Member 8 selects the advanced gaze sample under the same record type, 48,
                     // that the wearable case uses with member 6.
                     ASSERT_EQ(8u, r.member);
                     const vdsp_advanced_gaze_t g = advanced_gaze_sample();
                     EXPECT_EQ(g.timestamp, r.sample.advanced_gaze.timestamp);
                     EXPECT_EQ(g.second_timestamp, r.sample.advanced_gaze.second_timestamp);
                     expect_advanced_eye(g.left, r.sample.advanced_gaze.left);
                     expect_advanced_eye(g.right, r.sample.advanced_gaze.right);
                 },
                 [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
                     const vdsp_advanced_gaze_t g{};
                     return vdsp_subscription_advanced_gaze(c, id, &g, s, u);
                 },
                 2, kAdvancedGazeJson});

    // The property number is shifted by one: 2 in the call and in the record is 1 on the wire.
    // Property 1 thus becomes 0, the default, and leaves the payload table empty.
    v.push_back(
        {"vdsp_request_property_get", 58, 52,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             return vdsp_request_property_get(c, id, 2, s, u);
         },
         [](const vdsp_message_t& m) { EXPECT_EQ(2u, m.payload.request_property_get.property); },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             return vdsp_request_property_get(c, id, 1, s, u);
         },
         0,
         "{\"message_id\":77,\"payload_type\":\"request_property_get\",\"payload\":{\"property\":1}"
         "}"});

    v.push_back(
        {"vdsp_response_property_get_display_area", 59, 53,
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             // The corners are given as top left, top right and bottom left, and travel as first,
             // second and third. Only the last has a non-zero z, so z is absent from the other two
             // in the JSON.
             const vdsp_display_area_t a{
                 {-250.5f, 160.25f, 0}, {250.5f, 160.25f, 0}, {-250.5f, 0.5f, 30.75f}};
             return vdsp_response_property_get_display_area(c, id, 0, &a, s, u);
         },
         [](const vdsp_message_t& m) {
             const auto& r = m.payload.response_property_get;
             EXPECT_EQ(0u, r.result);
             // The caller does not pass a property number to this writer. The wire carries it as
             // the union type display_area, and the reader reports it as 2, the same number used
             // to request it.
             EXPECT_EQ(2u, r.property);
             expect_vec3({-250.5f, 160.25f, 0}, r.display_area.top_left);
             expect_vec3({250.5f, 160.25f, 0}, r.display_area.top_right);
             expect_vec3({-250.5f, 0.5f, 30.75f}, r.display_area.bottom_left);
         },
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func s, void* u) {
             const vdsp_display_area_t a{};
             return vdsp_response_property_get_display_area(c, id, 0, &a, s, u);
         },
         2,
         "{\"message_id\":77,\"payload_type\":\"response_property_get_display_area\",\"payload\":{"
         "\"property_type\":\"display_area\",\"property\":{"
         "\"first\":{\"x\":-250.5,\"y\":160.25},\"second\":{\"x\":250.5,\"y\":160.25},"
         "\"third\":{\"x\":-250.5,\"y\":0.5,\"z\":30.75}}}}"});
    return v;
}

}  // namespace

// Defined outside the unnamed namespace so that the flatc test, a separate source file, can link
// to it. The table is built on the first call and kept until the program ends, so references to
// its entries stay valid in both tests.
const std::vector<RoundTripCase>& round_trip_cases() {
    static const std::vector<RoundTripCase> cases = make_cases();
    return cases;
}

namespace {

TEST(VdspMessages, RoundTripEveryWrittenKind) {
    for (const auto& rc : round_trip_cases()) {
        SCOPED_TRACE(rc.name);
        // A new context for each case keeps state from leaking between kinds. The two frames of
        // one case do share it, so the second write and read also run on a context that has
        // already been used.
        Context c;
        const Bytes frame = write_frame(c, 77, rc.write);
        // The first 12 bytes precede the FlatBuffers data, the same number the flatc test passes
        // to its decoder. Anything longer means that the writer produced a body, which must hold
        // before the envelope is parsed.
        ASSERT_GT(frame.size(), 12u);
        const auto* env = envelope_table(frame);
        // The kind is read straight from the envelope table, independently of the library's own
        // reader. This catches a writer and a reader that agree with each other on a wrong number.
        EXPECT_EQ(rc.wire_kind, env->GetField<uint8_t>(slot(1), 0));
        read_back(c, frame, [&](const vdsp_message_t& m) {
            EXPECT_EQ(77u, m.message_id);
            EXPECT_EQ(rc.record_type, m.type);
            rc.check(m);
        });

        // Defaults stay off the wire; a message id of 0 leaves envelope field 0 out.
        const Bytes plain = write_frame(c, 0, rc.write_defaults);
        // CheckField tells an omitted field from one stored with the value 0, which GetField
        // cannot do. The record must still report id 0 afterwards, supplied by the reader.
        EXPECT_FALSE(envelope_table(plain)->CheckField(slot(0)));
        // Counts the fields stored in the payload table. The expected number is not always 0,
        // because strings, vectors and nested tables are written even when empty.
        EXPECT_EQ(rc.default_fields, present_fields(payload_table(plain)));
        read_back(c, plain, [&](const vdsp_message_t& m) {
            EXPECT_EQ(0u, m.message_id);
            EXPECT_EQ(rc.record_type, m.type);
        });
    }
}

// The wire kind -> record type renumbering, end to end: an envelope of each kind with an
// empty payload table reaches the handler with the record type the reader gives.
TEST(VdspMessages, RecordTypeOfEveryWireKind) {
    // States the mapping by hand instead of calling the library function, so the two can be
    // compared. Kinds 45 to 49 go back to earlier types by subtracting 41: 45 gives 4 and 49 gives
    // 8.
    auto expected = [](uint32_t kind) -> uint32_t {
        if (kind >= 1 && kind <= 44) return kind;
        if (kind >= 45 && kind <= 49) return kind - 41;
        switch (kind) {
            case 50:
                return 45;
            case 51:
                return 46;
            case 54:
                return 1;  // a stream sample without a member reads as invalid operation
            case 58:
                return 52;
            case 59:
                return 53;
            case 62:
                return 56;
            case 63:
                return 57;
            default:
                return 0;  // 52, 53, 55, 56, 57, 60, 61 and kinds outside the union
        }
    };
    Context c;
    // The range runs beyond 63, the highest kind with a record type, and includes 0, so unknown
    // kinds are shown to reach the handler with type 0 and not to be dropped.
    for (uint32_t kind = 0; kind <= 70; ++kind) {
        SCOPED_TRACE(kind);
        // The id changes with each kind, for example 1054 for kind 54, so a record left over from
        // an earlier turn of the loop on the shared context would be noticed.
        const Bytes frame = envelope_frame(1000 + kind, static_cast<uint8_t>(kind),
                                           [&](flatbuffers::FlatBufferBuilder& b) {
                                               // Kind 0 stands for an absent union, so no payload
                                               // table is created and the offset is 0. The other
                                               // kinds get a table without fields, which makes the
                                               // reader rely on its defaults.
                                               return kind == 0 ? 0u : b.EndTable(b.StartTable());
                                           });
        read_back(c, frame, [&](const vdsp_message_t& m) {
            EXPECT_EQ(1000 + kind, m.message_id);
            EXPECT_EQ(expected(kind), m.type);
        });
        // Kind 54 is left out because the two answers differ: the number alone maps to 48, but a
        // message without a sample is delivered as type 1. The plain mapping is checked after the
        // loop.
        if (kind != 54) {
            EXPECT_EQ(expected(kind), vdsp_message_type_from_wire_kind(kind));
        }
    }
    EXPECT_EQ(48u, vdsp_message_type_from_wire_kind(54));
    // Values never given as record types.
    for (uint32_t kind = 0; kind <= 255; ++kind) {
        // The kind occupies one byte in the envelope, so 0 to 255 covers what a frame can hold.
        // The listed types are gaps in the record numbering, and no kind may produce them.
        const uint32_t t = vdsp_message_type_from_wire_kind(kind);
        EXPECT_TRUE(t != 47 && t != 49 && t != 50 && t != 51 && t != 54 && t != 55) << kind;
    }
}

// Flag n sits in wire field n except flags 3, 4, 5 (fields 4, 5, 3); one flag at a time.
TEST(VdspMessages, InitializeFlagFieldOrder) {
    // Indexed from 0 by flag, so entry i gives the field for flag i + 1. For i = 2, flag 3, the
    // entry is 4; for i = 4, flag 5, it is 3. Field 0 belongs to the result.
    const unsigned field_of_flag[VDSP_CAPABILITY_FLAG_COUNT] = {1, 2, 4,  5,  3,  6,  7,
                                                                8, 9, 10, 11, 12, 13, 14};
    Context c;
    for (unsigned i = 0; i < VDSP_CAPABILITY_FLAG_COUNT; ++i) {
        SCOPED_TRACE(i + 1);
        vdsp_capability_flags_t flags{};
        flags.flags[i] = 1;
        const Bytes frame =
            write_frame(c, 1, [&](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
                return vdsp_response_initialize(x, id, 0, &flags, s, u);
            });
        const auto* t = payload_table(frame);
        // Exactly one field is present because the result and the other flags are 0. Together with
        // the next line this pins the flag to its field: a flag stored elsewhere keeps the count
        // at 1 but reads as 0 here.
        EXPECT_EQ(1, present_fields(t));
        EXPECT_EQ(1, t->GetField<uint8_t>(slot(field_of_flag[i]), 0));
        read_back(c, frame, [&](const vdsp_message_t& m) {
            // Checks the reverse direction: the reader has to undo the same reordering, setting
            // flag i and leaving the others 0.
            for (unsigned j = 0; j < VDSP_CAPABILITY_FLAG_COUNT; ++j)
                EXPECT_EQ(j == i ? 1u : 0u, m.payload.response_initialize.flags.flags[j])
                    << "flag " << j + 1;
        });
    }
    // Only the low byte travels: 256 is left out.
    vdsp_capability_flags_t flags{};
    // 256 is 0x100, and its low byte is 0, so this non-zero flag equals the default once narrowed
    // and disappears from the wire.
    flags.flags[0] = 256;
    const Bytes frame =
        write_frame(c, 1, [&](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
            return vdsp_response_initialize(x, id, 0, &flags, s, u);
        });
    EXPECT_EQ(0, present_fields(payload_table(frame)));
}

// The stream type is 1 to 8 in records and 0 to 7 on the wire, both command kinds.
TEST(VdspMessages, StreamCommandMembers) {
    Context c;
    // One row per stream type passed by the caller: whether the nested command then stores the
    // number, what a raw read of it gives, and what the record reports. Type 1 is the one row
    // whose number is not stored, and the raw read then falls back to 0.
    struct Row {
        uint32_t type;
        bool field_present;
        uint32_t wire;
        uint32_t read;
    };
    // Types 1 to 8 are sent minus one, so 2 gives 1 and 8 gives 7. Out-of-range types are still
    // sent, as 0xFFFFFFFF, and read as 0. For 0 that equals a wrapping subtraction, but 9 would
    // give 8, so the upper bound has to be tested separately.
    const Row rows[] = {{1, false, 0, 1},
                        {2, true, 1, 2},
                        {8, true, 7, 8},
                        {0, true, 0xFFFFFFFFu, 0},
                        {9, true, 0xFFFFFFFFu, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        // The first turn uses the start request and the second the stop response, which covers
        // both message kinds and both operations in two frames per row.
        for (int response = 0; response < 2; ++response) {
            const Bytes frame =
                write_frame(c, 3, [&](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
                    return response ? vdsp_response_command_stream_stop(x, id, 0, row.type, s, u)
                                    : vdsp_request_command_stream_start(x, id, row.type, s, u);
                });
            const auto* t = payload_table(frame);
            // Position of the union type within the payload. A request begins with it at field 0;
            // a response has the result in field 0, so its type moves to field 1. The command
            // table sits in the field right after the type, which is why the pointer is read from
            // type_id + 1.
            const unsigned type_id = response ? 1 : 0;
            EXPECT_EQ(response ? 4 : 3, t->GetField<uint8_t>(slot(type_id), 0));
            const auto* member = t->GetPointer<const flatbuffers::Table*>(slot(type_id + 1));
            // The command table must exist even when its only number is omitted, as for type 1;
            // without this assertion the next lines would dereference a null pointer.
            ASSERT_NE(nullptr, member);
            EXPECT_EQ(row.field_present, member->CheckField(slot(0)));
            EXPECT_EQ(row.wire, member->GetField<uint32_t>(slot(0), 0));
            read_back(c, frame, [&](const vdsp_message_t& m) {
                // Requests and responses fill different payload members, so the fields must be
                // taken from the one that matches the frame just written.
                const uint32_t op = response ? m.payload.response_command_stream.operation
                                             : m.payload.request_command_stream.operation;
                const uint32_t st = response ? m.payload.response_command_stream.stream_type
                                             : m.payload.request_command_stream.stream_type;
                EXPECT_EQ(response ? 2u : 1u, op);
                EXPECT_EQ(row.read, st);
            });
        }
    }
}

}  // namespace
}  // namespace vdsp_messages_test

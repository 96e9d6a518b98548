// Every tracker operation against the simulated kv5 tracker, from one table: the request
// the device received (operation code and arguments), the result handed back from canned
// reply values, the time-out class read from the operation table, and the version gate
// of each gated operation.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tracker_client_fixture.h"

namespace tracker_client_test {
namespace {

// Runs the tracker operations from a table and compares what the simulator recorded with what the
// caller got back. In each OpCase, arrange loads a canned reply, call runs the operation into an
// Outputs, request examines the recorded request and result examines the Outputs. The tests build
// the table through all_cases and find the matching row of tracker_yrb_operations by operation
// code. Order within the list matters, since the file read expects what the earlier write stored.
// The last tests leave the table for null arguments, malformed replies and a frequency round trip.
struct Outputs {
    tracker_device_info_t info;
    tracker_display_area_t area;
    tracker_lens_configuration_t lens;
    tracker_track_box_t box;
    tracker_geometry_mounting_t mounting;
    tracker_capabilities_t capabilities;
    tracker_device_properties_t properties;
    tracker_device_status_t status;
    unsigned int u32 = 0;
    float f = 0;
    unsigned int first = 0, second = 0;
    tracker_enabled_eye_t eye = static_cast<tracker_enabled_eye_t>(0);
    char text[TRACKER_STRING_SIZE];
    unsigned char key[TRACKER_CONFIGURATION_KEY_SIZE];
    std::vector<std::string> texts;
    std::vector<float> floats;
    std::vector<std::pair<unsigned, unsigned>> pairs;
    std::vector<tracker_stream_type_t> stream_types;
    std::vector<tracker_stream_type_column_t> columns;
    std::vector<tracker_extension_t> extensions;
    std::vector<uint8_t> blob;
    // Counted apart from blob, because data_cb replaces the blob on each call and a second
    // delivery would otherwise go unnoticed.
    int data_calls = 0;
    // Several members have no initializer, so the constructor goes through reset to give them
    // defined values before the first case.
    Outputs() { reset(); }
    // One Outputs serves a whole run of cases, so this must cover each member. A member left out
    // would let the result of an earlier case satisfy a later check.
    void reset() {
        memset(&info, 0, sizeof(info));
        memset(&area, 0, sizeof(area));
        memset(&lens, 0, sizeof(lens));
        memset(&box, 0, sizeof(box));
        memset(&mounting, 0, sizeof(mounting));
        // A nonzero fill, because four of the six flags are expected to be 0. Starting from zero,
        // a call that never wrote them would pass.
        memset(&capabilities, 0x7f, sizeof(capabilities));
        memset(&properties, 0, sizeof(properties));
        memset(&status, 0, sizeof(status));
        memset(text, 0, sizeof(text));
        memset(key, 0, sizeof(key));
        // Chosen to differ from the 0 and 1 that the cases expect. The lens-writable case expects
        // 0, which proves something only if the call really wrote it.
        u32 = 0xdeadu;
        f = -1;
        first = second = 0;
        // 0 is not among the eyes the cases expect back, so an eye that was never written fails
        // its check.
        eye = static_cast<tracker_enabled_eye_t>(0);
        texts.clear();
        floats.clear();
        pairs.clear();
        stream_types.clear();
        columns.clear();
        extensions.clear();
        blob.clear();
        data_calls = 0;
    }
};

// Turns the user pointer of a callback back into the Outputs. The cast is unchecked, so the call
// functions must pass &o itself and not the address of one of its members.
Outputs* O(void* user) {
    return static_cast<Outputs*>(user);
}
// Stores a std::string copy, so the check after the call does not depend on how long the
// callback's text stays valid.
void text_cb(const char* text, void* user) {
    O(user)->texts.push_back(text);
}
void float_cb(float value, void* user) {
    O(user)->floats.push_back(value);
}
// Keeps the two numbers in the order received, so that a swap done by the tracker code remains
// visible to the checks.
void pair_cb(unsigned first, unsigned second, void* user) {
    O(user)->pairs.push_back({first, second});
}
// The record is copied by value, since result looks at it only after the enumeration has returned.
void stream_type_cb(const tracker_stream_type_t* t, void* user) {
    O(user)->stream_types.push_back(*t);
}
void column_cb(const tracker_stream_type_column_t* c, void* user) {
    O(user)->columns.push_back(*c);
}
void extension_cb(const tracker_extension_t* e, void* user) {
    O(user)->extensions.push_back(*e);
}
// assign replaces the earlier contents instead of appending. A blob delivered in two pieces would
// leave just the last piece here and a data_calls of 2.
void data_cb(const void* data, size_t size, void* user) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    O(user)->blob.assign(bytes, bytes + size);
    O(user)->data_calls++;
}

// Byte i is seed + 7 * i, cut to eight bits. With seed 3 the bytes run 3, 10, 17, and byte 37 is
// 262 - 256 = 6. As 7 is odd, the sequence repeats only after 256 bytes, so a shifted or shortened
// copy does not compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Built from the iterator range and not from a character pointer, so zero bytes inside the blob do
// not end the text early.
std::string as_text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Gives a fresh writer for each reply, so values chained for one case cannot end up in another.
kv5_sim_writer_t W() {
    return kv5_sim_writer_t();
}

// Three seconds in microseconds, the unit of timeout_us.
constexpr long kDefault = 3000000;

// The rows are filled by position, so the order of these members is part of each entry in the
// lists below. A member put in the middle would shift the values after it.
struct OpCase {
    // Also the index into tracker_yrb_operations, which is how the tests find the name, wire code,
    // time-out and version of the operation.
    tracker_yrb_op_t op;
    // Compared with the operation table only. The tests do not measure any waiting.
    long timeout_us;                          // what the operation must wait for its reply
    // The tests turn this into the full version number by adding 0x00010000, so 4 stands for
    // 0x00010004. The 0 is a special case and is compared with a plain 0.
    uint32_t minor;                           // protocol version 1.minor it needs (0: none)
    std::function<void(kv5_sim_t&)> arrange;  // canned reply values
    // Must put its results into the Outputs it is given and return the error unchanged, because
    // the same function is also run at versions where a refusal is the expected outcome.
    std::function<tracker_error_t(tracker_t*, Outputs&)> call;
    std::function<void(const kv5_sim_request_t&)> request;  // the last request of the op
    // Run after the call has succeeded, on values that reset had set beforehand.
    std::function<void(const Outputs&)> result;
};

void no_args(const kv5_sim_request_t& r) {
    EXPECT_TRUE(r.args.empty()) << r.args.size();
}

// Checks the arguments from position 0 up to the length of the list. The list is captured by
// value, because the returned function runs long after the braces at the call site are gone.
std::function<void(const kv5_sim_request_t&)> u32_args(std::vector<uint32_t> values) {
    return [values](const kv5_sim_request_t& r) {
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(r.value_u32(i), values[i]) << "argument " << i;
    };
}

// For calls that send coordinates followed by an eye. The eye stands right behind the numbers:
// with {0.25, 0.75} and 3, arguments 0 and 1 are compared with a tolerance and argument 2 must be
// exactly 3.
std::function<void(const kv5_sim_request_t&)> numbers_then_eye(std::vector<double> numbers,
                                                               uint32_t eye) {
    return [numbers, eye](const kv5_sim_request_t& r) {
        for (size_t i = 0; i < numbers.size(); ++i) {
            EXPECT_NEAR(r.value_number(i), numbers[i], 1e-6) << "argument " << i;
        }
        EXPECT_EQ(r.value_u32(numbers.size()), eye);
    };
}

// Looks at argument 0 and compares it byte for byte, so a change of letter case on the way out
// would fail.
std::function<void(const kv5_sim_request_t&)> text_arg(std::string text) {
    return [text](const kv5_sim_request_t& r) { EXPECT_EQ(r.value_text(0), text); };
}

// Fills the result slot of operations that hand nothing back, where the error code checked by the
// test is the whole outcome.
void nothing(const Outputs&) {}
// Fills the arrange slot when no canned reply is needed. It does not clear replies set by earlier
// rows.
void none(kv5_sim_t&) {}

// Makes two rows, start and stop, for each stream in the local array, 18 in total. The functions
// of a pair differ only in the stream id they send, which is why one set of checks serves them
// all.
std::vector<OpCase> stream_cases() {
    struct S {
        tracker_yrb_op_t start;
        // The number expected as argument 0 of both the start and the stop request.
        uint32_t id;
        tracker_error_t (*on)(tracker_t*);
        tracker_error_t (*off)(tracker_t*);
    };
    const S streams[] = {
        {TRACKER_OP_GAZE_START, 1280, tracker_gaze_start, tracker_gaze_stop},
        {TRACKER_OP_PRESENCE_START, 1284, tracker_presence_start, tracker_presence_stop},
        {TRACKER_OP_IMAGE_START, 1281, tracker_image_start, tracker_image_stop},
        {TRACKER_OP_CLEAN_IR_START, 1282, tracker_clean_ir_start, tracker_clean_ir_stop},
        {TRACKER_OP_WEARABLE_START, 1285, tracker_wearable_start, tracker_wearable_stop},
        {TRACKER_OP_DIAGNOSTICS_IMAGE_START, 1286, tracker_diagnostics_image_start,
         tracker_diagnostics_image_stop},
        {TRACKER_OP_DIGITAL_SYNCPORT_DATA_START, 1287, tracker_digital_syncport_data_start,
         tracker_digital_syncport_data_stop},
        {TRACKER_OP_IMAGE_COLLECTION_START, 1288, tracker_image_collection_start,
         tracker_image_collection_stop},
        {TRACKER_OP_CUSTOM_STREAM_START, 6000, tracker_custom_stream_start,
         tracker_custom_stream_stop},
    };
    std::vector<OpCase> cases;
    for (const S& s : streams) {
        // The id and the two function pointers are copied into locals so that the lambdas capture
        // values. The rows are returned to the caller, and a reference to the array entry would
        // dangle by then.
        const uint32_t id = s.id;
        auto on = s.on;
        auto off = s.off;
        cases.push_back({s.start, kDefault, 0, none, [on](tracker_t* t, Outputs&) { return on(t); },
                         [id](const kv5_sim_request_t& r) {
                             EXPECT_EQ(r.value_u32(0), id);
                             // The next lines follow this pointer, so a missing argument has to
                             // end the check here. ASSERT leaves only this lambda, and the test
                             // goes on with the result check of the row.
                             ASSERT_NE(r.value(1), nullptr);
                             EXPECT_EQ(r.value(1)->type, KV5_SIM_FIELD_U32_VECTOR);  // no columns
                             EXPECT_TRUE(r.value(1)->numbers.empty());
                         },
                         nothing});
        // The stop code is computed as the start code plus 1. This holds only while the
        // enumeration keeps each stop directly behind its start.
        cases.push_back({static_cast<tracker_yrb_op_t>(s.start + 1), kDefault, 0, none,
                         [off](tracker_t* t, Outputs&) { return off(t); }, u32_args({id}),
                         nothing});
    }
    return cases;
}

// Starts with the stream rows and appends one row for each remaining operation. The blobs below
// are locals, so the rows capture them by value. Each test calls this function and gets its own
// list.
std::vector<OpCase> all_cases() {
    std::vector<OpCase> c = stream_cases();
    // 5000 bytes, sent as one blob argument by the calibration apply row.
    const std::vector<uint8_t> calibration = pattern(5000, 3);
    const std::vector<uint8_t> retrieved = pattern(20000, 9);  // beyond the reply copy area
    const std::vector<uint8_t> command = pattern(100, 1);
    // A different seed from the command above, so a reply that merely echoed the command would not
    // pass as the answer.
    const std::vector<uint8_t> answer = pattern(100, 77);
    // Shared by the write row and the read row, which ties the two together: the read must return
    // exactly these bytes.
    const std::vector<uint8_t> file = pattern(64, 5);

    // ---- calibration ----
    c.push_back({TRACKER_OP_CALIBRATION_START, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_calibration_start(t); }, no_args,
                 nothing});
    // Eye 0 is none of the named eyes and goes out as 3, the value for both.
    c.push_back({TRACKER_OP_CALIBRATION_START_EX, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) {
                     return tracker_calibration_start_ex(t, static_cast<tracker_enabled_eye_t>(0));
                 },
                 u32_args({3}), nothing});
    // The call takes no eye, yet the request carries one: 3 is added behind the two coordinates.
    // Adding a point may take longer than the default, hence the limit of 15 seconds.
    c.push_back(
        {TRACKER_OP_CALIBRATION_ADD_POINT, 15000000, 0, none,
         [](tracker_t* t, Outputs&) { return tracker_calibration_add_point(t, 0.25f, 0.75f); },
         numbers_then_eye({0.25, 0.75}, 3), nothing});
    // The 3D variant sends three coordinates, so the eye moves to argument 3. It needs version 1.4
    // and has a shorter limit than the 2D call, 10 seconds against 15.
    c.push_back({TRACKER_OP_CALIBRATION_ADD_POINT_3D, 10000000, 4, none,
                 [](tracker_t* t, Outputs&) {
                     return tracker_calibration_add_point_3d(t, 1.5f, -2.0f, 3.25f);
                 },
                 numbers_then_eye({1.5, -2.0, 3.25}, 3), nothing});
    // Covers the eye in both directions. RIGHT goes out as 2, while the 5 in the reply, which
    // names no eye, comes back as BOTH.
    c.push_back(
        {TRACKER_OP_CALIBRATION_ADD_POINT_PER_EYE, 10000000, 8,
         [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_CALIBRATION_ADD_POINT_PER_EYE, W().u32(5)); },
         [](tracker_t* t, Outputs& o) {
             return tracker_calibration_add_point_per_eye(t, 0.5f, 0.125f,
                                                          TRACKER_ENABLED_EYE_RIGHT, &o.eye);
         },
         numbers_then_eye({0.5, 0.125}, 2),
         [](const Outputs& o) { EXPECT_EQ(o.eye, TRACKER_ENABLED_EYE_BOTH); }});  // 5 -> 3
    c.push_back(
        {TRACKER_OP_CALIBRATION_REMOVE_POINT, kDefault, 0, none,
         [](tracker_t* t, Outputs&) { return tracker_calibration_remove_point(t, 0.5f, 0.5f); },
         numbers_then_eye({0.5, 0.5}, 3), nothing});
    c.push_back(
        {TRACKER_OP_CALIBRATION_REMOVE_POINT_3D, kDefault, 4, none,
         [](tracker_t* t, Outputs&) { return tracker_calibration_remove_point_3d(t, 1, 2, 3); },
         numbers_then_eye({1, 2, 3}, 3), nothing});
    // Eye 4 is out of range and is sent as 3, the same fallback that 0 gets in the start_ex row.
    c.push_back({TRACKER_OP_CALIBRATION_REMOVE_POINT_PER_EYE, kDefault, 8, none,
                 [](tracker_t* t, Outputs&) {
                     return tracker_calibration_remove_point_per_eye(
                         t, 0.75f, 0.25f, static_cast<tracker_enabled_eye_t>(4));
                 },
                 numbers_then_eye({0.75, 0.25}, 3), nothing});
    c.push_back({TRACKER_OP_CALIBRATION_CLEAR, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_calibration_clear(t); }, no_args,
                 nothing});
    // The longest limit in the table, 30 seconds, shared with the per-eye variant below.
    c.push_back({TRACKER_OP_CALIBRATION_COMPUTE_AND_APPLY, 30000000, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_calibration_compute_and_apply(t); },
                 no_args, nothing});
    // Here the reply holds a value that needs no fallback: 1 comes back as LEFT. The request
    // itself has no arguments, so the eye exists only in the reply.
    c.push_back(
        {TRACKER_OP_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, 30000000, 8,
         [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_CALIBRATION_COMPUTE_PER_EYE, W().u32(1)); },
         [](tracker_t* t, Outputs& o) {
             return tracker_calibration_compute_and_apply_per_eye(t, &o.eye);
         },
         no_args, [](const Outputs& o) { EXPECT_EQ(o.eye, TRACKER_ENABLED_EYE_LEFT); }});
    c.push_back({TRACKER_OP_CALIBRATION_STOP, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_calibration_stop(t); }, no_args,
                 nothing});
    // The type is checked as well as the bytes, because value_text would compare the contents
    // without telling a blob from a text.
    c.push_back({TRACKER_OP_CALIBRATION_APPLY, 15000000, 0, none,
                 [calibration](tracker_t* t, Outputs&) {
                     return tracker_calibration_apply(t, calibration.data(), calibration.size());
                 },
                 [calibration](const kv5_sim_request_t& r) {
                     ASSERT_NE(r.value(0), nullptr);
                     EXPECT_EQ(r.value(0)->type, KV5_SIM_FIELD_BLOB);
                     EXPECT_EQ(r.value_text(0), as_text(calibration));
                 },
                 nothing});
    c.push_back(
        {TRACKER_OP_CALIBRATION_RETRIEVE, 15000000, 0,
         [retrieved](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_CALIBRATION_RETRIEVE,
                         W().blob(retrieved.data(), retrieved.size()));
         },
         [](tracker_t* t, Outputs& o) { return tracker_calibration_retrieve(t, data_cb, &o); },
         no_args,
         [retrieved](const Outputs& o) {
             // The 20000 bytes must arrive in a single callback, not in pieces.
             EXPECT_EQ(o.data_calls, 1);
             EXPECT_EQ(o.blob, retrieved);
         }});

    // ---- display area, lens, track box, mounting ----
    c.push_back({TRACKER_OP_GET_DISPLAY_AREA, kDefault, 0,
                 [](kv5_sim_t& s) {
                     // The reply holds the three corners in the order top left, top right, bottom
                     // left. The checks take a different coordinate from each corner, so mixed-up
                     // corners or axes would give another number.
                     s.set_reply(KV5_SIM_OP_DISPLAY_AREA_GET,
                                 W().point3d(-1, 2, 3).point3d(4, 5.5, 6).point3d(7, 8, -9.25));
                 },
                 [](tracker_t* t, Outputs& o) { return tracker_get_display_area(t, &o.area); },
                 no_args,
                 [](const Outputs& o) {
                     EXPECT_FLOAT_EQ(o.area.top_left.x, -1);
                     EXPECT_FLOAT_EQ(o.area.top_right.y, 5.5f);
                     EXPECT_FLOAT_EQ(o.area.bottom_left.z, -9.25f);
                 }});
    c.push_back({TRACKER_OP_SET_DISPLAY_AREA, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) {
                     // The numbers 1 to 9 follow the order of the members, so argument i must be i
                     // + 1. A corner sent out of turn breaks the sequence.
                     tracker_display_area_t a = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
                     return tracker_set_display_area(t, &a);
                 },
                 [](const kv5_sim_request_t& r) {
                     for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.value_number(i), i + 1, 1e-6);
                     EXPECT_EQ(r.value_u32(9), 12345u);  // the empty list's tag
                 },
                 nothing});
    // Needs version 1.1. The expected 1 differs from the 0xdead that reset put there.
    c.push_back({TRACKER_OP_DISPLAY_AREA_WRITABLE, kDefault, 1,
                 [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_DISPLAY_AREA_WRITABLE, W().u32(1)); },
                 [](tracker_t* t, Outputs& o) { return tracker_display_area_writable(t, &o.u32); },
                 no_args, [](const Outputs& o) { EXPECT_EQ(o.u32, 1u); }});
    c.push_back(
        {TRACKER_OP_GET_LENS_CONFIGURATION, kDefault, 4,
         [](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_LENS_GET, W().point3d(1, 2, 3).point3d(4, 5, 6));
         },
         [](tracker_t* t, Outputs& o) { return tracker_get_lens_configuration(t, &o.lens); },
         no_args,
         [](const Outputs& o) {
             EXPECT_FLOAT_EQ(o.lens.first.x, 1);
             EXPECT_FLOAT_EQ(o.lens.second.z, 6);
         }});
    // Six numbers in member order, each one higher than the last: argument 0 is 0.5 and argument 5
    // is 5.5.
    c.push_back({TRACKER_OP_SET_LENS_CONFIGURATION, kDefault, 4, none,
                 [](tracker_t* t, Outputs&) {
                     tracker_lens_configuration_t l = {{0.5f, 1.5f, 2.5f}, {3.5f, 4.5f, 5.5f}};
                     return tracker_set_lens_configuration(t, &l);
                 },
                 [](const kv5_sim_request_t& r) {
                     for (int i = 0; i < 6; ++i) EXPECT_NEAR(r.value_number(i), 0.5 + i, 1e-6);
                 },
                 nothing});
    // The device answers 0 here, so the check also shows that a "no" is written to the output and
    // not just left out.
    c.push_back(
        {TRACKER_OP_LENS_CONFIGURATION_WRITABLE, kDefault, 4,
         [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_LENS_WRITABLE, W().u32(0)); },
         [](tracker_t* t, Outputs& o) { return tracker_lens_configuration_writable(t, &o.u32); },
         no_args, [](const Outputs& o) { EXPECT_EQ(o.u32, 0u); }});
    c.push_back({TRACKER_OP_GET_TRACK_BOX, kDefault, 0,
                 [](kv5_sim_t& s) {
                     kv5_sim_writer_t w;
                     // Point i is (i, 10 * i, 100 * i), so point 3 is (3, 30, 300). The z value
                     // alone tells both which point it is and that the right axis was read.
                     for (int i = 0; i < 8; ++i) w.point3d(i, i * 10, i * 100);
                     s.set_reply(KV5_SIM_OP_TRACK_BOX, w);
                 },
                 [](tracker_t* t, Outputs& o) { return tracker_get_track_box(t, &o.box); }, no_args,
                 [](const Outputs& o) {
                     for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(o.box.points[i].z, i * 100.0f);
                 }});
    // The reply is read in a fixed order: the kind, two values, then two points. The second value
    // is negative, so a lost sign would show.
    c.push_back(
        {TRACKER_OP_GET_GEOMETRY_MOUNTING, kDefault, 2,
         [](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_GEOMETRY_MOUNTING,
                         W().u32(4).f16(1.5f).f16(-2.5f).point3d(1, 2, 3).point3d(4, 5, 6));
         },
         [](tracker_t* t, Outputs& o) { return tracker_get_geometry_mounting(t, &o.mounting); },
         no_args,
         [](const Outputs& o) {
             EXPECT_EQ(o.mounting.kind, 4u);
             EXPECT_FLOAT_EQ(o.mounting.first_value, 1.5f);
             EXPECT_FLOAT_EQ(o.mounting.second_value, -2.5f);
             EXPECT_FLOAT_EQ(o.mounting.first_point.y, 2);
             EXPECT_FLOAT_EQ(o.mounting.second_point.z, 6);
         }});

    // ---- device description ----
    c.push_back(
        {TRACKER_OP_GET_DEVICE_INFO, kDefault, 0,
         [](kv5_sim_t& s) {
             // The serial number is longer than its field. It must be cut to 127 characters with a
             // terminator behind them, and the three texts after it must still land in their own
             // fields.
             s.set_reply(
                 KV5_SIM_OP_DEVICE_INFO,
                 W().string(std::string(200, 's')).string("model").string("gen").string("fw"));
         },
         [](tracker_t* t, Outputs& o) { return tracker_get_device_info(t, &o.info); }, no_args,
         [](const Outputs& o) {
             EXPECT_EQ(std::string(o.info.serial_number),
                       std::string(127, 's'));  // cut to the field
             EXPECT_STREQ(o.info.model, "model");
             EXPECT_STREQ(o.info.generation, "gen");
             EXPECT_STREQ(o.info.firmware_version, "fw");
         }});
    // Entries are matched by key. Key 2 is sent but has no effect that is checked, and key 4 is
    // missing, so its present flag stays 0. The texts "true" and "false" become 1 and 0, and a
    // false value still counts as present.
    c.push_back({TRACKER_OP_GET_DEVICE_PROPERTIES, kDefault, 4,
                 [](kv5_sim_t& s) {
                     s.set_reply(KV5_SIM_OP_PROPERTIES, W().keyvalue(0, "serial-p")
                                                            .keyvalue(1, "true")
                                                            .keyvalue(2, "ignored")
                                                            .keyvalue(3, "three")
                                                            .keyvalue(5, "false"));
                 },
                 [](tracker_t* t, Outputs& o) { return tracker_get_properties(t, &o.properties); },
                 no_args,
                 [](const Outputs& o) {
                     EXPECT_STREQ(o.properties.key0, "serial-p");
                     EXPECT_EQ(o.properties.key0_present, 1u);
                     EXPECT_EQ(o.properties.key1, 1u);
                     EXPECT_EQ(o.properties.key1_present, 1u);
                     EXPECT_STREQ(o.properties.key3, "three");
                     EXPECT_EQ(o.properties.key4_present, 0u);
                     EXPECT_EQ(o.properties.key5, 0u);
                     EXPECT_EQ(o.properties.key5_present, 1u);
                 }});
    // The keys come out of order, 7 and 8 before 5 and 6, so the values must be placed by key and
    // not by position. Key 7 is a number in text form, where "0x1f" gives 31, and the unknown key
    // 9 must not make the call fail.
    c.push_back({TRACKER_OP_GET_DEVICE_STATUS, kDefault, 4,
                 [](kv5_sim_t& s) {
                     s.set_reply(KV5_SIM_OP_STATUS, W().keyvalue(0, "true")
                                                        .keyvalue(1, "false")
                                                        .keyvalue(3, "true")
                                                        .keyvalue(4, "true")
                                                        .keyvalue(7, "0x1f")
                                                        .keyvalue(8, "true")
                                                        .keyvalue(5, "five")
                                                        .keyvalue(6, "six")
                                                        .keyvalue(9, "whatever"));
                 },
                 [](tracker_t* t, Outputs& o) {
                     o.status.key2 = 77;  // absent from the reply: left as it was
                     return tracker_get_status(t, &o.status);
                 },
                 no_args,
                 [](const Outputs& o) {
                     EXPECT_EQ(o.status.key0, 1u);
                     EXPECT_EQ(o.status.key1, 0u);
                     EXPECT_EQ(o.status.key1_present, 1u);
                     EXPECT_EQ(o.status.key2, 77u);
                     EXPECT_EQ(o.status.key2_present, 0u);
                     EXPECT_EQ(o.status.key3, 1u);
                     EXPECT_EQ(o.status.key8, 1u);
                     EXPECT_EQ(o.status.key7, 31u);
                     EXPECT_EQ(o.status.key7_present, 1u);
                     EXPECT_STREQ(o.status.key5, "five");
                     EXPECT_STREQ(o.status.key6, "six");
                 }});
    // Only the exact text "true" sets a flag, so "TRUE" for key 2 gives 0. Key 9 lies outside the
    // six flags and is dropped, which leaves flags 0 and 5 set. The other four must be written as
    // 0 over the 0x7f fill.
    c.push_back(
        {TRACKER_OP_GET_CAPABILITIES, kDefault, 7,
         [](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_CAPABILITIES,
                         W().keyvalue_list({{0, "true"}, {2, "TRUE"}, {5, "true"}, {9, "true"}}));
         },
         [](tracker_t* t, Outputs& o) { return tracker_get_capabilities(t, &o.capabilities); },
         no_args,
         [](const Outputs& o) {
             const uint32_t expected[6] = {1, 0, 0, 0, 0, 1};
             for (int i = 0; i < 6; ++i) EXPECT_EQ(o.capabilities.flags[i], expected[i]) << i;
         }});
    c.push_back({TRACKER_OP_GET_CONFIGURATION_KEY, kDefault, 0,
                 [](kv5_sim_t& s) {
                     // The value is stored under the same name that the call asks for, and the
                     // request check confirms that the name was sent.
                     s.set_config_key("cfg.key", W().confkey_u32("cfg.key", 1, 2, 3, 1234));
                 },
                 [](tracker_t* t, Outputs& o) {
                     return tracker_get_configuration_key(t, o.key, "cfg.key");
                 },
                 text_arg("cfg.key"),
                 [](const Outputs& o) {
                     uint32_t value = 0;
                     // The key is returned as raw bytes. memcpy reads the number from them without
                     // assuming that the character array is aligned for a 32-bit integer.
                     memcpy(&value, o.key, sizeof(value));
                     EXPECT_EQ(value, 1234u);
                 }});
    // Wire ids are translated for the caller. 1283 has no stream id of its own and becomes OTHER,
    // while 1284 becomes PRESENCE.
    c.push_back({TRACKER_OP_ENUMERATE_STREAM_TYPES, kDefault, 0,
                 [](kv5_sim_t& s) {
                     s.set_reply(
                         KV5_SIM_OP_ENUMERATE_STREAM_TYPES,
                         W().list(2, 0).sttype(1283, "a", "b", 7).sttype(1284, "c", "d", 8));
                 },
                 [](tracker_t* t, Outputs& o) {
                     return tracker_enumerate_stream_types(t, stream_type_cb, &o);
                 },
                 no_args,
                 [](const Outputs& o) {
                     ASSERT_EQ(o.stream_types.size(), 2u);
                     EXPECT_EQ(o.stream_types[0].stream, TRACKER_STREAM_OTHER);  // 1283 -> 13
                     EXPECT_EQ(o.stream_types[0].number, 7u);
                     EXPECT_STREQ(o.stream_types[0].first_name, "a");
                     EXPECT_EQ(o.stream_types[1].stream, TRACKER_STREAM_PRESENCE);  // 1284 -> 4
                     EXPECT_STREQ(o.stream_types[1].second_name, "d");
                 }});
    // The three words and two names of a column are interleaved in the reply, with the names
    // between the first and the second word. Different values show that each one reaches its own
    // member.
    c.push_back({TRACKER_OP_ENUMERATE_STREAM_TYPE_COLUMNS, kDefault, 0,
                 [](kv5_sim_t& s) {
                     s.set_reply(KV5_SIM_OP_ENUMERATE_STREAM_COLUMNS,
                                 W().list(1, 0).stcol(1, "x", "y", 2, 3));
                 },
                 [](tracker_t* t, Outputs& o) {
                     return tracker_enumerate_stream_type_columns(t, TRACKER_STREAM_NOT_CARRIED,
                                                                  column_cb, &o);
                 },
                 u32_args({0}),  // stream 10 has no YRB stream
                 [](const Outputs& o) {
                     // ASSERT on the size protects the indexing that follows, as in the other
                     // enumeration checks.
                     ASSERT_EQ(o.columns.size(), 1u);
                     EXPECT_EQ(o.columns[0].first_word, 1u);
                     EXPECT_EQ(o.columns[0].second_word, 2u);
                     EXPECT_EQ(o.columns[0].third_word, 3u);
                     EXPECT_STREQ(o.columns[0].first_name, "x");
                     EXPECT_STREQ(o.columns[0].second_name, "y");
                 }});

    // ---- frequencies ----
    c.push_back({TRACKER_OP_GET_OUTPUT_FREQUENCY, kDefault, 0,
                 [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_OUTPUT_FREQUENCY_GET, W().f16(60.0f)); },
                 [](tracker_t* t, Outputs& o) { return tracker_get_output_frequency(t, &o.f); },
                 no_args, [](const Outputs& o) { EXPECT_FLOAT_EQ(o.f, 60.0f); }});
    // The tolerance is wider than the 1e-6 used for coordinates, 1e-4 around 90.5.
    c.push_back({TRACKER_OP_SET_OUTPUT_FREQUENCY, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_set_output_frequency(t, 90.5f); },
                 [](const kv5_sim_request_t& r) { EXPECT_NEAR(r.value_number(0), 90.5, 1e-4); },
                 nothing});
    // One callback is expected for each entry, in the order of the reply.
    c.push_back(
        {TRACKER_OP_ENUMERATE_OUTPUT_FREQUENCIES, kDefault, 0,
         [](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_OUTPUT_FREQUENCY_ENUMERATE, W().f16_vector({30, 60, 120}));
         },
         [](tracker_t* t, Outputs& o) {
             return tracker_enumerate_output_frequencies(t, float_cb, &o);
         },
         no_args,
         [](const Outputs& o) {
             EXPECT_EQ(o.floats, (std::vector<float>{30, 60, 120}));
         }});
    c.push_back(
        {TRACKER_OP_GET_FREQUENCIES, kDefault, 0,
         [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_FREQUENCIES_GET, W().u32_pair(120, 60)); },
         [](tracker_t* t, Outputs& o) { return tracker_get_frequencies(t, &o.first, &o.second); },
         no_args,
         [](const Outputs& o) {  // the wire pair is reversed
             EXPECT_EQ(o.first, 60u);
             EXPECT_EQ(o.second, 120u);
         }});
    // Setting swaps the pair as well: first 60 and second 120 go out as 120, 60. Getting and
    // setting must change together, or a value read back would come out reversed.
    c.push_back({TRACKER_OP_SET_FREQUENCIES, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_set_frequencies(t, 60, 120); },
                 u32_args({120, 60}), nothing});
    // The swap applies to each entry by itself, so {240, 30} arrives as 30, 240, while the order
    // of the entries stays the same.
    c.push_back(
        {TRACKER_OP_ENUMERATE_FREQUENCIES, kDefault, 0,
         [](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_FREQUENCIES_ENUMERATE,
                         W().u32_pair_list({{120, 60}, {240, 30}}));
         },
         [](tracker_t* t, Outputs& o) { return tracker_enumerate_frequencies(t, pair_cb, &o); },
         no_args,
         [](const Outputs& o) {
             ASSERT_EQ(o.pairs.size(), 2u);
             EXPECT_EQ(o.pairs[0], std::make_pair(60u, 120u));
             EXPECT_EQ(o.pairs[1], std::make_pair(30u, 240u));
         }});

    // ---- names, modes, face types ----
    c.push_back(
        {TRACKER_OP_GET_DEVICE_NAME, kDefault, 0,
         [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_NAME_GET, W().string(std::string(100, 'n'))); },
         [](tracker_t* t, Outputs& o) { return tracker_get_device_name(t, &o.text); }, no_args,
         [](const Outputs& o) { EXPECT_EQ(std::string(o.text), std::string(63, 'n')); }});
    // A text that is sent needs no canned reply. What counts is that argument 0 holds the name
    // unchanged.
    c.push_back({TRACKER_OP_SET_DEVICE_NAME, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_set_device_name(t, "new name"); },
                 text_arg("new name"), nothing});
    c.push_back(
        {TRACKER_OP_GET_ILLUMINATION_MODE, kDefault, 0,
         [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_ILLUMINATION_GET, W().string("bright")); },
         [](tracker_t* t, Outputs& o) { return tracker_get_illumination_mode(t, &o.text); },
         no_args, [](const Outputs& o) { EXPECT_STREQ(o.text, "bright"); }});
    // The capital letter is deliberate: the mode must go out exactly as given, with no change to
    // lower case.
    c.push_back({TRACKER_OP_SET_ILLUMINATION_MODE, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_set_illumination_mode(t, "Bright"); },
                 text_arg("Bright"), nothing});
    c.push_back({TRACKER_OP_ENUMERATE_ILLUMINATION_MODES, kDefault, 0,
                 [](kv5_sim_t& s) {
                     s.set_reply(KV5_SIM_OP_ILLUMINATION_ENUMERATE, W().string_vector({"a", "bb"}));
                 },
                 [](tracker_t* t, Outputs& o) {
                     return tracker_enumerate_illumination_modes(t, text_cb, &o);
                 },
                 no_args,
                 [](const Outputs& o) {
                     EXPECT_EQ(o.texts, (std::vector<std::string>{"a", "bb"}));
                 }});
    // The text is delivered through a pointer to the whole array, so the size of the destination
    // is part of its type.
    c.push_back({TRACKER_OP_GET_FACE_TYPE, kDefault, 0,
                 [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_FACE_TYPE_GET, W().string("round")); },
                 [](tracker_t* t, Outputs& o) { return tracker_get_face_type(t, &o.text); },
                 no_args, [](const Outputs& o) { EXPECT_STREQ(o.text, "round"); }});
    c.push_back({TRACKER_OP_SET_FACE_TYPE, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_set_face_type(t, "Child"); },
                 text_arg("Child"), nothing});
    c.push_back(
        {TRACKER_OP_ENUMERATE_FACE_TYPES, kDefault, 0,
         [](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_FACE_TYPE_ENUMERATE, W().string_vector({"x"}));
         },
         [](tracker_t* t, Outputs& o) { return tracker_enumerate_face_types(t, text_cb, &o); },
         no_args, [](const Outputs& o) { EXPECT_EQ(o.texts, (std::vector<std::string>{"x"})); }});

    // ---- extensions, low-blink mode, custom command, diagnostics ----
    c.push_back({TRACKER_OP_ENABLE_EXTENSION, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_enable_extension(t, 2); },
                 u32_args({2}), nothing});
    // Checks that the three words and the name land in their own members. The third word follows
    // the name in the reply.
    c.push_back(
        {TRACKER_OP_ENUMERATE_EXTENSIONS, kDefault, 0,
         [](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_EXTENSIONS_AVAILABLE, W().list(1, 0).extension(1, 2, "ext", 3));
         },
         [](tracker_t* t, Outputs& o) { return tracker_enumerate_extensions(t, extension_cb, &o); },
         no_args,
         [](const Outputs& o) {
             ASSERT_EQ(o.extensions.size(), 1u);
             EXPECT_EQ(o.extensions[0].first_word, 1u);
             EXPECT_EQ(o.extensions[0].second_word, 2u);
             EXPECT_STREQ(o.extensions[0].name, "ext");
             EXPECT_EQ(o.extensions[0].third_word, 3u);
         }});
    // Two entries are sent and the second is checked by name, which shows that the walk moves on
    // correctly past the first record.
    c.push_back({TRACKER_OP_ENUMERATE_ENABLED_EXTENSIONS, kDefault, 0,
                 [](kv5_sim_t& s) {
                     s.set_reply(
                         KV5_SIM_OP_EXTENSIONS_ENABLED,
                         W().list(2, 0).extension(1, 0, "one", 0).extension(4, 0, "four", 0));
                 },
                 [](tracker_t* t, Outputs& o) {
                     return tracker_enumerate_enabled_extensions(t, extension_cb, &o);
                 },
                 no_args,
                 [](const Outputs& o) {
                     ASSERT_EQ(o.extensions.size(), 2u);
                     EXPECT_STREQ(o.extensions[1].name, "four");
                 }});
    c.push_back({TRACKER_OP_GET_LOWBLINKMODE, kDefault, 0,
                 [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_LOWBLINK_GET, W().u32(1)); },
                 [](tracker_t* t, Outputs& o) { return tracker_get_lowblinkmode(t, &o.u32); },
                 no_args, [](const Outputs& o) { EXPECT_EQ(o.u32, 1u); }});
    c.push_back({TRACKER_OP_SET_LOWBLINKMODE, kDefault, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_set_lowblinkmode(t, 2); },
                 u32_args({2}), nothing});
    // Sends one blob and receives another, with 15 seconds to do so. The captured command is const
    // inside the lambda, so a local copy provides the writable pointer.
    c.push_back(
        {TRACKER_OP_SEND_CUSTOM_COMMAND, 15000000, 2,
         [answer](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_CUSTOM_COMMAND, W().blob(answer.data(), answer.size()));
         },
         [command](tracker_t* t, Outputs& o) {
             std::vector<uint8_t> copy = command;
             return tracker_send_custom_command(t, copy.data(), copy.size(), data_cb, &o);
         },
         [command](const kv5_sim_request_t& r) { EXPECT_EQ(r.value_text(0), as_text(command)); },
         [answer](const Outputs& o) { EXPECT_EQ(o.blob, answer); }});
    // This row and the next are the two whose time-out in the operation table is 0 and not one of
    // the longer limits.
    c.push_back({TRACKER_OP_DIAGNOSTICS_DUMP_IMAGES, 0, 0, none,
                 [](tracker_t* t, Outputs&) { return tracker_diagnostics_dump_images(t, 3, 4); },
                 u32_args({3, 4}), nothing});
    // Only the first 10 bytes of the answer are sent, so the size reported to the callback must
    // come from the reply.
    c.push_back(
        {TRACKER_OP_DIAGNOSTICS_GET_DATA, 0, 0,
         [answer](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_DIAGNOSTICS_GET, W().blob(answer.data(), 10));
         },
         [](tracker_t* t, Outputs& o) { return tracker_diagnostics_get_data(t, 7, data_cb, &o); },
         u32_args({7}),
         [answer](const Outputs& o) {
             EXPECT_EQ(o.blob, std::vector<uint8_t>(answer.begin(), answer.begin() + 10));
         }});

    // ---- power, wake, pause ----
    c.push_back({TRACKER_OP_POWER_SAVE_ACTIVATE, kDefault, 3, none,
                 [](tracker_t* t, Outputs&) { return tracker_power_save_activate(t); }, no_args,
                 nothing});
    // The power-save and remote-wake operations carry no arguments, so activating and deactivating
    // are told apart by the operation alone. All four need version 1.3.
    c.push_back({TRACKER_OP_POWER_SAVE_DEACTIVATE, kDefault, 3, none,
                 [](tracker_t* t, Outputs&) { return tracker_power_save_deactivate(t); }, no_args,
                 nothing});
    c.push_back({TRACKER_OP_REMOTE_WAKE_ACTIVATE, kDefault, 3, none,
                 [](tracker_t* t, Outputs&) { return tracker_remote_wake_activate(t); }, no_args,
                 nothing});
    c.push_back({TRACKER_OP_REMOTE_WAKE_DEACTIVATE, kDefault, 3, none,
                 [](tracker_t* t, Outputs&) { return tracker_remote_wake_deactivate(t); }, no_args,
                 nothing});
    // Pausing sends 1 and resuming sends 0. An argument of the wrong value would ask the device
    // for the opposite.
    c.push_back({TRACKER_OP_PAUSE_DEVICE, kDefault, 4, none,
                 [](tracker_t* t, Outputs&) { return tracker_pause_device(t); }, u32_args({1}),
                 nothing});
    c.push_back({TRACKER_OP_RESUME_DEVICE, kDefault, 4, none,
                 [](tracker_t* t, Outputs&) { return tracker_resume_device(t); }, u32_args({0}),
                 nothing});

    // ---- persistent files ----
    c.push_back({TRACKER_OP_PERSISTENT_FILE_WRITE, kDefault, 4, none,
                 [file](tracker_t* t, Outputs&) {
                     std::vector<uint8_t> copy = file;
                     return tracker_persistent_file_write(t, "f.bin", copy.data(), copy.size());
                 },
                 [file](const kv5_sim_request_t& r) {
                     EXPECT_EQ(r.value_text(0), "f.bin");
                     EXPECT_EQ(r.value_text(1), as_text(file));
                 },
                 nothing});
    c.push_back({TRACKER_OP_PERSISTENT_FILE_READ, kDefault, 4,
                 none,  // reads back what the write before stored
                 [](tracker_t* t, Outputs& o) {
                     return tracker_persistent_file_read(t, "f.bin", data_cb, &o);
                 },
                 text_arg("f.bin"), [file](const Outputs& o) { EXPECT_EQ(o.blob, file); }});
    // Comes after the read, so that the read still finds the file. When the list is run again at
    // another version, the write row stores it anew.
    c.push_back({TRACKER_OP_PERSISTENT_FILE_ERASE, kDefault, 4, none,
                 [](tracker_t* t, Outputs&) { return tracker_persistent_file_erase(t, "f.bin"); },
                 text_arg("f.bin"), nothing});
    // The names come from a canned reply, so f.bin is listed although the row before has just
    // erased it.
    c.push_back(
        {TRACKER_OP_PERSISTENT_FILE_ENUMERATE, kDefault, 4,
         [](kv5_sim_t& s) {
             s.set_reply(KV5_SIM_OP_FILE_LIST, W().string_vector({"f.bin", "g.bin"}));
         },
         [](tracker_t* t, Outputs& o) { return tracker_persistent_file_enumerate(t, text_cb, &o); },
         no_args,
         [](const Outputs& o) {
             EXPECT_EQ(o.texts, (std::vector<std::string>{"f.bin", "g.bin"}));
         }});

    // ---- enabled eye ----
    c.push_back({TRACKER_OP_GET_ENABLED_EYE, kDefault, 7,
                 [](kv5_sim_t& s) { s.set_reply(KV5_SIM_OP_ENABLED_EYE_GET, W().u32(0)); },
                 [](tracker_t* t, Outputs& o) { return tracker_get_enabled_eye(t, &o.eye); },
                 no_args,
                 [](const Outputs& o) { EXPECT_EQ(o.eye, TRACKER_ENABLED_EYE_BOTH); }});  // 0 -> 3
    // RIGHT is sent as 2, the same number that the per-eye calibration call uses for it.
    c.push_back({TRACKER_OP_SET_ENABLED_EYE, kDefault, 7, none,
                 [](tracker_t* t, Outputs&) {
                     return tracker_set_enabled_eye(t, TRACKER_ENABLED_EYE_RIGHT);
                 },
                 u32_args({2}), nothing});
    return c;
}

class TrackerClientOperations : public SimFixture {};

// Each row goes through the same steps: load the reply, reset the outputs, count, call, then check
// the request and the result. The count must be taken before the call, or the new request could
// not be told from older ones.
TEST_F(TrackerClientOperations, EveryOperationSendsItsRequestAndConvertsItsReply) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);  // the simulator agrees on 1.8
    const std::vector<OpCase> cases = all_cases();
    std::set<int> covered;
    // Shared by the rows, which is why reset runs for each of them before the call.
    Outputs out;
    for (const OpCase& c : cases) {
        const tracker_yrb_operation_t& row = tracker_yrb_operations[c.op];
        SCOPED_TRACE(row.name);
        // A set, so two rows for the same operation count once in the total at the end.
        covered.insert(c.op);
        c.arrange(sim_);
        out.reset();
        // Counted for this wire operation only. The count need not start at 0, since connecting or
        // an earlier row may have used the same code.
        const size_t before = sim_.request_count(row.yrb_operation);
        // Ends the whole test on failure. The later checks read the newest request and the
        // outputs, which would belong to some other call if this one had failed.
        ASSERT_EQ(c.call(tracker_, out), TRACKER_ERROR_NO_ERROR);
        const std::vector<kv5_sim_request_t> sent = sim_.requests(row.yrb_operation);
        // Exactly one more, so a request sent twice is caught too. It also guarantees that
        // sent.back() has something to return.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().header.type, static_cast<uint32_t>('Q'));
        // The arguments are meaningful only if the simulator could decode the request, so this
        // stands before the row's own check.
        EXPECT_TRUE(sent.back().decoded);
        c.request(sent.back());
        c.result(out);
    }
    // An operation added to the enumeration without a row in all_cases makes the two numbers
    // differ, so new operations cannot go untested.
    EXPECT_EQ(covered.size(), static_cast<size_t>(TRACKER_OP_COUNT));
}

// Compares two tables and opens no connection, so the create call is not needed here. The other
// tests see only the effects of these values.
TEST_F(TrackerClientOperations, TimeOutClassAndVersionOfEachOperation) {
    const std::vector<OpCase> cases = all_cases();
    for (const OpCase& c : cases) {
        const tracker_yrb_operation_t& row = tracker_yrb_operations[c.op];
        EXPECT_EQ(row.timeout_us, c.timeout_us) << row.name;
        // An operation without a gate must hold 0 and not 0x00010000. One that needs 1.7 must hold
        // 0x00010007.
        EXPECT_EQ(row.min_version, c.minor == 0 ? 0u : 0x00010000u + c.minor) << row.name;
    }
}

// Walks through the versions 1.0 to 1.8 and runs each gated row at each of them. Rows whose
// version is reached must work, which also shows that the gate is not set too high.
TEST_F(TrackerClientOperations, GatedOperationsAreRefusedUnsentBelowTheirVersion) {
    const std::vector<OpCase> cases = all_cases();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    Outputs out;
    for (uint32_t minor = 0; minor <= 8; ++minor) {
        // Set before the reconnect, because the new connection is what makes the tracker take up
        // the new version.
        sim_.set_protocol_versions({0x00010000u + minor});
        ASSERT_EQ(tracker_reconnect(tracker_, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
        for (const OpCase& c : cases) {
            // Rows without a gate behave the same at each version, and the first test already
            // covers them.
            if (c.minor == 0) continue;
            const tracker_yrb_operation_t& row = tracker_yrb_operations[c.op];
            SCOPED_TRACE(std::string(row.name) + " at 1." + std::to_string(minor));
            c.arrange(sim_);
            out.reset();
            // Counts the requests of all operations, not just this one, so a refused call that
            // sent something else first would also be noticed.
            const size_t before = sim_.requests().size();
            const tracker_error_t result = c.call(tracker_, out);
            // At minor 4, an operation that needs 7 is refused, while one that needs exactly 4
            // goes through.
            if (c.minor > minor) {
                EXPECT_EQ(result, TRACKER_ERROR_NOT_SUPPORTED);
                EXPECT_EQ(sim_.requests().size(), before);  // nothing was sent
            } else {
                // The file read succeeds here because the write row needs the same version and
                // comes earlier in the list, so it has already run in this round.
                EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);
                EXPECT_GT(sim_.requests().size(), before);
            }
        }
    }
}

// Fixes two things for callers: which error a bad argument gives, and whether the argument or the
// version is checked first. The error differs between operations, so neither can be derived from a
// general rule.
TEST_F(TrackerClientOperations, NullArgumentsInTheirOrder) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    tracker_t* t = tracker_;
    unsigned int u = 0;
    unsigned char key[TRACKER_CONFIGURATION_KEY_SIZE];
    // Valid data for the rows where something else is wrong. The oversized row passes these 4
    // bytes with a length of 2 to the power of 40, so the call has to be refused on its length
    // before the data is read.
    uint8_t data[4] = {1, 2, 3, 4};
    // The calls run while the array is being filled, one after another in the written order. By
    // the time the loop below starts, it only compares stored results.
    const struct {
        const char* what;
        tracker_error_t result;
        tracker_error_t expected;
    } checks[] = {
        {"get_device_info", tracker_get_device_info(t, nullptr), TRACKER_ERROR_INTERNAL},
        {"get_display_area", tracker_get_display_area(t, nullptr), TRACKER_ERROR_INTERNAL},
        {"set_display_area", tracker_set_display_area(t, nullptr), TRACKER_ERROR_INTERNAL},
        {"get_track_box", tracker_get_track_box(t, nullptr), TRACKER_ERROR_INTERNAL},
        {"get_device_name", tracker_get_device_name(t, nullptr), TRACKER_ERROR_INTERNAL},
        {"set_device_name", tracker_set_device_name(t, nullptr), TRACKER_ERROR_INTERNAL},
        {"get_lowblinkmode", tracker_get_lowblinkmode(t, nullptr), TRACKER_ERROR_INTERNAL},
        {"enumerate_stream_types", tracker_enumerate_stream_types(t, nullptr, nullptr),
         TRACKER_ERROR_INTERNAL},
        {"calibration_retrieve", tracker_calibration_retrieve(t, nullptr, nullptr),
         TRACKER_ERROR_INTERNAL},
        {"calibration_apply", tracker_calibration_apply(t, nullptr, 4), TRACKER_ERROR_INTERNAL},
        {"send_custom_command", tracker_send_custom_command(t, data, 4, nullptr, nullptr),
         TRACKER_ERROR_INTERNAL},
        {"persistent_file_write size 0", tracker_persistent_file_write(t, "f", data, 0),
         TRACKER_ERROR_INTERNAL},
        {"enumerate_frequencies", tracker_enumerate_frequencies(t, nullptr, nullptr),
         TRACKER_ERROR_INVALID_PARAMETER},
        {"enumerate_face_types", tracker_enumerate_face_types(t, nullptr, nullptr),
         TRACKER_ERROR_INVALID_PARAMETER},
        {"get_frequencies", tracker_get_frequencies(t, &u, nullptr),
         TRACKER_ERROR_INVALID_PARAMETER},
        {"get_configuration_key", tracker_get_configuration_key(t, key, nullptr),
         TRACKER_ERROR_INVALID_PARAMETER},
        {"get_enabled_eye", tracker_get_enabled_eye(t, nullptr), TRACKER_ERROR_INVALID_PARAMETER},
        {"get_capabilities", tracker_get_capabilities(t, nullptr), TRACKER_ERROR_INVALID_PARAMETER},
        {"head_pose_start", tracker_head_pose_start(t), TRACKER_ERROR_NOT_SUPPORTED},
        {"head_pose_stop", tracker_head_pose_stop(t), TRACKER_ERROR_NOT_SUPPORTED},
        {"oversized blob", tracker_calibration_apply(t, data, static_cast<size_t>(1) << 40),
         TRACKER_ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : checks) EXPECT_EQ(c.result, c.expected) << c.what;
    // None of them reached the device.
    for (const kv5_sim_request_t& r : sim_.requests()) {
        // The two operations let through belong to the connection that create set up. Anything
        // else would have come from one of the calls above.
        EXPECT_TRUE(r.op() == KV5_SIM_OP_PROTOCOL_VERSION || r.op() == KV5_SIM_OP_CONNECTION)
            << r.op();
    }

    // Which check comes first when both apply, at a version below every gate.
    sim_.set_protocol_versions({0x00010000u});
    // Version 1.0 is below each gate in the table, so from here on a gated call with null
    // arguments has two reasons to fail, and the error shows which was found first.
    ASSERT_EQ(tracker_reconnect(t, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_get_status(t, nullptr), TRACKER_ERROR_NOT_SUPPORTED);  // gate first
    EXPECT_EQ(tracker_get_properties(t, nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_get_geometry_mounting(t, nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    // Several arguments are bad at once, and still the version decides the answer.
    EXPECT_EQ(tracker_send_custom_command(t, nullptr, 0, nullptr, nullptr),
              TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_calibration_add_point_per_eye(t, 0, 0, TRACKER_ENABLED_EYE_LEFT, nullptr),
              TRACKER_ERROR_NOT_SUPPORTED);
    // The file operations do it the other way round: the null name gives the internal error
    // although version 1.0 would refuse the call as well.
    EXPECT_EQ(tracker_persistent_file_read(t, nullptr, nullptr, nullptr),
              TRACKER_ERROR_INTERNAL);  // check first
    EXPECT_EQ(tracker_persistent_file_erase(t, nullptr), TRACKER_ERROR_INTERNAL);
    // These two need 1.7 and also look at the argument first, but with the invalid-parameter
    // error.
    EXPECT_EQ(tracker_get_capabilities(t, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_get_enabled_eye(t, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
}

// Replies can be delivered correctly and still not fit the operation. Such a reply must end in an
// error, and the comparisons show how much of the output may have changed by then.
TEST_F(TrackerClientOperations, RepliesOfTheWrongShapeOrWithBadTextsFail) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    tracker_device_info_t info;
    // Three texts where the operation expects four: serial number, model, generation and firmware
    // version.
    sim_.set_reply(KV5_SIM_OP_DEVICE_INFO, W().string("a").string("b").string("c"));
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_INTERNAL);

    // A bad boolean stops the walk; what was filled before stays.
    tracker_device_properties_t properties;
    // Starts from zero, so a present flag that is still 0 afterwards shows that its key was never
    // reached.
    memset(&properties, 0, sizeof(properties));
    // Key 0 is stored, then "yes" for key 1 is neither "true" nor "false" and ends the walk, so
    // key 3 is not looked at. Callers must therefore not take the structure as complete after an
    // error.
    sim_.set_reply(KV5_SIM_OP_PROPERTIES,
                   W().keyvalue(0, "first").keyvalue(1, "yes").keyvalue(3, "never"));
    EXPECT_EQ(tracker_get_properties(tracker_, &properties), TRACKER_ERROR_INTERNAL);
    EXPECT_STREQ(properties.key0, "first");
    EXPECT_EQ(properties.key0_present, 1u);
    EXPECT_EQ(properties.key3_present, 0u);

    tracker_device_status_t status;
    memset(&status, 0, sizeof(status));
    // A digit is not accepted as a boolean, not even for a lone entry.
    sim_.set_reply(KV5_SIM_OP_STATUS, W().keyvalue(4, "2"));
    EXPECT_EQ(tracker_get_status(tracker_, &status), TRACKER_ERROR_INTERNAL);

    // Calibration eyes go out converted.
    sim_.clear_reply(KV5_SIM_OP_DEVICE_INFO);
    // Each pair is the eye passed in and the number expected on the wire. 1 and 2 pass unchanged,
    // while 0 and 7 name no eye and become 3.
    for (const auto& e : std::vector<std::pair<int, uint32_t>>{{0, 3}, {7, 3}, {1, 1}, {2, 2}}) {
        ASSERT_EQ(
            tracker_calibration_start_ex(tracker_, static_cast<tracker_enabled_eye_t>(e.first)),
            TRACKER_ERROR_NO_ERROR);
        // The request list grows with each round, so back() picks the one just sent.
        EXPECT_EQ(sim_.requests(KV5_SIM_OP_CALIBRATION_START_EYE).back().value_u32(0), e.second)
            << e.first;
    }
}

// No canned reply is set, so the simulator returns what it was given. The pair is swapped on the
// way out and again on the way in. With only one of the swaps in place, 60 and 120 would come back
// as 120 and 60. The table rows fix the order on the wire, which this round trip alone cannot
// show.
TEST_F(TrackerClientOperations, FrequenciesSetAreReadBackUnchanged) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_set_frequencies(tracker_, 60, 120), TRACKER_ERROR_NO_ERROR);
    unsigned int first = 0, second = 0;
    ASSERT_EQ(tracker_get_frequencies(tracker_, &first, &second), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(first, 60u);
    EXPECT_EQ(second, 120u);
}

}  // namespace
}  // namespace tracker_client_test

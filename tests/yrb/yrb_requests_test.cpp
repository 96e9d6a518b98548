// Request builders of the tracker protocol: every builder's packet is read back through
// the input queue field by field, framed through the parser, and refused when the
// buffer is one byte short.
#include "yrb/yrb_requests.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "yrb/yrb_parser.h"
#include "yrb/yrb_queue.h"
#include "yrb_test_util.h"

namespace {

using yrbtest::Bytes;

// One expected payload field. The kind decides which member counts: number for the scalar kinds,
// text for strings and blobs, words for everything built from 32-bit values. ExpectFields switches
// on the same kind to choose the read call.
struct Field {
    enum Kind { U32, F22, F16, Str, Blob, U32Vec, P3, List, Pair } kind;
    double number = 0;
    std::string text;
    std::vector<uint32_t> words;
};

// A double holds every 32-bit integer exactly, so the cast back in ExpectFields loses nothing.
Field U32(uint32_t v) {
    return {Field::U32, double(v), {}, {}};
}
Field F22(double v) {
    return {Field::F22, v, {}, {}};
}
Field F16(double v) {
    return {Field::F16, v, {}, {}};
}
Field Str(std::string s) {
    return {Field::Str, 0, std::move(s), {}};
}
// The text comes from a C string in the table, so expected blob data must not contain a zero byte,
// which would cut it short.
Field Blob(std::string s) {
    return {Field::Blob, 0, std::move(s), {}};
}
Field U32Vec(std::vector<uint32_t> v) {
    return {Field::U32Vec, 0, {}, std::move(v)};
}
// Signed coordinates are kept as their 32-bit patterns: -1 is stored as 0xFFFFFFFF and becomes -1
// again through the int32_t cast when compared.
Field P3(int32_t x, int32_t y, int32_t z) {
    return {Field::P3, 0, {}, {uint32_t(x), uint32_t(y), uint32_t(z)}};
}
Field List(uint32_t count, uint32_t tag) {
    return {Field::List, 0, {}, {count, tag}};
}
Field Pair(uint32_t a, uint32_t b) {
    return {Field::Pair, 0, {}, {a, b}};
}

using Build = std::function<size_t(uint32_t tid, void* buffer, size_t size, yrb_def_t* def)>;

// One request and what it must produce: the fields in wire order, and the value types of its
// reply. An empty reply means that the operation has no definition row, and then the definition
// argument is not examined. The name only labels failures, so two rows may share an operation.
struct Case {
    const char* name;
    uint32_t operation;
    Build build;
    std::vector<Field> fields;
    std::vector<uint32_t> reply;  // value types of the definition row
};

// Whole numbers, so the integer coordinates given to P3 match them exactly. The arrays sit at
// namespace scope, which lets the captureless lambdas of the table use them.
const float kTl[3] = {-1, 2, 3}, kTr[3] = {4, 5, 6}, kBl[3] = {7, 8, 9};
const uint32_t kVersions[9] = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004,
                               0x10005, 0x10006, 0x10007, 0x10008};
const uint32_t kColumns[2] = {1, 5};

// Gives a builder without a definition parameter the common Build signature. The call text is
// pasted into the lambda, so it has to use the parameter names t, b and s, and also d under DEF.
#define NODEF(call) [](uint32_t t, void* b, size_t s, yrb_def_t*) { return call; }
#define DEF(call) [](uint32_t t, void* b, size_t s, yrb_def_t* d) { return call; }

// The expected fields are what goes on the wire, not always the arguments: YRB_STREAM_WEARABLE is
// sent as stream id 1285, the unknown kind 12 as id 0 with an empty column vector, and xconfig_set
// adds an empty list with tag 12345 after its three points. The 0.1f and 0.9f rows widen the float
// rather than writing 0.1, because 0.1f differs from 0.1 by about 1.5e-9, more than the 1e-9 that
// ExpectFields tolerates.
std::vector<Case> Cases() {
    const uint32_t P = YRB_VALUE_POINT3D;
    return {
        {"upgrade_channel_protocol",
         1000,
         DEF(yrb_upgrade_channel_protocol(t, kVersions, 9, b, s, d)),
         {U32Vec(std::vector<uint32_t>(kVersions, kVersions + 9))},
         {1}},
        {"calibration_start", 1010, NODEF(yrb_calibration_start(t, b, s)), {}, {}},
        {"calibration_start_enabled_eye",
         1011,
         NODEF(yrb_calibration_start_enabled_eye(t, 2, b, s)),
         {U32(2)},
         {}},
        {"calibration_stop", 1020, NODEF(yrb_calibration_stop(t, b, s)), {}, {}},
        {"calibration_add_point",
         1030,
         NODEF(yrb_calibration_add_point(t, 0.25f, 0.75f, 3, b, s)),
         {F22(0.25), F22(0.75), U32(3)},
         {}},
        {"calibration_add_point_3d",
         1031,
         NODEF(yrb_calibration_add_point_3d(t, 1, -2, 600, 3, b, s)),
         {F22(1), F22(-2), F22(600), U32(3)},
         {}},
        {"calibration_add_point_per_eye",
         1032,
         DEF(yrb_calibration_add_point_per_eye(t, 0.5f, 0.5f, 1, b, s, d)),
         {F22(0.5), F22(0.5), U32(1)},
         {1}},
        {"calibration_clear", 1060, NODEF(yrb_calibration_clear(t, b, s)), {}, {}},
        {"calibration_calculate_and_set",
         1070,
         NODEF(yrb_calibration_calculate_and_set(t, b, s)),
         {},
         {}},
        {"calibration_calculate_and_set_per_eye",
         1071,
         DEF(yrb_calibration_calculate_and_set_per_eye(t, b, s, d)),
         {},
         {1}},
        {"calibration_remove_point",
         1080,
         NODEF(yrb_calibration_remove_point(t, 0.1f, 0.9f, 2, b, s)),
         {F22(double(0.1f)), F22(double(0.9f)), U32(2)},
         {}},
        {"calibration_remove_point_3d",
         1081,
         NODEF(yrb_calibration_remove_point_3d(t, 1, 2, 3, 3, b, s)),
         {F22(1), F22(2), F22(3), U32(3)},
         {}},
        {"calibration_get_data", 1100, DEF(yrb_calibration_get_data(t, b, s, d)), {}, {13}},
        {"calibration_set_data",
         1110,
         NODEF(yrb_calibration_set_data(t, "calib", 5, b, s)),
         {Blob("calib")},
         {}},
        {"xds_enumerate_stream_types",
         1200,
         DEF(yrb_xds_enumerate_stream_types(t, b, s, d)),
         {},
         {14}},
        {"xds_enumerate_stream_type_columns",
         1210,
         DEF(yrb_xds_enumerate_stream_type_columns(t, YRB_STREAM_WEARABLE, b, s, d)),
         {U32(1285)},
         {15}},
        {"xds_subscribe",
         1220,
         NODEF(yrb_xds_subscribe(t, YRB_STREAM_CUSTOM, kColumns, 2, b, s)),
         {U32(6000), U32Vec({1, 5})},
         {}},
        {"xds_subscribe unknown kind",
         1220,
         NODEF(yrb_xds_subscribe(t, 12, nullptr, 0, b, s)),
         {U32(0), U32Vec({})},
         {}},
        {"xds_unsubscribe",
         1230,
         NODEF(yrb_xds_unsubscribe(t, YRB_STREAM_GAZE, b, s)),
         {U32(1280)},
         {}},
        {"config_get_key",
         1310,
         DEF(yrb_config_get_key(t, "key.name", b, s, d)),
         {Str("key.name")},
         {18}},
        {"config_get_properties", 1330, DEF(yrb_config_get_properties(t, b, s, d)), {}, {21}},
        {"get_capabilities", 1350, DEF(yrb_get_capabilities(t, b, s, d)), {}, {22}},
        {"info_get_head_movement_box",
         1400,
         DEF(yrb_info_get_head_movement_box(t, b, s, d)),
         {},
         {P, P, P, P, P, P, P, P}},
        {"info_get_unit_information",
         1420,
         DEF(yrb_info_get_unit_information(t, b, s, d)),
         {},
         {7, 7, 7, 7}},
        {"xconfig_get", 1430, DEF(yrb_xconfig_get(t, b, s, d)), {}, {P, P, P}},
        {"xconfig_set",
         1440,
         NODEF(yrb_xconfig_set(t, kTl, kTr, kBl, b, s)),
         {P3(-1, 2, 3), P3(4, 5, 6), P3(7, 8, 9), List(0, 12345)},
         {}},
        {"info_xconfig_get_writable",
         1460,
         DEF(yrb_info_xconfig_get_writable(t, b, s, d)),
         {},
         {1}},
        {"lens_configuration_set",
         1470,
         NODEF(yrb_lens_configuration_set(t, kTl, kTr, b, s)),
         {P3(-1, 2, 3), P3(4, 5, 6)},
         {}},
        {"lens_configuration_get", 1480, DEF(yrb_lens_configuration_get(t, b, s, d)), {}, {P, P}},
        {"info_lens_configuration_get_writable",
         1485,
         DEF(yrb_info_lens_configuration_get_writable(t, b, s, d)),
         {},
         {1}},
        {"info_get_status", 1490, DEF(yrb_info_get_status(t, b, s, d)), {}, {21}},
        {"diagnostics_dump_images",
         1500,
         NODEF(yrb_diagnostics_dump_images(t, 4, 9, b, s)),
         {U32(4), U32(9)},
         {}},
        {"diagnostics_get_diag",
         1510,
         DEF(yrb_diagnostics_get_diag(t, 6, b, s, d)),
         {U32(6)},
         {13}},
        {"framerate_get", 1610, DEF(yrb_framerate_get(t, b, s, d)), {}, {5}},
        {"framerate_set", 1620, NODEF(yrb_framerate_set(t, 120.5f, b, s)), {F16(120.5)}, {}},
        {"framerate_enumerate", 1630, DEF(yrb_framerate_enumerate(t, b, s, d)), {}, {6}},
        {"frequencies_get", 1650, DEF(yrb_frequencies_get(t, b, s, d)), {}, {23}},
        {"frequencies_set",
         1660,
         NODEF(yrb_frequencies_set(t, 120, 60, b, s)),
         {Pair(120, 60)},
         {}},
        {"frequencies_enumerate", 1670, DEF(yrb_frequencies_enumerate(t, b, s, d)), {}, {24}},
        {"name_get", 1700, DEF(yrb_name_get(t, b, s, d)), {}, {7}},
        {"name_set", 1710, NODEF(yrb_name_set(t, "tracker one", b, s)), {Str("tracker one")}, {}},
        {"extension_enable", 1800, NODEF(yrb_extension_enable(t, 1, b, s)), {U32(1)}, {}},
        {"extension_enumerate_available",
         1810,
         DEF(yrb_extension_enumerate_available(t, b, s, d)),
         {},
         {20}},
        {"extension_enumerate_enabled",
         1820,
         DEF(yrb_extension_enumerate_enabled(t, b, s, d)),
         {},
         {20}},
        {"lowblinkmode_get", 1920, DEF(yrb_lowblinkmode_get(t, b, s, d)), {}, {1}},
        {"lowblinkmode_set", 1930, NODEF(yrb_lowblinkmode_set(t, 1, b, s)), {U32(1)}, {}},
        {"diode_config_get", 2010, DEF(yrb_diode_config_get(t, b, s, d)), {}, {7}},
        {"diode_config_set",
         2020,
         NODEF(yrb_diode_config_set(t, "bright", b, s)),
         {Str("bright")},
         {}},
        {"diode_config_enumerate", 2030, DEF(yrb_diode_config_enumerate(t, b, s, d)), {}, {8}},
        {"geometry_mounting_get",
         2110,
         DEF(yrb_geometry_mounting_get(t, b, s, d)),
         {},
         {1, 5, 5, P, P}},
        {"power_save_activate", 3000, NODEF(yrb_power_save_activate(t, b, s)), {}, {}},
        {"power_save_deactivate", 3010, NODEF(yrb_power_save_deactivate(t, b, s)), {}, {}},
        {"remote_wake_activate", 3040, NODEF(yrb_remote_wake_activate(t, b, s)), {}, {}},
        {"remote_wake_deactivate", 3050, NODEF(yrb_remote_wake_deactivate(t, b, s)), {}, {}},
        {"persistent_file_list", 3060, DEF(yrb_persistent_file_list(t, b, s, d)), {}, {8}},
        {"persistent_file_write",
         3070,
         NODEF(yrb_persistent_file_write(t, "f.bin", "xyz", 3, b, s)),
         {Str("f.bin"), Blob("xyz")},
         {}},
        {"persistent_file_read",
         3080,
         DEF(yrb_persistent_file_read(t, "f.bin", b, s, d)),
         {Str("f.bin")},
         {7, 13}},
        {"persistent_file_erase",
         3090,
         NODEF(yrb_persistent_file_erase(t, "f.bin", b, s)),
         {Str("f.bin")},
         {}},
        {"set_tracker_pause_state",
         3100,
         NODEF(yrb_set_tracker_pause_state(t, 1, b, s)),
         {U32(1)},
         {}},
        {"combined_gaze_eye_selection_set",
         3160,
         NODEF(yrb_combined_gaze_eye_selection_set(t, 3, b, s)),
         {U32(3)},
         {}},
        {"combined_gaze_eye_selection_get",
         3170,
         DEF(yrb_combined_gaze_eye_selection_get(t, b, s, d)),
         {},
         {1}},
        {"face_type_get", 3300, DEF(yrb_face_type_get(t, b, s, d)), {}, {7}},
        {"face_type_set", 3310, NODEF(yrb_face_type_set(t, "adult", b, s)), {Str("adult")}, {}},
        {"face_type_enumerate", 3320, DEF(yrb_face_type_enumerate(t, b, s, d)), {}, {8}},
        {"custom_command",
         5000,
         DEF(yrb_custom_command(t, "\x01\x02", 2, b, s, d)),
         {Blob("\x01\x02")},
         {13}},
    };
}

// Reads the payload from front to back, each call moving the queue to the next field, so the order
// of the list is part of the check. A failed ASSERT leaves only this function; the calling test
// carries on with its remaining checks for the row.
void ExpectFields(etp_ipq_t* q, const std::vector<Field>& fields, const char* name) {
    for (const Field& f : fields) {
        switch (f.kind) {
            case Field::U32: {
                uint32_t v = 0;
                ASSERT_EQ(etp_ipq_read_u32(q, &v), 0) << name;
                EXPECT_EQ(v, uint32_t(f.number)) << name;
                break;
            }
            case Field::F22: {
                double v = 0;
                ASSERT_EQ(etp_ipq_read_f22x42(q, &v), 0) << name;
                // The tolerance leaves room for the rounding of the fixed-point conversion.
                EXPECT_NEAR(v, f.number, 1e-9) << name;
                break;
            }
            case Field::F16: {
                float v = 0;
                ASSERT_EQ(etp_ipq_read_f16x16(q, &v), 0) << name;
                // Compared exactly, so table values need a short binary fraction. 120.5 qualifies,
                // since its fraction is one half; 0.1 would not.
                EXPECT_EQ(double(v), f.number) << name;
                break;
            }
            case Field::Str: {
                const char* s = nullptr;
                ASSERT_EQ(etp_ipq_read_string(q, &s), 0) << name;
                EXPECT_EQ(std::string(s), f.text) << name;
                break;
            }
            case Field::Blob: {
                const uint8_t* p = nullptr;
                uint32_t n = 0;
                ASSERT_EQ(etp_ipq_read_blob(q, &p, &n), 0) << name;
                // Built from pointer and length, because a blob carries no terminator to stop at.
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), f.text) << name;
                break;
            }
            case Field::U32Vec: {
                // Room for 16 words, passed to the read call as its capacity; the longest vector
                // in the table has 9.
                uint32_t v[16];
                uint32_t n = 0;
                ASSERT_EQ(etp_ipq_read_u32_arr(q, v, &n, 16), 0) << name;
                EXPECT_EQ(std::vector<uint32_t>(v, v + n), f.words) << name;
                break;
            }
            case Field::P3: {
                yrb_point3d_t p;
                ASSERT_EQ(etp_ipq_read_point3d(q, &p), 0) << name;
                EXPECT_EQ(p.x, double(int32_t(f.words[0]))) << name;
                EXPECT_EQ(p.z, double(int32_t(f.words[2]))) << name;
                break;
            }
            case Field::List: {
                yrb_list_t l;
                ASSERT_EQ(etp_ipq_read_list(q, &l), 0) << name;
                EXPECT_EQ(l.count, f.words[0]) << name;
                EXPECT_EQ(l.tag, f.words[1]) << name;
                break;
            }
            case Field::Pair: {
                yrb_u32_pair_t p;
                ASSERT_EQ(etp_ipq_read_u32_pair(q, &p), 0) << name;
                EXPECT_EQ(p.first, f.words[0]) << name;
                EXPECT_EQ(p.second, f.words[1]) << name;
                break;
            }
        }
    }
    // Without this, a builder that appended an extra field would pass, since the loop stops after
    // the expected ones.
    EXPECT_EQ(etp_ipq_readable(q), 0u) << name << ": bytes left after the last field";
}

// Runs each row through several independent checks: decoding by the input queue, comparison of the
// definition, framing by the parser, and a retry with too little room. A new row in Cases gets all
// of them without further code.
TEST(YrbRequests, EveryBuilderRoundTrips) {
    uint32_t tid = 100;
    for (const Case& c : Cases()) {
        // Every row has its own transaction id, starting at 101, so a builder that ignored the
        // argument would be caught.
        ++tid;
        Bytes buffer(512);
        yrb_response_definition_t def;
        // The pattern exposes a builder that reports success without filling the definition: the
        // count would then read as 0xEEEEEEEE, a negative number that matches no reply.
        memset(&def, 0xEE, sizeof(def));
        const size_t n = c.build(tid, buffer.data(), buffer.size(), &def);
        ASSERT_GE(n, ETP_HEADER_SIZE) << c.name;
        // Cut to the returned length, so that the parser below is fed the packet and no trailing
        // zeros.
        buffer.resize(n);

        etp_ipq_t q;
        // No allocator is set, and none is needed: a packet from a 512-byte buffer has at most 488
        // payload bytes, well below the 1024 above which a block is taken.
        ASSERT_EQ(etp_ipq_init(&q, 4096), 0);
        etp_ipq_append(&q, buffer.data(), static_cast<uint32_t>(n));
        ASSERT_EQ(etp_ipq_process(&q), ETP_IPQ_COMPLETE) << c.name;
        // Nothing may be left behind the packet, so the length in the header cannot be smaller
        // than what the builder reported.
        EXPECT_EQ(q.remaining, 0u) << c.name;
        const etp_header_t* h = etp_ipq_header(&q);
        EXPECT_EQ(h->type, uint32_t('Q')) << c.name;
        EXPECT_EQ(h->transaction_id, tid) << c.name;
        EXPECT_EQ(h->reserved, 0u) << c.name;
        EXPECT_EQ(h->operation, c.operation) << c.name;
        EXPECT_EQ(h->status, 0u) << c.name;
        // For a single u32 field this is 11 + 24 = 35.
        EXPECT_EQ(h->payload_length + ETP_HEADER_SIZE, n) << c.name;
        ExpectFields(&q, c.fields, c.name);
        etp_ipq_release(&q);

        // The definition handed out matches the row that the parser decodes replies with.
        if (!c.reply.empty()) {
            ASSERT_EQ(def.count, int32_t(c.reply.size())) << c.name;
            EXPECT_EQ(std::vector<uint32_t>(def.types, def.types + def.count), c.reply) << c.name;
        }
        yrb_response_definition_t row;
        // The return value is ignored because operations without a reply yield -1. The count still
        // has to be 0 for them, which the comparison with an empty reply covers.
        yrb_response_definition(c.operation, &row);
        EXPECT_EQ(row.count, int32_t(c.reply.size())) << c.name;

        // The parser frames it as exactly one packet (a request, which it does not deliver).
        yrbtest::Parser parser;
        // Feed leaves out the final NEED_MORE_DATA, so a vector of one element means that the
        // packet gave a single result and the parser then wanted more input.
        EXPECT_EQ(parser.Feed(buffer), std::vector<yrb_parser_error_t>{YRB_PARSER_ERROR_UNKNOWN})
            << c.name;

        // One byte short: refused, never a partial length.
        Bytes small(n - 1);
        // The definition pointer is null here, and a header-only request gets 23 bytes, less than
        // the header itself.
        EXPECT_EQ(c.build(tid, small.data(), small.size(), nullptr), 0u) << c.name;
    }
}

// Acceptance does not simply grow with the buffer: a header-only request fits in 24 bytes but is
// refused with 25, because the output queue takes no buffer that holds half of the lead bytes.
// Callers should pass at least 26 or exactly 24.
TEST(YrbRequests, SizesOfTheSpecialCases) {
    uint8_t buffer[128];
    EXPECT_EQ(yrb_calibration_start(1, buffer, 24), 24u);
    EXPECT_EQ(yrb_calibration_start(1, buffer, 23), 0u);
    EXPECT_EQ(yrb_calibration_start(1, buffer, 25), 0u);
    EXPECT_EQ(yrb_calibration_start(1, nullptr, 64), 0u);
    const size_t n = yrb_upgrade_channel_protocol(1, kVersions, 9, buffer, sizeof(buffer), nullptr);
    // 24 of header, 2 of lead, 9 in front of the vector and 9 * 4 = 36 of words make 71. The null
    // definition pointer shows that callers may decline the definition.
    EXPECT_EQ(n, 71u);
    // The payload is 71 - 24 = 47, which fits in the low byte of the length word.
    EXPECT_EQ(buffer[23], 47);
}

// A refusal is reported as length 0, the same result as for a buffer that is too small, so callers
// cannot tell the two apart by the return value.
TEST(YrbRequests, UnusableArgumentsAreRefused) {
    uint8_t buffer[256];
    EXPECT_EQ(yrb_name_set(1, nullptr, buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(yrb_config_get_key(1, nullptr, buffer, sizeof(buffer), nullptr), 0u);
    // Null data with a length would announce bytes that are never written.
    EXPECT_EQ(yrb_custom_command(1, nullptr, 4, buffer, sizeof(buffer), nullptr), 0u);
    EXPECT_EQ(yrb_calibration_set_data(1, nullptr, 4, buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(yrb_persistent_file_write(1, "f", nullptr, 4, buffer, sizeof(buffer)), 0u);
    // One missing point is enough to refuse the request, even though the other two are valid.
    EXPECT_EQ(yrb_xconfig_set(1, kTl, nullptr, kBl, buffer, sizeof(buffer)), 0u);
    // Null is acceptable when the length is 0, since there are no bytes to read.
    EXPECT_GT(yrb_custom_command(1, nullptr, 0, buffer, sizeof(buffer), nullptr), 0u);
}

// Covers the lookups directly, including operations that the builder table does not reach.
TEST(YrbRequests, DefinitionsAndStreamIds) {
    yrb_response_definition_t def;
    EXPECT_EQ(yrb_response_definition(1010, &def), -1);
    // A failed lookup still writes the count. The structure is uninitialised before the first
    // call, so callers may rely on 0 after -1.
    EXPECT_EQ(def.count, 0);
    EXPECT_EQ(yrb_response_definition(3070, &def), -1);
    EXPECT_EQ(def.count, 0);
    // Pairs of operation and expected number of values. None of these operations has a request in
    // Cases, so this is where their rows get checked.
    const uint32_t notification_rows[][2] = {{1450, 3}, {1640, 1}, {1680, 1}, {3110, 1}, {3180, 1},
                                             {3200, 1}, {3210, 1}, {3220, 1}, {3330, 1}};
    for (const auto& row : notification_rows) {
        ASSERT_EQ(yrb_response_definition(row[0], &def), 0) << row[0];
        EXPECT_EQ(def.count, int32_t(row[1])) << row[0];
    }
    // Indexed by kind. The ids do not follow the order of the kinds: 7 gives 1290, 8 gives 6000,
    // and 9 goes back to 1286, so the mapping cannot be replaced by adding an offset.
    const uint32_t ids[] = {0, 1280, 1281, 1282, 1283, 1284, 1285, 1290, 6000, 1286, 1287, 1288};
    for (uint32_t kind = 0; kind < 12; ++kind) {
        EXPECT_EQ(yrb_stream_id_from_kind(kind), ids[kind]);
        // Kind 0 maps to id 0, which is also the answer for an unknown kind, so it is left out of
        // the reverse check.
        if (kind != 0) {
            EXPECT_EQ(yrb_stream_kind_from_id(ids[kind]), kind);
        }
    }
    // 12 is the first value past the known kinds. Both directions answer 0 for input they do not
    // know, which is why the subscribe row with kind 12 expects stream id 0.
    EXPECT_EQ(yrb_stream_id_from_kind(12), 0u);
    EXPECT_EQ(yrb_stream_kind_from_id(4242), 0u);
}

}  // namespace

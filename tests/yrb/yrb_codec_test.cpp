// Serial buffer, typed fields and nodes of the tracker protocol.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "yrb/yrb_fields.h"
#include "yrb/yrb_nodes.h"
#include "yrb/yrb_serial_buffer.h"
#include "yrb_test_util.h"

namespace {

using yrbtest::Bytes;
using yrbtest::Hex;

// Checks the byte layout and the refusal rules of the tracker protocol's serial buffer, of the
// typed fields built on it and of the nodes built from fields. A test typically encodes into a
// Writer, compares its bytes or hands them to a Reader, and decodes them in the same order.
// Hand-written bytes take the Writer's place where an encoder would not produce the wanted input.
// Calls return 0 on success and -1 on refusal, and the remaining readable count shows how much a
// call consumed. Decoded strings and blobs point into the Reader's own bytes, so the Reader has to
// outlive them.
struct Writer {
    uint8_t data[4096];
    sbuff_t b;
    // A smaller capacity makes the buffer refuse writes early while the array behind it stays at
    // 4096 bytes, which is therefore the largest value to pass.
    Writer(uint32_t capacity = sizeof(data)) { sbuff_init_wr(&b, data, capacity); }
    // Copies just the written part; the array is not cleared, so bytes past the readable count are
    // indeterminate. The range starts at the array's beginning, so it is correct only while
    // nothing has been read from this buffer.
    Bytes bytes() const { return Bytes(data, data + b.readable); }
};

// Owns a mutable copy of the input, because string decoding rewrites the bytes it reads. The
// buffer points into that copy, so copying a Reader would leave the new buffer aimed at the old
// object's bytes.
struct Reader {
    Bytes data;
    sbuff_t b;
    explicit Reader(Bytes bytes) : data(std::move(bytes)) {
        sbuff_init_rd(&b, data.data(), static_cast<uint32_t>(data.size()));
    }
};

TEST(YrbSerialBuffer, FixedPointBytes) {
    Writer w;
    ASSERT_EQ(sbuff_write_fixed16x16(&w.b, 1.5f), 0);
    ASSERT_EQ(sbuff_write_fixed16x16(&w.b, -1.5f), 0);
    ASSERT_EQ(sbuff_write_fixed22x42(&w.b, 1.0), 0);
    // Values are big-endian two's complement. 1.5 * 65536 is 0x00018000 and -1.5 * 65536 is
    // 0xFFFE8000; 1.0 with 42 fraction bits is 2^42, which puts 0x04 in the third of eight bytes.
    EXPECT_EQ(w.bytes(),
              Hex({0x00, 0x01, 0x80, 0x00, 0xFF, 0xFE, 0x80, 0x00, 0, 0, 0x04, 0, 0, 0, 0, 0}));
    Reader r(w.bytes());
    float f = 0;
    double d = 0;
    ASSERT_EQ(sbuff_read_fixed16x16(&r.b, &f), 0);
    EXPECT_EQ(f, 1.5f);
    ASSERT_EQ(sbuff_read_fixed16x16(&r.b, &f), 0);
    EXPECT_EQ(f, -1.5f);
    ASSERT_EQ(sbuff_read_fixed22x42(&r.b, &d), 0);
    EXPECT_EQ(d, 1.0);
}

// The 16.16 range ends near 32768 and the 22.42 range near 2097152. Values beyond them clamp to
// the nearest integer limit, infinity included, and NaN has no nearest limit, so it becomes 0.
TEST(YrbSerialBuffer, OutOfRangeFloatsSaturateInsteadOfOverflowing) {
    EXPECT_EQ(yrb_float_to_fixed16x16(1e10f), INT32_MAX);
    EXPECT_EQ(yrb_float_to_fixed16x16(-1e10f), INT32_MIN);
    EXPECT_EQ(yrb_float_to_fixed16x16(NAN), 0);
    // -0.00001 * 65536 is about -0.66, so rounding down would give -1 here.
    EXPECT_EQ(yrb_float_to_fixed16x16(-0.00001f), 0);  // truncated toward zero
    EXPECT_EQ(yrb_double_to_fixed22x42(1e300), INT64_MAX);
    EXPECT_EQ(yrb_double_to_fixed22x42(-INFINITY), INT64_MIN);
    EXPECT_EQ(yrb_double_to_fixed22x42(NAN), 0);
}

TEST(YrbSerialBuffer, ShortBufferLeavesItUnchanged) {
    Writer w(3);
    // Four bytes do not fit into three, and a refused write must leave both the free count and the
    // write position alone so that the caller can still use the buffer.
    EXPECT_EQ(sbuff_write_u32(&w.b, 7), -1);
    EXPECT_EQ(w.b.free, 3u);
    EXPECT_EQ(w.b.write_pos, 0u);
    Reader r(Hex({1, 2, 3, 4, 5, 6, 7}));
    uint64_t v = 0;
    EXPECT_EQ(sbuff_read_u64(&r.b, &v), -1);
    EXPECT_EQ(r.b.readable, 7u);
    uint8_t out[16];
    uint32_t got = 0;
    // Unlike the fixed-size reads, a raw data read accepts a short buffer: 16 bytes are asked for,
    // the 7 present are delivered, and the count reports the difference.
    EXPECT_EQ(sbuff_read_data(&r.b, out, &got, 16), 0);
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(r.b.readable, 0u);
}

TEST(YrbFields, StringIsDecodedInPlaceBeforeItsLetters) {
    Writer w;
    ASSERT_EQ(field_encode_string(&w.b, "abc"), 0);
    // A field is one type byte, a four-byte length and the payload. For a string the payload is a
    // four-byte count plus the letters, without a terminator, so the length is 4 + 3 = 7.
    EXPECT_EQ(w.bytes(), Hex({0x14, 0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 'c'}));
    Reader r(w.bytes());
    const char* s = nullptr;
    ASSERT_EQ(field_decode_string(&r.b, &s), 0);
    // The letters start at offset 9 but the result points at offset 8: they move down one byte,
    // over the last byte of the count, which frees offset 11 for the terminating zero. The same
    // string field therefore cannot be decoded twice from the same bytes.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(s), r.data.data() + 8);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(r.b.readable, 0u);
}

TEST(YrbFields, MalformedFieldsAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
        int (*decode)(sbuff_t*);
    };
    // The lambdas capture nothing, so they convert to the plain function pointer in Case and give
    // decoders with different outputs one signature.
    auto u32 = [](sbuff_t* b) {
        uint32_t v;
        return field_decode_u32(b, &v);
    };
    auto str = [](sbuff_t* b) {
        const char* s;
        return field_decode_string(b, &s);
    };
    auto blob = [](sbuff_t* b) {
        const uint8_t* p;
        uint32_t n;
        return field_decode_blob(b, &p, &n);
    };
    auto vec = [](sbuff_t* b) {
        uint32_t v[4];
        uint32_t n;
        return field_decode_u32_vector(b, v, &n, 4);
    };
    auto svec = [](sbuff_t* b) {
        const char* v[4];
        uint32_t n;
        return field_decode_string_vector(b, v, &n, 4);
    };
    // The type byte is right in each case, so the refusal has to come from the length or count.
    // Counted fields must agree with both: one u32 element needs length 4 + 1 * 4 = 8, so 12 is
    // refused. A count of 2^32-1 needs 2^34 bytes, which wraps to 0 in 32-bit arithmetic. In the
    // element case, length 9 leaves one byte for five letters, although all five are in the
    // buffer.
    const Case cases[] = {
        {"u32 with length 8", Hex({2, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2}), u32},
        {"u32 cut short", Hex({2, 0, 0, 0, 4, 0, 0}), u32},
        {"string count beyond data", Hex({20, 0, 0, 0, 7, 0, 0, 0, 9, 'a', 'b', 'c'}), str},
        {"string length disagrees with count", Hex({20, 0, 0, 0, 9, 0, 0, 0, 3, 'a', 'b', 'c'}),
         str},
        {"string length below its count word", Hex({20, 0, 0, 0, 0, 0, 0, 0, 0}), str},
        {"blob count beyond data", Hex({21, 0, 0, 0, 0x10, 0, 0xFF, 0xFF, 0xFF, 1}), blob},
        {"vector count of 2^32-1", Hex({23, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}), vec},
        {"vector length disagrees", Hex({23, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 1}), vec},
        {"string vector element past its length",
         Hex({26, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'}), svec},
        {"string vector with bytes left over", Hex({26, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0}), svec},
    };
    for (const Case& c : cases) {
        Reader r(c.bytes);
        // Keeps decoder messages out of the test log. The capture has to be closed in each round,
        // since googletest allows one standard output capture at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.decode(&r.b), -1) << c.name;
        testing::internal::GetCapturedStdout();
    }
}

TEST(YrbFields, WrongTypeNamesBothTypesOnStandardOutput) {
    Writer w;
    field_encode_s32(&w.b, -4);
    Reader r(w.bytes());
    uint32_t v = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(field_decode_u32(&r.b, &v), -1);
    // The whole text is compared, line break included, so rewording the message breaks this test.
    // Type 2 is the unsigned and type 1 the signed 32-bit field.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "E: Expected field type 2, but got 1\n");
}

TEST(YrbFields, VectorsKeepUpToCapacityAndConsumeTheRest) {
    const uint32_t values[5] = {1, 2, 3, 4, 5};
    const char* strings[5] = {"a", "bb", "", "dddd", "e"};
    Writer w;
    ASSERT_EQ(field_encode_u32_vector(&w.b, values, 5), 0);
    ASSERT_EQ(field_encode_string_vector(&w.b, strings, 5), 0);
    ASSERT_EQ(field_encode_u32(&w.b, 99), 0);
    Reader r(w.bytes());
    uint32_t out[3] = {};
    uint32_t n = 0;
    // With room for three of five numbers the call still succeeds, reports 3 and steps over the
    // other two; otherwise the string vector behind it could not be decoded.
    ASSERT_EQ(field_decode_u32_vector(&r.b, out, &n, 3), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[2], 3u);
    const char* sout[5] = {};
    // Copies the read position but not the bytes. The second decode below works on the same
    // memory, so the refused one must not have moved any letters yet. String vectors fail when the
    // capacity is too small, where number vectors truncate.
    sbuff_t copy = r.b;
    EXPECT_EQ(field_decode_string_vector(&copy, sout, &n, 3), -1);
    ASSERT_EQ(field_decode_string_vector(&r.b, sout, &n, 5), 0);
    ASSERT_EQ(n, 5u);
    EXPECT_STREQ(sout[1], "bb");
    EXPECT_STREQ(sout[2], "");
    EXPECT_STREQ(sout[3], "dddd");
    uint32_t last = 0;
    ASSERT_EQ(field_decode_u32(&r.b, &last), 0);
    EXPECT_EQ(last, 99u);

    Writer empty;
    // A null array is accepted with a count of zero; the field then holds just the count word,
    // giving length 4.
    ASSERT_EQ(field_encode_string_vector(&empty.b, nullptr, 0), 0);
    EXPECT_EQ(empty.bytes(), Hex({26, 0, 0, 0, 4, 0, 0, 0, 0}));
}

TEST(YrbFields, BlobAndFloatVectorsRoundTrip) {
    const uint8_t bytes[3] = {9, 8, 7};
    // The fractions are exact in fixed point (-2.25 is a multiple of 2^-16, 1/1024 of 2^-42),
    // which is why the results can be compared with plain equality.
    const float floats[2] = {0.5f, -2.25f};
    const double doubles[2] = {1.0 / 1024, -3.5};
    const int32_t ints[2] = {-1, 7};
    Writer w;
    ASSERT_EQ(field_encode_blob(&w.b, bytes, 3), 0);
    ASSERT_EQ(field_encode_fixed16x16_vector(&w.b, floats, 2), 0);
    ASSERT_EQ(field_encode_fixed22x42_vector(&w.b, doubles, 2), 0);
    ASSERT_EQ(field_encode_s32_vector(&w.b, ints, 2), 0);
    ASSERT_EQ(field_encode_s64(&w.b, -5), 0);
    ASSERT_EQ(field_encode_u64(&w.b, 1ull << 40), 0);
    Reader r(w.bytes());
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(field_decode_blob(&r.b, &p, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(p[2], 7);
    float fo[2];
    double dout[2];
    int32_t io[2];
    ASSERT_EQ(field_decode_fixed16x16_vector(&r.b, fo, &n, 2), 0);
    EXPECT_EQ(fo[1], -2.25f);
    ASSERT_EQ(field_decode_fixed22x42_vector(&r.b, dout, &n, 2), 0);
    EXPECT_EQ(dout[0], 1.0 / 1024);
    ASSERT_EQ(field_decode_s32_vector(&r.b, io, &n, 2), 0);
    EXPECT_EQ(io[0], -1);
    int64_t s64 = 0;
    uint64_t u64 = 0;
    ASSERT_EQ(field_decode_s64(&r.b, &s64), 0);
    ASSERT_EQ(field_decode_u64(&r.b, &u64), 0);
    EXPECT_EQ(s64, -5);
    EXPECT_EQ(u64, 1ull << 40);
}

TEST(YrbFields, EncodersWriteNothingWhenTheFieldDoesNotFit) {
    // The string field needs 1 + 4 + 4 + 3 = 12 bytes, one more than there is. A u32 field takes
    // 9, so the first fits only if the failed string left nothing behind, and the second finds 2
    // bytes free.
    Writer w(11);
    EXPECT_EQ(field_encode_string(&w.b, "abc"), -1);
    EXPECT_EQ(w.b.readable, 0u);
    EXPECT_EQ(field_encode_u32(&w.b, 1), 0);
    EXPECT_EQ(field_encode_u32(&w.b, 1), -1);
    EXPECT_EQ(w.b.readable, 9u);
}

TEST(YrbFields, PeekNeedsMoreThanEightBytes) {
    Writer w;
    tree_encode_list(&w.b, 3, 1);
    Bytes all = w.bytes();
    Reader eight(Bytes(all.begin(), all.begin() + 8));
    // Left uninitialised on purpose of the check below: a failed peek must itself set the type to
    // 0.
    yrb_field_info_t info;
    EXPECT_EQ(field_peek_next(&eight.b, &info), -1);
    EXPECT_EQ(info.type, 0u);
    Reader nine(Bytes(all.begin(), all.begin() + 9));
    ASSERT_EQ(field_peek_next(&nine.b, &info), 0);
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(info.node_id, 256u);
    // A list prolog counts the tag field as a child, so three entries give 3 + 1 = 4. Peeking
    // consumes nothing, hence all nine bytes are still readable afterwards.
    EXPECT_EQ(info.child_count, 4u);
    EXPECT_EQ(nine.b.readable, 9u);
}

TEST(YrbNodes, EveryNodeRoundTrips) {
    Writer w;
    const yrb_point2d_t p2 = {1.5, -2.0};
    const yrb_point3d_t p3 = {0.25, 100.0, -7.0};
    const yrb_point3d_f_t p3f = {1.0f, 2.0f, -0.5f};
    const yrb_u32_pair_t pair = {120, 60};
    const yrb_keyvaluepair_t kv = {7, "true"};
    const yrb_extension_t ext = {1, 2, 3, "ext"};
    const yrb_xds_stcol_t stcol = {4, 5, 6, "col", "desc"};
    const yrb_xds_sttype_t sttype = {1280, 9, "gaze", "data"};
    const yrb_led_conf_t led = {{1, 2, 3}, 0.75f};
    const yrb_region_group_conf_t region = {11, 1.5f, -1.5f, {1, 2, 3, 4, 5, 6}};
    ASSERT_EQ(tree_encode_point2d(&w.b, &p2), 0);
    ASSERT_EQ(tree_encode_point3d(&w.b, &p3), 0);
    ASSERT_EQ(tree_encode_point3d_f(&w.b, &p3f), 0);
    ASSERT_EQ(tree_encode_u32_pair(&w.b, &pair), 0);
    ASSERT_EQ(tree_encode_keyvaluepair(&w.b, &kv), 0);
    ASSERT_EQ(tree_encode_extension(&w.b, &ext), 0);
    ASSERT_EQ(tree_encode_xds_stcol(&w.b, &stcol), 0);
    ASSERT_EQ(tree_encode_xds_sttype(&w.b, &sttype), 0);
    ASSERT_EQ(tree_encode_led_conf(&w.b, &led), 0);
    ASSERT_EQ(tree_encode_region_group_conf(&w.b, &region), 0);
    ASSERT_EQ(tree_encode_xds_row(&w.b, 1), 0);
    ASSERT_EQ(tree_encode_xds_column(&w.b, 17), 0);
    // A plain field behind the last node: it decodes correctly, and the buffer ends up empty, only
    // if the nodes before it consumed exactly their own bytes.
    ASSERT_EQ(field_encode_u32(&w.b, 4), 0);

    Reader r(w.bytes());
    yrb_point2d_t o2;
    yrb_point3d_t o3;
    yrb_point3d_f_t o3f;
    yrb_u32_pair_t opair;
    yrb_keyvaluepair_t okv;
    yrb_extension_t oext;
    yrb_xds_stcol_t ostcol;
    yrb_xds_sttype_t osttype;
    yrb_led_conf_t oled;
    yrb_region_group_conf_t oregion;
    uint32_t columns = 0, column = 0, value = 0;
    // The decode order must repeat the encode order above, because each call expects its own node
    // at the current position.
    ASSERT_EQ(tree_decode_point2d(&r.b, &o2), 0);
    EXPECT_EQ(o2.y, -2.0);
    ASSERT_EQ(tree_decode_point3d(&r.b, &o3), 0);
    EXPECT_EQ(o3.y, 100.0);
    ASSERT_EQ(tree_decode_point3d_f(&r.b, &o3f), 0);
    EXPECT_EQ(o3f.z, -0.5f);
    ASSERT_EQ(tree_decode_u32_pair(&r.b, &opair), 0);
    EXPECT_EQ(opair.first, 120u);
    ASSERT_EQ(tree_decode_keyvaluepair(&r.b, &okv), 0);
    EXPECT_STREQ(okv.value, "true");
    ASSERT_EQ(tree_decode_extension(&r.b, &oext), 0);
    EXPECT_STREQ(oext.name, "ext");
    EXPECT_EQ(oext.third_word, 3u);
    ASSERT_EQ(tree_decode_xds_stcol(&r.b, &ostcol), 0);
    EXPECT_STREQ(ostcol.second_name, "desc");
    EXPECT_EQ(ostcol.third_word, 6u);
    ASSERT_EQ(tree_decode_xds_sttype(&r.b, &osttype), 0);
    EXPECT_EQ(osttype.stream_id, 1280u);
    EXPECT_STREQ(osttype.first_name, "gaze");
    ASSERT_EQ(tree_decode_led_conf(&r.b, &oled), 0);
    EXPECT_EQ(oled.value, 0.75f);
    ASSERT_EQ(tree_decode_region_group_conf(&r.b, &oregion), 0);
    EXPECT_EQ(oregion.third, -1.5f);
    EXPECT_EQ(oregion.words[5], 6u);
    ASSERT_EQ(tree_decode_xds_row(&r.b, &columns), 0);
    ASSERT_EQ(tree_decode_xds_column(&r.b, &column), 0);
    ASSERT_EQ(field_decode_u32(&r.b, &value), 0);
    EXPECT_EQ(columns, 1u);
    EXPECT_EQ(column, 17u);
    EXPECT_EQ(r.b.readable, 0u);
}

TEST(YrbNodes, ListProlog) {
    Writer w;
    ASSERT_EQ(tree_encode_list(&w.b, 0, 12345), 0);
    // The prolog value holds the child count in its upper 16 bits and the node id in the lower 16:
    // 0x0001 for the tag alone, then 0x0100. The tag follows as an ordinary u32 field, 12345 being
    // 0x3039.
    EXPECT_EQ(w.bytes(),
              Hex({5, 0, 0, 0, 4, 0x00, 0x01, 0x01, 0x00, 2, 0, 0, 0, 4, 0, 0, 0x30, 0x39}));
    Reader r(w.bytes());
    yrb_list_t list;
    ASSERT_EQ(tree_decode_list(&r.b, &list), 0);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.tag, 12345u);
    // Zero children would leave no room for the tag, and taking 1 off the count would wrap, so the
    // prolog is refused even though a tag field follows.
    Reader zero(Hex({5, 0, 0, 0, 4, 0x00, 0x00, 0x01, 0x00, 2, 0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(tree_decode_list(&zero.b, &list), -1);
    Writer big;
    EXPECT_EQ(tree_encode_list(&big.b, YRB_PROLOG_MAX_COUNT, 0), -1);  // count + 1 does not fit
}

TEST(YrbNodes, ExactNodesRefuseAnotherCount) {
    // A point2d prolog claiming three children.
    Writer w;
    field_encode_prolog(&w.b, YRB_PROLOG(YRB_NODE_POINT2D, 3));
    field_encode_fixed22x42(&w.b, 1);
    field_encode_fixed22x42(&w.b, 2);
    Reader r(w.bytes());
    yrb_point2d_t p;
    // Both coordinates are present and well formed, so nothing but the child count in the prolog
    // can cause this refusal.
    EXPECT_EQ(tree_decode_point2d(&r.b, &p), -1);
}

TEST(YrbNodes, ConfigurationKeyValues) {
    yrb_confkey_t keys[5] = {};
    const char* names[5] = {"none", "u", "s", "d", "str"};
    for (int i = 0; i < 5; ++i) {
        keys[i].name = names[i];
        keys[i].words[0] = i;
        // The kind decides which value is encoded: 0 none, 1 unsigned, 2 signed, 3 double, 4
        // string. The decoder recovers it from the field it finds.
        keys[i].value_kind = i;
    }
    keys[1].value.u32 = 42;
    keys[2].value.s32 = -42;
    keys[3].value.f64 = 0.5;
    keys[4].value.str = "hello";
    Writer w;
    for (const yrb_confkey_t& k : keys) ASSERT_EQ(tree_encode_confkey(&w.b, &k), 0);
    Reader r(w.bytes());
    yrb_confkey_t out[5];
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(tree_decode_confkey(&r.b, &out[i]), 0) << i;
        EXPECT_EQ(out[i].value_kind, static_cast<uint32_t>(i));
        EXPECT_STREQ(out[i].name, names[i]);
    }
    EXPECT_EQ(out[1].value.u32, 42u);
    EXPECT_EQ(out[2].value.s32, -42);
    EXPECT_EQ(out[3].value.f64, 0.5);
    EXPECT_STREQ(out[4].value.str, "hello");

    yrb_confkey_t bad = keys[1];
    // 5 is the first kind without an encoding.
    bad.value_kind = 5;
    Writer wb;
    EXPECT_EQ(tree_encode_confkey(&wb.b, &bad), -1);
}

// Builds the four fixed children of a configuration key: its name and three words. The count is
// written as given, so 4 is a complete key, while 5 or 6 promises one or two further children that
// the caller must append.
Bytes ConfkeyHead(uint32_t count) {
    Writer w;
    field_encode_prolog(&w.b, YRB_PROLOG(YRB_NODE_CONFKEY, count));
    field_encode_string(&w.b, "k");
    for (int i = 0; i < 3; ++i) field_encode_u32(&w.b, i);
    return w.bytes();
}

TEST(YrbNodes, ConfigurationKeyRefusals) {
    yrb_confkey_t out;
    {
        Writer w;
        field_encode_u64(&w.b, 5);
        // A 64-bit unsigned field is a valid field, but not one of the value types a key may
        // carry.
        Reader r(yrbtest::Concat({ConfkeyHead(5), w.bytes()}));
        EXPECT_EQ(tree_decode_confkey(&r.b, &out), -1);
    }
    {
        Writer w;
        const yrb_u32_pair_t pair = {1, 2};
        tree_encode_u32_pair(&w.b, &pair);
        // A nested node is allowed as the fifth child only if it is itself a configuration key; a
        // pair is not.
        Reader r(yrbtest::Concat({ConfkeyHead(5), w.bytes()}));
        EXPECT_EQ(tree_decode_confkey(&r.b, &out), -1);
    }
    {
        // Two nested keys are validated (one of them carrying a plain value that is
        // skipped) and nothing is stored.
        Writer w;
        field_encode_u32(&w.b, 77);
        Bytes nested_with_value = yrbtest::Concat({ConfkeyHead(5), w.bytes()});
        // The outer key's six children are its four fixed ones plus two nested keys, the second
        // with a value of its own. The last field lies outside the outer key and shows that
        // decoding stopped in the right place.
        Reader r(yrbtest::Concat({ConfkeyHead(6), ConfkeyHead(4), nested_with_value, w.bytes()}));
        ASSERT_EQ(tree_decode_confkey(&r.b, &out), 0);
        EXPECT_EQ(out.value_kind, 0u);
        uint32_t tail = 0;
        ASSERT_EQ(field_decode_u32(&r.b, &tail), 0);
        EXPECT_EQ(tail, 77u);
    }
    {
        // Keys nested past the depth limit fail instead of recursing on.
        Bytes deep;
        for (int i = 0; i < YRB_MAX_NODE_DEPTH + 4; ++i)
            deep = yrbtest::Concat({deep, ConfkeyHead(5)});
        // The innermost key is complete with four children, so the chain is well formed and just
        // its depth can be refused.
        deep = yrbtest::Concat({deep, ConfkeyHead(4)});
        Reader r(deep);
        EXPECT_EQ(tree_decode_confkey(&r.b, &out), -1);
    }
}

TEST(YrbNodes, SkipConsumesWholeNodes) {
    Writer w;
    const yrb_point3d_t p3 = {1, 2, 3};
    const yrb_region_group_conf_t region = {};
    tree_encode_point3d(&w.b, &p3);
    tree_encode_region_group_conf(&w.b, &region);
    field_encode_string(&w.b, "x");
    field_encode_u32(&w.b, 5);
    Reader r(w.bytes());
    const uint32_t before = r.b.readable;
    ASSERT_EQ(tree_skip_next(&r.b), 0);
    // The prolog takes 1 + 4 + 4 = 9 bytes and each coordinate 1 + 4 + 8 = 13, so the node takes
    // 48 in total.
    EXPECT_EQ(before - r.b.readable, 1u + 4 + 4 + 3 * 13);
    ASSERT_EQ(tree_skip_next(&r.b), 0);  // the region group with all nine children
    // Skipping also works on a plain field, which counts as a single step without children.
    ASSERT_EQ(tree_skip_next(&r.b), 0);
    uint32_t v = 0;
    ASSERT_EQ(field_decode_u32(&r.b, &v), 0);
    EXPECT_EQ(v, 5u);
}

TEST(YrbNodes, SkipRefusesTruncationAndDeepNesting) {
    Writer w;
    const yrb_point3d_t p3 = {1, 2, 3};
    tree_encode_point3d(&w.b, &p3);
    Bytes cut = w.bytes();
    // The last coordinate still announces eight bytes but has seven, so the skip has to check the
    // children and not just the prolog.
    cut.pop_back();
    Reader r(cut);
    EXPECT_EQ(tree_skip_next(&r.b), -1);

    Writer deep;
    // Each prolog announces one child, the next prolog, and the u32 field closes the chain. No
    // data is missing, so the refusal comes from the depth limit.
    for (int i = 0; i < YRB_MAX_NODE_DEPTH + 2; ++i) field_encode_prolog(&deep.b, YRB_PROLOG(1, 1));
    field_encode_u32(&deep.b, 1);
    Reader rd(deep.bytes());
    EXPECT_EQ(tree_skip_next(&rd.b), -1);

    // Adding the five header bytes to this length in 32 bits would wrap to 4, which would look as
    // if it fitted into the six bytes present.
    Reader huge(Hex({2, 0xFF, 0xFF, 0xFF, 0xFF, 0}));  // length beyond the data
    EXPECT_EQ(tree_skip_next(&huge.b), -1);
}

}  // namespace

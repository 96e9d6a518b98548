// The simulator's own codec: its bytes match the protocol's worked examples, and it reads
// every request that src/yrb's builders write.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "kv5_sim.h"
#include "yrb/yrb_parser.h"
#include "yrb/yrb_requests.h"
#include "yrb/yrb_timesync.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Each row writes one value into its own writer and compares the whole byte vector, so the type
// byte, length word and value are checked together. The node checks after the loop look at sizes
// and decoded items instead.
TEST(Kv5SimCodec, FieldsMatchTheWorkedExamples) {
    struct row_t {
        const char* what;
        std::function<void(kv5_sim_writer_t&)> write;
        bytes_t expected;
    };
    // Worked values: 1.5 x 65536 is 0x00018000 and -1.5 is its two's complement 0xFFFE8000; 1.0 in
    // 22.42 is 2^42, a single bit in the third byte. The string's length 7 is its 4-byte count
    // plus three characters. The empty list's prolog 0x00010100 is child count 1, for the tag,
    // above id 256; the pair's 0x00022AF8 is count 2 above 11000.
    const row_t rows[] = {
        {"f16 1.5",
         [](kv5_sim_writer_t& w) { w.f16(1.5f); },
         {3, 0, 0, 0, 4, 0x00, 0x01, 0x80, 0x00}},
        {"f16 -1.5",
         [](kv5_sim_writer_t& w) { w.f16(-1.5f); },
         {3, 0, 0, 0, 4, 0xFF, 0xFE, 0x80, 0x00}},
        {"f22 1.0",
         [](kv5_sim_writer_t& w) { w.f22(1.0); },
         {4, 0, 0, 0, 8, 0, 0, 0x04, 0, 0, 0, 0, 0}},
        {"string abc",
         [](kv5_sim_writer_t& w) { w.string("abc"); },
         {0x14, 0, 0, 0, 0x07, 0, 0, 0, 0x03, 0x61, 0x62, 0x63}},
        {"empty list",
         [](kv5_sim_writer_t& w) { w.list(0, 9); },
         {5, 0, 0, 0, 4, 0x00, 0x01, 0x01, 0x00, 2, 0, 0, 0, 4, 0, 0, 0, 9}},
        {"empty string vector",
         [](kv5_sim_writer_t& w) { w.string_vector({}); },
         {26, 0, 0, 0, 4, 0, 0, 0, 0}},
        {"u32 pair",
         [](kv5_sim_writer_t& w) { w.u32_pair(120, 60); },
         {5, 0, 0, 0,   4, 0x00, 0x02, 0x2A, 0xF8, 2, 0, 0, 0, 4,
          0, 0, 0, 120, 2, 0,    0,    0,    4,    0, 0, 0, 60}},
    };
    for (const row_t& r : rows) {
        // A fresh writer per row, because the writer only appends and bytes left from an earlier
        // row would shift the comparison.
        kv5_sim_writer_t w;
        r.write(w);
        EXPECT_EQ(w.bytes, r.expected) << r.what;
    }
    // A point3d node is one prolog and three fixed 22.42 fields: 1 + 4 + 4 + 3 x 13 bytes.
    kv5_sim_writer_t p;
    p.point3d(1, 2, 3);
    EXPECT_EQ(p.bytes.size(), 1u + 4 + 4 + 3 * 13);
    // The region group keeps prolog count 4 with nine children.
    const uint32_t six[6] = {1, 2, 3, 4, 5, 6};
    kv5_sim_writer_t g;
    g.region_group(7, 0.5f, 0.25f, six);
    std::vector<kv5_sim_item_t> items;
    // Decoding yields a flat list, so the children are read as ordinary fields up to the end of
    // the bytes. That is why ten items come back, one prolog and nine children, although the
    // prolog claims four.
    ASSERT_TRUE(kv5_sim_decode_fields(g.bytes.data(), g.bytes.size(), &items));
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[0].node_id, 13000u);
    EXPECT_EQ(items[0].child_count, 4u);
}

TEST(Kv5SimCodec, PacketsMatchTheWorkedExamples) {
    // No fields: exactly the header, payload length 0, no lead bytes.
    bytes_t empty = kv5_sim_packet('Q', 5, 1010, 0, {});
    // Operation 1010 is 0x03F2 in the fourth header word; the type letter sits in the lowest byte
    // of the first, since the words are big-endian.
    EXPECT_EQ(empty, (bytes_t{0, 0, 0,    'Q',  0, 0, 0, 5, 0, 0, 0, 0,
                              0, 0, 0x03, 0xF2, 0, 0, 0, 0, 0, 0, 0, 0}));
    // One u32 field: 24 + 2 + 9 bytes, payload length 11.
    kv5_sim_writer_t one;
    one.u32(7);
    bytes_t p = kv5_sim_packet('R', 1, 1460, 0, one.bytes);
    ASSERT_EQ(p.size(), 35u);
    // The 11 counts the two lead bytes plus the field's 9 (1 type, 4 length, 4 value); the 24
    // header bytes are not part of it.
    EXPECT_EQ(kv5_sim_read_header(p.data()).payload_length, 11u);
    EXPECT_EQ(p[24], 0);
    EXPECT_EQ(p[25], 0);
    // The version offer of nine versions: payload 2 + 1 + 4 + 4 + 9 x 4 = 47, 71 in all.
    std::vector<uint32_t> versions;
    // The upper bound is inclusive, which gives nine versions, 0x00010000 to 0x00010008.
    for (uint32_t v = 0x00010000u; v <= 0x00010008u; ++v) versions.push_back(v);
    kv5_sim_writer_t offer;
    offer.u32_vector(versions);
    bytes_t req = kv5_sim_packet('Q', 1, 1000, 0, offer.bytes);
    EXPECT_EQ(req.size(), 71u);
    EXPECT_EQ(kv5_sim_read_header(req.data()).payload_length, 47u);
    // And the same bytes as the builder the client uses.
    uint8_t built[128];
    // The builder returns the number of bytes it wrote. Asserting 71 first keeps the comparison
    // below to bytes that were filled in; the transaction id is 1 on both sides so that the
    // headers can match as well.
    ASSERT_EQ(yrb_upgrade_channel_protocol(1, versions.data(), 9, built, sizeof built, nullptr),
              71u);
    EXPECT_EQ(bytes_t(built, built + 71), req);
}

TEST(Kv5SimCodec, TimeSyncPacketsMatchTheWorkedExamples) {
    bytes_t request = kv5_sim_timesync_packet(1, 7, 0, 0);
    // Unlike the tracker packets, these words are in host byte order; the literal shows them low
    // byte first, as a little-endian host stores them. Kind 1, sequence 7, two zero words and the
    // zero u16 make 18 bytes.
    EXPECT_EQ(request, (bytes_t{1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    uint8_t built[18];
    ASSERT_EQ(yrb_timesync_timestamp(7, built, sizeof built), 18u);
    EXPECT_EQ(bytes_t(built, built + 18), request);
    bytes_t reply = kv5_sim_timesync_packet(1, 7, 1000, 250);
    yrb_timesync_reply_t parsed;
    ASSERT_EQ(yrb_timesync_parse(reply.data(), reply.size(), &parsed), YRB_PARSER_ERROR_NO_ERROR);
    // 1000 seconds x 1,000,000 plus 250 microseconds.
    EXPECT_EQ(yrb_timesync_device_time_us(&parsed), 1000000250);
}

// A normal packet, an oversize one and a header-only one arrive back to back. The third is found
// only if exactly the oversize payload is dropped: one byte more or less and its header would be
// read from the wrong place.
TEST(Kv5SimCodec, ReaderReassemblesAndSkipsOversizedPayloads) {
    kv5_sim_writer_t one;
    one.u32(3);
    bytes_t a = kv5_sim_packet('Q', 1, 1460, 0, one.bytes);
    // The payload is 202 bytes with the lead bytes, above the reader's limit of 100. The zeros are
    // not valid fields, which does not matter here because the reader only splits packets and
    // decodes nothing.
    bytes_t big = kv5_sim_packet('Q', 2, 5000, 0, bytes_t(200, 0));
    bytes_t b = kv5_sim_packet('Q', 3, 1010, 0, {});
    bytes_t all = a;
    all.insert(all.end(), big.begin(), big.end());
    all.insert(all.end(), b.begin(), b.end());
    kv5_sim_packet_reader_t reader(100);
    std::vector<std::pair<kv5_sim_header_t, bool>> got;
    // Feeding single bytes puts a break at every possible position, inside headers and payloads
    // alike. Packets are drained after each byte, so most calls to next find nothing complete and
    // return false.
    for (uint8_t byte : all) {  // one byte at a time
        reader.feed(&byte, 1);
        kv5_sim_header_t h;
        bytes_t payload;
        bool oversized;
        while (reader.next(&h, &payload, &oversized)) got.emplace_back(h, oversized);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first.transaction_id, 1u);
    EXPECT_FALSE(got[0].second);
    EXPECT_EQ(got[1].first.transaction_id, 2u);
    // An oversize packet is still reported once, in its place in the order and with its own
    // header, so a caller can tell which request was too large.
    EXPECT_TRUE(got[1].second);
    EXPECT_EQ(got[2].first.transaction_id, 3u);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(Kv5SimCodec, DecoderRefusesMalformedFields) {
    // The rows break one rule at a time. The u32 has all 8 bytes its length announces, so only the
    // mismatch with its type can refuse it; the string has room for 3 characters but claims 9; the
    // vector has room for one element but claims 5; the unknown type is complete with length 0.
    const bytes_t bad[] = {
        {2, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 1},      // u32 with length 8
        {20, 0, 0, 0, 7, 0, 0, 0, 9, 'a', 'b', 'c'},  // string count beyond its length
        {23, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 1},     // vector count beyond its length
        {2, 0, 0, 0, 4, 0, 0},                        // truncated
        {99, 0, 0, 0, 0},                             // unknown type
    };
    for (const bytes_t& b : bad) {
        // A new vector per row, since items decoded before a failure stay in the output.
        std::vector<kv5_sim_item_t> items;
        EXPECT_FALSE(kv5_sim_decode_fields(b.data(), b.size(), &items));
    }
}

// Every request src/yrb's builders write decodes in the simulator into the arguments given.
TEST(Kv5SimCodec, ReadsWhatTheRequestBuildersWrite) {
    // One request: the operation code expected in the header, a call that builds it into a buffer
    // and returns its size, and a check that runs on the decoded arguments.
    struct row_t {
        uint32_t op;
        std::function<size_t(uint8_t*, size_t)> build;
        std::function<void(const kv5_sim_request_t&)> check;
    };
    // These values, like the other fractions in the rows, are exact in binary fixed point, so they
    // survive the conversion unchanged and can be compared as doubles without a tolerance.
    const float tl[3] = {-1.5f, 2.0f, 3.0f}, tr[3] = {4.0f, 5.0f, 6.25f},
                bl[3] = {7.0f, -8.0f, 9.0f};
    const uint32_t cols[2] = {5, 11};
    const uint8_t blob[5] = {1, 2, 3, 4, 5};
    const row_t rows[] = {
        {1010, [](uint8_t* b, size_t n) { return yrb_calibration_start(9, b, n); },
         [](const kv5_sim_request_t& r) { EXPECT_TRUE(r.args.empty()); }},
        {1030,
         [](uint8_t* b, size_t n) { return yrb_calibration_add_point(9, 0.25f, 0.75f, 3, b, n); },
         [](const kv5_sim_request_t& r) {
             EXPECT_DOUBLE_EQ(r.value_number(0), 0.25);
             EXPECT_DOUBLE_EQ(r.value_number(1), 0.75);
             EXPECT_EQ(r.value_u32(2), 3u);
         }},
        {1031,
         [](uint8_t* b, size_t n) { return yrb_calibration_add_point_3d(9, 1, 2, 3, 1, b, n); },
         [](const kv5_sim_request_t& r) {
             EXPECT_DOUBLE_EQ(r.value_number(2), 3.0);
             EXPECT_EQ(r.value_u32(3), 1u);
         }},
        {1110, [&](uint8_t* b, size_t n) { return yrb_calibration_set_data(9, blob, 5, b, n); },
         [](const kv5_sim_request_t& r) { EXPECT_EQ(r.value_text(0), std::string("\1\2\3\4\5")); }},
        {1220, [&](uint8_t* b, size_t n) { return yrb_xds_subscribe(9, 1, cols, 2, b, n); },
         [](const kv5_sim_request_t& r) {
             // The stream number is translated on the way: the builder is given 1 and the request
             // carries 1280. The unsubscribe row does the same with 8 and 6000.
             EXPECT_EQ(r.value_u32(0), 1280u);
             ASSERT_NE(r.value(1), nullptr);
             // The decoder stores numeric vectors of every type as doubles, hence the column ids
             // are compared as such.
             EXPECT_EQ(r.value(1)->numbers, (std::vector<double>{5, 11}));
         }},
        {1230, [](uint8_t* b, size_t n) { return yrb_xds_unsubscribe(9, 8, b, n); },
         [](const kv5_sim_request_t& r) { EXPECT_EQ(r.value_u32(0), 6000u); }},
        {1310, [](uint8_t* b, size_t n) { return yrb_config_get_key(9, "sim.key", b, n, nullptr); },
         [](const kv5_sim_request_t& r) { EXPECT_EQ(r.value_text(0), "sim.key"); }},
        {1440, [&](uint8_t* b, size_t n) { return yrb_xconfig_set(9, tl, tr, bl, b, n); },
         [](const kv5_sim_request_t& r) {
             const double want[9] = {-1.5, 2, 3, 4, 5, 6.25, 7, -8, 9};
             // value_number counts values and skips prologs: index 3 is the first coordinate of
             // the second point, which lies at args[5].
             for (size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(r.value_number(i), want[i]) << i;
             // Three point nodes, then an empty list with tag 12345.
             ASSERT_EQ(r.args.size(), 14u);
             // Each point takes four items, a prolog and three coordinates, so the list prolog is
             // at 3 x 4 = 12 and its tag at 13. The child count of 1 is the tag alone.
             EXPECT_EQ(r.args[12].node_id, 256u);
             EXPECT_EQ(r.args[12].child_count, 1u);
             EXPECT_EQ(r.args[13].u, 12345u);
         }},
        {1620, [](uint8_t* b, size_t n) { return yrb_framerate_set(9, 90.5f, b, n); },
         [](const kv5_sim_request_t& r) { EXPECT_DOUBLE_EQ(r.value_number(0), 90.5); }},
        {1660, [](uint8_t* b, size_t n) { return yrb_frequencies_set(9, 120, 60, b, n); },
         [](const kv5_sim_request_t& r) {
             EXPECT_EQ(r.value_u32(0), 120u);
             EXPECT_EQ(r.value_u32(1), 60u);
         }},
        {1710, [](uint8_t* b, size_t n) { return yrb_name_set(9, "bench", b, n); },
         [](const kv5_sim_request_t& r) { EXPECT_EQ(r.value_text(0), "bench"); }},
        {3070,
         [&](uint8_t* b, size_t n) { return yrb_persistent_file_write(9, "f.bin", blob, 5, b, n); },
         [](const kv5_sim_request_t& r) {
             EXPECT_EQ(r.value_text(0), "f.bin");
             EXPECT_EQ(r.value_text(1).size(), 5u);
         }},
        {3100, [](uint8_t* b, size_t n) { return yrb_set_tracker_pause_state(9, 1, b, n); },
         [](const kv5_sim_request_t& r) { EXPECT_EQ(r.value_u32(0), 1u); }},
        {5000, [&](uint8_t* b, size_t n) { return yrb_custom_command(9, blob, 5, b, n, nullptr); },
         [](const kv5_sim_request_t& r) { EXPECT_EQ(r.value(0)->type, KV5_SIM_FIELD_BLOB); }},
    };
    for (const row_t& row : rows) {
        uint8_t buf[512];
        size_t n = row.build(buf, sizeof buf);
        ASSERT_GT(n, 0u) << row.op;
        kv5_sim_packet_reader_t reader;
        reader.feed(buf, n);
        kv5_sim_request_t r;
        bool oversized;
        ASSERT_TRUE(reader.next(&r.header, &r.payload, &oversized)) << row.op;
        EXPECT_EQ(r.header.type, uint32_t('Q'));
        EXPECT_EQ(r.transaction_id(), 9u);
        EXPECT_EQ(r.op(), row.op);
        // A request without fields has an empty payload and no lead bytes to skip; args then stays
        // empty, which is what the 1010 row expects.
        if (!r.payload.empty()) {
            ASSERT_GE(r.payload.size(), 2u);
            EXPECT_EQ(r.payload[0] | r.payload[1], 0);
            // Decoding starts after the two lead bytes, which are not a field and would be taken
            // for a type byte and part of a length.
            ASSERT_TRUE(kv5_sim_decode_fields(r.payload.data() + 2, r.payload.size() - 2, &r.args))
                << row.op;
        }
        row.check(r);
    }
}

}  // namespace

namespace {

// Parses one packet with src/yrb's parser and hands the package to check.
void parse_with_src(const bytes_t& packet, const std::function<void(const yrb_package_t&)>& check) {
    // Words of 64 bits give the parser an 8-byte aligned block, and the extra word covers the
    // remainder of the division: a size of 100 would get 13 words, 104 bytes. A failed ASSERT here
    // leaves only this helper, so the calling test goes on with its next packet.
    std::vector<uint64_t> block(YRB_PARSER_BLOCK_SIZE / 8 + 1);
    yrb_parser_t* parser = nullptr;
    ASSERT_EQ(yrb_parser_create(&parser, block.data(), block.size() * 8, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              YRB_PARSER_ERROR_NO_ERROR);
    ASSERT_EQ(yrb_parser_add_data(parser, packet.data(), packet.size()), YRB_PARSER_ERROR_NO_ERROR);
    yrb_package_t p;
    memset(&p, 0, sizeof p);
    ASSERT_EQ(yrb_parser_parse(parser, &p), YRB_PARSER_ERROR_NO_ERROR);
    // check runs while the parser still exists and before the second parse below reuses p.
    check(p);
    // Asking for more data shows that the one packet was consumed whole and left nothing behind
    // that looks like another.
    EXPECT_EQ(yrb_parser_parse(parser, &p), YRB_PARSER_ERROR_NEED_MORE_DATA);
    yrb_parser_destroy(parser);
}

// Rows of the streams without a generated form, as a test writes them with kv5_sim_row_t,
// decode in src/yrb column by column (the region-group list included).
TEST(Kv5SimCodec, SrcParserReadsTestWrittenRows) {
    const uint32_t six[6] = {11, 12, 13, 14, 15, 16};
    kv5_sim_writer_t groups, leds;
    // list writes only its prolog and tag, so the announced number of groups has to be appended
    // directly after it; the calls chain because each returns the writer.
    groups.list(2, 0).region_group(1, 0.5f, 0.25f, six).region_group(2, 1.5f, 1.25f, six);
    leds.list(1, 0).led_conf(7, 8, 9, 2.5f);
    const uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    kv5_sim_row_t collection;
    // The order of these calls fixes the positions checked below: items 0 to 4 are columns 1, 2,
    // 8, 14 and 15.
    collection.col_s64(1, -5).col_u32(2, 2).col_raw(8, groups).col_raw(14, leds).col_blob(
        15, pixels, 6);
    parse_with_src(kv5_sim_packet('S', 0, KV5_SIM_STREAM_IMAGE_COLLECTION, 0, collection.encode()),
                   [](const yrb_package_t& p) {
                       EXPECT_EQ(p.stream_kind, uint32_t(YRB_STREAM_IMAGE_COLLECTION));
                       const auto& row = p.values[0].value.row;
                       ASSERT_EQ(row.count, 5u);
                       EXPECT_EQ(row.items[0].value.value.s64, -5);
                       ASSERT_EQ(row.items[2].value.type, uint32_t(YRB_COLUMN_REGION_GROUP_LIST));
                       ASSERT_EQ(row.items[2].value.value.region_groups.count, 2u);
                       // The second group's third value is argument c of region_group, 1.25.
                       // Reading it correctly means the parser stepped over all nine children of
                       // the first group despite the prolog count of 4.
                       EXPECT_FLOAT_EQ(row.items[2].value.value.region_groups.items[1].third,
                                       1.25f);
                       ASSERT_EQ(row.items[3].value.value.led_confs.count, 1u);
                       EXPECT_FLOAT_EQ(row.items[3].value.value.led_confs.items[0].value, 2.5f);
                       EXPECT_EQ(row.items[4].value.value.blob.length, 6u);
                   });
    kv5_sim_row_t custom;
    custom.col_u32(2, 9).col_blob(1, "xyz", 3);  // an unknown column first, then the blob
    parse_with_src(kv5_sim_packet('S', 0, KV5_SIM_STREAM_CUSTOM, 0, custom.encode()),
                   [](const yrb_package_t& p) {
                       const auto& row = p.values[0].value.row;
                       ASSERT_EQ(row.count, 2u);
                       // A column the parser does not know for this stream keeps its place in the
                       // row with type NONE, and the blob after it is still read.
                       EXPECT_EQ(row.items[0].value.type, uint32_t(YRB_COLUMN_NONE));
                       EXPECT_EQ(row.items[1].value.value.blob.length, 3u);
                   });
    kv5_sim_wearable_t w;
    // Three fields get distinctive values and the others keep their defaults; all columns are
    // encoded regardless, which gives the 21 counted below.
    w.timestamp_us = 77;
    w.right.point[0] = 0.125f;
    w.col18[2] = -4.5f;
    parse_with_src(kv5_sim_packet('S', 0, KV5_SIM_STREAM_WEARABLE, 0,
                                  kv5_sim_encode_wearable(w, kv5_sim_wearable_columns_all())),
                   [](const yrb_package_t& p) {
                       const auto& row = p.values[0].value.row;
                       ASSERT_EQ(row.count, 21u);
                       // Columns are picked by id, so the checks do not depend on the order in
                       // which the encoder writes them.
                       for (uint32_t i = 0; i < row.count; ++i) {
                           const yrb_column_t& c = row.items[i];
                           if (c.id == 1) {
                               EXPECT_EQ(c.value.value.s64, 77);
                           }
                           if (c.id == 17) {
                               EXPECT_FLOAT_EQ(c.value.value.point2d.x, 0.125f);
                           }
                           // Index 2 of col18 arrives as z, so a swapped coordinate order would
                           // show here.
                           if (c.id == 18) {
                               EXPECT_FLOAT_EQ(c.value.value.point3d.z, -4.5f);
                           }
                       }
                   });
}

}  // namespace

// Stream decoders and notifications, in process: hand-written packets go through the real
// parser and into the dispatch; malformed shapes that the parser never produces are given
// to the decoders as packages built here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tracker/tracker_dispatch.h"
#include "tracker_streams_wire.h"

namespace {

using trk_wire::Fields;

// Collects what the receivers get so a test can check it after feeding. The same object is the
// user pointer of the config, the log and the context, and verdict is read at call time, so a test
// can change the answer between packets without building a new config.
struct Recorder {
    int verdict = 1;  // what every receiver answers
    // Counts receiver calls of every kind together, so a single check against 0 shows that no
    // receiver ran. Log lines are not counted.
    int calls = 0;
    std::vector<tracker_gaze_data_t> gaze;
    std::vector<tracker_wearable_data_t> wearable;
    std::vector<tracker_presence_data_t> presence;
    std::vector<tracker_image_data_t> images;
    // Payload copies in order of arrival, shared by the image, clean IR, diagnostics, collection
    // and custom receivers. An index here matches the index of one record list only while no other
    // payload stream was fed in the same test.
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<tracker_clean_ir_data_t> clean_ir;
    std::vector<tracker_diagnostics_image_data_t> diagnostics;
    std::vector<tracker_digital_syncport_data_t> syncport;
    std::vector<tracker_custom_stream_data_t> custom;
    std::vector<tracker_image_collection_data_t> collections;
    std::vector<tracker_notification_t> notifications;
    // Text sent through ctx_.log, one entry per call. Tests use it to tell a refusal that the
    // decoder reports itself from one that it leaves to its caller.
    std::vector<std::string> log;
};

Recorder* rec(void* user) {
    return static_cast<Recorder*>(user);
}

// Common tail of the receivers: stores a shallow copy of the record, counts the call and answers
// with the current verdict. Pointers inside a record are copied as pointers, which is why payload
// bytes are saved separately by keep_bytes.
template <typename T>
int keep(void* user, std::vector<T>& into, const T* record) {
    into.push_back(*record);
    ++rec(user)->calls;
    return rec(user)->verdict;
}

// Reads exactly size bytes from data, so a data_size larger than the real payload would make the
// receiver read past it. A size of 0 still adds an empty entry to pixels.
void keep_bytes(Recorder* r, const void* data, uint64_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    r->pixels.emplace_back(bytes, bytes + size);
}

// Builds a config in which each stream and the notifications have a receiver. The lambdas capture
// nothing, because they must convert to plain function pointers; they reach the recorder through
// the user argument instead.
tracker_config_t full_config(Recorder* r) {
    tracker_config_t config;
    // Clears the whole struct first, so a member that is not assigned below is zero and not stack
    // garbage.
    memset(&config, 0, sizeof config);
    config.user = r;
    config.gaze = [](void* u, const tracker_gaze_data_t* d) { return keep(u, rec(u)->gaze, d); };
    config.presence = [](void* u, const tracker_presence_data_t* d) {
        return keep(u, rec(u)->presence, d);
    };
    config.image = [](void* u, const tracker_image_data_t* d, const void* p) {
        // The bytes are copied during the call and with the record's own data_size, so a later
        // comparison of pixels checks the pointer and the size together.
        keep_bytes(rec(u), p, d->data_size);
        return keep(u, rec(u)->images, d);
    };
    config.clean_ir = [](void* u, const tracker_clean_ir_data_t* d, const void* p) {
        keep_bytes(rec(u), p, d->data_size);
        return keep(u, rec(u)->clean_ir, d);
    };
    config.wearable = [](void* u, const tracker_wearable_data_t* d) {
        return keep(u, rec(u)->wearable, d);
    };
    config.diagnostics_image = [](void* u, const tracker_diagnostics_image_data_t* d,
                                  const void* p) {
        keep_bytes(rec(u), p, d->data_size);
        return keep(u, rec(u)->diagnostics, d);
    };
    config.digital_syncport = [](void* u, const tracker_digital_syncport_data_t* d) {
        return keep(u, rec(u)->syncport, d);
    };
    config.notification = [](void* u, const tracker_notification_t* d) {
        return keep(u, rec(u)->notifications, d);
    };
    config.image_collection = [](void* u, const tracker_image_collection_data_t* d, const void* p) {
        keep_bytes(rec(u), p, d->data_size);
        return keep(u, rec(u)->collections, d);
    };
    config.custom_stream = [](void* u, const tracker_custom_stream_data_t* d) {
        // A custom stream row may come without its data column, and then data is null. The guard
        // skips the copy, so such a record adds to custom but not to pixels.
        if (d->data != nullptr) keep_bytes(rec(u), d->data, d->data_size);
        return keep(u, rec(u)->custom, d);
    };
    return config;
}

// Gives each test a fresh parser, recorder and dispatch context. Bytes go in through feed, the
// parser turns them into packages, tracker_process_package hands each one to a receiver of
// config_, and the results come back beside what rec_ has kept. Tests of shapes the parser cannot
// make use ctx_ directly and leave the parser idle.
class StreamDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The parser lives in memory owned by the fixture, so the block has to stay allocated
        // until TearDown has destroyed the parser.
        block_ = std::malloc(YRB_PARSER_BLOCK_SIZE);
        ASSERT_EQ(yrb_parser_create(&parser_, block_, YRB_PARSER_BLOCK_SIZE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr),
                  YRB_PARSER_ERROR_NO_ERROR);
        config_ = full_config(&rec_);
        log_.user = &rec_;
        log_.fn = [](void* u, tracker_log_level_t, const char* text) {
            rec(u)->log.push_back(text);
        };
        // The context holds pointers to fixture members, not copies. A test may therefore point
        // ctx_.config at another config halfway through, and the next packet uses it.
        ctx_.config = &config_;
        ctx_.user = &rec_;
        ctx_.log = &log_;
    }
    void TearDown() override {
        // Destroy comes before free because the parser was created inside the block.
        yrb_parser_destroy(parser_);
        std::free(block_);
    }

    // Feeds the bytes and dispatches every packet; the results in packet order. A packet
    // the parser refuses shows as 100 + its parser error.
    std::vector<int> feed(const std::vector<uint8_t>& bytes) {
        std::vector<int> results;
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a vector.
        EXPECT_EQ(yrb_parser_add_data(parser_, bytes.data(), bytes.size()),
                  YRB_PARSER_ERROR_NO_ERROR);
        // One call to feed may carry several packets, so parsing goes on until the parser asks for
        // more data. Both a refused packet and a dispatched one add a result, which keeps the
        // results aligned with the packets.
        for (;;) {
            yrb_package_t package;
            yrb_parser_error_t error = yrb_parser_parse(parser_, &package);
            if (error == YRB_PARSER_ERROR_NEED_MORE_DATA) break;
            if (error != YRB_PARSER_ERROR_NO_ERROR) {
                results.push_back(100 + error);
                // A refusal does not end the loop: the packets after it must still be parsed and
                // dispatched. This relies on the parser moving past the packet it refused, or the
                // loop would not end.
                continue;
            }
            results.push_back(tracker_process_package(&ctx_, &package));
        }
        return results;
    }
    // For input that holds exactly one packet. If nothing was parsed, it returns -1 after the size
    // check has failed, so the caller does not index an empty vector.
    int feed_one(const std::vector<uint8_t>& bytes) {
        std::vector<int> results = feed(bytes);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? -1 : results[0];
    }

    Recorder rec_;
    tracker_config_t config_;
    tracker_custom_log_t log_;
    // The braces zero the context, so data_processed is null in the tests that do not set it and
    // dispatching has to work without a signal.
    tracker_dispatch_context_t ctx_{};
    void* block_ = nullptr;
    yrb_parser_t* parser_ = nullptr;
};

// Value of the known pattern for a column: distinct per column and exact in both fixed
// formats (multiples of 1/16).
double pat(uint32_t id, int k = 0) {
    // With k from 0 to 2 the fraction stays below 1, so the whole part is always the column id.
    // For example, pat(5, 1) is 5 + 0.0625 + 0.5 = 5.5625, and a value that lands in the wrong
    // field or axis shows at once.
    return id + k / 16.0 + 0.5;
}

// The axes use k = 0, 1 and 2 in the order x, y, z, the same order in which the tests write them,
// so swapped axes fail as well as swapped columns. For column 23 the expected point is 23.5,
// 23.5625, 23.625.
void expect_point(const tracker_point3d_t& p, uint32_t id) {
    EXPECT_FLOAT_EQ(p.x, (float)pat(id, 0)) << "column " << id;
    EXPECT_FLOAT_EQ(p.y, (float)pat(id, 1)) << "column " << id;
    EXPECT_FLOAT_EQ(p.z, (float)pat(id, 2)) << "column " << id;
}

void expect_point(const tracker_point2d_t& p, uint32_t id) {
    EXPECT_FLOAT_EQ(p.x, (float)pat(id, 0)) << "column " << id;
    EXPECT_FLOAT_EQ(p.y, (float)pat(id, 1)) << "column " << id;
}

TEST_F(StreamDispatch, GazeEveryColumnLandsInItsFieldAndUnknownColumnsAreSkipped) {
    // Columns in the wire's order with the unknown 15 and the parser-known 100 among them.
    const uint32_t ids[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                            13, 14, 15, 17, 20, 21, 22, 23, 24, 27, 28, 100};
    Fields row;
    // The row announces its number of columns up front, so the count is taken from the array;
    // adding an id to the list keeps the two in step.
    row.row(sizeof ids / sizeof ids[0]);
    for (uint32_t id : ids) {
        row.column(id);
        switch (id) {
            case 1:
                row.s64(5000000);
                break;
            case 2:
            case 3:
            case 4:
            case 8:
            case 9:
            case 10:
            case 23:
            case 24:
            case 100:
                row.point3d(pat(id, 0), pat(id, 1), pat(id, 2));
                break;
            case 5:
            case 11:
            case 28:
                row.point2d(pat(id, 0), pat(id, 1));
                break;
            case 6:
            case 12:
                row.fixed16(pat(id));
                break;
            case 15:
                row.s32(-15);
                break;  // not in the table: skipped whatever its type
            default:
                // Plain numbers are ten times their column id, so column 7 carries 70 and column
                // 27 carries 270.
                row.u32(id * 10);
                break;
        }
    }
    ASSERT_EQ(feed_one(trk_wire::stream(1280, row)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(rec_.gaze.size(), 1u);
    const tracker_gaze_data_t& g = rec_.gaze[0];
    EXPECT_EQ(g.timestamp, 5000000);
    const tracker_gaze_eye_t* eyes[2] = {&g.left, &g.right};
    for (int e = 0; e < 2; ++e) {
        // The right eye repeats the left eye's six columns, shifted by 6. The left one uses 2 to 7
        // and the right one 8 to 13: three points, the gaze point, the value and the validity. The
        // right validity is thus column 8 + 5 = 13, expected as 130.
        const uint32_t base = e == 0 ? 2 : 8;
        for (int k = 0; k < 3; ++k) expect_point(eyes[e]->points3d[k], base + k);
        expect_point(eyes[e]->gaze_point, base + 3);
        EXPECT_FLOAT_EQ(eyes[e]->value, (float)pat(base + 4));
        EXPECT_EQ(eyes[e]->validity, (base + 5) * 10);
    }
    expect_point(g.point2d_28, 28);
    EXPECT_EQ(g.number_27, 270u);
    // These columns are optional in the record: each has a present flag beside its value, which
    // lets a receiver tell a column that was sent as 0 from one that was not sent.
    const std::pair<const tracker_optional_u32_t*, uint32_t> numbers[] = {{&g.column_14, 14},
                                                                          {&g.column_17, 17},
                                                                          {&g.column_20, 20},
                                                                          {&g.column_21, 21},
                                                                          {&g.column_22, 22}};
    for (const auto& n : numbers) {
        EXPECT_EQ(n.first->present, 1u) << n.second;
        EXPECT_EQ(n.first->value, n.second * 10) << n.second;
    }
    EXPECT_EQ(g.column_23.present, 1u);
    expect_point(g.column_23.point, 23);
    EXPECT_EQ(g.column_24.present, 1u);
    expect_point(g.column_24.point, 24);
}

TEST_F(StreamDispatch, GazeWithOnlyATimestampIsOtherwiseZeroAndARepeatedColumnKeepsTheLast) {
    Fields row;
    // Column 1 comes twice with different values, and the count of 2 includes the repeat. The
    // decoder is expected to let the later 5000000 overwrite the 4 and not to refuse the row.
    row.row(2).column(1).s64(4).column(1).s64(5000000);
    ASSERT_EQ(feed_one(trk_wire::stream(1280, row)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(rec_.gaze.size(), 1u);
    tracker_gaze_data_t expected;
    memset(&expected, 0, sizeof expected);
    expected.timestamp = 5000000;
    // Comparing raw bytes covers the whole record at once, including present flags and fields that
    // no other line names. It works because expected was zeroed as a block before its timestamp
    // was set, so any leftover value in the decoded record would differ.
    EXPECT_EQ(memcmp(&rec_.gaze[0], &expected, sizeof expected), 0);
}

TEST_F(StreamDispatch, WearableEveryColumnLandsInItsField) {
    Fields row;
    row.row(22);
    for (uint32_t id = 1; id <= 22; ++id) {
        row.column(id);
        switch (id) {
            case 1:
                row.s64(-77);
                break;
            case 2:
            case 4:
            case 8:
            case 10:
            case 18:
            case 20:
                // The 3D points of this stream are written with point3d_f, while the gaze row uses
                // point3d; the expected values are the same because the pattern is exact in either
                // encoding.
                row.point3d_f(pat(id, 0), pat(id, 1), pat(id, 2));
                break;
            case 6:
            case 7:
            case 12:
            case 13:
                row.fixed16(pat(id));
                break;
            case 16:
            case 17:
                row.point2d(pat(id, 0), pat(id, 1));
                break;
            case 22:
                row.point3d(1, 2, 3);
                break;  // beyond the table: ignored
            default:
                // Covers the validity columns 3, 5, 9, 11, 19 and 21 and the plain numbers 14 and
                // 15, again as ten times the id.
                row.u32(id * 10);
                break;
        }
    }
    ASSERT_EQ(feed_one(trk_wire::stream(1285, row)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(rec_.wearable.size(), 1u);
    const tracker_wearable_data_t& w = rec_.wearable[0];
    EXPECT_EQ(w.timestamp, -77);
    EXPECT_EQ(w.number_14, 140u);
    EXPECT_EQ(w.number_15, 150u);
    const tracker_wearable_eye_t* eyes[2] = {&w.left, &w.right};
    for (int e = 0; e < 2; ++e) {
        // Columns 2 to 7 belong to the left eye and 8 to 13 to the right, but the 2D points lie
        // outside that pattern, at 16 and 17, and need their own choice below.
        const uint32_t base = e == 0 ? 2 : 8;
        expect_point(eyes[e]->first_point, base);
        EXPECT_EQ(eyes[e]->first_point_validity, (base + 1) * 10);
        expect_point(eyes[e]->second_point, base + 2);
        EXPECT_EQ(eyes[e]->second_point_validity, (base + 3) * 10);
        EXPECT_FLOAT_EQ(eyes[e]->first_value, (float)pat(base + 4));
        EXPECT_FLOAT_EQ(eyes[e]->second_value, (float)pat(base + 5));
        expect_point(eyes[e]->point2d, e == 0 ? 16 : 17);
    }
    EXPECT_EQ(w.column_20_present, 1u);
    // A validity travels in the column after its point: 21 goes with point 20 and gives 210, and
    // 19 goes with point 18 and gives 190.
    EXPECT_EQ(w.column_20_validity, 210u);
    expect_point(w.column_20_point, 20);
    EXPECT_EQ(w.column_18_present, 1u);
    EXPECT_EQ(w.column_18_validity, 190u);
    expect_point(w.column_18_point, 18);
}

// Presence follows the point column alone. Without column 21 the validity keeps its zero, and
// column 18, which was not sent, must stay absent and not be affected by column 20.
TEST_F(StreamDispatch, WearableColumn20WithoutItsValidityIsPresentButInvalid) {
    Fields row;
    row.row(1).column(20).point3d_f(1, 2, 3);
    ASSERT_EQ(feed_one(trk_wire::stream(1285, row)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(rec_.wearable.size(), 1u);
    EXPECT_EQ(rec_.wearable[0].column_20_present, 1u);
    EXPECT_EQ(rec_.wearable[0].column_20_validity, 0u);
    EXPECT_EQ(rec_.wearable[0].column_18_present, 0u);
}

TEST_F(StreamDispatch, SmallStreamsCarryTheirColumns) {
    Fields presence, syncport, custom_empty, custom;
    presence.row(2).column(1).s64(123).column(2).s32(2);
    syncport.row(3).column(1).s64(55).column(2).u32(7).column(3).u32(9);
    custom_empty.row(0);
    // Column 2 is sent before column 1 to show that columns are found by id and not by position.
    custom.row(2).column(2).u32(1).column(1).blob({1, 2, 3});
    std::vector<uint8_t> bytes = trk_wire::stream(1284, presence);
    for (const auto& p : {trk_wire::stream(1287, syncport), trk_wire::stream(6000, custom_empty),
                          trk_wire::stream(6000, custom)})
        bytes.insert(bytes.end(), p.begin(), p.end());
    // Four packets are joined into one buffer, so this also checks that the parser splits them and
    // that each of them is delivered.
    EXPECT_EQ(feed(bytes), (std::vector<int>{0, 0, 0, 0}));
    ASSERT_EQ(rec_.presence.size(), 1u);
    EXPECT_EQ(rec_.presence[0].timestamp, 123);
    EXPECT_EQ(rec_.presence[0].presence, 2);
    ASSERT_EQ(rec_.syncport.size(), 1u);
    EXPECT_EQ(rec_.syncport[0].timestamp, 55);
    EXPECT_EQ(rec_.syncport[0].column_3, 9u);
    EXPECT_EQ(rec_.syncport[0].column_2, 7u);
    ASSERT_EQ(rec_.custom.size(), 2u);
    EXPECT_EQ(rec_.custom[0].data_size, 0u);
    EXPECT_EQ(rec_.custom[0].data, nullptr);
    EXPECT_EQ(rec_.custom[1].data_size, 3u);
    EXPECT_EQ(rec_.custom[1].reserved, 0u);
    // There are two custom records but only one payload, since the empty row has null data. The
    // bytes are compared through the copy made during the call, not through the data pointer kept
    // in the record.
    ASSERT_EQ(rec_.pixels.size(), 1u);
    EXPECT_EQ(rec_.pixels[0], (std::vector<uint8_t>{1, 2, 3}));
}

// Builds a row for the image stream or, with the sixth column, for the clean IR stream. Size and
// pixels are independent arguments, so a test can announce a frame that does not match the bytes
// it sends.
Fields image_row(uint32_t bpp, uint32_t width, uint32_t height, const std::vector<uint8_t>& px,
                 bool clean_ir_column = false) {
    Fields row;
    // The announced count has to grow together with the optional column appended at the end.
    row.row(clean_ir_column ? 6 : 5)
        .column(1)
        .s64(99)
        .column(2)
        .u32(bpp)
        .column(3)
        .u32(width)
        .column(4)
        .u32(height)
        .column(5)
        .blob(px);
    if (clean_ir_column) row.column(6).u32(5);
    return row;
}

TEST_F(StreamDispatch, EightBitImageReachesItsReceiverWithThePixelsInPlace) {
    std::vector<uint8_t> px(640 * 480);
    // The pattern runs through all 256 byte values before it repeats, and neighbouring rows start
    // 128 apart (640 * 7 modulo 256), so pixels shifted by one byte or one row would not compare
    // equal.
    for (size_t i = 0; i < px.size(); ++i) px[i] = (uint8_t)(i * 7);
    ASSERT_EQ(feed_one(trk_wire::stream(1281, image_row(8, 640, 480, px))), 0);
    ASSERT_EQ(rec_.images.size(), 1u);
    const tracker_image_data_t& img = rec_.images[0];
    EXPECT_EQ(img.timestamp, 99);
    EXPECT_EQ(img.bits_per_pixel, 8u);
    EXPECT_EQ(img.width, 640u);
    EXPECT_EQ(img.height, 480u);
    EXPECT_EQ(img.data_size, 307200u);
    EXPECT_EQ(rec_.pixels[0], px);
}

TEST_F(StreamDispatch, CleanIrReportsItsSixthColumnAsOne) {
    std::vector<uint8_t> px(4 * 3, 0x11);
    // The row sends 5 in column 6, yet the record is expected to hold 1, so the number sent does
    // not reach the receiver unchanged.
    ASSERT_EQ(feed_one(trk_wire::stream(1282, image_row(8, 4, 3, px, true))), 0);
    ASSERT_EQ(rec_.clean_ir.size(), 1u);
    EXPECT_EQ(rec_.clean_ir[0].column_6, 1u);  // the parser reports it as the s32 1
    EXPECT_EQ(rec_.clean_ir[0].width, 4u);
    EXPECT_EQ(rec_.clean_ir[0].data_size, 12u);
}

// A missing pixel column is not an error, unlike a pixel column that is too short: the packet
// gives 0, but the receiver is not called.
TEST_F(StreamDispatch, ImageWithoutPixelsIsConsumedQuietly) {
    Fields row;
    row.row(3).column(1).s64(1).column(3).u32(640).column(4).u32(480);
    EXPECT_EQ(feed_one(trk_wire::stream(1281, row)), 0);
    EXPECT_EQ(rec_.calls, 0);
}

// Frames whose size is zero, out of bounds (also where 32-bit products would wrap) or
// larger than the pixels sent are refused before a receiver can read any pixel.
TEST_F(StreamDispatch, ImagesOfImpossibleSizesAreRefused) {
    // In 32 bits, 65536 * 65536 wraps to 0 and would seem to fit into the 16 bytes sent. Of the
    // others, 640x480 is one byte short of its 307200, 10x10 at 16 bits would need 200 bytes where
    // 100 are sent, and a depth of 0 gives a frame without any bytes.
    struct Case {
        uint32_t bpp, width, height;
        size_t bytes;
    } cases[] = {
        {8, 0, 480, 16},     {8, 640, 0, 16},       {8, 65536, 65536, 16}, {8, 100000, 100000, 16},
        {8, 8193, 8192, 16}, {8, 640, 480, 307199}, {16, 10, 10, 100},     {0, 10, 10, 100},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> px(c.bytes, 1);
        EXPECT_EQ(feed_one(trk_wire::stream(1281, image_row(c.bpp, c.width, c.height, px))),
                  TRACKER_ERROR_INTERNAL)
            << c.width << "x" << c.height << "x" << c.bpp;
        // The same sizes go through the clean IR stream, which has to refuse them as the image
        // stream does.
        EXPECT_EQ(feed_one(trk_wire::stream(1282, image_row(c.bpp, c.width, c.height, px, true))),
                  TRACKER_ERROR_INTERNAL);
    }
    EXPECT_EQ(rec_.calls, 0);
}

TEST_F(StreamDispatch, DiagnosticsImagePassesItsWordsAndBytes) {
    Fields row;
    row.row(7).column(1).s64(8);
    // Columns 2 to 6 carry 102 to 106 and land in words[0] to words[4], so index i is expected to
    // hold i + 102.
    for (uint32_t id = 2; id <= 6; ++id) row.column(id).u32(id + 100);
    row.column(7).blob({9, 8, 7, 6});
    ASSERT_EQ(feed_one(trk_wire::stream(1286, row)), 0);
    ASSERT_EQ(rec_.diagnostics.size(), 1u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(rec_.diagnostics[0].words[i], i + 102);
    EXPECT_EQ(rec_.diagnostics[0].data_size, 4u);
    EXPECT_EQ(rec_.pixels[0], (std::vector<uint8_t>{9, 8, 7, 6}));
}

// Builds a full collection row with lists of the given lengths. The values follow from the
// position in the list, so one look at the last entry shows whether order and stride are right.
Fields collection_row(uint32_t groups, uint32_t leds) {
    Fields row;
    // Fifteen columns: the timestamp, six words, the group list, five words, the LED list and the
    // data.
    row.row(15).column(1).s64(31);
    for (uint32_t id = 2; id <= 7; ++id) row.column(id).u32(id);
    row.column(8).list(groups, 1);
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t words[6] = {g, g + 1, g + 2, g + 3, g + 4, g + 5};
        // The quarter fractions are exact in binary, so nothing is lost to rounding. Group 9 gets
        // 900, 9.25, 9.75 and the words 9 to 14.
        row.region_group(g * 100, g + 0.25, g + 0.75, words);
    }
    for (uint32_t id = 9; id <= 13; ++id) row.column(id).u32(id);
    row.column(14).list(leds, 2);
    for (uint32_t l = 0; l < leds; ++l) row.led_conf(l, l * 2, l * 3, l + 0.5);
    row.column(15).blob({42});
    return row;
}

TEST_F(StreamDispatch, ImageCollectionCopiesItsListsInOrder) {
    // Ten groups and 64 LEDs are the longest lists that are accepted; one more of either is
    // refused in the next test.
    ASSERT_EQ(feed_one(trk_wire::stream(1288, collection_row(10, 64))), 0);
    ASSERT_EQ(rec_.collections.size(), 1u);
    const tracker_image_collection_data_t& c = rec_.collections[0];
    EXPECT_EQ(c.timestamp, 31);
    // The first six words come from columns 2 to 7 and the other five from 9 to 13, with the group
    // list in column 8 between them. Each word equals its column id, hence i + 2 and i + 9.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(c.words_a[i], i + 2);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(c.words_b[i], i + 9);
    ASSERT_EQ(c.region_group_count, 10u);
    EXPECT_EQ(c.region_groups[9].first, 900u);
    EXPECT_FLOAT_EQ(c.region_groups[9].second, 9.25f);
    EXPECT_FLOAT_EQ(c.region_groups[9].third, 9.75f);
    EXPECT_EQ(c.region_groups[9].words[5], 14u);
    ASSERT_EQ(c.led_count, 64u);
    // The third word of LED 63 is 63 * 3 = 189.
    EXPECT_EQ(c.leds[63].words[2], 189u);
    EXPECT_FLOAT_EQ(c.leds[63].value, 63.5f);
    EXPECT_EQ(c.data_size, 1u);
}

TEST_F(StreamDispatch, ImageCollectionListsLongerThanTheRecordAreRefused) {
    // Each packet exceeds one limit and keeps the other list at a single entry, so each limit is
    // tested on its own. A list that is too long fails the whole packet; it is not cut to the part
    // that fits.
    EXPECT_EQ(feed_one(trk_wire::stream(1288, collection_row(11, 1))), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(feed_one(trk_wire::stream(1288, collection_row(1, 65))), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(rec_.calls, 0);
}

// Sends one packet per stream and a notification through three kinds of failure: a receiver that
// answers 0, one that answers 2 and no receiver at all. Each gives the same result code.
TEST_F(StreamDispatch, RefusingOrMissingReceiversFailEveryStream) {
    std::vector<uint8_t> px(4, 0);
    Fields gaze, wearable, presence, syncport, custom, diagnostics;
    gaze.row(0);
    wearable.row(0);
    presence.row(0);
    syncport.row(0);
    custom.row(0);
    // The image packets here carry payload bytes, because an image row without pixels is consumed
    // with 0 and its receiver would not be asked.
    diagnostics.row(1).column(7).blob({1});
    const std::vector<std::vector<uint8_t>> packets = {
        trk_wire::stream(1280, gaze),
        trk_wire::stream(1285, wearable),
        trk_wire::stream(1284, presence),
        trk_wire::stream(1287, syncport),
        trk_wire::stream(6000, custom),
        trk_wire::stream(1286, diagnostics),
        trk_wire::stream(1281, image_row(8, 2, 2, px)),
        trk_wire::stream(1282, image_row(8, 2, 2, px, true)),
        trk_wire::stream(1288, collection_row(0, 0)),
        trk_wire::notification(1040)};
    rec_.verdict = 0;
    for (const auto& p : packets) EXPECT_EQ(feed_one(p), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(rec_.calls, (int)packets.size());
    rec_.verdict = 2;  // only 1 accepts
    for (const auto& p : packets) EXPECT_EQ(feed_one(p), TRACKER_ERROR_OPERATION_FAILED);
    tracker_config_t none;
    memset(&none, 0, sizeof none);
    // Only the receivers are gone; the log and the context's user pointer stay in place. The call
    // count must therefore remain at the 20 made in the first two rounds.
    ctx_.config = &none;
    for (const auto& p : packets) EXPECT_EQ(feed_one(p), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(rec_.calls, 2 * (int)packets.size());
    EXPECT_TRUE(rec_.log.empty());  // refusals are logged by the caller of the dispatch
}

TEST_F(StreamDispatch, AMalformedPacketFailsWhileTheNextOneIsStillDelivered) {
    // A gaze row whose second column cannot be decoded, then a valid presence packet.
    Fields bad;
    // Column 5 of a gaze row is a 2D point, so three coordinates make the parser itself refuse the
    // packet. That is why the result is in the range from 100 up and not a dispatch error.
    bad.row(1).column(5).point3d(1, 2, 3);
    Fields presence;
    presence.row(1).column(2).s32(1);
    std::vector<uint8_t> bytes = trk_wire::stream(1280, bad);
    const std::vector<uint8_t> next = trk_wire::stream(1284, presence);
    bytes.insert(bytes.end(), next.begin(), next.end());
    EXPECT_EQ(feed(bytes), (std::vector<int>{100 + YRB_PARSER_ERROR_UNKNOWN, 0}));
    EXPECT_EQ(rec_.presence.size(), 1u);
    EXPECT_TRUE(rec_.gaze.empty());
}

// Shapes the parser does not produce, given straight to the decoders.
TEST_F(StreamDispatch, DecodersRefuseWrongShapesWithoutCallingTheReceiver) {
    yrb_value_t values[2];
    memset(values, 0, sizeof values);
    yrb_column_t columns[1];
    memset(columns, 0, sizeof columns);
    values[0].type = YRB_VALUE_ROW;
    values[0].value.row.count = 1;
    // The row points at columns, so changing columns[0] in the loop below changes what the decoder
    // sees without rebuilding the package.
    values[0].value.row.items = columns;
    yrb_package_t package{};
    package.kind = YRB_PACKAGE_STREAM;
    package.value_count = 1;
    package.values = values;

    struct Case {
        uint32_t stream_kind, column, kind;
        const char* function;
    } cases[] = {
        {YRB_STREAM_GAZE, 5, YRB_COLUMN_POINT3D, "process_gaze"},
        {YRB_STREAM_GAZE, 1, YRB_COLUMN_U32, "process_gaze"},
        {YRB_STREAM_GAZE, 23, YRB_COLUMN_NONE, "process_gaze"},
        {YRB_STREAM_WEARABLE, 16, YRB_COLUMN_FLOAT, "process_wearable"},
        {YRB_STREAM_PRESENCE, 2, YRB_COLUMN_U32, "process_presence"},
        {YRB_STREAM_IMAGE, 5, YRB_COLUMN_U32, "process_image"},
        {YRB_STREAM_CUSTOM, 1, YRB_COLUMN_S32, "process_custom_stream"},
        {YRB_STREAM_IMAGE_COLLECTION, 8, YRB_COLUMN_LED_CONF_LIST, "process_image_collection"},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the size check below means exactly one log line per
        // refusal.
        rec_.log.clear();
        package.stream_kind = c.stream_kind;
        columns[0].id = c.column;
        columns[0].value.type = c.kind;
        EXPECT_EQ(tracker_process_subscription(&ctx_, &package), TRACKER_ERROR_INTERNAL)
            << c.function << " column " << c.column;
        ASSERT_EQ(rec_.log.size(), 1u);
        EXPECT_NE(rec_.log[0].find(std::string("error \"TRACKER_ERROR_INTERNAL\" (00000001) "
                                               "in function \"") +
                                   c.function + "\""),
                  std::string::npos)
            << rec_.log[0];
        // rfind with position 0 can match only at the start, so this checks that the line begins
        // with the source name.
        EXPECT_EQ(rec_.log[0].rfind("tracker_yrb(", 0), 0u) << rec_.log[0];
    }
    // Two values, or a first value that is not a row.
    package.stream_kind = YRB_STREAM_GAZE;
    package.value_count = 2;
    EXPECT_EQ(tracker_process_gaze(&ctx_, &package), TRACKER_ERROR_INTERNAL);
    package.value_count = 1;
    values[0].type = YRB_VALUE_U32;
    EXPECT_EQ(tracker_process_wearable(&ctx_, &package), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(rec_.calls, 0);
}

TEST_F(StreamDispatch, StreamsWithoutADecoderAndResponsesReachNoReceiver) {
    Fields row;
    row.row(0);
    yrb_value_t value;
    memset(&value, 0, sizeof value);
    value.type = YRB_VALUE_ROW;
    yrb_package_t package{};
    package.kind = YRB_PACKAGE_STREAM;
    package.value_count = 1;
    package.values = &value;
    for (uint32_t kind : {0u, 4u, 7u, 12u, 1000u}) {
        package.stream_kind = kind;
        EXPECT_EQ(tracker_process_package(&ctx_, &package), 0) << kind;
    }
    package.kind = YRB_PACKAGE_RESPONSE;
    package.stream_kind = YRB_STREAM_GAZE;
    // The stream kind names a stream that has a decoder, yet the gaze receiver is not called: the
    // package kind is looked at first and a response goes no further.
    EXPECT_EQ(tracker_process_package(&ctx_, &package), 0);
    EXPECT_EQ(rec_.calls, 0);
}

// Tells whether the signal is currently raised. Any result of the wait other than success counts
// as not raised.
bool signalled(transport_signal_t* signal) {
    transport_wait_object_t* object = transport_signal_get_wait_object(signal);
    return transport_wait(&object, 1, 0, nullptr) == TRANSPORT_ERROR_NO_ERROR;
}

TEST_F(StreamDispatch, EveryPacketButAResponseRaisesTheDataProcessedSignal) {
    // The signal is built inside this local buffer, so it has to be destroyed before the test
    // returns.
    alignas(8) unsigned char memory[TRANSPORT_SIGNAL_STORAGE_SIZE];
    transport_signal_t* signal = nullptr;
    ASSERT_EQ(transport_signal_create(
                  &signal, memory, sizeof memory, [](void*, transport_log_level_t, const char*) {},
                  nullptr),
              0);
    ctx_.data_processed = signal;
    yrb_value_t value;
    memset(&value, 0, sizeof value);
    value.type = YRB_VALUE_ROW;
    yrb_package_t package{};
    package.value_count = 1;
    package.values = &value;

    package.kind = YRB_PACKAGE_RESPONSE;
    tracker_process_package(&ctx_, &package);
    // Checked first, while the signal is still untouched; after any of the later packets a raised
    // signal would say nothing about responses.
    EXPECT_FALSE(signalled(signal));
    // A stream without a decoder, a refused one and a notification each raise it.
    package.kind = YRB_PACKAGE_STREAM;
    package.stream_kind = YRB_STREAM_1283;
    EXPECT_EQ(tracker_process_package(&ctx_, &package), 0);
    EXPECT_TRUE(signalled(signal));
    // Without the reset the signal from the previous packet could still be up, and the next check
    // would pass even if its packet raised nothing.
    transport_signal_reset(signal);
    rec_.verdict = 0;
    package.stream_kind = YRB_STREAM_GAZE;
    // The signal marks that the packet was processed, not that it was accepted: it is raised
    // although the receiver refuses.
    EXPECT_EQ(tracker_process_package(&ctx_, &package), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_TRUE(signalled(signal));
    transport_signal_reset(signal);
    package.kind = YRB_PACKAGE_NOTIFICATION;
    package.value_count = 0;
    package.notification_kind = 6;  // parsed but not delivered
    EXPECT_EQ(tracker_process_package(&ctx_, &package), 0);
    EXPECT_TRUE(signalled(signal));
    transport_signal_destroy(signal);
}

// ---- notifications ----

struct NoteCase {
    // The operation number goes into the packet; the last three members are what the receiver
    // should find in the record. With a value_kind of 0 there is no value, and u32 is not
    // compared.
    uint32_t operation;
    Fields values;
    uint32_t type, value_kind, u32;  // u32: boolean, number or eye
};

TEST_F(StreamDispatch, EveryNotificationTypeIsDelivered) {
    // Several types send no value at all, and their boolean follows from the operation: 1040 gives
    // 1 and 1050 gives 0. For 3110 the number sent picks both the type and the boolean. For 3180 a
    // 2 is passed on, while 7 and 0 both become 3.
    const std::vector<NoteCase> cases = {
        {1040, Fields(), TRACKER_NOTIFICATION_CALIBRATION_MODE_ENTERED, 2, 1},
        {1050, Fields(), TRACKER_NOTIFICATION_CALIBRATION_MODE_LEFT, 2, 0},
        {1271, Fields(), TRACKER_NOTIFICATION_YRB_1271, 2, 1},
        {1272, Fields(), TRACKER_NOTIFICATION_YRB_1272, 2, 0},
        {1410, Fields(), TRACKER_NOTIFICATION_YRB_1410, 0, 0},
        {3020, Fields(), TRACKER_NOTIFICATION_YRB_3020, 2, 1},
        {3030, Fields(), TRACKER_NOTIFICATION_YRB_3030, 2, 0},
        {3110, Fields().u32(0), TRACKER_NOTIFICATION_DEVICE_RESUMED, 2, 0},
        {3110, Fields().u32(1), TRACKER_NOTIFICATION_DEVICE_PAUSED, 2, 1},
        {3180, Fields().u32(2), TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED, 5, 2},
        {3180, Fields().u32(7), TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED, 5, 3},
        {3180, Fields().u32(0), TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED, 5, 3},
        {3220, Fields().u32(4711), TRACKER_NOTIFICATION_CALIBRATION_CHANGED, 4, 4711},
    };
    for (const NoteCase& c : cases) {
        // Keeps the record of the current case at index 0 and lets the size check catch a second
        // delivery.
        rec_.notifications.clear();
        ASSERT_EQ(feed_one(trk_wire::notification(c.operation, c.values)), 0) << c.operation;
        ASSERT_EQ(rec_.notifications.size(), 1u) << c.operation;
        const tracker_notification_t& n = rec_.notifications[0];
        EXPECT_EQ(n.type, c.type) << c.operation;
        EXPECT_EQ(n.value_kind, c.value_kind) << c.operation;
        if (c.value_kind != 0) {
            EXPECT_EQ(n.value.u32, c.u32) << c.operation;
        }
    }
}

TEST_F(StreamDispatch, NotificationsWithFloatAreaAndStringValues) {
    Fields area;
    // The three points arrive in the order top left, top right, bottom left. Negative coordinates
    // are mixed in to check that the sign survives the fixed format.
    area.point3d(-1.5, 2.25, 3).point3d(4, 5, 6).point3d(7, 8, -9.5);
    ASSERT_EQ(feed_one(trk_wire::notification(1450, area)), 0);
    ASSERT_EQ(feed_one(trk_wire::notification(1640, Fields().fixed16(59.5))), 0);
    // Operations 1640 and 1680 end in the same notification type, but the first carries a single
    // fixed-point value and the second a pair of integers.
    ASSERT_EQ(feed_one(trk_wire::notification(1680, Fields().u32_pair(120, 60))), 0);
    const std::string long_text(600, 'x');
    ASSERT_EQ(feed_one(trk_wire::notification(3200, Fields().string("alpha"))), 0);
    ASSERT_EQ(feed_one(trk_wire::notification(3210, Fields().string(""))), 0);
    ASSERT_EQ(feed_one(trk_wire::notification(3330, Fields().string(long_text))), 0);
    ASSERT_EQ(rec_.notifications.size(), 6u);
    // Taken after the last packet, because a further push_back could move the vector's storage and
    // leave the pointer dangling.
    const tracker_notification_t* n = rec_.notifications.data();
    EXPECT_EQ(n[0].type, (uint32_t)TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED);
    EXPECT_EQ(n[0].value_kind, (uint32_t)TRACKER_NOTIFICATION_VALUE_DISPLAY_AREA);
    EXPECT_FLOAT_EQ(n[0].value.display_area.top_left.x, -1.5f);
    EXPECT_FLOAT_EQ(n[0].value.display_area.top_left.y, 2.25f);
    EXPECT_FLOAT_EQ(n[0].value.display_area.top_right.y, 5.0f);
    EXPECT_FLOAT_EQ(n[0].value.display_area.bottom_left.z, -9.5f);
    EXPECT_EQ(n[1].type, (uint32_t)TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED);
    EXPECT_EQ(n[1].value_kind, (uint32_t)TRACKER_NOTIFICATION_VALUE_FLOAT);
    EXPECT_FLOAT_EQ(n[1].value.f32, 59.5f);
    EXPECT_EQ(n[2].type, (uint32_t)TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED);
    EXPECT_FLOAT_EQ(n[2].value.f32, 60.0f);  // the second number of the pair
    EXPECT_EQ(n[3].type, (uint32_t)TRACKER_NOTIFICATION_YRB_3200);
    EXPECT_EQ(n[3].value_kind, (uint32_t)TRACKER_NOTIFICATION_VALUE_STRING);
    EXPECT_STREQ(n[3].value.str, "alpha");
    EXPECT_EQ(n[4].type, (uint32_t)TRACKER_NOTIFICATION_YRB_3210);
    // An empty string is still delivered as a value of its own.
    EXPECT_STREQ(n[4].value.str, "");
    EXPECT_EQ(n[5].type, (uint32_t)TRACKER_NOTIFICATION_FACE_TYPE_CHANGED);
    // A long string is cut and not refused: of the 600 characters, the first 511 arrive, followed
    // by the terminator that this conversion to std::string relies on.
    EXPECT_EQ(std::string(n[5].value.str), long_text.substr(0, 511));
}

TEST_F(StreamDispatch, NotificationsThatAreNotDeliveredOrRefused) {
    // Parsed but not delivered: reach no receiver and give 0.
    for (uint32_t op : {1240u, 1250u, 1260u, 1270u, 9999u})
        EXPECT_EQ(feed_one(trk_wire::notification(op)), 0) << op;
    // Even an operation as unknown as 9999 counts as handled, so a notification without a receiver
    // mapping does not look like a failure to the caller.
    EXPECT_EQ(rec_.calls, 0);
    // A pause state above 1 is refused without a receiver call and without a log line here.
    EXPECT_EQ(feed_one(trk_wire::notification(3110, Fields().u32(2))), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(rec_.calls, 0);
    EXPECT_TRUE(rec_.log.empty());
    // A value of another type than the notification's is refused.
    yrb_value_t value;
    memset(&value, 0, sizeof value);
    // A single number is used for both checks below. The package skips the parser and goes
    // straight to tracker_process_notification, which has to compare the value's type before
    // reading it as points or text.
    value.type = YRB_VALUE_U32;
    yrb_package_t package{};
    package.kind = YRB_PACKAGE_NOTIFICATION;
    package.notification_kind = 11;  // display area, needs three points
    package.value_count = 1;
    package.values = &value;
    EXPECT_EQ(tracker_process_notification(&ctx_, &package), TRACKER_ERROR_INTERNAL);
    package.notification_kind = 19;  // a string
    EXPECT_EQ(tracker_process_notification(&ctx_, &package), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(rec_.calls, 0);
}

}  // namespace

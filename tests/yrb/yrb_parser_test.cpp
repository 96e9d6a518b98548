// Parser of the tracker protocol: replies, stream rows, notifications, protocol status,
// malformed packets and streams cut anywhere.
#include "yrb/yrb_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <sstream>
#include <string>

#include "yrb_test_util.h"

namespace {

using yrbtest::Bytes;
using yrbtest::Concat;
using yrbtest::Packet;
using yrbtest::Parser;
using Results = std::vector<yrb_parser_error_t>;

// These short names stand in for the parser's result codes in the expectations below. kUnknown is
// the answer to refused arguments and malformed packets alike, while kTooSmall is kept for a value
// area that cannot hold the decoded lists.
constexpr yrb_parser_error_t kOk = YRB_PARSER_ERROR_NO_ERROR;
constexpr yrb_parser_error_t kUnknown = YRB_PARSER_ERROR_UNKNOWN;
constexpr yrb_parser_error_t kTooSmall = YRB_PARSER_ERROR_BUFFER_TOO_SMALL;

// A text form of a package, so that whole streams can be compared.
std::string Describe(const yrb_package_t& p) {
    // The text is built while the package is still valid and owns its characters, so it can be
    // kept and compared after the parser has moved on to other packets.
    std::ostringstream o;
    o << "tid=" << p.transaction_id << " kind=" << p.kind << " stream=" << p.stream_kind
      << " notification=" << p.notification_kind << " values=" << p.value_count;
    // value_count bounds the loop, so entries of the values array past it are not read. A refused
    // package with a count of 0 gives just the header part of the text.
    for (int i = 0; i < p.value_count; ++i) {
        const yrb_value_t& v = p.values[i];
        o << " [" << v.type << ":";
        // The type decides which member of the value may be read. Types without a case here, such
        // as float arrays, string vectors and configuration keys, add their type number and an
        // empty body, so two packages that differ just inside such a value look the same.
        switch (v.type) {
            case YRB_VALUE_U32:
                o << v.value.u32;
                break;
            case YRB_VALUE_FLOAT:
                o << v.value.f32;
                break;
            case YRB_VALUE_STRING:
                o << v.value.str;
                break;
            case YRB_VALUE_POINT3D:
                o << v.value.point3d.x << "," << v.value.point3d.y << "," << v.value.point3d.z;
                break;
            case YRB_VALUE_BLOB: {
                // A blob is reduced to its length and a rolling sum, which keeps the text short
                // but sensitive to order: bytes 1, 2 give 1 * 31 + 2 = 33, while 2, 1 give 63. The
                // sum is unsigned, so wrapping on long blobs is well defined.
                unsigned sum = 0;
                for (uint64_t k = 0; k < v.value.blob.length; ++k)
                    sum = sum * 31 + v.value.blob.data[k];
                o << v.value.blob.length << "#" << sum;
                break;
            }
            case YRB_VALUE_KEYVALUE_PAIRS:
            case YRB_VALUE_KEYVALUE_LIST:
                // Pairs and lists share this branch because both keep their entries in the same
                // keyvalues member. The type number printed before it still tells them apart.
                for (uint32_t k = 0; k < v.value.keyvalues.count; ++k)
                    o << v.value.keyvalues.items[k].key << "=" << v.value.keyvalues.items[k].value
                      << ";";
                break;
            case YRB_VALUE_ROW:
                for (uint32_t k = 0; k < v.value.row.count; ++k) {
                    // The id and type are printed for each column, the value for four types. A
                    // column of another type, such as a 3D point or an undecoded one, still shows
                    // up as id/type/ with nothing after it.
                    const yrb_column_t& c = v.value.row.items[k];
                    o << c.id << "/" << c.value.type << "/";
                    if (c.value.type == YRB_COLUMN_S64) o << c.value.value.s64;
                    if (c.value.type == YRB_COLUMN_U32) o << c.value.value.u32;
                    if (c.value.type == YRB_COLUMN_POINT2D)
                        o << c.value.value.point2d.x << "," << c.value.value.point2d.y;
                    // Just the length of a blob column is printed, unlike a blob value above, so a
                    // change in the bytes of such a column would not show in the text.
                    if (c.value.type == YRB_COLUMN_BLOB) o << c.value.value.blob.length;
                    o << ";";
                }
                break;
            default:
                break;
        }
        o << "]";
    }
    return o.str();
}

// Feeds bytes and returns results and descriptions of every package.
std::vector<std::string> Collect(Parser& parser, const Bytes& bytes) {
    std::vector<std::string> out;
    // The callback turns the package into text at once, since the package may not be used after
    // the callback returns.
    const Results results =
        parser.Feed(bytes, [&](const yrb_package_t& p) { out.push_back(Describe(p)); });
    // Results and texts are matched by index, which needs one callback for each result, refused
    // packets included. If a refused packet gave a result without a callback, out[i] would run
    // past the end.
    for (size_t i = 0; i < results.size(); ++i) out[i] += " rc=" + std::to_string(results[i]);
    return out;
}

// Feeds a single packet and hands its package to `check` while it is valid.
yrb_parser_error_t ParseOne(Parser& parser, const Bytes& bytes,
                            const std::function<void(const yrb_package_t&)>& check = {}) {
    // The callback runs inside Feed, so expectations made in `check` can follow pointers held by
    // the package. Without a check the package is simply ignored and just the result counts.
    Results r = parser.Feed(bytes, [&](const yrb_package_t& p) {
        if (check) check(p);
    });
    // This is an EXPECT, so the function carries on when no package came out. The next line then
    // returns NEED_MORE_DATA instead of reading r[0] of an empty vector.
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? YRB_PARSER_ERROR_NEED_MORE_DATA : r[0];
}

// Builds a reply with status 0, so the parser goes on to decode the fields. Tests of a failing
// status call Packet directly.
Bytes Reply(uint32_t tid, uint32_t op, const std::function<void(etp_opq_t*)>& fields = {}) {
    return Packet('R', tid, op, 0, fields);
}

// The stream number travels in the place where replies carry their operation, and the transaction
// id is 0. The count is written as given and not derived from what `columns` writes, which lets
// tests announce 3 columns and send one.
Bytes Row(uint32_t stream, const std::function<void(etp_opq_t*)>& columns, uint32_t count) {
    return Packet('S', 0, stream, 0, [&](etp_opq_t* q) {
        etp_opq_write_xds_row(q, count);
        columns(q);
    });
}

// Writes the column id alone. The caller must write exactly one value right after it, or the next
// column would start in the wrong place.
void Column(etp_opq_t* q, uint32_t id) {
    etp_opq_write_xds_column(q, id);
}

TEST(YrbParser, CreateRefusesUnusableBlocks) {
    // Elements of uint64_t give the block 8-byte alignment, and 200 of them make 1600 bytes. The
    // refusals below depend on both facts.
    std::vector<uint64_t> block(200);
    yrb_parser_t* p = nullptr;
    std::vector<std::string> logs;
    // The lambda captures nothing, so it converts to the plain function pointer the parser takes.
    // The vector reaches it through the user pointer instead.
    auto log = [](void* user, yrb_parser_log_level_t, const char* text) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(text);
    };
    // 1215 is one byte below the 1216 accepted at the end of this test, which pins the exact lower
    // limit.
    EXPECT_EQ(yrb_parser_create(&p, block.data(), 1215, log, &logs, nullptr, nullptr, nullptr),
              kUnknown);
    // Size and alignment are fine here, so the null output pointer is the one reason left for the
    // refusal.
    EXPECT_EQ(yrb_parser_create(nullptr, block.data(), 1600, log, &logs, nullptr, nullptr, nullptr),
              kUnknown);
    // Moving the start by one byte breaks the alignment. The size of 1500 stays above the minimum
    // and inside the 1600-byte block, so neither a size check nor an overrun can explain the
    // refusal.
    EXPECT_EQ(yrb_parser_create(&p, reinterpret_cast<uint8_t*>(block.data()) + 1, 1500, log, &logs,
                                nullptr, nullptr, nullptr),
              kUnknown);
    // Three refusals give three lines, so the log callback has to work even though no parser came
    // into being. ASSERT guards the logs[0] access that follows.
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_NE(logs[0].find("in function \"yrb_parser_create\""), std::string::npos);
    ASSERT_EQ(yrb_parser_create(&p, block.data(), 1216, log, &logs, nullptr, nullptr, nullptr),
              kOk);
    // At the smallest accepted size the parser's own state takes the whole block and no value area
    // is left. Creation still succeeds; lists simply have nowhere to go.
    EXPECT_EQ(p->value_area_size, 0u);
    EXPECT_EQ(yrb_parser_destroy(p), kOk);
}

TEST(YrbParser, ProtocolStatusTable) {
    // The right-hand side uses bare numbers, so the table pins the numeric values of the error
    // codes as well as the mapping. Several statuses share a result: 0x20000407, 0x20000502,
    // 0x20000511 and 0x20000514 all become 11.
    const std::pair<uint32_t, int> table[] = {{0, 0},
                                              {0x20000402, 7},
                                              {0x2000040A, 8},
                                              {0x20000407, 11},
                                              {0x20000500, 9},
                                              {0x20000501, 10},
                                              {0x20000502, 11},
                                              {0x20000508, 17},
                                              {0x20000509, 18},
                                              {0x2000050A, 2},
                                              {0x20000510, 19},
                                              {0x20000511, 11},
                                              {0x20000514, 11},
                                              {0x20000515, 20},
                                              {0x20000516, 21},
                                              {0x20000517, 2},
                                              {1, 2}};
    // EXPECT rather than ASSERT lets all rows run, and the status is printed in hex so that a
    // failing row can be found in the table.
    for (const auto& row : table)
        EXPECT_EQ(yrb_parser_error_from_protocol_error(row.first), row.second)
            << std::hex << row.first;
    // 17 is the result that 0x20000508 maps to above. 22 is one past the highest number in the
    // table and yields a fallback text, so callers can print the name of a number out of range.
    EXPECT_STREQ(yrb_parser_error_name(17), "YRB_PARSER_ERROR_PROTOCOL_STATE_ERROR");
    EXPECT_STREQ(yrb_parser_error_name(22), "Unknown yrb_parser error");
}

TEST(YrbParser, StatusBecomesTheMappedErrorWithThreeLines) {
    Parser parser;
    EXPECT_EQ(ParseOne(parser, Packet('R', 9, 1700, 0x20000508),
                       [](const yrb_package_t& p) {
                           // Even for a failing status the package carries the transaction id and
                           // kind, so a caller can match the failure to its request. The value
                           // count is 0 because no fields are decoded.
                           EXPECT_EQ(p.transaction_id, 9u);
                           EXPECT_EQ(p.kind, uint32_t(YRB_PACKAGE_RESPONSE));
                           EXPECT_EQ(p.value_count, 0);
                       }),
              YRB_PARSER_ERROR_PROTOCOL_STATE_ERROR);
    // One failing status is logged at three points: the raw status, the error it was mapped to,
    // and the outer parse call that returned it. ASSERT protects the three index accesses below.
    ASSERT_EQ(parser.logs.size(), 3u);
    // regex_match must cover the whole line, so stray text before or after would fail. Just the
    // number in parentheses may vary; the status is printed in hex without a prefix.
    const std::regex first(
        R"(yrb_parser\(\d+\): error "YRB protocol error" \(20000508\) in function "parse_message")");
    EXPECT_TRUE(std::regex_match(parser.logs[0], first)) << parser.logs[0];
    // The mapped code is printed as eight hex digits, so the 17 of the state error appears as
    // 00000011.
    EXPECT_NE(
        parser.logs[1].find(
            "\"YRB_PARSER_ERROR_PROTOCOL_STATE_ERROR\" (00000011) in function \"parse_message\""),
        std::string::npos);
    EXPECT_NE(parser.logs[2].find("in function \"yrb_parser_parse\""), std::string::npos);
    // 0x2000050C is not in the mapping table above, so it falls back to the unknown error. The
    // same parser is used again, which also shows that the earlier failure did not stop it.
    EXPECT_EQ(ParseOne(parser, Packet('R', 9, 1700, 0x2000050C)), kUnknown);
}

TEST(YrbParser, UnknownLetterGivesKindZero) {
    Parser parser;
    // A good reply goes first so that the package has already held a valid kind. The kind of 0
    // seen for the second packet therefore cannot be just a value left over from a fresh parser.
    const Results r =
        parser.Feed(Concat({Reply(1, 1460, [](etp_opq_t* q) { etp_opq_write_u32(q, 1); }),
                            Packet('X', 2, 1460, 0)}),
                    [](const yrb_package_t& p) {
                        // The callback sees both packages, and the transaction id picks out the
                        // one with the unknown letter.
                        if (p.transaction_id == 2) {
                            EXPECT_EQ(p.kind, 0u);
                        }
                    });
    EXPECT_EQ(r, (Results{kOk, kUnknown}));
}

TEST(YrbParser, ReplyValuesOfEveryShape) {
    Parser parser;
    // Unit information: four strings.
    EXPECT_EQ(ParseOne(parser,
                       Reply(1, 1420,
                             [](etp_opq_t* q) {
                                 // Four strings are written one after another with no count in
                                 // front, so the parser has to know from the operation how many to
                                 // expect. A reply with just one is refused in the malformed
                                 // packet test.
                                 for (const char* s : {"serial", "model", "generation", "firmware"})
                                     etp_opq_write_string(q, s);
                             }),
                       [](const yrb_package_t& p) {
                           ASSERT_EQ(p.value_count, 4);
                           EXPECT_STREQ(p.values[3].value.str, "firmware");
                       }),
              kOk);
    // Geometry mounting: u32, two floats, two points narrowed to floats.
    EXPECT_EQ(ParseOne(parser,
                       Reply(2, 2110,
                             [](etp_opq_t* q) {
                                 etp_opq_write_u32(q, 3);
                                 // The samples are halves, which binary fractions hold exactly.
                                 // That is why the results can be compared with EXPECT_EQ and no
                                 // tolerance.
                                 etp_opq_write_f16x16(q, 1.5f);
                                 etp_opq_write_f16x16(q, -2.0f);
                                 const yrb_point3d_t a = {1, 2, 3}, b = {-4, 5.5, 6};
                                 etp_opq_write_point3d(q, &a);
                                 etp_opq_write_point3d(q, &b);
                             }),
                       [](const yrb_package_t& p) {
                           ASSERT_EQ(p.value_count, 5);
                           EXPECT_EQ(p.values[0].value.u32, 3u);
                           EXPECT_EQ(p.values[2].value.f32, -2.0f);
                           EXPECT_EQ(p.values[4].value.point3d.y, 5.5f);
                       }),
              kOk);
    // Frame rates: twelve floats, ten kept.
    EXPECT_EQ(ParseOne(parser,
                       Reply(3, 1630,
                             [](etp_opq_t* q) {
                                 float f[12];
                                 // The entries run 30, 60, up to 360. The tenth is 30 * 10 = 300,
                                 // so items[9] shows that the first ten are kept and the last two
                                 // dropped.
                                 for (int i = 0; i < 12; ++i) f[i] = 30.0f * (i + 1);
                                 etp_opq_write_f16x16_arr(q, f, 12);
                             }),
                       [](const yrb_package_t& p) {
                           ASSERT_EQ(p.value_count, 1);
                           // Surplus floats are cut and the reply still succeeds. Strings behave
                           // differently: a vector of eleven is refused in the malformed packet
                           // test.
                           EXPECT_EQ(p.values[0].value.floats.count, 10u);
                           EXPECT_EQ(p.values[0].value.floats.items[9], 300.0f);
                       }),
              kOk);
    // Illumination modes: a string vector.
    EXPECT_EQ(ParseOne(parser,
                       Reply(4, 2030,
                             [](etp_opq_t* q) {
                                 // The lengths differ, so reading "ccc" correctly at index 2
                                 // depends on having stepped over the two shorter strings by their
                                 // own lengths.
                                 const char* modes[3] = {"a", "bb", "ccc"};
                                 etp_opq_write_string_arr(q, modes, 3);
                             }),
                       [](const yrb_package_t& p) {
                           EXPECT_EQ(p.values[0].value.strings.count, 3u);
                           EXPECT_STREQ(p.values[0].value.strings.items[2], "ccc");
                       }),
              kOk);
    // Persistent file: a string and a blob.
    EXPECT_EQ(ParseOne(parser,
                       Reply(5, 3080,
                             [](etp_opq_t* q) {
                                 etp_opq_write_string(q, "f");
                                 // The blob starts with a zero byte, so any handling that treats
                                 // it as text would stop at once. The length is passed separately
                                 // for the same reason.
                                 etp_opq_write_blob(q, "\x00\x01\x02", 3);
                             }),
                       [](const yrb_package_t& p) {
                           EXPECT_EQ(p.values[1].type, uint32_t(YRB_VALUE_BLOB));
                           EXPECT_EQ(p.values[1].value.blob.length, 3u);
                           EXPECT_EQ(p.values[1].value.blob.data[2], 2);
                       }),
              kOk);
    // Frequencies: a pair, and a list of pairs.
    EXPECT_EQ(ParseOne(parser,
                       Reply(6, 1670,
                             [](etp_opq_t* q) {
                                 // The list node announces the number of entries, and the entries
                                 // are then written separately. The two must agree; a list of 3
                                 // with no entries is refused further down.
                                 etp_opq_write_list(q, 2, 0);
                                 const yrb_u32_pair_t a = {120, 60}, b = {90, 30};
                                 etp_opq_write_u32_pair(q, &a);
                                 etp_opq_write_u32_pair(q, &b);
                             }),
                       [](const yrb_package_t& p) {
                           EXPECT_EQ(p.values[0].value.pairs.count, 2u);
                           EXPECT_EQ(p.values[0].value.pairs.items[1].first, 90u);
                       }),
              kOk);
}

TEST(YrbParser, ConfigurationKeyReplies) {
    Parser parser;
    // 600 characters exceed what a configuration value can hold. The text arrives cut to 511
    // characters, still terminated as strlen requires, and the reply is not refused.
    const std::string long_text(600, 'k');
    EXPECT_EQ(ParseOne(parser,
                       Reply(1, 1310,
                             [&](etp_opq_t* q) {
                                 yrb_confkey_t key = {"name", {1, 2, 3}, YRB_CONFKEY_STRING, {}};
                                 // The key holds a bare pointer into long_text. The string lives
                                 // for the whole test, so the pointer is good when the field is
                                 // written.
                                 key.value.str = long_text.c_str();
                                 etp_opq_write_confkey(q, &key);
                             }),
                       [](const yrb_package_t& p) {
                           EXPECT_EQ(p.values[0].type, uint32_t(YRB_VALUE_CONFKEY_VALUE));
                           EXPECT_EQ(strlen(p.values[0].value.confkey.str), 511u);
                       }),
              kOk);
    EXPECT_EQ(
        ParseOne(parser,
                 Reply(2, 1310,
                       [&](etp_opq_t* q) {
                           yrb_confkey_t key = {"name", {1, 2, 3}, YRB_CONFKEY_F22X42, {}};
                           // -0.125 is -1/8, which has an exact binary form, so it can make the
                           // trip through the packet and compare equal. The negative sign checks
                           // that the sign is carried too.
                           key.value.f64 = -0.125;
                           etp_opq_write_confkey(q, &key);
                       }),
                 [](const yrb_package_t& p) { EXPECT_EQ(p.values[0].value.confkey.f64, -0.125); }),
        kOk);
    EXPECT_EQ(
        ParseOne(parser, Reply(3, 1310,
                               [&](etp_opq_t* q) {
                                   // A key of type NONE has no value to hand over, so the parser
                                   // refuses the reply instead of returning an empty value.
                                   yrb_confkey_t key = {"name", {1, 2, 3}, YRB_CONFKEY_NONE, {}};
                                   etp_opq_write_confkey(q, &key);
                               })),
        kUnknown);
}

TEST(YrbParser, DescriptionListsAreCopiedAndCut) {
    Parser parser;
    // Longer than the 63 characters that a name field keeps. Both the stream types and the stream
    // columns below use it to show that a long name is cut and the reply accepted.
    const std::string long_name(100, 'n');
    EXPECT_EQ(ParseOne(parser,
                       Reply(1, 1200,
                             [&](etp_opq_t* q) {
                                 etp_opq_write_list(q, 2, 0);
                                 const yrb_xds_sttype_t a = {1283, 7, "unnamed", "x"},
                                                        b = {1284, 8, long_name.c_str(), "p"};
                                 etp_opq_write_xds_sttype(q, &a);
                                 etp_opq_write_xds_sttype(q, &b);
                             }),
                       [](const yrb_package_t& p) {
                           const auto& list = p.values[0].value.stream_types;
                           ASSERT_EQ(list.count, 2u);
                           // The numeric stream ids in the reply are translated to stream kinds:
                           // 1283 and 1284 each get their own. Being listed does not mean rows can
                           // be decoded, since a row of 1283 is refused in a later test.
                           EXPECT_EQ(list.items[0].stream_kind, uint32_t(YRB_STREAM_1283));
                           EXPECT_EQ(list.items[1].stream_kind, uint32_t(YRB_STREAM_PRESENCE));
                           // 100 characters come out as 63. The second entry carries the long
                           // name, and its other word is checked next so that the cut does not
                           // disturb its neighbours.
                           EXPECT_EQ(strlen(list.items[1].first_name), 63u);
                           EXPECT_EQ(list.items[1].second_word, 8u);
                       }),
              kOk);
    EXPECT_EQ(ParseOne(parser,
                       Reply(2, 1210,
                             [&](etp_opq_t* q) {
                                 etp_opq_write_list(q, 1, 0);
                                 // Here the long name is the second one. The short first name must
                                 // survive whole while the second is cut to 63, so the two fields
                                 // are limited separately.
                                 const yrb_xds_stcol_t c = {1, 2, 3, "ts", long_name.c_str()};
                                 etp_opq_write_xds_stcol(q, &c);
                             }),
                       [](const yrb_package_t& p) {
                           const auto& list = p.values[0].value.stream_columns;
                           ASSERT_EQ(list.count, 1u);
                           EXPECT_EQ(list.items[0].third_word, 3u);
                           EXPECT_STREQ(list.items[0].first_name, "ts");
                           EXPECT_EQ(strlen(list.items[0].second_name), 63u);
                       }),
              kOk);
    EXPECT_EQ(ParseOne(parser,
                       Reply(3, 1810,
                             [&](etp_opq_t* q) {
                                 etp_opq_write_list(q, 1, 0);
                                 const yrb_extension_t e = {1, 2, 3, "low blink"};
                                 etp_opq_write_extension(q, &e);
                             }),
                       [](const yrb_package_t& p) {
                           EXPECT_STREQ(p.values[0].value.extensions.items[0].name, "low blink");
                           EXPECT_EQ(p.values[0].value.extensions.items[0].third_word, 3u);
                       }),
              kOk);
}

TEST(YrbParser, KeyValueReplies) {
    Parser parser;
    // Status: key-value nodes to the end; a truncated last node ends the list quietly.
    Bytes status = Reply(1, 1490, [](etp_opq_t* q) {
        // Unlike the capabilities reply below, these nodes have no list node in front. The end of
        // the payload is what ends them.
        const yrb_keyvaluepair_t a = {3, "false"}, b = {7, "0x10"}, c = {8, "true"};
        etp_opq_write_keyvaluepair(q, &a);
        etp_opq_write_keyvaluepair(q, &b);
        etp_opq_write_keyvaluepair(q, &c);
    });
    // Dropping 3 bytes damages the last node alone, leaving the first two complete.
    status.resize(status.size() - 3);
    // The payload length sits at byte 20 of the header and has to shrink with the packet. With the
    // old length the parser would keep waiting for the 3 missing bytes and no package would come
    // out.
    yrbtest::PutBe32(status, 20, static_cast<uint32_t>(status.size() - ETP_HEADER_SIZE));
    EXPECT_EQ(ParseOne(parser, status,
                       [](const yrb_package_t& p) {
                           const auto& kv = p.values[0].value.keyvalues;
                           // Two whole pairs are kept and the broken third is left out, yet the
                           // result is still success. A caller therefore cannot tell from the
                           // result that an entry was lost.
                           ASSERT_EQ(kv.count, 2u);
                           EXPECT_EQ(kv.items[1].key, 7u);
                           EXPECT_STREQ(kv.items[1].value, "0x10");
                       }),
              kOk);
    // Capabilities: a list; a 200-character text arrives cut to 119.
    const std::string text(200, 't');
    EXPECT_EQ(ParseOne(parser,
                       Reply(2, 1350,
                             [&](etp_opq_t* q) {
                                 etp_opq_write_list(q, 2, 0);
                                 const yrb_keyvaluepair_t a = {0, "true"}, b = {1, text.c_str()};
                                 etp_opq_write_keyvaluepair(q, &a);
                                 etp_opq_write_keyvaluepair(q, &b);
                             }),
                       [](const yrb_package_t& p) {
                           const auto& kv = p.values[0].value.keyvalues;
                           ASSERT_EQ(kv.count, 2u);
                           // 119 characters and a terminator make 120 bytes; with a 4-byte key
                           // that is the 124-byte entry counted in the value area test.
                           EXPECT_EQ(strlen(kv.items[1].value), 119u);
                       }),
              kOk);
}

TEST(YrbParser, GazeRowKeepsUnknownColumns) {
    Parser parser;
    const Bytes row = Row(
        1280,
        [](etp_opq_t* q) {
            // The comma operator puts a column id and its value on one line. The id must be
            // written first, because the parser uses it to choose how the value is read.
            Column(q, 1), etp_opq_write_s64(q, 123456789);
            Column(q, 5);
            const yrb_point2d_t p = {0.25, 0.75};
            etp_opq_write_point2d(q, &p);
            Column(q, 14), etp_opq_write_u32(q, 2);
            Column(q, 15);
            // The same point is used twice. Under column 15 it is skipped as unknown, under column
            // 2 it is decoded, so the column id and not the type of the value decides.
            const yrb_point3d_t junk = {1, 2, 3};
            etp_opq_write_point3d(q, &junk);
            Column(q, 17), etp_opq_write_u32(q, 4);
            // Column 2 comes after column 17, so a row may list its columns out of numeric order.
            // The parser keeps them in the order received.
            Column(q, 2);
            etp_opq_write_point3d(q, &junk);
        },
        6);
    EXPECT_EQ(ParseOne(parser, row,
                       [](const yrb_package_t& p) {
                           EXPECT_EQ(p.kind, uint32_t(YRB_PACKAGE_STREAM));
                           EXPECT_EQ(p.stream_kind, uint32_t(YRB_STREAM_GAZE));
                           ASSERT_EQ(p.value_count, 1);
                           ASSERT_EQ(p.values[0].type, uint32_t(YRB_VALUE_ROW));
                           const auto& row = p.values[0].value.row;
                           // All six columns are counted, the unknown one included, so the
                           // positions in the result match those in the packet.
                           ASSERT_EQ(row.count, 6u);
                           EXPECT_EQ(row.items[0].value.value.s64, 123456789);
                           EXPECT_EQ(row.items[1].value.type, uint32_t(YRB_COLUMN_POINT2D));
                           EXPECT_EQ(row.items[1].value.value.point2d.y, 0.75f);
                           EXPECT_EQ(row.items[3].id, 15u);
                           // The unknown column keeps its id and gets the type NONE. Its value
                           // must still be stepped over by its full length, or column 17 after it
                           // would not read as 4.
                           EXPECT_EQ(row.items[3].value.type, uint32_t(YRB_COLUMN_NONE));
                           EXPECT_EQ(row.items[4].value.value.u32, 4u);
                           EXPECT_EQ(row.items[5].value.type, uint32_t(YRB_COLUMN_POINT3D));
                           EXPECT_EQ(row.items[5].value.value.point3d.z, 3.0f);
                       }),
              kOk);
}

TEST(YrbParser, OtherStreamRows) {
    Parser parser;
    // Custom stream: column 2 skipped, column 1 a blob.
    EXPECT_EQ(ParseOne(parser,
                       Row(
                           6000,
                           [](etp_opq_t* q) {
                               // The skipped text comes before the blob, so the blob can be read
                               // just when the parser has stepped over the whole string.
                               Column(q, 2), etp_opq_write_string(q, "skip me");
                               Column(q, 1), etp_opq_write_blob(q, "abcd", 4);
                           },
                           2),
                       [](const yrb_package_t& p) {
                           EXPECT_EQ(p.stream_kind, uint32_t(YRB_STREAM_CUSTOM));
                           const auto& row = p.values[0].value.row;
                           EXPECT_EQ(row.items[0].value.type, uint32_t(YRB_COLUMN_NONE));
                           EXPECT_EQ(row.items[1].value.value.blob.length, 4u);
                       }),
              kOk);
    // Clean IR: column 6 reads as the s32 1 whatever it carries.
    EXPECT_EQ(ParseOne(parser,
                       Row(
                           1282, [](etp_opq_t* q) { Column(q, 6), etp_opq_write_u32(q, 5); }, 1),
                       [](const yrb_package_t& p) {
                           const yrb_value_t& v = p.values[0].value.row.items[0].value;
                           // The u32 written was 5, yet the result is a signed 1. The column's
                           // value is consumed but its content does not matter.
                           EXPECT_EQ(v.type, uint32_t(YRB_COLUMN_S32));
                           EXPECT_EQ(v.value.s32, 1);
                       }),
              kOk);
    // Wearable: point3d_f columns come out as three floats.
    EXPECT_EQ(ParseOne(parser,
                       Row(
                           1285,
                           [](etp_opq_t* q) {
                               Column(q, 2);
                               // This point type differs from the yrb_point3d_t used elsewhere,
                               // but the result has the same POINT3D column type. Callers need not
                               // know which of the two was sent.
                               const yrb_point3d_f_t p = {1.5f, 2.5f, -3.5f};
                               etp_opq_write_point3d_f(q, &p);
                               Column(q, 6), etp_opq_write_f16x16(q, 0.5f);
                           },
                           2),
                       [](const yrb_package_t& p) {
                           const auto& row = p.values[0].value.row;
                           EXPECT_EQ(row.items[0].value.type, uint32_t(YRB_COLUMN_POINT3D));
                           EXPECT_EQ(row.items[0].value.value.point3d.z, -3.5f);
                           EXPECT_EQ(row.items[1].value.value.f32, 0.5f);
                       }),
              kOk);
    // Image collection: the two lists land in the value area.
    EXPECT_EQ(
        ParseOne(parser,
                 Row(
                     1288,
                     [](etp_opq_t* q) {
                         // The row holds nested lists, so one column's value spans several nodes:
                         // the list node and its entries. The parser must consume all of them
                         // before the next column id.
                         Column(q, 8);
                         etp_opq_write_list(q, 2, 0);
                         const yrb_region_group_conf_t r = {1, 0.5f, 0.25f, {1, 2, 3, 4, 5, 6}};
                         etp_opq_write_region_group_conf(q, &r);
                         etp_opq_write_region_group_conf(q, &r);
                         Column(q, 14);
                         etp_opq_write_list(q, 1, 0);
                         const yrb_led_conf_t l = {{7, 8, 9}, 1.25f};
                         etp_opq_write_led_conf(q, &l);
                         Column(q, 15), etp_opq_write_blob(q, "px", 2);
                     },
                     3),
                 [](const yrb_package_t& p) {
                     const auto& row = p.values[0].value.row;
                     EXPECT_EQ(row.items[0].value.type, uint32_t(YRB_COLUMN_REGION_GROUP_LIST));
                     // ASSERT stops the check before items[1] is read if the list is shorter. The
                     // second entry's last word being 6 shows that all six words were stepped over
                     // in the first entry.
                     ASSERT_EQ(row.items[0].value.value.region_groups.count, 2u);
                     EXPECT_EQ(row.items[0].value.value.region_groups.items[1].words[5], 6u);
                     EXPECT_EQ(row.items[1].value.value.led_confs.items[0].value, 1.25f);
                 }),
        kOk);
    // Presence on 1283 is no stream this parser decodes.
    EXPECT_EQ(
        ParseOne(parser, Row(
                             1283, [](etp_opq_t* q) { Column(q, 1), etp_opq_write_s64(q, 1); }, 1)),
        kUnknown);
    // front() is the oldest line this parser logged. A line logged for any of the accepted rows
    // above would come first and be checked here instead.
    EXPECT_NE(parser.logs.front().find("\"parse_subscription\""), std::string::npos);
}

TEST(YrbParser, Notifications) {
    Parser parser;
    // Each case pairs an operation and its fields with the expected notification kind, number of
    // values and result. The kind is checked even when the result is an error.
    struct Case {
        uint32_t op;
        std::function<void(etp_opq_t*)> fields;
        uint32_t kind;
        int values;
        yrb_parser_error_t rc;
    };
    // Two of the cases capture this point by reference, so it has to outlive the table.
    const yrb_point3d_t corner = {1, 2, 3};
    // The two entries for 3110 differ in the field type: a u32 is accepted, the string "1" is
    // refused but keeps kind 15 with no values. The last entry, 1430, has no notification kind, so
    // it yields kind 0, ignores its point and still succeeds.
    const Case cases[] = {
        {1040, {}, 1, 0, kOk},
        {1260, {}, 6, 0, kOk},
        {1450,
         [&](etp_opq_t* q) {
             for (int i = 0; i < 3; ++i) etp_opq_write_point3d(q, &corner);
         },
         11, 3, kOk},
        {1640, [](etp_opq_t* q) { etp_opq_write_f16x16(q, 60.0f); }, 12, 1, kOk},
        {1680,
         [](etp_opq_t* q) {
             const yrb_u32_pair_t p = {120, 60};
             etp_opq_write_u32_pair(q, &p);
         },
         16, 1, kOk},
        {3110, [](etp_opq_t* q) { etp_opq_write_u32(q, 1); }, 15, 1, kOk},
        {3110, [](etp_opq_t* q) { etp_opq_write_string(q, "1"); }, 15, 0, kUnknown},
        {3330, [](etp_opq_t* q) { etp_opq_write_string(q, "adult"); }, 21, 1, kOk},
        {1430, [&](etp_opq_t* q) { etp_opq_write_point3d(q, &corner); }, 0, 0, kOk},
    };
    // One parser runs through all cases, so the refused string for 3110 must not disturb the cases
    // after it.
    for (const Case& c : cases) {
        EXPECT_EQ(ParseOne(parser, Packet('N', 0, c.op, 0, c.fields),
                           [&](const yrb_package_t& p) {
                               EXPECT_EQ(p.kind, uint32_t(YRB_PACKAGE_NOTIFICATION)) << c.op;
                               EXPECT_EQ(p.notification_kind, c.kind) << c.op;
                               EXPECT_EQ(p.value_count, c.values) << c.op;
                           }),
                  c.rc)
            << c.op;
    }
}

TEST(YrbParser, ChunkRules) {
    Parser parser;
    // Two packets in one chunk show that a single add_data call can serve several parse calls.
    const Bytes two = Concat({Packet('N', 0, 1040, 0), Packet('N', 0, 1050, 0)});
    // The parser accepts one chunk at a time. A second one is refused until the first has been
    // read, so the caller must keep parsing until it is asked for more data.
    ASSERT_EQ(yrb_parser_add_data(parser.parser, two.data(), two.size()), kOk);
    EXPECT_EQ(yrb_parser_add_data(parser.parser, two.data(), two.size()),
              kUnknown);  // not used up yet
    yrb_package_t p;
    EXPECT_EQ(yrb_parser_parse(parser.parser, &p), kOk);
    EXPECT_EQ(yrb_parser_parse(parser.parser, &p), kOk);
    // Both packets are out and the chunk is used up. This result is the signal that the next chunk
    // may be added, which the next line does with success.
    EXPECT_EQ(yrb_parser_parse(parser.parser, &p), YRB_PARSER_ERROR_NEED_MORE_DATA);
    EXPECT_EQ(yrb_parser_add_data(parser.parser, two.data(), two.size()), kOk);
    EXPECT_EQ(yrb_parser_add_data(nullptr, two.data(), 1), kUnknown);
    // A chunk was added two lines above and has not been parsed, so data is at hand and the null
    // package pointer is the one reason for the refusal.
    EXPECT_EQ(yrb_parser_parse(parser.parser, nullptr), kUnknown);
}

// A stream that touches every path of the parser: replies, lists, a row, a
// notification, a refused packet and a payload large enough for a block.
Bytes MixedStream() {
    Bytes big(3000);
    // The bytes step by 7 and wrap at 256, so i = 37 gives 259 - 256 = 3. As 7 is odd, 256
    // neighbouring bytes all differ, and a byte lost or shifted at a cut changes the sum that
    // Describe prints.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    return Concat({
        Reply(1, 1420,
              [](etp_opq_t* q) {
                  // The empty string is there for its edge: it has no characters but still takes
                  // up a value, and the string after it must be found correctly.
                  for (const char* s : {"a", "bb", "", "dddd"}) etp_opq_write_string(q, s);
              }),
        Row(
            1280,
            [](etp_opq_t* q) {
                Column(q, 1), etp_opq_write_s64(q, -99);
                Column(q, 11);
                const yrb_point2d_t p = {0.5, 0.5};
                etp_opq_write_point2d(q, &p);
                // An unknown column at the end of the row has to be skipped with a value of
                // variable length, also when the cut falls inside that value.
                Column(q, 99), etp_opq_write_string(q, "unknown");
            },
            3),
        Packet('N', 0, 3220, 0, [](etp_opq_t* q) { etp_opq_write_u32(q, 12); }),
        Packet('R', 2, 1490, 0x20000501),
        Reply(3, 5000,
              [&](etp_opq_t* q) {
                  etp_opq_write_blob(q, big.data(), static_cast<uint32_t>(big.size()));
              }),
        Reply(4, 1490,
              [](etp_opq_t* q) {
                  const yrb_keyvaluepair_t a = {1, "true"}, b = {5, "text"};
                  etp_opq_write_keyvaluepair(q, &a);
                  etp_opq_write_keyvaluepair(q, &b);
              }),
        Packet('N', 0, 1040, 0),
    });
}

TEST(YrbParser, StreamCutAtEveryOffsetParsesTheSame) {
    const Bytes stream = MixedStream();
    // The uncut stream gives the reference that the cut versions are compared with. Its results
    // are part of the texts, so the refused packet is compared too.
    Parser whole;
    const std::vector<std::string> expected = Collect(whole, stream);
    // MixedStream holds seven packets, and the one with the failing status counts as well. Without
    // this check two equally empty results would pass for equal.
    ASSERT_EQ(expected.size(), 7u);
    // The cut runs from 1 to size - 1, so both parts have at least one byte. This covers cuts
    // inside headers, inside length words, inside values and exactly between packets.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        // A fresh parser for each cut keeps one failure from spreading to the next.
        Parser parser;
        // A packet split by the cut gives nothing in this call. The parser has to keep the partial
        // bytes itself, as this temporary buffer is gone before the rest is fed.
        std::vector<std::string> got = Collect(parser, Bytes(stream.begin(), stream.begin() + cut));
        const std::vector<std::string> rest =
            Collect(parser, Bytes(stream.begin() + cut, stream.end()));
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, expected) << "cut at " << cut;
    }
    // And one byte at a time.
    Parser parser;
    std::vector<std::string> got;
    // Most of these calls complete no packet and add nothing. It is the hardest case for the
    // parser, since each header, length word and payload has to be gathered over many calls.
    for (uint8_t b : stream) {
        const std::vector<std::string> part = Collect(parser, Bytes{b});
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);
}

TEST(YrbParser, MalformedPacketsAreRefusedAndTheNextOneParses) {
    Bytes bad_lead = Reply(1, 1460, [](etp_opq_t* q) { etp_opq_write_u32(q, 1); });
    // The header takes 24 bytes, so this is the first byte of the payload, which has to be zero.
    bad_lead[24] = 0x80;
    Bytes one_byte = Packet('R', 1, 1460, 0);
    // Byte 23 is the low byte of the big-endian payload length at byte 20, so the packet now
    // announces one byte, and the next line supplies it. The packet is complete but its payload is
    // too short to be valid.
    one_byte[23] = 1;
    one_byte.push_back(0);
    Bytes lying_length = Reply(1, 1700, [](etp_opq_t* q) { etp_opq_write_string(q, "name"); });
    // Close to the largest 32-bit number, this count would wrap if it were added to an offset in
    // 32 bits: 0xFFFFFFF0 + 16 is 0. A bounds check has to compare against the bytes left instead.
    yrbtest::PutBe32(lying_length, ETP_HEADER_SIZE + 2 + 5,
                     0xFFFFFFF0);  // count word of the string
    Bytes deep;
    {
        Bytes nested = Row(
            1280,
            [](etp_opq_t* q) {
                Column(q, 77);
                // Forty rows nested inside an unknown column force the skipping code to go down
                // level by level. It must stop at a limit and refuse the packet, or nesting chosen
                // by the sender would decide the stack depth.
                for (int i = 0; i < 40; ++i) etp_opq_write_xds_row(q, 1);
                etp_opq_write_u32(q, 1);
            },
            1);
        deep = nested;
    }
    struct Case {
        const char* name;
        Bytes bytes;
        yrb_parser_error_t rc;
    };
    // Most cases expect kUnknown. The last one is well formed but has a failing status, so it
    // gives a mapped error and shows that both kinds of failure leave the stream readable.
    const Case cases[] = {
        {"non-zero lead", bad_lead, kUnknown},
        {"one-byte payload", one_byte, kUnknown},
        {"request packet", Packet('Q', 1, 1010, 0), kUnknown},
        {"value of the wrong type", Reply(1, 1700, [](etp_opq_t* q) { etp_opq_write_u32(q, 1); }),
         kUnknown},
        {"missing values",
         Reply(1, 1420, [](etp_opq_t* q) { etp_opq_write_string(q, "only one"); }), kUnknown},
        {"string count beyond the payload", lying_length, kUnknown},
        {"eleven strings",
         Reply(1, 3060,
               [](etp_opq_t* q) {
                   // One string more than the ten entries kept for arrays elsewhere. Strings over
                   // the limit make the whole reply fail, where surplus frame rates are merely
                   // dropped.
                   const char* s[11] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
                   etp_opq_write_string_arr(q, s, 11);
               }),
         kUnknown},
        {"row with fewer columns than it says",
         Row(
             1284, [](etp_opq_t* q) { Column(q, 2), etp_opq_write_s32(q, 1); }, 3),
         kUnknown},
        {"row of the wrong node",
         Packet('S', 0, 1284, 0, [](etp_opq_t* q) { etp_opq_write_list(q, 0, 0); }), kUnknown},
        {"column value of the wrong type",
         Row(
             1284, [](etp_opq_t* q) { Column(q, 2), etp_opq_write_u32(q, 1); }, 1),
         kUnknown},
        {"unknown column nested too deep", deep, kUnknown},
        {"list longer than its entries",
         Reply(1, 1670, [](etp_opq_t* q) { etp_opq_write_list(q, 3, 0); }), kUnknown},
        {"device status", Packet('R', 1, 1700, 0x20000501),
         YRB_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION},
    };
    // This packet follows directly behind each bad one. It can be read just when the parser skips
    // the whole refused packet by its announced length, however early decoding stopped.
    const Bytes good = Packet('N', 0, 1050, 0);
    for (const Case& c : cases) {
        // With a new parser for each case, the log check below looks at lines of that case alone.
        Parser parser;
        // Exactly two results are expected: the refusal and then success. A refused packet must
        // not be reported twice or swallow the good one.
        EXPECT_EQ(parser.Feed(Concat({c.bytes, good})), (Results{c.rc, kOk})) << c.name;
        EXPECT_FALSE(parser.logs.empty()) << c.name;
    }
}

TEST(YrbParser, ValueAreaBoundsEveryList) {
    // A small block: the list entries, the reply records and a wide row must all fit.
    Parser parser(YRB_PARSER_STATE_SIZE + 2048);
    // 100 * 124 = 12400 bytes against about 2048 available. No entries follow the list node, so
    // kTooSmall instead of kUnknown proves that the size is checked before the entries are read.
    EXPECT_EQ(
        ParseOne(parser, Reply(1, 1350,
                               [](etp_opq_t* q) {
                                   etp_opq_write_list(
                                       q, 100,
                                       0);  // 100 x 124 bytes do not fit; refused before reading
                               })),
        kTooSmall);
    EXPECT_EQ(ParseOne(parser, Reply(2, 1400,
                                     [](etp_opq_t* q) {
                                         const yrb_point3d_t p = {1, 2, 3};
                                         for (int i = 0; i < 8; ++i)
                                             etp_opq_write_point3d(q,
                                                                   &p);  // eight records do not fit
                                     })),
              kTooSmall);
    // The row announces 4000 columns and sends one. In the malformed packet test a short row gives
    // kUnknown; here the space check comes first and gives kTooSmall.
    EXPECT_EQ(
        ParseOne(parser,
                 Row(
                     1280, [](etp_opq_t* q) { Column(q, 1), etp_opq_write_s64(q, 1); }, 4000)),
        kTooSmall);
    EXPECT_EQ(ParseOne(parser, Reply(3, 1490,
                                     [](etp_opq_t* q) {
                                         // These nodes have no count in front, so the need for 40
                                         // * 124 = 4960 bytes is not announced. Running out of
                                         // room is an error here, unlike a truncated last node,
                                         // which ends the list quietly.
                                         for (uint32_t i = 0; i < 40; ++i) {
                                             const yrb_keyvaluepair_t kv = {i, "v"};
                                             etp_opq_write_keyvaluepair(q, &kv);
                                         }
                                     })),
              kTooSmall);
    // What fits still parses.
    EXPECT_EQ(ParseOne(parser, Reply(4, 1430,
                                     [](etp_opq_t* q) {
                                         const yrb_point3d_t p = {1, 2, 3};
                                         for (int i = 0; i < 3; ++i) etp_opq_write_point3d(q, &p);
                                     })),
              kOk);
}

// Allocator that counts blocks: live goes up and down with use, total just goes up. Together they
// tell a released block from one that was never requested.
struct BlockAlloc {
    int live = 0;
    int total = 0;
    // Static, so that it can be passed as a plain function pointer; the counters are reached
    // through the user pointer, which must be the BlockAlloc itself.
    static void* Alloc(void* user, size_t size) {
        auto* self = static_cast<BlockAlloc*>(user);
        ++self->live;
        ++self->total;
        return malloc(size);
    }
    static void Free(void* user, void* block) {
        --static_cast<BlockAlloc*>(user)->live;
        free(block);
    }
};

TEST(YrbParser, LargePayloadBlocksAreReleasedAndOversizeIsNeverAllocated) {
    // Declared outside the inner scope because the parsers call Free through it while they are
    // being destroyed. The final check also needs it after they are gone.
    BlockAlloc alloc;
    {
        Parser parser(YRB_PARSER_BLOCK_SIZE, BlockAlloc::Alloc, BlockAlloc::Free, &alloc);
        Bytes blob(5000, 0x5A);
        const Bytes reply =
            Reply(1, 1100, [&](etp_opq_t* q) { etp_opq_write_blob(q, blob.data(), 5000); });
        EXPECT_EQ(ParseOne(parser, reply,
                           [&](const yrb_package_t& p) {
                               // The count is taken inside the callback, while the package is
                               // valid. The block has to be live at this point because the payload
                               // is larger than what the parser keeps in its own memory.
                               EXPECT_EQ(alloc.live, 1);
                               EXPECT_EQ(p.values[0].value.blob.length, 5000u);
                           }),
                  kOk);
        EXPECT_EQ(alloc.live, 0);  // released by the parse call that asked for more data
        // A header announcing more than the maximum: nothing is allocated while it is skipped.
        Bytes huge = Packet('R', 2, 1100, 0);
        // One byte over the maximum, the smallest length that must be refused. The announced
        // length alone has to decide, since hardly any payload follows.
        yrbtest::PutBe32(huge, 20, YRB_PARSER_MAX_PAYLOAD + 1);
        huge.resize(huge.size() + 100, 0);
        // Just 100 bytes of the announced payload arrive, so the parser is still skipping and no
        // result is due yet.
        EXPECT_TRUE(parser.Feed(huge).empty());
        // The one allocation counted is that of the first reply. total is used here because live
        // would also be 0 if a block had been taken and given back.
        EXPECT_EQ(alloc.total, 1);
        // The parser keeps a block of a packet that is still pending until it is destroyed.
        ASSERT_EQ(yrb_parser_destroy(parser.parser), kOk);
        Parser pending(YRB_PARSER_BLOCK_SIZE, BlockAlloc::Alloc, BlockAlloc::Free, &alloc);
        ASSERT_EQ(yrb_parser_add_data(pending.parser, reply.data(), reply.size()), kOk);
        yrb_package_t p;
        // There is a single parse call and none after it that asks for more data, so the block
        // stays held. Reading the package later would need exactly this.
        ASSERT_EQ(yrb_parser_parse(pending.parser, &p), kOk);
        EXPECT_EQ(alloc.live, 1);
    }
    // The inner scope has ended with a block still held by the pending parser. A count of 0 shows
    // that destroying it gave the block back.
    EXPECT_EQ(alloc.live, 0);
}

}  // namespace

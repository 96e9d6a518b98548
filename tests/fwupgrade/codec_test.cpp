// SCP and QEM codecs: builders' bounds and the parse tables. The byte layouts are written
// here by hand so that the codecs are checked against the wire, not against themselves.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "fwupgrade/qem.h"
#include "fwupgrade/scp.h"

namespace {

// Lays the words out little-endian and makes the result exactly size bytes, padded with zeros or
// cut. Five words with size 23 get three zero bytes; with size 19 they lose their last byte.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t size) {
    // Starts with room for whichever is larger, so the loop can write whole words even when the
    // result is cut afterwards.
    std::vector<uint8_t> v(size > w.size() * 4 ? size : w.size() * 4, 0);
    size_t i = 0;
    for (uint32_t x : w) {
        for (int b = 0; b < 4; ++b) v[i * 4 + b] = uint8_t(x >> (8 * b));
        ++i;
    }
    v.resize(size);  // a short buffer keeps only the leading bytes
    return v;
}

TEST(FwupgradeScp, BuildersWriteTheRequestOrNothing) {
    uint8_t buf[40];
    memset(buf, 0xAB, sizeof(buf));
    // One byte less than the 24 a request takes: the builder must return 0 and leave the 0xAB fill
    // alone.
    EXPECT_EQ(scp_metadata(buf, 23), 0u);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(scp_state(nullptr, 40), 0u);
    ASSERT_EQ(scp_metadata(buf, sizeof(buf)), 24u);
    // Compares the whole buffer, not just the 24 bytes of the request: the builder also has to
    // clear the 16 bytes after it, which held 0xAB.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 40), words({1, 0, 1, 4, 0, 0}, 40));
    ASSERT_EQ(scp_state(buf, 24), 24u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 24), words({1, 0, 0, 2, 0, 0}, 24));
    ASSERT_EQ(scp_version(buf, 24), 24u);
    // Byte 12 is the low byte of word 3, which holds the request type: 1 version, 2 state, 3
    // status, 4 metadata.
    EXPECT_EQ(buf[12], 1);
    ASSERT_EQ(scp_status(buf, 24), 24u);
    EXPECT_EQ(buf[12], 3);
}

TEST(FwupgradeScp, ParseTable) {
    struct row {
        std::vector<uint8_t> bytes;
        int code;
        uint32_t kind;
        uint32_t value;
    };
    // Negative results travel as 32-bit two's complement, so -5 is the word 0xFFFFFFFB.
    const uint32_t m5 = uint32_t(-5), m2 = uint32_t(-2), m1 = uint32_t(-1), m3 = uint32_t(-3);
    // Word 0 other than 1 gives code 3, and an unknown type in word 3 gives 5. In word 4, -5 gives
    // 5 and -2 gives 2, while -1, -3 and 17 give 1. A reply with a value needs 6 * 4 + 4 = 28
    // bytes. State 5 comes through unchanged, but 9 is reported as 6.
    const row rows[] = {
        {words({1, 0, 0, 2, 0}, 23), 2, 0, 0},
        {words({1, 0, 0, 2, 0, 0}, 24), 2, 0, 0},   // state without its value
        {words({1, 0, 0, 4, 0, 0}, 535), 2, 0, 0},  // metadata without the whole text
        {words({2, 0, 0, 2, 0, 0, 1}, 28), 3, 0, 0},
        {words({1, 0, 0, 2, m5, 0, 1}, 28), 5, 0, 0},
        {words({1, 0, 0, 2, m2, 0, 1}, 28), 2, 0, 0},
        {words({1, 0, 0, 2, m1, 0, 1}, 28), 1, 0, 0},
        {words({1, 0, 0, 2, m3, 0, 1}, 28), 1, 0, 0},
        {words({1, 0, 0, 2, 17, 0, 1}, 28), 1, 0, 0},
        {words({1, 0, 0, 9, 0, 0, 1}, 28), 5, 0, 0},
        {words({1, 0, 0, 1, 0, 0, 3}, 28), 0, SCP_KIND_VERSION, 3},
        {words({1, 0, 0, 2, 0, 0, 5}, 28), 0, SCP_KIND_STATE, 5},
        {words({1, 0, 0, 2, 0, 0, 9}, 28), 0, SCP_KIND_STATE, 6},
        {words({1, 0, 0, 3, 0, 0, 42}, 28), 0, SCP_KIND_STATUS, 42},
    };
    for (const row& r : rows) {
        scp_result_t out;
        memset(&out, 0, sizeof(out));
        int code = scp_parse(r.bytes.data(), r.bytes.size(), &out);
        EXPECT_EQ(code, r.code) << r.bytes.size();
        // Kind and value count only on success; the zeros in the failing rows are fillers that are
        // not compared.
        if (code == 0) {
            EXPECT_EQ(out.kind, r.kind);
            EXPECT_EQ(out.value, r.value);
        }
    }
    scp_result_t out;
    // A null reply gives the same code as one that is too short, whatever size is claimed.
    EXPECT_EQ(scp_parse(nullptr, 100, &out), 2);
}

TEST(FwupgradeScp, MetadataTextLines) {
    // Metadata is complete at 24 header bytes plus 512 bytes of text, 536 in all; the parse table
    // has a row with one byte less.
    std::vector<uint8_t> r = words({1, 0, 0, 4, 0, 0}, 536);
    // The value runs from the first '=' to the line feed, so "a=b" stays whole, and platformtypeX
    // must not be taken for platformtype. The lines before the q run take 93 characters, so the
    // 512 copied bytes end after 419 q, with neither line feed nor NUL.
    std::string text =
        "/fw/upgradeprotocolversion=3\n/hw/platformtype=a=b\n/hw/platformtypeX=no\n"
        "/fw/quorserverversion=" +
        std::string(600, 'q');
    memcpy(r.data() + 24, text.data(), 512);
    scp_result_t out;
    ASSERT_EQ(scp_parse(r.data(), r.size(), &out), 0);
    EXPECT_EQ(out.kind, uint32_t(SCP_KIND_METADATA));
    EXPECT_STREQ(out.protocol_version, "3");
    EXPECT_STREQ(out.platform_type, "a=b");
    EXPECT_STREQ(out.server_version, "");  // its line feed lies beyond the text
}

TEST(FwupgradeQem, CommandBuilders) {
    uint8_t buf[32];
    memset(buf, 0xCD, sizeof(buf));
    // The command needs 20 bytes. With 16 nothing may be written, which the loop below checks byte
    // by byte.
    EXPECT_EQ(qem_upload_command(buf, 16, 1234), 0u);
    for (uint8_t b : buf) ASSERT_EQ(b, 0xCD);
    ASSERT_EQ(qem_upload_command(buf, sizeof(buf), 1234), 20u);
    // The type is in word 2 and the upload size in word 4. Comparing 32 bytes shows that the 12
    // after the command are cleared as well.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 32), words({1, 0, 2, 0, 1234}, 32));
    // The index is the command type expected in word 2. Slot 2 is null because the upload command
    // takes a size as well and does not fit this signature.
    size_t (*const plain[])(void*, size_t) = {
        qem_version_command, qem_state_command,         nullptr,
        qem_upgrade_command, qem_factory_reset_command, qem_metadata_command};
    for (uint32_t type = 0; type < 6; ++type) {
        if (plain[type] == nullptr) continue;
        ASSERT_EQ(plain[type](buf, 20), 20u);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), words({1, 0, type, 0, 0}, 20));
        EXPECT_EQ(plain[type](nullptr, 20), 0u);
    }
}

TEST(FwupgradeQem, ParseResponseTable) {
    struct row {
        std::vector<uint8_t> bytes;
        int code;
    };
    // Word 3 is the device's status: 1 and the unknown 9 give code 1, 2 gives 2, 3 gives 4, and 4
    // gives 5. The length needed depends on the type in word 2: a version reply carries one more
    // word after the first 20 bytes, while an upload reply is complete at 20.
    const row rows[] = {
        {words({1, 1, 0, 0, 0}, 19), 2},
        {words({1, 1, 0, 0, 0}, 20), 2},     // version without its value
        {words({1, 1, 1, 0, 0, 0}, 24), 2},  // state without progress
        {words({2, 1, 0, 0, 0, 2}, 24), 3},
        {words({1, 1, 0, 1, 0}, 20), 1},
        {words({1, 1, 0, 2, 0}, 20), 2},
        {words({1, 1, 0, 3, 0}, 20), 4},
        {words({1, 1, 0, 4, 0}, 20), 5},
        {words({1, 1, 0, 9, 0}, 20), 1},
        {words({1, 1, 6, 0, 0}, 20), 5},
        {words({1, 1, 2, 0, 0}, 20), 0},
    };
    for (const row& r : rows) {
        qem_response_t out;
        EXPECT_EQ(qem_parse_response(r.bytes.data(), r.bytes.size(), &out), r.code)
            << r.bytes.size();
    }
    // After 20 header bytes come three fields of 128 bytes: platform type at 20, firmware version
    // at 148, generation at 276, ending at 404.
    std::vector<uint8_t> md = words({1, 1, 5, 0, 0}, 404);
    memset(md.data() + 20, 'p', 128);  // no NUL: cut to 127 characters
    memcpy(md.data() + 148, "fw", 2);
    memcpy(md.data() + 276, "gen", 3);
    qem_response_t out;
    ASSERT_EQ(qem_parse_response(md.data(), md.size(), &out), 0);
    EXPECT_EQ(std::string(out.platform_type), std::string(127, 'p'));
    EXPECT_STREQ(out.firmware_version, "fw");
    EXPECT_STREQ(out.generation, "gen");
    EXPECT_EQ(md[20 + 127], 'p');  // the response is not modified
}

TEST(FwupgradeQem, DeviceSide) {
    std::vector<uint8_t> cmd = words({1, 0, 2, 0, 777}, 20);
    qem_command_t c;
    ASSERT_EQ(qem_parse_command(cmd.data(), cmd.size(), &c), 0);
    EXPECT_EQ(c.type, 2u);
    EXPECT_EQ(c.argument, 777u);
    EXPECT_EQ(qem_parse_command(cmd.data(), 19, &c), 2);
    // Changes the low byte of the type to 6, the first value past the known types 0 to 5.
    cmd[8] = 6;
    EXPECT_EQ(qem_parse_command(cmd.data(), cmd.size(), &c), 5);

    uint8_t buf[404];
    EXPECT_EQ(qem_state_response(buf, 27, 0, 0, 0), 0u);
    // Indexes 3, 4 and 5 are all reported as state 3, so the host cannot tell them apart.
    const uint32_t system_of_index[] = {0, 1, 2, 3, 3, 3};
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_EQ(qem_state_response(buf, sizeof(buf), i, 50, 0), 28u);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 28),
                  words({1, 1, 1, 0, 0, system_of_index[i], 50}, 28));
    }
    // The reverse of the status mapping in the response table, except that 3 and 5 share status 4
    // and 6 falls back to 1. An error 3 sent by the device is therefore read back as 5.
    const uint32_t status_of_error[] = {0, 1, 2, 4, 3, 4, 1};
    for (uint32_t e = 0; e < 7; ++e) {
        ASSERT_EQ(qem_upload_response(buf, 20, e), 20u);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), words({1, 1, 2, status_of_error[e], 0}, 20));
    }
    ASSERT_EQ(qem_version_response(buf, 24), 24u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 24), words({1, 1, 0, 0, 0, 2}, 24));
    EXPECT_EQ(qem_metadata_response(buf, 403, "g", "p", "f", 0), 0u);
    std::string long_text(300, 'x');
    // The arguments come in the order generation, platform type, firmware version, unlike the
    // fields on the wire. The 300 characters are cut to 127, so that the last byte of the field,
    // at 20 + 127, stays a NUL.
    ASSERT_EQ(qem_metadata_response(buf, sizeof(buf), "gen", long_text.c_str(), "fw", 0), 404u);
    EXPECT_EQ(buf[20 + 126], 'x');
    EXPECT_EQ(buf[20 + 127], 0);
    EXPECT_EQ(0, memcmp(buf + 276, "gen", 4));
    ASSERT_EQ(qem_error_response(buf, 20, 5, 3), 20u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), words({1, 1, 5, 4, 0}, 20));
}

}  // namespace

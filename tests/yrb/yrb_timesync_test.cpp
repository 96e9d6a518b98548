// Time-synchronisation packets.
#include "yrb/yrb_timesync.h"

#include <gtest/gtest.h>
#include <string.h>

#include "yrb_test_util.h"

namespace {

// The buffer is filled with 0xCC first, so a byte the writer skips shows up in the comparison and
// a byte written past the packet shows up at index 18.
TEST(YrbTimesync, RequestBytes) {
    uint8_t buffer[32];
    memset(buffer, 0xCC, sizeof(buffer));
    // Sequence 7 appears as 7, 0, 0, 0 from offset 4, so the fields are little-endian.
    ASSERT_EQ(yrb_timesync_timestamp(7, buffer, sizeof(buffer)), 18u);
    EXPECT_EQ(yrbtest::Bytes(buffer, buffer + 18),
              yrbtest::Hex({1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(buffer[18], 0xCC);
    ASSERT_EQ(yrb_timesync_version(7, buffer, 18), 18u);
    EXPECT_EQ(buffer[0], 2);
    // One byte too few or a null buffer yields length 0.
    EXPECT_EQ(yrb_timesync_timestamp(7, buffer, 17), 0u);
    EXPECT_EQ(yrb_timesync_timestamp(7, nullptr, 18), 0u);
}

TEST(YrbTimesync, Replies) {
    yrb_timesync_packet_t packet = {1, 7, 1000, 250, 0};
    yrb_timesync_reply_t reply;
    ASSERT_EQ(yrb_timesync_parse(&packet, sizeof(packet), &reply), YRB_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(reply.sequence, 7u);
    // 1000 seconds and 250 microseconds make 1000 * 1000000 + 250.
    EXPECT_EQ(yrb_timesync_device_time_us(&reply), 1000000250);

    const uint8_t version[18] = {2, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4};
    ASSERT_EQ(yrb_timesync_parse(version, sizeof(version), &reply), YRB_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(reply.kind, 2u);
    EXPECT_EQ(reply.version[3], 4);

    packet.kind = 3;
    EXPECT_EQ(yrb_timesync_parse(&packet, 18, &reply), YRB_PARSER_ERROR_PROTOCOL);
    // The valid kind is restored so that the short size alone causes the next error.
    packet.kind = 1;
    EXPECT_EQ(yrb_timesync_parse(&packet, 17, &reply), YRB_PARSER_ERROR_PROTOCOL);
    EXPECT_EQ(yrb_timesync_parse(nullptr, 18, &reply), YRB_PARSER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(yrb_timesync_parse(&packet, 18, nullptr), YRB_PARSER_ERROR_INVALID_PARAMETER);
}

}  // namespace

// Clock offset estimate from time-sync samples.
#include "kv5/kv5_clock_offset.h"

#include <gtest/gtest.h>

namespace {

kv5_timesync_sample_t Sample(int64_t send, int64_t receive, int64_t device) {
    return kv5_timesync_sample_t{send, receive, device};
}

class ClockOffset : public ::testing::Test {
protected:
    void SetUp() override { kv5_clock_offset_init(&clock_); }
    int Add(int64_t send, int64_t receive, int64_t device) {
        const kv5_timesync_sample_t sample = Sample(send, receive, device);
        return kv5_clock_offset_add_sample(&clock_, &sample);
    }
    kv5_clock_offset_t clock_;
};

TEST_F(ClockOffset, FirstSampleSetsOffsetAndCorrectsTimestamps) {
    EXPECT_EQ(kv5_clock_offset_get(&clock_), 0);
    EXPECT_EQ(Add(1000, 3000, 500), 1);
    EXPECT_EQ(kv5_clock_offset_get(&clock_), 1500);
    EXPECT_EQ(kv5_clock_offset_correct(&clock_, 10000), 11500);
    EXPECT_EQ(kv5_clock_offset_last_receive_us(&clock_), 3000);
    // Truncation toward zero for the middle of the turnaround: (1000 + 1001) / 2 = 1000.
    kv5_clock_offset_init(&clock_);
    Add(1000, 1001, 2000);
    EXPECT_EQ(kv5_clock_offset_get(&clock_), -1000);
}

TEST_F(ClockOffset, TurnaroundLimitAndSyncInterval) {
    ASSERT_EQ(Add(1000, 3000, 500), 1);
    // 6001 us is dropped, yet restarts the 30-second interval.
    EXPECT_EQ(Add(100000, 106001, 0), 0);
    EXPECT_EQ(kv5_clock_offset_get(&clock_), 1500);
    EXPECT_EQ(kv5_clock_offset_last_receive_us(&clock_), 106001);
    EXPECT_EQ(kv5_clock_offset_sync_due(&clock_, 106001 + KV5_TIMESYNC_INTERVAL_US), 0);
    EXPECT_EQ(kv5_clock_offset_sync_due(&clock_, 106001 + KV5_TIMESYNC_INTERVAL_US + 1), 1);
    // Exactly 6000 us is accepted (and, with no better entry this young, chosen).
    kv5_clock_offset_init(&clock_);
    EXPECT_EQ(Add(100000, 106000, 0), 1);
    EXPECT_EQ(kv5_clock_offset_get(&clock_), 103000);
}

TEST_F(ClockOffset, AgeWeightedScore) {
    struct Case {
        int64_t age_us;
        int64_t old_turnaround;
        int64_t new_turnaround;
        bool old_wins;
    } cases[] = {
        {10000, 1500, 4000, true},   // (0 + 1) x 1500 < 4000
        {60000, 1500, 4000, false},  // (2 + 1) x 1500 > 4000
        {59999, 2000, 4000, false},  // (1 + 1) x 2000 ties: the newer entry stays
        {30000000, 1, 6000, true},   // the oldest age that takes part: 1001 x 1
        {30000001, 1, 6000, false},  // one microsecond older ends the walk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age_us);
        kv5_clock_offset_init(&clock_);
        const int64_t base = 1000000;
        ASSERT_EQ(Add(base - c.old_turnaround, base, 0), 1);
        const int64_t old_offset = kv5_clock_offset_get(&clock_);
        const int64_t r = base + c.age_us;
        ASSERT_EQ(Add(r - c.new_turnaround, r, 0), 1);
        const int64_t new_offset = r - c.new_turnaround / 2;
        EXPECT_EQ(kv5_clock_offset_get(&clock_), c.old_wins ? old_offset : new_offset);
    }
}

TEST_F(ClockOffset, OnlyTheNineNewestEntriesTakePart) {
    // A sharp first entry keeps winning while it is among the nine newest.
    ASSERT_EQ(Add(999999, 1000000, 0), 1);
    const int64_t sharp = kv5_clock_offset_get(&clock_);
    for (int i = 1; i <= 8; ++i) ASSERT_EQ(Add(1000000 + i * 10 - 5000, 1000000 + i * 10, 7), 1);
    EXPECT_EQ(kv5_clock_offset_get(&clock_), sharp);
    ASSERT_EQ(Add(1000090 - 5000, 1000090, 7), 1);
    EXPECT_NE(kv5_clock_offset_get(&clock_), sharp);
    // Many more samples wrap the ring without leaving it or its indices.
    for (int i = 10; i < 100; ++i) ASSERT_EQ(Add(1000000 + i * 10 - 5000, 1000000 + i * 10, 7), 1);
    EXPECT_GE(clock_.write_index, 0);
    EXPECT_LT(clock_.write_index, KV5_TIMESYNC_RING_SIZE);
    EXPECT_NE(clock_.write_index, clock_.oldest_index);
}

TEST_F(ClockOffset, UnsoundSamplesAreDroppedAndArithmeticSaturates) {
    ASSERT_EQ(Add(1000, 3000, 500), 1);
    EXPECT_EQ(Add(5000, 4000, 0), 0);                 // received before it was sent
    EXPECT_EQ(Add(0, 10, 0), 0);                      // clock could not be read
    EXPECT_EQ(Add(4000, 5000, INT64_MIN), 0);         // offset beyond int64
    EXPECT_EQ(Add(INT64_MAX - 10, INT64_MAX, 0), 1);  // the sum of the times overflows int64
    EXPECT_EQ(kv5_clock_offset_get(&clock_), INT64_MAX - 5);
    EXPECT_EQ(kv5_clock_offset_correct(&clock_, INT64_MAX), INT64_MAX);
    EXPECT_EQ(kv5_clock_offset_sync_due(&clock_, INT64_MIN), 0);
    EXPECT_EQ(kv5_clock_offset_add_sample(nullptr, nullptr), 0);
    EXPECT_EQ(kv5_clock_offset_add_sample(&clock_, nullptr), 0);
}

}  // namespace

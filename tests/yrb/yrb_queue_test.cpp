// Output and input queues of the tracker protocol.
#include "yrb/yrb_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "yrb/yrb_packet.h"
#include "yrb_test_util.h"

namespace {

using yrbtest::Bytes;
using yrbtest::Packet;

// The buffer must hold either the 24-byte header alone or the header plus the two lead bytes that
// precede the first field. So 24 and 26 are accepted, while 23 and 25 are refused.
TEST(YrbOutputQueue, BufferSizes) {
    uint8_t buffer[64];
    etp_opq_t q;
    EXPECT_EQ(etp_opq_init(&q, buffer, 23), -1);
    EXPECT_EQ(etp_opq_init(&q, buffer, 25), -1);
    EXPECT_EQ(q.header.data, nullptr);  // zeroed on refusal
    ASSERT_EQ(etp_opq_init(&q, buffer, 24), 0);
    EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
    EXPECT_EQ(etp_opq_write_mem(&q, "x", 1), -1);
    ASSERT_EQ(etp_opq_init(&q, buffer, 26), 0);
    EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
    // Starting from 99 shows that the call stores a length. The refused write must leave it at 0,
    // with no lead bytes counted.
    uint32_t len = 99;
    ASSERT_EQ(etp_opq_payload_len(&q, &len), 0);
    EXPECT_EQ(len, 0u);
}

// Header words are big-endian, so 1010 ends in 0x03 0xF2. One u32 adds 11 payload bytes, 2 of lead
// and 9 of field, giving 24 + 11 = 35 in all.
TEST(YrbOutputQueue, RequestLayout) {
    const Bytes empty = Packet('Q', 5, 1010, 0);
    EXPECT_EQ(empty, yrbtest::Hex({0, 0, 0,    'Q',  0, 0, 0, 5, 0, 0, 0, 0,
                                   0, 0, 0x03, 0xF2, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes one = Packet('Q', 5, 1011, 0, [](etp_opq_t* q) { etp_opq_write_u32(q, 3); });
    ASSERT_EQ(one.size(), 35u);
    EXPECT_EQ(one[23], 11);  // payload length
    EXPECT_EQ(one[24], 0);
    EXPECT_EQ(one[25], 0);
    EXPECT_EQ(one[26], 2);  // the u32 field follows the lead bytes
}

// The functions are static because the queue takes plain function pointers; the user pointer
// brings back the instance. A call made while fail is set returns null and is not counted.
struct CountingAlloc {
    int allocations = 0;
    int frees = 0;
    size_t last_size = 0;
    bool fail = false;
    static void* Alloc(void* user, size_t size) {
        auto* self = static_cast<CountingAlloc*>(user);
        if (self->fail) return nullptr;
        ++self->allocations;
        self->last_size = size;
        return malloc(size);
    }
    static void Free(void* user, void* block) {
        ++static_cast<CountingAlloc*>(user)->frees;
        free(block);
    }
};

class YrbInputQueue : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(etp_ipq_init(&q, 4096), 0);
        ASSERT_EQ(etp_ipq_set_allocator(&q, CountingAlloc::Alloc, CountingAlloc::Free, &alloc), 0);
    }
    // Also runs after a test that has released the queue itself, so release must tolerate a second
    // call.
    void TearDown() override { etp_ipq_release(&q); }

    // n must be at least 11: n - 11 is unsigned and would wrap to a huge size below that.
    static Bytes WithPayload(uint32_t n) {
        // A blob sized so that the payload is exactly n bytes (lead 2, blob header 9).
        return Packet('R', 1, 1100, 0, [n](etp_opq_t* o) {
            Bytes data(n - 11, 0xAB);
            etp_opq_write_blob(o, data.data(), static_cast<uint32_t>(data.size()));
        });
    }

    etp_ipq_t q;
    CountingAlloc alloc;
};

// An allocator needs both functions, and q, which got its pair in SetUp, refuses another one.
TEST_F(YrbInputQueue, RefusesBadSetUp) {
    etp_ipq_t other;
    EXPECT_EQ(etp_ipq_init(&other, 511), -1);
    ASSERT_EQ(etp_ipq_init(&other, 512), 0);
    EXPECT_EQ(etp_ipq_set_allocator(&other, CountingAlloc::Alloc, nullptr, nullptr), -1);
    EXPECT_EQ(etp_ipq_set_allocator(&q, CountingAlloc::Alloc, CountingAlloc::Free, nullptr), -1);
}

// The queue keeps its place between calls: 23 bytes are not enough, and the 24th completes the
// packet because its payload is empty.
TEST_F(YrbInputQueue, HeaderOneByteAtATime) {
    const Bytes packet = Packet('N', 0, 1040, 0);
    for (size_t i = 0; i < packet.size(); ++i) {
        ASSERT_EQ(etp_ipq_append(&q, &packet[i], 1), 0);
        EXPECT_EQ(etp_ipq_process(&q), i + 1 < packet.size() ? ETP_IPQ_NEED_DATA : ETP_IPQ_COMPLETE)
            << i;
    }
    EXPECT_EQ(etp_ipq_header(&q)->operation, 1040u);
}

TEST_F(YrbInputQueue, EmptyPayloadCompletesAtOnceAndLeavesTheRest) {
    const Bytes both =
        yrbtest::Concat({Packet('N', 0, 1040, 0),
                         Packet('R', 2, 1000, 0, [](etp_opq_t* o) { etp_opq_write_u32(o, 7); })});
    etp_ipq_append(&q, both.data(), static_cast<uint32_t>(both.size()));
    ASSERT_EQ(etp_ipq_process(&q), ETP_IPQ_COMPLETE);
    EXPECT_EQ(etp_ipq_readable(&q), 0u);
    // The second packet, 24 + 11 bytes, stays queued until the next process call, which needs no
    // new append.
    EXPECT_EQ(q.remaining, 35u);
    ASSERT_EQ(etp_ipq_process(&q), ETP_IPQ_COMPLETE);
    uint32_t v = 0;
    ASSERT_EQ(etp_ipq_read_u32(&q, &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_NEED_DATA);
}

TEST_F(YrbInputQueue, PayloadsAbove1024TakeABlockOfTheirLength) {
    const Bytes inline_packet = WithPayload(1024);
    etp_ipq_append(&q, inline_packet.data(), static_cast<uint32_t>(inline_packet.size()));
    ASSERT_EQ(etp_ipq_process(&q), ETP_IPQ_COMPLETE);
    EXPECT_EQ(alloc.allocations, 0);
    const Bytes block_packet = WithPayload(1025);
    etp_ipq_append(&q, block_packet.data(), static_cast<uint32_t>(block_packet.size()));
    ASSERT_EQ(etp_ipq_process(&q), ETP_IPQ_COMPLETE);
    EXPECT_EQ(alloc.allocations, 1);
    EXPECT_EQ(alloc.last_size, 1025u);
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(etp_ipq_read_blob(&q, &data, &n), 0);
    EXPECT_EQ(n, 1014u);
    EXPECT_EQ(data[n - 1], 0xAB);
    etp_ipq_release(&q);
    EXPECT_EQ(alloc.frees, 1);
    EXPECT_EQ(etp_ipq_readable(&q), 0u);  // nothing readable from a freed block
}

TEST_F(YrbInputQueue, OversizeAndUnallocatablePayloadsAreSkippedWhole) {
    const Bytes big = WithPayload(4097);
    const Bytes next = Packet('N', 0, 1050, 0);
    // Oversize, fed in three pieces.
    size_t cut[] = {10, 2000, big.size()};
    size_t at = 0;
    int reported = 0;
    // The pieces end inside the header, inside the payload and at the end of the packet. Draining
    // after each one shows that SKIPPED is reported once per packet, not once per piece.
    for (size_t end : cut) {
        etp_ipq_append(&q, big.data() + at, static_cast<uint32_t>(end - at));
        at = end;
        int rc;
        while ((rc = etp_ipq_process(&q)) != ETP_IPQ_NEED_DATA) {
            EXPECT_EQ(rc, ETP_IPQ_SKIPPED);
            ++reported;
        }
    }
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(alloc.allocations, 0);
    // A block that cannot be had: consumed the same way.
    alloc.fail = true;
    // 2000 is under the 4096 limit but above 1024, so a block is requested and refused. The next
    // packet completes only if skipping stops exactly at the packet boundary.
    const Bytes wanted = yrbtest::Concat({WithPayload(2000), next});
    etp_ipq_append(&q, wanted.data(), static_cast<uint32_t>(wanted.size()));
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_SKIPPED);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_COMPLETE);
    EXPECT_EQ(etp_ipq_header(&q)->operation, 1050u);
}

TEST_F(YrbInputQueue, BadLeadBytesAreMalformed) {
    Bytes one_byte = Packet('R', 1, 1000, 0);
    // Byte 23 is the low byte of the payload length, so the packet announces one byte, too few for
    // the two-byte lead.
    one_byte[23] = 1;
    one_byte.push_back(0);
    Bytes bad_lead = Packet('R', 1, 1000, 0, [](etp_opq_t* o) { etp_opq_write_u32(o, 1); });
    bad_lead[25] = 1;
    for (const Bytes& b : {one_byte, bad_lead}) {
        etp_ipq_append(&q, b.data(), static_cast<uint32_t>(b.size()));
        EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_MALFORMED);
        // The malformed packet is consumed whole, so the next one is read from its own first byte.
        EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_NEED_DATA);
    }
}

}  // namespace

// Shared framed-protocol machinery: frame header, buffer growth and the per-thread
// allocator hook sets that both protocols forward to.
#include "fb/fb_frame.h"

#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "../support/test_alloc.h"

namespace {

fb_allocator_t allocator(TestAlloc* a) {
    return fb_allocator_t{a, TestAlloc::Malloc, TestAlloc::Free};
}

// A record type of its own, as each protocol has one.
struct Record {
    TestAlloc* alloc;
};
fb_allocator_t view(const void* record) {
    return allocator(static_cast<const Record*>(record)->alloc);
}

fb_thread_alloc_t g_first = FB_THREAD_ALLOC_INIT(view);
fb_thread_alloc_t g_second = FB_THREAD_ALLOC_INIT(view);

}  // namespace

TEST(FbFrame, HeaderRoundTripAndChecks) {
    const uint8_t body[5] = {1, 2, 3, 4, 5};
    uint8_t frame[FB_FRAME_HEADER_SIZE + sizeof body];
    fb_frame_write(frame, 0x70736476u, body, sizeof body);
    EXPECT_EQ(0, memcmp(frame, "vdsp", 4));  // the magic goes out little-endian
    EXPECT_EQ(5u, fb_get_u32_le(frame + 4));
    EXPECT_EQ(5u ^ 0x70736476u, fb_get_u32_le(frame + 8));
    EXPECT_EQ(0, memcmp(frame + FB_FRAME_HEADER_SIZE, body, sizeof body));

    uint32_t n = 0;
    EXPECT_TRUE(fb_frame_check_header(frame, 0x70736476u, &n));
    EXPECT_EQ(5u, n);
    EXPECT_FALSE(fb_frame_check_header(frame, 0x5052505Au, &n));  // another protocol's magic
    frame[8] ^= 1;
    EXPECT_FALSE(fb_frame_check_header(frame, 0x70736476u, &n));
    EXPECT_EQ(5u, n);
}

TEST(FbFrame, BufferGrowsByDoublingOrToTheNeedAndKeepsItsBytes) {
    TestAlloc a;
    const fb_allocator_t alloc = allocator(&a);
    uint8_t* buffer = nullptr;
    size_t capacity = 0, fill = 0;
    const std::vector<uint8_t> bytes(5000, 0x5A);

    ASSERT_TRUE(fb_buffer_append(&alloc, &buffer, &capacity, &fill, bytes.data(), 100));
    EXPECT_EQ(100u, capacity);  // exact need from nothing
    ASSERT_TRUE(fb_buffer_append(&alloc, &buffer, &capacity, &fill, bytes.data(), 10));
    EXPECT_EQ(200u, capacity);  // doubling covers the need
    ASSERT_TRUE(fb_buffer_append(&alloc, &buffer, &capacity, &fill, bytes.data(), 5000));
    EXPECT_EQ(5110u, capacity);  // the need beats doubling
    EXPECT_EQ(5110u, fill);
    for (size_t i = 0; i < fill; ++i) ASSERT_EQ(0x5A, buffer[i]) << i;

    // A failed growth leaves buffer, capacity and fill as they were.
    a.fail_at = a.calls + 1;
    uint8_t* const before = buffer;
    EXPECT_FALSE(fb_buffer_append(&alloc, &buffer, &capacity, &fill, bytes.data(), 5000));
    EXPECT_EQ(before, buffer);
    EXPECT_EQ(5110u, capacity);
    EXPECT_EQ(5110u, fill);
    EXPECT_FALSE(fb_buffer_append(&alloc, &buffer, &capacity, &fill, bytes.data(), SIZE_MAX));

    fb_buffer_discard(buffer, capacity, &fill);
    EXPECT_EQ(0u, fill);
    EXPECT_EQ(0, buffer[capacity - 1]);
    fb_allocator_free(&alloc, buffer);
    EXPECT_TRUE(a.live.empty());
}

// Each protocol has its own hook set: a record published in one is not seen by the other,
// nor by another thread.
TEST(FbThreadAlloc, HookSetsAndThreadsAreIndependent) {
    TestAlloc a, b;
    const Record first{&a}, second{&b};
    ASSERT_EQ(1, fb_thread_alloc_set(&g_first, &first));
    ASSERT_EQ(1, fb_thread_alloc_set(&g_second, &second));
    void* p = fb_thread_alloc_malloc(&g_first, 8);
    void* q = fb_thread_alloc_malloc(&g_second, 8);
    EXPECT_EQ(1u, a.live.size());
    EXPECT_EQ(1u, b.live.size());

    std::thread([] { EXPECT_EQ(nullptr, fb_thread_alloc_get(&g_first)); }).join();

    fb_thread_alloc_free(&g_first, p);
    fb_thread_alloc_free(&g_second, q);
    EXPECT_TRUE(a.live.empty());
    EXPECT_TRUE(b.live.empty());

    fb_thread_alloc_forget(&g_first, &second);  // not the record in the slot: kept
    EXPECT_EQ(&first, fb_thread_alloc_get(&g_first));
    fb_thread_alloc_forget(&g_first, &first);
    EXPECT_EQ(nullptr, fb_thread_alloc_get(&g_first));
    EXPECT_EQ(nullptr, fb_thread_alloc_malloc(&g_first, 8));
    fb_thread_alloc_set(&g_second, nullptr);
}

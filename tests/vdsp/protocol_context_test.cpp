// Context, allocator slot and wrappers, error lines and the framing tail of the writers.
#include <regex>

#include "protocol_support.h"

namespace {

// Each refused call changes one argument of an otherwise valid call, so the result can be tied to
// that argument. The sink outlives every attempt, because a line has to be written even when no
// context comes into being.
TEST(VdspContext, CreateChecksArgumentsInOrder) {
    alignas(16) unsigned char block[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    LogSink log;

    // One byte below the size of the context struct is the largest block that must still be
    // refused.
    EXPECT_EQ(vdsp_context_create(&ctx, block, sizeof(vdsp_context_t) - 1, nullptr, &log.record),
              VDSP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        log.lines[0],
        std::regex(
            "service_protocol\\([0-9]+\\): error \"VDSP_ERROR_INVALID_PARAMETER\" \\(00000002\\) "
            "in function \"vdsp_context_create\"")))
        << log.lines[0];

    // A sink without a function is refused before anything else, without a line.
    vdsp_custom_log_t broken{&log, nullptr};
    EXPECT_EQ(vdsp_context_create(&ctx, block, sizeof(block), nullptr, &broken),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vdsp_context_create(nullptr, block, sizeof(block), nullptr, &log.record),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vdsp_context_create(&ctx, nullptr, sizeof(block), nullptr, &log.record),
              VDSP_ERROR_INVALID_PARAMETER);
    // An allocator record needs both functions. Each record here lacks one of them, so a check of
    // only one pointer would let the other through.
    TestAlloc alloc;
    vdsp_custom_alloc_t no_free{&alloc, TestAlloc::Malloc, nullptr};
    vdsp_custom_alloc_t no_malloc{&alloc, nullptr, TestAlloc::Free};
    EXPECT_EQ(vdsp_context_create(&ctx, block, sizeof(block), &no_free, &log.record),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vdsp_context_create(&ctx, block, sizeof(block), &no_malloc, &log.record),
              VDSP_ERROR_INVALID_PARAMETER);
    // Five lines come from the short block, the null result pointer, the null block and the two
    // half-filled allocators. The broken sink adds none.
    EXPECT_EQ(log.lines.size(), 5u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(vdsp_context_destroy(nullptr), VDSP_ERROR_INVALID_PARAMETER);

    // Neither allocator nor sink: works, and later errors are returned without a line.
    ASSERT_EQ(vdsp_context_create(&ctx, block, sizeof(block), nullptr, nullptr),
              VDSP_ERROR_NO_ERROR);
    // The context sits at the very start of the caller's memory, so the block must stay alive and
    // in place until destroy.
    EXPECT_EQ(static_cast<void*>(ctx), static_cast<void*>(block));
    // These starting capacities are the base of the growth figures checked further down for the
    // send buffer.
    EXPECT_EQ(ctx->send_capacity, 4096u);
    EXPECT_EQ(ctx->receive_capacity, 4096u);
    EXPECT_EQ(ctx->receive_fill, 0u);
    EXPECT_EQ(vdsp_parse_message(ctx, nullptr, 0, Collector::Handle, nullptr),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vdsp_context_destroy(ctx), VDSP_ERROR_NO_ERROR);
}

// Fails allocation 1, then 2, and so on, until create gets through without reaching the failing
// one. That covers each allocation create makes without the test knowing how many there are; the
// bound of 20 stops an endless loop.
TEST(VdspContext, CreateFailingAtEveryAllocationReportsOutOfMemoryWithoutLeaks) {
    for (size_t n = 1;; ++n) {
        ASSERT_LT(n, 20u);
        Context c;  // creates with a working allocator
        // The first context is destroyed and the log and call counter are reset, so that n counts
        // only allocations of the create under test.
        vdsp_context_destroy(c.ctx);
        c.ctx = nullptr;
        c.log.lines.clear();
        c.alloc.calls = 0;
        c.alloc.fail_at = n;
        const vdsp_error_t e = c.Create();
        if (e == VDSP_ERROR_NO_ERROR) break;
        EXPECT_EQ(e, VDSP_ERROR_OUT_OF_MEMORY) << "allocation " << n;
        EXPECT_EQ(
            c.log.Count(
                "\"VDSP_ERROR_OUT_OF_MEMORY\" (00000004) in function \"vdsp_context_create\""),
            1u);
        c.ctx = nullptr;
        EXPECT_TRUE(c.alloc.live.empty()) << "allocation " << n;
    }
}

TEST(VdspContext, SlotAndWrappersFollowTheContextAndAreClearedOnDestroy) {
    Context c;
    // The create left the thread's slot on this context's allocator.
    const size_t before = c.alloc.calls;
    // Runs through the thread's slot, with no context passed in; the counter rising by one shows
    // which allocator served it.
    void* a = vdsp_flatcc_malloc_wrapper(10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(c.alloc.calls, before + 1);
    // The pattern fills all 10 bytes so that the check after the realloc can tell whether the old
    // contents moved along.
    memset(a, 0x5A, 10);
    uint8_t* b = static_cast<uint8_t*>(vdsp_flatcc_realloc_wrapper(a, 100));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], 0x5A);
    uint8_t* z = static_cast<uint8_t*>(vdsp_flatcc_calloc_wrapper(4, 8));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);

    // Size arithmetic cannot wrap around.
    EXPECT_EQ(vdsp_flatcc_malloc_wrapper(SIZE_MAX), nullptr);
    // Adding 8 to this size gives exactly 0, so any extra bytes of that amount would turn a huge
    // request into a tiny one.
    EXPECT_EQ(vdsp_flatcc_malloc_wrapper(SIZE_MAX - 7), nullptr);
    // The product is larger than SIZE_MAX; with a 64-bit size_t it would wrap to 2^63 - 3.
    EXPECT_EQ(vdsp_flatcc_calloc_wrapper(SIZE_MAX / 2, 3), nullptr);
    // A failed realloc keeps the old block.
    c.alloc.fail_at = c.alloc.calls + 1;
    EXPECT_EQ(vdsp_flatcc_realloc_wrapper(b, 200), nullptr);
    EXPECT_EQ(b[9], 0x5A);
    // Call numbers start at 1, so 0 matches no call and switches the failure off.
    c.alloc.fail_at = 0;
    vdsp_flatcc_free_wrapper(b);
    vdsp_flatcc_free_wrapper(z);
    vdsp_flatcc_free_wrapper(nullptr);

    EXPECT_EQ(vdsp_context_destroy(c.ctx), VDSP_ERROR_NO_ERROR);
    c.ctx = nullptr;
    // The slot no longer points into the destroyed context.
    EXPECT_EQ(vdsp_flatcc_malloc_wrapper(10), nullptr);
    vdsp_flatcc_free_wrapper(reinterpret_cast<void*>(0x1000));  // empty slot: nothing happens
    EXPECT_EQ(vdsp_flatcc_set_custom_alloc_tls(nullptr), 1);
}

// Payload of kind 1 padded with a byte vector so that the flatbuffer has the wanted size.
fb_ref_t PaddedPayload(flatbuffers::FlatBufferBuilder& b, size_t pad) {
    std::vector<uint8_t> bytes(pad, 0x33);
    // The vector has to be complete before the table is started, since FlatBuffers does not allow
    // building one object inside another.
    const fb_ref_t vec = fb_create_vector_u8(b, bytes.data(), bytes.size());
    const auto start = fb_table_start(b);
    fb_add_ref(b, 5, vec);
    return fb_table_end(b, start);
}

// The name "test_writer" is what the error lines carry, so tests can search the log for it.
vdsp_error_t WritePadded(vdsp_context_t* ctx, uint32_t id, size_t pad, Wire* wire) {
    return vdsp_write_message_with(
        ctx, "test_writer", id, VDSP_WIRE_KIND_SIGNAL_INVALID_OPERATION,
        [pad](flatbuffers::FlatBufferBuilder& b) { return PaddedPayload(b, pad); }, Wire::Send,
        wire);
}

// Pad giving a flatbuffer of exactly n bytes (n a multiple of 4).
size_t PadFor(size_t n, uint32_t id) {
    // A context of its own keeps the trial writes away from the caller's allocation counter and
    // send buffer, which the growth test compares before and after.
    Context c;
    // Tries pads upward from n - 64, for example from 4936 for 5000, because tables and alignment
    // take up the remainder. The id matters too: id 0 drops a field and can change the size.
    for (size_t pad = n > 64 ? n - 64 : 0; pad <= n; ++pad) {
        Wire w;
        EXPECT_EQ(WritePadded(c.ctx, id, pad, &w), VDSP_ERROR_NO_ERROR);
        // A frame is a 12-byte header followed by the flatbuffer.
        if (w.sizes[0] == n + 12) return pad;
    }
    ADD_FAILURE() << "no pad gives " << n;
    return 0;
}

TEST(VdspContext, FramesCarryTheHeaderAndTheSendBufferGrowsAsNeeded) {
    Context c;
    Wire w;
    ASSERT_EQ(WritePadded(c.ctx, 0, PadFor(5000, 0), &w), VDSP_ERROR_NO_ERROR);
    ASSERT_EQ(w.sizes.size(), 1u);
    EXPECT_EQ(w.sizes[0], 5012u);
    // 5012 bytes do not fit in 4096, and doubling once to 8192 is enough.
    EXPECT_EQ(c.ctx->send_capacity, 8192u);
    EXPECT_EQ(memcmp(w.bytes.data(), "vdsp", 4), 0);
    EXPECT_EQ(Word(&w.bytes[4]), 5000u);
    // The third header word is the length XORed with the magic, so XORing it with the length must
    // give the magic back.
    EXPECT_EQ(Word(&w.bytes[8]) ^ Word(&w.bytes[4]), Word(&w.bytes[0]));
    // Message id 0 leaves envelope field 0 out.
    std::vector<uint32_t> fbuf(5000 / 4);
    // The flatbuffer is copied into 32-bit words because its place in the byte vector has no
    // guaranteed alignment.
    memcpy(fbuf.data(), &w.bytes[12], 5000);
    ASSERT_EQ(vdsp_verify_message(fbuf.data(), 5000), 0);
    EXPECT_FALSE(fb_has_field(fb_root(fbuf.data()), 0));
    EXPECT_EQ(fb_read_u8(fb_root(fbuf.data()), 1, 0), 1);

    const uint8_t* grown = c.ctx->send_buffer;
    const size_t calls = c.alloc.calls;
    Wire w2;
    ASSERT_EQ(WritePadded(c.ctx, 9, PadFor(4000, 9), &w2), VDSP_ERROR_NO_ERROR);
    EXPECT_EQ(c.ctx->send_buffer, grown) << "a frame that fits reuses the buffer";
    EXPECT_EQ(c.alloc.calls, calls) << "a steady stream allocates nothing per message";
    std::vector<uint32_t> f2(4000 / 4);
    memcpy(f2.data(), &w2.bytes[12], 4000);
    EXPECT_EQ(fb_read_u32(fb_root(f2.data()), 0, 0), 9u);

    Context big;
    Wire w3;
    ASSERT_EQ(WritePadded(big.ctx, 1, PadFor(19988, 1), &w3), VDSP_ERROR_NO_ERROR);
    EXPECT_EQ(w3.sizes[0], 20000u);
    // Doubling 4096 gives 8192, still too small for 20000, so the capacity becomes the frame size
    // itself.
    EXPECT_EQ(big.ctx->send_capacity, 20000u) << "more than twice: exactly the frame";
}

TEST(VdspContext, WriterFailingAtEveryAllocationSendsNothingAndRecovers) {
    size_t failures = 0;
    for (size_t n = 1;; ++n) {
        ASSERT_LT(n, 50u);
        Context c;
        // Restarting the counter leaves out the allocations made by create, so n numbers those of
        // the write alone.
        c.alloc.calls = 0;
        c.alloc.fail_at = n;
        Wire w;
        // A pad of 9000 exceeds the initial 4096-byte send buffer, so the write must enlarge it as
        // well as build the payload.
        const vdsp_error_t e = WritePadded(c.ctx, 3, 9000, &w);
        if (e == VDSP_ERROR_NO_ERROR) {
            EXPECT_EQ(w.sizes.size(), 1u);
            break;
        }
        ++failures;
        EXPECT_EQ(e, VDSP_ERROR_OUT_OF_MEMORY) << "allocation " << n;
        EXPECT_TRUE(w.sizes.empty()) << "a failed build is never sent";
        EXPECT_EQ(
            c.log.Count("\"VDSP_ERROR_OUT_OF_MEMORY\" (00000004) in function \"test_writer\""), 1u);
        // With memory back the same context writes a valid frame.
        ASSERT_EQ(WritePadded(c.ctx, 3, 9000, &w), VDSP_ERROR_NO_ERROR);
        Collector got;
        EXPECT_EQ(
            vdsp_parse_message(c.ctx, w.bytes.data(), w.bytes.size(), Collector::Handle, &got),
            VDSP_ERROR_NO_ERROR);
        ASSERT_EQ(got.messages.size(), 1u);
        EXPECT_EQ(got.messages[0].message_id, 3u);
    }
    EXPECT_GE(failures, 2u) << "builder and send-buffer growth were both exercised";
}

TEST(VdspContext, WriterRefusesMissingSendFunctionWithALine) {
    Context c;
    // Without a context there is no sink to reach, so this refusal adds nothing to the count
    // checked below.
    EXPECT_EQ(WritePadded(nullptr, 1, 0, nullptr), VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vdsp_write_message_with(
                  c.ctx, "test_writer", 1, 1,
                  [](flatbuffers::FlatBufferBuilder& b) { return PaddedPayload(b, 0); }, nullptr,
                  nullptr),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(
        c.log.Count("\"VDSP_ERROR_INVALID_PARAMETER\" (00000002) in function \"test_writer\""), 1u);
    // A send function is present this time, yet the call is refused, and the line names the public
    // function instead of the test's writer.
    EXPECT_EQ(vdsp_request_initialize(c.ctx, 1, nullptr, 0, Wire::Send, nullptr),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(c.log.Count("in function \"vdsp_request_initialize\""), 1u);
}

}  // namespace

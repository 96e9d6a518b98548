// Codec context, frame and receive buffer: argument checks with their error lines, the
// caller's allocator, framing into the caller's buffer, reassembly of frames from any
// chunking, malformed frames and the allocation hooks.
#include <regex>
#include <thread>

#include "prp_test_util.h"

namespace prp_test_util {
namespace {

// The transaction id is the mark by which the tests recognise a frame after reading it back, so
// frames used together get different ids.
std::unique_ptr<prp_message_t> status_message(uint32_t transaction_id, uint32_t status) {
    auto m = new_message();
    m->kind = PRP_MESSAGE_STATUS;
    m->transaction_id = transaction_id;
    m->body.status = status;
    return m;
}

Bytes status_frame(Context& c, uint32_t transaction_id) {
    return write_frame(c, *status_message(transaction_id, 2));
}

// Builds the twelve header bytes as three words: magic, length N of the flatbuffer, and N xor the
// magic as a check. The two defaults give a sound header. Overriding one of them spoils only one
// word: header(4, other) still has a check word made with the true magic, and a check_xor of
// PRP_FRAME_MAGIC ^ 1 leaves the magic and N right.
Bytes header(uint32_t n, uint32_t magic = PRP_FRAME_MAGIC, uint32_t check_xor = PRP_FRAME_MAGIC) {
    Bytes b;
    put_u32(b, magic);
    put_u32(b, n);
    put_u32(b, n ^ check_xor);
    return b;
}

// Holds only when the log has exactly one line, so a second line for the same error fails too. The
// names go into the pattern unescaped, which works because they consist of letters and
// underscores. The code must be seven zeros and one digit, so this helper matches codes 0 to 9
// only.
bool one_line_for(const LogCapture& log, const char* error, const char* function) {
    if (log.lines.size() != 1) return false;
    const std::regex line(std::string(R"(^[a-z_]+\(\d+\): error ")") + error +
                          R"(" \(0000000\d\) in function ")" + function + "\"$");
    return std::regex_match(log.lines[0], line);
}

TEST(PrpContext, CreateRefusesBadArguments) {
    // The context is built inside this memory, so a plain byte array needs the strictest
    // fundamental alignment.
    alignas(alignof(max_align_t)) unsigned char storage[PRP_CONTEXT_STORAGE_SIZE];
    CountingAlloc counting;
    const prp_custom_alloc_t good = counting.record();
    const prp_custom_alloc_t no_free{&counting, CountingAlloc::Malloc, nullptr};
    const prp_custom_alloc_t no_malloc{&counting, nullptr, CountingAlloc::Free};
    struct Row {
        const char* name;
        bool null_out;
        void* memory;
        size_t size;
        const prp_custom_alloc_t* alloc;
    };
    // Each row spoils one argument and keeps the others good, so a refusal can be put down to that
    // argument. The short row uses sizeof(prp_t) - 1, one byte under the context itself rather
    // than under PRP_CONTEXT_STORAGE_SIZE.
    const Row rows[] = {
        {"null out", true, storage, sizeof storage, &good},
        {"null memory", false, nullptr, sizeof storage, &good},
        {"storage one byte short", false, storage, sizeof(prp_t) - 1, &good},
        {"allocator without free", false, storage, sizeof storage, &no_free},
        {"allocator without malloc", false, storage, sizeof storage, &no_malloc},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh log for each row, because one_line_for counts all lines in it.
        LogCapture log;
        const prp_custom_log_t l = log.record();
        prp_t* ctx = nullptr;
        EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER,
                  prp_create(r.null_out ? nullptr : &ctx, r.memory, r.size, r.alloc, &l));
        EXPECT_TRUE(one_line_for(log, "PRP_ERROR_INVALID_PARAMETER", "prp_create"))
            << testing::PrintToString(log.lines);
        // A refused create must not keep a block from the caller's allocator.
        EXPECT_EQ(0u, counting.live);
    }
    // A log hook without its function, and no hook at all: refused without a line.
    const prp_custom_log_t broken{nullptr, nullptr};
    prp_t* ctx = nullptr;
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER,
              prp_create(&ctx, storage, sizeof storage, nullptr, &broken));
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER,
              prp_create(nullptr, storage, sizeof storage, nullptr, nullptr));
}

TEST(PrpContext, LinesHaveTheErrorLineFormat) {
    Context c;
    prp_message_t* none = nullptr;
    // A null chunk of size 0 is a legal call that asks for a frame already buffered, so the null
    // message is the only fault here. Unlike one_line_for, the pattern below also fixes the word
    // before the parenthesis and the exact code.
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER, prp_deserialize(c.ctx, nullptr, 0, none));
    ASSERT_EQ(1u, c.log.lines.size());
    EXPECT_TRUE(std::regex_match(
        c.log.lines[0],
        std::regex(
            R"(^prp_deserialize\(\d+\): error "PRP_ERROR_INVALID_PARAMETER" \(00000003\) in function "prp_deserialize"$)")))
        << c.log.lines[0];
}

TEST(PrpContext, NullArgumentsOfTheEntryPoints) {
    // Without a context there is no log hook to write to, so these three calls are judged by their
    // return value alone.
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER, prp_destroy(nullptr));
    auto m = status_message(1, 0);
    uint8_t buf[64];
    size_t size = 0;
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER, prp_serialize(nullptr, m.get(), sizeof buf, buf, &size));
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER, prp_deserialize(nullptr, buf, 1, m.get()));

    Context c;
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER, prp_serialize(c.ctx, nullptr, sizeof buf, buf, &size));
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER,
              prp_serialize(c.ctx, m.get(), sizeof buf, nullptr, &size));
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER, prp_serialize(c.ctx, m.get(), sizeof buf, buf, nullptr));
    // One line for each of the three refused calls on this context. The count is checked again
    // after the call with the bad kind and must still be 3.
    EXPECT_EQ(3u, c.log.lines.size());
    for (const std::string& line : c.log.lines)
        EXPECT_NE(std::string::npos, line.find("in function \"prp_serialize\""));
    // Kind above 10: refused without a line.
    m->kind = static_cast<prp_message_kind_t>(11);
    EXPECT_EQ(PRP_ERROR_INVALID_PARAMETER, prp_serialize(c.ctx, m.get(), sizeof buf, buf, &size));
    EXPECT_EQ(3u, c.log.lines.size());
}

TEST(PrpContext, EverythingGoesThroughTheCallersAllocator) {
    {
        Context c;  // has its own counting allocator; checks it is empty after destroy
        const Bytes frame = status_frame(c, 5);
        auto out = new_message();
        EXPECT_EQ(PRP_ERROR_NO_ERROR,
                  prp_deserialize(c.ctx, frame.data(), frame.size(), out.get()));
        EXPECT_GE(c.alloc.calls, 2u);  // receive buffer and builder memory
        EXPECT_GT(c.alloc.live, 0u);
    }
    // Failing allocations at create: nothing is left behind.
    for (size_t fail_from = 1; fail_from <= 2; ++fail_from) {
        SCOPED_TRACE(fail_from);
        alignas(alignof(max_align_t)) unsigned char storage[PRP_CONTEXT_STORAGE_SIZE];
        CountingAlloc failing;
        failing.fail_from = fail_from;
        LogCapture log;
        const prp_custom_alloc_t a = failing.record();
        const prp_custom_log_t l = log.record();
        prp_t* ctx = nullptr;
        const prp_error_t e = prp_create(&ctx, storage, sizeof storage, &a, &l);
        if (e == PRP_ERROR_NO_ERROR) {
            EXPECT_EQ(PRP_ERROR_NO_ERROR, prp_destroy(ctx));
        } else {
            EXPECT_EQ(PRP_ERROR_INTERNAL, e);
            EXPECT_TRUE(one_line_for(log, "PRP_ERROR_INTERNAL", "prp_create"));
        }
        EXPECT_EQ(0u, failing.live);
    }
}

TEST(PrpContext, BuilderOutOfMemoryIsInternal) {
    Context c;
    // calls is the number of allocations made so far, so adding 1 picks the very next one. If
    // create had made 1, the limit would be 2.
    c.alloc.fail_from = c.alloc.calls + 1;  // the builder's first block fails
    auto m = status_message(1, 0);
    uint8_t buf[128];
    // An arbitrary marker. When building fails there is no size to report, so the caller's value
    // must stay as it was, unlike the too-small case, which does write the size.
    size_t size = 12345;
    EXPECT_EQ(PRP_ERROR_INTERNAL, prp_serialize(c.ctx, m.get(), sizeof buf, buf, &size));
    EXPECT_EQ(12345u, size);
    EXPECT_TRUE(one_line_for(c.log, "PRP_ERROR_INTERNAL", "prp_serialize"));
    // Lifts the limit. The same context must then serialize normally, so a failed build may not
    // leave the builder unusable.
    c.alloc.fail_from = SIZE_MAX;
    EXPECT_EQ(PRP_ERROR_NO_ERROR, prp_serialize(c.ctx, m.get(), sizeof buf, buf, &size));
}

TEST(PrpFrame, SerializeReportsTheSizeItNeeds) {
    Context c;
    auto m = status_message(0x01020304, 6);
    uint8_t probe[1];
    size_t needed = 0;
    // Asks for the size with a capacity of 0. The buffer pointer still has to be non-null, since a
    // null buffer is refused as an invalid parameter before any size is reported.
    ASSERT_EQ(PRP_ERROR_BUFFER_TOO_SMALL, prp_serialize(c.ctx, m.get(), 0, probe, &needed));
    ASSERT_GT(needed, size_t{PRP_FRAME_HEADER_SIZE + 8});
    // The fill pattern shows up a partial write: after the attempt with one byte too few, all
    // bytes must still be 0xAA.
    Bytes buf(needed, 0xAA);
    size_t size = 0;
    EXPECT_EQ(PRP_ERROR_BUFFER_TOO_SMALL,
              prp_serialize(c.ctx, m.get(), needed - 1, buf.data(), &size));
    EXPECT_EQ(needed, size);
    EXPECT_EQ(Bytes(needed, 0xAA), buf);  // nothing written
    EXPECT_EQ(PRP_ERROR_NO_ERROR, prp_serialize(c.ctx, m.get(), needed, buf.data(), &size));
    EXPECT_EQ(needed, size);
    // N counts the flatbuffer only, so the header is taken off the total. The first twelve bytes
    // written must then equal what header(n) builds.
    const uint32_t n = static_cast<uint32_t>(needed - PRP_FRAME_HEADER_SIZE);
    EXPECT_EQ(header(n), Bytes(buf.begin(), buf.begin() + 12));
    EXPECT_EQ(0, memcmp(buf.data(), "ZPRP", 4));
}

TEST(PrpFrame, ReassemblesFramesFromAnyChunking) {
    Context c;
    const Bytes first = status_frame(c, 1);
    const Bytes second = status_frame(c, 2);
    auto out = new_message();

    // One byte per call: 2 until the last byte.
    for (size_t i = 0; i + 1 < first.size(); ++i)
        ASSERT_EQ(PRP_ERROR_NEED_MORE_DATA, prp_deserialize(c.ctx, &first[i], 1, out.get())) << i;
    ASSERT_EQ(PRP_ERROR_NO_ERROR, prp_deserialize(c.ctx, &first.back(), 1, out.get()));
    EXPECT_EQ(1u, out->transaction_id);

    // Two frames in one chunk, then (null, 0) for the second and 2 after it.
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    // One call hands out one frame, even when the chunk holds two. The rest stays in the receive
    // buffer until the next call.
    ASSERT_EQ(PRP_ERROR_NO_ERROR, prp_deserialize(c.ctx, both.data(), both.size(), out.get()));
    EXPECT_EQ(1u, out->transaction_id);
    ASSERT_EQ(PRP_ERROR_NO_ERROR, prp_deserialize(c.ctx, nullptr, 0, out.get()));
    EXPECT_EQ(2u, out->transaction_id);
    EXPECT_EQ(PRP_ERROR_NEED_MORE_DATA, prp_deserialize(c.ctx, nullptr, 0, out.get()));

    // A frame larger than the first receive buffer, in three pieces.
    static uint8_t big[20000];
    // Multiplying by 7 runs through all 256 byte values before repeating (i = 37 gives 259, stored
    // as 3), so a piece put in the wrong place is likely to show in the memcmp.
    for (size_t i = 0; i < sizeof big; ++i) big[i] = static_cast<uint8_t>(i * 7);
    auto m = new_message();
    m->kind = PRP_MESSAGE_STREAM;
    m->body.stream.stream = PRP_STREAM_CUSTOM;
    m->body.stream.sample.custom = prp_stream_custom_t{3, big, sizeof big};
    const Bytes large = write_frame(c, *m);
    // The pieces are 100 bytes, 8900 bytes and the rest. The first already contains the whole
    // header, so the length is known while most of the frame is still to come.
    const size_t cut1 = 100, cut2 = 9000;
    EXPECT_EQ(PRP_ERROR_NEED_MORE_DATA, prp_deserialize(c.ctx, large.data(), cut1, out.get()));
    EXPECT_EQ(PRP_ERROR_NEED_MORE_DATA,
              prp_deserialize(c.ctx, large.data() + cut1, cut2 - cut1, out.get()));
    ASSERT_EQ(PRP_ERROR_NO_ERROR,
              prp_deserialize(c.ctx, large.data() + cut2, large.size() - cut2, out.get()));
    ASSERT_EQ(sizeof big, out->body.stream.sample.custom.size);
    EXPECT_EQ(0, memcmp(big, out->body.stream.sample.custom.data, sizeof big));
    // The vector points into the receive buffer, 4-byte aligned frames included.
    EXPECT_TRUE(out->body.stream.sample.custom.data > c.ctx->receive_buffer &&
                out->body.stream.sample.custom.data <
                    c.ctx->receive_buffer + c.ctx->receive_capacity);
    // Waiting for more data is a normal result and writes no line.
    EXPECT_TRUE(c.log.lines.empty());
}

TEST(PrpFrame, MalformedFrames) {
    Bytes valid;
    {
        Context c;
        valid = status_frame(c, 9);
    }
    auto with_tail = [](Bytes b, size_t n, uint8_t v) {
        b.insert(b.end(), n, v);
        return b;
    };
    Bytes root_out_of_range = valid;
    // Byte 12 is the first after the header, the low byte of the flatbuffer's root offset. The
    // header stays sound, so the refusal has to come from verifying the contents.
    root_out_of_range[12] = 0xF0;  // root offset beyond the flatbuffer
    Bytes misaligned_root = valid;
    // Moves the root by one byte, off the four-byte boundary that a flatbuffer table needs.
    misaligned_root[12] += 1;
    struct Row {
        const char* name;
        Bytes bytes;
        prp_error_t result;
    };
    // Twelve bytes alone are not judged, even when they are nonsense: the first two rows wait for
    // more, while the bad headers below carry a tail and are refused. N equal to the cap is still
    // allowed, so that row waits for the remaining bytes instead of failing.
    const Row rows[] = {
        {"exactly a header with N = 0", header(0), PRP_ERROR_NEED_MORE_DATA},
        {"twelve bytes of anything", Bytes(12, 0x55), PRP_ERROR_NEED_MORE_DATA},
        {"wrong magic", with_tail(header(4, 0x5052505B), 4, 0), PRP_ERROR_INVALID_DATA},
        {"check word off by one", with_tail(header(8, PRP_FRAME_MAGIC, PRP_FRAME_MAGIC ^ 1), 8, 0),
         PRP_ERROR_INVALID_DATA},
        {"N = 4: too short to verify", with_tail(header(4), 4, 0), PRP_ERROR_INVALID_DATA},
        {"root offset out of range", root_out_of_range, PRP_ERROR_INVALID_DATA},
        {"misaligned root", misaligned_root, PRP_ERROR_INVALID_DATA},
        {"zeros as a flatbuffer", with_tail(header(16), 16, 0), PRP_ERROR_INVALID_DATA},
        {"N at the cap, still arriving", with_tail(header(PRP_MAX_FLATBUFFER_SIZE), 100, 0),
         PRP_ERROR_NEED_MORE_DATA},
        {"valid frame missing its last byte", Bytes(valid.begin(), valid.end() - 1),
         PRP_ERROR_NEED_MORE_DATA},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Context c;
        auto out = new_message();
        EXPECT_EQ(r.result, prp_deserialize(c.ctx, r.bytes.data(), r.bytes.size(), out.get()));
        if (r.result == PRP_ERROR_INVALID_DATA) {
            EXPECT_TRUE(one_line_for(c.log, "PRP_ERROR_INVALID_DATA", "prp_deserialize"))
                << testing::PrintToString(c.log.lines);
            // Nothing of the bad frame may stay behind, or the next frame would be read from the
            // wrong position.
            EXPECT_EQ(0u, c.ctx->receive_fill);
            // The stream starts afresh: a correct frame behind the bad one is read normally.
            ASSERT_EQ(PRP_ERROR_NO_ERROR,
                      prp_deserialize(c.ctx, valid.data(), valid.size(), out.get()));
            EXPECT_EQ(9u, out->transaction_id);
        } else {
            EXPECT_TRUE(c.log.lines.empty());
        }
    }
}

// A frame above the cap with a sound header costs only itself: its announced bytes are
// skipped as they arrive (never buffered) and the frame behind it is read.
TEST(PrpFrame, OversizedFrameIsSkippedAndTheNextOneRead) {
    // The smallest length over the cap, and one near the top of the 32-bit range.
    for (const uint32_t n : {PRP_MAX_FLATBUFFER_SIZE + 1, 0xFFFFFFF0u}) {
        SCOPED_TRACE(n);
        Context c;
        const Bytes valid = status_frame(c, 9);
        auto out = new_message();
        Bytes first = header(n);
        first.insert(first.end(), 100, 0x5A);
        EXPECT_EQ(PRP_ERROR_FRAME_TOO_LARGE,
                  prp_deserialize(c.ctx, first.data(), first.size(), out.get()));
        EXPECT_TRUE(one_line_for(c.log, "PRP_ERROR_FRAME_TOO_LARGE", "prp_deserialize"));
        EXPECT_EQ(0u, c.ctx->receive_fill);
        // The whole frame is N + 12 bytes and 112 of them have been passed in, so N - 100 remain
        // to be skipped. This is counted in 64 bits.
        uint64_t left = uint64_t{n} + 12 - first.size();
        EXPECT_EQ(left, c.ctx->skip_remaining);
        if (n > PRP_MAX_FLATBUFFER_SIZE + 1) continue;  // 4 GiB is not worth feeding
        const Bytes chunk(64 * 1024, 0x5A);
        // The strict comparison leaves between 1 and 65536 bytes for the last read, so that read
        // does contain a tail of the big frame. During the skip the result is need-more-data; the
        // size error came once, with the header.
        while (left > chunk.size()) {
            ASSERT_EQ(PRP_ERROR_NEED_MORE_DATA,
                      prp_deserialize(c.ctx, chunk.data(), chunk.size(), out.get()));
            left -= chunk.size();
        }
        // Far more bytes than this have passed through by now, so a buffer still at its initial
        // size shows they were not stored.
        EXPECT_LE(c.ctx->receive_capacity, size_t{PRP_INITIAL_BUFFER_SIZE});
        // The tail of the big frame and the next frame arrive in one read.
        Bytes last(left, 0x5A);
        last.insert(last.end(), valid.begin(), valid.end());
        ASSERT_EQ(PRP_ERROR_NO_ERROR, prp_deserialize(c.ctx, last.data(), last.size(), out.get()));
        EXPECT_EQ(9u, out->transaction_id);
    }
}

// With a wrong magic the length cannot be relied on to find the next frame, so the rest of the
// chunk is discarded with it, including a valid frame. An oversized frame differs: its header is
// sound and says how much to skip.
TEST(PrpFrame, BadFrameDropsWhatFollowsIt) {
    Context c;
    Bytes bytes = header(8, 0x11111111);
    const Bytes valid = status_frame(c, 4);
    bytes.insert(bytes.end(), valid.begin(), valid.end());
    auto out = new_message();
    EXPECT_EQ(PRP_ERROR_INVALID_DATA,
              prp_deserialize(c.ctx, bytes.data(), bytes.size(), out.get()));
    EXPECT_EQ(PRP_ERROR_NEED_MORE_DATA, prp_deserialize(c.ctx, nullptr, 0, out.get()));
}

TEST(PrpFrame, GrowthFailureEmptiesTheBufferAndReportsInternal) {
    Context c;
    const Bytes valid = status_frame(c, 4);
    auto out = new_message();
    // Leaves five bytes pending. Together with the chunk below they exceed the initial buffer size
    // by five, which forces the buffer to grow.
    ASSERT_EQ(PRP_ERROR_NEED_MORE_DATA, prp_deserialize(c.ctx, valid.data(), 5, out.get()));
    c.alloc.fail_from = c.alloc.calls + 1;
    const Bytes chunk(PRP_INITIAL_BUFFER_SIZE, 0);
    // Five real bytes followed by zeros also make a bad check word. Getting the internal error
    // instead shows that room is made before the header is judged.
    EXPECT_EQ(PRP_ERROR_INTERNAL, prp_deserialize(c.ctx, chunk.data(), chunk.size(), out.get()));
    EXPECT_TRUE(one_line_for(c.log, "PRP_ERROR_INTERNAL", "prp_deserialize"));
    EXPECT_EQ(0u, c.ctx->receive_fill);
    c.alloc.fail_from = SIZE_MAX;
    // The five pending bytes were lost with the failure, so the frame has to be sent again from
    // its start. Had they been kept, they would stand in front of this header and spoil it.
    ASSERT_EQ(PRP_ERROR_NO_ERROR, prp_deserialize(c.ctx, valid.data(), valid.size(), out.get()));
}

TEST(PrpFrame, FramesNoReceiverAcceptsAreNotWritten) {
    Context c;
    // Half the cap plus one byte: one such image fits in a frame, two together are over the cap.
    // It is static because an array of this size does not belong on the stack.
    static uint8_t big[PRP_MAX_FLATBUFFER_SIZE / 2 + 1];
    auto m = new_message();
    m->kind = PRP_MESSAGE_COMMAND_RESPONSE;
    m->body.command_response.command = PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE;
    auto& d = m->body.command_response.response.diagnostic_images;
    d.count = 2;
    d.images[0] = prp_type_diagnostic_image_t{big, sizeof big, "a"};
    d.images[1] = prp_type_diagnostic_image_t{big, sizeof big, "b"};
    Bytes frame;
    EXPECT_EQ(PRP_ERROR_INVALID_DATA, serialize(c, *m, &frame));
    // The second image stays filled in, but count decides how many are written, so the same
    // message now fits.
    d.count = 1;
    EXPECT_EQ(PRP_ERROR_NO_ERROR, serialize(c, *m, &frame));
    // One vector alone above the cap is refused before anything is built.
    m->kind = PRP_MESSAGE_COMMAND_REQUEST;
    m->body.command_request.command = PRP_REQUEST_CALIBRATION_APPLY;
    // The stated size is 2^40 bytes although big is far smaller. The refusal must therefore rest
    // on the size alone, as copying the vector would run past the array.
    m->body.command_request.request.calibration_data = prp_bytes_t{big, uint64_t{1} << 40};
    EXPECT_EQ(PRP_ERROR_INVALID_DATA, serialize(c, *m, &frame));
}

TEST(PrpHooks, AllocateThroughThePublishedRecord) {
    // Clears whatever an earlier test set on this thread. With no record set, allocation returns
    // null and freeing null does nothing.
    EXPECT_EQ(1, prp_flatcc_set_custom_alloc_tls(nullptr));
    EXPECT_EQ(nullptr, prp_flatcc_malloc_wrapper(16));
    prp_flatcc_free_wrapper(nullptr);

    CountingAlloc counting;
    prp_custom_alloc_t a = counting.record();
    ASSERT_EQ(1, prp_flatcc_set_custom_alloc_tls(&a));
    auto* p = static_cast<uint8_t*>(prp_flatcc_malloc_wrapper(4));
    ASSERT_NE(nullptr, p);
    memcpy(p, "abcd", 4);
    // Growing must carry over the old four bytes and release the old block. The live count of 2
    // further down, for q and z, confirms the release.
    auto* q = static_cast<uint8_t*>(prp_flatcc_realloc_wrapper(p, 100));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0, memcmp(q, "abcd", 4));
    auto* z = static_cast<uint8_t*>(prp_flatcc_calloc_wrapper(10, 10));
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(Bytes(100, 0), Bytes(z, z + 100));
    // The product of count and size does not fit in size_t and must be refused instead of
    // wrapping. The next request has no product, but is so close to SIZE_MAX that it must be
    // refused as well.
    EXPECT_EQ(nullptr, prp_flatcc_calloc_wrapper(SIZE_MAX / 2, 4));
    EXPECT_EQ(nullptr, prp_flatcc_malloc_wrapper(SIZE_MAX - 4));
    EXPECT_EQ(2u, counting.live);
    prp_flatcc_free_wrapper(q);
    prp_flatcc_free_wrapper(z);
    EXPECT_EQ(0u, counting.live);

    // Each thread allocates through its own record.
    CountingAlloc other;
    std::thread t([&] {
        prp_custom_alloc_t b = other.record();
        prp_flatcc_set_custom_alloc_tls(&b);
        prp_flatcc_free_wrapper(prp_flatcc_malloc_wrapper(8));
        prp_flatcc_set_custom_alloc_tls(nullptr);
    });
    // Joining first makes the thread's allocations visible to the checks below.
    t.join();
    EXPECT_EQ(1u, other.calls);
    // The three are malloc of 4, realloc to 100 and calloc of 100 bytes. The two refused requests
    // and the other thread's allocation add nothing to this counter.
    EXPECT_EQ(3u, counting.calls);
    // Later tests on this thread must not allocate through this test's counter.
    prp_flatcc_set_custom_alloc_tls(nullptr);
}

TEST(PrpHooks, DestroyForgetsThePublishedContext) {
    {
        Context c;
        // The test sets no record itself: constructing the context is enough to publish its
        // allocator for this thread. The block is freed inside the scope because the context
        // checks at its end that nothing is live.
        void* p = prp_flatcc_malloc_wrapper(8);  // through the context's allocator
        ASSERT_NE(nullptr, p);
        prp_flatcc_free_wrapper(p);
    }
    // The context and its allocator are gone here, so the hook must find no record and return null
    // rather than call into them.
    EXPECT_EQ(nullptr, prp_flatcc_malloc_wrapper(8));
}

}  // namespace
}  // namespace prp_test_util

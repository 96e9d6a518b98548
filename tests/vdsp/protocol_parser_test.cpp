// Streaming parser: reassembly across arbitrary cuts, the frame checks and the envelope
// verification, buffer growth and its failure.
#include <algorithm>
#include <functional>

#include "protocol_support.h"

namespace {

// Feeds byte streams to vdsp_parse_message and checks the messages handed to the handler, the
// returned error, the receive buffer and the log lines. The streams come from the real writers or
// from a builder run by hand, and are then cut, joined or damaged. A frame here is a twelve-byte
// header (the bytes "vdsp", the little-endian body length, and that length XORed with
// VDSP_FRAME_MAGIC) followed by a flatbuffer. Collector copies the fields inside the handler call,
// so the tests can look at them after the parser has returned.
std::vector<uint8_t> InitializeFrame(uint32_t id, const char* url, uint32_t client_id) {
    Context c;
    Wire w;
    EXPECT_EQ(vdsp_request_initialize(c.ctx, id, url, client_id, Wire::Send, &w),
              VDSP_ERROR_NO_ERROR);
    return w.bytes;
}

std::vector<uint8_t> ResultFrame(uint32_t id, uint32_t result) {
    Context c;
    Wire w;
    EXPECT_EQ(vdsp_response_headpose_start(c.ctx, id, result, Wire::Send, &w), VDSP_ERROR_NO_ERROR);
    return w.bytes;
}

// A frame around an envelope built by hand (for layouts no writer produces).
std::vector<uint8_t> EnvelopeFrame(
    const std::function<void(flatbuffers::FlatBufferBuilder&)>& body) {
    fb_builder_t builder;
    memset(&builder, 0, sizeof(builder));
    EXPECT_EQ(fb_builder_init(&builder, nullptr), FB_ERROR_NONE);
    EXPECT_EQ(fb_builder_run_with(&builder, body), FB_ERROR_NONE);
    size_t n = 0;
    // The builder owns these bytes, so they are copied into the frame before fb_builder_destroy.
    const uint8_t* data = fb_builder_data(&builder, &n);
    std::vector<uint8_t> frame(12 + n);
    memcpy(frame.data(), "vdsp", 4);
    // The length counts the flatbuffer without the twelve header bytes. For n = 40 the words are
    // 40 and 40 ^ VDSP_FRAME_MAGIC; they have to agree, or the frame is refused at its header and
    // the envelope is never looked at.
    PutWord(&frame[4], static_cast<uint32_t>(n));
    PutWord(&frame[8], static_cast<uint32_t>(n) ^ VDSP_FRAME_MAGIC);
    memcpy(&frame[12], data, n);
    fb_builder_destroy(&builder);
    return frame;
}

// Envelope {0 id, 1 kind, 2 payload} with a leaf payload {0 u32}.
std::vector<uint8_t> Envelope(uint32_t id, bool with_type, uint8_t kind, bool with_payload) {
    return EnvelopeFrame([=](flatbuffers::FlatBufferBuilder& b) {
        auto start = fb_table_start(b);
        // The payload table is closed before the envelope is started, because flatbuffers tables
        // cannot be nested while they are built. It is written even when with_payload is false;
        // then no field refers to it.
        fb_add_u32(b, 0, 5);
        const fb_ref_t payload = fb_table_end(b, start);
        start = fb_table_start(b);
        fb_add_u32(b, 0, id);
        // The last argument is the default, and a field equal to its default is left out. Passing
        // 1 for kind 0 and 0 for the other kinds keeps the two apart, so an explicit 0 is really
        // stored and differs from with_type = false.
        if (with_type) fb_add_u8(b, 1, kind, kind == 0 ? 1 : 0);
        if (with_payload) fb_add_ref(b, 2, payload);
        fb_finish(b, fb_table_end(b, start));
    });
}

// Returns the offset of the first match. Callers write at an offset derived from it, so the
// pattern has to be present: a miss is recorded as a test failure, but the function still returns,
// with bytes.size().
size_t Find(const std::vector<uint8_t>& bytes, const std::string& what) {
    auto it = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
    EXPECT_NE(it, bytes.end());
    return static_cast<size_t>(it - bytes.begin());
}

TEST(VdspParser, FrameSplitAtEveryOffsetIsReassembled) {
    std::vector<uint8_t> stream = InitializeFrame(11, "zelvo://device/1", 77);
    const std::vector<uint8_t> second = ResultFrame(12, 3);
    stream.insert(stream.end(), second.begin(), second.end());

    // Starts at 1 and stops before the full size so that neither piece is empty; a call with size
    // 0 is an invalid parameter, not a wait for more data.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        Context c;
        Collector got;
        const vdsp_error_t first =
            vdsp_parse_message(c.ctx, stream.data(), cut, Collector::Handle, &got);
        const vdsp_error_t rest = vdsp_parse_message(c.ctx, stream.data() + cut,
                                                     stream.size() - cut, Collector::Handle, &got);
        const size_t first_len = stream.size() - second.size();
        // Only a cut exactly between the two frames leaves nothing pending after the first call.
        // One byte earlier or later an incomplete frame is left over.
        EXPECT_EQ(first, cut == first_len ? VDSP_ERROR_NO_ERROR : VDSP_ERROR_NEED_MORE_DATA) << cut;
        EXPECT_EQ(rest, VDSP_ERROR_NO_ERROR) << cut;
        ASSERT_EQ(got.messages.size(), 2u) << cut;
        EXPECT_EQ(got.messages[0].message_id, 11u);
        EXPECT_EQ(got.messages[0].type,
                  static_cast<uint32_t>(VDSP_MESSAGE_TYPE_REQUEST_INITIALIZE));
        EXPECT_EQ(got.messages[0].url, "zelvo://device/1");
        EXPECT_EQ(got.messages[0].value, 77u);
        EXPECT_EQ(got.messages[1].message_id, 12u);
        EXPECT_EQ(got.messages[1].type,
                  static_cast<uint32_t>(VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START));
        EXPECT_EQ(got.messages[1].value, 3u);
        EXPECT_EQ(c.ctx->receive_fill, 0u);
        // A line for a call that ends inside a frame whose header is complete.
        const bool open_frame =
            (cut < first_len && cut >= 12) || (cut > first_len && cut - first_len >= 12);
        // A cut at 11 leaves a partial header and logs nothing, while a cut at 12 leaves a whole
        // header and logs one line. The same holds behind the first frame: first_len + 11 is
        // silent, first_len + 12 is not. The second call completes everything and adds no line.
        EXPECT_EQ(c.log.lines.size(), open_frame ? 1u : 0u) << cut;
    }
}

TEST(VdspParser, ByteByByteWaitsThenDelivers) {
    const std::vector<uint8_t> frame = InitializeFrame(1, "", 0);
    Context c;
    Collector got;
    // Stops one byte short of the end, so that the last byte alone must trigger the delivery
    // below.
    for (size_t i = 0; i + 1 < frame.size(); ++i)
        ASSERT_EQ(vdsp_parse_message(c.ctx, &frame[i], 1, Collector::Handle, &got),
                  VDSP_ERROR_NEED_MORE_DATA)
            << i;
    EXPECT_TRUE(got.messages.empty());
    // Once the header is complete, the open frame is reported once, not for every piece.
    EXPECT_EQ(
        c.log.Count("\"VDSP_ERROR_NEED_MORE_DATA\" (00000001) in function \"vdsp_parse_message\""),
        1u);
    // Both counts being equal means that every line logged so far names the parser source.
    EXPECT_EQ(c.log.Count("service_protocol_parser("), c.log.lines.size());
    EXPECT_EQ(vdsp_parse_message(c.ctx, &frame.back(), 1, Collector::Handle, &got),
              VDSP_ERROR_NO_ERROR);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_FALSE(got.messages[0].url_null);
    EXPECT_EQ(got.messages[0].url, "");
}

TEST(VdspParser, TwoFramesInOneChunkAndAFrameWithTheStartOfTheNext) {
    std::vector<uint8_t> two = ResultFrame(1, 0);
    const std::vector<uint8_t> b = InitializeFrame(2, "x", 5);
    two.insert(two.end(), b.begin(), b.end());
    Context c;
    Collector got;
    EXPECT_EQ(vdsp_parse_message(c.ctx, two.data(), two.size(), Collector::Handle, &got),
              VDSP_ERROR_NO_ERROR);
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.messages[0].message_id, 1u);
    EXPECT_EQ(got.messages[1].message_id, 2u);

    std::vector<uint8_t> partial = ResultFrame(3, 0);
    partial.insert(partial.end(), b.begin(), b.begin() + 5);
    EXPECT_EQ(vdsp_parse_message(c.ctx, partial.data(), partial.size(), Collector::Handle, &got),
              VDSP_ERROR_NEED_MORE_DATA);
    // The third message was delivered although the call returned VDSP_ERROR_NEED_MORE_DATA: the
    // return value describes the unfinished tail, not whether the handler ran.
    EXPECT_EQ(got.messages.size(), 3u);
    // The five bytes of the next frame have been moved to the front of the buffer, and the frame
    // delivered before them is gone.
    EXPECT_EQ(c.ctx->receive_fill, 5u);
    EXPECT_EQ(memcmp(c.ctx->receive_buffer, b.data(), 5), 0);
    EXPECT_EQ(vdsp_parse_message(c.ctx, b.data() + 5, b.size() - 5, Collector::Handle, &got),
              VDSP_ERROR_NO_ERROR);
    ASSERT_EQ(got.messages.size(), 4u);
    EXPECT_EQ(got.messages[3].url, "x");
}

// One stream the parser has to refuse with VDSP_ERROR_INVALID_DATA; the name appears in the
// failure message.
struct Malformed {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<Malformed> MalformedFrames() {
    std::vector<Malformed> out;
    const std::vector<uint8_t> good = InitializeFrame(4, "abcdef", 1);
    // Each edit works on a fresh copy of the good frame, so the damage never adds up and a case
    // fails for its own reason.
    auto edit = [&](const char* name, const std::function<void(std::vector<uint8_t>&)>& f) {
        std::vector<uint8_t> b = good;
        f(b);
        out.push_back({name, b});
    };
    // Keeps the length and the check word consistent. Without that, a bad length would already be
    // refused by the check word and the length rules would go untested.
    auto set_length = [](std::vector<uint8_t>& b, uint32_t n) {
        PutWord(&b[4], n);
        PutWord(&b[8], n ^ VDSP_FRAME_MAGIC);
    };
    edit("bad magic", [](std::vector<uint8_t>& b) { b[0] = 'w'; });
    // Byte 9 lies inside the check word (bytes 8 to 11); the magic and the length stay valid.
    edit("bad check word", [](std::vector<uint8_t>& b) { b[9] ^= 1; });
    edit("length 0 followed by bytes", [&](std::vector<uint8_t>& b) { set_length(b, 0); });
    edit("length above the cap",
         [&](std::vector<uint8_t>& b) { set_length(b, VDSP_MAX_FLATBUFFER_SIZE + 1); });
    edit("length 0x80000000", [&](std::vector<uint8_t>& b) { set_length(b, 0x80000000u); });
    // A bad header is refused as soon as its twelve bytes are in, with nothing behind it.
    edit("bad magic, header alone", [](std::vector<uint8_t>& b) {
        b[0] = 'w';
        b.resize(12);
    });
    edit("length 0, header alone", [&](std::vector<uint8_t>& b) {
        set_length(b, 0);
        b.resize(12);
    });
    edit("length above the cap, header alone", [&](std::vector<uint8_t>& b) {
        set_length(b, VDSP_MAX_FLATBUFFER_SIZE + 1);
        b.resize(12);
    });
    edit("truncated flatbuffer", [&](std::vector<uint8_t>& b) {
        // Drops the last 16 bytes of the flatbuffer and shortens the length to match. The header
        // is then correct and the frame complete, so the refusal has to come from the envelope
        // verification.
        const uint32_t n = static_cast<uint32_t>(b.size() - 12 - 16);
        set_length(b, n);
        b.resize(12 + n);
    });
    // A flatbuffers string stores its length and a zero byte behind the text. "abcdef" has six
    // characters, so the offset + 6 is that zero byte, and the length stays untouched.
    edit("string without terminator",
         [&](std::vector<uint8_t>& b) { b[Find(b, "abcdef") + 6] = 'g'; });
    // Kind 26 carries vectors of u32; its first one is made to run past the end.
    {
        Context c;
        Wire w;
        const uint32_t ids[] = {0x0A0A0A01u, 2};
        EXPECT_EQ(vdsp_request_notify_stream_status(c.ctx, 1, ids, 2, ids, 1, Wire::Send, &w),
                  VDSP_ERROR_NO_ERROR);
        // the converted ids are 0 and 2: find the two-element vector {0, 2}
        std::vector<uint8_t> b = w.bytes;
        // A vector is its element count followed by the elements, here the little-endian words 2,
        // 0, 2. The size 12 is given because the text contains zero bytes and would otherwise end
        // at the first one.
        const std::string pattern("\x02\0\0\0\0\0\0\0\x02\0\0\0", 12);
        const size_t at = Find(b, pattern);
        // Overwrites the element count. 0x00FFFFFF elements of four bytes claim almost 64 MiB, far
        // behind the end of the frame.
        PutWord(&b[at], 0x00FFFFFFu);
        out.push_back({"vector past the end", b});
    }
    // In these two the payload is there but the kind is absent or 0, so nothing says which table
    // to verify it as. Kind 0 without a payload is accepted, as the test of unknown kinds shows.
    out.push_back({"union value without type", Envelope(6, false, 0, true)});
    out.push_back({"type 0 with a value", Envelope(6, true, 0, true)});
    return out;
}

TEST(VdspParser, MalformedFramesAreRefusedAndTheBufferDiscarded) {
    for (const Malformed& m : MalformedFrames()) {
        Context c;
        Collector got;
        // A valid frame first: it stays delivered.
        std::vector<uint8_t> stream = ResultFrame(1, 0);
        const size_t valid = stream.size();
        stream.insert(stream.end(), m.bytes.begin(), m.bytes.end());
        // Both frames arrive in one call: the error belongs to the second, and the first has
        // already been delivered by then.
        EXPECT_EQ(vdsp_parse_message(c.ctx, stream.data(), stream.size(), Collector::Handle, &got),
                  VDSP_ERROR_INVALID_DATA)
            << m.name;
        EXPECT_EQ(got.messages.size(), 1u) << m.name;
        EXPECT_EQ(c.ctx->receive_fill, 0u) << m.name;
        // Resetting receive_fill is not enough, the old contents must be zeroed too. The loop
        // covers the place of the valid frame and the 16 bytes behind it, which takes in the bad
        // header.
        for (size_t i = 0; i < valid + 16; ++i) ASSERT_EQ(c.ctx->receive_buffer[i], 0) << m.name;
        EXPECT_EQ(c.log.Count("service_protocol_parser("), 1u) << m.name;
        EXPECT_EQ(c.log.Count(
                      "\"VDSP_ERROR_INVALID_DATA\" (00000003) in function \"vdsp_parse_message\""),
                  1u)
            << m.name;
        // The context keeps working for a stream that starts afresh.
        const std::vector<uint8_t> next = ResultFrame(2, 0);
        EXPECT_EQ(vdsp_parse_message(c.ctx, next.data(), next.size(), Collector::Handle, &got),
                  VDSP_ERROR_NO_ERROR);
    }
}

TEST(VdspParser, LoneHeaderIsJudgedAtOnceAndAGoodOneWaitsForItsBody) {
    // Length 0: there is no body to wait for.
    uint8_t empty[12] = {'v', 'd', 's', 'p'};
    // Bytes 4 to 7 are zero from the initializer, so the length is 0 and the check word is 0 ^
    // VDSP_FRAME_MAGIC. The header agrees with itself and is refused for its length alone.
    PutWord(&empty[8], VDSP_FRAME_MAGIC);
    Context c;
    Collector got;
    EXPECT_EQ(vdsp_parse_message(c.ctx, empty, sizeof(empty), Collector::Handle, &got),
              VDSP_ERROR_INVALID_DATA);
    EXPECT_EQ(c.ctx->receive_fill, 0u);
    EXPECT_TRUE(got.messages.empty());

    // A good header alone, then its body byte by byte.
    const std::vector<uint8_t> frame = ResultFrame(9, 0);
    EXPECT_EQ(vdsp_parse_message(c.ctx, frame.data(), 12, Collector::Handle, &got),
              VDSP_ERROR_NEED_MORE_DATA);
    // The header stays in the buffer while the body is awaited, and the pieces that follow are
    // appended to it.
    EXPECT_EQ(c.ctx->receive_fill, 12u);
    for (size_t i = 12; i + 1 < frame.size(); ++i) {
        ASSERT_EQ(vdsp_parse_message(c.ctx, &frame[i], 1, Collector::Handle, &got),
                  VDSP_ERROR_NEED_MORE_DATA);
    }
    EXPECT_EQ(vdsp_parse_message(c.ctx, &frame.back(), 1, Collector::Handle, &got),
              VDSP_ERROR_NO_ERROR);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].message_id, 9u);
}

TEST(VdspParser, EnvelopeKindsOutsideTheCatalogueAreDeliveredAsUnknown) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        uint32_t id;
    };
    // None of these is an error: the envelope verifies, but there is no message type to hand on.
    // The payload may be missing only together with the kind, or when the kind is 0.
    const Case cases[] = {
        {"kind 70 with payload", Envelope(21, true, 70, true), 21},
        {"kind 0 without payload", Envelope(22, true, 0, false), 22},
        {"no kind, no payload", Envelope(23, false, 0, false), 23},
        {"kind 52 (only verified)", Envelope(24, true, 52, true), 24},
    };
    for (const Case& k : cases) {
        Context c;
        Collector got;
        EXPECT_EQ(
            vdsp_parse_message(c.ctx, k.frame.data(), k.frame.size(), Collector::Handle, &got),
            VDSP_ERROR_NO_ERROR)
            << k.name;
        ASSERT_EQ(got.messages.size(), 1u) << k.name;
        EXPECT_EQ(got.messages[0].type, static_cast<uint32_t>(VDSP_MESSAGE_TYPE_UNKNOWN)) << k.name;
        // The id survives even for an unknown kind, so a receiver can still refer to the message.
        EXPECT_EQ(got.messages[0].message_id, k.id) << k.name;
    }
}

TEST(VdspParser, InvalidArgumentsAppendNothing) {
    Context c;
    Collector got;
    const uint8_t byte = 'v';
    // Without a context there is no log sink to write to, so this refusal is seen in the return
    // value alone.
    EXPECT_EQ(vdsp_parse_message(nullptr, &byte, 1, Collector::Handle, &got),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(c.log.lines.empty());
    EXPECT_EQ(vdsp_parse_message(c.ctx, nullptr, 1, Collector::Handle, &got),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vdsp_parse_message(c.ctx, &byte, 0, Collector::Handle, &got),
              VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vdsp_parse_message(c.ctx, &byte, 1, nullptr, &got), VDSP_ERROR_INVALID_PARAMETER);
    // Three lines for the null data, the zero size and the null handler; the call with the null
    // context is not among them.
    EXPECT_EQ(c.log.Count(
                  "\"VDSP_ERROR_INVALID_PARAMETER\" (00000002) in function \"vdsp_parse_message\""),
              3u);
    EXPECT_EQ(c.ctx->receive_fill, 0u);
}

struct Reentry {
    vdsp_context_t* ctx = nullptr;
    // Both results start out as the opposite of what the test expects, so a handler that never
    // runs fails the test.
    vdsp_error_t nested = VDSP_ERROR_NO_ERROR;
    vdsp_error_t answered = VDSP_ERROR_INVALID_DATA;
    Wire wire;
    static void Handle(const vdsp_message_t* m, void* self) {
        auto* r = static_cast<Reentry*>(self);
        const uint8_t byte = 'v';
        // The arguments are valid in themselves, and outside a handler one byte would give
        // VDSP_ERROR_NEED_MORE_DATA. The refusal therefore comes from being inside the parser's
        // own callback.
        r->nested = vdsp_parse_message(r->ctx, &byte, 1, Handle, self);
        // Answering from inside the handler, as the engine does, works.
        r->answered = vdsp_response_headpose_start(r->ctx, m->message_id, 0, Wire::Send, &r->wire);
    }
};

TEST(VdspParser, HandlerMayWriteButNotReenterTheParser) {
    Context c;
    Reentry r;
    r.ctx = c.ctx;
    const std::vector<uint8_t> frame = InitializeFrame(8, "u", 1);
    EXPECT_EQ(vdsp_parse_message(c.ctx, frame.data(), frame.size(), Reentry::Handle, &r),
              VDSP_ERROR_NO_ERROR);
    EXPECT_EQ(r.nested, VDSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.answered, VDSP_ERROR_NO_ERROR);
    EXPECT_EQ(r.wire.sizes.size(), 1u);
    // The byte offered by the nested call was not appended; it would have shown up here as a fill
    // of 1.
    EXPECT_EQ(c.ctx->receive_fill, 0u);
}

TEST(VdspParser, ReceiveBufferGrowsForLargePiecesAndSurvivesFailedGrowth) {
    // One frame of 10000 bytes in one piece.
    std::vector<uint8_t> frame = Envelope(1, true, 70, true);
    const std::vector<uint8_t> header(frame.begin(), frame.begin() + 12);
    {
        // Pad the flatbuffer to 9988 bytes: trailing bytes behind the objects are allowed.
        frame.resize(10000, 0);
        PutWord(&frame[4], 9988);
        PutWord(&frame[8], 9988 ^ VDSP_FRAME_MAGIC);
    }
    Context c;
    Collector got;
    EXPECT_EQ(vdsp_parse_message(c.ctx, frame.data(), frame.size(), Collector::Handle, &got),
              VDSP_ERROR_NO_ERROR);
    EXPECT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(c.ctx->receive_capacity, 10000u);
    // The second frame has the same size, so it must fit the block already held; a changed pointer
    // would mean a needless new allocation.
    const uint8_t* block = c.ctx->receive_buffer;
    EXPECT_EQ(vdsp_parse_message(c.ctx, frame.data(), frame.size(), Collector::Handle, &got),
              VDSP_ERROR_NO_ERROR);
    EXPECT_EQ(c.ctx->receive_buffer, block);
    EXPECT_EQ(got.messages.size(), 2u);

    // Growth that fails: the piece is dropped, the stream discarded, nothing leaks.
    Context d;
    EXPECT_EQ(vdsp_parse_message(d.ctx, frame.data(), 100, Collector::Handle, &got),
              VDSP_ERROR_NEED_MORE_DATA);
    // Makes the very next allocation fail. The first 100 bytes went into the initial 4096-byte
    // block, so the next allocation is the growth needed to hold all 10000.
    d.alloc.fail_at = d.alloc.calls + 1;
    EXPECT_EQ(
        vdsp_parse_message(d.ctx, frame.data() + 100, frame.size() - 100, Collector::Handle, &got),
        VDSP_ERROR_INVALID_DATA);
    EXPECT_EQ(d.ctx->receive_fill, 0u);
    // The old block is kept after the failure, so the context can take a new stream and grow again
    // once memory is available.
    EXPECT_EQ(d.ctx->receive_capacity, 4096u);
    d.alloc.fail_at = 0;
    EXPECT_EQ(vdsp_parse_message(d.ctx, frame.data(), frame.size(), Collector::Handle, &got),
              VDSP_ERROR_NO_ERROR);
    // The collector is shared by both contexts: two messages came from c and one from d.
    EXPECT_EQ(got.messages.size(), 3u);
}

TEST(VdspParser, FramesWhoseLengthIsNotAMultipleOfFourStillVerifyAligned) {
    // A peer may pad its flatbuffer to any length; the next frame then starts unaligned.
    std::vector<uint8_t> odd = ResultFrame(1, 4);
    // The added zero is counted in the length, so it belongs to this frame's body and is not
    // mistaken for the start of the next header.
    odd.push_back(0);
    const uint32_t n = static_cast<uint32_t>(odd.size() - 12);
    PutWord(&odd[4], n);
    PutWord(&odd[8], n ^ VDSP_FRAME_MAGIC);
    std::vector<uint8_t> stream = odd;
    // The three frames behind the odd one all start off a four-byte boundary. Their results equal
    // their ids, so a misread value would show.
    for (uint32_t id = 2; id <= 4; ++id) {
        const std::vector<uint8_t> f = ResultFrame(id, id);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Context c;
    Collector got;
    EXPECT_EQ(vdsp_parse_message(c.ctx, stream.data(), stream.size(), Collector::Handle, &got),
              VDSP_ERROR_NO_ERROR);
    ASSERT_EQ(got.messages.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got.messages[i].message_id, i + 1);
    EXPECT_EQ(got.messages[3].value, 4u);
}

}  // namespace

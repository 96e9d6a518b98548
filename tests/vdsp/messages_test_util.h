// Shared fixtures of the message-catalogue tests: a counting allocator, a context in
// caller memory, frame capture, a reader harness and the test's own frame encoder.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"
#include "vdsp/service_protocol_parser.h"

namespace vdsp_messages_test {

using Bytes = std::vector<uint8_t>;

// Counts blocks and remembers the largest request; can be told to fail from a given
// allocation on.
struct CountingAlloc {
    long live = 0;
    size_t largest = 0;
    long calls = 0;
    long fail_from = -1;  // allocation number (0-based) from which malloc fails; -1 never
    vdsp_custom_alloc_t record{this, &CountingAlloc::do_malloc, &CountingAlloc::do_free};

    static void* do_malloc(void* self, size_t size) {
        auto* a = static_cast<CountingAlloc*>(self);
        const long n = a->calls++;
        if (a->fail_from >= 0 && n >= a->fail_from) return nullptr;
        void* block = malloc(size);
        if (block) {
            ++a->live;
            if (size > a->largest) a->largest = size;
        }
        return block;
    }
    static void do_free(void* self, void* block) {
        if (!block) return;
        --static_cast<CountingAlloc*>(self)->live;
        free(block);
    }
};

struct LogCapture {
    std::vector<std::string> lines;
    vdsp_custom_log_t record{this, &LogCapture::sink};
    static void sink(void* self, vdsp_log_level_t, const char* text) {
        static_cast<LogCapture*>(self)->lines.emplace_back(text);
    }
    bool mentions(const std::string& what) const {
        for (const auto& l : lines)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
};

// A protocol context in caller memory with a counting allocator and a log capture.
struct Context {
    alignas(std::max_align_t) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
    CountingAlloc alloc;
    LogCapture log;
    vdsp_context_t* ctx = nullptr;

    Context() {
        EXPECT_EQ(VDSP_ERROR_NO_ERROR,
                  vdsp_context_create(&ctx, memory, sizeof memory, &alloc.record, &log.record));
    }
    ~Context() {
        if (ctx) vdsp_context_destroy(ctx);
        EXPECT_EQ(0, alloc.live) << "blocks leaked";
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// Send function that keeps every frame.
struct Frames {
    std::vector<Bytes> frames;
    static void send(const void* data, size_t size, void* self) {
        const auto* p = static_cast<const uint8_t*>(data);
        static_cast<Frames*>(self)->frames.emplace_back(p, p + size);
    }
};

using Writer = std::function<vdsp_error_t(vdsp_context_t*, uint32_t, vdsp_send_func, void*)>;
using Check = std::function<void(const vdsp_message_t&)>;

// Runs a writer on `c` and returns its one frame.
inline Bytes write_frame(Context& c, uint32_t message_id, const Writer& writer) {
    Frames out;
    EXPECT_EQ(VDSP_ERROR_NO_ERROR, writer(c.ctx, message_id, &Frames::send, &out));
    EXPECT_EQ(1u, out.frames.size());
    return out.frames.empty() ? Bytes{} : out.frames.front();
}

struct Delivery {
    int calls = 0;
    Check check;
    static void handler(const vdsp_message_t* m, void* self) {
        auto* d = static_cast<Delivery*>(self);
        ++d->calls;
        if (d->check) d->check(*m);
    }
};

// Parses bytes with the streaming parser; `check` runs inside the handler call (while the
// record's pointers are valid). Returns the parser result and the number of deliveries.
inline vdsp_error_t parse(Context& c, const Bytes& bytes, const Check& check, int* calls) {
    Delivery d;
    d.check = check;
    const vdsp_error_t e =
        vdsp_parse_message(c.ctx, bytes.data(), bytes.size(), &Delivery::handler, &d);
    if (calls) *calls = d.calls;
    return e;
}

// Parses one frame that must be delivered exactly once.
inline void read_back(Context& c, const Bytes& frame, const Check& check) {
    int calls = 0;
    EXPECT_EQ(VDSP_ERROR_NO_ERROR, parse(c, frame, check, &calls));
    EXPECT_EQ(1, calls);
}

// The test's own framing of a flatbuffer.
inline Bytes frame_of(const uint8_t* fb, size_t n) {
    Bytes out(12 + n);
    const uint32_t magic = VDSP_FRAME_MAGIC, len = static_cast<uint32_t>(n), check = len ^ magic;
    memcpy(out.data(), &magic, 4);
    memcpy(out.data() + 4, &len, 4);
    memcpy(out.data() + 8, &check, 4);
    if (n) memcpy(out.data() + 12, fb, n);
    return out;
}

// Builds an envelope with the test's own builder calls: `payload` builds the payload
// table (or returns 0 for none); kind 0 leaves the type field out.
inline Bytes envelope_frame(
    uint32_t message_id, uint8_t kind,
    const std::function<flatbuffers::uoffset_t(flatbuffers::FlatBufferBuilder&)>& payload) {
    flatbuffers::FlatBufferBuilder b;
    const flatbuffers::uoffset_t p = payload ? payload(b) : 0;
    const auto start = b.StartTable();
    b.AddElement<uint32_t>(4, message_id, 0);
    b.AddElement<uint8_t>(6, kind, 0);
    if (p) b.AddOffset(8, flatbuffers::Offset<void>(p));
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
    return frame_of(b.GetBufferPointer(), b.GetSize());
}

// Field offsets of the vtable slot of field id.
inline flatbuffers::voffset_t slot(unsigned id) {
    return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

// Payload table of a frame written by our writers (frame offset 12 is the flatbuffer).
inline const flatbuffers::Table* payload_table(const Bytes& frame) {
    const auto* env = flatbuffers::GetRoot<flatbuffers::Table>(frame.data() + 12);
    return env->GetPointer<const flatbuffers::Table*>(slot(2));
}
inline const flatbuffers::Table* envelope_table(const Bytes& frame) {
    return flatbuffers::GetRoot<flatbuffers::Table>(frame.data() + 12);
}

// Number of fields present in a table.
inline int present_fields(const flatbuffers::Table* t) {
    if (!t) return -1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(t);
    const uint8_t* vt = p - flatbuffers::ReadScalar<flatbuffers::soffset_t>(p);
    const auto vsize = flatbuffers::ReadScalar<flatbuffers::voffset_t>(vt);
    int n = 0;
    for (flatbuffers::voffset_t o = 4; o < vsize; o += 2)
        if (flatbuffers::ReadScalar<flatbuffers::voffset_t>(vt + o) != 0) ++n;
    return n;
}

// One row of the round-trip table: a writer with values, the record the reader must give,
// the writer with every value at its default (and how many payload fields then remain on
// the wire: strings, vectors, nested tables and union types that are always built), and
// the JSON that flatc must decode from the first frame.
struct RoundTripCase {
    const char* name;
    uint8_t wire_kind;
    uint32_t record_type;
    Writer write;
    Check check;
    Writer write_defaults;
    int default_fields;
    const char* json;  // compact, without whitespace outside strings
};

const std::vector<RoundTripCase>& round_trip_cases();

}  // namespace vdsp_messages_test

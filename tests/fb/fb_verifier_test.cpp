// Verifier walker: union rules, fields inside their table, alignment from the buffer
// start, depth and table limits, and the classic malformed layouts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fb/fb.h"

namespace {

// A 4-aligned copy of a finished buffer, as a receiver holds it.
struct Bytes {
    // Storage in 32-bit words gives the bytes their 4-byte alignment. It is larger than the
    // buffer, so size, not words.size(), tells where the buffer ends.
    std::vector<uint32_t> words;
    size_t size = 0;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
    void Assign(const uint8_t* p, size_t n) {
        // Rounds up to whole words and adds a spare one, so data() has storage even for n = 0. For
        // n = 21 that is 6 + 1 = 7 words, or 28 bytes, with zeros after the copy.
        words.assign((n + 3) / 4 + 1, 0);
        memcpy(words.data(), p, n);
        size = n;
    }
    // Offset of the first occurrence of `pattern`; aborts the test when absent.
    size_t Find(const std::vector<uint8_t>& pattern) {
        // Adding on the left instead of subtracting from size keeps the unsigned arithmetic from
        // wrapping when the pattern is longer than the buffer.
        for (size_t i = 0; i + pattern.size() <= size; ++i)
            if (memcmp(data() + i, pattern.data(), pattern.size()) == 0) return i;
        // Records the failure without leaving the test, so the caller goes on with offset 0.
        ADD_FAILURE() << "pattern not found";
        return 0;
    }
};

// Runs fn on a heap-backed builder and returns the finished buffer. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
Bytes Build(const std::function<void(flatbuffers::FlatBufferBuilder&)>& fn) {
    fb_builder_t builder;
    memset(&builder, 0, sizeof(builder));
    EXPECT_EQ(fb_builder_init(&builder, nullptr), FB_ERROR_NONE);
    EXPECT_EQ(fb_builder_run_with(&builder, fn), FB_ERROR_NONE);
    size_t size = 0;
    const uint8_t* data = fb_builder_data(&builder, &size);
    Bytes out;
    // The copy has to be made before the destroy below, because data points into the builder's
    // memory.
    out.Assign(data, size);
    fb_builder_destroy(&builder);
    return out;
}

// Test schema:
//   Leaf  {0 u32}
//   Other {0 string}
//   Root  {0 u32, 1 string, 2 [u32], 3 [string], 4 [Leaf], 5 Leaf, 6 u8 type, 7 union {1 Leaf, 2
//   Other}}
bool VerifyLeaf(fb_verifier_t* v, const uint8_t* t) {
    return fb_verify_scalar(v, t, 0, 4);
}
bool VerifyOther(fb_verifier_t* v, const uint8_t* t) {
    return fb_verify_string(v, t, 0);
}
// Maps a union type to the check for its table. Null stands for a type this schema does not know,
// and UnionRules expects the verifier to let such a member pass.
fb_table_verify_fn Member(uint8_t type) {
    switch (type) {
        case 1:
            return VerifyLeaf;
        case 2:
            return VerifyOther;
        default:
            return nullptr;
    }
}
bool VerifyRoot(fb_verifier_t* v, const uint8_t* t) {
    return fb_verify_scalar(v, t, 0, 4) && fb_verify_string(v, t, 1) &&
           fb_verify_vector(v, t, 2, 4) && fb_verify_string_vector(v, t, 3) &&
           fb_verify_table_vector(v, t, 4, VerifyLeaf) && fb_verify_table(v, t, 5, VerifyLeaf) &&
           fb_verify_union(v, t, 6, 7, Member);
}
bool Verify(Bytes& b, const fb_verifier_limits_t* limits = nullptr) {
    return fb_verify_buffer(b.data(), b.size, VerifyRoot, limits);
}

// Opens and closes a table of its own, so it must be called while no other table is under
// construction.
fb_ref_t Leaf(flatbuffers::FlatBufferBuilder& b, uint32_t value) {
    const auto start = fb_table_start(b);
    fb_add_u32(b, 0, value);
    return fb_table_end(b, start);
}

// The cases in UnionRules fill this by position, so the order of the fields matters. The defaults
// describe a valid union that holds a Leaf.
struct RootShape {
    bool with_union_type = true;
    uint8_t union_type = 1;
    bool with_union_value = true;
    bool force_zero_type = false;  // writes the type field with the value 0
};

Bytes BuildRoot(const RootShape& shape = RootShape()) {
    return Build([&](flatbuffers::FlatBufferBuilder& b) {
        const fb_ref_t text = fb_create_string(b, "hello");
        // The repeated bytes make the vector easy to find: the malformed-vector test searches for
        // the length 3 followed by A1 A1 A1 A1.
        const uint32_t numbers[] = {0xA1A1A1A1u, 0xB2B2B2B2u, 0xC3C3C3C3u};
        const fb_ref_t vec = fb_create_vector_u32(b, numbers, 3);
        const fb_ref_t strings[] = {fb_create_string(b, "one"), fb_create_string(b, "two")};
        const fb_ref_t svec = fb_create_vector_refs(b, strings, 2);
        const fb_ref_t leaves[] = {Leaf(b, 1), Leaf(b, 2), Leaf(b, 3)};
        const fb_ref_t tvec = fb_create_vector_refs(b, leaves, 3);
        const fb_ref_t nested = Leaf(b, 5);
        // Built even when the shape leaves the value out; the buffer then holds a Leaf that the
        // root does not point to. Its 6 differs from the 5 of the nested Leaf, so a test can tell
        // fields 5 and 7 apart.
        const fb_ref_t member = Leaf(b, 6);
        const auto start = fb_table_start(b);
        fb_add_u32(b, 0, 42);
        fb_add_ref(b, 1, text);
        fb_add_ref(b, 2, vec);
        fb_add_ref(b, 3, svec);
        fb_add_ref(b, 4, tvec);
        fb_add_ref(b, 5, nested);
        // A value equal to its default is not stored. Passing 1 as the default makes the 0 differ
        // from it, which puts an explicit type 0 into the buffer; this takes precedence over
        // union_type.
        if (shape.force_zero_type)
            fb_add_u8(b, 6, 0, 1);
        else if (shape.with_union_type)
            fb_add_u8(b, 6, shape.union_type);
        if (shape.with_union_value) fb_add_ref(b, 7, member);
        fb_finish(b, fb_table_end(b, start));
    });
}

TEST(FbVerifier, AcceptsWellFormedBufferAndReadsIt) {
    Bytes b = BuildRoot();
    ASSERT_TRUE(Verify(b));
    const uint8_t* root = fb_root(b.data());
    EXPECT_EQ(fb_read_u32(root, 0, 0), 42u);
    EXPECT_STREQ(fb_read_string(root, 1, nullptr), "hello");
    uint32_t count = 0;
    const uint8_t* svec = fb_read_vector(root, 3, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(fb_vector_string_at(svec, 1, nullptr), "two");
    const uint8_t* tvec = fb_read_vector(root, 4, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(fb_read_u32(fb_vector_table_at(tvec, 2), 0, 0), 3u);
    EXPECT_EQ(fb_read_u8(root, 6, 0), 1);
    EXPECT_EQ(fb_read_u32(fb_read_table(root, 7), 0, 0), 6u);
}

TEST(FbVerifier, UnionRules) {
    struct Case {
        const char* name;
        RootShape shape;
        bool passes;
    };
    // A value needs a stored type other than 0, while a type may stand without a value. Type 9
    // passes because Member(9) gives null, so there is no check to run on its table.
    const Case cases[] = {
        {"type and value", {true, 1, true, false}, true},
        {"value without type", {false, 0, true, false}, false},
        {"type 0 with value", {true, 0, true, true}, false},
        {"type without value", {true, 2, false, false}, true},
        {"unknown type with value", {true, 9, true, false}, true},
        {"neither", {false, 0, false, false}, true},
    };
    for (const Case& c : cases) {
        Bytes b = BuildRoot(c.shape);
        EXPECT_EQ(Verify(b), c.passes) << c.name;
    }
    // A member whose table does not match its type fails: type 2 wants a string in field 0,
    // but the Leaf carries a u32 there, which is not a valid offset in this buffer.
    RootShape wrong;
    wrong.union_type = 2;
    Bytes b = BuildRoot(wrong);
    EXPECT_FALSE(Verify(b));
}

TEST(FbVerifier, RefusesMalformedStringsVectorsAndTruncation) {
    {
        Bytes b = BuildRoot();
        const size_t at = b.Find({'h', 'e', 'l', 'l', 'o', 0});
        b.data()[at + 5] = 'x';  // string without its terminator
        EXPECT_FALSE(Verify(b));
    }
    {
        Bytes b = BuildRoot();
        const size_t at = b.Find({3, 0, 0, 0, 0xA1, 0xA1, 0xA1, 0xA1});
        b.data()[at] = 0xFF;  // vector length now runs past the end
        // The length bytes are now FF 0F 00 00, little-endian 0x0FFF = 4095 elements, or 16380
        // bytes, far more than the buffer holds.
        b.data()[at + 1] = 0x0F;
        EXPECT_FALSE(Verify(b));
    }
    {
        Bytes b = BuildRoot();
        // The last object built ("hello") ends the buffer; only its alignment padding may go.
        const size_t full = b.size;
        // The builder fills from the end downwards, so "hello", created first, lies last: 4 length
        // bytes, 5 characters and the NUL make 10, padded to 12. The largest n is full - 3, which
        // just cuts off the NUL.
        for (size_t n = 0; n + 2 < full; ++n) {
            // Shortens only the claimed size; the bytes stay in memory, so the refusal must come
            // from the bounds checks and not from changed data.
            b.size = n;
            EXPECT_FALSE(Verify(b)) << "truncated to " << n;
        }
    }
}

// Hand-made buffer: root offset, one vtable with the given field slots, one table whose
// inline part is `inline_size` bytes (soffset included) filled with 0x11.
Bytes Craft(std::vector<uint16_t> slots, uint16_t inline_size) {
    std::vector<uint8_t> out(4, 0);
    const size_t vt = out.size();
    auto put16 = [&](uint16_t x) {
        out.push_back(static_cast<uint8_t>(x));
        out.push_back(static_cast<uint8_t>(x >> 8));
    };
    // The vtable opens with its own size and the inline size, two bytes each, before the slots.
    // Two slots give 4 + 2 * 2 = 8 bytes, so the vtable spans offsets 4 to 11 and the table starts
    // at 12.
    put16(static_cast<uint16_t>(4 + 2 * slots.size()));
    put16(inline_size);
    for (uint16_t s : slots) put16(s);
    while (out.size() % 4) out.push_back(0);
    const size_t table = out.size();
    // The table stores its distance back to the vtable, 12 - 4 = 8 with two slots. These four
    // bytes are written in full even when inline_size claims fewer.
    const uint32_t soff = static_cast<uint32_t>(table - vt);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(soff >> (8 * i)));
    while (out.size() < table + inline_size) out.push_back(0x11);
    // Patches the root offset reserved at the start. Only its low byte is written, so the table
    // must start below 256.
    out[0] = static_cast<uint8_t>(table);
    Bytes b;
    b.Assign(out.data(), out.size());
    return b;
}

bool VerifyTwoWords(fb_verifier_t* v, const uint8_t* t) {
    return fb_verify_scalar(v, t, 0, 4) && fb_verify_scalar(v, t, 1, 4);
}

TEST(FbVerifier, FieldsMustLieInsideTheirTableAndBeAligned) {
    struct Case {
        const char* name;
        std::vector<uint16_t> slots;
        uint16_t inline_size;
        bool passes;
    };
    // Slots count from the table start, and 0 means absent. With the table at 12, slot 8 in an
    // inline part of 10 would need bytes 8 to 11; slot 2 overlaps the four-byte vtable offset;
    // slot 6 puts the field at 12 + 6 = 18, no multiple of 4.
    const Case cases[] = {
        {"both inside", {4, 8}, 12, true},
        {"second absent", {4, 0}, 8, true},
        {"second past the inline part", {4, 8}, 10, false},
        {"field over the vtable offset", {0 + 2, 8}, 12, false},
        {"misaligned from the buffer start", {4, 6}, 12, false},
        {"inline part shorter than the offset", {0, 0}, 2, false},
    };
    for (const Case& c : cases) {
        Bytes b = Craft(c.slots, c.inline_size);
        EXPECT_EQ(fb_verify_buffer(b.data(), b.size, VerifyTwoWords, nullptr), c.passes) << c.name;
    }
    // The walker checks alignment relative to the buffer it is given.
    Bytes good = Craft({4, 8}, 12);
    std::vector<uint32_t> shifted(good.words.size() + 2, 0);
    // The bytes equal those of the first case, which passes. Just the start address moves, one
    // byte off a word boundary, and that alone must cause the refusal.
    memcpy(reinterpret_cast<uint8_t*>(shifted.data()) + 1, good.data(), good.size);
    EXPECT_FALSE(fb_verify_buffer(reinterpret_cast<uint8_t*>(shifted.data()) + 1, good.size,
                                  VerifyTwoWords, nullptr));
}

// Names itself as the check for field 0, so the verifier comes back here for each level until a
// table has no field 0 or a limit is hit.
bool VerifyChain(fb_verifier_t* v, const uint8_t* t) {
    return fb_verify_table(v, t, 0, VerifyChain);
}

TEST(FbVerifier, DepthAndTableCountAreBounded) {
    auto chain = [](int depth) {
        return Build([depth](flatbuffers::FlatBufferBuilder& b) {
            fb_ref_t inner;
            // Works from the innermost table outwards: each pass wraps the table of the pass
            // before, and the last one becomes the root.
            for (int i = 0; i < depth; ++i) {
                const auto start = fb_table_start(b);
                fb_add_ref(b, 0, inner);
                inner = fb_table_end(b, start);
            }
            fb_finish(b, inner);
        });
    };
    // The first limit is the depth, the second the number of tables. The root counts as a level: a
    // chain of 8 tables passes with depth 8 and one of 9 does not.
    const fb_verifier_limits_t limits = {8, 1000};
    Bytes ok = chain(8);
    EXPECT_TRUE(fb_verify_buffer(ok.data(), ok.size, VerifyChain, &limits));
    Bytes deep = chain(9);
    EXPECT_FALSE(fb_verify_buffer(deep.data(), deep.size, VerifyChain, &limits));
    Bytes very_deep = chain(200);
    // Null limits do not mean unlimited: the verifier's own depth limit has to stop a chain of
    // 200.
    EXPECT_FALSE(fb_verify_buffer(very_deep.data(), very_deep.size, VerifyChain, nullptr));

    // One leaf referenced 50 times counts as 50 tables.
    Bytes shared = Build([](flatbuffers::FlatBufferBuilder& b) {
        const fb_ref_t leaf = Leaf(b, 1);
        std::vector<fb_ref_t> refs(50, leaf);
        const fb_ref_t vec = fb_create_vector_refs(b, refs.data(), refs.size());
        const auto start = fb_table_start(b);
        fb_add_ref(b, 4, vec);
        fb_finish(b, fb_table_end(b, start));
    });
    // With the root, the walk visits 51 tables, which lies between the two limits of 40 and 60.
    const fb_verifier_limits_t few = {8, 40};
    const fb_verifier_limits_t enough = {8, 60};
    EXPECT_FALSE(fb_verify_buffer(shared.data(), shared.size, VerifyRoot, &few));
    EXPECT_TRUE(fb_verify_buffer(shared.data(), shared.size, VerifyRoot, &enough));
}

TEST(FbVerifier, RefusesTinyOrNullInput) {
    uint32_t words[4] = {0, 0, 0, 0};
    EXPECT_FALSE(fb_verify_buffer(nullptr, 16, VerifyRoot, nullptr));
    EXPECT_FALSE(fb_verify_buffer(words, 0, VerifyRoot, nullptr));
    // Seven bytes cannot hold a root offset and a table's vtable offset, which take four bytes
    // each.
    EXPECT_FALSE(fb_verify_buffer(words, 7, VerifyRoot, nullptr));
    EXPECT_FALSE(fb_verify_buffer(words, 16, VerifyRoot, nullptr)) << "root offset 0";
    // Close to the top of the 32-bit range on purpose: adding the size 16 in 32 bits would wrap to
    // 0 and could slip through a careless range check.
    words[0] = 0xFFFFFFF0u;
    EXPECT_FALSE(fb_verify_buffer(words, 16, VerifyRoot, nullptr)) << "root offset out of range";
}

}  // namespace

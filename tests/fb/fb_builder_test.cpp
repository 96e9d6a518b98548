// Builder over the caller's allocator: every allocation goes through it, a failure at any
// step is an error (never a crash or a leak) and leaves a builder that works again.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../support/test_alloc.h"
#include "fb/fb.h"

namespace {

const std::string kLongText(5000, 'q');

// Root {0 u32, 1 string, 2 vector of u32, 3 float, 4 float, 5 nested {0 u8}}; large
// enough that the builder must grow several times.
void BuildSample(flatbuffers::FlatBufferBuilder& b) {
    // The payload alone is 5000 characters plus 3000 * 4 = 12000 bytes of numbers. The values are
    // multiples of 7, so the last one is 2999 * 7 = 20993, which ExpectSample reads back.
    std::vector<uint32_t> numbers(3000);
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint32_t>(i * 7);
    const fb_ref_t text = fb_create_string(b, kLongText.c_str());
    const fb_ref_t vec = fb_create_vector_u32(b, numbers.data(), numbers.size());
    // FlatBuffers builds one table at a time: the string, the vector and the nested table must be
    // complete before the root is started, and the root then points to them through the refs kept
    // here.
    flatbuffers::uoffset_t start = fb_table_start(b);
    fb_add_u8(b, 0, 9);
    const fb_ref_t nested = fb_table_end(b, start);
    start = fb_table_start(b);
    fb_add_u32(b, 0, 77);
    fb_add_ref(b, 1, text);
    fb_add_ref(b, 2, vec);
    fb_add_f32(b, 3, -0.0f);
    // NaN compares unequal to everything, the default included, so field 4 is stored, while the
    // -0.0 of field 3 compares equal to 0. The pair pins down that the default is found by
    // comparing values, not bits.
    fb_add_f32(b, 4, NAN);
    fb_add_ref(b, 5, nested);
    fb_finish(b, fb_table_end(b, start));
}

bool VerifyNested(fb_verifier_t* v, const uint8_t* t) {
    return fb_verify_scalar(v, t, 0, 1);
}
// Must follow the fields that BuildSample writes. The last number of a scalar or vector check is
// the width in bytes, and the && chain stops at the first field refused.
bool VerifySample(fb_verifier_t* v, const uint8_t* t) {
    return fb_verify_scalar(v, t, 0, 4) && fb_verify_string(v, t, 1) &&
           fb_verify_vector(v, t, 2, 4) && fb_verify_scalar(v, t, 3, 4) &&
           fb_verify_scalar(v, t, 4, 4) && fb_verify_table(v, t, 5, VerifyNested);
}

// The ASSERT macros need a void function and return from this helper alone, so after a fatal
// failure here the calling test still goes on.
void ExpectSample(fb_builder_t* builder) {
    size_t size = 0;
    const uint8_t* data = fb_builder_data(builder, &size);
    ASSERT_NE(data, nullptr);
    // Copy to a 4-aligned block, as a receiver holds it.
    std::vector<uint32_t> copy((size + 3) / 4);
    memcpy(copy.data(), data, size);
    ASSERT_TRUE(fb_verify_buffer(copy.data(), size, VerifySample, nullptr));
    const uint8_t* root = fb_root(copy.data());
    EXPECT_EQ(fb_read_u32(root, 0, 0), 77u);
    uint32_t length = 0;
    EXPECT_EQ(std::string(fb_read_string(root, 1, &length)), kLongText);
    EXPECT_EQ(length, kLongText.size());
    uint32_t count = 0;
    const uint8_t* elements = fb_read_vector(root, 2, &count);
    ASSERT_EQ(count, 3000u);
    EXPECT_EQ(fb_vector_u32_at(elements, 2999), 2999u * 7);
    EXPECT_FALSE(fb_has_field(root, 3)) << "-0.0 equals the default and is left out";
    EXPECT_TRUE(std::isnan(fb_read_f32(root, 4, 0.0f)));
    EXPECT_EQ(fb_read_u8(fb_read_table(root, 5), 0, 0), 9);
    // Id 6 lies past the last field the root was built with and has to read as absent.
    EXPECT_EQ(fb_read_table(root, 6), nullptr);
}

TEST(FbBuilder, AllocatesOnlyThroughCallerAllocatorAndReusesMemoryAfterReset) {
    TestAlloc alloc;
    fb_allocator_t record = {&alloc, TestAlloc::Malloc, TestAlloc::Free};
    fb_builder_t builder;
    memset(&builder, 0, sizeof(builder));
    ASSERT_EQ(fb_builder_init(&builder, &record), FB_ERROR_NONE);
    ASSERT_EQ(
        fb_builder_run(
            &builder, [](flatbuffers::FlatBufferBuilder& b, void*) { BuildSample(b); }, nullptr),
        FB_ERROR_NONE);
    ExpectSample(&builder);
    EXPECT_GT(alloc.calls, 0u);
    // Taken once the first build has grown the memory to its full size, so an equal count after
    // the second build means that it asked for nothing more.
    const size_t calls = alloc.calls;

    fb_builder_reset(&builder);
    EXPECT_EQ(fb_builder_data(&builder, nullptr), nullptr);
    // The first build passed a plain function with a user pointer, this one passes a callable;
    // both entry points must give the same sample.
    ASSERT_EQ(
        fb_builder_run_with(&builder, [](flatbuffers::FlatBufferBuilder& b) { BuildSample(b); }),
        FB_ERROR_NONE);
    ExpectSample(&builder);
    EXPECT_EQ(alloc.calls, calls) << "a reset builder keeps its memory";

    fb_builder_destroy(&builder);
    EXPECT_TRUE(alloc.live.empty());
    fb_builder_destroy(&builder);  // a second destroy does nothing
}

TEST(FbBuilder, FailureAtEveryAllocationIsAnErrorAndTheBuilderRecovers) {
    size_t failures = 0;
    // Each pass takes a fresh allocator and builder and lets allocation n fail. The loop ends at
    // the first n that the build does not reach: with 4 allocations, n = 1 to 4 fail and n = 5
    // succeeds.
    for (size_t n = 1;; ++n) {
        ASSERT_LT(n, 100u) << "the build never succeeded";
        TestAlloc alloc;
        alloc.fail_at = n;
        fb_allocator_t record = {&alloc, TestAlloc::Malloc, TestAlloc::Free};
        fb_builder_t builder;
        memset(&builder, 0, sizeof(builder));
        // Init must succeed even for n = 1, so the allocation that fails has to be one made by the
        // build.
        ASSERT_EQ(fb_builder_init(&builder, &record), FB_ERROR_NONE);
        const fb_error_t e = fb_builder_run_with(
            &builder, [](flatbuffers::FlatBufferBuilder& b) { BuildSample(b); });
        if (e == FB_ERROR_NONE) {
            ExpectSample(&builder);
            fb_builder_destroy(&builder);
            EXPECT_TRUE(alloc.live.empty());
            break;
        }
        ++failures;
        EXPECT_EQ(e, FB_ERROR_NO_MEMORY) << "allocation " << n;
        EXPECT_EQ(fb_builder_data(&builder, nullptr), nullptr)
            << "nothing of the failed build survives";
        // The same builder builds again once memory is back.
        ASSERT_EQ(fb_builder_run_with(&builder,
                                      [](flatbuffers::FlatBufferBuilder& b) { BuildSample(b); }),
                  FB_ERROR_NONE);
        ExpectSample(&builder);
        fb_builder_destroy(&builder);
        EXPECT_TRUE(alloc.live.empty()) << "allocation " << n;
    }
    // A single failure could be the first block alone; a second one means that a later allocation
    // was made to fail too.
    EXPECT_GE(failures, 2u);
}

TEST(FbBuilder, RefusesIncompleteAllocatorAndDefaultsToHeap) {
    fb_builder_t builder;
    memset(&builder, 0, sizeof(builder));
    fb_allocator_t no_free = {nullptr, TestAlloc::Malloc, nullptr};
    EXPECT_EQ(fb_builder_init(&builder, &no_free), FB_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fb_builder_init(nullptr, nullptr), FB_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fb_builder_run(&builder, nullptr, nullptr), FB_ERROR_INVALID_PARAMETER);
    // The refused calls must leave the record usable: the same one is now set up with a null
    // allocator, which selects the heap.
    ASSERT_EQ(fb_builder_init(&builder, nullptr), FB_ERROR_NONE);
    ASSERT_EQ(
        fb_builder_run_with(&builder, [](flatbuffers::FlatBufferBuilder& b) { BuildSample(b); }),
        FB_ERROR_NONE);
    ExpectSample(&builder);
    fb_builder_destroy(&builder);
}

}  // namespace

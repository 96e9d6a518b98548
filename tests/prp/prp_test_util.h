// Shared pieces of the codec tests: a context with a counting allocator and a captured
// log, frame helpers, and the table of records of every message kind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "prp/prp.h"

namespace prp_test_util {

using Bytes = std::vector<uint8_t>;

// Counts blocks and can be told to fail from the n-th allocation on.
struct CountingAlloc {
    size_t live = 0;
    size_t calls = 0;
    size_t fail_from = SIZE_MAX;  // 1-based call number
    static void* Malloc(void* user, size_t size) {
        auto* self = static_cast<CountingAlloc*>(user);
        if (++self->calls >= self->fail_from) return nullptr;
        void* p = malloc(size);
        if (p) ++self->live;
        return p;
    }
    static void Free(void* user, void* block) {
        auto* self = static_cast<CountingAlloc*>(user);
        if (block) --self->live;
        free(block);
    }
    prp_custom_alloc_t record() { return prp_custom_alloc_t{this, Malloc, Free}; }
};

struct LogCapture {
    std::vector<std::string> lines;
    static void Log(void* user, prp_log_level_t level, const char* text) {
        EXPECT_EQ(PRP_LOG_LEVEL_ERROR, level);
        static_cast<LogCapture*>(user)->lines.push_back(text);
    }
    prp_custom_log_t record() { return prp_custom_log_t{this, Log}; }
};

struct Context {
    alignas(alignof(max_align_t)) unsigned char storage[PRP_CONTEXT_STORAGE_SIZE];
    CountingAlloc alloc;
    LogCapture log;
    prp_t* ctx = nullptr;
    Context() {
        const prp_custom_alloc_t a = alloc.record();
        const prp_custom_log_t l = log.record();
        EXPECT_EQ(PRP_ERROR_NO_ERROR, prp_create(&ctx, storage, sizeof storage, &a, &l));
    }
    ~Context() {
        if (ctx) {
            EXPECT_EQ(PRP_ERROR_NO_ERROR, prp_destroy(ctx));
            EXPECT_EQ(0u, alloc.live);
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

inline std::unique_ptr<prp_message_t> new_message() {
    return std::make_unique<prp_message_t>();
}

inline prp_error_t serialize(Context& c, const prp_message_t& m, Bytes* out) {
    out->assign(64, 0);
    size_t size = 0;
    prp_error_t e = prp_serialize(c.ctx, &m, out->size(), out->data(), &size);
    if (e == PRP_ERROR_BUFFER_TOO_SMALL) {
        out->assign(size, 0);
        e = prp_serialize(c.ctx, &m, out->size(), out->data(), &size);
    }
    if (e == PRP_ERROR_NO_ERROR) out->resize(size);
    return e;
}

inline Bytes write_frame(Context& c, const prp_message_t& m) {
    Bytes frame;
    EXPECT_EQ(PRP_ERROR_NO_ERROR, serialize(c, m, &frame));
    return frame;
}

inline void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A frame around any flatbuffer, as a foreign writer would send it.
inline Bytes frame_of(const uint8_t* flatbuffer, size_t n) {
    Bytes b;
    put_u32(b, PRP_FRAME_MAGIC);
    put_u32(b, static_cast<uint32_t>(n));
    put_u32(b, static_cast<uint32_t>(n) ^ PRP_FRAME_MAGIC);
    b.insert(b.end(), flatbuffer, flatbuffer + n);
    return b;
}

// Calls f(data, size) on every byte vector the record holds for its kind and member.
template <class F>
void visit_bytes(prp_message_t& m, F f) {
    auto& b = m.body;
    if (m.kind == PRP_MESSAGE_STREAM) {
        if (b.stream.stream == PRP_STREAM_CUSTOM)
            f(b.stream.sample.custom.data, b.stream.sample.custom.size);
        if (b.stream.stream == PRP_STREAM_IMAGE_COLLECTION)
            f(b.stream.sample.image_collection.data, b.stream.sample.image_collection.size);
    } else if (m.kind == PRP_MESSAGE_COMMAND_REQUEST) {
        auto& r = b.command_request;
        if (r.command == PRP_REQUEST_CUSTOM_COMMAND)
            f(r.request.custom_command.data, r.request.custom_command.size);
        if (r.command == PRP_REQUEST_CALIBRATION_APPLY)
            f(r.request.calibration_data.data, r.request.calibration_data.size);
    } else if (m.kind == PRP_MESSAGE_COMMAND_RESPONSE) {
        auto& r = b.command_response;
        if (r.command == PRP_REQUEST_CUSTOM_COMMAND)
            f(r.response.custom_command.data, r.response.custom_command.size);
        if (r.command == PRP_REQUEST_CALIBRATION_RETRIEVE)
            f(r.response.calibration_data.data, r.response.calibration_data.size);
        if (r.command == PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE) {
            const uint32_t n = r.response.diagnostic_images.count;
            for (uint32_t i = 0; i < n && i < PRP_DIAGNOSTIC_IMAGES_MAX; ++i)
                f(r.response.diagnostic_images.images[i].data,
                  r.response.diagnostic_images.images[i].size);
        }
    }
}

// One record of the round-trip table and the JSON flatc gives for its frame (transaction
// id 77, whitespace outside strings removed); an empty json skips the flatc check.
struct Case {
    std::string name;
    std::function<void(prp_message_t&)> fill;
    std::string json;
};

const std::vector<Case>& round_trip_cases();

}  // namespace prp_test_util

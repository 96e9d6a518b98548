// Shared fixtures of the protocol tests: a context over a test allocator, a log sink that
// keeps its lines, and a handler that records what it is given.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/test_alloc.h"
#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"
#include "vdsp/service_protocol_parser.h"

struct LogSink {
    std::vector<std::string> lines;
    vdsp_custom_log_t record{this, &LogSink::Log};
    static void Log(void* self, vdsp_log_level_t level, const char* text) {
        EXPECT_EQ(level, VDSP_LOG_LEVEL_ERROR);
        static_cast<LogSink*>(self)->lines.push_back(text);
    }
    size_t Count(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

// One received message, copied out of the handler call.
struct Received {
    uint32_t message_id;
    uint32_t type;
    std::string url;
    bool url_null;
    uint32_t value;  // subscription client id, or result
};

struct Collector {
    std::vector<Received> messages;
    static void Handle(const vdsp_message_t* m, void* self) {
        Received r{m->message_id, m->type, "", true, 0};
        if (m->type == VDSP_MESSAGE_TYPE_REQUEST_INITIALIZE) {
            r.url_null = m->payload.request_initialize.url == nullptr;
            if (!r.url_null) r.url = m->payload.request_initialize.url;
            r.value = m->payload.request_initialize.subscription_client_id;
        } else {
            r.value = m->payload.result.result;
        }
        static_cast<Collector*>(self)->messages.push_back(r);
    }
};

// Appends every sent frame.
struct Wire {
    std::vector<uint8_t> bytes;
    std::vector<size_t> sizes;
    static void Send(const void* data, size_t size, void* self) {
        auto* w = static_cast<Wire*>(self);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        w->bytes.insert(w->bytes.end(), p, p + size);
        w->sizes.push_back(size);
    }
};

// Context in a 512-byte block, the storage the service core reserves per client.
struct Context {
    alignas(16) unsigned char storage[VDSP_CONTEXT_STORAGE_SIZE];
    TestAlloc alloc;
    vdsp_custom_alloc_t alloc_record{&alloc, TestAlloc::Malloc, TestAlloc::Free};
    LogSink log;
    vdsp_context_t* ctx = nullptr;

    Context() { EXPECT_EQ(Create(), VDSP_ERROR_NO_ERROR); }
    ~Context() {
        if (ctx) {
            EXPECT_EQ(vdsp_context_destroy(ctx), VDSP_ERROR_NO_ERROR);
        }
        EXPECT_TRUE(alloc.live.empty()) << "blocks leaked";
    }
    vdsp_error_t Create() {
        return vdsp_context_create(&ctx, storage, sizeof(storage), &alloc_record, &log.record);
    }
};

inline uint32_t Word(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void PutWord(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

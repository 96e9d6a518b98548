// Client service protocol: context, per-thread allocator slot and its wrappers, error
// lines, and the framing tail shared by every writer.
//
// Threads: no locks. The allocator slot is a thread-specific key created once per
// process; each public operation points the calling thread's slot at the context's
// allocator copy, and destroying a context clears the calling thread's slot when it
// still points into that context (slots of other threads are theirs to reset).
#include "vdsp/service_protocol.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

pthread_once_t g_slot_once = PTHREAD_ONCE_INIT;
pthread_key_t g_slot_key;
bool g_slot_ready = false;

void make_slot_key() {
    g_slot_ready = pthread_key_create(&g_slot_key, nullptr) == 0;
}

bool slot_ready() {
    pthread_once(&g_slot_once, make_slot_key);
    return g_slot_ready;
}

const vdsp_custom_alloc_t* slot_get() {
    if (!slot_ready()) return nullptr;
    return static_cast<const vdsp_custom_alloc_t*>(pthread_getspecific(g_slot_key));
}

void* default_malloc(void*, size_t size) {
    return malloc(size);
}
void default_free(void*, void* block) {
    free(block);
}

// Every wrapper block carries its size in front, so realloc knows what to copy.
constexpr size_t kWrapperHeader = 8;
static_assert(sizeof(size_t) <= kWrapperHeader, "size must fit the block header");

void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void release_buffers(vdsp_context_t* ctx) {
    if (ctx->send_buffer) ctx->alloc.free_func(ctx->alloc.mem_context, ctx->send_buffer);
    if (ctx->receive_buffer) ctx->alloc.free_func(ctx->alloc.mem_context, ctx->receive_buffer);
    ctx->send_buffer = nullptr;
    ctx->send_capacity = 0;
    ctx->receive_buffer = nullptr;
    ctx->receive_capacity = 0;
    ctx->receive_fill = 0;
}

// The slot must never be left pointing at a context that is going away.
void forget_slot_of(const vdsp_context_t* ctx) {
    if (slot_get() == &ctx->alloc) pthread_setspecific(g_slot_key, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Allocator slot and wrappers
// ---------------------------------------------------------------------------------
int vdsp_flatcc_set_custom_alloc_tls(const vdsp_custom_alloc_t* alloc) {
    if (!slot_ready()) return 0;
    return pthread_setspecific(g_slot_key, alloc) == 0 ? 1 : 0;
}

void* vdsp_flatcc_malloc_wrapper(size_t size) {
    const vdsp_custom_alloc_t* a = slot_get();
    if (!a || !a->malloc_func || size > SIZE_MAX - kWrapperHeader) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(a->malloc_func(a->mem_context, size + kWrapperHeader));
    if (!block) return nullptr;
    memcpy(block, &size, sizeof(size));
    return block + kWrapperHeader;
}

void vdsp_flatcc_free_wrapper(void* block) {
    const vdsp_custom_alloc_t* a = slot_get();
    if (!block || !a || !a->free_func) return;
    a->free_func(a->mem_context, static_cast<uint8_t*>(block) - kWrapperHeader);
}

void* vdsp_flatcc_realloc_wrapper(void* block, size_t size) {
    if (!block) return vdsp_flatcc_malloc_wrapper(size);
    void* fresh = vdsp_flatcc_malloc_wrapper(size);
    if (!fresh) return nullptr;  // the old block stays valid
    size_t old_size;
    memcpy(&old_size, static_cast<uint8_t*>(block) - kWrapperHeader, sizeof(old_size));
    memcpy(fresh, block, old_size < size ? old_size : size);
    vdsp_flatcc_free_wrapper(block);
    return fresh;
}

void* vdsp_flatcc_calloc_wrapper(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = vdsp_flatcc_malloc_wrapper(count * size);
    if (block) memset(block, 0, count * size);
    return block;
}

// ---------------------------------------------------------------------------------
// Error lines
// ---------------------------------------------------------------------------------
const char* vdsp_error_name(vdsp_error_t error) {
    switch (error) {
        case VDSP_ERROR_NO_ERROR:
            return "VDSP_ERROR_NO_ERROR";
        case VDSP_ERROR_NEED_MORE_DATA:
            return "VDSP_ERROR_NEED_MORE_DATA";
        case VDSP_ERROR_INVALID_PARAMETER:
            return "VDSP_ERROR_INVALID_PARAMETER";
        case VDSP_ERROR_INVALID_DATA:
            return "VDSP_ERROR_INVALID_DATA";
        case VDSP_ERROR_OUT_OF_MEMORY:
            return "VDSP_ERROR_OUT_OF_MEMORY";
    }
    return "VDSP_ERROR_UNKNOWN";
}

void vdsp_log_error(const vdsp_context_t* ctx, const char* source, int line, vdsp_error_t error,
                    const char* function) {
    if (!ctx || !ctx->log.log_func) return;
    char text[256];
    const int n = snprintf(text, sizeof(text), "%s(%i): error \"%s\" (%08x) in function \"%s\"",
                           source ? source : "", line, vdsp_error_name(error),
                           static_cast<unsigned>(error), function ? function : "");
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) return;
    ctx->log.log_func(ctx->log.log_context, VDSP_LOG_LEVEL_ERROR, text);
}

// ---------------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------------
vdsp_error_t vdsp_context_create(vdsp_context_t** out, void* memory, size_t memory_size,
                                 const vdsp_custom_alloc_t* alloc, const vdsp_custom_log_t* log) {
    static const char kFn[] = "vdsp_context_create";
    if (log && !log->log_func) return VDSP_ERROR_INVALID_PARAMETER;
    // Until the block is checked, lines go through a sink of our own.
    vdsp_context_t probe;
    memset(&probe, 0, sizeof(probe));
    if (log) probe.log = *log;
    if (!out || !memory || memory_size < sizeof(vdsp_context_t)) {
        VDSP_LOG_ERROR(&probe, VDSP_ERROR_INVALID_PARAMETER, kFn);
        return VDSP_ERROR_INVALID_PARAMETER;
    }
    if (alloc && (!alloc->malloc_func || !alloc->free_func)) {
        VDSP_LOG_ERROR(&probe, VDSP_ERROR_INVALID_PARAMETER, kFn);
        return VDSP_ERROR_INVALID_PARAMETER;
    }
    slot_ready();

    vdsp_context_t* ctx = static_cast<vdsp_context_t*>(memory);
    memset(ctx, 0, sizeof(*ctx));
    if (alloc) {
        ctx->alloc = *alloc;
    } else {
        ctx->alloc.mem_context = nullptr;
        ctx->alloc.malloc_func = default_malloc;
        ctx->alloc.free_func = default_free;
    }
    if (log) ctx->log = *log;
    vdsp_context_enter(ctx);

    // The builder allocates through the context's copy, so the caller's record need not
    // outlive this call.
    fb_allocator_t bridge = {ctx->alloc.mem_context, ctx->alloc.malloc_func, ctx->alloc.free_func};
    if (fb_builder_init(&ctx->builder, &bridge) != FB_ERROR_NONE) {
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_INVALID_PARAMETER, kFn);
        forget_slot_of(ctx);
        return VDSP_ERROR_INVALID_PARAMETER;
    }
    ctx->send_buffer = static_cast<uint8_t*>(vdsp_context_malloc(ctx, VDSP_INITIAL_BUFFER_SIZE));
    ctx->receive_buffer = static_cast<uint8_t*>(vdsp_context_malloc(ctx, VDSP_INITIAL_BUFFER_SIZE));
    if (!ctx->send_buffer || !ctx->receive_buffer) {
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_OUT_OF_MEMORY, kFn);
        release_buffers(ctx);
        fb_builder_destroy(&ctx->builder);
        forget_slot_of(ctx);
        return VDSP_ERROR_OUT_OF_MEMORY;
    }
    ctx->send_capacity = VDSP_INITIAL_BUFFER_SIZE;
    ctx->receive_capacity = VDSP_INITIAL_BUFFER_SIZE;
    ctx->receive_fill = 0;
    *out = ctx;
    return VDSP_ERROR_NO_ERROR;
}

vdsp_error_t vdsp_context_destroy(vdsp_context_t* ctx) {
    if (!ctx) return VDSP_ERROR_INVALID_PARAMETER;
    vdsp_context_enter(ctx);
    fb_builder_destroy(&ctx->builder);
    release_buffers(ctx);
    forget_slot_of(ctx);
    return VDSP_ERROR_NO_ERROR;
}

void vdsp_context_enter(vdsp_context_t* ctx) {
    if (ctx) vdsp_flatcc_set_custom_alloc_tls(&ctx->alloc);
}

void* vdsp_context_malloc(vdsp_context_t* ctx, size_t size) {
    if (!ctx || size == 0 || !ctx->alloc.malloc_func) return nullptr;
    return ctx->alloc.malloc_func(ctx->alloc.mem_context, size);
}

void vdsp_context_free(vdsp_context_t* ctx, void* block) {
    if (ctx && block && ctx->alloc.free_func) ctx->alloc.free_func(ctx->alloc.mem_context, block);
}

// ---------------------------------------------------------------------------------
// Framing tail of every writer
// ---------------------------------------------------------------------------------
vdsp_error_t vdsp_write_message(vdsp_context_t* ctx, const char* function, uint32_t message_id,
                                uint8_t kind, vdsp_payload_build_fn build, const void* arg,
                                vdsp_send_func send, void* user_data) {
    if (!ctx) return VDSP_ERROR_INVALID_PARAMETER;
    if (!send || !build || kind == 0 || !ctx->builder.ready) {
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_INVALID_PARAMETER, function);
        return VDSP_ERROR_INVALID_PARAMETER;
    }
    vdsp_context_enter(ctx);

    // Payload first, then the envelope around it.
    const fb_error_t built =
        fb_builder_run_with(&ctx->builder, [&](flatbuffers::FlatBufferBuilder& b) {
            const fb_ref_t payload = build(b, arg);
            const flatbuffers::uoffset_t start = fb_table_start(b);
            fb_add_u32(b, 0, message_id);
            fb_add_ref(b, 2, payload);
            fb_add_u8(b, 1, kind);
            fb_finish(b, fb_table_end(b, start));
        });
    if (built != FB_ERROR_NONE) {
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_OUT_OF_MEMORY, function);
        return VDSP_ERROR_OUT_OF_MEMORY;
    }

    size_t n = 0;
    const uint8_t* flatbuffer = fb_builder_data(&ctx->builder, &n);
    if (!flatbuffer || n > UINT32_MAX - VDSP_FRAME_HEADER_SIZE) {
        fb_builder_reset(&ctx->builder);
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_OUT_OF_MEMORY, function);
        return VDSP_ERROR_OUT_OF_MEMORY;
    }
    const size_t frame_size = n + VDSP_FRAME_HEADER_SIZE;
    if (ctx->send_capacity < frame_size) {
        // The old content is not needed, so nothing is copied; the old block is kept when
        // the new one cannot be had.
        size_t capacity = ctx->send_capacity <= SIZE_MAX / 2 ? ctx->send_capacity * 2 : SIZE_MAX;
        if (capacity < frame_size) capacity = frame_size;
        uint8_t* grown = static_cast<uint8_t*>(vdsp_context_malloc(ctx, capacity));
        if (!grown) {
            fb_builder_reset(&ctx->builder);
            VDSP_LOG_ERROR(ctx, VDSP_ERROR_OUT_OF_MEMORY, function);
            return VDSP_ERROR_OUT_OF_MEMORY;
        }
        vdsp_context_free(ctx, ctx->send_buffer);
        ctx->send_buffer = grown;
        ctx->send_capacity = capacity;
    }
    put_u32(ctx->send_buffer, VDSP_FRAME_MAGIC);
    put_u32(ctx->send_buffer + 4, static_cast<uint32_t>(n));
    put_u32(ctx->send_buffer + 8, static_cast<uint32_t>(n) ^ VDSP_FRAME_MAGIC);
    memcpy(ctx->send_buffer + VDSP_FRAME_HEADER_SIZE, flatbuffer, n);
    fb_builder_reset(&ctx->builder);
    send(ctx->send_buffer, frame_size, user_data);
    return VDSP_ERROR_NO_ERROR;
}

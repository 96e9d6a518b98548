// Client service protocol: context, per-thread allocator slot and its wrappers (forwarders
// onto the shared hook set of fb_frame.h), error lines, and the framing tail shared by
// every writer.
//
// Threads: no locks. The allocator slot is a thread-specific key created once per
// process; each public operation points the calling thread's slot at the context's
// allocator copy, and destroying a context clears the calling thread's slot when it
// still points into that context (slots of other threads are theirs to reset).
#include <string.h>

#include "vdsp/service_protocol_internal.h"

namespace {

fb_allocator_t allocator_of(const vdsp_custom_alloc_t& a) {
    return fb_allocator_t{a.mem_context, a.malloc_func, a.free_func};
}
// The component's allocator slot: the calling thread's vdsp_custom_alloc_t record.
fb_thread_alloc_t g_slot = FB_THREAD_ALLOC_INIT([](const void* record) {
    return allocator_of(*static_cast<const vdsp_custom_alloc_t*>(record));
});

void release_buffers(vdsp_context_t* ctx) {
    vdsp_context_free(ctx, ctx->send_buffer);
    vdsp_context_free(ctx, ctx->receive_buffer);
    ctx->send_buffer = nullptr;
    ctx->send_capacity = 0;
    ctx->receive_buffer = nullptr;
    ctx->receive_capacity = 0;
    ctx->receive_fill = 0;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Allocator slot and wrappers
// ---------------------------------------------------------------------------------
// vdsp_flatcc_set_custom_alloc_tls and the four vdsp_flatcc_*_wrapper functions.
FB_DEFINE_THREAD_ALLOC_HOOKS(vdsp, const vdsp_custom_alloc_t*, g_slot)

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
    char text[FB_ERROR_LINE_SIZE];
    if (fb_format_error_line(text, sizeof(text), source, line, vdsp_error_name(error),
                             static_cast<unsigned>(error), function))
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
    fb_thread_alloc_ready(&g_slot);

    vdsp_context_t* ctx = static_cast<vdsp_context_t*>(memory);
    memset(ctx, 0, sizeof(*ctx));
    ctx->alloc = alloc ? *alloc : vdsp_custom_alloc_t{nullptr, fb_heap_malloc, fb_heap_free};
    if (log) ctx->log = *log;
    vdsp_context_enter(ctx);

    // The builder allocates through the context's copy, so the caller's record need not
    // outlive this call.
    const fb_allocator_t bridge = allocator_of(ctx->alloc);
    if (fb_builder_init(&ctx->builder, &bridge) != FB_ERROR_NONE) {
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_INVALID_PARAMETER, kFn);
        fb_thread_alloc_forget(&g_slot, &ctx->alloc);
        return VDSP_ERROR_INVALID_PARAMETER;
    }
    ctx->send_buffer = static_cast<uint8_t*>(vdsp_context_malloc(ctx, VDSP_INITIAL_BUFFER_SIZE));
    ctx->receive_buffer = static_cast<uint8_t*>(vdsp_context_malloc(ctx, VDSP_INITIAL_BUFFER_SIZE));
    if (!ctx->send_buffer || !ctx->receive_buffer) {
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_OUT_OF_MEMORY, kFn);
        release_buffers(ctx);
        fb_builder_destroy(&ctx->builder);
        fb_thread_alloc_forget(&g_slot, &ctx->alloc);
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
    fb_thread_alloc_forget(&g_slot, &ctx->alloc);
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

fb_allocator_t vdsp_context_allocator(const vdsp_context_t* ctx) {
    return allocator_of(ctx->alloc);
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
            fb_finish_envelope(b, message_id, kind, build(b, arg));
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
    // The old content is not needed, so nothing is copied; the old block is kept when the
    // new one cannot be had.
    const fb_allocator_t a = allocator_of(ctx->alloc);
    if (!fb_buffer_reserve(&a, &ctx->send_buffer, &ctx->send_capacity, 0, frame_size)) {
        fb_builder_reset(&ctx->builder);
        VDSP_LOG_ERROR(ctx, VDSP_ERROR_OUT_OF_MEMORY, function);
        return VDSP_ERROR_OUT_OF_MEMORY;
    }
    fb_frame_write(ctx->send_buffer, VDSP_FRAME_MAGIC, flatbuffer, static_cast<uint32_t>(n));
    fb_builder_reset(&ctx->builder);
    send(ctx->send_buffer, frame_size, user_data);
    return VDSP_ERROR_NO_ERROR;
}

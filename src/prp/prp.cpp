// Platform runtime protocol codec: context, the exported allocation hooks (forwarders onto
// the shared hook set of fb_frame.h), error lines, and the table of properties each message
// kind carries, which the writer and the reader share.
//
// Threads: no locks. The allocator record is a thread-specific key created once per
// process; every public operation points the calling thread's key at the allocator copy
// inside the context in use, and prp_destroy clears the calling thread's key when it
// still points into the context going away (keys of other threads are theirs to reset).
#include <string.h>

#include <initializer_list>

#include "prp/prp_internal.h"

namespace {

fb_allocator_t allocator_of(const prp_custom_alloc_t& a) {
    return fb_allocator_t{a.user_data, a.malloc, a.free};
}
// The codec's hook set: the calling thread's published prp_custom_alloc_t record.
fb_thread_alloc_t g_hooks = FB_THREAD_ALLOC_INIT([](const void* record) {
    return allocator_of(*static_cast<const prp_custom_alloc_t*>(record));
});

// Bit i set: property i travels as a value in that kind of message.
constexpr uint32_t properties(std::initializer_list<uint32_t> ids) {
    uint32_t mask = 0;
    for (const uint32_t id : ids) mask |= 1u << id;
    return mask;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Allocation hooks
// ---------------------------------------------------------------------------------
// prp_flatcc_set_custom_alloc_tls and the four prp_flatcc_*_wrapper functions.
FB_DEFINE_THREAD_ALLOC_HOOKS(prp, prp_custom_alloc_t*, g_hooks)

// ---------------------------------------------------------------------------------
// Properties carried by each message kind
// ---------------------------------------------------------------------------------
bool prp_property_carried(prp_message_kind_t kind, uint32_t id) {
    uint32_t carried = 0;
    switch (kind) {
        case PRP_MESSAGE_PROPERTY_NOTIFICATION:
            carried = properties({2, 5, 7, 8, 10, 11});
            break;
        case PRP_MESSAGE_SET_PROPERTY:
            carried = properties({2, 3, 4, 5, 9, 10, 11});
            break;
        case PRP_MESSAGE_GET_PROPERTY_RESPONSE:
            carried = properties({2, 3, 4, 5, 7, 8, 9, 10, 11});
            break;
        case PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE:
            carried = properties({PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY});
            break;
        default:
            break;
    }
    return id < 32 && (carried >> id) & 1u;
}

// ---------------------------------------------------------------------------------
// Error lines and the context's allocator
// ---------------------------------------------------------------------------------
const char* prp_error_name(prp_error_t error) {
    switch (error) {
        case PRP_ERROR_NO_ERROR:
            return "PRP_ERROR_NO_ERROR";
        case PRP_ERROR_INTERNAL:
            return "PRP_ERROR_INTERNAL";
        case PRP_ERROR_NEED_MORE_DATA:
            return "PRP_ERROR_NEED_MORE_DATA";
        case PRP_ERROR_INVALID_PARAMETER:
            return "PRP_ERROR_INVALID_PARAMETER";
        case PRP_ERROR_INVALID_DATA:
            return "PRP_ERROR_INVALID_DATA";
        case PRP_ERROR_BUFFER_TOO_SMALL:
            return "PRP_ERROR_BUFFER_TOO_SMALL";
        case PRP_ERROR_FRAME_TOO_LARGE:
            return "PRP_ERROR_FRAME_TOO_LARGE";
    }
    return "PRP_ERROR_UNKNOWN";
}

void prp_log_error(const prp_custom_log_t* log, const char* source, int line, prp_error_t error,
                   const char* function) {
    if (!log || !log->log) return;
    char text[FB_ERROR_LINE_SIZE];
    if (fb_format_error_line(text, sizeof(text), source, line, prp_error_name(error),
                             static_cast<unsigned>(error), function))
        log->log(log->user_data, PRP_LOG_LEVEL_ERROR, text);
}

void prp_enter(prp_t* ctx) {
    if (ctx) prp_flatcc_set_custom_alloc_tls(&ctx->alloc);
}

fb_allocator_t prp_ctx_allocator(const prp_t* ctx) {
    return allocator_of(ctx->alloc);
}

// ---------------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------------
prp_error_t prp_create(prp_t** out, void* memory, size_t memory_size,
                       const prp_custom_alloc_t* alloc, const prp_custom_log_t* log) {
    static const char kFn[] = "prp_create";
    if (log && !log->log) return PRP_ERROR_INVALID_PARAMETER;
    if (!out || !memory || memory_size < sizeof(prp_t) ||
        (alloc && (!alloc->malloc || !alloc->free))) {
        prp_log_error(log, PRP_SOURCE_CONTEXT, __LINE__, PRP_ERROR_INVALID_PARAMETER, kFn);
        return PRP_ERROR_INVALID_PARAMETER;
    }
    fb_thread_alloc_ready(&g_hooks);

    prp_t* ctx = static_cast<prp_t*>(memory);
    memset(ctx, 0, sizeof(*ctx));
    ctx->alloc = alloc ? *alloc : prp_custom_alloc_t{nullptr, fb_heap_malloc, fb_heap_free};
    if (log) ctx->log = *log;
    // The context's own copy is published, so the caller's record need not outlive us.
    if (prp_flatcc_set_custom_alloc_tls(&ctx->alloc) != 1) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_CONTEXT, PRP_ERROR_INTERNAL, kFn);
        return PRP_ERROR_INTERNAL;
    }
    const fb_allocator_t bridge = allocator_of(ctx->alloc);
    if (fb_builder_init(&ctx->builder, &bridge) != FB_ERROR_NONE) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_CONTEXT, PRP_ERROR_INTERNAL, kFn);
        fb_thread_alloc_forget(&g_hooks, &ctx->alloc);
        return PRP_ERROR_INTERNAL;
    }
    ctx->receive_buffer =
        static_cast<uint8_t*>(fb_allocator_malloc(&bridge, PRP_INITIAL_BUFFER_SIZE));
    if (!ctx->receive_buffer) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_CONTEXT, PRP_ERROR_INTERNAL, kFn);
        fb_builder_destroy(&ctx->builder);
        fb_thread_alloc_forget(&g_hooks, &ctx->alloc);
        return PRP_ERROR_INTERNAL;
    }
    ctx->receive_capacity = PRP_INITIAL_BUFFER_SIZE;
    ctx->receive_fill = 0;
    ctx->returned_size = 0;
    *out = ctx;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_destroy(prp_t* ctx) {
    if (!ctx) return PRP_ERROR_INVALID_PARAMETER;
    prp_enter(ctx);
    fb_builder_destroy(&ctx->builder);
    const fb_allocator_t alloc = prp_ctx_allocator(ctx);
    fb_allocator_free(&alloc, ctx->receive_buffer);
    ctx->receive_buffer = nullptr;
    ctx->receive_capacity = 0;
    ctx->receive_fill = 0;
    ctx->returned_size = 0;
    ctx->skip_remaining = 0;
    fb_thread_alloc_forget(&g_hooks, &ctx->alloc);
    return PRP_ERROR_NO_ERROR;
}

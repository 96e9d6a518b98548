// Platform runtime protocol codec: context, per-thread allocator record and the hooks
// over it, error lines.
//
// Threads: no locks. The allocator record is a thread-specific key created once per
// process; every public operation points the calling thread's key at the allocator copy
// inside the context in use, and prp_destroy clears the calling thread's key when it
// still points into the context going away (keys of other threads are theirs to reset).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "prp/prp_internal.h"

namespace {

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_key_ready = false;

void make_key() {
    g_key_ready = pthread_key_create(&g_key, nullptr) == 0;
}

bool key_ready() {
    pthread_once(&g_key_once, make_key);
    return g_key_ready;
}

const prp_custom_alloc_t* published() {
    if (!key_ready()) return nullptr;
    return static_cast<const prp_custom_alloc_t*>(pthread_getspecific(g_key));
}

void* default_malloc(void*, size_t size) {
    return malloc(size);
}
void default_free(void*, void* block) {
    free(block);
}

// Hook blocks carry their size in front so that realloc knows how much to copy.
constexpr size_t kHookHeader = 8;
static_assert(sizeof(size_t) <= kHookHeader, "the size must fit the block header");

void forget_key_of(const prp_t* ctx) {
    if (published() == &ctx->alloc) pthread_setspecific(g_key, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Allocation hooks
// ---------------------------------------------------------------------------------
int prp_flatcc_set_custom_alloc_tls(prp_custom_alloc_t* alloc) {
    if (!key_ready()) return 0;
    return pthread_setspecific(g_key, alloc) == 0 ? 1 : 0;
}

void* prp_flatcc_malloc_wrapper(size_t size) {
    const prp_custom_alloc_t* a = published();
    if (!a || !a->malloc || size > SIZE_MAX - kHookHeader) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(a->malloc(a->user_data, size + kHookHeader));
    if (!block) return nullptr;
    memcpy(block, &size, sizeof(size));
    return block + kHookHeader;
}

void prp_flatcc_free_wrapper(void* block) {
    const prp_custom_alloc_t* a = published();
    if (!block || !a || !a->free) return;
    a->free(a->user_data, static_cast<uint8_t*>(block) - kHookHeader);
}

void* prp_flatcc_realloc_wrapper(void* block, size_t size) {
    if (!block) return prp_flatcc_malloc_wrapper(size);
    void* fresh = prp_flatcc_malloc_wrapper(size);
    if (!fresh) return nullptr;  // the old block stays valid
    size_t old_size;
    memcpy(&old_size, static_cast<uint8_t*>(block) - kHookHeader, sizeof(old_size));
    memcpy(fresh, block, old_size < size ? old_size : size);
    prp_flatcc_free_wrapper(block);
    return fresh;
}

void* prp_flatcc_calloc_wrapper(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = prp_flatcc_malloc_wrapper(count * size);
    if (block) memset(block, 0, count * size);
    return block;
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
    char text[256];
    const int n = snprintf(text, sizeof(text), "%s(%i): error \"%s\" (%08x) in function \"%s\"",
                           source ? source : "", line, prp_error_name(error),
                           static_cast<unsigned>(error), function ? function : "");
    // A line that does not fit is dropped rather than cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) return;
    log->log(log->user_data, PRP_LOG_LEVEL_ERROR, text);
}

void prp_enter(prp_t* ctx) {
    if (ctx) prp_flatcc_set_custom_alloc_tls(&ctx->alloc);
}

void* prp_ctx_malloc(prp_t* ctx, size_t size) {
    if (!ctx || size == 0 || !ctx->alloc.malloc) return nullptr;
    return ctx->alloc.malloc(ctx->alloc.user_data, size);
}

void prp_ctx_free(prp_t* ctx, void* block) {
    if (ctx && block && ctx->alloc.free) ctx->alloc.free(ctx->alloc.user_data, block);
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
    key_ready();

    prp_t* ctx = static_cast<prp_t*>(memory);
    memset(ctx, 0, sizeof(*ctx));
    if (alloc) {
        ctx->alloc = *alloc;
    } else {
        ctx->alloc.user_data = nullptr;
        ctx->alloc.malloc = default_malloc;
        ctx->alloc.free = default_free;
    }
    if (log) ctx->log = *log;
    // The context's own copy is published, so the caller's record need not outlive us.
    if (prp_flatcc_set_custom_alloc_tls(&ctx->alloc) != 1) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_CONTEXT, PRP_ERROR_INTERNAL, kFn);
        return PRP_ERROR_INTERNAL;
    }
    const fb_allocator_t bridge = {ctx->alloc.user_data, ctx->alloc.malloc, ctx->alloc.free};
    if (fb_builder_init(&ctx->builder, &bridge) != FB_ERROR_NONE) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_CONTEXT, PRP_ERROR_INTERNAL, kFn);
        forget_key_of(ctx);
        return PRP_ERROR_INTERNAL;
    }
    ctx->receive_buffer = static_cast<uint8_t*>(prp_ctx_malloc(ctx, PRP_INITIAL_BUFFER_SIZE));
    if (!ctx->receive_buffer) {
        PRP_LOG_ERROR(ctx, PRP_SOURCE_CONTEXT, PRP_ERROR_INTERNAL, kFn);
        fb_builder_destroy(&ctx->builder);
        forget_key_of(ctx);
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
    prp_ctx_free(ctx, ctx->receive_buffer);
    ctx->receive_buffer = nullptr;
    ctx->receive_capacity = 0;
    ctx->receive_fill = 0;
    ctx->returned_size = 0;
    ctx->skip_remaining = 0;
    forget_key_of(ctx);
    return PRP_ERROR_NO_ERROR;
}

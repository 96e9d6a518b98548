// Platform runtime protocol codec, inside the component: error lines, the context's
// allocator and the per-thread allocator record, shared by the three source files.
#pragma once

#include "prp/prp.h"

// Base names of the source files as they appear in error lines.
#define PRP_SOURCE_CONTEXT "prp"
#define PRP_SOURCE_SERIALIZE "prp_serialize"
#define PRP_SOURCE_DESERIALIZE "prp_deserialize"

// Formats "%s(%i): error \"%s\" (%08x) in function \"%s\"" into 256 bytes and hands it to
// the context's log hook at level 0 when it is 1 to 255 characters long; nothing without
// a hook.
void prp_log_error(const prp_custom_log_t* log, const char* source, int line, prp_error_t error,
                   const char* function);
#define PRP_LOG_ERROR(ctx, source, error, function) \
    prp_log_error(&(ctx)->log, (source), __LINE__, (error), (function))

// Publishes the context's allocator record for the calling thread's hooks.
void prp_enter(prp_t* ctx);

// The context's allocator; size 0 and failure give null.
void* prp_ctx_malloc(prp_t* ctx, size_t size);
void prp_ctx_free(prp_t* ctx, void* block);

// Platform runtime protocol codec, inside the component: error lines, the context's
// allocator and the per-thread allocator record, and the table of properties each message
// kind carries, shared by the three source files.
#pragma once

#include "fb/fb_frame.h"
#include "prp/prp.h"

static_assert(PRP_FRAME_HEADER_SIZE == FB_FRAME_HEADER_SIZE, "one frame header for both protocols");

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

// The context's allocator in the form the shared allocation and buffer code takes.
fb_allocator_t prp_ctx_allocator(const prp_t* ctx);

// True when messages of `kind` carry property `id` as a value (notification, set property,
// get-property response, each entry of an enumerate-property response). The writer refuses
// any other property and the reader reports such a message as unrecognised, so both go by
// this one table.
bool prp_property_carried(prp_message_kind_t kind, uint32_t id);

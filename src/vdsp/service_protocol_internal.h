// Client service protocol, inside the component: error lines, the context's allocator and
// the hooks into the message catalogue, shared by service_protocol.cpp, the writers, the
// reader and the parser. Nothing outside src/vdsp includes this header; what tests, tools
// and the engine use stays in service_protocol.h and service_protocol_parser.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fb/fb_frame.h"
#include "vdsp/service_protocol.h"

static_assert(VDSP_FRAME_HEADER_SIZE == FB_FRAME_HEADER_SIZE,
              "one frame header for both protocols");

// Source file names that appear in error lines.
#define VDSP_SOURCE_PROTOCOL "service_protocol"
#define VDSP_SOURCE_PARSER "service_protocol_parser"

// Formats the error line "%s(%i): error \"%s\" (%08x) in function \"%s\"" and hands it to
// the context's log sink at level 0 (nothing without a sink or for a null context).
void vdsp_log_error(const vdsp_context_t* ctx, const char* source, int line, vdsp_error_t error,
                    const char* function);
#define VDSP_LOG_ERROR(ctx, error, function) \
    vdsp_log_error((ctx), VDSP_SOURCE_PROTOCOL, __LINE__, (error), (function))

// Stores the context's allocator in the calling thread's slot.
void vdsp_context_enter(vdsp_context_t* ctx);

// The context's allocator, for arrays handed to a handler. Size 0 and failure give null.
void* vdsp_context_malloc(vdsp_context_t* ctx, size_t size);
void vdsp_context_free(vdsp_context_t* ctx, void* block);

// The context's allocator in the form the shared buffer code takes.
fb_allocator_t vdsp_context_allocator(const vdsp_context_t* ctx);

// ---------------------------------------------------------------------------------
// Hooks into the message catalogue, defined in service_protocol_reader.cpp.
// ---------------------------------------------------------------------------------
struct vdsp_message_t;

// Table verifier of payload kind 1 to 63; null for a kind the envelope union does not
// define (it then passes unread). Matches fb_union_member_fn.
fb_table_verify_fn vdsp_payload_verifier(uint8_t kind);
// Reads the payload of kind 1 to 63 (`table` null when the payload is absent) into *out,
// which arrives zeroed with message_id set: sets out->type (0 for kinds that are not read)
// and the kind's record. Arrays go through vdsp_context_malloc.
void vdsp_read_payload(vdsp_context_t* ctx, uint8_t kind, const uint8_t* table,
                       struct vdsp_message_t* out);
// Frees what vdsp_read_payload allocated for *msg; called after the handler returns.
void vdsp_release_payload(vdsp_context_t* ctx, struct vdsp_message_t* msg);

// Client service protocol, receiving side: streaming parser, envelope verification and
// envelope reading. The per-kind verifiers and readers live with the message catalogue.
//
// Threads: one thread at a time per context; the handler runs inside vdsp_parse_message.
// Buffer: between calls the receive buffer holds at most one incomplete frame, starting
// at offset 0, so that every flatbuffer is verified and read 4-byte aligned.
#include "vdsp/service_protocol_parser.h"

#include <string.h>

#include "vdsp/service_protocol_internal.h"

namespace {

constexpr const char kParseFn[] = "vdsp_parse_message";

#define VDSP_PARSER_LOG(ctx, error) \
    vdsp_log_error((ctx), VDSP_SOURCE_PARSER, __LINE__, (error), kParseFn)

bool verify_envelope(fb_verifier_t* v, const uint8_t* table) {
    return fb_verify_scalar(v, table, 0, 4) &&
           fb_verify_union(v, table, 1, 2, vdsp_payload_verifier);
}

// An invalid frame ends the stream as far as the parser can tell: it does not hunt for
// the next magic.
vdsp_error_t discard(vdsp_context_t* ctx) {
    fb_buffer_discard(ctx->receive_buffer, ctx->receive_capacity, &ctx->receive_fill);
    ctx->incomplete_logged = 0;
    return VDSP_ERROR_INVALID_DATA;
}

struct ParseGuard {
    explicit ParseGuard(vdsp_context_t* c) : ctx(c) { ctx->parsing = 1; }
    ~ParseGuard() { ctx->parsing = 0; }
    vdsp_context_t* ctx;
};

}  // namespace

int vdsp_verify_message(const void* buffer, size_t size) {
    return fb_verify_buffer(buffer, size, verify_envelope, nullptr) ? 0 : -1;
}

void vdsp_read_message(vdsp_context_t* ctx, const void* flatbuffer, vdsp_message_handler handler,
                       void* user_data) {
    vdsp_message_t message;
    memset(&message, 0, sizeof(message));
    const uint8_t* envelope = fb_root(flatbuffer);
    message.message_id = fb_read_u32(envelope, 0, 0);
    const uint8_t kind = fb_read_u8(envelope, 1, 0);
    const bool readable = kind >= 1 && kind <= VDSP_WIRE_KIND_MAX;
    if (readable) vdsp_read_payload(ctx, kind, fb_read_table(envelope, 2), &message);
    handler(&message, user_data);
    if (readable) vdsp_release_payload(ctx, &message);
}

vdsp_error_t vdsp_parse_message(vdsp_context_t* ctx, const void* data, size_t size,
                                vdsp_message_handler handler, void* user_data) {
    if (!ctx) return VDSP_ERROR_INVALID_PARAMETER;
    if (!data || size == 0 || !handler || ctx->parsing || !ctx->receive_buffer) {
        VDSP_PARSER_LOG(ctx, VDSP_ERROR_INVALID_PARAMETER);
        return VDSP_ERROR_INVALID_PARAMETER;
    }
    vdsp_context_enter(ctx);
    ParseGuard guard(ctx);

    const fb_allocator_t alloc = vdsp_context_allocator(ctx);
    if (!fb_buffer_append(&alloc, &ctx->receive_buffer, &ctx->receive_capacity, &ctx->receive_fill,
                          data, size)) {
        // The piece cannot be kept, and without it the stream has a hole.
        VDSP_PARSER_LOG(ctx, VDSP_ERROR_INVALID_DATA);
        return discard(ctx);
    }

    // Frames are consumed from `pos`; the leftover moves to the front once at the end, or
    // earlier when a frame would not start on a 4-byte boundary.
    uint8_t* buf = ctx->receive_buffer;
    size_t pos = 0;
    size_t fill = ctx->receive_fill;
    vdsp_error_t result = VDSP_ERROR_NEED_MORE_DATA;
    // A header is judged as soon as it is complete: a bad one that arrives alone is refused
    // at once, while a good one waits for its body.
    while (fill >= VDSP_FRAME_HEADER_SIZE) {
        const uint8_t* frame = buf + pos;
        uint32_t n = 0;
        if (!fb_frame_check_header(frame, VDSP_FRAME_MAGIC, &n)) {
            VDSP_PARSER_LOG(ctx, VDSP_ERROR_INVALID_DATA);
            return discard(ctx);
        }
        if (n > VDSP_MAX_FLATBUFFER_SIZE) {
            VDSP_PARSER_LOG(ctx, VDSP_ERROR_INVALID_DATA);
            return discard(ctx);
        }
        if (fill - VDSP_FRAME_HEADER_SIZE < n) {
            // One line per incomplete frame, however many pieces it comes in: a peer that
            // sends a frame a byte at a time must not write a log line for every byte.
            if (!ctx->incomplete_logged) VDSP_PARSER_LOG(ctx, VDSP_ERROR_NEED_MORE_DATA);
            ctx->incomplete_logged = 1;
            break;
        }
        if (pos % 4 != 0) {
            memmove(buf, buf + pos, fill);
            pos = 0;
            frame = buf;
        }
        if (vdsp_verify_message(frame + VDSP_FRAME_HEADER_SIZE, n) != 0) {
            VDSP_PARSER_LOG(ctx, VDSP_ERROR_INVALID_DATA);
            return discard(ctx);
        }
        vdsp_read_message(ctx, frame + VDSP_FRAME_HEADER_SIZE, handler, user_data);
        const size_t consumed = size_t{n} + VDSP_FRAME_HEADER_SIZE;
        ctx->incomplete_logged = 0;
        pos += consumed;
        fill -= consumed;
        if (fill == 0) result = VDSP_ERROR_NO_ERROR;
    }
    if (pos != 0 && fill != 0) memmove(buf, buf + pos, fill);
    ctx->receive_fill = fill;
    return result;
}

// Client service protocol, receiving side: the streaming parser that cuts frames off a
// byte stream, and the envelope verification and reading that it runs on each frame.
//
// Threads: one thread at a time per context. The handler runs inside vdsp_parse_message
// on the caller's thread; it may call writers on the same context but must not call
// vdsp_parse_message on it.
// Lifetime: the record handed to the handler, and everything it points at, is valid only
// during the handler call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"  // vdsp_message_t, vdsp_message_handler

#ifdef __cplusplus
extern "C" {
#endif

// Appends the piece to the receive buffer and delivers every complete frame to the
// handler. 0: messages delivered and nothing left over; 1: bytes left over (incomplete
// frame); 2: bad arguments, nothing appended; 3: a frame failed its checks (bad magic,
// bad check word, N above VDSP_MAX_FLATBUFFER_SIZE, failed verification) or the buffer
// could not grow; the receive buffer was discarded.
vdsp_error_t vdsp_parse_message(vdsp_context_t* ctx, const void* data, size_t size,
                                vdsp_message_handler handler, void* user_data);

#ifdef __cplusplus
}  // extern "C"
#endif

// The two steps of the parser on one flatbuffer (without frame header), for tools and
// benchmarks that take a frame apart themselves.
// 0 when the flatbuffer (without frame header) passes as an envelope; -1 otherwise.
int vdsp_verify_message(const void* buffer, size_t size);
// Reads one verified flatbuffer and calls the handler exactly once.
void vdsp_read_message(vdsp_context_t* ctx, const void* flatbuffer, vdsp_message_handler handler,
                       void* user_data);

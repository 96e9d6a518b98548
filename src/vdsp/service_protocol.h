// Client service protocol: per-connection context, allocator and log sink, the 12-byte
// frame, the envelope and the framing of every written message.
//
// Frame: "vdsp", N (uint32 LE), N XOR magic (uint32 LE), then N bytes of flatbuffer whose
// root table is the envelope {0 uint32 message id, 1 uint8 payload kind, 2 payload}.
//
// Threads: the component starts no thread and takes no lock. A context is used by one
// thread at a time; the allocator slot is per thread, so different contexts may be used
// on different threads at once.
// Ownership: the context record lives in caller memory (at least VDSP_CONTEXT_STORAGE_SIZE
// bytes suffice) that stays valid until vdsp_context_destroy; the buffers and the builder
// memory belong to the context and go back through its allocator. The allocator and log
// sink records are copied at create time and need not outlive the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fb/fb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vdsp_error_t {
    VDSP_ERROR_NO_ERROR = 0,
    VDSP_ERROR_NEED_MORE_DATA = 1,
    VDSP_ERROR_INVALID_PARAMETER = 2,
    VDSP_ERROR_INVALID_DATA = 3,
    // Memory ran out at create or while building a message; nothing was sent.
    VDSP_ERROR_OUT_OF_MEMORY = 4
} vdsp_error_t;

typedef enum vdsp_log_level_t {
    VDSP_LOG_LEVEL_ERROR = 0,
    VDSP_LOG_LEVEL_WARNING = 1,
    VDSP_LOG_LEVEL_INFO = 2,
    VDSP_LOG_LEVEL_DEBUG = 3
} vdsp_log_level_t;

typedef struct vdsp_custom_alloc_t {
    void* mem_context;
    void* (*malloc_func)(void* mem_context, size_t size);
    void (*free_func)(void* mem_context, void* block);
} vdsp_custom_alloc_t;

typedef struct vdsp_custom_log_t {
    void* log_context;
    void (*log_func)(void* log_context, vdsp_log_level_t level, const char* text);
} vdsp_custom_log_t;

// Called once per written message with the whole frame; the bytes are valid only
// during the call.
typedef void (*vdsp_send_func)(const void* data, size_t size, void* user_data);

// Fields in order: builder, allocator copy, log sink copy, send buffer, receive buffer.
typedef struct vdsp_context_t {
    fb_builder_t builder;
    vdsp_custom_alloc_t alloc;
    vdsp_custom_log_t log;
    uint8_t* send_buffer;
    size_t send_capacity;
    uint8_t* receive_buffer;
    size_t receive_capacity;
    size_t receive_fill;
    int parsing;            // set while vdsp_parse_message runs, so a handler cannot re-enter it
    int incomplete_logged;  // the frame being received has been reported incomplete once
} vdsp_context_t;

// Memory the service core reserves per client for one context.
#define VDSP_CONTEXT_STORAGE_SIZE 512
#define VDSP_FRAME_HEADER_SIZE 12
#define VDSP_FRAME_MAGIC 0x70736476u  // "vdsp" read as a little-endian word
#define VDSP_INITIAL_BUFFER_SIZE 4096
// Largest flatbuffer (N) a receiver accepts; longer frames are invalid data.
#define VDSP_MAX_FLATBUFFER_SIZE (1024u * 1024u)

vdsp_error_t vdsp_context_create(vdsp_context_t** out, void* memory, size_t memory_size,
                                 const vdsp_custom_alloc_t* alloc, const vdsp_custom_log_t* log);
vdsp_error_t vdsp_context_destroy(vdsp_context_t* ctx);

// Per-thread allocator slot and the four allocation functions over it.
int vdsp_flatcc_set_custom_alloc_tls(const vdsp_custom_alloc_t* alloc);
void* vdsp_flatcc_malloc_wrapper(size_t size);
void vdsp_flatcc_free_wrapper(void* block);
void* vdsp_flatcc_realloc_wrapper(void* block, size_t size);
void* vdsp_flatcc_calloc_wrapper(size_t count, size_t size);

// Name of a result as it appears in log lines ("VDSP_ERROR_INVALID_PARAMETER", ...).
const char* vdsp_error_name(vdsp_error_t error);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(vdsp_context_t) <= VDSP_CONTEXT_STORAGE_SIZE,
              "the protocol context must fit the per-client storage");

// ---------------------------------------------------------------------------------
// Writing one message of any kind: the common tail of every writer, also used by tests
// and tools that frame a payload of their own.
// ---------------------------------------------------------------------------------

// Builds the payload table of one message; returns its reference. Called inside the
// builder's guarded run (see fb.h); may use every fb_create_* / fb_add_* helper.
typedef fb_ref_t (*vdsp_payload_build_fn)(flatbuffers::FlatBufferBuilder& builder, const void* arg);

// Common tail of every writer: builds the payload with `build`, the envelope (message id
// when not 0, kind, payload), frames it and calls `send` once. Returns 0; 2 for a null
// context (no line) or a null send / build function (line for `function`); 4 when memory
// ran out, in which case nothing is sent (line for `function`). The builder is left empty.
vdsp_error_t vdsp_write_message(vdsp_context_t* ctx, const char* function, uint32_t message_id,
                                uint8_t kind, vdsp_payload_build_fn build, const void* arg,
                                vdsp_send_func send, void* user_data);

// Same with a lambda: fb_ref_t(flatbuffers::FlatBufferBuilder&).
template <class F>
inline vdsp_error_t vdsp_write_message_with(vdsp_context_t* ctx, const char* function,
                                            uint32_t message_id, uint8_t kind, F&& build,
                                            vdsp_send_func send, void* user_data) {
    using Fn = typename std::remove_reference<F>::type;
    return vdsp_write_message(
        ctx, function, message_id, kind,
        [](flatbuffers::FlatBufferBuilder& b, const void* arg) -> fb_ref_t {
            return (*static_cast<Fn*>(const_cast<void*>(arg)))(b);
        },
        static_cast<const void*>(&build), send, user_data);
}

// Platform runtime protocol codec: converts between prp_message_t records and frames of
// a 12-byte header followed by one flatbuffer.
//
// Frame: "ZPRP" (0x5052505A little-endian), N (uint32 LE), N XOR magic (uint32 LE), then
// N bytes of flatbuffer whose root table is the envelope {0 uint32 transaction id,
// 1 message type (kind + 1), 2 message table}. No file identifier, no size prefix.
//
// Threads: the codec starts no thread and takes no lock. A context is used by one thread
// at a time; the allocator record published for the flatbuffers hooks is per thread, so
// contexts on different threads do not meet.
// Ownership: the context lives in caller storage (PRP_CONTEXT_STORAGE_SIZE bytes suffice)
// that stays valid and in place until prp_destroy; the receive buffer and the builder
// memory go back through the context's allocator. The allocator and log records are
// copied by prp_create and need not outlive the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fb/fb.h"
#include "prp/prp_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum prp_error_t {
    PRP_ERROR_NO_ERROR = 0,
    PRP_ERROR_INTERNAL = 1,
    PRP_ERROR_NEED_MORE_DATA = 2,
    PRP_ERROR_INVALID_PARAMETER = 3,
    PRP_ERROR_INVALID_DATA = 4,
    PRP_ERROR_BUFFER_TOO_SMALL = 5,
    // A well-formed header announced more than PRP_MAX_FLATBUFFER_SIZE: that frame's bytes
    // are skipped as they arrive, and the frames behind it are read as usual.
    PRP_ERROR_FRAME_TOO_LARGE = 6
} prp_error_t;

typedef enum prp_log_level_t {
    PRP_LOG_LEVEL_ERROR = 0,
    PRP_LOG_LEVEL_WARNING = 1,
    PRP_LOG_LEVEL_INFO = 2,
    PRP_LOG_LEVEL_DEBUG = 3
} prp_log_level_t;

// When given, both functions are required.
typedef struct prp_custom_alloc_t {
    void* user_data;
    void* (*malloc)(void* user_data, size_t size);
    void (*free)(void* user_data, void* block);
} prp_custom_alloc_t;

// When given, the function is required. The codec writes only error lines, at level 0.
typedef struct prp_custom_log_t {
    void* user_data;
    void (*log)(void* user_data, prp_log_level_t level, const char* text);
} prp_custom_log_t;

// Fields in order: builder, allocator copy, log hook copy, receive buffer, size of the
// frame the last successful prp_deserialize returned (0 when none is pending), bytes of an
// oversized frame still to be skipped.
typedef struct prp_t {
    fb_builder_t builder;
    prp_custom_alloc_t alloc;
    prp_custom_log_t log;
    uint8_t* receive_buffer;
    size_t receive_capacity;
    size_t receive_fill;
    size_t returned_size;
    uint64_t skip_remaining;
} prp_t;

// Storage the PRP client reserves for one context.
#define PRP_CONTEXT_STORAGE_SIZE 512
#define PRP_FRAME_HEADER_SIZE 12
#define PRP_FRAME_MAGIC 0x5052505Au  // "ZPRP" read as a little-endian word
#define PRP_INITIAL_BUFFER_SIZE 4096
// Largest flatbuffer (N) either side handles. Calibration blobs and image answers can
// exceed a mebibyte, so the cap leaves room for them while still bounding the receive
// buffer. A longer frame is never written, and on receipt it is skipped (result 6).
#define PRP_MAX_FLATBUFFER_SIZE (16u * 1024u * 1024u)

// alloc and log may be null. On success *out is memory.
prp_error_t prp_create(prp_t** out, void* memory, size_t memory_size,
                       const prp_custom_alloc_t* alloc, const prp_custom_log_t* log);
// Releases the builder's memory and the receive buffer; the storage stays the caller's.
prp_error_t prp_destroy(prp_t* ctx);
// Writes one frame for *message into buffer. *out_size gets the frame's size, also when
// it does not fit (result PRP_ERROR_BUFFER_TOO_SMALL, nothing written). A refused record
// leaves *out_size and the buffer untouched.
prp_error_t prp_serialize(prp_t* ctx, const prp_message_t* message, size_t buffer_size,
                          void* buffer, size_t* out_size);
// Appends size bytes of data (none when data is null or size 0) and reads the next
// complete frame into *out. 0: a message; 2: no complete frame buffered; 4: bad frame,
// every buffered byte dropped; 6: a frame above the cap, whose announced bytes are being
// skipped (call again, with or without new bytes, for the frames behind it). Byte vectors in *out
// point into the receive buffer and stay valid until the next call on this context.
prp_error_t prp_deserialize(prp_t* ctx, const void* data, size_t size, prp_message_t* out);

// Allocation hooks over the calling thread's published allocator record. Blocks carry
// their size in a hidden 8-byte header.
int prp_flatcc_set_custom_alloc_tls(prp_custom_alloc_t* alloc);
void* prp_flatcc_malloc_wrapper(size_t size);
void prp_flatcc_free_wrapper(void* block);
void* prp_flatcc_realloc_wrapper(void* block, size_t size);
void* prp_flatcc_calloc_wrapper(size_t count, size_t size);

// Printed name of a result ("PRP_ERROR_INVALID_DATA", ...).
const char* prp_error_name(prp_error_t error);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(prp_t) <= PRP_CONTEXT_STORAGE_SIZE, "the codec context must fit its storage");

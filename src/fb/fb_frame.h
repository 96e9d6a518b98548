// Machinery the two framed protocols share around their flatbuffers: little-endian words,
// the 12-byte frame header, the per-thread allocator hook set behind each protocol's
// exported allocation wrappers, the growth of a protocol's byte buffers and its error line.
// Each protocol keeps its own names as thin forwarders onto these.
//
// Frame: magic (uint32 LE), N (uint32 LE), N XOR magic (uint32 LE), then the N bytes of one
// flatbuffer. Each protocol has its own magic and its own cap on N.
//
// Threads: a hook set's key is created once per process; the record it points at belongs
// to the calling thread, so two threads never see each other's record. Nothing else here
// keeps state.
// Exceptions: none escapes.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "fb/fb.h"

// ---------------------------------------------------------------------------------
// Little-endian words, whatever the host order.
// ---------------------------------------------------------------------------------
inline uint32_t fb_get_u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void fb_put_u32_le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// ---------------------------------------------------------------------------------
// Frame header
// ---------------------------------------------------------------------------------
#define FB_FRAME_HEADER_SIZE 12u

// Writes the header for an n-byte flatbuffer and copies the flatbuffer behind it; `out`
// holds at least n + FB_FRAME_HEADER_SIZE bytes.
void fb_frame_write(uint8_t* out, uint32_t magic, const uint8_t* flatbuffer, uint32_t n);
// Reads the FB_FRAME_HEADER_SIZE bytes at `header`: true when they carry `magic` and a
// check word equal to N XOR magic. *n gets N in either case.
bool fb_frame_check_header(const uint8_t* header, uint32_t magic, uint32_t* n);

// ---------------------------------------------------------------------------------
// Byte buffers of a protocol context
// ---------------------------------------------------------------------------------

// A block from `alloc`; null for size 0, a null allocator or function, or failure.
void* fb_allocator_malloc(const fb_allocator_t* alloc, size_t size);
// Returns a block to `alloc`; ignores null blocks and allocators.
void fb_allocator_free(const fb_allocator_t* alloc, void* block);

// Makes *buffer (of *capacity bytes) hold at least `need` bytes. A buffer that already does
// is kept; otherwise a block of the larger of twice the capacity and `need` comes from
// `alloc`, the first `keep` bytes are copied into it and the old block is freed. False, with
// the buffer untouched, when the block cannot be had. Buffers never shrink.
bool fb_buffer_reserve(const fb_allocator_t* alloc, uint8_t** buffer, size_t* capacity, size_t keep,
                       size_t need);
// Appends `size` bytes of `data` behind the *fill bytes of a receive buffer, growing it with
// fb_buffer_reserve. False, with nothing appended, when the total would overflow or the
// buffer cannot grow.
bool fb_buffer_append(const fb_allocator_t* alloc, uint8_t** buffer, size_t* capacity, size_t* fill,
                      const void* data, size_t size);
// Zeroes the whole buffer (its capacity) and sets the fill to 0: after a bad frame nothing
// buffered can be trusted, and nothing of it lingers.
void fb_buffer_discard(uint8_t* buffer, size_t capacity, size_t* fill);

// ---------------------------------------------------------------------------------
// Error line: "%s(%i): error \"%s\" (%08x) in function \"%s\"".
// ---------------------------------------------------------------------------------
#define FB_ERROR_LINE_SIZE 256

// Formats the line into `text`; false when it is empty or would not fit `size` bytes. Such
// a line is dropped rather than cut, so a caller passes on only lines for which this is true.
bool fb_format_error_line(char* text, size_t size, const char* source, int line,
                          const char* error_name, unsigned code, const char* function);

// ---------------------------------------------------------------------------------
// Per-thread allocator hook set. Each protocol has one, over its own allocator record type:
// `view` reads the allocator out of such a record. Blocks from the hooks carry their size in
// a hidden 8-byte header, so that realloc knows how much to copy.
// ---------------------------------------------------------------------------------
typedef fb_allocator_t (*fb_alloc_view_fn)(const void* record);

typedef struct fb_thread_alloc_t {
    std::once_flag once;
    // 0 until the key is made, then 1, or -1 when the thread library refused. Every public
    // operation of a protocol asks, so the answer is one load away after the first call.
    std::atomic<int> state;
    pthread_key_t key;
    fb_alloc_view_fn view;
} fb_thread_alloc_t;

// Static initialiser of a hook set: `fb_thread_alloc_t hooks = FB_THREAD_ALLOC_INIT(view);`.
#define FB_THREAD_ALLOC_INIT(view_fn) \
    { {}, {0}, pthread_key_t{}, (view_fn) }

// Creates the key on the first call (no destructor); false when the thread library refused.
bool fb_thread_alloc_ready(fb_thread_alloc_t* hooks);
// Points the calling thread's slot at `record` (null clears it): 1 when stored, 0 when the
// thread library refused.
int fb_thread_alloc_set(fb_thread_alloc_t* hooks, const void* record);
// The calling thread's record, null when none is set.
const void* fb_thread_alloc_get(fb_thread_alloc_t* hooks);
// Clears the calling thread's slot when it still points at `record`, so that it never
// outlives the context that owns the record.
void fb_thread_alloc_forget(fb_thread_alloc_t* hooks, const void* record);

// size + 8 bytes from the calling thread's allocator, the size in front; null without a
// record or when the allocator fails.
void* fb_thread_alloc_malloc(fb_thread_alloc_t* hooks, size_t size);
// Returns a block from fb_thread_alloc_malloc; ignores null and does nothing without a record.
void fb_thread_alloc_free(fb_thread_alloc_t* hooks, void* block);
// A new block with the lesser of the old and the new size copied, the old block freed; a null
// block is a plain allocation; on failure null, and the old block stays valid.
void* fb_thread_alloc_realloc(fb_thread_alloc_t* hooks, void* block, size_t size);
// count x size zeroed bytes; null on overflow or failure.
void* fb_thread_alloc_calloc(fb_thread_alloc_t* hooks, size_t count, size_t size);

// Defines a protocol's five exported allocation hooks as one-line forwarders onto its hook
// set `hooks`: <prefix>_flatcc_set_custom_alloc_tls(record_param), and
// <prefix>_flatcc_malloc_wrapper, _free_wrapper, _realloc_wrapper and _calloc_wrapper with
// the signatures of fb_thread_alloc_malloc, _free, _realloc and _calloc. The protocol's
// header declares them; one definition here keeps the two protocols from drifting apart.
#define FB_DEFINE_THREAD_ALLOC_HOOKS(prefix, record_param, hooks)     \
    int prefix##_flatcc_set_custom_alloc_tls(record_param alloc) {    \
        return fb_thread_alloc_set(&(hooks), alloc);                  \
    }                                                                 \
    void* prefix##_flatcc_malloc_wrapper(size_t size) {               \
        return fb_thread_alloc_malloc(&(hooks), size);                \
    }                                                                 \
    void prefix##_flatcc_free_wrapper(void* block) {                  \
        fb_thread_alloc_free(&(hooks), block);                        \
    }                                                                 \
    void* prefix##_flatcc_realloc_wrapper(void* block, size_t size) { \
        return fb_thread_alloc_realloc(&(hooks), block, size);        \
    }                                                                 \
    void* prefix##_flatcc_calloc_wrapper(size_t count, size_t size) { \
        return fb_thread_alloc_calloc(&(hooks), count, size);         \
    }

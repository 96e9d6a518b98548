// Shared framed-protocol machinery: frame header, buffer growth, error line and the
// per-thread allocator hook set. See fb_frame.h for threads and lifetimes.
#include "fb/fb_frame.h"

#include <stdio.h>
#include <string.h>

#include <system_error>

namespace {

// Every hook block carries its size in front, so realloc knows what to copy.
constexpr size_t kHookHeader = 8;
// Both fb_thread_alloc_malloc and fb_thread_alloc_realloc copy a whole size_t through this header,
// so a wider size_t would run into the caller's bytes.
static_assert(sizeof(size_t) <= kHookHeader, "the size must fit the block header");

// The record's allocator; a null malloc_fn when there is no record.
fb_allocator_t current(fb_thread_alloc_t* hooks) {
    // The lookup also creates the key on first use; a refused key gives a null record, so it ends
    // in the same empty allocator as a thread without one.
    const void* record = fb_thread_alloc_get(hooks);
    if (!record || !hooks->view) return fb_allocator_t{nullptr, nullptr, nullptr};
    return hooks->view(record);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Frame header
// ---------------------------------------------------------------------------------
void fb_frame_write(uint8_t* out, uint32_t magic, const uint8_t* flatbuffer, uint32_t n) {
    fb_put_u32_le(out, magic);
    fb_put_u32_le(out + 4, n);
    // With magic 0x01020304 and n = 16 the check word is 0x01020314, so a damaged length no longer
    // matches it.
    fb_put_u32_le(out + 8, n ^ magic);
    // An empty flatbuffer may be passed as null, since the copy is skipped.
    if (n) memcpy(out + FB_FRAME_HEADER_SIZE, flatbuffer, n);
}

bool fb_frame_check_header(const uint8_t* header, uint32_t magic, uint32_t* n) {
    *n = fb_get_u32_le(header + 4);
    // N is stored before this test, so a caller must not act on it when the result is false, and
    // its own cap on N still has to be applied.
    return fb_get_u32_le(header) == magic && fb_get_u32_le(header + 8) == (*n ^ magic);
}

// ---------------------------------------------------------------------------------
// Byte buffers
// ---------------------------------------------------------------------------------
void* fb_allocator_malloc(const fb_allocator_t* alloc, size_t size) {
    if (!alloc || !alloc->malloc_fn || size == 0) return nullptr;
    return alloc->malloc_fn(alloc->context, size);
}

void fb_allocator_free(const fb_allocator_t* alloc, void* block) {
    if (alloc && alloc->free_fn && block) alloc->free_fn(alloc->context, block);
}

bool fb_buffer_reserve(const fb_allocator_t* alloc, uint8_t** buffer, size_t* capacity, size_t keep,
                       size_t need) {
    if (need <= *capacity && *buffer) return true;
    // A `keep` beyond the capacity would read past the old block; free_fn is required up front
    // because the old block has to be released after the copy.
    if (!alloc || !alloc->malloc_fn || !alloc->free_fn || keep > *capacity) return false;
    // Doubling keeps repeated appends cheap and saturates instead of wrapping: capacity 100 with
    // need 150 gives 200, with need 500 it gives 500.
    size_t grown = *capacity <= SIZE_MAX / 2 ? *capacity * 2 : SIZE_MAX;
    if (grown < need) grown = need;
    if (grown == 0) return false;
    uint8_t* block = static_cast<uint8_t*>(alloc->malloc_fn(alloc->context, grown));
    if (!block) return false;
    if (keep && *buffer) memcpy(block, *buffer, keep);
    // Freed only after the copy, so a failed allocation leaves the old buffer usable. Pointers
    // into the old block are dead from here on.
    fb_allocator_free(alloc, *buffer);
    *buffer = block;
    *capacity = grown;
    return true;
}

bool fb_buffer_append(const fb_allocator_t* alloc, uint8_t** buffer, size_t* capacity, size_t* fill,
                      const void* data, size_t size) {
    // Tested by subtraction, because *fill + size could itself wrap to a small number and pass the
    // reserve.
    if (size > SIZE_MAX - *fill) return false;
    // Growth may free the old block, so `data` must not point into this buffer.
    if (!fb_buffer_reserve(alloc, buffer, capacity, *fill, *fill + size)) return false;
    if (size) memcpy(*buffer + *fill, data, size);
    *fill += size;
    return true;
}

void fb_buffer_discard(uint8_t* buffer, size_t capacity, size_t* fill) {
    // The whole capacity is cleared, not just the fill, and the block is kept for reuse.
    if (buffer) memset(buffer, 0, capacity);
    *fill = 0;
}

// ---------------------------------------------------------------------------------
// Error line
// ---------------------------------------------------------------------------------
bool fb_format_error_line(char* text, size_t size, const char* source, int line,
                          const char* error_name, unsigned code, const char* function) {
    if (!text || size == 0) return false;
    const int n =
        snprintf(text, size, "%s(%i): error \"%s\" (%08x) in function \"%s\"", source ? source : "",
                 line, error_name ? error_name : "", code, function ? function : "");
    // snprintf returns the full length without the terminator: with size 256, 255 fits and 256
    // means the text was cut.
    return n > 0 && static_cast<size_t>(n) < size;
}

// ---------------------------------------------------------------------------------
// Per-thread allocator hook set
// ---------------------------------------------------------------------------------
bool fb_thread_alloc_ready(fb_thread_alloc_t* hooks) {
    // The acquire pairs with the release store below, so a thread that sees 1 also sees the
    // finished key.
    const int state = hooks->state.load(std::memory_order_acquire);
    if (state != 0) return state > 0;
    try {
        // Concurrent first callers wait here until one has run the lambda. A refusal is stored as
        // -1 and not tried again.
        std::call_once(hooks->once, [hooks] {
            const bool made = pthread_key_create(&hooks->key, nullptr) == 0;
            hooks->state.store(made ? 1 : -1, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // call_once itself failed, so this call stores no state and a later one can try again.
        return false;
    }
    return hooks->state.load(std::memory_order_acquire) > 0;
}

int fb_thread_alloc_set(fb_thread_alloc_t* hooks, const void* record) {
    if (!fb_thread_alloc_ready(hooks)) return 0;
    // Only the pointer is kept, so the record must outlive its stay in the slot;
    // fb_thread_alloc_forget clears it in time.
    return pthread_setspecific(hooks->key, record) == 0 ? 1 : 0;
}

const void* fb_thread_alloc_get(fb_thread_alloc_t* hooks) {
    if (!fb_thread_alloc_ready(hooks)) return nullptr;
    return pthread_getspecific(hooks->key);
}

void fb_thread_alloc_forget(fb_thread_alloc_t* hooks, const void* record) {
    // Only the calling thread's slot is reached; another thread that set the same record has to
    // clear its own.
    if (record && fb_thread_alloc_get(hooks) == record) pthread_setspecific(hooks->key, nullptr);
}

void* fb_thread_alloc_malloc(fb_thread_alloc_t* hooks, size_t size) {
    const fb_allocator_t a = current(hooks);
    // Adding the header to a larger size would wrap and yield a block that is too small.
    if (!a.malloc_fn || size > SIZE_MAX - kHookHeader) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(a.malloc_fn(a.context, size + kHookHeader));
    if (!block) return nullptr;
    memcpy(block, &size, sizeof(size));
    // A request for 100 bytes takes 108 from the allocator and returns the address 8 bytes in.
    return block + kHookHeader;
}

void fb_thread_alloc_free(fb_thread_alloc_t* hooks, void* block) {
    if (!block) return;
    // The block does not remember its allocator, so the record set now must lead to the one that
    // supplied it.
    const fb_allocator_t a = current(hooks);
    if (!a.free_fn) return;
    a.free_fn(a.context, static_cast<uint8_t*>(block) - kHookHeader);
}

void* fb_thread_alloc_realloc(fb_thread_alloc_t* hooks, void* block, size_t size) {
    if (!block) return fb_thread_alloc_malloc(hooks, size);
    // Shrinking also moves to a new block, and size 0 gives a live header-only block rather than a
    // plain free.
    void* fresh = fb_thread_alloc_malloc(hooks, size);
    if (!fresh) return nullptr;  // the old block stays valid
    size_t old_size;
    memcpy(&old_size, static_cast<uint8_t*>(block) - kHookHeader, sizeof(old_size));
    // Going from 100 to 40 bytes copies 40, from 40 to 100 copies 40 and leaves the rest
    // uninitialised.
    memcpy(fresh, block, old_size < size ? old_size : size);
    fb_thread_alloc_free(hooks, block);
    return fresh;
}

void* fb_thread_alloc_calloc(fb_thread_alloc_t* hooks, size_t count, size_t size) {
    // The size test comes first to avoid dividing by zero; the division catches a product that
    // would wrap.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = fb_thread_alloc_malloc(hooks, count * size);
    if (block) memset(block, 0, count * size);
    return block;
}

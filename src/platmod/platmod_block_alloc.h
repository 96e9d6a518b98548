// Allocator the platform modules hand to their device clients. Large blocks (receive
// buffers, packet payloads) are mapped on their own and unmapped when freed, so that what a
// device made the engine hold goes back to the system when the device goes: a block that
// malloc carves from a thread's arena stays resident after it is freed.
#pragma once

#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#define PLATMOD_MAPPED_BLOCK_MIN (64u * 1024u)

namespace platmod_block {

// Every block starts with this header; the caller's bytes follow, 16-byte aligned.
struct alignas(16) header_t {
    size_t mapped;  // bytes mapped for the block, 0 for a malloc block
    size_t reserved;
};

inline void* allocate(size_t size) {
    if (size > SIZE_MAX - sizeof(header_t) - 4096) return nullptr;
    const size_t total = size + sizeof(header_t);
    header_t* header;
    if (size >= PLATMOD_MAPPED_BLOCK_MIN) {
        void* block =
            mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        header = static_cast<header_t*>(block);
        header->mapped = total;
    } else {
        header = static_cast<header_t*>(malloc(total));
        if (header == nullptr) return nullptr;
        header->mapped = 0;
    }
    return header + 1;
}

inline void release(void* block) {
    if (block == nullptr) return;
    header_t* header = static_cast<header_t*>(block) - 1;
    if (header->mapped != 0)
        munmap(header, header->mapped);
    else
        free(header);
}

// The pair handed to a device's client as its caller allocator ({user, malloc, free}).
inline void* client_malloc(void*, size_t size) {
    return allocate(size);
}

inline void client_free(void*, void* block) {
    release(block);
}

// Gives what the main arena holds free back to the system when a device goes (a client's
// large blocks are mapped apart and need no trim).
inline void return_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace platmod_block

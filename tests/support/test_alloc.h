// Test allocator: counts live blocks and can fail the N-th allocation (1-based).
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <set>

struct TestAlloc {
    size_t calls = 0;        // allocation attempts
    size_t fail_at = 0;      // 0: never fail
    bool fail_rest = false;  // once failed, fail every later call too
    bool failed = false;
    std::set<void*> live;

    static void* Malloc(void* self, size_t size) {
        return static_cast<TestAlloc*>(self)->Allocate(size);
    }
    static void Free(void* self, void* block) { static_cast<TestAlloc*>(self)->Release(block); }

    void* Allocate(size_t size) {
        ++calls;
        if ((fail_at != 0 && calls == fail_at) || (failed && fail_rest)) {
            failed = true;
            return nullptr;
        }
        void* block = malloc(size ? size : 1);
        live.insert(block);
        return block;
    }
    void Release(void* block) {
        // A block we did not hand out, or freed twice, is a fault of the code under test.
        if (live.erase(block) != 1) abort();
        free(block);
    }
};

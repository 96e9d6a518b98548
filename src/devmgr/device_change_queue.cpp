/*
 * Device-change queue: appending, the merge of a URL's pending reports once the queue is
 * full, and the hand-over of a whole batch to the processing thread.
 */
#include "devmgr/device_change_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

bool is_added(const devmgr_change_t& e) {
    return e.data.type == PLATMOD_DEVICE_ADDED;
}
bool is_removed(const devmgr_change_t& e) {
    return e.data.type == PLATMOD_DEVICE_REMOVED;
}

// Merges report e into the pending reports of its URL among entries[0, *count). The effect on
// the device list of the merged reports equals that of the reports one after another:
// a changed report folds into the newest pending one, a removed one replaces a pending
// changed/removed one, and an added one supersedes everything before it except the fact of a
// removal. Each URL thus keeps at most three entries (removed, added, removed). Positions keep
// their sequence numbers, so the queue stays in order. With allow_grow false the merged
// reports of the URL collapse into the last one when they would need one more entry.
// Returns false only when e's URL has no pending entry and the queue may not grow.
bool merge_report(devmgr_change_t* entries, size_t* count, const devmgr_change_t& e,
                  bool allow_grow) {
    size_t positions[4];
    size_t n = 0;
    for (size_t i = 0; i < *count && n < 3; ++i) {
        if (strcmp(entries[i].data.url, e.data.url) == 0) positions[n++] = i;
    }
    if (n == 0) {
        if (!allow_grow) return false;
        entries[(*count)++] = e;
        return true;
    }
    devmgr_change_t result[4];
    size_t r = 0;
    for (size_t i = 0; i < n; ++i) result[r++] = entries[positions[i]];
    if (is_added(e)) {
        int last_removed = -1;
        for (size_t i = 0; i < r; ++i) {
            if (is_removed(result[i])) last_removed = static_cast<int>(i);
        }
        if (last_removed >= 0) {
            result[0] = result[last_removed];
            result[1] = e;
            r = 2;
        } else {
            result[0] = e;
            r = 1;
        }
    } else if (is_removed(e)) {
        if (is_added(result[r - 1])) {
            result[r++] = e;
        } else {
            result[r - 1] = e;
        }
    } else {
        int32_t kept_type = result[r - 1].data.type;
        result[r - 1].data = e.data;
        result[r - 1].data.type = kept_type;
    }

    bool append = false;
    if (r > n) {
        if (allow_grow) {
            append = true;
        } else {
            result[0] = result[r - 1];
            r = 1;
        }
    }
    size_t write = std::min(r, n);
    for (size_t i = 0; i < write; ++i) {
        uint64_t seq = entries[positions[i]].seq;
        entries[positions[i]] = result[i];
        entries[positions[i]].seq = seq;
    }
    // Drop positions no longer used, highest first so earlier indexes stay valid.
    for (size_t i = n; i-- > write;) {
        size_t p = positions[i];
        memmove(&entries[p], &entries[p + 1], (*count - p - 1) * sizeof(devmgr_change_t));
        --*count;
    }
    if (append) entries[(*count)++] = result[r - 1];
    return true;
}

// Merges the pending reports of every URL in place (called with the queue full).
void compact_queue(devmgr_change_t* entries, size_t* count) {
    size_t out = 0;
    for (size_t i = 0; i < *count; ++i) {
        devmgr_change_t e = entries[i];
        merge_report(entries, &out, e, true);
    }
    *count = out;
}

}  // namespace

bool devmgr_change_queue_init(devmgr_change_queue_t* queue, size_t capacity) {
    *queue = devmgr_change_queue_t{};
    queue->next_seq = 1;
    if (capacity == 0) return false;
    queue->entries = new (std::nothrow) devmgr_change_t[capacity];
    queue->batch = new (std::nothrow) devmgr_change_t[capacity];
    if (!queue->entries || !queue->batch) {
        devmgr_change_queue_free(queue);
        return false;
    }
    queue->capacity = capacity;
    return true;
}

void devmgr_change_queue_free(devmgr_change_queue_t* queue) {
    delete[] queue->entries;
    delete[] queue->batch;
    queue->entries = nullptr;
    queue->batch = nullptr;
    queue->capacity = 0;
    queue->count = 0;
}

uint64_t devmgr_change_queue_next_seq(devmgr_change_queue_t* queue) {
    return queue->next_seq++;
}

bool devmgr_change_queue_push(devmgr_change_queue_t* queue, const devmgr_change_t& report,
                              bool* bound_reached) {
    *bound_reached = false;
    devmgr_change_t e = report;
    e.seq = queue->next_seq++;
    if (queue->count < queue->capacity) {
        queue->entries[queue->count++] = e;
        return true;
    }
    if (!queue->bound_reported) {
        queue->bound_reported = true;
        *bound_reached = true;
    }
    compact_queue(queue->entries, &queue->count);
    const bool room = queue->count < queue->capacity;
    return merge_report(queue->entries, &queue->count, e, room);
}

size_t devmgr_change_queue_take(devmgr_change_queue_t* queue, const devmgr_change_t** batch) {
    const size_t n = queue->count;
    std::swap(queue->entries, queue->batch);
    queue->count = 0;
    queue->bound_reported = false;
    *batch = queue->batch;
    return n;
}

void devmgr_change_queue_keep_if(devmgr_change_queue_t* queue,
                                 bool (*keep)(const platmod_t* instance, void* user), void* user) {
    size_t out = 0;
    for (size_t i = 0; i < queue->count; ++i) {
        if (keep(queue->entries[i].instance, user)) {
            if (out != i) queue->entries[out] = queue->entries[i];
            ++out;
        }
    }
    queue->count = out;
}

/*
 * Device-change queue of the device manager: the device-list reports of the modules, held
 * between the module thread that makes one and the processing thread that applies it.
 *
 * Every report and every joining list subscriber takes the next number of one sequence, so
 * the processing thread can tell for each subscriber which changes came after its join.
 * The queue never overwrites: once full it merges the pending reports of each URL (the
 * merged reports leave the device list as the unmerged ones would, and each URL keeps at
 * most three entries), and a report is lost only when every entry holds a different URL.
 *
 * Not locked: the device manager's change-queue mutex serialises every call.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platmod/platmod.h"

// The bound the device manager runs with.
#define DEVMGR_CHANGE_QUEUE_CAPACITY 128

typedef struct devmgr_change_t {
    uint64_t seq;
    platmod_t* instance;
    platmod_device_t* device;
    platmod_device_list_changed_data_t data;
} devmgr_change_t;

typedef struct devmgr_change_queue_t {
    devmgr_change_t* entries;  // pending, in sequence order
    devmgr_change_t* batch;    // what the last take handed out
    size_t capacity;
    size_t count;
    uint64_t next_seq;
    bool bound_reported;  // since the last take
} devmgr_change_queue_t;

// Allocates both buffers of capacity (at least 1) entries; false when that fails (the queue
// is then empty and safe to free).
bool devmgr_change_queue_init(devmgr_change_queue_t* queue, size_t capacity);
void devmgr_change_queue_free(devmgr_change_queue_t* queue);

// Takes the next place in the change sequence (a joining subscriber's).
uint64_t devmgr_change_queue_next_seq(devmgr_change_queue_t* queue);

// Queues report e under the next sequence number. Returns false when the report is lost
// (queue full of other URLs). *bound_reached is set when this push found the queue full for
// the first time since the last take, so the bound is logged once per processing step.
bool devmgr_change_queue_push(devmgr_change_queue_t* queue, const devmgr_change_t& e,
                              bool* bound_reached);

// Hands out every pending report, in order, and empties the queue. The batch stays valid
// until the next take.
size_t devmgr_change_queue_take(devmgr_change_queue_t* queue, const devmgr_change_t** batch);

// Drops the pending reports of the instances for which keep returns false.
void devmgr_change_queue_keep_if(devmgr_change_queue_t* queue,
                                 bool (*keep)(const platmod_t* instance, void* user), void* user);

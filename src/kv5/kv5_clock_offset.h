// Per-device clock offset of a kv5 tracker: device time plus the offset is the host's
// monotonic time in microseconds. Estimated from time-sync exchanges kept in a small ring;
// a short turnaround wins, a younger sample beats an older one with the same turnaround,
// and samples older than 30 s never take part.
//
// Threads: kv5_clock_offset_add_sample runs on the device's time-sync thread only and
// alone touches the ring and its indices. The offset and the last receive time are single
// 64-bit words stored and loaded atomically, so receivers on other threads may read them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KV5_TIMESYNC_RING_SIZE 10
#define KV5_TIMESYNC_MAX_TURNAROUND_US 6000
#define KV5_TIMESYNC_MAX_AGE_US 30000000
#define KV5_TIMESYNC_AGE_STEP_US 30000
#define KV5_TIMESYNC_INTERVAL_US 30000000

// One exchange: local times from the host's monotonic clock, device time from the device.
typedef struct kv5_timesync_sample_t {
    int64_t local_send_time_us;
    int64_t local_receive_time_us;
    int64_t device_time_us;
} kv5_timesync_sample_t;

typedef struct kv5_timesync_entry_t {
    int64_t local_send_time_us;
    int64_t local_receive_time_us;
    int64_t turnaround_us;
    int64_t device_time_us;
    int64_t offset_us;
} kv5_timesync_entry_t;

// Zero-filled state is a valid start (offset 0, empty ring). It persists across
// reconnections and device loss.
typedef struct kv5_clock_offset_t {
    int64_t last_receive_time_us;  // of the latest sample, dropped or not
    kv5_timesync_entry_t ring[KV5_TIMESYNC_RING_SIZE];
    int32_t write_index;   // entry written next; never read
    int32_t oldest_index;  // oldest entry that still takes part
    int64_t offset_us;
} kv5_clock_offset_t;

void kv5_clock_offset_init(kv5_clock_offset_t* clock);

// Records the receive time, then keeps the sample unless its turnaround is above 6000 us
// or it is not a sound exchange (receive before send, no clock reading, offset out of
// range), and chooses the offset anew. 1 when the sample was kept, 0 when it was dropped
// or an argument is null.
int kv5_clock_offset_add_sample(kv5_clock_offset_t* clock, const kv5_timesync_sample_t* sample);

int64_t kv5_clock_offset_get(const kv5_clock_offset_t* clock);
int64_t kv5_clock_offset_last_receive_us(const kv5_clock_offset_t* clock);

// Device time plus the offset, saturated at the int64 range (device timestamps come from
// the device and may be anything).
int64_t kv5_clock_offset_correct(const kv5_clock_offset_t* clock, int64_t device_time_us);

// 1 when more than 30 s have passed since the last sample's receive time.
int kv5_clock_offset_sync_due(const kv5_clock_offset_t* clock, int64_t now_us);

#ifdef __cplusplus
}  // extern "C"
#endif

#include "kv5/kv5_clock_offset.h"

#include <string.h>

namespace {

int64_t load(const int64_t* word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}
void store(int64_t* word, int64_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

int32_t previous(int32_t index) {
    return index == 0 ? KV5_TIMESYNC_RING_SIZE - 1 : index - 1;
}

}  // namespace

void kv5_clock_offset_init(kv5_clock_offset_t* clock) {
    if (clock != nullptr) memset(clock, 0, sizeof(*clock));
}

int kv5_clock_offset_add_sample(kv5_clock_offset_t* clock, const kv5_timesync_sample_t* sample) {
    if (clock == nullptr || sample == nullptr) return 0;
    const int64_t s = sample->local_send_time_us;
    const int64_t r = sample->local_receive_time_us;
    const int64_t d = sample->device_time_us;

    // The processing thread's 30-second rule counts from every answer, kept or not.
    store(&clock->last_receive_time_us, r);

    // A zero local time means the clock could not be read; a receive before the send is no
    // exchange at all. Either would otherwise win every later comparison.
    if (s <= 0 || r < s) return 0;
    const int64_t q = r - s;
    if (q > KV5_TIMESYNC_MAX_TURNAROUND_US) return 0;

    // The device time is taken as the middle of the turnaround; the device's value is
    // arbitrary, so the difference is formed wide and refused when it does not fit.
    const __int128 wide = ((__int128)s + (__int128)r) / 2 - (__int128)d;
    if (wide > (__int128)INT64_MAX || wide < (__int128)INT64_MIN) return 0;
    const int64_t o = (int64_t)wide;

    int32_t write = clock->write_index;
    int32_t oldest = clock->oldest_index;
    if (write < 0 || write >= KV5_TIMESYNC_RING_SIZE) write = 0;
    if (oldest < 0 || oldest >= KV5_TIMESYNC_RING_SIZE) oldest = 0;
    clock->ring[write] = kv5_timesync_entry_t{s, r, q, d, o};
    const int32_t newest = write;
    write = (write + 1) % KV5_TIMESYNC_RING_SIZE;
    if (write == oldest) oldest = (write + 1) % KV5_TIMESYNC_RING_SIZE;
    clock->write_index = write;
    clock->oldest_index = oldest;

    int64_t best_score = q;
    int64_t best_offset = o;
    for (int32_t index = newest;; index = previous(index)) {
        const kv5_timesync_entry_t& entry = clock->ring[index];
        // Receive times are ours and small, but the ring outlives reconnections: form the age
        // without overflow and let an entry from the future take no part.
        int64_t age;
        if (__builtin_sub_overflow(r, entry.local_receive_time_us, &age) ||
            age > KV5_TIMESYNC_MAX_AGE_US)
            break;
        if (age >= 0) {
            // age <= 30 s and turnaround <= 6000 us keep the product far inside int64.
            const int64_t score = (age / KV5_TIMESYNC_AGE_STEP_US + 1) * entry.turnaround_us;
            if (score < best_score) {
                best_score = score;
                best_offset = entry.offset_us;
            }
        }
        if (index == oldest) break;
    }
    store(&clock->offset_us, best_offset);
    return 1;
}

int64_t kv5_clock_offset_get(const kv5_clock_offset_t* clock) {
    return clock == nullptr ? 0 : load(&clock->offset_us);
}

int64_t kv5_clock_offset_last_receive_us(const kv5_clock_offset_t* clock) {
    return clock == nullptr ? 0 : load(&clock->last_receive_time_us);
}

int64_t kv5_clock_offset_correct(const kv5_clock_offset_t* clock, int64_t device_time_us) {
    const int64_t offset = kv5_clock_offset_get(clock);
    int64_t corrected;
    if (__builtin_add_overflow(device_time_us, offset, &corrected))
        return offset > 0 ? INT64_MAX : INT64_MIN;
    return corrected;
}

int kv5_clock_offset_sync_due(const kv5_clock_offset_t* clock, int64_t now_us) {
    const __int128 elapsed = (__int128)now_us - (__int128)kv5_clock_offset_last_receive_us(clock);
    return elapsed > KV5_TIMESYNC_INTERVAL_US ? 1 : 0;
}

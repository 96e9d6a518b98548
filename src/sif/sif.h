// System interface: contexts with fixed pools of mutexes, counting events and named
// threads, clocks in microseconds, sleeps and random bytes.
//
// A component creates one context sized for everything it will ever use and takes
// all its synchronisation objects and threads from it. No call logs; failures are a
// null result or a non-zero return.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sif_ctx sif_ctx;
typedef struct sif_mutex sif_mutex;
typedef struct sif_event sif_event;
typedef struct sif_thread sif_thread;

typedef void (*sif_thread_func)(sif_thread* thread, char* name, void* user_data);

// Optional thread attributes. No component passes them today.
typedef struct sif_thread_attr {
    uint32_t stack_size;      // 0 = system default
    uint32_t priority_level;  // 0..6
    uint32_t affinity_mask;   // all ones = no restriction; bit i selects CPU i (mod 32)
    int32_t realtime;         // 1 = ask for SCHED_FIFO (only honoured for uid 0)
} sif_thread_attr;

#define SIF_THREAD_NAME_MAX 31
#define SIF_AFFINITY_ANY 0xffffffffu

// Components that embed a context of at most two mutexes, one event and one thread
// reserve this many bytes for it.
#define SIF_CONTEXT_BLOCK_SIZE 664

// Bytes a caller block needs for the given pool sizes (alignment slack included).
size_t sif_context_required_size(int mutex_count, int event_count, int thread_count);

sif_ctx* sif_context_create(int mutex_count, int event_count, int thread_count, void* memory,
                            size_t memory_size);
void sif_context_destroy(sif_ctx* ctx);
size_t sif_context_get_size(sif_ctx* ctx);
int sif_get_cpu_count(sif_ctx* ctx);

sif_mutex* sif_mutex_create(sif_ctx* ctx);
void sif_mutex_destroy(sif_mutex* mutex);
void sif_mutex_lock(sif_mutex* mutex);
void sif_mutex_unlock(sif_mutex* mutex);
int sif_mutex_try_lock(sif_mutex* mutex);  // 1 taken, 0 held elsewhere
sif_ctx* sif_mutex_get_context(sif_mutex* mutex);

sif_event* sif_event_create(sif_ctx* ctx, int target_count);
void sif_event_destroy(sif_event* event);
sif_ctx* sif_event_get_context(sif_event* event);
// Caller-locked protocol: lock, change own state, unlock with or without a signal.
void sif_adv_event_lock(sif_event* event);
void sif_adv_event_unlock(sif_event* event, int signal);
void sif_adv_event_wait(sif_event* event, int reset);
int sif_adv_event_timedwait(sif_event* event, int reset, unsigned int timeout_us);  // 0 or -1
void sif_simp_event_signal(sif_event* event);
void sif_simp_event_wait(sif_event* event, int reset);
int sif_simp_event_timedwait(sif_event* event, int reset, unsigned int timeout_us);  // 0 or -1

sif_thread* sif_thread_create(sif_ctx* ctx, sif_thread_func func, const sif_thread_attr* attr,
                              const char* name, void* user_data);
void sif_thread_join(sif_thread* thread);
sif_thread* sif_thread_get(sif_ctx* ctx, const char* name);
sif_ctx* sif_thread_get_context(sif_thread* thread);

void sif_msleep(int ms);
int64_t sif_get_timestamp_us(void);  // monotonic; the system's clock for samples
int64_t sif_get_date_us(void);       // wall clock
int sif_get_random_data(sif_ctx* ctx, void* buffer, int length);  // 0 or -1

#ifdef __cplusplus
}
#endif

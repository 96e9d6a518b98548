// System interface over POSIX threads and clocks.
//
// Layout of a context block: header, then all mutex slots, all event slots and all
// thread slots. The pool mutex in the header guards the in-use flags of every slot;
// mutex and event operations take only their own mutex. An event's waiters sleep on a
// futex word of their own (its sequence number) with the event mutex released, on the
// monotonic clock so that a step of the wall clock cannot stretch or cut a timed wait: a
// wake-up then costs the signaller one system call and the waiter one, where a condition
// variable costs a second one after every wake-up.
#include "sif/sif.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

// Pool slot for a mutex. `owner` stays set after destroy, so `in_use` alone tells whether the
// pthread mutex inside is initialised.
struct sif_mutex {
    sif_ctx* owner;
    pthread_mutex_t mutex;
    int32_t in_use;
};

struct sif_event {
    sif_ctx* owner;
    pthread_mutex_t mutex;
    uint32_t sequence;  // futex word: raised (under the mutex) by a signal that wakes
    uint32_t waiters;   // under the mutex: threads inside a wait
    int32_t in_use;
    uint32_t target;
    uint32_t count;
};

// Named thread slot. It stays taken after the thread function has returned, until sif_thread_join
// clears it, so an unjoined thread keeps using up the pool.
struct sif_thread {
    sif_ctx* owner;
    void* user_data;
    sif_thread_func func;
    // One byte beyond the longest name, for the terminating zero.
    char name[SIF_THREAD_NAME_MAX + 1];
    pthread_t handle;
    int32_t in_use;
};

struct sif_ctx {
    pthread_mutex_t pool_mutex;
    size_t size;
    // SCHED_FIFO priorities for levels 0 to 6, read only when a thread is started as realtime.
    int32_t priorities[7];
    int32_t mutex_count;
    int32_t event_count;
    int32_t thread_count;
    int32_t cpu_count;
    int32_t owns_block;
    // May lie below this header when the caller's memory had to be aligned; free must be given
    // this address, not the header's.
    void* block;  // start of the caller's or our own allocation
    sif_mutex* mutexes;
    sif_event* events;
    sif_thread* threads;
};

namespace {

constexpr size_t kAlign = alignof(max_align_t);
// Timed waits up to this long only look at the count.
constexpr unsigned int kPollTimeoutUs = 1;

// Rounds n up to the next multiple of a: round_up(20, 16) is 35 / 16 * 16 = 32, and a multiple of
// a stays as it is.
constexpr size_t round_up(size_t n, size_t a) {
    return (n + a - 1) / a * a;
}

// Must add up the same rounded parts, in the same order, as the pointer steps at the end of
// sif_context_create. The thread array comes last, so nothing needs aligning after it.
constexpr size_t layout_size(size_t m, size_t e, size_t t) {
    return round_up(sizeof(sif_ctx), kAlign) + round_up(m * sizeof(sif_mutex), kAlign) +
           round_up(e * sizeof(sif_event), kAlign) + t * sizeof(sif_thread);
}

// Callers reserve SIF_CONTEXT_BLOCK_SIZE for two mutexes, one event and one thread;
// the block may come unaligned, so the slack for aligning it must fit too.
static_assert(layout_size(2, 1, 1) + kAlign - 1 <= SIF_CONTEXT_BLOCK_SIZE,
              "a small context must fit the block that components reserve");

// Spreads the system's SCHED_FIFO range over seven levels. With the Linux range 1 to 99, g is 99
// and the table becomes 1, 17, 34, 50, 67, 83, 99. The top entry is set apart so that it hits the
// maximum exactly.
void fill_priority_table(sif_ctx* ctx) {
    int lo = sched_get_priority_min(SCHED_FIFO);
    int hi = sched_get_priority_max(SCHED_FIFO);
    if (lo < 0 || hi < lo) lo = hi = 0;
    int g = hi - lo + 1;
    for (int i = 0; i < 6; ++i) ctx->priorities[i] = lo + (i * g) / 6;
    ctx->priorities[6] = hi;
}

// Entry point of every pool thread. It masks the signals before the user function runs; threads
// which that function starts itself inherit the mask.
void* thread_start(void* arg) {
    sif_thread* slot = static_cast<sif_thread*>(arg);
    // Termination signals always go to the process's main thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The name passed on points into the slot, so it is valid only until the join clears the slot.
    slot->func(slot, slot->name, slot->user_data);
    return nullptr;
}

// Seconds and nanoseconds folded into 64-bit microseconds, the part below one microsecond cut off.
// A failing clock reads as 0.
int64_t clock_us(clockid_t id) {
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps while the word still holds `seen`, until woken or until the absolute monotonic
// deadline (null = no limit); true when the deadline passed.
bool futex_sleep(uint32_t* word, uint32_t seen, const struct timespec* deadline) {
    const long r = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    return r != 0 && errno == ETIMEDOUT;
}

void futex_wake_one(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Waits with the event mutex held until the count reaches the target or the
// deadline passes (deadline null = no limit). Leaves the count at 0. The sequence is read
// under the mutex before it is released, so a signal between the release and the sleep
// changes it and the sleep returns at once: no wake-up is lost.
int event_wait_locked(sif_event* ev, int reset, const struct timespec* deadline) {
    if (reset) ev->count = 0;
    int result = 0;
    while (ev->count < ev->target) {
        const uint32_t seen = __atomic_load_n(&ev->sequence, __ATOMIC_RELAXED);
        ++ev->waiters;
        pthread_mutex_unlock(&ev->mutex);
        const bool timed_out = futex_sleep(&ev->sequence, seen, deadline);
        pthread_mutex_lock(&ev->mutex);
        --ev->waiters;
        if (timed_out) {
            if (ev->count < ev->target) result = -1;
            break;
        }
    }
    ev->count = 0;
    return result;
}

// Absolute monotonic time, matching the clock set on the event's condition variable. A total of
// 12345678 us becomes 12 s and 345678000 ns.
struct timespec deadline_after(unsigned int timeout_us) {
    int64_t total = clock_us(CLOCK_MONOTONIC) + timeout_us;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(total / 1000000);
    ts.tv_nsec = static_cast<long>((total % 1000000) * 1000);
    return ts;
}

}  // namespace

extern "C" {

// Adds the largest possible alignment loss, kAlign - 1 bytes, because the address of the caller's
// block is not known yet. Negative counts give 0.
size_t sif_context_required_size(int mutex_count, int event_count, int thread_count) {
    if (mutex_count < 0 || event_count < 0 || thread_count < 0) return 0;
    return layout_size(mutex_count, event_count, thread_count) + kAlign - 1;
}

// Builds the context inside the caller's memory or, with null memory, in a block of its own. All
// slots are laid out here and the pools never grow, so the counts must cover everything in use at
// one time.
sif_ctx* sif_context_create(int mutex_count, int event_count, int thread_count, void* memory,
                            size_t memory_size) {
    if (mutex_count < 0 || event_count < 0 || thread_count < 0) return nullptr;
    // Pools are small by design; refuse counts whose layout would overflow.
    if (mutex_count > 65536 || event_count > 65536 || thread_count > 65536) return nullptr;
    size_t needed = layout_size(mutex_count, event_count, thread_count);
    void* block = memory;
    int owned = 0;
    unsigned char* base;
    if (memory != nullptr) {
        uintptr_t p = reinterpret_cast<uintptr_t>(memory);
        // Bytes up to the next aligned address: with kAlign 16, an address ending in 8 gives 8,
        // and an aligned one gives 0 through the outer modulo.
        size_t pad = (kAlign - p % kAlign) % kAlign;
        if (memory_size < needed + pad) return nullptr;
        base = static_cast<unsigned char*>(memory) + pad;
    } else {
        block = calloc(1, needed);
        if (block == nullptr) return nullptr;
        base = static_cast<unsigned char*>(block);
        owned = 1;
    }
    // Caller memory may hold old data; zeroing marks every slot as free, which the create
    // functions rely on.
    memset(base, 0, needed);
    sif_ctx* ctx = new (base) sif_ctx();
    if (pthread_mutex_init(&ctx->pool_mutex, nullptr) != 0) {
        if (owned) free(block);
        return nullptr;
    }
    // For a caller's block this is the full size handed in, alignment loss included.
    ctx->size = owned ? needed : memory_size;
    ctx->mutex_count = mutex_count;
    ctx->event_count = event_count;
    ctx->thread_count = thread_count;
    ctx->owns_block = owned;
    ctx->block = block;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    ctx->cpu_count = cpus > 0 ? static_cast<int32_t>(cpus) : 1;
    fill_priority_table(ctx);
    unsigned char* p = base + round_up(sizeof(sif_ctx), kAlign);
    ctx->mutexes = reinterpret_cast<sif_mutex*>(p);
    p += round_up(mutex_count * sizeof(sif_mutex), kAlign);
    ctx->events = reinterpret_cast<sif_event*>(p);
    p += round_up(event_count * sizeof(sif_event), kAlign);
    ctx->threads = reinterpret_cast<sif_thread*>(p);
    return ctx;
}

void sif_context_destroy(sif_ctx* ctx) {
    if (ctx == nullptr) return;
    for (int i = 0; i < ctx->event_count; ++i) {
        if (ctx->events[i].in_use) {
            pthread_mutex_destroy(&ctx->events[i].mutex);
        }
    }
    for (int i = 0; i < ctx->mutex_count; ++i) {
        if (ctx->mutexes[i].in_use) pthread_mutex_destroy(&ctx->mutexes[i].mutex);
    }
    pthread_mutex_destroy(&ctx->pool_mutex);
    if (ctx->owns_block) free(ctx->block);
}

size_t sif_context_get_size(sif_ctx* ctx) {
    return ctx ? ctx->size : 0;
}

int sif_get_cpu_count(sif_ctx* ctx) {
    return ctx ? ctx->cpu_count : 0;
}

// Takes the first free slot under the pool mutex. Returns null when the pool is full or the
// pthread mutex cannot be initialised; a failed initialisation does not move on to another slot.
sif_mutex* sif_mutex_create(sif_ctx* ctx) {
    if (ctx == nullptr) return nullptr;
    sif_mutex* result = nullptr;
    pthread_mutex_lock(&ctx->pool_mutex);
    for (int i = 0; i < ctx->mutex_count; ++i) {
        sif_mutex* m = &ctx->mutexes[i];
        if (m->in_use) continue;
        if (pthread_mutex_init(&m->mutex, nullptr) == 0) {
            m->owner = ctx;
            m->in_use = 1;
            result = m;
        }
        break;
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    return result;
}

void sif_mutex_destroy(sif_mutex* mutex) {
    if (mutex == nullptr || mutex->owner == nullptr) return;
    sif_ctx* ctx = mutex->owner;
    pthread_mutex_lock(&ctx->pool_mutex);
    // Makes a second destroy of a still free slot do nothing.
    if (mutex->in_use) {
        pthread_mutex_destroy(&mutex->mutex);
        mutex->in_use = 0;
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
}

void sif_mutex_lock(sif_mutex* mutex) {
    pthread_mutex_lock(&mutex->mutex);
}
void sif_mutex_unlock(sif_mutex* mutex) {
    pthread_mutex_unlock(&mutex->mutex);
}
int sif_mutex_try_lock(sif_mutex* mutex) {
    // Any result other than taken is reported as 0, without blocking.
    return pthread_mutex_trylock(&mutex->mutex) == 0 ? 1 : 0;
}
sif_ctx* sif_mutex_get_context(sif_mutex* mutex) {
    return mutex ? mutex->owner : nullptr;
}

sif_event* sif_event_create(sif_ctx* ctx, int target_count) {
    if (ctx == nullptr || target_count <= 0) return nullptr;
    sif_event* result = nullptr;
    pthread_mutex_lock(&ctx->pool_mutex);
    for (int i = 0; i < ctx->event_count; ++i) {
        sif_event* ev = &ctx->events[i];
        if (ev->in_use) continue;
        const bool ok = pthread_mutex_init(&ev->mutex, nullptr) == 0;
        if (ok) {
            ev->owner = ctx;
            ev->sequence = 0;
            ev->waiters = 0;
            ev->count = 0;
            ev->target = static_cast<uint32_t>(target_count);
            ev->in_use = 1;
            result = ev;
        }
        break;
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    return result;
}

void sif_event_destroy(sif_event* event) {
    if (event == nullptr || event->owner == nullptr || !event->in_use) return;
    pthread_mutex_destroy(&event->mutex);
    sif_ctx* ctx = event->owner;
    pthread_mutex_lock(&ctx->pool_mutex);
    event->in_use = 0;
    event->count = 0;
    pthread_mutex_unlock(&ctx->pool_mutex);
}

sif_ctx* sif_event_get_context(sif_event* event) {
    return event ? event->owner : nullptr;
}

void sif_adv_event_lock(sif_event* event) {
    pthread_mutex_lock(&event->mutex);
}

void sif_adv_event_unlock(sif_event* event, int signal) {
    if (!signal) {
        pthread_mutex_unlock(&event->mutex);
        return;
    }
    // Only a waiter needs the system call; one that comes later finds the count.
    const bool wake = ++event->count == event->target && event->waiters > 0;
    if (wake) __atomic_fetch_add(&event->sequence, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&event->mutex);
    if (wake) futex_wake_one(&event->sequence);
}

// Call with the event locked through sif_adv_event_lock; it is locked again on return, so the
// caller can check its own state before unlocking.
void sif_adv_event_wait(sif_event* event, int reset) {
    event_wait_locked(event, reset, nullptr);
}

int sif_adv_event_timedwait(sif_event* event, int reset, unsigned int timeout_us) {
    if (timeout_us <= kPollTimeoutUs) {
        // A poll ("is it signalled?"): a kernel wait this short still sleeps for the timer
        // slack (50 us by default) and costs a context switch, on every turn of the threads
        // that check their exit event this way.
        if (reset) event->count = 0;
        const int result = event->count >= event->target ? 0 : -1;
        event->count = 0;
        return result;
    }
    struct timespec deadline = deadline_after(timeout_us);
    return event_wait_locked(event, reset, &deadline);
}

void sif_simp_event_signal(sif_event* event) {
    sif_adv_event_lock(event);
    sif_adv_event_unlock(event, 1);
}

void sif_simp_event_wait(sif_event* event, int reset) {
    sif_adv_event_lock(event);
    sif_adv_event_wait(event, reset);
    sif_adv_event_unlock(event, 0);
}

int sif_simp_event_timedwait(sif_event* event, int reset, unsigned int timeout_us) {
    sif_adv_event_lock(event);
    int r = sif_adv_event_timedwait(event, reset, timeout_us);
    sif_adv_event_unlock(event, 0);
    return r;
}

// Claims a slot, starts the thread and returns null on bad arguments, a full pool or a failing
// pthread call. The pool mutex is held throughout, so a new thread that calls sif_thread_get at
// once waits until its slot is complete.
sif_thread* sif_thread_create(sif_ctx* ctx, sif_thread_func func, const sif_thread_attr* attr,
                              const char* name, void* user_data) {
    if (ctx == nullptr || func == nullptr || name == nullptr) return nullptr;
    if (attr != nullptr) {
        // The level indexes the seven-entry priority table.
        if (attr->priority_level > 6) return nullptr;
        if (attr->affinity_mask != SIF_AFFINITY_ANY) {
            bool any = false;
            for (int i = 0; i < ctx->cpu_count && !any; ++i) {
                // Mask bits repeat every 32 CPUs, so bit 0 stands for CPUs 0 and 32. A mask naming
                // no present CPU is refused, such as 0x100 on four CPUs, or 0 from a zeroed
                // attribute struct.
                any = (attr->affinity_mask >> (i % 32)) & 1u;
            }
            if (!any) return nullptr;
        }
    }

    sif_thread* result = nullptr;
    pthread_mutex_lock(&ctx->pool_mutex);
    sif_thread* slot = nullptr;
    for (int i = 0; i < ctx->thread_count; ++i) {
        if (!ctx->threads[i].in_use) {
            slot = &ctx->threads[i];
            break;
        }
    }
    if (slot != nullptr) {
        slot->owner = ctx;
        slot->user_data = user_data;
        slot->func = func;
        memset(slot->name, 0, sizeof(slot->name));
        // Longer names are cut to 31 characters; the zeroed buffer keeps them terminated.
        strncpy(slot->name, name, SIF_THREAD_NAME_MAX);

        int rc;
        if (attr == nullptr) {
            rc = pthread_create(&slot->handle, nullptr, thread_start, slot);
        } else {
            pthread_attr_t pattr;
            rc = pthread_attr_init(&pattr);
            if (rc == 0 && attr->stack_size != 0)
                rc = pthread_attr_setstacksize(&pattr, attr->stack_size);
            if (rc == 0 && attr->affinity_mask != SIF_AFFINITY_ANY) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int i = 0; i < ctx->cpu_count && i < CPU_SETSIZE; ++i) {
                    if ((attr->affinity_mask >> (i % 32)) & 1u) CPU_SET(i, &set);
                }
                rc = pthread_attr_setaffinity_np(&pattr, sizeof(set), &set);
            }
            // Without uid 0 the request is dropped and the thread still starts, as a normal one.
            bool realtime = attr->realtime == 1 && geteuid() == 0;
            if (rc == 0 && realtime) {
                struct sched_param sp;
                memset(&sp, 0, sizeof(sp));
                sp.sched_priority = ctx->priorities[attr->priority_level];
                // By default a new thread inherits its creator's scheduling, and the policy and
                // priority set below would be ignored.
                rc = pthread_attr_setinheritsched(&pattr, PTHREAD_EXPLICIT_SCHED);
                if (rc == 0) rc = pthread_attr_setschedpolicy(&pattr, SCHED_FIFO);
                if (rc == 0) rc = pthread_attr_setschedparam(&pattr, &sp);
            }
            if (rc == 0) rc = pthread_create(&slot->handle, &pattr, thread_start, slot);
            pthread_attr_destroy(&pattr);
            // Levels 0 to 2 of non-realtime threads move to SCHED_BATCH once running. The result
            // is not checked: if the change is refused, the thread keeps its policy.
            if (rc == 0 && !realtime && attr->priority_level <= 2) {
                struct sched_param own;
                if (sched_getparam(0, &own) == 0) {
                    struct sched_param batch;
                    memset(&batch, 0, sizeof(batch));
                    pthread_setschedparam(slot->handle, SCHED_BATCH, &batch);
                }
            }
        }
        if (rc == 0) {
            // Set only after the start succeeded, so lookups and joins do not see a slot without a
            // thread.
            slot->in_use = 1;
            result = slot;
        } else {
            memset(slot, 0, sizeof(*slot));
        }
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    return result;
}

// Waits for the thread to end, then frees its slot. The pointer must not be used afterwards,
// because the slot may go to another thread.
void sif_thread_join(sif_thread* thread) {
    if (thread == nullptr || thread->owner == nullptr || !thread->in_use) return;
    // Done without the pool mutex, so the ending thread can still create, destroy or look up pool
    // objects; holding it here could deadlock.
    pthread_join(thread->handle, nullptr);
    sif_ctx* ctx = thread->owner;
    pthread_mutex_lock(&ctx->pool_mutex);
    memset(thread, 0, sizeof(*thread));
    pthread_mutex_unlock(&ctx->pool_mutex);
}

// Names need not be unique; the lowest slot wins. Compare with the stored name, which is cut to 31
// characters.
sif_thread* sif_thread_get(sif_ctx* ctx, const char* name) {
    if (ctx == nullptr || name == nullptr) return nullptr;
    sif_thread* result = nullptr;
    pthread_mutex_lock(&ctx->pool_mutex);
    for (int i = 0; i < ctx->thread_count; ++i) {
        if (ctx->threads[i].in_use && strcmp(ctx->threads[i].name, name) == 0) {
            result = &ctx->threads[i];
            break;
        }
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    return result;
}

sif_ctx* sif_thread_get_context(sif_thread* thread) {
    return thread ? thread->owner : nullptr;
}

void sif_msleep(int ms) {
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the remaining time back into ts, so a signal does not shorten the sleep or
    // start it over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t sif_get_timestamp_us(void) {
    return clock_us(CLOCK_MONOTONIC);
}

int64_t sif_get_date_us(void) {
    return clock_us(CLOCK_REALTIME);
}

// Returns 0 only when the whole buffer is filled; after -1 it may be partly written. A length of 0
// or less succeeds without touching the buffer.
int sif_get_random_data(sif_ctx* /*ctx*/, void* buffer, int length) {
    if (length <= 0) return 0;
    if (buffer == nullptr) return -1;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    int filled = 0;
    while (filled < length) {
        // A read may deliver less than asked, so each turn requests only the rest. An interrupted
        // read is repeated; end of file counts as failure.
        ssize_t n = read(fd, out + filled, static_cast<size_t>(length - filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        filled += static_cast<int>(n);
    }
    close(fd);
    return 0;
}

}  // extern "C"

#include "sif/sif.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs when the test's scope ends, so threads that still use an event or a slot of the context
// have to be joined before that.
struct ContextDeleter {
    void operator()(sif_ctx* ctx) const { sif_context_destroy(ctx); }
};
using Context = std::unique_ptr<sif_ctx, ContextDeleter>;

// Gives the context no caller memory, unlike the first test. The result can be empty.
Context make_context(int mutexes, int events, int threads) {
    return Context(sif_context_create(mutexes, events, threads, nullptr, 0));
}

TEST(SifContext, CallerMemoryMustHoldTheWholeContext) {
    // The 16-byte alignment makes block + 1 below certain to be misaligned.
    alignas(16) unsigned char block[SIF_CONTEXT_BLOCK_SIZE];
    sif_ctx* ctx = sif_context_create(2, 1, 1, block, sizeof(block));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sif_context_get_size(ctx), sizeof(block));
    EXPECT_GT(sif_get_cpu_count(ctx), 0);
    sif_mutex* m = sif_mutex_create(ctx);
    ASSERT_NE(m, nullptr);
    sif_context_destroy(ctx);

    // An unaligned block still works as long as it holds the aligned layout.
    ctx = sif_context_create(2, 1, 1, block + 1, sizeof(block) - 1);
    ASSERT_NE(ctx, nullptr);
    sif_context_destroy(ctx);

    // Sixty-four objects of each kind do not fit in the block that was enough for 2, 1 and 1; the
    // answer is null, not a smaller pool.
    EXPECT_EQ(sif_context_create(64, 64, 64, block, sizeof(block)), nullptr);
    EXPECT_EQ(sif_context_create(-1, 0, 0, nullptr, 0), nullptr);
}

TEST(SifMutex, PoolExhaustionAndReuseOfTheFirstFreeSlot) {
    Context none = make_context(0, 0, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(sif_mutex_create(none.get()), nullptr);

    Context ctx = make_context(2, 0, 0);
    sif_mutex* a = sif_mutex_create(ctx.get());
    sif_mutex* b = sif_mutex_create(ctx.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sif_mutex_create(ctx.get()), nullptr);
    EXPECT_EQ(sif_mutex_get_context(a), ctx.get());
    sif_mutex_destroy(a);
    // b still holds the other slot, so the slot of a is the one that is free and the same pointer
    // comes back.
    EXPECT_EQ(sif_mutex_create(ctx.get()), a);
}

TEST(SifMutex, TryLockReportsAHeldLock) {
    Context ctx = make_context(1, 0, 0);
    sif_mutex* m = sif_mutex_create(ctx.get());
    ASSERT_NE(m, nullptr);
    sif_mutex_lock(m);
    // Starts at -1 so that a thread that stored nothing is not mistaken for the answer 0. The join
    // makes the plain int readable here.
    int taken_elsewhere = -1;
    std::thread([&] { taken_elsewhere = sif_mutex_try_lock(m); }).join();
    EXPECT_EQ(taken_elsewhere, 0);
    sif_mutex_unlock(m);
    EXPECT_EQ(sif_mutex_try_lock(m), 1);
    sif_mutex_unlock(m);
}

TEST(SifEvent, CreationRules) {
    Context ctx = make_context(0, 1, 0);
    // A target count of 0 is refused and must not use up the single slot, or the next creation
    // would fail.
    EXPECT_EQ(sif_event_create(ctx.get(), 0), nullptr);
    sif_event* ev = sif_event_create(ctx.get(), 1);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(sif_event_create(ctx.get(), 1), nullptr);
    EXPECT_EQ(sif_event_get_context(ev), ctx.get());
    sif_event_destroy(ev);
    EXPECT_EQ(sif_event_create(ctx.get(), 1), ev);
}

TEST(SifEvent, SignalsLatchAndCoalesceIntoOneWake) {
    Context ctx = make_context(0, 1, 0);
    sif_event* ev = sif_event_create(ctx.get(), 1);
    sif_simp_event_signal(ev);
    sif_simp_event_signal(ev);
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 0), 0);      // latched: returns at once
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 1000), -1);  // both signals were one wake
}

TEST(SifEvent, ResetDiscardsALatchedSignal) {
    Context ctx = make_context(0, 1, 0);
    sif_event* ev = sif_event_create(ctx.get(), 1);
    sif_simp_event_signal(ev);
    // The reset flag 1 drops the pending signal before waiting, so the wait runs its full 2 ms.
    EXPECT_EQ(sif_simp_event_timedwait(ev, 1, 2000), -1);

    // A zero time-out with nothing pending fails and leaves nothing latched.
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 0), -1);
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 0), -1);
}

TEST(SifEvent, TimedWaitReleasedEarlyBySignalFromAnotherThread) {
    Context ctx = make_context(0, 1, 0);
    sif_event* ev = sif_event_create(ctx.get(), 1);
    std::thread signaller([&] {
        // The delay lets the main thread enter its wait first; a signal sent earlier would be
        // discarded by the reset flag there.
        sif_msleep(20);
        sif_simp_event_signal(ev);
    });
    int64_t start = sif_get_timestamp_us();
    EXPECT_EQ(sif_simp_event_timedwait(ev, 1, 10u * 1000 * 1000), 0);
    // The signal comes after about 20 ms and the time-out is 10 s, so a 5 s limit tells the two
    // apart even on a slow machine.
    EXPECT_LT(sif_get_timestamp_us() - start, 5 * 1000 * 1000);
    signaller.join();
}

TEST(SifEvent, TimedWaitTimesOutAfterItsDeadline) {
    Context ctx = make_context(0, 1, 0);
    sif_event* ev = sif_event_create(ctx.get(), 1);
    int64_t start = sif_get_timestamp_us();
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 30000), -1);
    // Checks a lower limit and no upper one, because a loaded system may wake the thread late.
    EXPECT_GE(sif_get_timestamp_us() - start, 30000);
}

TEST(SifEvent, WaiterReleasedOnlyWhenCountReachesTarget) {
    Context ctx = make_context(0, 1, 0);
    sif_event* ev = sif_event_create(ctx.get(), 3);
    sif_simp_event_signal(ev);
    sif_simp_event_signal(ev);
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 2000), -1);  // 2 of 3; the wait clears the count

    std::atomic<bool> released{false};
    std::thread waiter([&] {
        sif_simp_event_wait(ev, 0);
        released = true;
    });
    sif_msleep(10);
    sif_simp_event_signal(ev);
    sif_simp_event_signal(ev);
    // Gives a waiter released too early, at 2 of 3 signals, time to set the flag before it is
    // checked.
    sif_msleep(20);
    EXPECT_FALSE(released.load());
    sif_simp_event_signal(ev);
    waiter.join();
    EXPECT_TRUE(released.load());
}

// A poll (a time-out of at most a microsecond) reports a latched signal and consumes it,
// with or without reset; it never sleeps.
TEST(SifEvent, OneMicrosecondWaitIsAPoll) {
    Context ctx = make_context(0, 1, 0);
    sif_event* ev = sif_event_create(ctx.get(), 1);
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 1), -1);
    sif_simp_event_signal(ev);
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 1), 0);
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 1), -1);  // consumed
    sif_simp_event_signal(ev);
    EXPECT_EQ(sif_simp_event_timedwait(ev, 1, 1), -1);  // reset discards it first
    EXPECT_EQ(sif_simp_event_timedwait(ev, 0, 0), -1);
}

// Two threads hand a turn back and forth many times; a lost wake-up (a signal between a
// waiter's check and its sleep) would leave one of them waiting out its 10 s time-out.
TEST(SifEvent, HandOverBackAndForthLosesNoWakeUp) {
    Context ctx = make_context(0, 2, 0);
    sif_event* ping = sif_event_create(ctx.get(), 1);
    sif_event* pong = sif_event_create(ctx.get(), 1);
    constexpr int kTurns = 20000;
    constexpr unsigned int kPatienceUs = 10u * 1000 * 1000;
    std::atomic<int> missed{0};
    std::thread other([&] {
        for (int i = 0; i < kTurns; ++i) {
            if (sif_simp_event_timedwait(ping, 0, kPatienceUs) != 0) ++missed;
            sif_simp_event_signal(pong);
        }
    });
    for (int i = 0; i < kTurns; ++i) {
        sif_simp_event_signal(ping);
        if (sif_simp_event_timedwait(pong, 0, kPatienceUs) != 0) ++missed;
    }
    other.join();
    EXPECT_EQ(missed.load(), 0);
}

// Written by the thread and read after sif_thread_join, so it needs no lock. The false defaults
// make a thread that never ran fail the checks.
struct ThreadProbe {
    std::string name;
    bool term_blocked = false;
    bool int_blocked = false;
    bool quit_blocked = false;
    sif_thread* self = nullptr;
};

void probe_thread(sif_thread* thread, char* name, void* user_data) {
    auto* probe = static_cast<ThreadProbe*>(user_data);
    probe->self = thread;
    probe->name = name;
    sigset_t set;
    // With a null set the call changes nothing and returns the current mask of the calling thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    probe->term_blocked = sigismember(&set, SIGTERM);
    probe->int_blocked = sigismember(&set, SIGINT);
    probe->quit_blocked = sigismember(&set, SIGQUIT);
}

TEST(SifThread, BlocksTerminationSignalsAndCutsLongNames) {
    Context ctx = make_context(0, 0, 1);
    ThreadProbe probe;
    std::string long_name(40, 'n');
    sif_thread* t = sif_thread_create(ctx.get(), probe_thread, nullptr, long_name.c_str(), &probe);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sif_thread_get(ctx.get(), std::string(31, 'n').c_str()), t);
    EXPECT_EQ(sif_thread_get(ctx.get(), long_name.c_str()), nullptr);
    // The single slot stays taken until the join, even if the thread's function has already
    // returned.
    EXPECT_EQ(sif_thread_create(ctx.get(), probe_thread, nullptr, "second", &probe), nullptr);
    sif_thread_join(t);
    EXPECT_EQ(probe.self, t);
    EXPECT_EQ(probe.name, std::string(31, 'n'));
    EXPECT_TRUE(probe.term_blocked);
    EXPECT_TRUE(probe.int_blocked);
    EXPECT_TRUE(probe.quit_blocked);
    // The joined slot is free again.
    EXPECT_EQ(sif_thread_get(ctx.get(), std::string(31, 'n').c_str()), nullptr);
    t = sif_thread_create(ctx.get(), probe_thread, nullptr, "again", &probe);
    ASSERT_NE(t, nullptr);
    sif_thread_join(t);
}

TEST(SifThread, AttributesOutOfRangeStartNothing) {
    Context ctx = make_context(0, 0, 1);
    ThreadProbe probe;
    struct Case {
        sif_thread_attr attr;
        bool starts;
    } cases[] = {
        {{0, 7, SIF_AFFINITY_ANY, 0}, false},
        {{0, 0, 0, 0}, false},
        {{0, 6, SIF_AFFINITY_ANY, 0}, true},
        {{256 * 1024, 1, 0x1, 0}, true},  // CPU 0 only, batch scheduling
    };
    // The refused rows come first and the pool has one slot, so the later rows can start only if a
    // refused creation leaves that slot free.
    for (const Case& c : cases) {
        sif_thread* t = sif_thread_create(ctx.get(), probe_thread, &c.attr, "attr", &probe);
        EXPECT_EQ(t != nullptr, c.starts)
            << "level " << c.attr.priority_level << " mask " << c.attr.affinity_mask;
        if (t) sif_thread_join(t);
    }
    EXPECT_EQ(sif_thread_create(nullptr, probe_thread, nullptr, "x", &probe), nullptr);
    EXPECT_EQ(sif_thread_create(ctx.get(), nullptr, nullptr, "x", &probe), nullptr);
    EXPECT_EQ(sif_thread_create(ctx.get(), probe_thread, nullptr, nullptr, &probe), nullptr);
}

TEST(SifTime, ClocksAndSleep) {
    int64_t t0 = sif_get_timestamp_us();
    sif_msleep(5);
    int64_t t1 = sif_get_timestamp_us();
    EXPECT_GT(t0, 0);
    EXPECT_GE(t1 - t0, 5000);
    // Wall clock in microseconds since the epoch: somewhere after 2020.
    EXPECT_GT(sif_get_date_us(), int64_t(1577836800) * 1000000);
}

TEST(SifRandom, FillsTheBuffer) {
    EXPECT_EQ(sif_get_random_data(nullptr, nullptr, 0), 0);
    std::vector<unsigned char> a(64, 0), b(64, 0);
    EXPECT_EQ(sif_get_random_data(nullptr, a.data(), 64), 0);
    EXPECT_EQ(sif_get_random_data(nullptr, b.data(), 64), 0);
    // Both buffers start as zeros, so a call that reports success but writes nothing leaves them
    // equal.
    EXPECT_NE(a, b);
}

}  // namespace

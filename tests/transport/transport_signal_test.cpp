// Wake signal, multi-object wait, result names and the error line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <regex>
#include <thread>

#include "sif/sif.h"
#include "transport/transport_internal.h"
#include "transport_test_util.h"

using namespace transport_test;

namespace {

// The signal is built inside caller-supplied memory, so this fixture holds the block, the log and
// the handle together. The destructor body runs before the members go, so the block and log are
// still alive during destroy. A constructor can't use ASSERT, so tests check result first.
struct Signal {
    Signal() : block(TRANSPORT_SIGNAL_STORAGE_SIZE) {
        result =
            transport_signal_create(&signal, block.data, block.size, &LogRecorder::callback, &log);
    }
    ~Signal() {
        if (signal) transport_signal_destroy(signal);
    }
    // 1 while raised (readable), 0 when idle.
    int pending() {
        // A zero timeout makes poll return at once. With one descriptor it yields 1 or 0, and a
        // poll failure comes back as -1, which matches neither expected state.
        pollfd p{signal->read_fd, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        return ready < 0 ? -1 : ready;
    }
    transport_wait_object_t* wait() { return transport_signal_get_wait_object(signal); }
    LogRecorder log;
    Block block;
    // Stays null when creation is refused, so the destructor skips destroy. A test that destroys
    // the signal itself must set this back to null.
    transport_signal_t* signal = nullptr;
    transport_error_t result;
};

}  // namespace

TEST(TransportNames, EveryCodeHasItsNameAndOthersAreUnknown) {
    // The codes are literal numbers, not enumerators, so renumbering the enum fails here. 7 is the
    // first value past the known range; -1 and 0x7fffffff probe the extremes.
    const std::pair<int, const char*> table[] = {
        {0, "TRANSPORT_ERROR_NO_ERROR"},          {1, "TRANSPORT_ERROR_INTERNAL"},
        {2, "TRANSPORT_ERROR_TIMED_OUT"},         {3, "TRANSPORT_ERROR_INVALID_PARAMETER"},
        {4, "TRANSPORT_ERROR_CONNECTION_FAILED"}, {5, "TRANSPORT_ERROR_BUFFER_TOO_SMALL"},
        {6, "TRANSPORT_ERROR_OPERATION_ABORTED"}, {7, "Unknown transport error"},
        {-1, "Unknown transport error"},          {0x7fffffff, "Unknown transport error"},
    };
    for (auto& [code, name] : table) EXPECT_STREQ(transport_error_name(code), name) << code;
    EXPECT_EQ(TRANSPORT_MODE_SCP, 6);
}

TEST(TransportErrorLine, FormatAndOverLongLinesAreDropped) {
    LogRecorder log;
    // The directory and extension are cut from the path, the source line prints in decimal and the
    // code as eight hex digits: 99 becomes 00000063. The recorder's entries carry "0:" before the
    // text.
    transport_log_error_line(&LogRecorder::callback, &log, "/some/dir/client_posix.cpp", 42, 4,
                             "client_wait_read");
    transport_log_error_line(&LogRecorder::callback, &log, "f.cpp", 1, 99, "g");
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "0:client_posix(42): error \"TRANSPORT_ERROR_CONNECTION_FAILED\" (00000004) in "
              "function \"client_wait_read\"");
    EXPECT_EQ(lines[1], "0:f(1): error \"Unknown transport error\" (00000063) in function \"g\"");

    // Exactly 255 characters reach the callback; one more and the line is dropped whole.
    const std::string head = "f(1): error \"TRANSPORT_ERROR_INTERNAL\" (00000001) in function \"";
    // The head is 63 characters, so 191 are filled in, and the closing quote brings the line to
    // 255.
    const std::string fits(255 - head.size() - 1, 'n');
    log.clear();
    transport_log_error_line(&LogRecorder::callback, &log, "f.cpp", 1, 1, fits.c_str());
    transport_log_error_line(&LogRecorder::callback, &log, "f.cpp", 1, 1, (fits + "n").c_str());
    transport_log_message(&LogRecorder::callback, &log, "%s", std::string(256, 'm').c_str());
    // An empty message isn't recorded either: the count of one below covers just the 255-character
    // line.
    transport_log_message(&LogRecorder::callback, &log, "%s", "");
    lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 2u + 255u);
}

TEST(TransportSignal, CreateRefusesBadArguments) {
    LogRecorder log;
    Block block(64);
    transport_signal_t* signal = nullptr;
    EXPECT_EQ(transport_signal_create(&signal, block.data, block.size, nullptr, nullptr), 3);
    // Each row breaks one argument: no output pointer, no memory, one byte too few, then a shifted
    // address whose size shrinks by one so that the range still ends within the block.
    struct Case {
        transport_signal_t** out;
        void* memory;
        size_t size;
    } cases[] = {
        {nullptr, block.data, block.size},
        {&signal, nullptr, block.size},
        {&signal, block.data, TRANSPORT_SIGNAL_STORAGE_SIZE - 1},
        {&signal, static_cast<char*>(block.data) + 1, block.size - 1},  // misaligned
    };
    for (auto& c : cases) {
        // Clearing per case ties the single expected line to this refusal and not to an earlier
        // one.
        log.clear();
        EXPECT_EQ(transport_signal_create(c.out, c.memory, c.size, &LogRecorder::callback, &log),
                  3);
        auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), 1u);
        // The source line number is matched as any digits, so edits that shift code in the
        // implementation don't break this test.
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex("0:transport_signal\\(\\d+\\): error "
                                 "\"TRANSPORT_ERROR_INVALID_PARAMETER\" \\(00000003\\) in function "
                                 "\"transport_signal_create\"")))
            << lines[0];
    }
    // None of the refused calls wrote to the output pointer.
    EXPECT_EQ(signal, nullptr);
    EXPECT_EQ(transport_signal_destroy(nullptr), 3);
    EXPECT_EQ(transport_signal_raise(nullptr), 3);
    EXPECT_EQ(transport_signal_reset(nullptr), 3);
    EXPECT_EQ(transport_signal_get_wait_object(nullptr), nullptr);
}

TEST(TransportSignal, RaisesCoalesceAndResetMakesItIdle) {
    Signal s;
    ASSERT_EQ(s.result, 0);
    transport_wait_object_t* objects[] = {s.wait()};
    EXPECT_EQ(objects[0]->kind, TRANSPORT_WAIT_OBJECT_SIGNAL);
    EXPECT_EQ(objects[0]->object, s.signal);
    // A zero timeout only polls, and an idle signal gives 2, the timed-out code.
    EXPECT_EQ(transport_wait(objects, 1, 0, nullptr), 2);

    // Three raises are followed by a single reset below, which must clear them together: raises
    // are a state, not a count.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(transport_signal_raise(s.signal), 0);
    EXPECT_EQ(s.pending(), 1);
    int index = -1;
    EXPECT_EQ(transport_wait(objects, 1, 1000000, &index), 0);
    EXPECT_EQ(index, 0);
    // The wait consumes nothing.
    EXPECT_EQ(transport_wait(objects, 1, 0, &index), 0);

    EXPECT_EQ(transport_signal_reset(s.signal), 0);
    EXPECT_EQ(s.pending(), 0);
    EXPECT_EQ(transport_wait(objects, 1, 10000, &index), 2);
    EXPECT_EQ(transport_signal_reset(s.signal), 0);  // nothing pending is fine
    EXPECT_TRUE(s.log.snapshot().empty());
}

TEST(TransportSignal, RaiseFromAnotherThreadWakesTheWaiter) {
    Signal s;
    ASSERT_EQ(s.result, 0);
    transport_wait_object_t* objects[] = {s.wait()};
    std::thread raiser([&] {
        // The delay lets the waiter usually be asleep first. If the raise wins the race, the
        // signal simply stays raised and the wait still succeeds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        transport_signal_raise(s.signal);
    });
    int index = -1;
    EXPECT_EQ(transport_wait(objects, 1, 10000000, &index), 0);
    EXPECT_EQ(index, 0);
    // The thread uses s, so it must finish before s is destroyed. The checks above are EXPECT,
    // since an early return would destroy a joinable thread and terminate the process.
    raiser.join();
}

// A waiter that wakes, resets and takes what was raised, against a raiser that raises again
// as soon as the waiter has woken, so that raises keep meeting resets: such a raise must
// leave the signal raised, or the waiter sleeps while work is queued (the 2 s wait only
// catches that lost wake-up).
TEST(TransportSignal, RaisesDuringResetsLoseNoWakeUp) {
    Signal s;
    ASSERT_EQ(s.result, 0);
    constexpr int kRaises = 20000;
    std::atomic<int> produced{0};
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    std::thread raiser([&] {
        for (int i = 1; i <= kRaises && !stop.load(); ++i) {
            // Raise i waits until woken reaches i - 1, which keeps the two sides in step. Spinning
            // rather than sleeping makes the raise land close to the reset.
            while (woken.load() < i - 1 && !stop.load()) {
            }
            // The count is stored before the raise, so a waiter woken by that raise already sees
            // it.
            produced.store(i);
            transport_signal_raise(s.signal);
        }
    });
    transport_wait_object_t* objects[] = {s.wait()};
    int consumed = 0;
    bool lost = false;
    while (consumed < kRaises) {
        if (transport_wait(objects, 1, 2000000, nullptr) != 0) {
            lost = true;
            break;
        }
        woken.store(produced.load());  // lets the next raise run into the reset below
        // Reset must come before the count is read. Say 5 is seen and raise 6 arrives: before the
        // reset, its wake is cleared but the load below reads 6; after it, the signal stays
        // raised. Reading first could clear the wake for 6 while still holding 5.
        transport_signal_reset(s.signal);
        consumed = produced.load();
        // Publishes a count picked up after the reset. Without it, with 6 consumed but woken at 5,
        // the raiser would wait for 6 while this side slept on a cleared signal.
        woken.store(consumed);
    }
    // After a lost wake-up the raiser may still be spinning on woken; this releases it so that
    // join returns.
    stop.store(true);
    raiser.join();
    EXPECT_FALSE(lost) << "asleep with " << produced.load() - consumed << " raises unseen";
    EXPECT_TRUE(s.log.snapshot().empty());
}

TEST(TransportSignal, FailuresOfADestroyedSignalAreReported) {
    Signal s;
    ASSERT_EQ(s.result, 0);
    // The handle keeps pointing into the fixture's block, which outlives the destroy, so the later
    // calls still have memory and a log callback to work with.
    ASSERT_EQ(transport_signal_destroy(s.signal), 0);
    EXPECT_EQ(transport_signal_destroy(s.signal), 0);  // second destroy does nothing
    EXPECT_EQ(transport_signal_raise(s.signal), 4);
    // The test never calls reset itself; this line comes from inside one of the calls above.
    EXPECT_EQ(s.log.count_containing("in function \"transport_signal_reset\""), 1u);
    EXPECT_EQ(s.log.count_containing("\"TRANSPORT_ERROR_CONNECTION_FAILED\" (00000004) in function "
                                     "\"transport_signal_raise\""),
              1u);
    // Keeps the fixture's destructor from destroying the signal once more.
    s.signal = nullptr;
}

TEST(TransportWait, ArgumentAndEmptySetResults) {
    Signal s;
    ASSERT_EQ(s.result, 0);
    transport_client_t closed_client;
    memset(&closed_client, 0, sizeof closed_client);
    // Zero is a valid descriptor number, so the zeroed client needs -1 to count as having no
    // socket.
    closed_client.client.sock = -1;
    transport_wait_object_t closed{TRANSPORT_WAIT_OBJECT_CLIENT, &closed_client};
    transport_wait_object_t bad_kind{5, s.signal};
    transport_wait_object_t no_object{TRANSPORT_WAIT_OBJECT_SIGNAL, nullptr};
    transport_wait_object_t* one[] = {s.wait()};
    transport_wait_object_t* with_bad_kind[] = {s.wait(), &bad_kind};
    transport_wait_object_t* with_null_object[] = {&no_object};
    transport_wait_object_t* with_null_entry[] = {s.wait(), nullptr};
    transport_wait_object_t* only_closed[] = {&closed};
    // One entry over the limit. The same object is repeated, and the full-size set further down
    // shows that duplicates are accepted.
    std::vector<transport_wait_object_t*> too_many(TRANSPORT_WAIT_MAX_OBJECTS + 1, s.wait());

    EXPECT_EQ(transport_wait(nullptr, 1, 0, nullptr), 3);
    // A count of zero or less is an empty set and gives 1, unlike the null array above, which
    // gives 3.
    EXPECT_EQ(transport_wait(one, 0, 0, nullptr), 1);
    EXPECT_EQ(transport_wait(one, -1, 0, nullptr), 1);
    EXPECT_EQ(transport_wait(with_bad_kind, 2, 0, nullptr), 3);
    EXPECT_EQ(transport_wait(with_null_object, 1, 0, nullptr), 3);
    // One bad entry refuses the whole call, even behind a usable one.
    EXPECT_EQ(transport_wait(with_null_entry, 2, 0, nullptr), 3);
    // A closed client is passed over rather than refused, which leaves nothing to wait on: 1, as
    // for an empty set.
    EXPECT_EQ(transport_wait(only_closed, 1, 0, nullptr), 1);
    EXPECT_EQ(transport_wait(too_many.data(), (int)too_many.size(), 0, nullptr), 3);
    std::vector<transport_wait_object_t*> most(TRANSPORT_WAIT_MAX_OBJECTS, s.wait());
    EXPECT_EQ(transport_wait(most.data(), (int)most.size(), 0, nullptr), 2);
    EXPECT_TRUE(s.log.snapshot().empty());  // the wait never logs
}

TEST(TransportWait, ReportsTheFirstReadyObjectInArrayOrder) {
    Signal a, b, c;
    ASSERT_EQ(a.result | b.result | c.result, 0);
    transport_client_t closed_client;
    memset(&closed_client, 0, sizeof closed_client);
    closed_client.client.sock = -1;
    transport_wait_object_t closed{TRANSPORT_WAIT_OBJECT_CLIENT, &closed_client};
    // The closed client is skipped but keeps its slot, so c is reported as 3, not 2.
    transport_wait_object_t* objects[] = {a.wait(), &closed, b.wait(), c.wait()};
    int index = -1;
    transport_signal_raise(c.signal);
    EXPECT_EQ(transport_wait(objects, 4, 0, &index), 0);
    EXPECT_EQ(index, 3);
    // c is still raised, because waiting consumes nothing; b wins by its lower position, not by
    // being newer.
    transport_signal_raise(b.signal);
    EXPECT_EQ(transport_wait(objects, 4, 0, &index), 0);
    EXPECT_EQ(index, 2);
    // The index output is optional: the wait succeeds without it, and the marker value stays.
    index = -7;
    EXPECT_EQ(transport_wait(objects, 4, 0, nullptr), 0);
    EXPECT_EQ(index, -7);
}

TEST(TransportWait, ManySignalsIncludingDescriptorsAbove1024) {
    // Occupy every descriptor below 1100 so that new pipes land above the old select() limit.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit must leave room above the 1100 occupied numbers for the second batch of
    // signals. An unprivileged process can't go past the hard limit, hence the min.
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        ASSERT_GE(limit.rlim_cur, 1200u);
    }
    // Held by pointer because create was given the address of the log member, so a Signal must not
    // move when the vector grows.
    std::vector<std::unique_ptr<Signal>> low;
    for (int i = 0; i < 20; ++i) low.push_back(std::make_unique<Signal>());
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> fillers;
    // Only numbers that were closed are filled and remembered, so the cleanup never closes a
    // descriptor that belongs to something else.
    for (int fd = 0; fd < 1100; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && dup2(null_fd, fd) == fd) fillers.push_back(fd);
    std::vector<std::unique_ptr<Signal>> high;
    // The kernel hands out the lowest free number, so with the range filled these land at 1100 or
    // above. The fillers can be closed straight afterwards.
    for (int i = 0; i < 20; ++i) high.push_back(std::make_unique<Signal>());
    for (int fd : fillers) close(fd);
    close(null_fd);

    std::vector<transport_wait_object_t*> objects;
    for (auto& s : low) {
        ASSERT_EQ(s->result, 0);
        objects.push_back(s->wait());
    }
    for (auto& s : high) {
        ASSERT_EQ(s->result, 0);
        ASSERT_GE(s->signal->read_fd, 1024);
        objects.push_back(s->wait());
    }
    int index = -1;
    EXPECT_EQ(transport_wait(objects.data(), (int)objects.size(), 10000, &index), 2);
    transport_signal_raise(high[7]->signal);
    EXPECT_EQ(transport_wait(objects.data(), (int)objects.size(), 1000000, &index), 0);
    // 20 low signals come first, so high[7] sits at 20 + 7 = 27.
    EXPECT_EQ(index, 27);
    transport_signal_raise(low[19]->signal);
    EXPECT_EQ(transport_wait(objects.data(), (int)objects.size(), 1000000, &index), 0);
    // 27 is still raised, but 19 comes earlier in the array.
    EXPECT_EQ(index, 19);
    transport_signal_reset(low[19]->signal);
    transport_signal_reset(high[7]->signal);
    EXPECT_EQ(transport_wait(objects.data(), (int)objects.size(), 0, &index), 2);
}

TEST(TransportWait, TimeOutKeepsItsMicroseconds) {
    Signal s;
    ASSERT_EQ(s.result, 0);
    transport_wait_object_t* objects[] = {s.wait()};
    int64_t start = sif_get_timestamp_us();
    // The extra 50000 microseconds matter: a timeout cut to whole seconds would end near 1000000
    // and fail the check below. There is no upper bound, since a loaded machine may wake late.
    EXPECT_EQ(transport_wait(objects, 1, 1050000, nullptr), 2);
    int64_t elapsed = sif_get_timestamp_us() - start;
    EXPECT_GE(elapsed, 1050000);
}

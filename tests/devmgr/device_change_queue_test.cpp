// Device-change queue: reports pushed in, the batch taken out. Small capacities make the
// merge rules visible; the device manager runs the same code with 128 entries.
#include "devmgr/device_change_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// In the tables below A, C and R stand for added, changed and removed, so a row like {"u/a", A, 3}
// reads as URL, type and readiness.
constexpr int32_t A = PLATMOD_DEVICE_ADDED;
constexpr int32_t C = PLATMOD_DEVICE_CHANGED;
constexpr int32_t R = PLATMOD_DEVICE_REMOVED;

struct Report {
    const char* url;
    int32_t type;
    int32_t readiness;
};

// The URL is an owned string, so entries compare by content and stay usable after the queue has
// been freed or filled again.
struct Entry {
    std::string url;
    int32_t type;
    int32_t readiness;
    uint64_t seq;
    bool operator==(const Entry& o) const {
        return url == o.url && type == o.type && readiness == o.readiness && seq == o.seq;
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.url << " type " << e.type << " readiness " << e.readiness << " seq "
              << e.seq << "}";
}

// Value-initialisation clears every field that is not set here, including seq: the numbers seen in
// a taken batch come from the queue, not from the caller. It also leaves the last byte of url
// zero, so a name cut off by strncpy is still terminated.
devmgr_change_t change(const Report& r, platmod_t* instance = nullptr) {
    devmgr_change_t e{};
    e.instance = instance;
    e.data.type = r.type;
    e.data.readiness = r.readiness;
    strncpy(e.data.url, r.url, sizeof e.data.url - 1);
    return e;
}

// The entries are copied out and the batch pointer is not freed, because the batch belongs to the
// queue. When nothing is pending the count is 0 and batch is never read.
std::vector<Entry> take(devmgr_change_queue_t* q) {
    const devmgr_change_t* batch = nullptr;
    const size_t n = devmgr_change_queue_take(q, &batch);
    std::vector<Entry> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(
            {batch[i].data.url, batch[i].data.type, batch[i].data.readiness, batch[i].seq});
    return out;
}

struct DevmgrChangeQueue : ::testing::Test {
    // Zero-initialised so that TearDown can free it even in a test that never calls init(), such
    // as the table test, which makes its own queues.
    devmgr_change_queue_t q{};
    void init(size_t capacity) { ASSERT_TRUE(devmgr_change_queue_init(&q, capacity)); }
    void TearDown() override { devmgr_change_queue_free(&q); }
};

TEST_F(DevmgrChangeQueue, MergesKeepWhereEachDeviceEndsUp) {
    // Sequence numbers are those of the pushes (1 = first report); a merged entry keeps the
    // number of the position it took, so the batch stays in order.
    struct Case {
        const char* name;
        size_t capacity;
        std::vector<Report> in;
        std::vector<Entry> out;
        std::vector<bool> kept;  // per report: false when it was lost
    };
    // Two cases traced. Capacity 3 is filled by u/a with A3, C4, C5 (numbers 1 to 3); pushing u/b
    // folds them into A5 at number 1 and u/b enters with 4, so 2 and 3 vanish. Capacity 4 holds R,
    // A3, R for u/a and u/b; the fifth report, A6, leaves R at number 1 and A6 at number 2, while
    // u/b keeps 4.
    const Case cases[] = {
        {"below the bound every report is kept as it came",
         4,
         {{"u/a", A, 3}, {"u/a", C, 4}, {"u/b", A, 5}},
         {{"u/a", A, 3, 1}, {"u/a", C, 4, 2}, {"u/b", A, 5, 3}},
         {true, true, true}},
        {"full: a change folds into the pending added, keeping its type",
         3,
         {{"u/a", A, 3}, {"u/b", A, 5}, {"u/c", A, 5}, {"u/a", C, 4}},
         {{"u/a", A, 4, 1}, {"u/b", A, 5, 2}, {"u/c", A, 5, 3}},
         {true, true, true, true}},
        {"full: the pending changes of a URL fold into one, freeing room for a new URL",
         3,
         {{"u/a", A, 3}, {"u/a", C, 4}, {"u/a", C, 5}, {"u/b", A, 2}},
         {{"u/a", A, 5, 1}, {"u/b", A, 2, 4}},
         {true, true, true, true}},
        {"full: a removal replaces a pending change",
         3,
         {{"u/b", A, 5}, {"u/a", C, 3}, {"u/c", A, 5}, {"u/a", R, 4}},
         {{"u/b", A, 5, 1}, {"u/a", R, 4, 2}, {"u/c", A, 5, 3}},
         {true, true, true, true}},
        {"full: added after removed keeps the removal, then the addition",
         4,
         {{"u/a", R, 0}, {"u/a", A, 3}, {"u/a", R, 0}, {"u/b", A, 5}, {"u/a", A, 6}},
         {{"u/a", R, 0, 1}, {"u/a", A, 6, 2}, {"u/b", A, 5, 4}},
         {true, true, true, true, true}},
        {"full of other URLs: a new URL is lost, nothing else changes",
         2,
         {{"u/a", A, 3}, {"u/b", A, 3}, {"u/c", A, 3}},
         {{"u/a", A, 3, 1}, {"u/b", A, 3, 2}},
         {true, true, false}},
        {"full, no room to grow: added then removed collapses into the removal",
         2,
         {{"u/a", A, 3}, {"u/b", A, 3}, {"u/a", R, 0}},
         {{"u/a", R, 0, 1}, {"u/b", A, 3, 2}},
         {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new queue, since numbering continues across takes and every expected
        // list counts from 1.
        devmgr_change_queue_t queue{};
        ASSERT_TRUE(devmgr_change_queue_init(&queue, c.capacity));
        for (size_t i = 0; i < c.in.size(); ++i) {
            bool bound = false;
            EXPECT_EQ(devmgr_change_queue_push(&queue, change(c.in[i]), &bound), c.kept[i])
                << "report " << i;
        }
        EXPECT_EQ(take(&queue), c.out);
        devmgr_change_queue_free(&queue);
    }
}

TEST_F(DevmgrChangeQueue, BoundIsReportedOncePerBatchAndSequenceContinues) {
    init(1);
    // Starts as true so that the first EXPECT_FALSE proves the push wrote the flag and did not
    // merely leave it alone.
    bool bound = true;
    ASSERT_TRUE(devmgr_change_queue_push(&q, change({"u/a", A, 3}), &bound));
    EXPECT_FALSE(bound);
    // With capacity 1 the first push already fills the queue. This one has to merge and raises the
    // flag; the next one merges too, but the flag was already given for this batch.
    ASSERT_TRUE(devmgr_change_queue_push(&q, change({"u/a", C, 4}), &bound));
    EXPECT_TRUE(bound);
    ASSERT_TRUE(devmgr_change_queue_push(&q, change({"u/a", C, 5}), &bound));
    EXPECT_FALSE(bound);
    // A join between reports takes its own number.
    EXPECT_EQ(devmgr_change_queue_next_seq(&q), 4u);
    EXPECT_EQ(take(&q), (std::vector<Entry>{{"u/a", A, 5, 1}}));

    // After a take the queue is empty, the bound is reported anew and numbers go on.
    EXPECT_TRUE(take(&q).empty());
    ASSERT_TRUE(devmgr_change_queue_push(&q, change({"u/b", A, 1}), &bound));
    ASSERT_TRUE(devmgr_change_queue_push(&q, change({"u/b", R, 0}), &bound));
    EXPECT_TRUE(bound);
    // The three pushes took 1 to 3 and the join took 4, so the addition of u/b got 5. The removal
    // replaces it in its place and therefore shows 5, not its own 6.
    EXPECT_EQ(take(&q), (std::vector<Entry>{{"u/b", R, 0, 5}}));
}

TEST_F(DevmgrChangeQueue, KeepIfDropsTheReportsOfGoneInstances) {
    init(4);
    // Made-up addresses that serve only as identities: the predicate compares them and never
    // dereferences them.
    platmod_t* kept = reinterpret_cast<platmod_t*>(0x10);
    platmod_t* gone = reinterpret_cast<platmod_t*>(0x20);
    bool bound = false;
    devmgr_change_queue_push(&q, change({"u/a", A, 3}, gone), &bound);
    devmgr_change_queue_push(&q, change({"u/b", A, 3}, kept), &bound);
    devmgr_change_queue_push(&q, change({"u/c", A, 3}, gone), &bound);
    // The lambda captures nothing, so it converts to a plain function pointer; the instance to
    // keep travels through the user argument. The survivor still has number 2, so dropping its
    // neighbours does not renumber it.
    devmgr_change_queue_keep_if(
        &q, [](const platmod_t* instance, void* user) { return instance == user; }, kept);
    EXPECT_EQ(take(&q), (std::vector<Entry>{{"u/b", A, 3, 2}}));
}

TEST(DevmgrChangeQueueInit, RefusesZeroCapacity) {
    devmgr_change_queue_t q{};
    EXPECT_FALSE(devmgr_change_queue_init(&q, 0));
    // Freeing after a refused init has to work as well, which is why the queue is zeroed first.
    devmgr_change_queue_free(&q);
}

}  // namespace

/*
 * Checks the persist_* storage calls against real database files in temporary directories, looking
 * at each result through the API and again through raw SQL on the same file. The fixture opens one
 * manager per test on a fresh config.db, and the standalone tests make their own managers so that
 * they can prepare the file, the allocator or the mount first. Most scenarios follow one path:
 * store a profile, make it active, store a calibration for a device, then read back by device id,
 * because calibration, display and display area lookups depend on the active profile. Handles
 * cloned from one manager share its connection, so each one has to be destroyed before the file is
 * closed.
 */
#include "storage/persist.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage_test_util.h"

namespace {

// Zero-filling first and copying at most size - 1 bytes leaves the id terminated whatever its
// length; a longer id is cut silently, so tests for overlong ids have to build their records
// another way.
persist_profile_t make_profile(const std::string& id, int32_t correction) {
    persist_profile_t p;
    memset(&p, 0, sizeof p);
    strncpy(p.profile_id, id.c_str(), sizeof p.profile_id - 1);
    p.profile_correction = correction;
    return p;
}

// The record borrows the blob's memory, so the caller's string must stay alive until
// persist_calibration_set returns. Such a record must not go to persist_calibration_destroy, which
// is for blobs the manager handed out. Fields not set here stay 0.
persist_calibration_t make_calibration(const std::string& profile, const std::string& device,
                                       std::string_view blob) {
    persist_calibration_t c;
    memset(&c, 0, sizeof c);
    strncpy(c.profile_id, profile.c_str(), sizeof c.profile_id - 1);
    strncpy(c.eye_tracker_id, device.c_str(), sizeof c.eye_tracker_id - 1);
    c.calibration_blob = const_cast<char*>(blob.data());
    c.calibration_blob_size = blob.size();
    return c;
}

// The nine coordinates count up from base in declaration order, which gives each a distinct value
// and exposes swapped columns. With base 10 the fourth, top_right_mm_x, is 13; with base 1 the
// ninth, bottom_left_mm_z, is 9.
persist_display_area_t make_area(const std::string& device, double base) {
    persist_display_area_t a;
    memset(&a, 0, sizeof a);
    strncpy(a.device_id, device.c_str(), sizeof a.device_id - 1);
    double* v = &a.top_left_mm_x;
    for (int i = 0; i < 9; ++i) v[i] = base + i;
    return a;
}

// Collects the callback's records into a vector passed through the user pointer, since a lambda
// with captures would not convert to a plain function pointer. After an error the vector holds
// whatever was delivered before it, so callers that care must look at rc.
std::vector<std::pair<std::string, int32_t>> list_profiles(persist_manager_t* m,
                                                           persist_error_t* rc = nullptr) {
    std::vector<std::pair<std::string, int32_t>> out;
    persist_error_t result = persist_profile_list(
        m,
        [](void* user, persist_profile_t* p) {
            // Building a std::string copies the id, so the entry does not depend on the record
            // after the callback returns.
            static_cast<std::vector<std::pair<std::string, int32_t>>*>(user)->emplace_back(
                p->profile_id, p->profile_correction);
        },
        &out);
    if (rc) *rc = result;
    return out;
}

class PersistTest : public ::testing::Test {
protected:
    // If the assertion in open() fails, GoogleTest skips the test body but still runs TearDown,
    // which then destroys a null m_; that call accepts null.
    void SetUp() override { open(); }
    void TearDown() override { persist_manager_destroy(m_); }
    void open() {
        ASSERT_EQ(persist_manager_create(db_.c_str(), log_.sink(), nullptr, &m_), PERSIST_OK);
    }
    // The old handle goes first, so what is read afterwards comes from the file and not from the
    // earlier connection. Clearing m_ keeps TearDown from destroying the same handle twice if
    // open() fails.
    void reopen() {
        persist_manager_destroy(m_);
        m_ = nullptr;
        open();
    }
    std::string current_id() {
        persist_profile_t p;
        EXPECT_EQ(persist_current_profile_get(m_, &p), PERSIST_OK);
        return p.profile_id;
    }

    // Members are initialised in this order and db_ is built from dir_, so dir_ must stay above
    // it. The log outlives the manager because TearDown destroys the manager before any member
    // goes.
    TempDir dir_;
    std::string db_ = dir_.file("config.db");
    CapturedLog log_;
    persist_manager_t* m_ = nullptr;
};

TEST_F(PersistTest, IsSqlCipherWithTheSixTables) {
    EXPECT_EQ(raw_query(db_, "PRAGMA cipher_version;").size(), 1u);
    // Ordering by rowid lists the tables in the order they were created, so this pins the creation
    // order as well as the names.
    EXPECT_EQ(raw_query(db_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid;"),
              (std::vector<std::string>{"Profiles", "Calibrations", "ActiveProfile",
                                        "EyeTrackersDisplays", "Displays", "Features"}));
}

TEST_F(PersistTest, NewDatabaseGetsDefaultActiveProfile) {
    // A fresh database lists no profile at all, yet the current profile reads as Default with
    // correction 0. The raw query below shows that this is a stored ActiveProfile row and not just
    // an answer made up in memory.
    EXPECT_TRUE(list_profiles(m_).empty());
    persist_profile_t p;
    ASSERT_EQ(persist_current_profile_get(m_, &p), PERSIST_OK);
    EXPECT_STREQ(p.profile_id, "Default");
    EXPECT_EQ(p.profile_correction, 0);
    EXPECT_EQ(raw_query(db_, "SELECT profile_id || '/' || profile_correction FROM ActiveProfile;"),
              std::vector<std::string>{"Default/0"});
}

// Names full of SQL and format metacharacters are data, stored and read back byte for byte.
TEST_F(PersistTest, HostileNamesRoundTripAcrossReopen) {
    // The fifth name has bytes outside ASCII. The last is 127 characters, 128 bytes with its
    // terminator, so a smaller field would cut it in the helpers and the comparisons below would
    // fail.
    const std::vector<std::string> names = {
        "O'Brien",
        "x'); DROP TABLE Profiles; --",
        "\"quoted\" ; DELETE FROM Calibrations",
        "%s%n%x \\ ? ?1 :name @v $v",
        "\xe5\x90\x8d\xe5\x89\x8d",
        std::string(127, 'z'),
    };
    // Each name serves in turn as profile, device and feature name, so it passes through the
    // profile, calibration, display area and feature statements. The index becomes the correction,
    // which lets the listing check that a name kept its own number.
    for (size_t i = 0; i < names.size(); ++i) {
        persist_profile_t p = make_profile(names[i], static_cast<int32_t>(i));
        ASSERT_EQ(persist_profile_set(m_, &p), PERSIST_OK) << names[i];
        ASSERT_EQ(persist_current_profile_set(m_, &p), PERSIST_OK);
        std::string blob = "blob-" + names[i];
        persist_calibration_t c = make_calibration(names[i], names[i], blob);
        ASSERT_EQ(persist_calibration_set(m_, &c), PERSIST_OK);
        persist_display_area_t a = make_area(names[i], 1.0);
        ASSERT_EQ(persist_display_area_set(m_, &a), PERSIST_OK);
        persist_feature_t f;
        memset(&f, 0, sizeof f);
        strncpy(f.name, names[i].c_str(), sizeof f.name - 1);
        f.enabled = 1;
        ASSERT_EQ(persist_feature_set(m_, &f), PERSIST_OK);
    }
    reopen();

    auto listed = list_profiles(m_);
    ASSERT_EQ(listed.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        bool found = false;
        // The listing order is not relied on. Equal sizes plus a match for each of the distinct
        // names also rule out extra or doubled rows.
        for (auto& [id, corr] : listed) found |= id == names[i] && corr == static_cast<int32_t>(i);
        EXPECT_TRUE(found) << names[i];
    }
    EXPECT_EQ(current_id(), names.back());
    // Only the last one is active: its calibration and display area are reachable.
    persist_calibration_t c;
    ASSERT_EQ(persist_current_calibration_get(m_, names.back().c_str(), &c), PERSIST_OK);
    // The blob is compared by its stored size because it is raw bytes and carries no terminator.
    EXPECT_EQ(std::string(static_cast<char*>(c.calibration_blob), c.calibration_blob_size),
              "blob-" + names.back());
    EXPECT_EQ(std::string(c.eye_tracker_id), names.back());
    // The blob belongs to the caller after a successful get and is given back through the manager;
    // the pointer is then null, so a stale use is easy to notice.
    persist_calibration_destroy(m_, &c);
    EXPECT_EQ(c.calibration_blob, nullptr);
    persist_display_area_t a;
    ASSERT_EQ(persist_display_area_get(m_, names.back().c_str(), &a), PERSIST_OK);
    EXPECT_EQ(std::string(a.device_id), names.back());
    EXPECT_DOUBLE_EQ(a.top_left_mm_x, 1.0);
    EXPECT_DOUBLE_EQ(a.bottom_left_mm_z, 9.0);
    for (const auto& name : names) {
        persist_feature_t f;
        ASSERT_EQ(persist_feature_get(m_, name.c_str(), &f), PERSIST_OK) << name;
        EXPECT_EQ(std::string(f.name), name);
        EXPECT_EQ(f.enabled, 1);
    }
    // Six names with one calibration each leave six rows, so the name containing a DELETE on this
    // very table was not run as SQL.
    EXPECT_EQ(raw_query(db_, "SELECT count(*) FROM Calibrations;"), std::vector<std::string>{"6"});
}

TEST_F(PersistTest, CalibrationBelongsToItsProfile) {
    persist_profile_t a = make_profile("A", 0), b = make_profile("B", 0);
    ASSERT_EQ(persist_current_profile_set(m_, &a), PERSIST_OK);
    std::string blob1 = "first", blob2 = "second-longer";
    persist_calibration_t c = make_calibration("A", "dev", blob1);
    ASSERT_EQ(persist_calibration_set(m_, &c), PERSIST_OK);
    persist_display_area_t area = make_area("dev", 10.0);
    ASSERT_EQ(persist_display_area_set(m_, &area), PERSIST_OK);

    ASSERT_EQ(persist_current_profile_set(m_, &b), PERSIST_OK);
    persist_calibration_t got;
    // A known byte pattern in the output record lets the memcmp below show that a failed lookup
    // writes nothing to it, not even zeros.
    memset(&got, 0x5a, sizeof got);
    persist_calibration_t untouched = got;
    EXPECT_EQ(persist_current_calibration_get(m_, "dev", &got), PERSIST_ERROR_NOT_FOUND);
    EXPECT_EQ(memcmp(&got, &untouched, sizeof got), 0);
    persist_display_area_t got_area;
    // The area was stored for this same device, but device dev has no calibration under profile B,
    // so it cannot be reached until A is active again.
    EXPECT_EQ(persist_display_area_get(m_, "dev", &got_area), PERSIST_ERROR_NOT_FOUND);

    ASSERT_EQ(persist_current_profile_set(m_, &a), PERSIST_OK);
    // The active profile went from A to B and back to A, and one row is left: setting it replaces
    // the previous row instead of adding to it.
    EXPECT_EQ(raw_query(db_, "SELECT count(*) FROM ActiveProfile;"), std::vector<std::string>{"1"});
    c = make_calibration("A", "dev", blob2);  // same profile, device and display 0: replaces
    ASSERT_EQ(persist_calibration_set(m_, &c), PERSIST_OK);
    ASSERT_EQ(persist_current_calibration_get(m_, "dev", &got), PERSIST_OK);
    EXPECT_EQ(std::string(static_cast<char*>(got.calibration_blob), got.calibration_blob_size),
              blob2);
    persist_calibration_destroy(m_, &got);
    EXPECT_EQ(raw_query(db_, "SELECT count(*) FROM Calibrations;"), std::vector<std::string>{"1"});
    EXPECT_EQ(persist_display_area_get(m_, "dev", &got_area), PERSIST_OK);
    // The area was made with base 10 and this is its fourth value, 10 + 3 = 13.
    EXPECT_DOUBLE_EQ(got_area.top_right_mm_x, 13.0);
    EXPECT_EQ(persist_current_calibration_get(m_, "other", &got), PERSIST_ERROR_NOT_FOUND);
}

TEST_F(PersistTest, EmptyBlobReadsAsNotFound) {
    persist_profile_t a = make_profile("A", 0);
    ASSERT_EQ(persist_current_profile_set(m_, &a), PERSIST_OK);
    persist_calibration_t c = make_calibration("A", "dev", "");
    // A null pointer is accepted as long as the size is 0. The row is stored, but the lookup then
    // answers as if there were no calibration.
    c.calibration_blob = nullptr;
    ASSERT_EQ(persist_calibration_set(m_, &c), PERSIST_OK);
    persist_calibration_t got;
    EXPECT_EQ(persist_current_calibration_get(m_, "dev", &got), PERSIST_ERROR_NOT_FOUND);
    // A missing blob pointer with a size is refused instead of read.
    c.calibration_blob_size = 4;
    // The manager is valid here: PERSIST_ERROR_NO_MANAGER is also the answer for unusable
    // arguments, so callers cannot take it to mean just a missing handle.
    EXPECT_EQ(persist_calibration_set(m_, &c), PERSIST_ERROR_NO_MANAGER);
}

// The Calibrations device column has numeric affinity; all-digit serials must stay distinct
// and come back as written.
TEST_F(PersistTest, NumericLookingDeviceIdsStayText) {
    persist_profile_t a = make_profile("A", 0);
    ASSERT_EQ(persist_current_profile_set(m_, &a), PERSIST_OK);
    // As numbers, 00123 and 123 would be the same key and 1e5 would turn into 100000. The last two
    // exceed a 64-bit integer and would round to one double, so their rows would merge.
    const std::vector<std::string> ids = {"00123", "123", "1e5", "12345678901234567890",
                                          "12345678901234567891"};
    for (const auto& id : ids) {
        std::string blob = "cal-" + id;
        persist_calibration_t c = make_calibration("A", id, blob);
        ASSERT_EQ(persist_calibration_set(m_, &c), PERSIST_OK);
        persist_display_area_t area = make_area(id, 0);
        ASSERT_EQ(persist_display_area_set(m_, &area), PERSIST_OK);
    }
    reopen();
    for (const auto& id : ids) {
        persist_calibration_t got;
        // If two ids shared a key, the later store would have replaced the earlier one. The blob
        // carries its own id, so the mix-up would show up here as the wrong text.
        ASSERT_EQ(persist_current_calibration_get(m_, id.c_str(), &got), PERSIST_OK) << id;
        EXPECT_EQ(std::string(got.eye_tracker_id), id);
        EXPECT_EQ(std::string(static_cast<char*>(got.calibration_blob), got.calibration_blob_size),
                  "cal-" + id);
        persist_calibration_destroy(m_, &got);
        persist_display_area_t area;
        EXPECT_EQ(persist_display_area_get(m_, id.c_str(), &area), PERSIST_OK) << id;
    }
}

TEST_F(PersistTest, ProfileClearRemovesProfileActiveRowAndCalibrations) {
    persist_profile_t a = make_profile("A", 1), b = make_profile("B", 2);
    ASSERT_EQ(persist_profile_set(m_, &a), PERSIST_OK);
    ASSERT_EQ(persist_profile_set(m_, &b), PERSIST_OK);
    // Both calibrations use the same device, so the profile is what tells them apart; a clear that
    // matched on the device would also remove B's row.
    persist_calibration_t ca = make_calibration("A", "dev", "a"),
                          cb = make_calibration("B", "dev", "b");
    ASSERT_EQ(persist_calibration_set(m_, &ca), PERSIST_OK);
    ASSERT_EQ(persist_calibration_set(m_, &cb), PERSIST_OK);
    ASSERT_EQ(persist_current_profile_set(m_, &a), PERSIST_OK);

    ASSERT_EQ(persist_profile_clear(m_, &a), PERSIST_OK);
    EXPECT_EQ(list_profiles(m_), (std::vector<std::pair<std::string, int32_t>>{{"B", 2}}));
    // The table is read directly before current_id is called, to show that the row itself is gone.
    // The Default reported afterwards is the fallback for an empty table.
    EXPECT_TRUE(raw_query(db_, "SELECT profile_id FROM ActiveProfile;").empty());
    EXPECT_EQ(raw_query(db_, "SELECT profile_id FROM Calibrations;"),
              std::vector<std::string>{"B"});
    EXPECT_EQ(current_id(), "Default");
}

TEST_F(PersistTest, OverlongStoredTextIsRefused) {
    std::string longer(200, 'q');
    // The rows go in through raw SQL because make_profile would cut the 200 characters to fit the
    // field. They stand for a file whose text is too long for the record.
    ASSERT_EQ(raw_exec(db_, "INSERT INTO Profiles VALUES ('" + longer +
                                "', 0);"
                                "INSERT INTO ActiveProfile VALUES ('" +
                                longer + "', 0);"),
              SQLITE_OK);
    persist_error_t rc;
    list_profiles(m_, &rc);
    // The listing ends with an error instead of delivering a shortened id, which could be mistaken
    // for another profile's.
    EXPECT_EQ(rc, PERSIST_ERROR_STATEMENT);
    EXPECT_TRUE(log_.contains("Failed to step"));
    // An unreadable active row falls back to the default.
    EXPECT_EQ(current_id(), "Default");

    // A record field without its terminator is never read past or stored.
    persist_profile_t p;
    // The whole field is filled, leaving no terminator; the set calls must notice that within the
    // field's own size.
    memset(p.profile_id, 'x', sizeof p.profile_id);
    p.profile_correction = 0;
    EXPECT_EQ(persist_profile_set(m_, &p), PERSIST_ERROR_NO_MANAGER);
    EXPECT_EQ(persist_current_profile_set(m_, &p), PERSIST_ERROR_NO_MANAGER);
    persist_calibration_t got;
    // An overlong device id in a query is not an argument error. It simply matches nothing.
    EXPECT_EQ(persist_current_calibration_get(m_, longer.c_str(), &got), PERSIST_ERROR_NOT_FOUND);
}

TEST_F(PersistTest, DisplayAndFeatureRecords) {
    persist_display_t d;
    memset(&d, 0, sizeof d);
    strcpy(d.device_id, "dev");
    d.width = 1920;
    d.height = 1080;
    d.offset_mm = 2.5;
    ASSERT_EQ(persist_display_set(m_, &d), PERSIST_OK);
    persist_display_t got;
    // Found only with a calibration of the active profile on that display.
    EXPECT_EQ(persist_display_get(m_, "dev", &got), PERSIST_ERROR_NOT_FOUND);
    persist_profile_t a = make_profile("A", 0);
    ASSERT_EQ(persist_current_profile_set(m_, &a), PERSIST_OK);
    persist_calibration_t c = make_calibration("A", "dev", "x");
    // Both records are zero-filled, so they agree on display 0, and the active profile is A. With
    // this calibration in place the display stored earlier becomes reachable without being stored
    // again.
    ASSERT_EQ(persist_calibration_set(m_, &c), PERSIST_OK);
    ASSERT_EQ(persist_display_get(m_, "dev", &got), PERSIST_OK);
    EXPECT_STREQ(got.device_id, "dev");
    EXPECT_EQ(got.width, 1920);
    EXPECT_EQ(got.height, 1080);
    EXPECT_DOUBLE_EQ(got.offset_mm, 2.5);

    persist_feature_t f;
    EXPECT_EQ(persist_feature_get(m_, "none", &f), PERSIST_ERROR_NOT_FOUND);
    // The row holds 7 and is read as 1: any caller may compare enabled with 1, whatever nonzero
    // number the table contains.
    ASSERT_EQ(raw_exec(db_, "INSERT INTO Features VALUES ('seven', 7);"), SQLITE_OK);
    ASSERT_EQ(persist_feature_get(m_, "seven", &f), PERSIST_OK);
    EXPECT_EQ(f.enabled, 1);
}

TEST_F(PersistTest, NullArgumentsAreRefused) {
    // The profile is a valid one, so the refusal further down can only come from the null manager
    // passed with it.
    persist_profile_t p = make_profile("A", 0);
    persist_calibration_t c;
    persist_display_area_t a;
    persist_manager_t* out = nullptr;
    EXPECT_EQ(persist_manager_create(nullptr, log_.sink(), nullptr, &out),
              PERSIST_ERROR_NO_MANAGER);
    EXPECT_EQ(persist_manager_clone(nullptr, &out), PERSIST_ERROR_NO_MANAGER);
    EXPECT_EQ(persist_profile_set(nullptr, &p), PERSIST_ERROR_NO_MANAGER);
    EXPECT_EQ(persist_profile_set(m_, nullptr), PERSIST_ERROR_NO_MANAGER);
    EXPECT_EQ(persist_profile_list(
                  nullptr, [](void*, persist_profile_t*) {}, nullptr),
              PERSIST_ERROR_NO_MANAGER);
    EXPECT_EQ(persist_current_profile_get(nullptr, &p), PERSIST_ERROR_NO_MANAGER);
    EXPECT_EQ(persist_current_calibration_get(m_, nullptr, &c), PERSIST_ERROR_NO_MANAGER);
    EXPECT_EQ(persist_display_area_get(nullptr, "x", &a), PERSIST_ERROR_NO_MANAGER);
    // Neither destroy call returns a result, so passing means getting through them without a
    // crash.
    persist_manager_destroy(nullptr);
    persist_calibration_destroy(m_, nullptr);
}

TEST(PersistOpen, UnopenableDatabasesFail) {
    TempDir dir;
    std::string garbage = dir.file("garbage.db");
    {
        std::ofstream out(garbage, std::ios::binary);
        // SQLite does not read a file's header until the first statement needs it, so opening this
        // one can seem to work at first. Creation still has to report an open error for it.
        out << std::string(4096, 'Z');
    }
    std::string as_directory = dir.file("adir");
    ASSERT_EQ(mkdir(as_directory.c_str(), 0700), 0);
    for (const std::string& path : {dir.file("missing/config.db"), as_directory, garbage}) {
        CapturedLog log;
        // This marker is never dereferenced. It tells a failed create that leaves the output alone
        // from one that sets it to null.
        persist_manager_t* m = reinterpret_cast<persist_manager_t*>(0x1);
        EXPECT_EQ(persist_manager_create(path.c_str(), log.sink(), nullptr, &m), PERSIST_ERROR_OPEN)
            << path;
        EXPECT_EQ(m, reinterpret_cast<persist_manager_t*>(0x1));
        EXPECT_TRUE(log.contains("Cannot open database: ")) << path;
        // A failed open must also close whatever it had opened, or repeated attempts would use up
        // the process's descriptors.
        EXPECT_EQ(open_descriptors(path), 0);
    }
}

// A database damaged while open: every operation reports a failure, none reports success.
TEST_F(PersistTest, DamagedDatabaseFailsEveryOperation) {
    persist_profile_t a = make_profile("A", 0);
    ASSERT_EQ(persist_profile_set(m_, &a), PERSIST_OK);
    ASSERT_EQ(persist_current_profile_set(m_, &a), PERSIST_OK);
    {
        // Opening for both input and output keeps the file's length and identity, so the manager's
        // open descriptor sees the damage. The write covers the first 4096 bytes, header included,
        // and the end of the block flushes it before the calls below.
        std::fstream out(db_, std::ios::in | std::ios::out | std::ios::binary);
        out << std::string(4096, 'Z');
    }
    persist_error_t rc;
    list_profiles(m_, &rc);
    // The checks ask for anything but success, because which error appears depends on where SQLite
    // first meets the damage.
    EXPECT_NE(rc, PERSIST_OK);
    persist_profile_t got;
    EXPECT_NE(persist_current_profile_get(m_, &got), PERSIST_OK);
    EXPECT_NE(persist_profile_set(m_, &a), PERSIST_OK);
    EXPECT_NE(persist_current_profile_set(m_, &a), PERSIST_OK);
    EXPECT_NE(persist_profile_clear(m_, &a), PERSIST_OK);
    persist_calibration_t c = make_calibration("A", "dev", "x");
    EXPECT_NE(persist_calibration_set(m_, &c), PERSIST_OK);
    EXPECT_NE(persist_current_calibration_get(m_, "dev", &c), PERSIST_OK);
    EXPECT_TRUE(log_.contains("Failed to execute statement: "));
}

TEST(PersistHandles, LastDestroyClosesTheDatabaseInAnyOrder) {
    // The handle from create goes first, last or in the middle, so the connection cannot be tied
    // to the lifetime of that one handle.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
    for (const auto& order : orders) {
        TempDir dir;
        std::string db = dir.file("config.db");
        CapturedLog log;
        persist_manager_t* handles[3] = {};
        ASSERT_EQ(persist_manager_create(db.c_str(), log.sink(), nullptr, &handles[0]), PERSIST_OK);
        ASSERT_EQ(persist_manager_clone(handles[0], &handles[1]), PERSIST_OK);
        // This clones a clone, so sharing has to reach the same connection through any handle; the
        // single descriptor below confirms it.
        ASSERT_EQ(persist_manager_clone(handles[1], &handles[2]), PERSIST_OK);
        EXPECT_EQ(open_descriptors(db), 1);
        for (size_t i = 0; i < order.size(); ++i) {
            persist_manager_destroy(handles[order[i]]);
            handles[order[i]] = nullptr;
            if (i + 1 < order.size()) {
                // The remaining handles still work on the shared connection.
                persist_manager_t* alive = handles[order[i + 1]];
                // The handle due to be destroyed next does the writing. This runs for i = 0 and i
                // = 1 and not after the last destroy, which gives the two profiles counted at the
                // end.
                persist_profile_t p = make_profile("after-" + std::to_string(i), 0);
                EXPECT_EQ(persist_profile_set(alive, &p), PERSIST_OK);
                EXPECT_EQ(open_descriptors(db), 1);
            }
        }
        EXPECT_EQ(open_descriptors(db), 0);
        EXPECT_EQ(raw_query(db, "SELECT count(*) FROM Profiles;"), std::vector<std::string>{"2"});
    }
}

// Counts blocks that have been handed out and not yet released, so a leak leaves live above its
// baseline. It must outlive each manager made from its record, because the record carries its
// address.
struct CountingAlloc {
    std::atomic<int> live{0};
    std::atomic<int> fail_after{-1};  // allocations left before failing; -1 never
    static void* allocate(void* context, size_t size) {
        auto* self = static_cast<CountingAlloc*>(context);
        // With fail_after at 2, two calls succeed while it drops to 1 and then 0, and later calls
        // get null until it is set again. At -1 neither branch applies. The test comes before the
        // count, so a refused request never adds to live.
        if (self->fail_after.load() == 0) return nullptr;
        if (self->fail_after.load() > 0) --self->fail_after;
        ++self->live;
        return malloc(size);
    }
    static void release(void* context, void* block) {
        --static_cast<CountingAlloc*>(context)->live;
        free(block);
    }
    persist_custom_alloc_t record() { return {this, allocate, release}; }
};

TEST(PersistAlloc, HandlesAndBlobsUseTheCallersAllocator) {
    TempDir dir;
    std::string db = dir.file("config.db");
    CapturedLog log;
    CountingAlloc alloc;
    persist_custom_alloc_t record = alloc.record();
    persist_manager_t* m = nullptr;
    ASSERT_EQ(persist_manager_create(db.c_str(), log.sink(), &record, &m), PERSIST_OK);
    persist_manager_t* clone = nullptr;
    ASSERT_EQ(persist_manager_clone(m, &clone), PERSIST_OK);
    // The baseline is taken with both handles alive. The number of blocks a handle needs is left
    // open, and later checks compare against this value.
    int handles = alloc.live.load();
    EXPECT_GT(handles, 0);

    persist_profile_t a = make_profile("A", 0);
    ASSERT_EQ(persist_current_profile_set(m, &a), PERSIST_OK);
    persist_calibration_t c = make_calibration("A", "dev", "blob");
    ASSERT_EQ(persist_calibration_set(m, &c), PERSIST_OK);
    persist_calibration_t got;
    ASSERT_EQ(persist_current_calibration_get(clone, "dev", &got), PERSIST_OK);
    // A calibration read adds exactly one block, the blob, which the destroy call gives back to
    // the same allocator.
    EXPECT_EQ(alloc.live.load(), handles + 1);
    persist_calibration_destroy(clone, &got);
    EXPECT_EQ(alloc.live.load(), handles);

    // No memory for the blob or for a clone: a failure, with nothing leaked.
    alloc.fail_after = 0;
    // Running out of memory gives the same answer as a missing calibration, so a caller cannot
    // tell the two apart from the code alone.
    EXPECT_EQ(persist_current_calibration_get(m, "dev", &got), PERSIST_ERROR_NOT_FOUND);
    persist_manager_t* failed = nullptr;
    EXPECT_NE(persist_manager_clone(m, &failed), PERSIST_OK);
    EXPECT_EQ(failed, nullptr);
    alloc.fail_after = -1;

    // The clone outlives the handle it came from, so shared state has to remain until the second
    // destroy. The count reaches 0 after that.
    persist_manager_destroy(m);
    persist_manager_destroy(clone);
    EXPECT_EQ(alloc.live.load(), 0);
    EXPECT_EQ(open_descriptors(db), 0);
}

TEST(PersistThreads, ConcurrentHandlesSerialise) {
    TempDir dir;
    std::string db = dir.file("config.db");
    CapturedLog log;
    persist_manager_t* m = nullptr;
    ASSERT_EQ(persist_manager_create(db.c_str(), log.sink(), nullptr, &m), PERSIST_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        persist_manager_t* clone = nullptr;
        ASSERT_EQ(persist_manager_clone(m, &clone), PERSIST_OK);
        // The clone is made on the main thread and passed by value, so each thread owns one handle
        // and destroys it itself. Failures are counted in an atomic because a fatal assertion
        // inside the lambda would only leave the lambda.
        threads.emplace_back([clone, t, &failures] {
            for (int i = 0; i < 25; ++i) {
                persist_profile_t p =
                    make_profile("t" + std::to_string(t) + "-" + std::to_string(i), i);
                persist_profile_t got;
                if (persist_profile_set(clone, &p) != PERSIST_OK) ++failures;
                if (persist_current_profile_set(clone, &p) != PERSIST_OK) ++failures;
                // Just the result code is checked, since another thread may have switched the
                // active profile between the set and this get.
                if (persist_current_profile_get(clone, &got) != PERSIST_OK) ++failures;
            }
            persist_manager_destroy(clone);
        });
    }
    // The joins must come before the reads, which need finished writes, and before failures goes
    // out of scope, since the threads hold a reference to it.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Four threads store 25 ids each, t0-0 to t3-24, with no id repeated, so a lost write would
    // make the count fall below 100.
    EXPECT_EQ(list_profiles(m).size(), 100u);
    // Replacing the active row must look like one step to the other threads; interleaved switches
    // could otherwise leave several rows or none.
    EXPECT_EQ(raw_query(db, "SELECT count(*) FROM ActiveProfile;"), std::vector<std::string>{"1"});
    persist_manager_destroy(m);
}

}  // namespace

namespace {

// Runs statements with text-bound parameters on a database opened without the manager, the
// way a file from an earlier engine was written.
void write_raw(const std::string& path, const char* sql,
               const std::vector<std::vector<std::string>>& rows = {{}}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The default argument is one row with no values, so a statement without parameters still runs
    // once. An empty list would run nothing.
    for (const auto& row : rows) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
        for (size_t i = 0; i < row.size(); ++i) {
            // SQLite numbers parameters from 1, hence i + 1. Binding as text leaves any conversion
            // to the column's affinity, which is what the all-digit id below is meant to meet.
            sqlite3_bind_text(stmt, int(i + 1), row[i].c_str(), -1, SQLITE_TRANSIENT);
        }
        int rc = sqlite3_step(stmt);
        EXPECT_TRUE(rc == SQLITE_DONE || rc == SQLITE_ROW) << sqlite3_errmsg(db);
        // The statement has to be finalized before the close below, as sqlite3_close refuses while
        // one is still open.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

}  // namespace

// A database made with the original schema text (eye_tracker_id declared "STRING", numeric
// affinity) and text-bound device ids, one of them all digits: it opens, reads back as
// written, and a new store for a known device replaces its row instead of adding one.
TEST(PersistCompatibility, FileWithTheOriginalSchemaAndTextIds) {
    TempDir dir;
    const std::string db = dir.file("config.db");
    // Four of the six tables are made here; EyeTrackersDisplays and Features are absent, so the
    // manager also has to accept a file without them.
    write_raw(db,
              "CREATE TABLE IF NOT EXISTS Profiles (profile_id TEXT NOT NULL, profile_correction "
              "INTEGER NULL NOT NULL, PRIMARY KEY(profile_id, profile_correction));");
    write_raw(db,
              "CREATE TABLE IF NOT EXISTS Calibrations (profile_id TEXT NOT NULL, "
              "profile_correction INTEGER NOT NULL, eye_tracker_id STRING NOT NULL, display_id "
              "INTEGER NOT NULL, calibration_blob BLOB NOT NULL, PRIMARY KEY(profile_id, "
              "eye_tracker_id, display_id));");
    write_raw(db,
              "CREATE TABLE IF NOT EXISTS ActiveProfile (profile_id TEXT NULL, profile_correction "
              "INTEGER NULL);");
    write_raw(db,
              "CREATE TABLE IF NOT EXISTS Displays (device_id TEXT PRIMARY KEY NOT NULL, "
              "top_left_mm_x REAL NOT NULL, top_left_mm_y REAL NOT NULL, top_left_mm_z REAL NOT "
              "NULL, top_right_mm_x REAL NOT NULL, top_right_mm_y REAL NOT NULL, top_right_mm_z "
              "REAL NOT NULL, bottom_left_mm_x REAL NOT NULL, bottom_left_mm_y REAL NOT NULL, "
              "bottom_left_mm_z REAL NOT NULL);");
    write_raw(db, "INSERT INTO Profiles VALUES (?, 0);", {{"Home"}});
    write_raw(db, "INSERT INTO ActiveProfile VALUES (?, 0);", {{"Home"}});
    // In the STRING column KV5-0042 remains text while 40012345 is converted to an integer, so the
    // two rows cover both storage forms. The cast keeps the payload a blob although it is bound as
    // text.
    write_raw(db, "INSERT OR REPLACE INTO Calibrations VALUES (?, 0, ?, 0, CAST(? AS BLOB));",
              {{"Home", "KV5-0042", "cal-named"}, {"Home", "40012345", "cal-digits"}});
    write_raw(db,
              "INSERT OR REPLACE INTO Displays VALUES (?, 1, 2, 3, 4, 5, 6, 7, 8, CAST(? AS "
              "REAL));",
              {{"KV5-0042", "9"}, {"40012345", "19"}});

    CapturedLog log;
    persist_manager_t* m = nullptr;
    ASSERT_EQ(persist_manager_create(db.c_str(), log.sink(), nullptr, &m), PERSIST_OK);
    const std::vector<std::pair<std::string, std::string>> stored = {{"KV5-0042", "cal-named"},
                                                                     {"40012345", "cal-digits"}};
    for (const auto& [id, blob] : stored) {
        persist_calibration_t got;
        ASSERT_EQ(persist_current_calibration_get(m, id.c_str(), &got), PERSIST_OK) << id;
        // The id has to come back as the text that was asked for, even where the column holds an
        // integer.
        EXPECT_EQ(std::string(got.eye_tracker_id), id);
        EXPECT_STREQ(got.profile_id, "Home");
        EXPECT_EQ(std::string(static_cast<char*>(got.calibration_blob), got.calibration_blob_size),
                  blob);
        persist_calibration_destroy(m, &got);
        persist_display_area_t area;
        ASSERT_EQ(persist_display_area_get(m, id.c_str(), &area), PERSIST_OK) << id;
        EXPECT_EQ(area.top_left_mm_x, 1.0);
    }
    persist_calibration_t c = make_calibration("Home", "40012345", "cal-new");
    // Profile, device and display 0 match an existing key. If the new id were stored in a form
    // that did not match the old row, the count below would be 3 instead of 2.
    ASSERT_EQ(persist_calibration_set(m, &c), PERSIST_OK);
    persist_manager_destroy(m);
    EXPECT_EQ(raw_query(db, "SELECT count(*) FROM Calibrations;"), std::vector<std::string>{"2"});
    // The column's numeric affinity also applies to the quoted literal in this comparison, so the
    // text finds a row stored as an integer.
    EXPECT_EQ(raw_query(db,
                        "SELECT CAST(calibration_blob AS TEXT) FROM Calibrations WHERE "
                        "eye_tracker_id = '40012345';"),
              std::vector<std::string>{"cal-new"});
}

// A file this engine creates keeps device ids as text and is private to the engine's user,
// whatever the umask.
TEST(PersistCompatibility, NewFileIsOwnerOnlyWithTextIds) {
    TempDir dir;
    const std::string db = dir.file("config.db");
    // With a mask of 0 nothing is stripped from the mode the engine asks for, so the 0600 below is
    // the engine's own doing. The mask belongs to the whole process and is put back after the
    // create.
    mode_t old_mask = umask(0);
    CapturedLog log;
    persist_manager_t* m = nullptr;
    ASSERT_EQ(persist_manager_create(db.c_str(), log.sink(), nullptr, &m), PERSIST_OK);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    persist_profile_t p = make_profile("P", 0);
    ASSERT_EQ(persist_current_profile_set(m, &p), PERSIST_OK);
    persist_calibration_t c = make_calibration("P", "00123", "x");
    ASSERT_EQ(persist_calibration_set(m, &c), PERSIST_OK);
    persist_manager_destroy(m);
    // Both halves matter: typeof shows the storage class, and the leading zeros would be lost if
    // the id had passed through a number.
    EXPECT_EQ(raw_query(db,
                        "SELECT typeof(eye_tracker_id) || ':' || eye_tracker_id FROM "
                        "Calibrations;"),
              std::vector<std::string>{"text:00123"});
}

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so callers pair
// this with exists() to tell the two apart.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the name itself, so a dangling link counts as existing; stat would follow it and
// report nothing there.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Creates the file (as another program would) and runs the SQL on it.
bool make_db(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    // The close also runs after a failed open, because SQLite usually returns a handle in that
    // case too, and it accepts null.
    sqlite3_close(db);
    return ok;
}

// Returns 0 when the file cannot be examined, which can never equal the 0600 that the tests
// expect.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

// Names planted where the database belongs: a link (dangling or to another database, also as
// the journal) or another user's file. Each is refused with the reason, nothing is created or
// written through it, and the line names the path.
TEST(PersistOpen, PlantedLinksAndForeignFilesAreRefused) {
    // Each case sets up one planted name and gives the fragment that the refusal must contain, so
    // being refused for some other reason does not pass.
    struct Case {
        const char* name;
        std::function<bool(const TempDir&)> plant;  // false: cannot be set up here
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"dangling link",
         [](const TempDir& d) {
             // The target is never made, so opening through the link would create target.db, and
             // the existence check afterwards would catch that.
             return symlink(d.file("target.db").c_str(), d.file("config.db").c_str()) == 0;
         },
         "the file is a symbolic link"},
        {"link to another database",
         [](const TempDir& d) {
             return make_db(d.file("target.db"), "CREATE TABLE Theirs (x);") &&
                    symlink(d.file("target.db").c_str(), d.file("config.db").c_str()) == 0;
         },
         "the file is a symbolic link"},
        {"another user's file",
         [](const TempDir& d) {
             // The database is made first, while the test still owns it. Giving it to another user
             // id needs privileges, and this case cannot be set up without them.
             return make_db(d.file("config.db"), "CREATE TABLE Theirs (x);") &&
                    chown(d.file("config.db").c_str(), geteuid() + 4242, getegid()) == 0;
         },
         "the file belongs to user"},
        {"journal linked elsewhere",
         [](const TempDir& d) {
             // The database itself is an ordinary file and just the journal name is a link. The
             // link comes second because SQLite uses that same journal name while it creates the
             // table.
             return make_db(d.file("config.db"), "CREATE TABLE Mine (x);") &&
                    symlink(d.file("target.db").c_str(), d.file("config.db-journal").c_str()) == 0;
         },
         "its journal is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.plant(dir)) {
            // A case that cannot be set up counts as a failure rather than passing unnoticed, and
            // the loop goes on so the other cases still run.
            ADD_FAILURE() << "cannot plant (needs to own the directory, and root for chown)";
            continue;
        }
        const std::string target = dir.file("target.db");
        // The target's content and existence are recorded before the open. In the cases without a
        // target the text is empty and the flag false, so the later checks then mean that nothing
        // was created.
        const std::string before = file_bytes(target);
        const bool had_target = exists(target);
        CapturedLog log;
        persist_manager_t* m = nullptr;
        char reason[256];
        EXPECT_EQ(persist_manager_open(dir.file("config.db").c_str(), log.sink(), nullptr, &m,
                                       reason, sizeof reason),
                  PERSIST_ERROR_OPEN);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
        EXPECT_TRUE(log.contains("Cannot open database: "));
        EXPECT_TRUE(log.contains(dir.file("config.db")));
        EXPECT_EQ(exists(target), had_target);
        EXPECT_EQ(file_bytes(target), before);
    }
}

// A file written before the engine kept its database private: it and its journal become
// owner-only, and what it holds still reads.
TEST(PersistOpen, ExistingFileAndJournalBecomeOwnerOnly) {
    TempDir dir;
    const std::string db = dir.file("config.db");
    ASSERT_TRUE(make_db(db,
                        "CREATE TABLE ActiveProfile (profile_id TEXT NULL, profile_correction "
                        "INTEGER NULL); INSERT INTO ActiveProfile VALUES ('Kept', 3);"));
    { std::ofstream journal(db + "-journal"); }  // empty: no transaction to roll back
    // The modes are set explicitly, so the test starts from 0644 whatever umask it runs under.
    ASSERT_EQ(chmod(db.c_str(), 0644), 0);
    ASSERT_EQ(chmod((db + "-journal").c_str(), 0644), 0);
    CapturedLog log;
    persist_manager_t* m = nullptr;
    ASSERT_EQ(persist_manager_create(db.c_str(), log.sink(), nullptr, &m), PERSIST_OK);
    EXPECT_EQ(mode_of(db), 0600u);
    // Opening may remove the leftover journal, which is fine; its mode matters only if the file is
    // still there.
    if (exists(db + "-journal")) {
        EXPECT_EQ(mode_of(db + "-journal"), 0600u);
    }
    persist_profile_t current;
    ASSERT_EQ(persist_current_profile_get(m, &current), PERSIST_OK);
    EXPECT_STREQ(current.profile_id, "Kept");
    EXPECT_EQ(persist_manager_check_writable(m), PERSIST_OK);
    persist_manager_destroy(m);
    EXPECT_FALSE(log.contains("cannot be written"));
}

namespace {

// A mount namespace of this test process's own, so that the test may mount over its temporary
// directory; false where that is not allowed.
bool private_mounts(std::string* why) {
    // This moves the process for the rest of its life and usually needs privileges. On failure
    // errno is put into the text for the skip message.
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    // A new namespace can inherit shared propagation, which would pass the test's mounts on to the
    // rest of the system. Making the whole tree private stops that, so it must come before the
    // first mount.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("making mounts private: ") + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Storage that cannot take a write: a full disk (a small tmpfs) and a read-only mount. Every
// write answers 5 with SQLite's message and the path in the log, reads keep working, and once
// space returns what was committed before is there and writes work again.
TEST(PersistWrites, FullAndReadOnlyStorageReportEveryFailedWrite) {
    std::string why;
    if (!private_mounts(&why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    TempDir dir;
    ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0)
        << strerror(errno);
    const std::string db = dir.file("config.db");
    CapturedLog log;
    persist_manager_t* m = nullptr;
    ASSERT_EQ(persist_manager_create(db.c_str(), log.sink(), nullptr, &m), PERSIST_OK);
    // This profile is committed while there is still room. It is the known state that reads must
    // keep returning through the full disk.
    persist_profile_t kept = make_profile("Kept", 1);
    ASSERT_EQ(persist_current_profile_set(m, &kept), PERSIST_OK);
    ASSERT_EQ(persist_profile_set(m, &kept), PERSIST_OK);

    // Fill the disk.
    const std::string filler = dir.file("filler");
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        // At most 1024 blocks of 4096 bytes are written, 4 MiB against a 256 KiB disk, so space
        // runs out long before the loop does. Flushing each block makes the stream fail at that
        // point, which ends the loop.
        for (int i = 0; i < 1024 && out; ++i) out << block << std::flush;
    }
    persist_profile_t other = make_profile("Other", 0);
    const std::string blob(8192, 'c');
    persist_calibration_t c = make_calibration("Kept", "dev", blob);
    persist_display_area_t a = make_area("dev", 1);
    EXPECT_EQ(persist_profile_set(m, &other), PERSIST_ERROR_WRITE);
    EXPECT_EQ(persist_current_profile_set(m, &other), PERSIST_ERROR_WRITE);
    EXPECT_EQ(persist_calibration_set(m, &c), PERSIST_ERROR_WRITE);
    EXPECT_EQ(persist_display_area_set(m, &a), PERSIST_ERROR_WRITE);
    EXPECT_EQ(persist_manager_check_writable(m), PERSIST_ERROR_WRITE);
    EXPECT_TRUE(log.contains("database or disk is full (database '" + db + "')"));
    // Kept is still listed and Other is not, so the failed write left no trace and the connection
    // can still read.
    EXPECT_EQ(list_profiles(m), (std::vector<std::pair<std::string, int32_t>>{{"Kept", 1}}));

    // Space returns.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    persist_profile_t current;
    ASSERT_EQ(persist_current_profile_get(m, &current), PERSIST_OK);
    EXPECT_STREQ(current.profile_id, "Kept");
    // The same handle works again once space is back; no reopen is needed after a failed write.
    EXPECT_EQ(persist_calibration_set(m, &c), PERSIST_OK);
    persist_manager_destroy(m);

    // Read-only: the file opens, reads, and every write fails.
    ASSERT_EQ(mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(
        mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    CapturedLog ro_log;
    // Opening succeeds although nothing can be written, so callers have to use
    // persist_manager_check_writable to learn of it early.
    ASSERT_EQ(persist_manager_create(db.c_str(), ro_log.sink(), nullptr, &m), PERSIST_OK);
    EXPECT_EQ(persist_manager_check_writable(m), PERSIST_ERROR_WRITE);
    EXPECT_TRUE(ro_log.contains("The database '" + db + "' opens but cannot be written"));
    EXPECT_EQ(persist_profile_set(m, &other), PERSIST_ERROR_WRITE);
    EXPECT_EQ(persist_calibration_set(m, &c), PERSIST_ERROR_WRITE);
    EXPECT_TRUE(ro_log.contains("attempt to write a readonly database (database '" + db + "')"));
    persist_calibration_t got;
    ASSERT_EQ(persist_current_calibration_get(m, "dev", &got), PERSIST_OK);
    // These are the 8192 bytes stored after space returned, read through a new manager on the
    // read-only mount.
    EXPECT_EQ(got.calibration_blob_size, 8192u);
    persist_calibration_destroy(m, &got);
    persist_manager_destroy(m);
    // Two mounts are stacked on this path, the bind mount over the tmpfs, so it takes two calls to
    // uncover the original directory before dir is destroyed.
    umount2(dir.path().c_str(), MNT_DETACH);
    umount2(dir.path().c_str(), MNT_DETACH);
}

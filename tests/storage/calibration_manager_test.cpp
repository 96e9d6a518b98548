// Calibration manager with its own instances of a real, signed module (the fake platform
// module installed under the kv5 and ruk file names), loaded through the engine's loader and
// signature check, over a real database.
#include "storage/calibration_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_module_control.h"
#include "storage_test_util.h"

namespace {

// Binary on both ends, so the copied module keeps the exact bytes its signature was made for.
void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// Polls until the condition holds; the deadline only bounds a failure.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return condition();
}

// Entry points into one loaded module instance. They are null until open_manager binds them, and
// they may be called only while a manager keeps that module loaded; after close_manager a new
// open_manager has to bind them again.
struct fake_controls {
    fake_module_add_device_fn add = nullptr;
    fake_module_url_fn remove = nullptr;
    fake_module_set_readiness_fn readiness = nullptr;
    fake_module_report_raw_fn report = nullptr;
    fake_module_calibration_fn calibration = nullptr;
    fake_module_display_area_fn display_area = nullptr;
};

// A test calls install first, then open_manager, then drives devices through controls_. The
// database belongs to the fixture and not to the manager, so a test can close one manager, open
// another and find the same stored rows.
class CalibrationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before a manager loads the module; the tests then add their devices themselves
        // through controls_.add.
        setenv("ZELVO_FAKE_DEVICES", "0", 1);
        modules_ = dir_.path() + "/platform_modules";
        // The path goes through a shell, hence the quotes around it.
        ASSERT_EQ(system(("mkdir -p '" + modules_ + "'").c_str()), 0);
        ASSERT_EQ(
            persist_manager_create(dir_.file("config.db").c_str(), log_.sink(), nullptr, &persist_),
            PERSIST_OK);
    }
    void TearDown() override {
        // The manager goes first: it was given persist_, and its running tasks may still use the
        // database. A test that has already closed its manager arrives here with manager_ null.
        close_manager();
        persist_manager_destroy(persist_);
    }
    // Puts the module and its signature side by side under the same stem. This has to happen
    // before open_manager, because the modules are loaded while the manager is constructed.
    void install(const char* stem) {
        copy_file(std::string(ZELVO_FAKE_MODULE_DIR) + "/libplatmod_fake.so",
                  modules_ + "/" + stem + ".so");
        copy_file(std::string(ZELVO_FAKE_MODULE_DIR) + "/libplatmod_fake.sig",
                  modules_ + "/" + stem + ".sig");
    }
    // Constructs the manager and binds the controls of the instance loaded from stem.
    void open_manager(const char* stem = "libplatmod_kv5") {
        manager_ = calibration_manager_construct(&sink_, persist_, modules_.c_str());
        ASSERT_NE(manager_, nullptr);
        // RTLD_NOLOAD gives a handle only if this very file is already loaded, so a null handle
        // means the manager did not load it. It also makes the symbols below belong to the
        // manager's instance and not to a fresh one.
        void* handle =
            dlopen((modules_ + "/" + stem + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << stem << " is not loaded";
        controls_.add =
            reinterpret_cast<fake_module_add_device_fn>(dlsym(handle, "fake_module_add_device"));
        controls_.remove =
            reinterpret_cast<fake_module_url_fn>(dlsym(handle, "fake_module_remove_device"));
        controls_.readiness = reinterpret_cast<fake_module_set_readiness_fn>(
            dlsym(handle, "fake_module_set_readiness"));
        controls_.report =
            reinterpret_cast<fake_module_report_raw_fn>(dlsym(handle, "fake_module_report_raw"));
        controls_.calibration =
            reinterpret_cast<fake_module_calibration_fn>(dlsym(handle, "fake_module_calibration"));
        controls_.display_area = reinterpret_cast<fake_module_display_area_fn>(
            dlsym(handle, "fake_module_display_area"));
        dlclose(handle);  // the manager's own reference keeps it loaded
        ASSERT_NE(controls_.display_area, nullptr);
    }
    // Destroying waits for every running task.
    void close_manager() {
        calibration_manager_destruct(manager_);
        // Keeps TearDown from destructing the same manager a second time.
        manager_ = nullptr;
    }
    // Goes through the manager and expects success; a test that wants a refusal calls the function
    // directly. The zeroed struct and the size - 1 limit keep a long name terminated.
    void set_current(const char* name) {
        vds_profile_t p;
        memset(&p, 0, sizeof p);
        strncpy(p.name, name, sizeof p.name - 1);
        EXPECT_TRUE(calibration_profiles_set_current_func(manager_, &p));
    }
    // Writes the calibration and display area straight to the database, so the manager is not told
    // about them. A test uses this both to prepare rows before a device is added and to change
    // them behind a running manager.
    void store(const char* profile, const char* device, const std::string& blob, double base) {
        persist_calibration_t c;
        memset(&c, 0, sizeof c);
        strncpy(c.profile_id, profile, sizeof c.profile_id - 1);
        strncpy(c.eye_tracker_id, device, sizeof c.eye_tracker_id - 1);
        // The field is not const, hence the cast; the bytes stay owned by blob, which outlives the
        // call.
        c.calibration_blob = const_cast<char*>(blob.data());
        c.calibration_blob_size = blob.size();
        ASSERT_EQ(persist_calibration_set(persist_, &c), PERSIST_OK);
        persist_display_area_t a;
        memset(&a, 0, sizeof a);
        strncpy(a.device_id, device, sizeof a.device_id - 1);
        // Fills nine consecutive doubles starting at top_left_mm_x, so it depends on the corner
        // fields lying next to each other. With base 10 they become 10, 11 and so on up to 18.
        double* v = &a.top_left_mm_x;
        for (int i = 0; i < 9; ++i) v[i] = base + i;
        ASSERT_EQ(persist_display_area_set(persist_, &a), PERSIST_OK);
    }
    // Asks the module, not the database, which calibration the device holds. A result of zero or
    // less becomes an empty string, so a test polling for a certain blob simply keeps waiting.
    std::string applied(const char* url) {
        char buffer[256];
        int n = controls_.calibration(url, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
    // A set, so neither the row order nor several rows for one device matter to the comparison.
    std::set<std::string> stored_ids() {
        std::vector<std::string> rows =
            raw_query(dir_.file("config.db"), "SELECT eye_tracker_id FROM Calibrations;");
        return std::set<std::string>(rows.begin(), rows.end());
    }
    // Returns a temporary: url(id).c_str() is good only within the statement that makes it, which
    // is why longer tests keep the string in u.
    std::string url(const std::string& id) { return "fake://" + id; }

    TempDir dir_;
    std::string modules_;
    CapturedLog log_;
    // Initialized from log_, so it has to stay declared after it.
    vd_service_custom_log_t sink_ = log_.sink();
    persist_manager_t* persist_ = nullptr;
    calibration_manager_t* manager_ = nullptr;
    fake_controls controls_;
};

TEST_F(CalibrationManagerTest, LoadsEachSignedModuleFileByName) {
    install("libplatmod_ruk");
    install("libplatmod_kv5");
    open_manager();
    EXPECT_TRUE(log_.contains("libplatmod_ruk.so loaded succesfully"));
    EXPECT_TRUE(log_.contains("libplatmod_kv5.so loaded succesfully"));
}

TEST_F(CalibrationManagerTest, MissingKv5FileLeavesTheRukInstanceWorking) {
    install("libplatmod_ruk");
    // Controls are bound to the ruk instance here; with the default stem the handle check would
    // fail, as the kv5 file was never installed.
    open_manager("libplatmod_ruk");
    EXPECT_TRUE(log_.contains("Unable to load 'libplatmod_kv5.so'"));
    EXPECT_FALSE(log_.contains("libplatmod_kv5.so loaded succesfully"));
    set_current("Default");
    // The rows must exist before the device is added, since the added report is what triggers the
    // load.
    store("Default", "R1", "cal-R1", 1);
    ASSERT_EQ(controls_.add(url("R1").c_str(), "R1", PLATMOD_READINESS_CALIBRATED), 0);
    // The calibration is applied by a task after the report returns, so the result is polled for.
    EXPECT_TRUE(eventually([&] { return applied(url("R1").c_str()) == "cal-R1"; }));
}

TEST_F(CalibrationManagerTest, FinishedCalibrationIsStoredForTheCurrentProfile) {
    install("libplatmod_kv5");
    open_manager();
    set_current("Evening");
    const std::string u = url("S1");
    ASSERT_EQ(controls_.add(u.c_str(), "S1", PLATMOD_READINESS_NOT_CALIBRATED), 0);
    ASSERT_EQ(controls_.readiness(u.c_str(), PLATMOD_READINESS_CALIBRATING), 0);
    ASSERT_EQ(controls_.readiness(u.c_str(), PLATMOD_READINESS_CALIBRATED), 0);
    // Waits for the store task; a query made earlier could find the table still empty.
    close_manager();
    const std::string db = dir_.file("config.db");
    EXPECT_EQ(raw_query(db,
                        "SELECT profile_id || '|' || eye_tracker_id || '|' || "
                        "CAST(calibration_blob AS TEXT) FROM Calibrations;"),
              std::vector<std::string>{"Evening|S1|fake calibration"});
    // The device's display area, as the fake module reports it.
    EXPECT_EQ(raw_query(db,
                        "SELECT device_id || '|' || top_left_mm_x || '|' || bottom_left_mm_y FROM "
                        "Displays;"),
              std::vector<std::string>{"S1|-260.0|-160.0"});
}

// Readiness reports in, calibrations stored out (each row on a manager of its own, destroyed
// before the database is read, which waits for every store task).
TEST_F(CalibrationManagerTest, WhichReadinessReportsStoreACalibration) {
    install("libplatmod_kv5");
    struct step {
        const char* id;
        int readiness;  // -1: the device is reported removed
    };
    struct row {
        const char* name;
        std::vector<step> steps;
        std::set<std::string> stored;
    };
    // The expected sets describe a mark that belongs to the device that reported 4. While A's mark
    // stands, a 5 from B is stored too and leaves the mark in place, so the third row ends with
    // both. A's own 5 or its removal ends the mark, so a later 5 from B stores nothing.
    const std::vector<row> rows = {
        {"4 then 5", {{"A", 4}, {"A", 5}}, {"A"}},
        {"5 without 4", {{"A", 5}}, {}},
        {"4 for A, 5 for B, then 5 for A", {{"A", 4}, {"B", 5}, {"A", 5}}, {"A", "B"}},
        {"removed while calibrating", {{"A", 4}, {"A", -1}, {"B", 5}}, {}},
        {"flag cleared by the first 5", {{"A", 4}, {"A", 5}, {"B", 5}}, {"A"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one database, so what the previous row stored has to go first.
        raw_exec(dir_.file("config.db"), "DELETE FROM Calibrations;");
        open_manager();
        for (const char* id : {"A", "B"}) {
            ASSERT_EQ(controls_.add(url(id).c_str(), id, PLATMOD_READINESS_NOT_CALIBRATED), 0);
        }
        for (const step& s : r.steps) {
            if (s.readiness < 0) {
                ASSERT_EQ(controls_.remove(url(s.id).c_str()), 0);
            } else {
                ASSERT_EQ(controls_.readiness(url(s.id).c_str(), s.readiness), 0);
            }
        }
        // Must come before stored_ids, or a store still running could be missed and a row that
        // expects nothing could pass by luck.
        close_manager();
        EXPECT_EQ(stored_ids(), r.stored);
    }
}

TEST_F(CalibrationManagerTest, AddedDeviceGetsTheCurrentProfilesCalibration) {
    install("libplatmod_kv5");
    open_manager();
    set_current("Home");
    store("Home", "S1", "home-v1", 10);
    const std::string u = url("S1");
    ASSERT_EQ(controls_.add(u.c_str(), "S1", PLATMOD_READINESS_CALIBRATED), 0);
    ASSERT_TRUE(eventually([&] { return applied(u.c_str()) == "home-v1"; }));
    platmod_display_area_t area;
    // Read once without polling, so the test also requires the area to be in place by the time the
    // calibration is visible. Base 10 puts 10 in the first value and 10 + 8 = 18 in the ninth.
    ASSERT_EQ(controls_.display_area(u.c_str(), &area), 0);
    EXPECT_EQ(area.top_left_x, 10.f);
    EXPECT_EQ(area.bottom_left_z, 18.f);

    // Every added report reloads, also for a device that is already known.
    store("Home", "S1", "home-v2", 10);
    // Builds the report by hand, because the device is already there and only the message is to be
    // repeated. Zeroing it first gives the fields not set below a known value.
    platmod_device_list_changed_data_t again;
    memset(&again, 0, sizeof again);
    again.type = PLATMOD_DEVICE_ADDED;
    again.readiness = PLATMOD_READINESS_CALIBRATED;
    again.info_valid = 1;
    strcpy(again.info.serial_number, "S1");
    strcpy(again.url, u.c_str());
    ASSERT_EQ(controls_.report(u.c_str(), &again), 0);
    EXPECT_TRUE(eventually([&] { return applied(u.c_str()) == "home-v2"; }));
}

TEST_F(CalibrationManagerTest, SwitchingProfilesAppliesTheOtherCalibration) {
    install("libplatmod_kv5");
    open_manager();
    set_current("P1");
    store("P1", "S1", "cal-p1", 1);
    store("P2", "S1", "cal-p2", 2);
    const std::string u = url("S1");
    ASSERT_EQ(controls_.add(u.c_str(), "S1", PLATMOD_READINESS_CALIBRATED), 0);
    ASSERT_TRUE(eventually([&] { return applied(u.c_str()) == "cal-p1"; }));
    close_manager();  // no reload task left behind to race the switch below
    // No set_current here: the new manager has to take P1 from the database, and cal-p1 arriving
    // on the device shows that it did.
    open_manager();
    ASSERT_EQ(controls_.add(u.c_str(), "S1", PLATMOD_READINESS_CALIBRATED), 0);
    ASSERT_TRUE(eventually([&] { return applied(u.c_str()) == "cal-p1"; }));
    set_current("P2");  // reloads the known devices before it answers
    EXPECT_EQ(applied(u.c_str()), "cal-p2");
    vds_profile_t current;
    ASSERT_TRUE(calibration_profiles_get_current_func(manager_, &current));
    EXPECT_STREQ(current.name, "P2");
}

// A device whose first connection failed reports no id; it must not stop the reload of the
// devices known after it.
TEST_F(CalibrationManagerTest, DeviceWithoutIdDoesNotBlockTheOthers) {
    install("libplatmod_kv5");
    open_manager();
    set_current("Default");
    store("Default", "T1", "cal-T1", 1);
    // Added before T1, so that the device with the empty id is already known when T1's reload
    // runs.
    ASSERT_EQ(controls_.add(url("broken").c_str(), "", PLATMOD_READINESS_FAILED), 0);
    ASSERT_EQ(controls_.add(url("T1").c_str(), "T1", PLATMOD_READINESS_CALIBRATED), 0);
    EXPECT_TRUE(eventually([&] { return applied(url("T1").c_str()) == "cal-T1"; }));
}

TEST_F(CalibrationManagerTest, ProfileListConvertsNamesAndValues) {
    install("libplatmod_kv5");
    open_manager();
    set_current("Reading");
    std::vector<std::string> names;
    // A lambda without captures converts to the plain callback pointer, so the vector travels
    // through the user argument. Each name is copied into a string during the callback.
    ASSERT_TRUE(calibration_profiles_list(manager_, &names, [](void* user, vds_profile_t* p) {
        static_cast<std::vector<std::string>*>(user)->push_back(p->name);
    }));
    // Only membership is checked, so other profiles in the list do no harm.
    EXPECT_NE(std::find(names.begin(), names.end(), "Reading"), names.end());
}

}  // namespace

namespace {

// SQLite's file change counter (header bytes 24..27): it grows with every committed write.
uint32_t change_counter(const std::string& db) {
    // Reads just the first 28 bytes; the buffer starts zeroed, so a file that cannot be opened
    // gives 0. The counter is big-endian: bytes 0, 0, 1, 2 mean 258.
    std::ifstream in(db, std::ios::binary);
    unsigned char bytes[28] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    return uint32_t(bytes[24]) << 24 | uint32_t(bytes[25]) << 16 | uint32_t(bytes[26]) << 8 |
           bytes[27];
}

}  // namespace

// A device that flaps between calibrating and calibrated hands out the same calibration each
// time: it is stored once, not again; a real change of its calibration or of its display area
// alone is stored.
TEST_F(CalibrationManagerTest, FlappingDeviceIsStoredOnlyWhenSomethingChanged) {
    install("libplatmod_kv5");
    const std::string db = dir_.file("config.db");
    const std::string u = url("F1");
    // Each round ends in a calibrated report that follows a calibrating one, the sequence that
    // makes the manager consider a store. A failing ASSERT leaves only this lambda, not the test
    // around it.
    auto flap = [&](int times) {
        for (int i = 0; i < times; ++i) {
            ASSERT_EQ(controls_.readiness(u.c_str(), PLATMOD_READINESS_CALIBRATING), 0);
            ASSERT_EQ(controls_.readiness(u.c_str(), PLATMOD_READINESS_CALIBRATED), 0);
        }
    };
    // The join puts blob and area in one row and gives no row if either is missing, so one
    // comparison covers both tables. It does not match on the profile, which is enough with a
    // single profile and device.
    auto stored = [&] {
        return raw_query(db,
                         "SELECT CAST(c.calibration_blob AS TEXT) || '|' || d.top_left_mm_x FROM "
                         "Calibrations c JOIN Displays d ON d.device_id = c.eye_tracker_id;");
    };
    open_manager();
    set_current("Default");
    ASSERT_EQ(controls_.add(u.c_str(), "F1", PLATMOD_READINESS_NOT_CALIBRATED), 0);
    flap(1);
    close_manager();  // waits for the store
    ASSERT_EQ(stored(), std::vector<std::string>{"fake calibration|-260.0"});

    // Taken with no manager open, so no task can move the counter between this reading and the
    // next open_manager.
    const uint32_t before = change_counter(db);
    open_manager();
    // The current profile is left alone in this part, since storing it again would be a write of
    // its own and could move the counter.
    ASSERT_EQ(controls_.add(u.c_str(), "F1", PLATMOD_READINESS_CALIBRATED), 0);
    // Flapping starts only once the device holds the stored calibration, so the twenty rounds
    // offer back exactly what the database has.
    ASSERT_TRUE(eventually([&] { return applied(u.c_str()) == "fake calibration"; }));
    flap(20);
    close_manager();
    EXPECT_EQ(change_counter(db), before) << "an unchanged calibration was written again";

    // The device holds what the engine applied; the stored rows then change behind it: once
    // the blob, once only the area. A flap stores the device's own values back.
    struct Case {
        const char* name;
        const char* stored_blob;
        double stored_base;
    };
    // In the first case the database gets another blob with the same area, in the second the same
    // blob with an area starting at 7. Both must end as v2 and -260, so comparing the blob alone
    // would miss the second case.
    for (const Case& c : {Case{"other blob", "outdated", -260}, Case{"other area", "v2", 7}}) {
        SCOPED_TRACE(c.name);
        // Resets both rows to the values the device is to load, whatever the previous round left.
        store("Default", "F1", "v2", -260);
        open_manager();
        ASSERT_EQ(controls_.add(u.c_str(), "F1", PLATMOD_READINESS_CALIBRATED), 0);
        // The rows may change only after the device has loaded v2; otherwise the reload could pick
        // up the changed values and there would be no difference left to store.
        ASSERT_TRUE(eventually([&] { return applied(u.c_str()) == "v2"; }));
        store("Default", "F1", c.stored_blob, c.stored_base);
        flap(1);
        close_manager();
        EXPECT_EQ(stored(), std::vector<std::string>{"v2|-260.0"});
    }
}

// A profile that cannot be stored fails the request; one stored while a device has nothing
// for it succeeds.
TEST_F(CalibrationManagerTest, SetCurrentFailsOnlyWhenTheProfileIsNotStored) {
    install("libplatmod_kv5");
    open_manager();
    // A known device without any calibration, so the next call shows that having nothing to apply
    // does not fail the request.
    ASSERT_EQ(controls_.add(url("N1").c_str(), "N1", PLATMOD_READINESS_NOT_CALIBRATED), 0);
    set_current("Nothing stored");  // expects true
    // Another connection holds the write lock: every write of the profile is refused.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("config.db").c_str(), &other), SQLITE_OK);
    // EXCLUSIVE takes the lock at once and not at the first write, so it is already held when the
    // manager tries to store the profile.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    vds_profile_t p;
    memset(&p, 0, sizeof p);
    strcpy(p.name, "Refused");
    // Called directly because set_current expects success.
    EXPECT_FALSE(calibration_profiles_set_current_func(manager_, &p));
    // The lock is released before the profile is read back, as it could refuse readers too.
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(log_.contains("database is locked (database '" + dir_.file("config.db") + "')"));
    vds_profile_t current;
    ASSERT_TRUE(calibration_profiles_get_current_func(manager_, &current));
    // The refused request must leave the earlier profile current, not just return false.
    EXPECT_STREQ(current.name, "Nothing stored");
}

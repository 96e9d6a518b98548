// Profiles, stored calibrations and display information end to end: the engine as a process
// with the signed libplatmod_kv5.so, a simulated kv5 tracker in this test process (abstract
// sockets of the test's own network namespace) and the project's client session library.
// The engine's database in the stage is read back with SQLCipher's own interface, so what
// the tests see stored is what another program opening the file would see.
//
// The engine loads the kv5 module twice: the device manager's instance serves the clients,
// the calibration manager's instance retrieves calibrations and applies them. Both connect to
// the simulator, and notifications go to every connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlcipher/sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_session.h"
#include "e2e_support.h"
#include "kv5_sim.h"
#include "zelvo_client_session.h"

namespace {

constexpr long kAnswerMs = 5000;
// The module's update pass runs once a second; first connections, reports and the task
// threads they start fit well within this.
constexpr long kDeviceMs = 15000;
// Readiness values of the device-list reports.
constexpr uint32_t kCalibrating = 4;
constexpr uint32_t kCalibrated = 5;
const char* const kSerial = "KV5A1-calibration";

int64_t now_us() {
    return zelvo_test::monotonic_us();
}

using zelvo_test::empty;
using zelvo_test::Writer;

// One client of the engine: a command and a subscription connection.
class Session : public zelvo_test::EngineSession {
public:
    static std::unique_ptr<Session> open() { return open_as<Session>(); }

    std::set<std::string> list_profiles(uint32_t* result) {
        auto m = ask(empty(vdsp_request_list_profiles), VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES);
        const auto& l = m->message.payload.response_list_profiles;
        *result = l.result;
        std::set<std::string> names;
        for (uint32_t i = 0; i < l.count; ++i) names.insert(m->profiles[i].name);
        return names;
    }

    std::string current_profile() {
        auto m = ask(empty(vdsp_request_get_current_profile),
                     VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE);
        const auto& p = m->message.payload.response_get_current_profile;
        EXPECT_EQ(0u, p.result);
        return p.profile != nullptr ? p.profile->name : "";
    }

    uint32_t set_current_profile(const std::string& name, long timeout_ms = kAnswerMs) {
        vdsp_profile_t profile{};
        snprintf(profile.name, sizeof profile.name, "%s", name.c_str());
        return ask([&](vdsp_context_t* c, uint32_t id, vdsp_send_func f,
                       void* u) { return vdsp_request_set_current_profile(c, id, &profile, f, u); },
                   VDSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE, timeout_ms)
            ->message.payload.result.result;
    }

    // Waits for a device-list change of `url` with this kind and readiness (others skipped).
    bool wait_change(const std::string& url, uint32_t change, uint32_t readiness) {
        const int64_t deadline = now_us() + kDeviceMs * 1000;
        std::unique_ptr<zelvo_message_t> m(new zelvo_message_t());
        for (;;) {
            const int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) return false;
            if (zelvo_session_next(session_, ZELVO_SESSION_SUBSCRIPTION, left, m.get()) !=
                ZELVO_SESSION_OK)
                return false;
            if (m->message.type != VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE) continue;
            const auto& c = m->message.payload.subscription_device_list_change;
            if (url == c.url && c.change == change && c.readiness == readiness) return true;
        }
    }
};

// ---- the engine's database, read as another program would ---------------------------------

struct Value {
    int type = SQLITE_NULL;
    std::string bytes;  // text or blob
    double number = 0;
};
using Row = std::vector<Value>;

// Runs one query with text parameters on a read-only connection of its own.
std::vector<Row> query(const std::string& path, const std::string& sql,
                       const std::vector<std::string>& params = {}) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << (db ? sqlite3_errmsg(db) : "");
        sqlite3_close(db);
        return rows;
    }
    // The engine may be writing at this moment: wait for its lock instead of failing.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    for (size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(stmt, int(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            Value v;
            v.type = sqlite3_column_type(stmt, c);
            if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
                const void* p = v.type == SQLITE_BLOB ? sqlite3_column_blob(stmt, c)
                                                      : (const void*)sqlite3_column_text(stmt, c);
                const int n = sqlite3_column_bytes(stmt, c);
                if (p != nullptr && n > 0) v.bytes.assign(static_cast<const char*>(p), size_t(n));
            } else {
                v.number = sqlite3_column_double(stmt, c);
            }
            row.push_back(v);
        }
        rows.push_back(row);
    }
    EXPECT_EQ(SQLITE_DONE, rc) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Polls a query until it gives at least one row satisfying `done` (deadline only as a bound).
std::vector<Row> wait_rows(const std::string& path, const std::string& sql,
                           const std::vector<std::string>& params,
                           const std::function<bool(const std::vector<Row>&)>& done) {
    const int64_t deadline = now_us() + kDeviceMs * 1000;
    std::vector<Row> rows;
    while (now_us() < deadline) {
        rows = query(path, sql, params);
        if (!rows.empty() && done(rows)) return rows;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return rows;
}

// Another program's read transaction on the database, in a child process of its own (within
// one process SQLite shares a file's locks among connections, which would hide the engine's
// lock from writer_waiting): it holds the file's shared lock from construction until release().
class ForeignReader {
public:
    explicit ForeignReader(const std::string& path) {
        int go[2], ready[2];
        if (pipe2(go, O_CLOEXEC) != 0) return;
        if (pipe2(ready, O_CLOEXEC) != 0) {
            close(go[0]);
            close(go[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only SQLite and the two pipes from here on.
            close(go[1]);
            close(ready[0]);
            sqlite3* db = nullptr;
            char c = 'n';
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, "BEGIN; SELECT count(*) FROM Calibrations;", nullptr, nullptr,
                             nullptr) == SQLITE_OK)
                c = 'y';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            // A byte or the end of the pipe (the test went away) ends the transaction.
            if (read(go[0], &c, 1) < 0) _exit(1);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            _exit(0);
        }
        close(go[0]);
        close(ready[1]);
        go_ = go[1];
        char c = 0;
        held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~ForeignReader() { release(); }
    bool held() const { return held_; }
    void release() {
        if (go_ >= 0) close(go_);
        go_ = -1;
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

// True once a writer waits for the file: it then holds the lock that keeps new readers out,
// so a reader that does not wait is refused as busy.
bool writer_waiting(const std::string& path, long timeout_ms) {
    const int64_t deadline = now_us() + timeout_ms * 1000;
    while (now_us() < deadline) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(db, "SELECT count(*) FROM Calibrations", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
        if (rc == SQLITE_BUSY) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::string bytes_of(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

std::vector<uint8_t> pattern_blob(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 31 + (i >> 8));
    return out;
}

const char* const kCalibrationSql =
    "SELECT calibration_blob, profile_correction, typeof(eye_tracker_id) FROM Calibrations "
    "WHERE profile_id = ?1 AND eye_tracker_id = ?2 AND display_id = 0";
const char* const kDisplaySql =
    "SELECT top_left_mm_x, top_left_mm_y, top_left_mm_z, top_right_mm_x, top_right_mm_y, "
    "top_right_mm_z, bottom_left_mm_x, bottom_left_mm_y, bottom_left_mm_z FROM Displays "
    "WHERE device_id = ?1";

std::vector<double> corners(const kv5_sim_display_area_t& a) {
    return {a.top_left.x,  a.top_left.y,    a.top_left.z,    a.top_right.x,  a.top_right.y,
            a.top_right.z, a.bottom_left.x, a.bottom_left.y, a.bottom_left.z};
}

class CalibrationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.set_device_info(kSerial, "ZoZovorurad simulated tracker", "gen-sim", "9.9.9");
        // Corners that survive the float and double conversions exactly, unlike the default.
        area_.top_left = {-255.5f, 301.25f, 42.0f};
        area_.top_right = {255.5f, 301.25f, 42.0f};
        area_.bottom_left = {-255.5f, 12.75f, -3.5f};
        sim_.set_display_area(area_, false);
        ASSERT_EQ(KV5_SIM_OK, sim_.start("e2ecal"));
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        stage_ = zelvo_e2e::Stage::create(std::string("cal_") + info->name());
        ASSERT_NE(nullptr, stage_);
        ASSERT_TRUE(stage_->add_module_file(ZELVO_KV5_MODULE_PATH));
        ASSERT_TRUE(stage_->add_module_file(ZELVO_KV5_SIGNATURE_PATH));
    }

    std::string db_path() const { return stage_->dir() + "/db/config.db"; }

    // Starts the engine on the stage (and its database) and waits until both module
    // instances have connected to the simulator and the client lists the device.
    void start_engine() {
        engine_.reset(new zelvo_e2e::Engine());
        ASSERT_TRUE(engine_->start(*stage_, {}));
        ASSERT_NE(std::string::npos,
                  engine_->wait_for_output("Started listening for socket connections!", 10000))
            << engine_->output();
        ASSERT_EQ(KV5_SIM_OK, sim_.wait_connections(2, 1, kDeviceMs)) << engine_->output();
        session_ = Session::open();
        ASSERT_NE(nullptr, session_);
        const int64_t deadline = now_us() + kDeviceMs * 1000;
        while (session_->list().empty()) {
            ASSERT_LT(now_us(), deadline) << "device never listed\n" << engine_->output();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(0u, session_->initialize(sim_.url()));
        ASSERT_EQ(0u, session_
                          ->ask(empty(vdsp_request_device_list_changes_start),
                                VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START)
                          ->message.payload.result.result);
    }

    // Ends the engine as a signal in the foreground does, then lets it go.
    void stop_engine() {
        session_.reset();
        ASSERT_EQ(0, kill(engine_->child(), SIGTERM));
        int status = 0;
        ASSERT_TRUE(engine_->wait_child(10000, &status));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        // Only now: the destructor kills every process of the stage's engine file.
        engine_.reset();
        // The killed engine's connections are gone before the next engine's are counted.
        const int64_t deadline = now_us() + kDeviceMs * 1000;
        while (sim_.connection_count(1) != 0) {
            ASSERT_LT(now_us(), deadline) << "the simulator still holds the engine's connections";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A calibration run at the device, seen by the client as calibrating then calibrated;
    // returns the bytes the device hands out for it once the engine has asked for them.
    std::vector<uint8_t> calibrate_at_the_device() {
        sim_.clear_requests();
        sim_.run_calibration();
        EXPECT_TRUE(
            session_->wait_change(sim_.url(), VDSP_DEVICE_LIST_CHANGE_CHANGED, kCalibrating));
        EXPECT_TRUE(
            session_->wait_change(sim_.url(), VDSP_DEVICE_LIST_CHANGE_CHANGED, kCalibrated));
        EXPECT_EQ(KV5_SIM_OK, sim_.wait_request(KV5_SIM_OP_CALIBRATION_RETRIEVE, 1, kDeviceMs))
            << "the calibration manager never asked for the new calibration\n"
            << engine_->output();
        return sim_.calibration_data();
    }

    // Waits until the database holds `blob` as the device's calibration under `profile`.
    void expect_stored(const std::string& profile, const std::vector<uint8_t>& blob) {
        const std::string want = bytes_of(blob);
        std::vector<Row> rows =
            wait_rows(db_path(), kCalibrationSql, {profile, kSerial},
                      [&](const std::vector<Row>& r) { return r[0][0].bytes == want; });
        ASSERT_EQ(1u, rows.size()) << "no calibration stored for " << profile << "\n"
                                   << engine_->output();
        EXPECT_EQ(SQLITE_BLOB, rows[0][0].type);
        EXPECT_TRUE(rows[0][0].bytes == want) << profile << ": stored " << rows[0][0].bytes.size()
                                              << " bytes, device gave " << want.size();
        EXPECT_EQ(0.0, rows[0][1].number);
        EXPECT_EQ("text", rows[0][2].bytes);
        // One row per profile, device and display: a later store replaces it.
        EXPECT_EQ(1u, query(db_path(),
                            "SELECT 1 FROM Calibrations WHERE profile_id = ?1 AND "
                            "eye_tracker_id = ?2",
                            {profile, kSerial})
                          .size());
        // The area is stored right after the calibration, in a statement of its own.
        const std::vector<double> expected = corners(area_);
        const std::vector<Row> display =
            wait_rows(db_path(), kDisplaySql, {kSerial}, [&](const std::vector<Row>& r) {
                for (size_t i = 0; i < expected.size(); ++i)
                    if (r[0][i].number != expected[i]) return false;
                return true;
            });
        ASSERT_EQ(1u, display.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(expected[i], display[0][i].number) << "corner value " << i;
    }

    // Waits until the device has received one apply request since the log was cleared and
    // returns its bytes.
    std::vector<uint8_t> wait_applied() {
        EXPECT_EQ(KV5_SIM_OK, sim_.wait_request(KV5_SIM_OP_CALIBRATION_APPLY, 1, kDeviceMs))
            << engine_->output();
        const std::vector<std::vector<uint8_t>> applied = sim_.applied_calibrations();
        return applied.empty() ? std::vector<uint8_t>() : applied.back();
    }

    kv5_sim_t sim_;
    kv5_sim_display_area_t area_;
    std::unique_ptr<zelvo_e2e::Stage> stage_;
    std::unique_ptr<zelvo_e2e::Engine> engine_;
    std::unique_ptr<Session> session_;
};

}  // namespace

// A fresh database lists no profile and makes "Default" current; a profile made current is
// stored, stays current and is the only one listed. The file is the owner's alone.
TEST_F(CalibrationE2E, ProfilesOfAFreshDatabase) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
    uint32_t result = 99;
    EXPECT_TRUE(session_->list_profiles(&result).empty());
    EXPECT_EQ(0u, result);
    EXPECT_EQ("Default", session_->current_profile());
    EXPECT_EQ(1u, query(db_path(),
                        "SELECT 1 FROM ActiveProfile WHERE profile_id = 'Default' AND "
                        "profile_correction = 0")
                      .size());

    EXPECT_EQ(0u, session_->set_current_profile("Work"));
    EXPECT_EQ("Work", session_->current_profile());
    EXPECT_EQ(std::set<std::string>{"Work"}, session_->list_profiles(&result));
    EXPECT_EQ(0u, result);
    const std::vector<Row> active = query(db_path(), "SELECT profile_id FROM ActiveProfile");
    ASSERT_EQ(1u, active.size());
    EXPECT_EQ("Work", active[0][0].bytes);

    struct stat st;
    ASSERT_EQ(0, stat(db_path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// The whole life of a calibration: stored at the end of a run at the device, applied to the
// device when it is added to an engine restarted on the same database, and exchanged for the
// other profile's calibration whenever the current profile changes.
TEST_F(CalibrationE2E, CalibrationIsStoredAndAppliedAcrossRestartsAndProfiles) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
    // With nothing stored, the addition's reload finds no calibration and applies nothing.
    EXPECT_NE(std::string::npos,
              engine_->wait_for_output(std::string("No calibration stored for '") + kSerial + "'.",
                                       kDeviceMs))
        << engine_->output();
    EXPECT_TRUE(query(db_path(), "SELECT 1 FROM Calibrations").empty());

    const std::vector<uint8_t> default_blob = calibrate_at_the_device();
    ASSERT_FALSE(default_blob.empty());
    ASSERT_NO_FATAL_FAILURE(expect_stored("Default", default_blob));
    EXPECT_EQ(1u, sim_.request_count(KV5_SIM_OP_CALIBRATION_RETRIEVE));
    EXPECT_TRUE(sim_.applied_calibrations().empty());

    // Restart on the same database. Meanwhile the device holds other data and another area,
    // so whatever it holds afterwards came from the engine.
    ASSERT_NO_FATAL_FAILURE(stop_engine());
    sim_.set_calibration_data(pattern_blob(1500, 3));
    kv5_sim_display_area_t moved = area_;
    moved.top_left.z = moved.top_right.z = 80.0f;
    sim_.set_display_area(moved, false);
    sim_.clear_requests();
    ASSERT_NO_FATAL_FAILURE(start_engine());
    EXPECT_TRUE(wait_applied() == default_blob) << "the addition applied other bytes";
    EXPECT_EQ(1u, sim_.request_count(KV5_SIM_OP_DISPLAY_AREA_SET));
    EXPECT_EQ(corners(area_), corners(sim_.display_area()));
    EXPECT_EQ("Default", session_->current_profile());

    // A second profile: nothing stored for it yet, so switching applies nothing; a run at
    // the device then stores its own calibration beside the first profile's.
    sim_.clear_requests();
    EXPECT_EQ(0u, session_->set_current_profile("Work"));
    EXPECT_EQ(0u, sim_.request_count(KV5_SIM_OP_CALIBRATION_APPLY));
    const std::vector<uint8_t> work_blob_set = pattern_blob(3000, 101);
    sim_.set_calibration_data(work_blob_set, true);
    const std::vector<uint8_t> work_blob = calibrate_at_the_device();
    ASSERT_TRUE(work_blob == work_blob_set);
    ASSERT_NO_FATAL_FAILURE(expect_stored("Work", work_blob));
    ASSERT_NO_FATAL_FAILURE(expect_stored("Default", default_blob));

    // Each switch applies the profile switched to.
    const struct {
        const char* profile;
        const std::vector<uint8_t>* blob;
    } switches[] = {{"Default", &default_blob}, {"Work", &work_blob}, {"Default", &default_blob}};
    for (const auto& s : switches) {
        sim_.clear_requests();
        EXPECT_EQ(0u, session_->set_current_profile(s.profile));
        EXPECT_TRUE(wait_applied() == *s.blob) << "switch to " << s.profile;
        EXPECT_EQ(s.profile, session_->current_profile());
    }
    uint32_t result = 99;
    EXPECT_EQ((std::set<std::string>{"Default", "Work"}), session_->list_profiles(&result));
    EXPECT_EQ(0u, result);
}

// Another program reading the database while a calibration is stored: the engine waits for
// its lock instead of dropping the calibration, and leaves the file open to readers after.
TEST_F(CalibrationE2E, StoreWaitsForAnotherReaderOfTheDatabase) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
    EXPECT_EQ("Default", session_->current_profile());
    std::unique_ptr<ForeignReader> reader(new ForeignReader(db_path()));
    ASSERT_TRUE(reader->held());
    const std::vector<uint8_t> blob = calibrate_at_the_device();
    // The store's first write now waits for the reader's lock.
    EXPECT_TRUE(writer_waiting(db_path(), kAnswerMs)) << engine_->output();
    reader->release();
    ASSERT_NO_FATAL_FAILURE(expect_stored("Default", blob));
    EXPECT_EQ(std::string::npos, engine_->output().find("database is locked")) << engine_->output();
    // Later writes still reach the file.
    EXPECT_EQ(0u, session_->set_current_profile("Work"));
    const std::vector<Row> active = query(db_path(), "SELECT profile_id FROM ActiveProfile");
    ASSERT_EQ(1u, active.size());
    EXPECT_EQ("Work", active[0][0].bytes);
}

// A reader that holds the file longer than the engine waits: the profile change is refused
// and answered as failed (7), and the engine ends the refused transaction, so the file is not
// left locked and later changes reach it.
TEST_F(CalibrationE2E, AWriteThatGivesUpLeavesTheFileUsable) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
    EXPECT_EQ("Default", session_->current_profile());
    std::unique_ptr<ForeignReader> reader(new ForeignReader(db_path()));
    ASSERT_TRUE(reader->held());
    // Each refused write waits out the engine's busy timeout before the answer comes.
    EXPECT_EQ(7u, session_->set_current_profile("Work", 30000));
    EXPECT_NE(std::string::npos, engine_->wait_for_output("database is locked", kAnswerMs))
        << engine_->output();
    reader->release();
    EXPECT_FALSE(writer_waiting(db_path(), 200)) << "the file stayed locked";
    EXPECT_EQ(0u, session_->set_current_profile("Home"));
    const std::vector<Row> active = query(db_path(), "SELECT profile_id FROM ActiveProfile");
    ASSERT_EQ(1u, active.size());
    EXPECT_EQ("Home", active[0][0].bytes);
    EXPECT_EQ(1u, query(db_path(), "SELECT 1 FROM Profiles WHERE profile_id = 'Home'").size());
}

// On a machine without EDIDs the display-information request fails (7) with an empty name,
// and the device list shows the device's display information as not found (1).
TEST_F(CalibrationE2E, DisplayInformationWithoutEdid) {
    struct stat st;
    if (stat("/sys/class/drm", &st) == 0) {
        GTEST_SKIP() << "this machine has a DRM directory; the answer depends on its displays";
    }
    ASSERT_NO_FATAL_FAILURE(start_engine());
    auto m = session_->ask(empty(vdsp_request_get_display_info),
                           VDSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO);
    const auto& info = m->message.payload.response_get_display_info;
    EXPECT_EQ(7u, info.result);
    EXPECT_TRUE(info.name == nullptr || info.name[0] == '\0')
        << (info.name != nullptr ? info.name : "");
    EXPECT_EQ(0u, info.value_a);
    EXPECT_EQ(0u, info.value_b);
    EXPECT_NE(std::string::npos,
              engine_->wait_for_output("There is no primary display.", kAnswerMs))
        << engine_->output();
    const std::vector<vdsp_device_entry_t> devices = session_->list();
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ(1u, devices[0].display_state);
    EXPECT_STREQ("", devices[0].display_name);
}

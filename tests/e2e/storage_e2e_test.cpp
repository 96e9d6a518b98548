// The engine's database under hostile or failing storage, end to end: the engine as a process
// on a stage whose db/ is read-only, full, planted with links or another user's file, or
// written by an older, careless program; and a simulated kv5 tracker that flaps between
// calibrating and calibrated. What the engine stored is read back with SQLCipher's own
// interface, as another program would read it.
//
// Read-only and full storage are made with mounts in a private mount namespace of the test
// process (taken before any thread exists); where that is not allowed those tests skip.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sqlcipher/sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_session.h"
#include "e2e_support.h"
#include "kv5_sim.h"

namespace {

using zelvo_e2e::Engine;
using zelvo_e2e::Stage;
using zelvo_test::empty;

constexpr int kStartMs = 10000;
constexpr const char* kListening = "Started listening for socket connections!";

class Session : public zelvo_test::EngineSession {
public:
    static std::unique_ptr<Session> open() { return open_as<Session>(); }

    uint32_t set_current_profile(const std::string& name) {
        vdsp_profile_t profile{};
        snprintf(profile.name, sizeof profile.name, "%s", name.c_str());
        return result(
            [&](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
                return vdsp_request_set_current_profile(c, id, &profile, f, u);
            },
            VDSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE, 15000);
    }

    std::string current_profile() {
        auto m = ask(empty(vdsp_request_get_current_profile),
                     VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE);
        const auto& p = m->message.payload.response_get_current_profile;
        EXPECT_EQ(0u, p.result);
        return p.profile != nullptr ? p.profile->name : "";
    }
};

// The path the engine derives from its own executable (/proc/self/exe is resolved).
std::string engine_db_path(const Stage& stage) {
    char resolved[PATH_MAX];
    if (realpath(stage.dir().c_str(), resolved) == nullptr) return stage.dir() + "/db/config.db";
    return std::string(resolved) + "/db/config.db";
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Another program's database file (made with the umask's usual 0644).
bool make_db(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok && chmod(path.c_str(), 0644) == 0;
}

// First column of every row, on a read-only connection of its own.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const void* p = sqlite3_column_blob(stmt, 0);
                const int n = sqlite3_column_bytes(stmt, 0);
                rows.emplace_back(p != nullptr ? static_cast<const char*>(p) : "", size_t(n));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// A mount namespace of this process's own; false (with why) where that is not allowed.
bool private_mounts(std::string* why) {
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("making mounts private: ") + strerror(errno);
        return false;
    }
    return true;
}

bool bind_read_only(const std::string& source, const std::string& target) {
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Starts the engine on the stage and waits until it serves; a client session on it.
std::unique_ptr<Session> start_serving(Engine* engine, const Stage& stage) {
    EXPECT_TRUE(engine->start(stage, {}));
    EXPECT_NE(std::string::npos, engine->wait_for_output(kListening, kStartMs)) << engine->output();
    return Session::open();
}

}  // namespace

// A database that opens but cannot be written, once because its directory is read-only (no
// journal can be made), once because the file itself is: the engine says so at start-up,
// serves what is stored, answers a profile change 7 and logs the failure with the path.
TEST(StorageE2E, ReadOnlyDirectoryAndFileAnswerProfileChangesFailed) {
    std::string why;
    if (!private_mounts(&why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    struct Case {
        const char* name;
        bool directory;  // else the file alone
        const char* sqlite_message;
    };
    for (const Case& c : {Case{"directory", true, "unable to open database file"},
                          Case{"file", false, "attempt to write a readonly database"}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Stage> stage = Stage::create(std::string("storage_ro_") + c.name);
        ASSERT_NE(stage, nullptr);
        const std::string db = stage->dir() + "/db/config.db";
        const std::string path = engine_db_path(*stage);
        {
            // A first run stores a profile.
            Engine engine;
            std::unique_ptr<Session> session = start_serving(&engine, *stage);
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(0u, session->set_current_profile("Stored"));
        }
        if (c.directory) {
            // The file stays writable through a second name bound over it; the directory
            // around it (where the journal goes) does not.
            const std::string writable = stage->dir() + "/config-rw.db";
            ASSERT_EQ(link(db.c_str(), writable.c_str()), 0) << strerror(errno);
            ASSERT_TRUE(bind_read_only(stage->dir() + "/db", stage->dir() + "/db"))
                << strerror(errno);
            ASSERT_EQ(mount(writable.c_str(), db.c_str(), nullptr, MS_BIND, nullptr), 0)
                << strerror(errno);
        } else {
            ASSERT_TRUE(bind_read_only(db, db)) << strerror(errno);
        }
        {
            Engine engine;
            std::unique_ptr<Session> session = start_serving(&engine, *stage);
            ASSERT_NE(session, nullptr);
            EXPECT_NE(std::string::npos, engine.output().find("The database '" + path +
                                                              "' opens but cannot be written"))
                << engine.output();
            EXPECT_EQ("Stored", session->current_profile());
            EXPECT_EQ(7u, session->set_current_profile("Refused"));
            EXPECT_NE(std::string::npos,
                      engine.wait_for_output(
                          std::string(c.sqlite_message) + " (database '" + path + "')", 5000))
                << engine.output();
            EXPECT_EQ("Stored", session->current_profile());
        }
        umount2(db.c_str(), MNT_DETACH);
        umount2((stage->dir() + "/db").c_str(), MNT_DETACH);
    }
}

// A full disk (a small tmpfs as db/): profile changes answer 7 with SQLite's message and the
// path in the log; what was committed before stays readable, and once space returns the
// changes are stored again.
TEST(StorageE2E, FullDiskAnswersFailedAndKeepsWhatWasCommitted) {
    std::string why;
    if (!private_mounts(&why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    std::unique_ptr<Stage> stage = Stage::create("storage_full");
    ASSERT_NE(stage, nullptr);
    const std::string dir = stage->dir() + "/db";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << strerror(errno);
    {
        const std::string path = engine_db_path(*stage);
        Engine engine;
        std::unique_ptr<Session> session = start_serving(&engine, *stage);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(0u, session->set_current_profile("Before"));

        const std::string filler = dir + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(4096, 'f');
            for (int i = 0; i < 256 && out; ++i) out << block << std::flush;
        }
        EXPECT_EQ(7u, session->set_current_profile("During"));
        EXPECT_NE(
            std::string::npos,
            engine.wait_for_output("database or disk is full (database '" + path + "')", 5000))
            << engine.output();
        EXPECT_EQ("Before", session->current_profile());

        ASSERT_EQ(unlink(filler.c_str()), 0);
        EXPECT_EQ("Before", session->current_profile());
        EXPECT_EQ(0u, session->set_current_profile("After"));
        EXPECT_EQ("After", session->current_profile());
        EXPECT_EQ(query(stage->dir() + "/db/config.db", "SELECT profile_id FROM ActiveProfile"),
                  std::vector<std::string>{"After"});
    }  // the engine ends before its storage goes
    umount2(dir.c_str(), MNT_DETACH);
}

// Names planted at db/config.db: a dangling link, a link to another program's database, and
// another user's file. The engine creates and writes nothing through them, says why with the
// path, and ends with 255.
TEST(StorageE2E, PlantedLinksAndForeignFilesEndTheStartUp) {
    struct Case {
        const char* name;
        std::function<bool(const Stage&, const std::string& target)> plant;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"dangling link",
         [](const Stage& s, const std::string& target) {
             return symlink(target.c_str(), (s.dir() + "/db/config.db").c_str()) == 0;
         },
         "the file is a symbolic link"},
        {"link to another database",
         [](const Stage& s, const std::string& target) {
             return make_db(target, "CREATE TABLE Theirs (x); INSERT INTO Theirs VALUES (1);") &&
                    symlink(target.c_str(), (s.dir() + "/db/config.db").c_str()) == 0;
         },
         "the file is a symbolic link"},
        {"another user's file",
         [](const Stage& s, const std::string&) {
             const std::string db = s.dir() + "/db/config.db";
             return make_db(db, "CREATE TABLE Theirs (x);") &&
                    chown(db.c_str(), geteuid() + 4242, getegid()) == 0;
         },
         "the file belongs to user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Stage> stage = Stage::create("storage_planted");
        ASSERT_NE(stage, nullptr);
        const std::string target = stage->dir() + "/elsewhere.db";
        ASSERT_TRUE(c.plant(*stage, target)) << "needs root for chown: " << strerror(errno);
        const std::string before = file_bytes(target);
        const bool had_target = exists(target);
        Engine engine;
        ASSERT_TRUE(engine.start(*stage, {}));
        int status = 0;
        ASSERT_TRUE(engine.wait_child(kStartMs, &status));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 255);
        ASSERT_TRUE(engine.wait_output_closed(kStartMs));
        const std::string output = engine.output();
        EXPECT_NE(
            output.find("Unable to use the database '" + engine_db_path(*stage) + "': " + c.reason),
            std::string::npos)
            << output;
        EXPECT_EQ(exists(target), had_target);
        EXPECT_EQ(file_bytes(target), before);
        if (had_target) {
            EXPECT_EQ(query(target, "SELECT name FROM sqlite_master"),
                      std::vector<std::string>{"Theirs"});
        }
    }
}

// A database file left world-readable by an earlier program holds calibrations: the engine
// makes it owner-only, and reads and updates it as before.
TEST(StorageE2E, ExistingWorldReadableDatabaseBecomesOwnerOnly) {
    std::unique_ptr<Stage> stage = Stage::create("storage_mode");
    ASSERT_NE(stage, nullptr);
    const std::string db = stage->dir() + "/db/config.db";
    ASSERT_TRUE(make_db(db,
                        "CREATE TABLE ActiveProfile (profile_id TEXT NULL, profile_correction "
                        "INTEGER NULL); INSERT INTO ActiveProfile VALUES ('Earlier', 0);"));
    Engine engine;
    std::unique_ptr<Session> session = start_serving(&engine, *stage);
    ASSERT_NE(session, nullptr);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777u, 0600u);
    EXPECT_EQ("Earlier", session->current_profile());
    EXPECT_EQ(0u, session->set_current_profile("Later"));
    EXPECT_EQ(query(db, "SELECT profile_id FROM ActiveProfile"), std::vector<std::string>{"Later"});
    EXPECT_EQ(std::string::npos, engine.output().find("cannot be written")) << engine.output();
}

namespace {

// The engine's bytes written to storage so far (/proc/PID/io), -1 when unknown.
long long write_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = -1;
    while (in >> key >> value) {
        if (key == "write_bytes:") return value;
    }
    return -1;
}

// SQLite's file change counter (header bytes 24..27): it grows with every committed write.
uint32_t change_counter(const std::string& db) {
    const std::string header = file_bytes(db).substr(0, 28);
    if (header.size() < 28) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(header.data());
    return uint32_t(b[24]) << 24 | uint32_t(b[25]) << 16 | uint32_t(b[26]) << 8 | b[27];
}

std::string pattern_blob(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = char(seed + i * 31 + (i >> 8));
    return out;
}

std::vector<uint8_t> as_bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

// A tracker that flaps between calibrating and calibrated for 20 s hands out the same large
// calibration each time: stored once, the engine then writes well under 20 MiB (it wrote a
// whole store per flap before). A real change of the calibration is still stored.
TEST(StorageE2E, FlappingTrackerDoesNotRewriteItsCalibration) {
    const char* const serial = "KV5A1-flapping";
    kv5_sim_t sim;
    sim.set_device_info(serial, "simulated tracker", "gen-sim", "9.9.9");
    const std::string first = pattern_blob(1024 * 1024, 7);
    sim.set_calibration_data(as_bytes(first), true);
    ASSERT_EQ(KV5_SIM_OK, sim.start("e2eflap"));
    std::unique_ptr<Stage> stage = Stage::create("storage_flap");
    ASSERT_NE(stage, nullptr);
    ASSERT_TRUE(stage->add_module_file(ZELVO_KV5_MODULE_PATH));
    ASSERT_TRUE(stage->add_module_file(ZELVO_KV5_SIGNATURE_PATH));
    const std::string db = stage->dir() + "/db/config.db";
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {}));
    ASSERT_NE(std::string::npos, engine.wait_for_output(kListening, kStartMs)) << engine.output();
    // Both module instances (the device manager's and the calibration manager's).
    ASSERT_EQ(KV5_SIM_OK, sim.wait_connections(2, 1, 15000)) << engine.output();

    const std::string stored_sql =
        "SELECT calibration_blob FROM Calibrations WHERE "
        "eye_tracker_id = '" +
        std::string(serial) + "'";
    auto wait_stored = [&](const std::string& blob) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (query(db, stored_sql) == std::vector<std::string>{blob}) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    sim.run_calibration();
    ASSERT_TRUE(wait_stored(first)) << engine.output();

    const pid_t pid = engine.child();
    const long long written_before = write_bytes(pid);
    ASSERT_GE(written_before, 0) << "no /proc/PID/io here";
    const uint32_t counter_before = change_counter(db);
    sim.clear_requests();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        sim.run_calibration();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The last flaps' stores have read the device by now.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long written = write_bytes(pid) - written_before;
    EXPECT_GT(sim.request_count(KV5_SIM_OP_CALIBRATION_RETRIEVE), 10u)
        << "the flaps did not reach the calibration manager\n"
        << engine.output();
    EXPECT_LT(written, 20ll * 1024 * 1024) << "bytes written while flapping";
    EXPECT_EQ(change_counter(db), counter_before) << "the same calibration was stored again";

    const std::string second = pattern_blob(1024 * 1024, 99);
    sim.set_calibration_data(as_bytes(second), true);
    sim.run_calibration();
    EXPECT_TRUE(wait_stored(second)) << engine.output();
    EXPECT_EQ(std::string::npos, engine.output().find("Unable to persist data")) << engine.output();
}

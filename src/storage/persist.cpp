/*
 * Persistence manager over SQLCipher's SQLite interface (no key is set).
 *
 * Lock and threads: one recursive database mutex per database, shared by every handle, taken
 * first thing by every operation and released on every path; it guards the connection and
 * the use count. It is the only lock here, so there is no order to keep. Callers' threads run
 * the operations; list callbacks run on the caller's thread with the mutex held and may call
 * other operations (the mutex is recursive).
 *
 * Every value that comes from outside is bound as a statement parameter; the statement texts
 * are fixed. Device ids are bound as text. Files this engine creates declare
 * Calibrations.eye_tracker_id as TEXT; files made with the older declaration "STRING" (numeric
 * affinity) keep it, and there SQLite stores an all-digit id as a number. Every comparison
 * against that column applies the column's affinity to the other side, so a text id still finds
 * its row in both kinds of file; a read hands back the id it was asked for, never the stored
 * (possibly renumbered) value.
 *
 * The file holds users' calibrations: it is created readable and writable by the engine's
 * user only (SQLite gives its journal the same mode), an existing one is brought down to that
 * mode, and a name that is a link, not a regular file, or another user's file is refused.
 *
 * Failures are never quiet: every failed statement is logged with SQLite's message and the
 * database's path, and a write reports its failure to the caller.
 */
#include "storage/persist.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

struct persist_shared_t {
    sqlite3_mutex* mutex;
    sqlite3* db;
    int use_count;
    char* path;  // named in every failure line, so an operator knows which file to look at
};

struct persist_manager_t {
    persist_shared_t* shared;
    persist_custom_alloc_t alloc;
    vd_service_custom_log_t log;
};

namespace {

#define PERSIST_LOG(m, function, ...)                                                      \
    vd_service_log(&(m)->log, VD_SERVICE_LOG_LEVEL_ERROR, "persist", (function), __LINE__, \
                   __VA_ARGS__)
// A failure of the database itself: what failed, SQLite's message and the file.
#define PERSIST_DB_LOG(m, function, what)                                                         \
    PERSIST_LOG(m, function, "%s: %s (database '%s')\n", (what), sqlite3_errmsg((m)->shared->db), \
                (m)->shared->path)

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS Profiles (profile_id TEXT NOT NULL, profile_correction INTEGER "
    "NULL NOT NULL, "
    "PRIMARY KEY(profile_id, profile_correction));"
    "CREATE TABLE IF NOT EXISTS Calibrations (profile_id TEXT NOT NULL, profile_correction INTEGER "
    "NOT NULL, "
    "eye_tracker_id TEXT NOT NULL, display_id INTEGER NOT NULL, calibration_blob BLOB NOT NULL, "
    "PRIMARY KEY(profile_id, eye_tracker_id, display_id));"
    "CREATE TABLE IF NOT EXISTS ActiveProfile (profile_id TEXT NULL, profile_correction INTEGER "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS EyeTrackersDisplays (device_id TEXT PRIMARY KEY NOT NULL, "
    "display_id INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, offset_mm REAL "
    "NOT NULL);"
    "CREATE TABLE IF NOT EXISTS Displays (device_id TEXT PRIMARY KEY NOT NULL, "
    "top_left_mm_x REAL NOT NULL, top_left_mm_y REAL NOT NULL, top_left_mm_z REAL NOT NULL, "
    "top_right_mm_x REAL NOT NULL, top_right_mm_y REAL NOT NULL, top_right_mm_z REAL NOT NULL, "
    "bottom_left_mm_x REAL NOT NULL, bottom_left_mm_y REAL NOT NULL, bottom_left_mm_z REAL NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS Features (name TEXT NOT NULL, enabled INTEGER NOT NULL, PRIMARY "
    "KEY(name));";

// Strings and blobs larger than this are refused by the database itself, so a damaged or
// hostile file cannot make a read allocate without bound.
const int kSqlLengthLimit = static_cast<int>(PERSIST_CALIBRATION_BLOB_MAX) + 4096;
// Another process reading the file (a backup, the sqlite3 tool) holds a shared lock for the
// length of its query; a write waits this long for it instead of failing at once and losing
// the calibration or profile it carries.
const int kBusyTimeoutMs = 2000;

const char kDefaultProfileId[] = "Default";

void* heap_malloc(void*, size_t size) {
    return malloc(size);
}
void heap_free(void*, void* block) {
    free(block);
}

class DbLock {
public:
    explicit DbLock(const persist_manager_t* m) : mutex_(m->shared->mutex) {
        sqlite3_mutex_enter(mutex_);
    }
    ~DbLock() { sqlite3_mutex_leave(mutex_); }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

// Owns a prepared statement; finalised on every path.
class Statement {
public:
    Statement(persist_manager_t* m, const char* sql, const char* function)
        : m_(m), function_(function) {
        if (sqlite3_prepare_v2(m->shared->db, sql, -1, &stmt_, nullptr) != SQLITE_OK ||
            stmt_ == nullptr) {
            PERSIST_DB_LOG(m, function, "Failed to execute statement");
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr && bind_ok_; }
    sqlite3_stmt* get() const { return stmt_; }

    // Text of a fixed field (already checked to be terminated), bound without a copy.
    Statement& text(int index, const char* value) {
        return check(sqlite3_bind_text(stmt_, index, value,
                                       static_cast<int>(strnlen(value, PERSIST_TEXT_SIZE)),
                                       SQLITE_STATIC));
    }
    Statement& integer(int index, int64_t value) {
        return check(sqlite3_bind_int64(stmt_, index, value));
    }
    Statement& real(int index, double value) {
        return check(sqlite3_bind_double(stmt_, index, value));
    }
    Statement& blob(int index, const void* data, size_t size) {
        // A zero-length blob needs a non-null pointer, otherwise it would be bound as NULL.
        static const char kEmpty = 0;
        return check(sqlite3_bind_blob64(stmt_, index, data != nullptr ? data : &kEmpty, size,
                                         SQLITE_STATIC));
    }

    // Result of preparing and binding; logs a failed bind.
    persist_error_t ready() {
        if (stmt_ == nullptr) return PERSIST_ERROR_STATEMENT;
        if (!bind_ok_) {
            PERSIST_DB_LOG(m_, function_, "Failed to execute statement");
            return PERSIST_ERROR_STATEMENT;
        }
        return PERSIST_OK;
    }

private:
    Statement& check(int rc) {
        if (stmt_ == nullptr || rc != SQLITE_OK) bind_ok_ = false;
        return *this;
    }

    persist_manager_t* m_;
    const char* function_;
    sqlite3_stmt* stmt_ = nullptr;
    bool bind_ok_ = true;
};

// A write completes only when the step reports done.
persist_error_t step_and_return(persist_manager_t* m, Statement& statement) {
    persist_error_t ready = statement.ready();
    if (ready != PERSIST_OK) return ready;
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        PERSIST_DB_LOG(m, "step_and_return", "Failed to execute statement");
        return PERSIST_ERROR_WRITE;
    }
    return PERSIST_OK;
}

// A read's first row. No row is an answer; a failing step is a failure and is logged.
bool step_to_row(persist_manager_t* m, sqlite3_stmt* stmt, const char* function) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) PERSIST_DB_LOG(m, function, "Failed to step");
    return false;
}

bool terminated(const char* field) {
    return strnlen(field, PERSIST_TEXT_SIZE) < PERSIST_TEXT_SIZE;
}

// A key argument of 128 bytes or more can match no row that could be read back.
bool usable_key(const char* key) {
    return key != nullptr && terminated(key);
}

// Copies a text (or blob-held text) column; refused when missing or of 128 bytes or more.
bool copy_text_column(sqlite3_stmt* stmt, int column, char (&out)[PERSIST_TEXT_SIZE]) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    int bytes = sqlite3_column_bytes(stmt, column);
    if (text == nullptr || bytes < 0 || bytes >= PERSIST_TEXT_SIZE) return false;
    memcpy(out, text, static_cast<size_t>(bytes));
    out[bytes] = '\0';
    return true;
}

// Runs one fixed statement without parameters (savepoints).
bool exec_fixed(persist_manager_t* m, const char* sql, const char* function) {
    Statement statement(m, sql, function);
    return step_and_return(m, statement) == PERSIST_OK;
}

// All-or-nothing scope for the operations made of several statements. Savepoints nest, so an
// operation may run inside another one.
class Savepoint {
public:
    Savepoint(persist_manager_t* m, const char* function)
        : m_(m),
          function_(function),
          outermost_(sqlite3_get_autocommit(m->shared->db) != 0),
          open_(exec_fixed(m, "SAVEPOINT persist_operation", function)) {}
    ~Savepoint() {
        if (!open_) return;
        exec_fixed(m_, "ROLLBACK TO persist_operation", function_);
        exec_fixed(m_, "RELEASE persist_operation", function_);
        // Releasing the outermost savepoint commits, and a commit refused as busy leaves the
        // transaction open with its pending lock: every later statement would run inside it,
        // never reach the file, and shut every other reader out. End it here.
        if (outermost_ && sqlite3_get_autocommit(m_->shared->db) == 0) {
            sqlite3_exec(m_->shared->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    bool open() const { return open_; }
    bool commit() {
        if (!open_) return false;
        if (!exec_fixed(m_, "RELEASE persist_operation", function_))
            return false;  // destructor rolls back
        open_ = false;
        return true;
    }

private:
    persist_manager_t* m_;
    const char* function_;
    bool outermost_;
    bool open_;
};

persist_error_t current_profile_set_locked(persist_manager_t* m, const persist_profile_t* profile) {
    Savepoint savepoint(m, "persist_current_profile_set");
    if (!savepoint.open()) return PERSIST_ERROR_WRITE;
    {
        Statement clear(m, "DELETE FROM ActiveProfile;", "persist_current_profile_set");
        persist_error_t rc = step_and_return(m, clear);
        if (rc != PERSIST_OK) return rc;
    }
    Statement insert(m, "INSERT INTO ActiveProfile (profile_id, profile_correction) VALUES (?, ?);",
                     "persist_current_profile_set");
    insert.text(1, profile->profile_id).integer(2, profile->profile_correction);
    persist_error_t rc = step_and_return(m, insert);
    if (rc != PERSIST_OK) return rc;
    return savepoint.commit() ? PERSIST_OK : PERSIST_ERROR_WRITE;
}

// Room for the reason of a refused or failed open.
const size_t kReasonSize = 256;

void copy_reason(char* reason, size_t reason_size, const char* why) {
    if (reason != nullptr && reason_size != 0) snprintf(reason, reason_size, "%s", why);
}

// The file must be a regular file of the engine's own user: a planted link or another user's
// file would receive the users' calibrations. Opened without following a link and without
// blocking on a FIFO; brought down to owner-only. st gets the checked file's identity.
bool check_private_file(int fd, const char* what, struct stat* st, char* why, size_t why_size) {
    if (fstat(fd, st) != 0) {
        snprintf(why, why_size, "%s: %s", what, strerror(errno));
        return false;
    }
    if (!S_ISREG(st->st_mode)) {
        snprintf(why, why_size, "%s is not a regular file", what);
        return false;
    }
    if (st->st_uid != geteuid()) {
        snprintf(why, why_size, "%s belongs to user %ld, not to the engine's user %ld", what,
                 static_cast<long>(st->st_uid), static_cast<long>(geteuid()));
        return false;
    }
    // A file on a read-only mount keeps its mode; it is not written there either.
    if ((st->st_mode & 077) != 0) (void)fchmod(fd, 0600);
    return true;
}

// Opens path without following a link; ENOENT in errno when it does not exist.
int open_no_follow(const char* path) {
    return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool refused_open(const char* what, char* why, size_t why_size) {
    if (errno == ELOOP)
        snprintf(why, why_size, "%s is a symbolic link", what);
    else
        snprintf(why, why_size, "%s: %s", what, strerror(errno));
    return false;
}

// Checks (creating it when missing, owner-only) the database file and the journals SQLite
// would open beside it. Our descriptors are closed again before SQLite opens the file: closing
// one later would drop SQLite's locks on it.
bool check_database_files(const char* path, struct stat* st, char* why, size_t why_size) {
    int fd = open_no_follow(path);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL also refuses a dangling link instead of creating its target.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) fd = open_no_follow(path);
    }
    if (fd < 0) return refused_open("the file", why, why_size);
    bool ok = check_private_file(fd, "the file", st, why, why_size);
    close(fd);
    if (!ok) return false;
    static const struct {
        const char* suffix;
        const char* what;
    } kJournals[] = {{"-journal", "its journal"}, {"-wal", "its write-ahead log"}};
    for (const auto& j : kJournals) {
        char journal[4200];
        int n = snprintf(journal, sizeof journal, "%s%s", path, j.suffix);
        if (n < 0 || static_cast<size_t>(n) >= sizeof journal) continue;  // SQLite refuses it too
        int jfd = open_no_follow(journal);
        if (jfd < 0) {
            if (errno == ENOENT) continue;
            return refused_open(j.what, why, why_size);
        }
        struct stat journal_st;
        ok = check_private_file(jfd, j.what, &journal_st, why, why_size);
        close(jfd);
        if (!ok) return false;
    }
    return true;
}

// After SQLite's open: the name still leads, without a link, to the file that was checked.
bool still_the_checked_file(const char* path, const struct stat& checked) {
    struct stat now;
    return lstat(path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == checked.st_dev &&
           now.st_ino == checked.st_ino;
}

}  // namespace

extern "C" {

persist_error_t persist_manager_create(const char* path, vd_service_custom_log_t log,
                                       const persist_custom_alloc_t* alloc,
                                       persist_manager_t** out) {
    return persist_manager_open(path, log, alloc, out, nullptr, 0);
}

persist_error_t persist_manager_open(const char* path, vd_service_custom_log_t log,
                                     const persist_custom_alloc_t* alloc, persist_manager_t** out,
                                     char* reason, size_t reason_size) {
    if (reason != nullptr && reason_size != 0) reason[0] = '\0';
    if (path == nullptr || out == nullptr) return PERSIST_ERROR_NO_MANAGER;
    persist_custom_alloc_t allocator = {nullptr, heap_malloc, heap_free};
    if (alloc != nullptr) {
        if (alloc->malloc == nullptr || alloc->free == nullptr) return PERSIST_ERROR_NO_MANAGER;
        allocator = *alloc;
    }
    // Only for the log lines written before a handle exists.
    persist_manager_t logger = {nullptr, allocator, log};
    char why[kReasonSize] = {};

    sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_RECURSIVE);
    if (mutex == nullptr) {
        PERSIST_LOG(&logger, __func__, "Unable to allocated mutex\n");
        snprintf(why, sizeof why, "no memory for the database mutex");
        copy_reason(reason, reason_size, why);
        return PERSIST_ERROR_STATEMENT;
    }

    struct stat checked;
    sqlite3* db = nullptr;
    int rc = SQLITE_CANTOPEN;
    if (check_database_files(path, &checked, why, sizeof why)) {
        rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            snprintf(why, sizeof why, "%s", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        } else if (!still_the_checked_file(path, checked)) {
            // Swapped for something else between the check and SQLite's open.
            snprintf(why, sizeof why, "it was replaced while being opened");
            rc = SQLITE_CANTOPEN;
        } else {
            sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kSqlLengthLimit);
            sqlite3_busy_timeout(db, kBusyTimeoutMs);
            rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) snprintf(why, sizeof why, "%s", sqlite3_errmsg(db));
        }
    }
    if (rc != SQLITE_OK) {
        PERSIST_LOG(&logger, __func__, "Cannot open database: %s (database '%s')\n", why, path);
        copy_reason(reason, reason_size, why);
        sqlite3_close(db);
        sqlite3_mutex_free(mutex);
        return PERSIST_ERROR_OPEN;
    }

    const size_t path_size = strlen(path) + 1;
    auto* shared = static_cast<persist_shared_t*>(
        allocator.malloc(allocator.context, sizeof(persist_shared_t)));
    auto* manager = static_cast<persist_manager_t*>(
        allocator.malloc(allocator.context, sizeof(persist_manager_t)));
    auto* path_copy = static_cast<char*>(allocator.malloc(allocator.context, path_size));
    if (shared == nullptr || manager == nullptr || path_copy == nullptr) {
        if (shared != nullptr) allocator.free(allocator.context, shared);
        if (manager != nullptr) allocator.free(allocator.context, manager);
        if (path_copy != nullptr) allocator.free(allocator.context, path_copy);
        copy_reason(reason, reason_size, "no memory for the handle");
        sqlite3_close(db);
        sqlite3_mutex_free(mutex);
        return PERSIST_ERROR_STATEMENT;
    }
    memcpy(path_copy, path, path_size);
    new (shared) persist_shared_t{mutex, db, 1, path_copy};
    new (manager) persist_manager_t{shared, allocator, log};
    *out = manager;
    return PERSIST_OK;
}

persist_error_t persist_manager_check_writable(persist_manager_t* m) {
    if (m == nullptr) return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    sqlite3* db = m->shared->db;
    // Inside a transaction the connection is writing already.
    if (sqlite3_get_autocommit(db) == 0) return PERSIST_OK;
    char failed[kReasonSize] = {};
    if (sqlite3_db_readonly(db, "main") == 1) {
        snprintf(failed, sizeof failed, "attempt to write a readonly database");
    } else {
        // Rewriting the header's user version with its own value journals a page, which is
        // what every real write needs (a journal in the directory, room on the disk); the
        // rollback leaves the file as it was.
        int version = 0;
        {
            Statement read(m, "PRAGMA user_version;", __func__);
            if (read.ready() == PERSIST_OK && sqlite3_step(read.get()) == SQLITE_ROW)
                version = sqlite3_column_int(read.get(), 0);
        }
        char rewrite[64];
        snprintf(rewrite, sizeof rewrite, "PRAGMA user_version = %d;", version);
        if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, rewrite, nullptr, nullptr, nullptr) != SQLITE_OK) {
            snprintf(failed, sizeof failed, "%s", sqlite3_errmsg(db));
        }
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    if (failed[0] == '\0') return PERSIST_OK;
    vd_service_log(&m->log, VD_SERVICE_LOG_LEVEL_WARNING, "persist", __func__, __LINE__,
                   "The database '%s' opens but cannot be written (%s): profiles and "
                   "calibrations will not be stored",
                   m->shared->path, failed);
    return PERSIST_ERROR_WRITE;
}

persist_error_t persist_manager_clone(const persist_manager_t* manager, persist_manager_t** out) {
    if (manager == nullptr || out == nullptr) return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(manager);
    auto* clone = static_cast<persist_manager_t*>(
        manager->alloc.malloc(manager->alloc.context, sizeof(persist_manager_t)));
    if (clone == nullptr) return PERSIST_ERROR_STATEMENT;
    new (clone) persist_manager_t{manager->shared, manager->alloc, manager->log};
    ++manager->shared->use_count;
    *out = clone;
    return PERSIST_OK;
}

void persist_manager_destroy(persist_manager_t* manager) {
    if (manager == nullptr) return;
    persist_shared_t* shared = manager->shared;
    persist_custom_alloc_t alloc = manager->alloc;
    bool last = false;
    {
        DbLock lock(manager);
        last = --shared->use_count == 0;
        if (last) {
            sqlite3_close(shared->db);
            shared->db = nullptr;
        }
        alloc.free(alloc.context, manager);
    }
    // No other handle exists any more: nobody can wait on the mutex.
    if (last) {
        sqlite3_mutex_free(shared->mutex);
        alloc.free(alloc.context, shared->path);
        alloc.free(alloc.context, shared);
    }
}

persist_error_t persist_profile_set(persist_manager_t* m, const persist_profile_t* profile) {
    if (m == nullptr || profile == nullptr || !terminated(profile->profile_id))
        return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    Statement statement(
        m, "INSERT OR REPLACE INTO Profiles (profile_id, profile_correction) VALUES (?, ?);",
        __func__);
    statement.text(1, profile->profile_id).integer(2, profile->profile_correction);
    return step_and_return(m, statement);
}

persist_error_t persist_profile_clear(persist_manager_t* m, const persist_profile_t* profile) {
    if (m == nullptr || profile == nullptr || !terminated(profile->profile_id))
        return PERSIST_ERROR_NO_MANAGER;
    static const char* const kDeletes[] = {
        "DELETE FROM Profiles WHERE profile_id = ?;",
        "DELETE FROM ActiveProfile WHERE profile_id = ?;",
        "DELETE FROM Calibrations WHERE profile_id = ?;",
    };
    DbLock lock(m);
    Savepoint savepoint(m, __func__);
    if (!savepoint.open()) return PERSIST_ERROR_STATEMENT;
    for (const char* sql : kDeletes) {
        Statement statement(m, sql, __func__);
        statement.text(1, profile->profile_id);
        persist_error_t rc = step_and_return(m, statement);
        if (rc == PERSIST_ERROR_WRITE) PERSIST_DB_LOG(m, __func__, "Failed to step");
        if (rc != PERSIST_OK) return PERSIST_ERROR_STATEMENT;
    }
    return savepoint.commit() ? PERSIST_OK : PERSIST_ERROR_STATEMENT;
}

persist_error_t persist_profile_list(persist_manager_t* m,
                                     void (*cb)(void* user, persist_profile_t* profile),
                                     void* user) {
    if (m == nullptr || cb == nullptr) return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    Statement statement(m, "SELECT profile_id, profile_correction FROM Profiles;", __func__);
    if (statement.ready() != PERSIST_OK) return PERSIST_ERROR_STATEMENT;
    for (;;) {
        int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return PERSIST_OK;
        persist_profile_t profile;
        if (rc != SQLITE_ROW || !copy_text_column(statement.get(), 0, profile.profile_id)) {
            if (rc == SQLITE_ROW) {
                PERSIST_LOG(m, __func__, "Failed to step: profile id too long (database '%s')\n",
                            m->shared->path);
            } else {
                PERSIST_DB_LOG(m, __func__, "Failed to step");
            }
            return PERSIST_ERROR_STATEMENT;
        }
        profile.profile_correction = sqlite3_column_int(statement.get(), 1);
        cb(user, &profile);
    }
}

persist_error_t persist_current_profile_set(persist_manager_t* m,
                                            const persist_profile_t* profile) {
    if (m == nullptr || profile == nullptr || !terminated(profile->profile_id))
        return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    return current_profile_set_locked(m, profile);
}

persist_error_t persist_current_profile_get(persist_manager_t* m, persist_profile_t* out) {
    if (m == nullptr || out == nullptr) return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    persist_profile_t profile;
    {
        Statement statement(m, "SELECT profile_id, profile_correction FROM ActiveProfile;",
                            __func__);
        if (statement.ready() != PERSIST_OK) return PERSIST_ERROR_STATEMENT;
        int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_ROW && copy_text_column(statement.get(), 0, profile.profile_id)) {
            profile.profile_correction = sqlite3_column_int(statement.get(), 1);
            *out = profile;
            return PERSIST_OK;
        }
        // A failing read is not "no active profile": report it instead of overwriting.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            PERSIST_DB_LOG(m, __func__, "Failed to step");
            return PERSIST_ERROR_NOT_FOUND;
        }
    }
    memset(&profile, 0, sizeof profile);
    memcpy(profile.profile_id, kDefaultProfileId, sizeof kDefaultProfileId);
    profile.profile_correction = 0;
    persist_error_t rc = current_profile_set_locked(m, &profile);
    if (rc != PERSIST_OK) return rc;
    *out = profile;
    return PERSIST_OK;
}

persist_error_t persist_calibration_set(persist_manager_t* m, const persist_calibration_t* c) {
    if (m == nullptr || c == nullptr || !terminated(c->profile_id) ||
        !terminated(c->eye_tracker_id) ||
        (c->calibration_blob == nullptr && c->calibration_blob_size != 0) ||
        c->calibration_blob_size > PERSIST_CALIBRATION_BLOB_MAX)
        return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    Statement statement(
        m,
        "INSERT OR REPLACE INTO Calibrations (profile_id, profile_correction, eye_tracker_id, "
        "display_id, calibration_blob) VALUES (?, ?, ?, ?, ?);",
        __func__);
    statement.text(1, c->profile_id)
        .integer(2, c->profile_correction)
        .text(3, c->eye_tracker_id)
        .integer(4, c->display_id)
        .blob(5, c->calibration_blob, c->calibration_blob_size);
    return step_and_return(m, statement);
}

persist_error_t persist_current_calibration_get(persist_manager_t* m, const char* eye_tracker_id,
                                                persist_calibration_t* out) {
    if (m == nullptr || eye_tracker_id == nullptr || out == nullptr)
        return PERSIST_ERROR_NO_MANAGER;
    if (!usable_key(eye_tracker_id)) return PERSIST_ERROR_NOT_FOUND;
    DbLock lock(m);
    Statement statement(
        m,
        "SELECT c.profile_id, c.profile_correction, c.eye_tracker_id, c.display_id, "
        "c.calibration_blob FROM Calibrations c JOIN ActiveProfile a ON c.profile_id = "
        "a.profile_id "
        "WHERE c.eye_tracker_id = ?;",
        __func__);
    statement.text(1, eye_tracker_id);
    if (statement.ready() != PERSIST_OK) return PERSIST_ERROR_STATEMENT;
    sqlite3_stmt* stmt = statement.get();
    if (!step_to_row(m, stmt, __func__)) return PERSIST_ERROR_NOT_FOUND;

    persist_calibration_t record;
    memset(&record, 0, sizeof record);
    if (!copy_text_column(stmt, 0, record.profile_id)) return PERSIST_ERROR_NOT_FOUND;
    // The id asked for: an older file may hold it renumbered (see the top of the file).
    strcpy(record.eye_tracker_id, eye_tracker_id);
    record.profile_correction = sqlite3_column_int(stmt, 1);
    record.display_id = sqlite3_column_int(stmt, 3);
    const void* blob = sqlite3_column_blob(stmt, 4);
    int bytes = sqlite3_column_bytes(stmt, 4);
    if (blob == nullptr || bytes <= 0 || static_cast<size_t>(bytes) > PERSIST_CALIBRATION_BLOB_MAX)
        return PERSIST_ERROR_NOT_FOUND;
    void* copy = m->alloc.malloc(m->alloc.context, static_cast<size_t>(bytes));
    if (copy == nullptr) return PERSIST_ERROR_NOT_FOUND;
    memcpy(copy, blob, static_cast<size_t>(bytes));
    record.calibration_blob = copy;
    record.calibration_blob_size = static_cast<size_t>(bytes);
    *out = record;
    return PERSIST_OK;
}

void persist_calibration_destroy(persist_manager_t* m, persist_calibration_t* calibration) {
    if (m == nullptr || calibration == nullptr) return;
    if (calibration->calibration_blob != nullptr)
        m->alloc.free(m->alloc.context, calibration->calibration_blob);
    calibration->calibration_blob = nullptr;
    calibration->calibration_blob_size = 0;
}

persist_error_t persist_display_area_set(persist_manager_t* m, const persist_display_area_t* a) {
    if (m == nullptr || a == nullptr || !terminated(a->device_id)) return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    Statement statement(
        m,
        "INSERT OR REPLACE INTO Displays (device_id, top_left_mm_x, top_left_mm_y, top_left_mm_z, "
        "top_right_mm_x, top_right_mm_y, top_right_mm_z, bottom_left_mm_x, bottom_left_mm_y, "
        "bottom_left_mm_z) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        __func__);
    statement.text(1, a->device_id)
        .real(2, a->top_left_mm_x)
        .real(3, a->top_left_mm_y)
        .real(4, a->top_left_mm_z)
        .real(5, a->top_right_mm_x)
        .real(6, a->top_right_mm_y)
        .real(7, a->top_right_mm_z)
        .real(8, a->bottom_left_mm_x)
        .real(9, a->bottom_left_mm_y)
        .real(10, a->bottom_left_mm_z);
    return step_and_return(m, statement);
}

persist_error_t persist_display_area_get(persist_manager_t* m, const char* device_id,
                                         persist_display_area_t* out) {
    if (m == nullptr || device_id == nullptr || out == nullptr) return PERSIST_ERROR_NO_MANAGER;
    if (!usable_key(device_id)) return PERSIST_ERROR_NOT_FOUND;
    DbLock lock(m);
    Statement statement(
        m,
        "SELECT d.device_id, d.top_left_mm_x, d.top_left_mm_y, d.top_left_mm_z, d.top_right_mm_x, "
        "d.top_right_mm_y, d.top_right_mm_z, d.bottom_left_mm_x, d.bottom_left_mm_y, "
        "d.bottom_left_mm_z FROM Displays d "
        "JOIN Calibrations c ON c.eye_tracker_id = d.device_id "
        "JOIN ActiveProfile a ON a.profile_id = c.profile_id WHERE d.device_id = ?;",
        __func__);
    statement.text(1, device_id);
    if (statement.ready() != PERSIST_OK) return PERSIST_ERROR_STATEMENT;
    sqlite3_stmt* stmt = statement.get();
    if (!step_to_row(m, stmt, __func__)) return PERSIST_ERROR_NOT_FOUND;
    persist_display_area_t area;
    if (!copy_text_column(stmt, 0, area.device_id)) return PERSIST_ERROR_NOT_FOUND;
    double* values[] = {&area.top_left_mm_x,    &area.top_left_mm_y,    &area.top_left_mm_z,
                        &area.top_right_mm_x,   &area.top_right_mm_y,   &area.top_right_mm_z,
                        &area.bottom_left_mm_x, &area.bottom_left_mm_y, &area.bottom_left_mm_z};
    for (int i = 0; i < 9; ++i) *values[i] = sqlite3_column_double(stmt, i + 1);
    *out = area;
    return PERSIST_OK;
}

persist_error_t persist_display_set(persist_manager_t* m, const persist_display_t* d) {
    if (m == nullptr || d == nullptr || !terminated(d->device_id)) return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    Statement statement(m,
                        "INSERT OR REPLACE INTO EyeTrackersDisplays (device_id, display_id, width, "
                        "height, offset_mm) "
                        "VALUES (?, ?, ?, ?, ?);",
                        __func__);
    statement.text(1, d->device_id)
        .integer(2, d->display_id)
        .integer(3, d->width)
        .integer(4, d->height)
        .real(5, d->offset_mm);
    return step_and_return(m, statement);
}

persist_error_t persist_display_get(persist_manager_t* m, const char* device_id,
                                    persist_display_t* out) {
    if (m == nullptr || device_id == nullptr || out == nullptr) return PERSIST_ERROR_NO_MANAGER;
    if (!usable_key(device_id)) return PERSIST_ERROR_NOT_FOUND;
    DbLock lock(m);
    Statement statement(
        m,
        "SELECT e.device_id, e.display_id, e.width, e.height, e.offset_mm FROM EyeTrackersDisplays "
        "e "
        "JOIN Calibrations c ON c.display_id = e.display_id "
        "JOIN ActiveProfile a ON a.profile_id = c.profile_id WHERE e.device_id = ?;",
        __func__);
    statement.text(1, device_id);
    if (statement.ready() != PERSIST_OK) return PERSIST_ERROR_STATEMENT;
    sqlite3_stmt* stmt = statement.get();
    if (!step_to_row(m, stmt, __func__)) return PERSIST_ERROR_NOT_FOUND;
    persist_display_t display;
    if (!copy_text_column(stmt, 0, display.device_id)) return PERSIST_ERROR_NOT_FOUND;
    display.display_id = sqlite3_column_int(stmt, 1);
    display.width = sqlite3_column_int(stmt, 2);
    display.height = sqlite3_column_int(stmt, 3);
    display.offset_mm = sqlite3_column_double(stmt, 4);
    *out = display;
    return PERSIST_OK;
}

persist_error_t persist_feature_set(persist_manager_t* m, const persist_feature_t* f) {
    if (m == nullptr || f == nullptr || !terminated(f->name)) return PERSIST_ERROR_NO_MANAGER;
    DbLock lock(m);
    Statement statement(m, "INSERT OR REPLACE INTO Features (name, enabled) VALUES (?, ?);",
                        __func__);
    statement.text(1, f->name).integer(2, f->enabled != 0 ? 1 : 0);
    return step_and_return(m, statement);
}

persist_error_t persist_feature_get(persist_manager_t* m, const char* name,
                                    persist_feature_t* out) {
    if (m == nullptr || name == nullptr || out == nullptr) return PERSIST_ERROR_NO_MANAGER;
    if (!usable_key(name)) return PERSIST_ERROR_NOT_FOUND;
    DbLock lock(m);
    Statement statement(m, "SELECT name, enabled FROM Features WHERE name = ?;", __func__);
    statement.text(1, name);
    if (statement.ready() != PERSIST_OK) return PERSIST_ERROR_STATEMENT;
    sqlite3_stmt* stmt = statement.get();
    if (!step_to_row(m, stmt, __func__)) return PERSIST_ERROR_NOT_FOUND;
    persist_feature_t feature;
    if (!copy_text_column(stmt, 0, feature.name)) return PERSIST_ERROR_NOT_FOUND;
    feature.enabled = sqlite3_column_int64(stmt, 1) != 0 ? 1 : 0;
    *out = feature;
    return PERSIST_OK;
}

}  // extern "C"

/*
 * Gives the storage tests private directories and a view of a database from outside the components
 * under test. The SQL helpers open and close their own connection within each call, so they hold
 * no descriptor between calls that open_descriptors could count. Neither creates a missing file.
 */
#include "storage_test_util.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelvo_storage_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> raw_query(const std::string& db_path, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must be closed.
        sqlite3_close(db);
        throw std::runtime_error("raw open failed");
    }
    sqlite3_stmt* stmt = nullptr;
    // SQL that does not compile gives an empty result, just like a query without rows; only a
    // failed open throws.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>",
                              text ? static_cast<size_t>(sqlite3_column_bytes(stmt, 0)) : 6);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

int raw_exec(const std::string& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
}

int open_descriptors(const std::string& file) {
    int count = 0;
    std::error_code ec;
    // The links in /proc hold resolved paths, so the name must be resolved before comparing.
    auto target = std::filesystem::canonical(file, ec);
    if (ec) return 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        auto linked = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && linked == target) ++count;
    }
    return count;
}

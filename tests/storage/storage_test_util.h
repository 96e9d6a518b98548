// Temporary database files, a capturing log sink and raw SQL access for the storage tests.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/vd_service_log.h"

class CapturedLog {
public:
    vd_service_custom_log_t sink() { return {&CapturedLog::write, this}; }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void write(void* data, vd_service_log_level_t, const char* text) {
        auto* self = static_cast<CapturedLog*>(data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs SQL on its own connection to the file; returns the first column of every row.
std::vector<std::string> raw_query(const std::string& db_path, const std::string& sql);
// Runs SQL on its own connection; returns the result code.
int raw_exec(const std::string& db_path, const std::string& sql);
// Number of this process's descriptors open on the file.
int open_descriptors(const std::string& file);

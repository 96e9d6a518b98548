// Temporary database files, a capturing log sink and raw SQL access for the storage tests.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "log/vd_service_log.h"

// The storage components log through the engine's service log record.
class CapturedLog : public zelvo_test::LogCapture {
public:
    vd_service_custom_log_t sink() { return LogCapture::sink<vd_service_custom_log_t>(); }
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

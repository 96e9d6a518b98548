// Shared helpers of the loader and signature tests: a log capture, a scratch directory and
// file utilities.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace loader_test {

struct LogCapture {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;

    void add(int level, const char* text) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, text != nullptr ? text : "");
    }
    // Lines containing every given fragment.
    int count(const std::string& fragment, int level = -1) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& line : lines) {
            if (line.second.find(fragment) != std::string::npos &&
                (level < 0 || line.first == level))
                ++n;
        }
        return n;
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (auto& line : lines) text += std::to_string(line.first) + " " + line.second + "\n";
        return text;
    }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Signature file name beside a module file (name up to its last dot, then "sig").
inline std::string sig_path_of(const std::string& module) {
    return module.substr(0, module.rfind('.') + 1) + "sig";
}

// A scratch directory removed (with its plain files) at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/zelvo_loader_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // Copies a module and its signature file into the directory under the same names.
    std::string stage(const std::string& module) const {
        std::string name = module.substr(module.rfind('/') + 1);
        std::string target = path_ + "/" + name;
        write_file(target, read_file(module));
        std::string sig = sig_path_of(module);
        if (access(sig.c_str(), R_OK) == 0) write_file(sig_path_of(target), read_file(sig));
        return target;
    }

private:
    std::string path_;
};

}  // namespace loader_test

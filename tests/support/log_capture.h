// A log sink for tests that keeps every line: for any of the project's C log records of the
// shape {fn(data, level, text); data} (vd_service_custom_log_t, vds_custom_log_t, ...).
// Components log from their own threads, so every access takes the lock, and a test can
// wait for a line instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo_test {

class LogCapture {
public:
    // The record to hand to a component, e.g. capture.sink<vds_custom_log_t>().
    template <class Record>
    Record sink() {
        return Record{&LogCapture::write<typename LevelOf<decltype(Record::fn)>::type>, this};
    }

    void add(const char* text) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(text != nullptr ? text : "");
        changed_.notify_all();
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Every line, one a line, for failure messages.
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const std::string& line : lines_) text += line + '\n';
        return text;
    }
    bool contains(const std::string& needle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return contains_locked(needle);
    }
    // False when no line with the needle came within the wait (a failure bound, not a pace).
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return contains_locked(needle); });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    template <class F>
    struct LevelOf;
    template <class Level>
    struct LevelOf<void (*)(void*, Level, const char*)> {
        using type = Level;
    };

    template <class Level>
    static void write(void* data, Level, const char* text) {
        static_cast<LogCapture*>(data)->add(text);
    }

    bool contains_locked(const std::string& needle) const {
        for (const std::string& line : lines_) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace zelvo_test

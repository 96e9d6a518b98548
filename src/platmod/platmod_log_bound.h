// Bounds the log lines that devices can cause, shared by both platform modules.
//
// platmod_log_bound_t, one per device: the first line of each kind of fault is written,
// repeats are counted, and while they go on one summary line a second at most tells how
// many were held back. The kind is the line with its digits left out, so that counters,
// sizes and source lines in it do not make every line new. A kind quiet for a while is
// forgotten and its next line is written again.
//
// platmod_rate_gate_t: lets one line through per interval and counts the others (used
// for lines that any local user can cause once per endpoint).
//
// platmod_device_log_t, one per device record: the bound above, and a hold on the device's
// lines while its first connection runs, so that the lines of an endpoint that turns out
// to be untrusted are dropped rather than written.
//
// All three are safe to call from any thread; neither calls out while holding its mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platmod/platmod.h"

#define PLATMOD_LOG_BOUND_KINDS 8
#define PLATMOD_LOG_BOUND_SAMPLE 160
#define PLATMOD_LOG_SUMMARY_SIZE 320

class platmod_log_bound_t {
public:
    static constexpr int64_t kSummaryIntervalUs = 1000000;
    static constexpr int64_t kForgetUs = 30000000;

    // True when `text` is to be written. When a summary is due, it is put into `summary`
    // (else summary[0] is 0); the caller writes it.
    bool admit(const char* text, int64_t now_us, char (&summary)[PLATMOD_LOG_SUMMARY_SIZE]) {
        summary[0] = '\0';
        const uint64_t key = kind_of(text);
        std::lock_guard<std::mutex> lock(mutex_);
        Kind* kind = find_or_take(key, text, now_us);
        const bool first = kind->last_us == 0;
        kind->last_us = now_us;
        if (!first) {
            ++kind->held;
            ++held_total_;
        }
        summarise_locked(now_us, summary);
        return first;
    }

    // Writes the summary of what is still held back once its interval is over (the
    // update pass calls it, so a flood that stopped is still accounted for).
    void flush(int64_t now_us, char (&summary)[PLATMOD_LOG_SUMMARY_SIZE]) {
        summary[0] = '\0';
        std::lock_guard<std::mutex> lock(mutex_);
        summarise_locked(now_us, summary);
    }

    // A new device in the same record starts with nothing remembered.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Kind& kind : kinds_) kind = Kind();
        held_total_ = 0;
        last_summary_us_ = 0;
    }

private:
    struct Kind {
        uint64_t key = 0;
        int64_t last_us = 0;  // 0: unused
        uint64_t held = 0;
        char sample[PLATMOD_LOG_BOUND_SAMPLE] = {0};
    };

    static uint64_t kind_of(const char* text) {
        uint64_t hash = 1469598103934665603ull;
        for (const char* c = text; *c != '\0'; ++c) {
            if (*c >= '0' && *c <= '9') continue;
            hash = (hash ^ (unsigned char)*c) * 1099511628211ull;
        }
        return hash;
    }

    Kind* find_or_take(uint64_t key, const char* text, int64_t now_us) {
        Kind* oldest = &kinds_[0];
        for (Kind& kind : kinds_) {
            if (kind.last_us != 0 && now_us - kind.last_us > kForgetUs && kind.held == 0)
                kind = Kind();
            if (kind.last_us != 0 && kind.key == key) return &kind;
            if (kind.last_us == 0 || kind.last_us < oldest->last_us) oldest = &kind;
        }
        // A full table folds new kinds into the least recently seen one; its held count
        // moves with it so the total stays right.
        if (oldest->last_us != 0 && oldest->held != 0) {
            oldest->key = key;
            return oldest;
        }
        *oldest = Kind();
        oldest->key = key;
        const size_t length = strnlen(text, sizeof oldest->sample - 1);
        memcpy(oldest->sample, text, length);
        oldest->sample[length] = '\0';
        return oldest;
    }

    void summarise_locked(int64_t now_us, char (&summary)[PLATMOD_LOG_SUMMARY_SIZE]) {
        if (held_total_ == 0) return;
        if (last_summary_us_ != 0 && now_us - last_summary_us_ < kSummaryIntervalUs) return;
        const Kind* most = nullptr;
        int kinds = 0;
        for (const Kind& kind : kinds_) {
            if (kind.held == 0) continue;
            ++kinds;
            if (most == nullptr || kind.held > most->held) most = &kind;
        }
        snprintf(summary, PLATMOD_LOG_SUMMARY_SIZE,
                 "%llu repeated device lines of %d kinds not shown; most like: %s",
                 (unsigned long long)held_total_, kinds, most != nullptr ? most->sample : "");
        for (Kind& kind : kinds_) kind.held = 0;
        held_total_ = 0;
        last_summary_us_ = now_us;
    }

    std::mutex mutex_;
    Kind kinds_[PLATMOD_LOG_BOUND_KINDS];
    uint64_t held_total_ = 0;
    int64_t last_summary_us_ = 0;
};

class platmod_rate_gate_t {
public:
    explicit platmod_rate_gate_t(int64_t interval_us) : interval_us_(interval_us) {}

    // True when a line may be written now; *held_before tells how many were refused since
    // the last one that passed.
    bool pass(int64_t now_us, uint64_t* held_before) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (passed_ && now_us - last_us_ < interval_us_) {
            ++held_;
            return false;
        }
        passed_ = true;
        last_us_ = now_us;
        *held_before = held_;
        held_ = 0;
        return true;
    }

private:
    std::mutex mutex_;
    const int64_t interval_us_;
    bool passed_ = false;
    int64_t last_us_ = 0;
    uint64_t held_ = 0;
};

class platmod_device_log_t {
public:
    static constexpr size_t kHeldLines = 32;

    // Where the lines go; `url` is the device record's own (it follows a reused record),
    // `source` the module's source name for the summary lines.
    void bind(platmod_log_callback_t sink, void* sink_user, const char* url, const char* source) {
        sink_ = sink;
        sink_user_ = sink_user;
        url_ = url;
        source_ = source;
    }

    // A finished line at its level: held, or written unless it repeats a kind of fault
    // (then a summary is written once its interval is over). `line` and `function` name
    // the caller in the summary line.
    void write(platmod_log_level_t level, const char* text, int line, const char* function) {
        if (sink_ == nullptr || text == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(hold_mutex_);
            if (holding_) {
                if (held_.size() < kHeldLines) held_.emplace_back(level, text);
                return;
            }
        }
        char summary[PLATMOD_LOG_SUMMARY_SIZE];
        const bool first = bound_.admit(text, now_us(), summary);
        write_summary(summary, line, function);
        if (first) sink_(level, text, sink_user_);
    }

    // Writes what is still held back once its interval is over.
    void flush(int64_t now_us, int line, const char* function) {
        char summary[PLATMOD_LOG_SUMMARY_SIZE];
        bound_.flush(now_us, summary);
        write_summary(summary, line, function);
    }

    void begin_hold() {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        holding_ = true;
        held_.clear();
    }

    // Ends the hold; the held lines are written (bounded) unless dropped.
    void end_hold(bool drop, int line, const char* function) {
        std::vector<std::pair<platmod_log_level_t, std::string>> lines;
        {
            std::lock_guard<std::mutex> lock(hold_mutex_);
            holding_ = false;
            lines.swap(held_);
        }
        if (drop) return;
        for (const auto& held : lines) write(held.first, held.second.c_str(), line, function);
    }

    // A new device in the same record starts with nothing remembered.
    void reset() { bound_.reset(); }

private:
    static int64_t now_us() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    }

    void write_summary(const char (&summary)[PLATMOD_LOG_SUMMARY_SIZE], int line,
                       const char* function) {
        if (summary[0] == '\0') return;
        char text[1024];
        snprintf(text, sizeof text, "%s(%i): warning \"%s: %s\" in function \"%s\"", source_, line,
                 url_, summary, function);
        sink_(PLATMOD_LOG_LEVEL_WARNING, text, sink_user_);
    }

    platmod_log_bound_t bound_;
    platmod_log_callback_t sink_ = nullptr;
    void* sink_user_ = nullptr;
    const char* url_ = "";
    const char* source_ = "";
    std::mutex hold_mutex_;
    bool holding_ = false;
    std::vector<std::pair<platmod_log_level_t, std::string>> held_;
};

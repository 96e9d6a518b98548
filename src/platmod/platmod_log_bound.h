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
// Both are safe to call from any thread; neither calls out while holding its mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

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

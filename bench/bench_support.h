// Helpers shared by the benchmark programs: the short mode that CI runs, a default
// minimum time, and a reporter that prints, after the usual table, each measurement as a
// ratio to a baseline measured in the same run (absolute times on a shared machine are
// not comparable from one run to the next; ratios mostly are).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zelvo_bench {

// Short mode: a few iterations and few samples, so the programs build and run in CI
// without producing figures anyone should read. Set by --zelvo_short or ZELVO_BENCH_SHORT=1.
inline bool& short_mode_flag() {
    static bool flag = false;
    return flag;
}
inline bool short_mode() {
    return short_mode_flag();
}

// Colour only on a terminal, and never when --benchmark_color=false (or no/0) was given:
// our reporter replaces the one that reads that flag.
inline bool& color_flag() {
    static bool flag = isatty(STDOUT_FILENO) != 0;
    return flag;
}

// Removes our own options (--zelvo_short, --zelvo_samples=N) from argv and, unless the
// caller gave one, puts a default minimum time in front of Google Benchmark's options.
// Returns the value of --zelvo_samples (0 when absent). `storage` keeps the new argv alive.
inline long parse_args(int* argc, char*** argv, std::vector<char*>* storage,
                       const char* default_min_time) {
    long samples = 0;
    bool has_min_time = false;
    const char* env = std::getenv("ZELVO_BENCH_SHORT");
    if (env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0) short_mode_flag() = true;
    storage->clear();
    storage->push_back((*argv)[0]);
    static std::string min_time_arg;
    for (int i = 1; i < *argc; ++i) {
        const char* a = (*argv)[i];
        if (std::strcmp(a, "--zelvo_short") == 0) {
            short_mode_flag() = true;
        } else if (std::strncmp(a, "--zelvo_samples=", 16) == 0) {
            samples = std::strtol(a + 16, nullptr, 10);
            if (samples < 0) samples = 0;
            if (samples > 10000000) samples = 10000000;
        } else {
            if (std::strncmp(a, "--benchmark_min_time", 20) == 0) has_min_time = true;
            if (std::strcmp(a, "--benchmark_color=false") == 0 ||
                std::strcmp(a, "--benchmark_color=no") == 0 ||
                std::strcmp(a, "--benchmark_color=0") == 0) {
                color_flag() = false;
            }
            storage->push_back((*argv)[i]);
        }
    }
    if (!has_min_time && default_min_time != nullptr) {
        min_time_arg =
            std::string("--benchmark_min_time=") + (short_mode() ? "0.001" : default_min_time);
        storage->insert(storage->begin() + 1, &min_time_arg[0]);
    }
    storage->push_back(nullptr);
    *argc = static_cast<int>(storage->size()) - 1;
    *argv = storage->data();
    return samples;
}

// One cell of the ratio table: value(numerator) / value(denominator), printed in the
// table's row `row` and column `column`. A value is the median over repetitions of either
// the real time per iteration or a named counter.
struct Ratio {
    std::string row;
    std::string column;
    std::string numerator;    // benchmark name
    std::string denominator;  // benchmark name
    std::string counter;      // empty: real time per iteration
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::string title, std::vector<Ratio> ratios)
        : ConsoleReporter(color_flag() ? OO_Defaults : OO_Tabular),
          title_(std::move(title)),
          ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                values_[name][""].push_back(run.real_accumulated_time /
                                            static_cast<double>(run.iterations));
                for (const auto& counter : run.counters)
                    values_[name][counter.first].push_back(counter.second.value);
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // With --benchmark_report_aggregates_only only the aggregates arrive.
                medians_[name][""] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                for (const auto& counter : run.counters)
                    medians_[name][counter.first] = counter.second.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::vector<std::string> rows, columns;
        std::map<std::pair<std::string, std::string>, double> cells;
        for (const Ratio& r : ratios_) {
            double num = 0.0, den = 0.0;
            if (!value(r.numerator, r.counter, &num) || !value(r.denominator, r.counter, &den) ||
                den <= 0.0)
                continue;
            if (std::find(rows.begin(), rows.end(), r.row) == rows.end()) rows.push_back(r.row);
            if (std::find(columns.begin(), columns.end(), r.column) == columns.end())
                columns.push_back(r.column);
            cells[{r.row, r.column}] = num / den;
        }
        if (cells.empty()) return;
        size_t row_width = 4;
        for (const std::string& r : rows) row_width = std::max(row_width, r.size());
        std::FILE* out = stdout;
        std::fflush(out);
        std::fprintf(out, "\n%s%s\n", title_.c_str(),
                     short_mode() ? " (short mode: not figures)" : "");
        std::fprintf(out, "%-*s", static_cast<int>(row_width), "");
        for (const std::string& c : columns)
            std::fprintf(out, "  %*s", static_cast<int>(std::max<size_t>(c.size(), 8)), c.c_str());
        std::fprintf(out, "\n");
        for (const std::string& r : rows) {
            std::fprintf(out, "%-*s", static_cast<int>(row_width), r.c_str());
            for (const std::string& c : columns) {
                const int width = static_cast<int>(std::max<size_t>(c.size(), 8));
                const auto cell = cells.find({r, c});
                if (cell == cells.end()) {
                    std::fprintf(out, "  %*s", width, "-");
                } else {
                    std::fprintf(out, "  %*.2f", width, cell->second);
                }
            }
            std::fprintf(out, "\n");
        }
        std::fflush(out);
    }

private:
    bool value(const std::string& name, const std::string& counter, double* out) const {
        const auto run = values_.find(name);
        if (run != values_.end()) {
            const auto v = run->second.find(counter);
            if (v != run->second.end() && !v->second.empty()) {
                std::vector<double> sorted = v->second;
                std::sort(sorted.begin(), sorted.end());
                *out = sorted[sorted.size() / 2];
                return true;
            }
        }
        const auto median = medians_.find(name);
        if (median == medians_.end()) return false;
        const auto v = median->second.find(counter);
        if (v == median->second.end()) return false;
        *out = v->second;
        return true;
    }

    std::string title_;
    std::vector<Ratio> ratios_;
    std::map<std::string, std::map<std::string, std::vector<double>>> values_;
    std::map<std::string, std::map<std::string, double>> medians_;
};

// The value at fraction q (0..1) of a sorted sample, nearest rank.
inline double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    size_t index = static_cast<size_t>(q * static_cast<double>(sorted.size()));
    if (index >= sorted.size()) index = sorted.size() - 1;
    return sorted[index];
}

}  // namespace zelvo_bench

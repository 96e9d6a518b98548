/*
 * Checks how the two logging interfaces build one line from a format and its arguments and pass it
 * with its level to a caller's sink. The tests point a sink at a local Captured, log through it
 * and read the result straight away, so a line must arrive before the log call returns. They cover
 * the layout, percent signs in data, overlong messages and missing parts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/vd_service_log.h"
#include "log/vds_log.h"

namespace {

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

void capture_vd(void* data, vd_service_log_level_t level, const char* text) {
    // The text is copied into a string, so it stays readable after the callback returns.
    static_cast<Captured*>(data)->lines.emplace_back(level, text);
}

void capture_vds(void* data, vds_log_level_t level, const char* text) {
    static_cast<Captured*>(data)->lines.emplace_back(level, text);
}

TEST(EngineLog, LevelLineLayoutAndLevelWords) {
    Captured c;
    vd_service_custom_log_t sink{capture_vd, &c};
    const struct {
        int level;
        const char* word;
    } cases[] = {{0, "error"}, {1, "warning"}, {2, "info"}, {3, "debug"}, {9, "message"}};
    // Level 9 has no word of its own and becomes "message", yet the sink still receives 9. The
    // first case gives: main(42): error "value 7" in function "run".
    for (const auto& k : cases) {
        vd_service_log(&sink, static_cast<vd_service_log_level_t>(k.level), "main", "run", 42,
                       "value %d", 7);
    }
    ASSERT_EQ(c.lines.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(c.lines[i].first, cases[i].level);
        EXPECT_EQ(c.lines[i].second,
                  std::string("main(42): ") + cases[i].word + " \"value 7\" in function \"run\"");
    }
}

TEST(EngineLog, PercentInAnArgumentIsFormattedOnce) {
    Captured c;
    vd_service_custom_log_t sink{capture_vd, &c};
    // Were the finished line used as a format again, %s and %n would act on arguments that do not
    // exist.
    vd_service_log(&sink, VD_SERVICE_LOG_LEVEL_INFO, "main", "f", 1, "url %s",
                   "zelvo-yrb://a%sb%n");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_NE(c.lines[0].second.find("url zelvo-yrb://a%sb%n"), std::string::npos);

    vd_service_formatted_log(&sink, VD_SERVICE_LOG_LEVEL_WARNING, "done 100%s");
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[1].first, 1);
    EXPECT_EQ(c.lines[1].second, "done 100%s");
}

TEST(EngineLog, OverlongMessagesAreCutNotOverrun) {
    Captured c;
    vds_custom_log_t sink{capture_vds, &c};
    std::string huge(5000, 'x');
    vds_logf(&sink, VDS_LOG_LEVEL_ERROR, "vd_service_core", "cleanup_client", 7, "%s",
             huge.c_str());
    ASSERT_EQ(c.lines.size(), 1u);
    const std::string& line = c.lines[0].second;
    // Here 27 characters before the message, 511 of it and 30 after make 568, well within the
    // limit.
    EXPECT_LE(line.size(), 1023u);
    // The message itself is cut at 511 characters before the line is built.
    EXPECT_EQ(line, "vd_service_core(7): error \"" + std::string(511, 'x') +
                        "\" in function \"cleanup_client\"");
}

TEST(EngineLog, MissingPartsLogNothing) {
    Captured c;
    vds_custom_log_t sink{capture_vds, &c};
    vds_custom_log_t no_fn{nullptr, &c};
    vds_logf(nullptr, VDS_LOG_LEVEL_INFO, "f", "g", 1, "x");
    vds_logf(&no_fn, VDS_LOG_LEVEL_INFO, "f", "g", 1, "x");
    vds_logf(&sink, VDS_LOG_LEVEL_INFO, nullptr, "g", 1, "x");
    vds_logf(&sink, VDS_LOG_LEVEL_INFO, "f", nullptr, 1, "x");
    vd_service_log(nullptr, VD_SERVICE_LOG_LEVEL_INFO, "f", "g", 1, "x");
    // One check serves all five calls, since the sinks that exist share c.
    EXPECT_TRUE(c.lines.empty());
}

}  // namespace

// The tracker_* interface without a device: error names, the parser-error table, the two
// stream numberings, the argument checks of tracker_create and the object's footprint.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "tracker/tracker.h"
#include "tracker/tracker_yrb.h"

namespace {

// Pins down what tracker_create and the conversion functions answer when nothing is there to
// connect to. LogCapture hands out a log sink that collects text lines, config_for builds a zeroed
// configuration around a URL, and AlignedMemory owns the block a tracker would be built in. The
// create tests pass these to tracker_create, then judge the returned error, the collected lines
// and the tracker pointer. The sink points back at its LogCapture, so the capture has to outlive
// the calls that may log through it.
struct LogCapture {
    std::vector<std::string> lines;
    // The object travels in the user field because a lambda turned into a plain function pointer
    // cannot capture anything. Each text is copied into a std::string, so a line stays readable
    // after the logging call has ended.
    tracker_custom_log_t sink() {
        tracker_custom_log_t log;
        log.user = this;
        log.fn = [](void* user, tracker_log_level_t, const char* text) {
            static_cast<LogCapture*>(user)->lines.push_back(text);
        };
        return log;
    }
};

// Zeroing first leaves the remaining fields, callbacks included, at null or 0. snprintf cuts a URL
// that is too long and still terminates it.
tracker_config_t config_for(const char* url) {
    tracker_config_t config;
    memset(&config, 0, sizeof(config));
    snprintf(config.url, sizeof(config.url), "%s", url);
    return config;
}

// Sole owner of the block, which is released at the end of the scope. A copy would free the same
// block twice, so pass the object by reference or hand out the raw pointer.
struct AlignedMemory {
    void* block = nullptr;
    explicit AlignedMemory(size_t size) { block = aligned_alloc(TRACKER_MEMORY_ALIGNMENT, size); }
    ~AlignedMemory() { free(block); }
};

TEST(TrackerClientInterface, ErrorNamesAndUndefinedCodesPerThread) {
    EXPECT_STREQ(tracker_string_from_error(TRACKER_ERROR_NO_ERROR), "TRACKER_ERROR_NO_ERROR");
    EXPECT_STREQ(tracker_string_from_error(TRACKER_ERROR_FIRMWARE_NO_RESPONSE),
                 "TRACKER_ERROR_FIRMWARE_NO_RESPONSE");
    EXPECT_STREQ(tracker_string_from_error(TRACKER_ERROR_TOO_MANY_SUBSCRIBERS),
                 "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS");
    // 42 has no name, so the text is put together with the code in hexadecimal, 0x2a. The pointer
    // is kept and read again below, after another thread has asked for a different code.
    const char* mine = tracker_string_from_error(static_cast<tracker_error_t>(42));
    EXPECT_STREQ(mine, "Undefined tracker error (0x2a).");
    // Another thread naming another code does not change the text this thread holds.
    std::thread other([] {
        EXPECT_STREQ(tracker_string_from_error(static_cast<tracker_error_t>(0x99)),
                     "Undefined tracker error (0x99).");
    });
    // Joining first makes sure the other thread has already produced its text. With one buffer for
    // both threads, the next line would read 0x99 instead of 0x2a.
    other.join();
    EXPECT_STREQ(mine, "Undefined tracker error (0x2a).");
}

TEST(TrackerClientInterface, ParserErrorsMapByTable) {
    // The position in the array is the parser code, so a row added or dropped in the middle shifts
    // the codes after it.
    const tracker_error_t expected[] = {
        TRACKER_ERROR_NO_ERROR,              // 0
        TRACKER_ERROR_INTERNAL,              // 1 need more data
        TRACKER_ERROR_INTERNAL,              // 2
        TRACKER_ERROR_INTERNAL,              // 3
        TRACKER_ERROR_INTERNAL,              // 4
        TRACKER_ERROR_INTERNAL,              // 5
        TRACKER_ERROR_INTERNAL,              // 6
        TRACKER_ERROR_INTERNAL,              // 7
        TRACKER_ERROR_INTERNAL,              // 8
        TRACKER_ERROR_NOT_SUPPORTED,         // 9 unknown operation
        TRACKER_ERROR_NOT_SUPPORTED,         // 10 unsupported operation
        TRACKER_ERROR_OPERATION_FAILED,      // 11
        TRACKER_ERROR_INTERNAL,              // 12
        TRACKER_ERROR_NOT_SUPPORTED,         // 13 unknown id
        TRACKER_ERROR_INTERNAL,              // 14
        TRACKER_ERROR_NOT_SUPPORTED,         // 15 extension required
        TRACKER_ERROR_INTERNAL,              // 16
        TRACKER_ERROR_BAD_STATE,             // 17
        TRACKER_ERROR_INVALID_PARAMETER,     // 18
        TRACKER_ERROR_INTERNAL,              // 19
        TRACKER_ERROR_INTERNAL,              // 20
        TRACKER_ERROR_TOO_MANY_SUBSCRIBERS,  // 21
        TRACKER_ERROR_INTERNAL,              // 22 and above
    };
    // The bound comes from the array itself: 23 rows check the codes 0 to 22.
    for (int code = 0; code < static_cast<int>(sizeof(expected) / sizeof(expected[0])); ++code) {
        EXPECT_EQ(tracker_error_from_parser_error(code), expected[code]) << "parser error " << code;
    }
    EXPECT_EQ(tracker_error_from_parser_error(1000), TRACKER_ERROR_INTERNAL);
}

TEST(TrackerClientInterface, StreamNumberingsConvertBothWays) {
    // Each pair is a stream id and the kind expected for it. From id 4 to id 9 the kind is one
    // higher, as in 4 to 5, while ids 10, 12 and 13 have no kind and give 0.
    const int to_kind[][2] = {{1, 1}, {2, 2},  {3, 3},  {4, 5},   {5, 6},  {6, 7},  {7, 8},
                              {8, 9}, {9, 10}, {10, 0}, {11, 11}, {12, 0}, {13, 0}, {0, 0}};
    for (const auto& row : to_kind) {
        EXPECT_EQ(tracker_stream_id_to_yrb_kind(static_cast<tracker_stream_id_t>(row[0])), row[1])
            << "stream id " << row[0];
    }
    // The way back is not a full inverse. Ids 1 to 9 and 11 survive a round trip, but id 12
    // becomes kind 0 and returns as id 0. Kinds without an id of their own, such as 4 and 500,
    // fall to 13.
    const int to_id[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},  {4, 13},  {5, 4},   {6, 5},
                            {7, 6}, {8, 7}, {9, 8}, {10, 9}, {11, 11}, {12, 13}, {500, 13}};
    for (const auto& row : to_id) {
        EXPECT_EQ(tracker_stream_id_from_yrb_kind(static_cast<uint32_t>(row[0])), row[1])
            << "stream kind " << row[0];
    }
}

TEST(TrackerClientInterface, CreateTakesMemoryOfExactlyTheObjectsSize) {
    LogCapture log;
    const tracker_custom_log_t sink = log.sink();
    AlignedMemory memory(TRACKER_MEMORY_SIZE);
    tracker_t* tracker = nullptr;
    tracker_config_t config = config_for("zelvo-yrb://nobody");
    // The refusal rests on the size passed in, not on the block, which is larger than the object.
    EXPECT_EQ(tracker_create(&tracker, &config, nullptr, &sink, memory.block,
                             sizeof(tracker_yrb_t) - 1, nullptr, nullptr),
              TRACKER_ERROR_BUFFER_TOO_SMALL);
    // One byte more is room enough: what fails then is reaching the device.
    EXPECT_EQ(tracker_create(&tracker, &config, nullptr, &sink, memory.block, sizeof(tracker_yrb_t),
                             nullptr, nullptr),
              TRACKER_ERROR_CONNECTION_FAILED);
}

TEST(TrackerClientInterface, CreateRefusesBadArguments) {
    LogCapture log;
    const tracker_custom_log_t sink = log.sink();
    AlignedMemory memory(TRACKER_MEMORY_SIZE);
    // A marker value that is never dereferenced. If a failing create wrote to its output, the
    // comparison at the end of the test would show it.
    tracker_t* tracker = reinterpret_cast<tracker_t*>(0x1);
    tracker_config_t config = config_for("zelvo-yrb://nobody");

    EXPECT_EQ(tracker_create(nullptr, &config, nullptr, &sink, memory.block, TRACKER_MEMORY_SIZE,
                             nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&tracker, nullptr, nullptr, &sink, memory.block, TRACKER_MEMORY_SIZE,
                             nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&tracker, &config, nullptr, &sink, nullptr, TRACKER_MEMORY_SIZE,
                             nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    // The three null arguments above leave one line each, unlike the refused schemes that follow.
    EXPECT_EQ(log.lines.size(), 3u);

    // Schemes are compared byte for byte; a refused scheme is not logged.
    log.lines.clear();
    // The near misses are wrong letter case, one extra letter before the colon, a single slash and
    // an empty text.
    for (const char* url : {"ZELVO-YRB://dev", "Rix-tcp://1.2.3.4", "zelvo-yrbx://dev",
                            "rix-tcpx://1.2.3.4", "zelvo-yrb:/dev", ""}) {
        tracker_config_t bad = config_for(url);
        EXPECT_EQ(tracker_create(&tracker, &bad, nullptr, &sink, memory.block, TRACKER_MEMORY_SIZE,
                                 nullptr, nullptr),
                  TRACKER_ERROR_INVALID_PARAMETER)
            << url;
    }
    // A URL field without its terminator is never read past its end.
    tracker_config_t unterminated = config_for("zelvo-yrb://");
    // The scheme takes exactly 12 characters, so the fill overwrites the terminator and the rest
    // of the field while the scheme itself stays valid.
    memset(unterminated.url + 12, 'a', sizeof(unterminated.url) - 12);
    EXPECT_EQ(tracker_create(&tracker, &unterminated, nullptr, &sink, memory.block,
                             TRACKER_MEMORY_SIZE, nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(log.lines.empty());

    EXPECT_EQ(
        tracker_create(&tracker, &config, nullptr, &sink, memory.block, 35000, nullptr, nullptr),
        TRACKER_ERROR_BUFFER_TOO_SMALL);
    // ASSERT is needed here because the next checks index lines[0].
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("tracker("), std::string::npos);
    EXPECT_NE(log.lines[0].find("\"TRACKER_ERROR_BUFFER_TOO_SMALL\" (00000005)"),
              std::string::npos);
    EXPECT_NE(log.lines[0].find("in function \"tracker_create\""), std::string::npos);

    // Memory that is not aligned for the object is refused rather than used.
    EXPECT_EQ(
        tracker_create(&tracker, &config, nullptr, &sink, static_cast<char*>(memory.block) + 4,
                       TRACKER_MEMORY_SIZE - 4, nullptr, nullptr),
        TRACKER_ERROR_INVALID_PARAMETER);

    // Half an allocator or a log record without its function is refused by initialize.
    tracker_custom_alloc_t half = {nullptr, [](void*, size_t size) { return malloc(size); },
                                   nullptr};
    EXPECT_EQ(tracker_create(&tracker, &config, &half, &sink, memory.block, TRACKER_MEMORY_SIZE,
                             nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    tracker_custom_log_t no_fn = {nullptr, nullptr};
    EXPECT_EQ(tracker_create(&tracker, &config, nullptr, &no_fn, memory.block, TRACKER_MEMORY_SIZE,
                             nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker, reinterpret_cast<tracker_t*>(0x1));  // untouched on every failure
    // A null handle gives the internal error, not the invalid-parameter error that create uses for
    // its own null arguments.
    EXPECT_EQ(tracker_destroy(nullptr), TRACKER_ERROR_INTERNAL);
}

TEST(TrackerClientInterface, CreateWithoutDeviceFailsToConnect) {
    LogCapture log;
    const tracker_custom_log_t sink = log.sink();
    AlignedMemory memory(TRACKER_MEMORY_SIZE);
    tracker_t* tracker = nullptr;
    tracker_config_t config = config_for("zelvo-yrb://tracker-client-no-such-device");
    EXPECT_EQ(tracker_create(&tracker, &config, nullptr, &sink, memory.block, TRACKER_MEMORY_SIZE,
                             nullptr, nullptr),
              TRACKER_ERROR_CONNECTION_FAILED);
    // The pointer started as null, so a failed connection must not hand out a half-built tracker.
    EXPECT_EQ(tracker, nullptr);
    bool named = false;
    for (const std::string& line : log.lines) {
        // Both texts must stand in the same line. The log may hold further lines, so the search
        // does not depend on their number or order.
        if (line.find("TRACKER_ERROR_CONNECTION_FAILED") != std::string::npos &&
            line.find("\"tracker_create\"") != std::string::npos) {
            named = true;
        }
    }
    EXPECT_TRUE(named);
}

}  // namespace

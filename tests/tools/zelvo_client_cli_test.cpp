// zelvo_client's command line: everything wrong with it is refused (exit 1, a reason on
// standard error) before anything is dialled; a missing engine is exit 2 with a reason.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

struct run_result {
    int exit_code;
    std::string err;
};

run_result run_client(const std::string& args) {
    const std::string command = std::string(ZELVO_CLIENT) + " " + args + " 2>&1 >/dev/null";
    FILE* p = popen(command.c_str(), "r");
    run_result r{-1, ""};
    if (p == nullptr) return r;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr) r.err += buffer;
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(ZelvoClientCommandLine, RefusalsAndTheirReasons) {
    struct row {
        const char* args;
        int exit_code;
        const char* reason;
    };
    const row rows[] = {
        {"", 1, "usage: zelvo_client"},
        {"bogus", 1, "unknown command 'bogus'"},
        {"stream", 1, "stream needs a kind"},
        {"stream eyes", 1, "stream needs a kind"},
        {"list extra", 1, "list takes no argument"},
        // A bad option value names the option.
        {"--count -1 stream gaze", 1, "--count needs a whole number of 0 or more, not '-1'"},
        {"--count x stream gaze", 1, "--count needs a whole number of 0 or more, not 'x'"},
        {"--seconds 1e9 stream gaze", 1, "--seconds needs a number of seconds"},
        {"--wait soon list", 1, "--wait needs a number of seconds"},
        {"--timeout-ms 0 list", 1, "--timeout-ms needs a whole number of milliseconds"},
        {"list --count", 1, "--count needs a value"},
        {"--verbose list", 1, "unknown option '--verbose'"},
        {"--endpoint wss://127.0.0.1:44059 list", 1, "web-socket endpoints are not served"},
        {"--endpoint tcp://x list", 1, "an endpoint is \"zelvo-vdsp://\" and a name"},
        // Nothing listens on this name in the test's own network namespace.
        {"--endpoint zelvo-vdsp://nobody-here --timeout-ms 200 list", 2,
         "could not connect to zelvo-vdsp://nobody-here"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        run_result got = run_client(r.args);
        EXPECT_EQ(got.exit_code, r.exit_code);
        EXPECT_NE(got.err.find(r.reason), std::string::npos) << got.err;
    }
}

}  // namespace

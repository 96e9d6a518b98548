// Enumeration of device services: real listening services in this test's network
// namespace, and hand-made socket tables for lines the kernel would not produce.
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "prp_client/prp_enumeration_internal.h"
#include "prp_client_test_util.h"

namespace prpc_test {
namespace {

// Checks which unix sockets are reported as device service URLs, first with real sockets and then
// with tables written to a temporary file. A Found collects what the passes deliver: receive
// appends URLs and log appends error lines, both through the user pointer, so the object must
// outlive the pass. Its vectors keep growing, so a test that reads twice clears urls in between.
// The live test compares through ours, since other services may be listening too, while TableTest
// controls the whole table and compares the URLs in table order.
struct Found {
    std::vector<std::string> urls;
    std::vector<std::string> lines;
    static void receive(const char* url, void* u) {
        static_cast<Found*>(u)->urls.emplace_back(url);
    }
    static void log(void* u, prp_enumeration_log_level_t level, const char* text) {
        EXPECT_EQ(PRP_ENUMERATION_LOG_LEVEL_ERROR, level);
        static_cast<Found*>(u)->lines.emplace_back(text);
    }
    prp_enumeration_custom_log_t hook() { return prp_enumeration_custom_log_t{this, &Found::log}; }
};

// Keeps the URLs that hold "enum", which the names in the live test share, and sorts them, so
// neither foreign services nor the table's order affect the comparison. A look-alike reported as
// enum-idle would pass this filter and fail the test.
std::vector<std::string> ours(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls)
        if (u.find("enum") != std::string::npos) out.push_back(u);
    std::sort(out.begin(), out.end());
    return out;
}

// A unix socket bound to `address` (abstract when it starts with a zero byte).
int bound_socket(const std::string& address, bool listen_on_it) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, address.data(), std::min(address.size(), sizeof(a.sun_path)));
    // The length covers the bytes of address and nothing more: in an abstract name each counted
    // byte is significant, so passing sizeof(a) would bind a different, zero-padded name. The
    // address has to fit in sun_path.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (listen_on_it && listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(PrpEnumeration, FindsOneAndSeveralListeningServices) {
    Found found;
    prp_enumeration_custom_log_t hook = found.hook();
    sim::DeviceSim a;
    ASSERT_TRUE(a.start("enum-a"));
    ASSERT_EQ(PRP_ENUMERATION_ERROR_NO_ERROR,
              prp_client_enumerate_devices(&hook, &Found::receive, &found));
    EXPECT_EQ((std::vector<std::string>{"zelvo-prp://enum-a"}), ours(found.urls));

    sim::DeviceSim b, c;
    ASSERT_TRUE(b.start("enum-b"));
    ASSERT_TRUE(c.start("enum-c"));
    // Look-alikes that are not listening device services: a file-system socket whose path
    // holds the prefix, an abstract one that is bound but not listening, and the prefix in
    // lower case.
    char dir[] = "/tmp/prpc_enumXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string fs_path = std::string(dir) + "/ZELVOPRP-enum-fs";
    const int fs = bound_socket(fs_path, true);
    ASSERT_GE(fs, 0);
    const int idle = bound_socket(std::string("\0ZELVOPRP-enum-idle", 19), false);
    ASSERT_GE(idle, 0);
    const int lower = bound_socket(std::string("\0zelvoprp-enum-lower", 20), true);
    ASSERT_GE(lower, 0);

    found.urls.clear();
    ASSERT_EQ(PRP_ENUMERATION_ERROR_NO_ERROR,
              prp_client_enumerate_devices(&hook, &Found::receive, &found));
    EXPECT_EQ((std::vector<std::string>{"zelvo-prp://enum-a", "zelvo-prp://enum-b",
                                        "zelvo-prp://enum-c"}),
              ours(found.urls));
    EXPECT_TRUE(found.lines.empty());

    // A stopped service is gone from the next pass.
    b.stop();
    found.urls.clear();
    ASSERT_EQ(PRP_ENUMERATION_ERROR_NO_ERROR,
              prp_client_enumerate_devices(&hook, &Found::receive, &found));
    EXPECT_EQ((std::vector<std::string>{"zelvo-prp://enum-a", "zelvo-prp://enum-c"}),
              ours(found.urls));
    close(fs);
    close(idle);
    close(lower);
    unlink(fs_path.c_str());
    rmdir(dir);
}

class PrpEnumerationTable : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/prpc_tableXXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { unlink(path_.c_str()); }
    prp_enumeration_error_t run(const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reader opens it by path.
        std::ofstream(path_, std::ios::trunc) << text;
        prp_enumeration_custom_log_t hook = found_.hook();
        return prp_enumeration_read_table(path_.c_str(), &hook, &Found::receive, &found_);
    }
    // Builds one line in the layout of /proc/net/unix, where a leading @ stands for the zero byte
    // of an abstract name. The tests use flags 00010000 for a listening socket and 00000000 for an
    // idle one.
    static std::string line(const std::string& flags, const std::string& path) {
        return "0000000000000000: 00000002 00000000 " + flags + " 0001 01 12345 " + path + "\n";
    }
    std::string path_;
    Found found_;
};

TEST_F(PrpEnumerationTable, OnlyListeningAbstractServiceNamesAreReported) {
    const std::string header = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    EXPECT_EQ(PRP_ENUMERATION_ERROR_NO_ERROR,
              run(header + line("00010000", "@ZELVOPRP-eye1") + line("00000000", "@ZELVOPRP-idle") +
                  line("00010000", "/run/x/ZELVOPRP-file") + line("00010000", "@zelvoprp-low") +
                  line("00010000", "@ZELVOPRP-") + line("00010000", "@OTHER-ZELVOPRP-x") +
                  "0000000000000000: 00000002 00000000\n" + line("00010000", "@ZELVOPRP-eye2") +
                  line("00010000", "@ZELVOPRP-eye3")));
    EXPECT_EQ(
        (std::vector<std::string>{"zelvo-prp://eye1", "zelvo-prp://eye2", "zelvo-prp://eye3"}),
        found_.urls);
    EXPECT_TRUE(found_.lines.empty());
}

TEST_F(PrpEnumerationTable, NoTableOrNoServiceYieldsNothing) {
    EXPECT_EQ(PRP_ENUMERATION_ERROR_NO_ERROR, run(line("00010000", "@OTHER")));
    prp_enumeration_custom_log_t hook = found_.hook();
    EXPECT_EQ(PRP_ENUMERATION_ERROR_NO_ERROR,
              prp_enumeration_read_table("/nonexistent/unix", &hook, &Found::receive, &found_));
    EXPECT_TRUE(found_.urls.empty());
    EXPECT_TRUE(found_.lines.empty());
}

TEST_F(PrpEnumerationTable, LongLinesAreReadWholeAndLongNamesEndTheEnumeration) {
    // A long line of another socket: its tail is no line of its own, even when it looks
    // like one.
    const std::string tail = line("00010000", "@ZELVOPRP-ghost");
    EXPECT_EQ(PRP_ENUMERATION_ERROR_NO_ERROR,
              run(line("00010000", "@ZELVOPRP-first") +
                  "0000000000000000: 00000002 00000000 00010000 0001 01 1 " +
                  std::string(256, 'y') + tail + line("00010000", "@ZELVOPRP-after")));
    EXPECT_EQ((std::vector<std::string>{"zelvo-prp://first", "zelvo-prp://after"}), found_.urls);

    // A service name too long for a URL: one error line, the services before it stay
    // reported and the rest is not read.
    found_.urls.clear();
    EXPECT_EQ(PRP_ENUMERATION_ERROR_INTERNAL,
              run(line("00010000", "@ZELVOPRP-first") +
                  line("00010000", "@ZELVOPRP-" + std::string(260, 'n')) +
                  line("00010000", "@ZELVOPRP-after")));
    EXPECT_EQ((std::vector<std::string>{"zelvo-prp://first"}), found_.urls);
    ASSERT_EQ(1u, found_.lines.size());
    EXPECT_NE(std::string::npos, found_.lines[0].find("prp_enumeration_posix("));
    EXPECT_NE(std::string::npos,
              found_.lines[0].find("\"PRP_ENUMERATION_ERROR_INTERNAL\" (00000001)"));
    EXPECT_NE(std::string::npos,
              found_.lines[0].find("in function \"prp_client_enumerate_devices\""));
}

}  // namespace
}  // namespace prpc_test

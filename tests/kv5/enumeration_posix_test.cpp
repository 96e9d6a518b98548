// Discovery over crafted socket tables, real abstract sockets and the TCP probe.
#include "kv5/enumeration_posix.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Collected {
    std::vector<std::string> urls;
    std::vector<std::string> lines;
};

void Receive(char* url, void* user_data) {
    static_cast<Collected*>(user_data)->urls.push_back(url);
}

void Log(void* user_data, discovery_log_level_t level, const char* text) {
    EXPECT_EQ(level, DISCOVERY_LOG_LEVEL_ERROR);
    static_cast<Collected*>(user_data)->lines.push_back(text);
}

// Start of a line as in /proc/net/unix: 00010000 in the flags column marks a listening socket, and
// @ stands for the zero byte that begins an abstract name. Tests append the name itself.
const std::string kListening = "0000000000000000: 00000002 00000000 00010000 0001 01 30001 @";

class Discovery : public ::testing::Test {
protected:
    // The stream reads straight from text by its size, so zero bytes inside the table are kept.
    // Mode r only reads, so the text stays unchanged despite the const_cast.
    discovery_error_t ScanText(const std::string& text) {
        FILE* table = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        EXPECT_NE(table, nullptr);
        const discovery_error_t result = discovery_scan_local_sockets(&log_, Receive, &got_, table);
        fclose(table);
        return result;
    }
    // The process id keeps test programs that run at the same time from sharing a file. path_ also
    // tells TearDown what to remove.
    std::string WriteTable(const std::string& text) {
        path_ = ::testing::TempDir() + "kv5_unix_table_" + std::to_string(getpid());
        FILE* file = fopen(path_.c_str(), "w");
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
        return path_;
    }
    void TearDown() override {
        if (!path_.empty()) unlink(path_.c_str());
    }

    Collected got_;
    // Points at got_, so tests reset it by assigning a new Collected in place; log_ then still
    // leads to the same object.
    discovery_custom_log_t log_{&got_, Log};
    std::string path_;
};

TEST_F(Discovery, FixtureTable) {
    // Listening versus connected, the PRP prefix, other names, a duplicate, a flags column
    // of the wrong width, a name with a space, a last line without a newline.
    EXPECT_EQ(discovery_enumerate_devices_at(&log_, Receive, &got_, DISCOVERY_FLAG_LOCAL_SOCKETS,
                                             KV5_TEST_DATA_DIR "/proc_net_unix"),
              DISCOVERY_ERROR_NO_ERROR);
    EXPECT_THAT(got_.urls,
                ElementsAre("zelvo-yrb://tracker1", "zelvo-yrb://my tracker", "zelvo-yrb://last"));
    EXPECT_THAT(got_.lines, IsEmpty());
}

TEST_F(Discovery, UrlLengthLimit) {
    // "zelvo-yrb://" plus 243 characters is 255 and fits.
    const std::string fits(243, 'a');
    EXPECT_EQ(ScanText(kListening + "ZELVO-" + fits + "\n"), DISCOVERY_ERROR_NO_ERROR);
    EXPECT_THAT(got_.urls, ElementsAre("zelvo-yrb://" + fits));

    // One more ends the call with two error lines; earlier endpoints stay reported and
    // later lines are not read.
    got_ = Collected();
    // The middle name has 244 characters after its prefix, which makes a URL of 256, one over the
    // limit.
    const std::string table = kListening + "ZELVO-first\n" + kListening + "ZELVO-" + fits + "b\n" +
                              kListening + "ZELVO-after\n";
    // Goes through a file because the second of the two error lines names the outer function;
    // ScanText enters below it.
    EXPECT_EQ(discovery_enumerate_devices_at(&log_, Receive, &got_, DISCOVERY_FLAG_LOCAL_SOCKETS,
                                             WriteTable(table).c_str()),
              DISCOVERY_ERROR_INTERNAL);
    EXPECT_THAT(got_.urls, ElementsAre("zelvo-yrb://first"));
    ASSERT_EQ(got_.lines.size(), 2u);
    EXPECT_THAT(got_.lines[0],
                HasSubstr("error \"DISCOVERY_ERROR_INTERNAL\" (00000001) in function "
                          "\"enumerate_ZELVOprefixed_pipe_urls\""));
    EXPECT_THAT(got_.lines[0], ::testing::StartsWith("enumeration_posix.cpp("));
    EXPECT_THAT(got_.lines[1], HasSubstr("in function \"enumerate_devices\""));
}

TEST_F(Discovery, LongLinesAreOneEntryEach) {
    // A long line is judged whole: its tail, which looks like a listening entry of its own,
    // is not one; an endless line of spaces is no trouble either.
    const std::string connected = "0000000000000000: 00000003 00000000 00000000 0001 03 30002 @";
    // After 300 letters come words placed like the columns of a listening entry. A reader that cut
    // lines at a fixed length could take that rest for a new line and report ghost.
    const std::string table = connected + std::string(300, 'A') + " b c 00010000 ZELVO-ghost\n" +
                              std::string(200000, ' ') + "\n" + kListening + "ZELVO-real\n";
    EXPECT_EQ(ScanText(table), DISCOVERY_ERROR_NO_ERROR);
    EXPECT_THAT(got_.urls, ElementsAre("zelvo-yrb://real"));
}

TEST_F(Discovery, OddBytesAndFloods) {
    // A NUL inside a name would reach the receiver cut short: skipped. Other bytes pass.
    std::string table = kListening + "ZELVO-cut" + std::string(1, '\0') + "tail\n" + kListening +
                        "ZELVO-\x01\xff\r\n" + kListening + "ZELVO-\n";
    EXPECT_EQ(ScanText(table), DISCOVERY_ERROR_NO_ERROR);
    // Only the line feed ends a line, so the carriage return stays part of the name, and a name
    // that is just the prefix gives a URL with nothing after the scheme.
    EXPECT_THAT(got_.urls, ElementsAre("zelvo-yrb://\x01\xff\r", "zelvo-yrb://"));

    // More names than one call reports: the first ones, one error line, no failure.
    got_ = Collected();
    table.clear();
    // Makes DISCOVERY_MAX_ENDPOINTS + 10 distinct names, with t0 repeated after each. If repeats
    // used up places, the last URL reported would have a lower number than the one checked below.
    for (int i = 0; i < DISCOVERY_MAX_ENDPOINTS + 10; ++i)
        table += kListening + "ZELVO-t" + std::to_string(i) + "\n" + kListening + "ZELVO-t0\n";
    EXPECT_EQ(ScanText(table), DISCOVERY_ERROR_NO_ERROR);
    ASSERT_EQ(got_.urls.size(), (size_t)DISCOVERY_MAX_ENDPOINTS);
    EXPECT_EQ(got_.urls.back(), "zelvo-yrb://t" + std::to_string(DISCOVERY_MAX_ENDPOINTS - 1));
    EXPECT_EQ(got_.lines.size(), 1u);
}

TEST_F(Discovery, MissingOrEndlessTable) {
    EXPECT_EQ(discovery_enumerate_devices_at(&log_, Receive, &got_, DISCOVERY_FLAG_LOCAL_SOCKETS,
                                             "/nonexistent/kv5/unix"),
              DISCOVERY_ERROR_NO_ERROR);
    EXPECT_THAT(got_.lines, IsEmpty());
    // A device that never ends is cut off at the table size limit.
    EXPECT_EQ(discovery_enumerate_devices_at(&log_, Receive, &got_, DISCOVERY_FLAG_LOCAL_SOCKETS,
                                             "/dev/zero"),
              DISCOVERY_ERROR_INTERNAL);
    EXPECT_THAT(got_.urls, IsEmpty());
    // Unlike the missing file, which counts as having no sockets, the cut-off is a failure and
    // leaves two error lines.
    EXPECT_EQ(got_.lines.size(), 2u);
}

TEST(DiscoveryNames, ErrorNames) {
    EXPECT_STREQ(discovery_error_name(DISCOVERY_ERROR_INTERNAL), "DISCOVERY_ERROR_INTERNAL");
    EXPECT_STREQ(discovery_error_name(0x2a), "Undefined zelvo error (0x2a).");
}

// Binds a name in the abstract namespace and returns the descriptor, which the caller closes.
// sun_path[0] stays zero from the initializer, and the name follows without a terminator. length
// has to stop at the last character: in an abstract name zero bytes count too, so passing
// sizeof(address) would bind a longer, different name.
int BindAbstract(const std::string& name, bool listening) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << name;
    if (listening) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    return fd;
}

TEST_F(Discovery, RealAbstractSockets) {
    const std::string tag = std::to_string(getpid());
    // The prefix of 6, the filler and the tag add up to 107, which with the leading zero byte
    // fills the 108 of sun_path. A tag of 4 digits gets 97 letters n.
    const std::string longest = "ZELVO-" + std::string(107 - 6 - tag.size(), 'n') + tag;
    const int listening = BindAbstract("ZELVO-kv5parts-" + tag, true);
    const int idle = BindAbstract("ZELVO-kv5idle-" + tag, false);
    const int longest_fd = BindAbstract(longest, true);
    EXPECT_EQ(enumerate_devices(&log_, Receive, &got_, DISCOVERY_FLAG_LOCAL_SOCKETS),
              DISCOVERY_ERROR_NO_ERROR);
    // The live table may list sockets of other programs, so the checks look for single names
    // instead of comparing the whole list.
    EXPECT_THAT(got_.urls, ::testing::Contains("zelvo-yrb://kv5parts-" + tag));
    EXPECT_THAT(got_.urls, ::testing::Contains("zelvo-yrb://" + longest.substr(6)));
    EXPECT_THAT(got_.urls, ::testing::Not(::testing::Contains("zelvo-yrb://kv5idle-" + tag)));
    close(listening);
    close(idle);
    close(longest_fd);
}

TEST(DiscoveryTcp, HostsByFlags) {
    struct Case {
        unsigned flags;
        std::vector<std::string> hosts;
    } cases[] = {
        {DISCOVERY_FLAG_LOCAL_SOCKETS, {}},
        {4, {DISCOVERY_LOOPBACK_ADDRESS}},
        {2, {DISCOVERY_DEVICE_LINK_ADDRESS}},
        {6, {DISCOVERY_LOOPBACK_ADDRESS, DISCOVERY_DEVICE_LINK_ADDRESS}},
        {14, {DISCOVERY_LOOPBACK_ADDRESS, DISCOVERY_DEVICE_LINK_ADDRESS}},
    };
    // Bit 4 selects loopback and bit 2 the device link, with loopback first when both are set, as
    // in 6. 14 also sets 8, which adds no host.
    for (const Case& c : cases) {
        const char* hosts[2] = {nullptr, nullptr};
        const size_t n = discovery_tcp_hosts(c.flags, hosts);
        EXPECT_EQ(std::vector<std::string>(hosts, hosts + n), c.hosts) << c.flags;
    }
}

TEST_F(Discovery, TcpProbeOfLoopback) {
    // Nothing listens: a refused connection is not reported.
    EXPECT_EQ(enumerate_devices(&log_, Receive, &got_, DISCOVERY_FLAG_TCP_LOOPBACK),
              DISCOVERY_ERROR_NO_ERROR);
    EXPECT_THAT(got_.urls, IsEmpty());

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Allows the bind while connections from an earlier run still linger on the fixed port.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4455);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // No accept is needed: the kernel completes connections to a listening socket by itself, so
    // the probe succeeds in this single thread.
    EXPECT_EQ(enumerate_devices(&log_, Receive, &got_, DISCOVERY_FLAG_TCP_LOOPBACK),
              DISCOVERY_ERROR_NO_ERROR);
    EXPECT_THAT(got_.urls, ElementsAre("rix-tcp://" DISCOVERY_LOOPBACK_ADDRESS));
    // A host that is no numeric address is skipped without any lookup.
    got_ = Collected();
    const char* hosts[] = {"not-a-host.invalid"};
    EXPECT_EQ(discovery_probe_tcp(&log_, Receive, &got_, hosts, 1), DISCOVERY_ERROR_NO_ERROR);
    EXPECT_THAT(got_.urls, IsEmpty());
    close(listener);
}

}  // namespace

// Discovery takes only abstract sockets whose name begins "ZELVO-": the tracker client
// dials every "zelvo-yrb://" URL as an abstract name, so a file-system socket, or a name
// that merely contains the prefix, would be dialled as another socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "kv5/enumeration_posix.h"

namespace {

void Receive(char* url, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(url);
}

std::vector<std::string> Scan(const std::string& text) {
    std::vector<std::string> urls;
    FILE* table = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    EXPECT_NE(table, nullptr);
    EXPECT_EQ(DISCOVERY_ERROR_NO_ERROR,
              discovery_scan_local_sockets(nullptr, Receive, &urls, table));
    fclose(table);
    return urls;
}

const std::string kListening = "0000000000000000: 00000002 00000000 00010000 0001 01 30001 ";

}  // namespace

TEST(DiscoveryPaths, OnlyAbstractNamesThatBeginWithThePrefix) {
    const std::string table = kListening + "/tmp/ZELVO-file\n" +      // file-system socket
                              kListening + "@other-ZELVO-inside\n" +  // prefix inside the name
                              kListening + "ZELVO-noat\n" +           // no abstract marker
                              kListening + "@ ZELVO-spaced\n" +       // a space before it
                              kListening + "@ZELVO-real\n" + kListening + "@ZELVO-with space\n";
    EXPECT_THAT(Scan(table), ::testing::ElementsAre("zelvo-yrb://real", "zelvo-yrb://with space"));
}

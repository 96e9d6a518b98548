/*
 * Checks how EDID blocks are read from a directory laid out like the sysfs DRM tree and how
 * display requests are answered from them. Each test builds its own tree: make_edid produces the
 * bytes, add_card writes them as an "edid" file, and read_edids or allocate_display_info is
 * pointed at the directory. Entries are taken in the order readdir gives, which is not sorted, so
 * tests with several displays work out their expectations by reading the same directory. The log
 * is checked as closely as the records, because most unusable entries must be skipped silently.
 */
#include "storage/screens.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sets byte 127 so that all 128 bytes sum to 0 modulo 256. If the first 127 end in 0xFA, the byte
// becomes 256 - 250 = 6; if they end in 0x00, the final mask turns 256 into 0. Call it again after
// any change to the block, unless a wrong checksum is wanted.
void fix_checksum(Bytes& b) {
    unsigned sum = 0;
    for (size_t i = 0; i < 127; ++i) sum += b[i];
    b[127] = static_cast<unsigned char>((256 - (sum & 0xFF)) & 0xFF);
}

// A base block with the sizes in centimetres and, when given, a monitor name descriptor in the
// second descriptor slot (raw 13 bytes: the caller decides on terminator and padding).
Bytes make_edid(unsigned char width_cm, unsigned char height_cm,
                const std::string& name_text = "") {
    Bytes b(128, 0);
    const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(b.data(), header, 8);
    b[18] = 1;
    b[19] = 4;
    b[21] = width_cm;
    b[22] = height_cm;
    b[54] = 0x01;  // first slot: a detailed timing, not a descriptor
    if (!name_text.empty()) {
        // Descriptor slots are 18 bytes long and start at 54, so the second begins at 72. Its
        // leading zero bytes mark it as a descriptor, 0xFC tags a monitor name, and the text takes
        // the last 13 bytes. Longer text is cut: "ABCDEFGHIJKLMNOP" keeps the letters up to M.
        unsigned char* d = b.data() + 72;
        d[3] = 0xFC;
        memcpy(d + 5, name_text.data(), std::min<size_t>(13, name_text.size()));
    }
    fix_checksum(b);
    return b;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A connector entry as sysfs has it: a directory holding an "edid" file.
void add_card(const std::string& drm, const std::string& entry, const Bytes* edid) {
    const std::string dir = drm + "/" + entry;
    // A failed assertion here returns only from this helper; the calling test is marked as failed
    // but carries on.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    // A null edid leaves the directory empty, so a test can put something other than a regular
    // file there.
    if (edid != nullptr) write_file(dir + "/edid", *edid);
}

// Returns everything readdir reports, "." and ".." included, so callers pick out the names they
// expect to count.
std::vector<std::string> directory_order(const std::string& drm) {
    std::vector<std::string> names;
    DIR* d = opendir(drm.c_str());
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

struct EdidCase {
    const char* what;
    Bytes bytes;
    bool stored;
    int32_t width_mm;
    int32_t height_mm;
    const char* name;
    const char* log;  // expected log text, or null for a silent skip
};

TEST(ScreensTest, EdidFixtures) {
    Bytes bad_header = make_edid(52, 29);
    bad_header[1] = 0x00;
    // The checksum is made right again so that the header is the only thing wrong with this block.
    fix_checksum(bad_header);
    Bytes bad_checksum = make_edid(52, 29);
    bad_checksum[127] ^= 0x01;
    Bytes short_block = make_edid(52, 29);
    short_block.resize(127);
    Bytes with_extension = make_edid(60, 34, "EXT\n");
    // Byte 126 is the number of extension blocks and is covered by the checksum, which therefore
    // has to be redone before the block grows. The 128 added bytes of 0x02 sum to 256, so the
    // extension's own checksum holds as well.
    with_extension[126] = 1;
    fix_checksum(with_extension);
    with_extension.resize(256, 0x02);
    Bytes huge = make_edid(70, 39);
    // Only the first 128 bytes form a valid block; the filler after them must neither spoil the
    // result nor cause an error.
    huge.resize(1 << 20, 0xAB);

    // Sizes go in as centimetres and come out as millimetres, so 52 becomes 520 and the largest
    // byte, 255, becomes 2550. A newline ends the name, which drops the padding spaces; without
    // one, all 13 bytes count. Blocks that are too short are skipped silently, while a full block
    // with a bad header or checksum is logged.
    const std::vector<EdidCase> cases = {
        {"valid, named", make_edid(52, 29, "ZV Panel 24\n  "), true, 520, 290, "ZV Panel 24",
         nullptr},
        {"name without terminator", make_edid(30, 20, "ABCDEFGHIJKLMNOP"), true, 300, 200,
         "ABCDEFGHIJKLM", nullptr},
        {"no name, largest sizes", make_edid(255, 255), true, 2550, 2550, "", nullptr},
        {"bad header", bad_header, false, 0, 0, "", "Unable to verify edid header."},
        {"bad checksum", bad_checksum, false, 0, 0, "", "Unable to verify edid checksum."},
        {"empty file", Bytes{}, false, 0, 0, "", nullptr},
        {"127 bytes", short_block, false, 0, 0, "", nullptr},
        {"base block and one extension", with_extension, true, 600, 340, "EXT", nullptr},
        {"1 MiB file", huge, true, 700, 390, "", nullptr},
    };
    for (const EdidCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir drm;
        add_card(drm.path(), "card0-DP-1", &c.bytes);
        CapturedLog log;
        edid_array_t edids;
        ASSERT_TRUE(read_edids(&edids, log.sink(), drm.path().c_str()));
        EXPECT_EQ(edids.capacity, EDID_ARRAY_CAPACITY);
        ASSERT_EQ(edids.count, c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_EQ(edids.entries[0].width_mm, c.width_mm);
            EXPECT_EQ(edids.entries[0].height_mm, c.height_mm);
            EXPECT_STREQ(edids.entries[0].name, c.name);
        }
        if (c.log == nullptr) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            // Exactly one line: a rejected block is reported once and not followed by a second,
            // more general error.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.contains(std::string("error \"") + c.log + "\""));
            EXPECT_TRUE(log.contains("screens("));
        }
    }
}

// Nothing but a regular file is read: a FIFO would block a plain open or read for ever.
TEST(ScreensTest, EdidThatIsNoRegularFileIsSkipped) {
    TempDir drm;
    const Bytes good = make_edid(52, 29);
    add_card(drm.path(), "card0", nullptr);
    ASSERT_EQ(mkdir((drm.path() + "/card0/edid").c_str(), 0755), 0);
    add_card(drm.path(), "card1", nullptr);
    ASSERT_EQ(mkfifo((drm.path() + "/card1/edid").c_str(), 0644), 0);
    add_card(drm.path(), "card2", nullptr);
    // Reading /dev/zero never reaches an end, and the link has to be judged by what it points to.
    ASSERT_EQ(symlink("/dev/zero", (drm.path() + "/card2/edid").c_str()), 0);
    add_card(drm.path(), "card3", nullptr);  // connector without an edid file
    // The one usable entry shows that the others are passed over without ending the scan.
    add_card(drm.path(), "card4", &good);
    CapturedLog log;
    edid_array_t edids;
    ASSERT_TRUE(read_edids(&edids, log.sink(), drm.path().c_str()));
    ASSERT_EQ(edids.count, 1);
    EXPECT_EQ(edids.entries[0].height_mm, 290);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ScreensTest, OnlyCardEntriesInDirectoryOrder) {
    TempDir drm;
    // The heights 11, 21 and 91 come out as 110, 210 and 910, so a record read from a wrong entry
    // would show at once.
    const Bytes a = make_edid(10, 11), b = make_edid(20, 21), other = make_edid(90, 91);
    add_card(drm.path(), "card0", &a);
    add_card(drm.path(), "card0-HDMI-A-1", &b);
    add_card(drm.path(), "renderD128", &other);
    // The prefix match is case-sensitive, so "Card9" does not count as a card.
    add_card(drm.path(), "Card9", &other);
    // Too long for an EDID path: skipped rather than cut.
    add_card(drm.path(), "card" + std::string(240, 'x'), &other);
    write_file(drm.path() + "/version", Bytes{'1', '\n'});

    std::vector<int32_t> expected;
    for (const std::string& name : directory_order(drm.path())) {
        if (name == "card0") expected.push_back(110);
        if (name == "card0-HDMI-A-1") expected.push_back(210);
    }
    CapturedLog log;
    edid_array_t edids;
    // A trailing slash on the directory is taken as it comes.
    ASSERT_TRUE(read_edids(&edids, log.sink(), (drm.path() + "/").c_str()));
    ASSERT_EQ(edids.count, 2);
    EXPECT_EQ(edids.entries[0].height_mm, expected[0]);
    EXPECT_EQ(edids.entries[1].height_mm, expected[1]);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ScreensTest, FortyDisplaysGiveTheFirstThirtyTwoRecords) {
    TempDir drm;
    // The height identifies the card: card7 gets 8 cm and is expected as (7 + 1) * 10 = 80. Widths
    // start at 100 cm, so no width in millimetres can be mistaken for a height.
    for (int i = 0; i < 40; ++i) {
        const Bytes e =
            make_edid(static_cast<unsigned char>(100 + i), static_cast<unsigned char>(i + 1));
        add_card(drm.path(), "card" + std::to_string(i), &e);
    }
    std::vector<int32_t> expected;
    for (const std::string& name : directory_order(drm.path()))
        if (name.rfind("card", 0) == 0) expected.push_back((std::stoi(name.substr(4)) + 1) * 10);
    // Drops the last eight in directory order, which need not be card32 to card39.
    expected.resize(32);

    CapturedLog log;
    display_infos_t* infos = allocate_display_info(log.sink(), drm.path().c_str());
    ASSERT_NE(infos, nullptr);
    EXPECT_EQ(infos->deallocate, &deallocate_display_info);
    ASSERT_EQ(infos->count, 32);
    EXPECT_EQ(infos->primary, 0);
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        // These EDIDs carry no name descriptor, yet each record is expected to be called "Test".
        EXPECT_STREQ(infos->records[i].name, "Test");
        EXPECT_EQ(infos->records[i].values[0], expected[static_cast<size_t>(i)]);
        for (int v = 1; v < 7; ++v) EXPECT_EQ(infos->records[i].values[v], 0);
    }

    vds_feature_handler_get_display_info_data_t answer;
    // The pattern makes bytes the call leaves untouched visible; the loop below needs the rest of
    // the name to be zero.
    memset(&answer, 0x5A, sizeof answer);
    ASSERT_TRUE(get_display_info("url", &answer, infos));
    EXPECT_STREQ(answer.name, "Test");
    EXPECT_EQ(answer.first_value, expected[0]);
    EXPECT_EQ(answer.second_value, 0);
    for (size_t i = strlen("Test"); i < sizeof answer.name; ++i) EXPECT_EQ(answer.name[i], 0);

    vds_display_info_t whole;
    ASSERT_TRUE(get_display_info2("url", nullptr, &whole, infos));
    EXPECT_EQ(memcmp(&whole, &infos->records[0], sizeof whole), 0);
    EXPECT_TRUE(log.lines().empty());
    // The records go with it, so this must come after the last comparison with infos.
    infos->deallocate(infos);
}

TEST(ScreensTest, NoDisplaysAnswerFalseWithWarning) {
    struct Setup {
        const char* what;
        bool directory_exists;
        const char* build_log;
    };
    for (const Setup& s : {Setup{"missing directory", false, "Unable to read edid information"},
                           Setup{"no card with an edid", true, nullptr}}) {
        SCOPED_TRACE(s.what);
        TempDir drm;
        const std::string path = s.directory_exists ? drm.path() : drm.file("absent");
        if (s.directory_exists) add_card(drm.path(), "card0", nullptr);
        CapturedLog log;
        edid_array_t edids;
        // False means the directory could not be read. One that is readable but has no usable
        // display gives true with a count of 0.
        EXPECT_EQ(read_edids(&edids, log.sink(), path.c_str()), s.directory_exists);
        EXPECT_EQ(edids.count, 0);

        display_infos_t* infos = allocate_display_info(log.sink(), path.c_str());
        // Even when reading fails the result is an empty object, not null, and it still has to be
        // deallocated.
        ASSERT_NE(infos, nullptr);
        EXPECT_EQ(infos->count, 0);
        EXPECT_EQ(log.contains("Unable to read edid information"), s.build_log != nullptr);
        // Removes the message from building, so that only lines caused by the requests are counted
        // below.
        log.clear();

        vds_feature_handler_get_display_info_data_t answer;
        memset(&answer, 0x5A, sizeof answer);
        EXPECT_FALSE(get_display_info("url", &answer, infos));
        const vds_feature_handler_get_display_info_data_t zero{};
        // A refused request still overwrites the whole answer with zeros, so no 0x5A byte may
        // remain.
        EXPECT_EQ(memcmp(&answer, &zero, sizeof answer), 0);
        vds_display_info_t whole;
        memset(&whole, 0x5A, sizeof whole);
        EXPECT_FALSE(get_display_info2("url", nullptr, &whole, infos));
        const vds_display_info_t zero2{};
        EXPECT_EQ(memcmp(&whole, &zero2, sizeof whole), 0);
        EXPECT_EQ(get_display("url", *infos), nullptr);
        // Three requests, one line: clients cannot grow the log by asking.
        ASSERT_EQ(log.lines().size(), 1u);
        // Both passes of the outer loop expect their line, so the limit is not one line per
        // process.
        for (const std::string& line : log.lines()) {
            EXPECT_NE(line.find("main("), std::string::npos) << line;
            EXPECT_NE(line.find("warning \"There is no primary display.\""), std::string::npos)
                << line;
        }
        deallocate_display_info(infos);
    }
}

}  // namespace

// Package parser and the package functions of the interface.
#include "fwupgrade/package.h"

#include <gtest/gtest.h>

#include <string>

#include "fwupgrade/fwupgrade.h"
#include "package_builder.h"

namespace {

// One crafted package with the results expected from both parsers. The three texts are compared
// only when metadata_result is NO_ERROR.
struct package_case {
    const char* name;
    std::vector<uint8_t> bytes;
    zelvo_fwupgrade_error_t metadata_result;
    const char* generation;
    const char* platform;
    const char* firmware;
    bool has_image;
};

// Each row breaks one rule of the format or sits on its edge. Values read before the broken spot
// must survive, and nothing behind it may be picked up.
std::vector<package_case> cases() {
    std::vector<package_case> c;
    c.push_back({"valid",
                 package_builder()
                     .meta("generation", "G5")
                     .meta("platformtype", "PT-1")
                     .meta("firmware", "1.2.3")
                     .meta("other", "x")
                     .image({1, 2, 3})
                     .bytes,
                 ZELVO_FWUPGRADE_ERROR_NO_ERROR, "G5", "PT-1", "1.2.3", true});
    // The smallest accepted package: a bare header of 268 bytes, giving empty texts and no image.
    c.push_back({"header only", package_builder().bytes, ZELVO_FWUPGRADE_ERROR_NO_ERROR, "", "", "",
                 false});
    // One byte short of the header with the right magic, so only the size can be the reason for
    // the refusal.
    std::vector<uint8_t> short_pkg = package_builder().bytes;
    short_pkg.resize(267);
    c.push_back(
        {"267 bytes", short_pkg, ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER, "", "", "", false});
    c.push_back({"magic reordered", package_builder("GKPU").meta("firmware", "1").bytes,
                 ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER, "", "", "", false});
    c.push_back(
        {"format 101 still reads", package_builder("UPKG", "101").meta("firmware", "9").bytes,
         ZELVO_FWUPGRADE_ERROR_NO_ERROR, "", "", "9", true /* image absent, checked below */});
    c.back().has_image = false;
    // Declared length past the end: the walk stops before it, earlier values stay.
    c.push_back({"length past end",
                 package_builder()
                     .meta("generation", "G")
                     .entry(1, 500, package_builder::metadata("firmware", "F"))
                     .bytes,
                 ZELVO_FWUPGRADE_ERROR_NO_ERROR, "G", "", "", false});
    // The bad entry starts at 268 + 125 = 393 and its data at 417. Adding 0xFFFFFFFF in 32 bits
    // would wrap to 416 and look valid, and the walk could go on. The value "after" must therefore
    // stay unread.
    c.push_back({"length overflows offset",
                 package_builder()
                     .meta("platformtype", "P")
                     .entry(2, 0xFFFFFFFFu, std::vector<uint8_t>(300, 1))
                     .meta("firmware", "after")
                     .bytes,
                 ZELVO_FWUPGRADE_ERROR_NO_ERROR, "", "P", "", false});
    c.push_back({"truncated entry header",
                 [] {
                     // Ten bytes are left after the last entry, fewer than the 24 of an entry
                     // header, so the walk must end there and keep "F".
                     auto b = package_builder().meta("firmware", "F").bytes;
                     b.resize(b.size() + 10, 0);
                     return b;
                 }(),
                 ZELVO_FWUPGRADE_ERROR_NO_ERROR, "", "", "F", false});
    // L = 110: the value is exactly 10 bytes, even with more text after it.
    c.push_back({"value of L-100",
                 package_builder()
                     .entry(1, package_builder::metadata("firmware", "0123456789ABCDEF", 110))
                     .bytes,
                 ZELVO_FWUPGRADE_ERROR_NO_ERROR, "", "", "0123456789", false});
    // A name without its NUL inside 100 bytes names nothing.
    c.push_back({"name unterminated",
                 package_builder().entry(1, std::vector<uint8_t>(150, 'a')).bytes,
                 ZELVO_FWUPGRADE_ERROR_NO_ERROR, "", "", "", false});
    // Image entries too short for the 255-byte preamble and one image byte are no image.
    c.push_back({"image entry too short",
                 package_builder().entry(2, std::vector<uint8_t>(255, 0)).bytes,
                 ZELVO_FWUPGRADE_ERROR_NO_ERROR, "", "", "", false});
    return c;
}

// Runs both package functions on every row and checks that they agree on what is accepted.
TEST(FwupgradePackage, CraftedPackages) {
    for (const package_case& pc : cases()) {
        SCOPED_TRACE(pc.name);
        zelvo_fwupgrade_metadata_t md;
        // Filled with a non-zero byte, so a text the function leaves unwritten cannot pass for an
        // empty one.
        memset(&md, 'z', sizeof(md));
        ASSERT_EQ(zelvo_fwupgrade_get_package_metadata(pc.bytes.data(), pc.bytes.size(), &md),
                  pc.metadata_result);
        package_info info;
        int parsed = get_package_info(pc.bytes.data(), pc.bytes.size(), &info);
        // A refused package must be refused by both functions, with -1 from the internal parser.
        // There are no texts to compare then.
        if (pc.metadata_result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
            EXPECT_EQ(parsed, -1);
            continue;
        }
        EXPECT_EQ(parsed, 0);
        EXPECT_STREQ(md.generation, pc.generation);
        EXPECT_STREQ(md.platform_type, pc.platform);
        EXPECT_STREQ(md.firmware_version, pc.firmware);
        EXPECT_EQ(info.image != nullptr, pc.has_image);
    }
}

// A declared length below the 100 bytes of the name field cannot give the value's size as length
// minus 100, so a fixed limit of 127 bytes applies instead.
TEST(FwupgradePackage, ShortMetadataLengthTakes127BytesCutAtPackageEnd) {
    std::string long_value(200, 'v');
    // L = 50: the value is read from data byte 100 on, up to 127 bytes.
    package_builder b;
    b.entry(1, 50, package_builder::metadata("firmware", long_value));
    package_info info;
    ASSERT_EQ(get_package_info(b.bytes.data(), b.bytes.size(), &info), 0);
    // 200 bytes of value are present and exactly 127 are taken, with a terminator after them.
    EXPECT_EQ(std::string(info.firmware), std::string(127, 'v'));

    package_builder cut;
    cut.entry(1, 50, package_builder::metadata("firmware", "abc"));  // package ends 3 bytes in
    // Only 3 bytes remain in the package where up to 127 would be read, so the value must stop at
    // the end of the input.
    ASSERT_EQ(get_package_info(cut.bytes.data(), cut.bytes.size(), &info), 0);
    EXPECT_STREQ(info.firmware, "abc");
}

// The parser hands out a pointer into the package and makes no copy, so the package buffer has to
// outlive the package_info.
TEST(FwupgradePackage, ImageIsUsedInPlace) {
    std::vector<uint8_t> image(1000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    package_builder b;
    b.meta("firmware", "1").image(image);
    // The image entry is the last one, so its start is found by counting back over its 24-byte
    // header and its 1255 data bytes, 255 of filler and 1000 of image.
    size_t entry_start = b.bytes.size() - 24 - 1255;
    package_info info;
    ASSERT_EQ(get_package_info(b.bytes.data(), b.bytes.size(), &info), 0);
    // Compares addresses and not contents, which a copy of the image would fail. The 279 is the
    // header of 24 plus the filler of 255.
    EXPECT_EQ(info.image, b.bytes.data() + entry_start + 279);
    EXPECT_EQ(info.image_size, 1000u);
    EXPECT_EQ(0, memcmp(info.image, image.data(), image.size()));
    EXPECT_TRUE(package_format_supported(&info));
}

// The package used here is a bare header, which the table above shows to be accepted, so each
// refusal is due to the one argument that is wrong.
TEST(FwupgradePackage, ArgumentErrors) {
    zelvo_fwupgrade_metadata_t md;
    std::vector<uint8_t> ok = package_builder().bytes;
    EXPECT_EQ(zelvo_fwupgrade_get_package_metadata(nullptr, 300, &md),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    // A valid pointer with size 0 must be refused by the size alone.
    EXPECT_EQ(zelvo_fwupgrade_get_package_metadata(ok.data(), 0, &md),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_get_package_metadata(ok.data(), ok.size(), nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
}

}  // namespace

// Builds firmware packages byte by byte (big-endian), independent of the parser.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

// Each entry call appends to bytes and returns the builder, so a package is written as one chain
// in file order.
struct package_builder {
    std::vector<uint8_t> bytes;

    // The header is 268 bytes: 4 of magic, 3 of format at offset 4, zeros after that. Both strings
    // must be at least that long.
    explicit package_builder(const char* magic = "UPKG", const char* format = "100") {
        bytes.assign(268, 0);
        memcpy(bytes.data(), magic, 4);
        memcpy(bytes.data() + 4, format, 3);
    }
    static void be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
        v[at] = uint8_t(x >> 24);
        v[at + 1] = uint8_t(x >> 16);
        v[at + 2] = uint8_t(x >> 8);
        v[at + 3] = uint8_t(x);
    }
    // Entry header with a declared length, then the data bytes actually present.
    package_builder& entry(uint32_t type, uint32_t length, const std::vector<uint8_t>& data) {
        size_t at = bytes.size();
        // A 24-byte entry header with the type at 0 and the length at 8. The length is not checked
        // against the data, so tests can declare a false one.
        bytes.resize(at + 24, 0);
        be32(bytes, at, type);
        be32(bytes, at + 8, length);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    package_builder& entry(uint32_t type, const std::vector<uint8_t>& data) {
        return entry(type, uint32_t(data.size()), data);
    }
    // The name fills a zero-padded field of 100 bytes and the value follows. A nonzero length cuts
    // or pads the whole: 110 leaves 10 bytes of value.
    static std::vector<uint8_t> metadata(const std::string& name, const std::string& value,
                                         size_t length = 0) {
        std::vector<uint8_t> d(100, 0);
        memcpy(d.data(), name.data(), name.size());
        d.insert(d.end(), value.begin(), value.end());
        if (length) d.resize(length, 0);
        return d;
    }
    package_builder& meta(const std::string& name, const std::string& value) {
        return entry(1, metadata(name, value));
    }
    package_builder& image(const std::vector<uint8_t>& image_bytes) {
        // 255 filler bytes precede the image, so it starts 24 + 255 = 279 bytes into its entry.
        std::vector<uint8_t> d(255, 0xEE);
        d.insert(d.end(), image_bytes.begin(), image_bytes.end());
        return entry(2, d);
    }
};

// Firmware package parser. Every length and offset read from the package is checked against
// the bytes that remain before it is used, so no entry can make the walk read past the end.
#include "fwupgrade/package.h"

#include <string.h>

namespace {

const size_t kEntryHeaderSize = 24;
const size_t kMetadataNameSize = 100;
const size_t kMetadataValueMax = FWUPGRADE_PACKAGE_TEXT_SIZE - 1;
const size_t kImageOffset = 255;

uint32_t read_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Copies at most max bytes from [from, end), stopping at a NUL, and always terminates.
void copy_value(char* field, const uint8_t* from, const uint8_t* end, size_t max) {
    size_t n = 0;
    if (from < end) {
        size_t avail = size_t(end - from);
        size_t limit = avail < max ? avail : max;
        while (n < limit && from[n] != 0) ++n;
        memcpy(field, from, n);
    }
    field[n] = '\0';
}

void take_metadata(package_info* out, const uint8_t* data, size_t length, const uint8_t* end) {
    // The name must end with a NUL within its 100 bytes and within the package.
    size_t avail = size_t(end - data);
    size_t name_limit = avail < kMetadataNameSize ? avail : kMetadataNameSize;
    const void* nul = memchr(data, 0, name_limit);
    if (nul == nullptr) return;
    const char* name = reinterpret_cast<const char*>(data);
    size_t value_size = kMetadataValueMax;
    if (length >= kMetadataNameSize && length <= kMetadataNameSize + kMetadataValueMax) {
        value_size = length - kMetadataNameSize;
    }
    const uint8_t* value = avail > kMetadataNameSize ? data + kMetadataNameSize : end;
    if (strcmp(name, "generation") == 0) {
        copy_value(out->generation, value, end, value_size);
    } else if (strcmp(name, "platformtype") == 0) {
        copy_value(out->platform_type, value, end, value_size);
    } else if (strcmp(name, "firmware") == 0) {
        copy_value(out->firmware, value, end, value_size);
    }
}

}  // namespace

int get_package_info(const void* package, size_t size, package_info* out) {
    if (package == nullptr || out == nullptr || size < FWUPGRADE_PACKAGE_HEADER_SIZE) return -1;
    const uint8_t* base = static_cast<const uint8_t*>(package);
    if (memcmp(base, "UPKG", 4) != 0) return -1;
    memcpy(out->header, base, FWUPGRADE_PACKAGE_HEADER_SIZE);
    out->image = nullptr;
    out->image_size = 0;
    out->platform_type[0] = '\0';
    out->generation[0] = '\0';
    out->firmware[0] = '\0';

    const uint8_t* end = base + size;
    size_t offset = FWUPGRADE_PACKAGE_HEADER_SIZE;
    while (size - offset >= kEntryHeaderSize) {
        const uint8_t* entry = base + offset;
        uint32_t type = read_be32(entry);
        size_t length = read_be32(entry + 8);
        size_t remaining = size - offset - kEntryHeaderSize;
        if (length > remaining) break;  // data past the end: stop, never read beyond it
        const uint8_t* data = entry + kEntryHeaderSize;
        if (type == 1) {
            take_metadata(out, data, length, end);
        } else if (type == 2) {
            // An image entry too short to hold its 255-byte preamble and at least one byte
            // of image is no image.
            if (length > kImageOffset) {
                out->image = data + kImageOffset;
                out->image_size = length - kImageOffset;
            }
        }
        offset += kEntryHeaderSize + length;  // cannot overflow: bounded by size above
    }
    return 0;
}

int package_format_supported(const package_info* info) {
    return info != nullptr && memcmp(info->header + 4, "100", 3) == 0;
}

// Firmware package parser. The package is a file in memory; integers are big-endian. The
// image is used in place: package_info points into the caller's package.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define FWUPGRADE_PACKAGE_HEADER_SIZE 268u
#define FWUPGRADE_PACKAGE_TEXT_SIZE 128u

typedef struct package_info {
    uint8_t header[FWUPGRADE_PACKAGE_HEADER_SIZE];
    const uint8_t* image;  // null when the package holds no usable image entry
    size_t image_size;
    char platform_type[FWUPGRADE_PACKAGE_TEXT_SIZE];
    char generation[FWUPGRADE_PACKAGE_TEXT_SIZE];
    char firmware[FWUPGRADE_PACKAGE_TEXT_SIZE];
} package_info;

// 0 parsed, -1 shorter than the header or without the magic.
int get_package_info(const void* package, size_t size, package_info* out);
// 1 when the header carries the format an upgrade needs.
int package_format_supported(const package_info* info);

/*
 * Moves integers and fixed-point numbers in and out of a caller's byte array, most significant
 * byte first. One of the init calls must run before anything else, since the other calls trust the
 * counters it sets. Typed writes funnel through write_be and typed reads through read_be, and
 * fixed-point values are converted to or from signed integers on the way. Throughout, readable
 * equals write_pos minus read_pos and free equals capacity minus write_pos, so reading does not
 * make room for more writing.
 */
#include "yrb/yrb_serial_buffer.h"

#include <math.h>
#include <string.h>

int sbuff_init_wr(sbuff_t* buffer, void* data, uint32_t capacity) {
    if (buffer == nullptr || (data == nullptr && capacity != 0)) return -1;
    buffer->capacity = capacity;
    buffer->free = capacity;
    buffer->readable = 0;
    buffer->write_pos = 0;
    buffer->read_pos = 0;
    buffer->data = static_cast<uint8_t*>(data);
    return 0;
}

// Starts in the state of a completely filled write buffer: with free at 0, a later write of one or
// more bytes fails.
int sbuff_init_rd(sbuff_t* buffer, void* data, uint32_t length) {
    if (buffer == nullptr || (data == nullptr && length != 0)) return -1;
    buffer->capacity = length;
    buffer->free = 0;
    buffer->readable = length;
    buffer->write_pos = length;
    buffer->read_pos = 0;
    buffer->data = static_cast<uint8_t*>(data);
    return 0;
}

int sbuff_write_data(sbuff_t* buffer, const void* bytes, uint32_t n) {
    if (buffer == nullptr || n > buffer->free) return -1;
    // An empty write succeeds even with a null source, so this test has to come before the null
    // check.
    if (n == 0) return 0;
    if (bytes == nullptr) return -1;
    memcpy(buffer->data + buffer->write_pos, bytes, n);
    buffer->write_pos += n;
    buffer->free -= n;
    buffer->readable += n;
    return 0;
}

// A short read is not an error: asking for 10 bytes with 4 readable copies 4, reports 4 and still
// returns 0, so callers needing an exact amount must check the count.
int sbuff_read_data(sbuff_t* buffer, void* out, uint32_t* out_count, uint32_t n) {
    if (buffer == nullptr) {
        if (out_count != nullptr) *out_count = 0;
        return 0;
    }
    const uint32_t count = n < buffer->readable ? n : buffer->readable;
    if (out != nullptr && count != 0) memcpy(out, buffer->data + buffer->read_pos, count);
    buffer->read_pos += count;
    buffer->readable -= count;
    if (out_count != nullptr) *out_count = count;
    return 0;
}

int sbuff_skip(sbuff_t* buffer, uint32_t n) {
    if (buffer == nullptr || n > buffer->readable) return -1;
    buffer->read_pos += n;
    buffer->readable -= n;
    return 0;
}

int sbuff_peek_data(const sbuff_t* buffer, uint32_t offset, void* out, uint32_t n) {
    // Testing offset first keeps the subtraction from wrapping below zero. With 8 readable and
    // offset 6, n may be at most 2.
    if (buffer == nullptr || offset > buffer->readable || n > buffer->readable - offset) return -1;
    if (n != 0) memcpy(out, buffer->data + buffer->read_pos + offset, n);
    return 0;
}

uint8_t* sbuff_read_ptr(const sbuff_t* buffer) {
    return buffer->data + buffer->read_pos;
}

namespace {

// Size must not exceed 8, the length of the local array.
int write_be(sbuff_t* buffer, uint64_t value, uint32_t size) {
    if (buffer == nullptr || size > buffer->free) return -1;
    uint8_t bytes[8];
    // Shifting makes the result independent of host byte order: 0x01020304 with size 4 is shifted
    // by 24, 16, 8 and 0, giving 01 02 03 04.
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    return sbuff_write_data(buffer, bytes, size);
}

int read_be(sbuff_t* buffer, uint64_t* value, uint32_t size) {
    if (buffer == nullptr || value == nullptr || size > buffer->readable) return -1;
    uint64_t v = 0;
    const uint8_t* p = buffer->data + buffer->read_pos;
    // Each step moves earlier bytes up by eight bits, so 01 02 becomes 0x0102.
    for (uint32_t i = 0; i < size; ++i) v = (v << 8) | p[i];
    buffer->read_pos += size;
    buffer->readable -= size;
    *value = v;
    return 0;
}

}  // namespace

int32_t yrb_float_to_fixed16x16(float value) {
    // Out-of-range floats would make the conversion undefined; a device gets the nearest
    // representable value instead.
    const float scaled = value * 65536.0f;
    // NaN compares false with both limits and would otherwise reach the cast.
    if (isnan(scaled)) return 0;
    // The limit is 2^31 because a float holds it exactly, unlike INT32_MAX. An input of 1.5 gives
    // 98304, while 40000 scales to 2621440000 and saturates.
    if (scaled >= 2147483648.0f) return INT32_MAX;
    if (scaled <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(scaled);
}

// Same order of checks as the 16.16 conversion, with limits at 2^63, so inputs from 2097152
// upwards saturate.
int64_t yrb_double_to_fixed22x42(double value) {
    const double scaled = value * 4398046511104.0;  // 2^42
    if (isnan(scaled)) return 0;
    if (scaled >= 9223372036854775808.0) return INT64_MAX;
    if (scaled <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(scaled);
}

int sbuff_write_u8(sbuff_t* buffer, uint8_t value) {
    return write_be(buffer, value, 1);
}
int sbuff_write_s32(sbuff_t* buffer, int32_t value) {
    return write_be(buffer, static_cast<uint32_t>(value), 4);
}
int sbuff_write_u32(sbuff_t* buffer, uint32_t value) {
    return write_be(buffer, value, 4);
}
int sbuff_write_s64(sbuff_t* buffer, int64_t value) {
    return write_be(buffer, static_cast<uint64_t>(value), 8);
}
int sbuff_write_u64(sbuff_t* buffer, uint64_t value) {
    return write_be(buffer, value, 8);
}
int sbuff_write_fixed16x16(sbuff_t* buffer, float value) {
    return sbuff_write_s32(buffer, yrb_float_to_fixed16x16(value));
}
int sbuff_write_fixed22x42(sbuff_t* buffer, double value) {
    return sbuff_write_s64(buffer, yrb_double_to_fixed22x42(value));
}

int sbuff_read_u8(sbuff_t* buffer, uint8_t* out) {
    uint64_t v = 0;
    if (out == nullptr || read_be(buffer, &v, 1) != 0) return -1;
    *out = static_cast<uint8_t>(v);
    return 0;
}
int sbuff_read_s32(sbuff_t* buffer, int32_t* out) {
    uint64_t v = 0;
    if (out == nullptr || read_be(buffer, &v, 4) != 0) return -1;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return 0;
}
int sbuff_read_u32(sbuff_t* buffer, uint32_t* out) {
    uint64_t v = 0;
    if (out == nullptr || read_be(buffer, &v, 4) != 0) return -1;
    *out = static_cast<uint32_t>(v);
    return 0;
}
int sbuff_read_s64(sbuff_t* buffer, int64_t* out) {
    uint64_t v = 0;
    if (out == nullptr || read_be(buffer, &v, 8) != 0) return -1;
    *out = static_cast<int64_t>(v);
    return 0;
}
int sbuff_read_u64(sbuff_t* buffer, uint64_t* out) {
    if (out == nullptr) return -1;
    return read_be(buffer, out, 8);
}
// 98304 reads back as 1.5. The division is exact in double, so rounding can occur only when
// narrowing to float.
int sbuff_read_fixed16x16(sbuff_t* buffer, float* out) {
    int32_t v = 0;
    if (out == nullptr || sbuff_read_s32(buffer, &v) != 0) return -1;
    *out = static_cast<float>(static_cast<double>(v) / 65536.0);
    return 0;
}
// Raw values needing more than 53 significant bits are rounded when converted to double.
int sbuff_read_fixed22x42(sbuff_t* buffer, double* out) {
    int64_t v = 0;
    if (out == nullptr || sbuff_read_s64(buffer, &v) != 0) return -1;
    *out = static_cast<double>(v) / 4398046511104.0;
    return 0;
}

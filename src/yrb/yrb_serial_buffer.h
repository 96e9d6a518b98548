// Serial buffer of the tracker protocol: big-endian numbers over a caller's byte array.
// The buffer owns no memory; positions only grow and nothing wraps. Every read and
// write checks the room first and leaves the buffer unchanged when it fails.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sbuff_t {
    uint32_t capacity;   // size of the byte array
    uint32_t free;       // bytes that can still be written
    uint32_t readable;   // bytes written or given and not yet read
    uint32_t write_pos;  // offset of the next write
    uint32_t read_pos;   // offset of the next read
    uint8_t* data;       // the caller's array
} sbuff_t;

// Open for writing (free = capacity) or for reading over length given bytes.
// -1 for a null buffer, or a null array with a non-zero size.
int sbuff_init_wr(sbuff_t* buffer, void* data, uint32_t capacity);
int sbuff_init_rd(sbuff_t* buffer, void* data, uint32_t length);

// Copies n bytes; -1 (nothing written) when fewer than n bytes are free.
int sbuff_write_data(sbuff_t* buffer, const void* bytes, uint32_t n);
// Copies min(readable, n) bytes and reports the count; out may be null to drop them.
int sbuff_read_data(sbuff_t* buffer, void* out, uint32_t* out_count, uint32_t n);
// Drops exactly n readable bytes; -1 (nothing dropped) when fewer are readable.
int sbuff_skip(sbuff_t* buffer, uint32_t n);
// Copies n bytes starting offset bytes past the read position without consuming.
int sbuff_peek_data(const sbuff_t* buffer, uint32_t offset, void* out, uint32_t n);
// Pointer to the next unread byte (valid only while readable > 0).
uint8_t* sbuff_read_ptr(const sbuff_t* buffer);

int sbuff_write_u8(sbuff_t* buffer, uint8_t value);
int sbuff_write_s32(sbuff_t* buffer, int32_t value);
int sbuff_write_u32(sbuff_t* buffer, uint32_t value);
int sbuff_write_s64(sbuff_t* buffer, int64_t value);
int sbuff_write_u64(sbuff_t* buffer, uint64_t value);
// 16.16: value x 65536 in single precision, truncated toward zero (saturated at the
// s32 range, NaN as 0). 22.42: value x 2^42 in double, truncated (saturated, NaN as 0).
int sbuff_write_fixed16x16(sbuff_t* buffer, float value);
int sbuff_write_fixed22x42(sbuff_t* buffer, double value);

int sbuff_read_u8(sbuff_t* buffer, uint8_t* out);
int sbuff_read_s32(sbuff_t* buffer, int32_t* out);
int sbuff_read_u32(sbuff_t* buffer, uint32_t* out);
int sbuff_read_s64(sbuff_t* buffer, int64_t* out);
int sbuff_read_u64(sbuff_t* buffer, uint64_t* out);
int sbuff_read_fixed16x16(sbuff_t* buffer, float* out);
int sbuff_read_fixed22x42(sbuff_t* buffer, double* out);

// The conversions alone, shared with code that holds the raw integers.
int32_t yrb_float_to_fixed16x16(float value);
int64_t yrb_double_to_fixed22x42(double value);

#ifdef __cplusplus
}  // extern "C"
#endif

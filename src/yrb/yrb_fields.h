// Typed fields of the tracker protocol: one type byte, a u32 length, then the value.
// Decoders check the type (printing "E: Expected field type %d, but got %d\n" on
// standard output when it differs), the length against the value, and every count
// against the bytes that are really there. What was read before a failure stays
// consumed; callers abandon the packet. Encoders check the room for the whole field
// first and write nothing when it does not fit.
// Strings and string vectors are decoded in place: the bytes move one position toward
// the front so that a NUL fits after them, and the decoder hands back a pointer into the
// caller's (writable) buffer, valid as long as that buffer is.
#pragma once

#include <stdint.h>

#include "yrb/yrb_serial_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum yrb_field_type_t {
    YRB_FIELD_NONE = 0,
    YRB_FIELD_S32 = 1,
    YRB_FIELD_U32 = 2,
    YRB_FIELD_FIXED16X16 = 3,
    YRB_FIELD_FIXED22X42 = 4,
    YRB_FIELD_PROLOG = 5,
    YRB_FIELD_S64 = 6,
    YRB_FIELD_U64 = 7,
    YRB_FIELD_STRING = 20,
    YRB_FIELD_BLOB = 21,
    YRB_FIELD_S32_VECTOR = 22,
    YRB_FIELD_U32_VECTOR = 23,
    YRB_FIELD_FIXED16X16_VECTOR = 24,
    YRB_FIELD_FIXED22X42_VECTOR = 25,
    YRB_FIELD_STRING_VECTOR = 26
} yrb_field_type_t;

// Prolog of a node: id in bits 0-15, child count in bits 16-27.
#define YRB_PROLOG_MAX_COUNT 0xFFFu
#define YRB_PROLOG(id, count) ((((uint32_t)(count)&0xFFFu) << 16) | ((uint32_t)(id)&0xFFFFu))
#define YRB_PROLOG_ID(prolog) ((uint32_t)(prolog)&0xFFFFu)
#define YRB_PROLOG_COUNT(prolog) (((uint32_t)(prolog) >> 16) & 0xFFFu)

// What field_peek_next reports about the next field.
typedef struct yrb_field_info_t {
    uint32_t type;         // field type, 0 when nothing could be peeked
    uint32_t length;       // the field's length word
    uint32_t node_id;      // for a prolog (type 5): the node id
    uint32_t child_count;  // for a prolog: the child count
} yrb_field_info_t;

int field_encode_s32(sbuff_t* buffer, int32_t value);
int field_encode_u32(sbuff_t* buffer, uint32_t value);
int field_encode_s64(sbuff_t* buffer, int64_t value);
int field_encode_u64(sbuff_t* buffer, uint64_t value);
int field_encode_fixed16x16(sbuff_t* buffer, float value);
int field_encode_fixed22x42(sbuff_t* buffer, double value);
int field_encode_prolog(sbuff_t* buffer, uint32_t prolog);
// NUL-terminated string; -1 for null.
int field_encode_string(sbuff_t* buffer, const char* value);
// A null byte pointer writes the type, the length and the count but no bytes, for a
// caller that appends the bytes itself right after.
int field_encode_blob(sbuff_t* buffer, const void* bytes, uint32_t length);
int field_encode_s32_vector(sbuff_t* buffer, const int32_t* values, uint32_t count);
int field_encode_u32_vector(sbuff_t* buffer, const uint32_t* values, uint32_t count);
int field_encode_fixed16x16_vector(sbuff_t* buffer, const float* values, uint32_t count);
int field_encode_fixed22x42_vector(sbuff_t* buffer, const double* values, uint32_t count);
int field_encode_string_vector(sbuff_t* buffer, const char* const* values, uint32_t count);

int field_decode_s32(sbuff_t* buffer, int32_t* out);
int field_decode_u32(sbuff_t* buffer, uint32_t* out);
int field_decode_s64(sbuff_t* buffer, int64_t* out);
int field_decode_u64(sbuff_t* buffer, uint64_t* out);
int field_decode_fixed16x16(sbuff_t* buffer, float* out);
int field_decode_fixed22x42(sbuff_t* buffer, double* out);
int field_decode_prolog(sbuff_t* buffer, uint32_t* out);
int field_decode_string(sbuff_t* buffer, const char** out);
int field_decode_blob(sbuff_t* buffer, const uint8_t** out, uint32_t* length);
// Vectors: min(count, capacity) elements are stored and reported in out_count, the rest
// is read and dropped.
int field_decode_s32_vector(sbuff_t* buffer, int32_t* out, uint32_t* out_count, uint32_t capacity);
int field_decode_u32_vector(sbuff_t* buffer, uint32_t* out, uint32_t* out_count, uint32_t capacity);
int field_decode_fixed16x16_vector(sbuff_t* buffer, float* out, uint32_t* out_count,
                                   uint32_t capacity);
int field_decode_fixed22x42_vector(sbuff_t* buffer, double* out, uint32_t* out_count,
                                   uint32_t capacity);
// A string vector with more strings than capacity fails.
int field_decode_string_vector(sbuff_t* buffer, const char** out, uint32_t* out_count,
                               uint32_t capacity);

// Reports the next field without consuming; needs more than 8 readable bytes, else
// reports type 0 and fails.
int field_peek_next(const sbuff_t* buffer, yrb_field_info_t* out);

#ifdef __cplusplus
}  // extern "C"
#endif

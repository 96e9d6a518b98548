/*
 * Writes and reads single typed fields at the current position of an sbuff_t. Each encoder works
 * out the whole field size, asks room() once, then writes type, length and value in that order.
 * Decoders go through read_head, mostly by way of read_fixed_head or read_vector_head, and advance
 * the read position, so fields must be decoded in wire order. Strings are terminated inside the
 * buffer itself, which changes bytes already read. The rate limiter in print_wrong_type is the one
 * piece of state kept between calls, shared by all buffers and threads.
 */
#include "yrb/yrb_fields.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

namespace {

// A device can send wrong types at packet rate: the line goes out once a second at most,
// the next one telling how many were left out.
void print_wrong_type(int expected, int type) {
    static std::mutex mutex;
    static int64_t last_ms = 0;
    static unsigned long long held = 0;
    timespec now;
    // The monotonic clock keeps the one-second window right when the wall clock is set forward or
    // back.
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ms = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    unsigned long long left_out;
    {
        // The lock covers only the three counters' bookkeeping; printing happens after it is
        // released, so a slow standard output does not hold up other threads here.
        std::lock_guard<std::mutex> lock(mutex);
        // Zero in last_ms means no line was printed yet, so the first wrong type goes out at once.
        // With 500 wrong types inside one second, the first is printed and 499 are held; the next
        // one after that second reports 499 more.
        if (last_ms != 0 && now_ms - last_ms < 1000) {
            ++held;
            return;
        }
        last_ms = now_ms;
        left_out = held;
        held = 0;
    }
    if (left_out == 0)
        printf("E: Expected field type %d, but got %d\n", expected, type);
    else
        printf("E: Expected field type %d, but got %d (%llu more not shown)\n", expected, type,
               left_out);
}

// The length word counts only what follows it, so these 5 bytes are never part of it: an s32 field
// has length 4 and takes 9 bytes.
constexpr uint32_t kHead = 5;  // type byte and length word

// Takes n in 64 bits so that a head plus a body near 4 GiB is compared without wrapping.
bool room(const sbuff_t* b, uint64_t n) {
    return b != nullptr && n <= b->free;
}

int write_head(sbuff_t* b, uint8_t type, uint32_t length) {
    if (sbuff_write_u8(b, type) != 0) return -1;
    return sbuff_write_u32(b, length);
}

// Reads the type byte and the length word; prints the house line on a wrong type.
int read_head(sbuff_t* b, uint8_t expected, uint32_t* length) {
    uint8_t type = 0;
    if (b == nullptr || sbuff_read_u8(b, &type) != 0) return -1;
    // On a mismatch the type byte is already consumed while the length word is not, so the read
    // position then stands inside the field.
    if (type != expected) {
        print_wrong_type(expected, type);
        return -1;
    }
    return sbuff_read_u32(b, length);
}

// For values of one known size: any other length word fails before the value is read.
int read_fixed_head(sbuff_t* b, uint8_t expected, uint32_t size) {
    uint32_t length = 0;
    if (read_head(b, expected, &length) != 0) return -1;
    return length == size ? 0 : -1;
}

// Reads the element count of a vector field and checks that the length word and the
// readable bytes both agree with it, so that no count is trusted on its own.
int read_vector_head(sbuff_t* b, uint8_t type, uint32_t element_size, uint32_t* count) {
    uint32_t length = 0;
    if (read_head(b, type, &length) != 0 || sbuff_read_u32(b, count) != 0) return -1;
    // The product needs 64 bits: a count of 0x40000000 with 4-byte elements would wrap to 0 in 32
    // bits and pass as an empty vector.
    const uint64_t body = static_cast<uint64_t>(*count) * element_size;
    // The length word includes the 4-byte count: three s32 elements give a body of 12 and a length
    // of 16. Equality also keeps body below 4 GiB, which decode_vector relies on for its 32-bit
    // skip.
    if (static_cast<uint64_t>(length) != body + 4) return -1;
    if (body > b->readable) return -1;
    return 0;
}

// Moves n bytes at the read position one byte toward the front and terminates them.
// The byte before the read position is the last byte of the count just read.
const char* terminate_in_place(sbuff_t* b, uint32_t n) {
    // Needs a count just read and n readable bytes. For "abc" the bytes 00 00 00 03 a b c become
    // 00 00 00 a b c 00: the NUL lands where c was, so the following field stays intact. The count
    // is overwritten, so the same field cannot be decoded a second time.
    uint8_t* p = sbuff_read_ptr(b);
    // Source and target overlap by all but one byte, hence memmove and not memcpy.
    if (n != 0) memmove(p - 1, p, n);
    (p - 1)[n] = '\0';
    sbuff_skip(b, n);
    return reinterpret_cast<const char*>(p - 1);
}

}  // namespace

int field_encode_s32(sbuff_t* b, int32_t value) {
    // This check covers head and value together, which is why the result of write_head is not
    // looked at here or in the encoders below.
    if (!room(b, kHead + 4)) return -1;
    write_head(b, YRB_FIELD_S32, 4);
    return sbuff_write_s32(b, value);
}
int field_encode_u32(sbuff_t* b, uint32_t value) {
    if (!room(b, kHead + 4)) return -1;
    write_head(b, YRB_FIELD_U32, 4);
    return sbuff_write_u32(b, value);
}
int field_encode_s64(sbuff_t* b, int64_t value) {
    if (!room(b, kHead + 8)) return -1;
    write_head(b, YRB_FIELD_S64, 8);
    return sbuff_write_s64(b, value);
}
int field_encode_u64(sbuff_t* b, uint64_t value) {
    if (!room(b, kHead + 8)) return -1;
    write_head(b, YRB_FIELD_U64, 8);
    return sbuff_write_u64(b, value);
}
int field_encode_fixed16x16(sbuff_t* b, float value) {
    if (!room(b, kHead + 4)) return -1;
    write_head(b, YRB_FIELD_FIXED16X16, 4);
    return sbuff_write_fixed16x16(b, value);
}
int field_encode_fixed22x42(sbuff_t* b, double value) {
    if (!room(b, kHead + 8)) return -1;
    write_head(b, YRB_FIELD_FIXED22X42, 8);
    return sbuff_write_fixed22x42(b, value);
}
int field_encode_prolog(sbuff_t* b, uint32_t prolog) {
    if (!room(b, kHead + 4)) return -1;
    write_head(b, YRB_FIELD_PROLOG, 4);
    return sbuff_write_u32(b, prolog & 0x0FFFFFFFu);  // bits 28-31 go out as 0
}

// Shared by strings and blobs. "abc" gets length 7 and count 3 and takes 12 bytes. Without
// with_bytes the length and count still announce n bytes, but only the 9 bytes before them are
// checked for room, so the caller must find room for the rest.
static int encode_bytes(sbuff_t* b, uint8_t type, const void* bytes, uint64_t n, bool with_bytes) {
    // Keeps n + 4 within the 32-bit length word.
    if (n > 0xFFFFFFFFull - 4) return -1;
    const uint64_t total = kHead + 4 + (with_bytes ? n : 0);
    if (!room(b, total)) return -1;
    write_head(b, type, static_cast<uint32_t>(n + 4));
    sbuff_write_u32(b, static_cast<uint32_t>(n));
    return with_bytes ? sbuff_write_data(b, bytes, static_cast<uint32_t>(n)) : 0;
}

int field_encode_string(sbuff_t* b, const char* value) {
    if (value == nullptr) return -1;
    return encode_bytes(b, YRB_FIELD_STRING, value, strlen(value), true);
}

int field_encode_blob(sbuff_t* b, const void* bytes, uint32_t length) {
    return encode_bytes(b, YRB_FIELD_BLOB, bytes, length, bytes != nullptr);
}

// Writes count elements one by one through the given sbuff writer. element_size must equal what
// that writer puts out, since the length word and the room check are derived from it: three fixed
// 22.42 values give a body of 24, a length of 28 and 33 bytes in all. Null values are accepted
// with a count of 0, which writes an empty vector.
template <typename T, typename W>
static int encode_vector(sbuff_t* b, uint8_t type, const T* values, uint32_t count,
                         uint32_t element_size, W write) {
    if (values == nullptr && count != 0) return -1;
    const uint64_t body = static_cast<uint64_t>(count) * element_size;
    if (body > 0xFFFFFFFFull - 4) return -1;
    if (!room(b, kHead + 4 + body)) return -1;
    write_head(b, type, static_cast<uint32_t>(body + 4));
    sbuff_write_u32(b, count);
    for (uint32_t i = 0; i < count; ++i) write(b, values[i]);
    return 0;
}

int field_encode_s32_vector(sbuff_t* b, const int32_t* values, uint32_t count) {
    return encode_vector(b, YRB_FIELD_S32_VECTOR, values, count, 4, sbuff_write_s32);
}
int field_encode_u32_vector(sbuff_t* b, const uint32_t* values, uint32_t count) {
    return encode_vector(b, YRB_FIELD_U32_VECTOR, values, count, 4, sbuff_write_u32);
}
int field_encode_fixed16x16_vector(sbuff_t* b, const float* values, uint32_t count) {
    return encode_vector(b, YRB_FIELD_FIXED16X16_VECTOR, values, count, 4, sbuff_write_fixed16x16);
}
int field_encode_fixed22x42_vector(sbuff_t* b, const double* values, uint32_t count) {
    return encode_vector(b, YRB_FIELD_FIXED22X42_VECTOR, values, count, 8, sbuff_write_fixed22x42);
}

int field_encode_string_vector(sbuff_t* b, const char* const* values, uint32_t count) {
    if (values == nullptr && count != 0) return -1;
    // Starts at 4 for the count; each string then adds its own length word and its bytes without a
    // NUL. For "ab" and "c" that is 4 + 6 + 5 = 15, and 20 bytes with the head.
    uint64_t body = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) return -1;
        body += 4 + static_cast<uint64_t>(strlen(values[i]));
        // Checked inside the loop, so the sum stops growing as soon as it no longer fits the
        // length word.
        if (body > 0xFFFFFFFFull) return -1;
    }
    if (!room(b, kHead + body)) return -1;
    write_head(b, YRB_FIELD_STRING_VECTOR, static_cast<uint32_t>(body));
    sbuff_write_u32(b, count);
    // The strings are measured again here, so they must not change after the first pass, on which
    // the length word and the room check rest.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = static_cast<uint32_t>(strlen(values[i]));
        sbuff_write_u32(b, n);
        sbuff_write_data(b, values[i], n);
    }
    return 0;
}

// As in the other decoders, a null out is refused before anything is read, so that failure leaves
// the read position alone.
int field_decode_s32(sbuff_t* b, int32_t* out) {
    if (out == nullptr || read_fixed_head(b, YRB_FIELD_S32, 4) != 0) return -1;
    return sbuff_read_s32(b, out);
}
int field_decode_u32(sbuff_t* b, uint32_t* out) {
    if (out == nullptr || read_fixed_head(b, YRB_FIELD_U32, 4) != 0) return -1;
    return sbuff_read_u32(b, out);
}
int field_decode_s64(sbuff_t* b, int64_t* out) {
    if (out == nullptr || read_fixed_head(b, YRB_FIELD_S64, 8) != 0) return -1;
    return sbuff_read_s64(b, out);
}
int field_decode_u64(sbuff_t* b, uint64_t* out) {
    if (out == nullptr || read_fixed_head(b, YRB_FIELD_U64, 8) != 0) return -1;
    return sbuff_read_u64(b, out);
}
int field_decode_fixed16x16(sbuff_t* b, float* out) {
    if (out == nullptr || read_fixed_head(b, YRB_FIELD_FIXED16X16, 4) != 0) return -1;
    return sbuff_read_fixed16x16(b, out);
}
int field_decode_fixed22x42(sbuff_t* b, double* out) {
    if (out == nullptr || read_fixed_head(b, YRB_FIELD_FIXED22X42, 8) != 0) return -1;
    return sbuff_read_fixed22x42(b, out);
}
int field_decode_prolog(sbuff_t* b, uint32_t* out) {
    if (out == nullptr || read_fixed_head(b, YRB_FIELD_PROLOG, 4) != 0) return -1;
    // Bits 28-31 are handed over as received; YRB_PROLOG_ID and YRB_PROLOG_COUNT mask them away.
    return sbuff_read_u32(b, out);
}

int field_decode_string(sbuff_t* b, const char** out) {
    uint32_t n = 0;
    // A string is checked like a vector of 1-byte elements, so n is known to be readable before
    // the bytes are moved.
    if (out == nullptr || read_vector_head(b, YRB_FIELD_STRING, 1, &n) != 0) return -1;
    *out = terminate_in_place(b, n);
    return 0;
}

// Hands back a pointer into the buffer; unlike a string, the bytes are neither moved nor
// terminated, so length is needed to use them.
int field_decode_blob(sbuff_t* b, const uint8_t** out, uint32_t* length) {
    uint32_t n = 0;
    if (out == nullptr || length == nullptr || read_vector_head(b, YRB_FIELD_BLOB, 1, &n) != 0)
        return -1;
    *out = sbuff_read_ptr(b);
    *length = n;
    return sbuff_skip(b, n);
}

// Stores what fits and steps over the rest, leaving the read position at the next field. Ten
// 4-byte elements with capacity 4 store 4 and skip 24 bytes. A null out with capacity 0 skips the
// whole vector and reports 0. On failure out_count is not written.
template <typename T, typename R>
static int decode_vector(sbuff_t* b, uint8_t type, uint32_t element_size, T* out,
                         uint32_t* out_count, uint32_t capacity, R read) {
    uint32_t count = 0;
    if (out_count == nullptr || (out == nullptr && capacity != 0)) return -1;
    if (read_vector_head(b, type, element_size, &count) != 0) return -1;
    const uint32_t kept = count < capacity ? count : capacity;
    for (uint32_t i = 0; i < kept; ++i) read(b, &out[i]);
    *out_count = kept;
    // The remaining elements are known to be there: read_vector_head checked the bytes.
    return sbuff_skip(b, (count - kept) * element_size);
}

int field_decode_s32_vector(sbuff_t* b, int32_t* out, uint32_t* out_count, uint32_t capacity) {
    return decode_vector(b, YRB_FIELD_S32_VECTOR, 4, out, out_count, capacity, sbuff_read_s32);
}
int field_decode_u32_vector(sbuff_t* b, uint32_t* out, uint32_t* out_count, uint32_t capacity) {
    return decode_vector(b, YRB_FIELD_U32_VECTOR, 4, out, out_count, capacity, sbuff_read_u32);
}
int field_decode_fixed16x16_vector(sbuff_t* b, float* out, uint32_t* out_count, uint32_t capacity) {
    return decode_vector(b, YRB_FIELD_FIXED16X16_VECTOR, 4, out, out_count, capacity,
                         sbuff_read_fixed16x16);
}
int field_decode_fixed22x42_vector(sbuff_t* b, double* out, uint32_t* out_count,
                                   uint32_t capacity) {
    return decode_vector(b, YRB_FIELD_FIXED22X42_VECTOR, 8, out, out_count, capacity,
                         sbuff_read_fixed22x42);
}

// Elements differ in size, so read_vector_head cannot check them; left tracks how much of the
// declared length is still unread. On failure some entries of out may already be set, while
// out_count is written only on success.
int field_decode_string_vector(sbuff_t* b, const char** out, uint32_t* out_count,
                               uint32_t capacity) {
    uint32_t length = 0;
    uint32_t count = 0;
    if (out_count == nullptr || (out == nullptr && capacity != 0)) return -1;
    if (read_head(b, YRB_FIELD_STRING_VECTOR, &length) != 0 || sbuff_read_u32(b, &count) != 0)
        return -1;
    // A length below 4 could not hold the count and would wrap the subtraction that follows. The
    // capacity bound keeps out[i] inside the caller's array.
    if (length < 4 || count > capacity) return -1;
    // Every element must end inside the declared length, and the length inside the data.
    uint32_t left = length - 4;
    if (left > b->readable) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        if (left < 4 || sbuff_read_u32(b, &n) != 0) return -1;
        left -= 4;
        if (n > left) return -1;
        // Overwrites only the last byte of this string's own length word, so strings returned
        // earlier keep their terminators.
        out[i] = terminate_in_place(b, n);
        left -= n;
    }
    // Bytes left over after the last string mean the length and the count disagree.
    if (left != 0) return -1;
    *out_count = count;
    return 0;
}

// Does not check the length against the readable bytes; that is left to the decoder called next.
int field_peek_next(const sbuff_t* b, yrb_field_info_t* out) {
    if (out == nullptr) return -1;
    memset(out, 0, sizeof(*out));
    // Nine bytes are the head plus the first four value bytes, the size of the smallest field the
    // encoders here write.
    if (b == nullptr || b->readable <= 8) return -1;
    uint8_t head[9];
    sbuff_peek_data(b, 0, head, sizeof(head));
    out->type = head[0];
    // Big-endian. Widening each byte to uint32_t first keeps a high byte of 0x80 or more from
    // being shifted into the sign bit of an int.
    out->length =
        (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
    // Value bytes 00 02 1F 40 give prolog 0x00021F40, so node id 8000 and 2 children. For other
    // types both stay 0 from the memset.
    if (out->type == YRB_FIELD_PROLOG) {
        const uint32_t prolog = (uint32_t{head[5]} << 24) | (uint32_t{head[6]} << 16) |
                                (uint32_t{head[7]} << 8) | head[8];
        out->node_id = YRB_PROLOG_ID(prolog);
        out->child_count = YRB_PROLOG_COUNT(prolog);
    }
    return 0;
}

// The simulated tracker's own encoder and decoder of the tracker protocol's wire format.
#include "kv5_sim_codec.h"

#include <string.h>

#include <cmath>

namespace {

// Writes the most significant byte first whatever the host's byte order: 0x01020304 becomes 01 02
// 03 04. Each cast keeps just the low 8 bits of the shifted value.
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// The high word goes first, so all eight bytes are big-endian and get_u64 can read them back as
// two words.
void put_u64(std::vector<uint8_t>& b, uint64_t v) {
    put_u32(b, uint32_t(v >> 32));
    put_u32(b, uint32_t(v));
}

// Reads four bytes without a length check, so the caller must have made sure they exist. The casts
// come before the shifts because a byte of 0x80 or more shifted left by 24 would not fit a signed
// int.
uint32_t get_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint64_t get_u64(const uint8_t* p) {
    return (uint64_t(get_u32(p)) << 32) | get_u32(p + 4);
}

// A field starts with five bytes: its type, then the number of value bytes that follow. That
// length leaves out the five bytes themselves, and the caller must append exactly that many.
void field_head(std::vector<uint8_t>& b, uint8_t type, uint32_t length) {
    b.push_back(type);
    put_u32(b, length);
}

// Packs the node id into bits 0-15 and the child count into bits 16-27, leaving the top four bits
// zero. Id 5 with 3 children gives 0x00030005. Larger inputs are cut by the masks, so a count of
// 4096 would read back as 0.
uint32_t prolog_word(uint32_t id, uint32_t count) {
    return (id & 0xffffu) | ((count & 0xfffu) << 16);
}

}  // namespace

int32_t kv5_sim_to_f16(float value) {
    // Scaled in single precision and truncated toward zero, as the device does.
    float scaled = value * 65536.0f;
    // Only NaN differs from itself. It is sent as 0, since converting it to an integer is
    // undefined.
    if (!(scaled == scaled)) return 0;
    // As a float this limit rounds up to 2^31, the first value that does not fit, so 32768.0 and
    // above saturate instead of overflowing the cast.
    if (scaled >= 2147483647.0f) return INT32_MAX;
    if (scaled <= -2147483648.0f) return INT32_MIN;
    // The cast drops the fraction: 1.5 gives 98304, and -0.00001 (scaled -0.65536) gives 0.
    return int32_t(scaled);
}

// Signed 64-bit fixed point with 42 fraction bits, so 1.0 becomes 2^42. NaN becomes 0 and values
// outside the range saturate.
int64_t kv5_sim_to_f22(double value) {
    double scaled = value * 4398046511104.0;  // 2^42
    if (!(scaled == scaled)) return 0;
    // The limit is 2^63 as a double, which int64_t cannot hold, so an input of 2097152.0 (2^21)
    // already gives INT64_MAX.
    if (scaled >= 9.2233720368547758e18) return INT64_MAX;
    if (scaled <= -9.2233720368547758e18) return INT64_MIN;
    return int64_t(scaled);
}

// Divides in double, which holds every int32_t exactly, so the result is rounded once, on the
// return to float.
float kv5_sim_from_f16(int32_t raw) {
    return float(double(raw) / 65536.0);
}
// A double has 53 significant bits, so raw values of larger magnitude may lose their lowest bits
// here.
double kv5_sim_from_f22(int64_t raw) {
    return double(raw) / 4398046511104.0;
}

// The raw_* calls and raw() add bytes without a field head, so a caller can build a field by hand
// or a malformed one. Like the other writer calls, they return the writer for chaining.
kv5_sim_writer_t& kv5_sim_writer_t::raw_u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::raw_u32(uint32_t v) {
    put_u32(bytes, v);
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::raw_u64(uint64_t v) {
    put_u64(bytes, v);
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::raw(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // With n 0 the pointer is not used, so an empty blob may pass null.
    if (n) bytes.insert(bytes.end(), p, p + n);
    return *this;
}
// Copies the other writer's bytes as they are. No child count is adjusted, so a node already
// opened here must have counted the appended fields in its prolog.
kv5_sim_writer_t& kv5_sim_writer_t::append(const kv5_sim_writer_t& other) {
    bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
    return *this;
}

kv5_sim_writer_t& kv5_sim_writer_t::s32(int32_t v) {
    field_head(bytes, KV5_SIM_FIELD_S32, 4);
    put_u32(bytes, uint32_t(v));
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::u32(uint32_t v) {
    field_head(bytes, KV5_SIM_FIELD_U32, 4);
    put_u32(bytes, v);
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::f16(float v) {
    field_head(bytes, KV5_SIM_FIELD_F16, 4);
    put_u32(bytes, uint32_t(kv5_sim_to_f16(v)));
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::f22(double v) {
    field_head(bytes, KV5_SIM_FIELD_F22, 8);
    put_u64(bytes, uint64_t(kv5_sim_to_f22(v)));
    return *this;
}
// Opens a node. Only the count is written: the children are whatever fields or nodes the caller
// writes next, and nothing checks that their number matches. A nested node counts as one child,
// however many fields it holds.
kv5_sim_writer_t& kv5_sim_writer_t::prolog(uint32_t node_id, uint32_t child_count) {
    field_head(bytes, KV5_SIM_FIELD_PROLOG, 4);
    put_u32(bytes, prolog_word(node_id, child_count));
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::s64(int64_t v) {
    field_head(bytes, KV5_SIM_FIELD_S64, 8);
    put_u64(bytes, uint64_t(v));
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::u64(uint64_t v) {
    field_head(bytes, KV5_SIM_FIELD_U64, 8);
    put_u64(bytes, v);
    return *this;
}
// The value is a four-byte byte count followed by the text without a terminator, and the field
// length covers both: "abc" has length 7 and count 3, 12 bytes with the head.
kv5_sim_writer_t& kv5_sim_writer_t::string(const std::string& v) {
    field_head(bytes, KV5_SIM_FIELD_STRING, uint32_t(v.size() + 4));
    put_u32(bytes, uint32_t(v.size()));
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::blob(const void* data, size_t n) {
    field_head(bytes, KV5_SIM_FIELD_BLOB, uint32_t(n + 4));
    put_u32(bytes, uint32_t(n));
    return raw(data, n);
}
// The vector fields put an element count before the elements, and the field length includes its
// four bytes: three elements give length 16 and count 3.
kv5_sim_writer_t& kv5_sim_writer_t::s32_vector(const std::vector<int32_t>& v) {
    field_head(bytes, KV5_SIM_FIELD_S32_VECTOR, uint32_t(4 * v.size() + 4));
    put_u32(bytes, uint32_t(v.size()));
    for (int32_t x : v) put_u32(bytes, uint32_t(x));
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::u32_vector(const std::vector<uint32_t>& v) {
    field_head(bytes, KV5_SIM_FIELD_U32_VECTOR, uint32_t(4 * v.size() + 4));
    put_u32(bytes, uint32_t(v.size()));
    for (uint32_t x : v) put_u32(bytes, x);
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::f16_vector(const std::vector<float>& v) {
    field_head(bytes, KV5_SIM_FIELD_F16_VECTOR, uint32_t(4 * v.size() + 4));
    put_u32(bytes, uint32_t(v.size()));
    for (float x : v) put_u32(bytes, uint32_t(kv5_sim_to_f16(x)));
    return *this;
}
// Elements take eight bytes here, so two of them give length 20.
kv5_sim_writer_t& kv5_sim_writer_t::f22_vector(const std::vector<double>& v) {
    field_head(bytes, KV5_SIM_FIELD_F22_VECTOR, uint32_t(8 * v.size() + 4));
    put_u32(bytes, uint32_t(v.size()));
    for (double x : v) put_u64(bytes, uint64_t(kv5_sim_to_f22(x)));
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::string_vector(const std::vector<std::string>& v) {
    // The total has to be known before the head is written, so the strings are walked twice. {"a",
    // "bc"} gives 4 + (4 + 1) + (4 + 2) = 15.
    size_t length = 4;
    for (const std::string& s : v) length += 4 + s.size();
    field_head(bytes, KV5_SIM_FIELD_STRING_VECTOR, uint32_t(length));
    put_u32(bytes, uint32_t(v.size()));
    for (const std::string& s : v) {
        put_u32(bytes, uint32_t(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    return *this;
}

// The tag is itself the first child, hence entries + 1. The caller must then write exactly
// `entries` fields or nodes. The 12-bit child count limits a list to 4094 entries.
kv5_sim_writer_t& kv5_sim_writer_t::list(uint32_t entries, uint32_t tag) {
    prolog(KV5_SIM_NODE_LIST, entries + 1);
    return u32(tag);
}
// Opens a row; the caller must follow it with exactly `columns` column nodes.
kv5_sim_writer_t& kv5_sim_writer_t::row(uint32_t columns) {
    return prolog(KV5_SIM_NODE_ROW, columns);
}
// Writes the node's first child, the column id. The second, the value, is left to the caller, who
// must write exactly one field or node next.
kv5_sim_writer_t& kv5_sim_writer_t::column(uint32_t column_id) {
    prolog(KV5_SIM_NODE_COLUMN, 2);
    return u32(column_id);
}
kv5_sim_writer_t& kv5_sim_writer_t::point2d(double x, double y) {
    prolog(KV5_SIM_NODE_POINT2D, 2);
    return f22(x).f22(y);
}
kv5_sim_writer_t& kv5_sim_writer_t::point3d(double x, double y, double z) {
    prolog(KV5_SIM_NODE_POINT3D, 3);
    return f22(x).f22(y).f22(z);
}
// Same shape as point3d but with 32-bit fixed-point coordinates under another node id: 36 bytes in
// all instead of 48.
kv5_sim_writer_t& kv5_sim_writer_t::point3d_f(float x, float y, float z) {
    prolog(KV5_SIM_NODE_POINT3D_F, 3);
    return f16(x).f16(y).f16(z);
}
kv5_sim_writer_t& kv5_sim_writer_t::u32_pair(uint32_t first, uint32_t second) {
    prolog(KV5_SIM_NODE_U32_PAIR, 2);
    return u32(first).u32(second);
}
kv5_sim_writer_t& kv5_sim_writer_t::keyvalue(uint32_t key, const std::string& value) {
    prolog(KV5_SIM_NODE_KEYVALUE, 2);
    return u32(key).string(value);
}
kv5_sim_writer_t& kv5_sim_writer_t::extension(uint32_t first, uint32_t second,
                                              const std::string& name, uint32_t third) {
    prolog(KV5_SIM_NODE_EXTENSION, 4);
    return u32(first).u32(second).string(name).u32(third);
}
kv5_sim_writer_t& kv5_sim_writer_t::stcol(uint32_t first, const std::string& name1,
                                          const std::string& name2, uint32_t second,
                                          uint32_t third) {
    prolog(KV5_SIM_NODE_STCOL, 5);
    return u32(first).string(name1).string(name2).u32(second).u32(third);
}
kv5_sim_writer_t& kv5_sim_writer_t::sttype(uint32_t stream_id, const std::string& name1,
                                           const std::string& name2, uint32_t second) {
    prolog(KV5_SIM_NODE_STTYPE, 4);
    return u32(stream_id).string(name1).string(name2).u32(second);
}
kv5_sim_writer_t& kv5_sim_writer_t::led_conf(uint32_t a, uint32_t b, uint32_t c, float d) {
    prolog(KV5_SIM_NODE_LED_CONF, 4);
    return u32(a).u32(b).u32(c).f16(d);
}
kv5_sim_writer_t& kv5_sim_writer_t::region_group(uint32_t a, float b, float c,
                                                 const uint32_t rest[6]) {
    prolog(KV5_SIM_NODE_REGION_GROUP, 4);
    u32(a).f16(b).f16(c);
    for (int i = 0; i < 6; ++i) u32(rest[i]);
    return *this;
}
// The form without a value has four children. The confkey_* variants below declare five and add
// the value last, so its field type tells a reader how to take it.
kv5_sim_writer_t& kv5_sim_writer_t::confkey(const std::string& name, uint32_t a, uint32_t b,
                                            uint32_t c) {
    prolog(KV5_SIM_NODE_CONFKEY, 4);
    return string(name).u32(a).u32(b).u32(c);
}
kv5_sim_writer_t& kv5_sim_writer_t::confkey_u32(const std::string& name, uint32_t a, uint32_t b,
                                                uint32_t c, uint32_t value) {
    prolog(KV5_SIM_NODE_CONFKEY, 5);
    return string(name).u32(a).u32(b).u32(c).u32(value);
}
kv5_sim_writer_t& kv5_sim_writer_t::confkey_s32(const std::string& name, uint32_t a, uint32_t b,
                                                uint32_t c, int32_t value) {
    prolog(KV5_SIM_NODE_CONFKEY, 5);
    return string(name).u32(a).u32(b).u32(c).s32(value);
}
kv5_sim_writer_t& kv5_sim_writer_t::confkey_f22(const std::string& name, uint32_t a, uint32_t b,
                                                uint32_t c, double value) {
    prolog(KV5_SIM_NODE_CONFKEY, 5);
    return string(name).u32(a).u32(b).u32(c).f22(value);
}
kv5_sim_writer_t& kv5_sim_writer_t::confkey_string(const std::string& name, uint32_t a, uint32_t b,
                                                   uint32_t c, const std::string& value) {
    prolog(KV5_SIM_NODE_CONFKEY, 5);
    return string(name).u32(a).u32(b).u32(c).string(value);
}

// Entries go out in the given order, duplicates included. An empty vector still produces a list,
// whose single child is the tag 0.
kv5_sim_writer_t& kv5_sim_writer_t::keyvalue_list(
    const std::vector<std::pair<uint32_t, std::string>>& entries) {
    list(uint32_t(entries.size()), 0);
    for (const auto& e : entries) keyvalue(e.first, e.second);
    return *this;
}
kv5_sim_writer_t& kv5_sim_writer_t::u32_pair_list(
    const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    list(uint32_t(entries.size()), 0);
    for (const auto& e : entries) u32_pair(e.first, e.second);
    return *this;
}

// Six big-endian words in wire order, which kv5_sim_read_header must mirror. payload_length is
// written as given, so a header may declare a payload that never follows.
void kv5_sim_write_header(const kv5_sim_header_t& h, uint8_t out[KV5_SIM_HEADER_SIZE]) {
    std::vector<uint8_t> b;
    b.reserve(KV5_SIM_HEADER_SIZE);
    put_u32(b, h.type);
    put_u32(b, h.transaction_id);
    put_u32(b, h.reserved);
    put_u32(b, h.op);
    put_u32(b, h.status);
    put_u32(b, h.payload_length);
    memcpy(out, b.data(), KV5_SIM_HEADER_SIZE);
}

// Reads the words without judging them; the caller must supply a whole header.
kv5_sim_header_t kv5_sim_read_header(const uint8_t in[KV5_SIM_HEADER_SIZE]) {
    kv5_sim_header_t h;
    h.type = get_u32(in);
    h.transaction_id = get_u32(in + 4);
    h.reserved = get_u32(in + 8);
    h.op = get_u32(in + 12);
    h.status = get_u32(in + 16);
    h.payload_length = get_u32(in + 20);
    return h;
}

std::vector<uint8_t> kv5_sim_packet(uint32_t type, uint32_t transaction_id, uint32_t op,
                                    uint32_t status, const std::vector<uint8_t>& fields) {
    kv5_sim_header_t h;
    h.type = type;
    h.transaction_id = transaction_id;
    h.op = op;
    h.status = status;
    // The length includes the two lead bytes put before the fields: one u32 field of 9 bytes gives
    // 11. Without fields there are no lead bytes either, and the length is 0.
    h.payload_length = fields.empty() ? 0 : uint32_t(fields.size() + 2);
    std::vector<uint8_t> out(KV5_SIM_HEADER_SIZE);
    kv5_sim_write_header(h, out.data());
    if (!fields.empty()) {
        out.push_back(0);
        out.push_back(0);
        out.insert(out.end(), fields.begin(), fields.end());
    }
    return out;
}

// Decodes consecutive fields into a flat list, with a node's children simply following its prolog
// item. The data must begin at a field head, past a packet's two lead bytes. Items are appended to
// *out, and those decoded before a failure stay there. Empty input succeeds.
bool kv5_sim_decode_fields(const uint8_t* data, size_t n, std::vector<kv5_sim_item_t>* out) {
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 5) return false;
        kv5_sim_item_t item;
        item.type = data[pos];
        item.length = get_u32(data + pos + 1);
        pos += 5;
        // Compared with the bytes left rather than by adding to pos, so a huge length cannot wrap.
        // Past this point reads within len bytes of v stay inside the data.
        if (item.length > n - pos) return false;
        const uint8_t* v = data + pos;
        const uint32_t len = item.length;
        switch (item.type) {
            case KV5_SIM_FIELD_S32:
            case KV5_SIM_FIELD_U32:
            case KV5_SIM_FIELD_F16:
            case KV5_SIM_FIELD_PROLOG: {
                if (len != 4) return false;
                uint32_t w = get_u32(v);
                // u keeps the raw word and s its signed reading, while number holds the value the
                // type means: an f16 word 0x00018000 gives u 98304 and number 1.5.
                item.u = w;
                item.s = int32_t(w);
                if (item.type == KV5_SIM_FIELD_S32)
                    item.number = double(int32_t(w));
                else if (item.type == KV5_SIM_FIELD_F16)
                    item.number = kv5_sim_from_f16(int32_t(w));
                else
                    item.number = double(w);
                if (item.type == KV5_SIM_FIELD_PROLOG) {
                    // Undoes prolog_word. The child count is only recorded; whether that many
                    // children follow is not checked here.
                    item.node_id = w & 0xffffu;
                    item.child_count = (w >> 16) & 0xfffu;
                }
                break;
            }
            case KV5_SIM_FIELD_F22:
            case KV5_SIM_FIELD_S64:
            case KV5_SIM_FIELD_U64: {
                if (len != 8) return false;
                uint64_t w = get_u64(v);
                item.u = w;
                item.s = int64_t(w);
                if (item.type == KV5_SIM_FIELD_F22)
                    item.number = kv5_sim_from_f22(int64_t(w));
                else if (item.type == KV5_SIM_FIELD_S64)
                    item.number = double(int64_t(w));
                else
                    item.number = double(w);
                break;
            }
            case KV5_SIM_FIELD_STRING:
            case KV5_SIM_FIELD_BLOB: {
                if (len < 4) return false;
                uint32_t count = get_u32(v);
                // The size is on the wire twice, and the two must agree: a field length of 7 needs
                // a count of 3.
                if (count != len - 4) return false;
                item.u = count;
                // The explicit count keeps zero bytes, which a blob may contain.
                item.text.assign(reinterpret_cast<const char*>(v + 4), count);
                break;
            }
            case KV5_SIM_FIELD_S32_VECTOR:
            case KV5_SIM_FIELD_U32_VECTOR:
            case KV5_SIM_FIELD_F16_VECTOR:
            case KV5_SIM_FIELD_F22_VECTOR: {
                if (len < 4) return false;
                uint32_t count = get_u32(v);
                size_t each = item.type == KV5_SIM_FIELD_F22_VECTOR ? 8 : 4;
                // Multiplied in 64 bits: in 32 bits a count of 0x40000000 four-byte elements would
                // wrap to 0 and pass for an empty vector. The check also bounds the loop below.
                if (uint64_t(count) * each != uint64_t(len) - 4) return false;
                item.u = count;
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t* e = v + 4 + i * each;
                    double d;
                    if (item.type == KV5_SIM_FIELD_S32_VECTOR)
                        d = double(int32_t(get_u32(e)));
                    else if (item.type == KV5_SIM_FIELD_U32_VECTOR)
                        d = double(get_u32(e));
                    else if (item.type == KV5_SIM_FIELD_F16_VECTOR)
                        d = kv5_sim_from_f16(int32_t(get_u32(e)));
                    else
                        d = kv5_sim_from_f22(int64_t(get_u64(e)));
                    item.numbers.push_back(d);
                }
                break;
            }
            case KV5_SIM_FIELD_STRING_VECTOR: {
                if (len < 4) return false;
                uint32_t count = get_u32(v);
                size_t p = 4;
                for (uint32_t i = 0; i < count; ++i) {
                    // p never exceeds len, so the subtraction cannot wrap. The same holds for the
                    // string length check below.
                    if (len - p < 4) return false;
                    uint32_t sl = get_u32(v + p);
                    p += 4;
                    if (sl > len - p) return false;
                    item.texts.emplace_back(reinterpret_cast<const char*>(v + p), sl);
                    p += sl;
                }
                // Bytes left over after the last string make the field invalid.
                if (p != len) return false;
                item.u = count;
                break;
            }
            default:
                // An unknown type fails the whole decode, although its length would allow skipping
                // it.
                return false;
        }
        pos += len;
        out->push_back(std::move(item));
    }
    return true;
}

// Takes bytes in pieces of any size. Call next() afterwards until it returns false, as one call
// may complete several packets. offset_ marks where the unread part of buffer_ begins.
void kv5_sim_packet_reader_t::feed(const uint8_t* data, size_t n) {
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    // Oversize payload bytes are dropped as they arrive, never kept.
    while (n > 0 && skipping_ > 0) {
        // Takes no more than the payload still lacks. Anything after it belongs to the next packet
        // and is buffered below.
        size_t take = skipping_ < n ? size_t(skipping_) : n;
        skipping_ -= take;
        data += take;
        n -= take;
        // The oversized packet is announced only once its last byte has gone by, so next() reports
        // it before any packet buffered after it.
        if (skipping_ == 0) skipped_ready_ = true;
    }
    if (n) buffer_.insert(buffer_.end(), data, data + n);
}

// Hands out at most one packet per call, in order of arrival. False means more bytes are needed.
// An oversized packet returns true with its header, an empty payload and *oversized set.
bool kv5_sim_packet_reader_t::next(kv5_sim_header_t* header, std::vector<uint8_t>* payload,
                                   bool* oversized) {
    *oversized = false;
    if (skipped_ready_) {
        skipped_ready_ = false;
        *header = skipped_header_;
        payload->clear();
        *oversized = true;
        return true;
    }
    if (skipping_ > 0) return false;
    size_t avail = buffer_.size() - offset_;
    // A partial header stays in the buffer until feed() brings the rest.
    if (avail < KV5_SIM_HEADER_SIZE) return false;
    kv5_sim_header_t h = kv5_sim_read_header(buffer_.data() + offset_);
    // A payload of exactly max_payload_ bytes is still accepted.
    if (h.payload_length > max_payload_) {
        offset_ += KV5_SIM_HEADER_SIZE;
        avail -= KV5_SIM_HEADER_SIZE;
        size_t take = avail < h.payload_length ? avail : h.payload_length;
        offset_ += take;
        // What has not arrived yet is left for feed() to drop: if 1000 bytes are declared over the
        // limit and 200 are buffered, rest is 800.
        uint64_t rest = uint64_t(h.payload_length) - take;
        if (rest > 0) {
            skipping_ = rest;
            skipped_header_ = h;
            // What is left in the buffer is all part of the payload and gone.
            buffer_.clear();
            offset_ = 0;
            return false;
        }
        *header = h;
        // The whole oversized payload was already buffered, so it is reported at once and offset_
        // stands at the next packet.
        payload->clear();
        *oversized = true;
        return true;
    }
    // Nothing is consumed while the payload is incomplete; the same header is read again on the
    // next call.
    if (avail - KV5_SIM_HEADER_SIZE < h.payload_length) return false;
    const uint8_t* p = buffer_.data() + offset_ + KV5_SIM_HEADER_SIZE;
    // Copied out before the buffer is cleared or shifted below, which would invalidate p.
    payload->assign(p, p + h.payload_length);
    offset_ += KV5_SIM_HEADER_SIZE + h.payload_length;
    *header = h;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 65536) {
        // Read bytes are removed only once more than 64 KiB have piled up, so the remaining bytes
        // are not moved after every small packet.
        buffer_.erase(buffer_.begin(), buffer_.begin() + long(offset_));
        offset_ = 0;
    }
    return true;
}

// A bare packet without the 24-byte header: four 32-bit words at offsets 0, 4, 8 and 12. memcpy
// keeps the host's order, so put_u32 must not be used here. Bytes after these words stay zero.
std::vector<uint8_t> kv5_sim_timesync_packet(uint32_t kind, uint32_t sequence, uint32_t a,
                                             uint32_t b) {
    // Host byte order, as the time-sync exchange is defined.
    std::vector<uint8_t> out(KV5_SIM_TIMESYNC_SIZE, 0);
    memcpy(out.data(), &kind, 4);
    memcpy(out.data() + 4, &sequence, 4);
    memcpy(out.data() + 8, &a, 4);
    memcpy(out.data() + 12, &b, 4);
    return out;
}

// The simulated kv5 tracker's own codec of the tracker protocol: typed fields, nodes,
// packet headers, a field walker and a packet reassembler. Deliberately independent of
// src/yrb/, so that one misreading of the wire format cannot hide on both sides of a test.
//
// Wire format (all numbers big-endian): a field is one type byte, a u32 length of the
// value that follows, then the value; a node is a type-5 field whose u32 prolog holds the
// node id in bits 0-15 and the child count in bits 16-27, followed by the children. A
// packet is a 24-byte header of six u32 {type letter, transaction id, reserved, operation
// or stream id, status, payload length}; a payload with fields starts with two zero bytes
// and its length counts them, a packet without fields has payload length 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// Field types.
enum kv5_sim_field_type_t : uint8_t {
    KV5_SIM_FIELD_S32 = 1,
    KV5_SIM_FIELD_U32 = 2,
    KV5_SIM_FIELD_F16 = 3,  // fixed 16.16
    KV5_SIM_FIELD_F22 = 4,  // fixed 22.42
    KV5_SIM_FIELD_PROLOG = 5,
    KV5_SIM_FIELD_S64 = 6,
    KV5_SIM_FIELD_U64 = 7,
    KV5_SIM_FIELD_STRING = 20,
    KV5_SIM_FIELD_BLOB = 21,
    KV5_SIM_FIELD_S32_VECTOR = 22,
    KV5_SIM_FIELD_U32_VECTOR = 23,
    KV5_SIM_FIELD_F16_VECTOR = 24,
    KV5_SIM_FIELD_F22_VECTOR = 25,
    KV5_SIM_FIELD_STRING_VECTOR = 26
};

// Node ids.
enum kv5_sim_node_t : uint32_t {
    KV5_SIM_NODE_LIST = 256,
    KV5_SIM_NODE_ROW = 3000,
    KV5_SIM_NODE_COLUMN = 3001,
    KV5_SIM_NODE_STCOL = 5000,
    KV5_SIM_NODE_STTYPE = 5001,
    KV5_SIM_NODE_CONFKEY = 6000,
    KV5_SIM_NODE_POINT2D = 8000,
    KV5_SIM_NODE_POINT3D = 8001,
    KV5_SIM_NODE_POINT3D_F = 8002,
    KV5_SIM_NODE_EXTENSION = 9000,
    KV5_SIM_NODE_KEYVALUE = 10000,
    KV5_SIM_NODE_U32_PAIR = 11000,
    KV5_SIM_NODE_LED_CONF = 12000,
    KV5_SIM_NODE_REGION_GROUP = 13000
};

// Packet type letters.
enum kv5_sim_packet_type_t : uint32_t {
    KV5_SIM_PACKET_REQUEST = 'Q',
    KV5_SIM_PACKET_RESPONSE = 'R',
    KV5_SIM_PACKET_STREAM = 'S',
    KV5_SIM_PACKET_NOTIFICATION = 'N'
};

#define KV5_SIM_HEADER_SIZE 24u

// Fixed-point conversions: the float (double) is scaled and truncated toward zero.
int32_t kv5_sim_to_f16(float value);
int64_t kv5_sim_to_f22(double value);
float kv5_sim_from_f16(int32_t raw);
double kv5_sim_from_f22(int64_t raw);

// Appends fields and nodes to a byte vector. Node helpers write the prolog and the
// children; list/row/column write only the prolog (and the list's tag), the caller adds
// the entries next.
class kv5_sim_writer_t {
public:
    std::vector<uint8_t> bytes;

    // Raw big-endian numbers, no field header.
    kv5_sim_writer_t& raw_u8(uint8_t v);
    kv5_sim_writer_t& raw_u32(uint32_t v);
    kv5_sim_writer_t& raw_u64(uint64_t v);
    kv5_sim_writer_t& raw(const void* data, size_t n);
    kv5_sim_writer_t& append(const kv5_sim_writer_t& other);

    kv5_sim_writer_t& s32(int32_t v);
    kv5_sim_writer_t& u32(uint32_t v);
    kv5_sim_writer_t& f16(float v);
    kv5_sim_writer_t& f22(double v);
    kv5_sim_writer_t& prolog(uint32_t node_id, uint32_t child_count);
    kv5_sim_writer_t& s64(int64_t v);
    kv5_sim_writer_t& u64(uint64_t v);
    kv5_sim_writer_t& string(const std::string& v);
    kv5_sim_writer_t& blob(const void* data, size_t n);
    kv5_sim_writer_t& s32_vector(const std::vector<int32_t>& v);
    kv5_sim_writer_t& u32_vector(const std::vector<uint32_t>& v);
    kv5_sim_writer_t& f16_vector(const std::vector<float>& v);
    kv5_sim_writer_t& f22_vector(const std::vector<double>& v);
    kv5_sim_writer_t& string_vector(const std::vector<std::string>& v);

    kv5_sim_writer_t& list(uint32_t entries, uint32_t tag);  // prolog count entries + 1
    kv5_sim_writer_t& row(uint32_t columns);
    kv5_sim_writer_t& column(uint32_t column_id);  // the column's value follows
    kv5_sim_writer_t& point2d(double x, double y);
    kv5_sim_writer_t& point3d(double x, double y, double z);
    kv5_sim_writer_t& point3d_f(float x, float y, float z);
    kv5_sim_writer_t& u32_pair(uint32_t first, uint32_t second);
    kv5_sim_writer_t& keyvalue(uint32_t key, const std::string& value);
    kv5_sim_writer_t& extension(uint32_t first, uint32_t second, const std::string& name,
                                uint32_t third);
    kv5_sim_writer_t& stcol(uint32_t first, const std::string& name1, const std::string& name2,
                            uint32_t second, uint32_t third);
    kv5_sim_writer_t& sttype(uint32_t stream_id, const std::string& name1, const std::string& name2,
                             uint32_t second);
    kv5_sim_writer_t& led_conf(uint32_t a, uint32_t b, uint32_t c, float d);
    // Prolog count 4 with nine children, as both sides of the protocol write it.
    kv5_sim_writer_t& region_group(uint32_t a, float b, float c, const uint32_t rest[6]);
    // Configuration key without a value (prolog count 4).
    kv5_sim_writer_t& confkey(const std::string& name, uint32_t a, uint32_t b, uint32_t c);
    kv5_sim_writer_t& confkey_u32(const std::string& name, uint32_t a, uint32_t b, uint32_t c,
                                  uint32_t value);
    kv5_sim_writer_t& confkey_s32(const std::string& name, uint32_t a, uint32_t b, uint32_t c,
                                  int32_t value);
    kv5_sim_writer_t& confkey_f22(const std::string& name, uint32_t a, uint32_t b, uint32_t c,
                                  double value);
    kv5_sim_writer_t& confkey_string(const std::string& name, uint32_t a, uint32_t b, uint32_t c,
                                     const std::string& value);

    // Convenience lists: list prolog, tag 0, then the nodes.
    kv5_sim_writer_t& keyvalue_list(const std::vector<std::pair<uint32_t, std::string>>& entries);
    kv5_sim_writer_t& u32_pair_list(const std::vector<std::pair<uint32_t, uint32_t>>& entries);

    bool empty() const { return bytes.empty(); }
};

struct kv5_sim_header_t {
    uint32_t type = 0;  // kv5_sim_packet_type_t, or any other letter
    uint32_t transaction_id = 0;
    uint32_t reserved = 0;
    uint32_t op = 0;  // operation code, or stream id of stream data
    uint32_t status = 0;
    uint32_t payload_length = 0;
};

// One whole packet: header plus (when fields is not empty) two zero lead bytes and the fields.
std::vector<uint8_t> kv5_sim_packet(uint32_t type, uint32_t transaction_id, uint32_t op,
                                    uint32_t status, const std::vector<uint8_t>& fields);
void kv5_sim_write_header(const kv5_sim_header_t& header, uint8_t out[KV5_SIM_HEADER_SIZE]);
kv5_sim_header_t kv5_sim_read_header(const uint8_t in[KV5_SIM_HEADER_SIZE]);

// One decoded field. Nodes appear as their prolog item (type 5, node_id, child_count)
// followed by their children, so a request's arguments read as a flat list.
struct kv5_sim_item_t {
    uint8_t type = 0;
    uint32_t length = 0;             // the field's length word
    uint32_t node_id = 0;            // prolog only
    uint32_t child_count = 0;        // prolog only
    uint64_t u = 0;                  // u32, u64, prolog (raw word)
    int64_t s = 0;                   // s32, s64, and the raw fixed-point integer
    double number = 0;               // every numeric type as a double (fixed point converted)
    std::string text;                // string; blob bytes as a string too
    std::vector<double> numbers;     // numeric vectors
    std::vector<std::string> texts;  // string vector
};

// Decodes a sequence of fields until the end (a payload after its two lead bytes). False
// when a field is truncated, a length does not fit its type, or a count is out of bounds;
// the items decoded before that stay in out.
bool kv5_sim_decode_fields(const uint8_t* data, size_t n, std::vector<kv5_sim_item_t>* out);

// Reassembles packets from a byte stream that arrives in arbitrary pieces. Payloads above
// the limit are consumed without being kept and reported with oversized set.
class kv5_sim_packet_reader_t {
public:
    explicit kv5_sim_packet_reader_t(uint32_t max_payload = 64u * 1024u * 1024u)
        : max_payload_(max_payload) {}
    void feed(const uint8_t* data, size_t n);
    // True with the next complete packet; payload holds every payload byte (lead bytes
    // included).
    bool next(kv5_sim_header_t* header, std::vector<uint8_t>* payload, bool* oversized);
    size_t buffered() const { return buffer_.size() - offset_; }

private:
    uint32_t max_payload_;
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    uint64_t skipping_ = 0;  // bytes of an oversize payload still to drop
    kv5_sim_header_t skipped_header_;
    bool skipped_ready_ = false;
};

// Time-synchronisation packets: 18 bytes, host byte order {u32 kind, u32 sequence,
// u32 a, u32 b, u16 0}. A timestamp reply (kind 1) carries device seconds and microseconds.
#define KV5_SIM_TIMESYNC_SIZE 18u
std::vector<uint8_t> kv5_sim_timesync_packet(uint32_t kind, uint32_t sequence, uint32_t a,
                                             uint32_t b);

// Hand-written tracker packets for the stream and notification tests: every byte is laid
// out here from the wire format (big-endian header of six words, two lead bytes, typed
// fields and nodes), without the codec's own encoders, so that a fault shared by the
// encoder and the parser cannot hide.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace trk_wire {

struct Fields {
    std::vector<uint8_t> bytes;

    Fields& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Fields& be32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back((uint8_t)(v >> shift));
        return *this;
    }
    Fields& be64(uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back((uint8_t)(v >> shift));
        return *this;
    }
    Fields& append(const Fields& other) {
        bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
        return *this;
    }

    // Plain fields: type byte, length, value.
    Fields& s32(int32_t v) { return u8(1).be32(4).be32((uint32_t)v); }
    Fields& u32(uint32_t v) { return u8(2).be32(4).be32(v); }
    Fields& fixed16(double v) { return u8(3).be32(4).be32((uint32_t)(int32_t)(v * 65536.0)); }
    Fields& fixed22(double v) {
        return u8(4).be32(8).be64((uint64_t)(int64_t)(v * 4398046511104.0));
    }
    Fields& s64(int64_t v) { return u8(6).be32(8).be64((uint64_t)v); }
    Fields& string(const std::string& s) {
        u8(20).be32((uint32_t)s.size() + 4).be32((uint32_t)s.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Fields& blob(const std::vector<uint8_t>& data) {
        u8(21).be32((uint32_t)data.size() + 4).be32((uint32_t)data.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }

    // Nodes: a prolog field (node id in the low 16 bits, child count above), children.
    Fields& prolog(uint32_t id, uint32_t count) { return u8(5).be32(4).be32(id | (count << 16)); }
    Fields& point2d(double x, double y) { return prolog(8000, 2).fixed22(x).fixed22(y); }
    Fields& point3d(double x, double y, double z) {
        return prolog(8001, 3).fixed22(x).fixed22(y).fixed22(z);
    }
    Fields& point3d_f(double x, double y, double z) {
        return prolog(8002, 3).fixed16(x).fixed16(y).fixed16(z);
    }
    Fields& u32_pair(uint32_t a, uint32_t b) { return prolog(11000, 2).u32(a).u32(b); }
    Fields& list(uint32_t n, uint32_t tag = 0) { return prolog(256, n + 1).u32(tag); }
    Fields& led_conf(uint32_t a, uint32_t b, uint32_t c, double v) {
        return prolog(12000, 4).u32(a).u32(b).u32(c).fixed16(v);
    }
    // Nine children although the prolog says four: the form both sides use.
    Fields& region_group(uint32_t first, double second, double third, const uint32_t words[6]) {
        prolog(13000, 4).u32(first).fixed16(second).fixed16(third);
        for (int i = 0; i < 6; ++i) u32(words[i]);
        return *this;
    }
    Fields& row(uint32_t columns) { return prolog(3000, columns); }
    // The caller writes the column's value next.
    Fields& column(uint32_t id) { return prolog(3001, 2).u32(id); }
};

// One packet: header (type letter, transaction id, reserved, operation or stream id,
// status, payload length), then the lead bytes and the fields when there are any.
inline std::vector<uint8_t> packet(char letter, uint32_t transaction, uint32_t operation,
                                   const Fields& fields, uint32_t status = 0) {
    Fields out;
    const uint32_t payload = fields.bytes.empty() ? 0u : (uint32_t)fields.bytes.size() + 2u;
    out.be32((uint32_t)letter).be32(transaction).be32(0).be32(operation).be32(status).be32(payload);
    if (payload != 0) out.u8(0).u8(0).append(fields);
    return out.bytes;
}

inline std::vector<uint8_t> stream(uint32_t stream_id, const Fields& row) {
    return packet('S', 0, stream_id, row);
}

inline std::vector<uint8_t> notification(uint32_t operation, const Fields& values = Fields()) {
    return packet('N', 0, operation, values);
}

}  // namespace trk_wire

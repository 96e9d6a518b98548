// Helpers of the tracker protocol tests: packets laid out with the output queue, and a
// parser in an aligned block that keeps its log lines.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "yrb/yrb_packet.h"
#include "yrb/yrb_parser.h"

namespace yrbtest {

using Bytes = std::vector<uint8_t>;

// A packet with the given header and the fields written by `fields`.
inline Bytes Packet(uint32_t type, uint32_t tid, uint32_t operation, uint32_t status,
                    const std::function<void(etp_opq_t*)>& fields = {}) {
    Bytes buffer(1 << 16);
    etp_opq_t q;
    etp_opq_init(&q, buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (fields) fields(&q);
    uint32_t payload = 0;
    etp_opq_payload_len(&q, &payload);
    const etp_header_t header = {type, tid, 0, operation, status, payload};
    etp_opq_write_header(&q, &header);
    buffer.resize(ETP_HEADER_SIZE + payload);
    return buffer;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Hex(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Big-endian word, for patching headers and hand-made payloads.
inline void PutBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class Parser {
public:
    explicit Parser(size_t block_size = YRB_PARSER_BLOCK_SIZE, etp_alloc_fn alloc = nullptr,
                    etp_free_fn free = nullptr, void* alloc_user = nullptr)
        : block_((block_size + 7) / 8) {
        create_result = yrb_parser_create(&parser, block_.data(), block_size, &Parser::Log, this,
                                          alloc, free, alloc_user);
    }
    ~Parser() {
        if (parser != nullptr) yrb_parser_destroy(parser);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Feeds one chunk and collects every result up to NEED_MORE_DATA (not included).
    // `each` sees each package while it is still valid.
    std::vector<yrb_parser_error_t> Feed(
        const Bytes& chunk, const std::function<void(const yrb_package_t&)>& each = {}) {
        std::vector<yrb_parser_error_t> results;
        if (yrb_parser_add_data(parser, chunk.data(), chunk.size()) != YRB_PARSER_ERROR_NO_ERROR)
            return {YRB_PARSER_ERROR_INVALID_PARAMETER};
        for (int guard = 0; guard < 100000; ++guard) {
            yrb_package_t package;
            const yrb_parser_error_t rc = yrb_parser_parse(parser, &package);
            if (rc == YRB_PARSER_ERROR_NEED_MORE_DATA) break;
            results.push_back(rc);
            if (each) each(package);
        }
        return results;
    }

    yrb_parser_t* parser = nullptr;
    yrb_parser_error_t create_result;
    std::vector<std::string> logs;

private:
    static void Log(void* user, yrb_parser_log_level_t, const char* text) {
        static_cast<Parser*>(user)->logs.emplace_back(text);
    }
    std::vector<uint64_t> block_;
};

}  // namespace yrbtest

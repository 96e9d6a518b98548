// Fuzz target of the tracker protocol parser: the input is cut into chunks at sizes taken
// from the input itself and fed to one parser with a small value area; every package is
// walked so that a bad pointer or a length beyond its data shows under the sanitizers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "yrb/yrb_parser.h"
#include "yrb/yrb_timesync.h"

namespace {

volatile uint64_t g_sink;

void* Alloc(void*, size_t size) {
    // Headers may announce up to a gigabyte; refusing large blocks here exercises the
    // queue's skip path and keeps the fuzzer's memory flat.
    return size > (1u << 20) ? nullptr : malloc(size);
}
void Free(void*, void* block) {
    free(block);
}
void Log(void*, yrb_parser_log_level_t, const char* text) {
    g_sink += strlen(text);
}

void Touch(const void* p, uint64_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (uint64_t i = 0; i < n; ++i) g_sink += b[i];
}

void Walk(const yrb_value_t& v) {
    switch (v.type) {
        case YRB_VALUE_STRING:
            Touch(v.value.str, strlen(v.value.str));
            break;
        case YRB_VALUE_BLOB:
            Touch(v.value.blob.data, v.value.blob.length);
            break;
        case YRB_VALUE_STRING_VECTOR:
            for (uint32_t i = 0; i < v.value.strings.count; ++i)
                Touch(v.value.strings.items[i], strlen(v.value.strings.items[i]));
            break;
        case YRB_VALUE_CONFKEY_VALUE:
            g_sink += v.value.confkey.u32;
            break;
        case YRB_VALUE_ROW:
            for (uint32_t i = 0; i < v.value.row.count; ++i) {
                const yrb_value_t& c = v.value.row.items[i].value;
                if (c.type == YRB_COLUMN_BLOB) Touch(c.value.blob.data, c.value.blob.length);
                if (c.type == YRB_COLUMN_LED_CONF_LIST)
                    Touch(c.value.led_confs.items,
                          c.value.led_confs.count * sizeof(yrb_led_conf_t));
                if (c.type == YRB_COLUMN_REGION_GROUP_LIST)
                    Touch(c.value.region_groups.items,
                          c.value.region_groups.count * sizeof(yrb_region_group_conf_t));
            }
            break;
        default: {
            const size_t item = yrb_value_item_size(v.type);
            if (item != 0 && v.type != YRB_VALUE_STRING_VECTOR)
                Touch(v.value.list.items, uint64_t(v.value.list.count) * item);
            break;
        }
    }
}

// Odd first byte: the rest is a list of {kind, code, 2-byte length, payload} records that
// get well-formed headers and lead bytes, so that the fuzzer reaches the field decoders.
const uint32_t kCodes[] = {1000, 1100, 1200, 1210, 1310, 1330, 1350, 1400, 1420, 1430, 1450,
                           1490, 1630, 1640, 1650, 1670, 1680, 1810, 2030, 2110, 3080, 3110,
                           3200, 1280, 1281, 1282, 1284, 1285, 1286, 1287, 1288, 6000, 1040};
const uint32_t kLetters[] = {'R', 'S', 'N', 'R', 'Q', 'X'};

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

std::vector<uint8_t> Framed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint32_t letter = kLetters[data[pos] % (sizeof(kLetters) / sizeof(kLetters[0]))];
        const uint32_t code = kCodes[data[pos + 1] % (sizeof(kCodes) / sizeof(kCodes[0]))];
        size_t n = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
        pos += 4;
        if (n > size - pos) n = size - pos;
        const uint32_t status = (data[pos - 4] & 0x80) ? 0x20000500u + (data[pos - 3] & 0x1F) : 0;
        PutBe32(out, letter);
        PutBe32(out, 1);
        PutBe32(out, 0);
        PutBe32(out, code);
        PutBe32(out, status);
        PutBe32(out, static_cast<uint32_t>(n + 2));
        out.push_back(0);
        out.push_back(0);
        out.insert(out.end(), data + pos, data + pos + n);
        pos += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The field readers report wrong types on standard output; keep the fuzzer's console
    // (standard error) readable and fast.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    if (raw_size == 0) return 0;
    std::vector<uint8_t> framed;
    const uint8_t* data = raw;
    size_t size = raw_size;
    if (raw[0] & 1) {
        framed = Framed(raw + 1, raw_size - 1);
        framed.insert(framed.begin(), raw[0]);
        data = framed.data();
        size = framed.size();
    }
    yrb_timesync_reply_t reply;
    yrb_timesync_parse(data, size, &reply);

    std::vector<uint64_t> block((YRB_PARSER_STATE_SIZE + 4096) / 8);
    yrb_parser_t* parser = nullptr;
    if (yrb_parser_create(&parser, block.data(), block.size() * 8, Log, nullptr, Alloc, Free,
                          nullptr) != YRB_PARSER_ERROR_NO_ERROR)
        return 0;
    // First byte picks the chunk size; the chunks are copied so that each lives only as
    // long as the parser needs it.
    const size_t step = 1 + data[0] % 64;
    for (size_t at = 1; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        std::vector<uint8_t> chunk(data + at, data + at + n);
        if (yrb_parser_add_data(parser, chunk.data(), chunk.size()) != YRB_PARSER_ERROR_NO_ERROR)
            break;
        for (;;) {
            yrb_package_t package;
            const yrb_parser_error_t rc = yrb_parser_parse(parser, &package);
            if (rc == YRB_PARSER_ERROR_NEED_MORE_DATA) break;
            for (int i = 0; i < package.value_count; ++i) Walk(package.values[i]);
        }
    }
    yrb_parser_destroy(parser);
    return 0;
}

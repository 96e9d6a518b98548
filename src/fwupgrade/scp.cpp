#include "fwupgrade/scp.h"

#include <string.h>

namespace {

uint32_t read_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void write_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

size_t build(void* buffer, size_t capacity, uint32_t word2, uint32_t command) {
    if (buffer == nullptr || capacity < SCP_REQUEST_SIZE) return 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Clears the whole capacity, not just the request, so words 1, 4 and 5 go out as zero and
    // nothing of an earlier command stays in the buffer.
    memset(p, 0, capacity);
    write_le32(p, 1);
    write_le32(p + 8, word2);
    write_le32(p + 12, command);
    return SCP_REQUEST_SIZE;
}

}  // namespace

size_t scp_version(void* buffer, size_t capacity) {
    return build(buffer, capacity, 0, SCP_COMMAND_VERSION);
}
size_t scp_state(void* buffer, size_t capacity) {
    return build(buffer, capacity, 0, SCP_COMMAND_STATE);
}
size_t scp_status(void* buffer, size_t capacity) {
    return build(buffer, capacity, 0, SCP_COMMAND_STATUS);
}
size_t scp_metadata(void* buffer, size_t capacity) {
    return build(buffer, capacity, 1, SCP_COMMAND_METADATA);
}

void scp_parse_metadata_text(const uint8_t* text, scp_result_t* out) {
    out->protocol_version[0] = '\0';
    out->platform_type[0] = '\0';
    out->server_version[0] = '\0';
    size_t pos = 0;
    while (pos < SCP_METADATA_TEXT_SIZE) {
        const void* lf = memchr(text + pos, '\n', SCP_METADATA_TEXT_SIZE - pos);
        if (lf == nullptr) break;  // a line that does not end within the text ends the walk
        size_t line_end = size_t(static_cast<const uint8_t*>(lf) - text);
        size_t line_len = line_end - pos;
        if (line_len > 511) line_len = 511;
        char line[512];
        memcpy(line, text + pos, line_len);
        line[line_len] = '\0';
        // Moves on before the key is looked at, because the continue below would otherwise find
        // the same line again for ever.
        pos = line_end + 1;
        char* eq = strchr(line, '=');
        // Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c". When a key
        // comes twice, the later value wins.
        if (eq == nullptr) continue;
        *eq = '\0';
        const char* value = eq + 1;
        char* field = nullptr;
        if (strcmp(line, "/fw/upgradeprotocolversion") == 0)
            field = out->protocol_version;
        else if (strcmp(line, "/hw/platformtype") == 0)
            field = out->platform_type;
        else if (strcmp(line, "/fw/quorserverversion") == 0)
            field = out->server_version;
        if (field != nullptr) {
            size_t n = strlen(value);  // < 512 by construction of line
            memcpy(field, value, n + 1);
        }
    }
}

size_t scp_response_size(const void* response, size_t size) {
    if (response == nullptr || size < SCP_HEADER_SIZE) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(response);
    if (read_le32(p) != 1 || read_le32(p + 16) != 0) return SCP_HEADER_SIZE;
    switch (read_le32(p + 12)) {
        case SCP_COMMAND_VERSION:
        case SCP_COMMAND_STATE:
        case SCP_COMMAND_STATUS:
            return SCP_VALUE_RESPONSE_SIZE;
        case SCP_COMMAND_METADATA:
            return SCP_METADATA_RESPONSE_SIZE;
        default:
            return SCP_HEADER_SIZE;
    }
}

int scp_parse(const void* response, size_t size, scp_result_t* out) {
    if (response == nullptr || out == nullptr || size < SCP_HEADER_SIZE) return 2;
    const uint8_t* p = static_cast<const uint8_t*>(response);
    if (read_le32(p) != 1) return 3;
    int32_t status = int32_t(read_le32(p + 16));
    if (status == -5) return 5;
    if (status == -2) return 2;
    if (status != 0) return 1;
    uint32_t command = read_le32(p + 12);
    switch (command) {
        case SCP_COMMAND_VERSION:
        case SCP_COMMAND_STATE:
        case SCP_COMMAND_STATUS: {
            if (size < SCP_VALUE_RESPONSE_SIZE) return 2;
            uint32_t value = read_le32(p + 24);
            if (command == SCP_COMMAND_VERSION) {
                out->kind = SCP_KIND_VERSION;
            } else if (command == SCP_COMMAND_STATE) {
                out->kind = SCP_KIND_STATE;
                // Folds every state above 5 into the one value 6; a 9 from the device is reported
                // as 6.
                if (value > 5) value = 6;
            } else {
                out->kind = SCP_KIND_STATUS;
            }
            out->value = value;
            return 0;
        }
        case SCP_COMMAND_METADATA:
            // Needs 24 + 512 = 536 bytes, since the walker searches the full text area whatever
            // the length of its lines.
            if (size < SCP_METADATA_RESPONSE_SIZE) return 2;
            out->kind = SCP_KIND_METADATA;
            scp_parse_metadata_text(p + SCP_HEADER_SIZE, out);
            return 0;
        default:
            return 5;
    }
}

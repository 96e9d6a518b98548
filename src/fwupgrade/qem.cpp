/*
 * Builds and parses the little-endian messages exchanged during an upgrade, for both the side that
 * sends commands and the side that answers them. The first 20 bytes are five words: protocol
 * version, direction (0 command, 1 response), type, status and argument; the payload of a response
 * follows. Builders return the number of bytes to send, or 0 when the buffer is null or too small;
 * parsers return 0 or an error code. Nothing is allocated or remembered between calls.
 */
#include "fwupgrade/qem.h"

#include <string.h>

namespace {

const uint32_t kProtocolVersion = 1;
// The three metadata texts follow the header back to back. Builder, parser and response size all
// use these offsets, so a change here alters the wire format on both sides.
const size_t kPlatformOffset = 20;
const size_t kFirmwareOffset = kPlatformOffset + QEM_TEXT_SIZE;
const size_t kGenerationOffset = kFirmwareOffset + QEM_TEXT_SIZE;

// Reading byte by byte makes the result independent of host byte order and alignment: bytes 10 27
// 00 00 (hex) give 10000.
uint32_t read_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void write_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

size_t command(void* buffer, size_t capacity, uint32_t type, uint32_t argument) {
    if (buffer == nullptr || capacity < QEM_HEADER_SIZE) return 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Clears the whole buffer, not just the header, which also sets the status word to 0;
    // qem_parse_command turns away a command with any other status.
    memset(p, 0, capacity);
    write_le32(p, kProtocolVersion);
    write_le32(p + 4, 0);
    write_le32(p + 8, type);
    write_le32(p + 16, argument);
    return QEM_HEADER_SIZE;
}

// Turns a wire status into a parser result. The numbers shift: 3 becomes 4, 4 becomes 5, and an
// unknown status becomes 1. Result 3 never comes from here; the parsers use it for a wrong version
// or direction.
int code_from_status(uint32_t status) {
    switch (status) {
        case 0:
            return 0;
        case 2:
            return 2;
        case 3:
            return 4;
        case 4:
            return 5;
        default:
            return 1;
    }
}

// Inverse direction of code_from_status, but not one to one: indexes 3 and 5 both send status 4,
// which parses as 5, while index 4 sends 3, which parses as 4. From index 6 on the status is 1.
uint32_t status_from_error_index(uint32_t error_index) {
    static const uint32_t table[] = {0, 1, 2, 4, 3, 4};
    return error_index < 6 ? table[error_index] : 1;
}

// Zeroes the response and writes its header; 0 when it does not fit.
uint8_t* response(void* buffer, size_t capacity, uint32_t type, uint32_t error_index) {
    size_t size = get_qem_response_size(type);
    if (buffer == nullptr || size == 0 || capacity < size) return nullptr;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // The payload stays zero unless the caller fills it, and put_text relies on this for its
    // terminators.
    memset(p, 0, size);
    write_le32(p, kProtocolVersion);
    write_le32(p + 4, 1);
    write_le32(p + 8, type);
    write_le32(p + 12, status_from_error_index(error_index));
    return p;
}

// Stops one byte short of the field size, so a peer that sends a field without a NUL still yields
// a terminated text and no read beyond the field.
void copy_text(char* to, const uint8_t* from) {
    size_t n = 0;
    while (n < QEM_TEXT_SIZE - 1 && from[n] != 0) ++n;
    memcpy(to, from, n);
    to[n] = '\0';
}

// Writes no NUL itself: at most QEM_TEXT_SIZE - 1 bytes are copied into a field already zeroed. A
// null text leaves the field empty.
void put_text(uint8_t* to, const char* text) {
    if (text == nullptr) return;
    size_t n = strnlen(text, QEM_TEXT_SIZE - 1);
    memcpy(to, text, n);
}

}  // namespace

// Full size of a successful answer, used for building and for checking. 0 doubles as the mark of
// an unknown type, so a new command needs a case here before it can be answered or parsed.
size_t get_qem_response_size(uint32_t type) {
    switch (type) {
        case QEM_COMMAND_VERSION:
            return 24;
        case QEM_COMMAND_STATE:
            return 28;
        case QEM_COMMAND_UPLOAD:
        case QEM_COMMAND_UPGRADE:
        case QEM_COMMAND_FACTORY_RESET:
            return 20;
        case QEM_COMMAND_METADATA:
            return kGenerationOffset + QEM_TEXT_SIZE;
        default:
            return 0;
    }
}

size_t qem_version_command(void* b, size_t c) {
    return command(b, c, QEM_COMMAND_VERSION, 0);
}
size_t qem_state_command(void* b, size_t c) {
    return command(b, c, QEM_COMMAND_STATE, 0);
}
size_t qem_upload_command(void* b, size_t c, uint32_t image_size) {
    // The one command that uses the argument word; the others send 0 there.
    return command(b, c, QEM_COMMAND_UPLOAD, image_size);
}
size_t qem_upgrade_command(void* b, size_t c) {
    return command(b, c, QEM_COMMAND_UPGRADE, 0);
}
size_t qem_factory_reset_command(void* b, size_t c) {
    return command(b, c, QEM_COMMAND_FACTORY_RESET, 0);
}
size_t qem_metadata_command(void* b, size_t c) {
    return command(b, c, QEM_COMMAND_METADATA, 0);
}

int qem_parse_response(const void* data, size_t size, qem_response_t* out) {
    if (data == nullptr || out == nullptr || size < QEM_HEADER_SIZE) return 2;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (read_le32(p) != kProtocolVersion) return 3;
    // A command (direction 0) is never an answer: a peer that echoes what it is sent must
    // not pass for a device that accepted it.
    if (read_le32(p + 4) != 1) return 3;
    int code = code_from_status(read_le32(p + 12));
    // Status is judged before type and size because an error answer may be a bare header. A
    // 20-byte metadata answer with status 3 thus returns 4, not the 2 of a short message.
    if (code != 0) return code;
    uint32_t type = read_le32(p + 8);
    size_t needed = get_qem_response_size(type);
    if (needed == 0) return 5;
    // Extra bytes are ignored, missing ones are not: a state answer of 24 bytes returns 2 because
    // 28 are needed. out is written only after this test, and only the fields of the received type
    // change.
    if (size < needed) return 2;
    out->type = type;
    switch (type) {
        case QEM_COMMAND_VERSION:
            out->version = read_le32(p + 20);
            break;
        case QEM_COMMAND_STATE:
            out->system_state = read_le32(p + 20);
            out->progress = read_le32(p + 24);
            break;
        case QEM_COMMAND_METADATA:
            copy_text(out->platform_type, p + kPlatformOffset);
            copy_text(out->firmware_version, p + kFirmwareOffset);
            copy_text(out->generation, p + kGenerationOffset);
            break;
        default:
            break;
    }
    return 0;
}

int qem_parse_command(const void* data, size_t size, qem_command_t* out) {
    if (data == nullptr || out == nullptr || size < QEM_HEADER_SIZE) return 2;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (read_le32(p) != kProtocolVersion) return 3;
    int code = code_from_status(read_le32(p + 12));
    if (code != 0) return code;
    // Set before the type is checked, so after a result of 5 the argument is filled but the type
    // is not.
    out->argument = read_le32(p + 16);
    uint32_t type = read_le32(p + 8);
    // Accepts types up to QEM_COMMAND_METADATA; a command numbered above it needs this bound
    // raised.
    if (type > QEM_COMMAND_METADATA) return 5;
    out->type = type;
    return 0;
}

size_t qem_version_response(void* buffer, size_t capacity) {
    uint8_t* p = response(buffer, capacity, QEM_COMMAND_VERSION, 0);
    if (p == nullptr) return 0;
    // This 2 is payload and ends up in the parser's version field; the header still carries
    // kProtocolVersion, which is 1.
    write_le32(p + 20, 2);
    return get_qem_response_size(QEM_COMMAND_VERSION);
}

size_t qem_state_response(void* buffer, size_t capacity, uint32_t state_index, uint32_t progress,
                          uint32_t error_index) {
    uint8_t* p = response(buffer, capacity, QEM_COMMAND_STATE, error_index);
    if (p == nullptr) return 0;
    // Indexes 3 and 4 share state 3, and so does any index out of range; progress is sent
    // unchanged.
    static const uint32_t states[] = {0, 1, 2, 3, 3};
    write_le32(p + 20, state_index < 5 ? states[state_index] : 3);
    write_le32(p + 24, progress);
    return get_qem_response_size(QEM_COMMAND_STATE);
}

size_t qem_upload_response(void* b, size_t c, uint32_t e) {
    // Upload, upgrade and reset answers have no payload, so the header size is their full length.
    return response(b, c, QEM_COMMAND_UPLOAD, e) ? QEM_HEADER_SIZE : 0;
}
size_t qem_upgrade_response(void* b, size_t c, uint32_t e) {
    return response(b, c, QEM_COMMAND_UPGRADE, e) ? QEM_HEADER_SIZE : 0;
}
size_t qem_factory_reset_response(void* b, size_t c, uint32_t e) {
    return response(b, c, QEM_COMMAND_FACTORY_RESET, e) ? QEM_HEADER_SIZE : 0;
}

// Takes a type unknown to get_qem_response_size, which response() would refuse. The index should
// not be 0 for a type with payload: the parser would see success, expect the full answer and
// return 2.
size_t qem_error_response(void* buffer, size_t capacity, uint32_t type, uint32_t error_index) {
    // An error answer is the bare header, whatever the type.
    if (buffer == nullptr || capacity < QEM_HEADER_SIZE) return 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    memset(p, 0, QEM_HEADER_SIZE);
    write_le32(p, kProtocolVersion);
    write_le32(p + 4, 1);
    write_le32(p + 8, type);
    write_le32(p + 12, status_from_error_index(error_index));
    return QEM_HEADER_SIZE;
}

size_t qem_metadata_response(void* buffer, size_t capacity, const char* generation,
                             const char* platform_type, const char* firmware_version,
                             uint32_t error_index) {
    uint8_t* p = response(buffer, capacity, QEM_COMMAND_METADATA, error_index);
    if (p == nullptr) return 0;
    // The wire order differs from the parameter order: generation comes last. With a non-zero
    // error index the texts are still sent, but qem_parse_response returns before it reads them.
    put_text(p + kPlatformOffset, platform_type);
    put_text(p + kFirmwareOffset, firmware_version);
    put_text(p + kGenerationOffset, generation);
    return get_qem_response_size(QEM_COMMAND_METADATA);
}

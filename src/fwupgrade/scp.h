// SCP control protocol of the marn devices: 24-byte requests of six little-endian words and
// responses with a status, a value or a 512-byte metadata text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SCP_REQUEST_SIZE 24u
#define SCP_HEADER_SIZE 24u
#define SCP_VALUE_RESPONSE_SIZE 28u
#define SCP_METADATA_TEXT_SIZE 512u
#define SCP_METADATA_RESPONSE_SIZE (SCP_HEADER_SIZE + SCP_METADATA_TEXT_SIZE)

enum {
    SCP_COMMAND_VERSION = 1,
    SCP_COMMAND_STATE = 2,
    SCP_COMMAND_STATUS = 3,
    SCP_COMMAND_METADATA = 4
};
enum { SCP_KIND_VERSION = 0, SCP_KIND_STATE = 1, SCP_KIND_STATUS = 2, SCP_KIND_METADATA = 3 };

typedef struct scp_result_t {
    uint32_t kind;
    uint32_t value;
    char protocol_version[512];
    char platform_type[512];
    char server_version[512];
} scp_result_t;

size_t scp_version(void* buffer, size_t capacity);
size_t scp_state(void* buffer, size_t capacity);
size_t scp_status(void* buffer, size_t capacity);
size_t scp_metadata(void* buffer, size_t capacity);

// 0 parsed; 2 too short; 3 word 0 is not 1; 5 status -5 or unknown command; 2 status -2;
// 1 any other failure status.
int scp_parse(const void* response, size_t size, scp_result_t* out);
// Bytes the response that begins with these bytes occupies: 0 while fewer than the header's
// 24 are there; the header alone for a failure status, another version word or an unknown
// command (their parse needs no more); else the size of the command's response.
size_t scp_response_size(const void* response, size_t size);
// Fills the three texts from the 512 bytes of text (lines "key=value\n").
void scp_parse_metadata_text(const uint8_t* text, scp_result_t* out);

/*
 * Builds the two kinds of time-sync request and decodes their replies. Both builders share one
 * writer, and the parser checks length and kind before filling the reply, from which the device
 * time is then computed. Packets pass through a local struct with memcpy, so caller buffers need
 * no particular alignment.
 */
#include "yrb/yrb_timesync.h"

#include <string.h>

// Without packing, the four 32-bit words and the 16-bit tail would be padded to 20 bytes.
static_assert(sizeof(yrb_timesync_packet_t) == YRB_TIMESYNC_PACKET_SIZE, "time-sync packet size");

namespace {

size_t write_request(uint32_t kind, uint32_t sequence, void* buffer, size_t size) {
    if (buffer == nullptr || size < YRB_TIMESYNC_PACKET_SIZE) return 0;
    yrb_timesync_packet_t packet;
    memset(&packet, 0, sizeof(packet));
    packet.kind = kind;
    packet.sequence = sequence;
    memcpy(buffer, &packet, sizeof(packet));
    return YRB_TIMESYNC_PACKET_SIZE;
}

}  // namespace

size_t yrb_timesync_timestamp(uint32_t sequence, void* buffer, size_t size) {
    return write_request(YRB_TIMESYNC_KIND_TIMESTAMP, sequence, buffer, size);
}

size_t yrb_timesync_version(uint32_t sequence, void* buffer, size_t size) {
    return write_request(YRB_TIMESYNC_KIND_VERSION, sequence, buffer, size);
}

yrb_parser_error_t yrb_timesync_parse(const void* bytes, size_t n, yrb_timesync_reply_t* out) {
    if (bytes == nullptr || out == nullptr) return YRB_PARSER_ERROR_INVALID_PARAMETER;
    if (n != YRB_TIMESYNC_PACKET_SIZE) return YRB_PARSER_ERROR_PROTOCOL;
    yrb_timesync_packet_t packet;
    memcpy(&packet, bytes, sizeof(packet));
    if (packet.kind != YRB_TIMESYNC_KIND_TIMESTAMP && packet.kind != YRB_TIMESYNC_KIND_VERSION)
        return YRB_PARSER_ERROR_PROTOCOL;
    // Cleared only after all checks, so a rejected packet leaves out untouched and fields of the
    // other kind read as 0.
    memset(out, 0, sizeof(*out));
    out->kind = packet.kind;
    out->sequence = packet.sequence;
    if (packet.kind == YRB_TIMESYNC_KIND_TIMESTAMP) {
        out->seconds = packet.word2;
        out->microseconds = packet.word3;
    } else {
        // Offset 8 is word2; copying raw bytes keeps their order on any host.
        memcpy(out->version, static_cast<const uint8_t*>(bytes) + 8, sizeof(out->version));
    }
    return YRB_PARSER_ERROR_NO_ERROR;
}

int64_t yrb_timesync_device_time_us(const yrb_timesync_reply_t* reply) {
    if (reply == nullptr) return 0;
    // Widening before multiplying matters: a 32-bit product would wrap from 4295 seconds on.
    return static_cast<int64_t>(reply->seconds) * 1000000 +
           static_cast<int64_t>(reply->microseconds);
}

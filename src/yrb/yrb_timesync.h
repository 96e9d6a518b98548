// Time-synchronisation packets of the tracker: not YRB packets but fixed 18-byte
// records in host byte order, exchanged on a connection of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "yrb/yrb_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YRB_TIMESYNC_PACKET_SIZE 18u
#define YRB_TIMESYNC_KIND_TIMESTAMP 1u
#define YRB_TIMESYNC_KIND_VERSION 2u

#pragma pack(push, 1)
typedef struct yrb_timesync_packet_t {
    uint32_t kind;      // 1 timestamp, 2 version
    uint32_t sequence;  // a reply repeats the request's
    uint32_t word2;     // reply 1: device seconds; reply 2: four version bytes
    uint32_t word3;     // reply 1: device microseconds part
    uint16_t tail;
} yrb_timesync_packet_t;
#pragma pack(pop)

typedef struct yrb_timesync_reply_t {
    uint32_t kind;
    uint32_t sequence;
    uint32_t seconds;       // kind 1
    uint32_t microseconds;  // kind 1
    uint8_t version[4];     // kind 2
} yrb_timesync_reply_t;

// Write a request of kind 1 or 2 with the sequence and zeros; 18, or 0 when the buffer
// is null or shorter than 18 bytes.
size_t yrb_timesync_timestamp(uint32_t sequence, void* buffer, size_t size);
size_t yrb_timesync_version(uint32_t sequence, void* buffer, size_t size);
// 0 for a reply of kind 1 or 2; YRB_PARSER_ERROR_INVALID_PARAMETER for a null argument;
// YRB_PARSER_ERROR_PROTOCOL when n is not 18 or the kind is neither 1 nor 2.
yrb_parser_error_t yrb_timesync_parse(const void* bytes, size_t n, yrb_timesync_reply_t* out);
// Device time of a kind-1 reply in microseconds.
int64_t yrb_timesync_device_time_us(const yrb_timesync_reply_t* reply);

#ifdef __cplusplus
}  // extern "C"
#endif

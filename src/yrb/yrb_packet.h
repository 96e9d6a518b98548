// Packets of the tracker protocol and the output queue that lays a request out in a
// caller's buffer: a 24-byte header of six big-endian u32, then, when the packet has
// fields, two zero lead bytes and the fields.
#pragma once

#include <stdint.h>

#include "yrb/yrb_nodes.h"
#include "yrb/yrb_serial_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ETP_HEADER_SIZE 24u
#define ETP_LEAD_SIZE 2u

// Type letters of the header's first word.
#define ETP_TYPE_REQUEST 'Q'
#define ETP_TYPE_RESPONSE 'R'
#define ETP_TYPE_STREAM 'S'
#define ETP_TYPE_NOTIFICATION 'N'
#define ETP_TYPE_L 'L'
#define ETP_TYPE_C 'C'

typedef struct etp_header_t {
    uint32_t type;
    uint32_t transaction_id;
    uint32_t reserved;
    uint32_t operation;  // operation code, or the stream id of stream data
    uint32_t status;
    uint32_t payload_length;
} etp_header_t;

typedef struct etp_opq_t {
    sbuff_t header;   // bytes 0-23 of the caller's buffer
    sbuff_t payload;  // bytes 26 to the end
} etp_opq_t;

int etp_init(void);
int etp_exit(void);
const char* etp_get_version(void);

// A size below 24, or of exactly 25, is refused and the queue zeroed.
int etp_opq_init(etp_opq_t* opq, void* buffer, uint32_t size);
int etp_opq_write_s32(etp_opq_t* opq, int32_t value);
int etp_opq_write_u32(etp_opq_t* opq, uint32_t value);
int etp_opq_write_s64(etp_opq_t* opq, int64_t value);
int etp_opq_write_u64(etp_opq_t* opq, uint64_t value);
int etp_opq_write_f16x16(etp_opq_t* opq, float value);
int etp_opq_write_f22x42(etp_opq_t* opq, double value);
int etp_opq_write_string(etp_opq_t* opq, const char* value);
int etp_opq_write_blob(etp_opq_t* opq, const void* bytes, uint32_t length);
int etp_opq_write_s32_arr(etp_opq_t* opq, const int32_t* values, uint32_t count);
int etp_opq_write_u32_arr(etp_opq_t* opq, const uint32_t* values, uint32_t count);
int etp_opq_write_f16x16_arr(etp_opq_t* opq, const float* values, uint32_t count);
int etp_opq_write_f22x42_arr(etp_opq_t* opq, const double* values, uint32_t count);
int etp_opq_write_string_arr(etp_opq_t* opq, const char* const* values, uint32_t count);
int etp_opq_write_u32_pair(etp_opq_t* opq, const yrb_u32_pair_t* value);
int etp_opq_write_list(etp_opq_t* opq, uint32_t count, uint32_t tag);
int etp_opq_write_point2d(etp_opq_t* opq, const yrb_point2d_t* value);
int etp_opq_write_point3d(etp_opq_t* opq, const yrb_point3d_t* value);
int etp_opq_write_point3d_f(etp_opq_t* opq, const yrb_point3d_f_t* value);
int etp_opq_write_xds_stcol(etp_opq_t* opq, const yrb_xds_stcol_t* value);
int etp_opq_write_xds_sttype(etp_opq_t* opq, const yrb_xds_sttype_t* value);
int etp_opq_write_extension(etp_opq_t* opq, const yrb_extension_t* value);
int etp_opq_write_keyvaluepair(etp_opq_t* opq, const yrb_keyvaluepair_t* value);
int etp_opq_write_xds_row(etp_opq_t* opq, uint32_t columns);
int etp_opq_write_xds_column(etp_opq_t* opq, uint32_t column_id);
int etp_opq_write_confkey(etp_opq_t* opq, const yrb_confkey_t* value);
int etp_opq_write_led_conf(etp_opq_t* opq, const yrb_led_conf_t* value);
int etp_opq_write_region_group_conf(etp_opq_t* opq, const yrb_region_group_conf_t* value);
int etp_opq_write_mem(etp_opq_t* opq, const void* bytes, uint32_t n);
// Bytes written to the payload plus the two lead bytes, or 0 when nothing was written.
int etp_opq_payload_len(const etp_opq_t* opq, uint32_t* out);
int etp_opq_write_header(etp_opq_t* opq, const etp_header_t* header);

#ifdef __cplusplus
}  // extern "C"
#endif

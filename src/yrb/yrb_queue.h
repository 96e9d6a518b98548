// Input queue of the tracker protocol: reassembles packets from a byte stream that
// arrives in arbitrary pieces. Headers and payloads up to 1024 bytes are held inline;
// longer payloads get one block of exactly their length from the allocator (the heap
// when none is installed); payloads above the maximum, or whose block cannot be had,
// are consumed without being kept.
// Threads: one thread at a time per queue. The input stays the caller's and must stay
// valid until etp_ipq_process has consumed it; a payload block lives until
// etp_ipq_release, and strings and blobs read from the payload point into it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "yrb/yrb_nodes.h"
#include "yrb/yrb_packet.h"
#include "yrb/yrb_serial_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ETP_IPQ_INLINE_SIZE 1024u
#define ETP_IPQ_MIN_MAXIMUM 512u

typedef void* (*etp_alloc_fn)(void* user, size_t size);
typedef void (*etp_free_fn)(void* user, void* block);

typedef enum etp_ipq_state_t {
    ETP_IPQ_IDLE = 0,
    ETP_IPQ_HEADER = 1,
    ETP_IPQ_PAYLOAD = 2,
    ETP_IPQ_SKIP = 3
} etp_ipq_state_t;

typedef enum etp_ipq_result_t {
    ETP_IPQ_NEED_DATA = 0,  // input used up, packet incomplete
    ETP_IPQ_COMPLETE = 1,   // a well-formed packet is complete
    ETP_IPQ_MALFORMED = 2,  // a packet is complete but its payload is malformed
    ETP_IPQ_SKIPPED = 3     // an oversize (or unallocatable) packet was consumed
} etp_ipq_result_t;

typedef struct etp_ipq_t {
    uint32_t state;
    uint32_t remaining;
    uint32_t skipped;
    uint32_t maximum_payload;
    const uint8_t* input;
    void* payload_block;
    uint8_t inline_buffer[ETP_IPQ_INLINE_SIZE];
    sbuff_t header_buffer;
    sbuff_t payload_buffer;
    etp_header_t header;
    uint16_t lead;
    etp_alloc_fn allocate;
    etp_free_fn free;
    void* allocator_user;
} etp_ipq_t;

// A maximum below 512 is refused.
int etp_ipq_init(etp_ipq_t* ipq, uint32_t maximum_payload);
int etp_ipq_set_allocator(etp_ipq_t* ipq, etp_alloc_fn allocate, etp_free_fn free, void* user);
// Replaces any input left over; let etp_ipq_process use everything up first.
int etp_ipq_append(etp_ipq_t* ipq, const void* bytes, uint32_t n);
// One of etp_ipq_result_t.
int etp_ipq_process(etp_ipq_t* ipq);
int etp_ipq_release(etp_ipq_t* ipq);
// Header of the packet that etp_ipq_process completed last, and the unread payload bytes.
const etp_header_t* etp_ipq_header(const etp_ipq_t* ipq);
uint32_t etp_ipq_readable(const etp_ipq_t* ipq);

// Readers of the current packet's payload, valid after etp_ipq_process returned 1 and
// until the next etp_ipq_process or etp_ipq_release.
int etp_ipq_peek_next(etp_ipq_t* ipq, yrb_field_info_t* out);
int etp_ipq_skip_next(etp_ipq_t* ipq);
int etp_ipq_read_s32(etp_ipq_t* ipq, int32_t* out);
int etp_ipq_read_u32(etp_ipq_t* ipq, uint32_t* out);
int etp_ipq_read_s64(etp_ipq_t* ipq, int64_t* out);
int etp_ipq_read_u64(etp_ipq_t* ipq, uint64_t* out);
int etp_ipq_read_f16x16(etp_ipq_t* ipq, float* out);
int etp_ipq_read_f22x42(etp_ipq_t* ipq, double* out);
int etp_ipq_read_string(etp_ipq_t* ipq, const char** out);
int etp_ipq_read_blob(etp_ipq_t* ipq, const uint8_t** out, uint32_t* length);
int etp_ipq_read_u32_pair(etp_ipq_t* ipq, yrb_u32_pair_t* out);
int etp_ipq_read_s32_arr(etp_ipq_t* ipq, int32_t* out, uint32_t* count, uint32_t capacity);
int etp_ipq_read_u32_arr(etp_ipq_t* ipq, uint32_t* out, uint32_t* count, uint32_t capacity);
int etp_ipq_read_f16x16_arr(etp_ipq_t* ipq, float* out, uint32_t* count, uint32_t capacity);
int etp_ipq_read_f22x42_arr(etp_ipq_t* ipq, double* out, uint32_t* count, uint32_t capacity);
int etp_ipq_read_string_arr(etp_ipq_t* ipq, const char** out, uint32_t* count, uint32_t capacity);
int etp_ipq_read_list(etp_ipq_t* ipq, yrb_list_t* out);
int etp_ipq_read_point2d(etp_ipq_t* ipq, yrb_point2d_t* out);
int etp_ipq_read_point3d(etp_ipq_t* ipq, yrb_point3d_t* out);
int etp_ipq_read_point3d_f(etp_ipq_t* ipq, yrb_point3d_f_t* out);
int etp_ipq_read_xds_stcol(etp_ipq_t* ipq, yrb_xds_stcol_t* out);
int etp_ipq_read_xds_sttype(etp_ipq_t* ipq, yrb_xds_sttype_t* out);
int etp_ipq_read_extension(etp_ipq_t* ipq, yrb_extension_t* out);
int etp_ipq_read_keyvaluepair(etp_ipq_t* ipq, yrb_keyvaluepair_t* out);
int etp_ipq_read_xds_row(etp_ipq_t* ipq, uint32_t* columns);
int etp_ipq_read_xds_column(etp_ipq_t* ipq, uint32_t* column_id);
int etp_ipq_read_confkey(etp_ipq_t* ipq, yrb_confkey_t* out);
int etp_ipq_read_led_conf(etp_ipq_t* ipq, yrb_led_conf_t* out);
int etp_ipq_read_region_group_conf(etp_ipq_t* ipq, yrb_region_group_conf_t* out);

#ifdef __cplusplus
}  // extern "C"
#endif

/*
 * Builds a packet in a buffer the caller owns. etp_opq_init splits it into a header, a short
 * zeroed lead and a payload; the etp_opq_write_ functions append fields and nodes to the payload;
 * etp_opq_payload_len then gives the length, which the caller puts into the header passed to
 * etp_opq_write_header. Initialisation must come first, while the header can be written at any
 * time after it, and more than once.
 */
#include "yrb/yrb_packet.h"

#include <string.h>

// There is no global state to set up or tear down, so this and etp_exit just report success.
int etp_init(void) {
    return 0;
}
int etp_exit(void) {
    return 0;
}
const char* etp_get_version(void) {
    return "Nov 27 2018";
}

int etp_opq_init(etp_opq_t* opq, void* buffer, uint32_t size) {
    if (opq == nullptr) return -1;
    // Cleared before the arguments are checked, so a failed init leaves null buffers behind and
    // etp_opq_write_header refuses the packet.
    memset(opq, 0, sizeof(*opq));
    // Either the header alone or a header with lead and payload is accepted; one byte past the
    // header is neither.
    if (buffer == nullptr || size < ETP_HEADER_SIZE || size == ETP_HEADER_SIZE + 1) return -1;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    // Only the header and lead are zeroed; payload bytes keep their old contents until written.
    memset(bytes, 0, size == ETP_HEADER_SIZE ? ETP_HEADER_SIZE : ETP_HEADER_SIZE + ETP_LEAD_SIZE);
    sbuff_init_wr(&opq->header, bytes, ETP_HEADER_SIZE);
    // A header-only packet gets an empty payload with no storage behind it.
    if (size == ETP_HEADER_SIZE)
        sbuff_init_wr(&opq->payload, nullptr, 0);
    else
        sbuff_init_wr(&opq->payload, bytes + ETP_HEADER_SIZE + ETP_LEAD_SIZE,
                      size - ETP_HEADER_SIZE - ETP_LEAD_SIZE);
    return 0;
}

// Generates a writer that refuses a null packet and otherwise passes on the encoder's result. A
// node encoder that fails may leave part of its node in the payload.
#define ETP_OPQ_WRAP(name, encoder, type)                           \
    int etp_opq_write_##name(etp_opq_t* opq, type value) {          \
        return opq == nullptr ? -1 : encoder(&opq->payload, value); \
    }
ETP_OPQ_WRAP(s32, field_encode_s32, int32_t)
ETP_OPQ_WRAP(u32, field_encode_u32, uint32_t)
ETP_OPQ_WRAP(s64, field_encode_s64, int64_t)
ETP_OPQ_WRAP(u64, field_encode_u64, uint64_t)
ETP_OPQ_WRAP(f16x16, field_encode_fixed16x16, float)
ETP_OPQ_WRAP(f22x42, field_encode_fixed22x42, double)
ETP_OPQ_WRAP(string, field_encode_string, const char*)
ETP_OPQ_WRAP(u32_pair, tree_encode_u32_pair, const yrb_u32_pair_t*)
ETP_OPQ_WRAP(point2d, tree_encode_point2d, const yrb_point2d_t*)
ETP_OPQ_WRAP(point3d, tree_encode_point3d, const yrb_point3d_t*)
ETP_OPQ_WRAP(point3d_f, tree_encode_point3d_f, const yrb_point3d_f_t*)
ETP_OPQ_WRAP(xds_stcol, tree_encode_xds_stcol, const yrb_xds_stcol_t*)
ETP_OPQ_WRAP(xds_sttype, tree_encode_xds_sttype, const yrb_xds_sttype_t*)
ETP_OPQ_WRAP(extension, tree_encode_extension, const yrb_extension_t*)
ETP_OPQ_WRAP(keyvaluepair, tree_encode_keyvaluepair, const yrb_keyvaluepair_t*)
ETP_OPQ_WRAP(xds_row, tree_encode_xds_row, uint32_t)
ETP_OPQ_WRAP(xds_column, tree_encode_xds_column, uint32_t)
ETP_OPQ_WRAP(confkey, tree_encode_confkey, const yrb_confkey_t*)
ETP_OPQ_WRAP(led_conf, tree_encode_led_conf, const yrb_led_conf_t*)
ETP_OPQ_WRAP(region_group_conf, tree_encode_region_group_conf, const yrb_region_group_conf_t*)
#undef ETP_OPQ_WRAP

#define ETP_OPQ_WRAP_ARR(name, encoder, type)                               \
    int etp_opq_write_##name(etp_opq_t* opq, type values, uint32_t count) { \
        return opq == nullptr ? -1 : encoder(&opq->payload, values, count); \
    }
ETP_OPQ_WRAP_ARR(blob, field_encode_blob, const void*)
ETP_OPQ_WRAP_ARR(s32_arr, field_encode_s32_vector, const int32_t*)
ETP_OPQ_WRAP_ARR(u32_arr, field_encode_u32_vector, const uint32_t*)
ETP_OPQ_WRAP_ARR(f16x16_arr, field_encode_fixed16x16_vector, const float*)
ETP_OPQ_WRAP_ARR(f22x42_arr, field_encode_fixed22x42_vector, const double*)
ETP_OPQ_WRAP_ARR(string_arr, field_encode_string_vector, const char* const*)
ETP_OPQ_WRAP_ARR(mem, sbuff_write_data, const void*)
ETP_OPQ_WRAP_ARR(list, tree_encode_list, uint32_t)
#undef ETP_OPQ_WRAP_ARR

int etp_opq_payload_len(const etp_opq_t* opq, uint32_t* out) {
    if (opq == nullptr || out == nullptr) return -1;
    // The lead counts only once something is written: 9 payload bytes give 9 + ETP_LEAD_SIZE, and
    // an empty payload gives 0.
    const uint32_t written = opq->payload.readable;
    // Keeps the sum below from wrapping around.
    if (written > UINT32_MAX - ETP_LEAD_SIZE) return -1;
    *out = written == 0 ? 0 : written + ETP_LEAD_SIZE;
    return 0;
}

int etp_opq_write_header(etp_opq_t* opq, const etp_header_t* header) {
    if (opq == nullptr || header == nullptr || opq->header.data == nullptr) return -1;
    // Written afresh each time so that a builder may fix the header up again.
    sbuff_init_wr(&opq->header, opq->header.data, ETP_HEADER_SIZE);
    // The array order is the wire order. payload_length is taken as given and not compared with
    // what the payload holds.
    const uint32_t words[6] = {header->type,      header->transaction_id, header->reserved,
                               header->operation, header->status,         header->payload_length};
    // Six words need 24 bytes of header room; a failure part way leaves the earlier words written.
    for (uint32_t w : words)
        if (sbuff_write_u32(&opq->header, w) != 0) return -1;
    return 0;
}

/*
 * Cuts a byte stream into packets and gives typed access to the payload of the current one. Input
 * set by etp_ipq_append is consumed by etp_ipq_process, which moves through idle, header, and then
 * payload or skip, and returns as soon as one packet ends, so it must be called again until it
 * reports ETP_IPQ_NEED_DATA. Progress is kept in the queue, so a packet may span several chunks.
 * The reader wrappers at the end share payload_buffer and advance through it, so values have to be
 * read in wire order.
 */
#include "yrb/yrb_queue.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Frees with the installed function or the heap, matching how start_payload obtained the block.
// Clearing the pointer makes a second call harmless.
void free_block(etp_ipq_t* q) {
    if (q->payload_block == nullptr) return;
    if (q->free != nullptr)
        q->free(q->allocator_user, q->payload_block);
    else
        ::free(q->payload_block);
    q->payload_block = nullptr;
}

// Grants the smaller of what is wanted and what is left: 100 wanted with 40 remaining gives 40 and
// leaves 0. It does not move q->input, so the caller must advance that by the returned count.
uint32_t take_input(etp_ipq_t* q, uint32_t wanted) {
    const uint32_t n = wanted < q->remaining ? wanted : q->remaining;
    q->remaining -= n;
    return n;
}

// The header is complete: read it and decide where its payload goes.
int start_payload(etp_ipq_t* q) {
    // The order of these pointers is the order of the words on the wire. All six are read out here
    // because the inline buffer that holds the header is reused below for short payloads.
    uint32_t* words[6] = {&q->header.type,     &q->header.transaction_id,
                          &q->header.reserved, &q->header.operation,
                          &q->header.status,   &q->header.payload_length};
    for (uint32_t* w : words) sbuff_read_u32(&q->header_buffer, w);
    q->lead = 0;
    sbuff_init_rd(&q->payload_buffer, nullptr, 0);  // nothing of an earlier packet stays readable
    // A block is still held here if the caller did not release the previous packet. The payload
    // buffer was detached first, so it does not point at freed memory.
    free_block(q);
    const uint32_t length = q->header.payload_length;
    // An empty payload has no lead bytes to check, and waiting for it in the payload state would
    // need further input, so the packet ends here.
    if (length == 0) {
        q->state = ETP_IPQ_IDLE;
        return ETP_IPQ_COMPLETE;
    }
    // The header stays filled in, so the caller can still tell which packet was skipped.
    if (length > q->maximum_payload) {
        q->skipped = 0;
        q->state = ETP_IPQ_SKIP;
        return -1;
    }
    // A payload of 1024 bytes still fits inline; one of 1025 gets a block.
    if (length <= ETP_IPQ_INLINE_SIZE) {
        sbuff_init_wr(&q->payload_buffer, q->inline_buffer, ETP_IPQ_INLINE_SIZE);
    } else {
        void* block =
            q->allocate != nullptr ? q->allocate(q->allocator_user, length) : malloc(length);
        if (block == nullptr) {
            // Without a block there is nowhere to keep the payload: consume it like an
            // oversize one.
            q->skipped = 0;
            q->state = ETP_IPQ_SKIP;
            return -1;
        }
        q->payload_block = block;
        sbuff_init_wr(&q->payload_buffer, block, length);
    }
    q->state = ETP_IPQ_PAYLOAD;
    // Negative means the packet is not finished and etp_ipq_process keeps looping; a result of 0
    // or more is returned to its caller.
    return -1;
}

}  // namespace

int etp_ipq_init(etp_ipq_t* q, uint32_t maximum_payload) {
    if (q == nullptr) return -1;
    memset(q, 0, sizeof(*q));
    // The queue is already zeroed at this point, so a refused one holds no stale pointers.
    if (maximum_payload < ETP_IPQ_MIN_MAXIMUM) return -1;
    q->state = ETP_IPQ_IDLE;
    q->maximum_payload = maximum_payload;
    return 0;
}

int etp_ipq_set_allocator(etp_ipq_t* q, etp_alloc_fn allocate, etp_free_fn free, void* user) {
    if (q == nullptr || allocate == nullptr || free == nullptr) return -1;
    // The functions can be set once, and not while a block is held, because a block has to go back
    // to the allocator it came from.
    if (q->allocate != nullptr || q->free != nullptr || q->payload_block != nullptr) return -1;
    q->allocate = allocate;
    q->free = free;
    q->allocator_user = user;
    return 0;
}

int etp_ipq_append(etp_ipq_t* q, const void* bytes, uint32_t n) {
    if (q == nullptr || (bytes == nullptr && n != 0)) return -1;
    // Only the pointer is stored. The state of a half-received packet is untouched, so the new
    // bytes continue it.
    q->input = static_cast<const uint8_t*>(bytes);
    q->remaining = n;
    return 0;
}

int etp_ipq_process(etp_ipq_t* q) {
    if (q == nullptr) return ETP_IPQ_NEED_DATA;
    while (q->remaining > 0) {
        switch (q->state) {
            case ETP_IPQ_IDLE:
                // No input is consumed in this step; the next turn of the loop starts filling the
                // header.
                sbuff_init_wr(&q->header_buffer, q->inline_buffer, ETP_HEADER_SIZE);
                q->state = ETP_IPQ_HEADER;
                break;
            case ETP_IPQ_HEADER: {
                const uint8_t* from = q->input;
                const uint32_t n = take_input(q, q->header_buffer.free);
                q->input += n;
                sbuff_write_data(&q->header_buffer, from, n);
                if (q->header_buffer.free == 0) {
                    const int rc = start_payload(q);
                    if (rc >= 0) return rc;
                }
                break;
            }
            case ETP_IPQ_PAYLOAD: {
                const uint32_t held = q->payload_buffer.readable;
                const uint8_t* from = q->input;
                // The bytes already held serve as the progress counter: with a length of 3000 and
                // 1200 held, at most 1800 are taken, so the next packet's bytes stay in the input.
                const uint32_t n = take_input(q, q->header.payload_length - held);
                q->input += n;
                sbuff_write_data(&q->payload_buffer, from, n);
                if (q->payload_buffer.readable == q->header.payload_length) {
                    q->state = ETP_IPQ_IDLE;
                    // The payload must begin with two zero bytes. Starting from 0xFF keeps a short
                    // read from looking like a valid lead.
                    uint8_t lead[2] = {0xFF, 0xFF};
                    uint32_t got = 0;
                    sbuff_read_data(&q->payload_buffer, lead, &got, 2);
                    q->lead = static_cast<uint16_t>((lead[0] << 8) | lead[1]);
                    return (got == 2 && q->lead == 0) ? ETP_IPQ_COMPLETE : ETP_IPQ_MALFORMED;
                }
                break;
            }
            case ETP_IPQ_SKIP: {
                const uint32_t n = take_input(q, q->header.payload_length - q->skipped);
                q->input += n;
                q->skipped += n;
                if (q->skipped == q->header.payload_length) {
                    q->state = ETP_IPQ_IDLE;
                    return ETP_IPQ_SKIPPED;
                }
                break;
            }
            default:
                // Unknown state: start over at a packet boundary rather than read anything.
                q->state = ETP_IPQ_IDLE;
                break;
        }
    }
    return ETP_IPQ_NEED_DATA;
}

int etp_ipq_release(etp_ipq_t* q) {
    if (q == nullptr) return 0;
    // Only a block-backed payload is detached; an inline one lives in the queue itself and its
    // memory does not go away here.
    if (q->payload_block != nullptr) sbuff_init_rd(&q->payload_buffer, nullptr, 0);
    free_block(q);
    return 0;
}

// Points into the queue, so the contents change once the next header is complete.
const etp_header_t* etp_ipq_header(const etp_ipq_t* q) {
    return q == nullptr ? nullptr : &q->header;
}
uint32_t etp_ipq_readable(const etp_ipq_t* q) {
    return q == nullptr ? 0 : q->payload_buffer.readable;
}

int etp_ipq_peek_next(etp_ipq_t* q, yrb_field_info_t* out) {
    return q == nullptr ? -1 : field_peek_next(&q->payload_buffer, out);
}
int etp_ipq_skip_next(etp_ipq_t* q) {
    return q == nullptr ? -1 : tree_skip_next(&q->payload_buffer);
}

// Each wrapper passes the decoder's result through and adds only the null check on the queue.
#define ETP_IPQ_WRAP(name, decoder, type)                            \
    int etp_ipq_read_##name(etp_ipq_t* q, type out) {                \
        return q == nullptr ? -1 : decoder(&q->payload_buffer, out); \
    }
ETP_IPQ_WRAP(s32, field_decode_s32, int32_t*)
ETP_IPQ_WRAP(u32, field_decode_u32, uint32_t*)
ETP_IPQ_WRAP(s64, field_decode_s64, int64_t*)
ETP_IPQ_WRAP(u64, field_decode_u64, uint64_t*)
ETP_IPQ_WRAP(f16x16, field_decode_fixed16x16, float*)
ETP_IPQ_WRAP(f22x42, field_decode_fixed22x42, double*)
ETP_IPQ_WRAP(string, field_decode_string, const char**)
ETP_IPQ_WRAP(u32_pair, tree_decode_u32_pair, yrb_u32_pair_t*)
ETP_IPQ_WRAP(list, tree_decode_list, yrb_list_t*)
ETP_IPQ_WRAP(point2d, tree_decode_point2d, yrb_point2d_t*)
ETP_IPQ_WRAP(point3d, tree_decode_point3d, yrb_point3d_t*)
ETP_IPQ_WRAP(point3d_f, tree_decode_point3d_f, yrb_point3d_f_t*)
ETP_IPQ_WRAP(xds_stcol, tree_decode_xds_stcol, yrb_xds_stcol_t*)
ETP_IPQ_WRAP(xds_sttype, tree_decode_xds_sttype, yrb_xds_sttype_t*)
ETP_IPQ_WRAP(extension, tree_decode_extension, yrb_extension_t*)
ETP_IPQ_WRAP(keyvaluepair, tree_decode_keyvaluepair, yrb_keyvaluepair_t*)
ETP_IPQ_WRAP(xds_row, tree_decode_xds_row, uint32_t*)
ETP_IPQ_WRAP(xds_column, tree_decode_xds_column, uint32_t*)
ETP_IPQ_WRAP(confkey, tree_decode_confkey, yrb_confkey_t*)
ETP_IPQ_WRAP(led_conf, tree_decode_led_conf, yrb_led_conf_t*)
ETP_IPQ_WRAP(region_group_conf, tree_decode_region_group_conf, yrb_region_group_conf_t*)
#undef ETP_IPQ_WRAP

int etp_ipq_read_blob(etp_ipq_t* q, const uint8_t** out, uint32_t* length) {
    return q == nullptr ? -1 : field_decode_blob(&q->payload_buffer, out, length);
}

// As above for vectors; capacity is the number of items that out has room for.
#define ETP_IPQ_WRAP_ARR(name, decoder, type)                                             \
    int etp_ipq_read_##name(etp_ipq_t* q, type out, uint32_t* count, uint32_t capacity) { \
        return q == nullptr ? -1 : decoder(&q->payload_buffer, out, count, capacity);     \
    }
ETP_IPQ_WRAP_ARR(s32_arr, field_decode_s32_vector, int32_t*)
ETP_IPQ_WRAP_ARR(u32_arr, field_decode_u32_vector, uint32_t*)
ETP_IPQ_WRAP_ARR(f16x16_arr, field_decode_fixed16x16_vector, float*)
ETP_IPQ_WRAP_ARR(f22x42_arr, field_decode_fixed22x42_vector, double*)
ETP_IPQ_WRAP_ARR(string_arr, field_decode_string_vector, const char**)
#undef ETP_IPQ_WRAP_ARR

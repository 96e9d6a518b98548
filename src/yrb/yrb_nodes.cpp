/*
 * Writes, reads and skips protocol nodes on top of the field encoders and decoders. An encoder
 * emits a prolog and then the children in wire order; a decoder checks the prolog through
 * expect_prolog when the child count is fixed, or read_prolog_id when it varies, and then reads
 * the same order back. skip_one and skip_children call each other to step over whole subtrees, and
 * decode_confkey recurses for nested keys, with a depth counter bounding both. The only shared
 * state is the position in the buffer, so a failed call can leave it in the middle of a node.
 */
#include "yrb/yrb_nodes.h"

#include <string.h>

namespace {

// One u32, two fixed 16.16 values and six u32 words: 1 + 2 + 6 = 9 fields really follow the
// prolog.
constexpr uint32_t kRegionGroupChildren = 9;

// A null buffer counts as having no room, so an encoder that asks here first needs no null check
// of its own for the buffer.
bool room(const sbuff_t* b, uint64_t n) {
    return b != nullptr && n <= b->free;
}

// Compares the whole prolog word, so a different id, a different child count or a set bit among
// 28-31 fails. The prolog is consumed even when it does not match.
int expect_prolog(sbuff_t* b, uint32_t id, uint32_t count) {
    uint32_t prolog = 0;
    if (field_decode_prolog(b, &prolog) != 0) return -1;
    return prolog == YRB_PROLOG(id, count) ? 0 : -1;
}

// For nodes whose child count varies: only the id must match, and the count is handed back for the
// caller to judge. On failure *count is not written.
int read_prolog_id(sbuff_t* b, uint32_t id, uint32_t* count) {
    uint32_t prolog = 0;
    if (field_decode_prolog(b, &prolog) != 0) return -1;
    if (YRB_PROLOG_ID(prolog) != id) return -1;
    *count = YRB_PROLOG_COUNT(prolog);
    return 0;
}

// Declared ahead because skip_one and skip_children call each other.
int skip_children(sbuff_t* b, uint32_t prolog, int depth);

int skip_one(sbuff_t* b, int depth) {
    uint8_t type = 0;
    uint32_t length = 0;
    if (b == nullptr || sbuff_read_u8(b, &type) != 0 || sbuff_read_u32(b, &length) != 0) return -1;
    // A plain field is dropped by its length word alone, whatever its type: a u32 field takes 5
    // bytes of type and length, then skips 4 more.
    if (type != YRB_FIELD_PROLOG) return sbuff_skip(b, length);
    uint32_t prolog = 0;
    // A prolog's value is one u32. Any other length would put the children at an unknown position,
    // so it fails.
    if (length != 4 || sbuff_read_u32(b, &prolog) != 0) return -1;
    // Only entering a node raises the depth; siblings share the same level.
    return skip_children(b, prolog, depth + 1);
}

int skip_children(sbuff_t* b, uint32_t prolog, int depth) {
    // Checked before the count, so a node at level 17 fails even if it has no children. This
    // bounds the recursion on nested input.
    if (depth > YRB_MAX_NODE_DEPTH) return -1;
    uint32_t count = YRB_PROLOG_COUNT(prolog);
    // The region group's prolog undercounts its children; skipping by the prolog alone
    // would leave five of them behind and desynchronise the rest of the packet.
    if (YRB_PROLOG_ID(prolog) == YRB_NODE_REGION_GROUP_CONF && count == 4)
        count = kRegionGroupChildren;
    // A count larger than the children present ends in a failed read once the buffer runs dry, not
    // in a long loop.
    for (uint32_t i = 0; i < count; ++i)
        if (skip_one(b, depth) != 0) return -1;
    return 0;
}

// Decodes a configuration key. A top-level key stores its value; nested keys (the value
// of a key whose extra child is a node) are only validated.
int decode_confkey(sbuff_t* b, yrb_confkey_t* out, bool top, int depth) {
    // The top key runs at depth 0 and each nested key one deeper, so the recursion stops with a
    // failure past level 16.
    if (depth > YRB_MAX_NODE_DEPTH) return -1;
    uint32_t count = 0;
    if (read_prolog_id(b, YRB_NODE_CONFKEY, &count) != 0) return -1;
    yrb_confkey_t local;
    // Nested keys decode into a local that is thrown away, which is why the recursive calls can
    // pass a null out.
    yrb_confkey_t* key = top ? out : &local;
    // Set first, so a key without a value, or one whose value is made of nodes, reports no value.
    key->value_kind = YRB_CONFKEY_NONE;
    if (field_decode_string(b, &key->name) != 0) return -1;
    for (uint32_t& w : key->words)
        if (field_decode_u32(b, &w) != 0) return -1;
    if (count <= 4) return 0;
    // Name and three words make up the first 4 children; a count of 5 leaves one extra, the value.
    const uint32_t extra = count - 4;
    if (!top) {
        for (uint32_t i = 0; i < extra; ++i) {
            yrb_field_info_t next;
            if (field_peek_next(b, &next) != 0) return -1;
            // A nested key is checked child by child, while any other field or node is only
            // stepped over by its length and counts.
            const int rc = (next.type == YRB_FIELD_PROLOG && next.node_id == YRB_NODE_CONFKEY)
                               ? decode_confkey(b, nullptr, false, depth + 1)
                               : skip_one(b, depth);
            if (rc != 0) return -1;
        }
        return 0;
    }
    yrb_field_info_t next;
    // Peeking consumes nothing, so the typed decoder chosen below still finds the type byte and
    // length it checks itself.
    if (field_peek_next(b, &next) != 0) return -1;
    int rc = -1;
    switch (next.type) {
        case YRB_FIELD_S32:
            // The kind is set before the value is read, so on failure it may name a value that was
            // never stored; use out only after a return of 0.
            key->value_kind = YRB_CONFKEY_S32;
            rc = field_decode_s32(b, &key->value.s32);
            break;
        case YRB_FIELD_U32:
            key->value_kind = YRB_CONFKEY_U32;
            rc = field_decode_u32(b, &key->value.u32);
            break;
        case YRB_FIELD_FIXED22X42:
            key->value_kind = YRB_CONFKEY_F22X42;
            rc = field_decode_fixed22x42(b, &key->value.f64);
            break;
        case YRB_FIELD_STRING:
            key->value_kind = YRB_CONFKEY_STRING;
            rc = field_decode_string(b, &key->value.str);
            break;
        case YRB_FIELD_PROLOG:
            // When the first extra child is a node, all extras must be nested keys. They are
            // checked and dropped, and value_kind stays YRB_CONFKEY_NONE.
            if (next.node_id != YRB_NODE_CONFKEY) return -1;
            for (uint32_t i = 0; i < extra; ++i)
                if (decode_confkey(b, nullptr, false, depth + 1) != 0) return -1;
            // The loop has consumed every extra child already, so the skipping at the end must not
            // run again.
            return 0;
        // A top-level key accepts just the value types yrb_confkey_t can hold; others, such as u64
        // or a blob, fail.
        default:
            return -1;
    }
    if (rc != 0) return -1;
    // Children beyond the one value would otherwise be read as the next field.
    for (uint32_t i = 1; i < extra; ++i)
        if (skip_one(b, depth) != 0) return -1;
    return 0;
}

}  // namespace

int tree_encode_list(sbuff_t* b, uint32_t count, uint32_t tag) {
    // The tag takes one child slot, so count + 1 must fit in 12 bits: 4094 gives 4095, while 4095
    // would give 4096 and be masked to 0. The 18 bytes are two fields of 1 + 4 + 4, checked
    // together so that neither is written alone. The entries are left to the caller.
    if (count >= YRB_PROLOG_MAX_COUNT || !room(b, 18)) return -1;
    field_encode_prolog(b, YRB_PROLOG(YRB_NODE_LIST, count + 1));
    return field_encode_u32(b, tag);
}

int tree_encode_xds_row(sbuff_t* b, uint32_t columns) {
    // No slot is taken by a tag here, so the full 4095 is allowed. A larger number would lose its
    // upper bits in the prolog.
    if (columns > YRB_PROLOG_MAX_COUNT) return -1;
    return field_encode_prolog(b, YRB_PROLOG(YRB_NODE_XDS_ROW, columns));
}

int tree_encode_xds_column(sbuff_t* b, uint32_t column_id) {
    // Covers the prolog and the id only. The second child announced by the prolog is the value,
    // which the caller writes next and whose room is not checked here.
    if (!room(b, 18)) return -1;
    field_encode_prolog(b, YRB_PROLOG(YRB_NODE_XDS_COLUMN, 2));
    return field_encode_u32(b, column_id);
}

int tree_encode_point2d(sbuff_t* b, const yrb_point2d_t* v) {
    // A prolog of 9 bytes and two fixed 22.42 fields of 1 + 4 + 8 = 13 make 35. With the room
    // known in advance, the results of the first writes need no check.
    if (v == nullptr || !room(b, 9 + 2 * 13)) return -1;
    field_encode_prolog(b, YRB_PROLOG(YRB_NODE_POINT2D, 2));
    field_encode_fixed22x42(b, v->x);
    return field_encode_fixed22x42(b, v->y);
}

int tree_encode_point3d(sbuff_t* b, const yrb_point3d_t* v) {
    if (v == nullptr || !room(b, 9 + 3 * 13)) return -1;
    field_encode_prolog(b, YRB_PROLOG(YRB_NODE_POINT3D, 3));
    field_encode_fixed22x42(b, v->x);
    field_encode_fixed22x42(b, v->y);
    return field_encode_fixed22x42(b, v->z);
}

int tree_encode_point3d_f(sbuff_t* b, const yrb_point3d_f_t* v) {
    // Fixed 16.16 fields take 1 + 4 + 4 = 9 bytes, so this node needs 36 bytes where the double
    // version needs 48.
    if (v == nullptr || !room(b, 9 + 3 * 9)) return -1;
    field_encode_prolog(b, YRB_PROLOG(YRB_NODE_POINT3D_F, 3));
    field_encode_fixed16x16(b, v->x);
    field_encode_fixed16x16(b, v->y);
    return field_encode_fixed16x16(b, v->z);
}

int tree_encode_u32_pair(sbuff_t* b, const yrb_u32_pair_t* v) {
    if (v == nullptr || !room(b, 9 + 2 * 9)) return -1;
    field_encode_prolog(b, YRB_PROLOG(YRB_NODE_U32_PAIR, 2));
    field_encode_u32(b, v->first);
    return field_encode_u32(b, v->second);
}

// Multi-field encoders below may leave a partial node when the room runs out; callers
// discard the whole buffer on failure.
int tree_encode_keyvaluepair(sbuff_t* b, const yrb_keyvaluepair_t* v) {
    if (v == nullptr) return -1;
    // Results are OR-ed together, so one failure survives later successes, and the return folds it
    // into -1.
    int rc = field_encode_prolog(b, YRB_PROLOG(YRB_NODE_KEYVALUEPAIR, 2));
    rc |= field_encode_u32(b, v->key);
    rc |= field_encode_string(b, v->value);
    return rc != 0 ? -1 : 0;
}

int tree_encode_extension(sbuff_t* b, const yrb_extension_t* v) {
    if (v == nullptr) return -1;
    int rc = field_encode_prolog(b, YRB_PROLOG(YRB_NODE_EXTENSION, 4));
    rc |= field_encode_u32(b, v->first_word);
    rc |= field_encode_u32(b, v->second_word);
    // If the name does not fit, nothing of it is written, yet the smaller word after it may still
    // go in. The node then lacks a child in the middle, so the output is unusable after -1.
    rc |= field_encode_string(b, v->name);
    rc |= field_encode_u32(b, v->third_word);
    return rc != 0 ? -1 : 0;
}

int tree_encode_xds_stcol(sbuff_t* b, const yrb_xds_stcol_t* v) {
    if (v == nullptr) return -1;
    int rc = field_encode_prolog(b, YRB_PROLOG(YRB_NODE_XDS_STCOL, 5));
    rc |= field_encode_u32(b, v->first_word);
    // Wire order differs from the struct: the names sit between the first and second word, and the
    // decoder relies on that.
    rc |= field_encode_string(b, v->first_name);
    rc |= field_encode_string(b, v->second_name);
    rc |= field_encode_u32(b, v->second_word);
    rc |= field_encode_u32(b, v->third_word);
    return rc != 0 ? -1 : 0;
}

int tree_encode_xds_sttype(sbuff_t* b, const yrb_xds_sttype_t* v) {
    if (v == nullptr) return -1;
    int rc = field_encode_prolog(b, YRB_PROLOG(YRB_NODE_XDS_STTYPE, 4));
    rc |= field_encode_u32(b, v->stream_id);
    rc |= field_encode_string(b, v->first_name);
    rc |= field_encode_string(b, v->second_name);
    rc |= field_encode_u32(b, v->second_word);
    return rc != 0 ? -1 : 0;
}

int tree_encode_led_conf(sbuff_t* b, const yrb_led_conf_t* v) {
    if (v == nullptr) return -1;
    int rc = field_encode_prolog(b, YRB_PROLOG(YRB_NODE_LED_CONF, 4));
    for (uint32_t w : v->words) rc |= field_encode_u32(b, w);
    rc |= field_encode_fixed16x16(b, v->value);
    return rc != 0 ? -1 : 0;
}

int tree_encode_region_group_conf(sbuff_t* b, const yrb_region_group_conf_t* v) {
    if (v == nullptr) return -1;
    // The count stays 4 because tree_decode_region_group_conf accepts exactly that, and
    // skip_children widens only a count of 4 to nine.
    int rc = field_encode_prolog(b, YRB_PROLOG(YRB_NODE_REGION_GROUP_CONF, 4));
    rc |= field_encode_u32(b, v->first);
    rc |= field_encode_fixed16x16(b, v->second);
    rc |= field_encode_fixed16x16(b, v->third);
    for (uint32_t w : v->words) rc |= field_encode_u32(b, w);
    return rc != 0 ? -1 : 0;
}

int tree_encode_confkey(sbuff_t* b, const yrb_confkey_t* v) {
    if (v == nullptr) return -1;
    // The value is the fifth child, and the count must agree with what the switch writes, or a
    // reader would lose its place.
    const uint32_t count = v->value_kind != YRB_CONFKEY_NONE ? 5 : 4;
    int rc = field_encode_prolog(b, YRB_PROLOG(YRB_NODE_CONFKEY, count));
    rc |= field_encode_string(b, v->name);
    for (uint32_t w : v->words) rc |= field_encode_u32(b, w);
    switch (v->value_kind) {
        case YRB_CONFKEY_NONE:
            break;
        case YRB_CONFKEY_U32:
            rc |= field_encode_u32(b, v->value.u32);
            break;
        case YRB_CONFKEY_S32:
            rc |= field_encode_s32(b, v->value.s32);
            break;
        case YRB_CONFKEY_F22X42:
            rc |= field_encode_fixed22x42(b, v->value.f64);
            break;
        case YRB_CONFKEY_STRING:
            rc |= field_encode_string(b, v->value.str);
            break;
        default:
            // An unknown kind was announced as a fifth child but has nothing to write; the prolog,
            // name and words are already in the buffer by then.
            rc = -1;
            break;
    }
    return rc != 0 ? -1 : 0;
}

int tree_decode_list(sbuff_t* b, yrb_list_t* out) {
    uint32_t count = 0;
    if (out == nullptr || read_prolog_id(b, YRB_NODE_LIST, &count) != 0) return -1;
    if (count == 0) return -1;  // no room for the tag
    // A prolog count of 5 means the tag and 4 entries. Zero was refused above, so this cannot
    // wrap. The entries stay in the buffer for the caller to read.
    out->count = count - 1;
    return field_decode_u32(b, &out->tag);
}

int tree_decode_xds_row(sbuff_t* b, uint32_t* columns) {
    if (columns == nullptr) return -1;
    return read_prolog_id(b, YRB_NODE_XDS_ROW, columns);
}

int tree_decode_xds_column(sbuff_t* b, uint32_t* column_id) {
    // The count of 2 includes the value, which is still unread on return.
    if (column_id == nullptr || expect_prolog(b, YRB_NODE_XDS_COLUMN, 2) != 0) return -1;
    return field_decode_u32(b, column_id);
}

int tree_decode_point2d(sbuff_t* b, yrb_point2d_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_POINT2D, 2) != 0) return -1;
    int rc = field_decode_fixed22x42(b, &out->x);
    // Unlike the encoders, decoders stop at the first failure; members not reached keep their old
    // contents.
    if (rc == 0) rc = field_decode_fixed22x42(b, &out->y);
    return rc;
}

int tree_decode_point3d(sbuff_t* b, yrb_point3d_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_POINT3D, 3) != 0) return -1;
    int rc = field_decode_fixed22x42(b, &out->x);
    if (rc == 0) rc = field_decode_fixed22x42(b, &out->y);
    if (rc == 0) rc = field_decode_fixed22x42(b, &out->z);
    return rc;
}

int tree_decode_point3d_f(sbuff_t* b, yrb_point3d_f_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_POINT3D_F, 3) != 0) return -1;
    int rc = field_decode_fixed16x16(b, &out->x);
    if (rc == 0) rc = field_decode_fixed16x16(b, &out->y);
    if (rc == 0) rc = field_decode_fixed16x16(b, &out->z);
    return rc;
}

int tree_decode_u32_pair(sbuff_t* b, yrb_u32_pair_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_U32_PAIR, 2) != 0) return -1;
    int rc = field_decode_u32(b, &out->first);
    if (rc == 0) rc = field_decode_u32(b, &out->second);
    return rc;
}

int tree_decode_keyvaluepair(sbuff_t* b, yrb_keyvaluepair_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_KEYVALUEPAIR, 2) != 0) return -1;
    int rc = field_decode_u32(b, &out->key);
    if (rc == 0) rc = field_decode_string(b, &out->value);
    return rc;
}

int tree_decode_extension(sbuff_t* b, yrb_extension_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_EXTENSION, 4) != 0) return -1;
    int rc = field_decode_u32(b, &out->first_word);
    if (rc == 0) rc = field_decode_u32(b, &out->second_word);
    if (rc == 0) rc = field_decode_string(b, &out->name);
    if (rc == 0) rc = field_decode_u32(b, &out->third_word);
    return rc;
}

int tree_decode_xds_stcol(sbuff_t* b, yrb_xds_stcol_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_XDS_STCOL, 5) != 0) return -1;
    int rc = field_decode_u32(b, &out->first_word);
    // Read in wire order, not struct order, matching tree_encode_xds_stcol.
    if (rc == 0) rc = field_decode_string(b, &out->first_name);
    if (rc == 0) rc = field_decode_string(b, &out->second_name);
    if (rc == 0) rc = field_decode_u32(b, &out->second_word);
    if (rc == 0) rc = field_decode_u32(b, &out->third_word);
    return rc;
}

int tree_decode_xds_sttype(sbuff_t* b, yrb_xds_sttype_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_XDS_STTYPE, 4) != 0) return -1;
    int rc = field_decode_u32(b, &out->stream_id);
    if (rc == 0) rc = field_decode_string(b, &out->first_name);
    if (rc == 0) rc = field_decode_string(b, &out->second_name);
    if (rc == 0) rc = field_decode_u32(b, &out->second_word);
    return rc;
}

int tree_decode_led_conf(sbuff_t* b, yrb_led_conf_t* out) {
    if (out == nullptr || expect_prolog(b, YRB_NODE_LED_CONF, 4) != 0) return -1;
    int rc = 0;
    for (uint32_t& w : out->words)
        if (rc == 0) rc = field_decode_u32(b, &w);
    if (rc == 0) rc = field_decode_fixed16x16(b, &out->value);
    return rc;
}

int tree_decode_region_group_conf(sbuff_t* b, yrb_region_group_conf_t* out) {
    // Expects the 4 of the wire form, then reads all nine fields regardless.
    if (out == nullptr || expect_prolog(b, YRB_NODE_REGION_GROUP_CONF, 4) != 0) return -1;
    int rc = field_decode_u32(b, &out->first);
    if (rc == 0) rc = field_decode_fixed16x16(b, &out->second);
    if (rc == 0) rc = field_decode_fixed16x16(b, &out->third);
    for (uint32_t& w : out->words)
        if (rc == 0) rc = field_decode_u32(b, &w);
    return rc;
}

int tree_decode_confkey(sbuff_t* b, yrb_confkey_t* out) {
    // decode_confkey writes through out at the top level without checking it, so null must stop
    // here.
    if (out == nullptr) return -1;
    return decode_confkey(b, out, true, 0);
}

int tree_skip_next(sbuff_t* b) {
    return skip_one(b, 0);
}

int tree_node_skip_next(sbuff_t* b, uint32_t prolog) {
    // Starts at 1, the level skip_one would reach after reading the prolog itself, so both entry
    // points allow the same nesting.
    return skip_children(b, prolog, 1);
}

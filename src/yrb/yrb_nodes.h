// Nodes of the tracker protocol: a prolog field (type 5: node id and child count)
// followed by its children, which may be nodes themselves. Encoders write the prolog and
// the children with the field encoders; decoders check the prolog and read the children
// in wire order. Nesting is bounded by YRB_MAX_NODE_DEPTH: deeper input fails.
#pragma once

#include <stdint.h>

#include "yrb/yrb_fields.h"
#include "yrb/yrb_serial_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YRB_MAX_NODE_DEPTH 16

typedef enum yrb_node_id_t {
    YRB_NODE_LIST = 256,
    YRB_NODE_XDS_ROW = 3000,
    YRB_NODE_XDS_COLUMN = 3001,
    YRB_NODE_XDS_STCOL = 5000,
    YRB_NODE_XDS_STTYPE = 5001,
    YRB_NODE_CONFKEY = 6000,
    YRB_NODE_POINT2D = 8000,
    YRB_NODE_POINT3D = 8001,
    YRB_NODE_POINT3D_F = 8002,
    YRB_NODE_EXTENSION = 9000,
    YRB_NODE_KEYVALUEPAIR = 10000,
    YRB_NODE_U32_PAIR = 11000,
    YRB_NODE_LED_CONF = 12000,
    YRB_NODE_REGION_GROUP_CONF = 13000
} yrb_node_id_t;

// Stream column description (node 5000); names point into the decoded buffer.
typedef struct yrb_xds_stcol_t {
    uint32_t first_word;
    uint32_t second_word;
    uint32_t third_word;
    const char* first_name;
    const char* second_name;
} yrb_xds_stcol_t;

// Stream type description (node 5001).
typedef struct yrb_xds_sttype_t {
    uint32_t stream_id;
    uint32_t second_word;
    const char* first_name;
    const char* second_name;
} yrb_xds_sttype_t;

// Extension (node 9000).
typedef struct yrb_extension_t {
    uint32_t first_word;
    uint32_t second_word;
    uint32_t third_word;
    const char* name;
} yrb_extension_t;

// Key-value pair (node 10000).
typedef struct yrb_keyvaluepair_t {
    uint32_t key;
    const char* value;
} yrb_keyvaluepair_t;

typedef enum yrb_confkey_kind_t {
    YRB_CONFKEY_NONE = 0,
    YRB_CONFKEY_U32 = 1,
    YRB_CONFKEY_S32 = 2,
    YRB_CONFKEY_F22X42 = 3,
    YRB_CONFKEY_STRING = 4
} yrb_confkey_kind_t;

// Configuration key (node 6000) with an optional value.
typedef struct yrb_confkey_t {
    const char* name;
    uint32_t words[3];
    uint32_t value_kind;  // yrb_confkey_kind_t
    union {
        uint32_t u32;
        int32_t s32;
        double f64;
        const char* str;
    } value;
} yrb_confkey_t;

typedef struct yrb_point2d_t {
    double x, y;
} yrb_point2d_t;
typedef struct yrb_point3d_t {
    double x, y, z;
} yrb_point3d_t;
typedef struct yrb_point3d_f_t {
    float x, y, z;
} yrb_point3d_f_t;
typedef struct yrb_u32_pair_t {
    uint32_t first, second;
} yrb_u32_pair_t;
// LED configuration (node 12000): three u32 and a fixed 16.16.
typedef struct yrb_led_conf_t {
    uint32_t words[3];
    float value;
} yrb_led_conf_t;
// Region group configuration (node 13000): u32, two fixed 16.16, six u32. On the wire
// its prolog says 4 children although nine follow; both sides keep that form.
typedef struct yrb_region_group_conf_t {
    uint32_t first;
    float second;
    float third;
    uint32_t words[6];
} yrb_region_group_conf_t;
// List (node 256): entry count (prolog count less one) and tag.
typedef struct yrb_list_t {
    uint32_t count;
    uint32_t tag;
} yrb_list_t;

int tree_encode_list(sbuff_t* buffer, uint32_t count, uint32_t tag);
int tree_encode_xds_row(sbuff_t* buffer, uint32_t columns);
int tree_encode_xds_column(sbuff_t* buffer, uint32_t column_id);  // the value follows
int tree_encode_point2d(sbuff_t* buffer, const yrb_point2d_t* value);
int tree_encode_point3d(sbuff_t* buffer, const yrb_point3d_t* value);
int tree_encode_point3d_f(sbuff_t* buffer, const yrb_point3d_f_t* value);
int tree_encode_u32_pair(sbuff_t* buffer, const yrb_u32_pair_t* value);
int tree_encode_keyvaluepair(sbuff_t* buffer, const yrb_keyvaluepair_t* value);
int tree_encode_extension(sbuff_t* buffer, const yrb_extension_t* value);
int tree_encode_xds_stcol(sbuff_t* buffer, const yrb_xds_stcol_t* value);
int tree_encode_xds_sttype(sbuff_t* buffer, const yrb_xds_sttype_t* value);
int tree_encode_led_conf(sbuff_t* buffer, const yrb_led_conf_t* value);
int tree_encode_region_group_conf(sbuff_t* buffer, const yrb_region_group_conf_t* value);
int tree_encode_confkey(sbuff_t* buffer, const yrb_confkey_t* value);

int tree_decode_list(sbuff_t* buffer, yrb_list_t* out);
int tree_decode_xds_row(sbuff_t* buffer, uint32_t* columns);
int tree_decode_xds_column(sbuff_t* buffer, uint32_t* column_id);
int tree_decode_point2d(sbuff_t* buffer, yrb_point2d_t* out);
int tree_decode_point3d(sbuff_t* buffer, yrb_point3d_t* out);
int tree_decode_point3d_f(sbuff_t* buffer, yrb_point3d_f_t* out);
int tree_decode_u32_pair(sbuff_t* buffer, yrb_u32_pair_t* out);
int tree_decode_keyvaluepair(sbuff_t* buffer, yrb_keyvaluepair_t* out);
int tree_decode_extension(sbuff_t* buffer, yrb_extension_t* out);
int tree_decode_xds_stcol(sbuff_t* buffer, yrb_xds_stcol_t* out);
int tree_decode_xds_sttype(sbuff_t* buffer, yrb_xds_sttype_t* out);
int tree_decode_led_conf(sbuff_t* buffer, yrb_led_conf_t* out);
int tree_decode_region_group_conf(sbuff_t* buffer, yrb_region_group_conf_t* out);
int tree_decode_confkey(sbuff_t* buffer, yrb_confkey_t* out);

// Skips one field or node (a node with all its children, the region group's nine).
int tree_skip_next(sbuff_t* buffer);
// Skips the children of a node whose prolog was already read.
int tree_node_skip_next(sbuff_t* buffer, uint32_t prolog);

#ifdef __cplusplus
}  // extern "C"
#endif

// Parser of the tracker protocol: turns the byte stream of a tracker connection into
// packages, one per complete packet, with the values decoded into fixed-size records in
// the value area of the parser's block.
//
// Threads: one thread at a time per parser (the tracker client holds its connection
// lock around every call).
// Lifetime: a chunk handed to yrb_parser_add_data is not copied and must stay valid
// until yrb_parser_parse has returned YRB_PARSER_ERROR_NEED_MORE_DATA for it. Each parse
// call first releases the previous packet's payload: a package, and everything its
// records point to (strings and blobs in the payload, entries in the value area), is
// valid only until the next yrb_parser_parse or yrb_parser_destroy.
// Bounds: every length and count read from the wire is checked against the bytes that
// are there and against the value area before it is used; payloads above
// YRB_PARSER_MAX_PAYLOAD are consumed without being kept.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "yrb/yrb_nodes.h"
#include "yrb/yrb_queue.h"
#include "yrb/yrb_requests.h"

#ifdef __cplusplus
extern "C" {
#endif

// The first YRB_PARSER_STATE_SIZE bytes of the block hold the state, the rest is the
// value area. YRB_PARSER_BLOCK_SIZE serves every reply and the widest stream rows (the
// value area holds 45 column records).
#define YRB_PARSER_STATE_SIZE 1216u
#define YRB_PARSER_BLOCK_SIZE (YRB_PARSER_STATE_SIZE + 24576u)
#define YRB_PARSER_MAX_PAYLOAD 0x40000000u
// Bounds of the values copied into the value area.
#define YRB_PARSER_MAX_VECTOR 10u
#define YRB_PARSER_NAME_SIZE 64u
#define YRB_PARSER_KEYVALUE_SIZE 120u
#define YRB_PARSER_VALUE_SIZE 512u

typedef enum yrb_parser_error_t {
    YRB_PARSER_ERROR_NO_ERROR = 0,
    YRB_PARSER_ERROR_NEED_MORE_DATA = 1,
    YRB_PARSER_ERROR_UNKNOWN = 2,
    YRB_PARSER_ERROR_BUFFER_TOO_SMALL = 3,
    YRB_PARSER_ERROR_MESSAGE_TOO_BIG = 4,
    YRB_PARSER_ERROR_PROTOCOL = 5,
    YRB_PARSER_ERROR_INVALID_PARAMETER = 6,
    YRB_PARSER_ERROR_PROTOCOL_LEGACY_BAD_FORMAT = 7,
    YRB_PARSER_ERROR_PROTOCOL_LEGACY_MISSING_UPGRADE = 8,
    YRB_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION = 9,
    YRB_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION = 10,
    YRB_PARSER_ERROR_PROTOCOL_OPERATION_FAILED = 11,
    YRB_PARSER_ERROR_PROTOCOL_INVALID_PAYLOAD = 12,
    YRB_PARSER_ERROR_PROTOCOL_UNKNOWN_ID = 13,
    YRB_PARSER_ERROR_PROTOCOL_UNAUTHORIZED = 14,
    YRB_PARSER_ERROR_PROTOCOL_EXTENSION_REQUIRED = 15,
    YRB_PARSER_ERROR_PROTOCOL_INTERNAL_ERROR = 16,
    YRB_PARSER_ERROR_PROTOCOL_STATE_ERROR = 17,
    YRB_PARSER_ERROR_PROTOCOL_INVALID_PARAMETER = 18,
    YRB_PARSER_ERROR_PROTOCOL_OPERATION_ABORTED = 19,
    YRB_PARSER_ERROR_PROTOCOL_NOT_ENABLED = 20,
    YRB_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS = 21
} yrb_parser_error_t;

typedef enum yrb_parser_log_level_t {
    YRB_PARSER_LOG_ERROR = 0,
    YRB_PARSER_LOG_WARNING = 1,
    YRB_PARSER_LOG_INFO = 2,
    YRB_PARSER_LOG_DEBUG = 3,
    YRB_PARSER_LOG_TRACE = 4
} yrb_parser_log_level_t;

typedef void (*yrb_parser_log_fn)(void* user, yrb_parser_log_level_t level, const char* text);

// Package kinds, from the header's type letter.
typedef enum yrb_package_kind_t {
    YRB_PACKAGE_UNKNOWN = 0,
    YRB_PACKAGE_REQUEST = 1,      // 'Q'
    YRB_PACKAGE_RESPONSE = 2,     // 'R'
    YRB_PACKAGE_STREAM = 3,       // 'S'
    YRB_PACKAGE_L = 4,            // 'L'
    YRB_PACKAGE_C = 5,            // 'C'
    YRB_PACKAGE_NOTIFICATION = 6  // 'N'
} yrb_package_kind_t;

// Value kinds of stream columns (the type of a column's value record).
typedef enum yrb_column_kind_t {
    YRB_COLUMN_NONE = 0,  // not in the stream's table; its value was skipped
    YRB_COLUMN_U32 = 1,
    YRB_COLUMN_S32 = 2,
    YRB_COLUMN_S64 = 4,
    YRB_COLUMN_FLOAT = 5,
    YRB_COLUMN_POINT2D = 9,
    YRB_COLUMN_POINT3D = 10,
    YRB_COLUMN_BLOB = 13,
    YRB_COLUMN_LED_CONF_LIST = 25,
    YRB_COLUMN_REGION_GROUP_LIST = 26
} yrb_column_kind_t;

// List entries written into the value area; character fields are NUL-terminated.
typedef struct yrb_stream_type_entry_t {
    uint32_t stream_kind;  // yrb_stream_kind_t mapped from the YRB stream id
    uint32_t second_word;
    char first_name[YRB_PARSER_NAME_SIZE];
    char second_name[YRB_PARSER_NAME_SIZE];
} yrb_stream_type_entry_t;

typedef struct yrb_stream_column_entry_t {
    uint32_t first_word;
    uint32_t second_word;
    uint32_t third_word;
    char first_name[YRB_PARSER_NAME_SIZE];
    char second_name[YRB_PARSER_NAME_SIZE];
} yrb_stream_column_entry_t;

typedef struct yrb_extension_entry_t {
    uint32_t first_word;
    uint32_t second_word;
    char name[YRB_PARSER_NAME_SIZE];
    uint32_t third_word;
} yrb_extension_entry_t;

typedef struct yrb_keyvalue_entry_t {
    uint32_t key;
    char value[YRB_PARSER_KEYVALUE_SIZE];
} yrb_keyvalue_entry_t;

struct yrb_column_t;

// A value record: its type (yrb_value_type_t, or yrb_column_kind_t inside a column) and
// a 512-byte value laid out by type.
typedef struct yrb_value_t {
    uint32_t type;
    union {
        uint32_t u32;  // 1
        int32_t s32;   // 2
        uint64_t u64;  // 3
        int64_t s64;   // 4
        float f32;     // 5
        struct {
            uint32_t count;
            const float* items;
        } floats;         // 6
        const char* str;  // 7
        struct {
            uint32_t count;
            const char* const* items;
        } strings;  // 8
        struct {
            float x, y, z;
        } point3d;  // 10
        struct {
            float x, y;
        } point2d;  // column kind 9
        struct {
            uint64_t length;
            const uint8_t* data;
        } blob;  // 13
        // Every list has this layout; the typed views below name its entries.
        struct {
            uint32_t count;
            const void* items;
        } list;
        struct {
            uint32_t count;
            const yrb_stream_type_entry_t* items;
        } stream_types;  // 14
        struct {
            uint32_t count;
            const yrb_stream_column_entry_t* items;
        } stream_columns;  // 15
        struct {
            uint32_t count;
            const struct yrb_column_t* items;
        } row;  // 16
        struct {
            uint32_t count;
            const yrb_extension_entry_t* items;
        } extensions;  // 20
        struct {
            uint32_t count;
            const yrb_keyvalue_entry_t* items;
        } keyvalues;  // 21, 22
        struct {
            uint32_t count;
            const yrb_u32_pair_t* items;
        } pairs;  // 24
        struct {
            uint32_t count;
            const yrb_led_conf_t* items;
        } led_confs;  // 25
        struct {
            uint32_t count;
            const yrb_region_group_conf_t* items;
        } region_groups;  // column 26
        union {
            uint32_t u32;
            int32_t s32;
            double f64;
            char str[YRB_PARSER_VALUE_SIZE];
        } confkey;            // 18
        yrb_u32_pair_t pair;  // 23
        unsigned char raw[YRB_PARSER_VALUE_SIZE];
    } value;
} yrb_value_t;

// One column of a stream row: its id, then its value record (type = yrb_column_kind_t).
typedef struct yrb_column_t {
    uint32_t id;
    yrb_value_t value;
} yrb_column_t;

typedef struct yrb_package_t {
    uint32_t transaction_id;
    uint32_t kind;               // yrb_package_kind_t
    uint32_t stream_kind;        // yrb_stream_kind_t of stream data, else 0
    uint32_t notification_kind;  // notifications only, else 0
    int32_t value_count;
    yrb_value_t* values;  // in the value area; null when there are none
} yrb_package_t;

typedef struct yrb_parser_t {
    etp_ipq_t queue;
    uint8_t* value_area;
    size_t value_area_size;
    int32_t data_added;
    int32_t packet_pending;
    yrb_parser_log_fn log;
    void* log_user;
} yrb_parser_t;

// Builds the parser in the caller's block (8-byte aligned, at least
// YRB_PARSER_STATE_SIZE bytes). When both allocator functions are given they serve the
// payloads above 1024 bytes; otherwise the heap does.
yrb_parser_error_t yrb_parser_create(yrb_parser_t** out, void* block, size_t size,
                                     yrb_parser_log_fn log, void* log_user, etp_alloc_fn allocate,
                                     etp_free_fn free, void* allocator_user);
yrb_parser_error_t yrb_parser_add_data(yrb_parser_t* parser, const void* bytes, size_t n);
yrb_parser_error_t yrb_parser_parse(yrb_parser_t* parser, yrb_package_t* package);
yrb_parser_error_t yrb_parser_destroy(yrb_parser_t* parser);

yrb_parser_error_t yrb_parser_error_from_protocol_error(uint32_t status);
// Name used in log lines; "Unknown yrb_parser error" for other codes.
const char* yrb_parser_error_name(uint32_t error);
// Size of one item that a value record of this type points to (entries of lists, floats
// of type 6, string pointers of type 8, column records of type 16), 0 for types whose
// records point to nothing of fixed size. For copying replies out of the value area.
size_t yrb_value_item_size(uint32_t type);

#ifdef __cplusplus
}  // extern "C"
#endif

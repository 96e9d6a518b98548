/*
 * Decodes tracker protocol bytes into packages of typed values without allocating the values
 * itself. Bytes enter the queue through yrb_parser_add_data; yrb_parser_parse then takes one
 * complete packet from it, and parse_message sends it by kind to the response, notification or
 * stream decoder. These pull nodes from the queue in wire order and place records and lists in the
 * value area behind the parser state. The area starts over with each message, so a package's
 * values last until the next parse. Callers repeat yrb_parser_parse until it reports
 * YRB_PARSER_ERROR_NEED_MORE_DATA, and add the next chunk then.
 */
#include "yrb/yrb_parser.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

// yrb_parser_create puts the value area exactly YRB_PARSER_STATE_SIZE bytes into the block, so a
// larger state would overlap the decoded values.
static_assert(sizeof(yrb_parser_t) <= YRB_PARSER_STATE_SIZE, "parser state outgrew its block");
// Values are handed out as arrays of this record, so a change of its size changes the stride for
// whoever reads package->values; the build stops rather than let that pass.
static_assert(sizeof(yrb_value_t) == 520, "value record layout");

namespace {

// yrb_parser_error_name indexes this table with the error code, so the order must follow the
// numeric values of the enum. A new code needs its name at the matching place.
const char* const kErrorNames[] = {
    "YRB_PARSER_ERROR_NO_ERROR",
    "YRB_PARSER_ERROR_NEED_MORE_DATA",
    "YRB_PARSER_ERROR_UNKNOWN",
    "YRB_PARSER_ERROR_BUFFER_TOO_SMALL",
    "YRB_PARSER_ERROR_MESSAGE_TOO_BIG",
    "YRB_PARSER_ERROR_PROTOCOL",
    "YRB_PARSER_ERROR_INVALID_PARAMETER",
    "YRB_PARSER_ERROR_PROTOCOL_LEGACY_BAD_FORMAT",
    "YRB_PARSER_ERROR_PROTOCOL_LEGACY_MISSING_UPGRADE",
    "YRB_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION",
    "YRB_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION",
    "YRB_PARSER_ERROR_PROTOCOL_OPERATION_FAILED",
    "YRB_PARSER_ERROR_PROTOCOL_INVALID_PAYLOAD",
    "YRB_PARSER_ERROR_PROTOCOL_UNKNOWN_ID",
    "YRB_PARSER_ERROR_PROTOCOL_UNAUTHORIZED",
    "YRB_PARSER_ERROR_PROTOCOL_EXTENSION_REQUIRED",
    "YRB_PARSER_ERROR_PROTOCOL_INTERNAL_ERROR",
    "YRB_PARSER_ERROR_PROTOCOL_STATE_ERROR",
    "YRB_PARSER_ERROR_PROTOCOL_INVALID_PARAMETER",
    "YRB_PARSER_ERROR_PROTOCOL_OPERATION_ABORTED",
    "YRB_PARSER_ERROR_PROTOCOL_NOT_ENABLED",
    "YRB_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS",
};

using Error = yrb_parser_error_t;
constexpr Error kOk = YRB_PARSER_ERROR_NO_ERROR;
// Covers nodes that fail to decode as well as bad arguments; the log line tells the cases apart by
// line and function.
constexpr Error kUnknown = YRB_PARSER_ERROR_UNKNOWN;
// Here it means that the value area ran out, not the packet queue. More input does not cure it;
// the block given to yrb_parser_create has to be larger.
constexpr Error kTooSmall = YRB_PARSER_ERROR_BUFFER_TOO_SMALL;

// Stays silent when there is no parser or no sink, so callers need not check either. The code is
// printed as eight hex digits, so 2 appears as 00000002.
void log_line(yrb_parser_t* p, int line, const char* name, uint32_t code, const char* function) {
    if (p == nullptr || p->log == nullptr) return;
    char text[256];
    const int n = snprintf(text, sizeof(text), "%s(%i): error \"%s\" (%08x) in function \"%s\"",
                           "yrb_parser", line, name, code, function);
    // snprintf returns the length it wanted to write, and 255 characters plus the terminator just
    // fill the 256 bytes. A negative result is a formatting failure.
    if (n < 1 || n > 255) return;  // a longer line is dropped, not cut
    // The text lives on this stack frame, so a sink that keeps it must copy it before returning.
    p->log(p->log_user, YRB_PARSER_LOG_ERROR, text);
}

// A macro rather than a function, so that __LINE__ gives the line of the failing call.
#define LOG_ERROR(p, error, function) \
    log_line((p), __LINE__, yrb_parser_error_name(error), static_cast<uint32_t>(error), (function))

// Bump allocation in the value area; every item is checked against the end.
struct Area {
    // Offsets are aligned, not addresses, so a returned pointer is no better aligned than this
    // base.
    uint8_t* base;
    size_t size;
    // Offset of the first free byte, alignment gaps included.
    size_t used;

    // Rounds the offset up, then reserves n bytes. With used 13, align 8 and n 20, the item starts
    // at 16 and used becomes 36. A failed take leaves used unchanged, and n of 0 returns the
    // aligned position without reserving anything there.
    void* take(size_t n, size_t align = 8) {
        size_t start = (used + align - 1) / align * align;
        // The start is compared with the size first, so the subtraction cannot wrap, and comparing
        // n with the remainder avoids an overflowing start + n.
        if (start > size || n > size - start) return nullptr;
        used = start + n;
        return base + start;
    }
};

// Copies a string into a fixed field, cut to the field's size less one.
void copy_cut(char* out, size_t size, const char* in) {
    // A null string becomes an empty one. The size must be at least 1, since size - 1 would wrap
    // for 0. With a 64-byte field, a string of 100 bytes keeps its first 63; the cut counts bytes
    // and may split a multibyte character.
    size_t n = in != nullptr ? strlen(in) : 0;
    if (n > size - 1) n = size - 1;
    if (n != 0) memcpy(out, in, n);
    out[n] = '\0';
}

// Working state of one message, passed by reference so that nested readers advance the same queue
// and the same area.
struct Ctx {
    yrb_parser_t* p;
    etp_ipq_t* q;
    Area area;
};

// --- replies and notifications ---------------------------------------------------------

template <typename Entry, typename Node, typename Fill>
Error read_list(Ctx& c, yrb_value_t* v, int (*read)(etp_ipq_t*, Node*), Fill fill) {
    yrb_list_t list;
    if (etp_ipq_read_list(c.q, &list) != 0) return kUnknown;
    // Room for the whole list is taken before the first entry is decoded, which keeps the entries
    // contiguous and lets a list that does not fit end with kTooSmall.
    Entry* entries = static_cast<Entry*>(c.area.take(sizeof(Entry) * list.count));
    if (entries == nullptr) return kTooSmall;
    for (uint32_t i = 0; i < list.count; ++i) {
        Node node;
        // Keeps stack leftovers out of any field the reader does not set, since fill copies from
        // the node into the entry.
        memset(&node, 0, sizeof(node));
        if (read(c.q, &node) != 0) return kUnknown;
        fill(&entries[i], node);
    }
    // Set after the last entry has decoded, so a list that breaks off midway leaves the record's
    // count and pointer at zero.
    v->value.list.count = list.count;
    v->value.list.items = entries;
    return kOk;
}

// Shared by the counted key-value list and the one that runs to the end of the payload, so both
// deliver the same entry layout.
void fill_keyvalue(yrb_keyvalue_entry_t* e, const yrb_keyvaluepair_t& n) {
    e->key = n.key;
    copy_cut(e->value, sizeof(e->value), n.value);
}

// Reads one value of the type that the response definition asks for. The type is stored before the
// read, so it is set even when the read fails; parse_response then withholds the whole array.
Error read_value(Ctx& c, uint32_t type, yrb_value_t* v) {
    v->type = type;
    switch (type) {
        case YRB_VALUE_U32:
            return etp_ipq_read_u32(c.q, &v->value.u32) == 0 ? kOk : kUnknown;
        case YRB_VALUE_S32:
            return etp_ipq_read_s32(c.q, &v->value.s32) == 0 ? kOk : kUnknown;
        case YRB_VALUE_U64:
            return etp_ipq_read_u64(c.q, &v->value.u64) == 0 ? kOk : kUnknown;
        case YRB_VALUE_S64:
            return etp_ipq_read_s64(c.q, &v->value.s64) == 0 ? kOk : kUnknown;
        case YRB_VALUE_FLOAT:
            return etp_ipq_read_f16x16(c.q, &v->value.f32) == 0 ? kOk : kUnknown;
        case YRB_VALUE_FLOAT_VECTOR: {
            // The number of elements is known only after the read, so the maximum is reserved and
            // also passed to the reader as its limit. Slots beyond count stay taken until the
            // message is done.
            float* items = static_cast<float*>(c.area.take(sizeof(float) * YRB_PARSER_MAX_VECTOR));
            if (items == nullptr) return kTooSmall;
            uint32_t count = 0;
            if (etp_ipq_read_f16x16_arr(c.q, items, &count, YRB_PARSER_MAX_VECTOR) != 0)
                return kUnknown;
            v->value.floats.count = count;
            v->value.floats.items = items;
            return kOk;
        }
        case YRB_VALUE_STRING:
            return etp_ipq_read_string(c.q, &v->value.str) == 0 ? kOk : kUnknown;
        case YRB_VALUE_STRING_VECTOR: {
            // Only the pointer slots come from the area; the characters are not copied here,
            // unlike the names in list entries, which copy_cut stores in the entry.
            const char** items =
                static_cast<const char**>(c.area.take(sizeof(const char*) * YRB_PARSER_MAX_VECTOR));
            if (items == nullptr) return kTooSmall;
            uint32_t count = 0;
            if (etp_ipq_read_string_arr(c.q, items, &count, YRB_PARSER_MAX_VECTOR) != 0)
                return kUnknown;
            v->value.strings.count = count;
            v->value.strings.items = items;
            return kOk;
        }
        // These four declared types share one wire form. YRB_VALUE_ROW is decoded as a
        // configuration key when a response definition names it; real rows are built by
        // parse_stream, which sets that type itself.
        case YRB_VALUE_CONFKEY:
        case YRB_VALUE_ROW:
        case YRB_VALUE_CONFKEY_17:
        case YRB_VALUE_CONFKEY_VALUE: {
            yrb_confkey_t key;
            memset(&key, 0, sizeof(key));
            // Replaces the declared type, so readers of the package have one configuration key
            // type to handle.
            v->type = YRB_VALUE_CONFKEY_VALUE;
            if (etp_ipq_read_confkey(c.q, &key) != 0) return kUnknown;
            // The kind picks the member that is filled but is not stored in the record, so the
            // reader must know from the operation which member to use.
            switch (key.value_kind) {
                case YRB_CONFKEY_U32:
                    v->value.confkey.u32 = key.value.u32;
                    return kOk;
                case YRB_CONFKEY_S32:
                    v->value.confkey.s32 = key.value.s32;
                    return kOk;
                case YRB_CONFKEY_F22X42:
                    v->value.confkey.f64 = key.value.f64;
                    return kOk;
                case YRB_CONFKEY_STRING:
                    copy_cut(v->value.confkey.str, sizeof(v->value.confkey.str), key.value.str);
                    return kOk;
                default:
                    return kUnknown;  // a key without a value
            }
        }
        case YRB_VALUE_POINT3D: {
            yrb_point3d_t point;
            if (etp_ipq_read_point3d(c.q, &point) != 0) return kUnknown;
            // Records carry single-precision coordinates, so digits beyond float precision are
            // lost here.
            v->value.point3d.x = static_cast<float>(point.x);
            v->value.point3d.y = static_cast<float>(point.y);
            v->value.point3d.z = static_cast<float>(point.z);
            return kOk;
        }
        case YRB_VALUE_BLOB: {
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            if (etp_ipq_read_blob(c.q, &data, &length) != 0) return kUnknown;
            // The bytes are not copied; the record keeps the pointer obtained from the queue. Use
            // it before the next yrb_parser_parse or yrb_parser_destroy, which release the packet.
            v->value.blob.length = length;
            v->value.blob.data = data;
            return kOk;
        }
        case YRB_VALUE_STREAM_TYPE_LIST:
            return read_list<yrb_stream_type_entry_t, yrb_xds_sttype_t>(
                c, v, etp_ipq_read_xds_sttype,
                [](yrb_stream_type_entry_t* e, const yrb_xds_sttype_t& n) {
                    // The entry receives the mapped kind; the numeric stream id is not kept.
                    e->stream_kind = yrb_stream_kind_from_id(n.stream_id);
                    e->second_word = n.second_word;
                    copy_cut(e->first_name, sizeof(e->first_name), n.first_name);
                    copy_cut(e->second_name, sizeof(e->second_name), n.second_name);
                });
        case YRB_VALUE_STREAM_COLUMN_LIST:
            return read_list<yrb_stream_column_entry_t, yrb_xds_stcol_t>(
                c, v, etp_ipq_read_xds_stcol,
                [](yrb_stream_column_entry_t* e, const yrb_xds_stcol_t& n) {
                    e->first_word = n.first_word;
                    e->second_word = n.second_word;
                    e->third_word = n.third_word;
                    copy_cut(e->first_name, sizeof(e->first_name), n.first_name);
                    copy_cut(e->second_name, sizeof(e->second_name), n.second_name);
                });
        case YRB_VALUE_EXTENSION_LIST:
            return read_list<yrb_extension_entry_t, yrb_extension_t>(
                c, v, etp_ipq_read_extension,
                [](yrb_extension_entry_t* e, const yrb_extension_t& n) {
                    e->first_word = n.first_word;
                    e->second_word = n.second_word;
                    copy_cut(e->name, sizeof(e->name), n.name);
                    e->third_word = n.third_word;
                });
        case YRB_VALUE_KEYVALUE_PAIRS: {
            // Key-value nodes run to the end of the payload; the first node that does not
            // decode ends the list.
            yrb_keyvalue_entry_t* first = static_cast<yrb_keyvalue_entry_t*>(c.area.take(
                0, alignof(yrb_keyvalue_entry_t) > 8 ? alignof(yrb_keyvalue_entry_t) : 8));
            // Asks for room for one entry before looking at the payload, so even an empty list
            // ends with kTooSmall when the area is nearly full.
            if (first == nullptr || c.area.size - c.area.used < sizeof(yrb_keyvalue_entry_t))
                return kTooSmall;
            uint32_t count = 0;
            while (etp_ipq_readable(c.q) > 0) {
                yrb_keyvalue_entry_t* e = static_cast<yrb_keyvalue_entry_t*>(
                    c.area.take(sizeof(yrb_keyvalue_entry_t), alignof(yrb_keyvalue_entry_t)));
                // The size of a type is a multiple of its alignment, and nothing else is taken
                // during the loop, so the entries lie without gaps from first onwards and can be
                // indexed as an array.
                if (e == nullptr) return kTooSmall;
                yrb_keyvaluepair_t node;
                memset(&node, 0, sizeof(node));
                if (etp_ipq_read_keyvaluepair(c.q, &node) != 0) {
                    // Gives back the slot taken for the node that did not decode. The pairs read
                    // so far are still delivered and the value counts as a success.
                    c.area.used -= sizeof(yrb_keyvalue_entry_t);
                    break;
                }
                fill_keyvalue(e, node);
                ++count;
            }
            v->value.keyvalues.count = count;
            v->value.keyvalues.items = first;
            return kOk;
        }
        case YRB_VALUE_KEYVALUE_LIST:
            // Here the count comes first, so a node that fails to decode fails the value, unlike
            // YRB_VALUE_KEYVALUE_PAIRS, which keeps what it has.
            return read_list<yrb_keyvalue_entry_t, yrb_keyvaluepair_t>(
                c, v, etp_ipq_read_keyvaluepair, fill_keyvalue);
        case YRB_VALUE_U32_PAIR:
            return etp_ipq_read_u32_pair(c.q, &v->value.pair) == 0 ? kOk : kUnknown;
        case YRB_VALUE_U32_PAIR_LIST:
            return read_list<yrb_u32_pair_t, yrb_u32_pair_t>(
                c, v, etp_ipq_read_u32_pair,
                [](yrb_u32_pair_t* e, const yrb_u32_pair_t& n) { *e = n; });
        case YRB_VALUE_LED_CONF_LIST:
            return read_list<yrb_led_conf_t, yrb_led_conf_t>(
                c, v, etp_ipq_read_led_conf,
                [](yrb_led_conf_t* e, const yrb_led_conf_t& n) { *e = n; });
        default:
            return kUnknown;
    }
}

// Looks up the value types of the operation and decodes them by position: for a definition of a
// u32 followed by a string, values[0] takes the first node and values[1] the second.
// parse_notification uses it too, with the notification's operation code.
Error parse_response(Ctx& c, uint32_t operation, yrb_package_t* package) {
    yrb_response_definition_t def;
    yrb_response_definition(operation, &def);
    // An operation without values succeeds; yrb_parser_parse has already zeroed the package, so it
    // shows no values.
    if (def.count <= 0) return kOk;
    const uint32_t count = static_cast<uint32_t>(def.count);
    // The records are taken first, as one array; vectors and lists that they point to follow
    // behind them in the area.
    yrb_value_t* values = static_cast<yrb_value_t*>(c.area.take(sizeof(yrb_value_t) * count));
    if (values == nullptr) {
        LOG_ERROR(c.p, kTooSmall, "parse_response");
        return kTooSmall;
    }
    // The area still holds bytes of earlier messages, and a reader fills only the members that
    // belong to its type.
    memset(values, 0, sizeof(yrb_value_t) * count);
    for (uint32_t i = 0; i < count; ++i) {
        const Error rc = read_value(c, def.types[i], &values[i]);
        if (rc != kOk) {
            LOG_ERROR(c.p, rc, "parse_response");
            // The records decoded so far are dropped, because the package receives the array only
            // after the last value succeeds.
            return rc;
        }
    }
    package->values = values;
    package->value_count = def.count;
    return kOk;
}

// --- stream rows ----------------------------------------------------------------------

enum class Enc {
    // The column is consumed from the queue but delivered as YRB_COLUMN_NONE.
    Skip,
    S64,
    U32,
    S32,
    F16,
    Point2d,
    Point3d,
    // Uses another queue reader than Point3d, but both are delivered as YRB_COLUMN_POINT3D.
    Point3dF,
    Blob,
    CleanIrFlag,
    RegionList,
    LedList
};

// The name serves only as the function label in log lines.
struct StreamInfo {
    uint32_t id;
    const char* name;
};

// A stream id not listed here is refused before its row is read. A new stream needs an entry here
// and a case in column_encoding; without the case its columns would all be skipped.
const StreamInfo kStreams[] = {
    {1280, "parse_gazedata"},
    {1281, "parse_image"},
    {1282, "parse_clean_ir"},
    {1284, "parse_presence"},
    {1285, "parse_wearable"},
    {1286, "parse_diagnostics_image"},
    {1287, "parse_digital_syncport_data"},
    {1288, "parse_image_collection"},
    {6000, "parse_custom_binary"},
};

bool in(uint32_t v, std::initializer_list<uint32_t> set) {
    for (uint32_t s : set)
        if (s == v) return true;
    return false;
}

// Column ids have meaning only within their stream: column 2 is a 3D point in stream 1280 but an
// s32 in stream 1284. Unlisted columns map to Skip, so a row with additional columns still
// decodes.
Enc column_encoding(uint32_t stream, uint32_t column) {
    switch (stream) {
        case 1280:
            if (column == 1) return Enc::S64;
            if (in(column, {2, 3, 4, 8, 9, 10, 23, 24, 100, 102, 104, 106})) return Enc::Point3d;
            if (in(column, {5, 11, 28})) return Enc::Point2d;
            if (in(column, {6, 12})) return Enc::F16;
            if (in(column, {7, 13, 14, 17, 20, 21, 22, 27, 103, 107})) return Enc::U32;
            return Enc::Skip;
        case 1281:
        case 1282:
            if (column == 1) return Enc::S64;
            if (in(column, {2, 3, 4})) return Enc::U32;
            if (column == 5) return Enc::Blob;
            // Streams 1281 and 1282 share columns 1 to 5; column 6 of stream 1281 falls through to
            // Skip.
            if (stream == 1282 && column == 6) return Enc::CleanIrFlag;
            return Enc::Skip;
        case 1284:
            if (column == 1) return Enc::S64;
            if (column == 2) return Enc::S32;
            return Enc::Skip;
        case 1285:
            if (column == 1) return Enc::S64;
            if (in(column, {2, 4, 8, 10, 18, 20})) return Enc::Point3dF;
            if (in(column, {3, 5, 9, 11, 14, 15, 19, 21})) return Enc::U32;
            if (in(column, {6, 7, 12, 13})) return Enc::F16;
            if (in(column, {16, 17})) return Enc::Point2d;
            return Enc::Skip;
        case 1286:
            if (column == 1) return Enc::S64;
            if (column >= 2 && column <= 6) return Enc::U32;
            if (column == 7) return Enc::Blob;
            return Enc::Skip;
        case 1287:
            if (column == 1) return Enc::S64;
            if (column == 2 || column == 3) return Enc::U32;
            return Enc::Skip;
        case 1288:
            if (column == 1) return Enc::S64;
            // The ranges leave out 8, the region list, and end before 14 and 15, the LED list and
            // the blob.
            if ((column >= 2 && column <= 7) || (column >= 9 && column <= 13)) return Enc::U32;
            if (column == 8) return Enc::RegionList;
            if (column == 14) return Enc::LedList;
            if (column == 15) return Enc::Blob;
            return Enc::Skip;
        case 6000:
            return column == 1 ? Enc::Blob : Enc::Skip;
        default:
            return Enc::Skip;
    }
}

template <typename Entry>
Error read_column_list(Ctx& c, yrb_value_t* v, int (*read)(etp_ipq_t*, Entry*)) {
    yrb_list_t list;
    if (etp_ipq_read_list(c.q, &list) != 0) return kUnknown;
    // The delivered entry is the wire node itself, so the reader writes straight into the array
    // and no fill step is needed as in read_list.
    Entry* entries = static_cast<Entry*>(c.area.take(sizeof(Entry) * list.count));
    if (entries == nullptr) return kTooSmall;
    for (uint32_t i = 0; i < list.count; ++i)
        if (read(c.q, &entries[i]) != 0) return kUnknown;
    v->value.list.count = list.count;
    v->value.list.items = entries;
    return kOk;
}

// Every encoding must consume exactly the one value behind the column id, or the next id would be
// read from the wrong place. The delivered type is set before the read.
Error read_column(Ctx& c, Enc enc, yrb_value_t* v) {
    switch (enc) {
        case Enc::Skip:
            v->type = YRB_COLUMN_NONE;
            return etp_ipq_skip_next(c.q) == 0 ? kOk : kUnknown;
        case Enc::S64:
            v->type = YRB_COLUMN_S64;
            return etp_ipq_read_s64(c.q, &v->value.s64) == 0 ? kOk : kUnknown;
        case Enc::U32:
            v->type = YRB_COLUMN_U32;
            return etp_ipq_read_u32(c.q, &v->value.u32) == 0 ? kOk : kUnknown;
        case Enc::S32:
            v->type = YRB_COLUMN_S32;
            return etp_ipq_read_s32(c.q, &v->value.s32) == 0 ? kOk : kUnknown;
        case Enc::F16:
            v->type = YRB_COLUMN_FLOAT;
            return etp_ipq_read_f16x16(c.q, &v->value.f32) == 0 ? kOk : kUnknown;
        case Enc::Point2d: {
            yrb_point2d_t p;
            v->type = YRB_COLUMN_POINT2D;
            if (etp_ipq_read_point2d(c.q, &p) != 0) return kUnknown;
            v->value.point2d.x = static_cast<float>(p.x);
            v->value.point2d.y = static_cast<float>(p.y);
            return kOk;
        }
        case Enc::Point3d: {
            yrb_point3d_t p;
            v->type = YRB_COLUMN_POINT3D;
            if (etp_ipq_read_point3d(c.q, &p) != 0) return kUnknown;
            v->value.point3d.x = static_cast<float>(p.x);
            v->value.point3d.y = static_cast<float>(p.y);
            v->value.point3d.z = static_cast<float>(p.z);
            return kOk;
        }
        case Enc::Point3dF: {
            yrb_point3d_f_t p;
            v->type = YRB_COLUMN_POINT3D;
            if (etp_ipq_read_point3d_f(c.q, &p) != 0) return kUnknown;
            v->value.point3d.x = p.x;
            v->value.point3d.y = p.y;
            v->value.point3d.z = p.z;
            return kOk;
        }
        case Enc::Blob: {
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            v->type = YRB_COLUMN_BLOB;
            if (etp_ipq_read_blob(c.q, &data, &length) != 0) return kUnknown;
            v->value.blob.length = length;
            v->value.blob.data = data;
            return kOk;
        }
        case Enc::CleanIrFlag:
            // The device's value of this column carries no meaning for us; it always reads 1.
            v->type = YRB_COLUMN_S32;
            v->value.s32 = 1;
            // The value is fixed, but the node still has to be passed over to reach the next
            // column.
            return etp_ipq_skip_next(c.q) == 0 ? kOk : kUnknown;
        case Enc::RegionList:
            v->type = YRB_COLUMN_REGION_GROUP_LIST;
            return read_column_list<yrb_region_group_conf_t>(c, v, etp_ipq_read_region_group_conf);
        case Enc::LedList:
            v->type = YRB_COLUMN_LED_CONF_LIST;
            return read_column_list<yrb_led_conf_t>(c, v, etp_ipq_read_led_conf);
    }
    // Reached only by a value outside the enumerators, since each of them returns from the switch.
    return kUnknown;
}

// A row is a column count followed by that many pairs of column id and value. It is delivered as a
// single record of type YRB_VALUE_ROW whose items are the columns, in wire order.
Error parse_stream(Ctx& c, uint32_t stream_id, yrb_package_t* package) {
    const StreamInfo* info = nullptr;
    for (const StreamInfo& s : kStreams)
        if (s.id == stream_id) info = &s;
    if (info == nullptr) {
        LOG_ERROR(c.p, kUnknown, "parse_subscription");
        return kUnknown;
    }
    uint32_t columns = 0;
    if (etp_ipq_read_xds_row(c.q, &columns) != 0) {
        LOG_ERROR(c.p, kUnknown, info->name);
        return kUnknown;
    }
    yrb_value_t* record = static_cast<yrb_value_t*>(c.area.take(sizeof(yrb_value_t)));
    yrb_column_t* cols =
        record == nullptr ? nullptr
                          : static_cast<yrb_column_t*>(c.area.take(sizeof(yrb_column_t) * columns));
    // A row without columns is accepted; its count of 0 tells the reader not to touch the items.
    if (record == nullptr || (cols == nullptr && columns != 0)) {
        LOG_ERROR(c.p, kTooSmall, info->name);
        return kTooSmall;
    }
    memset(record, 0, sizeof(*record));
    if (columns != 0) memset(cols, 0, sizeof(yrb_column_t) * columns);
    record->type = YRB_VALUE_ROW;
    record->value.row.count = columns;
    record->value.row.items = cols;
    for (uint32_t i = 0; i < columns; ++i) {
        Error rc = etp_ipq_read_xds_column(c.q, &cols[i].id) == 0 ? kOk : kUnknown;
        // The id has to be read first because it selects the decoder. In stream 1284, id 2 gives
        // Enc::S32, so the value arrives as YRB_COLUMN_S32.
        if (rc == kOk) rc = read_column(c, column_encoding(stream_id, cols[i].id), &cols[i].value);
        if (rc != kOk) {
            LOG_ERROR(c.p, rc, info->name);
            // One bad column discards the row, since the record is attached to the package only
            // after the loop.
            return rc;
        }
    }
    package->values = record;
    package->value_count = 1;
    return kOk;
}

// --- notifications --------------------------------------------------------------------

struct NotificationRow {
    uint32_t operation;
    uint32_t kind;
    // True when the payload is decoded through the response definition of the same operation code;
    // otherwise the payload is left unread.
    bool values;
};

// Kinds are written out because they do not follow the operation codes: 1680 gives 16 while 3110
// gives 15, and 3 is not used.
const NotificationRow kNotifications[] = {
    {1040, 1, false}, {1050, 2, false},  {1240, 4, true},   {1250, 5, true},   {1260, 6, true},
    {1270, 7, true},  {1271, 8, false},  {1272, 9, false},  {1410, 10, false}, {1450, 11, true},
    {1640, 12, true}, {3020, 13, false}, {3030, 14, false}, {3110, 15, true},  {1680, 16, true},
    {3220, 17, true}, {3180, 18, true},  {3200, 19, true},  {3210, 20, true},  {3330, 21, true},
};

// Operation 1240 yields kind 4 and its decoded values, 1050 yields kind 2 alone. An unlisted
// operation is no error: it is delivered as kind 0 without values.
Error parse_notification(Ctx& c, uint32_t operation, yrb_package_t* package) {
    for (const NotificationRow& row : kNotifications) {
        if (row.operation != operation) continue;
        package->notification_kind = row.kind;
        return row.values ? parse_response(c, operation, package) : kOk;
    }
    package->notification_kind = 0;
    return kOk;
}

uint32_t kind_from_letter(uint32_t letter) {
    switch (letter) {
        case 'Q':
            return YRB_PACKAGE_REQUEST;
        case 'R':
            return YRB_PACKAGE_RESPONSE;
        case 'S':
            return YRB_PACKAGE_STREAM;
        case 'L':
            return YRB_PACKAGE_L;
        case 'C':
            return YRB_PACKAGE_C;
        case 'N':
            return YRB_PACKAGE_NOTIFICATION;
        default:
            return YRB_PACKAGE_UNKNOWN;
    }
}

// The id and the kind are filled in before anything can fail, so the caller can match even a
// refused packet to its request.
Error parse_message(yrb_parser_t* p, yrb_package_t* package) {
    const etp_header_t* h = etp_ipq_header(&p->queue);
    package->transaction_id = h->transaction_id;
    package->kind = kind_from_letter(h->type);
    package->stream_kind = 0;
    // A nonzero status ends the message before its payload is looked at. The raw status is logged
    // as well as the mapped error because several statuses share one error.
    if (h->status != 0) {
        log_line(p, __LINE__, "YRB protocol error", h->status, "parse_message");
        const Error mapped = yrb_parser_error_from_protocol_error(h->status);
        LOG_ERROR(p, mapped, "parse_message");
        return mapped;
    }
    // The area begins at offset 0 for each message, so values of the previous package are
    // overwritten from here on.
    Ctx c{p, &p->queue, Area{p->value_area, p->value_area_size, 0}};
    switch (package->kind) {
        case YRB_PACKAGE_STREAM:
            package->stream_kind = yrb_stream_kind_from_id(h->operation);
            return parse_stream(c, h->operation, package);
        case YRB_PACKAGE_NOTIFICATION:
            return parse_notification(c, h->operation, package);
        case YRB_PACKAGE_RESPONSE:
            return parse_response(c, h->operation, package);
        // Requests and the L and C kinds are recognized by kind_from_letter but have no decoder,
        // so they end here together with unknown letters.
        default:
            LOG_ERROR(p, kUnknown, "parse_message");
            return kUnknown;
    }
}

}  // namespace

// Returns a string of static lifetime and never null, whatever the code.
const char* yrb_parser_error_name(uint32_t error) {
    if (error < sizeof(kErrorNames) / sizeof(kErrorNames[0])) return kErrorNames[error];
    return "Unknown yrb_parser error";
}

yrb_parser_error_t yrb_parser_error_from_protocol_error(uint32_t status) {
    if (status == 0) return kOk;
    if (status == 0x20000402u) return YRB_PARSER_ERROR_PROTOCOL_LEGACY_BAD_FORMAT;
    if (status == 0x2000040Au) return YRB_PARSER_ERROR_PROTOCOL_LEGACY_MISSING_UPGRADE;
    if (status == 0x20000407u) return YRB_PARSER_ERROR_PROTOCOL_OPERATION_FAILED;
    // The ten statuses map by offset, so the ten errors from UNKNOWN_OPERATION to
    // INVALID_PARAMETER must stay consecutive in the enum. For example, 0x20000503 is offset 3,
    // which is INVALID_PAYLOAD in the order of kErrorNames.
    if (status >= 0x20000500u && status <= 0x20000509u)
        return static_cast<Error>(YRB_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION +
                                  (status - 0x20000500u));
    if (status == 0x20000510u) return YRB_PARSER_ERROR_PROTOCOL_OPERATION_ABORTED;
    // Four statuses fold into one error, the same one that 0x20000407 gives.
    if (status >= 0x20000511u && status <= 0x20000514u)
        return YRB_PARSER_ERROR_PROTOCOL_OPERATION_FAILED;
    if (status == 0x20000515u) return YRB_PARSER_ERROR_PROTOCOL_NOT_ENABLED;
    if (status == 0x20000516u) return YRB_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS;
    return kUnknown;
}

// Stride for walking the items of a value, or 0 when the type has no item array; a blob also gives
// 0. The sizes must match the entry types that read_value and parse_stream place in the area.
size_t yrb_value_item_size(uint32_t type) {
    switch (type) {
        case YRB_VALUE_FLOAT_VECTOR:
            return sizeof(float);
        case YRB_VALUE_STRING_VECTOR:
            return sizeof(const char*);
        case YRB_VALUE_STREAM_TYPE_LIST:
            return sizeof(yrb_stream_type_entry_t);
        case YRB_VALUE_STREAM_COLUMN_LIST:
            return sizeof(yrb_stream_column_entry_t);
        case YRB_VALUE_ROW:
            return sizeof(yrb_column_t);
        case YRB_VALUE_EXTENSION_LIST:
            return sizeof(yrb_extension_entry_t);
        case YRB_VALUE_KEYVALUE_PAIRS:
        case YRB_VALUE_KEYVALUE_LIST:
            return sizeof(yrb_keyvalue_entry_t);
        case YRB_VALUE_U32_PAIR_LIST:
            return sizeof(yrb_u32_pair_t);
        case YRB_VALUE_LED_CONF_LIST:
            return sizeof(yrb_led_conf_t);
        default:
            return 0;
    }
}

// Builds the parser inside the caller's block: state first, value area behind it. The block must
// be aligned for the state and hold at least YRB_PARSER_STATE_SIZE bytes; at exactly that size
// creation succeeds, but the value area is empty. *out is written only on success.
yrb_parser_error_t yrb_parser_create(yrb_parser_t** out, void* block, size_t size,
                                     yrb_parser_log_fn log, void* log_user, etp_alloc_fn allocate,
                                     etp_free_fn free, void* allocator_user) {
    if (out == nullptr || block == nullptr || size < YRB_PARSER_STATE_SIZE ||
        reinterpret_cast<uintptr_t>(block) % alignof(yrb_parser_t) != 0) {
        // No parser exists yet: report through the given sink directly.
        yrb_parser_t scratch;
        // log_line reads just these two fields, so the rest of the scratch parser can stay unset.
        scratch.log = log;
        scratch.log_user = log_user;
        LOG_ERROR(&scratch, kUnknown, "yrb_parser_create");
        return kUnknown;
    }
    yrb_parser_t* p = static_cast<yrb_parser_t*>(block);
    memset(p, 0, sizeof(*p));
    p->log = log;
    p->log_user = log_user;
    etp_ipq_init(&p->queue, YRB_PARSER_MAX_PAYLOAD);
    // The allocator is installed only when both functions are given; one without the other is
    // ignored and creation goes on.
    if (allocate != nullptr && free != nullptr &&
        etp_ipq_set_allocator(&p->queue, allocate, free, allocator_user) != 0) {
        LOG_ERROR(p, kUnknown, "yrb_parser_create");
        return kUnknown;
    }
    p->value_area = static_cast<uint8_t*>(block) + YRB_PARSER_STATE_SIZE;
    p->value_area_size = size - YRB_PARSER_STATE_SIZE;
    *out = p;
    return kOk;
}

// Accepts one chunk at a time: after a success, further calls are refused until yrb_parser_parse
// has reported that it needs more data.
yrb_parser_error_t yrb_parser_add_data(yrb_parser_t* p, const void* bytes, size_t n) {
    if (p == nullptr) return kUnknown;
    // The queue takes a 32-bit length, so a larger n is refused instead of being truncated by the
    // cast below.
    if (bytes == nullptr || n == 0 || n > UINT32_MAX || p->data_added) {
        LOG_ERROR(p, kUnknown, "yrb_parser_add_data");
        return kUnknown;
    }
    etp_ipq_append(&p->queue, bytes, static_cast<uint32_t>(n));
    p->data_added = 1;
    return kOk;
}

// Delivers at most one packet per call, so a chunk holding several packets takes several calls.
yrb_parser_error_t yrb_parser_parse(yrb_parser_t* p, yrb_package_t* package) {
    if (p == nullptr) return kUnknown;
    if (package == nullptr) {
        LOG_ERROR(p, kUnknown, "yrb_parser_parse");
        return kUnknown;
    }
    memset(package, 0, sizeof(*package));
    // The previous packet is released only now, because its package may still point into the
    // queue's memory while the caller reads it.
    if (p->packet_pending) {
        etp_ipq_release(&p->queue);
        p->packet_pending = 0;
    }
    const int rc = etp_ipq_process(&p->queue);
    if (rc == ETP_IPQ_NEED_DATA) {
        // The only exit of this method that lets yrb_parser_add_data accept another chunk.
        p->data_added = 0;
        p->packet_pending = 0;
        return YRB_PARSER_ERROR_NEED_MORE_DATA;
    }
    if (rc != ETP_IPQ_COMPLETE) {
        etp_ipq_release(&p->queue);  // a malformed payload may still hold a block
        LOG_ERROR(p, kUnknown, "yrb_parser_parse");
        return kUnknown;
    }
    // Set before decoding, so a packet that parse_message refuses is also released by the next
    // call and parsing can go on behind it.
    p->packet_pending = 1;
    const Error result = parse_message(p, package);
    if (result != kOk) {
        // A refused packet delivers its id and kind but never values.
        package->value_count = 0;
        package->values = nullptr;
        LOG_ERROR(p, result, "yrb_parser_parse");
    }
    return result;
}

// Releases what the queue holds and clears the flags. The block belongs to the caller and is not
// freed here; pointers from the last package must no longer be used.
yrb_parser_error_t yrb_parser_destroy(yrb_parser_t* p) {
    if (p == nullptr) return kUnknown;
    etp_ipq_release(&p->queue);
    p->packet_pending = 0;
    p->data_added = 0;
    return kOk;
}

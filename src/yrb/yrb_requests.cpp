/*
 * Builds request packets in a caller's buffer and describes the values expected in the replies.
 * The public builders pass an operation code and their arguments, directly or through small
 * helpers, to one template that writes the fields, then the header, and returns the total packet
 * size, or 0 on failure. Where a builder takes a definition, the template fills it from the reply
 * table, which can also be searched directly by operation code. A second table translates between
 * stream kinds and the stream ids used on the wire.
 */
#include "yrb/yrb_requests.h"

#include <string.h>

#include "yrb/yrb_packet.h"

namespace {

// One reply layout. The id and type at the same index belong to the same value: in row 2110, id 35
// is a U32, 36 and 37 are floats, and 38 and 39 are 3D points. Ids may repeat within a row, as in
// 1400, where eight points share id 6.
struct Row {
    uint32_t operation;
    // Must match the number of entries listed in ids and types; the slots after them are
    // zero-filled by the initializer.
    int32_t count;
    uint32_t ids[YRB_DEFINITION_MAX_VALUES];
    uint32_t types[YRB_DEFINITION_MAX_VALUES];
};

constexpr uint32_t P3 = YRB_VALUE_POINT3D;

// The only description of reply payloads; notifications with the same code use it too.
const Row kRows[] = {
    {1000, 1, {0}, {YRB_VALUE_U32}},
    {1032, 1, {52}, {YRB_VALUE_U32}},
    {1071, 1, {52}, {YRB_VALUE_U32}},
    {1100, 1, {2}, {YRB_VALUE_BLOB}},
    {1200, 1, {3}, {YRB_VALUE_STREAM_TYPE_LIST}},
    {1210, 1, {4}, {YRB_VALUE_STREAM_COLUMN_LIST}},
    {1310, 1, {32}, {YRB_VALUE_CONFKEY_VALUE}},
    {1330, 1, {45}, {YRB_VALUE_KEYVALUE_PAIRS}},
    {1350, 1, {51}, {YRB_VALUE_KEYVALUE_LIST}},
    {1400, 8, {6, 6, 6, 6, 6, 6, 6, 6}, {P3, P3, P3, P3, P3, P3, P3, P3}},
    {1420,
     4,
     {7, 8, 9, 10},
     {YRB_VALUE_STRING, YRB_VALUE_STRING, YRB_VALUE_STRING, YRB_VALUE_STRING}},
    {1430, 3, {14, 15, 16}, {P3, P3, P3}},
    {1450, 3, {14, 15, 16}, {P3, P3, P3}},
    {1460, 1, {17}, {YRB_VALUE_U32}},
    {1480, 2, {19, 20}, {P3, P3}},
    {1485, 1, {21}, {YRB_VALUE_U32}},
    {1490, 1, {46}, {YRB_VALUE_KEYVALUE_PAIRS}},
    {1510, 1, {41}, {YRB_VALUE_BLOB}},
    {1610, 1, {23}, {YRB_VALUE_FLOAT}},
    {1630, 1, {24}, {YRB_VALUE_FLOAT_VECTOR}},
    {1640, 1, {23}, {YRB_VALUE_FLOAT}},
    {1650, 1, {47}, {YRB_VALUE_U32_PAIR}},
    {1670, 1, {48}, {YRB_VALUE_U32_PAIR_LIST}},
    {1680, 1, {47}, {YRB_VALUE_U32_PAIR}},
    {1700, 1, {25}, {YRB_VALUE_STRING}},
    {1810, 1, {26}, {YRB_VALUE_EXTENSION_LIST}},
    {1820, 1, {27}, {YRB_VALUE_EXTENSION_LIST}},
    {1920, 1, {40}, {YRB_VALUE_U32}},
    {2010, 1, {34}, {YRB_VALUE_STRING}},
    {2030, 1, {33}, {YRB_VALUE_STRING_VECTOR}},
    {2110, 5, {35, 36, 37, 38, 39}, {YRB_VALUE_U32, YRB_VALUE_FLOAT, YRB_VALUE_FLOAT, P3, P3}},
    {3060, 1, {42}, {YRB_VALUE_STRING_VECTOR}},
    {3080, 2, {43, 44}, {YRB_VALUE_STRING, YRB_VALUE_BLOB}},
    {3110, 1, {31}, {YRB_VALUE_U32}},
    {3170, 1, {50}, {YRB_VALUE_U32}},
    {3180, 1, {50}, {YRB_VALUE_U32}},
    {3200, 1, {53}, {YRB_VALUE_STRING}},
    {3210, 1, {54}, {YRB_VALUE_STRING}},
    {3220, 1, {49}, {YRB_VALUE_U32}},
    {3300, 1, {55}, {YRB_VALUE_STRING}},
    {3320, 1, {56}, {YRB_VALUE_STRING_VECTOR}},
    {3330, 1, {55}, {YRB_VALUE_STRING}},
    {5000, 1, {22}, {YRB_VALUE_BLOB}},
};

// The index is the stream kind and the entry is its wire id, so position matters and the ids are
// not in ascending order: kind 7 is 1290, kind 8 is 6000 and kind 9 is 1286. Entry 0 stands for no
// stream.
const uint32_t kStreamIds[] = {0, 1280, 1281, 1282, 1283, 1284, 1285, 1290, 6000, 1286, 1287, 1288};

// The request pattern: open the queue, append the fields, then the header.
template <typename Fields>
size_t build(uint32_t tid, uint32_t operation, void* buffer, size_t size, yrb_def_t* definition,
             Fields fields) {
    // Each step returns 0 to the caller on failure. That cannot be mistaken for success, because a
    // finished packet is at least ETP_HEADER_SIZE bytes long. A failed build may leave the buffer
    // partly written, and does not touch the definition.
    etp_opq_t q;
    // The queue counts in 32 bits. A plain cast would wrap, turning a size of 2^32 + 10 into 10;
    // clamping keeps the capacity no larger than the real buffer.
    const uint32_t capacity = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    if (etp_opq_init(&q, buffer, capacity) != 0) return 0;
    if (fields(&q) != 0) return 0;
    uint32_t payload = 0;
    if (etp_opq_payload_len(&q, &payload) != 0) return 0;
    // The header carries the payload length, which is known only after the fields are written,
    // hence the header comes last. The two zeros are the reserved and status words.
    const etp_header_t header = {ETP_TYPE_REQUEST, tid, 0, operation, 0, payload};
    if (etp_opq_write_header(&q, &header) != 0) return 0;
    // The lookup result is ignored on purpose of the call's contract: an operation without a row
    // leaves a zeroed definition with count 0, and the request is still good.
    if (definition != nullptr) yrb_response_definition(operation, definition);
    return ETP_HEADER_SIZE + static_cast<size_t>(payload);
}

// For requests without arguments. The payload length is still taken from the queue and not assumed
// to be 0.
size_t build_empty(uint32_t tid, uint32_t operation, void* buffer, size_t size,
                   yrb_def_t* definition = nullptr) {
    return build(tid, operation, buffer, size, definition, [](etp_opq_t*) { return 0; });
}

// The lambda captures by reference, which works because build runs it before returning.
size_t build_u32(uint32_t tid, uint32_t operation, uint32_t value, void* buffer, size_t size,
                 yrb_def_t* definition = nullptr) {
    return build(tid, operation, buffer, size, definition,
                 [&](etp_opq_t* q) { return etp_opq_write_u32(q, value); });
}

size_t build_string(uint32_t tid, uint32_t operation, const char* value, void* buffer, size_t size,
                    yrb_def_t* definition = nullptr) {
    // Refused before the buffer is touched.
    if (value == nullptr) return 0;
    return build(tid, operation, buffer, size, definition,
                 [&](etp_opq_t* q) { return etp_opq_write_string(q, value); });
}

size_t build_blob(uint32_t tid, uint32_t operation, const void* data, uint32_t length, void* buffer,
                  size_t size, yrb_def_t* definition = nullptr) {
    // A null pointer would announce bytes that never follow.
    if (data == nullptr && length != 0) return 0;
    // Gives an empty blob a non-null address. The length is 0 in that case, so this byte is not
    // part of the message.
    static const uint8_t kNone = 0;
    const void* bytes = data != nullptr ? data : &kNone;
    return build(tid, operation, buffer, size, definition,
                 [&](etp_opq_t* q) { return etp_opq_write_blob(q, bytes, length); });
}

// Writes x, y, then z only when dims is 3, then eye. Two-dimensional callers pass z as 0 and it
// does not reach the wire.
size_t build_point(uint32_t tid, uint32_t operation, int dims, float x, float y, float z,
                   uint32_t eye, void* buffer, size_t size, yrb_def_t* definition = nullptr) {
    return build(tid, operation, buffer, size, definition, [&](etp_opq_t* q) {
        int rc = etp_opq_write_f22x42(q, static_cast<double>(x));
        // OR-ing the results keeps a failure from being lost: once rc is non-zero, later successes
        // cannot clear it, and build then returns 0.
        rc |= etp_opq_write_f22x42(q, static_cast<double>(y));
        if (dims == 3) rc |= etp_opq_write_f22x42(q, static_cast<double>(z));
        rc |= etp_opq_write_u32(q, eye);
        return rc;
    });
}

// Reads three consecutive floats from p and sends them as one point structure, unlike build_point,
// which writes separate numbers.
int write_point(etp_opq_t* q, const float* p) {
    if (p == nullptr) return -1;
    const yrb_point3d_t point = {p[0], p[1], p[2]};
    return etp_opq_write_point3d(q, &point);
}

}  // namespace

int yrb_response_definition(uint32_t operation, yrb_response_definition_t* out) {
    if (out == nullptr) return -1;
    // Cleared before the search, so an unknown operation returns -1 and leaves count 0 instead of
    // old contents.
    memset(out, 0, sizeof(*out));
    // The first matching row wins, so a second row with the same operation would have no effect.
    for (const Row& row : kRows) {
        if (row.operation != operation) continue;
        out->count = row.count;
        // Copies the full arrays, unused zero slots included. The size comes from the destination,
        // so the arrays in Row must not be shorter than those in the definition.
        memcpy(out->ids, row.ids, sizeof(out->ids));
        memcpy(out->types, row.types, sizeof(out->types));
        return 0;
    }
    return -1;
}

// A kind beyond the table gives 0, the same as kind 0.
uint32_t yrb_stream_id_from_kind(uint32_t kind) {
    return kind < sizeof(kStreamIds) / sizeof(kStreamIds[0]) ? kStreamIds[kind] : 0;
}

uint32_t yrb_stream_kind_from_id(uint32_t stream_id) {
    // Starts at 1 so that id 0 gives YRB_STREAM_NONE through the fallthrough. For example, id 6000
    // gives 8, and an id not in the table gives YRB_STREAM_NONE.
    for (uint32_t kind = 1; kind < sizeof(kStreamIds) / sizeof(kStreamIds[0]); ++kind)
        if (kStreamIds[kind] == stream_id) return kind;
    return YRB_STREAM_NONE;
}

size_t yrb_upgrade_channel_protocol(uint32_t tid, const uint32_t* versions, uint32_t count,
                                    void* buffer, size_t size, yrb_def_t* definition) {
    // A null array is accepted only together with a count of 0. The versions go out as one array
    // field, and the reply is a single U32.
    if (versions == nullptr && count != 0) return 0;
    return build(tid, 1000, buffer, size, definition,
                 [&](etp_opq_t* q) { return etp_opq_write_u32_arr(q, versions, count); });
}
// Takes no definition because the table has no row for operation 1010; the same holds for the
// other builders without that parameter.
size_t yrb_calibration_start(uint32_t tid, void* buffer, size_t size) {
    return build_empty(tid, 1010, buffer, size);
}
size_t yrb_calibration_start_enabled_eye(uint32_t tid, uint32_t eye, void* buffer, size_t size) {
    return build_u32(tid, 1011, eye, buffer, size);
}
size_t yrb_calibration_stop(uint32_t tid, void* buffer, size_t size) {
    return build_empty(tid, 1020, buffer, size);
}
// Sends x, y and eye; the 0 passed for z is dropped because dims is 2.
size_t yrb_calibration_add_point(uint32_t tid, float x, float y, uint32_t eye, void* buffer,
                                 size_t size) {
    return build_point(tid, 1030, 2, x, y, 0, eye, buffer, size);
}
size_t yrb_calibration_add_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye,
                                    void* buffer, size_t size) {
    return build_point(tid, 1031, 3, x, y, z, eye, buffer, size);
}
// Same fields as operation 1030, but this one has a reply value to decode, a U32 with id 52.
size_t yrb_calibration_add_point_per_eye(uint32_t tid, float x, float y, uint32_t eye, void* buffer,
                                         size_t size, yrb_def_t* definition) {
    return build_point(tid, 1032, 2, x, y, 0, eye, buffer, size, definition);
}
size_t yrb_calibration_clear(uint32_t tid, void* buffer, size_t size) {
    return build_empty(tid, 1060, buffer, size);
}
size_t yrb_calibration_calculate_and_set(uint32_t tid, void* buffer, size_t size) {
    return build_empty(tid, 1070, buffer, size);
}
size_t yrb_calibration_calculate_and_set_per_eye(uint32_t tid, void* buffer, size_t size,
                                                 yrb_def_t* definition) {
    return build_empty(tid, 1071, buffer, size, definition);
}
// Must be given the point in the same form as yrb_calibration_add_point: both send x, y and eye in
// that order.
size_t yrb_calibration_remove_point(uint32_t tid, float x, float y, uint32_t eye, void* buffer,
                                    size_t size) {
    return build_point(tid, 1080, 2, x, y, 0, eye, buffer, size);
}
size_t yrb_calibration_remove_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye,
                                       void* buffer, size_t size) {
    return build_point(tid, 1081, 3, x, y, z, eye, buffer, size);
}
size_t yrb_calibration_get_data(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1100, buffer, size, definition);
}
// Null data with length 0 produces an empty blob; null data with any other length returns 0.
size_t yrb_calibration_set_data(uint32_t tid, const void* data, uint32_t length, void* buffer,
                                size_t size) {
    return build_blob(tid, 1110, data, length, buffer, size);
}
size_t yrb_xds_enumerate_stream_types(uint32_t tid, void* buffer, size_t size,
                                      yrb_def_t* definition) {
    return build_empty(tid, 1200, buffer, size, definition);
}
size_t yrb_xds_enumerate_stream_type_columns(uint32_t tid, uint32_t stream_kind, void* buffer,
                                             size_t size, yrb_def_t* definition) {
    // Callers pass a stream kind, not a wire id; kind 1 is sent as 1280. A kind outside the table
    // is sent as id 0.
    return build_u32(tid, 1210, yrb_stream_id_from_kind(stream_kind), buffer, size, definition);
}
// Sends the translated stream id first and the column ids after it as one array. The column ids
// are passed on unchanged, without a check against the stream.
size_t yrb_xds_subscribe(uint32_t tid, uint32_t stream_kind, const uint32_t* columns,
                         uint32_t count, void* buffer, size_t size) {
    if (columns == nullptr && count != 0) return 0;
    return build(tid, 1220, buffer, size, nullptr, [&](etp_opq_t* q) {
        int rc = etp_opq_write_u32(q, yrb_stream_id_from_kind(stream_kind));
        rc |= etp_opq_write_u32_arr(q, columns, count);
        return rc;
    });
}
size_t yrb_xds_unsubscribe(uint32_t tid, uint32_t stream_kind, void* buffer, size_t size) {
    return build_u32(tid, 1230, yrb_stream_id_from_kind(stream_kind), buffer, size);
}
// The reply is one configuration value whose concrete type is carried inside it, so the definition
// only says YRB_VALUE_CONFKEY_VALUE. A null key returns 0.
size_t yrb_config_get_key(uint32_t tid, const char* key, void* buffer, size_t size,
                          yrb_def_t* definition) {
    return build_string(tid, 1310, key, buffer, size, definition);
}
size_t yrb_config_get_properties(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1330, buffer, size, definition);
}
// The reply type is YRB_VALUE_KEYVALUE_LIST, not the YRB_VALUE_KEYVALUE_PAIRS used by
// yrb_config_get_properties, so the two replies are not interchangeable.
size_t yrb_get_capabilities(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1350, buffer, size, definition);
}
// The definition lists eight 3D points, all with id 6, so they can be told apart only by position.
size_t yrb_info_get_head_movement_box(uint32_t tid, void* buffer, size_t size,
                                      yrb_def_t* definition) {
    return build_empty(tid, 1400, buffer, size, definition);
}
// The reply holds four strings with ids 7 to 10, in that order.
size_t yrb_info_get_unit_information(uint32_t tid, void* buffer, size_t size,
                                     yrb_def_t* definition) {
    return build_empty(tid, 1420, buffer, size, definition);
}
size_t yrb_xconfig_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1430, buffer, size, definition);
}
// The array parameters are plain pointers in C++, so the compiler does not enforce the length:
// each must point to at least three floats.
size_t yrb_xconfig_set(uint32_t tid, const float top_left[3], const float top_right[3],
                       const float bottom_left[3], void* buffer, size_t size) {
    if (top_left == nullptr || top_right == nullptr || bottom_left == nullptr) return 0;
    return build(tid, 1440, buffer, size, nullptr, [&](etp_opq_t* q) {
        int rc = write_point(q, top_left);
        rc |= write_point(q, top_right);
        rc |= write_point(q, bottom_left);
        // This list field comes after the three points and is part of the payload; its position
        // has to be kept.
        rc |= etp_opq_write_list(q, 0, 12345);
        return rc;
    });
}
size_t yrb_info_xconfig_get_writable(uint32_t tid, void* buffer, size_t size,
                                     yrb_def_t* definition) {
    return build_empty(tid, 1460, buffer, size, definition);
}
// Writes the two points in argument order. yrb_lens_configuration_get describes its reply as two
// points as well, with ids 19 and 20.
size_t yrb_lens_configuration_set(uint32_t tid, const float first[3], const float second[3],
                                  void* buffer, size_t size) {
    if (first == nullptr || second == nullptr) return 0;
    return build(tid, 1470, buffer, size, nullptr, [&](etp_opq_t* q) {
        int rc = write_point(q, first);
        rc |= write_point(q, second);
        return rc;
    });
}
size_t yrb_lens_configuration_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1480, buffer, size, definition);
}
size_t yrb_info_lens_configuration_get_writable(uint32_t tid, void* buffer, size_t size,
                                                yrb_def_t* definition) {
    return build_empty(tid, 1485, buffer, size, definition);
}
size_t yrb_info_get_status(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1490, buffer, size, definition);
}
// Two separate numbers, in argument order, unlike yrb_frequencies_set, which packs its two into
// one pair field.
size_t yrb_diagnostics_dump_images(uint32_t tid, uint32_t first, uint32_t second, void* buffer,
                                   size_t size) {
    return build(tid, 1500, buffer, size, nullptr, [&](etp_opq_t* q) {
        int rc = etp_opq_write_u32(q, first);
        rc |= etp_opq_write_u32(q, second);
        return rc;
    });
}
size_t yrb_diagnostics_get_diag(uint32_t tid, uint32_t kind, void* buffer, size_t size,
                                yrb_def_t* definition) {
    return build_u32(tid, 1510, kind, buffer, size, definition);
}
size_t yrb_framerate_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1610, buffer, size, definition);
}
// The frequency is written with the f16x16 writer, a narrower format than the f22x42 used for
// calibration points.
size_t yrb_framerate_set(uint32_t tid, float frequency, void* buffer, size_t size) {
    return build(tid, 1620, buffer, size, nullptr,
                 [&](etp_opq_t* q) { return etp_opq_write_f16x16(q, frequency); });
}
// The reply is one float vector with id 24, whereas yrb_framerate_get yields a single float with
// id 23.
size_t yrb_framerate_enumerate(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1630, buffer, size, definition);
}
size_t yrb_frequencies_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1650, buffer, size, definition);
}
// Both numbers travel as one pair, the same value type that yrb_frequencies_get returns;
// yrb_frequencies_enumerate returns a list of such pairs.
size_t yrb_frequencies_set(uint32_t tid, uint32_t first, uint32_t second, void* buffer,
                           size_t size) {
    const yrb_u32_pair_t pair = {first, second};
    return build(tid, 1660, buffer, size, nullptr,
                 [&](etp_opq_t* q) { return etp_opq_write_u32_pair(q, &pair); });
}
size_t yrb_frequencies_enumerate(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1670, buffer, size, definition);
}
size_t yrb_name_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1700, buffer, size, definition);
}
size_t yrb_name_set(uint32_t tid, const char* name, void* buffer, size_t size) {
    return build_string(tid, 1710, name, buffer, size);
}
size_t yrb_extension_enable(uint32_t tid, uint32_t extension, void* buffer, size_t size) {
    return build_u32(tid, 1800, extension, buffer, size);
}
// Shares its reply type with yrb_extension_enumerate_enabled; only the value id differs, 26 here
// and 27 there.
size_t yrb_extension_enumerate_available(uint32_t tid, void* buffer, size_t size,
                                         yrb_def_t* definition) {
    return build_empty(tid, 1810, buffer, size, definition);
}
size_t yrb_extension_enumerate_enabled(uint32_t tid, void* buffer, size_t size,
                                       yrb_def_t* definition) {
    return build_empty(tid, 1820, buffer, size, definition);
}
size_t yrb_lowblinkmode_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 1920, buffer, size, definition);
}
size_t yrb_lowblinkmode_set(uint32_t tid, uint32_t mode, void* buffer, size_t size) {
    return build_u32(tid, 1930, mode, buffer, size);
}
size_t yrb_diode_config_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 2010, buffer, size, definition);
}
// The mode is a string, as in the reply to yrb_diode_config_get, and yrb_diode_config_enumerate
// returns a vector of strings. A null mode returns 0.
size_t yrb_diode_config_set(uint32_t tid, const char* mode, void* buffer, size_t size) {
    return build_string(tid, 2020, mode, buffer, size);
}
size_t yrb_diode_config_enumerate(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 2030, buffer, size, definition);
}
// The reply mixes types: a U32, two floats and two 3D points, with ids 35 to 39.
size_t yrb_geometry_mounting_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 2110, buffer, size, definition);
}
size_t yrb_power_save_activate(uint32_t tid, void* buffer, size_t size) {
    return build_empty(tid, 3000, buffer, size);
}
size_t yrb_power_save_deactivate(uint32_t tid, void* buffer, size_t size) {
    return build_empty(tid, 3010, buffer, size);
}
size_t yrb_remote_wake_activate(uint32_t tid, void* buffer, size_t size) {
    return build_empty(tid, 3040, buffer, size);
}
size_t yrb_remote_wake_deactivate(uint32_t tid, void* buffer, size_t size) {
    return build_empty(tid, 3050, buffer, size);
}
size_t yrb_persistent_file_list(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 3060, buffer, size, definition);
}
size_t yrb_persistent_file_write(uint32_t tid, const char* name, const void* data, uint32_t length,
                                 void* buffer, size_t size) {
    // Both arguments are checked before anything is written. Null data with length 0 is accepted
    // and sends an empty blob.
    if (name == nullptr || (data == nullptr && length != 0)) return 0;
    static const uint8_t kNone = 0;
    const void* bytes = data != nullptr ? data : &kNone;
    return build(tid, 3070, buffer, size, nullptr, [&](etp_opq_t* q) {
        int rc = etp_opq_write_string(q, name);
        // The name must come first. The blob is written only if the name succeeded, so the first
        // error is the one returned to build.
        if (rc == 0) rc = etp_opq_write_blob(q, bytes, length);
        return rc;
    });
}
// The reply carries two values, a string with id 43 followed by a blob with id 44.
size_t yrb_persistent_file_read(uint32_t tid, const char* name, void* buffer, size_t size,
                                yrb_def_t* definition) {
    return build_string(tid, 3080, name, buffer, size, definition);
}
size_t yrb_persistent_file_erase(uint32_t tid, const char* name, void* buffer, size_t size) {
    return build_string(tid, 3090, name, buffer, size);
}
// The value is sent as given and is not reduced to 0 or 1.
size_t yrb_set_tracker_pause_state(uint32_t tid, uint32_t paused, void* buffer, size_t size) {
    return build_u32(tid, 3100, paused, buffer, size);
}
size_t yrb_combined_gaze_eye_selection_set(uint32_t tid, uint32_t eye, void* buffer, size_t size) {
    return build_u32(tid, 3160, eye, buffer, size);
}
size_t yrb_combined_gaze_eye_selection_get(uint32_t tid, void* buffer, size_t size,
                                           yrb_def_t* definition) {
    return build_empty(tid, 3170, buffer, size, definition);
}
// The reply is one string with id 55; yrb_face_type_enumerate returns a string vector with id 56.
size_t yrb_face_type_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 3300, buffer, size, definition);
}
size_t yrb_face_type_set(uint32_t tid, const char* face_type, void* buffer, size_t size) {
    return build_string(tid, 3310, face_type, buffer, size);
}
size_t yrb_face_type_enumerate(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition) {
    return build_empty(tid, 3320, buffer, size, definition);
}
// The bytes are wrapped as one blob without being interpreted, and the reply is described as one
// blob with id 22. An empty command may pass null data with length 0.
size_t yrb_custom_command(uint32_t tid, const void* data, uint32_t length, void* buffer,
                          size_t size, yrb_def_t* definition) {
    return build_blob(tid, 5000, data, length, buffer, size, definition);
}

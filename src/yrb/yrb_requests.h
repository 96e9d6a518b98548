// Request builders of the tracker protocol, one per operation, and the table of reply
// definitions that says how many values the reply (or a notification of the same
// operation code) carries and of which types.
// Every builder lays its request out in the caller's buffer and returns the number of
// bytes to send (24 plus the payload length), or 0 when the request does not fit (or the
// buffer is smaller than 24 bytes, or exactly 25) or an argument is unusable (a null
// string, null data with a non-zero size). Builders of operations with a reply
// definition fill *definition with its row when the pointer is not null.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YRB_DEFINITION_MAX_VALUES 8

typedef enum yrb_value_type_t {
    YRB_VALUE_NONE = 0,
    YRB_VALUE_U32 = 1,
    YRB_VALUE_S32 = 2,
    YRB_VALUE_U64 = 3,
    YRB_VALUE_S64 = 4,
    YRB_VALUE_FLOAT = 5,         // fixed 16.16 on the wire
    YRB_VALUE_FLOAT_VECTOR = 6,  // at most 10 kept
    YRB_VALUE_STRING = 7,
    YRB_VALUE_STRING_VECTOR = 8,  // at most 10
    YRB_VALUE_CONFKEY = 9,        // 9, 16, 17 and 18 are configuration keys, delivered as 18
    YRB_VALUE_POINT3D = 10,
    YRB_VALUE_UNUSED_11 = 11,
    YRB_VALUE_UNUSED_12 = 12,
    YRB_VALUE_BLOB = 13,
    YRB_VALUE_STREAM_TYPE_LIST = 14,
    YRB_VALUE_STREAM_COLUMN_LIST = 15,
    YRB_VALUE_ROW = 16,  // in a package: the column row of stream data
    YRB_VALUE_CONFKEY_17 = 17,
    YRB_VALUE_CONFKEY_VALUE = 18,
    YRB_VALUE_EXTENSION_LIST = 20,
    YRB_VALUE_KEYVALUE_PAIRS = 21,  // key-value nodes to the end of the payload
    YRB_VALUE_KEYVALUE_LIST = 22,
    YRB_VALUE_U32_PAIR = 23,
    YRB_VALUE_U32_PAIR_LIST = 24,
    YRB_VALUE_LED_CONF_LIST = 25
} yrb_value_type_t;

// Stream numbering of the builders and of stream packages.
typedef enum yrb_stream_kind_t {
    YRB_STREAM_NONE = 0,
    YRB_STREAM_GAZE = 1,      // 1280
    YRB_STREAM_IMAGE = 2,     // 1281
    YRB_STREAM_CLEAN_IR = 3,  // 1282
    YRB_STREAM_1283 = 4,
    YRB_STREAM_PRESENCE = 5,  // 1284
    YRB_STREAM_WEARABLE = 6,  // 1285
    YRB_STREAM_1290 = 7,
    YRB_STREAM_CUSTOM = 8,             // 6000
    YRB_STREAM_DIAGNOSTICS_IMAGE = 9,  // 1286
    YRB_STREAM_DIGITAL_SYNCPORT = 10,  // 1287
    YRB_STREAM_IMAGE_COLLECTION = 11   // 1288
} yrb_stream_kind_t;

typedef struct yrb_response_definition_t {
    int32_t count;  // 0 to 8
    uint32_t ids[YRB_DEFINITION_MAX_VALUES];
    uint32_t types[YRB_DEFINITION_MAX_VALUES];  // yrb_value_type_t
} yrb_response_definition_t;

// Fills out with the row of an operation; 0 when there is one, -1 (count 0) otherwise.
int yrb_response_definition(uint32_t operation, yrb_response_definition_t* out);

// Stream kind -> YRB stream id (0 outside 1 to 11), and back (0 for an unknown id).
uint32_t yrb_stream_id_from_kind(uint32_t kind);
uint32_t yrb_stream_kind_from_id(uint32_t stream_id);

typedef yrb_response_definition_t yrb_def_t;

size_t yrb_upgrade_channel_protocol(uint32_t tid, const uint32_t* versions, uint32_t count,
                                    void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_calibration_start(uint32_t tid, void* buffer, size_t size);
size_t yrb_calibration_start_enabled_eye(uint32_t tid, uint32_t eye, void* buffer, size_t size);
size_t yrb_calibration_stop(uint32_t tid, void* buffer, size_t size);
size_t yrb_calibration_add_point(uint32_t tid, float x, float y, uint32_t eye, void* buffer,
                                 size_t size);
size_t yrb_calibration_add_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye,
                                    void* buffer, size_t size);
size_t yrb_calibration_add_point_per_eye(uint32_t tid, float x, float y, uint32_t eye, void* buffer,
                                         size_t size, yrb_def_t* definition);
size_t yrb_calibration_clear(uint32_t tid, void* buffer, size_t size);
size_t yrb_calibration_calculate_and_set(uint32_t tid, void* buffer, size_t size);
size_t yrb_calibration_calculate_and_set_per_eye(uint32_t tid, void* buffer, size_t size,
                                                 yrb_def_t* definition);
size_t yrb_calibration_remove_point(uint32_t tid, float x, float y, uint32_t eye, void* buffer,
                                    size_t size);
size_t yrb_calibration_remove_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye,
                                       void* buffer, size_t size);
size_t yrb_calibration_get_data(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_calibration_set_data(uint32_t tid, const void* data, uint32_t length, void* buffer,
                                size_t size);
size_t yrb_xds_enumerate_stream_types(uint32_t tid, void* buffer, size_t size,
                                      yrb_def_t* definition);
size_t yrb_xds_enumerate_stream_type_columns(uint32_t tid, uint32_t stream_kind, void* buffer,
                                             size_t size, yrb_def_t* definition);
size_t yrb_xds_subscribe(uint32_t tid, uint32_t stream_kind, const uint32_t* columns,
                         uint32_t count, void* buffer, size_t size);
size_t yrb_xds_unsubscribe(uint32_t tid, uint32_t stream_kind, void* buffer, size_t size);
size_t yrb_config_get_key(uint32_t tid, const char* key, void* buffer, size_t size,
                          yrb_def_t* definition);
size_t yrb_config_get_properties(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_get_capabilities(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_info_get_head_movement_box(uint32_t tid, void* buffer, size_t size,
                                      yrb_def_t* definition);
size_t yrb_info_get_unit_information(uint32_t tid, void* buffer, size_t size,
                                     yrb_def_t* definition);
size_t yrb_xconfig_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
// Corners as three floats x, y, z each.
size_t yrb_xconfig_set(uint32_t tid, const float top_left[3], const float top_right[3],
                       const float bottom_left[3], void* buffer, size_t size);
size_t yrb_info_xconfig_get_writable(uint32_t tid, void* buffer, size_t size,
                                     yrb_def_t* definition);
size_t yrb_lens_configuration_set(uint32_t tid, const float first[3], const float second[3],
                                  void* buffer, size_t size);
size_t yrb_lens_configuration_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_info_lens_configuration_get_writable(uint32_t tid, void* buffer, size_t size,
                                                yrb_def_t* definition);
size_t yrb_info_get_status(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_diagnostics_dump_images(uint32_t tid, uint32_t first, uint32_t second, void* buffer,
                                   size_t size);
size_t yrb_diagnostics_get_diag(uint32_t tid, uint32_t kind, void* buffer, size_t size,
                                yrb_def_t* definition);
size_t yrb_framerate_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_framerate_set(uint32_t tid, float frequency, void* buffer, size_t size);
size_t yrb_framerate_enumerate(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_frequencies_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
// The pair goes out in the order given.
size_t yrb_frequencies_set(uint32_t tid, uint32_t first, uint32_t second, void* buffer,
                           size_t size);
size_t yrb_frequencies_enumerate(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_name_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_name_set(uint32_t tid, const char* name, void* buffer, size_t size);
size_t yrb_extension_enable(uint32_t tid, uint32_t extension, void* buffer, size_t size);
size_t yrb_extension_enumerate_available(uint32_t tid, void* buffer, size_t size,
                                         yrb_def_t* definition);
size_t yrb_extension_enumerate_enabled(uint32_t tid, void* buffer, size_t size,
                                       yrb_def_t* definition);
size_t yrb_lowblinkmode_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_lowblinkmode_set(uint32_t tid, uint32_t mode, void* buffer, size_t size);
size_t yrb_diode_config_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_diode_config_set(uint32_t tid, const char* mode, void* buffer, size_t size);
size_t yrb_diode_config_enumerate(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_geometry_mounting_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_power_save_activate(uint32_t tid, void* buffer, size_t size);
size_t yrb_power_save_deactivate(uint32_t tid, void* buffer, size_t size);
size_t yrb_remote_wake_activate(uint32_t tid, void* buffer, size_t size);
size_t yrb_remote_wake_deactivate(uint32_t tid, void* buffer, size_t size);
size_t yrb_persistent_file_list(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_persistent_file_write(uint32_t tid, const char* name, const void* data, uint32_t length,
                                 void* buffer, size_t size);
size_t yrb_persistent_file_read(uint32_t tid, const char* name, void* buffer, size_t size,
                                yrb_def_t* definition);
size_t yrb_persistent_file_erase(uint32_t tid, const char* name, void* buffer, size_t size);
size_t yrb_set_tracker_pause_state(uint32_t tid, uint32_t paused, void* buffer, size_t size);
size_t yrb_combined_gaze_eye_selection_set(uint32_t tid, uint32_t eye, void* buffer, size_t size);
size_t yrb_combined_gaze_eye_selection_get(uint32_t tid, void* buffer, size_t size,
                                           yrb_def_t* definition);
size_t yrb_face_type_get(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_face_type_set(uint32_t tid, const char* face_type, void* buffer, size_t size);
size_t yrb_face_type_enumerate(uint32_t tid, void* buffer, size_t size, yrb_def_t* definition);
size_t yrb_custom_command(uint32_t tid, const void* data, uint32_t length, void* buffer,
                          size_t size, yrb_def_t* definition);

#ifdef __cplusplus
}  // extern "C"
#endif

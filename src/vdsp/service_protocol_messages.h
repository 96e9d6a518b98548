// Client service protocol: message kinds, value conversions, the received-message
// record and one writer per kind that anything builds.
//
// Wire kinds (the envelope's union discriminator, 1 to 63) and record types (what the
// reader puts into vdsp_message_t::type) are two numberings: kinds 45 to 49 read as
// the head-pose kinds 4 to 8, and the kinds from 50 on are renumbered (see
// vdsp_message_type_t). Kinds 52, 53, 55, 56, 57, 60 and 61 are only verified; they
// read as VDSP_MESSAGE_TYPE_UNKNOWN.
//
// Lifetimes: every pointer inside a vdsp_message_t (strings into the receive buffer,
// the list arrays, the profile) is valid only during the handler call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vdsp/service_protocol.h"  // vdsp_context_t, vdsp_error_t, vdsp_send_func

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------
// Wire kinds: members of the envelope union vdsp_message.
// ---------------------------------------------------------------------------------
typedef enum vdsp_wire_kind_t {
    // Kind 0 cannot be sent: vdsp_write_message refuses it with VDSP_ERROR_INVALID_PARAMETER
    // before anything is built.
    VDSP_WIRE_KIND_NONE = 0,
    // These numbers travel in the envelope as one byte and the peer picks the payload table by
    // them, so a value that is in use must keep its meaning. A new kind needs a number of its own,
    // and a reader entry if a handler is to see it as anything but type 0.
    VDSP_WIRE_KIND_SIGNAL_INVALID_OPERATION = 1,
    VDSP_WIRE_KIND_REQUEST_INITIALIZE = 2,
    VDSP_WIRE_KIND_RESPONSE_INITIALIZE = 3,
    VDSP_WIRE_KIND_REQUEST_HEADPOSE_START = 4,
    VDSP_WIRE_KIND_RESPONSE_HEADPOSE_START = 5,
    VDSP_WIRE_KIND_REQUEST_HEADPOSE_STOP = 6,
    VDSP_WIRE_KIND_RESPONSE_HEADPOSE_STOP = 7,
    VDSP_WIRE_KIND_SUBSCRIPTION_HEADPOSE = 8,
    VDSP_WIRE_KIND_REQUEST_GET_DISPLAY_INFO = 9,
    VDSP_WIRE_KIND_RESPONSE_GET_DISPLAY_INFO = 10,
    VDSP_WIRE_KIND_REQUEST_GAZE_POINT_START = 11,
    VDSP_WIRE_KIND_RESPONSE_GAZE_POINT_START = 12,
    VDSP_WIRE_KIND_REQUEST_GAZE_POINT_STOP = 13,
    VDSP_WIRE_KIND_RESPONSE_GAZE_POINT_STOP = 14,
    VDSP_WIRE_KIND_SUBSCRIPTION_GAZE_POINT = 15,
    VDSP_WIRE_KIND_REQUEST_LIST_DEVICES = 16,
    VDSP_WIRE_KIND_RESPONSE_LIST_DEVICES = 17,
    VDSP_WIRE_KIND_REQUEST_LAUNCH_CONFIG_TOOL = 18,
    VDSP_WIRE_KIND_RESPONSE_LAUNCH_CONFIG_TOOL = 19,
    VDSP_WIRE_KIND_REQUEST_LIST_PROFILES = 20,
    VDSP_WIRE_KIND_RESPONSE_LIST_PROFILES = 21,
    VDSP_WIRE_KIND_REQUEST_GET_CURRENT_PROFILE = 22,
    VDSP_WIRE_KIND_RESPONSE_GET_CURRENT_PROFILE = 23,
    VDSP_WIRE_KIND_REQUEST_SET_CURRENT_PROFILE = 24,
    VDSP_WIRE_KIND_RESPONSE_SET_CURRENT_PROFILE = 25,
    VDSP_WIRE_KIND_REQUEST_NOTIFY_STREAM_STATUS = 26,
    VDSP_WIRE_KIND_RESPONSE_NOTIFY_STREAM_STATUS = 27,
    VDSP_WIRE_KIND_REQUEST_WEARABLE_START = 28,
    VDSP_WIRE_KIND_RESPONSE_WEARABLE_START = 29,
    VDSP_WIRE_KIND_REQUEST_WEARABLE_STOP = 30,
    VDSP_WIRE_KIND_RESPONSE_WEARABLE_STOP = 31,
    // This is the older wearable sample with its own payload and record,
    // vdsp_legacy_wearable_record_t. The sample in vdsp_wearable_t travels inside kind 54 as
    // stream member 6 instead.
    VDSP_WIRE_KIND_LEGACY_SUBSCRIPTION_WEARABLE = 32,
    VDSP_WIRE_KIND_REQUEST_DEVICE_LIST_CHANGES_START = 33,
    VDSP_WIRE_KIND_RESPONSE_DEVICE_LIST_CHANGES_START = 34,
    VDSP_WIRE_KIND_REQUEST_DEVICE_LIST_CHANGES_STOP = 35,
    VDSP_WIRE_KIND_RESPONSE_DEVICE_LIST_CHANGES_STOP = 36,
    VDSP_WIRE_KIND_SUBSCRIPTION_DEVICE_LIST_CHANGE = 37,
    VDSP_WIRE_KIND_REQUEST_SET_FW_UPGRADE_ALLOWED = 38,
    VDSP_WIRE_KIND_RESPONSE_SET_FW_UPGRADE_ALLOWED = 39,
    VDSP_WIRE_KIND_REQUEST_USER_PRESENCE_START = 40,
    VDSP_WIRE_KIND_RESPONSE_USER_PRESENCE_START = 41,
    VDSP_WIRE_KIND_REQUEST_USER_PRESENCE_STOP = 42,
    VDSP_WIRE_KIND_RESPONSE_USER_PRESENCE_STOP = 43,
    VDSP_WIRE_KIND_SUBSCRIPTION_USER_PRESENCE = 44,
    // Kinds 45 to 49 lose their identity on reading: the record type is the wire kind minus 41, so
    // 45 becomes 4 and 49 becomes 8. A handler therefore cannot tell from the type which of the
    // two head-pose families the peer used.
    VDSP_WIRE_KIND_REQUEST_HEAD_POSE_V2_START = 45,
    VDSP_WIRE_KIND_RESPONSE_HEAD_POSE_V2_START = 46,
    VDSP_WIRE_KIND_REQUEST_HEAD_POSE_V2_STOP = 47,
    VDSP_WIRE_KIND_RESPONSE_HEAD_POSE_V2_STOP = 48,
    VDSP_WIRE_KIND_SUBSCRIPTION_HEAD_POSE_V2 = 49,
    // From here on no single offset links the two numberings. 50 and 51 drop by 5 to types 45 and
    // 46, while 54, 58, 59, 62 and 63 drop by 6 to 48, 52, 53, 56 and 57. Use
    // vdsp_message_type_from_wire_kind rather than arithmetic.
    VDSP_WIRE_KIND_REQUEST_SEND_STATISTICS = 50,
    VDSP_WIRE_KIND_RESPONSE_SEND_STATISTICS = 51,
    // Kinds named only by number have neither a record type nor a writer declared here. Their
    // entries keep the numbering of the union complete.
    VDSP_WIRE_KIND_52 = 52,
    VDSP_WIRE_KIND_53 = 53,
    // The payload holds a union of its own, so the wire kind alone does not say what the sample
    // is. Wearable and advanced-gaze samples become a vdsp_stream_record_t; a sample of another
    // member is reported as type 1 instead of 48.
    VDSP_WIRE_KIND_SUBSCRIPTION_STREAM = 54,
    VDSP_WIRE_KIND_55 = 55,
    VDSP_WIRE_KIND_56 = 56,
    VDSP_WIRE_KIND_57 = 57,
    VDSP_WIRE_KIND_REQUEST_PROPERTY_GET = 58,
    VDSP_WIRE_KIND_RESPONSE_PROPERTY_GET_DISPLAY_AREA = 59,
    VDSP_WIRE_KIND_60 = 60,
    VDSP_WIRE_KIND_61 = 61,
    VDSP_WIRE_KIND_REQUEST_COMMAND_STREAM = 62,
    VDSP_WIRE_KIND_RESPONSE_COMMAND_STREAM = 63
} vdsp_wire_kind_t;

// The kind is a byte on the wire, so a received envelope can hold 64 to 255 as well.
// vdsp_payload_verifier and vdsp_read_payload are specified for 1 to 63 only, which makes this the
// bound to test against first. It has to follow the highest enumerator when a kind is added.
#define VDSP_WIRE_KIND_MAX 63

// ---------------------------------------------------------------------------------
// Record types: what the reader reports in vdsp_message_t::type.
// ---------------------------------------------------------------------------------
typedef enum vdsp_message_type_t {
    // Zero is also what the cleared record holds before reading. A handler should treat it as
    // having no payload member to look at, and needs a default branch for it.
    VDSP_MESSAGE_TYPE_UNKNOWN = 0,
    VDSP_MESSAGE_TYPE_SIGNAL_INVALID_OPERATION = 1,
    VDSP_MESSAGE_TYPE_REQUEST_INITIALIZE = 2,
    VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE = 3,
    // Types 4 to 8 each stand for two wire kinds that share one record layout, so one handler
    // branch serves both.
    VDSP_MESSAGE_TYPE_REQUEST_HEADPOSE_START = 4,   // also wire kind 45
    VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START = 5,  // also wire kind 46
    VDSP_MESSAGE_TYPE_REQUEST_HEADPOSE_STOP = 6,    // also wire kind 47
    VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP = 7,   // also wire kind 48
    VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE = 8,    // also wire kind 49
    VDSP_MESSAGE_TYPE_REQUEST_GET_DISPLAY_INFO = 9,
    VDSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO = 10,
    VDSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_START = 11,
    VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START = 12,
    VDSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_STOP = 13,
    VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP = 14,
    VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT = 15,
    VDSP_MESSAGE_TYPE_REQUEST_LIST_DEVICES = 16,
    VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES = 17,
    VDSP_MESSAGE_TYPE_REQUEST_LAUNCH_CONFIG_TOOL = 18,
    VDSP_MESSAGE_TYPE_RESPONSE_LAUNCH_CONFIG_TOOL = 19,
    VDSP_MESSAGE_TYPE_REQUEST_LIST_PROFILES = 20,
    VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES = 21,
    VDSP_MESSAGE_TYPE_REQUEST_GET_CURRENT_PROFILE = 22,
    VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE = 23,
    VDSP_MESSAGE_TYPE_REQUEST_SET_CURRENT_PROFILE = 24,
    VDSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE = 25,
    VDSP_MESSAGE_TYPE_REQUEST_NOTIFY_STREAM_STATUS = 26,
    VDSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS = 27,
    VDSP_MESSAGE_TYPE_REQUEST_WEARABLE_START = 28,
    VDSP_MESSAGE_TYPE_RESPONSE_WEARABLE_START = 29,
    VDSP_MESSAGE_TYPE_REQUEST_WEARABLE_STOP = 30,
    VDSP_MESSAGE_TYPE_RESPONSE_WEARABLE_STOP = 31,
    VDSP_MESSAGE_TYPE_LEGACY_SUBSCRIPTION_WEARABLE = 32,
    VDSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_START = 33,
    VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START = 34,
    VDSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_STOP = 35,
    VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_STOP = 36,
    VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE = 37,
    VDSP_MESSAGE_TYPE_REQUEST_SET_FW_UPGRADE_ALLOWED = 38,
    VDSP_MESSAGE_TYPE_RESPONSE_SET_FW_UPGRADE_ALLOWED = 39,
    VDSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_START = 40,
    VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START = 41,
    VDSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_STOP = 42,
    VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP = 43,
    VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE = 44,
    // From 45 on, equal numbers no longer mean equal messages: type 45 is the statistics request,
    // but wire kind 45 is a head-pose start request that reads as type 4. Never compare a type
    // with a vdsp_wire_kind_t value. The numbers 47, 49 to 51, 54 and 55 have no name here.
    VDSP_MESSAGE_TYPE_REQUEST_SEND_STATISTICS = 45,   // wire kind 50
    VDSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS = 46,  // wire kind 51
    VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM = 48,       // wire kind 54
    VDSP_MESSAGE_TYPE_REQUEST_PROPERTY_GET = 52,      // wire kind 58
    VDSP_MESSAGE_TYPE_RESPONSE_PROPERTY_GET = 53,     // wire kind 59
    VDSP_MESSAGE_TYPE_REQUEST_COMMAND_STREAM = 56,    // wire kind 62
    VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM = 57    // wire kind 63
} vdsp_message_type_t;

// Record type that the reader gives a wire kind (0 for kinds it does not read).
uint32_t vdsp_message_type_from_wire_kind(uint32_t wire_kind);

// ---------------------------------------------------------------------------------
// Value types and conversions. Every converter takes the whole uint32 range.
// ---------------------------------------------------------------------------------
typedef uint32_t vdsp_config_tool_t;           // 0 to 7
// A plain integer rather than an enum, so it can hold values outside the range. The converter
// folds those onto the last value: 8 or 4000000000 becomes 7.
typedef uint32_t vdsp_device_readiness_t;      // 0 to 7, as the modules report it
// The converter takes the status as a signed number, so a negative one is legal input: -1 and 3
// both end as 0, while 1 and 2 pass unchanged.
typedef uint32_t vdsp_user_presence_status_t;  // 0 unknown, 1 and 2 the two states

// Results (and the invalid-operation code): 0 to 7 kept, anything else 1.
uint32_t vdsp_result_convert(uint32_t result);
// 0 to 7 kept, anything else 7.
uint32_t flatbuf_device_readiness_from_vdsp_device_readiness(uint32_t readiness);
// 0 to 7 kept, anything else 3.
uint32_t flatbuf_config_tool_from_vdsp_config_tool(uint32_t tool);
// 1 and 2 kept, anything else 0.
uint32_t flatbuffer_user_presence_status_from_vdsp_user_presence_status(int32_t status);

// Stream commands: member 3 of both command unions starts a stream, member 4 stops it.
typedef enum vdsp_stream_operation_t {
    // These are not the union member numbers. A command found in member 3 is reported as 1 and one
    // found in member 4 as 2, so a member number must be translated before it is compared with
    // these names.
    VDSP_STREAM_OPERATION_NONE = 0,
    VDSP_STREAM_OPERATION_START = 1,
    VDSP_STREAM_OPERATION_STOP = 2
} vdsp_stream_operation_t;

// Stream types of the stream commands, equal to the vdsp_stream member numbers.
typedef enum vdsp_stream_type_t {
    // The numbers 1, 4 and 5 have no name here, yet vdsp_command_request_record_t allows 1 to 8. A
    // switch over these names therefore needs a default branch.
    VDSP_STREAM_TYPE_NONE = 0,
    VDSP_STREAM_TYPE_HEAD_POSE = 2,
    VDSP_STREAM_TYPE_GAZE_POINT = 3,
    // Together with VDSP_STREAM_TYPE_ADVANCED_GAZE this value has a second use: it tells in
    // vdsp_stream_record_t::member which sample the union holds.
    VDSP_STREAM_TYPE_WEARABLE = 6,
    VDSP_STREAM_TYPE_USER_PRESENCE = 7,
    VDSP_STREAM_TYPE_ADVANCED_GAZE = 8
} vdsp_stream_type_t;

// Device-list change kinds as the protocol carries them.
typedef enum vdsp_device_list_change_t {
    // Zero is a real change here and not a "none" value, so a record whose change field was never
    // filled cannot be told from an added device.
    VDSP_DEVICE_LIST_CHANGE_ADDED = 0,
    VDSP_DEVICE_LIST_CHANGE_REMOVED = 1,
    VDSP_DEVICE_LIST_CHANGE_CHANGED = 2
} vdsp_device_list_change_t;

// Properties of the property request.
typedef enum vdsp_property_id_t {
    // In a property response the reader reports only 2 or 0, so VDSP_PROPERTY_NONE there means
    // that no display area came with the answer.
    VDSP_PROPERTY_NONE = 0,
    VDSP_PROPERTY_DISPLAY_INFO = 1,
    VDSP_PROPERTY_DISPLAY_AREA = 2
} vdsp_property_id_t;

// ---------------------------------------------------------------------------------
// Records shared by writers and reader.
// ---------------------------------------------------------------------------------
typedef struct vdsp_vec2_t {
    float x;
    float y;
} vdsp_vec2_t;

typedef struct vdsp_vec3_t {
    float x;
    float y;
    float z;
} vdsp_vec3_t;

// Three int32 validities (head-pose rotation x, y, z).
typedef struct vdsp_validity3_t {
    // One number for each rotation axis, because an axis can be valid while another is not. The
    // position has a single validity for the whole vector.
    int32_t x;
    int32_t y;
    int32_t z;
} vdsp_validity3_t;

// Sizes the array inside vdsp_capability_flags_t, which is part of the initialize response record.
// Changing it changes the layout of both.
#define VDSP_CAPABILITY_FLAG_COUNT 14
// Capability flags of the initialize response: flags[0] is flag 1 ... flags[13] flag 14.
typedef struct vdsp_capability_flags_t {
    // One 32-bit word for each flag, not a bit mask: flag 3 is the whole of flags[2], and the
    // array takes 14 * 4 = 56 bytes.
    uint32_t flags[VDSP_CAPABILITY_FLAG_COUNT];
} vdsp_capability_flags_t;

// The size is part of a layout shared with the engine, so it can change only together with the
// engine's record.
#define VDSP_PROFILE_NAME_SIZE 64
// Same layout as the engine's vds_profile_t.
typedef struct vdsp_profile_t {
    // The name fills 64 bytes and the two 32-bit values follow without padding, 72 bytes in all.
    // Adding or reordering a field here breaks the match with the engine's record.
    char name[VDSP_PROFILE_NAME_SIZE];
    uint32_t first_value;   // 0, 1 or 2
    uint32_t second_value;  // 0, 1 or 2
} vdsp_profile_t;

#define VDSP_DEVICE_URL_SIZE 256
#define VDSP_DEVICE_UNIQUE_ID_SIZE 128
#define VDSP_DEVICE_MODEL_SIZE 64
#define VDSP_DEVICE_INFO3_SIZE 64
#define VDSP_DEVICE_INFO4_SIZE 128
// The odd size matters when copying. info5 starts at byte 640 of the entry and ends at 760; a copy
// of 128 bytes would run over display_state and the first four bytes of display_name. Use this
// constant or sizeof the field, never the size of info4.
#define VDSP_DEVICE_INFO5_SIZE 120
#define VDSP_DISPLAY_NAME_SIZE 64

// All strings are stored in place, so an entry holds no pointers and a device list needs one array
// and no further blocks. The price is size: an entry takes 860 bytes, and a list of 64 entries
// takes 55040.
typedef struct vdsp_device_entry_t {
    char url[VDSP_DEVICE_URL_SIZE];
    char unique_id[VDSP_DEVICE_UNIQUE_ID_SIZE];  // device-information string 1
    char model[VDSP_DEVICE_MODEL_SIZE];          // string 2
    char info3[VDSP_DEVICE_INFO3_SIZE];          // string 3
    char info4[VDSP_DEVICE_INFO4_SIZE];          // string 4
    char info5[VDSP_DEVICE_INFO5_SIZE];          // string 5 (120, not 128)
    uint32_t display_state;                      // 0 none, 1 to 3 as the engine sets them
    char display_name[VDSP_DISPLAY_NAME_SIZE];
    uint32_t display_value_a;
    uint32_t display_value_b;
    uint32_t display_flag;  // 1 or 0
    uint32_t display_values[4];
    uint32_t readiness;  // vdsp_device_readiness_t
} vdsp_device_entry_t;

// Display area: three corners in millimetres (top-left, top-right, bottom-left).
typedef struct vdsp_display_area_t {
    // The fourth corner is not carried. For a rectangle it is top_right + bottom_left - top_left:
    // with (0, 300, 0), (500, 300, 0) and (0, 0, 0) it comes out as (500, 0, 0).
    vdsp_vec3_t top_left;
    vdsp_vec3_t top_right;
    vdsp_vec3_t bottom_left;
} vdsp_display_area_t;

// Wearable eye: the eye table's fields in field order.
typedef struct vdsp_wearable_eye_t {
    // The order follows the table, but the struct is not an image of it. With usual alignment
    // three bytes of padding follow each flag, so first_vector starts at byte 4 and the eye takes
    // 60 bytes; fields must be moved one by one.
    uint8_t first_flag;          // field 0
    vdsp_vec3_t first_vector;    // 1
    uint8_t second_flag;         // 2
    vdsp_vec3_t second_vector;   // 3
    uint8_t first_scalar_flag;   // 4
    float first_scalar;          // 5
    uint8_t second_scalar_flag;  // 6
    float second_scalar;         // 7
    uint8_t point_flag;          // 8 (written as its own byte value)
    vdsp_vec2_t point;           // 9
} vdsp_wearable_eye_t;

// The eyes stand in the middle of the field numbering, as 4 and 5, with the remaining flags and
// vectors after them. Keep the numbers beside the members in step with the table when a field is
// added.
typedef struct vdsp_wearable_t {
    int64_t timestamp;          // field 0
    int64_t second_timestamp;   // 1
    uint32_t first_value;       // 2
    uint32_t second_value;      // 3
    vdsp_wearable_eye_t left;   // 4
    vdsp_wearable_eye_t right;  // 5
    uint8_t first_flag;         // 6
    vdsp_vec3_t first_vector;   // 7
    uint8_t second_flag;        // 8
    vdsp_vec3_t second_vector;  // 9
} vdsp_wearable_t;

// Advanced-gaze eye: the eye table's fields in field order.
typedef struct vdsp_advanced_gaze_eye_t {
    // Not interchangeable with vdsp_wearable_eye_t although the member names look alike: field 2
    // is a vector here and a flag there, and the scalars are missing. A cast or a memcpy between
    // the two would mix up flags and coordinates.
    uint8_t first_flag;         // field 0
    vdsp_vec3_t first_vector;   // 1
    vdsp_vec3_t second_vector;  // 2
    uint8_t second_flag;        // 3
    vdsp_vec3_t third_vector;   // 4
    vdsp_vec2_t point;          // 5
    uint8_t third_flag;         // 6
    vdsp_vec3_t fourth_vector;  // 7
    uint8_t fourth_flag;        // 8 (written as its own byte value)
    uint32_t value;             // 9
} vdsp_advanced_gaze_eye_t;

// Only the two timestamps line up with vdsp_wearable_t. The left eye starts at byte 16 here and at
// byte 24 there, so the sample union must be read through the member that
// vdsp_stream_record_t::member names.
typedef struct vdsp_advanced_gaze_t {
    int64_t timestamp;
    int64_t second_timestamp;
    vdsp_advanced_gaze_eye_t left;
    vdsp_advanced_gaze_eye_t right;
} vdsp_advanced_gaze_t;

// ---------------------------------------------------------------------------------
// Received-message record. Zeroed before it is filled: whatever a kind does not
// fill reads 0.
// ---------------------------------------------------------------------------------
#define VDSP_STATISTICS_TEXT_SIZE 256

// Upper bounds on the list arrays the reader builds (the engine itself sends at most
// 20 devices and 10 profiles). A longer list on the wire is handled like a list whose
// array could not be allocated: the message is delivered with a null array and
// count 0, so a client's count never sizes an allocation.
#define VDSP_READER_MAX_DEVICES 64u
// At 72 bytes a profile the largest array is 4608 bytes. A list of 65 profiles is not cut to 64;
// the handler gets none of it.
#define VDSP_READER_MAX_PROFILES 64u
// An array of 256 ids takes 1024 bytes. The stream-status request has two such arrays, subscribed
// and unsubscribed.
#define VDSP_READER_MAX_STREAM_IDS 256u

// The code belongs to the 0 to 7 range of vdsp_result_convert, which turns anything else into 1: 9
// becomes 1.
typedef struct vdsp_code_record_t {
    uint32_t code;
} vdsp_code_record_t;

// The response records that carry more than a result also start with this field, so it sits at the
// same place whichever of them the union holds. Keep it first when adding a response record.
typedef struct vdsp_result_record_t {
    uint32_t result;
} vdsp_result_record_t;

// The url is not copied and has no fixed limit. A handler must test it for null and copy the text
// if it is needed after the call; an absent client id simply reads 0.
typedef struct vdsp_initialize_request_record_t {
    const char* url;  // into the receive buffer; null when absent
    uint32_t subscription_client_id;
} vdsp_initialize_request_record_t;

// The flags are held by value, so copying the record copies them too and nothing has to be freed.
typedef struct vdsp_initialize_response_record_t {
    uint32_t result;
    vdsp_capability_flags_t flags;
} vdsp_initialize_response_record_t;

// Unlike display_name in a device entry, the name is a pointer and goes stale once the handler
// returns.
typedef struct vdsp_display_info_response_record_t {
    uint32_t result;
    const char* name;  // into the receive buffer; null when absent
    uint32_t value_a;
    uint32_t value_b;
} vdsp_display_info_response_record_t;

// The array comes from the context's allocator and is released after the handler returns. A count
// of 0 can mean an empty list, a list above the limit or a failed allocation, and the record does
// not say which. Loop on count and do not touch devices when it is 0.
typedef struct vdsp_device_list_response_record_t {
    uint32_t result;
    const vdsp_device_entry_t* devices;
    uint32_t count;
} vdsp_device_list_response_record_t;

typedef struct vdsp_config_tool_request_record_t {
    uint32_t tool;
} vdsp_config_tool_request_record_t;

// Follows the same rules as the device list, including the null array with count 0 and the release
// after the handler. The result is independent of the array, so a good result does not prove that
// profiles is set.
typedef struct vdsp_profile_list_response_record_t {
    uint32_t result;
    const vdsp_profile_t* profiles;
    uint32_t count;
} vdsp_profile_list_response_record_t;

// The profile of kinds 23 and 24 points at profile_storage inside the same record, so it
// needs neither an allocation nor storage outside the record.
typedef struct vdsp_current_profile_response_record_t {
    // Because profile points into the record itself, copying a vdsp_message_t by value leaves the
    // copy pointing at the old record. Whoever keeps a copy must set profile to the copy's own
    // profile_storage or read profile_storage directly.
    uint32_t result;
    const vdsp_profile_t* profile;  // never null for this kind
    vdsp_profile_t profile_storage;
} vdsp_current_profile_response_record_t;

// The same self-pointing record without a result, so profile_storage lies at a different offset
// than in the response. Read it only for the set-profile request.
typedef struct vdsp_set_profile_request_record_t {
    const vdsp_profile_t* profile;  // never null for this kind
    vdsp_profile_t profile_storage;
} vdsp_set_profile_request_record_t;

// The two lists are separate allocations with separate counts, so one can be null with count 0
// while the other is filled. Check each on its own.
typedef struct vdsp_stream_status_request_record_t {
    const uint32_t* subscribed;
    uint32_t subscribed_count;
    const uint32_t* unsubscribed;
    uint32_t unsubscribed_count;
} vdsp_stream_status_request_record_t;

typedef struct vdsp_fw_upgrade_request_record_t {
    uint32_t allowed;
} vdsp_fw_upgrade_request_record_t;

// Two texts of 256 bytes make this 512-byte record the largest in the payload union. It sets the
// size of every vdsp_message_t, 520 bytes with usual alignment, so a larger text size makes every
// received message larger.
typedef struct vdsp_statistics_request_record_t {
    char first[VDSP_STATISTICS_TEXT_SIZE];
    char second[VDSP_STATISTICS_TEXT_SIZE];
} vdsp_statistics_request_record_t;

// Serves both head-pose wire kinds. position_validity covers all three coordinates at once, while
// each rotation angle has to be checked against its own entry in rotation_validity.
typedef struct vdsp_head_pose_record_t {
    int64_t timestamp;
    vdsp_vec3_t position;
    vdsp_vec3_t rotation;
    int32_t position_validity;
    vdsp_validity3_t rotation_validity;
} vdsp_head_pose_record_t;

// The validity comes before the timestamp here, whereas the head-pose, legacy wearable,
// user-presence and device-list-change records start with the timestamp. Code that handles samples
// in general cannot take the timestamp from a common offset.
typedef struct vdsp_gaze_point_record_t {
    uint32_t validity;
    int64_t timestamp;
    float x;
    float y;
} vdsp_gaze_point_record_t;

// Each vector has its own validity right before it, so one can be used when the other cannot.
typedef struct vdsp_legacy_wearable_record_t {
    int64_t timestamp;
    uint32_t first_validity;
    vdsp_vec3_t first;
    uint32_t second_validity;
    vdsp_vec3_t second;
} vdsp_legacy_wearable_record_t;

// A status that was absent reads 0, which is also the value for unknown, so both cases need the
// same handling.
typedef struct vdsp_user_presence_record_t {
    int64_t timestamp;
    uint32_t status;
} vdsp_user_presence_record_t;

// The url is copied into the record, so unlike the initialize request this record stays usable
// after the handler returns once it has been copied.
typedef struct vdsp_device_list_change_record_t {
    int64_t timestamp;
    char url[VDSP_DEVICE_URL_SIZE];
    uint32_t change;     // vdsp_device_list_change_t
    uint32_t readiness;  // vdsp_device_readiness_t
} vdsp_device_list_change_record_t;

// Look at member before touching sample, since both samples share the same bytes. Other members
// never arrive in this record, so two cases are enough.
typedef struct vdsp_stream_record_t {
    uint32_t member;  // VDSP_STREAM_TYPE_WEARABLE or VDSP_STREAM_TYPE_ADVANCED_GAZE
    union {
        vdsp_wearable_t wearable;
        vdsp_advanced_gaze_t advanced_gaze;
    } sample;
} vdsp_stream_record_t;

typedef struct vdsp_property_request_record_t {
    uint32_t property;  // vdsp_property_id_t
} vdsp_property_request_record_t;

// Test property before using display_area. When it is 0 the corners keep the zeros of the cleared
// record, which would look like an area of no size.
typedef struct vdsp_property_response_record_t {
    uint32_t result;
    uint32_t property;  // 2 with a display area, else 0
    vdsp_display_area_t display_area;
} vdsp_property_response_record_t;

// Start and stop requests share this record, so operation is what tells them apart. A stream_type
// of 0 means the command named no stream the reader knows.
typedef struct vdsp_command_request_record_t {
    uint32_t operation;    // vdsp_stream_operation_t
    uint32_t stream_type;  // 1 to 8, 0 when unknown
} vdsp_command_request_record_t;

// The result in front moves operation to byte 4, while the request has it at byte 0. Choose the
// union member by the message type, not by the similar names.
typedef struct vdsp_command_response_record_t {
    uint32_t result;
    uint32_t operation;
    uint32_t stream_type;
} vdsp_command_response_record_t;

// type decides which payload member may be read; the others overlap it. A copy by value is
// shallow: strings, list arrays and the profile pointer still refer to memory that is valid only
// during the handler call.
typedef struct vdsp_message_t {
    // The writers leave an id of 0 out of the envelope, so a message sent with id 0 and one
    // without an id look the same to the receiver.
    uint32_t message_id;  // 0 when absent
    uint32_t type;        // vdsp_message_type_t
    union {
        vdsp_code_record_t
            signal_invalid_operation;  // type 1 (also a stream sample of another member)
        vdsp_result_record_t result;   // every "result" kind
        vdsp_initialize_request_record_t request_initialize;
        vdsp_initialize_response_record_t response_initialize;
        vdsp_display_info_response_record_t response_get_display_info;
        vdsp_device_list_response_record_t response_list_devices;
        vdsp_config_tool_request_record_t request_launch_config_tool;
        vdsp_profile_list_response_record_t response_list_profiles;
        vdsp_current_profile_response_record_t response_get_current_profile;
        vdsp_set_profile_request_record_t request_set_current_profile;
        vdsp_stream_status_request_record_t request_notify_stream_status;
        vdsp_fw_upgrade_request_record_t request_set_fw_upgrade_allowed;
        vdsp_statistics_request_record_t request_send_statistics;
        vdsp_head_pose_record_t subscription_headpose;  // type 8 (wire kinds 8 and 49)
        vdsp_gaze_point_record_t subscription_gaze_point;
        vdsp_legacy_wearable_record_t legacy_subscription_wearable;
        vdsp_user_presence_record_t subscription_user_presence;
        vdsp_device_list_change_record_t subscription_device_list_change;
        vdsp_stream_record_t subscription_stream;
        vdsp_property_request_record_t request_property_get;
        vdsp_property_response_record_t response_property_get;
        vdsp_command_request_record_t request_command_stream;
        vdsp_command_response_record_t response_command_stream;
    } payload;
} vdsp_message_t;

// Runs inside vdsp_parse_message, which must not be called again on the same context from here.
// Writing a reply is possible: vdsp_write_message works on the builder and the send buffer and
// leaves the receive buffer alone, so strings in the message stay intact meanwhile.
typedef void (*vdsp_message_handler)(const vdsp_message_t* message, void* user_data);

// ---------------------------------------------------------------------------------
// Writers. Common shape: (context, message id, payload arguments..., send, user data)
// -> vdsp_error_t. The one exception is vdsp_subscription_device_list_change, which
// takes its timestamp before the message id. Required pointers that are null return
// VDSP_ERROR_INVALID_PARAMETER; an array whose count is 0 or negative may be null.
// ---------------------------------------------------------------------------------
#define VDSP_DECLARE_EMPTY_WRITER(name)                                              \
    vdsp_error_t name(vdsp_context_t* ctx, uint32_t message_id, vdsp_send_func send, \
                      void* user_data)
// Both helper macros are undefined after the lists below, so later headers can reuse the names. A
// writer with more arguments than these has to be declared in full.
#define VDSP_DECLARE_RESULT_WRITER(name)                                         \
    vdsp_error_t name(vdsp_context_t* ctx, uint32_t message_id, uint32_t result, \
                      vdsp_send_func send, void* user_data)

// Empty payload.
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_headpose_start);
// For these messages the kind and the message id in the envelope are the whole content, so the
// context and the send function are the only arguments that can be refused.
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_headpose_stop);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_get_display_info);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_gaze_point_start);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_gaze_point_stop);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_list_devices);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_list_profiles);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_get_current_profile);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_wearable_start);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_wearable_stop);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_device_list_changes_start);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_device_list_changes_stop);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_user_presence_start);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_user_presence_stop);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_head_pose_v2_start);
VDSP_DECLARE_EMPTY_WRITER(vdsp_request_head_pose_v2_stop);
// The one response among the empty writers: it confirms receipt and has no field that could report
// a failure.
VDSP_DECLARE_EMPTY_WRITER(vdsp_response_notify_stream_status);

// One converted result.
VDSP_DECLARE_RESULT_WRITER(vdsp_response_headpose_start);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_headpose_stop);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_gaze_point_start);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_gaze_point_stop);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_launch_config_tool);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_set_current_profile);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_wearable_start);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_wearable_stop);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_device_list_changes_start);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_device_list_changes_stop);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_set_fw_upgrade_allowed);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_user_presence_start);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_user_presence_stop);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_head_pose_v2_start);
VDSP_DECLARE_RESULT_WRITER(vdsp_response_head_pose_v2_stop);
// A result outside 0 to 7 is not an error for these writers. It is sent as 1, so a new result code
// above 7 would reach the peer as 1.
VDSP_DECLARE_RESULT_WRITER(vdsp_response_send_statistics);

#undef VDSP_DECLARE_EMPTY_WRITER
#undef VDSP_DECLARE_RESULT_WRITER

vdsp_error_t vdsp_signal_invalid_operation(vdsp_context_t* ctx, uint32_t message_id, uint32_t code,
                                           vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_request_initialize(vdsp_context_t* ctx, uint32_t message_id, const char* url,
                                     uint32_t subscription_client_id, vdsp_send_func send,
                                     void* user_data);
vdsp_error_t vdsp_response_initialize(vdsp_context_t* ctx, uint32_t message_id, uint32_t result,
                                      const vdsp_capability_flags_t* flags, vdsp_send_func send,
                                      void* user_data);
// Takes the same arguments as vdsp_subscription_head_pose_v2, so picking the wrong one compiles
// without complaint. The difference shows only in the wire kind, 8 here and 49 there, since both
// read back as type 8.
vdsp_error_t vdsp_subscription_headpose(vdsp_context_t* ctx, uint32_t message_id, int64_t timestamp,
                                        const vdsp_vec3_t* position, const vdsp_vec3_t* rotation,
                                        int32_t position_validity,
                                        const vdsp_validity3_t* rotation_validity,
                                        vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_subscription_head_pose_v2(vdsp_context_t* ctx, uint32_t message_id,
                                            int64_t timestamp, const vdsp_vec3_t* position,
                                            const vdsp_vec3_t* rotation, int32_t position_validity,
                                            const vdsp_validity3_t* rotation_validity,
                                            vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_response_get_display_info(vdsp_context_t* ctx, uint32_t message_id,
                                            uint32_t result, const char* name, uint32_t value_a,
                                            uint32_t value_b, vdsp_send_func send, void* user_data);
// validity stands before timestamp, unlike in the other sample writers. Both are integers, so
// swapped arguments convert silently instead of failing to compile.
vdsp_error_t vdsp_subscription_gaze_point(vdsp_context_t* ctx, uint32_t message_id,
                                          int32_t validity, int64_t timestamp, float x, float y,
                                          vdsp_send_func send, void* user_data);
// The count is signed, and a negative one is treated as an empty list. Keep it at 64 or below: a
// receiver that uses this protocol's reader would deliver a list of 65 as a null array with count
// 0.
vdsp_error_t vdsp_response_list_devices(vdsp_context_t* ctx, uint32_t message_id, uint32_t result,
                                        const vdsp_device_entry_t* devices, int32_t count,
                                        vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_request_launch_config_tool(vdsp_context_t* ctx, uint32_t message_id,
                                             uint32_t tool, vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_response_list_profiles(vdsp_context_t* ctx, uint32_t message_id, uint32_t result,
                                         const vdsp_profile_t* profiles, int32_t count,
                                         vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_response_get_current_profile(vdsp_context_t* ctx, uint32_t message_id,
                                               uint32_t result, const vdsp_profile_t* profile,
                                               vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_request_set_current_profile(vdsp_context_t* ctx, uint32_t message_id,
                                              const vdsp_profile_t* profile, vdsp_send_func send,
                                              void* user_data);
// Each array is judged by its own count, so a caller with nothing to unsubscribe can pass null and
// 0 for that pair alone.
vdsp_error_t vdsp_request_notify_stream_status(vdsp_context_t* ctx, uint32_t message_id,
                                               const uint32_t* subscribed, int32_t subscribed_count,
                                               const uint32_t* unsubscribed,
                                               int32_t unsubscribed_count, vdsp_send_func send,
                                               void* user_data);
// Each validity goes directly before the vector it describes. The newer sample is written by
// vdsp_subscription_wearable.
vdsp_error_t vdsp_legacy_subscription_wearable(vdsp_context_t* ctx, uint32_t message_id,
                                               int64_t timestamp, int32_t first_validity,
                                               const vdsp_vec3_t* first, int32_t second_validity,
                                               const vdsp_vec3_t* second, vdsp_send_func send,
                                               void* user_data);
// Timestamp before the message id.
vdsp_error_t vdsp_subscription_device_list_change(vdsp_context_t* ctx, int64_t timestamp,
                                                  uint32_t message_id, const char* url,
                                                  uint32_t change, uint32_t readiness,
                                                  vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_request_set_fw_upgrade_allowed(vdsp_context_t* ctx, uint32_t message_id,
                                                 int32_t allowed, vdsp_send_func send,
                                                 void* user_data);
vdsp_error_t vdsp_subscription_user_presence(vdsp_context_t* ctx, uint32_t message_id,
                                             int64_t timestamp, int32_t status, vdsp_send_func send,
                                             void* user_data);
// The receiving record keeps each text in a 256-byte array, so no more than that of either text
// can reach a handler.
vdsp_error_t vdsp_request_send_statistics(vdsp_context_t* ctx, uint32_t message_id,
                                          const char* first, const char* second,
                                          vdsp_send_func send, void* user_data);
// Start and stop go out under the same wire kind, 62. The operation is not an argument but lies in
// the choice of function, which selects union member 3 for start and 4 for stop.
vdsp_error_t vdsp_request_command_stream_start(vdsp_context_t* ctx, uint32_t message_id,
                                               uint32_t stream_type, vdsp_send_func send,
                                               void* user_data);
vdsp_error_t vdsp_request_command_stream_stop(vdsp_context_t* ctx, uint32_t message_id,
                                              uint32_t stream_type, vdsp_send_func send,
                                              void* user_data);
// The answers share wire kind 63 in the same way, so the function must match the command that is
// being answered; the result alone does not tell the peer which operation it concerns.
vdsp_error_t vdsp_response_command_stream_start(vdsp_context_t* ctx, uint32_t message_id,
                                                uint32_t result, uint32_t stream_type,
                                                vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_response_command_stream_stop(vdsp_context_t* ctx, uint32_t message_id,
                                               uint32_t result, uint32_t stream_type,
                                               vdsp_send_func send, void* user_data);
// Sent as member 6 of the stream payload under wire kind 54, so the receiver sees type 48 and
// finds the sample in sample.wearable.
vdsp_error_t vdsp_subscription_wearable(vdsp_context_t* ctx, uint32_t message_id,
                                        const vdsp_wearable_t* wearable, vdsp_send_func send,
                                        void* user_data);
// Shares wire kind 54 with the wearable sample and differs from it by member number 8, which is
// what the receiver must check.
vdsp_error_t vdsp_subscription_advanced_gaze(vdsp_context_t* ctx, uint32_t message_id,
                                             const vdsp_advanced_gaze_t* advanced_gaze,
                                             vdsp_send_func send, void* user_data);
vdsp_error_t vdsp_request_property_get(vdsp_context_t* ctx, uint32_t message_id, uint32_t property,
                                       vdsp_send_func send, void* user_data);
// The property is fixed by the function instead of being passed in. The answer travels as wire
// kind 59, and the receiver gets type 53 with property 2 when the area is present.
vdsp_error_t vdsp_response_property_get_display_area(vdsp_context_t* ctx, uint32_t message_id,
                                                     uint32_t result,
                                                     const vdsp_display_area_t* display_area,
                                                     vdsp_send_func send, void* user_data);

#ifdef __cplusplus
}  // extern "C"
#endif

// Platform runtime protocol: the plain message record that prp_serialize reads and
// prp_deserialize fills, with every enumeration, property value, stream sample and
// command record it carries.
//
// Numbering: enumeration fields hold the record numbering (streams 1 to 13, properties 1
// to 12, commands 1 to 22, eye selection and presence 1 to 3); the codec maps them to the
// 0-based wire numbering. Enumerations have a fixed 32-bit underlying type so that any
// received or caller value is a valid value of the field.
//
// Ownership: byte vectors in a received record point into the codec context's receive
// buffer and stay valid until the next prp_deserialize or prp_destroy on that context;
// strings and scalars are copies. A record to be written belongs to the caller.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Array size of the text fields held inside the records. A connect response alone holds eight such
// arrays, one text and seven device strings, which makes 8 * 256 = 2048 bytes.
#define PRP_STRING_SIZE 256
// Bounds both the entries array of the record and the array of table references that message_table
// keeps on the stack. check_message refuses a larger count before either is indexed.
#define PRP_ENUMERATE_PROPERTY_MAX 256
#define PRP_CAPABILITY_LIST_MAX 256
// Must not exceed PRP_IMAGE_COLLECTION_LIST_B_MAX: image_collection_table uses one reference array
// for both lists and sizes it by list B.
#define PRP_IMAGE_COLLECTION_LIST_A_MAX 10
#define PRP_IMAGE_COLLECTION_LIST_B_MAX 64
#define PRP_MULTIPLE_FACES_MAX 64
#define PRP_DIAGNOSTIC_IMAGES_MAX 64
#define PRP_DIAGNOSTIC_IMAGE_NAME_SIZE 10
// The index of a string is also its field number in the device information table, 0 to 6, so
// reordering the strings changes the wire meaning.
#define PRP_DEVICE_INFO_STRINGS 7

// These numbers start at 0, unlike the other enumerations here. prp_serialize adds 1 for the
// envelope's type, so a status goes out as 1 and a command response as 11.
typedef enum prp_message_kind_t : uint32_t {
    PRP_MESSAGE_STATUS = 0,
    PRP_MESSAGE_STREAM = 1,
    PRP_MESSAGE_PROPERTY_NOTIFICATION = 2,
    PRP_MESSAGE_SET_PROPERTY = 3,
    PRP_MESSAGE_PROPERTY_STATUS = 4,
    PRP_MESSAGE_GET_PROPERTY = 5,
    PRP_MESSAGE_GET_PROPERTY_RESPONSE = 6,
    PRP_MESSAGE_ENUMERATE_PROPERTY = 7,
    PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE = 8,
    PRP_MESSAGE_COMMAND_REQUEST = 9,
    PRP_MESSAGE_COMMAND_RESPONSE = 10
} prp_message_kind_t;

// Status values the codec itself produces for received messages.
#define PRP_STATUS_SUCCESS 0u
#define PRP_STATUS_UNRECOGNIZED 1u
#define PRP_STATUS_LIST_TOO_LONG 7u
// Highest status that is sent unchanged. status_to_wire turns 8 and above into
// PRP_STATUS_UNRECOGNIZED.
#define PRP_STATUS_MAX 7u

// A property number is used in two ways on the wire. As a union type it goes out unchanged, so
// display info is 1; as a plain field it goes through to_wire and becomes 0.
typedef enum prp_property_enum_t : uint32_t {
    PRP_PROPERTY_NONE = 0,
    PRP_PROPERTY_DISPLAY_INFO = 1,
    PRP_PROPERTY_DISPLAY_AREA = 2,
    PRP_PROPERTY_POWER_SAVE_ACTIVE = 3,
    PRP_PROPERTY_REMOTE_WAKE_ACTIVE = 4,
    PRP_PROPERTY_DEVICE_PAUSED = 5,
    PRP_PROPERTY_FLAG = 6,
    PRP_PROPERTY_CALIBRATION_ID = 7,
    PRP_PROPERTY_CALIBRATION_ACTIVE = 8,
    PRP_PROPERTY_DEVICE_NAME = 9,
    PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY = 10,
    PRP_PROPERTY_LENS_CONFIGURATION = 11,
    PRP_PROPERTY_NUMBER = 12
} prp_property_enum_t;

// The number serves unchanged as the union type of a stream message, where 0 means no member, but
// is lowered by one in subscription commands and in the connect response's stream list.
typedef enum prp_stream_enum_t : uint32_t {
    PRP_STREAM_NONE = 0,
    PRP_STREAM_CUSTOM = 1,
    PRP_STREAM_HEADPOSE = 2,
    PRP_STREAM_GAZE_POINT = 3,
    PRP_STREAM_GAZE_ORIGIN = 4,
    PRP_STREAM_EYE_POSITION_NORMALIZED = 5,
    PRP_STREAM_WEARABLE = 6,
    PRP_STREAM_PRESENCE = 7,
    PRP_STREAM_ADVANCED_GAZE = 8,
    PRP_STREAM_IMAGE_COLLECTION = 9,
    PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION = 10,
    PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION = 11,
    PRP_STREAM_MULTIPLE_FACES_POSITION = 12,
    PRP_STREAM_USER_POSITION_GUIDE = 13
} prp_stream_enum_t;

// The number picks the union member of both requests and responses. The writer refuses 0, 19 and
// 20 with one error and numbers above 22 with another, see check_command.
typedef enum prp_request_enum_t : uint32_t {
    PRP_REQUEST_NONE = 0,
    PRP_REQUEST_CONNECT = 1,
    PRP_REQUEST_CUSTOM_COMMAND = 2,
    PRP_REQUEST_SUBSCRIPTION_START = 3,
    PRP_REQUEST_SUBSCRIPTION_STOP = 4,
    PRP_REQUEST_NOTIFICATION_START = 5,
    PRP_REQUEST_NOTIFICATION_STOP = 6,
    PRP_REQUEST_CUSTOM_STREAM_START = 7,
    PRP_REQUEST_CUSTOM_STREAM_STOP = 8,
    PRP_REQUEST_CALIBRATION_START = 9,
    PRP_REQUEST_CALIBRATION_STOP = 10,
    PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D = 11,
    PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D = 12,
    PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D = 13,
    PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D = 14,
    PRP_REQUEST_CALIBRATION_CLEAR = 15,
    PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY = 16,
    PRP_REQUEST_CALIBRATION_RETRIEVE = 17,
    PRP_REQUEST_CALIBRATION_APPLY = 18,
    // 19 and 20 are reserved.
    PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE = 21,
    PRP_REQUEST_TIMESYNC = 22
} prp_request_enum_t;

// Presence values of stream 7 and eye selections of request 9, record numbering.
#define PRP_PRESENCE_MIN 1u
// The writer passes this to to_wire, so 1, 2 and 3 go out as 0, 1 and 2. Another value is not
// refused but sent as the out-of-range marker.
#define PRP_PRESENCE_MAX 3u
#define PRP_EYE_SELECTION_MIN 1u
#define PRP_EYE_SELECTION_MAX 3u

typedef struct prp_vec2_t {
    float x;
    float y;
} prp_vec2_t;

typedef struct prp_vec3_t {
    float x;
    float y;
    float z;
} prp_vec3_t;

// A byte vector: null data with size 0 is an empty vector.
typedef struct prp_bytes_t {
    // Borrowed, not owned by the record. When writing, the memory must stay readable until
    // prp_serialize returns, because the bytes are read while the tables are built.
    const uint8_t* data;
    uint64_t size;
} prp_bytes_t;

// ---------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------
typedef struct prp_display_info_t {
    char name[PRP_STRING_SIZE];
    uint32_t first_value;
    uint32_t second_value;
} prp_display_info_t;

// Nine floats: top-left, top-right, bottom-left corners.
typedef struct prp_display_area_t {
    prp_vec3_t top_left;
    prp_vec3_t top_right;
    prp_vec3_t bottom_left;
} prp_display_area_t;

typedef struct prp_lens_configuration_t {
    prp_vec3_t first;
    prp_vec3_t second;
} prp_lens_configuration_t;

// The largest member, display_info, takes 256 + 4 + 4 = 264 bytes, so one property takes 268 bytes
// with its id, even when it carries a single flag.
typedef struct prp_property_t {
    // Selects the member of value that is read. Five ids share flag and two share number, so the
    // id alone tells such properties apart.
    prp_property_enum_t id;
    union {
        prp_display_info_t display_info;              // 1
        prp_display_area_t display_area;              // 2
        bool flag;                                    // 3, 4, 5, 6, 8
        uint32_t number;                              // 7, 12
        char text[PRP_STRING_SIZE];                   // 9
        float real;                                   // 10
        prp_lens_configuration_t lens_configuration;  // 11
    } value;
} prp_property_t;

// ---------------------------------------------------------------------------------
// Stream samples; ts is the device's time in microseconds, unchanged.
// ---------------------------------------------------------------------------------
typedef struct prp_stream_custom_t {
    uint32_t identifier;
    // Null exactly when size is 0. The writer refuses a non-null pointer with size 0 here,
    // although it accepts that pair in the other byte vectors.
    const uint8_t* data;
    uint64_t size;
} prp_stream_custom_t;

typedef struct prp_stream_headpose_t {
    int64_t timestamp;
    bool position_valid;
    prp_vec3_t position;
    // The three axis flags travel together in a small table of their own, while position_valid is
    // a direct field of the sample.
    bool rotation_valid_x;
    bool rotation_valid_y;
    bool rotation_valid_z;
    prp_vec3_t rotation;
} prp_stream_headpose_t;

typedef struct prp_stream_gaze_point_t {
    int64_t timestamp;
    bool valid;
    float x;
    float y;
} prp_stream_gaze_point_t;

// Shape shared by gaze origin, eye position normalized and user position guide.
typedef struct prp_stream_point_pair_t {
    int64_t timestamp;
    bool first_valid;
    prp_vec3_t first;
    bool second_valid;
    prp_vec3_t second;
} prp_stream_point_pair_t;
// The three names are aliases of one type, so a change to the shared struct changes all three
// samples and their common writer, point_pair_table.
typedef prp_stream_point_pair_t prp_stream_gaze_origin_t;
typedef prp_stream_point_pair_t prp_stream_eye_position_normalized_t;
typedef prp_stream_point_pair_t prp_stream_user_position_guide_t;

// Each flag tells whether the value after it is valid. The flag does not decide what is sent:
// vectors are written even when it is false, and the two floats are left out only when they are 0.
typedef struct prp_wearable_eye_t {
    bool valid_1;
    prp_vec3_t vector_1;
    bool valid_2;
    prp_vec3_t vector_2;
    bool valid_3;
    float value_3;
    bool valid_4;
    float value_4;
    bool valid_5;
    prp_vec2_t vector_5;
} prp_wearable_eye_t;

typedef struct prp_stream_wearable_t {
    int64_t timestamp;
    int32_t first_value;
    int32_t second_value;
    prp_wearable_eye_t first_eye;
    prp_wearable_eye_t second_eye;
    bool first_extra_valid;
    prp_vec3_t first_extra;
    bool second_extra_valid;
    prp_vec3_t second_extra;
} prp_stream_wearable_t;

typedef struct prp_stream_presence_t {
    int64_t timestamp;
    uint32_t presence;  // 1 to 3
} prp_stream_presence_t;

typedef struct prp_advanced_gaze_eye_t {
    bool valid_1;
    prp_vec3_t vector_1;
    // Has no flag of its own, and neither has vector_2b. On the wire they follow vector_1 and
    // vector_2 as fields 2 and 5.
    prp_vec3_t vector_1b;
    bool valid_2;
    prp_vec3_t vector_2;
    prp_vec2_t vector_2b;
    bool valid_3;
    prp_vec3_t vector_3;
    bool valid_4;
    float value_4;
} prp_advanced_gaze_eye_t;

typedef struct prp_stream_advanced_gaze_t {
    int64_t timestamp;
    prp_advanced_gaze_eye_t first_eye;
    prp_advanced_gaze_eye_t second_eye;
} prp_stream_advanced_gaze_t;

// The digits in the names are the wire field numbers: value_0 is field 0 and values_3_to_8[0] is
// field 3.
typedef struct prp_image_collection_entry_a_t {
    int32_t value_0;
    float value_1;
    float value_2;
    int32_t values_3_to_8[6];
} prp_image_collection_entry_a_t;

typedef struct prp_image_collection_entry_b_t {
    int32_t value_0;
    int32_t value_1;
    int32_t value_2;
    float value_3;
} prp_image_collection_entry_b_t;

// The names again follow the wire field numbers. The timestamp is field 0, and the gaps in the
// numbering are filled by list_a as field 7, list_b as field 13 and the bytes as field 14.
typedef struct prp_stream_image_collection_t {
    int64_t timestamp;
    int32_t values_1_to_6[6];
    // Number of leading list_a entries in use. Later entries are ignored by the writer, and a
    // count above the array size refuses the whole record.
    uint32_t list_a_count;
    prp_image_collection_entry_a_t list_a[PRP_IMAGE_COLLECTION_LIST_A_MAX];
    int32_t values_8_to_12[5];
    uint32_t list_b_count;
    prp_image_collection_entry_b_t list_b[PRP_IMAGE_COLLECTION_LIST_B_MAX];
    uint64_t size;  // size first, then pointer, in this record only
    const uint8_t* data;
} prp_stream_image_collection_t;

// Shape shared by the low-frequency head position and rotation.
typedef struct prp_stream_low_frequency_t {
    int64_t timestamp;
    bool valid;
    prp_vec3_t value;
} prp_stream_low_frequency_t;
typedef prp_stream_low_frequency_t prp_stream_low_frequency_head_position_t;
typedef prp_stream_low_frequency_t prp_stream_low_frequency_head_rotation_t;

typedef struct prp_stream_multiple_faces_position_t {
    int64_t timestamp;
    // At most PRP_MULTIPLE_FACES_MAX. With 0 the list is still written, as an empty vector.
    uint32_t face_count;
    prp_vec3_t faces[PRP_MULTIPLE_FACES_MAX];
} prp_stream_multiple_faces_position_t;

typedef struct prp_stream_message_t {
    // Selects the member of sample and must agree with the member that was filled, since the
    // members share their storage.
    prp_stream_enum_t stream;
    union {
        prp_stream_custom_t custom;
        prp_stream_headpose_t headpose;
        prp_stream_gaze_point_t gaze_point;
        prp_stream_gaze_origin_t gaze_origin;
        prp_stream_eye_position_normalized_t eye_position_normalized;
        prp_stream_wearable_t wearable;
        prp_stream_presence_t presence;
        prp_stream_advanced_gaze_t advanced_gaze;
        prp_stream_image_collection_t image_collection;
        prp_stream_low_frequency_head_position_t low_frequency_head_position;
        prp_stream_low_frequency_head_rotation_t low_frequency_head_rotation;
        prp_stream_multiple_faces_position_t multiple_faces_position;
        prp_stream_user_position_guide_t user_position_guide;
    } sample;
} prp_stream_message_t;

// ---------------------------------------------------------------------------------
// Command requests and responses
// ---------------------------------------------------------------------------------
typedef struct prp_custom_command_request_t {
    uint32_t identifier;
    const uint8_t* data;
    uint64_t size;
} prp_custom_command_request_t;

typedef struct prp_command_request_t {
    // Selects the member of request. Commands 10, 15, 16, 17, 21 and 22 have no member, so nothing
    // in the union is read for them.
    prp_request_enum_t command;
    union {
        // Sent as an unsigned field with the same bits, so -1 travels as 0xFFFFFFFF. A client id
        // of 0 is left out of its table.
        int32_t client_id;                            // 1
        prp_custom_command_request_t custom_command;  // 2
        prp_stream_enum_t stream;                     // 3, 4
        prp_property_enum_t property;                 // 5, 6
        uint32_t identifier;                          // 7, 8
        uint32_t eye_selection;                       // 9 (1 to 3)
        prp_vec2_t point_2d;                          // 11, 13
        prp_vec3_t point_3d;                          // 12, 14
        prp_bytes_t calibration_data;                 // 18
    } request;
} prp_command_request_t;

// Values use the record numbering, and the first count of them are sent in order. An entry outside
// its enumeration keeps its place in the list as a marker, so positions and count are preserved.
typedef struct prp_capability_list_t {
    int32_t values[PRP_CAPABILITY_LIST_MAX];
    uint32_t count;
} prp_capability_list_t;

// The record is flat, but on the wire it becomes five fields: the text, the flag, and one table
// each for the six capability lists, the device strings, and the numbers and vectors.
typedef struct prp_connect_response_t {
    char text[PRP_STRING_SIZE];
    bool flag;
    prp_capability_list_t property_lists[4];  // capabilities fields 0 to 3, properties 1 to 12
    prp_capability_list_t streams;            // field 4, streams 1 to 13
    prp_capability_list_t commands;           // field 5, commands 1 to 22
    char device_info[PRP_DEVICE_INFO_STRINGS][PRP_STRING_SIZE];
    int32_t value;
    float first_float;
    float second_float;
    prp_vec3_t first_vector;
    prp_vec3_t second_vector;
} prp_connect_response_t;

typedef struct prp_custom_command_response_t {
    uint32_t identifier;
    const uint8_t* data;
    uint64_t size;
} prp_custom_command_response_t;

// In a received record the name is a copy that outlives the receive buffer, while data points into
// that buffer.
typedef struct prp_type_diagnostic_image_t {
    const uint8_t* data;
    uint64_t size;
    char name[PRP_DIAGNOSTIC_IMAGE_NAME_SIZE];  // at most 9 characters
} prp_type_diagnostic_image_t;

typedef struct prp_diagnostic_images_t {
    uint32_t count;
    prp_type_diagnostic_image_t images[PRP_DIAGNOSTIC_IMAGES_MAX];
} prp_diagnostic_images_t;

typedef struct prp_command_response_t {
    uint32_t status;
    // Selects the member of response, whatever the status says. Commands 9 to 16 and 18 have no
    // member and are sent with an empty table.
    prp_request_enum_t command;
    union {
        prp_connect_response_t connect;                // 1
        prp_custom_command_response_t custom_command;  // 2
        prp_stream_enum_t stream;                      // 3, 4
        prp_property_enum_t property;                  // 5, 6
        uint32_t identifier;                           // 7, 8
        prp_bytes_t calibration_data;                  // 17
        prp_diagnostic_images_t diagnostic_images;     // 21
        int64_t device_time;                           // 22, microseconds
    } response;
} prp_command_response_t;

// ---------------------------------------------------------------------------------
// Message kinds
// ---------------------------------------------------------------------------------
typedef struct prp_property_status_t {
    uint32_t status;
    prp_property_enum_t property;
} prp_property_status_t;

typedef struct prp_get_property_response_t {
    uint32_t status;
    // Must hold a property the message kind carries even when status reports a failure, because
    // the writer checks the id without looking at the status.
    prp_property_t property;
} prp_get_property_response_t;

// By far the largest body: 256 entries of 268 bytes take 68,608 bytes. As it is part of the union
// in prp_message_t, a record of any kind is that large, which matters when one is placed on a
// thread's stack.
typedef struct prp_enumerate_property_response_t {
    uint32_t status;
    prp_property_t entries[PRP_ENUMERATE_PROPERTY_MAX];
    uint32_t count;
} prp_enumerate_property_response_t;

typedef struct prp_message_t {
    // Passed unchanged into the envelope; the writer gives it no meaning and accepts 0.
    uint32_t transaction_id;
    // Selects the member of body. Set it together with that member, because the writer's checks
    // and its table building both choose by it.
    prp_message_kind_t kind;
    union {
        uint32_t status;                                                // status
        prp_stream_message_t stream;                                    // stream
        prp_property_t property;                                        // notification, set
        prp_property_status_t property_status;                          // property status
        prp_property_enum_t property_id;                                // get, enumerate
        prp_get_property_response_t get_property_response;              // get response
        prp_enumerate_property_response_t enumerate_property_response;  // enumerate response
        prp_command_request_t command_request;
        prp_command_response_t command_response;
    } body;
} prp_message_t;

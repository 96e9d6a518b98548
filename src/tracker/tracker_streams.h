// Records that the tracker client hands to the receivers of its configuration: one per
// stream sample, per notification and per time-sync exchange, and the receiver types.
//
// Lifetime: every record (and the data pointer handed beside it) belongs to the client
// and is valid only during the receiver call; a receiver that keeps anything copies it.
// Receivers return 1 to accept the record; anything else counts as a refusal.
// Threads: receivers run on the thread that feeds the client's parser, with the client's
// connection lock held, so they must not call operations of their own tracker.
//
// This header is included by tracker.h and depends on nothing of the client itself.
#pragma once

#include <stdint.h>

typedef struct tracker_point2d_t {
    float x, y;
} tracker_point2d_t;

typedef struct tracker_point3d_t {
    float x, y, z;
} tracker_point3d_t;

// A number whose column may be absent: present is 1 when the column arrived.
typedef struct tracker_optional_u32_t {
    uint32_t present;
    uint32_t value;
} tracker_optional_u32_t;

typedef struct tracker_optional_point3d_t {
    uint32_t present;
    tracker_point3d_t point;
} tracker_optional_point3d_t;

// ---- gaze (YRB stream 1280) ----

// One eye of a gaze sample; the left eye comes from columns 2 to 7, the right from 8 to 13.
typedef struct tracker_gaze_eye_t {
    tracker_point3d_t points3d[3];  // three 3D points, passed through unchanged
    tracker_point2d_t gaze_point;   // gaze point on the display
    float value;
    uint32_t validity;  // below 2 means a valid eye downstream
} tracker_gaze_eye_t;

typedef struct tracker_gaze_data_t {
    int64_t timestamp;  // device clock, microseconds (column 1)
    tracker_gaze_eye_t left;
    tracker_gaze_eye_t right;
    tracker_point2d_t point2d_28;  // column 28
    uint32_t number_27;            // column 27
    tracker_optional_u32_t column_14;
    tracker_optional_u32_t column_17;
    tracker_optional_u32_t column_20;
    tracker_optional_u32_t column_22;  // 22 is laid out before 21
    tracker_optional_u32_t column_21;
    tracker_optional_point3d_t column_23;
    tracker_optional_point3d_t column_24;
} tracker_gaze_data_t;

// ---- wearable (YRB stream 1285) ----

// One eye of a wearable sample; left from columns 2 to 7 and 16, right from 8 to 13 and 17.
typedef struct tracker_wearable_eye_t {
    tracker_point3d_t first_point;
    uint32_t first_point_validity;
    tracker_point3d_t second_point;
    uint32_t second_point_validity;
    float first_value;
    float second_value;
    tracker_point2d_t point2d;
} tracker_wearable_eye_t;

typedef struct tracker_wearable_data_t {
    int64_t timestamp;   // device clock, microseconds (column 1)
    uint32_t number_15;  // column 15
    uint32_t number_14;  // column 14
    tracker_wearable_eye_t left;
    tracker_wearable_eye_t right;
    uint32_t column_20_present;
    uint32_t column_20_validity;  // column 21
    tracker_point3d_t column_20_point;
    uint32_t column_18_present;
    uint32_t column_18_validity;  // column 19
    tracker_point3d_t column_18_point;
} tracker_wearable_data_t;

// ---- the other streams ----

typedef struct tracker_presence_data_t {
    int64_t timestamp;  // column 1
    int32_t presence;   // column 2: 0, 1 or 2 are known downstream
} tracker_presence_data_t;

// Images are handed out only when width x height is not zero and at most
// TRACKER_IMAGE_MAX_PIXELS, so a receiver may compute the pixel count without overflow.
#define TRACKER_IMAGE_MAX_DIMENSION 8192u
#define TRACKER_IMAGE_MAX_PIXELS \
    ((uint64_t)TRACKER_IMAGE_MAX_DIMENSION * TRACKER_IMAGE_MAX_DIMENSION)

typedef struct tracker_image_data_t {
    int64_t timestamp;        // column 1
    uint32_t bits_per_pixel;  // column 2
    uint32_t width;           // column 3
    uint32_t height;          // column 4
    uint64_t data_size;       // length of the pixel blob (column 5)
} tracker_image_data_t;

typedef struct tracker_clean_ir_data_t {
    int64_t timestamp;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint64_t data_size;
    uint8_t column_6;  // low byte of column 6
} tracker_clean_ir_data_t;

typedef struct tracker_diagnostics_image_data_t {
    int64_t timestamp;   // column 1
    uint32_t words[5];   // columns 2 to 6, passed through unchanged
    uint64_t data_size;  // length of the blob of column 7
} tracker_diagnostics_image_data_t;

typedef struct tracker_digital_syncport_data_t {
    int64_t timestamp;  // column 1
    uint32_t column_3;  // column 3
    uint64_t column_2;  // the u32 of column 2
} tracker_digital_syncport_data_t;

typedef struct tracker_custom_stream_data_t {
    uint32_t reserved;   // always 0
    uint64_t data_size;  // 0 and null when column 1 is missing
    const void* data;
} tracker_custom_stream_data_t;

// Same layout as the region-group and LED configuration nodes of the wire.
typedef struct tracker_region_group_conf_t {
    uint32_t first;
    float second;
    float third;
    uint32_t words[6];
} tracker_region_group_conf_t;

typedef struct tracker_led_conf_t {
    uint32_t words[3];
    float value;
} tracker_led_conf_t;

#define TRACKER_IMAGE_COLLECTION_MAX_REGION_GROUPS 10u
#define TRACKER_IMAGE_COLLECTION_MAX_LEDS 64u

typedef struct tracker_image_collection_data_t {
    int64_t timestamp;            // column 1
    uint32_t words_a[6];          // columns 2 to 7
    uint32_t region_group_count;  // column 8, at most 10
    tracker_region_group_conf_t region_groups[TRACKER_IMAGE_COLLECTION_MAX_REGION_GROUPS];
    uint32_t words_b[5];  // columns 9 to 13
    uint32_t led_count;   // column 14, at most 64
    tracker_led_conf_t leds[TRACKER_IMAGE_COLLECTION_MAX_LEDS];
    uint64_t data_size;  // length of the blob of column 15
} tracker_image_collection_data_t;

// ---- notifications ----

typedef enum tracker_notification_type_t {
    TRACKER_NOTIFICATION_CALIBRATION_MODE_ENTERED = 0,  // YRB 1040
    TRACKER_NOTIFICATION_CALIBRATION_MODE_LEFT = 1,     // YRB 1050
    TRACKER_NOTIFICATION_YRB_1271 = 3,
    TRACKER_NOTIFICATION_YRB_1272 = 4,
    TRACKER_NOTIFICATION_YRB_1410 = 5,
    TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED = 6,      // YRB 1450
    TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED = 7,  // YRB 1640 and 1680
    TRACKER_NOTIFICATION_YRB_3020 = 8,
    TRACKER_NOTIFICATION_YRB_3030 = 9,
    TRACKER_NOTIFICATION_DEVICE_RESUMED = 10,       // YRB 3110 with 0
    TRACKER_NOTIFICATION_DEVICE_PAUSED = 11,        // YRB 3110 with 1
    TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED = 12,  // YRB 3180
    TRACKER_NOTIFICATION_CALIBRATION_CHANGED = 13,  // YRB 3220
    TRACKER_NOTIFICATION_YRB_3200 = 14,
    TRACKER_NOTIFICATION_YRB_3210 = 15,
    TRACKER_NOTIFICATION_FACE_TYPE_CHANGED = 16  // YRB 3330
} tracker_notification_type_t;

typedef enum tracker_notification_value_kind_t {
    TRACKER_NOTIFICATION_VALUE_NONE = 0,
    TRACKER_NOTIFICATION_VALUE_FLOAT = 1,
    TRACKER_NOTIFICATION_VALUE_BOOLEAN = 2,       // u32 0 or 1
    TRACKER_NOTIFICATION_VALUE_DISPLAY_AREA = 3,  // nine floats
    TRACKER_NOTIFICATION_VALUE_U32 = 4,
    TRACKER_NOTIFICATION_VALUE_EYE = 5,    // 1, 2 or 3 (tracker_enabled_eye_t)
    TRACKER_NOTIFICATION_VALUE_STRING = 6  // NUL-terminated within the 512 bytes
} tracker_notification_value_kind_t;

#define TRACKER_NOTIFICATION_VALUE_SIZE 512u

typedef struct tracker_notification_t {
    uint32_t type;        // tracker_notification_type_t
    uint32_t value_kind;  // tracker_notification_value_kind_t
    // Only the value the kind names is defined.
    union {
        float f32;
        uint32_t boolean;
        uint32_t u32;
        uint32_t eye;
        struct {
            tracker_point3d_t top_left;
            tracker_point3d_t top_right;
            tracker_point3d_t bottom_left;
        } display_area;
        char str[TRACKER_NOTIFICATION_VALUE_SIZE];
        unsigned char raw[TRACKER_NOTIFICATION_VALUE_SIZE];
    } value;
} tracker_notification_t;

// ---- time synchronisation ----

// One exchange: host send and receive times (monotonic microseconds of the system
// interface) around the device's time in its reply.
typedef struct tracker_timesync_t {
    int64_t local_send_time_us;
    int64_t local_receive_time_us;
    int64_t device_time_us;  // seconds x 1000000 + microseconds of the reply
} tracker_timesync_t;

// ---- receivers, in the order of tracker_config_t ----

typedef int (*tracker_gaze_receiver_t)(void* user, const tracker_gaze_data_t* data);
typedef int (*tracker_presence_receiver_t)(void* user, const tracker_presence_data_t* data);
typedef int (*tracker_image_receiver_t)(void* user, const tracker_image_data_t* data,
                                        const void* pixels);
typedef int (*tracker_clean_ir_receiver_t)(void* user, const tracker_clean_ir_data_t* data,
                                           const void* pixels);
typedef int (*tracker_wearable_receiver_t)(void* user, const tracker_wearable_data_t* data);
typedef int (*tracker_diagnostics_image_receiver_t)(void* user,
                                                    const tracker_diagnostics_image_data_t* data,
                                                    const void* bytes);
typedef int (*tracker_digital_syncport_receiver_t)(void* user,
                                                   const tracker_digital_syncport_data_t* data);
typedef int (*tracker_notification_receiver_t)(void* user, const tracker_notification_t* data);
typedef int (*tracker_timesync_receiver_t)(void* user, const tracker_timesync_t* data);
typedef int (*tracker_image_collection_receiver_t)(void* user,
                                                   const tracker_image_collection_data_t* data,
                                                   const void* bytes);
typedef int (*tracker_custom_stream_receiver_t)(void* user,
                                                const tracker_custom_stream_data_t* data);

/*
 * Platform-module contract: the only meeting point of the engine and a platform module.
 *
 * A module is a shared library exporting the twenty platmod_* functions below under plain C
 * names. The engine's loader (devmgr/platform_module.cpp) implements the same twenty names on
 * its side and forwards to the functions it bound from the module file.
 *
 * Callback record lifetime: every record handed to a callback (device-list change, samples,
 * calibration block) belongs to the caller and is valid only during the call; receivers copy
 * what they keep. Callbacks may arrive on any module thread, including from inside
 * platmod_create before it returned. After platmod_destroy returns no callback is called.
 *
 * Records that cross the boundary have natural alignment; their layouts are fixed by the
 * static assertions at the end of this file, so both sides of the boundary agree.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Contract functions keep default visibility even in modules built with -fvisibility=hidden. */
#define PLATMOD_API __attribute__((visibility("default")))

#define PLATMOD_API_VERSION 1

/* Contract enums are 32-bit; in C++ they get a fixed underlying type so that any value a module
 * hands over (including ones outside the list) is a valid value of the type. */
#ifdef __cplusplus
#define PLATMOD_ENUM(name) enum name : int32_t
#else
#define PLATMOD_ENUM(name) enum name
#endif

#define PLATMOD_URL_SIZE 256
#define PLATMOD_MAX_STREAMS 64

/* Opaque handles: a module instance and one of its devices. */
typedef struct platmod_t platmod_t;
typedef struct platmod_device_t platmod_device_t;

typedef PLATMOD_ENUM(platmod_error_t){
    PLATMOD_ERROR_NO_ERROR = 0,          PLATMOD_ERROR_INTERNAL = 1,
    PLATMOD_ERROR_INVALID_PARAMETER = 2, PLATMOD_ERROR_VERSION_MISMATCH = 3,
    PLATMOD_ERROR_ALLOCATION_FAILED = 4, PLATMOD_ERROR_NOT_SUPPORTED = 5,
    PLATMOD_ERROR_NOT_AVAILABLE = 6,     PLATMOD_ERROR_UNKNOWN_DEVICE_URL = 7,
    PLATMOD_ERROR_ALREADY_CREATED = 8,   PLATMOD_ERROR_ALREADY_SUBSCRIBED = 9,
    PLATMOD_ERROR_NOT_SUBSCRIBED = 10,   PLATMOD_ERROR_CONNECTION_FAILED = 11} platmod_error_t;

typedef PLATMOD_ENUM(platmod_log_level_t){
    PLATMOD_LOG_LEVEL_ERROR = 0, PLATMOD_LOG_LEVEL_WARNING = 1, PLATMOD_LOG_LEVEL_INFO = 2,
    PLATMOD_LOG_LEVEL_DEBUG = 3, PLATMOD_LOG_LEVEL_TRACE = 4} platmod_log_level_t;

/* Reported with every device-list change; the engine reads values outside 0..7 as 7. */
typedef PLATMOD_ENUM(platmod_readiness_t){PLATMOD_READINESS_DISPLAY_AREA_NOT_SET = 2,
                                          PLATMOD_READINESS_NOT_CALIBRATED = 3,
                                          PLATMOD_READINESS_CALIBRATING = 4,
                                          PLATMOD_READINESS_CALIBRATED = 5,
                                          PLATMOD_READINESS_PAUSED = 6,
                                          PLATMOD_READINESS_FAILED = 7} platmod_readiness_t;

typedef PLATMOD_ENUM(platmod_stream_t){
    PLATMOD_STREAM_GAZE_POINT = 0, PLATMOD_STREAM_USER_PRESENCE = 1,
    PLATMOD_STREAM_HEAD_POSE = 2,  PLATMOD_STREAM_HEAD_POSE2 = 3,
    PLATMOD_STREAM_WEARABLE = 4,   PLATMOD_STREAM_ADVANCED_GAZE = 5} platmod_stream_t;

typedef PLATMOD_ENUM(platmod_device_list_changed_type_t){
    PLATMOD_DEVICE_ADDED = 0, PLATMOD_DEVICE_CHANGED = 1, /* readiness or state changed */
    PLATMOD_DEVICE_REMOVED = 2} platmod_device_list_changed_type_t;

/* 0 unknown; 1 and 2 are the device's two presence states, passed to clients unchanged. */
typedef PLATMOD_ENUM(platmod_user_presence_status_t){
    PLATMOD_USER_PRESENCE_STATUS_UNKNOWN = 0, PLATMOD_USER_PRESENCE_STATUS_PRESENT = 1,
    PLATMOD_USER_PRESENCE_STATUS_AWAY = 2} platmod_user_presence_status_t;

/* NUL-terminated strings in fixed arrays. The receiver terminates them again before use. */
typedef struct platmod_device_info_t {
    char serial_number[128]; /* unique id; the calibration store keys devices by it */
    char model[64];
    char generation[64];
    char firmware_version[128];
    char extra_info[128]; /* may be empty */
} platmod_device_info_t;

typedef struct platmod_device_list_changed_data_t {
    int32_t type;      /* platmod_device_list_changed_type_t */
    int32_t readiness; /* platmod_readiness_t */
    int64_t timestamp_us;
    char url[PLATMOD_URL_SIZE];
    int32_t info_valid; /* 1 when info is filled */
    platmod_device_info_t info;
    int32_t streams_valid;                /* 1 when streams and stream_count are filled */
    int32_t streams[PLATMOD_MAX_STREAMS]; /* platmod_stream_t values */
    int32_t stream_count;                 /* 0..64; the engine cuts larger counts */
} platmod_device_list_changed_data_t;

/* Millimetres. */
typedef struct platmod_display_area_t {
    float top_left_x, top_left_y, top_left_z;
    float top_right_x, top_right_y, top_right_z;
    float bottom_left_x, bottom_left_y, bottom_left_z;
} platmod_display_area_t;

typedef struct platmod_gaze_point_t {
    int64_t timestamp_us;
    int32_t validity; /* 1 valid, anything else invalid */
    float x;
    float y;
} platmod_gaze_point_t;

typedef struct platmod_head_pose_t {
    int64_t timestamp_us;
    int32_t position_validity;                                             /* 1 valid */
    float position_x, position_y, position_z;                              /* millimetres */
    int32_t rotation_validity_x, rotation_validity_y, rotation_validity_z; /* each 1 valid */
    float rotation_x, rotation_y, rotation_z;                              /* radians */
} platmod_head_pose_t;

typedef struct platmod_wearable_eye_t {
    uint8_t first_flag;
    float first_vector[3];
    uint8_t second_flag;
    float second_vector[3];
    float first_scalar;
    float second_scalar;
    float point[2];
} platmod_wearable_eye_t;

typedef struct platmod_wearable_t {
    int64_t timestamp_us;
    int64_t device_timestamp_us; /* the device's own clock */
    platmod_wearable_eye_t left;
    platmod_wearable_eye_t right;
    uint8_t first_extra_flag;
    float first_extra_vector[3];
    uint8_t second_extra_flag;
    float second_extra_vector[3];
} platmod_wearable_t;

typedef struct platmod_advanced_gaze_eye_t {
    uint8_t first_flag;
    float first_vector[3];
    float second_vector[3];
    uint8_t second_flag;
    float third_vector[3];
    float point[2];
    uint32_t third_flag; /* a 4-byte field */
    float fourth_vector[3];
    uint8_t fourth_flag;
    uint32_t value;
} platmod_advanced_gaze_eye_t;

/* No shipped module delivers it; the engine forwards it as it is. */
typedef struct platmod_advanced_gaze_t {
    int64_t timestamp_us;
    int64_t device_timestamp_us;
    platmod_advanced_gaze_eye_t left;
    platmod_advanced_gaze_eye_t right;
} platmod_advanced_gaze_t;

/* Callbacks the engine gives to a module. */
typedef void (*platmod_device_list_changed_callback_t)(
    platmod_t* instance, platmod_device_t* device, const platmod_device_list_changed_data_t* data,
    void* user);
typedef void (*platmod_log_callback_t)(platmod_log_level_t level, const char* text, void* user);
typedef int64_t (*platmod_timestamp_callback_t)(void* user); /* monotonic microseconds */
typedef void (*platmod_gaze_point_callback_t)(const platmod_gaze_point_t* sample, void* user);
typedef void (*platmod_user_presence_callback_t)(platmod_user_presence_status_t status,
                                                 int64_t timestamp_us, void* user);
typedef void (*platmod_head_pose_callback_t)(const platmod_head_pose_t* sample, void* user);
/* The engine never subscribes this stream; its sample shape is left open. */
typedef void (*platmod_head_pose2_callback_t)(const void* sample, void* user);
typedef void (*platmod_wearable_callback_t)(const platmod_wearable_t* sample, void* user);
typedef void (*platmod_advanced_gaze_callback_t)(const platmod_advanced_gaze_t* sample, void* user);
typedef void (*platmod_calibration_receiver_t)(const void* data, size_t size, void* user);

/* The twenty contract functions, in binding order. */
PLATMOD_API int platmod_get_api_version(void);
PLATMOD_API platmod_error_t platmod_create(
    const char* library_path, platmod_device_list_changed_callback_t device_list_callback,
    void* device_list_user, uint8_t fw_upgrade_allowed, platmod_log_callback_t log_callback,
    void* log_user, platmod_timestamp_callback_t timestamp_callback, void* timestamp_user,
    platmod_t** out);
PLATMOD_API platmod_error_t platmod_destroy(platmod_t* instance);
PLATMOD_API platmod_error_t platmod_set_fw_upgrade_allowed(platmod_t* instance, uint8_t allowed);
PLATMOD_API platmod_error_t platmod_get_display_area(platmod_device_t* device,
                                                     platmod_display_area_t* display_area);
PLATMOD_API platmod_error_t platmod_set_display_area(platmod_device_t* device,
                                                     const platmod_display_area_t* display_area);
PLATMOD_API platmod_error_t platmod_calibration_retrieve(platmod_device_t* device,
                                                         platmod_calibration_receiver_t receiver,
                                                         void* user);
PLATMOD_API platmod_error_t platmod_calibration_apply(platmod_device_t* device, const void* data,
                                                      size_t size);
PLATMOD_API platmod_error_t platmod_gaze_point_subscribe(platmod_device_t* device,
                                                         platmod_gaze_point_callback_t callback,
                                                         void* user);
PLATMOD_API platmod_error_t platmod_gaze_point_unsubscribe(platmod_device_t* device);
PLATMOD_API platmod_error_t platmod_user_presence_subscribe(
    platmod_device_t* device, platmod_user_presence_callback_t callback, void* user);
PLATMOD_API platmod_error_t platmod_user_presence_unsubscribe(platmod_device_t* device);
PLATMOD_API platmod_error_t platmod_head_pose_subscribe(platmod_device_t* device,
                                                        platmod_head_pose_callback_t callback,
                                                        void* user);
PLATMOD_API platmod_error_t platmod_head_pose_unsubscribe(platmod_device_t* device);
PLATMOD_API platmod_error_t platmod_head_pose2_subscribe(platmod_device_t* device,
                                                         platmod_head_pose2_callback_t callback,
                                                         void* user);
PLATMOD_API platmod_error_t platmod_head_pose2_unsubscribe(platmod_device_t* device);
PLATMOD_API platmod_error_t platmod_wearable_subscribe(platmod_device_t* device,
                                                       platmod_wearable_callback_t callback,
                                                       void* user);
PLATMOD_API platmod_error_t platmod_wearable_unsubscribe(platmod_device_t* device);
PLATMOD_API platmod_error_t platmod_advanced_gaze_subscribe(
    platmod_device_t* device, platmod_advanced_gaze_callback_t callback, void* user);
PLATMOD_API platmod_error_t platmod_advanced_gaze_unsubscribe(platmod_device_t* device);

/* Pointer types of the twenty functions, for binding them by name. */
typedef int (*platmod_get_api_version_fn)(void);
typedef platmod_error_t (*platmod_create_fn)(const char*, platmod_device_list_changed_callback_t,
                                             void*, uint8_t, platmod_log_callback_t, void*,
                                             platmod_timestamp_callback_t, void*, platmod_t**);
typedef platmod_error_t (*platmod_destroy_fn)(platmod_t*);
typedef platmod_error_t (*platmod_set_fw_upgrade_allowed_fn)(platmod_t*, uint8_t);
typedef platmod_error_t (*platmod_get_display_area_fn)(platmod_device_t*, platmod_display_area_t*);
typedef platmod_error_t (*platmod_set_display_area_fn)(platmod_device_t*,
                                                       const platmod_display_area_t*);
typedef platmod_error_t (*platmod_calibration_retrieve_fn)(platmod_device_t*,
                                                           platmod_calibration_receiver_t, void*);
typedef platmod_error_t (*platmod_calibration_apply_fn)(platmod_device_t*, const void*, size_t);
typedef platmod_error_t (*platmod_gaze_point_subscribe_fn)(platmod_device_t*,
                                                           platmod_gaze_point_callback_t, void*);
typedef platmod_error_t (*platmod_user_presence_subscribe_fn)(platmod_device_t*,
                                                              platmod_user_presence_callback_t,
                                                              void*);
typedef platmod_error_t (*platmod_head_pose_subscribe_fn)(platmod_device_t*,
                                                          platmod_head_pose_callback_t, void*);
typedef platmod_error_t (*platmod_head_pose2_subscribe_fn)(platmod_device_t*,
                                                           platmod_head_pose2_callback_t, void*);
typedef platmod_error_t (*platmod_wearable_subscribe_fn)(platmod_device_t*,
                                                         platmod_wearable_callback_t, void*);
typedef platmod_error_t (*platmod_advanced_gaze_subscribe_fn)(platmod_device_t*,
                                                              platmod_advanced_gaze_callback_t,
                                                              void*);
typedef platmod_error_t (*platmod_unsubscribe_fn)(platmod_device_t*);

#if defined(__cplusplus)
#define PLATMOD_THREAD_LOCAL thread_local
#else
#define PLATMOD_THREAD_LOCAL _Thread_local
#endif

/* Name of an error value. Unknown values are formatted into a 64-byte buffer owned by the
 * calling thread, so concurrent callers never see each other's text. */
static inline const char* string_from_platmod_error(platmod_error_t error) {
    switch (error) {
        case PLATMOD_ERROR_NO_ERROR:
            return "PLATMOD_ERROR_NO_ERROR";
        case PLATMOD_ERROR_INTERNAL:
            return "PLATMOD_ERROR_INTERNAL";
        case PLATMOD_ERROR_INVALID_PARAMETER:
            return "PLATMOD_ERROR_INVALID_PARAMETER";
        case PLATMOD_ERROR_VERSION_MISMATCH:
            return "PLATMOD_ERROR_VERSION_MISMATCH";
        case PLATMOD_ERROR_ALLOCATION_FAILED:
            return "PLATMOD_ERROR_ALLOCATION_FAILED";
        case PLATMOD_ERROR_NOT_SUPPORTED:
            return "PLATMOD_ERROR_NOT_SUPPORTED";
        case PLATMOD_ERROR_NOT_AVAILABLE:
            return "PLATMOD_ERROR_NOT_AVAILABLE";
        case PLATMOD_ERROR_UNKNOWN_DEVICE_URL:
            return "PLATMOD_ERROR_UNKNOWN_DEVICE_URL";
        case PLATMOD_ERROR_ALREADY_CREATED:
            return "PLATMOD_ERROR_ALREADY_CREATED";
        case PLATMOD_ERROR_ALREADY_SUBSCRIBED:
            return "PLATMOD_ERROR_ALREADY_SUBSCRIBED";
        case PLATMOD_ERROR_NOT_SUBSCRIBED:
            return "PLATMOD_ERROR_NOT_SUBSCRIBED";
        case PLATMOD_ERROR_CONNECTION_FAILED:
            return "PLATMOD_ERROR_CONNECTION_FAILED";
    }
    static PLATMOD_THREAD_LOCAL char buffer[64];
    snprintf(buffer, sizeof buffer, "Undefined platmod error (0x%x).", (unsigned int)error);
    return buffer;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layouts that cross the boundary. */
#ifdef __cplusplus
#define PLATMOD_STATIC_ASSERT static_assert
#else
#define PLATMOD_STATIC_ASSERT _Static_assert
#endif
PLATMOD_STATIC_ASSERT(sizeof(int) == 4 && sizeof(float) == 4, "32-bit int and float expected");
PLATMOD_STATIC_ASSERT(sizeof(platmod_error_t) == 4 && sizeof(platmod_log_level_t) == 4 &&
                          sizeof(platmod_readiness_t) == 4 && sizeof(platmod_stream_t) == 4 &&
                          sizeof(platmod_device_list_changed_type_t) == 4 &&
                          sizeof(platmod_user_presence_status_t) == 4,
                      "contract enums are 32-bit");
PLATMOD_STATIC_ASSERT(sizeof(platmod_device_info_t) == 512, "device info layout");
PLATMOD_STATIC_ASSERT(offsetof(platmod_device_info_t, model) == 128 &&
                          offsetof(platmod_device_info_t, generation) == 192 &&
                          offsetof(platmod_device_info_t, firmware_version) == 256 &&
                          offsetof(platmod_device_info_t, extra_info) == 384,
                      "device info layout");
PLATMOD_STATIC_ASSERT(offsetof(platmod_device_list_changed_data_t, timestamp_us) == 8 &&
                          offsetof(platmod_device_list_changed_data_t, url) == 16 &&
                          offsetof(platmod_device_list_changed_data_t, info_valid) == 272 &&
                          offsetof(platmod_device_list_changed_data_t, info) == 276 &&
                          offsetof(platmod_device_list_changed_data_t, streams_valid) == 788 &&
                          offsetof(platmod_device_list_changed_data_t, streams) == 792 &&
                          offsetof(platmod_device_list_changed_data_t, stream_count) == 1048 &&
                          sizeof(platmod_device_list_changed_data_t) == 1056,
                      "device-list change layout");
PLATMOD_STATIC_ASSERT(sizeof(platmod_display_area_t) == 36, "display area layout");
PLATMOD_STATIC_ASSERT(offsetof(platmod_gaze_point_t, validity) == 8 &&
                          offsetof(platmod_gaze_point_t, y) == 16 &&
                          sizeof(platmod_gaze_point_t) == 24,
                      "gaze point layout");
PLATMOD_STATIC_ASSERT(offsetof(platmod_head_pose_t, position_x) == 12 &&
                          offsetof(platmod_head_pose_t, rotation_validity_x) == 24 &&
                          offsetof(platmod_head_pose_t, rotation_x) == 36 &&
                          sizeof(platmod_head_pose_t) == 48,
                      "head pose layout");
PLATMOD_STATIC_ASSERT(offsetof(platmod_wearable_eye_t, second_flag) == 16 &&
                          offsetof(platmod_wearable_eye_t, first_scalar) == 32 &&
                          offsetof(platmod_wearable_eye_t, point) == 40 &&
                          sizeof(platmod_wearable_eye_t) == 48,
                      "wearable eye layout");
PLATMOD_STATIC_ASSERT(offsetof(platmod_wearable_t, left) == 16 &&
                          offsetof(platmod_wearable_t, right) == 64 &&
                          offsetof(platmod_wearable_t, first_extra_flag) == 112 &&
                          offsetof(platmod_wearable_t, second_extra_flag) == 128 &&
                          sizeof(platmod_wearable_t) == 144,
                      "wearable layout");
PLATMOD_STATIC_ASSERT(offsetof(platmod_advanced_gaze_eye_t, second_flag) == 28 &&
                          offsetof(platmod_advanced_gaze_eye_t, third_flag) == 52 &&
                          offsetof(platmod_advanced_gaze_eye_t, fourth_flag) == 68 &&
                          offsetof(platmod_advanced_gaze_eye_t, value) == 72 &&
                          sizeof(platmod_advanced_gaze_eye_t) == 76,
                      "advanced gaze eye layout");
PLATMOD_STATIC_ASSERT(offsetof(platmod_advanced_gaze_t, left) == 16 &&
                          offsetof(platmod_advanced_gaze_t, right) == 92 &&
                          sizeof(platmod_advanced_gaze_t) == 168,
                      "advanced gaze layout");
#undef PLATMOD_STATIC_ASSERT

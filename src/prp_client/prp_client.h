// PRP client: the ruk module's handle on one device service, and the enumeration of the
// device services that listen on this machine.
//
// Connections: a command connection (transport mode 20001) on which every operation is
// one numbered exchange of a request and its answer, and a subscription connection (mode
// 20002) on which the service pushes stream samples and property notifications. The
// service pairs the two through the CONNECT request, which names the subscription
// connection's server-side client id.
//
// Threads: the client owns no thread. Operations take the command mutex for their whole
// run (so exchanges of one client are strictly one after another);
// prp_client_wait_for_subscriptions and prp_client_process_subscriptions take the
// subscription mutex, and stream and notification callbacks run with it held. Where
// both are taken (term, reconnect) the subscription mutex comes first. init, reconnect and
// term must not run beside any other call on the same client. connect runs with no client
// mutex held, so on_connected may run operations.
//
// Ownership: records handed to callbacks and receivers belong to the client and are valid
// only during the call. The client lives in caller memory; init does not clear it as a
// whole (the transaction counter keeps its value, so a client in zeroed memory sends its
// first request with id 1).
//
// Enumerations have a fixed underlying type so that any code a caller or peer hands in is
// a valid value of the type.
//
// Results: every function returns prp_client_error_t, 0 for success; outputs go through
// pointer arguments. A refused argument (a required pointer that is null, a string that
// does not fit its field) returns PRP_CLIENT_ERROR_INTERNAL at once: no request, no lock,
// no line. PRP_CLIENT_ERROR_CONNECTION_FAILED means the connection is gone or out of
// step: call prp_client_reconnect.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "prp/prp.h"
#include "prp/prp_message.h"
#include "sif/sif.h"
#include "transport/transport.h"
#include "transport/transport_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum prp_client_error_t : int {
    PRP_CLIENT_ERROR_NO_ERROR = 0,
    PRP_CLIENT_ERROR_NOT_AVAILABLE = 1,
    PRP_CLIENT_ERROR_CONNECTION_FAILED = 2,
    PRP_CLIENT_ERROR_UNEXPECTED_TRANSACTION_ID = 3,
    PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE = 4,
    PRP_CLIENT_ERROR_NOT_SUPPORTED = 5,
    PRP_CLIENT_ERROR_PROTOCOL = 6,
    PRP_CLIENT_ERROR_UNKNOWN = 7,
    PRP_CLIENT_ERROR_ALREADY_SUBSCRIBED = 8,
    PRP_CLIENT_ERROR_NOT_SUBSCRIBED = 9,
    PRP_CLIENT_ERROR_OPERATION_FAILED = 10,
    PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE = 11,
    PRP_CLIENT_ERROR_INTERNAL = 12
} prp_client_error_t;

// Size of the URL field, terminating zero included.
#define PRP_CLIENT_URL_SIZE 256
// Size of every string the client hands in or out, terminating zero included.
#define PRP_CLIENT_STRING_SIZE PRP_STRING_SIZE
#define PRP_CLIENT_CODEC_STORAGE_SIZE PRP_CONTEXT_STORAGE_SIZE
#define PRP_CLIENT_SERIALIZATION_INLINE_SIZE 4096
#define PRP_CLIENT_SIF_STORAGE_SIZE SIF_CONTEXT_BLOCK_SIZE
#define PRP_CLIENT_TRANSPORT_STORAGE_SIZE TRANSPORT_CLIENT_STORAGE_SIZE

// ---------------------------------------------------------------------------------
// Argument and result records of the operations
// ---------------------------------------------------------------------------------

// Nine floats in millimetres: top-left, top-right, bottom-left corners (x, y, z each).
typedef struct prp_client_display_area_t {
    float top_left_x, top_left_y, top_left_z;
    float top_right_x, top_right_y, top_right_z;
    float bottom_left_x, bottom_left_y, bottom_left_z;
} prp_client_display_area_t;

typedef struct prp_client_lens_configuration_t {
    prp_vec3_t first;
    prp_vec3_t second;
} prp_client_lens_configuration_t;

// Local times are monotonic microseconds (sif_get_timestamp_us); the device time is the
// device's clock in microseconds.
typedef struct prp_client_timesync_data_t {
    int64_t local_time_before;
    int64_t local_time_after;
    int64_t device_time;
} prp_client_timesync_data_t;

// Eye selection of a calibration; the request carries 1, 2 and 3 for these (any other
// value is sent as 3).
typedef enum prp_client_enabled_eye_t : uint32_t {
    PRP_CLIENT_ENABLED_EYE_LEFT = 0,
    PRP_CLIENT_ENABLED_EYE_RIGHT = 1,
    PRP_CLIENT_ENABLED_EYE_BOTH = 2
} prp_client_enabled_eye_t;

// Argument of prp_client_get_display_info, which the services do not offer.
typedef struct prp_client_display_info_t {
    char name[PRP_CLIENT_STRING_SIZE];
    uint32_t first_value;
    uint32_t second_value;
} prp_client_display_info_t;

// ---------------------------------------------------------------------------------
// Callbacks: user_data first; 1 means handled / accepted.
// ---------------------------------------------------------------------------------
typedef int (*prp_client_on_connected_callback_t)(void* user_data,
                                                  const prp_connect_response_t* response);

// Receiver a caller passes to prp_client_send_custom_command; the client only hands it on
// to the configured custom_command_response callback and never calls it itself.
typedef void (*prp_client_custom_command_receiver_t)(const prp_custom_command_response_t* response,
                                                     void* user_data);
typedef int (*prp_client_custom_command_response_callback_t)(
    void* user_data, const prp_custom_command_response_t* response,
    prp_client_custom_command_receiver_t receiver, void* receiver_user_data);

typedef int (*prp_client_custom_callback_t)(void* user_data, const prp_stream_custom_t* sample);
typedef int (*prp_client_headpose_callback_t)(void* user_data, const prp_stream_headpose_t* sample);
typedef int (*prp_client_gaze_point_callback_t)(void* user_data,
                                                const prp_stream_gaze_point_t* sample);
typedef int (*prp_client_gaze_origin_callback_t)(void* user_data,
                                                 const prp_stream_gaze_origin_t* sample);
typedef int (*prp_client_eye_position_normalized_callback_t)(
    void* user_data, const prp_stream_eye_position_normalized_t* sample);
typedef int (*prp_client_wearable_callback_t)(void* user_data, const prp_stream_wearable_t* sample);
typedef int (*prp_client_presence_callback_t)(void* user_data, const prp_stream_presence_t* sample);
typedef int (*prp_client_advanced_gaze_callback_t)(void* user_data,
                                                   const prp_stream_advanced_gaze_t* sample);
typedef int (*prp_client_image_collection_callback_t)(void* user_data,
                                                      const prp_stream_image_collection_t* sample);
typedef int (*prp_client_low_frequency_head_position_callback_t)(
    void* user_data, const prp_stream_low_frequency_head_position_t* sample);
typedef int (*prp_client_low_frequency_head_rotation_callback_t)(
    void* user_data, const prp_stream_low_frequency_head_rotation_t* sample);
typedef int (*prp_client_multiple_faces_position_callback_t)(
    void* user_data, const prp_stream_multiple_faces_position_t* sample);
typedef int (*prp_client_user_position_guide_callback_t)(
    void* user_data, const prp_stream_user_position_guide_t* sample);

typedef int (*prp_client_notification_callback_t)(void* user_data, const prp_property_t* property);
typedef void (*prp_client_timesync_callback_t)(void* user_data,
                                               const prp_client_timesync_data_t* data);

// Receivers of single operations (called only for an answer of status 0, on the caller's
// thread with the command mutex held: they must not start another operation on the same
// client).
typedef void (*prp_client_frequency_receiver_t)(float frequency, void* user_data);
typedef void (*prp_client_calibration_receiver_t)(const void* data, size_t size, void* user_data);
typedef void (*prp_client_diagnostic_images_receiver_t)(int count,
                                                        const prp_type_diagnostic_image_t* images,
                                                        void* user_data);

// Copied whole by prp_client_init. Callbacks are null when not wanted.
typedef struct prp_client_config_t {
    char url[PRP_CLIENT_URL_SIZE];  // "zelvo-prp://" + service name, at most 255 characters
    void* user_data;
    prp_client_on_connected_callback_t on_connected;
    prp_client_custom_command_response_callback_t custom_command_response;
    prp_client_gaze_point_callback_t gaze_point;
    prp_client_gaze_origin_callback_t gaze_origin;
    prp_client_eye_position_normalized_callback_t eye_position_normalized;
    prp_client_presence_callback_t presence;
    prp_client_wearable_callback_t wearable;
    prp_client_advanced_gaze_callback_t advanced_gaze;
    prp_client_notification_callback_t notification;
    prp_client_headpose_callback_t headpose;
    prp_client_custom_callback_t custom;
    prp_client_image_collection_callback_t image_collection;
    prp_client_low_frequency_head_position_callback_t low_frequency_head_position;
    prp_client_low_frequency_head_rotation_callback_t low_frequency_head_rotation;
    prp_client_multiple_faces_position_callback_t multiple_faces_position;
    prp_client_user_position_guide_callback_t user_position_guide;
    prp_client_timesync_callback_t timesync;
} prp_client_config_t;

// ---------------------------------------------------------------------------------
// The client, in caller memory (any malloc'd or max_align_t-aligned block)
// ---------------------------------------------------------------------------------
typedef struct prp_client_t {
    prp_client_config_t config;
    prp_t* command_codec;
    alignas(max_align_t) unsigned char command_codec_storage[PRP_CLIENT_CODEC_STORAGE_SIZE];
    prp_t* subscription_codec;
    alignas(max_align_t) unsigned char subscription_codec_storage[PRP_CLIENT_CODEC_STORAGE_SIZE];
    prp_custom_log_t log;
    prp_custom_alloc_t alloc;
    alignas(max_align_t) unsigned char serialization_inline[PRP_CLIENT_SERIALIZATION_INLINE_SIZE];
    unsigned char* serialization_buffer;  // the inline area or a block from the allocator
    size_t serialization_capacity;
    sif_ctx* sif;
    alignas(max_align_t) unsigned char sif_storage[PRP_CLIENT_SIF_STORAGE_SIZE];
    sif_mutex* command_mutex;
    sif_mutex* subscription_mutex;
    uint32_t transaction_id;  // last id used; never 0 on the wire
    transport_client_t* command_transport;
    alignas(max_align_t) unsigned char command_transport_storage[PRP_CLIENT_TRANSPORT_STORAGE_SIZE];
    transport_client_t* subscription_transport;
    alignas(max_align_t) unsigned char subscription_transport_storage
        [PRP_CLIENT_TRANSPORT_STORAGE_SIZE];
    // Set when the command stream lost its framing; every exchange then answers
    // PRP_CLIENT_ERROR_CONNECTION_FAILED until prp_client_reconnect.
    bool command_broken;
    bool initialized;
} prp_client_t;

// ---------------------------------------------------------------------------------
// Life cycle and the subscription connection
// ---------------------------------------------------------------------------------
// log and alloc must both be complete. The client must not be initialised already.
prp_client_error_t prp_client_init(prp_client_t* client, const prp_client_config_t* config,
                                   prp_custom_log_t log, prp_custom_alloc_t alloc);
prp_client_error_t prp_client_term(prp_client_t* client);
prp_client_error_t prp_client_reconnect(prp_client_t* client);
// timeout in microseconds; sets *timed_out to true after a time-out, leaves it otherwise.
prp_client_error_t prp_client_wait_for_subscriptions(prp_client_t* client, unsigned long timeout,
                                                     bool* timed_out);
// Dispatches what the subscription connection holds now, with a bound on the bytes read
// in one call, so that a flooding service cannot keep it from returning.
prp_client_error_t prp_client_process_subscriptions(prp_client_t* client);
// On success the subscription mutex stays locked until
// prp_client_release_subscription_transport.
transport_wait_object_t* prp_client_acquire_wait_object(prp_client_t* client);
void prp_client_release_subscription_transport(prp_client_t* client);

// Name of a result; any other code prints as "Undefined prp_client error (0x%x)." into a
// buffer of the calling thread, valid until that thread's next call.
const char* string_from_prp_client_error(prp_client_error_t error);

// ---------------------------------------------------------------------------------
// Operations: one exchange each on the command connection
// ---------------------------------------------------------------------------------
prp_client_error_t prp_client_headpose_start(prp_client_t* client);
prp_client_error_t prp_client_headpose_stop(prp_client_t* client);
prp_client_error_t prp_client_gaze_point_start(prp_client_t* client);
prp_client_error_t prp_client_gaze_point_stop(prp_client_t* client);
prp_client_error_t prp_client_gaze_origin_start(prp_client_t* client);
prp_client_error_t prp_client_gaze_origin_stop(prp_client_t* client);
prp_client_error_t prp_client_eye_position_normalized_start(prp_client_t* client);
prp_client_error_t prp_client_eye_position_normalized_stop(prp_client_t* client);
prp_client_error_t prp_client_wearable_start(prp_client_t* client);
prp_client_error_t prp_client_wearable_unsubscribe(prp_client_t* client);
prp_client_error_t prp_client_presence_start(prp_client_t* client);
prp_client_error_t prp_client_presence_unsubscribe(prp_client_t* client);
prp_client_error_t prp_client_advanced_gaze_start(prp_client_t* client);
prp_client_error_t prp_client_advanced_gaze_stop(prp_client_t* client);
prp_client_error_t prp_client_image_collection_start(prp_client_t* client);
prp_client_error_t prp_client_image_collection_unsubscribe(prp_client_t* client);
prp_client_error_t prp_client_low_frequency_head_position_start(prp_client_t* client);
prp_client_error_t prp_client_low_frequency_head_position_stop(prp_client_t* client);
prp_client_error_t prp_client_low_frequency_head_rotation_start(prp_client_t* client);
prp_client_error_t prp_client_low_frequency_head_rotation_stop(prp_client_t* client);
prp_client_error_t prp_client_multiple_faces_position_start(prp_client_t* client);
prp_client_error_t prp_client_multiple_faces_position_stop(prp_client_t* client);
prp_client_error_t prp_client_user_position_guide_start(prp_client_t* client);
prp_client_error_t prp_client_user_position_guide_stop(prp_client_t* client);
prp_client_error_t prp_client_custom_start(prp_client_t* client, uint32_t stream_id);
prp_client_error_t prp_client_custom_stop(prp_client_t* client, uint32_t stream_id);
prp_client_error_t prp_client_notification_start(prp_client_t* client,
                                                 prp_property_enum_t property);
prp_client_error_t prp_client_notification_stop(prp_client_t* client, prp_property_enum_t property);

// data null with size above 0, or data with size 0, is refused.
prp_client_error_t prp_client_send_custom_command(prp_client_t* client, uint32_t id,
                                                  const void* data, size_t size,
                                                  prp_client_custom_command_receiver_t receiver,
                                                  void* receiver_user_data);

// name: PRP_CLIENT_STRING_SIZE bytes.
prp_client_error_t prp_client_get_device_name(prp_client_t* client, char* name);
// At most 255 characters; a longer name is refused.
prp_client_error_t prp_client_set_device_name(prp_client_t* client, const char* name);
prp_client_error_t prp_client_get_display_area(prp_client_t* client,
                                               prp_client_display_area_t* area);
prp_client_error_t prp_client_set_display_area(prp_client_t* client,
                                               prp_client_display_area_t area);
prp_client_error_t prp_client_get_lens_configuration(prp_client_t* client,
                                                     prp_client_lens_configuration_t* lens);
prp_client_error_t prp_client_set_lens_configuration(prp_client_t* client,
                                                     prp_client_lens_configuration_t lens);
// The output is written from the answer before its status is looked at (0 when the answer
// carries no id).
prp_client_error_t prp_client_get_calibration_id(prp_client_t* client, unsigned int* id);
prp_client_error_t prp_client_get_device_paused(prp_client_t* client, bool* paused);
prp_client_error_t prp_client_set_device_paused(prp_client_t* client, bool paused);
prp_client_error_t prp_client_get_remote_wake_active(prp_client_t* client, bool* active);
prp_client_error_t prp_client_set_remote_wake_active(prp_client_t* client, bool active);
prp_client_error_t prp_client_get_power_save_active(prp_client_t* client, bool* active);
prp_client_error_t prp_client_set_power_save_active(prp_client_t* client, bool active);
prp_client_error_t prp_client_get_calibration_active(prp_client_t* client, bool* active);
prp_client_error_t prp_client_get_advanced_gaze_output_frequency(prp_client_t* client,
                                                                 float* frequency);
prp_client_error_t prp_client_set_advanced_gaze_output_frequency(prp_client_t* client,
                                                                 float frequency);
prp_client_error_t prp_client_enumerate_advanced_gaze_output_frequency(
    prp_client_t* client, prp_client_frequency_receiver_t receiver, void* user_data);

prp_client_error_t prp_client_calibration_start(prp_client_t* client, prp_client_enabled_eye_t eye);
prp_client_error_t prp_client_calibration_stop(prp_client_t* client);
prp_client_error_t prp_client_calibration_collect_data_2d(prp_client_t* client, float x, float y);
prp_client_error_t prp_client_calibration_collect_data_3d(prp_client_t* client, float x, float y,
                                                          float z);
prp_client_error_t prp_client_calibration_discard_data_2d(prp_client_t* client, float x, float y);
prp_client_error_t prp_client_calibration_discard_data_3d(prp_client_t* client, float x, float y,
                                                          float z);
prp_client_error_t prp_client_calibration_clear(prp_client_t* client);
prp_client_error_t prp_client_calibration_compute_and_apply(prp_client_t* client);
// The receiver gets the answer's bytes, valid only during the call.
prp_client_error_t prp_client_calibration_retrieve(prp_client_t* client,
                                                   prp_client_calibration_receiver_t receiver,
                                                   void* user_data);
// data null with size above 0 is refused.
prp_client_error_t prp_client_calibration_apply(prp_client_t* client, const void* data,
                                                size_t size);
prp_client_error_t prp_client_diagnostic_images_retrieve(
    prp_client_t* client, prp_client_diagnostic_images_receiver_t receiver, void* user_data);
prp_client_error_t prp_client_timesync(prp_client_t* client, prp_client_timesync_data_t* data);

// Without a request: these answer PRP_CLIENT_ERROR_NOT_SUPPORTED.
prp_client_error_t prp_client_device_list_change_start(prp_client_t* client);
prp_client_error_t prp_client_device_list_change_stop(prp_client_t* client);
prp_client_error_t prp_client_get_display_info(prp_client_t* client,
                                               prp_client_display_info_t* info);

// ---------------------------------------------------------------------------------
// Enumeration of device services (abstract sockets named "ZELVOPRP-<name>")
// ---------------------------------------------------------------------------------
typedef enum prp_enumeration_log_level_t : int {
    PRP_ENUMERATION_LOG_LEVEL_ERROR = 0,
    PRP_ENUMERATION_LOG_LEVEL_WARNING = 1,
    PRP_ENUMERATION_LOG_LEVEL_INFO = 2,
    PRP_ENUMERATION_LOG_LEVEL_DEBUG = 3
} prp_enumeration_log_level_t;

typedef enum prp_enumeration_error_t : int {
    PRP_ENUMERATION_ERROR_NO_ERROR = 0,
    PRP_ENUMERATION_ERROR_INTERNAL = 1
} prp_enumeration_error_t;

// Complete when given (the function is called without a check).
typedef struct prp_enumeration_custom_log_t {
    void* user_data;
    void (*log)(void* user_data, prp_enumeration_log_level_t level, const char* text);
} prp_enumeration_custom_log_t;

typedef void (*prp_enumeration_receiver_t)(const char* url, void* user_data);

// Calls receiver once per listening service, in the order of the kernel's socket table,
// with "zelvo-prp://<name>" (valid only during the call). Keeps no state; any thread.
prp_enumeration_error_t prp_client_enumerate_devices(prp_enumeration_custom_log_t* log,
                                                     prp_enumeration_receiver_t receiver,
                                                     void* user_data);

#ifdef __cplusplus
}  // extern "C"
#endif

// Tracker client: the interface through which the kv5 module reaches one tracker.
//
// A client is built by tracker_create in memory the caller owns (TRACKER_MEMORY_SIZE
// bytes, aligned to TRACKER_MEMORY_ALIGNMENT), connects at once, and is driven through
// the tracker_* functions below, each of which forwards to the operation of the same name
// of the abstract tracker_t.
//
// Threads: one processing thread calls tracker_wait_for_data and tracker_process_data in
// a loop (the receivers run on it); one thread at a time runs the time-sync exchanges
// (tracker_timesync, tracker_timesync_until), which use a connection of their own and
// never hold up the processing thread; any other thread issues commands. Commands hold
// the client's connection lock while they wait for their reply, and packets that arrive
// meanwhile are dispatched on the command's thread. Receivers and operation callbacks run
// with that lock held and must not call operations of their own tracker. The connected
// callback runs on the connecting thread while it holds the lock; commands it issues on
// the same tracker take no lock.
// Lifetime: records handed to receivers and callbacks are valid only during the call.
// Output records are touched only when the operation succeeds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tracker/tracker_streams.h"
#include "transport/transport.h"
#include "yrb/yrb_parser.h"
#include "yrb/yrb_requests.h"

// Bytes the caller reserves for one client, and the alignment of that block (any
// malloc'd block has it).
#define TRACKER_MEMORY_SIZE 70000u
#define TRACKER_MEMORY_ALIGNMENT 16u
#define TRACKER_URL_SIZE 256u

// The enumerations have a fixed underlying type: callers and devices may hand over any
// number (an unknown error code, an eye value of 7), and the client answers each one.

typedef enum tracker_error_t : int {
    TRACKER_ERROR_NO_ERROR = 0,
    TRACKER_ERROR_INTERNAL = 1,
    TRACKER_ERROR_NOT_SUPPORTED = 2,
    TRACKER_ERROR_INVALID_PARAMETER = 3,
    TRACKER_ERROR_CONNECTION_FAILED = 4,
    TRACKER_ERROR_BUFFER_TOO_SMALL = 5,
    TRACKER_ERROR_ALLOCATION_FAILED = 6,
    TRACKER_ERROR_OPERATION_FAILED = 7,
    TRACKER_ERROR_FIRMWARE_NO_RESPONSE = 8,
    TRACKER_ERROR_BAD_STATE = 9,
    TRACKER_ERROR_TOO_MANY_SUBSCRIBERS = 10
} tracker_error_t;

typedef enum tracker_log_level_t : int {
    TRACKER_LOG_ERROR = 0,
    TRACKER_LOG_WARNING = 1,
    TRACKER_LOG_INFO = 2,
    TRACKER_LOG_DEBUG = 3,
    TRACKER_LOG_TRACE = 4
} tracker_log_level_t;

// Receivers of tracker_streams.h, in declaration order; each may be null. Every receiver
// gets the configuration's user pointer first.
typedef struct tracker_config_t {
    char url[TRACKER_URL_SIZE];  // "zelvo-yrb://..." or "rix-tcp://...", NUL-terminated
    void* user;
    tracker_gaze_receiver_t gaze;
    tracker_presence_receiver_t presence;
    tracker_image_receiver_t image;
    tracker_clean_ir_receiver_t clean_ir;
    tracker_wearable_receiver_t wearable;
    tracker_diagnostics_image_receiver_t diagnostics_image;
    tracker_digital_syncport_receiver_t digital_syncport;
    tracker_notification_receiver_t notification;
    tracker_timesync_receiver_t timesync;
    void* reserved;  // never called
    tracker_image_collection_receiver_t image_collection;
    tracker_custom_stream_receiver_t custom_stream;
} tracker_config_t;

// When given, both functions are required; every block the client allocates comes from
// them (send buffers above 1024 bytes, large packet payloads, large reply blobs).
typedef struct tracker_custom_alloc_t {
    void* user;
    void* (*malloc)(void* user, size_t size);
    void (*free)(void* user, void* block);
} tracker_custom_alloc_t;

// When given, fn is required.
typedef struct tracker_custom_log_t {
    void* user;
    void (*fn)(void* user, tracker_log_level_t level, const char* text);
} tracker_custom_log_t;

// Filled by tracker_acquire_transports; a member may be null (see there).
typedef struct tracker_transports_t {
    transport_wait_object_t* connection;
    transport_wait_object_t* wake_signal;
    transport_wait_object_t* data_processed_signal;
} tracker_transports_t;

typedef struct tracker_time_out_info_t {
    int timed_out;
} tracker_time_out_info_t;

// Public stream numbering of the enumeration operations.
typedef enum tracker_stream_id_t : int {
    TRACKER_STREAM_NONE = 0,
    TRACKER_STREAM_GAZE = 1,               // YRB 1280
    TRACKER_STREAM_IMAGE = 2,              // YRB 1281
    TRACKER_STREAM_CLEAN_IR = 3,           // YRB 1282
    TRACKER_STREAM_PRESENCE = 4,           // YRB 1284
    TRACKER_STREAM_WEARABLE = 5,           // YRB 1285
    TRACKER_STREAM_YRB_1290 = 6,           // YRB 1290
    TRACKER_STREAM_CUSTOM = 7,             // YRB 6000
    TRACKER_STREAM_DIAGNOSTICS_IMAGE = 8,  // YRB 1286
    TRACKER_STREAM_DIGITAL_SYNCPORT = 9,   // YRB 1287
    TRACKER_STREAM_NOT_CARRIED = 10,       // no YRB stream; requested as stream id 0
    TRACKER_STREAM_IMAGE_COLLECTION = 11,  // YRB 1288
    TRACKER_STREAM_OTHER = 13              // any other listed stream, YRB 1283 among them
} tracker_stream_id_t;

// 1 and 2 each select one eye, 3 both.
typedef enum tracker_enabled_eye_t : int {
    TRACKER_ENABLED_EYE_LEFT = 1,
    TRACKER_ENABLED_EYE_RIGHT = 2,
    TRACKER_ENABLED_EYE_BOTH = 3
} tracker_enabled_eye_t;

#define TRACKER_STRING_SIZE 64u
#define TRACKER_PROPERTY_STRING_SIZE 120u
#define TRACKER_STATUS_STRING_SIZE 512u
#define TRACKER_CONFIGURATION_KEY_SIZE 512u
#define TRACKER_CAPABILITY_COUNT 6u

// The four strings of the unit information, in reply order.
typedef struct tracker_device_info_t {
    char serial_number[128];
    char model[64];
    char generation[64];
    char firmware_version[128];
} tracker_device_info_t;

typedef struct tracker_display_area_t {
    tracker_point3d_t top_left;
    tracker_point3d_t top_right;
    tracker_point3d_t bottom_left;
} tracker_display_area_t;

typedef struct tracker_lens_configuration_t {
    tracker_point3d_t first;
    tracker_point3d_t second;
} tracker_lens_configuration_t;

typedef struct tracker_track_box_t {
    tracker_point3d_t points[8];
} tracker_track_box_t;

// The five mounting values in reply order; passed through uninterpreted.
typedef struct tracker_geometry_mounting_t {
    uint32_t kind;
    float first_value;
    float second_value;
    tracker_point3d_t first_point;
    tracker_point3d_t second_point;
} tracker_geometry_mounting_t;

// flags[k] is 1 when the device answered exactly "true" for capability key k.
typedef struct tracker_capabilities_t {
    uint32_t flags[TRACKER_CAPABILITY_COUNT];
} tracker_capabilities_t;

// Key/value properties by key; a present flag is 1 when the reply carried the key.
typedef struct tracker_device_properties_t {
    char key0[TRACKER_PROPERTY_STRING_SIZE];
    uint32_t key0_present;
    uint32_t key1;  // boolean
    uint32_t key1_present;
    char key3[TRACKER_PROPERTY_STRING_SIZE];
    uint32_t key3_present;
    char key4[TRACKER_PROPERTY_STRING_SIZE];
    uint32_t key4_present;
    uint32_t key5;  // boolean
    uint32_t key5_present;
} tracker_device_properties_t;

// Key/value status by key. The kv5 module reads key 3 as paused, key 8 as calibrating
// and key 7 as the calibration number. Keys the reply lacks are left as they were.
typedef struct tracker_device_status_t {
    uint32_t key1;  // booleans, each followed by its present flag
    uint32_t key1_present;
    uint32_t key0;
    uint32_t key0_present;
    uint32_t key3;
    uint32_t key3_present;
    uint32_t key2;
    uint32_t key2_present;
    uint32_t key8;
    uint32_t key8_present;
    uint32_t key7;  // number
    uint32_t key7_present;
    char key5[TRACKER_STATUS_STRING_SIZE];
    uint32_t key5_present;
    char key6[TRACKER_STATUS_STRING_SIZE];
    uint32_t key6_present;
} tracker_device_status_t;

typedef struct tracker_stream_type_t {
    tracker_stream_id_t stream;
    uint32_t number;  // the word that closes the stream type description
    char first_name[TRACKER_STRING_SIZE];
    char second_name[TRACKER_STRING_SIZE];
} tracker_stream_type_t;

typedef struct tracker_stream_type_column_t {
    uint32_t first_word;
    uint32_t second_word;
    uint32_t third_word;
    char first_name[TRACKER_STRING_SIZE];
    char second_name[TRACKER_STRING_SIZE];
} tracker_stream_type_column_t;

typedef struct tracker_extension_t {
    uint32_t first_word;
    uint32_t second_word;
    char name[TRACKER_STRING_SIZE];
    uint32_t third_word;
} tracker_extension_t;

class tracker_t;

typedef tracker_error_t (*tracker_connected_callback_t)(tracker_t* tracker, void* user);
typedef void (*tracker_stream_type_callback_t)(const tracker_stream_type_t* type, void* user);
typedef void (*tracker_stream_type_column_callback_t)(const tracker_stream_type_column_t* column,
                                                      void* user);
typedef void (*tracker_extension_callback_t)(const tracker_extension_t* extension, void* user);
typedef void (*tracker_text_callback_t)(const char* text, void* user);
typedef void (*tracker_float_callback_t)(float value, void* user);
typedef void (*tracker_frequency_pair_callback_t)(unsigned int first, unsigned int second,
                                                  void* user);
typedef void (*tracker_data_callback_t)(const void* data, size_t size, void* user);

// The client as the module sees it; tracker_yrb_t is its only implementation. The order
// of the operations is that of the virtual table.
class tracker_t {
public:
    virtual ~tracker_t() {}

    virtual tracker_error_t initialize(const tracker_config_t* config,
                                       const tracker_custom_alloc_t* alloc,
                                       const tracker_custom_log_t* log,
                                       tracker_connected_callback_t connected, void* user) = 0;
    virtual tracker_error_t terminate() = 0;

    virtual tracker_error_t get_device_info(tracker_device_info_t* out) = 0;
    virtual tracker_error_t get_device_properties(tracker_device_properties_t* out) = 0;
    virtual tracker_error_t get_device_status(tracker_device_status_t* out) = 0;
    virtual tracker_error_t get_capabilities(tracker_capabilities_t* out) = 0;
    virtual tracker_error_t get_device_protocol_version(unsigned int* out) = 0;

    virtual tracker_error_t enumerate_stream_types(tracker_stream_type_callback_t callback,
                                                   void* user) = 0;
    virtual tracker_error_t enumerate_stream_type_columns(
        tracker_stream_id_t stream, tracker_stream_type_column_callback_t callback, void* user) = 0;

    virtual tracker_error_t gaze_start() = 0;
    virtual tracker_error_t gaze_stop() = 0;
    virtual tracker_error_t presence_start() = 0;
    virtual tracker_error_t presence_stop() = 0;
    virtual tracker_error_t image_start() = 0;
    virtual tracker_error_t image_stop() = 0;
    virtual tracker_error_t clean_ir_start() = 0;
    virtual tracker_error_t clean_ir_stop() = 0;
    virtual tracker_error_t wearable_start() = 0;
    virtual tracker_error_t wearable_stop() = 0;
    virtual tracker_error_t diagnostics_image_start() = 0;
    virtual tracker_error_t diagnostics_image_stop() = 0;
    virtual tracker_error_t digital_syncport_data_start() = 0;
    virtual tracker_error_t digital_syncport_data_stop() = 0;
    virtual tracker_error_t head_pose_start() = 0;
    virtual tracker_error_t head_pose_stop() = 0;
    virtual tracker_error_t image_collection_start() = 0;
    virtual tracker_error_t image_collection_stop() = 0;
    virtual tracker_error_t custom_stream_start() = 0;
    virtual tracker_error_t custom_stream_stop() = 0;

    virtual tracker_error_t get_track_box(tracker_track_box_t* out) = 0;
    virtual tracker_error_t get_display_area(tracker_display_area_t* out) = 0;
    virtual tracker_error_t set_display_area(const tracker_display_area_t* area) = 0;
    virtual tracker_error_t display_area_writable(unsigned int* out) = 0;
    virtual tracker_error_t get_lens_configuration(tracker_lens_configuration_t* out) = 0;
    virtual tracker_error_t set_lens_configuration(
        const tracker_lens_configuration_t* configuration) = 0;
    virtual tracker_error_t lens_configuration_writable(unsigned int* out) = 0;

    virtual tracker_error_t calibration_start() = 0;
    virtual tracker_error_t calibration_start_ex(tracker_enabled_eye_t eye) = 0;
    virtual tracker_error_t calibration_add_point(float x, float y) = 0;
    virtual tracker_error_t calibration_add_point_3d(float x, float y, float z) = 0;
    virtual tracker_error_t calibration_add_point_per_eye(float x, float y,
                                                          tracker_enabled_eye_t eye,
                                                          tracker_enabled_eye_t* eye_out) = 0;
    virtual tracker_error_t calibration_remove_point(float x, float y) = 0;
    virtual tracker_error_t calibration_remove_point_3d(float x, float y, float z) = 0;
    virtual tracker_error_t calibration_remove_point_per_eye(float x, float y,
                                                             tracker_enabled_eye_t eye) = 0;
    virtual tracker_error_t calibration_clear() = 0;
    virtual tracker_error_t calibration_compute_and_apply() = 0;
    virtual tracker_error_t calibration_compute_and_apply_per_eye(
        tracker_enabled_eye_t* eye_out) = 0;
    virtual tracker_error_t calibration_stop() = 0;
    virtual tracker_error_t calibration_apply(const void* data, size_t size) = 0;
    virtual tracker_error_t calibration_retrieve(tracker_data_callback_t callback, void* user) = 0;

    virtual tracker_error_t timesync(tracker_timesync_t* out) = 0;

    virtual tracker_error_t enumerate_output_frequencies(tracker_float_callback_t callback,
                                                         void* user) = 0;
    virtual tracker_error_t set_output_frequency(float frequency) = 0;
    virtual tracker_error_t get_output_frequency(float* out) = 0;
    virtual tracker_error_t enumerate_frequencies(tracker_frequency_pair_callback_t callback,
                                                  void* user) = 0;
    virtual tracker_error_t get_frequencies(unsigned int* first, unsigned int* second) = 0;
    virtual tracker_error_t set_frequencies(unsigned int first, unsigned int second) = 0;

    virtual tracker_error_t get_device_name(char (*out)[TRACKER_STRING_SIZE]) = 0;
    virtual tracker_error_t set_device_name(const char* name) = 0;
    virtual tracker_error_t get_lowblinkmode(unsigned int* out) = 0;
    virtual tracker_error_t set_lowblinkmode(unsigned int mode) = 0;
    virtual tracker_error_t get_illumination_mode(char (*out)[TRACKER_STRING_SIZE]) = 0;
    virtual tracker_error_t set_illumination_mode(const char* mode) = 0;
    virtual tracker_error_t enumerate_illumination_modes(tracker_text_callback_t callback,
                                                         void* user) = 0;
    virtual tracker_error_t get_face_type(char (*out)[TRACKER_STRING_SIZE]) = 0;
    virtual tracker_error_t set_face_type(const char* face_type) = 0;
    virtual tracker_error_t enumerate_face_types(tracker_text_callback_t callback, void* user) = 0;
    virtual tracker_error_t get_geometry_mounting(tracker_geometry_mounting_t* out) = 0;

    virtual tracker_error_t enumerate_extensions(tracker_extension_callback_t callback,
                                                 void* user) = 0;
    virtual tracker_error_t enumerate_enabled_extensions(tracker_extension_callback_t callback,
                                                         void* user) = 0;
    virtual tracker_error_t enable_extension(unsigned int extension) = 0;
    virtual tracker_error_t send_custom_command(void* data, size_t size,
                                                tracker_data_callback_t callback, void* user) = 0;
    virtual tracker_error_t diagnostics_dump_images(int first, int second) = 0;
    virtual tracker_error_t diagnostics_get_data(int kind, tracker_data_callback_t callback,
                                                 void* user) = 0;

    virtual tracker_error_t acquire_transports(tracker_transports_t* out) = 0;
    virtual tracker_error_t release_transports() = 0;
    virtual tracker_error_t wait_for_data(unsigned long timeout_us, tracker_time_out_info_t* info,
                                          transport_wait_object_t* extra) = 0;
    virtual tracker_error_t process_data() = 0;
    virtual tracker_error_t reconnect(tracker_connected_callback_t connected, void* user) = 0;

    virtual tracker_error_t power_save_activate() = 0;
    virtual tracker_error_t power_save_deactivate() = 0;
    virtual tracker_error_t remote_wake_activate() = 0;
    virtual tracker_error_t remote_wake_deactivate() = 0;
    virtual tracker_error_t pause_device() = 0;
    virtual tracker_error_t resume_device() = 0;

    virtual tracker_error_t persistent_file_read(const char* name, tracker_data_callback_t callback,
                                                 void* user) = 0;
    virtual tracker_error_t persistent_file_write(const char* name, void* data, size_t size) = 0;
    virtual tracker_error_t persistent_file_erase(const char* name) = 0;
    virtual tracker_error_t persistent_file_enumerate(tracker_text_callback_t callback,
                                                      void* user) = 0;
    virtual tracker_error_t get_configuration_key(unsigned char* out, const char* key) = 0;
    virtual tracker_error_t get_enabled_eye(tracker_enabled_eye_t* out) = 0;
    virtual tracker_error_t set_enabled_eye(tracker_enabled_eye_t eye) = 0;

    // Added after the operations above so that their order stays as it was.
    virtual tracker_error_t timesync_until(tracker_timesync_t* out,
                                           transport_wait_object_t* stop) = 0;
};

// Names for log lines: "TRACKER_ERROR_..." for the codes above, otherwise
// "Undefined tracker error (0x%x)." in a buffer of the calling thread (valid until that
// thread's next such call).
const char* tracker_string_from_error(tracker_error_t error);
// Parser results as tracker errors (NO_ERROR stays 0).
tracker_error_t tracker_error_from_parser_error(int parser_error);

// Stream numberings: public id -> builder/package kind (0 for 10 and unknown ids), and
// back (13 for kinds above 11).
yrb_stream_kind_t tracker_stream_id_to_yrb_kind(tracker_stream_id_t stream);
tracker_stream_id_t tracker_stream_id_from_yrb_kind(uint32_t kind);

// Builds a client in memory (at least the client's size, TRACKER_MEMORY_SIZE serves) and
// connects it; connected, when given, runs once the protocol version is agreed and may
// refuse the connection with a non-zero result. alloc and log may be null. On failure
// *out is left as it was and the memory holds no object.
tracker_error_t tracker_create(tracker_t** out, const tracker_config_t* config,
                               const tracker_custom_alloc_t* alloc, const tracker_custom_log_t* log,
                               void* memory, size_t memory_size,
                               tracker_connected_callback_t connected, void* user);
// Disconnects and destroys the client in place; the memory stays the caller's.
tracker_error_t tracker_destroy(tracker_t* tracker);

// Forwarders: the tracker must be one that tracker_create returned.
tracker_error_t tracker_get_device_info(tracker_t* tracker, tracker_device_info_t* out);
tracker_error_t tracker_get_properties(tracker_t* tracker, tracker_device_properties_t* out);
tracker_error_t tracker_get_status(tracker_t* tracker, tracker_device_status_t* out);
tracker_error_t tracker_get_capabilities(tracker_t* tracker, tracker_capabilities_t* out);
tracker_error_t tracker_get_protocol_version(tracker_t* tracker, unsigned int* out);
tracker_error_t tracker_enumerate_stream_types(tracker_t* tracker,
                                               tracker_stream_type_callback_t callback, void* user);
tracker_error_t tracker_enumerate_stream_type_columns(
    tracker_t* tracker, tracker_stream_id_t stream, tracker_stream_type_column_callback_t callback,
    void* user);
tracker_error_t tracker_gaze_start(tracker_t* tracker);
tracker_error_t tracker_gaze_stop(tracker_t* tracker);
tracker_error_t tracker_presence_start(tracker_t* tracker);
tracker_error_t tracker_presence_stop(tracker_t* tracker);
tracker_error_t tracker_image_start(tracker_t* tracker);
tracker_error_t tracker_image_stop(tracker_t* tracker);
tracker_error_t tracker_clean_ir_start(tracker_t* tracker);
tracker_error_t tracker_clean_ir_stop(tracker_t* tracker);
tracker_error_t tracker_wearable_start(tracker_t* tracker);
tracker_error_t tracker_wearable_stop(tracker_t* tracker);
tracker_error_t tracker_diagnostics_image_start(tracker_t* tracker);
tracker_error_t tracker_diagnostics_image_stop(tracker_t* tracker);
tracker_error_t tracker_digital_syncport_data_start(tracker_t* tracker);
tracker_error_t tracker_digital_syncport_data_stop(tracker_t* tracker);
tracker_error_t tracker_head_pose_start(tracker_t* tracker);
tracker_error_t tracker_head_pose_stop(tracker_t* tracker);
tracker_error_t tracker_image_collection_start(tracker_t* tracker);
tracker_error_t tracker_image_collection_stop(tracker_t* tracker);
tracker_error_t tracker_custom_stream_start(tracker_t* tracker);
tracker_error_t tracker_custom_stream_stop(tracker_t* tracker);
tracker_error_t tracker_get_track_box(tracker_t* tracker, tracker_track_box_t* out);
tracker_error_t tracker_get_display_area(tracker_t* tracker, tracker_display_area_t* out);
tracker_error_t tracker_set_display_area(tracker_t* tracker, const tracker_display_area_t* area);
tracker_error_t tracker_display_area_writable(tracker_t* tracker, unsigned int* out);
tracker_error_t tracker_get_lens_configuration(tracker_t* tracker,
                                               tracker_lens_configuration_t* out);
tracker_error_t tracker_set_lens_configuration(tracker_t* tracker,
                                               const tracker_lens_configuration_t* configuration);
tracker_error_t tracker_lens_configuration_writable(tracker_t* tracker, unsigned int* out);
tracker_error_t tracker_calibration_start(tracker_t* tracker);
tracker_error_t tracker_calibration_start_ex(tracker_t* tracker, tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_add_point(tracker_t* tracker, float x, float y);
tracker_error_t tracker_calibration_add_point_3d(tracker_t* tracker, float x, float y, float z);
tracker_error_t tracker_calibration_add_point_per_eye(tracker_t* tracker, float x, float y,
                                                      tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t* eye_out);
tracker_error_t tracker_calibration_remove_point(tracker_t* tracker, float x, float y);
tracker_error_t tracker_calibration_remove_point_3d(tracker_t* tracker, float x, float y, float z);
tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t* tracker, float x, float y,
                                                         tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_clear(tracker_t* tracker);
tracker_error_t tracker_calibration_compute_and_apply(tracker_t* tracker);
tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t* tracker,
                                                              tracker_enabled_eye_t* eye_out);
tracker_error_t tracker_calibration_stop(tracker_t* tracker);
tracker_error_t tracker_calibration_apply(tracker_t* tracker, const void* data, size_t size);
tracker_error_t tracker_calibration_retrieve(tracker_t* tracker, tracker_data_callback_t callback,
                                             void* user);
tracker_error_t tracker_timesync(tracker_t* tracker, tracker_timesync_t* out);
// tracker_timesync that gives up as soon as stop (may be null) is ready: nothing is sent
// when it is ready at the start, and a running exchange ends at once. A stopped exchange
// gives TRACKER_ERROR_OPERATION_FAILED and logs nothing.
tracker_error_t tracker_timesync_until(tracker_t* tracker, tracker_timesync_t* out,
                                       transport_wait_object_t* stop);
tracker_error_t tracker_enumerate_output_frequencies(tracker_t* tracker,
                                                     tracker_float_callback_t callback, void* user);
tracker_error_t tracker_set_output_frequency(tracker_t* tracker, float frequency);
tracker_error_t tracker_get_output_frequency(tracker_t* tracker, float* out);
tracker_error_t tracker_enumerate_frequencies(tracker_t* tracker,
                                              tracker_frequency_pair_callback_t callback,
                                              void* user);
tracker_error_t tracker_get_frequencies(tracker_t* tracker, unsigned int* first,
                                        unsigned int* second);
tracker_error_t tracker_set_frequencies(tracker_t* tracker, unsigned int first,
                                        unsigned int second);
tracker_error_t tracker_get_device_name(tracker_t* tracker, char (*out)[TRACKER_STRING_SIZE]);
tracker_error_t tracker_set_device_name(tracker_t* tracker, const char* name);
tracker_error_t tracker_get_lowblinkmode(tracker_t* tracker, unsigned int* out);
tracker_error_t tracker_set_lowblinkmode(tracker_t* tracker, unsigned int mode);
tracker_error_t tracker_get_illumination_mode(tracker_t* tracker, char (*out)[TRACKER_STRING_SIZE]);
tracker_error_t tracker_set_illumination_mode(tracker_t* tracker, const char* mode);
tracker_error_t tracker_enumerate_illumination_modes(tracker_t* tracker,
                                                     tracker_text_callback_t callback, void* user);
tracker_error_t tracker_get_face_type(tracker_t* tracker, char (*out)[TRACKER_STRING_SIZE]);
tracker_error_t tracker_set_face_type(tracker_t* tracker, const char* face_type);
tracker_error_t tracker_enumerate_face_types(tracker_t* tracker, tracker_text_callback_t callback,
                                             void* user);
tracker_error_t tracker_get_geometry_mounting(tracker_t* tracker, tracker_geometry_mounting_t* out);
tracker_error_t tracker_enumerate_extensions(tracker_t* tracker,
                                             tracker_extension_callback_t callback, void* user);
tracker_error_t tracker_enumerate_enabled_extensions(tracker_t* tracker,
                                                     tracker_extension_callback_t callback,
                                                     void* user);
tracker_error_t tracker_enable_extension(tracker_t* tracker, unsigned int extension);
tracker_error_t tracker_send_custom_command(tracker_t* tracker, void* data, size_t size,
                                            tracker_data_callback_t callback, void* user);
tracker_error_t tracker_diagnostics_dump_images(tracker_t* tracker, int first, int second);
tracker_error_t tracker_diagnostics_get_data(tracker_t* tracker, int kind,
                                             tracker_data_callback_t callback, void* user);
// Waiting on one's own: fills the connection and wake-signal wait objects only when the
// connection lock could be taken for the caller (else both null; the data-processed
// signal is always given). Hold them only between acquire and release; release before
// calling any command or tracker_process_data.
tracker_error_t tracker_acquire_transports(tracker_t* tracker, tracker_transports_t* out);
tracker_error_t tracker_release_transports(tracker_t* tracker);
// Waits up to timeout_us for data, a command's wake-up, or extra (may be null); sets
// info->timed_out when nothing came. While a command holds the connection it waits for
// that command to end, which wakes it at once. TRACKER_ERROR_CONNECTION_FAILED means the module
// should reconnect.
tracker_error_t tracker_wait_for_data(tracker_t* tracker, unsigned long timeout_us,
                                      tracker_time_out_info_t* info,
                                      transport_wait_object_t* extra);
// Reads and dispatches what has arrived; 0 at once while a command holds the connection.
tracker_error_t tracker_process_data(tracker_t* tracker);
tracker_error_t tracker_reconnect(tracker_t* tracker, tracker_connected_callback_t connected,
                                  void* user);
tracker_error_t tracker_power_save_activate(tracker_t* tracker);
tracker_error_t tracker_power_save_deactivate(tracker_t* tracker);
tracker_error_t tracker_remote_wake_activate(tracker_t* tracker);
tracker_error_t tracker_remote_wake_deactivate(tracker_t* tracker);
tracker_error_t tracker_pause_device(tracker_t* tracker);
tracker_error_t tracker_resume_device(tracker_t* tracker);
tracker_error_t tracker_persistent_file_read(tracker_t* tracker, const char* name,
                                             tracker_data_callback_t callback, void* user);
tracker_error_t tracker_persistent_file_write(tracker_t* tracker, const char* name, void* data,
                                              size_t size);
tracker_error_t tracker_persistent_file_erase(tracker_t* tracker, const char* name);
tracker_error_t tracker_persistent_file_enumerate(tracker_t* tracker,
                                                  tracker_text_callback_t callback, void* user);
tracker_error_t tracker_get_configuration_key(tracker_t* tracker, unsigned char* out,
                                              const char* key);
tracker_error_t tracker_get_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t* out);
tracker_error_t tracker_set_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t eye);

// The YRB implementation of tracker_t: one object per tracker, built entirely in the
// caller's memory, owning the command connection (mode 1), its parser and the
// time-synchronisation connection (mode 3).
//
// Locks, in the order they may be taken:
//   1. connection mutex: guards the command connection, the parser, the send buffer, the
//      reply copy area and the transaction counter. Taken (blocking) by every command,
//      initialize, terminate and reconnect; only tried by process_data, wait_for_data and
//      acquire_transports. Not recursive: the thread running this object's connected
//      callback is marked through a thread-specific key and takes no lock.
//   2. time-sync mutex: guards the time-sync connection and its link state. Taken by
//      timesync and by disconnect (which holds the connection mutex already), so an
//      exchange never runs on a connection that another thread is closing.
// Receivers and operation callbacks run with the connection mutex held.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "sif/sif.h"
#include "tracker/tracker.h"
#include "tracker/tracker_dispatch.h"
#include "tracker/tracker_timesync.h"
#include "transport/transport.h"
#include "transport/transport_client.h"
#include "yrb/yrb_parser.h"

// Largest packet payload the client accepts: far above any real row, image or
// calibration blob. A header announcing more means the byte stream has lost its framing.
#define TRACKER_MAX_PAYLOAD (16u * 1024u * 1024u)
// Largest blob a caller may send (custom command, calibration, persistent file).
#define TRACKER_MAX_SEND_BLOB TRACKER_MAX_PAYLOAD
#define TRACKER_SEND_INLINE_SIZE 1024u
#define TRACKER_REPLY_AREA_SIZE 12000u
#define TRACKER_DEFAULT_TIMEOUT_US 3000000L
// Operations without a deadline still give up after this long, so a silent device
// cannot hold the connection for ever.
#define TRACKER_NO_DEADLINE_CEILING_US 120000000L
#define TRACKER_WAIT_SLICE_US 50000UL
#define TRACKER_CONNECT_TIMEOUT_US 100000UL
#define TRACKER_VERSION_TIMEOUT_US 3000000L
#define TRACKER_PROTOCOL_VERSION_MIN 0x00010000u
#define TRACKER_PROTOCOL_VERSION_MAX 0x00010008u
#define TRACKER_PROTOCOL_VERSION(minor) (0x00010000u + (minor))

// One row per operation: what it sends, how long it waits, which protocol version it
// needs and whether the method logs a failed cycle itself.
typedef enum tracker_yrb_op_t {
    TRACKER_OP_GAZE_START,
    TRACKER_OP_GAZE_STOP,
    TRACKER_OP_PRESENCE_START,
    TRACKER_OP_PRESENCE_STOP,
    TRACKER_OP_IMAGE_START,
    TRACKER_OP_IMAGE_STOP,
    TRACKER_OP_CLEAN_IR_START,
    TRACKER_OP_CLEAN_IR_STOP,
    TRACKER_OP_WEARABLE_START,
    TRACKER_OP_WEARABLE_STOP,
    TRACKER_OP_DIAGNOSTICS_IMAGE_START,
    TRACKER_OP_DIAGNOSTICS_IMAGE_STOP,
    TRACKER_OP_DIGITAL_SYNCPORT_DATA_START,
    TRACKER_OP_DIGITAL_SYNCPORT_DATA_STOP,
    TRACKER_OP_IMAGE_COLLECTION_START,
    TRACKER_OP_IMAGE_COLLECTION_STOP,
    TRACKER_OP_CUSTOM_STREAM_START,
    TRACKER_OP_CUSTOM_STREAM_STOP,
    TRACKER_OP_CALIBRATION_START,
    TRACKER_OP_CALIBRATION_START_EX,
    TRACKER_OP_CALIBRATION_ADD_POINT,
    TRACKER_OP_CALIBRATION_ADD_POINT_3D,
    TRACKER_OP_CALIBRATION_ADD_POINT_PER_EYE,
    TRACKER_OP_CALIBRATION_REMOVE_POINT,
    TRACKER_OP_CALIBRATION_REMOVE_POINT_3D,
    TRACKER_OP_CALIBRATION_REMOVE_POINT_PER_EYE,
    TRACKER_OP_CALIBRATION_CLEAR,
    TRACKER_OP_CALIBRATION_COMPUTE_AND_APPLY,
    TRACKER_OP_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE,
    TRACKER_OP_CALIBRATION_STOP,
    TRACKER_OP_CALIBRATION_APPLY,
    TRACKER_OP_CALIBRATION_RETRIEVE,
    TRACKER_OP_GET_DISPLAY_AREA,
    TRACKER_OP_SET_DISPLAY_AREA,
    TRACKER_OP_DISPLAY_AREA_WRITABLE,
    TRACKER_OP_GET_LENS_CONFIGURATION,
    TRACKER_OP_SET_LENS_CONFIGURATION,
    TRACKER_OP_LENS_CONFIGURATION_WRITABLE,
    TRACKER_OP_GET_DEVICE_INFO,
    TRACKER_OP_GET_DEVICE_PROPERTIES,
    TRACKER_OP_GET_DEVICE_STATUS,
    TRACKER_OP_GET_CAPABILITIES,
    TRACKER_OP_GET_TRACK_BOX,
    TRACKER_OP_GET_GEOMETRY_MOUNTING,
    TRACKER_OP_GET_CONFIGURATION_KEY,
    TRACKER_OP_ENUMERATE_STREAM_TYPES,
    TRACKER_OP_ENUMERATE_STREAM_TYPE_COLUMNS,
    TRACKER_OP_GET_OUTPUT_FREQUENCY,
    TRACKER_OP_SET_OUTPUT_FREQUENCY,
    TRACKER_OP_ENUMERATE_OUTPUT_FREQUENCIES,
    TRACKER_OP_GET_FREQUENCIES,
    TRACKER_OP_SET_FREQUENCIES,
    TRACKER_OP_ENUMERATE_FREQUENCIES,
    TRACKER_OP_GET_DEVICE_NAME,
    TRACKER_OP_SET_DEVICE_NAME,
    TRACKER_OP_GET_ILLUMINATION_MODE,
    TRACKER_OP_SET_ILLUMINATION_MODE,
    TRACKER_OP_ENUMERATE_ILLUMINATION_MODES,
    TRACKER_OP_GET_FACE_TYPE,
    TRACKER_OP_SET_FACE_TYPE,
    TRACKER_OP_ENUMERATE_FACE_TYPES,
    TRACKER_OP_ENABLE_EXTENSION,
    TRACKER_OP_ENUMERATE_EXTENSIONS,
    TRACKER_OP_ENUMERATE_ENABLED_EXTENSIONS,
    TRACKER_OP_GET_LOWBLINKMODE,
    TRACKER_OP_SET_LOWBLINKMODE,
    TRACKER_OP_SEND_CUSTOM_COMMAND,
    TRACKER_OP_DIAGNOSTICS_DUMP_IMAGES,
    TRACKER_OP_DIAGNOSTICS_GET_DATA,
    TRACKER_OP_POWER_SAVE_ACTIVATE,
    TRACKER_OP_POWER_SAVE_DEACTIVATE,
    TRACKER_OP_REMOTE_WAKE_ACTIVATE,
    TRACKER_OP_REMOTE_WAKE_DEACTIVATE,
    TRACKER_OP_PAUSE_DEVICE,
    TRACKER_OP_RESUME_DEVICE,
    TRACKER_OP_PERSISTENT_FILE_READ,
    TRACKER_OP_PERSISTENT_FILE_WRITE,
    TRACKER_OP_PERSISTENT_FILE_ERASE,
    TRACKER_OP_PERSISTENT_FILE_ENUMERATE,
    TRACKER_OP_GET_ENABLED_EYE,
    TRACKER_OP_SET_ENABLED_EYE,
    TRACKER_OP_COUNT
} tracker_yrb_op_t;

typedef struct tracker_yrb_operation_t {
    const char* name;        // the method's name, used in its log lines
    uint32_t yrb_operation;  // operation code of the request it sends
    long timeout_us;         // reply deadline; 0 means none (capped by the ceiling)
    uint32_t min_version;    // 0 or the protocol version the operation needs
    int logs_failure;        // the method logs a failed cycle by name itself
} tracker_yrb_operation_t;

extern const tracker_yrb_operation_t tracker_yrb_operations[TRACKER_OP_COUNT];

class tracker_yrb_t final : public tracker_t {
public:
    tracker_yrb_t();
    ~tracker_yrb_t() override;

    tracker_error_t initialize(const tracker_config_t* config, const tracker_custom_alloc_t* alloc,
                               const tracker_custom_log_t* log,
                               tracker_connected_callback_t connected, void* user) override;
    tracker_error_t terminate() override;

    tracker_error_t get_device_info(tracker_device_info_t* out) override;
    tracker_error_t get_device_properties(tracker_device_properties_t* out) override;
    tracker_error_t get_device_status(tracker_device_status_t* out) override;
    tracker_error_t get_capabilities(tracker_capabilities_t* out) override;
    tracker_error_t get_device_protocol_version(unsigned int* out) override;
    tracker_error_t enumerate_stream_types(tracker_stream_type_callback_t callback,
                                           void* user) override;
    tracker_error_t enumerate_stream_type_columns(tracker_stream_id_t stream,
                                                  tracker_stream_type_column_callback_t callback,
                                                  void* user) override;

    tracker_error_t gaze_start() override;
    tracker_error_t gaze_stop() override;
    tracker_error_t presence_start() override;
    tracker_error_t presence_stop() override;
    tracker_error_t image_start() override;
    tracker_error_t image_stop() override;
    tracker_error_t clean_ir_start() override;
    tracker_error_t clean_ir_stop() override;
    tracker_error_t wearable_start() override;
    tracker_error_t wearable_stop() override;
    tracker_error_t diagnostics_image_start() override;
    tracker_error_t diagnostics_image_stop() override;
    tracker_error_t digital_syncport_data_start() override;
    tracker_error_t digital_syncport_data_stop() override;
    tracker_error_t head_pose_start() override;
    tracker_error_t head_pose_stop() override;
    tracker_error_t image_collection_start() override;
    tracker_error_t image_collection_stop() override;
    tracker_error_t custom_stream_start() override;
    tracker_error_t custom_stream_stop() override;

    tracker_error_t get_track_box(tracker_track_box_t* out) override;
    tracker_error_t get_display_area(tracker_display_area_t* out) override;
    tracker_error_t set_display_area(const tracker_display_area_t* area) override;
    tracker_error_t display_area_writable(unsigned int* out) override;
    tracker_error_t get_lens_configuration(tracker_lens_configuration_t* out) override;
    tracker_error_t set_lens_configuration(
        const tracker_lens_configuration_t* configuration) override;
    tracker_error_t lens_configuration_writable(unsigned int* out) override;

    tracker_error_t calibration_start() override;
    tracker_error_t calibration_start_ex(tracker_enabled_eye_t eye) override;
    tracker_error_t calibration_add_point(float x, float y) override;
    tracker_error_t calibration_add_point_3d(float x, float y, float z) override;
    tracker_error_t calibration_add_point_per_eye(float x, float y, tracker_enabled_eye_t eye,
                                                  tracker_enabled_eye_t* eye_out) override;
    tracker_error_t calibration_remove_point(float x, float y) override;
    tracker_error_t calibration_remove_point_3d(float x, float y, float z) override;
    tracker_error_t calibration_remove_point_per_eye(float x, float y,
                                                     tracker_enabled_eye_t eye) override;
    tracker_error_t calibration_clear() override;
    tracker_error_t calibration_compute_and_apply() override;
    tracker_error_t calibration_compute_and_apply_per_eye(tracker_enabled_eye_t* eye_out) override;
    tracker_error_t calibration_stop() override;
    tracker_error_t calibration_apply(const void* data, size_t size) override;
    tracker_error_t calibration_retrieve(tracker_data_callback_t callback, void* user) override;

    tracker_error_t timesync(tracker_timesync_t* out) override;

    tracker_error_t enumerate_output_frequencies(tracker_float_callback_t callback,
                                                 void* user) override;
    tracker_error_t set_output_frequency(float frequency) override;
    tracker_error_t get_output_frequency(float* out) override;
    tracker_error_t enumerate_frequencies(tracker_frequency_pair_callback_t callback,
                                          void* user) override;
    tracker_error_t get_frequencies(unsigned int* first, unsigned int* second) override;
    tracker_error_t set_frequencies(unsigned int first, unsigned int second) override;

    tracker_error_t get_device_name(char (*out)[TRACKER_STRING_SIZE]) override;
    tracker_error_t set_device_name(const char* name) override;
    tracker_error_t get_lowblinkmode(unsigned int* out) override;
    tracker_error_t set_lowblinkmode(unsigned int mode) override;
    tracker_error_t get_illumination_mode(char (*out)[TRACKER_STRING_SIZE]) override;
    tracker_error_t set_illumination_mode(const char* mode) override;
    tracker_error_t enumerate_illumination_modes(tracker_text_callback_t callback,
                                                 void* user) override;
    tracker_error_t get_face_type(char (*out)[TRACKER_STRING_SIZE]) override;
    tracker_error_t set_face_type(const char* face_type) override;
    tracker_error_t enumerate_face_types(tracker_text_callback_t callback, void* user) override;
    tracker_error_t get_geometry_mounting(tracker_geometry_mounting_t* out) override;

    tracker_error_t enumerate_extensions(tracker_extension_callback_t callback,
                                         void* user) override;
    tracker_error_t enumerate_enabled_extensions(tracker_extension_callback_t callback,
                                                 void* user) override;
    tracker_error_t enable_extension(unsigned int extension) override;
    tracker_error_t send_custom_command(void* data, size_t size, tracker_data_callback_t callback,
                                        void* user) override;
    tracker_error_t diagnostics_dump_images(int first, int second) override;
    tracker_error_t diagnostics_get_data(int kind, tracker_data_callback_t callback,
                                         void* user) override;

    tracker_error_t acquire_transports(tracker_transports_t* out) override;
    tracker_error_t release_transports() override;
    tracker_error_t wait_for_data(unsigned long timeout_us, tracker_time_out_info_t* info,
                                  transport_wait_object_t* extra) override;
    tracker_error_t process_data() override;
    tracker_error_t reconnect(tracker_connected_callback_t connected, void* user) override;

    tracker_error_t power_save_activate() override;
    tracker_error_t power_save_deactivate() override;
    tracker_error_t remote_wake_activate() override;
    tracker_error_t remote_wake_deactivate() override;
    tracker_error_t pause_device() override;
    tracker_error_t resume_device() override;

    tracker_error_t persistent_file_read(const char* name, tracker_data_callback_t callback,
                                         void* user) override;
    tracker_error_t persistent_file_write(const char* name, void* data, size_t size) override;
    tracker_error_t persistent_file_erase(const char* name) override;
    tracker_error_t persistent_file_enumerate(tracker_text_callback_t callback,
                                              void* user) override;
    tracker_error_t get_configuration_key(unsigned char* out, const char* key) override;
    tracker_error_t get_enabled_eye(tracker_enabled_eye_t* out) override;
    tracker_error_t set_enabled_eye(tracker_enabled_eye_t eye) override;
    tracker_error_t timesync_until(tracker_timesync_t* out, transport_wait_object_t* stop) override;

    // ---- internal: connection life cycle (connect and disconnect expect the
    // connection lock held by the caller) ----
    tracker_error_t connect(tracker_connected_callback_t connected, void* user);
    tracker_error_t disconnect();
    tracker_error_t ensure_timesync_connected();  // time-sync mutex held
    tracker_error_t disconnect_timesync();        // time-sync mutex held
    // The connection mutex, or null while this thread runs this object's connected
    // callback.
    sif_mutex* get_mutex();
    bool in_connected_callback();

    // ---- internal: command cycle (connection lock held) ----
    tracker_error_t send_and_retrieve_response(const void* buffer, size_t length,
                                               yrb_package_t* package, long timeout_us);
    tracker_error_t send_and_ensure_response(const void* buffer, size_t length, long timeout_us);
    tracker_error_t process_until_response(long timeout_us, uint32_t transaction_id,
                                           yrb_package_t* package, tracker_error_t* status);
    // Takes every complete packet out of the parser: the reply with the awaited id (only
    // a response) is copied into *package with its verdict in *status, everything else
    // that is not a response is dispatched. package and status are null on the stream
    // path. *reply_found is set when the awaited reply was met. The result is the first
    // failure met; TRACKER_ERROR_CONNECTION_FAILED when the stream lost its framing.
    tracker_error_t parse_all_added_data(uint32_t transaction_id, yrb_package_t* package,
                                         tracker_error_t* status, bool* reply_found);
    tracker_error_t copy_package_data(yrb_package_t* package);
    tracker_error_t validate_package(const yrb_package_t* package, int count, const uint32_t* types,
                                     const char* function);
    tracker_error_t ensure_send_buffer_size(size_t size);
    void make_dispatch_context(tracker_dispatch_context_t* ctx);

    // ---- internal: logging and allocation ----
    void internal_log(tracker_log_level_t level, const char* text);
    void internal_logf(tracker_log_level_t level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    tracker_error_t logged_error(tracker_error_t error, const char* function, int line);
    void* internal_malloc(size_t size);
    void internal_free(void* block);
    void* payload_alloc(size_t size);
    void payload_free(void* block);

    // ---- state, see the lock notes at the top ----
    tracker_config_t config_;
    bool has_alloc_;
    tracker_custom_alloc_t alloc_;
    bool has_log_;
    tracker_custom_log_t log_;
    uint32_t transaction_counter_;
    // Written under the connection lock at connect; read by the version gates without it.
    std::atomic<uint32_t> protocol_version_;
    bool constructed_;     // context, key, mutexes and signals all exist
    bool desynchronised_;  // the parser lost the packet framing; only a reconnect helps

    transport_client_t* connection_;
    alignas(16) unsigned char connection_block_[TRANSPORT_CLIENT_STORAGE_SIZE];

    unsigned char* send_buffer_;
    size_t send_buffer_size_;
    alignas(16) unsigned char send_inline_[TRACKER_SEND_INLINE_SIZE];

    yrb_parser_t* parser_;
    alignas(16) unsigned char parser_block_[YRB_PARSER_BLOCK_SIZE];

    alignas(16) unsigned char reply_area_[TRACKER_REPLY_AREA_SIZE];
    unsigned char* reply_blob_;
    size_t reply_blob_size_;

    sif_ctx* context_;
    alignas(16) unsigned char context_block_[SIF_CONTEXT_BLOCK_SIZE];
    sif_mutex* mutex_;
    sif_mutex* timesync_mutex_;

    transport_signal_t* data_processed_signal_;
    alignas(16) unsigned char data_processed_block_[TRANSPORT_SIGNAL_STORAGE_SIZE];
    transport_signal_t* wake_signal_;
    alignas(16) unsigned char wake_block_[TRANSPORT_SIGNAL_STORAGE_SIZE];
    // Commands that have raised the wake signal and wait for the connection lock; lets a
    // waiter tell a live wake-up from a stale one.
    std::atomic<int> commands_waiting_;

    transport_client_t* timesync_connection_;
    alignas(16) unsigned char timesync_block_[TRANSPORT_CLIENT_STORAGE_SIZE];
    tracker_timesync_link_t timesync_link_;

    // One payload block kept for reuse by the parser (see payload_alloc).
    void* payload_cache_free_;  // the cached block while nobody uses it, else null
    void* payload_cache_;
    size_t payload_cache_size_;

    pthread_key_t marker_key_;
    bool marker_key_valid_;
    // Set while acquire_transports holds the connection lock for its caller.
    sif_mutex* transports_lock_;
    std::atomic<bool> transports_held_;
};

static_assert(sizeof(tracker_yrb_t) <= TRACKER_MEMORY_SIZE,
              "the tracker client must fit the memory the module reserves for it");
static_assert(alignof(tracker_yrb_t) <= TRACKER_MEMORY_ALIGNMENT,
              "the tracker client must fit any malloc-aligned block");

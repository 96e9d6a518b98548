// Simulated kv5 tracker: listens on the abstract local socket "ZELVO-<name>" (so the kv5
// module's discovery finds it in /proc/net/unix), serves any number of connections at
// once, reads each connection's mode byte (1 tracker protocol, 3 time synchronisation),
// answers requests from its device state, streams rows while subscribed (or when told
// to), sends notifications, answers time-sync requests from a device clock with a
// settable offset, and injects faults on request. It speaks the wire with its own codec
// (kv5_sim_codec.h), never with src/yrb/.
//
// Threads: one I/O thread per simulator does every socket read and write; every public
// method may be called from any thread (one mutex guards the state; methods only queue
// bytes and wake the I/O thread). The request hook runs on the I/O thread with that mutex
// released; it may call the simulator's methods except stop() and the wait_* calls (drop
// and stop-listening then take effect as soon as it returns), and must not block for long.
// Lifetime: stop() or the destructor closes every socket and joins the thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kv5_sim_codec.h"

// Results of the simulator's own calls; 0 is success.
enum kv5_sim_error_t {
    KV5_SIM_OK = 0,
    KV5_SIM_ERROR_INVALID = 1,  // bad argument (empty or too long name, unknown command...)
    KV5_SIM_ERROR_SOCKET = 2,   // socket, bind or listen failed (name already taken...)
    KV5_SIM_ERROR_STATE = 3,    // not started, or already started
    KV5_SIM_ERROR_TIMEOUT = 4   // a wait_* call reached its deadline
};

// Operation codes the simulator answers (the request's operation word).
enum kv5_sim_op_t : uint32_t {
    KV5_SIM_OP_PROTOCOL_VERSION = 1000,
    KV5_SIM_OP_CALIBRATION_START = 1010,
    KV5_SIM_OP_CALIBRATION_START_EYE = 1011,
    KV5_SIM_OP_CALIBRATION_STOP = 1020,
    KV5_SIM_OP_CALIBRATION_ADD_POINT = 1030,
    KV5_SIM_OP_CALIBRATION_ADD_POINT_3D = 1031,
    KV5_SIM_OP_CALIBRATION_ADD_POINT_PER_EYE = 1032,
    KV5_SIM_OP_CALIBRATION_CLEAR = 1060,
    KV5_SIM_OP_CALIBRATION_COMPUTE = 1070,
    KV5_SIM_OP_CALIBRATION_COMPUTE_PER_EYE = 1071,
    KV5_SIM_OP_CALIBRATION_REMOVE_POINT = 1080,
    KV5_SIM_OP_CALIBRATION_REMOVE_POINT_3D = 1081,
    KV5_SIM_OP_CALIBRATION_RETRIEVE = 1100,
    KV5_SIM_OP_CALIBRATION_APPLY = 1110,
    KV5_SIM_OP_ENUMERATE_STREAM_TYPES = 1200,
    KV5_SIM_OP_ENUMERATE_STREAM_COLUMNS = 1210,
    KV5_SIM_OP_SUBSCRIBE = 1220,
    KV5_SIM_OP_UNSUBSCRIBE = 1230,
    KV5_SIM_OP_CONFIG_GET_KEY = 1310,
    KV5_SIM_OP_PROPERTIES = 1330,
    KV5_SIM_OP_CAPABILITIES = 1350,
    KV5_SIM_OP_TRACK_BOX = 1400,
    KV5_SIM_OP_DEVICE_INFO = 1420,
    KV5_SIM_OP_DISPLAY_AREA_GET = 1430,
    KV5_SIM_OP_DISPLAY_AREA_SET = 1440,
    KV5_SIM_OP_DISPLAY_AREA_WRITABLE = 1460,
    KV5_SIM_OP_LENS_SET = 1470,
    KV5_SIM_OP_LENS_GET = 1480,
    KV5_SIM_OP_LENS_WRITABLE = 1485,
    KV5_SIM_OP_STATUS = 1490,
    KV5_SIM_OP_DIAGNOSTICS_DUMP = 1500,
    KV5_SIM_OP_DIAGNOSTICS_GET = 1510,
    KV5_SIM_OP_OUTPUT_FREQUENCY_GET = 1610,
    KV5_SIM_OP_OUTPUT_FREQUENCY_SET = 1620,
    KV5_SIM_OP_OUTPUT_FREQUENCY_ENUMERATE = 1630,
    KV5_SIM_OP_FREQUENCIES_GET = 1650,
    KV5_SIM_OP_FREQUENCIES_SET = 1660,
    KV5_SIM_OP_FREQUENCIES_ENUMERATE = 1670,
    KV5_SIM_OP_NAME_GET = 1700,
    KV5_SIM_OP_NAME_SET = 1710,
    KV5_SIM_OP_EXTENSION_ENABLE = 1800,
    KV5_SIM_OP_EXTENSIONS_AVAILABLE = 1810,
    KV5_SIM_OP_EXTENSIONS_ENABLED = 1820,
    KV5_SIM_OP_LOWBLINK_GET = 1920,
    KV5_SIM_OP_LOWBLINK_SET = 1930,
    KV5_SIM_OP_ILLUMINATION_GET = 2010,
    KV5_SIM_OP_ILLUMINATION_SET = 2020,
    KV5_SIM_OP_ILLUMINATION_ENUMERATE = 2030,
    KV5_SIM_OP_GEOMETRY_MOUNTING = 2110,
    KV5_SIM_OP_POWER_SAVE_ON = 3000,
    KV5_SIM_OP_POWER_SAVE_OFF = 3010,
    KV5_SIM_OP_REMOTE_WAKE_ON = 3040,
    KV5_SIM_OP_REMOTE_WAKE_OFF = 3050,
    KV5_SIM_OP_FILE_LIST = 3060,
    KV5_SIM_OP_FILE_WRITE = 3070,
    KV5_SIM_OP_FILE_READ = 3080,
    KV5_SIM_OP_FILE_ERASE = 3090,
    KV5_SIM_OP_PAUSE_STATE = 3100,
    KV5_SIM_OP_ENABLED_EYE_SET = 3160,
    KV5_SIM_OP_ENABLED_EYE_GET = 3170,
    KV5_SIM_OP_FACE_TYPE_GET = 3300,
    KV5_SIM_OP_FACE_TYPE_SET = 3310,
    KV5_SIM_OP_FACE_TYPE_ENUMERATE = 3320,
    KV5_SIM_OP_CUSTOM_COMMAND = 5000,

    // Pseudo operations: fault targets and log entries that are no YRB request.
    KV5_SIM_OP_ANY = 0,                  // fault: matches every request
    KV5_SIM_OP_TIMESYNC = 0x7fff0001u,   // time-sync requests (mode 3) and their replies
    KV5_SIM_OP_STREAM = 0x7fff0002u,     // fault: the next stream row(s), any stream
    KV5_SIM_OP_CONNECTION = 0x7fff0003u  // log: a connection's mode byte (op = mode in args)
};

// YRB stream ids (the operation word of stream packets and the argument of subscribe).
enum kv5_sim_stream_t : uint32_t {
    KV5_SIM_STREAM_GAZE = 1280,
    KV5_SIM_STREAM_IMAGE = 1281,
    KV5_SIM_STREAM_CLEAN_IR = 1282,
    KV5_SIM_STREAM_1283 = 1283,
    KV5_SIM_STREAM_PRESENCE = 1284,
    KV5_SIM_STREAM_WEARABLE = 1285,
    KV5_SIM_STREAM_DIAGNOSTICS_IMAGE = 1286,
    KV5_SIM_STREAM_SYNC_PORT = 1287,
    KV5_SIM_STREAM_IMAGE_COLLECTION = 1288,
    KV5_SIM_STREAM_1290 = 1290,
    KV5_SIM_STREAM_CUSTOM = 6000
};

// Notification operation codes.
enum kv5_sim_notification_op_t : uint32_t {
    KV5_SIM_NOTIFY_CALIBRATION_ENTERED = 1040,
    KV5_SIM_NOTIFY_CALIBRATION_LEFT = 1050,
    KV5_SIM_NOTIFY_DEVICE_FLAG_SET = 1271,
    KV5_SIM_NOTIFY_DEVICE_FLAG_CLEARED = 1272,
    KV5_SIM_NOTIFY_1410 = 1410,
    KV5_SIM_NOTIFY_DISPLAY_AREA = 1450,
    KV5_SIM_NOTIFY_OUTPUT_FREQUENCY = 1640,
    KV5_SIM_NOTIFY_FREQUENCIES = 1680,
    KV5_SIM_NOTIFY_3020 = 3020,
    KV5_SIM_NOTIFY_3030 = 3030,
    KV5_SIM_NOTIFY_PAUSE_STATE = 3110,
    KV5_SIM_NOTIFY_ENABLED_EYE = 3180,
    KV5_SIM_NOTIFY_3200 = 3200,
    KV5_SIM_NOTIFY_3210 = 3210,
    KV5_SIM_NOTIFY_CALIBRATION_CHANGED = 3220,
    KV5_SIM_NOTIFY_FACE_TYPE = 3330
};

// Protocol status words of error replies.
enum kv5_sim_status_t : uint32_t {
    KV5_SIM_STATUS_OK = 0,
    KV5_SIM_STATUS_LEGACY_BAD_FORMAT = 0x20000402u,
    KV5_SIM_STATUS_UNKNOWN_OPERATION = 0x20000500u,
    KV5_SIM_STATUS_UNSUPPORTED_OPERATION = 0x20000501u,
    KV5_SIM_STATUS_OPERATION_FAILED = 0x20000502u,
    KV5_SIM_STATUS_INVALID_PAYLOAD = 0x20000503u,
    KV5_SIM_STATUS_UNKNOWN_ID = 0x20000504u,
    KV5_SIM_STATUS_EXTENSION_REQUIRED = 0x20000506u,
    KV5_SIM_STATUS_INTERNAL_ERROR = 0x20000507u,
    KV5_SIM_STATUS_STATE_ERROR = 0x20000508u,
    KV5_SIM_STATUS_INVALID_PARAMETER = 0x20000509u
};

struct kv5_sim_point3_t {
    float x = 0, y = 0, z = 0;
};

// Corners in millimetres. The default is a set area; (-2, 2, 0) top-left reads as "not set".
struct kv5_sim_display_area_t {
    kv5_sim_point3_t top_left{-260.0f, 320.0f, 60.0f};
    kv5_sim_point3_t top_right{260.0f, 320.0f, 60.0f};
    kv5_sim_point3_t bottom_left{-260.0f, 30.0f, 10.0f};
};

// One eye block of a gaze row (columns 2-7 left, 8-13 right).
struct kv5_sim_gaze_eye_t {
    float first[3] = {0, 0, 0};   // column 2 / 8
    float second[3] = {0, 0, 0};  // column 3 / 9
    float third[3] = {0, 0, 0};   // column 4 / 10
    float point[2] = {0, 0};      // column 5 / 11: the gaze point on the display
    float value = 0;              // column 6 / 12 (fixed 16.16)
    uint32_t validity = 0;        // column 7 / 13: below 2 counts as valid downstream
};

// Every column of a gaze row (stream 1280).
struct kv5_sim_gaze_t {
    int64_t timestamp_us = 0;  // column 1, device clock
    kv5_sim_gaze_eye_t left, right;
    float point28[2] = {0, 0};  // column 28
    uint32_t col27 = 0, col14 = 0, col17 = 0, col20 = 0, col21 = 0, col22 = 0;
    float col23[3] = {0, 0, 0}, col24[3] = {0, 0, 0};
    float col100[3] = {0, 0, 0}, col102[3] = {0, 0, 0}, col104[3] = {0, 0, 0},
          col106[3] = {0, 0, 0};
    uint32_t col103 = 0, col107 = 0;
};

// Gaze column ids in the order the simulator sends them by default (all of them).
std::vector<uint32_t> kv5_sim_gaze_columns_all();

// The gaze point pattern: both eyes' 2D points follow it, so their average does too.
enum kv5_sim_pattern_kind_t {
    KV5_SIM_PATTERN_FIXED = 0,   // the template's points as they stand
    KV5_SIM_PATTERN_CIRCLE = 1,  // centre + radius * (cos, sin)(2 pi t / period)
    KV5_SIM_PATTERN_SWEEP = 2    // x from centre-radius to centre+radius over a period, y fixed
};
struct kv5_sim_pattern_t {
    kv5_sim_pattern_kind_t kind = KV5_SIM_PATTERN_CIRCLE;
    float center_x = 0.5f, center_y = 0.5f, radius = 0.25f;
    double period_s = 4.0;
};
// The pattern point at a device time, so that a test can compute what was sent from a
// sample's device timestamp alone (also across processes).
void kv5_sim_pattern_point(const kv5_sim_pattern_t& pattern, int64_t device_time_us, float* x,
                           float* y);
// The gaze row sent at device time t: the template with timestamp t and, unless the
// pattern is FIXED, both eyes' 2D points set to the pattern point.
kv5_sim_gaze_t kv5_sim_gaze_at(const kv5_sim_pattern_t& pattern, const kv5_sim_gaze_t& tmpl,
                               int64_t device_time_us);
// The default template: both eyes valid (validity 0), plausible 3D points and values.
kv5_sim_gaze_t kv5_sim_default_gaze();

// Wearable row (stream 1285).
struct kv5_sim_wearable_eye_t {
    float first[3] = {0, 0, 0};    // column 2 / 8 (point3d of fixed 16.16)
    uint32_t first_validity = 0;   // 3 / 9
    float second[3] = {0, 0, 0};   // 4 / 10
    uint32_t second_validity = 0;  // 5 / 11
    float value1 = 0, value2 = 0;  // 6, 7 / 12, 13
    float point[2] = {0, 0};       // 16 / 17
};
struct kv5_sim_wearable_t {
    int64_t timestamp_us = 0;  // column 1; 0 in a template means "stamp at send time"
    uint32_t col14 = 0, col15 = 0;
    kv5_sim_wearable_eye_t left, right;
    float col18[3] = {0, 0, 0};
    uint32_t col19 = 0;
    float col20[3] = {0, 0, 0};
    uint32_t col21 = 0;
};
std::vector<uint32_t> kv5_sim_wearable_columns_all();

// Camera image (stream 1281): sent as bits, width, height and the pixel blob as given
// (a test may make them disagree on purpose).
struct kv5_sim_image_t {
    uint32_t width = 0, height = 0, bits_per_pixel = 8;
    std::vector<uint8_t> pixels;
};
// Reads an 8-bit binary PGM (P5, maxval 255). False when the file is not one.
bool kv5_sim_load_pgm(const std::string& path, kv5_sim_image_t* out);

// A stream row for any stream, encoded with the simulator's codec.
class kv5_sim_row_t {
public:
    kv5_sim_row_t& col_u32(uint32_t id, uint32_t v);
    kv5_sim_row_t& col_s32(uint32_t id, int32_t v);
    kv5_sim_row_t& col_s64(uint32_t id, int64_t v);
    kv5_sim_row_t& col_f16(uint32_t id, float v);
    kv5_sim_row_t& col_point2d(uint32_t id, double x, double y);
    kv5_sim_row_t& col_point3d(uint32_t id, double x, double y, double z);
    kv5_sim_row_t& col_point3d_f(uint32_t id, float x, float y, float z);
    kv5_sim_row_t& col_blob(uint32_t id, const void* data, size_t n);
    // Any value (one field or node, for example a list) written by the caller.
    kv5_sim_row_t& col_raw(uint32_t id, const kv5_sim_writer_t& value);
    uint32_t columns() const { return columns_; }
    // The row node with its columns: the fields of one stream packet.
    std::vector<uint8_t> encode() const;

private:
    kv5_sim_writer_t body_;
    uint32_t columns_ = 0;
};

std::vector<uint8_t> kv5_sim_encode_gaze(const kv5_sim_gaze_t& g,
                                         const std::vector<uint32_t>& columns);
std::vector<uint8_t> kv5_sim_encode_wearable(const kv5_sim_wearable_t& w,
                                             const std::vector<uint32_t>& columns);
std::vector<uint8_t> kv5_sim_encode_presence(int64_t timestamp_us, int32_t presence);
std::vector<uint8_t> kv5_sim_encode_image(int64_t timestamp_us, const kv5_sim_image_t& image);

// Faults, armed per request (by operation, or any), per time-sync reply or per stream row.
// Time-sync replies (op KV5_SIM_OP_TIMESYNC) take LATE_REPLY, EXTRA_VALUE, MISSING_VALUE,
// WRONG_TYPE, SPLIT, COALESCE_STALE, WRONG_SEQUENCE (ERROR_STATUS does the same), GARBAGE,
// DISCONNECT and SILENCE. Stream rows (op KV5_SIM_OP_STREAM; one firing per row, to every
// connection that gets it) take GARBAGE and OVERSIZED_HEADER (the row follows if
// then_reply), SILENCE (the row is dropped), DISCONNECT, SPLIT and LATE_REPLY; any other kind
// leaves the row as it is.
enum kv5_sim_fault_kind_t {
    KV5_SIM_FAULT_LATE_REPLY = 1,    // reply after delay_ms (streams go on meanwhile)
    KV5_SIM_FAULT_ERROR_STATUS = 2,  // reply with status (no values)
    // The client decodes a reply by the operation code in its header, so the next three
    // change that code to one whose reply has another shape:
    KV5_SIM_FAULT_EXTRA_VALUE = 3,        // op 1430 (three points; 1400, eight, for a 1430
                                          // request) with those values: too many values;
                                          // time sync: a 19-byte reply
    KV5_SIM_FAULT_MISSING_VALUE = 4,      // op 1010 without values: none where some are due;
                                          // time sync: a 17-byte reply
    KV5_SIM_FAULT_WRONG_TYPE = 5,         // op 1700 with a string (op 1460 with a u32 where a
                                          // string is due); time sync: a kind-2 reply
    KV5_SIM_FAULT_SPLIT = 6,              // the reply written in pieces of split_bytes,
                                          // gap_ms apart, nothing else in between
    KV5_SIM_FAULT_COALESCE_STALE = 7,     // one write: a reply with the previous transaction
                                          // id (time sync: previous sequence), then the reply
    KV5_SIM_FAULT_COALESCE_NOTIFY = 8,    // one write: the reply, then notification notify_op
    KV5_SIM_FAULT_STREAM_WITH_TID = 9,    // a gaze row whose header carries the request's
                                          // transaction id, before the reply (if then_reply)
    KV5_SIM_FAULT_NOTIFY_WITH_TID = 10,   // the same with notification notify_op
    KV5_SIM_FAULT_OVERSIZED_HEADER = 11,  // a reply header declaring `length` payload bytes;
                                          // with send_body that many filler bytes follow,
                                          // then the real reply if then_reply
    KV5_SIM_FAULT_SILENCE = 12,           // no reply at all
    KV5_SIM_FAULT_DISCONNECT = 13,        // close the connection instead of replying
    KV5_SIM_FAULT_GARBAGE = 14,           // `length` garbage bytes (a header of type 'X'
                                          // first), then the reply if then_reply
    KV5_SIM_FAULT_WRONG_SEQUENCE = 15,    // a reply for another transaction id (time sync:
                                          // for sequence - 1) only
    KV5_SIM_FAULT_TRUNCATED = 16          // the reply with its last value cut off, header
                                          // length adjusted: values that fail to decode
};

struct kv5_sim_fault_t {
    kv5_sim_fault_kind_t kind = KV5_SIM_FAULT_SILENCE;
    uint32_t op = KV5_SIM_OP_ANY;  // a request's operation, KV5_SIM_OP_TIMESYNC or _STREAM
    int count = 1;                 // times it fires; -1 for ever
    uint32_t delay_ms = 0;
    uint32_t status = KV5_SIM_STATUS_OPERATION_FAILED;
    uint32_t length = 0;  // 0: the kind's default (oversized header 17 MiB, garbage 64)
    bool send_body = false;
    uint32_t split_bytes = 7;
    uint32_t gap_ms = 5;
    bool then_reply = true;
    uint32_t notify_op = KV5_SIM_NOTIFY_1410;
};

// One entry of the request log. Time-sync requests are logged with op KV5_SIM_OP_TIMESYNC,
// header.type = their kind and header.transaction_id = their sequence; connections are
// logged with op KV5_SIM_OP_CONNECTION and header.status = the mode byte.
struct kv5_sim_request_t {
    uint64_t index = 0;  // order of receipt, over all connections
    int connection = 0;  // connection id (1, 2, ... in order of acceptance)
    uint32_t mode = 0;
    int64_t received_us = 0;  // host monotonic clock
    kv5_sim_header_t header;
    uint32_t op() const { return header.op; }
    uint32_t transaction_id() const { return header.transaction_id; }
    std::vector<uint8_t> payload;      // raw payload, lead bytes included
    bool decoded = false;              // the arguments decoded completely
    std::vector<kv5_sim_item_t> args;  // flat: a node is its prolog item, then its children
    // Accessors that skip prolog items: the i-th plain value.
    const kv5_sim_item_t* value(size_t i) const;
    uint32_t value_u32(size_t i) const;
    double value_number(size_t i) const;
    std::string value_text(size_t i) const;
};

struct kv5_sim_cal_point_t {
    uint32_t op = 0;  // 1030, 1031 or 1032
    double x = 0, y = 0, z = 0;
    uint32_t eye = 0;
};

struct kv5_sim_connection_info_t {
    int id = 0;
    uint32_t mode = 0;                    // 0 until the mode byte came
    std::vector<uint32_t> subscriptions;  // stream ids
};

// Stream delivery: to the connections that subscribed (default), to every tracker
// connection whether subscribed or not, or to none.
enum kv5_sim_stream_mode_t {
    KV5_SIM_STREAM_SUBSCRIBED = 0,
    KV5_SIM_STREAM_ALWAYS = 1,
    KV5_SIM_STREAM_OFF = 2
};

// A test's own answer to a request: called on the I/O thread before the built-in
// handling. Return true to answer with *values and *status (a non-zero status sends no
// values); false lets the simulator answer. Faults still apply to the answer.
using kv5_sim_request_hook_t = std::function<bool(const kv5_sim_request_t& request,
                                                  kv5_sim_writer_t* values, uint32_t* status)>;

class kv5_sim_t {
public:
    kv5_sim_t();
    ~kv5_sim_t();
    kv5_sim_t(const kv5_sim_t&) = delete;
    kv5_sim_t& operator=(const kv5_sim_t&) = delete;

    // Listening. start() binds "ZELVO-<name>" (name at most 100 characters) and starts the
    // I/O thread. stop_listening() closes the listening socket (discovery stops seeing the
    // device), optionally dropping the connections too; listen() binds the same name again.
    kv5_sim_error_t start(const std::string& name);
    void stop();
    kv5_sim_error_t stop_listening(bool drop_connections = false);
    kv5_sim_error_t listen();
    bool listening() const;
    std::string name() const;
    std::string url() const;  // "zelvo-yrb://<name>"

    // Connections.
    void drop_connections();                        // closes every accepted connection (both modes)
    int connection_count(uint32_t mode = 0) const;  // mode 0: all
    std::vector<kv5_sim_connection_info_t> connections() const;
    kv5_sim_error_t wait_connections(int count, uint32_t mode, int timeout_ms) const;

    // Device information (the four strings of the unit-information reply: serial number,
    // model, and two more) and the rest of the device's description.
    void set_device_info(const std::string& serial, const std::string& model,
                         const std::string& third, const std::string& fourth);
    void set_serial(const std::string& serial);
    void set_model(const std::string& model);
    void set_display_area(const kv5_sim_display_area_t& area, bool notify = true);
    kv5_sim_display_area_t display_area() const;
    // Property and status entries, key -> text, sent in key order.
    void set_properties(const std::map<uint32_t, std::string>& entries);
    void set_property(uint32_t key, const std::string& text);
    void set_status_key(uint32_t key, const std::string& text);
    void erase_status_key(uint32_t key);
    void set_capabilities(const std::map<uint32_t, std::string>& entries);
    void set_output_frequency(float hz, bool notify = true);
    void set_output_frequencies(const std::vector<float>& hz);
    // The pair as the tracker client hands it out: first, second (the wire carries the
    // second first).
    void set_frequencies(uint32_t first, uint32_t second, bool notify = true);
    void set_frequency_pairs(const std::vector<std::pair<uint32_t, uint32_t>>& pairs);
    void set_device_name(const std::string& name);
    void set_config_key(const std::string& key, const kv5_sim_writer_t& confkey_node);

    // Device state; each setter updates the status keys and, with notify, sends the
    // notification a tracker sends for the change to every tracker connection.
    void set_paused(bool paused, bool notify = true);                  // key 3, 3110
    void set_calibrating(bool calibrating, bool notify = true);        // key 8, 1040 / 1050
    void set_calibration_number(uint32_t number, bool notify = true);  // key 7, 3220
    void set_device_flag(bool set, bool notify = true);                // 1271 / 1272
    void set_enabled_eye(uint32_t eye, bool notify = true);            // 3180
    bool paused() const;
    bool calibrating() const;
    uint32_t calibration_number() const;

    // Calibration: what retrieve (1100) answers; compute (1070) derives new data from the
    // points unless fixed data was set; apply (1110) stores what it receives.
    void set_calibration_data(const std::vector<uint8_t>& data, bool fixed = true);
    std::vector<uint8_t> calibration_data() const;
    std::vector<kv5_sim_cal_point_t> calibration_points() const;
    std::vector<std::vector<uint8_t>> applied_calibrations() const;
    // Whether calibration start/stop/compute/apply send 1040, 1050 and 3220 (default yes).
    void set_calibration_notifications(bool on);
    // A whole calibration run on the device's own initiative, as a user at the device would
    // start one: 1040 (calibrating), `points` points, new data, the calibration number
    // raised with 3220, then 1050 (left calibration mode).
    void run_calibration(size_t points = 5);

    // Protocol versions the device accepts (default 0x00010000 to 0x00010008); it answers
    // the highest offered one it accepts, or status none_status when none. answer_override
    // (when not 0) is answered whatever was offered.
    void set_protocol_versions(const std::vector<uint32_t>& accepted, uint32_t answer_override = 0,
                               uint32_t none_status = KV5_SIM_STATUS_UNSUPPORTED_OPERATION);

    // Device clock = host monotonic microseconds + offset (stream timestamps and time sync).
    void set_clock_offset_us(int64_t offset_us);
    int64_t device_time_us() const;

    // Streams. Rates in Hz (gaze 60, presence 10, wearable 60, image 10, others 10 by
    // default); a rate of 0 sends rows only through the send_* calls below.
    void set_stream_mode(uint32_t stream_id, kv5_sim_stream_mode_t mode);
    void set_stream_rate(uint32_t stream_id, double hz);
    bool subscribed(uint32_t stream_id) const;  // by any connection
    kv5_sim_error_t wait_subscribed(uint32_t stream_id, bool subscribed, int timeout_ms) const;
    void set_gaze_pattern(const kv5_sim_pattern_t& pattern);
    void set_gaze_template(const kv5_sim_gaze_t& tmpl);
    void set_gaze_columns(const std::vector<uint32_t>& columns);  // ids not in the gaze
                                                                  // table go as u32 0
    kv5_sim_pattern_t gaze_pattern() const;
    void set_presence(int32_t presence);
    void set_wearable(const kv5_sim_wearable_t& tmpl);
    void set_image(const kv5_sim_image_t& image);  // default: a 640 x 480 grey gradient
    // A fixed row for any stream, sent at that stream's rate in place of a generated one.
    void set_stream_row(uint32_t stream_id, const kv5_sim_row_t& row);
    void clear_stream_row(uint32_t stream_id);
    // Row packets of a stream queued so far, summed over connections (generated or sent).
    uint64_t rows_sent(uint32_t stream_id) const;

    // Send one row or packet now, to connection `connection` or (-1) to every tracker
    // connection (rows only to those the stream mode allows). transaction_id is the
    // header's word (0 for rows normally).
    void send_gaze(const kv5_sim_gaze_t& g, int connection = -1);
    void send_row(uint32_t stream_id, const kv5_sim_row_t& row, int connection = -1,
                  uint32_t transaction_id = 0);
    void send_raw(const std::vector<uint8_t>& bytes, int connection = -1);
    void send_garbage(size_t n, int connection = -1);
    void send_oversized_header(uint32_t length, int connection = -1);

    // Notifications, to every tracker connection. notify(op) sends the values the
    // simulator's state gives for that operation (1450 display area, 1640 output
    // frequency, 1680 frequencies, 3110 pause state, 3180 enabled eye, 3220 calibration
    // number, 3200 / 3210 / 3330 a string), none otherwise. notify_type takes the tracker
    // client's notification type (0-16; 10 and 11 send 3110 with 0 and 1) instead.
    void notify(uint32_t op);
    void notify(uint32_t op, const kv5_sim_writer_t& values);
    kv5_sim_error_t notify_type(uint32_t type);

    // Replies. set_reply replaces the values of an operation's reply; set_reply_status
    // makes it answer with a status until cleared (0). The hook answers before either.
    void set_reply(uint32_t op, const kv5_sim_writer_t& values);
    void clear_reply(uint32_t op);
    void set_reply_status(uint32_t op, uint32_t status);
    void set_request_hook(kv5_sim_request_hook_t hook);
    // Answer nothing and stream nothing (connections are still accepted).
    void set_silent(bool silent);

    // Faults fire in the order armed; each request takes the first that matches.
    void add_fault(const kv5_sim_fault_t& fault);
    void clear_faults();
    int faults_pending() const;

    // Request log: every packet of every connection in order of receipt (requests, and any
    // other packet a client sends, which gets no answer; an oversized one is logged with
    // decoded false and an empty payload), plus connection and time-sync entries.
    std::vector<kv5_sim_request_t> requests() const;
    std::vector<kv5_sim_request_t> requests(uint32_t op) const;
    size_t request_count(uint32_t op) const;
    void clear_requests();
    // Waits until the log holds `count` entries with this operation (since the last clear).
    kv5_sim_error_t wait_request(uint32_t op, size_t count, int timeout_ms,
                                 kv5_sim_request_t* last = nullptr) const;
    // Protocol versions the last version request offered (empty before one came).
    std::vector<uint32_t> offered_versions() const;

    // Control-channel line ("notify 5", "drop", "fault silence op=1430", ...; "help" lists
    // them). reply receives "ok ..." or "error ...".
    kv5_sim_error_t command(const std::string& line, std::string* reply);

    struct impl_t;

private:
    std::unique_ptr<impl_t> impl_;
};

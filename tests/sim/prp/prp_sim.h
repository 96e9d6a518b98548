// Simulated ruk device service for tests: listens as "zelvo-prp://NAME" (abstract socket
// "ZELVOPRP-NAME") on the project's transport server with the platform-runtime handshake,
// pairs each command connection with the subscription connection its CONNECT request names,
// answers every request from a property store and scripted state, pushes stream samples and
// property notifications on the subscription connection, and injects faults per request.
//
// Frames are written and read by the simulator's own table code over the flatbuffers
// low-level builder and verifier, never through src/prp, so that one misreading of the wire
// cannot hide on both sides. Records of src/prp/prp_message.h are used only as plain data
// (what to send, what was received).
//
// Threads: one service thread per running simulator owns the transport server; every
// public function may be called from any thread and takes the simulator's one mutex (never
// held across a call back into the test). Sends to a peer happen with that mutex held, so a
// push waits for a slow peer at most its send time-out. The simulator keeps its state
// (properties, calibration, faults, request log) across stop, start and restart; sessions
// and their subscriptions end with their connections.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "prp/prp_message.h"

namespace zelvo_sim_prp {

// Every session (command connection) at once, in push_sample and push_notification.
constexpr int kAllSessions = -1;
// Status of the answer to a CONNECT whose client id names no subscription connection.
constexpr uint32_t kUnpairedConnectStatus = 1;
// Largest frame (flatbuffer bytes) the simulator accepts from a peer; longer ones are a
// protocol error that drops what the connection has buffered.
constexpr size_t kMaxReceivedFrame = 64u * 1024u * 1024u;
// Bounds of what the simulator records, so that a flooding peer cannot exhaust memory.
constexpr size_t kMaxLoggedRequests = 4096;
constexpr size_t kMaxLogLines = 1024;

// One request as received on a command connection.
struct Request {
    int session = -1;             // id of the command connection (server-side client id)
    uint32_t transaction_id = 0;  // as received (0 when the field was absent)
    uint32_t kind = 0;            // prp_message_kind_t of the request; 0xFF for an unknown type
    // Command id for command requests; property id (record numbering, 0 when the wire
    // value was outside 1..12) for set, get and enumerate property; 0 otherwise.
    uint32_t member = 0;
    bool readable = true;  // false: a kind or member the service does not read (status 1)
    // Decoded payload; fields not used by the request stay 0 or empty.
    int32_t client_id = 0;       // CONNECT
    uint32_t identifier = 0;     // custom command, custom stream start and stop
    uint32_t stream = 0;         // subscription start and stop (record numbering)
    uint32_t property = 0;       // notification start and stop, get, enumerate
    uint32_t eye_selection = 0;  // calibration start (record numbering 1..3; 0 for bad wire)
    prp_vec2_t point_2d{};       // collect and discard 2D
    prp_vec3_t point_3d{};       // collect and discard 3D
    std::vector<uint8_t> data;   // custom command bytes, calibration apply bytes
    prp_property_t value{};      // set property: identifier and value
    std::vector<uint8_t> frame;  // the whole received frame, header included (empty above 1 MiB)
};

// What the simulator does instead of (or around) its normal answer to a matching request.
enum class FaultAction {
    kAnswer,          // normal answer, with `status` (when >= 0) and `delay_ms` applied
    kNoAnswer,        // swallow the request
    kSplit,           // answer in two writes: `split_at` bytes, pause `delay_ms`, the rest
    kOtherIdFirst,    // same write: the answer with `other_transaction_id` first, then the real one
    kLate,            // hold the answer; send it just before the next answer on that connection
    kWrongKind,       // right transaction id, message kind `wrong_kind` (see Fault)
    kWrongMember,     // right transaction id and kind, member (command or property) `wrong_member`
    kRaw,             // send `raw` instead of the answer
    kRawBefore,       // send `raw`, then the normal answer, in one write
    kDropCommand,     // close the command connection without an answer
    kDropBoth,        // close the command and its subscription connection without an answer
    kRestartService,  // close everything and stop listening; listen again after `delay_ms`
};

struct Fault {
    // Match: the request kind (prp_message_kind_t) and its member (command id, or property
    // id for set/get/enumerate); member 0 matches any member, match_any_kind any request.
    uint32_t kind = PRP_MESSAGE_COMMAND_REQUEST;
    uint32_t member = 0;
    bool match_any_kind = false;
    // How many matching requests it applies to; -1 for every one. Faults are tried in the
    // order they were added; the first one that matches is used (and counted down).
    int count = 1;

    FaultAction action = FaultAction::kAnswer;
    int status = -1;                    // >= 0: status of the answer (any value, also > 7)
    int delay_ms = 0;                   // delay before the answer (kSplit: between the parts)
    size_t split_at = 6;                // kSplit: bytes of the first write (capped to the frame)
    uint32_t other_transaction_id = 0;  // kOtherIdFirst: 0 means the right id + 1000
    // kWrongKind: the answer's kind: PRP_MESSAGE_STATUS {status}; PROPERTY_STATUS {status,
    // the request's property}; GET_PROPERTY_RESPONSE {status, the calibration id};
    // ENUMERATE_PROPERTY_RESPONSE {status, the frequencies}; COMMAND_RESPONSE {status, the
    // normal answer of command `wrong_member` or the request's command}; STREAM {a
    // gaze-point sample}.
    uint32_t wrong_kind = PRP_MESSAGE_STATUS;
    // kWrongMember: the answer of another command (e.g. a custom-command answer carrying
    // `wrong_member_bytes` to a calibration retrieve) or of another property.
    uint32_t wrong_member = PRP_REQUEST_CUSTOM_COMMAND;
    std::vector<uint8_t> wrong_member_bytes;  // empty: {1, 2, 3, 4}
    std::vector<uint8_t> raw;                 // kRaw, kRawBefore
};

// A diagnostic image of the images answer.
struct DiagnosticImage {
    std::vector<uint8_t> data;
    std::string name;  // sent as it is, also when longer than a receiver keeps
};

// Calibration state the requests drive; `retrieve_data` is what a retrieve answers and an
// apply replaces. Start and stop also set the calibration-active property (no notification).
struct Calibration {
    bool started = false;
    uint32_t eye_selection = 0;  // of the last start (record numbering)
    std::vector<prp_vec2_t> points_2d;
    std::vector<prp_vec3_t> points_3d;
    int computes = 0;  // compute-and-apply requests served
    int clears = 0;
    int applies = 0;
    std::vector<uint8_t> retrieve_data;
    std::vector<uint8_t> applied_data;  // bytes of the last apply
};

struct ServiceStats {
    int connections = 0;               // handshakes completed since construction
    int sessions = 0;                  // command connections open now
    int paired_sessions = 0;           // of them, paired with a subscription connection
    int subscription_connections = 0;  // subscription connections open now
    int connects = 0;                  // CONNECT requests answered with status 0
    int protocol_errors = 0;       // bad frames received (magic, check word, size, verification)
    uint64_t samples_sent = 0;     // stream messages written
    uint64_t samples_dropped = 0;  // periodic samples skipped because a peer did not read
    uint64_t notifications_sent = 0;
};

class DeviceSim {
public:
    DeviceSim();
    ~DeviceSim();  // stops
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    // ---- Life cycle
    // Listens as "zelvo-prp://" + name. false when already running or the socket cannot be
    // set up (name in use, too long, ...).
    bool start(const std::string& name);
    // Closes every connection and the listening socket; state is kept. No-op when stopped.
    void stop();
    // stop, then start under the last name.
    bool restart();
    // false while stopped, and while a kRestartService fault keeps the service down.
    bool running() const;
    std::string name() const;
    std::string url() const;  // "zelvo-prp://" + name
    // Closes every client connection now (the service keeps listening).
    void drop_connections();

    // ---- Device information and the connect answer
    // Strings 0..6 of the connect answer's device-information table. Defaults: 0 serial
    // "PRPSIM-" + name (set at start when not set before), 1 model "ruk-sim", 2 generation
    // "sim", 3 firmware "1.0.0", 4 to 6 empty.
    void set_device_info(int index, const std::string& text);
    std::string device_info(int index) const;
    // The whole connect answer; device-information strings set afterwards replace its own.
    // Default capabilities: every property in list 0, every stream, every read command.
    void set_connect_answer(const prp_connect_response_t& answer);
    prp_connect_response_t connect_answer() const;

    // ---- Property store (any of the 12 properties; value member by property id)
    // Defaults: display area top-left (-250, 150, 0), top-right (250, 150, 0), bottom-left
    // (-250, -150, 0); calibration id 1; everything else 0, false or empty; device name
    // "ruk-sim"; frequency 60; display information "sim display"; so a fresh device reads
    // as ready. Requests: a set of a property a device does not take (1, 6, 7, 8, 12)
    // answers status 2; a get of 1, 6 or 12 answers status 2 without a value; an enumerate
    // of another property than 10 answers status 2 with no entries.
    // notify: push it to every paired session now (see push_notification).
    void set_property(const prp_property_t& value, bool notify = false);
    prp_property_t property(prp_property_enum_t id) const;
    void set_display_area(const prp_display_area_t& area, bool notify = false);
    void set_calibration_id(uint32_t id, bool notify = false);
    void set_device_paused(bool paused, bool notify = false);
    void set_calibration_active(bool active, bool notify = false);
    void set_device_name(const std::string& name);
    // Entries of the enumerate-property answer (property 10). Default {30, 60, 90}.
    void set_frequencies(const std::vector<float>& values);
    // A set-property request that changes a value pushes a notification of it to every
    // paired session (default true), as a device does.
    void set_notify_on_set(bool notify);
    // Only sessions that started notifications of a property get its notifications
    // (default false: every paired session gets every notification).
    void set_require_notification_start(bool require);

    // ---- Scripted state
    // Start of an active stream answers status 4, stop of an inactive one 5 (default true);
    // the same for notifications and custom streams.
    void set_strict_subscriptions(bool strict);
    // Whether any session (or the given one) has the stream / notification / custom stream on.
    bool stream_active(prp_stream_enum_t stream, int session = kAllSessions) const;
    bool notification_active(prp_property_enum_t property, int session = kAllSessions) const;
    bool custom_stream_active(uint32_t identifier, int session = kAllSessions) const;
    Calibration calibration() const;
    void set_calibration_data(const std::vector<uint8_t>& data);  // what retrieve answers
    void set_diagnostic_images(const std::vector<DiagnosticImage>& images);
    // Device clock of the time-sync answer and of periodic samples: the monotonic clock in
    // microseconds plus this offset (default 0), or a fixed value once set_device_time ran.
    void set_device_time_offset(int64_t offset_us);
    void set_device_time(int64_t fixed_us);
    int64_t device_time_us() const;
    // Custom command `identifier` answers {identifier, bytes}; without an entry the request's
    // own id and bytes are echoed.
    void set_custom_command_answer(uint32_t identifier, const std::vector<uint8_t>& bytes);

    // ---- Pushing on subscription connections
    // Sends one stream message to the session(s) whose stream is active (every paired one
    // when `only_subscribed` is false). Byte vectors of the record are copied during the
    // call. Returns how many sessions got it.
    int push_sample(const prp_stream_message_t& sample, int session = kAllSessions,
                    bool only_subscribed = true);
    // Sends one property notification (any property id; 2, 5, 7, 8, 10, 11 are the ones a
    // receiver reads). Returns how many sessions got it.
    int push_notification(const prp_property_t& value, int session = kAllSessions);
    // Periodic stream at `hz` (0 stops it) to every session that has the stream active:
    // the template sample with the device time as its timestamp. Defaults exist for every
    // stream (non-zero, valid values).
    void set_stream_rate(prp_stream_enum_t stream, double hz);
    // Byte vectors of a template (custom, image collection) are not kept: sent empty.
    void set_stream_template(const prp_stream_message_t& sample);
    prp_stream_message_t stream_template(prp_stream_enum_t stream) const;
    // The last sample of the stream actually written (periodic or pushed) and how many.
    bool last_sample(prp_stream_enum_t stream, prp_stream_message_t* out) const;
    uint64_t sample_count(prp_stream_enum_t stream) const;
    // Periodic notification of the property's current value at `hz` (0 stops it).
    void set_notification_rate(prp_property_enum_t property, double hz);
    // Raw bytes on a session's subscription connection (first paired session for -1).
    bool push_raw(const std::vector<uint8_t>& bytes, int session = kAllSessions);

    // ---- Fault injection
    void add_fault(const Fault& fault);
    void clear_faults();
    size_t pending_faults() const;

    // ---- Observation
    std::vector<Request> requests() const;
    size_t request_count() const;
    void clear_requests();
    // Waits until at least `count` requests are logged; false after the time-out.
    bool wait_for_requests(size_t count, int timeout_ms) const;
    // Waits for a logged request of that kind and member (member 0: any); when found and
    // `out` is given, the first such request is copied there.
    bool wait_for_request(uint32_t kind, uint32_t member, int timeout_ms,
                          Request* out = nullptr) const;
    // Waits until this many sessions are paired through CONNECT.
    bool wait_for_paired_sessions(int count, int timeout_ms) const;
    // Waits until the stream is active in some session (or inactive, active == false).
    bool wait_for_stream(prp_stream_enum_t stream, bool active, int timeout_ms) const;
    ServiceStats stats() const;
    // Session ids (command connections) open now, in id order.
    std::vector<int> sessions() const;
    // Transport and simulator log lines, oldest first (bounded).
    std::vector<std::string> log_lines() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// ---- Frame helpers, shared with the tests and the executable (the simulator's own code)
// A whole frame around a finished flatbuffer.
std::vector<uint8_t> make_frame(const uint8_t* flatbuffer, size_t size);
// Frames of the simulator's writers, for cross-checks against other readers.
std::vector<uint8_t> write_stream_frame(uint32_t transaction_id, const prp_stream_message_t& s);
std::vector<uint8_t> write_notification_frame(uint32_t transaction_id, const prp_property_t& p);
std::vector<uint8_t> write_status_frame(uint32_t transaction_id, uint32_t status);
std::vector<uint8_t> write_property_status_frame(uint32_t transaction_id, uint32_t status,
                                                 uint32_t property);
std::vector<uint8_t> write_get_property_response_frame(uint32_t transaction_id, uint32_t status,
                                                       const prp_property_t& p);
std::vector<uint8_t> write_enumerate_response_frame(uint32_t transaction_id, uint32_t status,
                                                    const std::vector<float>& frequencies);
// A command response; the record's member by `response.command`.
std::vector<uint8_t> write_command_response_frame(uint32_t transaction_id,
                                                  const prp_command_response_t& response);
// Reads one request frame (header included) into *out; false for a frame that is not
// whole and valid (bad magic, check word, size or verification).
bool read_request_frame(const uint8_t* frame, size_t size, Request* out);

// ---- Control client of the prp_device_sim executable (a local stream socket at a file
// path, one text line per command, one answer line "ok ..." or "error ..."). The commands
// are listed at the top of prp_device_sim.cpp. CMake: the executable's path is
// ${ZELVO_PRP_DEVICE_SIM} (or $<TARGET_FILE:prp_device_sim>).
class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    // Retries until the executable listens or the time-out passes.
    bool connect(const std::string& path, int timeout_ms);
    // Sends one line and returns the answer line without its newline ("" on failure).
    std::string command(const std::string& line, int timeout_ms = 5000);
    void close();

private:
    int fd_ = -1;
    std::string pending_;
};

// The prp_device_sim executable as a child process with its control channel, for tests
// of other processes (the engine with the ruk module). The control socket lives in a
// fresh directory under /tmp, removed with the object.
class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();  // stop()
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts `executable` --name `name` --control <socket> plus `args`, waits for its ready
    // line and connects the control client. false (and nothing left running) on failure.
    bool start(const std::string& executable, const std::string& name,
               const std::vector<std::string>& args = {}, int timeout_ms = 10000);
    // One control line; "" when the process is not there or does not answer.
    std::string command(const std::string& line, int timeout_ms = 5000);
    // SIGTERM, then SIGKILL after `timeout_ms`; returns the exit status (-1 when killed or
    // not running).
    int stop(int timeout_ms = 5000);
    pid_t pid() const { return pid_; }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string url_;
    ControlClient control_;
};

}  // namespace zelvo_sim_prp

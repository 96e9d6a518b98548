// Simulated ruk device service: the service thread, sessions, answers, pushes and faults.
//
// Threads and locks: the service thread owns the transport server and the wake signal.
// `mu` guards every piece of state and every use of the server; the service thread holds
// it while it processes the server (answers are sent from inside the server callback) and
// while it runs timers; public calls hold it while they send. `log_mu` guards only the log
// lines, because the transport logs from inside calls made under `mu`. Waiters sleep on
// `cv` with `mu`. Nothing calls back into the test.
#include "prp_sim.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "prp_sim_internal.h"
#include "transport/transport_server.h"

namespace zelvo_sim_prp {

namespace {

// Passed to the server as its client limit and used to size its storage block, so both always
// follow this one number.
constexpr int kMaxClients = 32;
// handle_request() clears the raw frame of a larger request before logging it; the decoded fields
// stay.
constexpr size_t kMaxLoggedFrame = 1024 * 1024;
// Microseconds, so 5 seconds. The send runs with `mu` held, so this also bounds how long one peer
// that does not read can hold up the simulator for one answer.
constexpr long kAnswerSendTimeoutUs = 5000000;
// Also microseconds, so 2 seconds for each receiving session. Small periodic samples use a
// time-out of 0 instead, see run_timers().
constexpr long kPushSendTimeoutUs = 2000000;
// Connections buffer at most this much of an unfinished frame before it is a protocol error.
constexpr size_t kMaxBuffered = kMaxReceivedFrame + 12;

// Microseconds on the monotonic clock, the base of every due time here, so changes of the wall
// clock do not move timers. For example 12 s and 345678901 ns give 12345678. The cast comes before
// the multiplication so that the product is 64 bits wide.
int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Cuts the text to fit and always writes the terminator: with a capacity of 4, "ruk-sim" becomes
// "ruk". The capacity must be at least 1, because `capacity - 1` would wrap at 0. Bytes behind the
// terminator keep their old contents.
void copy_text(char* out, size_t capacity, const std::string& text) {
    size_t n = std::min(text.size(), capacity - 1);
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Limits only the automatic notification that follows an accepted set request. set_property(),
// push_notification() and the periodic rates call notify() directly and are not filtered by this
// list.
bool notifiable(uint32_t p) {
    return p == PRP_PROPERTY_DISPLAY_AREA || p == PRP_PROPERTY_DEVICE_PAUSED ||
           p == PRP_PROPERTY_CALIBRATION_ID || p == PRP_PROPERTY_CALIBRATION_ACTIVE ||
           p == PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY || p == PRP_PROPERTY_LENS_CONFIGURATION;
}
// What a client may change with a set request; other ids get status 2. The test itself can change
// every id from 1 to 12 through set_property().
bool settable(uint32_t p) {
    return p == PRP_PROPERTY_DISPLAY_AREA || p == PRP_PROPERTY_POWER_SAVE_ACTIVE ||
           p == PRP_PROPERTY_REMOTE_WAKE_ACTIVE || p == PRP_PROPERTY_DEVICE_PAUSED ||
           p == PRP_PROPERTY_DEVICE_NAME || p == PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY ||
           p == PRP_PROPERTY_LENS_CONFIGURATION;
}
// The settable properties plus two that a client can read but not write: the calibration id and
// the calibration-active flag.
bool gettable(uint32_t p) {
    return settable(p) || p == PRP_PROPERTY_CALIBRATION_ID || p == PRP_PROPERTY_CALIBRATION_ACTIVE;
}

// Compares the whole value union byte by byte, so bytes that the property does not use count too,
// and 0.0f differs from -0.0f. The result decides whether a set request causes a notification.
bool same_value(const prp_property_t& a, const prp_property_t& b) {
    return a.id == b.id && memcmp(&a.value, &b.value, sizeof a.value) == 0;
}

// Builds a recognisable fixed sample for a stream. Each stream fills its own union member and
// everything else stays zero, including data pointers and sizes. The timestamp is left at 0
// because set_timestamp() fills it in just before a sample goes out.
prp_stream_message_t default_template(uint32_t stream) {
    prp_stream_message_t m;
    memset(&m, 0, sizeof m);
    m.stream = static_cast<prp_stream_enum_t>(stream);
    switch (stream) {
        case PRP_STREAM_CUSTOM:
            m.sample.custom.identifier = 7;
            break;
        case PRP_STREAM_HEADPOSE: {
            prp_stream_headpose_t& h = m.sample.headpose;
            h.position_valid = true;
            h.position = {12.5f, -4.25f, 620.0f};
            h.rotation_valid_x = h.rotation_valid_y = h.rotation_valid_z = true;
            h.rotation = {0.125f, -0.25f, 0.0625f};
            break;
        }
        case PRP_STREAM_GAZE_POINT:
            m.sample.gaze_point.valid = true;
            m.sample.gaze_point.x = 0.25f;
            m.sample.gaze_point.y = 0.75f;
            break;
        case PRP_STREAM_GAZE_ORIGIN:
        case PRP_STREAM_EYE_POSITION_NORMALIZED:
        // These three streams share one record layout, so all of them are written through
        // `gaze_origin`; set_timestamp() relies on the same sharing.
        case PRP_STREAM_USER_POSITION_GUIDE: {
            prp_stream_point_pair_t& p = m.sample.gaze_origin;
            p.first_valid = p.second_valid = true;
            p.first = {-31.0f, 2.5f, 600.0f};
            p.second = {31.0f, 2.0f, 601.0f};
            break;
        }
        // The two eyes get different numbers so that a mix-up shows in a test: the first has
        // vector_1.x = -30, value_3 = 3.5 and vector_5.x = 0.25, the second has 30, 4.5 and 0.75.
        case PRP_STREAM_WEARABLE: {
            prp_stream_wearable_t& w = m.sample.wearable;
            w.first_value = 3;
            w.second_value = 4;
            prp_wearable_eye_t* eyes[2] = {&w.first_eye, &w.second_eye};
            for (int i = 0; i < 2; ++i) {
                prp_wearable_eye_t& e = *eyes[i];
                const float s = i == 0 ? -1.0f : 1.0f;
                e.valid_1 = e.valid_2 = e.valid_3 = e.valid_4 = e.valid_5 = true;
                e.vector_1 = {s * 30.0f, 1.5f, 10.0f};
                e.vector_2 = {s * 0.1f, -0.05f, 0.99f};
                e.value_3 = 3.5f + i;
                e.value_4 = 0.5f + i;
                e.vector_5 = {0.25f + i * 0.5f, 0.5f};
            }
            w.first_extra_valid = w.second_extra_valid = true;
            w.first_extra = {1.0f, 2.0f, 3.0f};
            w.second_extra = {0.0f, 0.0f, 1.0f};
            break;
        }
        case PRP_STREAM_PRESENCE:
            m.sample.presence.presence = 2;
            break;
        // Vectors 1, 1b and 2 each differ between the eyes in one component, x, y and z in turn:
        // vector_1.x is 1 for the first eye and 2 for the second, vector_1b.y is 5 and 6,
        // vector_2.z is 9 and 10. The remaining values are the same for both.
        case PRP_STREAM_ADVANCED_GAZE: {
            prp_advanced_gaze_eye_t* eyes[2] = {&m.sample.advanced_gaze.first_eye,
                                                &m.sample.advanced_gaze.second_eye};
            for (int i = 0; i < 2; ++i) {
                prp_advanced_gaze_eye_t& e = *eyes[i];
                e.valid_1 = e.valid_2 = e.valid_3 = e.valid_4 = true;
                e.vector_1 = {1.0f + i, 2.0f, 3.0f};
                e.vector_1b = {4.0f, 5.0f + i, 6.0f};
                e.vector_2 = {7.0f, 8.0f, 9.0f + i};
                e.vector_2b = {0.5f, 0.25f};
                e.vector_3 = {-1.0f, -2.0f, -3.0f};
                e.value_4 = 2.5f;
            }
            break;
        }
        // One entry in each list and the numbers 1 to 6 in the fixed array. No byte data is
        // attached: the pointer and size stay zero from the memset.
        case PRP_STREAM_IMAGE_COLLECTION: {
            prp_stream_image_collection_t& ic = m.sample.image_collection;
            for (int k = 0; k < 6; ++k) ic.values_1_to_6[k] = k + 1;
            ic.list_a_count = 1;
            ic.list_a[0].value_0 = 5;
            ic.list_a[0].value_1 = 1.5f;
            ic.list_b_count = 1;
            ic.list_b[0].value_3 = 2.5f;
            break;
        }
        // Both low-frequency head streams use the same record layout, so one union member serves
        // the two.
        case PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION:
        case PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION:
            m.sample.low_frequency_head_position.valid = true;
            m.sample.low_frequency_head_position.value = {5.0f, 6.0f, 7.0f};
            break;
        case PRP_STREAM_MULTIPLE_FACES_POSITION:
            m.sample.multiple_faces_position.face_count = 2;
            m.sample.multiple_faces_position.faces[0] = {-100.0f, 0.0f, 700.0f};
            m.sample.multiple_faces_position.faces[1] = {100.0f, 10.0f, 800.0f};
            break;
        // Stream 0 and unknown numbers keep an all-zero sample with just the stream field set.
        // Slot 0 of `templates` is made this way and is what stream_template() returns for a
        // stream out of range.
        default:
            break;
    }
    return m;
}

// Every sample record starts with its timestamp, except the custom one, which has none.
void set_timestamp(prp_stream_message_t* m, int64_t ts) {
    // The stream field selects the union member, so it must be right before this is called;
    // writing through another member could hit a different field. A sample with an unknown stream
    // is left as it is.
    switch (m->stream) {
        case PRP_STREAM_CUSTOM:
            break;
        case PRP_STREAM_HEADPOSE:
            m->sample.headpose.timestamp = ts;
            break;
        case PRP_STREAM_GAZE_POINT:
            m->sample.gaze_point.timestamp = ts;
            break;
        case PRP_STREAM_GAZE_ORIGIN:
        case PRP_STREAM_EYE_POSITION_NORMALIZED:
        case PRP_STREAM_USER_POSITION_GUIDE:
            m->sample.gaze_origin.timestamp = ts;
            break;
        case PRP_STREAM_WEARABLE:
            m->sample.wearable.timestamp = ts;
            break;
        case PRP_STREAM_PRESENCE:
            m->sample.presence.timestamp = ts;
            break;
        case PRP_STREAM_ADVANCED_GAZE:
            m->sample.advanced_gaze.timestamp = ts;
            break;
        case PRP_STREAM_IMAGE_COLLECTION:
            m->sample.image_collection.timestamp = ts;
            break;
        case PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION:
        case PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION:
            m->sample.low_frequency_head_position.timestamp = ts;
            break;
        case PRP_STREAM_MULTIPLE_FACES_POSITION:
            m->sample.multiple_faces_position.timestamp = ts;
            break;
        default:
            break;
    }
}

// One transport client, of either mode. Command connections also own a Session under the same
// client id; subscription connections are only referred to by the session that claimed them.
struct Connection {
    // The transport mode reported when the client connected; it decides whether incoming bytes are
    // parsed and whether a connect request may claim this connection.
    int mode = 0;
    int pid = 0;
    uint64_t uid = 0;  // tells a reused slot from the connection a timed send was made for
    // Received bytes that do not yet form a complete frame. Filled for command connections only.
    std::vector<uint8_t> rx;
};

// State of one client as the service sees it. It is created when a command connection arrives,
// gains its push channel when a connect request names a subscription connection, and ends with the
// command connection.
struct Session {
    int sub = -1;  // paired subscription connection
    // Streams the client has started; periodic samples go only to sessions listed here for that
    // stream.
    std::set<uint32_t> streams;
    // Properties the client has started notifications for. The set is always kept, but it filters
    // deliveries only while `require_notification_start` is on.
    std::set<uint32_t> notifications;
    // Recorded for the strict checks and for custom_stream_active(); sending does not look at it.
    std::set<uint32_t> custom_streams;
    std::vector<uint8_t> late;  // held answers, sent in front of the next answer
};

// Bytes to go out later, from a delayed answer or the second part of a split one. Client ids can
// be used again, so `uid` has to match too before anything is sent.
struct TimedSend {
    int64_t due_us;
    int client;
    uint64_t uid;
    std::vector<uint8_t> bytes;
};

// Timer of one stream or one property. A rate of 0 means off; `next_us` is the monotonic time at
// which the next push is due.
struct Periodic {
    double hz = 0;
    int64_t next_us = 0;
};

}  // namespace

// Methods here that touch the state expect the caller to hold `mu`; loop() takes it itself. The
// mutex is not recursive, so none of them may call a public DeviceSim method. Settings, faults,
// counters and the request log outlive a stop or a restart fault, while connections, sessions and
// timed sends do not.
struct DeviceSim::Impl {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable std::mutex log_mu;
    std::deque<std::string> log;

    // Service thread and transport objects (present while running).
    std::thread thread;
    // Atomic because loop() also reads it at points where it does not hold `mu`.
    std::atomic<bool> quit{false};
    // True from a successful start() until stop() has finished, including the time a restart fault
    // keeps the server down.
    bool running = false;
    // Kept after stop() so that restart() can listen under the same name; listen() builds the URL
    // from it.
    std::string name;
    // Storage for the wake signal, which must stay in place while `signal` is in use; it is a
    // member so that it lives as long as the Impl.
    alignas(8) uint8_t signal_memory[TRANSPORT_SIGNAL_STORAGE_SIZE];
    transport_signal_t* signal = nullptr;
    // Storage for the server, allocated at the first listen() and used again by later ones. Words
    // of 64 bits give it 8-byte alignment.
    std::unique_ptr<uint64_t[]> server_memory;
    transport_server_t* server = nullptr;  // null while a restart fault keeps it down
    int64_t relisten_at_us = -1;           // restart fault: listen again at this time
    bool restart_requested = false;        // restart fault seen inside the server callback
    // Delay of the pending restart fault, set together with `restart_requested` and read by loop()
    // when it takes the server down.
    int restart_delay_ms = 0;

    // Connections and sessions, by server-side client id.
    std::map<int, Connection> connections;
    // Keyed by the client id of the command connection. That id is also the session number used by
    // the public methods.
    std::map<int, Session> sessions;
    // Not reset when the server closes, so a uid is not given out twice, even across restarts.
    uint64_t next_uid = 1;
    std::vector<TimedSend> timed;

    // Device state.
    prp_property_t props[13];
    prp_connect_response_t connect;
    // Set once a test has chosen the serial or the whole connect answer; start() then no longer
    // derives the serial from the service name.
    bool serial_set = false;
    std::vector<float> frequencies{30.0f, 60.0f, 90.0f};
    bool notify_on_set = true;
    bool require_notification_start = false;
    // Makes double starts and stops of something not started fail with status 4 and 5. When off,
    // both are answered with status 0.
    bool strict = true;
    Calibration calibration;
    std::vector<DiagnosticImage> images;
    int64_t time_offset_us = 0;
    // Chooses between the two device clocks: frozen at `time_fixed_us`, or running with
    // `time_offset_us` added.
    bool time_fixed = false;
    int64_t time_fixed_us = 0;
    std::map<uint32_t, std::vector<uint8_t>> custom_answers;

    // Streams.
    prp_stream_message_t templates[14];
    // Indexed by stream number, 1 to 13; slot 0 is not used. The notification rates below are
    // indexed by property id, 1 to 12, in the same way.
    Periodic stream_rates[14];
    Periodic notification_rates[13];
    // Tells a sample that was delivered from the zeroed initial contents of `last`.
    bool have_last[14] = {};
    prp_stream_message_t last[14];
    // Counts deliveries, not pushes: one sample that reaches two sessions adds 2.
    uint64_t counts[14] = {};

    // Searched from the front, so when several faults match a request the one added first is used
    // until its count runs out.
    std::deque<Fault> faults;
    std::deque<Request> requests;
    ServiceStats stats;

    // Sets up a device that works without any configuration by the test. The order matters for the
    // properties: they are zeroed, then given their ids, and only then filled with values.
    Impl() {
        // Zeroing everything also defines the unused bytes of each value, which same_value()
        // compares.
        memset(props, 0, sizeof props);
        // Each slot carries its own id, so a copy of a slot can be sent, or passed to
        // set_property(), without further set-up.
        for (int i = 0; i <= 12; ++i) props[i].id = static_cast<prp_property_enum_t>(i);
        // Three corners of an area 500 wide and 300 high, centred on the origin; the fourth corner
        // follows from them.
        props[PRP_PROPERTY_DISPLAY_AREA].value.display_area = {
            {-250.0f, 150.0f, 0.0f}, {250.0f, 150.0f, 0.0f}, {-250.0f, -150.0f, 0.0f}};
        props[PRP_PROPERTY_CALIBRATION_ID].value.number = 1;
        copy_text(props[PRP_PROPERTY_DEVICE_NAME].value.text, PRP_STRING_SIZE, "ruk-sim");
        props[PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY].value.real = 60.0f;
        copy_text(props[PRP_PROPERTY_DISPLAY_INFO].value.display_info.name, PRP_STRING_SIZE,
                  "sim display");

        memset(&connect, 0, sizeof connect);
        copy_text(connect.text, PRP_STRING_SIZE, "ruk simulated device service");
        connect.flag = true;
        for (uint32_t p = 1; p <= 12; ++p)
            connect.property_lists[0].values[connect.property_lists[0].count++] = (int32_t)p;
        for (uint32_t s = 1; s <= 13; ++s)
            connect.streams.values[connect.streams.count++] = (int32_t)s;
        // The connect answer lists commands 1 to 22 without 19 and 20, which makes 20 entries.
        for (uint32_t c = 1; c <= 22; ++c)
            if (c != 19 && c != 20) connect.commands.values[connect.commands.count++] = (int32_t)c;
        copy_text(connect.device_info[1], PRP_STRING_SIZE, "ruk-sim");
        copy_text(connect.device_info[2], PRP_STRING_SIZE, "sim");
        copy_text(connect.device_info[3], PRP_STRING_SIZE, "1.0.0");

        for (uint32_t s = 0; s <= 13; ++s) templates[s] = default_template(s);
        memset(last, 0, sizeof last);
        // A short blob with a zero byte inside, so a client that treats calibration data as a C
        // string would lose the end of it. An accepted apply request or set_calibration_data()
        // replaces it.
        calibration.retrieve_data = {'C', 'A', 'L', 0, 1, 2, 3};
    }

    // Takes only `log_mu`, so it works with or without `mu` held. The oldest lines fall out once
    // the log exceeds kMaxLogLines.
    void add_log(const std::string& line) {
        std::lock_guard<std::mutex> lock(log_mu);
        log.push_back(line);
        while (log.size() > kMaxLogLines) log.pop_front();
    }

    // Callback for the transport, with the Impl as its user pointer. It can run inside a transport
    // call made under `mu`, so it must not lock `mu`. A null text is logged as an empty one.
    static void transport_log(void* user, transport_log_level_t, const char* text) {
        static_cast<Impl*>(user)->add_log(std::string("transport: ") + (text ? text : ""));
    }

    // With an offset of 5000000 the device clock runs 5 seconds ahead of the monotonic clock; a
    // fixed time ignores both the clock and the offset. Needs `mu`.
    int64_t device_time() const {
        return time_fixed ? time_fixed_us : monotonic_us() + time_offset_us;
    }

    // ---- Sending (mu held) ---------------------------------------------------------
    bool send(int client, const std::vector<uint8_t>& bytes, long timeout_us) {
        // Three cases count as not sent without reaching the transport: the server is down, there
        // are no bytes, or the client is already gone. Callers can therefore pass an empty split
        // part or an id that has just been dropped.
        if (!server || bytes.empty() || connections.find(client) == connections.end()) return false;
        return transport_server_send(server, bytes.data(), bytes.size(), client, timeout_us) ==
               TRANSPORT_ERROR_NO_ERROR;
    }

    // Answer bytes go out behind any held late answer of the session.
    void send_answer(int session, std::vector<uint8_t> bytes) {
        // The late bytes are moved out and cleared first, so they go out once. With 20 late bytes
        // and an answer of 30, the client gets a single send of 50 bytes with the late answer in
        // front. Timed sends do not pass through here, so they leave late bytes held.
        auto it = sessions.find(session);
        if (it != sessions.end() && !it->second.late.empty()) {
            std::vector<uint8_t> joined = std::move(it->second.late);
            it->second.late.clear();
            joined.insert(joined.end(), bytes.begin(), bytes.end());
            bytes = std::move(joined);
        }
        send(session, bytes, kAnswerSendTimeoutUs);
    }

    // Queues bytes for run_timers(). Answers to later requests are sent directly and can overtake
    // a queued one.
    void schedule(int client, std::vector<uint8_t> bytes, int delay_ms) {
        auto it = connections.find(client);
        if (it == connections.end()) return;
        // The uid of the present connection is stored, so the bytes are dropped if that connection
        // closes before they are due. For a delay of 20 ms the due time is now plus 20000
        // microseconds.
        timed.push_back(TimedSend{monotonic_us() + (int64_t)delay_ms * 1000, client, it->second.uid,
                                  std::move(bytes)});
        // Makes the next wait end at once, so the loop works out its sleep again with the new due
        // time included.
        if (signal) transport_signal_raise(signal);
    }

    // Removes the simulator's own records of a client without touching the transport. Losing a
    // command connection ends its session; its subscription connection stays open and can be
    // claimed by another session.
    void forget_connection(int client) {
        connections.erase(client);
        sessions.erase(client);
        // A session whose subscription connection closed stays alive but counts as unpaired, and
        // pushes skip it until a new connect request pairs it again.
        for (auto& s : sessions)
            if (s.second.sub == client) s.second.sub = -1;
        cv.notify_all();
    }

    // Closes a client and forgets it. The check on `connections` means the transport is asked to
    // disconnect only ids still on record, so a second call for the same id does no more than wake
    // the waiters. References to the connection or its session are invalid afterwards.
    void drop_client(int client) {
        if (server && connections.count(client)) transport_server_disconnect_client(server, client);
        forget_connection(client);
    }

    // By default every paired session gets every notification; once a start is required, only
    // sessions that asked for this property do.
    bool session_wants_notification(const Session& s, uint32_t property) const {
        return !require_notification_start || s.notifications.count(property) != 0;
    }

    // Sends one property value to every matching session that has a subscription connection and
    // returns how many sends succeeded. The frame is built once and shared by all receivers. The
    // value is sent as given; the stored property is neither read nor changed.
    int notify(const prp_property_t& value, int only_session) {
        std::vector<uint8_t> frame = write_notification_frame(0, value);
        int delivered = 0;
        for (auto& s : sessions) {
            if (only_session != kAllSessions && s.first != only_session) continue;
            if (s.second.sub < 0 || !session_wants_notification(s.second, value.id)) continue;
            if (send(s.second.sub, frame, kPushSendTimeoutUs)) ++delivered;
        }
        stats.notifications_sent += (uint64_t)delivered;
        return delivered;
    }

    // Records a sample that reached at least one session, as last_sample() and sample_count()
    // report it. A sample nobody received leaves no trace, and the range check keeps a stream
    // number the caller made up from indexing outside the arrays.
    void note_sample(const prp_stream_message_t& sample, int delivered) {
        if (delivered <= 0 || sample.stream < 1 || sample.stream > 13) return;
        last[sample.stream] = sample;
        // Byte vectors of a pushed record belong to the caller; the copy keeps no pointer.
        if (sample.stream == PRP_STREAM_CUSTOM) last[sample.stream].sample.custom.data = nullptr;
        // Same reason as for the custom record above: the caller may free the bytes as soon as the
        // push returns.
        if (sample.stream == PRP_STREAM_IMAGE_COLLECTION)
            last[sample.stream].sample.image_collection.data = nullptr;
        have_last[sample.stream] = true;
        counts[sample.stream] += (uint64_t)delivered;
        stats.samples_sent += (uint64_t)delivered;
        cv.notify_all();
    }

    // ---- Requests (mu held, on the service thread) -----------------------------------
    const Fault* take_fault(const Request& r, Fault* out) {
        // Returns the first fault that fits the request by kind and member, where member 0 fits
        // any, or null if none does. The fault is copied to `out` because its entry may be erased
        // on the next step.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!it->match_any_kind && it->kind != r.kind) continue;
            if (it->member != 0 && it->member != r.member) continue;
            *out = *it;
            // A count of 2 serves two requests and then disappears. A negative count is never
            // decremented, so that fault stays until clear_faults().
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return out;
        }
        return nullptr;
    }

    // Status of a start or stop: 2 for an identifier out of range, 4 and 5 (strict mode)
    // for starting what runs and stopping what does not.
    void check_subscription(std::set<uint32_t>* set, uint32_t value, bool start, bool valid,
                            uint32_t* status) {
        if (!valid) {
            *status = 2;
            // An identifier out of range wins over the strict checks, so stopping stream 99 gives
            // 2 and not 5.
            return;
        }
        // Only reports; the caller changes the set later, once the final status is known. If
        // nothing is wrong, `*status` keeps the 0 it came in with.
        const bool active = set->count(value) != 0;
        if (strict && start && active) *status = 4;
        if (strict && !start && !active) *status = 5;
    }

    // The normal answer to a request. State changes happen only when `apply` is set and
    // the answer carries status 0 (a device that refused did nothing).
    std::vector<uint8_t> answer(int session_id, const Request& r, bool apply, int status_override) {
        // Stays null if the session is no longer on record; subscription commands then skip both
        // the checks and the changes.
        Session* session = nullptr;
        auto sit = sessions.find(session_id);
        if (sit != sessions.end()) session = &sit->second;
        uint32_t status = 0;
        // Replaces the computed status with that of the fault, where -1 means no override. It has
        // to run before a state change is decided, so that a forced error also keeps the state as
        // it was. Calling it repeatedly gives the same result.
        auto final_status = [&]() {
            if (status_override >= 0) status = (uint32_t)status_override;
            return status;
        };
        if (!r.readable)
            return write_status_frame(r.transaction_id,
                                      status_override >= 0 ? (uint32_t)status_override : 1);

        // Set requests name their property in `member`, get and enumerate requests in `property`.
        if (r.kind == PRP_MESSAGE_SET_PROPERTY) {
            if (!settable(r.member)) status = 2;
            final_status();
            if (apply && status == 0) {
                // Compared before the store, since afterwards the two would always be equal. The
                // notification is sent from here, so it leaves before the set answer does, and it
                // also goes to the session that made the change.
                const bool changed = !same_value(props[r.member], r.value);
                props[r.member] = r.value;
                if (changed && notify_on_set && notifiable(r.member)) notify(r.value, kAllSessions);
            }
            return write_property_status_frame(r.transaction_id, status, r.member);
        }
        // A property that cannot be read is answered with status 2 and a zeroed value. A status
        // forced by a fault does not blank the value passed to the writer.
        if (r.kind == PRP_MESSAGE_GET_PROPERTY) {
            prp_property_t value;
            memset(&value, 0, sizeof value);
            if (gettable(r.property))
                value = props[r.property];
            else
                status = 2;
            return write_get_property_response_frame(r.transaction_id, final_status(), value);
        }
        // The output frequency is the one property with a list of choices; others get status 2 and
        // an empty list.
        if (r.kind == PRP_MESSAGE_ENUMERATE_PROPERTY) {
            if (r.property != PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY) status = 2;
            final_status();
            return write_enumerate_response_frame(
                r.transaction_id, status,
                r.property == PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY ? frequencies
                                                                          : std::vector<float>());
        }
        // A kind that is no known request gets a plain status frame with status 1, even when a
        // fault asks for another status.
        if (r.kind != PRP_MESSAGE_COMMAND_REQUEST) return write_status_frame(r.transaction_id, 1);

        prp_command_response_t* resp = new prp_command_response_t;
        std::unique_ptr<prp_command_response_t> owner(resp);
        // `new` leaves the struct uninitialised, so without this, fields that a command does not
        // set could carry leftover heap bytes into the frame.
        memset(resp, 0, sizeof *resp);
        resp->command = static_cast<prp_request_enum_t>(r.member);
        const bool ok_apply = apply;
        switch (r.member) {
            // Pairs the session with the subscription connection whose client id the request
            // carries. That connection must exist, have the subscription mode and not belong to
            // another session; naming the session's own one again is accepted. A refused connect
            // still carries the full connect data.
            case PRP_REQUEST_CONNECT: {
                resp->response.connect = connect;
                auto c = connections.find(r.client_id);
                bool pairable =
                    c != connections.end() && c->second.mode == TRANSPORT_MODE_PRP_SUBSCRIPTION;
                if (pairable)
                    for (auto& s : sessions)
                        if (s.first != session_id && s.second.sub == r.client_id) pairable = false;
                if (!pairable) status = kUnpairedConnectStatus;
                if (ok_apply && final_status() == 0 && session) {
                    session->sub = r.client_id;
                    stats.connects++;
                    // Wakes wait_for_paired_sessions().
                    cv.notify_all();
                }
                break;
            }
            // Without a registered answer the request's own data is echoed back. The payload is
            // raw bytes, so the frame is written here and `resp` is not used.
            case PRP_REQUEST_CUSTOM_COMMAND: {
                auto a = custom_answers.find(r.identifier);
                const std::vector<uint8_t>& bytes = a != custom_answers.end() ? a->second : r.data;
                return write_command_response_bytes(r.transaction_id, final_status(), r.member,
                                                    bytes, r.identifier);
            }
            case PRP_REQUEST_SUBSCRIPTION_START:
            case PRP_REQUEST_SUBSCRIPTION_STOP: {
                // The stream number is repeated in the answer even if it is out of range.
                resp->response.stream = static_cast<prp_stream_enum_t>(r.stream);
                const bool start = r.member == PRP_REQUEST_SUBSCRIPTION_START;
                if (session)
                    check_subscription(&session->streams, r.stream, start,
                                       r.stream >= 1 && r.stream <= 13, &status);
                // The status is settled first: a fault with status 3 on a start leaves the stream
                // off, so stream_active() agrees with what the client was told.
                if (ok_apply && final_status() == 0 && session) {
                    if (start)
                        session->streams.insert(r.stream);
                    else
                        session->streams.erase(r.stream);
                    // Wakes wait_for_stream(), which watches exactly these sets.
                    cv.notify_all();
                }
                break;
            }
            // Works like the stream commands but with property ids 1 to 12. No wait method looks
            // at this set, so nobody is woken.
            case PRP_REQUEST_NOTIFICATION_START:
            case PRP_REQUEST_NOTIFICATION_STOP: {
                resp->response.property = static_cast<prp_property_enum_t>(r.property);
                const bool start = r.member == PRP_REQUEST_NOTIFICATION_START;
                if (session)
                    check_subscription(&session->notifications, r.property, start,
                                       r.property >= 1 && r.property <= 12, &status);
                if (ok_apply && final_status() == 0 && session) {
                    if (start)
                        session->notifications.insert(r.property);
                    else
                        session->notifications.erase(r.property);
                }
                break;
            }
            // Each identifier is accepted, because custom streams have no fixed range; only the
            // strict checks can fail here.
            case PRP_REQUEST_CUSTOM_STREAM_START:
            case PRP_REQUEST_CUSTOM_STREAM_STOP: {
                resp->response.identifier = r.identifier;
                const bool start = r.member == PRP_REQUEST_CUSTOM_STREAM_START;
                if (session)
                    check_subscription(&session->custom_streams, r.identifier, start, true,
                                       &status);
                if (ok_apply && final_status() == 0 && session) {
                    if (start)
                        session->custom_streams.insert(r.identifier);
                    else
                        session->custom_streams.erase(r.identifier);
                }
                break;
            }
            // Sets the calibration record and the readable property together so that both tell the
            // same story. No notification goes out, and points collected earlier are kept until a
            // clear. Starting twice is accepted even in strict mode.
            case PRP_REQUEST_CALIBRATION_START:
                if (ok_apply && final_status() == 0) {
                    calibration.started = true;
                    calibration.eye_selection = r.eye_selection;
                    props[PRP_PROPERTY_CALIBRATION_ACTIVE].value.flag = true;
                }
                break;
            // Ends the calibration but keeps the collected points and the counters for the test to
            // look at.
            case PRP_REQUEST_CALIBRATION_STOP:
                if (ok_apply && final_status() == 0) {
                    calibration.started = false;
                    props[PRP_PROPERTY_CALIBRATION_ACTIVE].value.flag = false;
                }
                break;
            case PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D:
                if (ok_apply && final_status() == 0) calibration.points_2d.push_back(r.point_2d);
                break;
            case PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D:
                if (ok_apply && final_status() == 0) calibration.points_3d.push_back(r.point_3d);
                break;
            // Removes every point with exactly the same coordinates. With (0.5, 0.5), (0.1, 0.9)
            // and (0.5, 0.5) stored, discarding (0.5, 0.5) leaves only (0.1, 0.9). If nothing
            // matches, the answer is still status 0.
            case PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D:
                if (ok_apply && final_status() == 0) {
                    auto& v = calibration.points_2d;
                    v.erase(std::remove_if(v.begin(), v.end(),
                                           [&](const prp_vec2_t& p) {
                                               return p.x == r.point_2d.x && p.y == r.point_2d.y;
                                           }),
                            v.end());
                }
                break;
            case PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D:
                if (ok_apply && final_status() == 0) {
                    auto& v = calibration.points_3d;
                    v.erase(std::remove_if(v.begin(), v.end(),
                                           [&](const prp_vec3_t& p) {
                                               return p.x == r.point_3d.x && p.y == r.point_3d.y &&
                                                      p.z == r.point_3d.z;
                                           }),
                            v.end());
                }
                break;
            // Empties both point lists; whether a calibration is running and which data was
            // applied stay unchanged.
            case PRP_REQUEST_CALIBRATION_CLEAR:
                if (ok_apply && final_status() == 0) {
                    calibration.points_2d.clear();
                    calibration.points_3d.clear();
                    calibration.clears++;
                }
                break;
            // Only counted: no calibration is calculated, and neither the retrievable data nor the
            // calibration id changes.
            case PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY:
                if (ok_apply && final_status() == 0) calibration.computes++;
                break;
            case PRP_REQUEST_CALIBRATION_RETRIEVE:
                return write_command_response_bytes(r.transaction_id, final_status(), r.member,
                                                    calibration.retrieve_data, 0);
            // The data is stored twice: as the record of what was applied, and as what the next
            // retrieve returns, so a client can read back what it wrote.
            case PRP_REQUEST_CALIBRATION_APPLY:
                if (ok_apply && final_status() == 0) {
                    calibration.applied_data = r.data;
                    calibration.retrieve_data = r.data;
                    calibration.applies++;
                }
                break;
            case PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE:
                return write_diagnostic_images_frame(r.transaction_id, final_status(), images);
            // The time is taken while the answer is built. If a fault delays the answer, the
            // client sees the earlier time, as with a slow connection.
            case PRP_REQUEST_TIMESYNC:
                resp->response.device_time = device_time();
                break;
            // An unknown command number gets a plain status frame instead of a command response,
            // and a forced status has no effect on it.
            default:
                return write_status_frame(r.transaction_id, 1);
        }
        // Needed here again because commands without a state change, and answers built with
        // `apply` off, have not called it yet.
        resp->status = final_status();
        return write_command_response_frame(r.transaction_id, *resp);
    }

    // An answer of another kind with the right transaction id.
    std::vector<uint8_t> wrong_kind_answer(int session_id, const Request& r, const Fault& f) {
        // Without a status in the fault the answer claims success, so only its kind is wrong.
        const uint32_t status = f.status >= 0 ? (uint32_t)f.status : 0;
        switch (f.wrong_kind) {
            case PRP_MESSAGE_PROPERTY_STATUS:
                return write_property_status_frame(r.transaction_id, status,
                                                   r.property ? r.property : r.member);
            case PRP_MESSAGE_GET_PROPERTY_RESPONSE:
                return write_get_property_response_frame(r.transaction_id, status,
                                                         props[PRP_PROPERTY_CALIBRATION_ID]);
            case PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE:
                return write_enumerate_response_frame(r.transaction_id, status, frequencies);
            // Builds a command response for a request of any kind. The member comes from the fault
            // if it names one, otherwise from the request; if that is not a command number from 1
            // to 22, a time sync answer is used. `apply` is off, so the device state stays
            // unchanged.
            case PRP_MESSAGE_COMMAND_RESPONSE: {
                Request other = r;
                other.kind = PRP_MESSAGE_COMMAND_REQUEST;
                other.readable = true;
                if (f.wrong_member != 0) other.member = f.wrong_member;
                if (other.member == 0 || other.member > 22) other.member = PRP_REQUEST_TIMESYNC;
                return answer(session_id, other, false, (int)status);
            }
            // A stream sample is normally a push with id 0; here it arrives on the command
            // connection under the id of the request.
            case PRP_MESSAGE_STREAM: {
                prp_stream_message_t s = templates[PRP_STREAM_GAZE_POINT];
                set_timestamp(&s, device_time());
                return write_stream_frame(r.transaction_id, s);
            }
            // Every other value of `wrong_kind` ends up as a plain status frame.
            default:
                return write_status_frame(r.transaction_id, status);
        }
    }

    // The answer of another member (command or property) of the request's own kind.
    std::vector<uint8_t> wrong_member_answer(int session_id, const Request& r, const Fault& f) {
        // Always 0 or more, so the answer() call at the end overrides the status it would compute
        // for the wrong member.
        const int status = f.status >= 0 ? f.status : 0;
        if (r.kind == PRP_MESSAGE_COMMAND_REQUEST && f.wrong_member == PRP_REQUEST_CUSTOM_COMMAND)
            return write_command_response_bytes(
                r.transaction_id, (uint32_t)status, PRP_REQUEST_CUSTOM_COMMAND,
                f.wrong_member_bytes.empty() ? std::vector<uint8_t>{1, 2, 3, 4}
                                             : f.wrong_member_bytes,
                1);
        if (r.kind == PRP_MESSAGE_GET_PROPERTY) {
            // Values above 12 have no slot, so slot 0 lends its value; the id below is replaced
            // either way, and the client sees the member the fault asked for.
            prp_property_t value = props[f.wrong_member <= 12 ? f.wrong_member : 0];
            value.id = static_cast<prp_property_enum_t>(f.wrong_member);
            return write_get_property_response_frame(r.transaction_id, (uint32_t)status, value);
        }
        if (r.kind == PRP_MESSAGE_SET_PROPERTY)
            return write_property_status_frame(r.transaction_id, (uint32_t)status, f.wrong_member);
        // All three fields are replaced because commands repeat different ones: stream commands
        // answer with `stream`, notification commands and enumerate requests use `property`. With
        // `apply` off no subscription is touched.
        Request other = r;
        other.member = f.wrong_member;
        other.property = f.wrong_member;
        other.stream = f.wrong_member;
        return answer(session_id, other, false, status);
    }

    // Runs once for each verified request: find a fault, log the request, then act. May drop this
    // very connection, so the caller has to look it up again. The normal path and most faults use
    // answer() with `apply` set exactly once, so the request takes effect one time.
    void handle_request(int session_id, Request r) {
        r.session = session_id;
        // Large frames stay out of the log; their payload is in `data`.
        if (r.frame.size() > kMaxLoggedFrame) r.frame.clear();
        // A local copy, because take_fault() may erase the list entry while the action below still
        // needs its fields.
        Fault fault;
        const Fault* f = take_fault(r, &fault);
        requests.push_back(r);
        while (requests.size() > kMaxLoggedRequests) requests.pop_front();
        // Waiters cannot run before the service thread releases `mu` at the end of the pass, so
        // when wait_for_request() returns, an undelayed answer has already been handed to the
        // transport.
        cv.notify_all();

        // Without a fault this is the normal answer with no status override.
        const FaultAction action = f ? f->action : FaultAction::kAnswer;
        const int status = f ? f->status : -1;
        switch (action) {
            case FaultAction::kAnswer: {
                // The state changes now even if the answer is delayed; only the bytes wait.
                std::vector<uint8_t> a = answer(session_id, r, true, status);
                if (f && f->delay_ms > 0)
                    schedule(session_id, std::move(a), f->delay_ms);
                else
                    send_answer(session_id, std::move(a));
                break;
            }
            // answer() is not called, so the request has no effect on the device either; it only
            // shows up in the request log.
            case FaultAction::kNoAnswer:
                break;
            case FaultAction::kSplit: {
                std::vector<uint8_t> a = answer(session_id, r, true, status);
                // Clamped to the answer's length. With 40 bytes and a split at 10, the client gets
                // 10 bytes now and 30 later; a split at 100 sends all 40 now and leaves an empty
                // rest, which send() ignores.
                const size_t at = std::min(f->split_at, a.size());
                std::vector<uint8_t> rest(a.begin() + (long)at, a.end());
                a.resize(at);
                send_answer(session_id, std::move(a));
                // A delay of 0 still gives two separate sends, the second one from run_timers() in
                // the same pass.
                schedule(session_id, std::move(rest), std::max(f->delay_ms, 0));
                break;
            }
            // Sends an answer for another transaction in front of the right one, in one send.
            // Unless the fault names an id, 1000 is added: request 5 is preceded by an answer to
            // 1005.
            case FaultAction::kOtherIdFirst: {
                Request other = r;
                other.transaction_id =
                    f->other_transaction_id ? f->other_transaction_id : r.transaction_id + 1000;
                // Built first and without `apply`, so both answers see the same state. The other
                // way round, a strict stream start would already be active and the foreign answer
                // would carry status 4.
                std::vector<uint8_t> first = answer(session_id, other, false, status);
                std::vector<uint8_t> a = answer(session_id, r, true, status);
                first.insert(first.end(), a.begin(), a.end());
                send_answer(session_id, std::move(first));
                break;
            }
            // Carries the request out but holds its answer back until the session's next direct
            // answer. Several late answers add up in order, and they are lost if the session ends
            // first.
            case FaultAction::kLate: {
                std::vector<uint8_t> a = answer(session_id, r, true, status);
                auto it = sessions.find(session_id);
                if (it != sessions.end())
                    it->second.late.insert(it->second.late.end(), a.begin(), a.end());
                break;
            }
            // Like the next two actions, this replaces the normal answer, so the request itself is
            // not carried out.
            case FaultAction::kWrongKind:
                send_answer(session_id, wrong_kind_answer(session_id, r, *f));
                break;
            case FaultAction::kWrongMember:
                send_answer(session_id, wrong_member_answer(session_id, r, *f));
                break;
            case FaultAction::kRaw:
                send_answer(session_id, f->raw);
                break;
            // Puts the given bytes in front of a normal answer, to see whether the client finds
            // the real frame behind them.
            case FaultAction::kRawBefore: {
                std::vector<uint8_t> bytes = f->raw;
                std::vector<uint8_t> a = answer(session_id, r, true, status);
                bytes.insert(bytes.end(), a.begin(), a.end());
                send_answer(session_id, std::move(bytes));
                break;
            }
            // Closes the command connection without carrying out the request. This erases the
            // connection record that on_data() is working on, which is why it looks the client up
            // again.
            case FaultAction::kDropCommand:
                drop_client(session_id);
                break;
            case FaultAction::kDropBoth: {
                // The subscription id has to be read first, because dropping the command
                // connection erases the session that holds it.
                auto it = sessions.find(session_id);
                const int sub = it != sessions.end() ? it->second.sub : -1;
                drop_client(session_id);
                if (sub >= 0) drop_client(sub);
                break;
            }
            case FaultAction::kRestartService:
                // The server cannot be torn down from inside its own callback.
                restart_requested = true;
                // Negative delays count as 0, and loop() then tries to listen again in the same
                // pass that closed the server.
                restart_delay_ms = std::max(f->delay_ms, 0);
                break;
        }
    }

    // Collects bytes until whole frames are there and handles them in order. One event may bring
    // part of a frame or several frames. After a framing error the buffered bytes are thrown away
    // but the connection stays open.
    void on_data(int client, const uint8_t* data, size_t size) {
        auto it = connections.find(client);
        if (it == connections.end()) return;
        if (it->second.mode != TRANSPORT_MODE_PRP_COMMAND) return;  // nothing to read there
        std::vector<uint8_t>& rx = it->second.rx;
        // Checked before the insert, so the buffer does not grow past the limit. The new bytes are
        // dropped together with the old ones.
        if (rx.size() + size > kMaxBuffered) {
            stats.protocol_errors++;
            add_log("simulator: receive buffer overflow, buffered bytes dropped");
            rx.clear();
            return;
        }
        rx.insert(rx.end(), data, data + size);
        // Offset of the first unhandled byte. Handled frames are removed together at the end: of
        // 100 buffered bytes with two frames of 40, 80 are erased and the 20 of the unfinished
        // frame move to the front.
        size_t consumed = 0;
        // Stops after a restart fault, so requests already buffered behind it are not answered;
        // closing the server discards them.
        while (!restart_requested) {
            size_t frame_size = 0;
            FrameScan scan = scan_frame(rx.data() + consumed, rx.size() - consumed,
                                        kMaxReceivedFrame, &frame_size);
            if (scan == FrameScan::kNeedMore) break;
            // With a bad header the start of the next frame is unknown, so everything buffered is
            // marked as consumed.
            if (scan == FrameScan::kInvalid) {
                stats.protocol_errors++;
                add_log("simulator: bad frame header, buffered bytes dropped");
                consumed = rx.size();
                break;
            }
            Request r;
            // The frame is complete but its contents do not verify. The bytes behind it are
            // dropped as well, and no request is logged and no fault used up.
            if (!read_request_frame(rx.data() + consumed, frame_size, &r)) {
                stats.protocol_errors++;
                add_log("simulator: frame failed verification, buffered bytes dropped");
                consumed = rx.size();
                break;
            }
            consumed += frame_size;
            handle_request(client, std::move(r));
            // The request may have closed this connection.
            it = connections.find(client);
            // `rx` was destroyed with the connection, so nothing after this point may touch it.
            if (it == connections.end()) return;
        }
        std::vector<uint8_t>& buffer = connections[client].rx;
        buffer.erase(buffer.begin(), buffer.begin() + (long)std::min(consumed, buffer.size()));
    }

    // Called by the transport from inside transport_server_process(), on the service thread with
    // `mu` held.
    static transport_callback_result_t on_event(const transport_server_event_t* event, void* user) {
        Impl* self = static_cast<Impl*>(user);
        // After a restart fault nothing more is read; the server goes down after this pass.
        if (self->restart_requested && event->type == TRANSPORT_SERVER_EVENT_DATA) return true;
        switch (event->type) {
            case TRANSPORT_SERVER_EVENT_CONNECTED: {
                Connection c;
                c.mode = (int)event->connected.mode;
                c.pid = event->connected.pid;
                // Makes this connection different from an earlier one with the same client id, so
                // a timed send left over from that one is not delivered here.
                c.uid = self->next_uid++;
                self->connections[event->connected.client_id] = std::move(c);
                if (event->connected.mode == TRANSPORT_MODE_PRP_COMMAND)
                    self->sessions[event->connected.client_id] = Session();
                self->stats.connections++;
                self->cv.notify_all();
                break;
            }
            // Uses the same path as a drop by a fault. If the fault has already forgotten the
            // client, drop_client() finds no record and does not disconnect it a second time.
            case TRANSPORT_SERVER_EVENT_DISCONNECTED:
                self->drop_client(event->disconnected.client_id);
                break;
            case TRANSPORT_SERVER_EVENT_DATA:
                self->on_data(event->data.client_id, static_cast<const uint8_t*>(event->data.data),
                              event->data.size);
                break;
            default:
                break;
        }
        return true;
    }

    // ---- Service thread ---------------------------------------------------------------
    bool listen() {
        // Rounded up to whole 64-bit words below: a size of 20 bytes would take 3 words. The
        // server itself is told the exact size. On failure `server` keeps its old value, which is
        // null for both callers.
        const size_t size = TRANSPORT_SERVER_STORAGE_SIZE(kMaxClients);
        if (!server_memory) server_memory.reset(new uint64_t[(size + 7) / 8]);
        transport_server_t* s = nullptr;
        const std::string url = "zelvo-prp://" + name;
        if (transport_server_create(&s, url.c_str(), kMaxClients, server_memory.get(), size,
                                    &Impl::transport_log, this) != TRANSPORT_ERROR_NO_ERROR)
            return false;
        server = s;
        return true;
    }

    // Destroys the server and everything tied to its clients: held late answers go with the
    // sessions, and timed sends are dropped. Also works when the server is already down. Must not
    // be called from inside on_event().
    void close_server() {
        if (server) transport_server_destroy(server);
        server = nullptr;
        connections.clear();
        sessions.clear();
        timed.clear();
        cv.notify_all();
    }

    void run_timers(int64_t now) {
        // Timed sends, in due order for each connection.
        std::stable_sort(timed.begin(), timed.end(), [](const TimedSend& a, const TimedSend& b) {
            return a.due_us < b.due_us;
        });
        // Entries not yet due move here and become the new queue; due entries are gone after this
        // pass whether or not their send worked.
        std::vector<TimedSend> keep;
        for (TimedSend& t : timed) {
            if (t.due_us > now) {
                keep.push_back(std::move(t));
                continue;
            }
            // Example: bytes were queued for client 3 with uid 7, that client left, and id 3 now
            // belongs to uid 12. The uids differ, so the bytes are dropped.
            auto c = connections.find(t.client);
            if (c != connections.end() && c->second.uid == t.uid)
                send(t.client, t.bytes, kAnswerSendTimeoutUs);
        }
        timed.swap(keep);

        // Timers keep running while nobody is connected or the server is down; the samples then
        // have no receiver and are not counted.
        for (uint32_t s = 1; s <= 13; ++s) {
            Periodic& p = stream_rates[s];
            if (p.hz <= 0 || now < p.next_us) continue;
            // 60 Hz gives 16666 microseconds. The lower limit of 1 keeps the timer moving forward
            // at very high rates.
            const int64_t period = std::max<int64_t>(1, (int64_t)(1e6 / p.hz));
            // Counting from the planned time keeps the average rate when a pass is late. With a
            // period of 16666, a sample due at 1000000 and handled at 1005000 is next due at
            // 1016666; handled at 1050000, that time has passed too, so the next is at 1066666.
            p.next_us += period;
            if (p.next_us < now) p.next_us = now + period;  // fell behind: no burst
            prp_stream_message_t sample = templates[s];
            set_timestamp(&sample, device_time());
            // Written for the first receiver and then shared, so a stream without receivers costs
            // no encoding.
            std::vector<uint8_t> frame;
            int delivered = 0;
            for (auto& session : sessions) {
                // Needs both a paired subscription connection and a started stream.
                if (session.second.sub < 0 || !session.second.streams.count(s)) continue;
                if (frame.empty()) frame = write_stream_frame(0, sample);
                // A time-out of 0 sends a small frame whole or not at all, so a peer that
                // does not read costs samples, never the command connection's answers.
                const long timeout = frame.size() <= 4096 ? 0 : kPushSendTimeoutUs;
                if (send(session.second.sub, frame, timeout))
                    ++delivered;
                else
                    stats.samples_dropped++;
            }
            note_sample(sample, delivered);
        }
        // Repeats the stored value at the set rate whether or not it has changed. The timer
        // arithmetic is the same as for the streams.
        for (uint32_t prop = 1; prop <= 12; ++prop) {
            Periodic& p = notification_rates[prop];
            if (p.hz <= 0 || now < p.next_us) continue;
            const int64_t period = std::max<int64_t>(1, (int64_t)(1e6 / p.hz));
            p.next_us += period;
            if (p.next_us < now) p.next_us = now + period;
            notify(props[prop], kAllSessions);
        }
    }

    // Earliest time at which loop() has work, at most 50 ms ahead, so it wakes regularly even when
    // idle. The result can lie in the past; loop() turns that into a wait of 0.
    int64_t next_due(int64_t now) const {
        int64_t due = now + 50000;
        for (const TimedSend& t : timed) due = std::min(due, t.due_us);
        for (uint32_t s = 1; s <= 13; ++s)
            if (stream_rates[s].hz > 0) due = std::min(due, stream_rates[s].next_us);
        for (uint32_t p = 1; p <= 12; ++p)
            if (notification_rates[p].hz > 0) due = std::min(due, notification_rates[p].next_us);
        if (relisten_at_us >= 0) due = std::min(due, relisten_at_us);
        return due;
    }

    // Body of the service thread. Each pass sleeps without the lock, then under `mu` lets the
    // transport deliver its events, carries out a requested restart and runs the timers. This
    // order lets work queued by a request go out in the same pass if it is already due.
    void loop() {
        while (!quit.load()) {
            transport_wait_object_t* objects[2];
            int count = 0;
            int64_t due;
            {
                // Held just to collect the wait objects and the due time. Sleeping with `mu` held
                // would block every public call.
                std::lock_guard<std::mutex> lock(mu);
                objects[count++] = transport_signal_get_wait_object(signal);
                if (server) objects[count++] = transport_server_get_wait_object(server);
                due = next_due(monotonic_us());
            }
            const int64_t wait_us = std::max<int64_t>(0, due - monotonic_us());
            transport_wait(objects, count, (unsigned long)wait_us, nullptr);
            // Reset before the state is read under `mu`. Callers change the state first and raise
            // the signal afterwards, so a raise that is wiped here belongs to a change this pass
            // will see, and a later raise ends the next wait.
            transport_signal_reset(signal);
            // stop() sets `quit` before it raises the signal, so the thread leaves here without
            // another pass.
            if (quit.load()) break;

            std::lock_guard<std::mutex> lock(mu);
            if (server) transport_server_process(server, &Impl::on_event, this);
            // The callback has returned by now, so the server can be destroyed. The delay starts
            // at this point and not when the request came in.
            if (restart_requested) {
                restart_requested = false;
                close_server();
                relisten_at_us = monotonic_us() + (int64_t)restart_delay_ms * 1000;
                add_log("simulator: service stopped by a fault");
            }
            // Read after the events, so sends queued with a delay of 0 during this pass are
            // already due in run_timers().
            const int64_t now = monotonic_us();
            if (!server && relisten_at_us >= 0 && now >= relisten_at_us) {
                if (listen()) {
                    relisten_at_us = -1;
                    add_log("simulator: service listening again");
                } else {
                    // Tries again after 100 ms until listening works; running() stays false for
                    // that time.
                    relisten_at_us = now + 100000;  // name still held by a closing socket
                }
                cv.notify_all();
            }
            run_timers(now);
        }
    }
};

DeviceSim::DeviceSim() : impl_(new Impl) {}

// The thread uses the Impl, so it has to be joined before the Impl is freed.
DeviceSim::~DeviceSim() {
    stop();
}

// Starts the service under a name and returns false if it is already running, or if the signal or
// the server cannot be created; nothing is left behind on failure. Settings, faults and logs from
// before the start stay in force.
bool DeviceSim::start(const std::string& name) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.running) return false;
    d.name = name;
    // The name "a" gives the serial "PRPSIM-a", unless the test has set one.
    if (!d.serial_set) copy_text(d.connect.device_info[0], PRP_STRING_SIZE, "PRPSIM-" + name);
    // Created before the server because loop() waits on it even while there is no server.
    if (transport_signal_create(&d.signal, d.signal_memory, sizeof d.signal_memory,
                                &Impl::transport_log, &d) != TRANSPORT_ERROR_NO_ERROR)
        return false;
    if (!d.listen()) {
        transport_signal_destroy(d.signal);
        d.signal = nullptr;
        return false;
    }
    // Clears what an earlier run may have left, such as a restart fault that was still pending
    // when it was stopped.
    d.relisten_at_us = -1;
    d.restart_requested = false;
    d.quit = false;
    d.running = true;
    const int64_t now = monotonic_us();
    // Streams with a rate are due at once, however long ago the rate was set.
    for (auto& p : d.stream_rates) p.next_us = now;
    for (auto& p : d.notification_rates) p.next_us = now;
    // The thread can start before this returns, but its first step locks `mu`, so it sees the
    // fully prepared state. The captured reference stays valid until stop() has joined the thread.
    d.thread = std::thread([&d] { d.loop(); });
    return true;
}

// Shuts down in order: ask the thread to quit, join it, then free the server and the signal that
// it was using. Does nothing if the service is not running.
void DeviceSim::stop() {
    Impl& d = *impl_;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (!d.running) return;
        d.quit = true;
        transport_signal_raise(d.signal);
        // Moved out under the lock so that the join can happen without it. The thread may need
        // `mu` to finish its pass, and joining with the lock held would then never end.
        thread = std::move(d.thread);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(d.mu);
    d.close_server();
    transport_signal_destroy(d.signal);
    d.signal = nullptr;
    d.relisten_at_us = -1;
    // Cleared last, so a start() during the join is refused instead of running into the old
    // server.
    d.running = false;
}

// All clients lose their connections, while settings, faults, counters and the request log carry
// over. The lock is released first because stop() and start() take it themselves.
bool DeviceSim::restart() {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        name = impl_->name;
    }
    stop();
    return start(name);
}

// Tells whether clients can connect right now, so it is false while a restart fault keeps the
// server down, although the service thread is still running.
bool DeviceSim::running() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->running && impl_->server != nullptr;
}

std::string DeviceSim::name() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->name;
}

std::string DeviceSim::url() const {
    return "zelvo-prp://" + name();
}

// The service keeps listening, so clients can connect again at once. The ids are copied first
// because drop_client() erases from the map this loop would be walking.
void DeviceSim::drop_connections() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mu);
    std::vector<int> ids;
    for (auto& c : d.connections) ids.push_back(c.first);
    for (int id : ids) d.drop_client(id);
}

// Changes what the next connect request is told; sessions already connected are not informed. An
// index out of range is ignored. Index 0 is the serial, and setting it stops start() from filling
// in its own.
void DeviceSim::set_device_info(int index, const std::string& text) {
    if (index < 0 || index >= PRP_DEVICE_INFO_STRINGS) return;
    std::lock_guard<std::mutex> lock(impl_->mu);
    copy_text(impl_->connect.device_info[index], PRP_STRING_SIZE, text);
    if (index == 0) impl_->serial_set = true;
}

std::string DeviceSim::device_info(int index) const {
    if (index < 0 || index >= PRP_DEVICE_INFO_STRINGS) return std::string();
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->connect.device_info[index];
}

void DeviceSim::set_connect_answer(const prp_connect_response_t& answer) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->connect = answer;
    // The caller's arrays may lack a terminator, but device_info() reads these as C strings, so
    // the last byte is forced to zero.
    for (int i = 0; i < PRP_DEVICE_INFO_STRINGS; ++i)
        impl_->connect.device_info[i][PRP_STRING_SIZE - 1] = '\0';
    impl_->connect.text[PRP_STRING_SIZE - 1] = '\0';
    // The given serial counts as chosen by the test and survives later starts.
    impl_->serial_set = true;
}

prp_connect_response_t DeviceSim::connect_answer() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->connect;
}

// The test's way to change the device: every id from 1 to 12 is allowed, including those a client
// cannot set, and other ids are ignored. With `notify` on, the notification is sent even if the
// value is the same as before.
void DeviceSim::set_property(const prp_property_t& value, bool notify) {
    if (value.id < 1 || value.id > 12) return;
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mu);
    d.props[value.id] = value;
    if (value.id == PRP_PROPERTY_DISPLAY_INFO)
        d.props[value.id].value.display_info.name[PRP_STRING_SIZE - 1] = '\0';
    if (value.id == PRP_PROPERTY_DEVICE_NAME)
        d.props[value.id].value.text[PRP_STRING_SIZE - 1] = '\0';
    if (notify) d.notify(d.props[value.id], kAllSessions);
}

// An id out of range gives a zeroed property with id 0, which set_property() would ignore.
prp_property_t DeviceSim::property(prp_property_enum_t id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    prp_property_t p;
    memset(&p, 0, sizeof p);
    if (id >= 1 && id <= 12) p = impl_->props[id];
    return p;
}

// Starts from the stored property so that the id is right. property() and set_property() each lock
// `mu`, so it must not be held here. The setters below work the same way.
void DeviceSim::set_display_area(const prp_display_area_t& area, bool notify) {
    prp_property_t p = property(PRP_PROPERTY_DISPLAY_AREA);
    p.value.display_area = area;
    set_property(p, notify);
}

void DeviceSim::set_calibration_id(uint32_t id, bool notify) {
    prp_property_t p = property(PRP_PROPERTY_CALIBRATION_ID);
    p.value.number = id;
    set_property(p, notify);
}

void DeviceSim::set_device_paused(bool paused, bool notify) {
    prp_property_t p = property(PRP_PROPERTY_DEVICE_PAUSED);
    p.value.flag = paused;
    set_property(p, notify);
}

// Changes only the property a client can read; `started` in the calibration record still follows
// the client's own commands.
void DeviceSim::set_calibration_active(bool active, bool notify) {
    prp_property_t p = property(PRP_PROPERTY_CALIBRATION_ACTIVE);
    p.value.flag = active;
    set_property(p, notify);
}

// Sends no notification, because the device name is not one of the notifiable properties.
void DeviceSim::set_device_name(const std::string& name) {
    prp_property_t p = property(PRP_PROPERTY_DEVICE_NAME);
    copy_text(p.value.text, PRP_STRING_SIZE, name);
    set_property(p, false);
}

// The list returned to enumerate requests. The current output frequency is not adjusted to it.
void DeviceSim::set_frequencies(const std::vector<float>& values) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->frequencies = values;
}

void DeviceSim::set_notify_on_set(bool notify) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->notify_on_set = notify;
}

// Takes effect at once for existing sessions, because their started properties are recorded even
// while this is off.
void DeviceSim::set_require_notification_start(bool require) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->require_notification_start = require;
}

// Off means that repeated starts and stops of inactive items get status 0 instead of 4 and 5.
void DeviceSim::set_strict_subscriptions(bool strict) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->strict = strict;
}

namespace {
// True if at least one session in question satisfies `pick`. A session id that does not exist
// gives false, the same as a session without the item.
template <typename Pick>
bool any_session(const std::map<int, Session>& sessions, int session, Pick pick) {
    for (auto& s : sessions)
        if ((session == kAllSessions || s.first == session) && pick(s.second)) return true;
    return false;
}
}  // namespace

bool DeviceSim::stream_active(prp_stream_enum_t stream, int session) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return any_session(impl_->sessions, session,
                       [&](const Session& s) { return s.streams.count(stream) != 0; });
}

bool DeviceSim::notification_active(prp_property_enum_t property, int session) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return any_session(impl_->sessions, session,
                       [&](const Session& s) { return s.notifications.count(property) != 0; });
}

// Asks by the client's own identifier; the fixed stream numbers are looked up by stream_active()
// instead.
bool DeviceSim::custom_stream_active(uint32_t identifier, int session) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return any_session(impl_->sessions, session,
                       [&](const Session& s) { return s.custom_streams.count(identifier) != 0; });
}

Calibration DeviceSim::calibration() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->calibration;
}

// Replaces only what a retrieve returns; the record of what a client applied is left alone.
void DeviceSim::set_calibration_data(const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->calibration.retrieve_data = data;
}

void DeviceSim::set_diagnostic_images(const std::vector<DiagnosticImage>& images) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->images = images;
}

// Also ends a fixed time, so the last of the two time setters called decides.
void DeviceSim::set_device_time_offset(int64_t offset_us) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->time_offset_us = offset_us;
    impl_->time_fixed = false;
}

void DeviceSim::set_device_time(int64_t fixed_us) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->time_fixed = true;
    impl_->time_fixed_us = fixed_us;
}

int64_t DeviceSim::device_time_us() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->device_time();
}

// An empty answer is still an answer: it is sent as such, and the request data is not echoed.
void DeviceSim::set_custom_command_answer(uint32_t identifier, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->custom_answers[identifier] = bytes;
}

// Sends one sample right away and returns the number of sessions reached. The timestamp goes out
// as the caller set it, unlike for periodic samples. The frame is written before locking, since it
// depends only on the caller's data.
int DeviceSim::push_sample(const prp_stream_message_t& sample, int session, bool only_subscribed) {
    Impl& d = *impl_;
    std::vector<uint8_t> frame = write_stream_frame(0, sample);
    std::lock_guard<std::mutex> lock(d.mu);
    int delivered = 0;
    for (auto& s : d.sessions) {
        if (session != kAllSessions && s.first != session) continue;
        if (s.second.sub < 0) continue;
        // Without this filter a test can send a stream that the client has not asked for.
        if (only_subscribed && !s.second.streams.count(sample.stream)) continue;
        if (d.send(s.second.sub, frame, kPushSendTimeoutUs)) ++delivered;
    }
    d.note_sample(sample, delivered);
    return delivered;
}

int DeviceSim::push_notification(const prp_property_t& value, int session) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->notify(value, session);
}

void DeviceSim::set_stream_rate(prp_stream_enum_t stream, double hz) {
    if (stream < 1 || stream > 13) return;
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mu);
    // Limited to 10000 Hz, a period of 100 microseconds. Zero and negative rates, and NaN because
    // the comparison fails, turn the stream off.
    d.stream_rates[stream].hz = hz > 0 ? std::min(hz, 10000.0) : 0;
    d.stream_rates[stream].next_us = monotonic_us();
    // Without the signal a new rate would wait until the current sleep ends, which can take 50 ms.
    // Before start() there is no signal yet, and start() sets the due times itself.
    if (d.signal) transport_signal_raise(d.signal);
}

void DeviceSim::set_stream_template(const prp_stream_message_t& sample) {
    if (sample.stream < 1 || sample.stream > 13) return;
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->templates[sample.stream] = sample;
    // Periodic samples keep no caller pointer.
    if (sample.stream == PRP_STREAM_CUSTOM) {
        // The size has to go with the pointer, or the frame writer would be told of bytes that are
        // not there.
        impl_->templates[sample.stream].sample.custom.data = nullptr;
        impl_->templates[sample.stream].sample.custom.size = 0;
    }
    if (sample.stream == PRP_STREAM_IMAGE_COLLECTION) {
        impl_->templates[sample.stream].sample.image_collection.data = nullptr;
        impl_->templates[sample.stream].sample.image_collection.size = 0;
    }
}

prp_stream_message_t DeviceSim::stream_template(prp_stream_enum_t stream) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Slot 0 is the zeroed sample, used for numbers outside 1 to 13.
    return impl_->templates[stream >= 1 && stream <= 13 ? (uint32_t)stream : 0u];
}

bool DeviceSim::last_sample(prp_stream_enum_t stream, prp_stream_message_t* out) const {
    if (stream < 1 || stream > 13 || !out) return false;
    std::lock_guard<std::mutex> lock(impl_->mu);
    // False until a sample of this stream has reached at least one session; `out` is then left
    // untouched.
    if (!impl_->have_last[stream]) return false;
    *out = impl_->last[stream];
    return true;
}

uint64_t DeviceSim::sample_count(prp_stream_enum_t stream) const {
    if (stream < 1 || stream > 13) return 0;
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->counts[stream];
}

// The counterpart of set_stream_rate() for property ids 1 to 12, with the same limit and the same
// wake-up.
void DeviceSim::set_notification_rate(prp_property_enum_t property, double hz) {
    if (property < 1 || property > 12) return;
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mu);
    d.notification_rates[property].hz = hz > 0 ? std::min(hz, 10000.0) : 0;
    d.notification_rates[property].next_us = monotonic_us();
    if (d.signal) transport_signal_raise(d.signal);
}

// Sends unchecked bytes to a single subscription connection. With kAllSessions that is the first
// paired session in order of client id, not all of them. False means no paired session was found
// or the send failed.
bool DeviceSim::push_raw(const std::vector<uint8_t>& bytes, int session) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mu);
    for (auto& s : d.sessions) {
        if (session != kAllSessions && s.first != session) continue;
        if (s.second.sub < 0) continue;
        return d.send(s.second.sub, bytes, kPushSendTimeoutUs);
    }
    return false;
}

void DeviceSim::add_fault(const Fault& fault) {
    // A count of 0 must not get into the list: take_fault() only removes entries whose count goes
    // down to 0 from above, so it would stay there for good.
    if (fault.count == 0) return;
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.push_back(fault);
}

void DeviceSim::clear_faults() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
}

// Counts list entries, not requests still to be hit: a fault with a count of 3 is one entry, and
// so is an unlimited one.
size_t DeviceSim::pending_faults() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->faults.size();
}

std::vector<Request> DeviceSim::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return std::vector<Request>(impl_->requests.begin(), impl_->requests.end());
}

// Number of requests now in the log. It stops growing at kMaxLoggedRequests and falls to 0 after
// clear_requests(), so it is not a running total.
size_t DeviceSim::request_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->requests.size();
}

void DeviceSim::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->requests.clear();
}

// Requests already in the log count too, so this can return at once; clear the log first to wait
// for new ones. A count above kMaxLoggedRequests is not reached, because old entries are dropped.
bool DeviceSim::wait_for_requests(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return impl_->requests.size() >= count; });
}

// Finds the oldest logged request of the kind, where member 0 accepts any member. The request
// stays in the log, so the same call finds it again. On a time-out `out` is not written.
bool DeviceSim::wait_for_request(uint32_t kind, uint32_t member, int timeout_ms,
                                 Request* out) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    const Request* found = nullptr;
    impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const Request& r : impl_->requests)
            if (r.kind == kind && (member == 0 || r.member == member)) {
                found = &r;
                return true;
            }
        return false;
    });
    // `found` points into the log, so the copy has to be made before the lock is released.
    if (found && out) *out = *found;
    return found != nullptr;
}

// Waits for at least this many sessions with a subscription connection; a session that loses it no
// longer counts.
bool DeviceSim::wait_for_paired_sessions(int count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        int paired = 0;
        for (auto& s : impl_->sessions)
            if (s.second.sub >= 0) ++paired;
        return paired >= count;
    });
}

// Waiting for inactive needs every session to have the stream off, and it also succeeds when there
// are no sessions at all.
bool DeviceSim::wait_for_stream(prp_stream_enum_t stream, bool active, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return any_session(impl_->sessions, kAllSessions, [&](const Session& s) {
                   return s.streams.count(stream) != 0;
               }) == active;
    });
}

ServiceStats DeviceSim::stats() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The event counters are copied as they stand, while the numbers of sessions and connections
    // are worked out from the maps at this moment, so they cannot drift from the real state.
    ServiceStats s = impl_->stats;
    s.sessions = (int)impl_->sessions.size();
    s.paired_sessions = 0;
    for (auto& x : impl_->sessions)
        if (x.second.sub >= 0) s.paired_sessions++;
    s.subscription_connections = 0;
    for (auto& c : impl_->connections)
        if (c.second.mode == TRANSPORT_MODE_PRP_SUBSCRIPTION) s.subscription_connections++;
    return s;
}

// Ids in ascending order, as the map keeps them. They are the values that the `session` parameters
// accept.
std::vector<int> DeviceSim::sessions() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<int> ids;
    for (auto& s : impl_->sessions) ids.push_back(s.first);
    return ids;
}

// Needs only `log_mu`, so the log can be read even while the service thread is busy in a send with
// `mu` held.
std::vector<std::string> DeviceSim::log_lines() const {
    std::lock_guard<std::mutex> lock(impl_->log_mu);
    return std::vector<std::string>(impl_->log.begin(), impl_->log.end());
}

}  // namespace zelvo_sim_prp

// Simulated kv5 tracker: listening socket, connections, request answers, streams,
// notifications, time sync and faults.
//
// Threads and locks: one I/O thread per simulator owns every descriptor; it holds the
// state mutex except while it sits in ppoll and while a test's request hook runs. Public
// methods take the same mutex, change state or queue bytes on connections, and wake the
// thread through an eventfd. Closing descriptors (drop, stop listening) is left to the I/O
// thread and the caller waits for it, so that a closed socket has really gone (from
// /proc/net/unix too) when the call returns, and no descriptor is closed under a ppoll.
#include "kv5_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Reads the monotonic clock, so setting the system time cannot move due times or device
// timestamps. The seconds are widened to 64 bits before the multiplication; 5 s and 1500 ns give
// 5000001.
int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A connection that does not read gets no more stream rows once this much is queued.
const size_t kMaxQueuedBytes = 64u * 1024u * 1024u;
// A connection that does not even read its replies is closed beyond this.
const size_t kMaxQueuedReplyBytes = 512u * 1024u * 1024u;
// The request log keeps the newest entries of a long-running simulator.
const size_t kMaxLogEntries = 200000;
// Payload length announced by an oversized-header fault whose own length is 0. It is a default and
// not a limit, since a fault may name any other length.
const uint32_t kOversizedDefault = 0x01100000u;  // 17 MiB
const uint32_t kGarbageDefault = 64;
// The abstract address needs one zero byte, the 6 characters of the prefix and the name: 1 + 6 +
// 100 = 107 bytes, and sun_path holds 108. open_listener copies without checking, so start must
// enforce this limit.
const size_t kMaxName = 100;  // "ZELVO-" + name stays well inside sun_path

// One unit of output on a connection. Chunks leave strictly in queue order, which lets a pause or
// a close take effect exactly after the bytes queued before it.
struct out_chunk_t {
    std::vector<uint8_t> bytes;
    // Bytes of this chunk already accepted by the socket. A partial send leaves the chunk at the
    // front of the queue, and the next flush continues from here.
    size_t offset = 0;
    int64_t gap_after_us = 0;  // nothing more is written on the connection until then
    bool close = false;        // close the connection when this chunk is reached
};

// A finished packet held back by a late-reply fault. The due time is on the now_us clock, without
// the device clock offset, and run moves the bytes to the output queue once it has passed.
struct delayed_t {
    int64_t due_us;
    std::vector<uint8_t> bytes;
};

// State of one accepted connection. The entry outlives its descriptor: close_conn only marks it
// dead, and run erases it at one fixed place in its loop, so references held further up the call
// chain stay valid.
struct conn_t {
    int id = 0;
    int fd = -1;
    // Stays 0 until the peer's first byte arrives, which on_bytes stores here. Mode 1 carries
    // packets and mode 3 time sync; after any other value the connection is closed.
    uint32_t mode = 0;
    kv5_sim_packet_reader_t reader;
    // Holds the tail of a time-sync request that has arrived in part, until later reads complete
    // it.
    std::vector<uint8_t> timesync_buffer;
    std::set<uint32_t> subs;
    std::deque<out_chunk_t> out;
    // Sum of the full sizes of the queued chunks. A chunk counts in full until its last byte is
    // sent, so a half-sent chunk of 1000 bytes still counts as 1000.
    size_t out_bytes = 0;
    std::vector<delayed_t> delayed;
    // flush writes nothing before this now_us time. It is set from the gap of the last finished
    // chunk; 0 means no pause.
    int64_t resume_at_us = 0;
    bool dead = false;
};

// Schedule and content of one stream, shared by all connections: the due time belongs to the
// stream and not to a subscriber.
struct stream_t {
    kv5_sim_stream_mode_t mode = KV5_SIM_STREAM_SUBSCRIBED;
    // A value of 0 or less stops the timed rows. Rows that a test sends by hand do not depend on
    // it.
    double rate_hz = 10;
    // 0 means not scheduled, and emit_streams then treats the stream as due at once. Several
    // methods write 0 here to restart the timing.
    int64_t next_due_us = 0;
    // While set, the stored bytes replace the generated row. This is also how a stream without a
    // generator comes to send timed rows.
    bool has_row = false;
    std::vector<uint8_t> row;
    // Counts per connection, so one row that goes to two subscribers adds 2.
    uint64_t sent = 0;
};

// A notification raised while a request is handled. The payload is fixed at that moment, but the
// packet is queued after the reply.
struct note_t {
    uint32_t op;
    kv5_sim_writer_t values;
};

// Byte spans of the top-level values of a reply (a node with all its children is one).
bool skip_one(const std::vector<uint8_t>& b, size_t* pos, int depth) {
    // A field starts with one type byte and a four-byte length, so fewer than 5 remaining bytes
    // cannot be a field. The depth limit bounds the recursion on nested nodes. On failure the
    // position may already have moved, and the caller must not use it.
    if (depth > 32 || b.size() - *pos < 5) return false;
    uint8_t type = b[*pos];
    // The length is big-endian: the bytes 0, 0, 1, 2 give 258.
    uint32_t len = (uint32_t(b[*pos + 1]) << 24) | (uint32_t(b[*pos + 2]) << 16) |
                   (uint32_t(b[*pos + 3]) << 8) | b[*pos + 4];
    *pos += 5;
    // The length is compared with what remains instead of being added to the position, so a huge
    // value cannot wrap around and pass.
    if (len > b.size() - *pos) return false;
    if (type != KV5_SIM_FIELD_PROLOG) {
        *pos += len;
        return true;
    }
    if (len != 4) return false;
    uint32_t word = (uint32_t(b[*pos]) << 24) | (uint32_t(b[*pos + 1]) << 16) |
                    (uint32_t(b[*pos + 2]) << 8) | b[*pos + 3];
    *pos += 4;
    // Bits 16 to 27 hold the number of children and the low 16 bits the kind of node. The word
    // 0x00021234 means kind 0x1234 with 2 children.
    uint32_t count = (word >> 16) & 0xfffu;
    // This kind of node is followed by nine children whatever count its word carries, so the count
    // is overridden here.
    if ((word & 0xffffu) == KV5_SIM_NODE_REGION_GROUP) count = 9;
    // The children are not inside the node's own length; they follow it as separate fields. They
    // have to be walked one by one to find where the node ends.
    for (uint32_t i = 0; i < count; ++i)
        if (!skip_one(b, pos, depth + 1)) return false;
    return true;
}

// Returns half-open start and end offsets. Two plain fields with 4-byte values take 9 bytes each
// and give (0, 9) and (9, 18). Empty input gives no spans, and malformed input gives the spans
// before the first bad field.
std::vector<std::pair<size_t, size_t>> top_level_spans(const std::vector<uint8_t>& b) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t pos = 0;
    while (pos < b.size()) {
        size_t start = pos;
        if (!skip_one(b, &pos, 0)) break;
        spans.emplace_back(start, pos);
    }
    return spans;
}

// The same size and seed give the same bytes, so a failing test can be repeated. The seed is
// passed by value, so callers raise garbage_seed themselves to get different bytes next time. A
// size below 4 gives just a part of the header.
std::vector<uint8_t> garbage_bytes(size_t n, uint32_t seed) {
    // A header of type 'X' first, so that the bytes cannot pass for a packet.
    std::vector<uint8_t> out;
    const uint8_t head[4] = {0, 0, 0, 'X'};
    for (size_t i = 0; i < n; ++i) {
        if (i < 4) {
            out.push_back(head[i]);
        } else {
            // A linear congruential step that wraps modulo 2^32. The byte is taken from bit 16
            // upwards because the lowest bits of such a generator repeat after very few steps.
            seed = seed * 1103515245u + 12345u;
            out.push_back(uint8_t(seed >> 16));
        }
    }
    return out;
}

std::string status_text(bool v) {
    return v ? "true" : "false";
}

}  // namespace

// State of the simulator, guarded by one mutex. The methods in here expect the caller to hold it
// and do not lock it themselves; run and the public methods take it. The mutex is not recursive,
// so a method in here must not call back into a public one while holding it.
struct kv5_sim_t::impl_t {
    mutable std::mutex mu;
    // One condition serves the waits for finished turns, new connections, subscriptions and logged
    // requests. Signals therefore go to all waiters, and each waiter checks its own predicate
    // again.
    mutable std::condition_variable cv;

    // I/O thread and sockets.
    std::string name;
    int listen_fd = -1;
    // Eventfd that ends a ppoll early. It is -1 while no thread exists, and it is closed after the
    // thread has been joined, because ppoll uses it until then.
    int wake_fd = -1;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    bool want_listen = false;     // listen_fd should be open
    bool drop_requested = false;  // close every connection
    uint64_t io_generation = 0;   // raised after each turn that applied requests
    // Starts at 1 because the poll list uses 0 for the eventfd and -1 for the listener. Numbers
    // are not reused, even after a restart, so an id kept by a test cannot come to mean another
    // connection.
    int next_conn_id = 1;
    std::map<int, std::unique_ptr<conn_t>> conns;
    uint32_t garbage_seed = 1;

    // Device description.
    std::string info[4] = {"", "kv5-sim", "1.8.0-sim", "kv5 simulated tracker"};
    // Once a test has chosen a serial, start stops deriving one from the simulator's name.
    bool serial_set = false;
    kv5_sim_display_area_t area;
    std::map<uint32_t, std::string> properties = {
        {0, "kv5 simulated tracker"}, {1, "false"}, {3, "prop-3"}, {4, "prop-4"}, {5, "true"}};
    // Keys 3, 7 and 8 mirror paused, calibration_number and calibrating. Code that changes one of
    // those fields must also write the text here, or the status reply contradicts the
    // notifications.
    std::map<uint32_t, std::string> status = {{0, "false"},    {1, "false"}, {2, "false"},
                                              {3, "false"},    {4, "false"}, {5, "status-5"},
                                              {6, "status-6"}, {7, "0"},     {8, "false"}};
    std::map<uint32_t, std::string> capabilities = {{0, "true"},  {1, "false"}, {2, "true"},
                                                    {3, "false"}, {4, "true"},  {5, "false"}};
    float output_frequency = 60.0f;
    std::vector<float> output_frequencies = {30.0f, 60.0f, 120.0f};
    // Kept in the order of the public setter. On the wire the pair is reversed, so each place that
    // reads or writes it there has to swap.
    uint32_t freq_first = 60, freq_second = 120;
    std::vector<std::pair<uint32_t, uint32_t>> freq_pairs = {{30, 60}, {60, 120}, {120, 240}};
    std::string device_name = "kv5-sim";
    // The values are nodes already encoded by the test and go into the reply unchanged.
    std::map<std::string, std::vector<uint8_t>> config_keys;
    std::string illumination = "Default";
    std::vector<std::string> illuminations = {"Default", "Bright"};
    std::string face_type = "Adult";
    std::vector<std::string> face_types = {"Adult", "Child"};
    // Shared by all connections. No request here removes an entry, so an extension enabled on one
    // connection stays enabled for later ones.
    std::set<uint32_t> extensions_enabled;
    uint32_t lowblink = 0;
    bool power_save = false, remote_wake = false;
    std::map<std::string, std::vector<uint8_t>> files;
    float lens[2][3] = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}};
    bool paused = false, calibrating = false, device_flag = false;
    uint32_t calibration_number = 0;
    uint32_t enabled_eye = 3;
    std::vector<uint8_t> calibration_data;
    // When set, computing a calibration keeps the data a test supplied. Applying a calibration
    // still replaces it.
    bool calibration_fixed = false;
    std::vector<kv5_sim_cal_point_t> points;
    std::vector<std::vector<uint8_t>> applied;
    // Governs the calibration notifications caused by client requests. The setters and
    // run_calibration do not look at it.
    bool calibration_notes = true;
    std::vector<uint32_t> accepted_versions;
    // A nonzero value is answered to every well-formed version request, even if the client did not
    // offer it. 0 means normal negotiation.
    uint32_t version_override = 0;
    uint32_t version_none_status = KV5_SIM_STATUS_UNSUPPORTED_OPERATION;
    std::vector<uint32_t> offered_versions;
    // Shifts the timestamps put into rows and time-sync replies. Due times, gaps and delays use
    // the plain clock, so changing this does not disturb the pacing.
    int64_t clock_offset_us = 0;

    // Streams.
    std::map<uint32_t, stream_t> streams;
    kv5_sim_pattern_t pattern;
    kv5_sim_gaze_t gaze_template = kv5_sim_default_gaze();
    std::vector<uint32_t> gaze_columns = kv5_sim_gaze_columns_all();
    int32_t presence = 1;
    kv5_sim_wearable_t wearable;
    kv5_sim_image_t image;

    // Replies, faults, log.
    std::map<uint32_t, kv5_sim_writer_t> reply_values;
    // A nonzero status here skips the handling altogether, so the request changes no device state.
    std::map<uint32_t, uint32_t> reply_status;
    kv5_sim_request_hook_t hook;
    bool silent = false;
    // Searched from the front, so among several faults that match an operation the one added first
    // is used up first.
    std::vector<kv5_sim_fault_t> faults;
    std::vector<kv5_sim_request_t> log;
    // Keeps rising when old entries are trimmed or the log is cleared, so the index of an entry
    // stays unique for the life of the simulator.
    uint64_t log_index = 0;

    impl_t() {
        // Nine versions, 0x00010000 to 0x00010008, are accepted until a test sets its own list.
        for (uint32_t v = 0x00010000u; v <= 0x00010008u; ++v) accepted_versions.push_back(v);
        const uint32_t ids[] = {KV5_SIM_STREAM_GAZE,
                                KV5_SIM_STREAM_IMAGE,
                                KV5_SIM_STREAM_CLEAN_IR,
                                KV5_SIM_STREAM_1283,
                                KV5_SIM_STREAM_PRESENCE,
                                KV5_SIM_STREAM_WEARABLE,
                                KV5_SIM_STREAM_DIAGNOSTICS_IMAGE,
                                KV5_SIM_STREAM_SYNC_PORT,
                                KV5_SIM_STREAM_IMAGE_COLLECTION,
                                KV5_SIM_STREAM_1290,
                                KV5_SIM_STREAM_CUSTOM};
        // An entry in this map is what makes a stream subscribable, since subscribe requests for
        // other ids are refused. Setters that index the map with a new id add it in the same way.
        for (uint32_t id : ids) streams[id] = stream_t();
        streams[KV5_SIM_STREAM_GAZE].rate_hz = 60;
        streams[KV5_SIM_STREAM_WEARABLE].rate_hz = 60;
        const float wl1[3] = {-30.0f, 1.5f, 20.0f}, wl2[3] = {-0.25f, 0.5f, 1.0f};
        const float wr1[3] = {30.0f, 1.25f, 21.0f}, wr2[3] = {0.25f, 0.5f, 1.0f};
        memcpy(wearable.left.first, wl1, sizeof wl1);
        memcpy(wearable.left.second, wl2, sizeof wl2);
        memcpy(wearable.right.first, wr1, sizeof wr1);
        memcpy(wearable.right.second, wr2, sizeof wr2);
        wearable.left.first_validity = wearable.left.second_validity = 1;
        wearable.right.first_validity = wearable.right.second_validity = 1;
        wearable.left.value1 = 3.5f;
        wearable.left.value2 = 0.75f;
        wearable.right.value1 = 3.25f;
        wearable.right.value2 = 0.5f;
        wearable.left.point[0] = 0.25f;
        wearable.left.point[1] = 0.5f;
        wearable.right.point[0] = 0.75f;
        wearable.right.point[1] = 0.5f;
        wearable.col14 = 14;
        wearable.col15 = 15;
        const float c18[3] = {18.0f, 1.0f, 2.0f}, c20[3] = {20.0f, 3.0f, 4.0f};
        memcpy(wearable.col18, c18, sizeof c18);
        memcpy(wearable.col20, c20, sizeof c20);
        wearable.col19 = 1;
        wearable.col21 = 1;
        // A camera-sized grey gradient until a test gives its own image.
        image.width = 640;
        image.height = 480;
        image.pixels.resize(640 * 480);
        // Each row of pixels is the same ramp from left to right: column 0 gives 0, column 320
        // gives 320 * 255 / 639 = 127, and column 639 gives 255.
        for (size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = uint8_t((i % 640) * 255 / 639);
        // Gives a client something to retrieve before any calibration has run. With no points the
        // data is still padded to 2048 bytes.
        calibration_data = make_calibration_data();
    }

    // A large negative offset can make this negative. answer_timesync clamps it because its fields
    // are unsigned.
    int64_t device_now() const { return now_us() + clock_offset_us; }

    // Adds 1 to the eventfd counter. Several calls before the thread wakes merge into one wakeup,
    // which suffices because each turn looks at the whole state. Without a running thread it does
    // nothing.
    void wake() {
        if (wake_fd >= 0) {
            uint64_t one = 1;
            // The result can be ignored: a non-blocking eventfd refuses a write when its counter
            // is full, and then it is readable anyway.
            ssize_t r = write(wake_fd, &one, sizeof one);
            (void)r;
        }
    }

    // Waits (mutex held through lk) until the I/O thread has finished a turn after now.
    void sync_io(std::unique_lock<std::mutex>& lk) {
        // From the hook (on the I/O thread itself) the change is applied when it returns.
        if (!running || std::this_thread::get_id() == thread.get_id()) return;
        // The caller holds the mutex, so the thread is in ppoll or in a hook, past the counting
        // step of its turn. From the top of a turn to that step it never releases the mutex, so
        // the next increment comes from a turn that saw the caller's flags. At generation 7 the
        // wait ends at 8.
        uint64_t target = io_generation + 1;
        wake();
        // Waiting releases the mutex, without which the I/O thread could not start the turn. The
        // check of running keeps the caller from hanging when the simulator is stopped meanwhile.
        cv.wait(lk, [&] { return io_generation >= target || !running; });
    }

    std::vector<uint8_t> make_calibration_data() const {
        // Deterministic bytes from the points, padded past the inline payload size so that
        // a normal calibration takes the large-payload path of the client.
        kv5_sim_writer_t w;
        w.raw("KV5SIMCAL1", 10).raw_u32(uint32_t(points.size()));
        for (const kv5_sim_cal_point_t& p : points) {
            w.raw_u64(uint64_t(kv5_sim_to_f22(p.x)))
                .raw_u64(uint64_t(kv5_sim_to_f22(p.y)))
                .raw_u64(uint64_t(kv5_sim_to_f22(p.z)))
                .raw_u32(p.eye);
        }
        // The compute paths build the data before they raise the number, so the first calibration
        // embeds 0 and leaves calibration_number at 1. Consecutive calibrations of the same points
        // therefore differ in their bytes.
        w.raw_u32(calibration_number);
        while (w.bytes.size() < 2048) w.raw_u8(uint8_t(w.bytes.size() * 7 + points.size()));
        return w.bytes;
    }

    // ---- output ----

    void queue(conn_t& c, std::vector<uint8_t> bytes, int64_t gap_after_us = 0) {
        // Bytes for a dead connection are dropped silently, so code that queues several packets in
        // a row need not check after each one.
        if (c.dead) return;
        // Exceeding the limit closes the connection instead of losing one packet, which would
        // leave a gap in the byte stream. The connection may thus be dead when this returns,
        // though the reference stays valid.
        if (c.out_bytes + bytes.size() > kMaxQueuedReplyBytes) {
            close_conn(c);
            return;
        }
        c.out_bytes += bytes.size();
        out_chunk_t chunk;
        chunk.bytes = std::move(bytes);
        chunk.gap_after_us = gap_after_us;
        c.out.push_back(std::move(chunk));
    }

    // Queues the bytes as separate chunks, each with its own send. 45 bytes in pieces of 20 become
    // 20, 20 and 5, with the gap after the first two. There is none after the last piece, so
    // whatever is queued next is not held up.
    void queue_split(conn_t& c, const std::vector<uint8_t>& bytes, size_t piece, int64_t gap_us) {
        // With a piece size of 0 the offset would never advance and the loop would not end.
        if (piece == 0) piece = 1;
        for (size_t off = 0; off < bytes.size(); off += piece) {
            size_t n = std::min(piece, bytes.size() - off);
            bool last = off + n >= bytes.size();
            queue(c, std::vector<uint8_t>(bytes.begin() + long(off), bytes.begin() + long(off + n)),
                  last ? 0 : gap_us);
        }
    }

    // Puts the close in line behind the output queued earlier, so the peer still receives those
    // bytes first. The chunk carries no data and does not change out_bytes.
    void queue_close(conn_t& c) {
        out_chunk_t chunk;
        chunk.close = true;
        c.out.push_back(std::move(chunk));
    }

    // May be called again on a closed connection, because the descriptor is set to -1 and then
    // skipped. The map entry is left alone, since callers may be iterating over conns or hold a
    // reference to it.
    void close_conn(conn_t& c) {
        if (c.fd >= 0) {
            shutdown(c.fd, SHUT_RDWR);
            close(c.fd);
        }
        c.fd = -1;
        c.dead = true;
    }

    // Writes until the queue is empty, the socket is full, a pause begins or the connection ends.
    // The caller passes the time, so that one turn judges pauses by a single clock value.
    void flush(conn_t& c, int64_t now) {
        while (!c.dead && !c.out.empty() && c.resume_at_us <= now) {
            out_chunk_t& chunk = c.out.front();
            if (chunk.close) {
                close_conn(c);
                return;
            }
            while (chunk.offset < chunk.bytes.size()) {
                // MSG_NOSIGNAL turns a write to a vanished peer into an error code; otherwise
                // SIGPIPE would by default end the whole test process.
                ssize_t n = send(c.fd, chunk.bytes.data() + chunk.offset,
                                 chunk.bytes.size() - chunk.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    // The socket buffer is full. The offset keeps the progress, and run asks ppoll
                    // for writability so that the next flush can go on.
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                    close_conn(c);
                    return;
                }
                chunk.offset += size_t(n);
            }
            c.out_bytes -= chunk.bytes.size();
            // Copied first because pop_front destroys the chunk the reference points to.
            int64_t gap = chunk.gap_after_us;
            c.out.pop_front();
            if (gap > 0) {
                // With a gap of 5000 and a turn at 1000000, nothing more is written before
                // 1005000. run shortens its ppoll timeout to that moment.
                c.resume_at_us = now + gap;
                return;
            }
        }
    }

    // Decides whether a connection gets a row now. A stream that is off sends to nobody, a
    // subscribed one to its subscribers, and any other mode to every mode 1 connection. An id
    // without an entry counts as subscribed mode.
    bool wants_rows(const conn_t& c, uint32_t stream_id) const {
        if (c.dead || c.mode != 1 || silent) return false;
        auto it = streams.find(stream_id);
        kv5_sim_stream_mode_t mode =
            it == streams.end() ? KV5_SIM_STREAM_SUBSCRIBED : it->second.mode;
        if (mode == KV5_SIM_STREAM_OFF) return false;
        if (mode == KV5_SIM_STREAM_SUBSCRIBED && !c.subs.count(stream_id)) return false;
        // A slow reader skips rows above this limit, while replies and notifications are still
        // queued up to the larger limit in queue.
        return c.out_bytes < kMaxQueuedBytes;
    }

    void broadcast_note(uint32_t op, const kv5_sim_writer_t& values) {
        // In silence the notification is lost and not kept for later.
        if (silent) return;
        std::vector<uint8_t> p =
            kv5_sim_packet(KV5_SIM_PACKET_NOTIFICATION, 0, op, 0, values.bytes);
        for (auto& kv : conns)
            if (kv.second->mode == 1) queue(*kv.second, p);
        // The caller may be a test thread while the I/O thread sits in ppoll without watching for
        // writability on these connections; the wakeup makes it flush.
        wake();
    }

    // Builds a notification's payload from the current state, so the state has to be changed
    // before this is called. Operations without a case, such as entering or leaving calibration,
    // get an empty payload.
    kv5_sim_writer_t state_values(uint32_t op) const {
        kv5_sim_writer_t w;
        switch (op) {
            case KV5_SIM_NOTIFY_DISPLAY_AREA:
                w.point3d(area.top_left.x, area.top_left.y, area.top_left.z)
                    .point3d(area.top_right.x, area.top_right.y, area.top_right.z)
                    .point3d(area.bottom_left.x, area.bottom_left.y, area.bottom_left.z);
                break;
            case KV5_SIM_NOTIFY_OUTPUT_FREQUENCY:
                w.f16(output_frequency);
                break;
            case KV5_SIM_NOTIFY_FREQUENCIES:
                w.u32_pair(freq_second, freq_first);
                break;
            case KV5_SIM_NOTIFY_PAUSE_STATE:
                w.u32(paused ? 1 : 0);
                break;
            case KV5_SIM_NOTIFY_ENABLED_EYE:
                w.u32(enabled_eye);
                break;
            case KV5_SIM_NOTIFY_CALIBRATION_CHANGED:
                w.u32(calibration_number);
                break;
            case KV5_SIM_NOTIFY_3200:
                w.string("notification-3200");
                break;
            case KV5_SIM_NOTIFY_3210:
                w.string("notification-3210");
                break;
            case KV5_SIM_NOTIFY_FACE_TYPE:
                w.string(face_type);
                break;
            default:
                break;
        }
        return w;
    }

    // ---- faults ----

    bool take_fault(uint32_t op, kv5_sim_fault_t* out) {
        for (size_t i = 0; i < faults.size(); ++i) {
            kv5_sim_fault_t& f = faults[i];
            // A fault for any operation does not reach time sync or stream rows; those need a
            // fault that names them. Otherwise a steady stream would use up a fault meant for the
            // next request.
            bool match = f.op == op || (f.op == KV5_SIM_OP_ANY && op != KV5_SIM_OP_TIMESYNC &&
                                        op != KV5_SIM_OP_STREAM);
            if (!match || f.count == 0) continue;
            *out = f;
            // A count of 3 serves three matches, and the entry is then removed. A negative count
            // is never lowered and lasts until the faults are cleared. The copy for the caller is
            // made before this line because erasing invalidates the reference.
            if (f.count > 0 && --f.count == 0) faults.erase(faults.begin() + long(i));
            return true;
        }
        return false;
    }

    // ---- requests ----

    void log_entry(kv5_sim_request_t r) {
        r.index = ++log_index;
        // Removing from the front shifts the whole vector, so a tenth goes at once: at 200000
        // entries the oldest 20000 are dropped, and the shift is paid once per 20000 requests.
        if (log.size() >= kMaxLogEntries) log.erase(log.begin(), log.begin() + kMaxLogEntries / 10);
        log.push_back(std::move(r));
        cv.notify_all();
    }

    // Keeps the number and status key 7 in step. The request handler passes false and records a
    // note instead, so that the notification is queued behind the reply.
    void set_calibration_number_locked(uint32_t n, bool notify) {
        calibration_number = n;
        status[7] = std::to_string(n);
        if (notify) broadcast_note(KV5_SIM_NOTIFY_CALIBRATION_CHANGED, state_values(3220));
    }

    // Applies one request to the device state and returns its status, 0 for success. Reply values
    // go to v and notifications to notes; neither is sent from here. A failing case may leave
    // values behind, since emit_reply drops them. Runs with the mutex held.
    uint32_t handle(conn_t& c, const kv5_sim_request_t& r, kv5_sim_writer_t* v,
                    std::vector<note_t>* notes) {
        // Takes the payload at once, so a case has to update the state before it calls this.
        auto note = [&](uint32_t op) { notes->push_back({op, state_values(op)}); };
        // Fails when the argument is absent. It does not check the argument's type.
        auto num = [&](size_t i, double* out) {
            const kv5_sim_item_t* it = r.value(i);
            if (!it) return false;
            *out = it->number;
            return true;
        };
        const kv5_sim_item_t* a0 = r.value(0);
        if (!r.decoded) return KV5_SIM_STATUS_INVALID_PAYLOAD;
        switch (r.op()) {
            case KV5_SIM_OP_PROTOCOL_VERSION: {
                if (!a0 || a0->type != KV5_SIM_FIELD_U32_VECTOR)
                    return KV5_SIM_STATUS_INVALID_PAYLOAD;
                // Recorded before the decision, so a test can read what was offered even when the
                // request is refused.
                offered_versions.clear();
                for (double d : a0->numbers) offered_versions.push_back(uint32_t(d));
                if (version_override) {
                    v->u32(version_override);
                    return 0;
                }
                // Picks the highest offered version that is also accepted. With the default list,
                // an offer of 0x00010003 and 0x00010009 gives 0x00010003. A separate flag marks
                // success because 0 could itself be a listed version.
                uint32_t best = 0;
                bool found = false;
                for (uint32_t o : offered_versions)
                    if (std::find(accepted_versions.begin(), accepted_versions.end(), o) !=
                            accepted_versions.end() &&
                        (!found || o > best)) {
                        best = o;
                        found = true;
                    }
                if (!found) return version_none_status;
                v->u32(best);
                return 0;
            }
            case KV5_SIM_OP_CALIBRATION_START:
            case KV5_SIM_OP_CALIBRATION_START_EYE:
                // Starting again while already calibrating is accepted and discards the points
                // collected so far.
                calibrating = true;
                status[8] = "true";
                points.clear();
                if (calibration_notes) note(KV5_SIM_NOTIFY_CALIBRATION_ENTERED);
                return 0;
            case KV5_SIM_OP_CALIBRATION_STOP:
                // Points, data and number are kept, so a test can still inspect them after the
                // calibration has been left.
                calibrating = false;
                status[8] = "false";
                if (calibration_notes) note(KV5_SIM_NOTIFY_CALIBRATION_LEFT);
                return 0;
            case KV5_SIM_OP_CALIBRATION_ADD_POINT:
            case KV5_SIM_OP_CALIBRATION_ADD_POINT_3D:
            case KV5_SIM_OP_CALIBRATION_ADD_POINT_PER_EYE: {
                kv5_sim_cal_point_t p;
                p.op = r.op();
                // The eye follows the coordinates: it is argument 2 after x and y, and argument 3
                // when a z is sent. All arguments are checked before the point is stored.
                bool three = r.op() == KV5_SIM_OP_CALIBRATION_ADD_POINT_3D;
                if (!num(0, &p.x) || !num(1, &p.y) || (three && !num(2, &p.z)) ||
                    !r.value(three ? 3 : 2))
                    return KV5_SIM_STATUS_INVALID_PAYLOAD;
                p.eye = r.value_u32(three ? 3 : 2);
                points.push_back(p);
                // The per-eye form reports an eye back: 1 and 2 are echoed and every other value
                // gives 3.
                if (r.op() == KV5_SIM_OP_CALIBRATION_ADD_POINT_PER_EYE)
                    v->u32(p.eye == 1 || p.eye == 2 ? p.eye : 3);
                return 0;
            }
            case KV5_SIM_OP_CALIBRATION_REMOVE_POINT:
            case KV5_SIM_OP_CALIBRATION_REMOVE_POINT_3D: {
                bool three = r.op() == KV5_SIM_OP_CALIBRATION_REMOVE_POINT_3D;
                double x, y, z = 0;
                if (!num(0, &x) || !num(1, &y) || (three && !num(2, &z)))
                    return KV5_SIM_STATUS_INVALID_PAYLOAD;
                // Coordinates match within 1e-6, which allows for rounding on the way here. All
                // matching points go, and finding none is still a success. The form without z
                // ignores depth, so it also removes points that were added with one.
                points.erase(std::remove_if(points.begin(), points.end(),
                                            [&](const kv5_sim_cal_point_t& p) {
                                                return std::fabs(p.x - x) < 1e-6 &&
                                                       std::fabs(p.y - y) < 1e-6 &&
                                                       (!three || std::fabs(p.z - z) < 1e-6);
                                            }),
                             points.end());
                return 0;
            }
            case KV5_SIM_OP_CALIBRATION_CLEAR:
                points.clear();
                return 0;
            case KV5_SIM_OP_CALIBRATION_COMPUTE:
            case KV5_SIM_OP_CALIBRATION_COMPUTE_PER_EYE:
                // No points and no started calibration are required. The data is built before the
                // number rises, and a test's fixed data is left as it is.
                if (!calibration_fixed) calibration_data = make_calibration_data();
                set_calibration_number_locked(calibration_number + 1, false);
                if (calibration_notes) note(KV5_SIM_NOTIFY_CALIBRATION_CHANGED);
                if (r.op() == KV5_SIM_OP_CALIBRATION_COMPUTE_PER_EYE) v->u32(3);
                return 0;
            case KV5_SIM_OP_CALIBRATION_RETRIEVE:
                v->blob(calibration_data.data(), calibration_data.size());
                return 0;
            case KV5_SIM_OP_CALIBRATION_APPLY:
                if (!a0 || a0->type != KV5_SIM_FIELD_BLOB) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                // The decoder keeps blob bytes in the text field, so this is a binary copy. The
                // data is replaced even when a test had fixed it.
                calibration_data.assign(a0->text.begin(), a0->text.end());
                applied.push_back(calibration_data);
                set_calibration_number_locked(calibration_number + 1, false);
                if (calibration_notes) note(KV5_SIM_NOTIFY_CALIBRATION_CHANGED);
                return 0;
            case KV5_SIM_OP_ENUMERATE_STREAM_TYPES: {
                const struct {
                    uint32_t id;
                    const char* n1;
                    const char* n2;
                } types[] = {{1280, "gaze", "gaze data"},
                             {1281, "image", "camera image"},
                             {1283, "stream-1283", "stream 1283"},
                             {1284, "presence", "user presence"},
                             {1285, "wearable", "wearable data"}};
                // The list header states the number of entries, so the 5 has to change together
                // with the table above.
                v->list(5, 0);
                for (const auto& t : types) v->sttype(t.id, t.n1, t.n2, 1);
                return 0;
            }
            case KV5_SIM_OP_ENUMERATE_STREAM_COLUMNS: {
                // A stream without known columns gets an empty list and success, not an error.
                uint32_t id = r.value_u32(0);
                std::vector<uint32_t> cols;
                if (id == KV5_SIM_STREAM_GAZE)
                    cols = kv5_sim_gaze_columns_all();
                else if (id == KV5_SIM_STREAM_WEARABLE)
                    cols = kv5_sim_wearable_columns_all();
                else if (id == KV5_SIM_STREAM_PRESENCE)
                    cols = {1, 2};
                else if (id == KV5_SIM_STREAM_IMAGE)
                    cols = {1, 2, 3, 4, 5};
                v->list(uint32_t(cols.size()), 0);
                for (uint32_t col : cols)
                    v->stcol(col, "column-" + std::to_string(col), "stream-" + std::to_string(id),
                             id, 0);
                return 0;
            }
            case KV5_SIM_OP_SUBSCRIBE:
            case KV5_SIM_OP_UNSUBSCRIBE: {
                uint32_t id = r.value_u32(0);
                if (!a0 || !streams.count(id)) return KV5_SIM_STATUS_INVALID_PARAMETER;
                if (r.op() == KV5_SIM_OP_SUBSCRIBE) {
                    c.subs.insert(id);
                    // The schedule is shared, so a new subscriber restarts the timing for everyone
                    // on this stream.
                    streams[id].next_due_us = 0;  // the first row follows soon after
                } else {
                    c.subs.erase(id);
                }
                // Wakes wait_subscribed, whose condition depends on the set just changed.
                cv.notify_all();
                return 0;
            }
            case KV5_SIM_OP_CONFIG_GET_KEY: {
                auto it = config_keys.find(r.value_text(0));
                if (!a0 || it == config_keys.end()) return KV5_SIM_STATUS_UNKNOWN_ID;
                // The stored bytes are a complete encoded node, so they are appended without a
                // field header of their own.
                v->raw(it->second.data(), it->second.size());
                return 0;
            }
            case KV5_SIM_OP_PROPERTIES:
                // Properties and status entries follow one another without a list header, unlike
                // the capabilities below, which begin with their count.
                for (const auto& e : properties) v->keyvalue(e.first, e.second);
                return 0;
            case KV5_SIM_OP_STATUS:
                for (const auto& e : status) v->keyvalue(e.first, e.second);
                return 0;
            case KV5_SIM_OP_CAPABILITIES:
                v->list(uint32_t(capabilities.size()), 0);
                for (const auto& e : capabilities) v->keyvalue(e.first, e.second);
                return 0;
            case KV5_SIM_OP_TRACK_BOX:
                // The three low bits of i select the corner: bit 0 the sign of x, bit 1 the sign
                // of y, bit 2 the near or far z. For i = 5 the corner is (200, -150, 800).
                for (int i = 0; i < 8; ++i)
                    v->point3d((i & 1) ? 200.0 : -200.0, (i & 2) ? 150.0 : -150.0,
                               (i & 4) ? 800.0 : 450.0);
                return 0;
            case KV5_SIM_OP_DEVICE_INFO:
                for (const std::string& s : info) v->string(s);
                return 0;
            case KV5_SIM_OP_DISPLAY_AREA_GET:
                *v = state_values(KV5_SIM_NOTIFY_DISPLAY_AREA);
                return 0;
            case KV5_SIM_OP_DISPLAY_AREA_SET: {
                double d[9];
                // All nine numbers are read before any is stored, so a request with too few leaves
                // the old area untouched. They arrive as top left, top right and bottom left,
                // three each.
                for (size_t i = 0; i < 9; ++i)
                    if (!num(i, &d[i])) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                area.top_left = {float(d[0]), float(d[1]), float(d[2])};
                area.top_right = {float(d[3]), float(d[4]), float(d[5])};
                area.bottom_left = {float(d[6]), float(d[7]), float(d[8])};
                note(KV5_SIM_NOTIFY_DISPLAY_AREA);
                return 0;
            }
            case KV5_SIM_OP_DISPLAY_AREA_WRITABLE:
            case KV5_SIM_OP_LENS_WRITABLE:
                v->u32(1);
                return 0;
            case KV5_SIM_OP_LENS_SET: {
                double d[6];
                for (size_t i = 0; i < 6; ++i)
                    if (!num(i, &d[i])) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                // The six numbers fill two points in turn: index 4 goes to lens[1][1].
                for (int i = 0; i < 6; ++i) lens[i / 3][i % 3] = float(d[i]);
                return 0;
            }
            case KV5_SIM_OP_LENS_GET:
                v->point3d(lens[0][0], lens[0][1], lens[0][2])
                    .point3d(lens[1][0], lens[1][1], lens[1][2]);
                return 0;
            case KV5_SIM_OP_DIAGNOSTICS_DUMP:
                return 0;
            case KV5_SIM_OP_DIAGNOSTICS_GET: {
                std::string d = "diagnostics-" + std::to_string(r.value_u32(0));
                v->blob(d.data(), d.size());
                return 0;
            }
            case KV5_SIM_OP_OUTPUT_FREQUENCY_GET:
                v->f16(output_frequency);
                return 0;
            case KV5_SIM_OP_OUTPUT_FREQUENCY_SET: {
                double hz;
                if (!num(0, &hz)) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                // The value is not compared with the enumerated frequencies; whatever the client
                // sends is stored and reported.
                output_frequency = float(hz);
                note(KV5_SIM_NOTIFY_OUTPUT_FREQUENCY);
                return 0;
            }
            case KV5_SIM_OP_OUTPUT_FREQUENCY_ENUMERATE:
                v->f16_vector(output_frequencies);
                return 0;
            case KV5_SIM_OP_FREQUENCIES_GET:
                v->u32_pair(freq_second, freq_first);
                return 0;
            case KV5_SIM_OP_FREQUENCIES_SET:
                // The wire pair carries the caller's second number first.
                if (!r.value(1)) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                freq_second = r.value_u32(0);
                freq_first = r.value_u32(1);
                note(KV5_SIM_NOTIFY_FREQUENCIES);
                return 0;
            case KV5_SIM_OP_FREQUENCIES_ENUMERATE:
                v->list(uint32_t(freq_pairs.size()), 0);
                // Stored pairs are swapped for the wire as well: the pair 30, 60 goes out as 60,
                // 30.
                for (const auto& p : freq_pairs) v->u32_pair(p.second, p.first);
                return 0;
            case KV5_SIM_OP_NAME_GET:
                v->string(device_name);
                return 0;
            case KV5_SIM_OP_NAME_SET:
                if (!a0) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                device_name = a0->text;
                return 0;
            case KV5_SIM_OP_EXTENSION_ENABLE:
                if (!a0) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                if (a0->u != 1 && a0->u != 2) return KV5_SIM_STATUS_UNKNOWN_ID;
                extensions_enabled.insert(uint32_t(a0->u));
                return 0;
            case KV5_SIM_OP_EXTENSIONS_AVAILABLE:
                // Lists what can be enabled, independent of what is enabled now. The ids have to
                // agree with those the enable request accepts.
                v->list(2, 0).extension(1, 0, "lowblink", 1).extension(2, 0, "syncport", 1);
                return 0;
            case KV5_SIM_OP_EXTENSIONS_ENABLED:
                v->list(uint32_t(extensions_enabled.size()), 0);
                for (uint32_t e : extensions_enabled)
                    v->extension(e, 0, e == 1 ? "lowblink" : "syncport", 1);
                return 0;
            case KV5_SIM_OP_LOWBLINK_GET:
            case KV5_SIM_OP_LOWBLINK_SET:
                // Checked before the argument, so without extension 1 even a malformed set request
                // is answered with the missing-extension status.
                if (!extensions_enabled.count(1)) return KV5_SIM_STATUS_EXTENSION_REQUIRED;
                if (r.op() == KV5_SIM_OP_LOWBLINK_GET) {
                    v->u32(lowblink);
                } else {
                    if (!a0) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                    lowblink = uint32_t(a0->u);
                }
                return 0;
            case KV5_SIM_OP_ILLUMINATION_GET:
                v->string(illumination);
                return 0;
            case KV5_SIM_OP_ILLUMINATION_SET:
                if (!a0) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                if (std::find(illuminations.begin(), illuminations.end(), a0->text) ==
                    illuminations.end())
                    return KV5_SIM_STATUS_INVALID_PARAMETER;
                illumination = a0->text;
                return 0;
            case KV5_SIM_OP_ILLUMINATION_ENUMERATE:
                v->string_vector(illuminations);
                return 0;
            case KV5_SIM_OP_GEOMETRY_MOUNTING:
                v->u32(1).f16(0.5f).f16(-12.25f).point3d(1.0, 2.0, 3.0).point3d(4.0, 5.0, 6.0);
                return 0;
            case KV5_SIM_OP_POWER_SAVE_ON:
                power_save = true;
                return 0;
            case KV5_SIM_OP_POWER_SAVE_OFF:
                power_save = false;
                return 0;
            case KV5_SIM_OP_REMOTE_WAKE_ON:
                remote_wake = true;
                return 0;
            case KV5_SIM_OP_REMOTE_WAKE_OFF:
                remote_wake = false;
                return 0;
            case KV5_SIM_OP_FILE_LIST: {
                std::vector<std::string> names;
                // The map is ordered by name, so the listing does not depend on the order in which
                // the files were written.
                for (const auto& f : files) names.push_back(f.first);
                v->string_vector(names);
                return 0;
            }
            case KV5_SIM_OP_FILE_WRITE: {
                const kv5_sim_item_t* data = r.value(1);
                if (!a0 || !data) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                // Creates the file or replaces its whole content; nothing is appended.
                files[a0->text].assign(data->text.begin(), data->text.end());
                return 0;
            }
            case KV5_SIM_OP_FILE_READ: {
                auto it = files.find(r.value_text(0));
                if (!a0 || it == files.end()) return KV5_SIM_STATUS_UNKNOWN_ID;
                v->string(it->first).blob(it->second.data(), it->second.size());
                return 0;
            }
            case KV5_SIM_OP_FILE_ERASE:
                // Erasing reports how many entries went, so a file that does not exist gives the
                // unknown-id status.
                if (!a0 || !files.erase(a0->text)) return KV5_SIM_STATUS_UNKNOWN_ID;
                return 0;
            case KV5_SIM_OP_PAUSE_STATE:
                // Values above 1 are refused before anything changes, so paused and status key 3
                // move together or not at all.
                if (!a0 || a0->u > 1) return KV5_SIM_STATUS_INVALID_PARAMETER;
                paused = a0->u == 1;
                status[3] = status_text(paused);
                note(KV5_SIM_NOTIFY_PAUSE_STATE);
                return 0;
            case KV5_SIM_OP_ENABLED_EYE_SET:
                if (!a0) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                enabled_eye = uint32_t(a0->u);
                note(KV5_SIM_NOTIFY_ENABLED_EYE);
                return 0;
            case KV5_SIM_OP_ENABLED_EYE_GET:
                v->u32(enabled_eye);
                return 0;
            case KV5_SIM_OP_FACE_TYPE_GET:
                v->string(face_type);
                return 0;
            case KV5_SIM_OP_FACE_TYPE_SET:
                if (!a0) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                if (std::find(face_types.begin(), face_types.end(), a0->text) == face_types.end())
                    return KV5_SIM_STATUS_INVALID_PARAMETER;
                face_type = a0->text;
                note(KV5_SIM_NOTIFY_FACE_TYPE);
                return 0;
            case KV5_SIM_OP_FACE_TYPE_ENUMERATE:
                v->string_vector(face_types);
                return 0;
            case KV5_SIM_OP_CUSTOM_COMMAND:
                if (!a0 || a0->type != KV5_SIM_FIELD_BLOB) return KV5_SIM_STATUS_INVALID_PAYLOAD;
                v->blob(a0->text.data(), a0->text.size());  // echoes the command
                return 0;
            default:
                return KV5_SIM_STATUS_UNKNOWN_OPERATION;
        }
    }

    // Lays out the answer to one request, with the fault that applies to it, if any.
    void emit_reply(conn_t& c, uint32_t tid, uint32_t op, uint32_t st,
                    const kv5_sim_writer_t& values, const kv5_sim_fault_t* f) {
        // A reply with a nonzero status carries no values, even if the handler or a hook had
        // written some.
        std::vector<uint8_t> reply = kv5_sim_packet(KV5_SIM_PACKET_RESPONSE, tid, op, st,
                                                    st ? std::vector<uint8_t>() : values.bytes);
        if (!f) {
            queue(c, reply);
            return;
        }
        const int64_t gap = int64_t(f->gap_ms) * 1000;
        switch (f->kind) {
            case KV5_SIM_FAULT_LATE_REPLY:
                // The connection is not blocked meanwhile: replies to later requests can overtake
                // this one.
                c.delayed.push_back({now_us() + int64_t(f->delay_ms) * 1000, reply});
                break;
            case KV5_SIM_FAULT_ERROR_STATUS:
                // The request has already been handled, so its effects on the device state remain
                // although the client is told that it failed.
                queue(c, kv5_sim_packet(KV5_SIM_PACKET_RESPONSE, tid, op, f->status, {}));
                break;
            case KV5_SIM_FAULT_EXTRA_VALUE: {
                // Sends a well-formed reply to a different operation under the right transaction
                // id: 3 points, or 8 when the client asked for the display area itself. Each point
                // counts up from its index, so the third is (2, 3, 4).
                uint32_t other = op == KV5_SIM_OP_DISPLAY_AREA_GET ? KV5_SIM_OP_TRACK_BOX
                                                                   : KV5_SIM_OP_DISPLAY_AREA_GET;
                kv5_sim_writer_t w;
                int points = other == KV5_SIM_OP_TRACK_BOX ? 8 : 3;
                for (int i = 0; i < points; ++i) w.point3d(i, i + 1, i + 2);
                queue(c, kv5_sim_packet(KV5_SIM_PACKET_RESPONSE, tid, other, 0, w.bytes));
                break;
            }
            case KV5_SIM_FAULT_MISSING_VALUE:
                queue(c, kv5_sim_packet(KV5_SIM_PACKET_RESPONSE, tid, KV5_SIM_OP_CALIBRATION_START,
                                        0, {}));
                break;
            case KV5_SIM_FAULT_WRONG_TYPE: {
                // Operations that answer with a string get a number, and the others get a string.
                // The packet also names an operation whose real answer has that type, so it is
                // consistent in itself and differs only from what was asked.
                const bool string_due = op == KV5_SIM_OP_DEVICE_INFO || op == KV5_SIM_OP_NAME_GET ||
                                        op == KV5_SIM_OP_ILLUMINATION_GET ||
                                        op == KV5_SIM_OP_FACE_TYPE_GET ||
                                        op == KV5_SIM_OP_FILE_READ;
                kv5_sim_writer_t w;
                if (string_due)
                    w.u32(7);
                else
                    w.string("wrong-type");
                queue(c, kv5_sim_packet(
                             KV5_SIM_PACKET_RESPONSE, tid,
                             string_due ? KV5_SIM_OP_DISPLAY_AREA_WRITABLE : KV5_SIM_OP_NAME_GET, 0,
                             w.bytes));
                break;
            }
            case KV5_SIM_FAULT_TRUNCATED: {
                std::vector<uint8_t> b = values.bytes;
                auto spans = top_level_spans(b);
                // Cuts at the start of the last top-level value: three values of 9 bytes shrink
                // from 27 to 18. A single value leaves nothing, and then three bytes are sent,
                // fewer than the five that begin a field.
                if (!spans.empty()) b.resize(spans.back().first);
                if (b.empty()) b = {KV5_SIM_FIELD_U32, 0, 0};  // not even one whole field
                queue(c, kv5_sim_packet(KV5_SIM_PACKET_RESPONSE, tid, op, st, b));
                break;
            }
            case KV5_SIM_FAULT_SPLIT:
                queue_split(c, reply, f->split_bytes, gap);
                break;
            case KV5_SIM_FAULT_COALESCE_STALE: {
                // Both packets form one chunk and are offered to the socket in one send, so the
                // client can find the older transaction's reply ahead of its own in a single read.
                // For transaction 0 the older id wraps to 0xffffffff.
                std::vector<uint8_t> both =
                    kv5_sim_packet(KV5_SIM_PACKET_RESPONSE, tid - 1, op, st,
                                   st ? std::vector<uint8_t>() : values.bytes);
                both.insert(both.end(), reply.begin(), reply.end());
                queue(c, both);
                break;
            }
            case KV5_SIM_FAULT_COALESCE_NOTIFY: {
                // The reply comes first and the notification directly behind it in the same chunk,
                // so a client that stops after its reply still has bytes left to process.
                std::vector<uint8_t> both = reply;
                std::vector<uint8_t> n =
                    kv5_sim_packet(KV5_SIM_PACKET_NOTIFICATION, 0, f->notify_op, 0,
                                   state_values(f->notify_op).bytes);
                both.insert(both.end(), n.begin(), n.end());
                queue(c, both);
                break;
            }
            case KV5_SIM_FAULT_STREAM_WITH_TID:
            case KV5_SIM_FAULT_NOTIFY_WITH_TID: {
                // Sends a packet that is not a reply but carries the request's transaction id.
                // When the reply follows, the pause is at least 20 ms: a gap of 5 ms becomes 20
                // and one of 50 stays 50.
                std::vector<uint8_t> p;
                if (f->kind == KV5_SIM_FAULT_STREAM_WITH_TID)
                    p = kv5_sim_packet(
                        KV5_SIM_PACKET_STREAM, tid, KV5_SIM_STREAM_GAZE, 0,
                        kv5_sim_encode_gaze(kv5_sim_gaze_at(pattern, gaze_template, device_now()),
                                            gaze_columns));
                else
                    p = kv5_sim_packet(KV5_SIM_PACKET_NOTIFICATION, tid, f->notify_op, 0,
                                       state_values(f->notify_op).bytes);
                // Its own write, so that the client handles it before the reply can come.
                queue(c, p, f->then_reply ? std::max<int64_t>(gap, 20000) : 0);
                if (f->then_reply) queue(c, reply);
                break;
            }
            case KV5_SIM_FAULT_OVERSIZED_HEADER: {
                // The header announces the length, and a body of zeros follows only on request,
                // capped at 256 MiB. Without the body, a reader that believes the header takes the
                // following packets for the missing payload.
                uint32_t length = f->length ? f->length : kOversizedDefault;
                kv5_sim_header_t h;
                h.type = KV5_SIM_PACKET_RESPONSE;
                h.transaction_id = tid;
                h.op = op;
                h.payload_length = length;
                std::vector<uint8_t> b(KV5_SIM_HEADER_SIZE);
                kv5_sim_write_header(h, b.data());
                if (f->send_body) b.resize(b.size() + std::min<uint32_t>(length, 256u << 20), 0);
                queue(c, b);
                if (f->then_reply) queue(c, reply);
                break;
            }
            case KV5_SIM_FAULT_SILENCE:
                break;
            case KV5_SIM_FAULT_DISCONNECT:
                // Goes through the queue, so replies to earlier requests are written before the
                // connection closes.
                queue_close(c);
                break;
            case KV5_SIM_FAULT_GARBAGE:
                queue(c, garbage_bytes(f->length ? f->length : kGarbageDefault, garbage_seed++));
                if (f->then_reply) queue(c, reply);
                break;
            case KV5_SIM_FAULT_WRONG_SEQUENCE:
                // A reply that answers another transaction.
                queue(c, kv5_sim_packet(KV5_SIM_PACKET_RESPONSE, tid + 1000, op, st,
                                        st ? std::vector<uint8_t>() : values.bytes));
                break;
        }
    }

    void answer_request(int conn_id, const kv5_sim_request_t& r, std::unique_lock<std::mutex>& lk) {
        // A silent device has already logged the request but does not handle it, so its state
        // stays unchanged and no fault is used up.
        if (silent || r.header.type != KV5_SIM_PACKET_REQUEST) return;
        kv5_sim_writer_t values;
        uint32_t st = 0;
        std::vector<note_t> notes;
        bool handled = false;
        if (hook) {
            // Works on a copy because a test may replace the hook while the mutex is released.
            kv5_sim_request_hook_t h = hook;
            // Released so that the hook can call the simulator's public methods, which take this
            // same mutex.
            lk.unlock();
            handled = h(r, &values, &st);
            lk.lock();
        }
        // Looked up by id because the connection may have been closed while the mutex was free or
        // by an earlier request of the same batch. A reference taken before the hook could be
        // stale.
        auto it = conns.find(conn_id);
        if (it == conns.end() || it->second->dead) return;
        conn_t& c = *it->second;
        // The order of precedence is the hook, then a forced status, then normal handling with its
        // values possibly replaced. A request answered by the hook does not touch the device state
        // by itself.
        if (!handled) {
            auto s = reply_status.find(r.op());
            if (s != reply_status.end() && s->second) {
                st = s->second;
            } else {
                st = handle(c, r, &values, &notes);
                auto o = reply_values.find(r.op());
                // The replacement applies after success only, so an error from the handler still
                // reaches the client.
                if (o != reply_values.end() && st == 0) values = o->second;
            }
        }
        kv5_sim_fault_t f;
        // Taken once per answered request, whichever way the answer came about, so faults also
        // apply to replies from a hook.
        bool faulty = take_fault(r.op(), &f);
        emit_reply(c, r.transaction_id(), r.op(), st, values, faulty ? &f : nullptr);
        // Queued after the reply, and for every mode 1 connection, including the one that made the
        // request.
        for (const note_t& n : notes) broadcast_note(n.op, n.values);
    }

    void answer_timesync(conn_t& c, uint32_t kind, uint32_t seq) {
        if (silent) return;
        // Clamped at 0 because seconds and microseconds are sent unsigned. A device time of
        // 12345678 becomes 12 s and 345678 us.
        int64_t t = std::max<int64_t>(0, device_now());
        uint32_t sec = uint32_t(t / 1000000), usec = uint32_t(t % 1000000);
        std::vector<uint8_t> reply;
        // Kind 1 asks for the time and kind 2 gets a constant answer. Any other kind is ignored
        // before a fault is taken, so it does not use one up.
        if (kind == 1)
            reply = kv5_sim_timesync_packet(1, seq, sec, usec);
        else if (kind == 2)
            reply = kv5_sim_timesync_packet(2, seq, 0x00080001u, 0);
        else
            return;
        kv5_sim_fault_t f;
        if (!take_fault(KV5_SIM_OP_TIMESYNC, &f)) {
            queue(c, reply);
            return;
        }
        const int64_t gap = int64_t(f.gap_ms) * 1000;
        switch (f.kind) {
            case KV5_SIM_FAULT_LATE_REPLY:
                c.delayed.push_back({now_us() + int64_t(f.delay_ms) * 1000, reply});
                break;
            case KV5_SIM_FAULT_EXTRA_VALUE:
                // One byte too many; the client finds it in front of whatever is sent next.
                reply.push_back(0);
                queue(c, reply);
                break;
            case KV5_SIM_FAULT_MISSING_VALUE:
                // One byte too few, so a client that waits for the fixed size does not get a
                // complete packet.
                reply.pop_back();
                queue(c, reply);
                break;
            case KV5_SIM_FAULT_WRONG_TYPE:
                // Carries the time under kind 2, whichever kind was asked for.
                queue(c, kv5_sim_timesync_packet(2, seq, sec, usec));
                break;
            case KV5_SIM_FAULT_SPLIT:
                queue_split(c, reply, f.split_bytes, gap);
                break;
            case KV5_SIM_FAULT_COALESCE_STALE: {
                // The answer for the previous sequence number goes first, in the same chunk as the
                // right one.
                std::vector<uint8_t> both = kv5_sim_timesync_packet(1, seq - 1, sec, usec);
                both.insert(both.end(), reply.begin(), reply.end());
                queue(c, both);
                break;
            }
            case KV5_SIM_FAULT_WRONG_SEQUENCE:
            case KV5_SIM_FAULT_ERROR_STATUS:
                // Time-sync packets have no status field here, so an error-status fault is played
                // as an answer with the previous sequence number.
                queue(c, kv5_sim_timesync_packet(1, seq - 1, sec, usec));
                break;
            case KV5_SIM_FAULT_GARBAGE:
                queue(c, garbage_bytes(f.length ? f.length : kGarbageDefault, garbage_seed++));
                if (f.then_reply) queue(c, reply);
                break;
            case KV5_SIM_FAULT_DISCONNECT:
                queue_close(c);
                break;
            case KV5_SIM_FAULT_SILENCE:
                break;
            default:
                // Fault kinds without a meaning for time sync send the normal answer, yet the
                // fault has been used.
                queue(c, reply);
                break;
        }
    }

    // ---- input ----

    void on_bytes(conn_t& c, const uint8_t* data, size_t n, std::vector<kv5_sim_request_t>* got) {
        // The very first byte of a connection selects its mode and belongs to no packet. The
        // caller passes at least one byte, so data[0] exists.
        if (c.mode == 0) {
            c.mode = data[0];
            ++data;
            --n;
            kv5_sim_request_t r;
            r.connection = c.id;
            r.mode = c.mode;
            r.received_us = now_us();
            // The opening of a connection is logged like a request, with the mode in the status
            // field, so that tests can wait for it and count it.
            r.header.op = KV5_SIM_OP_CONNECTION;
            r.header.status = c.mode;
            r.decoded = true;
            // The mode is set before this call because log_entry also wakes wait_connections,
            // which may be counting connections of one mode.
            log_entry(r);
            if (c.mode != 1 && c.mode != 3) {
                close_conn(c);  // a mode this device does not serve
                return;
            }
        }
        // The mode byte often arrives alone, and then there is nothing more to parse.
        if (n == 0) return;
        if (c.mode == 3) {
            // Time-sync requests are framed by their fixed size on the stream socket.
            c.timesync_buffer.insert(c.timesync_buffer.end(), data, data + n);
            size_t off = 0;
            // Several requests can arrive in one read, and one request can be spread over several.
            // Complete ones are answered here, and the remainder stays in the buffer.
            while (c.timesync_buffer.size() - off >= KV5_SIM_TIMESYNC_SIZE) {
                const uint8_t* p = c.timesync_buffer.data() + off;
                kv5_sim_request_t r;
                r.connection = c.id;
                r.mode = 3;
                r.received_us = now_us();
                // These two numbers are copied in host byte order, unlike the big-endian lengths
                // inside packet fields. They fill the generic header so that the log has one form
                // for both modes.
                memcpy(&r.header.type, p, 4);
                memcpy(&r.header.transaction_id, p + 4, 4);
                r.header.op = KV5_SIM_OP_TIMESYNC;
                r.payload.assign(p, p + KV5_SIM_TIMESYNC_SIZE);
                r.decoded = true;
                off += KV5_SIM_TIMESYNC_SIZE;
                // Copied out before the request is moved into the log.
                uint32_t kind = r.header.type, seq = r.header.transaction_id;
                log_entry(std::move(r));
                answer_timesync(c, kind, seq);
            }
            c.timesync_buffer.erase(c.timesync_buffer.begin(),
                                    c.timesync_buffer.begin() + long(off));
            return;
        }
        // The reader keeps an incomplete packet between calls, so each read is passed on as it
        // comes.
        c.reader.feed(data, n);
        kv5_sim_header_t h;
        std::vector<uint8_t> payload;
        bool oversized;
        while (c.reader.next(&h, &payload, &oversized)) {
            kv5_sim_request_t r;
            r.connection = c.id;
            r.mode = 1;
            r.received_us = now_us();
            r.header = h;
            r.payload = payload;
            if (oversized) {
                // The request is still logged and passed on; the handler answers everything
                // undecoded with the invalid-payload status.
                r.decoded = false;
            } else if (payload.empty()) {
                r.decoded = true;
            } else if (payload.size() >= 2 && payload[0] == 0 && payload[1] == 0) {
                // Arguments are read from a payload that starts with two zero bytes, and decoding
                // begins behind them.
                r.decoded = kv5_sim_decode_fields(payload.data() + 2, payload.size() - 2, &r.args);
            }
            log_entry(r);
            // Requests are collected and not answered here, because answering may release the
            // mutex for a hook while the caller still works with this connection.
            got->push_back(std::move(r));
        }
    }

    // ---- streams ----

    bool make_row(uint32_t id, stream_t& s, std::vector<uint8_t>* row) {
        // A fixed row wins over the generator and is repeated byte for byte, including any
        // timestamp in it.
        if (s.has_row) {
            *row = s.row;
            return true;
        }
        int64_t t = device_now();
        switch (id) {
            case KV5_SIM_STREAM_GAZE:
                *row =
                    kv5_sim_encode_gaze(kv5_sim_gaze_at(pattern, gaze_template, t), gaze_columns);
                return true;
            case KV5_SIM_STREAM_PRESENCE:
                *row = kv5_sim_encode_presence(t, presence);
                return true;
            case KV5_SIM_STREAM_WEARABLE: {
                // The time is filled into a copy, so a stored timestamp of 0 keeps meaning the
                // current time for the next row as well.
                kv5_sim_wearable_t w = wearable;
                if (w.timestamp_us == 0) w.timestamp_us = t;
                *row = kv5_sim_encode_wearable(w, kv5_sim_wearable_columns_all());
                return true;
            }
            case KV5_SIM_STREAM_IMAGE:
                *row = kv5_sim_encode_image(t, image);
                return true;
            default:
                return false;  // other streams send only the rows a test gives
        }
    }

    void deliver_row(conn_t& c, uint32_t id, const std::vector<uint8_t>& packet,
                     const kv5_sim_fault_t* f) {
        // Counted before the fault is played, so a row replaced by garbage or held back still
        // counts. A silence fault takes the count back.
        streams[id].sent++;
        if (!f) {
            queue(c, packet);
            return;
        }
        switch (f->kind) {
            case KV5_SIM_FAULT_GARBAGE:
                queue(c, garbage_bytes(f->length ? f->length : kGarbageDefault, garbage_seed++));
                if (f->then_reply) queue(c, packet);
                break;
            case KV5_SIM_FAULT_OVERSIZED_HEADER: {
                uint32_t length = f->length ? f->length : kOversizedDefault;
                kv5_sim_header_t h;
                h.type = KV5_SIM_PACKET_STREAM;
                h.op = id;
                h.payload_length = length;
                std::vector<uint8_t> b(KV5_SIM_HEADER_SIZE);
                kv5_sim_write_header(h, b.data());
                if (f->send_body) b.resize(b.size() + std::min<uint32_t>(length, 256u << 20), 0);
                queue(c, b);
                if (f->then_reply) queue(c, packet);
                break;
            }
            case KV5_SIM_FAULT_SILENCE:
                streams[id].sent--;
                break;
            case KV5_SIM_FAULT_DISCONNECT:
                queue_close(c);
                break;
            case KV5_SIM_FAULT_SPLIT:
                // The row is split for this connection alone; other subscribers receive it through
                // their own queues.
                queue_split(c, packet, f->split_bytes, int64_t(f->gap_ms) * 1000);
                break;
            case KV5_SIM_FAULT_LATE_REPLY:
                c.delayed.push_back({now_us() + int64_t(f->delay_ms) * 1000, packet});
                break;
            default:
                // Fault kinds without a meaning for rows leave the row as it is, yet the fault has
                // been used.
                queue(c, packet);
                break;
        }
    }

    // Sends one row at once, outside the stream's schedule and without taking a fault. A negative
    // connection addresses all of them. With check_mode set, stream mode, subscription, silence
    // and the queue limit still apply.
    void send_row_locked(uint32_t id, const std::vector<uint8_t>& row, int connection, uint32_t tid,
                         bool check_mode) {
        std::vector<uint8_t> p = kv5_sim_packet(KV5_SIM_PACKET_STREAM, tid, id, 0, row);
        for (auto& kv : conns) {
            conn_t& c = *kv.second;
            if (connection >= 0 && c.id != connection) continue;
            if (c.dead || c.mode != 1) continue;
            if (check_mode && !wants_rows(c, id)) continue;
            streams[id].sent++;
            queue(c, p);
        }
        wake();
    }

    // Queues the rows that are due and returns the next due time, or INT64_MAX when no stream
    // needs the clock. run turns the result into its ppoll timeout.
    int64_t emit_streams(int64_t now) {
        int64_t next = INT64_MAX;
        for (auto& kv : streams) {
            stream_t& s = kv.second;
            if (s.rate_hz <= 0 || silent) continue;
            bool anyone = false;
            for (auto& ck : conns)
                if (wants_rows(*ck.second, kv.first)) anyone = true;
            if (!anyone) {
                // Forgets the schedule when nobody takes rows, so the next subscriber gets its
                // first row at once and not at some leftover due time.
                s.next_due_us = 0;
                continue;
            }
            // At 60 Hz the period is 16666 us. The lower bound of 1 us keeps very high rates from
            // giving a period of 0, with which the due time would never advance.
            int64_t period = std::max<int64_t>(1, int64_t(1e6 / s.rate_hz));
            if (s.next_due_us == 0) s.next_due_us = now;
            if (now >= s.next_due_us) {
                std::vector<uint8_t> row;
                if (make_row(kv.first, s, &row)) {
                    // The row is encoded once and shared, so all connections see the same
                    // timestamp and values.
                    std::vector<uint8_t> p =
                        kv5_sim_packet(KV5_SIM_PACKET_STREAM, 0, kv.first, 0, row);
                    kv5_sim_fault_t f;
                    // Taken once per row and not once per connection, so a fault with count 1 hits
                    // every receiver of the same row.
                    bool faulty = take_fault(KV5_SIM_OP_STREAM, &f);
                    for (auto& ck : conns)
                        if (wants_rows(*ck.second, kv.first))
                            deliver_row(*ck.second, kv.first, p, faulty ? &f : nullptr);
                }
                // Advances from the due time and not from now, so small delays do not add up: a
                // row due at 1000000 and sent at 1000300 is followed by one at 1016666.
                s.next_due_us += period;
                // A simulator that fell behind (a slow reader, a loaded machine) does not
                // burst to catch up.
                if (s.next_due_us < now - period) s.next_due_us = now + period;
            }
            next = std::min(next, s.next_due_us);
        }
        return next;
    }

    // ---- the I/O thread ----

    kv5_sim_error_t open_listener() {
        // Non-blocking, because run accepts in a loop until the call fails. Close-on-exec keeps
        // child processes of a test from holding the name open.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return KV5_SIM_ERROR_SOCKET;
        sockaddr_un addr;
        // The zero left in sun_path[0] selects the abstract namespace of Linux: no file is
        // created, and the name disappears with the socket.
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::string full = "ZELVO-" + name;
        memcpy(addr.sun_path + 1, full.data(), full.size());
        // The length must end with the name, since every byte within it is part of an abstract
        // address, zeros included. For the name abc it is 2 + 1 + 9 = 12; the full structure size
        // would bind a different address.
        socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + full.size());
        // Binding fails when another socket already holds the same name, so two simulators with
        // one name cannot run together.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
            close(fd);
            return KV5_SIM_ERROR_SOCKET;
        }
        listen_fd = fd;
        return KV5_SIM_OK;
    }

    void close_listener() {
        if (listen_fd >= 0) close(listen_fd);
        listen_fd = -1;
    }

    // Body of the I/O thread. Each turn applies close requests, queues due rows and delayed
    // replies, flushes, removes dead connections, reports the turn, polls, reads and finally
    // answers. The order matters to sync_io, which relies on closing and removal coming before the
    // report.
    void run() {
        std::unique_lock<std::mutex> lk(mu);
        std::vector<uint8_t> buf(65536);
        while (!stopping) {
            int64_t now = now_us();
            if (!want_listen && listen_fd >= 0) close_listener();
            if (drop_requested) {
                // This marks the connections dead; the sweep further down erases them in the same
                // turn, before the waiting caller is released.
                for (auto& kv : conns) close_conn(*kv.second);
                drop_requested = false;
            }
            // Comes before the flush, so rows that are due go out in this turn.
            int64_t next = emit_streams(now);
            for (auto& kv : conns) {
                conn_t& c = *kv.second;
                // The index moves on only when nothing was erased, because erasing shifts the next
                // entry into the current place.
                for (size_t i = 0; i < c.delayed.size();) {
                    if (c.delayed[i].due_us <= now) {
                        queue(c, std::move(c.delayed[i].bytes));
                        c.delayed.erase(c.delayed.begin() + long(i));
                    } else {
                        next = std::min(next, c.delayed[i].due_us);
                        ++i;
                    }
                }
                flush(c, now);
                // A paused connection is not polled for writability, so the timeout has to bring
                // the thread back when the pause ends.
                if (!c.out.empty() && c.resume_at_us > now) next = std::min(next, c.resume_at_us);
            }
            bool changed = false;
            for (auto it = conns.begin(); it != conns.end();) {
                // The one place in the loop where entries are erased, at a point where no
                // reference to a connection is held.
                if (it->second->dead) {
                    close_conn(*it->second);
                    it = conns.erase(it);
                    changed = true;
                } else {
                    ++it;
                }
            }
            // Raised after the closes and the sweep, so a caller of sync_io finds the sockets
            // closed and the entries gone.
            ++io_generation;
            cv.notify_all();
            (void)changed;

            std::vector<pollfd> fds;
            // Runs parallel to fds: 0 for the eventfd, -1 for the listener, otherwise a connection
            // id. Ids are kept instead of pointers because the mutex is released during ppoll.
            std::vector<int> ids;
            fds.push_back({wake_fd, POLLIN, 0});
            ids.push_back(0);
            if (listen_fd >= 0) {
                fds.push_back({listen_fd, POLLIN, 0});
                ids.push_back(-1);
            }
            for (auto& kv : conns) {
                conn_t& c = *kv.second;
                short ev = POLLIN;
                // Writability is requested only when there is something to write now. An idle
                // socket is nearly always writable, and ppoll would return at once, over and over.
                if (!c.out.empty() && c.resume_at_us <= now) ev |= POLLOUT;
                fds.push_back({c.fd, ev, 0});
                ids.push_back(c.id);
            }
            // Upper limit of 200 ms for one wait. A nearer due time shortens it, and one already
            // past makes it 0: with 3500 us left, ppoll waits 3500000 ns.
            int64_t wait_us = 200000;
            if (next != INT64_MAX)
                wait_us = std::max<int64_t>(0, std::min<int64_t>(wait_us, next - now));
            timespec ts{time_t(wait_us / 1000000), long(wait_us % 1000000) * 1000};
            lk.unlock();
            int rc = ppoll(fds.data(), nfds_t(fds.size()), &ts, nullptr);
            lk.lock();
            // A timeout or an interruption needs no work here; the next turn handles whatever has
            // become due.
            if (rc <= 0) continue;
            std::vector<std::pair<int, kv5_sim_request_t>> got;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                if (ids[i] == 0) {
                    uint64_t v;
                    // Resets the counter to 0. Without this read the eventfd would stay readable
                    // and ppoll would never wait again.
                    ssize_t r = read(wake_fd, &v, sizeof v);
                    (void)r;
                } else if (ids[i] == -1) {
                    if (listen_fd < 0) continue;
                    for (;;) {
                        // Takes all pending connections, until the non-blocking call fails. Their
                        // mode remains 0 until the first byte arrives.
                        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (fd < 0) break;
                        auto c = std::make_unique<conn_t>();
                        c->id = next_conn_id++;
                        c->fd = fd;
                        conns[c->id] = std::move(c);
                    }
                    cv.notify_all();
                } else {
                    auto it = conns.find(ids[i]);
                    if (it == conns.end() || it->second->dead) continue;
                    conn_t& c = *it->second;
                    // Takes the time anew because ppoll may have waited long since the start of
                    // the turn.
                    if (fds[i].revents & POLLOUT) flush(c, now_us());
                    // A hangup also leads to reading, so data that the peer sent before closing is
                    // still parsed and logged. The read that then returns 0 closes the connection.
                    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                        // Bounded per turn, so one busy connection cannot starve the others.
                        for (int turn = 0; turn < 64 && !c.dead; ++turn) {
                            ssize_t n = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                            if (n > 0) {
                                std::vector<kv5_sim_request_t> reqs;
                                on_bytes(c, buf.data(), size_t(n), &reqs);
                                for (auto& r : reqs) got.emplace_back(c.id, std::move(r));
                                continue;
                            }
                            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                            if (n < 0 && errno == EINTR) continue;
                            close_conn(c);  // the peer closed, or the socket failed
                        }
                    }
                }
            }
            // Answers come after all reading because a hook releases the mutex, and no connection
            // reference from the loop above is in use any more. The replies are written by the
            // flush of the next turn.
            for (auto& g : got) answer_request(g.first, g.second, lk);
        }
        close_listener();
        for (auto& kv : conns) close_conn(*kv.second);
        conns.clear();
        // Lets go of callers in sync_io, which would otherwise wait for a turn that no longer
        // comes.
        running = false;
        cv.notify_all();
    }
};

kv5_sim_t::kv5_sim_t() : impl_(new impl_t) {}

kv5_sim_t::~kv5_sim_t() {
    // The thread works on the state owned by this object, so it must have ended before the members
    // are destroyed.
    stop();
}

kv5_sim_error_t kv5_sim_t::start(const std::string& name) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (impl_->running) return KV5_SIM_ERROR_STATE;
    if (name.empty() || name.size() > kMaxName) return KV5_SIM_ERROR_INVALID;
    impl_->name = name;
    if (!impl_->serial_set) impl_->info[0] = "KV5SIM-" + name;
    // The socket is bound on the calling thread, so an occupied name is reported to the caller,
    // and clients can connect as soon as this returns.
    kv5_sim_error_t e = impl_->open_listener();
    if (e != KV5_SIM_OK) return e;
    impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wake_fd < 0) {
        impl_->close_listener();
        return KV5_SIM_ERROR_SOCKET;
    }
    impl_->want_listen = true;
    impl_->stopping = false;
    impl_->running = true;
    // The new thread blocks on the mutex until this method returns, so it sees the flags above and
    // the finished thread member, which sync_io compares with.
    impl_->thread = std::thread([this] { impl_->run(); });
    return KV5_SIM_OK;
}

// Ends the thread, which closes the listener and all connections itself. Calling it again is
// harmless, and start may follow. It must not run on the I/O thread, for example from a hook,
// because a thread cannot join itself.
void kv5_sim_t::stop() {
    std::thread t;
    {
        std::unique_lock<std::mutex> lk(impl_->mu);
        if (!impl_->thread.joinable()) return;
        impl_->stopping = true;
        impl_->wake();
        // The handle is moved out so that the join can happen without the mutex, which the thread
        // needs in order to finish.
        t = std::move(impl_->thread);
    }
    t.join();
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (impl_->wake_fd >= 0) close(impl_->wake_fd);
    impl_->wake_fd = -1;
    impl_->running = false;
}

kv5_sim_error_t kv5_sim_t::stop_listening(bool drop_connections) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->running) return KV5_SIM_ERROR_STATE;
    impl_->want_listen = false;
    // Without this, existing connections go on working and only new ones are refused.
    if (drop_connections) impl_->drop_requested = true;
    impl_->sync_io(lk);
    return KV5_SIM_OK;
}

kv5_sim_error_t kv5_sim_t::listen() {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->running) return KV5_SIM_ERROR_STATE;
    // The listener is still open, so a pending request to close it is simply withdrawn.
    if (impl_->listen_fd >= 0) {
        impl_->want_listen = true;
        return KV5_SIM_OK;
    }
    // The I/O thread may still hold a closing listener; let it finish first.
    impl_->sync_io(lk);
    kv5_sim_error_t e = impl_->open_listener();
    if (e == KV5_SIM_OK) impl_->want_listen = true;
    // The thread may be in ppoll with a list that lacks the new listener; the wakeup makes it
    // build a new one.
    impl_->wake();
    return e;
}

bool kv5_sim_t::listening() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Both are checked because the descriptor stays open for a moment after closing has been
    // requested.
    return impl_->listen_fd >= 0 && impl_->want_listen;
}

std::string kv5_sim_t::name() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->name;
}

std::string kv5_sim_t::url() const {
    return "zelvo-yrb://" + name();
}

void kv5_sim_t::drop_connections() {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->running) return;
    // The listener is not touched, so clients can reconnect as soon as their old connection is
    // gone.
    impl_->drop_requested = true;
    impl_->sync_io(lk);
}

int kv5_sim_t::connection_count(uint32_t mode) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    int n = 0;
    for (auto& kv : impl_->conns)
        if (!kv.second->dead && (mode == 0 || kv.second->mode == mode)) ++n;
    return n;
}

std::vector<kv5_sim_connection_info_t> kv5_sim_t::connections() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<kv5_sim_connection_info_t> out;
    for (auto& kv : impl_->conns) {
        if (kv.second->dead) continue;
        kv5_sim_connection_info_t i;
        i.id = kv.second->id;
        i.mode = kv.second->mode;
        i.subscriptions.assign(kv.second->subs.begin(), kv.second->subs.end());
        out.push_back(i);
    }
    return out;
}

// Waits for at least the given number, not for exactly that many, so a count of 0 succeeds at
// once. It cannot be used to wait for connections to go away.
kv5_sim_error_t kv5_sim_t::wait_connections(int count, uint32_t mode, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    auto pred = [&] {
        int n = 0;
        for (auto& kv : impl_->conns)
            if (!kv.second->dead && (mode == 0 || kv.second->mode == mode)) ++n;
        return n >= count;
    };
    return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred)
               ? KV5_SIM_OK
               : KV5_SIM_ERROR_TIMEOUT;
}

void kv5_sim_t::set_device_info(const std::string& serial, const std::string& model,
                                const std::string& third, const std::string& fourth) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->info[0] = serial;
    impl_->info[1] = model;
    impl_->info[2] = third;
    impl_->info[3] = fourth;
    impl_->serial_set = true;
}

void kv5_sim_t::set_serial(const std::string& serial) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->info[0] = serial;
    impl_->serial_set = true;
}

void kv5_sim_t::set_model(const std::string& model) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->info[1] = model;
}

// The change and the notification happen under one lock, so no request can be handled in between.
// The other setters with a notify argument work in the same way.
void kv5_sim_t::set_display_area(const kv5_sim_display_area_t& area, bool notify) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->area = area;
    if (notify)
        impl_->broadcast_note(KV5_SIM_NOTIFY_DISPLAY_AREA,
                              impl_->state_values(KV5_SIM_NOTIFY_DISPLAY_AREA));
}

kv5_sim_display_area_t kv5_sim_t::display_area() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->area;
}

void kv5_sim_t::set_properties(const std::map<uint32_t, std::string>& entries) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->properties = entries;
}

void kv5_sim_t::set_property(uint32_t key, const std::string& text) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->properties[key] = text;
}

// Changes the reported text alone. For keys 3, 7 and 8 the matching state stays as it was, and its
// next change overwrites the text.
void kv5_sim_t::set_status_key(uint32_t key, const std::string& text) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->status[key] = text;
}

// An erased key 3, 7 or 8 comes back when the state behind it is next set.
void kv5_sim_t::erase_status_key(uint32_t key) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->status.erase(key);
}

void kv5_sim_t::set_capabilities(const std::map<uint32_t, std::string>& entries) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->capabilities = entries;
}

void kv5_sim_t::set_output_frequency(float hz, bool notify) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->output_frequency = hz;
    if (notify)
        impl_->broadcast_note(KV5_SIM_NOTIFY_OUTPUT_FREQUENCY,
                              impl_->state_values(KV5_SIM_NOTIFY_OUTPUT_FREQUENCY));
}

void kv5_sim_t::set_output_frequencies(const std::vector<float>& hz) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->output_frequencies = hz;
}

// The arguments are in the order of the client's own interface; the swap for the wire happens when
// the notification or reply is built.
void kv5_sim_t::set_frequencies(uint32_t first, uint32_t second, bool notify) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->freq_first = first;
    impl_->freq_second = second;
    if (notify)
        impl_->broadcast_note(KV5_SIM_NOTIFY_FREQUENCIES,
                              impl_->state_values(KV5_SIM_NOTIFY_FREQUENCIES));
}

void kv5_sim_t::set_frequency_pairs(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->freq_pairs = pairs;
}

void kv5_sim_t::set_device_name(const std::string& name) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->device_name = name;
}

void kv5_sim_t::set_config_key(const std::string& key, const kv5_sim_writer_t& confkey_node) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->config_keys[key] = confkey_node.bytes;
}

void kv5_sim_t::set_paused(bool paused, bool notify) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->paused = paused;
    impl_->status[3] = status_text(paused);
    if (notify)
        impl_->broadcast_note(KV5_SIM_NOTIFY_PAUSE_STATE,
                              impl_->state_values(KV5_SIM_NOTIFY_PAUSE_STATE));
}

// Unlike a start request from a client, this keeps the calibration points. Both notifications have
// an empty payload.
void kv5_sim_t::set_calibrating(bool calibrating, bool notify) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->calibrating = calibrating;
    impl_->status[8] = status_text(calibrating);
    if (notify)
        impl_->broadcast_note(
            calibrating ? KV5_SIM_NOTIFY_CALIBRATION_ENTERED : KV5_SIM_NOTIFY_CALIBRATION_LEFT,
            kv5_sim_writer_t());
}

void kv5_sim_t::set_calibration_number(uint32_t number, bool notify) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->set_calibration_number_locked(number, notify);
}

void kv5_sim_t::set_device_flag(bool set, bool notify) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->device_flag = set;
    if (notify)
        impl_->broadcast_note(
            set ? KV5_SIM_NOTIFY_DEVICE_FLAG_SET : KV5_SIM_NOTIFY_DEVICE_FLAG_CLEARED,
            kv5_sim_writer_t());
}

void kv5_sim_t::set_enabled_eye(uint32_t eye, bool notify) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->enabled_eye = eye;
    if (notify)
        impl_->broadcast_note(KV5_SIM_NOTIFY_ENABLED_EYE,
                              impl_->state_values(KV5_SIM_NOTIFY_ENABLED_EYE));
}

bool kv5_sim_t::paused() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->paused;
}

bool kv5_sim_t::calibrating() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->calibrating;
}

uint32_t kv5_sim_t::calibration_number() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->calibration_number;
}

// With fixed set to false the data lasts until the next compute; with true it survives computes
// and is replaced by an apply request or another call.
void kv5_sim_t::set_calibration_data(const std::vector<uint8_t>& data, bool fixed) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->calibration_data = data;
    impl_->calibration_fixed = fixed;
}

std::vector<uint8_t> kv5_sim_t::calibration_data() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->calibration_data;
}

std::vector<kv5_sim_cal_point_t> kv5_sim_t::calibration_points() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->points;
}

std::vector<std::vector<uint8_t>> kv5_sim_t::applied_calibrations() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Holds the payloads of apply requests in order of arrival. Data set through
    // set_calibration_data is not included.
    return impl_->applied;
}

void kv5_sim_t::set_calibration_notifications(bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->calibration_notes = on;
}

// Plays a whole calibration as if another client had run it: entered, changed, left. It all
// happens under one lock, so no request is answered in between, and it notifies even when
// calibration notifications are switched off.
void kv5_sim_t::run_calibration(size_t points) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_t& s = *impl_;
    s.calibrating = true;
    s.status[8] = "true";
    s.broadcast_note(KV5_SIM_NOTIFY_CALIBRATION_ENTERED, kv5_sim_writer_t());
    s.points.clear();
    for (size_t i = 0; i < points; ++i) {
        kv5_sim_cal_point_t p;
        p.op = KV5_SIM_OP_CALIBRATION_ADD_POINT;
        // Lays the points on a 3 by 3 grid at 0.1, 0.5 and 0.9. Point 5 has column 2 and row 1,
        // which gives (0.9, 0.5); point 9 falls on point 0 again.
        p.x = 0.1 + 0.8 * double(i % 3) / 2.0;
        p.y = 0.1 + 0.8 * double((i / 3) % 3) / 2.0;
        p.eye = 3;
        s.points.push_back(p);
    }
    if (!s.calibration_fixed) s.calibration_data = s.make_calibration_data();
    s.set_calibration_number_locked(s.calibration_number + 1, true);
    s.calibrating = false;
    s.status[8] = "false";
    s.broadcast_note(KV5_SIM_NOTIFY_CALIBRATION_LEFT, kv5_sim_writer_t());
}

void kv5_sim_t::set_protocol_versions(const std::vector<uint32_t>& accepted,
                                      uint32_t answer_override, uint32_t none_status) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->accepted_versions = accepted;
    impl_->version_override = answer_override;
    impl_->version_none_status = none_status;
}

void kv5_sim_t::set_clock_offset_us(int64_t offset_us) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->clock_offset_us = offset_us;
}

int64_t kv5_sim_t::device_time_us() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->device_now();
}

void kv5_sim_t::set_stream_mode(uint32_t stream_id, kv5_sim_stream_mode_t mode) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Indexing creates the stream when the id is new, which also makes it open to subscriptions.
    impl_->streams[stream_id].mode = mode;
    impl_->wake();
}

void kv5_sim_t::set_stream_rate(uint32_t stream_id, double hz) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    stream_t& s = impl_->streams[stream_id];
    s.rate_hz = hz;
    // Drops the old due time, so a change from a slow rate to a fast one takes effect at once and
    // not after the old period.
    s.next_due_us = 0;
    impl_->wake();
}

bool kv5_sim_t::subscribed(uint32_t stream_id) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& kv : impl_->conns)
        if (!kv.second->dead && kv.second->subs.count(stream_id)) return true;
    return false;
}

// With want false it waits until no live connection is subscribed. A connection that closes counts
// as well, because each turn of the I/O thread signals the condition.
kv5_sim_error_t kv5_sim_t::wait_subscribed(uint32_t stream_id, bool want, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    auto pred = [&] {
        bool any = false;
        for (auto& kv : impl_->conns)
            if (!kv.second->dead && kv.second->subs.count(stream_id)) any = true;
        return any == want;
    };
    return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred)
               ? KV5_SIM_OK
               : KV5_SIM_ERROR_TIMEOUT;
}

void kv5_sim_t::set_gaze_pattern(const kv5_sim_pattern_t& pattern) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->pattern = pattern;
}

void kv5_sim_t::set_gaze_template(const kv5_sim_gaze_t& tmpl) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->gaze_template = tmpl;
}

void kv5_sim_t::set_gaze_columns(const std::vector<uint32_t>& columns) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Applies to timed rows and to rows from send_gaze, so both have the same layout.
    impl_->gaze_columns = columns;
}

kv5_sim_pattern_t kv5_sim_t::gaze_pattern() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->pattern;
}

void kv5_sim_t::set_presence(int32_t presence) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->presence = presence;
}

void kv5_sim_t::set_wearable(const kv5_sim_wearable_t& tmpl) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // A timestamp of 0 in the template is replaced by the device time in each row; any other value
    // is sent unchanged.
    impl_->wearable = tmpl;
}

void kv5_sim_t::set_image(const kv5_sim_image_t& image) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->image = image;
}

void kv5_sim_t::set_stream_row(uint32_t stream_id, const kv5_sim_row_t& row) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    stream_t& s = impl_->streams[stream_id];
    s.has_row = true;
    // Encoded once here, so later changes to the caller's row have no effect. The stream repeats
    // these bytes at its rate.
    s.row = row.encode();
    impl_->wake();
}

void kv5_sim_t::clear_stream_row(uint32_t stream_id) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Streams with a generator return to generated rows, and the others stop sending timed rows.
    impl_->streams[stream_id].has_row = false;
}

uint64_t kv5_sim_t::rows_sent(uint32_t stream_id) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->streams.find(stream_id);
    // Rows are counted when queued and not when the peer has read them, so the number can run
    // ahead of what a client has seen.
    return it == impl_->streams.end() ? 0 : it->second.sent;
}

// The row is sent as an extra and does not shift the stream's schedule. Connections that are not
// subscribed are passed over unless the stream's mode says otherwise.
void kv5_sim_t::send_gaze(const kv5_sim_gaze_t& g, int connection) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->send_row_locked(KV5_SIM_STREAM_GAZE, kv5_sim_encode_gaze(g, impl_->gaze_columns),
                           connection, 0, true);
}

void kv5_sim_t::send_row(uint32_t stream_id, const kv5_sim_row_t& row, int connection,
                         uint32_t transaction_id) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->send_row_locked(stream_id, row.encode(), connection, transaction_id, true);
}

// Puts bytes on packet connections as they are, regardless of subscriptions, stream modes and
// silence, and without counting rows. Time-sync connections are left out.
void kv5_sim_t::send_raw(const std::vector<uint8_t>& bytes, int connection) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& kv : impl_->conns) {
        conn_t& c = *kv.second;
        if (c.dead || c.mode != 1 || (connection >= 0 && c.id != connection)) continue;
        impl_->queue(c, bytes);
    }
    impl_->wake();
}

void kv5_sim_t::send_garbage(size_t n, int connection) {
    std::vector<uint8_t> g;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        // The lock covers the seed alone and is released before send_raw, which takes the mutex
        // again.
        g = garbage_bytes(n, impl_->garbage_seed++);
    }
    send_raw(g, connection);
}

void kv5_sim_t::send_oversized_header(uint32_t length, int connection) {
    kv5_sim_header_t h;
    h.type = KV5_SIM_PACKET_STREAM;
    h.op = KV5_SIM_STREAM_GAZE;
    h.payload_length = length;
    std::vector<uint8_t> b(KV5_SIM_HEADER_SIZE);
    kv5_sim_write_header(h, b.data());
    // No body follows, so a reader that believes the length takes the next packets for the
    // payload.
    send_raw(b, connection);
}

void kv5_sim_t::notify(uint32_t op) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->broadcast_note(op, impl_->state_values(op));
}

// Sends the given values without changing the device state, so a later request can return
// something different from what was notified.
void kv5_sim_t::notify(uint32_t op, const kv5_sim_writer_t& values) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->broadcast_note(op, values);
}

kv5_sim_error_t kv5_sim_t::notify_type(uint32_t type) {
    static const uint32_t ops[] = {1040, 1050, 0,    1271, 1272, 1410, 1450, 1640, 3020,
                                   3030, 3110, 3110, 3180, 3220, 3200, 3210, 3330};
    // The table has 17 entries, so types above 16 are refused, and so is type 2, whose entry is 0.
    // Type 3 gives operation 1271.
    if (type >= sizeof ops / sizeof ops[0] || ops[type] == 0) return KV5_SIM_ERROR_INVALID;
    // Types 10 and 11 share one operation and differ in the value, 0 or 1. The value is given
    // explicitly because the current pause state may be the other one, and that state is not
    // changed.
    if (type == 10 || type == 11) {
        kv5_sim_writer_t w;
        w.u32(type == 11 ? 1 : 0);
        notify(KV5_SIM_NOTIFY_PAUSE_STATE, w);
    } else {
        notify(ops[type]);
    }
    return KV5_SIM_OK;
}

void kv5_sim_t::set_reply(uint32_t op, const kv5_sim_writer_t& values) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->reply_values[op] = values;
}

void kv5_sim_t::clear_reply(uint32_t op) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->reply_values.erase(op);
}

void kv5_sim_t::set_reply_status(uint32_t op, uint32_t status) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Status 0 cannot be forced; it removes the entry and brings back normal handling.
    if (status)
        impl_->reply_status[op] = status;
    else
        impl_->reply_status.erase(op);
}

// The hook runs on the I/O thread without the mutex, and no other traffic is served until it
// returns. A call already in progress uses its own copy and may still finish after this method
// returns.
void kv5_sim_t::set_request_hook(kv5_sim_request_hook_t hook) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->hook = std::move(hook);
}

// Requests are still read and logged but not handled. Replies, rows and notifications from this
// time are dropped and do not follow when the silence ends.
void kv5_sim_t::set_silent(bool silent) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->silent = silent;
    impl_->wake();
}

void kv5_sim_t::add_fault(const kv5_sim_fault_t& fault) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // A count of 0 would never match, so such a fault is not stored. A negative count stays until
    // clear_faults.
    if (fault.count != 0) impl_->faults.push_back(fault);
}

void kv5_sim_t::clear_faults() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->faults.clear();
}

int kv5_sim_t::faults_pending() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Counts entries and not remaining uses: a fault with 5 uses left counts as 1, and an endless
    // one keeps this above 0.
    return int(impl_->faults.size());
}

std::vector<kv5_sim_request_t> kv5_sim_t::requests() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Returns a copy, so the caller can go through it while new requests arrive.
    return impl_->log;
}

std::vector<kv5_sim_request_t> kv5_sim_t::requests(uint32_t op) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<kv5_sim_request_t> out;
    for (const auto& r : impl_->log)
        if (r.op() == op) out.push_back(r);
    return out;
}

size_t kv5_sim_t::request_count(uint32_t op) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    size_t n = 0;
    for (const auto& r : impl_->log)
        if (r.op() == op) ++n;
    return n;
}

void kv5_sim_t::clear_requests() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Numbering goes on from the last index, so entries from before and after the clearing can be
    // told apart.
    impl_->log.clear();
}

// Entries already in the log count too, so a test that waits for a new request should clear the
// log first or ask for one more. The last argument receives the newest match, which need not be
// the one that completed the count.
kv5_sim_error_t kv5_sim_t::wait_request(uint32_t op, size_t count, int timeout_ms,
                                        kv5_sim_request_t* last) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    const kv5_sim_request_t* found = nullptr;
    auto pred = [&] {
        size_t n = 0;
        // Found again at each check because the log may have been trimmed or reallocated since the
        // last one.
        found = nullptr;
        for (const auto& r : impl_->log)
            if (r.op() == op) {
                ++n;
                found = &r;
            }
        return n >= count;
    };
    if (!impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred))
        return KV5_SIM_ERROR_TIMEOUT;
    // The pointer into the log is still valid because the mutex has been held since the last
    // check. With a count of 0 and no match, the caller's variable stays as it was.
    if (last && found) *last = *found;
    return KV5_SIM_OK;
}

std::vector<uint32_t> kv5_sim_t::offered_versions() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Comes from the latest well-formed version request on any connection; each such request
    // replaces the list.
    return impl_->offered_versions;
}

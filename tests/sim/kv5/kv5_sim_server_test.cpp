// The simulator over real sockets, in the tests' own network namespace: what it sends is
// read with src/yrb's parser (a cross-check of its encoder), what src/yrb's builders write
// reaches its request log decoded, and its faults, streams, notifications, time sync,
// connections and control lines behave as its header says.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include "kv5_sim.h"
#include "transport/transport_client.h"
#include "yrb/yrb_parser.h"
#include "yrb/yrb_requests.h"
#include "yrb/yrb_timesync.h"

namespace {

using bytes_t = std::vector<uint8_t>;
const int kDeadlineMs = 5000;  // a failure bound only

// Reads the monotonic clock in microseconds, so changes to the wall clock cannot stretch or cut a
// deadline. The time-sync test also compares this value with the simulator's device time, which
// holds only while both count from the same clock.
int64_t mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
    // width of time_t.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Builds a name from the base, the process id and a counter, such as "sim-4711-0" and then
// "sim-4711-1". Abstract socket names are shared by a whole network namespace, so the pid keeps
// parallel test processes apart and the counter keeps the tests of one process apart.
std::string unique_name(const char* base) {
    static std::atomic<int> n{0};
    return std::string(base) + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// Whether /proc/net/unix lists a listening socket "@ZELVO-<name>", as discovery reads it.
bool listed_as_listening(const std::string& name) {
    std::ifstream f("/proc/net/unix");
    std::string line;
    const std::string want = "@ZELVO-" + name;
    while (std::getline(f, line)) {
        // The socket path is the last field of a line, so the name is matched as a suffix. The
        // length test must come first: without it the unsigned subtraction below would wrap on a
        // line shorter than the name.
        if (line.size() < want.size() ||
            line.compare(line.size() - want.size(), want.size(), want) != 0)
            continue;
        char flags[16] = {0};
        // Skips three fields and reads the fourth, the flags. A name match is not enough, because
        // the connections accepted from a listener are listed under the same path; 00010000 is the
        // kernel's mark for a socket that is accepting connections. The width of 15 leaves room
        // for the terminator in flags.
        if (sscanf(line.c_str(), "%*s %*s %*s %15s", flags) == 1 && strcmp(flags, "00010000") == 0)
            return true;
    }
    return false;
}

// A raw tracker-protocol client whose packets are parsed by src/yrb's parser.
class client_t {
public:
    // The parser was created inside block_, so it is destroyed here, in the destructor's body,
    // while that member still exists. A client whose connect_to failed half way is handled too:
    // each resource is released only if it was obtained.
    ~client_t() {
        if (parser_) yrb_parser_destroy(parser_);
        if (fd_ >= 0) close(fd_);
    }

    // Connects to the simulator's abstract socket, sets up the parser and sends the mode byte that
    // opens a connection: the tests use 1 for the tracker protocol, 3 for time sync and 4 as a
    // refused mode. Call it once per object, since it overwrites fd_ and parser_. On failure it
    // returns false and leaves the clean-up to the destructor.
    bool connect_to(const std::string& name, uint8_t mode) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        // An abstract address starts with a zero byte, left here by the memset, and the name
        // follows from the second byte of sun_path. The name has to fit in the bytes that remain
        // there.
        std::string full = "ZELVO-" + name;
        memcpy(a.sun_path + 1, full.data(), full.size());
        // The length counts the name exactly, because each byte within it is part of an abstract
        // name and trailing zeros would address a different socket. For "sim-1-0" the full name
        // has 13 bytes, so on Linux the length is 2 + 1 + 13 = 16.
        socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + full.size());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
        // The parser works inside block_ and takes its size in bytes, hence the factor 8. Nothing
        // may resize block_ after this point, as that could move the memory under the parser.
        if (yrb_parser_create(&parser_, block_.data(), block_.size() * 8, nullptr, nullptr, nullptr,
                              nullptr, nullptr) != YRB_PARSER_ERROR_NO_ERROR)
            return false;
        return send_bytes(&mode, 1);
    }

    // With MSG_NOSIGNAL a closed peer makes send fail instead of raising SIGPIPE, which would end
    // the whole test process. A partial send counts as a failure.
    bool send_bytes(const void* p, size_t n) { return send(fd_, p, n, MSG_NOSIGNAL) == ssize_t(n); }

    // Assigns the next transaction id, lets the builder encode the request with it and sends the
    // bytes. A builder that returns 0 fails the call, though its id is used up. The id goes out
    // through tid, so the caller can match the reply.
    bool send_request(const std::function<size_t(uint32_t, uint8_t*, size_t)>& build,
                      uint32_t* tid) {
        *tid = ++tid_;
        bytes_t buf(8192);
        size_t n = build(*tid, buf.data(), buf.size());
        return n > 0 && send_bytes(buf.data(), n);
    }

    // One received chunk; empty on time-out; closed set when the peer closed.
    bytes_t read_chunk(int timeout_ms, bool* closed = nullptr) {
        // Reset on entry, so a flag reused from an earlier read cannot report an old close; a
        // time-out leaves it false.
        if (closed) *closed = false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        bytes_t b(65536);
        // A single recv, so the caller sees the bytes as they arrived: a package may be cut short
        // or several may come together. Tests that check exact sizes, such as 9 + 9 or 70 bytes,
        // depend on no loop being here.
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        // Zero is an orderly close and a negative result is an error such as a reset connection;
        // both are reported as closed.
        if (n <= 0) {
            if (closed) *closed = true;
            return {};
        }
        b.resize(size_t(n));
        return b;
    }

    // Feeds chunks to the parser until `visit` returns true for a package (every package of
    // the chunk is still visited, since the chunk must be parsed to its end).
    using visit_t = std::function<bool(yrb_parser_error_t, const yrb_package_t&)>;
    // Returns true once a visited package was accepted, and false at the deadline or when the
    // parser refuses the bytes. Because the rest of the chunk is still visited, a visitor can be
    // called again after it has returned true and must cope with that; a later false does not undo
    // the match.
    bool collect(const visit_t& visit, int timeout_ms = kDeadlineMs) {
        // One end time is fixed for the whole wait. With a fresh time-out per chunk, a steady flow
        // of stream rows could keep a failing wait going without end.
        int64_t end = mono_us() + int64_t(timeout_ms) * 1000;
        bool done = false;
        while (!done) {
            // Whole milliseconds, rounded down, so less than one millisecond left already counts
            // as the deadline.
            int left = int((end - mono_us()) / 1000);
            if (left <= 0) return false;
            bytes_t chunk = read_chunk(left);
            if (chunk.empty()) continue;
            // Only chunks that reach the parser through here are counted; direct calls of
            // read_chunk are not. The split case compares the count before and after its reply.
            chunks_++;
            if (yrb_parser_add_data(parser_, chunk.data(), chunk.size()) !=
                YRB_PARSER_ERROR_NO_ERROR)
                return false;
            for (;;) {
                yrb_package_t pkg;
                // Zeroed for each turn, so a visitor called with an error reads zeros, not stack
                // contents, in the fields the parser did not set.
                memset(&pkg, 0, sizeof pkg);
                yrb_parser_error_t e = yrb_parser_parse(parser_, &pkg);
                // The normal end of a chunk. The start of an unfinished package stays in the
                // parser and is completed by the next chunk, which is how replies sent in pieces
                // are read. Other errors go to the visitor, and parsing goes on.
                if (e == YRB_PARSER_ERROR_NEED_MORE_DATA) break;
                // Recorded before the visitor decides, so a notification that arrives while call
                // waits for a reply is kept, and a test can check the order of a whole run later
                // through notes().
                if (e == 0 && pkg.kind == YRB_PACKAGE_NOTIFICATION)
                    notes_.push_back(pkg.notification_kind);
                if (visit(e, pkg)) done = true;
            }
        }
        return true;
    }

    // Sends a request and waits for the reply with its transaction id.
    bool call(const std::function<size_t(uint32_t, uint8_t*, size_t)>& build,
              const std::function<void(yrb_parser_error_t, const yrb_package_t&)>& on_reply) {
        // The callback runs inside the parsing loop, before call returns. It should copy what it
        // needs, since the package it gets is a local variable of collect.
        uint32_t tid;
        if (!send_request(build, &tid)) return false;
        return collect([&](yrb_parser_error_t e, const yrb_package_t& p) {
            // Skips packages with another id, and also a well-formed stream row that carries the
            // request's own id. An error with the right id is accepted whatever its kind, because
            // a reply with an error status has to reach on_reply too.
            if (p.transaction_id != tid || (e == 0 && p.kind != YRB_PACKAGE_RESPONSE)) return false;
            on_reply(e, p);
            return true;
        });
    }

    // Offers the nine versions 0x00010000 to 0x00010008 and returns true only for a reply without
    // an error. On failure *version keeps its old value, so a caller should look at the result
    // first. The call also serves as a check that a connection still answers in step.
    bool negotiate(uint32_t* version) {
        std::vector<uint32_t> offer;
        for (uint32_t v = 0x00010000u; v <= 0x00010008u; ++v) offer.push_back(v);
        // Starts as an error, so only a reply that was parsed can turn the result into a success.
        yrb_parser_error_t err = YRB_PARSER_ERROR_UNKNOWN;
        bool ok = call(
            [&](uint32_t tid, uint8_t* b, size_t n) {
                // The 9 must match the number of versions pushed by the loop above.
                return yrb_upgrade_channel_protocol(tid, offer.data(), 9, b, n, nullptr);
            },
            [&](yrb_parser_error_t e, const yrb_package_t& p) {
                err = e;
                if (e == 0 && p.value_count == 1) *version = p.values[0].value.u32;
            });
        return ok && err == 0;
    }

    int fd() const { return fd_; }
    int chunks() const { return chunks_; }
    // Notification kinds parsed so far, whoever was waiting at the time.
    const std::vector<uint32_t>& notes() const { return notes_; }

private:
    std::vector<uint32_t> notes_;
    int fd_ = -1;
    // Made of 64-bit words to give the parser aligned memory. The + 1 covers the remainder that
    // the division by 8 drops, so the block is never smaller than YRB_PARSER_BLOCK_SIZE bytes.
    std::vector<uint64_t> block_ = std::vector<uint64_t>(YRB_PARSER_BLOCK_SIZE / 8 + 1);
    yrb_parser_t* parser_ = nullptr;
    uint32_t tid_ = 0;
    int chunks_ = 0;
};

// Gives each test a simulator of its own under a fresh name, so faults, hooks and changed settings
// do not carry over from one test to the next. Clients declared in a test body are destroyed
// before sim_.
class Kv5SimServer : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = unique_name("sim");
        ASSERT_EQ(sim_.start(name_), KV5_SIM_OK);
    }
    // A connected tracker-protocol client that agreed on a version.
    void connect(client_t* c) {
        ASSERT_TRUE(c->connect_to(name_, 1));
        uint32_t v = 0;
        ASSERT_TRUE(c->negotiate(&v));
        EXPECT_EQ(v, 0x00010008u);
    }
    std::string name_;
    kv5_sim_t sim_;
};

TEST_F(Kv5SimServer, ListensForDiscoveryAndNegotiatesThroughTheTransportClient) {
    EXPECT_TRUE(listed_as_listening(name_));
    // The project's own client dials the URL and sends the mode byte.
    alignas(16) static uint8_t mem[TRANSPORT_CLIENT_STORAGE_SIZE];
    transport_client_t* tc = nullptr;
    transport_log_callback_t log = [](void*, transport_log_level_t, const char*) {};
    ASSERT_EQ(transport_client_create(&tc, sim_.url().c_str(), TRANSPORT_MODE_YRB, 100000, nullptr,
                                      nullptr, mem, sizeof mem, log, nullptr),
              0);
    // Waits for one connection of mode 1. A Unix socket connect can succeed before the other side
    // has accepted, so the log entry checked next might not exist yet without this wait.
    ASSERT_EQ(sim_.wait_connections(1, 1, kDeadlineMs), KV5_SIM_OK);
    kv5_sim_request_t conn;
    ASSERT_EQ(sim_.wait_request(KV5_SIM_OP_CONNECTION, 1, kDeadlineMs, &conn), KV5_SIM_OK);
    // For a connection entry in the log, the status field of the header holds the mode byte the
    // client sent.
    EXPECT_EQ(conn.header.status, 1u);
    transport_client_destroy(tc);

    // Versions: the highest offered one it accepts; none accepted gives the status.
    client_t c;
    connect(&c);
    EXPECT_EQ(sim_.offered_versions().size(), 9u);
    // Of the nine versions offered next, only these two are accepted, and the higher one,
    // 0x00010004, must win.
    sim_.set_protocol_versions({0x00010003u, 0x00010004u});
    uint32_t v = 0;
    ASSERT_TRUE(c.negotiate(&v));
    EXPECT_EQ(v, 0x00010004u);
    sim_.set_protocol_versions({0x00020000u});
    // The refusal is an ordinary error reply: the connection stays usable for the next
    // negotiation. Here v keeps 0x00010004, so the value expected at the end can only come from
    // the last reply.
    EXPECT_FALSE(c.negotiate(&v));
    sim_.set_protocol_versions({}, 0x00020000u);  // answers a version nobody offered
    ASSERT_TRUE(c.negotiate(&v));
    EXPECT_EQ(v, 0x00020000u);
}

// Each reply, read by src/yrb's parser by its definition row, carries the simulator's state.
TEST_F(Kv5SimServer, RepliesReadBySrcParser) {
    client_t c;
    connect(&c);
    sim_.set_device_info("KV5A3-0042", "model-x", "fw-2", "extra info");
    kv5_sim_writer_t key;
    key.confkey_u32("sim.key", 1, 2, 3, 77);
    sim_.set_config_key("sim.key", key);
    using build_t = std::function<size_t(uint32_t, uint8_t*, size_t)>;
    using check_t = std::function<void(const yrb_package_t&)>;
    // One operation: its number, used to look up the definition the reply is held against, the
    // builder that writes the request, and a check of values particular to it. The number has to
    // name the same operation that the builder encodes.
    struct row_t {
        uint32_t op;
        build_t build;
        check_t check;
    };
    auto str = [](const yrb_package_t& p, int i) { return std::string(p.values[i].value.str); };
    // All rows run in order on one connection, so each one also shows that the reply before it was
    // consumed exactly to its end.
    const row_t rows[] = {
        {1420,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_info_get_unit_information(t, b, n, nullptr);
         },
         [&](const yrb_package_t& p) {
             EXPECT_EQ(str(p, 0), "KV5A3-0042");
             EXPECT_EQ(str(p, 1), "model-x");
             EXPECT_EQ(str(p, 3), "extra info");
         }},
        {1430, [](uint32_t t, uint8_t* b, size_t n) { return yrb_xconfig_get(t, b, n, nullptr); },
         [](const yrb_package_t& p) {
             EXPECT_FLOAT_EQ(p.values[0].value.point3d.x, -260.0f);
             EXPECT_FLOAT_EQ(p.values[1].value.point3d.y, 320.0f);
             EXPECT_FLOAT_EQ(p.values[2].value.point3d.z, 10.0f);
         }},
        {1330,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_config_get_properties(t, b, n, nullptr);
         },
         [](const yrb_package_t& p) {
             // An ASSERT on the count comes before any indexing, so a short list ends this check
             // instead of reading past its items.
             ASSERT_EQ(p.values[0].value.keyvalues.count, 5u);
             EXPECT_EQ(p.values[0].value.keyvalues.items[0].key, 0u);
             EXPECT_STREQ(p.values[0].value.keyvalues.items[0].value, "kv5 simulated tracker");
         }},
        {1490,
         [](uint32_t t, uint8_t* b, size_t n) { return yrb_info_get_status(t, b, n, nullptr); },
         [](const yrb_package_t& p) {
             ASSERT_EQ(p.values[0].value.keyvalues.count, 9u);
             EXPECT_EQ(p.values[0].value.keyvalues.items[7].key, 7u);
             EXPECT_STREQ(p.values[0].value.keyvalues.items[7].value, "0");
         }},
        {1350,
         [](uint32_t t, uint8_t* b, size_t n) { return yrb_get_capabilities(t, b, n, nullptr); },
         [](const yrb_package_t& p) {
             ASSERT_EQ(p.values[0].value.keyvalues.count, 6u);
             EXPECT_STREQ(p.values[0].value.keyvalues.items[2].value, "true");
         }},
        {1650,
         [](uint32_t t, uint8_t* b, size_t n) { return yrb_frequencies_get(t, b, n, nullptr); },
         [](const yrb_package_t& p) {
             // The caller's second number goes first on the wire.
             EXPECT_EQ(p.values[0].value.pair.first, 120u);
             EXPECT_EQ(p.values[0].value.pair.second, 60u);
         }},
        {1670,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_frequencies_enumerate(t, b, n, nullptr);
         },
         [](const yrb_package_t& p) { EXPECT_EQ(p.values[0].value.pairs.count, 3u); }},
        {1610, [](uint32_t t, uint8_t* b, size_t n) { return yrb_framerate_get(t, b, n, nullptr); },
         [](const yrb_package_t& p) { EXPECT_FLOAT_EQ(p.values[0].value.f32, 60.0f); }},
        {1630,
         [](uint32_t t, uint8_t* b, size_t n) { return yrb_framerate_enumerate(t, b, n, nullptr); },
         [](const yrb_package_t& p) {
             ASSERT_EQ(p.values[0].value.floats.count, 3u);
             EXPECT_FLOAT_EQ(p.values[0].value.floats.items[2], 120.0f);
         }},
        {1200,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_xds_enumerate_stream_types(t, b, n, nullptr);
         },
         [](const yrb_package_t& p) {
             ASSERT_EQ(p.values[0].value.stream_types.count, 5u);
             EXPECT_EQ(p.values[0].value.stream_types.items[0].stream_kind, 1u);  // 1280
             // The third entry has kind 4, so an entry's position does not tell its kind. The
             // numbers noted beside these lines give the relation: 1280 is kind 1 and 1283 is kind
             // 4.
             EXPECT_EQ(p.values[0].value.stream_types.items[2].stream_kind, 4u);  // 1283
             EXPECT_STREQ(p.values[0].value.stream_types.items[3].first_name, "presence");
         }},
        {1210,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_xds_enumerate_stream_type_columns(t, 1, b, n, nullptr);
         },
         [](const yrb_package_t& p) { EXPECT_EQ(p.values[0].value.stream_columns.count, 28u); }},
        {1400,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_info_get_head_movement_box(t, b, n, nullptr);
         },
         [](const yrb_package_t& p) { EXPECT_FLOAT_EQ(p.values[7].value.point3d.z, 800.0f); }},
        {2110,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_geometry_mounting_get(t, b, n, nullptr);
         },
         [](const yrb_package_t& p) { EXPECT_FLOAT_EQ(p.values[2].value.f32, -12.25f); }},
        {1310,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_config_get_key(t, "sim.key", b, n, nullptr);
         },
         [](const yrb_package_t& p) { EXPECT_EQ(p.values[0].value.confkey.u32, 77u); }},
        {1810,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_extension_enumerate_available(t, b, n, nullptr);
         },
         [](const yrb_package_t& p) {
             EXPECT_STREQ(p.values[0].value.extensions.items[0].name, "lowblink");
         }},
        {2030,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_diode_config_enumerate(t, b, n, nullptr);
         },
         [](const yrb_package_t& p) {
             EXPECT_STREQ(p.values[0].value.strings.items[1], "Bright");
         }},
        {1100,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_calibration_get_data(t, b, n, nullptr);
         },
         [](const yrb_package_t& p) {
             // Past the parser's inline payload, so it takes the large-payload path.
             EXPECT_EQ(p.values[0].value.blob.length, 2048u);
             EXPECT_EQ(memcmp(p.values[0].value.blob.data, "KV5SIMCAL1", 10), 0);
         }},
        {5000,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_custom_command(t, "ping", 4, b, n, nullptr);
         },
         [](const yrb_package_t& p) {
             ASSERT_EQ(p.values[0].value.blob.length, 4u);
             EXPECT_EQ(memcmp(p.values[0].value.blob.data, "ping", 4), 0);
         }},
        {1032,
         [](uint32_t t, uint8_t* b, size_t n) {
             return yrb_calibration_add_point_per_eye(t, 0.5f, 0.5f, 2, b, n, nullptr);
         },
         [](const yrb_package_t& p) { EXPECT_EQ(p.values[0].value.u32, 2u); }},
    };
    for (const row_t& r : rows) {
        yrb_response_definition_t def;
        yrb_response_definition(r.op, &def);
        bool seen = false;
        ASSERT_TRUE(c.call(r.build, [&](yrb_parser_error_t e, const yrb_package_t& p) {
            seen = true;
            ASSERT_EQ(e, YRB_PARSER_ERROR_NO_ERROR) << r.op;
            // Ends the callback on a mismatch, so the loop below does not read values the reply
            // did not carry. It leaves only the callback; the table goes on with the next row.
            ASSERT_EQ(p.value_count, def.count) << r.op;
            for (int i = 0; i < def.count; ++i) {
                uint32_t want = def.types[i];
                // A definition tells types 9, 16 and 17 apart, while the parser reports 18 for
                // each of them. Without this mapping, correct replies with such values would fail
                // the comparison.
                if (want == 9 || want == 16 || want == 17) want = 18;
                EXPECT_EQ(p.values[i].type, want) << r.op << " value " << i;
            }
            r.check(p);
        })) << r.op;
        EXPECT_TRUE(seen);
    }
    // An operation the device does not know answers the unknown-operation status.
    yrb_parser_error_t err = YRB_PARSER_ERROR_NO_ERROR;
    ASSERT_TRUE(c.call(
        [](uint32_t t, uint8_t* b, size_t n) {
            // Built by hand with the simulator's packet helper, since the request has to carry a
            // number that no operation uses.
            bytes_t p = kv5_sim_packet('Q', t, 4242, 0, {});
            memcpy(b, p.data(), std::min(n, p.size()));
            return p.size();
        },
        [&](yrb_parser_error_t e, const yrb_package_t&) { err = e; }));
    EXPECT_EQ(err, YRB_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION);
}

// Requests change the device's state, notify, and are logged with their arguments.
TEST_F(Kv5SimServer, CalibrationAndDisplayAreaRoundTrip) {
    client_t c;
    connect(&c);
    // Sends one request and expects a reply without an error. err starts as a failure, so a reply
    // that never comes cannot pass as a success.
    auto ok = [&](const std::function<size_t(uint32_t, uint8_t*, size_t)>& build) {
        yrb_parser_error_t err = YRB_PARSER_ERROR_UNKNOWN;
        EXPECT_TRUE(c.call(build, [&](yrb_parser_error_t e, const yrb_package_t&) { err = e; }));
        EXPECT_EQ(err, YRB_PARSER_ERROR_NO_ERROR);
    };
    ok([](uint32_t t, uint8_t* b, size_t n) { return yrb_calibration_start(t, b, n); });
    // Read without a wait: the test counts on the simulator changing its state before the client
    // can see the reply.
    EXPECT_TRUE(sim_.calibrating());
    ok([](uint32_t t, uint8_t* b, size_t n) {
        return yrb_calibration_add_point(t, 0.1f, 0.2f, 3, b, n);
    });
    ok([](uint32_t t, uint8_t* b, size_t n) {
        return yrb_calibration_add_point(t, 0.9f, 0.8f, 3, b, n);
    });
    ok([](uint32_t t, uint8_t* b, size_t n) { return yrb_calibration_calculate_and_set(t, b, n); });
    ok([](uint32_t t, uint8_t* b, size_t n) { return yrb_calibration_stop(t, b, n); });
    EXPECT_FALSE(sim_.calibrating());
    EXPECT_EQ(sim_.calibration_number(), 1u);
    auto pts = sim_.calibration_points();
    ASSERT_EQ(pts.size(), 2u);
    // Compared with a tolerance because 0.9 travels as a 32-bit float, which differs from the
    // double 0.9 by about 2e-8.
    EXPECT_NEAR(pts[1].x, 0.9, 1e-6);
    EXPECT_EQ(pts[1].eye, 3u);

    // Retrieve gives the computed data; apply stores what it gets, byte for byte.
    bytes_t data;
    ASSERT_TRUE(c.call(
        [](uint32_t t, uint8_t* b, size_t n) { return yrb_calibration_get_data(t, b, n, nullptr); },
        [&](yrb_parser_error_t, const yrb_package_t& p) {
            // Copied while the callback runs, because the pointer belongs to the parsed package
            // and not to this test.
            data.assign(p.values[0].value.blob.data,
                        p.values[0].value.blob.data + p.values[0].value.blob.length);
        }));
    EXPECT_EQ(data, sim_.calibration_data());
    // Changes one byte, so the data sent differs from what the simulator computed. If it ignored
    // the request and kept its own data, the comparison below would fail.
    data[20] ^= 0xff;
    ok([&](uint32_t t, uint8_t* b, size_t n) {
        return yrb_calibration_set_data(t, data.data(), uint32_t(data.size()), b, n);
    });
    ASSERT_EQ(sim_.applied_calibrations().size(), 1u);
    EXPECT_EQ(sim_.applied_calibrations()[0], data);

    // The notifications of the run came in order: entered, changed, left, changed (apply),
    // display area, then the marker.
    const float tl[3] = {-2, 2, 0}, tr[3] = {2, 2, 0}, bl[3] = {-2, 0, 0};
    ok([&](uint32_t t, uint8_t* b, size_t n) { return yrb_xconfig_set(t, tl, tr, bl, b, n); });
    EXPECT_FLOAT_EQ(sim_.display_area().top_left.x, -2.0f);
    sim_.notify(KV5_SIM_NOTIFY_1410);  // a marker after which nothing more is due
    // Notifications may already have come in while the calls above waited for their replies, so
    // this only waits for the marker. The order is then checked on the client's own record.
    ASSERT_TRUE(c.collect([&](yrb_parser_error_t e, const yrb_package_t& p) {
        EXPECT_EQ(e, YRB_PARSER_ERROR_NO_ERROR);
        return p.kind == YRB_PACKAGE_NOTIFICATION && p.notification_kind == 10;
    }));
    // The whole list is compared, so a missing, repeated or extra notification fails as well as a
    // wrong order.
    EXPECT_EQ(c.notes(), (std::vector<uint32_t>{1, 17, 2, 17, 11, 10}));

    auto adds = sim_.requests(KV5_SIM_OP_CALIBRATION_ADD_POINT);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_TRUE(adds[0].decoded);
    // Arguments are counted from 0, so index 1 is the y of the first point.
    EXPECT_NEAR(adds[0].value_number(1), 0.2, 1e-6);
    EXPECT_GT(adds[1].transaction_id(), adds[0].transaction_id());
}

TEST_F(Kv5SimServer, GazeRowsCarryThePatternAndEveryColumn) {
    client_t c;
    connect(&c);
    EXPECT_FALSE(sim_.subscribed(KV5_SIM_STREAM_GAZE));
    yrb_parser_error_t err = YRB_PARSER_ERROR_UNKNOWN;
    ASSERT_TRUE(c.call(
        [](uint32_t t, uint8_t* b, size_t n) { return yrb_xds_subscribe(t, 1, nullptr, 0, b, n); },
        [&](yrb_parser_error_t e, const yrb_package_t&) { err = e; }));
    ASSERT_EQ(err, YRB_PARSER_ERROR_NO_ERROR);
    EXPECT_TRUE(sim_.subscribed(KV5_SIM_STREAM_GAZE));
    // Pattern and template are fetched once, so the test can compute the row it expects for any
    // timestamp by itself.
    const kv5_sim_pattern_t pattern = sim_.gaze_pattern();
    const kv5_sim_gaze_t tmpl = kv5_sim_default_gaze();
    int rows = 0;
    ASSERT_TRUE(c.collect([&](yrb_parser_error_t e, const yrb_package_t& p) {
        EXPECT_EQ(e, YRB_PARSER_ERROR_NO_ERROR);
        if (p.kind != YRB_PACKAGE_STREAM || p.stream_kind != YRB_STREAM_GAZE) return false;
        EXPECT_EQ(p.value_count, 1);
        const auto& row = p.values[0].value.row;
        EXPECT_EQ(row.count, 28u);
        int64_t ts = 0;
        // The timestamp, column 1, is looked up first because every expected value that moves with
        // the pattern depends on it. Columns are found by id, so their order in the row does not
        // matter.
        for (uint32_t i = 0; i < row.count; ++i)
            if (row.items[i].id == 1) ts = row.items[i].value.value.s64;
        // The device clock is read after the row has arrived, so a correct timestamp cannot lie
        // ahead of it. The lower bound of 10 seconds only rules out a timestamp from another clock
        // or offset.
        int64_t now_dev = sim_.device_time_us();
        EXPECT_LE(ts, now_dev);
        EXPECT_GT(ts, now_dev - 10000000);
        // Recomputes the sample from the row's own timestamp, which keeps the comparison exact
        // whatever the delay between sending and reading.
        const kv5_sim_gaze_t want = kv5_sim_gaze_at(pattern, tmpl, ts);
        for (uint32_t i = 0; i < row.count; ++i) {
            const yrb_column_t& col = row.items[i];
            const yrb_value_t& v = col.value;
            // Checks a selection of columns of each value type. Ids 5, 11, 2, 10, 6 and 13 follow
            // the computed sample, while 22, 28, 106 and 107 hold fixed values; ids without a case
            // get only the type check after the switch.
            switch (col.id) {
                case 5:
                    EXPECT_EQ(v.type, YRB_COLUMN_POINT2D);
                    EXPECT_FLOAT_EQ(v.value.point2d.x, want.left.point[0]);
                    EXPECT_FLOAT_EQ(v.value.point2d.y, want.left.point[1]);
                    break;
                case 11:
                    EXPECT_FLOAT_EQ(v.value.point2d.y, want.right.point[1]);
                    break;
                case 2:
                    EXPECT_FLOAT_EQ(v.value.point3d.z, want.left.first[2]);
                    break;
                case 10:
                    EXPECT_FLOAT_EQ(v.value.point3d.y, want.right.third[1]);
                    break;
                case 6:
                    EXPECT_FLOAT_EQ(v.value.f32, want.left.value);
                    break;
                case 13:
                    EXPECT_EQ(v.value.u32, want.right.validity);
                    break;
                case 22:
                    EXPECT_EQ(v.value.u32, 22u);
                    break;
                case 28:
                    EXPECT_FLOAT_EQ(v.value.point2d.x, 0.25f);
                    break;
                case 106:
                    EXPECT_FLOAT_EQ(v.value.point3d.x, 106.25f);
                    break;
                case 107:
                    EXPECT_EQ(v.value.u32, 107u);
                    break;
                default:
                    break;
            }
            EXPECT_NE(v.type, YRB_COLUMN_NONE) << "column " << col.id;
        }
        // Three rows are enough to end the wait. If the same chunk holds a fourth, the result is
        // false for it, but collect has already noted the match.
        return ++rows == 3;
    }));
    // The pattern point lies on its circle.
    float x, y;
    kv5_sim_pattern_point(pattern, 1234567, &x, &y);
    // The distance of the point from the centre must equal the radius, whatever the time passed
    // in.
    EXPECT_NEAR(std::hypot(x - pattern.center_x, y - pattern.center_y), pattern.radius, 1e-5);

    ASSERT_TRUE(
        c.call([](uint32_t t, uint8_t* b, size_t n) { return yrb_xds_unsubscribe(t, 1, b, n); },
               [&](yrb_parser_error_t e, const yrb_package_t&) { err = e; }));
    EXPECT_EQ(sim_.wait_subscribed(KV5_SIM_STREAM_GAZE, false, kDeadlineMs), KV5_SIM_OK);
}

TEST_F(Kv5SimServer, ImagePresenceAndWearableRows) {
    kv5_sim_image_t img;
    img.width = 320;
    img.height = 240;
    img.pixels.resize(320 * 240);
    // The cast keeps the low byte, so neighbouring pixels differ: 8 gives 248, and 9 gives 279 -
    // 256 = 23. Data shifted by one pixel would therefore not compare equal.
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 31);
    sim_.set_image(img);
    sim_.set_presence(2);
    for (uint32_t s : {KV5_SIM_STREAM_IMAGE, KV5_SIM_STREAM_PRESENCE, KV5_SIM_STREAM_WEARABLE}) {
        sim_.set_stream_rate(s, 50);
        sim_.set_stream_mode(s, KV5_SIM_STREAM_ALWAYS);  // without a subscription
    }
    client_t c;
    // No version is negotiated and nothing is subscribed: in the mode set above, rows go to a
    // tracker connection as soon as it is open.
    ASSERT_TRUE(c.connect_to(name_, 1));
    bool image = false, presence = false, wearable = false;
    ASSERT_TRUE(c.collect([&](yrb_parser_error_t e, const yrb_package_t& p) {
        EXPECT_EQ(e, YRB_PARSER_ERROR_NO_ERROR);
        if (p.kind != YRB_PACKAGE_STREAM) return false;
        const auto& row = p.values[0].value.row;
        if (p.stream_kind == YRB_STREAM_IMAGE) {
            EXPECT_EQ(row.count, 5u);
            // Returning true ends the wait, so a row with too few columns is reported by the check
            // above and never indexed.
            if (row.count != 5) return true;
            EXPECT_EQ(row.items[1].value.value.u32, 8u);
            EXPECT_EQ(row.items[2].value.value.u32, 320u);
            EXPECT_EQ(row.items[3].value.value.u32, 240u);
            // 320 x 240 pixels are 76800 bytes, more than one read of 65536 can return, so an
            // image also shows that the parser joins a package from several chunks.
            EXPECT_EQ(row.items[4].value.value.blob.length, img.pixels.size());
            // The length is tested before memcmp, which would otherwise read past a shorter blob.
            EXPECT_TRUE(row.items[4].value.value.blob.length == img.pixels.size() &&
                        memcmp(row.items[4].value.value.blob.data, img.pixels.data(),
                               img.pixels.size()) == 0);
            image = true;
        } else if (p.stream_kind == YRB_STREAM_PRESENCE) {
            EXPECT_EQ(row.items[1].value.value.s32, 2);
            presence = true;
        } else if (p.stream_kind == YRB_STREAM_WEARABLE) {
            EXPECT_EQ(row.count, 21u);
            for (uint32_t i = 0; i < row.count; ++i) {
                EXPECT_NE(row.items[i].value.type, YRB_COLUMN_NONE) << row.items[i].id;
                if (row.items[i].id == 20) {
                    EXPECT_FLOAT_EQ(row.items[i].value.value.point3d.x, 20.0f);
                }
                if (row.items[i].id == 17) {
                    EXPECT_FLOAT_EQ(row.items[i].value.value.point2d.x, 0.75f);
                }
            }
            wearable = true;
        }
        // The three streams arrive in no fixed order, so the flags collect them until each was
        // seen at least once.
        return image && presence && wearable;
    }));
    EXPECT_GT(sim_.rows_sent(KV5_SIM_STREAM_IMAGE), 0u);
}

TEST_F(Kv5SimServer, EveryNotificationTypeParses) {
    client_t c;
    connect(&c);
    sim_.set_paused(true, false);
    // Type -> the parser's notification kind and value count.
    const struct {
        uint32_t type, kind;
        int values;
    } rows[] = {{0, 1, 0},   {1, 2, 0},   {3, 8, 0},   {4, 9, 0},   {5, 10, 0},  {6, 11, 3},
                {7, 12, 1},  {8, 13, 0},  {9, 14, 0},  {10, 15, 1}, {11, 15, 1}, {12, 18, 1},
                {13, 17, 1}, {14, 19, 1}, {15, 20, 1}, {16, 21, 1}};
    for (const auto& r : rows) {
        ASSERT_EQ(sim_.notify_type(r.type), KV5_SIM_OK) << r.type;
        ASSERT_TRUE(c.collect([&](yrb_parser_error_t e, const yrb_package_t& p) {
            EXPECT_EQ(e, YRB_PARSER_ERROR_NO_ERROR) << r.type;
            // The visitor accepts the first package it gets, so anything other than the expected
            // notification on this connection fails here.
            EXPECT_EQ(p.kind, uint32_t(YRB_PACKAGE_NOTIFICATION));
            EXPECT_EQ(p.notification_kind, r.kind) << r.type;
            EXPECT_EQ(p.value_count, r.values) << r.type;
            if (r.type == 10 || r.type == 11) {
                EXPECT_EQ(p.values[0].value.u32, r.type - 10);
            }
            return true;
        })) << r.type;
    }
    EXPECT_EQ(sim_.notify_type(2), KV5_SIM_ERROR_INVALID);
    EXPECT_EQ(sim_.notify_type(17), KV5_SIM_ERROR_INVALID);
    // The frequency pair goes as the client expects it: its first number second.
    sim_.set_frequencies(60, 120);
    ASSERT_TRUE(c.collect([&](yrb_parser_error_t, const yrb_package_t& p) {
        EXPECT_EQ(p.notification_kind, 16u);
        EXPECT_EQ(p.values[0].value.pair.second, 60u);
        return true;
    }));
}

TEST_F(Kv5SimServer, TimeSyncAnswersFromTheDeviceClock) {
    // A large negative offset sets the device clock apart from the local one, so a reply with
    // uncorrected local time could not pass the bounds below.
    sim_.set_clock_offset_us(-123456789);
    client_t t;
    ASSERT_TRUE(t.connect_to(name_, 3));
    // Sends one time-sync request and gathers its 18-byte reply. A stream socket may deliver it in
    // pieces, hence the loop. A failed ASSERT leaves only this lambda, so the caller checks the
    // size again.
    auto exchange = [&](uint32_t seq, bytes_t* reply) {
        uint8_t req[18];
        ASSERT_EQ(yrb_timesync_timestamp(seq, req, sizeof req), 18u);
        ASSERT_TRUE(t.send_bytes(req, 18));
        reply->clear();
        while (reply->size() < 18) {
            bytes_t chunk = t.read_chunk(kDeadlineMs);
            ASSERT_FALSE(chunk.empty());
            reply->insert(reply->end(), chunk.begin(), chunk.end());
        }
    };
    bytes_t reply;
    int64_t before = mono_us();
    exchange(7, &reply);
    int64_t after = mono_us();
    ASSERT_EQ(reply.size(), 18u);
    yrb_timesync_reply_t r;
    ASSERT_EQ(yrb_timesync_parse(reply.data(), 18, &r), YRB_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(r.sequence, 7u);
    int64_t dev = yrb_timesync_device_time_us(&r);
    // The device reads its clock between before and after, so its time must lie between the two
    // once the offset is added. With before = 1000000000 the lower bound is 876543211.
    EXPECT_GE(dev, before - 123456789);
    EXPECT_LE(dev, after - 123456789);
    EXPECT_EQ(sim_.request_count(KV5_SIM_OP_TIMESYNC), 1u);

    // A split reply arrives in two reads; the stale-first fault puts two replies in one.
    kv5_sim_fault_t f;
    f.kind = KV5_SIM_FAULT_SPLIT;
    f.op = KV5_SIM_OP_TIMESYNC;
    f.split_bytes = 9;
    // The pause lets the reader take the first 9 bytes before the rest is written; without it,
    // both halves could come back from a single read.
    f.gap_ms = 100;
    sim_.add_fault(f);
    uint8_t req[18];
    yrb_timesync_timestamp(8, req, sizeof req);
    ASSERT_TRUE(t.send_bytes(req, 18));
    EXPECT_EQ(t.read_chunk(kDeadlineMs).size(), 9u);
    EXPECT_EQ(t.read_chunk(kDeadlineMs).size(), 9u);
    // Reuses the fault and changes only its kind; the operation filter stays on time sync.
    f.kind = KV5_SIM_FAULT_COALESCE_STALE;
    sim_.add_fault(f);
    yrb_timesync_timestamp(9, req, sizeof req);
    ASSERT_TRUE(t.send_bytes(req, 18));
    bytes_t both = t.read_chunk(kDeadlineMs);
    ASSERT_EQ(both.size(), 36u);
    // The stale reply comes first, so the answer to sequence 9 starts at byte 18 of the 36.
    ASSERT_EQ(yrb_timesync_parse(both.data() + 18, 18, &r), YRB_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(r.sequence, 9u);
    f.kind = KV5_SIM_FAULT_MISSING_VALUE;
    sim_.add_fault(f);
    yrb_timesync_timestamp(10, req, sizeof req);
    ASSERT_TRUE(t.send_bytes(req, 18));
    // For time sync a missing value means a reply one byte short of its 18.
    EXPECT_EQ(t.read_chunk(kDeadlineMs).size(), 17u);
}

// Request faults, as a table over one operation; the parser says what a client would see.
TEST_F(Kv5SimServer, RequestFaults) {
    client_t c;
    connect(&c);
    // One case: a label for failure messages, the fault to queue, and a check that reads the reply
    // in the way that fault needs, either through the parser or as raw bytes.
    struct row_t {
        const char* what;
        kv5_sim_fault_t fault;
        std::function<void(client_t&, uint32_t tid)> check;
    };
    // Ties the fault to a single operation, so the version negotiation that follows each case
    // cannot use it up.
    auto fault = [](kv5_sim_fault_kind_t k) {
        kv5_sim_fault_t f;
        f.kind = k;
        f.op = KV5_SIM_OP_DISPLAY_AREA_WRITABLE;
        return f;
    };
    // Like call, but for a request already sent, and it hands back the error and the package. The
    // package is copied as it is, pointers included, so the checks read only its numbers and types
    // after collect has returned.
    auto reply_of = [](client_t& cl, uint32_t tid, yrb_parser_error_t* err, yrb_package_t* out) {
        return cl.collect([&](yrb_parser_error_t e, const yrb_package_t& p) {
            if (p.transaction_id != tid) return false;
            *err = e;
            *out = p;
            return e != 0 || p.kind == YRB_PACKAGE_RESPONSE;
        });
    };
    kv5_sim_fault_t late = fault(KV5_SIM_FAULT_LATE_REPLY);
    late.delay_ms = 150;
    kv5_sim_fault_t status = fault(KV5_SIM_FAULT_ERROR_STATUS);
    status.status = 0x20000508u;
    kv5_sim_fault_t split = fault(KV5_SIM_FAULT_SPLIT);
    // A 35-byte reply goes out as 10, 10, 10 and 5 bytes.
    split.split_bytes = 10;
    split.gap_ms = 30;
    kv5_sim_fault_t garbage = fault(KV5_SIM_FAULT_GARBAGE);
    garbage.length = 40;
    const row_t rows[] = {
        {"late", late,
         [&](client_t& cl, uint32_t tid) {
             int64_t sent = mono_us();
             yrb_parser_error_t e;
             yrb_package_t p;
             ASSERT_TRUE(reply_of(cl, tid, &e, &p));
             // The clock is read only after the request was sent, so part of the 150 ms may
             // already be over. The bound of 100 ms leaves room for that.
             EXPECT_GE(mono_us() - sent, 100000);  // a lower bound only
         }},
        {"status", status,
         [&](client_t& cl, uint32_t tid) {
             yrb_parser_error_t e;
             yrb_package_t p;
             ASSERT_TRUE(reply_of(cl, tid, &e, &p));
             EXPECT_EQ(e, YRB_PARSER_ERROR_PROTOCOL_STATE_ERROR);
         }},
        {"extra value", fault(KV5_SIM_FAULT_EXTRA_VALUE),
         [&](client_t& cl, uint32_t tid) {
             yrb_parser_error_t e;
             yrb_package_t p;
             ASSERT_TRUE(reply_of(cl, tid, &e, &p));
             EXPECT_EQ(e, YRB_PARSER_ERROR_NO_ERROR);
             EXPECT_EQ(p.value_count, 3);
         }},
        {"missing value", fault(KV5_SIM_FAULT_MISSING_VALUE),
         [&](client_t& cl, uint32_t tid) {
             yrb_parser_error_t e;
             yrb_package_t p;
             ASSERT_TRUE(reply_of(cl, tid, &e, &p));
             EXPECT_EQ(p.value_count, 0);
         }},
        {"wrong type", fault(KV5_SIM_FAULT_WRONG_TYPE),
         [&](client_t& cl, uint32_t tid) {
             yrb_parser_error_t e;
             yrb_package_t p;
             ASSERT_TRUE(reply_of(cl, tid, &e, &p));
             ASSERT_EQ(p.value_count, 1);
             EXPECT_EQ(p.values[0].type, uint32_t(YRB_VALUE_STRING));
         }},
        {"truncated", fault(KV5_SIM_FAULT_TRUNCATED),
         [&](client_t& cl, uint32_t tid) {
             yrb_parser_error_t e;
             yrb_package_t p;
             ASSERT_TRUE(reply_of(cl, tid, &e, &p));
             EXPECT_EQ(e, YRB_PARSER_ERROR_UNKNOWN);
         }},
        {"split", split,
         [&](client_t& cl, uint32_t tid) {
             int before = cl.chunks();
             yrb_parser_error_t e;
             yrb_package_t p;
             ASSERT_TRUE(reply_of(cl, tid, &e, &p));
             EXPECT_EQ(e, YRB_PARSER_ERROR_NO_ERROR);
             // Four pieces are sent, but the test asks for two chunks at least, as a slow reader
             // may find several pieces waiting.
             EXPECT_GE(cl.chunks() - before, 2);  // 35 bytes in pieces of 10, 30 ms apart
         }},
        {"coalesce", fault(KV5_SIM_FAULT_COALESCE_STALE),
         [&](client_t& cl, uint32_t tid) {
             // Read raw because the check is about both replies arriving together. Both are whole
             // packages, so leaving the parser out does not put it out of step.
             bytes_t chunk = cl.read_chunk(kDeadlineMs);
             ASSERT_EQ(chunk.size(), 70u);  // the stale reply and the reply, one write
             EXPECT_EQ(kv5_sim_read_header(chunk.data()).transaction_id, tid - 1);
             EXPECT_EQ(kv5_sim_read_header(chunk.data() + 35).transaction_id, tid);
         }},
        {"stream with tid", fault(KV5_SIM_FAULT_STREAM_WITH_TID),
         [&](client_t& cl, uint32_t tid) {
             std::vector<uint32_t> kinds;
             ASSERT_TRUE(cl.collect([&](yrb_parser_error_t, const yrb_package_t& p) {
                 // Records the kinds in order of arrival: the stream row must come ahead of the
                 // response that has the same id.
                 if (p.transaction_id == tid) kinds.push_back(p.kind);
                 return p.transaction_id == tid && p.kind == YRB_PACKAGE_RESPONSE;
             }));
             EXPECT_EQ(kinds, (std::vector<uint32_t>{YRB_PACKAGE_STREAM, YRB_PACKAGE_RESPONSE}));
         }},
        {"garbage", garbage,
         [&](client_t& cl, uint32_t) {
             bytes_t chunk = cl.read_chunk(kDeadlineMs);
             ASSERT_GE(chunk.size(), 4u);
             EXPECT_EQ(kv5_sim_read_header(chunk.data()).type, uint32_t('X'));
         }},
    };
    for (const row_t& r : rows) {
        if (std::string(r.what) == "garbage") {
            // Garbage desynchronises the stream: it runs on a connection of its own.
            client_t g;
            ASSERT_TRUE(g.connect_to(name_, 1));
            sim_.add_fault(r.fault);
            uint32_t tid;
            ASSERT_TRUE(g.send_request(
                [](uint32_t t, uint8_t* b, size_t n) {
                    return yrb_info_xconfig_get_writable(t, b, n, nullptr);
                },
                &tid));
            r.check(g, tid);
            continue;
        }
        // Queued before the request is sent; in the other order, the request could be answered
        // normally before the fault exists.
        sim_.add_fault(r.fault);
        uint32_t tid;
        ASSERT_TRUE(
            c.send_request([](uint32_t t, uint8_t* b,
                              size_t n) { return yrb_info_xconfig_get_writable(t, b, n, nullptr); },
                           &tid))
            << r.what;
        r.check(c, tid);
        // One request must use the fault up, or it would also hit the next case.
        EXPECT_EQ(sim_.faults_pending(), 0) << r.what;
        // An ASSERT inside a check leaves only that lambda, so a fatal failure has to be looked
        // for here to stop the test.
        if (::testing::Test::HasFatalFailure()) return;
        // The connection is still in step: the next request is answered.
        uint32_t v = 0;
        ASSERT_TRUE(c.negotiate(&v)) << r.what;
    }
}

TEST_F(Kv5SimServer, SilenceDisconnectAndOversizedHeader) {
    client_t c;
    connect(&c);
    kv5_sim_fault_t f;
    // No operation is set for this fault, so it is queued only after connect has finished its
    // negotiation.
    f.kind = KV5_SIM_FAULT_SILENCE;
    sim_.add_fault(f);
    uint32_t tid;
    ASSERT_TRUE(c.send_request(
        [](uint32_t t, uint8_t* b, size_t n) { return yrb_name_get(t, b, n, nullptr); }, &tid));
    // The silent request is still logged, which shows that it arrived and that only its answer was
    // held back.
    ASSERT_EQ(sim_.wait_request(KV5_SIM_OP_NAME_GET, 1, kDeadlineMs), KV5_SIM_OK);
    // The next request is answered and nothing came for the silent one before it.
    uint32_t seen_tid = 0;
    ASSERT_TRUE(
        c.call([](uint32_t t, uint8_t* b, size_t n) { return yrb_name_get(t, b, n, nullptr); },
               [&](yrb_parser_error_t, const yrb_package_t& p) { seen_tid = p.transaction_id; }));
    EXPECT_EQ(seen_tid, tid + 1);

    f.kind = KV5_SIM_FAULT_OVERSIZED_HEADER;
    f.length = 0x01100000u;
    // With no reply to follow, the chunk is the bare header of 24 bytes. It declares 0x01100000 =
    // 17825792 bytes of payload, none of which are sent.
    f.then_reply = false;
    sim_.add_fault(f);
    ASSERT_TRUE(c.send_request(
        [](uint32_t t, uint8_t* b, size_t n) { return yrb_name_get(t, b, n, nullptr); }, &tid));
    bytes_t chunk = c.read_chunk(kDeadlineMs);
    ASSERT_EQ(chunk.size(), 24u);
    EXPECT_EQ(kv5_sim_read_header(chunk.data()).payload_length, 0x01100000u);

    client_t d;
    // A new client is used because the last header on c has no payload behind it. It connects
    // before the fault is queued, so that the disconnect hits the request below and not the
    // negotiation.
    connect(&d);
    f.kind = KV5_SIM_FAULT_DISCONNECT;
    sim_.add_fault(f);
    ASSERT_TRUE(d.send_request(
        [](uint32_t t, uint8_t* b, size_t n) { return yrb_name_get(t, b, n, nullptr); }, &tid));
    bool closed = false;
    d.read_chunk(kDeadlineMs, &closed);
    EXPECT_TRUE(closed);
}

TEST_F(Kv5SimServer, ConnectionsDropStopListeningAndListenAgain) {
    client_t a, b, t;
    connect(&a);
    connect(&b);
    ASSERT_TRUE(t.connect_to(name_, 3));
    // Only the time-sync connection needs a wait. The replies a and b received show that the
    // simulator already serves them, whereas t has sent its mode byte and got nothing back.
    ASSERT_EQ(sim_.wait_connections(1, 3, kDeadlineMs), KV5_SIM_OK);
    EXPECT_EQ(sim_.connection_count(), 3);
    EXPECT_EQ(sim_.connection_count(1), 2);
    EXPECT_EQ(sim_.connection_count(3), 1);
    // A notification goes to every tracker connection.
    sim_.notify(KV5_SIM_NOTIFY_CALIBRATION_ENTERED);
    for (client_t* c : {&a, &b})
        ASSERT_TRUE(c->collect([](yrb_parser_error_t, const yrb_package_t& p) {
            return p.kind == YRB_PACKAGE_NOTIFICATION && p.notification_kind == 1;
        }));

    // The connections are gone when this returns, as the count is read straight away.
    sim_.drop_connections();
    EXPECT_EQ(sim_.connection_count(), 0);
    bool closed = false;
    a.read_chunk(kDeadlineMs, &closed);
    EXPECT_TRUE(closed);

    ASSERT_EQ(sim_.stop_listening(), KV5_SIM_OK);
    EXPECT_FALSE(listed_as_listening(name_));
    client_t refused;
    // The abstract name disappears with the listening socket, so a new connect fails at once.
    EXPECT_FALSE(refused.connect_to(name_, 1));
    ASSERT_EQ(sim_.listen(), KV5_SIM_OK);
    EXPECT_TRUE(listed_as_listening(name_));
    client_t again;
    connect(&again);

    // A second simulator cannot take a name in use.
    kv5_sim_t other;
    // The two failures have different codes: a name already bound fails at the socket, while a
    // name of 101 characters is refused as an argument.
    EXPECT_EQ(other.start(name_), KV5_SIM_ERROR_SOCKET);
    EXPECT_EQ(other.start(std::string(101, 'x')), KV5_SIM_ERROR_INVALID);
}

// A faulty device: its stream rows turn to garbage or oversized headers, or it goes silent;
// any stream can carry a row a test wrote.
TEST_F(Kv5SimServer, StreamFaultsSilenceAndTestRows) {
    kv5_sim_row_t sync;
    // Columns are added in order, each with its id first, so items[2] of the parsed row is column
    // 3 with the value 9.
    sync.col_s64(1, 42).col_u32(2, 7).col_u32(3, 9);
    sim_.set_stream_row(KV5_SIM_STREAM_SYNC_PORT, sync);
    sim_.set_stream_rate(KV5_SIM_STREAM_SYNC_PORT, 100);
    sim_.set_stream_mode(KV5_SIM_STREAM_SYNC_PORT, KV5_SIM_STREAM_ALWAYS);
    client_t c;
    ASSERT_TRUE(c.connect_to(name_, 1));
    ASSERT_TRUE(c.collect([](yrb_parser_error_t e, const yrb_package_t& p) {
        EXPECT_EQ(e, YRB_PARSER_ERROR_NO_ERROR);
        if (p.kind != YRB_PACKAGE_STREAM) return false;
        EXPECT_EQ(p.stream_kind, uint32_t(YRB_STREAM_DIGITAL_SYNCPORT));
        EXPECT_EQ(p.values[0].value.row.items[2].value.value.u32, 9u);
        return true;
    }));

    client_t g;
    ASSERT_TRUE(g.connect_to(name_, 1));
    // Both tracker connections must exist before the stream fault is queued, or g might miss the
    // row it hits.
    ASSERT_EQ(sim_.wait_connections(2, 1, kDeadlineMs), KV5_SIM_OK);
    kv5_sim_fault_t f;
    f.kind = KV5_SIM_FAULT_OVERSIZED_HEADER;
    f.op = KV5_SIM_OP_STREAM;
    f.length = 0x7fffffffu;
    f.then_reply = false;
    sim_.add_fault(f);
    // The header of a sync-port row that declares 0x7fffffff payload bytes.
    kv5_sim_header_t want;
    want.type = 'S';
    want.op = KV5_SIM_STREAM_SYNC_PORT;
    want.payload_length = 0x7fffffffu;
    uint8_t pattern[KV5_SIM_HEADER_SIZE];
    // Encodes the expected header with the simulator's own writer, so the search below looks for
    // its exact bytes.
    kv5_sim_write_header(want, pattern);
    bytes_t seen;
    bool oversized_seen = false;
    for (int i = 0; i < 50 && !oversized_seen; ++i) {
        bytes_t chunk = g.read_chunk(kDeadlineMs);
        // The bytes are gathered across reads because the header can lie anywhere in a chunk or be
        // cut by its end. The parser is left out, as it would wait for a payload that never comes.
        seen.insert(seen.end(), chunk.begin(), chunk.end());
        oversized_seen =
            std::search(seen.begin(), seen.end(), pattern, pattern + sizeof pattern) != seen.end();
    }
    EXPECT_TRUE(oversized_seen);

    // Set before the old connections are dropped, so the new client finds a device that is already
    // silent.
    sim_.set_silent(true);
    sim_.drop_connections();
    client_t quiet;
    ASSERT_TRUE(quiet.connect_to(name_, 1));
    uint32_t tid;
    ASSERT_TRUE(quiet.send_request(
        [](uint32_t t, uint8_t* b, size_t n) { return yrb_name_get(t, b, n, nullptr); }, &tid));
    ASSERT_EQ(sim_.wait_request(KV5_SIM_OP_NAME_GET, 1, kDeadlineMs), KV5_SIM_OK);
    // The sync-port stream still runs at 100 rows a second, so about 20 rows would have arrived in
    // these 200 ms if silence did not hold them back.
    EXPECT_TRUE(quiet.read_chunk(200).empty());  // neither the reply nor any row
    sim_.set_silent(false);
    // The same connection gets rows again once silence ends, so there is no need to connect anew.
    ASSERT_TRUE(quiet.collect(
        [](yrb_parser_error_t, const yrb_package_t& p) { return p.kind == YRB_PACKAGE_STREAM; }));

    // A mode this device does not serve is refused.
    client_t odd;
    ASSERT_TRUE(odd.connect_to(name_, 4));
    bool closed = false;
    odd.read_chunk(kDeadlineMs, &closed);
    EXPECT_TRUE(closed);
}

TEST_F(Kv5SimServer, RequestHookAnswersFirst) {
    client_t c;
    connect(&c);
    // Returning true makes the hook's answer final: the values it wrote, or the status it set.
    // Returning false passes the request on to the usual handling, which the canned reply further
    // down relies on.
    sim_.set_request_hook([](const kv5_sim_request_t& r, kv5_sim_writer_t* v, uint32_t* st) {
        if (r.op() == KV5_SIM_OP_NAME_GET) {
            v->string("from-hook");
            return true;
        }
        if (r.op() == KV5_SIM_OP_FACE_TYPE_GET) {
            *st = KV5_SIM_STATUS_UNSUPPORTED_OPERATION;
            return true;
        }
        return false;
    });
    std::string name;
    ASSERT_TRUE(
        c.call([](uint32_t t, uint8_t* b, size_t n) { return yrb_name_get(t, b, n, nullptr); },
               [&](yrb_parser_error_t, const yrb_package_t& p) { name = p.values[0].value.str; }));
    EXPECT_EQ(name, "from-hook");
    yrb_parser_error_t err = YRB_PARSER_ERROR_NO_ERROR;
    ASSERT_TRUE(
        c.call([](uint32_t t, uint8_t* b, size_t n) { return yrb_face_type_get(t, b, n, nullptr); },
               [&](yrb_parser_error_t e, const yrb_package_t&) { err = e; }));
    EXPECT_EQ(err, YRB_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION);
    // The hook returns false for this operation, so the stored reply is used.
    sim_.set_reply(KV5_SIM_OP_ILLUMINATION_GET, kv5_sim_writer_t().string("canned"));
    ASSERT_TRUE(c.call(
        [](uint32_t t, uint8_t* b, size_t n) { return yrb_diode_config_get(t, b, n, nullptr); },
        [&](yrb_parser_error_t, const yrb_package_t& p) { name = p.values[0].value.str; }));
    EXPECT_EQ(name, "canned");
}

TEST(Kv5SimControl, CommandLines) {
    kv5_sim_t sim;
    // The lines run in order on one simulator that is never started, so their effects add up to
    // the state checked after the loop. Refused lines sit among the accepted ones to show that
    // they leave that state alone.
    const struct {
        const char* line;
        bool ok;
    } rows[] = {
        {"pause", true},
        {"resume", true},
        {"calibrating 1", true},
        {"calibrating maybe", false},
        {"calibration-number 3", true},
        {"notify 5", true},
        {"notify 2", false},
        {"notify 3220", true},
        {"display-area 1 2 3 4 5 6 7 8 9", true},
        {"display-area 1 2", false},
        {"rate 120", true},
        {"rate -1", false},
        {"stream presence always 30", true},
        {"stream nowhere off", false},
        {"fault silence op=1430 count=2", true},
        {"fault late op=timesync delay=50", true},
        {"fault bogus", false},
        {"fault split split=x", false},
        {"pattern sweep 0.5 0.5 0.4 2", true},
        {"offset -5000", true},
        {"status-key 5 some text", true},
        {"versions 0x00010004 0x00010003", true},
        {"versions one", false},
        {"image /nonexistent.pgm", false},
        {"frobnicate", false},
        {"", false},
    };
    for (const auto& r : rows) {
        std::string reply;
        EXPECT_EQ(sim.command(r.line, &reply) == KV5_SIM_OK, r.ok) << r.line << ": " << reply;
        // rfind with position 0 can only match at the start, so this tests the prefix of the
        // reply.
        EXPECT_EQ(reply.rfind(r.ok ? "ok" : "error", 0), 0u) << r.line;
    }
    EXPECT_FALSE(sim.paused());
    EXPECT_TRUE(sim.calibrating());
    EXPECT_EQ(sim.calibration_number(), 3u);
    // The nine numbers are three corners of x, y and z, so the last one, 9, is the z of the bottom
    // left corner. The refused two-number line after it changed nothing.
    EXPECT_FLOAT_EQ(sim.display_area().bottom_left.z, 9.0f);
    // Two fault lines were accepted and the two refused ones add nothing. The line with count=2
    // still counts as one pending fault.
    EXPECT_EQ(sim.faults_pending(), 2);
    EXPECT_EQ(sim.gaze_pattern().kind, KV5_SIM_PATTERN_SWEEP);
}

// The process, driven through its control FIFO.
TEST(Kv5SimProcess, DrivenThroughItsControlFifo) {
    const std::string name = unique_name("proc");
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/kv5simXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/control";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The simulator's standard output becomes the pipe, through which the parent reads the
        // start-up line and the answer to each command.
        dup2(out[1], 1);
        close(out[0]);
        execl(ZELVO_KV5_SIM_EXE, "kv5_tracker_sim", "--name", name.c_str(), "--control",
              fifo.c_str(), "--serial", "KV5B1-77", nullptr);
        // Reached only if execl failed. _exit skips the exit handlers and buffered output
        // inherited from the test process.
        _exit(127);
    }
    // While the parent held its own copy of the write end, fgets would not see the end of the pipe
    // if the simulator died, and the test would hang.
    close(out[1]);
    // Ends the process this test started if the test stops early.
    struct reaper_t {
        pid_t pid;
        ~reaper_t() {
            // A pid of 0 means the process was already reaped. The test matters, as kill with 0
            // would signal the test's own process group.
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    FILE* lines = fdopen(out[0], "r");
    char line[512];
    // Blocks until the simulator reports that it is listening, so the checks and the connection
    // below need no retry.
    ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
    EXPECT_EQ(std::string(line), "listening ZELVO-" + name + "\n");
    EXPECT_TRUE(listed_as_listening(name));

    client_t c;
    ASSERT_TRUE(c.connect_to(name, 1));
    uint32_t v = 0;
    ASSERT_TRUE(c.negotiate(&v));
    std::string serial;
    ASSERT_TRUE(c.call(
        [](uint32_t t, uint8_t* b, size_t n) {
            return yrb_info_get_unit_information(t, b, n, nullptr);
        },
        [&](yrb_parser_error_t, const yrb_package_t& p) { serial = p.values[0].value.str; }));
    EXPECT_EQ(serial, "KV5B1-77");

    // Opening a FIFO for writing blocks until a reader has it open. It stays open for all the
    // commands, so the simulator does not see an end of file between them.
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // Writes one command line and waits for one line of answer. This pairing keeps commands and
    // answers in step, and it means a command has taken effect before the next check looks at its
    // result.
    auto command = [&](const std::string& cmd) {
        std::string l = cmd + "\n";
        EXPECT_EQ(write(w, l.data(), l.size()), ssize_t(l.size()));
        char answer[512];
        EXPECT_NE(fgets(answer, sizeof answer, lines), nullptr);
        return std::string(answer);
    };
    EXPECT_EQ(command("notify 5"), "ok\n");
    ASSERT_TRUE(c.collect([](yrb_parser_error_t, const yrb_package_t& p) {
        return p.kind == YRB_PACKAGE_NOTIFICATION && p.notification_kind == 10;
    }));
    EXPECT_EQ(command("stop-listening"), "ok\n");
    EXPECT_FALSE(listed_as_listening(name));
    EXPECT_EQ(command("listen"), "ok\n");
    EXPECT_TRUE(listed_as_listening(name));
    EXPECT_EQ(command("drop"), "ok\n");
    bool closed = false;
    c.read_chunk(kDeadlineMs, &closed);
    EXPECT_TRUE(closed);
    // A refused command gets an error line and the process carries on, as the next command shows.
    EXPECT_EQ(command("bogus").rfind("error", 0), 0u);
    EXPECT_EQ(command("quit"), "ok\n");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The process has been reaped, so its pid may be given to another one; clearing it keeps the
    // reaper from sending a signal there.
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(w);
    fclose(lines);
    // The FIFO goes first, because rmdir removes only an empty directory.
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace

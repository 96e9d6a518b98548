// Time-sync exchange over real sockets against a peer written here with raw socket calls:
// the local stream socket (replies framed by their 18-byte size) and UDP (one reply per
// datagram).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tracker/tracker_timesync.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A reply as the tracker writes it: five words in host order, 18 bytes.
Bytes reply(uint32_t kind, uint32_t sequence, uint32_t seconds, uint32_t micros) {
    // The four words fill bytes 0 to 15, and the last two bytes stay zero.
    Bytes out(18, 0);
    const uint32_t words[4] = {kind, sequence, seconds, micros};
    memcpy(out.data(), words, sizeof words);
    return out;
}

// Joins records and fragments so that one write_all can hand them to the stream together, which
// lets a test place record borders where it wants them.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the half-open range from..to, so slices (0, 7) and (7, 18) of one reply add up to it
// exactly. The caller keeps to within the size, as nothing is checked here.
Bytes slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

// Bounded reads so that a broken exchange fails the test instead of hanging it.
bool read_exact(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s apply to each piece, not to the whole read. A timeout and a poll error both end
        // it.
        if (poll(&p, 1, 5000) != 1) return false;
        ssize_t got = recv(fd, out, n, 0);
        // Zero means that the other side closed the connection. Scripts rely on this to notice
        // that the client is gone.
        if (got <= 0) return false;
        out += got;
        n -= (size_t)got;
    }
    return true;
}

void write_all(int fd, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
        // One send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a client
        // that has already closed its end would kill the whole test process with SIGPIPE.
        ssize_t put = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (put <= 0) return;
        done += (size_t)put;
    }
}

struct Request {
    uint32_t kind = 0, sequence = 0;
    Bytes raw;
};

// The peer's side of one connection: a script run on its own thread.
using Script = std::function<void(int fd, std::vector<Request>* seen)>;

// Reads one 18-byte request and picks out the kind at offset 0 and the sequence at offset 4, both
// in host order. When ok comes back false the contents mean nothing, so scripts check it before
// they answer.
Request read_request(int fd, bool* ok) {
    Request r;
    r.raw.resize(18);
    *ok = read_exact(fd, r.raw.data(), 18);
    memcpy(&r.kind, r.raw.data(), 4);
    memcpy(&r.sequence, r.raw.data() + 4, 4);
    return r;
}

// What the time-sync callback saw. The verdict is the callback's return value: 1 accepts the
// sample and 0 refuses it.
struct Received {
    int calls = 0;
    int verdict = 1;
    tracker_timesync_t last{};
};

// Runs the client on the test thread and its peer on a second one. The peer fills seen_ without a
// lock, so a test may read it only after joining peer_. A test that destroys the client itself
// must set client_ to null, or TearDown would destroy it again.
class TimesyncExchange : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a counter shared by all tests give each test a socket name of its
        // own.
        name_ = "trkts" + std::to_string(getpid()) + "x" + std::to_string(counter_++);
        memset(&config_, 0, sizeof config_);
        config_.user = &received_;
        // The lambda has no capture so that it converts to a plain function pointer. Its state
        // arrives through the user pointer instead.
        config_.timesync = [](void* user, const tracker_timesync_t* sample) {
            Received* r = static_cast<Received*>(user);
            ++r->calls;
            r->last = *sample;
            return r->verdict;
        };
        log_.user = &lines_;
        log_.fn = [](void* user, tracker_log_level_t, const char* text) {
            static_cast<std::vector<std::string>*>(user)->push_back(text);
        };
        memset(&link_, 0, sizeof link_);
    }
    void TearDown() override {
        // The client goes first: scripts usually end in a read that returns when the connection
        // closes, and joining before that would sit out the read's 5 s limit. The listening socket
        // goes last because the peer thread may still be using it.
        if (client_ != nullptr) transport_client_destroy(client_);
        if (peer_.joinable()) peer_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }

    // Listens on the local name, connects a mode-3 client and runs the script on the
    // accepted connection (after its mode byte, which must be 3).
    void start_local(Script script) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string full = "ZELVO-" + name_;
        // The path starts with a zero byte, which selects Linux's abstract namespace: no file is
        // created and none has to be removed.
        memcpy(address.sun_path + 1, full.data(), full.size());
        // Every byte counts in an abstract name, so the length must stop right after the text. For
        // name_ "trkts12x0" the full name has 15 characters, and the length is the offset of
        // sun_path plus 16.
        const socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + full.size());
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        // Listening starts before the client is created, so its connection can queue even if the
        // peer thread has not reached accept4 yet.
        ASSERT_EQ(listen(listen_fd_, 4), 0);
        const int listen_fd = listen_fd_;
        peer_ = std::thread([this, listen_fd, script] {
            pollfd p{listen_fd, POLLIN, 0};
            // Bounded, so that TearDown can still join this thread when no client ever connects.
            if (poll(&p, 1, 5000) != 1) return;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            uint8_t mode = 0;
            // Taking the mode byte off the stream here leaves the script with nothing but whole
            // 18-byte requests.
            if (read_exact(fd, &mode, 1)) {
                mode_ = mode;
                script(fd, &seen_);
            }
            // The connection closes as soon as the script returns. A script that wants it open
            // until the client is done therefore ends with a one-byte read.
            close(fd);
        });
        url_ = "zelvo-yrb://" + name_;
        connect_client(TRANSPORT_MODE_TIMESYNC);
    }

    void connect_client(transport_mode_t mode) {
        // Words of 64 bits give the storage 8-byte alignment, and the extra one covers a size that
        // is no multiple of 8: 100 bytes would give 13 words, or 104 bytes.
        block_.resize(TRANSPORT_CLIENT_STORAGE_SIZE / 8 + 1);
        ASSERT_EQ(transport_client_create(
                      &client_, url_.c_str(), mode, 1000000, nullptr, nullptr, block_.data(),
                      TRANSPORT_CLIENT_STORAGE_SIZE,
                      [](void*, transport_log_level_t, const char*) {}, nullptr),
                  TRANSPORT_ERROR_NO_ERROR);
        // Fits the link to the URL, including whether replies are framed as datagrams. Tests that
        // need a certain sequence set it after this call.
        tracker_timesync_link_reset(&link_, url_.c_str());
    }

    tracker_error_t exchange(unsigned long wait_us = 2000000, int* close_out = nullptr,
                             transport_wait_object_t* stop = nullptr) {
        // Starts at -1, so a call that leaves the flag alone is told apart from one that answers 0
        // or 1.
        int close_connection = -1;
        tracker_error_t result = tracker_timesync_exchange(&link_, client_, &config_, &log_,
                                                           wait_us, stop, &out_, &close_connection);
        close_ = close_connection;
        if (close_out != nullptr) *close_out = close_connection;
        return result;
    }

    // True if any logged line contains the text, wherever it stands in the line.
    bool logged(const std::string& part) const {
        for (const std::string& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    static int counter_;
    std::string name_, url_;
    int listen_fd_ = -1;
    std::thread peer_;
    std::atomic<int> mode_{0};
    std::vector<Request> seen_;
    // Memory the client lives in, so it must not be resized while client_ exists.
    std::vector<uint64_t> block_;
    transport_client_t* client_ = nullptr;
    tracker_timesync_link_t link_;
    tracker_config_t config_;
    tracker_custom_log_t log_;
    std::vector<std::string> lines_;
    Received received_;
    tracker_timesync_t out_{};
    int close_ = -1;
};

int TimesyncExchange::counter_ = 0;

TEST_F(TimesyncExchange, ASplitReplyIsReassembledIntoTheSample) {
    start_local([](int fd, std::vector<Request>* seen) {
        bool ok = false;
        Request r = read_request(fd, &ok);
        if (!ok) return;
        seen->push_back(r);
        const Bytes whole = reply(1, r.sequence, 1000, 250);
        write_all(fd, slice(whole, 0, 7));
        // Gives the client a chance to read the first piece alone; the exchange must
        // succeed either way.
        usleep(30000);
        write_all(fd, slice(whole, 7, 18));
        // Stay until the client is done.
        uint8_t byte;
        read_exact(fd, &byte, 1);
    });
    // The link holds the last sequence used, so the request goes out with 7, as the expected bytes
    // below show.
    link_.sequence = 6;
    ASSERT_EQ(exchange(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(close_, 0);
    // 1000 s and 250 us make 1000 * 1000000 + 250.
    EXPECT_EQ(out_.device_time_us, 1000000250);
    EXPECT_LE(out_.local_send_time_us, out_.local_receive_time_us);
    EXPECT_EQ(received_.calls, 1);
    EXPECT_EQ(memcmp(&received_.last, &out_, sizeof out_), 0);
    // Closing the client ends the script's last read, so the join returns promptly and seen_ can
    // be read.
    transport_client_destroy(client_);
    client_ = nullptr;
    peer_.join();
    EXPECT_EQ(mode_.load(), 3);
    ASSERT_EQ(seen_.size(), 1u);
    const Bytes expected = {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(seen_[0].raw, expected);
}

// A reply merged with a duplicate and the start of a third record: the leftovers belong
// to no later exchange, and the next one still gets its own reply.
TEST_F(TimesyncExchange, RepliesMergedWithOthersKeepTheirFraming) {
    start_local([](int fd, std::vector<Request>* seen) {
        bool ok = false;
        Request first = read_request(fd, &ok);
        if (!ok) return;
        seen->push_back(first);
        const Bytes answer = reply(1, first.sequence, 10, 1);
        // 18 + 18 + 5 = 41 bytes go out together: the answer, its duplicate and the head of a
        // third copy.
        write_all(fd, cat({answer, answer, slice(answer, 0, 5)}));
        Request second = read_request(fd, &ok);
        if (!ok) return;
        seen->push_back(second);
        // First the missing 13 bytes of the third copy, then the real reply. The client has to
        // drop two old records with sequence 1 before it reaches the one with sequence 2.
        write_all(fd, cat({slice(answer, 5, 18), reply(1, second.sequence, 20, 2)}));
        uint8_t byte;
        read_exact(fd, &byte, 1);
    });
    ASSERT_EQ(exchange(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(out_.device_time_us, 10000001);
    ASSERT_EQ(exchange(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(close_, 0);
    EXPECT_EQ(out_.device_time_us, 20000002);
    EXPECT_EQ(received_.calls, 2);
    // Dropping old replies is normal operation and leaves nothing in the log.
    EXPECT_TRUE(lines_.empty());
}

TEST_F(TimesyncExchange, ASilentTrackerIsAskedThreeTimesThenTheConnectionFails) {
    start_local([](int fd, std::vector<Request>* seen) {
        // Reads the requests without answering and then keeps the connection open, so that the
        // failure comes from silence and not from a closed socket.
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            Request r = read_request(fd, &ok);
            if (!ok) return;
            seen->push_back(r);
        }
        uint8_t byte;
        read_exact(fd, &byte, 1);
    });
    // Each try waits 50 ms, which keeps the three of them short.
    ASSERT_EQ(exchange(50000), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(close_, 1);
    EXPECT_EQ(received_.calls, 0);
    EXPECT_TRUE(logged("TRACKER_ERROR_CONNECTION_FAILED"));
    transport_client_destroy(client_);
    client_ = nullptr;
    peer_.join();
    ASSERT_EQ(seen_.size(), 3u);
    for (const Request& r : seen_) EXPECT_EQ(r.sequence, 1u);  // the same request again
}

// One reply the client must reject. The delta is added to the request's own sequence, so 0 keeps
// the reply matching.
struct Malformed {
    const char* what;
    uint32_t kind;
    int sequence_delta;
};

class TimesyncExchangeMalformed : public TimesyncExchange,
                                  public ::testing::WithParamInterface<Malformed> {};

// The first two cases match the sequence but carry a kind other than 1. The last has the right
// kind but answers sequence 2 when only 1 has been sent, so it cannot be a late reply to an
// earlier request.
TEST_P(TimesyncExchangeMalformed, FailsTheExchangeAndAsksForANewConnection) {
    const Malformed m = GetParam();
    start_local([m](int fd, std::vector<Request>*) {
        bool ok = false;
        Request r = read_request(fd, &ok);
        if (!ok) return;
        write_all(fd, reply(m.kind, r.sequence + m.sequence_delta, 1, 1));
        uint8_t byte;
        read_exact(fd, &byte, 1);
    });
    EXPECT_EQ(exchange(), TRACKER_ERROR_OPERATION_FAILED) << m.what;
    EXPECT_EQ(close_, 1);
    EXPECT_EQ(received_.calls, 0);
    EXPECT_TRUE(logged("\"TRACKER_ERROR_INTERNAL\" (00000001) in function \"timesync\""));
    EXPECT_TRUE(logged("\"TRACKER_ERROR_OPERATION_FAILED\" (00000007) in function \"timesync\""));
}

INSTANTIATE_TEST_SUITE_P(Replies, TimesyncExchangeMalformed,
                         ::testing::Values(Malformed{"UnknownKind", 3, 0},
                                           Malformed{"VersionReply", 2, 0},
                                           Malformed{"SequenceNeverSent", 1, 1}),
                         [](const ::testing::TestParamInfo<Malformed>& info) {
                             // This becomes part of the test's name, where GoogleTest accepts only
                             // letters, digits and underscores.
                             return std::string(info.param.what);
                         });

// A record that stays short for a whole wait means the stream lost its framing.
TEST_F(TimesyncExchange, AShortReplyOnTheStreamFailsOnceTheWaitIsOver) {
    start_local([](int fd, std::vector<Request>*) {
        bool ok = false;
        Request r = read_request(fd, &ok);
        if (!ok) return;
        // One byte short of a record. Unlike complete silence, which ends in
        // TRACKER_ERROR_CONNECTION_FAILED, a partial record ends in
        // TRACKER_ERROR_OPERATION_FAILED.
        write_all(fd, slice(reply(1, r.sequence, 1, 1), 0, 17));
        uint8_t byte;
        read_exact(fd, &byte, 1);
    });
    EXPECT_EQ(exchange(50000), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(close_, 1);
    EXPECT_EQ(received_.calls, 0);
}

TEST_F(TimesyncExchange, AReplyOfAnEarlierExchangeIsDroppedAndTheOwnOneCounts) {
    start_local([](int fd, std::vector<Request>*) {
        bool ok = false;
        Request r = read_request(fd, &ok);
        if (!ok) return;
        // The request carries 42, so the first record answers 41 and is skipped. Its time would
        // have been 5000005, which shows in the result if the wrong one is taken.
        write_all(fd, cat({reply(1, r.sequence - 1, 5, 5), reply(1, r.sequence, 6, 6)}));
        uint8_t byte;
        read_exact(fd, &byte, 1);
    });
    link_.sequence = 41;
    ASSERT_EQ(exchange(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(out_.device_time_us, 6000006);
}

// The caller's stop ends an exchange with a silent tracker at once (three tries would take
// six seconds here), and a stop that is already raised sends nothing at all.
TEST_F(TimesyncExchange, AStopEndsTheExchangeAtOnce) {
    start_local([](int fd, std::vector<Request>* seen) {
        bool ok = false;
        Request r = read_request(fd, &ok);
        if (!ok) return;
        seen->push_back(r);
        uint8_t byte;
        read_exact(fd, &byte, 1);
    });
    alignas(16) unsigned char block[TRANSPORT_SIGNAL_STORAGE_SIZE];
    transport_signal_t* stop = nullptr;
    ASSERT_EQ(
        transport_signal_create(
            &stop, block, sizeof block, [](void*, transport_log_level_t, const char*) {}, nullptr),
        TRANSPORT_ERROR_NO_ERROR);
    transport_wait_object_t* stop_object = transport_signal_get_wait_object(stop);

    // Raised before the exchange starts, so the call returns without sending and the connection
    // stays usable.
    transport_signal_raise(stop);
    EXPECT_EQ(exchange(2000000, nullptr, stop_object), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(close_, 0);  // nothing went out
    // Without the reset the next exchange would find the stop still raised and send nothing
    // either.
    transport_signal_reset(stop);

    // Raises the stop about 100 ms into the second exchange, while it waits for an answer that
    // never comes.
    std::thread stopper([stop] {
        usleep(100000);
        transport_signal_raise(stop);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(2000000, nullptr, stop_object), TRACKER_ERROR_OPERATION_FAILED);
    // 2 s is the length of a single try, so passing this means that the stop cut the first wait
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    stopper.join();
    EXPECT_EQ(close_, 1);  // the answer may still come
    EXPECT_EQ(received_.calls, 0);
    // Being stopped by the caller is not reported as an error in the log.
    EXPECT_TRUE(lines_.empty());
    transport_client_destroy(client_);
    client_ = nullptr;
    peer_.join();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].sequence, 1u);  // the stopped-before exchange took no sequence
    // Destroyed last, after the stopper thread and the client that used it are gone.
    transport_signal_destroy(stop);
}

TEST_F(TimesyncExchange, AClosedPeerFailsTheExchange) {
    start_local([](int fd, std::vector<Request>*) {
        bool ok = false;
        // Returning right after the request closes the socket, so the client meets the end of the
        // stream where it expects a reply.
        read_request(fd, &ok);
    });
    EXPECT_EQ(exchange(), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(close_, 1);
}

TEST_F(TimesyncExchange, ARefusingOrMissingReceiverFailsButKeepsTheConnection) {
    start_local([](int fd, std::vector<Request>*) {
        for (int i = 0; i < 2; ++i) {
            bool ok = false;
            Request r = read_request(fd, &ok);
            if (!ok) return;
            write_all(fd, reply(1, r.sequence, 3, 4));
        }
        uint8_t byte;
        read_exact(fd, &byte, 1);
    });
    // The reply itself is valid. Only the receiver's refusal fails the exchange, so there is no
    // reason to drop the connection.
    received_.verdict = 0;
    EXPECT_EQ(exchange(), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(close_, 0);
    EXPECT_EQ(received_.calls, 1);
    // With no receiver the exchange fails the same way, again without asking for a new connection.
    config_.timesync = nullptr;
    EXPECT_EQ(exchange(), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(close_, 0);
    EXPECT_EQ(out_.device_time_us, 3000004);  // the sample itself was still taken
    EXPECT_TRUE(lines_.empty());
}

TEST_F(TimesyncExchange, NullArgumentsAreRefused) {
    int close_connection = -1;
    EXPECT_EQ(tracker_timesync_exchange(&link_, nullptr, &config_, &log_, 0, nullptr, &out_,
                                        &close_connection),
              TRACKER_ERROR_INTERNAL);
    // The flag has changed from -1 to 0: a refused call still writes it, and it does not ask for a
    // new connection.
    EXPECT_EQ(close_connection, 0);
    EXPECT_EQ(
        tracker_timesync_exchange(nullptr, nullptr, &config_, nullptr, 0, nullptr, &out_, nullptr),
        TRACKER_ERROR_INTERNAL);
    // The choice follows the URL's scheme, and a null URL counts as not being a datagram one.
    EXPECT_EQ(tracker_timesync_url_is_datagram("rix-tcp://127.0.0.1"), 1);
    EXPECT_EQ(tracker_timesync_url_is_datagram("zelvo-yrb://x"), 0);
    EXPECT_EQ(tracker_timesync_url_is_datagram(nullptr), 0);
}

// UDP: every datagram is one record, so one of another size is no reply.
TEST_F(TimesyncExchange, DatagramRepliesMustBeWholeRecords) {
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The URL below names no port, so the peer must sit on the port the client uses by itself.
    address.sin_port = htons(4457);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "port 4457 is taken: this test needs a network namespace of its own";
    peer_ = std::thread([udp] {
        for (int i = 0; i < 2; ++i) {
            pollfd p{udp, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            // Larger than a request, so that an oversized datagram shows its excess length instead
            // of being cut down to a valid 18 bytes.
            uint8_t request[64];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t got = recvfrom(udp, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
            // The mode byte of the local stream has no counterpart here: the first datagram must
            // already be a request.
            if (got != 18) break;
            uint32_t sequence;
            memcpy(&sequence, request + 4, 4);
            Bytes answer = reply(1, sequence, 7, 8);
            // The first answer is whole and the second loses its last byte, so one connection
            // shows both outcomes.
            if (i == 1) answer.resize(17);
            sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_length);
        }
        // The peer thread owns this socket. listen_fd_ stays at -1, so TearDown does not close it
        // a second time.
        close(udp);
    });
    url_ = "rix-tcp://127.0.0.1";
    connect_client(TRANSPORT_MODE_TIMESYNC);
    ASSERT_EQ(link_.datagram, 1);
    ASSERT_EQ(exchange(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(out_.device_time_us, 7000008);
    EXPECT_EQ(exchange(), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(close_, 1);
}

}  // namespace

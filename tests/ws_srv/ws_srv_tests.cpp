// Web-socket server: driven by real TLS web-socket clients (Beast) over loopback.
// Every client operation is bounded by a deadline so a misbehaving server fails a
// test instead of hanging it.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/ws_test_client.h"
#include "ws_srv/ws_srv.h"

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

namespace {

// Runs the web-socket server on a thread of its own and drives it from the test thread with real
// clients. The server's callbacks turn into Event records in a Recorder; the test takes them out
// under a deadline and answers through ws_srv_send_to_client, off the serving thread. A Server
// object owns the context and the thread, and its destructor stops, joins, checks and destroys in
// that order. The certificates are made once for the suite, before any Client or Server is built,
// since both take their paths from the globals.
constexpr int kPort = 44059;  // each test runs in its own network namespace
constexpr auto kWait = 10s;

std::string g_dir;
std::string g_cert, g_key, g_other_key;

bool make_cert_pair(const std::string& cert, const std::string& key) {
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext \"subjectAltName=DNS:localhost,IP:127.0.0.1\""
        " -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Little-endian form of the mode message a client sends first. For example 10003 is 0x2713 and
// becomes 13 27 00 00.
Bytes u32le(uint32_t v) {
    return Bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// Bytes that differ from their neighbours, so lost, repeated or shifted data shows in a
// comparison. Seed 7 gives 7, 38, 69 and so on; the sequence repeats after 256 bytes, and another
// seed starts at another value.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 31u + seed) & 0xff);
    return b;
}

// ---- server side: records every callback -------------------------------------------

struct Event {
    enum Kind { Connected, Data, Disconnected } kind;
    int client;
    // Set for Connected events; the other kinds leave mode and extra at 0. Likewise data is filled
    // for Data events alone.
    int mode;
    int extra;
    Bytes data;
};

// Passes events from the serving thread to the test thread. The mutex guards the queue; the flag
// and the counters are atomic because both threads use them without it.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Event> events;
    // The answer on_connected gives to the server. A test that wants refusals sets it before the
    // server starts.
    std::atomic<bool> accept{true};
    // Misplaced callbacks are counted here and judged in ~Server, after the serving thread has
    // been joined.
    std::atomic<int> wrong_thread{0};
    std::atomic<int> wrong_context{0};
    std::thread::id serving;  // written and read on the serving thread only
    // Set by the Server constructor before the thread exists, so push can read it without a lock.
    ws_srv_context_t* ctx = nullptr;

    void push(ws_srv_context_t* c, Event e) {
        if (std::this_thread::get_id() != serving) ++wrong_thread;
        if (c != ctx || ws_srv_get_user_data(c) != this) ++wrong_context;
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(std::move(e));
        cv.notify_all();
    }

    // Waits for the next event of the kind (optionally of one client), dropping none of the others.
    std::optional<Event> take(Event::Kind kind, int client = -1,
                              std::chrono::milliseconds wait = kWait) {
        std::unique_lock<std::mutex> lock(mu);
        std::optional<Event> found;
        // The predicate both finds and removes the event while the lock is held, so a match cannot
        // be lost between the two steps. It is tested before the first wait: an event already
        // queued is returned at once, and a wait of 0ms is a plain poll. On timeout the result
        // stays empty.
        cv.wait_for(lock, wait, [&] {
            for (auto it = events.begin(); it != events.end(); ++it) {
                if (it->kind == kind && (client < 0 || it->client == client)) {
                    found = std::move(*it);
                    // Erasing invalidates the iterator, so the search has to end here.
                    events.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Counts what is still in the queue. Events removed by take are no longer included, so 0 can
    // mean "no more than those already taken".
    size_t count(Event::Kind kind) {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (auto& e : events) n += e.kind == kind;
        return n;
    }
};

Recorder* rec_of(ws_srv_context_t* c) {
    return static_cast<Recorder*>(ws_srv_get_user_data(c));
}

// The bytes are copied, because the event is looked at on another thread after this callback has
// returned.
bool on_data(ws_srv_context_t* c, int client, const unsigned char* data, unsigned long size) {
    rec_of(c)->push(c, Event{Event::Data, client, 0, 0, Bytes(data, data + size)});
    return true;
}
// The event is recorded before the answer is given, so a refused client leaves a Connected event
// too.
bool on_connected(ws_srv_context_t* c, int client, int mode, int extra) {
    rec_of(c)->push(c, Event{Event::Connected, client, mode, extra, {}});
    return rec_of(c)->accept.load();
}
bool on_disconnected(ws_srv_context_t* c, int client) {
    rec_of(c)->push(c, Event{Event::Disconnected, client, 0, 0, {}});
    return true;
}

// The log is shared by all Server objects; each destructor empties it, so that lines do not carry
// over into the next test.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void test_log(void*, int level, const char* text) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.push_back(std::to_string(level) + ": " + text);
}

struct Server {
    Recorder rec;
    ws_srv_context_t* ctx = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};

    // Creates the context without running it. A test can still change the recorder, or stop the
    // context, before start is called.
    Server() {
        // The context keeps the address of rec as its user data, so a Server must stay where it
        // was built.
        ws_srv_callbacks_t cb{on_data, on_connected, on_disconnected, &rec};
        EXPECT_EQ(ws_srv_create(&ctx, test_log, nullptr, cb), WS_SRV_OK);
        rec.ctx = ctx;
    }
    void start(const std::string& cert = g_cert, const std::string& key = g_key, int port = kPort) {
        if (thread.joinable()) thread.join();  // a context may run again after a failed run
        done = false;
        // The paths are captured by value, since the thread goes on using them after start has
        // returned and its arguments are gone.
        thread = std::thread([this, cert, key, port] {
            // Must come before ws_srv_run, as the callbacks made inside it compare their thread
            // with this value.
            rec.serving = std::this_thread::get_id();
            result = ws_srv_run(ctx, port, cert.c_str(), key.c_str());
            // Set after the result, so a test that has seen wait_done succeed reads the final
            // result.
            done = true;
        });
    }
    // Polls until the run has returned or the time is up. False means the server is still running,
    // and the result is not to be used.
    bool wait_done(std::chrono::milliseconds wait = kWait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return done;
    }
    // Returns the size accepted for sending, or 0 when the send was refused.
    unsigned long send(int client, const Bytes& b) {
        return ws_srv_send_to_client(ctx, client, b.data(), b.size());
    }
    ~Server() {
        // The stop makes ws_srv_run return, so the join can finish. The context is destroyed only
        // after that, because the serving thread uses it to the end. The join is also needed
        // because destroying a joinable std::thread ends the program.
        ws_srv_stop(ctx);
        if (thread.joinable()) thread.join();
        EXPECT_EQ(rec.wrong_thread.load(), 0) << "a callback ran off the serving thread";
        EXPECT_EQ(rec.wrong_context.load(), 0);
        ws_srv_destroy(ctx);
        // The log is printed for a failed test and stays quiet otherwise.
        if (::testing::Test::HasFailure()) {
            std::lock_guard<std::mutex> lock(g_log_mu);
            for (const auto& line : g_log) std::fprintf(stderr, "log %s\n", line.c_str());
        }
        std::lock_guard<std::mutex> lock(g_log_mu);
        g_log.clear();
    }
};

// ---- client side ----------------------------------------------------------------------

// The shared client against this suite's certificate and port. Any operation that ran into
// its deadline counts: a later one fails at once on the closed socket and must not hide it.
class Client : public zelvo_test::WsTestClient {
public:
    Client() : WsTestClient(g_cert, kPort) {}
    // Tells a connection closed by the server from a client that gave up waiting. A failed read
    // looks the same in both cases, so tests that expect a close check this as well.
    bool timed_out() const { return any_timed_out(); }
};

class WsSrv : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ws_srv_tests.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        g_cert = g_dir + "/cert.pem";
        g_key = g_dir + "/key.pem";
        g_other_key = g_dir + "/other_key.pem";
        ASSERT_TRUE(make_cert_pair(g_cert, g_key));
        // A complete second pair: its key is valid in itself but does not belong to g_cert, which
        // the failing-run test needs.
        ASSERT_TRUE(make_cert_pair(g_dir + "/other_cert.pem", g_other_key));
        // Starts like a PEM file and then breaks off. The temporary stream is closed at the end of
        // the statement, so the file is written before a test reads it.
        std::ofstream(g_dir + "/garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + g_dir + "'").c_str()); }
};

// ---- tests ---------------------------------------------------------------------------

TEST_F(WsSrv, HandshakeGivesIdsAndEchoesBinaryThroughCallbacks) {
    Server srv;
    srv.start();
    Client cmd, sub;
    const auto cmd_id = cmd.connect(WS_SRV_MODE_COMMAND);
    ASSERT_TRUE(cmd_id);
    EXPECT_GE(cmd.tls_version(), TLS1_2_VERSION);
    const auto sub_id = sub.connect(WS_SRV_MODE_SUBSCRIPTION);
    ASSERT_TRUE(sub_id);
    EXPECT_NE(*cmd_id, *sub_id);

    // The events are picked by client id, so the order in which the two connections were reported
    // does not matter.
    auto c1 = srv.rec.take(Event::Connected, static_cast<int>(*cmd_id));
    auto c2 = srv.rec.take(Event::Connected, static_cast<int>(*sub_id));
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(c1->mode, WS_SRV_MODE_COMMAND);
    EXPECT_EQ(c2->mode, WS_SRV_MODE_SUBSCRIPTION);
    EXPECT_EQ(c1->extra, 0);

    // Each message arrives whole and in order; the answer is sent from this (non-serving) thread.
    const std::vector<Bytes> messages = {Bytes{0x01}, pattern(100 * 1024, 7),
                                         pattern(WS_SRV_MAX_MESSAGE_SIZE, 9)};
    // All three messages are written before the first one is answered, so the server has to keep
    // their boundaries and their order. The sizes run from one byte over 102400 bytes to exactly
    // the limit.
    for (const auto& m : messages) ASSERT_TRUE(cmd.write(m));
    for (const auto& m : messages) {
        auto d = srv.rec.take(Event::Data, static_cast<int>(*cmd_id));
        ASSERT_TRUE(d);
        ASSERT_EQ(d->data, m);
        EXPECT_EQ(srv.send(d->client, d->data), m.size());
    }
    for (const auto& m : messages) {
        auto echo = cmd.read();
        ASSERT_TRUE(echo);
        EXPECT_EQ(*echo, m);
    }
    ASSERT_EQ(srv.send(static_cast<int>(*sub_id), Bytes{1, 2, 3}), 3u);
    auto on_sub = sub.read();
    ASSERT_TRUE(on_sub);
    EXPECT_EQ(*on_sub, (Bytes{1, 2, 3}));

    // Sends that cannot be made fail with 0 and close nothing.
    EXPECT_EQ(srv.send(12345, Bytes{1}), 0u);
    // One byte above the limit is refused, while exactly WS_SRV_MAX_MESSAGE_SIZE was echoed above.
    EXPECT_EQ(srv.send(static_cast<int>(*sub_id), pattern(WS_SRV_MAX_MESSAGE_SIZE + 1, 1)), 0u);
    EXPECT_EQ(ws_srv_send_to_client(srv.ctx, static_cast<int>(*sub_id), nullptr, 4), 0u);

    cmd.close();
    // Waiting for the event makes the next send certain to meet a client that is gone.
    ASSERT_TRUE(srv.rec.take(Event::Disconnected, static_cast<int>(*cmd_id)));
    EXPECT_EQ(srv.send(static_cast<int>(*cmd_id), Bytes{1}), 0u);
    // The other connection is not touched by the disconnect.
    ASSERT_EQ(srv.send(static_cast<int>(*sub_id), Bytes{4}), 1u);
    EXPECT_TRUE(sub.read());
}

TEST_F(WsSrv, ListensOnLoopbackAddressOnly) {
    Server srv;
    srv.start();
    Client ok;
    // Connecting here first proves that the server is up, so the failure below cannot just mean
    // that it was not listening yet.
    ASSERT_TRUE(ok.connect(WS_SRV_MODE_COMMAND));
    net::io_context ioc;
    tcp::socket other(ioc);
    beast::error_code ec;
    other.connect(tcp::endpoint(net::ip::make_address("127.0.0.2"), kPort), ec);
    EXPECT_TRUE(ec) << "reachable on 127.0.0.2";
}

// A first message the server must refuse: wrong value, wrong size, or the right value in a text
// frame.
struct BadHello {
    const char* name;
    Bytes message;
    bool binary;
};

TEST_F(WsSrv, BadModeMessagesAreRefusedWithoutEvents) {
    Server srv;
    srv.start();
    const std::vector<BadHello> cases = {
        {"other mode", u32le(10003), true},
        {"platform-runtime mode", u32le(20001), true},
        {"three bytes", Bytes{0x11, 0x27, 0x00}, true},
        {"eight bytes", Bytes{0x11, 0x27, 0, 0, 0x11, 0x27, 0, 0}, true},
        {"text frame", u32le(WS_SRV_MODE_COMMAND), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        // Opens the connection without sending a mode, so that the case can supply its own first
        // message.
        ASSERT_TRUE(cl.open());
        ASSERT_TRUE(cl.write(c.message, c.binary));
        EXPECT_FALSE(cl.read());
        EXPECT_FALSE(cl.timed_out());
    }
    // A good client still gets in afterwards, and it is the first one reported.
    Client good;
    const auto id = good.connect(WS_SRV_MODE_SUBSCRIPTION);
    ASSERT_TRUE(id);
    // Takes the oldest Connected event of any client. Had one of the bad clients been reported,
    // its event would be ahead of this one and the id would differ.
    auto ev = srv.rec.take(Event::Connected);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->client, static_cast<int>(*id));
    EXPECT_EQ(srv.rec.count(Event::Disconnected), 0u);
}

TEST_F(WsSrv, ConnectedCallbackFalseClosesWithoutDisconnectReport) {
    Server srv;
    srv.rec.accept = false;
    srv.start();
    Client cl;
    ASSERT_TRUE(cl.open());
    ASSERT_TRUE(cl.write(u32le(WS_SRV_MODE_COMMAND)));
    EXPECT_FALSE(cl.read()) << "a refused client must not get an id";
    EXPECT_FALSE(cl.timed_out());
    auto ev = srv.rec.take(Event::Connected);
    ASSERT_TRUE(ev);
    // The id was shown to the callback, but it was never opened for sending.
    EXPECT_EQ(srv.send(ev->client, Bytes{1}), 0u);
    // Proves that no event comes, so it always uses up its full 300 ms; a longer wait would slow
    // down each passing run.
    EXPECT_FALSE(srv.rec.take(Event::Disconnected, -1, 300ms));
}

TEST_F(WsSrv, OversizedOrTextMessageClosesTheConnection) {
    Server srv;
    srv.start();
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "oversized");
        Client cl;
        const auto id = cl.connect(WS_SRV_MODE_COMMAND);
        ASSERT_TRUE(id);
        ASSERT_TRUE(srv.rec.take(Event::Connected, static_cast<int>(*id)));
        const Bytes m = text ? Bytes{'h', 'i'} : pattern(WS_SRV_MAX_MESSAGE_SIZE + 1, 3);
        cl.write(m, !text);  // the server may cut the oversized one off mid-way
        // The disconnect is awaited first. Data from this client would have been reported before
        // it, so the check for no data can be short.
        ASSERT_TRUE(srv.rec.take(Event::Disconnected, static_cast<int>(*id)));
        EXPECT_FALSE(srv.rec.take(Event::Data, static_cast<int>(*id), 100ms));
    }
}

TEST_F(WsSrv, ProtocolErrorFromAStalledPeerStillEndsInADisconnect) {
    Server srv;
    srv.start();
    Client cl;
    const auto id = cl.connect(WS_SRV_MODE_COMMAND);
    ASSERT_TRUE(id);
    // An unmasked client frame is a protocol error; the server's closing handshake then
    // waits on a peer that never answers, and must give up on its own.
    ASSERT_TRUE(cl.write_raw(Bytes{0x82, 0x01, 'x'}));
    // In the frame above, 0x01 is a length of 1 with the mask bit clear. The wait is 15 seconds,
    // longer than the usual 10, to leave room for the server's own closing timeout.
    EXPECT_TRUE(srv.rec.take(Event::Disconnected, static_cast<int>(*id), 3 * kWait / 2));
    EXPECT_FALSE(srv.rec.take(Event::Data, static_cast<int>(*id), 0ms));
}

TEST_F(WsSrv, ClientThatStopsReadingIsClosedWhileOthersKeepReceiving) {
    Server srv;
    srv.start();
    Client slow, fast;
    const auto slow_id = slow.connect(WS_SRV_MODE_SUBSCRIPTION);
    const auto fast_id = fast.connect(WS_SRV_MODE_SUBSCRIPTION);
    ASSERT_TRUE(slow_id && fast_id);

    // The fast client reads on its own thread, counting what it gets, until its connection ends.
    std::atomic<size_t> fast_got{0};
    std::thread reader([&] {
        // The loop also ends when the read fails, by a close or by its 20-second deadline, so the
        // reader cannot run forever.
        while (auto m = fast.read(20s)) {
            // The normal messages have two bytes, so a single 0xee cannot be confused with them
            // and serves as the end mark.
            if (m->size() == 1 && (*m)[0] == 0xee) break;
            ++fast_got;
        }
    });

    const Bytes chunk = pattern(64 * 1024, 5);
    size_t sent_fast = 0;
    bool refused = false;
    // Loopback buffers take several MiB before the queue itself fills; 4000 chunks is far past
    // that.
    for (int i = 0; i < 4000 && !refused; ++i) {
        // A send result of 0 is the sign that the slow client's queue is full. The limit of 4000
        // chunks of 64 KiB is 250 MiB in all, and ends the loop if that never happens.
        refused = srv.send(static_cast<int>(*slow_id), chunk) == 0;
        // Counts accepted sends alone, so the total can be compared exactly with what the reader
        // received.
        if (srv.send(static_cast<int>(*fast_id), Bytes{1, 2}) == 2) ++sent_fast;
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // let the fast client drain
    }
    ASSERT_TRUE(refused) << "the queue of a client that does not read never filled";
    ASSERT_TRUE(srv.rec.take(Event::Disconnected, static_cast<int>(*slow_id)));
    EXPECT_EQ(srv.send(static_cast<int>(*slow_id), Bytes{1}), 0u);

    // Sent last and delivered in order, so once the reader sees it, it has counted all the earlier
    // messages.
    ASSERT_EQ(srv.send(static_cast<int>(*fast_id), Bytes{0xee}), 1u);
    reader.join();
    EXPECT_EQ(fast_got.load(), sent_fast);
    // The slow client's event was taken out above, so any event still here would belong to the
    // fast one.
    EXPECT_EQ(srv.rec.count(Event::Disconnected), 0u) << "the reading client was closed too";
}

TEST_F(WsSrv, StopBeforeRunAndStopWhileServing) {
    {
        // The inner scope destroys this server before the next one starts on the same port.
        Server early;
        ws_srv_stop(early.ctx);
        ws_srv_stop(early.ctx);  // a second stop does nothing
        early.start();
        // The stop came before the run and is remembered: the run ends by itself and counts as a
        // success, not as an error.
        ASSERT_TRUE(early.wait_done());
        EXPECT_EQ(early.result.load(), WS_SRV_OK);
    }
    Server srv;
    srv.start();
    Client cl;
    const auto id = cl.connect(WS_SRV_MODE_COMMAND);
    ASSERT_TRUE(id);
    ws_srv_stop(srv.ctx);
    ASSERT_TRUE(srv.wait_done());
    EXPECT_EQ(srv.result.load(), WS_SRV_OK);
    // A client that is still connected at the stop gets its disconnect report as well.
    EXPECT_TRUE(srv.rec.take(Event::Disconnected, static_cast<int>(*id)));
    EXPECT_FALSE(cl.read());
    EXPECT_FALSE(cl.timed_out());
    EXPECT_EQ(srv.send(static_cast<int>(*id), Bytes{1}), 0u);
    // Stopped for good: a later run returns at once.
    EXPECT_EQ(ws_srv_run(srv.ctx, kPort, g_cert.c_str(), g_key.c_str()), WS_SRV_OK);
}

TEST_F(WsSrv, ConnectionLimitAndIdsNeverReused) {
    Server srv;
    srv.start();
    // The clients are kept alive here, since a destroyed one would free its place and the limit
    // would not be reached.
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<uint32_t> ids;
    for (int i = 0; i < WS_SRV_MAX_CLIENTS; ++i) {
        clients.push_back(std::make_unique<Client>());
        // The two modes alternate, so the limit is shown to cover both kinds together.
        const auto id =
            clients.back()->connect(i % 2 ? WS_SRV_MODE_SUBSCRIPTION : WS_SRV_MODE_COMMAND);
        ASSERT_TRUE(id) << "client " << i;
        if (!ids.empty()) {
            // Ids must grow strictly, which rules out any repeat among the open connections.
            EXPECT_GT(*id, ids.back());
        }
        ids.push_back(*id);
    }
    {
        Client extra;
        EXPECT_FALSE(extra.connect(WS_SRV_MODE_COMMAND)) << "the 257th connection was served";
        EXPECT_FALSE(extra.timed_out());
    }
    // Freeing a place lets the next one in, under a new id.
    clients.front()->close();
    // The place is known to be free once the disconnect is reported; connecting earlier could
    // still meet the limit.
    ASSERT_TRUE(srv.rec.take(Event::Disconnected, static_cast<int>(ids.front())));
    Client next;
    const auto id = next.connect(WS_SRV_MODE_COMMAND);
    ASSERT_TRUE(id);
    // The freed id was the lowest one. The new id lies above the highest, so it was not taken from
    // the freed place.
    EXPECT_GT(*id, ids.back());
}

TEST_F(WsSrv, HandshakeDeadlineClosesSilentClient) {
    Server srv;
    srv.start();
    Client cl;
    ASSERT_TRUE(cl.open());
    // No mode message: the server gives up after its deadline, well before ours.
    EXPECT_FALSE(cl.read(3 * std::chrono::milliseconds(WS_SRV_HANDSHAKE_TIMEOUT_MS)));
    EXPECT_FALSE(cl.timed_out());
    EXPECT_EQ(srv.rec.count(Event::Connected), 0u);
}

// One set of arguments for ws_srv_run and the error it must return.
struct BadRun {
    const char* name;
    std::string cert;
    std::string key;
    int port;
    ws_srv_error_t expected;
};

TEST_F(WsSrv, RunFailsCleanlyOnBadFilesPortAndParameters) {
    const std::vector<BadRun> cases = {
        {"missing cert", g_dir + "/none.pem", g_key, kPort, WS_SRV_ERROR_TLS},
        {"missing key", g_cert, g_dir + "/none.pem", kPort, WS_SRV_ERROR_TLS},
        {"garbage cert", g_dir + "/garbage.pem", g_key, kPort, WS_SRV_ERROR_TLS},
        {"key of another pair", g_cert, g_other_key, kPort, WS_SRV_ERROR_TLS},
        {"directory as key", g_cert, g_dir, kPort, WS_SRV_ERROR_TLS},
        {"empty cert path", "", g_key, kPort, WS_SRV_ERROR_INVALID_PARAMETER},
        {"port 0", g_cert, g_key, 0, WS_SRV_ERROR_INVALID_PARAMETER},
        {"port 65536", g_cert, g_key, 65536, WS_SRV_ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case, so a failed run cannot influence the next one.
        Server srv;
        srv.start(c.cert, c.key, c.port);
        ASSERT_TRUE(srv.wait_done());
        EXPECT_EQ(srv.result.load(), c.expected);
    }
    {
        SCOPED_TRACE("port in use");
        net::io_context ioc;
        // This acceptor already listens on the port, so the server cannot. It is declared before
        // srv and therefore outlives it; the end of the scope frees the port for the server below.
        tcp::acceptor taken(ioc, tcp::endpoint(net::ip::address_v4::loopback(), kPort));
        Server srv;
        srv.start();
        ASSERT_TRUE(srv.wait_done());
        EXPECT_EQ(srv.result.load(), WS_SRV_ERROR_LISTEN);
    }
    // A context whose run failed serves once the files are right.
    Server srv;
    srv.start(g_dir + "/none.pem", g_key);
    ASSERT_TRUE(srv.wait_done());
    EXPECT_EQ(srv.result.load(), WS_SRV_ERROR_TLS);
    // The same context is started again. The run that failed at the certificate has not used it
    // up, unlike one ended by ws_srv_stop.
    srv.start();
    Client cl;
    EXPECT_TRUE(cl.connect(WS_SRV_MODE_COMMAND));

    ws_srv_callbacks_t cb{};
    EXPECT_EQ(ws_srv_create(nullptr, nullptr, nullptr, cb), WS_SRV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ws_srv_run(nullptr, kPort, g_cert.c_str(), g_key.c_str()),
              WS_SRV_ERROR_INVALID_PARAMETER);
    // The calls with a null context must be harmless: they return 0 or null, or simply do nothing.
    EXPECT_EQ(ws_srv_send_to_client(nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(ws_srv_get_user_data(nullptr), nullptr);
    ws_srv_stop(nullptr);
    ws_srv_destroy(nullptr);
}

TEST_F(WsSrv, SecondRunOnARunningContextIsRefused) {
    Server srv;
    srv.start();
    Client cl;
    // A served client proves that the first run is under way. Otherwise the call below could be
    // the one that starts serving, and it would block the test thread.
    ASSERT_TRUE(cl.connect(WS_SRV_MODE_COMMAND));
    // Uses another port, so the refusal cannot come from the address being in use; it has to come
    // from the context itself.
    EXPECT_EQ(ws_srv_run(srv.ctx, kPort + 1, g_cert.c_str(), g_key.c_str()), WS_SRV_ERROR_BUSY);
}

}  // namespace

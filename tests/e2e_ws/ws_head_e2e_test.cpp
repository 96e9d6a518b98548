// The engine's web-socket head end to end: clients over wss (Beast, TLS with the build's
// self-signed pair, host name checked) open command and subscription connections and speak
// the client protocol exactly as over the local endpoint. The engine runs as a process with
// the fake module for the protocol paths and the missing-certificate restarts; the services
// host runs in process for the stalled-reader case, where the test pushes samples itself.
//
// The web-socket client is the shared one of tests/support (Beast is compiled there once).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../sim/fake_module_control.h"
#include "../support/in_process_host.h"
#include "../support/log_capture.h"
#include "../support/wire_results.h"
#include "../support/ws_test_client.h"
#include "e2e_support.h"
#include "engine/vd_services_host.h"
#include "transport/transport.h"
#include "vdsp/service_protocol_parser.h"
#include "zelvo_client_session.h"

#ifndef ZELVO_WS_SSL_DIR
#error "ZELVO_WS_SSL_DIR must name the build's ssl directory"
#endif

using namespace std::chrono_literals;
using namespace zelvo_test;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr int kPort = 44059;  // fixed; every test has a network namespace of its own
constexpr auto kWait = 10000ms;
const std::string kDevice = "fake://device/0";
const std::string kCert = std::string(ZELVO_WS_SSL_DIR) + "/cert.pem";
const std::string kKey = std::string(ZELVO_WS_SSL_DIR) + "/key.pem";

// One web-socket connection to the engine's head, trusting the build's certificate.
class WsConnection : public zelvo_test::WsTestClient {
public:
    explicit WsConnection(int receive_buffer = 0) : WsTestClient(kCert, kPort, receive_buffer) {}
};

using Writer = std::function<vdsp_error_t(vdsp_context_t*, uint32_t, vdsp_send_func, void*)>;

Writer empty(vdsp_error_t (*w)(vdsp_context_t*, uint32_t, vdsp_send_func, void*)) {
    return
        [=](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) { return w(c, id, f, u); };
}

// A client of the engine over wss: a command and a subscription connection, requests
// written with the protocol's writers (one frame per web-socket message) and answers cut
// from the byte stream by the protocol's own parser.
class WsSession {
public:
    enum Channel { kCommand = 0, kSubscription = 1 };

    static std::unique_ptr<WsSession> open(int subscription_receive_buffer = 0) {
        std::unique_ptr<WsSession> s(new WsSession(subscription_receive_buffer));
        for (int i = 0; i < 2; ++i) {
            Side& side = s->sides_[i];
            if (vdsp_context_create(&side.parser, side.parser_storage, sizeof side.parser_storage,
                                    nullptr, nullptr) != VDSP_ERROR_NO_ERROR) {
                return nullptr;
            }
            if (!side.connection->open()) return nullptr;
            const std::optional<uint32_t> id = side.connection->announce(
                i == kCommand ? TRANSPORT_MODE_VDSP_COMMAND : TRANSPORT_MODE_VDSP_SUBSCRIPTION);
            if (!id) return nullptr;
            side.client_id = static_cast<int>(*id);
        }
        if (vdsp_context_create(&s->writer_, s->writer_storage_, sizeof s->writer_storage_, nullptr,
                                nullptr) != VDSP_ERROR_NO_ERROR) {
            return nullptr;
        }
        return s;
    }

    ~WsSession() {
        for (Side& side : sides_) {
            if (side.parser != nullptr) vdsp_context_destroy(side.parser);
        }
        if (writer_ != nullptr) vdsp_context_destroy(writer_);
    }

    int client_id(Channel c) const { return sides_[c].client_id; }
    WsConnection& connection(Channel c) { return *sides_[c].connection; }

    uint32_t send(const Writer& w) {
        const uint32_t id = next_id_++;
        Bytes frame;
        EXPECT_EQ(VDSP_ERROR_NO_ERROR, w(writer_, id, collect, &frame));
        EXPECT_TRUE(sides_[kCommand].connection->write(frame));
        return id;
    }

    // Next whole message of one connection (null on time-out, close or a bad frame).
    std::unique_ptr<zelvo_message_t> next(Channel c = kCommand,
                                          std::chrono::milliseconds wait = kWait) {
        Side& side = sides_[c];
        const auto end = std::chrono::steady_clock::now() + wait;
        while (side.messages.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (side.broken || left.count() <= 0) return nullptr;
            std::optional<Bytes> bytes = side.connection->read(left);
            if (!bytes) return nullptr;
            const vdsp_error_t error =
                vdsp_parse_message(side.parser, bytes->data(), bytes->size(), keep, &side);
            if (error != VDSP_ERROR_NO_ERROR && error != VDSP_ERROR_NEED_MORE_DATA)
                side.broken = true;
        }
        std::unique_ptr<zelvo_message_t> m = std::move(side.messages.front());
        side.messages.pop_front();
        return m;
    }

    std::unique_ptr<zelvo_message_t> ask(const Writer& w, uint32_t answer_type) {
        const uint32_t id = send(w);
        std::unique_ptr<zelvo_message_t> m = next();
        EXPECT_NE(nullptr, m) << "no answer of type " << answer_type;
        if (m == nullptr) return std::unique_ptr<zelvo_message_t>(new zelvo_message_t());
        EXPECT_EQ(id, m->message.message_id);
        EXPECT_EQ(answer_type, m->message.type);
        return m;
    }

    uint32_t initialize(const std::string& url, vdsp_capability_flags_t* flags = nullptr) {
        const uint32_t sub = static_cast<uint32_t>(client_id(kSubscription));
        auto m =
            ask([&](vdsp_context_t* c, uint32_t id, vdsp_send_func f,
                    void* u) { return vdsp_request_initialize(c, id, url.c_str(), sub, f, u); },
                VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE);
        if (flags != nullptr) *flags = m->message.payload.response_initialize.flags;
        return m->message.payload.response_initialize.result;
    }

    // Initializes with the device, retrying while the device manager has not listed it yet.
    bool initialize_when_listed(const std::string& url) {
        for (int i = 0; i < 200; ++i) {
            if (initialize(url) == RESULT_SUCCESS) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    uint32_t result_of(const Writer& w, uint32_t answer_type) {
        return ask(w, answer_type)->message.payload.result.result;
    }

private:
    struct Side {
        std::unique_ptr<WsConnection> connection;
        int client_id = -1;
        alignas(16) unsigned char parser_storage[VDSP_CONTEXT_STORAGE_SIZE];
        vdsp_context_t* parser = nullptr;
        std::deque<std::unique_ptr<zelvo_message_t>> messages;
        bool broken = false;
    };

    explicit WsSession(int subscription_receive_buffer) {
        sides_[kCommand].connection.reset(new WsConnection());
        sides_[kSubscription].connection.reset(new WsConnection(subscription_receive_buffer));
    }

    static void collect(const void* data, size_t size, void* user) {
        const auto* p = static_cast<const unsigned char*>(data);
        static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), p, p + size);
    }

    static void keep(const vdsp_message_t* message, void* user) {
        std::unique_ptr<zelvo_message_t> copy(new zelvo_message_t());
        zelvo_message_copy(message, copy.get());
        static_cast<Side*>(user)->messages.push_back(std::move(copy));
    }

    Side sides_[2];
    alignas(16) unsigned char writer_storage_[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* writer_ = nullptr;
    uint32_t next_id_ = 1;
};

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    return static_cast<bool>(out);
}

// The build's pair into <dir>/ssl, where the engine looks beside its executable.
bool add_ssl_files(const std::string& dir) {
    const std::string ssl_dir = dir + "/ssl";
    mkdir(ssl_dir.c_str(), 0755);
    return copy_file(kKey, ssl_dir + "/key.pem") && copy_file(kCert, ssl_dir + "/cert.pem");
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

const char* kWsListening = "Started listening for web socket connections on 127.0.0.1:44059";

class WsHeadE2E : public ::testing::Test {
protected:
    void start(bool with_ssl, int gaze_hz = 0) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        stage_ = zelvo_e2e::Stage::create(std::string("ws_head_") + info->name());
        ASSERT_NE(nullptr, stage_);
        ASSERT_TRUE(stage_->add_module_file(ZELVO_FAKE_MODULE_PATH));
        ASSERT_TRUE(stage_->add_module_file(ZELVO_FAKE_SIGNATURE_PATH));
        if (with_ssl) {
            ASSERT_TRUE(add_ssl_files(stage_->dir()));
        } else {
            std::filesystem::remove_all(stage_->dir() +
                                        "/ssl");  // the stage brings the build's pair
        }
        setenv("ZELVO_FAKE_DEVICES", "1", 1);
        setenv("ZELVO_FAKE_GAZE_HZ", std::to_string(gaze_hz).c_str(), 1);
        unsetenv("ZELVO_FAKE_STREAMS");
        unsetenv("ZELVO_FAKE_URL_PREFIX");
        ASSERT_TRUE(engine_.start(*stage_, {}));
        ASSERT_NE(std::string::npos,
                  engine_.wait_for_output("Started listening for socket connections!", 10000))
            << engine_.output();
        if (with_ssl) {
            ASSERT_NE(std::string::npos, engine_.wait_for_output(kWsListening, 10000))
                << engine_.output();
        }
    }

    std::unique_ptr<zelvo_e2e::Stage> stage_;
    zelvo_e2e::Engine engine_;
};

}  // namespace

// Initialize, list devices, stream gaze points: the same answers and the same running
// message counter as over the local endpoint, while the local endpoint serves beside it.
TEST_F(WsHeadE2E, CommandAndSubscriptionOverWssServeLikeTheLocalEndpoint) {
    start(true, 200);
    std::unique_ptr<WsSession> s = WsSession::open();
    ASSERT_NE(nullptr, s);
    EXPECT_NE(s->client_id(WsSession::kCommand), s->client_id(WsSession::kSubscription));
    // The local head is server 1, the web-socket head server 2.
    EXPECT_NE(
        std::string::npos,
        engine_.wait_for_output("Client " + std::to_string(s->client_id(WsSession::kSubscription)) +
                                    " connected for server 2",
                                5000))
        << engine_.output();

    ASSERT_TRUE(s->initialize_when_listed(kDevice)) << engine_.output();
    vdsp_capability_flags_t flags{};
    ASSERT_EQ(RESULT_SUCCESS, s->initialize(kDevice, &flags));
    EXPECT_EQ(1u, flags.flags[2]);  // gaze point

    auto list = s->ask(empty(vdsp_request_list_devices), VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES);
    ASSERT_EQ(1u, list->message.payload.response_list_devices.count);
    EXPECT_STREQ(kDevice.c_str(), list->message.payload.response_list_devices.devices[0].url);
    EXPECT_STREQ("FAKE-0000", list->message.payload.response_list_devices.devices[0].unique_id);
    EXPECT_STREQ("Fake Tracker", list->message.payload.response_list_devices.devices[0].model);

    // A local client at the same time gets the same list.
    zelvo_session_t* local = nullptr;
    ASSERT_EQ(ZELVO_SESSION_OK, zelvo_session_open(&local, ZELVO_CLIENT_DEFAULT_ENDPOINT, 0, 2000));
    EXPECT_EQ(VDSP_ERROR_NO_ERROR, vdsp_request_list_devices(zelvo_session_writer(local), 7,
                                                             zelvo_session_send_func, local));
    zelvo_message_t local_list{};
    ASSERT_EQ(ZELVO_SESSION_OK,
              zelvo_session_next(local, ZELVO_SESSION_COMMAND, 5000, &local_list));
    EXPECT_EQ(VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES, local_list.message.type);
    EXPECT_EQ(1u, local_list.message.payload.response_list_devices.count);
    zelvo_session_close(local);

    EXPECT_EQ(RESULT_SUCCESS, s->result_of(empty(vdsp_request_gaze_point_start),
                                           VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    int64_t last_timestamp = INT64_MIN;
    for (uint32_t i = 1; i <= 20; ++i) {
        auto m = s->next(WsSession::kSubscription);
        ASSERT_NE(nullptr, m) << "gaze point " << i;
        ASSERT_EQ(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, m->message.type);
        EXPECT_EQ(i, m->message.message_id);
        EXPECT_EQ(1u, m->message.payload.subscription_gaze_point.validity);
        EXPECT_GT(m->message.payload.subscription_gaze_point.timestamp, last_timestamp);
        last_timestamp = m->message.payload.subscription_gaze_point.timestamp;
    }
    EXPECT_EQ(RESULT_SUCCESS, s->result_of(empty(vdsp_request_gaze_point_stop),
                                           VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP));
    // A second stop is the protocol's "not subscribed" answer, as over the local endpoint.
    EXPECT_EQ(RESULT_NOT_SUBSCRIBED, s->result_of(empty(vdsp_request_gaze_point_stop),
                                                  VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP));

    // Closing the connections reaches the service core, which cleans the client up.
    const int command_id = s->client_id(WsSession::kCommand);
    s->connection(WsSession::kCommand).close();
    s->connection(WsSession::kSubscription).close();
    EXPECT_NE(std::string::npos,
              engine_.wait_for_output(
                  "Client " + std::to_string(command_id) + " disconnected for server 2", 5000))
        << engine_.output();
}

// Modes other than command and subscription get no client id, and the head serves on.
TEST_F(WsHeadE2E, ClientAnnouncingAnotherModeIsRefused) {
    start(true);
    for (uint32_t mode : {0u, 1u, 10000u, 10003u, 20001u}) {
        WsConnection c;
        ASSERT_TRUE(c.open()) << mode;
        EXPECT_FALSE(c.announce(mode)) << mode;
        EXPECT_FALSE(c.timed_out())
            << "mode " << mode << " must be refused at once, not left hanging";
    }
    EXPECT_EQ(std::string::npos, engine_.output().find("connected for server 2"))
        << engine_.output();
    std::unique_ptr<WsSession> s = WsSession::open();
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(s->initialize_when_listed(kDevice));
}

// Without the certificate and key the engine still runs and serves locally; the head fails,
// says why once, and is made again once per second, counting the repeats silently, until
// it serves once the files appear.
TEST_F(WsHeadE2E, MissingSslFilesLeaveTheLocalEndpointServingAndTheHeadRetriesQuietly) {
    start(false);
    const std::string cert_line =
        "Cannot load certificate \"" + stage_->dir() + "/ssl/cert.pem\": No such file";
    ASSERT_NE(std::string::npos, engine_.wait_for_output("cannot start (error 4)", 10000))
        << engine_.output();
    // Room for a few retries.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(1u, count_of(engine_.output(), "Started listening for socket connections!"))
        << "the local head must not restart";

    zelvo_session_t* local = nullptr;
    ASSERT_EQ(ZELVO_SESSION_OK, zelvo_session_open(&local, ZELVO_CLIENT_DEFAULT_ENDPOINT, 1, 2000));
    EXPECT_EQ(VDSP_ERROR_NO_ERROR, vdsp_request_list_devices(zelvo_session_writer(local), 1,
                                                             zelvo_session_send_func, local));
    zelvo_message_t answer{};
    ASSERT_EQ(ZELVO_SESSION_OK, zelvo_session_next(local, ZELVO_SESSION_COMMAND, 5000, &answer));
    EXPECT_EQ(VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES, answer.message.type);
    zelvo_session_close(local);

    ASSERT_TRUE(add_ssl_files(stage_->dir()));
    ASSERT_NE(std::string::npos, engine_.wait_for_output(kWsListening, 10000)) << engine_.output();
    const std::string out = engine_.output();
    // The failure was said once, the restarts a second apart were only counted (restarts
    // without the wait would number thousands).
    EXPECT_EQ(1u, count_of(out, cert_line)) << out;
    EXPECT_EQ(1u, count_of(out, "cannot start (error 4)")) << out;
    // Heads 1 and 2 are the local one and the first web-socket one; later ones start quietly.
    EXPECT_EQ(2u, count_of(out, "Starting web socket server with id:")) << out;
    const size_t at = out.find("Web socket server starts after ");
    ASSERT_NE(std::string::npos, at) << out;
    const unsigned long repeats =
        strtoul(out.c_str() + at + strlen("Web socket server starts after "), nullptr, 10);
    EXPECT_GE(repeats, 2u) << out;
    EXPECT_LE(repeats, 30u) << out;
    std::unique_ptr<WsSession> s = WsSession::open();
    ASSERT_NE(nullptr, s);
    EXPECT_TRUE(s->initialize_when_listed(kDevice));
}

// ---- the services host in process: a client that stops reading ------------------------------

namespace {

vd_service_web_server_create_info_t web_server_info() {
    vd_service_web_server_create_info_t info;
    memset(&info, 0, sizeof info);
    info.enabled = 1;
    info.port = kPort;
    snprintf(info.certificate_path, sizeof info.certificate_path, "%s", kCert.c_str());
    snprintf(info.private_key_path, sizeof info.private_key_path, "%s", kKey.c_str());
    return info;
}

// Only the web-socket head: it is server 1.
class WsOnlyHost {
public:
    bool start(const std::string& module_dir, LogCapture* lines,
               const vd_service_web_server_create_info_t& web_server = web_server_info()) {
        log_ = lines->sink<vd_service_custom_log_t>();
        vd_services_host_create_info info;
        memset(&info, 0, sizeof info);
        snprintf(info.platform_modules_path, sizeof info.platform_modules_path, "%s",
                 module_dir.c_str());
        info.log = &log_;
        info.web_server = web_server;
        return host_.start(info);
    }

private:
    vd_service_custom_log_t log_{};
    InProcessHost host_;
};

}  // namespace

// The stalled client's queue in the head's server fills and the server closes it; the data
// sender never waits for it, so the reading client's stream goes on without a gap.
TEST(WsHeadInProcess, ClientThatStopsReadingIsClosedWhileAnotherKeepsStreaming) {
    std::unique_ptr<zelvo_e2e::Stage> stage = zelvo_e2e::Stage::create("ws_head_in_process");
    ASSERT_NE(nullptr, stage);
    ASSERT_TRUE(stage->add_module_file(ZELVO_FAKE_MODULE_PATH));
    ASSERT_TRUE(stage->add_module_file(ZELVO_FAKE_SIGNATURE_PATH));
    setenv("ZELVO_FAKE_DEVICES", "1", 1);
    setenv("ZELVO_FAKE_GAZE_HZ", "0", 1);
    unsetenv("ZELVO_FAKE_STREAMS");
    unsetenv("ZELVO_FAKE_URL_PREFIX");
    LogCapture lines;
    WsOnlyHost host;
    ASSERT_TRUE(host.start(stage->module_dir(), &lines));
    ASSERT_TRUE(lines.wait_for(kWsListening)) << lines.all();
    void* fake =
        dlopen((stage->module_dir() + "/libplatmod_fake.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, fake) << dlerror();
    auto push = reinterpret_cast<fake_module_push_gaze_point_fn>(
        dlsym(fake, "fake_module_push_gaze_point"));
    ASSERT_NE(nullptr, push);

    std::unique_ptr<WsSession> reader = WsSession::open();
    std::unique_ptr<WsSession> stalled = WsSession::open(4096);
    ASSERT_NE(nullptr, reader);
    ASSERT_NE(nullptr, stalled);
    for (WsSession* s : {reader.get(), stalled.get()}) {
        ASSERT_TRUE(s->initialize_when_listed(kDevice)) << lines.all();
        ASSERT_EQ(RESULT_SUCCESS, s->result_of(empty(vdsp_request_gaze_point_start),
                                               VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START));
    }

    // The reader drains its subscription on a thread of its own and checks the counter.
    std::atomic<uint32_t> received{0};
    std::atomic<bool> gap{false};
    std::atomic<bool> reader_lost{false};
    std::atomic<bool> done{false};
    std::thread drain([&] {
        uint32_t last = 0;
        while (!done) {
            std::unique_ptr<zelvo_message_t> m = reader->next(WsSession::kSubscription, 500ms);
            if (m == nullptr) {
                if (reader->connection(WsSession::kSubscription).timed_out()) continue;
                reader_lost = true;
                return;
            }
            if (m->message.message_id != last + 1) gap = true;
            last = m->message.message_id;
            received = last;
        }
    });

    // Push at a pace the reader keeps up with (a little ahead of it at most, and the device
    // manager's ring never overruns), until the stalled client's queue is full.
    const std::string closed_line = "Web socket client " +
                                    std::to_string(stalled->client_id(WsSession::kSubscription)) +
                                    " closed: outgoing queue full";
    uint32_t pushed = 0;
    int64_t timestamp = 1;
    auto push_some = [&](uint32_t count) {
        for (uint32_t i = 0; i < count && !reader_lost; ++i) {
            const platmod_gaze_point_t g{timestamp++, 1, 0.5f, 0.25f};
            ASSERT_EQ(0, push(kDevice.c_str(), &g));
            ++pushed;
            if (pushed % 32 == 0) {
                for (int spin = 0; spin < 200 && pushed - received > 2000; ++spin)
                    std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(200us);
            }
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!lines.contains(closed_line) && !reader_lost &&
           std::chrono::steady_clock::now() < deadline)
        push_some(1000);
    ASSERT_TRUE(lines.contains(closed_line)) << "pushed " << pushed << "\n"
                                             << lines.all().substr(0, 4000);
    EXPECT_TRUE(lines.wait_for("Client " +
                               std::to_string(stalled->client_id(WsSession::kSubscription)) +
                               " disconnected for server 1"))
        << lines.all().substr(0, 4000);

    // The reader streams on.
    const uint32_t at_close = received;
    push_some(3000);
    for (int i = 0; i < 500 && received < at_close + 2000; ++i) std::this_thread::sleep_for(10ms);
    done = true;
    drain.join();
    EXPECT_FALSE(reader_lost);
    EXPECT_FALSE(gap);
    EXPECT_GE(received.load(), at_close + 2000) << "pushed " << pushed;

    // What reached the stalled client's socket before the close can still be read; then the
    // connection ends, well before everything pushed would have arrived.
    uint32_t stalled_received = 0;
    while (stalled->next(WsSession::kSubscription, 5000ms) != nullptr) ++stalled_received;
    EXPECT_FALSE(stalled->connection(WsSession::kSubscription).timed_out());
    EXPECT_LT(stalled_received, pushed);
    dlclose(fake);
}

// Settings the server cannot take are never bent into others: a port beyond the TCP range
// is not wrapped, a path that fills its whole field is not cut short (the cut name could be
// another file). The head fails, says why, and is made again.
TEST(WsHeadInProcess, SettingsTheServerCannotTakeFailTheHeadWhichIsRetried) {
    struct Case {
        const char* name;
        std::function<void(vd_service_web_server_create_info_t*)> change;
    };
    const Case cases[] = {
        {"port beyond 65535",
         [](vd_service_web_server_create_info_t* i) { i->port = 65536 + kPort; }},
        {"port beyond int",
         [](vd_service_web_server_create_info_t* i) { i->port = 0x80000000u + kPort; }},
        {"certificate path without terminator",
         [](vd_service_web_server_create_info_t* i) {
             memset(i->certificate_path, 'c', sizeof i->certificate_path);
         }},
        {"key path without terminator",
         [](vd_service_web_server_create_info_t* i) {
             memset(i->private_key_path, 'k', sizeof i->private_key_path);
         }},
    };
    for (const Case& c : cases) {
        vd_service_web_server_create_info_t info = web_server_info();
        c.change(&info);
        LogCapture lines;
        {
            WsOnlyHost host;
            ASSERT_TRUE(host.start("/nonexistent/platform_modules", &lines, info)) << c.name;
            EXPECT_TRUE(lines.wait_for("cannot start (error 1)")) << c.name << "\n" << lines.all();
            EXPECT_FALSE(lines.contains("Started listening for web socket connections"))
                << c.name << "\n"
                << lines.all();
        }
    }
}

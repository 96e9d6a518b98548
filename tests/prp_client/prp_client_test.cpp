// PRP client against the simulated ruk device service, over real sockets.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>

#include "prp_client_test_util.h"
#include "transport/transport_client.h"

namespace prpc_test {
namespace {

using sim::Fault;
using sim::FaultAction;
using sim::Request;

// Kinds and members are matched as a pair: with kCmd the member is a PRP_REQUEST_* value, with the
// other three it is a PRP_PROPERTY_* value. A member number alone does not identify a request, so
// lookups and table rows in this file name both.
constexpr uint32_t kCmd = PRP_MESSAGE_COMMAND_REQUEST;
constexpr uint32_t kGet = PRP_MESSAGE_GET_PROPERTY;
constexpr uint32_t kSet = PRP_MESSAGE_SET_PROPERTY;
constexpr uint32_t kEnum = PRP_MESSAGE_ENUMERATE_PROPERTY;

using PrpClientTest = SimFixture;

// ---------------------------------------------------------------------------------
// Connect
// ---------------------------------------------------------------------------------
TEST_F(PrpClientTest, ConnectPairsBothConnectionsAndHandsOverTheAnswer) {
    // Has to come before init(), because the device information travels in the answer to CONNECT,
    // which init() receives and hands to the recorder. Slot 1 is the one set here; slot 0 is
    // expected to hold the service's own "PRPSIM-" plus name text.
    service_.set_device_info(1, "model-x");
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init()) << log_.dump();
    // init() returning is the client's view of the connection. The counters below belong to the
    // service, so the test first waits until the service itself reports one paired session.
    EXPECT_TRUE(service_.wait_for_paired_sessions(1, 5000));
    const sim::ServiceStats st = service_.stats();
    EXPECT_EQ(1, st.sessions);
    EXPECT_EQ(1, st.subscription_connections);
    EXPECT_EQ(1, st.connects);

    // The CONNECT names the subscription connection by the id the service gave it.
    const auto connects = requests_of(kCmd, PRP_REQUEST_CONNECT);
    ASSERT_EQ(1u, connects.size());
    int sub_id = -1;
    // The id is asked of the client's subscription transport, while the request was recorded on
    // the command connection. Their equality is what lets the service join the two connections
    // into one session.
    ASSERT_EQ(TRANSPORT_ERROR_NO_ERROR,
              transport_client_get_server_side_client_id(client_->subscription_transport, &sub_id));
    EXPECT_EQ(sub_id, connects[0].client_id);
    EXPECT_EQ(1u, connects[0].transaction_id) << "a client in zeroed memory starts at 1";

    EXPECT_EQ(1, received_.connected);
    EXPECT_STREQ("model-x", received_.connect.device_info[1]);
    EXPECT_STREQ(("PRPSIM-" + name_).c_str(), received_.connect.device_info[0]);
    EXPECT_EQ(0u, log_.client_lines()) << log_.dump();
}

// Checks the refusal from both ends. First a bare transport and codec send a hand-made CONNECT, so
// that an arbitrary id, 4242, can go on the wire and the service's real answer can be read. Then
// the client runs init() against the same status, injected as a fault, to see how it maps the
// refusal and what it leaves behind.
TEST_F(PrpClientTest, ConnectNamingNoSubscriptionConnectionIsRefusedByTheService) {
    // A CONNECT of our own that names no subscription connection.
    alignas(8) static unsigned char storage[TRANSPORT_CLIENT_STORAGE_SIZE];
    transport_client_t* t = nullptr;
    ASSERT_EQ(
        TRANSPORT_ERROR_NO_ERROR,
        transport_client_create(
            &t, service_.url().c_str(), TRANSPORT_MODE_PRP_COMMAND, 1000000, nullptr, nullptr,
            storage, sizeof(storage), [](void*, transport_log_level_t, const char*) {}, nullptr));
    alignas(16) static unsigned char codec_storage[PRP_CONTEXT_STORAGE_SIZE];
    prp_t* codec = nullptr;
    ASSERT_EQ(PRP_ERROR_NO_ERROR,
              prp_create(&codec, codec_storage, sizeof(codec_storage), nullptr, nullptr));
    // One message object serves both directions: it is filled as the request, serialized into
    // frame, and later overwritten by the answer through read.out. The request fields must
    // therefore not be relied on after the receive loop has started.
    auto m = std::make_unique<prp_message_t>();
    m->transaction_id = 7;
    m->kind = PRP_MESSAGE_COMMAND_REQUEST;
    m->body.command_request.command = PRP_REQUEST_CONNECT;
    m->body.command_request.request.client_id = 4242;
    unsigned char frame[256];
    size_t size = 0;
    ASSERT_EQ(PRP_ERROR_NO_ERROR, prp_serialize(codec, m.get(), sizeof(frame), frame, &size));
    ASSERT_EQ(TRANSPORT_ERROR_NO_ERROR, transport_client_send(t, frame, size, 1000000));
    // The receive callback is a lambda without captures, as a plain function pointer needs, so the
    // codec, the target message and the result flag reach it through the user pointer. The got
    // flag also ends the loop below.
    struct Read {
        prp_t* codec;
        prp_message_t* out;
        bool got = false;
    } read{codec, m.get()};
    transport_wait_object_t* w = transport_client_get_wait_object(t);
    // At most 100 waits, so a service that does not answer ends in the assertion on read.got
    // instead of a hang. A wait that times out or fails just uses up one round.
    for (int i = 0; i < 100 && !read.got; ++i) {
        if (transport_wait(&w, 1, 50000, nullptr) != TRANSPORT_ERROR_NO_ERROR) continue;
        transport_client_receive(
            t,
            [](const void* d, size_t n, void* u) {
                // The bytes handed over may be a part of a frame. The codec then keeps them and
                // returns something other than NO_ERROR, got stays false, and the callback returns
                // true; the next bytes continue the same frame. Once a whole message has been
                // read, the callback returns false.
                auto* r = static_cast<Read*>(u);
                r->got = prp_deserialize(r->codec, d, n, r->out) == PRP_ERROR_NO_ERROR;
                return !r->got;
            },
            &read);
    }
    ASSERT_TRUE(read.got);
    // The answer repeats the id chosen for the request, 7, which is how a requester matches
    // answers to requests.
    EXPECT_EQ(7u, m->transaction_id);
    EXPECT_EQ(PRP_MESSAGE_COMMAND_RESPONSE, m->kind);
    EXPECT_EQ(sim::kUnpairedConnectStatus, m->body.command_response.status);
    EXPECT_EQ(0, service_.stats().paired_sessions);
    prp_destroy(codec);
    transport_client_destroy(t);

    // The client maps that refusal (status 1) to INTERNAL and stays terminated.
    Fault f;
    // The fault's kind and action are left at their defaults, which here mean a command request
    // and an answer carrying the given status. Faults on property reads elsewhere in this file
    // have to set kind to kGet.
    f.member = PRP_REQUEST_CONNECT;
    f.status = static_cast<int>(sim::kUnpairedConnectStatus);
    service_.add_fault(f);
    EXPECT_EQ(PRP_CLIENT_ERROR_INTERNAL, init());
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_INTERNAL", "connect"));
    // A refused CONNECT arrives when the transports are already open, so null pointers here show
    // that init() undid its earlier steps and not just reported the error.
    EXPECT_EQ(nullptr, client_->command_transport);
    EXPECT_EQ(nullptr, client_->sif);
}

// Runs init() into failures at different stages and checks that each one ends in the same state:
// no interface, no transports, and prp_client_term() still returning NO_ERROR on a client that did
// not come up.
TEST_F(PrpClientTest, InitFailuresLeaveTheClientTerminated) {
    struct Row {
        const char* name;
        std::function<void(prp_client_config_t*)> setup;
        prp_client_error_t result;
    };
    // The second row fills the whole url array with 'a', leaving no terminating zero inside it,
    // and expects INTERNAL instead of a connection attempt's CONNECTION_FAILED. The third row gets
    // through the connection itself and fails on the application's answer in on_connected.
    const Row rows[] = {
        {"no such service",
         [](prp_client_config_t* c) { snprintf(c->url, sizeof(c->url), "zelvo-prp://absent"); },
         PRP_CLIENT_ERROR_CONNECTION_FAILED},
        {"URL without its terminator",
         [](prp_client_config_t* c) { memset(c->url, 'a', sizeof(c->url)); },
         PRP_CLIENT_ERROR_INTERNAL},
        {"on_connected refuses", [this](prp_client_config_t*) { received_.accept_connect = 0; },
         PRP_CLIENT_ERROR_OPERATION_FAILED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Config and accept flag are rebuilt before setup runs, since both outlive an iteration:
        // without this, the url written by one row or the refusal set by the last one would leak
        // into the next init().
        config_ = recording_config(service_.url(), &received_);
        received_.accept_connect = 1;
        r.setup(&config_);
        log_.clear();
        EXPECT_EQ(r.result, init());
        EXPECT_EQ(nullptr, client_->sif);
        EXPECT_EQ(nullptr, client_->command_transport);
        EXPECT_EQ(nullptr, client_->subscription_transport);
        EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_term(client_));
        // When the application's own callback refuses, the client returns OPERATION_FAILED but
        // writes no log line. The other two rows make no claim about lines.
        if (r.result == PRP_CLIENT_ERROR_OPERATION_FAILED) {
            EXPECT_EQ(0u, log_.client_lines());
        }
    }
    // Checked once after the loop, so it covers the blocks taken by the three failed attempts
    // together; a block kept by one of them would still be counted.
    EXPECT_EQ(0, alloc_.live.load());
}

// ---------------------------------------------------------------------------------
// Every operation: the request the service received and the result returned
// ---------------------------------------------------------------------------------
struct Capture {
    // Receivers without captures reach this struct through their user pointer and copy what they
    // are given. The checks run after the client call has returned, so they work on these copies
    // and do not depend on how long the delivered pointers stay valid.
    std::vector<float> frequencies;
    Bytes calibration;
    int calibration_calls = 0;
    std::vector<std::pair<std::string, Bytes>> images;
    // Starts at -1 so that a receiver that was not called can be told from one that was called
    // with zero images.
    int image_count = -1;
};

// Seeds the service with known values, builds a table of calls with the request each must cause,
// and then runs the table from top to bottom in one session. Row order matters: stops follow their
// starts, and reads that expect a seeded value come before the writes that change it, such as
// "eye-one" being read before "renamed" is set.
TEST_F(PrpClientTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init()) << log_.dump();
    // The three corners carry z values 1, 2 and 3, so a mix-up of corners shows in the row that
    // reads the area back: it expects top_left_x -300, top_right_y 200 and bottom_left_z 3.
    const prp_display_area_t area{{-300, 200, 1}, {300, 200, 2}, {-300, -200, 3}};
    service_.set_display_area(area);
    service_.set_calibration_id(42);
    service_.set_device_name("eye-one");
    service_.set_frequencies({30, 60, 90});
    service_.set_calibration_data({5, 6, 7, 8});
    service_.set_diagnostic_images({{{1, 2, 3}, "left"}, {{4, 5}, "right"}});
    service_.set_device_time(123456789);
    prp_property_t v{};
    v.id = PRP_PROPERTY_DEVICE_PAUSED;
    v.value.flag = true;
    service_.set_property(v);
    // v.value.flag is still true from the line for DEVICE_PAUSED, so this seeds CALIBRATION_ACTIVE
    // as true as well. The Flag table further down expects exactly these two to start true.
    v.id = PRP_PROPERTY_CALIBRATION_ACTIVE;
    service_.set_property(v);
    v.id = PRP_PROPERTY_LENS_CONFIGURATION;
    v.value.lens_configuration = {{1, 2, 3}, {4, 5, 6}};
    service_.set_property(v);
    // Cleared before the frequency is set so that nothing of the lens value written just above
    // goes along with the new property.
    v = {};
    v.id = PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    v.value.real = 120;
    service_.set_property(v);

    Capture cap;
    // A local copy of the pointer lets row lambdas that need nothing else of the fixture capture c
    // instead of this.
    prp_client_t* c = client_;
    struct Row {
        std::string name;
        std::function<prp_client_error_t()> call;
        uint32_t kind;
        uint32_t member;
        std::function<void(const Request&)> check;
    };
    // The lambdas stored here capture cap and several output variables by reference and run only
    // in the loop near the end of the test. Those variables must therefore stay declared at this
    // function's scope, not inside a helper or an inner block.
    std::vector<Row> rows;
    struct StreamOps {
        const char* name;
        prp_client_error_t (*start)(prp_client_t*);
        prp_client_error_t (*stop)(prp_client_t*);
        prp_stream_enum_t stream;
    };
    // Wearable, presence and image_collection end through functions named unsubscribe, yet the
    // rows expect the same SUBSCRIPTION_STOP request from them as from the others. The custom
    // stream is absent because it has its own pair of requests, carrying an identifier instead of
    // a stream value.
    const StreamOps streams[] = {
        {"headpose", prp_client_headpose_start, prp_client_headpose_stop, PRP_STREAM_HEADPOSE},
        {"gaze_point", prp_client_gaze_point_start, prp_client_gaze_point_stop,
         PRP_STREAM_GAZE_POINT},
        {"gaze_origin", prp_client_gaze_origin_start, prp_client_gaze_origin_stop,
         PRP_STREAM_GAZE_ORIGIN},
        {"eye_position_normalized", prp_client_eye_position_normalized_start,
         prp_client_eye_position_normalized_stop, PRP_STREAM_EYE_POSITION_NORMALIZED},
        {"wearable", prp_client_wearable_start, prp_client_wearable_unsubscribe,
         PRP_STREAM_WEARABLE},
        {"presence", prp_client_presence_start, prp_client_presence_unsubscribe,
         PRP_STREAM_PRESENCE},
        {"advanced_gaze", prp_client_advanced_gaze_start, prp_client_advanced_gaze_stop,
         PRP_STREAM_ADVANCED_GAZE},
        {"image_collection", prp_client_image_collection_start,
         prp_client_image_collection_unsubscribe, PRP_STREAM_IMAGE_COLLECTION},
        {"low_frequency_head_position", prp_client_low_frequency_head_position_start,
         prp_client_low_frequency_head_position_stop, PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION},
        {"low_frequency_head_rotation", prp_client_low_frequency_head_rotation_start,
         prp_client_low_frequency_head_rotation_stop, PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION},
        {"multiple_faces_position", prp_client_multiple_faces_position_start,
         prp_client_multiple_faces_position_stop, PRP_STREAM_MULTIPLE_FACES_POSITION},
        {"user_position_guide", prp_client_user_position_guide_start,
         prp_client_user_position_guide_stop, PRP_STREAM_USER_POSITION_GUIDE},
    };
    // Each entry yields two neighbouring rows. The start and stop requests have the same member
    // for all twelve streams, so r.stream is what shows that a function named the right one; the
    // service's active state then shows that the request took effect. The stop row needs the start
    // row before it.
    for (const StreamOps& s : streams) {
        const prp_stream_enum_t stream = s.stream;
        rows.push_back({std::string(s.name) + " start", [c, s] { return s.start(c); }, kCmd,
                        PRP_REQUEST_SUBSCRIPTION_START,
                        [this, stream](const Request& r) {
                            // The check runs after the start call has returned, so the service
                            // must already treat the stream as active when its answer arrives.
                            EXPECT_EQ(stream, r.stream);
                            EXPECT_TRUE(service_.stream_active(stream));
                        }});
        rows.push_back({std::string(s.name) + " stop", [c, s] { return s.stop(c); }, kCmd,
                        PRP_REQUEST_SUBSCRIPTION_STOP,
                        [this, stream](const Request& r) {
                            EXPECT_EQ(stream, r.stream);
                            EXPECT_FALSE(service_.stream_active(stream));
                        }});
    }
    // The number 77 is used in both rows: the service keeps custom streams by identifier, so the
    // stop has to name the one that was started.
    rows.push_back({"custom start", [c] { return prp_client_custom_start(c, 77); }, kCmd,
                    PRP_REQUEST_CUSTOM_STREAM_START,
                    [this](const Request& r) {
                        EXPECT_EQ(77u, r.identifier);
                        EXPECT_TRUE(service_.custom_stream_active(77));
                    }});
    rows.push_back({"custom stop", [c] { return prp_client_custom_stop(c, 77); }, kCmd,
                    PRP_REQUEST_CUSTOM_STREAM_STOP,
                    [this](const Request& r) {
                        EXPECT_EQ(77u, r.identifier);
                        EXPECT_FALSE(service_.custom_stream_active(77));
                    }});
    rows.push_back({"notification start",
                    [c] { return prp_client_notification_start(c, PRP_PROPERTY_DISPLAY_AREA); },
                    kCmd, PRP_REQUEST_NOTIFICATION_START,
                    [this](const Request& r) {
                        EXPECT_EQ(PRP_PROPERTY_DISPLAY_AREA, r.property);
                        EXPECT_TRUE(service_.notification_active(PRP_PROPERTY_DISPLAY_AREA));
                    }});
    rows.push_back({"notification stop",
                    [c] { return prp_client_notification_stop(c, PRP_PROPERTY_DISPLAY_AREA); },
                    kCmd, PRP_REQUEST_NOTIFICATION_STOP,
                    [this](const Request& r) {
                        EXPECT_EQ(PRP_PROPERTY_DISPLAY_AREA, r.property);
                        EXPECT_FALSE(service_.notification_active(PRP_PROPERTY_DISPLAY_AREA));
                    }});
    // Its address, not its value, is what matters: the row checks that exactly this pointer comes
    // back. Being static, it can be named inside the lambdas without a capture.
    static int receiver_user = 0;
    const auto receiver = [](const prp_custom_command_response_t*, void*) {};
    rows.push_back({"custom command",
                    [c, receiver] {
                        const uint8_t data[] = {1, 2, 3};
                        return prp_client_send_custom_command(c, 5, data, sizeof(data), receiver,
                                                              &receiver_user);
                    },
                    kCmd, PRP_REQUEST_CUSTOM_COMMAND,
                    [this](const Request& r) {
                        EXPECT_EQ(5u, r.identifier);
                        EXPECT_EQ((Bytes{1, 2, 3}), r.data);
                        // The service echoes the command's bytes, and the answer is recorded
                        // together with the receiver and user pointer. A count of one is right
                        // because this is the first custom command of the session; a row sending
                        // another one earlier would break it.
                        ASSERT_EQ(1u, received_.custom_answers.size());
                        EXPECT_EQ(5u, received_.custom_answers[0].first);
                        EXPECT_EQ((Bytes{1, 2, 3}), received_.custom_answers[0].second);
                        EXPECT_EQ(&receiver_user, received_.last_receiver_user);
                        EXPECT_NE(nullptr, received_.last_receiver);
                    }});
    // A null pointer with size 0 is the accepted way to send no bytes. The neighbouring
    // combinations, a pointer with size 0 and a null pointer with a size, are refused with
    // INTERNAL in RefusedArgumentsSendNothing.
    rows.push_back(
        {"custom command without bytes",
         [c] { return prp_client_send_custom_command(c, 6, nullptr, 0, nullptr, nullptr); }, kCmd,
         PRP_REQUEST_CUSTOM_COMMAND,
         [](const Request& r) {
             EXPECT_EQ(6u, r.identifier);
             EXPECT_TRUE(r.data.empty());
         }});
    // Preset to "?" so that a call which returns success without writing the name fails the
    // comparison.
    char name[PRP_CLIENT_STRING_SIZE] = "?";
    rows.push_back({"get device name", [c, &name] { return prp_client_get_device_name(c, name); },
                    kGet, PRP_PROPERTY_DEVICE_NAME,
                    [&name](const Request&) { EXPECT_STREQ("eye-one", name); }});
    rows.push_back({"set device name", [c] { return prp_client_set_device_name(c, "renamed"); },
                    kSet, PRP_PROPERTY_DEVICE_NAME,
                    [this](const Request& r) {
                        // Looks at both the value on the wire and the value the service holds
                        // afterwards, so a request that was sent correctly but not applied is
                        // noticed too.
                        EXPECT_STREQ("renamed", r.value.value.text);
                        EXPECT_STREQ("renamed",
                                     service_.property(PRP_PROPERTY_DEVICE_NAME).value.text);
                    }});
    prp_client_display_area_t got_area{};
    rows.push_back({"get display area",
                    [c, &got_area] { return prp_client_get_display_area(c, &got_area); }, kGet,
                    PRP_PROPERTY_DISPLAY_AREA,
                    [&got_area](const Request&) {
                        EXPECT_EQ(-300.f, got_area.top_left_x);
                        EXPECT_EQ(200.f, got_area.top_right_y);
                        EXPECT_EQ(3.f, got_area.bottom_left_z);
                    }});
    rows.push_back({"set display area",
                    [c] {
                        // The nine floats go corner by corner, x then y then z. The check samples
                        // one per corner: 1 must land in top_left.x, 5 in top_right.y and 9 in
                        // bottom_left.z, which a swapped corner or axis order would upset.
                        return prp_client_set_display_area(
                            c, prp_client_display_area_t{1, 2, 3, 4, 5, 6, 7, 8, 9});
                    },
                    kSet, PRP_PROPERTY_DISPLAY_AREA,
                    [](const Request& r) {
                        const prp_display_area_t& a = r.value.value.display_area;
                        EXPECT_EQ(1.f, a.top_left.x);
                        EXPECT_EQ(5.f, a.top_right.y);
                        EXPECT_EQ(9.f, a.bottom_left.z);
                    }});
    prp_client_lens_configuration_t lens{};
    rows.push_back({"get lens configuration",
                    [c, &lens] { return prp_client_get_lens_configuration(c, &lens); }, kGet,
                    PRP_PROPERTY_LENS_CONFIGURATION,
                    [&lens](const Request&) {
                        EXPECT_EQ(1.f, lens.first.x);
                        EXPECT_EQ(6.f, lens.second.z);
                    }});
    rows.push_back({"set lens configuration",
                    [c] {
                        // Uses 7 to 12, apart from the seeded 1 to 6, so the request cannot match
                        // by repeating what the previous row read. The first and the last number
                        // pin down both ends of the structure.
                        return prp_client_set_lens_configuration(
                            c, prp_client_lens_configuration_t{{7, 8, 9}, {10, 11, 12}});
                    },
                    kSet, PRP_PROPERTY_LENS_CONFIGURATION,
                    [](const Request& r) {
                        EXPECT_EQ(7.f, r.value.value.lens_configuration.first.x);
                        EXPECT_EQ(12.f, r.value.value.lens_configuration.second.z);
                    }});
    unsigned int calibration_id = 0;
    rows.push_back(
        {"get calibration id",
         [c, &calibration_id] { return prp_client_get_calibration_id(c, &calibration_id); }, kGet,
         PRP_PROPERTY_CALIBRATION_ID,
         [&calibration_id](const Request&) { EXPECT_EQ(42u, calibration_id); }});
    struct Flag {
        const char* name;
        prp_client_error_t (*get)(prp_client_t*, bool*);
        prp_client_error_t (*set)(prp_client_t*, bool);
        prp_property_enum_t property;
        // The value the service is expected to hold before the table runs: true for the two
        // properties seeded above, false for the two left alone.
        bool initial;
    };
    const Flag flags[] = {
        {"device paused", prp_client_get_device_paused, prp_client_set_device_paused,
         PRP_PROPERTY_DEVICE_PAUSED, true},
        {"remote wake", prp_client_get_remote_wake_active, prp_client_set_remote_wake_active,
         PRP_PROPERTY_REMOTE_WAKE_ACTIVE, false},
        {"power save", prp_client_get_power_save_active, prp_client_set_power_save_active,
         PRP_PROPERTY_POWER_SAVE_ACTIVE, false},
        {"calibration active", prp_client_get_calibration_active, nullptr,
         PRP_PROPERTY_CALIBRATION_ACTIVE, true},
    };
    // Static storage lets the lambdas index the array without capturing it, and gives each getter
    // a slot of its own that lives until the checks run.
    static bool flag_out[4];
    for (int i = 0; i < 4; ++i) {
        const Flag f = flags[i];
        // Starts as the opposite of the expected value. For device paused, initial is true, so the
        // slot starts false and the row passes only if the getter writes true into it.
        flag_out[i] = !f.initial;
        rows.push_back({std::string("get ") + f.name, [c, f, i] { return f.get(c, &flag_out[i]); },
                        kGet, f.property,
                        [f, i](const Request&) { EXPECT_EQ(f.initial, flag_out[i]); }});
        // Calibration active has a null setter in the table, so it gets a read row and no write
        // row; without this test the null function pointer would be called.
        if (!f.set) continue;
        // Writes the opposite of the seeded value, so that the change is visible in the service:
        // device paused goes from true to false. The read row was pushed first and has run by
        // then.
        rows.push_back({std::string("set ") + f.name, [c, f] { return f.set(c, !f.initial); }, kSet,
                        f.property,
                        [this, f](const Request& r) {
                            EXPECT_EQ(!f.initial, r.value.value.flag);
                            EXPECT_EQ(!f.initial, service_.property(f.property).value.flag);
                        }});
    }
    float frequency = 0;
    // Depends on standing before the write of 250: it expects the seeded 120.
    rows.push_back(
        {"get frequency",
         [c, &frequency] { return prp_client_get_advanced_gaze_output_frequency(c, &frequency); },
         kGet, PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [&frequency](const Request&) { EXPECT_EQ(120.f, frequency); }});
    rows.push_back({"set frequency",
                    [c] { return prp_client_set_advanced_gaze_output_frequency(c, 250.f); }, kSet,
                    PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                    [](const Request& r) { EXPECT_EQ(250.f, r.value.value.real); }});
    rows.push_back(
        {"enumerate frequencies",
         [c, &cap] {
             // The receiver gets one frequency per call, so the vector in cap grows by one each
             // time. Comparing it with {30, 60, 90} checks the number of calls and their order
             // together.
             return prp_client_enumerate_advanced_gaze_output_frequency(
                 c, [](float f, void* u) { static_cast<Capture*>(u)->frequencies.push_back(f); },
                 &cap);
         },
         kEnum, PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [&cap](const Request&) {
             EXPECT_EQ((std::vector<float>{30, 60, 90}), cap.frequencies);
         }});
    rows.push_back({"calibration start left",
                    [c] { return prp_client_calibration_start(c, PRP_CLIENT_ENABLED_EYE_LEFT); },
                    kCmd, PRP_REQUEST_CALIBRATION_START,
                    [](const Request& r) { EXPECT_EQ(1u, r.eye_selection); }});
    // An eye value outside those the client maps is not refused but sent as 3, whereas the row
    // above shows LEFT going out as 1. A change that forwards the enum unmapped would send 7 here.
    rows.push_back(
        {"calibration start with eye 7",
         [c] { return prp_client_calibration_start(c, static_cast<prp_client_enabled_eye_t>(7)); },
         kCmd, PRP_REQUEST_CALIBRATION_START,
         [](const Request& r) { EXPECT_EQ(3u, r.eye_selection); }});
    // 0.25 and 0.75 are exact in binary floating point, so the comparisons can be exact, and the
    // two differ so that swapped coordinates are caught.
    rows.push_back({"collect 2d",
                    [c] { return prp_client_calibration_collect_data_2d(c, 0.25f, 0.75f); }, kCmd,
                    PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D,
                    [](const Request& r) {
                        EXPECT_EQ(0.25f, r.point_2d.x);
                        EXPECT_EQ(0.75f, r.point_2d.y);
                    }});
    rows.push_back({"collect 3d",
                    [c] { return prp_client_calibration_collect_data_3d(c, 1, 2, 3); }, kCmd,
                    PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D,
                    [](const Request& r) { EXPECT_EQ(3.f, r.point_3d.z); }});
    rows.push_back({"discard 2d",
                    [c] { return prp_client_calibration_discard_data_2d(c, 0.25f, 0.75f); }, kCmd,
                    PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D,
                    [](const Request& r) { EXPECT_EQ(0.75f, r.point_2d.y); }});
    rows.push_back({"discard 3d",
                    [c] { return prp_client_calibration_discard_data_3d(c, 1, 2, 3); }, kCmd,
                    PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D,
                    [](const Request& r) { EXPECT_EQ(2.f, r.point_3d.y); }});
    // The service counts clears over its lifetime, so 1 holds because no other row sends this
    // request. The row for compute and apply relies on the same.
    rows.push_back({"calibration clear", [c] { return prp_client_calibration_clear(c); }, kCmd,
                    PRP_REQUEST_CALIBRATION_CLEAR,
                    [this](const Request&) { EXPECT_EQ(1, service_.calibration().clears); }});
    rows.push_back({"compute and apply",
                    [c] { return prp_client_calibration_compute_and_apply(c); }, kCmd,
                    PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY,
                    [this](const Request&) { EXPECT_EQ(1, service_.calibration().computes); }});
    rows.push_back({"calibration retrieve",
                    [c, &cap] {
                        // The receiver must be called once with the complete data, not once per
                        // piece; the call counter checks that separately from the bytes, which
                        // assign() would otherwise hide by keeping just the last piece. The row
                        // precedes the apply row, so the seeded {5, 6, 7, 8} is what the service
                        // still holds.
                        return prp_client_calibration_retrieve(
                            c,
                            [](const void* d, size_t n, void* u) {
                                auto* k = static_cast<Capture*>(u);
                                ++k->calibration_calls;
                                k->calibration.assign(static_cast<const uint8_t*>(d),
                                                      static_cast<const uint8_t*>(d) + n);
                            },
                            &cap);
                    },
                    kCmd, PRP_REQUEST_CALIBRATION_RETRIEVE,
                    [&cap](const Request&) {
                        EXPECT_EQ(1, cap.calibration_calls);
                        EXPECT_EQ((Bytes{5, 6, 7, 8}), cap.calibration);
                    }});
    rows.push_back({"calibration apply",
                    [c] {
                        const uint8_t data[] = {9, 8, 7};
                        return prp_client_calibration_apply(c, data, sizeof(data));
                    },
                    kCmd, PRP_REQUEST_CALIBRATION_APPLY,
                    [this](const Request& r) {
                        EXPECT_EQ((Bytes{9, 8, 7}), r.data);
                        EXPECT_EQ((Bytes{9, 8, 7}), service_.calibration().applied_data);
                    }});
    rows.push_back({"calibration stop", [c] { return prp_client_calibration_stop(c); }, kCmd,
                    PRP_REQUEST_CALIBRATION_STOP,
                    [this](const Request&) { EXPECT_FALSE(service_.calibration().started); }});
    rows.push_back({"diagnostic images",
                    [c, &cap] {
                        return prp_client_diagnostic_images_retrieve(
                            c,
                            [](int count, const prp_type_diagnostic_image_t* images, void* u) {
                                auto* k = static_cast<Capture*>(u);
                                k->image_count = count;
                                // Copies names and bytes while the receiver runs, with the element
                                // count taken from the callback's argument and the length of each
                                // image from its own size field.
                                for (int i = 0; i < count; ++i)
                                    k->images.emplace_back(
                                        images[i].name,
                                        Bytes(images[i].data, images[i].data + images[i].size));
                            },
                            &cap);
                    },
                    kCmd, PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE,
                    [&cap](const Request&) {
                        // Asserted, not just expected, because the lines after it index the vector
                        // and must not run with fewer than two entries.
                        ASSERT_EQ(2, cap.image_count);
                        EXPECT_EQ("left", cap.images[0].first);
                        EXPECT_EQ((Bytes{1, 2, 3}), cap.images[0].second);
                        EXPECT_EQ("right", cap.images[1].first);
                    }});
    prp_client_timesync_data_t ts{};
    rows.push_back({"timesync", [c, &ts] { return prp_client_timesync(c, &ts); }, kCmd,
                    PRP_REQUEST_TIMESYNC,
                    [this, &ts](const Request&) {
                        // The device time comes from the service's seeded clock, while the two
                        // local times bracket the exchange. They may be equal, since both can fall
                        // into the same clock tick, hence the less-or-equal. The same result must
                        // also have reached the timesync callback, once.
                        EXPECT_EQ(123456789, ts.device_time);
                        EXPECT_GT(ts.local_time_before, 0);
                        EXPECT_LE(ts.local_time_before, ts.local_time_after);
                        ASSERT_EQ(1u, received_.timesyncs.size());
                        EXPECT_EQ(123456789, received_.timesyncs[0].device_time);
                    }});

    // Requests and log are cleared before each call, so the single recorded request belongs to the
    // row and an extra or repeated one fails the count. The count is asserted because reqs[0] is
    // read next.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        service_.clear_requests();
        log_.clear();
        EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, r.call()) << log_.dump();
        const auto reqs = service_.requests();
        ASSERT_EQ(1u, reqs.size());
        EXPECT_EQ(r.kind, reqs[0].kind);
        EXPECT_EQ(r.member, reqs[0].member);
        EXPECT_TRUE(reqs[0].readable);
        // The client's counter holds the id of the last request it sent. Equality shows that the
        // counter was advanced once for this call and that the advanced value is the one on the
        // wire.
        EXPECT_EQ(client_->transaction_id, reqs[0].transaction_id);
        r.check(reqs[0]);
        EXPECT_EQ(0u, log_.client_lines()) << log_.dump();
    }

    // Operations the services do not offer answer at once, without a request.
    service_.clear_requests();
    prp_client_display_info_t info;
    EXPECT_EQ(PRP_CLIENT_ERROR_NOT_SUPPORTED, prp_client_device_list_change_start(c));
    EXPECT_EQ(PRP_CLIENT_ERROR_NOT_SUPPORTED, prp_client_device_list_change_stop(c));
    EXPECT_EQ(PRP_CLIENT_ERROR_NOT_SUPPORTED, prp_client_get_display_info(c, &info));
    EXPECT_EQ(0u, service_.request_count());
}

// Bad arguments have to be caught before the client does any work: every call in the table returns
// INTERNAL, the service sees no request, and no log line is written.
TEST_F(PrpClientTest, RefusedArgumentsSendNothing) {
    // A zeroed client that has not been through init(). NOT_SUPPORTED instead of a connection
    // error shows that this operation does not look at the connection first.
    prp_client_t idle{};
    EXPECT_EQ(PRP_CLIENT_ERROR_NOT_SUPPORTED, prp_client_device_list_change_start(&idle))
        << "answers at once even without a service";
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    service_.clear_requests();
    prp_client_t* c = client_;
    const uint8_t byte = 1;
    // PRP_CLIENT_STRING_SIZE characters plus the terminator need one byte more than a name field
    // has, which makes this the shortest name that is too long.
    const std::string long_name(PRP_CLIENT_STRING_SIZE, 'n');
    // Two entries are about the order of checks. prp_client_get_display_info with a null pointer
    // gives INTERNAL, although with a valid pointer it gives NOT_SUPPORTED, so the argument is
    // looked at first. The custom command entries cover size and pointer disagreeing in both
    // directions.
    const std::function<prp_client_error_t()> calls[] = {
        [c] { return prp_client_get_device_paused(c, nullptr); },
        [c] { return prp_client_get_remote_wake_active(c, nullptr); },
        [c] { return prp_client_get_power_save_active(c, nullptr); },
        [c] { return prp_client_get_calibration_active(c, nullptr); },
        [c] { return prp_client_get_device_name(c, nullptr); },
        [c] { return prp_client_set_device_name(c, nullptr); },
        [c, &long_name] { return prp_client_set_device_name(c, long_name.c_str()); },
        [c] { return prp_client_get_display_area(c, nullptr); },
        [c] { return prp_client_get_lens_configuration(c, nullptr); },
        [c] { return prp_client_get_calibration_id(c, nullptr); },
        [c] { return prp_client_get_advanced_gaze_output_frequency(c, nullptr); },
        [c] { return prp_client_enumerate_advanced_gaze_output_frequency(c, nullptr, nullptr); },
        [c] { return prp_client_calibration_retrieve(c, nullptr, nullptr); },
        [c] { return prp_client_calibration_apply(c, nullptr, 3); },
        [c] { return prp_client_diagnostic_images_retrieve(c, nullptr, nullptr); },
        [c] { return prp_client_timesync(c, nullptr); },
        [c, &byte] { return prp_client_send_custom_command(c, 1, &byte, 0, nullptr, nullptr); },
        [c] { return prp_client_send_custom_command(c, 1, nullptr, 4, nullptr, nullptr); },
        [] { return prp_client_gaze_point_start(nullptr); },
        [c] { return prp_client_wait_for_subscriptions(c, 1000, nullptr); },
        [c] { return prp_client_get_display_info(c, nullptr); },
    };
    int i = 0;
    for (const auto& call : calls) {
        // The calls carry no names, so the zero-based position in the table is what a failure
        // message shows.
        SCOPED_TRACE(i++);
        EXPECT_EQ(PRP_CLIENT_ERROR_INTERNAL, call());
    }
    EXPECT_EQ(0u, service_.request_count());
    EXPECT_EQ(0u, log_.client_lines()) << log_.dump();
    // The longest name that fits is sent whole.
    const std::string fits(PRP_CLIENT_STRING_SIZE - 1, 'm');
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_set_device_name(c, fits.c_str()));
    EXPECT_EQ(fits, service_.property(PRP_PROPERTY_DEVICE_NAME).value.text);
}

TEST_F(PrpClientTest, TransactionCounterStepsOverZeroWhenItWraps) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    // The counter is advanced before use, so it is set two steps short of zero. The first clear
    // sends 0xFFFFFFFF; the next step would give 0, which is skipped, so the second clear sends 1.
    // It is set after init() because CONNECT takes an id too.
    client_->transaction_id = 0xFFFFFFFEu;
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_clear(client_));
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_clear(client_));
    const auto reqs = requests_of(kCmd, PRP_REQUEST_CALIBRATION_CLEAR);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(0xFFFFFFFFu, reqs[0].transaction_id);
    EXPECT_EQ(1u, reqs[1].transaction_id);
    // The counter survives term and init.
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_term(client_));
    // Emptied between term and init, so that the first recorded request is the CONNECT of the new
    // connection. It must carry 2, following the 1 used by the last clear; a counter reset by term
    // or init would show 1.
    service_.clear_requests();
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    ASSERT_TRUE(service_.wait_for_requests(1, 5000));
    EXPECT_EQ(2u, service_.requests()[0].transaction_id);
}

// ---------------------------------------------------------------------------------
// Large calibrations and the serialization buffer
// ---------------------------------------------------------------------------------
TEST_F(PrpClientTest, CalibrationAboveOneMebibyteIsRetrievedAndApplied) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    // 3 * 1024 * 1024 / 2 is 1,572,864 bytes, one and a half mebibytes.
    Bytes blob(3u * 1024u * 1024u / 2u);
    // i * 31 alone repeats every 256 bytes as a uint8_t, so a lost or doubled block could go
    // unnoticed. Adding i >> 12 shifts the pattern every 4096 bytes: byte 0 is 0, while byte 4096
    // is 0 + 1 = 1.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 31u + (i >> 12));
    service_.set_calibration_data(blob);
    Bytes got;
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_retrieve(
                                             client_,
                                             [](const void* d, size_t n, void* u) {
                                                 static_cast<Bytes*>(u)->assign(
                                                     static_cast<const uint8_t*>(d),
                                                     static_cast<const uint8_t*>(d) + n);
                                             },
                                             &got))
        << log_.dump();
    EXPECT_TRUE(got == blob);

    // Turned round so that the data applied differs from the data just retrieved: the first byte
    // becomes 96 where it was 0. A service that merely kept its old blob would not pass the
    // comparison.
    std::reverse(blob.begin(), blob.end());
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR,
              prp_client_calibration_apply(client_, blob.data(), blob.size()))
        << log_.dump();
    EXPECT_TRUE(service_.calibration().applied_data == blob);
    // The request is built as one frame in the client's buffer, so its capacity must exceed the
    // payload. The pointer check after it shows that the buffer is now an allocated block and not
    // the array inside the client.
    EXPECT_GT(client_->serialization_capacity, blob.size());
    EXPECT_NE(client_->serialization_inline, client_->serialization_buffer);
}

TEST_F(PrpClientTest, SerializationBufferGrowsOnceAndIsReleased) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    // The starting capacity is that of the array inside the client, 4096 bytes. The 4900 data
    // bytes below cannot fit, which forces exactly the growth under test.
    EXPECT_EQ(4096u, client_->serialization_capacity);
    const Bytes data(4900, 0xAB);
    ASSERT_EQ(
        PRP_CLIENT_ERROR_NO_ERROR,
        prp_client_send_custom_command(client_, 9, data.data(), data.size(), nullptr, nullptr));
    const size_t grown = client_->serialization_capacity;
    EXPECT_GT(grown, 4900u);
    // The address is kept so that the second send of the same size can be shown to use the same
    // block. Comparing capacities alone would miss a block freed and allocated again at equal
    // size.
    unsigned char* block = client_->serialization_buffer;
    ASSERT_EQ(
        PRP_CLIENT_ERROR_NO_ERROR,
        prp_client_send_custom_command(client_, 9, data.data(), data.size(), nullptr, nullptr));
    EXPECT_EQ(block, client_->serialization_buffer) << "reused, not grown again";
    EXPECT_EQ(grown, client_->serialization_capacity);
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_term(client_));
    // term() must point the buffer back at the inline array as well as free the block, or a later
    // init() would start with a dangling pointer.
    EXPECT_EQ(client_->serialization_inline, client_->serialization_buffer);
    EXPECT_EQ(0, alloc_.live.load());
}

// ---------------------------------------------------------------------------------
// Reconnect
// ---------------------------------------------------------------------------------
TEST_F(PrpClientTest, ReconnectAfterTheServiceRestartsUnderTheSameName) {
    // Walks one client through two losses of the service. First the service is stopped from
    // outside, with a failed reconnect while it is away; then a request triggers a restart and
    // reconnect is retried until it works. received_.connected counts how often a connection was
    // completed along the way.
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    EXPECT_EQ(1, received_.connected);
    service_.stop();
    // The lost service shows as a failed connection on either side.
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_gaze_point_start(client_));
    bool timed_out = false;
    // The result is not examined, because the point is the next call: whatever woke the wait, it
    // is processing that has to report the loss.
    prp_client_wait_for_subscriptions(client_, 1000000, &timed_out);
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_process_subscriptions(client_));
    // Still away: reconnect fails and leaves the client ready for another try.
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_reconnect(client_));
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_CONNECTION_FAILED", "prp_client_reconnect"));
    // After the failed reconnect there is no live connection, and an operation must still answer
    // with an error code. This guards the half-reset state between a failed attempt and the next
    // one.
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_gaze_point_start(client_));
    // Same name, hence the same URL: the client keeps the configuration from init() and has no way
    // to be given a new one in prp_client_reconnect().
    ASSERT_TRUE(service_.start(name_));
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_reconnect(client_)) << log_.dump();
    EXPECT_EQ(2, received_.connected);
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_gaze_point_start(client_));
    EXPECT_TRUE(service_.stream_active(PRP_STREAM_GAZE_POINT));

    // A restart through the service's own fault, then reconnect.
    Fault f;
    f.member = PRP_REQUEST_CALIBRATION_CLEAR;
    // The clear request itself sets off the restart, so the client loses the connection in the
    // middle of an exchange, while it is waiting for the answer.
    f.action = FaultAction::kRestartService;
    f.delay_ms = 0;
    service_.add_fault(f);
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_calibration_clear(client_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    prp_client_error_t e = PRP_CLIENT_ERROR_CONNECTION_FAILED;
    // The service may still be coming back when the first attempts run, so reconnect is repeated
    // with a pause of 20 ms, for at most ten seconds. The failed attempts do not call
    // on_connected, which is why the count below is exactly 3.
    while (e != PRP_CLIENT_ERROR_NO_ERROR && std::chrono::steady_clock::now() < deadline) {
        e = prp_client_reconnect(client_);
        if (e != PRP_CLIENT_ERROR_NO_ERROR)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, e);
    EXPECT_EQ(3, received_.connected);
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_clear(client_));
}

// ---------------------------------------------------------------------------------
// Subscription connection
// ---------------------------------------------------------------------------------
TEST_F(PrpClientTest, EveryStreamSampleAndNotificationReachesItsCallback) {
    // Pushes one sample of every stream and one notification for each property in the list, lets
    // the client dispatch them, and compares what the callbacks recorded with what was sent,
    // including the order.
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    ASSERT_TRUE(service_.wait_for_paired_sessions(1, 5000));
    std::vector<prp_stream_message_t> sent;
    // Steps through the enum by number, so it relies on the stream values being contiguous from
    // CUSTOM to USER_POSITION_GUIDE. A stream added beyond that end is not covered until the bound
    // is moved.
    for (uint32_t s = PRP_STREAM_CUSTOM; s <= PRP_STREAM_USER_POSITION_GUIDE; ++s) {
        prp_stream_message_t m = service_.stream_template(static_cast<prp_stream_enum_t>(s));
        m.stream = static_cast<prp_stream_enum_t>(s);
        // The return value is the number of sessions reached. The client has not started any of
        // these streams, so the 1 also shows that this kind of push does not depend on a
        // subscription.
        ASSERT_EQ(1, service_.push_sample(m, sim::kAllSessions, false)) << s;
        sent.push_back(m);
    }
    const uint32_t notified[] = {PRP_PROPERTY_DISPLAY_AREA,
                                 PRP_PROPERTY_DEVICE_PAUSED,
                                 PRP_PROPERTY_CALIBRATION_ID,
                                 PRP_PROPERTY_CALIBRATION_ACTIVE,
                                 PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                 PRP_PROPERTY_LENS_CONFIGURATION};
    for (uint32_t p : notified) {
        prp_property_t v = service_.property(static_cast<prp_property_enum_t>(p));
        v.id = static_cast<prp_property_enum_t>(p);
        ASSERT_EQ(1, service_.push_notification(v));
    }
    // Samples and notifications are waited for together; the order between the two groups is not
    // checked, just the order within each.
    ASSERT_TRUE(pump([&] {
        return received_.sample_count() == sent.size() &&
               received_.notification_count() == std::size(notified);
    })) << received_.sample_count()
        << " " << log_.dump();

    // From here on the recorded vectors are read directly, so the recorder's mutex is held to the
    // end of the test. It is taken after pump(), whose callbacks write to the same recorder.
    std::lock_guard<std::mutex> lock(received_.mu);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const prp_stream_message_t& got = received_.samples[i];
        const prp_stream_message_t& want = sent[i];
        ASSERT_EQ(want.stream, got.stream) << "in the order sent";
        // Each case compares a few telling fields instead of whole structures. The timestamp ties
        // the sample to the one sent, and a field from deep inside the structure shows that later
        // members were carried over as well.
        switch (want.stream) {
            case PRP_STREAM_CUSTOM:
                EXPECT_EQ(want.sample.custom.identifier, got.sample.custom.identifier);
                // The payload is compared with the recorder's copy in custom_data and not through
                // got's data pointer. Index 0 is right because one custom sample was sent. The
                // image collection case works the same way with image_data.
                EXPECT_EQ(Bytes(want.sample.custom.data,
                                want.sample.custom.data + want.sample.custom.size),
                          received_.custom_data.at(0));
                break;
            case PRP_STREAM_HEADPOSE:
                EXPECT_EQ(want.sample.headpose.timestamp, got.sample.headpose.timestamp);
                EXPECT_EQ(want.sample.headpose.position.y, got.sample.headpose.position.y);
                EXPECT_EQ(want.sample.headpose.rotation_valid_z,
                          got.sample.headpose.rotation_valid_z);
                break;
            case PRP_STREAM_GAZE_POINT:
                EXPECT_EQ(want.sample.gaze_point.timestamp, got.sample.gaze_point.timestamp);
                EXPECT_EQ(want.sample.gaze_point.valid, got.sample.gaze_point.valid);
                EXPECT_EQ(want.sample.gaze_point.x, got.sample.gaze_point.x);
                EXPECT_EQ(want.sample.gaze_point.y, got.sample.gaze_point.y);
                break;
            case PRP_STREAM_GAZE_ORIGIN:
            case PRP_STREAM_EYE_POSITION_NORMALIZED:
            case PRP_STREAM_USER_POSITION_GUIDE:
                // Three streams share this case because their samples are all read through the
                // gaze_origin member; the stream value compared before the switch is what tells
                // them apart.
                EXPECT_EQ(want.sample.gaze_origin.timestamp, got.sample.gaze_origin.timestamp);
                EXPECT_EQ(want.sample.gaze_origin.second.z, got.sample.gaze_origin.second.z);
                EXPECT_EQ(want.sample.gaze_origin.first_valid, got.sample.gaze_origin.first_valid);
                break;
            case PRP_STREAM_WEARABLE:
                EXPECT_EQ(want.sample.wearable.timestamp, got.sample.wearable.timestamp);
                EXPECT_EQ(want.sample.wearable.second_eye.vector_5.y,
                          got.sample.wearable.second_eye.vector_5.y);
                break;
            case PRP_STREAM_PRESENCE:
                EXPECT_EQ(want.sample.presence.timestamp, got.sample.presence.timestamp);
                EXPECT_EQ(want.sample.presence.presence, got.sample.presence.presence);
                break;
            case PRP_STREAM_ADVANCED_GAZE:
                EXPECT_EQ(want.sample.advanced_gaze.timestamp, got.sample.advanced_gaze.timestamp);
                EXPECT_EQ(want.sample.advanced_gaze.first_eye.value_4,
                          got.sample.advanced_gaze.first_eye.value_4);
                break;
            case PRP_STREAM_IMAGE_COLLECTION:
                EXPECT_EQ(want.sample.image_collection.timestamp,
                          got.sample.image_collection.timestamp);
                EXPECT_EQ(want.sample.image_collection.list_b_count,
                          got.sample.image_collection.list_b_count);
                EXPECT_EQ(
                    Bytes(want.sample.image_collection.data,
                          want.sample.image_collection.data + want.sample.image_collection.size),
                    received_.image_data.at(0));
                break;
            case PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION:
            case PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION:
                // Position and rotation are both read through low_frequency_head_position here, so
                // one case serves the two streams.
                EXPECT_EQ(want.sample.low_frequency_head_position.timestamp,
                          got.sample.low_frequency_head_position.timestamp);
                EXPECT_EQ(want.sample.low_frequency_head_position.value.x,
                          got.sample.low_frequency_head_position.value.x);
                break;
            case PRP_STREAM_MULTIPLE_FACES_POSITION:
                EXPECT_EQ(want.sample.multiple_faces_position.face_count,
                          got.sample.multiple_faces_position.face_count);
                EXPECT_EQ(want.sample.multiple_faces_position.faces[0].z,
                          got.sample.multiple_faces_position.faces[0].z);
                break;
            default:
                // A stream inside the range of the sending loop but without a case of its own
                // fails here, instead of passing without being compared.
                ADD_FAILURE();
        }
    }
    for (size_t i = 0; i < std::size(notified); ++i)
        EXPECT_EQ(notified[i], received_.notifications[i].id);
    // This test does not set a display area, so -250 is the value the simulated service starts
    // with.
    EXPECT_EQ(-250.f, received_.notifications[0].value.display_area.top_left.x);
    EXPECT_EQ(0u, log_.client_lines()) << log_.dump();
}

TEST_F(PrpClientTest, SubscriptionFailuresAreReportedAfterTheRestIsDispatched) {
    // Must be set before init(), which is given the configuration.
    config_.gaze_point = nullptr;  // a gaze-point sample has nowhere to go
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    ASSERT_TRUE(service_.wait_for_paired_sessions(1, 5000));
    prp_stream_message_t gaze = service_.stream_template(PRP_STREAM_GAZE_POINT);
    prp_stream_message_t presence = service_.stream_template(PRP_STREAM_PRESENCE);
    // One write: the gaze point, then two presence samples and a status message that a
    // subscription connection does not carry (skipped without a line).
    Bytes burst = sim::write_stream_frame(1, gaze);
    for (int i = 0; i < 2; ++i) {
        const Bytes f = sim::write_stream_frame(2 + i, presence);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    const Bytes status = sim::write_status_frame(9, 0);
    burst.insert(burst.end(), status.begin(), status.end());
    ASSERT_TRUE(service_.push_raw(burst));
    // Every later sample is still dispatched, and the call that read them reports 10.
    std::vector<prp_client_error_t> results;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // One write may still arrive in several reads, so the loop goes on until both presence samples
    // are recorded or five seconds have passed. The last result belongs to the call that delivered
    // the second of them.
    while (received_.sample_count() < 2 && std::chrono::steady_clock::now() < deadline) {
        bool timed_out = false;
        prp_client_wait_for_subscriptions(client_, 20000, &timed_out);
        results.push_back(prp_client_process_subscriptions(client_));
    }
    ASSERT_EQ(2u, received_.sample_count());
    EXPECT_EQ(PRP_CLIENT_ERROR_OPERATION_FAILED, results.back());
    // One failure gives two lines: one where the sample could not be delivered, one from the outer
    // call reporting its result. The total of 2 further down shows that nothing else was logged.
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_OPERATION_FAILED", "on_data_subscription"));
    EXPECT_EQ(1,
              log_.count("PRP_CLIENT_ERROR_OPERATION_FAILED", "prp_client_process_subscriptions"));
    EXPECT_EQ(2u, log_.client_lines()) << "the status message is skipped without a line";

    // A refusing callback is the same failure.
    log_.clear();
    // Makes the recorder's sample callbacks refuse. A refused sample is still recorded, which is
    // why the loop below can use a count of 3 as its end.
    received_.accept_samples = 0;
    ASSERT_EQ(1, service_.push_sample(presence, sim::kAllSessions, false));
    bool timed_out = false;
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR,
              prp_client_wait_for_subscriptions(client_, 5000000, &timed_out));
    EXPECT_FALSE(timed_out);
    prp_client_error_t e = prp_client_process_subscriptions(client_);
    // A wake-up does not promise a complete frame. If just part of it has arrived, processing
    // returns NO_ERROR with nothing dispatched, so the test waits again until the error shows or
    // the third sample is recorded.
    while (e == PRP_CLIENT_ERROR_NO_ERROR && received_.sample_count() < 3) {
        prp_client_wait_for_subscriptions(client_, 100000, &timed_out);
        e = prp_client_process_subscriptions(client_);
    }
    EXPECT_EQ(PRP_CLIENT_ERROR_OPERATION_FAILED, e);

    // A corrupt frame: PROTOCOL, and the connection counts as lost.
    log_.clear();
    // Forty bytes are more than the header's three 4-byte words, so the codec can judge the header
    // at once, and repeated 0x33 does not match the expected first word. The cause is logged as
    // PROTOCOL, while the caller gets CONNECTION_FAILED.
    ASSERT_TRUE(service_.push_raw(Bytes(40, 0x33)));
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR,
              prp_client_wait_for_subscriptions(client_, 5000000, &timed_out));
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_process_subscriptions(client_));
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_PROTOCOL", "on_data_subscription"));
}

TEST_F(PrpClientTest, OversizedSampleCostsOnlyItself) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    ASSERT_TRUE(service_.wait_for_paired_sessions(1, 5000));
    // A sound header announcing more than the cap, its bytes, then a good sample.
    const uint32_t n = PRP_MAX_FLATBUFFER_SIZE + 100;
    Bytes big = {0x5A, 0x50, 0x52, 0x50};
    // Second and third header words, lowest byte first: the length, then the length XORed with the
    // magic. The reader can check the length against the third word, so a plain wrong length would
    // count as corruption and not as an oversized frame.
    for (uint32_t w : {n, n ^ PRP_FRAME_MAGIC})
        for (int i = 0; i < 4; ++i) big.push_back(static_cast<uint8_t>(w >> (8 * i)));
    big.resize(big.size() + n, 0x11);
    const Bytes good = sim::write_stream_frame(5, service_.stream_template(PRP_STREAM_PRESENCE));
    big.insert(big.end(), good.begin(), good.end());
    // The push runs in its own thread so that this thread can go on reading while a frame of this
    // size is still being written.
    std::thread pusher([&] { service_.push_raw(big); });
    // The outcome is stored and checked after join(). An assertion that returned from the test
    // here would destroy a thread that is still joinable, which ends the process.
    const bool got = pump([&] { return received_.sample_count() == 1; }, 30000);
    pusher.join();
    EXPECT_TRUE(got) << log_.dump();
    EXPECT_EQ(PRP_STREAM_PRESENCE, received_.samples.at(0).stream);
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_INTERNAL", "on_data_subscription"));
    // The bound is 1,048,576 bytes. The cap lies higher, as the calibration test gets 1,572,864
    // bytes through in one message, so buffering the oversized frame would have pushed the
    // capacity past this bound.
    EXPECT_LT(client_->subscription_codec->receive_capacity, size_t{1} << 20)
        << "the skipped frame was never buffered";
}

TEST_F(PrpClientTest, WaitAndProcessHonourTheSubscriptionMutex) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    bool timed_out = false;
    // With nothing sent, running into the timeout is a normal outcome: the call returns NO_ERROR
    // and tells it through timed_out.
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR,
              prp_client_wait_for_subscriptions(client_, 20000, &timed_out));
    EXPECT_TRUE(timed_out);
    ASSERT_EQ(1, service_.push_sample(service_.stream_template(PRP_STREAM_PRESENCE),
                                      sim::kAllSessions, false));
    timed_out = false;
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR,
              prp_client_wait_for_subscriptions(client_, 5000000, &timed_out));
    EXPECT_FALSE(timed_out);
    // Busy mutex: nothing is read.
    transport_wait_object_t* w = prp_client_acquire_wait_object(client_);
    ASSERT_NE(nullptr, w);
    // A second thread is needed because this one holds the mutex. The call has to return NO_ERROR
    // at once without reading; if it blocked for the mutex, join() would not come back, since the
    // release follows it.
    std::thread other(
        [&] { EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_process_subscriptions(client_)); });
    other.join();
    EXPECT_EQ(0u, received_.sample_count());
    prp_client_release_subscription_transport(client_);
    EXPECT_TRUE(pump([&] { return received_.sample_count() == 1; }));
}

TEST_F(PrpClientTest, FloodingServiceCannotHoldProcessing) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    ASSERT_TRUE(service_.wait_for_paired_sessions(1, 5000));
    const Bytes one = sim::write_stream_frame(1, service_.stream_template(PRP_STREAM_PRESENCE));
    Bytes flood;
    // As many whole frames as fit into 2 MiB; with frames of 128 bytes, for example, that would be
    // 16,384. The exact count is needed to tell part of the flood from all of it.
    const size_t count = (2u * 1024u * 1024u) / one.size();
    for (size_t i = 0; i < count; ++i) flood.insert(flood.end(), one.begin(), one.end());
    std::thread pusher([&] { service_.push_raw(flood); });
    bool timed_out = false;
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR,
              prp_client_wait_for_subscriptions(client_, 5000000, &timed_out));
    // Let the writer fill the socket; one call then returns with part of it.
    while (received_.sample_count() == 0) {
        EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_process_subscriptions(client_));
        prp_client_wait_for_subscriptions(client_, 100000, &timed_out);
    }
    EXPECT_LT(received_.sample_count(), count) << "one call read a bounded part";
    // The rest must still arrive in full: the bound on one call may postpone samples but not drop
    // them.
    EXPECT_TRUE(pump([&] { return received_.sample_count() == count; }, 30000));
    pusher.join();
}

// ---------------------------------------------------------------------------------
// Injected faults and the results they map to
// ---------------------------------------------------------------------------------
TEST_F(PrpClientTest, AnswerStatusesMapToResults) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    // Several statuses share a result: 2 and 6 both give NOT_SUPPORTED, 1 and 9 both give
    // INTERNAL. The name of the result, not the number of the status, is what the log line is
    // searched for.
    const struct {
        int status;
        prp_client_error_t result;
    } rows[] = {
        {4, PRP_CLIENT_ERROR_ALREADY_SUBSCRIBED}, {5, PRP_CLIENT_ERROR_NOT_SUBSCRIBED},
        {2, PRP_CLIENT_ERROR_NOT_SUPPORTED},      {6, PRP_CLIENT_ERROR_NOT_SUPPORTED},
        {1, PRP_CLIENT_ERROR_INTERNAL},           {7, PRP_CLIENT_ERROR_OPERATION_FAILED},
        {3, PRP_CLIENT_ERROR_CONNECTION_FAILED},  {9, PRP_CLIENT_ERROR_INTERNAL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        Fault f;
        f.member = PRP_REQUEST_SUBSCRIPTION_START;
        f.status = r.status;
        // A fault is used up by one matching request, so each row adds its own and the next row
        // starts with a service that behaves normally.
        service_.add_fault(f);
        log_.clear();
        EXPECT_EQ(r.result, prp_client_gaze_point_start(client_));
        EXPECT_EQ(1,
                  log_.count(string_from_prp_client_error(r.result), "prp_client_gaze_point_start"))
            << log_.dump();
    }
    // A failing retrieve never reaches the receiver.
    Fault f;
    f.member = PRP_REQUEST_CALIBRATION_RETRIEVE;
    f.status = 7;
    service_.add_fault(f);
    int calls = 0;
    EXPECT_EQ(PRP_CLIENT_ERROR_OPERATION_FAILED,
              prp_client_calibration_retrieve(
                  client_, [](const void*, size_t, void* u) { ++*static_cast<int*>(u); }, &calls));
    EXPECT_EQ(0, calls);
    // The calibration id is written before the status is looked at: the failing answer's
    // id, or 0 from a failing answer that carries none.
    service_.set_calibration_id(42);
    Fault g;
    // Property reads have to be named by kind, since the default kind of a fault is a command
    // request.
    g.kind = kGet;
    g.member = PRP_PROPERTY_CALIBRATION_ID;
    g.status = 2;
    service_.add_fault(g);
    // 99 is neither the service's 42 nor 0, so both outcomes show that the variable was written
    // although the call failed. It is set again before the second call for the same reason.
    unsigned int id = 99;
    EXPECT_EQ(PRP_CLIENT_ERROR_NOT_SUPPORTED, prp_client_get_calibration_id(client_, &id));
    EXPECT_EQ(42u, id);
    // The rest of g is kept, status 2 included, so both calls must return NOT_SUPPORTED; what
    // differs is whether the answer has room for a property value.
    g.action = FaultAction::kWrongKind;  // a plain status answer
    g.wrong_kind = PRP_MESSAGE_STATUS;
    service_.add_fault(g);
    id = 99;
    EXPECT_EQ(PRP_CLIENT_ERROR_NOT_SUPPORTED, prp_client_get_calibration_id(client_, &id));
    EXPECT_EQ(0u, id);
    // The boolean queries name "get_property" in their lines.
    Fault h;
    h.kind = kGet;
    h.member = PRP_PROPERTY_DEVICE_PAUSED;
    h.status = 7;
    service_.add_fault(h);
    log_.clear();
    bool paused = false;
    EXPECT_EQ(PRP_CLIENT_ERROR_OPERATION_FAILED, prp_client_get_device_paused(client_, &paused));
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_OPERATION_FAILED", "get_property"));
}

TEST_F(PrpClientTest, DeliveryFaultsMapToResults) {
    // Disturbs the answer to one calibration clear per row. Two rows must still succeed, because
    // the right answer does come; the others carry the right transaction id with the wrong content
    // and must end the exchange with UNEXPECTED_MESSAGE_TYPE.
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    struct Row {
        const char* name;
        Fault fault;
        prp_client_error_t result;
        const char* line_error;  // one line of this error in on_data_command, or null
    };
    auto fault = [](FaultAction a) {
        Fault f;
        f.member = PRP_REQUEST_CALIBRATION_CLEAR;
        f.action = a;
        return f;
    };
    Fault split = fault(FaultAction::kSplit);
    // Seven bytes end inside the 12-byte frame header, so the client first holds less than a
    // header and has to keep it for the 30 ms until the rest arrives.
    split.split_at = 7;
    split.delay_ms = 30;
    Fault other = fault(FaultAction::kOtherIdFirst);
    Fault wrong_kind = fault(FaultAction::kWrongKind);
    wrong_kind.wrong_kind = PRP_MESSAGE_PROPERTY_STATUS;
    Fault wrong_status_kind = fault(FaultAction::kWrongKind);
    wrong_status_kind.wrong_kind = PRP_MESSAGE_STATUS;
    // A plain status with an error value is accepted as a refusal, as the calibration id query in
    // AnswerStatusesMapToResults shows. With status 0 it would claim success without being the
    // command's answer, so it must be rejected.
    wrong_status_kind.status = 0;
    Fault stream_kind = fault(FaultAction::kWrongKind);
    stream_kind.wrong_kind = PRP_MESSAGE_STREAM;
    Fault wrong_member = fault(FaultAction::kWrongMember);
    // Kind and transaction id are right here and the member alone is wrong, so the client has to
    // compare the answered command with the one it sent.
    wrong_member.wrong_member = PRP_REQUEST_CALIBRATION_STOP;
    const Row rows[] = {
        {"answer in two writes", split, PRP_CLIENT_ERROR_NO_ERROR, nullptr},
        {"another id first", other, PRP_CLIENT_ERROR_NO_ERROR,
         "PRP_CLIENT_ERROR_UNEXPECTED_TRANSACTION_ID"},
        {"right id, property status", wrong_kind, PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE,
         nullptr},
        {"right id, plain status 0", wrong_status_kind, PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE,
         nullptr},
        {"right id, stream sample", stream_kind, PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE, nullptr},
        {"right id, another command", wrong_member, PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE,
         nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        service_.add_fault(r.fault);
        log_.clear();
        EXPECT_EQ(r.result, prp_client_calibration_clear(client_)) << log_.dump();
        // Lines from on_data_command stand for messages dropped while waiting, so one is expected
        // where an answer with another id came first. The lines checked next come from the
        // operation itself and appear when the exchange fails.
        if (r.line_error) {
            EXPECT_EQ(1, log_.count(r.line_error, "on_data_command")) << log_.dump();
        }
        if (r.result != PRP_CLIENT_ERROR_NO_ERROR) {
            EXPECT_EQ(1, log_.count(string_from_prp_client_error(r.result),
                                    "prp_client_calibration_clear"));
        }
        // The stream stays in step: the next exchange succeeds.
        EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_stop(client_)) << log_.dump();
    }
}

TEST_F(PrpClientTest, CustomCommandAnswerToRetrieveIsRefused) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    Fault f;
    f.member = PRP_REQUEST_CALIBRATION_RETRIEVE;
    f.action = FaultAction::kWrongMember;
    // Custom command and calibration retrieve answers both carry a data pointer and a size, but in
    // different members of the response. The member must be checked before the pointer is used, or
    // the 64 bytes of 0xEE could be taken for calibration data.
    f.wrong_member = PRP_REQUEST_CUSTOM_COMMAND;
    f.wrong_member_bytes = Bytes(64, 0xEE);
    service_.add_fault(f);
    int calls = 0;
    EXPECT_EQ(PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE,
              prp_client_calibration_retrieve(
                  client_, [](const void*, size_t, void* u) { ++*static_cast<int*>(u); }, &calls));
    EXPECT_EQ(0, calls) << "the receiver never sees a pointer and size the device chose";
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE",
                            "prp_client_calibration_retrieve"));
}

TEST_F(PrpClientTest, NoAnswerTimesOutAndALateAnswerIsSkipped) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    Fault late;
    late.member = PRP_REQUEST_CALIBRATION_CLEAR;
    // The service holds this answer back and sends it ahead of its next one. The stop request has
    // a new transaction id by then, which is how the client can tell the held answer from the one
    // it is waiting for.
    late.action = FaultAction::kLate;
    service_.add_fault(late);
    EXPECT_EQ(PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE, prp_client_calibration_clear(client_));
    EXPECT_EQ(1,
              log_.count("PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE", "prp_client_calibration_clear"));
    log_.clear();
    // The held answer comes just before the next one and is skipped as another id.
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_stop(client_)) << log_.dump();
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_UNEXPECTED_TRANSACTION_ID", "on_data_command"));
}

TEST_F(PrpClientTest, SwallowedRequestTimesOut) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    Fault f;
    f.member = PRP_REQUEST_SUBSCRIPTION_START;
    f.action = FaultAction::kNoAnswer;
    service_.add_fault(f);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE, prp_client_presence_start(client_));
    // A lower bound only: the client must give the service nearly three seconds before it gives
    // up. The steady clock keeps changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE", "receive_response"));
    // A timeout does not cost the connection, so the same request works at once. It also succeeds
    // instead of reporting ALREADY_SUBSCRIBED, because the swallowed request did not start the
    // stream.
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_presence_start(client_));
}

TEST_F(PrpClientTest, BrokenCommandStreamIsReportedAsALostConnection) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    Fault f;
    f.member = PRP_REQUEST_CALIBRATION_CLEAR;
    f.action = FaultAction::kRaw;
    // Forty-eight bytes without a valid frame header, sent as the answer. The codec cannot find
    // the next frame in such a stream, so the client gives up the connection instead of waiting
    // for a better answer.
    f.raw = Bytes(48, 0x42);
    service_.add_fault(f);
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_calibration_clear(client_));
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_PROTOCOL", "on_data_command"));
    // Until the module reconnects, exchanges fail the same way without being sent.
    service_.clear_requests();
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_calibration_stop(client_));
    EXPECT_EQ(0u, service_.request_count());
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_reconnect(client_));
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_stop(client_));
}

TEST_F(PrpClientTest, OversizedAnswerCostsOnlyItself) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    // The smallest length above the cap, one byte too many, which checks the edge of the limit
    // itself.
    const uint32_t n = PRP_MAX_FLATBUFFER_SIZE + 1;
    Fault f;
    f.member = PRP_REQUEST_CALIBRATION_CLEAR;
    // The oversized frame goes out ahead of the real answer. The clear must therefore skip it and
    // still succeed within the same exchange, leaving one INTERNAL line as the trace.
    f.action = FaultAction::kRawBefore;
    f.raw = {0x5A, 0x50, 0x52, 0x50};
    for (uint32_t w : {n, n ^ PRP_FRAME_MAGIC})
        for (int i = 0; i < 4; ++i) f.raw.push_back(static_cast<uint8_t>(w >> (8 * i)));
    f.raw.resize(f.raw.size() + n, 0x77);
    service_.add_fault(f);
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_clear(client_)) << log_.dump();
    EXPECT_EQ(1, log_.count("PRP_CLIENT_ERROR_INTERNAL", "on_data_command"));
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_stop(client_));
}

TEST_F(PrpClientTest, DroppedConnectionsAreLostConnections) {
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, init());
    Fault f;
    f.member = PRP_REQUEST_CALIBRATION_CLEAR;
    f.action = FaultAction::kDropCommand;
    service_.add_fault(f);
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_calibration_clear(client_));
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_reconnect(client_));

    // f keeps its member, so the same request now closes both connections where the first round
    // closed the command connection alone.
    f.action = FaultAction::kDropBoth;
    service_.add_fault(f);
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_calibration_clear(client_));
    bool timed_out = false;
    // A closed connection wakes the wait like arriving data does: NO_ERROR and no timeout. The
    // loss is reported by the processing call that follows, so a caller has to process after each
    // wake-up to learn of it.
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR,
              prp_client_wait_for_subscriptions(client_, 5000000, &timed_out));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(PRP_CLIENT_ERROR_CONNECTION_FAILED, prp_client_process_subscriptions(client_));
    ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_reconnect(client_));
    EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_calibration_clear(client_));
}

// ---------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------
TEST(PrpClientNames, KnownAndUndefinedCodes) {
    EXPECT_STREQ("PRP_CLIENT_ERROR_NO_ERROR",
                 string_from_prp_client_error(PRP_CLIENT_ERROR_NO_ERROR));
    EXPECT_STREQ("PRP_CLIENT_ERROR_INTERNAL",
                 string_from_prp_client_error(PRP_CLIENT_ERROR_INTERNAL));
    EXPECT_STREQ("PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE",
                 string_from_prp_client_error(PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE));
    // 13 is 0xd, a value without a name. The returned pointer refers to text built for this call,
    // and it is kept across the thread below to see whether the text changes.
    const char* mine = string_from_prp_client_error(static_cast<prp_client_error_t>(13));
    EXPECT_STREQ("Undefined prp_client error (0xd).", mine);
    // Another thread's undefined name does not overwrite this thread's.
    std::thread([] {
        EXPECT_STREQ("Undefined prp_client error (0x1234).",
                     string_from_prp_client_error(static_cast<prp_client_error_t>(0x1234)));
    }).join();
    EXPECT_STREQ("Undefined prp_client error (0xd).", mine);
}

}  // namespace
}  // namespace prpc_test

// Command dispatch and forwarding in the service core, in process, with the fake platform
// module behind the device manager and feature handlers of the test's own.
#include <string.h>

#include "../support/in_process_core.h"
#include "../support/wire_results.h"
#include "engine/vd_service_forwarding.h"

using namespace zelvo_test;

namespace {

// The numbers show up in log texts the tests look for, such as "Command client 10 could not be
// found!" and "Client 20 could not be found on gaze point start!", so changing them means changing
// those strings too. Extra clients made inside tests start at 30 to stay clear of both pairs.
constexpr int kCmd = 10, kSub = 11;    // one client
constexpr int kCmd2 = 20, kSub2 = 21;  // another

// Binds a message id to a request that carries nothing else and gives it the common Writer shape.
// The function pointer and the id are captured by value, so the result can be stored in a table
// and sent later. The id comes back in the answer, which lets a test tell answers apart.
Writer empty_request(vdsp_error_t (*writer)(vdsp_context_t*, uint32_t, vdsp_send_func, void*),
                     uint32_t id) {
    return [=](vdsp_context_t* c, vdsp_send_func f, void* u) { return writer(c, id, f, u); };
}

// Start and stop take the same arguments, so one flag picks between them. The type goes out
// unchecked, which lets a test send values no stream has, such as 40.
Writer command_stream(bool start, uint32_t type, uint32_t id = 5) {
    return [=](vdsp_context_t* c, vdsp_send_func f, void* u) {
        return start ? vdsp_request_command_stream_start(c, id, type, f, u)
                     : vdsp_request_command_stream_stop(c, id, type, f, u);
    };
}

// Reads the result through the plain result record even for answers that have a record of their
// own, such as command-stream and display-info answers. It therefore relies on those records
// keeping their result in the place this member reads.
uint32_t result_of(const Msg& m) {
    return m->message.payload.result.result;
}

// One client ready for stream requests: the pair is connected and then initialized on device 0.
// The order matters, because initialize names kSub and fails for a subscription connection that
// does not exist yet. A failure is recorded with EXPECT, since a constructor cannot use the
// returning ASSERT macros, so the test body still runs.
struct Paired {
    explicit Paired(const Core::Options& o = Core::Options()) : core(o) {
        // The 77 comes back in what the handlers record, as in "77|first|second" for statistics
        // and {77, 1} for stream listeners.
        core.connect(kCmd, kSub, 77);
        // Starts at a value that is not success, so an answer that never arrives cannot pass the
        // check below.
        uint32_t result = 99;
        core.initialize(kCmd, Core::url(0), kSub, &result);
        EXPECT_EQ(RESULT_SUCCESS, result);
    }
    Core core;
};

}  // namespace

// ---- initialize -------------------------------------------------------------------------------

TEST(DispatchInitialize, FlagsFollowTheDeviceAndTheHandlers) {
    // One combination of installed handlers and chosen device, with the capability flags expected
    // to be on. A flag absent from the list must be 0, so the loop below checks the ones that are
    // off as well.
    struct Case {
        bool handlers;
        bool device;
        std::vector<int> set;  // flag numbers 1..14 that are 1
    };
    // Read across the rows: 1, 3, 5 and 11 need just a device; 2, 7 and 13 need a device and
    // handlers; 8 and 9 appear when no device was chosen; 10 needs handlers and no device. Flags
    // 4, 6, 12 and 14 stay 0 in all four rows.
    const Case cases[] = {
        {true, true, {1, 2, 3, 5, 7, 11, 13}},
        {false, true, {1, 3, 5, 11}},
        {true, false, {8, 9, 10}},
        {false, false, {8, 9}},
    };
    for (const Case& c : cases) {
        Core::Options o;
        o.handlers = c.handlers;
        // Handlers are an option of the core's construction, so each row gets a core of its own,
        // and the same client ids can be used again.
        Core core(o);
        core.connect(kCmd, kSub);
        uint32_t result = 99;
        vdsp_capability_flags_t flags;
        // An empty url is a valid choice of no device: the answer is still success and just the
        // flags differ.
        EXPECT_EQ(VDS_ERROR_NO_ERROR,
                  core.initialize(kCmd, c.device ? Core::url(0) : "", kSub, &result, &flags));
        EXPECT_EQ(RESULT_SUCCESS, result);
        for (int flag = 1; flag <= 14; ++flag) {
            const bool expected = std::find(c.set.begin(), c.set.end(), flag) != c.set.end();
            // Flag numbers count from 1 and the array from 0, so flag 11 is read from flags[10].
            EXPECT_EQ(expected ? 1u : 0u, flags.flags[flag - 1])
                << "flag " << flag << " handlers " << c.handlers << " device " << c.device;
        }
    }
}

// In the table above a connected device alone gives flags 1, 3, 5 and 11. Here the device reports
// one stream, and of the three flags checked only flag 3 may remain, so these flags must come from
// the reported stream list and not from the mere presence of a device.
TEST(DispatchInitialize, StreamFlagsFollowTheReportedStreams) {
    Core::Options o;
    o.streams = "0";  // gaze only
    Core core(o);
    core.connect(kCmd, kSub);
    uint32_t result = 99;
    vdsp_capability_flags_t flags;
    core.initialize(kCmd, Core::url(0), kSub, &result, &flags);
    EXPECT_EQ(0u, flags.flags[0]);   // head pose
    EXPECT_EQ(1u, flags.flags[2]);   // gaze point
    EXPECT_EQ(0u, flags.flags[10]);  // user presence
}

// A failed initialize is a well-formed request, so the core call itself returns no error and the
// failure is in the answer. Two clients are used because each failure queues its own client for
// disconnection.
TEST(DispatchInitialize, FailuresAnswerSevenWithoutFlagsAndQueueThePair) {
    Core core(Core::Options{});
    core.connect(kCmd, kSub);
    core.connect(kCmd2, kSub2);

    // Zero is the success value on the wire, so an answer that leaves this untouched fails the
    // check for RESULT_FAILED.
    uint32_t result = 0;
    vdsp_capability_flags_t flags;
    EXPECT_EQ(VDS_ERROR_NO_ERROR, core.initialize(kCmd, Core::url(0), 999, &result, &flags));
    EXPECT_EQ(RESULT_FAILED, result);
    EXPECT_TRUE(core.logged("Subscription client 999 could not be found!"));
    EXPECT_TRUE(core.pending(kCmd));

    EXPECT_EQ(VDS_ERROR_NO_ERROR,
              core.initialize(kCmd2, "fake://device/none", kSub2, &result, &flags));
    EXPECT_EQ(RESULT_FAILED, result);
    // No capability may be announced for a device that was not found, although the handlers and
    // the fake device 0 are there.
    for (uint32_t f : flags.flags) EXPECT_EQ(0u, f);
    EXPECT_TRUE(core.logged("Device fake://device/none could not be found!"));
    EXPECT_TRUE(core.pending(kCmd2));

    // The answer went out first; the clean-up of the next loop pass removes the pair.
    EXPECT_EQ(VDS_ERROR_NO_ERROR, vds_cleanup_pending_disconnects(core.core));
    // After the clean-up the client is unknown, so the request fails at the lookup and produces no
    // answer. Before the clean-up a queued client can still be answered, which
    // NotSupportedNotFoundAndFailed relies on.
    EXPECT_EQ(VDS_ERROR_CONNECTION_FAILED,
              core.request(kCmd2, empty_request(vdsp_request_list_devices, 2)));
    EXPECT_TRUE(core.take(kCmd2).empty());
}

TEST(DispatchInitialize, DeviceUrlOf256CharactersDropsTheClientWithoutAnswer) {
    Core core(Core::Options{});
    core.connect(kCmd, kSub);
    core.connect(kCmd2, kSub2);
    // The limit lies between these two lengths: 255 characters and the terminator make 256 bytes
    // and are accepted as a url, while 256 characters need 257 bytes and are refused.
    const std::string fits(255, 'u');
    const std::string too_long(256, 'u');

    uint32_t result = 0;
    core.initialize(kCmd, fits, kSub, &result);
    EXPECT_EQ(RESULT_FAILED, result);  // a well-formed request for a device nobody has

    // Sent without the initialize helper, since here the error of the core call and the lack of an
    // answer are what counts. This drop is immediate: the next request already fails with no
    // clean-up pass in between, unlike after an initialize that was answered with a failure.
    EXPECT_EQ(VDS_ERROR_BUFFER_TOO_SMALL,
              core.request(kCmd2, [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                  return vdsp_request_initialize(c, 1, too_long.c_str(), kSub2, f, u);
              }));
    EXPECT_TRUE(core.take(kCmd2).empty());
    EXPECT_TRUE(core.logged("[FATAL] Buffer is too small for device_url"));
    EXPECT_EQ(VDS_ERROR_CONNECTION_FAILED,
              core.request(kCmd2, empty_request(vdsp_request_list_devices, 2)));
}

// A subscription connection linked to a live client cannot be taken over by another one.
TEST(DispatchInitialize, LinkedSubscriptionIsNotTakenOver) {
    Paired p;
    Core& core = p.core;
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_gaze_point_start, 2)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));

    // A connection id of -1 leaves that half of the pair out, so kCmd2 has no subscription
    // connection of its own and tries to use the one that belongs to kCmd.
    core.connect(kCmd2, -1);
    uint32_t result = 0;
    core.initialize(kCmd2, Core::url(0), kSub, &result);
    EXPECT_EQ(RESULT_FAILED, result);
    EXPECT_TRUE(core.pending(kCmd2));
    // The client being removed had named kSub in its refused initialize. Its removal must not
    // touch kSub, which the sample pushed below proves.
    EXPECT_EQ(VDS_ERROR_NO_ERROR, vds_cleanup_pending_disconnects(core.core));

    // The first client keeps its subscription connection and its stream.
    const platmod_gaze_point_t g{1000, 1, 0.25f, 0.75f};
    // The sample enters at the module, so it takes the route of real device data through the
    // device manager and the core to kSub. It does not arrive within this call, hence the wait
    // before it is examined.
    EXPECT_EQ(0, core.fake.fn<fake_module_push_gaze_point_fn>("fake_module_push_gaze_point")(
                     Core::url(0).c_str(), &g));
    std::vector<Msg> got = core.wait_messages(kSub, 1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ((uint32_t)VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, got[0]->message.type);
    EXPECT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_gaze_point_stop, 3)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
}

// Client ids are guessable slot numbers: a subscription connection of another peer user is
// answered as one that does not exist, and its owner can still link it afterwards.
TEST(DispatchInitialize, LinksOnlyASubscriptionConnectionOfTheSamePeerUser) {
    Core::Options o;
    Core core(o);
    // The third argument is the peer user. The two halves are connected separately so that each
    // can have a different one, and kSub is already there when the other user asks for it.
    core.connect_as(-1, kSub, 1000);   // the victim's subscription connection
    core.connect_as(kCmd2, -1, 2000);  // another user's command connection
    uint32_t result = 0;
    core.initialize(kCmd2, Core::url(0), kSub, &result);
    EXPECT_EQ(RESULT_FAILED, result);
    // The text is the same as for an id that does not exist, so the log does not distinguish the
    // two cases either.
    EXPECT_TRUE(
        core.logged("Subscription client " + std::to_string(kSub) + " could not be found!"));
    EXPECT_TRUE(core.pending(kCmd2));
    EXPECT_EQ(VDS_ERROR_NO_ERROR, vds_cleanup_pending_disconnects(core.core));

    core.connect_as(kCmd, -1, 1000);
    // Succeeds only if the refused attempt and the clean-up after it left kSub unlinked and
    // connected.
    core.initialize(kCmd, Core::url(0), kSub, &result);
    EXPECT_EQ(RESULT_SUCCESS, result);
    // Connections whose user the head cannot tell link only among themselves.
    core.connect(30, kSub2);
    core.initialize(30, Core::url(0), kSub2, &result);
    EXPECT_EQ(RESULT_SUCCESS, result);
}

// Subscription messages are only handed to the head during a processing step; the end of
// the step flushes them, after the last one of the step.
TEST(DispatchForwarding, ProcessingStepEndsWithAFlushOfWhatItSent) {
    Paired p;
    Core& core = p.core;
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_gaze_point_start, 2)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    for (int i = 0; i < 5; ++i) {
        const platmod_gaze_point_t g{1000 + i, 1, 0.25f, 0.75f};
        ASSERT_EQ(0, core.fake.fn<fake_module_push_gaze_point_fn>("fake_module_push_gaze_point")(
                         Core::url(0).c_str(), &g));
    }
    EXPECT_EQ(5u, core.wait_messages(kSub, 5).size());
    // A message can be seen by wait_messages before the step that sent it has reached its flush,
    // so the count is polled: 300 tries 10 ms apart, about three seconds. The sum is compared, so
    // it does not matter over how many steps the five samples were spread.
    bool flushed = false;
    for (int i = 0; i < 300 && !flushed; ++i) {
        flushed = core.flushed_sends(kSub) == 5;
        if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(flushed);
    // Idle steps send nothing and flush nothing: the next flush is the one of the step that
    // sends the next sample.
    const int flushes = core.flushes();
    const platmod_gaze_point_t next{2000, 1, 0.5f, 0.5f};
    ASSERT_EQ(0, core.fake.fn<fake_module_push_gaze_point_fn>("fake_module_push_gaze_point")(
                     Core::url(0).c_str(), &next));
    EXPECT_EQ(1u, core.wait_messages(kSub, 1).size());
    flushed = false;
    for (int i = 0; i < 300 && !flushed; ++i) {
        // Five earlier sends and the new one make six.
        flushed = core.flushed_sends(kSub) == 6;
        if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(flushed);
    // Exactly one flush more: a flush in any idle step between the two readings would raise the
    // number and fail here.
    EXPECT_EQ(flushes + 1, core.flushes());
}

// Moving to another device ends the streams of the old one; moving to another subscription
// connection also ends the device-list subscription of the old link.
TEST(DispatchInitialize, RepeatedInitializeEndsTheStreamsOfTheOldLink) {
    Core::Options o;
    o.devices = 2;
    Core core(o);
    core.connect(kCmd, kSub);
    uint32_t result = 99;
    core.initialize(kCmd, Core::url(0), kSub, &result);
    // Three of these streams belong to the device, while the device-list subscription belongs to
    // the link with kSub. The two re-initializations below treat them differently. All requests
    // carry id 2; answers are taken one by one right after each request, so the ids need not
    // differ.
    for (auto w : {vdsp_request_gaze_point_start, vdsp_request_user_presence_start,
                   vdsp_request_headpose_start, vdsp_request_device_list_changes_start}) {
        ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, empty_request(w, 2)));
        EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    }
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, command_stream(true, VDSP_STREAM_TYPE_WEARABLE)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    // These are module stream numbers: gaze 0, presence 1, head pose 2 and wearable 4. The
    // question goes to the fake module, so it shows what reached the device and not just what the
    // core has noted.
    for (int s : {0, 1, 2, 4}) EXPECT_EQ(1, core.subscribed(Core::url(0), s)) << s;

    core.initialize(kCmd, Core::url(1), kSub, &result);
    EXPECT_EQ(RESULT_SUCCESS, result);
    for (int s : {0, 1, 2, 4}) EXPECT_EQ(0, core.subscribed(Core::url(0), s)) << s;
    // Success, where a client still noted as subscribed would get the already-subscribed result.
    // So the move has to clear the client's own record as well as the stream on the old device.
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_gaze_point_start, 3)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    EXPECT_EQ(1, core.subscribed(Core::url(1), 0));
    // Same subscription connection: the device-list subscription stays.
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_device_list_changes_start, 4)));
    EXPECT_EQ(RESULT_ALREADY_SUBSCRIBED, result_of(core.answer(kCmd)));

    // Another subscription connection: everything of the old link ends, and it is let go.
    ASSERT_EQ(VDS_ERROR_NO_ERROR, vds_on_subscription_connect(core.core, kSub2, kServer));
    // The device stays the same and only the subscription connection changes, which is enough to
    // end the gaze stream on device 1.
    core.initialize(kCmd, Core::url(1), kSub2, &result);
    EXPECT_EQ(RESULT_SUCCESS, result);
    EXPECT_EQ(0, core.subscribed(Core::url(1), 0));
    // The same request was answered with already subscribed a few steps earlier. Success now shows
    // that the device-list subscription ended with the old link.
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_device_list_changes_start, 5)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    core.connect(kCmd2, -1);
    // Linking kSub to another client works only when nobody holds it, as
    // LinkedSubscriptionIsNotTakenOver shows, so this proves the first client released it.
    core.initialize(kCmd2, "", kSub, &result);
    EXPECT_EQ(RESULT_SUCCESS, result) << "the old subscription connection is free again";
}

// ---- requests that drop the client ----------------------------------------------------------

TEST(DispatchDrop, UnknownMessageGetsInvalidOperationSixThenTheDrop) {
    Paired p;
    Core& core = p.core;
    // Kind 52 passes verification but the reader does not read it.
    const vds_error_t e = core.request(kCmd, [](vdsp_context_t* c, vdsp_send_func f, void* u) {
        // 42 is the message id, which has to come back in the signal, and 52 is the kind. The body
        // is a table with a single 32-bit field in slot 0.
        return vdsp_write_message_with(
            c, "test", 42, 52,
            [](flatbuffers::FlatBufferBuilder& b) {
                const auto start = fb_table_start(b);
                fb_add_u32(b, 0, 5);
                return fb_table_end(b, start);
            },
            f, u);
    });
    EXPECT_EQ(VDS_ERROR_UNKNOWN_COMMAND, e);
    // The client is told first and dropped after: the signal is already there to be taken although
    // the call above returned an error.
    Msg m = core.answer(kCmd);
    EXPECT_EQ((uint32_t)VDSP_MESSAGE_TYPE_SIGNAL_INVALID_OPERATION, m->message.type);
    EXPECT_EQ(42u, m->message.message_id);
    EXPECT_EQ(kInvalidOperationCode, m->message.payload.signal_invalid_operation.code);
    EXPECT_TRUE(core.logged("Unknown Command received from client_id : 10!"));
    // Sent without a clean-up pass in between, so the drop has to happen within the failed request
    // itself.
    EXPECT_EQ(VDS_ERROR_CONNECTION_FAILED,
              core.request(kCmd, empty_request(vdsp_request_list_devices, 2)));
    EXPECT_TRUE(core.logged("Command client 10 could not be found!"));
}

// Unlike the unknown kind above, these messages have nothing sent back: the connection just ends.
// The list includes responses, which a client has no business sending to the service.
TEST(DispatchDrop, KindsTheEngineDoesNotHandleDropWithoutAnswer) {
    const std::pair<const char*, Writer> kinds[] = {
        {"wearable start", empty_request(vdsp_request_wearable_start, 3)},
        {"head pose v2 response",
         [](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_response_head_pose_v2_start(c, 3, 0, f, u);
         }},
        {"property get", [](vdsp_context_t* c, vdsp_send_func f,
                            void* u) { return vdsp_request_property_get(c, 3, 2, f, u); }},
        {"a response", [](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_response_gaze_point_start(c, 3, 0, f, u);
         }}};
    Paired p;
    Core& core = p.core;
    // Each kind costs a client, so each gets a new pair: 30 and 31, then 32 and 33, up to 36 and
    // 37.
    int next = 30;
    for (const auto& k : kinds) {
        const int cmd = next++, sub = next++;
        core.connect(cmd, sub);
        EXPECT_EQ(VDS_ERROR_UNKNOWN_COMMAND, core.request(cmd, k.second)) << k.first;
        EXPECT_TRUE(core.take(cmd).empty()) << k.first;
        EXPECT_EQ(VDS_ERROR_CONNECTION_FAILED,
                  core.request(cmd, empty_request(vdsp_request_list_devices, 2)))
            << k.first;
    }
    EXPECT_TRUE(core.logged("could not handled from client_id"));
}

// ---- streams of their own requests ------------------------------------------------------------

TEST(DispatchStreams, StartAndStopResults) {
    // The steps run in order on one client and build on the state the earlier ones leave, so rows
    // cannot be moved freely. The result numbers read 0 for success, 4 for already subscribed and
    // 5 for not subscribed.
    Paired p;
    Core& core = p.core;
    // Holds the request, the result expected in its answer and what the module should then report
    // for the stream it concerns.
    struct Step {
        Writer request;
        uint32_t result;
        int stream;      // module stream to check, -1 none
        int subscribed;  // expected module state after the step
    };
    // For gaze: the first start gives 0 and turns the stream on, the second gives 4 and leaves it
    // on, the stop gives 0 and the next stop 5. The last row gives 5 because the v2 stop with id 7
    // already ended the head-pose stream.
    const Step steps[] = {
        {empty_request(vdsp_request_gaze_point_start, 2), 0, 0, 1},
        {empty_request(vdsp_request_gaze_point_start, 3), 4, 0, 1},
        {empty_request(vdsp_request_gaze_point_stop, 4), 0, 0, 0},
        {empty_request(vdsp_request_gaze_point_stop, 5), 5, 0, 0},
        {empty_request(vdsp_request_headpose_start, 6), 0, 2, 1},
        {empty_request(vdsp_request_head_pose_v2_stop, 7), 0, 2, 0},  // read as the head-pose kind
        {empty_request(vdsp_request_user_presence_start, 8), 0, 1, 1},
        {empty_request(vdsp_request_user_presence_start, 9), 4, 1, 1},
        {empty_request(vdsp_request_user_presence_stop, 10), 0, 1, 0},
        {empty_request(vdsp_request_headpose_stop, 11), 5, 2, 0},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, s.request));
        Msg m = core.answer(kCmd);
        EXPECT_EQ(s.result, result_of(m)) << "answer id " << m->message.message_id;
        // Checked after refused steps too, so a start or stop that is turned down must leave the
        // module's state alone.
        EXPECT_EQ(s.subscribed, core.subscribed(Core::url(0), s.stream))
            << "answer id " << m->message.message_id;
    }
}

TEST(DispatchStreams, NotSupportedNotFoundAndFailed) {
    Core::Options o;
    o.streams = "0";
    Core core(o);
    core.connect(kCmd, kSub);
    core.connect(kCmd2, kSub2);
    uint32_t result = 99;
    core.initialize(kCmd, Core::url(0), kSub, &result);

    // Streams the device does not report.
    for (auto w : {vdsp_request_headpose_start, vdsp_request_user_presence_start,
                   vdsp_request_user_presence_stop}) {
        // The support check comes before the subscription check: stopping presence, which was
        // never started, is answered with not supported and not with not subscribed.
        ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, empty_request(w, 2)));
        EXPECT_EQ(RESULT_NOT_SUPPORTED, result_of(core.answer(kCmd)));
    }
    EXPECT_TRUE(core.logged("headpose is not supported!"));

    // No linked subscription client (its initialize failed and the pair waits for clean-up).
    core.initialize(kCmd2, Core::url(0), 999, &result);
    EXPECT_EQ(RESULT_FAILED, result);
    // The failed client can still ask, because no clean-up pass has run since its initialize. It
    // has no subscription connection to send samples to, so the start is refused although the
    // device has gaze.
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd2, empty_request(vdsp_request_gaze_point_start, 2)));
    EXPECT_EQ(RESULT_CLIENT_NOT_FOUND, result_of(core.answer(kCmd2)));
    EXPECT_TRUE(core.logged("Client 20 could not be found on gaze point start!"));

    // A known device that is not connected but whose last stream list has gaze: the request
    // fails, and leaves nothing behind that would start the stream when the device returns.
    auto report = core.fake.fn<fake_module_report_raw_fn>("fake_module_report_raw");
    // Zeroed first, so fields not set here are not random. The stream list now names gaze and
    // presence, whereas the core was made with gaze only, and that is why presence can be started
    // further down.
    platmod_device_list_changed_data_t record{};
    record.type = PLATMOD_DEVICE_REMOVED;
    record.readiness = 5;
    snprintf(record.url, sizeof record.url, "%s", Core::url(0).c_str());
    record.streams_valid = 1;
    record.stream_count = 2;
    record.streams[0] = PLATMOD_STREAM_GAZE_POINT;
    record.streams[1] = PLATMOD_STREAM_USER_PRESENCE;
    ASSERT_EQ(0, report(Core::url(0).c_str(), &record));
    // The removal is handled after the report returns. Without this wait the gaze request could
    // still meet a connected device and succeed.
    ASSERT_TRUE(core.wait_device(Core::url(0), false));
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_gaze_point_start, 3)));
    // Failed and not not-supported: the stream list that came with the removal still has gaze, so
    // the request gets past the support check and fails at the device.
    EXPECT_EQ(RESULT_FAILED, result_of(core.answer(kCmd)));
    EXPECT_TRUE(core.logged("Client 10 could not be subscribed to gaze point!"));
    // The same record is sent again with only the type changed, so the device returns with the
    // same streams.
    record.type = PLATMOD_DEVICE_ADDED;
    ASSERT_EQ(0, report(Core::url(0).c_str(), &record));
    ASSERT_TRUE(core.wait_device(Core::url(0), true));
    // A stream started after the return reaches the device; gaze did not come before it.
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_user_presence_start, 4)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    // The device may be told of the stream after the client has its answer, so the module is
    // polled for up to about three seconds.
    bool presence = false;
    for (int i = 0; i < 300 && !presence; ++i) {
        presence = core.subscribed(Core::url(0), PLATMOD_STREAM_USER_PRESENCE) == 1;
        if (!presence) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(presence);
    EXPECT_EQ(0, core.subscribed(Core::url(0), PLATMOD_STREAM_GAZE_POINT));
}

// Walks one client through the wire stream types, which are numbered differently from the module's
// streams: type 8 turns on module stream 5, for example.
TEST(DispatchStreams, CommandStreamTypes) {
    Paired p;
    Core& core = p.core;
    // The results below read 0 success, 2 not supported, 4 already subscribed, 5 not subscribed
    // and 7 failed. Order matters: type 3 gives 0 and then 4 on start, later 0 and then 5 on stop.
    // Type 7 fails to start and so leaves nothing to stop, which makes its stop a 5.
    struct Step {
        bool start;
        uint32_t type;
        uint32_t result;
    };
    // The fake reports gaze (0), presence (1), head pose (2), wearable (4), advanced gaze (5).
    const Step steps[] = {
        {true, 2, 2},                                               // head pose 2 is not reported
        {true, 3, 0},  {true, 3, 4},  {true, 6, 0},  {true, 7, 7},  // presence has its own request
        {true, 8, 0},  {true, 1, 2},  {true, 0, 2},  {true, 40, 2}, {false, 8, 0}, {false, 8, 5},
        {false, 6, 0}, {false, 3, 0}, {false, 3, 5}, {false, 7, 5}, {false, 4, 2},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, command_stream(s.start, s.type)));
        Msg m = core.answer(kCmd);
        ASSERT_EQ((uint32_t)VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM, m->message.type);
        EXPECT_EQ(s.result, m->message.payload.response_command_stream.result)
            << (s.start ? "start " : "stop ") << s.type;
        // The answer names the operation it belongs to, 1 for start and 2 for stop, also when the
        // request was refused.
        EXPECT_EQ(s.start ? 1u : 2u, m->message.payload.response_command_stream.operation);
        // The echoed type is compared just for values up to 8; for type 40 only the result and the
        // operation are fixed.
        if (s.type <= 8) {
            EXPECT_EQ(s.type, m->message.payload.response_command_stream.stream_type);
        }
        if (s.start && s.type == 8) {
            EXPECT_EQ(1, core.subscribed(Core::url(0), 5));
        }
    }
    // Types 3, 6 and 8 were started and stopped again in the table, so none of their module
    // streams may be left running.
    for (int stream : {0, 4, 5}) EXPECT_EQ(0, core.subscribed(Core::url(0), stream)) << stream;
}

// The gaze request and the command stream of type 3 share one device-manager entry.
TEST(DispatchStreams, GazeRequestAndGazeCommandStreamShareTheSubscription) {
    Paired p;
    Core& core = p.core;
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_gaze_point_start, 2)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, command_stream(false, 3)));
    EXPECT_EQ(RESULT_NOT_SUBSCRIBED, result_of(core.answer(kCmd)));
    EXPECT_EQ(1, core.subscribed(Core::url(0), 0)) << "a stop of the other kind keeps the stream";
    // Answered with failed and not with already subscribed: the client has no command stream of
    // this type, but the entry behind it is taken by the gaze request. The failed attempt must not
    // end the stream that is running, hence the check after it.
    ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, command_stream(true, 3)));
    EXPECT_EQ(RESULT_FAILED, result_of(core.answer(kCmd)));
    EXPECT_EQ(1, core.subscribed(Core::url(0), 0));
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_gaze_point_stop, 3)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    // The stop of the kind that started the stream is the one that ends it.
    EXPECT_EQ(0, core.subscribed(Core::url(0), 0));
}

// ---- device list and device-list changes ------------------------------------------------------

TEST(DispatchDevices, ListHoldsTwentyDevicesWithTheirDisplayStates) {
    Core::Options o;
    o.devices = 25;
    Core core(o);
    // Devices 1 to 3 are among the five oldest and fall outside the twenty listed, so these kinds
    // do not show in the answer. DisplayStatesOfTheHandler checks the kinds themselves.
    core.handlers.display2_kind[Core::url(1)] = -1;
    core.handlers.display2_kind[Core::url(2)] = 0;
    core.handlers.display2_kind[Core::url(3)] = 1;
    core.connect(kCmd, kSub);
    // No initialize comes first: a connected command client may list devices without choosing one.
    ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, empty_request(vdsp_request_list_devices, 9)));
    Msg m = core.answer(kCmd);
    const vdsp_device_list_response_record_t& l = m->message.payload.response_list_devices;
    EXPECT_EQ(9u, m->message.message_id);
    EXPECT_EQ(RESULT_SUCCESS, l.result);
    ASSERT_EQ(20u, l.count);
    // Keyed by url because the checks should not depend on positions in the answer. Twenty keys
    // for twenty entries also means no device is listed twice. The pointers lead into the message,
    // so m has to outlive the map.
    std::map<std::string, const vdsp_device_entry_t*> by_url;
    for (uint32_t i = 0; i < l.count; ++i) by_url[l.devices[i].url] = &l.devices[i];
    EXPECT_EQ(20u, by_url.size());
    for (const auto& e : by_url) {
        EXPECT_EQ(5u, e.second->readiness);
        EXPECT_STREQ("Fake Tracker", e.second->model);
        EXPECT_STREQ("FK1", e.second->info3);
        EXPECT_STREQ("1.0.0", e.second->info4);
    }
    // Gives -1 for a url that is not listed, which no real display state equals, and avoids the
    // null entry that operator[] would insert.
    auto state = [&](int i) {
        return by_url.count(Core::url(i)) ? (int)by_url[Core::url(i)]->display_state : -1;
    };
    // Newest first: the last twenty reported are listed, devices 5 to 24.
    if (by_url.count(Core::url(24)) != 0) {
        const vdsp_device_entry_t* e = by_url[Core::url(24)];
        EXPECT_STREQ("FAKE-0024", e->unique_id);
        EXPECT_EQ(2, state(24));  // kind 0
        EXPECT_STREQ("Screen of FAKE-0024", e->display_name);
        EXPECT_EQ(10u, e->display_value_a);
        EXPECT_EQ(11u, e->display_value_b);
        EXPECT_EQ(0u, e->display_flag);
        EXPECT_EQ(0u, e->display_values[0]);
    }
    EXPECT_FALSE(core.handlers.display2_serials.empty());
}

// The handler's kind is shifted by two on the wire: -1 becomes state 1, 0 becomes 2 and 1 becomes
// 3. State 0 is left for a core without handlers, which the second half covers.
TEST(DispatchDevices, DisplayStatesOfTheHandler) {
    Core::Options o;
    o.devices = 3;
    Core core(o);
    core.handlers.display2_kind[Core::url(0)] = -1;
    core.handlers.display2_kind[Core::url(1)] = 0;
    core.handlers.display2_kind[Core::url(2)] = 1;
    core.connect(kCmd, kSub);
    ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, empty_request(vdsp_request_list_devices, 1)));
    Msg m = core.answer(kCmd);
    const vdsp_device_list_response_record_t& l = m->message.payload.response_list_devices;
    ASSERT_EQ(3u, l.count);
    for (uint32_t i = 0; i < l.count; ++i) {
        const vdsp_device_entry_t& e = l.devices[i];
        const std::string url = e.url;
        if (url == Core::url(0)) {
            EXPECT_EQ(1u, e.display_state);
            EXPECT_STREQ("", e.display_name);
        } else if (url == Core::url(1)) {
            EXPECT_EQ(2u, e.display_state);
            EXPECT_EQ(0u, e.display_flag);
        } else {
            // Only device 2 is left for this branch, as the list was checked to hold three
            // entries. Kind 1 is the one that comes with the flag and the extra values.
            EXPECT_EQ(3u, e.display_state);
            EXPECT_EQ(1u, e.display_flag);
            EXPECT_EQ(13u, e.display_values[0]);
            EXPECT_EQ(16u, e.display_values[3]);
        }
    }

    Core::Options none;
    none.handlers = false;
    // A second core beside the first, with the same client ids, since connections belong to their
    // core. With the default options it has one device.
    Core bare(none);
    bare.connect(kCmd, kSub);
    ASSERT_EQ(VDS_ERROR_NO_ERROR, bare.request(kCmd, empty_request(vdsp_request_list_devices, 1)));
    Msg n = bare.answer(kCmd);
    ASSERT_EQ(1u, n->message.payload.response_list_devices.count);
    EXPECT_EQ(0u, n->message.payload.response_list_devices.devices[0].display_state);
    EXPECT_STREQ("FAKE-0000", n->message.payload.response_list_devices.devices[0].unique_id);
}

TEST(DispatchDevices, DeviceListChangesStartReplayFollowStop) {
    Core::Options o;
    o.devices = 2;
    Core core(o);
    core.connect(kCmd, kSub);
    uint32_t result = 99;
    // Initialized without a device: following the device list needs a linked subscription
    // connection but no chosen device.
    core.initialize(kCmd, "", kSub, &result);
    ASSERT_EQ(RESULT_SUCCESS, result);
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_device_list_changes_start, 2)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_device_list_changes_start, 3)));
    EXPECT_EQ(RESULT_ALREADY_SUBSCRIBED, result_of(core.answer(kCmd)));

    // A start first sends the present list, one message per device with change 0. The refused
    // second start must add nothing, or the ids checked below would no longer run on.
    std::vector<Msg> replay = core.wait_messages(kSub, 2);
    ASSERT_EQ(2u, replay.size());
    for (const Msg& m : replay) {
        EXPECT_EQ((uint32_t)VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, m->message.type);
        EXPECT_EQ(0u, m->message.payload.subscription_device_list_change.change);
        EXPECT_EQ(5u, m->message.payload.subscription_device_list_change.readiness);
    }

    // Two different changes on two devices, so that their order can be told: device 1 drops to
    // readiness 4 and arrives as change 2, then device 0 is removed and arrives as change 1.
    ASSERT_EQ(0, core.fake.fn<fake_module_set_readiness_fn>("fake_module_set_readiness")(
                     Core::url(1).c_str(), 4));
    ASSERT_EQ(0,
              core.fake.fn<fake_module_url_fn>("fake_module_remove_device")(Core::url(0).c_str()));
    std::vector<Msg> changes = core.wait_messages(kSub, 2);
    ASSERT_EQ(2u, changes.size());
    EXPECT_STREQ(Core::url(1).c_str(),
                 changes[0]->message.payload.subscription_device_list_change.url);
    EXPECT_EQ(2u, changes[0]->message.payload.subscription_device_list_change.change);  // changed
    EXPECT_EQ(4u, changes[0]->message.payload.subscription_device_list_change.readiness);
    EXPECT_EQ(1u, changes[1]->message.payload.subscription_device_list_change.change);  // removed
    // Replay and later changes share one counter on the subscription connection: the replay has
    // ids 1 and 2, the changes 3 and 4.
    uint32_t id = 1;
    for (const Msg& m : replay) EXPECT_EQ(id++, m->message.message_id);
    for (const Msg& m : changes) EXPECT_EQ(id++, m->message.message_id);

    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_device_list_changes_stop, 4)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_device_list_changes_stop, 5)));
    EXPECT_EQ(RESULT_NOT_SUBSCRIBED, result_of(core.answer(kCmd)));
    // Changed while nobody is subscribed. Had it been sent, it would come with change 2 ahead of
    // the replay, and the check for change 0 below would fail.
    ASSERT_EQ(0, core.fake.fn<fake_module_set_readiness_fn>("fake_module_set_readiness")(
                     Core::url(1).c_str(), 5));
    // Subscribing again replays the list: the replay comes first, no change before it.
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_device_list_changes_start, 6)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    // Device 0 is gone, so the new replay consists of one message, for device 1.
    std::vector<Msg> again = core.wait_messages(kSub, 1);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ((uint32_t)VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, again[0]->message.type);
    EXPECT_EQ(0u, again[0]->message.payload.subscription_device_list_change.change);
    EXPECT_STREQ(Core::url(1).c_str(),
                 again[0]->message.payload.subscription_device_list_change.url);
}

// ---- feature handlers -------------------------------------------------------------------------

TEST(DispatchFeatures, WithoutHandlersEveryFeatureIsNotSupported) {
    Core::Options o;
    o.handlers = false;
    Core core(o);
    core.connect(kCmd, kSub);
    uint32_t result = 99;
    core.initialize(kCmd, Core::url(0), kSub, &result);
    // Captured by reference in the table below, so it has to stay alive until the loop has sent
    // all requests.
    vdsp_profile_t profile{};
    // Pairs the text expected in the log with the request that causes it. A refusal for lack of a
    // handler does not cost the connection, so one client can send all of them in turn.
    const std::pair<const char*, Writer> requests[] = {
        {"display info is not supported!", empty_request(vdsp_request_get_display_info, 2)},
        {"Config tool is not supported!",
         [](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_launch_config_tool(c, 2, 1, f, u);
         }},
        {"List profiles is not supported!", empty_request(vdsp_request_list_profiles, 2)},
        {"Get current profile is not supported!",
         empty_request(vdsp_request_get_current_profile, 2)},
        {"Set current profile is not supported!",
         [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_set_current_profile(c, 2, &profile, f, u);
         }},
        {"Set firmware upgrade allowed is not supported!",
         [](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_set_fw_upgrade_allowed(c, 2, 1, f, u);
         }},
        {"Statistics sending is not supported!",
         [](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_send_statistics(c, 2, "a", "b", f, u);
         }},
    };
    for (const auto& r : requests) {
        ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, r.second)) << r.first;
        Msg m = core.answer(kCmd);
        EXPECT_EQ(RESULT_NOT_SUPPORTED, result_of(m)) << r.first;
        EXPECT_TRUE(core.logged(r.first)) << r.first;
        if (m->message.type == VDSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO) {
            // A refused display-info answer still has its full record, and its values must be zero
            // rather than leftovers.
            EXPECT_EQ(0u, m->message.payload.response_get_display_info.value_a);
        }
    }
}

// The first half lets the handlers agree and checks what they were given; the second makes the
// same handlers refuse. The switches are changed on the running core, so each request has to ask
// its handler anew.
TEST(DispatchFeatures, HandlersAnswerAndFail) {
    Paired p;
    Core& core = p.core;
    Handlers& h = core.handlers;

    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_get_display_info, 2)));
    Msg m = core.answer(kCmd);
    EXPECT_EQ(RESULT_SUCCESS, m->message.payload.response_get_display_info.result);
    EXPECT_STREQ("Display", m->message.payload.response_get_display_info.name);
    EXPECT_EQ(1920u, m->message.payload.response_get_display_info.value_a);
    EXPECT_EQ(1080u, m->message.payload.response_get_display_info.value_b);
    // The request names no device; the handler gets the url the client chose at initialize.
    EXPECT_EQ(Core::url(0), h.last_display_url);

    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, [](vdsp_context_t* c, vdsp_send_func f, void* u) {
                  return vdsp_request_launch_config_tool(c, 3, 5, f, u);
              }));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    EXPECT_EQ(5u, h.last_tool);

    // Both values are sent, so a handler that always saw true, or saw them swapped, would not give
    // the recorded {true, false}.
    for (int allowed : {1, 0}) {
        ASSERT_EQ(VDS_ERROR_NO_ERROR,
                  core.request(kCmd, [=](vdsp_context_t* c, vdsp_send_func f, void* u) {
                      return vdsp_request_set_fw_upgrade_allowed(c, 4, allowed, f, u);
                  }));
        EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    }
    EXPECT_EQ((std::vector<bool>{true, false}), h.fw_calls);

    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, [](vdsp_context_t* c, vdsp_send_func f, void* u) {
                  return vdsp_request_send_statistics(c, 5, "first", "second", f, u);
              }));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    EXPECT_EQ((std::vector<std::string>{"77|first|second"}), h.stats_calls);

    // Every handler says no.
    h.display_ok = h.tool_ok = h.profiles_ok = h.fw_ok = h.stats_ok = false;
    vdsp_profile_t profile{};
    // With a handler present that refuses, the answer is failed, not the not-supported of the test
    // above, and the log names the client.
    const std::pair<const char*, Writer> failing[] = {
        {"Display info could not get for client 10!",
         empty_request(vdsp_request_get_display_info, 2)},
        {"Config tool could not get for client 10!",
         [](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_launch_config_tool(c, 2, 1, f, u);
         }},
        {"List profiles could not get for client 10!",
         empty_request(vdsp_request_list_profiles, 2)},
        {"Current profile could not get for client 10!",
         empty_request(vdsp_request_get_current_profile, 2)},
        {"Current profile could not set for client 10!",
         [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_set_current_profile(c, 2, &profile, f, u);
         }},
        {"Firmware upgrade allowed could not set for client 10!",
         [](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_set_fw_upgrade_allowed(c, 2, 1, f, u);
         }},
        {"Statistics sending is unsuccessful for client 10!",
         [](vdsp_context_t* c, vdsp_send_func f, void* u) {
             return vdsp_request_send_statistics(c, 2, "a", "b", f, u);
         }},
    };
    for (const auto& r : failing) {
        ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, r.second)) << r.first;
        EXPECT_EQ(RESULT_FAILED, result_of(core.answer(kCmd))) << r.first;
        EXPECT_TRUE(core.logged(r.first)) << r.first;
    }
}

// Covers both directions between the handlers' profiles and those on the wire: the length of the
// list, names that fill their field, and values outside the accepted range.
TEST(DispatchFeatures, ProfilesAreCappedAndConverted) {
    Paired p;
    Core& core = p.core;
    Handlers& h = core.handlers;
    // Twelve profiles exceed the ten an answer holds. The first value runs through 0, 1, 2, 3 so
    // that one in four is out of range.
    for (int i = 0; i < 12; ++i) {
        vds_profile_t profile{};
        snprintf(profile.name, sizeof profile.name, "profile %d", i);
        profile.first_value = (uint32_t)(i % 4);  // 0, 1, 2, 3
        profile.second_value = 2;
        h.profiles.push_back(profile);
    }
    memset(h.profiles[0].name, 'n', sizeof h.profiles[0].name);  // unterminated

    ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, empty_request(vdsp_request_list_profiles, 2)));
    Msg m = core.answer(kCmd);
    const vdsp_profile_list_response_record_t& l = m->message.payload.response_list_profiles;
    EXPECT_EQ(RESULT_SUCCESS, l.result);
    ASSERT_EQ(10u, l.count);
    // A name without a terminator must be cut and closed instead of read past its end: 63
    // characters are left, with room for the terminator.
    EXPECT_EQ(std::string(63, 'n'), l.profiles[0].name);
    EXPECT_STREQ("profile 9", l.profiles[9].name);
    // Values 0 to 2 pass unchanged and 3 is sent as 0. Profile 7, for example, has 7 % 4 = 3 and
    // arrives with 0.
    const uint32_t expected_first[] = {0, 1, 2, 0};
    for (uint32_t i = 0; i < l.count; ++i) {
        EXPECT_EQ(expected_first[i % 4], l.profiles[i].first_value) << i;
        EXPECT_EQ(2u, l.profiles[i].second_value);
    }

    snprintf(h.current.name, sizeof h.current.name, "current");
    h.current.first_value = 1;
    // Out of range on purpose: the 9 has to reach the client as 0, as the check of second_value
    // below expects.
    h.current.second_value = 9;
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_get_current_profile, 3)));
    Msg c = core.answer(kCmd);
    EXPECT_EQ(RESULT_SUCCESS, c->message.payload.response_get_current_profile.result);
    EXPECT_STREQ("current", c->message.payload.response_get_current_profile.profile->name);
    EXPECT_EQ(1u, c->message.payload.response_get_current_profile.profile->first_value);
    EXPECT_EQ(0u, c->message.payload.response_get_current_profile.profile->second_value);

    // The opposite direction, from client to handler. The second value is left at zero and has to
    // arrive as such.
    vdsp_profile_t wanted{};
    snprintf(wanted.name, sizeof wanted.name, "other");
    wanted.first_value = 2;
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, [&](vdsp_context_t* cc, vdsp_send_func f, void* u) {
                  return vdsp_request_set_current_profile(cc, 4, &wanted, f, u);
              }));
    EXPECT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    ASSERT_EQ(1u, h.set_calls.size());
    EXPECT_STREQ("other", h.set_calls[0].name);
    EXPECT_EQ(2u, h.set_calls[0].first_value);
    EXPECT_EQ(0u, h.set_calls[0].second_value);
}

TEST(DispatchFeatures, NotifyStreamStatusCallsTheListeners) {
    Paired p;
    Core& core = p.core;
    // The last number is one above the highest that passes: 14 reaches the listener unchanged,
    // while 15 is reported as 0 and not dropped, so the listener is called three times.
    const uint32_t on[] = {1, 14, 15};
    const uint32_t off[] = {3};
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                  return vdsp_request_notify_stream_status(c, 6, on, 3, off, 1, f, u);
              }));
    Msg m = core.answer(kCmd);
    EXPECT_EQ((uint32_t)VDSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS, m->message.type);
    EXPECT_EQ(6u, m->message.message_id);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{77, 1}, {77, 14}, {77, 0}}),
              core.handlers.subscribed);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{77, 3}}), core.handlers.unsubscribed);
}

// ---- forwarding -------------------------------------------------------------------------------

TEST(DispatchForwarding, ValueConversions) {
    // Rows are input and expected output. Presence knows 0, 1 and 2; other values, negative ones
    // included, become 0.
    const int presence[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {5, 0}, {-1, 0}};
    for (const auto& c : presence)
        EXPECT_EQ((uint32_t)c[1], vds_user_presence_to_wire(nullptr, c[0])) << c[0];
    // The codes for changed and removed are swapped between module and wire: 1 becomes 2 and 2
    // becomes 1. Unknown values count as a change, 2, so they are never taken for an added or
    // removed device.
    const int change[][2] = {{0, 0}, {1, 2}, {2, 1}, {3, 2}, {-4, 2}};
    for (const auto& c : change)
        EXPECT_EQ((uint32_t)c[1], vds_device_list_change_to_wire(nullptr, c[0])) << c[0];
    // Values 0 to 7 are kept and everything else becomes 7. A plain cast would turn -1 into a huge
    // unsigned number instead.
    const int readiness[][2] = {{0, 0}, {5, 5}, {7, 7}, {8, 7}, {-1, 7}};
    for (const auto& c : readiness)
        EXPECT_EQ((uint32_t)c[1], vds_device_readiness_to_wire(nullptr, c[0])) << c[0];

    // Few fields are set, each on one side or one axis only, so a mix-up of left and right or of
    // vector components shows.
    platmod_wearable_t w{};
    w.timestamp_us = 11;
    w.device_timestamp_us = 12;
    w.left.first_flag = 1;
    w.left.first_scalar = 3.5f;
    w.left.point[1] = 0.5f;
    w.right.second_flag = 1;
    w.second_extra_flag = 1;
    w.second_extra_vector[2] = 7.0f;
    vdsp_wearable_t out;
    vds_wearable_from_platmod(&w, &out);
    EXPECT_EQ(11, out.timestamp);
    EXPECT_EQ(12, out.second_timestamp);
    // One flag of the module feeds three on the wire: first_flag covers both scalars and the
    // point.
    EXPECT_EQ(1u, out.left.first_scalar_flag);
    EXPECT_EQ(1u, out.left.second_scalar_flag);
    EXPECT_EQ(1u, out.left.point_flag);
    EXPECT_EQ(3.5f, out.left.first_scalar);
    EXPECT_EQ(0.5f, out.left.point.y);
    EXPECT_EQ(0u, out.right.first_scalar_flag);
    EXPECT_EQ(1u, out.right.second_flag);
    EXPECT_EQ(1u, out.second_flag);
    EXPECT_EQ(7.0f, out.second_vector.z);

    platmod_advanced_gaze_t a{};
    // 256 has an empty low byte, so a flag narrowed to one byte would turn into 0. The conversion
    // has to test for non-zero.
    a.left.third_flag = 256;  // a set 4-byte flag stays set
    a.right.value = 42;
    a.right.point[0] = 0.25f;
    vdsp_advanced_gaze_t ao;
    vds_advanced_gaze_from_platmod(&a, &ao);
    EXPECT_EQ(1u, ao.left.third_flag);
    EXPECT_EQ(42u, ao.right.value);
    EXPECT_EQ(0.25f, ao.right.point.x);
}

// Every stream reaches the subscription connection, numbered by one running counter.
TEST(DispatchForwarding, EveryStreamIsForwardedWithTheRunningCounter) {
    Paired p;
    Core& core = p.core;
    // The request ids 2 to 6 count on the command connection and have no bearing on the ids of the
    // samples, which start at 1.
    const Writer starts[] = {empty_request(vdsp_request_gaze_point_start, 2),
                             empty_request(vdsp_request_user_presence_start, 3),
                             empty_request(vdsp_request_headpose_start, 4),
                             command_stream(true, VDSP_STREAM_TYPE_WEARABLE, 5),
                             command_stream(true, VDSP_STREAM_TYPE_ADVANCED_GAZE, 6)};
    for (const Writer& w : starts) {
        ASSERT_EQ(VDS_ERROR_NO_ERROR, core.request(kCmd, w));
        ASSERT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    }
    const char* url = "fake://device/0";
    Fake& f = core.fake;
    uint32_t id = 0;
    // Takes the next message, checks its type and that its id is one above the last. If nothing
    // came, the failure is recorded and a zeroed message is returned, so the caller can read its
    // fields without crashing and the test goes on.
    auto next = [&](uint32_t type) {
        std::vector<Msg> got = core.wait_messages(kSub, 1);
        EXPECT_EQ(1u, got.size());
        if (got.empty()) return Msg(new zelvo_message_t());
        EXPECT_EQ(type, got[0]->message.type);
        EXPECT_EQ(++id, got[0]->message.message_id);
        return got[0];
    };

    // The timestamp does not fit into 32 bits, so a narrowing on the way would show. The
    // coordinates are exact in binary, which allows comparing floats for equality.
    const platmod_gaze_point_t g{123456789012LL, 1, 0.125f, 0.875f};
    ASSERT_EQ(0, f.fn<fake_module_push_gaze_point_fn>("fake_module_push_gaze_point")(url, &g));
    Msg m = next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT);
    EXPECT_EQ(1u, m->message.payload.subscription_gaze_point.validity);
    EXPECT_EQ(123456789012LL, m->message.payload.subscription_gaze_point.timestamp);
    EXPECT_EQ(0.125f, m->message.payload.subscription_gaze_point.x);
    EXPECT_EQ(0.875f, m->message.payload.subscription_gaze_point.y);

    ASSERT_EQ(
        0, f.fn<fake_module_push_user_presence_fn>("fake_module_push_user_presence")(url, 2, 555));
    m = next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE);
    EXPECT_EQ(2u, m->message.payload.subscription_user_presence.status);
    EXPECT_EQ(555, m->message.payload.subscription_user_presence.timestamp);

    // Validity is set for the y rotation only and the position has different values per axis, so
    // exchanged axes are noticed.
    platmod_head_pose_t h{};
    h.timestamp_us = 777;
    h.position_validity = 1;
    h.position_x = 1.0f;
    h.position_z = 600.0f;
    h.rotation_validity_y = 1;
    h.rotation_y = 0.5f;
    ASSERT_EQ(0, f.fn<fake_module_push_head_pose_fn>("fake_module_push_head_pose")(url, &h));
    m = next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE);
    EXPECT_EQ(777, m->message.payload.subscription_headpose.timestamp);
    EXPECT_EQ(600.0f, m->message.payload.subscription_headpose.position.z);
    EXPECT_EQ(1, m->message.payload.subscription_headpose.position_validity);
    EXPECT_EQ(0, m->message.payload.subscription_headpose.rotation_validity.x);
    EXPECT_EQ(1, m->message.payload.subscription_headpose.rotation_validity.y);
    EXPECT_EQ(0.5f, m->message.payload.subscription_headpose.rotation.y);

    platmod_wearable_t w{};
    w.timestamp_us = 888;
    w.right.first_flag = 1;
    w.right.point[0] = 0.3f;
    ASSERT_EQ(0, f.fn<fake_module_push_wearable_fn>("fake_module_push_wearable")(url, &w));
    m = next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM);
    // Wearable and advanced gaze arrive under the same message type. The member says which sample
    // of the record is filled and must be looked at before reading it.
    EXPECT_EQ((uint32_t)VDSP_STREAM_TYPE_WEARABLE, m->message.payload.subscription_stream.member);
    EXPECT_EQ(888, m->message.payload.subscription_stream.sample.wearable.timestamp);
    EXPECT_EQ(1u, m->message.payload.subscription_stream.sample.wearable.right.point_flag);
    EXPECT_EQ(0.3f, m->message.payload.subscription_stream.sample.wearable.right.point.x);

    platmod_advanced_gaze_t a{};
    a.timestamp_us = 999;
    a.left.value = 3;
    ASSERT_EQ(0,
              f.fn<fake_module_push_advanced_gaze_fn>("fake_module_push_advanced_gaze")(url, &a));
    m = next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM);
    EXPECT_EQ((uint32_t)VDSP_STREAM_TYPE_ADVANCED_GAZE,
              m->message.payload.subscription_stream.member);
    EXPECT_EQ(999, m->message.payload.subscription_stream.sample.advanced_gaze.timestamp);
    EXPECT_EQ(3u, m->message.payload.subscription_stream.sample.advanced_gaze.left.value);

    // Nothing reaches the command connection.
    EXPECT_TRUE(core.take(kCmd).empty());
}

// The message counter is only a counter: it runs through the sign bit without a gap and
// without the client being taken for failed.
TEST(DispatchForwarding, CounterRunsThroughTheSignBitWithoutAGap) {
    Paired p;
    Core& core = p.core;
    ASSERT_EQ(VDS_ERROR_NO_ERROR,
              core.request(kCmd, empty_request(vdsp_request_gaze_point_start, 2)));
    ASSERT_EQ(RESULT_SUCCESS, result_of(core.answer(kCmd)));
    // The counter belongs to the core's own client record, so it is reached through a handle that
    // is acquired and released around the change; the pointer is not used after the release.
    const subscription_client_handle_t handle = id_to_subscription_handle(core.core, kSub, kServer);
    subscription_client_t* client = acquire_subscription_from_handle(core.core, handle);
    ASSERT_NE(nullptr, client);
    // The next message gets the counter plus one: 0x7ffffffe leads to 0x7fffffff, then 0x80000000
    // and 0x80000001. It is set before the first sample, so the whole run is seen.
    client->message_counter = INT32_MAX - 1;
    release_subscription_handle(core.core, handle);

    auto push = core.fake.fn<fake_module_push_gaze_point_fn>("fake_module_push_gaze_point");
    for (uint32_t expected : {0x7fffffffu, 0x80000000u, 0x80000001u}) {
        const platmod_gaze_point_t g{1000, 1, 0.5f, 0.5f};
        ASSERT_EQ(0, push(Core::url(0).c_str(), &g));
        std::vector<Msg> got = core.wait_messages(kSub, 1);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(expected, got[0]->message.message_id);
    }
    // Ids above 0x7fffffff are negative when read as signed numbers; they must not be taken for an
    // error and queue the client.
    EXPECT_FALSE(core.pending(kSub));
}

// A subscription client whose sends fail is queued for disconnection and gets nothing more,
// while another client's stream goes on.
TEST(DispatchForwarding, FailingSubscriberIsDisconnectedOthersKeepReceiving) {
    Paired p;
    Core& core = p.core;
    core.connect(kCmd2, kSub2);
    uint32_t result = 99;
    core.initialize(kCmd2, Core::url(0), kSub2, &result);
    for (int cmd : {kCmd, kCmd2}) {
        ASSERT_EQ(VDS_ERROR_NO_ERROR,
                  core.request(cmd, empty_request(vdsp_request_gaze_point_start, 2)));
        ASSERT_EQ(RESULT_SUCCESS, result_of(core.answer(cmd)));
    }
    // Switched on after both streams are running, so the failure hits the first sample and not the
    // set-up.
    core.fail_sends(kSub);
    auto push = core.fake.fn<fake_module_push_gaze_point_fn>("fake_module_push_gaze_point");
    for (int i = 0; i < 3; ++i) {
        const platmod_gaze_point_t g{1000 + i, 1, 0.5f, 0.5f};
        ASSERT_EQ(0, push(Core::url(0).c_str(), &g));
        // Waiting for the other client after each push makes sure that sample has been processed
        // before the next one, so three separate attempts were possible for the failing client.
        ASSERT_EQ(1u, core.wait_messages(kSub2, 1).size());
    }
    // One call is the send that failed; the second and third sample must skip this client, even
    // though it is only queued and not yet removed.
    EXPECT_EQ(1, core.send_calls(kSub)) << "nothing more is written to a failed client";
    EXPECT_TRUE(core.pending(kSub));
    EXPECT_TRUE(core.logged("Sent data size 0 is not equal to the size"));

    EXPECT_EQ(VDS_ERROR_NO_ERROR, vds_cleanup_pending_disconnects(core.core));
    // The clean-up takes the whole pair: the command connection goes although only the
    // subscription half had failed.
    EXPECT_EQ(VDS_ERROR_CONNECTION_FAILED,
              core.request(kCmd, empty_request(vdsp_request_list_devices, 3)));
    // Both clients share one stream on the device, so removing the first must not unsubscribe it
    // while the second still uses it.
    EXPECT_EQ(1, core.subscribed(Core::url(0), 0)) << "the other client's stream runs on";
    const platmod_gaze_point_t g{2000, 1, 0.5f, 0.5f};
    ASSERT_EQ(0, push(Core::url(0).c_str(), &g));
    std::vector<Msg> got = core.wait_messages(kSub2, 1);
    ASSERT_EQ(1u, got.size());
    // Three samples came before, so the fourth has id 4: the other client's counter has neither a
    // gap nor a restart from the removal.
    EXPECT_EQ(4u, got[0]->message.message_id);
}

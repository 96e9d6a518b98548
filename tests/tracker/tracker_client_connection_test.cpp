// Connection life cycle and command cycle of the tracker client against the simulated
// kv5 tracker: version negotiation, answered, failing, late, split and coalesced replies,
// packets that carry the awaited id without being the reply, a header that breaks the
// framing, disconnect and reconnect, the connected callback and the processing thread's
// side (wait_for_data, process_data).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tracker_client_fixture.h"

namespace tracker_client_test {
namespace {

using Clock = std::chrono::steady_clock;

// Drives the tracker client through its C interface against a simulator in place of the device and
// checks both the code a call returns and what the device saw. A typical test creates a client,
// arms a fault in sim_ for one operation, issues the matching command and compares the result, the
// filled structure and the callbacks counted in received_. Faults and settings must be in place
// before the command they are meant for. Where a test has no processing thread, packets are
// handled inside the command itself or by explicit pumping. Tests that run a second thread join it
// before they read what it wrote or let its captured locals go.
class TrackerClientConnection : public SimFixture {};

// Negotiation is checked from both ends: the simulator's record shows what was offered, and the
// client's getter shows what was kept.
TEST_F(TrackerClientConnection, OffersEveryVersionAndKeepsTheAnswer) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    std::vector<uint32_t> offered = sim_.offered_versions();
    // Has to be an assertion that stops the test, because the loop below indexes up to offered[8]
    // and a shorter list would be read past its end.
    ASSERT_EQ(offered.size(), 9u);
    // The offers must come in ascending order without gaps: i = 0 gives 0x00010000 and i = 8 gives
    // 0x00010008, which is also the version kept below.
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(offered[i], 0x00010000u + i);
    unsigned int version = 0;
    ASSERT_EQ(tracker_get_protocol_version(tracker_, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x00010008u);
    EXPECT_EQ(tracker_get_protocol_version(tracker_, nullptr), TRACKER_ERROR_INTERNAL);

    // A device that speaks 1.4 gets 1.4; operations that need 1.7 are refused unsent.
    sim_.set_protocol_versions({0x00010000u, 0x00010004u});
    // Reconnecting on the same handle negotiates afresh, so the 0x00010008 kept from create() must
    // give way to 0x00010004, the highest version the device now has.
    ASSERT_EQ(tracker_reconnect(tracker_, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_protocol_version(tracker_, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x00010004u);
    tracker_capabilities_t capabilities;
    EXPECT_EQ(tracker_get_capabilities(tracker_, &capabilities), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(sim_.request_count(KV5_SIM_OP_CAPABILITIES), 0u);
    tracker_device_status_t status;
    memset(&status, 0, sizeof(status));
    EXPECT_EQ(tracker_get_status(tracker_, &status), TRACKER_ERROR_NO_ERROR);  // needs 1.4
}

// Whatever single version the device answers is kept, offered or not: the operations'
// gates are minimums, so a newer device passes them all and an older one fails them.
TEST_F(TrackerClientConnection, KeepsAnyVersionTheDeviceAnswers) {
    // The gate compares whole version numbers against a minimum of 0x00010007. 0x00020001 passes
    // although its low half is only 1, because the high half weighs more; 0x00000005 fails
    // although its low half is larger than that of 0x00010004.
    struct Case {
        uint32_t answer;
        bool passes_1_7_gate;
    };
    const Case cases[] = {{0x00010009u, true}, {0x00020001u, true}, {0x00000005u, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        sim_.set_protocol_versions({0x00010000u}, c.answer);
        // The count checked at the end of the round must cover this case alone. Without clearing,
        // the second passing case would find two requests where one is expected.
        sim_.clear_requests();
        tracker_t* tracker = nullptr;
        ASSERT_EQ(create(&tracker), TRACKER_ERROR_NO_ERROR);
        unsigned int version = 0;
        ASSERT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(version, c.answer);
        tracker_enabled_eye_t eye;
        EXPECT_EQ(tracker_get_enabled_eye(tracker, &eye),
                  c.passes_1_7_gate ? TRACKER_ERROR_NO_ERROR : TRACKER_ERROR_NOT_SUPPORTED);
        // Checks the wire as well as the return code: a refused operation must leave no request
        // behind, and an allowed one must send exactly one.
        EXPECT_EQ(sim_.request_count(KV5_SIM_OP_ENABLED_EYE_GET), c.passes_1_7_gate ? 1u : 0u);
        EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
        // The handle is dead after tracker_destroy, so the fixture's list must not keep it. back()
        // is the right entry only while this tracker is the latest one added.
        trackers_.back() = nullptr;
    }
}

// Each row prepares a different unusable answer to the version request. create() must then report
// the row's error, hand out no tracker and leave no connection open on the device.
TEST_F(TrackerClientConnection, RefusesAnswersItCannotSpeak) {
    struct Case {
        const char* what;
        // Runs just before create(), after the simulator has been put back to its normal state, so
        // a row only has to state how it differs from a healthy device.
        std::function<void(kv5_sim_t&)> arrange;
        tracker_error_t expected;
    };
    const Case cases[] = {
        {"no version at all (error status)", [](kv5_sim_t& s) { s.set_protocol_versions({}); },
         TRACKER_ERROR_NOT_SUPPORTED},
        {"two values",
         [](kv5_sim_t& s) {
             // The fault is bound to the version request, so it strikes during create(), before a
             // tracker exists that could take other commands.
             kv5_sim_fault_t f;
             f.kind = KV5_SIM_FAULT_EXTRA_VALUE;
             f.op = KV5_SIM_OP_PROTOCOL_VERSION;
             s.add_fault(f);
         },
         TRACKER_ERROR_INTERNAL},
        {"a string",
         [](kv5_sim_t& s) {
             kv5_sim_fault_t f;
             f.kind = KV5_SIM_FAULT_WRONG_TYPE;
             f.op = KV5_SIM_OP_PROTOCOL_VERSION;
             s.add_fault(f);
         },
         TRACKER_ERROR_INTERNAL},
        {"no answer within the version time-out",
         [](kv5_sim_t& s) {
             kv5_sim_fault_t f;
             f.kind = KV5_SIM_FAULT_SILENCE;
             f.op = KV5_SIM_OP_PROTOCOL_VERSION;
             s.add_fault(f);
         },
         TRACKER_ERROR_FIRMWARE_NO_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both resets are needed before arrange(): the first row leaves the version list empty and
        // the others arm faults. Left in place, either could make a later row fail for an earlier
        // row's reason.
        sim_.clear_faults();
        sim_.set_protocol_versions({0x00010000u, 0x00010001u, 0x00010002u, 0x00010003u, 0x00010004u,
                                    0x00010005u, 0x00010006u, 0x00010007u, 0x00010008u});
        c.arrange(sim_);
        tracker_t* tracker = nullptr;
        EXPECT_EQ(create(&tracker), c.expected);
        EXPECT_EQ(tracker, nullptr);
        // The refused connection is closed, not left behind.
        EXPECT_TRUE(tracker_connections_are(0));
    }
}

// Covers the plain path of a command and then the mapping of device statuses to client errors. A
// status is an answer like any other, so it must not cost the connection.
TEST_F(TrackerClientConnection, CommandAnsweredAndDeviceErrorsMapped) {
    sim_.set_device_info("KV5A3-0001", "model-x", "gen-2", "fw 1.2.3");
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    tracker_device_info_t info;
    ASSERT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, "KV5A3-0001");
    EXPECT_STREQ(info.model, "model-x");
    EXPECT_STREQ(info.generation, "gen-2");
    EXPECT_STREQ(info.firmware_version, "fw 1.2.3");

    // The first four rows pair a named status with its own client error. The last uses a status
    // without a name here and expects the general TRACKER_ERROR_INTERNAL, so unknown statuses
    // still count as failures.
    const struct {
        uint32_t status;
        tracker_error_t expected;
    } statuses[] = {{KV5_SIM_STATUS_UNSUPPORTED_OPERATION, TRACKER_ERROR_NOT_SUPPORTED},
                    {KV5_SIM_STATUS_STATE_ERROR, TRACKER_ERROR_BAD_STATE},
                    {KV5_SIM_STATUS_OPERATION_FAILED, TRACKER_ERROR_OPERATION_FAILED},
                    {KV5_SIM_STATUS_INVALID_PARAMETER, TRACKER_ERROR_INVALID_PARAMETER},
                    {0x2000050Cu, TRACKER_ERROR_INTERNAL}};
    for (const auto& s : statuses) {
        kv5_sim_fault_t fault;
        fault.kind = KV5_SIM_FAULT_ERROR_STATUS;
        fault.op = KV5_SIM_OP_DEVICE_INFO;
        fault.status = s.status;
        // Faults are not cleared between rounds, yet the command after the loop must succeed, so
        // the test relies on each fault being spent on one matching request.
        sim_.add_fault(fault);
        tracker_device_info_t untouched;
        // The fill pattern makes a write visible: if a failing command touched the start of model,
        // the byte would no longer be 0x5a when it is compared below.
        memset(&untouched, 0x5a, sizeof(untouched));
        EXPECT_EQ(tracker_get_device_info(tracker_, &untouched), s.expected)
            << std::hex << s.status;
        EXPECT_EQ(static_cast<unsigned char>(untouched.model[0]), 0x5au);
    }
    // The connection stays good after device errors.
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
}

// The first command must give up before its reply arrives, and that reply must then not be taken
// for the answer to the second command, although both ask for the same operation.
TEST_F(TrackerClientConnection, SilentDeviceTimesOutAndLateReplyIsDropped) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    kv5_sim_fault_t late;
    late.kind = KV5_SIM_FAULT_LATE_REPLY;
    late.op = KV5_SIM_OP_DEVICE_INFO;
    // Must stay longer than the client's reply time-out, or the reply would arrive in time and the
    // command would succeed. With 3300 ms the command has to give up somewhere between 2900 and
    // 3300 ms after the request.
    late.delay_ms = 3300;
    sim_.add_fault(late);
    tracker_device_info_t info;
    const auto start = Clock::now();
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    const auto waited = Clock::now() - start;
    // The lower bound shows that the command really waited for the device and did not report the
    // time-out early.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_TRUE(log_.contains("TRACKER_ERROR_FIRMWARE_NO_RESPONSE"));
    // The next command is answered although the stale reply arrives while it waits.
    sim_.set_model("after-late");
    // The model was changed between the two commands, so an answer formed for the first one would
    // carry the old text and fail the comparison below.
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.model, "after-late");
}

// Packet borders need not match the borders of socket reads. One reply is spread over several
// writes, then two packets share one write, and in both cases the client has to find the borders
// itself.
TEST_F(TrackerClientConnection, SplitAndCoalescedRepliesAreReassembled) {
    sim_.set_model("m1");
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    tracker_device_info_t info;

    kv5_sim_fault_t split;
    split.kind = KV5_SIM_FAULT_SPLIT;
    split.op = KV5_SIM_OP_DEVICE_INFO;
    // A cut at 5 bytes with a pause of 2 ms lets the client see an incomplete packet, which it
    // must keep and complete from later reads.
    split.split_bytes = 5;
    split.gap_ms = 2;
    sim_.add_fault(split);
    ASSERT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.model, "m1");

    // A stale reply and the real one in one write: only the one with our id answers.
    kv5_sim_fault_t stale;
    stale.kind = KV5_SIM_FAULT_COALESCE_STALE;
    stale.op = KV5_SIM_OP_NAME_GET;
    sim_.add_fault(stale);
    // Gives the genuine reply a value of its own, so accepting the stale packet in front of it
    // would show in the comparison.
    sim_.set_device_name("name-now");
    char name[TRACKER_STRING_SIZE];
    ASSERT_EQ(tracker_get_device_name(tracker_, &name), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(name, "name-now");

    // The reply and a notification in one write: both are handled.
    kv5_sim_fault_t notify;
    notify.kind = KV5_SIM_FAULT_COALESCE_NOTIFY;
    notify.op = KV5_SIM_OP_DEVICE_INFO;
    notify.notify_op = KV5_SIM_NOTIFY_CALIBRATION_ENTERED;
    sim_.add_fault(notify);
    ASSERT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.model, "m1");
    // tracker_process_data is not called in this test, so the notification must have been
    // delivered by the time the command returned, not left for a later turn.
    ASSERT_EQ(received_.notification_count(), 1u);
    EXPECT_EQ(received_.notification_types[0],
              static_cast<uint32_t>(TRACKER_NOTIFICATION_CALIBRATION_MODE_ENTERED));
}

// A matching transaction id is not enough, the packet must also be a reply. In each round a packet
// of another kind with the awaited id comes ahead of the real reply.
TEST_F(TrackerClientConnection, OnlyAReplyAnswersACommand) {
    sim_.set_model("real-reply");
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    tracker_device_info_t info;

    for (kv5_sim_fault_kind_t kind :
         {KV5_SIM_FAULT_STREAM_WITH_TID, KV5_SIM_FAULT_NOTIFY_WITH_TID}) {
        kv5_sim_fault_t fault;
        fault.kind = kind;
        fault.op = KV5_SIM_OP_DEVICE_INFO;
        // Only the notification round makes use of this. The stream round leaves it without
        // effect, which is why a single notification is expected after both rounds.
        fault.notify_op = KV5_SIM_NOTIFY_CALIBRATION_LEFT;
        sim_.add_fault(fault);
        // Clears the model left by the round before, which would otherwise satisfy the comparison
        // even if this round filled in nothing.
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR) << kind;
        EXPECT_STREQ(info.model, "real-reply");
    }
    // The packets were dispatched as what they are.
    EXPECT_EQ(received_.gaze.load(), 1);
    ASSERT_EQ(received_.notification_count(), 1u);
    EXPECT_EQ(received_.notification_types[0],
              static_cast<uint32_t>(TRACKER_NOTIFICATION_CALIBRATION_MODE_LEFT));
}

// Here no real reply follows the stream packet, so the command has to run into its time-out. The
// sample still reaches the gaze callback and the caller's structure stays as it was.
TEST_F(TrackerClientConnection, StreamPacketWithTheIdAloneIsNoAnswer) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    kv5_sim_fault_t fault;
    fault.kind = KV5_SIM_FAULT_STREAM_WITH_TID;
    fault.op = KV5_SIM_OP_DEVICE_INFO;
    fault.then_reply = false;
    sim_.add_fault(fault);
    tracker_device_info_t info;
    memset(&info, 0x5a, sizeof(info));
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    EXPECT_EQ(static_cast<unsigned char>(info.serial_number[0]), 0x5au);
    EXPECT_EQ(received_.gaze.load(), 1);
}

// A length field that cannot be right means the next packet's start is unknown, so the client must
// drop the stream instead of allocating or waiting for the announced payload.
TEST_F(TrackerClientConnection, HeaderBeyondThePayloadCapIsLossOfFraming) {
    CountingAllocator allocator;
    const tracker_custom_alloc_t alloc = allocator.record();
    ASSERT_EQ(create(nullptr, nullptr, &alloc), TRACKER_ERROR_NO_ERROR);
    kv5_sim_fault_t fault;
    fault.kind = KV5_SIM_FAULT_OVERSIZED_HEADER;
    fault.op = KV5_SIM_OP_DEVICE_INFO;
    // This is 2147483392 bytes, just below 2 GiB. The allocator check further down, at 1 MiB,
    // fails if the client asks for memory on the strength of this number.
    fault.length = 0x7fffff00u;
    sim_.add_fault(fault);
    tracker_device_info_t info;
    const auto start = Clock::now();
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_CONNECTION_FAILED);
    // The limit lies below the 2900 ms that a command spends at least on a silent device, so a
    // client that sits waiting for the payload fails here.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));  // not the reply time-out
    EXPECT_LT(allocator.largest.load(), static_cast<size_t>(1u << 20));
    // The processing thread sees the same, so the module reconnects; then all is well.
    EXPECT_EQ(tracker_process_data(tracker_), TRACKER_ERROR_CONNECTION_FAILED);
    // The failure sticks to the connection: both the command and the processing call report it,
    // and commands work again only after this call has replaced the connection.
    ASSERT_EQ(tracker_reconnect(tracker_, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
}

// Separates two kinds of bad input. Packets with sound framing but useless content are passed over
// and the command still gets its reply, while bytes without framing end the connection.
TEST_F(TrackerClientConnection, BadPacketsWhileWaitingDoNotDecideTheCommand) {
    sim_.set_model("still-answered");
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    tracker_device_info_t info;
    // Well-framed packets that are no answer, before the reply: an unknown kind, a
    // foreign reply with an error status, a notification that does not decode.
    kv5_sim_writer_t value;
    value.u32(1);
    // The three raw packets are sent before the command is issued, so they lie in the stream ahead
    // of its reply and the command has to read past them.
    sim_.send_raw(kv5_sim_packet('X', 0, 1420, 0, value.bytes));
    // 0x7777 must differ from the id the command waits for. If the two were equal, the error
    // status would rightly decide the command.
    sim_.send_raw(kv5_sim_packet('R', 0x7777, 1420, KV5_SIM_STATUS_STATE_ERROR, {}));
    kv5_sim_writer_t wrong;
    wrong.string("not a u32");
    // Carries a string where this notification expects a number, so it must be dropped before the
    // callback; the count of 0 below depends on that.
    sim_.send_raw(kv5_sim_packet('N', 0, KV5_SIM_NOTIFY_PAUSE_STATE, 0, wrong.bytes));
    ASSERT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.model, "still-answered");
    EXPECT_EQ(received_.notification_count(), 0u);
    // Random bytes cannot be framed: the stream is given up rather than misread.
    kv5_sim_fault_t garbage;
    garbage.kind = KV5_SIM_FAULT_GARBAGE;
    garbage.op = KV5_SIM_OP_DEVICE_INFO;
    sim_.add_fault(garbage);
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(tracker_reconnect(tracker_, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    // A sample that its receiver refuses, before the reply.
    received_.verdict = 0;
    kv5_sim_fault_t refused;
    refused.kind = KV5_SIM_FAULT_STREAM_WITH_TID;
    refused.op = KV5_SIM_OP_DEVICE_INFO;
    sim_.add_fault(refused);
    ASSERT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
    // A count of 1 shows that the sample did reach the receiver and was turned down there, so the
    // command succeeded despite the refusal and not because the sample was skipped.
    EXPECT_EQ(received_.gaze.load(), 1);
}

// A receiver returning 0 is no transport failure. If it were reported as a lost connection, the
// processing side would reconnect for no reason.
TEST_F(TrackerClientConnection, RefusedSamplesDoNotLookLikeALostConnection) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    // Rate 0 leaves only the samples sent by hand, so the counts 2 and 3 awaited below correspond
    // to the send_gaze calls.
    sim_.set_stream_rate(KV5_SIM_STREAM_GAZE, 0);
    ASSERT_EQ(tracker_gaze_start(tracker_), TRACKER_ERROR_NO_ERROR);
    received_.verdict = 0;
    kv5_sim_gaze_t gaze = kv5_sim_default_gaze();
    sim_.send_gaze(gaze);
    sim_.send_gaze(gaze);
    tracker_error_t last = TRACKER_ERROR_NO_ERROR;
    ASSERT_TRUE(pump_until(
        tracker_, [&] { return received_.gaze.load() == 2; }, 5000, &last));
    // Only the connection error is excluded; the test leaves open what else the client may return
    // for a refused sample.
    EXPECT_NE(last, TRACKER_ERROR_CONNECTION_FAILED);
    // And a sample that is accepted again goes through.
    received_.verdict = 1;
    sim_.send_gaze(gaze);
    ASSERT_TRUE(pump_until(
        tracker_, [&] { return received_.gaze.load() == 3; }, 5000, &last));
    EXPECT_EQ(last, TRACKER_ERROR_NO_ERROR);
}

// Follows a dropped connection through its report, the failing command and the recovery, then
// reconnects once more while the connection is healthy.
TEST_F(TrackerClientConnection, LostConnectionIsReportedAndReconnectRestoresIt) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(tracker_connections_are(1));
    sim_.drop_connections();
    tracker_error_t last = TRACKER_ERROR_NO_ERROR;
    // The condition reads last, which pump_until updates through the pointer, so pumping goes on
    // until the client itself reports the loss or the limit is reached.
    EXPECT_TRUE(pump_until(
        tracker_, [&] { return last == TRACKER_ERROR_CONNECTION_FAILED; }, 5000, &last));
    tracker_device_info_t info;
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_CONNECTION_FAILED);

    // Taken before reconnecting, while the offer made by create() is the only one recorded. It is
    // the value that the ids of both later offers must exceed.
    const uint32_t before = sim_.requests(KV5_SIM_OP_PROTOCOL_VERSION).back().transaction_id();
    ASSERT_EQ(tracker_reconnect(tracker_, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    // The second reconnect starts from a working connection and must close it; otherwise the
    // device would count two connections instead of one.
    ASSERT_EQ(tracker_reconnect(tracker_, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(tracker_connections_are(1));
    const std::vector<kv5_sim_request_t> offers = sim_.requests(KV5_SIM_OP_PROTOCOL_VERSION);
    // One offer comes from create() and one from each reconnect. The indexing below needs at least
    // these three entries.
    ASSERT_EQ(offers.size(), 3u);
    // The transaction counter goes on across reconnects.
    EXPECT_GT(offers[1].transaction_id(), before);
    EXPECT_GT(offers[2].transaction_id(), offers[1].transaction_id());
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);
}

// Two handles on the same device have separate connections, and their commands run at the same
// time on two threads without waiting for or disturbing each other's replies.
TEST_F(TrackerClientConnection, TwoClientsOnOneDevice) {
    sim_.set_model("shared");
    tracker_t* second = nullptr;
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(create(&second), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(tracker_connections_are(2));
    tracker_device_info_t a, b;
    std::thread other(
        [&] { EXPECT_EQ(tracker_get_device_info(second, &b), TRACKER_ERROR_NO_ERROR); });
    // Must not stop the test on failure: leaving the function before join() would destroy a
    // joinable std::thread, which terminates the whole process.
    EXPECT_EQ(tracker_get_device_info(tracker_, &a), TRACKER_ERROR_NO_ERROR);
    // b is written by the other thread without a lock, so it may be read only after this join.
    other.join();
    EXPECT_STREQ(a.model, "shared");
    EXPECT_STREQ(b.model, "shared");
}

// Carries data both ways: the test sets result, which the callback returns to the client, and the
// callback leaves its findings in the rest. inner starts as an error so that a callback that did
// not run cannot look like a successful command.
struct CallbackRecord {
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    tracker_error_t inner = TRACKER_ERROR_INTERNAL;
    int calls = 0;
    tracker_device_info_t info;
};

// Uses the half-open client as a module would, with a command, a wait and a processing turn, and
// then returns the verdict on which create() or reconnect depends. The wait's own result is
// ignored, as it may or may not time out.
tracker_error_t on_connected(tracker_t* tracker, void* user) {
    CallbackRecord* record = static_cast<CallbackRecord*>(user);
    ++record->calls;
    // Commands from inside the callback run without the lock the connecting thread holds.
    record->inner = tracker_get_device_info(tracker, &record->info);
    tracker_time_out_info_t info;
    tracker_wait_for_data(tracker, 1000, &info, nullptr);
    EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
    return record->result;
}

// The callback's return value decides the connection: the error it returns becomes the result of
// create(), no tracker is handed out and the new connection is closed.
TEST_F(TrackerClientConnection, ConnectedCallbackIssuesCommandsAndMayRefuse) {
    sim_.set_model("from-callback");
    CallbackRecord record;
    ASSERT_EQ(create(on_connected, &record), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.inner, TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(record.info.model, "from-callback");
    // Outside the callback the thread locks as usual.
    tracker_device_info_t info;
    EXPECT_EQ(tracker_get_device_info(tracker_, &info), TRACKER_ERROR_NO_ERROR);

    CallbackRecord refusing;
    refusing.result = TRACKER_ERROR_BAD_STATE;
    tracker_t* refused = nullptr;
    EXPECT_EQ(create(&refused, on_connected, &refusing), TRACKER_ERROR_BAD_STATE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(tracker_connections_are(1));  // only the first client's

    // Reconnect runs the callback again.
    ASSERT_EQ(tracker_reconnect(tracker_, on_connected, &record), TRACKER_ERROR_NO_ERROR);
    // The same record is passed again, so its counter goes from 1 to 2.
    EXPECT_EQ(record.calls, 2);
}

// Takes the three ways out of a wait in turn: the time running out, a foreign signal, and a
// command from another thread that needs the connection.
TEST_F(TrackerClientConnection, WaitForDataTimesOutWakesOnExtraAndStepsBackForCommands) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    tracker_time_out_info_t info;
    // 7 is neither of the values the call is expected to store, so the check for 1 proves that the
    // field was written.
    info.timed_out = 7;
    // Waits are given in microseconds, so this is 20 ms. Running out of time is a normal result,
    // told by timed_out and not by the return code.
    EXPECT_EQ(tracker_wait_for_data(tracker_, 20000, &info, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(info.timed_out, 1);
    EXPECT_EQ(tracker_wait_for_data(tracker_, 20000, nullptr, nullptr), TRACKER_ERROR_INTERNAL);

    // The signal is built inside this block, so the block must stay in scope until
    // transport_signal_destroy has run.
    alignas(16) unsigned char block[TRANSPORT_SIGNAL_STORAGE_SIZE];
    transport_signal_t* extra = nullptr;
    ASSERT_EQ(transport_signal_create(
                  &extra, block, sizeof(block), [](void*, transport_log_level_t, const char*) {},
                  nullptr),
              TRANSPORT_ERROR_NO_ERROR);
    // Raised before the wait begins: a signal that is already set must end the wait at once. The
    // wait would otherwise last 5 s, well beyond the 2 s limit.
    transport_signal_raise(extra);
    const auto start = Clock::now();
    EXPECT_EQ(
        tracker_wait_for_data(tracker_, 5000000, &info, transport_signal_get_wait_object(extra)),
        TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(info.timed_out, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    transport_signal_destroy(extra);

    // A processing thread loops while a slow command runs: it must block in its waits
    // (the wake-up is taken once), not spin, and the command must get the connection.
    kv5_sim_fault_t slow;
    slow.kind = KV5_SIM_FAULT_LATE_REPLY;
    slow.op = KV5_SIM_OP_DEVICE_INFO;
    // Long enough to span several waits of 100 ms, yet far below the reply time-out, so the
    // command must still succeed.
    slow.delay_ms = 600;
    sim_.add_fault(slow);
    std::atomic<bool> stop{false};
    std::atomic<int> turns{0};
    std::thread processing([&] {
        while (!stop.load()) {
            tracker_time_out_info_t i;
            if (tracker_wait_for_data(tracker_, 100000, &i, nullptr) == TRACKER_ERROR_NO_ERROR) {
                tracker_process_data(tracker_);
            }
            turns.fetch_add(1);
        }
    });
    // 50 ms is half of the loop's wait, so the command is likely to meet a loop that is in the
    // middle of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it hold the lock in a wait
    const int before = turns.load();
    tracker_device_info_t device;
    const auto command_start = Clock::now();
    EXPECT_EQ(tracker_get_device_info(tracker_, &device), TRACKER_ERROR_NO_ERROR);
    const auto command_time = Clock::now() - command_start;
    // A reply after 600 ms and waits of 100 ms make about 6 turns. The limit of 60 leaves room for
    // a slow machine and still catches a spinning loop.
    const int during = turns.load() - before;
    stop = true;
    processing.join();
    EXPECT_LT(command_time, std::chrono::milliseconds(2500));
    // About one turn per 100 ms wait; a spinning loop would make thousands.
    EXPECT_LT(during, 60);
}

// Gaze latency (arrival minus the simulator's stamp, both on the monotonic clock) with the
// processing loop the kv5 module runs, held against the same run's undisturbed stream.
struct Latencies {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> gaze;  // arrival, latency (us)
    // Largest latency of the samples that arrived in [from, to).
    int64_t worst(int64_t from, int64_t to) {
        std::lock_guard<std::mutex> lock(mutex);
        int64_t worst = -1;
        for (const auto& g : gaze)
            if (g.first >= from && g.first < to && g.second > worst) worst = g.second;
        return worst;
    }
    // The pair (-1, -1) stands for no sample yet, so a caller can poll for an arrival time of 0 or
    // more.
    std::pair<int64_t, int64_t> first() {
        std::lock_guard<std::mutex> lock(mutex);
        return gaze.empty() ? std::make_pair(int64_t(-1), int64_t(-1)) : gaze.front();
    }
};

// Measures the stream twice in the same run, first undisturbed and then with commands in between,
// so the limit adapts to the speed of the machine.
TEST_F(TrackerClientConnection, CommandsHoldBackNoStreamDataBeyondTheirOwnExchange) {
    constexpr unsigned long kProcessingWaitUs = 100000;  // the kv5 module's wait
    sim_.set_stream_rate(KV5_SIM_STREAM_GAZE, 250);
    sim_.set_stream_rate(KV5_SIM_STREAM_PRESENCE, 250);
    Latencies latencies;
    tracker_config_t c = config();
    c.user = &latencies;
    // The client takes plain function pointers, so the lambda can capture nothing and reaches the
    // record through user. It returns 1 to accept the sample.
    c.gaze = [](void* user, const tracker_gaze_data_t* d) {
        Latencies* l = static_cast<Latencies*>(user);
        // Read before the mutex is taken, so time spent waiting for the lock is not counted as
        // latency.
        const int64_t now = sif_get_timestamp_us();
        std::lock_guard<std::mutex> lock(l->mutex);
        l->gaze.emplace_back(now, now - d->timestamp);
        return 1;
    };
    c.presence = [](void*, const tracker_presence_data_t*) { return 1; };
    c.notification = [](void*, const tracker_notification_t*) { return 1; };
    void* memory = aligned_alloc(TRACKER_MEMORY_ALIGNMENT, TRACKER_MEMORY_SIZE);
    memory_.push_back(memory);
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &c, nullptr, nullptr, memory, TRACKER_MEMORY_SIZE, nullptr,
                             nullptr),
              TRACKER_ERROR_NO_ERROR);
    trackers_.push_back(tracker);
    std::atomic<bool> stop{false};
    std::thread processing([&] {
        while (!stop.load()) {
            tracker_time_out_info_t info;
            if (tracker_wait_for_data(tracker, kProcessingWaitUs, &info, nullptr) ==
                TRACKER_ERROR_NO_ERROR)
                tracker_process_data(tracker);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop waits with the lock

    // The simulator's first row would go out with the reply; a tracker's first row comes a
    // little later, once the command has let go of the connection.
    kv5_sim_fault_t later;
    later.kind = KV5_SIM_FAULT_LATE_REPLY;
    later.op = KV5_SIM_OP_STREAM;
    later.delay_ms = 10;
    sim_.add_fault(later);
    ASSERT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NO_ERROR);
    // Taken after the start command has returned. A first row that arrived even earlier gives a
    // negative difference, which passes the limit as it should.
    const int64_t started = sif_get_timestamp_us();
    ASSERT_TRUE(eventually([&] { return latencies.first().first >= 0; }));
    // Keeps the start-up phase out of the baseline. The quiet window then lasts about 1 s, and so
    // does the run of ten commands after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t quiet_from = sif_get_timestamp_us();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t busy_from = sif_get_timestamp_us();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Even rounds start the presence stream and odd rounds stop it, so each command changes
        // the state and the last round, i = 9, leaves it stopped.
        EXPECT_EQ(i % 2 == 0 ? tracker_presence_start(tracker) : tracker_presence_stop(tracker),
                  TRACKER_ERROR_NO_ERROR);
    }
    // Longer than one full wait of 100 ms, so samples held back by the last command still arrive
    // inside the busy window.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int64_t busy_to = sif_get_timestamp_us();
    stop = true;
    processing.join();

    const int64_t baseline = latencies.worst(quiet_from, busy_from);
    // A baseline of -1 would mean an empty quiet window, and the limit derived from it would be
    // meaningless.
    ASSERT_GE(baseline, 0);
    // A loop left asleep for the rest of its wait shows as a latency of most of it.
    const int64_t bound = baseline + static_cast<int64_t>(kProcessingWaitUs) / 2;
    const std::pair<int64_t, int64_t> first = latencies.first();
    EXPECT_LT(first.second, bound) << "baseline " << baseline;
    EXPECT_LT(first.first - started, bound) << "baseline " << baseline;
    EXPECT_LT(latencies.worst(busy_from, busy_to), bound) << "baseline " << baseline;
}

// Destroying must succeed without a peer, since the client can no longer exchange anything with
// the stopped simulator.
TEST_F(TrackerClientConnection, DestroyAfterTheConnectionWasLost) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    sim_.stop();
    tracker_error_t last = TRACKER_ERROR_NO_ERROR;
    // Pumps until the client has noticed the loss, so that tracker_destroy is tried on a
    // connection already known to have failed.
    EXPECT_TRUE(pump_until(
        tracker_, [&] { return last == TRACKER_ERROR_CONNECTION_FAILED; }, 5000, &last));
    EXPECT_EQ(tracker_destroy(tracker_), TRACKER_ERROR_NO_ERROR);
    // The tracker has been destroyed by the test itself, so its entry is cleared and the handle
    // cannot be used a second time.
    trackers_[0] = nullptr;
}

}  // namespace
}  // namespace tracker_client_test

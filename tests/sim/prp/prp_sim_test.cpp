// The simulator over real sockets: handshakes and CONNECT pairing, answers, pushes,
// injected faults, restart, and the executable's control channel. The peer is the
// project's transport client with src/prp's codec.
#include "prp_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "prp_sim_test_util.h"
#include "prp_test_generated.h"

using namespace zelvo_sim_prp;
using prp_sim_test::new_message;
using prp_sim_test::Peer;

namespace {

// An upper bound in milliseconds, not a pause: the waits below return as soon as what they wait
// for has happened, so a passing test rarely comes near it. Timeouts meant to expire, or to show
// that an answer is quick, use their own smaller numbers.
constexpr int kWaitMs = 5000;

// src/prp's reader on a frame collected by hand.
void expect_frame_reads(const std::vector<uint8_t>& frame, uint32_t id, uint32_t kind) {
    // The context is built inside this array rather than on the heap, so the array has to be
    // aligned for it and outlive it; prp_destroy() runs before the function returns. A failed
    // ASSERT in this helper ends the helper alone, not the test that called it.
    alignas(8) uint8_t memory[PRP_CONTEXT_STORAGE_SIZE];
    prp_t* ctx = nullptr;
    ASSERT_EQ(prp_create(&ctx, memory, sizeof memory, nullptr, nullptr), PRP_ERROR_NO_ERROR);
    auto m = new_message();
    EXPECT_EQ(prp_deserialize(ctx, frame.data(), frame.size(), m.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(m->transaction_id, id);
    EXPECT_EQ((uint32_t)m->kind, kind);
    prp_destroy(ctx);
}

// Gives each test its own simulator and a peer whose two connections are open but not yet paired.
// Tests call pair() themselves, which leaves room to configure the simulator first or to try
// connects that are refused. The first connect uses transaction id 1, so the first exchange after
// pair() carries 2.
class PrpSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start("simtest"));
        ASSERT_TRUE(peer.open(sim.url()));
    }
    // Opens and pairs the peer; the connect answer stays in `answer`.
    void pair() {
        // A return of 0 means only that an answer was read. Whether the simulator accepted the
        // pairing is in the status checked below, because a refused connect is also answered with
        // a command response.
        ASSERT_EQ(peer.connect(answer.get()), 0);
        ASSERT_EQ(answer->kind, PRP_MESSAGE_COMMAND_RESPONSE);
        ASSERT_EQ(answer->body.command_response.status, 0u);
    }
    // Leaves the transaction id unset: exchange() writes the next one into the message it is
    // given. A test that calls send() directly has to fill it in first, usually from peer.next_id.
    std::unique_ptr<prp_message_t> command(uint32_t member) {
        auto m = new_message();
        m->kind = PRP_MESSAGE_COMMAND_REQUEST;
        m->body.command_request.command = static_cast<prp_request_enum_t>(member);
        return m;
    }
    // Start and stop requests have the same payload, a single stream, so one builder serves both
    // and the member tells them apart.
    std::unique_ptr<prp_message_t> subscription(uint32_t member, prp_stream_enum_t stream) {
        auto m = command(member);
        m->body.command_request.request.stream = stream;
        return m;
    }
    std::unique_ptr<prp_message_t> get_property(prp_property_enum_t p) {
        auto m = new_message();
        m->kind = PRP_MESSAGE_GET_PROPERTY;
        m->body.property_id = p;
        return m;
    }

    // Members are destroyed in reverse order, so the peer closes its connections before the
    // simulator that serves them goes away.
    DeviceSim sim;
    Peer peer;
    std::unique_ptr<prp_message_t> answer = new_message();
};

TEST_F(PrpSim, ConnectPairsTheNamedSubscriptionConnectionAndAnswersDeviceInformation) {
    // Set before pair() because device information travels in the connect answer; a later change
    // would not show in the answer examined here.
    sim.set_device_info(1, "model X");
    pair();
    const prp_connect_response_t& c = answer->body.command_response.response.connect;
    EXPECT_EQ(answer->body.command_response.command, PRP_REQUEST_CONNECT);
    EXPECT_STREQ(c.device_info[0], "PRPSIM-simtest");
    EXPECT_STREQ(c.device_info[1], "model X");
    EXPECT_STREQ(c.device_info[3], "1.0.0");
    EXPECT_EQ(c.streams.count, 13u);
    EXPECT_EQ(c.streams.values[12], 13);
    EXPECT_TRUE(sim.wait_for_paired_sessions(1, kWaitMs));

    Request r;
    // Finds the logged connect by kind and member and copies it out. Its client_id is the
    // server-side id of the subscription connection, which is how a request on one socket names
    // the other; session is the id of the command connection it arrived on.
    ASSERT_TRUE(
        sim.wait_for_request(PRP_MESSAGE_COMMAND_REQUEST, PRP_REQUEST_CONNECT, kWaitMs, &r));
    EXPECT_EQ(r.client_id, peer.subscription.server_side_id());
    EXPECT_EQ(r.transaction_id, 1u);
    EXPECT_EQ(r.session, peer.command.server_side_id());
    ServiceStats s = sim.stats();
    // The peer's two sockets count as two connections but make up one paired session.
    EXPECT_EQ(s.connections, 2);
    EXPECT_EQ(s.paired_sessions, 1);
    EXPECT_EQ(s.connects, 1);
}

TEST_F(PrpSim, ConnectNamingNoSubscriptionConnectionIsRefused) {
    // The command connection's own id and an id no one holds both name no subscription.
    for (int id : {peer.command.server_side_id(), 31, -1}) {
        // The second argument replaces the subscription id that the peer would normally name. The
        // exchange itself still succeeds, and the refusal shows only in the answer's status.
        ASSERT_EQ(peer.connect(answer.get(), id), 0);
        ASSERT_EQ(answer->kind, PRP_MESSAGE_COMMAND_RESPONSE);
        EXPECT_EQ(answer->body.command_response.status, kUnpairedConnectStatus) << id;
    }
    EXPECT_EQ(sim.stats().paired_sessions, 0);
    // Pairing on the same connections still works, so three refusals in a row neither closed the
    // command connection nor used up the subscription connection.
    pair();
}

TEST_F(PrpSim, GetPropertyAnswersFromTheStoreAndSetPropertyNotifies) {
    pair();
    prp_display_area_t area = {{-1, 2, 3}, {4, 5, 6}, {7, 8, 9.5f}};
    sim.set_display_area(area);
    auto get = get_property(PRP_PROPERTY_DISPLAY_AREA);
    ASSERT_EQ(peer.exchange(get.get(), answer.get()), 0);
    ASSERT_EQ(answer->kind, PRP_MESSAGE_GET_PROPERTY_RESPONSE);
    // The connect took id 1, so this first request after it is 2 and the answer has to repeat it.
    EXPECT_EQ(answer->transaction_id, 2u);
    EXPECT_EQ(answer->body.get_property_response.status, 0u);
    EXPECT_EQ(answer->body.get_property_response.property.id, PRP_PROPERTY_DISPLAY_AREA);
    EXPECT_EQ(
        memcmp(&answer->body.get_property_response.property.value.display_area, &area, sizeof area),
        0);

    // One set request has two effects on two connections: a status answer on the command
    // connection, then a notification with the new value on the subscription connection. The store
    // is read in between to show that the value was kept.
    auto set = new_message();
    set->kind = PRP_MESSAGE_SET_PROPERTY;
    set->body.property.id = PRP_PROPERTY_DEVICE_PAUSED;
    set->body.property.value.flag = true;
    ASSERT_EQ(peer.exchange(set.get(), answer.get()), 0);
    ASSERT_EQ(answer->kind, PRP_MESSAGE_PROPERTY_STATUS);
    EXPECT_EQ(answer->body.property_status.status, 0u);
    EXPECT_EQ(answer->body.property_status.property, PRP_PROPERTY_DEVICE_PAUSED);
    EXPECT_TRUE(sim.property(PRP_PROPERTY_DEVICE_PAUSED).value.flag);

    auto note = new_message();
    ASSERT_EQ(peer.subscription.receive(note.get(), kWaitMs), 0);
    ASSERT_EQ(note->kind, PRP_MESSAGE_PROPERTY_NOTIFICATION);
    EXPECT_EQ(note->body.property.id, PRP_PROPERTY_DEVICE_PAUSED);
    EXPECT_TRUE(note->body.property.value.flag);
}

TEST_F(PrpSim, StartedStreamReceivesPushedAndPeriodicSamples) {
    pair();
    auto start = subscription(PRP_REQUEST_SUBSCRIPTION_START, PRP_STREAM_GAZE_POINT);
    ASSERT_EQ(peer.exchange(start.get(), answer.get()), 0);
    ASSERT_EQ(answer->kind, PRP_MESSAGE_COMMAND_RESPONSE);
    EXPECT_EQ(answer->body.command_response.status, 0u);
    EXPECT_EQ(answer->body.command_response.command, PRP_REQUEST_SUBSCRIPTION_START);
    EXPECT_EQ(answer->body.command_response.response.stream, PRP_STREAM_GAZE_POINT);
    EXPECT_TRUE(sim.stream_active(PRP_STREAM_GAZE_POINT));

    prp_stream_message_t s;
    // Clears the whole message before one sample member is filled, so no indeterminate bytes are
    // handed to the simulator along with it.
    memset(&s, 0, sizeof s);
    s.stream = PRP_STREAM_GAZE_POINT;
    s.sample.gaze_point = {123456789012LL, true, 0.5f, -0.25f};
    // push_sample() returns how many sessions the sample was sent to: one here, since the stream
    // was started, and zero for the presence sample below.
    EXPECT_EQ(sim.push_sample(s), 1);
    // Not started: nobody gets it.
    prp_stream_message_t p;
    memset(&p, 0, sizeof p);
    p.stream = PRP_STREAM_PRESENCE;
    EXPECT_EQ(sim.push_sample(p), 0);

    auto m = new_message();
    ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
    ASSERT_EQ(m->kind, PRP_MESSAGE_STREAM);
    ASSERT_EQ(m->body.stream.stream, PRP_STREAM_GAZE_POINT);
    // The timestamp is larger than 32 bits can hold (the limit is 4294967295), so a reader or
    // writer that cut it to 32 bits would fail here.
    EXPECT_EQ(m->body.stream.sample.gaze_point.timestamp, 123456789012LL);
    EXPECT_TRUE(m->body.stream.sample.gaze_point.valid);
    EXPECT_EQ(m->body.stream.sample.gaze_point.x, 0.5f);
    EXPECT_EQ(m->body.stream.sample.gaze_point.y, -0.25f);

    // The hand-pushed sample has to be read before the rate is set, or it would turn up in the
    // loop below with other coordinates. The offset lifts the periodic timestamps above
    // 1000000000, which shows that they come from the adjusted device clock.
    sim.set_device_time_offset(1000000000);
    sim.set_stream_rate(PRP_STREAM_GAZE_POINT, 500);
    int64_t previous = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
        ASSERT_EQ(m->body.stream.stream, PRP_STREAM_GAZE_POINT);
        const prp_stream_gaze_point_t& g = m->body.stream.sample.gaze_point;
        EXPECT_GT(g.timestamp, 1000000000);
        // Timestamps must grow strictly from sample to sample; two samples with the same time
        // would fail. The coordinates checked below come from the simulator's default template, as
        // this test sets none.
        EXPECT_GT(g.timestamp, previous);
        previous = g.timestamp;
        EXPECT_EQ(g.x, 0.25f);
        EXPECT_EQ(g.y, 0.75f);
    }
    auto stop = subscription(PRP_REQUEST_SUBSCRIPTION_STOP, PRP_STREAM_GAZE_POINT);
    ASSERT_EQ(peer.exchange(stop.get(), answer.get()), 0);
    EXPECT_EQ(answer->body.command_response.status, 0u);
    EXPECT_FALSE(sim.stream_active(PRP_STREAM_GAZE_POINT));
    prp_stream_message_t last;
    ASSERT_TRUE(sim.last_sample(PRP_STREAM_GAZE_POINT, &last));
    // One pushed sample plus the five read in the loop make six. The comparison is a lower bound
    // because periodic samples may go on being sent until the stop request is handled.
    EXPECT_GE(sim.sample_count(PRP_STREAM_GAZE_POINT), 6u);
}

}  // namespace

namespace {

// One injected fault and what the peer sees on its command connection.
TEST_F(PrpSim, InjectedFaultsShapeTheAnswer) {
    // All blocks share this one session. Each adds a single fault, lets one request use it up and
    // reads everything that request caused, so that the next block starts with no fault waiting
    // and no bytes left on the command connection.
    pair();
    auto get = [&] { return get_property(PRP_PROPERTY_CALIBRATION_ID); };

    {  // Status override, on any status value.
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.member = PRP_PROPERTY_CALIBRATION_ID;
        f.status = 6;
        sim.add_fault(f);
        auto q = get();
        ASSERT_EQ(peer.exchange(q.get(), answer.get()), 0);
        EXPECT_EQ(answer->kind, PRP_MESSAGE_GET_PROPERTY_RESPONSE);
        EXPECT_EQ(answer->body.get_property_response.status, 6u);
        // The fault is spent by the one request it matched; if it stayed, it would also change the
        // answers in the blocks below.
        EXPECT_EQ(sim.pending_faults(), 0u);
    }
    {  // No answer: the next request's answer is the first thing that arrives.
        Fault f;
        f.action = FaultAction::kNoAnswer;
        // The member is left at its default, which matches whatever property the get request
        // names.
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        sim.add_fault(f);
        auto q = get();
        // Sent without exchange(), which would wait for an answer that never comes. The id is
        // therefore taken from the peer's counter by hand, so that the next exchange() uses a
        // different one.
        q->transaction_id = peer.next_id++;
        ASSERT_TRUE(peer.command.send(*q));
        auto q2 = get();
        ASSERT_EQ(peer.exchange(q2.get(), answer.get()), 0);
        EXPECT_EQ(answer->transaction_id, q2->transaction_id);
    }
    {  // Delay.
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.delay_ms = 150;
        sim.add_fault(f);
        auto q = get();
        // The clock is read before the request goes out, so the measured time covers the whole
        // delay and cannot come out shorter than the 150 ms asked for.
        const int64_t t0 = prp_sim_test::now_ms();
        ASSERT_EQ(peer.exchange(q.get(), answer.get()), 0);
        EXPECT_GE(prp_sim_test::now_ms() - t0, 150);
        EXPECT_EQ(answer->transaction_id, q->transaction_id);
        EXPECT_EQ(answer->body.get_property_response.property.value.number, 1u);
    }
    {  // Split answer: the first bytes, a pause, the rest; together one frame.
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.action = FaultAction::kSplit;
        // Ten bytes end inside the 12-byte frame header, so even the header arrives in two pieces.
        // The test reads 10 bytes, then the 2 that complete the header after the pause, then the
        // body.
        f.split_at = 10;
        f.delay_ms = 100;
        sim.add_fault(f);
        auto q = get();
        q->transaction_id = peer.next_id++;
        const int64_t t0 = prp_sim_test::now_ms();
        ASSERT_TRUE(peer.command.send(*q));
        std::vector<uint8_t> frame, more;
        ASSERT_TRUE(peer.command.receive_raw(&frame, 10, kWaitMs));
        ASSERT_TRUE(peer.command.receive_raw(&more, 2, kWaitMs));
        EXPECT_GE(prp_sim_test::now_ms() - t0, 100);
        frame.insert(frame.end(), more.begin(), more.end());
        // The body length is little-endian in bytes 4 to 7 of the header: 0x34, 0x02, 0, 0 gives
        // 0x0234, or 564. The top byte is cast before its shift because a value of 0x80 or more,
        // shifted by 24 as an int, would run into the sign bit.
        const uint32_t n = frame[4] | frame[5] << 8 | frame[6] << 16 | (uint32_t)frame[7] << 24;
        // Bounds the length before it is used as a read size, so a wrong header fails at once
        // instead of making the next read wait for bytes that will not come.
        ASSERT_LT(n, 4096u);
        ASSERT_TRUE(peer.command.receive_raw(&more, n, kWaitMs));
        frame.insert(frame.end(), more.begin(), more.end());
        expect_frame_reads(frame, q->transaction_id, PRP_MESSAGE_GET_PROPERTY_RESPONSE);
    }
    {  // Another transaction id first, in the same write.
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.action = FaultAction::kOtherIdFirst;
        sim.add_fault(f);
        auto q = get();
        ASSERT_EQ(peer.exchange(q.get(), answer.get()), 0);
        // exchange() hands back the first message that arrives, whatever its id. For a request
        // with id 8 that is the extra answer with 1008; the real one follows and has to be read
        // too, or the next block would receive it.
        EXPECT_EQ(answer->transaction_id, q->transaction_id + 1000);
        ASSERT_EQ(peer.command.receive(answer.get(), kWaitMs), 0);
        EXPECT_EQ(answer->transaction_id, q->transaction_id);
    }
    {  // Late answer: held back, sent in front of the next one.
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.action = FaultAction::kLate;
        sim.add_fault(f);
        auto q = get();
        q->transaction_id = peer.next_id++;
        // Counted before the request is sent, so the wait below cannot miss it. Once the log has
        // grown by one, the simulator has seen the first request and its answer is the one being
        // held back.
        const size_t before = sim.request_count();
        ASSERT_TRUE(peer.command.send(*q));
        ASSERT_TRUE(sim.wait_for_requests(before + 1, kWaitMs));
        auto q2 = get();
        ASSERT_EQ(peer.exchange(q2.get(), answer.get()), 0);
        // The second request's exchange returns the first request's answer, and its own answer
        // comes behind it. Both are read here to leave the connection empty.
        EXPECT_EQ(answer->transaction_id, q->transaction_id);
        ASSERT_EQ(peer.command.receive(answer.get(), kWaitMs), 0);
        EXPECT_EQ(answer->transaction_id, q2->transaction_id);
    }
    {  // Right id, wrong kind.
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.action = FaultAction::kWrongKind;
        f.wrong_kind = PRP_MESSAGE_PROPERTY_STATUS;
        sim.add_fault(f);
        auto q = get();
        ASSERT_EQ(peer.exchange(q.get(), answer.get()), 0);
        EXPECT_EQ(answer->transaction_id, q->transaction_id);
        EXPECT_EQ(answer->kind, PRP_MESSAGE_PROPERTY_STATUS);
    }
    {  // Right id and kind, a custom-command answer to a calibration retrieve.
        Fault f;
        // The kind is left at its default, which has to match a command request for this fault to
        // apply. The three bytes below become the payload of the custom-command answer.
        f.member = PRP_REQUEST_CALIBRATION_RETRIEVE;
        f.action = FaultAction::kWrongMember;
        f.wrong_member = PRP_REQUEST_CUSTOM_COMMAND;
        f.wrong_member_bytes = {5, 6, 7};
        sim.add_fault(f);
        auto q = command(PRP_REQUEST_CALIBRATION_RETRIEVE);
        ASSERT_EQ(peer.exchange(q.get(), answer.get()), 0);
        ASSERT_EQ(answer->kind, PRP_MESSAGE_COMMAND_RESPONSE);
        EXPECT_EQ(answer->body.command_response.command, PRP_REQUEST_CUSTOM_COMMAND);
        EXPECT_EQ(answer->body.command_response.response.custom_command.size, 3u);
    }
    {  // Raw bytes in place of the answer.
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.action = FaultAction::kRaw;
        // Five bytes are fewer than a frame header, so the message reader could not return them;
        // they are read raw, and exactly as many as were sent.
        f.raw = {1, 2, 3, 4, 5};
        sim.add_fault(f);
        auto q = get();
        q->transaction_id = peer.next_id++;
        ASSERT_TRUE(peer.command.send(*q));
        std::vector<uint8_t> raw;
        ASSERT_TRUE(peer.command.receive_raw(&raw, 5, kWaitMs));
        EXPECT_EQ(raw, f.raw);
    }
    {  // A dropped command connection.
        // Comes last because it ends the session the other blocks depend on. After the close the
        // simulator counts no session at all.
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.action = FaultAction::kDropCommand;
        sim.add_fault(f);
        auto q = get();
        q->transaction_id = peer.next_id++;
        ASSERT_TRUE(peer.command.send(*q));
        EXPECT_TRUE(peer.command.wait_closed(kWaitMs));
        EXPECT_EQ(sim.stats().sessions, 0);
    }
}

}  // namespace

namespace {

TEST_F(PrpSim, DroppingBothConnectionsAndRestartingUnderTheSameName) {
    pair();
    {
        Fault f;
        f.kind = PRP_MESSAGE_GET_PROPERTY;
        f.action = FaultAction::kDropBoth;
        sim.add_fault(f);
        auto q = get_property(PRP_PROPERTY_DEVICE_PAUSED);
        q->transaction_id = peer.next_id++;
        ASSERT_TRUE(peer.command.send(*q));
        EXPECT_TRUE(peer.command.wait_closed(kWaitMs));
        EXPECT_TRUE(peer.subscription.wait_closed(kWaitMs));
    }
    // A fresh pair of connections is served as before.
    ASSERT_TRUE(peer.open(sim.url()));
    // Connections opened after a drop are new to the simulator, so they have to be paired again
    // before they count as a session.
    pair();
    {
        Fault f;
        // Matches a request of whatever kind comes first, here the get below. The delay is the
        // time the service stays away before it listens again.
        f.match_any_kind = true;
        f.action = FaultAction::kRestartService;
        f.delay_ms = 50;
        sim.add_fault(f);
        auto q = get_property(PRP_PROPERTY_DEVICE_PAUSED);
        q->transaction_id = peer.next_id++;
        ASSERT_TRUE(peer.command.send(*q));
        EXPECT_TRUE(peer.command.wait_closed(kWaitMs));
        EXPECT_TRUE(peer.subscription.wait_closed(kWaitMs));
    }
    // Back under the same name once the pause is over.
    bool reopened = false;
    // While the service is away, open() fails, so it is tried again until it succeeds or the time
    // is up. A single attempt would depend on whether the 50 ms pause had already ended.
    for (int64_t deadline = prp_sim_test::now_ms() + kWaitMs;
         !reopened && prp_sim_test::now_ms() < deadline;)
        reopened = peer.open(sim.url());
    ASSERT_TRUE(reopened);
    pair();
    // Unlike the fault above, a direct restart() needs no retry loop: once it has returned, the
    // service can be opened again at once.
    sim.restart();
    EXPECT_TRUE(peer.command.wait_closed(kWaitMs));
    ASSERT_TRUE(peer.open(sim.url()));
    pair();
    // State outlives the restarts; sessions do not.
    EXPECT_EQ(sim.stats().connects, 4);
    // The four connects are the first pair(), the one after both connections were dropped, the one
    // after the restart fault and the one after restart(). Only the last still has a session.
    EXPECT_EQ(sim.stats().sessions, 1);
}

TEST_F(PrpSim, SubscriptionsAreCheckedAndBelongToTheirSession) {
    pair();
    Peer second;
    ASSERT_TRUE(second.open(sim.url()));
    auto second_answer = new_message();
    ASSERT_EQ(second.connect(second_answer.get()), 0);
    ASSERT_EQ(second_answer->body.command_response.status, 0u);
    // A subscription connection already paired cannot be named again.
    ASSERT_EQ(second.connect(second_answer.get(), peer.subscription.server_side_id()), 0);
    // The refusal does not undo the pairing that the second peer already has: a sample sent to all
    // sessions still reaches it further down.
    EXPECT_EQ(second_answer->body.command_response.status, kUnpairedConnectStatus);

    auto start = subscription(PRP_REQUEST_SUBSCRIPTION_START, PRP_STREAM_PRESENCE);
    ASSERT_EQ(peer.exchange(start.get(), answer.get()), 0);
    EXPECT_EQ(answer->body.command_response.status, 0u);
    // The same message object is sent twice; exchange() gives it a new id each time, so the
    // simulator sees a separate second start and not a repeated transaction.
    ASSERT_EQ(peer.exchange(start.get(), answer.get()), 0);
    EXPECT_EQ(answer->body.command_response.status, 4u);  // already started
    auto stop = subscription(PRP_REQUEST_SUBSCRIPTION_STOP, PRP_STREAM_HEADPOSE);
    ASSERT_EQ(peer.exchange(stop.get(), answer.get()), 0);
    EXPECT_EQ(answer->body.command_response.status, 5u);  // never started

    prp_stream_message_t p = sim.stream_template(PRP_STREAM_PRESENCE);
    p.sample.presence.timestamp = 42;
    EXPECT_EQ(sim.push_sample(p), 1);  // only the session that started it
    // The last argument turns off the check that a session has started the stream, so the second
    // peer gets the sample as well. With the default, only the first peer is counted.
    EXPECT_EQ(sim.push_sample(p, kAllSessions, false), 2);
    auto m = new_message();
    ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
    EXPECT_EQ(m->body.stream.sample.presence.presence, 2u);
    EXPECT_EQ(m->body.stream.sample.presence.timestamp, 42);
    ASSERT_EQ(second.subscription.receive(m.get(), kWaitMs), 0);
    EXPECT_EQ(m->body.stream.stream, PRP_STREAM_PRESENCE);

    // Notifications go to every paired session, unless they must be started.
    prp_property_t id = sim.property(PRP_PROPERTY_CALIBRATION_ID);
    // Changes a local copy of the property that is then pushed as a notification. Both peers count
    // at first; once a start is required, only the second peer, which sends one, still does.
    id.value.number = 77;
    EXPECT_EQ(sim.push_notification(id), 2);
    sim.set_require_notification_start(true);
    auto nstart = command(PRP_REQUEST_NOTIFICATION_START);
    nstart->body.command_request.request.property = PRP_PROPERTY_CALIBRATION_ID;
    ASSERT_EQ(second.exchange(nstart.get(), second_answer.get()), 0);
    EXPECT_EQ(second_answer->body.command_response.response.property, PRP_PROPERTY_CALIBRATION_ID);
    EXPECT_TRUE(sim.notification_active(PRP_PROPERTY_CALIBRATION_ID));
    EXPECT_EQ(sim.push_notification(id), 1);

    // A session that goes away takes its subscriptions along.
    peer.command.close();
    // Closing the command connection is enough to end the session, but the simulator notices it
    // some time later, so the test waits for the stream to become inactive. The second peer never
    // started it and does not keep it active.
    EXPECT_TRUE(sim.wait_for_stream(PRP_STREAM_PRESENCE, false, kWaitMs));
}

TEST_F(PrpSim, CalibrationTimeSyncImagesAndCustomCommands) {
    pair();
    // Sends one command and checks that it succeeded and that the answer names the same command.
    // Each call overwrites answer, so references into it, such as got and img below, have to be
    // examined before the next call.
    auto run = [&](std::unique_ptr<prp_message_t> q) {
        EXPECT_EQ(peer.exchange(q.get(), answer.get()), 0);
        EXPECT_EQ(answer->kind, PRP_MESSAGE_COMMAND_RESPONSE);
        EXPECT_EQ(answer->body.command_response.status, 0u);
        EXPECT_EQ(answer->body.command_response.command, q->body.command_request.command);
    };
    auto start = command(PRP_REQUEST_CALIBRATION_START);
    start->body.command_request.request.eye_selection = 3;
    run(std::move(start));
    EXPECT_TRUE(sim.property(PRP_PROPERTY_CALIBRATION_ACTIVE).value.flag);
    auto collect = command(PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D);
    collect->body.command_request.request.point_2d = {0.5f, 0.25f};
    run(std::move(collect));
    run(command(PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY));
    // A copy of the calibration state at this moment; later commands do not change it, so the test
    // asks again after the apply. Computing has not reset the started flag or the collected
    // points.
    Calibration c = sim.calibration();
    EXPECT_TRUE(c.started);
    EXPECT_EQ(c.eye_selection, 3u);
    ASSERT_EQ(c.points_2d.size(), 1u);
    EXPECT_EQ(c.points_2d[0].y, 0.25f);
    EXPECT_EQ(c.computes, 1);

    // The request only points at these bytes and does not own them, so they must stay valid until
    // the exchange has written the frame. The same array serves the custom commands further down.
    static const uint8_t kBlob[] = {4, 3, 2, 1};
    auto apply = command(PRP_REQUEST_CALIBRATION_APPLY);
    apply->body.command_request.request.calibration_data = {kBlob, sizeof kBlob};
    run(std::move(apply));
    EXPECT_EQ(sim.calibration().applied_data, std::vector<uint8_t>(kBlob, kBlob + 4));
    run(command(PRP_REQUEST_CALIBRATION_RETRIEVE));
    // Retrieve returns what was applied last, so the four bytes sent with the apply request come
    // back unchanged.
    const prp_bytes_t& got = answer->body.command_response.response.calibration_data;
    ASSERT_EQ(got.size, 4u);
    EXPECT_EQ(memcmp(got.data, kBlob, 4), 0);

    // Sets the clock to a fixed value. The exact comparison below would fail if device time ran on
    // between this call and the answer.
    sim.set_device_time(987654321);
    run(command(PRP_REQUEST_TIMESYNC));
    EXPECT_EQ(answer->body.command_response.response.device_time, 987654321);

    // The second image has no bytes, which must not make it disappear from the answer. Its name is
    // twelve characters long, so the reader's limit shortens it.
    sim.set_diagnostic_images({{{1, 2, 3}, "left"}, {{}, "right-camera"}});
    run(command(PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE));
    const prp_diagnostic_images_t& img = answer->body.command_response.response.diagnostic_images;
    ASSERT_EQ(img.count, 2u);
    EXPECT_STREQ(img.images[0].name, "left");
    EXPECT_EQ(img.images[0].size, 3u);
    EXPECT_STREQ(img.images[1].name, "right-cam");  // the reader keeps nine characters

    sim.set_custom_command_answer(9, {7, 7});
    for (uint32_t id : {9u, 10u}) {
        auto custom = command(PRP_REQUEST_CUSTOM_COMMAND);
        // Sends only the first two bytes of the blob, 4 and 3. Identifier 9 has a configured
        // answer of the same length, so the first byte decides: 7 for the configured answer, 4 for
        // the echo under identifier 10.
        custom->body.command_request.request.custom_command = {id, kBlob, 2};
        run(std::move(custom));
        const prp_custom_command_response_t& r =
            answer->body.command_response.response.custom_command;
        EXPECT_EQ(r.identifier, id);
        ASSERT_EQ(r.size, 2u);
        EXPECT_EQ(r.data[0], id == 9 ? 7 : 4);  // configured answer, else the echo
    }

    auto e = new_message();
    e->kind = PRP_MESSAGE_ENUMERATE_PROPERTY;
    e->body.property_id = PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    ASSERT_EQ(peer.exchange(e.get(), answer.get()), 0);
    ASSERT_EQ(answer->kind, PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE);
    ASSERT_EQ(answer->body.enumerate_property_response.count, 3u);
    EXPECT_EQ(answer->body.enumerate_property_response.entries[2].value.real, 90.0f);

    // Every request is in the log, in order, with its payload.
    std::vector<Request> log = sim.requests();
    ASSERT_GE(log.size(), 10u);
    // Entry 0 is the connect from pair(), so calibration start is entry 1, followed by collect,
    // compute and, at entry 4, the apply with its four bytes.
    EXPECT_EQ(log[1].member, (uint32_t)PRP_REQUEST_CALIBRATION_START);
    EXPECT_EQ(log[1].eye_selection, 3u);
    EXPECT_EQ(log[4].data, std::vector<uint8_t>(kBlob, kBlob + 4));
}

}  // namespace

namespace {

// A peer that does not read its subscription connection costs samples, never answers.
TEST_F(PrpSim, PeriodicSamplesToAPeerThatDoesNotReadAreDroppedNotQueued) {
    pair();
    auto start = subscription(PRP_REQUEST_SUBSCRIPTION_START, PRP_STREAM_WEARABLE);
    ASSERT_EQ(peer.exchange(start.get(), answer.get()), 0);
    sim.set_stream_rate(PRP_STREAM_WEARABLE, 10000);
    // Longer than kWaitMs because samples are dropped only after the socket to the silent peer has
    // filled up, and how long that takes depends on its buffer size.
    const int64_t deadline = prp_sim_test::now_ms() + 20000;
    while (sim.stats().samples_dropped == 0 && prp_sim_test::now_ms() < deadline) {
        // The log never reaches SIZE_MAX requests, so this call always runs into its 5 ms timeout
        // and serves as a sleep.
        sim.wait_for_requests(SIZE_MAX, 5);  // a bounded nap between looks
    }
    ASSERT_GT(sim.stats().samples_dropped, 0u);
    auto get = get_property(PRP_PROPERTY_CALIBRATION_ID);
    // The shorter limit is part of the check: an answer that had to wait behind the blocked
    // subscription connection would not arrive in time.
    ASSERT_EQ(peer.exchange(get.get(), answer.get(), 1500), 0);
    EXPECT_EQ(answer->transaction_id, get->transaction_id);
    // Stops new samples before the test begins to read, so that reading does not free space for
    // more of them.
    sim.set_stream_rate(PRP_STREAM_WEARABLE, 0);
    // What did arrive is whole: the first sample reads.
    auto m = new_message();
    ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
    EXPECT_EQ(m->body.stream.stream, PRP_STREAM_WEARABLE);
    EXPECT_EQ(m->body.stream.sample.wearable.first_eye.value_3, 3.5f);
}

TEST_F(PrpSim, ServiceListensWhereEnumerationLooks) {
    // A listening abstract socket "@ZELVOPRP-<name>" in the kernel's table.
    FILE* f = fopen("/proc/net/unix", "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        // The newline in the search text keeps a longer name, such as simtest2, from matching. The
        // second condition looks at the flags column, where this value marks a listening socket; a
        // merely connected one under the same name does not count.
        if (l.find("@ZELVOPRP-simtest\n") != std::string::npos &&
            l.find(" 00010000 ") != std::string::npos)
            found = true;
    }
    fclose(f);
    EXPECT_TRUE(found);
    // A second service cannot take the same name; another name is fine.
    DeviceSim same, other;
    // The fixture's simulator still holds this name, so start() has to report failure instead of
    // taking the name over.
    EXPECT_FALSE(same.start("simtest"));
    EXPECT_TRUE(other.start("simtest2"));
}

}  // namespace

namespace {

// The executable, driven through its control socket, serving a peer.
class PrpDeviceSimProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a string literal, because mkdtemp() replaces the X characters
        // in place. A directory of its own for each test keeps control sockets of parallel runs
        // apart.
        char dir[] = "/tmp/prp_device_sim_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        control_ = dir_ + "/control";
    }
    void TearDown() override {
        // The guard matters: pid_ is -1 when no child is running, and kill() with -1 would signal
        // every process the user may signal. The waitpid() after it reaps the child so that no
        // zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        // The socket file has to go first, since rmdir() removes only an empty directory. Either
        // call may fail when there is nothing left to remove, which is harmless here.
        unlink(control_.c_str());
        rmdir(dir_.c_str());
    }
    // Starts the executable and waits for its ready line.
    std::string launch(const std::vector<std::string>& extra) {
        int fds[2];
        if (pipe(fds) != 0) return "";
        // The arguments are put together before fork(), and extra ones go at the end. Name and
        // control path are always present, so a test of missing arguments has to start the
        // executable itself.
        std::vector<std::string> args = {ZELVO_PRP_DEVICE_SIM, "--name", "proc", "--control",
                                         control_};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            // Makes the write end of the pipe the child's standard output, so the ready line
            // reaches the parent.
            dup2(fds[1], 1);
            ::close(fds[0]);
            std::vector<char*> argv;
            // The pointers refer to the strings inside args, which must not change any more before
            // execv(). The array ends with a null pointer, as execv() requires.
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv() fails. _exit() leaves at once, so the copied test process
            // neither runs exit handlers nor flushes the parent's buffered output a second time.
            _exit(127);
        }
        ::close(fds[1]);
        // With the parent's write end closed, read() reports the end of the pipe if the child dies
        // early, and the loop below stops with a partial or empty line instead of waiting for
        // ever.
        out_ = fds[0];
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && read(out_, &c, 1) == 1) line += c;
        // The newline is kept in the result, so callers compare against text that ends in one.
        // Reading one byte at a time takes nothing beyond it.
        return line;
    }
    int wait_exit() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        // Forgets the reaped child, so that TearDown() does not kill an unrelated process that has
        // been given the same pid. A child ended by a signal is reported as -1, which no expected
        // exit status equals.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_, control_;
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST_F(PrpDeviceSimProcess, ServesAPeerAndAnswersControlLines) {
    // The two --exec lines are control commands given at start. Their effects are checked further
    // down: calibration id 0 in the first get, and 0.125 and 0.875 in the streamed gaze samples.
    EXPECT_EQ(launch({"--rate", "200", "--exec", "set calibration_id 0", "--exec",
                      "template gaze_point 1 0.125 0.875"}),
              "ready zelvo-prp://proc\n");
    ControlClient control;
    ASSERT_TRUE(control.connect(control_, kWaitMs));
    EXPECT_EQ(control.command("ping"), "ok");
    EXPECT_EQ(control.command("url"), "ok zelvo-prp://proc");
    // Has to come before the peer connects, since the value is delivered in the connect answer.
    // Everything after the index, space included, is the text.
    EXPECT_EQ(control.command("set info 1 model Z"), "ok");
    EXPECT_EQ(control.command("bogus"), "error unknown command");

    Peer peer;
    ASSERT_TRUE(peer.open("zelvo-prp://proc"));
    auto answer = new_message();
    ASSERT_EQ(peer.connect(answer.get()), 0);
    ASSERT_EQ(answer->body.command_response.status, 0u);
    EXPECT_STREQ(answer->body.command_response.response.connect.device_info[1], "model Z");

    auto get = new_message();
    get->kind = PRP_MESSAGE_GET_PROPERTY;
    get->body.property_id = PRP_PROPERTY_CALIBRATION_ID;
    ASSERT_EQ(peer.exchange(get.get(), answer.get()), 0);
    EXPECT_EQ(answer->body.get_property_response.property.value.number, 0u);

    auto start = new_message();
    start->kind = PRP_MESSAGE_COMMAND_REQUEST;
    start->body.command_request.command = PRP_REQUEST_SUBSCRIPTION_START;
    start->body.command_request.request.stream = PRP_STREAM_GAZE_POINT;
    ASSERT_EQ(peer.exchange(start.get(), answer.get()), 0);
    EXPECT_EQ(control.command("wait_stream gaze_point 1 5000"), "ok");
    EXPECT_EQ(control.command("wait_paired 1 5000"), "ok");
    EXPECT_EQ(control.command("wait_request 9 3 5000"), "ok");
    // Member 17 is calibration retrieve, which this test never sends, so the command has to give
    // up after its own 10 ms.
    EXPECT_EQ(control.command("wait_request 9 17 10"), "error timeout");
    EXPECT_EQ(control.command("streams"), "ok 3");
    auto m = new_message();
    ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
    ASSERT_EQ(m->body.stream.stream, PRP_STREAM_GAZE_POINT);
    EXPECT_EQ(m->body.stream.sample.gaze_point.x, 0.125f);
    EXPECT_EQ(m->body.stream.sample.gaze_point.y, 0.875f);
    EXPECT_EQ(control.command("last gaze_point").compare(0, 3, "ok "), 0);

    EXPECT_EQ(control.command("set calibration_id 5 notify"), "ok");
    // Samples and notifications share the subscription connection, and the stream is still
    // running, so samples sent earlier are skipped until the first other message. A receive that
    // times out ends the test instead of looping on.
    do {
        ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
    } while (m->kind == PRP_MESSAGE_STREAM);
    ASSERT_EQ(m->kind, PRP_MESSAGE_PROPERTY_NOTIFICATION);
    EXPECT_EQ(m->body.property.value.number, 5u);

    EXPECT_EQ(control.command("fault get 7 status 2"), "ok");
    ASSERT_EQ(peer.exchange(get.get(), answer.get()), 0);
    EXPECT_EQ(answer->body.get_property_response.status, 2u);
    // Entries count from 0, where the connect is, so entry 1 is the first get and not the one that
    // met the fault. It has id 2 because the connect used 1.
    EXPECT_EQ(control.command("request 1"),
              "ok kind=5 member=7 id=2 session=" + std::to_string(peer.command.server_side_id()) +
                  " client_id=0 stream=0 property=7 bytes=0");

    EXPECT_EQ(control.command("drop"), "ok");
    EXPECT_TRUE(peer.command.wait_closed(kWaitMs));
    EXPECT_EQ(control.command("quit"), "ok");
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(PrpDeviceSimProcess, RefusesBadArgumentsAndEndsOnSigterm) {
    // Forks by hand because launch() always passes a name, and this run has to lack one. Standard
    // error goes to /dev/null to keep the expected complaint out of the test output.
    pid_ = fork();
    if (pid_ == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(ZELVO_PRP_DEVICE_SIM, ZELVO_PRP_DEVICE_SIM, "--rate", "5", (char*)nullptr);
        _exit(127);
    }
    EXPECT_EQ(wait_exit(), 2);
    // Waiting for the ready line makes sure the program is up before it is signalled. An exit
    // status of 0 then shows that it ended by itself; death by the signal would give -1.
    ASSERT_EQ(launch({}), "ready zelvo-prp://proc\n");
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

}  // namespace

namespace {

// Above the codec's own frame cap: the apply is built with flatc's generated builder and
// the retrieve answer read with its generated verifier.
TEST_F(PrpSim, CalibrationAboveOneMebibyteIsAppliedAndRetrievedWhole) {
    pair();
    std::vector<uint8_t> blob(2 * 1024 * 1024 + 3);
    // i * 7 alone repeats every 256 bytes, so a lost or doubled block could go unnoticed. Adding i
    // / 4096 shifts the pattern from one block to the next: byte 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = (uint8_t)(i * 7 + i / 4096);
    flatbuffers::FlatBufferBuilder fbb;
    // FlatBuffers are built from the inside out: the byte vector first, then the table that holds
    // it, the wrapper and the envelope, because a table cannot be started while another is being
    // built.
    auto bytes = prp_test::CreateBytes(fbb, fbb.CreateVector(blob));
    auto wrapper =
        prp_test::CreateRequestWrapper(fbb, prp_test::Request_CalibrationApply, bytes.Union());
    fbb.Finish(
        prp_test::CreateEnvelope(fbb, 500, prp_test::Message_CommandRequest, wrapper.Union()));
    ASSERT_TRUE(peer.command.send_bytes(make_frame(fbb.GetBufferPointer(), fbb.GetSize())));
    ASSERT_EQ(peer.command.receive(answer.get(), kWaitMs), 0);
    EXPECT_EQ(answer->transaction_id, 500u);
    EXPECT_EQ(answer->body.command_response.status, 0u);
    EXPECT_EQ(sim.calibration().applied_data, blob);
    Request logged;
    ASSERT_TRUE(sim.wait_for_request(PRP_MESSAGE_COMMAND_REQUEST, PRP_REQUEST_CALIBRATION_APPLY,
                                     kWaitMs, &logged));
    EXPECT_EQ(logged.data.size(), blob.size());
    EXPECT_TRUE(logged.frame.empty());  // large frames stay out of the log

    auto retrieve = command(PRP_REQUEST_CALIBRATION_RETRIEVE);
    // Continues by hand from the 500 above, since both requests bypass exchange() and its counter.
    retrieve->transaction_id = 501;
    ASSERT_TRUE(peer.command.send(*retrieve));
    std::vector<uint8_t> header, body;
    ASSERT_TRUE(peer.command.receive_raw(&header, 12, kWaitMs));
    const uint32_t n = header[4] | header[5] << 8 | header[6] << 16 | (uint32_t)header[7] << 24;
    // The body must be larger than the data it carries, but by less than 1024 bytes of envelope.
    // This also limits the size of the read that follows.
    ASSERT_GT(n, blob.size());
    ASSERT_LT(n, blob.size() + 1024);
    ASSERT_TRUE(peer.command.receive_raw(&body, n, kWaitMs));
    flatbuffers::Verifier v(body.data(), body.size());
    // The generated accessors follow offsets without checking them, so the buffer is verified
    // before the first one is used.
    ASSERT_TRUE(prp_test::VerifyEnvelopeBuffer(v));
    const prp_test::Envelope* e = prp_test::GetEnvelope(body.data());
    EXPECT_EQ(e->transaction_id(), 501u);
    const prp_test::CommandResponse* r = e->message_as_CommandResponse();
    ASSERT_NE(r, nullptr);
    // Yields null when the answer holds a different member, so this also checks which command was
    // answered.
    ASSERT_NE(r->response_as_CalibrationRetrieve(), nullptr);
    const auto* data = r->response_as_CalibrationRetrieve()->data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data->begin(), data->end()), blob);
}

// Garbage on the command connection is a protocol error that costs only what was buffered.
TEST_F(PrpSim, BadFramesAreCountedAndTheConnectionKeepsServing) {
    pair();
    // Thirteen bytes: a full header whose first character spoils the magic, and one byte more. The
    // count of exactly 1 below shows that they are discarded together, not reported byte by byte.
    ASSERT_TRUE(peer.command.send_bytes({'X', 'P', 'R', 'P', 1, 0, 0, 0, 0, 0, 0, 0, 9}));
    // The error has to be counted before the next request is sent. A request that arrived while
    // the garbage was still buffered could be thrown away with it.
    const int64_t deadline = prp_sim_test::now_ms() + kWaitMs;
    while (sim.stats().protocol_errors == 0 && prp_sim_test::now_ms() < deadline)
        sim.wait_for_requests(SIZE_MAX, 5);
    EXPECT_EQ(sim.stats().protocol_errors, 1);
    auto get = get_property(PRP_PROPERTY_DEVICE_NAME);
    ASSERT_EQ(peer.exchange(get.get(), answer.get()), 0);
    EXPECT_STREQ(answer->body.get_property_response.property.value.text, "ruk-sim");
}

}  // namespace

namespace {

TEST_F(PrpSim, PeriodicNotificationsAndRawBytesOnTheSubscriptionConnection) {
    pair();
    sim.set_calibration_id(31);
    // No notification start is sent: pairing is enough as long as the simulator has not been told
    // to require one.
    sim.set_notification_rate(PRP_PROPERTY_CALIBRATION_ID, 200);
    auto m = new_message();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
        ASSERT_EQ(m->kind, PRP_MESSAGE_PROPERTY_NOTIFICATION);
        EXPECT_EQ(m->body.property.id, PRP_PROPERTY_CALIBRATION_ID);
        EXPECT_EQ(m->body.property.value.number, 31u);
    }
    sim.set_notification_rate(PRP_PROPERTY_CALIBRATION_ID, 0);
    EXPECT_GE(sim.stats().notifications_sent, 3u);
    // Raw bytes reach the peer's reader as they are: here a frame with a bad check word.
    std::vector<uint8_t> bad = write_status_frame(1, 0);
    // Byte 8 belongs to the check word. Flipping one bit is certain to make it wrong, while magic
    // and length stay valid, so the peer rejects the frame for this reason alone.
    bad[8] ^= 0x40;
    ASSERT_TRUE(sim.push_raw(bad));
    int got;
    do {
        got = peer.subscription.receive(m.get(), kWaitMs);
    } while (got == 0);  // notifications sent before the rate was stopped
    // The loop ends at the first result other than 0. Comparing with this particular error keeps a
    // timeout from passing as the rejected frame.
    EXPECT_EQ(got, (int)PRP_ERROR_INVALID_DATA);
}

}  // namespace

namespace {

TEST(PrpSimProcess, StartsCommandsAndStopsTheExecutable) {
    SimProcess process;
    ASSERT_TRUE(process.start(ZELVO_PRP_DEVICE_SIM, "helper", {"--rate", "100"}));
    EXPECT_EQ(process.url(), "zelvo-prp://helper");
    EXPECT_EQ(process.command("ping"), "ok");
    Peer peer;
    ASSERT_TRUE(peer.open(process.url()));
    auto answer = new_message();
    ASSERT_EQ(peer.connect(answer.get()), 0);
    EXPECT_EQ(process.command("wait_paired 1 5000"), "ok");
    EXPECT_EQ(process.stop(), 0);
    EXPECT_TRUE(peer.command.wait_closed(kWaitMs));
    // A name already served refuses a second process, and nothing is left running.
    DeviceSim holder;
    ASSERT_TRUE(holder.start("taken"));
    // The name is held by a simulator in the test process itself, so the refusal works across
    // processes. The same helper object is used again after stop().
    EXPECT_FALSE(process.start(ZELVO_PRP_DEVICE_SIM, "taken"));
    EXPECT_EQ(process.pid(), -1);
}

}  // namespace

namespace {

TEST(PrpSimProcess, ControlLinesForFaultsAndSampleFields) {
    SimProcess process;
    ASSERT_TRUE(process.start(ZELVO_PRP_DEVICE_SIM, "lines"));
    // These lines only have to be accepted; no peer is connected yet, so none of the faults takes
    // effect. A repeat count of 2 or -1 is valid, while x0 is refused in the list below.
    for (const char* line :
         {"fault command 3 status 4", "fault get 2 noanswer x2", "fault set 0 delay 100",
          "fault command 17 split 6 50", "fault any 0 otherid", "fault command 0 late x-1",
          "fault get 7 wrongkind 4", "fault command 17 wrongmember 2", "fault command 1 garbage",
          "fault command 3 drop", "fault any 0 dropboth", "fault any 0 restart 100"})
        EXPECT_EQ(process.command(line), "ok") << line;
    for (const char* line :
         {"fault", "fault bogus 0 noanswer", "fault get 2 explode", "fault get 2 noanswer x0"})
        EXPECT_EQ(process.command(line), "error fault") << line;
    // Without this, the faults that match anything would hit the peer's connect further down.
    EXPECT_EQ(process.command("clear_faults"), "ok");

    // Fields set by "template" come back from "last" in the same order.
    // The flags sit at these places of the 40 (see prp_device_sim.cpp); the rest are numbers.
    const std::set<int> flags = {2, 6, 10, 12, 14, 17, 21, 25, 27, 29, 32, 36};
    std::string fields;
    // Gives each numeric field its place counted from 1, so two swapped numbers would show: place
    // 3 (i = 3) is sent as 4, while i = 2 is a flag and is sent as 1.
    for (int i = 0; i < 40; ++i) fields += " " + std::to_string(flags.count(i) ? 1 : i + 1);
    EXPECT_EQ(process.command("template wearable" + fields), "ok");
    EXPECT_EQ(process.command("template wearable 1 2"), "error fields");
    EXPECT_EQ(process.command("template presence 3"), "ok");
    EXPECT_EQ(process.command("template headpose 1 2 3 4 1 0 1 5 6 7"), "ok");
    // Setting a template sends nothing, so there is no last sample until the first push.
    EXPECT_EQ(process.command("last wearable"), "error none");

    Peer peer;
    ASSERT_TRUE(peer.open(process.url()));
    auto answer = new_message();
    ASSERT_EQ(peer.connect(answer.get()), 0);
    auto start = new_message();
    start->kind = PRP_MESSAGE_COMMAND_REQUEST;
    start->body.command_request.command = PRP_REQUEST_SUBSCRIPTION_START;
    for (prp_stream_enum_t s : {PRP_STREAM_WEARABLE, PRP_STREAM_HEADPOSE}) {
        start->body.command_request.request.stream = s;
        ASSERT_EQ(peer.exchange(start.get(), answer.get()), 0);
    }
    // Fixes the device clock, so both pushed samples carry the timestamp 5000 and the text of
    // "last" can be compared exactly.
    EXPECT_EQ(process.command("set time 5000"), "ok");
    EXPECT_EQ(process.command("push wearable"), "ok 1");
    EXPECT_EQ(process.command("push headpose"), "ok 1");
    EXPECT_EQ(process.command("last wearable"), "ok 1 5000" + fields);
    EXPECT_EQ(process.command("last headpose"), "ok 1 5000 1 2 3 4 1 0 1 5 6 7");
    auto m = new_message();
    ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
    ASSERT_EQ(m->body.stream.stream, PRP_STREAM_WEARABLE);
    // Refers into m, so these checks have to come before the next receive overwrites it.
    const prp_stream_wearable_t& w = m->body.stream.sample.wearable;
    EXPECT_EQ(w.timestamp, 5000);
    EXPECT_EQ(w.first_value, 1);
    EXPECT_EQ(w.second_value, 2);
    EXPECT_TRUE(w.first_eye.valid_1);
    // Field i = 3, right after the two leading values and the first flag, so 3 + 1 = 4. In the
    // same way 32 below is field 31, and 40 is the last one.
    EXPECT_EQ(w.first_eye.vector_1.x, 4.0f);
    EXPECT_EQ(w.second_eye.vector_5.y, 32.0f);
    EXPECT_EQ(w.second_extra.z, 40.0f);
    ASSERT_EQ(peer.subscription.receive(m.get(), kWaitMs), 0);
    ASSERT_EQ(m->body.stream.stream, PRP_STREAM_HEADPOSE);
    // The sixth of the ten head pose fields is the only 0 and the last is 7, so these two checks
    // show that the text order matches the fields in the frame.
    EXPECT_FALSE(m->body.stream.sample.headpose.rotation_valid_y);
    EXPECT_EQ(m->body.stream.sample.headpose.rotation.z, 7.0f);
}

}  // namespace

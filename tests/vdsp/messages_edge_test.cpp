// Edge cases of the catalogue: union and list rules, caps on client counts, bounded
// string copies, one-way conversions, writer argument checks and concurrent readers.
#include <cmath>
#include <thread>

#include "messages_test_util.h"
#include "vdsp_test_generated.h"

namespace vdsp_messages_test {
namespace {

using namespace vdsp_test;
using FBB = flatbuffers::FlatBufferBuilder;

// Generated tables hide their Table base.
template <class T>
bool has(const T* t, flatbuffers::voffset_t field) {
    // CheckField tells an absent field from one that holds its default, which the generated
    // getters cannot. The cast works because generated tables add no data of their own to the
    // base.
    return reinterpret_cast<const flatbuffers::Table*>(t)->CheckField(field);
}

// The payload must come from the same builder and be complete already, since FlatBuffers cannot
// build one table inside another. Nothing here checks that kind and payload agree; that is left to
// the caller.
Bytes finish(FBB& b, Message kind, flatbuffers::Offset<void> payload, uint32_t id = 5) {
    b.Finish(CreateEnvelope(b, id, kind, payload));
    return frame_of(b.GetBufferPointer(), b.GetSize());
}

// Uses a context of its own, so a rejected frame leaves no trace in the caller's context. The call
// count matters as much as the error: the handler must not see any part of a bad message.
void expect_rejected(const Bytes& frame) {
    Context c;
    int calls = 0;
    EXPECT_EQ(VDSP_ERROR_INVALID_DATA, parse(c, frame, nullptr, &calls));
    EXPECT_EQ(0, calls);
}

// One context reads the accepted frames in turn, so each case also shows that the one before left
// the context usable.
TEST(VdspMessagesEdge, EnvelopeUnionRules) {
    Context c;
    // A type the union does not define passes unread and arrives as unknown.
    read_back(c, envelope_frame(11, 70, [](FBB& b) { return b.EndTable(b.StartTable()); }),
              [](const vdsp_message_t& m) {
                  // Type 0 is how an unknown message is reported; its id still comes through, so a
                  // handler can tell which request it belonged to.
                  EXPECT_EQ(0u, m.type);
                  EXPECT_EQ(11u, m.message_id);
              });
    // No type, no payload.
    read_back(c, envelope_frame(12, 0, nullptr),
              [](const vdsp_message_t& m) { EXPECT_EQ(0u, m.type); });
    // A type without its value: the payload reads as a table with every field absent.
    read_back(c, envelope_frame(13, 17, nullptr), [](const vdsp_message_t& m) {
        EXPECT_EQ(17u, m.type);
        // The absent list gives count 0 together with a null array, the pair a handler has to
        // expect for each empty list.
        EXPECT_EQ(0u, m.payload.response_list_devices.count);
        EXPECT_EQ(nullptr, m.payload.response_list_devices.devices);
    });
    // The profile is different from a list: its pointer is set even when the payload is absent,
    // and the name is an empty string, so a handler can read it without a null check.
    read_back(c, envelope_frame(14, 23, nullptr), [](const vdsp_message_t& m) {
        ASSERT_NE(nullptr, m.payload.response_get_current_profile.profile);
        EXPECT_STREQ("", m.payload.response_get_current_profile.profile->name);
    });
    // A value without a type fails verification.
    expect_rejected(envelope_frame(15, 0, [](FBB& b) { return b.EndTable(b.StartTable()); }));
}

TEST(VdspMessagesEdge, PayloadUnionMembers) {
    Context c;
    // with_value says whether a table is attached to the member, and type is the message type the
    // handler should see: 1 for an invalid operation, 48 for a stream sample.
    struct Row {
        Stream member;
        bool with_value;
        uint32_t type;
    };
    // Only wearable and advanced gaze are read; the rest arrive as invalid operation, code 0.
    const Row rows[] = {{Stream_gaze_point, true, 1}, {Stream_user_presence, true, 1},
                        {Stream_NONE, false, 1},      {static_cast<Stream>(99), true, 1},
                        {Stream_wearable, false, 48}, {Stream_advanced_gaze, false, 48}};
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.member));
        FBB b;
        flatbuffers::Offset<void> value;
        // A row without a value keeps the null offset, which leaves the value field out of the
        // table. Member 99 borrows the gaze point table, as the content does not matter for a
        // member that is not read.
        if (row.member == Stream_user_presence)
            value = CreateStreamUserPresence(b, 0, 4).Union();
        else if (row.with_value)
            value = CreateStreamGazePoint(b, CreateTimestamp(b, 0, 1), 1).Union();
        read_back(c,
                  finish(b, Message_subscription_stream,
                         CreateStreamSample(b, row.member, value).Union()),
                  [&](const vdsp_message_t& m) {
                      EXPECT_EQ(row.type, m.type);
                      if (row.type == 1) {
                          EXPECT_EQ(0u, m.payload.signal_invalid_operation.code);
                      } else {
                          // The member is reported even though its value is missing, because the
                          // type field alone decides how the sample is classed.
                          EXPECT_EQ(uint32_t(row.member), m.payload.subscription_stream.member);
                      }
                  });
    }
    {  // A command member other than start and stop: operation 0, stream type not read.
        FBB b;
        // The member is valid for the union and its table verifies, so the message keeps its type
        // 56 and just the operation is lost.
        auto k = CreateCommandRequestKind(b, CommandRequest_m5, CreateScalar1(b, 2).Union());
        read_back(c, finish(b, Message_request_command_stream, k.Union()),
                  [](const vdsp_message_t& m) {
                      EXPECT_EQ(56u, m.type);
                      EXPECT_EQ(0u, m.payload.request_command_stream.operation);
                      EXPECT_EQ(0u, m.payload.request_command_stream.stream_type);
                  });
    }
    {  // Start with wire type 9: type 0.
        FBB b;
        // Result 3 has to come through next to the unusable stream type, which shows that one bad
        // field does not spoil the others.
        auto k = CreateCommandResponseKind(b, 3, CommandResponse_start,
                                           CreateCommandStream(b, 9).Union());
        read_back(c, finish(b, Message_response_command_stream, k.Union()),
                  [](const vdsp_message_t& m) {
                      EXPECT_EQ(3u, m.payload.response_command_stream.result);
                      EXPECT_EQ(1u, m.payload.response_command_stream.operation);
                      EXPECT_EQ(0u, m.payload.response_command_stream.stream_type);
                  });
    }
    {  // A property response with member 1: property 0, no display area.
        FBB b;
        auto info = CreatePropertyDisplayInfo(b, b.CreateString("d"), 1, 2);
        auto r = CreatePropertyResponse(b, 0, Property_display_info, info.Union());
        read_back(c, finish(b, Message_response_property_get_display_area, r.Union()),
                  [](const vdsp_message_t& m) {
                      EXPECT_EQ(53u, m.type);
                      EXPECT_EQ(0u, m.payload.response_property_get.property);
                      // Comparing the whole struct catches any coordinate that was left unset,
                      // without naming each one.
                      static const vdsp_display_area_t zero{};
                      EXPECT_EQ(0, memcmp(&zero, &m.payload.response_property_get.display_area,
                                          sizeof zero));
                  });
    }
    {  // Kind 55, a valid property union: unknown to the reader.
        // The union is well formed and passes verification, so the frame is delivered as type 0
        // rather than rejected.
        FBB b;
        auto info = CreatePropertyDisplayInfo(b, b.CreateString("d"), 1, 2);
        read_back(c,
                  finish(b, Message_kind55,
                         CreatePropertyUnion(b, Property_display_info, info.Union()).Union()),
                  [](const vdsp_message_t& m) { EXPECT_EQ(0u, m.type); });
    }
    {  // A member type of 0 with a value inside a payload union fails.
        FBB b;
        // The rule for the envelope holds one level down as well: the envelope here is sound, yet
        // the value without a type in the inner union fails the whole frame.
        auto k =
            CreateCommandRequestKind(b, CommandRequest_NONE, CreateCommandStream(b, 1).Union());
        expect_rejected(finish(b, Message_request_command_stream, k.Union()));
    }
}

// Lists longer than the reader's cap arrive empty: a few wire bytes (every element may
// point at one shared table) never size an allocation.
TEST(VdspMessagesEdge, ListCountsAboveTheCap) {
    // Each further element costs one 4-byte offset on the wire, while its entry in the reader
    // takes over 440 bytes: 256 for url, 120 for info5 and 64 for display_name, before the other
    // fields.
    auto devices_frame = [](uint32_t n) {
        FBB b;
        auto one = CreateDevice(b, b.CreateString("zelvo-yrb://x"));
        std::vector<flatbuffers::Offset<Device>> refs(n, one);
        return finish(b, Message_response_list_devices,
                      CreateDeviceList(b, 0, b.CreateVector(refs)).Union());
    };
    {
        Context c;
        // One above the cap is the smallest count that must be refused, so an off-by-one in the
        // comparison shows here or in the next block.
        const Bytes big = devices_frame(VDSP_READER_MAX_DEVICES + 1);
        read_back(c, big, [](const vdsp_message_t& m) {
            EXPECT_EQ(17u, m.type);
            EXPECT_EQ(0u, m.payload.response_list_devices.count);
            EXPECT_EQ(nullptr, m.payload.response_list_devices.devices);
        });
        // The empty list alone would not prove the point, since the array could have been
        // allocated and then dropped. The largest single request shows that the count was checked
        // first.
        EXPECT_LT(c.alloc.largest, size_t{64} * 1024);
    }
    {
        // Exactly the cap is still accepted. Looking at the last entry shows that the array was
        // filled to its end.
        Context c;
        read_back(c, devices_frame(VDSP_READER_MAX_DEVICES), [](const vdsp_message_t& m) {
            ASSERT_EQ(VDSP_READER_MAX_DEVICES, m.payload.response_list_devices.count);
            EXPECT_STREQ("zelvo-yrb://x",
                         m.payload.response_list_devices.devices[VDSP_READER_MAX_DEVICES - 1].url);
        });
    }
    {
        Context c;
        FBB b;
        auto one = CreateProfile(b, b.CreateString("p"), 1, 1);
        std::vector<flatbuffers::Offset<Profile>> refs(VDSP_READER_MAX_PROFILES + 1, one);
        read_back(c,
                  finish(b, Message_response_list_profiles,
                         CreateProfileList(b, 2, b.CreateVector(refs)).Union()),
                  [](const vdsp_message_t& m) {
                      // The result survives although the list is dropped, so a handler can still
                      // act on it.
                      EXPECT_EQ(2u, m.payload.response_list_profiles.result);
                      EXPECT_EQ(0u, m.payload.response_list_profiles.count);
                      EXPECT_EQ(nullptr, m.payload.response_list_profiles.profiles);
                  });
    }
    {
        Context c;
        FBB b;
        // One list is above the cap and the other within it, which shows that they are judged
        // separately.
        std::vector<uint32_t> many(VDSP_READER_MAX_STREAM_IDS + 1, 3), few = {15, 0, 7};
        auto s = CreateStreamStatus(b, b.CreateVector(many), b.CreateVector(few));
        read_back(c, finish(b, Message_request_notify_stream_status, s.Union()),
                  [](const vdsp_message_t& m) {
                      const auto& r = m.payload.request_notify_stream_status;
                      EXPECT_EQ(0u, r.subscribed_count);
                      EXPECT_EQ(nullptr, r.subscribed);
                      // The count keeps the bad ids as zeros: 15, 0, 7 becomes 0, 0, 7 and not a
                      // list of one.
                      ASSERT_EQ(3u, r.unsubscribed_count);  // ids outside 1 to 14 read as 0
                      EXPECT_EQ(0u, r.unsubscribed[0]);
                      EXPECT_EQ(0u, r.unsubscribed[1]);
                      EXPECT_EQ(7u, r.unsubscribed[2]);
                  });
    }
}

// Running out of memory costs the list but not the message. The context must exist before
// fail_from is set, because its own allocations have to succeed and are already part of the call
// count.
TEST(VdspMessagesEdge, ListAllocationFailureDeliversAnEmptyList) {
    Context c;
    c.alloc.fail_from = c.alloc.calls;  // every allocation from now on fails
    FBB b;
    auto one = CreateProfile(b, b.CreateString("p"), 1, 1);
    std::vector<flatbuffers::Offset<Profile>> refs(3, one);
    read_back(c,
              finish(b, Message_response_list_profiles,
                     CreateProfileList(b, 0, b.CreateVector(refs)).Union()),
              [](const vdsp_message_t& m) {
                  EXPECT_EQ(21u, m.type);
                  EXPECT_EQ(0u, m.payload.response_list_profiles.count);
                  EXPECT_EQ(nullptr, m.payload.response_list_profiles.profiles);
              });
}

TEST(VdspMessagesEdge, CopiedStringsAreCut) {
    Context c;
    // Each text is longer than the buffer it goes to, and each uses its own letter, so a mix-up of
    // fields would show as well as a wrong length.
    const std::string s300(300, 'u'), s200(200, 'f'), s100(100, 'n');
    {
        FBB b;
        // The zero between the url and the s200 string include null offsets for strings, so those
        // fields are absent on the wire.
        auto d = CreateDevice(b, b.CreateString(s300), 0, 0, 0, 0, b.CreateString(s200), 4,
                              CreateDisplay(b, b.CreateString(s100), 1, 2, 2), 9);
        auto refs = std::vector<flatbuffers::Offset<Device>>{d};
        read_back(c,
                  finish(b, Message_response_list_devices,
                         CreateDeviceList(b, 9, b.CreateVector(refs)).Union()),
                  [&](const vdsp_message_t& m) {
                      const auto& r = m.payload.response_list_devices;
                      EXPECT_EQ(1u, r.result);  // 9 reads as 1
                      ASSERT_EQ(1u, r.count);
                      const auto& e = r.devices[0];
                      // 255 characters and the terminator fill a 256-byte field; the limits 119
                      // and 63 below follow in the same way from 120 and 64.
                      EXPECT_EQ(s300.substr(0, 255), e.url);
                      EXPECT_EQ(s200.substr(0, 119), e.info5);
                      // An absent string is copied as empty text, not left unset.
                      EXPECT_STREQ("", e.unique_id);
                      EXPECT_EQ(s100.substr(0, 63), e.display_name);
                      EXPECT_EQ(0u, e.display_state);  // 4 reads as 0
                      EXPECT_EQ(0u, e.display_flag);   // only 1 sets the flag
                      EXPECT_EQ(7u, e.readiness);      // 9 reads as 7
                  });
    }
    {
        FBB b;
        auto p = CreateDeviceListChange(b, 0, 0, b.CreateString(s300), 5, 9);
        read_back(c, finish(b, Message_subscription_device_list_change, p.Union()),
                  [&](const vdsp_message_t& m) {
                      // The url has the same limit here as in the device list, so both can be
                      // compared directly.
                      EXPECT_EQ(s300.substr(0, 255), m.payload.subscription_device_list_change.url);
                      EXPECT_EQ(
                          2u,
                          m.payload.subscription_device_list_change.change);  // 5 reads as changed
                      EXPECT_EQ(7u, m.payload.subscription_device_list_change.readiness);
                  });
    }
    {
        FBB b;
        auto p = CreateStatistics(b, b.CreateString(s300), 0);
        read_back(c, finish(b, Message_request_send_statistics, p.Union()),
                  [&](const vdsp_message_t& m) {
                      EXPECT_EQ(s300.substr(0, 255), m.payload.request_send_statistics.first);
                      // The second string was not written at all and still arrives as readable
                      // empty text.
                      EXPECT_STREQ("", m.payload.request_send_statistics.second);
                  });
    }
    {  // An embedded zero ends the copied text.
        FBB b;
        // The array has no terminator of its own, so the length 4 must be passed. On the wire the
        // string keeps four bytes, but as C text the copy ends after two.
        const char with_zero[] = {'a', 'b', '\0', 'c'};
        auto p = CreateSetProfile(b, CreateProfile(b, b.CreateString(with_zero, 4), 3, 2));
        read_back(
            c, finish(b, Message_request_set_current_profile, p.Union()),
            [](const vdsp_message_t& m) {
                EXPECT_STREQ("ab", m.payload.request_set_current_profile.profile->name);
                EXPECT_EQ(
                    0u,
                    m.payload.request_set_current_profile.profile->first_value);  // 3 reads as 0
                EXPECT_EQ(2u, m.payload.request_set_current_profile.profile->second_value);
            });
    }
}

// Values from a foreign writer that our writers never produce.
TEST(VdspMessagesEdge, ReaderConversions) {
    Context c;
    {
        FBB b;
        // First of two cases with the same first value 3. This one goes through the list and keeps
        // the value; the next goes through the current profile, where it becomes 0. The name is
        // cut to 63 characters on both paths.
        std::vector<flatbuffers::Offset<Profile>> refs = {
            CreateProfile(b, b.CreateString(std::string(100, 'n')), 3, 7)};
        read_back(
            c,
            finish(b, Message_response_list_profiles,
                   CreateProfileList(b, 0, b.CreateVector(refs)).Union()),
            [](const vdsp_message_t& m) {
                EXPECT_EQ(63u, strlen(m.payload.response_list_profiles.profiles[0].name));
                EXPECT_EQ(
                    3u, m.payload.response_list_profiles.profiles[0].first_value);  // copied as is
                EXPECT_EQ(7u, m.payload.response_list_profiles.profiles[0].second_value);
            });
    }
    {
        FBB b;
        auto p = CreateCurrentProfile(
            b, 0, CreateProfile(b, b.CreateString(std::string(100, 'n')), 3, 1));
        read_back(
            c, finish(b, Message_response_get_current_profile, p.Union()),
            [](const vdsp_message_t& m) {
                EXPECT_EQ(63u, strlen(m.payload.response_get_current_profile.profile->name));
                EXPECT_EQ(
                    0u, m.payload.response_get_current_profile.profile->first_value);  // converted
                EXPECT_EQ(1u, m.payload.response_get_current_profile.profile->second_value);
            });
    }
    // The payload is a function because its offsets are valid just in the builder that made them,
    // and the loop makes a new builder for each row.
    struct Row {
        Message kind;
        std::function<flatbuffers::Offset<void>(FBB&)> payload;
        Check check;
    };
    // Two kinds of correction appear. Some values are pulled to the highest known one, as tool 12
    // to 3 and result 9 to 1; others fall back to 0, as validity 2 and status 5. For properties,
    // wire 0 reads as 1 and wire 7 as 0.
    const Row rows[] = {
        {Message_request_launch_config_tool, [](FBB& b) { return CreateConfigTool(b, 12).Union(); },
         [](const vdsp_message_t& m) { EXPECT_EQ(3u, m.payload.request_launch_config_tool.tool); }},
        {Message_subscription_gaze_point,
         [](FBB& b) { return CreateGazePoint(b, 2, 0, 1).Union(); },
         [](const vdsp_message_t& m) {
             EXPECT_EQ(0u, m.payload.subscription_gaze_point.validity);
         }},
        {Message_subscription_user_presence,
         [](FBB& b) { return CreateUserPresence(b, 0, 0, 5).Union(); },
         [](const vdsp_message_t& m) {
             EXPECT_EQ(0u, m.payload.subscription_user_presence.status);
         }},
        {Message_response_headpose_start, [](FBB& b) { return CreateResult(b, 9).Union(); },
         [](const vdsp_message_t& m) { EXPECT_EQ(1u, m.payload.result.result); }},
        {Message_signal_invalid_operation,
         [](FBB& b) { return CreateCode(b, 0xFFFFFFFFu).Union(); },
         [](const vdsp_message_t& m) { EXPECT_EQ(1u, m.payload.signal_invalid_operation.code); }},
        {Message_request_set_fw_upgrade_allowed,
         [](FBB& b) { return CreateUpgradePermission(b, 5).Union(); },
         [](const vdsp_message_t& m) {
             EXPECT_EQ(1u, m.payload.request_set_fw_upgrade_allowed.allowed);
         }},
        {Message_legacy_subscription_wearable,
         [](FBB& b) { return CreateLegacyWearable(b, 0, 0, 2, 0, 0, 0, 1).Union(); },
         [](const vdsp_message_t& m) {
             // The first validity was sent as 2 and the second as 1, so an accepted and a refused
             // value stand side by side in one message.
             EXPECT_EQ(0u, m.payload.legacy_subscription_wearable.first_validity);
             EXPECT_EQ(1u, m.payload.legacy_subscription_wearable.second_validity);
         }},
        {Message_request_property_get, [](FBB& b) { return CreatePropertyRequest(b, 7).Union(); },
         [](const vdsp_message_t& m) { EXPECT_EQ(0u, m.payload.request_property_get.property); }},
        {Message_request_property_get, [](FBB& b) { return CreatePropertyRequest(b, 0).Union(); },
         [](const vdsp_message_t& m) { EXPECT_EQ(1u, m.payload.request_property_get.property); }},
        {Message_request_initialize,
         [](FBB& b) { return CreateInitializeRequest(b, 0, 8).Union(); },
         [](const vdsp_message_t& m) {
             // An absent url stays null here, unlike the copied strings that turn into empty text,
             // so a handler must test it before use.
             EXPECT_EQ(nullptr, m.payload.request_initialize.url);
             EXPECT_EQ(8u, m.payload.request_initialize.subscription_client_id);
         }},
        {Message_subscription_head_pose_v2,
         [](FBB& b) { return CreateHeadPose(b, 0xFFFFFFFFu, 0xFFFFFFFDu).Union(); },
         [](const vdsp_message_t& m) {
             EXPECT_EQ(8u, m.type);
             // The halves 0xFFFFFFFF and 0xFFFFFFFD join to 0xFFFFFFFFFFFFFFFD, which is -3 as a
             // signed 64-bit value.
             EXPECT_EQ(-3, m.payload.subscription_headpose.timestamp);
             EXPECT_EQ(1, m.payload.subscription_headpose.position_validity);  // absent reads as 1
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(EnumNameMessage(row.kind));
        FBB b;
        // Built as a step of its own, since the payload has to be finished before the envelope
        // around it is started.
        const auto p = row.payload(b);
        read_back(c, finish(b, row.kind, p), row.check);
    }
}

// Conversions our writers apply on the way out.
TEST(VdspMessagesEdge, WriterConversions) {
    Context c;
    auto write = [&](const Writer& w) { return write_frame(c, 1, w); };
    // Points into the bytes of f, so it has to be fetched again after each new frame is assigned
    // to f.
    const flatbuffers::Table* t = nullptr;

    Bytes f = write([](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_response_headpose_start(x, id, 200, s, u);
    });
    // Result 200 is reduced to 1 on the way out, as the reader does with 9.
    EXPECT_EQ(1u, payload_table(f)->GetField<uint32_t>(slot(0), 0));

    f = write([](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_subscription_device_list_change(x, 0, id, "", 3, 8, s, u);
    });
    t = payload_table(f);
    EXPECT_EQ(1u, t->GetField<uint32_t>(slot(3), 0));  // change 3 travels as removed
    EXPECT_EQ(7u, t->GetField<uint32_t>(slot(4), 0));
    // The empty url is written as a string of length 0. Had the writer left it out, this pointer
    // would be null.
    EXPECT_EQ(0u, t->GetPointer<const flatbuffers::String*>(slot(2))->size());

    f = write([](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_subscription_gaze_point(x, id, 2, 5, 0.0f, -0.0f, s, u);
    });
    t = payload_table(f);
    // Validity 5 turns into 0, and both 0.0 and -0.0 compare equal to the default, so these fields
    // are left out and just the timestamp's low half, 2, remains.
    EXPECT_EQ(1, present_fields(t));  // the low timestamp half only
    // Here 5 is the fallback given to GetField. Getting it back proves that the field is absent; a
    // written validity would return its own value.
    EXPECT_EQ(5u, t->GetField<uint32_t>(slot(2), 0));

    f = write([](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_subscription_gaze_point(x, id, 1, 0, std::nanf(""), 0, s, u);
    });
    // A NaN compares unequal to the default 0, so it is not dropped the way a zero is.
    EXPECT_TRUE(payload_table(f)->CheckField(slot(3)));  // a NaN is written

    // Timestamps: 2^32 carries the high half only; a negative one both halves.
    const int64_t stamps[] = {int64_t{1} << 32, 5, -3, INT64_MIN, INT64_MAX};
    for (int64_t ts : stamps) {
        SCOPED_TRACE(ts);
        f = write([ts](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
            return vdsp_subscription_user_presence(x, id, ts, 5, s, u);
        });
        t = payload_table(f);
        // The unsigned view makes the shift well defined for negative stamps. Each half is written
        // if it is not zero: 5 has just the low half, and INT64_MIN, 0x8000000000000000, just the
        // high one.
        const uint64_t u = static_cast<uint64_t>(ts);
        EXPECT_EQ((u >> 32) != 0, t->CheckField(slot(0)));
        EXPECT_EQ((u & 0xFFFFFFFFu) != 0, t->CheckField(slot(1)));
        EXPECT_FALSE(t->CheckField(slot(2)));  // presence 5 travels as 0
        // Reading the frame back shows that an absent half counts as zero when the two are joined.
        read_back(c, f, [ts](const vdsp_message_t& m) {
            EXPECT_EQ(ts, m.payload.subscription_user_presence.timestamp);
        });
    }

    vdsp_device_entry_t e{};
    e.display_state = 4;
    e.display_flag = 2;
    e.readiness = 9;
    f = write([&](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_response_list_devices(x, id, 0, &e, 1, s, u);
    });
    {
        // The envelope starts after the 12-byte frame header.
        const auto* list = GetEnvelope(f.data() + 12)->payload_as_response_list_devices();
        ASSERT_EQ(1u, list->devices()->size());
        const Device* d = list->devices()->Get(0);
        // State 4 is converted to 0, and a field equal to its default is not stored, so absence is
        // what shows the conversion.
        EXPECT_FALSE(has(d, Device::VT_DISPLAY_STATE));
        EXPECT_FALSE(has(d->display(), Display::VT_FLAG));
        ASSERT_NE(nullptr, d->display()->values());  // nested tables always built
        EXPECT_EQ(7u, d->readiness());
    }

    const vdsp_profile_t p = {"x", 5, 2};
    f = write([&](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_response_get_current_profile(x, id, 0, &p, s, u);
    });
    // First value 5 is not a known one and becomes 0, which again shows as an absent field.
    EXPECT_FALSE(
        has(GetEnvelope(f.data() + 12)->payload_as_response_get_current_profile()->profile(),
            Profile::VT_FIRST));

    f = write([](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_request_property_get(x, id, 7, s, u);
    });
    // Property 7 has no wire value. It cannot travel as 0, because the reader takes wire 0 as
    // property 1, so it goes out with all bits set and comes back as 0.
    EXPECT_EQ(0xFFFFFFFFu, payload_table(f)->GetField<uint32_t>(slot(0), 0));
    read_back(c, f, [](const vdsp_message_t& m) {
        EXPECT_EQ(0u, m.payload.request_property_get.property);
    });

    f = write([](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_request_launch_config_tool(x, id, 12, s, u);
    });
    EXPECT_EQ(3u, payload_table(f)->GetField<uint32_t>(slot(0), 0));

    // Fixed character fields are read only up to their size, even without a terminator.
    vdsp_device_entry_t full;
    // The fill also lands in the number fields. The two set below get ordinary values, so the text
    // fields stay the point of this case.
    memset(&full, 'z', sizeof full);
    full.display_state = 1;
    full.readiness = 1;
    f = write([&](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_response_list_devices(x, id, 0, &full, 1, s, u);
    });
    {
        const Device* d =
            GetEnvelope(f.data() + 12)->payload_as_response_list_devices()->devices()->Get(0);
        // The writer sends the full 256 characters when no terminator is found, one more than the
        // reader keeps of a url, as it needs room for its own terminator.
        EXPECT_EQ(256u, d->url()->size());
        EXPECT_EQ(120u, d->info5()->size());
        EXPECT_EQ(64u, d->display()->name()->size());
    }
}

TEST(VdspMessagesEdge, WriterArgumentChecks) {
    Context c;
    Frames out;
    EXPECT_EQ(VDSP_ERROR_INVALID_PARAMETER,
              vdsp_response_headpose_start(nullptr, 1, 0, &Frames::send, &out));
    // With a null context there is nowhere to log to, so the returned error is the sole sign of
    // this failure.
    EXPECT_TRUE(c.log.lines.empty());

    // The count is 0, so the null array is fine and the missing send function is what gets
    // refused.
    EXPECT_EQ(VDSP_ERROR_INVALID_PARAMETER,
              vdsp_response_list_devices(c.ctx, 1, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_TRUE(c.log.mentions("in function \"vdsp_response_list_devices\""));
    EXPECT_TRUE(c.log.mentions("VDSP_ERROR_INVALID_PARAMETER"));

    // Cleared so that the next failure can be checked to add exactly one line.
    c.log.lines.clear();
    EXPECT_EQ(VDSP_ERROR_INVALID_PARAMETER,
              vdsp_request_send_statistics(c.ctx, 1, "a", nullptr, &Frames::send, &out));
    ASSERT_EQ(1u, c.log.lines.size());
    EXPECT_TRUE(c.log.mentions("\"vdsp_request_send_statistics\""));
    EXPECT_TRUE(c.log.mentions("service_protocol("));

    EXPECT_EQ(VDSP_ERROR_INVALID_PARAMETER, vdsp_subscription_device_list_change(
                                                c.ctx, 0, 1, nullptr, 0, 0, &Frames::send, &out));
    // A null array is refused once the count is positive; with a count of zero or less it is not
    // read.
    EXPECT_EQ(VDSP_ERROR_INVALID_PARAMETER,
              vdsp_response_list_devices(c.ctx, 1, 0, nullptr, 2, &Frames::send, &out));
    EXPECT_EQ(VDSP_ERROR_INVALID_PARAMETER,
              vdsp_response_initialize(c.ctx, 1, 0, nullptr, &Frames::send, &out));
    EXPECT_EQ(VDSP_ERROR_INVALID_PARAMETER,
              vdsp_subscription_wearable(c.ctx, 1, nullptr, &Frames::send, &out));
    // Checked before the accepted calls below, so it covers the refused ones given this sink: none
    // of them sent a partial frame.
    EXPECT_TRUE(out.frames.empty());

    // A negative count with a null array is an empty list.
    EXPECT_EQ(VDSP_ERROR_NO_ERROR,
              vdsp_response_list_devices(c.ctx, 1, 0, nullptr, -1, &Frames::send, &out));
    EXPECT_EQ(VDSP_ERROR_NO_ERROR,
              vdsp_response_list_profiles(c.ctx, 1, 0, nullptr, -5, &Frames::send, &out));
    ASSERT_EQ(2u, out.frames.size());
    // An empty list is still written as a vector of length 0, so devices() is not null here.
    EXPECT_EQ(0u, GetEnvelope(out.frames[0].data() + 12)
                      ->payload_as_response_list_devices()
                      ->devices()
                      ->size());
}

TEST(VdspMessagesEdge, WriterOutOfMemorySendsNothing) {
    Context c;
    // Forty entries with a long url make a large message, so that the writer has to ask the
    // allocator for memory.
    std::vector<vdsp_device_entry_t> many(40);
    for (auto& e : many) strcpy(e.url, "zelvo-yrb://device-with-a-long-name");
    c.alloc.fail_from = c.alloc.calls;
    Frames out;
    const vdsp_error_t e =
        vdsp_response_list_devices(c.ctx, 1, 0, many.data(), 40, &Frames::send, &out);
    // Just the failure is required, not a particular code. That nothing reached the sink matters
    // more, since a partial frame would break the stream.
    EXPECT_NE(VDSP_ERROR_NO_ERROR, e);
    EXPECT_TRUE(out.frames.empty());
    // -1 switches the failures off. The same call on the same context must then work, which shows
    // that the failed attempt left nothing behind that blocks later writes.
    c.alloc.fail_from = -1;
    EXPECT_EQ(VDSP_ERROR_NO_ERROR,
              vdsp_response_list_devices(c.ctx, 1, 0, many.data(), 40, &Frames::send, &out));
    EXPECT_EQ(1u, out.frames.size());
}

TEST(VdspMessagesEdge, BrokenStringsAndVectorsFailVerification) {
    Context c;
    Bytes f = write_frame(c, 1, [](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        return vdsp_request_initialize(x, id, "zelvo-yrb://abc", 1, s, u);
    });
    {
        Bytes broken = f;
        const std::string url = "zelvo-yrb://abc";
        // FlatBuffers stores a zero right after a string's characters, so the byte at the match
        // plus the url's length is that terminator. The text itself stays intact.
        auto it = std::search(broken.begin(), broken.end(), url.begin(), url.end());
        ASSERT_NE(broken.end(), it);
        *(it + static_cast<long>(url.size())) = 'x';  // the terminator
        expect_rejected(broken);
    }
    f = write_frame(c, 1, [](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
        const uint32_t a[2] = {3, 4};
        return vdsp_request_notify_stream_status(x, id, a, 2, a, 1, s, u);
    });
    {
        Bytes broken = f;
        // The first vector's length word: find the vector from the payload table.
        const auto* t = payload_table(broken);
        // GetPointer follows the offset to the start of the vector, which is its element count, so
        // the word patched below is the length and not an element.
        const auto* v = t->GetPointer<const flatbuffers::Vector<uint32_t>*>(slot(0));
        const size_t at = static_cast<size_t>(reinterpret_cast<const uint8_t*>(v) - broken.data());
        // At four bytes an element this claims 0xFFFFFFC0 bytes, far past the end of the frame yet
        // still below 2^32, so the product does not wrap to a small size.
        const uint32_t huge = 0x3FFFFFF0u;
        memcpy(broken.data() + at, &huge, 4);
        expect_rejected(broken);
    }
}

// No reader state outside the record and the context: two contexts on two threads.
TEST(VdspMessagesEdge, TwoReadersOnTwoThreads) {
    // Each thread has its own context and its own failure count, so the test itself shares nothing
    // that needs a lock.
    auto run = [](int seed, int* failures) {
        Context c;
        for (int i = 0; i < 300; ++i) {
            // Seed and index make each name unique, as in "profile-1-0" and "profile-2-0", so a
            // record from the other thread or from an earlier round would be noticed.
            const std::string name = "profile-" + std::to_string(seed) + "-" + std::to_string(i);
            vdsp_profile_t p{};
            strcpy(p.name, name.c_str());
            // Alternates between 1 and 2, values that both reading paths return unchanged.
            p.first_value = 1 + (i % 2);
            const Bytes f =
                write_frame(c, static_cast<uint32_t>(i),
                            [&](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
                                return vdsp_response_list_profiles(x, id, 0, &p, 1, s, u);
                            });
            const Bytes g =
                write_frame(c, static_cast<uint32_t>(i),
                            [&](vdsp_context_t* x, uint32_t id, vdsp_send_func s, void* u) {
                                return vdsp_request_set_current_profile(x, id, &p, s, u);
                            });
            // Both frames go in as one piece, so a single parse call has to find the border
            // between them and deliver two messages.
            Bytes both = f;
            both.insert(both.end(), g.begin(), g.end());
            int calls = 0;
            parse(
                c, both,
                [&](const vdsp_message_t& m) {
                    // Type 21 is the list response; the other frame carries its profile directly.
                    // Both were written from p, so one comparison serves both.
                    const vdsp_profile_t* got = m.type == 21
                                                    ? m.payload.response_list_profiles.profiles
                                                    : m.payload.request_set_current_profile.profile;
                    if (!got || name != got->name || got->first_value != p.first_value) ++*failures;
                },
                &calls);
            // Catches a message that was lost or delivered twice, which the comparison in the
            // handler cannot see.
            if (calls != 2) ++*failures;
        }
    };
    int fa = 0, fb = 0;
    std::thread a(run, 1, &fa), b(run, 2, &fb);
    // The counts may be read once both threads are joined, not earlier.
    a.join();
    b.join();
    EXPECT_EQ(0, fa);
    EXPECT_EQ(0, fb);
}

}  // namespace
}  // namespace vdsp_messages_test

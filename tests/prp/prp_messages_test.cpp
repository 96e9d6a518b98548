// Every message kind end to end (write, frame, parse, read back), what the writers
// refuse, and what the reader makes of frames from a foreign writer: members it does not
// read, over-long lists, out-of-range enumerations, long strings, absent tables.
#include <math.h>

#include <algorithm>

#include "prp_test_generated.h"
#include "prp_test_util.h"

namespace prp_test_util {
namespace {

namespace pt = prp_test;
using FBB = flatbuffers::FlatBufferBuilder;

// Reads one frame on a fresh context; the record's byte vectors are checked against the
// originals and then replaced by them so that whole records compare.
void expect_round_trip(const Case& c) {
    SCOPED_TRACE(c.name);
    // The context has to live until the end of the function, because the byte pointers in the
    // record that is read point into its receive buffer.
    Context ctx;
    auto written = new_message();
    c.fill(*written);
    written->transaction_id = 77;
    const Bytes frame = write_frame(ctx, *written);
    auto read = new_message();
    // With a filler that is not zero, a field, text tail or padding byte that the reader leaves
    // alone differs from the written record in the final memcmp.
    memset(read.get(), 0xCD, sizeof(*read));  // the reader must clear what it does not fill
    ASSERT_EQ(PRP_ERROR_NO_ERROR, prp_deserialize(ctx.ctx, frame.data(), frame.size(), read.get()));
    // The pointers and sizes of the written record, in the order visit_bytes reaches them. The
    // second visit relies on the same order to pair each vector with its original.
    std::vector<std::pair<const uint8_t*, uint64_t>> originals;
    visit_bytes(*written,
                [&](const uint8_t*& data, uint64_t& size) { originals.emplace_back(data, size); });
    size_t i = 0;
    visit_bytes(*read, [&](const uint8_t*& data, uint64_t& size) {
        // An ASSERT inside a lambda leaves only the lambda, so the visit itself may go on after a
        // failure. The check still keeps originals[i] within bounds for that call.
        ASSERT_LT(i, originals.size());
        ASSERT_EQ(originals[i].second, size);
        if (size) {
            EXPECT_EQ(0, memcmp(originals[i].first, data, size));
        }
        // An empty vector must read as a null pointer. Any other must lie wholly inside the filled
        // part of the receive buffer, which shows that the reader hands out views of the frame and
        // not pointers to the caller's data.
        EXPECT_TRUE(size == 0 ? data == nullptr
                              : (data >= ctx.ctx->receive_buffer &&
                                 data + size <= ctx.ctx->receive_buffer + ctx.ctx->receive_fill));
        // The two records hold different addresses for equal bytes. Putting the original pointer
        // back removes that difference before the whole records are compared.
        data = originals[i].first;
        ++i;
    });
    // Catches a record in which the reader produced fewer byte vectors than were written, which
    // the bounds check in the visit cannot see.
    EXPECT_EQ(originals.size(), i);
    // Compares raw memory, so unused array entries, the bytes after a string's terminator and
    // padding must match too.
    EXPECT_EQ(0, memcmp(written.get(), read.get(), sizeof(prp_message_t)));
    EXPECT_TRUE(ctx.log.lines.empty());
}

TEST(PrpMessages, EveryRecordRoundTrips) {
    for (const Case& c : round_trip_cases()) expect_round_trip(c);
}

// Fills lists to exactly their limit. One entry more is refused in WriterRefusals, so the two
// tests together pin each boundary from both sides.
TEST(PrpMessages, ListsAtTheirCapacityRoundTrip) {
    // Static storage lets the lambdas use the array without capturing it and keeps it alive while
    // the written records point to it.
    static uint8_t data[300];
    const std::vector<Case> cases = {
        {"image collection 10 + 64",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_STREAM;
             m.body.stream.stream = PRP_STREAM_IMAGE_COLLECTION;
             auto& ic = m.body.stream.sample.image_collection;
             ic.list_a_count = PRP_IMAGE_COLLECTION_LIST_A_MAX;
             // Each entry gets its own value, 1 to 10, in the last element of its array, so a
             // swapped, repeated or shortened entry shows.
             for (uint32_t i = 0; i < ic.list_a_count; ++i)
                 ic.list_a[i].values_3_to_8[5] = static_cast<int32_t>(i + 1);
             ic.list_b_count = PRP_IMAGE_COLLECTION_LIST_B_MAX;
             // The values run from 0.5 to 63.5 and none is zero, so no entry can pass merely
             // because its field was left out.
             for (uint32_t i = 0; i < ic.list_b_count; ++i)
                 ic.list_b[i].value_3 = static_cast<float>(i) + 0.5f;
             ic.data = data;
             ic.size = sizeof data;
         },
         ""},
        {"64 faces",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_STREAM;
             m.body.stream.stream = PRP_STREAM_MULTIPLE_FACES_POSITION;
             auto& f = m.body.stream.sample.multiple_faces_position;
             f.face_count = PRP_MULTIPLE_FACES_MAX;
             // Starting at 1 keeps the z of every face different from the default 0.
             for (uint32_t i = 0; i < f.face_count; ++i) f.faces[i].z = static_cast<float>(i + 1);
         },
         ""},
        {"256 enumerate entries",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE;
             auto& r = m.body.enumerate_property_response;
             r.count = PRP_ENUMERATE_PROPERTY_MAX;
             for (uint32_t i = 0; i < r.count; ++i) {
                 // The id must be one the enumerate response can carry: property 5, for example,
                 // makes the writer refuse the whole message.
                 r.entries[i].id = PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY;
                 r.entries[i].value.real = static_cast<float>(i);
             }
         },
         ""},
        {"connect lists of 256, strings of 255",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_COMMAND_RESPONSE;
             m.body.command_response.command = PRP_REQUEST_CONNECT;
             auto& c = m.body.command_response.response.connect;
             c.commands.count = PRP_CAPABILITY_LIST_MAX;
             // Cycles through the valid commands 1 to 22: entry 21 holds 22, entry 22 starts again
             // at 1, and the last entry, 255, holds 14.
             for (uint32_t i = 0; i < c.commands.count; ++i)
                 c.commands.values[i] = static_cast<int32_t>(i % 22 + 1);
             // Fills 255 characters and leaves the last byte of the array as it was, a zero from
             // the new message, to end the string.
             memset(c.device_info[6], 'x', PRP_STRING_SIZE - 1);
         },
         ""},
        {"64 diagnostic images with 9-character names",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_COMMAND_RESPONSE;
             m.body.command_response.command = PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE;
             auto& d = m.body.command_response.response.diagnostic_images;
             d.count = PRP_DIAGNOSTIC_IMAGES_MAX;
             // Image i has i bytes that start at data + i, so each differs in size. The last one
             // covers bytes 63 to 125 of the 300 available.
             for (uint32_t i = 0; i < d.count; ++i) {
                 d.images[i].data = data + i;
                 d.images[i].size = i;
                 // The first image is empty, and expect_round_trip requires an empty vector to
                 // come back as a null pointer.
                 if (i == 0) d.images[i].data = nullptr;
                 // The prefix and six digits make 9 characters, the longest name that survives
                 // reading. The modulo keeps the number from ever needing a seventh digit.
                 snprintf(d.images[i].name, sizeof d.images[i].name, "img%06u", i % 1000000u);
             }
         },
         ""},
    };
    for (const Case& c : cases) expect_round_trip(c);
}

// These values need a test of their own because a bytewise record comparison does not suit them:
// -0 is meant to come back changed, as +0, while NaN must survive.
TEST(PrpMessages, FloatRules) {
    Context ctx;
    auto m = new_message();
    m->kind = PRP_MESSAGE_STREAM;
    m->body.stream.stream = PRP_STREAM_GAZE_POINT;
    m->body.stream.sample.gaze_point.x = -0.0f;
    m->body.stream.sample.gaze_point.y = NAN;
    const Bytes frame = write_frame(ctx, *m);
    auto out = new_message();
    ASSERT_EQ(PRP_ERROR_NO_ERROR, prp_deserialize(ctx.ctx, frame.data(), frame.size(), out.get()));
    EXPECT_EQ(0.0f, out->body.stream.sample.gaze_point.x);
    // The comparison above also accepts -0, since the two zeros compare equal, so the sign bit is
    // looked at separately.
    EXPECT_FALSE(signbit(out->body.stream.sample.gaze_point.x));
    // NaN is unequal to everything, itself included, so EXPECT_EQ could not be used. For the same
    // reason it does not count as a zero to be left out.
    EXPECT_TRUE(isnan(out->body.stream.sample.gaze_point.y));
}

// Each row spoils one thing in an otherwise new message. The expected code depends on the kind of
// refusal: a list over its capacity gives INVALID_DATA, while bytes whose pointer and size
// disagree give INTERNAL.
TEST(PrpMessages, WriterRefusals) {
    static const uint8_t byte = 1;
    struct Row {
        const char* name;
        std::function<void(prp_message_t&)> fill;
        prp_error_t result;
    };
    // These helpers take plain numbers so that a row can select values the enumeration has no name
    // for, such as stream 14.
    auto stream = [](prp_message_t& m, uint32_t s) {
        m.kind = PRP_MESSAGE_STREAM;
        m.body.stream.stream = static_cast<prp_stream_enum_t>(s);
    };
    // The request numbers fail in two ways: 0, 19 and 20 give INTERNAL, while 23, above the last
    // command, gives INVALID_PARAMETER.
    auto request = [](prp_message_t& m, uint32_t c) {
        m.kind = PRP_MESSAGE_COMMAND_REQUEST;
        m.body.command_request.command = static_cast<prp_request_enum_t>(c);
    };
    // Responses split the same way as requests: 0 and 20 give INTERNAL, and 255, far above the
    // range, gives INVALID_PARAMETER.
    auto response = [](prp_message_t& m, uint32_t c) {
        m.kind = PRP_MESSAGE_COMMAND_RESPONSE;
        m.body.command_response.command = static_cast<prp_request_enum_t>(c);
    };
    const Row rows[] = {
        {"kind 11", [](prp_message_t& m) { m.kind = static_cast<prp_message_kind_t>(11); },
         PRP_ERROR_INVALID_PARAMETER},
        {"stream 0", [&](prp_message_t& m) { stream(m, 0); }, PRP_ERROR_INVALID_PARAMETER},
        {"stream 14", [&](prp_message_t& m) { stream(m, 14); }, PRP_ERROR_INVALID_PARAMETER},
        {"custom sample, size 0 with a pointer",
         [&](prp_message_t& m) {
             stream(m, 1);
             // Size 0 goes with a null pointer here. A pointer without a size is refused just as a
             // size without a pointer is.
             m.body.stream.sample.custom.data = &byte;
         },
         PRP_ERROR_INTERNAL},
        {"custom sample, size without a pointer",
         [&](prp_message_t& m) {
             stream(m, 1);
             m.body.stream.sample.custom.size = 3;
         },
         PRP_ERROR_INTERNAL},
        {"image collection, 11 list-A entries",
         [&](prp_message_t& m) {
             stream(m, 9);
             // Only the count is raised, one above the limit of 10. The writer has to look at it
             // before it walks the entries, or it would run past the list.
             m.body.stream.sample.image_collection.list_a_count = 11;
         },
         PRP_ERROR_INVALID_DATA},
        {"image collection, 65 list-B entries",
         [&](prp_message_t& m) {
             stream(m, 9);
             m.body.stream.sample.image_collection.list_b_count = 65;
         },
         PRP_ERROR_INVALID_DATA},
        {"image collection, bytes without a pointer",
         [&](prp_message_t& m) {
             stream(m, 9);
             m.body.stream.sample.image_collection.size = 1;
         },
         PRP_ERROR_INTERNAL},
        {"65 faces",
         [&](prp_message_t& m) {
             stream(m, 12);
             m.body.stream.sample.multiple_faces_position.face_count = 65;
         },
         PRP_ERROR_INVALID_DATA},
        {"notification of property 3",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_PROPERTY_NOTIFICATION;
             // Property 3 is valid in other messages, as a set-property value for instance, but a
             // notification cannot carry it.
             m.body.property.id = PRP_PROPERTY_POWER_SAVE_ACTIVE;
         },
         PRP_ERROR_INTERNAL},
        {"set property 1",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_SET_PROPERTY;
             m.body.property.id = PRP_PROPERTY_DISPLAY_INFO;
         },
         PRP_ERROR_INTERNAL},
        {"set property 13",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_SET_PROPERTY;
             // Compare the get-property request in the flatc test: there 13 is written as -1,
             // while a set-property must carry a value and has no union member to put it in.
             m.body.property.id = static_cast<prp_property_enum_t>(13);
         },
         PRP_ERROR_INTERNAL},
        {"get-property response of property 6",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_GET_PROPERTY_RESPONSE;
             m.body.get_property_response.property.id = PRP_PROPERTY_FLAG;
         },
         PRP_ERROR_INTERNAL},
        {"enumerate response with 257 entries",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE;
             m.body.enumerate_property_response.count = 257;
         },
         PRP_ERROR_INVALID_DATA},
        {"enumerate response with an entry for property 5",
         [](prp_message_t& m) {
             m.kind = PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE;
             m.body.enumerate_property_response.count = 1;
             // An id within 1 to 12 that the response cannot carry fails the whole message,
             // whereas an id above 12 is skipped and the rest is written.
             m.body.enumerate_property_response.entries[0].id = PRP_PROPERTY_DEVICE_PAUSED;
         },
         PRP_ERROR_INTERNAL},
        {"request 0", [&](prp_message_t& m) { request(m, 0); }, PRP_ERROR_INTERNAL},
        {"request 19", [&](prp_message_t& m) { request(m, 19); }, PRP_ERROR_INTERNAL},
        {"request 20", [&](prp_message_t& m) { request(m, 20); }, PRP_ERROR_INTERNAL},
        {"request 23", [&](prp_message_t& m) { request(m, 23); }, PRP_ERROR_INVALID_PARAMETER},
        {"calibration apply, null pointer with size 10",
         [&](prp_message_t& m) {
             request(m, 18);
             m.body.command_request.request.calibration_data.size = 10;
         },
         PRP_ERROR_INTERNAL},
        {"custom command, null pointer with a size",
         [&](prp_message_t& m) {
             request(m, 2);
             m.body.command_request.request.custom_command.size = 1;
         },
         PRP_ERROR_INTERNAL},
        {"response 0", [&](prp_message_t& m) { response(m, 0); }, PRP_ERROR_INTERNAL},
        {"response 20", [&](prp_message_t& m) { response(m, 20); }, PRP_ERROR_INTERNAL},
        {"response 255", [&](prp_message_t& m) { response(m, 255); }, PRP_ERROR_INVALID_PARAMETER},
        {"connect answer with a list of 257",
         [&](prp_message_t& m) {
             response(m, 1);
             // The writer refuses a capability list that is one too long. The reader treats the
             // same list differently and cuts it to 256 entries.
             m.body.command_response.response.connect.property_lists[2].count = 257;
         },
         PRP_ERROR_INVALID_DATA},
        {"65 diagnostic images",
         [&](prp_message_t& m) {
             response(m, 21);
             m.body.command_response.response.diagnostic_images.count = 65;
         },
         PRP_ERROR_INVALID_DATA},
        {"calibration data answer without a pointer",
         [&](prp_message_t& m) {
             response(m, 17);
             m.body.command_response.response.calibration_data.size = 4;
         },
         PRP_ERROR_INTERNAL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Context ctx;
        auto m = new_message();
        r.fill(*m);
        // The filler and the 999 below are marks: after a refusal both must be unchanged, so a
        // caller never sees a partly written frame or a size for it.
        Bytes buf(4096, 0xEE);
        size_t size = 999;
        EXPECT_EQ(r.result, prp_serialize(ctx.ctx, m.get(), buf.size(), buf.data(), &size));
        EXPECT_EQ(999u, size);
        EXPECT_EQ(Bytes(4096, 0xEE), buf);
        // A refusal is reported through the return value alone and adds no log line.
        EXPECT_TRUE(ctx.log.lines.empty());
    }
}

// ---------------------------------------------------------------------------------
// Frames from a foreign writer (the code flatc generates from the test schema)
// ---------------------------------------------------------------------------------
template <class F>
Bytes foreign(F build) {
    // The callable has to finish every string, vector and nested table before it starts the table
    // that refers to them, since FlatBuffers does not allow building one inside another. It
    // returns the root offset.
    FBB b;
    b.Finish(build(b));
    return frame_of(b.GetBufferPointer(), b.GetSize());
}

// The fixed id 55 is what expect_status and the reader loop look for, so a frame built without
// this helper would need its own check.
flatbuffers::Offset<pt::Envelope> envelope(FBB& b, pt::Message type,
                                           flatbuffers::Offset<void> message) {
    return pt::CreateEnvelope(b, 55, type, message);
}

// A null function leaves the sample offset at 0. The generated code then writes the type without
// the table, which is how the rows with an absent union value are made.
Bytes stream_frame(pt::Sample type, std::function<flatbuffers::Offset<void>(FBB&)> sample) {
    return foreign([&](FBB& b) {
        const auto s = sample ? sample(b) : flatbuffers::Offset<void>();
        return envelope(b, pt::Message_Stream, pt::CreateStreamWrapper(b, type, s).Union());
    });
}

// The status defaults to 0 and is part of the response wrapper, not of the answer table, so it can
// be set even when there is no answer.
Bytes response_frame(pt::Response type, std::function<flatbuffers::Offset<void>(FBB&)> answer,
                     uint32_t status = 0) {
    return foreign([&](FBB& b) {
        const auto a = answer ? answer(b) : flatbuffers::Offset<void>();
        return envelope(b, pt::Message_CommandResponse,
                        pt::CreateCommandResponse(b, status, type, a).Union());
    });
}

Bytes request_frame(pt::Request type, std::function<flatbuffers::Offset<void>(FBB&)> table) {
    return foreign([&](FBB& b) {
        const auto t = table ? table(b) : flatbuffers::Offset<void>();
        return envelope(b, pt::Message_CommandRequest,
                        pt::CreateRequestWrapper(b, type, t).Union());
    });
}

// A one-field table with a raw 32-bit or 8-bit value, whatever the schema says.
flatbuffers::Offset<void> raw_u32(FBB& b, uint32_t v) {
    const auto start = b.StartTable();
    // AddElement skips a value equal to the given default. With all ones as the default a 0 is
    // stored, and only 0xFFFFFFFF would be dropped. The offset 4 is the first field of a table.
    b.AddElement<uint32_t>(4, v, 0xFFFFFFFFu);  // written even when 0
    return flatbuffers::Offset<void>(b.EndTable(start));
}
flatbuffers::Offset<void> raw_u8(FBB& b, uint8_t v) {
    const auto start = b.StartTable();
    // The same device for a byte: any value but 0xFF is stored, including bool bytes other than 0
    // and 1.
    b.AddElement<uint8_t>(4, v, 0xFF);
    return flatbuffers::Offset<void>(b.EndTable(start));
}

flatbuffers::Offset<void> ts_only(FBB& b) {
    // Both halves are at their default, so this is a table without fields, used where a row needs
    // just some table as the union value.
    return pt::CreateTimestamp(b).Union();
}

// For frames that are well formed but cannot be represented: the reader succeeds and hands back a
// status message in their place, with the transaction id of the original so that it can still be
// matched.
void expect_status(const prp_message_t& m, uint32_t status) {
    EXPECT_EQ(PRP_MESSAGE_STATUS, m.kind);
    EXPECT_EQ(status, m.body.status);
    EXPECT_EQ(55u, m.transaction_id);
}

// Every row must deserialize without an error. Content the reader does not know becomes status 1,
// a list too long for the record becomes status 7, and values out of range are replaced in place,
// as each check spells out.
TEST(PrpMessages, ReaderOfForeignFrames) {
    struct Row {
        const char* name;
        Bytes frame;
        std::function<void(const prp_message_t&)> check;
    };
    // Longer than the 255 characters a text array can hold, so reading it has to cut it.
    const std::string long_name(300, 'n');
    std::vector<Row> rows;
    auto add = [&](const char* name, Bytes frame, std::function<void(const prp_message_t&)> check) {
        rows.push_back(Row{name, std::move(frame), std::move(check)});
    };

    // Members the reader does not read.
    add("stream member 14", stream_frame(static_cast<pt::Sample>(14), ts_only),
        [](const prp_message_t& m) { expect_status(m, 1); });
    add("stream member 0 (no sample)", stream_frame(pt::Sample_NONE, nullptr),
        [](const prp_message_t& m) { expect_status(m, 1); });
    // The message type says stream, but its table has no fields, so the sample type reads as 0 and
    // the result equals that of the row before.
    add("stream message without its wrapper",
        foreign([](FBB& b) { return envelope(b, pt::Message_Stream, pt::CreateEmpty(b).Union()); }),
        [](const prp_message_t& m) { expect_status(m, 1); });
    add("envelope type 12", foreign([](FBB& b) {
            return envelope(b, static_cast<pt::Message>(12), pt::CreateEmpty(b).Union());
        }),
        [](const prp_message_t& m) { expect_status(m, 1); });
    add("envelope without a message",
        foreign([](FBB& b) { return envelope(b, pt::Message_NONE, 0); }),
        [](const prp_message_t& m) { expect_status(m, 1); });
    add("notification of property 3", foreign([](FBB& b) {
            const auto v = pt::CreateFlag(b, true).Union();
            return envelope(b, pt::Message_PropertyNotification,
                            pt::CreatePropertyWrapper(b, pt::Property_PowerSave, v).Union());
        }),
        [](const prp_message_t& m) { expect_status(m, 1); });
    add("get-property response carrying property 6", foreign([](FBB& b) {
            const auto v = pt::CreateFlag(b, true).Union();
            return envelope(
                b, pt::Message_GetPropertyResponse,
                pt::CreateGetPropertyResponse(b, 0, pt::Property_PropertyFlag, v).Union());
        }),
        [](const prp_message_t& m) { expect_status(m, 1); });
    // A single entry the reader does not take turns the entire response into status 1. It is not
    // skipped and the other entries are not kept.
    add("enumerate entry of property 5", foreign([](FBB& b) {
            std::vector<flatbuffers::Offset<pt::PropertyWrapper>> entries = {
                pt::CreatePropertyWrapper(b, pt::Property_Paused, pt::CreateFlag(b, true).Union())};
            return envelope(
                b, pt::Message_EnumeratePropertyResponse,
                pt::CreateEnumeratePropertyResponse(b, 0, b.CreateVector(entries)).Union());
        }),
        [](const prp_message_t& m) { expect_status(m, 1); });
    // The 5 in the frame does not survive: without a response type the message is replaced, and
    // the replacement carries 1.
    add("command response without a type, status 5", response_frame(pt::Response_NONE, nullptr, 5),
        [](const prp_message_t& m) { expect_status(m, 1); });
    add("request member 19",
        request_frame(static_cast<pt::Request>(19),
                      [](FBB& b) { return pt::CreateEmpty(b).Union(); }),
        [](const prp_message_t& m) { expect_status(m, 1); });

    // Lists longer than the record holds.
    add("enumerate response with 300 entries", foreign([](FBB& b) {
            std::vector<flatbuffers::Offset<pt::PropertyWrapper>> entries;
            // 300 entries exceed the 256 of the record. The reader does not cut this list but
            // gives up the message and reports status 7.
            for (int i = 0; i < 300; ++i)
                entries.push_back(pt::CreatePropertyWrapper(b, pt::Property_AdvancedGazeFrequency,
                                                            pt::CreateReal(b, 1).Union()));
            return envelope(
                b, pt::Message_EnumeratePropertyResponse,
                pt::CreateEnumeratePropertyResponse(b, 0, b.CreateVector(entries)).Union());
        }),
        [](const prp_message_t& m) { expect_status(m, 7); });
    add("image collection with 11 list-A entries",
        stream_frame(pt::Sample_ImageCollection,
                     [](FBB& b) {
                         std::vector<flatbuffers::Offset<pt::EntryA>> a(11);
                         for (auto& e : a) e = pt::CreateEntryA(b);
                         // The vector must be complete before ImageCollectionBuilder is created,
                         // because its constructor starts a table and nothing else may be built
                         // until Finish.
                         const auto list = b.CreateVector(a);
                         pt::ImageCollectionBuilder ic(b);
                         ic.add_list_a(list);
                         return ic.Finish().Union();
                     }),
        [](const prp_message_t& m) { expect_status(m, 7); });
    add("image collection with 65 list-B entries",
        stream_frame(pt::Sample_ImageCollection,
                     [](FBB& b) {
                         std::vector<flatbuffers::Offset<pt::EntryB>> e(65);
                         for (auto& x : e) x = pt::CreateEntryB(b);
                         const auto list = b.CreateVector(e);
                         pt::ImageCollectionBuilder ic(b);
                         ic.add_list_b(list);
                         return ic.Finish().Union();
                     }),
        [](const prp_message_t& m) { expect_status(m, 7); });
    // One face over the limit of 64. The table is otherwise valid, so the count alone leads to
    // status 7.
    add("65 faces",
        stream_frame(pt::Sample_MultipleFaces,
                     [](FBB& b) {
                         std::vector<flatbuffers::Offset<pt::Face>> f(65);
                         for (auto& x : f) x = pt::CreateFace(b);
                         return pt::CreateMultipleFaces(b, 0, b.CreateVector(f)).Union();
                     }),
        [](const prp_message_t& m) { expect_status(m, 7); });
    add("65 diagnostic images",
        response_frame(pt::Response_DiagnosticImagesRetrieve,
                       [](FBB& b) {
                           std::vector<flatbuffers::Offset<pt::Image>> images(65);
                           for (auto& x : images) x = pt::CreateImage(b);
                           return pt::CreateDiagnosticImages(b, b.CreateVector(images)).Union();
                       }),
        [](const prp_message_t& m) { expect_status(m, 7); });
    add("connect answer with 300 streams, one of them 40",
        response_frame(pt::Response_ConnectAnswer,
                       [](FBB& b) {
                           std::vector<int32_t> streams(300, 2);
                           // Wire values are one less than those in the record, so the 2 in the
                           // other elements reads as stream 3. 40 is outside the range and reads
                           // as 0, without affecting its neighbours.
                           streams[0] = 40;
                           const auto caps =
                               pt::CreateCapabilities(b, 0, 0, 0, 0, b.CreateVector(streams));
                           return pt::CreateConnectAnswer(b, 0, false, caps).Union();
                       }),
        [](const prp_message_t& m) {
            ASSERT_EQ(PRP_MESSAGE_COMMAND_RESPONSE, m.kind);
            const auto& c = m.body.command_response.response.connect;
            // Capability lists are cut to 256, unlike the lists above that lead to status 7.
            // Element 255 is the last one kept, and the absent commands list reads as empty.
            EXPECT_EQ(256u, c.streams.count);
            EXPECT_EQ(0, c.streams.values[0]);
            EXPECT_EQ(3, c.streams.values[255]);
            EXPECT_EQ(0u, c.commands.count);
        });

    // Values outside their range, strings longer than their arrays.
    add("presence wire 7",
        stream_frame(pt::Sample_Presence,
                     [](FBB& b) { return pt::CreatePresence(b, 0, 7).Union(); }),
        [](const prp_message_t& m) { EXPECT_EQ(0u, m.body.stream.sample.presence.presence); });
    add("presence wire 0 written explicitly",
        stream_frame(pt::Sample_Presence,
                     [](FBB& b) {
                         const auto ts = pt::CreateTimestamp(b);
                         const auto start = b.StartTable();
                         b.AddOffset(4, ts);
                         // The default of 1 forces the 0 into the buffer, which the generated
                         // function would leave out. Written or absent, wire 0 must read as
                         // presence 1.
                         b.AddElement<int32_t>(6, 0, 1);
                         return flatbuffers::Offset<void>(b.EndTable(start));
                     }),
        [](const prp_message_t& m) { EXPECT_EQ(1u, m.body.stream.sample.presence.presence); });
    add("eye selection wire 5",
        request_frame(pt::Request_CalibrationStart, [](FBB& b) { return raw_u32(b, 5); }),
        [](const prp_message_t& m) {
            EXPECT_EQ(0u, m.body.command_request.request.eye_selection);
        });
    // Wire 2 is the highest eye selection and reads as 3, one more, while the 5 in the row before
    // reads as 0.
    add("eye selection wire 2",
        request_frame(pt::Request_CalibrationStart, [](FBB& b) { return raw_u32(b, 2); }),
        [](const prp_message_t& m) {
            EXPECT_EQ(3u, m.body.command_request.request.eye_selection);
        });
    add("status wire 9", foreign([](FBB& b) {
            return envelope(b, pt::Message_Status, pt::CreateStatus(b, 9).Union());
        }),
        [](const prp_message_t& m) { expect_status(m, 1); });
    // The highest property, 12, travels as 11, so wire 12 is just outside and reads as none. The
    // status beside it is kept, as only the bad field is replaced.
    add("property status with property wire 12", foreign([](FBB& b) {
            return envelope(b, pt::Message_PropertyStatus,
                            pt::CreatePropertyStatus(b, 3, 12).Union());
        }),
        [](const prp_message_t& m) {
            EXPECT_EQ(PRP_MESSAGE_PROPERTY_STATUS, m.kind);
            EXPECT_EQ(3u, m.body.property_status.status);
            EXPECT_EQ(PRP_PROPERTY_NONE, m.body.property_status.property);
        });
    // The same boundary for streams: stream 13 travels as 12, so wire 13 reads as none.
    add("subscription answer with stream wire 13",
        response_frame(pt::Response_SubscriptionStart,
                       [](FBB& b) { return pt::CreateStream(b, 13).Union(); }),
        [](const prp_message_t& m) {
            EXPECT_EQ(PRP_STREAM_NONE, m.body.command_response.response.stream);
        });
    add("device name of 300 characters", foreign([&](FBB& b) {
            const auto v = pt::CreateTextDirect(b, long_name.c_str()).Union();
            return envelope(b, pt::Message_SetProperty,
                            pt::CreatePropertyWrapper(b, pt::Property_DeviceName, v).Union());
        }),
        [&](const prp_message_t& m) {
            ASSERT_EQ(PRP_MESSAGE_SET_PROPERTY, m.kind);
            // 255 characters remain and the last byte of the array is the terminator. The
            // std::string comparison would notice if the text ran on beyond it.
            EXPECT_EQ(long_name.substr(0, 255), std::string(m.body.property.value.text));
        });
    // The name array takes 9 characters and a terminator, so the last three are cut. The data
    // vector is not written at all and must read as a null pointer with size 0.
    add("diagnostic image named with 12 characters",
        response_frame(pt::Response_DiagnosticImagesRetrieve,
                       [](FBB& b) {
                           std::vector<flatbuffers::Offset<pt::Image>> images = {
                               pt::CreateImageDirect(b, nullptr, "abcdefghijkl")};
                           return pt::CreateDiagnosticImages(b, b.CreateVector(images)).Union();
                       }),
        [](const prp_message_t& m) {
            const auto& d = m.body.command_response.response.diagnostic_images;
            ASSERT_EQ(1u, d.count);
            EXPECT_STREQ("abcdefghi", d.images[0].name);
            EXPECT_EQ(nullptr, d.images[0].data);
            EXPECT_EQ(0u, d.images[0].size);
        });
    add("bool byte 2 reads false", foreign([](FBB& b) {
            // A generated bool field could not hold a 2, so the byte is stored directly. It must
            // not be taken for true just because it is not zero.
            const auto v = raw_u8(b, 2);
            return envelope(b, pt::Message_SetProperty,
                            pt::CreatePropertyWrapper(b, pt::Property_PowerSave, v).Union());
        }),
        [](const prp_message_t& m) {
            ASSERT_EQ(PRP_MESSAGE_SET_PROPERTY, m.kind);
            EXPECT_FALSE(m.body.property.value.flag);
        });

    // A union member whose type is present and whose table is not: all fields absent.
    add("device name without its table", foreign([](FBB& b) {
            return envelope(b, pt::Message_SetProperty,
                            pt::CreatePropertyWrapper(b, pt::Property_DeviceName, 0).Union());
        }),
        [](const prp_message_t& m) {
            ASSERT_EQ(PRP_MESSAGE_SET_PROPERTY, m.kind);
            EXPECT_EQ(PRP_PROPERTY_DEVICE_NAME, m.body.property.id);
            EXPECT_STREQ("", m.body.property.value.text);
        });
    add("custom sample without its table", stream_frame(pt::Sample_Custom, nullptr),
        [](const prp_message_t& m) {
            ASSERT_EQ(PRP_MESSAGE_STREAM, m.kind);
            EXPECT_EQ(PRP_STREAM_CUSTOM, m.body.stream.stream);
            EXPECT_EQ(nullptr, m.body.stream.sample.custom.data);
            EXPECT_EQ(0u, m.body.stream.sample.custom.size);
        });
    add("subscription request without its table",
        request_frame(pt::Request_SubscriptionStart, nullptr), [](const prp_message_t& m) {
            // The absent field counts as wire 0, and one is added as for any other value, so the
            // result is the first stream and not none.
            EXPECT_EQ(PRP_STREAM_CUSTOM, m.body.command_request.request.stream);
        });
    // The halves join to 0xFFFFFFFFFFFFFFFE, which is -2 as a signed number. Because they differ,
    // a reader that swapped them would fail here.
    add("time sync answer by halves",
        response_frame(pt::Response_Timesync,
                       [](FBB& b) {
                           return pt::CreateTimesyncAnswer(
                                      b, pt::CreateTimestamp(b, 0xFFFFFFFFu, 0xFFFFFFFEu))
                               .Union();
                       }),
        [](const prp_message_t& m) {
            EXPECT_EQ(-2, m.body.command_response.response.device_time);
        });

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Context ctx;
        auto m = new_message();
        ASSERT_EQ(PRP_ERROR_NO_ERROR,
                  prp_deserialize(ctx.ctx, r.frame.data(), r.frame.size(), m.get()));
        // Holds for every row, including those whose message was replaced by a status.
        EXPECT_EQ(55u, m->transaction_id);
        r.check(*m);
    }
}

// Verification: what the union rules and the table layout refuse.
TEST(PrpMessages, VerificationFailures) {
    std::vector<std::pair<const char*, Bytes>> rows;
    rows.emplace_back("union value with type 0", foreign([](FBB& b) {
                          const auto status = pt::CreateStatus(b, 1);
                          const auto start = b.StartTable();
                          // Offsets 4, 6 and 8 are the envelope's transaction id, message type and
                          // message. The default of 1 on the type makes the 0 really appear in the
                          // table, next to a value that contradicts it.
                          b.AddOffset(8, status);
                          b.AddElement<uint8_t>(6, 0, 1);
                          return flatbuffers::Offset<void>(b.EndTable(start));
                      }));
    // The type field is absent here instead of 0. A reader sees 0 in both cases, and both must be
    // refused while a value is present.
    rows.emplace_back("union value without a type", foreign([](FBB& b) {
                          const auto status = pt::CreateStatus(b, 1);
                          const auto start = b.StartTable();
                          b.AddOffset(8, status);
                          return flatbuffers::Offset<void>(b.EndTable(start));
                      }));
    // The sample is what makes this fail: type 0 without a sample passes verification in the test
    // above and reads as status 1.
    rows.emplace_back("nested union value with type 0", stream_frame(pt::Sample_NONE, ts_only));
    // The number sits in the slot where the offset of the point table belongs. Followed as an
    // offset, 0x7FFFFFF0 leads far beyond the end of this small frame.
    rows.emplace_back(
        "scalar where a table is expected",
        request_frame(pt::Request_CollectData2D, [](FBB& b) { return raw_u32(b, 0x7FFFFFF0u); }));
    // A string whose terminator is overwritten.
    {
        Context ctx;
        auto m = new_message();
        m->kind = PRP_MESSAGE_SET_PROPERTY;
        m->body.property.id = PRP_PROPERTY_DEVICE_NAME;
        strcpy(m->body.property.value.text, "unterminated");
        // Starts from a frame the writer made, so that the one byte changed below is its only
        // defect.
        Bytes frame = write_frame(ctx, *m);
        const auto at =
            std::search(frame.begin(), frame.end(), m->body.property.value.text,
                        m->body.property.value.text + strlen(m->body.property.value.text));
        // Stops before the write below, which would land outside the frame if the text were not
        // found. The byte right after the text is its terminator.
        ASSERT_NE(frame.end(), at);
        *(at + static_cast<long>(strlen(m->body.property.value.text))) = 'x';
        rows.emplace_back("string without its terminator", frame);
    }
    // A byte vector whose length runs past the frame.
    {
        Context ctx;
        auto m = new_message();
        // Four distinct bytes make the vector's elements easy to find in the frame, since nothing
        // else is likely to match them.
        static const uint8_t marker[] = {0xA1, 0xB2, 0xC3, 0xD4};
        m->kind = PRP_MESSAGE_COMMAND_REQUEST;
        m->body.command_request.command = PRP_REQUEST_CALIBRATION_APPLY;
        m->body.command_request.request.calibration_data = prp_bytes_t{marker, sizeof marker};
        Bytes frame = write_frame(ctx, *m);
        // The 32-bit length comes directly before the elements, lowest byte first. Changing that
        // byte from 4 to 0xFF makes the vector claim 255 bytes.
        const auto at = std::search(frame.begin(), frame.end(), marker, marker + sizeof marker);
        ASSERT_NE(frame.end(), at);
        *(at - 4) = 0xFF;  // length word in front of the elements
        rows.emplace_back("byte vector longer than the frame", frame);
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        Context ctx;
        auto m = new_message();
        EXPECT_EQ(PRP_ERROR_INVALID_DATA,
                  prp_deserialize(ctx.ctx, r.second.data(), r.second.size(), m.get()));
        // A frame that fails verification is logged exactly once, in contrast to a refusal by the
        // writer, which is not logged.
        EXPECT_EQ(1u, ctx.log.lines.size());
        // Nothing of the rejected frame may count as received, so the fill level must be back at
        // zero.
        EXPECT_EQ(0u, ctx.ctx->receive_fill);
    }
}

}  // namespace
}  // namespace prp_test_util

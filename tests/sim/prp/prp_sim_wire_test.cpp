// The simulator's own tables against the other implementations: src/prp's reader reads
// every record the simulator writes back to the record, flatc (independent schema) decodes
// the simulator's frames to the same JSON as the codec's, and the simulator's request
// reader reads every request src/prp's writers produce. Uses the codec tests' table of
// records of every kind.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "prp/prp_test_util.h"
#include "prp_sim.h"
#include "prp_sim_internal.h"
#include "prp_test_generated.h"
#include "support/flatc_json.h"

using namespace zelvo_sim_prp;
using prp_test_util::Bytes;
using prp_test_util::Case;
using prp_test_util::Context;

namespace {

// Splits the shared table in two: sent_cases keeps the records for which this is false, and the
// request test keeps the others. A request kind left out here would reach sim_write and fail in
// its default branch.
bool is_request_kind(uint32_t kind) {
    return kind == PRP_MESSAGE_SET_PROPERTY || kind == PRP_MESSAGE_GET_PROPERTY ||
           kind == PRP_MESSAGE_ENUMERATE_PROPERTY || kind == PRP_MESSAGE_COMMAND_REQUEST;
}

// The simulator's writer for a record of any kind a device service sends.
Bytes sim_write(const prp_message_t& m) {
    const uint32_t id = m.transaction_id;
    const auto& b = m.body;
    switch (m.kind) {
        case PRP_MESSAGE_STATUS:
            return write_status_frame(id, b.status);
        case PRP_MESSAGE_STREAM:
            return write_stream_frame(id, b.stream);
        case PRP_MESSAGE_PROPERTY_NOTIFICATION:
            return write_notification_frame(id, b.property);
        case PRP_MESSAGE_PROPERTY_STATUS:
            return write_property_status_frame(id, b.property_status.status,
                                               b.property_status.property);
        case PRP_MESSAGE_GET_PROPERTY_RESPONSE:
            return write_get_property_response_frame(id, b.get_property_response.status,
                                                     b.get_property_response.property);
        // The writer takes bare frequencies, so entries with another property id are dropped here.
        // Such an entry would make the record read back differ from the one written.
        case PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE: {
            std::vector<float> f;
            const auto& e = b.enumerate_property_response;
            for (uint32_t i = 0; i < e.count; ++i)
                if (e.entries[i].id == PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY)
                    f.push_back(e.entries[i].value.real);
            return write_enumerate_response_frame(id, e.status, f);
        }
        case PRP_MESSAGE_COMMAND_RESPONSE:
            return write_command_response_frame(id, b.command_response);
        // ADD_FAILURE records the failure without returning, so it can be used in a function that
        // returns a value. The empty frame just lets the caller go on.
        default:
            ADD_FAILURE() << "not a kind the service writes: " << m.kind;
            return {};
    }
}

// A case's kind is known only after its fill has run, so each one is filled into a scratch record.
// Table order is kept.
std::vector<Case> sent_cases() {
    std::vector<Case> out;
    for (const Case& c : prp_test_util::round_trip_cases()) {
        auto m = prp_test_util::new_message();
        c.fill(*m);
        if (!is_request_kind(m->kind)) out.push_back(c);
    }
    return out;
}

TEST(PrpSimWire, CodecReadsEveryRecordTheSimulatorWrites) {
    const std::vector<Case> cases = sent_cases();
    // Without this floor, a filter that rejected too much would let the loop pass with little or
    // nothing checked.
    ASSERT_GT(cases.size(), 30u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context ctx;
        auto written = prp_test_util::new_message();
        c.fill(*written);
        // Set after fill, which may write its own id, and before sim_write, so that the frame and
        // the final whole-record compare both use it.
        written->transaction_id = 77;
        const Bytes frame = sim_write(*written);
        auto read = prp_test_util::new_message();
        // The 0xCD pattern shows up in the final memcmp wherever the reader leaves a field or a
        // padding byte unset, where zeroed memory could hide it.
        memset(read.get(), 0xCD, sizeof *read);
        ASSERT_EQ(PRP_ERROR_NO_ERROR,
                  prp_deserialize(ctx.ctx, frame.data(), frame.size(), read.get()));
        // Byte vectors compare by content; then the originals go in so whole records compare.
        std::vector<std::pair<const uint8_t*, uint64_t>> originals;
        // The two visits pair byte vectors by position, so the records must be walked in the same
        // order. The callback gets references, which lets the second visit overwrite the pointers.
        prp_test_util::visit_bytes(*written, [&](const uint8_t*& data, uint64_t& size) {
            originals.emplace_back(data, size);
        });
        size_t i = 0;
        prp_test_util::visit_bytes(*read, [&](const uint8_t*& data, uint64_t& size) {
            // A failed ASSERT inside a lambda leaves the lambda, not the test. Here that is enough
            // to keep originals[i] within range for this call.
            ASSERT_LT(i, originals.size());
            ASSERT_EQ(originals[i].second, size);
            // An empty vector may have a null pointer, which memcmp must not be given even for
            // zero bytes.
            if (size) {
                EXPECT_EQ(0, memcmp(originals[i].first, data, size));
            }
            data = originals[i].first;
            ++i;
        });
        EXPECT_EQ(0, memcmp(written.get(), read.get(), sizeof(prp_message_t)));
    }
}

TEST(PrpSimWire, FlatcDecodesSimulatorFramesAsTheCodecsOwn) {
    const std::vector<Case> cases = sent_cases();
    std::vector<Bytes> frames;
    for (const Case& c : cases) {
        auto m = prp_test_util::new_message();
        c.fill(*m);
        m->transaction_id = 77;
        frames.push_back(sim_write(*m));
    }
    std::vector<std::string> json;
    std::string output;
    // The frames go through in one call and come back by position, so json[i] belongs to cases[i].
    // The 12 equals the header length that the tests below skip to reach the flatbuffer.
    ASSERT_TRUE(zelvo_test::flatc_decode(PRP_SIM_FLATC, PRP_SIM_SCHEMA, frames, 12, &json, &output))
        << output;
    ASSERT_EQ(cases.size(), json.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A case without expected text is not compared, but its frame still had to pass through
        // flatc.
        if (!cases[i].json.empty()) {
            EXPECT_EQ(cases[i].json, json[i]);
        }
    }
}

// What the simulator's request reader must make of a record src/prp wrote.
void expect_request_matches(const prp_message_t& m, const Request& r) {
    EXPECT_EQ(m.transaction_id, r.transaction_id);
    EXPECT_EQ((uint32_t)m.kind, r.kind);
    EXPECT_TRUE(r.readable);
    const auto& b = m.body;
    if (m.kind == PRP_MESSAGE_SET_PROPERTY) {
        EXPECT_EQ((uint32_t)b.property.id, r.member);
        // A bytewise compare of the whole property, so padding and unused value bytes must match
        // as well as the id and the value.
        EXPECT_EQ(0, memcmp(&b.property, &r.value, sizeof r.value));
        return;
    }
    // Get and enumerate requests carry just a property id, which the reader must report both as
    // the property and as the member.
    if (m.kind != PRP_MESSAGE_COMMAND_REQUEST) {
        EXPECT_EQ((uint32_t)b.property_id, r.property);
        EXPECT_EQ((uint32_t)b.property_id, r.member);
        return;
    }
    const prp_command_request_t& q = b.command_request;
    EXPECT_EQ((uint32_t)q.command, r.member);
    // Null data becomes an empty vector, so a null pointer and a zero-length vector both match an
    // empty r.data, with no arithmetic done on null.
    auto bytes = [](const uint8_t* data, uint64_t size) {
        return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
    };
    // The command tells which part of the request union is valid, so each case reads just the part
    // belonging to its command.
    switch (q.command) {
        case PRP_REQUEST_CONNECT:
            EXPECT_EQ(q.request.client_id, r.client_id);
            break;
        case PRP_REQUEST_CUSTOM_COMMAND:
            EXPECT_EQ(q.request.custom_command.identifier, r.identifier);
            EXPECT_EQ(bytes(q.request.custom_command.data, q.request.custom_command.size), r.data);
            break;
        case PRP_REQUEST_SUBSCRIPTION_START:
        case PRP_REQUEST_SUBSCRIPTION_STOP:
            EXPECT_EQ((uint32_t)q.request.stream, r.stream);
            break;
        case PRP_REQUEST_NOTIFICATION_START:
        case PRP_REQUEST_NOTIFICATION_STOP:
            EXPECT_EQ((uint32_t)q.request.property, r.property);
            break;
        case PRP_REQUEST_CUSTOM_STREAM_START:
        case PRP_REQUEST_CUSTOM_STREAM_STOP:
            EXPECT_EQ(q.request.identifier, r.identifier);
            break;
        case PRP_REQUEST_CALIBRATION_START:
            EXPECT_EQ(q.request.eye_selection, r.eye_selection);
            break;
        case PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D:
        case PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D:
            EXPECT_EQ(q.request.point_2d.x, r.point_2d.x);
            EXPECT_EQ(q.request.point_2d.y, r.point_2d.y);
            break;
        case PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D:
        case PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D:
            // Compared by bytes, unlike the 2D point above: here 0.0 and -0.0 would count as
            // different.
            EXPECT_EQ(0, memcmp(&q.request.point_3d, &r.point_3d, sizeof r.point_3d));
            break;
        case PRP_REQUEST_CALIBRATION_APPLY:
            EXPECT_EQ(bytes(q.request.calibration_data.data, q.request.calibration_data.size),
                      r.data);
            break;
        // Commands not listed above are checked through the id, kind, readable flag and member
        // alone.
        default:
            break;
    }
}

TEST(PrpSimWire, SimulatorReadsEveryRequestTheCodecWrites) {
    size_t seen = 0;
    for (const Case& c : prp_test_util::round_trip_cases()) {
        auto m = prp_test_util::new_message();
        c.fill(*m);
        if (!is_request_kind(m->kind)) continue;
        SCOPED_TRACE(c.name);
        ++seen;
        // Four different byte values reveal a swapped or truncated id, which a small number such
        // as 77 could partly hide.
        m->transaction_id = 0x12345678;
        Context ctx;
        const Bytes frame = prp_test_util::write_frame(ctx, *m);
        // A new Request for each case keeps values read from an earlier frame from satisfying a
        // later check.
        Request r;
        ASSERT_TRUE(read_request_frame(frame.data(), frame.size(), &r));
        // The request keeps the received frame whole, header included.
        EXPECT_EQ(frame, r.frame);
        expect_request_matches(*m, r);
    }
    EXPECT_GE(seen, 25u);  // every request member and the three property requests
}

// Starts from a frame that is known to read and breaks one thing at a time, so each refusal has a
// single cause.
TEST(PrpSimWire, RequestReaderRefusesBrokenFramesAndMarksUnreadMembers) {
    Context ctx;
    auto m = prp_test_util::new_message();
    m->kind = PRP_MESSAGE_COMMAND_REQUEST;
    m->body.command_request.command = PRP_REQUEST_CALIBRATION_APPLY;
    static const uint8_t kData[] = {9, 8, 7};
    m->body.command_request.request.calibration_data = prp_bytes_t{kData, sizeof kData};
    const Bytes good = prp_test_util::write_frame(ctx, *m);
    Request r;
    ASSERT_TRUE(read_request_frame(good.data(), good.size(), &r));

    Bytes bad_magic = good;
    bad_magic[0] ^= 1;
    // Bytes 4 to 7 hold the flatbuffer size and bytes 8 to 11 that size XORed with the magic, both
    // low byte first. Flipping one bit here makes the two disagree.
    Bytes bad_check = good;
    bad_check[8] ^= 1;
    // This buffer is one byte shorter than its header announces and the next is one byte longer.
    // The reader takes exactly one frame, so both must be refused.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes tiny = prp_test_util::frame_of(good.data() + 12, 4);  // below 8 bytes of flatbuffer
    for (const Bytes* b : {&bad_magic, &bad_check, &truncated, &trailing, &tiny})
        EXPECT_FALSE(read_request_frame(b->data(), b->size(), &r));
    // Every single-byte corruption of the flatbuffer is either read or refused, never
    // read outside the buffer (the sanitizer build watches).
    for (size_t i = 12; i < good.size(); ++i) {
        Bytes x = good;
        x[i] ^= 0xFF;
        read_request_frame(x.data(), x.size(), &r);
    }

    // A stream message sent to the service is not a request it reads.
    auto s = prp_test_util::new_message();
    s->kind = PRP_MESSAGE_STREAM;
    s->body.stream.stream = PRP_STREAM_GAZE_POINT;
    const Bytes stream = prp_test_util::write_frame(ctx, *s);
    // The return value and readable answer different questions: a well-formed frame returns true
    // and reports its kind, even when its message is not one the reader decodes.
    ASSERT_TRUE(read_request_frame(stream.data(), stream.size(), &r));
    EXPECT_FALSE(r.readable);
    EXPECT_EQ(r.kind, (uint32_t)PRP_MESSAGE_STREAM);

    // A header announcing more than the simulator takes is not a frame.
    size_t frame_size = 0;
    Bytes huge = good;
    // One over the limit, with the check word recomputed to agree, so size is the sole reason to
    // refuse. For k = 1, bits 8 to 15 go to huge[5] and their check to huge[9].
    const uint32_t n = (uint32_t)kMaxReceivedFrame + 1;
    for (int k = 0; k < 4; ++k) {
        huge[4 + k] = (uint8_t)(n >> (8 * k));
        huge[8 + k] = (uint8_t)((n ^ PRP_FRAME_MAGIC) >> (8 * k));
    }
    // The buffer is far shorter than the announced size, yet the answer must be kInvalid and not
    // kNeedMore: the limit is judged from the header, before waiting for the rest.
    EXPECT_EQ(FrameScan::kInvalid,
              scan_frame(huge.data(), huge.size(), kMaxReceivedFrame, &frame_size));
    // Eleven bytes are one short of a full header, so even a good frame cannot be judged yet.
    EXPECT_EQ(FrameScan::kNeedMore, scan_frame(good.data(), 11, kMaxReceivedFrame, &frame_size));
}

// Above the codec's frame cap, so flatc's generated reader checks the bytes instead.
TEST(PrpSimWire, LargeCalibrationAnswerCarriesEveryByte) {
    // 3,145,733 bytes; the extra 5 make the length no multiple of 4, so the vector's end is not
    // aligned.
    std::vector<uint8_t> data(3 * 1024 * 1024 + 5);
    // The values run 7, 138, 13 and so on. As 131 is odd, they repeat only after 256 bytes, so
    // data shifted by a smaller distance does not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 131 + 7);
    const Bytes frame =
        write_command_response_bytes(5, 0, PRP_REQUEST_CALIBRATION_RETRIEVE, data, 0);
    // Copied out without the header so the flatbuffer starts at the beginning of its own
    // allocation; inside the frame it would sit at offset 12, which is no multiple of 8.
    std::vector<uint8_t> fb(frame.begin() + 12, frame.end());
    flatbuffers::Verifier v(fb.data(), fb.size());
    // Must come before the accessors below, which follow offsets in the buffer without checking
    // bounds.
    ASSERT_TRUE(prp_test::VerifyEnvelopeBuffer(v));
    const prp_test::Envelope* e = prp_test::GetEnvelope(fb.data());
    EXPECT_EQ(5u, e->transaction_id());
    const prp_test::CommandResponse* r = e->message_as_CommandResponse();
    // The union accessors return null when the stored type is a different one, so these checks
    // also prove which message and response were written.
    ASSERT_NE(nullptr, r);
    const prp_test::Bytes* b = r->response_as_CalibrationRetrieve();
    ASSERT_NE(nullptr, b);
    ASSERT_NE(nullptr, b->data());
    ASSERT_EQ(data.size(), b->data()->size());
    EXPECT_EQ(0, memcmp(data.data(), b->data()->data(), data.size()));
}

}  // namespace

// One-byte mutation sweep: every byte of a frame of each written record set to a handful
// of values and bit-flipped, read on one context (fresh after each accepted or refused
// frame). Nothing may overrun, leak or hang; every accepted flatbuffer must also pass the
// verifier flatc generates from the independent schema, and everything the record points
// at is touched so that a bad pointer shows under the sanitizers.
#include "prp_test_generated.h"
#include "prp_test_util.h"

namespace prp_test_util {
namespace {

size_t touch(prp_message_t& m) {
    size_t sum = 0;
    visit_bytes(m, [&](const uint8_t*& data, uint64_t& size) {
        for (uint64_t i = 0; i < size; ++i) sum += data[i];
    });
    switch (m.kind) {
        case PRP_MESSAGE_PROPERTY_NOTIFICATION:
        case PRP_MESSAGE_SET_PROPERTY:
            sum += strnlen(m.body.property.value.text, PRP_STRING_SIZE);
            break;
        case PRP_MESSAGE_COMMAND_RESPONSE:
            if (m.body.command_response.command == PRP_REQUEST_CONNECT) {
                const auto& c = m.body.command_response.response.connect;
                sum += strlen(c.text) + c.streams.count + c.commands.count;
                for (const auto& s : c.device_info) sum += strlen(s);
                EXPECT_LE(c.streams.count, PRP_CAPABILITY_LIST_MAX);
            }
            if (m.body.command_response.command == PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE) {
                const auto& d = m.body.command_response.response.diagnostic_images;
                EXPECT_LE(d.count, PRP_DIAGNOSTIC_IMAGES_MAX);
                for (uint32_t i = 0; i < d.count; ++i) sum += strlen(d.images[i].name);
            }
            break;
        case PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE:
            EXPECT_LE(m.body.enumerate_property_response.count, PRP_ENUMERATE_PROPERTY_MAX);
            break;
        default:
            break;
    }
    return sum;
}

TEST(PrpSweep, OneByteMutationsOfEveryRecord) {
    size_t accepted = 0, refused = 0, waiting = 0;
    for (const Case& c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        Bytes frame;
        {
            Context w;
            auto m = new_message();
            c.fill(*m);
            frame = write_frame(w, *m);
        }
        auto ctx = std::make_unique<Context>();
        auto out = new_message();
        for (size_t pos = 0; pos < frame.size(); ++pos) {
            const uint8_t original = frame[pos];
            const uint8_t values[] = {0x00,
                                      0xFF,
                                      0x80,
                                      0x7F,
                                      static_cast<uint8_t>(original + 1),
                                      static_cast<uint8_t>(original ^ 0x01),
                                      static_cast<uint8_t>(original ^ 0x10)};
            for (uint8_t v : values) {
                if (v == original) continue;
                Bytes mutated = frame;
                mutated[pos] = v;
                const prp_error_t e =
                    prp_deserialize(ctx->ctx, mutated.data(), mutated.size(), out.get());
                if (e == PRP_ERROR_NO_ERROR) {
                    ++accepted;
                    flatbuffers::Verifier verifier(mutated.data() + PRP_FRAME_HEADER_SIZE,
                                                   mutated.size() - PRP_FRAME_HEADER_SIZE);
                    EXPECT_TRUE(prp_test::VerifyEnvelopeBuffer(verifier))
                        << "byte " << pos << " = " << int(v);
                    touch(*out);
                } else if (e == PRP_ERROR_INVALID_DATA) {
                    ++refused;
                } else {
                    ASSERT_EQ(PRP_ERROR_NEED_MORE_DATA, e) << "byte " << pos;
                    ++waiting;
                }
                // Start clean for the next mutation: a waiting or returned frame would shift it.
                if (e != PRP_ERROR_INVALID_DATA) ctx = std::make_unique<Context>();
            }
        }
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace prp_test_util

// flatc, with a schema typed independently from the message tables, decodes a frame of
// every written kind to the JSON we expect.
#include "messages_test_util.h"
#include "support/flatc_json.h"

namespace vdsp_messages_test {
namespace {

TEST(VdspMessagesFlatc, DecodesEveryWrittenKind) {
    const auto& cases = round_trip_cases();
    std::vector<Bytes> frames;
    for (const auto& c : cases) {
        Context ctx;
        frames.push_back(write_frame(ctx, 77, c.write));
        ASSERT_GT(frames.back().size(), 12u);
    }
    std::vector<std::string> json;
    std::string output;
    ASSERT_TRUE(
        zelvo_test::flatc_decode(VDSP_TEST_FLATC, VDSP_TEST_SCHEMA, frames, 12, &json, &output))
        << output;
    ASSERT_EQ(json.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].json, json[i]);
    }
}

}  // namespace
}  // namespace vdsp_messages_test

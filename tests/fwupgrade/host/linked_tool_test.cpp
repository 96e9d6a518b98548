// A tool linked with the firmware library the ordinary way (-lzelvo_firmware_upgrade, no
// symbol export flag): it defines the host transport functions (host_transport.cpp) and calls
// the library directly. The library's references to them are bound when it is loaded.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fwupgrade/fwupgrade.h"
#include "package_builder.h"
#include "socket_devices.h"

namespace {

typedef std::vector<std::pair<int, int>> state_log;

void record_state(zelvo_fwupgrade_state_t state, int progress, void* user) {
    static_cast<state_log*>(user)->push_back({int(state), progress});
}

void record_line(void* user, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

TEST(FwupgradeLinkedTool, DrivesAVelkDeviceThroughItsOwnTransport) {
    socket_device_server<velk_device_t> device("");
    ASSERT_TRUE(device.listening());
    std::vector<std::string> lines;
    zelvo_fwupgrade_custom_log_t sink{&lines, record_line};
    zelvo_fwupgrade_context_t* ctx = nullptr;
    ASSERT_EQ(zelvo_fwupgrade_context_create(&ctx, "rix-tcp://127.0.0.1", nullptr, &sink),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR)
        << (lines.empty() ? std::string() : lines[0]);

    int version = 0;
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(ctx, &version), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(version, 2);
    zelvo_fwupgrade_metadata_t md;
    ASSERT_EQ(zelvo_fwupgrade_get_eye_tracker_metadata(ctx, &md), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_STREQ(md.platform_type, "velk-pt");

    std::vector<uint8_t> image(64u << 10);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    state_log states;
    fwupgrade_custom_state_receiver_t receiver{&states, record_state};
    std::vector<uint8_t> pkg = package_builder().image(image).bytes;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(states, (state_log{{3, 40}, {3, 60}, {5, 100}}));
    device.with_device([&](velk_device_t& d) { EXPECT_TRUE(d.image == image); });
    EXPECT_EQ(zelvo_fwupgrade_context_destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_TRUE(lines.empty());
}

}  // namespace

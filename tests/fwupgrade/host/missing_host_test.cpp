// A tool that supplies no host transport, but whose process holds the engine's own transport
// (with its transport_wait over wait objects, a different function under the same name): the
// library must not bind that, and refuses to connect with a clear line.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwupgrade/fwupgrade.h"
#include "transport/transport.h"

namespace {

void record_line(void* user, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

TEST(FwupgradeHostTransport, AnIncompleteSetIsNotBound) {
    // The engine's transport_wait is in this process and exported.
    ASSERT_NE(dlsym(RTLD_DEFAULT, "transport_wait"), nullptr);
    ASSERT_EQ(reinterpret_cast<void*>(dlsym(RTLD_DEFAULT, "transport_wait")),
              reinterpret_cast<void*>(&transport_wait));

    void* handle = dlopen(ZELVO_FW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto create = reinterpret_cast<decltype(&zelvo_fwupgrade_context_create)>(
        dlsym(handle, "zelvo_fwupgrade_context_create"));
    auto destroy = reinterpret_cast<decltype(&zelvo_fwupgrade_context_destroy)>(
        dlsym(handle, "zelvo_fwupgrade_context_destroy"));
    ASSERT_NE(create, nullptr);

    std::vector<std::string> lines;
    zelvo_fwupgrade_custom_log_t sink{&lines, record_line};
    for (const char* url : {"zelvo-yrb://fwsim", "rix-tcp://127.0.0.1"}) {
        lines.clear();
        zelvo_fwupgrade_context_t* ctx = nullptr;
        EXPECT_EQ(create(&ctx, url, nullptr, &sink), ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "The host transport lacks transport_create.");
        EXPECT_EQ(destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    }
}

}  // namespace

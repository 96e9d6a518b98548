// A tool linked the ordinary way that defines seven of the host transport functions, while the
// transport_wait in the process comes from another object: the set is not bound, connecting
// fails with a line naming transport_wait, and none of the tool's functions is called. A
// table registered afterwards is used.
#include "stray_wait.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwupgrade/fwupgrade.h"

namespace {

int g_tool_calls = 0;
char g_connection;

void record_line(void* user, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

}  // namespace

extern "C" {

int transport_create(zelvo_fwupgrade_transport_t** out, void*, size_t, const char*,
                     zelvo_fwupgrade_transport_log_t, void*) {
    ++g_tool_calls;
    *out = reinterpret_cast<zelvo_fwupgrade_transport_t*>(&g_connection);
    return 0;
}
int transport_connect(zelvo_fwupgrade_transport_t*, int, unsigned long) {
    ++g_tool_calls;
    return 0;
}
int transport_send(zelvo_fwupgrade_transport_t*, const void*, size_t, int) {
    ++g_tool_calls;
    return 0;
}
int transport_receive(zelvo_fwupgrade_transport_t*, size_t* size, void** data, int*) {
    ++g_tool_calls;
    *size = 0;
    *data = nullptr;
    return 0;
}
int transport_disconnect_send(zelvo_fwupgrade_transport_t*) {
    ++g_tool_calls;
    return 0;
}
int transport_disconnect(zelvo_fwupgrade_transport_t*) {
    ++g_tool_calls;
    return 0;
}
int transport_destroy(zelvo_fwupgrade_transport_t*) {
    ++g_tool_calls;
    return 0;
}
}

namespace {

TEST(FwupgradeStrayWait, ASetFromTwoObjectsIsRefused) {
    // The process's transport_wait is the other object's, not this tool's.
    Dl_info wait_info, create_info;
    void* wait = dlsym(RTLD_DEFAULT, "transport_wait");
    ASSERT_NE(wait, nullptr);
    ASSERT_NE(dladdr(wait, &wait_info), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&transport_create), &create_info), 0);
    ASSERT_NE(wait_info.dli_fbase, create_info.dli_fbase);
    ASSERT_EQ(stray_wait_calls(), 0);

    std::vector<std::string> lines;
    zelvo_fwupgrade_custom_log_t sink{&lines, record_line};
    for (const char* url : {"zelvo-yrb://fwsim", "rix-tcp://127.0.0.1"}) {
        SCOPED_TRACE(url);
        lines.clear();
        zelvo_fwupgrade_context_t* ctx = nullptr;
        EXPECT_EQ(zelvo_fwupgrade_context_create(&ctx, url, nullptr, &sink),
                  ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "The host transport lacks transport_wait.");
        EXPECT_EQ(zelvo_fwupgrade_context_destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    }
    EXPECT_EQ(g_tool_calls, 0);

    // The tool can still name its functions itself.
    const zelvo_fwupgrade_host_transport_t table = {
        transport_create,  transport_connect,         transport_send,       transport_wait,
        transport_receive, transport_disconnect_send, transport_disconnect, transport_destroy};
    ASSERT_EQ(zelvo_fwupgrade_set_host_transport(&table), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    zelvo_fwupgrade_context_t* ctx = nullptr;
    EXPECT_EQ(zelvo_fwupgrade_context_create(&ctx, "rix-tcp://127.0.0.1", nullptr, &sink),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(zelvo_fwupgrade_context_destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(g_tool_calls, 4);  // create and connect, disconnect and destroy
}

}  // namespace

// Services host: its loop, head restarts with new ids, and the read-write lock. Runs in a
// network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/in_process_host.h"
#include "../support/log_capture.h"
#include "engine/vd_service_rwlock.h"
#include "engine/vd_services_host.h"
#include "sif/sif.h"
#include "transport/transport_client.h"
#include "transport/transport_server.h"

namespace {

using zelvo_test::InProcessHost;
using zelvo_test::LogCapture;

// Drops every transport log line, so the LogCapture buffers searched below hold only what the host
// itself logs.
void quiet(void*, transport_log_level_t, const char*) {}

// Zeroes the whole struct first, so every field not set here stays zero. A null endpoint leaves
// the local ipc head disabled with an empty name. Only the pointer to the log is kept, so the
// caller's log has to outlive the host.
vd_services_host_create_info make_info(const vd_service_custom_log_t* log, const char* endpoint) {
    vd_services_host_create_info info;
    memset(&info, 0, sizeof(info));
    snprintf(info.platform_modules_path, sizeof(info.platform_modules_path),
             "/nonexistent/platform_modules");
    info.log = log;
    info.local_ipc.enabled = endpoint != nullptr ? 1 : 0;
    if (endpoint != nullptr)
        snprintf(info.local_ipc.endpoint_name, sizeof(info.local_ipc.endpoint_name), "%s",
                 endpoint);
    return info;
}

TEST(ServicesHost, StopBeforeRunStartsNothing) {
    LogCapture lines;
    const vd_service_custom_log_t log = lines.sink<vd_service_custom_log_t>();
    const vd_services_host_create_info info = make_info(&log, "zelvo-vdsp://host_stop_test");
    vd_services_host_t* host = nullptr;
    ASSERT_TRUE(vd_services_host_create(&host, &info));
    vd_services_host_stop(host);
    vd_services_host_stop(host);  // a second stop does nothing
    // Runs on the test's own thread: if the earlier stop were forgotten, the test would hang here
    // instead of failing an expectation.
    vd_services_host_run(host);
    vd_services_host_destroy(host);
    EXPECT_FALSE(lines.contains("Starting web socket server"));
    EXPECT_FALSE(vd_services_host_create(&host, nullptr));
}

TEST(ServicesHost, FailingHeadIsRestartedWithNewIdsUntilItServes) {
    // Hold the endpoint's name so that the head cannot listen.
    const char* url = "zelvo-vdsp://host_restart_test";
    // The server is built in this caller-owned buffer, sized for one client, so the buffer has to
    // stay alive until the squatter is destroyed.
    std::vector<unsigned char> storage(TRANSPORT_SERVER_STORAGE_SIZE(1));
    transport_server_t* squatter = nullptr;
    ASSERT_EQ(
        transport_server_create(&squatter, url, 1, storage.data(), storage.size(), quiet, nullptr),
        TRANSPORT_ERROR_NO_ERROR);

    LogCapture lines;
    const vd_service_custom_log_t log = lines.sink<vd_service_custom_log_t>();
    const vd_services_host_create_info info = make_info(&log, url);
    InProcessHost host;
    ASSERT_TRUE(host.start(info));

    // Id 2 can only show up after a first head has given up, which is why the failure line is then
    // checked without waiting.
    EXPECT_TRUE(lines.wait_for("Starting web socket server with id: 2"));
    EXPECT_TRUE(lines.contains("Failed to start local ipc"));
    // The name is freed only once a restart has been seen; freed earlier, the first head could
    // listen and id 2 might never appear.
    transport_server_destroy(squatter);
    EXPECT_TRUE(lines.wait_for("Started listening for socket connections!"));

    // The head that finally listens serves clients under its own id.
    alignas(16) unsigned char client_storage[TRANSPORT_CLIENT_STORAGE_SIZE];
    transport_client_t* client = nullptr;
    ASSERT_EQ(
        transport_client_create(&client, url, TRANSPORT_MODE_VDSP_COMMAND, 2000000UL, nullptr,
                                nullptr, client_storage, sizeof(client_storage), quiet, nullptr),
        TRANSPORT_ERROR_NO_ERROR);
    // The server id is left out of the match because the number of restarts before the name came
    // free depends on timing.
    EXPECT_TRUE(lines.wait_for("Client 0 connected for server"));
    transport_client_destroy(client);
    EXPECT_TRUE(lines.wait_for("Cleaned up client 0 of server"));

    host.stop();
    // No waiting here: once stop has returned, the head's last line must already be captured.
    EXPECT_TRUE(lines.contains("local_ipc_server_run finished"));
}

TEST(ServicesHost, BothHeadsDisabledStillRunsTheLoop) {
    LogCapture lines;
    const vd_service_custom_log_t log = lines.sink<vd_service_custom_log_t>();
    const vd_services_host_create_info info = make_info(&log, nullptr);
    InProcessHost host;
    ASSERT_TRUE(host.start(info));
    // Stopping ends the loop: whatever it would have started is in the lines by then.
    host.stop();
    EXPECT_FALSE(lines.contains("Starting web socket server"));
}

TEST(ServiceRwLock, WriterExcludesReadersAndReadersShare) {
    // The context is sized with the lock's own event count, and it is destroyed after the lock.
    sif_ctx* ctx = sif_context_create(0, vd_service_rwlock_required_events_count, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    vd_service_rwlock_t* lock = vd_service_rwlock_create(ctx);
    ASSERT_NE(lock, nullptr);

    vd_service_rwlock_read_lock(lock);
    // Taken on the same thread as the first, so a lock that did not share would hang here.
    vd_service_rwlock_read_lock(lock);  // readers share
    // The writer's entry must come after both readers left, in this order of events.
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](const char* event) {
        std::lock_guard<std::mutex> g(order_mutex);
        order.push_back(event);
    };
    std::thread writer([&] {
        note("writer waits");
        vd_service_rwlock_write_lock(lock);
        note("writer in");
        vd_service_rwlock_write_unlock(lock);
    });
    // The guard is released on each pass, which lets the writer add its note. Whether the writer
    // already blocks by then does not matter, as it cannot enter before both readers have left.
    for (;;) {  // the writer is on its way before the readers leave
        std::lock_guard<std::mutex> g(order_mutex);
        if (!order.empty()) break;
    }
    std::this_thread::yield();
    note("first reader out");
    vd_service_rwlock_read_unlock(lock);
    std::this_thread::yield();
    // Noted before the unlock: the writer may enter the moment the lock is free, and its note
    // could otherwise land first.
    note("second reader out");
    vd_service_rwlock_read_unlock(lock);
    writer.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer waits", "first reader out",
                                               "second reader out", "writer in"}));

    // Many threads alternating never see a writer beside anyone else.
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Adding t shifts the writing turns between threads: thread 0 writes at i = 0, 3,
                // 6 and thread 1 at i = 2, 5, 8.
                if ((i + t) % 3 == 0) {
                    vd_service_rwlock_write_lock(lock);
                    if (inside.fetch_add(100) != 0) overlap = true;
                    // Taken back while the lock is still held, or the next holder would see the
                    // leftover 100 and report a false overlap.
                    inside.fetch_sub(100);
                    vd_service_rwlock_write_unlock(lock);
                } else {
                    vd_service_rwlock_read_lock(lock);
                    if (inside.fetch_add(1) >= 100) overlap = true;
                    inside.fetch_sub(1);
                    vd_service_rwlock_read_unlock(lock);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    vd_service_rwlock_destroy(lock);
    sif_context_destroy(ctx);
}

}  // namespace

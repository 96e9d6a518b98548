// Service core: clients, handles, id maps, the pending-disconnect queue and the clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/log_capture.h"
#include "engine/vd_service_core.h"
#include "engine/vd_service_core_internal.h"
#include "vdsp/service_protocol_messages.h"

namespace {

struct Recorder {
    std::mutex mutex;
    zelvo_test::LogCapture log;
    std::vector<std::pair<int, int>> released;
    int connected = 0;
    int disconnected = 0;
    bool sends_fail = false;
    vds_context_t* core = nullptr;
    // Releases that came while a clean-up of the same pair was still queued.
    int early_releases = 0;

    bool saw(const std::string& needle) { return log.contains(needle); }
};

int no_send(void* data, int, int, const void*, size_t size) {
    const auto* r = static_cast<const Recorder*>(data);
    return r != nullptr && r->sends_fail ? 0 : static_cast<int>(size);
}

// Called with no core lock held, so the queue can be looked at: a connection may only be
// handed back once nothing more is queued for its pair.
void record_release(void* data, int client_id, int server_id) {
    auto* r = static_cast<Recorder*>(data);
    int queued = 0;
    if (r->core != nullptr) {
        sif_mutex_lock(r->core->pending.mutex);
        for (int32_t i = 0; i < r->core->pending.count; ++i) {
            const auto& e = r->core->pending.entries[i];
            if (e.client_id == client_id && e.server_id == server_id) ++queued;
        }
        sif_mutex_unlock(r->core->pending.mutex);
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    r->released.emplace_back(client_id, server_id);
    if (queued != 0) ++r->early_releases;
}

class ServiceCore : public ::testing::Test {
protected:
    void create(int capacity) {
        vds_event_listeners_t listeners{};
        listeners.client_connected.fn = [](int, void* d) {
            static_cast<Recorder*>(d)->connected++;
        };
        listeners.client_connected.data = &recorder_;
        listeners.client_disconnected.fn = [](int, void* d) {
            static_cast<Recorder*>(d)->disconnected++;
        };
        listeners.client_disconnected.data = &recorder_;
        const vds_feature_handlers_t handlers{};
        const vds_custom_log_t log = recorder_.log.sink<vds_custom_log_t>();
        const vds_data_sender_t sender{no_send, &recorder_, record_release, nullptr};
        ASSERT_EQ(vds_context_create(&core_, capacity, &listeners, &handlers, &log, &sender,
                                     "/nonexistent/platform_modules"),
                  VDS_ERROR_NO_ERROR);
        recorder_.core = core_;
    }
    void TearDown() override { vds_context_destroy(core_); }

    bool has_command(int client, int server) {
        return id_to_command_handle(core_, client, server) != VDS_INVALID_HANDLE;
    }
    bool has_subscription(int client, int server) {
        return id_to_subscription_handle(core_, client, server) != VDS_INVALID_HANDLE;
    }
    // Links a pair as the initialize request does.
    void link(int command_id, int subscription_id, int server) {
        const command_client_handle_t ch = id_to_command_handle(core_, command_id, server);
        const subscription_client_handle_t sh =
            id_to_subscription_handle(core_, subscription_id, server);
        command_client_t* command = acquire_command_from_handle(core_, ch);
        ASSERT_NE(command, nullptr);
        subscription_client_t* subscription = acquire_subscription_from_handle(core_, sh);
        ASSERT_NE(subscription, nullptr);
        command->subscription = sh;
        subscription->command = ch;
        release_subscription_handle(core_, sh);
        release_command_handle(core_, ch);
    }

    Recorder recorder_;
    vds_context_t* core_ = nullptr;
};

template <class Write>
std::vector<unsigned char> request_frame(Write&& write) {
    alignas(16) unsigned char storage[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    EXPECT_EQ(vdsp_context_create(&ctx, storage, sizeof(storage), nullptr, nullptr),
              VDSP_ERROR_NO_ERROR);
    std::vector<unsigned char> frame;
    write(
        ctx,
        [](const void* data, size_t size, void* user) {
            auto* out = static_cast<std::vector<unsigned char>*>(user);
            out->insert(out->end(), static_cast<const unsigned char*>(data),
                        static_cast<const unsigned char*>(data) + size);
        },
        &frame);
    vdsp_context_destroy(ctx);
    return frame;
}

std::vector<unsigned char> list_devices_frame(uint32_t id) {
    return request_frame([id](vdsp_context_t* ctx, vdsp_send_func send, void* user) {
        vdsp_request_list_devices(ctx, id, send, user);
    });
}

TEST(ServiceCoreCreate, RejectsMissingArgumentsAndBadCapacity) {
    Recorder recorder;
    const vds_event_listeners_t listeners{};
    const vds_feature_handlers_t handlers{};
    const vds_custom_log_t log = recorder.log.sink<vds_custom_log_t>();
    const vds_data_sender_t sender{no_send, nullptr, nullptr, nullptr};
    vds_context_t* core = nullptr;
    EXPECT_EQ(vds_context_create(&core, 4, &listeners, &handlers, nullptr, &sender, "/x"),
              VDS_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(recorder.log.lines().empty());
    EXPECT_EQ(vds_context_create(&core, 4, &listeners, &handlers, &log, nullptr, "/x"),
              VDS_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(recorder.saw("[FATAL] Invalid parameter context:"));
    for (int capacity : {0, -1, VDS_MAX_CLIENT_CAPACITY + 1}) {
        EXPECT_EQ(vds_context_create(&core, capacity, &listeners, &handlers, &log, &sender, "/x"),
                  VDS_ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(recorder.saw("Invalid client capacity : client_capacity 0"));
    EXPECT_EQ(vds_context_destroy(nullptr), 1);
}

TEST_F(ServiceCore, StaleHandleNeverAcquiresTheNextClientOfItsSlot) {
    create(1);
    ASSERT_EQ(vds_on_command_connect(core_, 5, 1, 0), VDS_ERROR_NO_ERROR);
    const command_client_handle_t old_handle = id_to_command_handle(core_, 5, 1);
    ASSERT_NE(old_handle, VDS_INVALID_HANDLE);
    ASSERT_EQ(cleanup_client(core_, 5, 1), VDS_ERROR_NO_ERROR);
    EXPECT_FALSE(has_command(5, 1));
    EXPECT_EQ(acquire_command_from_handle(core_, old_handle), nullptr);

    // Capacity 1: the new client takes the same slot.
    ASSERT_EQ(vds_on_command_connect(core_, 6, 1, 0), VDS_ERROR_NO_ERROR);
    const command_client_handle_t new_handle = id_to_command_handle(core_, 6, 1);
    EXPECT_EQ(new_handle >> 32, old_handle >> 32);
    EXPECT_NE(new_handle, old_handle);
    EXPECT_EQ(acquire_command_from_handle(core_, old_handle), nullptr);
    EXPECT_EQ(release_and_destroy_command_handle(core_, old_handle), nullptr);
    command_client_t* client = acquire_command_from_handle(core_, new_handle);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->client_id, 6);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(client->protocol) % alignof(vdsp_context_t), 0u);
    release_command_handle(core_, new_handle);
    EXPECT_EQ(recorder_.connected, 2);
    EXPECT_EQ(recorder_.disconnected, 1);
}

TEST_F(ServiceCore, FullTablesRefuseFurtherClients) {
    create(2);
    EXPECT_EQ(vds_on_command_connect(core_, 0, 1, 0), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_on_command_connect(core_, 1, 1, 0), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_on_command_connect(core_, 2, 1, 0), VDS_ERROR_ALLOCATION_FAILED);
    EXPECT_TRUE(recorder_.saw(" Allocation failed on command_clients! Full capacity"));
    EXPECT_EQ(vds_on_subscription_connect(core_, 3, 1), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_on_command_connect(core_, -1, 1, 0), VDS_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(has_command(2, 1));
}

TEST_F(ServiceCore, SamePairTwiceFirstEntryWinsAndCleanupRemovesOnlyIt) {
    create(4);
    ASSERT_EQ(vds_on_command_connect(core_, 3, 1, 11), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_command_connect(core_, 3, 1, 22), VDS_ERROR_NO_ERROR);
    const command_client_handle_t first = id_to_command_handle(core_, 3, 1);
    command_client_t* client = acquire_command_from_handle(core_, first);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->extra, 11);
    release_command_handle(core_, first);

    ASSERT_EQ(cleanup_client(core_, 3, 1), VDS_ERROR_NO_ERROR);
    const command_client_handle_t second = id_to_command_handle(core_, 3, 1);
    ASSERT_NE(second, VDS_INVALID_HANDLE);
    client = acquire_command_from_handle(core_, second);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->extra, 22);
    release_command_handle(core_, second);
}

TEST_F(ServiceCore, DisconnectIsQueuedOnceAndCleanedUpWithTheLinkedClient) {
    create(4);
    ASSERT_EQ(vds_on_command_connect(core_, 0, 1, 0), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_subscription_connect(core_, 1, 1), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_subscription_connect(core_, 2, 1), VDS_ERROR_NO_ERROR);  // never linked
    link(0, 1, 1);

    // The subscription connection closes first; both clients of the pair go.
    EXPECT_EQ(vds_on_disconnect(core_, 1, 1), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_on_disconnect(core_, 1, 1), VDS_ERROR_NO_ERROR);
    EXPECT_TRUE(has_command(0, 1));  // nothing happens on the calling thread
    EXPECT_EQ(vds_on_disconnect(core_, -3, 1), VDS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vds_cleanup_pending_disconnects(core_), VDS_ERROR_NO_ERROR);
    EXPECT_FALSE(has_command(0, 1));
    EXPECT_FALSE(has_subscription(1, 1));
    EXPECT_TRUE(has_subscription(2, 1));
    EXPECT_EQ(recorder_.released, (std::vector<std::pair<int, int>>{{1, 1}}));

    // The other connection of the pair closes later: nothing is left to remove.
    EXPECT_EQ(vds_on_disconnect(core_, 0, 1), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_cleanup_pending_disconnects(core_), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(recorder_.released.size(), 2u);
    EXPECT_TRUE(has_subscription(2, 1));
}

// A client the core gives up on while its connection is still open (a failed send to a
// subscription client, a failed initialize) is queued for removal, and the head reports the
// connection's end on its own: the same pair is queued twice. The head closes the
// connection first and reports it a moment later, and the main loop may run in between.
// Like the local head, this one hands an id to a new connection as soon as the core has
// released it. The new client must survive every clean-up that was queued for the old one,
// and the connection is released once.
class ServiceCoreCleanupRace : public ServiceCore {
protected:
    // Runs the loop's clean-up around the head's late report of `id`'s end, reconnecting
    // the id (as `mode`) once it has been released; returns the new client's handle.
    uint64_t close_report_and_reconnect(int id, int mode) {
        vds_cleanup_pending_disconnects(core_);  // between the close and the report
        EXPECT_EQ(vds_on_disconnect(core_, id, 1), VDS_ERROR_NO_ERROR);
        for (int pass = 0; pass < 2; ++pass) {
            if (!reconnected_ && released(id)) {
                if (mode == 10001) {
                    EXPECT_EQ(vds_on_command_connect(core_, id, 1, 0), VDS_ERROR_NO_ERROR);
                } else {
                    EXPECT_EQ(vds_on_subscription_connect(core_, id, 1), VDS_ERROR_NO_ERROR);
                }
                reconnected_ = true;
            }
            vds_cleanup_pending_disconnects(core_);
        }
        EXPECT_TRUE(reconnected_);
        return mode == 10001 ? id_to_command_handle(core_, id, 1)
                             : id_to_subscription_handle(core_, id, 1);
    }
    bool released(int id) {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        for (const auto& r : recorder_.released) {
            if (r.first == id) return true;
        }
        return false;
    }
    bool reconnected_ = false;
};

TEST_F(ServiceCoreCleanupRace, FailedSendAndTheConnectionsOwnReportNeverRemoveTheNextClient) {
    create(8);
    ASSERT_EQ(vds_on_command_connect(core_, 5, 1, 0), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_subscription_connect(core_, 19, 1), VDS_ERROR_NO_ERROR);
    link(5, 19, 1);
    const subscription_client_handle_t old_handle = id_to_subscription_handle(core_, 19, 1);

    // A sample whose send fails: the subscription client is queued for removal.
    recorder_.sends_fail = true;
    const devmgr_gaze_point_t sample{1, 1, 0.5f, 0.5f};
    vds_gaze_point_receiver(&sample, core_, static_cast<unsigned long>(old_handle));
    recorder_.sends_fail = false;
    EXPECT_TRUE(recorder_.saw("Subscription client 19 does not take its data"));

    const uint64_t fresh = close_report_and_reconnect(19, 10002);
    ASSERT_NE(fresh, VDS_INVALID_HANDLE);
    EXPECT_NE(fresh, old_handle);
    subscription_client_t* client = acquire_subscription_from_handle(core_, fresh);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->command, VDS_INVALID_HANDLE);
    release_subscription_handle(core_, fresh);
    EXPECT_FALSE(has_command(5, 1));  // the old client took its linked command client along
    EXPECT_EQ(recorder_.released, (std::vector<std::pair<int, int>>{{19, 1}}));
    EXPECT_EQ(recorder_.early_releases, 0);
}

TEST_F(ServiceCoreCleanupRace, FailedInitializeAndTheConnectionsOwnReportNeverRemoveTheNextClient) {
    create(8);
    ASSERT_EQ(vds_on_command_connect(core_, 5, 1, 0), VDS_ERROR_NO_ERROR);
    const command_client_handle_t old_handle = id_to_command_handle(core_, 5, 1);

    // Initialize naming a subscription connection that does not exist.
    const std::vector<unsigned char> init =
        request_frame([](vdsp_context_t* ctx, vdsp_send_func send, void* user) {
            vdsp_request_initialize(ctx, 1, "", 77, send, user);
        });
    ASSERT_EQ(vds_on_data(core_, 5, 1, reinterpret_cast<const char*>(init.data()), init.size()),
              VDS_ERROR_NO_ERROR);
    EXPECT_TRUE(recorder_.saw("Subscription client 77 could not be found!"));

    const uint64_t fresh = close_report_and_reconnect(5, 10001);
    ASSERT_NE(fresh, VDS_INVALID_HANDLE);
    EXPECT_NE(fresh, old_handle);
    // The new client is served.
    const std::vector<unsigned char> list = list_devices_frame(2);
    EXPECT_EQ(vds_on_data(core_, 5, 1, reinterpret_cast<const char*>(list.data()), list.size()),
              VDS_ERROR_NO_ERROR);
    EXPECT_FALSE(recorder_.saw("Command client 5 could not be found!"));
    EXPECT_EQ(recorder_.released, (std::vector<std::pair<int, int>>{{5, 1}}));
    EXPECT_EQ(recorder_.early_releases, 0);
}

// The clients of a pair can change between two clean-ups queued for it (here the command
// client's bad frame removes both clients at once on the head thread); the queue then holds
// two entries for the pair, and the release waits for the last of them.
TEST_F(ServiceCoreCleanupRace, ReleaseWaitsForEveryCleanupQueuedForThePair) {
    create(8);
    ASSERT_EQ(vds_on_command_connect(core_, 5, 1, 0), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_subscription_connect(core_, 19, 1), VDS_ERROR_NO_ERROR);
    link(5, 19, 1);
    recorder_.sends_fail = true;
    const devmgr_gaze_point_t sample{1, 1, 0.5f, 0.5f};
    vds_gaze_point_receiver(&sample, core_,
                            static_cast<unsigned long>(id_to_subscription_handle(core_, 19, 1)));
    recorder_.sends_fail = false;
    const char broken[16] = {'v', 'd', 's', 'x', 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(vds_on_data(core_, 5, 1, broken, sizeof(broken)), VDS_ERROR_CONNECTION_FAILED);
    EXPECT_FALSE(has_subscription(19, 1));
    EXPECT_EQ(vds_on_disconnect(core_, 19, 1), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_on_disconnect(core_, 5, 1), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_cleanup_pending_disconnects(core_), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(recorder_.released.size(), 2u);
    EXPECT_EQ(recorder_.early_releases, 0);
    EXPECT_EQ(recorder_.disconnected, 1);
}

TEST_F(ServiceCore, CleanupEndsTheClientsSubscriptions) {
    create(4);
    ASSERT_EQ(vds_on_command_connect(core_, 0, 1, 0), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_subscription_connect(core_, 1, 1), VDS_ERROR_NO_ERROR);
    link(0, 1, 1);
    const command_client_handle_t handle = id_to_command_handle(core_, 0, 1);
    command_client_t* client = acquire_command_from_handle(core_, handle);
    ASSERT_NE(client, nullptr);
    snprintf(client->device_url, sizeof(client->device_url), "zelvo-yrb://gone");
    client->stream_flags[VDS_FLAG_GAZE_POINT] = 1;
    release_command_handle(core_, handle);
    ASSERT_EQ(cleanup_client(core_, 0, 1), VDS_ERROR_NO_ERROR);
    // The device manager was asked to drop the gaze subscription of that device.
    EXPECT_TRUE(recorder_.saw("Device zelvo-yrb://gone could not be found!"));
}

TEST_F(ServiceCore, StoppedServerHasAllItsClientsCleanedUp) {
    create(8);
    ASSERT_EQ(vds_on_command_connect(core_, 0, 1, 0), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_subscription_connect(core_, 1, 1), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_command_connect(core_, 0, 2, 0), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_subscription_connect(core_, 1, 2), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_on_server_stopped(core_, 1), VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_cleanup_pending_disconnects(core_), VDS_ERROR_NO_ERROR);
    EXPECT_FALSE(has_command(0, 1));
    EXPECT_FALSE(has_subscription(1, 1));
    EXPECT_TRUE(has_command(0, 2));
    EXPECT_TRUE(has_subscription(1, 2));
}

TEST_F(ServiceCore, FrameThatFailsItsChecksDropsTheClient) {
    create(4);
    ASSERT_EQ(vds_on_command_connect(core_, 0, 1, 0), VDS_ERROR_NO_ERROR);
    ASSERT_EQ(vds_on_command_connect(core_, 1, 1, 0), VDS_ERROR_NO_ERROR);
    const std::vector<unsigned char> good = list_devices_frame(7);
    ASSERT_FALSE(good.empty());

    // A frame split across two pieces is kept, then handled.
    const size_t half = good.size() / 2;
    EXPECT_EQ(vds_on_data(core_, 0, 1, reinterpret_cast<const char*>(good.data()), half),
              VDS_ERROR_NO_ERROR);
    EXPECT_EQ(vds_on_data(core_, 0, 1, reinterpret_cast<const char*>(good.data() + half),
                          good.size() - half),
              VDS_ERROR_NO_ERROR);

    const char broken[16] = {'v', 'd', 's', 'x', 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(vds_on_data(core_, 0, 1, broken, sizeof(broken)), VDS_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(recorder_.saw("vdsp error : VDSP_ERROR_INVALID_DATA"));
    EXPECT_FALSE(has_command(0, 1));
    EXPECT_EQ(vds_on_data(core_, 0, 1, reinterpret_cast<const char*>(good.data()), good.size()),
              VDS_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(recorder_.saw("Command client 0 could not be found!"));

    // A frame that announces more than a receiver accepts is refused at once.
    uint32_t header[4] = {VDSP_FRAME_MAGIC, 0x80000000u, 0x80000000u ^ VDSP_FRAME_MAGIC, 0};
    EXPECT_EQ(vds_on_data(core_, 1, 1, reinterpret_cast<const char*>(header), sizeof(header)),
              VDS_ERROR_CONNECTION_FAILED);
    EXPECT_FALSE(has_command(1, 1));
    EXPECT_EQ(vds_on_data(core_, 1, 1, nullptr, 4), VDS_ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceCore, CleanupWaitsForAClientInUse) {
    create(2);
    ASSERT_EQ(vds_on_command_connect(core_, 0, 1, 0), VDS_ERROR_NO_ERROR);
    const command_client_handle_t handle = id_to_command_handle(core_, 0, 1);
    ASSERT_NE(acquire_command_from_handle(core_, handle), nullptr);  // a delivery under way
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
        cleanup_client(core_, 0, 1);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    release_command_handle(core_, handle);
    cleaner.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(acquire_command_from_handle(core_, handle), nullptr);
}

TEST(ServiceCoreNames, ErrorNames) {
    EXPECT_STREQ(string_from_vds_error(12), "VDS_ERROR_DEVMGR_ERROR");
    EXPECT_STREQ(string_from_vds_error(13), "Undefined zelvo error (0xd).");
    EXPECT_STREQ(string_from_vdsp_error(3), "VDSP_ERROR_INVALID_DATA");
    EXPECT_STREQ(string_from_vdsp_error(-1), "Undefined zelvo error (0xffffffff).");
}

}  // namespace

// Services host and its loop. Threads, locks and their order are stated in
// vd_services_host.h.
#include "engine/vd_services_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/vd_service_rwlock.h"
#include "engine/vd_services_host_head.h"
#include "engine/vd_services_host_local_ipc_head.h"
#include "engine/vd_services_host_web_sockets_head.h"
#include "sif/sif.h"

namespace {

// Sizes both the slots array and the running array, which share their index: running[i] is the
// live head that slots[i] created.
constexpr int kHeadSlots = 2;
constexpr const char* kHeadThreadName = "Web socket server thread";

// The second argument is the slot's create_info in the form that the matching info function made,
// so the create, destroy and info_destroy functions of one slot must come from the same kind of
// head. A null result is allowed and is handled as a failed start.
typedef vd_services_host_head_t* (*head_create_fn)(const vd_service_custom_log_t* log,
                                                   const void* create_info, int id);
typedef void (*head_destroy_fn)(vd_services_host_head_t* head);
typedef void (*info_destroy_fn)(void* info);

// What the loop needs to build a slot's head again after the last one ended. The create_info
// outlives every head made from it and is freed with the host.
struct vd_service_context_t {
    void* create_info;  // the host's own copy; null when the head is disabled
    // Stays set after the thread function has returned, until the loop joins it. Only the code
    // that runs the loop touches it, so no lock guards it.
    sif_thread* thread;
    uint32_t restart_delay_ms;  // 0 until the head has been started once
    head_create_fn create;
    head_destroy_fn destroy;
    info_destroy_fn info_destroy;
};

}  // namespace

// Allocated with calloc, so all zeros must stay a valid starting state: no heads, no stop request,
// nothing yet to destroy.
struct vd_services_host_t {
    uint8_t stop;
    vd_service_custom_log_t log;
    vds_context_t* core;
    vd_service_context_t slots[kHeadSlots];
    vd_service_rwlock_t* rwlock;
    // Null means that no head is live in the slot, which is the loop's cue to start one if the
    // slot is enabled.
    vd_services_host_head_t* running[kHeadSlots];
    // Raised before use, so the first head gets id 1 and a restarted one never shares the id of
    // the head it replaces. Changed under the write lock.
    uint32_t head_id_counter;
    sif_ctx* sif;
    sif_event* wake;
};

namespace {

// Start parameters of one head thread. run_server allocates the record; the thread frees it at its
// end, or run_server does when no thread could be created.
struct head_thread_record_t {
    vd_services_host_t* host;
    vd_services_host_head_t* head;
    int slot;
    uint32_t delay_ms;
};

// A macro, so that the function name and line number logged are those of the caller.
#define HOST_LOG(host, level, ...) \
    vd_service_log(&(host)->log, (level), "vd_services_host", __func__, __LINE__, __VA_ARGS__)

// The cast relies on every head returning the host itself as its user data.
vd_services_host_t* host_of(vd_services_host_head_t* head) {
    return head != nullptr ? static_cast<vd_services_host_t*>(head->get_user_data()) : nullptr;
}

// ---- head callbacks (head threads) -----------------------------------------------------------

bool vd_service_head_data_received(vd_services_host_head_t* head, int client,
                                   const unsigned char* data, unsigned long size) {
    vd_services_host_t* host = host_of(head);
    if (host == nullptr) return false;
    // The core is given the client number together with the head's id, because a client number
    // alone does not tell which head holds the connection.
    const vds_error_t error =
        vds_on_data(host->core, client, head->get_id(), reinterpret_cast<const char*>(data), size);
    if (error == VDS_ERROR_NO_ERROR) return true;
    HOST_LOG(host, VD_SERVICE_LOG_LEVEL_WARNING, "Error %d from vds_on_data",
             static_cast<int>(error));
    return false;
}

bool vd_service_head_connected(vd_services_host_head_t* head, int client, int mode, int extra) {
    vd_services_host_t* host = host_of(head);
    if (host == nullptr) return false;
    const int server = head->get_id();
    int error = 0;
    // The peer's user, when the head knows it, decides which connections may be linked.
    uint32_t uid = 0;
    // Widening to 64 bits keeps each user id non-negative, even 4294967295, which would turn into
    // -1 in a signed 32-bit value.
    const int64_t peer =
        head->peer_user(client, &uid) ? static_cast<int64_t>(uid) : VDS_PEER_UNKNOWN;
    // Mode 10001 opens a command connection and 10002 a subscription connection; extra is passed
    // on for the first only.
    if (mode == 10001) {
        error = vds_on_command_connect_as(host->core, client, server, extra, peer);
    } else if (mode == 10002) {
        error = vds_on_subscription_connect_as(host->core, client, server, peer);
    } else {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_ERROR,
                 "vd_service_client_connected called with unknown mode %d for server %d client %d",
                 mode, server, client);
        // Any non-zero value will do: it sends the unknown mode through the same refusal as an
        // error from the core.
        error = 1;
    }
    if (error != 0) {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_WARNING,
                 "Error %d in vd_service_client_connected for server %d client %d", error, server,
                 client);
        return false;
    }
    HOST_LOG(host, VD_SERVICE_LOG_LEVEL_INFO, "Client %d connected for server %d", client, server);
    return true;
}

bool vd_service_head_disconnected(vd_services_host_head_t* head, int client) {
    vd_services_host_t* host = host_of(head);
    if (host == nullptr) return false;
    const int server = head->get_id();
    // The core has to know of the disconnect before the wake-up below, or the loop could run its
    // clean-up too early and find nothing.
    const vds_error_t error = vds_on_disconnect(host->core, client, server);
    if (error != VDS_ERROR_NO_ERROR) {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_WARNING,
                 "Error %d in vd_service_client_disconnected for server %d",
                 static_cast<int>(error), server);
        return false;
    }
    // The loop cleans the client up.
    sif_simp_event_signal(host->wake);
    HOST_LOG(host, VD_SERVICE_LOG_LEVEL_INFO, "Client %d disconnected for server %d", client,
             server);
    return true;
}

// ---- into the core --------------------------------------------------------------------------

// Holds the read lock for the whole send, so the head cannot be deleted under it.
int vd_service_data_sender_func(void* data, int client_id, int server_id, const void* bytes,
                                size_t size) {
    auto* host = static_cast<vd_services_host_t*>(data);
    if (host == nullptr) return 0;
    bool found = false;
    unsigned long sent = 0;
    vd_service_rwlock_read_lock(host->rwlock);
    // The match is by id and not by slot: when head 1 has ended and head 3 took over its slot, a
    // late send for server 1 finds nothing and cannot reach a client of head 3 with the same
    // number.
    for (vd_services_host_head_t* head : host->running) {
        if (head != nullptr && head->get_id() == server_id) {
            found = true;
            sent = head->send_data_to_client(client_id, static_cast<const unsigned char*>(bytes),
                                             size);
            break;
        }
    }
    // Released before the logging and the disconnect request, so the call back into the core is
    // made without the host lock.
    vd_service_rwlock_read_unlock(host->rwlock);
    if (!found) {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_WARNING,
                 "Attempt to call vd_service_data_sender_func for unknown server %d from client "
                 "%d. Probably server "
                 "was already stopped. Disconnecting client.",
                 server_id, client_id);
        // No head will ever report this connection again: nothing to hand back.
        vds_request_disconnect(host->core, client_id, server_id);
        return 0;
    }
    // A count above 2147483647 does not fit the int result and is reported as 0.
    return sent > static_cast<unsigned long>(INT32_MAX) ? 0 : static_cast<int>(sent);
}

// Device manager's thread at the end of a processing step: every head writes what it queued.
void vd_service_flush_func(void* data) {
    auto* host = static_cast<vd_services_host_t*>(data);
    if (host == nullptr) return;
    // Shared with other senders, but it holds off an ending head, which needs the write lock
    // before it may be deleted.
    vd_service_rwlock_read_lock(host->rwlock);
    for (vd_services_host_head_t* head : host->running) {
        if (head != nullptr) head->flush();
    }
    vd_service_rwlock_read_unlock(host->rwlock);
}

// Main thread, after the core cleaned up a queued pair: the head may reuse the slot.
void vd_service_connection_released_func(void* data, int client_id, int server_id) {
    auto* host = static_cast<vd_services_host_t*>(data);
    if (host == nullptr) return;
    vd_service_rwlock_read_lock(host->rwlock);
    for (vd_services_host_head_t* head : host->running) {
        // If the head has ended meanwhile, no id matches and there is nothing to release; a
        // successor in the slot is left alone because its id differs.
        if (head != nullptr && head->get_id() == server_id) {
            head->release_client(client_id);
            break;
        }
    }
    vd_service_rwlock_read_unlock(host->rwlock);
}

void vd_service_subscribed_stream_func(int extra, vds_stream_t stream, void* data) {
    (void)extra;
    auto* host = static_cast<vd_services_host_t*>(data);
    if (host != nullptr)
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_INFO, "Subscribed to stream %d",
                 static_cast<int>(stream));
}

void vd_service_unsubscribed_stream_func(int extra, vds_stream_t stream, void* data) {
    (void)extra;
    auto* host = static_cast<vd_services_host_t*>(data);
    if (host != nullptr) {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_INFO, "Unsubscribed from stream %d",
                 static_cast<int>(stream));
    }
}

void vds_log_to_vd_service_log(void* data, vds_log_level_t level, const char* text) {
    auto* host = static_cast<vd_services_host_t*>(data);
    if (host == nullptr || text == nullptr) return;
    const int l = static_cast<int>(level);
    // Levels 1 to 3 have the same numbers on both sides and are cast directly, so 2 stays 2;
    // anything else, such as 0 or 7, is logged as an error.
    const vd_service_log_level_t out =
        (l >= 1 && l <= 3) ? static_cast<vd_service_log_level_t>(l) : VD_SERVICE_LOG_LEVEL_ERROR;
    vd_service_formatted_log(&host->log, out, text);
}

// ---- head threads ---------------------------------------------------------------------------

void vd_service_run_head_thread_func(sif_thread* thread, char* name, void* user_data) {
    (void)thread;
    auto* record = static_cast<head_thread_record_t*>(user_data);
    vd_services_host_t* host = record->host;
    vd_services_host_head_t* head = record->head;
    // The pause is taken on the head's own thread, so the loop stays free for the other head and
    // for clean-ups. It is 0 for the slot's first start and 1000 ms for later ones.
    if (record->delay_ms != 0) sif_msleep(static_cast<int>(record->delay_ms));
    head->run();
    if (!head->repeats_known_failure())
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_INFO, "%s finished, terminating thread", name);

    // Waits until every send, flush or release that is inside this head has left. Once the entry
    // is cleared no new one can find the head, which is what permits its deletion below.
    vd_service_rwlock_write_lock(host->rwlock);
    for (vd_services_host_head_t*& running : host->running) {
        if (running == head) running = nullptr;
    }
    vd_service_rwlock_write_unlock(host->rwlock);

    // Clients of this head can never be reached again: have the loop clean them up.
    vds_on_server_stopped(host->core, head->get_id());
    // The loop may wake before the head is destroyed and the record freed. It joins this thread
    // before it builds a successor, so two heads of one slot never exist together. The id above
    // must be read before the head is destroyed.
    sif_simp_event_signal(host->wake);
    host->slots[record->slot].destroy(head);
    free(record);
}

// Under the write lock.
void run_server(vd_services_host_t* host, int slot_index) {
    vd_service_context_t& slot = host->slots[slot_index];
    host->head_id_counter++;
    const int id = static_cast<int>(host->head_id_counter);
    vd_services_host_head_t* head = slot.create(&host->log, slot.create_info, id);
    if (head == nullptr || !head->repeats_known_failure())
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_INFO, "Starting web socket server with id: %d", id);
    auto* record = static_cast<head_thread_record_t*>(calloc(1, sizeof(head_thread_record_t)));
    sif_thread* thread = nullptr;
    if (head != nullptr && record != nullptr) {
        *record = head_thread_record_t{host, head, slot_index, slot.restart_delay_ms};
        // Entered before the thread exists, so that the head can be found by its id from its first
        // connection on.
        host->running[slot_index] = head;
        thread = sif_thread_create(host->sif, vd_service_run_head_thread_func, nullptr,
                                   kHeadThreadName, record);
    }
    // Set only after the record took the old value: the first start copies 0, the next one copies
    // 1000.
    slot.restart_delay_ms = VD_SERVICES_HOST_RESTART_DELAY_MS;
    // Reached when the head, the record or the thread could not be made. Whatever does exist is
    // given back here, since no thread will do it; free accepts a null record.
    if (thread == nullptr) {
        if (head != nullptr) slot.destroy(head);
        free(record);
        // With the entry null and slot.thread still null, the next pass of the loop tries the slot
        // again and has nothing to join.
        host->running[slot_index] = nullptr;
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_ERROR,
                 "fatal error, can't create background thread for web socket server");
        sif_simp_event_signal(host->wake);
        return;
    }
    slot.thread = thread;
}

// Reads the flag under the lock that vd_services_host_stop writes it under, and unlocks without
// signalling because nothing changed.
bool stop_requested(vd_services_host_t* host) {
    sif_adv_event_lock(host->wake);
    const bool stop = host->stop != 0;
    sif_adv_event_unlock(host->wake, 0);
    return stop;
}

// Also takes a half-built host, as each member is tested first. The core goes first, while the
// lock and event that its callbacks use still exist; the events go before the context they came
// from. It joins no thread, so the head threads must have ended.
void destroy_host(vd_services_host_t* host) {
    if (host == nullptr) return;
    if (host->core != nullptr) vds_context_destroy(host->core);
    if (host->rwlock != nullptr) vd_service_rwlock_destroy(host->rwlock);
    if (host->wake != nullptr) sif_event_destroy(host->wake);
    if (host->sif != nullptr) sif_context_destroy(host->sif);
    for (vd_service_context_t& slot : host->slots) {
        if (slot.create_info != nullptr && slot.info_destroy != nullptr)
            slot.info_destroy(slot.create_info);
    }
    free(host);
}

}  // namespace

extern "C" void vd_service_default_log(void* data, vd_service_log_level_t level, const char* text) {
    (void)data;
    (void)level;
    if (text != nullptr) printf("%s\n", text);
}

extern "C" bool vd_services_host_create(vd_services_host_t** out,
                                        const vd_services_host_create_info* info) {
    if (out == nullptr || info == nullptr) return false;
    *out = nullptr;
    auto* host = static_cast<vd_services_host_t*>(calloc(1, sizeof(vd_services_host_t)));
    if (host == nullptr) return false;
    if (info->log != nullptr) {
        // The structure is copied, so the caller's need not outlive this call, but whatever its
        // data pointer refers to must stay valid as long as the host.
        host->log = *info->log;
    } else {
        host->log.fn = vd_service_default_log;
        host->log.data = nullptr;
    }

    const vd_services_host_head_t::callbacks_t callbacks = {
        vd_service_head_data_received, vd_service_head_connected, vd_service_head_disconnected};
    // Both slots are filled before the first step that can fail, so destroy_host finds each
    // create_info together with the function that frees it.
    host->slots[0].create_info = local_ipc_info_create(host, &info->local_ipc, &callbacks);
    host->slots[0].create = local_ipc_head_create;
    host->slots[0].destroy = local_ipc_head_destroy;
    host->slots[0].info_destroy = local_ipc_info_destroy;
    host->slots[1].create_info = web_server_info_create(host, &info->web_server, &callbacks);
    host->slots[1].create = web_sockets_head_create;
    host->slots[1].destroy = web_sockets_head_destroy;
    host->slots[1].info_destroy = web_server_info_destroy;

    int threads = 0;
    // One thread per enabled head is enough, because a finished thread is joined before its slot
    // starts another. With both heads enabled the context is sized for 2 threads and 2 events: the
    // wake event and the one inside the read-write lock.
    for (const vd_service_context_t& slot : host->slots)
        threads += slot.create_info != nullptr ? 1 : 0;
    host->sif =
        sif_context_create(0, 1 + vd_service_rwlock_required_events_count, threads, nullptr, 0);
    if (host->sif == nullptr) {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_ERROR, "Error creating sif context");
        destroy_host(host);
        return false;
    }
    host->wake = sif_event_create(host->sif, 1);
    if (host->wake == nullptr) {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_ERROR, "Error creating sif event");
        destroy_host(host);
        return false;
    }
    host->rwlock = vd_service_rwlock_create(host->sif);
    if (host->rwlock == nullptr) {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_ERROR, "Error creating read write lock");
        destroy_host(host);
        return false;
    }

    const vds_event_listeners_t listeners = {{nullptr, nullptr},
                                             {nullptr, nullptr},
                                             {vd_service_subscribed_stream_func, host},
                                             {vd_service_unsubscribed_stream_func, host}};
    const vds_custom_log_t core_log = {vds_log_to_vd_service_log, host};
    const vds_data_sender_t sender = {vd_service_data_sender_func, host,
                                      vd_service_connection_released_func, vd_service_flush_func};
    char modules_path[VD_SERVICES_HOST_PATH_SIZE];
    // Reads at most 1023 characters, so a path that fills its array without a terminator is cut
    // there and the terminator still fits at index 1023.
    const size_t n = strnlen(info->platform_modules_path, sizeof(info->platform_modules_path) - 1);
    memcpy(modules_path, info->platform_modules_path, n);
    modules_path[n] = '\0';
    const vds_error_t error =
        vds_context_create(&host->core, VD_SERVICES_HOST_CLIENT_CAPACITY, &listeners,
                           &info->feature_handlers, &core_log, &sender, modules_path);
    if (error != VDS_ERROR_NO_ERROR) {
        HOST_LOG(host, VD_SERVICE_LOG_LEVEL_ERROR, "Error creating service core: %d",
                 static_cast<int>(error));
        // Keeps destroy_host from destroying a core whose creation failed.
        host->core = nullptr;
        destroy_host(host);
        return false;
    }
    *out = host;
    return true;
}

// Each pass starts missing heads, cleans up disconnected clients and then sleeps until the wake
// event is signalled: by a disconnect, an ended head, a failed start or a stop request. The signal
// does not say which, so a pass does all the work every time.
extern "C" void vd_services_host_run(vd_services_host_t* host) {
    if (host == nullptr) return;
    while (!stop_requested(host)) {
        bool has_head[kHeadSlots];
        vd_service_rwlock_read_lock(host->rwlock);
        // A snapshot is enough. Only this loop fills entries, so an empty one stays empty until
        // the code below; a head that ends after the scan signals the event and is dealt with in a
        // later pass.
        for (int i = 0; i < kHeadSlots; ++i) has_head[i] = host->running[i] != nullptr;
        vd_service_rwlock_read_unlock(host->rwlock);

        for (int i = 0; i < kHeadSlots; ++i) {
            vd_service_context_t& slot = host->slots[i];
            if (has_head[i] || slot.create_info == nullptr) continue;
            if (slot.thread != nullptr) {
                // The old thread has already cleared its running entry but may still be destroying
                // its head, so this waits for that to finish.
                sif_thread_join(slot.thread);
                slot.thread = nullptr;
            }
            vd_service_rwlock_write_lock(host->rwlock);
            run_server(host, i);
            vd_service_rwlock_write_unlock(host->rwlock);
        }
        // No host lock here: a clean-up that waits for a client slot must never wait behind
        // a sender that waits for the host lock.
        vds_cleanup_pending_disconnects(host->core);
        sif_simp_event_wait(host->wake, 0);
    }

    // The read lock keeps the heads from being deleted while they are told to stop. It must be
    // released before the joins below: each ending thread needs the write lock to clear its entry,
    // and would otherwise wait for this thread while this thread waits for it.
    vd_service_rwlock_read_lock(host->rwlock);
    for (vd_services_host_head_t* head : host->running) {
        if (head != nullptr) head->stop();
    }
    vd_service_rwlock_read_unlock(host->rwlock);
    for (vd_service_context_t& slot : host->slots) {
        // Covers heads that ended by themselves as well, whose thread was not joined yet.
        // Afterwards no head thread is left and the host may be destroyed.
        if (slot.thread != nullptr) {
            sif_thread_join(slot.thread);
            slot.thread = nullptr;
        }
    }
}

extern "C" void vd_services_host_stop(vd_services_host_t* host) {
    if (host == nullptr) return;
    sif_adv_event_lock(host->wake);
    // A repeated call changes nothing and sends no second signal.
    if (host->stop != 0) {
        sif_adv_event_unlock(host->wake, 0);
        return;
    }
    // Set under the event's lock, with the signal given on unlocking, so the loop sees the flag
    // when it wakes. Nothing clears it again: a later vd_services_host_run starts no heads.
    host->stop = 1;
    sif_adv_event_unlock(host->wake, 1);
}

extern "C" void vd_services_host_destroy(vd_services_host_t* host) {
    destroy_host(host);
}

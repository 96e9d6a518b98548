// Service core: context, clients, handles, id maps, free lists, the queue of pending
// disconnects and the clean-up of a client. Lock order and thread ownership are stated in
// vd_service_core_internal.h.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/vd_service_core_internal.h"
#include "vdsp/service_protocol_parser.h"

namespace {

// A handle carries the slot index in its high 32 bits and the slot's generation in its low 32
// bits. The index finds the slot without a search. The generation tells whether the slot still
// belongs to the client the handle was made for, so a handle kept too long can be refused instead
// of reaching the slot's next owner.
constexpr uint64_t kGenerationMask = 0xffffffffu;

// Index 3 with generation 2 gives 0x0000000300000002. After free_slot raises the generation to 3,
// the same slot gives 0x0000000300000003, and the first value no longer matches it.
uint64_t make_handle(int64_t index, uint32_t generation) {
    return (static_cast<uint64_t>(index) << 32) | generation;
}
// The shift leaves a value from 0 to 2^32 - 1, so the index is never negative and callers need to
// check its upper bound only.
int64_t handle_index(uint64_t handle) {
    return static_cast<int64_t>(handle >> 32);
}
uint32_t handle_generation(uint64_t handle) {
    return static_cast<uint32_t>(handle & kGenerationMask);
}

// Guards the array access of the slot functions below: a handle that passes can be used as an
// index into either slot table, since both hold ctx->capacity slots. It reads nothing from the
// slot, so it says nothing about whether the client still exists.
bool handle_in_range(const vds_context_t* ctx, uint64_t handle) {
    return ctx != nullptr && handle != VDS_INVALID_HANDLE && handle_index(handle) < ctx->capacity;
}

// Pops a slot under the free-list mutex and releases that mutex before locking the slot,
// so that a release of a stale handle of the same slot never waits for the free list
// while we wait for the slot.
uint64_t take_slot(vds_free_list_t* list, vds_client_slot_t* slots, void* client) {
    // On success the function returns with the slot's mutex held, and the caller must end that
    // with release_slot, or with free_slot and held set to true. On an empty list nothing stays
    // locked.
    sif_mutex_lock(list->mutex);
    const int64_t index = list->head;
    // A head of -1 is the end of the chain: every slot is in use, and the caller sees this as full
    // capacity.
    if (index < 0) {
        sif_mutex_unlock(list->mutex);
        return VDS_INVALID_HANDLE;
    }
    list->head = slots[index].next_free;
    // The slot is out of the chain from here on, so no other thread can pop it even though its
    // mutex is not locked yet.
    slots[index].next_free = -1;
    sif_mutex_unlock(list->mutex);

    vds_client_slot_t* slot = &slots[index];
    // This may wait for free_slot, which puts the slot back in the list while it still holds the
    // slot's mutex, or for a thread that is just checking an old handle. Reading the generation
    // after the lock ensures that the new handle carries the value free_slot has raised.
    sif_mutex_lock(slot->mutex);
    slot->client = client;
    return make_handle(index, slot->generation);
}

// Returns the client with its slot locked, which keeps free_slot from taking the client away while
// the caller uses it. A null result means that nothing is locked, so the caller must not release
// in that case.
void* acquire_slot(const vds_context_t* ctx, vds_client_slot_t* slots, uint64_t handle) {
    if (!handle_in_range(ctx, handle)) return nullptr;
    vds_client_slot_t* slot = &slots[handle_index(handle)];
    sif_mutex_lock(slot->mutex);
    // Both tests are needed. The generation refuses handles of earlier clients in this slot. The
    // null test refuses a matching generation in an empty slot, for example one never used, or one
    // that take_slot has popped but not yet filled.
    if (slot->generation == handle_generation(handle) && slot->client != nullptr) {
        return slot->client;
    }
    sif_mutex_unlock(slot->mutex);
    return nullptr;
}

// Counterpart of a successful acquire_slot or take_slot, to be called with the same handle by the
// thread that got the slot. The client pointer must not be used afterwards, because another thread
// may free the client at once.
void release_slot(const vds_context_t* ctx, vds_client_slot_t* slots, uint64_t handle) {
    if (!handle_in_range(ctx, handle)) return;
    vds_client_slot_t* slot = &slots[handle_index(handle)];
    // The caller holds the slot, so its generation cannot change under us.
    if (slot->generation == handle_generation(handle)) sif_mutex_unlock(slot->mutex);
}

// Frees the slot of a matching handle. `held` tells whether the caller holds the slot's
// mutex already (a client that could not be registered after its slot was taken).
void* free_slot(const vds_context_t* ctx, vds_free_list_t* list, vds_client_slot_t* slots,
                uint64_t handle, bool held) {
    if (!handle_in_range(ctx, handle)) return nullptr;
    const int64_t index = handle_index(handle);
    vds_client_slot_t* slot = &slots[index];
    // Waiting for the mutex here means waiting for whoever is using the client, so the client is
    // not detached in the middle of someone's work. With held set, the mutex is already ours and
    // is not locked again.
    if (!held) sif_mutex_lock(slot->mutex);
    void* client = nullptr;
    if (slot->generation == handle_generation(handle) && slot->client != nullptr) {
        // The client is only detached here and ownership goes to the caller, who destroys it after
        // the slot is unlocked. If two threads free the same handle, the first gets the pointer
        // and the second gets null, so the client is destroyed once.
        client = slot->client;
        slot->client = nullptr;
        slot->generation = slot->generation + 1u;  // every older handle stops matching
        // The free list's mutex is taken inside the slot's mutex. take_slot never holds them the
        // other way round, which is what keeps the two functions from waiting for each other.
        sif_mutex_lock(list->mutex);
        // The slot goes to the front of the list, so the slot freed last is the first to be used
        // again. That is why the generation has to be raised before this point.
        slot->next_free = list->head;
        list->head = index;
        sif_mutex_unlock(list->mutex);
    }
    // Runs on a mismatch as well, and also when the caller held the slot: after free_slot the
    // mutex is released in either case.
    sif_mutex_unlock(slot->mutex);
    return client;
}

// Searches from the front and returns the first entry with this client and server pair. The mutex
// protects the map only, so the client may be gone by the time the caller uses the handle;
// acquire_slot finds that out by the generation.
uint64_t map_lookup(vds_id_map_t* map, int client_id, int server_id) {
    uint64_t handle = VDS_INVALID_HANDLE;
    sif_mutex_lock(map->mutex);
    for (int32_t i = 0; i < map->count; ++i) {
        if (map->entries[i].client_id == client_id && map->entries[i].server_id == server_id) {
            handle = map->entries[i].handle;
            break;
        }
    }
    sif_mutex_unlock(map->mutex);
    return handle;
}

// Appends without looking for an entry with the same pair. False means that the map is full and
// unchanged, and the caller still owns the client and its slot.
bool map_insert(vds_id_map_t* map, int32_t capacity, int client_id, int server_id,
                uint64_t handle) {
    bool added = false;
    sif_mutex_lock(map->mutex);
    if (map->count < capacity) {
        map->entries[map->count] = vds_id_map_entry_t{client_id, server_id, handle};
        map->count++;
        added = true;
    }
    sif_mutex_unlock(map->mutex);
    return added;
}

// Searches by handle and not by pair, so that removing an old client leaves alone a newer one
// registered under the same ids. A handle that is not in the map changes nothing.
void map_remove(vds_id_map_t* map, uint64_t handle) {
    if (handle == VDS_INVALID_HANDLE) return;
    sif_mutex_lock(map->mutex);
    for (int32_t i = 0; i < map->count; ++i) {
        if (map->entries[i].handle == handle) {
            // Fills the gap with the last entry, so the entries stay dense in [0, count) without
            // shifting. With entries A, B, C, removing A leaves C, B: the order is not kept. When
            // the entry is the last one it is copied onto itself and dropped by the count.
            map->entries[i] = map->entries[map->count - 1];
            map->count--;
            break;
        }
    }
    sif_mutex_unlock(map->mutex);
}

// Takes ownership of a client that no slot hands out any more. The protocol context goes before
// the client because it was created on protocol_storage, which is part of the client's own block.
// A failure is logged and the client is freed all the same.
void destroy_command_client(vds_context_t* ctx, command_client_t* client) {
    if (client == nullptr) return;
    if (client->protocol != nullptr) {
        const vdsp_error_t error = vdsp_context_destroy(client->protocol);
        if (error != VDSP_ERROR_NO_ERROR) {
            VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "VDSP ERROR on command_client_destroy: %s",
                         string_from_vdsp_error(error));
        }
    }
    free(client);
}

// Same order as for a command client, and for the same reason: the protocol context uses storage
// inside the block that is freed last.
void destroy_subscription_client(vds_context_t* ctx, subscription_client_t* client) {
    if (client == nullptr) return;
    if (client->protocol != nullptr) {
        const vdsp_error_t error = vdsp_context_destroy(client->protocol);
        if (error != VDSP_ERROR_NO_ERROR) {
            VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "VDSP ERROR on subscription_client_destroy: %s",
                         string_from_vdsp_error(error));
        }
    }
    free(client);
}

// Ends every device-manager subscription the command client made, each with the receiver
// that made it and the subscription handle as key.
void unsubscribe_streams(vds_context_t* ctx, const command_client_t* client,
                         subscription_client_handle_t key) {
    // Without a device manager there is no subscription left to end.
    if (ctx->devmgr == nullptr) return;
    const char* url = client->device_url;
    // The device manager takes its keys as unsigned long. The receiver, the context and this key
    // have to be the ones used when subscribing, since together they identify the subscription to
    // end.
    const unsigned long k = static_cast<unsigned long>(key);
    const uint8_t* flags = client->stream_flags;
    if (flags[VDS_FLAG_HEAD_POSE])
        devmgr_head_pose_unsubscribe(ctx->devmgr, url, vds_head_pose_receiver, ctx, k);
    if (flags[VDS_FLAG_GAZE_POINT])
        devmgr_gaze_point_unsubscribe(ctx->devmgr, url, vds_gaze_point_receiver, ctx, k);
    if (flags[VDS_FLAG_USER_PRESENCE]) {
        devmgr_user_presence_unsubscribe(ctx->devmgr, url, vds_user_presence_receiver, ctx, k);
    }
    // The one subscription here that is not tied to a device: its call takes no URL.
    if (flags[VDS_FLAG_DEVICE_LIST_CHANGES]) {
        devmgr_device_list_changes_unsubscribe(ctx->devmgr, vds_device_list_change_receiver, ctx,
                                               k);
    }
    if (flags[VDS_FLAG_COMMAND_GAZE_POINT]) {
        devmgr_gaze_point_unsubscribe(ctx->devmgr, url, vds_gaze_point_receiver, ctx, k);
    }
    if (flags[VDS_FLAG_COMMAND_WEARABLE])
        devmgr_wearable_unsubscribe(ctx->devmgr, url, vds_wearable_receiver, ctx, k);
    if (flags[VDS_FLAG_COMMAND_ADVANCED_GAZE]) {
        devmgr_advanced_gaze_unsubscribe(ctx->devmgr, url, vds_advanced_gaze_receiver, ctx, k);
    }
}

// Tears down a complete context as well as one that set_up_context left half built. That works
// because the context starts zeroed and whatever was not built is still null. No lock is taken, so
// no other thread may be using the context. Queued clean-ups are dropped without being run, and
// neither the disconnect listener nor connection_released is called.
void destroy_context(vds_context_t* ctx) {
    if (ctx == nullptr) return;
    // The device manager goes first so that no receiver runs any more.
    if (ctx->devmgr != nullptr) devmgr_destroy(ctx->devmgr);
    ctx->devmgr = nullptr;
    free(ctx->id_to_command.entries);
    free(ctx->id_to_subscription.entries);
    free(ctx->pending.entries);
    // The position in this array gives the client type below: 0 for command clients, 1 for
    // subscription clients. The slots hold untyped pointers, so swapping the two would destroy
    // clients as the wrong type.
    vds_client_slot_t* tables[2] = {ctx->command_slots, ctx->subscription_slots};
    for (int t = 0; t < 2; ++t) {
        if (tables[t] == nullptr) continue;
        for (int32_t i = 0; i < ctx->capacity; ++i) {
            vds_client_slot_t* slot = &tables[t][i];
            if (slot->mutex != nullptr) sif_mutex_destroy(slot->mutex);
            // Free slots have no client. Clients that are still connected at this point are
            // destroyed here together with their protocol contexts.
            if (slot->client == nullptr) continue;
            if (t == 0) {
                destroy_command_client(ctx, static_cast<command_client_t*>(slot->client));
            } else {
                destroy_subscription_client(ctx, static_cast<subscription_client_t*>(slot->client));
            }
        }
        free(tables[t]);
    }
    // These six and the slot mutexes were all created from ctx->sif, so they are destroyed before
    // that context is.
    sif_mutex* mutexes[6] = {ctx->data_sender_mutex,       ctx->id_to_subscription.mutex,
                             ctx->id_to_command.mutex,     ctx->free_command.mutex,
                             ctx->free_subscription.mutex, ctx->pending.mutex};
    for (sif_mutex* mutex : mutexes) {
        if (mutex != nullptr) sif_mutex_destroy(mutex);
    }
    if (ctx->sif != nullptr) sif_context_destroy(ctx->sif);
    // The device manager used this path until it was destroyed above, so the path can be freed
    // now. The context itself goes last, since the log calls made while destroying clients read
    // it.
    free(ctx->platform_modules_path);
    free(ctx);
}

// Builds one slot table and chains its slots into a free list; the list's head is set by
// set_up_context. It returns either a complete table or null with nothing left behind, so
// destroy_context never meets a table that is partly built.
vds_client_slot_t* make_slots(vds_context_t* ctx, int32_t capacity) {
    auto* slots = static_cast<vds_client_slot_t*>(
        calloc(static_cast<size_t>(capacity), sizeof(vds_client_slot_t)));
    if (slots == nullptr) return nullptr;
    for (int32_t i = 0; i < capacity; ++i) {
        // With a capacity of 3 the links are 1, 2, -1. Starting from head 0, the slots are first
        // handed out in the order 0, 1, 2.
        slots[i].next_free = (i + 1 < capacity) ? i + 1 : -1;
    }
    for (int32_t i = 0; i < capacity; ++i) {
        slots[i].mutex = sif_mutex_create(ctx->sif);
        if (slots[i].mutex == nullptr) {
            VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR,
                         " Allocation failed on sif client handle mutex!");
            // Only the mutexes before i exist. They are undone here because the caller gets null
            // and has no other way to reach them.
            for (int32_t j = 0; j < i; ++j) sif_mutex_destroy(slots[j].mutex);
            free(slots);
            return nullptr;
        }
    }
    return slots;
}

}  // namespace

// ---- handles --------------------------------------------------------------------------------

command_client_handle_t create_and_acquire_command_handle(vds_context_t* ctx,
                                                          command_client_t* client) {
    // A null client is refused because a null pointer in a slot is what marks the slot as empty.
    if (ctx == nullptr || client == nullptr) return VDS_INVALID_HANDLE;
    return take_slot(&ctx->free_command, ctx->command_slots, client);
}

subscription_client_handle_t create_and_acquire_subscription_handle(vds_context_t* ctx,
                                                                    subscription_client_t* client) {
    if (ctx == nullptr || client == nullptr) return VDS_INVALID_HANDLE;
    return take_slot(&ctx->free_subscription, ctx->subscription_slots, client);
}

// The returned client stays locked until release_command_handle is called with the same handle.
// Null means the handle is out of range or its client is gone, and nothing is locked.
command_client_t* acquire_command_from_handle(vds_context_t* ctx, command_client_handle_t handle) {
    if (ctx == nullptr) return nullptr;
    return static_cast<command_client_t*>(acquire_slot(ctx, ctx->command_slots, handle));
}

subscription_client_t* acquire_subscription_from_handle(vds_context_t* ctx,
                                                        subscription_client_handle_t handle) {
    if (ctx == nullptr) return nullptr;
    return static_cast<subscription_client_t*>(acquire_slot(ctx, ctx->subscription_slots, handle));
}

void release_command_handle(vds_context_t* ctx, command_client_handle_t handle) {
    if (ctx != nullptr) release_slot(ctx, ctx->command_slots, handle);
}

void release_subscription_handle(vds_context_t* ctx, subscription_client_handle_t handle) {
    if (ctx != nullptr) release_slot(ctx, ctx->subscription_slots, handle);
}

// Detaches the client and hands it to the caller, who must destroy it. The caller must not be
// holding the slot, since free_slot is told to lock it. The id map is not touched here, so its
// entry has to be removed separately.
command_client_t* release_and_destroy_command_handle(vds_context_t* ctx,
                                                     command_client_handle_t handle) {
    if (ctx == nullptr) return nullptr;
    return static_cast<command_client_t*>(
        free_slot(ctx, &ctx->free_command, ctx->command_slots, handle, false));
}

subscription_client_t* release_and_destroy_subscription_handle(
    vds_context_t* ctx, subscription_client_handle_t handle) {
    if (ctx == nullptr) return nullptr;
    return static_cast<subscription_client_t*>(
        free_slot(ctx, &ctx->free_subscription, ctx->subscription_slots, handle, false));
}

// Checks the range only and takes no lock, so a handle whose client is gone still passes. Whether
// a client is really behind the handle is known only from acquiring it.
bool is_command_handle_valid(const vds_context_t* ctx, command_client_handle_t handle) {
    return handle_in_range(ctx, handle);
}

bool is_subscription_handle_valid(const vds_context_t* ctx, subscription_client_handle_t handle) {
    return handle_in_range(ctx, handle);
}

// A negative id and an unknown pair give the same result, but only the negative id is logged. The
// handle comes back without a lock on the client, so the caller still has to acquire it and be
// ready for null.
command_client_handle_t id_to_command_handle(vds_context_t* ctx, int client_id, int server_id) {
    if (ctx == nullptr) return VDS_INVALID_HANDLE;
    if (client_id < 0) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Invalid parameter! Command client_id : %d",
                     client_id);
        return VDS_INVALID_HANDLE;
    }
    return map_lookup(&ctx->id_to_command, client_id, server_id);
}

subscription_client_handle_t id_to_subscription_handle(vds_context_t* ctx, int client_id,
                                                       int server_id) {
    if (ctx == nullptr) return VDS_INVALID_HANDLE;
    if (client_id < 0) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Invalid parameter! Subscription client_id : %d",
                     client_id);
        return VDS_INVALID_HANDLE;
    }
    return map_lookup(&ctx->id_to_subscription, client_id, server_id);
}

// ---- logging and names ----------------------------------------------------------------------

void vdsp_log_to_vds_log(void* ctx, vdsp_log_level_t level, const char* text) {
    auto* core = static_cast<vds_context_t*>(ctx);
    if (core == nullptr || core->log.fn == nullptr || text == nullptr) return;
    // The starting value also serves the levels without a case below, including 0: they are
    // reported as errors, so an unexpected level is not lost among the debug lines.
    vds_log_level_t out = VDS_LOG_LEVEL_ERROR;
    switch (static_cast<int>(level)) {
        case 1:
            out = VDS_LOG_LEVEL_WARNING;
            break;
        case 2:
            out = VDS_LOG_LEVEL_INFO;
            break;
        case 3:
        case 4:
            out = VDS_LOG_LEVEL_DEBUG;
            break;
        default:
            break;
    }
    core->log.fn(core->log.data, out, text);
}

// Known codes return constant strings. For other values the text is valid only until the next
// unknown code is named on the same thread, so a caller that needs it longer must copy it.
extern "C" const char* string_from_vds_error(int error) {
    // The error's number is the index, so the order must follow the numeric values of the enum.
    // The 13 names cover 0 to 12; 13 gives "Undefined zelvo error (0xd)." A new code needs its
    // name at the matching position.
    static const char* const kNames[] = {
        "VDS_ERROR_NO_ERROR",           "VDS_ERROR_INVALID_PARAMETER", "VDS_ERROR_BUFFER_TOO_SMALL",
        "VDS_ERROR_ALLOCATION_FAILED",  "VDS_ERROR_NOT_SUPPORTED",     "VDS_ERROR_NOT_SUBSCRIBED",
        "VDS_ERROR_ALREADY_SUBSCRIBED", "VDS_ERROR_CONNECTION_FAILED", "VDS_ERROR_UNKNOWN_COMMAND",
        "VDS_ERROR_INTERNAL",           "VDS_ERROR_CLIENT_FAILED",     "VDS_ERROR_STARVATION",
        "VDS_ERROR_DEVMGR_ERROR"};
    if (error >= 0 && error < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
        return kNames[error];
    // One buffer per thread: several threads may name unknown codes at once.
    static thread_local char buffer[64];
    // The cast prints a negative value as its bit pattern, so -1 appears as 0xffffffff. The
    // longest text is 35 characters and fits the buffer.
    snprintf(buffer, sizeof(buffer), "Undefined zelvo error (0x%x).", static_cast<unsigned>(error));
    return buffer;
}

// Same lifetime rule as string_from_vds_error for values outside the protocol's range. The buffer
// is a separate one, so naming one unknown code of each kind in a single log line works.
extern "C" const char* string_from_vdsp_error(int error) {
    // The protocol names its own codes; only the text for other values is the engine's.
    if (error >= VDSP_ERROR_NO_ERROR && error <= VDSP_ERROR_OUT_OF_MEMORY)
        return vdsp_error_name(static_cast<vdsp_error_t>(error));
    static thread_local char buffer[64];
    snprintf(buffer, sizeof(buffer), "Undefined zelvo error (0x%x).", static_cast<unsigned>(error));
    return buffer;
}

// ---- end of a processing step -------------------------------------------------------------

// Device manager's thread, no lock held: the step's subscription messages are queued in
// the heads; write them now, each connection's in one go.
void vds_on_processing_step_done(void* user) {
    auto* ctx = static_cast<vds_context_t*>(user);
    if (ctx == nullptr || ctx->data_sender.flush == nullptr) return;
    // Reads and clears the mark in one atomic step, and does so before the flush. If a message
    // raises the mark again while the flush is running, the mark survives and the next step
    // flushes. Clearing it afterwards could wipe out that mark and leave the message waiting.
    if (__atomic_exchange_n(&ctx->unflushed, 0, __ATOMIC_ACQ_REL) == 0) return;
    ctx->data_sender.flush(ctx->data_sender.data);
}

// ---- create and destroy ---------------------------------------------------------------------

namespace {

// Lines of the set-up are vds_context_create's.
#define CREATE_LOG(ctx, level, ...) \
    vds_logf(&(ctx)->log, (level), "vd_service_core", "vds_context_create", __LINE__, __VA_ARGS__)

// Builds everything a context owns into a zeroed one whose log, listeners, handlers, data
// sender and capacity are set, the device manager last. Logs the first failure and returns
// its result; the caller then destroys the half-built context. Every block comes from calloc
// (strdup for the path), so destroy_context frees each with free.
vds_error_t set_up_context(vds_context_t* ctx, const char* platform_modules_path) {
    const int client_capacity = ctx->capacity;
    // One mutex per slot in two tables, plus the six listed below. A capacity of 8 asks for 22. A
    // mutex added to the context must be counted here as well as in destroy_context.
    const int mutex_count = 2 * client_capacity + 6;
    ctx->sif = sif_context_create(mutex_count, 0, 0, nullptr, 0);
    if (ctx->sif == nullptr) {
        CREATE_LOG(ctx, VDS_LOG_LEVEL_ERROR,
                   " Allocation failed on sif context! mutexes : %d events : %d threads : %d",
                   mutex_count, 0, 0);
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    // Pairs each field with the message for its failure, so that one loop creates them all. If one
    // fails, the earlier ones are already stored in the context, where destroy_context finds them.
    struct {
        sif_mutex** target;
        const char* message;
    } const mutexes[] = {
        {&ctx->data_sender_mutex, " Allocation failed on sif data sender mutex!"},
        {&ctx->id_to_subscription.mutex,
         " Allocation failed on sif id to subscription count mutex!"},
        {&ctx->id_to_command.mutex, " Allocation failed on sif id to command count mutex mutex!"},
        {&ctx->free_command.mutex, " Allocation failed on sif freelist_command mutex!"},
        {&ctx->free_subscription.mutex, " Allocation failed on sif freelist_subscription mutex!"},
        {&ctx->pending.mutex, " Allocation failed on sif pending_disconnects mutex!"},
    };
    for (const auto& m : mutexes) {
        *m.target = sif_mutex_create(ctx->sif);
        if (*m.target == nullptr) {
            CREATE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "%s", m.message);
            return VDS_ERROR_ALLOCATION_FAILED;
        }
    }

    // Room for every command and every subscription client to be queued twice (a removal
    // the core asked for, and the connection's own report once the client has changed), so
    // that a closed connection is never left out of the clean-up.
    ctx->pending.capacity = 4 * client_capacity;
    ctx->pending.entries = static_cast<vds_pending_entry_t*>(
        calloc(static_cast<size_t>(ctx->pending.capacity), sizeof(vds_pending_entry_t)));
    if (ctx->pending.entries == nullptr) {
        CREATE_LOG(ctx, VDS_LOG_LEVEL_ERROR,
                   " Allocation failed on pending_disconnects! Capacity : %d",
                   ctx->pending.capacity);
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    // Index 0 is a valid head because the capacity was checked to be at least 1. make_slots starts
    // its chain at the same index.
    ctx->free_command.head = 0;
    ctx->free_subscription.head = 0;
    struct {
        vds_client_slot_t** target;
        const char* name;
    } const tables[] = {
        {&ctx->command_slots, "command_clients"},
        {&ctx->subscription_slots, "subscription_clients"},
    };
    for (const auto& t : tables) {
        *t.target = make_slots(ctx, client_capacity);
        if (*t.target == nullptr) {
            CREATE_LOG(ctx, VDS_LOG_LEVEL_ERROR, " Allocation failed on %s! Capacity : %d", t.name,
                       client_capacity);
            return VDS_ERROR_ALLOCATION_FAILED;
        }
    }
    // Each map has as many entries as its slot table has slots, since a client takes one of each.
    struct {
        vds_id_map_entry_t** target;
        const char* message;
    } const maps[] = {
        {&ctx->id_to_command.entries, " Allocation failed on id_to_command_handle!"},
        {&ctx->id_to_subscription.entries, " Allocation failed on id_to_subscription_handle!"},
    };
    for (const auto& m : maps) {
        *m.target = static_cast<vds_id_map_entry_t*>(
            calloc(static_cast<size_t>(client_capacity), sizeof(vds_id_map_entry_t)));
        if (*m.target == nullptr) {
            CREATE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "%s", m.message);
            return VDS_ERROR_ALLOCATION_FAILED;
        }
    }

    // The device manager borrows the path for its whole life: keep our own copy.
    ctx->platform_modules_path = strdup(platform_modules_path);
    if (ctx->platform_modules_path == nullptr) {
        CREATE_LOG(ctx, VDS_LOG_LEVEL_ERROR, " Allocation failed on platform_modules_path!");
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    const vds_feature_handler_fw_upgrade_allowed_t& fw = ctx->handlers.fw_upgrade_allowed;
    // Without a handler the value is 1. The handler is asked once, during set-up, and its answer
    // is passed to the device manager at creation.
    const uint8_t fw_upgrade_allowed = fw.get != nullptr ? fw.get(fw.data) : 1;
    if (devmgr_create(&ctx->devmgr, fw_upgrade_allowed, &ctx->log, ctx->platform_modules_path) !=
        1) {
        // destroy_context destroys the device manager if this pointer is not null. Resetting it
        // keeps a value left by a failed creation from being destroyed.
        ctx->devmgr = nullptr;
        CREATE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "[FATAL] Device Manager could not be created!");
        return VDS_ERROR_DEVMGR_ERROR;
    }
    // From here on the device manager's thread can enter the core with this context. That is why
    // this comes after the maps, slots and mutexes are in place.
    devmgr_set_step_done_callback(ctx->devmgr, vds_on_processing_step_done, ctx);
    return VDS_ERROR_NO_ERROR;
}

#undef CREATE_LOG

}  // namespace

extern "C" vds_error_t vds_context_create(vds_context_t** out, int client_capacity,
                                          const vds_event_listeners_t* event_listeners,
                                          const vds_feature_handlers_t* feature_handlers,
                                          const vds_custom_log_t* log,
                                          const vds_data_sender_t* data_sender,
                                          const char* platform_modules_path) {
    // Without a log there is nowhere to report the problem, so this case is told by the result
    // alone. The checks that follow can already use the caller's log.
    if (log == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    if (out == nullptr || event_listeners == nullptr || feature_handlers == nullptr ||
        data_sender == nullptr || platform_modules_path == nullptr) {
        vds_logf(log, VDS_LOG_LEVEL_ERROR, "vd_service_core", __func__, __LINE__,
                 "[FATAL] Invalid parameter context: %p event_listeners: %p feature_handlers: %p "
                 "data_sender: %p platform_modules_path: %p",
                 static_cast<void*>(out), static_cast<const void*>(event_listeners),
                 static_cast<const void*>(feature_handlers), static_cast<const void*>(data_sender),
                 static_cast<const void*>(platform_modules_path));
        return VDS_ERROR_INVALID_PARAMETER;
    }
    if (client_capacity <= 0 || client_capacity > VDS_MAX_CLIENT_CAPACITY) {
        vds_logf(log, VDS_LOG_LEVEL_ERROR, "vd_service_core", __func__, __LINE__,
                 "Invalid client capacity : client_capacity %d", client_capacity);
        return VDS_ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    // The zeroed block is what makes the single failure path possible: destroy_context tells by
    // null pointers what has been built.
    auto* ctx = static_cast<vds_context_t*>(calloc(1, sizeof(vds_context_t)));
    if (ctx == nullptr) {
        vds_logf(log, VDS_LOG_LEVEL_ERROR, "vd_service_core", __func__, __LINE__,
                 " Allocation failed on vds context! Size : %d",
                 static_cast<int>(sizeof(vds_context_t)));
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    // The caller's structures are copied, so they may go away after this call. The data pointers
    // inside them are kept as they are and are passed to the callbacks later, so what they point
    // to must live as long as the context.
    ctx->log = *log;
    ctx->protocol_log.log_context = ctx;
    // Clients get the address of ctx->protocol_log, so it has to be filled before the first
    // connection, and the context block must stay where it is.
    ctx->protocol_log.log_func = vdsp_log_to_vds_log;
    ctx->listeners = *event_listeners;
    ctx->handlers = *feature_handlers;
    ctx->data_sender = *data_sender;
    ctx->capacity = client_capacity;
    const vds_error_t error = set_up_context(ctx, platform_modules_path);
    if (error != VDS_ERROR_NO_ERROR) {
        // The only clean-up path: destroy_context frees whatever set_up_context built.
        destroy_context(ctx);
        return error;
    }
    *out = ctx;
    return VDS_ERROR_NO_ERROR;
}

// Returns 1 for null and 0 after the context has been destroyed. The pointer is invalid
// afterwards.
extern "C" int vds_context_destroy(vds_context_t* ctx) {
    if (ctx == nullptr) return 1;
    destroy_context(ctx);
    return 0;
}

// ---- connections ----------------------------------------------------------------------------

extern "C" vds_error_t vds_on_command_connect(vds_context_t* ctx, int client_id, int server_id,
                                              int extra) {
    return vds_on_command_connect_as(ctx, client_id, server_id, extra, VDS_PEER_UNKNOWN);
}

// Registers a client in steps: protocol context, slot, id map, then release. Each failure undoes
// the steps before it, so a failed connect leaves neither a slot nor a map entry in use. The same
// pair can be found by vds_on_data only once the map entry exists.
extern "C" vds_error_t vds_on_command_connect_as(vds_context_t* ctx, int client_id, int server_id,
                                                 int extra, int64_t peer_user) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    if (client_id < 0) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Invalid parameter client_id : %d", client_id);
        return VDS_ERROR_INVALID_PARAMETER;
    }
    auto* client = static_cast<command_client_t*>(calloc(1, sizeof(command_client_t)));
    if (client == nullptr) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "Allocation failed on command_client_t! Size : %d",
                     static_cast<int>(sizeof(command_client_t)));
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Vds error %s",
                     string_from_vds_error(VDS_ERROR_ALLOCATION_FAILED));
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    client->client_id = client_id;
    client->server_id = server_id;
    client->extra = extra;
    // The client starts without a partner. cleanup_client_handles reads this link, and the invalid
    // value tells it that there is no subscription client to remove.
    client->subscription = VDS_INVALID_HANDLE;
    client->peer_user = peer_user;
    // The protocol context works in storage inside the client, so the client must stay at its
    // address until the context is destroyed.
    const vdsp_error_t perr =
        vdsp_context_create(&client->protocol, client->protocol_storage,
                            sizeof(client->protocol_storage), nullptr, &ctx->protocol_log);
    if (perr != VDSP_ERROR_NO_ERROR) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "VDSP ERROR on command_client_create: %s",
                     string_from_vdsp_error(perr));
        // No protocol context exists yet, so the plain block is freed. From the next step on,
        // failures go through destroy_command_client.
        free(client);
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Vds error %s",
                     string_from_vds_error(VDS_ERROR_INTERNAL));
        return VDS_ERROR_INTERNAL;
    }
    // The slot comes back locked and stays so until the map entry is in. A thread that finds the
    // new entry early waits in acquire_slot until registration is finished.
    const command_client_handle_t handle = create_and_acquire_command_handle(ctx, client);
    if (handle == VDS_INVALID_HANDLE) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING,
                     " Allocation failed on command_clients! Full capacity");
        destroy_command_client(ctx, client);
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    if (!map_insert(&ctx->id_to_command, ctx->capacity, client_id, server_id, handle)) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING,
                     "Allocation failed on id_to_command! Full capacity");
        // The slot is still locked by take_slot, so held is true; locking it a second time from
        // here would wait on ourselves or break the count of locks. This also unlocks the slot,
        // after which the client can be destroyed.
        free_slot(ctx, &ctx->free_command, ctx->command_slots, handle, true);
        destroy_command_client(ctx, client);
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    release_command_handle(ctx, handle);
    // The listener is called after the slot is released, so it can use functions that acquire this
    // client, and a slow listener does not block the slot.
    if (ctx->listeners.client_connected.fn != nullptr) {
        ctx->listeners.client_connected.fn(extra, ctx->listeners.client_connected.data);
    }
    return VDS_ERROR_NO_ERROR;
}

extern "C" vds_error_t vds_on_subscription_connect(vds_context_t* ctx, int client_id,
                                                   int server_id) {
    return vds_on_subscription_connect_as(ctx, client_id, server_id, VDS_PEER_UNKNOWN);
}

// Follows the same steps as a command connect with its own slots and map, so the two kinds of
// client do not use up each other's capacity. No listener is told about a subscription connection.
extern "C" vds_error_t vds_on_subscription_connect_as(vds_context_t* ctx, int client_id,
                                                      int server_id, int64_t peer_user) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    if (client_id < 0) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Invalid parameter client_id : %d", client_id);
        return VDS_ERROR_INVALID_PARAMETER;
    }
    auto* client = static_cast<subscription_client_t*>(calloc(1, sizeof(subscription_client_t)));
    if (client == nullptr) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR,
                     "Allocation failed on subscription_client_t! Size : %d",
                     static_cast<int>(sizeof(subscription_client_t)));
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Vds error %s",
                     string_from_vds_error(VDS_ERROR_ALLOCATION_FAILED));
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    client->client_id = client_id;
    client->server_id = server_id;
    // Not linked to a command client yet. Once a link is set, cleaning up this client also removes
    // the command client it names.
    client->command = VDS_INVALID_HANDLE;
    client->peer_user = peer_user;
    const vdsp_error_t perr =
        vdsp_context_create(&client->protocol, client->protocol_storage,
                            sizeof(client->protocol_storage), nullptr, &ctx->protocol_log);
    if (perr != VDSP_ERROR_NO_ERROR) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR,
                     "[FATAL] VDSP ERROR on subscription_client_create: %s",
                     string_from_vdsp_error(perr));
        free(client);
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Vds error %s",
                     string_from_vds_error(VDS_ERROR_INTERNAL));
        return VDS_ERROR_INTERNAL;
    }
    const subscription_client_handle_t handle = create_and_acquire_subscription_handle(ctx, client);
    if (handle == VDS_INVALID_HANDLE) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING,
                     " Allocation failed on subscription_clients! Full capacity");
        destroy_subscription_client(ctx, client);
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    if (!map_insert(&ctx->id_to_subscription, ctx->capacity, client_id, server_id, handle)) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING,
                     "Allocation failed on id_to_command! Full capacity");
        free_slot(ctx, &ctx->free_subscription, ctx->subscription_slots, handle, true);
        destroy_subscription_client(ctx, client);
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    release_subscription_handle(ctx, handle);
    return VDS_ERROR_NO_ERROR;
}

// Feeds received bytes to the client's parser, which calls vds_handle_command_message with the
// context built below. Only command clients are looked up, so data for a pair that names a
// subscription client ends as not found.
extern "C" vds_error_t vds_on_data(vds_context_t* ctx, int client_id, int server_id,
                                   const char* data, size_t size) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    if (data == nullptr || client_id < 0 || size == 0) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR,
                     "[FATAL] Invalid parameter data : %p client_id : %d size : %d",
                     static_cast<const void*>(data), client_id,
                     static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
        return VDS_ERROR_INVALID_PARAMETER;
    }
    const command_client_handle_t handle = id_to_command_handle(ctx, client_id, server_id);
    // The lookup and the acquire are two steps, and the client may be removed between them. The
    // generation then fails to match and the result is the same as for an unknown pair.
    command_client_t* client = acquire_command_from_handle(ctx, handle);
    if (client == nullptr) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Command client %d could not be found!",
                     client_id);
        return VDS_ERROR_CONNECTION_FAILED;
    }
    // Carries the handler's own error out of the parse call. The parser can succeed while a
    // handler fails, so both results have to be examined afterwards.
    vds_command_handler_context_t handler_context{ctx, VDS_ERROR_NO_ERROR, client, handle};
    const vdsp_error_t perr = vdsp_parse_message(client->protocol, data, size,
                                                 vds_handle_command_message, &handler_context);
    // The slot must be released before the clean-up below, because cleanup_client_handles locks
    // the same slot itself. The local client pointer is not used after this.
    release_command_handle(ctx, handle);

    // The clean-up names the client that failed by its handle, not by the pair.
    if (perr == VDSP_ERROR_NO_ERROR || perr == VDSP_ERROR_NEED_MORE_DATA) {
        if (handler_context.error == VDS_ERROR_NO_ERROR) return VDS_ERROR_NO_ERROR;
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "command data error : %s",
                     string_from_vds_error(handler_context.error));
        // The client and its linked partner are removed at once and not through the queue. This
        // does not hand the connection back; that happens for a queued entry with release set.
        cleanup_client_handles(ctx, handle, VDS_INVALID_HANDLE);
        return handler_context.error;
    }
    VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "vdsp error : %s", string_from_vdsp_error(perr));
    cleanup_client_handles(ctx, handle, VDS_INVALID_HANDLE);
    return VDS_ERROR_CONNECTION_FAILED;
}

namespace {

// The clients a pair names now: its command client, or else its subscription client.
void pair_handles(vds_context_t* ctx, int client_id, int server_id,
                  command_client_handle_t* command, subscription_client_handle_t* subscription) {
    *command = id_to_command_handle(ctx, client_id, server_id);
    *subscription = *command == VDS_INVALID_HANDLE
                        ? id_to_subscription_handle(ctx, client_id, server_id)
                        : VDS_INVALID_HANDLE;
}

// Appends a clean-up, or merges it into a queued one for the same clients. A removal that
// names no client has nothing to do; a report of a closed connection is queued even then,
// so that the connection is handed back in its turn.
vds_error_t queue_pending(vds_context_t* ctx, const vds_pending_entry_t& entry) {
    // The order of the tests matters for a closed connection whose client is already gone: release
    // is set, so the entry is queued although both handles are invalid.
    if (!entry.release && entry.command == VDS_INVALID_HANDLE &&
        entry.subscription == VDS_INVALID_HANDLE) {
        return VDS_ERROR_NO_ERROR;
    }
    vds_error_t result = VDS_ERROR_NO_ERROR;
    sif_mutex_lock(ctx->pending.mutex);
    bool merged = false;
    for (int32_t i = 0; i < ctx->pending.count; ++i) {
        vds_pending_entry_t& queued = ctx->pending.entries[i];
        // The handles are compared as well as the ids. When ids have been used again, the entries
        // for the old and the new client stay separate and neither clean-up is lost.
        if (queued.client_id == entry.client_id && queued.server_id == entry.server_id &&
            queued.command == entry.command && queued.subscription == entry.subscription) {
            // The flag can be added but not taken away. A request with release 0 followed by the
            // connection's report with release 1 becomes one entry with release 1; in the opposite
            // order it stays 1.
            queued.release = static_cast<uint8_t>(queued.release | entry.release);
            merged = true;
            break;
        }
    }
    if (!merged) {
        if (ctx->pending.count < ctx->pending.capacity) {
            ctx->pending.entries[ctx->pending.count++] = entry;
        } else {
            result = VDS_ERROR_BUFFER_TOO_SMALL;
        }
    }
    // The warning below is written after unlocking, so the log callback does not run under the
    // queue's mutex.
    sif_mutex_unlock(ctx->pending.mutex);
    if (result != VDS_ERROR_NO_ERROR) {
        // Only ids of connections the core never accepted can get here.
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING,
                     "Pending disconnects are full, client %d of server %d not queued",
                     entry.client_id, entry.server_id);
    }
    return result;
}

// Resolves the ids to handles now, not when the queue is worked off. If the pair is given to a new
// connection in the meantime, the queued entry still names the old client only.
vds_error_t queue_pair(vds_context_t* ctx, int client_id, int server_id, bool release) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    if (client_id < 0) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "Invalid parameter client_id : %d", client_id);
        return VDS_ERROR_INVALID_PARAMETER;
    }
    vds_pending_entry_t entry{client_id, server_id, VDS_INVALID_HANDLE, VDS_INVALID_HANDLE,
                              static_cast<uint8_t>(release ? 1 : 0)};
    pair_handles(ctx, client_id, server_id, &entry.command, &entry.subscription);
    return queue_pending(ctx, entry);
}

// Frees the command client of a handle that still names it, ends its streams and tells the
// listener. The client's id-map entry is gone already.
void remove_command(vds_context_t* ctx, command_client_handle_t handle) {
    // Waits for a thread that is using the client, then detaches it. An invalid or old handle
    // gives null, so of several clean-ups for one client only one goes on and the listener is told
    // once.
    command_client_t* command = release_and_destroy_command_handle(ctx, handle);
    if (command == nullptr) return;
    // The listener needs this value after the client has been freed, so it is copied first.
    const int extra = command->extra;
    // No one can reach the client any more; end what it subscribed before freeing it.
    unsubscribe_streams(ctx, command, command->subscription);
    destroy_command_client(ctx, command);
    if (ctx->listeners.client_disconnected.fn != nullptr) {
        ctx->listeners.client_disconnected.fn(extra, ctx->listeners.client_disconnected.data);
    }
}

// Has no streams to end, because the stream flags are kept in the command client, and it tells no
// listener.
void remove_subscription(vds_context_t* ctx, subscription_client_handle_t handle) {
    if (subscription_client_t* subscription =
            release_and_destroy_subscription_handle(ctx, handle)) {
        destroy_subscription_client(ctx, subscription);
    }
}

}  // namespace

// For a connection that has closed. It only queues: the client keeps its slot until
// vds_cleanup_pending_disconnects runs, and the release flag makes that call hand the connection
// back.
extern "C" vds_error_t vds_on_disconnect(vds_context_t* ctx, int client_id, int server_id) {
    return queue_pair(ctx, client_id, server_id, true);
}

// Asks for the client's removal while its connection has not been reported closed, so nothing is
// handed back for this entry. A later vds_on_disconnect adds that part.
extern "C" vds_error_t vds_request_disconnect(vds_context_t* ctx, int client_id, int server_id) {
    return queue_pair(ctx, client_id, server_id, false);
}

// For callers that already know the handles, which avoids the lookup by ids. As with
// vds_request_disconnect, the connection is not handed back by this entry alone.
vds_error_t vds_queue_client_removal(vds_context_t* ctx, int client_id, int server_id,
                                     command_client_handle_t command,
                                     subscription_client_handle_t subscription) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    return queue_pending(ctx, vds_pending_entry_t{client_id, server_id, command, subscription, 0});
}

extern "C" vds_error_t vds_on_server_stopped(vds_context_t* ctx, int server_id) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    // Space for one full map, used for both in turn. It is allocated before any lock is taken, and
    // a failure leaves the queue as it was.
    auto* found = static_cast<vds_pending_entry_t*>(
        calloc(static_cast<size_t>(ctx->capacity), sizeof(vds_pending_entry_t)));
    if (found == nullptr) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_ERROR, "Allocation failed on stopped server %d! Size : %d",
                     server_id, ctx->capacity);
        return VDS_ERROR_ALLOCATION_FAILED;
    }
    vds_error_t result = VDS_ERROR_NO_ERROR;
    for (int m = 0; m < 2; ++m) {
        vds_id_map_t* map = m == 0 ? &ctx->id_to_command : &ctx->id_to_subscription;
        // Collect under the map's mutex, queue after releasing it: both mutexes are leaves.
        // The head is gone, so there is no connection to hand back.
        int32_t n = 0;
        sif_mutex_lock(map->mutex);
        for (int32_t i = 0; i < map->count && n < ctx->capacity; ++i) {
            const vds_id_map_entry_t& e = map->entries[i];
            if (e.server_id != server_id) continue;
            // Stores the handle in the field for its kind and marks the other as invalid. The
            // partner needs no entry of its own to be removed, since the clean-up follows the
            // link.
            found[n++] = vds_pending_entry_t{e.client_id, e.server_id,
                                             m == 0 ? e.handle : VDS_INVALID_HANDLE,
                                             m == 1 ? e.handle : VDS_INVALID_HANDLE, 0};
        }
        sif_mutex_unlock(map->mutex);
        for (int32_t i = 0; i < n; ++i) {
            const vds_error_t e = queue_pending(ctx, found[i]);
            // One entry that cannot be queued does not stop the others. The result is the last
            // error, or success if all were queued.
            if (e != VDS_ERROR_NO_ERROR) result = e;
        }
    }
    free(found);
    return result;
}

// Works until the queue is empty, including entries added while it runs, for example by a
// listener. The order is last in, first out, so a connection's report can be taken before an older
// removal for the same pair.
extern "C" vds_error_t vds_cleanup_pending_disconnects(vds_context_t* ctx) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    for (;;) {
        sif_mutex_lock(ctx->pending.mutex);
        if (ctx->pending.count == 0) {
            sif_mutex_unlock(ctx->pending.mutex);
            break;
        }
        // The entry is copied and the mutex released because the clean-up takes other locks and
        // calls listeners, which may themselves queue something.
        const vds_pending_entry_t entry = ctx->pending.entries[--ctx->pending.count];
        sif_mutex_unlock(ctx->pending.mutex);
        cleanup_client_handles(ctx, entry.command, entry.subscription);
        if (!entry.release) continue;

        // The connection goes back to the head only after the last clean-up queued for
        // its pair: while one is left, the release moves on to it.
        bool deferred = false;
        // Say client 7 of server 1 has a removal with release 0 at position 0 and a report with
        // release 1 at position 1. The report is taken first, finds the removal still queued and
        // passes the release on to it. The removal then frees the client, and the connection is
        // handed back once, after that.
        sif_mutex_lock(ctx->pending.mutex);
        for (int32_t i = 0; i < ctx->pending.count; ++i) {
            vds_pending_entry_t& queued = ctx->pending.entries[i];
            if (queued.client_id == entry.client_id && queued.server_id == entry.server_id) {
                queued.release = 1;
                deferred = true;
                break;
            }
        }
        sif_mutex_unlock(ctx->pending.mutex);
        if (deferred) continue;
        // Called with no lock held and after the client has left its slot, so the ids can be used
        // for a new connection as soon as they are handed back.
        if (ctx->data_sender.connection_released != nullptr) {
            ctx->data_sender.connection_released(ctx->data_sender.data, entry.client_id,
                                                 entry.server_id);
        }
        // Only after the release: whoever reads this line may reconnect and expect the slot.
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_DEBUG, "Cleaned up client %d of server %d", entry.client_id,
                     entry.server_id);
    }
    return VDS_ERROR_NO_ERROR;
}

// Immediate clean-up by ids, without the queue. A pair that names no client is not an error: both
// handles are invalid and nothing is removed.
vds_error_t cleanup_client(vds_context_t* ctx, int client_id, int server_id) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    if (client_id < 0) {
        VDS_CORE_LOG(ctx, VDS_LOG_LEVEL_WARNING, "Invalid parameter client_id : %d", client_id);
        return VDS_ERROR_INVALID_PARAMETER;
    }
    command_client_handle_t command = VDS_INVALID_HANDLE;
    subscription_client_handle_t subscription = VDS_INVALID_HANDLE;
    pair_handles(ctx, client_id, server_id, &command, &subscription);
    return cleanup_client_handles(ctx, command, subscription);
}

// Removes the clients named by the two handles and the partner each of them links to. Given
// command C linked to subscription S and no subscription handle, the arrays become commands {C,
// invalid} and subscriptions {invalid, S}. Links are followed for one step only. The caller must
// not hold any of these slots.
vds_error_t cleanup_client_handles(vds_context_t* ctx, command_client_handle_t command_handle,
                                   subscription_client_handle_t subscription_handle) {
    if (ctx == nullptr) return VDS_ERROR_INVALID_PARAMETER;
    // Each client is acquired only long enough to read its link. A handle of a client that
    // is gone acquires nothing, so neither it nor its old link reaches anyone.
    command_client_handle_t commands[2] = {command_handle, VDS_INVALID_HANDLE};
    subscription_client_handle_t subscriptions[2] = {subscription_handle, VDS_INVALID_HANDLE};
    if (command_client_t* command = acquire_command_from_handle(ctx, command_handle)) {
        subscriptions[1] = command->subscription;
        // The first slot is released before the second is acquired, so this function never holds
        // two slots at once, and two clean-ups starting from opposite ends of a pair cannot block
        // each other.
        release_command_handle(ctx, command_handle);
    } else {
        commands[0] = VDS_INVALID_HANDLE;
    }
    if (subscription_client_t* subscription =
            acquire_subscription_from_handle(ctx, subscription_handle)) {
        commands[1] = subscription->command;
        release_subscription_handle(ctx, subscription_handle);
    } else {
        subscriptions[0] = VDS_INVALID_HANDLE;
    }
    // When both handles of a linked pair are passed in, each link repeats the other argument:
    // commands would be {C, C}. The repeat is blanked so that each client is handled once.
    if (commands[1] == commands[0]) commands[1] = VDS_INVALID_HANDLE;
    if (subscriptions[1] == subscriptions[0]) subscriptions[1] = VDS_INVALID_HANDLE;

    // The map entries go before the slots are freed. Map and table have the same capacity, so
    // freeing a slot first would let a new connection take it while the map is still full, and its
    // registration would fail. It also stops new lookups from finding the client.
    for (command_client_handle_t h : commands) map_remove(&ctx->id_to_command, h);
    for (subscription_client_handle_t h : subscriptions) map_remove(&ctx->id_to_subscription, h);
    // Commands go before subscriptions because remove_command ends the device streams, whose key
    // is the subscription handle. The streams are ended before the slot behind that handle becomes
    // free for another client.
    for (command_client_handle_t h : commands) remove_command(ctx, h);
    for (subscription_client_handle_t h : subscriptions) remove_subscription(ctx, h);
    return VDS_ERROR_NO_ERROR;
}

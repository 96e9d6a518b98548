// Inside the service core: the context, the two client kinds, the slot tables with their
// generation-checked handles, the id maps and the seams where command dispatch and the
// forwarding of device data plug in.
//
// Lock order of the whole engine, written here once (the command slot, its outermost lock,
// is the core's); other files point here. A lock may be held while taking one further
// down, never one further up:
//   1. a command client's slot mutex;
//   2. a subscription client's slot mutex (initialize holds the command client while it
//      acquires the subscription client);
//   3. the data-sender mutex, around a subscription message's id and its queuing (answers
//      on command connections take none);
//   4. the services host's read-write lock (vd_services_host.h), read inside the data
//      sender, by the end-of-step flush and by the release of a connection;
//   5. a head's per-connection lock, which guards the connection's socket and its send
//      queue: the local-IPC head's connection guard (local_ipc_server.h), the web-socket
//      server's context mutex (ws_srv); nothing is taken under it and no callback runs
//      with it held.
// The id-map, free-list and pending-disconnect mutexes are leaves: nothing is locked while
// one of them is held, except that freeing a slot takes the slot's mutex first and the
// free-list mutex inside it. The host's stop flag is guarded by its wake event, a leaf.
//
// Entry points that hold nothing of the above: the flush at the end of each device-manager
// processing step (vds_on_processing_step_done) starts at 4 with no core lock held; the
// main thread cleans up pending disconnects holding no host lock, so a clean-up waiting
// for a slot never waits behind a sender waiting for the host lock. The device manager
// calls the receivers and the flush with none of its own locks held; a sample reaches the
// device manager from inside a module's device callback mutex and takes only its ring
// mutex there (device_manager.cpp has the device manager's own order).
//
// A client is in use only while its slot's mutex is held (acquire to release); that is
// what keeps a delivery to a client from running beside its clean-up.
//
// Threads: head threads run vds_on_data and with it vds_handle_command_message; the device
// manager's thread runs the receivers; the main thread runs the pending clean-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devmgr/device_manager.h"
#include "engine/vd_service_core.h"
#include "sif/sif.h"
#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"

typedef uint64_t command_client_handle_t;
typedef uint64_t subscription_client_handle_t;

// No client; also what a handle of a removed client never equals.
#define VDS_INVALID_HANDLE UINT64_MAX
#define VDS_DEVICE_URL_SIZE 256
#define VDS_STREAM_FLAG_COUNT 16
// Upper bound of the client capacity so that the pool sizes cannot overflow.
#define VDS_MAX_CLIENT_CAPACITY (1 << 20)

// Indexes into command_client_t::stream_flags. 3, 6 and 8 are the stream types of the
// command-stream request; the others belong to their own requests.
enum {
    VDS_FLAG_COMMAND_GAZE_POINT = 3,
    VDS_FLAG_COMMAND_WEARABLE = 6,
    VDS_FLAG_COMMAND_ADVANCED_GAZE = 8,
    VDS_FLAG_HEAD_POSE = 9,
    VDS_FLAG_GAZE_POINT = 10,
    VDS_FLAG_USER_PRESENCE = 11,
    VDS_FLAG_DEVICE_LIST_CHANGES = 12,
};

// Each protocol context is built in storage inside its client record, aligned for it.
typedef struct command_client_t {
    int32_t client_id;
    int32_t server_id;
    int32_t extra;
    char device_url[VDS_DEVICE_URL_SIZE];  // set by initialize
    alignas(alignof(vdsp_context_t)) unsigned char protocol_storage[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* protocol;
    uint8_t stream_flags[VDS_STREAM_FLAG_COUNT];
    subscription_client_handle_t subscription;  // VDS_INVALID_HANDLE until initialize
    int64_t peer_user;                          // VDS_PEER_UNKNOWN when the head cannot tell
} command_client_t;

typedef struct subscription_client_t {
    int32_t client_id;
    int32_t server_id;
    int32_t message_counter;  // incremented before every message under the data-sender mutex
    char device_url[VDS_DEVICE_URL_SIZE];
    alignas(alignof(vdsp_context_t)) unsigned char protocol_storage[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* protocol;
    command_client_handle_t command;  // VDS_INVALID_HANDLE until initialize
    // Set, with the client's slot held, once a send to it failed: it is queued for
    // disconnection and nothing more is written to it.
    uint8_t failed;
    int64_t peer_user;  // VDS_PEER_UNKNOWN when the head cannot tell
} subscription_client_t;

typedef struct vds_client_slot_t {
    uint32_t generation;
    sif_mutex* mutex;
    int64_t next_free;  // -1 at the end of the free list and while in use
    void* client;       // null while free
} vds_client_slot_t;

typedef struct vds_id_map_entry_t {
    int32_t client_id;
    int32_t server_id;
    uint64_t handle;
} vds_id_map_entry_t;

typedef struct vds_id_map_t {
    vds_id_map_entry_t* entries;  // capacity entries
    sif_mutex* mutex;
    int32_t count;
} vds_id_map_t;

typedef struct vds_free_list_t {
    sif_mutex* mutex;
    int64_t head;  // -1 when empty
} vds_free_list_t;

// One queued clean-up. The handles name the very clients that were current for the pair
// when it was queued, so a clean-up that runs late can never reach a later client that was
// given the same ids. `release` is set for the head's report that the connection closed:
// the connection is handed back to the head once, after everything queued for the pair
// has run.
typedef struct vds_pending_entry_t {
    int32_t client_id;
    int32_t server_id;
    command_client_handle_t command;            // VDS_INVALID_HANDLE: none
    subscription_client_handle_t subscription;  // VDS_INVALID_HANDLE: none
    uint8_t release;
} vds_pending_entry_t;

typedef struct vds_pending_disconnects_t {
    sif_mutex* mutex;
    vds_pending_entry_t* entries;
    int32_t count;
    // Two per possible command and subscription client: a removal the core asked for and
    // the connection's own report, when a client changed between the two.
    int32_t capacity;
} vds_pending_disconnects_t;

struct vds_context_t {
    sif_ctx* sif;
    sif_mutex* data_sender_mutex;  // serialises every subscription message
    vds_event_listeners_t listeners;
    vds_feature_handlers_t handlers;
    vds_data_sender_t data_sender;
    int32_t capacity;
    vds_pending_disconnects_t pending;
    vds_id_map_t id_to_subscription;
    vds_id_map_t id_to_command;
    vds_free_list_t free_command;
    vds_free_list_t free_subscription;
    vds_client_slot_t* command_slots;
    vds_client_slot_t* subscription_slots;
    vds_custom_log_t log;
    vdsp_custom_log_t protocol_log;
    char* platform_modules_path;  // owned copy; the device manager borrows it
    devmgr_t* devmgr;
    // Set (atomically) when a subscription message was queued since the last flush.
    uint8_t unflushed;
};

#define VDS_CORE_LOG(ctx, level, ...) \
    vds_logf(&(ctx)->log, (level), "vd_service_core", __func__, __LINE__, __VA_ARGS__)

// ---- handles ------------------------------------------------------------------------------

// Take a free slot, store the client and return its handle with the slot's mutex held;
// VDS_INVALID_HANDLE when none is free.
command_client_handle_t create_and_acquire_command_handle(vds_context_t* ctx,
                                                          command_client_t* client);
subscription_client_handle_t create_and_acquire_subscription_handle(vds_context_t* ctx,
                                                                    subscription_client_t* client);
// Lock the slot and return the client when the handle still names it (the slot stays
// locked); otherwise null with the slot unlocked.
command_client_t* acquire_command_from_handle(vds_context_t* ctx, command_client_handle_t handle);
subscription_client_t* acquire_subscription_from_handle(vds_context_t* ctx,
                                                        subscription_client_handle_t handle);
// Unlock the slot of an acquired handle.
void release_command_handle(vds_context_t* ctx, command_client_handle_t handle);
void release_subscription_handle(vds_context_t* ctx, subscription_client_handle_t handle);
// Wait for the slot, free it when the handle matches (generation + 1, back on the free
// list) and return its client, which the caller then owns; null on no match.
command_client_t* release_and_destroy_command_handle(vds_context_t* ctx,
                                                     command_client_handle_t handle);
subscription_client_t* release_and_destroy_subscription_handle(vds_context_t* ctx,
                                                               subscription_client_handle_t handle);
bool is_command_handle_valid(const vds_context_t* ctx, command_client_handle_t handle);
bool is_subscription_handle_valid(const vds_context_t* ctx, subscription_client_handle_t handle);
// Linear lookup of the pair, first match wins; VDS_INVALID_HANDLE when absent.
command_client_handle_t id_to_command_handle(vds_context_t* ctx, int client_id, int server_id);
subscription_client_handle_t id_to_subscription_handle(vds_context_t* ctx, int client_id,
                                                       int server_id);

// Removes the command and subscription clients of the pair (whichever connection of the
// pair it names) and ends their device-manager subscriptions. Holds no slot on entry.
vds_error_t cleanup_client(vds_context_t* ctx, int client_id, int server_id);
// The same for the clients these handles still name (either may be VDS_INVALID_HANDLE),
// with the clients linked to them; a handle of a client that is gone removes nothing.
vds_error_t cleanup_client_handles(vds_context_t* ctx, command_client_handle_t command,
                                   subscription_client_handle_t subscription);
// Queues the removal of exactly these clients of the pair for the main loop, without
// handing the connection back to the head (its own report does that). For a client the
// core gave up on while its connection may still be open: a failed request or send.
vds_error_t vds_queue_client_removal(vds_context_t* ctx, int client_id, int server_id,
                                     command_client_handle_t command,
                                     subscription_client_handle_t subscription);

// The device manager's end-of-step callback (user data: the core).
void vds_on_processing_step_done(void* user);

// Protocol log adapter handed to every client's protocol context.
void vdsp_log_to_vds_log(void* ctx, vdsp_log_level_t level, const char* text);

// ---- command dispatch seam -----------------------------------------------------------------

// Built by vds_on_data for one call of the parser on a command client.
typedef struct vds_command_handler_context_t {
    vds_context_t* core;
    vds_error_t error;         // 0 on entry; the handler sets it to have the client pair removed
    command_client_t* client;  // acquired: its slot is held for the whole call
    command_client_handle_t handle;
} vds_command_handler_context_t;

// The parser's handler (vdsp_message_handler): called once per complete message on a
// command connection, on the head thread, with the command client's slot held.
void vds_handle_command_message(const vdsp_message_t* message, void* handler_context);

// ---- forwarding seam ------------------------------------------------------------------------

// One per written message, on the stack. For a subscription message the ids are the
// subscription client's, for an answer the command client's.
typedef struct vds_forwarding_context_t {
    vds_context_t* core;
    int32_t client_id;
    int32_t server_id;
    vds_error_t error;
} vds_forwarding_context_t;

// The send sink of every writer the core calls (vdsp_send_func shape); user data is a
// vds_forwarding_context_t.
void forward_vdsp_data_to_send_func(const void* bytes, size_t size, void* forwarding_context);

// Device-manager receivers: user data is the core, key the subscription handle.
void vds_gaze_point_receiver(const devmgr_gaze_point_t* sample, void* core, unsigned long key);
void vds_user_presence_receiver(int status, int64_t timestamp_us, void* core, unsigned long key);
void vds_head_pose_receiver(const devmgr_head_pose_t* sample, void* core, unsigned long key);
void vds_wearable_receiver(const platmod_wearable_t* sample, void* core, unsigned long key);
void vds_advanced_gaze_receiver(const platmod_advanced_gaze_t* sample, void* core,
                                unsigned long key);
void vds_device_list_change_receiver(const char* url, int64_t timestamp_us,
                                     devmgr_device_list_changed_type_t type,
                                     devmgr_device_readiness_t readiness, void* core,
                                     unsigned long key);

// Services host: owns the two client-facing heads (slot 0 local IPC, slot 1 web socket),
// the service core and the main loop. Routes bytes and connection events from the heads to
// the core and the core's outgoing bytes to the head that holds the client.
//
// Threads: vd_services_host_run runs on the main thread for the life of the process; each
// head runs on a thread "Web socket server thread" of its own; the device manager's
// thread enters through the data sender.
// Locks: the read-write lock guards the two running-head pointers (read by the data
// sender, the release of connections and the loop's scan; written when a head starts and
// when its thread ends); the loop cleans up pending disconnects holding no host lock. The
// stop flag is guarded by the wake event's lock. Where these sit in the engine's lock
// order: vd_service_core_internal.h.
#pragma once

#include <stdint.h>

#include "engine/vd_service_core.h"
#include "log/vd_service_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VD_SERVICES_HOST_PATH_SIZE 1024
#define VD_SERVICES_HOST_CLIENT_CAPACITY 4096
#define VD_SERVICES_HOST_RESTART_DELAY_MS 1000

typedef struct vd_service_local_ipc_server_create_info_t {
    uint8_t enabled;
    char endpoint_name[VD_SERVICES_HOST_PATH_SIZE];  // at most 255 used; empty selects the default
} vd_service_local_ipc_server_create_info_t;

typedef struct vd_service_web_server_create_info_t {
    uint8_t enabled;
    uint32_t port;
    char certificate_path[VD_SERVICES_HOST_PATH_SIZE];
    char private_key_path[VD_SERVICES_HOST_PATH_SIZE];
} vd_service_web_server_create_info_t;

typedef struct vd_services_host_create_info {
    char platform_modules_path[VD_SERVICES_HOST_PATH_SIZE];
    vds_feature_handlers_t feature_handlers;
    const vd_service_custom_log_t* log;  // null selects vd_service_default_log
    vd_service_local_ipc_server_create_info_t local_ipc;
    vd_service_web_server_create_info_t web_server;
} vd_services_host_create_info;

typedef struct vd_services_host_t vd_services_host_t;

// Prints the text and a newline on standard output; ignores the level.
void vd_service_default_log(void* data, vd_service_log_level_t level, const char* text);

// True with *out set; false on a null info or any set-up failure.
bool vd_services_host_create(vd_services_host_t** out, const vd_services_host_create_info* info);
// The loop; returns after vd_services_host_stop.
void vd_services_host_run(vd_services_host_t* host);
void vd_services_host_stop(vd_services_host_t* host);
// After the loop has ended.
void vd_services_host_destroy(vd_services_host_t* host);

#ifdef __cplusplus
}
#endif

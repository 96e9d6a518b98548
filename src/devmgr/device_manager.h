/*
 * Device manager ("device_manager"): owns the loaded platform modules, the list of devices
 * they report, the per-device stream subscribers and sample rings, and the processing thread
 * "devmgr processing_thread" that hands device-list changes and samples to subscribers.
 *
 * Callbacks given to this interface are called on the processing thread (and once more on
 * the thread that runs devmgr_destroy) with no device-manager lock held, so a subscriber may
 * call back into the device manager. A subscriber may still be called once by a delivery
 * that was already under way when its unsubscribe returned; after devmgr_destroy returns
 * nothing is called any more. Records passed to callbacks are valid only during the call.
 *
 * All functions may be called from any thread except devmgr_create and devmgr_destroy,
 * which the owner calls once each.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "log/vds_log.h"
#include "platmod/platmod.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct devmgr_t devmgr_t;

/* The values of platmod_readiness_t; anything outside 0..7 reads as 7. */
typedef enum devmgr_device_readiness_t {
    DEVMGR_DEVICE_READINESS_UNKNOWN = 0,
    DEVMGR_DEVICE_READINESS_RESERVED = 1,
    DEVMGR_DEVICE_READINESS_DISPLAY_AREA_NOT_SET = 2,
    DEVMGR_DEVICE_READINESS_NOT_CALIBRATED = 3,
    DEVMGR_DEVICE_READINESS_CALIBRATING = 4,
    DEVMGR_DEVICE_READINESS_CALIBRATED = 5,
    DEVMGR_DEVICE_READINESS_PAUSED = 6,
    DEVMGR_DEVICE_READINESS_FAILED = 7
} devmgr_device_readiness_t;

typedef enum devmgr_device_list_changed_type_t {
    DEVMGR_DEVICE_ADDED = 0,
    DEVMGR_DEVICE_CHANGED = 1,
    DEVMGR_DEVICE_REMOVED = 2
} devmgr_device_list_changed_type_t;

/* The values of platmod_stream_t; anything outside 0..5 reads as DEVMGR_STREAM_INVALID. */
typedef enum devmgr_stream_t {
    DEVMGR_STREAM_INVALID = -1,
    DEVMGR_STREAM_GAZE_POINT = 0,
    DEVMGR_STREAM_USER_PRESENCE = 1,
    DEVMGR_STREAM_HEAD_POSE = 2,
    DEVMGR_STREAM_HEAD_POSE2 = 3,
    DEVMGR_STREAM_WEARABLE = 4,
    DEVMGR_STREAM_ADVANCED_GAZE = 5
} devmgr_stream_t;

typedef struct devmgr_gaze_point_t {
    int64_t timestamp_us;
    uint8_t valid;
    float x;
    float y;
} devmgr_gaze_point_t;

typedef struct devmgr_head_pose_t {
    int64_t timestamp_us;
    uint8_t position_valid;
    float position[3];
    uint8_t rotation_valid[3];
    float rotation[3];
} devmgr_head_pose_t;

typedef void (*devmgr_device_list_changed_callback_t)(const char* url, int64_t timestamp_us,
                                                      devmgr_device_list_changed_type_t type,
                                                      devmgr_device_readiness_t readiness,
                                                      void* user, unsigned long key);
typedef void (*devmgr_gaze_point_callback_t)(const devmgr_gaze_point_t* sample, void* user,
                                             unsigned long key);
typedef void (*devmgr_user_presence_callback_t)(int status, int64_t timestamp_us, void* user,
                                                unsigned long key);
typedef void (*devmgr_head_pose_callback_t)(const devmgr_head_pose_t* sample, void* user,
                                            unsigned long key);
typedef void (*devmgr_wearable_callback_t)(const platmod_wearable_t* sample, void* user,
                                           unsigned long key);
typedef void (*devmgr_advanced_gaze_callback_t)(const platmod_advanced_gaze_t* sample, void* user,
                                                unsigned long key);

devmgr_device_readiness_t devmgr_device_readiness_from_platmod_readiness(int32_t readiness);
platmod_readiness_t platmod_readiness_from_devmgr_device_readiness(
    devmgr_device_readiness_t readiness);
devmgr_stream_t devmgr_stream_from_platmod_stream(int32_t stream);

/* Loads every module file of platform_modules_path whose signature verifies and starts the
 * processing thread. The path is borrowed and must outlive the device manager; the log sink
 * is copied. 1 on success with *out set, 0 on failure. A missing directory is not a failure. */
int devmgr_create(devmgr_t** out, uint8_t fw_upgrade_allowed, const vds_custom_log_t* log,
                  const char* platform_modules_path);
/* Stops the thread, destroys the modules, hands out the samples still queued, frees all. */
void devmgr_destroy(devmgr_t* devmgr);
/* Called at the end of every processing step, once its device-list changes and samples have
 * been handed to every subscriber (and after the last delivery of devmgr_destroy), on the
 * same thread and with no device-manager lock held: lets the owner write out in one go what
 * the step's callbacks produced. A null callback removes it. */
void devmgr_set_step_done_callback(devmgr_t* devmgr, void (*callback)(void* user), void* user);

/* 1 when added (the subscriber then receives every present device as added, followed by every
 * later change), 0 when refused (already subscribed, null callback, no memory). */
int devmgr_device_list_changes_subscribe(devmgr_t* devmgr,
                                         devmgr_device_list_changed_callback_t callback, void* user,
                                         unsigned long key);
void devmgr_device_list_changes_unsubscribe(devmgr_t* devmgr,
                                            devmgr_device_list_changed_callback_t callback,
                                            void* user, unsigned long key);
/* Calls the callback once per present device (newest first), on the calling thread. */
void devmgr_device_list_enumerate(devmgr_t* devmgr, devmgr_device_list_changed_callback_t callback,
                                  void* user, unsigned long key);

bool devmgr_device_exists(devmgr_t* devmgr, const char* url);
bool devmgr_get_device_info(devmgr_t* devmgr, const char* url, platmod_device_info_t* out);
bool devmgr_stream_supported(devmgr_t* devmgr, const char* url, devmgr_stream_t stream);
void devmgr_set_fw_upgrade_allowed(devmgr_t* devmgr, bool allowed);

/* Stream subscriptions: 1 when the subscriber is registered and its stream runs, else 0.
 * A subscriber of a known device that is not connected stays registered (result 0); its
 * stream starts when the device is added again. */
int devmgr_gaze_point_subscribe(devmgr_t* devmgr, const char* url,
                                devmgr_gaze_point_callback_t callback, void* user,
                                unsigned long key);
void devmgr_gaze_point_unsubscribe(devmgr_t* devmgr, const char* url,
                                   devmgr_gaze_point_callback_t callback, void* user,
                                   unsigned long key);
int devmgr_user_presence_subscribe(devmgr_t* devmgr, const char* url,
                                   devmgr_user_presence_callback_t callback, void* user,
                                   unsigned long key);
void devmgr_user_presence_unsubscribe(devmgr_t* devmgr, const char* url,
                                      devmgr_user_presence_callback_t callback, void* user,
                                      unsigned long key);
int devmgr_head_pose_subscribe(devmgr_t* devmgr, const char* url,
                               devmgr_head_pose_callback_t callback, void* user, unsigned long key);
void devmgr_head_pose_unsubscribe(devmgr_t* devmgr, const char* url,
                                  devmgr_head_pose_callback_t callback, void* user,
                                  unsigned long key);
int devmgr_wearable_subscribe(devmgr_t* devmgr, const char* url,
                              devmgr_wearable_callback_t callback, void* user, unsigned long key);
void devmgr_wearable_unsubscribe(devmgr_t* devmgr, const char* url,
                                 devmgr_wearable_callback_t callback, void* user,
                                 unsigned long key);
int devmgr_advanced_gaze_subscribe(devmgr_t* devmgr, const char* url,
                                   devmgr_advanced_gaze_callback_t callback, void* user,
                                   unsigned long key);
void devmgr_advanced_gaze_unsubscribe(devmgr_t* devmgr, const char* url,
                                      devmgr_advanced_gaze_callback_t callback, void* user,
                                      unsigned long key);

#ifdef __cplusplus
}
#endif

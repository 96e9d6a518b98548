/*
 * Control interface of the fake platform module (libplatmod_fake.so).
 *
 * The fake implements the whole platform-module contract for simulated devices.
 *
 * Configuration read at platmod_create (also for an engine running as a separate process):
 *   ZELVO_FAKE_DEVICES      number of devices present at create (default 1, at most 64)
 *   ZELVO_FAKE_URL_PREFIX   device URL prefix; device i is "<prefix><i>" (default "fake://device/")
 *   ZELVO_FAKE_READINESS    readiness reported for them (default 5, calibrated)
 *   ZELVO_FAKE_STREAMS      comma list of stream numbers reported (default "0,1,2,4,5")
 *   ZELVO_FAKE_GAZE_HZ      rate of a synthetic gaze point stream (a circle around the display
 *                           centre) on every subscribed device, 0 = off (default 0, at most 1200)
 *   ZELVO_FAKE_CREATE_ERROR platmod_error_t that create answers (default 0)
 *   ZELVO_FAKE_CONTROL_FIFO path of a FIFO the module polls (every 10 ms) for text commands, one
 *                           per line, at most 255 characters:
 *                             add <url> [serial] [readiness]
 *                             remove <url>
 *                             readiness <url> <value>
 *                             gaze <url> <x> <y> [validity]
 *                             presence <url> <status>
 *
 * In-process control: the functions below are exported by the module (and only they, beside the
 * contract). A test reaches them with dlsym on the module's handle, e.g. the loader's
 * platform_module_library_handle(), or dlopen(path, RTLD_NOW | RTLD_NOLOAD) of the loaded file.
 * They act on the most recently created instance that is still alive. Each returns 0 on success
 * and -1 when there is no instance or no such device, unless noted. Samples pushed are delivered
 * synchronously, on the calling thread, to the stream's callback when it is subscribed (1 is
 * returned when the stream is not subscribed, nothing is delivered then).
 */
#pragma once

#include "platmod/platmod.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_MODULE_EXPORT __attribute__((visibility("default")))

/* 1 when an instance is alive, else 0. */
FAKE_MODULE_EXPORT int fake_module_instance_alive(void);
/* Firmware-upgrade flag of the instance (from create or the setter), -1 without instance. */
FAKE_MODULE_EXPORT int fake_module_fw_upgrade_allowed(void);

/* Adds a device (reported added with info and the configured streams), or brings a removed one
 * back under the same device handle. -1 when a device of that URL is present. */
FAKE_MODULE_EXPORT int fake_module_add_device(const char* url, const char* serial_number,
                                              int readiness);
/* Reports the device removed; its handle stays valid and its operations then answer
 * PLATMOD_ERROR_CONNECTION_FAILED. */
FAKE_MODULE_EXPORT int fake_module_remove_device(const char* url);
/* Reports a readiness change. */
FAKE_MODULE_EXPORT int fake_module_set_readiness(const char* url, int readiness);
/* Reports an arbitrary record for the device of url (the record's own url field is sent as it
 * is, so a test can send unterminated strings, odd counts or readiness values). */
FAKE_MODULE_EXPORT int fake_module_report_raw(const char* url,
                                              const platmod_device_list_changed_data_t* data);

/* Samples of every stream. */
FAKE_MODULE_EXPORT int fake_module_push_gaze_point(const char* url,
                                                   const platmod_gaze_point_t* sample);
FAKE_MODULE_EXPORT int fake_module_push_user_presence(const char* url, int status,
                                                      int64_t timestamp_us);
FAKE_MODULE_EXPORT int fake_module_push_head_pose(const char* url,
                                                  const platmod_head_pose_t* sample);
FAKE_MODULE_EXPORT int fake_module_push_wearable(const char* url, const platmod_wearable_t* sample);
FAKE_MODULE_EXPORT int fake_module_push_advanced_gaze(const char* url,
                                                      const platmod_advanced_gaze_t* sample);

/* 1 when the stream (platmod_stream_t) of the device is subscribed, 0 when not, -1 unknown. */
FAKE_MODULE_EXPORT int fake_module_is_subscribed(const char* url, int stream);
/* How often the module's subscribe and unsubscribe of a stream were called (successful ones). */
FAKE_MODULE_EXPORT int fake_module_stream_calls(const char* url, int stream, int* subscribes,
                                                int* unsubscribes);
/* Makes every later subscribe of the stream answer error (0 restores normal answers). */
FAKE_MODULE_EXPORT int fake_module_set_subscribe_error(const char* url, int stream, int error);

/* The device's calibration as last applied (bytes copied, at most capacity; 0 when none was
 * applied) and its display area. */
FAKE_MODULE_EXPORT int fake_module_calibration(const char* url, void* out, size_t capacity);
FAKE_MODULE_EXPORT int fake_module_display_area(const char* url, platmod_display_area_t* out);

/* Pointer types for dlsym users. */
typedef int (*fake_module_add_device_fn)(const char*, const char*, int);
typedef int (*fake_module_url_fn)(const char*);
typedef int (*fake_module_set_readiness_fn)(const char*, int);
typedef int (*fake_module_report_raw_fn)(const char*, const platmod_device_list_changed_data_t*);
typedef int (*fake_module_push_gaze_point_fn)(const char*, const platmod_gaze_point_t*);
typedef int (*fake_module_push_user_presence_fn)(const char*, int, int64_t);
typedef int (*fake_module_push_head_pose_fn)(const char*, const platmod_head_pose_t*);
typedef int (*fake_module_push_wearable_fn)(const char*, const platmod_wearable_t*);
typedef int (*fake_module_push_advanced_gaze_fn)(const char*, const platmod_advanced_gaze_t*);
typedef int (*fake_module_is_subscribed_fn)(const char*, int);
typedef int (*fake_module_stream_calls_fn)(const char*, int, int*, int*);
typedef int (*fake_module_set_subscribe_error_fn)(const char*, int, int);
typedef int (*fake_module_void_fn)(void);
typedef int (*fake_module_calibration_fn)(const char*, void*, size_t);
typedef int (*fake_module_display_area_fn)(const char*, platmod_display_area_t*);

#ifdef __cplusplus
}
#endif

// Head-pose component of the kv5 module: turns a tracker's grey camera image into a head
// position (millimetres) and rotation (radians) in the engine's frame, through the
// face-tracker kit.
//
// Threads: every call may come from any thread (the head-pose threads of every device of
// every module instance). The kit keeps one state per process, so one process-wide mutex
// serialises initialisation and each image's tracking with the reading of its results;
// wrapping and colour conversion of the image run outside it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vask_error_t {
    VASK_ERROR_NONE = 0,
    VASK_ERROR_INTERNAL = 2,
} vask_error_t;

// Where the component's error lines go; the kv5 module passes one that logs at level 0.
typedef void (*vask_log_function_t)(void* user, const char* text);
typedef struct vask_log_sink_t {
    vask_log_function_t function;
    void* user;
} vask_log_sink_t;

// One camera image as a device's head-pose thread holds it: width x height bytes, one
// grey byte per pixel, rows top to bottom. Only width, height and pixels are read here;
// the other fields belong to the thread that fills and consumes the slot.
typedef struct vask_image_slot_t {
    int32_t width;
    int32_t height;
    uint8_t* pixels;
    int32_t processed;               // 1 = consumed or empty
    int64_t device_timestamp_us;     // device clock
    int64_t corrected_timestamp_us;  // device clock + clock offset
} vask_image_slot_t;

typedef struct vask_vector3_t {
    float x, y, z;
} vask_vector3_t;

// Largest image the component hands to the kit, per side and in pixels; larger ones
// count as no face.
#define VASK_MAX_IMAGE_SIDE 4096
#define VASK_MAX_IMAGE_PIXELS (4096 * 4096)

// Starts the kit with the model directory "model/" beside the executable and turns its
// smoothing on. 0, or VASK_ERROR_INTERNAL (with an error line to `sink` when the kit
// refused to start). `sink` may be null.
int vask_initialize(const vask_log_sink_t* sink);

// Tracks one image. 0: a face was tracked and both outputs are filled (position in
// millimetres with the camera's x offset added, rotation in radians); VASK_ERROR_INTERNAL
// otherwise, outputs untouched.
int vask_headpose(const vask_image_slot_t* slot, int camera_x_offset_mm, vask_vector3_t* position,
                  vask_vector3_t* rotation);

// Returns 0. The kit stays started for the life of the process.
int vask_terminate(void);

// Camera x offset in millimetres for a device's serial number: 65 for the first ten
// production codes, 30 for any other (or a shorter, or a null) serial number.
int vask_camera_x_offset_mm(const char* serial_number);

#ifdef __cplusplus
}

#include <string>

namespace cv {
class Mat;
}

// The face-tracker kit as this component calls it. The real kit is the default; tests put
// a scripted one in its place.
struct vask_kit_t {
    int (*tracker_init)(const std::string& model_directory);
    void (*set_smooth)(bool enabled);
    int (*tracker_process)(const cv::Mat& bgr);
    float (*pitch_degrees)();
    float (*yaw_degrees)();
    float (*roll_degrees)();
    void (*head_position_cm)(float& x, float& y, float& z);
};

// Makes the component call `kit` (it must outlive its use); null restores the real kit.
// Returns the kit used before. Swap kits only while no other thread calls the component.
const vask_kit_t* vask_set_kit(const vask_kit_t* kit);
#endif

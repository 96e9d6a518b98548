// Head-pose component over the face-tracker kit.
//
// Lock: one process-wide mutex around every use of the kit (its start and smoothing
// switch, and each image from ULS_TrackerProcess through the last getter), because the kit
// keeps one state for the whole process and every device's head-pose thread of every
// module instance calls in here. Wrapping and converting the image take no lock.
#include "kv5/vask_linux.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "face_kit/face_kit.h"

namespace {

constexpr const char* kSourceFile = "vask_linux.cpp";
constexpr float kRadiansPerDegree = 0.017453292f;

int real_init(const std::string& dir) {
    return ULS_TrackerInit(dir);
}
void real_set_smooth(bool enabled) {
    ULS_SetSmooth(enabled);
}
int real_process(const cv::Mat& bgr) {
    return ULS_TrackerProcess(bgr);
}
float real_pitch() {
    return ULS_GetPitchRadians();
}
float real_yaw() {
    return ULS_GetYawRadians();
}
float real_roll() {
    return ULS_GetRollRadians();
}
void real_position(float& x, float& y, float& z) {
    ULS_GetHead3DPosition(x, y, z);
}

const vask_kit_t kRealKit = {real_init, real_set_smooth, real_process, real_pitch,
                             real_yaw,  real_roll,       real_position};

std::atomic<const vask_kit_t*> g_kit{&kRealKit};
std::mutex g_kit_mutex;

// "<directory of the executable>/model/", or false when the executable's path cannot be
// read whole.
bool model_directory(std::string* out) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // A result that fills the buffer may be a cut-off path: no directory can be trusted.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(exe) - 1)) return false;
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    std::string dir = std::string(exe) + "/model/";
    if (dir.size() > 4095) return false;
    *out = std::move(dir);
    return true;
}

void log_internal_error(const vask_log_sink_t* sink, int line, const char* function) {
    if (sink == nullptr || sink->function == nullptr) return;
    char text[256];
    snprintf(text, sizeof(text), "%s(%i): error \"%s\" (%08x) in function \"%s\"", kSourceFile,
             line, "VASK_ERROR_INTERNAL", static_cast<unsigned>(VASK_ERROR_INTERNAL), function);
    sink->function(sink->user, text);
}

bool image_acceptable(const vask_image_slot_t* slot) {
    if (slot->pixels == nullptr || slot->width <= 0 || slot->height <= 0) return false;
    if (slot->width > VASK_MAX_IMAGE_SIDE || slot->height > VASK_MAX_IMAGE_SIDE) return false;
    return static_cast<int64_t>(slot->width) * slot->height <= VASK_MAX_IMAGE_PIXELS;
}

}  // namespace

const vask_kit_t* vask_set_kit(const vask_kit_t* kit) {
    return g_kit.exchange(kit != nullptr ? kit : &kRealKit);
}

extern "C" {

int vask_initialize(const vask_log_sink_t* sink) {
    std::string dir;
    bool ready = false;
    try {
        if (!model_directory(&dir)) return VASK_ERROR_INTERNAL;
        const vask_kit_t* kit = g_kit.load();
        std::lock_guard<std::mutex> guard(g_kit_mutex);
        if (kit->tracker_init(dir) == 1) {
            kit->set_smooth(true);
            ready = true;
        }
    } catch (...) {
        // A kit that throws has not started.
        ready = false;
    }
    if (ready) return VASK_ERROR_NONE;
    log_internal_error(sink, __LINE__, "vask_initialize");
    return VASK_ERROR_INTERNAL;
}

int vask_headpose(const vask_image_slot_t* slot, int camera_x_offset_mm, vask_vector3_t* position,
                  vask_vector3_t* rotation) {
    if (slot == nullptr || position == nullptr || rotation == nullptr) return VASK_ERROR_INTERNAL;
    // The slot's size came from the device; the kit never sees an image it cannot hold.
    if (!image_acceptable(slot)) return VASK_ERROR_INTERNAL;
    try {
        // A view of the slot's pixels, not a copy; only cvtColor reads them.
        const cv::Mat grey(slot->height, slot->width, CV_8UC1, slot->pixels);
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);

        float pitch = 0.0f, yaw = 0.0f, roll = 0.0f, x = 0.0f, y = 0.0f, z = 0.0f;
        {
            const vask_kit_t* kit = g_kit.load();
            std::lock_guard<std::mutex> guard(g_kit_mutex);
            if (kit->tracker_process(bgr) != 1) return VASK_ERROR_INTERNAL;
            pitch = kit->pitch_degrees();
            yaw = kit->yaw_degrees();
            roll = kit->roll_degrees();
            kit->head_position_cm(x, y, z);
        }
        const float values[] = {pitch, yaw, roll, x, y, z};
        for (float v : values) {
            // A pose that is not a number is no pose.
            if (!std::isfinite(v)) return VASK_ERROR_INTERNAL;
        }
        // Degrees to radians; the engine's x and y axes point the other way from the
        // camera's, so pitch and yaw change sign and x and y mirror, with the camera's place
        // on the tracker added to x.
        rotation->x = -pitch * kRadiansPerDegree;
        rotation->y = -yaw * kRadiansPerDegree;
        rotation->z = roll * kRadiansPerDegree;
        position->x = static_cast<float>(camera_x_offset_mm) - 10.0f * x;
        position->y = -10.0f * y;
        position->z = 10.0f * z;
        return VASK_ERROR_NONE;
    } catch (...) {
        // OpenCV or the kit failed on this image: no face.
        return VASK_ERROR_INTERNAL;
    }
}

int vask_terminate(void) {
    return VASK_ERROR_NONE;
}

int vask_camera_x_offset_mm(const char* serial_number) {
    // Trackers of these production codes carry the camera further from the centre.
    static const char* const kWideCodes[] = {"KV5A1", "KV5A2", "KV5A3", "KV5A4", "KV5A5",
                                             "KV5A6", "KV5A7", "KV5A8", "KV5A9", "KV5B1"};
    if (serial_number == nullptr) return 30;
    for (const char* code : kWideCodes) {
        if (strncmp(serial_number, code, 5) == 0) return 65;
    }
    return 30;
}
}

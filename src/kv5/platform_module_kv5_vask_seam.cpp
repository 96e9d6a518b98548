// Stand-in for the head-pose component while it is not part of the build: no face is
// ever tracked, so head-pose subscribers receive samples with every validity 0.
#include <string.h>

#include "kv5/vask_linux.h"

int vask_initialize(const vask_log_sink_t*) {
    return VASK_ERROR_NONE;
}

int vask_headpose(const vask_image_slot_t*, int, vask_vector3_t*, vask_vector3_t*) {
    return VASK_ERROR_INTERNAL;
}

int vask_terminate(void) {
    return VASK_ERROR_NONE;
}

int vask_camera_x_offset_mm(const char* serial_number) {
    static const char* const kCodes[] = {"KV5A1", "KV5A2", "KV5A3", "KV5A4", "KV5A5",
                                         "KV5A6", "KV5A7", "KV5A8", "KV5A9", "KV5B1"};
    if (serial_number == nullptr || strnlen(serial_number, 5) < 5) return 30;
    for (const char* code : kCodes)
        if (strncmp(serial_number, code, 5) == 0) return 65;
    return 30;
}

// QEM protocol of the velk devices: 20-byte little-endian headers; responses carry the
// command's type and a fixed-size body per type. Both the host side (command builders,
// response parser) and the device side (command parser, response builders) live here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QEM_HEADER_SIZE 20u
#define QEM_TEXT_SIZE 128u

typedef enum qem_command_type_t {
    QEM_COMMAND_VERSION = 0,
    QEM_COMMAND_STATE = 1,
    QEM_COMMAND_UPLOAD = 2,
    QEM_COMMAND_UPGRADE = 3,
    QEM_COMMAND_FACTORY_RESET = 4,
    QEM_COMMAND_METADATA = 5,
} qem_command_type_t;

typedef enum qem_systems_state_t {
    QEM_SYSTEM_STATE_0 = 0,
    QEM_SYSTEM_STATE_1 = 1,
    QEM_SYSTEM_STATE_2 = 2,
    QEM_SYSTEM_STATE_3 = 3,
    QEM_SYSTEM_STATE_4 = 4,
} qem_systems_state_t;

typedef struct qem_response_t {
    uint32_t type;
    uint32_t version;
    uint32_t system_state;
    uint32_t progress;
    char generation[QEM_TEXT_SIZE];
    char platform_type[QEM_TEXT_SIZE];
    char firmware_version[QEM_TEXT_SIZE];
} qem_response_t;

typedef struct qem_command_t {
    uint32_t type;
    uint32_t argument;
} qem_command_t;

size_t get_qem_response_size(uint32_t type);

size_t qem_version_command(void* buffer, size_t capacity);
size_t qem_state_command(void* buffer, size_t capacity);
size_t qem_upload_command(void* buffer, size_t capacity, uint32_t image_size);
size_t qem_upgrade_command(void* buffer, size_t capacity);
size_t qem_factory_reset_command(void* buffer, size_t capacity);
size_t qem_metadata_command(void* buffer, size_t capacity);

// 0 parsed; 2 short; 3 bad version word or not a response (direction word other than 1);
// 1, 2, 4, 5 from the status; 5 unknown type.
int qem_parse_response(const void* response, size_t size, qem_response_t* out);

// Device side of the protocol, exported for device simulators and test tools; the upgrader
// itself does not use it.
#define QEM_DEVICE_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
extern "C" {
#endif
QEM_DEVICE_EXPORT int qem_parse_command(const void* command, size_t size, qem_command_t* out);
QEM_DEVICE_EXPORT size_t qem_version_response(void* buffer, size_t capacity);
QEM_DEVICE_EXPORT size_t qem_state_response(void* buffer, size_t capacity, uint32_t state_index,
                                            uint32_t progress, uint32_t error_index);
QEM_DEVICE_EXPORT size_t qem_upload_response(void* buffer, size_t capacity, uint32_t error_index);
QEM_DEVICE_EXPORT size_t qem_upgrade_response(void* buffer, size_t capacity, uint32_t error_index);
QEM_DEVICE_EXPORT size_t qem_factory_reset_response(void* buffer, size_t capacity,
                                                    uint32_t error_index);
QEM_DEVICE_EXPORT size_t qem_error_response(void* buffer, size_t capacity, uint32_t type,
                                            uint32_t error_index);
QEM_DEVICE_EXPORT size_t qem_metadata_response(void* buffer, size_t capacity,
                                               const char* generation, const char* platform_type,
                                               const char* firmware_version, uint32_t error_index);
#ifdef __cplusplus
}
#endif

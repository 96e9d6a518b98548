// velk upgrader: QEM commands and responses on one firmware-mode connection. State responses
// that the device interleaves during an upload or upgrade go to the caller's state receiver,
// on the caller's thread.
#include "fwupgrade/upgrader_velk.h"

#include <stdint.h>
#include <string.h>

#include "sif/sif.h"

namespace {

const char kSource[] = "upgrader_velk";
const unsigned long kWaitSliceUs = 1000000ul;

zelvo_fwupgrade_error_t error_from_parse_code(int code) {
    switch (code) {
        case 2:
            return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
        case 4:
            return ZELVO_FWUPGRADE_ERROR_OPERATION_FAILED;
        case 5:
            return ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED;
        default:
            return ZELVO_FWUPGRADE_ERROR_INTERNAL;  // 1, 3 and anything else
    }
}

zelvo_fwupgrade_state_t state_from_system_state(uint32_t system_state) {
    switch (system_state) {
        case 0:
            return ZELVO_FWUPGRADE_STATE_0;
        case 1:
            return ZELVO_FWUPGRADE_STATE_3;
        case 2:
            return ZELVO_FWUPGRADE_STATE_UPLOADING;
        case 3:
            return ZELVO_FWUPGRADE_STATE_COMPLETED;
        default:
            return ZELVO_FWUPGRADE_STATE_UNKNOWN;
    }
}

void copy_text(char* to, const char* from) {
    size_t n = strnlen(from, QEM_TEXT_SIZE - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

#define VELK_LOG(error, function) fwupgrade_log_error(log_, kSource, __LINE__, (error), (function))

zelvo_fwupgrade_error_t upgrader_velk_t::initialize(const char* url,
                                                    zelvo_fwupgrade_custom_log_t* log) {
    if (url == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    log_ = log;
    if (strnlen(url, FWUPGRADE_URL_SIZE) >= FWUPGRADE_URL_SIZE) {
        VELK_LOG(ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER, "initialize");
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    strcpy(url_, url);
    zelvo_fwupgrade_error_t result =
        transport_helper_initialize(&connection_, url_, FWUPGRADE_TRANSPORT_MODE_FIRMWARE, log_);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(result, "initialize");
    return result;
}

zelvo_fwupgrade_error_t upgrader_velk_t::terminate() {
    zelvo_fwupgrade_error_t result = transport_helper_terminate(&connection_);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(result, "terminate");
    return result;
}

zelvo_fwupgrade_error_t upgrader_velk_t::receive_response(qem_response_t* out,
                                                          uint32_t awaited_type) {
    const zelvo_fwupgrade_host_transport_t* host = fwupgrade_host_transport();
    int64_t last_activity = sif_get_timestamp_us();
    for (;;) {
        if (connection_.transport == nullptr) {
            VELK_LOG(ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED, "receive_response");
            return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
        }
        // The protocol has no deadline; a device silent for the idle limit has gone away.
        if (uint64_t(sif_get_timestamp_us() - last_activity) >= fwupgrade_idle_timeout_us) {
            VELK_LOG(ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE, "receive_response");
            return ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE;
        }
        zelvo_fwupgrade_transport_t* handles[1] = {connection_.transport};
        unsigned long slice = kWaitSliceUs;
        if (fwupgrade_idle_timeout_us < slice) slice = (unsigned long)fwupgrade_idle_timeout_us;
        int rc = host->transport_wait(handles, 1, slice, nullptr);
        if (rc == 2) continue;
        if (rc != 0) {
            zelvo_fwupgrade_error_t error = fwupgrade_error_from_transport_error(rc);
            VELK_LOG(error, "receive_response");
            return error;
        }
        size_t size = 0;
        void* data = nullptr;
        rc = host->transport_receive(connection_.transport, &size, &data, nullptr);
        if (rc != 0 && rc != 2) {
            zelvo_fwupgrade_error_t error = fwupgrade_error_from_transport_error(rc);
            VELK_LOG(error, "receive_response");
            return error;
        }
        if (size == 0 || data == nullptr) continue;
        last_activity = sif_get_timestamp_us();
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        size_t offset = 0;
        while (size - offset >= QEM_HEADER_SIZE) {
            qem_response_t response;
            int code = qem_parse_response(bytes + offset, size - offset, &response);
            if (code != 0) {
                zelvo_fwupgrade_error_t error = error_from_parse_code(code);
                VELK_LOG(error, "receive_response");
                return error;
            }
            if (response.type == awaited_type) {
                *out = response;
                return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
            }
            if (response.type == QEM_COMMAND_STATE && connection_.receiver != nullptr) {
                connection_.receiver(state_from_system_state(response.system_state),
                                     int(response.progress), connection_.receiver_user_data);
            }
            // A parsed response is whole and of a known type, so its size is at least 20.
            offset += get_qem_response_size(response.type);
        }
    }
}

zelvo_fwupgrade_error_t upgrader_velk_t::exchange(size_t built, qem_response_t* out, uint32_t type,
                                                  const char* function) {
    connection_.command_length = built;
    if (built == 0) {
        VELK_LOG(ZELVO_FWUPGRADE_ERROR_INTERNAL, function);
        return ZELVO_FWUPGRADE_ERROR_INTERNAL;
    }
    zelvo_fwupgrade_error_t result =
        transport_helper_send(&connection_, connection_.command, built);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) return result;
    return receive_response(out, type);
}

zelvo_fwupgrade_error_t upgrader_velk_t::get_version(int* version) {
    qem_response_t response;
    zelvo_fwupgrade_error_t result =
        exchange(qem_version_command(connection_.command, connection_.command_capacity), &response,
                 QEM_COMMAND_VERSION, "get_version");
    if (result == ZELVO_FWUPGRADE_ERROR_NO_ERROR) *version = int(response.version);
    return result;
}

zelvo_fwupgrade_error_t upgrader_velk_t::get_state(zelvo_fwupgrade_state_t* state) {
    qem_response_t response;
    zelvo_fwupgrade_error_t result =
        exchange(qem_state_command(connection_.command, connection_.command_capacity), &response,
                 QEM_COMMAND_STATE, "get_state");
    if (result == ZELVO_FWUPGRADE_ERROR_NO_ERROR)
        *state = state_from_system_state(response.system_state);
    return result;
}

zelvo_fwupgrade_error_t upgrader_velk_t::get_metadata(zelvo_fwupgrade_metadata_t* metadata) {
    qem_response_t response;
    zelvo_fwupgrade_error_t result =
        exchange(qem_metadata_command(connection_.command, connection_.command_capacity), &response,
                 QEM_COMMAND_METADATA, "get_metadata");
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
        VELK_LOG(result, "get_metadata");
        return result;
    }
    copy_text(metadata->generation, response.generation);
    copy_text(metadata->platform_type, response.platform_type);
    copy_text(metadata->firmware_version, response.firmware_version);
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

zelvo_fwupgrade_error_t upgrader_velk_t::factory_reset() {
    qem_response_t response;
    zelvo_fwupgrade_error_t result =
        exchange(qem_factory_reset_command(connection_.command, connection_.command_capacity),
                 &response, QEM_COMMAND_FACTORY_RESET, "factory_reset");
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(result, "factory_reset");
    return result;
}

zelvo_fwupgrade_error_t upgrader_velk_t::upgrade_firmware(
    const void* image, size_t size, fwupgrade_custom_state_receiver_t* receiver) {
    // The upload command carries the size in 32 bits; a larger image cannot be announced.
    if (size > UINT32_MAX) {
        VELK_LOG(ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER, "upgrade_firmware");
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    zelvo_fwupgrade_error_t result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
    if (connection_.transport == nullptr) {
        result = transport_helper_initialize(&connection_, url_, FWUPGRADE_TRANSPORT_MODE_FIRMWARE,
                                             log_);
        if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
            VELK_LOG(result, "upgrade_firmware");
            return result;
        }
    }
    size_t built =
        qem_upload_command(connection_.command, connection_.command_capacity, uint32_t(size));
    connection_.receiver = receiver != nullptr ? receiver->receiver : nullptr;
    connection_.receiver_user_data = receiver != nullptr ? receiver->user_data : nullptr;
    if (built == 0) {
        VELK_LOG(ZELVO_FWUPGRADE_ERROR_INTERNAL, "upgrade_firmware");
        return ZELVO_FWUPGRADE_ERROR_INTERNAL;
    }
    result = transport_helper_send(&connection_, connection_.command, built);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) return result;
    result = transport_helper_send(&connection_, image, size);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) return result;
    qem_response_t response;
    result = receive_response(&response, QEM_COMMAND_UPLOAD);
    if (result == ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
        result = exchange(qem_upgrade_command(connection_.command, connection_.command_capacity),
                          &response, QEM_COMMAND_UPGRADE, "upgrade_firmware");
        zelvo_fwupgrade_error_t closed = transport_helper_terminate(&connection_);
        if (closed != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(closed, "upgrade_firmware");
    }
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(result, "upgrade_firmware");
    return result;
}

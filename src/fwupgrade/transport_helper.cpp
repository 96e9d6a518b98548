// Host-transport helper shared by both upgraders. The host table is process-wide: the tool
// registers it before creating contexts; the library only reads it afterwards.
#include "fwupgrade/transport_helper.h"

#include <stdio.h>
#include <string.h>

namespace {

zelvo_fwupgrade_host_transport_t g_host;
bool g_host_set = false;

void helper_transport_log(void* user, int level, const char* text) {
    zelvo_fwupgrade_custom_log_t* log = static_cast<zelvo_fwupgrade_custom_log_t*>(user);
    if (level != 0 || log == nullptr || log->log == nullptr || text == nullptr) return;
    log->log(log->context, text);
}

}  // namespace

uint64_t fwupgrade_idle_timeout_us = 300ull * 1000 * 1000;

extern "C" __attribute__((visibility("default"))) zelvo_fwupgrade_error_t
zelvo_fwupgrade_set_host_transport(const zelvo_fwupgrade_host_transport_t* host) {
    if (host == nullptr || host->transport_create == nullptr ||
        host->transport_connect == nullptr || host->transport_send == nullptr ||
        host->transport_wait == nullptr || host->transport_receive == nullptr ||
        host->transport_disconnect_send == nullptr || host->transport_disconnect == nullptr ||
        host->transport_destroy == nullptr) {
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    g_host = *host;
    g_host_set = true;
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

const zelvo_fwupgrade_host_transport_t* fwupgrade_host_transport(void) {
    return g_host_set ? &g_host : nullptr;
}

zelvo_fwupgrade_error_t fwupgrade_error_from_transport_error(int error) {
    switch (error) {
        case 0:
            return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
        case 3:
            return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
        case 4:
            return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
        default:
            return ZELVO_FWUPGRADE_ERROR_INTERNAL;
    }
}

const char* fwupgrade_error_name(int error, char buffer[64]) {
    static const char* const names[] = {
        "ZELVO_FWUPGRADE_ERROR_NO_ERROR",
        "ZELVO_FWUPGRADE_ERROR_INTERNAL",
        "ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED",
        "ZELVO_FWUPGRADE_ERROR_UNKNOWN_FIRMWARE_VERSION",
        "ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED",
        "ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER",
        "ZELVO_FWUPGRADE_ERROR_PACKAGE_DEVICE_MISMATCH",
        "ZELVO_FWUPGRADE_ERROR_PARSE_RESPONSE",
        "ZELVO_FWUPGRADE_ERROR_OPERATION_FAILED",
        "ZELVO_FWUPGRADE_ERROR_ALLOCATION_FAILED",
        "ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE",
        "ZELVO_FWUPGRADE_ERROR_DOWNGRADE_NOT_SUPPORTED",
    };
    if (error >= 0 && error < int(sizeof(names) / sizeof(names[0]))) return names[error];
    snprintf(buffer, 64, "Undefined zelvo error (0x%x).", unsigned(error));
    return buffer;
}

void fwupgrade_log_error(zelvo_fwupgrade_custom_log_t* log, const char* source, int line, int error,
                         const char* function) {
    if (log == nullptr || log->log == nullptr) return;
    char name_buffer[64];
    char text[256];
    int n = snprintf(text, sizeof(text), "%s(%i): error \"%s\" (%08x) in function \"%s\"", source,
                     line, fwupgrade_error_name(error, name_buffer), unsigned(error), function);
    if (n >= 1 && n <= 255) log->log(log->context, text);
}

zelvo_fwupgrade_error_t transport_helper_initialize(transport_helper_t* helper, const char* url,
                                                    int mode, zelvo_fwupgrade_custom_log_t* log) {
    if (helper == nullptr || url == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    helper->log = log;
    helper->command_capacity = FWUPGRADE_COMMAND_CAPACITY;
    helper->command_length = 0;
    helper->transport = nullptr;
    const zelvo_fwupgrade_host_transport_t* host = fwupgrade_host_transport();
    if (host == nullptr) return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    zelvo_fwupgrade_transport_t* transport = nullptr;
    if (host->transport_create(&transport, helper->transport_memory,
                               sizeof(helper->transport_memory), url, helper_transport_log,
                               log) != 0 ||
        transport == nullptr) {
        return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    helper->transport = transport;
    if (host->transport_connect(transport, mode, FWUPGRADE_CONNECT_TIMEOUT_US) != 0) {
        transport_helper_terminate(helper);
        return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

zelvo_fwupgrade_error_t transport_helper_terminate(transport_helper_t* helper) {
    if (helper == nullptr || helper->transport == nullptr) return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
    const zelvo_fwupgrade_host_transport_t* host = fwupgrade_host_transport();
    zelvo_fwupgrade_error_t result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
    if (host->transport_disconnect(helper->transport) != 0) {
        result = ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    if (host->transport_destroy(helper->transport) != 0) {
        result = ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    helper->transport = nullptr;
    return result;
}

zelvo_fwupgrade_error_t transport_helper_send(transport_helper_t* helper, const void* data,
                                              size_t size) {
    if (helper == nullptr || helper->transport == nullptr) {
        return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    return fwupgrade_error_from_transport_error(
        fwupgrade_host_transport()->transport_send(helper->transport, data, size, 0));
}

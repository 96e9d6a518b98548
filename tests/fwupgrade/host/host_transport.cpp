// The firmware library's host transport, exported from this tool under the names the library
// looks up (the tool is linked with its symbols exported). Every call forwards to the engine's
// transport client behind the backend library.
#include <stddef.h>

#include "host_backend.h"

namespace {

fw_host_backend_t* backend(void* transport) {
    return static_cast<fw_host_backend_t*>(transport);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int transport_create(
    void** out, void* memory, size_t memory_size, const char* url,
    void (*log)(void* user, int level, const char* text), void* log_user) {
    fw_host_backend_t* b = nullptr;
    int e = fw_host_backend_init(&b, memory, memory_size, url, log, log_user);
    if (e == 0) *out = b;
    return e;
}

__attribute__((visibility("default"))) int transport_connect(void* transport, int mode,
                                                             unsigned long timeout_us) {
    return fw_host_backend_connect(backend(transport), mode, timeout_us);
}

__attribute__((visibility("default"))) int transport_send(void* transport, const void* data,
                                                          size_t size, int) {
    return fw_host_backend_send(backend(transport), data, size);
}

__attribute__((visibility("default"))) int transport_wait(void** transports, int count,
                                                          unsigned long timeout_us, int* ready) {
    if (transports == nullptr || count != 1) return 3;
    int e = fw_host_backend_wait(backend(transports[0]), timeout_us);
    if (e == 0 && ready != nullptr) *ready = 0;
    return e;
}

__attribute__((visibility("default"))) int transport_receive(void* transport, size_t* size,
                                                             void** data, int*) {
    return fw_host_backend_receive(backend(transport), size, data);
}

__attribute__((visibility("default"))) int transport_disconnect_send(void* transport) {
    return fw_host_backend_shutdown_send(backend(transport));
}

__attribute__((visibility("default"))) int transport_disconnect(void* transport) {
    return fw_host_backend_disconnect(backend(transport));
}

__attribute__((visibility("default"))) int transport_destroy(void*) {
    return 0;
}
}

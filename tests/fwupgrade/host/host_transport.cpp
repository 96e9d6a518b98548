// The firmware library's host transport, defined by this tool under the names the library
// refers to, with exactly the types the library calls them with. A tool linked with the
// library exports them to it by that link alone; one that loads it with dlopen exports them
// with its symbols. Every call forwards to the engine's transport client behind the backend
// library.
#include <stddef.h>

#include "fwupgrade/fwupgrade.h"
#include "host_backend.h"

namespace {

// The library's opaque transport pointer and the backend's connection pointer are the same address
// under two types, so the cast must mirror the one in transport_create.
fw_host_backend_t* backend(zelvo_fwupgrade_transport_t* transport) {
    return reinterpret_cast<fw_host_backend_t*>(transport);
}

}  // namespace

extern "C" {

// Builds the connection inside the memory the library passes in, without dialling. On an error
// *out is left as it was, so the result has to be checked before the pointer is used.
__attribute__((visibility("default"))) int transport_create(zelvo_fwupgrade_transport_t** out,
                                                            void* memory, size_t memory_size,
                                                            const char* url,
                                                            zelvo_fwupgrade_transport_log_t log,
                                                            void* log_user) {
    fw_host_backend_t* b = nullptr;
    int e = fw_host_backend_init(&b, memory, memory_size, url, log, log_user);
    if (e == 0) *out = reinterpret_cast<zelvo_fwupgrade_transport_t*>(b);
    return e;
}

__attribute__((visibility("default"))) int transport_connect(zelvo_fwupgrade_transport_t* transport,
                                                             int mode, unsigned long timeout_us) {
    return fw_host_backend_connect(backend(transport), mode, timeout_us);
}

// The last parameter belongs to the signature the library calls and is ignored, since the backend
// sends the whole buffer before it returns.
__attribute__((visibility("default"))) int transport_send(zelvo_fwupgrade_transport_t* transport,
                                                          const void* data, size_t size, int) {
    return fw_host_backend_send(backend(transport), data, size);
}

// The signature takes an array, but the backend waits on one connection, so a null array or a
// count other than 1 gives 3 without waiting.
__attribute__((visibility("default"))) int transport_wait(zelvo_fwupgrade_transport_t** transports,
                                                          int count, unsigned long timeout_us,
                                                          int* ready) {
    if (transports == nullptr || count != 1) return 3;
    int e = fw_host_backend_wait(backend(transports[0]), timeout_us);
    // The index of the ready transport can only be 0 here. After a timeout (2) or an error *ready
    // stays unwritten.
    if (e == 0 && ready != nullptr) *ready = 0;
    return e;
}

// The last pointer is ignored and nothing is stored through it. The received chunk belongs to the
// backend and lasts until the next call.
__attribute__((visibility("default"))) int transport_receive(zelvo_fwupgrade_transport_t* transport,
                                                             size_t* size, void** data, int*) {
    return fw_host_backend_receive(backend(transport), size, data);
}

__attribute__((visibility("default"))) int transport_disconnect_send(
    zelvo_fwupgrade_transport_t* transport) {
    return fw_host_backend_shutdown_send(backend(transport));
}

__attribute__((visibility("default"))) int transport_disconnect(
    zelvo_fwupgrade_transport_t* transport) {
    return fw_host_backend_disconnect(backend(transport));
}

// Frees nothing, because the connection lives in the memory the caller gave to transport_create.
__attribute__((visibility("default"))) int transport_destroy(zelvo_fwupgrade_transport_t*) {
    return 0;
}
}

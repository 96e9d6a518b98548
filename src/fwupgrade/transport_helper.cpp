// Host-transport helper shared by both upgraders.
//
// The host transport is process-wide. A tool either registers a table of the eight functions
// (zelvo_fwupgrade_set_host_transport) before creating contexts, or defines the eight
// functions under their own names. The library refers to them weakly, so a tool that links it
// the ordinary way exports its definitions to it and the dynamic linker binds them when the
// library is loaded; a process without them still loads it (and a set brought in later is
// still looked up by name at the first connection). A registered table wins and is never
// replaced by the bound set.
#include "fwupgrade/transport_helper.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

// The host transport as the loading process defines it; null where it does not.
extern "C" {
__attribute__((weak, visibility("default"))) int transport_create(
    zelvo_fwupgrade_transport_t** out, void* memory, size_t memory_size, const char* url,
    zelvo_fwupgrade_transport_log_t log, void* log_user);
__attribute__((weak, visibility("default"))) int transport_connect(
    zelvo_fwupgrade_transport_t* transport, int mode, unsigned long timeout_us);
__attribute__((weak, visibility("default"))) int transport_send(
    zelvo_fwupgrade_transport_t* transport, const void* data, size_t size, int flags);
__attribute__((weak, visibility("default"))) int transport_wait(
    zelvo_fwupgrade_transport_t** transports, int count, unsigned long timeout_us,
    int* ready_index);
__attribute__((weak, visibility("default"))) int transport_receive(
    zelvo_fwupgrade_transport_t* transport, size_t* size, void** data, int* reserved);
__attribute__((weak, visibility("default"))) int transport_disconnect_send(
    zelvo_fwupgrade_transport_t* transport);
__attribute__((weak, visibility("default"))) int transport_disconnect(
    zelvo_fwupgrade_transport_t* transport);
__attribute__((weak, visibility("default"))) int transport_destroy(
    zelvo_fwupgrade_transport_t* transport);
}

namespace {

// fwupgrade_host_transport hands out a pointer to this object, so callers read the table after the
// lock has been released.
zelvo_fwupgrade_host_transport_t g_host;
bool g_host_set = false;
std::mutex g_host_mutex;  // guards g_host and g_host_set while they are written

// The host transport's functions by name, in table order, for the line that names a missing one.
const char* const kHostFunctionNames[] = {
    "transport_create",  "transport_connect",         "transport_send",       "transport_wait",
    "transport_receive", "transport_disconnect_send", "transport_disconnect", "transport_destroy",
};

// Checks a set of the eight functions. A process may well hold other transport_* functions of
// other signatures (the engine's own transport has a transport_wait over wait objects, for
// one), so a name alone proves nothing: all eight must be there, and they must come from one
// and the same loaded object, the one that supplies the host transport. A lone transport_wait
// of another transport never completes the set.
bool complete_from_one_object(const void* const found[8], const char** missing) {
    const void* object = nullptr;
    for (size_t i = 0; i < 8; ++i) {
        Dl_info info;
        if (found[i] == nullptr || dladdr(found[i], &info) == 0) {
            *missing = kHostFunctionNames[i];
            return false;
        }
        if (i == 0) {
            object = info.dli_fbase;
        } else if (info.dli_fbase != object) {
            *missing = kHostFunctionNames[i];
            return false;
        }
    }
    return true;
}

template <class F>
void take(const void* from, F* to) {
    *to = reinterpret_cast<F>(const_cast<void*>(from));
}

// The set the dynamic linker bound when the library was loaded; failing that, the same names
// looked up now, for a tool that brought its transport in after loading the library.
bool bind_host_by_name(zelvo_fwupgrade_host_transport_t* out, const char** missing) {
    const void* found[8] = {
        reinterpret_cast<const void*>(&transport_create),
        reinterpret_cast<const void*>(&transport_connect),
        reinterpret_cast<const void*>(&transport_send),
        reinterpret_cast<const void*>(&transport_wait),
        reinterpret_cast<const void*>(&transport_receive),
        reinterpret_cast<const void*>(&transport_disconnect_send),
        reinterpret_cast<const void*>(&transport_disconnect),
        reinterpret_cast<const void*>(&transport_destroy),
    };
    if (!complete_from_one_object(found, missing)) {
        for (size_t i = 0; i < 8; ++i) found[i] = dlsym(RTLD_DEFAULT, kHostFunctionNames[i]);
        if (!complete_from_one_object(found, missing)) return false;
    }
    take(found[0], &out->transport_create);
    take(found[1], &out->transport_connect);
    take(found[2], &out->transport_send);
    take(found[3], &out->transport_wait);
    take(found[4], &out->transport_receive);
    take(found[5], &out->transport_disconnect_send);
    take(found[6], &out->transport_disconnect);
    take(found[7], &out->transport_destroy);
    return true;
}

// Longest wait for a silent device, in milliseconds, from the environment; else the default.
uint64_t idle_timeout_from_environment() {
    const char* text = getenv("ZELVO_FWUPGRADE_IDLE_TIMEOUT_MS");
    // The result is in microseconds while the variable is in milliseconds: 300 s here is
    // 300,000,000, and a setting of 5000 becomes 5,000,000.
    const uint64_t fallback = 300ull * 1000 * 1000;
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    unsigned long long ms = strtoull(text, &end, 10);
    // Takes only a whole decimal number from 1 up to one day, 86,400,000 ms. "0", "5s" and "abc"
    // give the default, and so does a number too big for strtoull, which returns its maximum. The
    // upper limit also keeps the multiplication below from overflowing.
    if (end == text || *end != '\0' || ms == 0 || ms > 24ull * 3600 * 1000) return fallback;
    return uint64_t(ms) * 1000;
}

// Log callback given to transport_create, with the context's log sink as its user pointer. It
// passes on level 0 messages and drops those of other levels; a context without a sink arrives
// here as null.
void helper_transport_log(void* user, int level, const char* text) {
    zelvo_fwupgrade_custom_log_t* log = static_cast<zelvo_fwupgrade_custom_log_t*>(user);
    if (level != 0 || log == nullptr || log->log == nullptr || text == nullptr) return;
    log->log(log->context, text);
}

}  // namespace

uint64_t fwupgrade_idle_timeout_us = idle_timeout_from_environment();

extern "C" __attribute__((visibility("default"))) zelvo_fwupgrade_error_t
zelvo_fwupgrade_set_host_transport(const zelvo_fwupgrade_host_transport_t* host) {
    if (host == nullptr || host->transport_create == nullptr ||
        host->transport_connect == nullptr || host->transport_send == nullptr ||
        host->transport_wait == nullptr || host->transport_receive == nullptr ||
        host->transport_disconnect_send == nullptr || host->transport_disconnect == nullptr ||
        host->transport_destroy == nullptr) {
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    // The table is checked before the lock is taken, so a rejected one leaves the current binding
    // as it was. A valid one replaces whatever was set before, whether registered or bound by
    // name.
    std::lock_guard<std::mutex> lock(g_host_mutex);
    g_host = *host;
    g_host_set = true;
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

const zelvo_fwupgrade_host_transport_t* fwupgrade_host_transport(const char** missing) {
    std::lock_guard<std::mutex> lock(g_host_mutex);
    // Only success is remembered. After a failed look-up the next call searches again, so a tool
    // can still register a table or load the functions later. The lock is held during the search,
    // so two first callers do not bind at the same time.
    if (!g_host_set) {
        const char* name = nullptr;
        zelvo_fwupgrade_host_transport_t bound;
        if (!bind_host_by_name(&bound, &name)) {
            if (missing != nullptr) *missing = name;
            return nullptr;
        }
        g_host = bound;
        g_host_set = true;
    }
    return &g_host;
}

// Codes without a case of their own become INTERNAL, and that includes 2. The receive loop of the
// marn upgrader treats 2 as "nothing yet" and therefore sorts it out before it calls this.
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
    // Indexed by the error code itself, so the order must follow the numeric values of the codes.
    // A known code returns a static string and leaves buffer alone; for others the result points
    // into buffer and lives only as long as it does.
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
    // snprintf returns the length the full line would need, so 256 or more means the text was cut.
    // Such a line is dropped, not logged in part.
    if (n >= 1 && n <= 255) log->log(log->context, text);
}

zelvo_fwupgrade_error_t transport_helper_initialize(transport_helper_t* helper, const char* url,
                                                    int mode, zelvo_fwupgrade_custom_log_t* log) {
    if (helper == nullptr || url == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    helper->log = log;
    helper->command_capacity = FWUPGRADE_COMMAND_CAPACITY;
    helper->command_length = 0;
    // Cleared before anything can fail, so transport_helper_terminate after a failed initialize
    // sees no connection and does nothing.
    helper->transport = nullptr;
    const char* missing = nullptr;
    const zelvo_fwupgrade_host_transport_t* host = fwupgrade_host_transport(&missing);
    if (host == nullptr) {
        if (log != nullptr && log->log != nullptr) {
            char text[128];
            snprintf(text, sizeof(text), "The host transport lacks %s.",
                     missing != nullptr ? missing : "a function");
            log->log(log->context, text);
        }
        return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    zelvo_fwupgrade_transport_t* transport = nullptr;
    // The transport may live inside the helper's own aligned memory, so the helper must stay in
    // place until it is terminated. A zero return with a null handle also counts as failure.
    if (host->transport_create(&transport, helper->transport_memory,
                               sizeof(helper->transport_memory), url, helper_transport_log,
                               log) != 0 ||
        transport == nullptr) {
        return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    helper->transport = transport;
    if (host->transport_connect(transport, mode, FWUPGRADE_CONNECT_TIMEOUT_US) != 0) {
        // The transport exists by now though it is not connected, so it still has to be destroyed.
        // Terminate does that and sets the pointer back to null.
        transport_helper_terminate(helper);
        return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

zelvo_fwupgrade_error_t transport_helper_terminate(transport_helper_t* helper) {
    if (helper == nullptr || helper->transport == nullptr) return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
    // Needs no null check: a helper with a transport got it through a bound table, and the table
    // is not unset once it is there.
    const zelvo_fwupgrade_host_transport_t* host = fwupgrade_host_transport();
    zelvo_fwupgrade_error_t result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
    if (host->transport_disconnect(helper->transport) != 0) {
        result = ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    // Destroys even when the disconnect failed, and the pointer is dropped whatever both calls
    // return. A second terminate therefore returns NO_ERROR without touching the host.
    if (host->transport_destroy(helper->transport) != 0) {
        result = ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    helper->transport = nullptr;
    return result;
}

zelvo_fwupgrade_error_t transport_helper_send(transport_helper_t* helper, const void* data,
                                              size_t size) {
    // Sending without a connection is an error, whereas terminating without one counts as success.
    if (helper == nullptr || helper->transport == nullptr) {
        return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
    }
    return fwupgrade_error_from_transport_error(
        fwupgrade_host_transport()->transport_send(helper->transport, data, size, 0));
}

// One host-transport connection of an upgrader, the registered host transport table, error
// names and the error line. The table is copied once at registration and only read after.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fwupgrade/fwupgrade.h"

#define FWUPGRADE_COMMAND_CAPACITY 256u
#define FWUPGRADE_TRANSPORT_MODE_FIRMWARE 4
#define FWUPGRADE_TRANSPORT_MODE_SCP 6
#define FWUPGRADE_CONNECT_TIMEOUT_US 100000ul

typedef struct transport_helper_t {
    zelvo_fwupgrade_custom_log_t* log;
    void* receiver_user_data;
    void (*receiver)(zelvo_fwupgrade_state_t state, int progress, void* user_data);
    zelvo_fwupgrade_transport_t* transport;  // null when not connected
    uint8_t command[FWUPGRADE_COMMAND_CAPACITY];
    size_t command_capacity;
    size_t command_length;
    alignas(16) uint8_t transport_memory[ZELVO_FWUPGRADE_TRANSPORT_MEMORY_SIZE];
} transport_helper_t;

// The host transport: the registered table, else the eight transport_* functions that the
// dynamic linker bound by name when the library was loaded. Null when neither is there; *missing
// (when given) then names the first function that could not be bound.
const zelvo_fwupgrade_host_transport_t* fwupgrade_host_transport(const char** missing = nullptr);

// Longest time a response wait goes on without progress from the device: the awaited
// response, or a report that the operation has moved on (a state or progress not reported
// before in this wait). Bytes alone are not progress, so a device that repeats itself or
// dribbles cannot hold the caller. The protocols set no deadline of their own for an upgrade;
// this is generous enough for a slow flash (300 s). The environment variable
// ZELVO_FWUPGRADE_IDLE_TIMEOUT_MS, read when the library is loaded, sets another limit.
extern uint64_t fwupgrade_idle_timeout_us;

zelvo_fwupgrade_error_t fwupgrade_error_from_transport_error(int error);
// Name of a code, or "Undefined zelvo error (0x%x)." formatted into buffer (64 bytes).
const char* fwupgrade_error_name(int error, char buffer[64]);
// "%s(%i): error \"%s\" (%08x) in function \"%s\"" to the sink, when it has 1..255 characters.
void fwupgrade_log_error(zelvo_fwupgrade_custom_log_t* log, const char* source, int line, int error,
                         const char* function);

zelvo_fwupgrade_error_t transport_helper_initialize(transport_helper_t* helper, const char* url,
                                                    int mode, zelvo_fwupgrade_custom_log_t* log);
zelvo_fwupgrade_error_t transport_helper_terminate(transport_helper_t* helper);
zelvo_fwupgrade_error_t transport_helper_send(transport_helper_t* helper, const void* data,
                                              size_t size);

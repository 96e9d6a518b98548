// Base of both upgraders. An upgrader is built in its context's storage and used by one
// thread at a time; it keeps a pointer to the context's log sink (null when there is none).
#pragma once

#include <stddef.h>

#include "fwupgrade/fwupgrade.h"

#define FWUPGRADE_URL_SIZE 256u

class upgrader_t {
public:
    virtual zelvo_fwupgrade_error_t initialize(const char* url,
                                               zelvo_fwupgrade_custom_log_t* log) = 0;
    virtual zelvo_fwupgrade_error_t terminate() = 0;
    virtual zelvo_fwupgrade_error_t get_version(int* version) = 0;
    virtual zelvo_fwupgrade_error_t get_state(zelvo_fwupgrade_state_t* state) = 0;
    virtual zelvo_fwupgrade_error_t get_metadata(zelvo_fwupgrade_metadata_t* metadata) = 0;
    virtual zelvo_fwupgrade_error_t upgrade_firmware(
        const void* image, size_t size, fwupgrade_custom_state_receiver_t* receiver) = 0;
    virtual zelvo_fwupgrade_error_t factory_reset() = 0;
    virtual ~upgrader_t() {}
};

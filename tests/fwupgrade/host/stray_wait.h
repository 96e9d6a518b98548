// A transport_wait of the host transport's signature in a shared object of its own, for a
// process whose other seven host functions live elsewhere.
#pragma once

#include "fwupgrade/fwupgrade.h"

#ifdef __cplusplus
extern "C" {
#endif

// How often this object's transport_wait was called.
int stray_wait_calls(void);
int transport_wait(zelvo_fwupgrade_transport_t** transports, int count, unsigned long timeout_us,
                   int* ready_index);

#ifdef __cplusplus
}
#endif

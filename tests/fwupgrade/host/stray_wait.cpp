/*
 * Counts calls to its transport_wait, which returns 2 without touching its arguments.
 */
#include "stray_wait.h"

#include "fwupgrade/fwupgrade.h"

namespace {
int g_calls = 0;
}

extern "C" {

int stray_wait_calls(void) {
    return g_calls;
}

int transport_wait(zelvo_fwupgrade_transport_t**, int, unsigned long, int*) {
    ++g_calls;
    return 2;
}
}

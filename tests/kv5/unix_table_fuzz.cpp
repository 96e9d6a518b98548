// Arbitrary bytes as the unix-socket table: no overrun, bounded reports, sound URLs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kv5/enumeration_posix.h"

namespace {

// Offers arbitrary bytes to the local socket scan as an in-memory file, and aborts on a reported
// URL that lacks the prefix or exceeds DISCOVERY_URL_MAX, on one report too many, or on an
// overlong log text.
struct Seen {
    int count;
};

void Receive(char* url, void* user_data) {
    Seen* seen = static_cast<Seen*>(user_data);
    const size_t length = strlen(url);
    if (length > DISCOVERY_URL_MAX || strncmp(url, "zelvo-yrb://", 12) != 0) abort();
    if (++seen->count > DISCOVERY_MAX_ENDPOINTS) abort();
}

void Log(void*, discovery_log_level_t, const char* text) {
    if (strlen(text) > 255) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Mode "r" keeps the stream from writing, which is what makes the const_cast acceptable.
    FILE* table = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (table == nullptr) return 0;
    Seen seen{0};
    discovery_custom_log_t log{nullptr, Log};
    discovery_scan_local_sockets(&log, Receive, &seen, table);
    fclose(table);
    return 0;
}

// Enumeration of device services: every listening abstract local socket whose name begins
// "ZELVOPRP-" is reported as "zelvo-prp://" plus the rest of its name.
//
// The kernel's table of unix sockets has one line per socket: "Num: RefCount Protocol
// Flags Type St Inode Path", the path last and an abstract name shown with a leading '@'.
// Keeps no state between calls; any number of threads may enumerate at once.
#include <stdio.h>
#include <string.h>

#include "prp_client/prp_client.h"
#include "prp_client/prp_enumeration_internal.h"

namespace {

constexpr const char* kTable = "/proc/net/unix";
constexpr const char* kSource = "prp_enumeration_posix";
constexpr const char kPathPrefix[] = "@ZELVOPRP-";
constexpr const char kScheme[] = "zelvo-prp://";
constexpr const char kListening[] = "00010000";
constexpr size_t kLineSize = 256;
constexpr size_t kUrlSize = 256;
constexpr int kFlagsField = 4;
constexpr int kPathField = 8;

void log_error(prp_enumeration_custom_log_t* log, int line, prp_enumeration_error_t error,
               const char* function) {
    if (!log || !log->log) return;
    char text[256];
    snprintf(text, sizeof(text), "%s(%i): error \"%s\" (%08x) in function \"%s\"", kSource, line,
             error == PRP_ENUMERATION_ERROR_INTERNAL ? "PRP_ENUMERATION_ERROR_INTERNAL"
                                                     : "PRP_ENUMERATION_ERROR_NO_ERROR",
             static_cast<unsigned>(error), function);
    text[sizeof(text) - 1] = 0;
    log->log(log->user_data, PRP_ENUMERATION_LOG_LEVEL_ERROR, text);
}

// The start of field `wanted` (1-based; fields are separated by runs of spaces) and its
// length; null when the line has fewer fields. For the path field the length runs to the
// end of the line, since a path may itself hold spaces.
const char* field(const char* line, int wanted, size_t* length) {
    const char* p = line;
    for (int index = 1;; ++index) {
        while (*p == ' ') ++p;
        if (*p == 0) return nullptr;
        const char* start = p;
        if (index == kPathField) {
            *length = strlen(start);
            return start;
        }
        while (*p && *p != ' ') ++p;
        if (index == wanted) {
            *length = static_cast<size_t>(p - start);
            return start;
        }
    }
}

}  // namespace

prp_enumeration_error_t prp_client_enumerate_devices(prp_enumeration_custom_log_t* log,
                                                     prp_enumeration_receiver_t receiver,
                                                     void* user_data) {
    return prp_enumeration_read_table(kTable, log, receiver, user_data);
}

prp_enumeration_error_t prp_enumeration_read_table(const char* table_path,
                                                   prp_enumeration_custom_log_t* log,
                                                   prp_enumeration_receiver_t receiver,
                                                   void* user_data) {
    static const char kFn[] = "prp_client_enumerate_devices";
    FILE* table = table_path ? fopen(table_path, "r") : nullptr;
    if (!table) return PRP_ENUMERATION_ERROR_NO_ERROR;
    char line[kLineSize];
    prp_enumeration_error_t result = PRP_ENUMERATION_ERROR_NO_ERROR;
    while (fgets(line, sizeof(line), table)) {
        size_t n = strlen(line);
        const bool whole = n > 0 && line[n - 1] == '\n';
        if (whole) line[--n] = 0;
        const bool cut = !whole && !feof(table);
        if (cut) {
            // Longer than the buffer: the rest of this line is not a line of its own.
            int c;
            while ((c = fgetc(table)) != EOF && c != '\n') {
            }
        }
        size_t flags_length = 0;
        const char* flags = field(line, kFlagsField, &flags_length);
        if (!flags || flags_length != sizeof(kListening) - 1 ||
            memcmp(flags, kListening, flags_length) != 0) {
            continue;
        }
        size_t path_length = 0;
        const char* path = field(line, kPathField, &path_length);
        // Only abstract names of the service prefix: a file-system socket whose path merely
        // holds the prefix is no device service.
        if (!path || path_length < sizeof(kPathPrefix) - 1 ||
            memcmp(path, kPathPrefix, sizeof(kPathPrefix) - 1) != 0) {
            continue;
        }
        const char* name = path + sizeof(kPathPrefix) - 1;
        const size_t name_length = path_length - (sizeof(kPathPrefix) - 1);
        if (cut) {
            // A name cut by the line buffer cannot be reported as what it is.
            log_error(log, __LINE__, PRP_ENUMERATION_ERROR_INTERNAL, kFn);
            result = PRP_ENUMERATION_ERROR_INTERNAL;
            break;
        }
        if (name_length == 0) continue;
        if (sizeof(kScheme) - 1 + name_length >= kUrlSize) {
            log_error(log, __LINE__, PRP_ENUMERATION_ERROR_INTERNAL, kFn);
            result = PRP_ENUMERATION_ERROR_INTERNAL;
            break;
        }
        char url[kUrlSize];
        memcpy(url, kScheme, sizeof(kScheme) - 1);
        memcpy(url + sizeof(kScheme) - 1, name, name_length);
        url[sizeof(kScheme) - 1 + name_length] = 0;
        if (receiver) receiver(url, user_data);
    }
    fclose(table);
    return result;
}

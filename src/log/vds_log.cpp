// The service core's line writer, shared with the device manager and signature check.
#include "log/vds_log.h"

#include "log/log_line.h"

extern "C" void vds_logf(const vds_custom_log_t* log, vds_log_level_t level, const char* file,
                         const char* function, int line, const char* format, ...) {
    if (log == nullptr || log->fn == nullptr || file == nullptr || function == nullptr ||
        format == nullptr) {
        return;
    }
    char text[zelvo::kLogLineSize];
    va_list args;
    va_start(args, format);
    zelvo::format_level_line(text, level, file, function, line, format, args);
    va_end(args);
    log->fn(log->data, level, text);
}

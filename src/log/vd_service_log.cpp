// Engine log interface. Both writers are stateless and run on the caller's thread;
// the sink is called before they return.
#include "log/vd_service_log.h"

#include <stdio.h>

#include "log/log_line.h"

namespace zelvo {

// Formats in two passes: the arguments become the message, which then enters the line as plain %s
// data, so a percent sign in it is not interpreted again. Callers pass non-null file and function;
// vd_service_log substitutes "?" first.
void format_level_line(char* line, int level, const char* file, const char* function,
                       int source_line, const char* format, va_list args) {
    char message[kLogMessageSize];
    vsnprintf(message, sizeof(message), format, args);
    snprintf(line, kLogLineSize, "%s(%i): %s \"%s\" in function \"%s\"", file, source_line,
             vd_service_log_level_word(level), message, function);
}

}  // namespace zelvo

extern "C" {

const char* vd_service_log_level_word(int level) {
    switch (level) {
        case 0:
            return "error";
        case 1:
            return "warning";
        case 2:
            return "info";
        case 3:
            return "debug";
        // Unlisted levels, such as 4 or -1, still yield a word, so the line's %s gets no null.
        default:
            return "message";
    }
}

void vd_service_log(const vd_service_custom_log_t* sink, vd_service_log_level_t level,
                    const char* file, const char* function, int line, const char* format, ...) {
    if (sink == nullptr || sink->fn == nullptr || format == nullptr) return;
    char text[zelvo::kLogLineSize];
    va_list args;
    va_start(args, format);
    zelvo::format_level_line(text, level, file ? file : "?", function ? function : "?", line,
                             format, args);
    va_end(args);
    // The text lives in this stack frame, so a sink that keeps it must copy it.
    sink->fn(sink->data, level, text);
}

void vd_service_formatted_log(const vd_service_custom_log_t* sink, vd_service_log_level_t level,
                              const char* text) {
    if (sink == nullptr || sink->fn == nullptr || text == nullptr) return;
    sink->fn(sink->data, level, text);
}

}  // extern "C"

// Line layout shared by the engine's two log writers.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace zelvo {

// The message is formatted into kMessageSize bytes first, then the whole line into
// kLineSize bytes; both are cut at their size, never overrun.
constexpr size_t kLogMessageSize = 512;
constexpr size_t kLogLineSize = 1024;

// Builds the level line into `line` (kLogLineSize bytes).
void format_level_line(char* line, int level, const char* file, const char* function,
                       int source_line, const char* format, va_list args);

}  // namespace zelvo

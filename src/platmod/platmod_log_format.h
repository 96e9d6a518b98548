// The level lines of the platform modules, "%s(%i): %s \"%s\" in function \"%s\"", built
// in two steps: the message into 512 bytes, then the line into 1024. Header only, so that
// each module compiles its own copy.
#pragma once

#include <stdarg.h>
#include <stdio.h>

inline const char* platmod_level_word(int level) {
    switch (level) {
        case 0:
            return "error";
        case 1:
            return "warning";
        case 2:
            return "info";
        case 3:
            return "debug";
        case 4:
            return "trace";
        default:
            return "log";
    }
}

inline void platmod_format_level_line(char (&text)[1024], int level, const char* file, int line,
                                      const char* function, const char* format, va_list args) {
    char message[512];
    vsnprintf(message, sizeof(message), format, args);
    snprintf(text, sizeof(text), "%s(%i): %s \"%s\" in function \"%s\"", file, line,
             platmod_level_word(level), message, function);
}

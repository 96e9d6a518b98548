// The engine's log interface: components format their lines through these two calls
// into the engine's sink record (console and log file, built by the start-up).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vd_service_log_level_t {
    VD_SERVICE_LOG_LEVEL_ERROR = 0,
    VD_SERVICE_LOG_LEVEL_WARNING = 1,
    VD_SERVICE_LOG_LEVEL_INFO = 2,
    VD_SERVICE_LOG_LEVEL_DEBUG = 3,
    // Callers pass other values too (they print as "message"): keep the type int-wide.
    VD_SERVICE_LOG_LEVEL_INT_RANGE = 0x7fffffff,
} vd_service_log_level_t;

typedef struct vd_service_custom_log_t {
    void (*fn)(void* data, vd_service_log_level_t level, const char* text);
    void* data;
} vd_service_custom_log_t;

// Formats the message once, then hands the line
// "<file>(<line>): <level word> "<message>" in function "<function>"" to the sink.
void vd_service_log(const vd_service_custom_log_t* sink, vd_service_log_level_t level,
                    const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

// Hands an already finished line to the sink unchanged.
void vd_service_formatted_log(const vd_service_custom_log_t* sink, vd_service_log_level_t level,
                              const char* text);

// Level word used in log lines: "error", "warning", "info", "debug", else "message".
const char* vd_service_log_level_word(int level);

#ifdef __cplusplus
}
#endif

// Log sink of the service core, the device manager and the module signature check.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vds_log_level_t {
    VDS_LOG_LEVEL_ERROR = 0,
    VDS_LOG_LEVEL_WARNING = 1,
    VDS_LOG_LEVEL_INFO = 2,
    VDS_LOG_LEVEL_DEBUG = 3,
    // Callers pass other values too (they print as "message"): keep the type int-wide.
    VDS_LOG_LEVEL_INT_RANGE = 0x7fffffff,
} vds_log_level_t;

typedef struct vds_custom_log_t {
    void (*fn)(void* data, vds_log_level_t level, const char* text);
    void* data;
} vds_custom_log_t;

// Writes "<file>(<line>): <level word> "<message>" in function "<function>"" to the
// sink. Does nothing when the sink, its function, the file or the function is missing.
void vds_logf(const vds_custom_log_t* log, vds_log_level_t level, const char* file,
              const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif

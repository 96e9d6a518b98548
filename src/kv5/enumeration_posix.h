// Discovery of kv5 tracker endpoints. Each call reports what it finds, synchronously on
// the calling thread, to a receiver; nothing is kept between calls.
//
// Local trackers listen on abstract unix sockets named "ZELVO-<name>" and are reported as
// "zelvo-yrb://<name>"; on request, trackers that accept TCP on port 4455 at the loopback
// address or at the device-link address are reported as "rix-tcp://<address>".
//
// The table of unix sockets is read as a stream of bytes of any length: lines of any
// length, bytes of any value and tables without a final newline are handled in fixed
// memory, and one call reports at most DISCOVERY_MAX_ENDPOINTS distinct local endpoints.
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum discovery_log_level_t {
    DISCOVERY_LOG_LEVEL_ERROR = 0,
    DISCOVERY_LOG_LEVEL_WARNING = 1,
    DISCOVERY_LOG_LEVEL_INFO = 2,
    DISCOVERY_LOG_LEVEL_DEBUG = 3,
    DISCOVERY_LOG_LEVEL_TRACE = 4,
} discovery_log_level_t;

typedef enum discovery_error_t {
    DISCOVERY_ERROR_NO_ERROR = 0,
    DISCOVERY_ERROR_INTERNAL = 1,
} discovery_error_t;

typedef struct discovery_custom_log_t {
    void* user_data;
    void (*log)(void* user_data, discovery_log_level_t level, const char* text);
} discovery_custom_log_t;

// The URL is valid only during the call.
typedef void (*discovery_receiver_t)(char* url, void* user_data);

#define DISCOVERY_FLAG_LOCAL_SOCKETS 8u
#define DISCOVERY_FLAG_TCP_LOOPBACK 4u
#define DISCOVERY_FLAG_TCP_DEVICE_LINK 2u

#define DISCOVERY_URL_MAX 255
#define DISCOVERY_MAX_ENDPOINTS 64
// A table larger than this is not a table of this machine's sockets.
#define DISCOVERY_MAX_TABLE_BYTES (64u * 1024u * 1024u)

#define DISCOVERY_UNIX_TABLE_PATH "/proc/net/unix"
#define DISCOVERY_LOOPBACK_ADDRESS "127.0.0.1"
#define DISCOVERY_DEVICE_LINK_ADDRESS "169.254.44.55"
#define DISCOVERY_TRACKER_PORT "4455"

// "DISCOVERY_ERROR_INTERNAL" for 1, "Undefined zelvo error (0x%x)." for other codes
// (in a buffer of the calling thread).
const char* discovery_error_name(int error);

// Local sockets first (flag 8), then the TCP probe (flags 4 and 2); a failed scan skips
// the probe. A failure writes an error line to the log and returns its code. A null log
// or log function means no lines.
discovery_error_t enumerate_devices(const discovery_custom_log_t* log,
                                    discovery_receiver_t receiver, void* user_data,
                                    unsigned int flags);

// enumerate_devices over the unix-socket table at table_path.
discovery_error_t discovery_enumerate_devices_at(const discovery_custom_log_t* log,
                                                 discovery_receiver_t receiver, void* user_data,
                                                 unsigned int flags, const char* table_path);

// The local-socket scan over an open table, read to its end. A listening socket (flags
// column "00010000") whose path is an abstract name beginning "@ZELVO-" is reported as
// "zelvo-yrb://" plus the rest of the name (file-system sockets are never trackers); a name that
// does not fit a URL of 255 characters ends the scan with DISCOVERY_ERROR_INTERNAL, endpoints
// reported before it staying reported.
discovery_error_t discovery_scan_local_sockets(const discovery_custom_log_t* log,
                                               discovery_receiver_t receiver, void* user_data,
                                               FILE* table);

// The hosts the TCP probe tries for the given flags, in order; returns their count (0-2).
size_t discovery_tcp_hosts(unsigned int flags, const char* hosts[2]);

// Probes port 4455 on each numeric IPv4 host for 200 ms and reports "rix-tcp://<host>"
// for every connection that stands.
discovery_error_t discovery_probe_tcp(const discovery_custom_log_t* log,
                                      discovery_receiver_t receiver, void* user_data,
                                      const char* const* hosts, size_t host_count);

#ifdef __cplusplus
}  // extern "C"
#endif

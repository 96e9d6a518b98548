// The engine's own transport client behind a narrow interface, built as a shared library that
// keeps every transport_* symbol of its own private. A test tool links it and exports the
// firmware library's host transport functions, which share names (transport_wait) with the
// engine's transport but not signatures; without this wall the two could not live in one
// process.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fw_host_backend_t fw_host_backend_t;

// Bytes a connection takes in the caller's memory.
size_t fw_host_backend_size(void);

// Prepares a connection for url in memory; nothing is dialled yet. 0 or a transport error.
int fw_host_backend_init(fw_host_backend_t** out, void* memory, size_t memory_size, const char* url,
                         void (*log)(void* user, int level, const char* text), void* log_user);
// Dials the url in the mode (4 firmware image, 6 control), with its handshake.
int fw_host_backend_connect(fw_host_backend_t* b, int mode, unsigned long timeout_us);
// Sends the whole buffer (up to a generous deadline) before it returns.
int fw_host_backend_send(fw_host_backend_t* b, const void* data, size_t size);
// 0 data (or the peer's close) is there, 2 timed out.
int fw_host_backend_wait(fw_host_backend_t* b, unsigned long timeout_us);
// One received chunk, valid until the next call; *size 0 when nothing was pending. 4 when the
// peer has closed and everything it sent was handed over.
int fw_host_backend_receive(fw_host_backend_t* b, size_t* size, void** data);
int fw_host_backend_shutdown_send(fw_host_backend_t* b);
int fw_host_backend_disconnect(fw_host_backend_t* b);

#ifdef __cplusplus
}
#endif

/*
 * Wraps one transport client in plain functions that work on a record in the caller's memory. Init
 * places the record, connect creates the client inside it, and send, wait and receive need that
 * client until disconnect drops it; connect may then be called again. Received bytes reach the
 * record through a callback, and receive hands out a pointer to that copy. A close by the peer is
 * remembered in the record, so data that came with it is delivered before the failure is reported.
 */
#include "host_backend.h"

#include <string.h>

#include <new>

#include "transport/transport_client.h"

// The client lives in client_memory and gets the record's address for logging, so the record must
// not be moved or copied while connected.
struct fw_host_backend_t {
    char url[256];
    void (*log)(void* user, int level, const char* text);
    void* log_user;
    transport_client_t* client;  // null until connected and after disconnect
    bool peer_closed;
    size_t chunk_size;
    alignas(16) unsigned char client_memory[TRANSPORT_CLIENT_STORAGE_SIZE];
    unsigned char chunk[TRANSPORT_CLIENT_CHUNK_SIZE];
};

namespace {

const long kSendDeadlineUs = 30L * 1000 * 1000;

void forward_log(void* user, transport_log_level_t level, const char* text) {
    fw_host_backend_t* b = static_cast<fw_host_backend_t*>(user);
    if (b->log != nullptr) b->log(b->log_user, int(level), text);
}

// Takes one chunk and stops, so that each receive hands over exactly one.
bool take_chunk(const void* data, size_t size, void* user) {
    fw_host_backend_t* b = static_cast<fw_host_backend_t*>(user);
    if (size > sizeof(b->chunk)) size = sizeof(b->chunk);
    memcpy(b->chunk, data, size);
    b->chunk_size = size;
    return false;
}

}  // namespace

size_t fw_host_backend_size(void) {
    return sizeof(fw_host_backend_t);
}

int fw_host_backend_init(fw_host_backend_t** out, void* memory, size_t memory_size, const char* url,
                         void (*log)(void* user, int level, const char* text), void* log_user) {
    // A URL of 255 characters is the longest that fits with its NUL. On refusal *out is not
    // touched.
    if (out == nullptr || memory == nullptr || url == nullptr ||
        memory_size < sizeof(fw_host_backend_t) || strlen(url) >= 256) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    // The parentheses zero the whole record, so it starts without a client. The memory must be
    // aligned for the record, at least 16 bytes, and remains the caller's.
    fw_host_backend_t* b = new (memory) fw_host_backend_t();
    strcpy(b->url, url);
    b->log = log;
    b->log_user = log_user;
    *out = b;
    return TRANSPORT_ERROR_NO_ERROR;
}

int fw_host_backend_connect(fw_host_backend_t* b, int mode, unsigned long timeout_us) {
    if (b == nullptr || b->client != nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    transport_client_t* client = nullptr;
    transport_error_t e = transport_client_create(&client, b->url, transport_mode_t(mode),
                                                  timeout_us, nullptr, nullptr, b->client_memory,
                                                  sizeof(b->client_memory), forward_log, b);
    if (e != TRANSPORT_ERROR_NO_ERROR) {
        // A failed create can still hand back a client, which must be destroyed before
        // client_memory is used for another attempt.
        if (client != nullptr) transport_client_destroy(client);
        return e;
    }
    b->client = client;
    b->peer_closed = false;
    return TRANSPORT_ERROR_NO_ERROR;
}

int fw_host_backend_send(fw_host_backend_t* b, const void* data, size_t size) {
    if (b == nullptr || b->client == nullptr) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return transport_client_send(b->client, data, size, kSendDeadlineUs);
}

int fw_host_backend_wait(fw_host_backend_t* b, unsigned long timeout_us) {
    if (b == nullptr || b->client == nullptr) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // Returns at once, so that the caller goes on to receive and learns of the close there instead
    // of waiting.
    if (b->peer_closed) return TRANSPORT_ERROR_NO_ERROR;
    transport_wait_object_t* objects[1] = {transport_client_get_wait_object(b->client)};
    return transport_wait(objects, 1, timeout_us, nullptr);
}

// The data handed out lies in the record and holds until the next receive overwrites it.
int fw_host_backend_receive(fw_host_backend_t* b, size_t* size, void** data) {
    if (b == nullptr || size == nullptr || data == nullptr)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    *size = 0;
    *data = nullptr;
    if (b->client == nullptr || b->peer_closed) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // Stays 0 unless the callback stores something, which is how data is told from a bare result
    // below.
    b->chunk_size = 0;
    transport_error_t e = transport_client_receive(b->client, take_chunk, b);
    if (b->chunk_size > 0) {
        *size = b->chunk_size;
        *data = b->chunk;
        // A close reported with the last data is seen on the next call.
        if (e == TRANSPORT_ERROR_CONNECTION_FAILED) b->peer_closed = true;
        return TRANSPORT_ERROR_NO_ERROR;
    }
    if (e == TRANSPORT_ERROR_CONNECTION_FAILED) b->peer_closed = true;
    // Success with *size 0 and null data, so callers must check the size.
    if (e == TRANSPORT_ERROR_OPERATION_ABORTED) return TRANSPORT_ERROR_NO_ERROR;
    return e;
}

int fw_host_backend_shutdown_send(fw_host_backend_t* b) {
    if (b == nullptr || b->client == nullptr) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return transport_client_shutdown_send(b->client);
}

int fw_host_backend_disconnect(fw_host_backend_t* b) {
    if (b == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (b->client == nullptr) return TRANSPORT_ERROR_NO_ERROR;
    transport_error_t e = transport_client_destroy(b->client);
    // Cleared even when destroy reports an error, so a later connect is possible and a second
    // disconnect does nothing.
    b->client = nullptr;
    return e;
}

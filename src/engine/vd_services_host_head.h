// The abstract head of the services host: one client-facing server (local IPC or web
// socket) that the host runs on a thread of its own.
//
// Threads: run() and the callbacks run on the head's thread; stop() comes from the main
// thread; send_data_to_client() from the head thread (answers) and from the device
// manager's thread (subscription data), always under the host's read lock;
// release_client() from the main thread under the host's read lock. A head's own locks
// come after the host's in the engine's lock order (vd_service_core_internal.h).
#pragma once

#include <stdint.h>

class vd_services_host_head_t {
public:
    struct callbacks_t {
        bool (*data_received)(vd_services_host_head_t* head, int client, const unsigned char* data,
                              unsigned long size);
        bool (*connected)(vd_services_host_head_t* head, int client, int mode, int extra);
        bool (*disconnected)(vd_services_host_head_t* head, int client);
    };

    virtual ~vd_services_host_head_t() = default;
    // Blocks while the head serves; returns when it stops or fails.
    virtual void run() = 0;
    // Makes a running run() return.
    virtual void stop() = 0;
    // The full size on success, 0 on failure.
    virtual unsigned long send_data_to_client(int client, const unsigned char* data,
                                              unsigned long size) = 0;
    // The service core holds nothing of the client any more: its connection slot may be
    // handed to a new client. Heads whose ids never come back ignore it.
    virtual void release_client(int client) { (void)client; }
    // Writes what send_data_to_client queued, without waiting for any peer. Heads that
    // send as they go ignore it. Any thread, under the host's read lock.
    virtual void flush() {}
    // The user id of the peer of an open connection, when the head can tell (socket
    // credentials); false otherwise. Head thread.
    virtual bool peer_user(int client, uint32_t* uid) {
        (void)client;
        (void)uid;
        return false;
    }
    // True while this head only repeats a start-up failure that was already logged: the host
    // then starts and ends it without a line.
    virtual bool repeats_known_failure() const { return false; }
    virtual void* get_user_data() const = 0;
    virtual int get_id() const = 0;
};

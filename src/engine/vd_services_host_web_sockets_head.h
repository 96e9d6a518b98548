// Web-socket head: adapts our secure web-socket server (ws_srv) to the services host's head
// interface. Slot 1 of the host.
//
// Threads: created by the host on the main thread; run(), the server's callbacks and the
// destructor on the head thread; stop() from the main thread; send_data_to_client() from the
// head thread and the device manager's thread under the host's read lock. ws_srv copies and
// queues every send, so a slow client never holds the data sender: a client whose queue is
// full is closed by the server instead.
// Lifetime: the server context lives exactly as long as the head; the head's own copy of
// the log sink outlives every line the server logs through it.
// Retries: the host makes a new head a second after one ended, for as long as the engine
// runs. A start-up failure (an unreadable key, say) is logged once with its reason; while
// the same failure repeats, heads count it in the host's copy of the create info (which
// outlives them) and log a line a minute at most. Only one head runs at a time; the
// record's mutex still guards it, since each head runs on a thread of its own.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "engine/vd_services_host.h"
#include "engine/vd_services_host_head.h"
#include "log/vd_service_log.h"
#include "ws_srv/ws_srv.h"

class vd_services_host_web_sockets_head : public vd_services_host_head_t {
public:
    // What the heads know of the failure that ended the last ones.
    struct retry_record_t {
        std::mutex mutex;
        bool failing = false;
        std::string reason;          // the failure's lines, as logged once
        unsigned long repeats = 0;   // failed starts since then
        unsigned long reported = 0;  // repeats already said in a minute line
        int64_t last_line_us = 0;
    };

    // The host's copy of the web server's create info.
    struct create_info_t {
        callbacks_t callbacks;
        uint32_t port;
        char certificate_path[VD_SERVICES_HOST_PATH_SIZE];
        char private_key_path[VD_SERVICES_HOST_PATH_SIZE];
        void* host;
        retry_record_t* retry;
    };

    vd_services_host_web_sockets_head(const vd_service_custom_log_t* log, const create_info_t* info,
                                      int id);
    ~vd_services_host_web_sockets_head() override;
    vd_services_host_web_sockets_head(const vd_services_host_web_sockets_head&) = delete;
    vd_services_host_web_sockets_head& operator=(const vd_services_host_web_sockets_head&) = delete;

    void run() override;
    void stop() override;
    unsigned long send_data_to_client(int client, const unsigned char* data,
                                      unsigned long size) override;
    // ws_srv never hands out a client id twice: nothing to release.
    void* get_user_data() const override { return info_.host; }
    int get_id() const override { return id_; }

    const callbacks_t& callbacks() const { return info_.callbacks; }
    const vd_service_custom_log_t& log() const { return log_; }
    bool repeats_known_failure() const override { return quiet_; }

    // The server's lines pass through here (head thread).
    void server_line(int level, const char* text);

private:
    void end_of_run(int error);

    ws_srv_context_t* server_ = nullptr;  // null when it could not be created
    int id_;
    create_info_t info_;
    vd_service_custom_log_t log_;
    bool quiet_ = false;      // this head repeats the failure of the one before
    bool listening_ = false;  // the server started serving in this run
    std::string held_;        // the server's error lines of this run, said at its end
};

vd_services_host_head_t* web_sockets_head_create(const vd_service_custom_log_t* log,
                                                 const void* create_info, int id);
void web_sockets_head_destroy(vd_services_host_head_t* head);
// The host's copy (null when the web server is not enabled); each path keeps at most 1023
// characters of its 1024-byte field.
void* web_server_info_create(void* host, const vd_service_web_server_create_info_t* info,
                             const vd_services_host_head_t::callbacks_t* callbacks);
void web_server_info_destroy(void* info);

// Web-socket head: the server's callbacks find the head as the server's user data and pass
// the events on to the host with the head in place of the server.
#include "engine/vd_services_host_web_sockets_head.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "sif/sif.h"

namespace {

// Wraps one web socket server as a head. The constructor creates the server with the head as its
// user data, and run serves on the configured port with the certificate and key paths until the
// server ends. Client events go from the server's callbacks through the head to the host's
// functions, and the server's log lines go through an adapter to the head's copy of the log sink.
// Without a server, run returns at once and sends report 0.
#define HEAD_LOG(head, level, ...)                                                         \
    vd_service_log(&(head)->log(), (level), "vd_services_host_web_sockets_head", __func__, \
                   __LINE__, __VA_ARGS__)

vd_services_host_web_sockets_head* head_of(ws_srv_context_t* server) {
    return static_cast<vd_services_host_web_sockets_head*>(ws_srv_get_user_data(server));
}

bool vd_service_web_sockets_server_data_received(ws_srv_context_t* server, int client,
                                                 const unsigned char* data, unsigned long size) {
    vd_services_host_web_sockets_head* head = head_of(server);
    // Unlike a connection, which is refused in this case, data without a head or a callback is
    // dropped and answered with true.
    if (head == nullptr || head->callbacks().data_received == nullptr) return true;
    return head->callbacks().data_received(head, client, data, size);
}

bool vd_service_web_sockets_server_client_connected(ws_srv_context_t* server, int client, int mode,
                                                    int extra) {
    vd_services_host_web_sockets_head* head = head_of(server);
    // Without the host nobody would own the connection: refuse it.
    if (head == nullptr || head->callbacks().connected == nullptr) return false;
    return head->callbacks().connected(head, client, mode, extra);
}

bool vd_service_web_sockets_server_client_disconnected(ws_srv_context_t* server, int client) {
    vd_services_host_web_sockets_head* head = head_of(server);
    if (head == nullptr || head->callbacks().disconnected == nullptr) return false;
    return head->callbacks().disconnected(head, client);
}

// The server logs with plain int levels 0..3; the engine's sink takes its own level type.
void forward_line(const vd_service_custom_log_t& sink, int level, const char* text) {
    if (sink.fn == nullptr || text == nullptr) return;
    const vd_service_log_level_t out =
        (level >= VD_SERVICE_LOG_LEVEL_ERROR && level <= VD_SERVICE_LOG_LEVEL_DEBUG)
            ? static_cast<vd_service_log_level_t>(level)
            : VD_SERVICE_LOG_LEVEL_DEBUG;
    sink.fn(sink.data, out, text);
}

void vd_service_web_sockets_server_log(void* data, int level, const char* text) {
    auto* head = static_cast<vd_services_host_web_sockets_head*>(data);
    if (head != nullptr && text != nullptr) head->server_line(level, text);
}

constexpr int64_t kRepeatLineIntervalUs = 60LL * 1000 * 1000;
// The held error lines of one run; the server says one or two.
constexpr size_t kMaxHeldBytes = 4096;

// Copies a path field that need not be terminated inside its 1024 bytes. A path that does
// not fit is left empty rather than cut, so it can never name some other file.
void copy_path(char* out, size_t out_size, const char* in, size_t in_size) {
    const size_t n = strnlen(in, in_size);
    // Equal counts as too long, because the terminator needs a byte: for a 1024-byte target, 1023
    // characters fit and 1024 do not. strnlen returns in_size when there is no terminator, so such
    // a field is judged by its full size.
    if (n >= out_size) {
        out[0] = '\0';
        return;
    }
    memcpy(out, in, n);
    out[n] = '\0';
}

}  // namespace

vd_services_host_web_sockets_head::vd_services_host_web_sockets_head(
    const vd_service_custom_log_t* log, const create_info_t* info, int id)
    : id_(id), info_(*info), log_{nullptr, nullptr} {
    if (log != nullptr) log_ = *log;
    if (info_.retry != nullptr) {
        std::lock_guard<std::mutex> lock(info_.retry->mutex);
        quiet_ = info_.retry->failing;
    }
    const ws_srv_callbacks_t callbacks = {vd_service_web_sockets_server_data_received,
                                          vd_service_web_sockets_server_client_connected,
                                          vd_service_web_sockets_server_client_disconnected, this};
    if (ws_srv_create(&server_, vd_service_web_sockets_server_log, this, callbacks) != WS_SRV_OK) {
        server_ = nullptr;
        HEAD_LOG(this, VD_SERVICE_LOG_LEVEL_WARNING, "Failed to create web socket server");
    }
}

vd_services_host_web_sockets_head::~vd_services_host_web_sockets_head() {
    // The destructor body runs before the members are destroyed, so log_ and info_ still exist
    // while the server shuts down.
    if (server_ != nullptr) ws_srv_destroy(server_);
}

void vd_services_host_web_sockets_head::run() {
    if (server_ == nullptr) return;
    const int port =
        info_.port <= static_cast<uint32_t>(INT_MAX) ? static_cast<int>(info_.port) : 0;
    held_.clear();
    listening_ = false;
    const ws_srv_error_t error =
        ws_srv_run(server_, port, info_.certificate_path, info_.private_key_path);
    end_of_run(static_cast<int>(error));
}

void vd_services_host_web_sockets_head::server_line(int level, const char* text) {
    if (strncmp(text, WS_SRV_LISTENING_TEXT, strlen(WS_SRV_LISTENING_TEXT)) == 0) {
        listening_ = true;
        if (info_.retry != nullptr) {
            std::lock_guard<std::mutex> lock(info_.retry->mutex);
            if (info_.retry->failing && info_.retry->repeats > 0) {
                HEAD_LOG(this, VD_SERVICE_LOG_LEVEL_INFO,
                         "Web socket server starts after %lu more failed attempts",
                         info_.retry->repeats);
            }
            info_.retry->failing = false;
        }
        quiet_ = false;
    }
    // Error lines before serving say why the start failed: held, so that a repeat of the
    // same failure stays silent.
    if (level == VD_SERVICE_LOG_LEVEL_ERROR && !listening_ && info_.retry != nullptr) {
        if (held_.size() < kMaxHeldBytes) {
            if (!held_.empty()) held_ += "; ";
            held_.append(text, strnlen(text, kMaxHeldBytes - held_.size()));
        }
        return;
    }
    forward_line(log_, level, text);
}

void vd_services_host_web_sockets_head::end_of_run(int error) {
    if (error == WS_SRV_OK || info_.retry == nullptr || listening_) {
        if (!held_.empty()) forward_line(log_, VD_SERVICE_LOG_LEVEL_ERROR, held_.c_str());
        if (error != WS_SRV_OK) {
            HEAD_LOG(this, VD_SERVICE_LOG_LEVEL_WARNING,
                     "Web socket server on port %u ended with error %d", info_.port, error);
        }
        quiet_ = false;
        return;
    }
    const std::string reason = held_.empty() ? "error " + std::to_string(error) : held_;
    retry_record_t& retry = *info_.retry;
    std::lock_guard<std::mutex> lock(retry.mutex);
    const int64_t now = sif_get_timestamp_us();
    if (!retry.failing || retry.reason != reason) {
        retry.failing = true;
        retry.reason = reason;
        retry.repeats = 0;
        retry.reported = 0;
        retry.last_line_us = now;
        quiet_ = false;
        HEAD_LOG(this, VD_SERVICE_LOG_LEVEL_ERROR,
                 "Web socket server on port %u cannot start (error %d)%s%s; retrying every "
                 "second, repeats are counted, not logged",
                 info_.port, error, held_.empty() ? "" : ": ", held_.c_str());
        return;
    }
    retry.repeats++;
    quiet_ = true;
    if (now - retry.last_line_us >= kRepeatLineIntervalUs) {
        retry.last_line_us = now;
        HEAD_LOG(this, VD_SERVICE_LOG_LEVEL_WARNING,
                 "Web socket server still cannot start: %lu more failed attempts, %lu in the "
                 "last minute (%s)",
                 retry.repeats, retry.repeats - retry.reported, reason.c_str());
        retry.reported = retry.repeats;
    }
}

void vd_services_host_web_sockets_head::stop() {
    // Called by the main thread while run is blocked on the head's thread.
    if (server_ != nullptr) ws_srv_stop(server_);
}

unsigned long vd_services_host_web_sockets_head::send_data_to_client(int client,
                                                                     const unsigned char* data,
                                                                     unsigned long size) {
    if (server_ == nullptr) return 0;
    return ws_srv_send_to_client(server_, client, data, size);
}

vd_services_host_head_t* web_sockets_head_create(const vd_service_custom_log_t* log,
                                                 const void* create_info, int id) {
    // Null here, or from the allocation below, becomes a failed start in run_server.
    if (create_info == nullptr) return nullptr;
    return new (std::nothrow) vd_services_host_web_sockets_head(
        log, static_cast<const vd_services_host_web_sockets_head::create_info_t*>(create_info), id);
}

void web_sockets_head_destroy(vd_services_host_head_t* head) {
    delete head;
}

void* web_server_info_create(void* host, const vd_service_web_server_create_info_t* info,
                             const vd_services_host_head_t::callbacks_t* callbacks) {
    if (info == nullptr || info->enabled == 0 || callbacks == nullptr) return nullptr;
    auto* copy = static_cast<vd_services_host_web_sockets_head::create_info_t*>(
        calloc(1, sizeof(vd_services_host_web_sockets_head::create_info_t)));
    if (copy == nullptr) return nullptr;
    copy->retry = new (std::nothrow) vd_services_host_web_sockets_head::retry_record_t;
    if (copy->retry == nullptr) {
        free(copy);
        return nullptr;
    }
    copy->callbacks = *callbacks;
    copy->port = info->port;
    copy_path(copy->certificate_path, sizeof(copy->certificate_path), info->certificate_path,
              sizeof(info->certificate_path));
    copy_path(copy->private_key_path, sizeof(copy->private_key_path), info->private_key_path,
              sizeof(info->private_key_path));
    copy->host = host;
    return copy;
}

void web_server_info_destroy(void* info) {
    auto* copy = static_cast<vd_services_host_web_sockets_head::create_info_t*>(info);
    if (copy != nullptr) delete copy->retry;
    free(info);
}

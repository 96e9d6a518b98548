// Web-socket head: the server's callbacks find the head as the server's user data and pass
// the events on to the host with the head in place of the server.
#include "engine/vd_services_host_web_sockets_head.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <new>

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
void vd_service_web_sockets_server_log(void* data, int level, const char* text) {
    // This is the address of the head's own log_ member, handed over in the constructor, so it is
    // valid for as long as the head is.
    const auto* sink = static_cast<const vd_service_custom_log_t*>(data);
    if (sink == nullptr || sink->fn == nullptr || text == nullptr) return;
    // A level outside the known range is still logged, at the lowest importance: both 7 and -1
    // become VD_SERVICE_LOG_LEVEL_DEBUG.
    const vd_service_log_level_t out =
        (level >= VD_SERVICE_LOG_LEVEL_ERROR && level <= VD_SERVICE_LOG_LEVEL_DEBUG)
            ? static_cast<vd_service_log_level_t>(level)
            : VD_SERVICE_LOG_LEVEL_DEBUG;
    sink->fn(sink->data, out, text);
}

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

// Takes its own copy of the info and of the log sink. A failed server leaves the head usable but
// idle: the host runs it, gets control back at once, and makes a new one after the restart delay.
vd_services_host_web_sockets_head::vd_services_host_web_sockets_head(
    const vd_service_custom_log_t* log, const create_info_t* info, int id)
    : id_(id), info_(*info), log_{nullptr, nullptr} {
    // Without a log both members stay null, and the server's log adapter then returns early.
    if (log != nullptr) log_ = *log;
    const ws_srv_callbacks_t callbacks = {vd_service_web_sockets_server_data_received,
                                          vd_service_web_sockets_server_client_connected,
                                          vd_service_web_sockets_server_client_disconnected, this};
    // The server gets the address of log_ and the head itself, so neither may move or go away
    // before the server does.
    if (ws_srv_create(&server_, vd_service_web_sockets_server_log, &log_, callbacks) != WS_SRV_OK) {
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
    // The server takes an int: 8080 passes unchanged, while 3000000000 is above INT_MAX and
    // becomes 0 instead of a negative number.
    const int port =
        info_.port <= static_cast<uint32_t>(INT_MAX) ? static_cast<int>(info_.port) : 0;
    // Blocks the head's thread for as long as the server serves; the host takes its return, with
    // or without an error, as the end of this head.
    const ws_srv_error_t error =
        ws_srv_run(server_, port, info_.certificate_path, info_.private_key_path);
    if (error != WS_SRV_OK) {
        // Prints the configured port, not the converted one, so an out-of-range setting shows up
        // in the log as it was given.
        HEAD_LOG(this, VD_SERVICE_LOG_LEVEL_WARNING,
                 "Web socket server on port %u ended with error %d", info_.port,
                 static_cast<int>(error));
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
    // A head that is not enabled gives null, as does a failed allocation below; the host skips
    // such a slot.
    if (info == nullptr || info->enabled == 0 || callbacks == nullptr) return nullptr;
    auto* copy = static_cast<vd_services_host_web_sockets_head::create_info_t*>(
        calloc(1, sizeof(vd_services_host_web_sockets_head::create_info_t)));
    if (copy == nullptr) return nullptr;
    copy->callbacks = *callbacks;
    copy->port = info->port;
    // The source size is passed separately because the caller's field may lack a terminator. A
    // path that is too long does not make this function fail.
    copy_path(copy->certificate_path, sizeof(copy->certificate_path), info->certificate_path,
              sizeof(info->certificate_path));
    copy_path(copy->private_key_path, sizeof(copy->private_key_path), info->private_key_path,
              sizeof(info->private_key_path));
    copy->host = host;
    // The host owns the copy and frees it through web_server_info_destroy only when the host
    // itself goes, since each restart reads it again.
    return copy;
}

void web_server_info_destroy(void* info) {
    free(info);
}

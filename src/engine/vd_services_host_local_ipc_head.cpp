// Local IPC head: the server's callbacks find the head as the server's user data and pass
// the events on to the host with the head in place of the server.
#include "engine/vd_services_host_local_ipc_head.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// Wraps one local IPC server as a head. The server is created in the constructor with the head as
// its user data, so its callbacks, given only the server, get back to the head and from there to
// the host's functions. In the other direction the head's methods forward to the server, and do
// nothing or report failure when it could not be created. The host's info copy outlives the heads,
// and each restart builds a new head from it.
vd_services_host_local_ipc_head* head_of(vd_local_ipc_server_t* server) {
    return static_cast<vd_services_host_local_ipc_head*>(local_ipc_server_get_user_data(server));
}

bool vd_service_local_ipc_server_data_received(vd_local_ipc_server_t* server, int client,
                                               const unsigned char* data, unsigned long size) {
    vd_services_host_local_ipc_head* head = head_of(server);
    // With no head or no callback the bytes go nowhere, yet the answer is true; the disconnect
    // callback below answers false in that case.
    if (head == nullptr || head->callbacks().data_received == nullptr) return true;
    return head->callbacks().data_received(head, client, data, size);
}

bool vd_service_local_ipc_server_client_connected(vd_local_ipc_server_t* server, int client,
                                                  int mode, int extra) {
    vd_services_host_local_ipc_head* head = head_of(server);
    if (head == nullptr || head->callbacks().connected == nullptr) return true;
    return head->callbacks().connected(head, client, mode, extra);
}

bool vd_service_local_ipc_server_client_disconnected(vd_local_ipc_server_t* server, int client) {
    vd_services_host_local_ipc_head* head = head_of(server);
    if (head == nullptr || head->callbacks().disconnected == nullptr) return false;
    return head->callbacks().disconnected(head, client);
}

}  // namespace

// Cannot report failure itself: it leaves server_ null. run then returns at once, the host's
// thread deletes the head, and the loop tries again with a new one after the restart delay.
vd_services_host_local_ipc_head::vd_services_host_local_ipc_head(const vd_service_custom_log_t* log,
                                                                 const create_info_t* info, int id)
    : id_(id), callbacks_(info->callbacks), host_(info->host) {
    vd_local_ipc_server_create_info_t server_info{};
    server_info.callbacks.data_received = vd_service_local_ipc_server_data_received;
    server_info.callbacks.client_connected = vd_service_local_ipc_server_client_connected;
    server_info.callbacks.client_disconnected = vd_service_local_ipc_server_client_disconnected;
    // The precision bounds the read as well as the write, so at most 255 characters are taken from
    // the name.
    snprintf(server_info.endpoint_url, sizeof(server_info.endpoint_url), "%.*s",
             VD_LOCAL_IPC_URL_SIZE - 1, info->endpoint_name);
    // The server keeps this raw pointer, which is why the head can be neither copied nor assigned.
    server_info.user_data = this;
    // Only 1 counts as success; the pointer is reset otherwise, so the null checks in the other
    // methods can be relied on.
    if (local_ipc_server_create(&server_, log, &server_info) != 1) server_ = nullptr;
}

vd_services_host_local_ipc_head::~vd_services_host_local_ipc_head() {
    if (server_ != nullptr) local_ipc_server_destroy(server_);
}

void vd_services_host_local_ipc_head::run() {
    if (server_ != nullptr) local_ipc_server_run(server_);
}

void vd_services_host_local_ipc_head::stop() {
    if (server_ != nullptr) local_ipc_server_stop(server_);
}

unsigned long vd_services_host_local_ipc_head::send_data_to_client(int client,
                                                                   const unsigned char* data,
                                                                   unsigned long size) {
    // 0 is the failure value of the interface, so a head without a server looks like a failed
    // send.
    if (server_ == nullptr) return 0;
    return local_ipc_server_send_to_client(server_, client, data, size);
}

void vd_services_host_local_ipc_head::release_client(int client) {
    if (server_ != nullptr) local_ipc_server_release_client(server_, client);
}

void vd_services_host_local_ipc_head::flush() {
    if (server_ != nullptr) local_ipc_server_flush(server_);
}

bool vd_services_host_local_ipc_head::peer_user(int client, uint32_t* uid) {
    // The null check comes first and skips the query; false makes the host treat the user as
    // unknown.
    return server_ != nullptr && local_ipc_server_get_peer_uid(server_, client, uid) == 1;
}

vd_services_host_head_t* local_ipc_head_create(const vd_service_custom_log_t* log,
                                               const void* create_info, int id) {
    if (create_info == nullptr) return nullptr;
    // Null when memory runs out, which run_server handles as a failed start. A head whose server
    // failed is still returned.
    return new (std::nothrow) vd_services_host_local_ipc_head(
        log, static_cast<const vd_services_host_local_ipc_head::create_info_t*>(create_info), id);
}

void local_ipc_head_destroy(vd_services_host_head_t* head) {
    // Deletes through the base class; its virtual destructor makes the server go too.
    delete head;
}

void* local_ipc_info_create(void* host, const vd_service_local_ipc_server_create_info_t* info,
                            const vd_services_host_head_t::callbacks_t* callbacks) {
    // Null tells the host that the slot is disabled, and it then starts no head and counts no
    // thread for it.
    if (info == nullptr || info->enabled == 0 || callbacks == nullptr) return nullptr;
    auto* copy = static_cast<vd_services_host_local_ipc_head::create_info_t*>(
        calloc(1, sizeof(vd_services_host_local_ipc_head::create_info_t)));
    if (copy == nullptr) return nullptr;
    copy->callbacks = *callbacks;
    // The caller's field is 1024 bytes and need not be terminated inside it.
    const size_t n = strnlen(info->endpoint_name, sizeof(info->endpoint_name));
    // Leaves room for the terminator: an unterminated field gives n = 1024 and keep = 255, while a
    // name of 10 characters is kept whole.
    const size_t keep = n < sizeof(copy->endpoint_name) - 1 ? n : sizeof(copy->endpoint_name) - 1;
    memcpy(copy->endpoint_name, info->endpoint_name, keep);
    copy->endpoint_name[keep] = '\0';
    copy->host = host;
    return copy;
}

// Plain free fits because the copy came from calloc and holds nothing that needs a destructor.
void local_ipc_info_destroy(void* info) {
    free(info);
}

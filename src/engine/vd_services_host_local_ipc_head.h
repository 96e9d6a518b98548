// Local IPC head: adapts the local IPC server to the services host's head interface.
// Created by the host on the main thread, run and destroyed on its head thread.
#pragma once

#include "engine/local_ipc_server.h"
#include "engine/vd_services_host.h"
#include "engine/vd_services_host_head.h"

class vd_services_host_local_ipc_head : public vd_services_host_head_t {
public:
    // The host's copy of the local endpoint's create info.
    struct create_info_t {
        callbacks_t callbacks;
        char endpoint_name[VD_LOCAL_IPC_URL_SIZE];  // 255 characters at most
        void* host;
    };

    vd_services_host_local_ipc_head(const vd_service_custom_log_t* log, const create_info_t* info,
                                    int id);
    ~vd_services_host_local_ipc_head() override;
    vd_services_host_local_ipc_head(const vd_services_host_local_ipc_head&) = delete;
    vd_services_host_local_ipc_head& operator=(const vd_services_host_local_ipc_head&) = delete;

    void run() override;
    void stop() override;
    unsigned long send_data_to_client(int client, const unsigned char* data,
                                      unsigned long size) override;
    void release_client(int client) override;
    void flush() override;
    bool peer_user(int client, uint32_t* uid) override;
    void* get_user_data() const override { return host_; }
    int get_id() const override { return id_; }

    const callbacks_t& callbacks() const { return callbacks_; }

private:
    vd_local_ipc_server_t* server_ = nullptr;  // null when it could not be created
    int id_;
    callbacks_t callbacks_;
    void* host_;
};

vd_services_host_head_t* local_ipc_head_create(const vd_service_custom_log_t* log,
                                               const void* create_info, int id);
void local_ipc_head_destroy(vd_services_host_head_t* head);
// The host's copy (null when the endpoint is not enabled); the name is cut to 255 characters.
void* local_ipc_info_create(void* host, const vd_service_local_ipc_server_create_info_t* info,
                            const vd_services_host_head_t::callbacks_t* callbacks);
void local_ipc_info_destroy(void* info);

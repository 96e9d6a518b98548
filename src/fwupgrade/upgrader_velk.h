#pragma once

#include "fwupgrade/qem.h"
#include "fwupgrade/transport_helper.h"
#include "fwupgrade/upgrader.h"

// One QEM connection in the firmware mode; closed after every completed upgrade exchange and
// reopened by the next upgrade.
class upgrader_velk_t final : public upgrader_t {
public:
    zelvo_fwupgrade_error_t initialize(const char* url, zelvo_fwupgrade_custom_log_t* log) override;
    zelvo_fwupgrade_error_t terminate() override;
    zelvo_fwupgrade_error_t get_version(int* version) override;
    zelvo_fwupgrade_error_t get_state(zelvo_fwupgrade_state_t* state) override;
    zelvo_fwupgrade_error_t get_metadata(zelvo_fwupgrade_metadata_t* metadata) override;
    zelvo_fwupgrade_error_t upgrade_firmware(const void* image, size_t size,
                                             fwupgrade_custom_state_receiver_t* receiver) override;
    zelvo_fwupgrade_error_t factory_reset() override;

private:
    zelvo_fwupgrade_error_t receive_response(qem_response_t* out, uint32_t awaited_type);
    zelvo_fwupgrade_error_t exchange(size_t built, qem_response_t* out, uint32_t type,
                                     const char* function);

    char url_[FWUPGRADE_URL_SIZE];
    transport_helper_t connection_;
    zelvo_fwupgrade_custom_log_t* log_;
};

#pragma once

#include "fwupgrade/scp.h"
#include "fwupgrade/transport_helper.h"
#include "fwupgrade/upgrader.h"

// Passed to receive_response to pick which of the two channels is read.
typedef enum marn_fwupgrade_context_type_t {
    MARN_FWUPGRADE_CONTEXT_FIRMWARE = 0,
    MARN_FWUPGRADE_CONTEXT_CONTROL = 1,
} marn_fwupgrade_context_type_t;

// Control connection (SCP) for the life of the context; firmware channel during an upgrade.
class upgrader_marn_t final : public upgrader_t {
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
    zelvo_fwupgrade_error_t receive_response(marn_fwupgrade_context_type_t channel,
                                             scp_result_t* out, unsigned long long timeout_us);
    zelvo_fwupgrade_error_t exchange(size_t (*build)(void*, size_t), scp_result_t* out,
                                     const char* function);
    // True when a record reported a state not seen before in this wait (progress).
    bool firmware_state_step(const uint8_t* data, size_t size, bool* done);
    // Hands back a whole control response: in place, or put together from earlier reads in
    // control_carry_. False while the response is not complete.
    bool control_response(const uint8_t* data, size_t size, const uint8_t** response,
                          size_t* response_size);

    char url_[FWUPGRADE_URL_SIZE];
    transport_helper_t control_;
    transport_helper_t firmware_;
    zelvo_fwupgrade_custom_log_t* log_;
    zelvo_fwupgrade_state_t previous_state_;
    // States the device has reported in the current firmware wait, one bit each.
    unsigned seen_states_;
    // The start of a control response split across reads; emptied at every request.
    uint8_t control_carry_[SCP_METADATA_RESPONSE_SIZE];
    size_t control_carry_size_;
};

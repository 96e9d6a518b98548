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
    // What one handled response means for the wait.
    enum step_t { STEP_GO_ON, STEP_DONE, STEP_FAILED };

    zelvo_fwupgrade_error_t receive_response(qem_response_t* out, uint32_t awaited_type);
    step_t handle_response(const uint8_t* response, size_t size, uint32_t awaited_type,
                           qem_response_t* out, zelvo_fwupgrade_error_t* result);
    step_t consume(const uint8_t* data, size_t size, uint32_t awaited_type, qem_response_t* out,
                   zelvo_fwupgrade_error_t* result);
    size_t carry_needed() const;
    void keep_rest(const uint8_t* data, size_t size);
    zelvo_fwupgrade_error_t upload_and_upgrade(size_t built, const void* image, size_t size,
                                               bool* send_failed);
    zelvo_fwupgrade_error_t exchange(size_t built, qem_response_t* out, uint32_t type,
                                     const char* function);

    char url_[FWUPGRADE_URL_SIZE];
    transport_helper_t connection_;
    zelvo_fwupgrade_custom_log_t* log_;
    // Bytes of the stream not handled yet: the start of a response split across two reads, or
    // responses that came in the same read after the awaited one. Emptied whenever the
    // connection is opened.
    static const size_t kCarryCapacity = 4096;
    uint8_t carry_[kCarryCapacity];
    size_t carry_size_;
    // Progress of the current wait: states reported (one bit each), the highest progress
    // number (-1: none yet), and whether the last handled read moved either on.
    unsigned seen_states_;
    int64_t top_progress_;
    bool advanced_;
};

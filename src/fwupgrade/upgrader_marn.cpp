// marn upgrader: SCP requests on the control channel, the image and the device's state codes
// on the firmware channel. Single-threaded: the caller's thread runs every exchange, the
// state receiver and the log sink.
#include "fwupgrade/upgrader_marn.h"

#include <string.h>

#include "sif/sif.h"

namespace {

const char kSource[] = "upgrader_marn";
// A control request gets 3 s for its answer. The wait slice below, 50 ms, is how long one
// transport_wait may block before the receive loop looks at its time limits again.
const unsigned long long kResponseTimeoutUs = 3000000ull;
const unsigned long kWaitSliceUs = 50000ul;

// Maps the value of an SCP state response. This numbering is not that of the firmware channel: 3
// means completed here but STATE_3 there, where completion is 7. The 6 that scp_parse puts in for
// large values ends as UNKNOWN, as do 0 and 5.
zelvo_fwupgrade_state_t state_from_scp(uint32_t value) {
    switch (value) {
        case 1:
            return ZELVO_FWUPGRADE_STATE_1;
        case 2:
            return ZELVO_FWUPGRADE_STATE_3;
        case 3:
            return ZELVO_FWUPGRADE_STATE_COMPLETED;
        case 4:
            return ZELVO_FWUPGRADE_STATE_0;
        default:
            return ZELVO_FWUPGRADE_STATE_UNKNOWN;
    }
}

zelvo_fwupgrade_state_t state_from_firmware_code(uint8_t code) {
    switch (code) {
        case 3:
            return ZELVO_FWUPGRADE_STATE_3;
        case 4:
            return ZELVO_FWUPGRADE_STATE_4;
        case 7:
            return ZELVO_FWUPGRADE_STATE_COMPLETED;
        case 10:
            return ZELVO_FWUPGRADE_STATE_6;
        default:
            return ZELVO_FWUPGRADE_STATE_UNKNOWN;  // 5, 6, 8, 9 and unknown codes
    }
}

// Finds the kind of answer to expect by comparing the builder's address. A new builder needs a
// line here, or its answer would be awaited as STATUS.
uint32_t scp_kind_of_command(size_t (*build)(void*, size_t)) {
    if (build == scp_state) return SCP_KIND_STATE;
    if (build == scp_metadata) return SCP_KIND_METADATA;
    if (build == scp_version) return SCP_KIND_VERSION;
    return SCP_KIND_STATUS;
}

}  // namespace

// A macro, so that __LINE__ gives the line of the call; it uses log_ and thus works only inside
// member functions.
#define MARN_LOG(error, function) fwupgrade_log_error(log_, kSource, __LINE__, (error), (function))

zelvo_fwupgrade_error_t upgrader_marn_t::initialize(const char* url,
                                                    zelvo_fwupgrade_custom_log_t* log) {
    if (url == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    log_ = log;
    previous_state_ = ZELVO_FWUPGRADE_STATE_UNKNOWN;
    seen_states_ = 0;
    control_carry_size_ = 0;
    if (strnlen(url, FWUPGRADE_URL_SIZE) >= FWUPGRADE_URL_SIZE) {
        MARN_LOG(ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER, "initialize");
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    strcpy(url_, url);
    zelvo_fwupgrade_error_t result =
        transport_helper_initialize(&control_, url_, FWUPGRADE_TRANSPORT_MODE_SCP, log_);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) MARN_LOG(result, "initialize");
    return result;
}

zelvo_fwupgrade_error_t upgrader_marn_t::terminate() {
    // The firmware channel is open only inside an upgrade, which always closes it.
    zelvo_fwupgrade_error_t result = transport_helper_terminate(&control_);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) MARN_LOG(result, "terminate");
    return result;
}

zelvo_fwupgrade_error_t upgrader_marn_t::get_version(int*) {
    return ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED;
}

zelvo_fwupgrade_error_t upgrader_marn_t::factory_reset() {
    return ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED;
}

zelvo_fwupgrade_error_t upgrader_marn_t::exchange(size_t (*build)(void*, size_t), scp_result_t* out,
                                                  const char* function) {
    control_.command_length = build(control_.command, control_.command_capacity);
    if (control_.command_length == 0) {
        MARN_LOG(ZELVO_FWUPGRADE_ERROR_INTERNAL, function);
        return ZELVO_FWUPGRADE_ERROR_INTERNAL;
    }
    zelvo_fwupgrade_error_t result =
        transport_helper_send(&control_, control_.command, control_.command_length);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) return result;
    out->kind = scp_kind_of_command(build);
    control_carry_size_ = 0;  // a part left by an earlier request that timed out is stale
    return receive_response(MARN_FWUPGRADE_CONTEXT_CONTROL, out, kResponseTimeoutUs);
}

zelvo_fwupgrade_error_t upgrader_marn_t::get_state(zelvo_fwupgrade_state_t* state) {
    scp_result_t response;
    zelvo_fwupgrade_error_t result = exchange(scp_state, &response, "get_state");
    // The caller's state is written only on success.
    if (result == ZELVO_FWUPGRADE_ERROR_NO_ERROR) *state = state_from_scp(response.value);
    return result;
}

zelvo_fwupgrade_error_t upgrader_marn_t::get_metadata(zelvo_fwupgrade_metadata_t* metadata) {
    scp_result_t response;
    zelvo_fwupgrade_error_t result = exchange(scp_metadata, &response, "get_metadata");
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
        MARN_LOG(result, "get_metadata");
        return result;
    }
    // The SCP metadata text has no key for the generation that the parser knows, so it is a
    // constant. The two texts below are empty when the device did not send their keys.
    strcpy(metadata->generation, "KV5");
    strcpy(metadata->platform_type, response.platform_type);  // both < 512 by parse
    strcpy(metadata->firmware_version, response.server_version);
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

// The device reports each state in an 8-byte record: a sequence word, the state code, three
// spare bytes. Records that arrive in one read are handled one after the other, so that a
// completed upgrade is seen even when the device's next report came with it; a read of 5 to
// 7 bytes is a single record. Nothing after the completing record is looked at.
bool upgrader_marn_t::firmware_state_step(const uint8_t* data, size_t size, bool* done) {
    const size_t kRecordSize = 8;
    bool advanced = false;
    for (size_t offset = 0; size - offset >= 5 && !*done; offset += kRecordSize) {
        zelvo_fwupgrade_state_t state = state_from_firmware_code(data[offset + 4]);
        if (state != previous_state_) {
            if (firmware_.receiver != nullptr)
                firmware_.receiver(state, -1, firmware_.receiver_user_data);
            previous_state_ = state;
        }
        const unsigned bit = 1u << unsigned(state);
        if ((seen_states_ & bit) == 0) {
            seen_states_ |= bit;
            advanced = true;
        }
        if (state == ZELVO_FWUPGRADE_STATE_COMPLETED) *done = true;
        if (size - offset < kRecordSize) break;
    }
    return advanced;
}

bool upgrader_marn_t::control_response(const uint8_t* data, size_t size, const uint8_t** response,
                                       size_t* response_size) {
    if (control_carry_size_ == 0) {
        size_t need = scp_response_size(data, size);
        if (need != 0 && size >= need) {
            // Whole in this read; what follows it in the read is not looked at.
            *response = data;
            *response_size = size;
            return true;
        }
    }
    // The header first, then the rest of the response it announces; bytes past the response
    // are dropped with the read, as they are for a response that came whole.
    size_t offset = 0;
    while (offset < size) {
        size_t need = scp_response_size(control_carry_, control_carry_size_);
        if (need == 0) need = SCP_HEADER_SIZE;
        if (control_carry_size_ >= need) break;
        size_t take = need - control_carry_size_;
        if (take > size - offset) take = size - offset;
        memcpy(control_carry_ + control_carry_size_, data + offset, take);
        control_carry_size_ += take;
        offset += take;
    }
    size_t need = scp_response_size(control_carry_, control_carry_size_);
    if (need == 0 || control_carry_size_ < need) return false;
    *response = control_carry_;
    *response_size = control_carry_size_;
    control_carry_size_ = 0;
    return true;
}

// Only progress keeps a wait alive past the idle limit: the awaited response ends it, and on
// the firmware channel a record with a state not reported before in the wait restarts the
// limit. A device that repeats a state or sends stray bytes is given up after the limit.
zelvo_fwupgrade_error_t upgrader_marn_t::receive_response(marn_fwupgrade_context_type_t channel,
                                                          scp_result_t* out,
                                                          unsigned long long timeout_us) {
    alignas(16) unsigned char clock_memory[SIF_CONTEXT_BLOCK_SIZE];
    sif_ctx* clock = sif_context_create(0, 0, 0, clock_memory, sizeof(clock_memory));
    if (clock == nullptr) {
        MARN_LOG(ZELVO_FWUPGRADE_ERROR_INTERNAL, "receive_response");
        return ZELVO_FWUPGRADE_ERROR_INTERNAL;
    }
    const zelvo_fwupgrade_host_transport_t* host = fwupgrade_host_transport();
    transport_helper_t* helper = channel == MARN_FWUPGRADE_CONTEXT_CONTROL ? &control_ : &firmware_;
    int64_t now = sif_get_timestamp_us();
    int64_t deadline = timeout_us > 0 ? now + int64_t(timeout_us) : 0;
    int64_t last_progress = now;
    seen_states_ = 0;
    zelvo_fwupgrade_error_t result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
    for (;;) {
        now = sif_get_timestamp_us();
        if ((deadline != 0 && now >= deadline) ||
            uint64_t(now - last_progress) >= fwupgrade_idle_timeout_us) {
            result = ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE;
            break;
        }
        if (helper->transport == nullptr) {
            result = ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
            break;
        }
        zelvo_fwupgrade_transport_t* handles[1] = {helper->transport};
        int rc = host->transport_wait(handles, 1, kWaitSliceUs, nullptr);
        if (rc != 0 && rc != 2) {
            result = fwupgrade_error_from_transport_error(rc);
            break;
        }
        size_t size = 0;
        void* data = nullptr;
        rc = host->transport_receive(helper->transport, &size, &data, nullptr);
        if (rc != 0 && rc != 2) {
            result = fwupgrade_error_from_transport_error(rc);
            break;
        }
        if (size == 0 || data == nullptr) continue;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        if (channel == MARN_FWUPGRADE_CONTEXT_FIRMWARE) {
            bool done = false;
            if (firmware_state_step(bytes, size, &done)) last_progress = sif_get_timestamp_us();
            if (done) break;
            continue;
        }
        const uint8_t* response = nullptr;
        size_t response_size = 0;
        if (!control_response(bytes, size, &response, &response_size)) continue;
        uint32_t awaited = out->kind;
        int code = scp_parse(response, response_size, out);
        if (code == 3) continue;  // not an SCP response of our version: skip it
        if (code != 0) {
            result = ZELVO_FWUPGRADE_ERROR_PARSE_RESPONSE;
            MARN_LOG(result, "handle_scp_response");
            break;
        }
        // A late answer to an earlier request that timed out is not the answer we wait for.
        if (out->kind != awaited) {
            out->kind = awaited;
            continue;
        }
        break;
    }
    sif_context_destroy(clock);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) MARN_LOG(result, "receive_response");
    return result;
}

zelvo_fwupgrade_error_t upgrader_marn_t::upgrade_firmware(
    const void* image, size_t size, fwupgrade_custom_state_receiver_t* receiver) {
    // Forgets the last state of an earlier upgrade, so that the same state is reported again in
    // this one.
    previous_state_ = ZELVO_FWUPGRADE_STATE_UNKNOWN;
    zelvo_fwupgrade_error_t result =
        transport_helper_initialize(&firmware_, url_, FWUPGRADE_TRANSPORT_MODE_FIRMWARE, log_);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
        MARN_LOG(result, "upgrade_firmware");
        return result;
    }
    // Set only after the connection stands, so a failed connect makes no receiver call. The
    // receiver runs on this thread, inside the upgrade call.
    firmware_.receiver = receiver != nullptr ? receiver->receiver : nullptr;
    firmware_.receiver_user_data = receiver != nullptr ? receiver->user_data : nullptr;
    if (firmware_.receiver != nullptr) {
        firmware_.receiver(ZELVO_FWUPGRADE_STATE_UPLOADING, -1, firmware_.receiver_user_data);
        // The receiver has now seen the upload state; the device's first report differs from it.
        previous_state_ = ZELVO_FWUPGRADE_STATE_UPLOADING;
    }
    result = transport_helper_send(&firmware_, image, size);
    if (result == ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
        // Closes the sending direction after the image; the receiving direction is still needed,
        // as the device's state records are read next.
        if (fwupgrade_host_transport()->transport_disconnect_send(firmware_.transport) != 0) {
            transport_helper_terminate(&firmware_);
            firmware_.receiver = nullptr;
            firmware_.receiver_user_data = nullptr;
            MARN_LOG(ZELVO_FWUPGRADE_ERROR_INTERNAL, "upgrade_firmware");
            return ZELVO_FWUPGRADE_ERROR_INTERNAL;
        }
        result = receive_response(MARN_FWUPGRADE_CONTEXT_FIRMWARE, nullptr, 0);
    }
    // The return value is left aside so that the outcome of the upgrade counts: a completed
    // upgrade stays a success even if closing fails. The receiver pointers are cleared because
    // they belong to the caller and are used only during this call.
    transport_helper_terminate(&firmware_);
    firmware_.receiver = nullptr;
    firmware_.receiver_user_data = nullptr;
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) MARN_LOG(result, "upgrade_firmware");
    return result;
}

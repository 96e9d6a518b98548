// velk upgrader: QEM commands and responses on one firmware-mode connection. State responses
// that the device interleaves during an upload or upgrade go to the caller's state receiver,
// on the caller's thread.
#include "fwupgrade/upgrader_velk.h"

#include <stdint.h>
#include <string.h>

#include "sif/sif.h"

namespace {

const char kSource[] = "upgrader_velk";
// Upper bound of one transport_wait call, so that the receive loop comes back regularly to check
// the idle limit.
const unsigned long kWaitSliceUs = 1000000ul;

// Called only with a non-zero code: 0 is success in qem_parse_response and would come out of the
// default branch as an internal error.
zelvo_fwupgrade_error_t error_from_parse_code(int code) {
    switch (code) {
        case 2:
            return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
        case 4:
            return ZELVO_FWUPGRADE_ERROR_OPERATION_FAILED;
        case 5:
            return ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED;
        default:
            return ZELVO_FWUPGRADE_ERROR_INTERNAL;  // 1, 3 and anything else
    }
}

// A value outside 0 to 3 becomes UNKNOWN rather than an error, so get_state still succeeds and the
// receiver is still called.
zelvo_fwupgrade_state_t state_from_system_state(uint32_t system_state) {
    switch (system_state) {
        case 0:
            return ZELVO_FWUPGRADE_STATE_0;
        case 1:
            return ZELVO_FWUPGRADE_STATE_3;
        case 2:
            return ZELVO_FWUPGRADE_STATE_UPLOADING;
        case 3:
            return ZELVO_FWUPGRADE_STATE_COMPLETED;
        default:
            return ZELVO_FWUPGRADE_STATE_UNKNOWN;
    }
}

// The destination must have room for QEM_TEXT_SIZE bytes. The source need not be terminated within
// that size: it is then cut to QEM_TEXT_SIZE - 1 characters and the terminator is added here.
void copy_text(char* to, const char* from) {
    size_t n = strnlen(from, QEM_TEXT_SIZE - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

// A macro so that __LINE__ is the line of the failing call; it reads log_ and therefore works only
// inside member functions.
#define VELK_LOG(error, function) fwupgrade_log_error(log_, kSource, __LINE__, (error), (function))

zelvo_fwupgrade_error_t upgrader_velk_t::initialize(const char* url,
                                                    zelvo_fwupgrade_custom_log_t* log) {
    if (url == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    log_ = log;
    if (strnlen(url, FWUPGRADE_URL_SIZE) >= FWUPGRADE_URL_SIZE) {
        VELK_LOG(ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER, "initialize");
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    strcpy(url_, url);
    carry_size_ = 0;
    seen_states_ = 0;
    top_progress_ = -1;
    advanced_ = false;
    zelvo_fwupgrade_error_t result =
        transport_helper_initialize(&connection_, url_, FWUPGRADE_TRANSPORT_MODE_FIRMWARE, log_);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(result, "initialize");
    return result;
}

// Leaves the carried bytes alone; both places that open a connection reset carry_size_ themselves.
zelvo_fwupgrade_error_t upgrader_velk_t::terminate() {
    zelvo_fwupgrade_error_t result = transport_helper_terminate(&connection_);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(result, "terminate");
    return result;
}

namespace {

uint32_t le32_at(const uint8_t* p) {
    // Each byte is widened before its shift, since a plain uint8_t would be promoted to signed int
    // and a top byte of 0x80 or more would not fit after << 24. The bytes 0, 16, 0, 0 give 4096.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// How many bytes the response that begins with this header occupies on the wire: a failure
// (non-zero status) is the header alone, a success the size of its type. A header of unknown
// type counts as the header alone; its parse reports the type.
size_t frame_size(const uint8_t* header) {
    // The type is read at offset 8 and the status at offset 12, so callers must hold a full header
    // before asking.
    if (le32_at(header + 12) != 0) return QEM_HEADER_SIZE;
    size_t size = get_qem_response_size(le32_at(header + 8));
    return size == 0 ? QEM_HEADER_SIZE : size;
}

}  // namespace

// The size the carried bytes must reach before they can be handled: the header first, then
// the whole response.
size_t upgrader_velk_t::carry_needed() const {
    return carry_size_ < QEM_HEADER_SIZE ? QEM_HEADER_SIZE : frame_size(carry_);
}

upgrader_velk_t::step_t upgrader_velk_t::handle_response(const uint8_t* response, size_t size,
                                                         uint32_t awaited_type, qem_response_t* out,
                                                         zelvo_fwupgrade_error_t* result) {
    qem_response_t parsed;
    int code = qem_parse_response(response, size, &parsed);
    if (code != 0) {
        *result = error_from_parse_code(code);
        VELK_LOG(*result, "receive_response");
        return STEP_FAILED;
    }
    if (parsed.type == awaited_type) {
        *out = parsed;
        *result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
        return STEP_DONE;
    }
    if (parsed.type == QEM_COMMAND_STATE) {
        const zelvo_fwupgrade_state_t state = state_from_system_state(parsed.system_state);
        const unsigned bit = 1u << unsigned(state);
        if ((seen_states_ & bit) == 0 || int64_t(parsed.progress) > top_progress_) {
            seen_states_ |= bit;
            if (int64_t(parsed.progress) > top_progress_) top_progress_ = parsed.progress;
            advanced_ = true;
        }
        if (connection_.receiver != nullptr) {
            connection_.receiver(state, int(parsed.progress), connection_.receiver_user_data);
        }
    }
    return STEP_GO_ON;
}

// Keeps what follows the handled responses of a read for the next one. A tail that cannot be
// the start of a response (wrong version or direction word, unknown type) is noise and is
// dropped, as is a rest too large to keep.
void upgrader_velk_t::keep_rest(const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (size < QEM_HEADER_SIZE) {
        const uint8_t expected[12] = {1, 0, 0, 0, 1, 0, 0, 0};
        // Compares as much as has arrived, up to the first two words. A rest of 1, 0, 0, 0, 1 is
        // kept as a possible start, while 1, 0, 0, 0, 2 is dropped.
        if (memcmp(data, expected, size < 8 ? size : 8) != 0) return;
        // The type word is complete only from byte 12 on; a shorter rest is kept without judging
        // its type.
        if (size >= 12 &&
            get_qem_response_size(uint32_t(data[8]) | uint32_t(data[9]) << 8 |
                                  uint32_t(data[10]) << 16 | uint32_t(data[11]) << 24) == 0) {
            return;
        }
    }
    // Subtracting on the right avoids a sum that could wrap. The carry is empty at each call from
    // consume, so a rest of 4096 bytes is kept and one of 4097 is dropped whole, never cut in the
    // middle of a response.
    if (size > kCarryCapacity - carry_size_) return;
    memcpy(carry_ + carry_size_, data, size);
    carry_size_ += size;
}

// Handles the responses of one read in order: first the one begun in an earlier read, then
// every whole response in place; what is left is kept for the next read.
upgrader_velk_t::step_t upgrader_velk_t::consume(const uint8_t* data, size_t size,
                                                 uint32_t awaited_type, qem_response_t* out,
                                                 zelvo_fwupgrade_error_t* result) {
    size_t offset = 0;
    // Runs once to complete the header and again for the body, because carry_needed grows when the
    // header is whole. Supposing a 16-byte header and a 40-byte response with 10 bytes carried,
    // the first round takes 6 bytes and the second 24.
    while (carry_size_ > 0 && offset < size) {
        size_t need = carry_needed();
        // Cannot wrap: after STEP_GO_ON the carry holds less than one response, and
        // receive_response empties any fuller carry before it calls consume.
        size_t take = need - carry_size_;
        if (take > size - offset) take = size - offset;
        memcpy(carry_ + carry_size_, data + offset, take);
        carry_size_ += take;
        offset += take;
        if (carry_size_ < carry_needed()) continue;
        size_t whole = carry_size_;
        // Only the count is reset; the bytes in carry_ stay readable for handle_response. It must
        // happen before keep_rest, which appends at carry_size_.
        carry_size_ = 0;
        step_t step = handle_response(carry_, whole, awaited_type, out, result);
        if (step != STEP_GO_ON) {
            // The remainder is kept only after the awaited response; on failure the rest of this
            // read is dropped.
            if (step == STEP_DONE) keep_rest(data + offset, size - offset);
            return step;
        }
    }
    if (carry_size_ > 0) return STEP_GO_ON;  // the read ended inside the carried response
    while (size - offset >= QEM_HEADER_SIZE) {
        const uint8_t* p = data + offset;
        size_t whole = frame_size(p);
        // An incomplete response is not consumed, so keep_rest below stores it from its first
        // byte.
        if (size - offset < whole) break;
        step_t step = handle_response(p, whole, awaited_type, out, result);
        // Advanced before the step is examined, so that a kept rest starts after the response just
        // handled.
        offset += whole;
        if (step != STEP_GO_ON) {
            if (step == STEP_DONE) keep_rest(data + offset, size - offset);
            return step;
        }
    }
    keep_rest(data + offset, size - offset);
    return STEP_GO_ON;
}

// Only progress keeps the wait alive past the idle limit: the awaited response ends it, and a
// state response with a state or a progress number not reported before in the wait restarts
// the limit. Repeated reports and stray or dribbled bytes do not.
zelvo_fwupgrade_error_t upgrader_velk_t::receive_response(qem_response_t* out,
                                                          uint32_t awaited_type) {
    const zelvo_fwupgrade_host_transport_t* host = fwupgrade_host_transport();
    zelvo_fwupgrade_error_t result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
    seen_states_ = 0;
    top_progress_ = -1;
    advanced_ = false;
    // Responses that arrived with an earlier one come first.
    if (carry_size_ > 0) {
        uint8_t earlier[kCarryCapacity];
        size_t n = carry_size_;
        memcpy(earlier, carry_, n);
        carry_size_ = 0;
        if (consume(earlier, n, awaited_type, out, &result) != STEP_GO_ON) return result;
    }
    int64_t last_progress = sif_get_timestamp_us();
    for (;;) {
        if (connection_.transport == nullptr) {
            VELK_LOG(ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED, "receive_response");
            return ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED;
        }
        // The protocol has no deadline; a device silent for the idle limit has gone away.
        if (uint64_t(sif_get_timestamp_us() - last_progress) >= fwupgrade_idle_timeout_us) {
            VELK_LOG(ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE, "receive_response");
            return ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE;
        }
        zelvo_fwupgrade_transport_t* handles[1] = {connection_.transport};
        unsigned long slice = kWaitSliceUs;
        if (fwupgrade_idle_timeout_us < slice) slice = (unsigned long)fwupgrade_idle_timeout_us;
        int rc = host->transport_wait(handles, 1, slice, nullptr);
        if (rc == 2) continue;
        if (rc != 0) {
            zelvo_fwupgrade_error_t error = fwupgrade_error_from_transport_error(rc);
            VELK_LOG(error, "receive_response");
            return error;
        }
        size_t size = 0;
        void* data = nullptr;
        rc = host->transport_receive(connection_.transport, &size, &data, nullptr);
        if (rc != 0 && rc != 2) {
            zelvo_fwupgrade_error_t error = fwupgrade_error_from_transport_error(rc);
            VELK_LOG(error, "receive_response");
            return error;
        }
        if (size == 0 || data == nullptr) continue;
        advanced_ = false;
        if (consume(static_cast<const uint8_t*>(data), size, awaited_type, out, &result) !=
            STEP_GO_ON) {
            return result;
        }
        if (advanced_) last_progress = sif_get_timestamp_us();
    }
}

// The command is already in connection_.command when this runs, as the callers invoke the builder
// in the argument list; built is its length, and 0 means it could not be built. A send error is
// returned without a log line from here.
zelvo_fwupgrade_error_t upgrader_velk_t::exchange(size_t built, qem_response_t* out, uint32_t type,
                                                  const char* function) {
    connection_.command_length = built;
    if (built == 0) {
        VELK_LOG(ZELVO_FWUPGRADE_ERROR_INTERNAL, function);
        return ZELVO_FWUPGRADE_ERROR_INTERNAL;
    }
    zelvo_fwupgrade_error_t result =
        transport_helper_send(&connection_, connection_.command, built);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) return result;
    return receive_response(out, type);
}

zelvo_fwupgrade_error_t upgrader_velk_t::get_version(int* version) {
    qem_response_t response;
    zelvo_fwupgrade_error_t result =
        exchange(qem_version_command(connection_.command, connection_.command_capacity), &response,
                 QEM_COMMAND_VERSION, "get_version");
    // On failure the caller's value stays untouched.
    if (result == ZELVO_FWUPGRADE_ERROR_NO_ERROR) *version = int(response.version);
    return result;
}

zelvo_fwupgrade_error_t upgrader_velk_t::get_state(zelvo_fwupgrade_state_t* state) {
    qem_response_t response;
    zelvo_fwupgrade_error_t result =
        exchange(qem_state_command(connection_.command, connection_.command_capacity), &response,
                 QEM_COMMAND_STATE, "get_state");
    if (result == ZELVO_FWUPGRADE_ERROR_NO_ERROR)
        *state = state_from_system_state(response.system_state);
    return result;
}

zelvo_fwupgrade_error_t upgrader_velk_t::get_metadata(zelvo_fwupgrade_metadata_t* metadata) {
    qem_response_t response;
    zelvo_fwupgrade_error_t result =
        exchange(qem_metadata_command(connection_.command, connection_.command_capacity), &response,
                 QEM_COMMAND_METADATA, "get_metadata");
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
        VELK_LOG(result, "get_metadata");
        return result;
    }
    // Copied only after success, so a failed call leaves the caller's metadata as it was.
    copy_text(metadata->generation, response.generation);
    copy_text(metadata->platform_type, response.platform_type);
    copy_text(metadata->firmware_version, response.firmware_version);
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

zelvo_fwupgrade_error_t upgrader_velk_t::factory_reset() {
    qem_response_t response;
    zelvo_fwupgrade_error_t result =
        exchange(qem_factory_reset_command(connection_.command, connection_.command_capacity),
                 &response, QEM_COMMAND_FACTORY_RESET, "factory_reset");
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(result, "factory_reset");
    return result;
}

// A failed send is returned without an error line (*send_failed set).
zelvo_fwupgrade_error_t upgrader_velk_t::upload_and_upgrade(size_t built, const void* image,
                                                            size_t size, bool* send_failed) {
    *send_failed = true;
    // The upload command and the raw image go out back to back; the device's answer is read only
    // after both.
    zelvo_fwupgrade_error_t result =
        transport_helper_send(&connection_, connection_.command, built);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) return result;
    result = transport_helper_send(&connection_, image, size);
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) return result;
    *send_failed = false;
    qem_response_t response;
    // State responses that arrive during this wait reach the receiver through handle_response, as
    // they do in the upgrade exchange below.
    result = receive_response(&response, QEM_COMMAND_UPLOAD);
    if (result == ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
        // Reuses the command buffer of the upload command, which has been sent and answered by
        // now.
        result = exchange(qem_upgrade_command(connection_.command, connection_.command_capacity),
                          &response, QEM_COMMAND_UPGRADE, "upgrade_firmware");
        // Closes the connection whether or not the upgrade exchange succeeded, but not after a
        // failed upload. A close error is only logged, so the result stays that of the exchange.
        zelvo_fwupgrade_error_t closed = transport_helper_terminate(&connection_);
        if (closed != ZELVO_FWUPGRADE_ERROR_NO_ERROR) VELK_LOG(closed, "upgrade_firmware");
    }
    return result;
}

zelvo_fwupgrade_error_t upgrader_velk_t::upgrade_firmware(
    const void* image, size_t size, fwupgrade_custom_state_receiver_t* receiver) {
    // The upload command carries the size in 32 bits; a larger image cannot be announced.
    if (size > UINT32_MAX) {
        VELK_LOG(ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER, "upgrade_firmware");
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    zelvo_fwupgrade_error_t result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
    // Null after an earlier upgrade closed the connection; an open one is used as it is, with its
    // carried bytes.
    if (connection_.transport == nullptr) {
        // Bytes left from the closed connection must not be parsed as the start of the new stream.
        carry_size_ = 0;
        result = transport_helper_initialize(&connection_, url_, FWUPGRADE_TRANSPORT_MODE_FIRMWARE,
                                             log_);
        if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR) {
            VELK_LOG(result, "upgrade_firmware");
            return result;
        }
    }
    // Built before the receiver is set, so the early return below has nothing to undo.
    size_t built =
        qem_upload_command(connection_.command, connection_.command_capacity, uint32_t(size));
    if (built == 0) {
        VELK_LOG(ZELVO_FWUPGRADE_ERROR_INTERNAL, "upgrade_firmware");
        return ZELVO_FWUPGRADE_ERROR_INTERNAL;
    }
    // The receiver is the caller's only for this call: a later exchange must never reach it.
    connection_.receiver = receiver != nullptr ? receiver->receiver : nullptr;
    connection_.receiver_user_data = receiver != nullptr ? receiver->user_data : nullptr;
    bool send_failed = false;
    result = upload_and_upgrade(built, image, size, &send_failed);
    // Reached on success and failure alike, as every outcome of upload_and_upgrade returns through
    // here.
    connection_.receiver = nullptr;
    connection_.receiver_user_data = nullptr;
    // send_failed covers only the upload command and the image; a failed send of the upgrade
    // command is logged here.
    if (result != ZELVO_FWUPGRADE_ERROR_NO_ERROR && !send_failed)
        VELK_LOG(result, "upgrade_firmware");
    return result;
}

// Fuzz target of the frame parser and reader: the input is cut into chunks (sizes from
// the input itself) and fed to one context, draining every buffered frame after each
// chunk; every bound of the receive buffer and of the reader must hold.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "prp/prp.h"

namespace {

// Touches what the record points at so that a bad pointer shows under the sanitizers.
size_t touch(const prp_message_t& m) {
    size_t sum = m.transaction_id + m.kind;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    if (m.kind == PRP_MESSAGE_STREAM && m.body.stream.stream == PRP_STREAM_CUSTOM) {
        data = m.body.stream.sample.custom.data;
        size = m.body.stream.sample.custom.size;
    } else if (m.kind == PRP_MESSAGE_STREAM &&
               m.body.stream.stream == PRP_STREAM_IMAGE_COLLECTION) {
        data = m.body.stream.sample.image_collection.data;
        size = m.body.stream.sample.image_collection.size;
    } else if (m.kind == PRP_MESSAGE_COMMAND_RESPONSE &&
               m.body.command_response.command == PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE) {
        const auto& d = m.body.command_response.response.diagnostic_images;
        if (d.count > PRP_DIAGNOSTIC_IMAGES_MAX) abort();
        for (uint32_t i = 0; i < d.count; ++i) {
            sum += strlen(d.images[i].name);
            for (uint64_t k = 0; k < d.images[i].size; ++k) sum += d.images[i].data[k];
        }
    } else if (m.kind == PRP_MESSAGE_COMMAND_RESPONSE &&
               m.body.command_response.command == PRP_REQUEST_CONNECT) {
        const auto& c = m.body.command_response.response.connect;
        sum += strlen(c.text);
        for (const auto& s : c.device_info) sum += strlen(s);
    }
    for (uint64_t k = 0; k < size; ++k) sum += data[k];
    return sum;
}

// Odd first byte: the rest is a list of {2-byte length, flatbuffer} records that get
// correct frame headers, so that the fuzzer reaches the verifier and the reader quickly.
std::vector<uint8_t> framed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
        pos += 2;
        if (n > size - pos) n = size - pos;
        const uint32_t n32 = static_cast<uint32_t>(n);
        const uint32_t words[3] = {PRP_FRAME_MAGIC, n32, n32 ^ PRP_FRAME_MAGIC};
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
        out.insert(out.end(), data + pos, data + pos + n);
        pos += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const size_t chunk = static_cast<size_t>(data[1]) + 1;
    std::vector<uint8_t> bytes =
        (mode & 1) ? framed(data + 2, size - 2) : std::vector<uint8_t>(data + 2, data + size);

    alignas(alignof(max_align_t)) static unsigned char storage[PRP_CONTEXT_STORAGE_SIZE];
    static prp_message_t message;
    prp_t* ctx = nullptr;
    if (prp_create(&ctx, storage, sizeof storage, nullptr, nullptr) != PRP_ERROR_NO_ERROR) abort();
    volatile size_t sink = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
        const size_t n = bytes.size() - pos < chunk ? bytes.size() - pos : chunk;
        prp_error_t e = prp_deserialize(ctx, bytes.data() + pos, n, &message);
        while (e == PRP_ERROR_NO_ERROR) {
            sink = sink + touch(message);
            e = prp_deserialize(ctx, nullptr, 0, &message);
        }
        // An oversized frame is reported and skipped as its bytes arrive.
        if (e != PRP_ERROR_NEED_MORE_DATA && e != PRP_ERROR_INVALID_DATA &&
            e != PRP_ERROR_FRAME_TOO_LARGE) {
            abort();
        }
    }
    prp_destroy(ctx);
    return 0;
}

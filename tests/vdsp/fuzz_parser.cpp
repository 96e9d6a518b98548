// Fuzz target of the streaming parser: the input is cut into pieces (sizes taken from the
// input itself) and fed to one context; every bound of the receive buffer must hold.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_parser.h"

namespace {

void Handle(const vdsp_message_t* message, void* user_data) {
    // Touch what the reader produced so that a bad pointer shows under the sanitizers.
    volatile uint32_t sink = message->message_id ^ message->type;
    (void)sink;
    ++*static_cast<size_t*>(user_data);
}

}  // namespace

// Odd first byte: the rest is a list of {2-byte length, flatbuffer} records that get correct
// frame headers, so that the fuzzer reaches the verifier and the reader quickly.
static std::vector<uint8_t> Framed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
        pos += 2;
        if (n > size - pos) n = size - pos;
        const uint32_t n32 = static_cast<uint32_t>(n);
        const uint32_t words[3] = {VDSP_FRAME_MAGIC, n32, n32 ^ VDSP_FRAME_MAGIC};
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
        out.insert(out.end(), data + pos, data + pos + n);
        pos += n;
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    if (raw_size == 0) return 0;
    std::vector<uint8_t> framed;
    const uint8_t* data = raw + 1;
    size_t size = raw_size - 1;
    if (raw[0] & 1) {
        framed = Framed(data, size);
        data = framed.data();
        size = framed.size();
    }
    alignas(16) unsigned char storage[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    if (vdsp_context_create(&ctx, storage, sizeof(storage), nullptr, nullptr) !=
        VDSP_ERROR_NO_ERROR)
        abort();
    size_t delivered = 0;
    size_t pos = 0;
    while (pos < size) {
        // First byte of each step chooses the piece length (1 to 256).
        const size_t piece = static_cast<size_t>(data[pos]) + 1;
        ++pos;
        const size_t n = piece < size - pos ? piece : size - pos;
        if (n == 0) break;
        const vdsp_error_t e = vdsp_parse_message(ctx, data + pos, n, Handle, &delivered);
        if (e != VDSP_ERROR_NO_ERROR && e != VDSP_ERROR_NEED_MORE_DATA &&
            e != VDSP_ERROR_INVALID_DATA)
            abort();
        if (ctx->receive_fill > ctx->receive_capacity) abort();
        if (e == VDSP_ERROR_INVALID_DATA && ctx->receive_fill != 0) abort();
        pos += n;
    }
    // Also the whole input as one piece.
    if (size > 0) vdsp_parse_message(ctx, data, size, Handle, &delivered);
    vdsp_context_destroy(ctx);
    return 0;
}

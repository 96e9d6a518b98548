// Writes a seed corpus for the frame parser fuzz target: a frame of every record of the
// round-trip table, in both input layouts the target understands, so that the fuzzer
// starts from flatbuffers that reach every reader.
#include <stdio.h>

#include <fstream>

#include "prp_test_util.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 2;
    }
    using namespace prp_test_util;
    size_t i = 0;
    for (const Case& c : round_trip_cases()) {
        Context ctx;
        auto m = new_message();
        c.fill(*m);
        Bytes frame;
        if (serialize(ctx, *m, &frame) != PRP_ERROR_NO_ERROR) return 1;
        // Even first byte: raw bytes in chunks of (second byte + 1).
        Bytes raw = {0, 31};
        raw.insert(raw.end(), frame.begin(), frame.end());
        // Odd first byte: {2-byte length, flatbuffer} records that get their headers.
        const size_t n = frame.size() - PRP_FRAME_HEADER_SIZE;
        Bytes framed = {1, 255, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
        framed.insert(framed.end(), frame.begin() + PRP_FRAME_HEADER_SIZE, frame.end());
        for (const Bytes* seed : {&raw, &framed}) {
            const std::string path = std::string(argv[1]) + "/seed" + std::to_string(i++);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(seed->data()),
                       static_cast<std::streamsize>(seed->size()));
        }
    }
    return 0;
}

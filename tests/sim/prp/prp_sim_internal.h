// Pieces of the simulator's wire code that only the simulator itself uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "prp_sim.h"

namespace zelvo_sim_prp {

enum class FrameScan { kNeedMore, kFrame, kInvalid };

// Looks at the start of a receive buffer: a whole frame (its size in *frame_size), not
// enough bytes yet, or a header that is not a frame (bad magic, check word, or a flatbuffer
// announced larger than max_flatbuffer).
FrameScan scan_frame(const uint8_t* data, size_t size, size_t max_flatbuffer, size_t* frame_size);

// Command response whose member carries one byte vector: calibration retrieve (17) {0
// bytes} or custom command (2) {0 identifier, 1 bytes}. Bytes of any size, from the vector.
std::vector<uint8_t> write_command_response_bytes(uint32_t transaction_id, uint32_t status,
                                                  uint32_t command,
                                                  const std::vector<uint8_t>& bytes,
                                                  uint32_t identifier);
// Diagnostic-images answer with any number of images and names of any length.
std::vector<uint8_t> write_diagnostic_images_frame(uint32_t transaction_id, uint32_t status,
                                                   const std::vector<DiagnosticImage>& images);

}  // namespace zelvo_sim_prp

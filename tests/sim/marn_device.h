// Simulated marn device: answers SCP requests on its control channel and, on its firmware
// channel, takes an image until the host closes its sending side, then reports state codes.
// Encodes and decodes the wire with its own code. Used from one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

class marn_device_t {
public:
    static const int kControl = 0;
    static const int kFirmware = 1;

    // Behaviour.
    uint32_t state_value = 4;
    std::string metadata_text = "/hw/platformtype=ABC\n/fw/quorserverversion=2.4.1\n";
    int32_t status = 0;
    uint32_t version_word = 1;
    bool answer_control = true;
    bool stale_state_first = false;  // answers a metadata request with a state answer first
    std::vector<uint8_t> firmware_codes = {3, 3, 4, 7};
    bool short_chunk_first = false;  // a 3-byte chunk before the codes
    bool close_after_codes = false;  // drops the firmware channel after the codes
    bool byte_chunks = false;        // firmware reports handed out one byte at a time
    size_t split_control_at = 0;     // each control answer in two chunks, the first this long
    int pace_ms = 0;                 // a chunk no sooner than this after the previous one

    // Observed.
    std::vector<uint8_t> image;
    bool image_closed = false;
    std::vector<uint32_t> commands;

    // Peer side of the simulated host transport. connect returns a channel or -1.
    int connect(int mode);
    int send(int channel, const uint8_t* data, size_t size);
    int close_send(int channel);
    void disconnect(int channel);
    bool pop(int channel, std::vector<uint8_t>* chunk, bool* closed);

private:
    void answer(const uint8_t* request);
    std::deque<std::vector<uint8_t>> out_[2];
    bool closed_[2] = {false, false};
    std::vector<uint8_t> pending_;
    std::chrono::steady_clock::time_point next_pop_{};
};

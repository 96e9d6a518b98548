// Simulated velk device: one connection over which it decodes QEM commands (and the image
// that follows an upload command) and answers with its own encoder. Used from one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

class velk_device_t {
public:
    // Behaviour.
    uint32_t version = 2;
    uint32_t system_state = 0;
    std::string generation = "G7", platform_type = "velk-pt", firmware_version = "3.1.0";
    uint32_t status[6] = {0, 0, 0, 0, 0, 0};           // status word of each type's answer
    uint32_t answer_type_override = UINT32_MAX;        // answers with this type when set
    int silent_on_type = -1;                           // never answers this type (6: any)
    int close_on_type = -1;                            // drops the connection on this type (6: any)
    std::vector<uint32_t> upload_progress = {40, 60};  // state answers before the upload answer
    std::vector<uint32_t> upgrade_progress = {100};
    bool short_chunk_first = false;      // a 12-byte chunk before each answer
    bool state_before_answer = false;    // a state answer (state 1, progress 7) before each answer
    std::vector<uint32_t> state_chunks;  // state answers (state 1, this progress) before each
                                         // answer, each in a chunk of its own
    bool byte_chunks = false;            // everything handed out one byte at a time
    int pace_ms = 0;                     // a chunk no sooner than this after the previous one

    // Observed.
    std::vector<uint8_t> image;
    std::vector<uint32_t> commands;
    int connects = 0;

    int connect(int mode);
    int send(int channel, const uint8_t* data, size_t size);
    int close_send(int channel);
    void disconnect(int channel);
    bool pop(int channel, std::vector<uint8_t>* chunk, bool* closed);

private:
    void command(uint32_t type, uint32_t argument);
    void answer(uint32_t type);
    std::deque<std::vector<uint8_t>> out_;
    bool closed_ = false;
    std::vector<uint8_t> pending_;
    uint64_t image_left_ = 0;
    std::chrono::steady_clock::time_point next_pop_{};
};

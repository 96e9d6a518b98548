/*
 * Everything is queued: send and close_send put finished chunks on a per-channel queue, and pop
 * hands them out later. Control answers are built as soon as a whole request has arrived, while
 * firmware codes are queued only at close_send. connect empties the queue of the channel it
 * returns.
 */
#include "marn_device.h"

#include <string.h>

namespace {

// Little-endian write that grows the vector with zeros when needed: writing at 24 into a 24-byte
// answer makes it 28 bytes.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    if (v.size() < at + 4) v.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
    uint32_t x = 0;
    for (int i = 3; i >= 0; --i) x = (x << 8) | p[i];
    return x;
}

}  // namespace

int marn_device_t::connect(int mode) {
    if (mode == 6) {
        closed_[kControl] = false;
        out_[kControl].clear();
        return kControl;
    }
    if (mode == 4) {
        closed_[kFirmware] = false;
        out_[kFirmware].clear();
        image.clear();
        image_closed = false;
        return kFirmware;
    }
    return -1;
}

void marn_device_t::answer(const uint8_t* request) {
    uint32_t command = get32(request + 12);
    commands.push_back(command);
    // The command is already recorded, so a silent device still shows what it was asked.
    if (!answer_control) return;
    std::vector<uint8_t> r(24, 0);
    put32(r, 0, version_word);
    put32(r, 12, command);
    put32(r, 16, uint32_t(status));
    if (command == 4) {
        if (stale_state_first) {
            std::vector<uint8_t> stale(28, 0);
            put32(stale, 0, 1);
            put32(stale, 12, 2);
            put32(stale, 24, 3);
            out_[kControl].push_back(stale);
        }
        // The text field is always 512 bytes: shorter text is zero-padded, longer text is cut
        // without a terminating zero.
        r.resize(24 + 512, 0);
        memcpy(r.data() + 24, metadata_text.data(),
               metadata_text.size() < 512 ? metadata_text.size() : 512);
    } else {
        put32(r, 24, command == 2 ? state_value : 1);
    }
    // Splits only strictly inside the answer, so neither chunk is ever empty.
    if (split_control_at > 0 && split_control_at < r.size()) {
        out_[kControl].emplace_back(r.begin(), r.begin() + long(split_control_at));
        out_[kControl].emplace_back(r.begin() + long(split_control_at), r.end());
        return;
    }
    out_[kControl].push_back(r);
}

int marn_device_t::send(int channel, const uint8_t* data, size_t size) {
    if (channel == kFirmware) {
        image.insert(image.end(), data, data + size);
        return 0;
    }
    pending_.insert(pending_.end(), data, data + size);
    // Requests may arrive in pieces or joined: 30 bytes give one answer and leave 6 waiting for
    // the next send.
    while (pending_.size() >= 24) {
        answer(pending_.data());
        pending_.erase(pending_.begin(), pending_.begin() + 24);
    }
    return 0;
}

int marn_device_t::close_send(int channel) {
    if (channel != kFirmware) return 1;
    image_closed = true;
    if (short_chunk_first) out_[kFirmware].push_back({0xAA, 0xBB, 7});
    uint32_t n = 0;
    for (uint8_t code : firmware_codes) {
        std::vector<uint8_t> chunk(8, 0);
        put32(chunk, 0, n++);
        chunk[4] = code;
        out_[kFirmware].push_back(chunk);
    }
    // Queued codes still get delivered, because pop reports closed only once the queue is empty.
    if (close_after_codes) closed_[kFirmware] = true;
    return 0;
}

void marn_device_t::disconnect(int channel) {
    out_[channel].clear();
}

bool marn_device_t::pop(int channel, std::vector<uint8_t>* chunk, bool* closed) {
    *closed = false;
    if (!out_[channel].empty()) {
        if (pace_ms > 0) {
            auto now = std::chrono::steady_clock::now();
            // Too early looks like an empty queue on an open channel, so the caller has to poll
            // again.
            if (now < next_pop_) return false;
            next_pop_ = now + std::chrono::milliseconds(pace_ms);
        }
        std::vector<uint8_t>& front = out_[channel].front();
        // The last byte of a chunk takes the normal path below, which removes the emptied entry.
        if (byte_chunks && channel == kFirmware && front.size() > 1) {
            chunk->assign(1, front[0]);
            front.erase(front.begin());
            return true;
        }
        *chunk = front;
        out_[channel].pop_front();
        return true;
    }
    *closed = closed_[channel];
    return false;
}

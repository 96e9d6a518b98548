/*
 * Plays the device's end of a byte stream in memory: send cuts incoming bytes into 20-byte
 * commands and image data, command records each one, answer encodes the reply, and pop hands out
 * the queued chunks. All of it runs inside the caller's own calls. An upload with a non-empty
 * image is answered from send once the last image byte is in; connect clears the queue and
 * half-received input.
 */
#include "velk_device.h"

#include <string.h>

namespace {

// Little-endian, growing the vector with zeros when needed; answer relies on this to extend a
// 20-byte reply to 24 or 28 bytes.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    if (v.size() < at + 4) v.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void header(std::vector<uint8_t>& v, uint32_t type, uint32_t status) {
    put32(v, 0, 1);
    put32(v, 4, 1);
    put32(v, 8, type);
    put32(v, 12, status);
    put32(v, 16, 0);
}

void append_state(std::vector<uint8_t>& chunk, uint32_t state, uint32_t progress) {
    std::vector<uint8_t> r(28, 0);
    header(r, 1, 0);
    put32(r, 20, state);
    put32(r, 24, progress);
    chunk.insert(chunk.end(), r.begin(), r.end());
}

}  // namespace

int velk_device_t::connect(int mode) {
    if (mode != 4) return -1;
    ++connects;
    closed_ = false;
    out_.clear();
    pending_.clear();
    image_left_ = 0;
    return 0;
}

// The command is recorded before the close check, so one that drops the connection still shows in
// commands.
void velk_device_t::command(uint32_t type, uint32_t argument) {
    commands.push_back(type);
    if (close_on_type == 6 || close_on_type == int(type)) {
        closed_ = true;
        return;
    }
    if (type == 2) {
        image.clear();
        image_left_ = argument;
        if (image_left_ > 0) return;  // answers once the image is in
    }
    answer(type);
}

// Queues each of state_chunks alone, then one chunk holding the progress states and the answer: an
// upload with progress 40 and 60 gives 28 + 28 + 20 = 76 bytes.
void velk_device_t::answer(uint32_t type) {
    if (silent_on_type == 6 || silent_on_type == int(type)) return;
    for (uint32_t p : state_chunks) {
        std::vector<uint8_t> own;
        append_state(own, 1, p);
        out_.push_back(own);
    }
    std::vector<uint8_t> chunk;
    uint32_t answer_type = answer_type_override != UINT32_MAX ? answer_type_override : type;
    // Status and progress follow the requested type, the payload the overridden one.
    uint32_t st = type < 6 ? status[type] : 0;
    if (state_before_answer) append_state(chunk, 1, 7);
    if (type == 2)
        for (uint32_t p : upload_progress) append_state(chunk, 1, p);
    if (type == 3)
        for (uint32_t p : upgrade_progress) append_state(chunk, 3, p);
    std::vector<uint8_t> r(20, 0);
    header(r, answer_type, st);
    if (st == 0) {
        if (answer_type == 0) put32(r, 20, version);
        if (answer_type == 1) {
            put32(r, 20, system_state);
            put32(r, 24, 0);
        }
        if (answer_type == 5) {
            // Three zero-padded fields of 128 bytes follow the header: 20 + 3 * 128 = 404.
            r.resize(404, 0);
            memcpy(r.data() + 20, platform_type.data(), platform_type.size());
            memcpy(r.data() + 148, firmware_version.data(), firmware_version.size());
            memcpy(r.data() + 276, generation.data(), generation.size());
        }
    }
    chunk.insert(chunk.end(), r.begin(), r.end());
    if (short_chunk_first) out_.push_back(std::vector<uint8_t>(12, 0x55));
    out_.push_back(chunk);
}

int velk_device_t::send(int, const uint8_t* data, size_t size) {
    if (closed_) return 4;
    pending_.insert(pending_.end(), data, data + size);
    size_t at = 0;
    for (;;) {
        if (image_left_ > 0) {
            size_t take = pending_.size() - at;
            if (take > image_left_) take = size_t(image_left_);
            image.insert(image.end(), pending_.begin() + at, pending_.begin() + at + take);
            at += take;
            image_left_ -= take;
            if (image_left_ > 0) break;
            answer(2);  // the image is in: answer the upload
            continue;
        }
        if (pending_.size() - at < 20) break;
        const uint8_t* c = pending_.data() + at;
        at += 20;
        command(get32(c + 8), get32(c + 16));
    }
    // A trailing partial command waits for the next send: of 50 bytes of plain commands, 40 are
    // used and 10 stay.
    pending_.erase(pending_.begin(), pending_.begin() + at);
    return 0;
}

int velk_device_t::close_send(int) {
    return 0;
}

void velk_device_t::disconnect(int) {
    out_.clear();
}

// Reports closed only once the queue is empty, so answers queued before a drop still arrive.
bool velk_device_t::pop(int, std::vector<uint8_t>* chunk, bool* closed) {
    *closed = false;
    if (!out_.empty()) {
        if (pace_ms > 0) {
            auto now = std::chrono::steady_clock::now();
            if (now < next_pop_) return false;
            next_pop_ = now + std::chrono::milliseconds(pace_ms);
        }
        // The last byte of a chunk takes the path below, which also removes the chunk.
        if (byte_chunks && out_.front().size() > 1) {
            chunk->assign(1, out_.front()[0]);
            out_.front().erase(out_.front().begin());
            return true;
        }
        *chunk = out_.front();
        out_.pop_front();
        return true;
    }
    *closed = closed_;
    return false;
}

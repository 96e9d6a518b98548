// A minimal PRP peer for the simulator's tests: the project's transport client with the
// platform-runtime handshake and src/prp's codec, so that what the simulator writes is
// read by the other implementation.
#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "prp/prp.h"
#include "transport/transport_client.h"

namespace prp_sim_test {

// The monotonic clock keeps the deadlines below steady when the wall clock is changed. Fractions
// of a millisecond are cut off.
inline int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline void ignore_log(void*, transport_log_level_t, const char*) {}

// prp_message_t is large (the enumerate answer holds 256 properties): keep it off the stack.
inline std::unique_ptr<prp_message_t> new_message() {
    std::unique_ptr<prp_message_t> m(new prp_message_t);
    // Zeroing lets a caller set just the fields it needs, as connect() does with the kind, command
    // and client id.
    memset(m.get(), 0, sizeof *m);
    return m;
}

// Owns one transport client and one codec context, both created with the object's own buffers. A
// copy would hold the same handles and destroy them twice, so copying is deleted.
class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open(const std::string& url, transport_mode_t mode) {
        // Reopening hands the same two buffers to new handles, so the old handles have to be
        // destroyed first.
        close();
        if (transport_client_create(&client_, url.c_str(), mode, 2000000, nullptr, nullptr,
                                    client_memory_, sizeof client_memory_, ignore_log,
                                    nullptr) != TRANSPORT_ERROR_NO_ERROR) {
            // A failed create may still have set the handle. It is cleared after the destroy so
            // that a later close() does not release it again.
            if (client_) transport_client_destroy(client_);
            client_ = nullptr;
            return false;
        }
        if (prp_create(&ctx_, ctx_memory_, sizeof ctx_memory_, nullptr, nullptr) !=
            PRP_ERROR_NO_ERROR) {
            close();
            return false;
        }
        return true;
    }
    // Can be called repeatedly and on a half-opened connection, because each handle is tested and
    // then nulled.
    void close() {
        if (ctx_) prp_destroy(ctx_);
        ctx_ = nullptr;
        if (client_) transport_client_destroy(client_);
        client_ = nullptr;
    }
    bool is_open() const { return client_ != nullptr; }
    int server_side_id() {
        int id = -1;
        if (client_) transport_client_get_server_side_client_id(client_, &id);
        return id;
    }

    bool send_bytes(const std::vector<uint8_t>& bytes) {
        return client_ && transport_client_send(client_, bytes.data(), bytes.size(), 2000000) ==
                              TRANSPORT_ERROR_NO_ERROR;
    }
    bool send(const prp_message_t& m) {
        std::vector<uint8_t> buffer(4096);
        size_t size = 0;
        // The first try uses 4096 bytes. If that is too small, size holds the length needed, say
        // 6000, and one retry with a buffer of that length follows.
        prp_error_t e = prp_serialize(ctx_, &m, buffer.size(), buffer.data(), &size);
        if (e == PRP_ERROR_BUFFER_TOO_SMALL) {
            buffer.resize(size);
            e = prp_serialize(ctx_, &m, buffer.size(), buffer.data(), &size);
        }
        if (e != PRP_ERROR_NO_ERROR) return false;
        buffer.resize(size);
        return send_bytes(buffer);
    }

    // Next message through src/prp's reader: 0 a message, 2 nothing before the time-out,
    // 4 a bad frame, -1 the connection closed.
    int receive(prp_message_t* out, int timeout_ms) {
        // Passing no new bytes asks the codec for a message left over from an earlier chunk.
        // Without this, receive() could wait on the socket while an answer is already buffered.
        prp_error_t e = prp_deserialize(ctx_, nullptr, 0, out);
        if (e != PRP_ERROR_NEED_MORE_DATA) return (int)e;
        const int64_t deadline = now_ms() + timeout_ms;
        for (;;) {
            Read state{this, out, PRP_ERROR_NEED_MORE_DATA};
            int64_t left = deadline - now_ms();
            // A negative remainder cast to unsigned long would become a huge wait. At 0 the
            // transport is still polled once.
            if (left < 0) left = 0;
            transport_wait_object_t* wait = transport_client_get_wait_object(client_);
            transport_error_t w = transport_wait(&wait, 1, (unsigned long)left * 1000, nullptr);
            if (w == TRANSPORT_ERROR_TIMED_OUT) return 2;
            transport_error_t r = transport_client_receive(client_, &Connection::on_chunk, &state);
            // The codec's result is tested before the transport's, so a message that arrived just
            // before the connection closed is still delivered.
            if (state.result != PRP_ERROR_NEED_MORE_DATA) return (int)state.result;
            if (r == TRANSPORT_ERROR_CONNECTION_FAILED || r == TRANSPORT_ERROR_INTERNAL) return -1;
            if (now_ms() >= deadline) return 2;
        }
    }

    // Exactly `count` raw bytes, bypassing the codec; false on time-out or close.
    bool receive_raw(std::vector<uint8_t>* out, size_t count, int timeout_ms) {
        const int64_t deadline = now_ms() + timeout_ms;
        // Bytes gathered before a time-out stay in raw_ and count towards the next call.
        while (raw_.size() < count) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return false;
            transport_wait_object_t* wait = transport_client_get_wait_object(client_);
            if (transport_wait(&wait, 1, (unsigned long)left * 1000, nullptr) !=
                TRANSPORT_ERROR_NO_ERROR)
                return false;
            transport_error_t r = transport_client_receive(client_, &Connection::on_raw, this);
            if (r == TRANSPORT_ERROR_CONNECTION_FAILED || r == TRANSPORT_ERROR_INTERNAL)
                return false;
        }
        out->assign(raw_.begin(), raw_.begin() + (long)count);
        // Surplus stays queued: with 30 bytes held and a count of 12, the next call starts with
        // 18.
        raw_.erase(raw_.begin(), raw_.begin() + (long)count);
        return true;
    }

    // True when the peer closes the connection before the time-out.
    bool wait_closed(int timeout_ms) {
        const int64_t deadline = now_ms() + timeout_ms;
        for (;;) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return false;
            transport_wait_object_t* wait = transport_client_get_wait_object(client_);
            // A time-out or wait error just goes round again; the deadline check above ends the
            // loop.
            if (transport_wait(&wait, 1, (unsigned long)left * 1000, nullptr) !=
                TRANSPORT_ERROR_NO_ERROR)
                continue;
            // Data arriving meanwhile is drained into raw_, so the loop can get past it to the
            // close.
            transport_error_t r = transport_client_receive(client_, &Connection::on_raw, this);
            if (r == TRANSPORT_ERROR_CONNECTION_FAILED || r == TRANSPORT_ERROR_INTERNAL)
                return true;
        }
    }

private:
    // Lives on receive()'s stack for one transport call and carries the codec's verdict back out
    // of the static callback.
    struct Read {
        Connection* self;
        prp_message_t* out;
        prp_error_t result;
    };
    static bool on_chunk(const void* data, size_t size, void* user) {
        Read* s = static_cast<Read*>(user);
        s->result = prp_deserialize(s->self->ctx_, data, size, s->out);
        // True while the codec still lacks a full message; a message or an error gives false, and
        // receive() then returns that result.
        return s->result == PRP_ERROR_NEED_MORE_DATA;
    }
    static bool on_raw(const void* data, size_t size, void* user) {
        Connection* self = static_cast<Connection*>(user);
        const uint8_t* b = static_cast<const uint8_t*>(data);
        self->raw_.insert(self->raw_.end(), b, b + size);
        return true;
    }

    alignas(8) uint8_t client_memory_[TRANSPORT_CLIENT_STORAGE_SIZE];
    alignas(8) uint8_t ctx_memory_[PRP_CONTEXT_STORAGE_SIZE];
    transport_client_t* client_ = nullptr;
    prp_t* ctx_ = nullptr;
    std::vector<uint8_t> raw_;
};

// Both connections of one client, paired through CONNECT.
struct Peer {
    Connection command;
    Connection subscription;
    uint32_t next_id = 1;

    bool open(const std::string& url) {
        return command.open(url, TRANSPORT_MODE_PRP_COMMAND) &&
               subscription.open(url, TRANSPORT_MODE_PRP_SUBSCRIPTION);
    }
    // Sends a request with the next transaction id and reads the next message on the
    // command connection into *answer.
    int exchange(prp_message_t* request, prp_message_t* answer, int timeout_ms = 5000) {
        // Ids start at 1 and are used up even if the send fails. The answer's own id is not
        // compared here, so the caller gets whichever message comes next.
        request->transaction_id = next_id++;
        // The value -2 keeps a failed send apart from the codes of receive(), where -1 means the
        // connection closed.
        if (!command.send(*request)) return -2;
        return command.receive(answer, timeout_ms);
    }
    int connect(prp_message_t* answer, int client_id) {
        auto request = new_message();
        request->kind = PRP_MESSAGE_COMMAND_REQUEST;
        request->body.command_request.command = PRP_REQUEST_CONNECT;
        request->body.command_request.request.client_id = client_id;
        return exchange(request.get(), answer);
    }
    // The subscription's server-side id, sent over the command connection, is what pairs the two.
    // open() must come first, as an unopened subscription yields -1.
    int connect(prp_message_t* answer) { return connect(answer, subscription.server_side_id()); }
};

}  // namespace prp_sim_test

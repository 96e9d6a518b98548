// A TLS web-socket client for tests of the web-socket heads: TCP connect retried until the
// server listens, TLS that checks the certificate and the host name "localhost", the
// upgrade, and binary messages. Every operation is bounded by a deadline; on the deadline
// the socket is closed, so a silent server fails a test instead of hanging it.
//
// Beast is slow to compile: it stays in ws_test_client.cpp, built once for every user.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo_test {

class WsTestClient {
public:
    using Bytes = std::vector<unsigned char>;
    static constexpr std::chrono::milliseconds kWait{10000};

    // ca_file: the certificate the server must present. receive_buffer, when not 0, shrinks
    // the socket's receive buffer before connecting, so a client that does not read backs
    // up into the server quickly.
    WsTestClient(const std::string& ca_file, int port, int receive_buffer = 0);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    bool open(const char* address = "127.0.0.1", std::chrono::milliseconds wait = kWait);
    // Announces the mode (4 bytes, little-endian); the server's answer is the 4-byte id.
    std::optional<uint32_t> announce(uint32_t mode);
    // open() and announce().
    std::optional<uint32_t> connect(uint32_t mode);

    bool write(const Bytes& bytes, bool binary = true);
    std::optional<Bytes> read(std::chrono::milliseconds wait = kWait);
    // Bytes straight into the TLS stream, below the web-socket framing.
    bool write_raw(const Bytes& bytes);
    void close();

    // True when the last operation ran into its deadline (not the peer closing).
    bool timed_out() const;
    // True when any operation so far ran into its deadline: later operations on the closed
    // socket fail at once, which must not hide the hang.
    bool any_timed_out() const;
    // The negotiated TLS version (OpenSSL's numbering), once open.
    int tls_version() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo_test

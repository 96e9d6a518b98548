/*
 * A blocking WebSocket client over TLS, built from asynchronous Asio operations that Impl::run
 * drives one at a time to their end or deadline. open connects TCP and does the TLS and WebSocket
 * handshakes, announce then exchanges a four-byte value each way, and connect does both. After
 * that come write, read and write_raw. An operation that runs out of time closes the socket, which
 * ends the connection.
 */
#include "ws_test_client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

namespace zelvo_test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

struct WsTestClient::Impl {
    Impl(const std::string& ca_file, int port_, int receive_buffer_)
        : tls(ssl::context::tls_client),
          ws(ioc, tls),
          port(port_),
          receive_buffer(receive_buffer_) {
        // The server certificate must chain up to this CA file, or the TLS handshake fails.
        tls.load_verify_file(ca_file);
        tls.set_verify_mode(ssl::verify_peer);
    }

    // Runs one async operation to completion or deadline; on the deadline the socket is closed.
    template <class Start>
    bool run(Start start, beast::error_code& ec, std::chrono::milliseconds wait = kWait) {
        // The completion handler refers to these locals, so run must not return while the
        // operation is pending.
        bool finished = false;
        timed_out = false;
        start([&](const beast::error_code& e) {
            ec = e;
            finished = true;
        });
        // A context that ran out of work stays stopped, and run_for would return at once without
        // this restart.
        ioc.restart();
        ioc.run_for(wait);
        if (!finished) {
            timed_out = true;
            any_timed_out = true;
            beast::error_code ignored;
            // Closing makes the pending operation complete with an error; the second run then lets
            // its handler finish while the locals still exist.
            beast::get_lowest_layer(ws).close(ignored);
            ioc.restart();
            ioc.run();
        }
        return finished && !ec;
    }

    // Declared before ws, which is built on both, so that ws is destroyed first.
    net::io_context ioc;
    ssl::context tls;
    websocket::stream<ssl::stream<tcp::socket>> ws;
    int port;
    int receive_buffer;
    // Describes the latest operation only, while any_timed_out stays set once a deadline has
    // passed.
    bool timed_out = false;
    bool any_timed_out = false;
    int tls_version = 0;
};

WsTestClient::WsTestClient(const std::string& ca_file, int port, int receive_buffer)
    : impl_(new Impl(ca_file, port, receive_buffer)) {}

WsTestClient::~WsTestClient() = default;

bool WsTestClient::open(const char* address, std::chrono::milliseconds wait) {
    Impl& c = *impl_;
    auto& sock = beast::get_lowest_layer(c.ws);
    const tcp::endpoint ep(net::ip::make_address(address), static_cast<unsigned short>(c.port));
    const auto end = std::chrono::steady_clock::now() + wait;
    // Retries while the server is still starting. The wait bounds only these attempts, at least
    // one of which is made; the handshakes below each have their own default deadline.
    for (;;) {
        beast::error_code ec;
        sock.open(ep.protocol(), ec);
        // Set before connecting, because the TCP window scale is negotiated then. Zero or less
        // keeps the system default.
        if (!ec && c.receive_buffer > 0)
            sock.set_option(net::socket_base::receive_buffer_size(c.receive_buffer), ec);
        if (!ec) sock.connect(ep, ec);
        if (!ec) break;
        sock.close(ec);
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    // Adds the check of the certificate's name to that of its chain, and must precede the
    // handshake. The name is fixed because the connection is made by address.
    SSL_set1_host(c.ws.next_layer().native_handle(), "localhost");
    beast::error_code ec;
    if (!c.run(
            [&](auto done) { c.ws.next_layer().async_handshake(ssl::stream_base::client, done); },
            ec)) {
        return false;
    }
    c.tls_version = SSL_version(c.ws.next_layer().native_handle());
    if (!c.run([&](auto done) { c.ws.async_handshake("localhost", "/", done); }, ec)) return false;
    c.ws.binary(true);
    return true;
}

std::optional<uint32_t> WsTestClient::announce(uint32_t mode) {
    // Lowest byte first: mode 0x01020304 goes out as 04 03 02 01, and the reply is put together in
    // the same order.
    const Bytes hello{static_cast<unsigned char>(mode), static_cast<unsigned char>(mode >> 8),
                      static_cast<unsigned char>(mode >> 16),
                      static_cast<unsigned char>(mode >> 24)};
    if (!write(hello)) return std::nullopt;
    const std::optional<Bytes> reply = read();
    if (!reply || reply->size() != 4) return std::nullopt;
    const Bytes& b = *reply;
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

std::optional<uint32_t> WsTestClient::connect(uint32_t mode) {
    if (!open()) return std::nullopt;
    return announce(mode);
}

bool WsTestClient::write(const Bytes& bytes, bool binary) {
    Impl& c = *impl_;
    c.ws.binary(binary);
    beast::error_code ec;
    return c.run(
        [&](auto done) {
            // The buffer only refers to bytes, which stays valid because run blocks until the
            // write is over.
            c.ws.async_write(net::buffer(bytes), [done](auto e, size_t) { done(e); });
        },
        ec);
}

// Reads one whole message. An empty message gives an empty vector, a failure or timeout gives
// nullopt.
std::optional<WsTestClient::Bytes> WsTestClient::read(std::chrono::milliseconds wait) {
    Impl& c = *impl_;
    beast::flat_buffer buf;
    beast::error_code ec;
    if (!c.run([&](auto done) { c.ws.async_read(buf, [done](auto e, size_t) { done(e); }); }, ec,
               wait)) {
        return std::nullopt;
    }
    const auto* p = static_cast<const unsigned char*>(buf.data().data());
    return Bytes(p, p + buf.size());
}

bool WsTestClient::write_raw(const Bytes& bytes) {
    Impl& c = *impl_;
    beast::error_code ec;
    return c.run(
        [&](auto done) {
            // Writes to the TLS stream below the WebSocket layer, so the bytes go out without a
            // frame header or masking, and the server takes them as frame data.
            net::async_write(c.ws.next_layer(), net::buffer(bytes),
                             [done](auto e, size_t) { done(e); });
        },
        ec);
}

void WsTestClient::close() {
    Impl& c = *impl_;
    beast::error_code ec;
    // Waits up to 2 s for the closing handshake; the result is dropped, but a timeout still shows
    // in timed_out.
    c.run([&](auto done) { c.ws.async_close(websocket::close_code::normal, done); }, ec, 2000ms);
}

bool WsTestClient::timed_out() const {
    return impl_->timed_out;
}
bool WsTestClient::any_timed_out() const {
    return impl_->any_timed_out;
}
int WsTestClient::tls_version() const {
    return impl_->tls_version;
}

}  // namespace zelvo_test

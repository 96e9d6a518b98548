// Secure web-socket server behind the plain ws_srv_* interface.
//
// Threads: ws_srv_run runs one io_context on the calling thread (the serving
// thread). Every socket operation, callback and log line happens there.
// ws_srv_send_to_client and ws_srv_stop come from any thread; they touch only
// what ws_srv_context::mu guards and hand work to the serving thread with post.
//
// Lock: one mutex per context (ws_srv_context::mu). It guards `stopped`,
// `running`, `ioc`, the client table, the id counter and every connection's
// outgoing queue, queued byte count and closing flag. It is never held while a
// callback runs or a socket operation starts, and no other lock is taken under it.
//
// Lifetime: a connection is owned by shared pointers in its pending handlers and,
// once it has an id, by the client table. When ws_srv_run ends it empties the
// table (reporting each disconnect), then destroys the io_context, which drops
// the remaining handlers and with them the half-handshaked connections.

#include "ws_srv/ws_srv.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr int kLogError = 0;
constexpr int kLogWarning = 1;
constexpr int kLogInfo = 2;
constexpr int kLogDebug = 3;
constexpr size_t kMaxPathLength = 4096;
constexpr auto kHandshakeTimeout = std::chrono::milliseconds(WS_SRV_HANDSHAKE_TIMEOUT_MS);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr size_t kReadChunk = 64 * 1024;

class Connection;

}  // namespace

struct ws_srv_context {
    ws_srv_log_fn_t log_fn = nullptr;
    void* log_data = nullptr;
    ws_srv_callbacks_t callbacks{};

    std::mutex mu;
    bool stopped = false;
    bool running = false;
    net::io_context* ioc = nullptr;  // set only while the io_context serves
    std::unordered_map<int, std::shared_ptr<Connection>> table;
    int next_id = 0;  // never reused while the context lives

    int open_connections = 0;  // serving thread only

    void log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

void ws_srv_context::log(int level, const char* fmt, ...) {
    if (!log_fn) return;
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    log_fn(log_data, level, line);
}

namespace {

void put_u32_le(unsigned char* out, uint32_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t get_u32_le(const unsigned char* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ws_srv_context& ctx, tcp::socket socket, ssl::context& tls)
        : ctx_(ctx), ws_(std::move(socket), tls), deadline_(ws_.get_executor()) {}

    // Guarded by ctx_.mu.
    std::deque<std::vector<unsigned char>> queue;
    size_t queued_bytes = 0;  // queued plus the message being written
    bool closing = false;

    void start() {
        ++ctx_.open_connections;
        auto self = shared_from_this();
        deadline_.expires_after(kHandshakeTimeout);
        deadline_.async_wait([self](const beast::error_code& ec) {
            if (!ec && !self->connected_) self->close("handshake not finished in time");
        });
        ws_.next_layer().async_handshake(ssl::stream_base::server,
                                         [self](const beast::error_code& ec) { self->on_tls(ec); });
    }

    // Serving thread. Idempotent; reports the disconnect when the connect was accepted.
    void close(const char* why) {
        if (closed_) return;
        closed_ = true;
        --ctx_.open_connections;
        {
            std::lock_guard<std::mutex> lock(ctx_.mu);
            closing = true;
            queue.clear();
            queued_bytes = 0;
            if (id_ >= 0) {
                auto it = ctx_.table.find(id_);
                if (it != ctx_.table.end() && it->second.get() == this) ctx_.table.erase(it);
            }
        }
        beast::error_code ignored;
        deadline_.cancel();
        auto& sock = beast::get_lowest_layer(ws_);
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        if (reported_) {
            ctx_.log(kLogInfo, "Web socket client %d closed: %s", id_, why);
            reported_ = false;
            if (ctx_.callbacks.client_disconnected) ctx_.callbacks.client_disconnected(&ctx_, id_);
        } else {
            ctx_.log(kLogDebug, "Web socket connection refused or dropped: %s", why);
        }
    }

    // Serving thread: start writing the next queued message unless one is in flight.
    void do_write() {
        if (writing_ || closed_) return;
        {
            std::lock_guard<std::mutex> lock(ctx_.mu);
            if (queue.empty()) return;
            current_ = std::move(queue.front());
            queue.pop_front();
        }
        writing_ = true;
        auto self = shared_from_this();
        ws_.async_write(net::buffer(current_),
                        [self](const beast::error_code& ec, size_t) { self->on_write(ec); });
    }

    // Serving thread, once a second. Beast fails a connection (protocol error, the peer's
    // close frame) through a closing handshake that has no time limit of its own here.
    void sweep(std::chrono::steady_clock::time_point now) {
        if (closed_ || !connected_ || ws_.is_open()) return;
        if (!closing_seen_) {
            closing_seen_ = true;
            closing_since_ = now;
        } else if (now - closing_since_ >= kHandshakeTimeout) {
            close("closing handshake timed out");
        }
    }

private:
    void on_tls(const beast::error_code& ec) {
        if (closed_) return;
        if (ec) return close("TLS handshake failed");
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kHandshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        auto self = shared_from_this();
        ws_.async_accept([self](const beast::error_code& ec2) { self->on_upgrade(ec2); });
    }

    void on_upgrade(const beast::error_code& ec) {
        if (closed_) return;
        if (ec) return close("web socket upgrade failed");
        ws_.binary(true);
        // Message sizes are enforced below as the bytes arrive: Beast's own limit fails the
        // connection through a closing handshake that waits on the peer.
        ws_.read_message_max(0);
        limit_ = 4;  // the mode message is all we take before the handshake is done
        do_read();
    }

    void do_read() {
        const size_t room = limit_ + 1 - buffer_.size();
        auto self = shared_from_this();
        ws_.async_read_some(buffer_, std::min(room, kReadChunk),
                            [self](const beast::error_code& ec, size_t) { self->on_read(ec); });
    }

    void on_read(const beast::error_code& ec) {
        if (closed_) return;
        if (ec == websocket::error::closed) return close("closed by peer");
        if (ec) return close(connected_ ? "read failed" : "no mode message");
        if (!ws_.got_binary()) return close("text message on a binary connection");
        if (buffer_.size() > limit_)
            return close(connected_ ? "message too big" : "malformed mode message");
        if (!ws_.is_message_done()) return do_read();
        if (!connected_) return on_mode();
        const auto data = buffer_.data();
        if (data.size() > 0 && ctx_.callbacks.data_received) {
            ctx_.callbacks.data_received(&ctx_, id_, static_cast<const unsigned char*>(data.data()),
                                         static_cast<unsigned long>(data.size()));
        }
        buffer_.consume(buffer_.size());
        if (!closed_) do_read();
    }

    void on_mode() {
        if (buffer_.size() != 4) return close("malformed mode message");
        const auto* bytes = static_cast<const unsigned char*>(buffer_.data().data());
        const uint32_t mode = get_u32_le(bytes);
        buffer_.consume(buffer_.size());
        if (mode != WS_SRV_MODE_COMMAND && mode != WS_SRV_MODE_SUBSCRIPTION)
            return close("unknown mode");

        std::vector<unsigned char> reply(4);
        {
            std::lock_guard<std::mutex> lock(ctx_.mu);
            if (ctx_.next_id != INT_MAX) {
                id_ = ctx_.next_id++;
                put_u32_le(reply.data(), static_cast<uint32_t>(id_));
                queued_bytes += reply.size();
                // The id goes out first; the connected callback may already queue answers behind
                // it.
                queue.push_front(std::move(reply));
                ctx_.table.emplace(id_, shared_from_this());
            }
        }
        if (id_ < 0) return close("client ids exhausted");
        connected_ = true;
        deadline_.cancel();

        const bool accepted =
            !ctx_.callbacks.client_connected ||
            ctx_.callbacks.client_connected(&ctx_, id_, static_cast<int>(mode), 0);
        if (closed_) return;
        if (!accepted) return close("connection refused by owner");
        reported_ = true;
        ctx_.log(kLogInfo, "Web socket client %d connected with mode %u", id_, mode);
        limit_ = WS_SRV_MAX_MESSAGE_SIZE;
        do_write();
        do_read();
    }

    void on_write(const beast::error_code& ec) {
        writing_ = false;
        if (closed_) return;
        if (ec) return close("write failed");
        {
            std::lock_guard<std::mutex> lock(ctx_.mu);
            queued_bytes -= std::min(queued_bytes, current_.size());
        }
        std::vector<unsigned char>().swap(current_);
        do_write();
    }

    ws_srv_context& ctx_;
    websocket::stream<ssl::stream<tcp::socket>> ws_;
    net::steady_timer deadline_;
    beast::flat_buffer buffer_;  // one incoming message, at most limit_ + 1 bytes
    std::vector<unsigned char> current_;
    int id_ = -1;
    size_t limit_ = 4;
    // Serving thread only.
    bool connected_ = false;  // mode accepted, id given
    bool reported_ = false;   // connected callback returned true, disconnect still owed
    bool writing_ = false;
    bool closed_ = false;
    bool closing_seen_ = false;
    std::chrono::steady_clock::time_point closing_since_{};
};

class Listener {
public:
    Listener(ws_srv_context& ctx, net::io_context& ioc, ssl::context& tls)
        : ctx_(ctx), tls_(tls), acceptor_(ioc), retry_(ioc), sweep_(ioc) {}

    ws_srv_error_t listen(int port) {
        beast::error_code ec;
        const tcp::endpoint ep(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            ctx_.log(kLogError, "Cannot listen on 127.0.0.1:%d: %s", port, ec.message().c_str());
            return WS_SRV_ERROR_LISTEN;
        }
        return WS_SRV_OK;
    }

    void accept() {
        acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors and the like: back off instead of spinning.
                ctx_.log(kLogWarning, "Accepting a web socket connection failed: %s",
                         ec.message().c_str());
                retry_.expires_after(kAcceptRetryDelay);
                retry_.async_wait([this](const beast::error_code& ec2) {
                    if (!ec2) accept();
                });
                return;
            }
            if (ctx_.open_connections >= WS_SRV_MAX_CLIENTS) {
                ctx_.log(kLogWarning, "Refusing web socket connection, %d connections open",
                         ctx_.open_connections);
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Connection>(ctx_, std::move(socket), tls_)->start();
            }
            accept();
        });
    }

    void sweep() {
        sweep_.expires_after(kSweepInterval);
        sweep_.async_wait([this](const beast::error_code& ec) {
            if (ec) return;
            std::vector<std::shared_ptr<Connection>> open;
            {
                std::lock_guard<std::mutex> lock(ctx_.mu);
                open.reserve(ctx_.table.size());
                for (auto& entry : ctx_.table) open.push_back(entry.second);
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto& conn : open) conn->sweep(now);
            sweep();
        });
    }

    void close() {
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        sweep_.cancel();
    }

private:
    ws_srv_context& ctx_;
    ssl::context& tls_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    net::steady_timer sweep_;
};

bool path_ok(const char* path) {
    return path && path[0] != '\0' && strnlen(path, kMaxPathLength) < kMaxPathLength;
}

bool readable(ws_srv_context& ctx, const char* what, const char* path) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        const int e = errno;
        ctx.log(kLogError, "Cannot load %s \"%s\": %s", what, path, strerror(e));
        return false;
    }
    fclose(f);
    return true;
}

ws_srv_error_t load_tls(ws_srv_context& ctx, ssl::context& tls, const char* cert_path,
                        const char* key_path) {
    beast::error_code ec;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use,
                    ec);
    if (ec || SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
        ctx.log(kLogError, "Cannot set up TLS");
        return WS_SRV_ERROR_TLS;
    }
    // An encrypted key must fail here rather than prompt on the terminal.
    tls.set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);
    // OpenSSL's own message for a file it cannot open says little; the system's says why.
    if (!readable(ctx, "certificate", cert_path) || !readable(ctx, "private key", key_path))
        return WS_SRV_ERROR_TLS;
    tls.use_certificate_chain_file(cert_path, ec);
    if (ec) {
        ctx.log(kLogError, "Cannot load certificate \"%s\": %s", cert_path, ec.message().c_str());
        return WS_SRV_ERROR_TLS;
    }
    tls.use_private_key_file(key_path, ssl::context::pem, ec);
    if (ec) {
        ctx.log(kLogError, "Cannot load private key \"%s\": %s", key_path, ec.message().c_str());
        return WS_SRV_ERROR_TLS;
    }
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
        ctx.log(kLogError, "Private key \"%s\" does not match certificate \"%s\"", key_path,
                cert_path);
        return WS_SRV_ERROR_TLS;
    }
    return WS_SRV_OK;
}

// Serving thread, after the io_context stopped: close every client that was reported.
void close_all(ws_srv_context& ctx) {
    std::vector<std::pair<int, std::shared_ptr<Connection>>> open;
    {
        std::lock_guard<std::mutex> lock(ctx.mu);
        ctx.ioc = nullptr;
        open.assign(ctx.table.begin(), ctx.table.end());
    }
    std::sort(open.begin(), open.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : open) entry.second->close("server stopped");
    std::lock_guard<std::mutex> lock(ctx.mu);
    ctx.table.clear();
}

ws_srv_error_t serve(ws_srv_context& ctx, int port, const char* cert_path, const char* key_path) {
    // Declaration order is destruction order in reverse: the TLS context outlives the
    // io_context, which outlives the listener and every socket.
    ssl::context tls(ssl::context::tls_server);
    const ws_srv_error_t tls_result = load_tls(ctx, tls, cert_path, key_path);
    if (tls_result != WS_SRV_OK) return tls_result;

    net::io_context ioc(1);
    ws_srv_error_t result = WS_SRV_OK;
    {
        Listener listener(ctx, ioc, tls);
        result = listener.listen(port);
        if (result != WS_SRV_OK) return result;
        {
            std::lock_guard<std::mutex> lock(ctx.mu);
            if (ctx.stopped) return WS_SRV_OK;
            ctx.ioc = &ioc;
            ctx.open_connections = 0;
        }
        listener.accept();
        listener.sweep();
        ctx.log(kLogInfo, WS_SRV_LISTENING_TEXT " on 127.0.0.1:%d", port);
        try {
            ioc.run();
        } catch (const std::exception& e) {
            ctx.log(kLogError, "Web socket server failed: %s", e.what());
            result = WS_SRV_ERROR_INTERNAL;
        } catch (...) {
            ctx.log(kLogError, "Web socket server failed");
            result = WS_SRV_ERROR_INTERNAL;
        }
        ioc.stop();  // closing below must not run any handler
        close_all(ctx);
        listener.close();
    }
    ctx.log(kLogInfo, "Web socket server finished");
    return result;
}

}  // namespace

extern "C" {

ws_srv_error_t ws_srv_create(ws_srv_context_t** out, ws_srv_log_fn_t log_fn, void* log_data,
                             ws_srv_callbacks_t callbacks) {
    if (!out) return WS_SRV_ERROR_INVALID_PARAMETER;
    *out = nullptr;
    auto* ctx = new (std::nothrow) ws_srv_context;
    if (!ctx) return WS_SRV_ERROR_NO_MEMORY;
    ctx->log_fn = log_fn;
    ctx->log_data = log_data;
    ctx->callbacks = callbacks;
    *out = ctx;
    return WS_SRV_OK;
}

ws_srv_error_t ws_srv_run(ws_srv_context_t* ctx, int port, const char* cert_path,
                          const char* key_path) {
    if (!ctx) return WS_SRV_ERROR_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        if (ctx->stopped) return WS_SRV_OK;
        if (ctx->running) return WS_SRV_ERROR_BUSY;
        if (port < 1 || port > 65535 || !path_ok(cert_path) || !path_ok(key_path))
            return WS_SRV_ERROR_INVALID_PARAMETER;
        ctx->running = true;
    }
    ws_srv_error_t result;
    try {
        result = serve(*ctx, port, cert_path, key_path);
    } catch (...) {
        // Only set-up can get here (the TLS context or the io_context failing to build).
        ctx->log(kLogError, "Web socket server could not be set up");
        result = WS_SRV_ERROR_INTERNAL;
    }
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->ioc = nullptr;
    ctx->running = false;
    return result;
}

void ws_srv_stop(ws_srv_context_t* ctx) {
    if (!ctx) return;
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->stopped = true;
    if (ctx->ioc) ctx->ioc->stop();
}

unsigned long ws_srv_send_to_client(ws_srv_context_t* ctx, int client, const unsigned char* data,
                                    unsigned long size) {
    if (!ctx || size == 0 || !data || size > WS_SRV_MAX_MESSAGE_SIZE) return 0;
    try {
        std::vector<unsigned char> copy(data, data + size);
        std::lock_guard<std::mutex> lock(ctx->mu);
        if (!ctx->ioc) return 0;
        auto it = ctx->table.find(client);
        if (it == ctx->table.end()) return 0;
        std::shared_ptr<Connection> conn = it->second;
        if (conn->closing) return 0;
        if (conn->queued_bytes + size > WS_SRV_MAX_QUEUED_BYTES) {
            // A client that does not read would otherwise hold unbounded memory.
            conn->closing = true;
            net::post(*ctx->ioc, [conn] { conn->close("outgoing queue full"); });
            return 0;
        }
        // An empty queue means the writer is idle or finishing its last message:
        // kick it. Otherwise a kick is already on its way or the writer will drain on.
        const bool kick = conn->queue.empty();
        if (kick) net::post(*ctx->ioc, [conn] { conn->do_write(); });
        conn->queue.push_back(std::move(copy));
        conn->queued_bytes += size;
        return size;
    } catch (...) {
        return 0;
    }
}

void* ws_srv_get_user_data(ws_srv_context_t* ctx) {
    return ctx ? ctx->callbacks.user_data : nullptr;
}

void ws_srv_destroy(ws_srv_context_t* ctx) {
    delete ctx;
}

}  // extern "C"

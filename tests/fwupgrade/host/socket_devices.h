// The simulated marn and velk devices behind real sockets: marn on the local socket
// "ZELVO-<name>" (one mode byte first: 6 control, 4 firmware), velk on TCP 127.0.0.1:4459
// (the firmware-mode port, no handshake). One thread per server bridges the sockets to the
// device object; tests reach the device only through with_device, under the server's lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marn_device.h"
#include "velk_device.h"

// How the server writes what the device answers.
struct socket_write_faults {
    bool merge = false;  // everything pending on a channel in one write
    bool split = false;  // every answer in two writes, a pause between them
    bool echo = false;   // velk only: send every received byte back, the device is not asked
};

template <class Device>
class socket_device_server {
public:
    // marn: name is the local name; velk: name is ignored.
    explicit socket_device_server(const std::string& name);
    ~socket_device_server();
    bool listening() const { return listen_fd_ >= 0; }

    template <class F>
    auto with_device(F f) -> decltype(f(*static_cast<Device*>(nullptr))) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(device_);
    }
    void set_faults(const socket_write_faults& faults) {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_ = faults;
    }

private:
    struct connection {
        int fd;
        int channel;  // -1 until the mode is known
        bool peer_done_sending;
    };
    void run();
    void accept_one();
    bool read_from(connection& c);  // false: drop the connection
    bool write_pending(connection& c);

    Device device_;
    socket_write_faults faults_;
    std::mutex mutex_;
    int listen_fd_ = -1;
    std::vector<connection> connections_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

extern template class socket_device_server<marn_device_t>;
extern template class socket_device_server<velk_device_t>;

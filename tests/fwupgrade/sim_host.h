// Host transport for the tests: registers a table with the library that routes every
// connection to one simulated device in the same process. Faults of the host itself
// (refused connect, failing send or close) are switched on through sim_host_faults.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct sim_peer {
    virtual ~sim_peer() {}
    virtual int connect(int mode) = 0;
    virtual int send(int channel, const uint8_t* data, size_t size) = 0;
    virtual int close_send(int channel) = 0;
    virtual void disconnect(int channel) = 0;
    virtual bool pop(int channel, std::vector<uint8_t>* chunk, bool* closed) = 0;
};

template <class Device>
struct peer_of : sim_peer {
    explicit peer_of(Device& d) : device(d) {}
    int connect(int mode) override { return device.connect(mode); }
    int send(int c, const uint8_t* p, size_t n) override { return device.send(c, p, n); }
    int close_send(int c) override { return device.close_send(c); }
    void disconnect(int c) override { device.disconnect(c); }
    bool pop(int c, std::vector<uint8_t>* chunk, bool* closed) override {
        return device.pop(c, chunk, closed);
    }
    Device& device;
};

struct sim_host_faults {
    int refuse_mode = -1;  // transport_connect fails for this mode
    int send_error = 0;    // transport_send result
    int disconnect_send_error = 0;
    int disconnect_error = 0;
};

extern sim_host_faults g_sim_faults;
extern int g_sim_open_connections;

// Routes every new connection to peer (kept by the caller) and resets the faults.
void sim_host_install(sim_peer* peer);

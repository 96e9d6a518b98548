/*
 * Lets the library run its transport calls against a device simulated in the same process.
 * Creating a connection builds its state in memory the caller supplies and binds it to the peer
 * installed at that moment; connecting then yields the channel number that the later calls pass
 * back to that peer. Wait and receive share one staged chunk, so data found while waiting is kept
 * for the next receive. The faults and the count of open connections are plain globals, so tests
 * can set and read them directly.
 */
#include "sim_host.h"

#include <chrono>
#include <new>
#include <thread>

#include "fwupgrade/fwupgrade.h"

sim_host_faults g_sim_faults;
int g_sim_open_connections = 0;

namespace {

sim_peer* g_peer = nullptr;

struct sim_connection {
    sim_peer* peer;
    int channel = -1;
    zelvo_fwupgrade_transport_log_t log;
    void* log_user;
    bool staged_ready = false;
    std::vector<uint8_t> staged;
    std::vector<uint8_t> last;
};

sim_connection* conn(zelvo_fwupgrade_transport_t* t) {
    return reinterpret_cast<sim_connection*>(t);
}

int sim_create(zelvo_fwupgrade_transport_t** out, void* memory, size_t memory_size, const char* url,
               zelvo_fwupgrade_transport_log_t log, void* log_user) {
    if (out == nullptr || memory == nullptr || memory_size < sizeof(sim_connection) ||
        url == nullptr)
        return 3;
    sim_connection* c = new (memory) sim_connection();
    c->peer = g_peer;
    c->log = log;
    c->log_user = log_user;
    *out = reinterpret_cast<zelvo_fwupgrade_transport_t*>(c);
    ++g_sim_open_connections;
    return 0;
}

int sim_connect(zelvo_fwupgrade_transport_t* t, int mode, unsigned long) {
    if (mode == g_sim_faults.refuse_mode || conn(t)->peer == nullptr) return 4;
    conn(t)->channel = conn(t)->peer->connect(mode);
    return conn(t)->channel < 0 ? 4 : 0;
}

int sim_send(zelvo_fwupgrade_transport_t* t, const void* data, size_t size, int) {
    if (g_sim_faults.send_error != 0) return g_sim_faults.send_error;
    return conn(t)->peer->send(conn(t)->channel, static_cast<const uint8_t*>(data), size);
}

int sim_wait(zelvo_fwupgrade_transport_t** ts, int count, unsigned long timeout_us, int*) {
    if (ts == nullptr || count != 1) return 3;
    sim_connection* c = conn(ts[0]);
    bool closed = false;
    if (!c->staged_ready) c->staged_ready = c->peer->pop(c->channel, &c->staged, &closed);
    // A close also counts as ready, so the caller goes on to receive, where it is told with 4.
    if (c->staged_ready || closed) return 0;
    // Sleeps at most 20 ms and then reports 2, even when more time was asked for: 300000 us comes
    // back after about 20000, so the caller has to keep its own clock.
    unsigned long slice = timeout_us < 20000 ? timeout_us : 20000;
    std::this_thread::sleep_for(std::chrono::microseconds(slice));
    return 2;
}

int sim_receive(zelvo_fwupgrade_transport_t* t, size_t* size, void** data, int*) {
    sim_connection* c = conn(t);
    bool closed = false;
    *size = 0;
    *data = nullptr;
    if (!c->staged_ready) c->staged_ready = c->peer->pop(c->channel, &c->staged, &closed);
    if (c->staged_ready) {
        // The connection keeps the chunk, so the pointer handed out stays valid until the next
        // chunk is received.
        c->last.swap(c->staged);
        c->staged_ready = false;
        *size = c->last.size();
        *data = c->last.data();
        return 0;
    }
    if (closed) {
        if (c->log) c->log(c->log_user, 0, "sim: peer closed the connection");
        if (c->log) c->log(c->log_user, 1, "sim: dropped level");
        return 4;
    }
    return 0;
}

int sim_disconnect_send(zelvo_fwupgrade_transport_t* t) {
    if (g_sim_faults.disconnect_send_error != 0) return g_sim_faults.disconnect_send_error;
    return conn(t)->peer->close_send(conn(t)->channel);
}

int sim_disconnect(zelvo_fwupgrade_transport_t* t) {
    if (conn(t)->channel >= 0) conn(t)->peer->disconnect(conn(t)->channel);
    return g_sim_faults.disconnect_error;
}

int sim_destroy(zelvo_fwupgrade_transport_t* t) {
    // Ends only the object; the memory stays with whoever passed it to sim_create.
    conn(t)->~sim_connection();
    --g_sim_open_connections;
    return 0;
}

}  // namespace

void sim_host_install(sim_peer* peer) {
    g_peer = peer;
    g_sim_faults = sim_host_faults();
    static const zelvo_fwupgrade_host_transport_t table = {
        sim_create,  sim_connect,         sim_send,       sim_wait,
        sim_receive, sim_disconnect_send, sim_disconnect, sim_destroy};
    zelvo_fwupgrade_set_host_transport(&table);
}

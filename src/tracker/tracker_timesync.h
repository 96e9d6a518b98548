// Time-synchronisation exchange of the tracker client over its mode-3 connection: one
// 18-byte timestamp request out, the reply with the same sequence back, one
// tracker_timesync_t sample to the configuration's time-sync receiver.
//
// Framing: replies are fixed 18-byte records. On a stream socket (the local
// "zelvo-yrb://" connection) they are cut out of the byte stream by that size, so a reply
// split across reads, or merged with the next one, is reassembled; the bytes of a partial
// record are kept in the link between calls, so that leftovers of one exchange never shift
// the frames of the next. On a datagram socket ("rix-tcp://", UDP) each datagram must be
// one record.
//
// Threads: the link and its connection are used by one thread at a time. The caller runs
// the exchange and the drain on the thread that also closes the time-sync connection, or
// holds its own time-sync lock around them and around closing it; the functions take no
// lock of the client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tracker/tracker.h"
#include "tracker/tracker_streams.h"
#include "transport/transport_client.h"
#include "yrb/yrb_timesync.h"

#define TRACKER_TIMESYNC_TRIES 3
#define TRACKER_TIMESYNC_SEND_TIMEOUT_US 100000L
#define TRACKER_TIMESYNC_REPLY_WAIT_US 1000000UL
#define TRACKER_TIMESYNC_CONNECT_TIMEOUT_US 100000UL

// Per-client state of the exchange; embed one in the client and zero it at creation.
typedef struct tracker_timesync_link_t {
    uint32_t sequence;      // incremented before each exchange; only grows for the client's life
    int datagram;           // set by tracker_timesync_link_reset
    uint32_t partial_size;  // bytes of an incomplete record received so far (stream only)
    uint8_t partial[YRB_TIMESYNC_PACKET_SIZE];
} tracker_timesync_link_t;

// 1 when the URL's time-sync connection is a datagram socket ("rix-tcp://"), else 0.
int tracker_timesync_url_is_datagram(const char* url);

// Call after opening a new time-sync connection: forgets any partial record and takes
// the socket kind from the URL. Keeps the sequence.
void tracker_timesync_link_reset(tracker_timesync_link_t* link, const char* url);

// Reads and drops every stale byte waiting on the connection, keeping the record framing.
// 0 when the connection is still good; another transport result (the peer closed, a
// socket error) means it must be closed and reopened.
transport_error_t tracker_timesync_drain(tracker_timesync_link_t* link, transport_client_t* client);

// One exchange on an open connection. Sends the request up to TRACKER_TIMESYNC_TRIES
// times, each followed by up to reply_wait_us (0: TRACKER_TIMESYNC_REPLY_WAIT_US) of
// waiting for the reply; fills *out and calls config's time-sync receiver with it.
// Replies with an older sequence (late answers to earlier exchanges) are dropped.
// stop (may be null) ends the exchange as soon as it is ready: nothing is sent when it is
// ready at the start, and a wait for a reply gives up at once. A stopped exchange gives
// TRACKER_ERROR_OPERATION_FAILED without a log line (the caller asked for it).
// Results: 0 when the receiver accepted the sample; TRACKER_ERROR_OPERATION_FAILED for a
// failed send, wait or receive, a reply of the wrong size on a datagram socket, a record
// left incomplete for a whole wait on a stream, a reply that does not parse or carries a
// sequence never sent or another kind, for a missing or refusing receiver, and for a stop;
// TRACKER_ERROR_CONNECTION_FAILED when no reply came after every try; TRACKER_ERROR_INTERNAL for a
// null argument. *close_connection is set to 1 when the caller must close the time-sync connection
// (every failure but the receiver's and a stop before the request went out), else 0.
tracker_error_t tracker_timesync_exchange(tracker_timesync_link_t* link, transport_client_t* client,
                                          const tracker_config_t* config,
                                          const tracker_custom_log_t* log,
                                          unsigned long reply_wait_us,
                                          transport_wait_object_t* stop, tracker_timesync_t* out,
                                          int* close_connection);

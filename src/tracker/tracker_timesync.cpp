// Time-sync exchange of the tracker client. See tracker_timesync.h for the framing and
// threading rules.
#include "tracker/tracker_timesync.h"

#include <string.h>

#include "sif/sif.h"
#include "tracker/tracker_dispatch.h"

namespace {

// Runs one request and reply with the device and turns the pair into a clock sample.
// tracker_timesync_exchange first empties the connection through tracker_timesync_drain, then
// sends a numbered request, waits and reads. Both hand received bytes to on_timesync_data, which
// cuts them into records for on_record to judge. A reply_context_t lives for one call and carries
// the verdict back, while the link outlives the call and keeps the sequence and a half-received
// record. A newly opened connection needs tracker_timesync_link_reset before its first exchange.
#define TIMESYNC_LOG(log, error, function) \
    tracker_dispatch_log_error((log), (error), (function), __LINE__)

const char kFunction[] = "timesync";

// When done is set and error is clear, reply holds the answer; when both are set, a bad record
// ended the exchange.
struct reply_context_t {
    tracker_timesync_link_t* link;
    const tracker_custom_log_t* log;
    bool draining;  // before the request goes out every record is stale
    uint32_t sequence;
    bool done;
    tracker_error_t error;
    yrb_timesync_reply_t reply;
};

// Replies of earlier exchanges (a late answer, or the second answer to a resent request)
// carry an older sequence; they are dropped so that they cannot fail this exchange.
bool is_stale(uint32_t sequence, uint32_t current) {
    // The difference wraps modulo 2^32 and is read as signed, so the order survives a counter
    // wrap: current 1 against 0xFFFFFFFF gives 2, which is stale. Current 7 against 8 gives -1, a
    // sequence not sent yet, which on_record reports as an error.
    return (int32_t)(current - sequence) > 0;
}

void on_record(reply_context_t* ctx, const uint8_t* bytes) {
    if (ctx->draining || ctx->done) return;
    yrb_timesync_reply_t reply;
    const bool parsed =
        yrb_timesync_parse(bytes, YRB_TIMESYNC_PACKET_SIZE, &reply) == YRB_PARSER_ERROR_NO_ERROR;
    if (parsed && reply.kind == YRB_TIMESYNC_KIND_TIMESTAMP &&
        is_stale(reply.sequence, ctx->sequence))
        return;
    if (!parsed || reply.sequence != ctx->sequence || reply.kind != YRB_TIMESYNC_KIND_TIMESTAMP) {
        TIMESYNC_LOG(ctx->log, TRACKER_ERROR_INTERNAL, kFunction);
        ctx->error = TRACKER_ERROR_INTERNAL;
        ctx->done = true;
        return;
    }
    ctx->reply = reply;
    ctx->done = true;
}

bool on_timesync_data(const void* data, size_t size, void* user) {
    reply_context_t* ctx = static_cast<reply_context_t*>(user);
    tracker_timesync_link_t* link = ctx->link;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (link->datagram) {
        // A datagram is one record; any other size is no reply at all.
        if (size == YRB_TIMESYNC_PACKET_SIZE) {
            on_record(ctx, bytes);
            return true;
        }
        // While draining, or once a verdict is in, an odd-sized datagram has no exchange left to
        // fail, so it is swallowed.
        if (ctx->draining || ctx->done) return true;
        TIMESYNC_LOG(ctx->log, TRACKER_ERROR_OPERATION_FAILED, kFunction);
        ctx->error = TRACKER_ERROR_OPERATION_FAILED;
        return false;
    }
    // Stream: cut records out by their size, keeping a partial one for the next chunk.
    while (size > 0) {
        // With 5 bytes kept and a chunk of 20, room is 13: the first pass completes a record, and
        // the second keeps the remaining 7 bytes for the next call.
        const size_t room = YRB_TIMESYNC_PACKET_SIZE - link->partial_size;
        const size_t take = size < room ? size : room;
        memcpy(link->partial + link->partial_size, bytes, take);
        link->partial_size += (uint32_t)take;
        bytes += take;
        size -= take;
        if (link->partial_size == YRB_TIMESYNC_PACKET_SIZE) {
            // Clearing the count leaves the bytes in place, so on_record can still read them; the
            // next memcpy starts a new record at offset 0.
            link->partial_size = 0;
            on_record(ctx, link->partial);
        }
    }
    return true;
}

int64_t now_us() {
    return sif_get_timestamp_us();
}

bool stop_requested(transport_wait_object_t* stop) {
    return stop != nullptr && transport_wait(&stop, 1, 0, nullptr) == TRANSPORT_ERROR_NO_ERROR;
}

}  // namespace

int tracker_timesync_url_is_datagram(const char* url) {
    static const char kTcp[] = "rix-tcp://";
    return url != nullptr && strncmp(url, kTcp, sizeof kTcp - 1) == 0 ? 1 : 0;
}

void tracker_timesync_link_reset(tracker_timesync_link_t* link, const char* url) {
    if (link == nullptr) return;
    link->datagram = tracker_timesync_url_is_datagram(url);
    link->partial_size = 0;
}

transport_error_t tracker_timesync_drain(tracker_timesync_link_t* link,
                                         transport_client_t* client) {
    if (link == nullptr || client == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // No log or sequence is needed, because on_record returns at once while draining. A record cut
    // off here stays in the link: if 10 bytes of an old reply are drained and the other 8 arrive
    // after the next request, the whole record is then dropped by its older sequence.
    reply_context_t ctx{};
    ctx.link = link;
    ctx.draining = true;
    return transport_client_receive(client, on_timesync_data, &ctx);
}

tracker_error_t tracker_timesync_exchange(tracker_timesync_link_t* link, transport_client_t* client,
                                          const tracker_config_t* config,
                                          const tracker_custom_log_t* log,
                                          unsigned long reply_wait_us,
                                          transport_wait_object_t* stop, tracker_timesync_t* out,
                                          int* close_connection) {
    if (close_connection != nullptr) *close_connection = 0;
    if (link == nullptr || client == nullptr || out == nullptr || close_connection == nullptr)
        return TIMESYNC_LOG(log, TRACKER_ERROR_INTERNAL, kFunction);
    if (reply_wait_us == 0) reply_wait_us = TRACKER_TIMESYNC_REPLY_WAIT_US;
    if (stop_requested(stop)) return TRACKER_ERROR_OPERATION_FAILED;

    // Whatever is still waiting belongs to earlier exchanges.
    if (tracker_timesync_drain(link, client) != TRANSPORT_ERROR_NO_ERROR) {
        *close_connection = 1;
        return TIMESYNC_LOG(log, TRACKER_ERROR_OPERATION_FAILED, kFunction);
    }

    reply_context_t ctx{};
    ctx.link = link;
    ctx.log = log;
    ctx.sequence = ++link->sequence;
    uint8_t request[YRB_TIMESYNC_PACKET_SIZE];
    if (yrb_timesync_timestamp(ctx.sequence, request, sizeof request) != sizeof request)
        return TIMESYNC_LOG(log, TRACKER_ERROR_INTERNAL, kFunction);

    // The stop first, so that a peer that keeps sending cannot hold the exchange.
    transport_wait_object_t* objects[2] = {stop, transport_client_get_wait_object(client)};
    transport_wait_object_t** waited_on = stop != nullptr ? objects : objects + 1;
    const int object_count = stop != nullptr ? 2 : 1;
    const int64_t send_time = now_us();
    for (int attempt = 0; attempt < TRACKER_TIMESYNC_TRIES && !ctx.done; ++attempt) {
        if (transport_client_send(client, request, sizeof request,
                                  TRACKER_TIMESYNC_SEND_TIMEOUT_US) != TRANSPORT_ERROR_NO_ERROR) {
            *close_connection = 1;
            return TIMESYNC_LOG(log, TRACKER_ERROR_OPERATION_FAILED, kFunction);
        }
        // A reply may come in pieces: keep reading until it is whole or the try is over.
        const int64_t deadline = now_us() + (int64_t)reply_wait_us;
        bool timed_out = false;
        while (!ctx.done && !timed_out) {
            const int64_t left = deadline - now_us();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            int ready = -1;
            transport_error_t waited =
                transport_wait(waited_on, object_count, (unsigned long)left, &ready);
            if (waited == TRANSPORT_ERROR_TIMED_OUT) {
                timed_out = true;
                break;
            }
            if (waited != TRANSPORT_ERROR_NO_ERROR) {
                *close_connection = 1;
                return TIMESYNC_LOG(log, TRACKER_ERROR_OPERATION_FAILED, kFunction);
            }
            if (stop != nullptr && ready == 0) {
                // The request is out; its answer may still come, so the connection goes.
                *close_connection = 1;
                return TRACKER_ERROR_OPERATION_FAILED;
            }
            if (transport_client_receive(client, on_timesync_data, &ctx) !=
                TRANSPORT_ERROR_NO_ERROR) {
                *close_connection = 1;
                return TIMESYNC_LOG(log, TRACKER_ERROR_OPERATION_FAILED, kFunction);
            }
        }
        // A record that stays incomplete for a whole wait is a short reply: the stream has
        // lost its framing and only a new connection brings it back.
        if (timed_out && link->partial_size != 0) {
            *close_connection = 1;
            return TIMESYNC_LOG(log, TRACKER_ERROR_OPERATION_FAILED, kFunction);
        }
    }
    if (!ctx.done) {
        *close_connection = 1;
        return TIMESYNC_LOG(log, TRACKER_ERROR_CONNECTION_FAILED, kFunction);
    }
    if (ctx.error != TRACKER_ERROR_NO_ERROR) {
        *close_connection = 1;
        return TIMESYNC_LOG(log, TRACKER_ERROR_OPERATION_FAILED, kFunction);
    }
    out->local_send_time_us = send_time;
    out->local_receive_time_us = now_us();
    out->device_time_us = yrb_timesync_device_time_us(&ctx.reply);
    if (config == nullptr || config->timesync == nullptr) return TRACKER_ERROR_OPERATION_FAILED;
    return config->timesync(config->user, out) == 1 ? TRACKER_ERROR_NO_ERROR
                                                    : TRACKER_ERROR_OPERATION_FAILED;
}

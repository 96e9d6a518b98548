// The YRB tracker client object: construction in the caller's memory, connection life
// cycle with protocol-version negotiation, the connected-callback marker, logging and
// allocation helpers, the command cycle, and the processing thread's side of incoming
// data (wait_for_data, process_data, acquire/release_transports). Lock order and thread
// ownership are stated in tracker_yrb.h.
#include "tracker/tracker_yrb.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/transport_client.h"
#include "yrb/yrb_requests.h"

// Drives the tracker client over one command connection and one time-sync connection. A command
// draws a transaction id, sends, and reads until its reply arrives, dispatching stream packets met
// on the way; between commands the processing thread waits for data and reads it itself. Both
// paths feed the same parser through parse_all_added_data, so mutex_ decides who may read, and the
// wake signal makes a waiting thread give it up. A stream that loses its framing sets
// desynchronised_, which refuses further use until disconnect and connect have run. Reply values
// are copied into storage of the object that later replies overwrite.
#define LOG_ERROR(error, function) logged_error((error), (function), __LINE__)

namespace {

// Bytes of the reply copy area that copies may use.
constexpr size_t kReplyAreaLimit = TRACKER_REPLY_AREA_SIZE - 1;

tracker_log_level_t level_from_component(int level) {
    // Levels 1 to 4 pass through unchanged; anything else, such as 0 or 7, is logged as an error
    // so that the text is not lost.
    return (level >= 1 && level <= 4) ? static_cast<tracker_log_level_t>(level) : TRACKER_LOG_ERROR;
}

void tracker_yrb_log(void* user, yrb_parser_log_level_t level, const char* text) {
    static_cast<tracker_yrb_t*>(user)->internal_log(level_from_component(level), text);
}

void tracker_transport_log(void* user, transport_log_level_t level, const char* text) {
    if (user == nullptr) return;
    static_cast<tracker_yrb_t*>(user)->internal_log(level_from_component(level), text);
}

void* tracker_yrb_alloc(void* user, size_t size) {
    return static_cast<tracker_yrb_t*>(user)->payload_alloc(size);
}

void tracker_yrb_free(void* user, void* block) {
    static_cast<tracker_yrb_t*>(user)->payload_free(block);
}

// Thin wrappers over the thread-specific keys: 1 on success, 0 on failure.
int tls_create(pthread_key_t* key) {
    // The key gets no destructor because its value is the tracker object itself, which must not be
    // released when a thread ends.
    return pthread_key_create(key, nullptr) == 0 ? 1 : 0;
}
int tls_destroy(pthread_key_t key) {
    return pthread_key_delete(key) == 0 ? 1 : 0;
}
int tls_set(pthread_key_t key, const void* value) {
    return pthread_setspecific(key, value) == 0 ? 1 : 0;
}
void* tls_get(pthread_key_t key) {
    return pthread_getspecific(key);
}

// Two outcomes are kept apart: *status is the verdict of the reply, while result records a failure
// of the stream. A command can therefore succeed even though the stream broke right after its
// reply.
struct response_wait_t {
    tracker_yrb_t* tracker;
    tracker_error_t result;
    tracker_error_t* status;
    uint32_t transaction_id;
    yrb_package_t* package;
    bool reply_found;
};

bool on_response_data(const void* bytes, size_t n, void* user) {
    response_wait_t* wait = static_cast<response_wait_t*>(user);
    tracker_yrb_t* t = wait->tracker;
    // The whole chunk goes into the parser before anything is judged, so packets that follow the
    // reply in the same chunk are still parsed and dispatched.
    if (yrb_parser_add_data(t->parser_, bytes, n) != YRB_PARSER_ERROR_NO_ERROR) {
        wait->result = t->LOG_ERROR(TRACKER_ERROR_INTERNAL, "on_response_data");
        return false;
    }
    const tracker_error_t error = t->parse_all_added_data(wait->transaction_id, wait->package,
                                                          wait->status, &wait->reply_found);
    // A stream packet or notification that fails is dropped where it failed (logged
    // there); it does not decide the command's result. Only a stream that lost its
    // framing ends the wait.
    if (error == TRACKER_ERROR_CONNECTION_FAILED && wait->result == TRACKER_ERROR_NO_ERROR) {
        wait->result = error;
    }
    // Returning false asks the transport to stop delivering: either the reply is there or the
    // stream is unusable.
    return !wait->reply_found && wait->result == TRACKER_ERROR_NO_ERROR;
}

// lost means that the connection can no longer be used; first_error is only the first packet
// failure, after which reading goes on.
struct subscription_wait_t {
    tracker_yrb_t* tracker;
    tracker_error_t first_error;
    bool lost;
};

bool on_subscription_data(const void* bytes, size_t n, void* user) {
    subscription_wait_t* wait = static_cast<subscription_wait_t*>(user);
    tracker_yrb_t* t = wait->tracker;
    if (yrb_parser_add_data(t->parser_, bytes, n) != YRB_PARSER_ERROR_NO_ERROR) {
        t->LOG_ERROR(TRACKER_ERROR_INTERNAL, "on_subscription_data");
        wait->lost = true;
        return false;
    }
    // With id 0 and null outputs no reply is awaited, so a response found here is a late one and
    // is discarded, while other packets are dispatched.
    const tracker_error_t error = t->parse_all_added_data(0, nullptr, nullptr, nullptr);
    if (error == TRACKER_ERROR_CONNECTION_FAILED) {
        wait->lost = true;
        return false;
    }
    // A bad packet is dropped with its error; the rest of the data is still read.
    if (error != TRACKER_ERROR_NO_ERROR && wait->first_error == TRACKER_ERROR_NO_ERROR) {
        wait->first_error = error;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and destruction

tracker_yrb_t::tracker_yrb_t()
    : has_alloc_(false),
      alloc_(),
      has_log_(false),
      log_(),
      transaction_counter_(0),
      protocol_version_(0),
      constructed_(false),
      desynchronised_(false),
      connection_(nullptr),
      send_buffer_(send_inline_),
      send_buffer_size_(sizeof(send_inline_)),
      parser_(nullptr),
      reply_blob_(nullptr),
      reply_blob_size_(0),
      context_(nullptr),
      mutex_(nullptr),
      timesync_mutex_(nullptr),
      data_processed_signal_(nullptr),
      wake_signal_(nullptr),
      commands_waiting_(0),
      timesync_connection_(nullptr),
      timesync_link_(),
      payload_cache_free_(nullptr),
      payload_cache_(nullptr),
      payload_cache_size_(0),
      marker_key_(),
      marker_key_valid_(false),
      transports_lock_(nullptr),
      transports_held_(false) {
    memset(&config_, 0, sizeof(config_));
    // Two mutexes: the connection and the time-sync connection.
    context_ = sif_context_create(2, 1, 0, context_block_, sizeof(context_block_));
    // An early return leaves constructed_ false, which makes initialize, terminate, reconnect and
    // the data calls refuse to run. Members not yet reached keep their null values, so the
    // destructor can take apart a half-built object.
    if (context_ == nullptr) return;
    if (!tls_create(&marker_key_)) return;
    // A pthread key has no value that means unset, so this flag tells in_connected_callback and
    // the destructor whether the key may be used.
    marker_key_valid_ = true;
    mutex_ = sif_mutex_create(context_);
    timesync_mutex_ = sif_mutex_create(context_);
    if (mutex_ == nullptr || timesync_mutex_ == nullptr) return;
    if (transport_signal_create(&data_processed_signal_, data_processed_block_,
                                sizeof(data_processed_block_), tracker_transport_log,
                                this) != TRANSPORT_ERROR_NO_ERROR) {
        // Back to null, so that the destructor does not destroy a signal that was not created.
        data_processed_signal_ = nullptr;
        return;
    }
    if (transport_signal_create(&wake_signal_, wake_block_, sizeof(wake_block_),
                                tracker_transport_log, this) != TRANSPORT_ERROR_NO_ERROR) {
        wake_signal_ = nullptr;
        return;
    }
    constructed_ = true;
}

tracker_yrb_t::~tracker_yrb_t() {
    // payload_cache_ names the block kept for reuse, and payload_cache_free_ is set only while
    // that block is not lent out. Freeing through the second pointer alone releases it once.
    if (payload_cache_free_ != nullptr) {
        internal_free(payload_cache_free_);
        payload_cache_free_ = nullptr;
        payload_cache_ = nullptr;
    }
    if (reply_blob_ != nullptr) internal_free(reply_blob_);
    reply_blob_ = nullptr;
    // The mutexes were created from the context, so they go before it. The connection and the
    // parser are not released here: disconnect does that and has to have run while the mutexes
    // still existed.
    if (mutex_ != nullptr) sif_mutex_destroy(mutex_);
    if (timesync_mutex_ != nullptr) sif_mutex_destroy(timesync_mutex_);
    mutex_ = timesync_mutex_ = nullptr;
    if (context_ != nullptr) sif_context_destroy(context_);
    context_ = nullptr;
    // send_inline_ is part of the object; only a buffer that ensure_send_buffer_size put in its
    // place came from the allocator.
    if (send_buffer_ != send_inline_) internal_free(send_buffer_);
    send_buffer_ = send_inline_;
    if (marker_key_valid_) tls_destroy(marker_key_);
    marker_key_valid_ = false;
    if (data_processed_signal_ != nullptr) transport_signal_destroy(data_processed_signal_);
    if (wake_signal_ != nullptr) transport_signal_destroy(wake_signal_);
    data_processed_signal_ = wake_signal_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Logging and allocation

void tracker_yrb_t::internal_log(tracker_log_level_t level, const char* text) {
    if (has_log_ && log_.fn != nullptr) log_.fn(log_.user, level, text);
}

void tracker_yrb_t::internal_logf(tracker_log_level_t level, const char* format, ...) {
    // Without a log the formatting is skipped altogether.
    if (!has_log_) return;
    char line[256];  // longer lines are cut to 255 characters
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    internal_log(level, line);
}

// Hands the error back unchanged, so a caller can log and return in one expression.
// TRACKER_ERROR_NO_ERROR passes through silently, which lets disconnect and reconnect wrap their
// final result without checking it first.
tracker_error_t tracker_yrb_t::logged_error(tracker_error_t error, const char* function, int line) {
    if (error != TRACKER_ERROR_NO_ERROR) {
        internal_logf(TRACKER_LOG_ERROR, "%s(%i): error \"%s\" (%08x) in function \"%s\"",
                      "tracker_yrb", line, tracker_string_from_error(error), (unsigned)error,
                      function);
    }
    return error;
}

// A block must go back to the allocator it came from. initialize therefore installs the caller's
// functions before connect, where the first allocation can happen, and internal_free makes the
// same choice from has_alloc_.
void* tracker_yrb_t::internal_malloc(size_t size) {
    return has_alloc_ ? alloc_.malloc(alloc_.user, size) : malloc(size);
}

void tracker_yrb_t::internal_free(void* block) {
    if (block == nullptr) return;
    if (has_alloc_) {
        alloc_.free(alloc_.user, block);
    } else {
        free(block);
    }
}

// The parser gives every large payload back before it reads the next packet, so one
// block kept for reuse serves a steady stream of images without allocating.
void* tracker_yrb_t::payload_alloc(size_t size) {
    if (size > TRACKER_MAX_PAYLOAD) return nullptr;  // the queue then skips the packet
    if (payload_cache_free_ != nullptr) {
        // With a cached block of 1000 bytes, a request for 800 reuses it. A request for 2000 frees
        // it and clears payload_cache_, so that the new block of 2000 bytes takes its place as the
        // cached one.
        if (payload_cache_size_ >= size) {
            void* block = payload_cache_free_;
            payload_cache_free_ = nullptr;
            return block;
        }
        internal_free(payload_cache_free_);
        payload_cache_free_ = nullptr;
        payload_cache_ = nullptr;
        payload_cache_size_ = 0;
    }
    void* block = internal_malloc(size);
    // When the cached block is lent out, payload_cache_ is still set. A second block is then an
    // ordinary one, which payload_free releases instead of keeping.
    if (block != nullptr && payload_cache_ == nullptr) {
        payload_cache_ = block;
        payload_cache_size_ = size;
    }
    return block;
}

void tracker_yrb_t::payload_free(void* block) {
    if (block == nullptr) return;
    // Recognised by address: the cached block is only marked as available again, and its size in
    // payload_cache_size_ still holds.
    if (block == payload_cache_) {
        payload_cache_free_ = block;
        return;
    }
    internal_free(block);
}

// ---------------------------------------------------------------------------------------
// Connection life cycle

sif_mutex* tracker_yrb_t::get_mutex() {
    // Inside the connected callback this thread already holds mutex_, and taking it again would
    // block on itself. Callers must read null as "already locked" and skip both the lock and the
    // unlock.
    return in_connected_callback() ? nullptr : mutex_;
}

bool tracker_yrb_t::in_connected_callback() {
    // The key belongs to this object and its value to the calling thread, so other threads still
    // see null during the callback and take the lock as usual.
    return marker_key_valid_ && tls_get(marker_key_) != nullptr;
}

tracker_error_t tracker_yrb_t::initialize(const tracker_config_t* config,
                                          const tracker_custom_alloc_t* alloc,
                                          const tracker_custom_log_t* log,
                                          tracker_connected_callback_t connected, void* user) {
    if (!constructed_) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "initialize");
    if (config == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "initialize");
    config_ = *config;
    // The copied URL may fill its array without a terminator; this one bounds every later read of
    // it as a string.
    config_.url[sizeof(config_.url) - 1] = '\0';
    if (alloc != nullptr) {
        if (alloc->malloc == nullptr || alloc->free == nullptr) {
            return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, "initialize");
        }
        alloc_ = *alloc;
        has_alloc_ = true;
    }
    if (log != nullptr) {
        if (log->fn == nullptr) return LOG_ERROR(TRACKER_ERROR_INVALID_PARAMETER, "initialize");
        log_ = *log;
        has_log_ = true;
    }
    // connect and the commands it sends expect the connection lock to be held. It stays held
    // through the connected callback, so other threads cannot slip a command in before the setup
    // is complete.
    sif_mutex_lock(mutex_);
    const tracker_error_t error = connect(connected, user);
    sif_mutex_unlock(mutex_);
    return error;
}

tracker_error_t tracker_yrb_t::connect(tracker_connected_callback_t connected, void* user) {
    desynchronised_ = false;
    if (yrb_parser_create(&parser_, parser_block_, sizeof(parser_block_), tracker_yrb_log, this,
                          tracker_yrb_alloc, tracker_yrb_free, this) != YRB_PARSER_ERROR_NO_ERROR) {
        parser_ = nullptr;
        const tracker_error_t closed = disconnect();
        if (closed != TRACKER_ERROR_NO_ERROR) LOG_ERROR(closed, "connect");
        return LOG_ERROR(TRACKER_ERROR_INTERNAL, "connect");
    }
    // The tracker must not choose how much we allocate: nothing real comes near this, and
    // a header announcing more is taken as a stream out of step (parse_all_added_data).
    parser_->queue.maximum_payload = TRACKER_MAX_PAYLOAD;

    transport_client_t* client = nullptr;
    if (transport_client_create(&client, config_.url, TRANSPORT_MODE_YRB,
                                TRACKER_CONNECT_TIMEOUT_US, nullptr, nullptr, connection_block_,
                                sizeof(connection_block_), tracker_transport_log,
                                this) != TRANSPORT_ERROR_NO_ERROR) {
        // A failed handshake still hands back the closed client; destroying it is harmless.
        if (client != nullptr) transport_client_destroy(client);
        disconnect();
        return LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "connect");
    }
    connection_ = client;

    // Offer every version we speak; the device picks one.
    uint32_t versions[TRACKER_PROTOCOL_VERSION_MAX - TRACKER_PROTOCOL_VERSION_MIN + 1];
    for (uint32_t i = 0; i < sizeof(versions) / sizeof(versions[0]); ++i) {
        versions[i] = TRACKER_PROTOCOL_VERSION_MIN + i;
    }
    const uint32_t tid = ++transaction_counter_;
    const size_t length =
        yrb_upgrade_channel_protocol(tid, versions, sizeof(versions) / sizeof(versions[0]),
                                     send_buffer_, send_buffer_size_, nullptr);
    yrb_package_t reply;
    tracker_error_t error =
        send_and_retrieve_response(send_buffer_, length, &reply, TRACKER_VERSION_TIMEOUT_US);
    if (error != TRACKER_ERROR_NO_ERROR) {
        disconnect();
        return LOG_ERROR(error, "connect");
    }
    static const uint32_t kVersionReply[] = {YRB_VALUE_U32};
    if (validate_package(&reply, 1, kVersionReply, "connect") != TRACKER_ERROR_NO_ERROR) {
        disconnect();
        return TRACKER_ERROR_INTERNAL;
    }
    // The device may answer any version: every operation gates on the minimum it needs,
    // so a newer device (1.9, 2.x) passes them all and an older one is refused per operation.
    protocol_version_ = reply.values[0].value.u32;

    if (connected == nullptr) return TRACKER_ERROR_NO_ERROR;

    if (!tls_set(marker_key_, this)) {
        // Without the marker the callback's commands would wait for the lock we hold.
        disconnect();
        return LOG_ERROR(TRACKER_ERROR_INTERNAL, "connect");
    }
    const tracker_error_t result = connected(this, user);
    const bool cleared = tls_set(marker_key_, nullptr) != 0;
    if (result != TRACKER_ERROR_NO_ERROR) {
        if (!cleared) LOG_ERROR(TRACKER_ERROR_INTERNAL, "connect");
        disconnect();
        return LOG_ERROR(result, "connect");
    }
    if (!cleared) {
        disconnect();
        return LOG_ERROR(TRACKER_ERROR_INTERNAL, "connect");
    }
    return TRACKER_ERROR_NO_ERROR;
}

// Runs through every step even when one fails and returns the first error. Each pointer is set to
// null after its release, so a second call finds nothing to do; the failure paths of connect rely
// on that.
tracker_error_t tracker_yrb_t::disconnect() {
    tracker_error_t first = TRACKER_ERROR_NO_ERROR;
    if (timesync_mutex_ != nullptr) {
        // The caller may hold mutex_ here, so the order is mutex_ first, then timesync_mutex_.
        // timesync takes only the second one; taking mutex_ while holding it would allow a
        // deadlock.
        sif_mutex_lock(timesync_mutex_);
        const tracker_error_t error = disconnect_timesync();
        sif_mutex_unlock(timesync_mutex_);
        if (error != TRACKER_ERROR_NO_ERROR) first = error;
    }
    if (connection_ != nullptr) {
        if (transport_client_destroy(connection_) != TRANSPORT_ERROR_NO_ERROR) {
            LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "disconnect");
            if (first == TRACKER_ERROR_NO_ERROR) first = TRACKER_ERROR_CONNECTION_FAILED;
        }
        connection_ = nullptr;
    }
    if (parser_ != nullptr) {
        if (yrb_parser_destroy(parser_) != YRB_PARSER_ERROR_NO_ERROR) {
            LOG_ERROR(TRACKER_ERROR_INTERNAL, "disconnect");
            if (first == TRACKER_ERROR_NO_ERROR) first = TRACKER_ERROR_INTERNAL;
        }
        parser_ = nullptr;
    }
    desynchronised_ = false;
    return LOG_ERROR(first, "disconnect");
}

tracker_error_t tracker_yrb_t::terminate() {
    if (!constructed_) return TRACKER_ERROR_INTERNAL;
    // Raised before locking, not after: wait_for_data may be asleep while holding mutex_, and only
    // this signal makes it return and let go before its timeout. Since commands_waiting_ is not
    // raised here, that wait simply ends.
    transport_signal_raise(wake_signal_);
    sif_mutex* mutex = get_mutex();
    if (mutex != nullptr) sif_mutex_lock(mutex);
    const tracker_error_t error = disconnect();
    if (mutex != nullptr) sif_mutex_unlock(mutex);
    return error;
}

tracker_error_t tracker_yrb_t::reconnect(tracker_connected_callback_t connected, void* user) {
    if (!constructed_) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "reconnect");
    // As in terminate, a wait that holds the lock has to be woken first. The lock then covers both
    // halves, so other threads do not see the gap between the old connection and the new one.
    transport_signal_raise(wake_signal_);
    sif_mutex* mutex = get_mutex();
    if (mutex != nullptr) sif_mutex_lock(mutex);
    disconnect();  // a failure is logged there; the new connection does not depend on it
    const tracker_error_t error = connect(connected, user);
    if (mutex != nullptr) sif_mutex_unlock(mutex);
    return LOG_ERROR(error, "reconnect");
}

tracker_error_t tracker_yrb_t::get_device_protocol_version(unsigned int* out) {
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "get_device_protocol_version");
    *out = protocol_version_.load();
    return TRACKER_ERROR_NO_ERROR;
}

// ---------------------------------------------------------------------------------------
// Time-synchronisation connection (time-sync mutex held by the caller)

tracker_error_t tracker_yrb_t::ensure_timesync_connected() {
    // The drain doubles as a check that the connection is alive: its failure leads to a new
    // connection in the same call, not to a failed time sync.
    if (timesync_connection_ != nullptr) {
        // Stale bytes of an abandoned exchange are dropped; a dead connection is replaced.
        if (tracker_timesync_drain(&timesync_link_, timesync_connection_) ==
            TRANSPORT_ERROR_NO_ERROR) {
            return TRACKER_ERROR_NO_ERROR;
        }
        transport_client_destroy(timesync_connection_);
        timesync_connection_ = nullptr;
    }
    transport_client_t* client = nullptr;
    if (transport_client_create(&client, config_.url, TRANSPORT_MODE_TIMESYNC,
                                TRACKER_CONNECT_TIMEOUT_US, nullptr, nullptr, timesync_block_,
                                sizeof(timesync_block_), tracker_transport_log,
                                this) != TRANSPORT_ERROR_NO_ERROR) {
        if (client != nullptr) transport_client_destroy(client);
        return LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "ensure_timesync_connected");
    }
    timesync_connection_ = client;
    // Bytes of a partial record from the previous connection would shift the framing of the new
    // one. The sequence carries on, so numbers are not reused across connections.
    tracker_timesync_link_reset(&timesync_link_, config_.url);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_yrb_t::disconnect_timesync() {
    if (timesync_connection_ == nullptr) return TRACKER_ERROR_NO_ERROR;
    const transport_error_t rc = transport_client_destroy(timesync_connection_);
    timesync_connection_ = nullptr;
    if (rc != TRANSPORT_ERROR_NO_ERROR) {
        return LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "disconnect_timesync");
    }
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_yrb_t::timesync(tracker_timesync_t* out) {
    return timesync_until(out, nullptr);
}

tracker_error_t tracker_yrb_t::timesync_until(tracker_timesync_t* out,
                                              transport_wait_object_t* stop) {
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "timesync");
    if (!constructed_) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "timesync");
    // A caller that is stopping gets no new connection either.
    if (stop != nullptr && transport_wait(&stop, 1, 0, nullptr) == TRANSPORT_ERROR_NO_ERROR)
        return TRACKER_ERROR_OPERATION_FAILED;
    // Serialised with disconnect, which may run on another thread.
    sif_mutex_lock(timesync_mutex_);
    if (ensure_timesync_connected() != TRACKER_ERROR_NO_ERROR) {
        sif_mutex_unlock(timesync_mutex_);
        return LOG_ERROR(TRACKER_ERROR_OPERATION_FAILED, "timesync");
    }
    int close_connection = 0;
    const tracker_error_t error =
        tracker_timesync_exchange(&timesync_link_, timesync_connection_, &config_,
                                  has_log_ ? &log_ : nullptr, 0, stop, out, &close_connection);
    if (close_connection) disconnect_timesync();
    sif_mutex_unlock(timesync_mutex_);
    return error;
}

// ---------------------------------------------------------------------------------------
// Command cycle (connection lock held)

tracker_error_t tracker_yrb_t::ensure_send_buffer_size(size_t size) {
    // Growing does not carry the old content over, so this must come before a request is encoded.
    // When the allocation fails, the old buffer and its size stay in use.
    if (size <= send_buffer_size_) return TRACKER_ERROR_NO_ERROR;
    unsigned char* buffer = static_cast<unsigned char*>(internal_malloc(size));
    if (buffer == nullptr)
        return LOG_ERROR(TRACKER_ERROR_ALLOCATION_FAILED, "ensure_send_buffer_size");
    if (send_buffer_ != send_inline_) internal_free(send_buffer_);
    send_buffer_ = buffer;
    send_buffer_size_ = size;
    return TRACKER_ERROR_NO_ERROR;
}

// Expects the request to carry the current value of transaction_counter_. On success the values in
// *package point into storage of this object and hold only until a later reply is copied there.
tracker_error_t tracker_yrb_t::send_and_retrieve_response(const void* buffer, size_t length,
                                                          yrb_package_t* package, long timeout_us) {
    memset(package, 0, sizeof(*package));
    if (length == 0) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "send_and_retrieve_response");
    if (connection_ == nullptr || parser_ == nullptr || desynchronised_) {
        return TRACKER_ERROR_CONNECTION_FAILED;
    }
    const uint32_t tid = transaction_counter_;
    // Zero or a negative timeout means no deadline, which is turned into the ceiling here and
    // again in process_until_response. The send and the wait each get the full time.
    const long send_timeout = timeout_us > 0 ? timeout_us : TRACKER_NO_DEADLINE_CEILING_US;
    if (transport_client_send(connection_, buffer, length, send_timeout) !=
        TRANSPORT_ERROR_NO_ERROR) {
        return LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "send_and_retrieve_response");
    }
    tracker_error_t status = TRACKER_ERROR_NO_ERROR;
    const tracker_error_t error = process_until_response(timeout_us, tid, package, &status);
    if (error != TRACKER_ERROR_NO_ERROR) LOG_ERROR(error, "send_and_retrieve_response");
    // A reply that arrived gives its own verdict, whatever else failed meanwhile.
    if (package->kind == YRB_PACKAGE_RESPONSE && package->transaction_id == tid) return status;
    return error != TRACKER_ERROR_NO_ERROR ? error : TRACKER_ERROR_INTERNAL;
}

tracker_error_t tracker_yrb_t::send_and_ensure_response(const void* buffer, size_t length,
                                                        long timeout_us) {
    yrb_package_t package;
    return send_and_retrieve_response(buffer, length, &package, timeout_us);
}

tracker_error_t tracker_yrb_t::process_until_response(long timeout_us, uint32_t transaction_id,
                                                      yrb_package_t* package,
                                                      tracker_error_t* status) {
    if (connection_ == nullptr || parser_ == nullptr) return TRACKER_ERROR_CONNECTION_FAILED;
    memset(package, 0, sizeof(*package));
    // "No deadline" still ends: a silent device must not hold the connection for ever.
    const int64_t limit = timeout_us > 0 ? timeout_us : TRACKER_NO_DEADLINE_CEILING_US;
    // An absolute point in time, so a steady flow of stream packets cannot keep extending the wait
    // for a reply that does not come.
    const int64_t deadline = sif_get_timestamp_us() + limit;
    response_wait_t wait = {this, TRACKER_ERROR_NO_ERROR, status, transaction_id, package, false};
    transport_wait_object_t* objects[1] = {transport_client_get_wait_object(connection_)};
    for (;;) {
        const int64_t now = sif_get_timestamp_us();
        if (now >= deadline) {
            return LOG_ERROR(TRACKER_ERROR_FIRMWARE_NO_RESPONSE, "process_until_response");
        }
        unsigned long slice = TRACKER_WAIT_SLICE_US;
        // The last slice shrinks to what is left. The check above has already returned for now >=
        // deadline, so the difference is at least 1 and the conversion to unsigned cannot wrap.
        if (deadline - now < static_cast<int64_t>(slice))
            slice = static_cast<unsigned long>(deadline - now);
        const transport_error_t waited = transport_wait(objects, 1, slice, nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR) {
            return LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "process_until_response");
        }
        const transport_error_t received =
            transport_client_receive(connection_, on_response_data, &wait);
        // The order of these checks matters: a reply that was found wins over a broken stream and
        // over a failed receive, for instance when the peer closes right after answering. Only
        // when there is neither a reply nor a failure does the loop wait again.
        if (wait.result != TRACKER_ERROR_NO_ERROR) {
            if (wait.reply_found) return TRACKER_ERROR_NO_ERROR;
            return LOG_ERROR(wait.result, "process_until_response");
        }
        if (wait.reply_found) return TRACKER_ERROR_NO_ERROR;
        if (received == TRANSPORT_ERROR_NO_ERROR) continue;
        return LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "process_until_response");
    }
}

// The context borrows pointers into this object and is rebuilt for each parse run. A null log or
// alloc tells the dispatcher that the caller supplied none.
void tracker_yrb_t::make_dispatch_context(tracker_dispatch_context_t* ctx) {
    ctx->config = &config_;
    ctx->user = config_.user;
    ctx->log = has_log_ ? &log_ : nullptr;
    ctx->alloc = has_alloc_ ? &alloc_ : nullptr;
    ctx->protocol_version = protocol_version_.load();
    ctx->data_processed = data_processed_signal_;
}

// Parses until the parser asks for more data, so one call may handle several packets or none. The
// return value speaks for the stream, while the outcome of an awaited reply goes through *status
// and *reply_found. Passing null for the three outputs means that no reply is awaited.
tracker_error_t tracker_yrb_t::parse_all_added_data(uint32_t transaction_id, yrb_package_t* package,
                                                    tracker_error_t* status, bool* reply_found) {
    tracker_dispatch_context_t ctx;
    make_dispatch_context(&ctx);
    tracker_error_t first = TRACKER_ERROR_NO_ERROR;
    for (;;) {
        yrb_package_t current;
        const yrb_parser_error_t parsed = yrb_parser_parse(parser_, &current);
        if (parsed == YRB_PARSER_ERROR_NEED_MORE_DATA) {
            // A header announcing more than any real packet leaves the queue skipping
            // bytes it can no longer frame: the rest of the stream cannot be trusted.
            // (A packet skipped because its block could not be had keeps the framing.)
            if (parser_->queue.state == ETP_IPQ_SKIP &&
                parser_->queue.header.payload_length > TRACKER_MAX_PAYLOAD) {
                desynchronised_ = true;
                internal_logf(TRACKER_LOG_ERROR,
                              "tracker announced a packet of %u bytes; stream out of step",
                              parser_->queue.header.payload_length);
                // Replaces an earlier packet error on purpose: the callers look for exactly this
                // code to know that the connection is lost, and a kept minor error would hide it.
                first = LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "parse_all_added_data");
            }
            return first;
        }
        tracker_error_t error = tracker_error_from_parser_error(parsed);
        if (error != TRACKER_ERROR_NO_ERROR) {
            LOG_ERROR(error, "parse_all_added_data");
        } else if (current.kind != YRB_PACKAGE_RESPONSE) {
            // Responses are not dispatched, since they concern only the command that waits for
            // them. A dispatch failure is remembered, but the loop goes on to the next packet.
            error = LOG_ERROR(tracker_process_package(&ctx, &current), "parse_all_added_data");
        }
        // Only a response answers a command: a stream packet or notification that happens
        // to carry the awaited id is dispatched like any other.
        const bool awaited = package != nullptr && status != nullptr && reply_found != nullptr &&
                             !*reply_found && current.kind == YRB_PACKAGE_RESPONSE &&
                             current.transaction_id == transaction_id;
        // While id 7 is awaited, a response with id 6 and a notification with id 7 both fail this
        // test. The first response with id 7 passes, and a second one does not, because
        // *reply_found is already set.
        if (awaited) {
            *package = current;
            *status = error;
            *reply_found = true;
            if (error == TRACKER_ERROR_NO_ERROR) {
                // The parser reuses its value area with the next packet.
                const tracker_error_t copied = copy_package_data(package);
                // A copy that failed halfway leaves package->values pointing into the parser.
                // Clearing both fields keeps the caller from reading it, and the changed status
                // makes the command fail although the device accepted it.
                if (copied != TRACKER_ERROR_NO_ERROR) {
                    *status = copied;
                    package->value_count = 0;
                    package->values = nullptr;
                }
            }
            continue;  // the reply's verdict is the command's, not a failure of the stream
        }
        if (current.kind == YRB_PACKAGE_RESPONSE && error != TRACKER_ERROR_NO_ERROR) {
            continue;  // a late or foreign reply's status concerns no one waiting now
        }
        if (error != TRACKER_ERROR_NO_ERROR && first == TRACKER_ERROR_NO_ERROR) first = error;
    }
}

// Moves a reply out of the parser's memory so that it survives the next packet. The value records
// go to the start of reply_area_, followed by the data they point to; a blob too large for the
// remaining room goes to reply_blob_. package->values is switched to the copy only after every
// record has been handled.
tracker_error_t tracker_yrb_t::copy_package_data(yrb_package_t* package) {
    const int32_t count = package->value_count;
    if (count <= 0 || package->values == nullptr) {
        package->value_count = 0;
        package->values = nullptr;
        return TRACKER_ERROR_NO_ERROR;
    }
    if (count > YRB_DEFINITION_MAX_VALUES)
        return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
    size_t used = static_cast<size_t>(count) * sizeof(yrb_value_t);
    if (used > kReplyAreaLimit) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
    yrb_value_t* copy = reinterpret_cast<yrb_value_t*>(reply_area_);
    // This copies the records alone: their pointers still lead into the parser until the loop
    // below replaces them one by one.
    memcpy(copy, package->values, used);

    // Copies what a record points to after the records, 8-byte aligned; null when the
    // area has no room left.
    auto place = [&](const void* source, size_t n) -> void* {
        // Rounds up to a multiple of 8: used 45 gives start 48, and copying 10 bytes moves used to
        // 58, so the next item starts at 64. An exact multiple such as 40 stays as it is.
        const size_t start = (used + 7u) & ~static_cast<size_t>(7u);
        // Checking start first keeps the subtraction from wrapping, and comparing n with the
        // remaining room avoids an overflow that start + n could have.
        if (start > kReplyAreaLimit || n > kReplyAreaLimit - start) return nullptr;
        if (n != 0) memcpy(reply_area_ + start, source, n);
        used = start + n;
        return reply_area_ + start;
    };

    for (int32_t i = 0; i < count; ++i) {
        yrb_value_t* v = &copy[i];
        switch (v->type) {
            case YRB_VALUE_STRING: {
                if (v->value.str == nullptr) break;
                // The extra byte takes the terminator along, so the copy can be read as a string
                // by itself.
                void* s = place(v->value.str, strlen(v->value.str) + 1);
                if (s == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
                v->value.str = static_cast<const char*>(s);
                break;
            }
            case YRB_VALUE_STRING_VECTOR: {
                const uint32_t n = v->value.strings.count;
                if (n == 0) {
                    // A count of zero may still come with a pointer into the parser, so it is
                    // dropped.
                    v->value.strings.items = nullptr;
                    break;
                }
                if (v->value.strings.items == nullptr) {
                    return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
                }
                // Two levels are copied: the pointer array first, then each string, whose new
                // address overwrites its slot in the copied array. With used at 32 and 8-byte
                // pointers, the strings "ab" and "c" put the array at 32, "ab" at 48 and "c" at
                // 56. Null entries stay null.
                const char** items = static_cast<const char**>(
                    place(v->value.strings.items, static_cast<size_t>(n) * sizeof(const char*)));
                if (items == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
                for (uint32_t k = 0; k < n; ++k) {
                    if (items[k] == nullptr) continue;
                    void* s = place(items[k], strlen(items[k]) + 1);
                    if (s == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
                    items[k] = static_cast<const char*>(s);
                }
                v->value.strings.items = items;
                break;
            }
            case YRB_VALUE_FLOAT_VECTOR:
            case YRB_VALUE_STREAM_TYPE_LIST:
            case YRB_VALUE_STREAM_COLUMN_LIST:
            case YRB_VALUE_EXTENSION_LIST:
            case YRB_VALUE_KEYVALUE_PAIRS:
            case YRB_VALUE_KEYVALUE_LIST:
            case YRB_VALUE_U32_PAIR_LIST:
            case YRB_VALUE_LED_CONF_LIST: {
                const uint32_t n = v->value.list.count;
                if (n == 0) {
                    v->value.list.items = nullptr;
                    break;
                }
                if (v->value.list.items == nullptr) {
                    return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
                }
                // The elements differ in size by list type, so the byte count comes from
                // yrb_value_item_size. They are copied flat, without following anything inside
                // them.
                void* items = place(v->value.list.items,
                                    static_cast<size_t>(n) * yrb_value_item_size(v->type));
                if (items == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
                v->value.list.items = items;
                break;
            }
            case YRB_VALUE_ROW:
                // A reply never carries a stream row; its columns would point into the parser.
                return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
            case YRB_VALUE_BLOB: {
                const uint64_t length = v->value.blob.length;
                if (length == 0 || v->value.blob.data == nullptr) {
                    v->value.blob.length = 0;
                    v->value.blob.data = nullptr;  // nothing may point into the parser
                    break;
                }
                if (length > TRACKER_MAX_PAYLOAD) {
                    return LOG_ERROR(TRACKER_ERROR_INTERNAL, "copy_package_data");
                }
                void* in_area = place(v->value.blob.data, static_cast<size_t>(length));
                // Running out of room is no error for a blob, unlike for strings and lists: it
                // falls through to the heap buffer below.
                if (in_area != nullptr) {
                    v->value.blob.data = static_cast<const uint8_t*>(in_area);
                    break;
                }
                // Large blobs share one buffer that only grows, so a calibration or custom
                // reply costs one allocation for the life of the object.
                if (length > reply_blob_size_) {
                    // The new block is obtained before the old one is freed, so a failed
                    // allocation leaves reply_blob_ and reply_blob_size_ matching each other. The
                    // old content is not needed, as the new blob overwrites it from the start.
                    unsigned char* grown =
                        static_cast<unsigned char*>(internal_malloc(static_cast<size_t>(length)));
                    if (grown == nullptr) {
                        return LOG_ERROR(TRACKER_ERROR_ALLOCATION_FAILED, "copy_package_data");
                    }
                    internal_free(reply_blob_);
                    reply_blob_ = grown;
                    reply_blob_size_ = static_cast<size_t>(length);
                }
                memcpy(reply_blob_, v->value.blob.data, static_cast<size_t>(length));
                v->value.blob.data = reply_blob_;
                break;
            }
            default:
                break;  // the value is held in the record itself
        }
    }
    package->values = copy;
    return TRACKER_ERROR_NO_ERROR;
}

// Checks that a reply has exactly the expected number of values, of the expected types and in
// order, so that callers can then read the union members directly. A count of 0 accepts a null
// value array.
tracker_error_t tracker_yrb_t::validate_package(const yrb_package_t* package, int count,
                                                const uint32_t* types, const char* function) {
    bool ok = package->value_count == count && (count == 0 || package->values != nullptr);
    for (int i = 0; ok && i < count; ++i) ok = package->values[i].type == types[i];
    if (ok) return TRACKER_ERROR_NO_ERROR;
    // A mismatch is logged twice, once under this function and once under the caller's name, which
    // shows which command got the odd reply.
    LOG_ERROR(TRACKER_ERROR_INTERNAL, "validate_package");
    return LOG_ERROR(TRACKER_ERROR_INTERNAL, function);
}

// ---------------------------------------------------------------------------------------
// Incoming data on the processing thread

tracker_error_t tracker_yrb_t::process_data() {
    if (!constructed_) return TRACKER_ERROR_INTERNAL;
    // In the callback this thread already holds mutex_, and the callback's own commands do the
    // reading, so there is nothing to do here.
    if (in_connected_callback()) return TRACKER_ERROR_NO_ERROR;
    // A running command reads the connection itself.
    if (!sif_mutex_try_lock(mutex_)) return TRACKER_ERROR_NO_ERROR;
    if (connection_ == nullptr || parser_ == nullptr || desynchronised_) {
        sif_mutex_unlock(mutex_);
        return TRACKER_ERROR_CONNECTION_FAILED;
    }
    // The lock is held while the data is read and its packets are dispatched, so another thread
    // cannot replace the parser or the connection in the middle of a chunk.
    subscription_wait_t wait = {this, TRACKER_ERROR_NO_ERROR, false};
    const transport_error_t received =
        transport_client_receive(connection_, on_subscription_data, &wait);
    tracker_error_t result = wait.first_error;
    if (wait.lost || received != TRANSPORT_ERROR_NO_ERROR) {
        // A lost connection overrides a packet error, as the caller has to reconnect. A packet
        // error alone is returned while the connection stays usable.
        result = LOG_ERROR(TRACKER_ERROR_CONNECTION_FAILED, "process_data");
    }
    sif_mutex_unlock(mutex_);
    return result;
}

tracker_error_t tracker_yrb_t::wait_for_data(unsigned long timeout_us,
                                             tracker_time_out_info_t* info,
                                             transport_wait_object_t* extra) {
    if (info == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "wait_for_data");
    // Set to 1 only on a real timeout. A normal return with 0 does not promise data: a wake-up or
    // extra can end the wait as well, so process_data must cope with finding nothing.
    info->timed_out = 0;
    if (!constructed_) return TRACKER_ERROR_INTERNAL;
    transport_wait_object_t* wake = transport_signal_get_wait_object(wake_signal_);

    const bool marked = in_connected_callback();
    bool locked = false;
    if (!marked) {
        // A command that is about to take the lock goes first.
        if (commands_waiting_.load() == 0 && sif_mutex_try_lock(mutex_)) locked = true;
    }
    // Either way the lock is held by this thread, taken just now or before the callback, so the
    // connection cannot be destroyed while it is being waited on. In exchange, whoever needs the
    // lock has to raise the wake signal.
    if (marked || locked) {
        if (connection_ == nullptr || parser_ == nullptr || desynchronised_) {
            if (locked) sif_mutex_unlock(mutex_);
            return TRACKER_ERROR_CONNECTION_FAILED;
        }
        transport_wait_object_t* objects[3] = {transport_client_get_wait_object(connection_), wake,
                                               extra};
        int ready = -1;
        const transport_error_t waited =
            transport_wait(objects, extra != nullptr ? 3 : 2, timeout_us, &ready);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) {
            if (locked) sif_mutex_unlock(mutex_);
            info->timed_out = 1;
            return TRACKER_ERROR_NO_ERROR;
        }
        if (waited != TRANSPORT_ERROR_NO_ERROR) {
            if (locked) sif_mutex_unlock(mutex_);
            return TRACKER_ERROR_CONNECTION_FAILED;
        }
        if (ready != 1) {  // the connection (which counts first) or extra
            if (locked) sif_mutex_unlock(mutex_);
            return TRACKER_ERROR_NO_ERROR;
        }
        // Woken by a command: take the wake-up so the next wait blocks again, and step back.
        transport_signal_reset(wake_signal_);
        if (locked) sif_mutex_unlock(mutex_);
        // When no command is waiting, the wake-up came from terminate or reconnect, or the command
        // has already finished, and the caller may simply try again. Otherwise going on to the
        // wait below leaves the lock to the command instead of taking it straight back.
        if (marked || commands_waiting_.load() == 0) return TRACKER_ERROR_NO_ERROR;
    }
    // A command owns the connection: wait until it lets go of it (a command raises the
    // wake signal again when it ends) or for extra.
    transport_wait_object_t* objects[2] = {wake, extra};
    // The indices differ from the first wait: here 0 is the wake signal and 1 is extra, because
    // the connection is left out.
    int ready = -1;
    const transport_error_t waited =
        transport_wait(objects, extra != nullptr ? 2 : 1, timeout_us, &ready);
    if (waited == TRANSPORT_ERROR_TIMED_OUT) {
        info->timed_out = 1;
        return TRACKER_ERROR_NO_ERROR;
    }
    if (waited != TRANSPORT_ERROR_NO_ERROR) return TRACKER_ERROR_CONNECTION_FAILED;
    if (ready == 0) transport_signal_reset(wake_signal_);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_yrb_t::acquire_transports(tracker_transports_t* out) {
    if (out == nullptr) return LOG_ERROR(TRACKER_ERROR_INTERNAL, "acquire_transports");
    if (!constructed_) return TRACKER_ERROR_INTERNAL;
    // A second acquire would overwrite the record of what to unlock, so it is refused until
    // release_transports has run.
    if (transports_held_) return TRACKER_ERROR_OPERATION_FAILED;
    out->connection = nullptr;
    out->wake_signal = nullptr;
    sif_mutex* mutex = get_mutex();
    // Does not wait for a running command: if the lock is taken, connection and wake_signal stay
    // null, the call still succeeds, and only data_processed_signal can be waited on.
    const bool taken = mutex == nullptr || sif_mutex_try_lock(mutex);
    if (taken) {
        if (connection_ == nullptr || parser_ == nullptr || desynchronised_) {
            if (mutex != nullptr) sif_mutex_unlock(mutex);
            return TRACKER_ERROR_CONNECTION_FAILED;
        }
        // The lock remains held after returning, so the wait objects stay valid until
        // release_transports, which must run on the same thread. The mutex is remembered because
        // it may be null in the callback; the separate flag tells that case from holding nothing.
        transports_lock_ = mutex;
        transports_held_ = true;
        out->connection = transport_client_get_wait_object(connection_);
        out->wake_signal = transport_signal_get_wait_object(wake_signal_);
    }
    out->data_processed_signal = transport_signal_get_wait_object(data_processed_signal_);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_yrb_t::release_transports() {
    if (transports_held_) {
        // The fields are cleared before unlocking, since another thread may acquire the transports
        // the moment the lock is free and set them anew. Without a matching acquire this does
        // nothing and still reports success.
        sif_mutex* mutex = transports_lock_;
        transports_lock_ = nullptr;
        transports_held_ = false;
        if (mutex != nullptr) sif_mutex_unlock(mutex);
    }
    return TRACKER_ERROR_NO_ERROR;
}

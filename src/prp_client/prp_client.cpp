// PRP client: two connections to one device service, numbered exchanges on the command
// connection, dispatch of what the subscription connection pushes, and every operation
// over one exchange helper.
//
// Locks: the command mutex is held by each operation from before it takes its
// transaction id until it returns (send, the whole answer wait, receivers). The
// subscription mutex is held by wait_for_subscriptions and process_subscriptions, so
// stream and notification callbacks run with it held. term and reconnect take the
// subscription mutex first, then the command mutex. connect runs with neither held, so
// on_connected may run operations. Nothing else is shared between threads.
//
// Buffers: answer records point into the command codec's receive buffer and are valid
// until the next exchange; operations use or copy them before they return.
#include "prp_client/prp_client.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr const char* kSource = "prp_client";
constexpr prp_log_level_t kLineLevel = PRP_LOG_LEVEL_DEBUG;  // level 3: every client line
// In microseconds, like the constants down to kSecond. connect passes it to both transport
// creations one after the other, so two slow handshakes may use it twice before the 3-second wait
// for the connect answer even begins.
constexpr unsigned long kConnectTimeoutUs = 1000000;
constexpr long kSendTimeoutUs = 1000000;
// Longest single sleep inside receive_response, which looks at its deadline again between sleeps.
// A 3-second answer wait is thus at most about 60 slices of 50 ms, and a time-out is noticed up to
// about one slice late.
constexpr unsigned long kWaitSliceUs = 50000;
constexpr int64_t kSecond = 1000000;
constexpr size_t kLogInlineSize = 256;

// ---------------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------------
void internal_logf(prp_client_t* client, prp_log_level_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats twice: once without a buffer to learn the length, then into the stack array or into a
// heap block of that length plus its terminator. A null client or an absent log hook makes it
// return at once, so error paths can log without checking first.
void internal_logf(prp_client_t* client, prp_log_level_t level, const char* format, ...) {
    if (!client || !client->log.log) return;
    va_list args;
    va_start(args, format);
    // The measuring call uses up the argument list it is given, so it works on a copy and args
    // stays fresh for the real formatting. Both lists need their own va_end, which is why each
    // path after va_start ends args before it returns.
    va_list measure;
    va_copy(measure, args);
    const int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative result means the format could not be encoded; there is no length to work with, so
    // the line is dropped.
    if (n < 0) {
        va_end(args);
        return;
    }
    char text[kLogInlineSize];
    // A text of 254 characters is the longest that stays on the stack. One of 255 already takes
    // the heap path, with a block of 256 bytes.
    if (static_cast<size_t>(n) < sizeof(text) - 1) {
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        client->log.log(client->log.user_data, level, text);
        return;
    }
    // Long lines reach the hook whole; only when memory is short are they cut.
    char* block = client->alloc.malloc ? static_cast<char*>(client->alloc.malloc(
                                             client->alloc.user_data, static_cast<size_t>(n) + 1))
                                       : nullptr;
    // The block lives just for the duration of the hook call. A log hook that wants to keep the
    // text has to copy it before it returns.
    if (block) {
        vsnprintf(block, static_cast<size_t>(n) + 1, format, args);
        va_end(args);
        client->log.log(client->log.user_data, level, block);
        client->alloc.free(client->alloc.user_data, block);
        return;
    }
    // vsnprintf ends the text inside the array, so the hook receives the first 255 characters as a
    // proper string.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    client->log.log(client->log.user_data, level, text);
}

// Writes the one-line form shared by the error paths: source, line, error name, the code as eight
// hex digits and the function. The name comes from string_from_prp_client_error, so a code without
// a name still gives a readable line.
void log_error(prp_client_t* client, int line, prp_client_error_t error, const char* function) {
    internal_logf(client, kLineLevel, "%s(%i): error \"%s\" (%08x) in function \"%s\"", kSource,
                  line, string_from_prp_client_error(error), static_cast<unsigned>(error),
                  function);
}
// A macro rather than a plain call so that __LINE__ is the line of the failing code, not one
// inside log_error. Helpers, exchange and operations log in turn, so one failure may show up as
// several lines, the innermost first.
#define CLIENT_LOG_ERROR(client, error, function) log_error((client), __LINE__, (error), (function))

// Both transports get this as their log hook, with the client as user_data. The text arrives
// finished, so it goes straight to the client's hook and not through internal_logf, which would
// read percent signs in it as format directives.
void transport_log_receiver(void* user_data, transport_log_level_t level, const char* text) {
    prp_client_t* client = static_cast<prp_client_t*>(user_data);
    if (!client || !client->log.log || !text) return;
    // Transport levels 0 to 3 all collapse into debug, 4 keeps its number, and whatever is left,
    // negative or above 4, is reported as an error.
    const int l = static_cast<int>(level);
    const prp_log_level_t mapped = l >= 0 && l <= 3 ? PRP_LOG_LEVEL_DEBUG
                                   : l == 4         ? static_cast<prp_log_level_t>(4)
                                                    : PRP_LOG_LEVEL_ERROR;
    client->log.log(client->log.user_data, mapped, text);
}

// Turns the status number of an answer into a client error. Codes 2 and 6 share one result, and an
// unknown code becomes INTERNAL. Only 0 maps to NO_ERROR, and run_read depends on that: a failing
// answer must not reach the code that reads its payload.
prp_client_error_t error_from_status(uint32_t status) {
    switch (status) {
        case 0:
            return PRP_CLIENT_ERROR_NO_ERROR;
        case 1:
            return PRP_CLIENT_ERROR_INTERNAL;
        case 2:
            return PRP_CLIENT_ERROR_NOT_SUPPORTED;
        case 3:
            return PRP_CLIENT_ERROR_CONNECTION_FAILED;
        case 4:
            return PRP_CLIENT_ERROR_ALREADY_SUBSCRIBED;
        case 5:
            return PRP_CLIENT_ERROR_NOT_SUBSCRIBED;
        case 6:
            return PRP_CLIENT_ERROR_NOT_SUPPORTED;
        case 7:
            return PRP_CLIENT_ERROR_OPERATION_FAILED;
        default:
            return PRP_CLIENT_ERROR_INTERNAL;
    }
}

// ---------------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------------
class Lock {
public:
    // Scoped ownership of a mutex: locked here, unlocked by the destructor on whichever path
    // leaves the scope. A null mutex is accepted and means no locking, which lets prp_client_term
    // use the guard on a client whose mutexes were not all created.
    explicit Lock(sif_mutex* m) : m_(m) {
        if (m_) sif_mutex_lock(m_);
    }
    ~Lock() {
        if (m_) sif_mutex_unlock(m_);
    }
    // A copied guard would unlock the same mutex a second time.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    sif_mutex* m_;
};

// Request and answer records are large (the enumerate answer alone holds 256 properties)
// and live on the calling thread's stack; they start cleared.
void clear(prp_message_t* m) {
    // Zeroes the whole record, so a request field that neither build_request nor the operation
    // sets goes to the codec as 0.
    memset(m, 0, sizeof(*m));
}

// Advances the counter that pairs an answer with its request. The increment is not atomic;
// operations are kept apart by the command mutex that run holds around the exchange.
uint32_t next_transaction_id(prp_client_t* client) {
    // 0 marks "no id" on the wire, so the counter steps over it when it wraps.
    ++client->transaction_id;
    // After 0xFFFFFFFF the unsigned increment gives 0, and this second step turns it into 1.
    if (client->transaction_id == 0) ++client->transaction_id;
    return client->transaction_id;
}

// ---------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------
void release_serialization_buffer(prp_client_t* client) {
    // The inline array is part of the client record and must not be passed to free, hence the
    // comparison. Afterwards the pointer and the capacity describe the inline array again, so the
    // function may be called repeatedly and the next serialization has a valid target.
    if (client->serialization_buffer &&
        client->serialization_buffer != client->serialization_inline && client->alloc.free) {
        client->alloc.free(client->alloc.user_data, client->serialization_buffer);
    }
    client->serialization_buffer = client->serialization_inline;
    client->serialization_capacity = sizeof(client->serialization_inline);
}

// Takes down whatever part of the connection exists. Each pointer is tested and then nulled, so
// connect may call this from any of its failure points and prp_client_term may call it once more
// afterwards. Callers other than connect hold both mutexes, so no exchange or subscription read is
// using the objects.
void release_connections(prp_client_t* client) {
    if (client->command_codec) prp_destroy(client->command_codec);
    client->command_codec = nullptr;
    if (client->subscription_codec) prp_destroy(client->subscription_codec);
    client->subscription_codec = nullptr;
    if (client->subscription_transport) transport_client_destroy(client->subscription_transport);
    client->subscription_transport = nullptr;
    if (client->command_transport) transport_client_destroy(client->command_transport);
    client->command_transport = nullptr;
    // The flag describes the command stream that was just destroyed; a new connection starts in
    // step.
    client->command_broken = false;
}

// Grows the buffer to at least size bytes and does not shrink it. The old contents are not carried
// over, so the caller has to serialize again, as send_message does. A request that already fits
// costs nothing.
prp_client_error_t ensure_serialization_buffer_size(prp_client_t* client, size_t size) {
    if (size <= client->serialization_capacity) return PRP_CLIENT_ERROR_NO_ERROR;
    // The new block is obtained before the old one is given up. If memory is short, the client
    // keeps its former buffer and capacity, and a smaller message can still be sent.
    unsigned char* block =
        static_cast<unsigned char*>(client->alloc.malloc(client->alloc.user_data, size));
    if (!block) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, "ensure_serialization_buffer_size");
        return PRP_CLIENT_ERROR_INTERNAL;
    }
    if (client->serialization_buffer != client->serialization_inline) {
        client->alloc.free(client->alloc.user_data, client->serialization_buffer);
    }
    client->serialization_buffer = block;
    client->serialization_capacity = size;
    return PRP_CLIENT_ERROR_NO_ERROR;
}

// Serializes one message into the client's shared buffer and sends it on the command connection.
// The caller has already set the transaction id. The result is NO_ERROR, CONNECTION_FAILED for a
// missing or failed connection, or INTERNAL for other failures, a distinction that exchange uses
// when it picks its own error.
prp_client_error_t send_message(prp_client_t* client, const prp_message_t* message) {
    static const char kFn[] = "send_message";
    if (!client->command_codec || !client->command_transport) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    size_t size = 0;
    prp_error_t e = prp_serialize(client->command_codec, message, client->serialization_capacity,
                                  client->serialization_buffer, &size);
    // When the buffer is too small, the codec reports the needed size. With a capacity of 4096 and
    // a reported size of 9000, for example, the buffer grows to 9000 and the message is serialized
    // a second time. A reported size that is not above the capacity gives nothing to grow to and
    // ends in the failure below.
    if (e == PRP_ERROR_BUFFER_TOO_SMALL && size > client->serialization_capacity) {
        if (ensure_serialization_buffer_size(client, size) != PRP_CLIENT_ERROR_NO_ERROR) {
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
            return PRP_CLIENT_ERROR_INTERNAL;
        }
        e = prp_serialize(client->command_codec, message, client->serialization_capacity,
                          client->serialization_buffer, &size);
    }
    // Covers a failure of the first or the second attempt. The size test keeps the send from
    // reading past the end of the buffer.
    if (e != PRP_ERROR_NO_ERROR || size > client->serialization_capacity) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
        return PRP_CLIENT_ERROR_INTERNAL;
    }
    const transport_error_t t = transport_client_send(
        client->command_transport, client->serialization_buffer, size, kSendTimeoutUs);
    if (t == TRANSPORT_ERROR_NO_ERROR) return PRP_CLIENT_ERROR_NO_ERROR;
    if (t == TRANSPORT_ERROR_CONNECTION_FAILED) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
    return PRP_CLIENT_ERROR_INTERNAL;
}

// What on_data_command needs to know and report while transport_client_receive drives it.
// receive_response fills it once per wait, so found and error carry over from one received chunk
// to the next.
struct CommandRead {
    prp_client_t* client;
    uint32_t transaction_id;
    // Absolute time in microseconds on the clock of sif_get_timestamp_us.
    int64_t deadline;
    int64_t timeout;
    // The caller's record. Frames are decoded straight into it, so a matching answer is already in
    // place when found is set.
    prp_message_t* answer;
    // Tells why the read was stopped; meaningful when the callback returned false.
    prp_client_error_t error;
    bool found;
};

// Decodes every complete frame of the command stream; stops the read at the awaited
// answer, at a time-out or at a failure.
bool on_data_command(const void* data, size_t size, void* user_data) {
    static const char kFn[] = "on_data_command";
    CommandRead* r = static_cast<CommandRead*>(user_data);
    prp_client_t* client = r->client;
    if (r->timeout > 0 && sif_get_timestamp_us() >= r->deadline) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE, kFn);
        r->error = PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE;
        return false;
    }
    // The first decode hands the new chunk to the codec. Later rounds pass null and 0 to draw out
    // what the codec still holds. With two whole frames in a chunk, round one yields the first,
    // round two the second, and round three reports NEED_MORE_DATA.
    const void* bytes = data;
    size_t count = size;
    for (;;) {
        const prp_error_t e = prp_deserialize(client->command_codec, bytes, count, r->answer);
        bytes = nullptr;
        count = 0;
        // True asks the transport to go on. A frame that has arrived in part stays in the codec
        // until later chunks complete it.
        if (e == PRP_ERROR_NEED_MORE_DATA) return true;
        if (e == PRP_ERROR_FRAME_TOO_LARGE) {
            // The codec skips just that frame and the stream stays in step, so the answer
            // may still be behind it: keep reading (a skipped answer ends in the time-out).
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
            continue;
        }
        if (e != PRP_ERROR_NO_ERROR) {
            // The decoder dropped what it held, so the stream is out of step from here on.
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_PROTOCOL, kFn);
            // From now on exchange refuses to use this connection; release_connections clears the
            // flag when the connection is replaced.
            client->command_broken = true;
            r->error = PRP_CLIENT_ERROR_PROTOCOL;
            return false;
        }
        // The id is the sole test here. Whether kind and member fit the request is checked
        // afterwards by answer_matches.
        if (r->answer->transaction_id == r->transaction_id) {
            r->error = PRP_CLIENT_ERROR_NO_ERROR;
            r->found = true;
            return false;
        }
        // A frame with another id, such as an answer that came after its own exchange had given
        // up, is logged and dropped. The record is cleared so that nothing of it mixes with the
        // next decoded frame.
        clear(r->answer);
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_UNEXPECTED_TRANSACTION_ID, kFn);
        // Checked after each foreign frame too, so that a long run of them inside one chunk cannot
        // hold the caller past its deadline.
        if (r->timeout > 0 && sif_get_timestamp_us() >= r->deadline) {
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE, kFn);
            r->error = PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE;
            return false;
        }
    }
}

// Waits in short slices and lets on_data_command decode what arrives, until the awaited id turns
// up, the time is over or the connection fails. The clock starts here, after the request was sent,
// so sending time does not count against timeout_us.
prp_client_error_t receive_response(prp_client_t* client, uint32_t transaction_id,
                                    prp_message_t* answer, int64_t timeout_us) {
    static const char kFn[] = "receive_response";
    if (!client->command_transport || !client->command_codec)
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    // Positional initialisation: the order has to follow the members of CommandRead, with the
    // deadline before the timeout.
    CommandRead r{client,     transaction_id, sif_get_timestamp_us() + timeout_us,
                  timeout_us, answer,         PRP_CLIENT_ERROR_NO_ERROR,
                  false};
    transport_wait_object_t* object = transport_client_get_wait_object(client->command_transport);
    while (sif_get_timestamp_us() < r.deadline) {
        const transport_error_t w = transport_wait(&object, 1, kWaitSliceUs, nullptr);
        // An empty slice is normal while the service works on its answer. Going back to the loop
        // head compares the clock with the deadline again.
        if (w == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (w != TRANSPORT_ERROR_NO_ERROR) {
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
            return PRP_CLIENT_ERROR_CONNECTION_FAILED;
        }
        const transport_error_t t =
            transport_client_receive(client->command_transport, on_data_command, &r);
        // This is how the transport reports that the callback returned false. That happens both
        // for the awaited answer and for a failure, so found decides which of the two it was.
        if (t == TRANSPORT_ERROR_OPERATION_ABORTED) {
            if (r.found) return PRP_CLIENT_ERROR_NO_ERROR;
            CLIENT_LOG_ERROR(client, r.error, kFn);
            // A stream out of step cannot carry another exchange: the caller reconnects.
            if (r.error == PRP_CLIENT_ERROR_PROTOCOL) return PRP_CLIENT_ERROR_CONNECTION_FAILED;
            return r.error;
        }
        // A failure of the transport itself, as opposed to a stop requested by the callback.
        if (t != TRANSPORT_ERROR_NO_ERROR) {
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
            return PRP_CLIENT_ERROR_CONNECTION_FAILED;
        }
    }
    // Reached when the deadline passes between reads, including the case where chunks arrived but
    // none completed the awaited answer.
    CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE, kFn);
    return PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE;
}

// What a request expects back: the answer's kind, and the member (command or property)
// the answer must name. Kind PRP_MESSAGE_STATUS with a failing status is accepted for any
// request, since the codec and services use it for requests they could not read.
bool answer_matches(const prp_message_t* request, const prp_message_t* answer, uint32_t* status) {
    // Each case leaves in one of two ways: it judges an answer of the expected kind itself, or it
    // breaks to the shared check at the end for a bare status message. When the result is false,
    // *status may already have been written and must not be used.
    switch (request->kind) {
        case PRP_MESSAGE_COMMAND_REQUEST: {
            if (answer->kind == PRP_MESSAGE_STATUS) break;
            if (answer->kind != PRP_MESSAGE_COMMAND_RESPONSE) return false;
            const prp_command_response_t& c = answer->body.command_response;
            *status = c.status;
            // With a status of 0 the command must match exactly. An answer with status 5 and
            // PRP_REQUEST_NONE is accepted as the failure of this request, while status 0 with
            // PRP_REQUEST_NONE is rejected. The two property cases below follow the same rule.
            if (c.command == request->body.command_request.command) return true;
            // A failing answer need not carry its member.
            return c.status != 0 && c.command == PRP_REQUEST_NONE;
        }
        case PRP_MESSAGE_SET_PROPERTY: {
            if (answer->kind == PRP_MESSAGE_STATUS) break;
            if (answer->kind != PRP_MESSAGE_PROPERTY_STATUS) return false;
            const prp_property_status_t& p = answer->body.property_status;
            *status = p.status;
            if (p.property == request->body.property.id) return true;
            return p.status != 0 && p.property == PRP_PROPERTY_NONE;
        }
        case PRP_MESSAGE_GET_PROPERTY: {
            if (answer->kind == PRP_MESSAGE_STATUS) break;
            if (answer->kind != PRP_MESSAGE_GET_PROPERTY_RESPONSE) return false;
            const prp_get_property_response_t& g = answer->body.get_property_response;
            *status = g.status;
            if (g.property.id == request->body.property_id) return true;
            return g.status != 0 && g.property.id == PRP_PROPERTY_NONE;
        }
        case PRP_MESSAGE_ENUMERATE_PROPERTY: {
            if (answer->kind == PRP_MESSAGE_STATUS) break;
            if (answer->kind != PRP_MESSAGE_ENUMERATE_PROPERTY_RESPONSE) return false;
            const prp_enumerate_property_response_t& e = answer->body.enumerate_property_response;
            *status = e.status;
            // No property is compared here; the reader of the entries checks the id of each one.
            // The count is limited because that reader uses it to index an array of
            // PRP_ENUMERATE_PROPERTY_MAX elements.
            return e.count <= PRP_ENUMERATE_PROPERTY_MAX;
        }
        default:
            return false;
    }
    *status = answer->body.status;
    // A bare status that claims success is rejected, because it would not carry the payload a
    // successful operation goes on to read.
    return answer->body.status != 0;
}

// One numbered exchange: send the request, wait for its answer and check that the answer
// is the one this request expects. On success *status_error holds the mapped status (not
// yet logged) and *answer the whole answer. Failures are logged in `fn` too.
prp_client_error_t exchange(prp_client_t* client, const char* fn, prp_message_t* request,
                            prp_message_t* answer, int64_t timeout_us,
                            prp_client_error_t* status_error) {
    // Fails fast without using up a transaction id. After a decoding failure the operations keep
    // ending here until prp_client_reconnect has set up a new connection.
    if (client->command_broken || !client->command_transport) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, fn);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    // Taken as late as possible, after the operation has filled in its payload; receive_response
    // is then given the same id to look for.
    request->transaction_id = next_transaction_id(client);
    const prp_client_error_t sent = send_message(client, request);
    if (sent != PRP_CLIENT_ERROR_NO_ERROR) {
        // A lost connection keeps its own code because the remedy is to reconnect. Other send
        // failures, such as a message that cannot be serialized, are folded into UNKNOWN.
        const prp_client_error_t e = sent == PRP_CLIENT_ERROR_CONNECTION_FAILED
                                         ? PRP_CLIENT_ERROR_CONNECTION_FAILED
                                         : PRP_CLIENT_ERROR_UNKNOWN;
        CLIENT_LOG_ERROR(client, e, fn);
        return e;
    }
    // run hands in an uninitialised record, so this is where the answer gets its defined starting
    // state before anything is decoded into it.
    clear(answer);
    const prp_client_error_t got =
        receive_response(client, request->transaction_id, answer, timeout_us);
    if (got != PRP_CLIENT_ERROR_NO_ERROR) {
        CLIENT_LOG_ERROR(client, got, fn);
        return got;
    }
    uint32_t status = 0;
    if (!answer_matches(request, answer, &status)) {
        // The right id with another kind or member: its payload is not what the operation
        // reads, so nothing of it is used.
        internal_logf(client, kLineLevel,
                      "%s: answer %u of kind %u does not answer request of kind %u", fn,
                      static_cast<unsigned>(answer->transaction_id),
                      static_cast<unsigned>(answer->kind), static_cast<unsigned>(request->kind));
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE, fn);
        return PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE;
    }
    *status_error = error_from_status(status);
    return PRP_CLIENT_ERROR_NO_ERROR;
}

// Logs a failing status under the operation's name and passes it through unchanged, so callers can
// return its result directly.
prp_client_error_t finish_status(prp_client_t* client, const char* fn, prp_client_error_t e) {
    if (e != PRP_CLIENT_ERROR_NO_ERROR) CLIENT_LOG_ERROR(client, e, fn);
    return e;
}

// The connect answer goes to on_connected whole, so its lists must fit their arrays and
// its strings end inside their fields.
bool connect_answer_bounded(prp_connect_response_t* info) {
    // The four property lists, the streams and the commands are bounded by the same constant, so
    // one loop covers the six of them.
    const prp_capability_list_t* lists[] = {&info->property_lists[0], &info->property_lists[1],
                                            &info->property_lists[2], &info->property_lists[3],
                                            &info->streams,           &info->commands};
    for (const prp_capability_list_t* l : lists)
        if (l->count > PRP_CAPABILITY_LIST_MAX) return false;
    // The parameter is not const because of these writes. A field that arrived without a
    // terminator loses its last character; a shorter string is unaffected, since the written byte
    // lies behind its end.
    info->text[PRP_STRING_SIZE - 1] = 0;
    for (auto& text : info->device_info) text[PRP_STRING_SIZE - 1] = 0;
    return true;
}

// A received sample or property whose counts exceed their arrays is not handed on;
// strings are ended inside their fields.
bool sample_bounded(prp_stream_message_t* s) {
    // Only streams whose samples carry element counts need a test. For the rest the default
    // accepts the sample as decoded.
    switch (s->stream) {
        case PRP_STREAM_IMAGE_COLLECTION:
            return s->sample.image_collection.list_a_count <= PRP_IMAGE_COLLECTION_LIST_A_MAX &&
                   s->sample.image_collection.list_b_count <= PRP_IMAGE_COLLECTION_LIST_B_MAX;
        case PRP_STREAM_MULTIPLE_FACES_POSITION:
            return s->sample.multiple_faces_position.face_count <= PRP_MULTIPLE_FACES_MAX;
        default:
            return true;
    }
}

// Touches only the member that the property id selects, so a notification carrying a number or a
// flag is left as it was decoded.
void end_strings(prp_property_t* p) {
    if (p->id == PRP_PROPERTY_DEVICE_NAME) p->value.text[PRP_STRING_SIZE - 1] = 0;
    if (p->id == PRP_PROPERTY_DISPLAY_INFO) p->value.display_info.name[PRP_STRING_SIZE - 1] = 0;
}

// Builds the session in a fixed order: both codecs, the command transport, the subscription
// transport, then a connect request that carries the id the service gave the subscription
// connection. Whichever step fails, release_connections removes what was built before it. The
// function expects to start without connections, which prp_client_init and prp_client_reconnect
// see to, since it overwrites these pointers.
prp_client_error_t connect(prp_client_t* client) {
    static const char kFn[] = "connect";
    // Reset without freeing: prp_client_reconnect releases a grown buffer before it calls this,
    // and prp_client_init starts with the inline one.
    client->serialization_buffer = client->serialization_inline;
    client->serialization_capacity = sizeof(client->serialization_inline);
    client->command_broken = false;
    if (prp_create(&client->command_codec, client->command_codec_storage,
                   sizeof(client->command_codec_storage), &client->alloc,
                   &client->log) != PRP_ERROR_NO_ERROR) {
        // Cleared so that release_connections does not try to destroy a codec whose creation
        // failed.
        client->command_codec = nullptr;
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
        release_connections(client);
        return PRP_CLIENT_ERROR_INTERNAL;
    }
    if (prp_create(&client->subscription_codec, client->subscription_codec_storage,
                   sizeof(client->subscription_codec_storage), &client->alloc,
                   &client->log) != PRP_ERROR_NO_ERROR) {
        client->subscription_codec = nullptr;
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
        release_connections(client);
        return PRP_CLIENT_ERROR_INTERNAL;
    }
    transport_client_t* t = nullptr;
    transport_error_t te = transport_client_create(
        &t, client->config.url, TRANSPORT_MODE_PRP_COMMAND, kConnectTimeoutUs, nullptr, nullptr,
        client->command_transport_storage, sizeof(client->command_transport_storage),
        transport_log_receiver, client);
    // Stored before the result is tested, so that release_connections also destroys a client
    // returned along with an error.
    client->command_transport = t;  // a failed handshake hands back a closed client
    if (te != TRANSPORT_ERROR_NO_ERROR || !t) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
        release_connections(client);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    // Without this reset, a failed second creation that left t alone would store the command
    // transport as the subscription transport too, and release_connections would destroy it twice.
    t = nullptr;
    te = transport_client_create(
        &t, client->config.url, TRANSPORT_MODE_PRP_SUBSCRIPTION, kConnectTimeoutUs, nullptr,
        nullptr, client->subscription_transport_storage,
        sizeof(client->subscription_transport_storage), transport_log_receiver, client);
    client->subscription_transport = t;
    if (te != TRANSPORT_ERROR_NO_ERROR || !t) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
        release_connections(client);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    // Starting at -1 means that a call which succeeds without writing an id is refused by the same
    // test as a negative id.
    int client_id = -1;
    if (transport_client_get_server_side_client_id(client->subscription_transport, &client_id) !=
            TRANSPORT_ERROR_NO_ERROR ||
        client_id < 0) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
        release_connections(client);
        return PRP_CLIENT_ERROR_INTERNAL;
    }

    prp_message_t request_record;
    prp_message_t answer_record;
    prp_message_t* request = &request_record;
    prp_message_t* answer = &answer_record;
    clear(request);
    clear(answer);
    request->kind = PRP_MESSAGE_COMMAND_REQUEST;
    request->body.command_request.command = PRP_REQUEST_CONNECT;
    // Names the subscription connection to the service over the command connection, which is what
    // ties the two together. That is why the subscription transport has to exist before this
    // request can be built.
    request->body.command_request.request.client_id = client_id;
    request->transaction_id = next_transaction_id(client);
    // Sends and waits directly rather than through exchange, because each failure here must also
    // take down the connections. The || skips the wait when the send failed, and either failure is
    // reported as a failed connection.
    if (send_message(client, request) != PRP_CLIENT_ERROR_NO_ERROR ||
        receive_response(client, request->transaction_id, answer, 3 * kSecond) !=
            PRP_CLIENT_ERROR_NO_ERROR) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
        release_connections(client);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    uint32_t status = 0;
    if (!answer_matches(request, answer, &status)) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE, kFn);
        release_connections(client);
        return PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE;
    }
    // The service understood the request but may have refused it; its mapped reason goes to the
    // caller after the teardown.
    const prp_client_error_t mapped = error_from_status(status);
    if (mapped != PRP_CLIENT_ERROR_NO_ERROR) {
        CLIENT_LOG_ERROR(client, mapped, kFn);
        release_connections(client);
        return mapped;
    }
    // Refers to the record on this stack frame. Operations that on_connected runs decode into
    // records of their own, so the structure the callback was given is not overwritten by them.
    prp_connect_response_t& info = answer->body.command_response.response.connect;
    if (!connect_answer_bounded(&info)) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
        release_connections(client);
        return PRP_CLIENT_ERROR_INTERNAL;
    }
    // The callback has a veto: a result other than 1 ends the new session with OPERATION_FAILED.
    // Without a callback the session is accepted as it is.
    if (client->config.on_connected &&
        client->config.on_connected(client->config.user_data, &info) != 1) {
        release_connections(client);
        return PRP_CLIENT_ERROR_OPERATION_FAILED;
    }
    return PRP_CLIENT_ERROR_NO_ERROR;
}

// ---------------------------------------------------------------------------------
// Subscription connection
// ---------------------------------------------------------------------------------
struct SubscriptionRead {
    prp_client_t* client;
    // Keeps the first failure while later frames are still dispatched. A decoding failure
    // overwrites it, as nothing can be read after that.
    prp_client_error_t error;
    // Points at a single record on the caller's stack that is used again for each frame.
    prp_message_t* message;
};

// Returns -1 when the stream has no callback slot (skipped), else the callback's result
// (0 for a missing callback).
int dispatch_stream(const prp_client_config_t& c, const prp_stream_message_t& s) {
    // Every callback receives the same user_data from the configuration. The sample pointer refers
    // to the reused message record, so a callback has to copy what it wants to keep after it
    // returns.
    void* u = c.user_data;
    switch (s.stream) {
        case PRP_STREAM_CUSTOM:
            return c.custom ? c.custom(u, &s.sample.custom) : 0;
        case PRP_STREAM_HEADPOSE:
            return c.headpose ? c.headpose(u, &s.sample.headpose) : 0;
        case PRP_STREAM_GAZE_POINT:
            return c.gaze_point ? c.gaze_point(u, &s.sample.gaze_point) : 0;
        case PRP_STREAM_GAZE_ORIGIN:
            return c.gaze_origin ? c.gaze_origin(u, &s.sample.gaze_origin) : 0;
        case PRP_STREAM_EYE_POSITION_NORMALIZED:
            return c.eye_position_normalized
                       ? c.eye_position_normalized(u, &s.sample.eye_position_normalized)
                       : 0;
        case PRP_STREAM_WEARABLE:
            return c.wearable ? c.wearable(u, &s.sample.wearable) : 0;
        case PRP_STREAM_PRESENCE:
            return c.presence ? c.presence(u, &s.sample.presence) : 0;
        case PRP_STREAM_ADVANCED_GAZE:
            return c.advanced_gaze ? c.advanced_gaze(u, &s.sample.advanced_gaze) : 0;
        case PRP_STREAM_IMAGE_COLLECTION:
            return c.image_collection ? c.image_collection(u, &s.sample.image_collection) : 0;
        case PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION:
            return c.low_frequency_head_position
                       ? c.low_frequency_head_position(u, &s.sample.low_frequency_head_position)
                       : 0;
        case PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION:
            return c.low_frequency_head_rotation
                       ? c.low_frequency_head_rotation(u, &s.sample.low_frequency_head_rotation)
                       : 0;
        case PRP_STREAM_MULTIPLE_FACES_POSITION:
            return c.multiple_faces_position
                       ? c.multiple_faces_position(u, &s.sample.multiple_faces_position)
                       : 0;
        case PRP_STREAM_USER_POSITION_GUIDE:
            return c.user_position_guide ? c.user_position_guide(u, &s.sample.user_position_guide)
                                         : 0;
        default:
            return -1;
    }
}

bool on_data_subscription(const void* data, size_t size, void* user_data) {
    static const char kFn[] = "on_data_subscription";
    SubscriptionRead* r = static_cast<SubscriptionRead*>(user_data);
    prp_client_t* client = r->client;
    const void* bytes = data;
    size_t count = size;
    for (;;) {
        // The record still holds the previous frame, so it is cleared before each decode.
        clear(r->message);
        const prp_error_t e = prp_deserialize(client->subscription_codec, bytes, count, r->message);
        bytes = nullptr;
        count = 0;
        // The normal end of a chunk; an incomplete frame remains in the codec for the next one.
        if (e == PRP_ERROR_NEED_MORE_DATA) return true;
        if (e == PRP_ERROR_FRAME_TOO_LARGE) {
            // Skipped by the codec; the samples behind it are still dispatched.
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
            if (r->error == PRP_CLIENT_ERROR_NO_ERROR) r->error = PRP_CLIENT_ERROR_INTERNAL;
            continue;
        }
        if (e != PRP_ERROR_NO_ERROR) {
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_PROTOCOL, kFn);
            r->error = PRP_CLIENT_ERROR_PROTOCOL;
            // False stops the receive, which then ends with an error.
            // prp_client_process_subscriptions therefore returns CONNECTION_FAILED in this case
            // and not the PROTOCOL error stored here.
            return false;
        }
        // Starts as skipped, so a frame that is neither a notification nor a stream sample is
        // passed over without an error.
        int handled = -1;
        // A sample with impossible counts is dropped before its callback could index with them.
        // The frame itself was decoded completely, so the frames behind it can still be read.
        if (r->message->kind == PRP_MESSAGE_STREAM && !sample_bounded(&r->message->body.stream)) {
            CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
            if (r->error == PRP_CLIENT_ERROR_NO_ERROR) r->error = PRP_CLIENT_ERROR_INTERNAL;
            continue;
        }
        if (r->message->kind == PRP_MESSAGE_PROPERTY_NOTIFICATION) {
            end_strings(&r->message->body.property);
            handled = client->config.notification
                          ? client->config.notification(client->config.user_data,
                                                        &r->message->body.property)
                          : 0;
        } else if (r->message->kind == PRP_MESSAGE_STREAM) {
            handled = dispatch_stream(client->config, r->message->body.stream);
        }
        // 1 means the callback took the data and -1 that there was nothing to call. Another
        // result, including the 0 that stands for an unset callback, is recorded as a failed
        // operation, but the loop goes on with the next frame.
        if (handled == -1 || handled == 1) continue;
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_OPERATION_FAILED, kFn);
        if (r->error == PRP_CLIENT_ERROR_NO_ERROR) r->error = PRP_CLIENT_ERROR_OPERATION_FAILED;
    }
}

// ---------------------------------------------------------------------------------
// The table of operations
// ---------------------------------------------------------------------------------
struct OpSpec {
    const char* function;     // name in the error lines
    prp_message_kind_t kind;  // request kind
    uint32_t member;          // command (command requests) or property (property requests)
    // 0 for operations that do not name a stream; build_request then leaves that request field
    // alone.
    uint32_t stream;          // stream of subscription start and stop
    // How long run waits for the answer, converted there to microseconds: 3 becomes 3000000.
    int timeout_s;
};

// Indexes kOps by position. The order here and the order of the table rows must stay identical; a
// row inserted in just one of the two places shifts the operations behind it onto the wrong
// request.
enum OpIndex {
    OP_HEADPOSE_START,
    OP_HEADPOSE_STOP,
    OP_GAZE_POINT_START,
    OP_GAZE_POINT_STOP,
    OP_GAZE_ORIGIN_START,
    OP_GAZE_ORIGIN_STOP,
    OP_EYE_POSITION_NORMALIZED_START,
    OP_EYE_POSITION_NORMALIZED_STOP,
    OP_WEARABLE_START,
    OP_WEARABLE_UNSUBSCRIBE,
    OP_PRESENCE_START,
    OP_PRESENCE_UNSUBSCRIBE,
    OP_ADVANCED_GAZE_START,
    OP_ADVANCED_GAZE_STOP,
    OP_IMAGE_COLLECTION_START,
    OP_IMAGE_COLLECTION_UNSUBSCRIBE,
    OP_LOW_FREQUENCY_HEAD_POSITION_START,
    OP_LOW_FREQUENCY_HEAD_POSITION_STOP,
    OP_LOW_FREQUENCY_HEAD_ROTATION_START,
    OP_LOW_FREQUENCY_HEAD_ROTATION_STOP,
    OP_MULTIPLE_FACES_POSITION_START,
    OP_MULTIPLE_FACES_POSITION_STOP,
    OP_USER_POSITION_GUIDE_START,
    OP_USER_POSITION_GUIDE_STOP,
    OP_CUSTOM_START,
    OP_CUSTOM_STOP,
    OP_NOTIFICATION_START,
    OP_NOTIFICATION_STOP,
    OP_SEND_CUSTOM_COMMAND,
    OP_GET_DEVICE_NAME,
    OP_SET_DEVICE_NAME,
    OP_GET_DISPLAY_AREA,
    OP_SET_DISPLAY_AREA,
    OP_GET_LENS_CONFIGURATION,
    OP_SET_LENS_CONFIGURATION,
    OP_GET_CALIBRATION_ID,
    OP_GET_DEVICE_PAUSED,
    OP_SET_DEVICE_PAUSED,
    OP_GET_REMOTE_WAKE_ACTIVE,
    OP_SET_REMOTE_WAKE_ACTIVE,
    OP_GET_POWER_SAVE_ACTIVE,
    OP_SET_POWER_SAVE_ACTIVE,
    OP_GET_CALIBRATION_ACTIVE,
    OP_GET_ADVANCED_GAZE_OUTPUT_FREQUENCY,
    OP_SET_ADVANCED_GAZE_OUTPUT_FREQUENCY,
    OP_ENUMERATE_ADVANCED_GAZE_OUTPUT_FREQUENCY,
    OP_CALIBRATION_START,
    OP_CALIBRATION_STOP,
    OP_CALIBRATION_COLLECT_DATA_2D,
    OP_CALIBRATION_COLLECT_DATA_3D,
    OP_CALIBRATION_DISCARD_DATA_2D,
    OP_CALIBRATION_DISCARD_DATA_3D,
    OP_CALIBRATION_CLEAR,
    OP_CALIBRATION_COMPUTE_AND_APPLY,
    OP_CALIBRATION_RETRIEVE,
    OP_CALIBRATION_APPLY,
    OP_DIAGNOSTIC_IMAGES_RETRIEVE,
    OP_TIMESYNC,
    // Not an operation; it follows the last index and so gives the table its size.
    OP_COUNT
};

// Short names that keep the table rows narrow.
constexpr prp_message_kind_t kCmd = PRP_MESSAGE_COMMAND_REQUEST;
constexpr prp_message_kind_t kSet = PRP_MESSAGE_SET_PROPERTY;
constexpr prp_message_kind_t kGet = PRP_MESSAGE_GET_PROPERTY;
constexpr prp_message_kind_t kEnum = PRP_MESSAGE_ENUMERATE_PROPERTY;
constexpr uint32_t kStart = PRP_REQUEST_SUBSCRIPTION_START;
constexpr uint32_t kStop = PRP_REQUEST_SUBSCRIPTION_STOP;

// Rows stand in the order of OpIndex. Leaving one out still compiles, because the missing elements
// at the end are zero-filled. Most requests wait 3 seconds; collecting, applying, computing and
// retrieving calibration data get 10 to 30. The first column is just the text for error lines: the
// flag getters share get_property, and the user position guide rows log as
// prp_client_subscription_start and prp_client_subscription_stop.
const OpSpec kOps[OP_COUNT] = {
    {"prp_client_headpose_start", kCmd, kStart, PRP_STREAM_HEADPOSE, 3},
    {"prp_client_headpose_stop", kCmd, kStop, PRP_STREAM_HEADPOSE, 3},
    {"prp_client_gaze_point_start", kCmd, kStart, PRP_STREAM_GAZE_POINT, 3},
    {"prp_client_gaze_point_stop", kCmd, kStop, PRP_STREAM_GAZE_POINT, 3},
    {"prp_client_gaze_origin_start", kCmd, kStart, PRP_STREAM_GAZE_ORIGIN, 3},
    {"prp_client_gaze_origin_stop", kCmd, kStop, PRP_STREAM_GAZE_ORIGIN, 3},
    {"prp_client_eye_position_normalized_start", kCmd, kStart, PRP_STREAM_EYE_POSITION_NORMALIZED,
     3},
    {"prp_client_eye_position_normalized_stop", kCmd, kStop, PRP_STREAM_EYE_POSITION_NORMALIZED, 3},
    {"prp_client_wearable_start", kCmd, kStart, PRP_STREAM_WEARABLE, 3},
    {"prp_client_wearable_unsubscribe", kCmd, kStop, PRP_STREAM_WEARABLE, 3},
    {"prp_client_presence_start", kCmd, kStart, PRP_STREAM_PRESENCE, 3},
    {"prp_client_presence_unsubscribe", kCmd, kStop, PRP_STREAM_PRESENCE, 3},
    {"prp_client_advanced_gaze_start", kCmd, kStart, PRP_STREAM_ADVANCED_GAZE, 3},
    {"prp_client_advanced_gaze_stop", kCmd, kStop, PRP_STREAM_ADVANCED_GAZE, 3},
    {"prp_client_image_collection_start", kCmd, kStart, PRP_STREAM_IMAGE_COLLECTION, 3},
    {"prp_client_image_collection_unsubscribe", kCmd, kStop, PRP_STREAM_IMAGE_COLLECTION, 3},
    {"prp_client_low_frequency_head_position_start", kCmd, kStart,
     PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION, 3},
    {"prp_client_low_frequency_head_position_stop", kCmd, kStop,
     PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION, 3},
    {"prp_client_low_frequency_head_rotation_start", kCmd, kStart,
     PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION, 3},
    {"prp_client_low_frequency_head_rotation_stop", kCmd, kStop,
     PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION, 3},
    {"prp_client_multiple_faces_position_start", kCmd, kStart, PRP_STREAM_MULTIPLE_FACES_POSITION,
     3},
    {"prp_client_multiple_faces_position_stop", kCmd, kStop, PRP_STREAM_MULTIPLE_FACES_POSITION, 3},
    {"prp_client_subscription_start", kCmd, kStart, PRP_STREAM_USER_POSITION_GUIDE, 3},
    {"prp_client_subscription_stop", kCmd, kStop, PRP_STREAM_USER_POSITION_GUIDE, 3},
    {"prp_client_custom_start", kCmd, PRP_REQUEST_CUSTOM_STREAM_START, 0, 3},
    {"prp_client_custom_stop", kCmd, PRP_REQUEST_CUSTOM_STREAM_STOP, 0, 3},
    {"prp_client_notification_start", kCmd, PRP_REQUEST_NOTIFICATION_START, 0, 3},
    {"prp_client_notification_stop", kCmd, PRP_REQUEST_NOTIFICATION_STOP, 0, 3},
    {"prp_client_send_custom_command", kCmd, PRP_REQUEST_CUSTOM_COMMAND, 0, 3},
    {"prp_client_get_device_name", kGet, PRP_PROPERTY_DEVICE_NAME, 0, 3},
    {"prp_client_set_device_name", kSet, PRP_PROPERTY_DEVICE_NAME, 0, 3},
    {"prp_client_get_display_area", kGet, PRP_PROPERTY_DISPLAY_AREA, 0, 3},
    {"prp_client_set_display_area", kSet, PRP_PROPERTY_DISPLAY_AREA, 0, 3},
    {"prp_client_get_lens_configuration", kGet, PRP_PROPERTY_LENS_CONFIGURATION, 0, 3},
    {"prp_client_set_lens_configuration", kSet, PRP_PROPERTY_LENS_CONFIGURATION, 0, 3},
    {"prp_client_get_calibration_id", kGet, PRP_PROPERTY_CALIBRATION_ID, 0, 3},
    {"get_property", kGet, PRP_PROPERTY_DEVICE_PAUSED, 0, 3},
    {"prp_client_set_device_paused", kSet, PRP_PROPERTY_DEVICE_PAUSED, 0, 3},
    {"get_property", kGet, PRP_PROPERTY_REMOTE_WAKE_ACTIVE, 0, 3},
    {"prp_client_set_remote_wake_active", kSet, PRP_PROPERTY_REMOTE_WAKE_ACTIVE, 0, 3},
    {"get_property", kGet, PRP_PROPERTY_POWER_SAVE_ACTIVE, 0, 3},
    {"prp_client_set_power_save_active", kSet, PRP_PROPERTY_POWER_SAVE_ACTIVE, 0, 3},
    {"get_property", kGet, PRP_PROPERTY_CALIBRATION_ACTIVE, 0, 3},
    {"prp_client_get_advanced_gaze_output_frequency", kGet,
     PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, 0, 3},
    {"prp_client_set_advanced_gaze_output_frequency", kSet,
     PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, 0, 3},
    {"prp_client_enumerate_advanced_gaze_output_frequency", kEnum,
     PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, 0, 3},
    {"prp_client_calibration_start", kCmd, PRP_REQUEST_CALIBRATION_START, 0, 3},
    {"prp_client_calibration_stop", kCmd, PRP_REQUEST_CALIBRATION_STOP, 0, 3},
    {"prp_client_calibration_collect_data_2d", kCmd, PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D, 0,
     10},
    {"prp_client_calibration_collect_data_3d", kCmd, PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D, 0,
     15},
    {"prp_client_calibration_discard_data_2d", kCmd, PRP_REQUEST_CALIBRATION_DISCARD_DATA_2D, 0, 3},
    {"prp_client_calibration_discard_data_3d", kCmd, PRP_REQUEST_CALIBRATION_DISCARD_DATA_3D, 0, 3},
    {"prp_client_calibration_clear", kCmd, PRP_REQUEST_CALIBRATION_CLEAR, 0, 3},
    {"prp_client_calibration_compute_and_apply", kCmd, PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY, 0,
     30},
    {"prp_client_calibration_retrieve", kCmd, PRP_REQUEST_CALIBRATION_RETRIEVE, 0, 30},
    {"prp_client_calibration_apply", kCmd, PRP_REQUEST_CALIBRATION_APPLY, 0, 15},
    {"prp_client_diagnostic_images_retrieve", kCmd, PRP_REQUEST_DIAGNOSTIC_IMAGES_RETRIEVE, 0, 3},
    {"prp_client_timesync", kCmd, PRP_REQUEST_TIMESYNC, 0, 3},
};

// The request record of an operation, with its kind and member from the table; the
// operation fills the payload.
void build_request(const OpSpec& op, prp_message_t* request) {
    // The caller's record is uninitialised until this point, so clearing comes before the fields
    // are set.
    clear(request);
    request->kind = op.kind;
    switch (op.kind) {
        case PRP_MESSAGE_COMMAND_REQUEST:
            request->body.command_request.command = static_cast<prp_request_enum_t>(op.member);
            // Only subscription start and stop name a stream. In rows with 0 the request payload
            // stays cleared for the operation's own fill step.
            if (op.stream)
                request->body.command_request.request.stream =
                    static_cast<prp_stream_enum_t>(op.stream);
            break;
        case PRP_MESSAGE_SET_PROPERTY:
            request->body.property.id = static_cast<prp_property_enum_t>(op.member);
            break;
        // Reading and enumerating a property need nothing but its id, so both kinds use the same
        // field.
        case PRP_MESSAGE_GET_PROPERTY:
        case PRP_MESSAGE_ENUMERATE_PROPERTY:
            request->body.property_id = static_cast<prp_property_enum_t>(op.member);
            break;
        default:
            break;
    }
}

// The exchange of one operation under the command mutex: `fill` completes the request,
// `use` reads a matching answer (status_error: the mapped status) and returns the result.
// use runs for every matching answer so that an operation may read before the status.
template <typename Fill, typename Use>
prp_client_error_t run(prp_client_t* client, OpIndex index, Fill fill, Use use) {
    // The index is trusted to be one of the OpIndex values below OP_COUNT, and client must not be
    // null; the functions that lead here test it before they call.
    const OpSpec& op = kOps[index];
    // Taken before the request is built and held until use has returned. fill therefore runs
    // without another operation in between, and use can read data in the codec's receive buffer
    // before a later exchange replaces it.
    Lock lock(client->command_mutex);
    prp_message_t request;
    prp_message_t answer;
    build_request(op, &request);
    fill(&request);
    prp_client_error_t status_error = PRP_CLIENT_ERROR_NO_ERROR;
    const prp_client_error_t e = exchange(client, op.function, &request, &answer,
                                          int64_t{op.timeout_s} * kSecond, &status_error);
    // No matching answer arrived, so use does not run and the caller's output stays untouched.
    // exchange has already logged the error.
    if (e != PRP_CLIENT_ERROR_NO_ERROR) return e;
    // The answer may still be a failing one here, even a bare status message. A use function has
    // to look at status_error, or at the answer's kind, before it relies on the payload.
    return use(&answer, status_error, op.function);
}

// Operations whose answer carries nothing beyond its status.
template <typename Fill>
prp_client_error_t run_plain(prp_client_t* client, OpIndex index, Fill fill) {
    // The reading step ignores the answer record and merely logs and returns the mapped status.
    return run(client, index, fill,
               [client](const prp_message_t*, prp_client_error_t status, const char* fn) {
                   return finish_status(client, fn, status);
               });
}

prp_client_error_t run_plain(prp_client_t* client, OpIndex index) {
    // For requests that the table row describes completely; the empty fill adds nothing.
    return run_plain(client, index, [](prp_message_t*) {});
}

// Operations whose successful answer is read by `on_success`.
template <typename Fill, typename OnSuccess>
prp_client_error_t run_read(prp_client_t* client, OpIndex index, Fill fill, OnSuccess on_success) {
    // Wraps on_success so that it runs for a status of 0 alone. Together with answer_matches this
    // means its answer has the kind the request expects and, except for enumerations, names the
    // requested member. Capturing on_success by reference is sound because run calls the wrapper
    // before it returns.
    return run(client, index, fill,
               [client, &on_success](const prp_message_t* answer, prp_client_error_t status,
                                     const char* fn) {
                   if (status != PRP_CLIENT_ERROR_NO_ERROR)
                       return finish_status(client, fn, status);
                   return on_success(answer, fn);
               });
}

// Shared body of the boolean getters. *out is written on success only and keeps its former value
// after an error.
prp_client_error_t get_flag(prp_client_t* client, OpIndex index, bool* out) {
    if (!client || !out) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, index, [](prp_message_t*) {},
        [out](const prp_message_t* answer, const char*) {
            *out = answer->body.get_property_response.property.value.flag;
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

// Shared body of the boolean setters. The property id comes from the table row, so only the value
// is added here.
prp_client_error_t set_flag(prp_client_t* client, OpIndex index, bool value) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, index,
                     [value](prp_message_t* r) { r->body.property.value.flag = value; });
}

// Shared body of the operations that need nothing beyond their table row, including some
// calibration commands. The null test belongs here because run uses the client at once.
prp_client_error_t stream_op(prp_client_t* client, OpIndex index) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, index);
}

// Answer for entry points without a request of their own: nothing is sent. On an initialised
// client it still takes the command mutex and so waits for a running operation to finish; on an
// uninitialised one it does not touch the mutex.
prp_client_error_t not_supported(prp_client_t* client) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    Lock lock(client->initialized ? client->command_mutex : nullptr);
    return PRP_CLIENT_ERROR_NOT_SUPPORTED;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------
const char* string_from_prp_client_error(prp_client_error_t error) {
    // There is no default case; an unlisted value falls out of the switch to the formatted text
    // below. The listed names are string literals and stay valid for good.
    switch (error) {
        case PRP_CLIENT_ERROR_NO_ERROR:
            return "PRP_CLIENT_ERROR_NO_ERROR";
        case PRP_CLIENT_ERROR_NOT_AVAILABLE:
            return "PRP_CLIENT_ERROR_NOT_AVAILABLE";
        case PRP_CLIENT_ERROR_CONNECTION_FAILED:
            return "PRP_CLIENT_ERROR_CONNECTION_FAILED";
        case PRP_CLIENT_ERROR_UNEXPECTED_TRANSACTION_ID:
            return "PRP_CLIENT_ERROR_UNEXPECTED_TRANSACTION_ID";
        case PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE:
            return "PRP_CLIENT_ERROR_UNEXPECTED_MESSAGE_TYPE";
        case PRP_CLIENT_ERROR_NOT_SUPPORTED:
            return "PRP_CLIENT_ERROR_NOT_SUPPORTED";
        case PRP_CLIENT_ERROR_PROTOCOL:
            return "PRP_CLIENT_ERROR_PROTOCOL";
        case PRP_CLIENT_ERROR_UNKNOWN:
            return "PRP_CLIENT_ERROR_UNKNOWN";
        case PRP_CLIENT_ERROR_ALREADY_SUBSCRIBED:
            return "PRP_CLIENT_ERROR_ALREADY_SUBSCRIBED";
        case PRP_CLIENT_ERROR_NOT_SUBSCRIBED:
            return "PRP_CLIENT_ERROR_NOT_SUBSCRIBED";
        case PRP_CLIENT_ERROR_OPERATION_FAILED:
            return "PRP_CLIENT_ERROR_OPERATION_FAILED";
        case PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE:
            return "PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE";
        case PRP_CLIENT_ERROR_INTERNAL:
            return "PRP_CLIENT_ERROR_INTERNAL";
    }
    // One buffer per thread, so that two threads naming unknown codes do not meet.
    static thread_local char text[64];
    // A value of 0x63, for instance, gives "Undefined prp_client error (0x63).". The next unknown
    // code on the same thread overwrites the buffer, so the pointer should be used or copied
    // before then.
    snprintf(text, sizeof(text), "Undefined prp_client error (0x%x).",
             static_cast<unsigned>(error));
    text[sizeof(text) - 1] = 0;
    return text;
}

// ---------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------
prp_client_error_t prp_client_init(prp_client_t* client, const prp_client_config_t* config,
                                   prp_custom_log_t log, prp_custom_alloc_t alloc) {
    static const char kFn[] = "prp_client_init";
    // Nothing is logged for these refusals, since the client does not hold a log hook yet. The
    // allocation hooks are required up front because the send buffer uses them without testing
    // malloc again.
    if (!client || !config || !log.log || !alloc.malloc || !alloc.free) {
        return PRP_CLIENT_ERROR_INTERNAL;
    }
    // The URL must fit its field with its terminator; a longer one is refused, not cut.
    if (memchr(config->url, 0, sizeof(config->url)) == nullptr) return PRP_CLIENT_ERROR_INTERNAL;
    // Taken over from the record rather than set to 0, so a client that is initialised again goes
    // on numbering where it stopped.
    const uint32_t counter = client->transaction_id;
    // The configuration is copied into the client, so the caller's structure may go away
    // afterwards. memmove also permits config to point at the client's own copy.
    memmove(&client->config, config, sizeof(client->config));
    client->log = log;
    client->alloc = alloc;
    client->transaction_id = counter;
    // The pointers are overwritten, not released. A record that is still in use must go through
    // prp_client_term before it is initialised again, or its connections and mutexes are lost.
    client->sif = nullptr;
    client->command_mutex = nullptr;
    client->subscription_mutex = nullptr;
    client->command_codec = nullptr;
    client->subscription_codec = nullptr;
    client->command_transport = nullptr;
    client->subscription_transport = nullptr;
    client->serialization_buffer = client->serialization_inline;
    client->serialization_capacity = sizeof(client->serialization_inline);
    client->command_broken = false;
    client->initialized = false;

    client->sif = sif_context_create(2, 0, 0, client->sif_storage, sizeof(client->sif_storage));
    // Each step runs only if the one before it succeeded. A failure at any of the three leaves
    // subscription_mutex null, so the single test below covers them all.
    if (client->sif) client->command_mutex = sif_mutex_create(client->sif);
    if (client->command_mutex) client->subscription_mutex = sif_mutex_create(client->sif);
    if (!client->subscription_mutex) {
        // Logging after the teardown still works, because prp_client_term leaves the log hook in
        // place.
        prp_client_term(client);
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, kFn);
        return PRP_CLIENT_ERROR_INTERNAL;
    }
    // Set before connect, because on_connected may already call functions that test this flag,
    // such as those answered by not_supported.
    client->initialized = true;
    const prp_client_error_t e = connect(client);
    // A failed first connection undoes the whole initialisation, unlike a failed reconnect, which
    // leaves the client initialised. The caller gets the error from connect itself.
    if (e != PRP_CLIENT_ERROR_NO_ERROR) prp_client_term(client);
    return e;
}

// Accepts a null client, one that is only partly built and one already terminated: each resource
// is tested before it is released and nulled afterwards. Other threads must have stopped using the
// client, because the mutexes that would hold them back are destroyed here.
prp_client_error_t prp_client_term(prp_client_t* client) {
    if (!client) return PRP_CLIENT_ERROR_NO_ERROR;
    {
        // The inner scope ends before the mutexes are destroyed, so the guards unlock objects that
        // still exist. Taking both locks first lets a running operation or subscription call
        // finish.
        Lock s(client->subscription_mutex);
        Lock c(client->command_mutex);
        release_connections(client);
    }
    if (client->command_mutex) sif_mutex_destroy(client->command_mutex);
    client->command_mutex = nullptr;
    if (client->subscription_mutex) sif_mutex_destroy(client->subscription_mutex);
    client->subscription_mutex = nullptr;
    if (client->sif) sif_context_destroy(client->sif);
    client->sif = nullptr;
    // Needs the allocation hooks, which the client still holds.
    release_serialization_buffer(client);
    client->initialized = false;
    return PRP_CLIENT_ERROR_NO_ERROR;
}

// Replaces both connections while mutexes, configuration and transaction numbering stay. Nothing
// here repeats earlier subscription requests; on_connected, which runs again, is a place where the
// application can issue them.
prp_client_error_t prp_client_reconnect(prp_client_t* client) {
    static const char kFn[] = "prp_client_reconnect";
    if (!client || !client->initialized) return PRP_CLIENT_ERROR_INTERNAL;
    {
        // Waits for a running subscription callback and a running operation before their codecs
        // and transports are destroyed. Both guards are released at the end of the scope, before
        // connect calls on_connected.
        Lock s(client->subscription_mutex);
        Lock c(client->command_mutex);
        release_connections(client);
        release_serialization_buffer(client);
    }
    // The various failures of connect, a refusal by on_connected included, are reported as one
    // code; the exact reason is in the log. The client remains initialised, so the call can be
    // repeated.
    if (connect(client) != PRP_CLIENT_ERROR_NO_ERROR) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    return PRP_CLIENT_ERROR_NO_ERROR;
}

// Blocks until the subscription connection has something to read or the timeout, in microseconds,
// has passed; it reads nothing itself. prp_client_process_subscriptions does the reading.
prp_client_error_t prp_client_wait_for_subscriptions(prp_client_t* client, unsigned long timeout,
                                                     bool* timed_out) {
    if (!client || !timed_out) return PRP_CLIENT_ERROR_INTERNAL;
    // Held during the whole wait. A prp_client_process_subscriptions call from another thread
    // fails its try-lock meanwhile and returns without reading, and a reconnect or termination
    // waits until this returns.
    Lock lock(client->subscription_mutex);
    if (!client->subscription_transport) return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    transport_wait_object_t* object =
        transport_client_get_wait_object(client->subscription_transport);
    const transport_error_t w = transport_wait(&object, 1, timeout, nullptr);
    if (w == TRANSPORT_ERROR_TIMED_OUT) {
        *timed_out = true;
        return PRP_CLIENT_ERROR_NO_ERROR;
    }
    return w == TRANSPORT_ERROR_NO_ERROR ? PRP_CLIENT_ERROR_NO_ERROR
                                         : PRP_CLIENT_ERROR_CONNECTION_FAILED;
}

// Reads what has arrived on the subscription connection and runs the configured callbacks on the
// calling thread. The result is NO_ERROR, a connection failure, or the first problem met while
// dispatching, even though the frames after it were still delivered.
prp_client_error_t prp_client_process_subscriptions(prp_client_t* client) {
    static const char kFn[] = "prp_client_process_subscriptions";
    if (!client || !client->subscription_mutex) return PRP_CLIENT_ERROR_NO_ERROR;
    // Does not block. If another thread holds the mutex, the call reports success without having
    // read anything, and the data waits for a later call.
    if (sif_mutex_try_lock(client->subscription_mutex) != 1) return PRP_CLIENT_ERROR_NO_ERROR;
    // Unlocked on every path below, by the guard's destructor.
    struct Unlock {
        sif_mutex* m;
        ~Unlock() { sif_mutex_unlock(m); }
    } unlock{client->subscription_mutex};
    if (!client->subscription_transport || !client->subscription_codec) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    // One record serves the whole receive, and on_data_subscription clears it before each frame.
    prp_message_t message;
    SubscriptionRead r{client, PRP_CLIENT_ERROR_NO_ERROR, &message};
    // One receive reads a bounded number of chunks, so a service that never stops sending
    // cannot keep this call from returning; what is left waits for the next call.
    const transport_error_t t =
        transport_client_receive(client->subscription_transport, on_data_subscription, &r);
    // Also reached when on_data_subscription stopped the read after a decoding failure; the remedy
    // is the same, a new connection.
    if (t != TRANSPORT_ERROR_NO_ERROR) {
        CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_CONNECTION_FAILED, kFn);
        return PRP_CLIENT_ERROR_CONNECTION_FAILED;
    }
    if (r.error != PRP_CLIENT_ERROR_NO_ERROR) CLIENT_LOG_ERROR(client, r.error, kFn);
    return r.error;
}

// Lets an application wait on the subscription connection together with objects of its own. When
// the wait object is handed out the subscription mutex stays locked, so the transport cannot be
// destroyed while it is in use. The caller then owes one call to
// prp_client_release_subscription_transport.
transport_wait_object_t* prp_client_acquire_wait_object(prp_client_t* client) {
    if (!client || !client->subscription_mutex) return nullptr;
    if (sif_mutex_try_lock(client->subscription_mutex) != 1) return nullptr;
    if (!client->subscription_transport) {
        // Without a connection there is nothing to protect, so the mutex is given back and the
        // caller must not release it.
        sif_mutex_unlock(client->subscription_mutex);
        return nullptr;
    }
    return transport_client_get_wait_object(client->subscription_transport);
}

// Second half of prp_client_acquire_wait_object: unlocks the mutex that call left locked. To be
// called once for each wait object obtained and not after a null result, because it cannot tell
// whether the caller holds the lock.
void prp_client_release_subscription_transport(prp_client_t* client) {
    if (client && client->subscription_mutex) sif_mutex_unlock(client->subscription_mutex);
}

// ---------------------------------------------------------------------------------
// Stream and notification subscriptions
// ---------------------------------------------------------------------------------
#define PRP_CLIENT_STREAM_OP(name, index)           \
    prp_client_error_t name(prp_client_t* client) { \
        return stream_op(client, index);            \
    }

// Each line defines one public function that passes its table index to stream_op. The last three
// are calibration commands and not subscriptions; they fit because their requests carry no payload
// either. A start or stop only changes what the service sends, while the samples arrive through
// prp_client_process_subscriptions.
PRP_CLIENT_STREAM_OP(prp_client_headpose_start, OP_HEADPOSE_START)
PRP_CLIENT_STREAM_OP(prp_client_headpose_stop, OP_HEADPOSE_STOP)
PRP_CLIENT_STREAM_OP(prp_client_gaze_point_start, OP_GAZE_POINT_START)
PRP_CLIENT_STREAM_OP(prp_client_gaze_point_stop, OP_GAZE_POINT_STOP)
PRP_CLIENT_STREAM_OP(prp_client_gaze_origin_start, OP_GAZE_ORIGIN_START)
PRP_CLIENT_STREAM_OP(prp_client_gaze_origin_stop, OP_GAZE_ORIGIN_STOP)
PRP_CLIENT_STREAM_OP(prp_client_eye_position_normalized_start, OP_EYE_POSITION_NORMALIZED_START)
PRP_CLIENT_STREAM_OP(prp_client_eye_position_normalized_stop, OP_EYE_POSITION_NORMALIZED_STOP)
PRP_CLIENT_STREAM_OP(prp_client_wearable_start, OP_WEARABLE_START)
PRP_CLIENT_STREAM_OP(prp_client_wearable_unsubscribe, OP_WEARABLE_UNSUBSCRIBE)
PRP_CLIENT_STREAM_OP(prp_client_presence_start, OP_PRESENCE_START)
PRP_CLIENT_STREAM_OP(prp_client_presence_unsubscribe, OP_PRESENCE_UNSUBSCRIBE)
PRP_CLIENT_STREAM_OP(prp_client_advanced_gaze_start, OP_ADVANCED_GAZE_START)
PRP_CLIENT_STREAM_OP(prp_client_advanced_gaze_stop, OP_ADVANCED_GAZE_STOP)
PRP_CLIENT_STREAM_OP(prp_client_image_collection_start, OP_IMAGE_COLLECTION_START)
PRP_CLIENT_STREAM_OP(prp_client_image_collection_unsubscribe, OP_IMAGE_COLLECTION_UNSUBSCRIBE)
PRP_CLIENT_STREAM_OP(prp_client_low_frequency_head_position_start,
                     OP_LOW_FREQUENCY_HEAD_POSITION_START)
PRP_CLIENT_STREAM_OP(prp_client_low_frequency_head_position_stop,
                     OP_LOW_FREQUENCY_HEAD_POSITION_STOP)
PRP_CLIENT_STREAM_OP(prp_client_low_frequency_head_rotation_start,
                     OP_LOW_FREQUENCY_HEAD_ROTATION_START)
PRP_CLIENT_STREAM_OP(prp_client_low_frequency_head_rotation_stop,
                     OP_LOW_FREQUENCY_HEAD_ROTATION_STOP)
PRP_CLIENT_STREAM_OP(prp_client_multiple_faces_position_start, OP_MULTIPLE_FACES_POSITION_START)
PRP_CLIENT_STREAM_OP(prp_client_multiple_faces_position_stop, OP_MULTIPLE_FACES_POSITION_STOP)
PRP_CLIENT_STREAM_OP(prp_client_user_position_guide_start, OP_USER_POSITION_GUIDE_START)
PRP_CLIENT_STREAM_OP(prp_client_user_position_guide_stop, OP_USER_POSITION_GUIDE_STOP)
PRP_CLIENT_STREAM_OP(prp_client_calibration_stop, OP_CALIBRATION_STOP)
PRP_CLIENT_STREAM_OP(prp_client_calibration_clear, OP_CALIBRATION_CLEAR)
PRP_CLIENT_STREAM_OP(prp_client_calibration_compute_and_apply, OP_CALIBRATION_COMPUTE_AND_APPLY)
#undef PRP_CLIENT_STREAM_OP

prp_client_error_t prp_client_custom_start(prp_client_t* client, uint32_t stream_id) {
    // The custom stream operations go through run_plain themselves because their requests carry an
    // identifier; stream_op would leave it at 0.
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, OP_CUSTOM_START, [stream_id](prp_message_t* r) {
        r->body.command_request.request.identifier = stream_id;
    });
}

prp_client_error_t prp_client_custom_stop(prp_client_t* client, uint32_t stream_id) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, OP_CUSTOM_STOP, [stream_id](prp_message_t* r) {
        r->body.command_request.request.identifier = stream_id;
    });
}

prp_client_error_t prp_client_notification_start(prp_client_t* client,
                                                 prp_property_enum_t property) {
    // property is the one whose changes the service should push. Such changes reach the configured
    // notification callback by way of on_data_subscription.
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, OP_NOTIFICATION_START, [property](prp_message_t* r) {
        r->body.command_request.request.property = property;
    });
}

prp_client_error_t prp_client_notification_stop(prp_client_t* client,
                                                prp_property_enum_t property) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, OP_NOTIFICATION_STOP, [property](prp_message_t* r) {
        r->body.command_request.request.property = property;
    });
}

// ---------------------------------------------------------------------------------
// Custom commands
// ---------------------------------------------------------------------------------
prp_client_error_t prp_client_send_custom_command(prp_client_t* client, uint32_t id,
                                                  const void* data, size_t size,
                                                  prp_client_custom_command_receiver_t receiver,
                                                  void* receiver_user_data) {
    // Data and size go together: either both are given or neither. Null with size 0 sends a
    // command without payload, whereas a pointer with size 0 is refused.
    if (!client || (!data && size > 0) || (data && size == 0)) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, OP_SEND_CUSTOM_COMMAND,
        [id, data, size](prp_message_t* r) {
            r->body.command_request.request.custom_command.identifier = id;
            // Only the pointer goes into the request. The bytes are read while send_message
            // serializes, so the caller's buffer must stay unchanged until this function returns.
            r->body.command_request.request.custom_command.data = static_cast<const uint8_t*>(data);
            r->body.command_request.request.custom_command.size = size;
        },
        [client, receiver, receiver_user_data](const prp_message_t* answer, const char*) {
            const prp_client_custom_command_response_callback_t cb =
                client->config.custom_command_response;
            // The configured callback gets the answer together with the receiver given for this
            // one call, and it is the callback's task to invoke that receiver. Without a
            // configured callback the answer is dropped and the call still succeeds. A result
            // other than 1 turns a successful command into OPERATION_FAILED.
            if (cb &&
                cb(client->config.user_data, &answer->body.command_response.response.custom_command,
                   receiver, receiver_user_data) != 1) {
                return PRP_CLIENT_ERROR_OPERATION_FAILED;
            }
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

// ---------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------
prp_client_error_t prp_client_get_device_name(prp_client_t* client, char* name) {
    // name must have room for PRP_CLIENT_STRING_SIZE bytes; that size is not passed in and cannot
    // be checked.
    if (!client || !name) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, OP_GET_DEVICE_NAME, [](prp_message_t*) {},
        [name](const prp_message_t* answer, const char*) {
            const char* text = answer->body.get_property_response.property.value.text;
            // The length is limited because an answer's text is not sure to contain a terminator.
            // At most PRP_CLIENT_STRING_SIZE - 1 characters are copied, which leaves the last byte
            // for the zero written below.
            const size_t n = strnlen(text, PRP_CLIENT_STRING_SIZE - 1);
            memcpy(name, text, n);
            name[n] = 0;
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

prp_client_error_t prp_client_set_device_name(prp_client_t* client, const char* name) {
    if (!client || !name) return PRP_CLIENT_ERROR_INTERNAL;
    // Refused rather than cut, so that a device never gets a name it was not given.
    const size_t n = strnlen(name, PRP_CLIENT_STRING_SIZE);
    // strnlen returns the limit itself when it finds no terminator within it, so a name one
    // character too long is caught here before a request is built.
    if (n >= PRP_CLIENT_STRING_SIZE) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, OP_SET_DEVICE_NAME, [name, n](prp_message_t* r) {
        memcpy(r->body.property.value.text, name, n);
        r->body.property.value.text[n] = 0;
    });
}

prp_client_error_t prp_client_get_display_area(prp_client_t* client,
                                               prp_client_display_area_t* area) {
    if (!client || !area) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, OP_GET_DISPLAY_AREA, [](prp_message_t*) {},
        [area](const prp_message_t* answer, const char*) {
            const prp_display_area_t& a =
                answer->body.get_property_response.property.value.display_area;
            *area = prp_client_display_area_t{a.top_left.x,    a.top_left.y,    a.top_left.z,
                                              a.top_right.x,   a.top_right.y,   a.top_right.z,
                                              a.bottom_left.x, a.bottom_left.y, a.bottom_left.z};
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

prp_client_error_t prp_client_set_display_area(prp_client_t* client,
                                               prp_client_display_area_t area) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    // Capturing the parameter by reference is sound because run_plain calls fill before it
    // returns. The corner order is the one prp_client_get_display_area reads.
    return run_plain(client, OP_SET_DISPLAY_AREA, [&area](prp_message_t* r) {
        r->body.property.value.display_area =
            prp_display_area_t{{area.top_left_x, area.top_left_y, area.top_left_z},
                               {area.top_right_x, area.top_right_y, area.top_right_z},
                               {area.bottom_left_x, area.bottom_left_y, area.bottom_left_z}};
    });
}

prp_client_error_t prp_client_get_lens_configuration(prp_client_t* client,
                                                     prp_client_lens_configuration_t* lens) {
    if (!client || !lens) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, OP_GET_LENS_CONFIGURATION, [](prp_message_t*) {},
        [lens](const prp_message_t* answer, const char*) {
            const prp_lens_configuration_t& l =
                answer->body.get_property_response.property.value.lens_configuration;
            // Copied member by member because the public type and the wire type are separate
            // structures.
            lens->first = l.first;
            lens->second = l.second;
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

prp_client_error_t prp_client_set_lens_configuration(prp_client_t* client,
                                                     prp_client_lens_configuration_t lens) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, OP_SET_LENS_CONFIGURATION, [&lens](prp_message_t* r) {
        r->body.property.value.lens_configuration.first = lens.first;
        r->body.property.value.lens_configuration.second = lens.second;
    });
}

prp_client_error_t prp_client_get_calibration_id(prp_client_t* client, unsigned int* id) {
    if (!client || !id) return PRP_CLIENT_ERROR_INTERNAL;
    // Uses run directly, since run_read would return on a failing status before the output is
    // written.
    return run(
        client, OP_GET_CALIBRATION_ID, [](prp_message_t*) {},
        [client, id](const prp_message_t* answer, prp_client_error_t status, const char* fn) {
            // Written before the status is looked at: callers read 0 from a failing answer
            // that carries no id.
            const prp_property_t& p = answer->body.get_property_response.property;
            *id = answer->kind == PRP_MESSAGE_GET_PROPERTY_RESPONSE &&
                          p.id == PRP_PROPERTY_CALIBRATION_ID
                      ? p.value.number
                      : 0;
            return finish_status(client, fn, status);
        });
}

prp_client_error_t prp_client_get_device_paused(prp_client_t* client, bool* paused) {
    // The flag getters and setters below differ in their table row alone; get_flag and set_flag
    // hold the null tests and the exchange.
    return get_flag(client, OP_GET_DEVICE_PAUSED, paused);
}
prp_client_error_t prp_client_set_device_paused(prp_client_t* client, bool paused) {
    return set_flag(client, OP_SET_DEVICE_PAUSED, paused);
}
prp_client_error_t prp_client_get_remote_wake_active(prp_client_t* client, bool* active) {
    return get_flag(client, OP_GET_REMOTE_WAKE_ACTIVE, active);
}
prp_client_error_t prp_client_set_remote_wake_active(prp_client_t* client, bool active) {
    return set_flag(client, OP_SET_REMOTE_WAKE_ACTIVE, active);
}
prp_client_error_t prp_client_get_power_save_active(prp_client_t* client, bool* active) {
    return get_flag(client, OP_GET_POWER_SAVE_ACTIVE, active);
}
prp_client_error_t prp_client_set_power_save_active(prp_client_t* client, bool active) {
    return set_flag(client, OP_SET_POWER_SAVE_ACTIVE, active);
}
prp_client_error_t prp_client_get_calibration_active(prp_client_t* client, bool* active) {
    return get_flag(client, OP_GET_CALIBRATION_ACTIVE, active);
}

prp_client_error_t prp_client_get_advanced_gaze_output_frequency(prp_client_t* client,
                                                                 float* frequency) {
    // *frequency is written on success only, as in the flag getters.
    if (!client || !frequency) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, OP_GET_ADVANCED_GAZE_OUTPUT_FREQUENCY, [](prp_message_t*) {},
        [frequency](const prp_message_t* answer, const char*) {
            *frequency = answer->body.get_property_response.property.value.real;
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

prp_client_error_t prp_client_set_advanced_gaze_output_frequency(prp_client_t* client,
                                                                 float frequency) {
    // The value is sent as given, without a range test; whether the device accepts it shows in the
    // returned status.
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, OP_SET_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                     [frequency](prp_message_t* r) { r->body.property.value.real = frequency; });
}

prp_client_error_t prp_client_enumerate_advanced_gaze_output_frequency(
    prp_client_t* client, prp_client_frequency_receiver_t receiver, void* user_data) {
    if (!client || !receiver) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, OP_ENUMERATE_ADVANCED_GAZE_OUTPUT_FREQUENCY, [](prp_message_t*) {},
        [client, receiver, user_data](const prp_message_t* answer, const char* fn) {
            const prp_enumerate_property_response_t& e = answer->body.enumerate_property_response;
            // answer_matches has already limited the count; repeating the limit keeps the array
            // access bounded by itself.
            for (uint32_t i = 0; i < e.count && i < PRP_ENUMERATE_PROPERTY_MAX; ++i) {
                // Entries are delivered while they are checked. If the second of three has a
                // foreign id, the receiver has already had the first value, the third is not
                // delivered and the call returns INTERNAL.
                if (e.entries[i].id != PRP_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
                    CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, fn);
                    return PRP_CLIENT_ERROR_INTERNAL;
                }
                receiver(e.entries[i].value.real, user_data);
            }
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

// ---------------------------------------------------------------------------------
// Calibration, images, time
// ---------------------------------------------------------------------------------
prp_client_error_t prp_client_calibration_start(prp_client_t* client,
                                                prp_client_enabled_eye_t eye) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    // Left becomes 1 and right 2; whatever other value is passed in becomes 3.
    const uint32_t selection = eye == PRP_CLIENT_ENABLED_EYE_LEFT    ? 1u
                               : eye == PRP_CLIENT_ENABLED_EYE_RIGHT ? 2u
                                                                     : 3u;
    return run_plain(client, OP_CALIBRATION_START, [selection](prp_message_t* r) {
        r->body.command_request.request.eye_selection = selection;
    });
}

namespace {
// Shared by collecting and discarding, which send the same point and differ in command and
// time-out: 10 seconds to collect in 2D, 3 to discard. The coordinates are not checked here.
prp_client_error_t point_2d_op(prp_client_t* client, OpIndex index, float x, float y) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, index, [x, y](prp_message_t* r) {
        r->body.command_request.request.point_2d = prp_vec2_t{x, y};
    });
}
// The counterpart with three coordinates; collecting in 3D may take 15 seconds.
prp_client_error_t point_3d_op(prp_client_t* client, OpIndex index, float x, float y, float z) {
    if (!client) return PRP_CLIENT_ERROR_INTERNAL;
    return run_plain(client, index, [x, y, z](prp_message_t* r) {
        r->body.command_request.request.point_3d = prp_vec3_t{x, y, z};
    });
}
}  // namespace

prp_client_error_t prp_client_calibration_collect_data_2d(prp_client_t* client, float x, float y) {
    // The call blocks until the device has answered, and other operations wait for the command
    // mutex during that time.
    return point_2d_op(client, OP_CALIBRATION_COLLECT_DATA_2D, x, y);
}
prp_client_error_t prp_client_calibration_collect_data_3d(prp_client_t* client, float x, float y,
                                                          float z) {
    return point_3d_op(client, OP_CALIBRATION_COLLECT_DATA_3D, x, y, z);
}
prp_client_error_t prp_client_calibration_discard_data_2d(prp_client_t* client, float x, float y) {
    return point_2d_op(client, OP_CALIBRATION_DISCARD_DATA_2D, x, y);
}
prp_client_error_t prp_client_calibration_discard_data_3d(prp_client_t* client, float x, float y,
                                                          float z) {
    return point_3d_op(client, OP_CALIBRATION_DISCARD_DATA_3D, x, y, z);
}

prp_client_error_t prp_client_calibration_retrieve(prp_client_t* client,
                                                   prp_client_calibration_receiver_t receiver,
                                                   void* user_data) {
    if (!client || !receiver) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, OP_CALIBRATION_RETRIEVE, [](prp_message_t*) {},
        [receiver, user_data](const prp_message_t* answer, const char*) {
            const prp_bytes_t& b = answer->body.command_response.response.calibration_data;
            // Called once, before the function returns, with a pointer into the codec's receive
            // buffer. The receiver has to copy the bytes if it wants to store the calibration.
            receiver(b.data, static_cast<size_t>(b.size), user_data);
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

prp_client_error_t prp_client_calibration_apply(prp_client_t* client, const void* data,
                                                size_t size) {
    // Unlike in prp_client_send_custom_command, a pointer with size 0 is accepted here and sends
    // empty calibration data.
    if (!client || (!data && size > 0)) return PRP_CLIENT_ERROR_INTERNAL;
    // The request refers to the caller's bytes, which are read during serialization, so the buffer
    // must stay valid until the call returns.
    return run_plain(client, OP_CALIBRATION_APPLY, [data, size](prp_message_t* r) {
        r->body.command_request.request.calibration_data =
            prp_bytes_t{static_cast<const uint8_t*>(data), size};
    });
}

prp_client_error_t prp_client_diagnostic_images_retrieve(
    prp_client_t* client, prp_client_diagnostic_images_receiver_t receiver, void* user_data) {
    if (!client || !receiver) return PRP_CLIENT_ERROR_INTERNAL;
    return run_read(
        client, OP_DIAGNOSTIC_IMAGES_RETRIEVE, [](prp_message_t*) {},
        [client, receiver, user_data](const prp_message_t* answer, const char* fn) {
            const prp_diagnostic_images_t& d =
                answer->body.command_response.response.diagnostic_images;
            // answer_matches checks the command and status of this answer but not the image count.
            // Without this test a receiver could be told of more images than the array holds.
            if (d.count > PRP_DIAGNOSTIC_IMAGES_MAX) {
                CLIENT_LOG_ERROR(client, PRP_CLIENT_ERROR_INTERNAL, fn);
                return PRP_CLIENT_ERROR_INTERNAL;
            }
            // The count has passed the limit above, so the conversion to int keeps its value. The
            // images are lent to the receiver for the duration of the call.
            receiver(static_cast<int>(d.count), d.images, user_data);
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

prp_client_error_t prp_client_timesync(prp_client_t* client, prp_client_timesync_data_t* data) {
    if (!client || !data) return PRP_CLIENT_ERROR_INTERNAL;
    // Outlives the exchange because run returns before this function does, so both lambdas can
    // refer to it.
    int64_t t0 = 0;
    // The first time is taken in the fill step, when the command mutex is already held. Waiting
    // for another operation therefore does not widen the interval between the two local times.
    return run(
        client, OP_TIMESYNC, [&t0](prp_message_t*) { t0 = sif_get_timestamp_us(); },
        [client, data, &t0](const prp_message_t* answer, prp_client_error_t status,
                            const char* fn) {
            data->local_time_before = t0;
            // Taken as soon as the answer has been matched, before the status is handled. With
            // local times of 1000 and 1400, for example, the whole exchange took 400 microseconds,
            // and device_time belongs inside that span.
            data->local_time_after = sif_get_timestamp_us();
            // A bare status message has no device time, so 0 is stored. The three fields are
            // filled for a failing answer as well, but stay untouched when no matching answer
            // arrives.
            data->device_time = answer->kind == PRP_MESSAGE_COMMAND_RESPONSE
                                    ? answer->body.command_response.response.device_time
                                    : 0;
            if (status != PRP_CLIENT_ERROR_NO_ERROR) return finish_status(client, fn, status);
            // Runs for a successful exchange only, with the command mutex held. The configured
            // callback gets the caller's own structure, and its result is not looked at.
            if (client->config.timesync) client->config.timesync(client->config.user_data, data);
            return PRP_CLIENT_ERROR_NO_ERROR;
        });
}

prp_client_error_t prp_client_device_list_change_start(prp_client_t* client) {
    // No table row exists for this operation or its stop counterpart, so nothing goes to the
    // service and no connection is needed.
    return not_supported(client);
}
prp_client_error_t prp_client_device_list_change_stop(prp_client_t* client) {
    return not_supported(client);
}
prp_client_error_t prp_client_get_display_info(prp_client_t* client,
                                               prp_client_display_info_t* info) {
    // info is only tested for null and not written; a caller must not read it after the call.
    if (!info) return PRP_CLIENT_ERROR_INTERNAL;
    return not_supported(client);
}

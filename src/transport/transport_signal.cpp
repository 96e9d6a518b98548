// Wake signal, multi-object wait, result names and the error line.
//
// Threads: any thread may raise or reset a signal while another waits on it; the event
// counter and the pending flag are the only shared state. transport_wait reads descriptors only and
// changes no object, so several threads may wait on the same objects. Log callbacks run on the
// calling thread.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "sif/sif.h"
#include "transport/transport_internal.h"

// Provides a wake signal made from a pipe, a wait over several objects, and the helpers that
// format log lines. A raised signal is a byte waiting in its pipe, so the read end can be polled
// along with client sockets and server epoll descriptors. The wait consumes nothing: after waking,
// the owner has to reset the signal or process the server, or the next wait returns at once. Log
// text is built in a stack buffer and passed to the callback before the helper returns.
static_assert(sizeof(transport_signal_t) <= TRANSPORT_SIGNAL_STORAGE_SIZE,
              "a wake signal must fit the block callers reserve");
static_assert(alignof(transport_signal_t) <= TRANSPORT_STORAGE_ALIGNMENT,
              "storage alignment too weak for the signal");

// ---- names and the error line ----------------------------------------------------------

const char* transport_error_name(int code) {
    switch (code) {
        case TRANSPORT_ERROR_NO_ERROR:
            return "TRANSPORT_ERROR_NO_ERROR";
        case TRANSPORT_ERROR_INTERNAL:
            return "TRANSPORT_ERROR_INTERNAL";
        case TRANSPORT_ERROR_TIMED_OUT:
            return "TRANSPORT_ERROR_TIMED_OUT";
        case TRANSPORT_ERROR_INVALID_PARAMETER:
            return "TRANSPORT_ERROR_INVALID_PARAMETER";
        case TRANSPORT_ERROR_CONNECTION_FAILED:
            return "TRANSPORT_ERROR_CONNECTION_FAILED";
        case TRANSPORT_ERROR_BUFFER_TOO_SMALL:
            return "TRANSPORT_ERROR_BUFFER_TOO_SMALL";
        case TRANSPORT_ERROR_OPERATION_ABORTED:
            return "TRANSPORT_ERROR_OPERATION_ABORTED";
        default:
            return "Unknown transport error";
    }
}

// The length is what the formatter wanted to write, not what fitted. The buffers hold one byte
// more than the maximum, so a line of exactly TRANSPORT_LOG_LINE_MAX characters is still whole. A
// negative length is a formatting error and is dropped too.
static void hand_over(transport_log_callback_t log, void* user, const char* text, int length) {
    // A line that did not fit is dropped whole: a cut line would name the wrong thing.
    if (length >= 1 && length <= TRANSPORT_LOG_LINE_MAX) log(user, TRANSPORT_LOG_LEVEL_ERROR, text);
}

void transport_log_error_line(transport_log_callback_t log, void* user, const char* file, int line,
                              int code, const char* function) {
    if (!log) return;
    // Lines name the source by its base name without directory or extension.
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    // Searched for after the directory is cut off, so a dot in a directory name does not count:
    // src/transport/transport_signal.cpp gives transport_signal.
    const char* dot = strrchr(base, '.');
    int base_length = dot ? (int)(dot - base) : (int)strlen(base);
    char text[TRANSPORT_LOG_LINE_MAX + 1];
    // The precision argument prints only the first base_length characters, which saves a copy of
    // the name. A code of 4 appears as 00000004.
    int length =
        snprintf(text, sizeof text, "%.*s(%i): error \"%s\" (%08x) in function \"%s\"", base_length,
                 base, line, transport_error_name(code), (unsigned)code, function);
    hand_over(log, user, text, length);
}

// Takes a printf-style format. The finished text goes out at error level like the other lines, and
// text that is too long is dropped, not cut.
void transport_log_message(transport_log_callback_t log, void* user, const char* format, ...) {
    if (!log) return;
    char text[TRANSPORT_LOG_LINE_MAX + 1];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hand_over(log, user, text, length);
}

// Rounds down, so a wait is not longer than asked: 1500 gives 1, and 999 gives 0, which means no
// wait at all. Negative input also gives 0, since poll would take a negative timeout as endless.
// Large values stop at INT_MAX.
int transport_timeout_ms(long long timeout_us) {
    if (timeout_us <= 0) return 0;
    long long ms = timeout_us / 1000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// A null pointer passes this test, so callers check for null separately.
bool transport_memory_aligned(const void* memory) {
    return (reinterpret_cast<uintptr_t>(memory) % TRANSPORT_STORAGE_ALIGNMENT) == 0;
}

// ---- wake signal -----------------------------------------------------------------------

transport_error_t transport_signal_create(transport_signal_t** out, void* memory,
                                          size_t memory_size, transport_log_callback_t log,
                                          void* log_user_data) {
    if (!log) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!out || !memory || memory_size < sizeof(transport_signal_t) ||
        !transport_memory_aligned(memory)) {
        TRANSPORT_LOG_ERROR(log, log_user_data, TRANSPORT_ERROR_INVALID_PARAMETER,
                            "transport_signal_create");
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    memset(memory, 0, sizeof(transport_signal_t));
    transport_signal_t* signal = new (memory) transport_signal_t();
    signal->wait.kind = TRANSPORT_WAIT_OBJECT_SIGNAL;
    signal->wait.object = signal;
    signal->log = log;
    signal->log_user_data = log_user_data;
    signal->read_fd = -1;
    signal->pending.store(0);
    // An event counter rather than a pipe: it is readable while its count is not zero, so
    // raises coalesce by themselves and a raise is one write, with no read before it.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        TRANSPORT_LOG_ERROR(log, log_user_data, TRANSPORT_ERROR_INTERNAL,
                            "transport_signal_create");
        return TRANSPORT_ERROR_INTERNAL;
    }
    signal->read_fd = fd;
    *out = signal;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_signal_destroy(transport_signal_t* signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (signal->read_fd >= 0) close(signal->read_fd);
    signal->read_fd = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_wait_object_t* transport_signal_get_wait_object(transport_signal_t* signal) {
    return signal ? &signal->wait : nullptr;
}

// One more on the count; false when the descriptor takes none (a destroyed signal).
static bool count_up(transport_signal_t* signal) {
    const uint64_t one = 1;
    ssize_t put;
    do {
        put = write(signal->read_fd, &one, sizeof one);
    } while (put < 0 && errno == EINTR);
    // A count at its limit takes no more: the signal is raised already.
    return put == static_cast<ssize_t>(sizeof one) || (put < 0 && errno == EAGAIN);
}

transport_error_t transport_signal_reset(transport_signal_t* signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // The flag goes first: a raise from here on writes again.
    signal->pending.store(0);
    uint64_t drain;  // the whole count at once
    ssize_t got;
    do {
        got = read(signal->read_fd, &drain, sizeof drain);
    } while (got < 0 && errno == EINTR);
    if (got >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        // A raise that came in while this drained may have had its count taken with the
        // old ones; it stays raised, so put a count back (at worst one spare wake-up).
        if (signal->pending.load() != 0 && !count_up(signal)) signal->pending.store(0);
        return TRANSPORT_ERROR_NO_ERROR;
    }
    TRANSPORT_LOG_ERROR(signal->log, signal->log_user_data, TRANSPORT_ERROR_CONNECTION_FAILED,
                        "transport_signal_reset");
    return TRANSPORT_ERROR_CONNECTION_FAILED;
}

transport_error_t transport_signal_raise(transport_signal_t* signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // Raised already and not reset since: the count is there (or its raiser puts it there).
    // However often it is raised, one reset makes it idle again.
    if (signal->read_fd >= 0 && signal->pending.exchange(1) != 0) return TRANSPORT_ERROR_NO_ERROR;
    if (count_up(signal)) return TRANSPORT_ERROR_NO_ERROR;
    signal->pending.store(0);
    // A signal that cannot be raised cannot be reset either (a destroyed one): report it as
    // a raise whose reset failed.
    const transport_error_t reset = transport_signal_reset(signal);
    const transport_error_t error =
        reset != TRANSPORT_ERROR_NO_ERROR ? reset : TRANSPORT_ERROR_CONNECTION_FAILED;
    TRANSPORT_LOG_ERROR(signal->log, signal->log_user_data, error, "transport_signal_raise");
    return error;
}

// ---- multi-object wait -----------------------------------------------------------------

// The one descriptor an object contributes, or -1 when it adds nothing.
static int wait_descriptor(const transport_wait_object_t* wait) {
    switch (wait->kind) {
        case TRANSPORT_WAIT_OBJECT_SIGNAL:
            return static_cast<const transport_signal_t*>(wait->object)->read_fd;
        case TRANSPORT_WAIT_OBJECT_CLIENT:
            return static_cast<const transport_client_t*>(wait->object)->client.sock;
        case TRANSPORT_WAIT_OBJECT_SERVER:
            // An epoll descriptor can itself be polled and is readable when something it watches
            // is ready, so one entry stands for the whole server.
            return static_cast<const transport_server_t*>(wait->object)->server.epoll_fd;
        default:
            return -1;
    }
}

// Returns the position of one ready object, or a timeout. A count of zero or less is reported as
// internal, not as a bad parameter.
transport_error_t transport_wait(transport_wait_object_t** objects, int count,
                                 unsigned long timeout_us, int* ready_index) {
    if (!objects) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (count <= 0) return TRANSPORT_ERROR_INTERNAL;
    if (count > TRANSPORT_WAIT_MAX_OBJECTS) return TRANSPORT_ERROR_INVALID_PARAMETER;

    // poll() has no descriptor-set limit, so descriptors at or above 1024 take part too.
    struct pollfd fds[TRANSPORT_WAIT_MAX_OBJECTS];
    // Objects without a descriptor are skipped, so poll entries and caller positions can differ.
    // For a signal, a client with no socket and a server, object_of holds 0 and 2, and a ready
    // second entry is reported as 2.
    int object_of[TRANSPORT_WAIT_MAX_OBJECTS];
    nfds_t used = 0;
    for (int i = 0; i < count; ++i) {
        const transport_wait_object_t* wait = objects[i];
        if (!wait || !wait->object || wait->kind < TRANSPORT_WAIT_OBJECT_SIGNAL ||
            wait->kind > TRANSPORT_WAIT_OBJECT_SERVER)
            return TRANSPORT_ERROR_INVALID_PARAMETER;
        int fd = wait_descriptor(wait);
        if (fd < 0) continue;
        fds[used].fd = fd;
        fds[used].events = POLLIN;
        fds[used].revents = 0;
        object_of[used] = i;
        ++used;
    }
    // With nothing to poll, the call fails at once instead of sleeping through the timeout.
    if (used == 0) return TRANSPORT_ERROR_INTERNAL;

    // A signal delivered to this thread must not shorten the wait: retry with what is left.
    const int64_t start = sif_get_timestamp_us();
    unsigned long remaining = timeout_us;
    int ready;
    for (;;) {
        struct timespec span;
        // A remaining time of 1500000 becomes 1 second and 500000000 nanoseconds.
        span.tv_sec = static_cast<time_t>(remaining / 1000000ul);
        span.tv_nsec = static_cast<long>((remaining % 1000000ul) * 1000ul);
        ready = ppoll(fds, used, &span, nullptr);
        if (ready >= 0 || errno != EINTR) break;
        int64_t elapsed = sif_get_timestamp_us() - start;
        // A clock that stepped back would give a negative number, which the unsigned cast would
        // turn into a huge one and so into a false timeout.
        if (elapsed < 0) elapsed = 0;
        // Tested before the subtraction below, which would otherwise wrap. After 30000 of 100000
        // microseconds, the retry waits for 70000.
        if (static_cast<unsigned long>(elapsed) >= timeout_us) {
            ready = 0;
            break;
        }
        remaining = timeout_us - static_cast<unsigned long>(elapsed);
    }
    if (ready < 0) return TRANSPORT_ERROR_INTERNAL;
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;

    // Checked over all entries before any is reported, so a closed descriptor fails the call even
    // when another object is ready.
    for (nfds_t i = 0; i < used; ++i) {
        // A descriptor that is not open means an object was destroyed under the wait.
        if (fds[i].revents & POLLNVAL) return TRANSPORT_ERROR_INTERNAL;
    }
    if (!ready_index) return TRANSPORT_ERROR_NO_ERROR;
    // The first ready object in the caller's order wins and the others are left for a later call,
    // so an object that stays ready hides those behind it. Hang-up and error count as ready, which
    // lets the owner's next read find out what happened.
    for (nfds_t i = 0; i < used; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            *ready_index = object_of[i];
            return TRANSPORT_ERROR_NO_ERROR;
        }
    }
    return TRANSPORT_ERROR_INTERNAL;
}

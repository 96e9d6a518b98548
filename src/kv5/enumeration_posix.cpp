// Discovery of kv5 tracker endpoints from the kernel's unix-socket table and by probing
// the tracker-protocol TCP port. No state outlives a call; the receiver and the log sink
// run on the calling thread.
#include "kv5/enumeration_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char* kSourceName = "enumeration_posix.cpp";
// Only abstract sockets (the kernel prints '@' for the leading NUL) whose name begins with
// the prefix: the tracker client dials "zelvo-yrb://x" as the abstract "@ZELVO-x", so a
// file-system socket such as "/tmp/ZELVO-x" must not be taken for one.
constexpr const char kNamePrefix[] = "@ZELVO-";
constexpr size_t kNamePrefixLength = sizeof(kNamePrefix) - 1;
constexpr const char kYrbScheme[] = "zelvo-yrb://";
constexpr size_t kYrbSchemeLength = sizeof(kYrbScheme) - 1;
constexpr const char kTcpScheme[] = "rix-tcp://";
constexpr const char kListeningFlags[] = "00010000";
constexpr size_t kListeningFlagsLength = sizeof(kListeningFlags) - 1;
constexpr int kFlagsField = 4;  // the socket flags column of the kernel's table
constexpr int kPathField = 8;   // the path column
constexpr size_t kMaxProbeHosts = 8;
constexpr int kProbeWaitMs = 200;

__attribute__((format(printf, 3, 4))) void internal_logf(const discovery_custom_log_t* log,
                                                         discovery_log_level_t level,
                                                         const char* format, ...) {
    if (log == nullptr || log->log == nullptr) return;
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);  // cut at 255 characters
    va_end(args);
    log->log(log->user_data, level, line);
}

#define DISCOVERY_LOG_ERROR(log, error, function)                                          \
    internal_logf((log), DISCOVERY_LOG_LEVEL_ERROR,                                        \
                  "%s(%i): error \"%s\" (%08x) in function \"%s\"", kSourceName, __LINE__, \
                  discovery_error_name(error), (unsigned)(error), (function))

// URLs already reported in this call, so that a table listing a name twice (or a receiver
// that adds a record per report) sees each endpoint once, and a flood of names stays
// bounded.
class ReportedUrls {
public:
    enum Outcome { kReported, kDuplicate, kFull };

    Outcome report(const char* url, size_t length, discovery_receiver_t receiver, void* user_data) {
        for (size_t i = 0; i < count_; ++i)
            if (lengths_[i] == length && memcmp(urls_[i], url, length) == 0) return kDuplicate;
        if (count_ == DISCOVERY_MAX_ENDPOINTS) return kFull;
        memcpy(urls_[count_], url, length);
        urls_[count_][length] = '\0';
        lengths_[count_] = length;
        ++count_;
        // The receiver gets its own copy: it may write into it.
        char copy[DISCOVERY_URL_MAX + 1];
        memcpy(copy, url, length + 1);
        receiver(copy, user_data);
        return kReported;
    }

private:
    char urls_[DISCOVERY_MAX_ENDPOINTS][DISCOVERY_URL_MAX + 1];
    size_t lengths_[DISCOVERY_MAX_ENDPOINTS];
    size_t count_ = 0;
};

// One line of the table, fed a byte at a time, so that a line of any length is seen whole
// in fixed memory: the fields are split at spaces, the flags column is kept, and
// everything after the first "ZELVO-" up to the newline becomes the URL.
class LineScanner {
public:
    LineScanner() { start_line(); }

    void start_line() {
        field_count_ = 0;
        in_field_ = false;
        flags_length_ = 0;
        flags_too_long_ = false;
        prefix_matched_ = 0;
        prefix_failed_ = false;
        found_ = false;
        url_length_ = kYrbSchemeLength;
        url_too_long_ = false;
        name_has_nul_ = false;
        empty_ = true;
    }

    void feed(char c) {
        empty_ = false;
        if (c == ' ') {
            in_field_ = false;
        } else {
            if (!in_field_) {
                in_field_ = true;
                ++field_count_;
            }
            if (field_count_ == kFlagsField) {
                if (flags_length_ < kListeningFlagsLength)
                    flags_[flags_length_++] = c;
                else
                    flags_too_long_ = true;
            }
        }
        if (!found_) {
            // The path column must begin with the prefix; any other byte there, or the end
            // of the column, ends the match for this line.
            if (prefix_failed_ || field_count_ < kPathField) return;
            if (field_count_ > kPathField || c == ' ') {
                prefix_failed_ = true;
                return;
            }
            if (c == kNamePrefix[prefix_matched_]) {
                if (++prefix_matched_ == kNamePrefixLength) found_ = true;
            } else {
                prefix_failed_ = true;
            }
            return;
        }
        if (c == '\0') name_has_nul_ = true;
        if (url_length_ < DISCOVERY_URL_MAX)
            url_[url_length_++] = c;
        else
            url_too_long_ = true;
    }

    bool empty() const { return empty_; }
    bool has_name() const { return found_; }
    bool url_too_long() const { return url_too_long_; }
    bool listening() const {
        return !flags_too_long_ && flags_length_ == kListeningFlagsLength &&
               memcmp(flags_, kListeningFlags, kListeningFlagsLength) == 0;
    }
    // A NUL cannot come from the kernel (it prints '@' for it); such a name would reach
    // the receiver cut short and name another socket.
    bool dialable() const { return !name_has_nul_; }
    const char* url() {
        memcpy(url_, kYrbScheme, kYrbSchemeLength);
        url_[url_length_] = '\0';
        return url_;
    }
    size_t url_length() const { return url_length_; }

private:
    int field_count_;
    bool in_field_;
    char flags_[kListeningFlagsLength];
    size_t flags_length_;
    bool flags_too_long_;
    size_t prefix_matched_;
    bool prefix_failed_;
    bool found_;
    char url_[DISCOVERY_URL_MAX + 1];
    size_t url_length_;
    bool url_too_long_;
    bool name_has_nul_;
    bool empty_;
};

discovery_error_t scan_table(const discovery_custom_log_t* log, discovery_receiver_t receiver,
                             void* user_data, FILE* table) {
    static const char* const kFunction = "enumerate_ZELVOprefixed_pipe_urls";
    ReportedUrls reported;
    LineScanner line;
    bool flood_logged = false;
    size_t total = 0;
    char chunk[4096];

    // Finishes the current line; false ends the scan with an error.
    auto finish_line = [&]() -> bool {
        if (line.empty() || !line.has_name()) return true;
        if (line.url_too_long()) {
            DISCOVERY_LOG_ERROR(log, DISCOVERY_ERROR_INTERNAL, kFunction);
            return false;
        }
        if (line.listening() && line.dialable()) {
            const char* url = line.url();
            if (reported.report(url, line.url_length(), receiver, user_data) ==
                    ReportedUrls::kFull &&
                !flood_logged) {
                internal_logf(
                    log, DISCOVERY_LOG_LEVEL_ERROR,
                    "%s(%i): error \"More than %d tracker endpoints, the rest are skipped\" in "
                    "function \"%s\"",
                    kSourceName, __LINE__, DISCOVERY_MAX_ENDPOINTS, kFunction);
                flood_logged = true;
            }
        }
        return true;
    };

    for (;;) {
        const size_t n = fread(chunk, 1, sizeof(chunk), table);
        if (n == 0) break;
        total += n;
        if (total > DISCOVERY_MAX_TABLE_BYTES) {
            // Not a table the kernel writes (an endless device, say): stop rather than spin.
            DISCOVERY_LOG_ERROR(log, DISCOVERY_ERROR_INTERNAL, kFunction);
            return DISCOVERY_ERROR_INTERNAL;
        }
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                if (!finish_line()) return DISCOVERY_ERROR_INTERNAL;
                line.start_line();
            } else {
                line.feed(chunk[i]);
            }
        }
    }
    // A last line without a newline counts like any other.
    if (!finish_line()) return DISCOVERY_ERROR_INTERNAL;
    return DISCOVERY_ERROR_NO_ERROR;
}

discovery_error_t scan_table_at(const discovery_custom_log_t* log, discovery_receiver_t receiver,
                                void* user_data, const char* path) {
    FILE* table = fopen(path, "re");
    if (table == nullptr) return DISCOVERY_ERROR_NO_ERROR;  // no table: no local devices
    const discovery_error_t result = scan_table(log, receiver, user_data, table);
    fclose(table);
    return result;
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

const char* discovery_error_name(int error) {
    if (error == DISCOVERY_ERROR_INTERNAL) return "DISCOVERY_ERROR_INTERNAL";
    // Per thread: two module instances run their update passes at the same time.
    static thread_local char buffer[64];
    snprintf(buffer, sizeof(buffer), "Undefined zelvo error (0x%x).", (unsigned)error);
    return buffer;
}

discovery_error_t discovery_scan_local_sockets(const discovery_custom_log_t* log,
                                               discovery_receiver_t receiver, void* user_data,
                                               FILE* table) {
    if (receiver == nullptr || table == nullptr) return DISCOVERY_ERROR_NO_ERROR;
    return scan_table(log, receiver, user_data, table);
}

size_t discovery_tcp_hosts(unsigned int flags, const char* hosts[2]) {
    size_t count = 0;
    if (flags & DISCOVERY_FLAG_TCP_LOOPBACK) hosts[count++] = DISCOVERY_LOOPBACK_ADDRESS;
    if (flags & DISCOVERY_FLAG_TCP_DEVICE_LINK) hosts[count++] = DISCOVERY_DEVICE_LINK_ADDRESS;
    return count;
}

discovery_error_t discovery_probe_tcp(const discovery_custom_log_t* log,
                                      discovery_receiver_t receiver, void* user_data,
                                      const char* const* hosts, size_t host_count) {
    static const char* const kFunction = "enumerate_local_tcp_urls";
    if (receiver == nullptr || hosts == nullptr) return DISCOVERY_ERROR_NO_ERROR;
    if (host_count > kMaxProbeHosts) host_count = kMaxProbeHosts;

    struct pollfd fds[kMaxProbeHosts];
    const char* host_of[kMaxProbeHosts];
    bool standing[kMaxProbeHosts];
    size_t count = 0;
    size_t pending = 0;
    for (size_t i = 0; i < host_count; ++i) {
        if (hosts[i] == nullptr) continue;
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        // Numeric only: the probe must never wait on, or send, a name lookup.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        struct addrinfo* address = nullptr;
        if (getaddrinfo(hosts[i], DISCOVERY_TRACKER_PORT, &hints, &address) != 0 ||
            address == nullptr)
            continue;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            freeaddrinfo(address);
            continue;
        }
        const int fd_flags = fcntl(fd, F_GETFL);
        if (fd_flags < 0 || fcntl(fd, F_SETFL, fd_flags | O_NONBLOCK) != 0) {
            close(fd);
            freeaddrinfo(address);
            continue;
        }
        const int rc = connect(fd, address->ai_addr, address->ai_addrlen);
        const int connect_errno = errno;
        freeaddrinfo(address);
        fds[count].fd = fd;
        fds[count].events = POLLOUT;
        fds[count].revents = 0;
        host_of[count] = hosts[i];
        standing[count] = (rc == 0);
        if (rc != 0 && connect_errno == EINPROGRESS) {
            ++pending;
        } else {
            // Settled at once: connected, or refused before any wait. A failed socket would
            // still poll writable with no pending error, so it must not be polled.
            fds[count].fd = -fds[count].fd - 1;
        }
        ++count;
    }

    // Wait up to 200 ms for connections in progress, ending early once all have settled.
    const int64_t deadline = monotonic_ms() + kProbeWaitMs;
    while (pending > 0) {
        const int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0) break;
        const int rc = poll(fds, count, (int)remaining);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (rc == 0) break;
        for (size_t i = 0; i < count; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof(error);
            standing[i] = getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                          error == 0 && (fds[i].revents & (POLLERR | POLLHUP)) == 0;
            fds[i].fd = -fds[i].fd - 1;
            fds[i].revents = 0;
            --pending;
        }
    }

    discovery_error_t result = DISCOVERY_ERROR_NO_ERROR;
    for (size_t i = 0; i < count; ++i) {
        if (result == DISCOVERY_ERROR_NO_ERROR && standing[i]) {
            char url[DISCOVERY_URL_MAX + 1];
            const int length = snprintf(url, sizeof(url), "%s%s", kTcpScheme, host_of[i]);
            if (length < 0 || length > DISCOVERY_URL_MAX) {
                DISCOVERY_LOG_ERROR(log, DISCOVERY_ERROR_INTERNAL, kFunction);
                result = DISCOVERY_ERROR_INTERNAL;
            } else {
                receiver(url, user_data);
            }
        }
    }
    for (size_t i = 0; i < count; ++i) close(fds[i].fd < 0 ? -fds[i].fd - 1 : fds[i].fd);
    return result;
}

discovery_error_t discovery_enumerate_devices_at(const discovery_custom_log_t* log,
                                                 discovery_receiver_t receiver, void* user_data,
                                                 unsigned int flags, const char* table_path) {
    static const char* const kFunction = "enumerate_devices";
    if (receiver == nullptr) return DISCOVERY_ERROR_NO_ERROR;
    discovery_error_t result = DISCOVERY_ERROR_NO_ERROR;
    if ((flags & DISCOVERY_FLAG_LOCAL_SOCKETS) && table_path != nullptr)
        result = scan_table_at(log, receiver, user_data, table_path);
    if (result == DISCOVERY_ERROR_NO_ERROR) {
        const char* hosts[2];
        const size_t host_count = discovery_tcp_hosts(flags, hosts);
        if (host_count > 0)
            result = discovery_probe_tcp(log, receiver, user_data, hosts, host_count);
    }
    if (result != DISCOVERY_ERROR_NO_ERROR) DISCOVERY_LOG_ERROR(log, result, kFunction);
    return result;
}

discovery_error_t enumerate_devices(const discovery_custom_log_t* log,
                                    discovery_receiver_t receiver, void* user_data,
                                    unsigned int flags) {
    return discovery_enumerate_devices_at(log, receiver, user_data, flags,
                                          DISCOVERY_UNIX_TABLE_PATH);
}

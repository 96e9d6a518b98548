// Test-side client of the prp_device_sim control socket (one line out, one line back) and
// the executable as a child process.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "prp_sim.h"

namespace zelvo_sim_prp {

namespace {

// Monotonic rather than wall-clock time, so setting the system clock cannot stretch or cut a
// deadline.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Answer lines longer than this are cut: a runaway peer cannot grow the buffer.
constexpr size_t kMaxLine = 1 << 20;

}  // namespace

ControlClient::~ControlClient() {
    close();
}

// Can be called repeatedly, since -1 marks a closed descriptor. Buffered bytes go too, or the tail
// of an old connection could pass for an answer on the next one.
void ControlClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool ControlClient::connect(const std::string& path, int timeout_ms) {
    close();
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that the memset supplied: with Linux's
    // 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.data(), path.size());
    const int64_t deadline = now_ms() + timeout_ms;
    // The body runs before the deadline is tested, so a time-out of 0 still makes one attempt.
    // Each attempt takes a new socket, because the state of one after a failed connect is
    // unspecified.
    do {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
        // The executable may not have bound its socket yet: poll with short naps, bounded
        // by the caller's deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (now_ms() < deadline);
    return false;
}

std::string ControlClient::command(const std::string& line, int timeout_ms) {
    if (fd_ < 0) return std::string();
    std::string out = line;
    if (out.empty() || out.back() != '\n') out += '\n';
    size_t sent = 0;
    while (sent < out.size()) {
        // A stream socket may take only part of the line, hence the loop. MSG_NOSIGNAL turns a
        // vanished peer into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        sent += (size_t)n;
    }
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // The buffer is searched before polling, because one recv can bring more than a line: "ok
        // 1\nok" returns "ok 1" and keeps "ok" for the next call.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string answer = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return answer;
        }
        // Recomputed each round, so signals and small pieces of data do not extend the caller's
        // time-out.
        const int64_t left = deadline - now_ms();
        if (left <= 0) return std::string();
        struct pollfd p = {fd_, POLLIN, 0};
        int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::string();
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        if (pending_.size() + (size_t)n > kMaxLine) return std::string();
        pending_.append(buf, (size_t)n);
    }
}

SimProcess::~SimProcess() {
    stop();
}

bool SimProcess::start(const std::string& executable, const std::string& name,
                       const std::vector<std::string>& args, int timeout_ms) {
    stop();
    char dir[] = "/tmp/prp_sim_process_XXXXXX";
    if (!mkdtemp(dir)) return false;
    dir_ = dir;
    const std::string control = dir_ + "/control";
    std::vector<std::string> argv_strings = {executable, "--name", name, "--control", control};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_strings, which must not change until execv has used them.
    for (std::string& a : argv_strings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    // Both pipe ends close on exec, but the dup2 copy on descriptor 1 does not inherit the flag,
    // so the executable keeps just its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) {
        stop();
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit avoids running the parent's exit handlers and
        // flushing its copied stdio buffers.
        _exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        stop();
        return false;
    }
    // The ready line tells that the service listens; the control socket was bound before.
    std::string line;
    const int64_t deadline = now_ms() + timeout_ms;
    while (line.find('\n') == std::string::npos && line.size() < 512) {
        const int64_t left = deadline - now_ms();
        struct pollfd p = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
        char c;
        // The parent's write end is closed by now, so a child that dies early gives end of file
        // here instead of using up the time-out.
        if (read(out[0], &c, 1) != 1) break;
        line += c;
    }
    ::close(out[0]);
    const std::string ready = "ready zelvo-prp://" + name + "\n";
    // A partial or different line fails the start. The connect gets what remains of the same
    // deadline.
    if (line != ready ||
        !control_.connect(control, (int)std::max<int64_t>(deadline - now_ms(), 0))) {
        stop();
        return false;
    }
    url_ = "zelvo-prp://" + name;
    return true;
}

std::string SimProcess::command(const std::string& line, int timeout_ms) {
    return control_.command(line, timeout_ms);
}

int SimProcess::stop(int timeout_ms) {
    control_.close();
    int result = -1;
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const int64_t deadline = now_ms() + timeout_ms;
        int status = 0;
        pid_t got = 0;
        while ((got = waitpid(pid_, &status, WNOHANG)) == 0 && now_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (got == 0) {
            kill(pid_, SIGKILL);
            // A blocking wait reaps the killed child, and result stays -1.
            waitpid(pid_, &status, 0);
        } else if (got == pid_ && WIFEXITED(status)) {
            result = WEXITSTATUS(status);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        // rmdir removes only an empty directory, so the socket file goes first.
        unlink((dir_ + "/control").c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
    url_.clear();
    return result;
}

}  // namespace zelvo_sim_prp

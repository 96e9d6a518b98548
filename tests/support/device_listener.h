// A listening abstract socket where a device endpoint would be, for tests of who is
// trusted as a device. With `other_user` it is bound here and put into listening state by a
// child that first dropped to `uid`, so that the kernel records that user as the listener;
// the child stays until the listener is destroyed. This process keeps the descriptor and
// may accept on it; nothing ever answers.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zelvo_test {

constexpr uid_t kNobodyUid = 65534;

struct DeviceListener {
    DeviceListener(const std::string& name, bool other_user, uid_t uid = kNobodyUid) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || name.size() + 1 > sizeof address.sun_path) return;
        memcpy(address.sun_path + 1, name.data(), name.size());
        const socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
        if (!other_user) {
            listening = ::listen(fd, 64) == 0;
            return;
        }
        int ready[2];
        if (pipe(ready) != 0) return;
        child = fork();
        if (child == 0) {
            close(ready[0]);
            const char ok = (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 &&
                             ::listen(fd, 64) == 0)
                                ? 1
                                : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        listening = child > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~DeviceListener() {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (fd >= 0) close(fd);
    }
    DeviceListener(const DeviceListener&) = delete;
    DeviceListener& operator=(const DeviceListener&) = delete;

    // Accepts what is pending: the number of connections, and the bytes they carried; a
    // connection still open counts in *still_open (its bytes so far are counted too).
    void drain(int* connections, long* bytes, int* still_open = nullptr) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) return;
            const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ++*connections;
            char buffer[4096];
            ssize_t got;
            while ((got = recv(c, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) *bytes += got;
            if (got < 0 && still_open != nullptr) ++*still_open;
            close(c);
        }
    }

    // Bytes that arrived on every connection made so far (each closed by its dialler), or -1
    // when one is still open.
    long bytes_received() {
        int connections = 0, open = 0;
        long bytes = 0;
        drain(&connections, &bytes, &open);
        return open != 0 ? -1 : bytes;
    }

    int fd = -1;
    pid_t child = -1;
    bool listening = false;
};

}  // namespace zelvo_test

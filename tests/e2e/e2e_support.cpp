// Helpers of the end-to-end tests; see e2e_support.h.
#include "e2e_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "transport/transport.h"

#ifndef ZELVO_E2E_ENGINE
#error "ZELVO_E2E_ENGINE must name the built engine"
#endif
#ifndef ZELVO_E2E_STAGE_ROOT
#error "ZELVO_E2E_STAGE_ROOT must name a directory for staging copies"
#endif

namespace zelvo_e2e {
namespace {

using clock_type = std::chrono::steady_clock;

// Discards the transport's log messages; connect_once() fails and retries as a matter of course
// while the engine is still starting.
void quiet_transport_log(void*, transport_log_level_t, const char*) {}

// Rebuilds the path from the root one component at a time, so the path must be absolute: "/a//b"
// makes "/a" and then "/a/b". A component that already exists counts as made, which lets calls
// repeat.
bool make_dirs(const std::string& path) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Works depth first, since rmdir() takes only empty directories. Errors are ignored, so a path
// that does not exist is simply left alone; Stage::create() relies on that when it clears its root
// before first use.
void remove_tree(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            // lstat() looks at the link itself: a link to a directory goes to unlink(). With
            // stat(), the model link made by add_model_dir() would be entered and the files behind
            // it deleted.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                remove_tree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    // Closed before the chmod so that the buffered bytes are flushed first. The chmod sets the
    // exact mode, which the umask would otherwise narrow.
    out.close();
    return chmod(to.c_str(), mode) == 0;
}

// The build's ssl/ (certificate and key of the web-socket head) into the stage, so that an
// engine run from there serves on wss instead of retrying its head once a second. A build
// without the pair stages none; a test that wants the files missing removes <dir>/ssl.
bool copy_ssl_dir(const std::string& stage_dir) {
    const std::string engine = ZELVO_E2E_ENGINE;
    const size_t slash = engine.rfind('/');
    if (slash == std::string::npos) return true;
    const std::string from = engine.substr(0, slash) + "/ssl";
    DIR* dir = opendir(from.c_str());
    if (dir == nullptr) return true;
    const std::string to = stage_dir + "/ssl";
    bool ok = mkdir(to.c_str(), 0700) == 0 || errno == EEXIST;
    while (ok) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        struct stat st;
        // stat() follows links, so a linked certificate is staged as a regular file with its
        // content; subdirectories are skipped.
        if (name == "." || name == ".." || stat((from + "/" + name).c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        // The first copy that fails ends the loop through `ok`, and the directory is still closed
        // below.
        ok = copy_file(from + "/" + name, to + "/" + name, 0600);
    }
    closedir(dir);
    return ok;
}

// Never negative, and cut to whole milliseconds: 0.4 ms left gives 0. Callers take 0 as "time is
// up".
int remaining_ms(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Folds a wait status into one exit code the way a shell does: exit(3) gives 3, death by signal 9
// gives 128 + 9 = 137. The kParentInit processes use it to hand the engine's result outwards
// through two exits.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

}  // namespace

// ---- Stage ----------------------------------------------------------------------------------

std::unique_ptr<Stage> Stage::create(const std::string& name, size_t directory_length,
                                     bool with_module_dir) {
    std::unique_ptr<Stage> stage(new Stage());
    // The process id keeps parallel runs of one test apart. root_ is set before anything is made,
    // so each early `return nullptr` below also removes the half-built tree through ~Stage().
    stage->root_ = std::string(ZELVO_E2E_STAGE_ROOT) + "/" + name + "-" + std::to_string(getpid());
    remove_tree(stage->root_);
    std::string dir = stage->root_;
    if (directory_length != 0) {
        // Padding adds at least "/p", two characters, so a requested length below the root's own
        // plus two cannot be met.
        if (dir.size() + 2 > directory_length) return nullptr;
        while (dir.size() < directory_length) {
            // Each component stays below the 255-character name limit, and what is left
            // after it is never a lone "/".
            const size_t left = directory_length - dir.size();
            if (left == 1) return nullptr;
            // One round adds a slash and `take` characters. With 240 characters missing, the first
            // round adds 1 + 200 and leaves 39, the second adds 1 + 38 and lands exactly on the
            // length.
            size_t take = left <= 201 ? left - 1 : 200;
            // With 202 missing, a full round of 201 would leave a single character, too few for a
            // slash and a name. Taking 199 adds 200 and leaves 2, which the next round fills with
            // "/p".
            if (left > 201 && left - 201 == 1) take = 199;
            dir += "/" + std::string(take, 'p');
        }
    }
    stage->dir_ = dir;
    // The shared stage root goes with the last stage of it (see ~Stage); a parallel test
    // may remove it between our making it and our stage below it, so try again then.
    bool made = false;
    for (int attempt = 0; attempt < 5 && !made; ++attempt) made = make_dirs(stage->dir_);
    // db/ beside the executable, as in the build tree: the engine keeps its database there.
    if (!made || !make_dirs(stage->work_dir()) || !make_dirs(stage->tmp_dir()) ||
        !make_dirs(stage->dir_ + "/db"))
        return nullptr;
    if (with_module_dir && !make_dirs(stage->module_dir())) return nullptr;
    // Sticky and writable by everyone, like a real /tmp, since kPrivateTmp mounts it there. It
    // needs its own chmod because make_dirs() creates with 0755.
    chmod(stage->tmp_dir().c_str(), 01777);
    // A hard link keeps the engine's own path (what /proc/self/exe reports) inside the stage.
    if (link(ZELVO_E2E_ENGINE, stage->engine_path().c_str()) != 0 &&
        !copy_file(ZELVO_E2E_ENGINE, stage->engine_path(), 0755)) {
        return nullptr;
    }
    if (!copy_ssl_dir(stage->dir_)) return nullptr;
    return stage;
}

Stage::~Stage() {
    if (root_.empty()) return;
    remove_tree(root_);
    // Leaves nothing behind once the last stage is gone; fails while others remain.
    rmdir(ZELVO_E2E_STAGE_ROOT);
}

bool Stage::add_module_file(const std::string& source, const std::string& as_name) {
    std::string name = as_name;
    if (name.empty()) {
        const size_t slash = source.rfind('/');
        name = slash == std::string::npos ? source : source.substr(slash + 1);
    }
    return copy_file(source, module_dir() + "/" + name, 0644);
}

bool Stage::add_model_dir(const std::string& source) {
    std::string from = source;
    if (from.empty()) {
        const std::string engine = ZELVO_E2E_ENGINE;
        const size_t slash = engine.rfind('/');
        if (slash == std::string::npos) return false;
        from = engine.substr(0, slash) + "/model";
    }
    // The component looks a model file up by its name, so a file keeps the name given here.
    const size_t slash = from.rfind('/');
    const std::string name = slash == std::string::npos ? from : from.substr(slash + 1);
    // A link holds its target as written: a relative one would resolve inside the stage.
    char resolved[PATH_MAX];
    // Also fails when the source does not exist, so no dangling link is staged.
    if (realpath(from.c_str(), resolved) == nullptr) return false;
    struct stat st;
    if (stat(resolved, &st) != 0) return false;
    const std::string to = dir_ + "/model";
    // For a directory, the link itself becomes <dir>/model, so that name must still be free:
    // symlink() does not replace an existing entry.
    if (S_ISDIR(st.st_mode)) return symlink(resolved, to.c_str()) == 0;
    return S_ISREG(st.st_mode) && make_dirs(to) &&
           symlink(resolved, (to + "/" + name).c_str()) == 0;
}

// ---- Engine ---------------------------------------------------------------------------------

Engine::~Engine() {
    // Found by executable rather than by child_, so that engines which detached from the forked
    // child are killed as well.
    for (pid_t pid : engine_pids()) kill(pid, SIGKILL);
    // A child already reaped is skipped because its process id may by now belong to another
    // process.
    if (child_ > 0 && !child_reaped_) {
        kill(child_, SIGKILL);
        int status = 0;
        waitpid(child_, &status, 0);
    }
    // Adopted daemons (the test may be a subreaper) are reaped too.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        // WNOHANG keeps this from blocking: the loop ends as soon as no finished child is waiting
        // or no child is left.
        if (waitpid(-1, &status, WNOHANG) <= 0) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Doubles as the stop flag of reader_loop(), which could otherwise go on polling while
        // some process still holds the pipe. The lock is released before the join, because the
        // reader needs it to see the flag; it looks at least about every 100 ms.
        output_closed_ = true;
    }
    if (reader_.joinable()) reader_.join();
}

// Returns true once the fork succeeded, not once the engine runs: a failed setup step or exec
// shows only as the child's exit code, 120 to 127, one code per step. Call it once per Engine,
// since assigning to a reader_ that is still joinable would terminate the program.
bool Engine::start(const Stage& stage, const std::vector<std::string>& args, Launch launch) {
    engine_path_ = stage.engine_path();
    std::vector<std::string> argv_storage;
    argv_storage.push_back(engine_path_);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only after argv_storage is complete; a later push_back could move the
    // strings and leave them dangling.
    for (std::string& arg : argv_storage) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // Built before the fork because the child must not allocate: another thread may have held the
    // allocator's lock at that moment.
    const std::string work = stage.work_dir();
    const std::string tmp = stage.tmp_dir();

    int pipe_fds[2];
    // Close-on-exec drops both pipe ends when the engine is executed. The copy that dup2() makes
    // on descriptor 1 does not inherit the flag and stays open as its standard output.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only system calls from here on: the test process may have threads.
        dup2(pipe_fds[1], 1);
        if (chdir(work.c_str()) != 0) _exit(120);
        if (launch == Launch::kPrivateTmp) {
            if (unshare(CLONE_NEWNS) != 0) _exit(121);
            // Makes every mount private first; on a shared mount tree the bind over /tmp would
            // spread back to the test's own namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(122);
            if (mount(tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) _exit(123);
        }
        if (launch == Launch::kParentInit) {
            // unshare() moves only later children into the new pid namespace, not the caller. The
            // next fork therefore yields its process 1, while this process stays outside to wait
            // and pass the exit code on.
            if (unshare(CLONE_NEWPID) != 0) _exit(124);
            const pid_t init = fork();
            if (init < 0) _exit(125);
            if (init > 0) {
                int status = 0;
                while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
                }
                _exit(exit_code_of(status));
            }
            // Process 1 of the new namespace: the engine's parent.
            const pid_t engine = fork();
            if (engine < 0) _exit(126);
            if (engine == 0) {
                execv(argv[0], argv.data());
                _exit(127);
            }
            int status = 0;
            for (;;) {
                // Waits for any child, because orphans of the namespace are handed to process 1
                // and must be reaped here. Only the engine's own end stops the loop; when process
                // 1 then exits, the kernel kills whatever is left in the namespace.
                const pid_t done = waitpid(-1, &status, 0);
                if (done == engine) break;
                if (done < 0 && errno != EINTR) break;
            }
            _exit(exit_code_of(status));
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(pipe_fds[1]);
    child_ = pid;
    child_reaped_ = false;
    // The thread takes over the read end and closes it when it finishes. The parent's write end is
    // already closed, so end of file comes when the last other holder is gone; under kParentInit
    // the two waiting processes hold it too, so output stays open until they exit.
    reader_ = std::thread(&Engine::reader_loop, this, pipe_fds[0]);
    return true;
}

// Sole writer of output_. It polls and reads without the lock, and takes it only to check the flag
// or to append and wake the waiters.
void Engine::reader_loop(int fd) {
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (output_closed_) break;
        }
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit exists so that the stop flag is seen even when the engine prints
        // nothing.
        const int r = poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // 0 means that every writer has closed the pipe; a read error is treated the same way, so
        // waiters do not sit out their time-out.
        if (n <= 0) {
            output_closed_ = true;
            changed_.notify_all();
            break;
        }
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

std::vector<pid_t> Engine::engine_pids() const {
    std::vector<pid_t> pids;
    if (engine_path_.empty()) return pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        // Keeps only names that are numbers throughout, which drops entries such as "self" or
        // "meminfo".
        if (end == entry->d_name || *end != '\0') continue;
        char target[4096];
        const std::string link_path = std::string("/proc/") + entry->d_name + "/exe";
        const ssize_t n = readlink(link_path.c_str(), target, sizeof(target) - 1);
        // The link cannot be read for kernel threads, zombies or processes that have just ended;
        // they are not counted as engines.
        if (n <= 0) continue;
        target[n] = '\0';
        // An exact text comparison. The kernel reports a path with symbolic links resolved, so a
        // stage root that runs through one would never match. A forked child that has not yet
        // executed the engine still shows the test's own program.
        if (engine_path_ == target) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

pid_t Engine::wait_engine_pid(int timeout_ms) const {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    do {
        const std::vector<pid_t> pids = engine_pids();
        // Two matches can mean an engine that is just handing over to its daemon, so the wait goes
        // on until one is left. The scan runs at least once, even with a time-out of 0.
        if (pids.size() == 1) return pids[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (clock_type::now() < deadline);
    return -1;
}

std::string Engine::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

// Gives up early with npos once the output is closed, since nothing more can arrive. To wait for a
// second occurrence, pass the end of the first as `from`: "ready" found at 40 means going on from
// 45.
size_t Engine::wait_for_output(const std::string& needle, int timeout_ms, size_t from) const {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t found = std::string::npos;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        found = output_.find(needle, from);
        return found != std::string::npos || output_closed_;
    });
    if (found == std::string::npos) found = output_.find(needle, from);
    return found;
}

bool Engine::wait_output_closed(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return output_closed_; });
}

// Succeeds at most once, since a process can be reaped only once; later calls return false
// immediately. The flag set here also keeps ~Engine() from killing a reused process id.
bool Engine::wait_child(int timeout_ms, int* status) {
    if (child_ <= 0 || child_reaped_) return false;
    if (!wait_pid(child_, timeout_ms, status)) return false;
    child_reaped_ = true;
    return true;
}

// Works only on children of the calling process, adopted ones included; for others waitpid() fails
// and the result is false without waiting. *status receives the raw wait status, to be read with
// WIFEXITED and its relatives, and may be null.
bool Engine::wait_pid(pid_t pid, int timeout_ms, int* status) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        const pid_t done = waitpid(pid, &st, WNOHANG);
        if (done == pid) {
            if (status != nullptr) *status = st;
            return true;
        }
        if (done < 0 && errno != EINTR) return false;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- Client ---------------------------------------------------------------------------------

std::unique_ptr<Client> Client::connect_once(int mode, int* error, const std::string& url) {
    std::unique_ptr<Client> client(new Client());
    const transport_error_t e = transport_client_create(
        &client->client_, url.c_str(), static_cast<transport_mode_t>(mode), 2000000UL, nullptr,
        nullptr, client->storage_, sizeof(client->storage_), quiet_transport_log, nullptr);
    if (error != nullptr) *error = static_cast<int>(e);
    if (e != TRANSPORT_ERROR_NO_ERROR) {
        // A failed create may still have set the pointer. It is released here and cleared, so that
        // ~Client() does not destroy it a second time.
        if (client->client_ != nullptr) transport_client_destroy(client->client_);
        client->client_ = nullptr;
        return nullptr;
    }
    transport_client_get_server_side_client_id(client->client_, &client->client_id_);
    if (vdsp_context_create(&client->protocol_, client->protocol_storage_,
                            sizeof(client->protocol_storage_), nullptr,
                            nullptr) != VDSP_ERROR_NO_ERROR) {
        client->protocol_ = nullptr;
        // Here *error already reports success, so a null result alone marks the failure. The
        // transport connection is closed by ~Client().
        return nullptr;
    }
    return client;
}

// Retries after any failure, not just a refused connection, each time with a new Client. The
// deadline is checked between attempts: at least one is made, and one under way is not cut short.
std::unique_ptr<Client> Client::connect(int mode, int timeout_ms, const std::string& url) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int error = 0;
        std::unique_ptr<Client> client = connect_once(mode, &error, url);
        if (client != nullptr) return client;
        if (clock_type::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Client::~Client() {
    close();
    if (protocol_ != nullptr) vdsp_context_destroy(protocol_);
}

// May be called repeatedly. Bytes already received stay in pending_, so read_frame() can still
// deliver whole frames from them afterwards.
void Client::close() {
    if (client_ != nullptr) transport_client_destroy(client_);
    client_ = nullptr;
}

bool Client::send(const void* data, size_t size) {
    return client_ != nullptr &&
           transport_client_send(client_, data, size, 2000000L) == TRANSPORT_ERROR_NO_ERROR;
}

bool Client::send_message(
    const std::function<vdsp_error_t(vdsp_context_t*, vdsp_send_func, void*)>& write) {
    std::vector<unsigned char> frame;
    // The writer may hand over a frame in several pieces; they are joined here so that the frame
    // goes out in a single send. The lambda captures nothing, as a plain function pointer
    // requires, and reaches the vector through `user`.
    auto collect = [](const void* data, size_t size, void* user) {
        auto* out = static_cast<std::vector<unsigned char>*>(user);
        const auto* bytes = static_cast<const unsigned char*>(data);
        out->insert(out->end(), bytes, bytes + size);
    };
    if (protocol_ == nullptr || write(protocol_, collect, &frame) != VDSP_ERROR_NO_ERROR ||
        frame.empty()) {
        return false;
    }
    return send(frame.data(), frame.size());
}

// Does one wait and one receive, adding what arrives to pending_. True does not promise new bytes:
// it is also returned when the receive found the connection closed, so callers check pending_ or
// peer_closed_ again.
bool Client::fill(int timeout_ms) {
    if (client_ == nullptr || peer_closed_) return false;
    transport_wait_object_t* objects[1] = {transport_client_get_wait_object(client_)};
    int ready = -1;
    const transport_error_t wait =
        transport_wait(objects, 1, static_cast<unsigned long>(timeout_ms) * 1000UL, &ready);
    if (wait != TRANSPORT_ERROR_NO_ERROR) return false;
    auto append = [](const void* data, size_t size, void* user) -> bool {
        auto* out = static_cast<std::vector<unsigned char>*>(user);
        const auto* bytes = static_cast<const unsigned char*>(data);
        out->insert(out->end(), bytes, bytes + size);
        return true;
    };
    const transport_error_t r = transport_client_receive(client_, append, &pending_);
    if (r == TRANSPORT_ERROR_CONNECTION_FAILED || r == TRANSPORT_ERROR_INTERNAL)
        peer_closed_ = true;
    return true;
}

// Looks at pending_ before waiting, so a frame already buffered is returned even with a time-out
// of 0. On failure *frame is untouched and a partial frame stays buffered for the next call.
bool Client::read_frame(std::vector<unsigned char>* frame, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pending_.size() >= VDSP_FRAME_HEADER_SIZE) {
            uint32_t n = 0;
            // The four bytes at offset 4 hold the payload length in host byte order, header not
            // counted: with 10 there, the frame is the header plus 10 bytes. Anything beyond it
            // belongs to the next frame and stays in pending_.
            memcpy(&n, pending_.data() + 4, sizeof(n));
            const size_t total = static_cast<size_t>(n) + VDSP_FRAME_HEADER_SIZE;
            if (pending_.size() >= total) {
                frame->assign(pending_.begin(), pending_.begin() + static_cast<long>(total));
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(total));
                return true;
            }
        }
        const int left = remaining_ms(deadline);
        if (left == 0 || !fill(left)) return false;
    }
}

// Data that arrives meanwhile is kept for read_frame(). After this side's own close() the result
// is false, unless the peer's closing had been noticed before.
bool Client::wait_closed(int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!peer_closed_) {
        const int left = remaining_ms(deadline);
        if (left == 0) return false;
        if (!fill(left) && !peer_closed_) return false;
    }
    return true;
}

ClientPair ClientPair::connect(int timeout_ms) {
    ClientPair pair;
    pair.command = Client::connect(kCommandMode, timeout_ms);
    // Tried only when the command connection stands. Each connection gets the full time-out, so
    // the default of 5000 ms can add up to about 10 seconds; check ok() before using the pair.
    if (pair.command != nullptr) pair.subscription = Client::connect(kSubscriptionMode, timeout_ms);
    return pair;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::stringstream content;
    // Copies until end of file instead of asking for the size first, which matters for /proc
    // files: they report a size of 0.
    content << in.rdbuf();
    return content.str();
}

int descriptor_count(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        // Skips "." and ".."; the other entries are one per descriptor. For the calling process
        // itself, the count includes the descriptor opened here to list the directory.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

long resident_kib(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    // Skips the 6 characters of "VmRSS:"; strtol() passes over the blanks and stops at the unit,
    // so "VmRSS:   5120 kB" gives 5120. An unreadable file arrives as an empty string and gives
    // -1, as does a process without that line, such as a zombie.
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

}  // namespace zelvo_e2e

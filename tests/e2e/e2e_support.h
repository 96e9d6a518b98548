// Shared helpers of the end-to-end tests: a staging copy of build/bin with a chosen module
// directory, the engine started from it as a process (its standard output captured), and
// clients of the engine's local endpoint built on the project's transport client and
// protocol writers.
//
// Every test runs in a network namespace of its own, so the engine's abstract endpoint
// name never meets the one of a parallel test.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport_client.h"
#include "vdsp/service_protocol.h"

namespace zelvo_e2e {

constexpr const char* kEngineEndpoint = "zelvo-vdsp://vandrelservices";
constexpr int kCommandMode = 10001;
constexpr int kSubscriptionMode = 10002;

// A private copy of the engine's directory layout: <dir>/zelvo_engine (a link to, or copy
// of, the built engine), <dir>/platform_modules/, <dir>/work/ (the engine's working
// directory) and <dir>/tmp/ (bound over /tmp for daemon runs), and <dir>/model/ only when
// a test asks for it. Removed on destruction (links are removed, never followed).
class Stage {
public:
    // `name` names the test; `directory_length`, when not 0, pads the stage directory to
    // exactly that many characters (for paths that must not fit).
    static std::unique_ptr<Stage> create(const std::string& name, size_t directory_length = 0,
                                         bool with_module_dir = true);
    ~Stage();

    const std::string& dir() const { return dir_; }
    std::string engine_path() const { return dir_ + "/zelvo_engine"; }
    std::string module_dir() const { return dir_ + "/platform_modules"; }
    std::string work_dir() const { return dir_ + "/work"; }
    std::string tmp_dir() const { return dir_ + "/tmp"; }
    // Copies a file into the module directory under `as_name` (its own name when empty).
    bool add_module_file(const std::string& source, const std::string& as_name = "");
    // Gives the stage the model directory <dir>/model, where the kv5 module's head-pose
    // component looks for its landmark model: a link to `source`, a directory or the model
    // file itself (then linked under its own name inside a new <dir>/model/). Empty: the
    // build's model directory beside the built engine. A stage without one tracks no face.
    bool add_model_dir(const std::string& source = "");

private:
    std::string root_;  // what the destructor removes
    std::string dir_;
};

enum class Launch {
    kDirect,      // child of the test, working directory work_dir()
    kPrivateTmp,  // as kDirect, in a mount namespace where tmp_dir() is bound over /tmp
    kParentInit,  // in a pid namespace whose process 1 is the engine's parent
};

class Engine {
public:
    Engine() = default;
    ~Engine();  // kills and reaps whatever is left
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool start(const Stage& stage, const std::vector<std::string>& args,
               Launch launch = Launch::kDirect);
    // The process the test forked (for kParentInit the namespace's outer waiter).
    pid_t child() const { return child_; }
    // Every live process running the stage's engine file, found by its executable.
    std::vector<pid_t> engine_pids() const;
    // Waits until exactly one engine process exists and returns it (-1 on time-out).
    pid_t wait_engine_pid(int timeout_ms) const;

    std::string output() const;
    // Waits until the output holds `needle` at or after `from`; returns its position or npos.
    size_t wait_for_output(const std::string& needle, int timeout_ms, size_t from = 0) const;
    // Waits until standard output has been closed by every writer.
    bool wait_output_closed(int timeout_ms) const;

    // Waits for the forked child; true with its wait status when it ended in time.
    bool wait_child(int timeout_ms, int* status);
    // Waits for any process (an adopted daemon, when the test is a subreaper).
    static bool wait_pid(pid_t pid, int timeout_ms, int* status);

private:
    void reader_loop(int fd);

    std::string engine_path_;
    pid_t child_ = -1;
    bool child_reaped_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string output_;
    bool output_closed_ = false;
};

// One connection to the engine's local endpoint.
class Client {
public:
    // Retries until the engine listens or the time-out passes; null on failure.
    static std::unique_ptr<Client> connect(int mode, int timeout_ms = 5000,
                                           const std::string& url = kEngineEndpoint);
    // One attempt; the transport result in *error.
    static std::unique_ptr<Client> connect_once(int mode, int* error,
                                                const std::string& url = kEngineEndpoint);
    ~Client();

    int client_id() const { return client_id_; }
    bool send(const void* data, size_t size);
    // Builds one frame with a protocol writer and sends it.
    bool send_message(
        const std::function<vdsp_error_t(vdsp_context_t*, vdsp_send_func, void*)>& write);
    // Reads one whole frame (header included) within the time-out.
    bool read_frame(std::vector<unsigned char>* frame, int timeout_ms);
    // True when the engine closed the connection within the time-out.
    bool wait_closed(int timeout_ms);
    void close();

private:
    Client() = default;
    bool fill(int timeout_ms);

    alignas(16) unsigned char storage_[TRANSPORT_CLIENT_STORAGE_SIZE];
    transport_client_t* client_ = nullptr;
    alignas(16) unsigned char protocol_storage_[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* protocol_ = nullptr;
    int client_id_ = -1;
    bool peer_closed_ = false;
    std::vector<unsigned char> pending_;
};

// A command connection and a subscription connection, as every client of the engine holds.
struct ClientPair {
    std::unique_ptr<Client> command;
    std::unique_ptr<Client> subscription;
    static ClientPair connect(int timeout_ms = 5000);
    bool ok() const { return command != nullptr && subscription != nullptr; }
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Open descriptors of a process (-1 when it cannot be read), and its resident memory in KiB
// (VmRSS, -1 when unknown): what a leak shows in.
int descriptor_count(pid_t pid);
long resident_kib(pid_t pid);

}  // namespace zelvo_e2e

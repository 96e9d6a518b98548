// In-process service core with the fake platform module, a capturing data sender, a log
// capture and feature handlers of the test's own. Requests go in through vds_on_data as whole
// frames; what the core sends to a connection is parsed back into self-contained messages.
// Users link zelvo_engine_core and zelvo_client_session and define ZELVO_FAKE_MODULE_PATH and
// ZELVO_FAKE_SIGNATURE_PATH (the signed fake module of tests/sim), as tests/dispatch does.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../sim/fake_module_control.h"
#include "engine/vd_service_core_internal.h"
#include "log_capture.h"
#include "vdsp/service_protocol_parser.h"
#include "zelvo_client_session.h"

namespace zelvo_test {

// Drives the core synchronously: a request is built into bytes on a scratch context, handed over
// in one call, and the bytes the core sends back are stored per connection until a test takes and
// parses them. The core's feature and event callbacks land in a plain record whose fields a test
// sets beforehand and reads afterwards. Setup must copy the module and set the environment before
// the context is created, and teardown runs in reverse. The send and flush bookkeeping shares one
// mutex, so a test can poll while the core sends.
constexpr int kServer = 1;

using Msg = std::shared_ptr<zelvo_message_t>;
using Writer = std::function<vdsp_error_t(vdsp_context_t*, vdsp_send_func, void*)>;

// Frames written by a writer on a scratch context.
inline std::vector<uint8_t> build(const Writer& write) {
    alignas(16) unsigned char storage[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    EXPECT_EQ(VDSP_ERROR_NO_ERROR,
              vdsp_context_create(&ctx, storage, sizeof storage, nullptr, nullptr));
    std::vector<uint8_t> frame;
    // The writer may call the sender several times for one message, so each piece is appended and
    // the vector ends up holding the whole byte sequence in order.
    write(
        ctx,
        [](const void* data, size_t size, void* user) {
            auto* v = static_cast<std::vector<uint8_t>*>(user);
            const uint8_t* b = static_cast<const uint8_t*>(data);
            v->insert(v->end(), b, b + size);
        },
        &frame);
    vdsp_context_destroy(ctx);
    return frame;
}

inline std::vector<Msg> parse(const std::vector<uint8_t>& bytes) {
    std::vector<Msg> out;
    // Nothing sent is a valid outcome and gives an empty list; the parser is only run on real
    // bytes.
    if (bytes.empty()) return out;
    alignas(16) unsigned char storage[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    EXPECT_EQ(VDSP_ERROR_NO_ERROR,
              vdsp_context_create(&ctx, storage, sizeof storage, nullptr, nullptr));
    // Calls back once per message found in the bytes, so several frames taken together come out as
    // separate entries in sending order.
    const vdsp_error_t e = vdsp_parse_message(
        ctx, bytes.data(), bytes.size(),
        [](const vdsp_message_t* m, void* user) {
            auto* v = static_cast<std::vector<Msg>*>(user);
            // The parsed message is copied into storage of its own, because the result outlives
            // both the context on this stack and the byte buffer.
            Msg copy(new zelvo_message_t());
            zelvo_message_copy(m, copy.get());
            v->push_back(copy);
        },
        &out);
    EXPECT_EQ(VDSP_ERROR_NO_ERROR, e) << "the core must send whole frames";
    vdsp_context_destroy(ctx);
    return out;
}

// Feature handlers whose answers a test sets.
struct Handlers {
    // The *_ok flags are the return values of the matching callbacks. The callbacks still record
    // their arguments and fill their outputs when the flag is false.
    bool display_ok = true;
    std::string display_name = "Display";
    int32_t display_a = 1920, display_b = 1080;
    std::string last_display_url;

    // Per device URL: -1 handler fails, else the kind (third value).
    std::map<std::string, int> display2_kind;
    // Serial numbers seen by the second display handler, one per call, including calls that then
    // fail.
    std::vector<std::string> display2_serials;

    bool tool_ok = true;
    // Stays 99 until the tool handler runs, then holds the tool of the latest call.
    uint32_t last_tool = 99;

    bool profiles_ok = true;
    std::vector<vds_profile_t> profiles;
    vds_profile_t current{};
    // Records every set request. Setting does not change `current`, so a test that wants the new
    // profile reported back must assign it itself.
    std::vector<vds_profile_t> set_calls;

    bool fw_ok = true;
    std::vector<bool> fw_calls;

    bool stats_ok = true;
    std::vector<std::string> stats_calls;

    std::vector<std::pair<int, int>> subscribed, unsubscribed;

    static Handlers* self(void* data) { return static_cast<Handlers*>(data); }

    // Every entry carries `this` as its user pointer, so the object must stay at the same address
    // for as long as the core can call the handlers. Without `with_all` the table is all zero and
    // no handler is present.
    vds_feature_handlers_t table(bool with_all) {
        vds_feature_handlers_t h;
        memset(&h, 0, sizeof h);
        if (!with_all) return h;
        h.get_display_info = {
            [](const char* url, vds_feature_handler_get_display_info_data_t* out, void* data) {
                Handlers* s = self(data);
                s->last_display_url = url;
                snprintf(out->name, sizeof out->name, "%s", s->display_name.c_str());
                out->first_value = s->display_a;
                out->second_value = s->display_b;
                return s->display_ok;
            },
            this};
        h.launch_config_tool = {[](const char*, uint32_t tool, void* data) {
                                    self(data)->last_tool = tool;
                                    return self(data)->tool_ok;
                                },
                                this};
        h.profiles.list = [](void* entry_user, vds_profile_entry_callback_t entry, void* data) {
            // The entries are reported before the result is returned, so with `profiles_ok` false
            // the core sees both the entries and a failure.
            for (const vds_profile_t& p : self(data)->profiles) entry(entry_user, &p);
            return self(data)->profiles_ok;
        };
        h.profiles.get_current = [](vds_profile_t* out, void* data) {
            *out = self(data)->current;
            return self(data)->profiles_ok;
        };
        h.profiles.set_current = [](const vds_profile_t* p, void* data) {
            self(data)->set_calls.push_back(*p);
            return self(data)->profiles_ok;
        };
        h.profiles.data = this;
        h.get_display_info2 = {[](const char* url, const platmod_device_info_t* info,
                                  vds_display_info_t* out, void* data) {
                                   Handlers* s = self(data);
                                   s->display2_serials.push_back(info->serial_number);
                                   auto it = s->display2_kind.find(url);
                                   // A URL without an entry in the map counts as kind 0 and
                                   // succeeds; only a negative kind makes the handler fail, and
                                   // then `out` is left untouched.
                                   const int kind = it == s->display2_kind.end() ? 0 : it->second;
                                   if (kind < 0) return false;
                                   snprintf(out->name, sizeof out->name, "Screen of %.40s",
                                            info->serial_number);
                                   // The values are 10 to 16 by position, then the third is
                                   // replaced by the kind. Kind 3 gives 10, 11, 3, 13, 14, 15, 16,
                                   // so a swapped or shifted field shows up.
                                   for (int i = 0; i < 7; ++i) out->values[i] = 10 + i;
                                   out->values[2] = kind;
                                   return true;
                               },
                               this};
        // The query part always answers 1; only the setter records its argument and follows
        // `fw_ok`.
        h.fw_upgrade_allowed = {[](void*) -> uint8_t { return 1; },
                                [](bool allowed, void* data) {
                                    self(data)->fw_calls.push_back(allowed);
                                    return self(data)->fw_ok;
                                },
                                this};
        h.send_statistics = {
            [](int extra, const char* a, const char* b, void* data) {
                // Joins the three arguments into one string to compare against: 5, "a" and "b"
                // become "5|a|b".
                self(data)->stats_calls.push_back(std::to_string(extra) + "|" + a + "|" + b);
                return self(data)->stats_ok;
            },
            this};
        return h;
    }

    // Subscription events are kept as (extra, stream) pairs in the order they arrive. These are
    // independent of `with_all`: the listeners are present even when no handlers are.
    vds_event_listeners_t listeners() {
        vds_event_listeners_t l;
        memset(&l, 0, sizeof l);
        l.stream_subscribed = {[](int extra, vds_stream_t s, void* data) {
                                   self(data)->subscribed.emplace_back(extra, (int)s);
                               },
                               this};
        l.stream_unsubscribed = {[](int extra, vds_stream_t s, void* data) {
                                     self(data)->unsubscribed.emplace_back(extra, (int)s);
                                 },
                                 this};
        return l;
    }
};

// Access to functions exported by the loaded module. With no handle or no such symbol, `fn`
// records a test failure and returns a null pointer.
struct Fake {
    void* handle = nullptr;
    template <class F>
    F fn(const char* name) {
        void* p = handle != nullptr ? dlsym(handle, name) : nullptr;
        EXPECT_NE(nullptr, p) << name;
        return reinterpret_cast<F>(p);
    }
};

// Owns a private directory, the module copy in it and the core running on it. The core holds
// pointers to this object and its handlers, and the mutex member keeps it from being copied or
// moved.
class Core {
public:
    struct Options {
        int devices = 1;
        const char* streams = nullptr;  // fake default
        bool handlers = true;
    };

    explicit Core(const Options& options) {
        char dir[] = "/tmp/zelvo_dispatch_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        dir_ = dir;
        // Each instance gets files of its own, so the loader treats the module as a new library
        // and its state is not shared with another instance's copy.
        copy_file(ZELVO_FAKE_MODULE_PATH, dir_ + "/libplatmod_fake.so");
        copy_file(ZELVO_FAKE_SIGNATURE_PATH, dir_ + "/libplatmod_fake.sig");
        // The environment belongs to the whole process and outlives this object. Every variable is
        // therefore set or cleared here, before the context is created, so that nothing left by an
        // earlier test leaks in.
        setenv("ZELVO_FAKE_DEVICES", std::to_string(options.devices).c_str(), 1);
        unsetenv("ZELVO_FAKE_URL_PREFIX");
        unsetenv("ZELVO_FAKE_READINESS");
        unsetenv("ZELVO_FAKE_GAZE_HZ");
        unsetenv("ZELVO_FAKE_CONTROL_FIFO");
        if (options.streams != nullptr) {
            setenv("ZELVO_FAKE_STREAMS", options.streams, 1);
        } else {
            unsetenv("ZELVO_FAKE_STREAMS");
        }

        const vds_feature_handlers_t table = handlers.table(options.handlers);
        const vds_event_listeners_t listeners = handlers.listeners();
        const vds_custom_log_t log = log_.sink<vds_custom_log_t>();
        // The core may call the sender as soon as creation starts. That works because all members
        // are already constructed when the constructor body runs.
        const vds_data_sender_t sender{&Core::send, this, nullptr, &Core::flush};
        EXPECT_EQ(VDS_ERROR_NO_ERROR,
                  vds_context_create(&core, 64, &listeners, &table, &log, &sender, dir_.c_str()));
        // Creation failed and is already recorded as a test failure; the module handle stays null
        // and the destructor skips both.
        if (core == nullptr) return;
        // RTLD_NOLOAD only finds a library that is already loaded. The handle therefore reaches
        // the very copy the core uses, and a null result shows that the core did not load it. It
        // also takes a reference, which the destructor gives back.
        fake.handle = dlopen((dir_ + "/libplatmod_fake.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(nullptr, fake.handle) << dlerror();
        for (int i = 0; i < options.devices; ++i) EXPECT_TRUE(wait_device(url(i), true));
    }

    ~Core() {
        // The core goes first, while the module, handlers and send buffers it may still use exist.
        // The files are removed before the directory because rmdir needs it empty.
        if (core != nullptr) vds_context_destroy(core);
        if (fake.handle != nullptr) dlclose(fake.handle);
        if (!dir_.empty()) {
            unlink((dir_ + "/libplatmod_fake.so").c_str());
            unlink((dir_ + "/libplatmod_fake.sig").c_str());
            rmdir(dir_.c_str());
        }
    }

    static std::string url(int i) { return "fake://device/" + std::to_string(i); }

    // Polls 300 times at 10 ms, about 3 s, until the device's presence equals `present`; passing
    // false waits for it to disappear.
    bool wait_device(const std::string& u, bool present) {
        for (int i = 0; i < 300; ++i) {
            if (devmgr_device_exists(core->devmgr, u.c_str()) == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A command connection and a subscription connection of one client.
    void connect(int command_id, int subscription_id, int extra = 0) {
        // ASSERT returns from this method only, so a refused command connection means the
        // subscription connection is not attempted. A negative subscription id connects the
        // command side alone.
        ASSERT_EQ(VDS_ERROR_NO_ERROR, vds_on_command_connect(core, command_id, kServer, extra));
        if (subscription_id >= 0) {
            ASSERT_EQ(VDS_ERROR_NO_ERROR,
                      vds_on_subscription_connect(core, subscription_id, kServer));
        }
    }

    // Returns what the core said about accepting the data. The answer itself waits in the
    // connection's buffer until it is taken.
    vds_error_t request(int command_id, const Writer& write) {
        const std::vector<uint8_t> frame = build(write);
        return vds_on_data(core, command_id, kServer, reinterpret_cast<const char*>(frame.data()),
                           frame.size());
    }

    // Everything sent to a connection since the last call.
    std::vector<Msg> take(int client_id) {
        std::vector<uint8_t> bytes;
        {
            // Swapping empties the buffer under the lock, so each byte is handed out once, and
            // parsing then runs without holding up the sender.
            std::lock_guard<std::mutex> g(mutex_);
            bytes.swap(out_[client_id]);
        }
        return parse(bytes);
    }

    // The one answer to the last request.
    Msg answer(int command_id) {
        // Takes everything unread, so older messages must have been taken before the request or
        // the count is wrong. With no answer, a blank message keeps the caller's field reads
        // valid.
        std::vector<Msg> got = take(command_id);
        EXPECT_EQ(1u, got.size());
        return got.empty() ? Msg(new zelvo_message_t()) : got.back();
    }

    // Waits until the connection got at least n messages (all taken).
    std::vector<Msg> wait_messages(int client_id, size_t n, int timeout_ms = 3000) {
        std::vector<Msg> all;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // May return more than n, since each take empties the buffer, or fewer after the timeout.
        // Neither is recorded as a failure, so the caller must check the size.
        while (all.size() < n && std::chrono::steady_clock::now() < deadline) {
            std::vector<Msg> got = take(client_id);
            all.insert(all.end(), got.begin(), got.end());
            if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return all;
    }

    vds_error_t initialize(int command_id, const std::string& device_url, int subscription_id,
                           uint32_t* result, vdsp_capability_flags_t* flags = nullptr) {
        // The answer is read right after the request returns, so it relies on the core answering
        // before vds_on_data comes back.
        const vds_error_t e =
            request(command_id, [&](vdsp_context_t* c, vdsp_send_func f, void* u) {
                // A subscription id of -1 goes out as 4294967295 after the cast.
                return vdsp_request_initialize(c, 1, device_url.c_str(), (uint32_t)subscription_id,
                                               f, u);
            });
        Msg m = answer(command_id);
        EXPECT_EQ((uint32_t)VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE, m->message.type);
        *result = m->message.payload.response_initialize.result;
        if (flags != nullptr) *flags = m->message.payload.response_initialize.flags;
        return e;
    }

    bool pending(int client_id) {
        // Reads the core's own list under the core's own lock. The loop has no early return, so
        // the unlock is always reached.
        sif_mutex_lock(core->pending.mutex);
        bool found = false;
        for (int i = 0; i < core->pending.count; ++i) {
            found = found || (core->pending.entries[i].client_id == client_id &&
                              core->pending.entries[i].server_id == kServer);
        }
        sif_mutex_unlock(core->pending.mutex);
        return found;
    }

    bool logged(const std::string& part) { return log_.contains(part); }

    // The sender answers 0 for this connection from now on (a peer that stopped reading).
    void fail_sends(int client_id) {
        // Bytes stored before this call can still be taken. The setting lasts for the life of this
        // object.
        std::lock_guard<std::mutex> g(mutex_);
        failing_.insert(client_id);
    }

    // Sends of this connection that the last flush covered, and all flushes so far.
    int flushed_sends(int client_id) {
        // Read together with `send_calls`: after three sends, a flush and one more send, this
        // gives 3 and `send_calls` gives 4, so one send is still unflushed.
        std::lock_guard<std::mutex> g(mutex_);
        return flushed_calls_[client_id];
    }
    int flushes() {
        std::lock_guard<std::mutex> g(mutex_);
        return flushes_;
    }

    // A connection as the head reports it with its peer user.
    void connect_as(int command_id, int subscription_id, int64_t user) {
        // Either id may be negative to leave that connection out.
        if (command_id >= 0) {
            ASSERT_EQ(VDS_ERROR_NO_ERROR,
                      vds_on_command_connect_as(core, command_id, kServer, 0, user));
        }
        if (subscription_id >= 0) {
            ASSERT_EQ(VDS_ERROR_NO_ERROR,
                      vds_on_subscription_connect_as(core, subscription_id, kServer, user));
        }
    }

    // Counts attempts, including those answered with 0.
    int send_calls(int client_id) {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_[client_id];
    }

    // Asks the module itself rather than the core, so it shows whether a subscription really
    // reached the device side.
    int subscribed(const std::string& u, int stream) {
        return fake.fn<fake_module_is_subscribed_fn>("fake_module_is_subscribed")(u.c_str(),
                                                                                  stream);
    }

    vds_context_t* core = nullptr;
    Handlers handlers;
    Fake fake;

private:
    static int send(void* data, int client_id, int server_id, const void* bytes, size_t size) {
        auto* c = static_cast<Core*>(data);
        EXPECT_EQ(kServer, server_id);
        std::lock_guard<std::mutex> g(c->mutex_);
        // Counted before the failure check, so a test can see whether the core keeps sending to a
        // connection whose sends fail.
        ++c->calls_[client_id];
        // A failing connection stores nothing; otherwise the full size is reported as sent, never
        // a part of it.
        if (c->failing_.count(client_id) != 0) return 0;
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        c->out_[client_id].insert(c->out_[client_id].end(), b, b + size);
        return (int)size;
    }

    // What a head does when the core says a processing step is done: everything sent so far
    // goes out.
    static void flush(void* data) {
        auto* c = static_cast<Core*>(data);
        std::lock_guard<std::mutex> g(c->mutex_);
        ++c->flushes_;
        // Copies the counters of all connections at once, since a flush covers everything sent so
        // far and not one connection.
        c->flushed_calls_ = c->calls_;
    }

    // Returns void because ASSERT needs that. A failed open ends the copy but not the constructor
    // that called it.
    static void copy_file(const std::string& from, const std::string& to) {
        FILE* in = fopen(from.c_str(), "rb");
        ASSERT_NE(nullptr, in) << from;
        FILE* out = fopen(to.c_str(), "wb");
        ASSERT_NE(nullptr, out) << to;
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, out);
        fclose(in);
        fclose(out);
    }

    std::string dir_;
    LogCapture log_;
    // Guards the five members declared after it. The handler records are outside it.
    std::mutex mutex_;
    std::map<int, std::vector<uint8_t>> out_;
    std::set<int> failing_;
    std::map<int, int> calls_;
    std::map<int, int> flushed_calls_;
    int flushes_ = 0;
};

}  // namespace zelvo_test

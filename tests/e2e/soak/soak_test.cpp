// The engine as a process under long runs, with one fake device streaming gaze points:
// thousands of client connections come and go while eight subscribers stream, and every
// kind of malformed frame arrives from one client while others stream. What must hold:
// descriptors return to their baseline, resident memory stops growing, a faulty client is
// dropped alone and everyone else keeps streaming and being answered.
#include <dirent.h>
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/wire_results.h"
#include "e2e_support.h"
#include "vdsp/service_protocol.h"
#include "vdsp/service_protocol_messages.h"
#include "vdsp/service_protocol_parser.h"

namespace zelvo_soak {
namespace {

using zelvo_test::RESULT_SUCCESS;

using zelvo_e2e::Client;
using zelvo_e2e::ClientPair;
using Bytes = std::vector<unsigned char>;
using Write = std::function<vdsp_error_t(vdsp_context_t*, vdsp_send_func, void*)>;

constexpr const char* kDevice = "fake://device/0";
constexpr int kAnswerMs = 5000;
constexpr int kSubscribers = 8;

long env_count(const char* name, long fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    const long v = strtol(text, nullptr, 10);
    return v > 0 ? v : fallback;
}

using zelvo_e2e::descriptor_count;
using zelvo_e2e::resident_kib;

// Calls `on` for every message in a buffer of whole frames; returns the parser's result.
vdsp_error_t parse(const Bytes& bytes, const std::function<void(const vdsp_message_t&)>& on) {
    alignas(16) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    if (vdsp_context_create(&ctx, memory, sizeof memory, nullptr, nullptr) != VDSP_ERROR_NO_ERROR) {
        return VDSP_ERROR_INVALID_PARAMETER;
    }
    const vdsp_error_t e = vdsp_parse_message(
        ctx, bytes.data(), bytes.size(),
        [](const vdsp_message_t* m, void* user) {
            (*static_cast<const std::function<void(const vdsp_message_t&)>*>(user))(*m);
        },
        const_cast<std::function<void(const vdsp_message_t&)>*>(&on));
    vdsp_context_destroy(ctx);
    return e;
}

// Sends a request and returns the type and result of its answer (type 0: no answer).
struct Answer {
    uint32_t type = 0;
    uint32_t result = 1;
    uint32_t count = 0;  // devices of a device list
};
Answer ask(Client& command, const Write& write, int timeout_ms = kAnswerMs) {
    Answer a;
    Bytes frame;
    if (!command.send_message(write) || !command.read_frame(&frame, timeout_ms)) return a;
    parse(frame, [&](const vdsp_message_t& m) {
        a.type = m.type;
        a.result = m.payload.result.result;
        if (m.type == VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES)
            a.count = m.payload.response_list_devices.count;
    });
    return a;
}

Write list_devices(uint32_t id) {
    return [id](vdsp_context_t* c, vdsp_send_func f, void* u) {
        return vdsp_request_list_devices(c, id, f, u);
    };
}

::testing::AssertionResult initialize(ClientPair& pair) {
    const uint32_t sub = static_cast<uint32_t>(pair.subscription->client_id());
    const Answer a = ask(*pair.command, [sub](vdsp_context_t* c, vdsp_send_func f, void* u) {
        return vdsp_request_initialize(c, 1, kDevice, sub, f, u);
    });
    if (a.type == VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE && a.result == RESULT_SUCCESS)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "initialize (subscription client " << sub
                                         << ") answered type " << a.type << " result " << a.result;
}

::testing::AssertionResult start_gaze(ClientPair& pair) {
    const Answer a = ask(*pair.command, [](vdsp_context_t* c, vdsp_send_func f, void* u) {
        return vdsp_request_gaze_point_start(c, 2, f, u);
    });
    if (a.type == VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START && a.result == RESULT_SUCCESS)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "gaze-point start answered type " << a.type << " result " << a.result;
}

// A client subscribed to the device's gaze points; a thread counts what arrives.
class Subscriber {
public:
    static std::unique_ptr<Subscriber> open() {
        std::unique_ptr<Subscriber> s(new Subscriber());
        s->pair_ = ClientPair::connect(kAnswerMs);
        if (!s->pair_.ok() || !initialize(s->pair_) || !start_gaze(s->pair_)) return nullptr;
        s->reader_ = std::thread([raw = s.get()] { raw->read_loop(); });
        return s;
    }
    ~Subscriber() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
    }
    long gaze_frames() const { return frames_.load(); }
    ClientPair& pair() { return pair_; }

    // Waits until at least `more` further gaze frames arrived.
    bool wait_more(long more, int timeout_ms) const {
        const long target = gaze_frames() + more;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (gaze_frames() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    Subscriber() = default;
    void read_loop() {
        Bytes frame;
        while (!stop_.load()) {
            if (!pair_.subscription->read_frame(&frame, 50)) continue;
            parse(frame, [&](const vdsp_message_t& m) {
                if (m.type == VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT) frames_.fetch_add(1);
            });
        }
    }

    ClientPair pair_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
};

class EngineSoak : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        stage_ = zelvo_e2e::Stage::create(std::string("soak_") + info->name());
        ASSERT_NE(nullptr, stage_);
        ASSERT_TRUE(stage_->add_module_file(ZELVO_SOAK_FAKE_MODULE));
        ASSERT_TRUE(stage_->add_module_file(ZELVO_SOAK_FAKE_SIGNATURE));
        setenv("ZELVO_FAKE_DEVICES", "1", 1);
        setenv("ZELVO_FAKE_GAZE_HZ", "200", 1);
        unsetenv("ZELVO_FAKE_STREAMS");
        unsetenv("ZELVO_FAKE_URL_PREFIX");
        unsetenv("ZELVO_FAKE_CONTROL_FIFO");
        ASSERT_TRUE(engine_.start(*stage_, {}));
        ASSERT_NE(std::string::npos,
                  engine_.wait_for_output("Started listening for socket connections!", 10000))
            << engine_.output();
        pid_ = engine_.wait_engine_pid(5000);
        ASSERT_GT(pid_, 0);
        probe_ = ClientPair::connect(kAnswerMs);
        ASSERT_TRUE(probe_.ok());
        // The module reports its device from inside create; wait until it is listed.
        bool listed = false;
        for (uint32_t i = 1; i <= 100 && !listed; ++i) {
            listed = ask(*probe_.command, list_devices(i)).count >= 1;
            if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(listed) << "the fake device was never listed";
        for (int i = 0; i < kSubscribers; ++i) {
            subscribers_.push_back(Subscriber::open());
            ASSERT_NE(nullptr, subscribers_.back()) << "subscriber " << i;
        }
        for (auto& s : subscribers_) ASSERT_TRUE(s->wait_more(5, kAnswerMs));
    }

    // Every subscriber receives further samples, and the probe is answered.
    void expect_everyone_else_served(const std::string& when) {
        for (size_t i = 0; i < subscribers_.size(); ++i) {
            EXPECT_TRUE(subscribers_[i]->wait_more(5, kAnswerMs))
                << "subscriber " << i << " stalled " << when;
        }
        EXPECT_EQ(static_cast<uint32_t>(VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES),
                  ask(*probe_.command, list_devices(++probe_id_)).type)
            << "probe unanswered " << when;
    }

    std::string output_tail() const {
        const std::string out = engine_.output();
        return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
    }

    std::unique_ptr<zelvo_e2e::Stage> stage_;
    zelvo_e2e::Engine engine_;
    pid_t pid_ = -1;
    ClientPair probe_;
    uint32_t probe_id_ = 1000;
    std::vector<std::unique_ptr<Subscriber>> subscribers_;
};

TEST_F(EngineSoak, ConnectDisconnectCyclesLeaveDescriptorsAndMemoryWhereTheyWere) {
    const long cycles = env_count("ZELVO_SOAK_CYCLES", 10000);
    const long rounds = cycles >= 10 ? 10 : 1;
    const long per_round = cycles / rounds;
    const int fd_baseline = descriptor_count(pid_);
    ASSERT_GT(fd_baseline, 0);

    std::vector<long> rss;
    long failed_connects = 0;
    for (long round = 0; round < rounds; ++round) {
        for (long i = 0; i < per_round; ++i) {
            const long n = round * per_round + i;
            ClientPair pair = ClientPair::connect(kAnswerMs);
            if (!pair.ok()) {
                ++failed_connects;
                continue;
            }
            // Mix what a client leaves behind: nothing, a linked pair, a running stream; and
            // which of its two connections closes first.
            if (n % 2 == 0) {
                ASSERT_TRUE(initialize(pair)) << "cycle " << n << "\n" << output_tail();
            }
            if (n % 8 == 0) {
                ASSERT_TRUE(start_gaze(pair)) << "cycle " << n << "\n" << output_tail();
            }
            if (n % 3 == 0) pair.command.reset();  // else the subscription closes first
        }
        expect_everyone_else_served("after round " + std::to_string(round));
        rss.push_back(resident_kib(pid_));
    }
    EXPECT_EQ(0, failed_connects);

    // Clean-up runs on the engine's main thread; give it a moment to catch up.
    int fds = -1;
    for (int i = 0; i < 200; ++i) {
        fds = descriptor_count(pid_);
        if (fds == fd_baseline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(fd_baseline, fds) << "descriptors of the engine after " << cycles << " cycles";

    std::string trace;
    for (long kib : rss) trace += std::to_string(kib) + " ";
    RecordProperty("vmrss_kib_per_round", trace);
#ifdef ZELVO_SOAK_SANITIZED
    GTEST_LOG_(INFO) << "resident memory per round (not checked under sanitizers): " << trace;
#else
    // The first rounds may still warm caches and allocator pools; later ones must not grow
    // by more than a small allowance (a leak of a few hundred bytes per cycle exceeds it).
    if (rss.size() >= 4) {
        const size_t from = rss.size() / 3;
        EXPECT_LE(rss.back() - rss[from], 2048) << "VmRSS in KiB per round: " << trace;
    }
#endif
}

// ---------------------------------------------------------------------------------
// Malformed frames, each sent by a client of its own while the subscribers stream.
// ---------------------------------------------------------------------------------
Bytes framed(const uint8_t* fb, size_t n) {
    Bytes out(VDSP_FRAME_HEADER_SIZE + n);
    const uint32_t magic = VDSP_FRAME_MAGIC, length = static_cast<uint32_t>(n),
                   check = length ^ magic;
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &length, 4);
    std::memcpy(out.data() + 8, &check, 4);
    if (n != 0) std::memcpy(out.data() + VDSP_FRAME_HEADER_SIZE, fb, n);
    return out;
}

Bytes header_only(uint32_t length) {
    Bytes out(VDSP_FRAME_HEADER_SIZE);
    const uint32_t magic = VDSP_FRAME_MAGIC, check = length ^ magic;
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &length, 4);
    std::memcpy(out.data() + 8, &check, 4);
    return out;
}

Bytes written(const Write& write) {
    Bytes frame;
    alignas(16) unsigned char memory[VDSP_CONTEXT_STORAGE_SIZE];
    vdsp_context_t* ctx = nullptr;
    if (vdsp_context_create(&ctx, memory, sizeof memory, nullptr, nullptr) != VDSP_ERROR_NO_ERROR)
        return frame;
    write(
        ctx,
        [](const void* data, size_t size, void* user) {
            const auto* p = static_cast<const unsigned char*>(data);
            static_cast<Bytes*>(user)->assign(p, p + size);
        },
        &frame);
    vdsp_context_destroy(ctx);
    return frame;
}

constexpr flatbuffers::voffset_t slot(int field) {
    return static_cast<flatbuffers::voffset_t>(4 + 2 * field);
}

// An envelope built by hand. `kind` < 0 leaves the type field out; `force` writes it even
// when it is 0. `payload` builds the payload table (0 for none); `patch` then edits the
// finished flatbuffer, given the position of the payload's first string or vector.
Bytes envelope(int kind, bool force,
               const std::function<flatbuffers::uoffset_t(flatbuffers::FlatBufferBuilder&,
                                                          flatbuffers::uoffset_t*)>& payload,
               const std::function<void(Bytes&, size_t)>& patch = nullptr) {
    flatbuffers::FlatBufferBuilder b;
    flatbuffers::uoffset_t marked = 0;
    const flatbuffers::uoffset_t p = payload ? payload(b, &marked) : 0;
    b.ForceDefaults(force);
    const auto start = b.StartTable();
    b.AddElement<uint32_t>(slot(0), 5, 0);
    if (kind >= 0) b.AddElement<uint8_t>(slot(1), static_cast<uint8_t>(kind), 0);
    if (p != 0) b.AddOffset(slot(2), flatbuffers::Offset<void>(p));
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
    Bytes fb(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    if (patch) patch(fb, marked != 0 ? fb.size() - marked : 0);
    return framed(fb.data(), fb.size());
}

flatbuffers::uoffset_t empty_table(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t*) {
    return b.EndTable(b.StartTable());
}

flatbuffers::uoffset_t initialize_request(flatbuffers::FlatBufferBuilder& b,
                                          flatbuffers::uoffset_t* marked) {
    const auto url = b.CreateString(kDevice);
    *marked = url.o;
    const auto start = b.StartTable();
    b.AddOffset(slot(0), url);
    b.AddElement<uint32_t>(slot(1), 3, 0);
    return b.EndTable(start);
}

flatbuffers::uoffset_t stream_status_request(flatbuffers::FlatBufferBuilder& b,
                                             flatbuffers::uoffset_t* marked) {
    const std::vector<uint32_t> ids = {1, 2, 3};
    const auto subscribed = b.CreateVector(ids);
    *marked = subscribed.o;
    const auto start = b.StartTable();
    b.AddOffset(slot(0), subscribed);
    return b.EndTable(start);
}

struct Fault {
    const char* name;
    std::function<Bytes()> frame;
};

std::vector<Fault> faults() {
    return {
        {"bad_magic",
         [] {
             Bytes f = written(list_devices(9));
             f[0] = 'w';
             return f;
         }},
        {"bad_check_word",
         [] {
             Bytes f = written(list_devices(9));
             f[8] ^= 0x01;
             return f;
         }},
        {"length_zero",
         [] {
             // Followed by a good frame, so that the empty one is not the last thing buffered.
             Bytes f = header_only(0);
             const Bytes next = written(list_devices(9));
             f.insert(f.end(), next.begin(), next.end());
             return f;
         }},
        {"length_above_cap",
         [] {
             // The start of its body follows, as a client sending such a frame would send it.
             Bytes f = header_only(VDSP_MAX_FLATBUFFER_SIZE + 1);
             f.resize(f.size() + 16, 0);
             return f;
         }},
        {"truncated_flatbuffer",
         [] {
             const Bytes whole =
                 envelope(VDSP_WIRE_KIND_REQUEST_INITIALIZE, false, initialize_request);
             const size_t n = (whole.size() - VDSP_FRAME_HEADER_SIZE) / 2;
             return framed(whole.data() + VDSP_FRAME_HEADER_SIZE, n);
         }},
        {"string_without_terminator",
         [] {
             return envelope(VDSP_WIRE_KIND_REQUEST_INITIALIZE, false, initialize_request,
                             [](Bytes& fb, size_t at) {
                                 const uint32_t length =
                                     flatbuffers::ReadScalar<uint32_t>(fb.data() + at);
                                 fb[at + 4 + length] = 'x';
                             });
         }},
        {"vector_past_the_end",
         [] {
             return envelope(VDSP_WIRE_KIND_REQUEST_NOTIFY_STREAM_STATUS, false,
                             stream_status_request, [](Bytes& fb, size_t at) {
                                 flatbuffers::WriteScalar<uint32_t>(fb.data() + at, 0x00100000u);
                             });
         }},
        {"union_value_without_type", [] { return envelope(-1, false, empty_table); }},
        {"type_zero_with_value", [] { return envelope(0, true, empty_table); }},
        {"unknown_message_kind",
         [] { return envelope(VDSP_WIRE_KIND_MAX + 1, false, empty_table); }},
    };
}

TEST(SoakFrames, EveryMalformedFrameIsRefusedByTheParser) {
    // The frames of the next test must be faults for the right reason: the same builders
    // without the fault give frames that parse.
    EXPECT_EQ(VDSP_ERROR_NO_ERROR,
              parse(envelope(VDSP_WIRE_KIND_REQUEST_INITIALIZE, false, initialize_request),
                    [](const vdsp_message_t&) {}));
    EXPECT_EQ(VDSP_ERROR_NO_ERROR, parse(envelope(VDSP_WIRE_KIND_REQUEST_NOTIFY_STREAM_STATUS,
                                                  false, stream_status_request),
                                         [](const vdsp_message_t&) {}));
    for (const Fault& fault : faults()) {
        int delivered = 0;
        uint32_t type = 0;
        const vdsp_error_t e = parse(fault.frame(), [&](const vdsp_message_t& m) {
            ++delivered;
            type = m.type;
        });
        if (std::string(fault.name) == "unknown_message_kind") {
            // Verified as an opaque member: the reader hands it on as unknown, which the
            // engine answers by dropping the client.
            EXPECT_EQ(VDSP_ERROR_NO_ERROR, e) << fault.name;
            EXPECT_EQ(1, delivered) << fault.name;
            EXPECT_EQ(static_cast<uint32_t>(VDSP_MESSAGE_TYPE_UNKNOWN), type) << fault.name;
        } else {
            EXPECT_EQ(VDSP_ERROR_INVALID_DATA, e) << fault.name;
            EXPECT_EQ(0, delivered) << fault.name;
        }
    }
}

TEST_F(EngineSoak, MalformedFrameDropsOnlyItsSenderWhileOthersStream) {
    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.name);
        std::unique_ptr<Subscriber> victim = Subscriber::open();
        ASSERT_NE(nullptr, victim);
        ASSERT_TRUE(victim->wait_more(3, kAnswerMs));

        const Bytes frame = fault.frame();
        ASSERT_TRUE(victim->pair().command->send(frame.data(), frame.size()));

        // Dropped: a later request stays unanswered. An unknown kind is first told so with
        // the invalid-operation signal; nothing else may arrive.
        ASSERT_TRUE(victim->pair().command->send_message(list_devices(77)));
        std::vector<uint32_t> types;
        Bytes answer;
        while (victim->pair().command->read_frame(&answer, 700)) {
            parse(answer, [&](const vdsp_message_t& m) { types.push_back(m.type); });
        }
        const bool unknown = std::string(fault.name) == "unknown_message_kind";
        const std::vector<uint32_t> expected =
            unknown ? std::vector<uint32_t>{VDSP_MESSAGE_TYPE_SIGNAL_INVALID_OPERATION}
                    : std::vector<uint32_t>{};
        EXPECT_EQ(expected, types);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long settled = victim->gaze_frames();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(settled, victim->gaze_frames()) << "the dropped client still receives samples";

        expect_everyone_else_served(std::string("after ") + fault.name);
    }
    EXPECT_NE(std::string::npos, engine_.output().find("Started listening"))
        << "engine output lost";
    EXPECT_GT(descriptor_count(pid_), 0) << "the engine is gone";
}

}  // namespace
}  // namespace zelvo_soak

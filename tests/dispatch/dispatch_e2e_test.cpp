// Command dispatch and forwarding end to end: the engine as a process with the fake
// platform module, driven by zelvo_client and by client sessions over the local endpoint;
// and the services host in process, for the streams only a test can push into the module.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../sim/fake_module_control.h"
#include "../support/in_process_host.h"
#include "../support/wire_results.h"
#include "e2e_support.h"
#include "engine/vd_services_host.h"
#include "zelvo_client_session.h"

using namespace zelvo_test;

namespace {

// Each test builds a Stage holding the fake module, sets the module's environment variables,
// starts the engine on it and then talks to it through Session or the zelvo_client binary. Answers
// come back on a session's command connection and stream samples on its subscription connection;
// initialize ties the two together, so it precedes the stream requests in the tests. The last test
// runs the host in its own process instead and pushes samples straight into the loaded module.
// Message ids are the main evidence throughout: an answer repeats its request's id, and stream
// messages count up without gaps.
constexpr long kAnswerMs = 5000;
// How long a request that must stay unanswered is given.
constexpr long kSilenceMs = 700;

using Writer = std::function<vdsp_error_t(vdsp_context_t*, uint32_t, vdsp_send_func, void*)>;

// Adapts a request function that takes no arguments of its own to Writer, so that ask() and the
// case tables can treat it like a lambda that binds extra arguments.
Writer empty(vdsp_error_t (*w)(vdsp_context_t*, uint32_t, vdsp_send_func, void*)) {
    return
        [=](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) { return w(c, id, f, u); };
}

// A client of the engine: command and subscription connection, requests and answers.
class Session {
public:
    // Retries every 50 ms for about ten seconds, so a test can call this while the engine is still
    // coming up. Null means it never connected; callers must check for that.
    static std::unique_ptr<Session> open(bool with_subscription = true) {
        std::unique_ptr<Session> s(new Session());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (zelvo_session_open(&s->session_, ZELVO_CLIENT_DEFAULT_ENDPOINT,
                                  with_subscription ? 1 : 0, 2000) != ZELVO_SESSION_OK) {
            // Tested only after a failed attempt, so at least one attempt is made and a late
            // success still counts.
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    }
    ~Session() { zelvo_session_close(session_); }

    // The id to pass to initialize() so that the streams this session starts arrive on its own
    // subscription connection.
    int subscription_id() const { return zelvo_session_subscription_client_id(session_); }

    // Ids start at 1 and rise by one per request within a session. Failures are recorded without
    // stopping the test, and the id is returned either way.
    uint32_t send(const Writer& w) {
        const uint32_t id = next_id_++;
        // The session is passed twice: its writer context builds the message, and the session
        // itself is the user pointer of the send function. A failure may show in the writer's
        // return value or in the error kept by the session, so both are checked.
        EXPECT_EQ(VDSP_ERROR_NO_ERROR,
                  w(zelvo_session_writer(session_), id, zelvo_session_send_func, session_));
        EXPECT_EQ(ZELVO_SESSION_OK, zelvo_session_last_send_error(session_));
        return id;
    }

    // Next message on the command connection (null on time-out).
    std::unique_ptr<zelvo_message_t> next(zelvo_session_connection_t c = ZELVO_SESSION_COMMAND,
                                          long timeout_ms = kAnswerMs) {
        std::unique_ptr<zelvo_message_t> m(new zelvo_message_t());
        // Stored on success too, so last_error() describes the latest read. After a null return it
        // tells a time-out from a closed connection.
        last_error_ = zelvo_session_next(session_, c, timeout_ms, m.get());
        if (last_error_ != ZELVO_SESSION_OK) return nullptr;
        return m;
    }

    // Sends a request and returns its answer, which must carry the request's id and type.
    std::unique_ptr<zelvo_message_t> ask(const Writer& w, uint32_t answer_type) {
        const uint32_t id = send(w);
        // Takes whatever comes next on the command connection. A message left unread there by an
        // earlier step would be mistaken for this answer, so each request must have its answer
        // consumed before the next ask().
        std::unique_ptr<zelvo_message_t> m = next();
        EXPECT_NE(nullptr, m) << "no answer of type " << answer_type;
        // Callers use the result without a null check, so a missing answer becomes an empty
        // message. The expectation above has already failed the test by then, whatever the zero
        // fields look like.
        if (m == nullptr) return std::unique_ptr<zelvo_message_t>(new zelvo_message_t());
        EXPECT_EQ(id, m->message.message_id);
        EXPECT_EQ(answer_type, m->message.type);
        return m;
    }

    // Returns the engine's result code rather than checking it, because some tests expect a
    // refusal. Naming another session's subscription id is allowed here for the same reason.
    uint32_t initialize(const std::string& url, int subscription_id,
                        vdsp_capability_flags_t* flags = nullptr) {
        auto m = ask(
            [&](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
                return vdsp_request_initialize(c, id, url.c_str(), (uint32_t)subscription_id, f, u);
            },
            VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE);
        // Copied whatever the result was. As ask() never returns null, a caller's uninitialised
        // flags are always overwritten.
        if (flags != nullptr) *flags = m->message.payload.response_initialize.flags;
        return m->message.payload.response_initialize.result;
    }

    zelvo_session_error_t last_error() const { return last_error_; }
    zelvo_session_t* raw() { return session_; }

private:
    Session() = default;
    // Stays null until open() succeeds; the session owns it and closes it in the destructor.
    zelvo_session_t* session_ = nullptr;
    uint32_t next_id_ = 1;
    zelvo_session_error_t last_error_ = ZELVO_SESSION_OK;
};

// Reads the result through the generic payload member. The case table also uses it for answers
// with a member of their own, such as the profile list, so those must keep their result where this
// member reads it. The message must not be null.
uint32_t result_of(const std::unique_ptr<zelvo_message_t>& m) {
    return m->message.payload.result.result;
}

// Runs a command line; returns its exit code and fills its standard output.
int run(const std::string& command, std::string* out) {
    // The command goes through the shell and only standard output is captured; standard error goes
    // wherever the test's own does.
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out->append(buffer, n);
    // Comes after reading to the end of the output, so the child cannot block on a full pipe while
    // pclose waits for it.
    const int status = pclose(p);
    // A child ended by a signal gives -1, which no real exit code (0 to 255) can be confused with.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the order of the text and drops the newlines. An empty text gives an empty list.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // A line shorter than the prefix is no match: "ga" against "gaze" compares two characters
        // with four and gives a non-zero result.
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        start = end + 1;
    }
    return out;
}

class DispatchE2E : public ::testing::Test {
protected:
    // Brings up an engine with the given number of fake devices and gaze rate, and returns once
    // the devices are listed. It returns void because the ASSERT macros need that. Tests call it
    // first, before opening any session.
    void start(int devices = 1, int gaze_hz = 0) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name is part of the stage name, so tests of this fixture do not share one.
        stage_ = zelvo_e2e::Stage::create(std::string("dispatch_") + info->name());
        ASSERT_NE(nullptr, stage_);
        ASSERT_TRUE(stage_->add_module_file(ZELVO_FAKE_MODULE_PATH));
        ASSERT_TRUE(stage_->add_module_file(ZELVO_FAKE_SIGNATURE_PATH));
        // The variables must be set before the engine starts, because a process receives its
        // environment at launch. They stay set in the test process afterwards, so each start()
        // sets or clears all four.
        setenv("ZELVO_FAKE_DEVICES", std::to_string(devices).c_str(), 1);
        setenv("ZELVO_FAKE_GAZE_HZ", std::to_string(gaze_hz).c_str(), 1);
        unsetenv("ZELVO_FAKE_STREAMS");
        unsetenv("ZELVO_FAKE_URL_PREFIX");
        ASSERT_TRUE(engine_.start(*stage_, {}));
        // Waiting for this line separates an engine that failed to start, whose output is then
        // printed, from one that is merely slow to list its devices.
        ASSERT_NE(std::string::npos,
                  engine_.wait_for_output("Started listening for socket connections!", 10000))
            << engine_.output();
        // The module reports its devices from inside create; wait until they are listed.
        std::unique_ptr<Session> s = Session::open(false);
        ASSERT_NE(nullptr, s);
        // Up to 100 polls with 50 ms between them, about five seconds. Listing needs no
        // initialize, so a session without a subscription connection is enough.
        for (int i = 0; i < 100; ++i) {
            auto m =
                s->ask(empty(vdsp_request_list_devices), VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES);
            if ((int)m->message.payload.response_list_devices.count >= devices) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "devices never listed";
    }

    // The arguments are pasted into a shell command unquoted, so they must not contain characters
    // the shell would interpret.
    std::string client(const std::string& args, int* code) {
        std::string out;
        *code = run(std::string(ZELVO_CLIENT_PATH) + " " + args, &out);
        return out;
    }

    std::unique_ptr<zelvo_e2e::Stage> stage_;
    // Declared after stage_ and therefore destroyed before it, while the stage it was started on
    // still exists.
    zelvo_e2e::Engine engine_;
};

// URL of the fake module's first device. The expected client output below spells out the same
// text, so the two must change together.
const std::string kDevice = "fake://device/0";

}  // namespace

TEST_F(DispatchE2E, ZelvoClientListsFollowsAndStreams) {
    start(1, 200);
    int code = -1;
    std::string out = client("list", &code);
    EXPECT_EQ(0, code) << out;
    EXPECT_NE(std::string::npos, out.find("devices id=1 result=0 count=1")) << out;
    EXPECT_NE(std::string::npos,
              out.find("device url=fake://device/0 serial=FAKE-0000 model=Fake Tracker"))
        << out;
    EXPECT_NE(std::string::npos, out.find("readiness=5")) << out;

    out = client("stream gaze --count 20", &code);
    EXPECT_EQ(0, code) << out;
    const std::vector<std::string> gaze = lines_starting(out, "gaze_point id=");
    ASSERT_EQ(20u, gaze.size()) << out;
    const std::regex id_pattern(
        "^gaze_point id=([0-9]+) valid=1 timestamp=[0-9]+ x=[-0-9.]+ y=[-0-9.]+$");
    for (size_t i = 0; i < gaze.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(gaze[i], match, id_pattern)) << gaze[i];
        EXPECT_EQ(std::to_string(i + 1), match[1].str());
    }
    EXPECT_NE(std::string::npos, out.find("gaze_point_start id=3 result=0")) << out;
    EXPECT_NE(std::string::npos, out.find("gaze_point_stop id=4 result=0")) << out;

    out = client("follow --count 1", &code);
    EXPECT_EQ(0, code) << out;
    EXPECT_EQ(1u, lines_starting(out, "device_list_change id=1 ").size()) << out;
    EXPECT_NE(std::string::npos, out.find("url=fake://device/0 change=added readiness=5")) << out;

    out = client("init --device fake://device/0", &code);
    EXPECT_EQ(0, code) << out;
    EXPECT_NE(std::string::npos, out.find("initialize id=1 result=0 flags=1,")) << out;
    EXPECT_NE(std::string::npos, out.find(" set=head_pose,")) << out;
    out = client("list", &code);
    EXPECT_NE(std::string::npos, out.find("readiness=5 (calibrated)")) << out;

    // Failures say why on standard error.
    out = client("stream gaze --device fake://device/nothing --seconds 1 2>&1", &code);
    EXPECT_EQ(3, code) << out;
    EXPECT_NE(std::string::npos, out.find("initialize id=1 result=7")) << out;
    EXPECT_NE(std::string::npos,
              out.find("there is no device fake://device/nothing (the engine answered 7); "
                       "known devices: fake://device/0"))
        << out;
    out = client("stream gaze --count 100 --seconds 0.3 2>&1 >/dev/null", &code);
    EXPECT_EQ(4, code) << out;
    EXPECT_NE(std::string::npos, out.find(" of 100 gaze messages arrived within 0.3 seconds"))
        << out;
}

// The README's recipe starts the engine and the client together: --wait bridges the
// engine's start-up.
TEST_F(DispatchE2E, ZelvoClientWaitsForTheEngineToListen) {
    std::string out;
    int code = -1;
    std::thread early(
        [&] { code = run(std::string(ZELVO_CLIENT_PATH) + " --wait 20 list", &out); });
    start(1, 0);
    early.join();
    EXPECT_EQ(0, code) << out;
    EXPECT_NE(std::string::npos, out.find("device url=fake://device/0")) << out;
}

// True when some DRM card of this machine has an EDID file of a whole base block.
static bool any_edid_file() {
    DIR* dir = opendir("/sys/class/drm");
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        // The prefix matches connector entries such as card0-HDMI-A-1 as well as the cards
        // themselves; the EDID files belong to the connectors.
        if (strncmp(entry->d_name, "card", 4) != 0) continue;
        struct stat st;
        const std::string edid = std::string("/sys/class/drm/") + entry->d_name + "/edid";
        std::ifstream in(edid, std::ios::binary);
        char block[128];
        // An unconnected connector can have an EDID file that is empty, so existence alone is not
        // enough. The read succeeds only if all 128 bytes are there.
        if (stat(edid.c_str(), &st) == 0 && in.read(block, sizeof block)) found = true;
    }
    closedir(dir);
    return found;
}

// One request of every kind the engine handles, each answered on the command connection.
TEST_F(DispatchE2E, EveryHandledRequestKindIsAnswered) {
    start();
    std::unique_ptr<Session> s = Session::open();
    ASSERT_NE(nullptr, s);
    vdsp_capability_flags_t flags;
    ASSERT_EQ(RESULT_SUCCESS, s->initialize(kDevice, s->subscription_id(), &flags));
    EXPECT_EQ(1u, flags.flags[0]);  // head pose
    EXPECT_EQ(1u, flags.flags[2]);  // gaze point
    EXPECT_EQ(1u, flags.flags[4]);
    EXPECT_EQ(1u, flags.flags[10]);  // user presence
    EXPECT_EQ(0u, flags.flags[12]);  // no statistics handler
    EXPECT_EQ(1u, flags.flags[1]);   // display information handler
    EXPECT_EQ(1u, flags.flags[6]);   // profile handlers
    // Display information comes from the machine's EDIDs: without any, the request fails (7).
    const bool machine_has_edid = any_edid_file();

    auto list = s->ask(empty(vdsp_request_list_devices), VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES);
    ASSERT_EQ(1u, list->message.payload.response_list_devices.count);
    EXPECT_STREQ(kDevice.c_str(), list->message.payload.response_list_devices.devices[0].url);
    EXPECT_STREQ("FAKE-0000", list->message.payload.response_list_devices.devices[0].unique_id);

    // One request with the answer type and result code it must bring. The result 99 is a marker of
    // this table, not an engine code: the loop below takes it to mean success.
    struct Case {
        const char* name;
        Writer request;
        uint32_t answer;
        uint32_t result;
    };
    // The lambdas in the table hold this profile and the array below by reference, so both must
    // outlive the loop that runs them.
    vdsp_profile_t profile{};
    snprintf(profile.name, sizeof profile.name, "p");
    const uint32_t on[] = {1};
    // The rows run in order on one session, so their results depend on the rows before them. Gaze
    // start gives 0, then 4 because the stream is already running; gaze stop gives 0, then 5
    // because nothing is left to stop.
    const Case cases[] = {
        {"headpose start", empty(vdsp_request_headpose_start),
         VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START, 0},
        {"headpose stop", empty(vdsp_request_headpose_stop),
         VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP, 0},
        {"gaze start", empty(vdsp_request_gaze_point_start),
         VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START, 0},
        {"gaze start again", empty(vdsp_request_gaze_point_start),
         VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START, 4},
        {"gaze stop", empty(vdsp_request_gaze_point_stop),
         VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP, 0},
        {"gaze stop again", empty(vdsp_request_gaze_point_stop),
         VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP, 5},
        {"presence start", empty(vdsp_request_user_presence_start),
         VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START, 0},
        {"presence stop", empty(vdsp_request_user_presence_stop),
         VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP, 0},
        {"list changes start", empty(vdsp_request_device_list_changes_start),
         VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START, 0},
        {"list changes stop", empty(vdsp_request_device_list_changes_stop),
         VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_STOP, 0},
        {"command stream start advanced",
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             // Start and stop through the command stream request share one answer type, so only
             // the request id tells their answers apart.
             return vdsp_request_command_stream_start(c, id, VDSP_STREAM_TYPE_ADVANCED_GAZE, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM, 0},
        {"command stream stop advanced",
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             return vdsp_request_command_stream_stop(c, id, VDSP_STREAM_TYPE_ADVANCED_GAZE, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM, 0},
        {"command stream start presence",
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             // User presence has start and stop requests of its own, which succeed above; asked
             // for as a command stream it is refused with 7.
             return vdsp_request_command_stream_start(c, id, VDSP_STREAM_TYPE_USER_PRESENCE, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM, 7},
        {"command stream start head pose 2",
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             return vdsp_request_command_stream_start(c, id, VDSP_STREAM_TYPE_HEAD_POSE, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM, 2},
        {"display info", empty(vdsp_request_get_display_info),
         VDSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO, machine_has_edid ? 99u : 7u},
        {"launch config tool",
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             return vdsp_request_launch_config_tool(c, id, 1, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_LAUNCH_CONFIG_TOOL, 2},
        {"list profiles", empty(vdsp_request_list_profiles),
         VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES, 0},
        {"get current profile", empty(vdsp_request_get_current_profile),
         VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE, 0},
        {"set current profile",
         [&](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             return vdsp_request_set_current_profile(c, id, &profile, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE, 0},
        {"notify stream status",
         [&](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             // One stream type in the first list, and an empty second list given as null with
             // count 0.
             return vdsp_request_notify_stream_status(c, id, on, 1, nullptr, 0, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS, 0},
        {"set firmware upgrade allowed",
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             return vdsp_request_set_fw_upgrade_allowed(c, id, 1, f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_SET_FW_UPGRADE_ALLOWED, 2},
        {"send statistics",
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             // Result 2 agrees with capability flag 12, which was checked to be 0 above.
             return vdsp_request_send_statistics(c, id, "one", "two", f, u);
         },
         VDSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS, 2},
    };
    for (const Case& c : cases) {
        // ask() already checks the id and the type of every answer. For the stream status row that
        // is the whole check; its result is not compared.
        auto m = s->ask(c.request, c.answer);
        if (c.result == 99u) {
            EXPECT_EQ(RESULT_SUCCESS, result_of(m)) << c.name;
        } else if (c.answer != VDSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS) {
            EXPECT_EQ(c.result, result_of(m)) << c.name;
        }
    }
}

// Profiles through the engine's own database: a fresh one has no stored profile and the
// current profile "Default"; a profile made current is stored and stays current.
TEST_F(DispatchE2E, ProfilesOfAFreshDatabase) {
    start();
    std::unique_ptr<Session> s = Session::open();
    ASSERT_NE(nullptr, s);
    vdsp_capability_flags_t flags;
    ASSERT_EQ(RESULT_SUCCESS, s->initialize(kDevice, s->subscription_id(), &flags));
    auto list = s->ask(empty(vdsp_request_list_profiles), VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES);
    EXPECT_EQ(RESULT_SUCCESS, list->message.payload.response_list_profiles.result);
    // The list is empty although a current profile exists: "Default" is reported as current
    // without being a stored profile.
    EXPECT_EQ(0u, list->message.payload.response_list_profiles.count);
    auto current = s->ask(empty(vdsp_request_get_current_profile),
                          VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE);
    EXPECT_STREQ("Default", current->message.payload.response_get_current_profile.profile->name);

    vdsp_profile_t work{};
    snprintf(work.name, sizeof work.name, "Work");
    auto set = s->ask([&](vdsp_context_t* c, uint32_t id, vdsp_send_func f,
                          void* u) { return vdsp_request_set_current_profile(c, id, &work, f, u); },
                      VDSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE);
    EXPECT_EQ(RESULT_SUCCESS, result_of(set));
    current = s->ask(empty(vdsp_request_get_current_profile),
                     VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE);
    EXPECT_STREQ("Work", current->message.payload.response_get_current_profile.profile->name);
    list = s->ask(empty(vdsp_request_list_profiles), VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES);
    // Exactly one entry shows that "Work" was stored by being made current and that "Default"
    // still was not.
    ASSERT_EQ(1u, list->message.payload.response_list_profiles.count);
    EXPECT_STREQ("Work", list->message.payload.response_list_profiles.profiles[0].name);
}

TEST_F(DispatchE2E, UnknownOrUnhandledKindsDropTheClient) {
    start();
    struct Case {
        const char* name;
        Writer request;
        bool signalled;
    };
    const std::string too_long(256, 'x');
    // Only the unknown kind is told why before it is dropped; the other two get silence. Wearable
    // data is refused only through this dedicated request, as the last test starts the same stream
    // through the command stream request.
    const Case cases[] = {
        {"unknown kind",
         [](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             // Kind 55 has no request function here, so the message is assembled by hand with an
             // empty table as its body.
             return vdsp_write_message_with(
                 c, "test", id, 55,
                 [](flatbuffers::FlatBufferBuilder& b) {
                     return fb_table_end(b, fb_table_start(b));
                 },
                 f, u);
         },
         true},
        {"wearable start", empty(vdsp_request_wearable_start), false},
        {"device URL of 256 characters",
         [&](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
             // send() expects the writer to accept the long URL, so the refusal has to come from
             // the engine.
             return vdsp_request_initialize(c, id, too_long.c_str(), 0, f, u);
         },
         false},
    };
    for (const Case& c : cases) {
        // Each row costs its client, so each needs a new session.
        std::unique_ptr<Session> s = Session::open();
        ASSERT_NE(nullptr, s);
        const uint32_t id = s->send(c.request);
        if (c.signalled) {
            auto m = s->next();
            ASSERT_NE(nullptr, m) << c.name;
            EXPECT_EQ((uint32_t)VDSP_MESSAGE_TYPE_SIGNAL_INVALID_OPERATION, m->message.type)
                << c.name;
            // The signal repeats the id of the request that caused it, as an answer would.
            EXPECT_EQ(id, m->message.message_id);
            EXPECT_EQ(kInvalidOperationCode, m->message.payload.signal_invalid_operation.code);
        }
        // The engine forgot the client: nothing answers it any more, the connection stays.
        s->send(empty(vdsp_request_list_devices));
        EXPECT_EQ(nullptr, s->next(ZELVO_SESSION_COMMAND, kSilenceMs)) << c.name;
        // A null message alone could also mean a closed connection; the time-out proves that it is
        // still open.
        EXPECT_EQ(ZELVO_SESSION_ERROR_TIMED_OUT, s->last_error()) << c.name;
    }
    // Other clients are served as before.
    std::unique_ptr<Session> other = Session::open(false);
    ASSERT_NE(nullptr, other);
    other->ask(empty(vdsp_request_list_devices), VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES);
}

// Pairing: initialize links the command client with the subscription connection it names,
// and one client cannot name another's.
TEST_F(DispatchE2E, PairingThroughInitialize) {
    // At 200 Hz the 20 samples read below take about a tenth of a second.
    start(1, 200);
    std::unique_ptr<Session> a = Session::open();
    std::unique_ptr<Session> b = Session::open();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(RESULT_SUCCESS, a->initialize(kDevice, a->subscription_id()));
    EXPECT_EQ(RESULT_SUCCESS, result_of(a->ask(empty(vdsp_request_gaze_point_start),
                                               VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START)));

    // The refusal must cost only b. a is already streaming on the connection b names, so any
    // damage to its pairing would show as a gap or a missing sample in the loop below.
    EXPECT_EQ(RESULT_FAILED, b->initialize(kDevice, a->subscription_id()));
    // b's pair goes at the next loop pass; a's stream goes on, numbered without gaps.
    uint32_t last = 0;
    for (int i = 0; i < 20; ++i) {
        auto m = a->next(ZELVO_SESSION_SUBSCRIPTION);
        ASSERT_NE(nullptr, m);
        ASSERT_EQ((uint32_t)VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, m->message.type);
        // Zero means that no sample has been read yet, so the first id is taken as it comes and
        // only the steps after it are checked.
        if (last != 0) {
            EXPECT_EQ(last + 1, m->message.message_id);
        }
        last = m->message.message_id;
    }
    // At 200 Hz a wrongly linked b would see about 60 samples in these 300 ms.
    EXPECT_EQ(nullptr, b->next(ZELVO_SESSION_SUBSCRIPTION, 300))
        << "nothing reaches the refused client";

    // A subscription client id that names no connection fails the same way.
    std::unique_ptr<Session> c = Session::open();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(RESULT_FAILED, c->initialize(kDevice, 250));
}

// A client that stops reading its subscription connection is disconnected; another client
// streaming from the same device keeps receiving.
TEST_F(DispatchE2E, StalledSubscriberIsDisconnectedWhileAnotherKeepsStreaming) {
    // The high rate makes the unread connection fill up quickly.
    start(1, 1000);
    std::unique_ptr<Session> reader = Session::open();
    std::unique_ptr<Session> stalled = Session::open();
    ASSERT_NE(nullptr, reader);
    ASSERT_NE(nullptr, stalled);
    // Both clients stream from the same device before either is read, so the stalled one starts to
    // fall behind at once.
    for (Session* s : {reader.get(), stalled.get()}) {
        ASSERT_EQ(RESULT_SUCCESS, s->initialize(kDevice, s->subscription_id()));
        ASSERT_EQ(RESULT_SUCCESS, result_of(s->ask(empty(vdsp_request_gaze_point_start),
                                                   VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START)));
    }
    // Read until the stalled one is gone (its socket buffers fill within seconds at 1000 Hz).
    const size_t closed_at = [&] {
        // The lambda returns where the closing line stands in the engine's output, or npos on a
        // time-out or a missing sample. It returns a value, so it has to use EXPECT with an
        // explicit return instead of ASSERT.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint32_t last = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = reader->next(ZELVO_SESSION_SUBSCRIPTION, 5000);
            EXPECT_NE(nullptr, m) << "the reading client must keep receiving";
            if (m == nullptr) return std::string::npos;
            if (last != 0) {
                // The reader must not lose a single sample while the other client's backlog builds
                // up.
                EXPECT_EQ(last + 1, m->message.message_id);
            }
            last = m->message.message_id;
            const size_t at = engine_.output().find("Closing client");
            if (at != std::string::npos) return at;
        }
        return std::string::npos;
    }();
    ASSERT_NE(std::string::npos, closed_at) << engine_.output().substr(0, 4000);
    // 200 more samples, about 0.2 seconds at 1000 Hz, show that the disconnect itself did not
    // disturb the reader.
    for (int i = 0; i < 200; ++i) {
        ASSERT_NE(nullptr, reader->next(ZELVO_SESSION_SUBSCRIPTION, 5000))
            << "stream stopped after the disconnect";
    }
    // The stalled client's subscription connection ends once its buffered bytes are read.
    bool closed = false;
    // The bound only prevents an endless loop. The wait above lasts at most about 60 seconds, or
    // roughly 60000 samples at 1000 Hz, which fits in 100000 reads.
    for (int i = 0; i < 100000 && !closed; ++i) {
        closed = stalled->next(ZELVO_SESSION_SUBSCRIPTION, 5000) == nullptr;
    }
    EXPECT_TRUE(closed);
    // A time-out would end the loop too, so the error must confirm that the connection was really
    // closed.
    EXPECT_EQ(ZELVO_SESSION_ERROR_CLOSED, stalled->last_error());
}

// ---- the services host in process: every stream over the local endpoint ---------------------

namespace {

// Only the local head, logging nowhere.
class LocalOnlyHost {
public:
    bool start(const std::string& module_dir) {
        vd_services_host_create_info info;
        // Clearing the whole structure leaves every option that is not set below at zero, so the
        // local endpoint is the only one enabled here.
        memset(&info, 0, sizeof info);
        snprintf(info.platform_modules_path, sizeof info.platform_modules_path, "%s",
                 module_dir.c_str());
        info.log = &log_;
        info.local_ipc.enabled = 1;
        return host_.start(info);
    }

private:
    // The host receives a pointer to this member. It is declared before host_ and so destroyed
    // after it, which keeps the pointer valid for the host's whole life.
    vd_service_custom_log_t log_{[](void*, vd_service_log_level_t, const char*) {}, nullptr};
    zelvo_test::InProcessHost host_;
};

}  // namespace

TEST(DispatchLocalEndpoint, EveryStreamReachesItsSubscriberWithARunningCounter) {
    std::unique_ptr<zelvo_e2e::Stage> stage = zelvo_e2e::Stage::create("dispatch_in_process");
    ASSERT_NE(nullptr, stage);
    ASSERT_TRUE(stage->add_module_file(ZELVO_FAKE_MODULE_PATH));
    ASSERT_TRUE(stage->add_module_file(ZELVO_FAKE_SIGNATURE_PATH));
    setenv("ZELVO_FAKE_DEVICES", "1", 1);
    // The module generates no gaze samples by itself, so the subscription connection carries only
    // what this test provokes and every id can be predicted.
    setenv("ZELVO_FAKE_GAZE_HZ", "0", 1);
    unsetenv("ZELVO_FAKE_STREAMS");
    // Created after the variables are set, because the module is loaded into this very process. It
    // is destroyed after the sessions and before the stage.
    LocalOnlyHost host;
    ASSERT_TRUE(host.start(stage->module_dir()));
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so this must follow
    // host.start(). The pushes below then reach the instance the host uses and not a second copy
    // with its own state.
    void* fake =
        dlopen((stage->module_dir() + "/libplatmod_fake.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, fake) << dlerror();

    std::unique_ptr<Session> s = Session::open();
    ASSERT_NE(nullptr, s);
    // Any non-zero value will do; it makes the loop run at least once.
    uint32_t result = 7;
    for (int i = 0; i < 100 && result != 0; ++i) {
        // The device appears once the device manager's thread has run.
        std::unique_ptr<Session> probe = Session::open();
        // A refused initialize costs the client its connection pair, so throwaway sessions do the
        // polling and s stays usable. 100 tries with 20 ms between them allow about two seconds.
        ASSERT_NE(nullptr, probe);
        result = probe->initialize(kDevice, probe->subscription_id());
        if (result != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(RESULT_SUCCESS, s->initialize(kDevice, s->subscription_id()));
    EXPECT_EQ(RESULT_SUCCESS, result_of(s->ask(empty(vdsp_request_gaze_point_start),
                                               VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(s->ask(empty(vdsp_request_user_presence_start),
                                               VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START)));
    EXPECT_EQ(RESULT_SUCCESS, result_of(s->ask(empty(vdsp_request_headpose_start),
                                               VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START)));
    for (uint32_t type : {VDSP_STREAM_TYPE_WEARABLE, VDSP_STREAM_TYPE_ADVANCED_GAZE}) {
        EXPECT_EQ(RESULT_SUCCESS,
                  result_of(s->ask(
                      [=](vdsp_context_t* c, uint32_t id, vdsp_send_func f, void* u) {
                          return vdsp_request_command_stream_start(c, id, type, f, u);
                      },
                      VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM)));
    }
    // Started last. Nothing has been pushed yet, so the replay of the existing device is the first
    // message on the subscription connection.
    EXPECT_EQ(RESULT_SUCCESS,
              result_of(s->ask(empty(vdsp_request_device_list_changes_start),
                               VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START)));

    // One counter for the whole connection, whatever the kind of stream: the replay is 1, three
    // rounds of five samples take 2 to 16, and the readiness change is 17.
    uint32_t id = 0;
    auto expect_next = [&](uint32_t type, uint32_t member) {
        auto m = s->next(ZELVO_SESSION_SUBSCRIPTION);
        ASSERT_NE(nullptr, m) << "type " << type;
        EXPECT_EQ(type, m->message.type);
        if (type == VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM) {
            // Wearable and advanced gaze samples share one message type, so only the member tells
            // them apart.
            EXPECT_EQ(member, m->message.payload.subscription_stream.member);
        }
        EXPECT_EQ(++id, m->message.message_id);
    };
    expect_next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, 0);  // the replay of the device

    const char* url = kDevice.c_str();
    // Each push is read back before the next one, which fixes the order of the messages. Three
    // rounds show that the count carries on when the kinds repeat.
    for (int round = 0; round < 3; ++round) {
        const platmod_gaze_point_t g{1000 + round, 1, 0.5f, 0.25f};
        // The function is looked up by name in the loaded module, with its type taken from the
        // control header; 0 means that the push was accepted.
        ASSERT_EQ(0, reinterpret_cast<fake_module_push_gaze_point_fn>(
                         dlsym(fake, "fake_module_push_gaze_point"))(url, &g));
        expect_next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, 0);
        ASSERT_EQ(0, reinterpret_cast<fake_module_push_user_presence_fn>(
                         dlsym(fake, "fake_module_push_user_presence"))(url, 1, 2000 + round));
        expect_next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE, 0);
        platmod_head_pose_t h{};
        h.timestamp_us = 3000 + round;
        ASSERT_EQ(0, reinterpret_cast<fake_module_push_head_pose_fn>(
                         dlsym(fake, "fake_module_push_head_pose"))(url, &h));
        expect_next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE, 0);
        platmod_wearable_t w{};
        w.timestamp_us = 4000 + round;
        ASSERT_EQ(0, reinterpret_cast<fake_module_push_wearable_fn>(
                         dlsym(fake, "fake_module_push_wearable"))(url, &w));
        expect_next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM, VDSP_STREAM_TYPE_WEARABLE);
        platmod_advanced_gaze_t a{};
        a.timestamp_us = 5000 + round;
        ASSERT_EQ(0, reinterpret_cast<fake_module_push_advanced_gaze_fn>(
                         dlsym(fake, "fake_module_push_advanced_gaze"))(url, &a));
        expect_next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM, VDSP_STREAM_TYPE_ADVANCED_GAZE);
    }
    // The device was listed with readiness 5, so 4 is a real change and must produce a list change
    // message.
    ASSERT_EQ(0, reinterpret_cast<fake_module_set_readiness_fn>(
                     dlsym(fake, "fake_module_set_readiness"))(url, 4));
    expect_next(VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, 0);
    // Gives back only the reference taken by dlopen above; the host still has the module loaded
    // until it is destroyed.
    dlclose(fake);
}

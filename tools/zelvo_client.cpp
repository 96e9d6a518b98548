// zelvo_client: a small command-line client of the engine's local endpoint. It lists
// devices, follows device-list changes, streams samples of a device and asks the simple
// questions of the protocol, printing one line per message it receives.
//
// Exit codes: 0 success; 1 usage (the command line is checked before anything is dialled);
// 2 could not connect; 3 a request got no answer or a result other than success; 4 fewer
// stream messages than --count arrived in time. Every failure is explained on standard error.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "zelvo_client_session.h"

namespace {

// The parsed command line. The value -1 in count and seconds means "not given", which
// follow_subscription needs to tell apart from an explicit 0 when it picks its defaults.
struct options_t {
    std::string endpoint = ZELVO_CLIENT_DEFAULT_ENDPOINT;
    std::string device;
    // Kept apart from the text, so that an empty --device value still counts as given and
    // suppresses the search for the first listed device.
    bool have_device = false;
    long count = -1;
    double seconds = -1;
    long timeout_ms = 3000;
    std::string command;
    std::string argument;
};

void usage(FILE* out) {
    fprintf(out,
            "usage: zelvo_client [options] <command> [argument]\n"
            "commands:\n"
            "  list                    list the devices\n"
            "  follow                  print device-list changes\n"
            "  stream <kind>           print samples; kind: gaze, presence, headpose, wearable, "
            "advanced\n"
            "  init                    initialize and print the capability flags\n"
            "  display-info            print the display information of the device\n"
            "  profiles                list the calibration profiles\n"
            "  current-profile         print the current profile\n"
            "options:\n"
            "  --endpoint URL          engine endpoint (default %s)\n"
            "  --device URL            device to work with (default: the first listed device)\n"
            "  --count N               stop after N stream messages\n"
            "  --seconds S             stop after S seconds (default 5, or 30 with --count)\n"
            "  --timeout-ms N          how long to wait for an answer (default 3000)\n"
            "exit codes:\n"
            "  0 success, 1 usage, 2 could not connect to the engine, 3 a request got no answer\n"
            "  or a result other than success, 4 fewer stream messages than --count in time\n",
            ZELVO_CLIENT_DEFAULT_ENDPOINT);
}

// Walks the words once. Whatever is not a known option fills the command and then the argument,
// and one word more is refused. A misspelt option therefore lands in one of those two places and
// is turned down later by check_command_line.
bool parse_options(int argc, char** argv, options_t* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the word after an option. It advances the loop's own i, so the value is not read
        // again as a command: in "--count 5 list" i moves from "--count" to "5" and the next pass
        // sees "list". It fails when the option is the last word.
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--endpoint") {
            if (!value(&v)) return false;
            o->endpoint = v;
        } else if (a == "--device") {
            if (!value(&v)) return false;
            o->device = v;
            o->have_device = true;
        } else if (a == "--count") {
            if (!value(&v)) return false;
            char* end = nullptr;
            o->count = strtol(v, &end, 10);
            // The end pointer catches both bad forms: for an empty value it equals v, and for
            // "12x" it stops at the x. Zero is accepted and makes the follow loop end at once with
            // success.
            if (end == v || *end != '\0' || o->count < 0) return false;
        } else if (a == "--seconds") {
            if (!value(&v)) return false;
            char* end = nullptr;
            o->seconds = strtod(v, &end);
            // Written as a negated comparison so that NaN, which strtod accepts, is refused too.
            // The upper limit is one day, which keeps the later conversion to milliseconds at
            // 86400000 or less.
            if (end == v || *end != '\0' || !(o->seconds >= 0) || o->seconds > 86400.0)
                return false;
        } else if (a == "--timeout-ms") {
            if (!value(&v)) return false;
            char* end = nullptr;
            o->timeout_ms = strtol(v, &end, 10);
            // The limit is one hour. The session multiplies this by 1000 into an unsigned long,
            // and 3600000000 still fits when that type has 32 bits.
            if (end == v || *end != '\0' || o->timeout_ms <= 0 || o->timeout_ms > 3600000)
                return false;
        } else if (a == "-h" || a == "--help") {
            // Help ends the program here with code 0, whatever words follow it.
            usage(stdout);
            exit(0);
        } else if (o->command.empty()) {
            o->command = a;
        } else if (o->argument.empty()) {
            o->argument = a;
        } else {
            return false;
        }
    }
    return !o->command.empty();
}

// Milliseconds from the monotonic clock, so a change of the wall clock can't stretch or cut a
// deadline. For example 2 s and 500000000 ns give 2500.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Text beyond the buffer is cut by the formatter. The flush makes each message visible at once
// when the output goes to a pipe or a file, where stdio would otherwise hold it back.
void print_message(const vdsp_message_t* m) {
    char line[16384];
    zelvo_message_format(m, line, sizeof line);
    printf("%s\n", line);
    fflush(stdout);
}

// Owns the session and the one message record that all reads share. Each read overwrites that
// record, so an answer must be used before the next request or subscription read.
struct client_t {
    zelvo_session_t* session = nullptr;
    uint32_t next_id = 1;
    std::unique_ptr<zelvo_message_t> message{new zelvo_message_t()};
    long timeout_ms = 3000;

    // Closes the session on every return path of run; a failed open leaves null here, which
    // zelvo_session_close accepts.
    ~client_t() { zelvo_session_close(session); }

    // Waits for the answer to the request just written (subscription messages are not
    // read here).
    bool answer(uint32_t id, uint32_t type) {
        // The request functions hand their bytes to a callback that returns nothing, so a failed
        // send is found here. Without this test the client would wait the full timeout for an
        // answer to a request that did not leave.
        if (zelvo_session_last_send_error(session) != ZELVO_SESSION_OK) {
            fprintf(stderr, "zelvo_client: request not sent\n");
            return false;
        }
        // Fixed once for the whole wait, so unrelated messages can't extend it. Once it has
        // passed, a wait of 0 is handed on, which still takes a frame already queued and otherwise
        // reports the timeout.
        const int64_t deadline = now_ms() + timeout_ms;
        for (;;) {
            const int64_t left = deadline - now_ms();
            const zelvo_session_error_t e = zelvo_session_next(session, ZELVO_SESSION_COMMAND,
                                                               left > 0 ? left : 0, message.get());
            if (e != ZELVO_SESSION_OK) {
                fprintf(stderr, "zelvo_client: no answer: %s\n", zelvo_session_error_name(e));
                return false;
            }
            // A refusal has its own message type and would not match the awaited one, so it is
            // tested first to end the wait early.
            if (message->message.type == VDSP_MESSAGE_TYPE_SIGNAL_INVALID_OPERATION) {
                print_message(&message->message);
                fprintf(stderr, "zelvo_client: the engine refused the request (code %u)\n",
                        message->message.payload.signal_invalid_operation.code);
                return false;
            }
            // Both the type and the id have to match. Anything else on the command connection is
            // dropped and the wait goes on with the time left.
            if (message->message.type == type && message->message.message_id == id) {
                return true;
            }
        }
    }
};

// The result field of an answer (every answer kind the client waits for carries one first).
uint32_t answer_result(const vdsp_message_t* m) {
    return m->payload.result.result;
}

// True for success; otherwise says on standard error what the engine answered.
bool succeeded(const char* request, uint32_t result) {
    if (result == 0) return true;
    fprintf(stderr, "zelvo_client: %s answered %s (%u)\n", request, zelvo_result_name(result),
            result);
    return false;
}

// Requests and samples use two connections, so the request carries the id the server gave the
// subscription connection. If that id could not be obtained it is -1, sent as 4294967295. The
// answer is printed even when its result is a failure.
bool initialize(client_t* c, const std::string& url) {
    const uint32_t id = c->next_id++;
    vdsp_request_initialize(zelvo_session_writer(c->session), id, url.c_str(),
                            (uint32_t)zelvo_session_subscription_client_id(c->session),
                            zelvo_session_send_func, c->session);
    if (!c->answer(id, VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE)) {
        return false;
    }
    print_message(&c->message->message);
    return succeeded("initialize", c->message->message.payload.response_initialize.result);
}

// Serves the list command, which prints, and resolve_device, which wants the first URL. The URL is
// left untouched when the list is empty, so the caller has to test for that as well as for false.
bool list_devices(client_t* c, bool print, std::string* first_url) {
    const uint32_t id = c->next_id++;
    vdsp_request_list_devices(zelvo_session_writer(c->session), id, zelvo_session_send_func,
                              c->session);
    if (!c->answer(id, VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES)) {
        return false;
    }
    // Refers into the shared message record and is valid until the next read.
    const vdsp_device_list_response_record_t& l = c->message->message.payload.response_list_devices;
    if (print) {
        print_message(&c->message->message);
    }
    if (first_url != nullptr && l.count > 0) {
        *first_url =
            std::string(l.devices[0].url, strnlen(l.devices[0].url, sizeof l.devices[0].url));
    }
    return succeeded("list devices", l.result);
}

// Prints subscription messages until the count or the time runs out.
int follow_subscription(client_t* c, const options_t& o, uint32_t wanted_type,
                        uint32_t wanted_member) {
    // An explicit --seconds wins, even 0. Otherwise a run with --count gets 30 seconds to collect
    // its messages and a run without gets 5.
    const double seconds = o.seconds >= 0 ? o.seconds : (o.count >= 0 ? 30.0 : 5.0);
    const int64_t deadline = now_ms() + (int64_t)(seconds * 1000.0);
    long received = 0;
    while (o.count < 0 || received < o.count) {
        const int64_t left = deadline - now_ms();
        // Tested before each read, so --seconds 0 reads nothing; together with --count 3 that
        // gives exit code 4.
        if (left <= 0) {
            break;
        }
        const zelvo_session_error_t e =
            zelvo_session_next(c->session, ZELVO_SESSION_SUBSCRIPTION, left, c->message.get());
        // Running out of time is a normal end and is judged by the count below. Any other error
        // means the connection can't go on and gives code 3.
        if (e == ZELVO_SESSION_ERROR_TIMED_OUT) {
            break;
        }
        if (e != ZELVO_SESSION_OK) {
            fprintf(stderr, "zelvo_client: subscription: %s\n", zelvo_session_error_name(e));
            return 3;
        }
        const vdsp_message_t& m = c->message->message;
        print_message(&m);
        // Every message is printed but only the wanted kind counts towards --count. The member is
        // compared for the generic stream type alone, since the payload of other types has no such
        // field to read.
        if (m.type == wanted_type && (wanted_type != VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM ||
                                      m.payload.subscription_stream.member == wanted_member)) {
            ++received;
        }
    }
    return (o.count >= 0 && received < o.count) ? 4 : 0;
}

// One row per stream name, pairing the requests with the answer types to wait for and the sample
// type to count. When stream_type is not 0, the two function pointers are null and must not be
// called.
struct stream_kind_t {
    const char* name;
    // Dedicated start/stop requests, or the command-stream request with a stream type.
    vdsp_error_t (*start)(vdsp_context_t*, uint32_t, vdsp_send_func, void*);
    vdsp_error_t (*stop)(vdsp_context_t*, uint32_t, vdsp_send_func, void*);
    uint32_t start_answer;
    uint32_t stop_answer;
    uint32_t stream_type;  // command stream when not 0
    uint32_t sample_type;
};

// Both the command line check and run look names up here, so a new stream needs a row here and a
// mention in the usage and error texts.
const stream_kind_t kStreams[] = {
    {"gaze", vdsp_request_gaze_point_start, vdsp_request_gaze_point_stop,
     VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START, VDSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP, 0,
     VDSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT},
    {"presence", vdsp_request_user_presence_start, vdsp_request_user_presence_stop,
     VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START, VDSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP,
     0, VDSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE},
    {"headpose", vdsp_request_headpose_start, vdsp_request_headpose_stop,
     VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START, VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP, 0,
     VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE},
    {"wearable", nullptr, nullptr, VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM,
     VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM, VDSP_STREAM_TYPE_WEARABLE,
     VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM},
    {"advanced", nullptr, nullptr, VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM,
     VDSP_MESSAGE_TYPE_RESPONSE_COMMAND_STREAM, VDSP_STREAM_TYPE_ADVANCED_GAZE,
     VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM},
};

// Starts or stops a stream and waits for the matching answer. Testing stream_type first is what
// keeps the null function pointers of "wearable" and "advanced" from being called.
bool stream_request(client_t* c, const stream_kind_t& k, bool start) {
    const uint32_t id = c->next_id++;
    vdsp_context_t* w = zelvo_session_writer(c->session);
    if (k.stream_type != 0) {
        if (start) {
            vdsp_request_command_stream_start(w, id, k.stream_type, zelvo_session_send_func,
                                              c->session);
        } else {
            vdsp_request_command_stream_stop(w, id, k.stream_type, zelvo_session_send_func,
                                             c->session);
        }
    } else {
        (start ? k.start : k.stop)(w, id, zelvo_session_send_func, c->session);
    }
    if (!c->answer(id, start ? k.start_answer : k.stop_answer)) {
        return false;
    }
    print_message(&c->message->message);
    return succeeded(start ? "stream start" : "stream stop", answer_result(&c->message->message));
}

// Yields the --device value without asking the engine, or else the first URL in the device list. A
// successful list without devices leaves the URL empty and is treated as a failure.
bool resolve_device(client_t* c, const options_t& o, std::string* url) {
    if (o.have_device) {
        *url = o.device;
        return true;
    }
    if (!list_devices(c, false, url) || url->empty()) {
        fprintf(stderr, "zelvo_client: no device found\n");
        return false;
    }
    return true;
}

// Carries out one checked command and returns the exit code. The order is connect, find a device
// where one is needed, initialize, then the request itself; the list command needs just the first
// step.
int run(const options_t& o) {
    client_t c;
    c.timeout_ms = o.timeout_ms;
    // Listing reads nothing but command answers, so the second connection is not opened for it.
    const bool needs_subscription = o.command != "list";
    const zelvo_session_error_t opened = zelvo_session_open(
        &c.session, o.endpoint.c_str(), needs_subscription ? 1 : 0, o.timeout_ms);
    if (opened != ZELVO_SESSION_OK) {
        fprintf(stderr, "zelvo_client: could not connect to %s: %s (is zelvo_engine running?)\n",
                o.endpoint.c_str(), zelvo_session_error_name(opened));
        return 2;
    }

    if (o.command == "list") {
        return list_devices(&c, true, nullptr) ? 0 : 3;
    }
    if (o.command == "follow") {
        // Device-list changes concern no single device, so the URL stays empty unless one was
        // named.
        if (!initialize(&c, o.have_device ? o.device : std::string())) {
            return 3;
        }
        const uint32_t id = c.next_id++;
        vdsp_request_device_list_changes_start(zelvo_session_writer(c.session), id,
                                               zelvo_session_send_func, c.session);
        if (!c.answer(id, VDSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START)) {
            return 3;
        }
        print_message(&c.message->message);
        if (!succeeded("device list changes start", answer_result(&c.message->message))) {
            return 3;
        }
        return follow_subscription(&c, o, VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, 0);
    }
    if (o.command == "stream") {
        const stream_kind_t* kind = nullptr;
        for (const stream_kind_t& k : kStreams) {
            if (o.argument == k.name) {
                kind = &k;
            }
        }
        if (kind == nullptr) {
            usage(stderr);
            return 1;
        }
        std::string url;
        // The order matters, because initialize needs the URL and the stream is started after it.
        // The chain stops at the first failure, which has already written its reason.
        if (!resolve_device(&c, o, &url) || !initialize(&c, url) ||
            !stream_request(&c, *kind, true)) {
            return 3;
        }
        const int result = follow_subscription(&c, o, kind->sample_type, kind->stream_type);
        // Samples still in flight are not read any more; the stop answer is.
        stream_request(&c, *kind, false);
        // The exit code comes from the samples; a failed stop is reported on standard error but
        // does not change it.
        return result;
    }
    if (o.command == "init" || o.command == "display-info" || o.command == "profiles" ||
        o.command == "current-profile") {
        std::string url;
        // The two profile commands initialize with an empty URL and work without a listed device.
        if (o.command != "profiles" && o.command != "current-profile") {
            if (!resolve_device(&c, o, &url)) {
                return 3;
            }
        }
        if (!initialize(&c, url)) {
            return 3;
        }
        if (o.command == "init") {
            return 0;
        }
        const uint32_t id = c.next_id++;
        vdsp_context_t* w = zelvo_session_writer(c.session);
        // Set together with the request sent below, so that the wait that follows expects the
        // right type.
        uint32_t answer = 0;
        if (o.command == "display-info") {
            vdsp_request_get_display_info(w, id, zelvo_session_send_func, c.session);
            answer = VDSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO;
        } else if (o.command == "profiles") {
            vdsp_request_list_profiles(w, id, zelvo_session_send_func, c.session);
            answer = VDSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES;
        } else {
            vdsp_request_get_current_profile(w, id, zelvo_session_send_func, c.session);
            answer = VDSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE;
        }
        if (!c.answer(id, answer)) {
            return 3;
        }
        print_message(&c.message->message);
        return succeeded(o.command.c_str(), answer_result(&c.message->message)) ? 0 : 3;
    }
    usage(stderr);
    return 1;
}

// Has to agree with the branches of run: a name missing here is refused before connecting, and one
// known here but not there falls through to the usage text.
const char* const kCommands[] = {"list",     "follow",       "stream",         "init",
                                 "profiles", "display-info", "current-profile"};

// The command line as a whole, before anything is dialled: a known command, a stream kind
// only for "stream", an endpoint this client can reach.
bool check_command_line(const options_t& o) {
    bool known = false;
    for (const char* c : kCommands) known = known || o.command == c;
    if (!known) {
        fprintf(stderr, "zelvo_client: unknown command '%s'\n", o.command.c_str());
        return false;
    }
    if (o.command == "stream") {
        bool kind = false;
        for (const stream_kind_t& k : kStreams) kind = kind || o.argument == k.name;
        if (!kind) {
            fprintf(stderr,
                    "zelvo_client: stream needs a kind: gaze, presence, headpose, "
                    "wearable or advanced\n");
            return false;
        }
    } else if (!o.argument.empty()) {
        fprintf(stderr, "zelvo_client: %s takes no argument ('%s')\n", o.command.c_str(),
                o.argument.c_str());
        return false;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (o.endpoint.rfind("wss://", 0) == 0 || o.endpoint.rfind("ws://", 0) == 0) {
        fprintf(stderr,
                "zelvo_client: %s: web-socket endpoints are not served by this client; use the "
                "engine's local endpoint (%s)\n",
                o.endpoint.c_str(), ZELVO_CLIENT_DEFAULT_ENDPOINT);
        return false;
    }
    // The prefix is 13 characters long, so a size of exactly 13 means that no name follows it.
    if (o.endpoint.rfind("zelvo-vdsp://", 0) != 0 || o.endpoint.size() == 13) {
        fprintf(stderr, "zelvo_client: %s: an endpoint is \"zelvo-vdsp://\" and a name\n",
                o.endpoint.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    options_t o;
    if (!parse_options(argc, argv, &o)) {
        usage(stderr);
        return 1;
    }
    // Both checks come before run, so a bad command line gives code 1 whether or not an engine is
    // running.
    if (!check_command_line(o)) return 1;
    return run(o);
}

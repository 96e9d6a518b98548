// zelvo_client: a small command-line client of the engine's local endpoint. It lists
// devices, follows device-list changes, streams samples of a device and asks the simple
// questions of the protocol, printing one line per message it receives.
//
// Exit codes: 0 success; 1 usage (the command line is checked before anything is dialled);
// 2 could not connect (within --wait); 3 a request got no answer or a result other than
// success; 4 fewer stream messages than --count arrived in time. Every failure is explained
// on standard error.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "zelvo_client_session.h"

namespace {

// Holds the parsed command line. Negative count and seconds mean that the option was not given;
// follow_subscription turns them into no message limit and a default time limit.
struct options_t {
    std::string endpoint = ZELVO_CLIENT_DEFAULT_ENDPOINT;
    std::string device;
    // Kept apart from the text of device, because the choice between a given device and the first
    // listed one rests on this flag and not on whether the URL is empty.
    bool have_device = false;
    long count = -1;
    double seconds = -1;
    long timeout_ms = 3000;
    double wait_seconds = 0;
    std::string command;
    std::string argument;
};

// The text is a printf format with one %s, for the default endpoint, so a literal percent sign
// added to it must be doubled. Help goes to standard output; the error paths pass standard error.
void usage(FILE* out) {
    fprintf(
        out,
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
        "  --wait S                keep trying to connect for up to S seconds while the\n"
        "                          engine starts (default 0: try once)\n"
        "output, one line per message:\n"
        "  timestamp=              microseconds; samples of the kv5 module and device-list\n"
        "                          changes on the engine's monotonic clock (CLOCK_MONOTONIC),\n"
        "                          samples of the ruk module as its device service stamps them\n"
        "  gaze_point x= y=        the gaze point on the display area, passed on as the\n"
        "                          device gives it (the simulated kv5 tracker's patterns\n"
        "                          lie within 0..1); valid=1 valid, anything else not\n"
        "  head_pose position=     millimetres from the tracker: x across the display (the\n"
        "                          camera's offset from the tracker's centre included), y up\n"
        "                          and down, z the distance from the display; rotation=\n"
        "                          radians about x (pitch), y (yaw) and z (roll);\n"
        "                          position_valid, rotation_valid: 1 valid, 0 not\n"
        "  user_presence status=   0 unknown, 1 present, 2 away\n"
        "  readiness=              2 display_area_not_set, 3 not_calibrated, 4 calibrating,\n"
        "                          5 calibrated, 6 paused, 7 failed (0, 1: unknown)\n"
        "  initialize flags=       14 capability flags, 1 = set; set= names them: 1 head_pose,\n"
        "                          2 display_info, 3 gaze_point, 5 device, 7 profiles,\n"
        "                          10 firmware_upgrade_setting, 11 user_presence,\n"
        "                          13 statistics; 8 and 9 are set without a device\n"
        "  display_info a= b=      the display's two values: a its height in millimetres\n"
        "                          (from its EDID), b 0\n"
        "  result=                 0 success, 2 not supported, 3 client not found,\n"
        "                          4 already subscribed, 5 not subscribed, 7 failed\n"
        "exit codes:\n"
        "  0 success, 1 usage, 2 could not connect to the engine, 3 a request got no answer\n"
        "  or a result other than success, 4 fewer stream messages than --count in time\n",
        ZELVO_CLIENT_DEFAULT_ENDPOINT);
}

// Says on standard error which option is wrong and why.
bool bad_value(const std::string& option, const char* wanted, const char* value) {
    // A null value means the option was the last word on the command line; otherwise the rejected
    // text is quoted back.
    if (value == nullptr) {
        fprintf(stderr, "zelvo_client: %s needs a value: %s\n", option.c_str(), wanted);
    } else {
        fprintf(stderr, "zelvo_client: %s needs %s, not '%s'\n", option.c_str(), wanted, value);
    }
    // The constant false lets parse_options report and fail in one return statement.
    return false;
}

// Accepts a decimal number only when it takes up the whole string and lies within low and high,
// both included: "12" passes, "12x" and "" do not. On failure *out keeps its old value, so the
// defaults in options_t survive.
bool whole_number(const char* v, long low, long high, long* out) {
    char* end = nullptr;
    // strtol reports overflow through errno but never clears it. Without this reset an old error
    // would reject a good number; without the errno test an overflowing --count would pass as
    // LONG_MAX, which is within its range.
    errno = 0;
    const long n = strtol(v, &end, 10);
    if (end == v || *end != '\0' || errno != 0 || n < low || n > high) return false;
    *out = n;
    return true;
}

// Like whole_number, but for fractions such as "0.5". The limit of one day also keeps the later
// conversion to milliseconds far inside int64_t.
bool seconds_value(const char* v, double* out) {
    char* end = nullptr;
    const double d = strtod(v, &end);
    // Written as !(d >= 0) and not d < 0 because strtod also accepts "nan", for which every
    // ordered comparison is false. "inf" falls to the upper limit.
    if (end == v || *end != '\0' || !(d >= 0) || d > 86400.0) return false;
    *out = d;
    return true;
}

// False with a reason already said (a bad option value), or with `*show_usage` set when the
// whole usage is the answer.
bool parse_options(int argc, char** argv, options_t* o, bool* show_usage) {
    *show_usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = nullptr;
        const bool takes_value = a == "--endpoint" || a == "--device" || a == "--count" ||
                                 a == "--seconds" || a == "--timeout-ms" || a == "--wait";
        // The next word is taken whatever it looks like: in "--count --wait 5" the value of
        // --count is "--wait", which is then reported as a bad number. With no word left v stays
        // null.
        if (takes_value && i + 1 < argc) v = argv[++i];
        if (a == "--endpoint") {
            if (v == nullptr) return bad_value(a, "an endpoint URL", v);
            o->endpoint = v;
        } else if (a == "--device") {
            if (v == nullptr) return bad_value(a, "a device URL", v);
            o->device = v;
            o->have_device = true;
        } else if (a == "--count") {
            if (v == nullptr || !whole_number(v, 0, LONG_MAX, &o->count))
                return bad_value(a, "a whole number of 0 or more", v);
        } else if (a == "--seconds") {
            if (v == nullptr || !seconds_value(v, &o->seconds))
                return bad_value(a, "a number of seconds from 0 to 86400", v);
        } else if (a == "--wait") {
            if (v == nullptr || !seconds_value(v, &o->wait_seconds))
                return bad_value(a, "a number of seconds from 0 to 86400", v);
        } else if (a == "--timeout-ms") {
            if (v == nullptr || !whole_number(v, 1, 3600000, &o->timeout_ms))
                return bad_value(a, "a whole number of milliseconds from 1 to 3600000", v);
        } else if (a == "-h" || a == "--help") {
            // Help ends the program at once, so it needs no command, but a wrong option placed
            // before it is still reported first.
            usage(stdout);
            exit(0);
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is one character long, so it does not come here and counts as a
            // positional word.
            fprintf(stderr, "zelvo_client: unknown option '%s'\n", a.c_str());
            return false;
        } else if (o->command.empty()) {
            // Positional words fill the command first and the argument second; options may stand
            // before, between or after them.
            o->command = a;
        } else if (o->argument.empty()) {
            o->argument = a;
        } else {
            fprintf(stderr, "zelvo_client: too many arguments ('%s')\n", a.c_str());
            return false;
        }
    }
    // Reached only when no option was at fault, so the usage is never printed on top of a more
    // exact message.
    if (o->command.empty()) *show_usage = true;
    return !o->command.empty();
}

// Time base of every deadline here. The monotonic clock keeps a change of the system's date from
// stretching or cutting a wait. Fractions of a millisecond are dropped: 2 s and 1,999,999 ns give
// 2001.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void print_message(const vdsp_message_t* m) {
    char line[16384];
    zelvo_message_format(m, line, sizeof line);
    printf("%s\n", line);
    // Standard output is fully buffered when it goes to a pipe or file; the flush lets a program
    // reading the output see each sample as it arrives.
    fflush(stdout);
}

// State shared by all requests of one run: the session, the id counter and one message buffer.
// Each read reuses that buffer, so whatever is needed from an answer must be used or copied before
// the next request or subscription read.
struct client_t {
    zelvo_session_t* session = nullptr;
    // Each request takes the next number and answer() compares it, so a late answer to an earlier
    // request is not mistaken for the current one.
    uint32_t next_id = 1;
    std::unique_ptr<zelvo_message_t> message{new zelvo_message_t()};
    long timeout_ms = 3000;

    // Closes the session on whichever path run() returns.
    ~client_t() { zelvo_session_close(session); }

    // Waits for the answer to the request just written (subscription messages are not
    // read here).
    bool answer(uint32_t id, uint32_t type) {
        // The callers ignore what the vdsp_request_ functions return, so this is where a failed
        // send is noticed, before time is spent waiting for an answer that cannot come.
        if (zelvo_session_last_send_error(session) != ZELVO_SESSION_OK) {
            fprintf(stderr, "zelvo_client: request not sent\n");
            return false;
        }
        // The deadline is set once for the whole wait, so messages that are skipped do not extend
        // it: with 3000 ms, an unrelated message after 1000 ms leaves 2000 ms for the rest.
        const int64_t deadline = now_ms() + timeout_ms;
        for (;;) {
            const int64_t left = deadline - now_ms();
            const zelvo_session_error_t e = zelvo_session_next(session, ZELVO_SESSION_COMMAND,
                                                               left > 0 ? left : 0, message.get());
            if (e != ZELVO_SESSION_OK) {
                fprintf(stderr, "zelvo_client: no answer: %s\n", zelvo_session_error_name(e));
                return false;
            }
            // A refusal ends the wait whatever its message id is, and is printed as a message as
            // well as explained. It stays in the buffer, so a caller that looks there after a
            // failure must check the type first.
            if (message->message.type == VDSP_MESSAGE_TYPE_SIGNAL_INVALID_OPERATION) {
                print_message(&message->message);
                fprintf(stderr, "zelvo_client: the engine refused the request (code %u)\n",
                        message->message.payload.signal_invalid_operation.code);
                return false;
            }
            // Both type and id must match. Other messages on the command channel are dropped and
            // the loop reads on.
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

// Sends the initialize request that the commands other than "list" begin with, and prints the
// answer. The URL may be empty, as "follow" without --device uses it.
bool initialize(client_t* c, const std::string& url) {
    const uint32_t id = c->next_id++;
    // The subscription client id travels with the request, which ties this command connection to
    // the session's subscription side.
    vdsp_request_initialize(zelvo_session_writer(c->session), id, url.c_str(),
                            (uint32_t)zelvo_session_subscription_client_id(c->session),
                            zelvo_session_send_func, c->session);
    if (!c->answer(id, VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE)) {
        return false;
    }
    print_message(&c->message->message);
    // On a failing result the answer is still in c->message, where initialize_device and
    // explain_unknown_device look for it.
    return succeeded("initialize", c->message->message.payload.response_initialize.result);
}

// Serves both the "list" command, which prints, and resolve_device, which only wants the first
// URL.
bool list_devices(client_t* c, bool print, std::string* first_url) {
    const uint32_t id = c->next_id++;
    vdsp_request_list_devices(zelvo_session_writer(c->session), id, zelvo_session_send_func,
                              c->session);
    if (!c->answer(id, VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES)) {
        return false;
    }
    const vdsp_device_list_response_record_t& l = c->message->message.payload.response_list_devices;
    if (print) {
        print_message(&c->message->message);
    }
    // With an empty list *first_url is left as it was, so the caller should pass an empty string
    // to recognize that case. strnlen stops at the field's size should the URL fill it without a
    // terminator.
    if (first_url != nullptr && l.count > 0) {
        *first_url =
            std::string(l.devices[0].url, strnlen(l.devices[0].url, sizeof l.devices[0].url));
    }
    return succeeded("list devices", l.result);
}

// Prints subscription messages until the count or the time runs out; says why when fewer
// than --count arrived.
int follow_subscription(client_t* c, const options_t& o, const char* what, uint32_t wanted_type,
                        uint32_t wanted_member) {
    // An explicit --seconds wins, even 0; otherwise the limit is 30 s with --count and 5 s
    // without. "--count 10" thus waits up to 30 s, "--count 10 --seconds 2" only 2 s.
    const double seconds = o.seconds >= 0 ? o.seconds : (o.count >= 0 ? 30.0 : 5.0);
    const int64_t deadline = now_ms() + (int64_t)(seconds * 1000.0);
    long received = 0;
    // A negative count leaves time as the only limit. A count of 0 skips the loop, and the
    // function returns 0 without reading anything.
    while (o.count < 0 || received < o.count) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            break;
        }
        const zelvo_session_error_t e =
            zelvo_session_next(c->session, ZELVO_SESSION_SUBSCRIPTION, left, c->message.get());
        // Running out of time is the normal end without --count, so it is no error here; the check
        // after the loop decides what it means.
        if (e == ZELVO_SESSION_ERROR_TIMED_OUT) {
            break;
        }
        // Any other session error gives exit code 3 even when some messages were already printed.
        if (e != ZELVO_SESSION_OK) {
            fprintf(stderr, "zelvo_client: subscription: %s (after %ld %s messages)\n",
                    zelvo_session_error_name(e), received, what);
            return 3;
        }
        const vdsp_message_t& m = c->message->message;
        print_message(&m);
        // Every message read is printed, but only the wanted kind counts towards --count. The two
        // command streams share one message type, so for them the member must match as well; for
        // other types wanted_member is not looked at.
        if (m.type == wanted_type && (wanted_type != VDSP_MESSAGE_TYPE_SUBSCRIPTION_STREAM ||
                                      m.payload.subscription_stream.member == wanted_member)) {
            ++received;
        }
    }
    // Without --count any number of messages, even none, is success. With "--count 10" and 7
    // messages in time the result is 4. The hint "(--seconds)" is added only when the user set the
    // limit.
    if (o.count >= 0 && received < o.count) {
        fprintf(stderr, "zelvo_client: only %ld of %ld %s messages arrived within %g seconds%s\n",
                received, o.count, what, seconds, o.seconds < 0 ? "" : " (--seconds)");
        return 4;
    }
    return 0;
}

// One kind of the "stream" command. A row either has its own start and stop functions and a
// stream_type of 0, or null functions and a stream_type for the shared command-stream request.
struct stream_kind_t {
    const char* name;
    // Dedicated start/stop requests, or the command-stream request with a stream type.
    vdsp_error_t (*start)(vdsp_context_t*, uint32_t, vdsp_send_func, void*);
    vdsp_error_t (*stop)(vdsp_context_t*, uint32_t, vdsp_send_func, void*);
    uint32_t start_answer;
    uint32_t stop_answer;
    // Does double duty: stream_request uses it to choose the form of request, and
    // follow_subscription gets it as the member to count.
    uint32_t stream_type;  // command stream when not 0
    uint32_t sample_type;
};

// Both check_command_line and run search this table, so a new row is accepted by both. The kinds
// named in the usage text and in the "stream needs a kind" message are typed by hand and must be
// extended too.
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

// Starts or stops one stream and waits for the matching answer, which is printed even when its
// result is a failure.
bool stream_request(client_t* c, const stream_kind_t& k, bool start) {
    const uint32_t id = c->next_id++;
    vdsp_context_t* w = zelvo_session_writer(c->session);
    // This test must come before any use of k.start or k.stop, which are null in the
    // command-stream rows.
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
    // For the command streams start_answer and stop_answer are the same type, so only the message
    // id tells a stop answer from a start answer.
    if (!c->answer(id, start ? k.start_answer : k.stop_answer)) {
        return false;
    }
    print_message(&c->message->message);
    return succeeded(start ? "stream start" : "stream stop", answer_result(&c->message->message));
}

// After an initialize with --device failed: the engine knows no such device (7) or refused
// it otherwise. Names the devices the engine does know.
void explain_unknown_device(client_t* c, const std::string& url) {
    // Must be read before the list request below, whose answer overwrites the same buffer.
    const uint32_t result = c->message->message.payload.response_initialize.result;
    if (result != 7) return;
    const uint32_t id = c->next_id++;
    vdsp_request_list_devices(zelvo_session_writer(c->session), id, zelvo_session_send_func,
                              c->session);
    std::string known;
    if (c->answer(id, VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES)) {
        const vdsp_device_list_response_record_t& l =
            c->message->message.payload.response_list_devices;
        // Builds one comma-separated line, such as "a, b"; the null test covers an answer that
        // carries no device array.
        for (uint32_t i = 0; l.devices != nullptr && i < l.count; ++i) {
            if (!known.empty()) known += ", ";
            known +=
                std::string(l.devices[i].url, strnlen(l.devices[i].url, sizeof l.devices[i].url));
        }
    }
    fprintf(stderr, "zelvo_client: there is no device %s (the engine answered 7); %s%s\n",
            url.c_str(),
            known.empty() ? "the engine knows no device" : "known devices: ", known.c_str());
}

bool initialize_device(client_t* c, const options_t& o, const std::string& url) {
    if (initialize(c, url)) return true;
    // initialize also fails when no answer came or the request was refused, and then the buffer
    // does not hold an initialize answer whose result could be read. The explanation is given only
    // for a device the user named.
    if (o.have_device && c->message->message.type == VDSP_MESSAGE_TYPE_RESPONSE_INITIALIZE)
        explain_unknown_device(c, url);
    return false;
}

// A device given by the user is passed on unchecked and without traffic; whether the engine knows
// it shows at initialize. Otherwise the first listed device is taken, and an empty URL counts as
// none.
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

// Carries out one checked command over one session and returns the exit code. Apart from "list",
// each command initializes first and sends its own request after that.
int run(const options_t& o) {
    client_t c;
    c.timeout_ms = o.timeout_ms;
    // "list" needs only the command channel; the other commands send a subscription client id when
    // they initialize.
    const bool needs_subscription = o.command != "list";
    // With --wait the engine may still be starting: try again until it listens.
    const int64_t give_up = now_ms() + (int64_t)(o.wait_seconds * 1000.0);
    zelvo_session_error_t opened;
    for (;;) {
        opened = zelvo_session_open(&c.session, o.endpoint.c_str(), needs_subscription ? 1 : 0,
                                    o.timeout_ms);
        // The time is checked after an attempt, so there is always at least one: with the default
        // --wait of 0, give_up has already been reached and the loop ends there. Each attempt may
        // itself take up to --timeout-ms.
        if (opened == ZELVO_SESSION_OK || now_ms() >= give_up) break;
        // A pause of 100 ms keeps the retries from spinning when the connection is refused at
        // once.
        usleep(100 * 1000);
    }
    if (opened != ZELVO_SESSION_OK) {
        fprintf(stderr, "zelvo_client: could not connect to %s: %s (is zelvo_engine running?)\n",
                o.endpoint.c_str(), zelvo_session_error_name(opened));
        return 2;
    }

    if (o.command == "list") {
        return list_devices(&c, true, nullptr) ? 0 : 3;
    }
    if (o.command == "follow") {
        // Following the list needs no particular device, so without --device the URL is empty and
        // no lookup is made.
        if (!initialize_device(&c, o, o.have_device ? o.device : std::string())) {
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
        return follow_subscription(&c, o, "device-list change",
                                   VDSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, 0);
    }
    if (o.command == "stream") {
        const stream_kind_t* kind = nullptr;
        for (const stream_kind_t& k : kStreams) {
            if (o.argument == k.name) {
                kind = &k;
            }
        }
        // check_command_line has already turned unknown kinds away; this keeps the dereference of
        // kind below valid should the two ever differ.
        if (kind == nullptr) {
            usage(stderr);
            return 1;
        }
        std::string url;
        // The order matters and || keeps it: find the device, initialize it, then start the
        // stream. The first failure ends the chain, and the step that failed has already said why.
        if (!resolve_device(&c, o, &url) || !initialize_device(&c, o, url) ||
            !stream_request(&c, *kind, true)) {
            return 3;
        }
        // The result is kept before the stop request, so a stream that fell short or broke off
        // still gets a stop, and the outcome of that stop does not change the exit code.
        const int result =
            follow_subscription(&c, o, kind->name, kind->sample_type, kind->stream_type);
        // Samples still in flight are not read any more; the stop answer is.
        stream_request(&c, *kind, false);
        return result;
    }
    if (o.command == "init" || o.command == "display-info" || o.command == "profiles" ||
        o.command == "current-profile") {
        std::string url;
        // Only "init" and "display-info" look up a device; the profile commands initialize with an
        // empty URL.
        if (o.command != "profiles" && o.command != "current-profile") {
            if (!resolve_device(&c, o, &url)) {
                return 3;
            }
        }
        if (!initialize_device(&c, o, url)) {
            return 3;
        }
        // The capability flags were printed with the initialize answer, so nothing is left to ask.
        if (o.command == "init") {
            return 0;
        }
        const uint32_t id = c.next_id++;
        vdsp_context_t* w = zelvo_session_writer(c.session);
        // Each branch sets the answer type that belongs to its request; a mismatch would make
        // answer() skip the real reply and wait until the timeout.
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
    // Reached only when a name in kCommands has no branch above.
    usage(stderr);
    return 1;
}

// Names accepted before connecting. A new command needs an entry here as well as a branch in run.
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
    // The argument is checked in both directions: "stream" must have a known kind, and any other
    // command must have none.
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
    // rfind with position 0 is a prefix test. The general check below would refuse these URLs too;
    // testing them first gives the user the more exact reason.
    if (o.endpoint.rfind("wss://", 0) == 0 || o.endpoint.rfind("ws://", 0) == 0) {
        fprintf(stderr,
                "zelvo_client: %s: web-socket endpoints are not served by this client; use the "
                "engine's local endpoint (%s)\n",
                o.endpoint.c_str(), ZELVO_CLIENT_DEFAULT_ENDPOINT);
        return false;
    }
    if (o.endpoint.rfind("zelvo-vdsp://", 0) != 0 || o.endpoint.size() == 13) {
        fprintf(stderr, "zelvo_client: %s: an endpoint is \"zelvo-vdsp://\" and a name\n",
                o.endpoint.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Parsing and checking come before run, so a mistake on the command line gives exit code 1 without
// any connection attempt.
int main(int argc, char** argv) {
    options_t o;
    bool show_usage = false;
    if (!parse_options(argc, argv, &o, &show_usage)) {
        // When show_usage is not set, parse_options has already printed the reason.
        if (show_usage) usage(stderr);
        return 1;
    }
    if (!check_command_line(o)) return 1;
    return run(o);
}

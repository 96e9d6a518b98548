// prp_device_sim: the simulated ruk device service as a process, for end-to-end tests of
// the engine. Serves "zelvo-prp://NAME" until SIGTERM, SIGINT or the "quit" command.
//
//   prp_device_sim --name NAME [--rate HZ] [--control PATH] [--exec "COMMAND"]...
//
// --rate starts periodic gaze point, presence, head pose and wearable samples (sent to the
// sessions that started them). --control listens on a local stream socket at a file path;
// each line is one command (below), each answered by one line "ok ..." or "error ...".
// --exec runs a command before the service starts listening. Once listening, the process
// prints "ready zelvo-prp://NAME" on standard output.
//
// Commands (STREAM: a name below or 1..13; PROPERTY: a name below or 1..12):
//   ping | url | stop | start | restart | drop | quit
//   set display_area TLX TLY TLZ TRX TRY TRZ BLX BLY BLZ [notify]
//   set calibration_id N [notify] | set paused 0|1 [notify] | set calibration_active 0|1 [notify]
//   set device_name TEXT | set info INDEX TEXT | set notify_on_set 0|1 | set strict 0|1
//   set time_offset US | set time US
//   notify PROPERTY                      push the property's value now; answers the count
//   rate STREAM HZ                       periodic samples (0 stops)
//   template STREAM FIELDS...            values of the periodic and pushed samples
//   push STREAM                          one template sample now, device time as timestamp
//   last STREAM                          "ok COUNT TIMESTAMP FIELDS..." of the last sample sent
//   streams                              "ok" and the active stream numbers
//   stats                                "ok connections sessions paired connects
//                                        protocol_errors samples_sent samples_dropped
//                                        notifications_sent"
//   requests | request INDEX | clear_requests
//   wait_stream STREAM 0|1 MS            until the stream is (in)active in some session
//   wait_paired N MS                     until N sessions are paired through CONNECT
//   wait_request KIND MEMBER MS          until such a request was received (KIND a number,
//                                        prp_message_kind_t; MEMBER 0 for any)
//                                        each answers "ok" or "error timeout"
//   fault KIND MEMBER ACTION [ARGS] [xCOUNT]   KIND command|set|get|enumerate|any, MEMBER
//        0 for any; ACTION status N | noanswer | delay MS | split AT MS | otherid | late |
//        wrongkind KIND | wrongmember M | garbage | drop | dropboth | restart MS
//   clear_faults
// FIELDS (gaze_point, presence, head pose and wearable; the order of the records' fields):
//   gaze_point: valid x y          presence: presence
//   headpose: position_valid px py pz rot_valid_x rot_valid_y rot_valid_z rx ry rz
//   wearable: first_value second_value, then per eye (first, second) valid_1 x y z valid_2
//             x y z valid_3 value_3 valid_4 value_4 valid_5 x y, then first_extra_valid x y
//             z second_extra_valid x y z (40 numbers)
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "prp_sim.h"

using namespace zelvo_sim_prp;

namespace {

// Carries a signal into the main loop: the handler writes a byte to end 1, and poll watches end 0.
// A plain flag could be set just before poll begins, and its endless wait would then miss it.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. The result
// is stored just to satisfy the compiler.
void on_signal(int) {
    const char c = 1;
    ssize_t ignored = write(g_signal_pipe[1], &c, 1);
    (void)ignored;
}

// The position in this table is the stream number, which Controller casts directly to
// prp_stream_enum_t. Reordering entries would make a name select another stream. The empty entry 0
// keeps the numbering at 1.
const char* const kStreamNames[] = {"",
                                    "custom",
                                    "headpose",
                                    "gaze_point",
                                    "gaze_origin",
                                    "eye_position_normalized",
                                    "wearable",
                                    "presence",
                                    "advanced_gaze",
                                    "image_collection",
                                    "lf_head_position",
                                    "lf_head_rotation",
                                    "multiple_faces",
                                    "user_position_guide"};
// Same scheme for properties: the position is cast to prp_property_enum_t, so "display_area" is 2
// and "calibration_id" is 7.
const char* const kPropertyNames[] = {
    "",          "display_info", "display_area",   "power_save",         "remote_wake",
    "paused",    "flag",         "calibration_id", "calibration_active", "device_name",
    "frequency", "lens",         "number"};

// Accepts a name or its decimal number and returns 0 when neither fits, which callers treat as an
// error. With the stream table and max 13, "presence" and "7" both give 7, while "14" and "7x"
// give 0. max must not exceed the table's last index.
int parse_index(const std::string& word, const char* const* names, int max) {
    for (int i = 1; i <= max; ++i)
        if (word == names[i]) return i;
    char* end = nullptr;
    long v = strtol(word.c_str(), &end, 10);
    // The end pointer must reach the end of the word, or trailing characters would be silently
    // dropped.
    if (!word.empty() && end && *end == '\0' && v >= 1 && v <= max) return (int)v;
    return 0;
}

bool parse_double(const std::string& word, double* out) {
    char* end = nullptr;
    // strtod leaves errno alone on success, so an old value has to be cleared before it can serve
    // as the range test. "1e999" then fails with ERANGE, and "12abc" fails because the parse stops
    // early.
    errno = 0;
    *out = strtod(word.c_str(), &end);
    return !word.empty() && end && *end == '\0' && errno == 0;
}

// Field lists of the four streams the ruk module reads, in record order.
std::vector<double> fields_of(const prp_stream_message_t& m) {
    // The order of the pushes is the text format of "last" and must stay in step with set_fields,
    // which also takes this list's length as the number of values it requires. Streams without a
    // case give an empty list.
    std::vector<double> f;
    auto v3 = [&](const prp_vec3_t& v) {
        f.push_back(v.x);
        f.push_back(v.y);
        f.push_back(v.z);
    };
    switch (m.stream) {
        case PRP_STREAM_GAZE_POINT:
            f = {(double)m.sample.gaze_point.valid, m.sample.gaze_point.x, m.sample.gaze_point.y};
            break;
        case PRP_STREAM_PRESENCE:
            f = {(double)m.sample.presence.presence};
            break;
        case PRP_STREAM_HEADPOSE: {
            const prp_stream_headpose_t& h = m.sample.headpose;
            f.push_back(h.position_valid);
            v3(h.position);
            f.push_back(h.rotation_valid_x);
            f.push_back(h.rotation_valid_y);
            f.push_back(h.rotation_valid_z);
            v3(h.rotation);
            break;
        }
        case PRP_STREAM_WEARABLE: {
            const prp_stream_wearable_t& w = m.sample.wearable;
            f.push_back(w.first_value);
            f.push_back(w.second_value);
            // Each eye adds 15 numbers, so the wearable list has 2 + 2 * 15 + 8 = 40.
            for (const prp_wearable_eye_t* e : {&w.first_eye, &w.second_eye}) {
                f.push_back(e->valid_1);
                v3(e->vector_1);
                f.push_back(e->valid_2);
                v3(e->vector_2);
                f.push_back(e->valid_3);
                f.push_back(e->value_3);
                f.push_back(e->valid_4);
                f.push_back(e->value_4);
                f.push_back(e->valid_5);
                f.push_back(e->vector_5.x);
                f.push_back(e->vector_5.y);
            }
            f.push_back(w.first_extra_valid);
            v3(w.first_extra);
            f.push_back(w.second_extra_valid);
            v3(w.second_extra);
            break;
        }
        default:
            break;
    }
    return f;
}

// Inverse of fields_of: writes the values into the record chosen by m->stream, which the caller
// must have set. Timestamps are not among the fields and stay as they were. Returns false, with m
// unchanged, when the count does not match or the stream has no field list.
bool set_fields(prp_stream_message_t* m, const std::vector<double>& f) {
    size_t i = 0;
    // These helpers consume values through the shared index i, so the order of the statements
    // below decides which number lands in which field. Any nonzero number counts as true.
    auto b = [&]() { return f[i++] != 0; };
    auto x = [&]() { return (float)f[i++]; };
    auto v3 = [&](prp_vec3_t* v) {
        v->x = x();
        v->y = x();
        v->z = x();
    };
    // This check comes before any read because the helpers do not test bounds. A gaze_point needs
    // exactly 3 values and a headpose 10; the empty test rejects streams that have no fields.
    if (f.size() != fields_of(*m).size() || f.empty()) return false;
    switch (m->stream) {
        case PRP_STREAM_GAZE_POINT:
            m->sample.gaze_point.valid = b();
            m->sample.gaze_point.x = x();
            m->sample.gaze_point.y = x();
            break;
        case PRP_STREAM_PRESENCE:
            m->sample.presence.presence = (uint32_t)f[0];
            break;
        case PRP_STREAM_HEADPOSE: {
            prp_stream_headpose_t& h = m->sample.headpose;
            h.position_valid = b();
            v3(&h.position);
            h.rotation_valid_x = b();
            h.rotation_valid_y = b();
            h.rotation_valid_z = b();
            v3(&h.rotation);
            break;
        }
        case PRP_STREAM_WEARABLE: {
            prp_stream_wearable_t& w = m->sample.wearable;
            w.first_value = (int32_t)f[i++];
            w.second_value = (int32_t)f[i++];
            for (prp_wearable_eye_t* e : {&w.first_eye, &w.second_eye}) {
                e->valid_1 = b();
                v3(&e->vector_1);
                e->valid_2 = b();
                v3(&e->vector_2);
                e->valid_3 = b();
                e->value_3 = x();
                e->valid_4 = b();
                e->value_4 = x();
                e->valid_5 = b();
                e->vector_5.x = x();
                e->vector_5.y = x();
            }
            w.first_extra_valid = b();
            v3(&w.first_extra);
            w.second_extra_valid = b();
            v3(&w.second_extra);
            break;
        }
        default:
            return false;
    }
    return true;
}

// Gives 0 for a stream without a case here, so "last" prints 0 as its timestamp.
int64_t timestamp_of(const prp_stream_message_t& m) {
    switch (m.stream) {
        case PRP_STREAM_GAZE_POINT:
            return m.sample.gaze_point.timestamp;
        case PRP_STREAM_PRESENCE:
            return m.sample.presence.timestamp;
        case PRP_STREAM_HEADPOSE:
            return m.sample.headpose.timestamp;
        case PRP_STREAM_WEARABLE:
            return m.sample.wearable.timestamp;
        default:
            return 0;
    }
}

// Leaves a message of any stream without a case unchanged.
void set_timestamp(prp_stream_message_t* m, int64_t ts) {
    switch (m->stream) {
        case PRP_STREAM_GAZE_POINT:
            m->sample.gaze_point.timestamp = ts;
            break;
        case PRP_STREAM_PRESENCE:
            m->sample.presence.timestamp = ts;
            break;
        case PRP_STREAM_HEADPOSE:
            m->sample.headpose.timestamp = ts;
            break;
        case PRP_STREAM_WEARABLE:
            m->sample.wearable.timestamp = ts;
            break;
        default:
            break;
    }
}

std::string join(const std::vector<double>& values) {
    std::ostringstream out;
    // Nine significant digits are enough to read a float back exactly; 0.1f prints as 0.100000001.
    // Each value brings its own leading space, so the result can be appended directly to an answer
    // and is empty for no values.
    out.precision(9);
    for (double v : values) out << ' ' << v;
    return out.str();
}

// Fills f from the words of a fault command. For "fault set 2 split 10 50 x3" the kind is a
// property set, member is 2, split_at 10, delay_ms 50 and count 3. On false, f may be partly
// filled, so the caller has to discard it.
bool parse_fault(const std::vector<std::string>& w, Fault* f) {
    // fault KIND MEMBER ACTION [ARGS] [xCOUNT]
    if (w.size() < 4) return false;
    std::vector<std::string> args(w.begin() + 4, w.end());
    // The count is recognised by its leading x and removed first, so that the action's arguments
    // keep their positions. Without one, f keeps the count it was created with.
    if (!args.empty() && args.back().size() > 1 && args.back()[0] == 'x') {
        f->count = atoi(args.back().c_str() + 1);
        if (args.back() == "x-1") f->count = -1;
        args.pop_back();
    }
    const std::string& kind = w[1];
    if (kind == "command")
        f->kind = PRP_MESSAGE_COMMAND_REQUEST;
    else if (kind == "set")
        f->kind = PRP_MESSAGE_SET_PROPERTY;
    else if (kind == "get")
        f->kind = PRP_MESSAGE_GET_PROPERTY;
    else if (kind == "enumerate")
        f->kind = PRP_MESSAGE_ENUMERATE_PROPERTY;
    else if (kind == "any")
        f->match_any_kind = true;
    else
        return false;
    f->member = (uint32_t)strtoul(w[2].c_str(), nullptr, 10);
    const std::string& action = w[3];
    // A missing argument reads as 0, so "delay" alone means a delay of 0 ms.
    auto arg = [&](size_t i) { return i < args.size() ? atoi(args[i].c_str()) : 0; };
    if (action == "status") {
        f->action = FaultAction::kAnswer;
        f->status = arg(0);
    } else if (action == "noanswer") {
        f->action = FaultAction::kNoAnswer;
    } else if (action == "delay") {
        f->action = FaultAction::kAnswer;
        f->delay_ms = arg(0);
    } else if (action == "split") {
        f->action = FaultAction::kSplit;
        f->split_at = (size_t)arg(0);
        f->delay_ms = arg(1);
    } else if (action == "otherid") {
        f->action = FaultAction::kOtherIdFirst;
    } else if (action == "late") {
        f->action = FaultAction::kLate;
    } else if (action == "wrongkind") {
        f->action = FaultAction::kWrongKind;
        f->wrong_kind = (uint32_t)arg(0);
    } else if (action == "wrongmember") {
        f->action = FaultAction::kWrongMember;
        f->wrong_member = (uint32_t)arg(0);
    } else if (action == "garbage") {
        f->action = FaultAction::kRaw;
        f->raw = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e', '!', 0, 0, 0, 0};
    } else if (action == "drop") {
        f->action = FaultAction::kDropCommand;
    } else if (action == "dropboth") {
        f->action = FaultAction::kDropBoth;
    } else if (action == "restart") {
        f->action = FaultAction::kRestartService;
        f->delay_ms = arg(0);
    } else {
        return false;
    }
    // Refuses a count of zero, which is also what atoi returns for a word such as "xabc".
    return f->count != 0;
}

// Turns one line of text into calls on the simulator and one line of answer without its newline.
// Both --exec and the control socket go through run, so they share commands and error texts. It
// borrows the DeviceSim, which must outlive it, and keeps the service name for a later "start".
class Controller {
public:
    Controller(DeviceSim* sim, const std::string& name) : sim_(sim), name_(name) {}
    // Set by the "quit" command and tested by main's loop, so the answer to "quit" is still sent
    // before the process ends.
    bool quit = false;

    // Splits on whitespace and tries the commands in turn. Commands that test their word count in
    // the same condition fall through on a wrong count, so "push" without a stream answers "error
    // unknown command".
    std::string run(const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string word; in >> word;) w.push_back(word);
        if (w.empty()) return "error empty";
        const std::string& c = w[0];
        if (c == "ping") return "ok";
        if (c == "url") return "ok " + sim_->url();
        if (c == "quit") {
            quit = true;
            return "ok";
        }
        if (c == "stop") {
            sim_->stop();
            return "ok";
        }
        // Starts again under the name given on the command line, so a client finds the service at
        // the same place after "stop".
        if (c == "start") return sim_->start(name_) ? "ok" : "error start";
        if (c == "restart") return sim_->restart() ? "ok" : "error restart";
        if (c == "drop") {
            sim_->drop_connections();
            return "ok";
        }
        if (c == "set") return set(line, w);
        if (c == "notify" && w.size() == 2) {
            int p = parse_index(w[1], kPropertyNames, 12);
            if (!p) return "error property";
            return "ok " + std::to_string(sim_->push_notification(
                               sim_->property(static_cast<prp_property_enum_t>(p))));
        }
        if (c == "rate" && w.size() == 3) {
            int s = parse_index(w[1], kStreamNames, 13);
            double hz;
            if (!s || !parse_double(w[2], &hz)) return "error rate";
            sim_->set_stream_rate(static_cast<prp_stream_enum_t>(s), hz);
            return "ok";
        }
        if (c == "template" && w.size() >= 3) {
            int s = parse_index(w[1], kStreamNames, 13);
            if (!s) return "error stream";
            // Works on a copy of the current template and stores it only after every number has
            // parsed and the count fits; an error leaves the old template in force.
            prp_stream_message_t m = sim_->stream_template(static_cast<prp_stream_enum_t>(s));
            std::vector<double> values;
            for (size_t i = 2; i < w.size(); ++i) {
                double v;
                if (!parse_double(w[i], &v)) return "error number " + w[i];
                values.push_back(v);
            }
            if (!set_fields(&m, values)) return "error fields";
            sim_->set_stream_template(m);
            return "ok";
        }
        if (c == "push" && w.size() == 2) {
            int s = parse_index(w[1], kStreamNames, 13);
            if (!s) return "error stream";
            prp_stream_message_t m = sim_->stream_template(static_cast<prp_stream_enum_t>(s));
            // Only the local copy is stamped; the stored template keeps its own timestamp.
            set_timestamp(&m, sim_->device_time_us());
            return "ok " + std::to_string(sim_->push_sample(m));
        }
        if (c == "last" && w.size() == 2) {
            int s = parse_index(w[1], kStreamNames, 13);
            prp_stream_message_t m;
            // The index test comes first, so that 0 is never cast to a stream and looked up. An
            // unknown stream name and a stream with no sample yet give the same answer.
            if (!s || !sim_->last_sample(static_cast<prp_stream_enum_t>(s), &m))
                return "error none";
            return "ok " + std::to_string(sim_->sample_count(static_cast<prp_stream_enum_t>(s))) +
                   " " + std::to_string(timestamp_of(m)) + join(fields_of(m));
        }
        if (c == "streams") {
            std::string out = "ok";
            // Lists numbers, not names. With gaze_point and presence active the answer is "ok 3
            // 7", and with none it is just "ok".
            for (int s = 1; s <= 13; ++s)
                if (sim_->stream_active(static_cast<prp_stream_enum_t>(s)))
                    out += " " + std::to_string(s);
            return out;
        }
        if (c == "stats") {
            ServiceStats s = sim_->stats();
            std::ostringstream out;
            // The values have no labels, so their order is part of the command's format and a
            // reader has to rely on position.
            out << "ok " << s.connections << ' ' << s.sessions << ' ' << s.paired_sessions << ' '
                << s.connects << ' ' << s.protocol_errors << ' ' << s.samples_sent << ' '
                << s.samples_dropped << ' ' << s.notifications_sent;
            return out.str();
        }
        if (c == "requests") return "ok " + std::to_string(sim_->request_count());
        if (c == "request" && w.size() == 2) {
            std::vector<Request> all = sim_->requests();
            size_t i = (size_t)strtoul(w[1].c_str(), nullptr, 10);
            // Indexes count from 0, so the last valid one is the count answered by "requests"
            // minus 1.
            if (i >= all.size()) return "error index";
            const Request& r = all[i];
            std::ostringstream out;
            out << "ok kind=" << r.kind << " member=" << r.member << " id=" << r.transaction_id
                << " session=" << r.session << " client_id=" << r.client_id
                << " stream=" << r.stream << " property=" << r.property
                << " bytes=" << r.data.size();
            return out.str();
        }
        // The wait commands block inside run. During a wait the main loop serves no other control
        // client, and a signal is acted on only after the wait returns.
        if (c == "wait_stream" && w.size() == 4) {
            int s = parse_index(w[1], kStreamNames, 13);
            if (!s) return "error stream";
            return sim_->wait_for_stream(static_cast<prp_stream_enum_t>(s), w[2] != "0", ms(w[3]))
                       ? "ok"
                       : "error timeout";
        }
        if (c == "wait_paired" && w.size() == 3)
            return sim_->wait_for_paired_sessions(atoi(w[1].c_str()), ms(w[2])) ? "ok"
                                                                                : "error timeout";
        if (c == "wait_request" && w.size() == 4)
            return sim_->wait_for_request((uint32_t)strtoul(w[1].c_str(), nullptr, 10),
                                          (uint32_t)strtoul(w[2].c_str(), nullptr, 10), ms(w[3]))
                       ? "ok"
                       : "error timeout";
        if (c == "clear_requests") {
            sim_->clear_requests();
            return "ok";
        }
        if (c == "fault") {
            // A fresh Fault for each command, so settings from an earlier or rejected line cannot
            // carry over.
            Fault f;
            if (!parse_fault(w, &f)) return "error fault";
            sim_->add_fault(f);
            return "ok";
        }
        if (c == "clear_faults") {
            sim_->clear_faults();
            return "ok";
        }
        return "error unknown command";
    }

private:
    // Waits are bounded: a control line never blocks the process for more than a minute.
    static int ms(const std::string& word) {
        long v = strtol(word.c_str(), nullptr, 10);
        // Clamps to 0..60000: 90000 becomes 60000 and -5 becomes 0. A word that is not a number
        // also gives 0.
        return (int)(v < 0 ? 0 : v > 60000 ? 60000 : v);
    }

    // Handles "set WHAT VALUE...". It needs the split words for numbers and the original line for
    // text values, whose inner spacing the split has lost.
    std::string set(const std::string& line, const std::vector<std::string>& w) {
        if (w.size() < 3) return "error set";
        const std::string& what = w[1];
        // Looks at the last word only. Just the display area, calibration id, paused and
        // calibration active branches use the result.
        const bool notify = w.back() == "notify";
        auto number = [&](size_t i, double* v) { return i < w.size() && parse_double(w[i], v); };
        double v = 0;
        if (what == "display_area") {
            double f[9];
            // All nine numbers, words 2 to 10, must parse before anything is set. A "notify" that
            // comes too early fails as a number instead of shortening the list.
            for (int i = 0; i < 9; ++i)
                if (!number(2 + (size_t)i, &f[i])) return "error display_area";
            prp_display_area_t a = {{(float)f[0], (float)f[1], (float)f[2]},
                                    {(float)f[3], (float)f[4], (float)f[5]},
                                    {(float)f[6], (float)f[7], (float)f[8]}};
            sim_->set_display_area(a, notify);
            return "ok";
        }
        // The other properties start with a number, checked once here. The two exceptions are
        // device_name, whose value is free text, and info, which checks its index in its own
        // branch. So "set foo bar" answers "error value" and "set foo 1" answers "error unknown
        // property".
        if (!number(2, &v) && what != "device_name" && what != "info") return "error value";
        if (what == "calibration_id") {
            sim_->set_calibration_id((uint32_t)v, notify);
        } else if (what == "paused") {
            sim_->set_device_paused(v != 0, notify);
        } else if (what == "calibration_active") {
            sim_->set_calibration_active(v != 0, notify);
        } else if (what == "notify_on_set") {
            sim_->set_notify_on_set(v != 0);
        } else if (what == "strict") {
            sim_->set_strict_subscriptions(v != 0);
        } else if (what == "time_offset") {
            sim_->set_device_time_offset((int64_t)v);
        } else if (what == "time") {
            sim_->set_device_time((int64_t)v);
        } else if (what == "device_name") {
            sim_->set_device_name(rest_of(line, 2));
        } else if (what == "info") {
            if (!number(2, &v)) return "error index";
            // Skips three words here, because the index stands before the text; device_name skips
            // only two.
            sim_->set_device_info((int)v, rest_of(line, 3));
        } else {
            return "error unknown property";
        }
        return "ok";
    }

    // The text after the first `words` words of the line.
    static std::string rest_of(const std::string& line, int words) {
        // Each turn moves at to a word's start and then to the space behind it. For "set
        // device_name My  Tracker" and 2 words it goes 0, 3, 4, 15, then 16, and returns "My
        // Tracker" with both spaces. A line that ends too early gives an empty string.
        size_t at = 0;
        for (int i = 0; i < words; ++i) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string::npos) return std::string();
            at = line.find(' ', at);
            if (at == std::string::npos) return std::string();
        }
        at = line.find_first_not_of(' ', at);
        return at == std::string::npos ? std::string() : line.substr(at);
    }

    DeviceSim* sim_;
    std::string name_;
};

// Returns a listening socket that the caller closes, or -1 on failure.
int listen_control(const std::string& path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero in sun_path, which the memset above
    // supplies. An overlong path is refused instead of being cut to a different name.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.data(), path.size());
    // bind fails when the path exists, so a socket file left by an earlier run has to go first.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0) {
        // The descriptor is closed here because the caller receives only -1 and could not release
        // it.
        close(fd);
        return -1;
    }
    return fd;
}

// Control lines are short; a longer one is refused and the connection closed.
constexpr size_t kMaxControlLine = 64 * 1024;
// A client beyond this number is accepted and closed at once. Leaving it unaccepted would keep the
// listening socket ready and make poll return without end.
constexpr size_t kMaxControlClients = 16;

}  // namespace

int main(int argc, char** argv) {
    std::string name, control;
    double rate = 0;
    std::vector<std::string> execs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option in last place, without its value, fails each of these tests and ends in the
        // usage message.
        if (a == "--name" && i + 1 < argc)
            name = argv[++i];
        else if (a == "--rate" && i + 1 < argc)
            rate = atof(argv[++i]);
        else if (a == "--control" && i + 1 < argc)
            control = argv[++i];
        else if (a == "--exec" && i + 1 < argc)
            execs.push_back(argv[++i]);
        else {
            fprintf(
                stderr,
                "usage: prp_device_sim --name NAME [--rate HZ] [--control PATH] [--exec CMD]...\n");
            return 2;
        }
    }
    if (name.empty()) {
        fprintf(stderr, "prp_device_sim: --name is required\n");
        return 2;
    }
    // The pipe must exist before the handlers are installed, since on_signal writes to it.
    if (pipe(g_signal_pipe) != 0) return 1;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    DeviceSim sim;
    Controller controller(&sim, name);
    // Commands run in the order given, and the first answer that does not begin with "ok" ends the
    // process with status 2, before anything listens.
    for (const std::string& e : execs) {
        std::string answer = controller.run(e);
        if (answer.compare(0, 2, "ok") != 0) {
            fprintf(stderr, "prp_device_sim: --exec \"%s\": %s\n", e.c_str(), answer.c_str());
            return 2;
        }
    }
    // Comes after the --exec commands, so with --rate given, a rate set there for one of these
    // four streams is set again here.
    if (rate > 0)
        for (prp_stream_enum_t s :
             {PRP_STREAM_GAZE_POINT, PRP_STREAM_PRESENCE, PRP_STREAM_HEADPOSE, PRP_STREAM_WEARABLE})
            sim.set_stream_rate(s, rate);
    int control_fd = -1;
    if (!control.empty()) {
        // The control socket is opened before the service starts, so both can be reached once the
        // "ready" line is out.
        control_fd = listen_control(control);
        if (control_fd < 0) {
            fprintf(stderr, "prp_device_sim: cannot listen on %s\n", control.c_str());
            return 1;
        }
    }
    if (!sim.start(name)) {
        fprintf(stderr, "prp_device_sim: cannot listen as zelvo-prp://%s\n", name.c_str());
        return 1;
    }
    printf("ready %s\n", sim.url().c_str());
    // Needed because standard output to a pipe is buffered, and a test waiting for "ready" would
    // otherwise hang.
    fflush(stdout);

    // Maps each control connection's descriptor to its received text that has no newline yet.
    std::map<int, std::string> clients;
    while (!controller.quit) {
        // Rebuilt on every pass, because clients come and go. The signal pipe is always entry 0,
        // which the check after poll relies on. The inner loop walks this list and not the map, so
        // erasing a client on the way is harmless.
        std::vector<struct pollfd> fds;
        fds.push_back({g_signal_pipe[0], POLLIN, 0});
        if (control_fd >= 0) fds.push_back({control_fd, POLLIN, 0});
        for (auto& c : clients) fds.push_back({c.first, POLLIN, 0});
        int ready = poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            // A signal that interrupts poll has also written to the pipe, so trying again finds
            // entry 0 ready.
            if (errno == EINTR) continue;
            break;
        }
        // The byte is left unread, as the loop ends here and does not poll again.
        if (fds[0].revents) break;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == control_fd) {
                int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && clients.size() < kMaxControlClients)
                    clients[fd] = std::string();
                else if (fd >= 0)
                    close(fd);
                continue;
            }
            char buf[4096];
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            // Refers into the map, so it must not be used after the erase below; the continue
            // there makes sure of that.
            std::string& pending = clients[fds[i].fd];
            // Tested before appending, so the stored text never passes the limit: 64000 bytes
            // waiting plus 4096 new ones make 68096, above 65536, and the connection is closed. A
            // peer that has closed its end, giving n of 0, takes the same path.
            if (n <= 0 || pending.size() + (size_t)n > kMaxControlLine) {
                close(fds[i].fd);
                clients.erase(fds[i].fd);
                continue;
            }
            pending.append(buf, (size_t)n);
            size_t nl;
            // One read may bring several lines, and each is answered in order before the next is
            // run. What is left afterwards is an unfinished line for the next read.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                // The line is removed together with its newline; otherwise the same newline would
                // be found again and the loop would not end.
                pending.erase(0, nl + 1);
                std::string answer = controller.run(line) + "\n";
                ssize_t ignored = send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                (void)ignored;
            }
        }
    }
    for (auto& c : clients) close(c.first);
    if (control_fd >= 0) {
        close(control_fd);
        // Closing a local socket does not remove its file, so the path is deleted separately.
        unlink(control.c_str());
    }
    sim.stop();
    return 0;
}

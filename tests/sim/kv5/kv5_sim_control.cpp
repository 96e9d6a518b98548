// Control-channel lines of the simulated tracker: the commands that drive it from another
// process (kv5_tracker_sim reads them from its control FIFO) or from a test.
#include <stdlib.h>

#include <sstream>

#include "kv5_sim.h"

namespace {

// Turns one text line into one call on the simulator and one line of answer that starts with "ok"
// or "error". kv5_sim_t::command splits the line into words and tries its if blocks from top to
// bottom. Most conditions test the command word, the word count and the arguments together, so a
// malformed argument usually drops through to the error at the end. The helpers above it convert
// single words and write their output only on success. Commands that build a value from several
// words, such as fault, pattern and versions, apply it only after every word has parsed.
const char kHelp[] =
    "commands: notify N (type 0-16, or an operation code >= 1000) | pause | resume | "
    "calibrating 0|1 | calibration-number N | run-calibration [points] | device-flag 0|1 | "
    "display-area x y z x y z x y z | serial S | model M | offset US | rate HZ | "
    "stream gaze|presence|wearable|image|ID subscribed|always|off [HZ] | presence N | "
    "pattern fixed|circle|sweep [cx cy r period_s] | image PGM_PATH | drop | stop-listening "
    "[drop] | listen | silent 0|1 | garbage N | oversized N | fault KIND [op=N] [count=N] "
    "[delay=MS] [status=N] [length=N] [body=0|1] [split=N] [gap=MS] [reply=0|1] [notify=N] | "
    "clear-faults | reply-status OP STATUS | status-key K TEXT | property K TEXT | versions V... "
    "| connections | requests OP | help";

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. On failure *out
// keeps its old value.
bool parse_u64(const std::string& s, uint64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    // The whole word must be consumed, so "12ms" is refused rather than read as 12.
    if (!end || *end) return false;
    *out = v;
    return true;
}

// The signed twin of parse_u64, for arguments where a minus sign has a meaning, such as a clock
// offset or a fault count of -1.
bool parse_i64(const std::string& s, int64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long long v = strtoll(s.c_str(), &end, 0);
    if (!end || *end) return false;
    *out = v;
    return true;
}

bool parse_double(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (!end || *end) return false;
    *out = v;
    return true;
}

// The match is exact and case-sensitive: "on" is accepted, "ON" and "yes" are not.
bool parse_bool(const std::string& s, bool* out) {
    if (s == "1" || s == "on" || s == "true")
        *out = true;
    else if (s == "0" || s == "off" || s == "false")
        *out = false;
    else
        return false;
    return true;
}

// The four names are tried first and anything else must be a number, so a stream without a name
// can still be driven by its id.
bool stream_id(const std::string& s, uint32_t* out) {
    if (s == "gaze")
        *out = KV5_SIM_STREAM_GAZE;
    else if (s == "presence")
        *out = KV5_SIM_STREAM_PRESENCE;
    else if (s == "wearable")
        *out = KV5_SIM_STREAM_WEARABLE;
    else if (s == "image")
        *out = KV5_SIM_STREAM_IMAGE;
    else {
        uint64_t v;
        // The range is tested before the cast, because 4294967296 would otherwise wrap to stream
        // 0.
        if (!parse_u64(s, &v) || v > 0xffffffffu) return false;
        *out = uint32_t(v);
    }
    return true;
}

// Looks the name up in a fixed table. A new fault kind needs a row here before the control channel
// can select it.
bool fault_kind(const std::string& s, kv5_sim_fault_kind_t* out) {
    static const struct {
        const char* name;
        kv5_sim_fault_kind_t kind;
    } kinds[] = {{"late", KV5_SIM_FAULT_LATE_REPLY},
                 {"error", KV5_SIM_FAULT_ERROR_STATUS},
                 {"extra-value", KV5_SIM_FAULT_EXTRA_VALUE},
                 {"missing-value", KV5_SIM_FAULT_MISSING_VALUE},
                 {"wrong-type", KV5_SIM_FAULT_WRONG_TYPE},
                 {"split", KV5_SIM_FAULT_SPLIT},
                 {"coalesce", KV5_SIM_FAULT_COALESCE_STALE},
                 {"coalesce-notify", KV5_SIM_FAULT_COALESCE_NOTIFY},
                 {"stream-tid", KV5_SIM_FAULT_STREAM_WITH_TID},
                 {"notify-tid", KV5_SIM_FAULT_NOTIFY_WITH_TID},
                 {"oversized", KV5_SIM_FAULT_OVERSIZED_HEADER},
                 {"silence", KV5_SIM_FAULT_SILENCE},
                 {"disconnect", KV5_SIM_FAULT_DISCONNECT},
                 {"garbage", KV5_SIM_FAULT_GARBAGE},
                 {"wrong-sequence", KV5_SIM_FAULT_WRONG_SEQUENCE},
                 {"truncated", KV5_SIM_FAULT_TRUNCATED}};
    for (const auto& k : kinds)
        if (s == k.name) {
            *out = k.kind;
            return true;
        }
    return false;
}

}  // namespace

// The reply is overwritten, not appended to, and may be null when the caller needs only the result
// code. Every return goes through ok or fail, so the text and the code agree.
kv5_sim_error_t kv5_sim_t::command(const std::string& line, std::string* reply) {
    std::istringstream in(line);
    std::vector<std::string> w;
    // Runs of white space collapse here, so commands that carry free text go back to the raw line
    // to keep its inner spaces.
    for (std::string t; in >> t;) w.push_back(t);
    std::string dummy;
    // Binding to a local string when reply is null lets both lambdas write without a check.
    std::string& out = reply ? *reply : dummy;
    auto fail = [&](const std::string& why) {
        out = "error " + why;
        return KV5_SIM_ERROR_INVALID;
    };
    auto ok = [&](const std::string& what = std::string()) {
        out = what.empty() ? "ok" : "ok " + what;
        return KV5_SIM_OK;
    };
    // A blank line ends here, which is what guarantees that w[0] exists below.
    if (w.empty()) return fail("empty command");
    const std::string& cmd = w[0];
    // Scratch values filled by the parsers inside the conditions. A block may read one only after
    // its own parse has succeeded.
    uint64_t u = 0;
    int64_t s = 0;
    double d = 0;
    bool b = false;

    if (cmd == "help") return ok(kHelp);
    if (cmd == "notify" && w.size() == 2 && parse_u64(w[1], &u)) {
        // One number serves two ranges: "notify 1000" and above is sent as an operation code,
        // while "notify 3" goes through notify_type, which can refuse it.
        if (u >= 1000) {
            notify(uint32_t(u));
            return ok();
        }
        return notify_type(uint32_t(u)) == KV5_SIM_OK ? ok() : fail("unknown notification type");
    }
    if (cmd == "pause" && w.size() == 1) {
        set_paused(true);
        return ok();
    }
    if (cmd == "resume" && w.size() == 1) {
        set_paused(false);
        return ok();
    }
    if (cmd == "calibrating" && w.size() == 2 && parse_bool(w[1], &b)) {
        set_calibrating(b);
        return ok();
    }
    // A number too large for 64 bits saturates in strtoull, so this bound refuses it as well.
    if (cmd == "calibration-number" && w.size() == 2 && parse_u64(w[1], &u) && u <= 0xffffffffu) {
        set_calibration_number(uint32_t(u));
        return ok();
    }
    if (cmd == "run-calibration" && w.size() <= 2) {
        // Without an argument the run uses five points. With one, 64 is the largest accepted count
        // and 65 gives an error.
        uint64_t n = 5;
        if (w.size() == 2 && (!parse_u64(w[1], &n) || n > 64)) return fail("bad point count");
        run_calibration(size_t(n));
        return ok();
    }
    if (cmd == "device-flag" && w.size() == 2 && parse_bool(w[1], &b)) {
        set_device_flag(b);
        return ok();
    }
    // Ten words are the command plus nine coordinates: x, y, z of the top left, top right and
    // bottom left corners, in that order. The fourth corner is not given.
    if (cmd == "display-area" && w.size() == 10) {
        float v[9];
        for (int i = 0; i < 9; ++i) {
            if (!parse_double(w[size_t(i) + 1], &d)) return fail("bad number");
            v[i] = float(d);
        }
        kv5_sim_display_area_t a;
        a.top_left = {v[0], v[1], v[2]};
        a.top_right = {v[3], v[4], v[5]};
        a.bottom_left = {v[6], v[7], v[8]};
        set_display_area(a);
        return ok();
    }
    if (cmd == "serial" && w.size() == 2) {
        set_serial(w[1]);
        return ok();
    }
    if (cmd == "model" && w.size() >= 2) {
        // Takes the model from the raw line so that its spaces survive. The search starts behind
        // the command word, otherwise "model del" would find "del" inside "model" itself.
        set_model(line.substr(line.find(w[1], line.find(cmd) + cmd.size())));
        return ok();
    }
    if (cmd == "offset" && w.size() == 2 && parse_i64(w[1], &s)) {
        set_clock_offset_us(s);
        return ok();
    }
    // A shortcut for the gaze stream only; the stream command sets the rate of the others.
    if (cmd == "rate" && w.size() == 2 && parse_double(w[1], &d) && d >= 0 && d <= 10000) {
        set_stream_rate(KV5_SIM_STREAM_GAZE, d);
        return ok();
    }
    if (cmd == "stream" && (w.size() == 3 || w.size() == 4)) {
        uint32_t id;
        if (!stream_id(w[1], &id)) return fail("unknown stream");
        if (w[2] == "subscribed")
            set_stream_mode(id, KV5_SIM_STREAM_SUBSCRIBED);
        else if (w[2] == "always")
            set_stream_mode(id, KV5_SIM_STREAM_ALWAYS);
        else if (w[2] == "off")
            set_stream_mode(id, KV5_SIM_STREAM_OFF);
        else
            return fail("unknown stream mode");
        // The rate is optional, and without it the stream's rate is not touched.
        if (w.size() == 4) {
            if (!parse_double(w[3], &d) || d < 0 || d > 10000) return fail("bad rate");
            set_stream_rate(id, d);
        }
        return ok();
    }
    if (cmd == "presence" && w.size() == 2 && parse_i64(w[1], &s)) {
        set_presence(int32_t(s));
        return ok();
    }
    if (cmd == "pattern" && (w.size() == 2 || w.size() == 6)) {
        // Starts from the current pattern, so "pattern circle" changes the kind and keeps the
        // centre, radius and period already set.
        kv5_sim_pattern_t p = gaze_pattern();
        if (w[1] == "fixed")
            p.kind = KV5_SIM_PATTERN_FIXED;
        else if (w[1] == "circle")
            p.kind = KV5_SIM_PATTERN_CIRCLE;
        else if (w[1] == "sweep")
            p.kind = KV5_SIM_PATTERN_SWEEP;
        else
            return fail("unknown pattern");
        // Six words are the command, the kind and four numbers, hence the offset of 2 into w.
        if (w.size() == 6) {
            double v[4];
            for (int i = 0; i < 4; ++i)
                if (!parse_double(w[size_t(i) + 2], &v[i])) return fail("bad number");
            p.center_x = float(v[0]);
            p.center_y = float(v[1]);
            p.radius = float(v[2]);
            p.period_s = v[3];
        }
        set_gaze_pattern(p);
        return ok();
    }
    if (cmd == "image" && w.size() == 2) {
        kv5_sim_image_t img;
        if (!kv5_sim_load_pgm(w[1], &img)) return fail("not an 8-bit binary PGM");
        set_image(img);
        return ok();
    }
    if (cmd == "drop" && w.size() == 1) {
        drop_connections();
        return ok();
    }
    if (cmd == "stop-listening" && w.size() <= 2) {
        bool drop = w.size() == 2 && w[1] == "drop";
        return stop_listening(drop) == KV5_SIM_OK ? ok() : fail("not running");
    }
    if (cmd == "listen" && w.size() == 1) {
        return listen() == KV5_SIM_OK ? ok() : fail("cannot listen");
    }
    if (cmd == "silent" && w.size() == 2 && parse_bool(w[1], &b)) {
        set_silent(b);
        return ok();
    }
    // The limit is 1048576 bytes for one burst.
    if (cmd == "garbage" && w.size() == 2 && parse_u64(w[1], &u) && u <= (1u << 20)) {
        send_garbage(size_t(u));
        return ok();
    }
    if (cmd == "oversized" && w.size() == 2 && parse_u64(w[1], &u) && u <= 0xffffffffu) {
        send_oversized_header(uint32_t(u));
        return ok();
    }
    if (cmd == "fault" && w.size() >= 2) {
        // Options that the line does not mention keep the values this struct starts with.
        kv5_sim_fault_t f;
        if (!fault_kind(w[1], &f.kind)) return fail("unknown fault");
        for (size_t i = 2; i < w.size(); ++i) {
            // Splits at the first equals sign, so the options may come in any order, and a
            // repeated key takes its last value.
            size_t eq = w[i].find('=');
            if (eq == std::string::npos) return fail("bad option " + w[i]);
            std::string key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
            // Handled before the numeric keys because it also takes the words timesync, stream and
            // any.
            if (key == "op") {
                if (val == "timesync")
                    f.op = KV5_SIM_OP_TIMESYNC;
                else if (val == "stream")
                    f.op = KV5_SIM_OP_STREAM;
                else if (val == "any")
                    f.op = KV5_SIM_OP_ANY;
                else if (parse_u64(val, &u) && u <= 0xffffffffu)
                    f.op = uint32_t(u);
                else
                    return fail("bad op");
                continue;
            }
            // Needs the signed parser for -1. A value outside the range falls through to the
            // checks below: "count=2000000" parses as unsigned, matches no key there and ends as a
            // bad option.
            if (key == "count" && parse_i64(val, &s) && s >= -1 && s <= 1000000) {
                f.count = int(s);
                continue;
            }
            if (key == "body" && parse_bool(val, &b)) {
                f.send_body = b;
                continue;
            }
            if (key == "reply" && parse_bool(val, &b)) {
                f.then_reply = b;
                continue;
            }
            // The remaining keys all take an unsigned 32-bit number, so one check serves them. It
            // also catches a body or reply value that is neither a boolean nor a number.
            if (!parse_u64(val, &u) || u > 0xffffffffu) return fail("bad value " + w[i]);
            if (key == "delay")
                f.delay_ms = uint32_t(u);
            else if (key == "status")
                f.status = uint32_t(u);
            else if (key == "length")
                f.length = uint32_t(u);
            else if (key == "split")
                f.split_bytes = uint32_t(u);
            else if (key == "gap")
                f.gap_ms = uint32_t(u);
            else if (key == "notify")
                f.notify_op = uint32_t(u);
            else
                return fail("bad option " + w[i]);
        }
        // Reached only when every option was accepted, so a bad line adds no fault.
        add_fault(f);
        return ok();
    }
    if (cmd == "clear-faults" && w.size() == 1) {
        clear_faults();
        return ok();
    }
    if (cmd == "reply-status" && w.size() == 3 && parse_u64(w[1], &u) && u <= 0xffffffffu) {
        // A second variable is needed because u still holds the operation code.
        uint64_t st;
        if (!parse_u64(w[2], &st) || st > 0xffffffffu) return fail("bad status");
        set_reply_status(uint32_t(u), uint32_t(st));
        return ok();
    }
    if ((cmd == "status-key" || cmd == "property") && w.size() >= 3 && parse_u64(w[1], &u) &&
        u <= 0xffffffffu) {
        // The text is the rest of the line after the key, spaces included.
        size_t at = line.find(w[1], line.find(cmd) + cmd.size()) + w[1].size();
        // For "property 7 Eye 7" the search from index 8 finds the first 7 at index 9, so at is 10
        // and the text becomes "Eye 7". The check for three words ensures that something follows
        // the key.
        std::string text = line.substr(line.find_first_not_of(' ', at));
        if (cmd == "status-key")
            set_status_key(uint32_t(u), text);
        else
            set_property(uint32_t(u), text);
        return ok();
    }
    if (cmd == "versions" && w.size() >= 2) {
        // The new list replaces the old one in a single call, after all the numbers have passed.
        std::vector<uint32_t> accepted;
        for (size_t i = 1; i < w.size(); ++i) {
            if (!parse_u64(w[i], &u) || u > 0xffffffffu) return fail("bad version " + w[i]);
            accepted.push_back(uint32_t(u));
        }
        set_protocol_versions(accepted);
        return ok();
    }
    if (cmd == "connections" && w.size() == 1) {
        // Two counts in a fixed order, for argument 1 and then for argument 3, for example "ok 2
        // 0".
        return ok(std::to_string(connection_count(1)) + " " + std::to_string(connection_count(3)));
    }
    if (cmd == "requests" && w.size() == 2 && parse_u64(w[1], &u) && u <= 0xffffffffu) {
        return ok(std::to_string(request_count(uint32_t(u))));
    }
    // Also the answer to a known command with a wrong argument or word count, such as "pause now",
    // so the whole line is echoed back.
    return fail("unknown command: " + line);
}

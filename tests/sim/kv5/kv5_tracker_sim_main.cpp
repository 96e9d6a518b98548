// kv5_tracker_sim: the simulated kv5 tracker as a process, for end-to-end tests and the
// demo. It listens on "ZELVO-<name>" until SIGINT/SIGTERM or a "quit" command, and takes
// control lines (see `help`) from a FIFO (--control PATH, made when missing) and, with
// --stdin, from standard input. Each line's answer ("ok ..." / "error ...") goes to
// standard output, after a first line "listening ZELVO-<name>" once it listens.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kv5_sim.h"

namespace {

// Written by the handler and read by main's loop; volatile sig_atomic_t is a type that a signal
// handler may safely store to.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

void usage() {
    fprintf(stderr,
            "usage: kv5_tracker_sim --name NAME [--rate HZ] [--serial S] [--model M]\n"
            "       [--offset US] [--control FIFO] [--stdin] [--image PGM] [--image-rate HZ]\n"
            "       [--always] [--pattern fixed|circle|sweep]\n"
            "  --always  streams go out without a subscription\n");
}

// Splits what arrived into lines; a line longer than the buffer is dropped whole.
struct line_reader_t {
    // Start of a line whose newline has not arrived yet, so one line may be spread over several
    // reads.
    std::string pending;
    // A line of exactly 4096 bytes is still delivered. Byte 4097 sets this flag, and the next
    // newline then discards the line and clears the flag.
    bool overflow = false;
    // Calls on_line once per complete line, without the newline, and keeps the rest for the next
    // call: "ab\ncd" delivers "ab" and holds "cd". The string passed is pending itself, cleared
    // right afterwards, so on_line must not keep a reference to it.
    template <typename F>
    void feed(const char* data, size_t n, F on_line) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                if (!overflow) on_line(pending);
                pending.clear();
                overflow = false;
            } else if (pending.size() < 4096) {
                pending.push_back(data[i]);
            } else {
                overflow = true;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string name, control, image_path;
    // A negative value means the option was not given and the stream's rate is left alone; 0 is
    // passed on as a rate.
    double rate = -1, image_rate = -1;
    bool use_stdin = false, always = false;
    kv5_sim_t sim;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and advances the loop's i, so the value is
        // not read as an option itself. Exits with status 2 when nothing follows.
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "kv5_tracker_sim: %s needs a value\n", what);
                usage();
                exit(2);
            }
            return argv[++i];
        };
        // Serial, model, offset and pattern act on the simulator at once, in command line order;
        // the other values wait in locals until every argument is read. Base 0 in the offset's
        // conversion accepts hexadecimal, so 0x10 is 16.
        if (a == "--name")
            name = value("--name");
        else if (a == "--rate")
            rate = atof(value("--rate").c_str());
        else if (a == "--serial")
            sim.set_serial(value("--serial"));
        else if (a == "--model")
            sim.set_model(value("--model"));
        else if (a == "--offset")
            sim.set_clock_offset_us(strtoll(value("--offset").c_str(), nullptr, 0));
        else if (a == "--control")
            control = value("--control");
        else if (a == "--stdin")
            use_stdin = true;
        else if (a == "--image")
            image_path = value("--image");
        else if (a == "--image-rate")
            image_rate = atof(value("--image-rate").c_str());
        else if (a == "--always")
            always = true;
        else if (a == "--pattern") {
            std::string reply;
            // Uses the same command text as a control line, so the message for a refused pattern
            // is the simulator's own reply.
            if (sim.command("pattern " + value("--pattern"), &reply) != KV5_SIM_OK) {
                fprintf(stderr, "kv5_tracker_sim: %s\n", reply.c_str());
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }
    if (name.empty()) {
        usage();
        return 2;
    }
    if (rate >= 0) sim.set_stream_rate(KV5_SIM_STREAM_GAZE, rate);
    if (image_rate >= 0) sim.set_stream_rate(KV5_SIM_STREAM_IMAGE, image_rate);
    if (!image_path.empty()) {
        kv5_sim_image_t img;
        if (!kv5_sim_load_pgm(image_path, &img)) {
            fprintf(stderr, "kv5_tracker_sim: %s is not an 8-bit binary PGM\n", image_path.c_str());
            return 2;
        }
        sim.set_image(img);
    }
    if (always) {
        const uint32_t ids[] = {KV5_SIM_STREAM_GAZE, KV5_SIM_STREAM_PRESENCE,
                                KV5_SIM_STREAM_WEARABLE, KV5_SIM_STREAM_IMAGE};
        for (uint32_t id : ids) sim.set_stream_mode(id, KV5_SIM_STREAM_ALWAYS);
    }

    int fifo = -1;
    if (!control.empty()) {
        // A FIFO that already exists at this path is reused, so EEXIST does not count as a
        // failure.
        if (mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
            fprintf(stderr, "kv5_tracker_sim: cannot make %s: %s\n", control.c_str(),
                    strerror(errno));
            return 1;
        }
        // Read-write, so the FIFO never reports end of file when a writer goes away.
        fifo = open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) {
            fprintf(stderr, "kv5_tracker_sim: cannot open %s: %s\n", control.c_str(),
                    strerror(errno));
            return 1;
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, a reader of standard output that goes away makes writes fail instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // The handlers are installed and the FIFO is open by now, so whoever reads the "listening"
    // line can send commands or signals at once.
    if (sim.start(name) != KV5_SIM_OK) {
        fprintf(stderr, "kv5_tracker_sim: cannot listen on ZELVO-%s\n", name.c_str());
        return 1;
    }
    printf("listening ZELVO-%s\n", name.c_str());
    // Standard output to a pipe is fully buffered; without the flush a waiting test would not see
    // the line.
    fflush(stdout);

    // One reader per source, so that half a line from the FIFO is never joined to text from
    // standard input.
    line_reader_t fifo_lines, stdin_lines;
    bool quit = false;
    auto on_line = [&](const std::string& line) {
        if (line.empty()) return;
        if (line == "quit") {
            // Only the main loop's condition looks at this flag, so lines that arrived behind
            // "quit" in the same read are still answered.
            quit = true;
            printf("ok\n");
        } else {
            std::string reply;
            sim.command(line, &reply);
            printf("%s\n", reply.c_str());
        }
        fflush(stdout);
    };
    bool stdin_open = use_stdin;
    char buf[4096];
    while (!g_stop && !quit) {
        pollfd fds[2];
        int n = 0;
        if (fifo >= 0) fds[n++] = {fifo, POLLIN, 0};
        if (stdin_open) fds[n++] = {0, POLLIN, 0};
        // The 100 ms limit bounds the delay when a signal lands between the loop's test of g_stop
        // and this call. Timeouts and interrupted calls both go back to that test. With no
        // descriptors the call is just a sleep.
        int rc = poll(fds, nfds_t(n), 100);
        if (rc <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (fds[i].fd == 0 && got <= 0) {
                // At end of input the descriptor would stay ready and poll would return at once
                // each time, so it leaves the set. The process runs on until a signal or "quit".
                stdin_open = false;
                continue;
            }
            if (got <= 0) continue;
            (fds[i].fd == 0 ? stdin_lines : fifo_lines).feed(buf, size_t(got), on_line);
        }
    }
    sim.stop();
    if (fifo >= 0) close(fifo);
    return 0;
}

// Entry point of zelvo_engine: options, optional detach, the console and log-file sink,
// the start-up of the feature components and the services host, then the host loop on the
// main thread for the life of the process.
//
// Every path is derived from the executable's own directory (/proc/self/exe); the two
// options are the only switches. The signal handler runs on whichever thread takes the
// signal and uses only async-signal-safe calls.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "engine/startup_features.h"
#include "engine/vd_services_host.h"
#include "log/vd_service_log.h"

namespace {

constexpr const char* kLogFileName = "zelvo_engine.log";
constexpr size_t kDatabasePathSize = 4096;
constexpr uint32_t kWebServerPort = 44059;

// Exit codes of a failed start-up.
constexpr int kExitStartupFailed = 255;
constexpr int kExitModulePathFailed = 254;
constexpr int kExitHostFailed = 253;

// Logging switch: 1 at start, 0 after "--no-log". The sink's user data points at it.
uint8_t g_logging_switch = 1;

const char kMessageHangup[] = "hangup signal catched\n";
const char kMessageTerminate[] = "terminate signal catched\n";
const char kMessageDaemonFailed[] = "Unable to daemonize, but continue any way.\n";

// Owner of a log file that was refused because another user owns it, plus one; 0 while
// none was. Set from the signal handler too, hence the type.
volatile sig_atomic_t g_foreign_log_owner = 0;
// Why a log file of the engine's own was refused: a link, or not a regular file.
enum : sig_atomic_t { kLogFileFine = 0, kLogFileLink = 1, kLogFileNotRegular = 2 };
volatile sig_atomic_t g_refused_log_file = kLogFileFine;

// The log file has a fixed name in a shared directory (/tmp once detached): never follow a
// link planted there, never block on a FIFO, never hand the descriptor to a child, append
// only to a regular file, and only to one of the engine's own user: a file planted by
// another user would let that user read, fill or rotate the engine's log. Async-signal-safe.
int open_log_file(const char* path) {
    const int fd =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    struct stat st;
    if (fd < 0) {
        // A sticky directory may refuse to open another user's file at all.
        const int e = errno;
        if (e == EACCES && lstat(path, &st) == 0 && st.st_uid != geteuid())
            g_foreign_log_owner = static_cast<sig_atomic_t>(st.st_uid) + 1;
        else if (e == ELOOP)
            g_refused_log_file = kLogFileLink;
        else if (e == EISDIR || e == ENXIO)  // a directory, or a FIFO nobody reads
            g_refused_log_file = kLogFileNotRegular;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        g_refused_log_file = kLogFileNotRegular;
        close(fd);
        return -1;
    }
    if (st.st_uid != geteuid()) {
        g_foreign_log_owner = static_cast<sig_atomic_t>(st.st_uid) + 1;
        close(fd);
        return -1;
    }
    return fd;
}

// Appends the text and a newline as one write, so lines of several writers do not mix.
// A line whose file cannot be opened is dropped. Async-signal-safe.
void write_log_line(const char* path, const char* text, size_t length, bool add_newline) {
    const int saved_errno = errno;
    const int fd = open_log_file(path);
    if (fd >= 0) {
        char newline = '\n';
        struct iovec parts[2] = {{const_cast<char*>(text), length}, {&newline, 1}};
        ssize_t ignored = writev(fd, parts, add_newline ? 2 : 1);
        (void)ignored;
        close(fd);
    }
    errno = saved_errno;
}

void log_message(const char* path, const char* text) {
    write_log_line(path, text, strlen(text), true);
}

void system_log(const char* text) {
    log_message(kLogFileName, text);
}

void signal_handler(int signal) {
    if (signal == SIGHUP) {
        write_log_line(kLogFileName, kMessageHangup, sizeof(kMessageHangup) - 1, false);
    } else if (signal == SIGTERM) {
        write_log_line(kLogFileName, kMessageTerminate, sizeof(kMessageTerminate) - 1, false);
        _exit(0);
    }
}

void close_all_descriptors() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // One call instead of one per possible descriptor (the table may be huge).
    if (close_range(0, ~0U, 0) == 0) return;
#endif
    for (int fd = getdtablesize(); fd >= 0; --fd) close(fd);
}

void daemonize() {
    // Started by process 1: detached already.
    if (getppid() == 1) return;
    const pid_t pid = fork();
    if (pid < 0) _exit(1);
    if (pid > 0) _exit(0);

    setsid();
    close_all_descriptors();
    const int null_fd = open("/dev/null", O_RDWR);
    const bool out_ok = null_fd == 0 && dup(null_fd) == 1;
    const bool err_ok = out_ok && dup(null_fd) == 2;
    umask(027);
    const bool dir_ok = chdir("/tmp") == 0;
    if (!dir_ok || !out_ok || !err_ok) {
        write_log_line(kLogFileName, kMessageDaemonFailed, sizeof(kMessageDaemonFailed) - 1, false);
    }

    signal(SIGCHLD, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void log_func(void* data, vd_service_log_level_t level, const char* text) {
    const auto* logging = static_cast<const uint8_t*>(data);
    if (logging == nullptr || *logging == 0 || text == nullptr) return;
    const char* colour = "";
    switch (static_cast<int>(level)) {
        case 0:
            colour = "\033[31m";
            break;
        case 1:
            colour = "\033[33m";
            break;
        case 2:
            colour = "\033[96m";
            break;
        case 3:
            colour = "\033[35m";
            break;
        default:
            break;
    }
    fputs(colour, stdout);
    printf("%s\033[0m\n", text);
    fflush(stdout);
    system_log(text);
    const sig_atomic_t foreign = g_foreign_log_owner;
    const sig_atomic_t refused = g_refused_log_file;
    if (foreign != 0 || refused != kLogFileFine) {
        // Said once, on the console and on standard error; the lines go to standard error.
        static bool said = false;
        if (!said) {
            said = true;
            char notice[256];
            if (foreign != 0) {
                snprintf(notice, sizeof(notice),
                         "Not writing the log file %s: it belongs to user %ld, not to the "
                         "engine's user %ld; logging to standard error",
                         kLogFileName, static_cast<long>(foreign) - 1,
                         static_cast<long>(geteuid()));
            } else {
                snprintf(notice, sizeof(notice),
                         "Not writing the log file %s: it is %s; logging to standard error",
                         kLogFileName,
                         refused == kLogFileLink ? "a symbolic link" : "not a regular file");
            }
            printf("\033[33m%s\033[0m\n", notice);
            fflush(stdout);
            fprintf(stderr, "%s\n", notice);
        }
        fprintf(stderr, "%s\n", text);
    }
}

#define MAIN_LOG(log, level, function, ...) \
    vd_service_log((log), (level), "main", (function), __LINE__, __VA_ARGS__)

constexpr const char* kNoDirectory =
    "[FATAL] Could not find a directory for current running process";

// Reads the executable path into a zeroed buffer of `limit` bytes; a link that cannot be
// read or fills the whole buffer fails.
bool read_executable_path(char* buffer, size_t limit) {
    memset(buffer, 0, limit);
    const ssize_t n = readlink("/proc/self/exe", buffer, limit);
    return n > 0 && static_cast<size_t>(n) < limit;
}

// The executable directory followed by `suffix`, in out[out_size].
bool get_path_to_subfolder(const vd_service_custom_log_t* log, const char* executable_path,
                           const char* suffix, char* out, size_t out_size) {
    const char* slash = strrchr(executable_path, '/');
    if (slash == nullptr) {
        MAIN_LOG(log, VD_SERVICE_LOG_LEVEL_ERROR, "get_path_to_subfolder", "%s", kNoDirectory);
        return false;
    }
    const size_t dir_length = static_cast<size_t>(slash - executable_path);
    const size_t suffix_length = strlen(suffix);
    if (dir_length + suffix_length + 1 > out_size) {
        MAIN_LOG(log, VD_SERVICE_LOG_LEVEL_ERROR, "get_path_to_subfolder",
                 "[FATAL] Path to subfolder does not fit in %zu", out_size);
        return false;
    }
    memcpy(out, executable_path, dir_length);
    memcpy(out + dir_length, suffix, suffix_length + 1);
    return true;
}

// One step's path: executable path read with `limit` bytes, then the directory and suffix.
bool get_step_path(const vd_service_custom_log_t* log, const char* step, size_t limit,
                   const char* suffix, char* out, size_t out_size) {
    char executable_path[kDatabasePathSize];
    if (limit > sizeof(executable_path)) limit = sizeof(executable_path);
    if (!read_executable_path(executable_path, limit) ||
        !get_path_to_subfolder(log, executable_path, suffix, out, out_size)) {
        MAIN_LOG(log, VD_SERVICE_LOG_LEVEL_ERROR, step, "%s", kNoDirectory);
        return false;
    }
    return true;
}

bool set_up_persist(const vd_service_custom_log_t* log, startup_features_t* features) {
    char database_path[kDatabasePathSize];
    if (!get_step_path(log, "get_database_path", kDatabasePathSize, "/db/config.db", database_path,
                       sizeof(database_path))) {
        return false;
    }
    char reason[256];
    if (!startup_features_set_up_persist(log, database_path, features, reason, sizeof(reason))) {
        // The engine ends here: say which file and why, where an operator looks first.
        MAIN_LOG(log, VD_SERVICE_LOG_LEVEL_ERROR, "set_up_persist",
                 "Unable to use the database '%s': %s", database_path,
                 reason[0] != '\0' ? reason : "unknown cause");
        MAIN_LOG(log, VD_SERVICE_LOG_LEVEL_ERROR, "set_up_persist",
                 "Unable to load persistant data, will not be able to load/store profiles.");
        return false;
    }
    return true;
}

bool set_up_calibration(const vd_service_custom_log_t* log, startup_features_t* features) {
    char modules_path[kDatabasePathSize];
    if (!get_step_path(log, "get_platform_modules_path", kDatabasePathSize, "/platform_modules",
                       modules_path, sizeof(modules_path))) {
        return false;
    }
    startup_features_set_up_calibration(log, modules_path, features);
    return true;
}

bool set_up_web_server(const vd_service_custom_log_t* log,
                       vd_service_web_server_create_info_t& info) {
    vd_service_web_server_create_info_t filled;
    memset(&filled, 0, sizeof(filled));
    if (!get_step_path(log, "get_cert_path", VD_SERVICES_HOST_PATH_SIZE, "/ssl/cert.pem",
                       filled.certificate_path, sizeof(filled.certificate_path)) ||
        !get_step_path(log, "get_cert_path", VD_SERVICES_HOST_PATH_SIZE, "/ssl/key.pem",
                       filled.private_key_path, sizeof(filled.private_key_path))) {
        MAIN_LOG(log, VD_SERVICE_LOG_LEVEL_ERROR, "set_up_web_server",
                 "Web socket server will not be started");
        return false;
    }
    filled.port = kWebServerPort;
    filled.enabled = 1;
    info = filled;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool daemon_mode = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--daemonize") == 0) {
            daemon_mode = true;
        } else if (strcmp(argv[i], "--no-log") == 0) {
            g_logging_switch = 0;
        }
    }
    if (daemon_mode) daemonize();

    static vd_service_custom_log_t sink = {log_func, &g_logging_switch};
    startup_features_t features;
    memset(&features, 0, sizeof(features));

    if (!set_up_persist(&sink, &features) || !set_up_calibration(&sink, &features)) {
        startup_features_destroy(&features);
        return kExitStartupFailed;
    }

    static vd_services_host_create_info info;
    memset(&info, 0, sizeof(info));
    if (!get_step_path(&sink, "get_platform_modules_path", VD_SERVICES_HOST_PATH_SIZE,
                       "/platform_modules", info.platform_modules_path,
                       sizeof(info.platform_modules_path))) {
        startup_features_destroy(&features);
        return kExitModulePathFailed;
    }
    info.log = &sink;
    info.local_ipc.enabled = 1;
    set_up_web_server(&sink, info.web_server);
    startup_features_fill_handlers(&sink, &features, &info.feature_handlers);

    vd_services_host_t* host = nullptr;
    if (!vd_services_host_create(&host, &info)) {
        startup_features_release_display_info(&features);
        startup_features_destroy(&features);
        return kExitHostFailed;
    }
    vd_services_host_run(host);
    vd_services_host_stop(host);
    startup_features_release_display_info(&features);
    vd_services_host_destroy(host);
    startup_features_destroy(&features);
    return 0;
}

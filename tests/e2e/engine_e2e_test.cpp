// The engine as a process: connections, clean-up and slot reuse on the local endpoint, and
// the start-up's options, daemon mode and exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "vdsp/service_protocol_messages.h"

namespace zelvo_e2e {
namespace {

constexpr int kTimeoutMs = 10000;

std::string line_for(const std::string& text) {
    return "\"" + text + "\"";
}

std::string cleaned_up(int client, int server = 1) {
    return line_for("Cleaned up client " + std::to_string(client) + " of server " +
                    std::to_string(server));
}

bool send_list_devices(Client& client, uint32_t message_id) {
    return client.send_message([&](vdsp_context_t* ctx, vdsp_send_func send, void* user) {
        return vdsp_request_list_devices(ctx, message_id, send, user);
    });
}

class EngineE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        stage_ = Stage::create(std::string("engine_") + info->name());
        ASSERT_NE(stage_, nullptr);
    }

    void start(const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(engine_.start(*stage_, args));
        ASSERT_NE(engine_.wait_for_output("Started listening for socket connections!", kTimeoutMs),
                  std::string::npos)
            << engine_.output();
    }

    std::unique_ptr<Stage> stage_;
    Engine engine_;
};

TEST_F(EngineE2E, HandshakesReturnClientIndicesAndAreReported) {
    start();
    ClientPair first = ClientPair::connect();
    ClientPair second = ClientPair::connect();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    const std::set<int> ids = {first.command->client_id(), first.subscription->client_id(),
                               second.command->client_id(), second.subscription->client_id()};
    EXPECT_EQ(ids, (std::set<int>{0, 1, 2, 3}));
    for (int id : ids) {
        EXPECT_NE(
            engine_.wait_for_output(
                line_for("Client " + std::to_string(id) + " connected for server 1"), kTimeoutMs),
            std::string::npos);
    }
    // Info lines in their colour with the reset, and the same lines plain in the log file.
    const std::string output = engine_.output();
    EXPECT_NE(output.find("\033[96mvd_services_host("), std::string::npos);
    EXPECT_NE(output.find("in function \"run_server\"\033[0m\n"), std::string::npos);
    const std::string log = read_file(stage_->work_dir() + "/zelvo_engine.log");
    EXPECT_NE(
        log.find("\"Client 0 connected for server 1\" in function \"vd_service_head_connected\"\n"),
        std::string::npos);
    EXPECT_EQ(log.find("\033["), std::string::npos);
}

TEST_F(EngineE2E, MalformedFrameDropsOnlyThatClient) {
    start();
    ClientPair bad = ClientPair::connect();
    ClientPair good = ClientPair::connect();
    ASSERT_TRUE(bad.ok() && good.ok());
    const int bad_id = bad.command->client_id();
    const int good_id = good.command->client_id();

    // A header whose check word does not match.
    const unsigned char broken[16] = {'v', 'd', 's', 'p', 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    ASSERT_TRUE(bad.command->send(broken, sizeof(broken)));
    ASSERT_NE(engine_.wait_for_output("vdsp error : VDSP_ERROR_INVALID_DATA", kTimeoutMs),
              std::string::npos);
    // A warning, after the parser's error line.
    EXPECT_NE(engine_.output().find("\033[33mvd_service_core("), std::string::npos);
    EXPECT_NE(engine_.output().find("\033[31mservice_protocol_parser("), std::string::npos);

    ASSERT_TRUE(send_list_devices(*good.command, 1));
    ASSERT_TRUE(send_list_devices(*bad.command, 2));
    const std::string bad_gone =
        line_for("Command client " + std::to_string(bad_id) + " could not be found!");
    EXPECT_NE(engine_.wait_for_output(bad_gone, kTimeoutMs), std::string::npos);

    // The dropped client's connections stay open.
    EXPECT_FALSE(bad.command->wait_closed(200));
    EXPECT_FALSE(bad.subscription->wait_closed(50));

    // Everything the good client sent has been handled once its close is reported.
    ASSERT_TRUE(send_list_devices(*good.command, 3));
    good.command->close();
    ASSERT_NE(engine_.wait_for_output(cleaned_up(good_id), kTimeoutMs), std::string::npos);
    const std::string good_gone =
        "Command client " + std::to_string(good_id) + " could not be found!";
    EXPECT_EQ(engine_.output().find(good_gone), std::string::npos) << engine_.output();
}

TEST_F(EngineE2E, DisconnectIsCleanedUpAndItsSlotReused) {
    start();
    ClientPair pair = ClientPair::connect();
    ASSERT_TRUE(pair.ok());
    const int command_id = pair.command->client_id();
    pair.command->close();
    // Nothing but the disconnect wakes the loop here (the loop may clean up before the head
    // thread has logged the disconnect).
    ASSERT_NE(engine_.wait_for_output(
                  line_for("Client " + std::to_string(command_id) + " disconnected for server 1"),
                  kTimeoutMs),
              std::string::npos);
    ASSERT_NE(engine_.wait_for_output(cleaned_up(command_id), kTimeoutMs), std::string::npos);

    // After the clean-up the slot is free for the next connection.
    std::unique_ptr<Client> next = Client::connect(kCommandMode);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->client_id(), command_id);
    EXPECT_TRUE(send_list_devices(*next, 1));
    next->close();
    EXPECT_NE(engine_.wait_for_output(cleaned_up(command_id), kTimeoutMs,
                                      engine_.output().find(cleaned_up(command_id)) + 1),
              std::string::npos);
    EXPECT_EQ(engine_.output().find("Command client " + std::to_string(command_id) +
                                    " could not be found!"),
              std::string::npos);
}

TEST_F(EngineE2E, ServesAllSlotsRefusesTheNextAndReusesAFreedOne) {
    start();
    std::vector<std::unique_ptr<Client>> clients;
    std::set<int> ids;
    for (int i = 0; i < 256; ++i) {
        std::unique_ptr<Client> client =
            Client::connect(i % 2 == 0 ? kCommandMode : kSubscriptionMode);
        ASSERT_NE(client, nullptr) << "connection " << i;
        ids.insert(client->client_id());
        clients.push_back(std::move(client));
    }
    EXPECT_EQ(ids.size(), 256u);
    EXPECT_EQ(*ids.begin(), 0);
    EXPECT_EQ(*ids.rbegin(), 255);

    int error = 0;
    EXPECT_EQ(Client::connect_once(kCommandMode, &error), nullptr);
    EXPECT_NE(error, 0);
    EXPECT_NE(engine_.wait_for_output("Error accepting new client, all slots occupied", kTimeoutMs),
              std::string::npos);

    // The other connections still work.
    EXPECT_TRUE(send_list_devices(*clients[254], 1));

    const int freed = clients[17]->client_id();
    clients[17]->close();
    ASSERT_NE(engine_.wait_for_output(cleaned_up(freed), kTimeoutMs), std::string::npos);
    std::unique_ptr<Client> again = Client::connect(kCommandMode);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->client_id(), freed);
}

// ---- start-up -----------------------------------------------------------------------------

TEST(EngineStartup, NoLogKeepsStandardOutputEmpty) {
    std::unique_ptr<Stage> stage = Stage::create("startup_nolog");
    ASSERT_NE(stage, nullptr);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {"--no-log"}));
    ClientPair pair = ClientPair::connect();
    ASSERT_TRUE(pair.ok());
    pair.command->close();
    usleep(200 * 1000);
    ASSERT_EQ(kill(engine.child(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(engine.wait_child(kTimeoutMs, &status));
    // In the foreground SIGTERM keeps its default effect.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    ASSERT_TRUE(engine.wait_output_closed(kTimeoutMs));
    EXPECT_EQ(engine.output(), "");
    EXPECT_EQ(read_file(stage->work_dir() + "/zelvo_engine.log"), "");
}

TEST(EngineStartup, UnknownAndPrefixedArgumentsAreIgnored) {
    std::unique_ptr<Stage> stage = Stage::create("startup_args");
    ASSERT_NE(stage, nullptr);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {"--daemonizex", "--verbose", "--no-logs", "-d"}));
    // Still in the foreground, logging, and in its own working directory.
    ASSERT_NE(engine.wait_for_output("Started listening for socket connections!", kTimeoutMs),
              std::string::npos);
    ClientPair pair = ClientPair::connect();
    EXPECT_TRUE(pair.ok());
    int status = 0;
    EXPECT_FALSE(engine.wait_child(100, &status));
    EXPECT_EQ(engine.wait_engine_pid(kTimeoutMs), engine.child());
    EXPECT_NE(read_file(stage->work_dir() + "/zelvo_engine.log")
                  .find("Started listening for socket connections!"),
              std::string::npos);
}

// The database comes first in the start-up: without a db/ directory beside the executable the
// engine ends with 255 before it serves anything.
TEST(EngineStartup, NoDatabaseDirectoryExitsWith255) {
    std::unique_ptr<Stage> stage = Stage::create("startup_nodb");
    ASSERT_NE(stage, nullptr);
    ASSERT_EQ(rmdir((stage->dir() + "/db").c_str()), 0);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {}));
    int status = 0;
    ASSERT_TRUE(engine.wait_child(kTimeoutMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    ASSERT_TRUE(engine.wait_output_closed(kTimeoutMs));
    const std::string output = engine.output();
    EXPECT_NE(output.find("Cannot open database"), std::string::npos) << output;
    EXPECT_NE(output.find("\"Unable to load persistant data, will not be able to load/store "
                          "profiles.\" in function \"set_up_persist\""),
              std::string::npos)
        << output;
}

struct LongPathCase {
    size_t directory_length;
    const char* first_line;
};

// Directories too long for the module path. The database path beside the executable comes
// first and is longer still than SQLite opens (512 bytes), so these end at the database with
// 255: the module-path exit 254 cannot arise behind a working database.
class EngineLongDirectory : public ::testing::TestWithParam<LongPathCase> {};

TEST_P(EngineLongDirectory, EndsAtTheDatabaseWith255) {
    std::unique_ptr<Stage> stage = Stage::create("startup_longpath", GetParam().directory_length);
    ASSERT_NE(stage, nullptr);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {}));
    int status = 0;
    ASSERT_TRUE(engine.wait_child(kTimeoutMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    ASSERT_TRUE(engine.wait_output_closed(kTimeoutMs));
    const std::string output = engine.output();
    EXPECT_NE(output.find(GetParam().first_line), std::string::npos) << output;
    EXPECT_EQ(output.find("get_platform_modules_path"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EngineLongDirectory,
    ::testing::Values(
        // The executable path fits; the database path is beyond SQLite's limit.
        LongPathCase{1008, "Cannot open database"},
        // The executable path itself fills the 1024-byte buffer of the module path, but not
        // the 4096 bytes of the database path.
        LongPathCase{1100, "Cannot open database"}));

struct DaemonCase {
    const char* name;
    std::vector<std::string> args;
};

class EngineDaemon : public ::testing::TestWithParam<DaemonCase> {};

TEST_P(EngineDaemon, DetachesIntoTmpAndEndsWithZeroOnSigterm) {
    // Adopt the detached engine so that its exit code can be read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::unique_ptr<Stage> stage = Stage::create(std::string("daemon_") + GetParam().name);
    ASSERT_NE(stage, nullptr);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, GetParam().args, Launch::kPrivateTmp));
    int status = 0;
    ASSERT_TRUE(engine.wait_child(kTimeoutMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const pid_t daemon = engine.wait_engine_pid(kTimeoutMs);
    ASSERT_GT(daemon, 0);
    EXPECT_NE(daemon, engine.child());
    // A session of its own: the detached child may be seen just before its setsid().
    for (int i = 0; i < 500 && getsid(daemon) != daemon; ++i) usleep(10 * 1000);
    EXPECT_EQ(getsid(daemon), daemon);
    ClientPair pair = ClientPair::connect();
    ASSERT_TRUE(pair.ok());
    // The detached engine closed every inherited descriptor, our pipe among them.
    EXPECT_TRUE(engine.wait_output_closed(kTimeoutMs));
    EXPECT_EQ(engine.output(), "");

    const std::string log_path = stage->tmp_dir() + "/zelvo_engine.log";
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    for (int i = 0;
         i < 500 && read_file(log_path).find("hangup signal catched") == std::string::npos; ++i) {
        usleep(10 * 1000);
    }
    EXPECT_NE(read_file(log_path).find("hangup signal catched\n"), std::string::npos);
    // SIGHUP is only logged: the engine still serves.
    EXPECT_TRUE(ClientPair::connect().ok());

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    ASSERT_TRUE(Engine::wait_pid(daemon, kTimeoutMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string log = read_file(log_path);
    EXPECT_NE(log.find("terminate signal catched\n"), std::string::npos);
    EXPECT_EQ(log.find("Starting web socket server"), std::string::npos) << log;  // --no-log
    struct stat st;
    ASSERT_EQ(stat(log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read_file(stage->work_dir() + "/zelvo_engine.log"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, EngineDaemon,
    ::testing::Values(DaemonCase{"daemonize_first", {"--daemonize", "--no-log"}},
                      DaemonCase{"nolog_first", {"--no-log", "--daemonize"}}),
    [](const ::testing::TestParamInfo<DaemonCase>& info) { return info.param.name; });

TEST(EngineStartup, DaemonLogFileIsNeverFollowedThroughALink) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::unique_ptr<Stage> stage = Stage::create("daemon_symlink");
    ASSERT_NE(stage, nullptr);
    const std::string victim = stage->dir() + "/victim";
    ASSERT_EQ(symlink(victim.c_str(), (stage->tmp_dir() + "/zelvo_engine.log").c_str()), 0);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {"--daemonize"}, Launch::kPrivateTmp));
    int status = 0;
    ASSERT_TRUE(engine.wait_child(kTimeoutMs, &status));
    const pid_t daemon = engine.wait_engine_pid(kTimeoutMs);
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(ClientPair::connect().ok());
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    ASSERT_TRUE(Engine::wait_pid(daemon, kTimeoutMs, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    EXPECT_NE(lstat(victim.c_str(), &st), 0);  // nothing was written through the link
}

// A log file planted by another user (here owned by nobody and writable by all) is never
// written: not by the daemon's lines, not by its signal handler. In the foreground the
// engine says why on its console.
void plant_foreign_log(const std::string& path) {
    ASSERT_EQ(zelvo_e2e::read_file(path), "");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("planted\n", f);
    fclose(f);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
}

TEST(EngineStartup, DaemonLogFileOfAnotherUserIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::unique_ptr<Stage> stage = Stage::create("daemon_foreign_log");
    ASSERT_NE(stage, nullptr);
    mkdir((stage->dir() + "/db").c_str(), 0700);
    const std::string log_path = stage->tmp_dir() + "/zelvo_engine.log";
    plant_foreign_log(log_path);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {"--daemonize"}, Launch::kPrivateTmp));
    int status = 0;
    ASSERT_TRUE(engine.wait_child(kTimeoutMs, &status));
    const pid_t daemon = engine.wait_engine_pid(kTimeoutMs);
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(ClientPair::connect().ok());
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    EXPECT_TRUE(ClientPair::connect().ok());  // the hangup was taken, the engine serves on
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    ASSERT_TRUE(Engine::wait_pid(daemon, kTimeoutMs, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(log_path), "planted\n");
}

TEST(EngineStartup, LogFileOfAnotherUserIsRefusedAndTheEngineSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
    std::unique_ptr<Stage> stage = Stage::create("foreign_log");
    ASSERT_NE(stage, nullptr);
    mkdir((stage->dir() + "/db").c_str(), 0700);
    const std::string log_path = stage->work_dir() + "/zelvo_engine.log";
    plant_foreign_log(log_path);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {}));
    ASSERT_NE(engine.wait_for_output("Started listening for socket connections!", kTimeoutMs),
              std::string::npos)
        << engine.output();
    const std::string output = engine.output();
    const std::string notice =
        "Not writing the log file zelvo_engine.log: it belongs to user 65534";
    const size_t first = output.find(notice);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(notice, first + 1), std::string::npos);  // said once
    EXPECT_EQ(read_file(log_path), "planted\n");
}

// A link or a directory in the log file's place is never written through either, and the
// engine says why, once.
TEST(EngineStartup, LogFileThatIsALinkOrNoRegularFileIsRefusedAndTheEngineSaysSo) {
    struct Case {
        const char* name;
        const char* notice;
    };
    for (const Case& c : {Case{"link",
                               "Not writing the log file zelvo_engine.log: it is a "
                               "symbolic link; logging to standard error"},
                          Case{"directory",
                               "Not writing the log file zelvo_engine.log: it is "
                               "not a regular file; logging to standard error"}}) {
        std::unique_ptr<Stage> stage = Stage::create(std::string("refused_log_") + c.name);
        ASSERT_NE(stage, nullptr);
        mkdir((stage->dir() + "/db").c_str(), 0700);
        const std::string log_path = stage->work_dir() + "/zelvo_engine.log";
        const std::string victim = stage->dir() + "/victim";
        if (std::string(c.name) == "link")
            ASSERT_EQ(symlink(victim.c_str(), log_path.c_str()), 0);
        else
            ASSERT_EQ(mkdir(log_path.c_str(), 0700), 0);
        Engine engine;
        ASSERT_TRUE(engine.start(*stage, {}));
        ASSERT_NE(engine.wait_for_output("Started listening for socket connections!", kTimeoutMs),
                  std::string::npos)
            << c.name << "\n"
            << engine.output();
        const std::string output = engine.output();
        const size_t first = output.find(c.notice);
        EXPECT_NE(first, std::string::npos) << c.name << "\n" << output;
        EXPECT_EQ(output.find(c.notice, first + 1), std::string::npos) << c.name;  // said once
        struct stat st;
        EXPECT_NE(lstat(victim.c_str(), &st), 0) << c.name;
    }
}

TEST(EngineStartup, NoDetachingWhenTheParentIsProcessOne) {
    std::unique_ptr<Stage> stage = Stage::create("daemon_init_parent");
    ASSERT_NE(stage, nullptr);
    Engine engine;
    ASSERT_TRUE(engine.start(*stage, {"--daemonize"}, Launch::kParentInit));
    ASSERT_NE(engine.wait_for_output("Started listening for socket connections!", kTimeoutMs),
              std::string::npos)
        << engine.output();
    const pid_t pid = engine.wait_engine_pid(kTimeoutMs);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ClientPair::connect().ok());
    // No fork (one engine process, still writing to our pipe) and no change of directory.
    EXPECT_EQ(engine.engine_pids().size(), 1u);
    char cwd[4096] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd) - 1), 0);
    EXPECT_EQ(std::string(cwd), stage->work_dir());
    EXPECT_NE(read_file(stage->work_dir() + "/zelvo_engine.log").find("Started listening"),
              std::string::npos);

    // No handler was installed: SIGTERM keeps its default effect.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(engine.wait_child(kTimeoutMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

}  // namespace
}  // namespace zelvo_e2e

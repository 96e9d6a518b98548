// Interface, marn and velk upgraders against simulated devices behind the test host transport.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fwupgrade/fwupgrade.h"
#include "fwupgrade/transport_helper.h"
#include "marn_device.h"
#include "package_builder.h"
#include "sim_host.h"
#include "velk_device.h"

namespace {

// Pairs of state number and progress in the order received. Tests compare the whole log, so a
// repeated, missing or swapped report fails them.
typedef std::vector<std::pair<int, int>> state_log;

// The user pointer must be the address of a state_log; SetUp passes the fixture's states through
// receiver.user_data.
void record_state(zelvo_fwupgrade_state_t state, int progress, void* user) {
    static_cast<state_log*>(user)->push_back({int(state), progress});
}

// The text is copied into a std::string, so the check can run long after the caller's buffer is
// gone.
void record_line(void* user, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

// Byte i is (i * 31 + 5) mod 256: 5, 36, 67 and so on, with i = 9 wrapping from 284 to 28. As 31
// is odd, the values repeat only after 256 bytes, so bytes lost or swapped within such a stretch
// show up when the device's copy is compared.
std::vector<uint8_t> test_image(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + 5);
    return v;
}

// Milliseconds that f takes.
double elapsed_ms(const std::function<void()>& f) {
    // The steady clock is not moved by changes to the system time, which would upset the time
    // limits checked with this helper.
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Holds one simulated device, the peer that routes connections to it, and the sinks for log lines
// and states. googletest builds a new fixture for each test, so device switches, lines and states
// start fresh, while the idle timeout and the host faults are globals that SetUp has to set again.
template <class Device>
class upgrade_fixture : public ::testing::Test {
protected:
    // The peer must be installed before a test opens a context, because creating a context already
    // connects. The sink and receiver get addresses of fixture members, which outlive the context
    // that TearDown destroys.
    void SetUp() override {
        sim_host_install(&peer);
        fwupgrade_idle_timeout_us = 300000;  // a silent device is given up quickly here
        sink.context = &lines;
        sink.log = record_line;
        receiver.user_data = &states;
        receiver.receiver = record_state;
    }
    // Destroys the context a test left in ctx. A test that destroys it itself must set ctx to null
    // afterwards, or it would be destroyed twice here.
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(zelvo_fwupgrade_context_destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        }
        // Checked after the destroy, so a connection left open on a failure path fails the test
        // that caused it.
        EXPECT_EQ(g_sim_open_connections, 0);
        // The timeout is a global that outlives the fixture; tests that raise it themselves also
        // rely on this line to put back 300 s.
        fwupgrade_idle_timeout_us = 300ull * 1000 * 1000;
    }
    // Overwrites ctx without destroying what it held, so a second call in one test goes through
    // reopen. A failed create can still leave a context in ctx, which then has to be destroyed.
    zelvo_fwupgrade_error_t open(const char* url) {
        return zelvo_fwupgrade_context_create(&ctx, url, nullptr, &sink);
    }
    // A new context, so that nothing a device left queued reaches the next case.
    zelvo_fwupgrade_error_t reopen(const char* url) {
        if (ctx) {
            EXPECT_EQ(zelvo_fwupgrade_context_destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        }
        // If the next create fails without writing ctx, TearDown must not find the pointer that
        // was just destroyed.
        ctx = nullptr;
        return open(url);
    }
    // Looks for a substring in the lines gathered since the test began, so a line from an earlier
    // call in the same test also counts as a match.
    bool logged(const std::string& part) const {
        for (const std::string& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    Device device;
    // Holds a reference to device, so it is declared after it: members are initialized in
    // declaration order.
    peer_of<Device> peer{device};
    zelvo_fwupgrade_context_t* ctx = nullptr;
    std::vector<std::string> lines;
    zelvo_fwupgrade_custom_log_t sink;
    state_log states;
    fwupgrade_custom_state_receiver_t receiver;
};

// ---- interface ----------------------------------------------------------------------------

typedef upgrade_fixture<marn_device_t> FwupgradeInterface;

// The context pointer is an int[2]: entry 0 counts allocations and entry 1 counts frees.
void* counting_malloc(void* c, size_t n) {
    ++static_cast<int*>(c)[0];
    return malloc(n);
}
// Counts the call before freeing, so a null p would be counted as well.
void counting_free(void* c, void* p) {
    ++static_cast<int*>(c)[1];
    free(p);
}

// Runs in two halves: first calls with a missing context or a bad create argument, then calls on a
// live context with a missing output or package.
TEST_F(FwupgradeInterface, ArgumentErrors) {
    // A null log or allocator pointer is accepted elsewhere in these tests, but a struct that is
    // given must be filled in. This one has no function, and the allocator below can allocate but
    // not free.
    zelvo_fwupgrade_custom_log_t no_fn = {nullptr, nullptr};
    zelvo_fwupgrade_custom_alloc_t no_free = {nullptr, counting_malloc, nullptr};
    const char* url = "zelvo-yrb://tracker";
    EXPECT_EQ(zelvo_fwupgrade_context_create(nullptr, url, nullptr, nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_context_create(&ctx, nullptr, nullptr, nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_context_create(&ctx, url, nullptr, &no_fn),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_context_create(&ctx, url, &no_free, nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    // None of the refused creates may write ctx; a stray value would also be destroyed by
    // TearDown.
    EXPECT_EQ(ctx, nullptr);
    int v;
    zelvo_fwupgrade_state_t st;
    zelvo_fwupgrade_metadata_t md;
    // A package with an image, so that the null context, the null data or the zero size is what
    // gets the upgrade call refused.
    std::vector<uint8_t> pkg = package_builder().image({1}).bytes;
    EXPECT_EQ(zelvo_fwupgrade_context_destroy(nullptr), ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(nullptr, &v),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_get_state(nullptr, &st), ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_get_eye_tracker_metadata(nullptr, &md),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(nullptr, pkg.data(), pkg.size(), nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_factory_reset(nullptr), ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    // The remaining checks need a live context, so that the null output or the empty package is
    // the one thing wrong.
    ASSERT_EQ(open(url), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(ctx, nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_get_state(ctx, nullptr), ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_get_eye_tracker_metadata(ctx, nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, nullptr, 10, nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), 0, nullptr),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(lines.empty());  // argument errors are not logged
    // A table with all its entries null is refused just like a null table.
    zelvo_fwupgrade_host_transport_t partial = {};
    EXPECT_EQ(zelvo_fwupgrade_set_host_transport(&partial),
              ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zelvo_fwupgrade_set_host_transport(nullptr), ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
}

// Works on its own out pointer and leaves the fixture's ctx null, so the context made here has to
// be destroyed inside the test.
TEST_F(FwupgradeInterface, SchemePicksUpgraderAndUnknownLeavesOutUntouched) {
    int counts[2] = {0, 0};
    zelvo_fwupgrade_custom_alloc_t alloc = {counts, counting_malloc, counting_free};
    // A non-null address that is only compared, never dereferenced. If the failed create wrote
    // anything to out, even null, the comparison would show it.
    zelvo_fwupgrade_context_t* sentinel = reinterpret_cast<zelvo_fwupgrade_context_t*>(&counts);
    zelvo_fwupgrade_context_t* out = sentinel;
    EXPECT_EQ(zelvo_fwupgrade_context_create(&out, "tcp://host", &alloc, nullptr),
              ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(out, sentinel);
    // The unsupported scheme is noticed after one block was allocated, and that block is given
    // back: one allocation, one free.
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 1);
    ASSERT_EQ(zelvo_fwupgrade_context_create(&out, "zelvo-yrb://tracker0", &alloc, nullptr),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    int v = 0;
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(out, &v),
              ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED);  // marn has none
    EXPECT_EQ(zelvo_fwupgrade_factory_reset(out), ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(zelvo_fwupgrade_context_destroy(out), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // The counts go on from 1 and 1, so the successful create took one more block and destroy
    // returned it through the same allocator.
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 2);
}

// Creation can fail in two ways: an unknown scheme gives no context, while an upgrader that was
// picked but failed to initialize gives one that the caller must destroy.
TEST_F(FwupgradeInterface, FailedInitializeStillGivesAContextToDestroy) {
    // Creating a marn context connects with mode 6, so this fault makes the create itself fail.
    g_sim_faults.refuse_mode = 6;
    EXPECT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(logged("upgrader_marn("));
    EXPECT_TRUE(logged(
        "error \"ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED\" (00000004) in function \"initialize\""));
    EXPECT_EQ(zelvo_fwupgrade_context_destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // Keeps TearDown from destroying this context again if the next open does not write ctx.
    ctx = nullptr;
    // A failing close is logged by terminate but destroy still succeeds and frees everything.
    g_sim_faults.refuse_mode = -1;
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // Set after the open, so that the fault meets the close alone.
    g_sim_faults.disconnect_error = 1;
    EXPECT_EQ(zelvo_fwupgrade_context_destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    ctx = nullptr;
    g_sim_faults.disconnect_error = 0;
    EXPECT_TRUE(logged("in function \"terminate\""));
    // The connection is gone although its close reported an error.
    EXPECT_EQ(g_sim_open_connections, 0);
    std::string long_url = "rix-tcp://" + std::string(246, 'h');  // 256 characters
    // The scheme is 10 characters, and 10 + 246 = 256. The length is refused by the velk upgrader
    // rather than by the argument checks of create, which is why this INVALID_PARAMETER does
    // appear in the log.
    EXPECT_EQ(open(long_url.c_str()), ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(logged("upgrader_velk("));
}

// Needs no device, so it is a plain TEST. A code without a name is formatted in hexadecimal: 99
// gives 0x63.
TEST(FwupgradeErrors, NamesAndTransportMapping) {
    char buffer[64];
    EXPECT_STREQ(fwupgrade_error_name(10, buffer), "ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE");
    EXPECT_STREQ(fwupgrade_error_name(99, buffer), "Undefined zelvo error (0x63).");
    // Each pair is a transport result and the library error it becomes. 0, 3 and 4 have results of
    // their own (0, 5 and 4); the others tried here, -1 among them, fall together into 1.
    const int expected[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 5}, {4, 4}, {5, 1}, {6, 1}, {-1, 1}};
    for (const auto& e : expected)
        EXPECT_EQ(int(fwupgrade_error_from_transport_error(e[0])), e[1]) << e[0];
}

// ---- marn -----------------------------------------------------------------------------------

typedef upgrade_fixture<marn_device_t> FwupgradeMarn;

// The image has to arrive whole and in order over a second connection, which is closed again while
// the control connection stays open.
TEST_F(FwupgradeMarn, FullUpgradeReportsEachStateOnce) {
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    device.short_chunk_first = true;
    std::vector<uint8_t> image = test_image(5000);
    std::vector<uint8_t> pkg = package_builder().meta("firmware", "2.0").image(image).bytes;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(device.image, image);
    EXPECT_TRUE(device.image_closed);
    // The marn upgrader passes -1 as progress with each state here; the velk tests below get real
    // numbers.
    EXPECT_EQ(states, (state_log{{2, -1}, {3, -1}, {4, -1}, {5, -1}}));
    EXPECT_EQ(g_sim_open_connections, 1);  // the firmware channel is closed again
    EXPECT_TRUE(lines.empty());
    // The control channel still serves requests after the upgrade.
    zelvo_fwupgrade_state_t st;
    EXPECT_EQ(zelvo_fwupgrade_get_state(ctx, &st), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
}

TEST_F(FwupgradeMarn, PackagesTheUpgradeRefuses) {
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // The first two differ from the others in the arguments that begin the package, the third has
    // metadata but no image, and the fourth holds a single entry of 100 zero bytes.
    const std::vector<std::vector<uint8_t>> refused = {
        package_builder("UPKG", "101").image({1, 2}).bytes,
        package_builder("GKPU").image({1, 2}).bytes,
        package_builder().meta("firmware", "1").bytes,
        package_builder().entry(2, std::vector<uint8_t>(100, 0)).bytes,
    };
    for (const auto& pkg : refused) {
        EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
                  ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    }
    // Refusal comes before the upgrade starts: over all four packages the receiver heard nothing
    // and the device got no image bytes.
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(device.image.empty());
}

TEST_F(FwupgradeMarn, UnknownCodeReportsStateSevenOnceAndWaitGoesOn) {
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // Codes 11, 11 and 5 all become state 7, so three reports in a row leave one entry. Then 10
    // gives state 6 and 7 gives state 5, with which the call succeeds.
    device.firmware_codes = {11, 11, 5, 10, 7};
    std::vector<uint8_t> pkg = package_builder().image(test_image(10)).bytes;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(states, (state_log{{2, -1}, {7, -1}, {6, -1}, {5, -1}}));
}

// One context goes through five failing upgrades. Each fault is switched off before the next, so
// each result belongs to its own fault, and a failed upgrade must leave the context usable for
// another try.
TEST_F(FwupgradeMarn, UpgradeFailuresMidway) {
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    std::vector<uint8_t> pkg = package_builder().image(test_image(64)).bytes;
    // The device drops the firmware channel before it completes.
    device.firmware_codes = {3};
    // Code 3 is a report short of completion; the closed channel, not a timeout, has to end the
    // call.
    device.close_after_codes = true;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED);
    // Lines from the host transport arrive in the same sink as the library's own, except the one
    // with the text checked next.
    EXPECT_TRUE(logged("sim: peer closed the connection"));
    EXPECT_FALSE(logged("dropped level"));
    EXPECT_TRUE(logged("in function \"upgrade_firmware\""));
    // The device stays connected but stops reporting.
    device.close_after_codes = false;
    // The same single report, but now the channel stays open, so the idle limit of 300 ms ends the
    // wait and the error differs.
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE);
    // The host cannot close the sending side.
    g_sim_faults.disconnect_send_error = 1;
    // The image itself went out here; the failure comes from the step after it, which closes the
    // sending direction.
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_INTERNAL);
    g_sim_faults.disconnect_send_error = 0;
    // The image cannot be sent.
    g_sim_faults.send_error = 4;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED);
    g_sim_faults.send_error = 0;
    // The firmware channel cannot be opened.
    g_sim_faults.refuse_mode = 4;
    // Mode 4 is the firmware connection. The control connection uses mode 6 and is already open,
    // so it is not affected.
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED);
    // The one left is the control connection: none of the five attempts leaked its firmware
    // channel.
    EXPECT_EQ(g_sim_open_connections, 1);
}

TEST_F(FwupgradeMarn, StateValuesMapToStates) {
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // Pairs of the device's value and the reported state. Values without a state of their own,
    // such as 5 and 77, give 7, and so does 0.
    const int map[][2] = {{0, 7}, {1, 1}, {2, 3}, {3, 5}, {4, 0}, {5, 7}, {77, 7}};
    for (const auto& m : map) {
        device.state_value = uint32_t(m[0]);
        // State 4 is not among the expected results, so a call that succeeds without writing st is
        // caught.
        zelvo_fwupgrade_state_t st = ZELVO_FWUPGRADE_STATE_4;
        ASSERT_EQ(zelvo_fwupgrade_get_state(ctx, &st), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        EXPECT_EQ(int(st), m[1]) << m[0];
    }
    // The last thing the device received was command 2, the state request.
    EXPECT_EQ(device.commands.back(), 2u);
}

TEST_F(FwupgradeMarn, MetadataFromTextAndStaleAnswersSkipped) {
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // A line without an equals sign and a line with an unknown key are passed over without failing
    // the query. The firmware key is missing, which must give an empty text rather than leftover
    // bytes.
    device.metadata_text = "noequals\n/hw/platformtype=ABC\n/other=1\n";
    // An answer to another request comes first and has to be skipped, not taken for the metadata.
    device.stale_state_first = true;
    zelvo_fwupgrade_metadata_t md;
    ASSERT_EQ(zelvo_fwupgrade_get_eye_tracker_metadata(ctx, &md), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_STREQ(md.generation, "KV5");
    EXPECT_STREQ(md.platform_type, "ABC");
    EXPECT_STREQ(md.firmware_version, "");
    // A last line without its line feed is not used.
    device.metadata_text = "/fw/quorserverversion=1.0\n/hw/platformtype=" + std::string(600, 'x');
    device.stale_state_first = false;
    ASSERT_EQ(zelvo_fwupgrade_get_eye_tracker_metadata(ctx, &md), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_STREQ(md.firmware_version, "1.0");
    // md still held "ABC" from the first query, so the empty text also shows that the field is
    // written anew.
    EXPECT_STREQ(md.platform_type, "");
}

TEST_F(FwupgradeMarn, ControlErrors) {
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    zelvo_fwupgrade_state_t st = ZELVO_FWUPGRADE_STATE_4;
    device.status = -2;
    EXPECT_EQ(zelvo_fwupgrade_get_state(ctx, &st), ZELVO_FWUPGRADE_ERROR_PARSE_RESPONSE);
    EXPECT_TRUE(logged("in function \"handle_scp_response\""));
    // st keeps the value it was given at the top of the test.
    EXPECT_EQ(int(st), 4);  // not written after a failure
    device.status = 0;
    g_sim_faults.send_error = 4;
    EXPECT_EQ(zelvo_fwupgrade_get_state(ctx, &st), ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED);
    g_sim_faults.send_error = 0;
    // Answers with another version word are ignored until the 3 s deadline.
    device.version_word = 2;
    zelvo_fwupgrade_metadata_t md;
    EXPECT_EQ(zelvo_fwupgrade_get_eye_tracker_metadata(ctx, &md),
              ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE);
    EXPECT_TRUE(logged("in function \"get_metadata\""));
    // With no idle limit in the way, the request's own 3 s deadline ends the wait.
    fwupgrade_idle_timeout_us = 60ull * 1000 * 1000;
    // The right version word is restored, so that silence is the one fault left.
    device.version_word = 1;
    device.answer_control = false;
    EXPECT_EQ(zelvo_fwupgrade_get_state(ctx, &st), ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE);
}

// Runs a state query and a metadata query for each split point, as the two answers differ in
// length and a point that cuts one may lie beyond the end of the other.
TEST_F(FwupgradeMarn, ControlAnswerSplitAcrossReadsIsPutTogether) {
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    device.state_value = 2;
    // Inside the first word, at the end of the header, inside the value or the text, and one
    // byte short of the whole.
    for (size_t at :
         {size_t(1), size_t(23), size_t(24), size_t(26), size_t(27), size_t(300), size_t(535)}) {
        SCOPED_TRACE(at);
        device.split_control_at = at;
        // Starts as a state other than the expected one. The device's value 2 has to become state
        // 3, as in StateValuesMapToStates.
        zelvo_fwupgrade_state_t st = ZELVO_FWUPGRADE_STATE_UNKNOWN;
        EXPECT_EQ(zelvo_fwupgrade_get_state(ctx, &st), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        EXPECT_EQ(st, ZELVO_FWUPGRADE_STATE_3);
        zelvo_fwupgrade_metadata_t md;
        EXPECT_EQ(zelvo_fwupgrade_get_eye_tracker_metadata(ctx, &md),
                  ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        EXPECT_STREQ(md.platform_type, "ABC");
        EXPECT_STREQ(md.firmware_version, "2.4.1");
    }
    // A failure answer is the header alone: its parts make the failure, not a wait for more.
    device.split_control_at = 10;
    device.status = -2;
    zelvo_fwupgrade_state_t st;
    EXPECT_EQ(zelvo_fwupgrade_get_state(ctx, &st), ZELVO_FWUPGRADE_ERROR_PARSE_RESPONSE);
    EXPECT_TRUE(logged("in function \"handle_scp_response\""));
}

// Reports that do not move the upgrade on (the same state again, bytes too short to be a
// report) do not hold the call: it ends with no-response soon after the idle limit, long
// before the device would stop.
TEST_F(FwupgradeMarn, DribblingDeviceIsGivenUpAfterTheIdleLimit) {
    struct dribble {
        const char* name;
        bool byte_chunks;
    };
    for (const dribble& d :
         {dribble{"the same state over and over", false}, dribble{"single bytes", true}}) {
        SCOPED_TRACE(d.name);
        // Each case gets a new context, since the device of the case before still had reports
        // queued when the call gave up.
        ASSERT_EQ(reopen("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        device.firmware_codes.assign(200, 3);  // 200 reports, 20 ms apart: 4 s
        // With single bytes no chunk is long enough to be a report, so arriving data alone must
        // not restart the limit.
        device.byte_chunks = d.byte_chunks;
        device.pace_ms = 20;
        std::vector<uint8_t> pkg = package_builder().image(test_image(16)).bytes;
        zelvo_fwupgrade_error_t result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
        double ms = elapsed_ms([&] {
            result = zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), nullptr);
        });
        EXPECT_EQ(result, ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE);
        // Three times 300 ms is 900 ms: room for a slow machine, yet far below the 4 s the device
        // would go on for.
        EXPECT_LT(ms, 3 * fwupgrade_idle_timeout_us / 1000.0);
    }
}

// Each new state restarts the idle limit: an upgrade that takes twice the limit, with every
// step inside it, completes.
TEST_F(FwupgradeMarn, SlowProgressKeepsTheUpgradeAlive) {
    // Steps of 200 ms against a limit of 500 ms leave slack for a busy machine, while five steps
    // add up to 1 s. A limit on the whole call would fail this test.
    fwupgrade_idle_timeout_us = 500000;
    ASSERT_EQ(open("zelvo-yrb://tracker"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    device.firmware_codes = {3, 4, 5, 10, 7};
    device.pace_ms = 200;
    std::vector<uint8_t> pkg = package_builder().image(test_image(16)).bytes;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // State 2 comes ahead of the codes; after it each code gives one entry: 3 gives 3, 4 gives 4,
    // 5 gives 7, 10 gives 6 and 7 gives 5.
    EXPECT_EQ(states, (state_log{{2, -1}, {3, -1}, {4, -1}, {7, -1}, {6, -1}, {5, -1}}));
}

// ---- velk -----------------------------------------------------------------------------------

typedef upgrade_fixture<velk_device_t> FwupgradeVelk;

// Unlike marn, velk uploads and upgrades over one connection and closes it after success, so the
// next upgrade has to connect again by itself.
TEST_F(FwupgradeVelk, FullUpgradePassesProgressAndReopensNextTime) {
    ASSERT_EQ(open("rix-tcp://10.0.0.2"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    std::vector<uint8_t> image = test_image(3000);
    std::vector<uint8_t> pkg = package_builder().image(image).bytes;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(device.image, image);
    // Progress is passed on as the device sends it: state 3 at 40 and 60, then state 5 at 100.
    EXPECT_EQ(states, (state_log{{3, 40}, {3, 60}, {5, 100}}));
    // Command 2 uploads the image and command 3 starts the upgrade, in that order.
    EXPECT_EQ(device.commands, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(g_sim_open_connections, 0);  // closed after a completed upgrade
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), nullptr),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // One connect came from open and one from the second upgrade.
    EXPECT_EQ(device.connects, 2);
    EXPECT_TRUE(lines.empty());
}

TEST_F(FwupgradeVelk, QueriesAndTheirErrors) {
    ASSERT_EQ(open("rix-tcp://10.0.0.2"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    device.short_chunk_first = true;  // 12-byte chunks are ignored
    int version = 0;
    ASSERT_EQ(zelvo_fwupgrade_get_protocol_version(ctx, &version), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(version, 2);
    zelvo_fwupgrade_metadata_t md;
    ASSERT_EQ(zelvo_fwupgrade_get_eye_tracker_metadata(ctx, &md), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_STREQ(md.generation, "G7");
    EXPECT_STREQ(md.platform_type, "velk-pt");
    EXPECT_STREQ(md.firmware_version, "3.1.0");
    EXPECT_EQ(zelvo_fwupgrade_factory_reset(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // Pairs of the device's value and the reported state. The numbering is not marn's: 1 gives
    // state 3 here but state 1 there.
    const int state_map[][2] = {{0, 0}, {1, 3}, {2, 2}, {3, 5}, {4, 7}};
    for (const auto& m : state_map) {
        device.system_state = uint32_t(m[0]);
        zelvo_fwupgrade_state_t st;
        ASSERT_EQ(zelvo_fwupgrade_get_state(ctx, &st), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        EXPECT_EQ(int(st), m[1]);
    }
    // Pairs of the status in a version answer and the resulting error. Status 9 and status 1 both
    // end as error 1.
    const int status_map[][2] = {{3, 8}, {4, 2}, {9, 1}, {1, 1}, {2, 5}};
    for (const auto& m : status_map) {
        // The status array is indexed by request type: 0 is the version query, 2 the upload and 4
        // the factory reset.
        device.status[0] = uint32_t(m[0]);
        EXPECT_EQ(int(zelvo_fwupgrade_get_protocol_version(ctx, &version)), m[1]) << m[0];
    }
    device.status[0] = 0;
    // An answer whose type does not match the request counts as not supported, even though its
    // status is 0.
    device.answer_type_override = 6;
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(ctx, &version),
              ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(logged("upgrader_velk("));
    EXPECT_TRUE(logged("in function \"receive_response\""));
    // Switches the override off, so that the factory reset below fails through its status and not
    // its answer type.
    device.answer_type_override = UINT32_MAX;
    device.status[4] = 3;
    EXPECT_EQ(zelvo_fwupgrade_factory_reset(ctx), ZELVO_FWUPGRADE_ERROR_OPERATION_FAILED);
    EXPECT_TRUE(logged("in function \"factory_reset\""));
}

TEST_F(FwupgradeVelk, DeviceThatClosesOrFallsSilent) {
    ASSERT_EQ(open("rix-tcp://10.0.0.2"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    int version = 0;
    // Type 0 is the version request. The connection survives the timeout, as the upgrade further
    // down still gets its states through it.
    device.silent_on_type = 0;
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(ctx, &version),
              ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE);
    device.silent_on_type = -1;
    std::vector<uint8_t> pkg = package_builder().image(test_image(100)).bytes;
    // Silent after the upload: the upgrade answer never comes.
    device.silent_on_type = 3;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE);
    // The upload's progress was delivered before the silence; the {5, 100} of a completed upgrade
    // is missing.
    EXPECT_EQ(states, (state_log{{3, 40}, {3, 60}}));
    EXPECT_TRUE(logged("in function \"upgrade_firmware\""));
    device.silent_on_type = -1;
    // A failed upload keeps the connection open.
    device.status[2] = 3;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), nullptr),
              ZELVO_FWUPGRADE_ERROR_OPERATION_FAILED);
    // Only the completed upgrade closes the connection, so the version query below goes out on
    // this one.
    EXPECT_EQ(g_sim_open_connections, 1);
    device.status[2] = 0;
    // Closing instead of answering must give a connection error at once, not the no-response error
    // of a silent device.
    device.close_on_type = 0;
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(ctx, &version),
              ZELVO_FWUPGRADE_ERROR_CONNECTION_FAILED);
}

// State answers that repeat themselves, whole or byte by byte, do not hold a call: the
// upgrade and the version query end with no-response soon after the idle limit, long before
// the device would answer.
TEST_F(FwupgradeVelk, DribblingDeviceIsGivenUpAfterTheIdleLimit) {
    // The upgrade flag picks the call to run; states is the number of state answers queued ahead
    // of the real one.
    struct dribble {
        const char* name;
        bool upgrade;
        size_t states;
        bool byte_chunks;
    };
    // 20 ms a chunk: 200 state answers take 4 s, 10 of them byte by byte 5.6 s.
    for (const dribble& d : {dribble{"upgrade, the same state", true, 200, false},
                             dribble{"version, the same state", false, 200, false},
                             dribble{"version, single bytes", false, 10, true}}) {
        SCOPED_TRACE(d.name);
        ASSERT_EQ(reopen("rix-tcp://10.0.0.2"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        // Progress stays at 7, so after the first answer nothing counts as news. At 20 ms a byte,
        // 5.6 s for 10 answers means 28 bytes each.
        device.state_chunks.assign(d.states, 7);
        device.byte_chunks = d.byte_chunks;
        device.pace_ms = 20;
        std::vector<uint8_t> pkg = package_builder().image(test_image(16)).bytes;
        zelvo_fwupgrade_error_t result = ZELVO_FWUPGRADE_ERROR_NO_ERROR;
        int version = 0;
        double ms = elapsed_ms([&] {
            result = d.upgrade
                         ? zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver)
                         : zelvo_fwupgrade_get_protocol_version(ctx, &version);
        });
        EXPECT_EQ(result, ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE);
        // The bound is 900 ms, while the shortest of the three cases would keep sending for 4 s.
        EXPECT_LT(ms, 3 * fwupgrade_idle_timeout_us / 1000.0);
    }
    // These come from the upgrade case, the one call here that is given the receiver. An ignored
    // repeat still gets reported; it just does not extend the wait.
    EXPECT_FALSE(states.empty());  // the repeated states still reached the receiver
}

// A rising progress number restarts the idle limit: a query answered after twice the limit,
// with progress inside it, succeeds.
TEST_F(FwupgradeVelk, SlowProgressKeepsTheCallAlive) {
    fwupgrade_idle_timeout_us = 500000;
    ASSERT_EQ(open("rix-tcp://10.0.0.2"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // Each number is higher than the last, unlike the constant 7 above. Five answers at 200 ms
    // take 1 s, twice the limit of 500 ms.
    device.state_chunks = {10, 20, 30, 40, 50};
    device.pace_ms = 200;
    int version = 0;
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(ctx, &version), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(version, 2);
}

}  // namespace

// The state receiver belongs to the upgrade call that was given it: a state answer that comes
// during a later exchange on the same connection reaches nobody.
TEST_F(FwupgradeVelk, ReceiverIsTheUpgradeCallsOnly) {
    ASSERT_EQ(open("rix-tcp://10.0.0.2"), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    device.status[2] = 3;  // the upload fails; the connection stays open
    std::vector<uint8_t> pkg = package_builder().image(test_image(3000)).bytes;
    EXPECT_EQ(zelvo_fwupgrade_upgrade_firmware(ctx, pkg.data(), pkg.size(), &receiver),
              ZELVO_FWUPGRADE_ERROR_OPERATION_FAILED);
    EXPECT_EQ(states, (state_log{{3, 40}, {3, 60}}));
    // Emptied so that the check at the end sees only what the version query brings.
    states.clear();
    // The device now sends a state answer ahead of the version answer. The query has to step over
    // it and still succeed, without calling the receiver of the upgrade that failed.
    device.state_before_answer = true;
    int version = 0;
    EXPECT_EQ(zelvo_fwupgrade_get_protocol_version(ctx, &version), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_TRUE(states.empty());
}

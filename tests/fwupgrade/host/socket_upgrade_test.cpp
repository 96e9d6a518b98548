// The firmware library as an outside tool uses it: loaded with dlopen from the build's bin
// directory, its host transport bound by name from this process (host_transport.cpp, over the
// engine's transport client), driving the simulated devices over real sockets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "fwupgrade/fwupgrade.h"
#include "package_builder.h"
#include "socket_devices.h"

namespace {

// A silent device is given up after this long here (the library's default is minutes).
const char kIdleTimeoutMs[] = "1500";

// Function pointers typed with decltype from the public header, so a changed signature there shows
// up at compile time in the calls below. They stay null until library() fills them.
struct library_t {
    void* handle = nullptr;
    decltype(&zelvo_fwupgrade_context_create) create = nullptr;
    decltype(&zelvo_fwupgrade_context_destroy) destroy = nullptr;
    decltype(&zelvo_fwupgrade_get_protocol_version) version = nullptr;
    decltype(&zelvo_fwupgrade_get_state) state = nullptr;
    decltype(&zelvo_fwupgrade_get_eye_tracker_metadata) metadata = nullptr;
    decltype(&zelvo_fwupgrade_upgrade_firmware) upgrade = nullptr;
    decltype(&zelvo_fwupgrade_factory_reset) factory_reset = nullptr;
};

// T is deduced from the target pointer, which gives dlsym's untyped result the right function
// type. A name the library does not export leaves the pointer null.
template <class T>
void bind(void* handle, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(handle, name));
}

const library_t& library() {
    // Loaded once per process on first use and kept loaded, so all tests share the same library
    // instance.
    static library_t lib = [] {
        library_t l;
        // Set before dlopen, so the short timeout is in place whenever the library reads it.
        setenv("ZELVO_FWUPGRADE_IDLE_TIMEOUT_MS", kIdleTimeoutMs, 1);
        l.handle = dlopen(ZELVO_FW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // Returns with every pointer null. SetUp asserts on the handle, so a failed load stops
        // each test before it calls anything.
        if (l.handle == nullptr) return l;
        bind(l.handle, "zelvo_fwupgrade_context_create", &l.create);
        bind(l.handle, "zelvo_fwupgrade_context_destroy", &l.destroy);
        bind(l.handle, "zelvo_fwupgrade_get_protocol_version", &l.version);
        bind(l.handle, "zelvo_fwupgrade_get_state", &l.state);
        bind(l.handle, "zelvo_fwupgrade_get_eye_tracker_metadata", &l.metadata);
        bind(l.handle, "zelvo_fwupgrade_upgrade_firmware", &l.upgrade);
        bind(l.handle, "zelvo_fwupgrade_factory_reset", &l.factory_reset);
        return l;
    }();
    return lib;
}

// State and progress as plain ints, so a whole run of reports compares with a literal list such as
// {{3, 40}, {3, 60}, {5, 100}}.
typedef std::vector<std::pair<int, int>> state_log;

void record_state(zelvo_fwupgrade_state_t state, int progress, void* user) {
    static_cast<state_log*>(user)->push_back({int(state), progress});
}

// The user pointer is the fixture's vector of lines, handed over through sink.context.
void record_line(void* user, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

// A repeatable pseudo-random image: the same n gives the same bytes, and a lost or swapped chunk
// shows in the comparison. The byte is taken from bits 16 to 23, as the low bits of such a
// generator repeat after short cycles. The first step gives x = 0xD3DC167E, so the first byte is
// 0xDC.
std::vector<uint8_t> test_image(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t(x >> 16);
    }
    return v;
}

const char kMarnUrl[] = "zelvo-yrb://fwsim";
const char kVelkUrl[] = "rix-tcp://127.0.0.1";

// Holds one library context and the buffers its callbacks write to. The sink and the receiver
// point at the members lines and states, so the context must be destroyed before the fixture is,
// which TearDown sees to.
class FwupgradeOverSockets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library().handle, nullptr) << dlerror();
        ASSERT_NE(library().upgrade, nullptr);
        sink.context = &lines;
        sink.log = record_line;
        receiver.user_data = &states;
        receiver.receiver = record_state;
    }
    // Runs after the test body, when a server declared there is already gone. Destroying the
    // context must therefore succeed even though its peer has closed.
    void TearDown() override { close_context(); }
    // Drops the previous context first, so a test can call this again to start afresh without
    // leaking one.
    zelvo_fwupgrade_error_t open(const char* url) {
        close_context();
        return library().create(&ctx, url, nullptr, &sink);
    }
    // Clearing ctx makes a second call harmless, which matters because tests, open and TearDown
    // all come through here.
    void close_context() {
        if (ctx != nullptr) {
            EXPECT_EQ(library().destroy(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
        }
        ctx = nullptr;
    }
    zelvo_fwupgrade_error_t upgrade(const std::vector<uint8_t>& package) {
        return library().upgrade(ctx, package.data(), package.size(), &receiver);
    }

    zelvo_fwupgrade_context_t* ctx = nullptr;
    zelvo_fwupgrade_custom_log_t sink;
    fwupgrade_custom_state_receiver_t receiver;
    std::vector<std::string> lines;
    state_log states;
};

// The marn device end to end: queries on the control channel, an upgrade with an image of several
// megabytes, then one more query on the same context.
TEST_F(FwupgradeOverSockets, MarnQueriesAndFullUpgrade) {
    socket_device_server<marn_device_t> device("fwsim");
    ASSERT_TRUE(device.listening());
    ASSERT_EQ(open(kMarnUrl), ZELVO_FWUPGRADE_ERROR_NO_ERROR);

    int version = 0;
    // The protocol version query is not offered for marn and must be refused, while the queries
    // after it still work.
    EXPECT_EQ(library().version(ctx, &version), ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED);
    zelvo_fwupgrade_state_t state;
    // The device's raw value 2 must come back as ZELVO_FWUPGRADE_STATE_3, so the library
    // translates the number and does not pass it through.
    device.with_device([](marn_device_t& d) { d.state_value = 2; });
    ASSERT_EQ(library().state(ctx, &state), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(state, ZELVO_FWUPGRADE_STATE_3);
    zelvo_fwupgrade_metadata_t md;
    ASSERT_EQ(library().metadata(ctx, &md), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_STREQ(md.generation, "KV5");
    EXPECT_STREQ(md.platform_type, "ABC");
    EXPECT_STREQ(md.firmware_version, "2.4.1");

    // Megabytes of image: many chunks and partial writes on the way.
    const std::vector<uint8_t> image = test_image(4u << 20);
    ASSERT_EQ(upgrade(package_builder().meta("firmware", "2.5").image(image).bytes),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // The marn reports come with progress -1 throughout, unlike the velk ones, which carry numbers
    // such as 40 and 60.
    EXPECT_EQ(states, (state_log{{2, -1}, {3, -1}, {4, -1}, {5, -1}}));
    // The device must have received the bare image, without the 255 filler bytes that
    // package_builder puts before it, and must have seen the end of the stream.
    device.with_device([&](marn_device_t& d) {
        EXPECT_TRUE(d.image_closed);
        EXPECT_TRUE(d.image == image);
    });
    // The control channel still serves after the upgrade.
    EXPECT_EQ(library().state(ctx, &state), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
}

// The velk device end to end: each query and the factory reset, a full upgrade, then a second
// upgrade on the same context.
TEST_F(FwupgradeOverSockets, VelkQueriesFullUpgradeAndFactoryReset) {
    socket_device_server<velk_device_t> device("");
    ASSERT_TRUE(device.listening());
    ASSERT_EQ(open(kVelkUrl), ZELVO_FWUPGRADE_ERROR_NO_ERROR);

    int version = 0;
    ASSERT_EQ(library().version(ctx, &version), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(version, 2);
    zelvo_fwupgrade_state_t state;
    // Here the raw value 3 stands for the completed state.
    device.with_device([](velk_device_t& d) { d.system_state = 3; });
    ASSERT_EQ(library().state(ctx, &state), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(state, ZELVO_FWUPGRADE_STATE_COMPLETED);
    zelvo_fwupgrade_metadata_t md;
    ASSERT_EQ(library().metadata(ctx, &md), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_STREQ(md.generation, "G7");
    EXPECT_STREQ(md.platform_type, "velk-pt");
    EXPECT_STREQ(md.firmware_version, "3.1.0");
    EXPECT_EQ(library().factory_reset(ctx), ZELVO_FWUPGRADE_ERROR_NO_ERROR);

    const std::vector<uint8_t> image = test_image(3u << 20);
    ASSERT_EQ(upgrade(package_builder().meta("firmware", "3.2").image(image).bytes),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(states, (state_log{{3, 40}, {3, 60}, {5, 100}}));
    device.with_device([&](velk_device_t& d) {
        EXPECT_TRUE(d.image == image);
        // An exact list, so a command sent twice or out of order fails the test. The 2 and 3 at
        // the end belong to the upgrade.
        EXPECT_EQ(d.commands, (std::vector<uint32_t>{0, 1, 5, 4, 2, 3}));
    });
    // The completed upgrade closed the connection; the next one opens it again.
    states.clear();
    ASSERT_EQ(upgrade(package_builder().image(test_image(1000)).bytes),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // Two in total: one connection carried the queries and the first upgrade, the second was
    // opened for the repeated upgrade.
    EXPECT_EQ(device.with_device([](velk_device_t& d) { return d.connects; }), 2);
}

// A package must be checked before anything is sent. The server is listening and would record a
// command or image bytes, so empty records show that the refusal came from the library alone.
TEST_F(FwupgradeOverSockets, PackageRefusedBeforeTheDeviceIsContacted) {
    socket_device_server<velk_device_t> device("");
    ASSERT_EQ(open(kVelkUrl), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    const std::vector<uint8_t> image = test_image(5000);
    // Format 101 is refused for an upgrade, although reading its metadata is allowed, as the
    // package tests show.
    const std::vector<std::vector<uint8_t>> refused = {
        package_builder("UPKG", "101").image(image).bytes,  // another format
        package_builder("GKPU").image(image).bytes,         // magic in another order
        package_builder().meta("firmware", "1.0").bytes,    // no image
        std::vector<uint8_t>(267, 0),                       // shorter than the header
    };
    for (const std::vector<uint8_t>& package : refused) {
        EXPECT_EQ(upgrade(package), ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER);
    }
    device.with_device([](velk_device_t& d) {
        EXPECT_TRUE(d.commands.empty());
        EXPECT_TRUE(d.image.empty());
    });
    // A refused package must not produce a state report either.
    EXPECT_TRUE(states.empty());
}

// The device stops answering during the upload. The library must give up with its own error, and a
// new context must then work against the same server.
TEST_F(FwupgradeOverSockets, DeviceSilentMidUploadThenTheLibraryServesAgain) {
    socket_device_server<velk_device_t> device("");
    ASSERT_EQ(open(kVelkUrl), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    // The device gives no answer to command type 2, so the upgrade ends through the idle timeout
    // of 1500 ms set in library().
    device.with_device([](velk_device_t& d) { d.silent_on_type = 2; });
    EXPECT_EQ(upgrade(package_builder().image(test_image(1u << 20)).bytes),
              ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE);
    // The error's name must appear in some log line as well as being returned. The other lines and
    // their order are left open.
    bool logged = false;
    for (const std::string& l : lines) {
        logged |= l.find("ZELVO_FWUPGRADE_ERROR_FIRMWARE_NO_RESPONSE") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    // Answers are switched on again before the new context is opened, since the last upgrade needs
    // a reply to type 2.
    device.with_device([](velk_device_t& d) { d.silent_on_type = -1; });
    ASSERT_EQ(open(kVelkUrl), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    int version = 0;
    EXPECT_EQ(library().version(ctx, &version), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(upgrade(package_builder().image(test_image(2000)).bytes),
              ZELVO_FWUPGRADE_ERROR_NO_ERROR);
}

// Each control answer in two writes with a pause between them: the halves are put together.
TEST_F(FwupgradeOverSockets, MarnControlAnswersSplitAcrossWrites) {
    socket_device_server<marn_device_t> device("fwsim");
    ASSERT_TRUE(device.listening());
    socket_write_faults split;
    split.split = true;
    device.set_faults(split);
    ASSERT_EQ(open(kMarnUrl), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    zelvo_fwupgrade_state_t state;
    ASSERT_EQ(library().state(ctx, &state), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_EQ(state, ZELVO_FWUPGRADE_STATE_0);
    zelvo_fwupgrade_metadata_t md;
    ASSERT_EQ(library().metadata(ctx, &md), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
    EXPECT_STREQ(md.platform_type, "ABC");
    EXPECT_STREQ(md.firmware_version, "2.4.1");
    EXPECT_TRUE(lines.empty());
}

// Peers that misbehave on the wire, one row each.
struct wire_case {
    const char* name;
    bool marn;
    socket_write_faults faults;
    std::vector<uint8_t> marn_codes;  // marn: the state codes after the image
    size_t image_size;
    // The result of the upgrade call. The queries made before it have their own expectations in
    // the test body.
    zelvo_fwupgrade_error_t expected;
    // The complete list of reports; empty means the upgrade must fail before the first one.
    state_log expected_states;
};

// Each row gets its own server and context. The server goes out of scope at the end of the row,
// which frees the local name or the TCP port for the next one.
TEST_F(FwupgradeOverSockets, PeersThatMisbehaveOnTheWire) {
    socket_write_faults echo, split, merge;
    echo.echo = true;
    split.split = true;
    merge.merge = true;
    // In the marn rows the codes 3, 4 and 7 come out as states 3, 4 and 5, after a state 2 that
    // comes first. In the last row the upgrade is finished at 7, so the 10 behind it must add no
    // report.
    const wire_case cases[] = {
        // Sends every command back: an echoed upload command is no upload answer.
        // (A small image: an echo of a large one would fill both directions' buffers.)
        {"velk echo", false, echo, {}, 2000, ZELVO_FWUPGRADE_ERROR_INTERNAL, {}},
        // Every answer in two writes: the halves are put together again.
        {"velk split",
         false,
         split,
         {},
         256u << 10,
         ZELVO_FWUPGRADE_ERROR_NO_ERROR,
         {{3, 40}, {3, 60}, {5, 100}}},
        // "Done" arrives with the states before it in one read.
        {"marn merged",
         true,
         merge,
         {3, 4, 7},
         256u << 10,
         ZELVO_FWUPGRADE_ERROR_NO_ERROR,
         {{2, -1}, {3, -1}, {4, -1}, {5, -1}}},
        // "Done" followed by the device's next report in one read.
        {"marn done then more",
         true,
         merge,
         {7, 10},
         256u << 10,
         ZELVO_FWUPGRADE_ERROR_NO_ERROR,
         {{2, -1}, {5, -1}}},
    };
    for (const wire_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> image = test_image(c.image_size);
        // The rows share the fixture's list, so reports of the previous row have to go first.
        states.clear();
        if (c.marn) {
            socket_device_server<marn_device_t> device("fwsim");
            device.with_device([&](marn_device_t& d) { d.firmware_codes = c.marn_codes; });
            // The faults are in place before the library connects, so they already apply to the
            // first answer.
            device.set_faults(c.faults);
            ASSERT_EQ(open(kMarnUrl), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
            EXPECT_EQ(upgrade(package_builder().image(image).bytes), c.expected);
            // Closed while the server is still alive, as device is destroyed at the end of this
            // block.
            close_context();
        } else {
            socket_device_server<velk_device_t> device("");
            device.set_faults(c.faults);
            ASSERT_EQ(open(kVelkUrl), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
            if (c.faults.echo) {
                // The echoed factory-reset command has the answer's size and type.
                EXPECT_EQ(library().factory_reset(ctx), ZELVO_FWUPGRADE_ERROR_INTERNAL);
            } else {
                // Shows that a query survives split answers too, before the larger transfer
                // starts.
                zelvo_fwupgrade_metadata_t md;
                EXPECT_EQ(library().metadata(ctx, &md), ZELVO_FWUPGRADE_ERROR_NO_ERROR);
                EXPECT_STREQ(md.platform_type, "velk-pt");
            }
            EXPECT_EQ(upgrade(package_builder().image(image).bytes), c.expected);
            close_context();
        }
        EXPECT_EQ(states, c.expected_states);
    }
}

}  // namespace

// The reply deadline each tracker operation really waits for, against a simulated tracker
// that answers only after the default deadline has passed. Every row has a simulator and a
// client of its own and the rows run side by side, so the table costs one late answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tracker_client_fixture.h"

namespace tracker_client_test {
namespace {

// Past the 3 s default, well inside the 10 s of the shortest longer deadline.
constexpr uint32_t kLateMs = 4000;

// A receiver for operations that insist on a data callback. The rows check only the return code
// and the time waited, so the payload is dropped.
void ignore_data(const void*, size_t, void*) {}

// One line of the table. The test thread owns the rows and joins the row threads before the table
// goes away, so they can work on references.
struct TimeoutRow {
    const char* name;
    uint32_t op;  // the request the simulator answers late
    std::function<tracker_error_t(tracker_t*)> call;
    // Also picks the timing check: success must have taken about the full delay, and an error must
    // have come back before it.
    tracker_error_t expected;
};

// Starts out as a failure on purpose. run_row returns without a word when its simulator does not
// start, and the untouched create value then fails the row in the test body.
struct RowOutcome {
    tracker_error_t create = TRACKER_ERROR_INTERNAL;
    tracker_error_t result = TRACKER_ERROR_INTERNAL;
    std::chrono::milliseconds waited{0};
};

// One simulator and one client, the row's request answered kLateMs late.
void run_row(const TimeoutRow& row, size_t index, RowOutcome* outcome) {
    kv5_sim_t sim;
    // The index keeps parallel rows apart and the process id keeps parallel test runs apart.
    const std::string name =
        "trk-timeout-" + std::to_string(index) + "-" + std::to_string(getpid());
    if (sim.start(name) != KV5_SIM_OK) return;
    Received received;
    tracker_config_t config;
    // Zeroing leaves every callback that is not set below as null.
    memset(&config, 0, sizeof(config));
    snprintf(config.url, sizeof(config.url), "%s", sim.url().c_str());
    config.user = &received;
    config.gaze = gaze_receiver;
    config.presence = presence_receiver;
    config.notification = notification_receiver;
    // The client lives inside this block, so it may be freed only after tracker_destroy.
    void* memory = aligned_alloc(TRACKER_MEMORY_ALIGNMENT, TRACKER_MEMORY_SIZE);
    tracker_t* tracker = nullptr;
    outcome->create = tracker_create(&tracker, &config, nullptr, nullptr, memory,
                                     TRACKER_MEMORY_SIZE, nullptr, nullptr);
    if (outcome->create == TRACKER_ERROR_NO_ERROR) {
        kv5_sim_fault_t late;
        late.kind = KV5_SIM_FAULT_LATE_REPLY;
        late.op = row.op;
        late.delay_ms = kLateMs;
        // Added only once create has succeeded, so the delay cannot touch the traffic of the
        // setup.
        sim.add_fault(late);
        // The clock covers the call alone. Time spent in tracker_create would otherwise let a row
        // look as if it had waited long enough.
        const auto start = std::chrono::steady_clock::now();
        outcome->result = row.call(tracker);
        outcome->waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        tracker_destroy(tracker);
    }
    free(memory);
    sim.stop();
}

TEST(TrackerOperationTimeouts, LongerDeadlinesOutlastALateAnswerAndTheDefaultDoesNot) {
    // Static, so that the lambdas below can use it without a capture.
    static uint8_t blob[64] = {1, 2, 3};
    const TimeoutRow rows[] = {
        // The default deadline gives up before the late answer: the delay is really past it.
        {"calibration_clear (default)", KV5_SIM_OP_CALIBRATION_CLEAR,
         [](tracker_t* t) { return tracker_calibration_clear(t); },
         TRACKER_ERROR_FIRMWARE_NO_RESPONSE},
        {"calibration_add_point (15 s)", KV5_SIM_OP_CALIBRATION_ADD_POINT,
         [](tracker_t* t) { return tracker_calibration_add_point(t, 0.5f, 0.5f); },
         TRACKER_ERROR_NO_ERROR},
        {"calibration_add_point_3d (10 s)", KV5_SIM_OP_CALIBRATION_ADD_POINT_3D,
         [](tracker_t* t) { return tracker_calibration_add_point_3d(t, 0.5f, 0.5f, 600.f); },
         TRACKER_ERROR_NO_ERROR},
        {"calibration_add_point_per_eye (10 s)", KV5_SIM_OP_CALIBRATION_ADD_POINT_PER_EYE,
         [](tracker_t* t) {
             // Only there to receive the output. The test looks at the return code and ignores
             // which eye is reported.
             tracker_enabled_eye_t eye;
             return tracker_calibration_add_point_per_eye(t, 0.5f, 0.5f, TRACKER_ENABLED_EYE_LEFT,
                                                          &eye);
         },
         TRACKER_ERROR_NO_ERROR},
        {"calibration_compute_and_apply (30 s)", KV5_SIM_OP_CALIBRATION_COMPUTE,
         [](tracker_t* t) { return tracker_calibration_compute_and_apply(t); },
         TRACKER_ERROR_NO_ERROR},
        {"calibration_compute_and_apply_per_eye (30 s)", KV5_SIM_OP_CALIBRATION_COMPUTE_PER_EYE,
         [](tracker_t* t) {
             tracker_enabled_eye_t eye;
             return tracker_calibration_compute_and_apply_per_eye(t, &eye);
         },
         TRACKER_ERROR_NO_ERROR},
        {"calibration_apply (15 s)", KV5_SIM_OP_CALIBRATION_APPLY,
         [](tracker_t* t) { return tracker_calibration_apply(t, blob, sizeof(blob)); },
         TRACKER_ERROR_NO_ERROR},
        {"calibration_retrieve (15 s)", KV5_SIM_OP_CALIBRATION_RETRIEVE,
         [](tracker_t* t) { return tracker_calibration_retrieve(t, ignore_data, nullptr); },
         TRACKER_ERROR_NO_ERROR},
        {"send_custom_command (15 s)", KV5_SIM_OP_CUSTOM_COMMAND,
         [](tracker_t* t) {
             return tracker_send_custom_command(t, blob, sizeof(blob), ignore_data, nullptr);
         },
         TRACKER_ERROR_NO_ERROR},
        {"diagnostics_dump_images (no deadline)", KV5_SIM_OP_DIAGNOSTICS_DUMP,
         [](tracker_t* t) { return tracker_diagnostics_dump_images(t, 1, 2); },
         TRACKER_ERROR_NO_ERROR},
        {"diagnostics_get_data (no deadline)", KV5_SIM_OP_DIAGNOSTICS_GET,
         [](tracker_t* t) { return tracker_diagnostics_get_data(t, 1, ignore_data, nullptr); },
         TRACKER_ERROR_NO_ERROR},
    };
    constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);
    // Sized before a thread starts and never grown, because each thread keeps a pointer to its own
    // element. Distinct elements also mean that no lock is needed.
    std::vector<RowOutcome> outcomes(kRows);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kRows; ++i)
        threads.emplace_back(run_row, std::cref(rows[i]), i, &outcomes[i]);
    // Joining makes the outcomes complete and visible here, and it comes before the assertions
    // because a failed ASSERT_EQ leaves the test at once.
    for (std::thread& thread : threads) thread.join();

    for (size_t i = 0; i < kRows; ++i) {
        // Puts the row's name into each failure message, since the assertions below are the same
        // for all rows.
        SCOPED_TRACE(rows[i].name);
        ASSERT_EQ(outcomes[i].create, TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(outcomes[i].result, rows[i].expected);
        // With a delay of 4000 ms, a success must have waited at least 3900 ms. The 100 ms of
        // slack absorb timer rounding and still leave the bound well above the 3000 ms default.
        // The failing row must return in under 4000 ms, so it cannot have waited for the answer.
        if (rows[i].expected == TRACKER_ERROR_NO_ERROR) {
            // The answer came after the default deadline had run out.
            EXPECT_GE(outcomes[i].waited, std::chrono::milliseconds(kLateMs - 100));
        } else {
            EXPECT_LT(outcomes[i].waited, std::chrono::milliseconds(kLateMs));
        }
    }
}

}  // namespace
}  // namespace tracker_client_test

// The answer deadline each PRP client operation really waits for, against a simulated
// device service that answers only after the 3 s default has passed. Every row has a
// service and a client of its own and the rows run side by side, so the table costs one
// late answer.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "prp_client_test_util.h"

namespace prpc_test {
namespace {

// Past the 3 s default, well inside the 10 s of the shortest longer deadline.
constexpr int kLateMs = 4000;

struct TimeoutRow {
    const char* name;
    uint32_t command;  // the command request the service answers late
    std::function<prp_client_error_t(prp_client_t*)> call;
    prp_client_error_t expected;
};

struct RowOutcome {
    bool started = false;
    prp_client_error_t init = PRP_CLIENT_ERROR_INTERNAL;
    prp_client_error_t result = PRP_CLIENT_ERROR_INTERNAL;
    std::chrono::milliseconds waited{0};
};

void run_row(const TimeoutRow& row, size_t index, RowOutcome* outcome) {
    sim::DeviceSim service;
    outcome->started = service.start("timeout" + std::to_string(index));
    if (!outcome->started) return;
    Received received;
    prp_client_config_t config = recording_config(service.url(), &received);
    LogCapture log;
    CountingAlloc alloc;
    prp_client_t* client = static_cast<prp_client_t*>(calloc(1, sizeof(prp_client_t)));
    outcome->init = prp_client_init(client, &config, log.record(), alloc.record());
    if (outcome->init == PRP_CLIENT_ERROR_NO_ERROR) {
        sim::Fault late;
        late.member = row.command;
        late.delay_ms = kLateMs;
        service.add_fault(late);
        const auto start = std::chrono::steady_clock::now();
        outcome->result = row.call(client);
        outcome->waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        prp_client_term(client);
    }
    free(client);
    service.stop();
}

TEST(PrpClientTimeouts, LongerDeadlinesOutlastALateAnswerAndTheDefaultDoesNot) {
    static const uint8_t calibration[32] = {7, 8, 9};
    const TimeoutRow rows[] = {
        // The default deadline gives up before the late answer: the delay is really past it.
        {"calibration_clear (3 s)", PRP_REQUEST_CALIBRATION_CLEAR,
         [](prp_client_t* c) { return prp_client_calibration_clear(c); },
         PRP_CLIENT_ERROR_SERVICE_NO_RESPONSE},
        {"calibration_collect_data_2d (10 s)", PRP_REQUEST_CALIBRATION_COLLECT_DATA_2D,
         [](prp_client_t* c) { return prp_client_calibration_collect_data_2d(c, 0.5f, 0.5f); },
         PRP_CLIENT_ERROR_NO_ERROR},
        {"calibration_collect_data_3d (15 s)", PRP_REQUEST_CALIBRATION_COLLECT_DATA_3D,
         [](prp_client_t* c) {
             return prp_client_calibration_collect_data_3d(c, 0.5f, 0.5f, 600.f);
         },
         PRP_CLIENT_ERROR_NO_ERROR},
        {"calibration_compute_and_apply (30 s)", PRP_REQUEST_CALIBRATION_COMPUTE_AND_APPLY,
         [](prp_client_t* c) { return prp_client_calibration_compute_and_apply(c); },
         PRP_CLIENT_ERROR_NO_ERROR},
        {"calibration_retrieve (30 s)", PRP_REQUEST_CALIBRATION_RETRIEVE,
         [](prp_client_t* c) {
             return prp_client_calibration_retrieve(
                 c, [](const void*, size_t, void*) {}, nullptr);
         },
         PRP_CLIENT_ERROR_NO_ERROR},
        {"calibration_apply (15 s)", PRP_REQUEST_CALIBRATION_APPLY,
         [](prp_client_t* c) {
             return prp_client_calibration_apply(c, calibration, sizeof(calibration));
         },
         PRP_CLIENT_ERROR_NO_ERROR},
    };
    constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);
    std::vector<RowOutcome> outcomes(kRows);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kRows; ++i)
        threads.emplace_back(run_row, std::cref(rows[i]), i, &outcomes[i]);
    for (std::thread& thread : threads) thread.join();

    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(outcomes[i].started);
        ASSERT_EQ(PRP_CLIENT_ERROR_NO_ERROR, outcomes[i].init);
        EXPECT_EQ(rows[i].expected, outcomes[i].result);
        if (rows[i].expected == PRP_CLIENT_ERROR_NO_ERROR) {
            // The answer came after the default deadline had run out.
            EXPECT_GE(outcomes[i].waited, std::chrono::milliseconds(kLateMs - 100));
        } else {
            EXPECT_LT(outcomes[i].waited, std::chrono::milliseconds(kLateMs));
        }
    }
}

}  // namespace
}  // namespace prpc_test

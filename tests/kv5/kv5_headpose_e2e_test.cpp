// Head pose end to end: a simulated kv5 tracker sends a photograph as its camera image, the
// engine process runs the signed libplatmod_kv5.so with the real face-tracker kit (its
// stage holds the landmark model), and a client that started head pose receives the
// samples. What the client receives is held against the head-pose component run in this
// process on the very same image; an image without a face gives samples with every
// validity and every value 0.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_session.h"
#include "e2e_support.h"
#include "face_kit/face_kit.h"
#include "kv5/vask_linux.h"
#include "kv5_sim.h"
#include "test_images.h"
#include "zelvo_client_session.h"

namespace {

constexpr long kAnswerMs = 5000;
constexpr int kListMs = 10000;
// Failure bounds only. The engine's two module instances each read the landmark model
// (some 1.5 s apiece, longer under the sanitizers), and one image costs the kit tens of
// milliseconds, several times that under the sanitizers.
constexpr int kStartMs = 30000;
constexpr long kSamplesMs = 30000;

// Samples compared once the engine's smoothing has taken in a few images, and how many.
constexpr size_t kSettleSamples = 3;
constexpr size_t kComparedSamples = 6;

int64_t now_us() {
    return zelvo_test::monotonic_us();
}

using zelvo_test::empty;
using zelvo_test::Writer;

// One client of the engine: a command and a subscription connection.
class Session : public zelvo_test::EngineSession {
public:
    static std::unique_ptr<Session> open() { return open_as<Session>(); }

    size_t listed() {
        return ask(empty(vdsp_request_list_devices), VDSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES)
            ->message.payload.response_list_devices.count;
    }

    // The next head-pose sample (other subscription messages are skipped); false when none
    // came before the deadline.
    bool next_pose(int64_t deadline_us, vdsp_head_pose_record_t* out) {
        std::unique_ptr<zelvo_message_t> m(new zelvo_message_t());
        for (;;) {
            const int64_t left = (deadline_us - now_us()) / 1000;
            if (left <= 0) return false;
            if (zelvo_session_next(session_, ZELVO_SESSION_SUBSCRIPTION, left, m.get()) !=
                ZELVO_SESSION_OK)
                return false;
            if (m->message.type == VDSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE) {
                *out = m->message.payload.subscription_headpose;
                return true;
            }
        }
    }
};

kv5_sim_image_t sim_image(const cv::Mat& grey) {
    kv5_sim_image_t image;
    image.width = static_cast<uint32_t>(grey.cols);
    image.height = static_cast<uint32_t>(grey.rows);
    image.pixels.assign(grey.data, grey.data + grey.total());
    return image;
}

// The band a value of the engine's samples must lie in: what the component gave in this
// process over repeated tracking of the image, widened by a margin for the frames the
// engine's smoothing started from.
struct Band {
    float low = INFINITY, high = -INFINITY;
    void add(float v) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    bool holds(float v, float margin) const { return v >= low - margin && v <= high + margin; }
};

struct Reference {
    Band position[3], rotation[3];
};

// The component in this process, started as the module starts it (model directory of the
// build, smoothing on), tracking `grey` as often as a few engine samples take.
bool in_process_reference(const cv::Mat& grey, int offset_mm, Reference* out) {
    vask_image_slot_t slot{};
    slot.width = grey.cols;
    slot.height = grey.rows;
    slot.pixels = grey.data;
    for (size_t i = 0; i < kSettleSamples + kComparedSamples; ++i) {
        vask_vector3_t position{}, rotation{};
        if (vask_headpose(&slot, offset_mm, &position, &rotation) != 0) return false;
        if (i < kSettleSamples) continue;
        const float p[3] = {position.x, position.y, position.z};
        const float r[3] = {rotation.x, rotation.y, rotation.z};
        for (int k = 0; k < 3; ++k) {
            out->position[k].add(p[k]);
            out->rotation[k].add(r[k]);
        }
    }
    return true;
}

// Margins beyond the band: the engine's kit may have smoothed from another history than
// this process's (an image skipped by the head-pose thread, a frame of another tracker in
// between), which moves a sample by a fraction of the band's own width. Millimetres for x
// and y, a share of the distance for z, radians for the rotation.
constexpr float kPositionMarginMm = 1.5f;
constexpr float kDistanceMarginShare = 0.01f;
constexpr float kRotationMargin = 0.012f;

// The trackers of the test: the fixture as it is, and centred in a camera-sized frame; the
// serial number chooses the camera x offset that the position carries (65 mm for the codes
// of the first production series, 30 mm for others).
struct TrackerCase {
    const char* name;
    bool in_camera_frame;  // the fixture centred in a mid-grey 640 x 480 frame
    const char* serial;
    int offset_mm;
};
constexpr TrackerCase kTrackers[] = {{"e2ehpfixture", false, "KV5A1-000017", 65},
                                     {"e2ehpframe", true, "KV5C7-000042", 30}};

class Kv5HeadPoseE2E : public ::testing::Test {
protected:
    kv5_sim_t* add_sim(const TrackerCase& c, const cv::Mat& image) {
        sims_.emplace_back(new kv5_sim_t());
        kv5_sim_t* sim = sims_.back().get();
        sim->set_device_info(c.serial, "ZoZovorurad simulated tracker", "gen-sim", "9.9.9");
        // A device clock far ahead of the host's (the time-sync reply carries unsigned
        // seconds): poses must come in engine time all the same.
        sim->set_clock_offset_us(123456789012LL);
        sim->set_image(sim_image(image));
        EXPECT_EQ(KV5_SIM_OK, sim->start(c.name));
        return sim;
    }

    // Starts the engine from a stage that holds the module and the landmark model; the
    // caller waits for it with wait_engine().
    void start_engine() {
        stage_ = zelvo_e2e::Stage::create("kv5_headpose");
        ASSERT_NE(nullptr, stage_);
        ASSERT_TRUE(stage_->add_module_file(ZELVO_KV5_MODULE_PATH));
        ASSERT_TRUE(stage_->add_module_file(ZELVO_KV5_SIGNATURE_PATH));
        ASSERT_TRUE(stage_->add_model_dir());
        ASSERT_TRUE(engine_.start(*stage_, {}));
    }

    void wait_engine(size_t devices) {
        ASSERT_NE(std::string::npos,
                  engine_.wait_for_output("Started listening for socket connections!", kStartMs))
            << engine_.output();
        std::unique_ptr<Session> session = Session::open();
        ASSERT_NE(nullptr, session);
        const int64_t deadline = now_us() + kListMs * 1000LL;
        while (session->listed() < devices && now_us() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(devices, session->listed()) << engine_.output();
    }

    std::vector<std::unique_ptr<kv5_sim_t>> sims_;
    std::unique_ptr<zelvo_e2e::Stage> stage_;
    zelvo_e2e::Engine engine_;
};

// Samples of a tracked face: every validity 1, engine time, and (past the first few) the
// component's own result within the bands.
void expect_tracked(Session* session, const Reference& expected, int64_t deadline,
                    int64_t* previous, const zelvo_e2e::Engine& engine) {
    const int64_t started = now_us();
    for (size_t i = 0; i < kSettleSamples + kComparedSamples; ++i) {
        vdsp_head_pose_record_t pose;
        ASSERT_TRUE(session->next_pose(deadline, &pose)) << i << "\n" << engine.output();
        SCOPED_TRACE("sample " + std::to_string(i));
        ASSERT_EQ(1, pose.position_validity);
        EXPECT_EQ(1, pose.rotation_validity.x);
        EXPECT_EQ(1, pose.rotation_validity.y);
        EXPECT_EQ(1, pose.rotation_validity.z);
        // Engine time: the tracker's clock offset taken out.
        EXPECT_GT(pose.timestamp, started - 1000000);
        EXPECT_LT(pose.timestamp, now_us() + 10000);
        EXPECT_GT(pose.timestamp, *previous);
        *previous = pose.timestamp;
        if (i < kSettleSamples) continue;
        const float p[3] = {pose.position.x, pose.position.y, pose.position.z};
        const float r[3] = {pose.rotation.x, pose.rotation.y, pose.rotation.z};
        const float position_margin[3] = {kPositionMarginMm, kPositionMarginMm,
                                          kDistanceMarginShare * expected.position[2].high};
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(expected.position[k].holds(p[k], position_margin[k]))
                << "position[" << k << "] " << p[k] << " outside [" << expected.position[k].low
                << ", " << expected.position[k].high << "] +- " << position_margin[k];
            EXPECT_TRUE(expected.rotation[k].holds(r[k], kRotationMargin))
                << "rotation[" << k << "] " << r[k] << " outside [" << expected.rotation[k].low
                << ", " << expected.rotation[k].high << "] +- " << kRotationMargin;
        }
    }
}

}  // namespace

// Two trackers, one after the other through a client each: the photograph in their camera
// images gives the pose that the head-pose component gives in this process, with the
// camera offset of each serial number; then an image without a face gives samples with
// every validity and every value 0.
TEST_F(Kv5HeadPoseE2E, ClientsReceiveTheComponentsPoseAndNothingValidWithoutAFace) {
    const cv::Mat fixture = face_kit_test::load_pgm(KV5_FACE_DATA_DIR "/astronaut_face.pgm");
    ASSERT_FALSE(fixture.empty());
    std::vector<cv::Mat> images;
    for (const TrackerCase& c : kTrackers)
        images.push_back(c.in_camera_frame ? face_kit_test::placed(fixture, 640, 480, 220, 140)
                                           : fixture);
    for (size_t i = 0; i < images.size(); ++i) add_sim(kTrackers[i], images[i]);
    ASSERT_NO_FATAL_FAILURE(start_engine());

    // While the engine reads its model: the component here, started as the module starts
    // it (the build's model directory, smoothing on), on the same images.
    ASSERT_EQ(1, ULS_TrackerInit(KV5_MODEL_DIR)) << "no landmark model in " << KV5_MODEL_DIR;
    ULS_SetSmooth(true);
    std::vector<Reference> expected(images.size());
    for (size_t i = 0; i < images.size(); ++i)
        ASSERT_TRUE(in_process_reference(images[i], kTrackers[i].offset_mm, &expected[i]));

    ASSERT_NO_FATAL_FAILURE(wait_engine(images.size()));
    const int64_t deadline = now_us() + kSamplesMs * 1000;
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(kTrackers[i].name);
        kv5_sim_t* sim = sims_[i].get();
        std::unique_ptr<Session> session = Session::open();
        ASSERT_NE(nullptr, session);
        ASSERT_EQ(0u, session->initialize(sim->url()));
        ASSERT_EQ(0u, session->result(empty(vdsp_request_headpose_start),
                                      VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START));
        int64_t previous = 0;
        ASSERT_NO_FATAL_FAILURE(
            expect_tracked(session.get(), expected[i], deadline, &previous, engine_));

        if (i + 1 == images.size()) {
            // No face: once the first such image is through, every sample has every
            // validity 0 and every value 0.
            sim->set_image(sim_image(face_kit_test::without_face(640, 480)));
            size_t blank = 0;
            while (blank < 4) {
                vdsp_head_pose_record_t pose;
                ASSERT_TRUE(session->next_pose(deadline, &pose)) << engine_.output();
                if (blank == 0 && pose.position_validity == 1) continue;  // a face still queued
                SCOPED_TRACE("blank sample " + std::to_string(blank));
                EXPECT_EQ(0, pose.position_validity);
                EXPECT_EQ(0, pose.rotation_validity.x);
                EXPECT_EQ(0, pose.rotation_validity.y);
                EXPECT_EQ(0, pose.rotation_validity.z);
                for (float v : {pose.position.x, pose.position.y, pose.position.z, pose.rotation.x,
                                pose.rotation.y, pose.rotation.z})
                    EXPECT_EQ(0.0f, v);
                EXPECT_GT(pose.timestamp, previous);
                previous = pose.timestamp;
                ++blank;
            }
        }

        // Stopping head pose stops the tracker's camera images too.
        EXPECT_EQ(0u, session->result(empty(vdsp_request_headpose_stop),
                                      VDSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP));
        EXPECT_EQ(KV5_SIM_OK, sim->wait_subscribed(KV5_SIM_STREAM_IMAGE, false, kAnswerMs));
    }
    EXPECT_EQ(std::string::npos, engine_.output().find("Vask could not be initialized!"))
        << engine_.output();
}

// Face-tracker kit: the pose solver on synthetic landmarks, then the whole kit with dlib's
// model on a real photograph.
#include "face_kit/face_kit.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <ostream>
#include <string>

#include "face_kit/face_pose.h"
#include "test_images.h"

namespace {

using face_kit::Point2;
using face_kit::Pose;

// --- Pose solver ----------------------------------------------------------------------

struct SolverCase {
    const char* name;
    Pose pose;
};

void PrintTo(const SolverCase& c, std::ostream* os) {
    *os << c.name;
}

class PoseSolver : public ::testing::TestWithParam<SolverCase> {};

TEST_P(PoseSolver, RecoversThePoseItsModelWasSeenIn) {
    const Pose& want = GetParam().pose;
    Point2 landmarks[face_kit::kLandmarkCount];
    face_kit::project_model(want, 640, 480, landmarks);
    Pose got{};
    ASSERT_TRUE(face_kit::solve_pose(landmarks, 640, 480, nullptr, &got));
    EXPECT_NEAR(got.pitch_deg, want.pitch_deg, 0.2);
    EXPECT_NEAR(got.yaw_deg, want.yaw_deg, 0.2);
    EXPECT_NEAR(got.roll_deg, want.roll_deg, 0.2);
    EXPECT_NEAR(got.x_cm, want.x_cm, 0.1);
    EXPECT_NEAR(got.y_cm, want.y_cm, 0.1);
    EXPECT_NEAR(got.z_cm, want.z_cm, 0.2);
    // Seeded with a nearby pose, as for the next image of a tracked face.
    Pose near = want;
    near.yaw_deg += 3.0f;
    near.z_cm += 4.0f;
    ASSERT_TRUE(face_kit::solve_pose(landmarks, 640, 480, &near, &got));
    EXPECT_NEAR(got.yaw_deg, want.yaw_deg, 0.2);
    EXPECT_NEAR(got.z_cm, want.z_cm, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Poses, PoseSolver,
                         ::testing::Values(SolverCase{"frontal", {0, 0, 0, 0, 0, 60}},
                                           SolverCase{"pitch", {12, 0, 0, 0, 0, 55}},
                                           SolverCase{"yaw", {0, -20, 0, 0, 0, 60}},
                                           SolverCase{"roll", {0, 0, 15, 0, 0, 60}},
                                           SolverCase{"all", {10, -20, 5, 5, -3, 45}},
                                           SolverCase{"off_axis", {-8, 25, -12, -12, 6, 80}}),
                         [](const ::testing::TestParamInfo<SolverCase>& info) {
                             return std::string(info.param.name);
                         });

// The signs face_kit.h promises, seen in the image.
TEST(PoseSolverSigns, PositiveAnglesMoveTheFaceAsDocumented) {
    Point2 l[face_kit::kLandmarkCount];
    // Yaw: the nose tip (30) swings towards the image's left of the eyes' middle.
    face_kit::project_model(Pose{0, 20, 0, 0, 0, 60}, 640, 480, l);
    EXPECT_LT(l[30].x, (l[39].x + l[42].x) * 0.5f);
    // Roll: clockwise, so the eye on the image's right sits lower.
    face_kit::project_model(Pose{0, 0, 15, 0, 0, 60}, 640, 480, l);
    EXPECT_GT(l[45].y, l[36].y + 5.0f);
    // Pitch: the face tips down, so the nose tip drops towards the mouth.
    Point2 level[face_kit::kLandmarkCount];
    face_kit::project_model(Pose{0, 0, 0, 0, 0, 60}, 640, 480, level);
    face_kit::project_model(Pose{20, 0, 0, 0, 0, 60}, 640, 480, l);
    EXPECT_GT(l[30].y - l[39].y, level[30].y - level[39].y + 1.0f);
}

TEST(PoseSolverSigns, RefusesLandmarksThatAreNotNumbers) {
    Point2 l[face_kit::kLandmarkCount];
    face_kit::project_model(Pose{0, 0, 0, 0, 0, 60}, 640, 480, l);
    l[30].x = NAN;
    Pose out{1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(face_kit::solve_pose(l, 640, 480, nullptr, &out));
    EXPECT_FALSE(face_kit::solve_pose(l, 0, 480, nullptr, &out));
}

// --- The kit on photographs -------------------------------------------------------------

int thread_count() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

struct Reading {
    float pitch, yaw, roll, x, y, z;
};

Reading read_kit() {
    Reading r{ULS_GetPitchRadians(), ULS_GetYawRadians(), ULS_GetRollRadians(), 0, 0, 0};
    ULS_GetHead3DPosition(r.x, r.y, r.z);
    return r;
}

class FaceKit : public ::testing::Test {
protected:
    void SetUp() override {
        face_ = face_kit_test::load_pgm(FACE_KIT_TEST_DATA_DIR "/astronaut_face.pgm");
        ASSERT_FALSE(face_.empty());
        ASSERT_EQ(ULS_TrackerInit(FACE_KIT_MODEL_DIR), 1) << "model in " FACE_KIT_MODEL_DIR;
        ULS_SetSmooth(false);
    }

    // Tracks `grey` on its own: a blank image first, so no earlier face seeds it.
    static int track_alone(const cv::Mat& grey, Reading* out) {
        ULS_TrackerProcess(face_kit_test::to_bgr(face_kit_test::without_face(64, 64)));
        const int result = ULS_TrackerProcess(face_kit_test::to_bgr(grey));
        *out = read_kit();
        return result;
    }

    cv::Mat face_;
};

TEST_F(FaceKit, FrontalFaceLooksIntoTheCameraFromArmsLength) {
    Reading r{};
    ASSERT_EQ(track_alone(face_, &r), 1);
    EXPECT_LT(std::fabs(r.pitch), 15.0f);
    EXPECT_LT(std::fabs(r.yaw), 10.0f);
    EXPECT_LT(std::fabs(r.roll), 10.0f);
    // The face fills half of a 200-pixel-wide image: near the camera and near its axis.
    EXPECT_GT(r.z, 20.0f);
    EXPECT_LT(r.z, 60.0f);
    EXPECT_LT(std::fabs(r.x), 5.0f);
    EXPECT_LT(std::fabs(r.y), 8.0f);
}

TEST_F(FaceKit, MirroredFaceTurnsTheOtherWay) {
    Reading plain{}, mirror{};
    ASSERT_EQ(track_alone(face_, &plain), 1);
    ASSERT_EQ(track_alone(face_kit_test::mirrored(face_), &mirror), 1);
    // This face turns a little; its mirror image turns as far the other way.
    ASSERT_GT(std::fabs(plain.yaw), 1.0f);
    EXPECT_LT(plain.yaw * mirror.yaw, 0.0f);
    EXPECT_NEAR(mirror.yaw, -plain.yaw, 1.5f);
    EXPECT_NEAR(mirror.roll, -plain.roll, 1.5f);
    EXPECT_NEAR(mirror.pitch, plain.pitch, 2.0f);
    EXPECT_NEAR(mirror.z, plain.z, 2.0f);
}

TEST_F(FaceKit, RotatedImageAddsItsAngleToTheRoll) {
    Reading plain{}, ccw{}, cw{};
    ASSERT_EQ(track_alone(face_, &plain), 1);
    ASSERT_EQ(track_alone(face_kit_test::rotated(face_, 15.0), &ccw), 1);
    ASSERT_EQ(track_alone(face_kit_test::rotated(face_, -15.0), &cw), 1);
    // Positive roll is clockwise in the image.
    EXPECT_NEAR(ccw.roll - plain.roll, -15.0f, 3.0f);
    EXPECT_NEAR(cw.roll - plain.roll, 15.0f, 3.0f);
    EXPECT_NEAR(ccw.yaw, plain.yaw, 3.0f);
}

TEST_F(FaceKit, ImageWithoutFaceTracksNothingAndKeepsTheLastHead) {
    Reading before{};
    ASSERT_EQ(track_alone(face_, &before), 1);
    EXPECT_EQ(ULS_TrackerProcess(face_kit_test::to_bgr(face_kit_test::without_face(640, 480))), 0);
    EXPECT_EQ(ULS_TrackerProcess(face_kit_test::to_bgr(cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)))),
              0);
    const Reading after = read_kit();
    EXPECT_EQ(after.yaw, before.yaw);
    EXPECT_EQ(after.z, before.z);
}

TEST_F(FaceKit, RefusesImagesItCannotTake) {
    Reading before{};
    ASSERT_EQ(track_alone(face_, &before), 1);
    EXPECT_EQ(ULS_TrackerProcess(cv::Mat()), 0);
    EXPECT_EQ(ULS_TrackerProcess(face_), 0);  // grey, not BGR
    EXPECT_EQ(ULS_TrackerProcess(cv::Mat(1, kFaceKitMaxImageSide + 1, CV_8UC3, cv::Scalar(0))), 0);
    EXPECT_EQ(ULS_TrackerProcess(cv::Mat(kFaceKitMaxImageSide + 1, 1, CV_8UC3, cv::Scalar(0))), 0);
    EXPECT_EQ(ULS_TrackerProcess(cv::Mat(8, 8, CV_16UC3, cv::Scalar(0))), 0);
    EXPECT_EQ(read_kit().yaw, before.yaw);
}

// Head pose runs on the head-pose thread alone: the kit and the conversions around it
// start no pool of helper threads (OpenCV would make one worker per CPU).
TEST_F(FaceKit, TracksOnTheCallersThreadAlone) {
    const int before = thread_count();
    ASSERT_GE(before, 1);
    const cv::Mat frame = face_kit_test::placed(face_, 640, 480, 200, 140);
    EXPECT_EQ(ULS_TrackerProcess(face_kit_test::to_bgr(frame)), 1);
    EXPECT_EQ(ULS_TrackerProcess(face_kit_test::to_bgr(face_kit_test::without_face(640, 480))), 0);
    EXPECT_EQ(thread_count(), before);
}

// A tracker image: the face in a 640 x 480 frame, found again after it moved across the
// frame (outside the region searched first) and still at the camera's focal distance.
TEST_F(FaceKit, FollowsAFaceAcrossATrackerSizedFrame) {
    Reading left{}, right{};
    ASSERT_EQ(track_alone(face_kit_test::placed(face_, 640, 480, 20, 140), &left), 1);
    EXPECT_EQ(
        ULS_TrackerProcess(face_kit_test::to_bgr(face_kit_test::placed(face_, 640, 480, 40, 150))),
        1);
    ASSERT_EQ(
        ULS_TrackerProcess(face_kit_test::to_bgr(face_kit_test::placed(face_, 640, 480, 420, 140))),
        1);
    right = read_kit();
    EXPECT_LT(left.x, -15.0f);
    EXPECT_GT(right.x, 15.0f);
    EXPECT_GT(left.z, 60.0f);
    EXPECT_LT(left.z, 140.0f);
    EXPECT_NEAR(right.z, left.z, 5.0f);
}

TEST_F(FaceKit, SmoothingFollowsHalfWayAndRestartsAfterALostFace) {
    Reading plain{}, turned{};
    ASSERT_EQ(track_alone(face_, &plain), 1);
    ASSERT_EQ(track_alone(face_kit_test::rotated(face_, 10.0), &turned), 1);
    const float step = turned.roll - plain.roll;
    ASSERT_LT(step, -7.0f);

    ULS_SetSmooth(true);
    Reading r{};
    ASSERT_EQ(track_alone(face_, &r), 1);  // after a lost face: the pose as it is
    EXPECT_NEAR(r.roll, plain.roll, 0.5f);
    ASSERT_EQ(ULS_TrackerProcess(face_kit_test::to_bgr(face_kit_test::rotated(face_, 10.0))), 1);
    r = read_kit();
    EXPECT_NEAR(r.roll, plain.roll + step * 0.5f, 1.0f);
    for (int i = 0; i < 8; ++i)
        ULS_TrackerProcess(face_kit_test::to_bgr(face_kit_test::rotated(face_, 10.0)));
    EXPECT_NEAR(read_kit().roll, turned.roll, 1.0f);
}

// --- Model loading --------------------------------------------------------------------

class FaceKitModelDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/face_kit_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        unlink((dir_ + "/" + kFaceKitModelFile).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(FaceKitModelDirectory, MissingOrBrokenModelDoesNotStartTheKit) {
    const cv::Mat face = face_kit_test::to_bgr(
        face_kit_test::load_pgm(FACE_KIT_TEST_DATA_DIR "/astronaut_face.pgm"));
    ASSERT_FALSE(face.empty());
    const std::string junk_path = dir_ + "/" + kFaceKitModelFile;
    const auto write_junk = [](const std::string& path) {
        std::ofstream junk(path, std::ios::binary);
        junk << "not a landmark model, just some bytes";
    };

    // The kit is one per process and earlier tests may have started it, so what a failed
    // start leaves is seen in a fresh process of this test alone.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const char* failed = nullptr;
            if (ULS_TrackerInit(dir_) == 1) failed = "empty directory";
            if (ULS_TrackerInit(dir_ + "/no_such_directory/") == 1) failed = "missing directory";
            if (ULS_TrackerInit("") == 1) failed = "no directory";
            if (ULS_TrackerProcess(face) != 0) failed = "tracked without a model";
            // A truncated or foreign file in the model's place.
            write_junk(junk_path);
            if (ULS_TrackerInit(dir_) == 1) failed = "foreign file";
            if (ULS_TrackerProcess(face) != 0) failed = "tracked with a foreign file";
            unlink(junk_path.c_str());
            rmdir(dir_.c_str());
            if (failed != nullptr) fprintf(stderr, "%s\n", failed);
            _exit(failed == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);

    // A later start with the real model works, and a failed restart keeps it working.
    ASSERT_EQ(ULS_TrackerInit(FACE_KIT_MODEL_DIR), 1);
    write_junk(junk_path);
    EXPECT_NE(ULS_TrackerInit(dir_), 1);
    EXPECT_EQ(ULS_TrackerProcess(face), 1);
}

}  // namespace

// Pose of a head from its 68 image landmarks (the common 68-point annotation): solves the
// camera pose of a generic 3D face model and turns it into the kit's angles and position
// (frames and units in face_kit.h). Inside the kit only; no dlib here, so the solver can
// be tested on its own.
#pragma once

namespace face_kit {

constexpr int kLandmarkCount = 68;

struct Point2 {
    float x, y;
};

struct Pose {
    float pitch_deg, yaw_deg, roll_deg;
    float x_cm, y_cm, z_cm;
};

// false when the solver fails or gives no usable pose (non-finite values, the model behind
// the camera). `previous`, when given, seeds the solver (a face that moves a little
// between images solves faster and more steadily).
bool solve_pose(const Point2 (&landmarks)[kLandmarkCount], int image_width, int image_height,
                const Pose* previous, Pose* out);

// Image of the model under `pose`, for tests: the landmarks the solver would recover it from
// (only the model's points are filled, the others are set to the first model point).
void project_model(const Pose& pose, int image_width, int image_height,
                   Point2 (&landmarks)[kLandmarkCount]);

}  // namespace face_kit

// Head pose from landmarks with OpenCV's PnP solver.
//
// The model's frame is the camera's frame for a face looking straight into the camera
// (x to the image's right, y down, z away from the camera), origin midway between the
// eyes, centimetres. Its points are rounded adult averages: inter-pupil distance about
// 6.1 cm, the nose tip 2.5 cm in front of the eye corners, the chin 11 cm below the eyes.
// A generic model biases the angles of a particular face by a few degrees; what the
// engine needs is their direction and change, and a distance good to some centimetres.
#include "face_kit/face_pose.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

namespace face_kit {
namespace {

struct ModelPoint {
    int landmark;
    float x, y, z;
};

// Landmarks that are stable on the rigid part of the face: eye corners, nose, mouth
// corners, chin. The jaw line and the eyebrows move or hide too easily.
constexpr ModelPoint kModel[] = {
    {36, -4.5f, 0.0f, 0.8f},   // eye corner, image left, outer
    {39, -1.6f, 0.0f, 0.0f},   // eye corner, image left, inner
    {42, 1.6f, 0.0f, 0.0f},    // eye corner, image right, inner
    {45, 4.5f, 0.0f, 0.8f},    // eye corner, image right, outer
    {27, 0.0f, -0.3f, -1.0f},  // top of the nose bridge
    {30, 0.0f, 3.8f, -2.5f},   // nose tip
    {31, -1.4f, 4.3f, -0.9f},  // nostril, image left
    {35, 1.4f, 4.3f, -0.9f},   // nostril, image right
    {33, 0.0f, 4.6f, -1.4f},   // below the nose
    {48, -2.5f, 6.9f, -0.1f},  // mouth corner, image left
    {54, 2.5f, 6.9f, -0.1f},   // mouth corner, image right
    {8, 0.0f, 11.0f, -0.6f},   // chin
};
constexpr int kModelSize = static_cast<int>(sizeof(kModel) / sizeof(kModel[0]));

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = 180.0 / kPi;

cv::Matx33d camera_matrix(int width, int height) {
    const double f = static_cast<double>(width);
    return cv::Matx33d(f, 0.0, width * 0.5, 0.0, f, height * 0.5, 0.0, 0.0, 1.0);
}

// R = Rz(roll) * Ry(yaw) * Rx(pitch): rotations about the camera's fixed axes, pitch
// first. Away from yaw = +-90 degrees (a face the detector never finds) it is unique.
cv::Matx33d rotation_from_angles(double pitch, double yaw, double roll) {
    const double cx = std::cos(pitch), sx = std::sin(pitch);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cz = std::cos(roll), sz = std::sin(roll);
    const cv::Matx33d rx(1, 0, 0, 0, cx, -sx, 0, sx, cx);
    const cv::Matx33d ry(cy, 0, sy, 0, 1, 0, -sy, 0, cy);
    const cv::Matx33d rz(cz, -sz, 0, sz, cz, 0, 0, 0, 1);
    return rz * ry * rx;
}

void angles_from_rotation(const cv::Matx33d& r, double* pitch, double* yaw, double* roll) {
    double s = -r(2, 0);
    if (s > 1.0) s = 1.0;
    if (s < -1.0) s = -1.0;
    *yaw = std::asin(s);
    *pitch = std::atan2(r(2, 1), r(2, 2));
    *roll = std::atan2(r(1, 0), r(0, 0));
}

}  // namespace

bool solve_pose(const Point2 (&landmarks)[kLandmarkCount], int image_width, int image_height,
                const Pose* previous, Pose* out) {
    if (image_width <= 0 || image_height <= 0 || out == nullptr) return false;
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    object.reserve(kModelSize);
    image.reserve(kModelSize);
    for (const ModelPoint& m : kModel) {
        const Point2& p = landmarks[m.landmark];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        object.emplace_back(m.x, m.y, m.z);
        image.emplace_back(p.x, p.y);
    }
    cv::Mat rvec, tvec;
    bool guess = false;
    if (previous != nullptr) {
        const cv::Matx33d r = rotation_from_angles(
            previous->pitch_deg / kDeg, previous->yaw_deg / kDeg, previous->roll_deg / kDeg);
        cv::Rodrigues(r, rvec);
        tvec = (cv::Mat_<double>(3, 1) << previous->x_cm, previous->y_cm, previous->z_cm);
        guess = true;
    } else {
        // The iterative solver starts from a frontal face a little way off; without a start
        // it may settle on the mirror solution of a nearly planar point set.
        rvec = cv::Mat::zeros(3, 1, CV_64F);
        tvec = (cv::Mat_<double>(3, 1) << 0.0, 0.0, 60.0);
        guess = true;
    }
    if (!cv::solvePnP(object, image, cv::Mat(camera_matrix(image_width, image_height)),
                      cv::noArray(), rvec, tvec, guess, cv::SOLVEPNP_ITERATIVE))
        return false;
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    double pitch = 0, yaw = 0, roll = 0;
    angles_from_rotation(r, &pitch, &yaw, &roll);
    const double tx = tvec.at<double>(0), ty = tvec.at<double>(1), tz = tvec.at<double>(2);
    const double values[] = {pitch, yaw, roll, tx, ty, tz};
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    if (tz <= 0.0) return false;
    out->pitch_deg = static_cast<float>(pitch * kDeg);
    out->yaw_deg = static_cast<float>(yaw * kDeg);
    out->roll_deg = static_cast<float>(roll * kDeg);
    out->x_cm = static_cast<float>(tx);
    out->y_cm = static_cast<float>(ty);
    out->z_cm = static_cast<float>(tz);
    return true;
}

void project_model(const Pose& pose, int image_width, int image_height,
                   Point2 (&landmarks)[kLandmarkCount]) {
    const cv::Matx33d r =
        rotation_from_angles(pose.pitch_deg / kDeg, pose.yaw_deg / kDeg, pose.roll_deg / kDeg);
    const cv::Matx33d k = camera_matrix(image_width, image_height);
    const cv::Vec3d t(pose.x_cm, pose.y_cm, pose.z_cm);
    for (int i = 0; i < kModelSize; ++i) {
        const cv::Vec3d c = r * cv::Vec3d(kModel[i].x, kModel[i].y, kModel[i].z) + t;
        const cv::Vec3d p = k * c;
        const Point2 q{static_cast<float>(p[0] / p[2]), static_cast<float>(p[1] / p[2])};
        if (i == 0) {
            for (Point2& l : landmarks) l = q;
        }
        landmarks[kModel[i].landmark] = q;
    }
}

}  // namespace face_kit

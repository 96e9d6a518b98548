// The face-tracker kit over dlib: HOG frontal-face detector, 68-point shape predictor,
// and the PnP solver of face_pose.cpp. dlib lives in this file alone; its headers are
// slow to compile.
//
// One tracker per process, created on first use and never destroyed (head-pose threads
// may still run while the process exits). Its lock guards every member; each ULS_ call
// takes it once. The kit starts no threads: everything runs on the calling thread.
#include "face_kit/face_kit.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "face_kit/face_pose.h"

namespace {

using face_kit::Pose;

// Images wider or taller than this are searched for faces at a reduced scale: the
// detector's cost and memory grow with the pixel count, and a face in a tracker's image
// is far larger than the detector's 80-pixel window.
constexpr int kDetectSide = 1280;

// Smoothing: the new pose weighs this much against the smoothed one. A jump larger than
// the limits below is a new situation (another face, a fast turn), not noise: the pose
// then restarts from the new value instead of lagging behind it.
constexpr float kSmoothWeight = 0.5f;
constexpr float kSmoothMaxAngleJumpDeg = 20.0f;
constexpr float kSmoothMaxMoveCm = 10.0f;

struct Tracker {
    std::mutex lock;
    std::unique_ptr<dlib::frontal_face_detector> detector;
    std::unique_ptr<dlib::shape_predictor> predictor;
    std::string model_file;  // the predictor's file
    bool smooth = false;
    // The previous image's face, where the next search starts; valid while `have_face`.
    bool have_face = false;
    cv::Size last_size;
    cv::Rect last_face;
    Pose last_raw{};  // unsmoothed, seeds the solver
    Pose reported{};  // what the getters give
};

Tracker& tracker() {
    static Tracker* const t = [] {
        // The kit runs on its caller's thread alone. OpenCV's pool (a worker per CPU, made
        // on the first parallel call) cost more CPU per image than it saved in time, also
        // for the grey-to-BGR conversion of every image; dlib and the BLAS it links run
        // serially anyway. Process-wide: OpenCV serves nothing else in the process.
        cv::setNumThreads(0);
        return new Tracker;
    }();
    return *t;
}

std::string model_path(const std::string& directory) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + kFaceKitModelFile;
}

// Faces found in `grey` (or in `region` of it), in the image's coordinates.
std::vector<dlib::rectangle> detect(dlib::frontal_face_detector& detector, const cv::Mat& grey,
                                    const cv::Rect& region) {
    cv::Mat part = grey(region);
    double scale = 1.0;
    cv::Mat scaled;
    const int side = std::max(part.cols, part.rows);
    if (side > kDetectSide) {
        scale = static_cast<double>(kDetectSide) / side;
        cv::resize(part, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
        part = scaled;
    }
    std::vector<dlib::rectangle> found = detector(dlib::cv_image<unsigned char>(part));
    for (dlib::rectangle& r : found) {
        r = dlib::rectangle(static_cast<long>(std::lround(r.left() / scale)) + region.x,
                            static_cast<long>(std::lround(r.top() / scale)) + region.y,
                            static_cast<long>(std::lround(r.right() / scale)) + region.x,
                            static_cast<long>(std::lround(r.bottom() / scale)) + region.y);
    }
    return found;
}

const dlib::rectangle* largest(const std::vector<dlib::rectangle>& faces) {
    const dlib::rectangle* best = nullptr;
    for (const dlib::rectangle& r : faces) {
        if (best == nullptr || r.area() > best->area()) best = &r;
    }
    return best;
}

bool image_acceptable(const cv::Mat& bgr) {
    if (bgr.dims != 2 || bgr.type() != CV_8UC3 || bgr.data == nullptr) return false;
    if (bgr.cols <= 0 || bgr.rows <= 0) return false;
    if (bgr.cols > kFaceKitMaxImageSide || bgr.rows > kFaceKitMaxImageSide) return false;
    return static_cast<long long>(bgr.cols) * bgr.rows <= kFaceKitMaxImagePixels;
}

float blend(float smoothed, float fresh) {
    return smoothed + kSmoothWeight * (fresh - smoothed);
}

Pose smoothed_pose(const Pose& old, const Pose& fresh) {
    const float angle_jump = std::max({std::fabs(fresh.pitch_deg - old.pitch_deg),
                                       std::fabs(fresh.yaw_deg - old.yaw_deg),
                                       std::fabs(fresh.roll_deg - old.roll_deg)});
    const float dx = fresh.x_cm - old.x_cm, dy = fresh.y_cm - old.y_cm, dz = fresh.z_cm - old.z_cm;
    const float move = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (angle_jump > kSmoothMaxAngleJumpDeg || move > kSmoothMaxMoveCm) return fresh;
    return Pose{blend(old.pitch_deg, fresh.pitch_deg), blend(old.yaw_deg, fresh.yaw_deg),
                blend(old.roll_deg, fresh.roll_deg),   blend(old.x_cm, fresh.x_cm),
                blend(old.y_cm, fresh.y_cm),           blend(old.z_cm, fresh.z_cm)};
}

// The search region after a tracked face: the face's box grown by half its size on every
// side, within the image.
cv::Rect region_around(const cv::Rect& face, const cv::Size& size) {
    const cv::Rect grown(face.x - face.width / 2, face.y - face.height / 2, face.width * 2,
                         face.height * 2);
    return grown & cv::Rect(0, 0, size.width, size.height);
}

int process(Tracker& t, const cv::Mat& bgr) {
    if (!t.detector || !t.predictor || !image_acceptable(bgr)) return 0;
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    const cv::Rect whole(0, 0, grey.cols, grey.rows);
    const bool continuing = t.have_face && t.last_size == grey.size();
    // A face that is still near its last place is found in a fraction of the image; only
    // when it is not there does the whole image get searched.
    std::vector<dlib::rectangle> faces;
    if (continuing) {
        const cv::Rect region = region_around(t.last_face, grey.size());
        if (region.width > 0 && region.height > 0) faces = detect(*t.detector, grey, region);
    }
    if (faces.empty()) faces = detect(*t.detector, grey, whole);
    const dlib::rectangle* face = largest(faces);
    if (face == nullptr) return 0;

    const dlib::full_object_detection shape =
        (*t.predictor)(dlib::cv_image<unsigned char>(grey), *face);
    if (shape.num_parts() != static_cast<unsigned long>(face_kit::kLandmarkCount)) return 0;
    face_kit::Point2 landmarks[face_kit::kLandmarkCount];
    for (int i = 0; i < face_kit::kLandmarkCount; ++i) {
        const dlib::point p = shape.part(static_cast<unsigned long>(i));
        landmarks[i] = face_kit::Point2{static_cast<float>(p.x()), static_cast<float>(p.y())};
    }
    Pose fresh{};
    if (!face_kit::solve_pose(landmarks, grey.cols, grey.rows, continuing ? &t.last_raw : nullptr,
                              &fresh))
        return 0;

    const cv::Rect box =
        cv::Rect(static_cast<int>(face->left()), static_cast<int>(face->top()),
                 static_cast<int>(face->width()), static_cast<int>(face->height())) &
        whole;
    t.reported = (t.smooth && continuing) ? smoothed_pose(t.reported, fresh) : fresh;
    t.last_raw = fresh;
    t.last_face = box;
    t.last_size = grey.size();
    t.have_face = box.width > 0 && box.height > 0;
    return 1;
}

}  // namespace

int ULS_TrackerInit(const std::string& model_directory) noexcept {
    try {
        const std::string path = model_path(model_directory);
        Tracker& t = tracker();
        {
            // Every module instance starts the kit; the model (some 100 MB) is read once.
            std::lock_guard<std::mutex> guard(t.lock);
            if (t.detector && t.predictor && t.model_file == path) return 1;
        }
        // dlib reports a missing file by an exception; a plain open first keeps the usual
        // failure cheap and its cause clear.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        ::close(fd);
        // Read outside the lock: tracking goes on with the earlier model meanwhile.
        auto predictor = std::make_unique<dlib::shape_predictor>();
        dlib::deserialize(path) >> *predictor;
        if (predictor->num_parts() != static_cast<unsigned long>(face_kit::kLandmarkCount))
            return 0;
        std::unique_ptr<dlib::frontal_face_detector> detector;
        bool need_detector = false;
        {
            std::lock_guard<std::mutex> guard(t.lock);
            need_detector = !t.detector;
        }
        // The detector is built from data compiled into dlib, once per process.
        if (need_detector) {
            detector =
                std::make_unique<dlib::frontal_face_detector>(dlib::get_frontal_face_detector());
        }
        std::lock_guard<std::mutex> guard(t.lock);
        if (!t.detector) t.detector = std::move(detector);
        t.predictor = std::move(predictor);
        t.model_file = path;
        t.have_face = false;
        return 1;
    } catch (...) {
        return 0;
    }
}

void ULS_SetSmooth(bool enabled) noexcept {
    try {
        Tracker& t = tracker();
        std::lock_guard<std::mutex> guard(t.lock);
        t.smooth = enabled;
    } catch (...) {
    }
}

int ULS_TrackerProcess(const cv::Mat& bgr) noexcept {
    try {
        Tracker& t = tracker();
        std::lock_guard<std::mutex> guard(t.lock);
        int result = 0;
        try {
            result = process(t, bgr);
        } catch (...) {
            // dlib or OpenCV failed on this image: no face.
            result = 0;
        }
        // After no face the next image is searched whole and its pose starts afresh.
        if (result != 1) t.have_face = false;
        return result == 1 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

float ULS_GetPitchRadians() noexcept {
    try {
        Tracker& t = tracker();
        std::lock_guard<std::mutex> guard(t.lock);
        return t.reported.pitch_deg;
    } catch (...) {
        return 0.0f;
    }
}

float ULS_GetYawRadians() noexcept {
    try {
        Tracker& t = tracker();
        std::lock_guard<std::mutex> guard(t.lock);
        return t.reported.yaw_deg;
    } catch (...) {
        return 0.0f;
    }
}

float ULS_GetRollRadians() noexcept {
    try {
        Tracker& t = tracker();
        std::lock_guard<std::mutex> guard(t.lock);
        return t.reported.roll_deg;
    } catch (...) {
        return 0.0f;
    }
}

void ULS_GetHead3DPosition(float& x, float& y, float& z) noexcept {
    try {
        Tracker& t = tracker();
        std::lock_guard<std::mutex> guard(t.lock);
        x = t.reported.x_cm;
        y = t.reported.y_cm;
        z = t.reported.z_cm;
    } catch (...) {
    }
}

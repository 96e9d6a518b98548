// Face-tracker kit: finds a face in a camera image, places 68 landmarks on it and solves
// the head's pose against a small generic 3D face model.
//
// Frames and units. Camera frame: x to the image's right, y down, z along the optical
// axis away from the camera; intrinsics are estimated from the image size (focal length
// = image width, principal point at the centre). Angles are in degrees, right-handed
// rotations of the head about the camera's axes, all zero for a face looking straight
// into the camera: pitch about x (positive: the face tips down), yaw about y (positive:
// the face turns towards the image's left, the person's own right), roll about z
// (positive: clockwise in the image). Position is the point midway between the eyes, in
// centimetres, in the camera frame.
//
// Threads: one tracker per process. Every call takes the kit's own lock, so calls from
// several threads never race; a caller that needs the angles of one image together with
// its position holds its own lock across ULS_TrackerProcess and the getters.
//
// No call throws: a failure inside counts as no face (or as a failed start).
#pragma once

#include <string>

namespace cv {
class Mat;
}

// Largest image the kit looks at, per side and in pixels; a larger one is no face.
constexpr int kFaceKitMaxImageSide = 4096;
constexpr long long kFaceKitMaxImagePixels = 4096LL * 4096LL;

// File name of the landmark model inside the model directory.
constexpr const char* kFaceKitModelFile = "shape_predictor_68_face_landmarks.dat";

// Loads the landmark model from `model_directory` (with or without a trailing '/').
// 1 when the kit is ready (a repeated start from the same file keeps the model already
// read); 0 when the model is missing or unreadable, and then a kit that was already
// running keeps its earlier model.
int ULS_TrackerInit(const std::string& model_directory) noexcept;

// Temporal smoothing of the pose over consecutive tracked images; off after start.
void ULS_SetSmooth(bool enabled) noexcept;

// Tracks a face in a three-channel 8-bit BGR image. 1 when a face was tracked: the getters
// then report this image's head. 0 otherwise (no face, kit not started, wrong image type
// or size, internal failure); the getters keep reporting the last tracked head.
int ULS_TrackerProcess(const cv::Mat& bgr) noexcept;

// The last tracked head's angles, in degrees despite the names (0 before any face).
float ULS_GetPitchRadians() noexcept;
float ULS_GetYawRadians() noexcept;
float ULS_GetRollRadians() noexcept;

// The last tracked head's position in the camera frame, in centimetres.
void ULS_GetHead3DPosition(float& x, float& y, float& z) noexcept;

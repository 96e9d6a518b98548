// Grey test images for the face kit, its users and the benchmark: the PGM fixture and the
// variations the tests need (mirrored, rotated, placed in a larger frame, without a face).
#pragma once

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace face_kit_test {

// Binary 8-bit PGM (P5) with a maxval of 255 and no comments, as our fixtures are.
// Empty Mat when the file is not one.
inline cv::Mat load_pgm(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return cv::Mat();
    int width = 0, height = 0, maxval = 0;
    cv::Mat image;
    if (std::fscanf(f, "P5 %d %d %d", &width, &height, &maxval) == 3 && maxval == 255 &&
        width > 0 && height > 0 && width <= 4096 && height <= 4096 && std::fgetc(f) != EOF) {
        image.create(height, width, CV_8UC1);
        if (std::fread(image.data, 1, image.total(), f) != image.total()) image.release();
    }
    std::fclose(f);
    return image;
}

inline cv::Mat mirrored(const cv::Mat& grey) {
    cv::Mat out;
    cv::flip(grey, out, 1);
    return out;
}

// Rotated about the centre by `degrees`, counter-clockwise as displayed.
inline cv::Mat rotated(const cv::Mat& grey, double degrees) {
    const cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(grey.cols * 0.5f, grey.rows * 0.5f), degrees, 1.0);
    cv::Mat out;
    cv::warpAffine(grey, out, m, grey.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// `grey` placed with its top-left corner at (x, y) in a mid-grey frame of the given size.
inline cv::Mat placed(const cv::Mat& grey, int width, int height, int x, int y) {
    cv::Mat frame(height, width, CV_8UC1, cv::Scalar(128));
    grey.copyTo(frame(cv::Rect(x, y, grey.cols, grey.rows)));
    return frame;
}

// Smooth noise: texture for the detector to look at, but no face.
inline cv::Mat without_face(int width, int height) {
    cv::Mat noise(height, width, CV_8UC1);
    cv::RNG rng(12345);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat out;
    cv::GaussianBlur(noise, out, cv::Size(7, 7), 2.0);
    return out;
}

inline cv::Mat to_bgr(const cv::Mat& grey) {
    cv::Mat out;
    cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
    return out;
}

}  // namespace face_kit_test

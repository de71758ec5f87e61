// SPDX-License-Identifier: MIT
// The pictures the tests make from code, and their comparison.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <random>

// A picture with structure in both directions and all three channels apart,
// so that a wrong weight, a swapped channel or a mirrored row shows.
inline cv::Mat testPicture(int cols, int rows, int seed)
{
    cv::Mat picture(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(std::uint8_t(x * 255 / cols), std::uint8_t(y * 255 / rows),
                                                    std::uint8_t((x * 7 + y * 13 + seed * 50) % 256));
    return picture;
}

// A picture of random bytes, the same for the same seed.
inline cv::Mat randomPicture(int cols, int rows, unsigned seed)
{
    cv::Mat picture(rows, cols, CV_8UC3);
    std::mt19937 rng(seed);
    for (int y = 0; y < rows; ++y)
        for (int b = 0; b < cols * 3; ++b)
            picture.ptr<std::uint8_t>(y)[b] = std::uint8_t(rng());
    return picture;
}

// Whether two matrices are the same to the byte: size, type and every value.
inline bool sameBytes(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

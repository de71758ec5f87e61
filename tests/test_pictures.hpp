// SPDX-License-Identifier: MIT
// The pictures the tests make from code.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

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

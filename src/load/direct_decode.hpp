// Direct decoders for the common photograph, JPEG and PNG, each giving exactly
// what cv::imread(..., cv::IMREAD_COLOR) gives, without OpenCV's codecs
// library. Both take only the cases they can vouch for and decline the rest
// with an empty matrix, for OpenCV to decode, warn and fail exactly as it
// does. Neither throws (an allocation failure is a decline) nor prints.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The JPEG in data[0, size), or an empty matrix when declined. It takes an
// 8-bit grey or YCbCr JPEG that decodes without a single libjpeg warning or
// error, whose first APP1 segment asks for no EXIF rotation, and whose size
// OpenCV's default limits accept. Everything else (CMYK, 12-bit, rotated,
// damaged, not a JPEG) is declined. libjpeg writes BGR straight into the
// matrix, which saves OpenCV's separate RGB-to-BGR pass (24 MP: 354 against
// 399 ms, perf stat, 10 runs).
cv::Mat decodeJpeg(const unsigned char* data, std::size_t size);

// The PNG in data[0, size), or an empty matrix when declined. It takes what
// libpng reads at 8 bits or fewer a sample, of any colour type, interlaced
// or not, without a warning or an error, through the very transformations
// OpenCV asks libpng for (alpha stripped, palette and grey expanded, BGR
// order), so the bytes are libpng's either way. 16-bit samples and anything
// libpng warns about are declined.
cv::Mat decodePng(const unsigned char* data, std::size_t size);

// OpenCV's default limits on the size of a decoded image. When any is set
// through the environment, the decoders leave every file to OpenCV.
inline bool withinOpenCvLimits(std::uint64_t width, std::uint64_t height)
{
    for (const char* name : {"OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT", "OPENCV_IO_MAX_IMAGE_PIXELS"})
        if (std::getenv(name) != nullptr)
            return false;
    return width > 0 && height > 0 && width <= (1u << 20) && height <= (1u << 20) && width * height <= (1u << 30);
}

// SPDX-License-Identifier: MIT
#include "codecs_plugin.hpp"

#include <opencv2/imgcodecs.hpp>

#include <climits>
#include <exception>
#include <string>

// Default visibility keeps these functions findable by name after dlopen, even in a build that
// hides symbols.
#define FALLOFF_EXPORT __attribute__((visibility("default")))

FALLOFF_EXPORT bool falloff_codecs_recognise(const char* path)
{
    try {
        return cv::haveImageReader(path);
    } catch (const std::exception&) {
        return false;
    }
}

FALLOFF_EXPORT bool falloff_codecs_read(const char* path, cv::Mat* image)
{
    try {
        *image = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const std::exception&) {
        // When imread throws, the assignment never happens, so an earlier picture could remain;
        // releasing it makes the test below return false.
        image->release();
    }
    return !image->empty();
}

FALLOFF_EXPORT bool falloff_codecs_decode(const unsigned char* bytes, std::size_t size, cv::Mat* image)
{
    // This early return leaves `image` as the caller passed it, unlike a failed decode.
    if (size > std::size_t(INT_MAX))
        return false; // more than a matrix's row holds
    try {
        // Wraps the caller's bytes without copying; the cast only satisfies the constructor's
        // non-const pointer.
        const cv::Mat encoded(1, int(size), CV_8UC1, const_cast<unsigned char*>(bytes));
        *image = cv::imdecode(encoded, cv::IMREAD_COLOR);
    } catch (const std::exception&) {
        image->release();
    }
    return !image->empty();
}

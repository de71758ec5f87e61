// SPDX-License-Identifier: MIT
// Fuzzes what the viewer does with a file: load it the way main does (JPEG,
// PNG, BMP and WebP through the direct decoders, the rest through OpenCV's
// codecs), and filter what loads. Whatever the bytes, the outcome is an empty
// matrix or an 8-bit, three-channel image, with no crash, leak or sanitizer
// report, and it is what cv::imread(path, IMREAD_COLOR) makes of the same
// file, pixel for pixel: the direct decoders against OpenCV's own.
#include "load_image.hpp"
#include "radial_falloff.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The decoder picks the format from the content, not the name, so one
    // file name serves for every input.
    static const std::string path = [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/falloff-load-fuzzer-"
            + std::to_string(getpid());
    }();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    cv::Mat image = loadColourImage(path.c_str());
    cv::Mat opencv;
    try {
        opencv = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        opencv.release(); // no memory for what the file declares
    }
    std::remove(path.c_str());
    if (image.empty() != opencv.empty())
        std::abort(); // one decoder fails where the other does not
    if (image.empty())
        return 0;
    if (image.type() != CV_8UC3 || image.rows <= 0 || image.cols <= 0)
        std::abort(); // not what the filter is promised
    if (image.size() != opencv.size() || cv::norm(image, opencv, cv::NORM_INF) != 0)
        std::abort(); // not OpenCV's pixels
    applyRadialFalloff(image);
    return 0;
}

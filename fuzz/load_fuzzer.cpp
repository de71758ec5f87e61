// SPDX-License-Identifier: MIT
// Fuzzes what the viewer does with a file, against OpenCV: load it the way
// main does (JPEG, PNG, BMP and WebP through the direct decoders, the rest
// through OpenCV's codecs) and as cv::imread(path, IMREAD_COLOR) does, and filter
// what loads. Whatever the bytes, the loader gives an empty matrix or an
// 8-bit, three-channel image, exactly imread's picture, or nothing where
// imread gives nothing, with no crash, leak or sanitizer report. The one
// difference allowed is the viewer's own bound: a JPEG of more scans than any
// encoder writes, which it refuses.
#include "load_image.hpp"
#include "radial_falloff.hpp"
#include "stderr_redirect.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// More SOS markers than the loader's scan bound: a JPEG it may refuse.
bool pastScanBound(const std::uint8_t* data, std::size_t size)
{
    if (size < 3 || data[0] != 0xff || data[1] != 0xd8)
        return false;
    int scans = 0;
    for (std::size_t i = 0; i + 1 < size; ++i)
        scans += data[i] == 0xff && data[i + 1] == 0xda ? 1 : 0;
    return scans > jpegScanLimit;
}

} // namespace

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
    {
        // libjpeg and libpng print their warnings from within imread.
        const StderrMuted muted;
        try {
            opencv = cv::imread(path, cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
            opencv.release(); // what the loader reports as nothing
        }
    }
    std::remove(path.c_str());
    if (image.empty()) {
        if (!opencv.empty() && !pastScanBound(data, size)) {
            std::fprintf(stderr, "load_fuzzer: refused what imread shows (%dx%d)\n", opencv.cols, opencv.rows);
            std::abort();
        }
        return 0;
    }
    if (image.type() != CV_8UC3 || image.rows <= 0 || image.cols <= 0)
        std::abort(); // not what the filter is promised
    if (opencv.size() != image.size() || opencv.type() != image.type() || cv::norm(image, opencv, cv::NORM_INF) != 0) {
        std::fprintf(stderr, "load_fuzzer: not imread's picture (%dx%d, imread %dx%d)\n", image.cols, image.rows,
                     opencv.cols, opencv.rows);
        std::abort();
    }
    applyRadialFalloff(image);
    return 0;
}

#include "load_image.hpp"

#include <opencv2/imgcodecs.hpp>

#include <exception>
#include <iostream>

namespace {

// OpenCV's loader writes a line of its own to std::cerr when a decoder throws
// ("imread_('x.hdr'): can't read header: ..."), whatever its log level. The
// viewer prints nothing, so that stream is mute while loading. Messages that
// decoders print through C stdio (libpng's, libjpeg's) are theirs and stay.
struct MutedCerr {
    std::streambuf* const saved = std::cerr.rdbuf(nullptr);
    ~MutedCerr() { std::cerr.rdbuf(saved); }
};

} // namespace

cv::Mat loadColourImage(const char* path)
{
    const MutedCerr muted;
    // cv::imread reports most failures with an empty matrix, but throws for
    // some: a header declaring more pixels than the decoder accepts (a PNG,
    // BMP or PPM saying 100000 x 100000), or no memory for the pixels.
    try {
        return cv::imread(path, cv::IMREAD_COLOR);
    } catch (const std::exception&) {
        return cv::Mat();
    }
}

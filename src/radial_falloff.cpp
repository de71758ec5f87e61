#include "radial_falloff.hpp"

#include <cmath>
#include <cstdint>

namespace {

// Offset of coordinate c from the centre, in units of the centre coordinate.
// On a one-pixel axis centre is 0 and every c is 0: 0 / 0 is not a number,
// so the offset there is 0.
double normalisedOffset(int c, int centre)
{
    if (centre == 0)
        return 0.0;
    return double(c - centre) / double(centre);
}

} // namespace

void applyRadialFalloffReference(cv::Mat& image)
{
    const int cx = image.cols / 2;
    const int cy = image.rows / 2;
    for (int y = 0; y < image.rows; ++y) {
        // ptr() forms the row address in size_t: rows may lie more than
        // 2 GiB apart, where int arithmetic on the stride would overflow.
        std::uint8_t* row = image.ptr<std::uint8_t>(y);
        const double dy = normalisedOffset(y, cy);
        for (int x = 0; x < image.cols; ++x) {
            const double dx = normalisedOffset(x, cx);
            const double s = dx * dx + dy * dy;
            const double w = std::exp(s * -3.0);
            std::uint8_t* px = row + std::size_t(x) * 3;
            for (int c = 0; c < 3; ++c)
                px[c] = std::uint8_t(std::nearbyint(double(px[c]) * w));
        }
    }
}

void applyRadialFalloff(cv::Mat& image)
{
    applyRadialFalloffReference(image);
}

// SPDX-License-Identifier: MIT
// make_icon DIR
//
// Draws the program's icon at the hicolor theme's sizes, as
// DIR/NxN/apps/falloff.png: a small picture, a sun low over hills and water,
// darkened towards its borders by the program's own filter, so that what the
// icon shows is what the program does (a bright centre fading to black), on a
// light rounded mount that keeps it apart from a dark panel.
//
// Each size is drawn from the shapes themselves, 8 × 8 samples a pixel, not
// scaled from another size, so the small ones stay sharp.
#include "radial_falloff.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

const int sizes[] = {16, 32, 48, 64, 128, 256};
const int samples = 8; // a side, for each pixel

double clamp01(double v)
{
    return std::min(1.0, std::max(0.0, v));
}

// Whether (x, y) lies in the square [lo, hi)² with corners rounded to radius r.
bool inRoundedSquare(double x, double y, double lo, double hi, double r)
{
    const double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
    return x >= lo && x < hi && y >= lo && y < hi && (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The picture at (u, v) in [0, 1]², v = 0 at the top, as BGR in [0, 1].
cv::Vec3d scene(double u, double v)
{
    const double horizon = 0.66;
    const double sunU = 0.5, sunV = 0.5, sunR = 0.12;
    const double du = u - sunU, dv = v - sunV;
    const double r = std::sqrt(du * du + dv * dv);
    cv::Vec3d colour;
    if (v < horizon) {
        // Sky: blue overhead to amber at the horizon, a glow round the sun.
        const double t = v / horizon;
        colour = cv::Vec3d(0.85, 0.45, 0.20) * (1.0 - t) + cv::Vec3d(0.15, 0.55, 1.0) * t;
        colour += cv::Vec3d(0.3, 0.6, 1.0) * (0.5 * std::exp(-r * 6.0));
        if (r < sunR)
            colour = cv::Vec3d(0.80, 0.97, 1.0);
        // Two hills against it.
        const double hill = std::min(horizon - 0.16 * std::exp(-std::pow((u - 0.22) / 0.2, 2.0)),
                                     horizon - 0.11 * std::exp(-std::pow((u - 0.8) / 0.18, 2.0)));
        if (v > hill)
            colour = cv::Vec3d(0.22, 0.16, 0.20);
    } else {
        // Water: dark, with the sun's path on it.
        const double depth = (v - horizon) / (1.0 - horizon);
        colour = cv::Vec3d(0.45, 0.30, 0.20) * (1.0 - 0.5 * depth);
        if (std::fabs(du) < 0.09 * (1.0 - 0.6 * depth) && std::fmod(v * 40.0, 1.0) < 0.6)
            colour = cv::Vec3d(0.55, 0.85, 1.0);
    }
    return colour;
}

// The icon n pixels on a side, BGRA.
cv::Mat drawIcon(int n)
{
    const int margin = n / 16;
    const int mount = std::max(1, n / 32);
    const double outerRadius = (n - 2 * margin) * 0.12;
    const int pictureSide = n - 2 * (margin + mount);
    const int first = margin + mount;

    // The picture, filtered as the program filters it.
    cv::Mat picture(pictureSide, pictureSide, CV_8UC3);
    for (int y = 0; y < pictureSide; ++y)
        for (int x = 0; x < pictureSide; ++x) {
            cv::Vec3d sum;
            for (int sy = 0; sy < samples; ++sy)
                for (int sx = 0; sx < samples; ++sx)
                    sum += scene((x + (sx + 0.5) / samples) / pictureSide, (y + (sy + 0.5) / samples) / pictureSide);
            for (int c = 0; c < 3; ++c)
                picture.at<cv::Vec3b>(y, x)[c]
                    = cv::saturate_cast<std::uint8_t>(255.0 * clamp01(sum[c] / (samples * samples)));
        }
    applyRadialFalloff(picture);

    // The mount, then the picture on it, both with rounded corners, their
    // edges smoothed by the share of samples inside.
    const cv::Vec3d mountColour(236, 236, 236);
    cv::Mat icon(n, n, CV_8UC4, cv::Scalar::all(0));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int inMount = 0, inPicture = 0;
            for (int sy = 0; sy < samples; ++sy)
                for (int sx = 0; sx < samples; ++sx) {
                    const double px = x + (sx + 0.5) / samples, py = y + (sy + 0.5) / samples;
                    inMount += inRoundedSquare(px, py, margin, n - margin, outerRadius);
                    inPicture += inRoundedSquare(px, py, first, n - first, std::max(0.0, outerRadius - mount));
                }
            if (inMount == 0)
                continue;
            const double share = double(inPicture) / inMount;
            cv::Vec3d colour = mountColour * (1.0 - share);
            if (inPicture > 0)
                colour += cv::Vec3d(picture.at<cv::Vec3b>(y - first, x - first)) * share;
            cv::Vec4b& out = icon.at<cv::Vec4b>(y, x);
            for (int c = 0; c < 3; ++c)
                out[c] = cv::saturate_cast<std::uint8_t>(colour[c]);
            out[3] = cv::saturate_cast<std::uint8_t>(255.0 * inMount / (samples * samples));
        }
    return icon;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon DIR\n");
        return 2;
    }
    for (const int n : sizes) {
        const std::string size = std::to_string(n) + "x" + std::to_string(n);
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / size / "apps";
        std::filesystem::create_directories(dir);
        if (!cv::imwrite((dir / "falloff.png").string(), drawIcon(n)))
            return 1;
    }
    return 0;
}

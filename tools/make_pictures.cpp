// SPDX-License-Identifier: MIT
// make_pictures QUOR_JPG BEFORE_AFTER_JPG
//
// Draws the sample picture, a lake under mountains at sunset, entirely from
// arithmetic (no outside image), and a before/after strip of it for the README:
// the picture on the left, the same picture after applyRadialFalloff on the right.
#include "radial_falloff.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const int width = 720;
const int height = 480;
const double horizon = 0.64; // of the height, where the lake begins

double clamp01(double v)
{
    return std::min(1.0, std::max(0.0, v));
}

cv::Vec3d mix(const cv::Vec3d& a, const cv::Vec3d& b, double t)
{
    return a * (1.0 - t) + b * t;
}

// Ridge height (fraction of the height above the horizon) at column u in
// [0, 1]: a few octaves of sines with fixed phases, a cheap fractal line.
double ridge(double u, int layer)
{
    double h = 0.0, amplitude = 1.0, frequency = 2.0 + layer;
    for (int octave = 0; octave < 6; ++octave) {
        h += amplitude * std::sin(u * frequency * 6.2831853 + layer * 1.7 + octave * 2.3);
        amplitude *= 0.5;
        frequency *= 2.1;
    }
    return 0.5 + 0.25 * h;
}

// The scene above the water, at (u, v) in [0, 1]^2, v = 0 at the top.
cv::Vec3d scene(double u, double v)
{
    // Sky: deep blue overhead to amber at the horizon, with a sun and its glow.
    const double t = clamp01(v / horizon);
    cv::Vec3d colour = mix(cv::Vec3d(0.42, 0.16, 0.08), cv::Vec3d(0.25, 0.55, 0.98), std::pow(t, 1.6));
    const double sunU = 0.66, sunV = 0.40;
    const double du = (u - sunU) * width / height, dv = v - sunV;
    const double r = std::sqrt(du * du + dv * dv);
    colour += cv::Vec3d(0.35, 0.65, 1.0) * (0.35 * std::exp(-r * 9.0));
    if (r < 0.045)
        colour = cv::Vec3d(0.82, 0.97, 1.0);
    // Thin clouds: stretched sine bands lit from below.
    const double band = std::sin(v * 70.0 + std::sin(u * 9.0) * 2.0) * std::sin(u * 13.0 + v * 5.0);
    if (v < 0.45 && band > 0.55)
        colour = mix(colour, cv::Vec3d(0.55, 0.62, 0.95), 0.5 * (band - 0.55) / 0.45 * (1.0 - v / 0.45));
    // Three ridges, far to near, each darker and less hazy than the one behind.
    const cv::Vec3d ridgeColours[3]
        = {cv::Vec3d(0.46, 0.33, 0.36), cv::Vec3d(0.32, 0.22, 0.24), cv::Vec3d(0.17, 0.13, 0.12)};
    for (int layer = 0; layer < 3; ++layer) {
        const double top = horizon - (0.30 - 0.08 * layer) * ridge(u, layer);
        if (v >= top) {
            const double shade = 0.85 + 0.15 * std::sin((u * 40.0 + v * 25.0) * (layer + 1));
            colour = ridgeColours[layer] * shade;
        }
    }
    // A row of dark firs on the near shore.
    const double tree = std::fmod(u * 57.0, 1.0);
    const double treeHeight = 0.035 + 0.02 * std::sin(u * 91.0);
    if (v > horizon - treeHeight * (1.0 - 2.0 * std::fabs(tree - 0.5)))
        colour = cv::Vec3d(0.10, 0.14, 0.07);
    return colour;
}

cv::Mat drawSample()
{
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double u = (x + 0.5) / width, v = (y + 0.5) / height;
            cv::Vec3d colour;
            if (v < horizon) {
                colour = scene(u, v);
            } else {
                // The lake mirrors the scene, rippled, and darkens with depth.
                const double depth = (v - horizon) / (1.0 - horizon);
                const double ripple = 0.004 * std::sin(v * 900.0 * (0.3 + depth)) * (0.3 + depth);
                colour = scene(clamp01(u + ripple), 2.0 * horizon - v) * (0.75 - 0.35 * depth);
                colour += cv::Vec3d(0.06, 0.04, 0.0) * depth;
            }
            for (int c = 0; c < 3; ++c)
                picture.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<std::uint8_t>(255.0 * clamp01(colour[c]));
        }
    return picture;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_pictures QUOR_JPG BEFORE_AFTER_JPG\n");
        return 2;
    }
    const cv::Mat sample = drawSample();
    const std::vector<int> quality {cv::IMWRITE_JPEG_QUALITY, 92};
    if (!cv::imwrite(argv[1], sample, quality))
        return 1;

    // The viewer works on the decoded file, so the strip does too.
    const cv::Mat before = cv::imread(argv[1], cv::IMREAD_COLOR);
    cv::Mat after = before.clone();
    applyRadialFalloff(after);
    cv::Mat strip(before.rows, before.cols * 2 + 8, CV_8UC3, cv::Scalar::all(255));
    before.copyTo(strip(cv::Rect(0, 0, before.cols, before.rows)));
    after.copyTo(strip(cv::Rect(before.cols + 8, 0, after.cols, after.rows)));
    return cv::imwrite(argv[2], strip, quality) ? 0 : 1;
}

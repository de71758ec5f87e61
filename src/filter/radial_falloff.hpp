// SPDX-License-Identifier: MIT
// Radial falloff: darkens an 8-bit, three-channel image towards its borders.
//
// Contract of applyRadialFalloff(image):
//
//   image    CV_8UC3, interleaved (three consecutive bytes a pixel), any row
//            stride (image.step[0] >= 3 * cols). Changed in place; only the
//            first 3 * cols bytes of each row are read and written, so the
//            padding up to the stride, and everything outside a region of a
//            larger matrix, is never touched. Nothing is allocated on the heap;
//            the call uses about 64 KiB of stack (a table of column factors).
//
//   refused  any other type (one channel, four, 16-bit...): std::invalid_argument,
//            whose what() names the function and the type, is thrown before
//            a byte is read or written. This holds for every path and the
//            reference, and for an empty matrix of another type too (a
//            default-constructed cv::Mat is CV_8UC1, so it is refused).
//
//   empty    a CV_8UC3 matrix without pixels (0 rows or 0 columns, or a
//            region of either size inside a larger matrix) is left as it is:
//            nothing is read or written through its data pointer.
//
//   centre   cx = cols / 2, cy = rows / 2 (integer division, truncating).
//
//   weight   for pixel (x, y), every step in IEEE-754 binary64, each result
//            rounded to nearest (ties to even) before the next uses it, no
//            fused multiply-add:
//                dx = double(x - cx) / double(cx)    (0 when cols == 1)
//                dy = double(y - cy) / double(cy)    (0 when rows == 1)
//                s  = dx * dx + dy * dy
//                w  = std::exp(s * -3.0)
//            The weight is one exponential of the summed square distance, not
//            a product of a row factor and a column factor: in binary64 the two
//            differ in the last bits, and that can move a byte.
//
//   bytes    each of the pixel's three bytes v becomes rint(v * w): the
//            product rounded to binary64, then to the nearest integer, halfway
//            cases to even. Since 0 < w <= 1 the result lies in [0, v].
//
// So the centre pixel keeps its values, (0, cy) and (cx, 0) keep about 5 %
// (exp(-3)) and the corner (0, 0) about 0.25 % (exp(-6)). On an even width the
// last column is lighter than the first (its dx is 1 - 1/cx, not 1); rows
// likewise. Calling it twice darkens twice.
//
// A one-pixel axis would make its offset 0 / 0, which is not a number and
// would turn the whole image black; its offset is taken as 0 instead, so a
// 1 x 1 image is unchanged and a 1 x N image falls off along its length only.
//
// The result is identical, byte for byte, to applyRadialFalloffReference, the
// literal per-pixel loop, linked against the same std::exp.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

void applyRadialFalloff(cv::Mat& image);

// The code paths. applyRadialFalloff(image) takes the fastest this CPU runs,
// chosen once (falloffDefaultPath); all give the same bytes. Naming one is for
// the tests and the benchmark; an unavailable one falls back to Portable.
enum class FalloffPath {
    Avx512,   // x86-64 with AVX-512 F, BW and VBMI: 16 pixels a step
    Avx2,     // x86-64 with AVX2: 8 pixels a step
    Neon,     // AArch64 (NEON is part of its baseline): 16 pixels a step
    Portable, // plain C++, one pixel a step: every architecture
};
bool falloffPathAvailable(FalloffPath path);
FalloffPath falloffDefaultPath();
void applyRadialFalloff(cv::Mat& image, FalloffPath path);

// A band of rows of a larger image, filtered as the whole image would be:
// `band` holds rows [firstRow, firstRow + band.rows) of an image of `whole`
// pixels, and each of its pixels becomes what applyRadialFalloff on the whole
// image makes of it (the centre and the offsets are the whole image's). So a
// decoder can filter each band as it arrives, and any split of an image into
// bands gives the whole image's bytes. The band is CV_8UC3 with any stride,
// as above; the type is checked first (std::invalid_argument), then, for a
// band with pixels, that it fits: band.cols == whole.width and
// 0 <= firstRow <= whole.height - band.rows, else std::invalid_argument. An
// empty band is left as it is. applyRadialFalloff(image) is the band of all
// rows: applyRadialFalloffBand(image, 0, image.size()).
void applyRadialFalloffBand(cv::Mat& band, int firstRow, cv::Size whole);
void applyRadialFalloffBand(cv::Mat& band, int firstRow, cv::Size whole, FalloffPath path);

// The band filter for the bands of one image of `whole` pixels: the same
// bytes as applyRadialFalloffBand, with the column factors tabulated once on
// the heap (8 bytes a column) instead of once a band on the stack, which in
// bands of 16 rows of a 6000-pixel row was half the filter's time.
class FalloffBands {
public:
    explicit FalloffBands(cv::Size whole, FalloffPath path = falloffDefaultPath());
    void apply(cv::Mat& band, int firstRow) const;

private:
    cv::Size whole_;
    FalloffPath path_;
    std::vector<double> columnFactor_;
};

// The plain loop that states the contract above, one step a line. It is the
// oracle for the tests, the fuzzer and the benchmark.
void applyRadialFalloffReference(cv::Mat& image);
void applyRadialFalloffBandReference(cv::Mat& band, int firstRow, cv::Size whole);

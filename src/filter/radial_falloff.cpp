// SPDX-License-Identifier: MIT
#include "radial_falloff.hpp"

#include "falloff_exact.hpp"
#include "falloff_kernels.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

// The bytes are defined by binary64 arithmetic with every operation rounded
// to binary64. A build that breaks that would compute other bytes without a
// word, so what the source can see is checked here. Contraction into fused
// multiply-adds cannot be seen; the build turns it off (-ffp-contract=off).
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<double>::digits == 53,
              "the filter's contract needs IEEE-754 binary64 doubles");
static_assert(FLT_EVAL_METHOD == 0,
              "the filter's contract needs each double operation rounded to double, not evaluated in wider "
              "precision (x87: build with SSE2, -mfpmath=sse)");
#if defined(__FAST_MATH__) || __FINITE_MATH_ONLY__
#error "the filter's contract needs IEEE arithmetic: build without -ffast-math"
#endif

// How the fast paths stay exact
// -----------------------------
// The literal loop costs one std::exp a pixel and one rounding a byte. The
// fast paths compute a cheap weight that is
// provably within a tiny distance of the exact one, scale in fixed point, and
// fall back to the exact computation only for the rare bytes whose product
// lies too close to a half-integer for the cheap weight to decide.
//
// Cheap weight. With A = fl(dx2 * -3), B = fl(dy2 * -3) (dx2 = fl(dx * dx),
// dy2 likewise) and the exact argument T = fl(fl(dx2 + dy2) * -3), the column
// factor exp(A) and row factor exp(B) are computed once per column and once
// per row, and wf = fl(exp(A) * exp(B)). With u = 2^-53 and dx2 + dy2 <= 2:
//   |A + B - T| <= 3 (dx2 + dy2) (u + 2u + u^2) < 19u.
// Let e bound the relative error of std::exp on [-6, 0]: a call returns
// exp(t) (1 + d) with |d| <= e. The reference weight is w = exp(T) (1 + d0),
// so with u for the rounding of the product
//   |wf / w - 1| < 19u + u + 3e + (higher order) = 20u + 3e =: E.
//
// Fixed point. W = wf * 2^24 converted to an integer, |W - wf 2^24| < 1 for
// any rounding of the conversion. For a byte v <= 255 and the reference
// product p = fl(v * w), in units of 2^-24:
//   |v W - p 2^24| < 255 * (1 + E 2^24 + u 2^24) = 255 + 255 * 2^24 (21u + 3e).
// That is below 256 whenever e < (2^-24 / 255 - 21u) / 3 = 7.79e-11, about
// 2^-33.58. So all the proof asks of std::exp is a relative error below 2^-34
// on [-6, 0], 2^18 to 2^19 ulp; the bound is then 255.75 < 256, and since
// 255 w < 255.5 no byte rounds above its old value either.
//
// So when q = v W + 2^23 is at least 256 away from every multiple of 2^24,
// floor(q / 2^24) = floor(p + 1/2) and p + 1/2 is not an integer, which makes
// it rint(p), the exact byte. With r = q + 256 that is (r mod 2^24) >= 512,
// one mask test (r & 0xfffe00) != 0, and then the byte is r >> 24.
// W <= 2^24 (wf 2^24 < 2^24 + 2^-8), so v W + 2^23 + 256 <= 255 * 2^24 + 2^23
// + 256 < 2^32: no overflow in 32 bits.
//
// Every path forms wf 2^24 the same way, fl(exp(A) * fl(exp(B) * 2^24)), which
// is fl(exp(A) * exp(B)) * 2^24 exactly (a power of two scales without
// rounding; no weight is near the subnormals), with a binary64 multiply that
// rounds to nearest and no fused multiply-add: mulsd, vmulpd, or NEON's
// vmulq_f64 (AArch64 Linux runs with FPCR in round-to-nearest and flush-to-zero
// off). The conversions differ, and the bound above allows any of them: the
// portable path truncates (the C++ cast), the x86 paths round to nearest (by
// adding 2^52), and the NEON path truncates (vcvtq_u64_f64) and then narrows
// to 32 bits, exactly, as W <= 2^24. All do the integer steps in 32-bit lanes.
//
// Otherwise the pixel is recomputed exactly. On random 6000 x 4000 images
// about 512 / 2^24 of the bytes, some 2 200 of 72 million, fall back.
//
// The premise on exp. glibc does not promise a bound on its exp's error; both
// variants it picks on x86-64 (with and without FMA and AVX2) were checked
// against a 120-bit exp and come within about half an ulp, far inside what the
// proof needs (docs/2027-01-03-measurements.md). The bytes follow whichever
// exp the process runs, the reference's included. The tests check the premise
// for the exp they run with, against the long double exp.

namespace {

// The widest run of columns whose factors are tabulated at once, on the
// stack: 64 KiB, no heap allocation, and the table stays in L2. A 6000-pixel
// row is one run.
constexpr int tileWidth = 8192;

// False when the image has no pixels: a matrix with no rows or no columns may
// still carry a data pointer (null, or into a caller's buffer) that the row
// loops would write through. Throws for any type but CV_8UC3: the loops
// would read other pixels as three bytes each and write past their rows.
bool hasPixelsToFilter(const cv::Mat& image, const char* caller)
{
    if (image.type() != CV_8UC3)
        throw std::invalid_argument(std::string(caller) + ": the image must be CV_8UC3 (8-bit, three channels), not "
                                    + cv::typeToString(image.type()));
    return !image.empty();
}

// Offset of coordinate c from the centre, in units of the centre coordinate.
// On a one-pixel axis centre is 0 and every c is 0: 0 / 0 is not a number,
// so the offset there is 0.
double normalisedOffset(int c, int centre)
{
    if (centre == 0)
        return 0.0;
    return double(c - centre) / double(centre);
}

// The contract's computation for one pixel.
void exactPixel(std::uint8_t* px, double dx, double dy)
{
    const double w = falloffWeight(dx, dy);
    for (int c = 0; c < 3; ++c)
        px[c] = scaledByte(px[c], w);
}

double axisFactor(double d)
{
    return std::exp(d * d * -3.0);
}

} // namespace

namespace falloff {

// One pixel at a time, in plain C++: the path on every architecture, the tail
// of the vector paths, and their fallback.
void portableSpan(const RowSpan& span)
{
    const RowSpan local = span; // see RowSpan
    for (int i = 0; i < local.count; ++i) {
        const std::uint32_t w = std::uint32_t(local.columnFactor[i] * local.rowFactor); // truncated: error < 1
        for (int r = 0; r < local.rowCount; ++r) {
            std::uint8_t* px = local.rows[r] + std::size_t(i) * 3;
            const std::uint32_t r0 = px[0] * w + roundingBias;
            const std::uint32_t r1 = px[1] * w + roundingBias;
            const std::uint32_t r2 = px[2] * w + roundingBias;
            if ((r0 & uncertain) == 0 || (r1 & uncertain) == 0 || (r2 & uncertain) == 0) {
                exactPixel(px, normalisedOffset(local.x + i, local.cx), local.dy);
                continue;
            }
            px[0] = std::uint8_t(r0 >> 24);
            px[1] = std::uint8_t(r1 >> 24);
            px[2] = std::uint8_t(r2 >> 24);
        }
    }
}

namespace {

bool alwaysAvailable()
{
    return true;
}

const PathRow pathRows[] = {
#if defined(FALLOFF_X86_PATHS)
    {FalloffPath::Avx512, "avx512", avx512Available, avx512Span},
    {FalloffPath::Avx2, "avx2", avx2Available, avx2Span},
#endif
#if defined(FALLOFF_NEON_PATH)
    {FalloffPath::Neon, "neon", alwaysAvailable, neonSpan}, // baseline on AArch64
#endif
    {FalloffPath::Portable, "portable", alwaysAvailable, portableSpan},
};

} // namespace

const PathRows falloffPaths {pathRows, sizeof pathRows / sizeof pathRows[0]};

} // namespace falloff

namespace {

using falloff::falloffPaths;
using falloff::fixedOne;
using falloff::PathRow;
using falloff::portableSpan;
using falloff::RowSpan;
using falloff::SpanKernel;

// The row of path, when this build has it.
const PathRow* pathRow(FalloffPath path)
{
    for (const PathRow& row : falloffPaths)
        if (row.path == path)
            return &row;
    return nullptr;
}

// The kernel of a path this build has.
SpanKernel kernelFor(FalloffPath path)
{
    return pathRow(path)->kernel;
}

} // namespace

double falloffWeight(double dx, double dy)
{
    const double s = dx * dx + dy * dy;
    return std::exp(s * -3.0);
}

std::uint8_t scaledByte(std::uint8_t v, double w)
{
    return std::uint8_t(std::nearbyint(double(v) * w));
}

bool falloffPathAvailable(FalloffPath path)
{
    const PathRow* row = pathRow(path);
    return row != nullptr && row->available();
}

FalloffPath falloffDefaultPath()
{
    static const FalloffPath path = [] {
        for (const PathRow& row : falloffPaths)
            if (row.available())
                return row.path;
        return FalloffPath::Portable;
    }();
    return path;
}

namespace {

// Throws unless band can be rows [firstRow, firstRow + band.rows) of an
// image of size whole: the whole's width, and inside its rows.
void checkBand(const cv::Mat& band, int firstRow, cv::Size whole, const char* caller)
{
    if (band.cols != whole.width || firstRow < 0 || whole.height < 0 || band.rows > whole.height
        || firstRow > whole.height - band.rows)
        throw std::invalid_argument(std::string(caller) + ": a band of " + std::to_string(band.cols) + " x "
                                    + std::to_string(band.rows) + " pixels from row " + std::to_string(firstRow)
                                    + " is not inside an image of " + std::to_string(whole.width) + " x "
                                    + std::to_string(whole.height));
}

} // namespace

namespace {

// Columns [x0, x0 + count) of every row of the band, whose column factors
// are columnFactor[0, count).
void filterTile(cv::Mat& band, int firstRow, cv::Size whole, SpanKernel kernel, const double* columnFactor, int x0,
                int count)
{
    const int cx = whole.width / 2;
    const int cy = whole.height / 2;
    const int endRow = firstRow + band.rows;
    // Row y and its mirror 2 cy - y together when both lie in the band; a
    // row whose mirror lies outside it goes alone, with the same weights its
    // pair would have had.
    for (int y = firstRow; y < endRow; ++y) {
        const int mirror = 2 * cy - y;
        const bool mirrorInBand = mirror != y && mirror >= firstRow && mirror < endRow;
        if (mirrorInBand && mirror < y)
            continue; // filtered with its mirror
        const double dy = normalisedOffset(y, cy);
        // ptr() forms the row address in size_t: rows may lie more than
        // 2 GiB apart, where int arithmetic on the stride would overflow.
        const std::size_t offset = std::size_t(x0) * 3;
        const RowSpan span {{band.ptr<std::uint8_t>(y - firstRow) + offset,
                             mirrorInBand ? band.ptr<std::uint8_t>(mirror - firstRow) + offset : nullptr},
                            mirrorInBand ? 2 : 1,
                            columnFactor,
                            count,
                            axisFactor(dy) * fixedOne,
                            x0,
                            cx,
                            dy};
        kernel(span);
    }
}

void tabulateColumns(double* columnFactor, int x0, int count, int width)
{
    for (int i = 0; i < count; ++i)
        columnFactor[i] = axisFactor(normalisedOffset(x0 + i, width / 2));
}

} // namespace

void applyRadialFalloffBand(cv::Mat& band, int firstRow, cv::Size whole, FalloffPath path)
{
    if (!hasPixelsToFilter(band, "applyRadialFalloffBand"))
        return;
    checkBand(band, firstRow, whole, "applyRadialFalloffBand");
    const SpanKernel kernel = falloffPathAvailable(path) ? kernelFor(path) : portableSpan;
    double columnFactor[tileWidth];
    for (int x0 = 0; x0 < band.cols; x0 += tileWidth) {
        const int count = std::min(tileWidth, band.cols - x0);
        tabulateColumns(columnFactor, x0, count, whole.width);
        filterTile(band, firstRow, whole, kernel, columnFactor, x0, count);
    }
}

FalloffBands::FalloffBands(cv::Size whole, FalloffPath path)
    : whole_(whole), path_(path), columnFactor_(std::size_t(std::max(whole.width, 0)))
{
    tabulateColumns(columnFactor_.data(), 0, whole.width, whole.width);
}

void FalloffBands::apply(cv::Mat& band, int firstRow) const
{
    if (!hasPixelsToFilter(band, "FalloffBands::apply"))
        return;
    checkBand(band, firstRow, whole_, "FalloffBands::apply");
    const SpanKernel kernel = falloffPathAvailable(path_) ? kernelFor(path_) : portableSpan;
    // The same tiles as the one-call filter, so that the kernels see the same
    // spans; only the table is made once.
    for (int x0 = 0; x0 < band.cols; x0 += tileWidth)
        filterTile(band, firstRow, whole_, kernel, columnFactor_.data() + x0, x0, std::min(tileWidth, band.cols - x0));
}

void applyRadialFalloffBand(cv::Mat& band, int firstRow, cv::Size whole)
{
    applyRadialFalloffBand(band, firstRow, whole, falloffDefaultPath());
}

void applyRadialFalloff(cv::Mat& image, FalloffPath path)
{
    if (!hasPixelsToFilter(image, "applyRadialFalloff"))
        return;
    applyRadialFalloffBand(image, 0, image.size(), path);
}

void applyRadialFalloff(cv::Mat& image)
{
    applyRadialFalloff(image, falloffDefaultPath());
}

void applyRadialFalloffBandReference(cv::Mat& band, int firstRow, cv::Size whole)
{
    if (!hasPixelsToFilter(band, "applyRadialFalloffBandReference"))
        return;
    checkBand(band, firstRow, whole, "applyRadialFalloffBandReference");
    const int cx = whole.width / 2;
    const int cy = whole.height / 2;
    for (int y = 0; y < band.rows; ++y) {
        std::uint8_t* row = band.ptr<std::uint8_t>(y);
        const double dy = normalisedOffset(firstRow + y, cy);
        for (int x = 0; x < band.cols; ++x)
            exactPixel(row + std::size_t(x) * 3, normalisedOffset(x, cx), dy);
    }
}

void applyRadialFalloffReference(cv::Mat& image)
{
    if (!hasPixelsToFilter(image, "applyRadialFalloffReference"))
        return;
    applyRadialFalloffBandReference(image, 0, image.size());
}

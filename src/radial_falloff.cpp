#include "radial_falloff.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

// What the contract's arithmetic assumes of the compiler. The build adds
// -ffp-contract=off (no fused multiply-adds), which no macro shows.
static_assert(std::numeric_limits<double>::is_iec559, "double must be IEEE-754 binary64");
static_assert(FLT_EVAL_METHOD == 0, "each double operation must round to double, not to a wider type (x87)");
#if defined(__FAST_MATH__) || __FINITE_MATH_ONLY__
#error "built with fast-math: the results would not be the exact ones"
#endif

// FALLOFF_NO_SIMD builds only the portable path, as on other architectures;
// the tests use it to show that path alone is complete.
#if defined(__x86_64__) && !defined(FALLOFF_NO_SIMD)
#define FALLOFF_X86_PATHS 1
#include <immintrin.h>
#endif

// How the fast paths stay exact
// -----------------------------
// The literal loop costs one std::exp a pixel and one rounding a byte (about
// 350 ms for 6000 x 4000 here). The fast paths compute a cheap weight that is
// provably within a tiny distance of the exact one, scale in fixed point, and
// fall back to the exact computation only for the rare bytes whose product
// lies too close to a half-integer for the cheap weight to decide.
//
// Cheap weight. With A = fl(dx2 * -3), B = fl(dy2 * -3) (dx2 = fl(dx * dx),
// dy2 likewise) and the exact argument T = fl(fl(dx2 + dy2) * -3), the column
// factor exp(A) and row factor exp(B) are computed once per column and once
// per row, and wf = fl(exp(A) * exp(B)). With u = 2^-53 and dx2 + dy2 <= 2:
//   |A + B - T| <= 3 (dx2 + dy2) (u + 2u + u^2) < 19u,
// and allowing 4 ulp (8u relative) for each of the three std::exp calls and u
// for the product, |wf / w - 1| < 19u + 3 * 8u + u + (higher order) < 50u.
//
// Fixed point. W = wf * 2^24 converted to an integer, |W - wf 2^24| < 1 for
// any rounding of the conversion. For a byte v <= 255 and the reference
// product p = fl(v * w), in units of 2^-24:
//   |v W - p 2^24| < 255 * (1 + 50u 2^24 + u 2^24) < 255.0001 < 256.
// So when q = v W + 2^23 is at least 256 away from every multiple of 2^24,
// floor(q / 2^24) = floor(p + 1/2) and p + 1/2 is not an integer, which makes
// it rint(p), the exact byte. With r = q + 256 that is (r mod 2^24) >= 512,
// one mask test (r & 0xfffe00) != 0, and then the byte is r >> 24.
// v W + 2^23 + 256 <= 255 * 2^24 + 2^23 + 256 < 2^32: no overflow in 32 bits.
//
// Otherwise the pixel is recomputed exactly. On random 6000 x 4000 images
// about 512 / 2^24 of the bytes, some 2 200 of 72 million, fall back.

namespace {

// The widest run of columns whose factors are tabulated at once, on the
// stack: 64 KiB, no heap allocation, and the table stays in L2. A 6000-pixel
// row is one run.
constexpr int tileWidth = 8192;

constexpr double fixedOne = 16777216.0; // 2^24
constexpr std::uint32_t roundingBias = (1u << 23) + 256;
constexpr std::uint32_t uncertain = 0x00fffe00; // r & uncertain == 0: fall back

// Offset of coordinate c from the centre, in units of the centre coordinate.
// On a one-pixel axis centre is 0 and every c is 0: 0 / 0 is not a number,
// so the offset there is 0.
double normalisedOffset(int c, int centre)
{
    if (centre == 0)
        return 0.0;
    return double(c - centre) / double(centre);
}

// The contract's computation for one pixel, step by step.
void exactPixel(std::uint8_t* px, double dx, double dy)
{
    const double s = dx * dx + dy * dy;
    const double w = std::exp(s * -3.0);
    for (int c = 0; c < 3; ++c)
        px[c] = std::uint8_t(std::nearbyint(double(px[c]) * w));
}

double axisFactor(double d)
{
    return std::exp(d * d * -3.0);
}

// A run of pixels in one row, or in two rows that share their weights: row y
// and row 2 cy - y have offsets of opposite sign, whose squares are the same
// double. Sharing the weight computation saves about a fifth of the time.
struct RowSpan {
    std::uint8_t* rows[2];      // first byte of the run in each row
    int rowCount;               // 1 or 2
    const double* columnFactor; // exp(dx2 * -3) for each pixel of the run
    int count;                  // pixels in the run
    double rowFactor;           // exp(dy2 * -3) * 2^24
    int x;                      // column of the first pixel
    int cx;                     // for the exact fallback
    double dy;
};

// One pixel at a time, in plain C++: the path on every architecture, the tail
// of the vector paths, and their fallback.
void portableSpan(const RowSpan& span)
{
    for (int i = 0; i < span.count; ++i) {
        const std::uint32_t w = std::uint32_t(span.columnFactor[i] * span.rowFactor); // truncated: error < 1
        for (int r = 0; r < span.rowCount; ++r) {
            std::uint8_t* px = span.rows[r] + std::size_t(i) * 3;
            const std::uint32_t r0 = px[0] * w + roundingBias;
            const std::uint32_t r1 = px[1] * w + roundingBias;
            const std::uint32_t r2 = px[2] * w + roundingBias;
            if ((r0 & uncertain) == 0 || (r1 & uncertain) == 0 || (r2 & uncertain) == 0) {
                exactPixel(px, normalisedOffset(span.x + i, span.cx), span.dy);
                continue;
            }
            px[0] = std::uint8_t(r0 >> 24);
            px[1] = std::uint8_t(r1 >> 24);
            px[2] = std::uint8_t(r2 >> 24);
        }
    }
}

#if defined(FALLOFF_X86_PATHS)

// f + 2^52, for 0 <= f < 2^51, is 2^52 + rint(f) exactly (its ulp is 1), so
// the low 32 bits of its encoding are rint(f): the vector paths convert the
// weights to integers with one addition and no conversion or repacking.
constexpr double integerShift = 4503599627370496.0; // 2^52

// Pixels [from, from + count) of the span, in all its rows or in one.
RowSpan subSpan(const RowSpan& span, int from, int count, int onlyRow = -1)
{
    RowSpan part = span;
    if (onlyRow >= 0) {
        part.rows[0] = span.rows[onlyRow];
        part.rowCount = 1;
    }
    for (int r = 0; r < part.rowCount; ++r)
        part.rows[r] += std::size_t(from) * 3;
    part.columnFactor += from;
    part.count = count;
    part.x += from;
    return part;
}

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns inside its own AVX-512 intrinsics (_mm512_cvtepu8_epi32 and
// the extracts start from a self-initialised "undefined" vector): a false
// positive, silenced for these kernels only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// v * w + bias for 8 bytes, 8 lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i avx2Scale(const std::uint8_t* bytes, __m256i w)
{
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
    return _mm256_add_epi32(_mm256_mullo_epi32(v, w), _mm256_set1_epi32(int(roundingBias)));
}

__attribute__((target("avx2"), always_inline)) inline __m256i avx2Doubt(__m256i r)
{
    return _mm256_cmpeq_epi32(_mm256_and_si256(r, _mm256_set1_epi32(int(uncertain))), _mm256_setzero_si256());
}

// 8 pixels (24 bytes, three vectors of 8 lanes) a step.
__attribute__((target("avx2"))) void avx2Span(const RowSpan& span)
{
    // Lane j of byte vector k scales byte 8k + j, which belongs to pixel
    // (8k + j) / 3. The weights of pixels 0..7 lie in dwords 0 1 4 5 2 3 6 7.
    const __m256i spread0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 4, 4);
    const __m256i spread1 = _mm256_setr_epi32(4, 5, 5, 5, 2, 2, 2, 3);
    const __m256i spread2 = _mm256_setr_epi32(3, 3, 6, 6, 6, 7, 7, 7);
    // Byte 3 of each lane is the result; gather those of vector k into dword
    // k of each 128-bit half, then put the halves' dwords in order.
    const __m256i pick0 = _mm256_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, 7, 11, 15,
                                           -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pick1 = _mm256_setr_epi8(-1, -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                           3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pick2 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1,
                                           -1, -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256d rowFactor = _mm256_set1_pd(span.rowFactor);
    const __m256d toInteger = _mm256_set1_pd(integerShift);
    // Byte stores may alias the span itself, so its fields are read once.
    std::uint8_t* const rows[2] = {span.rows[0], span.rows[1]};
    const int rowCount = span.rowCount;
    const double* const columnFactor = span.columnFactor;
    const int count = span.count;

    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256d wLow = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(columnFactor + i), rowFactor), toInteger);
        const __m256d wHigh = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(columnFactor + i + 4), rowFactor), toInteger);
        // The low dwords of both, per 128-bit half: pixels 0 1 4 5 | 2 3 6 7.
        const __m256i w = _mm256_castps_si256(
            _mm256_shuffle_ps(_mm256_castpd_ps(wLow), _mm256_castpd_ps(wHigh), _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i w0 = _mm256_permutevar8x32_epi32(w, spread0);
        const __m256i w1 = _mm256_permutevar8x32_epi32(w, spread1);
        const __m256i w2 = _mm256_permutevar8x32_epi32(w, spread2);
        for (int r = 0; r < rowCount; ++r) {
            std::uint8_t* p = rows[r] + std::size_t(i) * 3;
            // 1 KiB ahead in both rows: about 5 % faster here. A prefetch
            // past the end of the image is harmless: it never faults.
            _mm_prefetch(reinterpret_cast<const char*>(p + 1024), _MM_HINT_T0);
            const __m256i r0 = avx2Scale(p, w0);
            const __m256i r1 = avx2Scale(p + 8, w1);
            const __m256i r2 = avx2Scale(p + 16, w2);
            const __m256i doubt = _mm256_or_si256(_mm256_or_si256(avx2Doubt(r0), avx2Doubt(r1)), avx2Doubt(r2));
            if (!_mm256_testz_si256(doubt, doubt)) {
                portableSpan(subSpan(span, i, 8, r));
                continue;
            }
            const __m256i bytes = _mm256_permutevar8x32_epi32(
                _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r0, pick0), _mm256_shuffle_epi8(r1, pick1)),
                                _mm256_shuffle_epi8(r2, pick2)),
                order);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(bytes, 1));
        }
    }
    portableSpan(subSpan(span, i, count - i));
}

#define FALLOFF_AVX512 target("avx512f,avx512bw,avx512vbmi")

// v * w + bias for 16 bytes, 16 lanes.
__attribute__((FALLOFF_AVX512, always_inline)) inline __m512i avx512Scale(const std::uint8_t* bytes, __m512i w)
{
    const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    return _mm512_add_epi32(_mm512_mullo_epi32(v, w), _mm512_set1_epi32(int(roundingBias)));
}

// Byte permutes that pack avx512Span's results, the byte 3 of each lane:
// firstTwo takes those of vectors 0 and 1, all takes those 32 bytes followed
// by the ones of vector 2.
struct BytePicks {
    std::uint8_t firstTwo[64];
    std::uint8_t all[64];
};

constexpr BytePicks makeBytePicks()
{
    BytePicks picks {};
    for (int j = 0; j < 64; ++j) {
        picks.firstTwo[j] = std::uint8_t(j < 32 ? (j / 16) * 64 + (j % 16) * 4 + 3 : 0);
        picks.all[j] = std::uint8_t(j < 32 ? j : j < 48 ? 64 + (j - 32) * 4 + 3 : 0);
    }
    return picks;
}

alignas(64) constexpr BytePicks avx512Picks = makeBytePicks();

// 16 pixels (48 bytes, three vectors of 16 lanes) a step. Needs AVX-512 F,
// and VBMI for the byte permutes that pack the results (a little faster than
// narrowing with vpmovdb). A byte-masked 48-byte store was a third slower
// than a 32- and a 16-byte store.
__attribute__((FALLOFF_AVX512)) void avx512Span(const RowSpan& span)
{
    // Lane j of byte vector k scales byte 16k + j, of pixel (16k + j) / 3,
    // whose weight is dword 2 * pixel of the two weight vectors side by side.
    const __m512i spread0 = _mm512_setr_epi32(0, 0, 0, 2, 2, 2, 4, 4, 4, 6, 6, 6, 8, 8, 8, 10);
    const __m512i spread1 = _mm512_setr_epi32(10, 10, 12, 12, 12, 14, 14, 14, 16, 16, 16, 18, 18, 18, 20, 20);
    const __m512i spread2 = _mm512_setr_epi32(20, 22, 22, 22, 24, 24, 24, 26, 26, 26, 28, 28, 28, 30, 30, 30);
    const __m512i pack01 = _mm512_load_si512(avx512Picks.firstTwo);
    const __m512i pack012 = _mm512_load_si512(avx512Picks.all);
    const __m512i band = _mm512_set1_epi32(int(uncertain));
    const __m512d rowFactor = _mm512_set1_pd(span.rowFactor);
    const __m512d toInteger = _mm512_set1_pd(integerShift);
    // Byte stores may alias the span itself, so its fields are read once.
    std::uint8_t* const rows[2] = {span.rows[0], span.rows[1]};
    const int rowCount = span.rowCount;
    const double* const columnFactor = span.columnFactor;
    const int count = span.count;

    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i wLow = _mm512_castpd_si512(
            _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(columnFactor + i), rowFactor), toInteger));
        const __m512i wHigh = _mm512_castpd_si512(
            _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(columnFactor + i + 8), rowFactor), toInteger));
        const __m512i w0 = _mm512_permutex2var_epi32(wLow, spread0, wHigh);
        const __m512i w1 = _mm512_permutex2var_epi32(wLow, spread1, wHigh);
        const __m512i w2 = _mm512_permutex2var_epi32(wLow, spread2, wHigh);
        for (int r = 0; r < rowCount; ++r) {
            std::uint8_t* p = rows[r] + std::size_t(i) * 3;
            // As in avx2Span: about 6 % faster here.
            _mm_prefetch(reinterpret_cast<const char*>(p + 1024), _MM_HINT_T0);
            const __m512i r0 = avx512Scale(p, w0);
            const __m512i r1 = avx512Scale(p + 16, w1);
            const __m512i r2 = avx512Scale(p + 32, w2);
            const __mmask16 doubt = _mm512_testn_epi32_mask(r0, band) | _mm512_testn_epi32_mask(r1, band)
                | _mm512_testn_epi32_mask(r2, band);
            if (doubt != 0) {
                portableSpan(subSpan(span, i, 16, r));
                continue;
            }
            const __m512i bytes = _mm512_permutex2var_epi8(_mm512_permutex2var_epi8(r0, pack01, r1), pack012, r2);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(bytes));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm512_extracti32x4_epi32(bytes, 2));
        }
    }
    portableSpan(subSpan(span, i, count - i));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

using SpanKernel = void (*)(const RowSpan&);

SpanKernel kernelFor(FalloffPath path)
{
    switch (path) {
#if defined(FALLOFF_X86_PATHS)
    case FalloffPath::Avx512:
        return avx512Span;
    case FalloffPath::Avx2:
        return avx2Span;
#endif
    default:
        return portableSpan;
    }
}

FalloffPath fastestPath()
{
    for (const FalloffPath path : {FalloffPath::Avx512, FalloffPath::Avx2})
        if (falloffPathAvailable(path))
            return path;
    return FalloffPath::Portable;
}

} // namespace

bool falloffPathAvailable(FalloffPath path)
{
    switch (path) {
#if defined(FALLOFF_X86_PATHS)
    case FalloffPath::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vbmi");
    case FalloffPath::Avx2:
        return __builtin_cpu_supports("avx2");
#endif
    case FalloffPath::Portable:
        return true;
    default:
        return false;
    }
}

void applyRadialFalloff(cv::Mat& image, FalloffPath path)
{
    const SpanKernel kernel = falloffPathAvailable(path) ? kernelFor(path) : portableSpan;
    const int cx = image.cols / 2;
    const int cy = image.rows / 2;
    double columnFactor[tileWidth];
    for (int x0 = 0; x0 < image.cols; x0 += tileWidth) {
        const int count = std::min(tileWidth, image.cols - x0);
        for (int i = 0; i < count; ++i)
            columnFactor[i] = axisFactor(normalisedOffset(x0 + i, cx));
        // Row y and its mirror 2 cy - y, when that is another row of the image.
        for (int y = 0; y <= cy; ++y) {
            const int mirror = 2 * cy - y;
            const bool paired = mirror != y && mirror < image.rows;
            const double dy = normalisedOffset(y, cy);
            // ptr() forms the row address in size_t: rows may lie more than
            // 2 GiB apart, where int arithmetic on the stride would overflow.
            const std::size_t offset = std::size_t(x0) * 3;
            const RowSpan span {
                {image.ptr<std::uint8_t>(y) + offset, paired ? image.ptr<std::uint8_t>(mirror) + offset : nullptr},
                paired ? 2 : 1,
                columnFactor,
                count,
                axisFactor(dy) * fixedOne,
                x0,
                cx,
                dy};
            kernel(span);
        }
    }
}

void applyRadialFalloff(cv::Mat& image)
{
    static const FalloffPath path = fastestPath();
    applyRadialFalloff(image, path);
}

void applyRadialFalloffReference(cv::Mat& image)
{
    const int cx = image.cols / 2;
    const int cy = image.rows / 2;
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t* row = image.ptr<std::uint8_t>(y);
        const double dy = normalisedOffset(y, cy);
        for (int x = 0; x < image.cols; ++x)
            exactPixel(row + std::size_t(x) * 3, normalisedOffset(x, cx), dy);
    }
}

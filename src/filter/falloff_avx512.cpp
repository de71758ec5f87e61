// SPDX-License-Identifier: MIT
// The AVX-512 path (F, BW and VBMI): 16 pixels a step. Compiled on every
// build; the kernel's own target attribute lets a plain x86-64 build carry it.
#include "falloff_kernels.hpp"

#if defined(FALLOFF_X86_PATHS)

#include <immintrin.h>

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns inside its own AVX-512 intrinsics (_mm512_cvtepu8_epi32 and
// the extracts start from a self-initialised "undefined" vector): a false
// positive, silenced for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace falloff {

namespace {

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

} // namespace

bool avx512Available()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vbmi");
}

// 16 pixels (48 bytes, three vectors of 16 lanes) a step. Needs AVX-512 F,
// and VBMI for the byte permutes that pack the results; the 48 bytes are
// stored as 32 and 16 (docs/2027-01-03-measurements.md weighs the
// alternatives).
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
    const RowSpan local = span; // see RowSpan

    int i = 0;
    for (; i + 16 <= local.count; i += 16) {
        const __m512i wLow = _mm512_castpd_si512(
            _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(local.columnFactor + i), rowFactor), toInteger));
        const __m512i wHigh = _mm512_castpd_si512(
            _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(local.columnFactor + i + 8), rowFactor), toInteger));
        const __m512i w0 = _mm512_permutex2var_epi32(wLow, spread0, wHigh);
        const __m512i w1 = _mm512_permutex2var_epi32(wLow, spread1, wHigh);
        const __m512i w2 = _mm512_permutex2var_epi32(wLow, spread2, wHigh);
        for (int r = 0; r < local.rowCount; ++r) {
            std::uint8_t* p = local.rows[r] + std::size_t(i) * 3;
            // As in avx2Span.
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
    portableSpan(subSpan(span, i, local.count - i));
}

} // namespace falloff

#endif

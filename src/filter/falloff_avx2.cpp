// SPDX-License-Identifier: MIT
// The AVX2 path: 8 pixels a step. Compiled on every build; the kernel's own
// target attribute lets a plain x86-64 build carry it.
#include "falloff_kernels.hpp"

#if defined(FALLOFF_X86_PATHS)

#include <immintrin.h>

namespace falloff {

namespace {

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

} // namespace

bool avx2Available()
{
    return __builtin_cpu_supports("avx2");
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
    const RowSpan local = span; // see RowSpan

    int i = 0;
    for (; i + 8 <= local.count; i += 8) {
        const __m256d wLow
            = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(local.columnFactor + i), rowFactor), toInteger);
        const __m256d wHigh
            = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(local.columnFactor + i + 4), rowFactor), toInteger);
        // The low dwords of both, per 128-bit half: pixels 0 1 4 5 | 2 3 6 7.
        const __m256i w = _mm256_castps_si256(
            _mm256_shuffle_ps(_mm256_castpd_ps(wLow), _mm256_castpd_ps(wHigh), _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i w0 = _mm256_permutevar8x32_epi32(w, spread0);
        const __m256i w1 = _mm256_permutevar8x32_epi32(w, spread1);
        const __m256i w2 = _mm256_permutevar8x32_epi32(w, spread2);
        for (int r = 0; r < local.rowCount; ++r) {
            std::uint8_t* p = local.rows[r] + std::size_t(i) * 3;
            // 1 KiB ahead in both rows, where the hardware prefetcher is
            // late. A prefetch past the end of the image is harmless: it
            // never faults.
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
    portableSpan(subSpan(span, i, local.count - i));
}

} // namespace falloff

#endif

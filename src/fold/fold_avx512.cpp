// SPDX-License-Identifier: MIT
// The AVX-512 pass across a shown row (F only): 16 shown bytes a step, their
// column sums gathered. Compiled on every build; the kernel's own target
// attribute lets a plain x86-64 build carry it.
#include "fold_kernels.hpp"

#if defined(FALLOFF_FOLD_X86_PATHS)

#include <immintrin.h>

#include <algorithm>

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns inside its own AVX-512 intrinsics (the casts and extracts
// start from a self-initialised "undefined" vector): a false positive,
// silenced for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace fold {

namespace {

#define FALLOFF_FOLD_AVX512 target("avx512f")

// The shown bytes of 8 lanes from their sums (see fold_kernels.hpp), as
// 32-bit integers.
__attribute__((FALLOFF_FOLD_AVX512, always_inline)) inline __m256i avx512Bytes(
    __m256i firstSum, __m256i middleSum, __m256i lastSum, const double* firstWeight, const double* lastWeight,
    __mmask8 live, __m512d middleWeight, __m512d area, __m512d twice, __m512d reciprocal)
{
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d s = _mm512_add_pd(
        _mm512_add_pd(_mm512_mul_pd(_mm512_maskz_loadu_pd(live, firstWeight), _mm512_cvtepu32_pd(firstSum)),
                      _mm512_mul_pd(middleWeight, _mm512_cvtepu32_pd(middleSum))),
        _mm512_mul_pd(_mm512_maskz_loadu_pd(live, lastWeight), _mm512_cvtepu32_pd(lastSum)));
    const __m512d n = _mm512_add_pd(_mm512_add_pd(s, s), area);
    __m512d q = _mm512_roundscale_pd(_mm512_mul_pd(n, reciprocal), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d qTwice = _mm512_mul_pd(q, twice);
    q = _mm512_mask_add_pd(q, _mm512_cmp_pd_mask(_mm512_add_pd(qTwice, twice), n, _CMP_LE_OQ), q, one);
    return _mm512_cvttpd_epi32(q);
}

// The sums of a step's lanes: their first and last columns' and the sum of
// the columns between, the row's widest count of them, each lane adding
// those it has. `sumAt` gives the column sums at 16 indices.
struct StepSums {
    __m512i first, last, middle;
};

template <typename SumAt>
__attribute__((FALLOFF_FOLD_AVX512, always_inline)) inline StepSums stepSums(__m512i first, __m512i last,
                                                                             __m512i middle, int widestMiddle,
                                                                             SumAt sumAt)
{
    StepSums sums {sumAt(first), sumAt(last), _mm512_setzero_si512()};
    __m512i at = first;
    for (int k = 1; k <= widestMiddle; ++k) {
        const __mmask16 more = _mm512_cmpge_epi32_mask(middle, _mm512_set1_epi32(k));
        at = _mm512_add_epi32(at, _mm512_set1_epi32(3));
        sums.middle = _mm512_mask_add_epi32(sums.middle, more, sums.middle, sumAt(at));
    }
    return sums;
}

// Column sums from 64 consecutive ones, by two-vector permutes and a blend
// on the index's bit 5; Window128 from 128, blending again on bit 6.
struct Window64 {
    __m512i v0, v1, v2, v3;
    __attribute__((FALLOFF_FOLD_AVX512, always_inline)) __m512i operator()(__m512i at) const
    {
        return _mm512_mask_blend_epi32(_mm512_test_epi32_mask(at, _mm512_set1_epi32(32)),
                                       _mm512_permutex2var_epi32(v0, at, v1), _mm512_permutex2var_epi32(v2, at, v3));
    }
};
struct Window128 {
    Window64 low, high;
    __attribute__((FALLOFF_FOLD_AVX512, always_inline)) __m512i operator()(__m512i at) const
    {
        return _mm512_mask_blend_epi32(_mm512_test_epi32_mask(at, _mm512_set1_epi32(64)), low(at), high(at));
    }
};
// And by gathers, from anywhere in the row.
struct Gathered {
    const int* column;
    __mmask16 live;
    __attribute__((FALLOFF_FOLD_AVX512, always_inline)) __m512i operator()(__m512i at) const
    {
        return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, at, column, 4);
    }
};

__attribute__((FALLOFF_FOLD_AVX512, always_inline)) inline Window64 window64(const int* from)
{
    return {_mm512_loadu_si512(from), _mm512_loadu_si512(from + 16), _mm512_loadu_si512(from + 32),
            _mm512_loadu_si512(from + 48)};
}

} // namespace

bool avx512Available()
{
    return __builtin_cpu_supports("avx512f");
}

__attribute__((FALLOFF_FOLD_AVX512)) void avx512Row(const FoldRow& row)
{
    const FoldRow local = row; // the stores below cannot change it
    const __m512i hShown = _mm512_set1_epi32(int(local.hShown));
    std::size_t i = 0;
    for (; i + 16 <= local.sourceBytes; i += 16)
        _mm512_storeu_si512(local.column + i,
                            _mm512_add_epi32(_mm512_mullo_epi32(_mm512_loadu_si512(local.plain + i), hShown),
                                             _mm512_loadu_si512(local.weighted + i)));
    columnSums(local, i);

    const __m512d middleWeight = _mm512_set1_pd(local.middleWeight);
    const __m512d area = _mm512_set1_pd(double(local.area));
    const __m512d twice = _mm512_set1_pd(double(2 * local.area));
    const __m512d reciprocal = _mm512_set1_pd(1.0 / double(2 * local.area));
    const int* column = reinterpret_cast<const int*>(local.column);
    for (int j = 0; j < local.shownBytes; j += 16) {
        // The last step's lanes past the row read and write nothing.
        const int left = local.shownBytes - j;
        const __mmask16 live = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
        const __m512i first = _mm512_maskz_loadu_epi32(live, local.first + j);
        const __m512i last = _mm512_maskz_loadu_epi32(live, local.last + j);
        const __m512i middle = _mm512_maskz_loadu_epi32(live, local.middle + j);
        // The step's column sums lie in order from its first lane's first
        // one to its last lane's last one. Where that run is at most 128
        // sums (an image shown at more than an eighth of its width) they are
        // loaded as four or eight vectors and picked by permutes: a 16-lane
        // gather costs about as much as 16 loads, these are three or seven
        // instructions. (Shown pixels start and end in increasing columns,
        // as W' <= W: the first lane's first sum is the step's first, the
        // last lane's last its last.) The middle columns are taken in a fixed count, the
        // row's widest: a count that varied with the lanes would end the
        // loop at a branch that mispredicts.
        const int base = local.first[j];
        const int run = local.last[j + std::min(left, 16) - 1] - base + 1;
        const __m512i from = _mm512_sub_epi32(first, _mm512_set1_epi32(base));
        const __m512i to = _mm512_sub_epi32(last, _mm512_set1_epi32(base));
        const int* window = column + base; // column has room for 128 sums past the row's
        StepSums sums;
        if (run <= 64)
            sums = stepSums(from, to, middle, local.widestMiddle, window64(window));
        else if (run <= 128)
            sums = stepSums(from, to, middle, local.widestMiddle, Window128 {window64(window), window64(window + 64)});
        else
            sums = stepSums(first, last, middle, local.widestMiddle, Gathered {column, live});
        const __m512i firstSum = sums.first, middleSum = sums.middle, lastSum = sums.last;
        const __m256i low = avx512Bytes(_mm512_castsi512_si256(firstSum), _mm512_castsi512_si256(middleSum),
                                        _mm512_castsi512_si256(lastSum), local.firstWeight + j, local.lastWeight + j,
                                        __mmask8(live), middleWeight, area, twice, reciprocal);
        const __m256i high
            = avx512Bytes(_mm512_extracti64x4_epi64(firstSum, 1), _mm512_extracti64x4_epi64(middleSum, 1),
                          _mm512_extracti64x4_epi64(lastSum, 1), local.firstWeight + j + 8, local.lastWeight + j + 8,
                          __mmask8(live >> 8), middleWeight, area, twice, reciprocal);
        _mm512_mask_cvtepi32_storeu_epi8(local.out + j, live, _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1));
    }
}

__attribute__((FALLOFF_FOLD_AVX512)) void avx512Down(const DownRow& down)
{
    const DownRow local = down; // the stores below cannot change it
    std::size_t i = 0;
    if (local.nextPlain == nullptr) {
        for (; i + 16 <= local.n; i += 16) {
            const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(local.row + i)));
            _mm512_storeu_si512(local.plain + i, _mm512_add_epi32(_mm512_loadu_si512(local.plain + i), v));
        }
    } else {
        const __m512i here = _mm512_set1_epi32(int(local.here));
        for (; i + 16 <= local.n; i += 16) {
            const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(local.row + i)));
            const __m512i part = _mm512_mullo_epi32(v, here);
            _mm512_storeu_si512(local.weighted + i, _mm512_add_epi32(_mm512_loadu_si512(local.weighted + i), part));
            _mm512_storeu_si512(local.nextPlain + i, v);
            _mm512_storeu_si512(local.nextWeighted + i, _mm512_sub_epi32(_mm512_setzero_si512(), part));
        }
    }
    downFrom(local, i);
}

} // namespace fold

#endif

// SPDX-License-Identifier: MIT
// The AVX2 pass across a shown row: 8 shown bytes a step, their column sums
// gathered. Compiled on every build; the kernel's own target attribute lets
// a plain x86-64 build carry it.
#include "fold_kernels.hpp"

#if defined(FALLOFF_FOLD_X86_PATHS)

#include <immintrin.h>

namespace fold {

namespace {

// Four unsigned 32-bit integers as doubles, exactly: AVX2 converts only
// signed ones, so x - 2^31 is converted and 2^31 added back.
__attribute__((target("avx2"), always_inline)) inline __m256d avx2Unsigned(__m128i x)
{
    // Flipping the top bit subtracts 2^31 modulo 2^32: 0 becomes -2^31 and 2^32 - 1 becomes 2^31 -
    // 1, so each input fits the signed conversion.
    const __m128i shifted = _mm_xor_si128(x, _mm_set1_epi32(INT32_MIN));
    return _mm256_add_pd(_mm256_cvtepi32_pd(shifted), _mm256_set1_pd(2147483648.0));
}

// The same in every lane, so set once per row: W', D, 2 D, the rounded 1 / (2 D), and 1.0 for the
// correction of q.
struct Constants {
    __m256d middleWeight, area, twice, reciprocal, one;
};

// The shown bytes of 4 lanes from their sums (see fold_kernels.hpp).
__attribute__((target("avx2"), always_inline)) inline __m128i avx2Bytes(__m128i firstSum, __m128i middleSum,
                                                                        __m128i lastSum, const double* firstWeight,
                                                                        const double* lastWeight, const Constants& k)
{
    // Where the area lies in one column, lastSum repeats firstSum, but its weight is 0, so the
    // column counts once.
    const __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(firstWeight), avx2Unsigned(firstSum)),
                                                  _mm256_mul_pd(k.middleWeight, avx2Unsigned(middleSum))),
                                    _mm256_mul_pd(_mm256_loadu_pd(lastWeight), avx2Unsigned(lastSum)));
    const __m256d n = _mm256_add_pd(_mm256_add_pd(s, s), k.area);
    __m256d q = _mm256_round_pd(_mm256_mul_pd(n, k.reciprocal), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256d qTwice = _mm256_mul_pd(q, k.twice);
    // The comparison yields all ones or all zeros, so the AND leaves 1.0 or 0.0 to add. With 2 D =
    // 6 and n = 12, a q that came out as 1 gives 6 + 6 <= 12 and becomes 2.
    q = _mm256_add_pd(q, _mm256_and_pd(_mm256_cmp_pd(_mm256_add_pd(qTwice, k.twice), n, _CMP_LE_OQ), k.one));
    return _mm256_cvttpd_epi32(q);
}

// Eight bytes as 32-bit lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i avx2Widened(const std::uint8_t* bytes)
{
    // Loads exactly 8 bytes, so the last full step does not read past the row.
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
}

__m256i* at(std::uint32_t* sums)
{
    return reinterpret_cast<__m256i*>(sums);
}

} // namespace

// To be asked before avx2Row or avx2Down is called: a CPU without AVX2 faults on their
// instructions.
bool avx2Available()
{
    return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) void avx2Row(const FoldRow& row)
{
    const FoldRow local = row; // the stores below cannot change it
    const __m256i hShown = _mm256_set1_epi32(int(local.hShown));
    std::size_t i = 0;
    for (; i + 8 <= local.sourceBytes; i += 8) {
        const __m256i plain = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(local.plain + i));
        const __m256i weighted = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(local.weighted + i));
        // `weighted` may hold a negative part wrapped modulo 2^32, which this sum undoes. With H'
        // = 2 and a byte 10 split 1 : 1 between two shown rows, the later one has plain 10 and
        // weighted -10: 2 * 10 - 10 = 10.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(local.column + i),
                            _mm256_add_epi32(_mm256_mullo_epi32(plain, hShown), weighted));
    }
    // Fills in the sums after the last full step of 8; the gathers below reach up to the row's
    // last column, so this comes first.
    columnSums(local, i);

    const Constants k {_mm256_set1_pd(local.middleWeight), _mm256_set1_pd(double(local.area)),
                       _mm256_set1_pd(double(2 * local.area)), _mm256_set1_pd(1.0 / double(2 * local.area)),
                       _mm256_set1_pd(1.0)};
    const __m256i three = _mm256_set1_epi32(3);
    const int* column = reinterpret_cast<const int*>(local.column);
    int j = 0;
    for (; j + 8 <= local.shownBytes; j += 8) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(local.first + j));
        const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(local.last + j));
        const __m256i middle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(local.middle + j));
        const __m256i firstSum = _mm256_i32gather_epi32(column, first, 4);
        const __m256i lastSum = _mm256_i32gather_epi32(column, last, 4);
        __m256i middleSum = _mm256_setzero_si256();
        __m256i at = first;
        // Lanes may have different counts, so the loop runs until the largest is used up. For
        // counts 0 and 2, the second lane adds columns first + 3 and first + 6, the first adds
        // nothing, and m = 2 ends it.
        for (int m = 0;; ++m) {
            const __m256i more = _mm256_cmpgt_epi32(middle, _mm256_set1_epi32(m));
            if (_mm256_testz_si256(more, more))
                break;
            // Three sums on is the same channel of the next column; stepping before the gather
            // leaves out the first column, which has its own weight.
            at = _mm256_add_epi32(at, three);
            // A lane whose mask is clear is not read and yields 0, so its index may run on past
            // its own columns.
            middleSum
                = _mm256_add_epi32(middleSum, _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), column, at, more, 4));
        }
        const __m128i low = avx2Bytes(_mm256_castsi256_si128(firstSum), _mm256_castsi256_si128(middleSum),
                                      _mm256_castsi256_si128(lastSum), local.firstWeight + j, local.lastWeight + j, k);
        const __m128i high
            = avx2Bytes(_mm256_extracti128_si256(firstSum, 1), _mm256_extracti128_si256(middleSum, 1),
                        _mm256_extracti128_si256(lastSum, 1), local.firstWeight + j + 4, local.lastWeight + j + 4, k);
        const __m128i words = _mm_packs_epi32(low, high); // 0..255: no saturation
        // The pack repeats the 8 bytes in both halves; only the low half is stored, so nothing
        // past out + j + 8 is touched.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(local.out + j), _mm_packus_epi16(words, words));
    }
    for (; j < local.shownBytes; ++j)
        local.out[j] = shownByte(local, j);
}

__attribute__((target("avx2"))) void avx2Down(const DownRow& down)
{
    const DownRow local = down; // the stores below cannot change it
    std::size_t i = 0;
    // The row lies wholly inside the shown row: its bytes go in unweighted, and the factor H'
    // comes later, in avx2Row.
    if (local.nextPlain == nullptr) {
        for (; i + 8 <= local.n; i += 8)
            _mm256_storeu_si256(at(local.plain + i),
                                _mm256_add_epi32(_mm256_loadu_si256(at(local.plain + i)), avx2Widened(local.row + i)));
    } else {
        const __m256i here = _mm256_set1_epi32(int(local.here));
        for (; i + 8 <= local.n; i += 8) {
            const __m256i v = avx2Widened(local.row + i);
            const __m256i part = _mm256_mullo_epi32(v, here);
            _mm256_storeu_si256(at(local.weighted + i),
                                _mm256_add_epi32(_mm256_loadu_si256(at(local.weighted + i)), part));
            // The next row's sums are overwritten, not added to, so they need no clearing
            // beforehand.
            _mm256_storeu_si256(at(local.nextPlain + i), v);
            // Taking `here` v off now leaves (H' - here) v once avx2Row adds H' v.
            _mm256_storeu_si256(at(local.nextWeighted + i), _mm256_sub_epi32(_mm256_setzero_si256(), part));
        }
    }
    downFrom(local, i);
}

} // namespace fold

#endif

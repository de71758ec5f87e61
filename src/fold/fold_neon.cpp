// SPDX-License-Identifier: MIT
// The NEON pass across a shown row: 4 shown bytes a step. NEON has no
// gather, so each lane's column sums are loaded one by one and the
// arithmetic is done two lanes of binary64 at a time. Compiled on every
// build, empty off AArch64.
#include "fold_kernels.hpp"

#if defined(FALLOFF_FOLD_NEON_PATH)

#include <arm_neon.h>

#include <cstring>

namespace fold {

namespace {

struct Constants {
    float64x2_t middleWeight, area, twice, reciprocal, one;
};

// The shown bytes of 2 lanes from their sums (see fold_kernels.hpp), as
// 64-bit integers.
inline uint64x2_t neonBytes(uint32x2_t firstSum, uint32x2_t middleSum, uint32x2_t lastSum, const double* firstWeight,
                            const double* lastWeight, const Constants& k)
{
    const float64x2_t s = vaddq_f64(vaddq_f64(vmulq_f64(vld1q_f64(firstWeight), vcvtq_f64_u64(vmovl_u32(firstSum))),
                                              vmulq_f64(k.middleWeight, vcvtq_f64_u64(vmovl_u32(middleSum)))),
                                    vmulq_f64(vld1q_f64(lastWeight), vcvtq_f64_u64(vmovl_u32(lastSum))));
    const float64x2_t n = vaddq_f64(vaddq_f64(s, s), k.area);
    float64x2_t q = vrndmq_f64(vmulq_f64(n, k.reciprocal));
    const float64x2_t qTwice = vmulq_f64(q, k.twice);
    const uint64x2_t under = vcleq_f64(vaddq_f64(qTwice, k.twice), n);
    const uint64x2_t one = vreinterpretq_u64_f64(k.one);
    q = vaddq_f64(q, vreinterpretq_f64_u64(vandq_u64(under, one)));
    return vcvtq_u64_f64(q);
}

} // namespace

void neonRow(const FoldRow& row)
{
    const FoldRow local = row; // the stores below cannot change it
    const uint32x4_t hShown = vdupq_n_u32(local.hShown);
    std::size_t i = 0;
    for (; i + 4 <= local.sourceBytes; i += 4)
        vst1q_u32(local.column + i, vmlaq_u32(vld1q_u32(local.weighted + i), vld1q_u32(local.plain + i), hShown));
    columnSums(local, i);

    const Constants k {vdupq_n_f64(local.middleWeight), vdupq_n_f64(double(local.area)),
                       vdupq_n_f64(double(2 * local.area)), vdupq_n_f64(1.0 / double(2 * local.area)),
                       vdupq_n_f64(1.0)};
    const std::uint32_t* column = local.column;
    int j = 0;
    for (; j + 4 <= local.shownBytes; j += 4) {
        std::uint32_t firstSum[4], middleSum[4], lastSum[4];
        for (int lane = 0; lane < 4; ++lane) {
            const std::int32_t first = local.first[j + lane];
            firstSum[lane] = column[first];
            lastSum[lane] = column[local.last[j + lane]];
            std::uint32_t middle = 0;
            for (int m = 1; m <= local.middle[j + lane]; ++m)
                middle += column[first + 3 * m];
            middleSum[lane] = middle;
        }
        const uint32x4_t f = vld1q_u32(firstSum), m = vld1q_u32(middleSum), l = vld1q_u32(lastSum);
        const uint64x2_t low = neonBytes(vget_low_u32(f), vget_low_u32(m), vget_low_u32(l), local.firstWeight + j,
                                         local.lastWeight + j, k);
        const uint64x2_t high = neonBytes(vget_high_u32(f), vget_high_u32(m), vget_high_u32(l),
                                          local.firstWeight + j + 2, local.lastWeight + j + 2, k);
        const uint16x4_t words = vmovn_u32(vcombine_u32(vmovn_u64(low), vmovn_u64(high)));
        const uint8x8_t bytes = vmovn_u16(vcombine_u16(words, words)); // 0..255: exact
        const std::uint32_t four = vget_lane_u32(vreinterpret_u32_u8(bytes), 0);
        std::memcpy(local.out + j, &four, sizeof four);
    }
    for (; j < local.shownBytes; ++j)
        local.out[j] = shownByte(local, j);
}

} // namespace fold

#endif

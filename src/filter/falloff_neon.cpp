// SPDX-License-Identifier: MIT
// The NEON path: 16 pixels a step. NEON (Advanced SIMD) is part of the
// AArch64 baseline, so this needs no target attribute and no run-time check.
// No SVE variant: it would need run-time dispatch and a second proof of the
// lane arithmetic, and nothing measured on arm64 hardware shows it would be
// faster (times under qemu mean nothing).
#include "falloff_kernels.hpp"

#if defined(FALLOFF_NEON_PATH)

#include <arm_neon.h>

namespace falloff {

namespace {

// Four pixels' weights: fl(columnFactor * rowFactor), truncated to integers
// (vcvtq_u64_f64 rounds towards zero, an error < 1 like any rounding), then
// narrowed to 32 bits, which W <= 2^24 fits.
inline uint32x4_t weights4(const double* columnFactor, float64x2_t rowFactor)
{
    const uint64x2_t low = vcvtq_u64_f64(vmulq_f64(vld1q_f64(columnFactor), rowFactor));
    const uint64x2_t high = vcvtq_u64_f64(vmulq_f64(vld1q_f64(columnFactor + 2), rowFactor));
    return vcombine_u32(vmovn_u64(low), vmovn_u64(high));
}

// v * w + bias for one channel of 16 pixels, four vectors of 4 lanes.
struct Scaled {
    uint32x4_t r[4];
};

inline Scaled scale(uint8x16_t channel, const uint32x4_t (&w)[4])
{
    const uint32x4_t bias = vdupq_n_u32(roundingBias);
    const uint16x8_t low = vmovl_u8(vget_low_u8(channel));
    const uint16x8_t high = vmovl_u8(vget_high_u8(channel));
    return {{vmlaq_u32(bias, vmovl_u16(vget_low_u16(low)), w[0]), vmlaq_u32(bias, vmovl_u16(vget_high_u16(low)), w[1]),
             vmlaq_u32(bias, vmovl_u16(vget_low_u16(high)), w[2]),
             vmlaq_u32(bias, vmovl_u16(vget_high_u16(high)), w[3])}};
}

// All ones in the lanes whose byte is certain: (r & uncertain) != 0.
inline uint32x4_t certain(const Scaled& s)
{
    const uint32x4_t band = vdupq_n_u32(uncertain);
    return vandq_u32(vandq_u32(vtstq_u32(s.r[0], band), vtstq_u32(s.r[1], band)),
                     vandq_u32(vtstq_u32(s.r[2], band), vtstq_u32(s.r[3], band)));
}

// The 16 result bytes, r >> 24 of each lane, in order.
inline uint8x16_t results(const Scaled& s)
{
    const uint16x8_t low = vcombine_u16(vshrn_n_u32(s.r[0], 16), vshrn_n_u32(s.r[1], 16));
    const uint16x8_t high = vcombine_u16(vshrn_n_u32(s.r[2], 16), vshrn_n_u32(s.r[3], 16));
    return vcombine_u8(vshrn_n_u16(low, 8), vshrn_n_u16(high, 8));
}

} // namespace

// 16 pixels (48 bytes) a step: vld3q_u8 splits them into one vector per
// channel, so every lane of a channel has its own pixel's weight and no
// shuffle is needed; vst3q_u8 interleaves them again.
void neonSpan(const RowSpan& span)
{
    const float64x2_t rowFactor = vdupq_n_f64(span.rowFactor);
    const RowSpan local = span; // see RowSpan

    int i = 0;
    for (; i + 16 <= local.count; i += 16) {
        const uint32x4_t w[4]
            = {weights4(local.columnFactor + i, rowFactor), weights4(local.columnFactor + i + 4, rowFactor),
               weights4(local.columnFactor + i + 8, rowFactor), weights4(local.columnFactor + i + 12, rowFactor)};
        for (int r = 0; r < local.rowCount; ++r) {
            std::uint8_t* p = local.rows[r] + std::size_t(i) * 3;
            const uint8x16x3_t pixels = vld3q_u8(p);
            const Scaled s0 = scale(pixels.val[0], w);
            const Scaled s1 = scale(pixels.val[1], w);
            const Scaled s2 = scale(pixels.val[2], w);
            if (vminvq_u32(vandq_u32(vandq_u32(certain(s0), certain(s1)), certain(s2))) == 0) {
                portableSpan(subSpan(span, i, 16, r));
                continue;
            }
            // A variable, not a braced argument: clang's vst3q_u8 is a macro.
            const uint8x16x3_t scaled = {{results(s0), results(s1), results(s2)}};
            vst3q_u8(p, scaled);
        }
    }
    portableSpan(subSpan(span, i, local.count - i));
}

} // namespace falloff

#endif

// SPDX-License-Identifier: MIT
// The filter's code paths, private to the filter, its tests and its
// benchmark: the unit of work they share, the constants of the fixed-point
// scheme proved in radial_falloff.cpp, and the table of paths.
//
// One source file per instruction set (falloff_avx2.cpp, falloff_avx512.cpp,
// falloff_neon.cpp); each is compiled on every build and is empty where its
// instruction set does not exist, and the x86 kernels carry their own target
// attributes, so the build stays plain x86-64 or plain AArch64. Adding a path
// is a kernel and one row of the table in radial_falloff.cpp.
#pragma once

#include "radial_falloff.hpp"

#include <cstddef>
#include <cstdint>

// FALLOFF_NO_SIMD builds only the portable path, what any other architecture
// gets; the tests use it to show that path alone is complete.
#if defined(__x86_64__) && !defined(FALLOFF_NO_SIMD)
#define FALLOFF_X86_PATHS 1
#endif
#if defined(__aarch64__) && !defined(FALLOFF_NO_SIMD)
#define FALLOFF_NEON_PATH 1
#endif

namespace falloff {

constexpr double fixedOne = 16777216.0; // 2^24
constexpr std::uint32_t roundingBias = (1u << 23) + 256;
constexpr std::uint32_t uncertain = 0x00fffe00; // r & uncertain == 0: fall back

// f + 2^52, for 0 <= f < 2^51, is 2^52 + rint(f) exactly (its ulp is 1), so
// the low 32 bits of its encoding are rint(f): the x86 paths convert the
// weights to integers with one addition and no conversion or repacking.
constexpr double integerShift = 4503599627370496.0; // 2^52

// A run of pixels in one row, or in two rows that share their weights: row y
// and row 2 cy - y have offsets of opposite sign, whose squares are the same
// double, so their weights are computed once for both.
//
// Every kernel works on a local copy: the bytes it stores may alias the
// caller's span as far as the compiler knows, which would make it reload the
// fields after every store; nothing can reach the copy.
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

// Pixels [from, from + count) of the span, in all its rows or in one: what a
// vector kernel hands to portableSpan for its tail and its fallback.
inline RowSpan subSpan(const RowSpan& span, int from, int count, int onlyRow = -1)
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

using SpanKernel = void (*)(const RowSpan&);

// Each kernel filters a whole span, every byte exact.
void portableSpan(const RowSpan& span); // one pixel a step; every vector kernel's tail and fallback
#if defined(FALLOFF_X86_PATHS)
bool avx512Available();
void avx512Span(const RowSpan& span);
bool avx2Available();
void avx2Span(const RowSpan& span);
#endif
#if defined(FALLOFF_NEON_PATH)
void neonSpan(const RowSpan& span);
#endif

struct PathRow {
    FalloffPath path;
    const char* name; // for the tests' and the benchmark's names
    bool (*available)();
    SpanKernel kernel;
};

struct PathRows {
    const PathRow* rows;
    std::size_t count;
    const PathRow* begin() const { return rows; }
    const PathRow* end() const { return rows + count; }
};

// The paths this build has, fastest first; the last is Portable, which every
// CPU runs. Dispatch takes the first available row.
extern const PathRows falloffPaths;

} // namespace falloff

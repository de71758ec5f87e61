// SPDX-License-Identifier: MIT
// The fold's code paths for its passes down the columns and across a shown
// row, private to the
// fold, its tests and its benchmark: the unit of work they share and the
// table of paths.
//
// One source file per instruction set (fold_avx2.cpp, fold_avx512.cpp,
// fold_neon.cpp); each is compiled on every build and is empty where its
// instruction set does not exist, and the x86 kernels carry their own target
// attributes, so the build stays plain x86-64 or plain AArch64. Adding a path
// is a kernel and one row of the table in area_fold.cpp.
//
// How the vector paths stay exact. They do not take running totals: each
// shown byte j is computed on its own, lanes across the shown row, from the
// column sums c (c = H' plain + weighted, modulo 2^32, exact as it is at
// most 255 H < 2^32) of the source columns its area covers:
//     S = firstWeight c[first] + W' M + lastWeight c[last],
// M the sum of the `middle` columns between the two (a 32-bit integer sum).
// Every term is part of S <= 255 W H; for an image of at most 2^31 pixels
// that is below 2^39, so S, 2 S + D and q (2 D) are integers below 2^53 and
// every binary64 step on them is exact. The quotient q = floor((2 S + D) /
// (2 D)) is taken as floor((2 S + D) * r), r = fl(1 / (2 D)): a product off
// the exact quotient by a relative 2^-52 at most, so by less than 2^-44 for
// a quotient below 256. A quotient that is not an integer lies at least
// 1 / (2 D) >= 2^-32 from the next integer, so its floor comes out right;
// one that is an integer can come out just below it, and one below: 1 is
// added where q (2 D) + 2 D <= 2 S + D, a comparison of exact integers (the
// tests pin sizes where that happens). The vector paths are used only where
// all this holds: at most 2^31 pixels, and M below 2^32 (middle * 255 H <
// 2^32); the fold takes the plain pass otherwise.
#pragma once

#include "area_fold.hpp"

#include <cstddef>
#include <cstdint>

// FALLOFF_NO_SIMD builds only the portable path, what any other architecture
// gets.
#if defined(__x86_64__) && !defined(FALLOFF_NO_SIMD)
#define FALLOFF_FOLD_X86_PATHS 1
#endif
#if defined(__aarch64__) && !defined(FALLOFF_NO_SIMD)
#define FALLOFF_FOLD_NEON_PATH 1
#endif

namespace fold {

// One shown row's pass across: its column sums in, its bytes out.
struct FoldRow {
    // The shown row's column sums, H' plain + weighted for each of the
    // 3 W source bytes (see AreaFold::addRow).
    const std::uint32_t* plain;
    const std::uint32_t* weighted;
    std::uint32_t hShown;
    std::size_t sourceBytes; // 3 W
    std::uint64_t area;      // D = W H
    std::uint8_t* out;       // 3 W' bytes

    // For the plain pass: W' spans and 3 (W + 1) running totals.
    const Span* spans;
    int shownWidth;
    std::uint64_t* prefix;

    // For the vector passes, one entry per shown byte j = 3 X + channel:
    // the indices of its first and last column sums (3 x + channel) and the
    // number of columns between them, and the two end weights (the last is
    // 0 where the area lies in one column, `last` then being `first`).
    const std::int32_t* first;
    const std::int32_t* last;
    const std::int32_t* middle;
    const double* firstWeight;
    const double* lastWeight;
    int shownBytes;        // 3 W'
    int widestMiddle;      // the largest `middle`
    double middleWeight;   // W'
    std::uint32_t* column; // room for the 3 W column sums c, and 128 more
                           // that the AVX-512 path may read and not use
};

using RowKernel = void (*)(const FoldRow&);

// One source row added to the sums down the columns (see AreaFold::addRow):
// with no next row's sums, plain += v for each of its n bytes v; with them,
// the row crossing into the next shown row: weighted += here v, nextPlain =
// v, nextWeighted = -here v (modulo 2^32).
struct DownRow {
    const std::uint8_t* row;
    std::size_t n;
    std::uint32_t* plain;
    std::uint32_t* weighted;
    std::uint32_t* nextPlain; // null: a row wholly inside the shown row
    std::uint32_t* nextWeighted;
    std::uint32_t here;
};

using DownKernel = void (*)(const DownRow&);

// The plain pass: running totals along the row, then each byte as a
// difference of them. Every image, every architecture.
void portableRow(const FoldRow& row);
void portableDown(const DownRow& down);
void downFrom(const DownRow& down, std::size_t from); // bytes [from, n): the vector kernels' tail

// What the vector passes share with their tails: the column sums c from
// byte `from` on, and shown byte j from them (S as the lanes form it, the
// quotient by one division, which is exact for these sizes).
void columnSums(const FoldRow& row, std::size_t from);
std::uint8_t shownByte(const FoldRow& row, int j);

#if defined(FALLOFF_FOLD_X86_PATHS)
bool avx512Available();
void avx512Row(const FoldRow& row);
void avx512Down(const DownRow& down);
bool avx2Available();
void avx2Row(const FoldRow& row);
void avx2Down(const DownRow& down);
#endif
#if defined(FALLOFF_FOLD_NEON_PATH)
void neonRow(const FoldRow& row);
#endif

struct PathRow {
    FoldPath path;
    const char* name; // for the tests' and the benchmark's names
    bool (*available)();
    RowKernel kernel;
    DownKernel down;
};

struct PathRows {
    const PathRow* rows;
    std::size_t count;
    const PathRow* begin() const { return rows; }
    const PathRow* end() const { return rows + count; }
};

// The paths this build has, fastest first; the last is Portable, which every
// CPU runs. Dispatch takes the first available row.
extern const PathRows foldPaths;

} // namespace fold

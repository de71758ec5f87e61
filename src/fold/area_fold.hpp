// SPDX-License-Identifier: MIT
// The copy of an image scaled down to the size it is shown at.
//
// Contract of AreaFold(source, shown) and areaFold(image, shown):
//
//   sizes    1 <= shown.width <= source.width and 1 <= shown.height <=
//            source.height, both no more than 2^24: anything else is
//            std::invalid_argument, thrown by the constructor. The picture
//            is never enlarged.
//
//   area     shown pixel (X, Y) covers the source rectangle
//                [X W / W', (X + 1) W / W') x [Y H / H', (Y + 1) H / H')
//            (W x H the source's size, W' x H' the shown one), exact
//            fractions of source pixels at its edges.
//
//   value    each of its three bytes is the mean of that byte over the area,
//            every source pixel weighted by the part of it the area covers,
//            computed exactly in integers and rounded half up: with wx and wy
//            the covered lengths in units of 1 / W' and 1 / H' pixels,
//                S = sum over the area of wx * wy * v,   D = W * H,
//                byte = floor((2 S + D) / (2 D)).
//            So a uniform area keeps its value, and the result does not
//            depend on the machine, the compiler, the core count or how the
//            rows were handed over.
//
//   order    add() takes the source's rows in order from row 0, in bands of
//            any height (CV_8UC3, source.width columns, any stride; anything
//            else is std::invalid_argument, as are rows past the last). Each
//            shown row is written once the last source row it covers has
//            come; picture() is complete after the last source row. The fold
//            keeps five rows of 32-bit sums and one of 64-bit running totals
//            of the source's width and tables of the shown width, never the
//            source itself, and starts no thread.
//
//   paths    every path gives the same bytes.
//
// Shown at the source's own size the fold is the identity, byte for byte.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// The code paths of the pass across each shown row. AreaFold takes the
// fastest this CPU runs, chosen once (foldDefaultPath); all give the same
// bytes. Naming one is for the tests and the benchmark; an unavailable one
// falls back to Portable, and so does every path for an image of more than
// 2^31 pixels or an area of more than 2^32 / (255 H) whole columns, which
// the vector paths' exact arithmetic does not cover.
enum class FoldPath {
    Avx512,   // x86-64 with AVX-512 F: 16 shown bytes a step
    Avx2,     // x86-64 with AVX2: 8 shown bytes a step
    Neon,     // AArch64: 4 shown bytes a step
    Portable, // plain C++, running totals along the row: every architecture
};
bool foldPathAvailable(FoldPath path);
FoldPath foldDefaultPath();

namespace fold {
// The source columns shown pixel X covers: `first` with weight firstWeight,
// the columns after it up to `last` with weight W' each, and `last` (when it
// is not `first`) with weight lastWeight.
struct Span {
    int first, last;
    std::uint32_t firstWeight, lastWeight;
};
} // namespace fold

class AreaFold {
public:
    AreaFold(cv::Size source, cv::Size shown, FoldPath path = foldDefaultPath());

    // The next band.rows rows of the source.
    void add(const cv::Mat& band);

    // Source rows taken so far.
    int rowsAdded() const { return nextRow_; }

    const cv::Mat& picture() const { return picture_; }

    // The path the pass across runs on: the one asked for, or Portable.
    FoldPath path() const { return path_; }

private:
    void addRow(const std::uint8_t* row);
    void finishShownRow();

    // A shown row's column sums, wy * v for each of the 3 bytes of a column,
    // as H' * plain + weighted (see addRow).
    struct Sums {
        std::vector<std::uint32_t> plain, weighted;
    };

    cv::Size source_, shown_;
    FoldPath path_;
    std::vector<fold::Span> columns_;
    Sums current_, next_;
    std::vector<std::uint64_t> prefix_; // running totals of a row's column sums
    // The vector paths' tables, one entry per shown byte, and their room for
    // a row's column sums (see fold_kernels.hpp).
    std::vector<std::int32_t> first_, last_, middle_;
    std::vector<double> firstWeight_, lastWeight_;
    std::vector<std::uint32_t> column_;
    int widestMiddle_ = 0;
    bool fresh_ = true; // no source row in current_ yet
    int nextRow_ = 0;
    int shownRow_ = 0;
    cv::Mat picture_;
};

// The fold's last step, floor((2 s + d) / (2 d)): the mean of a sum s of d
// parts rounded half up, for 1 <= d <= 2^48 and s <= 255 d. Two ways, one
// for images of up to 2^31 pixels (d = W H) and one for larger ones; both
// are here for the tests.
std::uint8_t roundedMean(std::uint64_t s, std::uint64_t d);

// The whole image folded at once: AreaFold(image.size(), shown) given every row.
cv::Mat areaFold(const cv::Mat& image, cv::Size shown);

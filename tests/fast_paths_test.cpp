// SPDX-License-Identifier: MIT
// Every code path this CPU runs, forced one at a time, against the plain
// reference loop (itself pinned by the bytes in radial_falloff_test.cpp).
#include "radial_falloff.hpp"

#include "falloff_kernels.hpp"
#include "required_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace falloff {
// How the tests' names and messages show a path.
void PrintTo(const PathRow& row, std::ostream* os)
{
    *os << row.name;
}
} // namespace falloff

namespace {

using falloff::falloffPaths;
using falloff::PathRow;

enum class Content { Random, Gradient, White, Black };

void fill(cv::Mat& image, Content content, unsigned seed)
{
    std::mt19937 rng(seed);
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t* row = image.ptr<std::uint8_t>(y);
        for (int b = 0; b < image.cols * 3; ++b) {
            switch (content) {
            case Content::Random:
                row[b] = std::uint8_t(rng());
                break;
            case Content::Gradient:
                row[b] = std::uint8_t((b / 3 * 255 / std::max(1, image.cols - 1) + y + b % 3 * 85) & 0xff);
                break;
            case Content::White:
                row[b] = 255;
                break;
            case Content::Black:
                row[b] = 0;
                break;
            }
        }
    }
}

// Filters `image` with `path` inside a larger matrix, `sideMargin` pixels from
// its left and right and 5 from its top and bottom, so that its rows are
// padded and other rows lie above and below; checks the result against the
// reference and that no byte outside the image changed.
void expectSameAsReference(const cv::Mat& image, FalloffPath path, const std::string& what, int sideMargin = 5)
{
    const int margin = 5;
    cv::Mat whole(image.rows + 2 * margin, image.cols + 2 * sideMargin, CV_8UC3);
    fill(whole, Content::Random, 99);
    const cv::Mat wholeBefore = whole.clone();
    const cv::Rect region(sideMargin, margin, image.cols, image.rows);
    cv::Mat inside = whole(region);
    image.copyTo(inside);
    applyRadialFalloff(inside, path);

    cv::Mat expected = image.clone();
    applyRadialFalloffReference(expected);
    cv::Mat differences;
    cv::compare(inside.reshape(1), expected.reshape(1), differences, cv::CMP_NE);
    const int wrong = cv::countNonZero(differences);
    if (wrong != 0) {
        cv::Point first;
        cv::minMaxLoc(differences, nullptr, nullptr, nullptr, &first);
        ADD_FAILURE() << what << ": " << wrong << " bytes differ, the first at byte " << first.x << " of row "
                      << first.y;
    }
    inside.setTo(cv::Scalar::all(0));
    cv::Mat expectedWhole = wholeBefore.clone();
    expectedWhole(region).setTo(cv::Scalar::all(0));
    EXPECT_EQ(cv::norm(whole, expectedWhole, cv::NORM_INF), 0) << what << ": a byte outside the image changed";
}

class EachPath : public testing::TestWithParam<PathRow> {
protected:
    void SetUp() override
    {
        if (falloffPathAvailable(GetParam().path))
            return;
        if (isRequired(GetParam().name))
            FAIL() << "this machine has the " << GetParam().name << " path, but it is not available";
        GTEST_SKIP() << "this CPU does not run " << GetParam().name;
    }
};

TEST_P(EachPath, MatchesTheReferenceOnEverySmallGeometry)
{
    // Every width up to two AVX-512 steps (16 pixels) plus one, so that each
    // path's whole steps, its tail and its empty tail all run, on heights
    // with and without a centre row, with and without an unpaired first row.
    for (int cols = 1; cols <= 33; ++cols)
        for (int rows : {1, 2, 3, 4, 5, 8, 9}) {
            cv::Mat image(rows, cols, CV_8UC3);
            fill(image, Content::Random, unsigned(cols * 100 + rows));
            expectSameAsReference(image, GetParam().path, std::to_string(cols) + "x" + std::to_string(rows));
        }
}

struct LargeCase {
    const char* name;
    int cols, rows;
    Content content;
    int sideMargin = 5; // columns of the larger matrix left and right of the image
};
const LargeCase largeCases[] = {
    {"odd_1001x999_random", 1001, 999, Content::Random},
    {"odd_1001x999_gradient", 1001, 999, Content::Gradient},
    {"even_640x480_white", 640, 480, Content::White},
    {"even_640x480_black", 640, 480, Content::Black},
    {"one_wide_1x777", 1, 777, Content::Random},
    {"one_high_777x1", 777, 1, Content::Random},
    // The column table holds 8192 pixels: one full table, one and a pixel,
    // three and a pixel, and tables filled more than once a row for a region
    // that starts 3001 pixels into a matrix wider than any table.
    {"table_8192x4", 8192, 4, Content::Random},
    {"table_and_one_8193x5", 8193, 5, Content::Random},
    {"three_tables_and_one_24577x3", 24577, 3, Content::Random},
    {"wide_9000x3", 9000, 3, Content::Random},
    {"wide_region_9001x7_in_15003x17", 9001, 7, Content::Random, 3001},
    {"photo_6000x4000_random", 6000, 4000, Content::Random},
};

TEST_P(EachPath, MatchesTheReferenceOnLargeImages)
{
    for (const LargeCase& c : largeCases) {
        cv::Mat image(c.rows, c.cols, CV_8UC3);
        fill(image, c.content, 5);
        expectSameAsReference(image, GetParam().path, c.name, c.sideMargin);
    }
}

// An image whose every byte is the value that brings its product with the
// pixel's weight nearest to a half-integer: the bytes the cheap weight cannot
// decide. They must go the exact way.
cv::Mat nearHalfIntegers(int cols, int rows)
{
    cv::Mat image(rows, cols, CV_8UC3);
    const int cx = cols / 2, cy = rows / 2;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const double dx = cx == 0 ? 0.0 : double(x - cx) / cx;
            const double dy = cy == 0 ? 0.0 : double(y - cy) / cy;
            const double w = std::exp((dx * dx + dy * dy) * -3.0);
            int best = 0;
            double bestDistance = 1.0;
            for (int v = 1; v < 256; ++v) {
                const double p = v * w;
                const double distance = std::fabs(p - std::floor(p) - 0.5);
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = v;
                }
            }
            // One channel at the nearest value, the others at neighbours.
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(std::uint8_t(best), std::uint8_t(best ^ 1), std::uint8_t(255 - best));
        }
    return image;
}

// rint(w * 2^24) from separate row and column factors, without any check: what
// the fast paths compute before they decide whether to trust it.
int bytesAFixedPointWeightGetsWrong(const cv::Mat& image)
{
    const int cx = image.cols / 2, cy = image.rows / 2;
    cv::Mat exact = image.clone();
    applyRadialFalloffReference(exact);
    int wrong = 0;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const double dx = double(x - cx) / cx, dy = double(y - cy) / cy;
            const double cheap = std::exp(dx * dx * -3.0) * std::exp(dy * dy * -3.0);
            const std::uint64_t w = std::uint64_t(std::nearbyint(cheap * 16777216.0));
            for (int c = 0; c < 3; ++c) {
                const std::uint64_t v = image.at<cv::Vec3b>(y, x)[c];
                wrong += int((v * w + (1u << 23)) >> 24) != exact.at<cv::Vec3b>(y, x)[c];
            }
        }
    return wrong;
}

TEST_P(EachPath, DecidesBytesNextToHalfIntegersExactly)
{
    const cv::Mat image = nearHalfIntegers(301, 257);
    // The image does reach the bytes where a cheap weight alone goes wrong.
    EXPECT_GT(bytesAFixedPointWeightGetsWrong(image), 10);
    expectSameAsReference(image, GetParam().path, "near half-integers");
}

enum class BandCall { OneCall, Bands, Reference };

// An image filtered band by band, each band a matrix of its own (so that
// nothing can reach the rows outside it), the bands `heights` rows high in
// turn (the list repeats), with `path`: by applyRadialFalloffBand, by one
// FalloffBands, or by the band reference.
cv::Mat filteredInBands(const cv::Mat& image, const std::vector<int>& heights, FalloffPath path,
                        BandCall call = BandCall::OneCall)
{
    const FalloffBands bands(image.size(), path);
    cv::Mat result(image.size(), CV_8UC3);
    std::size_t next = 0;
    for (int y = 0; y < image.rows;) {
        const int rows = std::min(heights[next++ % heights.size()], image.rows - y);
        cv::Mat band = image.rowRange(y, y + rows).clone();
        if (call == BandCall::Reference)
            applyRadialFalloffBandReference(band, y, image.size());
        else if (call == BandCall::Bands)
            bands.apply(band, y);
        else
            applyRadialFalloffBand(band, y, image.size(), path);
        band.copyTo(result.rowRange(y, y + rows));
        y += rows;
    }
    return result;
}

struct BandSplit {
    const char* name;
    int cols, rows;
    std::vector<int> heights; // band heights in turn
};
const BandSplit bandSplits[] = {
    {"one_row_at_a_time_33x17", 33, 17, {1}},
    {"one_row_at_a_time_even_32x16", 32, 16, {1}},
    {"odd_bands_of_3_101x99", 101, 99, {3}},
    {"odd_bands_7_5_1_257x64", 257, 64, {7, 5, 1}},
    {"centre_row_alone_31x9", 31, 9, {4, 1, 4}},
    {"halves_around_the_centre_40x10", 40, 10, {5, 5}},
    {"uneven_halves_40x11", 40, 11, {6, 5}},
    {"one_band_of_all_rows_19x7", 19, 7, {7}},
    // Across the column table (8192 pixels) and the vector steps.
    {"across_the_table_8193x9_bands_of_2", 8193, 9, {2}},
    {"three_tables_and_one_24577x5_bands_1_3", 24577, 5, {1, 3}},
    {"tail_widths_17x33_bands_of_8", 17, 33, {8}},
    {"decoder_bands_of_16_1001x999", 1001, 999, {16}},
    {"one_wide_1x99_bands_of_5", 1, 99, {5}},
    {"one_high_777x1", 777, 1, {1}},
};

TEST_P(EachPath, BandSplitsGiveTheWholeImagesBytes)
{
    for (const BandSplit& split : bandSplits) {
        cv::Mat image(split.rows, split.cols, CV_8UC3);
        fill(image, Content::Random, unsigned(split.cols + split.rows));
        cv::Mat whole = image.clone();
        applyRadialFalloffReference(whole);
        const cv::Mat banded = filteredInBands(image, split.heights, GetParam().path);
        EXPECT_EQ(cv::norm(banded, whole, cv::NORM_INF), 0) << split.name;
        const cv::Mat inBands = filteredInBands(image, split.heights, GetParam().path, BandCall::Bands);
        EXPECT_EQ(cv::norm(inBands, whole, cv::NORM_INF), 0) << split.name << ", FalloffBands";
    }
    // The bytes next to half-integers, where the exact fallback runs with the
    // band's own row offsets.
    const cv::Mat image = nearHalfIntegers(301, 257);
    cv::Mat whole = image.clone();
    applyRadialFalloffReference(whole);
    EXPECT_EQ(cv::norm(filteredInBands(image, {1, 2, 7}, GetParam().path), whole, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(filteredInBands(image, {16}, GetParam().path, BandCall::Bands), whole, cv::NORM_INF), 0);
}

TEST(BandReference, BandSplitsGiveTheWholeImagesBytes)
{
    for (const BandSplit& split : bandSplits) {
        if (split.cols > 2000)
            continue; // one exp a pixel: the narrow ones are enough here
        cv::Mat image(split.rows, split.cols, CV_8UC3);
        fill(image, Content::Random, unsigned(split.cols * 7 + split.rows));
        cv::Mat whole = image.clone();
        applyRadialFalloffReference(whole);
        const cv::Mat banded = filteredInBands(image, split.heights, FalloffPath::Portable, BandCall::Reference);
        EXPECT_EQ(cv::norm(banded, whole, cv::NORM_INF), 0) << split.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, EachPath, testing::ValuesIn(falloffPaths.begin(), falloffPaths.end()),
                         [](const testing::TestParamInfo<PathRow>& info) { return std::string(info.param.name); });

TEST(PathTable, HasAndRunsEveryPathThisMachineHas)
{
    const std::vector<std::string> required = requiredPaths();
    if (required.empty())
        GTEST_SKIP() << "FALLOFF_REQUIRE_PATHS names no path (tools/test sets it)";
    std::string available;
    for (const PathRow& row : falloffPaths)
        if (row.available())
            available += std::string(" ") + row.name;
    RecordProperty("available", available);
    std::cout << "paths available:" << available << "\n";
    for (const std::string& name : required) {
        bool found = false;
        for (const PathRow& row : falloffPaths)
            found = found || (name == row.name && row.available());
        EXPECT_TRUE(found) << "the " << name << " path is required but this build does not run it";
    }
}

TEST(PathTable, DefaultIsTheFastestAvailable)
{
    const PathRow* fastest = falloffPaths.begin();
    while (!fastest->available())
        ++fastest;
    EXPECT_EQ(falloffDefaultPath(), fastest->path) << "the fastest available is " << fastest->name;
    // The required paths are listed fastest first: the default is the first.
    const std::vector<std::string> required = requiredPaths();
    if (!required.empty()) {
        EXPECT_EQ(required.front(), fastest->name);
    }

    // And the default call gives the same bytes as the reference.
    cv::Mat image = nearHalfIntegers(123, 77);
    cv::Mat expected = image.clone();
    applyRadialFalloffReference(expected);
    applyRadialFalloff(image);
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0);
}

} // namespace

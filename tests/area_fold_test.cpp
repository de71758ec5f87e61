// SPDX-License-Identifier: MIT
// The area-average fold against a slow, plain oracle of its own (exact
// fractions, pixel by pixel: the covered part of each source pixel found by
// clipping its square to the shown pixel's rectangle) and against literals
// worked out by hand, on every path of the pass across a shown row.
#include "area_fold.hpp"

#include "fold_kernels.hpp"
#include "required_paths.hpp"
#include "test_pictures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace fold {
// How the tests' names and messages show a path.
void PrintTo(const PathRow& row, std::ostream* os)
{
    *os << row.name;
}
} // namespace fold

namespace {

using fold::PathRow;

// A path this machine must run (required_paths.hpp) fails when it does not;
// any other unavailable path skips.
void requireOrSkip(const PathRow& row)
{
    if (foldPathAvailable(row.path))
        return;
    if (isRequired(row.name))
        FAIL() << "this machine has the " << row.name << " path, but it is not available";
    GTEST_SKIP() << "this CPU does not run " << row.name;
}

const auto everyPath = testing::ValuesIn(fold::foldPaths.begin(), fold::foldPaths.end());

// A non-negative fraction n / d, kept in lowest terms.
struct Fraction {
    long long n = 0, d = 1;
};
Fraction reduced(long long n, long long d)
{
    const long long g = std::gcd(n, d);
    return {n / g, d / g};
}
Fraction operator+(Fraction a, Fraction b)
{
    return reduced(a.n * b.d + b.n * a.d, a.d * b.d);
}
Fraction operator*(Fraction a, Fraction b)
{
    return reduced(a.n * b.n, a.d * b.d);
}
bool operator<(Fraction a, Fraction b)
{
    return a.n * b.d < b.n * a.d;
}
Fraction clampedLength(Fraction lo, Fraction hi) // max(0, hi - lo)
{
    return lo < hi ? reduced(hi.n * lo.d - lo.n * hi.d, hi.d * lo.d) : Fraction {0, 1};
}

// Byte c of shown pixel (xo, yo) of `image` shown at `shown`: the mean over
// the rectangle [X W/W', (X+1) W/W') x [Y H/H', (Y+1) H/H'), rounded half up.
// Only the source pixels whose squares can meet the rectangle are visited.
std::uint8_t oracleByte(const cv::Mat& image, cv::Size shown, int xo, int yo, int c)
{
    const long long w = image.cols, h = image.rows, ws = shown.width, hs = shown.height;
    const Fraction left = reduced(xo * w, ws), right = reduced((xo + 1) * w, ws);
    const Fraction top = reduced(yo * h, hs), bottom = reduced((yo + 1) * h, hs);
    Fraction sum;
    for (long long y = top.n / top.d; y < std::min(h, bottom.n / bottom.d + 1); ++y)
        for (long long x = left.n / left.d; x < std::min(w, right.n / right.d + 1); ++x) {
            const Fraction across
                = clampedLength(std::max(left, Fraction {x, 1}), std::min(right, Fraction {x + 1, 1}));
            const Fraction down = clampedLength(std::max(top, Fraction {y, 1}), std::min(bottom, Fraction {y + 1, 1}));
            sum = sum + across * down * Fraction {image.at<cv::Vec3b>(int(y), int(x))[c], 1};
        }
    // mean = sum / area, area = (W / W') (H / H'); half up: floor(mean + 1/2).
    const Fraction up = sum * reduced(ws * hs, w * h) + Fraction {1, 2};
    return std::uint8_t(up.n / up.d);
}

cv::Mat oracle(const cv::Mat& image, cv::Size shown)
{
    cv::Mat out(shown, CV_8UC3);
    for (int yo = 0; yo < shown.height; ++yo)
        for (int xo = 0; xo < shown.width; ++xo)
            for (int c = 0; c < 3; ++c)
                out.at<cv::Vec3b>(yo, xo)[c] = oracleByte(image, shown, xo, yo, c);
    return out;
}

// The fold fed `heights` rows at a time in turn, each band a matrix of its own.
cv::Mat foldedInBands(const cv::Mat& image, cv::Size shown, const std::vector<int>& heights,
                      FoldPath path = foldDefaultPath())
{
    AreaFold fold(image.size(), shown, path);
    EXPECT_EQ(fold.path(), path) << "the fold did not run the path asked for";
    std::size_t next = 0;
    for (int y = 0; y < image.rows;) {
        const int rows = std::min(heights[next++ % heights.size()], image.rows - y);
        fold.add(image.rowRange(y, y + rows).clone());
        y += rows;
    }
    EXPECT_EQ(fold.rowsAdded(), image.rows);
    return fold.picture().clone();
}

struct Literal {
    const char* name;
    cv::Size source, shown;
    std::vector<int> bytes;    // the source, row by row, three a pixel
    std::vector<int> expected; // worked out by hand, in the comment of each row
};
std::ostream& operator<<(std::ostream& os, const Literal& l)
{
    return os << l.name;
}

const Literal literals[] = {
    // Two pixels into one: means 2.5, 3.5 and 127.5, rounded up (halves to
    // even would give 2, 4, 128; truncation 2, 3, 127).
    {"halves_round_up_2x1_to_1x1", {2, 1}, {1, 1}, {2, 3, 0, 3, 4, 255}, {3, 4, 128}},
    // Six pixels into one, three times over (a divisor whose reciprocal is
    // not exact in binary): channel 0 (0, 1, 2, 3, 4, 5) 15 / 6 = 2.5 -> 3;
    // channel 1 (0, 0, 0, 0, 0, 14) 2.33 -> 2; channel 2 (255 x 5, 254)
    // 254.83 -> 255; the third shown pixel has channel 0 (0, 0, 0, 0, 0, 17)
    // 2.83 -> 3, channel 1 (1, 1, 1, 1, 1, 4) exactly 1.5 -> 2, channel 2
    // (0, 0, 0, 0, 0, 3) exactly 0.5 -> 1.
    {"sixths_18x1_to_3x1",
     {18, 1},
     {3, 1},
     {0, 0, 255, 1, 0, 255, 2, 0,  255, 3, 0, 255, 4, 0, 255, 5, 14, 254, 0, 0, 255, 1, 0, 255, 2,  0, 255,
      3, 0, 255, 4, 0, 255, 5, 14, 254, 0, 1, 0,   0, 1, 0,   0, 1,  0,   0, 1, 0,   0, 1, 0,   17, 4, 3},
     {3, 2, 255, 3, 2, 255, 3, 2, 1}},
    // Three pixels into two, each shown pixel 1.5 wide: the middle one is
    // shared half and half. Channel 0 (0, 1, 255): 0.5 / 1.5 = 0.33 -> 0,
    // 255.5 / 1.5 = 170.33 -> 170. Channel 1 (9, 0, 6): 9 / 1.5 = 6,
    // 6 / 1.5 = 4. Channel 2 (1, 2, 2): 2 / 1.5 = 1.33 -> 1, 3 / 1.5 = 2.
    {"split_column_3x1_to_2x1", {3, 1}, {2, 1}, {0, 9, 1, 1, 0, 2, 255, 6, 2}, {0, 6, 1, 170, 4, 2}},
    // The same down a column: the middle row is shared.
    {"split_row_1x3_to_1x2", {1, 3}, {1, 2}, {0, 9, 1, 1, 0, 2, 255, 6, 2}, {0, 6, 1, 170, 4, 2}},
    // Five into two, 2.5 wide: (0, 0, 5, 0, 0) gives 2.5 / 2.5 = 1 to both;
    // (1, 1, 1, 1, 6) gives 2.5 / 2.5 = 1 and 7.5 / 2.5 = 3; (0, 0, 0, 0, 2)
    // gives 0 and 2 / 2.5 = 0.8 -> 1.
    {"wide_spans_5x1_to_2x1", {5, 1}, {2, 1}, {0, 1, 0, 0, 1, 0, 5, 1, 0, 0, 1, 0, 0, 6, 2}, {1, 1, 0, 1, 3, 1}},
    // 3 x 3 into 2 x 2, each shown pixel 1.5 x 1.5 = 2.25 pixels: the centre
    // (255 in channel 0) gives a quarter of itself to each, 63.75 / 2.25 =
    // 28.33 -> 28; the corner (0, 0) (255 in channel 1) wholly to the first,
    // 255 / 2.25 = 113.33 -> 113; the middle of the top edge (90 in channel
    // 2) half to each of the top two, 45 / 2.25 = 20.
    {"centre_shared_by_four_3x3_to_2x2",
     {3, 3},
     {2, 2},
     {0, 255, 0, 0, 0, 90, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {28, 113, 20, 28, 0, 20, 28, 0, 0, 28, 0, 0}},
    // 4 x 2 into 2 x 1: plain boxes of four, (10 + 11 + 12 + 13) / 4 = 11.5
    // -> 12 and (0 + 0 + 0 + 1) / 4 = 0.25 -> 0, (2 + 2 + 2 + 3) / 4 = 2.25 -> 2.
    {"boxes_4x2_to_2x1",
     {4, 2},
     {2, 1},
     {10, 0, 2, 11, 0, 2, 0, 0, 0, 0, 0, 0, 12, 0, 2, 13, 1, 3, 0, 0, 0, 0, 0, 0},
     {12, 0, 2, 0, 0, 0}},
};

// Each case on each path: the case, then the path, in the test's name.
template <typename Case> class OnEveryPath : public testing::TestWithParam<std::tuple<Case, PathRow>> {
protected:
    void SetUp() override { requireOrSkip(path()); }
    const Case& param() const { return std::get<0>(this->GetParam()); }
    const PathRow& path() const { return std::get<1>(this->GetParam()); }
};

template <typename Case> std::string caseAndPath(const testing::TestParamInfo<std::tuple<Case, PathRow>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

using HandWorked = OnEveryPath<Literal>;

TEST_P(HandWorked, FoldGivesTheWorkedBytes)
{
    const Literal& l = param();
    ASSERT_EQ(l.bytes.size(), std::size_t(l.source.area() * 3));
    cv::Mat image(l.source, CV_8UC3);
    for (std::size_t i = 0; i < l.bytes.size(); ++i)
        image.data[i] = std::uint8_t(l.bytes[i]);
    cv::Mat expected(l.shown, CV_8UC3);
    for (std::size_t i = 0; i < l.expected.size(); ++i)
        expected.data[i] = std::uint8_t(l.expected[i]);
    const cv::Mat whole = foldedInBands(image, l.shown, {l.source.height}, path().path);
    EXPECT_TRUE(sameBytes(whole, expected)) << whole;
    EXPECT_TRUE(sameBytes(foldedInBands(image, l.shown, {1}, path().path), expected));
    // And the oracle agrees with the hand.
    EXPECT_TRUE(sameBytes(oracle(image, l.shown), expected)) << oracle(image, l.shown);
}

INSTANTIATE_TEST_SUITE_P(Literals, HandWorked, testing::Combine(testing::ValuesIn(literals), everyPath),
                         caseAndPath<Literal>);

struct Geometry {
    const char* name;
    cv::Size source, shown;
};
const Geometry geometries[] = {
    {"third_9x6_to_3x2", {9, 6}, {3, 2}},
    {"coprime_17x13_to_5x4", {17, 13}, {5, 4}},
    {"nearly_whole_23x19_to_22x18", {23, 19}, {22, 18}},
    {"width_only_31x7_to_12x7", {31, 7}, {12, 7}},
    {"height_only_7x31_to_7x12", {7, 31}, {7, 12}},
    {"to_one_pixel_13x11_to_1x1", {13, 11}, {1, 1}},
    {"to_one_row_40x9_to_16x1", {40, 9}, {16, 1}},
    {"landscape_64x43_to_29x19", {64, 43}, {29, 19}},
    // Shown widths of 1 to 3 vector steps and a tail, and ratios that give
    // areas of 1, 2, 3 and up to 9 columns within one row.
    {"steps_and_tail_50x5_to_17x3", {50, 5}, {17, 3}},
    {"mixed_spans_97x4_to_43x2", {97, 4}, {43, 2}},
    {"fifths_150x6_to_29x2", {150, 6}, {29, 2}},
    {"wide_areas_200x3_to_23x2", {200, 3}, {23, 2}},
};

using AgainstOracle = OnEveryPath<Geometry>;

TEST_P(AgainstOracle, EveryBandSplitGivesTheOraclesBytes)
{
    const Geometry& g = param();
    const cv::Mat image = randomPicture(g.source.width, g.source.height, unsigned(g.source.area()));
    const cv::Mat expected = oracle(image, g.shown);
    for (const std::vector<int>& heights : std::vector<std::vector<int>> {{g.source.height}, {1}, {2}, {3, 1}, {5, 7}})
        EXPECT_TRUE(sameBytes(foldedInBands(image, g.shown, heights, path().path), expected))
            << "bands of " << heights[0];
}

INSTANTIATE_TEST_SUITE_P(Geometries, AgainstOracle, testing::Combine(testing::ValuesIn(geometries), everyPath),
                         caseAndPath<Geometry>);

class EachPath : public testing::TestWithParam<PathRow> {
protected:
    void SetUp() override { requireOrSkip(GetParam()); }
};

TEST_P(EachPath, ShownAtItsOwnSizeIsTheIdentity)
{
    const cv::Mat image = randomPicture(37, 23, 4);
    EXPECT_TRUE(sameBytes(foldedInBands(image, image.size(), {23}, GetParam().path), image));
    EXPECT_TRUE(sameBytes(foldedInBands(image, image.size(), {4}, GetParam().path), image));
}

TEST_P(EachPath, UniformPhotoStaysUniform)
{
    // A photo's size to a screen's: every shown byte is the source's value.
    const cv::Mat image(4000, 6000, CV_8UC3, cv::Scalar(255, 77, 1));
    const cv::Mat shown = foldedInBands(image, {1619, 1079}, {16}, GetParam().path);
    EXPECT_TRUE(sameBytes(shown, cv::Mat(1079, 1619, CV_8UC3, cv::Scalar(255, 77, 1))));
}

TEST_P(EachPath, LargeFoldInDecoderBandsIsTheOracles)
{
    // A photo-like ratio (3.4 source pixels a shown one), bands of a
    // decoder's height.
    const cv::Mat image = randomPicture(1000, 700, 8);
    const cv::Size shown(291, 203);
    EXPECT_TRUE(sameBytes(foldedInBands(image, shown, {16}, GetParam().path), oracle(image, shown)));
}

INSTANTIATE_TEST_SUITE_P(Paths, EachPath, everyPath,
                         [](const testing::TestParamInfo<PathRow>& info) { return std::string(info.param.name); });

// Every source width up to 300 against the plain pass (itself held to the
// oracle above), at shown widths from the identity to a few pixels: every
// ratio at which a vector step's columns just fit its loads, or do not.
TEST_P(EachPath, MatchesThePlainPassAtEveryWidth)
{
    for (int w = 1; w <= 300; ++w) {
        const cv::Mat image = randomPicture(w, 3, unsigned(w));
        for (const int shown :
             {w, w - 1, w * 2 / 3, w / 2, w / 3, w / 4, w / 5, w / 7, w / 8, w / 9, 17, 16, 5, 3, 1}) {
            if (shown < 1 || shown > w)
                continue;
            const cv::Size size(shown, 2);
            ASSERT_TRUE(sameBytes(foldedInBands(image, size, {3}, GetParam().path),
                                  foldedInBands(image, size, {3}, FoldPath::Portable)))
                << w << " x 3 shown " << shown << " x 2";
        }
    }
}

// Means of exactly q - 1/2 (so shown as q) where the vector paths' product
// by the reciprocal of 2 D comes out below q, for every one of 18 shown
// bytes: 474 x 2 shown 6 x 1, D = 948, each shown pixel 79 x 2 source
// pixels, q in its top row and q - 1 in its bottom one. The values of q are
// found here, in binary64, as those where that product falls short.
TEST_P(EachPath, ExactHalvesWhereTheReciprocalFallsShort)
{
    const int w = 474, h = 2, across = 79;
    const double twice = 2.0 * w * h;
    std::vector<int> qs;
    for (int q = 1; q <= 255 && qs.size() < 18; ++q)
        if (twice * q * (1.0 / twice) < q)
            qs.push_back(q);
    ASSERT_EQ(qs.size(), 18u);
    cv::Mat image(h, w, CV_8UC3), expected(1, 6, CV_8UC3);
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
            const int q = qs[std::size_t(x / across) * 3 + std::size_t(c)];
            image.at<cv::Vec3b>(0, x)[c] = std::uint8_t(q);
            image.at<cv::Vec3b>(1, x)[c] = std::uint8_t(q - 1);
            expected.at<cv::Vec3b>(0, x / across)[c] = std::uint8_t(q);
        }
    EXPECT_TRUE(sameBytes(foldedInBands(image, {6, 1}, {2}, GetParam().path), expected));
    EXPECT_TRUE(sameBytes(oracle(image, {6, 1}), expected));
}

// The vector paths' arithmetic is exact up to 2^31 pixels and middle sums
// below 2^32; past either the fold takes the plain pass.
struct Reach {
    const char* name;
    cv::Size source, shown;
    bool inLanes;
};
std::ostream& operator<<(std::ostream& os, const Reach& r)
{
    return os << r.name;
}
const Reach reaches[] = {
    {"two_to_the_31_pixels", {65536, 32768}, {2048, 1024}, true},
    {"one_row_more", {65536, 32769}, {2048, 1024}, false},
    // 254 whole columns of up to 255 * 67000 each: 4.34e9 >= 2^32; 127: 2.17e9.
    {"middle_sum_past_32_bits", {256, 67000}, {1, 1}, false},
    {"middle_sum_within_32_bits", {256, 67000}, {2, 1}, true},
};

using PathReach = OnEveryPath<Reach>;

TEST_P(PathReach, VectorPathsOnlyWhereExact)
{
    const AreaFold fold(param().source, param().shown, path().path);
    EXPECT_EQ(fold.path(), param().inLanes ? path().path : FoldPath::Portable);
}

INSTANTIATE_TEST_SUITE_P(Reaches, PathReach, testing::Combine(testing::ValuesIn(reaches), everyPath),
                         caseAndPath<Reach>);

// Every path FALLOFF_REQUIRE_PATHS names (tools/test names those the CPU
// reports) is in this build's table, available, and taken by a fold it
// reaches, with the portable path's bytes: a vector path compiled out, or
// never taken, fails here rather than leaving its rows out.
TEST(FoldPathTable, HasAndRunsEveryPathThisMachineHas)
{
    const std::vector<std::string> required = requiredPaths();
    if (required.empty())
        GTEST_SKIP() << "FALLOFF_REQUIRE_PATHS names no path (tools/test sets it)";
    cv::Mat image(37, 301, CV_8UC3);
    cv::randu(image, 0, 256);
    const cv::Size shown(97, 13); // within every vector path's reach
    AreaFold portable(image.size(), shown, FoldPath::Portable);
    portable.add(image);
    for (const std::string& name : required) {
        SCOPED_TRACE(name);
        const PathRow* row = std::find_if(fold::foldPaths.begin(), fold::foldPaths.end(),
                                          [&name](const PathRow& r) { return name == r.name; });
        ASSERT_NE(row, fold::foldPaths.end()) << "the " << name << " path is required but this build has none";
        ASSERT_TRUE(row->available()) << "the " << name << " path is required but this build does not run it";
        AreaFold fold(image.size(), shown, row->path);
        fold.add(image);
        EXPECT_EQ(fold.path(), row->path) << "the fold did not take the " << name << " path";
        EXPECT_EQ(cv::norm(fold.picture(), portable.picture(), cv::NORM_INF), 0);
    }
}

TEST(FoldPathTable, DefaultIsTheFastestAvailable)
{
    const PathRow* fastest = fold::foldPaths.begin();
    while (!fastest->available())
        ++fastest;
    EXPECT_EQ(foldDefaultPath(), fastest->path) << "the fastest available is " << fastest->name;
    EXPECT_EQ(fold::foldPaths.end()[-1].path, FoldPath::Portable);
}

struct MeanCase {
    const char* name;
    std::uint64_t s, d;
    int expected; // floor(s / d + 1/2), by hand
};
std::ostream& operator<<(std::ostream& os, const MeanCase& c)
{
    return os << c.name;
}

class RoundedMean : public testing::TestWithParam<MeanCase> { };

TEST_P(RoundedMean, IsTheMeanRoundedHalfUp)
{
    EXPECT_EQ(int(roundedMean(GetParam().s, GetParam().d)), GetParam().expected);
}

constexpr std::uint64_t small = 6000ull * 4000;   // a 24 MP image's W H
constexpr std::uint64_t large = (1ull << 40) + 1; // odd, and past the one-division way's 2^31
constexpr std::uint64_t largeEven = 1ull << 41;

INSTANTIATE_TEST_SUITE_P(
    Literals, RoundedMean,
    testing::Values(MeanCase {"zero", 0, small, 0}, MeanCase {"all_255", 255 * small, small, 255},
                    // 2.5 exactly: up, not to even.
                    MeanCase {"half_up_small", 2 * small + small / 2, small, 3},
                    MeanCase {"just_below_half_small", 2 * small + small / 2 - 1, small, 2},
                    MeanCase {"exact_integer_small", 77 * small, small, 77},
                    MeanCase {"just_below_integer_small", 77 * small - 1, small, 77},
                    MeanCase {"just_below_half_of_integer_small", 77 * small - small / 2 - 1, small, 76},
                    MeanCase {"zero_large", 0, large, 0}, MeanCase {"all_255_large", 255 * large, large, 255},
                    // (d - 1) / 2 past 127 is below the half, (d + 1) / 2 above it.
                    MeanCase {"below_half_large", 127 * large + (large - 1) / 2, large, 127},
                    MeanCase {"above_half_large", 127 * large + (large + 1) / 2, large, 128},
                    MeanCase {"half_up_large_even", 2 * largeEven + largeEven / 2, largeEven, 3},
                    MeanCase {"just_below_half_large_even", 2 * largeEven + largeEven / 2 - 1, largeEven, 2},
                    MeanCase {"exact_integer_large", 200 * large, large, 200},
                    MeanCase {"just_below_integer_large", 200 * large - 1, large, 200}),
    [](const testing::TestParamInfo<MeanCase>& info) { return std::string(info.param.name); });

// Every exact half k - 1/2 (up to k) and the sums one below it (down to
// k - 1), for divisors whose reciprocal is not exact in binary, on both ways.
TEST(RoundedMeanAtEveryHalf, RoundsUpExactlyAndNotBelow)
{
    std::vector<std::uint64_t> divisors {std::uint64_t(6) * 999, std::uint64_t(3) << 40, (std::uint64_t(5) << 41) + 6,
                                         (std::uint64_t(7) << 44) + 10};
    for (std::uint64_t d = 2; d <= 2000; d += 2)
        divisors.push_back(d);
    for (const std::uint64_t d : divisors)
        for (std::uint64_t k = 1; k <= 255; ++k) {
            const std::uint64_t half = k * d - d / 2; // (k - 1/2) d, d even
            ASSERT_EQ(int(roundedMean(half, d)), int(k)) << "d " << d << ", k " << k;
            ASSERT_EQ(int(roundedMean(half - 1, d)), int(k - 1)) << "d " << d << ", k " << k;
            ASSERT_EQ(int(roundedMean(k * d, d)), int(k)) << "d " << d << ", k " << k;
        }
}

TEST(AreaFold, RefusesWhatItCannotFold)
{
    EXPECT_THROW(AreaFold({10, 10}, {0, 5}), std::invalid_argument);
    EXPECT_THROW(AreaFold({10, 10}, {5, 0}), std::invalid_argument);
    EXPECT_THROW(AreaFold({10, 10}, {11, 5}), std::invalid_argument);
    EXPECT_THROW(AreaFold({10, 10}, {5, 11}), std::invalid_argument);
    AreaFold fold({4, 3}, {2, 2});
    EXPECT_THROW(fold.add(cv::Mat(1, 5, CV_8UC3)), std::invalid_argument);
    EXPECT_THROW(fold.add(cv::Mat(1, 4, CV_8UC1)), std::invalid_argument);
    fold.add(cv::Mat(3, 4, CV_8UC3, cv::Scalar::all(0)));
    EXPECT_THROW(fold.add(cv::Mat(1, 4, CV_8UC3)), std::invalid_argument);
}

} // namespace

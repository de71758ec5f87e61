// SPDX-License-Identifier: MIT
// Expected bytes were worked out outside this code, with Python's math.exp
// and round-half-even, from the formula in radial_falloff.hpp.
#include "radial_falloff.hpp"
#include "test_pictures.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Grid = std::vector<std::vector<int>>;

// A cols x rows image whose three channels all hold `value`.
cv::Mat uniform(int cols, int rows, int value)
{
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(value, value, value));
}

// Channel 0 of every pixel, as a grid; fails when a pixel's channels differ.
Grid greyValues(const cv::Mat& image)
{
    Grid grid(image.rows, std::vector<int>(image.cols));
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b& px = image.at<cv::Vec3b>(y, x);
            EXPECT_TRUE(px[0] == px[1] && px[1] == px[2]) << "pixel " << x << "," << y;
            grid[y][x] = px[0];
        }
    return grid;
}

struct WholeImageCase {
    const char* name;
    int cols, rows;
    Grid expected; // a white image after the falloff
};
std::ostream& operator<<(std::ostream& os, const WholeImageCase& c)
{
    return os << c.name;
}

class WholeImage : public testing::TestWithParam<WholeImageCase> { };

TEST_P(WholeImage, WhiteImageBecomesTheWorkedOutBytes)
{
    const WholeImageCase& c = GetParam();
    cv::Mat image = uniform(c.cols, c.rows, 255);
    applyRadialFalloff(image);
    EXPECT_EQ(greyValues(image), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, WholeImage,
    testing::Values(
        // Odd sides: both borders reach |d| = 1, so the image is symmetric.
        WholeImageCase {"odd_5x3", 5, 3, {{1, 6, 13, 6, 1}, {13, 120, 255, 120, 13}, {1, 6, 13, 6, 1}}},
        // Even width: the last column has dx = 0.5, not 1, and stays lighter.
        WholeImageCase {"even_width_4x3", 4, 3, {{1, 6, 13, 6}, {13, 120, 255, 120}, {1, 6, 13, 6}}},
        WholeImageCase {
            "even_6x4",
            6,
            4,
            {{1, 3, 9, 13, 9, 3}, {6, 32, 86, 120, 86, 32}, {13, 67, 183, 255, 183, 67}, {6, 32, 86, 120, 86, 32}}},
        WholeImageCase {"two_by_two", 2, 2, {{1, 13}, {13, 255}}},
        // One-pixel axes fall off along the other axis only, and a single
        // pixel is its own centre.
        WholeImageCase {"one_wide_1x5", 1, 5, {{13}, {120}, {255}, {120}, {13}}},
        WholeImageCase {"one_high_5x1", 5, 1, {{13, 120, 255, 120, 13}}},
        WholeImageCase {"single_pixel", 1, 1, {{255}}}),
    [](const testing::TestParamInfo<WholeImageCase>& info) { return std::string(info.param.name); });

struct ByteCase {
    const char* name;
    int x, y; // on a 5 x 3 image: centre (2, 1)
    int before, after;
};
std::ostream& operator<<(std::ostream& os, const ByteCase& c)
{
    return os << c.name;
}

class SingleByte : public testing::TestWithParam<ByteCase> { };

TEST_P(SingleByte, RoundsToNearest)
{
    const ByteCase& c = GetParam();
    cv::Mat image = uniform(5, 3, c.before);
    applyRadialFalloff(image);
    EXPECT_EQ(greyValues(image)[c.y][c.x], c.after);
}

INSTANTIATE_TEST_SUITE_P(Weights, SingleByte,
                         testing::Values(
                             // Middle of the first column: w = exp(-3) = 0.0497870683678639...
                             ByteCase {"edge_255_is_12_70", 0, 1, 255, 13}, ByteCase {"edge_100_is_4_98", 0, 1, 100, 5},
                             ByteCase {"edge_11_is_0_548", 0, 1, 11, 1}, ByteCase {"edge_10_is_0_498", 0, 1, 10, 0},
                             ByteCase {"top_middle_255", 2, 0, 255, 13},
                             // Corner: w = exp(-6) = 0.0024787521766663...
                             ByteCase {"corner_255_is_0_632", 0, 0, 255, 1},
                             ByteCase {"corner_202_is_0_5007", 0, 0, 202, 1},
                             ByteCase {"corner_201_is_0_4982", 0, 0, 201, 0},
                             // dx = 0.5: w = exp(-0.75) = 0.4723665527410147
                             ByteCase {"half_way_255_is_120_45", 3, 1, 255, 120},
                             ByteCase {"centre_keeps_1", 2, 1, 1, 1}, ByteCase {"zero_stays_zero", 0, 0, 0, 0}),
                         [](const testing::TestParamInfo<ByteCase>& info) { return std::string(info.param.name); });

TEST(RadialFalloff, CentrePixelKeepsItsValues)
{
    for (const cv::Size size : {cv::Size(7, 5), cv::Size(8, 6), cv::Size(301, 200)}) {
        cv::Mat image = randomPicture(size.width, size.height, 1);
        const cv::Vec3b before = image.at<cv::Vec3b>(size.height / 2, size.width / 2);
        applyRadialFalloff(image);
        EXPECT_EQ(image.at<cv::Vec3b>(size.height / 2, size.width / 2), before) << size;
    }
}

TEST(RadialFalloff, ChannelsShareOneWeight)
{
    // Every grey pixel stays grey; a pixel (v, v, 0) keeps two equal channels.
    cv::Mat image(31, 47, CV_8UC3);
    std::mt19937 rng(7);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const std::uint8_t v = std::uint8_t(rng());
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    applyRadialFalloff(image);
    greyValues(image);
}

TEST(RadialFalloff, NeverBrightensAndIsMirrorSymmetricOnOddSides)
{
    // Odd sides: column x and cols - 1 - x have offsets of equal size, as do
    // row y and rows - 1 - y; a uniform image stays symmetric under both flips.
    const cv::Mat before = uniform(101, 77, 200);
    cv::Mat image = before.clone();
    applyRadialFalloff(image);
    EXPECT_EQ(cv::countNonZero(cv::Mat(image.reshape(1) > before.reshape(1))), 0);
    cv::Mat flipped;
    cv::flip(image, flipped, -1);
    EXPECT_TRUE(sameBytes(image, flipped));
}

TEST(RadialFalloff, DarkensAgainWhenAppliedTwice)
{
    cv::Mat image = uniform(5, 3, 255);
    applyRadialFalloff(image);
    applyRadialFalloff(image);
    // 255 -> 120 -> rint(120 * 0.47236655...) = rint(56.68) = 57
    EXPECT_EQ(greyValues(image)[1][3], 57);
}

TEST(RadialFalloff, LeavesEverythingOutsideTheRegionAlone)
{
    // A region of a larger matrix: its rows are padded by the columns to its
    // left and right, and the rows above and below are someone else's.
    cv::Mat whole = randomPicture(40, 30, 3);
    const cv::Mat original = whole.clone();
    const cv::Rect region(5, 4, 23, 17);
    cv::Mat inside = whole(region);
    cv::Mat alone = original(region).clone();
    applyRadialFalloff(inside);
    applyRadialFalloff(alone);

    EXPECT_TRUE(sameBytes(whole(region), alone));
    cv::Mat outside = whole.clone();
    cv::Mat expectedOutside = original.clone();
    outside(region).setTo(cv::Scalar::all(0));
    expectedOutside(region).setTo(cv::Scalar::all(0));
    EXPECT_TRUE(sameBytes(outside, expectedOutside));
}

TEST(RadialFalloff, RowsMoreThan2GiBApart)
{
    // Three rows of four pixels, 2^31 + 4096 bytes apart. The mapping is
    // reserved, not committed: only the pages the rows touch become memory.
    const std::size_t step = (std::size_t(1) << 31) + 4096;
    const std::size_t length = 2 * step + 4096;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    cv::Mat image(3, 4, CV_8UC3, base, step);
    image.setTo(cv::Scalar::all(255));
    applyRadialFalloff(image);
    EXPECT_EQ(greyValues(image), (Grid {{1, 6, 13, 6}, {13, 120, 255, 120}, {1, 6, 13, 6}}));
    munmap(base, length);
}

TEST(RadialFalloffReference, AgreesWithTheWorkedOutBytes)
{
    cv::Mat image = uniform(6, 4, 255);
    applyRadialFalloffReference(image);
    EXPECT_EQ(
        greyValues(image),
        (Grid {{1, 3, 9, 13, 9, 3}, {6, 32, 86, 120, 86, 32}, {13, 67, 183, 255, 183, 67}, {6, 32, 86, 120, 86, 32}}));
}

} // namespace

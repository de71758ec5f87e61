// SPDX-License-Identifier: MIT
// The edges of the filter's contract that ordinary images do not reach:
// matrices without pixels and matrices of another type, on every path; and the
// two last-bit steps (falloff_exact.hpp), whose alternatives (a separable
// weight, a fused multiply-add, halves away from zero, a wider product) agree
// with them on every byte of every image size tried, so only the steps
// themselves can show them.
#include "falloff_exact.hpp"
#include "falloff_kernels.hpp"
#include "radial_falloff.hpp"
#include "test_pictures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ios>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Filter {
    const char* name;
    std::function<void(cv::Mat&)> run;
};

// Every entry point: each path of the table (named even where the CPU lacks
// it, when it falls back to the portable path), the default and the reference.
std::vector<Filter> everyFilter()
{
    std::vector<Filter> filters;
    for (const falloff::PathRow& row : falloff::falloffPaths) {
        const FalloffPath path = row.path;
        filters.push_back({row.name, [path](cv::Mat& m) { applyRadialFalloff(m, path); }});
    }
    filters.push_back({"default", [](cv::Mat& m) { applyRadialFalloff(m); }});
    filters.push_back({"reference", [](cv::Mat& m) { applyRadialFalloffReference(m); }});
    // The band calls, on a band that is a whole image's second row on.
    filters.push_back({"band", [](cv::Mat& m) { applyRadialFalloffBand(m, 1, {m.cols, m.rows + 1}); }});
    filters.push_back({"band_reference", [](cv::Mat& m) {
                           applyRadialFalloffBandReference(m, 1, {m.cols, m.rows + 1});
                       }});
    return filters;
}

// A matrix of `rows` x `cols` pixels of `type`, two pixels and two rows in
// from the corner of a larger, random matrix of the same type that `buffer`
// owns: its rows are padded and other rows lie above and below it. Built on
// the buffer's bytes directly, since OpenCV's own region of an empty size
// drops the data pointer.
cv::Mat insideBuffer(cv::Mat& buffer, int type, int rows, int cols)
{
    const int margin = 2;
    buffer.create(rows + 2 * margin, cols + 2 * margin + 1, type);
    cv::randu(buffer, cv::Scalar::all(0), cv::Scalar::all(255));
    return cv::Mat(rows, cols, type, buffer.ptr(margin) + margin * buffer.elemSize(), buffer.step[0]);
}

struct EmptyCase {
    const char* name;
    int rows, cols;
    bool ownData; // false: a header over the bytes of a larger matrix
};
std::ostream& operator<<(std::ostream& os, const EmptyCase& c)
{
    return os << c.name;
}

class EmptyImage : public testing::TestWithParam<EmptyCase> { };

TEST_P(EmptyImage, IsLeftAsItIsByEveryFilter)
{
    const EmptyCase& c = GetParam();
    for (const Filter& filter : everyFilter()) {
        SCOPED_TRACE(filter.name);
        cv::Mat buffer;
        cv::Mat image = c.ownData ? cv::Mat(c.rows, c.cols, CV_8UC3) : insideBuffer(buffer, CV_8UC3, c.rows, c.cols);
        const cv::Mat before = buffer.clone();
        EXPECT_NO_THROW(filter.run(image));
        EXPECT_EQ(image.rows, c.rows);
        EXPECT_EQ(image.cols, c.cols);
        EXPECT_TRUE(sameBytes(buffer, before)) << "a byte of the surrounding matrix changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmptyImage,
                         testing::Values(
                             // Own storage: OpenCV leaves the data pointer null.
                             EmptyCase {"no_rows_0x5", 0, 5, true}, EmptyCase {"no_columns_5x0", 5, 0, true},
                             EmptyCase {"neither_0x0", 0, 0, true},
                             // A caller's buffer: the pointer is real, the extent nothing.
                             EmptyCase {"no_rows_over_a_buffer", 0, 4, false},
                             EmptyCase {"no_columns_over_a_buffer", 4, 0, false},
                             EmptyCase {"no_rows_wider_than_a_tile", 0, 9000, false}),
                         [](const testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    int type;
    int rows, cols;
    const char* typeName; // as the error names it
};
std::ostream& operator<<(std::ostream& os, const RefusedCase& c)
{
    return os << c.name;
}

class OtherType : public testing::TestWithParam<RefusedCase> { };

TEST_P(OtherType, IsRefusedByEveryFilterWithoutATouchedByte)
{
    const RefusedCase& c = GetParam();
    for (const Filter& filter : everyFilter()) {
        SCOPED_TRACE(filter.name);
        cv::Mat buffer;
        cv::Mat image = insideBuffer(buffer, c.type, c.rows, c.cols);
        const cv::Mat before = buffer.clone();
        try {
            filter.run(image);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.typeName), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("CV_8UC3"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(sameBytes(buffer, before)) << "a byte changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Types, OtherType,
                         testing::Values(
                             // Read as three bytes a pixel, each row would run 24
                             // bytes past its 12 into the next row.
                             RefusedCase {"one_channel_region", CV_8UC1, 5, 12, "CV_8UC1"},
                             RefusedCase {"four_channels", CV_8UC4, 3, 5, "CV_8UC4"},
                             RefusedCase {"sixteen_bit", CV_16UC3, 3, 5, "CV_16UC3"},
                             RefusedCase {"float", CV_32FC3, 3, 5, "CV_32FC3"},
                             RefusedCase {"signed_bytes", CV_8SC3, 3, 5, "CV_8SC3"},
                             // The type is the caller's error whatever the size.
                             RefusedCase {"one_channel_without_rows", CV_8UC1, 0, 5, "CV_8UC1"}),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(RefusedType, DefaultConstructedMatrix)
{
    // What a failed cv::imread returns: CV_8UC1, no pixels.
    for (const Filter& filter : everyFilter()) {
        SCOPED_TRACE(filter.name);
        cv::Mat image;
        EXPECT_THROW(filter.run(image), std::invalid_argument);
    }
}

struct OutsideCase {
    const char* name;
    int bandRows, bandCols, firstRow;
    cv::Size whole;
};
std::ostream& operator<<(std::ostream& os, const OutsideCase& c)
{
    return os << c.name;
}

class BandOutside : public testing::TestWithParam<OutsideCase> { };

// A band that cannot be rows of the whole image named is refused before a
// byte is touched, by every path and the band reference.
TEST_P(BandOutside, IsRefusedWithoutATouchedByte)
{
    const OutsideCase& c = GetParam();
    std::vector<Filter> filters;
    for (const falloff::PathRow& row : falloff::falloffPaths) {
        const FalloffPath path = row.path;
        filters.push_back({row.name, [path, c](cv::Mat& m) { applyRadialFalloffBand(m, c.firstRow, c.whole, path); }});
    }
    filters.push_back({"reference", [c](cv::Mat& m) { applyRadialFalloffBandReference(m, c.firstRow, c.whole); }});
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.name);
        cv::Mat buffer;
        cv::Mat band = insideBuffer(buffer, CV_8UC3, c.bandRows, c.bandCols);
        const cv::Mat before = buffer.clone();
        EXPECT_THROW(filter.run(band), std::invalid_argument);
        EXPECT_TRUE(sameBytes(buffer, before)) << "a byte changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Bands, BandOutside,
                         testing::Values(OutsideCase {"narrower_than_the_image", 2, 5, 0, {6, 4}},
                                         OutsideCase {"wider_than_the_image", 2, 7, 0, {6, 4}},
                                         OutsideCase {"past_the_last_row", 2, 6, 3, {6, 4}},
                                         OutsideCase {"before_the_first_row", 2, 6, -1, {6, 4}},
                                         OutsideCase {"taller_than_the_image", 5, 6, 0, {6, 4}},
                                         OutsideCase {"first_row_past_the_end", 1, 6, 4, {6, 4}}),
                         [](const testing::TestParamInfo<OutsideCase>& info) { return std::string(info.param.name); });

std::string hex(double d)
{
    std::ostringstream s;
    s << std::hexfloat << d;
    return s.str();
}

// Weights at pixels of common image sizes, and the landmarks. Worked out with
// Python: dx and dy as binary64 quotients (x - cx) / cx, the sum of the two
// rounded squares, times -3, then exp of that argument computed by mpmath at
// 300 bits and rounded once to binary64. Each exp chosen lies within 0.25 ulp
// of its double, so any exp good to 0.75 ulp gives these bits, and glibc's
// does. At these pixels the other forms give other bits (mpmath the same way):
// the separable exp(dx2 * -3) * exp(dy2 * -3) in `separable`, and the fused
// fma(dx, dx, dy * dy) for the sum in `fused`.
struct WeightCase {
    const char* name;
    double dx, dy;
    double weight;
    double separable, fused; // what the wrong forms give, for the record
};
std::ostream& operator<<(std::ostream& os, const WeightCase& c)
{
    return os << c.name;
}

class Weight : public testing::TestWithParam<WeightCase> { };

TEST_P(Weight, IsOneExponentialOfTheSummedSquare)
{
    const WeightCase& c = GetParam();
    const double w = falloffWeight(c.dx, c.dy);
    EXPECT_EQ(hex(w), hex(c.weight)) << "the separable form gives " << hex(c.separable) << ", the fused one "
                                     << hex(c.fused);
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, Weight,
    testing::Values(WeightCase {"centre", 0.0, 0.0, 1.0, 1.0, 1.0},
                    // exp(-3) = 0.049787068367863944, exp(-6) = 0.0024787521766663585
                    WeightCase {"edge_middle", -1.0, 0.0, 0x1.97db0ccceb0afp-5, 0x1.97db0ccceb0afp-5,
                                0x1.97db0ccceb0afp-5},
                    WeightCase {"corner", -1.0, -1.0, 0x1.44e51f113d4d6p-9, 0x1.44e51f113d4d6p-9, 0x1.44e51f113d4d6p-9},
                    WeightCase {"photo_6000x4000_at_282_1967", -0x1.cfdf3b645a1cbp-1, -0x1.0e5604189374cp-6,
                                0x1.5cc7af9562492p-4, 0x1.5cc7af9562491p-4, 0x1.5cc7af956248fp-4},
                    WeightCase {"photo_6000x4000_at_4774_88", 0x1.2ec33e1f67153p-1, -0x1.e978d4fdf3b64p-1,
                                0x1.71e5e0f733295p-6, 0x1.71e5e0f733294p-6, 0x1.71e5e0f733292p-6},
                    WeightCase {"phone_4032x3024_at_3748_2156", 0x1.b7df7df7df7dfp-1, 0x1.b425ed097b426p-2,
                                0x1.039f726236fcfp-4, 0x1.039f726236fccp-4, 0x1.039f726236fcdp-4},
                    WeightCase {"hd_1920x1080_at_1859_778", 0x1.df77777777777p-1, 0x1.c3518a6dfc352p-2,
                                0x1.496825378f2c3p-5, 0x1.496825378f2c0p-5, 0x1.496825378f2bep-5},
                    WeightCase {"hd_1920x1080_at_227_138", -0x1.86eeeeeeeeeefp-1, -0x1.7d27d27d27d28p-1,
                                0x1.0e3f022a618edp-5, 0x1.0e3f022a618ecp-5, 0x1.0e3f022a618ebp-5},
                    WeightCase {"vga_640x480_at_37_460", -0x1.c4ccccccccccdp-1, 0x1.d555555555555p-1,
                                0x1.f84bdeff1d531p-8, 0x1.f84bdeff1d529p-8, 0x1.f84bdeff1d529p-8}),
    [](const testing::TestParamInfo<WeightCase>& info) { return std::string(info.param.name); });

// The rounding of v * w, at halfway cases. Exact ties first: w a power of two
// (or 3/4) makes v * w exactly k + 1/2, and the even neighbour wins. Then
// products that binary64 rounds onto k + 1/2 although the exact product is
// not one (w = fl((k + 1/2) / v), checked with Python's fractions): the
// product is rounded to binary64 first, so these go to the even neighbour
// too, where rounding the exact product would go to the other.
struct ByteCase {
    const char* name;
    int v;
    double w;
    int expected;
};
std::ostream& operator<<(std::ostream& os, const ByteCase& c)
{
    return os << c.name;
}

class ScaledByte : public testing::TestWithParam<ByteCase> { };

TEST_P(ScaledByte, RoundsTheBinary64ProductHalfToEven)
{
    const ByteCase& c = GetParam();
    EXPECT_EQ(int(scaledByte(std::uint8_t(c.v), c.w)), c.expected) << c.v << " * " << hex(c.w);
}

INSTANTIATE_TEST_SUITE_P(
    Ties, ScaledByte,
    testing::Values(ByteCase {"half_of_1_is_0", 1, 0.5, 0}, ByteCase {"half_of_3_is_2", 3, 0.5, 2},
                    ByteCase {"half_of_5_is_2", 5, 0.5, 2}, ByteCase {"half_of_253_is_126", 253, 0.5, 126},
                    ByteCase {"half_of_255_is_128", 255, 0.5, 128}, ByteCase {"quarter_of_2_is_0", 2, 0.25, 0},
                    ByteCase {"quarter_of_10_is_2", 10, 0.25, 2}, ByteCase {"quarter_of_254_is_64", 254, 0.25, 64},
                    ByteCase {"three_quarters_of_6_is_4", 6, 0.75, 4},
                    // 5 * 0.1: exactly 0.5000000000000000277, rounded to 0.5.
                    ByteCase {"5_times_0_1_is_0", 5, 0x1.999999999999ap-4, 0},
                    // 5 * 0.3: exactly 1.4999999999999999445, rounded to 1.5.
                    ByteCase {"5_times_0_3_is_2", 5, 0x1.3333333333333p-2, 2},
                    // 255 * w: 246.5 + 1.9e-15 exactly, rounded to 246.5.
                    ByteCase {"255_onto_246_5_is_246", 255, 0x1.eeeeeeeeeeeefp-1, 246},
                    // 253 * w: 137.5 - 7.3e-15 exactly, rounded to 137.5.
                    ByteCase {"253_onto_137_5_is_138", 253, 0x1.1642c8590b216p-1, 138},
                    // And bytes away from halves: the bounds, and exp(-3) at the edge.
                    ByteCase {"full_weight_keeps_255", 255, 1.0, 255},
                    ByteCase {"zero_stays_zero", 0, 0x1.97db0ccceb0afp-5, 0},
                    ByteCase {"edge_255_is_13", 255, 0x1.97db0ccceb0afp-5, 13}),
    [](const testing::TestParamInfo<ByteCase>& info) { return std::string(info.param.name); });

TEST(ExpPremise, RelativeErrorIsFarBelowWhatTheFastPathsNeed)
{
    // The fast paths are exact for any exp with a relative error below 2^-34
    // on [-6, 0] (the proof in radial_falloff.cpp). Checked against the long
    // double exp, another implementation with more bits (11 more on x86-64,
    // 60 on arm64), over the whole range and its ends.
    ASSERT_GT(std::numeric_limits<long double>::digits, 60) << "the comparison needs a wider long double";
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> argument(-6.0, 0.0);
    double worst = 0.0;
    double worstAt = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const double t = i == 0 ? -6.0 : i == 1 ? -0.0 : argument(rng);
        const long double exact = std::exp((long double)t);
        const double error = double(std::fabs((long double)std::exp(t) / exact - 1.0L));
        if (error > worst) {
            worst = error;
            worstAt = t;
        }
    }
    EXPECT_LT(worst, std::ldexp(1.0, -34)) << "at exp(" << hex(worstAt) << ")";
    RecordProperty("worst_relative_error", hex(worst));
    std::printf("worst relative error of exp: %s (%.3g times 2^-53), at exp(%s)\n", hex(worst).c_str(),
                std::ldexp(worst, 53), hex(worstAt).c_str());
}

} // namespace

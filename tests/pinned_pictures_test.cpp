// SPDX-License-Identifier: MIT
// The pinned results (pinned_pictures.hpp), which tests/oracle/falloff_oracle.py
// worked out apart from this code, on every path of the filter this machine
// runs, on the reference loop and on the default: built here and in the
// arm64 build (run under qemu-aarch64), so the same digests show that x86-64
// and arm64 give the same bytes. The inputs are made as the end-to-end tests
// make them and held to their own pins first.
#include "bad_files.hpp"
#include "falloff_kernels.hpp"
#include "pinned_pictures.hpp"
#include "radial_falloff.hpp"
#include "test_pictures.hpp"

#include <gtest/gtest.h>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#if defined(FALLOFF_PINNED_WITH_OPENCV_CODECS)
#include <opencv2/imgcodecs.hpp>
#endif

#include <string>
#include <vector>

namespace {

const std::string sample = std::string(FALLOFF_SOURCE_DIR) + "/quor.jpg";

// The sample as libjpeg decodes it with its defaults (the slow integer
// transform, fancy upsampling), blue first: what OpenCV's decoder asks of it.
// Empty when it cannot be read.
cv::Mat decodedSample()
{
    std::FILE* file = std::fopen(sample.c_str(), "rb");
    if (file == nullptr)
        return cv::Mat();
    jpeg_decompress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors); // the bundled file decodes cleanly
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    cv::Mat image(int(info.output_height), int(info.output_width), CV_8UC3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.ptr(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return image;
}

// The decoded input of a pinned row, made as the tests that show it make it.
cv::Mat inputOf(const PinnedPicture& pin)
{
    switch (pin.source) {
    case Source::Picture:
        return testPicture(pin.cols, pin.rows, pin.seed);
    case Source::GreyPicture: {
        cv::Mat grey, colour;
        cv::extractChannel(testPicture(pin.cols, pin.rows, pin.seed), grey, 2);
        cv::merge(std::vector<cv::Mat> {grey, grey, grey}, colour);
        return colour;
    }
    case Source::JpegPicture:
#if defined(FALLOFF_PINNED_WITH_OPENCV_CODECS)
    {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", testPicture(pin.cols, pin.rows, pin.seed), bytes);
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    case Source::BadFile:
        return cv::imread(corpusDir + "/" + pin.name, cv::IMREAD_COLOR);
#else
    case Source::BadFile:
        return cv::Mat(); // not listed where OpenCV's codecs are not linked
#endif
    case Source::Sample:
        return decodedSample();
    }
    return cv::Mat();
}

std::vector<PinnedPicture> pinsMadeHere()
{
    std::vector<PinnedPicture> rows;
    for (const PinnedPicture& pin : pinnedPictures) {
#if !defined(FALLOFF_PINNED_WITH_OPENCV_CODECS)
        if (pin.source == Source::JpegPicture || pin.source == Source::BadFile)
            continue;
#endif
        rows.push_back(pin);
    }
    return rows;
}

} // namespace

// How the tests' names and messages show a row.
void PrintTo(const PinnedPicture& pin, std::ostream* os)
{
    *os << pin.name;
}

namespace {

class Pinned : public testing::TestWithParam<PinnedPicture> { };

TEST_P(Pinned, InputIsThePinnedOne)
{
    const PinnedPicture& pin = GetParam();
    const cv::Mat input = inputOf(pin);
    ASSERT_EQ(input.size(), cv::Size(pin.cols, pin.rows)) << "the input has changed: sha256 " << pixelDigest(input);
    const PinnedPicture* found = pinFor(input);
    EXPECT_TRUE(found != nullptr && std::string(found->name) == pin.name)
        << "the input has changed: sha256 " << pixelDigest(input);
}

TEST_P(Pinned, EveryPathGivesThePinnedResult)
{
    const PinnedPicture& pin = GetParam();
    const cv::Mat input = inputOf(pin);
    ASSERT_EQ(pixelDigest(input), pin.input) << "the input has changed";
    // Which paths this machine must run is PathTable's to check.
    for (const falloff::PathRow& path : falloff::falloffPaths) {
        if (!falloffPathAvailable(path.path))
            continue;
        cv::Mat image = input.clone();
        applyRadialFalloff(image, path.path);
        EXPECT_EQ(pixelDigest(image), pin.filtered) << "the " << path.name << " path";
    }
    cv::Mat reference = input.clone();
    applyRadialFalloffReference(reference);
    EXPECT_EQ(pixelDigest(reference), pin.filtered) << "the reference loop";
    cv::Mat byDefault = input.clone();
    applyRadialFalloff(byDefault);
    EXPECT_EQ(differenceFromPin(input, byDefault), "") << "the default path";
}

INSTANTIATE_TEST_SUITE_P(Pictures, Pinned, testing::ValuesIn(pinsMadeHere()),
                         [](const testing::TestParamInfo<PinnedPicture>& info) { return testNameOf(info.param.name); });

#if defined(FALLOFF_PINNED_WITH_OPENCV_CODECS)
// The end-to-end tests decode the sample with OpenCV, this test with libjpeg
// alone (as on arm64): the same bytes, so one pin serves both.
TEST(PinnedSample, DecodesTheSameThroughOpenCv)
{
    EXPECT_EQ(pixelDigest(cv::imread(sample, cv::IMREAD_COLOR)), pixelDigest(decodedSample()));
}
#endif

} // namespace

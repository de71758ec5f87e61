// SPDX-License-Identifier: MIT
// loadColourImage through its path alone, as the viewer calls it: what it
// refuses and what it gives, whichever decoder takes the file, and that it
// prints nothing. No display and no window: the loader's own outcomes, apart
// from the end-to-end tests of the same files.
#include "bad_files.hpp"
#include "exif.hpp"
#include "files.hpp"
#include "load_image.hpp"
#include "pinned_pictures.hpp"
#include "test_pictures.hpp"

#include <png.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Whatever reaches file descriptor 2 while `load` runs.
template <typename Load> std::string stderrOf(Load load)
{
    const ScratchDir captured;
    const int file = open((captured / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = dup(2);
    dup2(file, 2);
    load();
    dup2(saved, 2);
    close(saved);
    close(file);
    return readFile(captured / "stderr");
}

class BadFiles : public testing::TestWithParam<BadFile> { };

// The files the viewer shows load as OpenCV decodes them (the input pinned in
// pinned_pictures.hpp, taken from cv::imread); the others load as nothing.
// Silent either way, whatever the decoders think of the damage.
TEST_P(BadFiles, LoadAsOpenCvDecodesThemSilently)
{
    const BadFile& file = GetParam();
    cv::Mat image;
    const std::string printed = stderrOf([&] { image = loadColourImage((corpusDir + "/" + file.name).c_str()); });
    EXPECT_EQ(printed, "");
    if (file.outcome == Outcome::Refused) {
        EXPECT_TRUE(image.empty()) << image.size();
        return;
    }
    ASSERT_FALSE(image.empty());
    const PinnedPicture* pin = pinFor(image);
    EXPECT_TRUE(pin != nullptr && pin->name == file.name)
        << "not OpenCV's picture of the file: " << image.size() << ", sha256 " << pixelDigest(image);
}

INSTANTIATE_TEST_SUITE_P(Corpus, BadFiles, testing::ValuesIn(corpus()),
                         [](const testing::TestParamInfo<BadFile>& info) { return testNameOf(info.param.name); });

// Whether this process has OpenCV's codecs library mapped.
bool codecsLoaded()
{
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find("libopencv_imgcodecs") != std::string::npos;
}

void writePng(const std::string& path, png_uint_32 width, int depth, int colourType, bool interlaced,
              std::vector<png_bytep> rows);

// JPEG, PNG (16-bit and interlaced too), BMP (run-length coded too) and WebP pictures are decoded without
// OpenCV's codecs library; a TIFF needs it, which shows the check can see it.
TEST(LoadColourImage, PhotosLeaveOpenCvsCodecsUnloaded)
{
    const std::string seeds = std::string(FALLOFF_SOURCE_DIR) + "/fuzz/corpus/load/";
    const ScratchDir scratch;
    const std::string interlaced = scratch / "interlaced.png";
    std::vector<unsigned char> row(std::size_t(3) * 40, 90);
    writePng(interlaced, 40, 8, PNG_COLOR_TYPE_RGB, true, std::vector<png_bytep>(30, row.data()));
    ASSERT_FALSE(codecsLoaded());
    for (const std::string& photo :
         {std::string(FALLOFF_SOURCE_DIR) + "/quor.jpg", seeds + "colour.jpg", seeds + "grey.jpg", seeds + "colour.png",
          seeds + "alpha.png", seeds + "grey.png", seeds + "deep.png", seeds + "grey16.png", interlaced,
          seeds + "colour.bmp", seeds + "grey.bmp", seeds + "rle8.bmp", seeds + "rle4.bmp", seeds + "colour.webp",
          seeds + "alpha.webp"}) {
        EXPECT_FALSE(loadColourImage(photo.c_str()).empty()) << photo;
        EXPECT_FALSE(codecsLoaded()) << photo;
    }
    // An XMP packet in the first APP1 segment, as editors write it: nothing
    // to turn the photo by.
    const std::string xmpFirst = scratch / "xmp-first.jpg";
    const std::string quor = readFile(std::string(FALLOFF_SOURCE_DIR) + "/quor.jpg");
    writeFile(xmpFirst, withXmp(Bytes(quor.begin(), quor.end())));
    EXPECT_FALSE(loadColourImage(xmpFirst.c_str()).empty());
    EXPECT_FALSE(codecsLoaded()) << "XMP first";
    EXPECT_FALSE(loadColourImage((seeds + "colour.tiff").c_str()).empty());
    EXPECT_TRUE(codecsLoaded());
}

// What is not a regular file is refused at once: a named pipe nobody writes
// to (opening it must not wait for a writer), a device that never ends, a
// directory.
TEST(LoadColourImage, RefusesWhatIsNotARegularFile)
{
    const ScratchDir scratch;
    const std::string fifo = scratch / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(loadColourImage(fifo.c_str()).empty());
    EXPECT_TRUE(loadColourImage("/dev/zero").empty());
    EXPECT_TRUE(loadColourImage("/tmp").empty());
}

// A PNG of `rows` (one pointer a row, which may repeat), 8-bit colour rows
// in blue, green, red order.
void writePng(const std::string& path, png_uint_32 width, int depth, int colourType, bool interlaced,
              std::vector<png_bytep> rows)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, png_uint_32(rows.size()), depth, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    if (colourType == PNG_COLOR_TYPE_RGB)
        png_set_bgr(png);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// An interlaced PNG (Adam7: seven passes over the rows) loads as the picture
// it holds.
TEST(LoadColourImage, ReadsAnInterlacedPng)
{
    const cv::Mat picture = testPicture(37, 29, 3);
    std::vector<png_bytep> rows;
    rows.reserve(std::size_t(picture.rows));
    for (int y = 0; y < picture.rows; ++y)
        rows.push_back(const_cast<png_bytep>(picture.ptr(y)));
    const ScratchDir scratch;
    writePng(scratch / "file", png_uint_32(picture.cols), 8, PNG_COLOR_TYPE_RGB, true, rows);
    const cv::Mat loaded = loadColourImage((scratch / "file").c_str());
    ASSERT_EQ(loaded.size(), picture.size());
    EXPECT_EQ(cv::norm(loaded, picture, cv::NORM_INF), 0);
}

// OpenCV refuses an image of more than 2^30 pixels (its default limit,
// CV_IO_MAX_IMAGE_PIXELS), and the loader with it: the direct decoder must
// leave such a file to OpenCV rather than decode it. 32769 x 32768 is 2^30 +
// 2^15, each side well inside the limit of 2^20 a side.
TEST(LoadColourImage, RefusesMoreThanTwoToTheThirtyPixels)
{
    // Black, one bit a pixel: some 130 KB for a billion pixels.
    std::vector<png_byte> black((32769 + 7) / 8, 0);
    const ScratchDir scratch;
    writePng(scratch / "file", 32769, 1, PNG_COLOR_TYPE_GRAY, false, std::vector<png_bytep>(32768, black.data()));
    EXPECT_TRUE(loadColourImage((scratch / "file").c_str()).empty());
}

// The seed colour.jpg (80 x 72) with an Exif orientation, through a file.
cv::Mat loadedWithOrientation(unsigned orientation)
{
    const std::string seed = std::string(FALLOFF_SOURCE_DIR) + "/fuzz/corpus/load/colour.jpg";
    std::ifstream in(seed, std::ios::binary);
    const Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes file = withExif(jpeg, orientation % 2 == 0, {{0x010f, 5}, {0x0112, orientation}});
    const ScratchDir scratch;
    writeFile(scratch / "file", file);
    return loadColourImage((scratch / "file").c_str());
}

// A photo is shown the way up its Exif orientation says, as OpenCV turns it:
// 1 as stored, 3 turned half round, 6 a quarter clockwise (its sides swapped).
TEST(LoadColourImage, TurnsAJpegAsItsExifOrientationSays)
{
    const cv::Mat stored = loadedWithOrientation(1);
    ASSERT_EQ(stored.size(), cv::Size(80, 72));
    cv::Mat expected;
    cv::rotate(stored, expected, cv::ROTATE_180);
    const cv::Mat halfRound = loadedWithOrientation(3);
    ASSERT_EQ(halfRound.size(), expected.size());
    EXPECT_EQ(cv::norm(halfRound, expected, cv::NORM_INF), 0);
    cv::rotate(stored, expected, cv::ROTATE_90_CLOCKWISE);
    const cv::Mat quarter = loadedWithOrientation(6);
    ASSERT_EQ(quarter.size(), expected.size());
    EXPECT_EQ(cv::norm(quarter, expected, cv::NORM_INF), 0);
}

// OpenCV decodes some formats from a file only: handed bytes, it writes them
// to a temporary file first. The loader gives it those files' paths instead,
// so they load even where no temporary file can be made.
TEST(LoadColourImage, ReadsFileOnlyFormatsWithoutATemporaryFile)
{
    setenv("OPENCV_TEMP_PATH", "/nonexistent/falloff", 1); // where OpenCV makes its temporary files
    const std::string seeds = std::string(FALLOFF_SOURCE_DIR) + "/fuzz/corpus/load/";
    for (const char* name : {"colour.ras", "float.exr", "float.hdr", "float.pfm"})
        EXPECT_FALSE(loadColourImage((seeds + name).c_str()).empty()) << name;
    unsetenv("OPENCV_TEMP_PATH");
}

class EnvironmentLimit : public testing::TestWithParam<const char*> { };

// A limit set through OpenCV's own variables holds for photographs too: the
// 80 x 72 seeds are refused under a limit of 64 (pixels, or a side). OpenCV
// reads the variables once, at its first decode, so each row runs alone.
TEST_P(EnvironmentLimit, HoldsForPhotographs)
{
    setenv(GetParam(), "64", 1);
    const std::string seeds = std::string(FALLOFF_SOURCE_DIR) + "/fuzz/corpus/load/";
    EXPECT_TRUE(loadColourImage((seeds + "colour.jpg").c_str()).empty());
    EXPECT_TRUE(loadColourImage((seeds + "colour.png").c_str()).empty());
    unsetenv(GetParam());
}

INSTANTIATE_TEST_SUITE_P(OpenCv, EnvironmentLimit,
                         testing::Values("OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT",
                                         "OPENCV_IO_MAX_IMAGE_PIXELS"),
                         [](const testing::TestParamInfo<const char*>& info) { return testNameOf(info.param); });

} // namespace

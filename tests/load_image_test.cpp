// loadColourImage through its path alone, as the viewer calls it: what it
// refuses and what it gives, whichever decoder takes the file.
#include "load_image.hpp"

#include <png.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A scratch file named for this process, removed at the end of the test.
struct ScratchFile {
    std::string path = "/tmp/load_image_test-" + std::to_string(getpid());
    ~ScratchFile() { std::remove(path.c_str()); }
};

// A complete, valid black PNG of width x height pixels, one bit each: some
// 130 KB for a billion pixels.
void writeBlackPng(const std::string& path, png_uint_32 width, png_uint_32 height)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    std::vector<png_byte> row((width + 7) / 8, 0);
    for (png_uint_32 y = 0; y < height; ++y)
        png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// OpenCV refuses an image of more than 2^30 pixels (its default limit,
// CV_IO_MAX_IMAGE_PIXELS), and the loader with it: the direct decoder must
// leave such a file to OpenCV rather than decode it. 32769 x 32768 is 2^30 +
// 2^15, each side well inside the limit of 2^20 a side.
TEST(LoadColourImage, RefusesMoreThanTwoToTheThirtyPixels)
{
    const ScratchFile file;
    writeBlackPng(file.path, 32769, 32768);
    EXPECT_TRUE(loadColourImage(file.path.c_str()).empty());
}

} // namespace

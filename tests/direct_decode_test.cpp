// SPDX-License-Identifier: MIT
// The direct decoders against OpenCV's own: on every kind of JPEG and PNG
// they take, the same bytes as cv::imread(IMREAD_COLOR); every kind they must
// leave to OpenCV (rotated, CMYK, 16-bit, damaged) declined. Each row says
// which it is, so a decoder that declined everything would fail as surely
// as a wrong one.
#include "bad_files.hpp"
#include "direct_decode.hpp"
#include "exif.hpp"
#include "jpeg_encode.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A picture with detail in every block and every channel.
cv::Mat picture(int width, int height)
{
    cv::Mat m(height, width, CV_8UC3);
    cv::RNG rng(width * 131 + height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(std::uint8_t(x * 255 / width), std::uint8_t(y * 255 / height),
                                              std::uint8_t(((x / 3) ^ (y / 2)) * 9 + rng.uniform(0, 40)));
    return m;
}

Bytes cvEncode(const cv::Mat& m, const std::vector<int>& params)
{
    Bytes out;
    cv::imencode(".jpg", m, out, params);
    return out;
}

// libjpeg's own encoder, for what cv::imwrite cannot make: other chroma
// subsamplings and CMYK.
Bytes libjpegEncode(const cv::Mat& bgr, int hSampling, int vSampling, bool cmyk)
{
    return libjpegEncode(bgr, JpegKind {cmyk ? Stored::Cmyk : Stored::YCbCr, hSampling, vSampling, false});
}

// libpng's own encoder, for the colour types and depths cv::imwrite does not
// write: every sample a function of its place, `depth` bits wide.
Bytes pngEncode(int width, int height, int colourType, int depth, bool interlaced, bool transparency)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), depth, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(std::size_t(1) << depth);
    std::vector<png_byte> alphas(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = {png_byte(i * 37), png_byte(255 - i * 11), png_byte(i * i)};
        alphas[i] = png_byte(i * 29);
    }
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    png_color_16 key {};
    key.red = key.green = key.blue = key.gray = 1;
    if (transparency)
        png_set_tRNS(png, info, alphas.data(), int(alphas.size()), &key);
    png_write_info(png, info);
    const int channels = png_get_channels(png, info);
    const int maximum = (1 << depth) - 1;
    std::vector<png_byte> row(std::size_t(width) * channels * 2 + 1);
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass)
        for (int y = 0; y < height; ++y) {
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < channels; ++c) {
                    const int v = (x * 7 + y * 13 + c * 50) % (maximum + 1);
                    const std::size_t bit = (std::size_t(x) * channels + c) * depth;
                    if (depth == 16) {
                        row[bit / 8] = png_byte(v >> 8);
                        row[bit / 8 + 1] = png_byte(v);
                    } else {
                        row[bit / 8] |= png_byte(v << (8 - depth - bit % 8));
                    }
                }
            png_write_row(png, row.data());
        }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// What cv::imread makes of these bytes, through a file as the viewer reads.
cv::Mat imreadBytes(const Bytes& bytes)
{
    const std::string path = "/tmp/direct_decode_test-" + std::to_string(getpid());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
    std::remove(path.c_str());
    return m;
}

Bytes truncated(Bytes b)
{
    b.resize(b.size() / 2);
    return b;
}

Bytes flipped(Bytes b)
{
    for (std::size_t i = b.size() / 2; i < b.size() / 2 + 40; ++i)
        b[i] ^= 0x5a;
    return b;
}

// A PNG without its IEND chunk (the last 12 bytes): cut right after its
// last image data.
Bytes cutBeforeEnd(Bytes png)
{
    png.resize(png.size() - 12);
    return png;
}

struct Case {
    const char* name;
    Bytes file;
    bool taken; // decoded here rather than declined
};

Bytes cvEncodePng(const cv::Mat& m)
{
    Bytes out;
    cv::imencode(".png", m, out);
    return out;
}

std::vector<Case> cases()
{
    const cv::Mat photo = picture(301, 203);
    const Bytes plain = cvEncode(photo, {cv::IMWRITE_JPEG_QUALITY, 92});
    cv::Mat grey;
    cv::extractChannel(photo, grey, 1);
    const Bytes png = cvEncodePng(photo);
    cv::Mat bgra, grey16;
    cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
    grey.convertTo(grey16, CV_16U, 257);
    const unsigned orientation = 0x0112, make = 0x010f;
    const std::string exif("Exif\0\0", 6);
    return {
        {"baseline_420", plain, true},
        {"quality_100", cvEncode(photo, {cv::IMWRITE_JPEG_QUALITY, 100}), true},
        {"progressive", cvEncode(photo, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), true},
        {"optimised_with_restarts", cvEncode(photo, {cv::IMWRITE_JPEG_OPTIMIZE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 3}),
         true},
        {"grey", cvEncode(grey, {}), true},
        {"one_pixel", cvEncode(picture(1, 1), {}), true},
        {"odd_size", cvEncode(picture(17, 9), {}), true},
        {"wide_6000x8", cvEncode(picture(6000, 8), {}), true},
        {"sampling_444", libjpegEncode(photo, 1, 1, false), true},
        {"sampling_422", libjpegEncode(photo, 2, 1, false), true},
        {"sampling_440", libjpegEncode(photo, 1, 2, false), true},
        {"sampling_411", libjpegEncode(photo, 4, 1, false), true},
        {"exif_orientation_1_intel", withExif(plain, true, {{make, 7}, {orientation, 1}}), true},
        {"exif_orientation_1_motorola", withExif(plain, false, {{orientation, 1}}), true},
        {"exif_without_orientation", withExif(plain, true, {{make, 7}}), true},
        {"exif_orientation_3", withExif(plain, true, {{orientation, 3}}), false},
        {"exif_orientation_6", withExif(plain, false, {{make, 1}, {orientation, 6}}), false},
        {"exif_orientation_8", withExif(plain, true, {{orientation, 8}}), false},
        {"exif_orientation_twice", withExif(plain, true, {{orientation, 1}, {orientation, 6}}), false},
        {"exif_directory_cut_short", withExif(plain, true, {{make, 1}, {orientation, 1}}, 10), false},
        // With no entries the TIFF data is 14 bytes: the header, the count and
        // the next directory's offset. A count at 13 would end past it.
        {"exif_directory_far_beyond_segment", withExif(plain, true, {}, 0, exif, 0xfffffff0u), false},
        {"exif_directory_at_segment_end", withExif(plain, true, {}, 0, exif, 14), false},
        {"exif_directory_in_last_byte", withExif(plain, false, {}, 0, exif, 13), false},
        {"exif_directory_in_last_two_bytes", withExif(plain, true, {}, 0, exif, 12), true},
        // OpenCV finds no TIFF mark there, so no orientation at all.
        {"app1_not_exif", withExif(plain, true, {{orientation, 1}}, 0, "http://ns.adobe.com/xap/1.0/"), true},
        {"app1_not_exif_turned", withExif(plain, true, {{orientation, 6}}, 0, "http://ns.adobe.com/xap/1.0/"), true},
        {"cmyk", libjpegEncode(photo, 1, 1, true), false},
        {"truncated", truncated(plain), false},
        {"corrupted", flipped(plain), false},
        {"three_bytes", Bytes {0xff, 0xd8, 0xff}, false},
        {"empty", Bytes {}, false},
        // PNG
        {"png_rgb", png, true},
        {"png_grey", cvEncodePng(grey), true},
        {"png_rgba", cvEncodePng(bgra), true},
        {"png_rgb_interlaced", pngEncode(37, 29, PNG_COLOR_TYPE_RGB, 8, true, false), true},
        {"png_rgb_colour_key", pngEncode(37, 29, PNG_COLOR_TYPE_RGB, 8, false, true), true},
        {"png_grey_alpha", pngEncode(37, 29, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false), true},
        {"png_grey_1_bit", pngEncode(37, 29, PNG_COLOR_TYPE_GRAY, 1, false, false), true},
        {"png_grey_2_bit_interlaced", pngEncode(37, 29, PNG_COLOR_TYPE_GRAY, 2, true, false), true},
        {"png_grey_4_bit_key", pngEncode(37, 29, PNG_COLOR_TYPE_GRAY, 4, false, true), true},
        {"png_palette_8_bit", pngEncode(37, 29, PNG_COLOR_TYPE_PALETTE, 8, false, false), true},
        {"png_palette_4_bit_transparent", pngEncode(37, 29, PNG_COLOR_TYPE_PALETTE, 4, false, true), true},
        {"png_palette_1_bit_interlaced", pngEncode(37, 29, PNG_COLOR_TYPE_PALETTE, 1, true, false), true},
        {"png_rgb_16_bit", pngEncode(37, 29, PNG_COLOR_TYPE_RGB, 16, false, false), false},
        {"png_grey_16_bit", cvEncodePng(grey16), false},
        {"png_truncated", truncated(png), false},
        {"png_corrupted", flipped(png), false},
        {"png_signature_only", Bytes(png.begin(), png.begin() + 8), false},
        // Every row there, and only the end chunk missing: libpng's end read
        // fails, and so does OpenCV's.
        {"png_cut_after_image_data", cutBeforeEnd(png), false},
        {"png_cut_inside_end_chunk", Bytes(png.begin(), png.end() - 6), false},
    };
}

TEST(DirectDecode, SameBytesAsOpenCvOrDeclined)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const bool isPng = std::string(c.name).rfind("png", 0) == 0;
        const cv::Mat mine = isPng ? decodePng(c.file.data(), c.file.size()) : decodeJpeg(c.file.data(), c.file.size());
        EXPECT_EQ(!mine.empty(), c.taken);
        // Each decoder declines the other's files.
        EXPECT_TRUE(
            (isPng ? decodeJpeg(c.file.data(), c.file.size()) : decodePng(c.file.data(), c.file.size())).empty());
        if (mine.empty())
            continue;
        const cv::Mat opencv = imreadBytes(c.file);
        ASSERT_EQ(opencv.type(), CV_8UC3);
        ASSERT_EQ(mine.type(), CV_8UC3);
        ASSERT_EQ(mine.size(), opencv.size());
        EXPECT_EQ(cv::norm(mine, opencv, cv::NORM_INF), 0.0);
    }
}

// The rotations OpenCV applies are what makes declining them necessary: a
// portrait photo stored sideways comes back upright, its sides swapped.
TEST(DirectDecode, OpenCvRotatesWhatJpegDeclines)
{
    const Bytes plain = cvEncode(picture(40, 24), {});
    const cv::Mat rotated = imreadBytes(withExif(plain, true, {{0x0112, 6}}));
    EXPECT_EQ(rotated.size(), cv::Size(24, 40));
}

// Photo-sized, with real detail: the 24-megapixel case the viewer is timed on.
TEST(DirectDecode, LargePhotoSameBytes)
{
    const cv::Mat photo = picture(6000, 4000);
    const Bytes jpeg = cvEncode(photo, {cv::IMWRITE_JPEG_QUALITY, 92});
    const cv::Mat mine = decodeJpeg(jpeg.data(), jpeg.size());
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(cv::norm(mine, imreadBytes(jpeg), cv::NORM_INF), 0.0);
    const Bytes png = cvEncodePng(photo);
    const cv::Mat minePng = decodePng(png.data(), png.size());
    ASSERT_FALSE(minePng.empty());
    EXPECT_EQ(cv::norm(minePng, photo, cv::NORM_INF), 0.0);
}

struct LimitCase {
    const char* name;
    std::uint64_t width, height;
    bool within;
};

// OpenCV's default limits, worked out from its constants: 2^20 a side and
// 2^30 pixels in all, each bound itself allowed.
TEST(DirectDecode, OpenCvsSizeLimits)
{
    const LimitCase cases[] = {
        {"one_pixel", 1, 1, true},
        {"exactly_2^30_square", 32768, 32768, true},
        {"one_row_past_2^30", 32768, 32769, false},
        {"one_column_past_2^30", 32769, 32768, false},
        {"widest_at_2^30", 1 << 20, 1 << 10, true},
        {"widest_past_2^30", 1 << 20, (1 << 10) + 1, false},
        {"tallest_at_2^30", 1 << 10, 1 << 20, true},
        {"wider_than_2^20", (1 << 20) + 1, 1, false},
        {"taller_than_2^20", 1, (1 << 20) + 1, false},
        {"no_width", 0, 5, false},
        {"no_height", 5, 0, false},
        // 2^32 x 2^32 overflows 64 bits to 0 when multiplied.
        {"product_wraps", std::uint64_t(1) << 32, std::uint64_t(1) << 32, false},
    };
    for (const LimitCase& c : cases)
        EXPECT_EQ(withinOpenCvLimits(c.width, c.height), c.within) << c.name;
    // Any limit set through the environment leaves every file to OpenCV.
    setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "1073741824", 1);
    EXPECT_FALSE(withinOpenCvLimits(1, 1));
    unsetenv("OPENCV_IO_MAX_IMAGE_PIXELS");
}

// Every JPEG and PNG of the bad-file corpus is damaged (libjpeg or libpng
// warns about it or fails on it) or sized past OpenCV's limits: each is left
// to OpenCV, whichever decoder it reaches.
TEST(DirectDecode, DeclinesEveryDamagedCorpusFile)
{
    int seen = 0;
    for (const BadFile& file : corpus()) {
        const std::string name = file.name;
        const bool jpeg = name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0;
        const bool png = name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
        if (!jpeg && !png)
            continue;
        std::ifstream in(corpusDir + "/" + name, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(decodeJpeg(bytes.data(), bytes.size()).empty()) << name;
        EXPECT_TRUE(decodePng(bytes.data(), bytes.size()).empty()) << name;
        ++seen;
    }
    EXPECT_GE(seen, 20);
}

} // namespace

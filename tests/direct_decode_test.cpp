// SPDX-License-Identifier: MIT
// The direct decoders against OpenCV's own: on every kind of file they take,
// the same bytes as cv::imread(IMREAD_COLOR); every kind they must leave to
// OpenCV (rotated, CMYK, animated) declined; damaged ones decoded, or
// failed, as OpenCV does. Each row says which it is, so a decoder that
// declined everything would fail as surely as a wrong one.
#include "bad_files.hpp"
#include "direct_decode.hpp"
#include "exif.hpp"
#include "files.hpp"
#include "jpeg_encode.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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
    const ScratchDir scratch;
    writeFile(scratch / "file", bytes);
    return cv::imread(scratch / "file", cv::IMREAD_COLOR);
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

Bytes cvEncodeAs(const char* extension, const cv::Mat& m, const std::vector<int>& params = {})
{
    Bytes out;
    cv::imencode(extension, m, out, params);
    return out;
}

Bytes cvEncodePng(const cv::Mat& m)
{
    return cvEncodeAs(".png", m);
}

// The rotations OpenCV applies are what makes declining them necessary: a
// portrait photo stored sideways comes back upright, its sides swapped.
TEST(DirectDecode, OpenCvRotatesWhatJpegDeclines)
{
    const Bytes plain = cvEncode(picture(40, 24), {});
    const cv::Mat rotated = imreadBytes(withExif(plain, true, {{0x0112, 6}}));
    EXPECT_EQ(rotated.size(), cv::Size(24, 40));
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

// What a row decoder makes of the file holding `bytes`: its header's verdict,
// and when it takes the file, the image its bands put together (each band a
// matrix of its own, as the viewer's are), empty when decoding fails.
struct RowsResult {
    HeaderRead header;
    cv::Mat image;
};

template <typename Make> RowsResult rowsOf(const Bytes& bytes, Make make)
{
    int fd = -1;
    {
        const ScratchDir scratch;
        writeFile(scratch / "file", bytes);
        fd = open((scratch / "file").c_str(), O_RDONLY | O_CLOEXEC);
    }
    RowsResult result {HeaderRead::Failed, cv::Mat()};
    {
        const auto rows = make(fd);
        result.header = rows->header();
        if (result.header == HeaderRead::Ready) {
            cv::Mat image(rows->size(), CV_8UC3, cv::Scalar::all(7));
            const RowSink sink {
                [&](int, int count) { return cv::Mat(count, image.cols, CV_8UC3, cv::Scalar::all(3)); },
                [&](cv::Mat& band, int first) { band.copyTo(image.rowRange(first, first + band.rows)); }};
            if (rows->decode(sink))
                result.image = image;
        }
    }
    close(fd);
    return result;
}

struct RowsCase {
    const char* name;
    Bytes file;
    HeaderRead header;
    bool decodes; // when taken: decoded whole, rather than failing midway
};

// The row decoder's verdict on each file, and OpenCV's bytes for every file
// it decodes; a file it takes and then fails on (or fails at its header),
// OpenCV fails on too.
template <typename Make> void expectRowsAsOpenCv(const std::vector<RowsCase>& table, Make make)
{
    for (const RowsCase& c : table) {
        SCOPED_TRACE(c.name);
        const RowsResult mine = rowsOf(c.file, make);
        ASSERT_EQ(int(mine.header), int(c.header));
        if (c.header == HeaderRead::Declined)
            continue;
        const cv::Mat opencv = imreadBytes(c.file);
        if (c.header == HeaderRead::Failed) {
            EXPECT_TRUE(opencv.empty());
            continue;
        }
        EXPECT_EQ(!mine.image.empty(), c.decodes);
        if (mine.image.empty()) {
            EXPECT_TRUE(opencv.empty());
            continue;
        }
        ASSERT_EQ(opencv.type(), CV_8UC3);
        ASSERT_EQ(mine.image.size(), opencv.size());
        EXPECT_EQ(cv::norm(mine.image, opencv, cv::NORM_INF), 0.0);
    }
}

// Every sampling, progressive and restart intervals, grey, sizes of one
// pixel to a photo's, EXIF orientations that leave the picture as stored and
// those that turn it (declined, for OpenCV to turn), CMYK, damaged ones.
TEST(RowDecoders, JpegInBandsAsOpenCv)
{
    const cv::Mat photo = picture(301, 203);
    const Bytes plain = cvEncode(photo, {cv::IMWRITE_JPEG_QUALITY, 92});
    cv::Mat grey;
    cv::extractChannel(photo, grey, 1);
    const unsigned orientation = 0x0112, make = 0x010f;
    const std::string exif("Exif\0\0", 6);
    const std::vector<RowsCase> table = {
        {"baseline_420", plain, HeaderRead::Ready, true},
        {"quality_100", cvEncode(photo, {cv::IMWRITE_JPEG_QUALITY, 100}), HeaderRead::Ready, true},
        {"progressive", cvEncode(photo, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), HeaderRead::Ready, true},
        {"optimised_with_restarts", cvEncode(photo, {cv::IMWRITE_JPEG_OPTIMIZE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 3}),
         HeaderRead::Ready, true},
        {"grey", cvEncode(grey, {}), HeaderRead::Ready, true},
        {"one_pixel", cvEncode(picture(1, 1), {}), HeaderRead::Ready, true},
        {"odd_size", cvEncode(picture(17, 9), {}), HeaderRead::Ready, true},
        {"wide_6000x8", cvEncode(picture(6000, 8), {}), HeaderRead::Ready, true},
        {"sampling_444", libjpegEncode(photo, 1, 1, false), HeaderRead::Ready, true},
        {"sampling_422", libjpegEncode(photo, 2, 1, false), HeaderRead::Ready, true},
        {"sampling_440", libjpegEncode(photo, 1, 2, false), HeaderRead::Ready, true},
        {"sampling_411", libjpegEncode(photo, 4, 1, false), HeaderRead::Ready, true},
        {"exif_orientation_1_intel", withExif(plain, true, {{make, 7}, {orientation, 1}}), HeaderRead::Ready, true},
        {"exif_orientation_1_motorola", withExif(plain, false, {{orientation, 1}}), HeaderRead::Ready, true},
        {"exif_without_orientation", withExif(plain, true, {{make, 7}}), HeaderRead::Ready, true},
        {"exif_orientation_3", withExif(plain, true, {{orientation, 3}}), HeaderRead::Declined, false},
        {"exif_orientation_6", withExif(plain, false, {{make, 1}, {orientation, 6}}), HeaderRead::Declined, false},
        {"exif_orientation_8", withExif(plain, true, {{orientation, 8}}), HeaderRead::Declined, false},
        {"exif_orientation_twice", withExif(plain, true, {{orientation, 1}, {orientation, 6}}), HeaderRead::Declined,
         false},
        {"exif_directory_cut_short", withExif(plain, true, {{make, 1}, {orientation, 1}}, 10), HeaderRead::Declined,
         false},
        // With no entries the TIFF data is 14 bytes: the header, the count and
        // the next directory's offset. A count at 13 would end past it.
        {"exif_directory_far_beyond_segment", withExif(plain, true, {}, 0, exif, 0xfffffff0u), HeaderRead::Declined,
         false},
        {"exif_directory_at_segment_end", withExif(plain, true, {}, 0, exif, 14), HeaderRead::Declined, false},
        {"exif_directory_in_last_byte", withExif(plain, false, {}, 0, exif, 13), HeaderRead::Declined, false},
        {"exif_directory_in_last_two_bytes", withExif(plain, true, {}, 0, exif, 12), HeaderRead::Ready, true},
        // OpenCV finds no TIFF mark there, so no orientation at all.
        {"app1_not_exif", withExif(plain, true, {{orientation, 1}}, 0, "http://ns.adobe.com/xap/1.0/"),
         HeaderRead::Ready, true},
        {"app1_not_exif_turned", withExif(plain, true, {{orientation, 6}}, 0, "http://ns.adobe.com/xap/1.0/"),
         HeaderRead::Ready, true},
        {"cmyk", libjpegEncode(photo, 1, 1, true), HeaderRead::Declined, false},
        // Decoded through libjpeg's warnings, as OpenCV decodes them: the
        // rest of a file cut short grey, corrupt data resynchronised.
        {"truncated", truncated(plain), HeaderRead::Ready, true},
        {"corrupted", flipped(plain), HeaderRead::Ready, true},
        // No frame before the file's end; nothing at all.
        {"three_bytes", Bytes {0xff, 0xd8, 0xff}, HeaderRead::Failed, false},
        {"empty", Bytes {}, HeaderRead::Failed, false},
        // Photo-sized, with real detail: the 24-megapixel case the viewer is
        // timed on.
        {"photo_6000x4000", cvEncode(picture(6000, 4000), {cv::IMWRITE_JPEG_QUALITY, 92}), HeaderRead::Ready, true},
    };
    expectRowsAsOpenCv(table, [](int fd) { return std::make_unique<JpegRows>(fd); });
}

// What cv::imwrite writes (colour, grey, with alpha, 16-bit, a photo's
// size), damaged ones of it; every colour type at every depth it has,
// interlaced or not, with and without a transparent colour, and damaged
// ones of the 16-bit and interlaced kinds.
TEST(RowDecoders, PngInBandsAsOpenCv)
{
    const cv::Mat photo = picture(301, 203);
    cv::Mat grey, bgra, grey16;
    cv::extractChannel(photo, grey, 1);
    cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
    grey.convertTo(grey16, CV_16U, 257);
    const Bytes png = cvEncodePng(photo);
    std::vector<RowsCase> table = {
        {"opencv_rgb", png, HeaderRead::Ready, true},
        {"opencv_grey", cvEncodePng(grey), HeaderRead::Ready, true},
        {"opencv_rgba", cvEncodePng(bgra), HeaderRead::Ready, true},
        {"opencv_grey_16", cvEncodePng(grey16), HeaderRead::Ready, true},
        {"opencv_photo_6000x4000", cvEncodePng(picture(6000, 4000)), HeaderRead::Ready, true},
        {"opencv_rgb_truncated", truncated(png), HeaderRead::Ready, false},
        {"opencv_rgb_corrupted", flipped(png), HeaderRead::Ready, false},
        // Every row there, and only the end chunk missing: libpng's end read
        // fails, and so does OpenCV's.
        {"opencv_rgb_cut_after_image_data", cutBeforeEnd(png), HeaderRead::Ready, false},
        {"opencv_rgb_cut_inside_end_chunk", Bytes(png.begin(), png.end() - 6), HeaderRead::Ready, false},
    };
    struct Kind {
        const char* name;
        int colourType;
        int depth;
    };
    const Kind kinds[] = {
        {"grey_1", PNG_COLOR_TYPE_GRAY, 1},
        {"grey_4", PNG_COLOR_TYPE_GRAY, 4},
        {"grey_8", PNG_COLOR_TYPE_GRAY, 8},
        {"grey_16", PNG_COLOR_TYPE_GRAY, 16},
        {"grey_alpha_8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey_alpha_16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"palette_2", PNG_COLOR_TYPE_PALETTE, 2},
        {"palette_8", PNG_COLOR_TYPE_PALETTE, 8},
        {"rgb_8", PNG_COLOR_TYPE_RGB, 8},
        {"rgb_16", PNG_COLOR_TYPE_RGB, 16},
        {"rgba_8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"rgba_16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
    };
    static std::vector<std::string> names; // the table's names outlive it
    names.clear();
    names.reserve(256);
    for (const Kind& k : kinds)
        for (const bool interlaced : {false, true})
            for (const bool key : {false, true}) {
                if (key && (k.colourType & PNG_COLOR_MASK_ALPHA) != 0)
                    continue; // no tRNS with an alpha channel
                const std::string name = std::string(k.name) + (interlaced ? "_interlaced" : "") + (key ? "_trns" : "");
                const Bytes file = pngEncode(53, 41, k.colourType, k.depth, interlaced, key);
                names.push_back(name);
                table.push_back({names.back().c_str(), file, HeaderRead::Ready, true});
                if (k.depth == 16 || interlaced) {
                    names.push_back(name + "_truncated");
                    table.push_back({names.back().c_str(), truncated(file), HeaderRead::Ready, false});
                    names.push_back(name + "_corrupted");
                    table.push_back({names.back().c_str(), flipped(file), HeaderRead::Ready, false});
                    names.push_back(name + "_cut_after_image_data");
                    table.push_back({names.back().c_str(), cutBeforeEnd(file), HeaderRead::Ready, false});
                }
            }
    table.push_back(
        {"signature_only", Bytes(table[0].file.begin(), table[0].file.begin() + 8), HeaderRead::Failed, false});
    expectRowsAsOpenCv(table, [](int fd) { return std::make_unique<PngRows>(fd); });
}

// A Windows bitmap made by hand: the file header, an info header of
// `infoSize` bytes (12: the old core header) saying `used` colours, then
// `colours` palette entries and the `masks`, then the rows (a negative
// height: from the top), each padded to 4 bytes, of bytes that are a
// function of their place.
Bytes bmpFile(int width, int height, int bits, std::uint32_t compression = 0, int infoSize = 40, int colours = -1,
              const std::vector<std::uint32_t>& masks = {}, int used = 0)
{
    if (colours < 0)
        colours = bits <= 8 ? 1 << bits : 0;
    Bytes out;
    auto put16 = [&](unsigned v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xffff);
        put16(v >> 16);
    };
    const int entry = infoSize == 12 ? 3 : 4;
    const std::uint32_t offset = std::uint32_t(14 + infoSize + colours * entry + int(masks.size()) * 4);
    const std::size_t pitch = ((std::size_t(width) * std::size_t(bits) + 7) / 8 + 3) & ~std::size_t(3);
    const int rows = height < 0 ? -height : height;
    out.insert(out.end(), {'B', 'M'});
    put32(std::uint32_t(offset + pitch * std::size_t(rows)));
    put32(0);
    put32(offset);
    put32(std::uint32_t(infoSize));
    if (infoSize == 12) {
        put16(unsigned(width));
        put16(unsigned(height));
        put16(1);
        put16(unsigned(bits));
    } else {
        put32(std::uint32_t(width));
        put32(std::uint32_t(height));
        put16(1);
        put16(unsigned(bits));
        put32(compression);
        put32(0);
        put32(2835);
        put32(2835);
        put32(std::uint32_t(used));
        put32(0);
        out.resize(out.size() + std::size_t(infoSize - 40));
    }
    for (int i = 0; i < colours; ++i) {
        out.insert(out.end(), {std::uint8_t(i * 37), std::uint8_t(255 - i * 11), std::uint8_t(i * i)});
        if (entry == 4)
            out.push_back(std::uint8_t(i));
    }
    for (const std::uint32_t m : masks)
        put32(m);
    for (int y = 0; y < rows; ++y)
        for (std::size_t k = 0; k < pitch; ++k)
            out.push_back(std::uint8_t(k * 29 + std::size_t(y) * 13 + (k * y) / 7));
    return out;
}

// Every kind of row taken, from the bottom and from the top, at widths that
// pad their rows, over more than one band; the kinds left to OpenCV; damaged
// ones, refused before a row is read.
TEST(RowDecoders, BmpInBandsAsOpenCv)
{
    cv::Mat grey;
    cv::extractChannel(picture(53, 37), grey, 1);
    const Bytes cv24 = cvEncodeAs(".bmp", picture(53, 37));
    const Bytes b24 = bmpFile(53, 37, 24);
    Bytes offsetBeyond = b24;
    offsetBeyond[10] = 0xff;
    offsetBeyond[11] = 0xff;
    Bytes usedTooMany = bmpFile(21, 19, 8, 0, 40, 256, {}, 257);
    cv::Mat bgra;
    cv::cvtColor(picture(53, 37), bgra, cv::COLOR_BGR2BGRA);
    // 32-bit bit fields with a V5 header, its red, green and blue masks in
    // the header.
    const auto v5Masks = [](std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
        Bytes b = bmpFile(53, 37, 32, 3, 124);
        for (int i = 0; i < 4; ++i) {
            b[54 + std::size_t(i)] = std::uint8_t(red >> (8 * i));
            b[58 + std::size_t(i)] = std::uint8_t(green >> (8 * i));
            b[62 + std::size_t(i)] = std::uint8_t(blue >> (8 * i));
        }
        return b;
    };
    const std::vector<RowsCase> table = {
        {"opencv_24", cv24, HeaderRead::Ready, true},
        {"opencv_grey_palette", cvEncodeAs(".bmp", grey), HeaderRead::Ready, true},
        {"bgr_24", b24, HeaderRead::Ready, true},
        {"bgr_24_from_top", bmpFile(53, -37, 24), HeaderRead::Ready, true},
        {"bgr_24_one_pixel", bmpFile(1, 1, 24), HeaderRead::Ready, true},
        {"bgrx_32", bmpFile(51, 35, 32), HeaderRead::Ready, true},
        {"bgrx_32_from_top", bmpFile(51, -35, 32), HeaderRead::Ready, true},
        {"palette_8", bmpFile(53, 37, 8), HeaderRead::Ready, true},
        {"palette_8_from_top", bmpFile(53, -37, 8), HeaderRead::Ready, true},
        {"palette_8_of_20_colours", bmpFile(53, 37, 8, 0, 40, 20, {}, 20), HeaderRead::Ready, true},
        {"palette_4", bmpFile(53, 37, 4), HeaderRead::Ready, true},
        {"palette_4_odd_width", bmpFile(7, 37, 4), HeaderRead::Ready, true},
        {"palette_4_of_3_colours", bmpFile(30, 20, 4, 0, 40, 3, {}, 3), HeaderRead::Ready, true},
        {"palette_1", bmpFile(53, 37, 1), HeaderRead::Ready, true},
        {"palette_1_from_top", bmpFile(13, -37, 1), HeaderRead::Ready, true},
        {"core_header_palette_8", bmpFile(53, 37, 8, 0, 12), HeaderRead::Ready, true},
        {"core_header_palette_1", bmpFile(19, 37, 1, 0, 12), HeaderRead::Ready, true},
        {"core_header_bgr_24", bmpFile(53, 37, 24, 0, 12), HeaderRead::Ready, true},
        {"v4_header_bgr_24", bmpFile(53, 37, 24, 0, 108), HeaderRead::Ready, true},
        {"v5_header_palette_8", bmpFile(53, 37, 8, 0, 124), HeaderRead::Ready, true},
        {"bitfields_555", bmpFile(53, 37, 16, 3, 40, 0, {0x7c00, 0x3e0, 0x1f}), HeaderRead::Ready, true},
        {"bitfields_565_from_top", bmpFile(53, -37, 16, 3, 40, 0, {0xf800, 0x7e0, 0x1f}), HeaderRead::Ready, true},
        {"bitfields_other_16", bmpFile(53, 37, 16, 3, 40, 0, {0xf00, 0xf0, 0xf}), HeaderRead::Declined, false},
        {"bitfields_32_masks_after_header", bmpFile(53, 37, 32, 3, 40, 0, {0xff0000, 0xff00, 0xff}), HeaderRead::Ready,
         true},
        {"opencv_bgra_v5_header", cvEncodeAs(".bmp", bgra), HeaderRead::Ready, true},
        {"bitfields_32_v5_bgrx_masks", v5Masks(0xff0000, 0xff00, 0xff), HeaderRead::Ready, true},
        {"bitfields_32_v5_no_green_mask", v5Masks(0xff0000, 0, 0xff), HeaderRead::Ready, true},
        {"bitfields_32_v5_rgbx_masks", v5Masks(0xff, 0xff00, 0xff0000), HeaderRead::Declined, false},
        {"bitfields_32_v5_ten_bit_masks", v5Masks(0x3ff00000, 0xffc00, 0x3ff), HeaderRead::Declined, false},
        {"rgb_16", bmpFile(53, 37, 16), HeaderRead::Ready, true},
        {"rgb_16_from_top", bmpFile(53, -37, 16), HeaderRead::Ready, true},
        {"core_header_16", bmpFile(53, 37, 16, 0, 12), HeaderRead::Declined, false},
        {"rle_8", bmpFile(53, 37, 8, 1), HeaderRead::Ready, false},
        {"rle_4", bmpFile(53, 37, 4, 2), HeaderRead::Ready, false},
        {"palette_2", bmpFile(53, 37, 2), HeaderRead::Declined, false},
        {"more_than_256_colours", usedTooMany, HeaderRead::Declined, false},
        {"no_width", bmpFile(0, 37, 24), HeaderRead::Declined, false},
        {"info_header_of_20", bmpFile(53, 37, 24, 0, 20), HeaderRead::Declined, false},
        {"truncated", truncated(b24), HeaderRead::Declined, false},
        {"last_row_padding_cut", Bytes(b24.begin(), b24.end() - 1), HeaderRead::Declined, false},
        {"offset_beyond_file", offsetBeyond, HeaderRead::Declined, false},
        {"signature_only", Bytes {'B', 'M'}, HeaderRead::Declined, false},
    };
    expectRowsAsOpenCv(table, bmpRows);
}

// `more` after the bytes of `out`.
void append(Bytes& out, const Bytes& more)
{
    const std::size_t at = out.size();
    out.resize(at + more.size());
    if (!more.empty())
        std::memcpy(out.data() + at, more.data(), more.size());
}

// A run-length coded bitmap (RLE8 for 8 bits, RLE4 for 4) of the given
// codes, its header and palette as bmpFile makes them.
Bytes rleBmp(int width, int height, int bits, const Bytes& codes, int colours = -1, int used = 0)
{
    Bytes out = bmpFile(0, 0, bits, bits == 8 ? 1 : 2, 40, colours, {}, used);
    for (int i = 0; i < 4; ++i) {
        out[18 + std::size_t(i)] = std::uint8_t(std::uint32_t(width) >> (8 * i));
        out[22 + std::size_t(i)] = std::uint8_t(std::uint32_t(height) >> (8 * i));
    }
    append(out, codes);
    for (int i = 0; i < 4; ++i)
        out[2 + std::size_t(i)] = std::uint8_t(out.size() >> (8 * i));
    return out;
}

// An encoder's codes for `index(x, y)` (y counted as stored): each row as
// runs of one index (RLE4: of one nibble twice) and stretches of others in
// absolute mode, then an end of row; an end of bitmap after the last.
template <typename Index> Bytes rleCodes(int width, int height, int bits, Index index)
{
    Bytes out;
    for (int y = 0; y < height; ++y) {
        int x = 0;
        while (x < width) {
            int run = 1;
            while (x + run < width && run < 255 && index(x + run, y) == index(x, y))
                ++run;
            if (run >= 3 || width - x < 3) {
                run = std::min(run, width - x);
                const int v = index(x, y);
                out.insert(out.end(), {std::uint8_t(run), std::uint8_t(bits == 8 ? v : v << 4 | v)});
                x += run;
                continue;
            }
            int n = 3; // a stretch until the next run of three
            while (x + n < width && n < 255
                   && !(x + n + 2 < width && index(x + n, y) == index(x + n + 1, y)
                        && index(x + n, y) == index(x + n + 2, y)))
                ++n;
            out.insert(out.end(), {0, std::uint8_t(n)});
            Bytes data;
            for (int i = 0; i < n; ++i) {
                const int v = index(x + i, y);
                if (bits == 8)
                    data.push_back(std::uint8_t(v));
                else if (i % 2 == 0)
                    data.push_back(std::uint8_t(v << 4));
                else
                    data.back() = std::uint8_t(data.back() | v);
            }
            if (data.size() % 2 != 0)
                data.push_back(0);
            append(out, data);
            x += n;
        }
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {0, 1});
    return out;
}

// Run-length coded bitmaps: encoders' files over several bands, from the
// bottom and from the top; by hand, each escape code where the decoder
// might go its own way (a run or a stretch that ends its row, with or
// without an end of row after it, a move within a row, across rows and
// bands and past the image, an end of bitmap early, no end at all, an end
// of row at a row's start, odd stretches); and damaged ones: a run or a
// stretch past its row, files cut in a code, in a stretch, after the last
// code, the codes' offset past the file's end.
TEST(RowDecoders, RleBmpInBandsAsOpenCv)
{
    const auto index8 = [](int x, int y) { return x < 25 ? (x / 6 * 7 + y * 3) % 256 : (x * x + y * 7) % 251; };
    const auto index4 = [](int x, int y) { return x < 25 ? (x / 6 * 5 + y) % 16 : (x * x + y * 7) % 13; };
    const Bytes rle8 = rleBmp(53, 37, 8, rleCodes(53, 37, 8, index8));
    const Bytes rle4 = rleBmp(53, 37, 4, rleCodes(53, 37, 4, index4));
    // RLE8 codes of `rows` rows of 6 pixels: each row a run of entry y + 1
    // (which ends its row), `after` it, then `tail`.
    const auto rows8 = [](int rows, const Bytes& tail = {0, 1}, const Bytes& after = {}) {
        Bytes c;
        for (int y = 0; y < rows; ++y) {
            c.insert(c.end(), {6, std::uint8_t(y + 1)});
            append(c, after);
        }
        append(c, tail);
        return c;
    };
    const auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            append(out, p);
        return out;
    };
    Bytes offsetBeyond = rle8;
    offsetBeyond[12] = 0x10;
    const std::vector<RowsCase> table = {
        {"rle8_encoded", rle8, HeaderRead::Ready, true},
        {"rle8_encoded_from_top", rleBmp(53, -37, 8, rleCodes(53, 37, 8, index8)), HeaderRead::Ready, true},
        {"rle8_encoded_32_rows", rleBmp(41, 32, 8, rleCodes(41, 32, 8, index8)), HeaderRead::Ready, true},
        {"rle8_of_20_colours_past_them", rleBmp(53, 37, 8, rleCodes(53, 37, 8, index8), 20, 20), HeaderRead::Ready,
         true},
        {"rle4_encoded", rle4, HeaderRead::Ready, true},
        {"rle4_encoded_from_top", rleBmp(53, -37, 4, rleCodes(53, 37, 4, index4)), HeaderRead::Ready, true},
        {"rle4_encoded_odd_width", rleBmp(7, 33, 4, rleCodes(7, 33, 4, index4)), HeaderRead::Ready, true},
        {"rle8_runs_end_their_rows", rleBmp(6, 40, 8, rows8(40)), HeaderRead::Ready, true},
        {"rle8_runs_end_their_rows_no_end", rleBmp(6, 40, 8, rows8(40, {})), HeaderRead::Ready, true},
        {"rle8_runs_end_their_rows_then_end_of_row", rleBmp(6, 40, 8, rows8(40, {}, {0, 0})), HeaderRead::Ready, true},
        {"rle8_run_ends_row_then_end_of_row", rleBmp(6, 3, 8, {6, 1, 0, 0, 6, 2, 0, 0, 6, 3, 0, 0, 0, 1}),
         HeaderRead::Ready, true},
        {"rle8_end_of_row_twice", rleBmp(6, 4, 8, {3, 1, 0, 0, 0, 0, 6, 3, 0, 1}), HeaderRead::Ready, true},
        {"rle8_stretch_ends_row_then_end_of_row", rleBmp(4, 3, 8, {0, 4, 1, 2, 3, 4, 0, 0, 0, 4, 5, 6, 7, 8, 0, 1}),
         HeaderRead::Ready, true},
        {"rle8_stretch_ends_row_then_run", rleBmp(4, 3, 8, {0, 4, 1, 2, 3, 4, 2, 9, 0, 1}), HeaderRead::Ready, false},
        {"rle8_stretch_ends_row_then_move", rleBmp(4, 3, 8, {0, 4, 1, 2, 3, 4, 0, 2, 1, 0, 3, 9, 0, 1}),
         HeaderRead::Ready, true},
        {"rle8_odd_stretches", rleBmp(9, 2, 8, {0, 3, 1, 2, 3, 0, 0, 5, 4, 5, 6, 7, 8, 0, 1, 7, 0, 1}),
         HeaderRead::Ready, true},
        {"rle8_move_within_row", rleBmp(10, 3, 8, {2, 5, 0, 2, 3, 0, 2, 6, 0, 0, 10, 7, 0, 1}), HeaderRead::Ready,
         true},
        {"rle8_move_up_and_right", rleBmp(10, 5, 8, {2, 5, 0, 2, 3, 2, 2, 6, 0, 1}), HeaderRead::Ready, true},
        {"rle8_move_past_row_end", rleBmp(10, 5, 8, {8, 5, 0, 2, 7, 1, 2, 6, 0, 1}), HeaderRead::Ready, true},
        {"rle8_move_across_bands", rleBmp(20, 60, 8, cat({rows8(0, {3, 4}), {0, 2, 5, 40, 4, 9, 0, 1}})),
         HeaderRead::Ready, true},
        {"rle8_move_past_image", rleBmp(10, 5, 8, {2, 5, 0, 2, 0, 9}), HeaderRead::Ready, true},
        {"rle8_end_of_bitmap_early", rleBmp(20, 50, 8, {7, 5, 0, 0, 3, 4, 0, 1}), HeaderRead::Ready, true},
        {"rle8_no_end_of_bitmap", rleBmp(20, 5, 8, {7, 5, 0, 0, 3, 4}), HeaderRead::Ready, false},
        {"rle8_run_past_row", rleBmp(10, 5, 8, {4, 1, 7, 2, 0, 1}), HeaderRead::Ready, false},
        {"rle8_stretch_past_row", rleBmp(4, 5, 8, {2, 1, 0, 3, 1, 2, 3, 0, 0, 1}), HeaderRead::Ready, false},
        {"rle8_cut", truncated(rle8), HeaderRead::Ready, false},
        {"rle8_cut_in_code", rleBmp(20, 5, 8, {7, 5, 0}), HeaderRead::Ready, false},
        {"rle8_cut_in_stretch", rleBmp(20, 5, 8, {7, 5, 0, 5, 1, 2}), HeaderRead::Ready, false},
        {"rle8_cut_in_move", rleBmp(20, 5, 8, {7, 5, 0, 2, 1}), HeaderRead::Ready, false},
        {"rle8_offset_beyond_file", offsetBeyond, HeaderRead::Ready, false},
        {"rle8_no_codes", rleBmp(20, 5, 8, {}), HeaderRead::Ready, false},
        {"rle4_run_ends_row_then_end_of_row", rleBmp(6, 3, 4, {6, 0x12, 0, 0, 6, 0x34, 0, 0, 6, 0x56, 0, 0, 0, 1}),
         HeaderRead::Ready, true},
        {"rle4_run_ends_row_no_end_of_row", rleBmp(6, 3, 4, {6, 0x12, 6, 0x34, 0, 0, 0, 1}), HeaderRead::Ready, false},
        {"rle4_odd_stretches",
         rleBmp(9, 2, 4, {0, 3, 0x12, 0x30, 0, 5, 0x45, 0x67, 0x80, 0, 0, 0, 3, 0x9a, 0x00, 0, 0}), HeaderRead::Ready,
         true},
        {"rle4_move_up_ignored", rleBmp(10, 3, 4, {2, 0x55, 0, 2, 3, 2, 2, 0x66, 0, 0, 0, 0, 0, 0}), HeaderRead::Ready,
         true},
        {"rle4_move_past_row_end", rleBmp(10, 3, 4, {8, 0x55, 0, 2, 7, 0, 2, 0x66, 0, 0, 0, 0}), HeaderRead::Ready,
         true},
        {"rle4_end_of_bitmap_ends_row", rleBmp(10, 3, 4, {2, 0x55, 0, 1, 2, 0x66, 0, 1, 10, 0x77, 0, 1}),
         HeaderRead::Ready, true},
        {"rle4_end_of_bitmap_early", rleBmp(10, 3, 4, {2, 0x55, 0, 1}), HeaderRead::Ready, false},
        {"rle4_run_past_row", rleBmp(10, 3, 4, {6, 0x12, 6, 0x34, 0, 1}), HeaderRead::Ready, false},
        {"rle4_stretch_past_row", rleBmp(4, 3, 4, {2, 0x12, 0, 3, 0x12, 0x30, 0, 1}), HeaderRead::Ready, false},
        {"rle4_cut", truncated(rle4), HeaderRead::Ready, false},
        {"rle4_cut_in_stretch", rleBmp(20, 3, 4, {0, 7, 0x12, 0x34}), HeaderRead::Ready, false},
        {"rle8_at_4_bits", bmpFile(20, 3, 4, 1), HeaderRead::Declined, false},
        {"rle4_at_8_bits", bmpFile(20, 3, 8, 2), HeaderRead::Declined, false},
        {"rle_past_an_int_of_bytes", rleBmp(40000, 20000, 8, {0, 1}), HeaderRead::Declined, false},
    };
    expectRowsAsOpenCv(table, bmpRows);
}

// A RIFF WebP container of the given chunks, each its four-character code,
// its size and its payload padded to an even size.
Bytes webpOf(const std::vector<std::pair<std::string, Bytes>>& chunks)
{
    auto le = [](Bytes& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    };
    Bytes body {'W', 'E', 'B', 'P'};
    for (const auto& [code, payload] : chunks) {
        body.insert(body.end(), code.begin(), code.end());
        le(body, std::uint32_t(payload.size()), 4);
        body.insert(body.end(), payload.begin(), payload.end());
        if (payload.size() % 2 != 0)
            body.push_back(0);
    }
    Bytes out(8);
    std::memcpy(out.data(), "RIFF", 4);
    for (int i = 0; i < 4; ++i)
        out[4 + std::size_t(i)] = std::uint8_t(body.size() >> (8 * i));
    out.resize(8 + body.size());
    std::copy(body.begin(), body.end(), out.begin() + 8);
    return out;
}

// The payload of a simple WebP's one chunk (VP8 or VP8L).
Bytes imageChunk(const Bytes& webp)
{
    return Bytes(webp.begin() + 20, webp.begin() + 20 + std::ptrdiff_t(webp[16] | webp[17] << 8 | webp[18] << 16));
}

// An extended file's header chunk: its flags and canvas size.
Bytes vp8x(std::uint8_t flags, int width, int height)
{
    return {flags,
            0,
            0,
            0,
            std::uint8_t(width - 1),
            std::uint8_t((width - 1) >> 8),
            0,
            std::uint8_t(height - 1),
            std::uint8_t((height - 1) >> 8),
            0};
}

// Lossy and lossless, with and without alpha, over many bands, simple and
// extended; animations and EXIF data left to OpenCV; damaged ones.
TEST(RowDecoders, WebpInBandsAsOpenCv)
{
    const cv::Mat photo = picture(83, 301);
    cv::Mat bgra;
    cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
    for (int y = 0; y < bgra.rows; ++y)
        for (int x = 0; x < bgra.cols; ++x)
            bgra.at<cv::Vec4b>(y, x)[3] = std::uint8_t((x * 3 + y) % 256);
    cv::Mat largeBgra;
    cv::cvtColor(picture(900, 700), largeBgra, cv::COLOR_BGR2BGRA);
    for (int y = 0; y < largeBgra.rows; ++y)
        for (int x = 0; x < largeBgra.cols; ++x)
            largeBgra.at<cv::Vec4b>(y, x)[3] = std::uint8_t((x + y * 5) % 256);
    const Bytes lossy = cvEncodeAs(".webp", photo, {cv::IMWRITE_WEBP_QUALITY, 90});
    const Bytes lossless = cvEncodeAs(".webp", photo, {cv::IMWRITE_WEBP_QUALITY, 101});
    const Bytes lossyAlpha = cvEncodeAs(".webp", bgra, {cv::IMWRITE_WEBP_QUALITY, 80});
    const Bytes losslessAlpha = cvEncodeAs(".webp", bgra, {cv::IMWRITE_WEBP_QUALITY, 101});
    const Bytes frame = imageChunk(lossless);
    Bytes anmf {0, 0, 0, 0, 0, 0, std::uint8_t(83 - 1), 0, 0, std::uint8_t((301 - 1) & 255), 1, 0, 100, 0, 0, 0};
    const Bytes vp8l = webpOf({{"VP8L", frame}});
    const std::size_t frameAt = anmf.size();
    anmf.resize(frameAt + vp8l.size() - 12);
    std::copy(vp8l.begin() + 12, vp8l.end(), anmf.begin() + std::ptrdiff_t(frameAt));
    Bytes trailing = lossy;
    trailing.insert(trailing.end(), 100, 0x5a);
    const Bytes cut = truncated(lossy);
    const std::vector<RowsCase> table = {
        {"lossy", lossy, HeaderRead::Ready, true},
        {"lossless", lossless, HeaderRead::Ready, true},
        {"lossy_alpha", lossyAlpha, HeaderRead::Ready, true},
        {"lossless_alpha", losslessAlpha, HeaderRead::Ready, true},
        {"lossy_one_pixel", cvEncodeAs(".webp", picture(1, 1), {cv::IMWRITE_WEBP_QUALITY, 75}), HeaderRead::Ready,
         true},
        {"lossy_odd_size", cvEncodeAs(".webp", picture(17, 9), {cv::IMWRITE_WEBP_QUALITY, 75}), HeaderRead::Ready,
         true},
        {"lossy_wide", cvEncodeAs(".webp", picture(2000, 20), {cv::IMWRITE_WEBP_QUALITY, 75}), HeaderRead::Ready, true},
        // Larger than the few chunks of pages the decoder moves ahead of
        // libwebp's writes, over many pieces of the file.
        {"lossy_over_many_pages", cvEncodeAs(".webp", picture(1100, 800), {cv::IMWRITE_WEBP_QUALITY, 95}),
         HeaderRead::Ready, true},
        {"lossy_alpha_over_many_pages", cvEncodeAs(".webp", largeBgra, {cv::IMWRITE_WEBP_QUALITY, 95}),
         HeaderRead::Ready, true},
        {"extended_without_alpha", webpOf({{"VP8X", vp8x(0, 83, 301)}, {"VP8L", frame}}), HeaderRead::Ready, true},
        {"extended_with_alpha_flag", webpOf({{"VP8X", vp8x(0x10, 83, 301)}, {"VP8L", frame}}), HeaderRead::Ready, true},
        {"extended_with_unknown_chunk", webpOf({{"VP8X", vp8x(0, 83, 301)}, {"ICCP", Bytes(9, 1)}, {"VP8L", frame}}),
         HeaderRead::Ready, true},
        {"trailing_bytes", trailing, HeaderRead::Ready, true},
        {"exif", webpOf({{"VP8X", vp8x(0x08, 83, 301)}, {"VP8L", frame}, {"EXIF", Bytes(20, 0)}}), HeaderRead::Declined,
         false},
        {"animation", webpOf({{"VP8X", vp8x(0x02, 83, 301)}, {"ANIM", Bytes {0, 0, 0, 0, 0, 0}}, {"ANMF", anmf}}),
         HeaderRead::Declined, false},
        {"canvas_larger_than_frame", webpOf({{"VP8X", vp8x(0, 90, 301)}, {"VP8L", frame}}), HeaderRead::Ready, false},
        {"truncated", cut, HeaderRead::Declined, false},
        {"riff_size_fixed_after_truncation", webpOf({{"VP8 ", Bytes(cut.begin() + 20, cut.end())}}), HeaderRead::Ready,
         false},
        {"lossy_corrupted", flipped(lossy), HeaderRead::Ready, true},
        {"lossless_corrupted", flipped(lossless), HeaderRead::Ready, false},
        {"header_only", Bytes(lossy.begin(), lossy.begin() + 32), HeaderRead::Declined, false},
    };
    expectRowsAsOpenCv(table, webpRows);
}

} // namespace

// decodeJpeg against OpenCV's own decoder: on every kind of JPEG it takes, the
// same bytes as cv::imread(IMREAD_COLOR); every kind it must leave to OpenCV
// (rotated, CMYK, damaged) declined. Each row says which it is, so a decoder
// that declined everything would fail as surely as a wrong one.
#include "decode_jpeg.hpp"

#include <opencv2/imgcodecs.hpp>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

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
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(bgr.cols);
    info.image_height = JDIMENSION(bgr.rows);
    info.input_components = cmyk ? 4 : 3;
    info.in_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (!cmyk) {
        info.comp_info[0].h_samp_factor = hSampling;
        info.comp_info[0].v_samp_factor = vSampling;
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(std::size_t(bgr.cols) * 4);
    while (info.next_scanline < info.image_height) {
        const unsigned char* source = bgr.ptr(int(info.next_scanline));
        unsigned char* line = row.data();
        if (cmyk)
            for (int x = 0; x < bgr.cols; ++x) {
                line[4 * x + 0] = source[3 * x + 0];
                line[4 * x + 1] = source[3 * x + 1];
                line[4 * x + 2] = source[3 * x + 2];
                line[4 * x + 3] = std::uint8_t(x);
            }
        else
            std::copy(source, source + 3 * bgr.cols, line);
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// An APP1 segment right after SOI: "Exif\0\0", a TIFF header in the given
// byte order and one directory with the given (tag, value) SHORT entries.
// `cut` drops that many bytes from the end of the directory, keeping the
// segment's length consistent.
Bytes withExif(const Bytes& jpeg, bool little, const std::vector<std::pair<unsigned, unsigned>>& entries,
               std::size_t cut = 0, const std::string& name = std::string("Exif\0\0", 6))
{
    Bytes tiff;
    auto put16 = [&](unsigned v) {
        if (little)
            tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        else
            tiff.insert(tiff.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    auto put32
        = [&](std::uint32_t v) { little ? (put16(v & 0xffff), put16(v >> 16)) : (put16(v >> 16), put16(v & 0xffff)); };
    tiff.push_back(little ? 'I' : 'M');
    tiff.push_back(little ? 'I' : 'M');
    put16(0x2a);
    put32(8);
    put16(unsigned(entries.size()));
    for (const auto& [tag, value] : entries) {
        put16(tag);
        put16(3); // SHORT
        put32(1);
        put16(value);
        put16(0);
    }
    put32(0);
    tiff.resize(tiff.size() - cut);
    Bytes segment = {0xff, 0xe1, 0, 0};
    segment.insert(segment.end(), name.begin(), name.end());
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    const std::size_t length = segment.size() - 2;
    segment[2] = std::uint8_t(length >> 8);
    segment[3] = std::uint8_t(length);
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// What cv::imread makes of these bytes, through a file as the viewer reads.
cv::Mat imreadBytes(const Bytes& bytes)
{
    const std::string path = "/tmp/decode_jpeg_test-" + std::to_string(getpid()) + ".jpg";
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

struct Case {
    const char* name;
    Bytes jpeg;
    bool taken; // decoded here rather than declined
};

std::vector<Case> cases()
{
    const cv::Mat photo = picture(301, 203);
    const Bytes plain = cvEncode(photo, {cv::IMWRITE_JPEG_QUALITY, 92});
    cv::Mat grey;
    cv::extractChannel(photo, grey, 1);
    Bytes png;
    cv::imencode(".png", photo, png);
    const unsigned orientation = 0x0112, make = 0x010f;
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
        {"app1_not_exif", withExif(plain, true, {{orientation, 1}}, 0, "http://ns.adobe.com/xap/1.0/"), false},
        {"cmyk", libjpegEncode(photo, 1, 1, true), false},
        {"truncated", truncated(plain), false},
        {"corrupted", flipped(plain), false},
        {"png", png, false},
        {"three_bytes", Bytes {0xff, 0xd8, 0xff}, false},
        {"empty", Bytes {}, false},
    };
}

TEST(DecodeJpeg, SameBytesAsOpenCvOrDeclined)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const cv::Mat mine = decodeJpeg(c.jpeg.data(), c.jpeg.size());
        EXPECT_EQ(!mine.empty(), c.taken);
        if (mine.empty())
            continue;
        const cv::Mat opencv = imreadBytes(c.jpeg);
        ASSERT_EQ(opencv.type(), CV_8UC3);
        ASSERT_EQ(mine.type(), CV_8UC3);
        ASSERT_EQ(mine.size(), opencv.size());
        EXPECT_EQ(cv::norm(mine, opencv, cv::NORM_INF), 0.0);
    }
}

// The rotations OpenCV applies are what makes declining them necessary: a
// portrait photo stored sideways comes back upright, its sides swapped.
TEST(DecodeJpeg, OpenCvRotatesWhatItDeclines)
{
    const Bytes plain = cvEncode(picture(40, 24), {});
    const cv::Mat rotated = imreadBytes(withExif(plain, true, {{0x0112, 6}}));
    EXPECT_EQ(rotated.size(), cv::Size(24, 40));
}

// Photo-sized, with real detail: the 24-megapixel case the viewer is timed on.
TEST(DecodeJpeg, LargePhotoSameBytes)
{
    const Bytes jpeg = cvEncode(picture(6000, 4000), {cv::IMWRITE_JPEG_QUALITY, 92});
    const cv::Mat mine = decodeJpeg(jpeg.data(), jpeg.size());
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(cv::norm(mine, imreadBytes(jpeg), cv::NORM_INF), 0.0);
}

} // namespace

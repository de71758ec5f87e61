// SPDX-License-Identifier: MIT
// The loader against cv::imread(path, IMREAD_COLOR) of the very same file on
// this machine, byte for byte, on damaged and unusual JPEGs: errors after the
// last row, damage whose decoding depends on how the file is read, files cut
// anywhere, the kinds loaded whole (progressive, CMYK, YCCK, turned by their
// Exif orientation). Each row makes its file and asks OpenCV what it makes of
// it: the expected picture is the library's, not a pinned one. Also: the file
// swapped at its path while it loads.
#include "exif.hpp"
#include "files.hpp"
#include "jpeg_encode.hpp"
#include "load_image.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A picture with detail in every block and channel.
cv::Mat picture(int width, int height)
{
    cv::Mat m(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(std::uint8_t(x * 255 / width), std::uint8_t(y * 255 / height),
                                              std::uint8_t(((x / 3) ^ (y / 2)) * 9 + (x * y) % 37));
    return m;
}

Bytes encode(int width, int height, Stored stored, bool progressive)
{
    return libjpegEncode(picture(width, height), JpegKind {stored, 2, 2, progressive});
}

const Bytes& quor()
{
    static const std::string file = readFile(std::string(FALLOFF_SOURCE_DIR) + "/quor.jpg");
    static const Bytes bytes(file.begin(), file.end());
    return bytes;
}

// Where each marker `code` starts (its FF).
std::vector<std::size_t> markers(const Bytes& jpeg, unsigned char code)
{
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == code)
            at.push_back(i);
    return at;
}

// The segment of marker `code` (FF, code, length and contents).
Bytes segment(const Bytes& jpeg, unsigned char code)
{
    const std::size_t at = markers(jpeg, code).at(0);
    const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    return Bytes(jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + length));
}

// `jpeg` with its end-of-image marker replaced by `tail`.
Bytes endedWith(const Bytes& jpeg, const Bytes& tail)
{
    Bytes out(jpeg.begin(), jpeg.end() - 2);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Bytes cut(const Bytes& jpeg, std::size_t size)
{
    return Bytes(jpeg.begin(), jpeg.begin() + long(std::min(size, jpeg.size())));
}

struct Patch {
    std::size_t at;
    Bytes bytes;
};

Bytes patched(const Bytes& jpeg, const std::vector<Patch>& patches)
{
    Bytes out = jpeg;
    for (const Patch& p : patches)
        std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + long(p.at));
    return out;
}

// `count` bytes at random places set to random values (a fixed seed: the
// same file on every run).
Bytes scrambled(const Bytes& jpeg, unsigned seed, int count)
{
    std::mt19937 random(seed);
    Bytes out = jpeg;
    for (int i = 0; i < count; ++i)
        out[2 + random() % (out.size() - 2)] = std::uint8_t(random());
    return out;
}

struct Case {
    std::string name;
    Bytes file;
};
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

std::vector<Case> cases()
{
    std::vector<Case> all = {
        // Errors libjpeg meets only after the last row, in jpeg_finish_decompress.
        {"bad-marker-before-end", endedWith(quor(), {0xff, 0x25, 0x00, 0x02, 0xff, 0xd9})},
        {"second-frame-after-image",
         endedWith(quor(),
                   [] {
                       Bytes tail = segment(quor(), 0xc0);
                       tail.insert(tail.end(), {0xff, 0xd9});
                       return tail;
                   }())},
        {"second-scan-after-image",
         endedWith(quor(),
                   [] {
                       Bytes tail = segment(quor(), 0xda);
                       tail.insert(tail.end(), {0x12, 0x34, 0x56, 0xff, 0xd9});
                       return tail;
                   }())},
        {"restart-marker-after-image", endedWith(quor(), {0xff, 0xd3, 0xff, 0xd9})},
        {"no-end-marker", cut(quor(), quor().size() - 2)},
        // Damage of the kinds random damage makes: errors after the last
        // row, and resynchronisation that depends on the reader's buffer.
        {"quor-damaged-15",
         patched(quor(),
                 {{19810, {0x3c, 0x76, 0x25, 0x89, 0x6c, 0x7d}}, {42473, {0x41}}, {42476, {0x99}}, {42519, {0xf5}}})},
        {"quor-damaged-40",
         patched(quor(),
                 {{94, {0x23}},
                  {3817, {0xff}},
                  {11891, {0x55}},
                  {12206, {0xe5}},
                  {17331, {0xb7}},
                  {22866, {0x8c}},
                  {42363, {0xf3}}})},
        {"quor-damaged-62", patched(quor(), {{24147, {0xf6, 0x13, 0xff, 0x6f, 0x6b, 0xe5, 0x3c, 0x66, 0xde}}})},
        {"quor-damaged-114",
         patched(quor(),
                 {{7529,
                   {0xff, 0xcc, 0xfa, 0xd6, 0x1e, 0xc0, 0xc2, 0x58, 0x23, 0xca, 0x89, 0xc3, 0xb0, 0xe3, 0x2b, 0x39}}})},
        {"quor-damaged-158", patched(quor(), {{30718, {0xe4, 0x5b, 0xff, 0x47, 0xe2, 0x27, 0xee, 0xc2}}})},
        {"quor-damaged-348",
         patched(
             quor(),
             {{8828, {0xe1}}, {11632, {0x6c}}, {14061, {0x3a}}, {18372, {0x96}}, {29384, {0x02}}, {41404, {0xfb}}})},
        {"quor-damaged-399",
         patched(quor(),
                 {{20877, {0xac, 0x2d, 0xff, 0x22, 0x1f, 0xae}},
                  {42472, {0x31}},
                  {42505, {0x0b}},
                  {42517, {0xae}},
                  {42519, {0x64}}})},
        // The first APP1 is what OpenCV reads the orientation from: XMP
        // first, the Exif after it is not read.
        {"xmp-first", withXmp(quor())},
        {"xmp-before-exif-turned", withXmp(withExif(quor(), true, {{0x0112, 6}}))},
        {"exif-turned-before-xmp", withExif(withXmp(quor()), false, {{0x0112, 6}})},
    };
    // Every kind loaded whole, and a progressive one that streams: whole,
    // cut at the start of every scan and Huffman table and inside them (the
    // headers between a progressive file's scans), and scrambled.
    const std::vector<std::pair<std::string, Bytes>> sources = {
        {"progressive", encode(67, 45, Stored::YCbCr, true)},
        {"progressive-grey-turned", withExif(encode(45, 37, Stored::Grey, true), false, {{0x0112, 6}})},
        {"grey-turned", withExif(encode(45, 37, Stored::Grey, false), true, {{0x0112, 8}})},
        {"cmyk", encode(53, 41, Stored::Cmyk, false)},
        {"cmyk-progressive", encode(53, 41, Stored::Cmyk, true)},
        {"ycck", encode(61, 35, Stored::Ycck, false)},
        {"ycck-progressive", encode(61, 35, Stored::Ycck, true)},
    };
    for (const auto& [name, file] : sources) {
        all.push_back({name, file});
        std::set<std::size_t> cuts;
        for (const unsigned char code : {0xc4, 0xda})
            for (const std::size_t start : markers(file, code))
                for (const std::size_t into : {0, 3, 9, 17})
                    cuts.insert(start + into);
        for (const std::size_t size : cuts)
            all.push_back({name + "-cut-" + std::to_string(size), cut(file, size)});
        for (unsigned seed = 1; seed <= 6; ++seed)
            all.push_back({name + "-scrambled-" + std::to_string(seed), scrambled(file, seed, 1 + int(seed % 4))});
    }
    return all;
}

class SameAsOpenCv : public testing::TestWithParam<Case> { };

// `file` written as the scratch folder's image, and what cv::imread makes of
// it (OpenCV's own warnings kept quiet).
cv::Mat writtenAndRead(const ScratchDir& scratch, const Bytes& file)
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    writeFile(scratch / "image", file);
    return cv::imread(scratch / "image", cv::IMREAD_COLOR);
}

TEST_P(SameAsOpenCv, ByteForByte)
{
    const ScratchDir scratch;
    const std::string path = scratch / "image";
    const cv::Mat expected = writtenAndRead(scratch, GetParam().file);
    const cv::Mat loaded = loadColourImage(path.c_str());
    ASSERT_EQ(loaded.empty(), expected.empty()) << (expected.empty() ? "OpenCV refuses it" : "OpenCV shows it");
    if (expected.empty())
        return;
    ASSERT_EQ(loaded.size(), expected.size());
    ASSERT_EQ(loaded.type(), expected.type());
    EXPECT_EQ(cv::norm(loaded, expected, cv::NORM_INF), 0)
        << cv::countNonZero(cv::Mat(loaded != expected).reshape(1)) << " bytes differ";
}

std::string rowName(const testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0)
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Jpeg, SameAsOpenCv, testing::ValuesIn(cases()), rowName);

// Every cut of the kinds loaded whole, not only those at a marker: a
// header between scans cut anywhere, a scan cut at any byte.
TEST(SameAsOpenCv, EveryCutOfFilesLoadedWhole)
{
    const ScratchDir scratch;
    const std::string path = scratch / "image";
    for (const auto& [name, file] :
         {std::pair<const char*, Bytes> {"ycck-progressive", encode(29, 21, Stored::Ycck, true)},
          {"cmyk-progressive", encode(29, 21, Stored::Cmyk, true)},
          {"progressive-grey-turned", withExif(encode(29, 21, Stored::Grey, true), false, {{0x0112, 6}})}}) {
        std::vector<std::size_t> differing;
        for (std::size_t size = 1; size < file.size(); ++size) {
            const cv::Mat expected = writtenAndRead(scratch, cut(file, size));
            const cv::Mat loaded = loadColourImage(path.c_str());
            if (loaded.empty() != expected.empty()
                || (!expected.empty()
                    && (loaded.size() != expected.size() || cv::norm(loaded, expected, cv::NORM_INF) != 0)))
                differing.push_back(size);
        }
        EXPECT_TRUE(differing.empty()) << name << " (" << file.size() << " bytes): " << differing.size()
                                       << " cuts differ from imread's, the first at " << differing.front();
    }
}

// The file put at the path in the place of the one opened, right after the
// loader's open(2) of it: a hook on open in this process (the executable's
// own definition comes before the C library's).
std::string swapAt;   // the path whose open is followed by the swap
std::string swapWith; // what is renamed over it

} // namespace

extern "C" int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    using Open = int(const char*, int, ...);
    static Open* const real = reinterpret_cast<Open*>(dlsym(RTLD_NEXT, "open"));
    const int fd = real(path, flags, mode);
    if (!swapAt.empty() && swapAt == path) {
        swapAt.clear();
        if (rename(swapWith.c_str(), path) != 0)
            std::abort();
    }
    return fd;
}

namespace {

struct Swap {
    const char* name;
    Bytes file;  // the file opened
    bool toPipe; // swapped for a named pipe (else for another picture)
};
std::ostream& operator<<(std::ostream& os, const Swap& s)
{
    return os << s.name;
}

// Sun raster: a format OpenCV reads from a file only, and probes by name.
Bytes sunRaster(int width, int height)
{
    Bytes out;
    cv::imencode(".ras", picture(width, height), out);
    return out;
}

class SwappedWhileLoading : public testing::TestWithParam<Swap> { };

// What is shown is the file opened first, whatever is put at its path while
// it loads: another picture is not shown, and a named pipe (with a writer, and
// bytes in it, so that reading it would not wait) is never read.
TEST_P(SwappedWhileLoading, ShowsTheFileOpenedFirst)
{
    const ScratchDir scratch;
    const std::string path = scratch / "image";
    const cv::Mat expected = writtenAndRead(scratch, GetParam().file);
    ASSERT_FALSE(expected.empty());
    int reader = -1, writer = -1;
    if (GetParam().toPipe) {
        ASSERT_EQ(mkfifo((scratch / "pipe").c_str(), 0600), 0);
        reader = ::open((scratch / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
        writer = ::open((scratch / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        const Bytes junk(16384, 0);
        ASSERT_EQ(::write(writer, junk.data(), junk.size()), ssize_t(junk.size()));
        swapWith = scratch / "pipe";
    } else {
        writeFile(scratch / "other", sunRaster(23, 19));
        swapWith = scratch / "other";
    }
    swapAt = path;
    const cv::Mat loaded = loadColourImage(path.c_str());
    EXPECT_TRUE(swapAt.empty()) << "the loader never opened the path";
    swapAt.clear();
    if (writer >= 0)
        close(writer);
    if (reader >= 0)
        close(reader);
    ASSERT_EQ(loaded.size(), expected.size());
    EXPECT_EQ(cv::norm(loaded, expected, cv::NORM_INF), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, SwappedWhileLoading,
                         testing::Values(Swap {"raster_for_picture", sunRaster(31, 17), false},
                                         Swap {"raster_for_pipe", sunRaster(31, 17), true},
                                         Swap {"bmp_for_pipe",
                                               [] {
                                                   Bytes out;
                                                   cv::imencode(".bmp", picture(29, 13), out);
                                                   return out;
                                               }(),
                                               true},
                                         Swap {"cmyk_jpeg_for_picture", encode(53, 41, Stored::Cmyk, false), false},
                                         Swap {"jpeg_for_pipe", quor(), true}),
                         [](const testing::TestParamInfo<Swap>& info) { return std::string(info.param.name); });

} // namespace

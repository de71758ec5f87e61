// SPDX-License-Identifier: MIT
// make_corpus SEED_DIR BAD_DIR FILTER_SEED_DIR
//
// Writes, from code alone:
//   FILTER_SEED_DIR  the filter fuzzer's seeds: geometries and strides
//             (bytes 0 to 2: width - 1, height - 1, padding), then pixel bytes;
//   SEED_DIR  small valid files of every format the decoder reads, in colour,
//             grey, with alpha, 16-bit and floating point, and run-length
//             coded bitmaps: the load fuzzer's seeds;
//   BAD_DIR   files that must not crash, hang or change: truncated and
//             bit-flipped copies of those, empty files, text named as images,
//             and headers declaring absurd, zero or negative sizes.
// The same output every run (fixed seeds), so the committed files can be
// compared with a fresh run.
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void save(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void save(const std::string& path, const std::string& text)
{
    save(path, Bytes(text.begin(), text.end()));
}

Bytes load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small picture with detail in every channel.
cv::Mat picture(int cols, int rows, int depth, int channels)
{
    cv::Mat colour(rows, cols, CV_8UC4);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            colour.at<cv::Vec4b>(y, x) = cv::Vec4b(std::uint8_t(x * 255 / cols), std::uint8_t(y * 255 / rows),
                                                   std::uint8_t((x * 37 + y * 91) & 0xff), std::uint8_t(128 + x));
    cv::Mat out(rows, cols, CV_MAKETYPE(CV_8U, channels));
    const int fromTo[] = {0, 0, 1, 1, 2, 2, 3, 3};
    if (channels == 1)
        cv::extractChannel(colour, out, 2);
    else
        cv::mixChannels(&colour, 1, &out, 1, fromTo, std::size_t(channels));
    if (depth == CV_16U)
        out.convertTo(out, CV_MAKETYPE(CV_16U, channels), 257.0);
    else if (depth == CV_32F)
        out.convertTo(out, CV_MAKETYPE(CV_32F, channels), 1.0 / 255.0);
    return out;
}

struct Seed {
    const char* name;
    int depth, channels;
};

// CRC-32 as PNG chunks use it (polynomial 0xedb88320).
std::uint32_t crc32(const std::uint8_t* data, std::size_t n)
{
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
}

void putBigEndian32(Bytes& b, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(std::uint8_t(v >> s));
}

void putLittleEndian(Bytes& b, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(std::uint8_t(v >> (8 * i)));
}

// A PNG of one IHDR (with a correct CRC), an empty IDAT and IEND.
Bytes pngHeader(std::uint32_t width, std::uint32_t height)
{
    Bytes b {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr {'I', 'H', 'D', 'R'};
    putBigEndian32(ihdr, width);
    putBigEndian32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    putBigEndian32(b, 13);
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    putBigEndian32(b, crc32(ihdr.data(), ihdr.size()));
    for (const char* chunk : {"IDAT", "IEND"}) {
        putBigEndian32(b, 0);
        b.insert(b.end(), chunk, chunk + 4);
        putBigEndian32(b, crc32(reinterpret_cast<const std::uint8_t*>(chunk), 4));
    }
    return b;
}

// A 24-bit BMP header (BITMAPINFOHEADER) followed by `pixelBytes` zero bytes.
Bytes bmpHeader(std::int32_t width, std::int32_t height, std::size_t pixelBytes)
{
    Bytes b {'B', 'M'};
    putLittleEndian(b, std::uint32_t(54 + pixelBytes), 4);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, 54, 4);
    putLittleEndian(b, 40, 4);
    putLittleEndian(b, std::uint32_t(width), 4);
    putLittleEndian(b, std::uint32_t(height), 4);
    putLittleEndian(b, 1, 2);
    putLittleEndian(b, 24, 2);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, std::uint32_t(pixelBytes), 4);
    for (int i = 0; i < 4; ++i)
        putLittleEndian(b, 0, 4);
    b.resize(b.size() + pixelBytes, 0);
    return b;
}

// An 80 x 72 run-length coded bitmap (RLE8 at 8 bits, RLE4 at 4) of a
// palette of 2^bits colours, stored from the bottom: bands of colour coded as
// runs, a stretch of single pixels in absolute mode, an end of row on every
// row, a move over a few pixels in the middle rows, and an end of bitmap.
Bytes rleBmp(int bits)
{
    const int width = 80, height = 72, colours = 1 << bits;
    Bytes codes;
    for (int y = 0; y < height; ++y) {
        const int band = (y / 9 * 5 + 3) % colours;
        codes.insert(codes.end(), {30, std::uint8_t(bits == 8 ? band : band << 4 | ((band + 1) % colours))});
        codes.insert(codes.end(), {0, 10}); // a stretch of 10 indices, padded to even bytes
        for (int i = 0; i < (bits == 8 ? 10 : 5); ++i)
            codes.push_back(std::uint8_t((y * 7 + i * 13) % 256));
        if (bits == 4)
            codes.push_back(0);
        if (y >= 30 && y < 40)
            codes.insert(codes.end(), {0, 2, 12, 0}); // 12 pixels on
        else
            codes.insert(codes.end(), {12, std::uint8_t(y)});
        codes.insert(codes.end(), {28, std::uint8_t(255 - y), 0, 0});
    }
    codes.insert(codes.end(), {0, 1});
    const std::uint32_t offset = std::uint32_t(54 + colours * 4);
    Bytes b {'B', 'M'};
    putLittleEndian(b, std::uint32_t(offset + codes.size()), 4);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, offset, 4);
    putLittleEndian(b, 40, 4);
    putLittleEndian(b, width, 4);
    putLittleEndian(b, height, 4);
    putLittleEndian(b, 1, 2);
    putLittleEndian(b, std::uint32_t(bits), 2);
    putLittleEndian(b, bits == 8 ? 1 : 2, 4);
    putLittleEndian(b, std::uint32_t(codes.size()), 4);
    for (int i = 0; i < 4; ++i)
        putLittleEndian(b, 0, 4);
    for (int i = 0; i < colours; ++i)
        b.insert(b.end(), {std::uint8_t(i * 37), std::uint8_t(255 - i * 11), std::uint8_t(i * i), 0});
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

// A Sun raster header (big-endian, 24 bits a pixel) and `pixelBytes` bytes.
Bytes rasterHeader(std::uint32_t width, std::uint32_t height, std::size_t pixelBytes)
{
    Bytes b;
    for (const std::uint32_t v : {0x59a66a95u, width, height, 24u, std::uint32_t(pixelBytes), 1u, 0u, 0u})
        putBigEndian32(b, v);
    b.resize(b.size() + pixelBytes, 0x55);
    return b;
}

// A copy of a valid JPEG with the frame's height and width replaced.
Bytes jpegWithSize(Bytes jpeg, std::uint16_t width, std::uint16_t height)
{
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
            jpeg[i + 5] = std::uint8_t(height >> 8);
            jpeg[i + 6] = std::uint8_t(height);
            jpeg[i + 7] = std::uint8_t(width >> 8);
            jpeg[i + 8] = std::uint8_t(width);
            break;
        }
    return jpeg;
}

// A copy of a valid little-endian TIFF with tags ImageWidth (256) and
// ImageLength (257) of its first directory replaced.
Bytes tiffWithSize(Bytes tiff, std::uint32_t width, std::uint32_t height)
{
    auto read = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | tiff[at + i];
        return v;
    };
    auto write = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            tiff[at + i] = std::uint8_t(v >> (8 * i));
    };
    const std::size_t ifd = read(4, 4);
    const std::uint32_t entries = read(ifd, 2);
    for (std::uint32_t e = 0; e < entries; ++e) {
        const std::size_t entry = ifd + 2 + std::size_t(12) * e;
        const std::uint32_t tag = read(entry, 2);
        if (tag == 256 || tag == 257) {
            write(entry + 2, 4, 2); // type LONG
            write(entry + 4, 1, 4);
            write(entry + 8, tag == 256 ? width : height, 4);
        }
    }
    return tiff;
}

// `value` written into `b` at `at`, `bytes` wide, big- or little-endian.
Bytes patched(Bytes b, std::size_t at, std::uint32_t value, int bytes, bool bigEndian)
{
    for (int i = 0; i < bytes; ++i)
        b[at + std::size_t(i)] = std::uint8_t(value >> (8 * (bigEndian ? bytes - 1 - i : i)));
    return b;
}

std::size_t find(const Bytes& b, const std::string& what)
{
    for (std::size_t i = 0; i + what.size() <= b.size(); ++i)
        if (std::equal(what.begin(), what.end(), b.begin() + long(i),
                       [](char c, std::uint8_t byte) { return std::uint8_t(c) == byte; }))
            return i;
    std::fprintf(stderr, "make_corpus: no %s in a seed\n", what.c_str());
    std::exit(1);
}

// A JPEG 2000 file with its codestream's image size (SIZ: Xsiz, Ysiz) replaced.
Bytes jp2WithSize(const Bytes& jp2, std::uint32_t width, std::uint32_t height)
{
    const std::size_t siz = find(jp2, "\xff\x51");
    return patched(patched(jp2, siz + 6, width, 4, true), siz + 10, height, 4, true);
}

// An OpenEXR file with its data window's far corner (xMax, yMax) replaced.
Bytes exrWithCorner(const Bytes& exr, std::int32_t xMax, std::int32_t yMax)
{
    const std::size_t box = find(exr, std::string("dataWindow\0box2i\0", 17)) + 17 + 4;
    return patched(patched(exr, box + 8, std::uint32_t(xMax), 4, false), box + 12, std::uint32_t(yMax), 4, false);
}

// A lossless WebP file with its size replaced (14 bits each, stored minus one).
Bytes webpWithSize(const Bytes& webp, std::uint32_t width, std::uint32_t height)
{
    const std::size_t header = find(webp, "VP8L") + 8;
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i)
        bits = (bits << 8) | webp[header + 1 + std::size_t(i)];
    bits = (bits & ~0x0fffffffu) | ((width - 1) & 0x3fff) | (((height - 1) & 0x3fff) << 14);
    return patched(webp, header + 1, bits, 4, false);
}

// A copy of a JPEG with a 20-byte Exif segment after its start: a
// little-endian TIFF header that puts the first directory at `offset`, then
// an empty directory at 8, where it would normally be.
Bytes jpegWithExifDirectoryAt(const Bytes& jpeg, std::uint32_t offset)
{
    Bytes b(jpeg.begin(), jpeg.begin() + 2);
    b.insert(b.end(), {0xff, 0xe1, 0, 22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2a, 0});
    putLittleEndian(b, offset, 4);
    putLittleEndian(b, 0, 2); // no entries
    putLittleEndian(b, 0, 4); // no next directory
    b.insert(b.end(), jpeg.begin() + 2, jpeg.end());
    return b;
}

Bytes flipped(Bytes b, unsigned seed)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < 12 && !b.empty(); ++i)
        b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_corpus SEED_DIR BAD_DIR FILTER_SEED_DIR\n");
        return 2;
    }
    const std::string seeds = argv[1], bad = argv[2], filterSeeds = argv[3];

    Bytes counting(256);
    for (int i = 0; i < 256; ++i)
        counting[std::size_t(i)] = std::uint8_t(i);
    const struct {
        const char* name;
        Bytes geometry;
        Bytes pixels;
    } filterSeedFiles[] = {
        {"one-pixel", {0, 0, 0}, {200, 100, 50}}, {"two-by-two", {1, 1, 0}, {255}},
        {"odd-padded", {4, 2, 7}, counting},      {"even-wide", {63, 9, 0}, {255, 0, 128}},
        {"long-row", {255, 3, 31}, counting},     {"one-high", {200, 0, 5}, {17}},
        {"one-wide", {0, 200, 3}, {99, 1}},
    };
    for (const auto& f : filterSeedFiles) {
        Bytes b = f.geometry;
        b.insert(b.end(), f.pixels.begin(), f.pixels.end());
        save(filterSeeds + "/" + f.name, b);
    }

    const Seed seedFiles[] = {
        {"colour.jpg", CV_8U, 3},  {"grey.jpg", CV_8U, 1},   {"colour.png", CV_8U, 3},  {"grey.png", CV_8U, 1},
        {"alpha.png", CV_8U, 4},   {"deep.png", CV_16U, 3},  {"grey16.png", CV_16U, 1}, {"colour.bmp", CV_8U, 3},
        {"grey.bmp", CV_8U, 1},    {"colour.ppm", CV_8U, 3}, {"deep.ppm", CV_16U, 3},   {"grey.pgm", CV_8U, 1},
        {"grey16.pgm", CV_16U, 1}, {"bits.pbm", CV_8U, 1},   {"alpha.pam", CV_8U, 4},   {"colour.tiff", CV_8U, 3},
        {"alpha.tiff", CV_8U, 4},  {"deep.tiff", CV_16U, 3}, {"float.tiff", CV_32F, 3}, {"colour.webp", CV_8U, 3},
        {"alpha.webp", CV_8U, 4},  {"colour.jp2", CV_8U, 3}, {"float.exr", CV_32F, 3},  {"float.hdr", CV_32F, 3},
        {"float.pfm", CV_32F, 3},  {"colour.ras", CV_8U, 3},
    };
    for (const Seed& s : seedFiles) {
        const std::string path = seeds + "/" + s.name;
        if (!cv::imwrite(path, picture(80, 72, s.depth, s.channels))) {
            std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
            return 1;
        }
        const Bytes file = load(path);
        const std::string name = s.name;
        const std::string stem = name.substr(0, name.find('.')), extension = name.substr(name.find('.'));
        save(bad + "/truncated-half-" + stem + extension, Bytes(file.begin(), file.begin() + long(file.size() / 2)));
        save(bad + "/truncated-16-" + stem + extension,
             Bytes(file.begin(), file.begin() + long(std::min<std::size_t>(16, file.size()))));
        save(bad + "/flipped-" + stem + extension, flipped(file, 1));
        save(bad + "/flipped-again-" + stem + extension, flipped(file, 2));
    }

    // What cv::imwrite does not write, and run-length codes OpenCV's decoder
    // gives up on: cut, a run past its row, an end of bitmap before the last
    // row of an RLE4 file (which that decoder takes as the end of a row).
    const Bytes rle8 = rleBmp(8), rle4 = rleBmp(4);
    save(seeds + "/rle8.bmp", rle8);
    save(seeds + "/rle4.bmp", rle4);
    save(bad + "/truncated-half-rle8.bmp", Bytes(rle8.begin(), rle8.begin() + long(rle8.size() / 2)));
    Bytes runPastRow = rle8;
    runPastRow[54 + 256 * 4] = 81; // the first run, of a row of 80
    save(bad + "/rle8-run-past-row.bmp", runPastRow);
    const long firstRow4 = 54 + 16 * 4 + 16; // the header, the palette, the first row's codes
    Bytes endAfterRow = Bytes(rle4.begin(), rle4.begin() + firstRow4);
    endAfterRow.insert(endAfterRow.end(), {0, 1});
    save(bad + "/rle4-end-after-first-row.bmp", endAfterRow);

    for (const char* extension : {".jpg", ".png", ".bmp", ".ppm", ".tiff", ".webp", ".jp2", ".exr"})
        save(bad + "/empty" + extension, Bytes());
    for (const char* extension : {".jpg", ".png", ".tiff", ".bmp"})
        save(bad + "/text" + extension, "This is a note, not a picture.\n");

    // Headers that declare sizes the decoder must refuse.
    save(bad + "/size-huge.png", pngHeader(100000, 100000));
    save(bad + "/size-zero.png", pngHeader(0, 0));
    save(bad + "/size-wide.png", pngHeader(0x7fffffff, 1));
    save(bad + "/size-huge.bmp", bmpHeader(100000, 100000, 0));
    save(bad + "/size-zero.bmp", bmpHeader(0, 0, 0));
    save(bad + "/size-negative-width.bmp", bmpHeader(-5, 5, 60));
    save(bad + "/size-negative-height.bmp", bmpHeader(80, -72, std::size_t(80) * 72 * 3)); // a valid top-down picture
    save(bad + "/size-most-negative.bmp", bmpHeader(4, std::int32_t(0x80000000u), 36));
    save(bad + "/size-huge.ppm", "P6\n100000 100000\n255\n" + std::string(64, 'x'));
    save(bad + "/size-zero.ppm", "P6\n0 0\n255\n");
    save(bad + "/size-negative.ppm", "P6\n-5 5\n255\n" + std::string(75, 'x'));
    save(bad + "/maxval-zero.ppm", "P6\n5 5\n0\n" + std::string(75, 'x'));
    save(bad + "/maxval-huge.ppm", "P6\n5 5\n70000\n" + std::string(150, 'x'));
    save(bad + "/size-overflow.pgm", "P5\n4294967295 4294967295\n255\n" + std::string(16, 'x'));
    save(bad + "/size-huge.pfm", "PF\n100000 100000\n-1.0\n" + std::string(64, 'x'));
    save(bad + "/size-zero.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 0 +X 0\n");
    save(bad + "/size-huge.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n" + std::string(64, 'x'));
    save(bad + "/size-huge.ras", rasterHeader(100000, 100000, 64));
    save(bad + "/size-zero.ras", rasterHeader(0, 0, 0));
    const Bytes jpeg = load(seeds + "/colour.jpg");
    save(bad + "/size-zero.jpg", jpegWithSize(jpeg, 0, 0));
    save(bad + "/size-huge.jpg", jpegWithSize(jpeg, 65535, 65535));
    save(bad + "/size-larger-than-data.jpg", jpegWithSize(jpeg, 2000, 1000));
    save(bad + "/exif-directory-beyond-segment.jpg", jpegWithExifDirectoryAt(jpeg, 0xfffffff0u));
    const Bytes png = load(seeds + "/colour.png");
    save(bad + "/cut-after-image-data.png", Bytes(png.begin(), png.end() - 12)); // all but IEND
    const Bytes tiff = load(seeds + "/colour.tiff");
    save(bad + "/size-zero.tiff", tiffWithSize(tiff, 0, 0));
    save(bad + "/size-huge.tiff", tiffWithSize(tiff, 100000, 100000));
    save(bad + "/size-wide.tiff", tiffWithSize(tiff, 0x7fffffff, 1));
    save(bad + "/size-zero.pam", "P7\nWIDTH 0\nHEIGHT 0\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
    save(bad + "/size-negative.pam",
         "P7\nWIDTH -5\nHEIGHT 5\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + std::string(75, 'x'));
    save(bad + "/size-huge.pam",
         "P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + std::string(64, 'x'));
    save(bad + "/size-zero.pbm", "P4\n0 0\n");
    save(bad + "/size-huge.pbm", "P4\n100000 100000\n" + std::string(64, 'x'));
    const Bytes jp2 = load(seeds + "/colour.jp2");
    save(bad + "/size-zero.jp2", jp2WithSize(jp2, 0, 0));
    save(bad + "/size-huge.jp2", jp2WithSize(jp2, 100000, 100000));
    save(bad + "/size-overflow.jp2", jp2WithSize(jp2, 0xffffffffu, 0xffffffffu));
    const Bytes exr = load(seeds + "/float.exr");
    save(bad + "/size-huge.exr", exrWithCorner(exr, 99999, 99999));
    save(bad + "/size-negative.exr", exrWithCorner(exr, -5, -5));
    save(bad + "/size-overflow.exr", exrWithCorner(exr, 0x7fffffff, 0x7fffffff));
    const Bytes webp = load(seeds + "/colour.webp");
    save(bad + "/size-largest.webp", webpWithSize(webp, 16384, 16384)); // the format's limit, data for 80 x 72
    save(bad + "/size-larger-than-data.webp", webpWithSize(webp, 800, 720));
    save(bad + "/riff-size-huge.webp", patched(webp, 4, 0xfffffff0u, 4, false));
    return 0;
}

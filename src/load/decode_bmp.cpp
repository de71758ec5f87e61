// SPDX-License-Identifier: MIT
#include "direct_decode.hpp"
#include "file_pieces.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

namespace {

// The kinds of pixel rows taken here: BI_RGB with 1, 4, 8, 16 (5-5-5), 24
// or 32 bits a pixel, BI_BITFIELDS at 16 bits with the masks of 5-5-5 or
// 5-6-5, and at 32 bits where they read as BGRX (bgrxMasks).
enum class Pixels { Palette1, Palette4, Palette8, Bgr24, Bgrx32, Bgr555, Bgr565 };

constexpr std::uint32_t bmpRgb = 0, bmpBitfields = 3;

std::int32_t le32(const unsigned char* p)
{
    return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
                        | std::uint32_t(p[3]) << 24);
}
unsigned le16(const unsigned char* p)
{
    return unsigned(p[0] | p[1] << 8);
}

// Exactly `count` bytes from `at`, else false (the file ends sooner).
bool readAll(int fd, unsigned char* to, std::size_t count, std::uint64_t at)
{
    while (count > 0) {
        if (at > std::uint64_t(std::numeric_limits<off_t>::max()))
            return false;
        const std::size_t got = readAt(fd, to, count, off_t(at));
        if (got == 0)
            return false;
        to += got;
        at += got;
        count -= got;
    }
    return true;
}

// 32-bit bit fields: some OpenCV releases read the masks of a header of 56
// bytes or more and scale each field to 8 bits, others copy the bytes as
// BGRX. True where both give the same: a red, green or blue mask of 0 (no
// masks used), or the masks of BGRX itself.
bool bgrxMasks(int fd)
{
    unsigned char m[12];
    if (!readAll(fd, m, sizeof m, 54))
        return false;
    const std::int32_t red = le32(m), green = le32(m + 4), blue = le32(m + 8);
    return red == 0 || green == 0 || blue == 0 || (red == 0xff0000 && green == 0xff00 && blue == 0xff);
}

class BmpRows final : public RowDecoder {
public:
    explicit BmpRows(int fd);
    HeaderRead header() const override { return header_; }
    cv::Size size() const override { return header_ == HeaderRead::Ready ? cv::Size(width_, height_) : cv::Size(); }
    bool decode(const RowSink& sink) override;

private:
    HeaderRead header_ = HeaderRead::Declined;
    int fd_ = -1;
    Pixels pixels_ = Pixels::Bgr24;
    int width_ = 0, height_ = 0;
    bool bottomUp_ = true;
    std::uint64_t offset_ = 0;         // of the first row in the file
    std::size_t pitch_ = 0;            // bytes a row in the file, padded to 4
    unsigned char palette_[256][3] {}; // blue, green, red; the unread ones black
    std::vector<unsigned char> rows_;  // a band's rows as the file has them
    cv::Mat band_;
};

// The header as OpenCV's BMP decoder reads it: the info header's size
// chooses between the old 12-byte core header (16-bit sides, 3-byte palette
// entries of 2^bits colours) and the 40-byte one or any larger (signed
// sides, a negative height for rows from the top, 4-byte entries of as
// many colours as it says, 2^bits for 0). The palette, or the masks of a
// BI_BITFIELDS file, come right after the info header, whatever its size
// says it holds; the rows start where the file header says. What that
// decoder reads otherwise (RLE, 32-bit bit fields other than BGRX's) or
// fails on, and a file too short for its rows, is declined.
BmpRows::BmpRows(int fd) : fd_(fd)
{
    struct stat st;
    unsigned char h[54];
    if (fstat(fd, &st) != 0 || !readAll(fd, h, 18, 0) || h[0] != 'B' || h[1] != 'M')
        return;
    const std::int32_t offset = le32(h + 10);
    const std::int32_t infoSize = le32(h + 14);
    std::int64_t width = 0, height = 0;
    int bits = 0;
    std::uint32_t compression = bmpRgb;
    std::uint64_t colours = 0, entryBytes = 4;
    if (infoSize == 12) {
        if (!readAll(fd, h + 18, 8, 18))
            return;
        width = le16(h + 18);
        height = le16(h + 20);
        bits = le32(h + 22) >> 16;
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
            return;
        colours = bits <= 8 ? std::uint64_t(1) << bits : 0;
        entryBytes = 3;
    } else if (infoSize >= 36) {
        if (!readAll(fd, h + 18, 32, 18))
            return;
        width = le32(h + 18);
        height = le32(h + 22);
        bits = le32(h + 26) >> 16;
        compression = std::uint32_t(le32(h + 30));
        const std::int32_t used = le32(h + 46);
        const bool rgb
            = compression == bmpRgb && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32);
        const bool fields32 = compression == bmpBitfields && bits == 32;
        if (!rgb && !fields32 && !(compression == bmpBitfields && bits == 16))
            return;
        if (fields32 && infoSize >= 56 && !bgrxMasks(fd))
            return;
        if (bits <= 8) {
            if (used < 0 || used > 256)
                return;
            colours = used == 0 ? std::uint64_t(1) << bits : std::uint64_t(used);
        }
    } else {
        return;
    }
    if (offset < 0 || width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min())
        return;
    bottomUp_ = height > 0;
    height = height < 0 ? -height : height;
    if (!withinOpenCvLimits(std::uint64_t(width), std::uint64_t(height)))
        return;
    const std::uint64_t after = 14 + std::uint64_t(infoSize);
    unsigned char table[256 * 4];
    if (colours > 0 && !readAll(fd, table, colours * entryBytes, after))
        return;
    for (std::uint64_t i = 0; i < colours && i < 256; ++i)
        std::memcpy(palette_[i], table + i * entryBytes, 3);
    switch (bits) {
    case 1:
        pixels_ = Pixels::Palette1;
        break;
    case 4:
        pixels_ = Pixels::Palette4;
        break;
    case 8:
        pixels_ = Pixels::Palette8;
        break;
    case 24:
        pixels_ = Pixels::Bgr24;
        break;
    case 32:
        pixels_ = Pixels::Bgrx32;
        break;
    default: {
        // 16 bits: 5-5-5 when uncompressed; with bit fields, as their masks say.
        if (compression == bmpRgb) {
            pixels_ = Pixels::Bgr555;
            break;
        }
        unsigned char m[12];
        if (!readAll(fd, m, sizeof m, after))
            return;
        const std::int32_t red = le32(m), green = le32(m + 4), blue = le32(m + 8);
        if (blue == 0x1f && green == 0x3e0 && red == 0x7c00)
            pixels_ = Pixels::Bgr555;
        else if (blue == 0x1f && green == 0x7e0 && red == 0xf800)
            pixels_ = Pixels::Bgr565;
        else
            return;
    }
    }
    width_ = int(width);
    height_ = int(height);
    offset_ = std::uint64_t(offset);
    pitch_ = ((std::size_t(width) * std::size_t(bits) + 7) / 8 + 3) & ~std::size_t(3);
    // OpenCV fails on a file that ends before its last row's padding.
    if (std::uint64_t(st.st_size) < offset_ || std::uint64_t(st.st_size) - offset_ < pitch_ * height_)
        return;
    header_ = HeaderRead::Ready;
}

// One file row as BGR, converted as OpenCV's decoder converts it.
void convertRow(const unsigned char* in, unsigned char* out, int width, Pixels pixels,
                const unsigned char (*palette)[3])
{
    switch (pixels) {
    case Pixels::Palette1:
        for (int x = 0; x < width; ++x, out += 3)
            std::memcpy(out, palette[(in[x >> 3] >> (7 - (x & 7))) & 1], 3);
        break;
    case Pixels::Palette4:
        for (int x = 0; x < width; ++x, out += 3)
            std::memcpy(out, palette[(x & 1) != 0 ? in[x >> 1] & 15 : in[x >> 1] >> 4], 3);
        break;
    case Pixels::Palette8:
        for (int x = 0; x < width; ++x, out += 3)
            std::memcpy(out, palette[in[x]], 3);
        break;
    case Pixels::Bgr24:
        std::memcpy(out, in, std::size_t(width) * 3);
        break;
    case Pixels::Bgrx32:
        for (int x = 0; x < width; ++x, out += 3, in += 4)
            std::memcpy(out, in, 3);
        break;
    case Pixels::Bgr555:
    case Pixels::Bgr565: {
        // Blue in the low 5 bits, then green (5 or 6) and red (5), each
        // moved to the top of its byte.
        const bool six = pixels == Pixels::Bgr565;
        for (int x = 0; x < width; ++x, out += 3) {
            const unsigned t = le16(in + 2 * std::size_t(x));
            out[0] = static_cast<unsigned char>(t << 3);
            out[1] = static_cast<unsigned char>((t >> (six ? 3 : 2)) & (six ? ~3u : ~7u));
            out[2] = static_cast<unsigned char>((t >> (six ? 8 : 7)) & ~7u);
        }
        break;
    }
    }
}

// Each band's rows are one stretch of the file, read with one pread: from
// the file's end backwards for rows stored from the bottom.
bool BmpRows::decode(const RowSink& sink)
{
    if (header_ != HeaderRead::Ready)
        return false;
    header_ = HeaderRead::Failed; // once
    try {
        rows_.resize(pitch_ * std::size_t(std::min(bandRows, height_)));
        for (int first = 0; first < height_; first += bandRows) {
            const int count = std::min(bandRows, height_ - first);
            const std::uint64_t firstStored = bottomUp_ ? std::uint64_t(height_ - first - count) : std::uint64_t(first);
            if (!readAll(fd_, rows_.data(), pitch_ * std::size_t(count), offset_ + firstStored * pitch_))
                return false; // cut short since the header was read
            band_ = sink.bandFor(first, count);
            for (int i = 0; i < count; ++i) {
                const int stored = bottomUp_ ? count - 1 - i : i;
                convertRow(rows_.data() + std::size_t(stored) * pitch_, band_.ptr(i), width_, pixels_, palette_);
            }
            sink.bandDone(band_, first);
        }
        band_.release();
        rows_ = std::vector<unsigned char>();
        return true;
    } catch (const std::exception&) {
        return false; // no memory for a band
    }
}

} // namespace

std::unique_ptr<RowDecoder> bmpRows(int fd)
{
    return RowDecoder::madeFor<BmpRows>(fd);
}

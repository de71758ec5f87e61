// SPDX-License-Identifier: MIT
#include "direct_decode.hpp"
#include "file_pieces.hpp"
#include "picture_memory.hpp"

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
// 5-6-5, and at 32 bits where they read as BGRX (bgrxMasks); BI_RLE8 and
// BI_RLE4, run-length coded palette indices.
enum class Pixels { Palette1, Palette4, Palette8, Bgr24, Bgrx32, Bgr555, Bgr565, Rle8, Rle4 };

constexpr std::uint32_t bmpRgb = 0, bmpRle8 = 1, bmpRle4 = 2, bmpBitfields = 3;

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

// The codes of a run-length coded bitmap, read from a place in the file in
// pieces.
class CodeReader {
public:
    explicit CodeReader(int fd) : fd_(fd), piece_(std::size_t(1) << 16) { }
    void seek(std::uint64_t at)
    {
        start_ = at;
        have_ = used_ = 0;
    }
    // Where the next byte is in the file.
    std::uint64_t at() const { return start_ + used_; }
    // The next `count` bytes (at most a piece), together, until the next
    // call; null when the file ends sooner.
    const unsigned char* next(std::size_t count)
    {
        if (have_ - used_ < count && !refill(count))
            return nullptr;
        const unsigned char* bytes = piece_.data() + used_;
        used_ += count;
        return bytes;
    }

private:
    // The bytes not yet taken moved to the piece's start, and the file read
    // after them until there are `count`.
    bool refill(std::size_t count)
    {
        const std::size_t left = have_ - used_;
        std::memmove(piece_.data(), piece_.data() + used_, left);
        start_ += used_;
        have_ = left;
        used_ = 0;
        while (have_ < count) {
            const std::uint64_t from = start_ + have_;
            if (from > std::uint64_t(std::numeric_limits<off_t>::max()))
                return false;
            const std::size_t got = readAt(fd_, piece_.data() + have_, piece_.size() - have_, off_t(from));
            if (got == 0)
                return false;
            have_ += got;
        }
        return true;
    }

    int fd_;
    std::vector<unsigned char> piece_;
    std::uint64_t start_ = 0;
    std::size_t have_ = 0, used_ = 0;
};

// Where the decoding of run-length codes stands: what a band's decoding
// starts from.
struct RleState {
    std::uint64_t at = 0; // in the file, the next code
    int y = 0;            // the row, counted as stored (from the bottom, usually)
    int x = 0;            // the pixel within it, up to the width
    // Pixels of palette entry `colour` still to write from (y, x), of the
    // code in progress, and whether that code is a run (an escape's fill
    // otherwise).
    std::int64_t left = 0;
    unsigned char colour = 0;
    bool run = false;
    // The last code was an RLE8 run that ended its row (the decoder then
    // ignores an end-of-line code that follows).
    bool rowEnded = false;
};

enum class RleEnd { Done, Failed, Stopped };

class BmpRows final : public RowDecoder {
public:
    explicit BmpRows(int fd);
    HeaderRead header() const override { return header_; }
    cv::Size size() const override { return header_ == HeaderRead::Ready ? cv::Size(width_, height_) : cv::Size(); }
    bool decode(const RowSink& sink) override;
    // An RLE8 bitmap's indices, a byte a pixel, held until its last band.
    std::uint64_t heldWhileDecoding() const override
    {
        return pixels_ == Pixels::Rle8 ? std::uint64_t(width_) * std::uint64_t(height_) : 0;
    }

private:
    // Where decodeRle's pixels go: the stored rows [first, first + count)
    // into the band.
    struct Target {
        cv::Mat* band;
        int first, count;
        unsigned char* indices; // RLE8, instead of a band: every stored row's indices in turn
    };
    bool decodeRle(const RowSink& sink);
    RleEnd runCodes(RleState& s, CodeReader& codes, int stop, const Target* target, std::vector<RleState>* marks);
    int bandStartingAt(int stored) const;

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
// decoder reads otherwise (32-bit bit fields other than BGRX's) or fails on,
// and an uncompressed file too short for its rows, is declined.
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
        const bool rle = (compression == bmpRle8 && bits == 8) || (compression == bmpRle4 && bits == 4);
        if (!rgb && !fields32 && !rle && !(compression == bmpBitfields && bits == 16))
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
        pixels_ = compression == bmpRle4 ? Pixels::Rle4 : Pixels::Palette4;
        break;
    case 8:
        pixels_ = compression == bmpRle8 ? Pixels::Rle8 : Pixels::Palette8;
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
    if (pixels_ == Pixels::Rle8 || pixels_ == Pixels::Rle4) {
        // OpenCV's decoder counts the bytes an escape code skips in an int:
        // an image where they may pass INT_MAX is left to it.
        if (3 * std::uint64_t(width) * std::uint64_t(height + 1) > std::uint64_t(std::numeric_limits<int>::max()))
            return;
        header_ = HeaderRead::Ready;
        return;
    }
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
    case Pixels::Rle8:
    case Pixels::Rle4:
        break; // decoded by runCodes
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
    if (pixels_ == Pixels::Rle8 || pixels_ == Pixels::Rle4)
        return decodeRle(sink);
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

// The band whose first stored row is `stored`, or -1. Bands are counted
// from the image's top: for rows stored from the bottom, band k's rows are
// stored from height - bandRows * (k + 1) (or 0) on.
int BmpRows::bandStartingAt(int stored) const
{
    const int bands = (height_ + bandRows - 1) / bandRows;
    if (!bottomUp_)
        return stored % bandRows == 0 ? stored / bandRows : -1;
    if (stored == 0)
        return bands - 1;
    return (height_ - stored) % bandRows == 0 ? (height_ - stored) / bandRows - 1 : -1;
}

// `count` pixels from `to` on, of the colours `even` and `odd` in turn.
void paint(unsigned char* to, int count, const unsigned char* even, const unsigned char* odd)
{
    const unsigned char e0 = even[0], e1 = even[1], e2 = even[2];
    const unsigned char o0 = odd[0], o1 = odd[1], o2 = odd[2];
    int i = 0;
    for (; i + 1 < count; i += 2, to += 6) {
        to[0] = e0;
        to[1] = e1;
        to[2] = e2;
        to[3] = o0;
        to[4] = o1;
        to[5] = o2;
    }
    if (i < count) {
        to[0] = e0;
        to[1] = e1;
        to[2] = e2;
    }
}

// `count` (> 0) pixels from `to` on, of the entries `indices` names in
// `colours` (each entry's three bytes, then one more): every pixel but the
// last as one four-byte store whose extra byte the next pixel's overwrites,
// so nothing past the last pixel is written.
void paintIndices(unsigned char* to, int count, const unsigned char* indices, const unsigned char (*colours)[4])
{
    int i = 0;
    for (; i + 1 < count; ++i, to += 3)
        std::memcpy(to, colours[indices[i]], 4);
    std::memcpy(to, colours[indices[i]], 3);
}

// The run-length codes from `s` on, as OpenCV's decoder reads them, until
// the image is complete (Done), stored row `stop` is reached (Stopped), or
// the codes go wrong where that decoder gives up, or the file ends (Failed).
// Each code is two bytes, a count and a value. A count n > 0 is a run of n
// pixels: of entry `value` for RLE8, of the value's two nibbles in turn for
// RLE4; a run past its row's end fails. A count of 0 is an escape: value 0
// ends the row, 1 ends the bitmap, 2 moves by the next two bytes (right,
// up), more is that many indices (bytes, or nibbles high first, padded to
// an even number of bytes), which must fit in the row. An escape fills the
// pixels it passes over with palette entry 0, row after row in storage
// order, and ends the image once it passes the last row; so does an RLE8
// run that reaches its row's end, which also starts the next row.
// Where this decoder differs from the format's own description, it is
// what cv::imread gives: for RLE4 the end of the bitmap ends only the row,
// and a move goes right only, the second byte skipped; for RLE8 a move of
// (dx, dy) passes dx + dy * width pixels, and an end of row that follows a
// run ending its row is ignored. Pixels are written only for the target's
// rows (as indices, for a target of indices); the state at the start of every band's first row goes to `marks`.
RleEnd BmpRows::runCodes(RleState& s, CodeReader& codes, int stop, const Target* target, std::vector<RleState>* marks)
{
    const bool rle8 = pixels_ == Pixels::Rle8;
    const int width = width_;
    const bool indexed = target != nullptr && target->indices != nullptr;
    // Where stored row y's pixel x is in the target's band, or null.
    const auto place = [&](int y, int x) -> unsigned char* {
        if (target != nullptr && target->indices != nullptr)
            return target->indices + (std::size_t(y) * std::size_t(width) + std::size_t(x));
        if (target == nullptr || y < target->first || y >= target->first + target->count)
            return nullptr;
        const int row = bottomUp_ ? target->first + target->count - 1 - y : y - target->first;
        return target->band->ptr(row) + std::size_t(x) * 3;
    };
    // s.left pixels of s.colour from (s.y, s.x) on, to the next row
    // whenever a row is full (and once more at a row's end when 0 are left).
    const auto fill = [&]() -> bool {
        for (;;) {
            const int n = int(std::min<std::int64_t>(s.left, width - s.x));
            if (unsigned char* to = place(s.y, s.x); to != nullptr && indexed)
                std::memset(to, s.colour, std::size_t(n));
            else if (to != nullptr)
                paint(to, n, palette_[s.colour], palette_[s.colour]);
            s.x += n;
            s.left -= n;
            if (s.x == width) {
                s.x = 0;
                if (++s.y >= height_ || s.y == stop)
                    return false;
                if (marks != nullptr) {
                    if (const int band = bandStartingAt(s.y); band >= 0) {
                        (*marks)[std::size_t(band)] = s;
                        (*marks)[std::size_t(band)].at = codes.at();
                    }
                }
            }
            if (s.left == 0)
                return true;
        }
    };
    const auto ended = [&] { return s.y >= height_ ? RleEnd::Done : RleEnd::Stopped; };

    // The code in progress when `s` was taken.
    if (!fill())
        return ended();
    s.rowEnded = s.run && s.rowEnded;
    for (;;) {
        const unsigned char* code = codes.next(2);
        if (code == nullptr)
            return RleEnd::Failed;
        const int count = code[0], value = code[1];
        if (count != 0) {
            if (s.x + count > width)
                return RleEnd::Failed;
            if (rle8 && s.x + count < width) { // within its row: as RLE4's
                if (unsigned char* to = place(s.y, s.x); to != nullptr && indexed)
                    std::memset(to, value, std::size_t(count));
                else if (to != nullptr)
                    paint(to, count, palette_[value], palette_[value]);
                s.x += count;
                s.rowEnded = false;
            } else if (rle8) {
                const int row = s.y;
                s.left = count;
                s.colour = static_cast<unsigned char>(value);
                s.run = true;
                s.rowEnded = true; // if it ends its row, as a mark taken in it says
                if (!fill())
                    return ended();
                s.rowEnded = s.y != row;
            } else {
                if (unsigned char* to = place(s.y, s.x))
                    paint(to, count, palette_[value >> 4], palette_[value & 15]);
                s.x += count;
            }
        } else if (value > 2) {
            if (s.x + value > width)
                return RleEnd::Failed;
            const int bytes = rle8 ? (value + 1) & ~1 : (((value + 1) >> 1) + 1) & ~1;
            unsigned char* to = place(s.y, s.x);
            const unsigned char* indices = codes.next(std::size_t(bytes));
            if (indices == nullptr)
                return RleEnd::Failed;
            if (to != nullptr && indexed)
                std::memcpy(to, indices, std::size_t(value));
            else if (to != nullptr && rle8)
                convertRow(indices, to, value, Pixels::Palette8, palette_);
            else if (to != nullptr)
                convertRow(indices, to, value, Pixels::Palette4, palette_);
            s.x += value;
            s.rowEnded = false;
        } else {
            if (!(rle8 && value == 0 && s.rowEnded)) {
                std::int64_t pass = width - s.x; // to the row's end
                if (value == 2) {
                    const unsigned char* move = codes.next(2);
                    if (move == nullptr)
                        return RleEnd::Failed;
                    pass = move[0] + (rle8 ? std::int64_t(move[1]) * width : 0);
                } else if (value == 1 && rle8) {
                    pass += std::int64_t(height_ - s.y) * width;
                }
                s.left = pass;
                s.colour = 0;
                s.run = false;
                if (!fill())
                    return ended();
            }
            s.rowEnded = false;
        }
    }
}

// The codes make a whole image as OpenCV's decoder reads them before any
// band is given: a file that fails gives no band. RLE8 codes are read once,
// into a plane of indices from which the bands are painted, from the
// image's top (the end of the codes, for rows stored from the bottom).
// RLE4's, in two passes: the first, without writing a pixel, checks them
// and notes where each band's rows start; the second decodes each band
// from there.
bool BmpRows::decodeRle(const RowSink& sink)
{
    try {
        CodeReader codes(fd_);
        const int bands = (height_ + bandRows - 1) / bandRows;
        std::vector<RleState> marks(static_cast<std::size_t>(bands));
        RleState s;
        s.at = offset_;
        if (pixels_ == Pixels::Rle8) {
            unsigned char colours[256][4] {};
            for (int i = 0; i < 256; ++i)
                std::memcpy(colours[i], palette_[i], 3);
            // Written whole, once: its pages are taken at once.
            cv::Mat plane;
            plane.allocator = pictureAllocator();
            plane.create(height_, width_, CV_8UC1);
            const Target whole {nullptr, 0, height_, plane.data};
            codes.seek(offset_);
            if (runCodes(s, codes, -1, &whole, nullptr) != RleEnd::Done)
                return false;
            for (int first = 0; first < height_; first += bandRows) {
                const int count = std::min(bandRows, height_ - first);
                band_ = sink.bandFor(first, count);
                for (int i = 0; i < count; ++i) {
                    const int stored = bottomUp_ ? height_ - 1 - (first + i) : first + i;
                    paintIndices(band_.ptr(i), width_, plane.ptr(stored), colours);
                }
                sink.bandDone(band_, first);
            }
            band_.release();
            return true;
        }
        marks[std::size_t(bandStartingAt(0))] = s;
        codes.seek(offset_);
        if (runCodes(s, codes, -1, nullptr, &marks) != RleEnd::Done)
            return false;
        for (int band = 0; band < bands; ++band) {
            const int first = band * bandRows;
            const int count = std::min(bandRows, height_ - first);
            const int stored = bottomUp_ ? height_ - first - count : first;
            band_ = sink.bandFor(first, count);
            const Target target {&band_, stored, count, nullptr};
            RleState from = marks[std::size_t(band)];
            codes.seek(from.at);
            if (runCodes(from, codes, stored + count, &target, nullptr) == RleEnd::Failed)
                return false; // changed since the first pass
            sink.bandDone(band_, first);
        }
        band_.release();
        return true;
    } catch (const std::exception&) {
        return false; // no memory for the marks, the indices or a band
    }
}

} // namespace

std::unique_ptr<RowDecoder> bmpRows(int fd)
{
    return RowDecoder::madeFor<BmpRows>(fd);
}

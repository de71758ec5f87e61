// SPDX-License-Identifier: MIT
// Direct decoders for the common formats (JPEG, PNG, BMP and WebP, in row
// bands), each giving exactly what
// cv::imread(..., cv::IMREAD_COLOR) gives, without OpenCV's codecs library.
// Each takes only the cases it can vouch for and declines the rest, for
// OpenCV to decode, warn and fail exactly as it does. None throws (an
// allocation failure is a decline or a failure) nor prints.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

// Where a row decoder puts the rows it decodes, in bands from the top:
// bandFor(first, count) gives the matrix for rows [first, first + count)
// (CV_8UC3, `count` rows of the image's width, any stride), and
// bandDone(band, first) is called on it once they are decoded.
struct RowSink {
    std::function<cv::Mat(int first, int count)> bandFor;
    std::function<void(cv::Mat& band, int first)> bandDone;
};

// What reading a file's header came to: the pixels can be decoded in row
// bands (Ready); the file is one for the whole-image load (Declined); or it
// cannot be loaded at all (Failed), as OpenCV's decoder would fail on it.
enum class HeaderRead { Ready, Declined, Failed };

// A row decoder of one file, whatever its format: header() is the verdict
// of the header, read when it was made; size() the image's when Ready;
// decode() every row once, in bands of a few rows, false when decoding
// fails midway (the sink has had the rows before the failure).
class RowDecoder {
public:
    virtual ~RowDecoder() = default;
    virtual HeaderRead header() const = 0;
    virtual cv::Size size() const = 0;
    virtual bool decode(const RowSink& sink) = 0;
    // The bytes decode() holds besides the sink's bands, known from the
    // header.
    virtual std::uint64_t heldWhileDecoding() const { return 0; }

    // A `Rows` made for `fd`, or a null pointer when there is no memory
    // for it: what each format's maker returns.
    template <typename Rows> static std::unique_ptr<RowDecoder> madeFor(int fd)
    {
        try {
            return std::make_unique<Rows>(fd);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
};

// A JPEG read from the descriptor `fd` (at its start) in pieces, never whole,
// and decoded in row bands straight into the sink's matrices, exactly as
// cv::imread decodes the file: libjpeg with OpenCV's settings, its file
// reader's end (a file cut short ends in an end-of-image marker, with a
// warning), and warnings decoded through as OpenCV does (it prints them, and
// carries on); libjpeg writes BGR straight into the bands. The constructor
// reads the header and takes an 8-bit grey or YCbCr JPEG with Huffman tables
// whose first APP1 segment asks for no EXIF rotation, and whose size OpenCV's
// default limits accept; it declines the rest (CMYK, 12-bit, rotated, a
// motion-JPEG frame, past OpenCV's limits). Never throws (an allocation
// failure is Failed) nor prints; the descriptor stays the caller's.
class JpegRows final : public RowDecoder {
public:
    explicit JpegRows(int fd);
    ~JpegRows() override;
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;

    HeaderRead header() const override;
    // The size the header declares (as stored, before any turn), once it
    // has been read (Ready or Declined).
    cv::Size size() const override;
    // The bytes of coefficients libjpeg will hold while decoding a file of
    // several scans (progressive), whichever decoder takes it; 0 for a
    // single scan or a header that failed. Known from the header alone.
    std::uint64_t coefficientBytes() const;
    // Every row, in bands of a few rows; false when decoding fails midway
    // (the sink has had the rows before the failure). An error after the
    // last row (in the markers where the file should end) is not a failure,
    // as OpenCV's decoder has the picture by then; nor is a warning. A file
    // of more scans than any encoder writes fails.
    bool decode(const RowSink& sink) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A PNG of any colour type and depth, interlaced or not, read from `fd` in
// pieces and decoded in row bands through the very transformations OpenCV
// asks libpng for (16-bit samples stripped to their high byte, alpha
// stripped, palette and grey expanded, BGR order), exactly as cv::imread
// decodes it: warnings decoded through, as OpenCV does; an error, also one
// in the chunks after the image data, fails. An interlaced one holds its even rows (half
// its size at 3 bytes a pixel, and nothing more) until its first six passes
// are read; the last pass, its odd rows, is then decoded into the bands.
// Declined: past OpenCV's limits. Otherwise as JpegRows.
class PngRows final : public RowDecoder {
public:
    explicit PngRows(int fd);
    ~PngRows() override;
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;

    HeaderRead header() const override;
    cv::Size size() const override;
    bool decode(const RowSink& sink) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A Windows bitmap read from `fd` in row bands, each band's rows with one
// read (from the end backwards for the usual rows stored from the bottom),
// exactly as cv::imread decodes it: uncompressed palette (1, 4, 8 bits),
// 16-bit (5-5-5), BGR and BGRX rows, BGRX as bit fields too, 16-bit
// bit-field (5-5-5, 5-6-5) rows, and run-length coded palette indices
// (RLE8, RLE4), whose codes are read through once to check them and note
// where each band starts, then again band by band. Declined: other bit
// fields, what OpenCV's decoder refuses at the header (an uncompressed file
// shorter than its rows included), past OpenCV's limits. Never throws (no
// memory is a null pointer or Failed) nor prints; the descriptor stays the
// caller's.
std::unique_ptr<RowDecoder> bmpRows(int fd);

// A WebP still image (lossy or lossless, with or without alpha) read from
// `fd` piece by piece and decoded by libwebp's incremental decoder, its rows
// handed over in bands as they are finished, exactly as cv::imread decodes
// it: the same output mode (BGR, or BGRA with the alpha then dropped).
// Only the rows not yet handed over are held, besides libwebp's own state
// (a lossless image keeps all its pixels there). Declined: animations,
// files with EXIF data, what OpenCV's decoder refuses (more than its largest
// file, a header libwebp fails on) or libwebp would find cut short, past
// OpenCV's limits. Otherwise as bmpRows.
std::unique_ptr<RowDecoder> webpRows(int fd);

// The most scans a JPEG may have: far past what any encoder writes (a
// progressive file has about ten, a few dozen at most: one a band of
// coefficients, component and bit), as libjpeg-turbo's own tools bound it.
// Each scan is a pass over the whole image, so the time a file takes grows
// with their count, not its size.
constexpr int jpegScanLimit = 1000;

// The rows a row decoder hands over at a time: one MCU row of a 4:2:0 JPEG,
// few enough to stay in cache while they are filtered and folded.
constexpr int bandRows = 16;

// OpenCV's default limits on the size of a decoded image. When any is set
// through the environment, the decoders leave every file to OpenCV.
inline bool withinOpenCvLimits(std::uint64_t width, std::uint64_t height)
{
    for (const char* name : {"OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT", "OPENCV_IO_MAX_IMAGE_PIXELS"})
        if (std::getenv(name) != nullptr)
            return false;
    return width > 0 && height > 0 && width <= (1u << 20) && height <= (1u << 20) && width * height <= (1u << 30);
}

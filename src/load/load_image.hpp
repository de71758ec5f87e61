// SPDX-License-Identifier: MIT
// Loading the image the way the viewer does: the header first, then the
// pixels in row bands.
#pragma once

#include "direct_decode.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The regular file at `path`, opened and its header read: its size is known
// before any pixel is decoded. The path is handed to the system unaltered,
// and opened once: every read, probe and decode after uses that descriptor
// (OpenCV's codecs its entry in /proc), so what is put at the path meanwhile
// is never read. Opening never waits (a named pipe, a device: refused).
//
// A JPEG, PNG, BMP or WebP that the row decoders take (direct_decode.hpp) is
// read from the file in pieces and decoded band by band into the matrices a
// RowSink gives, so the whole image is never held (but for an interlaced
// PNG's, which is whole only after its last pass): the bytes are exactly
// cv::imread(path, cv::IMREAD_COLOR)'s. Anything else (other formats, what
// the row decoders decline) is loaded whole when the file is opened, by
// OpenCV's codecs, and handed over in the same bands.
//
// `readable()` is false when the file cannot be loaded: missing, unreadable,
// not a regular file, not an image, a header or (for a whole-image load) any
// part the decoder refuses, larger than the decoder accepts or memory allows,
// or a JPEG of more scans than any encoder writes (jpegScanLimit); failure()
// then says why. decode() is false when the pixels fail midway; it can be
// called once.
//
// Never throws, writes no file, and nothing reaches stderr while the
// constructor or decode() runs (the decoders' own messages included), so both
// must be called while the process has one thread. Another process cutting
// the file short meanwhile gets the image as it was read (a JPEG ends grey,
// as libjpeg's file reader makes it), or a failure, never a signal.
// Why a file cannot be loaded.
enum class LoadFailure {
    none,          // it can: readable()
    notAnImage,    // any of the reasons above
    codecsMissing, // only OpenCV's codecs could tell, and they cannot be opened
                   // (codecs_on_demand.hpp): the file may be a good image
    outOfMemory,   // the decoder would hold more than the system can give
                   // (the address-space limit where one is set, else the
                   // memory available): a progressive JPEG's coefficients,
                   // an RLE8 bitmap's indices.
                   // Nothing was allocated.
};

class ImageFile {
public:
    explicit ImageFile(const char* path);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool readable() const { return size_.area() > 0; }
    LoadFailure failure() const { return readable() ? LoadFailure::none : failure_; }
    // The bytes the decoder holds while decode() runs, beyond the bands:
    // a progressive JPEG's coefficients, an RLE8 bitmap's indices, else 0.
    std::uint64_t heldWhileDecoding() const { return heldWhileDecoding_; }
    cv::Size size() const { return size_; }
    bool decode(const RowSink& sink);
    // A name that opens this very file again (its descriptor's entry in
    // /proc), whatever has happened at the path since.
    std::string sameFile() const;

private:
    int fd_ = -1;
    std::unique_ptr<RowDecoder> rows_; // the row decoder that took the file
    cv::Mat whole_;                    // a whole-image load
    cv::Size size_;
    LoadFailure failure_ = LoadFailure::notAnImage;
    std::uint64_t heldWhileDecoding_ = 0;
};

// A sink with one matrix of bandRows rows of `width` pixels (CV_8UC3), given
// for every band in turn, and bandDone called on each band once it is
// decoded: a file decoded through it holds one band of its pixels at a time.
RowSink oneBandAtATime(int width, std::function<void(cv::Mat& band, int first)> bandDone);

// The whole image decoded as 8-bit, three-channel colour (CV_8UC3), whatever
// the file holds (grey, alpha, 16-bit...), or an empty matrix when it cannot
// be: ImageFile's bands put together, under the same conditions.
cv::Mat loadColourImage(const char* path);

// SPDX-License-Identifier: MIT
// OpenCV's own image codecs, for what the direct decoders (direct_decode.hpp)
// do not take: libopencv_imgcodecs is opened when the first such file comes,
// not when the program starts.
//
// Why: that library needs 139 shared libraries (GDAL's alone are most of
// them), and loading them costs about 100 ms on every run whatever the image
// (hyperfine: an empty main() linked against it takes 111 ms, linked against
// highgui alone 15 ms). Nothing in the program links it, so with
// -Wl,--as-needed it is not among the program's needs; a test checks that a
// JPEG and a PNG never load it.
//
// Each function is OpenCV's own, called through the opened library, and
// behaves as it does (it may throw cv::Exception). When the library cannot be
// opened, nothing can be read: false, or an empty matrix, and
// openCvCodecsMissing says so.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

// cv::haveImageReader(path): whether a decoder recognises the file's start.
bool openCvRecognises(const char* path);

// cv::imread(path, cv::IMREAD_COLOR).
cv::Mat openCvRead(const char* path);

// cv::imdecode(bytes, cv::IMREAD_COLOR).
cv::Mat openCvDecode(const std::vector<uchar>& bytes);

// When a file has needed the codecs library and it could not be opened (not
// installed, or a library it needs missing): its soname, else nullptr. A file
// that is not an image at all needs it too (to be told so), so an image that
// did not load may be a good one: only the codecs can tell.
const char* openCvCodecsMissing();

// SPDX-License-Identifier: MIT
// OpenCV's own image codecs, for what the direct decoders (direct_decode.hpp)
// do not take: the program's codecs plugin (codecs_plugin.hpp), and with it
// libopencv_imgcodecs, is opened when the first such file comes, not when
// the program starts.
//
// Why: that library needs well over a hundred shared libraries (GDAL's are
// most of them), whose loading costs more on every run than the whole of
// showing a photo otherwise (docs/2027-01-03-measurements.md). Nothing in the
// program itself links it; a test checks that JPEG, PNG, BMP and WebP
// pictures never load it.
#pragma once

#include "codecs_plugin.hpp"

#include <opencv2/core.hpp>

#include <vector>

// OpenCV's codecs, reached through the plugin, which is opened on the first
// call, from the program's private library folder as found from the
// executable's folder (installed, or in the build tree: see CMakeLists.txt).
// Null when it cannot be opened: not installed, or OpenCV's codecs library,
// which it needs, missing. Then only OpenCV's codecs could tell whether a
// file is a good image.
class OpenCvCodecs {
public:
    // cv::haveImageReader(path): whether a decoder recognises the file's start.
    bool recognises(const char* path) const;
    // cv::imread(path, cv::IMREAD_COLOR); empty when it fails.
    cv::Mat read(const char* path) const;
    // cv::imdecode(bytes, cv::IMREAD_COLOR); empty when it fails.
    cv::Mat decode(const std::vector<uchar>& bytes) const;

private:
    friend const OpenCvCodecs* openCvCodecs();
    decltype(&falloff_codecs_recognise) recognise_ = nullptr;
    decltype(&falloff_codecs_read) read_ = nullptr;
    decltype(&falloff_codecs_decode) decode_ = nullptr;
};
const OpenCvCodecs* openCvCodecs();

// The soname of OpenCV's codecs library, which the plugin needs: what a
// missing one is called on the program's line.
const char* openCvCodecsLibrary();

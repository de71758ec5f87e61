// SPDX-License-Identifier: MIT
// The program's codecs plugin, libfalloff_codecs.so: the one part of the
// program linked against OpenCV's codecs library, opened with dlopen only
// when a file needs it (see codecs_on_demand.hpp), and called through these
// C functions. Each is OpenCV's own call and decodes as it does; none
// throws: what OpenCV throws (a header declaring more pixels than it
// accepts, no memory for the pixels) is a file that cannot be read.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

extern "C" {

// cv::haveImageReader(path): whether a decoder recognises the file's start.
bool falloff_codecs_recognise(const char* path);

// cv::imread(path, cv::IMREAD_COLOR) into `image`; false when it is empty.
bool falloff_codecs_read(const char* path, cv::Mat* image);

// cv::imdecode of the `size` bytes at `bytes`, cv::IMREAD_COLOR, into
// `image`; false when it is empty.
bool falloff_codecs_decode(const unsigned char* bytes, std::size_t size, cv::Mat* image);
}

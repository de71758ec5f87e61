// A direct JPEG decoder for the common photograph, exactly cv::imread's.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

// The JPEG in data[0, size) decoded as cv::imread(..., cv::IMREAD_COLOR)
// decodes it, to the same bytes, or an empty matrix when this decoder
// declines it. It takes only the case it can vouch for: an 8-bit grey or
// YCbCr JPEG that decodes without a single libjpeg warning or error, whose
// first APP1 segment asks for no EXIF rotation, and whose size OpenCV's
// default limits accept. Everything else (CMYK, 12-bit, rotated, damaged,
// not a JPEG) is left to OpenCV, which then decodes, warns and fails exactly
// as it does. libjpeg writes BGR straight into the matrix, which saves
// OpenCV's separate RGB-to-BGR pass (24 MP: 354 against 399 ms, perf stat,
// 10 runs). Backing the matrix with huge pages (madvise) cut the page faults
// from 27 800 to 11 000 but not the time: the kernel compacts memory for
// them on the spot.
// Never throws (an allocation failure is a decline) and prints nothing.
cv::Mat decodeJpeg(const unsigned char* data, std::size_t size);

// Loading the image the way the viewer does.
#pragma once

#include <opencv2/core.hpp>

// The regular file at `path` decoded as 8-bit, three-channel colour
// (CV_8UC3), whatever it holds (grey, alpha, 16-bit...), or an empty matrix
// when it cannot be: missing, unreadable, not a regular file, not an image,
// or larger than the decoder accepts or memory allows. The path is handed to
// the system unaltered.
//
// Never throws, writes no file, and nothing reaches stderr while it runs
// (the decoders' own messages included), so it must be called while the
// process has one thread. Another process cutting the file short meanwhile
// gets the image as it was read, or an empty matrix, never a signal.
cv::Mat loadColourImage(const char* path);

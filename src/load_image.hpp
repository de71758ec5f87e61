// Loading the image the way the viewer does.
#pragma once

#include <opencv2/core.hpp>

// The file at `path` decoded as 8-bit, three-channel colour (CV_8UC3),
// whatever it holds (grey, alpha, 16-bit...), or an empty matrix when it
// cannot be: missing, unreadable, not an image, or larger than the decoder
// accepts. Never throws and prints nothing of its own; the path is handed to
// the decoder unaltered.
cv::Mat loadColourImage(const char* path);

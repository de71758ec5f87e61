// SPDX-License-Identifier: MIT
// Prints which OpenCV and image libraries this machine decodes with, against
// those the decoder-dependent expectations were recorded with: what the
// corpus test says when this machine's encoders write other bytes.
#include "decoders.hpp"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>

int main()
{
    // A call into imgcodecs keeps it linked, and with it the decoders it
    // loads, even where the linker drops unused libraries.
    (void)cv::haveImageWriter(".png");
    std::puts(decoders::note().c_str());
}

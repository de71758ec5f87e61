// SPDX-License-Identifier: MIT
// libjpeg's own encoder, for the JPEGs cv::imwrite cannot make: other chroma
// subsamplings, grey from colour, CMYK and YCCK, progressive or not.
#pragma once

#include "exif.hpp"

#include <opencv2/core.hpp>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

enum class Stored { Grey, YCbCr, Cmyk, Ycck };

struct JpegKind {
    Stored stored = Stored::YCbCr;
    int hSampling = 2; // of the first component; the others 1
    int vSampling = 2;
    bool progressive = false;
};

// `bgr` encoded at quality 90: grey from its green channel; CMYK and YCCK
// from its three channels and a fourth that grows along each row.
inline Bytes libjpegEncode(const cv::Mat& bgr, const JpegKind& kind)
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(bgr.cols);
    info.image_height = JDIMENSION(bgr.rows);
    const bool four = kind.stored == Stored::Cmyk || kind.stored == Stored::Ycck;
    const bool grey = kind.stored == Stored::Grey;
    info.input_components = grey ? 1 : four ? 4 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : four ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    if (kind.stored == Stored::Ycck)
        jpeg_set_colorspace(&info, JCS_YCCK);
    jpeg_set_quality(&info, 90, TRUE);
    if (!grey && !four) {
        info.comp_info[0].h_samp_factor = kind.hSampling;
        info.comp_info[0].v_samp_factor = kind.vSampling;
    }
    if (kind.progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(std::size_t(bgr.cols) * 4);
    while (info.next_scanline < info.image_height) {
        const unsigned char* source = bgr.ptr(int(info.next_scanline));
        unsigned char* line = row.data();
        if (grey)
            for (std::size_t x = 0; x < std::size_t(bgr.cols); ++x)
                line[x] = source[3 * x + 1];
        else if (four)
            for (std::size_t x = 0; x < std::size_t(bgr.cols); ++x) {
                std::copy(source + 3 * x, source + 3 * x + 3, line + 4 * x);
                line[4 * x + 3] = std::uint8_t(x);
            }
        else
            std::copy(source, source + std::size_t(bgr.cols) * 3, line);
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

#include "direct_decode.hpp"

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to decode(). Warnings (corrupt data it works around) are only
// counted: any warning makes the decoder decline, so that OpenCV decodes the
// file again and prints its warning as it always does.
struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    int warnings;
};

void onError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1);
}

void onMessage(j_common_ptr info, int level)
{
    if (level < 0)
        ++reinterpret_cast<Errors*>(info->err)->warnings;
}

// OpenCV reads the orientation from the first APP1 segment whatever it holds:
// six bytes past its start (where "Exif\0\0" ends) it expects a TIFF header,
// and takes the 16 bits at byte 8 of the first entry of the first directory
// tagged 0x0112. True when that cannot be anything but "as stored" (1): no
// such entry, or one reading 1, in a directory that lies wholly inside the
// segment. A directory that is cut short is declined, not guessed at.
bool asStored(const jpeg_saved_marker_ptr markers)
{
    jpeg_saved_marker_ptr app1 = markers;
    while (app1 != nullptr && app1->marker != JPEG_APP0 + 1)
        app1 = app1->next;
    if (app1 == nullptr || app1->data_length <= 6)
        return true;
    const unsigned char* const tiff = app1->data + 6;
    const std::size_t size = app1->data_length - 6;
    if (size < 8)
        return false;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    const bool big = tiff[0] == 'M' && tiff[1] == 'M';
    if (!little && !big)
        return false;
    auto u16 = [&](std::size_t at) {
        return little ? unsigned(tiff[at] | tiff[at + 1] << 8) : unsigned(tiff[at] << 8 | tiff[at + 1]);
    };
    auto u32 = [&](std::size_t at) {
        return little ? u16(at) | std::uint32_t(u16(at + 2)) << 16 : u16(at) << 16 | u16(at + 2);
    };
    if (u16(2) != 0x2a)
        return false;
    const std::size_t directory = u32(4);
    if (directory > size || size - directory < 2)
        return false;
    const std::size_t entries = u16(directory);
    if ((size - directory - 2) / 12 < entries)
        return false;
    bool found = false;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = directory + 2 + 12 * i;
        if (u16(entry) != 0x0112)
            continue;
        if (found || u16(entry + 8) != 1)
            return false;
        found = true;
    }
    return true;
}

// Everything that outlives a jump back from onError lives here, outside
// decode()'s frame.
struct Decoder {
    jpeg_decompress_struct info;
    Errors errors;
    cv::Mat image;
};

bool decode(Decoder& d, const unsigned char* data, std::size_t size)
{
    if (setjmp(d.errors.jump) != 0)
        return false;
    jpeg_create_decompress(&d.info);
    jpeg_mem_src(&d.info, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&d.info, JPEG_APP0 + 1, 0xffff);
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK || d.errors.warnings != 0)
        return false;
    const bool grey = d.info.num_components == 1 && d.info.jpeg_color_space == JCS_GRAYSCALE;
    const bool ycc = d.info.num_components == 3 && d.info.jpeg_color_space == JCS_YCbCr;
    // A motion-JPEG frame without Huffman tables is declined: OpenCV gives it
    // standard ones.
    const bool tables = d.info.ac_huff_tbl_ptrs[0] != nullptr || d.info.ac_huff_tbl_ptrs[1] != nullptr
        || d.info.dc_huff_tbl_ptrs[0] != nullptr || d.info.dc_huff_tbl_ptrs[1] != nullptr;
    if (!(grey || ycc) || d.info.data_precision != 8 || !tables
        || !withinOpenCvLimits(d.info.image_width, d.info.image_height) || !asStored(d.info.marker_list))
        return false;
    d.info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d.info);
    if (d.info.output_components != 3 || d.info.output_width != d.info.image_width
        || d.info.output_height != d.info.image_height || d.errors.warnings != 0)
        return false;
    d.image.create(int(d.info.output_height), int(d.info.output_width), CV_8UC3);
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW rows[8];
        const JDIMENSION first = d.info.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(8, d.info.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = d.image.ptr(int(first + i));
        jpeg_read_scanlines(&d.info, rows, count);
    }
    jpeg_finish_decompress(&d.info);
    return d.errors.warnings == 0;
}

} // namespace

// Measured and not taken: backing the matrix with huge pages (madvise) cut
// the page faults of a 24 MP decode from 27 800 to 11 000 but not the time:
// the kernel compacts memory for them on the spot.
cv::Mat decodeJpeg(const unsigned char* data, std::size_t size)
{
    if (size < 3 || data[0] != 0xff || data[1] != 0xd8 || data[2] != 0xff)
        return cv::Mat();
    Decoder d {};
    d.info.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = onError;
    d.errors.manager.emit_message = onMessage;
    bool ok = false;
    try {
        ok = decode(d, data, size);
    } catch (const std::exception&) {
        ok = false; // no memory for the matrix
    }
    jpeg_destroy_decompress(&d.info);
    return ok ? d.image : cv::Mat();
}

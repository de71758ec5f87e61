#include "direct_decode.hpp"

#include <png.h>

#include <cstring>
#include <exception>
#include <vector>

namespace {

// Everything that outlives a jump back from onError lives here, outside
// decode()'s frame.
struct Decoder {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    int warnings = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end = nullptr;
    std::vector<png_bytep> rows;
    cv::Mat image;
};

void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Any warning makes the decoder decline, so that OpenCV decodes the file
// again and libpng prints its warning as it always does.
void onWarning(png_structp png, png_const_charp)
{
    ++static_cast<Decoder*>(png_get_error_ptr(png))->warnings;
}

void readBytes(png_structp png, png_bytep out, png_size_t count)
{
    auto* d = static_cast<Decoder*>(png_get_io_ptr(png));
    if (d->size - d->at < count)
        png_error(png, "cut short");
    std::memcpy(out, d->data + d->at, count);
    d->at += count;
}

bool decode(Decoder& d)
{
    if (setjmp(png_jmpbuf(d.png)) != 0)
        return false;
    png_set_read_fn(d.png, &d, readBytes);
    png_read_info(d.png, d.info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(d.png, d.info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    if (d.warnings != 0 || depth > 8 || !withinOpenCvLimits(width, height))
        return false;
    // OpenCV's requests for an 8-bit, three-channel image, the same calls
    // under the same conditions.
    png_set_strip_alpha(d.png);
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(d.png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8)
        png_set_expand_gray_1_2_4_to_8(d.png);
    if ((colour & PNG_COLOR_MASK_COLOR) != 0)
        png_set_bgr(d.png);
    else
        png_set_gray_to_rgb(d.png);
    png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);
    if (png_get_channels(d.png, d.info) != 3 || png_get_bit_depth(d.png, d.info) != 8
        || png_get_rowbytes(d.png, d.info) != std::size_t(width) * 3)
        return false;
    d.image.create(int(height), int(width), CV_8UC3);
    d.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        d.rows[y] = d.image.ptr(int(y));
    png_read_image(d.png, d.rows.data());
    png_read_end(d.png, d.end);
    return d.warnings == 0;
}

} // namespace

cv::Mat decodePng(const unsigned char* data, std::size_t size)
{
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0)
        return cv::Mat();
    Decoder d;
    d.data = data;
    d.size = size;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onError, onWarning);
    if (d.png == nullptr)
        return cv::Mat();
    d.info = png_create_info_struct(d.png);
    d.end = png_create_info_struct(d.png);
    bool ok = false;
    try {
        ok = d.info != nullptr && d.end != nullptr && decode(d);
    } catch (const std::exception&) {
        ok = false; // no memory for the matrix
    }
    png_destroy_read_struct(&d.png, &d.info, &d.end);
    return ok ? d.image : cv::Mat();
}

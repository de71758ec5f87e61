// SPDX-License-Identifier: MIT
#include "direct_decode.hpp"
#include "file_pieces.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace {

void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// OpenCV's requests for an 8-bit, three-channel image, the same calls under
// the same conditions; false when the result would not be that. Without
// `joinPasses`, an interlaced image's rows come pass by pass, each of its
// pass's pixels only, to be put in place by the caller: every request but
// that one acts on each pixel alone, so the pixels are the same.
bool askForBgr(png_structp png, png_infop info, bool joinPasses = true)
{
    const png_byte colour = png_get_color_type(png, info);
    const png_byte depth = png_get_bit_depth(png, info);
    // 16-bit samples keep their high byte, as libpng strips them for
    // OpenCV's 8-bit matrix.
    if (depth == 16)
        png_set_strip_16(png);
    png_set_strip_alpha(png);
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if ((colour & PNG_COLOR_MASK_COLOR) != 0)
        png_set_bgr(png);
    else
        png_set_gray_to_rgb(png);
    if (joinPasses)
        png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_channels(png, info) == 3 && png_get_bit_depth(png, info) == 8
        && png_get_rowbytes(png, info) == std::size_t(png_get_image_width(png, info)) * 3;
}

// The header's checks: true when the rows can be decoded here as OpenCV
// would decode them.
bool takenHere(png_structp png, png_infop info)
{
    return withinOpenCvLimits(png_get_image_width(png, info), png_get_image_height(png, info));
}

// Reads the file in pieces into a buffer of its own: the whole file is never
// in memory. A file that ends before libpng is done is an error, as in
// OpenCV's reader.
struct FileReader {
    FilePieces file;
    unsigned char buffer[65536];
    std::size_t at = 0, size = 0;
};

void readFile(png_structp png, png_bytep out, png_size_t count)
{
    auto* r = static_cast<FileReader*>(png_get_io_ptr(png));
    while (count > 0) {
        if (r->at == r->size) {
            r->size = r->file.next(r->buffer, sizeof r->buffer);
            if (r->size == 0)
                png_error(png, "cut short");
            r->at = 0;
        }
        const std::size_t n = std::min(count, r->size - r->at);
        std::memcpy(out, r->buffer + r->at, n);
        r->at += n;
        out += n;
        count -= n;
    }
}

// The passes of an Adam7-interlaced image, the only interlacing PNG has:
// all but the last cover the even rows only; the last, every odd row whole.
constexpr int adam7Passes = 7;

// The pixels of the first six passes, read in turn, each put in its place
// among the even rows (evenRows row k: image row 2k); libpng skips the
// passes that have no pixel.
void readEvenRows(png_structp png, int width, int height, cv::Mat& evenRows, std::vector<unsigned char>& passRow)
{
    for (int pass = 0; pass < adam7Passes - 1; ++pass) {
        const int columns = int(PNG_PASS_COLS(png_uint_32(width), pass));
        const int rows = int(PNG_PASS_ROWS(png_uint_32(height), pass));
        if (columns == 0 || rows == 0)
            continue;
        const int x0 = int(PNG_PASS_START_COL(pass)), dx = 1 << PNG_PASS_COL_SHIFT(pass);
        const int y0 = int(PNG_PASS_START_ROW(pass)), dy = 1 << PNG_PASS_ROW_SHIFT(pass);
        for (int j = 0; j < rows; ++j) {
            png_read_row(png, passRow.data(), nullptr);
            unsigned char* out = evenRows.ptr((y0 + j * dy) / 2) + 3 * std::size_t(x0);
            for (int i = 0; i < columns; ++i, out += 3 * std::size_t(dx))
                std::memcpy(out, passRow.data() + 3 * std::size_t(i), 3);
        }
    }
}

// Warnings are neither printed nor heeded: the rows are decoded through them,
// as OpenCV decodes (it prints them and carries on).
void ignoreWarning(png_structp, png_const_charp) { }

} // namespace

struct PngRows::State {
    FileReader reader;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end = nullptr;
    cv::Mat band;
    cv::Mat evenRows; // an interlaced image's, its first six passes put together
    std::vector<unsigned char> passRow;
    bool interlaced = false;
    HeaderRead header = HeaderRead::Failed;
};

PngRows::PngRows(int fd)
{
    try {
        state_ = std::make_unique<State>();
    } catch (const std::exception&) {
        return;
    }
    State& s = *state_;
    s.reader.file.fd = fd;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, onError, ignoreWarning);
    if (s.png == nullptr)
        return;
    s.info = png_create_info_struct(s.png);
    s.end = png_create_info_struct(s.png);
    if (s.info == nullptr || s.end == nullptr)
        return;
    if (setjmp(png_jmpbuf(s.png)) != 0) {
        s.header = HeaderRead::Failed;
        return;
    }
    png_set_read_fn(s.png, &s.reader, readFile);
    png_read_info(s.png, s.info);
    s.interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
    if (!takenHere(s.png, s.info)) {
        s.header = HeaderRead::Declined;
        return;
    }
    s.header = askForBgr(s.png, s.info, !s.interlaced) ? HeaderRead::Ready : HeaderRead::Declined;
}

PngRows::~PngRows()
{
    if (state_ != nullptr && state_->png != nullptr)
        png_destroy_read_struct(&state_->png, &state_->info, &state_->end);
}

HeaderRead PngRows::header() const
{
    return state_ != nullptr ? state_->header : HeaderRead::Failed;
}

cv::Size PngRows::size() const
{
    return header() == HeaderRead::Ready ? cv::Size(int(png_get_image_width(state_->png, state_->info)),
                                                    int(png_get_image_height(state_->png, state_->info)))
                                         : cv::Size();
}

bool PngRows::decode(const RowSink& sink)
{
    if (header() != HeaderRead::Ready)
        return false;
    State& s = *state_;
    s.header = HeaderRead::Failed; // once
    if (setjmp(png_jmpbuf(s.png)) != 0)
        return false;
    try {
        const int width = int(png_get_image_width(s.png, s.info));
        const int height = int(png_get_image_height(s.png, s.info));
        // An interlaced image's even rows are complete after its sixth pass,
        // and are held until then; its odd rows come whole in the last pass,
        // top to bottom, each read straight into its band.
        if (s.interlaced) {
            s.evenRows.create((height + 1) / 2, width, CV_8UC3);
            s.passRow.resize(std::size_t(width) * 3);
            readEvenRows(s.png, width, height, s.evenRows, s.passRow);
        }
        for (int first = 0; first < height; first += bandRows) {
            const int count = std::min(bandRows, height - first);
            s.band = sink.bandFor(first, count);
            for (int i = 0; i < count; ++i) {
                const int y = first + i;
                if (s.interlaced && y % 2 == 0)
                    std::memcpy(s.band.ptr(i), s.evenRows.ptr(y / 2), std::size_t(width) * 3);
                else
                    png_read_row(s.png, s.band.ptr(i), nullptr);
            }
            sink.bandDone(s.band, first);
        }
        s.band.release();
        s.evenRows.release();
        // The chunks after the image data: an error there fails, as in
        // OpenCV (a file cut after its last image data is not shown).
        png_read_end(s.png, s.end);
        return true;
    } catch (const std::exception&) {
        return false; // the sink had no memory for a band
    }
}

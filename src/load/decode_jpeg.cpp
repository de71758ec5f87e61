// SPDX-License-Identifier: MIT
#include "direct_decode.hpp"
#include "file_pieces.hpp"

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
// After jpeglib.h: ERREXIT and WARNMS, for the file source.
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the call that set `jump`. Warnings (corrupt data it works
// around) and its trace messages are not printed: the rows decode through
// them, as OpenCV's do.
struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void onError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1);
}

void onMessage(j_common_ptr, int) { }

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
        return true; // OpenCV's reader stops short of the first directory
    // OpenCV reads any start but "II" as big-endian, and finds no tag at all
    // where the TIFF mark (0x2a) is missing: an XMP packet (editors often
    // write it first), a comment.
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    auto u16 = [&](std::size_t at) {
        return little ? unsigned(tiff[at] | tiff[at + 1] << 8) : unsigned(tiff[at] << 8 | tiff[at + 1]);
    };
    auto u32 = [&](std::size_t at) {
        return little ? u16(at) | std::uint32_t(u16(at + 2)) << 16 : u16(at) << 16 | u16(at + 2);
    };
    if (u16(2) != 0x2a)
        return true;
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

// The header's checks: true when the rows can be decoded here exactly as
// OpenCV would.
bool takenHere(const jpeg_decompress_struct& info)
{
    const bool grey = info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE;
    const bool ycc = info.num_components == 3 && info.jpeg_color_space == JCS_YCbCr;
    // A motion-JPEG frame without Huffman tables is declined: OpenCV gives it
    // standard ones.
    const bool tables = info.ac_huff_tbl_ptrs[0] != nullptr || info.ac_huff_tbl_ptrs[1] != nullptr
        || info.dc_huff_tbl_ptrs[0] != nullptr || info.dc_huff_tbl_ptrs[1] != nullptr;
    return (grey || ycc) && info.data_precision == 8 && tables
        && withinOpenCvLimits(info.image_width, info.image_height) && asStored(info.marker_list);
}

// Starts the decompression into BGR, then hands every row to the sink in
// bands, and sets `rowsDone` once the last has been handed over. Only called
// with info's error manager's jump set; `band` and `rowsDone` live outside
// the frames a jump leaves (longjmp runs no destructor).
bool decodeRows(jpeg_decompress_struct& info, const RowSink& sink, cv::Mat& band, bool& rowsDone)
{
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    if (info.output_components != 3 || info.output_width != info.image_width || info.output_height != info.image_height)
        return false;
    const int height = int(info.output_height);
    for (int first = 0; first < height; first += bandRows) {
        const int count = std::min(bandRows, height - first);
        band = sink.bandFor(first, count);
        JSAMPROW rows[bandRows];
        for (int i = 0; i < count; ++i)
            rows[i] = band.ptr(i);
        // libjpeg may return fewer rows than asked for; its readers here
        // never suspend, so each call returns at least one.
        for (int done = 0; done < count;)
            done += int(jpeg_read_scanlines(&info, rows + done, JDIMENSION(count - done)));
        sink.bandDone(band, first);
    }
    band.release();
    rowsDone = true;
    jpeg_finish_decompress(&info);
    return true;
}

void setUpErrors(jpeg_decompress_struct& info, Errors& errors)
{
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = onError;
    errors.manager.emit_message = onMessage;
}

// The source that reads the file in pieces exactly as libjpeg's own file
// reader (jpeg_stdio_src, which cv::imread uses) does: 4096 bytes at a time,
// each piece as full as the file allows (as fread fills it), with its end: an
// empty file is an error, and a file that ends early gets a fake
// end-of-image marker and a warning, after which the rest of the image
// decodes grey. On damaged data libjpeg's resynchronisation sees only what is
// in the buffer, so the decoded bytes depend on the pieces: with OpenCV's they
// are OpenCV's.
struct FileSource {
    jpeg_source_mgr manager;
    FilePieces file;
    bool startOfFile;
    JOCTET buffer[4096];
};

void initSource(j_decompress_ptr info)
{
    reinterpret_cast<FileSource*>(info->src)->startOfFile = true;
}

boolean fillBuffer(j_decompress_ptr info)
{
    auto* source = reinterpret_cast<FileSource*>(info->src);
    std::size_t got = 0;
    while (got < sizeof source->buffer) {
        const std::size_t piece = source->file.next(source->buffer + got, sizeof source->buffer - got);
        if (piece == 0)
            break;
        got += piece;
    }
    if (got == 0) {
        if (source->startOfFile)
            ERREXIT(info, JERR_INPUT_EMPTY);
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xff;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = got;
    source->startOfFile = false;
    return TRUE;
}

void skipInput(j_decompress_ptr info, long count)
{
    jpeg_source_mgr* source = info->src;
    if (count <= 0)
        return;
    while (count > long(source->bytes_in_buffer)) {
        count -= long(source->bytes_in_buffer);
        fillBuffer(info);
    }
    source->next_input_byte += count;
    source->bytes_in_buffer -= std::size_t(count);
}

void termSource(j_decompress_ptr) { }

// libjpeg calls its progress monitor as it reads each scan's rows of blocks;
// the scan count ends the decode like any error once past jpegScanLimit.
void endPastScanLimit(j_common_ptr info)
{
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > jpegScanLimit)
        info->err->error_exit(info);
}

// What libjpeg holds for a file of several scans (progressive, or one scan a
// component): every coefficient of the image, 64 of 2 bytes a block, in each
// component's blocks rounded up to whole MCUs, from jpeg_start_decompress
// until the last row is out. A single scan is decoded a row of MCUs at a
// time: 0. Valid once the header has been read.
std::uint64_t coefficientsHeld(j_decompress_ptr info)
{
    if (info->comp_info == nullptr || !jpeg_has_multiple_scans(info))
        return 0;
    std::uint64_t bytes = 0;
    for (int c = 0; c < info->num_components; ++c) {
        const jpeg_component_info& component = info->comp_info[c];
        const auto roundUp = [](std::uint64_t n, std::uint64_t to) { return to == 0 ? n : (n + to - 1) / to * to; };
        bytes += roundUp(component.width_in_blocks, std::uint64_t(component.h_samp_factor))
            * roundUp(component.height_in_blocks, std::uint64_t(component.v_samp_factor)) * sizeof(JBLOCK);
    }
    return bytes;
}

} // namespace

struct JpegRows::State {
    jpeg_decompress_struct info;
    Errors errors;
    FileSource source;
    jpeg_progress_mgr progress;
    cv::Mat band;
    bool rowsDone = false;
    bool created = false;
    HeaderRead header = HeaderRead::Failed;
    std::uint64_t coefficientBytes = 0;
};

JpegRows::JpegRows(int fd)
{
    try {
        state_ = std::make_unique<State>();
    } catch (const std::exception&) {
        return;
    }
    State& s = *state_;
    setUpErrors(s.info, s.errors);
    if (setjmp(s.errors.jump) != 0) {
        s.header = HeaderRead::Failed;
        return;
    }
    jpeg_create_decompress(&s.info);
    s.created = true;
    s.source.file.fd = fd;
    s.source.manager.init_source = initSource;
    s.source.manager.fill_input_buffer = fillBuffer;
    s.source.manager.skip_input_data = skipInput;
    s.source.manager.resync_to_restart = jpeg_resync_to_restart;
    s.source.manager.term_source = termSource;
    s.source.manager.bytes_in_buffer = 0;
    s.source.manager.next_input_byte = nullptr;
    s.info.src = &s.source.manager;
    s.progress.progress_monitor = endPastScanLimit;
    s.info.progress = &s.progress;
    jpeg_save_markers(&s.info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&s.info, TRUE);
    s.coefficientBytes = coefficientsHeld(&s.info);
    s.header = takenHere(s.info) ? HeaderRead::Ready : HeaderRead::Declined;
}

JpegRows::~JpegRows()
{
    if (state_ != nullptr && state_->created)
        jpeg_destroy_decompress(&state_->info);
}

HeaderRead JpegRows::header() const
{
    return state_ != nullptr ? state_->header : HeaderRead::Failed;
}

std::uint64_t JpegRows::coefficientBytes() const
{
    return state_ != nullptr ? state_->coefficientBytes : 0;
}

cv::Size JpegRows::size() const
{
    return header() != HeaderRead::Failed ? cv::Size(int(state_->info.image_width), int(state_->info.image_height))
                                          : cv::Size();
}

bool JpegRows::decode(const RowSink& sink)
{
    if (header() != HeaderRead::Ready)
        return false;
    State& s = *state_;
    s.header = HeaderRead::Failed; // once
    // An error once every row is out (in jpeg_finish_decompress: a bad
    // marker, a second frame or scan where the file should end) leaves the
    // picture as decoded: OpenCV's reader has it by then and shows it.
    if (setjmp(s.errors.jump) != 0)
        return s.rowsDone;
    try {
        return decodeRows(s.info, sink, s.band, s.rowsDone);
    } catch (const std::exception&) {
        return false; // the sink had no memory for a band
    }
}

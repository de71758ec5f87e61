// SPDX-License-Identifier: MIT
#include "load_image.hpp"

#include "codecs_on_demand.hpp"
#include "direct_decode.hpp"
#include "file_pieces.hpp"
#include "stderr_redirect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace {

bool startsWith(const uchar* bytes, std::size_t size, const char* magic, std::size_t n)
{
    return size >= n && std::memcmp(bytes, magic, n) == 0;
}
bool startsWith(const std::vector<uchar>& bytes, const char* magic, std::size_t n)
{
    return startsWith(bytes.data(), bytes.size(), magic, n);
}

// The bytes of the image file open at `fd` as they are read now, in one pass
// from its start: at most the size the file had when opened, fewer when it is
// cut short meanwhile. Empty when it cannot be read.
std::vector<uchar> readImageFile(int fd, std::size_t size)
{
    std::vector<uchar> bytes(size);
    FilePieces file {fd};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t got = file.next(bytes.data() + done, bytes.size() - done);
        if (got == 0)
            break;
        done += got;
    }
    bytes.resize(done);
    return bytes;
}

// OpenCV 4.6 decodes these formats from a file only: cv::imdecode writes the
// bytes to a temporary file first. Their decoders read the file with plain reads, never mapped,
// so cv::imread on the path is safe from a file cut short under it; the other
// decoders are given the bytes, since TIFF's maps the file and dies of
// SIGBUS when another process truncates it.
bool decodedFromFileOnly(const std::vector<uchar>& b)
{
    const bool pfm = b.size() >= 3 && b[0] == 'P' && (b[1] == 'F' || b[1] == 'f') && std::isspace(b[2]) != 0;
    return startsWith(b, "\x59\xa6\x6a\x95", 4)                          // Sun raster
        || startsWith(b, "\x76\x2f\x31\x01", 4)                          // OpenEXR
        || startsWith(b, "#?RGBE", 6) || startsWith(b, "#?RADIANCE", 10) // Radiance HDR
        || pfm;                                                          // portable float map
}

// The whole-image load of the open file: the in-memory direct decoders, then
// OpenCV's codecs. Decoding from a copy in memory costs the file's size on
// top of the image, until the decoder is done: a tenth or less of the image
// for a photo, about as much again for an uncompressed file.
// `codecsMissing` is set when only OpenCV's codecs could decode the file and
// they cannot be opened.
cv::Mat loadWhole(int fd, std::size_t size, const char* path, bool& codecsMissing)
{
    std::vector<uchar> bytes = readImageFile(fd, size);
    if (bytes.empty())
        return cv::Mat();
    cv::Mat image = decodeJpeg(bytes.data(), bytes.size());
    if (image.empty())
        image = decodePng(bytes.data(), bytes.size());
    if (!image.empty())
        return image;
    const OpenCvCodecs* codecs = openCvCodecs();
    if (codecs == nullptr) {
        codecsMissing = true;
        return cv::Mat();
    }
    if (decodedFromFileOnly(bytes)) {
        bytes = std::vector<uchar>();
        return codecs->read(path);
    }
    // libjpeg's file reader ends a file cut short with an end-of-image
    // marker, and the rest of the picture decodes grey; OpenCV's memory
    // reader has none, and repeats stale rows instead. The marker the file
    // reader would add keeps the two alike; after a whole file the decoder
    // never reads it.
    if (bytes.size() >= 2 && bytes[0] == 0xff && bytes[1] == 0xd8)
        bytes.insert(bytes.end(), {0xff, 0xd9});
    return codecs->decode(bytes);
}

// Whether a row decoder's header, read from the file's start, leaves the
// file to it (true, with `size` set), to the whole-image load (false), or
// fails it (false, with `failed` set).
template <typename Rows> bool takenInRows(std::unique_ptr<Rows>& rows, int fd, cv::Size& size, bool& failed)
{
    rows = std::make_unique<Rows>(fd);
    if (rows->header() == HeaderRead::Ready) {
        size = rows->size();
        return true;
    }
    failed = rows->header() == HeaderRead::Failed;
    rows.reset();
    return false;
}

} // namespace

// The decoders print on stderr, each its own way: libpng and libjpeg through
// C stdio ("libpng error: bad adaptive filter value", "Corrupt JPEG data..."),
// OpenCV through std::cerr ("imread_(...): can't read header"). The viewer
// prints nothing when a file cannot be loaded, and a damaged file that loads
// must not add lines to the viewer's own. The direct decoders never throw;
// OpenCV's report most failures with an empty matrix, but throw for some: a
// header declaring more pixels than the decoder accepts (a PNG, BMP or PPM
// saying 100000 x 100000), or no memory for the pixels.
ImageFile::ImageFile(const char* path)
{
    const StderrMuted muted;
    try {
        fd_ = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
            return;
        uchar start[12];
        const std::size_t n = readAt(fd_, start, sizeof start, 0);
        if (n == 0)
            return;
        const bool jpeg = startsWith(start, n, "\xff\xd8\xff", 3);
        const bool png = startsWith(start, n, "\x89PNG\r\n\x1a\n", 8);
        const bool bmp = startsWith(start, n, "BM", 2);
        const bool webp = startsWith(start, n, "RIFF", 4) && n >= 12 && std::memcmp(start + 8, "WEBP", 4) == 0;
        // A file no decoder recognises by its first bytes is refused before
        // reading (a huge file of zeros costs a read of its signature only).
        if (!jpeg && !png && !bmp && !webp) {
            const OpenCvCodecs* codecs = openCvCodecs();
            if (codecs == nullptr)
                failure_ = LoadFailure::codecsMissing;
            if (codecs == nullptr || !codecs->recognises(path))
                return;
        }
        // A header the row decoders fail is a file OpenCV fails too: the
        // same libraries, reading the same way.
        bool failed = false;
        if (jpeg && takenInRows(jpeg_, fd_, size_, failed))
            return;
        if (png && takenInRows(png_, fd_, size_, failed))
            return;
        if (bmp)
            rows_ = bmpRows(fd_);
        if (webp)
            rows_ = webpRows(fd_);
        if (rows_ != nullptr && rows_->header() == HeaderRead::Ready) {
            size_ = rows_->size();
            return;
        }
        failed = failed || (rows_ != nullptr && rows_->header() == HeaderRead::Failed);
        rows_.reset();
        if (failed)
            return;
        bool codecsMissing = false;
        whole_ = loadWhole(fd_, static_cast<std::size_t>(st.st_size), path, codecsMissing);
        if (codecsMissing)
            failure_ = LoadFailure::codecsMissing;
        if (whole_.type() != CV_8UC3)
            whole_.release();
        size_ = whole_.size();
    } catch (const std::exception&) {
        jpeg_.reset();
        png_.reset();
        rows_.reset();
        whole_.release();
        size_ = cv::Size();
    }
}

ImageFile::~ImageFile()
{
    jpeg_.reset();
    png_.reset();
    rows_.reset();
    if (fd_ >= 0)
        close(fd_);
}

bool ImageFile::decode(const RowSink& sink)
{
    const StderrMuted muted;
    if (jpeg_ != nullptr)
        return jpeg_->decode(sink);
    if (png_ != nullptr)
        return png_->decode(sink);
    if (rows_ != nullptr)
        return rows_->decode(sink);
    if (whole_.empty())
        return false;
    // The whole image, handed over in the same bands and then let go.
    try {
        for (int first = 0; first < whole_.rows; first += bandRows) {
            const int count = std::min(bandRows, whole_.rows - first);
            cv::Mat band = sink.bandFor(first, count);
            whole_.rowRange(first, first + count).copyTo(band);
            sink.bandDone(band, first);
        }
    } catch (const std::exception&) {
        return false;
    }
    whole_.release();
    return true;
}

RowSink oneBandAtATime(int width, std::function<void(cv::Mat& band, int first)> bandDone)
{
    // Copies of a cv::Mat share its pixels: every band is rows of this one.
    const cv::Mat buffer(bandRows, width, CV_8UC3);
    return {[buffer](int, int count) { return buffer.rowRange(0, count); }, std::move(bandDone)};
}

cv::Mat loadColourImage(const char* path)
{
    ImageFile file(path);
    if (!file.readable())
        return cv::Mat();
    try {
        cv::Mat image(file.size(), CV_8UC3);
        const RowSink whole {[&image](int first, int count) { return image.rowRange(first, first + count); },
                             [](cv::Mat&, int) {}};
        return file.decode(whole) ? image : cv::Mat();
    } catch (const std::exception&) {
        return cv::Mat();
    }
}

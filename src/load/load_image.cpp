// SPDX-License-Identifier: MIT
#include "load_image.hpp"

#include "address_space.hpp"
#include "codecs_on_demand.hpp"
#include "direct_decode.hpp"
#include "file_pieces.hpp"
#include "stderr_redirect.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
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
// bytes to a temporary file first (found by tracing imdecode on every format
// of the corpus). Their decoders read the file with plain reads, never mapped,
// so cv::imread of the file is safe from it being cut short meanwhile; the other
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

// The name by which OpenCV, which takes names only, reaches the file open at
// `fd`: the descriptor's own entry in /proc. It opens the very file checked
// and read here, whatever has since been renamed, removed or put at the
// path (a named pipe there would block OpenCV's open for ever).
std::string nameOfOpenFile(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// More SOS markers in a JPEG than jpegScanLimit (direct_decode.hpp): the
// bound the row decoder holds, for OpenCV's decoder. Entropy-coded
// data never holds the bytes FF DA (an FF there is followed by 00 or a
// restart marker), so every one is a scan's start, and the count is an upper
// bound on the scans libjpeg would read.
bool pastScanLimit(int fd)
{
    unsigned char piece[65536];
    FilePieces file {fd};
    int scans = 0;
    bool afterFf = false;
    for (std::size_t got; (got = file.next(piece, sizeof piece)) != 0;)
        for (std::size_t i = 0; i < got; ++i) {
            if (afterFf && piece[i] == 0xda && ++scans > jpegScanLimit)
                return true;
            afterFf = piece[i] == 0xff;
        }
    return false;
}

// The whole-image load of the open file (`jpeg`: it starts as a JPEG), by
// OpenCV's codecs. Decoding from a copy in memory costs the file's size on
// top of the image, until the decoder is done: a tenth or less of the image
// for a photo, about as much again for an uncompressed file. A JPEG is read
// by OpenCV's own file reader, as cv::imread reads it: a copy in memory
// would be decoded otherwise where the file is cut short (OpenCV's memory
// reader has no end-of-image marker to add, and leaves rows unwritten).
// `codecsMissing` is set when only OpenCV's codecs could decode the file and
// they cannot be opened.
cv::Mat loadWhole(int fd, std::size_t size, bool jpeg, bool& codecsMissing)
{
    const auto codecs = [&codecsMissing] {
        const OpenCvCodecs* opened = openCvCodecs();
        codecsMissing = opened == nullptr;
        return opened;
    };
    if (jpeg) {
        if (pastScanLimit(fd) || codecs() == nullptr)
            return cv::Mat();
        return codecs()->read(nameOfOpenFile(fd).c_str());
    }
    std::vector<uchar> bytes = readImageFile(fd, size);
    if (bytes.empty() || codecs() == nullptr)
        return cv::Mat();
    if (decodedFromFileOnly(bytes)) {
        bytes = std::vector<uchar>();
        return codecs()->read(nameOfOpenFile(fd).c_str());
    }
    return codecs()->decode(bytes);
}

// The memory the system can give now for `bytes` more: within the
// address-space limit where one is set (addressSpaceHas), else within the
// memory available (MemAvailable), since without a limit a mapping of any
// size short of RAM and swap succeeds.
bool memoryCanGive(std::uint64_t bytes)
{
    if (bytes > SIZE_MAX / 2)
        return false;
    rlimit limit {};
    std::uint64_t available = 0;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
        if (std::FILE* meminfo = std::fopen("/proc/meminfo", "re")) {
            char line[128];
            unsigned long long kib = 0;
            while (std::fgets(line, sizeof line, meminfo) != nullptr)
                if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
                    available = std::uint64_t(kib) << 10;
            std::fclose(meminfo);
        }
        if (available != 0)
            return bytes <= available;
    }
    return addressSpaceHas(bytes);
}

// Whether a row decoder's header, read from the file's start, leaves the
// file to it (true, with `size` set), to the whole-image load (false), or
// fails it (false, with `failed` set).
bool takenInRows(std::unique_ptr<RowDecoder>& rows, cv::Size& size, bool& failed)
{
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
            if (codecs == nullptr || !codecs->recognises(nameOfOpenFile(fd_).c_str()))
                return;
        }
        // A header the row decoders fail is a file OpenCV fails too: the
        // same libraries, reading the same way. A progressive JPEG's
        // coefficients, held by whichever decoder takes it, must fit before
        // either allocates them; loaded whole, the image too, as OpenCV
        // holds both at once. A size OpenCV refuses is left to it.
        bool failed = false;
        if (jpeg) {
            auto jpegRows = std::make_unique<JpegRows>(fd_);
            const cv::Size declared = jpegRows->size();
            if (jpegRows->header() != HeaderRead::Failed && withinOpenCvLimits(declared.width, declared.height)) {
                heldWhileDecoding_ = jpegRows->coefficientBytes();
                const std::uint64_t whole = jpegRows->header() == HeaderRead::Declined && heldWhileDecoding_ > 0
                    ? std::uint64_t(declared.area()) * 3
                    : 0;
                if (!memoryCanGive(heldWhileDecoding_ + whole)) {
                    failure_ = LoadFailure::outOfMemory;
                    return;
                }
            }
            rows_ = std::move(jpegRows);
            if (takenInRows(rows_, size_, failed))
                return;
        }
        if (png) {
            rows_ = std::make_unique<PngRows>(fd_);
            if (takenInRows(rows_, size_, failed))
                return;
        }
        if (bmp || webp) {
            rows_ = bmp ? bmpRows(fd_) : webpRows(fd_); // null when there is no memory for it
            if (rows_ != nullptr && takenInRows(rows_, size_, failed)) {
                heldWhileDecoding_ = rows_->heldWhileDecoding(); // an RLE8 bitmap's indices
                if (!memoryCanGive(heldWhileDecoding_)) {
                    failure_ = LoadFailure::outOfMemory;
                    size_ = cv::Size();
                    rows_.reset();
                }
                return;
            }
        }
        if (failed)
            return;
        bool codecsMissing = false;
        whole_ = loadWhole(fd_, static_cast<std::size_t>(st.st_size), jpeg, codecsMissing);
        if (codecsMissing)
            failure_ = LoadFailure::codecsMissing;
        if (whole_.type() != CV_8UC3)
            whole_.release();
        size_ = whole_.size();
    } catch (const std::exception&) {
        rows_.reset();
        whole_.release();
        size_ = cv::Size();
    }
}

std::string ImageFile::sameFile() const
{
    return fd_ >= 0 ? nameOfOpenFile(fd_) : std::string("/nonexistent");
}

ImageFile::~ImageFile()
{
    rows_.reset();
    if (fd_ >= 0)
        close(fd_);
}

bool ImageFile::decode(const RowSink& sink)
{
    const StderrMuted muted;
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

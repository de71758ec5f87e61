// SPDX-License-Identifier: MIT
#include "direct_decode.hpp"
#include "file_pieces.hpp"

#include <webp/decode.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

namespace {

// What OpenCV's WebP decoder reads at first: the file's first 32 bytes,
// which it gives WebPGetFeatures, and the largest file it reads (its
// default; a limit set through the environment leaves every file to it).
constexpr std::size_t headerBytes = 32;
constexpr std::uint64_t largestFile = 64u << 20;

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The pixels libwebp writes, as one mapping of the whole image of which
// only the rows between the last band handed over and the row being decoded
// are ever resident. libwebp writes each row once, below every row it has
// said it finished, and never reads them back. The pages of rows handed over
// are moved (mremap, their frames kept) to just past the rows libwebp has
// written, where it writes next: a few chunks of pages serve the whole
// image, and its writes seldom land on a page the kernel must first find
// and zero. Where the kernel cannot move them, the pages are given back
// (MADV_DONTNEED) instead.
class Output {
public:
    bool map(std::size_t size)
    {
        const std::size_t mapped = (size + chunk - 1) / chunk * chunk;
        void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED)
            return false;
        base_ = static_cast<unsigned char*>(at);
        size_ = size;
        mapped_ = mapped;
        return true;
    }
    ~Output()
    {
        if (base_ != nullptr)
            munmap(base_, mapped_);
    }
    unsigned char* base() const { return base_; }
    std::size_t size() const { return size_; }
    // The bytes below `handed` are no longer needed, and libwebp has written
    // none from `written` on. False when a failed move leaves a hole where
    // libwebp will write.
    bool doneBelow(std::size_t handed, std::size_t written)
    {
        const std::size_t to = handed / chunk * chunk;
        ready_ = std::max(ready_, (written + chunk - 1) / chunk * chunk);
        for (; moving_ && released_ < to && ready_ + chunk <= mapped_; released_ += chunk, ready_ += chunk) {
            if (mremap(base_ + released_, chunk, chunk, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                       base_ + ready_)
                == MAP_FAILED) {
                // A move that fails may have unmapped its destination.
                moving_ = false;
                if (mmap(base_ + ready_, chunk, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0)
                    == MAP_FAILED)
                    return false;
                break;
            }
        }
        if (to > released_)
            madvise(base_ + released_, to - released_, MADV_DONTNEED);
        released_ = std::max(released_, to);
        return true;
    }

private:
    // What is moved at a time: every boundary between the mapping's parts
    // lies on a chunk, so that a chunk is always within one part.
    static constexpr std::size_t chunk = std::size_t(256) << 10;
    unsigned char* base_ = nullptr;
    std::size_t size_ = 0, mapped_ = 0;
    std::size_t released_ = 0; // the chunks below it moved or given back
    std::size_t ready_ = 0;    // libwebp writes below it only on pages in place
    bool moving_ = true;
};

// Declined when a WebP's chunks hold what OpenCV releases read differently:
// an animation (refused by some, its first frame in others) or EXIF data
// (whose orientation some apply). The chunk list of an extended file, read
// header by header; a simple file (one VP8 or VP8L chunk) has none. Sets
// `imageEnd` to where the image data's chunk ends (the file's end when none
// is found).
bool plainStill(int fd, std::uint64_t riffEnd, std::uint64_t& imageEnd)
{
    unsigned char chunk[8];
    std::uint64_t at = 12;
    while (at + 8 <= riffEnd) {
        if (readAt(fd, chunk, 8, off_t(at)) != 8)
            return false;
        if (std::memcmp(chunk, "EXIF", 4) == 0 || std::memcmp(chunk, "ANIM", 4) == 0
            || std::memcmp(chunk, "ANMF", 4) == 0)
            return false;
        const std::uint64_t payload = le32(chunk + 4);
        if (std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "VP8L", 4) == 0) {
            imageEnd = std::min(imageEnd, at + 8 + payload);
            if (at == 12)
                return true;
        }
        at += 8 + payload + (payload & 1);
    }
    return true;
}

class WebpRows final : public RowDecoder {
public:
    explicit WebpRows(int fd);
    ~WebpRows() override
    {
        if (decoder_ != nullptr)
            WebPIDelete(decoder_);
    }
    WebpRows(const WebpRows&) = delete;
    WebpRows& operator=(const WebpRows&) = delete;

    HeaderRead header() const override { return header_; }
    cv::Size size() const override { return header_ == HeaderRead::Ready ? cv::Size(width_, height_) : cv::Size(); }
    bool decode(const RowSink& sink) override;

private:
    bool handOver(const RowSink& sink, int upTo);

    HeaderRead header_ = HeaderRead::Declined;
    int fd_ = -1;
    int width_ = 0, height_ = 0;
    int channels_ = 3; // BGR, or BGRA for a file with alpha
    std::uint64_t fileSize_ = 0, imageEnd_ = 0;
    Output output_;
    WebPIDecoder* decoder_ = nullptr;
    int handed_ = 0; // rows handed over
};

// The header as OpenCV reads it: a file of 32 bytes or more, at most its
// largest, whose first 32 bytes WebPGetFeatures reads without an error.
// Declined besides: what libwebp's whole-file decoder would refuse as cut
// short (a RIFF size past the file's end), raw bitstreams without a RIFF
// container, animations and EXIF data (plainStill).
WebpRows::WebpRows(int fd) : fd_(fd)
{
    struct stat st;
    unsigned char start[headerBytes];
    if (std::getenv("OPENCV_IMGCODECS_WEBP_MAX_FILE_SIZE") != nullptr || fstat(fd, &st) != 0
        || std::uint64_t(st.st_size) < headerBytes || std::uint64_t(st.st_size) > largestFile
        || readAt(fd, start, headerBytes, 0) != headerBytes)
        return;
    if (std::memcmp(start, "RIFF", 4) != 0 || std::memcmp(start + 8, "WEBP", 4) != 0)
        return;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(start, headerBytes, &features) != VP8_STATUS_OK || features.has_animation != 0)
        return;
    const std::uint64_t riffEnd = std::uint64_t(le32(start + 4)) + 8;
    fileSize_ = imageEnd_ = std::uint64_t(st.st_size);
    if (riffEnd > fileSize_ || !plainStill(fd, riffEnd, imageEnd_))
        return;
    if (!withinOpenCvLimits(std::uint64_t(features.width), std::uint64_t(features.height)))
        return;
    width_ = features.width;
    height_ = features.height;
    channels_ = features.has_alpha != 0 ? 4 : 3;
    header_ = HeaderRead::Ready;
}

// Rows [handed_, upTo) in bands, whole bands only until the last row; false
// when their pages cannot be given back safely.
bool WebpRows::handOver(const RowSink& sink, int upTo)
{
    const std::size_t stride = std::size_t(width_) * std::size_t(channels_);
    while (handed_ < upTo && (upTo - handed_ >= bandRows || upTo == height_)) {
        const int count = std::min(bandRows, upTo - handed_);
        cv::Mat band = sink.bandFor(handed_, count);
        for (int i = 0; i < count; ++i) {
            const unsigned char* in = output_.base() + std::size_t(handed_ + i) * stride;
            unsigned char* out = band.ptr(i);
            if (channels_ == 3)
                std::memcpy(out, in, stride);
            else // alpha dropped, as OpenCV turns BGRA into BGR
                for (int x = 0; x < width_; ++x, in += 4, out += 3)
                    std::memcpy(out, in, 3);
        }
        sink.bandDone(band, handed_);
        handed_ += count;
    }
    return output_.doneBelow(std::size_t(handed_) * stride, std::size_t(upTo) * stride);
}

// libwebp's incremental decoder, given the file piece by piece, into the
// mapping (Output); the rows it has finished after each piece are handed
// over. OpenCV decodes BGR, or BGRA for a file with alpha, and drops the
// alpha: the same modes here. Its whole-file decoder reads the image's last
// bytes from a buffer that runs on to the file's end (a damaged image may
// read past its chunk), and so does this one: the piece that reaches the
// chunk's end is everything to the file's end.
bool WebpRows::decode(const RowSink& sink)
{
    if (header_ != HeaderRead::Ready)
        return false;
    header_ = HeaderRead::Failed; // once
    try {
        const std::size_t stride = std::size_t(width_) * std::size_t(channels_);
        if (!output_.map(stride * std::size_t(height_)))
            return false;
        WebPDecBuffer buffer;
        if (WebPInitDecBuffer(&buffer) == 0)
            return false;
        buffer.colorspace = channels_ == 4 ? MODE_BGRA : MODE_BGR;
        buffer.is_external_memory = 1;
        buffer.u.RGBA.rgba = output_.base();
        buffer.u.RGBA.stride = int(stride);
        buffer.u.RGBA.size = output_.size();
        decoder_ = WebPINewDecoder(&buffer);
        if (decoder_ == nullptr)
            return false;
        std::vector<unsigned char> piece(65536);
        std::uint64_t at = 0;
        VP8StatusCode status = VP8_STATUS_SUSPENDED;
        while (status == VP8_STATUS_SUSPENDED && at < fileSize_) {
            std::size_t want = std::size_t(std::min<std::uint64_t>(piece.size(), fileSize_ - at));
            if (at + want >= imageEnd_) {
                want = std::size_t(fileSize_ - at);
                piece.resize(want);
            }
            std::size_t got = 0;
            while (got < want) {
                const std::size_t n = readAt(fd_, piece.data() + got, want - got, off_t(at + got));
                if (n == 0)
                    return false; // cut short since the header was read
                got += n;
            }
            at += got;
            status = WebPIAppend(decoder_, piece.data(), got);
            int lastY = 0, width = 0, height = 0, rowStride = 0;
            if ((status == VP8_STATUS_OK || status == VP8_STATUS_SUSPENDED)
                && WebPIDecGetRGB(decoder_, &lastY, &width, &height, &rowStride) != nullptr) {
                if (width != width_ || height != height_)
                    return false;
                if (!handOver(sink, lastY))
                    return false;
            }
        }
        return status == VP8_STATUS_OK && handed_ == height_;
    } catch (const std::exception&) {
        return false; // no memory for a band
    }
}

} // namespace

std::unique_ptr<RowDecoder> webpRows(int fd)
{
    return RowDecoder::madeFor<WebpRows>(fd);
}

#include "load_image.hpp"

#include "codecs_on_demand.hpp"
#include "direct_decode.hpp"
#include "stderr_redirect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace {

// Closes a file descriptor when it goes out of scope.
struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool startsWith(const uchar* bytes, std::size_t size, const char* magic, std::size_t n)
{
    return size >= n && std::memcmp(bytes, magic, n) == 0;
}
bool startsWith(const std::vector<uchar>& bytes, const char* magic, std::size_t n)
{
    return startsWith(bytes.data(), bytes.size(), magic, n);
}

// Whether the file starts like a JPEG or a PNG, which the direct decoders
// take, or like anything OpenCV's decoders recognise.
bool imageSignature(int fd, const char* path)
{
    uchar start[8];
    const ssize_t got = pread(fd, start, sizeof start, 0);
    if (got <= 0)
        return false;
    const auto size = static_cast<std::size_t>(got);
    return startsWith(start, size, "\xff\xd8\xff", 3) || startsWith(start, size, "\x89PNG\r\n\x1a\n", 8)
        || openCvRecognises(path);
}

// The bytes of the image file at `path` as they are read now, in one pass
// of read(2): at most the size the file had when opened, fewer when it is cut
// short meanwhile. Empty for anything else (a directory, a device such as
// /dev/zero that never ends, a pipe) or when it cannot be read.
//
// Refused before reading: a file no decoder recognises by its first bytes (a
// huge file of zeros costs a read of its signature only). A photograph is
// recognised without opening OpenCV's codecs.
std::vector<uchar> readImageFile(const char* path)
{
    const FileDescriptor file {open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0
        || !imageSignature(file.fd, path))
        return {};
    std::vector<uchar> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(file.fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// OpenCV 4.6 decodes these formats from a file only: cv::imdecode writes the
// bytes to a temporary file first (found by tracing imdecode on every format
// of the corpus). Their decoders read the file with plain reads, never mapped,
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

} // namespace

cv::Mat loadColourImage(const char* path)
{
    // The decoders print on stderr, each its own way: libpng and libjpeg
    // through C stdio ("libpng error: bad adaptive filter value", "Corrupt
    // JPEG data..."), OpenCV through std::cerr ("imread_(...): can't read
    // header"). The viewer prints nothing when a file cannot be loaded, and
    // a damaged file that loads must not add lines to the viewer's own.
    const StderrMuted muted;
    // The direct decoders never throw; OpenCV's report most failures with an
    // empty matrix, but throw for some: a header declaring more pixels than
    // the decoder accepts (a PNG, BMP or PPM saying 100000 x 100000), or no
    // memory for the pixels.
    try {
        // Decoding from a copy in memory costs the file's size on top of the
        // image, until the decoder is done: a tenth or less of the image for
        // a photo, about as much again for an uncompressed file.
        std::vector<uchar> bytes = readImageFile(path);
        if (bytes.empty())
            return cv::Mat();
        // Photographs, exactly as OpenCV would decode them, without its codecs.
        cv::Mat image = decodeJpeg(bytes.data(), bytes.size());
        if (image.empty())
            image = decodePng(bytes.data(), bytes.size());
        if (!image.empty())
            return image;
        if (decodedFromFileOnly(bytes)) {
            bytes = std::vector<uchar>();
            return openCvRead(path);
        }
        // libjpeg's file reader ends a file cut short with an end-of-image
        // marker, and the rest of the picture decodes grey; OpenCV's memory
        // reader has none, and repeats stale rows instead. The marker the
        // file reader would add keeps the two alike; after a whole file the
        // decoder never reads it.
        if (bytes.size() >= 2 && bytes[0] == 0xff && bytes[1] == 0xd8)
            bytes.insert(bytes.end(), {0xff, 0xd9});
        return openCvDecode(bytes);
    } catch (const std::exception&) {
        return cv::Mat();
    }
}

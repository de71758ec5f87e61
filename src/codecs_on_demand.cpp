// cv::imread and cv::imdecode for the viewer: JPEG and PNG photographs
// through the direct decoders, everything else through OpenCV's own, from a libopencv_imgcodecs
// opened only when the first such file comes.
//
// Why: libopencv_imgcodecs needs 139 shared libraries (GDAL's alone are most
// of them), and binding their symbols when the program starts costs about
// 100 ms on every run, whatever the image (measured with hyperfine: an empty
// main() linked against it takes 111 ms, linked against highgui alone 15 ms).
// falloff is linked with this file, so these definitions are the ones the
// loader calls, and with -Wl,--as-needed the library drops out of the
// program's needs. The tests, fuzzers and benchmarks link OpenCV's.
//
// The library is opened local, so that its symbols stay out of the
// program's scope; its own functions are looked up by their Itanium names.
#include "direct_decode.hpp"

#include <opencv2/imgcodecs.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

void* imgcodecs()
{
    static void* const library = dlopen(FALLOFF_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
    return library;
}

template <typename Function> Function* fromImgcodecs(const char* name)
{
    void* const library = imgcodecs();
    return library == nullptr ? nullptr : reinterpret_cast<Function*>(dlsym(library, name));
}

// What the direct decoders make of these bytes: empty when both decline.
cv::Mat decodeDirectly(const unsigned char* data, std::size_t size)
{
    cv::Mat image = decodeJpeg(data, size);
    return image.empty() ? decodePng(data, size) : image;
}

// The whole of a regular file that starts like a JPEG or a PNG, or nothing
// (the file is then left to OpenCV; a pipe or a device is never read here,
// since what was read could not be read again).
std::vector<unsigned char> readPhotoFile(const cv::String& path)
{
    std::vector<unsigned char> bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    struct stat status { };
    const unsigned char jpeg[3] = {0xff, 0xd8, 0xff};
    const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char start[8];
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && pread(fd, start, 8, 0) == 8
        && (std::memcmp(start, jpeg, 3) == 0 || std::memcmp(start, png, 8) == 0)) {
        try {
            bytes.resize(std::size_t(status.st_size));
        } catch (const std::exception&) {
            bytes.clear();
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
            if (got <= 0)
                break;
            done += std::size_t(got);
        }
        bytes.resize(done); // a file cut short while read decodes as cut short
    }
    close(fd);
    return bytes;
}

} // namespace

cv::Mat cv::imread(const cv::String& filename, int flags)
{
    if (flags == cv::IMREAD_COLOR) {
        const std::vector<unsigned char> bytes = readPhotoFile(filename);
        cv::Mat image = decodeDirectly(bytes.data(), bytes.size());
        if (!image.empty())
            return image;
    }
    using Imread = cv::Mat(const cv::String&, int);
    static Imread* const opencv
        = fromImgcodecs<Imread>("_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
    return opencv == nullptr ? cv::Mat() : opencv(filename, flags);
}

cv::Mat cv::imdecode(cv::InputArray buf, int flags)
{
    if (flags == cv::IMREAD_COLOR && !buf.empty() && (buf.depth() == CV_8U || buf.depth() == CV_8S)
        && buf.isContinuous()) {
        const cv::Mat bytes = buf.getMat();
        cv::Mat image = decodeDirectly(bytes.data, bytes.total() * bytes.elemSize());
        if (!image.empty())
            return image;
    }
    using Imdecode = cv::Mat(cv::InputArray, int);
    static Imdecode* const opencv = fromImgcodecs<Imdecode>("_ZN2cv8imdecodeERKNS_11_InputArrayEi");
    return opencv == nullptr ? cv::Mat() : opencv(buf, flags);
}

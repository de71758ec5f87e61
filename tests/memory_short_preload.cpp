// SPDX-License-Identifier: MIT
// Preloaded into the viewer by a faults row: once the toolkit has started
// (the process has a second thread, Qt's), OpenCV's allocations of 64 KiB or
// more fail as they do when memory runs out (cv::error with StsNoMem): the
// window's copy of the picture cannot be made. Before that,
// the viewer's own load, filter and fold allocate as usual.
//
// Two ways in, so that the fault comes on every build of OpenCV: its
// allocator itself, where the core library's own calls to it go through
// the dynamic linker, and the matrix HighGUI makes for the window's copy,
// a call from one library to another, which always does (a core library
// linked to bind its own calls directly never reaches the first).
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t refusedFrom = 65536;

bool toolkitStarted()
{
    char status[4096] = {};
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0)
        close(fd);
    const char* threads = n > 0 ? std::strstr(status, "\nThreads:") : nullptr;
    return threads != nullptr && std::atoi(threads + 9) > 1;
}

// The viewer tells a failure by its code, not by its text.
void refuse(std::size_t size)
{
    CV_Error_(cv::Error::StsNoMem, ("memory_short_preload refused %zu bytes", size));
}

} // namespace

namespace cv {

void* fastMalloc(size_t size)
{
    using Allocate = void*(size_t);
    static Allocate* const next = reinterpret_cast<Allocate*>(dlsym(RTLD_NEXT, "_ZN2cv10fastMallocEm"));
    if (size >= refusedFrom && toolkitStarted())
        refuse(size);
    return next(size);
}

} // namespace cv

CvMat* cvCreateMat(int rows, int cols, int type)
{
    using Create = CvMat*(int, int, int);
    static Create* const next = reinterpret_cast<Create*>(dlsym(RTLD_NEXT, "cvCreateMat"));
    const std::size_t size = rows > 0 && cols > 0 ? std::size_t(rows) * std::size_t(cols) * CV_ELEM_SIZE(type) : 0;
    if (size >= refusedFrom && toolkitStarted())
        refuse(size);
    return next(rows, cols, type);
}

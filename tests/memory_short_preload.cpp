// SPDX-License-Identifier: MIT
// Preloaded into the viewer by a faults row: once the toolkit has started
// (the process has a second thread, Qt's), OpenCV's allocations of 64 KiB or
// more fail as they do when memory runs out (cv::error, "Insufficient
// memory"): the window's copy of the picture cannot be made. Before that,
// the viewer's own load, filter and fold allocate as usual.
#include <opencv2/core.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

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

} // namespace

namespace cv {

void* fastMalloc(size_t size)
{
    using Allocate = void*(size_t);
    static Allocate* const next = reinterpret_cast<Allocate*>(dlsym(RTLD_NEXT, "_ZN2cv10fastMallocEm"));
    if (size >= 65536 && toolkitStarted())
        CV_Error_(Error::StsNoMem, ("Failed to allocate %zu bytes", size));
    return next(size);
}

} // namespace cv

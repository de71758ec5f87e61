// SPDX-License-Identifier: MIT
// Preloaded into the viewer by a faults row: dlopen refuses OpenCV's codecs
// library, and the program's codecs plugin that needs it, as the dynamic
// loader does when that library's package is not installed; every other
// library opens as usual.
#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) noexcept
{
    using Open = void*(const char*, int);
    static Open* const next = reinterpret_cast<Open*>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr
        && (std::strstr(file, "libopencv_imgcodecs") != nullptr || std::strstr(file, "libfalloff_codecs") != nullptr))
        return nullptr;
    return next(file, mode);
}

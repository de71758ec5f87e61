// SPDX-License-Identifier: MIT
// The versions of OpenCV and of the image libraries it decodes with, as far
// as each library tells at run time. Some tests pin what this Debian's
// decoders make of damaged files, or the exact bytes its encoders write;
// another version of a decoder may rightly decide otherwise, and such a
// test's failure names what it ran against.
#pragma once
#include <opencv2/core/utility.hpp>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

namespace decoders {

// What the expected outcomes were recorded with.
inline const char* const recordedWith
    = "Debian 12's OpenCV 4.6.0, libpng 1.6.39, libjpeg-turbo 2.1.5, libtiff 4.5.0, libwebp 1.2.4, "
      "OpenJPEG 2.5.0 and OpenEXR 3.1.5";

// The file name of the loaded library whose name starts with `prefix`, which
// carries its version (libjpeg.so.62.3.0): libjpeg and OpenEXR have no
// version call that C can reach.
inline std::string loadedFile(const char* prefix)
{
    struct Search {
        const char* prefix;
        std::string found;
    } search {prefix, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const char* slash = std::strrchr(info->dlpi_name, '/');
            const char* base = slash != nullptr ? slash + 1 : info->dlpi_name;
            if (std::strncmp(base, s->prefix, std::strlen(s->prefix)) != 0)
                return 0;
            char real[4096];
            s->found = realpath(info->dlpi_name, real) != nullptr ? std::strrchr(real, '/') + 1 : base;
            return 1;
        },
        &search);
    return search.found.empty() ? "not loaded" : search.found;
}

template <typename Function> Function* symbol(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
}

inline std::string versions()
{
    std::string text = "OpenCV " + cv::getVersionString();
    if (auto* png = symbol<const char*(const void*)>("png_get_libpng_ver"))
        text += ", libpng " + std::string(png(nullptr));
    text += ", libjpeg (" + loadedFile("libjpeg.so") + ")";
    if (auto* tiff = symbol<const char*()>("TIFFGetVersion")) { // "LIBTIFF, Version 4.5.0\nCopyright..."
        const std::string banner = tiff();
        const std::size_t start = banner.find("Version ");
        if (start != std::string::npos)
            text += ", libtiff " + banner.substr(start + 8, banner.find('\n') - start - 8);
    }
    if (auto* webp = symbol<int()>("WebPGetDecoderVersion")) {
        const int v = webp(); // 0xMMmmpp
        text += ", libwebp " + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "."
            + std::to_string(v & 0xff);
    }
    if (auto* openjpeg = symbol<const char*()>("opj_version"))
        text += ", OpenJPEG " + std::string(openjpeg());
    text += ", OpenEXR (" + loadedFile("libOpenEXR-") + ")";
    return text;
}

// For a failure message.
inline std::string note()
{
    return "This expectation is what the image libraries do, exactly, and was recorded with "
        + std::string(recordedWith) + "; this run has " + versions()
        + ". Where the versions differ, a changed outcome may be the library's, not the program's.";
}

} // namespace decoders

// SPDX-License-Identifier: MIT
#include "codecs_on_demand.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// The folder of the running executable, or "" when it cannot be read.
std::string executableFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || std::size_t(n) >= sizeof path)
        return "";
    const std::string self(path, std::size_t(n));
    return self.substr(0, self.rfind('/'));
}

// The plugin, opened local so that its symbols, and OpenCV's codecs', stay
// out of the program's scope: from the first of FALLOFF_CODECS_DIRS (folders
// relative to the executable's, ':'-separated) that holds it.
void* openPlugin()
{
    const std::string folder = executableFolder();
    if (folder.empty())
        return nullptr;
    const std::string dirs = FALLOFF_CODECS_DIRS;
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string file = folder + "/" + dirs.substr(start, end - start) + "/libfalloff_codecs.so";
        if (void* plugin = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
            return plugin;
        start = end + 1;
    }
    return nullptr;
}

} // namespace

bool OpenCvCodecs::recognises(const char* path) const
{
    return recognise_(path);
}

cv::Mat OpenCvCodecs::read(const char* path) const
{
    cv::Mat image;
    read_(path, &image);
    return image;
}

cv::Mat OpenCvCodecs::decode(const std::vector<uchar>& bytes) const
{
    cv::Mat image;
    decode_(bytes.data(), bytes.size(), &image);
    return image;
}

const OpenCvCodecs* openCvCodecs()
{
    static const OpenCvCodecs codecs = [] {
        OpenCvCodecs found;
        if (void* plugin = openPlugin()) {
            found.recognise_ = reinterpret_cast<decltype(found.recognise_)>(dlsym(plugin, "falloff_codecs_recognise"));
            found.read_ = reinterpret_cast<decltype(found.read_)>(dlsym(plugin, "falloff_codecs_read"));
            found.decode_ = reinterpret_cast<decltype(found.decode_)>(dlsym(plugin, "falloff_codecs_decode"));
        }
        return found;
    }();
    const bool whole = codecs.recognise_ != nullptr && codecs.read_ != nullptr && codecs.decode_ != nullptr;
    return whole ? &codecs : nullptr;
}

const char* openCvCodecsLibrary()
{
    return FALLOFF_IMGCODECS_SONAME;
}

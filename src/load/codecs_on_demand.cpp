// SPDX-License-Identifier: MIT
#include "codecs_on_demand.hpp"

#include <opencv2/imgcodecs.hpp>

#include <dlfcn.h>

#include <string>

namespace {

// Opened local, so that its symbols stay out of the program's scope. Its
// functions are looked up by their Itanium names, those of the OpenCV 4 ABI
// whose soname the build names (FALLOFF_IMGCODECS_SONAME).
void* imgcodecs()
{
    static void* const library = dlopen(FALLOFF_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
    return library;
}

bool needed = false; // a file has needed the library

template <typename Function> Function* fromImgcodecs(const char* name)
{
    needed = true;
    return imgcodecs() == nullptr ? nullptr : reinterpret_cast<Function*>(dlsym(imgcodecs(), name));
}

} // namespace

bool openCvRecognises(const char* path)
{
    using HaveImageReader = bool(const std::string&);
    static HaveImageReader* const opencv = fromImgcodecs<HaveImageReader>(
        "_ZN2cv15haveImageReaderERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    return opencv != nullptr && opencv(path);
}

cv::Mat openCvRead(const char* path)
{
    using Imread = cv::Mat(const std::string&, int);
    static Imread* const opencv
        = fromImgcodecs<Imread>("_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
    return opencv == nullptr ? cv::Mat() : opencv(path, cv::IMREAD_COLOR);
}

cv::Mat openCvDecode(const std::vector<uchar>& bytes)
{
    using Imdecode = cv::Mat(cv::InputArray, int);
    static Imdecode* const opencv = fromImgcodecs<Imdecode>("_ZN2cv8imdecodeERKNS_11_InputArrayEi");
    return opencv == nullptr ? cv::Mat() : opencv(bytes, cv::IMREAD_COLOR);
}

const char* openCvCodecsMissing()
{
    return needed && imgcodecs() == nullptr ? FALLOFF_IMGCODECS_SONAME : nullptr;
}

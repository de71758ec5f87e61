// SPDX-License-Identifier: MIT
// same_corpus MADE COMMITTED [MADE COMMITTED...]: each folder MADE, as
// tools/make_corpus.cpp writes it here, holds the files of the committed
// folder COMMITTED and no others, each the same byte for byte, except that
// a file in a format whose encoder is a library's (WebP, JPEG 2000,
// OpenEXR) may have other bytes where it decodes to the same pixels, or
// fails to decode as the committed one does: another release of libwebp,
// OpenJPEG or OpenEXR writes the same picture with other bytes, and the
// committed bytes are the fixtures. Prints each file that differs; exits 1
// if any does.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool encoderMade(const fs::path& path)
{
    const std::string extension = path.extension().string();
    return extension == ".webp" || extension == ".jp2" || extension == ".exr";
}

// The picture in `path`, empty when it does not decode: cv::imread says so
// with an empty result, or with an exception for a picture larger than it
// allows.
cv::Mat decoded(const fs::path& path)
{
    try {
        return cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        return {};
    }
}

// The same pixels: both decode to the same type, size and bytes, or neither
// decodes.
bool samePixels(const fs::path& a, const fs::path& b)
{
    const cv::Mat x = decoded(a);
    const cv::Mat y = decoded(b);
    if (x.empty() || y.empty())
        return x.empty() && y.empty();
    if (x.type() != y.type() || x.size() != y.size())
        return false;
    for (int row = 0; row < x.rows; ++row)
        if (!std::equal(x.ptr<uchar>(row), x.ptr<uchar>(row) + x.cols * x.elemSize(), y.ptr<uchar>(row)))
            return false;
    return true;
}

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0) {
        std::fputs("usage: same_corpus MADE COMMITTED [MADE COMMITTED...]\n", stderr);
        return 2;
    }
    int differing = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const fs::path made = argv[i], committed = argv[i + 1];
        const std::set<std::string> madeNames = namesIn(made), committedNames = namesIn(committed);
        std::set<std::string> names = madeNames;
        names.insert(committedNames.begin(), committedNames.end());
        for (const std::string& name : names) {
            const char* why = nullptr;
            if (madeNames.count(name) == 0)
                why = "is not made";
            else if (committedNames.count(name) == 0)
                why = "is made but not committed";
            else if (bytesOf(made / name) != bytesOf(committed / name)
                     && !(encoderMade(name) && samePixels(made / name, committed / name)))
                why = encoderMade(name) ? "decodes otherwise than the committed file"
                                        : "differs from the committed file";
            if (why != nullptr) {
                std::printf("%s %s\n", (committed / name).c_str(), why);
                ++differing;
            }
        }
    }
    return differing == 0 ? 0 : 1;
}

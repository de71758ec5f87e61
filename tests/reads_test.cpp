// SPDX-License-Identifier: MIT
// The loader against cv::imread on the file as it is: JPEGs cut short that
// the row decoder leaves to the whole-image load, and, with
// interrupted_reads_preload in the process, every file of the corpora read
// through reads that a signal interrupts, which the loader retries.
#include "bad_files.hpp"
#include "exif.hpp"
#include "files.hpp"
#include "load_image.hpp"
#include "test_pictures.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// cv::imread's colour image of `path`; empty for a file it refuses, also
// by throwing (a header declaring more pixels than it accepts).
cv::Mat imreadOrEmpty(const std::string& path)
{
    try {
        return cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

// With interrupted_reads_preload, whether reads are interrupted: OpenCV's
// own readers (libtiff's among them) are not the loader's to mend.
void interruptReads(bool on)
{
    using Switch = void(bool);
    if (auto* const interrupt = reinterpret_cast<Switch*>(dlsym(RTLD_DEFAULT, "falloff_interrupt_reads")))
        interrupt(on);
}

// The bytes the loader gives for `path` against cv::imread's, read without
// interruptions: empty when they are the same (both loaded, or both
// refused), else what differs.
std::string differenceFromImread(const std::string& path)
{
    const cv::Mat mine = loadColourImage(path.c_str());
    interruptReads(false);
    const cv::Mat opencv = imreadOrEmpty(path);
    interruptReads(true);
    if (mine.empty() || opencv.empty())
        return mine.empty() == opencv.empty() ? std::string() : mine.empty() ? "refused" : "not refused";
    if (mine.size() != opencv.size())
        return "the size differs";
    const double wrong = cv::norm(mine, opencv, cv::NORM_L1);
    return wrong == 0 ? std::string() : "the pixels differ (L1 " + std::to_string(wrong) + ")";
}

Bytes jpegOf(const cv::Mat& picture, const std::vector<int>& params = {})
{
    Bytes out;
    cv::imencode(".jpg", picture, out, params);
    return out;
}

// `jpeg` without its Huffman tables (its DHT segments), as a motion-JPEG
// frame is stored: OpenCV decodes it with the standard tables.
Bytes withoutHuffmanTables(const Bytes& jpeg)
{
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xff && jpeg[at + 1] != 0xda) {
        const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (jpeg[at + 1] != 0xc4)
            out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + length));
        at += 2 + length;
    }
    out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
    return out;
}

Bytes cutTo(Bytes bytes, std::size_t keptPercent)
{
    bytes.resize(bytes.size() * keptPercent / 100);
    return bytes;
}

struct CutCase {
    const char* name;
    Bytes (*make)();
};
std::ostream& operator<<(std::ostream& os, const CutCase& c)
{
    return os << c.name;
}

class CutShort : public testing::TestWithParam<CutCase> { };

// Each is cut in its scan, where OpenCV shows the rows before the cut and
// grey after them; the row decoder declines it for its header (a rotation,
// no Huffman tables), so it is the whole-image load's.
TEST_P(CutShort, JpegTheRowDecoderDeclinesIsAsImreadGivesIt)
{
    const ScratchDir scratch;
    const std::string file = scratch / "cut.jpg";
    writeFile(file, GetParam().make());
    const cv::Mat opencv = cv::imread(file, cv::IMREAD_COLOR);
    ASSERT_FALSE(opencv.empty()) << "OpenCV does not show it";
    EXPECT_EQ(differenceFromImread(file), "");
}

INSTANTIATE_TEST_SUITE_P(
    Jpeg, CutShort,
    testing::Values(CutCase {"rotated_by_exif",
                             [] {
                                 return cutTo(withExif(jpegOf(testPicture(640, 480, 3)), true, {{0x0112, 6}}), 60);
                             }},
                    CutCase {"upside_down_by_exif",
                             [] {
                                 return cutTo(withExif(jpegOf(testPicture(500, 333, 4)), false, {{0x0112, 3}}), 45);
                             }},
                    CutCase {"without_huffman_tables",
                             [] { return cutTo(withoutHuffmanTables(jpegOf(testPicture(640, 480, 5))), 55); }}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// With interrupted_reads_preload: every file of the corpora, and the
// sample, loads as cv::imread gives it, and reads were interrupted.
TEST(InterruptedReads, EveryFileLoadsAsUninterrupted)
{
    using Count = long();
    auto* const interrupted = reinterpret_cast<Count*>(dlsym(RTLD_DEFAULT, "falloff_reads_interrupted"));
    ASSERT_NE(interrupted, nullptr) << "interrupted_reads_preload is not preloaded";
    std::vector<std::string> files {std::string(FALLOFF_SOURCE_DIR) + "/quor.jpg"};
    for (const char* folder : {"/fuzz/corpus/load", "/tests/bad_files"})
        for (const auto& entry : std::filesystem::directory_iterator(std::string(FALLOFF_SOURCE_DIR) + folder))
            files.push_back(entry.path());
    const long before = interrupted();
    for (const std::string& path : files)
        EXPECT_EQ(differenceFromImread(path), "") << path;
    EXPECT_GT(interrupted() - before, long(files.size())) << "few reads were interrupted";
}

} // namespace

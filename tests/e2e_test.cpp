// SPDX-License-Identifier: MIT
// End-to-end tests: the built falloff runs in a private Xvfb and is driven
// through the X server as a person would drive it, with key events made by
// XTEST and the close request a window manager sends.
#include "end_to_end.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace desktop;

struct ShowCase {
    const char* name;
    const char* file;
    cv::Mat (*make)();
    void (*end)(Display*, Window);
};
std::ostream& operator<<(std::ostream& os, const ShowCase& c)
{
    return os << c.name;
}

class Shows : public EndToEnd, public testing::WithParamInterface<ShowCase> { };

TEST_P(Shows, TheFilteredImageUntilItIsDoneWith)
{
    const ShowCase& c = GetParam();
    ASSERT_TRUE(cv::imwrite(work / c.file, c.make()));
    showAndEnd(server, work, output, {work / c.file}, work / c.file, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Shows,
    testing::Values(ShowCase {"odd_png_key", "odd.png", [] { return testPicture(301, 201, 1); }, keyA},
                    ShowCase {"even_png_escape", "even.png", [] { return testPicture(240, 160, 2); }, keyEscape},
                    ShowCase {"jpeg_key", "photo.jpg", [] { return testPicture(320, 200, 3); }, keyA},
                    // A grey file loads as three equal channels, which stay equal.
                    ShowCase {"grey_png_key", "grey.png",
                              [] {
                                  cv::Mat grey;
                                  cv::extractChannel(testPicture(200, 150, 4), grey, 2);
                                  return grey;
                              },
                              keyA},
                    ShowCase {"odd_png_close", "odd.png", [] { return testPicture(301, 201, 5); }, requestClose},
                    ShowCase {"jpeg_close", "photo.jpg", [] { return testPicture(257, 129, 6); }, requestClose}),
    [](const testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

class TinyImage : public EndToEnd, public testing::WithParamInterface<cv::Size> { };

// An image smaller than the toolkit's smallest window is shown 1:1, centred
// in it on one plain colour, never scaled up: the window holds the filtered
// image, pixel for pixel, wherever it fits, at every size from 1 x 1.
TEST_P(TinyImage, IsShownPixelForPixel)
{
    const cv::Size size = GetParam();
    ASSERT_TRUE(cv::imwrite(work / "tiny.png", testPicture(size.width, size.height, size.width * 7 + size.height)));
    const cv::Mat expected = expectedPicture(work / "tiny.png");
    Viewer viewer(work.path, {work / "tiny.png"}, server.name.c_str(), output.path);
    const Window window = waitForViewerWindow(server.display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    cv::Mat shown;
    cv::Rect picture;
    const auto deadline = Clock::now() + patience;
    do {
        shown = grab(server.display, window);
        picture = cv::Rect((shown.cols - size.width) / 2, (shown.rows - size.height) / 2, size.width, size.height);
        if (shown.cols >= size.width && shown.rows >= size.height
            && cv::norm(shown(picture), expected, cv::NORM_INF) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    ASSERT_GE(shown.cols, size.width);
    ASSERT_GE(shown.rows, size.height);
    EXPECT_EQ(cv::norm(shown(picture), expected, cv::NORM_INF), 0) << "not the filtered image, 1:1, centred";
    // Around it, one colour: that of the window's corner.
    const cv::Scalar corner(shown.at<cv::Vec3b>(0, 0));
    cv::Mat around = shown.clone();
    around(picture).setTo(corner);
    EXPECT_EQ(cv::norm(around, cv::Mat(around.size(), CV_8UC3, corner), cv::NORM_INF), 0)
        << "the background is not plain";
    keyA(server.display, window);
    ASSERT_TRUE(viewer.waitForExit());
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TinyImage,
                         testing::Values(cv::Size(1, 1), cv::Size(2, 3), cv::Size(16, 16), cv::Size(37, 29),
                                         cv::Size(60, 8), cv::Size(3, 40), cv::Size(68, 69), cv::Size(69, 68),
                                         cv::Size(90, 20)),
                         [](const testing::TestParamInfo<cv::Size>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    const char* shown;
};
std::ostream& operator<<(std::ostream& os, const ArgumentCase& c)
{
    return os << c.name;
}

class Arguments : public EndToEnd, public testing::WithParamInterface<ArgumentCase> { };

TEST_P(Arguments, ChooseTheFile)
{
    // Three pictures of different sizes and patterns, so the window tells
    // which one it shows.
    ASSERT_TRUE(cv::imwrite(work / "quor.jpg", testPicture(180, 120, 7)));
    ASSERT_TRUE(cv::imwrite(work / "a.png", testPicture(211, 133, 8)));
    ASSERT_TRUE(cv::imwrite(work / "b.png", testPicture(150, 190, 9)));
    const ArgumentCase& c = GetParam();
    showAndEnd(server, work, output, c.args, work / c.shown, keyA);
}

INSTANTIATE_TEST_SUITE_P(Rules, Arguments,
                         testing::Values(ArgumentCase {"none_is_the_default", {}, "quor.jpg"},
                                         ArgumentCase {"one_names_the_file", {"a.png"}, "a.png"},
                                         ArgumentCase {"two_are_ignored", {"a.png", "b.png"}, "quor.jpg"},
                                         ArgumentCase {"three_are_ignored", {"b.png", "a.png", "b.png"}, "quor.jpg"}),
                         [](const testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, ShowsTheBundledSampleByDefault)
{
    // What tools/run shows when given no image.
    const std::string project = FALLOFF_SOURCE_DIR;
    showAndEnd(server, ScratchDir(project), output, {}, project + "/quor.jpg", keyA);
}

// The viewer's own work starts no thread: a 24-megapixel photo, decoded,
// filtered and scaled down to the screen and shown, leaves one thread of the
// program's name (its main thread's), the main one. OpenCV's workers (one a core, made by its
// parallel loops when the picture was scaled or converted) carry the
// program's name too; Qt names its own threads (its X event reader, its
// D-Bus connection), which are Qt's business.
TEST_F(EndToEnd, StartsNoThreadOfItsOwnNorOpenCvWorkers)
{
    ASSERT_TRUE(cv::imwrite(work / "photo.jpg", testPicture(6000, 4000, 7)));
    Viewer viewer(work.path, {work / "photo.jpg"}, server.name.c_str(), output.path);
    const Window window = waitForViewerWindow(server.display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string process = "/proc/" + std::to_string(viewer.pid);
    const auto nameOf = [](const std::filesystem::path& dir) {
        std::string comm = readFile(dir / "comm");
        return comm.substr(0, comm.find('\n'));
    };
    const std::string programName = nameOf(process);
    std::vector<std::string> named;
    for (const auto& task : std::filesystem::directory_iterator(process + "/task"))
        named.push_back(nameOf(task.path()));
    EXPECT_EQ(std::count(named.begin(), named.end(), programName), 1) << named.size() << " threads";
    keyA(server.display, window);
    ASSERT_TRUE(viewer.waitForExit());
    EXPECT_EQ(viewer.status, 0);
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    const char* fileName; // made in the current directory when not null
    std::string bytes;
    bool withDisplay;
};
std::ostream& operator<<(std::ostream& os, const FailureCase& c)
{
    return os << c.name;
}

class LoadFailure : public EndToEnd, public testing::WithParamInterface<FailureCase> { };

TEST_P(LoadFailure, IsStatus255WithNothingPrintedAndNoWindow)
{
    const FailureCase& c = GetParam();
    std::string file;
    if (c.fileName != nullptr) {
        file = work / c.fileName;
        writeFile(file, c.bytes);
    }
    expectRefused(server, work, output, c.args, c.withDisplay ? server.name.c_str() : nullptr, file);
    if (!file.empty()) {
        EXPECT_EQ(readFile(file), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailure,
    testing::Values(
        FailureCase {"missing_file", {"missing.png"}, nullptr, "", true},
        FailureCase {"no_default_file", {}, nullptr, "", true},
        FailureCase {"two_arguments_no_default", {"a.png", "b.png"}, "a.png", "", true},
        FailureCase {"text_named_png", {"notes.png"}, "notes.png", "this is not a picture\n", true},
        FailureCase {"empty_jpeg", {"empty.jpg"}, "empty.jpg", "", true},
        // The decoder throws rather than returning nothing for a header that
        // declares more pixels than it accepts.
        FailureCase {
            "oversized_ppm_header", {"huge.ppm"}, "huge.ppm", "P6\n100000 100000\n255\n" + std::string(64, 'x'), true},
        FailureCase {"directory", {"."}, nullptr, "", true},
        FailureCase {"missing_file_no_display", {"missing.png"}, nullptr, "", false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

struct NoDisplayCase {
    const char* name;
    bool unset; // DISPLAY unset, or naming a server that is not there
};
std::ostream& operator<<(std::ostream& os, const NoDisplayCase& c)
{
    return os << c.name;
}

class NoDisplay : public EndToEnd, public testing::WithParamInterface<NoDisplayCase> { };

TEST_P(NoDisplay, IsStatus1WithOneLine)
{
    ASSERT_TRUE(cv::imwrite(work / "a.png", testPicture(100, 80, 10)));
    Viewer viewer(work.path, {"a.png"}, GetParam().unset ? nullptr : ":9999", output.path);
    ASSERT_TRUE(viewer.waitForExit());
    EXPECT_EQ(viewer.status, 1);
    EXPECT_EQ(viewer.stdoutText(), "");
    const std::string err = viewer.stderrText();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("no display"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Environments, NoDisplay,
                         testing::Values(NoDisplayCase {"display_unset", true},
                                         NoDisplayCase {"server_not_running", false}),
                         [](const testing::TestParamInfo<NoDisplayCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

// SPDX-License-Identifier: MIT
#include "end_to_end.hpp"

#include "area_fold.hpp"
#include "pinned_pictures.hpp"
#include "radial_falloff.hpp"

#include <opencv2/imgcodecs.hpp>

#include <set>

namespace desktop {

// A mismatch with the pin is recorded with ADD_FAILURE, which does not stop the test, so the
// caller still gets the filtered picture to compare with the window.
cv::Mat expectedPicture(const std::string& path)
{
    const cv::Mat input = cv::imread(path, cv::IMREAD_COLOR);
    // The filter works in place and a plain cv::Mat copy would share its pixels; the untouched
    // input is needed below to find its pin.
    cv::Mat image = input.clone();
    applyRadialFalloff(image);
    if (const std::string wrong = differenceFromPin(input, image); !wrong.empty())
        ADD_FAILURE() << path << ": " << wrong;
    return image;
}

int windowsCreated(Display* display)
{
    // The round trip brings in the events of all requests the server has already handled; False
    // keeps them queued for the loop.
    XSync(display, False);
    int created = 0;
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        // Events of other kinds are taken off the queue and dropped too, so nothing later can wait
        // for them on this connection.
        created += event.type == CreateNotify;
    }
    return created;
}

void showAndEnd(VirtualServer& server, const ScratchDir& work, const ScratchDir& output,
                const std::vector<std::string>& args, const std::string& expectedFile, void (*end)(Display*, Window))
{
    // Both snapshots are taken before the viewer starts, so that whatever it changes shows up in
    // the comparisons at the end.
    const std::string before = readFile(expectedFile);
    const std::set<std::string> filesBefore = listDirectory(work.path);
    const cv::Mat expected = expectedPicture(expectedFile);
    Viewer viewer(work.path, args, server.name.c_str(), output.path);

    const Window window = waitForViewerWindow(server.display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    // The toolkit maps the window first and sizes it to the image after, so
    // the size is read once the picture has settled.
    const cv::Mat shown = waitForPicture(server.display, window, expected);
    // The sizes are asserted first because cv::norm throws on matrices of different sizes.
    ASSERT_EQ(windowSize(server.display, window), expected.size());
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(cv::norm(shown, expected, cv::NORM_INF), 0) << "the window does not show the filtered image";

    end(server.display, window);
    ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was done with";
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer);
    EXPECT_EQ(readFile(expectedFile), before) << "the input file changed";
    EXPECT_EQ(listDirectory(work.path), filesBefore) << "a file was written";
}

void expectRefused(VirtualServer& server, const ScratchDir& work, const ScratchDir& output,
                   const std::vector<std::string>& args, const char* display, const std::string& file)
{
    const std::string before = readFile(file);
    const std::set<std::string> filesBefore = listDirectory(work.path);
    Viewer viewer(work.path, args, display, output.path);
    ASSERT_TRUE(viewer.waitForExit()) << "still running";
    EXPECT_EQ(viewer.status, 255);
    expectSilence(viewer);
    // Counted only after the exit, so a window opened briefly and closed again is still found.
    EXPECT_EQ(windowsCreated(server.display), 0);
    EXPECT_EQ(listDirectory(work.path), filesBefore) << "a file was written";
    EXPECT_EQ(readFile(file), before) << "the file changed";
}

std::string writeSizedPicture(const ScratchDir& dir, cv::Size size)
{
    std::string file = dir / ("picture-" + std::to_string(size.width) + ".png");
    // The file is named by width alone, so a second size of equal width in the same directory
    // overwrites the first. A width of 640 gives seed 3.
    cv::imwrite(file, testPicture(size.width, size.height, size.width % 7), {cv::IMWRITE_PNG_COMPRESSION, 1});
    return file;
}

cv::Mat expectedFittedPicture(const std::string& path, cv::Size shown)
{
    cv::Mat filtered = expectedPicture(path);
    if (shown == filtered.size())
        return filtered;
    cv::Mat fitted = areaFold(filtered, shown);
    // The pin is looked up by the unfiltered input, which expectedPicture does not return, so the
    // file is decoded again.
    if (const std::string wrong = differenceFromFittedPin(cv::imread(path, cv::IMREAD_COLOR), fitted); !wrong.empty())
        ADD_FAILURE() << path << ": " << wrong;
    return fitted;
}

void EndToEnd::SetUp()
{
    ASSERT_NE(server.display, nullptr) << "Xvfb did not start";
    // Reports the creation of the root's direct children, which windowsCreated counts; it has to
    // be selected before a viewer starts.
    XSelectInput(server.display, server.root(), SubstructureNotifyMask);
    // Discards what is queued so far, so that a test's first count starts from zero.
    windowsCreated(server.display);
}

} // namespace desktop

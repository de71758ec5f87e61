// SPDX-License-Identifier: MIT
// The viewer on a native Wayland desktop with no X server at all: sway, the
// tiling compositor, on its headless backend with the pixman renderer, run
// as an unprivileged user (it refuses root), with XWayland off. The viewer
// finds sway as a sway session's programs do (XDG_SESSION_TYPE=wayland, the
// socket in WAYLAND_DISPLAY); where its window is comes from sway's own tree
// (swaymsg -t get_tree), what it shows from a grab of the output (grim); a
// key is typed through a virtual keyboard (wtype), a close is sway's kill.
#include "end_to_end.hpp"
#include "sway.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace desktop;

struct Image {
    cv::Size size;
    cv::Size shown; // worked out by hand below
    void (*end)(const Sway&, Viewer&);
};

// How the viewer shows a large image here: fitted to the output less the
// frame allowance (8 pixels a side, 40 above and, since sway centres the
// picture alone and puts its title bar above it, 40 below), so 1904x1000 of
// a 1920x1080 output and 1264x944 of a 1280x1024 one:
//   6000x4000 on 1920x1080: the height limits, 6000 * 1000 / 4000 = 1500;
//   6000x4000 on 1280x1024: the width limits, 4000 * 1264 / 6000 = 842.67,
//     rounded to 843;
//   1280x720 on 1280x1024: the width limits, 720 * 1264 / 1280 = 711;
//   1000x5000 on 1920x1080: the height limits, 1000 * 1000 / 5000 = 200.
struct SwayCase {
    const char* name;
    std::vector<cv::Size> outputs; // side by side, the first at the origin
    int focused;                   // the output with the focus, where the window is to go
    std::vector<Image> images;
    bool bar = false; // sway's bar along the top of each output
};
std::ostream& operator<<(std::ostream& os, const SwayCase& c)
{
    return os << c.name;
}

class OnSway : public testing::TestWithParam<SwayCase> { };

TEST_P(OnSway, TheWholeWindowIsOnTheFocusedOutputShowingTheWholeImage)
{
    const SwayCase& c = GetParam();
    Sway sway(c.outputs[0], c.bar);
    ASSERT_TRUE(sway.ready) << "sway did not start";
    int x = c.outputs[0].width;
    for (std::size_t i = 1; i < c.outputs.size(); ++i) {
        const std::string name = "HEADLESS-" + std::to_string(i + 1);
        ASSERT_TRUE(sway.command("create_output"));
        ASSERT_TRUE(sway.command("output " + name + " mode " + std::to_string(c.outputs[i].width) + "x"
                                 + std::to_string(c.outputs[i].height) + " position " + std::to_string(x) + " 0"));
        x += c.outputs[i].width;
    }
    const std::string focus = "HEADLESS-" + std::to_string(c.focused + 1);
    ASSERT_TRUE(sway.command("focus output " + focus));
    std::string focused;
    const std::map<std::string, cv::Rect> outputs = sway.outputs(&focused);
    ASSERT_EQ(outputs.size(), c.outputs.size());
    ASSERT_EQ(focused, focus);
    const cv::Rect output = outputs.at(focus);
    ASSERT_EQ(output.size(), c.outputs[std::size_t(c.focused)]);
    // Where sway puts windows: the output, less its bar once that is up.
    cv::Rect workspace = sway.workspace();
    const auto barUp = Clock::now() + patience;
    while (c.bar && workspace.height == output.height && Clock::now() < barUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        workspace = sway.workspace();
    }
    ASSERT_EQ(workspace & output, workspace);
    ASSERT_EQ(workspace.height < output.height, c.bar) << "the bar's area: " << workspace << " of " << output;

    ScratchDir work, out;
    for (const Image& image : c.images) {
        SCOPED_TRACE(std::to_string(image.size.width) + "x" + std::to_string(image.size.height));
        const std::string file = work / ("picture-" + std::to_string(image.size.width) + ".png");
        ASSERT_TRUE(cv::imwrite(file, testPicture(image.size.width, image.size.height, image.size.width % 7),
                                {cv::IMWRITE_PNG_COMPRESSION, 1}));
        const cv::Mat expected = expectedFittedPicture(file, image.shown);
        const std::string before = readFile(file);
        Viewer viewer(work.path, {file}, nullptr, out.path, sway.session());

        // Once the window shows the picture at its size, where it stays.
        Placed placed;
        cv::Mat shown;
        const auto deadline = Clock::now() + patience;
        do {
            placed = sway.placed(viewer.pid);
            if (placed.found && placed.client.size() == expected.size()) {
                shown = sway.grab(placed.client);
                if (shown.size() == expected.size() && cv::norm(shown, expected, cv::NORM_INF) == 0)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < deadline && viewer.running());
        ASSERT_TRUE(placed.found) << "no window of the viewer in sway's tree; status " << viewer.status
                                  << ", stderr: " << viewer.stderrText();
        EXPECT_EQ(placed.output, focus);
        EXPECT_EQ(placed.outer & workspace, placed.outer)
            << "the window, " << placed.outer << " with its title bar, is not wholly on " << workspace
            << " of the output " << output;
        EXPECT_EQ(placed.client.size(), expected.size()) << "the client area is not the picture's size";
        ASSERT_EQ(shown.size(), expected.size());
        EXPECT_EQ(cv::norm(shown, expected, cv::NORM_INF), 0) << "the window does not show the expected picture";

        image.end(sway, viewer);
        ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was done with";
        EXPECT_EQ(viewer.status, 0);
        expectSilence(viewer, Stderr::Empty);
        EXPECT_EQ(readFile(file), before) << "the input file changed";
    }
}

std::vector<SwayCase> swayTable()
{
    const cv::Size fullHd(1920, 1080);
    const cv::Size sxga(1280, 1024);
    std::vector<SwayCase> rows;
    rows.push_back(
        {"one_output", {fullHd}, 0, {{{200, 150}, {200, 150}, typeA}, {{6000, 4000}, {1500, 1000}, killWindow}}});
    // Wayland tells a window nothing of the bar: the allowance below the
    // picture leaves sway the room to centre it below the bar. (A tall image
    // is as tall there as the photo, at a fifth of its decoding.)
    rows.push_back({"one_output_with_its_bar", {fullHd}, 0, {{{1000, 5000}, {200, 1000}, typeA}}, true});
    // The viewer learns which output its window is on only once it is
    // there: first fitted to the smaller, then, on the larger, anew.
    rows.push_back({"two_outputs_focus_on_the_smaller",
                    {fullHd, sxga},
                    1,
                    {{{6000, 4000}, {1264, 843}, typeA}, {{1280, 720}, {1264, 711}, killWindow}}});
    rows.push_back({"two_outputs_focus_on_the_larger",
                    {fullHd, sxga},
                    0,
                    {{{6000, 4000}, {1500, 1000}, killWindow}, {{1280, 720}, {1280, 720}, typeA}}});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Sway, OnSway, testing::ValuesIn(swayTable()),
                         [](const testing::TestParamInfo<SwayCase>& info) { return std::string(info.param.name); });

} // namespace

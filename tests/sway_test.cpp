// SPDX-License-Identifier: MIT
// The viewer on a native Wayland desktop with no X server at all: sway, the
// tiling compositor, on its headless backend with the pixman renderer, run
// as an unprivileged user (it refuses root), with XWayland off but in the
// rows that give the viewer XWayland's DISPLAY alone. Elsewhere the viewer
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
    cv::Size shown; // in device pixels, worked out by hand below
    void (*end)(const Sway&, Viewer&);
    cv::Size window {}; // its client area in the layout's pixels, where not `shown`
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
    bool bar = false;      // sway's bar along the top of each output
    int scale = 1;         // the first output's
    bool xwayland = false; // the viewer on XWayland, given only DISPLAY
};
std::ostream& operator<<(std::ostream& os, const SwayCase& c)
{
    return os << c.name;
}

class OnSway : public testing::TestWithParam<SwayCase> { };

TEST_P(OnSway, TheWholeWindowIsOnTheFocusedOutputShowingTheWholeImage)
{
    const SwayCase& c = GetParam();
    Sway sway(c.outputs[0], c.bar, c.scale, c.xwayland);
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
    // In the layout's pixels: the output's device pixels over its scale.
    ASSERT_EQ(output.size() * (c.focused == 0 ? c.scale : 1), c.outputs[std::size_t(c.focused)]);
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
        const std::string file = writeSizedPicture(work, image.size);
        const cv::Mat expected = expectedFittedPicture(file, image.shown);
        const std::string before = readFile(file);
        const cv::Size window = image.window.empty() ? image.shown : image.window;
        // The client area's device pixels: the picture 1:1 at their top left,
        // black beyond it up to the next multiple of the scale.
        const auto showsThePicture = [&expected, &window, &c](const cv::Mat& grabbed) {
            if (grabbed.size() != window * c.scale)
                return false;
            cv::Mat rest = grabbed.clone();
            rest(cv::Rect(cv::Point(), expected.size())).setTo(cv::Scalar::all(0));
            return cv::norm(grabbed(cv::Rect(cv::Point(), expected.size())), expected, cv::NORM_INF) == 0
                && cv::norm(rest, cv::NORM_INF) == 0;
        };
        Viewer viewer(work.path, {file}, c.xwayland ? sway.x.c_str() : nullptr, out.path,
                      c.xwayland ? std::vector<std::string>() : sway.session());

        // Once the window shows the picture at its size, where it stays.
        Placed placed;
        cv::Mat shown;
        const auto deadline = Clock::now() + patience;
        do {
            placed = sway.placed(viewer.pid);
            if (placed.found && placed.client.size() == window) {
                shown = sway.grab(placed.client);
                if (showsThePicture(shown))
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
        EXPECT_EQ(placed.client.size(), window) << "the client area is not the picture's size";
        ASSERT_EQ(shown.size(), window * c.scale);
        EXPECT_TRUE(showsThePicture(shown)) << "the window does not show the expected picture, one device pixel "
                                               "to each of its pixels";

        image.end(sway, viewer);
        ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was done with";
        EXPECT_EQ(viewer.status, 0);
        expectSilence(viewer);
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
    // At scale 2 the 1920x1080 output is 960x540 in the layout's pixels and
    // the allowance 16 a side and 80 above and below in device pixels: room
    // for 1888x920 of them. 1280x720 fits 1:1, a window of 640x360;
    // 6000x4000 is fitted, the height limiting: 6000 * 920 / 4000 = 1380, a
    // window of 690x460; 201x151 fits 1:1 in a window of 101x76, 202x152 of
    // the buffer's pixels, its last column and row black.
    rows.push_back({"one_output_at_scale_2",
                    {fullHd},
                    0,
                    {{{1280, 720}, {1280, 720}, typeA, {640, 360}},
                     {{6000, 4000}, {1380, 920}, killWindow, {690, 460}},
                     {{201, 151}, {201, 151}, typeA, {101, 76}}},
                    false,
                    2});
    // On XWayland, given DISPLAY alone, the window goes to the focused output
    // whatever XWayland's pointer. The room is X's monitor (XWayland's RandR
    // outputs), and sway tells no work area and no frame: the same allowance
    // as on Wayland, 40 both above and below, so the same sizes as above.
    rows.push_back({"xwayland_two_outputs_focus_on_the_smaller",
                    {fullHd, sxga},
                    1,
                    {{{6000, 4000}, {1264, 843}, killWindow}, {{1280, 720}, {1264, 711}, typeA}},
                    false,
                    1,
                    true});
    rows.push_back({"xwayland_two_outputs_focus_on_the_larger",
                    {fullHd, sxga},
                    0,
                    {{{6000, 4000}, {1500, 1000}, typeA}, {{1280, 720}, {1280, 720}, killWindow}},
                    false,
                    1,
                    true});
    return rows;
}

// Outputs of two scales: HEADLESS-1 1920x1080 at 2 (960x540 in the
// layout), HEADLESS-2 1280x1024 at 1 to its right. A 200x150 image fits
// 1:1 on either: a window of 100x75 on the first, of 200x150 on the second,
// each 200x150 of its output's device pixels. Moved to the other output,
// the window is mapped anew there at its size on that output and shows the
// picture 1:1 again.
struct MoveCase {
    const char* name;
    int from; // the output (0 or 1) it is shown on first, the other is where it goes
};
std::ostream& operator<<(std::ostream& os, const MoveCase& c)
{
    return os << c.name;
}

class OnSwayAtTwoScales : public testing::TestWithParam<MoveCase> { };

TEST_P(OnSwayAtTwoScales, ASmallImageMovedToTheOtherOutputIsShown1To1There)
{
    const MoveCase& c = GetParam();
    Sway sway(cv::Size(1920, 1080), false, 2);
    ASSERT_TRUE(sway.ready) << "sway did not start";
    ASSERT_TRUE(sway.command("create_output"));
    ASSERT_TRUE(sway.command("output HEADLESS-2 mode 1280x1024 position 960 0"));
    const std::string names[] = {"HEADLESS-1", "HEADLESS-2"};
    const int scales[] = {2, 1};
    const int to = 1 - c.from;
    ASSERT_TRUE(sway.command("focus output " + names[c.from]));

    ScratchDir work, out;
    const cv::Size size(200, 150);
    const std::string file = writeSizedPicture(work, size);
    const cv::Mat expected = expectedPicture(file);
    Viewer viewer(work.path, {file}, nullptr, out.path, sway.session());
    // The window on output `i` at the picture's size over its scale in the
    // layout's pixels, showing the picture 1:1 in its device pixels.
    const auto shownOn = [&](int i) {
        const cv::Size window = size / scales[i];
        Placed placed;
        const auto deadline = Clock::now() + patience;
        do {
            placed = sway.placed(viewer.pid);
            if (placed.found && placed.output == names[i] && placed.client.size() == window) {
                const cv::Mat shown = sway.grab(placed.client, scales[i]);
                if (shown.size() == expected.size() && cv::norm(shown, expected, cv::NORM_INF) == 0)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < deadline && viewer.running());
        ADD_FAILURE() << "not shown 1:1 on " << names[i] << " in a window of " << window << ": the window is "
                      << placed.client << " on " << placed.output << "; stderr: " << viewer.stderrText();
        return false;
    };
    ASSERT_TRUE(shownOn(c.from));
    // As a person moves it and follows it there: sway maps a window anew on
    // the focused output.
    ASSERT_TRUE(sway.command("[pid=" + std::to_string(viewer.pid) + "] move to output " + names[to] + "; focus output "
                             + names[to]));
    EXPECT_TRUE(shownOn(to));

    killWindow(sway, viewer);
    ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was closed";
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer);
}

INSTANTIATE_TEST_SUITE_P(Sway, OnSwayAtTwoScales,
                         testing::Values(MoveCase {"small_image_from_scale_2_to_scale_1", 0},
                                         MoveCase {"small_image_from_scale_1_to_scale_2", 1}),
                         [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Sway, OnSway, testing::ValuesIn(swayTable()),
                         [](const testing::TestParamInfo<SwayCase>& info) { return std::string(info.param.name); });

} // namespace

// SPDX-License-Identifier: MIT
// The viewer on Wayland: weston, the reference compositor, runs with its X11
// backend as one window of the test's private Xvfb, and the viewer runs as
// its client with Qt's Wayland platform (QT_QPA_PLATFORM=wayland, from
// qtwayland5). Wayland has no global window list, so the window is found by
// what it shows: the filtered picture, pixel for pixel, somewhere in a grab of
// weston's output window. Input reaches it as a person's does, through
// weston's X window: pointer, clicks and keys made by XTEST.
#include "area_fold.hpp"
#include "end_to_end.hpp"
#include "weston.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace desktop;

const cv::Size outputSize(1024, 768);

// Moves the pointer to `at` in the output window; clicks there when asked.
// weston's X11 backend sets its pointer where the X server has it only as
// the pointer enters its window; from then on it moves its own pointer by
// the difference between successive motions. With 50 tests at once on 8
// cores it had its pointer elsewhere in 20 runs of 50 (drawn at the output's
// corner: the click meant for the close button opened a terminal from the
// panel's launcher). So the pointer first leaves the window (the X screen is
// larger than weston's output) and enters it again where it is wanted: 0
// runs of 50 after.
void pointAt(Display* display, Window output, cv::Point at, bool click)
{
    int x, y;
    Window child;
    XTranslateCoordinates(display, output, DefaultRootWindow(display), outputSize.width + 10, outputSize.height + 10,
                          &x, &y, &child);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTranslateCoordinates(display, output, DefaultRootWindow(display), at.x, at.y, &x, &y, &child);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    if (click) {
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    XFlush(display);
}

// weston draws the pointer into its output: kept on the panel, it stays off
// the picture.
const cv::Point onThePanel(outputSize.width / 2, 10);

// A key, as a person gives it: a click on the picture, which activates the
// window, then the key.
void clickAndPressA(Display* display, Window output, cv::Point picture, cv::Size size, Viewer& /*viewer*/)
{
    pointAt(display, output, picture + cv::Point(size.width / 2, size.height / 2), true);
    const KeyCode code = XKeysymToKeycode(display, XK_a);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
}

// weston's desktop shell leaves the frame to the client: Qt draws its own,
// a 3-pixel border and a 30-pixel title bar, with the close button, 18
// pixels wide, 8 pixels in from the frame's right edge and centred in the
// title bar. A click on it is a person closing the window. weston 14 loses
// a click that comes with the pointer's entering its window, before it has
// found the surface under the pointer: its client is told of the pointer's
// entering and of no button. So the pointer is put there first, and clicked
// without moving, again while the viewer runs, as a person clicks again on a
// button that did nothing.
void clickCloseButton(Display* display, Window output, cv::Point picture, cv::Size size, Viewer& viewer)
{
    pointAt(display, output, picture + cv::Point(size.width + 3 - 8 - 9, -15), false);
    const auto deadline = Clock::now() + patience;
    do {
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
    } while (!viewer.waitForExit(std::chrono::milliseconds(250)) && Clock::now() < deadline);
}

struct WaylandCase {
    const char* name;
    cv::Size size;
    bool xDisplayToo; // DISPLAY set as well, as on a desktop with XWayland
    void (*end)(Display*, Window, cv::Point, cv::Size, Viewer&);
    int scale = 1; // weston's output's
    // No platform named: a GNOME session on Wayland without XWayland, where
    // Qt's default is X11 alone and there is no X display.
    bool gnomeSessionWithoutPlatform = false;
};
std::ostream& operator<<(std::ostream& os, const WaylandCase& c)
{
    return os << c.name;
}

class OnWeston : public EndToEnd, public testing::WithParamInterface<WaylandCase> {
protected:
    ScratchDir runtime; // weston's XDG_RUNTIME_DIR
};

TEST_P(OnWeston, TheWindowShowsTheFilteredImageUntilItIsDoneWith)
{
    const WaylandCase& c = GetParam();
    Compositor weston(server, runtime, outputSize, c.scale);
    ASSERT_NE(weston.output, 0u) << "weston did not start; its log: " << readFile(weston.log);
    // weston's window holds the X keyboard focus from the start, as a
    // nested compositor's window does on a desktop. Moved later, the focus
    // makes weston take the keyboard from its client and, now and then, not
    // give it back before the key arrives.
    XSetInputFocus(server.display, weston.output, RevertToParent, CurrentTime);
    pointAt(server.display, weston.output, onThePanel, false);
    XSync(server.display, False);

    const std::string file = work / "picture.png";
    ASSERT_TRUE(cv::imwrite(file, testPicture(c.size.width, c.size.height, 11)));
    const cv::Mat expected = expectedPicture(file);
    const std::string before = readFile(file);
    const std::set<std::string> filesBefore = listDirectory(work.path);
    std::vector<std::string> env {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + weston.socket};
    if (c.gnomeSessionWithoutPlatform)
        env = {"QT_QPA_PLATFORM=", "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME",
               "WAYLAND_DISPLAY=" + weston.socket};
    Viewer viewer(work.path, {file}, c.xDisplayToo ? server.name.c_str() : nullptr, output.path, env);

    // The window is there, 1:1, once the picture is.
    std::optional<cv::Point> at;
    const auto deadline = Clock::now() + patience;
    while (!at && Clock::now() < deadline && viewer.running()) {
        at = findPicture(grab(server.display, weston.output), expected);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(at) << "the filtered picture is nowhere in weston's output; status " << viewer.status
                    << ", stderr: " << viewer.stderrText();
    // A Wayland client: nothing of it on the X server itself.
    EXPECT_EQ(findMappedWindow(server.display,
                               [&](Window w) {
                                   return ofProcess(server.display, w, viewer.pid)
                                       || windowTitle(server.display, w) == "test";
                               }),
              0u);
    // At scale 2 a side of odd length is followed by one black column or
    // row of the window's buffer (its sides are even): none stretched.
    if (c.scale == 2) {
        const cv::Mat shown = grab(server.display, weston.output);
        const cv::Rect column(at->x + c.size.width, at->y, 1, c.size.height + 1);
        const cv::Rect row(at->x, at->y + c.size.height, c.size.width + 1, 1);
        ASSERT_EQ(column & cv::Rect(cv::Point(), shown.size()), column);
        ASSERT_EQ(row & cv::Rect(cv::Point(), shown.size()), row);
        EXPECT_EQ(cv::norm(shown(column), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(shown(row), cv::NORM_INF), 0);
    }

    c.end(server.display, weston.output, *at, expected.size(), viewer);
    ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was done with";
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer);
    EXPECT_EQ(readFile(file), before) << "the input file changed";
    EXPECT_EQ(listDirectory(work.path), filesBefore) << "a file was written";
}

// weston on its headless backend with XWayland, whose window manager frames
// X windows (a title bar and a shadow) below weston's panel and tells
// nothing of either: no _NET_FRAME_EXTENTS, no _NET_WORKAREA. Its debug
// protocols on, for weston-screenshooter's grab of the output. Ended, by its
// process id, when the test ends, XWayland with it.
struct WestonWithXWayland {
    ScratchDir runtime;
    pid_t pid = -1;
    std::string display; // XWayland's, as weston announces it in its log
    std::string log;

    explicit WestonWithXWayland(cv::Size output) : log(runtime / "weston.log")
    {
        pid = startHelper({"weston", "--backend=headless-backend.so", "--use-pixman", "--xwayland", "--debug",
                           "--socket=wayland-falloff", "--no-config", "--idle-time=0",
                           "--width=" + std::to_string(output.width), "--height=" + std::to_string(output.height),
                           "--log=" + log},
                          {"XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=", "DISPLAY="});
        const std::string said = "xserver listening on display ";
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline && display.empty() && waitpid(pid, nullptr, WNOHANG) == 0) {
            const std::string text = readFile(log);
            if (const std::size_t at = text.find(said); at != std::string::npos) {
                const std::size_t end = text.find('\n', at);
                if (end != std::string::npos)
                    display = text.substr(at + said.size(), end - at - said.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~WestonWithXWayland() { endHelper(pid); }
    WestonWithXWayland(const WestonWithXWayland&) = delete;
    WestonWithXWayland& operator=(const WestonWithXWayland&) = delete;

    // What the output shows, as BGR bytes; empty when it cannot be had.
    cv::Mat grab() const
    {
        ScratchDir shots;
        if (run({"sh", "-c", "cd \"$0\" && exec weston-screenshooter", shots.path},
                {"XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=wayland-falloff"})
                .status
            != 0)
            return cv::Mat();
        for (const std::string& name : listDirectory(shots.path))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
                return cv::imread(shots / name, cv::IMREAD_COLOR);
        return cv::Mat();
    }
};

// A photo larger than the output, on XWayland: with the frame it is fitted
// to, the whole picture is on the output, the exact fold of the filtered
// image at the window's size.
TEST(OnWestonsXWayland, ThePhotoIsWhollyOnTheOutput)
{
    const cv::Size output(1920, 1080);
    WestonWithXWayland weston(output);
    ASSERT_FALSE(weston.display.empty()) << "weston did not start XWayland; its log: " << readFile(weston.log);
    Display* display = XOpenDisplay(weston.display.c_str());
    ASSERT_NE(display, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

    ScratchDir work, out;
    const std::string file = work / "photo.png";
    ASSERT_TRUE(cv::imwrite(file, testPicture(6000, 4000, 1), {cv::IMWRITE_PNG_COMPRESSION, 1}));
    const cv::Mat filtered = expectedPicture(file);
    const std::string before = readFile(file);
    Viewer viewer(work.path, {file}, weston.display.c_str(), out.path);

    // Once the window shows the fold at its size, wholly on the output.
    const Window window = waitForViewerWindow(display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    cv::Size size;
    std::optional<cv::Point> at;
    const auto deadline = Clock::now() + patience;
    while (!at && Clock::now() < deadline && viewer.running()) {
        size = windowSize(display, window);
        const cv::Mat shown = weston.grab();
        if (!size.empty() && size.width < filtered.cols && !shown.empty())
            at = findPicture(shown, areaFold(filtered, size));
        if (!at)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(at) << "the fitted picture, " << size << ", is not wholly on weston's output; status " << viewer.status
                    << ", stderr: " << viewer.stderrText();
    // Fitted, the aspect kept (to the rounding of one side).
    EXPECT_LE(std::abs(size.width * 4000 - size.height * 6000), 6000 / 2 + 4000 / 2) << size;

    requestClose(display, window);
    ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was closed";
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer);
    EXPECT_EQ(readFile(file), before) << "the input file changed";
    XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, OnWeston,
    testing::Values(WaylandCase {"odd_key", cv::Size(301, 201), false, clickAndPressA},
                    WaylandCase {"even_close_button", cv::Size(240, 160), false, clickCloseButton},
                    WaylandCase {"with_x_display_key", cv::Size(257, 129), true, clickAndPressA},
                    WaylandCase {"with_x_display_close_button", cv::Size(200, 150), true, clickCloseButton},
                    // 1:1 in the device pixels of an output at scale 2:
                    // 1024x768 of them, less the allowance (16 a side, 80
                    // above and below) 992x608.
                    WaylandCase {"at_scale_2_key", cv::Size(301, 201), false, clickAndPressA, 2},
                    WaylandCase {"gnome_session_no_x_display_key", cv::Size(301, 201), false, clickAndPressA, 1, true}),
    [](const testing::TestParamInfo<WaylandCase>& info) { return std::string(info.param.name); });

} // namespace

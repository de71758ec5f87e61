// SPDX-License-Identifier: MIT
// The viewer on Wayland: weston, the reference compositor, runs with its X11
// backend as one window of the test's private Xvfb, and the viewer runs as
// its client with Qt's Wayland platform (QT_QPA_PLATFORM=wayland, from
// qtwayland5). Wayland has no global window list, so the window is found by
// what it shows: the filtered picture, pixel for pixel, somewhere in a grab of
// weston's output window. Input reaches it as a person's does, through
// weston's X window: pointer, clicks and keys made by XTEST.
#include "desktop.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace desktop;

const cv::Size outputSize(1024, 768);

// weston on the X server, with a desktop shell (its panel along the top,
// windows placed below it) and a private runtime directory for its socket.
// Ended, by its process id, when the test ends; the panel and the virtual
// keyboard it starts are its own clients and end with it.
struct Compositor {
    pid_t pid = -1;
    std::string socket; // the socket's full path: what clients are given as WAYLAND_DISPLAY
    std::string log;
    Window output = 0; // weston's output window on the X server

    Compositor(const VirtualServer& server, const ScratchDir& runtime)
        : socket(runtime / "wayland-falloff"), log(runtime / "weston.log")
    {
        // The pixman renderer copies an opaque client's pixels as they are;
        // no configuration file, so the user's weston.ini plays no part;
        // never idle, so the screen is not blanked or locked mid-test.
        // XDG_RUNTIME_DIR: mkdtemp made it 0700, as weston wants.
        pid = startHelper({"weston", "--backend=x11-backend.so", "--use-pixman", "--socket=wayland-falloff",
                           "--no-config", "--idle-time=0", "--width=" + std::to_string(outputSize.width),
                           "--height=" + std::to_string(outputSize.height), "--log=" + log},
                          {"DISPLAY=" + server.name, "XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY="});
        // Ready once its socket is there and its output window is mapped.
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline && output == 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            struct stat st;
            if (stat(socket.c_str(), &st) == 0)
                output = outputWindow(server.display);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Compositor() { endHelper(pid); }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Its output window, known by its class (it sets no WM_NAME).
    static Window outputWindow(Display* display)
    {
        return findMappedWindow(display, [display](Window w) {
            XClassHint hint {};
            if (!XGetClassHint(display, w, &hint))
                return false;
            const bool weston = std::strcmp(hint.res_class, "Weston Compositor") == 0;
            XFree(hint.res_name);
            XFree(hint.res_class);
            return weston;
        });
    }
};

// Where `picture` lies, pixel for pixel, within `shown`; nothing when it is
// nowhere.
std::optional<cv::Point> findPicture(const cv::Mat& shown, const cv::Mat& picture)
{
    const size_t rowBytes = picture.cols * picture.elemSize();
    for (int y = 0; y + picture.rows <= shown.rows; ++y)
        for (int x = 0; x + picture.cols <= shown.cols; ++x) {
            int row = 0;
            while (row < picture.rows && std::memcmp(shown.ptr(y + row, x), picture.ptr(row), rowBytes) == 0)
                ++row;
            if (row == picture.rows)
                return cv::Point(x, y);
        }
    return std::nullopt;
}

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
    Compositor weston(server, runtime);
    ASSERT_NE(weston.output, 0u) << "weston did not start; its log: " << readFile(weston.log);
    // weston's window holds the X keyboard focus from the start, as a
    // nested compositor's window does on a desktop. Moved later, the focus
    // makes weston take the keyboard from its client and, now and then, not
    // give it back before the key arrives (1 run in about 20).
    XSetInputFocus(server.display, weston.output, RevertToParent, CurrentTime);
    pointAt(server.display, weston.output, onThePanel, false);
    XSync(server.display, False);

    const std::string file = work / "picture.png";
    ASSERT_TRUE(cv::imwrite(file, testPicture(c.size.width, c.size.height, 11)));
    const cv::Mat expected = expectedPicture(file);
    const std::string before = readFile(file);
    const std::set<std::string> filesBefore = listDirectory(work.path);
    Viewer viewer(work.path, {file}, c.xDisplayToo ? server.name.c_str() : nullptr, output.path,
                  {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + weston.socket});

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
    EXPECT_EQ(findViewerWindow(server.display), 0u);

    c.end(server.display, weston.output, *at, expected.size(), viewer);
    ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was done with";
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer, Stderr::Empty);
    EXPECT_EQ(readFile(file), before) << "the input file changed";
    EXPECT_EQ(listDirectory(work.path), filesBefore) << "a file was written";
}

INSTANTIATE_TEST_SUITE_P(Wayland, OnWeston,
                         testing::Values(WaylandCase {"odd_key", cv::Size(301, 201), false, clickAndPressA},
                                         WaylandCase {"even_close_button", cv::Size(240, 160), false, clickCloseButton},
                                         WaylandCase {"with_x_display_key", cv::Size(257, 129), true, clickAndPressA},
                                         WaylandCase {"with_x_display_close_button", cv::Size(200, 150), true,
                                                      clickCloseButton}),
                         [](const testing::TestParamInfo<WaylandCase>& info) { return std::string(info.param.name); });

} // namespace

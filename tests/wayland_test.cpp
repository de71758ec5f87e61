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

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace desktop;

const cv::Size outputSize(1024, 768);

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
    // give it back before the key arrives (1 run in about 20).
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

// mutter as a Wayland compositor with monitors of different sizes side by
// side, nested in the test's Xvfb (its headless backend has no window list
// and no grab short of a PipeWire screen cast): its dummy monitors, each
// offered every size asked for, and a monitors.xml of the test's own that
// gives each its own size, as mutter's display settings write it. What it
// shows is its X window; its pointer is the X server's, moved by XTEST.
// Its session bus and it are ended, by their process ids, when the test
// ends.
struct NestedMutter {
    ScratchDir home; // XDG_CONFIG_HOME, holding monitors.xml
    ScratchDir runtime;
    std::string socket;
    pid_t bus = -1;
    pid_t pid = -1;
    Window output = 0; // its X window (it has no WM_NAME), once it shows every monitor

    NestedMutter(const VirtualServer& server, const std::vector<cv::Size>& monitors)
        : socket(runtime / "wayland-falloff")
    {
        std::string modes, layout;
        cv::Size all(0, 0);
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const std::string w = std::to_string(monitors[i].width), h = std::to_string(monitors[i].height);
            modes += (i > 0 ? ":" : "") + w + "x" + h;
            layout += "<logicalmonitor><x>" + std::to_string(all.width) + "</x><y>0</y><scale>1</scale>"
                + (i == 0 ? "<primary>yes</primary>" : "") + "<monitor><monitorspec><connector>LVDS"
                + std::to_string(i + 1)
                + "</connector><vendor>MetaProducts Inc.</vendor><product>MetaMonitor</product><serial>0xC0FFEE-"
                + std::to_string(i + 1) + "</serial></monitorspec><mode><width>" + w + "</width><height>" + h
                + "</height><rate>60.000</rate></mode></monitor></logicalmonitor>";
            all = cv::Size(all.width + monitors[i].width, std::max(all.height, monitors[i].height));
        }
        writeFile(home / "monitors.xml",
                  "<monitors version=\"2\"><configuration>" + layout + "</configuration></monitors>");
        std::vector<std::string> env {"DISPLAY=" + server.name,
                                      "HOME=" + home.path,
                                      "XDG_CONFIG_HOME=" + home.path,
                                      "XDG_RUNTIME_DIR=" + runtime.path,
                                      "WAYLAND_DISPLAY=",
                                      "MUTTER_DEBUG_NUM_DUMMY_MONITORS=" + std::to_string(monitors.size()),
                                      "MUTTER_DEBUG_DUMMY_MODE_SPECS=" + modes,
                                      "NO_AT_BRIDGE=1"};
        bus = startSessionBus(env);
        if (bus < 0)
            return;
        pid = startHelper(
            {"mutter", "--nested", "--wayland", "--no-x11", "--sm-disable", "--wayland-display=wayland-falloff"}, env);
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline && output == 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            struct stat st;
            if (stat(socket.c_str(), &st) == 0)
                output
                    = findMappedWindow(server.display, [&](Window w) { return windowSize(server.display, w) == all; });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~NestedMutter()
    {
        endHelper(pid);
        endHelper(bus);
    }
    NestedMutter(const NestedMutter&) = delete;
    NestedMutter& operator=(const NestedMutter&) = delete;
};

struct MutterImage {
    cv::Size size;
    cv::Size shown; // worked out by hand below
};

struct MutterCase {
    const char* name;
    int pointerOn; // the monitor the pointer is on, where mutter puts a new window
    std::vector<MutterImage> images;
};
std::ostream& operator<<(std::ostream& os, const MutterCase& c)
{
    return os << c.name;
}

const std::vector<cv::Size> mutterMonitors {{1920, 1080}, {1280, 1024}};

class OnMutter : public testing::TestWithParam<MutterCase> { };

// The window ends on the monitor the pointer is on, wholly, showing the
// picture fitted to that monitor, from the one decode: the file is opened
// once.
TEST_P(OnMutter, TheWindowIsWhollyOnThePointersMonitorFittedToIt)
{
    const MutterCase& c = GetParam();
    VirtualServer server("3300x1100x24");
    ASSERT_NE(server.display, nullptr);
    NestedMutter mutter(server, mutterMonitors);
    ASSERT_NE(mutter.output, 0u) << "mutter did not show its monitors side by side";
    // The pointer leaves mutter's window and enters it again on the monitor.
    int left = 0;
    for (int i = 0; i < c.pointerOn; ++i)
        left += mutterMonitors[std::size_t(i)].width;
    const cv::Rect monitor(cv::Point(left, 0), mutterMonitors[std::size_t(c.pointerOn)]);
    XTestFakeMotionEvent(server.display, -1, 3290, 1090, CurrentTime);
    XTestFakeMotionEvent(server.display, -1, monitor.x + monitor.width / 2, monitor.height - 2, CurrentTime);
    XSetInputFocus(server.display, mutter.output, RevertToParent, CurrentTime);
    XSync(server.display, False);

    ScratchDir work, out;
    for (const MutterImage& image : c.images) {
        SCOPED_TRACE(std::to_string(image.size.width) + "x" + std::to_string(image.size.height));
        const std::string file = writeSizedPicture(work, image.size);
        const cv::Mat expected = expectedFittedPicture(file, image.shown);
        const std::string before = readFile(file);
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        // Reads watched too: the kernel folds an event into the last one
        // queued when they are the same, as two opens in a row are.
        ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);
        Viewer viewer(work.path, {file}, nullptr, out.path,
                      {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + mutter.socket});

        std::optional<cv::Point> at;
        const auto deadline = Clock::now() + patience;
        while (!at && Clock::now() < deadline && viewer.running()) {
            at = findPicture(grab(server.display, mutter.output), expected);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(at) << "the picture at " << image.shown << " is nowhere on mutter's monitors; status "
                        << viewer.status << ", stderr: " << viewer.stderrText();
        const cv::Rect shown(*at, image.shown);
        EXPECT_EQ(shown & monitor, shown) << "not wholly on the pointer's monitor " << monitor;

        const KeyCode code = XKeysymToKeycode(server.display, XK_a);
        const auto keyDeadline = Clock::now() + patience;
        do {
            XTestFakeKeyEvent(server.display, code, True, CurrentTime);
            XTestFakeKeyEvent(server.display, code, False, CurrentTime);
            XFlush(server.display);
        } while (!viewer.waitForExit(std::chrono::milliseconds(250)) && Clock::now() < keyDeadline);
        ASSERT_TRUE(viewer.waitForExit()) << "still running after a key";
        EXPECT_EQ(viewer.status, 0);
        expectSilence(viewer);
        // Once per decode: none after the first.
        int opens = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
            for (char* e = events; e < events + n;
                 e += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
                opens += (reinterpret_cast<inotify_event*>(e)->mask & IN_OPEN) != 0;
        close(watch);
        EXPECT_EQ(opens, 1) << "the file was opened " << opens << " times";
        EXPECT_EQ(readFile(file), before) << "the input file changed";
    }
}

// Fitted to the monitor less the frame allowance (8 pixels a side, 40 above
// and below): 1904x1000 of the 1920x1080 monitor, 1264x944 of the 1280x1024:
//   6000x4000 on 1920x1080: the height limits, 6000 * 1000 / 4000 = 1500;
//   6000x4000 on 1280x1024: the width limits, 4000 * 1264 / 6000 = 842.67,
//     rounded to 843;
//   1280x720 on 1920x1080: it fits, 1:1;
//   1280x720 on 1280x1024: the width limits, 720 * 1264 / 1280 = 711.
INSTANTIATE_TEST_SUITE_P(Mutter, OnMutter,
                         testing::Values(MutterCase {"two_monitor_sizes_pointer_on_larger",
                                                     0,
                                                     {{{6000, 4000}, {1500, 1000}}, {{1280, 720}, {1280, 720}}}},
                                         MutterCase {"two_monitor_sizes_pointer_on_smaller",
                                                     1,
                                                     {{{6000, 4000}, {1264, 843}}, {{1280, 720}, {1264, 711}}}}),
                         [](const testing::TestParamInfo<MutterCase>& info) { return std::string(info.param.name); });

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

// SPDX-License-Identifier: MIT
// The viewer under real window managers (openbox, xfwm4, mutter) on a
// 1920x1080 screen, as a user of each desktop meets it: where the window
// lands, what it shows for images smaller and larger than the screen, on a
// high-density screen, and which input ends it.
#include "end_to_end.hpp"
#include "fit_cases.hpp"
#include "fit_to_screen.hpp"
#include "managed_windows.hpp"
#include "x11_desktop.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace desktop;

const cv::Size screenSize(1920, 1080);

// The screens the table runs on: one X screen, whole or of two monitors, the
// pointer on one of them, and a dock on one of them. Two monitors are two
// screens of Xephyr joined by Xinerama (every window manager tested sees
// those), or one Xvfb screen split into RandR monitors, as `xrandr
// --setmonitor` makes them (xfwm4 takes only monitors that have an output,
// which Xvfb has one of).
enum class Monitors { one, xinerama, randr };
// A dock as a panel program makes one: a window of type DOCK along `edge`
// of monitor `on`, `depth` pixels deep, over `length` pixels of that edge
// from `from` on (the monitor's, 0 for all of it), its strut a
// _NET_WM_STRUT_PARTIAL over that range or, when not `partial`, a plain
// _NET_WM_STRUT, which keeps the whole edge of the screen.
enum class Edge { left, right, top, bottom };
struct Dock {
    Edge edge;
    int on;
    int depth;
    int from = 0, length = 0;
    bool partial = true;
};
struct Layout {
    const char* name;
    Monitors kind;
    std::vector<cv::Rect> monitors;
    int pointerOn; // the monitor the pointer is on, where the window is to go
    std::optional<Dock> dock;
    cv::Rect room = {}; // worked out by hand: the pointer's monitor less the dock (for the docks below)
};

const cv::Rect wholeScreen(0, 0, 1920, 1080);
const cv::Rect leftMonitor(0, 0, 1920, 1080);
const cv::Rect rightEqual(1920, 0, 1920, 1080);
const cv::Rect rightSmaller(1920, 0, 1280, 1024); // its bottom 56 pixels above the screen's
const int dockHeight = 40;
// Along the bottom of the second monitor, all of it.
const Dock bottomDock {Edge::bottom, 1, dockHeight};

const Layout layouts[] = {
    {"one_screen", Monitors::one, {wholeScreen}, 0, std::nullopt},
    {"equal_pointer_left", Monitors::randr, {leftMonitor, rightEqual}, 0, std::nullopt},
    {"equal_pointer_right", Monitors::randr, {leftMonitor, rightEqual}, 1, std::nullopt},
    {"unequal_pointer_left", Monitors::randr, {leftMonitor, rightSmaller}, 0, std::nullopt},
    {"unequal_pointer_right", Monitors::randr, {leftMonitor, rightSmaller}, 1, std::nullopt},
    {"dock_on_the_other", Monitors::randr, {leftMonitor, rightSmaller}, 0, bottomDock},
    {"dock_on_this_one", Monitors::randr, {leftMonitor, rightSmaller}, 1, bottomDock},
};
// Docks along every edge, on the screen's edge or the monitors' seam, over
// part of a monitor, and with only the plain strut: the pointer's monitor
// less the dock, worked out by hand. The screen is 3200x1080, the second
// monitor 1280x1024 at x 1920, its bottom 56 pixels above the screen's.
const Layout dockLayouts[] = {
    // 50 wide at the screen's right edge: x 3150 to 3199 kept, 3200 - 3150.
    {"right_dock", Monitors::randr, {leftMonitor, rightSmaller}, 1, Dock {Edge::right, 1, 50}, {1920, 0, 1230, 1024}},
    // 50 wide at the screen's left edge, on the first monitor.
    {"left_dock", Monitors::randr, {leftMonitor, rightSmaller}, 0, Dock {Edge::left, 0, 50}, {50, 0, 1870, 1080}},
    // ... and beside the second: that one is whole.
    {"left_dock_on_the_other",
     Monitors::randr,
     {leftMonitor, rightSmaller},
     1,
     Dock {Edge::left, 0, 50},
     {1920, 0, 1280, 1024}},
    // 30 high along the top of the second monitor.
    {"top_dock", Monitors::randr, {leftMonitor, rightSmaller}, 1, Dock {Edge::top, 1, 30}, {1920, 30, 1280, 994}},
    // 40 high, 600 wide from x 2000 at the bottom of the second: its strut is
    // 1080 - 984 = 96 from the screen's bottom, over x 2000 to 2599, and
    // keeps the bottom 40 of that monitor wherever the window goes on it.
    {"narrow_panel",
     Monitors::randr,
     {leftMonitor, rightSmaller},
     1,
     Dock {Edge::bottom, 1, 40, 80, 600},
     {1920, 0, 1280, 984}},
    // The same panel with only _NET_WM_STRUT: 96 from the whole bottom of
    // the screen, the bottom 96 of the first monitor too.
    {"plain_strut_pointer_right",
     Monitors::randr,
     {leftMonitor, rightSmaller},
     1,
     Dock {Edge::bottom, 1, 40, 80, 600, false},
     {1920, 0, 1280, 984}},
    {"plain_strut_pointer_left",
     Monitors::randr,
     {leftMonitor, rightSmaller},
     0,
     Dock {Edge::bottom, 1, 40, 80, 600, false},
     {0, 0, 1920, 984}},
};
// Xinerama's heads (Xephyr's screens, of which RandR reports the first
// alone), the window to go on the pointer's.
const Layout xineramaLayouts[] = {
    {"xinerama_equal_pointer_left", Monitors::xinerama, {leftMonitor, rightEqual}, 0, std::nullopt},
    {"xinerama_unequal_pointer_left", Monitors::xinerama, {leftMonitor, rightSmaller}, 0, std::nullopt},
    {"xinerama_unequal_pointer_right", Monitors::xinerama, {leftMonitor, rightSmaller}, 1, std::nullopt},
};
// mutter sets the first mode of Xephyr's list (1600x1200) on Xephyr's first
// screen, the one RandR reports, unless the screen has it already: that
// screen is made so. (Like xfwm4, mutter goes by RandR's one monitor, and
// pulls a window on the second head back onto the first.)
const Layout mutterXineramaLayout = {
    "xinerama_unequal_pointer_left", Monitors::xinerama, {{0, 0, 1600, 1200}, {1600, 0, 1280, 1024}}, 0, std::nullopt};

// The screen that holds all of `monitors`.
cv::Size screenOf(const std::vector<cv::Rect>& monitors)
{
    cv::Rect all;
    for (const cv::Rect& m : monitors)
        all |= m;
    return all.size();
}

std::string sizeText(cv::Size s)
{
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Whether the window manager keeps a panel of its own, with no strut, along
// the bottom of the screen (default configurations): fluxbox's toolbar and
// icewm's taskbar. Where it lies differs between their releases (icewm 3.3
// on the first monitor, 3.4 and later across the whole screen), and its
// height goes with the theme and its font: it is read from the desktop
// (ownPanelShown).
bool hasOwnPanel(const std::string& wm)
{
    return wm == "fluxbox" || wm == "icewm";
}

// Whether the window manager may keep a window within its work area for the
// whole screen (_NET_WORKAREA, where a dock's strut on another monitor takes
// room along the whole edge) rather than the monitor's own usable part: icewm
// 3.4 and later do, with a window taller than that area moved until its
// client area's top is the area's top. The viewer then fits the picture to
// that area on its monitor.
bool keepsWindowsInItsWorkArea(const std::string& wm)
{
    return wm == "icewm";
}

// The window manager's own panel as it shows it, its border included: its
// mapped override-redirect window on the root (not the viewer's, not the
// test's dock) whose bottom edge is the screen's, at least half a monitor
// wide and at most 64 pixels tall. Empty when there is none.
cv::Rect ownPanelShown(Display* display)
{
    const cv::Size screen = windowSize(display, DefaultRootWindow(display));
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    cv::Rect panel;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return panel;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a {};
        if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable || !a.override_redirect)
            continue;
        const cv::Rect outer(a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width);
        if (outer.br().y == screen.height && outer.height <= 64 && 2 * outer.width >= 1280)
            panel |= outer;
    }
    if (children != nullptr)
        XFree(children);
    return panel;
}

// The usable part of the monitor the window is to go on, worked out from the
// layout: less the dock when it is on this monitor, less the part of the
// window manager's own `panel` along this monitor's bottom edge.
cv::Rect expectedRoom(const Layout& layout, const cv::Rect& panel)
{
    if (!layout.room.empty())
        return layout.room;
    cv::Rect room = layout.monitors[std::size_t(layout.pointerOn)];
    if (layout.dock && layout.pointerOn == 1)
        room.height -= dockHeight;
    const cv::Rect part = panel & room;
    if (!part.empty() && part.br().y == room.br().y)
        room.height -= part.height;
    return room;
}

std::string monitorGeometry(const cv::Rect& m)
{
    // WIDTH/mmWIDTHxHEIGHT/mmHEIGHT+X+Y, at 96 dpi.
    return std::to_string(m.width) + "/" + std::to_string(m.width * 254 / 960) + "x" + std::to_string(m.height) + "/"
        + std::to_string(m.height * 254 / 960) + "+" + std::to_string(m.x) + "+" + std::to_string(m.y);
}

// The dock `d` on `monitors`, mapped.
Window makeDock(Display* display, const Dock& d, const std::vector<cv::Rect>& monitors)
{
    const cv::Rect m = monitors[std::size_t(d.on)];
    const cv::Size screen = screenOf(monitors);
    const bool horizontal = d.edge == Edge::top || d.edge == Edge::bottom;
    const int along = d.length > 0 ? d.length : horizontal ? m.width : m.height;
    cv::Rect where;
    switch (d.edge) {
    case Edge::left:
        where = cv::Rect(m.x, m.y + d.from, d.depth, along);
        break;
    case Edge::right:
        where = cv::Rect(m.br().x - d.depth, m.y + d.from, d.depth, along);
        break;
    case Edge::top:
        where = cv::Rect(m.x + d.from, m.y, along, d.depth);
        break;
    case Edge::bottom:
        where = cv::Rect(m.x + d.from, m.br().y - d.depth, along, d.depth);
        break;
    }
    XSetWindowAttributes a {};
    a.background_pixel = 0x404040;
    const Window dock
        = XCreateWindow(display, DefaultRootWindow(display), where.x, where.y, unsigned(where.width),
                        unsigned(where.height), 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, dock, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    // left, right, top, bottom: each a depth from the screen's edge; then
    // each one's range along its edge, first and last pixel.
    long strut[12] = {};
    const auto e = std::size_t(d.edge);
    strut[e] = d.edge == Edge::left ? where.br().x
        : d.edge == Edge::right     ? screen.width - where.x
        : d.edge == Edge::top       ? where.br().y
                                    : screen.height - where.y;
    strut[4 + 2 * e] = horizontal ? where.x : where.y;
    strut[5 + 2 * e] = (horizontal ? where.br().x : where.br().y) - 1;
    XChangeProperty(display, dock, XInternAtom(display, d.partial ? "_NET_WM_STRUT_PARTIAL" : "_NET_WM_STRUT", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut),
                    d.partial ? 12 : 4);
    // Where it is, as the user placed it: openbox places a window without
    // this where it places new windows.
    XSizeHints hints {};
    hints.flags = USPosition | PPosition;
    hints.x = where.x;
    hints.y = where.y;
    XSetWMNormalHints(display, dock, &hints);
    XMapWindow(display, dock);
    XSync(display, False);
    return dock;
}

// One desktop: the server with its monitors, a window manager on it (none
// for "none"), and the viewer's files. Xephyr's screens are windows on an
// Xvfb of its own.
struct Desktop {
    std::unique_ptr<VirtualServer> host;
    std::unique_ptr<VirtualServer> serverOwned;
    VirtualServer& server;
    ScratchDir home, work, output;
    std::unique_ptr<WindowManager> manager;
    cv::Rect panel;                             // the window manager's own, once it is up
    std::optional<FrameExtents> frameAnnounced; // for a new window, when it answers
    Desktop(const std::string& wm, const Layout& layout, int dpi)
        : serverOwned(makeServer(layout, dpi, host)), server(*serverOwned)
    {
        if (server.display == nullptr)
            return;
        if (layout.kind == Monitors::randr)
            for (std::size_t i = 0; i < layout.monitors.size(); ++i)
                runToEnd({"xrandr", "--setmonitor", "M" + std::to_string(i), monitorGeometry(layout.monitors[i]),
                          i == 0 ? "screen" : "none"},
                         server);
        // The dock first, as a session starts its panel: the window manager
        // takes on what is already there (openbox, loaded, sometimes left a
        // dock mapped just after its start unmapped). Under mutter the dock
        // comes once it is up: the mutter Ubuntu 24.04 was released with
        // (46.0) ends a few seconds after its start when it finds a window
        // already mapped.
        const bool dockFirst = wm != "mutter";
        if (layout.dock && dockFirst)
            dock = makeDock(server.display, *layout.dock, layout.monitors);
        if (wm != "none")
            manager = std::make_unique<WindowManager>(server, wm, home.path);
        if (layout.dock && !dockFirst && manager->ready)
            dock = makeDock(server.display, *layout.dock, layout.monitors);
    }
    Window dock = 0;
    bool ready() const { return server.display != nullptr && (!manager || manager->ready); }

private:
    static std::unique_ptr<VirtualServer> makeServer(const Layout& layout, int dpi,
                                                     std::unique_ptr<VirtualServer>& host)
    {
        const std::string screen = sizeText(screenOf(layout.monitors)) + "x24";
        if (layout.kind != Monitors::xinerama)
            return std::make_unique<VirtualServer>(screen, dpi);
        // Xephyr places its screens' windows side by side on the host.
        host = std::make_unique<VirtualServer>(screen, 0);
        std::vector<std::string> argv {"Xephyr", "+xinerama"};
        for (const cv::Rect& m : layout.monitors) {
            argv.emplace_back("-screen");
            argv.push_back(sizeText(m.size()));
        }
        return std::make_unique<VirtualServer>(argv, std::vector<std::string> {"DISPLAY=" + host->name});
    }
};

// Writes a test picture of `size` and returns its path; PNG at the fastest
// compression, so that the 24-megapixel rows stay quick.
std::string writePicture(const ScratchDir& work, cv::Size size, int seed)
{
    std::string path = work / ("picture-" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".png");
    cv::imwrite(path, testPicture(size.width, size.height, seed), {cv::IMWRITE_PNG_COMPRESSION, 1});
    return path;
}

// The size a picture of `image` pixels is shown at in `room` with `frame`
// around it, worked out apart from the viewer's code from the rule the
// viewer keeps: 1:1 when picture and frame fit; else the limiting side gets
// all the room left by the frame (at least 1) and the other side is scaled
// alike, rounded to the nearest pixel, halfway up, and at least 1.
cv::Size fittedSize(cv::Size image, cv::Size room, const FrameExtents& frame)
{
    const long width = std::max(room.width - frame.left - frame.right, 1);
    const long height = std::max(room.height - frame.top - frame.bottom, 1);
    if (image.width <= width && image.height <= height)
        return image;
    const long w = image.width, h = image.height;
    if (w * height >= h * width) // the width limits
        return cv::Size(int(width), int(std::max((2 * h * width + w) / (2 * w), 1L)));
    return cv::Size(int(std::max((2 * w * height + h) / (2 * h), 1L)), int(height));
}

using handWorked::allowance;

class FittedSize : public testing::TestWithParam<handWorked::FitCase> { };

// The rule above against the sizes worked out by hand for the fit itself.
TEST_P(FittedSize, IsTheHandWorkedOne)
{
    const handWorked::FitCase& c = GetParam();
    EXPECT_EQ(fittedSize(c.image, c.room, c.frame), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Rule, FittedSize, testing::ValuesIn(handWorked::fits),
                         [](const testing::TestParamInfo<handWorked::FitCase>& info) {
                             return std::string(info.param.name);
                         });

// The frame a window manager that answers has put on the window, once it
// manages it.
FrameExtents waitForFrame(Display* display, Window window, bool expectFrame)
{
    FrameExtents frame;
    const auto deadline = Clock::now() + patience;
    while (expectFrame && (frame = frameOf(display, window)).top == 0 && frame.left == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return frame;
}

// The frame the window manager says, when asked (_NET_REQUEST_FRAME_EXTENTS),
// it will put on a new fixed-size normal window with the decorations Qt asks
// for, as the viewer's is; nothing when it does not say within 2 s.
std::optional<FrameExtents> announcedFrame(Display* display)
{
    XSetWindowAttributes a {};
    a.event_mask = PropertyChangeMask;
    const Window probe = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWEventMask, &a);
    XSizeHints hints {};
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = hints.min_height = hints.max_height = 100;
    XSetWMNormalHints(display, probe, &hints);
    const Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    XChangeProperty(display, probe, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&normal), 1);
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    const long decorations[5] = {3, 0x3e, 0x7e, 0, 0};
    XChangeProperty(display, probe, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(decorations), 5);
    XEvent request {};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe;
    request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XSync(display, False);
    std::optional<FrameExtents> said;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!said && Clock::now() < deadline) {
        const FrameExtents f = frameOf(display, probe);
        if (f.left != 0 || f.right != 0 || f.top != 0 || f.bottom != 0)
            said = f;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XDestroyWindow(display, probe);
    XSync(display, False);
    return said;
}

struct Shown {
    cv::Size image;
    void (*end)(Display*, Window);
};

// One image on the desktop: the window shows it 1:1 or fitted to the room,
// its client area the picture's size, its frame wholly within the room;
// focused, it ends with 0 and silently at `end`. The room is the first of
// `rooms`, or, once the window is both fitted to another of them and wholly
// in it, that one. When a check that needs the window manager fails and the
// window manager has ended by itself meanwhile (mutter 43, below),
// `managerEnded` is set and nothing more is checked.
void showOnDesktop(Desktop& desk, const std::vector<cv::Rect>& rooms, const Shown& shown,
                   const std::vector<std::string>& env, bool& managerEnded, pid_t& viewerPid)
{
    managerEnded = false;
    const auto ended
        = [&desk, &managerEnded]() { return managerEnded = desk.manager != nullptr && !desk.manager->alive(); };
    Display* display = desk.server.display;
    const std::string path = writePicture(desk.work, shown.image, shown.image.width % 7);
    const cv::Mat filtered = expectedPicture(path);
    const cv::Size smallest = qtsSmallestWindow(env);
    ASSERT_FALSE(smallest.empty()) << "Qt's smallest window is not known";
    Viewer viewer(desk.work.path, {path}, desk.server.name.c_str(), desk.output.path, env);
    viewerPid = viewer.pid;
    const Window window = waitForViewerWindow(display, viewer);
    if (window == 0 && ended())
        return;
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    const FrameExtents frame = waitForFrame(display, window, desk.manager != nullptr);
    const auto fittedTo = [&](const cv::Rect& r, cv::Size s) {
        const std::vector<FrameExtents> frames {frame, desk.manager ? allowance : FrameExtents(),
                                                desk.frameAnnounced.value_or(frame)};
        return std::any_of(frames.begin(), frames.end(), [&](const FrameExtents& f) {
            return s == atLeast(fittedSize(filtered.size(), r.size(), f), smallest);
        });
    };
    const auto settledIn = [&](const cv::Rect& r) {
        const cv::Rect outer = withFrame(onScreen(display, window), frame);
        return fittedTo(r, windowSize(display, window)) && (outer & r) == outer;
    };
    cv::Rect room = rooms.front();
    const auto settling = Clock::now() + patience;
    while (rooms.size() > 1 && !settledIn(room) && Clock::now() < settling) {
        for (const cv::Rect& r : rooms)
            if (settledIn(r))
                room = r;
        if (!settledIn(room))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Fitted for the frame the window manager said it would add, or, when it
    // did not say in time (fluxbox 1.3.7 on Debian 12 never does), for the
    // allowance. What it says for a new window is what it adds (`exact`), or,
    // where they differ (fluxbox 1.3.7 on Debian 13 and Ubuntu 24.04 answers
    // with the bottom handle of a resizable window, and frames the
    // fixed-size one without it), what it says (`announced`).
    const cv::Size exact = atLeast(fittedSize(filtered.size(), room.size(), frame), smallest);
    const cv::Size allowed
        = atLeast(fittedSize(filtered.size(), room.size(), desk.manager ? allowance : FrameExtents()), smallest);
    const cv::Size announced = desk.frameAnnounced
        ? atLeast(fittedSize(filtered.size(), room.size(), *desk.frameAnnounced), smallest)
        : exact;
    const auto fitted = [&](cv::Size s) { return s == exact || s == allowed || s == announced; };
    const auto deadline = Clock::now() + patience;
    while (!fitted(windowSize(display, window)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const cv::Size size = windowSize(display, window);
    if (!fitted(size) && ended())
        return;
    ASSERT_TRUE(fitted(size)) << "the client area is " << size << ", not " << exact << " (or " << allowed << ", or "
                              << announced << ")";
    // A tiny image in Qt's smallest window: what it draws there (the image
    // stretched) is Qt's; the window's size and place are the viewer's.
    const bool tiny = size == atLeast(filtered.size(), smallest) && size != filtered.size();
    if (!tiny) {
        const cv::Mat expected = expectedFittedPicture(path, size);
        EXPECT_EQ(cv::norm(waitForPicture(display, window, expected), expected, cv::NORM_INF), 0)
            << "the window does not show the expected picture";
    }
    if (size != filtered.size() && !tiny) { // scaled: one side has all the room there is
        EXPECT_TRUE(size == allowed || size == announced || size.width + frame.left + frame.right == room.width
                    || size.height + frame.top + frame.bottom == room.height);
    }

    // Wholly within the room, once the window manager has placed it and the
    // viewer has moved it there if it had not.
    const auto within = [&]() {
        const cv::Rect outer = withFrame(onScreen(display, window), frame);
        return (outer & room) == outer;
    };
    const auto placed = Clock::now() + patience;
    while (!within() && Clock::now() < placed)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!within() && ended())
        return;
    EXPECT_TRUE(within()) << "the frame " << withFrame(onScreen(display, window), frame) << " is not wholly in "
                          << room;
    if (!desk.manager) {
        // Placed by the viewer itself: centred.
        const cv::Rect client = onScreen(display, window);
        EXPECT_EQ(client.tl(), room.tl() + cv::Point((room.width - size.width) / 2, (room.height - size.height) / 2));
    }

    if (desk.manager) {
        const bool focused = waitForFocus(display, window);
        if (!focused && ended())
            return;
        ASSERT_TRUE(focused) << "the new window did not get the keyboard focus";
    }
    shown.end(display, window);
    const bool exited = viewer.waitForExit();
    if (!exited && ended())
        return;
    ASSERT_TRUE(exited) << "still running after the window was done with";
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer);
}

struct DesktopCase {
    std::string name;
    std::string wm;
    Layout layout;
    std::vector<Shown> images;
    int dpi = 0;                       // the server's, 0 for its default (96)
    std::vector<std::string> env = {}; // for the viewer
    bool untrusted = false;            // the viewer's X cookie one the server marks untrusted
};
std::ostream& operator<<(std::ostream& os, const DesktopCase& c)
{
    return os << c.name;
}

class UnderAWindowManager : public testing::TestWithParam<DesktopCase> { };

// Sets up `desk` for the row `c` as a session has it (its dock taken on,
// the window manager's panel up, the pointer on its monitor), with the
// viewer's environment in `env`.
void setUpDesktop(Desktop& desk, const DesktopCase& c, std::vector<std::string>& env)
{
    ASSERT_TRUE(desk.ready()) << "Xvfb or " << c.wm << " did not start";
    Display* display = desk.server.display;
    const cv::Size screen = windowSize(display, desk.server.root());
    if (c.layout.dock) {
        ASSERT_TRUE(waitForViewable(display, desk.dock)) << "the dock is not on screen";
        ASSERT_TRUE(!desk.manager || waitForManaged(display, desk.dock, patience))
            << c.wm << " did not take the dock on";
    }
    if (desk.manager && hasOwnPanel(c.wm)) {
        ASSERT_TRUE(waitForWorkAreaChange(display, cv::Rect(cv::Point(0, 0), screen)))
            << c.wm << "'s panel did not come up";
        const auto deadline = Clock::now() + patience;
        while ((desk.panel = ownPanelShown(display)).empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(desk.panel.empty()) << c.wm << "'s panel is not along the bottom of the screen";
    }
    if (desk.manager)
        desk.frameAnnounced = announcedFrame(display);
    // Warped: XTEST's motion stays on Xephyr's first screen.
    const cv::Rect pointerOn = c.layout.monitors[std::size_t(c.layout.pointerOn)];
    XWarpPointer(display, None, desk.server.root(), 0, 0, 0, 0, pointerOn.x + pointerOn.width / 2,
                 pointerOn.y + pointerOn.height / 2);
    XSync(display, False);
    env = c.env;
    if (c.untrusted) {
        // As ssh -X makes one where forwarded X is not trusted: such a
        // client is refused every extension but two (RandR, Xinerama, XTEST
        // and XKEYBOARD among them), and its events to other clients'
        // windows (the window manager's) are dropped.
        const std::string cookie = desk.home / "untrusted-cookie";
        ASSERT_TRUE(runToEnd({"xauth", "generate", desk.server.name, ".", "untrusted", "timeout", "600"}, desk.server,
                             {"XAUTHORITY=" + cookie}));
        env.push_back("XAUTHORITY=" + cookie);
    }
}

// Whether the window manager is still running once it has let the last
// window of the viewer `viewer` (a process id) go.
bool managerOutlivedTheWindow(Desktop& desk, pid_t viewer)
{
    Display* display = desk.server.display;
    const auto viewerListed = [display, viewer]() {
        const std::vector<long> listed
            = propertyValues(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
        return std::any_of(listed.begin(), listed.end(),
                           [display, viewer](long w) { return ofProcess(display, Window(w), viewer); });
    };
    const auto settled = Clock::now() + patience;
    while (viewerListed() && desk.manager->alive() && Clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return desk.manager->alive();
}

// One server and window manager per row, the row's images one after another.
// mutter 43 ends now and then on an X error of its own as a window closes
// (BadWindow for a Composite request: 24 of 192 runs of its rows on two
// loaded cores), and the row's next image then had no window manager; a new
// one alone on the old server did not set the monitors up as before. So the
// rest of the row then runs on a new desktop, set up as at the start. Less
// often it ends while the next window is shown (BadWindow for a
// ChangeWindowAttributes, more than 50 ms after the last window had gone
// from its list; 1 of 40 runs of its rows with 40 at once on 15 cores): that
// image is then shown again on a new desktop, once.
TEST_P(UnderAWindowManager, TheWholeWindowIsOnItsMonitorShowingTheWholeImage)
{
    const DesktopCase& c = GetParam();
    std::unique_ptr<Desktop> desk;
    std::vector<std::string> env;
    pid_t lastViewer = -1;
    for (const Shown& shown : c.images) {
        SCOPED_TRACE(std::to_string(shown.image.width) + "x" + std::to_string(shown.image.height));
        for (int attempt = 1;; ++attempt) {
            if (desk && desk->manager && !managerOutlivedTheWindow(*desk, lastViewer)) {
                std::cerr << c.wm << " ended by itself; the rest of the row on a new desktop\n";
                desk.reset();
            }
            if (!desk) {
                desk = std::make_unique<Desktop>(c.wm, c.layout, c.dpi);
                setUpDesktop(*desk, c, env);
                if (HasFatalFailure())
                    return;
            }
            bool managerEnded = false;
            std::vector<cv::Rect> rooms {expectedRoom(c.layout, desk->panel)};
            if (desk->manager && keepsWindowsInItsWorkArea(c.wm))
                rooms.push_back(rooms.front() & workArea(desk->server.display));
            showOnDesktop(*desk, rooms, shown, env, managerEnded, lastViewer);
            if (HasFatalFailure() || !managerEnded)
                break;
            ASSERT_EQ(attempt, 1) << c.wm << " ended by itself again while the image was shown";
            std::cerr << c.wm << " ended by itself while the image was shown; the image again on a new desktop\n";
            desk.reset();
        }
        if (HasFatalFailure())
            return;
    }
}

std::vector<DesktopCase> windowManagerTable()
{
    const std::vector<Shown> images = {{{200, 150}, keyToTheFocusedWindow},
                                       {{1280, 720}, closeAsAPagerDoes},
                                       {{6000, 4000}, keyToTheFocusedWindow},
                                       {{1000, 5000}, closeAsAPagerDoes}};
    std::vector<DesktopCase> rows;
    // xfwm4 takes only monitors with an output of their own (Xvfb has one),
    // and mutter sets a mode of its own on Xephyr's screen unless it is
    // 1600x1200.
    for (const char* wm : {"openbox", "xfwm4", "mutter", "fluxbox", "icewm"}) {
        const std::string name = wm;
        // fluxbox's toolbar and icewm's taskbar have no strut, and in the
        // whole screen's work area a dock's strut on the other monitor hides
        // them: the dock row for those is that one (the other dock row is
        // openbox's and mutter's alone, to spare the time).
        const bool ownPanelOnly = hasOwnPanel(name);
        for (const Layout& layout : layouts)
            if ((name != "xfwm4" || layout.kind == Monitors::one)
                && !(ownPanelOnly && layout.dock && layout.pointerOn == 1))
                rows.push_back({name + "_" + layout.name, wm, layout, images});
        // On the second head, openbox and fluxbox only, to spare the time;
        // xfwm4 goes by RandR's one monitor there, and pulls a window on the
        // second head back across the seam.
        for (const Layout& layout : xineramaLayouts)
            if (name != "mutter" && (layout.pointerOn == 0 || name == "openbox" || name == "fluxbox"))
                rows.push_back({name + "_" + layout.name, wm, layout, images});
        if (name == "mutter")
            rows.push_back({name + "_" + mutterXineramaLayout.name, wm, mutterXineramaLayout, images});
    }
    // No window manager: the viewer places its window itself, before it is
    // mapped, centred on the pointer's monitor; a tiny image's window is the
    // image's size.
    for (const Layout& layout : {layouts[0], layouts[2], layouts[4], xineramaLayouts[1]})
        rows.push_back(
            {std::string("none_") + layout.name, "none", layout, {{{200, 150}, keyA}, {{6000, 4000}, keyA}}});
    rows.push_back({"none_one_screen_16x16", "none", layouts[0], {{{16, 16}, keyA}}});
    // Docks of every kind, where the viewer reads their struts itself and
    // where openbox has its work area too: the wide image limited by the
    // room's width, the tall one by its height.
    for (const Layout& layout : dockLayouts) {
        rows.push_back(
            {std::string("none_") + layout.name, "none", layout, {{{6000, 4000}, keyA}, {{1000, 5000}, keyA}}});
        rows.push_back({std::string("openbox_") + layout.name,
                        "openbox",
                        layout,
                        {{{6000, 4000}, keyToTheFocusedWindow}, {{1000, 5000}, closeAsAPagerDoes}}});
    }
    rows.push_back({"openbox_one_screen_16x16", "openbox", layouts[0], {{{16, 16}, closeAsAPagerDoes}}});
    // A high-density screen, told by the server's dpi or by Qt's own
    // variable: shown in the screen's pixels as anywhere else.
    const std::vector<Shown> small = {{{200, 150}, keyToTheFocusedWindow}, {{6000, 4000}, closeAsAPagerDoes}};
    rows.push_back({"openbox_192dpi", "openbox", layouts[0], small, 192});
    rows.push_back({"openbox_qt_scale_2", "openbox", layouts[0], small, 0, {"QT_SCALE_FACTOR=2"}});
    // An untrusted cookie: the screen is all the viewer can know of the
    // monitors, and the frame is the allowance; placed by the viewer itself
    // (centred) or by the window manager.
    rows.push_back(
        {"none_one_screen_untrusted", "none", layouts[0], {{{200, 150}, keyA}, {{6000, 4000}, keyA}}, 0, {}, true});
    rows.push_back({"openbox_one_screen_untrusted", "openbox", layouts[0], small, 0, {}, true});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Desktops, UnderAWindowManager, testing::ValuesIn(windowManagerTable()),
                         [](const testing::TestParamInfo<DesktopCase>& info) { return info.param.name; });

// The README's screenshot: the sample under openbox, grabbed from the root
// window. Written to the file FALLOFF_SCREENSHOT names, when it is set, at
// half size:
//   FALLOFF_SCREENSHOT=$PWD/docs/openbox.jpg build/tests/window_managers_test --gtest_filter='Screenshot*'
TEST(Screenshot, OfTheSampleUnderOpenboxShowsItsWindow)
{
    Desktop desk("openbox", layouts[0], 0);
    Display* display = desk.server.display;
    ASSERT_NE(display, nullptr) << "Xvfb did not start";
    ASSERT_TRUE(desk.ready()) << "openbox did not start";
    // A desktop's colour rather than the bare server's black.
    XSetWindowBackground(display, DefaultRootWindow(display), 0x35506b);
    XClearWindow(display, DefaultRootWindow(display));
    const std::string sample = std::string(FALLOFF_SOURCE_DIR) + "/quor.jpg";
    const cv::Mat expected = expectedPicture(sample);
    Viewer viewer(desk.work.path, {sample}, desk.server.name.c_str(), desk.output.path);
    const Window window = waitForViewerWindow(display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    ASSERT_EQ(cv::norm(waitForPicture(display, window, expected), expected, cv::NORM_INF), 0);
    // Once it is centred, where it stays.
    const FrameExtents frame = frameOf(display, window);
    const cv::Point centred((screenSize.width - expected.cols - frame.left - frame.right) / 2 + frame.left,
                            (screenSize.height - expected.rows - frame.top - frame.bottom) / 2 + frame.top);
    const auto deadline = Clock::now() + patience;
    while (onScreen(display, window).tl() != centred && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const cv::Rect client = onScreen(display, window);
    ASSERT_EQ(client.tl(), centred);

    const cv::Mat screen = grab(display, DefaultRootWindow(display));
    ASSERT_EQ(screen.size(), screenSize);
    EXPECT_EQ(cv::norm(screen(client), expected, cv::NORM_INF), 0) << "the screen does not show the picture";
    EXPECT_EQ(screen.at<cv::Vec3b>(5, 5), cv::Vec3b(0x6b, 0x50, 0x35)) << "not the desktop's colour";
    if (const char* out = std::getenv("FALLOFF_SCREENSHOT")) {
        cv::Mat half;
        cv::resize(screen, half, screenSize / 2, 0, 0, cv::INTER_AREA);
        EXPECT_TRUE(cv::imwrite(out, half, {cv::IMWRITE_JPEG_QUALITY, 90})) << out;
    }
    closeAsAPagerDoes(display, window);
    ASSERT_TRUE(viewer.waitForExit());
    EXPECT_EQ(viewer.status, 0);
}

// Two viewers at once, their windows alike in all but their owner: the
// first one's window destroyed by another client ends the first, and only
// the first.
TEST(TwoViewers, EachWatchesItsOwnWindow)
{
    Desktop desk("openbox", layouts[0], 0);
    ASSERT_TRUE(desk.ready()) << "Xvfb or openbox did not start";
    Display* display = desk.server.display;
    const std::string path = writePicture(desk.work, {200, 150}, 1);
    const cv::Mat expected = expectedPicture(path);
    ScratchDir secondOutput;
    Viewer first(desk.work.path, {path}, desk.server.name.c_str(), desk.output.path);
    const Window firstWindow = waitForViewerWindow(display, first);
    ASSERT_NE(firstWindow, 0u) << "no window titled \"test\"; stderr: " << first.stderrText();
    ASSERT_EQ(cv::norm(waitForPicture(display, firstWindow, expected), expected, cv::NORM_INF), 0);
    Viewer second(desk.work.path, {path}, desk.server.name.c_str(), secondOutput.path);
    const Window secondWindow = waitForViewerWindow(display, second);
    ASSERT_NE(secondWindow, 0u) << "no second window; stderr: " << second.stderrText();
    ASSERT_NE(secondWindow, firstWindow) << "the second viewer's window is the first one's";
    ASSERT_EQ(cv::norm(waitForPicture(display, secondWindow, expected), expected, cv::NORM_INF), 0);
    // Long enough for both to have found their own windows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    XDestroyWindow(display, firstWindow);
    XSync(display, False);
    ASSERT_TRUE(first.waitForExit()) << "the first viewer did not see its window destroyed";
    // The second has had the destruction's events by its answer, and then as
    // long again as a viewer takes to end on its own window's.
    EXPECT_TRUE(answersPing(display, secondWindow)) << "the second viewer does not answer";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(second.running()) << "the second viewer ended with the first one's window";
    closeAsAPagerDoes(display, secondWindow);
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.status, 0);
    expectSilence(second);
}

// Minimised (the window manager unmaps it), the window is still the
// viewer's: it keeps running, and ends when the restored window is closed.
TEST(Minimised, TheViewerKeepsRunning)
{
    Desktop desk("openbox", layouts[0], 0);
    ASSERT_TRUE(desk.ready()) << "Xvfb or openbox did not start";
    Display* display = desk.server.display;
    const std::string path = writePicture(desk.work, {200, 150}, 2);
    const cv::Mat expected = expectedPicture(path);
    Viewer viewer(desk.work.path, {path}, desk.server.name.c_str(), desk.output.path);
    const Window window = waitForViewerWindow(display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    ASSERT_EQ(cv::norm(waitForPicture(display, window, expected), expected, cv::NORM_INF), 0);
    // Minimised by a person once it is up: the viewer asks for the focus for
    // its window once the window manager has mapped it, and openbox restores
    // a minimised window that asks (on a loaded machine that request came
    // after a minimise made as soon as the picture showed).
    ASSERT_TRUE(waitForFocus(display, window)) << "the new window did not get the keyboard focus";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // As a taskbar or the title bar's button asks it (ICCCM's WM_CHANGE_STATE).
    askWindowManager(display, window, "WM_CHANGE_STATE", {IconicState});
    const auto deadline = Clock::now() + patience;
    XWindowAttributes a {};
    while (XGetWindowAttributes(display, window, &a) != 0 && a.map_state == IsViewable && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(a.map_state, IsViewable) << "openbox did not minimise the window";
    // It has had the unmapping's events by its answer; then a bounded time
    // for what it might do on them.
    EXPECT_TRUE(answersPing(display, window) || !viewer.running()) << "the minimised viewer does not answer";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(viewer.running()) << "minimising the window ended the viewer, status " << viewer.status;

    // Restored as a pager does, then closed.
    askWindowManager(display, window, "_NET_ACTIVE_WINDOW", {2 /* from a pager */});
    ASSERT_EQ(cv::norm(waitForPicture(display, window, expected), expected, cv::NORM_INF), 0)
        << "the restored window does not show the picture";
    closeAsAPagerDoes(display, window);
    ASSERT_TRUE(viewer.waitForExit());
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer);
}

struct KeyCase {
    const char* name;
    std::vector<KeySym> chord; // pressed in order, released in reverse
    bool ends;
};
std::ostream& operator<<(std::ostream& os, const KeyCase& c)
{
    return os << c.name;
}

class Keys : public testing::TestWithParam<KeyCase> { };

// Which keys end the program: every key, on its own or with Shift, Alt or
// Super held (the press of the modifier itself ends it), Tab included, which
// the toolkit would take to move the keyboard focus, except
// Ctrl and what is typed while only Ctrl is held, which the toolkit keeps for
// its own shortcuts.
TEST_P(Keys, EndTheProgramOrNot)
{
    const KeyCase& c = GetParam();
    Desktop desk("openbox", layouts[0], 0);
    Display* display = desk.server.display;
    ASSERT_NE(display, nullptr) << "Xvfb did not start";
    ASSERT_TRUE(desk.ready()) << "openbox did not start";
    const std::string path = writePicture(desk.work, {200, 150}, 3);
    const cv::Mat expected = expectedPicture(path);
    Viewer viewer(desk.work.path, {path}, desk.server.name.c_str(), desk.output.path);
    const Window window = waitForViewerWindow(display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    ASSERT_EQ(cv::norm(waitForPicture(display, window, expected), expected, cv::NORM_INF), 0);
    ASSERT_TRUE(waitForFocus(display, window));

    typeChord(display, c.chord);
    if (c.ends) {
        ASSERT_TRUE(viewer.waitForExit()) << "the key did not end the program";
    } else {
        // The key has reached the viewer by its answer to a ping sent after
        // it; then long enough for a key that ends the program to have done
        // so: one that does ends it within a wait slice or two.
        EXPECT_TRUE(answersPing(display, window) || !viewer.running()) << "the viewer does not answer";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(viewer.running()) << "the key ended the program";
        closeAsAPagerDoes(display, window);
        ASSERT_TRUE(viewer.waitForExit());
    }
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, Keys,
    testing::Values(KeyCase {"letter", {XK_a}, true}, KeyCase {"escape", {XK_Escape}, true},
                    KeyCase {"return", {XK_Return}, true}, KeyCase {"space", {XK_space}, true},
                    KeyCase {"backspace", {XK_BackSpace}, true}, KeyCase {"tab", {XK_Tab}, true},
                    KeyCase {"f1", {XK_F1}, true}, KeyCase {"arrow", {XK_Left}, true},
                    KeyCase {"delete", {XK_Delete}, true}, KeyCase {"menu", {XK_Menu}, true},
                    KeyCase {"shift_alone", {XK_Shift_L}, true}, KeyCase {"alt_alone", {XK_Alt_L}, true},
                    KeyCase {"super_alone", {XK_Super_L}, true}, KeyCase {"caps_lock", {XK_Caps_Lock}, true},
                    KeyCase {"shift_a", {XK_Shift_L, XK_a}, true}, KeyCase {"alt_a", {XK_Alt_L, XK_a}, true},
                    KeyCase {"ctrl_shift_q", {XK_Control_L, XK_Shift_L, XK_q}, true},
                    KeyCase {"ctrl_alt_q", {XK_Control_L, XK_Alt_L, XK_q}, true},
                    KeyCase {"ctrl_alone", {XK_Control_L}, false}, KeyCase {"right_ctrl_alone", {XK_Control_R}, false},
                    KeyCase {"ctrl_q", {XK_Control_L, XK_q}, false}, KeyCase {"ctrl_w", {XK_Control_L, XK_w}, false},
                    KeyCase {"ctrl_c", {XK_Control_L, XK_c}, false},
                    KeyCase {"ctrl_escape", {XK_Control_L, XK_Escape}, false}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

} // namespace

#include "fit_to_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

cv::Size fitToScreen(cv::Size image, cv::Size room, FrameExtents frame)
{
    const std::int64_t roomW = std::max(1, room.width - frame.left - frame.right);
    const std::int64_t roomH = std::max(1, room.height - frame.top - frame.bottom);
    const std::int64_t w = image.width;
    const std::int64_t h = image.height;
    if (w <= roomW && h <= roomH)
        return image;
    // w / h against roomW / roomH, without division: whichever side needs the
    // larger reduction limits. 64 bits: each product is below 2^62.
    if (w * roomH >= h * roomW) {
        const std::int64_t scaled = (2 * h * roomW + w) / (2 * w);
        return cv::Size(int(roomW), int(std::clamp<std::int64_t>(scaled, 1, roomH)));
    }
    const std::int64_t scaled = (2 * w * roomH + h) / (2 * h);
    return cv::Size(int(std::clamp<std::int64_t>(scaled, 1, roomW)), int(roomH));
}

cv::Point centredInRoom(cv::Size shown, cv::Rect room, FrameExtents frame)
{
    const int outerW = shown.width + frame.left + frame.right;
    const int outerH = shown.height + frame.top + frame.bottom;
    return cv::Point(room.x + frame.left + std::max(0, (room.width - outerW) / 2),
                     room.y + frame.top + std::max(0, (room.height - outerH) / 2));
}

namespace {

// When the window manager does not say what frame it adds: the largest that
// openbox 3.6 (1, 1, 20, 1), xfwm4 4.18 (5, 5, 29, 5) and mutter 43
// (0, 0, 37, 0) add with their default themes, with some to spare.
constexpr FrameExtents frameAllowance {8, 8, 40, 8};

// How long to wait for the window manager's answer, asked only of one that
// says it answers. All three answer within a millisecond or two on a quiet
// machine; on one loaded with fifteen test runs at once mutter took more
// than 200 ms, and the window was then placed for the allowance's frame
// instead of its own. One that never answers costs this once.
constexpr auto frameAnswerPatience = std::chrono::milliseconds(2000);

// The 32-bit items of a CARDINAL or ATOM property, empty when it is missing.
std::vector<long> cardinals(Display* display, Window window, const char* name, Atom type)
{
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<long> items;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actualType,
                           &format, &count, &after, &data)
            == Success
        && data != nullptr) {
        // Xlib hands 32-bit items to the client as longs.
        if (actualType == type && format == 32) {
            const long* values = reinterpret_cast<const long*>(data);
            items.assign(values, values + count);
        }
    }
    if (data != nullptr)
        XFree(data);
    return items;
}

bool supported(Display* display, const char* atomName)
{
    const Atom atom = XInternAtom(display, atomName, False);
    const std::vector<long> atoms = cardinals(display, DefaultRootWindow(display), "_NET_SUPPORTED", XA_ATOM);
    return std::find(atoms.begin(), atoms.end(), long(atom)) != atoms.end();
}

cv::Rect workArea(Display* display)
{
    const Window root = DefaultRootWindow(display);
    const cv::Rect screen(0, 0, DisplayWidth(display, DefaultScreen(display)),
                          DisplayHeight(display, DefaultScreen(display)));
    const std::vector<long> areas = cardinals(display, root, "_NET_WORKAREA", XA_CARDINAL);
    const std::vector<long> current = cardinals(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    // Xlib hands 32-bit items over sign-extended, and any client may set
    // these: 0xffffffff reads as -1.
    const long desktop = current.empty() ? 0 : current[0];
    if (desktop < 0 || std::size_t(desktop) >= areas.size() / 4)
        return screen;
    const long* a = &areas[4 * std::size_t(desktop)];
    const cv::Rect area {int(a[0]), int(a[1]), int(a[2]), int(a[3])};
    const cv::Rect within = area & screen;
    return within.empty() ? screen : within;
}

// _NET_FRAME_EXTENTS is set on a window once it is managed; asked with
// _NET_REQUEST_FRAME_EXTENTS, the window manager sets it on a window that is
// not yet mapped, here a probe of our own that is never shown.
FrameExtents frameExtents(Display* display)
{
    if (!supported(display, "_NET_REQUEST_FRAME_EXTENTS"))
        return frameAllowance;
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes {};
    attributes.event_mask = PropertyChangeMask;
    const Window probe = XCreateWindow(display, root, 0, 0, 100, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWEventMask, &attributes);
    // Fixed in size, as the viewer's auto-sized window is: openbox gives a
    // resizable window a taller bottom edge with grips.
    XSizeHints hints {};
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = hints.min_height = hints.max_height = 100;
    XSetWMNormalHints(display, probe, &hints);
    const Atom extentsAtom = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    XEvent request {};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe;
    request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(display);

    FrameExtents frame = frameAllowance;
    const auto deadline = std::chrono::steady_clock::now() + frameAnswerPatience;
    for (bool answered = false; !answered;) {
        while (!answered && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            answered = event.type == PropertyNotify && event.xproperty.window == probe
                && event.xproperty.atom == extentsAtom;
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (answered || left.count() <= 0)
            break;
        pollfd p {ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, int(left.count()));
    }
    const std::vector<long> extents = cardinals(display, probe, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() == 4) {
        // Within the screen, whatever the window manager says: the sums made
        // of them stay far from overflowing.
        const long width = DisplayWidth(display, DefaultScreen(display));
        const long height = DisplayHeight(display, DefaultScreen(display));
        frame = FrameExtents {int(std::clamp(extents[0], 0L, width)), int(std::clamp(extents[1], 0L, width)),
                              int(std::clamp(extents[2], 0L, height)), int(std::clamp(extents[3], 0L, height))};
    }
    XDestroyWindow(display, probe);
    return frame;
}

std::string windowName(Display* display, Window window)
{
    char* name = nullptr;
    std::string text;
    if (XFetchName(display, window, &name) != 0 && name != nullptr)
        text = name;
    if (name != nullptr)
        XFree(name);
    return text;
}

// This process's window titled `title` among `windows`, or 0.
Window ownWindow(Display* display, const std::vector<Window>& windows, const char* title)
{
    for (Window w : windows) {
        const std::vector<long> pid = cardinals(display, w, "_NET_WM_PID", XA_CARDINAL);
        if (pid.size() == 1 && pid[0] == long(getpid()) && windowName(display, w) == title)
            return w;
    }
    return 0;
}

} // namespace

bool placeWindow(const char* title, cv::Point corner)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const Window root = DefaultRootWindow(display);
    bool placed = false;
    if (supported(display, "_NET_MOVERESIZE_WINDOW")) {
        // Qt's own move is taken as the frame's position or the client's,
        // depending on whether Qt has yet read the frame's size from the
        // window manager: openbox placed the same window 20 pixels apart
        // from one run to the next.
        const std::vector<long> managed = cardinals(display, root, "_NET_CLIENT_LIST", XA_WINDOW);
        if (const Window window = ownWindow(display, std::vector<Window>(managed.begin(), managed.end()), title)) {
            XEvent request {};
            request.xclient.type = ClientMessage;
            request.xclient.window = window;
            request.xclient.message_type = XInternAtom(display, "_NET_MOVERESIZE_WINDOW", False);
            request.xclient.format = 32;
            // Static gravity, x and y given, from an application (bit 12).
            request.xclient.data.l[0] = StaticGravity | (1L << 8) | (1L << 9) | (1L << 12);
            request.xclient.data.l[1] = corner.x;
            request.xclient.data.l[2] = corner.y;
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
            // And asks for the keyboard focus, once, as an application (source
            // 1): xfwm4 on a loaded machine sometimes mapped the new window
            // without focusing it (about 1 run of its test rows in 10), and
            // the user's first key went elsewhere.
            if (supported(display, "_NET_ACTIVE_WINDOW")) {
                XEvent activate {};
                activate.xclient.type = ClientMessage;
                activate.xclient.window = window;
                activate.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
                activate.xclient.format = 32;
                activate.xclient.data.l[0] = 1;
                activate.xclient.data.l[1] = CurrentTime;
                XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &activate);
            }
            placed = true;
        }
    } else {
        Window rootReturn, parent, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) != 0 && children != nullptr) {
            if (const Window window = ownWindow(display, std::vector<Window>(children, children + count), title)) {
                XMoveWindow(display, window, corner.x, corner.y);
                placed = true;
            }
            XFree(children);
        }
    }
    XCloseDisplay(display);
    return placed;
}

ScreenRoom readScreenRoom()
{
    ScreenRoom room;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return room;
    room.known = true;
    room.workArea = workArea(display);
    room.frame = frameExtents(display);
    XCloseDisplay(display);
    return room;
}

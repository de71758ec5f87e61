// SPDX-License-Identifier: MIT
// X servers of the tests' own (Xvfb, or Xephyr nested in one), a window
// manager with its session bus on one, and what a client reads of the
// windows there.
#pragma once
#include <opencv2/core.hpp>

#include <X11/Xlib.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace desktop {

// Xvfb on a display number it picks itself (-displayfd), so tests can run side
// by side, with `extraArgs` after the usual ones. Ended, by its process id,
// when the test ends.
struct VirtualServer {
    pid_t pid = -1;
    std::string name;
    Display* display = nullptr;

    // screen: WIDTHxHEIGHTxDEPTH; dpi: what the server reports, 0 for its default.
    explicit VirtualServer(const std::string& screen = "2048x1536x24", int dpi = 0,
                           const std::vector<std::string>& extraArgs = {});
    // Another X server (Xephyr nested in one of these, say): `argv` with the
    // usual arguments after it, `env` added to its environment.
    VirtualServer(std::vector<std::string> argv, const std::vector<std::string>& env);
    VirtualServer(const VirtualServer&) = delete;
    VirtualServer& operator=(const VirtualServer&) = delete;
    ~VirtualServer();
    Window root() const { return DefaultRootWindow(display); }

private:
    static std::vector<std::string> xvfb(const std::string& screen, int dpi, const std::vector<std::string>& extraArgs);
};

// A session bus for helpers started with `env`, its address added to `env`;
// its process id, or -1 when it did not start. Ended by endHelper.
pid_t startSessionBus(std::vector<std::string>& env);

// A window manager on the server, with a session bus of its own (xfwm4 reads
// its settings over D-Bus and mutter will not start without a bus), its home
// in a scratch directory. Both are ended by their process ids; what the bus
// started for the window manager (xfconfd) ends with the bus.
struct WindowManager {
    pid_t bus = -1;
    pid_t pid = -1;
    bool ready = false; // managing the screen: it has announced itself on the root window

    // name: "openbox", "xfwm4", "mutter", "fluxbox" or "icewm"; home: where
    // it may keep files.
    WindowManager(const VirtualServer& server, const std::string& name, const std::string& home);
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    // Whether it is still running (and reaped, when it is not).
    bool alive();
    ~WindowManager();

private:
    bool waitUntilManaging(Display* display);
};

std::string windowTitle(Display* display, Window window);

// The values of `window`'s 32-bit property `name` of `type` (the first 1024
// of them); none when it has no such property. Every reading of a window's
// property in the tests is this one.
std::vector<long> propertyValues(Display* display, Window window, const char* name, Atom type);

// The first value of `window`'s 32-bit property `name` of `type`, or 0 when
// it has none.
long firstValue(Display* display, Window window, const char* name, Atom type);

// Whether `window` belongs to process `pid`: its _NET_WM_PID says so, or that
// of its client leader (WM_CLIENT_LEADER) does. A window manager's frame, or
// the frame another client draws for it (mutter's mutter-x11-frames), has
// the same title as the window and another process.
bool ofProcess(Display* display, Window window, pid_t pid);

cv::Size windowSize(Display* display, Window window);

// The first mapped window that `matches`, or 0 when there is none: a child
// of the root, or deeper once a window manager has put it in a frame.
template <class Matches> Window findMappedWindow(Display* display, Matches matches, Window under = 0)
{
    Window rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, under != 0 ? under : DefaultRootWindow(display), &rootReturn, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && found == 0; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable)
                found = matches(children[i]) ? children[i] : findMappedWindow(display, matches, children[i]);
        }
        if (children != nullptr)
            XFree(children);
    }
    return found;
}

} // namespace desktop

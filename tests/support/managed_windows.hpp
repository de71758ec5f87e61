// SPDX-License-Identifier: MIT
// What window managers publish about the screen and the windows they manage
// (work areas, frames, client lists), read as a pager reads it, and the
// toolkit's smallest window, which a tiny picture's window is instead.
#pragma once
#include "process.hpp"
#include "x_server.hpp"

#include "x11_desktop.hpp"

#include <opencv2/core.hpp>

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace desktop {

// _NET_FRAME_EXTENTS of a managed window: left, right, top, bottom.
FrameExtents frameOf(Display* display, Window window);

// Where the window's client area is on the screen.
cv::Rect onScreen(Display* display, Window window);

// The window's outer rectangle: its client area with the frame around it.
cv::Rect withFrame(const cv::Rect& client, const FrameExtents& f);

// Runs `argv` (xrandr, say) to its end, silently.
bool runToEnd(const std::vector<std::string>& argv, const VirtualServer& server,
              const std::vector<std::string>& env = {});

// The window manager's work area for the whole screen, as it publishes it.
cv::Rect workArea(Display* display);

// Waits until the window manager's work area is no longer `before` (its
// panel up, a dock taken into account).
bool waitForWorkAreaChange(Display* display, const cv::Rect& before);

// Waits until `window` is viewable (mapped, by the window manager if any).
bool waitForViewable(Display* display, Window window);

// Waits until the window manager has taken `window` on: it lists it among
// its clients or sets WM_STATE on it (openbox does not list docks).
bool waitForManaged(Display* display, Window window, Clock::duration wait);

// The smallest window HighGUI's view gets from this machine's Qt (its scroll
// area's smallest size: a 16x16 image gets a larger window), as the toolkit
// gives it to a 1x1 picture with the viewer's environment
// (support/smallest_window_probe.cpp), on a server of its own. Asked once
// for each environment.
cv::Size qtsSmallestWindow(const std::vector<std::string>& env);

// `s`, grown to `smallest` where it is less.
cv::Size atLeast(cv::Size s, cv::Size smallest);

} // namespace desktop

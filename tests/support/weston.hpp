// SPDX-License-Identifier: MIT
// weston, the reference Wayland compositor, as a window of a test's X
// server.
#pragma once
#include "files.hpp"
#include "x_server.hpp"

#include <opencv2/core.hpp>

#include <X11/Xlib.h>

#include <sys/types.h>

#include <string>

namespace desktop {

// weston on the X server, with a desktop shell (its panel along the top,
// windows placed below it) and a private runtime directory for its socket,
// its output window `size` (in the X server's pixels) at `scale` device pixels
// to each of its logical ones. Ended, by its process id, when the test ends; the panel
// and the virtual keyboard it starts are its own clients and end with it.
struct Compositor {
    pid_t pid = -1;
    std::string socket; // the socket's full path: what clients are given as WAYLAND_DISPLAY
    std::string log;
    Window output = 0; // weston's output window on the X server

    Compositor(const VirtualServer& server, const ScratchDir& runtime, cv::Size size, int scale = 1);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Its output window, known by its class (it sets no WM_NAME).
    static Window outputWindow(Display* display);
};

} // namespace desktop

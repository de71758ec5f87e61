// SPDX-License-Identifier: MIT
// The room a new window has on the desktop, whichever platform tells it: the
// X desktop (x11_desktop.hpp) or the toolkit's screens (window.hpp).
#pragma once

#include "fit_to_screen.hpp"

#include <opencv2/core.hpp>

#include <chrono>

// What the desktop says about the room for a new window.
struct ScreenRoom {
    bool known = false;         // false when nothing could be asked
    bool windowManager = false; // whether one manages the screen (X only)
    cv::Rect monitor;           // the monitor (or output) the window goes on
    cv::Rect workArea;          // its usable part: less panels and docks on it
    FrameExtents frame;         // what the window manager will add
    // Device pixels per pixel of the toolkit's window sizes: the scale a
    // Wayland output announces (the sizes above are then in its device
    // pixels); 1 on X, where windows are sized in the screen's own pixels.
    int scale = 1;
};

// How long an X server or a Wayland compositor is given to answer a
// connection or a round trip: one over a slow link still answers in well
// under a second; one that has not in this time is not going to.
constexpr std::chrono::seconds displayAnswerPatience {5};

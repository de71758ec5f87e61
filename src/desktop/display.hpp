// SPDX-License-Identifier: MIT
// What the viewer checks about the desktop before and while it hands over to
// the toolkit: Qt aborts the process, or hangs in it, where these return a
// reason the viewer can print on its one line.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

// The window platform chosen: the entry of Qt's platform list (a name with
// optional ":arguments") that can show the window, and whether it is X11
// ("xcb"), where the viewer asks the desktop itself and may place its
// window; or, when none can, why not.
struct WindowPlatform {
    std::string entry; // empty when none can show the window
    bool x11 = false;
    std::string whyNone; // one line's worth of reasons when entry is empty
    bool found() const { return !entry.empty(); }
};

// Chooses the Qt platform a window can be opened on, or says why there is
// none. Qt tries the entries of QT_QPA_PLATFORM (a ';'-separated list, names
// case-insensitive, ":arguments" after a name, empty entries skipped;
// default "xcb", with "wayland;" before it in a Wayland session other than
// GNOME's) in order, and aborts or hangs when none starts. This checks each
// the same way without Qt's abort: the platform's plugin must be installed;
// "xcb" must reach an X server that accepts the connection, "wayland..." a
// compositor that answers a round trip, each within a few seconds (on X, the
// desktop's own connection is made so: see connectToDesktop). Platforms
// that show no window on a desktop (eglfs, linuxfb, offscreen, minimal,
// vnc...) are never handed to Qt. Where the list is Qt's default "xcb" and
// there is no X display but WAYLAND_DISPLAY names a compositor (a GNOME
// session on Wayland without XWayland), Wayland is tried after X11.
//
// The entry chosen is for the toolkit to be started on (startToolkit), so
// that Qt does not retry, and print about, the ones that failed. The reasons
// read, for instance, "no display" or "the X server refused the connection:
// Authorization required, but no authorization protocol specified". Call
// before the toolkit starts, while the process has one thread.
WindowPlatform chooseWindowPlatform();

// Whether the Wayland compositor chosen still answers a round trip, within
// the time the choice allows it.
bool compositorAnswers();

// Whether the address space the viewer will need to decode an image
// `sourceWidth` pixels wide and show it at `shown` pixels can be had now:
// the shown picture itself, the toolkit's copies of it (an RGB copy, the
// window's backing store and the X shared-memory image), the decoder's
// working rows, what the decoder holds besides (`decoderHeld` bytes: a
// progressive JPEG's coefficients), and what the toolkit maps as it starts.
// Qt does not report failing there: it draws a black window, or waits
// forever on a thread that did not start. Only an address-space limit
// (ulimit -v) is seen; physical memory short under overcommit is not. Call
// before decoding.
bool roomToShow(cv::Size shown, int sourceWidth, std::uint64_t decoderHeld);

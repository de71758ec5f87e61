// SPDX-License-Identifier: MIT
// What the viewer checks about the desktop before and while it hands over to
// the toolkit: Qt aborts the process, or hangs in it, where these return a
// reason the viewer can print on its one line.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

// Chooses the Qt platform a window can be opened on, or says why there is
// none. Qt tries the entries of QT_QPA_PLATFORM (a ';'-separated list, names
// case-insensitive, ":arguments" after a name, empty entries skipped;
// default "xcb", with "wayland;" before it in a Wayland session other than
// GNOME's) in order, and aborts or hangs when none starts. This checks each
// the same way without Qt's abort: the platform's plugin file must exist;
// "xcb" must reach an X server that accepts the connection, "wayland..." a
// compositor that answers a round trip, each within a few seconds (on X, the
// desktop's own connection is made so: see connectToDesktop). Platforms
// that show no window on a desktop (eglfs, linuxfb, offscreen, minimal,
// vnc...) are never handed to Qt.
//
// On success QT_QPA_PLATFORM is set to the list from the chosen entry on,
// so Qt does not retry, and print about, the ones that failed, and the
// result is empty. Otherwise the result is one line's worth of reasons, for
// instance "no display" or "the X server refused the connection:
// Authorization required, but no authorization protocol specified". Call
// before the toolkit starts, while the process has one thread.
std::string chooseWindowPlatform();

// Whether the platform chooseWindowPlatform chose is X11 ("xcb"), where the
// viewer may place its window itself.
bool windowOnX11();

// Whether the Wayland compositor chosen still answers a round trip, within
// the time the choice allows it.
bool compositorAnswers();

// Whether the address space the viewer will need to decode an image
// `sourceWidth` pixels wide and show it at `shown` pixels can be had now:
// the shown picture itself, the toolkit's copies of it (an RGB copy, the
// window's backing store and the X shared-memory image), the decoder's
// working rows, what the decoder holds besides (`decoderHeld` bytes: a
// progressive JPEG's coefficients), and the toolkit's own start-up, as
// measured. Qt does not
// report failing there: it draws a black window, or waits forever on a
// thread that did not start. Only an address-space limit (ulimit -v) is
// seen; physical memory short under overcommit is not. Call before decoding.
bool roomToShow(cv::Size shown, int sourceWidth, std::uint64_t decoderHeld);

// SPDX-License-Identifier: MIT
// The X desktop the window goes on, through one connection of the viewer's
// own: whether the server answers at all (the window platform's choice asks
// here), its monitors (RandR 1.5, else Xinerama, else the screen), the room on
// the monitor the window goes on (less the panels and docks on that monitor),
// the window manager's frame, the window's place when the window manager has
// put it elsewhere, and the watch for a window destroyed by another client.
// Off X (the toolkit on Wayland, say) none of this is asked: see window.hpp.
#pragma once

#include "screen_room.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <string>

struct xcb_connection_t;

// When the window manager does not say what frame it adds: more than any of
// the window managers tested adds with its default theme (their frames are
// listed in docs/2027-01-03-measurements.md).
constexpr FrameExtents frameAllowance {8, 8, 40, 8};

// Connects to the X server named by DISPLAY, as Qt will, and asks the
// window manager at once what frame it will add (_NET_REQUEST_FRAME_EXTENTS,
// answered for a window not yet mapped; the answer is read by
// readScreenRoom, as late as possible). The viewer's one connection to the
// server: it tells the window platform's choice whether a window can be
// had, and serves everything below. Bounded: a server that accepts the
// socket and never answers is given up after 5 s. Returns "" when
// connected, else why not, on one line: "no display", "the X server did not
// answer", or "the X server refused the connection: " and its reason
// ("Authorization required, but no authorization protocol specified", say).
// Call while the process has one thread (it times itself with SIGALRM).
std::string connectToDesktop();

// Whether `connection` is the viewer's own connection to the X server, the
// one above, rather than one of the toolkit's.
bool isDesktopConnection(const xcb_connection_t* connection);

// Whether the X server still answers on that connection, within the same
// 5 s: false when it has gone (or the connection has), or was never had.
bool desktopAnswers();

// The room on the monitor the window manager gives a new window: the one
// with the pointer (mutter, xfwm4 and KDE do so; where the window manager
// prefers another, placeWithinMonitor moves the window there). Its usable
// area is the monitor less the struts of the docks and panels that lie on
// it (_NET_WM_STRUT_PARTIAL), less the window manager's own panels that lie
// on it (fluxbox's toolbar, icewm's taskbar: no strut, but in its work area),
// and less whatever else its work area keeps from the screen's edges; a dock
// or panel on another monitor does not shrink it. To a client the server
// does not trust, RandR and Xinerama are not there: its monitor is the
// screen. The frame is the window manager's answer, or a generous allowance
// when it has not answered within 50 ms of the question (fluxbox never
// answers); the answer is waited for only when an image of `image` pixels
// might not fit 1:1 with the allowance. Not known unless connectToDesktop succeeded.
ScreenRoom readScreenRoom(cv::Size image);

// Once the window manager has mapped this process's window titled `title`:
// if its frame is not wholly inside `room`'s usable area, moves it there,
// centred by its real size; and asks for the keyboard focus, once (a window
// manager may map a new window unfocused, as xfwm4 does under load). False while there
// is no such window yet, or it is not yet mapped: call again later. True
// without doing anything when there is no window manager (the window was
// placed before it was mapped) or no connection.
bool placeWithinMonitor(const char* title, const ScreenRoom& room);

// For a window manager that tells no work area (no _NET_WORKAREA: those of
// weston and sway for XWayland, which also tell no frame and cannot be
// asked to move a window), the room where it has put this process's window
// titled `title`, once it has mapped it: on the monitor that holds the
// centre of the window (sway puts it on its focused output, whatever
// XWayland's pointer), with the frame it has, each side the larger of
// `room`'s and what it measures: the frame window around it, its parent's
// geometry, when the window manager has put it in one (weston's, with a
// title bar and a shadow below a panel it does not tell of). Nothing while
// the window is not yet mapped: call again later. A room not known for a
// window manager that does tell its work area, or with no connection.
std::optional<ScreenRoom> roomWhereItWent(const char* title, const ScreenRoom& room);

// After placeWithinMonitor has asked the window manager to move the window
// titled `title` into `room`'s usable area: the room the window manager
// keeps it to instead, when it has moved it elsewhere, out of that area.
// Some keep every window within their work area for the whole screen
// (_NET_WORKAREA), struts on other monitors included, even where that puts
// its title bar off the screen (icewm); the room is then `room`'s usable
// area within that work area, with the window's real frame. Not known
// otherwise. `settled` is false while the window manager has not yet moved
// the window: call again later.
ScreenRoom roomKeptByWindowManager(const char* title, const ScreenRoom& room, bool& settled);

// Whether the viewer's window titled `title` has been destroyed by another
// client (X only; Qt carries on without it, and no close event comes). An
// unmap (a minimised window) is not a destroy. Cheap to call on every slice
// of the wait; false until the window has been seen at least once, and
// always false off X.
bool windowDestroyed(const char* title);

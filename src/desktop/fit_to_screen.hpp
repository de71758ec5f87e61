// How large the viewer shows an image: 1:1 when it fits the screen, else
// scaled down to fit, and where its window goes.
#pragma once

#include <opencv2/core.hpp>

// The window manager's frame around a window, in pixels per side.
struct FrameExtents {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

// The size at which to show an image of `image` pixels in a window whose frame
// adds `frame`, on a desktop whose work area (the screen less panels and
// docks) is `room`:
// - `image` itself when image and frame fit within `room`: shown 1:1;
// - otherwise the largest size that fits there with the image's aspect ratio:
//   the side that limits gets all the room, the other side is the image's
//   side scaled alike, rounded to the nearest pixel (halfway up, which is the
//   larger of two equally close sizes), never less than 1.
// Sizes are positive; a room smaller than the frame counts as 1x1 of room.
cv::Size fitToScreen(cv::Size image, cv::Size room, FrameExtents frame);

// The top-left corner of the client area (the image, inside the frame) that
// centres a window of `shown` pixels and `frame` in `room`, its frame
// included; a window larger than the room goes to the room's top-left corner
// so that its title stays reachable.
cv::Point centredInRoom(cv::Size shown, cv::Rect room, FrameExtents frame);

// What the X server and its window manager say about the room for a new
// window on the current desktop.
struct ScreenRoom {
    bool known = false; // false when no X display can be reached
    cv::Rect workArea;  // _NET_WORKAREA of the current desktop, else the screen
    FrameExtents frame; // what the window manager will add (see the .cpp)
};

// Asks the X server named by DISPLAY. The window manager answers
// _NET_REQUEST_FRAME_EXTENTS for a window not yet mapped: 1 to 2 ms (medians
// under openbox, xfwm4 and mutter); 2 s at most when it never answers.
ScreenRoom readScreenRoom();

// Moves this process's window titled `title` so that its client area's
// top-left corner is at `corner`, and asks the window manager to give it the
// keyboard focus. Through the window manager once it manages
// the window (_NET_MOVERESIZE_WINDOW with static gravity: the position is the
// client area's whatever the frame), directly when there is none. False while
// there is no such window yet, or the window manager has not taken it on:
// call again later.
bool placeWindow(const char* title, cv::Point corner);

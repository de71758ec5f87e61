// SPDX-License-Identifier: MIT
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

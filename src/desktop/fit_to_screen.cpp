// SPDX-License-Identifier: MIT
#include "fit_to_screen.hpp"

#include <algorithm>
#include <cstdint>

// Stateless integer arithmetic that shrinks an image to the room left inside its window's frame,
// and centres a framed window in a work area.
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
        // Adding w, half the divisor, before the truncating division rounds halves up: 4x3 in a
        // 2x2 room gives (12 + 4) / 8 = 2 for an exact 1.5.
        const std::int64_t scaled = (2 * h * roomW + w) / (2 * w);
        // A very flat image can round to 0 here, as 10000x1 does in a room 1000 wide; the clamp
        // keeps one row.
        return cv::Size(int(roomW), int(std::clamp<std::int64_t>(scaled, 1, roomH)));
    }
    const std::int64_t scaled = (2 * w * roomH + h) / (2 * h);
    return cv::Size(int(std::clamp<std::int64_t>(scaled, 1, roomW)), int(roomH));
}

cv::Point centredInRoom(cv::Size shown, cv::Rect room, FrameExtents frame)
{
    const int outerW = shown.width + frame.left + frame.right;
    const int outerH = shown.height + frame.top + frame.bottom;
    // Each axis is held at 0 separately, so a window too wide still centres vertically. With
    // room.x 0, a width of 1920, 1500 shown and side borders of 1, x is 1 + 418 / 2 = 210.
    return cv::Point(room.x + frame.left + std::max(0, (room.width - outerW) / 2),
                     room.y + frame.top + std::max(0, (room.height - outerH) / 2));
}

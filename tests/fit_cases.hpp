// SPDX-License-Identifier: MIT
// Displayed sizes worked out by hand for the frames openbox, xfwm4 and
// mutter put around the window, the viewer's allowance for a frame it is not
// told of, and the rooms of the window managers' table: what the fit and the
// tests' own rule for it are both held to.
#pragma once
#include "fit_to_screen.hpp"

#include <opencv2/core.hpp>

#include <ostream>
#include <vector>

namespace handWorked {

const FrameExtents noFrame {0, 0, 0, 0};
const FrameExtents openbox {1, 1, 20, 1};
const FrameExtents xfwm4 {5, 5, 29, 5};
const FrameExtents mutter {0, 0, 37, 0};
// What the viewer allows for a frame it has not been told of.
const FrameExtents allowance {8, 8, 40, 8};

struct FitCase {
    const char* name;
    cv::Size image, room;
    FrameExtents frame;
    cv::Size shown;
};
inline std::ostream& operator<<(std::ostream& os, const FitCase& c)
{
    return os << c.name;
}

// The sizes, each with its working.
inline const std::vector<FitCase> fits = {
    // Fits with its frame, to the pixel: 1:1.
    FitCase {"small", {200, 150}, {1920, 1080}, openbox, {200, 150}},
    FitCase {"exactly_fits", {1918, 1059}, {1920, 1080}, openbox, {1918, 1059}},
    FitCase {"screen_sized_without_frame", {1920, 1080}, {1920, 1080}, noFrame, {1920, 1080}},
    // One pixel too wide: 100 * 1918 / 1919 = 99.95.
    FitCase {"one_pixel_too_wide", {1919, 100}, {1920, 1080}, openbox, {1918, 100}},
    // Screen-sized, but the frame does not fit: 1920 * 1059 / 1080 = 1882.67.
    FitCase {"screen_sized_with_frame", {1920, 1080}, {1920, 1080}, openbox, {1883, 1059}},
    // 6000 * 1059 / 4000 = 1588.5, halfway: the larger.
    FitCase {"photo_openbox", {6000, 4000}, {1920, 1080}, openbox, {1589, 1059}},
    // 6000 * 1046 / 4000 = 1569 exactly.
    FitCase {"photo_xfwm4", {6000, 4000}, {1920, 1080}, xfwm4, {1569, 1046}},
    // 6000 * 1043 / 4000 = 1564.5.
    FitCase {"photo_mutter", {6000, 4000}, {1920, 1080}, mutter, {1565, 1043}},
    // 1000 * 1059 / 5000 = 211.8.
    FitCase {"tall_openbox", {1000, 5000}, {1920, 1080}, openbox, {212, 1059}},
    // The width limits: 1000 * 1920 / 10000 = 192.
    FitCase {"panorama", {10000, 1000}, {1920, 1080}, noFrame, {1920, 192}},
    // The width limits and the height scales to exactly n + 1/2: the
    // larger, also for an even n (not to even). 1001 * 1920 / 3840 = 500.5.
    FitCase {"wide_half", {3840, 1001}, {1920, 1080}, noFrame, {1920, 501}},
    // 1003 * 1918 / 3836 = 501.5, in openbox's frame (room 1918 x 1059).
    FitCase {"wide_half_openbox", {3836, 1003}, {1920, 1080}, openbox, {1918, 502}},
    // 2001 * 1910 / 3820 = 1000.5, in xfwm4's frame (room 1910 x 1046).
    FitCase {"wide_half_xfwm4", {3820, 2001}, {1920, 1080}, xfwm4, {1910, 1001}},
    // 4002 * 1920 / 7680 = 1000.5, in mutter's frame (room 1920 x 1043).
    FitCase {"wide_half_mutter", {7680, 4002}, {1920, 1080}, mutter, {1920, 1001}},
    // Just wider than the room's shape (3840 * 1080 > 2159 * 1920):
    // 2159 * 1920 / 3840 = 1079.5, which rounds up to the whole height.
    FitCase {"wide_half_to_full_height", {3840, 2159}, {1920, 1080}, noFrame, {1920, 1080}},
    FitCase {"same_shape_as_room", {3840, 2160}, {1920, 1080}, noFrame, {1920, 1080}},
    // 1920 / 100000 rounds to 0: never less than a pixel.
    FitCase {"one_row", {100000, 1}, {1920, 1080}, noFrame, {1920, 1}},
    FitCase {"one_column", {1, 100000}, {1920, 1080}, mutter, {1, 1043}},
    // 2 * 1918 / 50000 = 0.08 and 2 * 1046 / 50000 = 0.04: still a pixel.
    FitCase {"thin_line_openbox", {50000, 2}, {1920, 1080}, openbox, {1918, 1}},
    FitCase {"thin_column_xfwm4", {2, 50000}, {1920, 1080}, xfwm4, {1, 1046}},
    // A frame wider (taller) than the room leaves a column (row) of one pixel.
    FitCase {"frame_wider_than_room", {100, 50}, {10, 1080}, FrameExtents {20, 20, 0, 0}, {1, 1}},
    FitCase {"frame_taller_than_room", {50, 100}, {1920, 10}, FrameExtents {0, 0, 20, 20}, {1, 1}},
    // A frame thicker on one side: (2 * 100 * 1910 + 1915) / 3830 = 100,
    // and 1:1 as soon as both sides count. Down the screen,
    // (2 * 100 * 1070 + 1075) / 2150 = 100.03.
    FitCase {"frame_on_the_right", {1915, 100}, {1920, 1080}, FrameExtents {0, 10, 0, 0}, {1910, 100}},
    FitCase {"frame_on_the_left", {1915, 100}, {1920, 1080}, FrameExtents {10, 0, 0, 0}, {1910, 100}},
    FitCase {"frame_on_the_bottom", {100, 1075}, {1920, 1080}, FrameExtents {0, 0, 0, 10}, {100, 1070}},
    // A frame larger than the room leaves a pixel.
    FitCase {"no_room", {5, 5}, {10, 10}, FrameExtents {20, 20, 20, 20}, {1, 1}},
    // The largest image the decoder gives, in 64-bit products.
    FitCase {"huge", {1 << 20, 1 << 20}, {1920, 1080}, noFrame, {1080, 1080}},
    // Docks of the window managers' table (window_managers_test): the
    // room left beside a 50-pixel dock on a 1280x1024 monitor, no frame:
    // the width limits, 4000 * 1230 / 6000 = 820.
    FitCase {"photo_beside_a_dock", {6000, 4000}, {1230, 1024}, noFrame, {1230, 820}},
    // Above a panel that keeps 40 of 1024: 1000 * 984 / 5000 = 196.8.
    FitCase {"tall_above_a_panel", {1000, 5000}, {1280, 984}, noFrame, {197, 984}},
    // The viewer's allowance for an unknown frame on 1920x1080, room
    // 1904x1032: the height limits, 6000 * 1032 / 4000 = 1548.
    FitCase {"photo_allowance", {6000, 4000}, {1920, 1080}, allowance, {1548, 1032}},
    // On a 1280x1024 monitor, room 1264x976: 720 * 1264 / 1280 = 711.
    FitCase {"hd_allowance_small_monitor", {1280, 720}, {1280, 1024}, allowance, {1264, 711}},
};

} // namespace handWorked

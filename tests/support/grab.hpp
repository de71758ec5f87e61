// SPDX-License-Identifier: MIT
// What a window shows on an X server, as BGR bytes.
#pragma once
#include <opencv2/core.hpp>

#include <X11/Xlib.h>

#include <optional>

namespace desktop {

// What the window shows, as BGR bytes.
cv::Mat grab(Display* display, Window window);

// The window's pixels once the toolkit has painted them as expected, or its
// last grab when it has not by the deadline.
cv::Mat waitForPicture(Display* display, Window window, const cv::Mat& expected);

// The part of `window` that is on the screen, as the X server shows it.
cv::Mat visiblePart(Display* display, Window window);

// Where `picture` lies, pixel for pixel, within `shown`; nothing when it is
// nowhere.
std::optional<cv::Point> findPicture(const cv::Mat& shown, const cv::Mat& picture);

} // namespace desktop

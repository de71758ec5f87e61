// SPDX-License-Identifier: MIT
// The viewer's window, made through OpenCV's HighGUI on Qt, but started and
// shown the viewer's way: HighGUI maps its window at a default size inside
// cv::namedWindow and grows it to the picture at cv::imshow, so a window
// manager or compositor that places (centres, tiles, floats) the small
// window lets it grow off its monitor (xfwm4, sway). Here the window is
// mapped once, at the picture's size, so each places it by its own rules.
#pragma once

#include "x11_desktop.hpp"

#include <opencv2/core.hpp>

// Starts the toolkit (Qt's application object, which HighGUI then uses as
// its own) on the platform already chosen. Call after the environment that
// Qt reads at start-up is set, before anything else of HighGUI.
void startToolkit();

// The room on the toolkit's screen the window will appear on, for platforms
// other than X11 (on Wayland, the compositor's outputs as it announces them,
// never XWayland's root): the primary screen's available area; no frame is
// known, so the allowance for one is taken. Not known when the toolkit has
// no screen.
ScreenRoom toolkitScreenRoom();

// Makes the window titled `title` and shows `picture` in it: the window is
// mapped at its final size (the picture's, or the toolkit's smallest window
// if larger), and, when there is no window manager to place it, centred in
// `room`'s usable area by that real size before it is mapped.
void showPicture(const char* title, const cv::Mat& picture, const ScreenRoom& room);

// Throws what one of the toolkit's event handlers threw (memory running out
// as it draws the window, say) since the last call, once the toolkit has
// returned: call after each round of its events.
void throwIfToolkitFailed();

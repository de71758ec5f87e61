// SPDX-License-Identifier: MIT
// The viewer's window, made through OpenCV's HighGUI on Qt, but started and
// shown the viewer's way: HighGUI maps its window at a default size inside
// cv::namedWindow and grows it to the picture at cv::imshow, so a window
// manager or compositor that places (centres, tiles, floats) the small
// window lets it grow off its monitor (xfwm4, sway). Here the window is
// mapped once, at the picture's size, so each places it by its own rules.
#pragma once

#include "display.hpp"
#include "screen_room.hpp"

#include <opencv2/core.hpp>

#include <vector>

// Starts the toolkit (Qt's application object, which HighGUI then uses as
// its own) on `platform`, as chosen (chooseWindowPlatform). Call after the
// environment that Qt reads at start-up is set, before anything else of
// HighGUI; once started, later calls do nothing.
void startToolkit(const WindowPlatform& platform);

// The room for an image of `image` pixels on the toolkit's screens, for
// platforms other than X11 (on Wayland, the compositor's outputs as it
// announces them, never XWayland's root): a screen's available area, in its
// device pixels, with its scale. A Wayland client learns which output its
// window is on only once it is there, so the room is that of the screen
// where the window is smallest (the primary of equals): wholly on whichever output the window is
// put, it is then fitted to that one (roomOfAnotherScreen). No frame is
// known (a compositor draws its decorations where it likes and tells the
// client nothing of them), so an allowance for one is taken (see window.cpp).
// Not known when the toolkit has no screen.
ScreenRoom toolkitScreenRoom(cv::Size image);

// The rooms on each of the toolkit's screens, as toolkitScreenRoom gives
// them, for platforms other than X11.
std::vector<ScreenRoom> toolkitScreenRooms();

// The room on the screen the window titled `title` is on once the compositor
// has put it on one and drawn it there (on Wayland it says which output only
// then, and it chooses: sway the focused one, mutter the pointer's after a
// passing enter on its first), when that is another screen than `room`'s;
// not known otherwise, and not known while there is no such window.
ScreenRoom roomOfAnotherScreen(const char* title, const ScreenRoom& room);

// Makes the window titled `title` and shows `picture` in it: the window is
// mapped at its final size (the picture's over `room`'s scale, each of the
// picture's pixels one device pixel, or the toolkit's smallest window if
// larger), and, when there is no window manager to place it, centred in
// `room`'s usable area by that real size before it is mapped.
void showPicture(const char* title, const cv::Mat& picture, const ScreenRoom& room);

// Shows `picture` instead in the window titled `title`, mapped anew at its
// size over `scale` (the scale of the output it is now on), so that the
// compositor places it again by its own rules: a window that grew or shrank
// where it is would stand off its output.
void showPictureAgain(const char* title, const cv::Mat& picture, int scale);

// Throws what one of the toolkit's event handlers threw (memory running out
// as it draws the window, say) since the last call, once the toolkit has
// returned: call after each round of its events.
void throwIfToolkitFailed();

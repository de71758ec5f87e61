// SPDX-License-Identifier: MIT
// What a person does to a window on an X server: keys made by XTEST, and
// the close requests a window manager, a pager or a taskbar sends.
#pragma once
#include <X11/Xlib.h>

#include <initializer_list>
#include <vector>

namespace desktop {

// Whether the pointer is over `window`'s client area.
bool pointerIsIn(Display* display, Window window);

void pressKey(Display* display, Window window, KeySym key);

// A client message of `type` about `window`, its 32-bit `data`, sent to
// `to` with the event `mask`.
void sendMessage(Display* display, Window window, const char* type, std::initializer_list<long> data, Window to,
                 long mask);

// A client message about `window` to the window manager, as a pager or
// taskbar sends it: to the root window, for whoever redirects its children.
void askWindowManager(Display* display, Window window, const char* type, std::initializer_list<long> data);

// Whether the client owning `window` answers a _NET_WM_PING sent to it now
// (waited for, as long as the tests' patience): its answer proves it has
// handled every event it had before the ping, the keys and changes made
// before this call among them.
bool answersPing(Display* display, Window window);

// The request a window manager sends when the user clicks the close button.
void requestClose(Display* display, Window window);

void keyA(Display* d, Window w);

void keyEscape(Display* d, Window w);

// The close a pager or taskbar asks of the window manager, which then sends
// the window WM_DELETE_WINDOW as its own close button does.
void closeAsAPagerDoes(Display* display, Window window);

// Whether the window manager has given `window` the keyboard focus, waiting
// for it to do so.
bool waitForFocus(Display* display, Window window);

// Presses and releases `keys` in order, as one chord, on whatever window has
// the focus.
void typeChord(Display* display, const std::vector<KeySym>& keys);

// Types a letter on whatever window has the focus.
void keyToTheFocusedWindow(Display* display, Window);

} // namespace desktop

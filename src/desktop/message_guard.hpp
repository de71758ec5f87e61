// SPDX-License-Identifier: MIT
// The toolkit's messages kept off stderr for the life of the window, and its
// fatal ends turned into the viewer's one line.
//
// Qt prints warnings about the environment on runs that succeed (no or a
// wrong XDG_RUNTIME_DIR, "XKeyboard extension not present" with an
// untrusted X cookie), and ends the process its own way when the display
// goes: "The X11 connection broke (error 1). Did the X11 server die?" and
// exit(1) while the window is shown (also when only the window's connection
// was closed, by XKillClient), Xlib's own lines after that one on a broken
// Xlib connection, and qFatal's abort (SIGABRT, a core dump) when the X
// server went away before Qt connected. Every one of these passes through
// Qt's message handler first.
#pragma once

#include "display.hpp"

// Installs the handler, and silences OpenCV's error printing, before Qt
// starts (startToolkit). From then on Qt prints nothing; a lost
// connection to the X server or the Wayland compositor, and any fatal
// message of Qt's, end the process at once with status 1 and one line,
// "falloff: cannot show the image: the connection to the X server was lost"
// (or "... Wayland compositor ..."), or Qt's reason, on one line, when the
// display is not the cause. Call with the window platform chosen, while
// the process has one thread.
void guardToolkitMessages(const WindowPlatform& platform);

// Gives Qt the moment it needs to read that its connection broke, which
// ends the process as above, when the window is seen gone from another
// connection: an X server that closes a client (XKillClient, as xkill does)
// closes its connection first and destroys its windows after, and Qt's
// reader may not have caught up. Returns, after at most 200 ms, when Qt's
// connection is alive.
void endIfToolkitLostDisplay();

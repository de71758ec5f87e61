// SPDX-License-Identifier: MIT
// sway, the tiling Wayland compositor, on its headless backend with no X
// server at all: started, asked (swaymsg), grabbed (grim) and typed on
// (wtype) as a sway session's programs do.
#pragma once
#include "files.hpp"
#include "process.hpp"
#include "viewer.hpp"

#include <opencv2/core.hpp>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace desktop {

// The viewer's window in sway's tree, and the output it is on.
struct Placed {
    bool found = false;
    cv::Rect client; // the picture's surface, in the layout's coordinates
    cv::Rect outer;  // with sway's border and title bar
    std::string output;
};

// sway on its headless backend, with a configuration of the test's own
// (XWayland only when asked, the first output's mode and scale, sway's bar
// along the top when asked), its runtime directory private to it. Ended, by its process id, when the
// test ends; its bar, a client of its own, ends with it.
struct Sway {
    ScratchDir runtime;
    pid_t pid = -1;
    std::string socket; // the Wayland socket's full path
    std::string ipc;    // sway's own socket, for swaymsg
    std::string x;      // XWayland's display, when asked for
    bool ready = false;

    Sway(cv::Size firstOutput, bool bar, int scale = 1, bool xwayland = false);
    ~Sway();
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    // The clients' environment: a sway session's.
    std::vector<std::string> session() const { return {"WAYLAND_DISPLAY=" + socket, "XDG_SESSION_TYPE=wayland"}; }

    Ran message(std::vector<std::string> args) const;
    bool command(const std::string& text) const { return message({text}).status == 0; }

    // The outputs by name, and which has the focus.
    std::map<std::string, cv::Rect> outputs(std::string* focused = nullptr) const;

    // The focused workspace's area: its output's less the bar's.
    cv::Rect workspace() const;

    // Where the window of process `viewer` is, by the pid sway gives its view.
    Placed placed(pid_t viewer) const;

    // What `area` of the layout shows, as BGR bytes, in the device pixels
    // of the outputs' greatest scale (grim's own choice) or at `scale`
    // device pixels to each of the layout's; empty when it cannot be had.
    cv::Mat grab(const cv::Rect& area, int scale = 0) const;

private:
    // XWayland, started by sway for its first client: one of sway's user that
    // lets the test's user in too and writes down the display's name.
    bool startXWayland(Clock::time_point deadline);
};

// A key typed on a virtual keyboard, which sway gives the focused window.
// The keyboard is new to the seat each time: the toolkit binds it once sway
// announces it, and a key sent at once is lost, so it types after a pause,
// and again, as a person would, when nothing happened.
void typeA(const Sway& sway, Viewer& viewer);

// sway's kill: the close its title bar's button and its key binding send.
void killWindow(const Sway& sway, Viewer& viewer);

} // namespace desktop

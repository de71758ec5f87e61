// SPDX-License-Identifier: MIT
// The program under test, run as a person runs it, with its output in
// files; and its window on an X server, known by the viewer's process.
#pragma once
#include "process.hpp"

#include <X11/Xlib.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace desktop {

// The program under test: the one built here, or the one named by
// FALLOFF_UNDER_TEST (the package test runs the binary it unpacked).
const char* binaryUnderTest();

// One run of the program under test, with its output in files.
struct Viewer {
    pid_t pid = -1;
    int status = -1;
    std::string out, err;

    // display: the DISPLAY to give it, or nullptr for none at all.
    // environment: NAME=value entries to give it as well (a Wayland session's,
    // say), each replacing an inherited NAME, and "-NAME" entries, each
    // removing one; not DISPLAY. XDG_RUNTIME_DIR is a private folder unless
    // given or removed here.
    // addressSpace: when not 0, its address-space limit in bytes (ulimit -v).
    Viewer(const std::string& cwd, const std::vector<std::string>& args, const char* display,
           const std::string& outputDir, const std::vector<std::string>& environment = {}, rlim_t addressSpace = 0);
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;
    ~Viewer();

    // The exit status once the process has ended, or nothing when it has not
    // ended in time (it is then killed).
    bool waitForExit(Clock::duration wait = patience);
    bool running() { return !ended(); }

    // Whether the process has ended; the first time it is seen to, its exit
    // status (or 128 + the signal that ended it) is kept in `status`.
    bool ended();
    std::string stdoutText() const;
    std::string stderrText() const;
};

// Nothing on stdout or stderr.
void expectSilence(const Viewer& viewer);

// Process `pid`'s mapped window titled "test", or 0 when there is none.
Window findViewerWindow(Display* display, pid_t pid);

// The viewer's window, waited for while the viewer runs.
Window waitForViewerWindow(Display* display, Viewer& viewer, Clock::duration wait = patience);

} // namespace desktop

// SPDX-License-Identifier: MIT
#include "managed_windows.hpp"

#include "files.hpp"

#include <X11/Xatom.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

namespace desktop {

// Reads what a window manager publishes in X properties and waits for it to act. frameOf and
// onScreen supply the two parts withFrame joins into an outer rectangle; a property that is absent
// or too short gives zero extents or an empty rectangle. The waits look at least once, then every
// 20 ms, and return false at their deadline. qtsSmallestWindow works apart from these, running a
// probe program on a virtual server and remembering its answer.
FrameExtents frameOf(Display* display, Window window)
{
    const std::vector<long> v = propertyValues(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    return v.size() >= 4 ? FrameExtents {int(v[0]), int(v[1]), int(v[2]), int(v[3])} : FrameExtents {};
}

cv::Rect onScreen(Display* display, Window window)
{
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return cv::Rect(cv::Point(x, y), windowSize(display, window));
}

cv::Rect withFrame(const cv::Rect& client, const FrameExtents& f)
{
    // A client area at (100, 80) of 640x480, with 4 left, right and bottom and 24 on top, gives
    // (96, 56) and 648x508.
    return cv::Rect(client.x - f.left, client.y - f.top, client.width + f.left + f.right,
                    client.height + f.top + f.bottom);
}

bool runToEnd(const std::vector<std::string>& argv, const VirtualServer& server, const std::vector<std::string>& env)
{
    // DISPLAY comes first, as the earlier of two entries with one name wins: `env` cannot send the
    // program to another server.
    std::vector<std::string> all {"DISPLAY=" + server.name};
    all.insert(all.end(), env.begin(), env.end());
    return run(argv, all).status == 0;
}

cv::Rect workArea(Display* display)
{
    // The property has four numbers for each desktop; the first four are the first desktop's.
    const std::vector<long> area = propertyValues(display, DefaultRootWindow(display), "_NET_WORKAREA", XA_CARDINAL);
    return area.size() >= 4 ? cv::Rect(int(area[0]), int(area[1]), int(area[2]), int(area[3])) : cv::Rect();
}

bool waitForWorkAreaChange(Display* display, const cv::Rect& before)
{
    const auto deadline = Clock::now() + patience;
    do {
        // An empty area means nothing is published at the moment, which is not taken for a change.
        if (workArea(display) != before && !workArea(display).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

bool waitForViewable(Display* display, Window window)
{
    const auto deadline = Clock::now() + patience;
    XWindowAttributes a {};
    do {
        // IsViewable, unlike merely mapped, also needs every ancestor mapped, the window manager's
        // frame included.
        if (XGetWindowAttributes(display, window, &a) != 0 && a.map_state == IsViewable)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

bool waitForManaged(Display* display, Window window, Clock::duration wait)
{
    const Atom state = XInternAtom(display, "WM_STATE", False);
    const auto deadline = Clock::now() + wait;
    do {
        int count = 0;
        Atom* atoms = XListProperties(display, window, &count);
        const std::vector<long> listed
            = propertyValues(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
        const bool managed = (atoms != nullptr && std::count(atoms, atoms + count, state) > 0)
            || std::find(listed.begin(), listed.end(), long(window)) != listed.end();
        if (atoms != nullptr)
            XFree(atoms);
        if (managed)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

cv::Size qtsSmallestWindow(const std::vector<std::string>& env)
{
    // Keyed by the whole list, order included; a probe that gave no size is remembered as 0x0.
    static std::map<std::vector<std::string>, cv::Size> known;
    if (const auto k = known.find(env); k != known.end())
        return k->second;
    VirtualServer server("640x480x24");
    ScratchDir runtime;
    std::vector<std::string> probeEnv {"DISPLAY=" + server.name, "XDG_RUNTIME_DIR=" + runtime.path,
                                       "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="};
    // Put in front, so that the caller's settings win over those above.
    probeEnv.insert(probeEnv.begin(), env.begin(), env.end());
    std::string answer;
    // Returns once the probe has written its line, closed the pipe or kept quiet too long, so it
    // can be ended straight away.
    pid_t probe = startHelper({FALLOFF_SMALLEST_WINDOW_PROBE, "{fd}"}, probeEnv, &answer);
    endHelper(probe);
    cv::Size smallest;
    // "60x40" gives 60 and 40. Anything else gives 0x0, with which atLeast changes nothing.
    if (std::sscanf(answer.c_str(), "%dx%d", &smallest.width, &smallest.height) != 2)
        smallest = cv::Size();
    return known[env] = smallest;
}

cv::Size atLeast(cv::Size s, cv::Size smallest)
{
    return cv::Size(std::max(s.width, smallest.width), std::max(s.height, smallest.height));
}

} // namespace desktop

// SPDX-License-Identifier: MIT
#include "weston.hpp"

#include "process.hpp"

#include <X11/Xutil.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

namespace desktop {

Compositor::Compositor(const VirtualServer& server, const ScratchDir& runtime, cv::Size size, int scale)
    : socket(runtime / "wayland-falloff"), log(runtime / "weston.log")
{
    // The pixman renderer copies an opaque client's pixels as they are;
    // no configuration file, so the user's weston.ini plays no part;
    // never idle, so the screen is not blanked or locked mid-test.
    // XDG_RUNTIME_DIR: mkdtemp made it 0700, as weston wants.
    pid = startHelper({"weston", "--backend=x11-backend.so", "--use-pixman", "--socket=wayland-falloff", "--no-config",
                       "--idle-time=0", "--width=" + std::to_string(size.width / scale),
                       "--height=" + std::to_string(size.height / scale), "--scale=" + std::to_string(scale),
                       "--log=" + log},
                      {"DISPLAY=" + server.name, "XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY="});
    // Ready once its socket is there and its output window is mapped.
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline && output == 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        struct stat st;
        if (stat(socket.c_str(), &st) == 0)
            output = outputWindow(server.display);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Compositor::~Compositor()
{
    endHelper(pid);
}

Window Compositor::outputWindow(Display* display)
{
    return findMappedWindow(display, [display](Window w) {
        XClassHint hint {};
        if (!XGetClassHint(display, w, &hint))
            return false;
        const bool weston = std::strcmp(hint.res_class, "Weston Compositor") == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        return weston;
    });
}

} // namespace desktop

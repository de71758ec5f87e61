// SPDX-License-Identifier: MIT
#include "x_server.hpp"

#include "process.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

namespace desktop {

VirtualServer::VirtualServer(const std::string& screen, int dpi, const std::vector<std::string>& extraArgs)
    : VirtualServer(xvfb(screen, dpi, extraArgs), {})
{
}

VirtualServer::VirtualServer(std::vector<std::string> argv, const std::vector<std::string>& env)
{
    // Put right after the program's name, before its other arguments, so argv must not be empty.
    // With -displayfd the server picks a free display number and reports it once it can be used;
    // -noreset keeps it from resetting when its last client leaves.
    argv.insert(argv.begin() + 1, {"-displayfd", "{fd}", "-nolisten", "tcp", "-noreset"});
    std::string number;
    pid = startHelper(argv, env, &number);
    // No number means the server did not start: no connection is opened, and the destructor still
    // ends the helper.
    if (number.empty())
        return;
    name = ":" + number;
    display = XOpenDisplay(name.c_str());
    // Xlib's default handler exits the test on any protocol error, such as
    // grabbing a window that reaches past the screen; the failed request's
    // own result then tells the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

std::vector<std::string> VirtualServer::xvfb(const std::string& screen, int dpi,
                                             const std::vector<std::string>& extraArgs)
{
    // A screen of "1280x800x24" and a dpi of 96 give Xvfb -screen 0 1280x800x24 -dpi 96. A dpi of
    // 0 or less leaves the server its default.
    std::vector<std::string> argv {"Xvfb", "-screen", "0", screen};
    if (dpi > 0) {
        argv.emplace_back("-dpi");
        argv.push_back(std::to_string(dpi));
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return argv;
}

VirtualServer::~VirtualServer()
{
    // Disconnect before ending the server: Xlib exits the whole process when it finds its
    // connection broken.
    if (display != nullptr)
        XCloseDisplay(display);
    endHelper(pid);
}

// env is both read and extended: the bus address is appended, so programs started with it
// afterwards find this bus. On failure env is unchanged and -1 is returned. --nofork keeps the
// daemon under the process id given here.
pid_t startSessionBus(std::vector<std::string>& env)
{
    std::string address;
    pid_t bus = startHelper({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, env, &address);
    if (address.empty()) {
        endHelper(bus);
        return -1;
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    return bus;
}

WindowManager::WindowManager(const VirtualServer& server, const std::string& name, const std::string& home)
{
    const std::string runtime = home + "/runtime";
    mkdir(runtime.c_str(), 0700);
    // Settings and cache are looked for under home, so those of the user running the tests play no
    // part.
    std::vector<std::string> env {"DISPLAY=" + server.name,
                                  "HOME=" + home,
                                  "XDG_RUNTIME_DIR=" + runtime,
                                  "XDG_CONFIG_HOME=" + home + "/config",
                                  "XDG_CACHE_HOME=" + home + "/cache",
                                  "NO_AT_BRIDGE=1"};
    // Before the window manager, which needs the bus address this adds to env. Without a bus, none
    // is started.
    bus = startSessionBus(env);
    if (bus < 0)
        return;
    std::vector<std::string> argv {name};
    if (name == "xfwm4")
        argv.emplace_back("--compositor=off");
    // Replaces the whole command, where xfwm4 only gains an option; any other name runs without
    // arguments.
    if (name == "mutter")
        argv = {"mutter", "--x11", "--replace", "--sm-disable"};
    pid = startHelper(argv, env);
    ready = waitUntilManaging(server.display);
}

bool WindowManager::alive()
{
    // waitpid gives 0 while the process runs. Otherwise it has been reaped, and pid is cleared so
    // that the destructor does not signal a number the system may have given away.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0)
        pid = -1;
    return pid > 0;
}

WindowManager::~WindowManager()
{
    // The window manager goes first, as it is a client of the bus.
    endHelper(pid);
    endHelper(bus);
}

bool WindowManager::waitUntilManaging(Display* display)
{
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom workArea = XInternAtom(display, "_NET_WORKAREA", False);
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        // Looked at on each round, so a window manager that quits ends the wait at once. On a
        // timeout pid is kept, for the destructor to end it.
        if (waitpid(pid, nullptr, WNOHANG) != 0) {
            pid = -1; // it gave up (and is reaped)
            return false;
        }
        int count = 0;
        Atom* atoms = XListProperties(display, DefaultRootWindow(display), &count);
        // Both properties must be there; only their presence counts, not their values.
        const bool announced = atoms != nullptr && std::count(atoms, atoms + count, check) > 0
            && std::count(atoms, atoms + count, workArea) > 0;
        if (atoms != nullptr)
            XFree(atoms);
        if (announced)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string windowTitle(Display* display, Window window)
{
    char* name = nullptr;
    std::string title;
    // Copied before Xlib's buffer is freed; a window without a WM_NAME gives an empty title.
    if (XFetchName(display, window, &name) && name != nullptr)
        title = name;
    if (name != nullptr)
        XFree(name);
    return title;
}

std::vector<long> propertyValues(Display* display, Window window, const char* name, Atom type)
{
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Stays empty when the property is missing, of another type or not in 32-bit items, or when
    // the request fails. At most 1024 items are read.
    std::vector<long> values;
    // Xlib hands 32-bit items over as longs.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data)
            == Success
        && data != nullptr && format == 32)
        values.assign(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + count);
    if (data != nullptr)
        XFree(data);
    return values;
}

long firstValue(Display* display, Window window, const char* name, Atom type)
{
    const std::vector<long> values = propertyValues(display, window, name, type);
    // A missing property and a stored 0 look alike here; ofProcess can rely on that, as neither a
    // window nor a viewer's process has the number 0.
    return values.empty() ? 0 : values[0];
}

bool ofProcess(Display* display, Window window, pid_t pid)
{
    if (firstValue(display, window, "_NET_WM_PID", XA_CARDINAL) == pid)
        return true;
    // The process id may be set only on the client's leader window, so that is asked next, unless
    // it is the window already asked.
    const Window leader = Window(firstValue(display, window, "WM_CLIENT_LEADER", XA_WINDOW));
    return leader != 0 && leader != window && firstValue(display, leader, "_NET_WM_PID", XA_CARDINAL) == pid;
}

cv::Size windowSize(Display* display, Window window)
{
    // Asked of the server on each call, so it follows a resize; the window's border is not
    // counted.
    XWindowAttributes a;
    XGetWindowAttributes(display, window, &a);
    return cv::Size(a.width, a.height);
}

} // namespace desktop

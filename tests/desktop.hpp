// SPDX-License-Identifier: MIT
// The desktop the end-to-end tests drive: a private Xvfb, the real falloff
// binary run in it, and what a person does and sees there (key presses made
// by XTEST, the close request a window manager sends, the window's pixels).
#pragma once
#include "pinned_pictures.hpp"
#include "radial_falloff.hpp"
#include "test_pictures.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace desktop {

using Clock = std::chrono::steady_clock;
// Generous: these bound a wait for something that should happen at once, so
// that a broken program fails the test instead of hanging it.
inline const auto patience = std::chrono::seconds(20);

// The bytes of a regular file; empty for anything else (a directory, say).
inline std::string readFile(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::set<std::string> listDirectory(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// A scratch directory, removed with its files at the end of the test.
struct ScratchDir {
    std::string path;
    bool owned = true;
    ScratchDir()
    {
        char name[] = "/tmp/falloff-e2e-XXXXXX";
        path = mkdtemp(name);
    }
    // A directory that is not the test's own, to run in but never remove.
    explicit ScratchDir(std::string existing) : path(std::move(existing)), owned(false) { }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir()
    {
        if (!owned)
            return;
        std::error_code ignored; // a directory left behind harms no test
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// In a child about to exec: when the test process dies before it has ended
// the child itself (killed by a time-out, say), the child goes with it.
inline void endWithTheTest()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// The null-terminated list of C strings exec takes, pointing into `strings`.
inline std::vector<char*> execList(std::vector<std::string>& strings)
{
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (std::string& s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

// A helper process for the desktop (the X server, a session bus, a window
// manager), silent, with `extraEnv` (NAME=VALUE) added to the test's own
// environment. When `announce` is given, "{fd}" in an argument is replaced by a
// pipe's file descriptor and the first line the process writes there is read
// into it (nothing once 20 s have passed). Its stdout goes to `output` when
// that is given (a descriptor the caller closes), else nowhere. Returns the
// process id.
inline pid_t startHelper(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {},
                         std::string* announce = nullptr, int output = -1)
{
    int fds[2] = {-1, -1};
    if (announce != nullptr && pipe(fds) != 0)
        return -1;
    for (std::string& a : argv)
        if (const std::size_t at = a.find("{fd}"); at != std::string::npos)
            a.replace(at, 4, std::to_string(fds[1]));
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e); // later entries lose to earlier ones of the same name
    std::vector<char*> args = execList(argv);
    std::vector<char*> envp = execList(env);
    const pid_t pid = fork();
    if (pid == 0) {
        endWithTheTest();
        if (fds[0] >= 0)
            close(fds[0]);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(output >= 0 ? output : devnull, 1);
        dup2(devnull, 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (announce != nullptr) {
        close(fds[1]);
        pollfd p {fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            *announce += c;
        close(fds[0]);
    }
    return pid;
}

// Ends a helper by its process id and reaps it.
inline void endHelper(pid_t& pid)
{
    // Xvfb misses a SIGTERM that lands just as it goes back to sleep (it
    // then sleeps on until its next timer, minutes later; seen once in about
    // 100 runs), so the request is repeated until the helper has ended; one
    // still running after 5 s of them is killed, so that a helper stuck in
    // its own shutdown cannot hold the test until ctest's time limit.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, Clock::now() < deadline ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

// Xvfb on a display number it picks itself (-displayfd), so tests can run side
// by side, with `extraArgs` after the usual ones. Ended, by its process id,
// when the test ends.
struct VirtualServer {
    pid_t pid = -1;
    std::string name;
    Display* display = nullptr;

    // screen: WIDTHxHEIGHTxDEPTH; dpi: what the server reports, 0 for its default.
    explicit VirtualServer(const std::string& screen = "2048x1536x24", int dpi = 0,
                           const std::vector<std::string>& extraArgs = {})
        : VirtualServer(xvfb(screen, dpi, extraArgs), {})
    {
    }
    // Another X server (Xephyr nested in one of these, say): `argv` with the
    // usual arguments after it, `env` added to its environment.
    VirtualServer(std::vector<std::string> argv, const std::vector<std::string>& env)
    {
        argv.insert(argv.begin() + 1, {"-displayfd", "{fd}", "-nolisten", "tcp", "-noreset"});
        std::string number;
        pid = startHelper(argv, env, &number);
        if (number.empty())
            return;
        name = ":" + number;
        display = XOpenDisplay(name.c_str());
        // Xlib's default handler exits the test on any protocol error, such as
        // grabbing a window that reaches past the screen; the failed request's
        // own result then tells the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    VirtualServer(const VirtualServer&) = delete;
    VirtualServer& operator=(const VirtualServer&) = delete;
    static std::vector<std::string> xvfb(const std::string& screen, int dpi, const std::vector<std::string>& extraArgs)
    {
        std::vector<std::string> argv {"Xvfb", "-screen", "0", screen};
        if (dpi > 0) {
            argv.emplace_back("-dpi");
            argv.push_back(std::to_string(dpi));
        }
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        return argv;
    }
    ~VirtualServer()
    {
        if (display != nullptr)
            XCloseDisplay(display);
        endHelper(pid);
    }
    Window root() const { return DefaultRootWindow(display); }
};

// A window manager on the server, with a session bus of its own (xfwm4 reads
// its settings over D-Bus and mutter will not start without a bus), its home
// in a scratch directory. Both are ended by their process ids; what the bus
// started for the window manager (xfconfd) ends with the bus.
struct WindowManager {
    pid_t bus = -1;
    pid_t pid = -1;
    bool ready = false; // managing the screen: it has announced itself on the root window

    // name: "openbox", "xfwm4" or "mutter"; home: where it may keep files.
    WindowManager(const VirtualServer& server, const std::string& name, const std::string& home)
    {
        const std::string runtime = home + "/runtime";
        mkdir(runtime.c_str(), 0700);
        std::vector<std::string> env {"DISPLAY=" + server.name,
                                      "HOME=" + home,
                                      "XDG_RUNTIME_DIR=" + runtime,
                                      "XDG_CONFIG_HOME=" + home + "/config",
                                      "XDG_CACHE_HOME=" + home + "/cache",
                                      "NO_AT_BRIDGE=1"};
        std::string address;
        bus = startHelper({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, env, &address);
        if (address.empty())
            return;
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
        std::vector<std::string> argv {name};
        if (name == "xfwm4")
            argv.emplace_back("--compositor=off");
        if (name == "mutter")
            argv = {"mutter", "--x11", "--replace", "--sm-disable"};
        pid = startHelper(argv, env);
        ready = waitUntilManaging(server.display);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    // Whether it is still running (and reaped, when it is not).
    bool alive()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0)
            pid = -1;
        return pid > 0;
    }
    ~WindowManager()
    {
        endHelper(pid);
        endHelper(bus);
    }

private:
    bool waitUntilManaging(Display* display)
    {
        const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        const Atom workArea = XInternAtom(display, "_NET_WORKAREA", False);
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) {
                pid = -1; // it gave up (and is reaped)
                return false;
            }
            int count = 0;
            Atom* atoms = XListProperties(display, DefaultRootWindow(display), &count);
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
};

// The program under test: the one built here, or the one named by
// FALLOFF_UNDER_TEST (the package test runs the binary it unpacked).
inline const char* binaryUnderTest()
{
    const char* other = std::getenv("FALLOFF_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : FALLOFF_BINARY;
}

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
           const std::string& outputDir, const std::vector<std::string>& environment = {}, rlim_t addressSpace = 0)
        : out(outputDir + "/stdout"), err(outputDir + "/stderr")
    {
        const auto replaced = [&environment](const char* entry) {
            for (const std::string& e : environment) {
                const std::string name = e[0] == '-' ? e.substr(1) + "=" : e.substr(0, e.find('=') + 1);
                if (std::strncmp(entry, name.c_str(), name.size()) == 0)
                    return true;
            }
            return false;
        };
        // The session the tests are run from is not the viewer's: from a
        // Wayland desktop, its WAYLAND_DISPLAY and XDG_SESSION_TYPE would send
        // Qt to that compositor first.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0
                && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0
                && std::strncmp(*e, "XDG_SESSION_TYPE=", 17) != 0 && !replaced(*e))
                env.push_back(*e);
        for (const std::string& e : environment)
            if (e[0] != '-')
                env.push_back(e);
        if (display != nullptr)
            env.push_back(std::string("DISPLAY=") + display);
        // A desktop session has a private runtime directory.
        if (!replaced("XDG_RUNTIME_DIR=")) {
            const std::string runtime = outputDir + "/runtime";
            mkdir(runtime.c_str(), 0700);
            env.push_back("XDG_RUNTIME_DIR=" + runtime);
        }

        std::vector<std::string> command {binaryUnderTest()};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv = execList(command);
        std::vector<char*> envp = execList(env);

        pid = fork();
        if (pid == 0) {
            endWithTheTest();
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int devnull = open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || devnull < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            dup2(devnull, 0);
            dup2(o, 1);
            dup2(e, 2);
            const rlimit limit {addressSpace, addressSpace};
            if (addressSpace != 0 && setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(125);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Viewer()
    {
        if (pid > 0 && status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // The exit status once the process has ended, or nothing when it has not
    // ended in time (it is then killed).
    bool waitForExit(Clock::duration wait = patience)
    {
        const auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            if (ended())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool running() { return !ended(); }

    // Whether the process has ended; the first time it is seen to, its exit
    // status (or 128 + the signal that ended it) is kept in `status`.
    bool ended()
    {
        int raw;
        if (status == -1 && waitpid(pid, &raw, WNOHANG) == pid)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status != -1;
    }
    std::string stdoutText() const { return readFile(out); }
    std::string stderrText() const { return readFile(err); }
};

inline std::string windowTitle(Display* display, Window window)
{
    char* name = nullptr;
    std::string title;
    if (XFetchName(display, window, &name) && name != nullptr)
        title = name;
    if (name != nullptr)
        XFree(name);
    return title;
}

// The first mapped window that `matches`, or 0 when there is none: a child
// of the root, or deeper once a window manager has put it in a frame.
template <class Matches> Window findMappedWindow(Display* display, Matches matches, Window under = 0)
{
    Window rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, under != 0 ? under : DefaultRootWindow(display), &rootReturn, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && found == 0; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable)
                found = matches(children[i]) ? children[i] : findMappedWindow(display, matches, children[i]);
        }
        if (children != nullptr)
            XFree(children);
    }
    return found;
}

// The first value of `window`'s 32-bit property `name` of `type`, or 0 when
// it has none.
inline long firstValue(Display* display, Window window, const char* name, Atom type)
{
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long value = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actual, &format,
                           &count, &after, &data)
            == Success
        && data != nullptr && format == 32 && count == 1)
        value = *reinterpret_cast<const long*>(data);
    if (data != nullptr)
        XFree(data);
    return value;
}

// Whether `window` belongs to process `pid`: its _NET_WM_PID says so, or that
// of its client leader (WM_CLIENT_LEADER) does. A window manager's frame, or
// the frame another client draws for it (mutter's mutter-x11-frames), has
// the same title as the window and another process.
inline bool ofProcess(Display* display, Window window, pid_t pid)
{
    if (firstValue(display, window, "_NET_WM_PID", XA_CARDINAL) == pid)
        return true;
    const Window leader = Window(firstValue(display, window, "WM_CLIENT_LEADER", XA_WINDOW));
    return leader != 0 && leader != window && firstValue(display, leader, "_NET_WM_PID", XA_CARDINAL) == pid;
}

// Process `pid`'s mapped window titled "test", or 0 when there is none.
inline Window findViewerWindow(Display* display, pid_t pid)
{
    return findMappedWindow(
        display, [display, pid](Window w) { return windowTitle(display, w) == "test" && ofProcess(display, w, pid); });
}

// The viewer's window, waited for while the viewer runs.
inline Window waitForViewerWindow(Display* display, Viewer& viewer, Clock::duration wait = patience)
{
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline && viewer.running()) {
        if (Window w = findViewerWindow(display, viewer.pid))
            return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

inline cv::Size windowSize(Display* display, Window window)
{
    XWindowAttributes a;
    XGetWindowAttributes(display, window, &a);
    return cv::Size(a.width, a.height);
}

// What the window shows, as BGR bytes.
inline cv::Mat grab(Display* display, Window window)
{
    const cv::Size size = windowSize(display, window);
    XImage* image = XGetImage(display, window, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
    cv::Mat shown(size, CV_8UC3);
    if (image == nullptr)
        return cv::Mat();
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            shown.at<cv::Vec3b>(y, x)
                = cv::Vec3b(std::uint8_t(p & image->blue_mask), std::uint8_t((p & image->green_mask) >> 8),
                            std::uint8_t((p & image->red_mask) >> 16));
        }
    XDestroyImage(image);
    return shown;
}

// The window's pixels once the toolkit has painted them as expected, or its
// last grab when it has not by the deadline.
inline cv::Mat waitForPicture(Display* display, Window window, const cv::Mat& expected)
{
    cv::Mat shown;
    const auto deadline = Clock::now() + patience;
    do {
        shown = grab(display, window);
        if (shown.size() == expected.size() && cv::norm(shown, expected, cv::NORM_INF) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return shown;
}

// What the viewer should show for a file: the decoder's colour image after
// the falloff, held to the result pinned for that input, which was worked
// out apart from this build (pinned_pictures.hpp): the test fails when it
// differs.
inline cv::Mat expectedPicture(const std::string& path)
{
    const cv::Mat input = cv::imread(path, cv::IMREAD_COLOR);
    cv::Mat image = input.clone();
    applyRadialFalloff(image);
    if (const std::string wrong = differenceFromPin(input, image); !wrong.empty())
        ADD_FAILURE() << path << ": " << wrong;
    return image;
}

// Whether the pointer is over `window`'s client area.
inline bool pointerIsIn(Display* display, Window window)
{
    Window root, child;
    int rootX, rootY, x, y;
    unsigned int buttons;
    const cv::Size size = windowSize(display, window);
    return XQueryPointer(display, window, &root, &child, &rootX, &rootY, &x, &y, &buttons) != 0 && x >= 0 && y >= 0
        && x < size.width && y < size.height;
}

inline void pressKey(Display* display, Window window, KeySym key)
{
    const cv::Size size = windowSize(display, window);
    int x, y;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), size.width / 2, size.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    // A person types once the window has the focus: the window manager gives
    // it to the new window; with none, the focus follows the pointer (Qt sets
    // none there: the wait for it used to run out its 2 s on every such row).
    // Taken here only when it does not come.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        Window focus;
        int revert;
        XGetInputFocus(display, &focus, &revert);
        if (focus == window || (focus == PointerRoot && pointerIsIn(display, window)) || Clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    const KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
}

// The request a window manager sends when the user clicks the close button.
inline void requestClose(Display* display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Counts the windows created on the server since the last call.
inline int windowsCreated(Display* display)
{
    XSync(display, False);
    int created = 0;
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        created += event.type == CreateNotify;
    }
    return created;
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(server.display, nullptr) << "Xvfb did not start";
        XSelectInput(server.display, server.root(), SubstructureNotifyMask);
        windowsCreated(server.display);
    }

    VirtualServer server;
    ScratchDir work;   // the viewer's current directory, holding its input
    ScratchDir output; // its stdout and stderr, kept apart so work/ shows any stray file
};

// What a run may leave on stderr: nothing. (The program mutes the decoders,
// whose messages about a damaged file used to be allowed here.)
enum class Stderr { Empty };

// Nothing on stdout or stderr.
inline void expectSilence(const Viewer& viewer, Stderr /*rule*/)
{
    EXPECT_EQ(viewer.stdoutText(), "");
    EXPECT_EQ(viewer.stderrText(), "");
}

// Runs the viewer until its window shows `expectedFile` filtered, then ends
// it with `end`; checks the exit status 0, the silence and that neither the
// input nor the directory changed.
inline void showAndEnd(VirtualServer& server, const ScratchDir& work, const ScratchDir& output,
                       const std::vector<std::string>& args, const std::string& expectedFile,
                       void (*end)(Display*, Window), Stderr stderrRule = Stderr::Empty)
{
    const std::string before = readFile(expectedFile);
    const std::set<std::string> filesBefore = listDirectory(work.path);
    const cv::Mat expected = expectedPicture(expectedFile);
    Viewer viewer(work.path, args, server.name.c_str(), output.path);

    const Window window = waitForViewerWindow(server.display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    // The toolkit maps the window first and sizes it to the image after, so
    // the size is read once the picture has settled.
    const cv::Mat shown = waitForPicture(server.display, window, expected);
    ASSERT_EQ(windowSize(server.display, window), expected.size());
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(cv::norm(shown, expected, cv::NORM_INF), 0) << "the window does not show the filtered image";

    end(server.display, window);
    ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was done with";
    EXPECT_EQ(viewer.status, 0);
    EXPECT_EQ(viewer.stdoutText(), "");
    expectSilence(viewer, stderrRule);
    EXPECT_EQ(readFile(expectedFile), before) << "the input file changed";
    EXPECT_EQ(listDirectory(work.path), filesBefore) << "a file was written";
}

// Runs the viewer with `args` (and `display`, or none) and checks that it
// refuses: status 255, the silence, no window created, and neither `file`
// (when named) nor the directory changed.
inline void expectRefused(VirtualServer& server, const ScratchDir& work, const ScratchDir& output,
                          const std::vector<std::string>& args, const char* display, const std::string& file,
                          Stderr stderrRule)
{
    const std::string before = readFile(file);
    const std::set<std::string> filesBefore = listDirectory(work.path);
    Viewer viewer(work.path, args, display, output.path);
    ASSERT_TRUE(viewer.waitForExit()) << "still running";
    EXPECT_EQ(viewer.status, 255);
    expectSilence(viewer, stderrRule);
    EXPECT_EQ(windowsCreated(server.display), 0);
    EXPECT_EQ(listDirectory(work.path), filesBefore) << "a file was written";
    EXPECT_EQ(readFile(file), before) << "the file changed";
}

inline void keyA(Display* d, Window w)
{
    pressKey(d, w, XK_a);
}
inline void keyEscape(Display* d, Window w)
{
    pressKey(d, w, XK_Escape);
}

} // namespace desktop

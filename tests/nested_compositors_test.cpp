// SPDX-License-Identifier: MIT
// The viewer on Wayland compositors other than weston, each nested in the
// test's private Xvfb as a window of it, the viewer their client with Qt's
// Wayland platform: what it shows is found pixel for pixel in a grab of the
// compositor's X window, and input reaches it through that window, by XTEST.
#include "end_to_end.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace desktop;

// A compositor nested in the test's X server, with a session bus, a home
// and a runtime directory of its own. It and its bus are ended, by their
// process ids, when the test ends.
struct NestedCompositor {
    ScratchDir home; // HOME and XDG_CONFIG_HOME
    ScratchDir runtime;
    std::string socket {runtime / "wayland-falloff"};
    pid_t bus = -1;
    pid_t pid = -1;
    Window output = 0; // its X window, once it is `size`

    NestedCompositor() = default;
    ~NestedCompositor()
    {
        endHelper(pid);
        endHelper(bus);
    }
    NestedCompositor(const NestedCompositor&) = delete;
    NestedCompositor& operator=(const NestedCompositor&) = delete;

    std::vector<std::string> environment(const VirtualServer& server) const
    {
        return {"DISPLAY=" + server.name,          "HOME=" + home.path, "XDG_CONFIG_HOME=" + home.path,
                "XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=",  "NO_AT_BRIDGE=1"};
    }

    // Starts `argv` with `env` and the bus; ready once its socket is there
    // and an X window of `size` is mapped (neither has a WM_NAME).
    void start(const VirtualServer& server, const std::vector<std::string>& argv, std::vector<std::string> env,
               cv::Size size)
    {
        bus = startSessionBus(env);
        if (bus < 0)
            return;
        pid = startHelper(argv, env);
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline && output == 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            struct stat st;
            if (stat(socket.c_str(), &st) == 0)
                output
                    = findMappedWindow(server.display, [&](Window w) { return windowSize(server.display, w) == size; });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// mutter as a Wayland compositor nested in the X server (its headless
// backend has no window list and no grab short of a PipeWire screen cast),
// with monitors of different sizes side by side: its dummy monitors, each
// offered every size asked for, and a monitors.xml of the test's own that
// gives each its own size, as mutter's display settings write it.
void startMutter(NestedCompositor& mutter, const VirtualServer& server, const std::vector<cv::Size>& monitors)
{
    std::string modes, layout;
    cv::Size all(0, 0);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::string w = std::to_string(monitors[i].width), h = std::to_string(monitors[i].height);
        modes += (i > 0 ? ":" : "") + w + "x" + h;
        layout += "<logicalmonitor><x>" + std::to_string(all.width) + "</x><y>0</y><scale>1</scale>"
            + (i == 0 ? "<primary>yes</primary>" : "") + "<monitor><monitorspec><connector>LVDS" + std::to_string(i + 1)
            + "</connector><vendor>MetaProducts Inc.</vendor><product>MetaMonitor</product><serial>0xC0FFEE-"
            + std::to_string(i + 1) + "</serial></monitorspec><mode><width>" + w + "</width><height>" + h
            + "</height><rate>60.000</rate></mode></monitor></logicalmonitor>";
        all = cv::Size(all.width + monitors[i].width, std::max(all.height, monitors[i].height));
    }
    writeFile(mutter.home / "monitors.xml",
              "<monitors version=\"2\"><configuration>" + layout + "</configuration></monitors>");
    std::vector<std::string> env = mutter.environment(server);
    env.push_back("MUTTER_DEBUG_NUM_DUMMY_MONITORS=" + std::to_string(monitors.size()));
    env.push_back("MUTTER_DEBUG_DUMMY_MODE_SPECS=" + modes);
    mutter.start(server,
                 {"mutter", "--nested", "--wayland", "--no-x11", "--sm-disable", "--wayland-display=wayland-falloff"},
                 env, all);
}

// KWin as a Wayland compositor on its X11 backend, one output of `size`
// device pixels at `scale`. Run from a copy of its binary: Debian's carries
// a file capability (cap_sys_resource), which the kernel refuses to exec
// where that capability is out of the process's bounding set (a container);
// a copy has none. KWin's own platform plugin loads only into a program
// named kwin_wayland, so the copy keeps the name.
void startKWin(NestedCompositor& kwin, const VirtualServer& server, cv::Size size, int scale)
{
    // KWin 6 takes the output's scale from its own settings file, KWin 5
    // from --scale (and ignores the file).
    const std::string mode = "{\"width\": " + std::to_string(size.width)
        + ", \"height\": " + std::to_string(size.height) + ", \"refreshRate\": 60000}";
    writeFile(kwin.home / "kwinoutputconfig.json",
              "[{\"name\": \"outputs\", \"data\": [{\"connectorName\": \"X11-0\", \"mode\": " + mode
                  + ", \"scale\": " + std::to_string(scale)
                  + "}]}, {\"name\": \"setups\", \"data\": [{\"lidClosed\": false, \"outputs\": [{\"enabled\": "
                    "true, \"outputIndex\": 0, \"position\": {\"x\": 0, \"y\": 0}, \"priority\": 0}]}]}]");
    const std::string binary = kwin.home / "kwin_wayland";
    if (run({"sh", "-c", "exec cp \"$(command -v kwin_wayland)\" \"$0\"", binary}).status != 0)
        return;
    kwin.start(server,
               {binary, "--x11-display", server.name, "--width", std::to_string(size.width / scale), "--height",
                std::to_string(size.height / scale), "--scale", std::to_string(scale), "--no-lockscreen",
                "--no-global-shortcuts", "--socket", "wayland-falloff"},
               kwin.environment(server), size);
}

struct NestedImage {
    cv::Size size;
    cv::Size shown; // in device pixels, worked out by hand below
};

struct NestedCase {
    const char* name;
    bool kwin;                     // else mutter
    std::vector<cv::Size> outputs; // side by side, in device pixels
    int scale;                     // every output's
    int pointerOn;                 // the output the pointer is on, where mutter puts a new window
    std::vector<NestedImage> images;
};
std::ostream& operator<<(std::ostream& os, const NestedCase& c)
{
    return os << c.name;
}

class OnANestedCompositor : public testing::TestWithParam<NestedCase> { };

// The window ends on the output the pointer is on, wholly, showing the
// picture fitted to that output one device pixel to each of its pixels, from
// the one decode: the file is opened once. At scale 2 a side of odd length
// is followed by a black column or row (the buffer's sides are even).
TEST_P(OnANestedCompositor, TheWindowIsWhollyOnThePointersOutputFittedToIt)
{
    const NestedCase& c = GetParam();
    VirtualServer server("3300x1100x24");
    ASSERT_NE(server.display, nullptr);
    NestedCompositor compositor;
    if (c.kwin)
        startKWin(compositor, server, c.outputs[0], c.scale);
    else
        startMutter(compositor, server, c.outputs);
    ASSERT_NE(compositor.output, 0u) << "the compositor did not show its outputs side by side";
    // The pointer leaves the compositor's window and enters it again at the
    // bottom of the output.
    int left = 0;
    for (int i = 0; i < c.pointerOn; ++i)
        left += c.outputs[std::size_t(i)].width;
    const cv::Rect output(cv::Point(left, 0), c.outputs[std::size_t(c.pointerOn)]);
    XTestFakeMotionEvent(server.display, -1, 3290, 1090, CurrentTime);
    XTestFakeMotionEvent(server.display, -1, output.x + output.width / 2, output.height - 2, CurrentTime);
    XSetInputFocus(server.display, compositor.output, RevertToParent, CurrentTime);
    XSync(server.display, False);

    ScratchDir work, out;
    for (const NestedImage& image : c.images) {
        SCOPED_TRACE(std::to_string(image.size.width) + "x" + std::to_string(image.size.height));
        const std::string file = writeSizedPicture(work, image.size);
        const cv::Mat expected = expectedFittedPicture(file, image.shown);
        const std::string before = readFile(file);
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        // Reads watched too: the kernel folds an event into the last one
        // queued when they are the same, as two opens in a row are.
        ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);
        Viewer viewer(work.path, {file}, nullptr, out.path,
                      {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + compositor.socket});

        std::optional<cv::Point> at;
        cv::Mat grabbed;
        const auto deadline = Clock::now() + patience;
        while (!at && Clock::now() < deadline && viewer.running()) {
            grabbed = grab(server.display, compositor.output);
            at = findPicture(grabbed, expected);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(at) << "the picture at " << image.shown << " is nowhere on the outputs; status " << viewer.status
                        << ", stderr: " << viewer.stderrText();
        const cv::Rect shown(*at, image.shown);
        EXPECT_EQ(shown & output, shown) << "not wholly on the pointer's output " << output;
        const cv::Rect column(at->x + image.shown.width, at->y, image.shown.width % c.scale, image.shown.height);
        const cv::Rect row(at->x, at->y + image.shown.height, image.shown.width, image.shown.height % c.scale);
        for (const cv::Rect& pad : {column, row})
            if (!pad.empty()) {
                ASSERT_EQ(pad & cv::Rect(cv::Point(), grabbed.size()), pad);
                EXPECT_EQ(cv::norm(grabbed(pad), cv::NORM_INF), 0) << "not black: " << pad;
            }

        const KeyCode code = XKeysymToKeycode(server.display, XK_a);
        const auto keyDeadline = Clock::now() + patience;
        do {
            XTestFakeKeyEvent(server.display, code, True, CurrentTime);
            XTestFakeKeyEvent(server.display, code, False, CurrentTime);
            XFlush(server.display);
        } while (!viewer.waitForExit(std::chrono::milliseconds(250)) && Clock::now() < keyDeadline);
        ASSERT_TRUE(viewer.waitForExit()) << "still running after a key";
        EXPECT_EQ(viewer.status, 0);
        expectSilence(viewer);
        // Once per decode: none after the first.
        int opens = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
            for (char* e = events; e < events + n;
                 e += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
                opens += (reinterpret_cast<inotify_event*>(e)->mask & IN_OPEN) != 0;
        close(watch);
        EXPECT_EQ(opens, 1) << "the file was opened " << opens << " times";
        EXPECT_EQ(readFile(file), before) << "the input file changed";
    }
}

// Fitted to the output less the frame allowance (8 pixels a side, 40 above
// and below, times the scale): 1904x1000 of a 1920x1080 output at scale 1,
// 1264x944 of a 1280x1024 one, 1888x920 of a 1920x1080 one at scale 2:
//   6000x4000 on 1920x1080: the height limits, 6000 * 1000 / 4000 = 1500;
//   6000x4000 on 1280x1024: the width limits, 4000 * 1264 / 6000 = 842.67,
//     rounded to 843;
//   6000x4000 on 1920x1080 at scale 2: the height limits, 6000 * 920 / 4000
//     = 1380;
//   1280x720 on 1920x1080: it fits, 1:1;
//   1280x720 on 1280x1024: the width limits, 720 * 1264 / 1280 = 711;
//   201x151 at scale 2: it fits, 1:1 in a 101x76 window.
const std::vector<cv::Size> twoMonitorSizes {{1920, 1080}, {1280, 1024}};
INSTANTIATE_TEST_SUITE_P(Nested, OnANestedCompositor,
                         testing::Values(NestedCase {"mutter_two_monitor_sizes_pointer_on_larger",
                                                     false,
                                                     twoMonitorSizes,
                                                     1,
                                                     0,
                                                     {{{6000, 4000}, {1500, 1000}}, {{1280, 720}, {1280, 720}}}},
                                         NestedCase {"mutter_two_monitor_sizes_pointer_on_smaller",
                                                     false,
                                                     twoMonitorSizes,
                                                     1,
                                                     1,
                                                     {{{6000, 4000}, {1264, 843}}, {{1280, 720}, {1264, 711}}}},
                                         NestedCase {"kwin_at_scale_2",
                                                     true,
                                                     {{1920, 1080}},
                                                     2,
                                                     0,
                                                     {{{6000, 4000}, {1380, 920}}, {{201, 151}, {201, 151}}}}),
                         [](const testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.name); });

} // namespace

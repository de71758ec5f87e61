// SPDX-License-Identifier: MIT
// The viewer on a native Wayland desktop with no X server at all: sway, the
// tiling compositor, on its headless backend with the pixman renderer, run
// as an unprivileged user (it refuses root), with XWayland off but in the
// rows that give the viewer XWayland's DISPLAY alone. Elsewhere the viewer
// finds sway as a sway session's programs do (XDG_SESSION_TYPE=wayland, the
// socket in WAYLAND_DISPLAY); where its window is comes from sway's own tree
// (swaymsg -t get_tree), what it shows from a grab of the output (grim); a
// key is typed through a virtual keyboard (wtype), a close is sway's kill.
#include "area_fold.hpp"
#include "desktop.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <pwd.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace desktop;

// The user sway runs as when the tests run as root: nobody.
const uid_t unprivileged = 65534;

// `argv` run to its end with `extraEnv`; what it wrote to stdout, and its
// status (-1 when it did not end normally).
struct Ran {
    std::string out;
    int status = -1;
};
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    Ran ran;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return ran;
    const pid_t pid = startHelper(argv, extraEnv, nullptr, fds[1]);
    close(fds[1]);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        ran.out.append(buffer, std::size_t(std::max<ssize_t>(n, 0)));
    close(fds[0]);
    int raw = 0;
    if (pid > 0 && waitpid(pid, &raw, 0) == pid && WIFEXITED(raw))
        ran.status = WEXITSTATUS(raw);
    return ran;
}

// Just enough JSON for sway's replies: objects, arrays, strings (escapes
// kept as written, which the names looked at here do not have), numbers,
// true, false, null.
struct Json {
    std::map<std::string, Json> object;
    std::vector<Json> array;
    std::string text; // a string's, or a number's or literal's as written

    const Json& operator[](const std::string& key) const
    {
        static const Json none;
        const auto found = object.find(key);
        return found == object.end() ? none : found->second;
    }
    int number() const { return text.empty() ? 0 : std::stoi(text); }
    cv::Rect rect() const
    {
        return cv::Rect((*this)["x"].number(), (*this)["y"].number(), (*this)["width"].number(),
                        (*this)["height"].number());
    }

    static Json parse(const std::string& s)
    {
        std::size_t at = 0;
        return value(s, at);
    }

private:
    static void space(const std::string& s, std::size_t& at)
    {
        while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at])))
            ++at;
    }
    static std::string string(const std::string& s, std::size_t& at)
    {
        std::string text;
        for (++at; at < s.size() && s[at] != '"'; ++at) {
            if (s[at] == '\\' && at + 1 < s.size())
                text += s[at++];
            text += s[at];
        }
        ++at;
        return text;
    }
    static Json value(const std::string& s, std::size_t& at)
    {
        Json v;
        space(s, at);
        if (at >= s.size())
            return v;
        if (s[at] == '{' || s[at] == '[') {
            const bool isObject = s[at] == '{';
            const char end = isObject ? '}' : ']';
            for (++at;;) {
                space(s, at);
                if (at >= s.size() || s[at] == end)
                    break;
                if (isObject) {
                    const std::string key = string(s, at);
                    space(s, at);
                    ++at; // ':'
                    v.object[key] = value(s, at);
                } else {
                    v.array.push_back(value(s, at));
                }
                space(s, at);
                if (at < s.size() && s[at] == ',')
                    ++at;
            }
            ++at;
        } else if (s[at] == '"') {
            v.text = string(s, at);
        } else {
            while (at < s.size() && s[at] != ',' && s[at] != '}' && s[at] != ']'
                   && !std::isspace(static_cast<unsigned char>(s[at])))
                v.text += s[at++];
        }
        return v;
    }
};

// The viewer's window in sway's tree, and the output it is on.
struct Placed {
    bool found = false;
    cv::Rect client; // the picture's surface, in the layout's coordinates
    cv::Rect outer;  // with sway's border and title bar
    std::string output;
};

// Looks for the view of process `pid` under `node`, on `output` and
// `workspace`.
void findView(const Json& node, int pid, const Json* output, const Json* workspace, Placed& placed)
{
    if (node["type"].text == "output")
        output = &node;
    if (node["type"].text == "workspace")
        workspace = &node;
    const bool view = !node["app_id"].text.empty() || node["shell"].text == "xwayland";
    if (node["pid"].number() == pid && view && output != nullptr && workspace != nullptr) {
        // sway's "rect" is the container less its title bar, in the layout's
        // coordinates; "deco_rect", the title bar, is the workspace's.
        const cv::Rect rect = node["rect"].rect();
        const cv::Rect window = node["window_rect"].rect();
        const cv::Rect deco = node["deco_rect"].rect() + (*workspace)["rect"].rect().tl();
        placed.found = true;
        placed.client = window + rect.tl();
        placed.outer = deco.empty() ? rect : (rect | deco);
        placed.output = (*output)["name"].text;
        return;
    }
    for (const char* children : {"nodes", "floating_nodes"})
        for (const Json& child : node[children].array)
            findView(child, pid, output, workspace, placed);
}

// sway on its headless backend, with a configuration of the test's own
// (XWayland only when asked, the first output's mode and scale, sway's bar
// along the top when asked),
// its runtime directory private to it. Ended, by its process id, when the
// test ends; its bar, a client of its own, ends with it.
struct Sway {
    ScratchDir runtime;
    pid_t pid = -1;
    std::string socket; // the Wayland socket's full path
    std::string ipc;    // sway's own socket, for swaymsg
    std::string x;      // XWayland's display, when asked for
    bool ready = false;

    Sway(cv::Size firstOutput, bool bar, int scale = 1, bool xwayland = false) : ipc(runtime / "ipc")
    {
        const std::string config = runtime / "config";
        writeFile(config,
                  std::string(xwayland ? "xwayland enable" : "xwayland disable") + "\noutput HEADLESS-1 mode "
                      + std::to_string(firstOutput.width) + "x" + std::to_string(firstOutput.height)
                      + " position 0 0 scale " + std::to_string(scale) + "\n"
                      + (bar ? "bar {\n    position top\n}\n" : ""));
        std::vector<std::string> argv {"sway", "--config", config};
        if (geteuid() == 0) {
            // Its runtime directory is its user's own, 0700 as mkdtemp made it.
            if (chown(runtime.path.c_str(), unprivileged, unprivileged) != 0)
                return;
            const std::string id = std::to_string(unprivileged);
            argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        pid = startHelper(argv,
                          {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                           "XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=", "DISPLAY=", "SWAYSOCK=" + ipc,
                           "XDG_SESSION_TYPE="});
        // Ready once both its sockets are there and it answers on its own.
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline && !ready && waitpid(pid, nullptr, WNOHANG) == 0) {
            for (const std::string& name : listDirectory(runtime.path)) {
                if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos)
                    socket = runtime / name;
            }
            ready = !socket.empty() && message({"-t", "get_outputs"}).status == 0;
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ready && xwayland)
            ready = startXWayland(deadline);
    }

    // XWayland, started by sway for its first client: one of sway's user that
    // lets the test's user in too and writes down the display's name.
    bool startXWayland(Clock::time_point deadline)
    {
        const passwd* user = getpwuid(geteuid());
        if (user == nullptr)
            return false;
        const std::string named = runtime / "display";
        if (!command("exec xhost +si:localuser:" + std::string(user->pw_name) + " && echo $DISPLAY > " + named
                     + ".new && mv " + named + ".new " + named))
            return false;
        while (Clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0) {
            const std::string text = readFile(named);
            if (!text.empty() && text.back() == '\n') {
                x = text.substr(0, text.size() - 1);
                return x.size() > 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~Sway() { endHelper(pid); }
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    // The clients' environment: a sway session's.
    std::vector<std::string> session() const { return {"WAYLAND_DISPLAY=" + socket, "XDG_SESSION_TYPE=wayland"}; }

    Ran message(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "swaymsg");
        return run(args, {"SWAYSOCK=" + ipc});
    }
    bool command(const std::string& text) const { return message({text}).status == 0; }

    // The outputs by name, and which has the focus.
    std::map<std::string, cv::Rect> outputs(std::string* focused = nullptr) const
    {
        std::map<std::string, cv::Rect> all;
        for (const Json& o : Json::parse(message({"-t", "get_outputs"}).out).array) {
            all[o["name"].text] = o["rect"].rect();
            if (focused != nullptr && o["focused"].text == "true")
                *focused = o["name"].text;
        }
        return all;
    }

    // The focused workspace's area: its output's less the bar's.
    cv::Rect workspace() const
    {
        for (const Json& w : Json::parse(message({"-t", "get_workspaces"}).out).array)
            if (w["focused"].text == "true")
                return w["rect"].rect();
        return cv::Rect();
    }

    Placed placed(pid_t viewer) const
    {
        Placed placed;
        findView(Json::parse(message({"-t", "get_tree"}).out), int(viewer), nullptr, nullptr, placed);
        return placed;
    }

    // What `area` of the layout shows, as BGR bytes, in the device pixels
    // of the outputs' greatest scale (grim's own choice); empty when it
    // cannot be had.
    cv::Mat grab(const cv::Rect& area) const
    {
        const std::string geometry = std::to_string(area.x) + "," + std::to_string(area.y) + " "
            + std::to_string(area.width) + "x" + std::to_string(area.height);
        const Ran grim = run({"grim", "-t", "ppm", "-g", geometry, "-"}, session());
        if (grim.status != 0)
            return cv::Mat();
        return cv::imdecode(std::vector<unsigned char>(grim.out.begin(), grim.out.end()), cv::IMREAD_COLOR);
    }
};

// A key typed on a virtual keyboard, which sway gives the focused window.
// The keyboard is new to the seat each time: the toolkit binds it once sway
// announces it, and a key sent at once is lost (10 of 10 by hand, none with
// the pause), so it types after a pause, and again, as a person would, when
// nothing happened.
void typeA(const Sway& sway, Viewer& viewer)
{
    for (int attempt = 0; attempt < 3 && viewer.running(); ++attempt) {
        run({"wtype", "-s", "300", "a"}, sway.session());
        viewer.waitForExit(std::chrono::seconds(3));
    }
}

// sway's kill: the close its title bar's button and its key binding send.
void killWindow(const Sway& sway, Viewer& viewer)
{
    sway.command("[pid=" + std::to_string(viewer.pid) + "] kill");
}

struct Image {
    cv::Size size;
    cv::Size shown; // in device pixels, worked out by hand below
    void (*end)(const Sway&, Viewer&);
    cv::Size window {}; // its client area in the layout's pixels, where not `shown`
};

// How the viewer shows a large image here: fitted to the output less the
// frame allowance (8 pixels a side, 40 above and, since sway centres the
// picture alone and puts its title bar above it, 40 below), so 1904x1000 of
// a 1920x1080 output and 1264x944 of a 1280x1024 one:
//   6000x4000 on 1920x1080: the height limits, 6000 * 1000 / 4000 = 1500;
//   6000x4000 on 1280x1024: the width limits, 4000 * 1264 / 6000 = 842.67,
//     rounded to 843;
//   1280x720 on 1280x1024: the width limits, 720 * 1264 / 1280 = 711;
//   1000x5000 on 1920x1080: the height limits, 1000 * 1000 / 5000 = 200.
struct SwayCase {
    const char* name;
    std::vector<cv::Size> outputs; // side by side, the first at the origin
    int focused;                   // the output with the focus, where the window is to go
    std::vector<Image> images;
    bool bar = false;      // sway's bar along the top of each output
    int scale = 1;         // the first output's
    bool xwayland = false; // the viewer on XWayland, given only DISPLAY
};
std::ostream& operator<<(std::ostream& os, const SwayCase& c)
{
    return os << c.name;
}

class OnSway : public testing::TestWithParam<SwayCase> { };

TEST_P(OnSway, TheWholeWindowIsOnTheFocusedOutputShowingTheWholeImage)
{
    const SwayCase& c = GetParam();
    Sway sway(c.outputs[0], c.bar, c.scale, c.xwayland);
    ASSERT_TRUE(sway.ready) << "sway did not start";
    int x = c.outputs[0].width;
    for (std::size_t i = 1; i < c.outputs.size(); ++i) {
        const std::string name = "HEADLESS-" + std::to_string(i + 1);
        ASSERT_TRUE(sway.command("create_output"));
        ASSERT_TRUE(sway.command("output " + name + " mode " + std::to_string(c.outputs[i].width) + "x"
                                 + std::to_string(c.outputs[i].height) + " position " + std::to_string(x) + " 0"));
        x += c.outputs[i].width;
    }
    const std::string focus = "HEADLESS-" + std::to_string(c.focused + 1);
    ASSERT_TRUE(sway.command("focus output " + focus));
    std::string focused;
    const std::map<std::string, cv::Rect> outputs = sway.outputs(&focused);
    ASSERT_EQ(outputs.size(), c.outputs.size());
    ASSERT_EQ(focused, focus);
    const cv::Rect output = outputs.at(focus);
    // In the layout's pixels: the output's device pixels over its scale.
    ASSERT_EQ(output.size() * (c.focused == 0 ? c.scale : 1), c.outputs[std::size_t(c.focused)]);
    // Where sway puts windows: the output, less its bar once that is up.
    cv::Rect workspace = sway.workspace();
    const auto barUp = Clock::now() + patience;
    while (c.bar && workspace.height == output.height && Clock::now() < barUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        workspace = sway.workspace();
    }
    ASSERT_EQ(workspace & output, workspace);
    ASSERT_EQ(workspace.height < output.height, c.bar) << "the bar's area: " << workspace << " of " << output;

    ScratchDir work, out;
    for (const Image& image : c.images) {
        SCOPED_TRACE(std::to_string(image.size.width) + "x" + std::to_string(image.size.height));
        const std::string file = work / ("picture-" + std::to_string(image.size.width) + ".png");
        ASSERT_TRUE(cv::imwrite(file, testPicture(image.size.width, image.size.height, image.size.width % 7),
                                {cv::IMWRITE_PNG_COMPRESSION, 1}));
        const cv::Mat filtered = expectedPicture(file);
        const cv::Mat expected = image.shown == image.size ? filtered : areaFold(filtered, image.shown);
        const std::string before = readFile(file);
        const cv::Size window = image.window.empty() ? image.shown : image.window;
        // The client area's device pixels: the picture 1:1 at their top left,
        // black beyond it up to the next multiple of the scale.
        const auto showsThePicture = [&expected, &window, &c](const cv::Mat& grabbed) {
            if (grabbed.size() != window * c.scale)
                return false;
            cv::Mat rest = grabbed.clone();
            rest(cv::Rect(cv::Point(), expected.size())).setTo(cv::Scalar::all(0));
            return cv::norm(grabbed(cv::Rect(cv::Point(), expected.size())), expected, cv::NORM_INF) == 0
                && cv::norm(rest, cv::NORM_INF) == 0;
        };
        Viewer viewer(work.path, {file}, c.xwayland ? sway.x.c_str() : nullptr, out.path,
                      c.xwayland ? std::vector<std::string>() : sway.session());

        // Once the window shows the picture at its size, where it stays.
        Placed placed;
        cv::Mat shown;
        const auto deadline = Clock::now() + patience;
        do {
            placed = sway.placed(viewer.pid);
            if (placed.found && placed.client.size() == window) {
                shown = sway.grab(placed.client);
                if (showsThePicture(shown))
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < deadline && viewer.running());
        ASSERT_TRUE(placed.found) << "no window of the viewer in sway's tree; status " << viewer.status
                                  << ", stderr: " << viewer.stderrText();
        EXPECT_EQ(placed.output, focus);
        EXPECT_EQ(placed.outer & workspace, placed.outer)
            << "the window, " << placed.outer << " with its title bar, is not wholly on " << workspace
            << " of the output " << output;
        EXPECT_EQ(placed.client.size(), window) << "the client area is not the picture's size";
        ASSERT_EQ(shown.size(), window * c.scale);
        EXPECT_TRUE(showsThePicture(shown)) << "the window does not show the expected picture, one device pixel "
                                               "to each of its pixels";

        image.end(sway, viewer);
        ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was done with";
        EXPECT_EQ(viewer.status, 0);
        expectSilence(viewer, Stderr::Empty);
        EXPECT_EQ(readFile(file), before) << "the input file changed";
    }
}

std::vector<SwayCase> swayTable()
{
    const cv::Size fullHd(1920, 1080);
    const cv::Size sxga(1280, 1024);
    std::vector<SwayCase> rows;
    rows.push_back(
        {"one_output", {fullHd}, 0, {{{200, 150}, {200, 150}, typeA}, {{6000, 4000}, {1500, 1000}, killWindow}}});
    // Wayland tells a window nothing of the bar: the allowance below the
    // picture leaves sway the room to centre it below the bar. (A tall image
    // is as tall there as the photo, at a fifth of its decoding.)
    rows.push_back({"one_output_with_its_bar", {fullHd}, 0, {{{1000, 5000}, {200, 1000}, typeA}}, true});
    // The viewer learns which output its window is on only once it is
    // there: first fitted to the smaller, then, on the larger, anew.
    rows.push_back({"two_outputs_focus_on_the_smaller",
                    {fullHd, sxga},
                    1,
                    {{{6000, 4000}, {1264, 843}, typeA}, {{1280, 720}, {1264, 711}, killWindow}}});
    rows.push_back({"two_outputs_focus_on_the_larger",
                    {fullHd, sxga},
                    0,
                    {{{6000, 4000}, {1500, 1000}, killWindow}, {{1280, 720}, {1280, 720}, typeA}}});
    // At scale 2 the 1920x1080 output is 960x540 in the layout's pixels and
    // the allowance 16 a side and 80 above and below in device pixels: room
    // for 1888x920 of them. 1280x720 fits 1:1, a window of 640x360;
    // 6000x4000 is fitted, the height limiting: 6000 * 920 / 4000 = 1380, a
    // window of 690x460; 201x151 fits 1:1 in a window of 101x76, 202x152 of
    // the buffer's pixels, its last column and row black.
    rows.push_back({"one_output_at_scale_2",
                    {fullHd},
                    0,
                    {{{1280, 720}, {1280, 720}, typeA, {640, 360}},
                     {{6000, 4000}, {1380, 920}, killWindow, {690, 460}},
                     {{201, 151}, {201, 151}, typeA, {101, 76}}},
                    false,
                    2});
    // On XWayland, given DISPLAY alone, the window goes to the focused output
    // whatever XWayland's pointer. The room is X's monitor (XWayland's RandR
    // outputs), and sway tells no work area and no frame: the same allowance
    // as on Wayland, 40 both above and below, so the same sizes as above.
    rows.push_back({"xwayland_two_outputs_focus_on_the_smaller",
                    {fullHd, sxga},
                    1,
                    {{{6000, 4000}, {1264, 843}, killWindow}, {{1280, 720}, {1264, 711}, typeA}},
                    false,
                    1,
                    true});
    rows.push_back({"xwayland_two_outputs_focus_on_the_larger",
                    {fullHd, sxga},
                    0,
                    {{{6000, 4000}, {1500, 1000}, typeA}, {{1280, 720}, {1280, 720}, killWindow}},
                    false,
                    1,
                    true});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Sway, OnSway, testing::ValuesIn(swayTable()),
                         [](const testing::TestParamInfo<SwayCase>& info) { return std::string(info.param.name); });

} // namespace

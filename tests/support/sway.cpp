// SPDX-License-Identifier: MIT
#include "sway.hpp"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

namespace desktop {

namespace {

// The user sway runs as when the tests run as root: nobody.
const uid_t unprivileged = 65534;

// Just enough JSON for sway's replies: objects, arrays, strings (escapes
// kept as written, which the names looked at here do not have), numbers,
// true, false, null.
struct Json {
    // One type serves every kind of value: only the member that fits is filled, and the others
    // stay empty.
    std::map<std::string, Json> object;
    std::vector<Json> array;
    std::string text; // a string's, or a number's or literal's as written

    // A missing key gives a shared empty value, so lookups can be chained without checks:
    // node["rect"]["x"].number() is 0 when there is no "rect".
    const Json& operator[](const std::string& key) const
    {
        static const Json none;
        const auto found = object.find(key);
        return found == object.end() ? none : found->second;
    }
    // Text that is there must begin with a number, as std::stoi throws on "true" or "null"; "12.5"
    // gives 12.
    int number() const { return text.empty() ? 0 : std::stoi(text); }
    cv::Rect rect() const
    {
        return cv::Rect((*this)["x"].number(), (*this)["y"].number(), (*this)["width"].number(),
                        (*this)["height"].number());
    }

    // `at` is the one position all the parsing functions share by reference; each leaves it just
    // past what it has read.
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
            // The backslash and the character after it are both copied, so an escaped quote does
            // not end the string.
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
            // Runs until the closing bracket, or the end of the text when a reply is cut short.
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
            // Stops before the comma or bracket, which is left for the enclosing object or array
            // to handle.
            while (at < s.size() && s[at] != ',' && s[at] != '}' && s[at] != ']'
                   && !std::isspace(static_cast<unsigned char>(s[at])))
                v.text += s[at++];
        }
        return v;
    }
};

// Looks for the view of process `pid` under `node`, on `output` and
// `workspace`.
void findView(const Json& node, int pid, const Json* output, const Json* workspace, Placed& placed)
{
    // Passed down the recursion, so that a view is reached with the output and workspace that
    // contain it.
    if (node["type"].text == "output")
        output = &node;
    if (node["type"].text == "workspace")
        workspace = &node;
    const bool view = !node["app_id"].text.empty() || node["shell"].text == "xwayland";
    // Both must have been met on the way: the workspace's origin and the output's name are needed
    // below.
    if (node["pid"].number() == pid && view && output != nullptr && workspace != nullptr) {
        // sway's "rect" is the container less its title bar, in the layout's
        // coordinates; "deco_rect", the title bar, is the workspace's.
        const cv::Rect rect = node["rect"].rect();
        const cv::Rect window = node["window_rect"].rect();
        const cv::Rect deco = node["deco_rect"].rect() + (*workspace)["rect"].rect().tl();
        placed.found = true;
        // window_rect is relative to the container: (2, 0) within a container at (0, 50) is (2,
        // 50).
        placed.client = window + rect.tl();
        // Without a title bar the container is the whole. Otherwise a bar at (0, 30) of 640x20
        // over a container at (0, 50) of 640x400 gives (0, 30) and 640x420.
        placed.outer = deco.empty() ? rect : (rect | deco);
        placed.output = (*output)["name"].text;
        return;
    }
    // A match ends the search below that node only; should the process have several views, the
    // last one visited stays in `placed`.
    for (const char* children : {"nodes", "floating_nodes"})
        for (const Json& child : node[children].array)
            findView(child, pid, output, workspace, placed);
}

} // namespace

// Whether the start worked is told by `ready` alone. `ipc` is made from `runtime`, which therefore
// has to be declared before it in the class.
Sway::Sway(cv::Size firstOutput, bool bar, int scale, bool xwayland) : ipc(runtime / "ipc")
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
        // setpriv replaces itself with sway, so the process id kept below is sway's own.
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    // These entries come before the test's own environment and win over it. The headless backend
    // needs no screen, and pixman draws in software.
    pid = startHelper(argv,
                      {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                       "XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=", "DISPLAY=", "SWAYSOCK=" + ipc,
                       "XDG_SESSION_TYPE="});
    // Ready once both its sockets are there and it answers on its own.
    const auto deadline = Clock::now() + patience;
    // Also ends when sway has exited. That waitpid reaps it, after which endHelper finds no child
    // and returns at once.
    while (Clock::now() < deadline && !ready && waitpid(pid, nullptr, WNOHANG) == 0) {
        for (const std::string& name : listDirectory(runtime.path)) {
            // The display's lock file, such as wayland-1.lock beside wayland-1, is passed over.
            if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos)
                socket = runtime / name;
        }
        // A socket file can be there before sway serves it; an answered request shows that it
        // does.
        ready = !socket.empty() && message({"-t", "get_outputs"}).status == 0;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Given the same deadline, so that both stages together stay within one patience.
    if (ready && xwayland)
        ready = startXWayland(deadline);
}

bool Sway::startXWayland(Clock::time_point deadline)
{
    const passwd* user = getpwuid(geteuid());
    if (user == nullptr)
        return false;
    const std::string named = runtime / "display";
    // Run by sway because its children are given the DISPLAY of its XWayland. xhost admits the
    // tests' user, who may not be the one sway runs as. The name is written to another file and
    // then renamed, so the loop below cannot read half of it.
    if (!command("exec xhost +si:localuser:" + std::string(user->pw_name) + " && echo $DISPLAY > " + named
                 + ".new && mv " + named + ".new " + named))
        return false;
    while (Clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0) {
        const std::string text = readFile(named);
        if (!text.empty() && text.back() == '\n') {
            x = text.substr(0, text.size() - 1);
            // A bare newline, from an empty DISPLAY, leaves nothing and counts as failure; ":1"
            // passes.
            return x.size() > 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Sway::~Sway()
{
    // Done in the body, so sway has ended before the members, its runtime directory among them,
    // are destroyed.
    endHelper(pid);
}

Ran Sway::message(std::vector<std::string> args) const
{
    args.insert(args.begin(), "swaymsg");
    // Names this sway's own socket, so that swaymsg does not talk to a sway the tests may
    // themselves run under.
    return run(args, {"SWAYSOCK=" + ipc});
}

std::map<std::string, cv::Rect> Sway::outputs(std::string* focused) const
{
    std::map<std::string, cv::Rect> all;
    for (const Json& o : Json::parse(message({"-t", "get_outputs"}).out).array) {
        all[o["name"].text] = o["rect"].rect();
        // `focused` is left as it was when no output has the focus.
        if (focused != nullptr && o["focused"].text == "true")
            *focused = o["name"].text;
    }
    return all;
}

cv::Rect Sway::workspace() const
{
    for (const Json& w : Json::parse(message({"-t", "get_workspaces"}).out).array)
        if (w["focused"].text == "true")
            return w["rect"].rect();
    return cv::Rect();
}

Placed Sway::placed(pid_t viewer) const
{
    Placed placed;
    // Starts with no output or workspace; findView picks them up on its way down.
    findView(Json::parse(message({"-t", "get_tree"}).out), int(viewer), nullptr, nullptr, placed);
    return placed;
}

cv::Mat Sway::grab(const cv::Rect& area, int scale) const
{
    const std::string geometry = std::to_string(area.x) + "," + std::to_string(area.y) + " "
        + std::to_string(area.width) + "x" + std::to_string(area.height);
    std::vector<std::string> argv {"grim", "-t", "ppm", "-g", geometry, "-"};
    // Goes right after the program's name, before the other options: grim -s 2 -t ppm and so on.
    // With a scale of 0 grim chooses its own.
    if (scale > 0)
        argv.insert(argv.begin() + 1, {"-s", std::to_string(scale)});
    const Ran grim = run(argv, session());
    if (grim.status != 0)
        return cv::Mat();
    // The PPM image comes through stdout as raw bytes and is decoded to BGR, the order OpenCV's
    // pictures have.
    return cv::imdecode(std::vector<unsigned char>(grim.out.begin(), grim.out.end()), cv::IMREAD_COLOR);
}

void typeA(const Sway& sway, Viewer& viewer)
{
    // A key typed before the window has the focus is lost, so it is sent up to three times, each
    // after 300 ms and followed by a wait for the viewer to end.
    for (int attempt = 0; attempt < 3 && viewer.running(); ++attempt) {
        run({"wtype", "-s", "300", "a"}, sway.session());
        viewer.waitForExit(std::chrono::seconds(3));
    }
}

// sway's kill: the close its title bar's button and its key binding send.
void killWindow(const Sway& sway, Viewer& viewer)
{
    // The criterion limits the command to windows of the viewer's process, whichever window has
    // the focus.
    sway.command("[pid=" + std::to_string(viewer.pid) + "] kill");
}

} // namespace desktop

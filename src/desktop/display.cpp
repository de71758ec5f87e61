// SPDX-License-Identifier: MIT
#include "display.hpp"

#include "x11_desktop.hpp"

#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// A remote X server over a slow link still answers a connection in well
// under a second; one that has not in this time is not going to.
constexpr int answerTimeoutMs = 5000;

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Qt's own plugin directory, next to the Qt library the toolkit loaded: Qt
// keeps it in "<libdir>/qt5/plugins" as Debian installs it and in
// "<prefix>/plugins" as Qt's own installer does. Qt itself is not linked
// here, so its QLibraryInfo is out of reach.
std::string qtLibraryDirectory()
{
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const char* name = info->dlpi_name;
            if (name != nullptr && std::strstr(name, "/libQt5Core.so") != nullptr) {
                *static_cast<std::string*>(out) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found.empty() ? found : directoryOf(found);
}

// Where Qt looks for platform plugins, in its order.
std::vector<std::string> platformPluginDirectories()
{
    std::vector<std::string> dirs;
    if (const std::string direct = environment("QT_QPA_PLATFORM_PLUGIN_PATH"); !direct.empty())
        dirs.push_back(direct);
    if (const std::string paths = environment("QT_PLUGIN_PATH"); !paths.empty())
        for (const std::string& dir : split(paths, ':'))
            if (!dir.empty())
                dirs.push_back(dir + "/platforms");
    if (const std::string lib = qtLibraryDirectory(); !lib.empty()) {
        dirs.push_back(lib + "/qt5/plugins/platforms");
        dirs.push_back(lib + "/../plugins/platforms");
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0)
        dirs.push_back(directoryOf(std::string(self, std::size_t(n))) + "/platforms");
    return dirs;
}

// Qt's plugins are named after their platform, all but one.
bool pluginInstalled(const std::string& platform)
{
    const std::string file = platform == "wayland" ? "libqwayland-generic.so" : "libq" + platform + ".so";
    const std::vector<std::string> dirs = platformPluginDirectories();
    return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) { return isFile(dir + "/" + file); });
}

// Why no Wayland window can be opened, or "". libwayland's connect, which
// Qt calls, only reaches the socket; Qt's first round trip then waits
// forever on a compositor that accepted and never answers. So the socket is
// asked here the way that round trip asks it, on a connection of its own,
// within answerTimeoutMs: a wl_display.sync, answered by the done event of
// the callback it makes.
std::string whyNoWayland()
{
    if (!environment("WAYLAND_SOCKET").empty())
        return ""; // a connection handed over by the compositor, for Qt's use alone
    std::string name = environment("WAYLAND_DISPLAY");
    if (name.empty())
        name = "wayland-0";
    if (name[0] != '/') {
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return "no Wayland compositor";
        name = runtime + "/" + name;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path)
        return "no Wayland compositor";
    std::memcpy(address.sun_path, name.c_str(), name.size());
    // Non-blocking: connect itself waits on a socket whose backlog of
    // connections not yet accepted is full, as a silent one's fills up.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return "no Wayland compositor";
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "no Wayland compositor";
    }
    // Words of native byte order: the object (wl_display, 1), the message's
    // size in bytes << 16 | its opcode (sync, 0), the new callback's id (2).
    constexpr std::uint32_t display = 1, callback = 2;
    const std::uint32_t sync[3] = {display, std::uint32_t(sizeof sync) << 16 | 0, callback};
    bool answered = false, closed = false;
    if (send(fd, sync, sizeof sync, MSG_NOSIGNAL) != ssize_t(sizeof sync))
        closed = true;
    else {
        std::string reply;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs);
        while (!answered) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count()) + 1) <= 0)
                break;
            char buffer[512];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true; // a compositor going away as it is asked
                break;
            }
            reply.append(buffer, std::size_t(n));
            // Events come whole, each a header of two words then its size.
            for (std::size_t at = 0; at + 8 <= reply.size();) {
                std::uint32_t header[2];
                std::memcpy(header, reply.data() + at, sizeof header);
                if (header[0] == callback && (header[1] & 0xffff) == 0)
                    answered = true; // wl_callback.done
                const std::size_t size = header[1] >> 16;
                if (size < 8)
                    break;
                at += size;
            }
        }
    }
    close(fd);
    if (answered)
        return "";
    return closed ? "no Wayland compositor" : "the Wayland compositor did not answer";
}

// Why the platform `entry` (a name with optional ":arguments") cannot show
// the window, or "". Only Qt's desktop platforms can: the others draw to a
// framebuffer or a GPU of their own (eglfs, linuxfb, abort without one, and
// would take the console over with one), to memory (offscreen, minimal,
// minimalegl), or to a VNC client that may never come (vnc), and on the
// last ones the viewer would wait unseen for a key.
std::string whyNotPlatform(const std::string& entry)
{
    const std::string name = lower(entry.substr(0, entry.find(':')));
    const bool wayland = name.rfind("wayland", 0) == 0;
    if (!pluginInstalled(name)) {
        if (wayland)
            return "Qt's Wayland platform plugin \"" + name + "\" is not installed";
        return "Qt has no platform plugin \"" + name + "\"";
    }
    if (name == "xcb")
        return connectToDesktop(); // kept: the desktop is asked through it afterwards
    if (wayland)
        return whyNoWayland();
    return "Qt's platform \"" + name + "\" shows no window on a desktop";
}

// The platforms Qt will try, in order.
std::string platformList()
{
    if (std::string chosen = environment("QT_QPA_PLATFORM"); !chosen.empty())
        return chosen;
    const std::string session = environment("XDG_SESSION_TYPE");
    const std::string desktops = lower(environment("XDG_CURRENT_DESKTOP") + ":" + environment("XDG_SESSION_DESKTOP"));
    if (session == "wayland" && desktops.find("gnome") == std::string::npos)
        return "wayland;xcb";
    return "xcb";
}

} // namespace

std::string chooseWindowPlatform()
{
    const std::vector<std::string> entries = split(platformList(), ';');
    std::string reasons;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].empty())
            continue; // Qt skips it too
        const std::string reason = whyNotPlatform(entries[i]);
        if (reason.empty()) {
            std::string rest = entries[i];
            for (std::size_t j = i + 1; j < entries.size(); ++j)
                rest += ";" + entries[j];
            setenv("QT_QPA_PLATFORM", rest.c_str(), 1);
            return "";
        }
        if (reasons.find(reason) == std::string::npos)
            reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    return reasons;
}

bool windowOnX11()
{
    const std::string chosen = environment("QT_QPA_PLATFORM");
    return lower(chosen.substr(0, chosen.find_first_of(":;"))) == "xcb";
}

bool compositorAnswers()
{
    return whyNoWayland().empty();
}

bool roomToShow(cv::Size shown, int sourceWidth, std::uint64_t decoderHeld)
{
    // Measured with the 6000 x 4000 photo under ulimit -v: the shown picture
    // (3 bytes a pixel), HighGUI's RGB copy of it (3), Qt's backing store (4)
    // and the X shared-memory image it is drawn through (4); what Qt maps
    // when it starts (plugins, fonts, its event thread, the GL driver: below
    // this libGL prints that it cannot load it). The decoder's working rows
    // are a few dozen of the source's rows at most: a band of 16, libjpeg's
    // row group of up to 16 per component, and the fold's 32-bit sums (12
    // bytes a pixel of one row): 64 rows of 3 bytes a pixel are allowed.
    // OpenCV runs its conversions on the calling thread (main sets no
    // workers), so no thread's stack or heap needs room.
    constexpr std::size_t bytesPerPixel = 3 + 3 + 4 + 4;
    constexpr std::size_t workingRows = 64;
    constexpr std::size_t toolkitStart = std::size_t(288) << 20;
    if (decoderHeld > SIZE_MAX / 2)
        return false;
    const std::size_t need = std::size_t(shown.area()) * bytesPerPixel
        + std::size_t(std::max(sourceWidth, 0)) * 3 * workingRows + toolkitStart + std::size_t(decoderHeld);
    void* room = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        return false;
    munmap(room, need);
    return true;
}

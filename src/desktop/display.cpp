// SPDX-License-Identifier: MIT
#include "display.hpp"

#include "address_space.hpp"
#include "x11_desktop.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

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

// Whether Qt has a plugin for `platform`, asked of Qt as it looks for one:
// in the folder QT_QPA_PLATFORM_PLUGIN_PATH names, then in "platforms" under
// each of its library paths (QT_PLUGIN_PATH's folders, then the plugins
// folder Qt was installed with), a platform plugin whose metadata lists the
// name among its keys, in any case. The metadata is read from the file, the
// plugin not loaded; the files whose names hold the platform's name are read
// first, as the likeliest, so that the answer is usually had from one file
// of the folder's dozen (any other file may still hold it).
bool pluginInstalled(const std::string& platform)
{
    // Qt's messages meanwhile are dropped: with QT_DEBUG_PLUGINS set it
    // reports every plugin it reads, before the toolkit's guard is in place.
    struct Quiet {
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        ~Quiet() { qInstallMessageHandler(previous); }
    } quiet;
    QStringList folders;
    if (const QString direct = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !direct.isEmpty())
        folders << direct;
    for (const QString& path : QCoreApplication::libraryPaths())
        folders << path + QLatin1String("/platforms");
    const QString name = QString::fromStdString(platform);
    const QLatin1String platformInterface("org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3");
    for (const QString& folder : folders) {
        QFileInfoList files = QDir(folder).entryInfoList(QDir::Files);
        std::stable_partition(files.begin(), files.end(), [&name](const QFileInfo& file) {
            return file.fileName().contains(name, Qt::CaseInsensitive);
        });
        for (const QFileInfo& file : files) {
            const QJsonObject metaData = QPluginLoader(file.absoluteFilePath()).metaData();
            if (metaData.value(QLatin1String("IID")).toString() != platformInterface)
                continue;
            const QJsonArray keys
                = metaData.value(QLatin1String("MetaData")).toObject().value(QLatin1String("Keys")).toArray();
            for (const QJsonValue& key : keys)
                if (key.toString().compare(name, Qt::CaseInsensitive) == 0)
                    return true;
        }
    }
    return false;
}

// Why no Wayland window can be opened, or "". libwayland's connect, which
// Qt calls, only reaches the socket; Qt's first round trip then waits
// forever on a compositor that accepted and never answers. So the socket is
// asked here the way that round trip asks it, on a connection of its own,
// within displayAnswerPatience: a wl_display.sync, answered by the done event of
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
        const auto deadline = std::chrono::steady_clock::now() + displayAnswerPatience;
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

// The platforms Qt will try, in order: the user's list, else Qt 5.15's
// default (Wayland first in a Wayland session, except GNOME's, whose
// compositor draws no frames for Qt's windows), with Wayland after X11
// where there is no X display but a Wayland one is named.
std::string platformList()
{
    if (std::string chosen = environment("QT_QPA_PLATFORM"); !chosen.empty())
        return chosen;
    const std::string session = environment("XDG_SESSION_TYPE");
    const std::string desktops = lower(environment("XDG_CURRENT_DESKTOP") + ":" + environment("XDG_SESSION_DESKTOP"));
    if (session == "wayland" && desktops.find("gnome") == std::string::npos)
        return "wayland;xcb";
    if (environment("DISPLAY").empty() && !environment("WAYLAND_DISPLAY").empty())
        return "xcb;wayland";
    return "xcb";
}

bool isX11(const std::string& entry)
{
    return lower(entry.substr(0, entry.find(':'))) == "xcb";
}

} // namespace

WindowPlatform chooseWindowPlatform()
{
    WindowPlatform platform;
    for (const std::string& entry : split(platformList(), ';')) {
        if (entry.empty())
            continue; // Qt skips it too
        const std::string reason = whyNotPlatform(entry);
        if (reason.empty()) {
            platform.entry = entry;
            platform.x11 = isX11(entry);
            return platform;
        }
        if (platform.whyNone.find(reason) == std::string::npos)
            platform.whyNone += (platform.whyNone.empty() ? "" : "; ") + reason;
    }
    return platform;
}

bool compositorAnswers()
{
    return whyNoWayland().empty();
}

bool roomToShow(cv::Size shown, int sourceWidth, std::uint64_t decoderHeld)
{
    // Per shown pixel, by the formats involved: the shown picture (BGR, 3
    // bytes), HighGUI's RGB copy (3), Qt's backing store and the X
    // shared-memory image it is drawn through (32-bit, 4 each). The
    // decoder's working rows are a few dozen of the source's at most (a
    // band of 16, libjpeg's row group of up to 16 per component, the fold's
    // 32-bit sums of one row): 64 rows of 3 bytes a pixel are allowed.
    // OpenCV runs its conversions on the calling thread (main sets no
    // workers), so no thread's stack or heap needs room. What Qt maps as it
    // starts (its plugins, fonts, event thread, the GL driver) cannot be
    // known before it starts: it is allowed for by a figure sized under an
    // address-space limit (docs/2027-01-03-measurements.md). Too small, and
    // under a tight limit Qt fails unseen; too large, and an image that
    // would have shown under a limit just above is refused with a line.
    constexpr std::size_t bytesPerPixel = 3 + 3 + 4 + 4;
    constexpr std::size_t workingRows = 64;
    constexpr std::size_t toolkitStart = std::size_t(288) << 20;
    if (decoderHeld > SIZE_MAX / 2)
        return false;
    const std::size_t need = std::size_t(shown.area()) * bytesPerPixel
        + std::size_t(std::max(sourceWidth, 0)) * 3 * workingRows + toolkitStart + std::size_t(decoderHeld);
    return addressSpaceHas(need);
}

// SPDX-License-Identifier: MIT
#include "display.hpp"

#include "address_space.hpp"
#include "interrupting_timer.hpp"
#include "stderr_redirect.hpp"
#include "x11_desktop.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>
// The interface a platform plugin declares, as Qt names it where it looks
// plugins up: only Qt's private header states it.
#include <qpa/qplatformintegrationplugin.h>

#include <wayland-client.h>

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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
    const QLatin1String platformInterface(QPlatformIntegrationFactoryInterface_iid);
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

// libwayland's log (a socket path too long, no runtime folder, a protocol
// error) is dropped, for every connection of the process, as Qt's messages
// are: the viewer says why on its own line.
void dropWaylandLog(const char*, va_list) { }

// Set by the timer that bounds libwayland's connect.
volatile sig_atomic_t connectGivenUp = 0;

void giveUpConnecting(int)
{
    connectGivenUp = 1;
}

// wl_display_connect(nullptr) within the patience. It searches for the
// compositor's socket itself; its connect() waits on a socket whose backlog
// of connections not yet accepted is full, as a silent compositor's fills
// up: the timer's signal interrupts that wait once the patience has run
// out, and then the connect fails and `givenUp` is true.
wl_display* boundedConnect(Clock::time_point deadline, bool& givenUp)
{
    connectGivenUp = 0;
    wl_display* display = nullptr;
    {
        const InterruptingTimer timer(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()),
                                      giveUpConnecting);
        display = wl_display_connect(nullptr);
    }
    givenUp = display == nullptr && connectGivenUp != 0;
    return display;
}

void onSyncDone(void* data, wl_callback*, std::uint32_t)
{
    *static_cast<bool*>(data) = true;
}

// Why no Wayland window can be opened, or "". libwayland's connect, which
// Qt calls, only reaches the socket; Qt's first round trip then waits
// forever on a compositor that accepted and never answers. So the
// compositor is asked here the way that round trip asks it, on a connection
// of its own, within displayAnswerPatience: a wl_display.sync, answered by
// the done event of the callback it makes.
std::string whyNoWayland()
{
    if (!environment("WAYLAND_SOCKET").empty())
        return ""; // a connection handed over by the compositor, for Qt's use alone
    const auto deadline = Clock::now() + displayAnswerPatience;
    wl_log_set_handler_client(dropWaylandLog);
    const StderrMuted muted; // WAYLAND_DEBUG's trace of this connection, written straight to stderr
    bool givenUp = false;
    wl_display* display = boundedConnect(deadline, givenUp);
    if (display == nullptr)
        return givenUp ? "the Wayland compositor did not answer" : "no Wayland compositor";
    bool answered = false, closed = false;
    static const wl_callback_listener listener {onSyncDone};
    wl_callback* callback = wl_display_sync(display);
    if (callback == nullptr || wl_callback_add_listener(callback, &listener, &answered) != 0)
        closed = true;
    while (!answered && !closed) {
        // Flushed whole, or the rest waits for room in the socket.
        const bool flushed = wl_display_flush(display) >= 0;
        if (!flushed && errno != EAGAIN) {
            closed = true; // a compositor going away as it is asked
            break;
        }
        if (wl_display_prepare_read(display) != 0) {
            closed = wl_display_dispatch_pending(display) < 0; // events already read
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p {wl_display_get_fd(display), short(flushed ? POLLIN : POLLIN | POLLOUT), 0};
        const int ready = left.count() > 0 ? poll(&p, 1, int(left.count()) + 1) : 0;
        if (ready < 0 && errno == EINTR) {
            wl_display_cancel_read(display);
            continue;
        }
        if (ready <= 0) {
            wl_display_cancel_read(display);
            break; // the patience has run out
        }
        if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR)) == 0) {
            wl_display_cancel_read(display); // room to write only
            continue;
        }
        closed = wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0;
    }
    if (callback != nullptr)
        wl_callback_destroy(callback);
    wl_display_disconnect(display);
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

// The platforms the viewer tries, in order: the user's list, as Qt reads
// it; else Wayland first in a Wayland session, where the compositor draws
// the window itself, then X11 (XWayland) - except in GNOME's, whose
// compositor draws no frames for Qt's windows, so X11 alone; and where
// there is no X display but a Wayland one is named (a GNOME session without
// XWayland), Wayland after X11, so that the window still opens somewhere.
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

// SPDX-License-Identifier: MIT
// Faults of the environment, each run through the real viewer: memory short
// (an address-space limit), the file cut short while it loads, a platform
// or an X server that cannot give a window (refused, full, silent), a
// Wayland compositor that never answers, the X server or the window's
// connection lost at any moment, a hostile runtime folder or X cookie, the
// codecs library missing, and the window destroyed by another client. Every one ends with a status, never a
// signal or a hang, with nothing on stderr but the program's own one line
// and the input file as it was.
#include "end_to_end.hpp"
#include "exif.hpp"
#include "faulty_servers.hpp"
#include "load_image.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace desktop;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

constexpr rlim_t MiB = rlim_t(1) << 20;

const std::string notEnoughMemory = "falloff: cannot show the image: not enough memory\n";
const std::string noDisplay = "falloff: cannot open a window: no display\n";
const std::string noCompositor = "falloff: cannot open a window: no Wayland compositor\n";
const std::string noWaylandPlugin
    = "falloff: cannot open a window: Qt's Wayland platform plugin \"wayland\" is not installed\n";

// How one run ended: its status (0 once a window showed the picture and a
// key ended it; 128 + n for signal n) and its stderr.
struct Outcome {
    int status;
    std::string err;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << "status " << o.status << ", stderr \"" << o.err << "\"";
}
bool operator==(const Outcome& a, const Outcome& b)
{
    return a.status == b.status && a.err == b.err;
}

// What a row's probe works with.
struct Desk {
    VirtualServer& server;
    const ScratchDir& work;
    const ScratchDir& output;
};

// Runs the viewer on `file` and follows it to its end: when a window shows
// up, waits for a picture in it that is not black (the toolkit failing to
// draw it shows black) while the viewer runs, and presses a key. A viewer
// that cannot make the picture ends by itself (its outcome tells), and Qt
// may have mapped the window, black, by then: with 45 tests at once on 15
// cores the test found that window before the viewer had ended. Checks
// stdout stays empty and that the file is as it was. `whenDrawn`, when
// given, is called with the viewer's process once its picture is seen,
// before the key.
Outcome runViewer(const Desk& desk, const std::string& file, const char* display,
                  const std::vector<std::string>& env = {}, rlim_t addressSpace = 0, Clock::duration wait = patience,
                  const std::function<void(pid_t)>& whenDrawn = {})
{
    const std::string before = readFile(file);
    Viewer viewer(desk.work.path, {file}, display, desk.output.path, env, addressSpace);
    Display* x = desk.server.display;
    const Window window = display != nullptr && x != nullptr ? waitForViewerWindow(x, viewer, wait) : 0;
    if (window != 0) {
        bool drawn = false;
        const auto deadline = Clock::now() + wait;
        while (!drawn && viewer.running() && Clock::now() < deadline) {
            const cv::Mat shown = visiblePart(x, window);
            double brightest = 0;
            if (!shown.empty())
                cv::minMaxLoc(shown, nullptr, &brightest);
            drawn = brightest > 32;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(drawn || viewer.ended()) << "the window stayed black";
        if (drawn && whenDrawn)
            whenDrawn(viewer.pid);
        keyA(x, window);
    }
    EXPECT_TRUE(viewer.waitForExit(wait)) << "still running";
    EXPECT_EQ(viewer.stdoutText(), "");
    EXPECT_EQ(readFile(file), before) << "the input file changed";
    return {viewer.status, viewer.stderrText()};
}

// A camera-sized photo, as a JPEG.
std::string photo(const Desk& desk)
{
    std::string path = desk.work / "photo.jpg";
    cv::imwrite(path, testPicture(6000, 4000, 1));
    return path;
}

std::string smallPicture(const Desk& desk)
{
    std::string path = desk.work / "small.png";
    cv::imwrite(path, testPicture(200, 150, 2));
    return path;
}

std::vector<Outcome> photoUnder(const Desk& desk, rlim_t limit)
{
    return {runViewer(desk, photo(desk), desk.server.name.c_str(), {}, limit)};
}

// A 1-bit PNG of 16384 x 16384 pixels, a few hundred kilobytes that decode
// to 768 MiB of colour: decoded band by band into the shown picture, it
// costs that picture's memory, not the image's.
std::vector<Outcome> hugeBilevelPng(const Desk& desk)
{
    std::vector<uchar> bytes;
    {
        cv::Mat bits(16384, 16384, CV_8UC1, cv::Scalar(255));
        bits(cv::Rect(4096, 4096, 8192, 8192)).setTo(cv::Scalar(0));
        cv::imencode(".png", bits, bytes, {cv::IMWRITE_PNG_BILEVEL, 1});
    }
    const std::string path = desk.work / "bits.png";
    writeFile(path, std::string(bytes.begin(), bytes.end()));
    return {runViewer(desk, path, desk.server.name.c_str(), {}, 600 * MiB, std::chrono::seconds(90))};
}

// The photo on a screen large enough to show it 1:1 (with the frame
// allowance), under an address-space limit.
std::vector<Outcome> photoOneToOneUnder(const Desk& desk, rlim_t limit)
{
    VirtualServer large("6100x4100x24");
    return {runViewer(Desk {large, desk.work, desk.output}, photo(desk), large.name.c_str(), {}, limit)};
}

// The most address space process `pid` has had mapped (VmPeak), or 0.
rlim_t peakAddressSpace(pid_t pid)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\nVmPeak:");
    return at == std::string::npos ? 0 : rlim_t(std::stoull(status.substr(at + 8))) << 10;
}

// The photo shown 1:1 given, on top of the most the viewer maps to show the
// small picture on the same screen (its libraries, the toolkit's start and
// the viewer's own check of the room, as they are on this release), room
// for the photo's own memory: 14 bytes a shown pixel (the picture, BGR;
// HighGUI's RGB copy; Qt's backing store and the X shared-memory image,
// 32 bits each), 64 of its rows of 3 bytes for the decoder, and 64 MiB to
// spare for what grows with the file (its bytes, the decoder's tables).
std::vector<Outcome> photoOneToOneWithRoomForItsPixels(const Desk& desk)
{
    VirtualServer large("6100x4100x24");
    const Desk onLarge {large, desk.work, desk.output};
    rlim_t small = 0;
    const Outcome shownSmall = runViewer(onLarge, smallPicture(desk), large.name.c_str(), {}, 0, patience,
                                         [&small](pid_t pid) { small = peakAddressSpace(pid); });
    EXPECT_EQ(shownSmall, (Outcome {0, ""})) << "the small picture";
    EXPECT_NE(small, 0u) << "no VmPeak read while the small picture was shown";
    const rlim_t photoNeeds = rlim_t(6000) * 4000 * (3 + 3 + 4 + 4) + rlim_t(6000) * 3 * 64 + 64 * MiB;
    return {runViewer(onLarge, photo(desk), large.name.c_str(), {}, small + photoNeeds)};
}

// A tiny JPEG whose header declares 9808 x 65281 pixels (1.9 GB decoded,
// grey past the file's end).
std::vector<Outcome> hugeDeclaredJpeg(const Desk& desk)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(40, 90, 200)), bytes);
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i)
        if (bytes[i] == 0xff && bytes[i + 1] == 0xc0) { // start of frame: height, width
            const std::uint8_t size[] = {0xff, 0x01, 0x26, 0x50};
            std::copy(size, size + 4, bytes.begin() + long(i) + 5);
            break;
        }
    const std::string path = desk.work / "tall.jpg";
    writeFile(path, std::string(bytes.begin(), bytes.end()));
    // Decoding 1.9 GB takes seconds alone, and many times that on a machine
    // as loaded as a whole test run makes it.
    return {runViewer(desk, path, desk.server.name.c_str(), {}, 600 * MiB, std::chrono::seconds(90))};
}

// A progressive 4:2:0 JPEG of 16 x 16 pixels whose frame header declares
// `wide` x `high` 256s: a few hundred bytes for which libjpeg would hold
// every coefficient of the declared image (128 bytes a block: 3 MiB a
// megapixel), the rest of the picture decoding grey. Turned by an Exif orientation, it is
// loaded whole.
std::string progressiveDeclaring(const Desk& desk, std::uint8_t wide, std::uint8_t high, bool turned)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(40, 90, 200)), bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i)
        if (bytes[i] == 0xff && bytes[i + 1] == 0xc2) { // start of frame: height, width
            const std::uint8_t size[] = {high, 0x00, wide, 0x00};
            std::copy(size, size + 4, bytes.begin() + long(i) + 5);
            break;
        }
    if (turned)
        bytes = withExif(bytes, true, {{0x0112, 6}});
    std::string path = desk.work / "declaring.jpg";
    writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// A progressive 64 x 64 JPEG whose last scan is repeated until the file has
// `scans` of them: libjpeg reads every one (warning that the progression is
// bogus) before the first row.
std::string progressiveOfScans(const Desk& desk, int scans, bool turned)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", testPicture(64, 64, 3), bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xff && bytes[i + 1] == 0xda)
            starts.push_back(i);
    const std::vector<uchar> last(bytes.begin() + long(starts.back()), bytes.end() - 2);
    std::vector<uchar> out(bytes.begin(), bytes.end() - 2);
    for (int i = int(starts.size()); i < scans; ++i)
        out.insert(out.end(), last.begin(), last.end());
    out.insert(out.end(), {0xff, 0xd9});
    if (turned)
        out = withExif(out, true, {{0x0112, 6}});
    std::string path = desk.work / "scans.jpg";
    writeFile(path, std::string(out.begin(), out.end()));
    return path;
}

// A run-length coded bitmap (RLE8) of `side` x `side` pixels whose codes are
// one end of bitmap: a few bytes for an image of palette entry 0 (grey
// here), whose decoder holds a byte a pixel of indices while it decodes.
std::string rle8Declaring(const Desk& desk, std::uint32_t side)
{
    std::string bytes;
    const auto put = [&bytes](std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(char(v >> (8 * i)));
    };
    const std::uint32_t offset = 14 + 40 + 256 * 4;
    bytes += "BM";
    put(offset + 2, 4);
    put(0, 4);
    put(offset, 4);
    put(40, 4);   // the header's size
    put(side, 4); // width
    put(side, 4); // height, stored from the bottom
    put(1, 2);    // planes
    put(8, 2);    // bits a pixel
    put(1, 4);    // BI_RLE8
    put(2, 4);    // the codes' size
    for (int i = 0; i < 4; ++i)
        put(0, 4); // resolution, colours used and important
    for (int i = 0; i < 256; ++i)
        put(0x808080, 4);
    bytes += std::string("\0\1", 2); // end of bitmap
    std::string path = desk.work / "declaring.bmp";
    writeFile(path, bytes);
    return path;
}

// An uncompressed TIFF (whose decoder maps the file into memory) cut to a
// third of its length at a different moment of each run, the moments spread
// over the time a whole run takes. Without a display, a load that succeeds
// ends at once with the no-display line. A load that mapped the file would
// die of SIGBUS when the file is cut under it.
std::vector<Outcome> tiffCutShortWhileLoading(const Desk& desk)
{
    std::vector<uchar> encoded;
    cv::imencode(".tiff", testPicture(3000, 2000, 3), encoded, {cv::IMWRITE_TIFF_COMPRESSION, 1});
    const std::string bytes(encoded.begin(), encoded.end());
    const std::string path = desk.work / "cut.tiff";
    writeFile(path, bytes);
    const auto start = Clock::now();
    std::vector<Outcome> outcomes {runViewer(desk, path, nullptr)};
    const auto whole = Clock::now() - start;
    constexpr int runs = 40;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    for (int run = 0; run < runs && Clock::now() < deadline; ++run) {
        writeFile(path, bytes);
        Viewer viewer(desk.work.path, {path}, nullptr, desk.output.path);
        std::this_thread::sleep_for(whole * run / runs);
        EXPECT_EQ(truncate(path.c_str(), off_t(bytes.size() / 3)), 0);
        EXPECT_TRUE(viewer.waitForExit()) << "still running";
        outcomes.push_back({viewer.status, viewer.stderrText()});
    }
    return outcomes;
}

std::vector<Outcome> platformWithoutDisplay(const Desk& desk, const char* platform)
{
    return {runViewer(desk, smallPicture(desk), nullptr,
                      {std::string("QT_QPA_PLATFORM=") + platform, "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="})};
}

// QT_QPA_PLATFORM_PLUGIN_PATH naming a folder that holds one of Qt's image
// format plugins, and that plugin's format asked for as the platform: no
// platform plugin has that name, however the plugin's metadata lists it.
std::vector<Outcome> imageFormatPluginAsPlatform(const Desk& desk)
{
    const std::string folder = desk.output / "not-platforms";
    mkdir(folder.c_str(), 0700);
    const std::string plugin = FALLOFF_QT_JPEG_PLUGIN;
    const std::string link = folder + plugin.substr(plugin.rfind('/'));
    unlink(link.c_str());
    EXPECT_EQ(symlink(plugin.c_str(), link.c_str()), 0);
    return {runViewer(
        desk, smallPicture(desk), nullptr,
        {"QT_QPA_PLATFORM=jpeg", "QT_QPA_PLATFORM_PLUGIN_PATH=" + folder, "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="})};
}

// Without a display, a file whose header reads but whose pixels fail midway
// (a PNG cut to half its length) and one whose rows end grey and load (a
// JPEG cut as short): the bad one is -1 all the same, the good one 1.
std::vector<Outcome> withoutDisplay(const Desk& desk, const std::string& badFile)
{
    const std::string path = desk.work / ("without-display-" + badFile);
    writeFile(path, readFile(std::string(FALLOFF_SOURCE_DIR) + "/tests/bad_files/" + badFile));
    return {runViewer(desk, path, nullptr, {"WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="})};
}

// A display and no session bus, as under ssh -X, a bare X session or su:
// libdbus would start one (dbus-launch, which leaves a dbus-daemon running
// after the viewer has ended). A dbus-launch first on the PATH records that
// it ran; it must not.
std::vector<Outcome> withoutSessionBus(const Desk& desk)
{
    const std::string bin = desk.work / "bin";
    mkdir(bin.c_str(), 0700);
    const std::string launcher = bin + "/dbus-launch";
    writeFile(launcher, "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n");
    chmod(launcher.c_str(), 0700);
    const char* path = std::getenv("PATH");
    std::vector<Outcome> outcomes
        = {runViewer(desk, smallPicture(desk), desk.server.name.c_str(),
                     {"-DBUS_SESSION_BUS_ADDRESS", "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")})};
    EXPECT_NE(access((launcher + ".ran").c_str(), F_OK), 0) << "dbus-launch was run";
    return outcomes;
}

std::vector<Outcome> withDisplay(const Desk& desk, const std::vector<std::string>& env)
{
    return {runViewer(desk, smallPicture(desk), desk.server.name.c_str(), env)};
}

// An X authority file holding one MIT-MAGIC-COOKIE-1, in the format libXau
// reads (big-endian lengths before each field).
void writeCookie(const std::string& path)
{
    std::string bytes;
    const auto field = [&bytes](const std::string& s) {
        bytes += char(s.size() >> 8);
        bytes += char(s.size() & 0xff);
        bytes += s;
    };
    bytes += std::string("\x01\x00", 2); // FamilyLocal
    field("localhost");
    field("0");
    field("MIT-MAGIC-COOKIE-1");
    field("0123456789abcdef");
    writeFile(path, bytes);
}

// An Xvfb that wants a cookie, and a viewer given none.
std::vector<Outcome> serverWantingACookie(const Desk& desk)
{
    const std::string cookie = desk.output / "cookie";
    writeCookie(cookie);
    const VirtualServer guarded("2048x1536x24", 0, {"-auth", cookie});
    EXPECT_FALSE(guarded.name.empty()) << "Xvfb did not start";
    return {runViewer(desk, smallPicture(desk), guarded.name.c_str(), {"XAUTHORITY=" + (desk.output / "none")})};
}

// An Xvfb whose every client slot is taken.
std::vector<Outcome> serverWithNoFreeSlot(const Desk& desk)
{
    const VirtualServer full("2048x1536x24", 0, {"-maxclients", "64"});
    EXPECT_NE(full.display, nullptr) << "Xvfb did not start";
    std::vector<Display*> clients;
    for (Display* d; clients.size() < 64 && (d = XOpenDisplay(full.name.c_str())) != nullptr;)
        clients.push_back(d);
    std::vector<Outcome> outcome {runViewer(desk, smallPicture(desk), full.name.c_str())};
    for (Display* d : clients)
        XCloseDisplay(d);
    return outcome;
}

std::vector<Outcome> serverThatDoesNotAnswer(const Desk& desk)
{
    const SilentXServer silent;
    return {runViewer(desk, smallPicture(desk), silent.name.c_str())};
}

// A Wayland compositor's socket that accepts and never answers, named by an
// absolute WAYLAND_DISPLAY, with `platforms` and the X server or none; with
// `backlogFull`, so many connections wait on it already that the kernel
// takes no more (a blocking connect then waits too); `env` besides. The
// answer must come within the probe's 5 s, and some to spare.
std::vector<Outcome> silentCompositor(const Desk& desk, const char* platforms, bool withX, bool backlogFull = false,
                                      std::vector<std::string> env = {})
{
    const SilentSocket compositor(desk.output / "wayland-silent");
    std::vector<int> waiting;
    int refused = 0; // why the kernel took no more
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, compositor.path.c_str(), sizeof address.sun_path - 1);
    while (backlogFull && waiting.size() < 1000) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool taken = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        refused = taken ? 0 : errno;
        waiting.push_back(fd);
        if (!taken)
            break;
    }
    if (backlogFull) {
        EXPECT_EQ(refused, EAGAIN) << "the backlog was not filled";
    }
    const auto start = Clock::now();
    env.push_back(std::string("QT_QPA_PLATFORM=") + platforms);
    env.push_back("WAYLAND_DISPLAY=" + compositor.path);
    std::vector<Outcome> outcome {runViewer(desk, smallPicture(desk), withX ? desk.server.name.c_str() : nullptr, env)};
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(withX ? 10 : 7)) << "the probe was not bounded";
    for (const int fd : waiting)
        close(fd);
    return outcome;
}

// A session's environment without any display, QT_QPA_PLATFORM unset.
std::vector<Outcome> sessionWithoutDisplay(const Desk& desk, const std::vector<std::string>& env)
{
    std::vector<std::string> all(env);
    for (const std::string unset : {"WAYLAND_DISPLAY=", "XDG_CURRENT_DESKTOP=", "XDG_SESSION_DESKTOP="})
        if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(unset, 0) == 0; }))
            all.push_back(unset);
    return {runViewer(desk, smallPicture(desk), nullptr, all)};
}

// A folder that belongs to another user: nobody's when the test runs as
// root (which may own any folder), else root's own.
std::string othersFolder(const Desk& desk)
{
    if (getuid() != 0)
        return "/";
    std::string folder = desk.output / "nobodys";
    mkdir(folder.c_str(), 0700);
    EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    return folder;
}

// A cookie the X server marks untrusted (as ssh -X makes one where forwarded
// X is not trusted): such a client sees no XKEYBOARD extension, and Qt says
// so.
std::vector<Outcome> untrustedCookie(const Desk& desk)
{
    const std::string cookies = desk.output / "untrusted";
    const std::string command = "XAUTHORITY='" + cookies + "' xauth generate '" + desk.server.name
        + "' . untrusted timeout 600 >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_FALSE(readFile(cookies).empty());
    return {runViewer(desk, smallPicture(desk), desk.server.name.c_str(), {"XAUTHORITY=" + cookies})};
}

const std::string xLost = "falloff: cannot show the image: the connection to the X server was lost\n";

// The X server killed (SIGKILL, as a crash ends it) at moments spread over
// a viewer's start-up, from its start to a while after its window shows
// up, each run on a server of its own: before the platform probe, during
// it, between it and Qt's connection, while Qt makes the window, while it
// is shown. The start-up is measured first with a run of the same.
std::vector<Outcome> xServerKilledDuringStartUp(const Desk& desk)
{
    const std::string file = desk.work / "picture.jpg";
    cv::imwrite(file, testPicture(2000, 1500, 4));
    const std::string before = readFile(file);
    Clock::duration whole {};
    {
        const VirtualServer measured;
        const auto start = Clock::now();
        Viewer viewer(desk.work.path, {file}, measured.name.c_str(), desk.output.path);
        EXPECT_NE(waitForViewerWindow(measured.display, viewer), 0u) << viewer.stderrText();
        whole = Clock::now() - start;
    }
    std::vector<Outcome> outcomes;
    constexpr int runs = 16;
    // Each server on a display number of its own, far above those the other
    // tests' servers take (-displayfd picks the lowest free): once killed,
    // its number is free again, and a server of a test running beside this
    // one would otherwise answer the viewer in the dead one's place.
    int number = 5000 + int(getpid() % 4000);
    for (int run = 0; run < runs; ++run) {
        std::string announced;
        pid_t doomed = -1;
        for (int tries = 0; tries < 20 && announced.empty(); ++tries, ++number) {
            doomed = startHelper({"Xvfb", ":" + std::to_string(number), "-displayfd", "{fd}", "-screen", "0",
                                  "2048x1536x24", "-nolisten", "tcp", "-noreset"},
                                 {}, &announced);
            if (announced.empty())
                endHelper(doomed); // the number was taken
        }
        EXPECT_FALSE(announced.empty()) << "Xvfb did not start";
        const std::string name = ":" + announced;
        Viewer viewer(desk.work.path, {file}, name.c_str(), desk.output.path);
        std::this_thread::sleep_for(whole * run * 5 / (runs * 4));
        kill(doomed, SIGKILL);
        EXPECT_TRUE(viewer.waitForExit()) << "still running";
        outcomes.push_back({viewer.status, viewer.stderrText()});
        EXPECT_EQ(readFile(file), before) << "the input file changed";
        endHelper(doomed);
        // What the server would have removed itself.
        unlink(("/tmp/.X11-unix/X" + announced).c_str());
        unlink(("/tmp/.X" + announced + "-lock").c_str());
    }
    return outcomes;
}

// A TIFF, which only OpenCV's codecs library decodes, with that library not
// to be had: the test's preloaded dlopen refuses it, as the dynamic loader
// does when the package is not installed. (AddressSanitizer's runtime would
// otherwise insist on coming first among the preloaded libraries.)
std::vector<Outcome> codecsLibraryMissing(const Desk& desk)
{
    const std::string path = desk.work / "picture.tiff";
    cv::imwrite(path, testPicture(64, 48, 5));
    return {
        runViewer(desk, path, desk.server.name.c_str(),
                  {std::string("LD_PRELOAD=") + FALLOFF_NO_CODECS_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"})};
}

// The viewer's connection ended by the server while Qt connects: after
// Qt's first requests, the answers to its atoms never come. (Qt 5.15 read
// them without looking, and the viewer died of SIGSEGV.)
std::vector<Outcome> xConnectionCutWhileQtConnects(const Desk& desk)
{
    const CuttingProxy proxy(desk.server.name, 2048);
    return {runViewer(desk, smallPicture(desk), proxy.display.name.c_str())};
}

// A server that stops reading Qt's connection once Qt has interned its
// atoms: the answers come, and Qt's next request meets a closed socket. A
// write there raises SIGPIPE, which ends a process without a word unless
// it is ignored.
std::vector<Outcome> xServerStopsReading(const Desk& desk)
{
    const CuttingProxy proxy(desk.server.name, 2048, Cut::reading);
    return {runViewer(desk, smallPicture(desk), proxy.display.name.c_str())};
}

// Memory running out as the window is made (OpenCV's allocations refused
// once Qt has started, by a preloaded library), with OpenCV asked to print
// every error it raises (OPENCV_DUMP_ERRORS): only the viewer's line is.
// (LeakSanitizer needs whole stacks to match HighGUI's lost matrix header
// against its suppression.)
std::vector<Outcome> memoryShortAsTheWindowIsMade(const Desk& desk)
{
    return {runViewer(desk, smallPicture(desk), desk.server.name.c_str(),
                      {std::string("LD_PRELOAD=") + FALLOFF_MEMORY_SHORT_PRELOAD, "OPENCV_DUMP_ERRORS=1",
                       "ASAN_OPTIONS=verify_asan_link_order=0:fast_unwind_on_malloc=0"})};
}

const std::string waylandLost = "falloff: cannot show the image: the connection to the Wayland compositor was lost\n";

// weston, headless, killed (SIGKILL) at moments spread over 0 to 1 s of a
// viewer's start-up on it, a compositor of its own for each run: the
// viewer's window is shown there in about 150 ms, so the moments fall
// before the probe, during it, while Qt connects and makes the window, and
// while it is shown.
std::vector<Outcome> compositorKilledDuringStartUp(const Desk& desk)
{
    const std::string file = smallPicture(desk);
    const std::string before = readFile(file);
    std::vector<Outcome> outcomes;
    constexpr int runs = 10;
    for (int run = 0; run < runs; ++run) {
        const ScratchDir runtime; // 0700, as weston wants
        pid_t weston = startHelper({"weston", "--backend=headless-backend.so", "--use-pixman",
                                    "--socket=wayland-doomed", "--no-config", "--idle-time=0"},
                                   {"XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY="});
        const std::string socket = runtime / "wayland-doomed";
        struct stat st;
        const auto deadline = Clock::now() + patience;
        while (stat(socket.c_str(), &st) != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Viewer viewer(desk.work.path, {file}, nullptr, desk.output.path,
                      {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + socket});
        std::this_thread::sleep_for(std::chrono::milliseconds(1000) * run / runs);
        kill(weston, SIGKILL);
        EXPECT_TRUE(viewer.waitForExit()) << "still running";
        outcomes.push_back({viewer.status, viewer.stderrText()});
        EXPECT_EQ(readFile(file), before) << "the input file changed";
        endHelper(weston);
    }
    return outcomes;
}

// Root-window properties that another client set out of range: a current
// desktop of 0xffffffff, which Xlib hands over as -1, beside one work area.
// The viewer shows the picture as on any screen.
std::vector<Outcome> desktopPropertiesOutOfRange(const Desk& desk)
{
    Display* x = desk.server.display;
    const Window root = DefaultRootWindow(x);
    const long desktop = 0xffffffffL; // format-32 items are longs in Xlib
    XChangeProperty(x, root, XInternAtom(x, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&desktop), 1);
    const long area[4] = {0, 0, 800, 600};
    XChangeProperty(x, root, XInternAtom(x, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    XSync(x, False);
    return {runViewer(desk, smallPicture(desk), desk.server.name.c_str())};
}

// Runs the viewer on a small picture until its window shows it, then does
// `act` to the window and follows the viewer to its end.
std::vector<Outcome> actOnShownWindow(const Desk& desk, void (*act)(Display*, Window),
                                      const std::vector<std::string>& env = {}, const char* display = nullptr)
{
    const std::string file = smallPicture(desk);
    const std::string before = readFile(file);
    Viewer viewer(desk.work.path, {file}, display != nullptr ? display : desk.server.name.c_str(), desk.output.path,
                  env);
    Display* x = desk.server.display;
    const Window window = waitForViewerWindow(x, viewer);
    EXPECT_NE(window, 0u) << "no window; stderr: " << viewer.stderrText();
    if (window != 0) {
        waitForPicture(x, window, expectedPicture(file));
        // Destroyed while Qt still puts the picture through shared memory,
        // Qt waits forever for a completion that never comes; another client
        // acting on it later is what these rows are about.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        act(x, window);
        XSync(x, False);
    }
    EXPECT_TRUE(viewer.waitForExit()) << "still running; stderr: " << viewer.stderrText();
    EXPECT_EQ(readFile(file), before) << "the input file changed";
    return {{viewer.status, viewer.stderrText()}};
}

// The window destroyed through Xlib by the test, as another client may.
std::vector<Outcome> windowDestroyedByAnotherClient(const Desk& desk)
{
    return actOnShownWindow(desk, [](Display* x, Window w) { XDestroyWindow(x, w); });
}

// Only the window's connection closed by the server (XKillClient, as xkill
// does), the server alive.
std::vector<Outcome> windowConnectionKilled(const Desk& desk)
{
    return actOnShownWindow(desk, [](Display* x, Window w) { XKillClient(x, w); });
}

// The same with the user's logging rules turning every message of Qt's off,
// the one that says the connection broke included.
std::vector<Outcome> windowConnectionKilledUnlogged(const Desk& desk)
{
    return actOnShownWindow(desk, [](Display* x, Window w) { XKillClient(x, w); }, {"QT_LOGGING_RULES=*=false"});
}

// The same through a forwarding that hands each connection's end on 100 ms
// late: the viewer sees its window destroyed (on a connection of its own)
// before Qt sees its connection end, and gives Qt the time to.
std::vector<Outcome> windowConnectionKilledEndSeenLate(const Desk& desk)
{
    const CuttingProxy forwarding(desk.server.name, SIZE_MAX, Cut::late, std::chrono::milliseconds(100));
    return actOnShownWindow(
        desk, [](Display* x, Window w) { XKillClient(x, w); }, {}, forwarding.display.name.c_str());
}

struct FaultCase {
    const char* name;
    bool limitsAddressSpace;
    std::function<std::vector<Outcome>(const Desk&)> probe;
    std::vector<Outcome> allowed; // each run must end in one of these
};
std::ostream& operator<<(std::ostream& os, const FaultCase& c)
{
    return os << c.name;
}

// Shown, silently, with `env` and the X server.
FaultCase shownWith(const char* row, const std::vector<std::string>& env)
{
    return {row, false, [env](const Desk& d) { return withDisplay(d, env); }, {{0, ""}}};
}

// A session's environment `env` without any display.
FaultCase sessionWithoutAnyDisplay(const char* row, const std::vector<std::string>& env, std::vector<Outcome> allowed)
{
    return {row, false, [env](const Desk& d) { return sessionWithoutDisplay(d, env); }, std::move(allowed)};
}

// A platform that shows no window on a desktop, named `name` in its line.
FaultCase shownOnNoDesktop(const char* row, const std::string& platform, const std::string& name)
{
    return {row,
            false,
            [platform](const Desk& d) { return withDisplay(d, {"QT_QPA_PLATFORM=" + platform}); },
            {{1, "falloff: cannot open a window: Qt's platform \"" + name + "\" shows no window on a desktop\n"}}};
}

// One run of the viewer on the file `make` writes in the work folder, with
// the display, under the address-space limit `addressSpace` (0: none).
FaultCase bombRow(const char* row, std::string (*make)(const Desk&), rlim_t addressSpace, Outcome outcome)
{
    return {row,
            addressSpace != 0,
            [make, addressSpace](const Desk& d) {
                return std::vector<Outcome> {runViewer(d, make(d), d.server.name.c_str(), {}, addressSpace)};
            },
            {std::move(outcome)}};
}

class Faults : public EndToEnd, public testing::WithParamInterface<FaultCase> { };

TEST_P(Faults, EndWithAStatusAndTheirOneLine)
{
    const FaultCase& c = GetParam();
    if (c.limitsAddressSpace && sanitized)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no address-space limit leaves it room";
    const std::vector<Outcome> outcomes = c.probe(Desk {server, work, output});
    ASSERT_FALSE(outcomes.empty());
    for (const Outcome& o : outcomes) {
        // Viewer reports a signal n as 128 + n; the program's own statuses
        // are 0, 1 and 255.
        EXPECT_FALSE(o.status > 128 && o.status <= 128 + 64) << "ended by signal " << o.status - 128;
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), o), c.allowed.end()) << o;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probes, Faults,
    testing::Values(
        // The memory rows, one outcome each, from the figures of the check
        // (roomToShow): 14 bytes a shown pixel, 64 rows of 3 bytes a source
        // pixel, 288 MiB for the toolkit's start, on top of the about 92 MiB
        // the viewer has mapped when it checks (read with gdb at the check).
        // The 6000 x 4000 photo fitted to the 2048 x 1536 screen (less the
        // frame allowance) is 2032 x 1355: 37 + 1 + 288 + 92 = 418 MiB.
        FaultCase {"photo_fitted_in_250_MiB",
                   true,
                   [](const Desk& d) { return photoUnder(d, 250 * MiB); },
                   {{1, notEnoughMemory}}},
        // 418 MiB fits; checked for the full image instead of the shown one
        // it would be 320 MiB more, 738, and refused.
        FaultCase {"photo_fitted_in_600_MiB", true, [](const Desk& d) { return photoUnder(d, 600 * MiB); }, {{0, ""}}},
        // Shown 1:1 on a screen that holds it: 24 Mpx x 14 = 320 MiB, 702 in
        // all. Refused under 660 MiB; a check without the X image's 4 bytes a
        // pixel (610 MiB) would let the toolkit start and fail there.
        FaultCase {"photo_one_to_one_in_660_MiB",
                   true,
                   [](const Desk& d) { return photoOneToOneUnder(d, 660 * MiB); },
                   {{1, notEnoughMemory}}},
        // What the viewer maps for a small picture differs from one release
        // to another (its libraries): measured, with the photo's own room on
        // top, it shows.
        FaultCase {"photo_one_to_one_with_room_for_its_pixels", true, photoOneToOneWithRoomForItsPixels, {{0, ""}}},
        // Decoded band by band into a 224 x 1488 picture: the 1.9 GB image
        // is never held, and 418 MiB are more than enough.
        FaultCase {"jpeg_declaring_9808_by_65281_in_600_MiB", true, hugeDeclaredJpeg, {{0, ""}}},
        // 16384 x 16384 shown at 1488 x 1488: 29 + 3 + 288 + 92 = 412 MiB.
        FaultCase {"png_of_16384_squared_in_600_MiB", true, hugeBilevelPng, {{0, ""}}},
        // A progressive JPEG declaring 32768 x 32768: libjpeg would hold 3 GiB
        // of coefficients before the first row, and take seconds to decode
        // them. Over the limit it ends at once, nothing allocated, whichever
        // decoder would take it; within it, it is decoded.
        bombRow("progressive_of_32768_squared_in_2_GiB",
                [](const Desk& d) { return progressiveDeclaring(d, 0x80, 0x80, false); }, 2048 * MiB,
                {1, notEnoughMemory}),
        bombRow("progressive_turned_of_32768_squared_in_2_GiB",
                [](const Desk& d) { return progressiveDeclaring(d, 0x80, 0x80, true); }, 2048 * MiB,
                {1, notEnoughMemory}),
        // Past OpenCV's limit of 2^30 pixels it is refused as OpenCV refuses
        // it, whatever its coefficients would need.
        bombRow("progressive_of_65280_squared_in_2_GiB",
                [](const Desk& d) { return progressiveDeclaring(d, 0xff, 0xff, false); }, 2048 * MiB, {255, ""}),
        // 4096 x 4096: 48 MiB of coefficients, shown fitted to the screen.
        bombRow("progressive_of_4096_squared_in_1_GiB",
                [](const Desk& d) { return progressiveDeclaring(d, 0x10, 0x10, false); }, 1024 * MiB, {0, ""}),
        // An RLE8 bitmap of 16384 x 16384: 256 MiB of indices held while it
        // decodes, on top of the 412 MiB its 1488 x 1488 picture needs (as
        // the PNG above). Refused at once within 600 MiB; within 1 GiB it is
        // shown.
        bombRow("rle8_of_16384_squared_in_600_MiB", [](const Desk& d) { return rle8Declaring(d, 16384); }, 600 * MiB,
                {1, notEnoughMemory}),
        bombRow("rle8_of_16384_squared_in_1_GiB", [](const Desk& d) { return rle8Declaring(d, 16384); }, 1024 * MiB,
                {0, ""}),
        // More scans than any encoder writes: refused like any file the
        // viewer cannot load, before a window, whichever decoder would take
        // it. What an encoder writes is far below: 200 scans are shown.
        bombRow("progressive_of_5000_scans", [](const Desk& d) { return progressiveOfScans(d, 5000, false); }, 0,
                {255, ""}),
        bombRow("progressive_turned_of_5000_scans", [](const Desk& d) { return progressiveOfScans(d, 5000, true); }, 0,
                {255, ""}),
        bombRow("progressive_of_200_scans", [](const Desk& d) { return progressiveOfScans(d, 200, false); }, 0,
                {0, ""}),
        FaultCase {"png_failing_midway_without_display",
                   false,
                   [](const Desk& d) { return withoutDisplay(d, "truncated-half-colour.png"); },
                   {{255, ""}}},
        FaultCase {"jpeg_cut_short_without_display",
                   false,
                   [](const Desk& d) { return withoutDisplay(d, "truncated-half-colour.jpg"); },
                   {{1, noDisplay}}},
        FaultCase {"tiff_cut_short_while_loading", false, tiffCutShortWhileLoading, {{255, ""}, {1, noDisplay}}},
        FaultCase {"platform_wayland_no_display",
                   false,
                   [](const Desk& d) { return platformWithoutDisplay(d, "wayland"); },
                   {{1, noCompositor}, {1, noWaylandPlugin}}},
        // A Wayland platform whose plugin Debian does not ship: what "wayland"
        // gives where qtwayland5 is not installed.
        FaultCase {"platform_wayland_brcm_not_installed",
                   false,
                   [](const Desk& d) { return platformWithoutDisplay(d, "wayland-brcm"); },
                   {{1,
                     "falloff: cannot open a window: Qt's Wayland platform plugin \"wayland-brcm\" is not "
                     "installed\n"}}},
        FaultCase {"platform_named_by_an_image_format_plugin",
                   false,
                   imageFormatPluginAsPlatform,
                   {{1, "falloff: cannot open a window: Qt has no platform plugin \"jpeg\"\n"}}},
        FaultCase {"platform_XCB_no_display",
                   false,
                   [](const Desk& d) { return platformWithoutDisplay(d, "XCB"); },
                   {{1, noDisplay}}},
        FaultCase {"platform_space_xcb_no_display",
                   false,
                   [](const Desk& d) { return platformWithoutDisplay(d, " xcb"); },
                   {{1, "falloff: cannot open a window: Qt has no platform plugin \" xcb\"\n"}}},
        FaultCase {"platform_wayland_then_xcb_no_display",
                   false,
                   [](const Desk& d) { return platformWithoutDisplay(d, "wayland;xcb"); },
                   {{1, "falloff: cannot open a window: no Wayland compositor; no display\n"},
                    {1,
                     "falloff: cannot open a window: Qt's Wayland platform plugin \"wayland\" is not installed; no "
                     "display\n"}}},
        FaultCase {"platform_wayland_then_xcb_with_display",
                   false,
                   [](const Desk& d) {
                       return withDisplay(d, {"QT_QPA_PLATFORM=wayland;xcb", "WAYLAND_DISPLAY="});
                   },
                   {{0, ""}}},
        FaultCase {"wayland_session_with_display",
                   false,
                   [](const Desk& d) {
                       return withDisplay(d, {"XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=", "WAYLAND_DISPLAY="});
                   },
                   {{0, ""}}},
        FaultCase {"no_session_bus_is_started", false, withoutSessionBus, {{0, ""}}},
        FaultCase {"server_wants_a_cookie",
                   false,
                   serverWantingACookie,
                   {{1,
                     "falloff: cannot open a window: the X server refused the connection: Authorization required, "
                     "but no authorization protocol specified\n"}}},
        FaultCase {"server_has_no_free_slot",
                   false,
                   serverWithNoFreeSlot,
                   {{1,
                     "falloff: cannot open a window: the X server refused the connection: Maximum number of "
                     "clients reached\n"}}},
        FaultCase {"server_does_not_answer",
                   false,
                   serverThatDoesNotAnswer,
                   {{1, "falloff: cannot open a window: the X server did not answer\n"}}},
        FaultCase {"window_destroyed_by_another_client", false, windowDestroyedByAnotherClient, {{0, ""}}},
        FaultCase {"desktop_properties_out_of_range", false, desktopPropertiesOutOfRange, {{0, ""}}},
        // A compositor that accepts and never answers hung Qt's first round
        // trip; asked first, it is given up as a silent X server is.
        FaultCase {"wayland_socket_does_not_answer",
                   false,
                   [](const Desk& d) { return silentCompositor(d, "wayland", false); },
                   {{1, "falloff: cannot open a window: the Wayland compositor did not answer\n"}}},
        FaultCase {"wayland_socket_does_not_answer_then_xcb",
                   false,
                   [](const Desk& d) { return silentCompositor(d, "wayland;xcb", true); },
                   {{0, ""}}},
        // libwayland's own lines: its protocol trace, asked for by the
        // user, written straight to stderr; its log, where no runtime folder
        // is there to find a socket named without a folder in.
        FaultCase {"wayland_socket_does_not_answer_traced",
                   false,
                   [](const Desk& d) { return silentCompositor(d, "wayland", false, false, {"WAYLAND_DEBUG=1"}); },
                   {{1, "falloff: cannot open a window: the Wayland compositor did not answer\n"}}},
        FaultCase {"platform_wayland_runtime_dir_unset",
                   false,
                   [](const Desk& d) {
                       return std::vector<Outcome> {runViewer(d, smallPicture(d), nullptr,
                                                              {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-0",
                                                               "-XDG_RUNTIME_DIR", "XDG_SESSION_TYPE="})};
                   },
                   {{1, noCompositor},
                    {1, "falloff: cannot open a window: Qt's Wayland platform plugin \"wayland\" is not installed\n"}}},
        FaultCase {"wayland_socket_backlog_full",
                   false,
                   [](const Desk& d) { return silentCompositor(d, "wayland", false, true); },
                   {{1, "falloff: cannot open a window: the Wayland compositor did not answer\n"}}},
        // Platforms that show no window on a desktop: eglfs and linuxfb
        // aborted, the others would wait unseen for a key.
        shownOnNoDesktop("platform_eglfs", "eglfs", "eglfs"),
        shownOnNoDesktop("platform_linuxfb", "linuxfb", "linuxfb"),
        shownOnNoDesktop("platform_offscreen", "offscreen", "offscreen"),
        shownOnNoDesktop("platform_minimal", "minimal", "minimal"),
        shownOnNoDesktop("platform_minimalegl", "minimalegl", "minimalegl"),
        shownOnNoDesktop("platform_vnc_with_arguments", "vnc:size=800x600", "vnc"),
        shownWith("platform_eglfs_then_xcb", {"QT_QPA_PLATFORM=eglfs;xcb"}),
        // The list's forms: empty entries skipped, ":arguments" after a name.
        FaultCase {"platform_list_empty_entries_no_display",
                   false,
                   [](const Desk& d) { return platformWithoutDisplay(d, ";xcb;;"); },
                   {{1, noDisplay}}},
        shownWith("platform_list_empty_entries_with_display", {"QT_QPA_PLATFORM=;;xcb"}),
        shownWith("platform_xcb_with_arguments", {"QT_QPA_PLATFORM=xcb:nonsense=1"}),
        FaultCase {"platform_wayland_with_arguments_then_xcb_no_display",
                   false,
                   [](const Desk& d) { return platformWithoutDisplay(d, "Wayland:nonsense;xcb"); },
                   {{1, "falloff: cannot open a window: no Wayland compositor; no display\n"},
                    {1,
                     "falloff: cannot open a window: Qt's Wayland platform plugin \"wayland\" is not installed; no "
                     "display\n"}}},
        // Qt's default list: "wayland;xcb" in a Wayland session, but "xcb"
        // alone in GNOME's (however the session names it).
        FaultCase {"wayland_session_no_display",
                   false,
                   [](const Desk& d) { return sessionWithoutDisplay(d, {"XDG_SESSION_TYPE=wayland"}); },
                   {{1, "falloff: cannot open a window: no Wayland compositor; no display\n"},
                    {1,
                     "falloff: cannot open a window: Qt's Wayland platform plugin \"wayland\" is not installed; no "
                     "display\n"}}},
        sessionWithoutAnyDisplay("gnome_wayland_session_no_display",
                                 {"XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME"}, {{1, noDisplay}}),
        sessionWithoutAnyDisplay("ubuntu_gnome_wayland_session_no_display",
                                 {"XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=ubuntu:GNOME"}, {{1, noDisplay}}),
        sessionWithoutAnyDisplay("gnome_session_desktop_wayland_no_display",
                                 {"XDG_SESSION_TYPE=wayland", "XDG_SESSION_DESKTOP=gnome"}, {{1, noDisplay}}),
        // Nothing printed on success, whatever the runtime folder: none (su,
        // sudo, ssh, cron), a shared one, another user's, a missing one (in
        // a missing folder: Qt makes a missing folder silently where it can;
        // here it cannot, and says so in a critical message, which both the
        // logging rules and the handler keep off stderr).
        shownWith("runtime_dir_unset", {"-XDG_RUNTIME_DIR"}), shownWith("runtime_dir_tmp", {"XDG_RUNTIME_DIR=/tmp"}),
        FaultCase {"runtime_dir_of_another_user",
                   false,
                   [](const Desk& d) { return withDisplay(d, {"XDG_RUNTIME_DIR=" + othersFolder(d)}); },
                   {{0, ""}}},
        FaultCase {"runtime_dir_missing",
                   false,
                   [](const Desk& d) { return withDisplay(d, {"XDG_RUNTIME_DIR=" + (d.output / "missing/runtime")}); },
                   {{0, ""}}},
        FaultCase {"untrusted_x_cookie_no_keyboard_extension", false, untrustedCookie, {{0, ""}}},
        // Qt's warnings made fatal (Qt aborted on the first one).
        shownWith("qt_fatal_warnings_runtime_dir_unset", {"QT_FATAL_WARNINGS=1", "-XDG_RUNTIME_DIR"}),
        // Killed before the probe, the server is not there ("no display");
        // after it, the viewer's own line, never Qt's or Xlib's, or an abort.
        FaultCase {"x_server_killed_during_start_up", false, xServerKilledDuringStartUp, {{1, noDisplay}, {1, xLost}}},
        FaultCase {"window_connection_killed_while_shown", false, windowConnectionKilled, {{1, xLost}}},
        FaultCase {"x_connection_cut_while_qt_connects", false, xConnectionCutWhileQtConnects, {{1, xLost}}},
        // Qt's requests refused: was Qt's "no Qt platform plugin could be
        // initialized" (and SIGPIPE, with the signal not ignored).
        FaultCase {"x_server_stops_reading_qt", false, xServerStopsReading, {{1, xLost}}},
        // Qt's end seen after the window's: without the wait for Qt, 0.
        FaultCase {"window_connection_killed_end_seen_late", false, windowConnectionKilledEndSeenLate, {{1, xLost}}},
        FaultCase {"window_connection_killed_qt_logging_off", false, windowConnectionKilledUnlogged, {{1, xLost}}},
        FaultCase {"wayland_compositor_killed_during_start_up",
                   false,
                   compositorKilledDuringStartUp,
                   {{1, noCompositor}, {1, waylandLost}}},
        FaultCase {"memory_short_as_the_window_is_made", false, memoryShortAsTheWindowIsMade, {{1, notEnoughMemory}}},
        FaultCase {"codecs_library_missing",
                   false,
                   codecsLibraryMissing,
                   {{127,
                     std::string("falloff: cannot load the image: OpenCV's codecs library ") + FALLOFF_IMGCODECS_SONAME
                         + " cannot be loaded\n"}}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The processes `pid` has started and not reaped, as Linux lists them.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::istringstream list(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    for (pid_t child; list >> child;)
        children.push_back(child);
    return children;
}

// A viewer ended by a signal, as a session's end or a time-out ends it, while
// its probe of a silent X server waits: nothing it started outlives it, for
// it starts no process to probe (the probe is its own connection, bounded
// in the viewer itself).
TEST_F(EndToEnd, ProbeLeavesNoProcessBehind)
{
    const SilentXServer silent;
    cv::imwrite(work / "small.png", testPicture(200, 150, 2));
    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
        Viewer viewer(work.path, {work / "small.png"}, silent.name.c_str(), output.path);
        // Connected: the connection waits, unanswered, in the socket's backlog.
        pollfd pending {silent.socket->fd, POLLIN, 0};
        ASSERT_EQ(poll(&pending, 1, 20000), 1) << "the viewer did not connect; stderr: " << viewer.stderrText();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(viewer.running()) << "ended while the server is silent, status " << viewer.status;
        EXPECT_EQ(childrenOf(viewer.pid), std::vector<pid_t>()) << "processes of the viewer's own while it probes";
        kill(viewer.pid, signal);
        ASSERT_TRUE(viewer.waitForExit());
        EXPECT_EQ(viewer.status, 128 + signal);
        close(accept(silent.socket->fd, nullptr, nullptr)); // for the next viewer's to be seen
    }
}

// The load decodes a copy of the file in memory; every file of both corpora
// must load to exactly what OpenCV's own reading of the file gives, and no
// decoder may write a temporary file (OpenCV's imdecode does, for formats
// its decoders read from files only).
TEST(InMemoryLoad, MatchesImreadOnEveryCorpusFileAndWritesNoFile)
{
    const ScratchDir temporary;
    setenv("OPENCV_TEMP_PATH", temporary.path.c_str(), 1);
    int files = 0;
    for (const std::string dir : {"/fuzz/corpus/load", "/tests/bad_files"}) {
        const std::string full = std::string(FALLOFF_SOURCE_DIR) + dir;
        for (const std::string& name : listDirectory(full)) {
            if (name[0] == '.')
                continue;
            const std::string path = full + "/" + name;
            cv::Mat direct;
            try {
                direct = cv::imread(path, cv::IMREAD_COLOR);
            } catch (const cv::Exception&) {
            }
            const cv::Mat loaded = loadColourImage(path.c_str());
            ASSERT_EQ(loaded.size(), direct.size()) << path;
            if (!direct.empty()) {
                EXPECT_EQ(cv::norm(loaded, direct, cv::NORM_INF), 0) << path;
            }
            ++files;
        }
    }
    EXPECT_GT(files, 150);
    EXPECT_EQ(listDirectory(temporary.path), (std::set<std::string> {".", ".."})) << "a temporary file was left";
}

} // namespace

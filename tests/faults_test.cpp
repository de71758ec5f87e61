// Faults of the environment, each run through the real viewer: memory short
// (an address-space limit), the file cut short while it loads, a platform
// or an X server that cannot give a window (refused, full, silent), and the
// window destroyed by another client. Every one ends with a status, never a
// signal or a hang, with nothing on stderr but the program's own one line
// and the input file as it was.
#include "desktop.hpp"
#include "load_image.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <string>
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

// The part of `window` that is on the screen, as the X server shows it.
cv::Mat visiblePart(Display* display, Window window)
{
    int x, y;
    Window child;
    const cv::Size size = windowSize(display, window);
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    const int screenW = DisplayWidth(display, DefaultScreen(display));
    const int screenH = DisplayHeight(display, DefaultScreen(display));
    const int left = std::max(x, 0), top = std::max(y, 0);
    const int right = std::min(x + size.width, screenW), bottom = std::min(y + size.height, screenH);
    if (right <= left || bottom <= top)
        return cv::Mat();
    XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, unsigned(right - left),
                              unsigned(bottom - top), AllPlanes, ZPixmap);
    if (image == nullptr)
        return cv::Mat();
    cv::Mat shown(bottom - top, right - left, CV_8UC1);
    for (int r = 0; r < shown.rows; ++r)
        for (int c = 0; c < shown.cols; ++c)
            shown.at<std::uint8_t>(r, c) = std::uint8_t(XGetPixel(image, c, r) & 0xff);
    XDestroyImage(image);
    return shown;
}

// Runs the viewer on `file` and follows it to its end: when a window shows
// up, waits for a picture in it that is not black (the toolkit failing to
// draw it shows black) and presses a key. Checks stdout stays empty and
// that the file is as it was.
Outcome runViewer(const Desk& desk, const std::string& file, const char* display,
                  const std::vector<std::string>& env = {}, rlim_t addressSpace = 0, Clock::duration wait = patience)
{
    const std::string before = readFile(file);
    Viewer viewer(desk.work.path, {file}, display, desk.output.path, env, addressSpace);
    Display* x = desk.server.display;
    const Window window = display != nullptr && x != nullptr ? waitForViewerWindow(x, viewer, wait) : 0;
    if (window != 0) {
        bool drawn = false;
        const auto deadline = Clock::now() + wait;
        while (!drawn && Clock::now() < deadline) {
            const cv::Mat shown = visiblePart(x, window);
            double brightest = 0;
            if (!shown.empty())
                cv::minMaxLoc(shown, nullptr, &brightest);
            drawn = brightest > 32;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(drawn) << "the window stayed black";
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

// A tiny JPEG whose header declares 9808 x 65281 pixels (1.9 GB decoded).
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
    // Decoding 1.9 GB takes 5 s here alone, and four times that on a machine
    // as loaded as a whole test run on four cores makes it.
    return {runViewer(desk, path, desk.server.name.c_str(), {}, 3072 * MiB, std::chrono::seconds(90))};
}

// An uncompressed TIFF (whose decoder maps the file into memory) cut to a
// third of its length at a different moment of each run, the moments spread
// over the time a whole run takes. Without a display, a load that succeeds
// ends at once with the no-display line. Before the load read the file into
// memory, about one run in ten died of SIGBUS.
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

// A socket where an X server would listen, at a display number no server
// has (its lock file taken, as a server's would be), that accepts the
// connection and never answers.
std::vector<Outcome> serverThatDoesNotAnswer(const Desk& desk)
{
    int number = 3000 + int(getpid() % 3000);
    std::string lock;
    for (;; ++number) {
        lock = "/tmp/.X" + std::to_string(number) + "-lock";
        const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (fd >= 0) {
            const std::string pid = std::string(10 - std::to_string(getpid()).size(), ' ') + std::to_string(getpid());
            (void)!write(fd, (pid + "\n").c_str(), pid.size() + 1);
            close(fd);
            break;
        }
    }
    mkdir("/tmp/.X11-unix", 01777);
    const std::string socketPath = "/tmp/.X11-unix/X" + std::to_string(number);
    unlink(socketPath.c_str());
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listening, 8), 0);
    const std::string name = ":" + std::to_string(number);
    std::vector<Outcome> outcome {runViewer(desk, smallPicture(desk), name.c_str())};
    close(listening);
    unlink(socketPath.c_str());
    unlink(lock.c_str());
    return outcome;
}

// The window destroyed through Xlib by the test, as another client may.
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

std::vector<Outcome> windowDestroyedByAnotherClient(const Desk& desk)
{
    const std::string file = smallPicture(desk);
    Viewer viewer(desk.work.path, {file}, desk.server.name.c_str(), desk.output.path);
    Display* x = desk.server.display;
    const Window window = waitForViewerWindow(x, viewer);
    EXPECT_NE(window, 0u) << "no window; stderr: " << viewer.stderrText();
    if (window != 0) {
        waitForPicture(x, window, expectedPicture(file));
        // Destroyed while Qt still puts the picture through shared memory,
        // Qt waits forever for a completion that never comes; another client
        // destroying it later is what this row is about.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        XDestroyWindow(x, window);
        XSync(x, False);
    }
    EXPECT_TRUE(viewer.waitForExit()) << "still running after its window was destroyed; stderr: "
                                      << viewer.stderrText();
    return {{viewer.status, viewer.stderrText()}};
}

struct FaultCase {
    const char* name;
    bool limitsAddressSpace;
    std::vector<Outcome> (*probe)(const Desk&);
    std::vector<Outcome> allowed; // each run must end in one of these
};
std::ostream& operator<<(std::ostream& os, const FaultCase& c)
{
    return os << c.name;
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
        // The load may or may not fit; the window cannot.
        FaultCase {"photo_in_250_MiB",
                   true,
                   [](const Desk& d) { return photoUnder(d, 250 * MiB); },
                   {{255, ""}, {1, notEnoughMemory}}},
        FaultCase {"photo_in_600_MiB",
                   true,
                   [](const Desk& d) { return photoUnder(d, 600 * MiB); },
                   {{255, ""}, {1, notEnoughMemory}}},
        // Whether the window fits depends on the number of cores (OpenCV's
        // workers); what must not happen is a black window.
        FaultCase {"photo_in_1200_MiB",
                   true,
                   [](const Desk& d) { return photoUnder(d, 1200 * MiB); },
                   {{255, ""}, {1, notEnoughMemory}, {0, ""}}},
        // Decoded, it is shown scaled down to the screen, when it fits at all.
        FaultCase {"jpeg_declaring_9808_by_65281_in_3_GiB",
                   true,
                   hugeDeclaredJpeg,
                   {{255, ""}, {1, notEnoughMemory}, {0, ""}}},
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
        FaultCase {"desktop_properties_out_of_range", false, desktopPropertiesOutOfRange, {{0, ""}}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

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

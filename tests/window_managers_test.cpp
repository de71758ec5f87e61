// The viewer under real window managers (openbox, xfwm4, mutter) on a
// 1920x1080 screen, as a user of each desktop meets it: where the window
// lands, what it shows for images smaller and larger than the screen, on a
// high-density screen, and which input ends it.
#include "area_fold.hpp"
#include "desktop.hpp"
#include "fit_to_screen.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace desktop;

const cv::Size screenSize(1920, 1080);

// _NET_FRAME_EXTENTS of a managed window: left, right, top, bottom.
FrameExtents frameOf(Display* display, Window window)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    FrameExtents frame;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data)
            == Success
        && data != nullptr && count == 4 && format == 32) {
        const long* v = reinterpret_cast<const long*>(data);
        frame = FrameExtents {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
    }
    if (data != nullptr)
        XFree(data);
    return frame;
}

// Where the window's client area is on the screen.
cv::Rect onScreen(Display* display, Window window)
{
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return cv::Rect(cv::Point(x, y), windowSize(display, window));
}

cv::Rect withFrame(const cv::Rect& client, const FrameExtents& f)
{
    return cv::Rect(client.x - f.left, client.y - f.top, client.width + f.left + f.right,
                    client.height + f.top + f.bottom);
}

// What the viewer should show for `filtered` in a window with `frame` on the
// test's screen (whose work area is the whole screen): 1:1, or the copy
// scaled down to fit.
cv::Mat fittedPicture(const cv::Mat& filtered, const FrameExtents& frame)
{
    const cv::Size size = fitToScreen(filtered.size(), screenSize, frame);
    if (size == filtered.size())
        return filtered;
    return areaFold(filtered, size);
}

// The close a pager or taskbar asks of the window manager, which then sends
// the window WM_DELETE_WINDOW as its own close button does.
void closeAsAPagerDoes(Display* display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // from a pager
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

// Whether the window manager has given `window` the keyboard focus, waiting
// for it to do so.
bool waitForFocus(Display* display, Window window)
{
    const auto deadline = Clock::now() + patience;
    do {
        Window focus;
        int revert;
        XGetInputFocus(display, &focus, &revert);
        if (focus == window)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

// Presses and releases `keys` in order, as one chord, on whatever window has
// the focus.
void typeChord(Display* display, const std::vector<KeySym>& keys)
{
    for (KeySym k : keys)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, k), True, CurrentTime);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, *k), False, CurrentTime);
    XFlush(display);
}

void keyToTheFocusedWindow(Display* display, Window)
{
    typeChord(display, {XK_a});
}

// One desktop: the server, a window manager on it and the viewer's files.
struct Desktop {
    VirtualServer server;
    ScratchDir home, work, output;
    WindowManager manager;
    Desktop(const std::string& wm, int dpi) : server("1920x1080x24", dpi), manager(server, wm, home.path) { }
};

// Writes a test picture of `size` and returns its path; PNG at the fastest
// compression, so that the 24-megapixel rows stay quick.
std::string writePicture(const ScratchDir& work, cv::Size size, int seed)
{
    std::string path = work / "picture.png";
    cv::imwrite(path, testPicture(size.width, size.height, seed), {cv::IMWRITE_PNG_COMPRESSION, 1});
    return path;
}

struct DesktopCase {
    const char* name;
    const char* wm;
    cv::Size image;
    void (*end)(Display*, Window);
    int dpi = 0;                       // the server's, 0 for its default (96)
    std::vector<std::string> env = {}; // for the viewer
};
std::ostream& operator<<(std::ostream& os, const DesktopCase& c)
{
    return os << c.name;
}

class UnderAWindowManager : public testing::TestWithParam<DesktopCase> { };

TEST_P(UnderAWindowManager, TheWholeWindowIsOnScreenShowingTheWholeImage)
{
    const DesktopCase& c = GetParam();
    Desktop desk(c.wm, c.dpi);
    Display* display = desk.server.display;
    ASSERT_NE(display, nullptr) << "Xvfb did not start";
    ASSERT_TRUE(desk.manager.ready) << c.wm << " did not start";
    const std::string path = writePicture(desk.work, c.image, c.image.width % 7);
    const cv::Mat filtered = expectedPicture(path);

    Viewer viewer(desk.work.path, {path}, desk.server.name.c_str(), desk.output.path, c.env);
    const Window window = waitForViewerWindow(display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    // The frame is known once the window is managed; the picture settles
    // after the toolkit has sized the window.
    FrameExtents frame;
    const auto deadline = Clock::now() + patience;
    while ((frame = frameOf(display, window)).top == 0 && frame.left == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const cv::Mat expected = fittedPicture(filtered, frame);
    const cv::Mat shown = waitForPicture(display, window, expected);
    ASSERT_EQ(windowSize(display, window), expected.size());
    ASSERT_EQ(shown.size(), expected.size()) << "the window reaches past the screen";
    EXPECT_EQ(cv::norm(shown, expected, cv::NORM_INF), 0) << "the window does not show the expected picture";
    if (expected.size() != filtered.size()) {
        // Scaled: one side has all the room there is.
        EXPECT_TRUE(expected.cols + frame.left + frame.right == screenSize.width
                    || expected.rows + frame.top + frame.bottom == screenSize.height);
    }

    // Centred, frame included (the margins on either side differ by at most
    // the odd pixel), once the viewer has moved it: it may show its picture
    // a few milliseconds before.
    const cv::Rect screen(cv::Point(0, 0), screenSize);
    const auto centred = [&screen](const cv::Rect& r) {
        return std::abs(r.x - (screen.width - r.br().x)) <= 1 && std::abs(r.y - (screen.height - r.br().y)) <= 1;
    };
    const auto moved = Clock::now() + patience;
    while (!centred(withFrame(onScreen(display, window), frame)) && Clock::now() < moved)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const cv::Rect client = onScreen(display, window);
    const cv::Rect outer = withFrame(client, frame);
    EXPECT_EQ(outer & screen, outer) << "the frame " << outer << " is not wholly on the screen";
    EXPECT_TRUE(centred(outer)) << "the frame " << outer << " is not centred";
    const cv::Point centre(client.x + expected.cols / 2, client.y + expected.rows / 2);
    EXPECT_TRUE(screen.contains(centre)) << "the image's centre " << centre << " is off screen";

    ASSERT_TRUE(waitForFocus(display, window)) << "the new window did not get the keyboard focus";
    c.end(display, window);
    ASSERT_TRUE(viewer.waitForExit()) << "still running after the window was done with";
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer, Stderr::Empty);
}

std::vector<DesktopCase> windowManagerTable()
{
    struct Image {
        const char* name;
        cv::Size size;
    };
    const Image images[] = {
        {"200x150", {200, 150}}, {"1280x720", {1280, 720}}, {"6000x4000", {6000, 4000}}, {"1000x5000", {1000, 5000}}};
    static std::vector<std::string> names;
    std::vector<DesktopCase> rows;
    for (const char* wm : {"openbox", "xfwm4", "mutter"})
        for (const Image& image : images)
            for (const bool key : {true, false}) {
                names.push_back(std::string(wm) + "_" + image.name + (key ? "_key" : "_close"));
                rows.push_back({nullptr, wm, image.size, key ? keyToTheFocusedWindow : closeAsAPagerDoes});
            }
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].name = names[i].c_str();
    // A high-density screen, told by the server's dpi or by Qt's own
    // variable: shown in the screen's pixels as anywhere else.
    rows.push_back({"openbox_192dpi_200x150", "openbox", {200, 150}, keyToTheFocusedWindow, 192});
    rows.push_back({"openbox_192dpi_6000x4000", "openbox", {6000, 4000}, closeAsAPagerDoes, 192});
    rows.push_back({"openbox_qt_scale_2_200x150", "openbox", {200, 150}, closeAsAPagerDoes, 0, {"QT_SCALE_FACTOR=2"}});
    rows.push_back(
        {"openbox_qt_scale_2_6000x4000", "openbox", {6000, 4000}, keyToTheFocusedWindow, 0, {"QT_SCALE_FACTOR=2"}});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Desktops, UnderAWindowManager, testing::ValuesIn(windowManagerTable()),
                         [](const testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

// The README's screenshot: the sample under openbox, grabbed from the root
// window. Written to the file FALLOFF_SCREENSHOT names, when it is set, at
// half size:
//   FALLOFF_SCREENSHOT=$PWD/docs/openbox.jpg build/tests/window_managers_test --gtest_filter='Screenshot*'
TEST(Screenshot, OfTheSampleUnderOpenboxShowsItsWindow)
{
    Desktop desk("openbox", 0);
    Display* display = desk.server.display;
    ASSERT_NE(display, nullptr) << "Xvfb did not start";
    ASSERT_TRUE(desk.manager.ready) << "openbox did not start";
    // A desktop's colour rather than the bare server's black.
    XSetWindowBackground(display, DefaultRootWindow(display), 0x35506b);
    XClearWindow(display, DefaultRootWindow(display));
    const std::string sample = std::string(FALLOFF_SOURCE_DIR) + "/quor.jpg";
    const cv::Mat expected = expectedPicture(sample);
    Viewer viewer(desk.work.path, {sample}, desk.server.name.c_str(), desk.output.path);
    const Window window = waitForViewerWindow(display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    ASSERT_EQ(cv::norm(waitForPicture(display, window, expected), expected, cv::NORM_INF), 0);
    // Once it is centred, where it stays.
    const FrameExtents frame = frameOf(display, window);
    const cv::Point centred((screenSize.width - expected.cols - frame.left - frame.right) / 2 + frame.left,
                            (screenSize.height - expected.rows - frame.top - frame.bottom) / 2 + frame.top);
    const auto deadline = Clock::now() + patience;
    while (onScreen(display, window).tl() != centred && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const cv::Rect client = onScreen(display, window);
    ASSERT_EQ(client.tl(), centred);

    const cv::Mat screen = grab(display, DefaultRootWindow(display));
    ASSERT_EQ(screen.size(), screenSize);
    EXPECT_EQ(cv::norm(screen(client), expected, cv::NORM_INF), 0) << "the screen does not show the picture";
    EXPECT_EQ(screen.at<cv::Vec3b>(5, 5), cv::Vec3b(0x6b, 0x50, 0x35)) << "not the desktop's colour";
    if (const char* out = std::getenv("FALLOFF_SCREENSHOT")) {
        cv::Mat half;
        cv::resize(screen, half, screenSize / 2, 0, 0, cv::INTER_AREA);
        EXPECT_TRUE(cv::imwrite(out, half, {cv::IMWRITE_JPEG_QUALITY, 90})) << out;
    }
    closeAsAPagerDoes(display, window);
    ASSERT_TRUE(viewer.waitForExit());
    EXPECT_EQ(viewer.status, 0);
}

struct KeyCase {
    const char* name;
    std::vector<KeySym> chord; // pressed in order, released in reverse
    bool ends;
};
std::ostream& operator<<(std::ostream& os, const KeyCase& c)
{
    return os << c.name;
}

class Keys : public testing::TestWithParam<KeyCase> { };

// Which keys end the program: every key, on its own or with Shift, Alt or
// Super held (the press of the modifier itself ends it), except Ctrl and what is typed while only Ctrl is held, which
// the toolkit keeps for its own shortcuts, and Tab (with Shift or not), which
// it takes to move the keyboard focus.
TEST_P(Keys, EndTheProgramOrNot)
{
    const KeyCase& c = GetParam();
    Desktop desk("openbox", 0);
    Display* display = desk.server.display;
    ASSERT_NE(display, nullptr) << "Xvfb did not start";
    ASSERT_TRUE(desk.manager.ready) << "openbox did not start";
    const std::string path = writePicture(desk.work, {200, 150}, 3);
    const cv::Mat expected = expectedPicture(path);
    Viewer viewer(desk.work.path, {path}, desk.server.name.c_str(), desk.output.path);
    const Window window = waitForViewerWindow(display, viewer);
    ASSERT_NE(window, 0u) << "no window titled \"test\"; stderr: " << viewer.stderrText();
    ASSERT_EQ(cv::norm(waitForPicture(display, window, expected), expected, cv::NORM_INF), 0);
    ASSERT_TRUE(waitForFocus(display, window));

    typeChord(display, c.chord);
    if (c.ends) {
        ASSERT_TRUE(viewer.waitForExit()) << "the key did not end the program";
    } else {
        // Long enough for a key that ends the program to have done so: one
        // that does ends it within a wait slice or two.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(viewer.running()) << "the key ended the program";
        closeAsAPagerDoes(display, window);
        ASSERT_TRUE(viewer.waitForExit());
    }
    EXPECT_EQ(viewer.status, 0);
    expectSilence(viewer, Stderr::Empty);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, Keys,
    testing::Values(KeyCase {"letter", {XK_a}, true}, KeyCase {"escape", {XK_Escape}, true},
                    KeyCase {"return", {XK_Return}, true}, KeyCase {"space", {XK_space}, true},
                    KeyCase {"backspace", {XK_BackSpace}, true}, KeyCase {"tab", {XK_Tab}, false},
                    KeyCase {"f1", {XK_F1}, true}, KeyCase {"arrow", {XK_Left}, true},
                    KeyCase {"delete", {XK_Delete}, true}, KeyCase {"menu", {XK_Menu}, true},
                    KeyCase {"shift_alone", {XK_Shift_L}, true}, KeyCase {"alt_alone", {XK_Alt_L}, true},
                    KeyCase {"super_alone", {XK_Super_L}, true}, KeyCase {"caps_lock", {XK_Caps_Lock}, true},
                    KeyCase {"shift_a", {XK_Shift_L, XK_a}, true}, KeyCase {"alt_a", {XK_Alt_L, XK_a}, true},
                    KeyCase {"ctrl_shift_q", {XK_Control_L, XK_Shift_L, XK_q}, true},
                    KeyCase {"ctrl_alt_q", {XK_Control_L, XK_Alt_L, XK_q}, true},
                    KeyCase {"ctrl_alone", {XK_Control_L}, false}, KeyCase {"right_ctrl_alone", {XK_Control_R}, false},
                    KeyCase {"ctrl_q", {XK_Control_L, XK_q}, false}, KeyCase {"ctrl_w", {XK_Control_L, XK_w}, false},
                    KeyCase {"ctrl_c", {XK_Control_L, XK_c}, false},
                    KeyCase {"ctrl_escape", {XK_Control_L, XK_Escape}, false}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

} // namespace

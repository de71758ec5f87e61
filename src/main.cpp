// falloff [IMAGE]: darkens IMAGE towards its borders and shows it in a window
// titled "test" until a key is pressed or the window is closed.
//
// Exit status: 0 once the window is done with; -1 (255 in a shell) when the
// image cannot be loaded, before any window exists; 1 when no window can be
// opened, with one line on stderr. Nothing else is printed; no file is written.
#include "load_image.hpp"
#include "radial_falloff.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const windowName = "test";

// Qt's X11 platform aborts the process when it cannot reach the display.
// Asking the X server first turns that into a message and a plain exit.
// Another Qt platform chosen by the user is left to Qt.
bool displayReachable()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0)
        return true;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

// Qt's X11 platform loads Mesa's OpenGL driver and LLVM (about 50 ms and
// 50 MiB) for an integration no HighGUI window uses, and OpenCV searches its
// library folder for UI plugins (10-14 ms) before it takes the Qt backend
// built in. Both are turned off unless the user has set them.
void preferPlainWindows()
{
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    setenv("OPENCV_UI_BACKEND", "QT", 0);
}

// True while the window is on screen. Once the user closes it, Qt's HighGUI
// forgets the window and its properties read as negative.
bool windowOpen()
{
    return cv::getWindowProperty(windowName, cv::WND_PROP_VISIBLE) > 0;
}

} // namespace

int main(int argc, char** argv)
{
    // OpenCV logs warnings of its own to stderr (a missing file is one).
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    preferPlainWindows();

    // Choose: exactly one argument names the image; none or several mean the
    // default in the current directory.
    const char* path = argc == 2 ? argv[1] : "quor.jpg";

    // Load, as 8-bit, three-channel colour whatever the file holds.
    cv::Mat image = loadColourImage(path);
    if (image.empty())
        return -1;

    // Filter, in place.
    applyRadialFalloff(image);

    // Show, 1:1: WINDOW_AUTOSIZE alone gets Qt's toolbar and status bar, which
    // widen the window past the image and rescale small images.
    if (!displayReachable()) {
        std::fputs("falloff: cannot open a window: no display\n", stderr);
        return 1;
    }
    cv::namedWindow(windowName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::imshow(windowName, image);

    // Wait, without a time limit, for a key. cv::waitKey(0) would go on
    // blocking after the window is closed, so wait in slices and stop when
    // the window is gone.
    while (cv::waitKey(100) == -1 && windowOpen()) { }
    return 0;
}

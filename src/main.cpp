// falloff [IMAGE]: darkens IMAGE towards its borders and shows it in a window
// titled "test" until a key is pressed or the window is closed.
//
// Exit status: 0 once the window is done with; -1 (255 in a shell) when the
// image cannot be loaded, before any window exists; 1 when no window can be
// opened or the image cannot be shown, with one line on stderr. Nothing else
// is printed; no file is written.
#include "display.hpp"
#include "fit_to_screen.hpp"
#include "load_image.hpp"
#include "radial_falloff.hpp"
#include "window.hpp"
#include "x11_desktop.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

const char* const windowName = "test";

// Milliseconds per wait: a window closed by the user is noticed within this.
// Measured from a window manager's close request to the end of the process,
// medians of 11 under openbox, xfwm4 and mutter: 73, 77 and 78 ms with 100 ms
// slices, 32, 34 and 33 ms with 10 ms ones. Idle, the viewer used 0.29 s of
// CPU in 10 s either way: Qt's wait polls every millisecond whatever the slice.
const int waitSlice = 10;
// How many slices to wait for the window manager to map the window, to check
// where it put it (2 s): far more than the window managers tested need.
const int placementSlices = 200;

// Qt's X11 platform loads Mesa's OpenGL driver and LLVM (about 50 ms and
// 50 MiB) for an integration no HighGUI window uses, and OpenCV searches its
// library folder for UI plugins (10-14 ms) before it takes the Qt backend
// built in. Both are turned off unless the user has set them.
void preferPlainWindows()
{
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    setenv("OPENCV_UI_BACKEND", "QT", 0);
}

// Qt scales windows on a high-density screen (by the X server's dpi, or
// QT_SCALE_FACTOR): a 6000x4000 photo became a 12000x8000 window. The picture
// is shown in the screen's own pixels instead, exactly as on any screen: the
// window holds nothing but the image, so there is no text or control for the
// scale to enlarge, and doubling would only blur and halve what fits. Set
// before Qt starts, which is at the first window.
void showInDevicePixels()
{
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    unsetenv("QT_SCALE_FACTOR");
    unsetenv("QT_SCREEN_SCALE_FACTORS");
}

// True while the window is on screen. Once the user closes it, Qt's HighGUI
// forgets the window and its properties read as negative; destroyed by
// another client, it stays in HighGUI's books.
bool windowOpen()
{
    return cv::getWindowProperty(windowName, cv::WND_PROP_VISIBLE) > 0 && !windowDestroyed(windowName);
}

int cannotShow(const std::string& why)
{
    std::fputs(("falloff: cannot show the image: " + why + "\n").c_str(), stderr);
    return 1;
}

} // namespace

// Past the load, a failure to get memory or a thread (OpenCV throws
// cv::Exception or std::bad_alloc, the C++ library std::system_error) ends
// the program with its one line rather than an abort.
int main(int argc, char** argv)
try {
    // OpenCV logs warnings of its own to stderr (a missing file is one).
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

    // Choose: exactly one argument names the image; none or several mean the
    // default in the current directory.
    const char* path = argc == 2 ? argv[1] : "quor.jpg";

    // Load, as 8-bit, three-channel colour whatever the file holds.
    cv::Mat image = loadColourImage(path);
    if (image.empty())
        return -1;

    // Filter, in place, the whole image.
    applyRadialFalloff(image);

    // Show. Qt aborts, or hangs, where no window can be had; asked first,
    // the viewer says why in one line.
    if (const std::string why = chooseWindowPlatform(); !why.empty()) {
        std::fputs(("falloff: cannot open a window: " + why + "\n").c_str(), stderr);
        return 1;
    }
    // The toolkit starts with the settings it reads at start-up; on X the
    // window manager is asked about its frame first, to answer meanwhile.
    const bool onX11 = windowOnX11() && connectToDesktop();
    preferPlainWindows();
    showInDevicePixels();
    startToolkit();
    // An image larger than the usable area of the monitor the window goes on
    // (less panels and the window's frame) is shown as a copy scaled down to
    // fit, averaging the filtered pixels; the full image is let go before the
    // window takes its own copies.
    const ScreenRoom room = onX11 ? readScreenRoom(image.size()) : toolkitScreenRoom();
    const cv::Size shownSize = room.known ? fitToScreen(image.size(), room.workArea.size(), room.frame) : image.size();
    if (!roomToShow(shownSize))
        return cannotShow("not enough memory");
    if (shownSize != image.size()) {
        cv::Mat shown;
        cv::resize(image, shown, shownSize, 0, 0, cv::INTER_AREA);
        image = shown;
    }
    showPicture(windowName, image, room);

    // Wait, without a time limit, for a key. cv::waitKey(0) would go on
    // blocking after the window is closed, so wait in slices and stop when
    // the window is gone. In the first slices, once the window manager has
    // mapped the window where it places new windows, it is moved into the
    // chosen monitor if it is not wholly there.
    int placing = onX11 ? placementSlices : 0;
    while (cv::waitKey(waitSlice) == -1 && windowOpen())
        if (placing > 0)
            placing = placeWithinMonitor(windowName, room) ? 0 : placing - 1;
    return 0;
} catch (const cv::Exception& e) {
    return cannotShow(e.code == cv::Error::StsNoMem ? "not enough memory" : e.err);
} catch (const std::bad_alloc&) {
    return cannotShow("not enough memory");
} catch (const std::exception& e) {
    return cannotShow(e.what());
}

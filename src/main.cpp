// falloff [IMAGE]: darkens IMAGE towards its borders and shows it in a window
// titled "test" until a key is pressed or the window is closed.
//
// Exit status: 0 once the window is done with; -1 (255 in a shell) when the
// image cannot be loaded, before any window exists; 1 when no window can be
// opened, with one line on stderr. Nothing else is printed; no file is written.
#include "display.hpp"
#include "load_image.hpp"
#include "radial_falloff.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>

#include <cstdio>
#include <exception>
#include <string>

namespace {

const char* const windowName = "test";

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

    // Filter, in place.
    applyRadialFalloff(image);

    // Show, 1:1: WINDOW_AUTOSIZE alone gets Qt's toolbar and status bar, which
    // widen the window past the image and rescale small images.
    if (const std::string why = chooseWindowPlatform(); !why.empty()) {
        std::fputs(("falloff: cannot open a window: " + why + "\n").c_str(), stderr);
        return 1;
    }
    if (!roomToShow(image.size()))
        return cannotShow("not enough memory");
    cv::namedWindow(windowName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::imshow(windowName, image);

    // Wait, without a time limit, for a key. cv::waitKey(0) would go on
    // blocking after the window is closed, so wait in slices and stop when
    // the window is gone.
    while (cv::waitKey(100) == -1 && windowOpen()) { }
    return 0;
} catch (const cv::Exception& e) {
    return cannotShow(e.code == cv::Error::StsNoMem ? "not enough memory" : e.err);
} catch (const std::bad_alloc&) {
    return cannotShow("not enough memory");
} catch (const std::exception& e) {
    return cannotShow(e.what());
}

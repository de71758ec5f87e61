// SPDX-License-Identifier: MIT
// falloff [IMAGE]: darkens IMAGE towards its borders and shows it in a window
// titled "test" until a key is pressed or the window is closed.
//
// Exit status: 0 once the window is done with; -1 (255 in a shell) when the
// image cannot be loaded, before any window exists; 1 when no window can be
// opened or the image cannot be shown, with one line on stderr; 127, with
// one line, when the image needs OpenCV's codecs library and it cannot be
// loaded (the dynamic loader's status for a missing library). Nothing else
// is printed; no file is written.
#include "area_fold.hpp"
#include "codecs_on_demand.hpp"
#include "display.hpp"
#include "fit_to_screen.hpp"
#include "load_image.hpp"
#include "message_guard.hpp"
#include "radial_falloff.hpp"
#include "window.hpp"
#include "x11_desktop.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>

#include <sys/stat.h>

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
// where it put it (10 s). Quiet, every window manager tested maps it within
// 100 ms; with two test suites at once on fifteen cores mutter once took over
// 2 s, the earlier bound, and its window stayed where it had put it, on the
// other monitor. Waiting costs nothing: the check ends once it is placed.
const int placementSlices = 1000;

// Qt's X11 platform loads Mesa's OpenGL driver and LLVM (about 50 ms and
// 50 MiB) for an integration no HighGUI window uses, and OpenCV searches its
// library folder for UI plugins (10-14 ms) before it takes the Qt backend
// built in. Both are turned off unless the user has set them.
void preferPlainWindows()
{
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    setenv("OPENCV_UI_BACKEND", "QT", 0);
}

// What Qt starts for a window with text, controls and a desktop around it,
// and a window holding only an image does not need; each only where the user
// has not chosen otherwise. Measured under Xvfb (strace -tt, a 1080p photo):
//   - the session bus: with DISPLAY set and no bus, libdbus autolaunches one
//     (dbus-launch and a dbus-daemon that outlive the viewer, about 3 s when
//     dbus-launch is installed). Where there is a bus in the usual place
//     ($XDG_RUNTIME_DIR/bus) libdbus finds it itself; elsewhere the address
//     "disabled:" makes every connection fail at once.
//   - the input method: the compose plugin reads the locale's Compose table
//     (15-17 ms); keys reach the window without one, and nothing here takes
//     text.
//   - the platform theme: on a GNOME or a KDE session Qt loads GTK 3's or
//     KDE's theme (GTK's alone some 40 ms) for palettes, fonts and dialogs
//     the window never shows; Qt's own generic theme needs no library.
void startOnlyWhatAPictureNeeds()
{
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat bus { };
        const bool usualBus = runtime != nullptr && *runtime == '/'
            && stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode);
        if (!usualBus)
            setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    }
    setenv("QT_IM_MODULE", "none", 0);
    setenv("QT_QPA_PLATFORMTHEME", "generic", 0);
}

// Qt scales windows on a high-density screen (by the X server's dpi, or
// QT_SCALE_FACTOR): a 6000x4000 photo became a 12000x8000 window. The picture
// is shown in the screen's own pixels instead, exactly as on any screen: the
// window holds nothing but the image, so there is no text or control for the
// scale to enlarge, and doubling would only blur and halve what fits. Set
// before startToolkit: Qt reads them as it starts.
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
    throwIfToolkitFailed();
    if (cv::getWindowProperty(windowName, cv::WND_PROP_VISIBLE) <= 0)
        return false;
    if (!windowDestroyed(windowName))
        return true;
    // Also when the server closed the window's whole connection
    // (XKillClient): that ends with the line of a lost display instead.
    endIfToolkitLostDisplay();
    return false;
}

// The picture shown for `file` at `shown` pixels: each band of rows filtered
// as it is decoded, as a band of the whole image, then folded into the shown
// picture and dropped; shown 1:1, the rows are decoded straight into the
// picture and filtered there while in cache. Empty when the file fails
// midway.
cv::Mat decodeShown(ImageFile& file, cv::Size shown)
{
    const FalloffBands filter(file.size());
    if (shown == file.size()) {
        cv::Mat picture(shown, CV_8UC3);
        const RowSink inPlace {[&picture](int first, int count) { return picture.rowRange(first, first + count); },
                               [&filter](cv::Mat& band, int first) { filter.apply(band, first); }};
        return file.decode(inPlace) ? picture : cv::Mat();
    }
    AreaFold fold(file.size(), shown);
    const RowSink folded = oneBandAtATime(file.size().width, [&filter, &fold](cv::Mat& band, int first) {
        filter.apply(band, first);
        fold.add(band);
    });
    return file.decode(folded) ? fold.picture() : cv::Mat();
}

// Whether every pixel of `file` decodes, each band dropped as it comes: what
// tells a bad file (-1) from a good one where the picture cannot be shown.
bool decodesWhole(ImageFile& file)
{
    return file.decode(oneBandAtATime(file.size().width, [](cv::Mat&, int) {}));
}

// On Wayland the compositor says which output the window is on only once it
// is there (sway puts it on the focused one). When that is another than the
// one the picture was fitted to and the image would be shown at another size
// there, it is decoded again at that size and the window mapped anew. True
// once that is settled, either way; false while the window is not yet on
// another output. The same file is opened again: its bands were dropped.
bool fittedToItsOutput(const ImageFile& file, const cv::Mat& shown, const ScreenRoom& room)
{
    const cv::Size imageSize = file.size();
    const ScreenRoom there = roomOfAnotherScreen(windowName, room);
    if (!there.known)
        return false;
    const cv::Size size = fitToScreen(imageSize, there.workArea.size(), there.frame);
    if (size == shown.size() || !roomToShow(size, imageSize.width, file.heldWhileDecoding()))
        return true;
    ImageFile again(file.sameFile().c_str());
    if (again.size() != imageSize)
        return true;
    const cv::Mat picture = decodeShown(again, size);
    if (!picture.empty())
        showPictureAgain(windowName, picture);
    return true;
}

int cannotShow(const std::string& why)
{
    std::fputs(("falloff: cannot show the image: " + why + "\n").c_str(), stderr);
    return 1;
}

// The status the dynamic loader ends a program with when a library it needs
// is missing: as the program would end if it linked the codecs library.
int codecsMissing()
{
    std::fputs((std::string("falloff: cannot load the image: OpenCV's codecs library ") + openCvCodecsMissing()
                + " cannot be loaded\n")
                   .c_str(),
               stderr);
    return 127;
}

} // namespace

// Past the load, a failure to get memory or a thread (OpenCV throws
// cv::Exception or std::bad_alloc, the C++ library std::system_error) ends
// the program with its one line rather than an abort.
int main(int argc, char** argv)
try {
    // OpenCV logs warnings of its own to stderr (a missing file is one).
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

    // The viewer's own work starts no thread: OpenCV's conversions run on
    // the calling thread instead of a pool of workers (one a core).
    cv::setNumThreads(0);

    // Choose: exactly one argument names the image; none or several mean the
    // default in the current directory.
    const char* path = argc == 2 ? argv[1] : "quor.jpg";

    // Read the header: the image's size, before any pixel is decoded. A file
    // that cannot be loaded is -1, silently.
    ImageFile file(path);
    if (file.outOfMemory())
        return cannotShow("not enough memory");
    if (!file.readable())
        return openCvCodecsMissing() != nullptr ? codecsMissing() : -1;

    // Choose the window platform. Qt aborts, or hangs, where no window can
    // be had; asked first, the viewer says why in one line. A bad file is -1
    // all the same: its pixels are decoded (and dropped) to tell.
    if (const std::string why = chooseWindowPlatform(); !why.empty()) {
        if (!decodesWhole(file))
            return -1;
        std::fputs(("falloff: cannot open a window: " + why + "\n").c_str(), stderr);
        return 1;
    }
    // From here on Qt's and OpenCV's messages are kept off stderr, and the
    // display lost ends the viewer with its one line.
    guardToolkitMessages();

    // The toolkit starts with the settings it reads at start-up. On X the
    // desktop is asked through the viewer's own connection, made by the
    // choice (which asked the window manager about its frame at once, to
    // answer meanwhile); the toolkit starts once the pixels have decoded,
    // since Qt's xcb platform makes windows of its own as it starts, and a
    // file that fails midway is -1 before any window. On Wayland the outputs
    // are the toolkit's to tell.
    const bool onX11 = windowOnX11();
    preferPlainWindows();
    startOnlyWhatAPictureNeeds();
    showInDevicePixels();
    if (!onX11)
        startToolkit();

    // The room: an image larger than the usable area of the monitor the
    // window goes on (less panels and the window's frame) is shown scaled
    // down to fit.
    const ScreenRoom room = onX11 ? readScreenRoom(file.size()) : toolkitScreenRoom(file.size());
    const cv::Size shownSize = room.known ? fitToScreen(file.size(), room.workArea.size(), room.frame) : file.size();
    if (!roomToShow(shownSize, file.size().width, file.heldWhileDecoding())) {
        if (!decodesWhole(file))
            return -1;
        return cannotShow("not enough memory");
    }

    // Decode in row bands, filter each band, fold it into the shown picture.
    // A failure midway is still -1, before any window.
    cv::Mat image = decodeShown(file, shownSize);
    if (image.empty())
        return -1;

    // Show: the window is mapped at its final size, with its picture.
    startToolkit();
    showPicture(windowName, image, room);

    // Wait, without a time limit, for a key. cv::waitKey(0) would go on
    // blocking after the window is closed, so wait in slices and stop when
    // the window is gone. In the first slices, once the window manager has
    // mapped the window where it places new windows, it is moved into the
    // chosen monitor if it is not wholly there (X); once the compositor has
    // put it on an output, it is fitted to that output (Wayland).
    int placing = placementSlices;
    while (cv::waitKey(waitSlice) == -1 && windowOpen())
        if (placing > 0) {
            const bool placed = onX11 ? placeWithinMonitor(windowName, room) : fittedToItsOutput(file, image, room);
            placing = placed ? 0 : placing - 1;
        }
    return 0;
} catch (const cv::Exception& e) {
    return cannotShow(e.code == cv::Error::StsNoMem ? "not enough memory" : e.err);
} catch (const std::bad_alloc&) {
    return cannotShow("not enough memory");
} catch (const std::exception& e) {
    return cannotShow(e.what());
}

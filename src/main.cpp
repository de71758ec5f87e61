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
#include "picture_memory.hpp"
#include "radial_falloff.hpp"
#include "window.hpp"
#include "x11_desktop.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const windowName = "test";

// Milliseconds per wait: a window closed by the user is noticed within this.
// Shorter slices cost no CPU: Qt's wait polls every millisecond whatever the
// slice (docs/2027-01-03-measurements.md).
const int waitSlice = 10;
// How many slices to wait for the window manager to map the window, to check
// where it put it (10 s): far beyond what a loaded machine takes, and free:
// on X the check ends once the window is placed; on Wayland, where it goes
// on for a move to another output, it asks only the toolkit's own state.
const int placementSlices = 1000;

// What Qt and OpenCV read from the environment as they start and have no
// other switch for, each set only where the user has not set it (the
// scale factors excepted):
void setToolkitEnvironment()
{
    // Qt's X11 platform loads Mesa's OpenGL driver and LLVM for an
    // integration no HighGUI window uses.
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    // OpenCV searches its library folder for UI plugins before it takes the
    // Qt backend built in.
    setenv("OPENCV_UI_BACKEND", "QT", 0);
    // With DISPLAY set and no session bus, libdbus autolaunches one (a
    // dbus-launch and a dbus-daemon that outlive the viewer); where there is
    // one in the usual place ($XDG_RUNTIME_DIR/bus) libdbus finds it itself,
    // elsewhere the address "disabled:" makes every connection fail at once.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat bus { };
        const bool usualBus = runtime != nullptr && *runtime == '/'
            && stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode);
        if (!usualBus)
            setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    }
    // The input method's compose plugin reads the locale's Compose table;
    // keys reach the window without one, and nothing here takes text.
    setenv("QT_IM_MODULE", "none", 0);
    // Qt applies QT_SCALE_FACTOR even with its high-density scaling off
    // (startToolkit), which does stop QT_SCREEN_SCALE_FACTORS: a 6000x4000
    // photo would become a 12000x8000 window.
    unsetenv("QT_SCALE_FACTOR");
}

// Checks on the window after each slice of the wait: true while it is on
// screen; throws what the toolkit's handlers threw meanwhile, and ends the
// viewer with its line when the window went with the display. Once the user
// closes it, Qt's HighGUI forgets the window and its properties read as
// negative; destroyed by another client, it stays in HighGUI's books.
bool checkWindowShown()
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

// The pictures shown for `file`, one at each of the distinct `sizes`, in
// their order, from one decode: each band of rows filtered as it is
// decoded, as a band of the whole image, then folded into each picture
// smaller than the image and dropped; at the image's own size, the rows are
// decoded straight into that picture and filtered there while in cache.
// Empty when the file fails midway.
std::vector<cv::Mat> decodeShown(ImageFile& file, const std::vector<cv::Size>& sizes)
{
    const FalloffBands filter(file.size());
    std::deque<AreaFold> folds;
    bool whole = false;
    for (const cv::Size& size : sizes) {
        if (size == file.size())
            whole = true;
        else
            folds.emplace_back(file.size(), size);
    }
    const auto filterAndFold = [&filter, &folds](cv::Mat& band, int first) {
        filter.apply(band, first);
        for (AreaFold& fold : folds)
            fold.add(band);
    };
    cv::Mat picture;
    if (whole) {
        picture.allocator = pictureAllocator();
        picture.create(file.size(), CV_8UC3);
        const RowSink inPlace {[&picture](int first, int count) { return picture.rowRange(first, first + count); },
                               filterAndFold};
        if (!file.decode(inPlace))
            return {};
    } else if (!file.decode(oneBandAtATime(file.size().width, filterAndFold))) {
        return {};
    }
    std::vector<cv::Mat> pictures;
    pictures.reserve(sizes.size());
    std::size_t next = 0;
    for (const cv::Size& size : sizes)
        pictures.push_back(size == file.size() ? picture : folds[next++].picture());
    return pictures;
}

// Whether every pixel of `file` decodes, each band dropped as it comes: what
// tells a bad file (-1) from a good one where the picture cannot be shown.
bool decodesWhole(ImageFile& file)
{
    return file.decode(oneBandAtATime(file.size().width, [](cv::Mat&, int) {}));
}

// Shows the image fitted to `there` instead of `room`, where the first of
// `pictures` (decoded for the screens known before the map) was fitted:
// when it would be shown at another size, the window is mapped anew with
// the picture of that size, decoded again only when it is not among them;
// at the same size on an output of another scale, the window is mapped anew
// at its logical size there. The picture mapped anew, or an empty one when
// nothing changed. The same file is opened again: its bands were dropped.
cv::Mat refitTo(const ImageFile& file, const std::vector<cv::Mat>& pictures, const ScreenRoom& room,
                const ScreenRoom& there)
{
    const cv::Size imageSize = file.size();
    const cv::Size size = fitToScreen(imageSize, there.workArea.size(), there.frame);
    for (const cv::Mat& ready : pictures)
        if (ready.size() == size) {
            if (&ready == &pictures.front() && there.scale == room.scale)
                return cv::Mat(); // shown as it is
            showPictureAgain(windowName, ready, there.scale);
            return ready;
        }
    if (!roomToShow(size, imageSize.width, file.heldWhileDecoding()))
        return cv::Mat();
    ImageFile again(file.sameFile().c_str());
    if (again.size() != imageSize)
        return cv::Mat();
    const std::vector<cv::Mat> picture = decodeShown(again, {size});
    if (picture.empty())
        return cv::Mat();
    showPictureAgain(windowName, picture.front(), there.scale);
    return picture.front();
}

// Fits the picture to `there` instead of `room` (refitTo), and keeps that:
// `room` becomes `there`, and the picture shown the first of `pictures`.
void refitAndKeep(const ImageFile& file, std::vector<cv::Mat>& pictures, ScreenRoom& room, const ScreenRoom& there)
{
    const cv::Mat shown = refitTo(file, pictures, room, there);
    room = there;
    if (shown.empty())
        return;
    const auto at = std::find_if(pictures.begin(), pictures.end(),
                                 [&shown](const cv::Mat& picture) { return picture.data == shown.data; });
    if (at != pictures.end())
        std::rotate(pictures.begin(), at, at + 1);
    else
        pictures.insert(pictures.begin(), shown);
}

// On Wayland the compositor says which output the window is on only once it
// is there (sway puts it on the focused one), and the window may be moved
// to another output after. Whenever it is on another than the one the
// picture was fitted to, the picture is fitted to that one.
void fitToItsOutput(const ImageFile& file, std::vector<cv::Mat>& pictures, ScreenRoom& room)
{
    const ScreenRoom there = roomOfAnotherScreen(windowName, room);
    if (there.known)
        refitAndKeep(file, pictures, room, there);
}

// On X, under a window manager that tells no work area (weston's and
// sway's for XWayland), the window may have gone to another monitor than
// the one with the pointer (sway puts it on its focused output; XWayland
// learns the pointer only over its own windows), and its frame may be
// larger than the one allowed for (weston's title bar and shadow below its
// panel): once it is mapped, and again whenever it has moved (sway's window
// manager maps it first where it was asked for, and moves it to the focused
// output a moment later), the picture is fitted to where it is, with the
// frame it has. Whether the window has been seen mapped; nothing once
// there is nothing to watch (a window manager that tells its work area).
std::optional<bool> fitToWhereItWent(const ImageFile& file, std::vector<cv::Mat>& pictures, ScreenRoom& room)
{
    const std::optional<ScreenRoom> there = roomWhereItWent(windowName, room);
    if (!there)
        return false;
    if (!there->known)
        return std::nullopt;
    refitAndKeep(file, pictures, room, *there);
    return true;
}

// On X a window manager may keep the window out of the room it was fitted
// to, where the viewer moved it (roomKeptByWindowManager): the picture is
// then fitted to the room it keeps it to, and the window, mapped anew, is to
// be placed there (`room` becomes that, the picture shown the first of
// `pictures`; `placeAgain` is set). True once that is settled, either way;
// false while the window manager has not yet moved the window.
bool fitToTheRoomKept(const ImageFile& file, std::vector<cv::Mat>& pictures, ScreenRoom& room, bool& placeAgain)
{
    bool settled = true;
    const ScreenRoom kept = roomKeptByWindowManager(windowName, room, settled);
    if (!kept.known)
        return settled;
    const cv::Mat picture = refitTo(file, pictures, room, kept);
    if (picture.empty())
        return true;
    pictures.insert(pictures.begin(), picture);
    room = kept;
    placeAgain = true;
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
    std::fputs((std::string("falloff: cannot load the image: OpenCV's codecs library ") + openCvCodecsLibrary()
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
    if (file.failure() == LoadFailure::outOfMemory)
        return cannotShow("not enough memory");
    if (!file.readable())
        return file.failure() == LoadFailure::codecsMissing ? codecsMissing() : -1;

    // Choose the window platform. Qt aborts, or hangs, where no window can
    // be had; asked first, the viewer says why in one line. A bad file is -1
    // all the same: its pixels are decoded (and dropped) to tell.
    const WindowPlatform platform = chooseWindowPlatform();
    if (!platform.found()) {
        if (!decodesWhole(file))
            return -1;
        std::fputs(("falloff: cannot open a window: " + platform.whyNone + "\n").c_str(), stderr);
        return 1;
    }
    // From here on Qt's and OpenCV's messages are kept off stderr, and the
    // display lost ends the viewer with its one line.
    guardToolkitMessages(platform);

    // The toolkit starts with the settings it reads at start-up. On X the
    // desktop is asked through the viewer's own connection, made by the
    // choice (which asked the window manager about its frame at once, to
    // answer meanwhile); the toolkit starts once the pixels have decoded,
    // since Qt's xcb platform makes windows of its own as it starts, and a
    // file that fails midway is -1 before any window. On Wayland the outputs
    // are the toolkit's to tell.
    const bool onX11 = platform.x11;
    setToolkitEnvironment();
    if (!onX11)
        startToolkit(platform);

    // The room: an image larger than the usable area of the monitor the
    // window goes on (less panels and the window's frame) is shown scaled
    // down to fit.
    ScreenRoom room = onX11 ? readScreenRoom(file.size()) : toolkitScreenRoom(file.size());
    const cv::Size shownSize = room.known ? fitToScreen(file.size(), room.workArea.size(), room.frame) : file.size();
    if (!roomToShow(shownSize, file.size().width, file.heldWhileDecoding())) {
        if (!decodesWhole(file))
            return -1;
        return cannotShow("not enough memory");
    }

    // On Wayland the window may be put on another output than the one it is
    // fitted to (see fitToItsOutput): the picture for each other size the
    // outputs would show is made by the same decode, where there is room.
    std::vector<cv::Size> sizes {shownSize};
    if (!onX11)
        for (const ScreenRoom& there : toolkitScreenRooms()) {
            const cv::Size size = fitToScreen(file.size(), there.workArea.size(), there.frame);
            if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()
                && roomToShow(size, file.size().width, file.heldWhileDecoding()))
                sizes.push_back(size);
        }

    // Decode in row bands, filter each band, fold it into the shown pictures.
    // A failure midway is still -1, before any window.
    std::vector<cv::Mat> pictures = decodeShown(file, sizes);
    if (pictures.empty())
        return -1;

    // Show: the window is mapped at its final size, with its picture.
    startToolkit(platform);
    showPicture(windowName, pictures.front(), room);

    // Wait, without a time limit, for a key. cv::waitKey(0) would go on
    // blocking after the window is closed, so wait in slices and stop when
    // the window is gone. In the first slices, once the window manager has
    // mapped the window where it places new windows, it is moved into the
    // chosen monitor if it is not wholly there (X); whenever the compositor
    // has put it on another output, it is fitted to that output (Wayland);
    // once a window manager that tells no work area has mapped it, and
    // whenever it has moved it after, it is fitted to where it is, with its
    // frame (X). On X, once it is placed, until the
    // window manager has moved it where the viewer asked or elsewhere, the
    // room it keeps the window to is checked; fitted to that room, the window
    // is placed there, once, and not checked again.
    int placing = placementSlices;
    int framing = onX11 ? placementSlices : 0;
    bool framed = false;
    int keeping = 0;
    bool refitted = false;
    while (cv::waitKey(waitSlice) == -1 && checkWindowShown()) {
        if (placing > 0 && !onX11) {
            fitToItsOutput(file, pictures, room);
            --placing;
        } else if (placing > 0) {
            const bool placed = placeWithinMonitor(windowName, room);
            placing = placed ? 0 : placing - 1;
            keeping = placed && !refitted ? placementSlices : 0;
        } else if (keeping > 0) {
            bool placeAgain = false;
            const bool settled = fitToTheRoomKept(file, pictures, room, placeAgain);
            keeping = settled ? 0 : keeping - 1;
            refitted = placeAgain;
            placing = placeAgain ? placementSlices : 0;
        }
        // Each slice until the window is seen mapped, then each tenth: a
        // window manager moves it once, soon after.
        if (framing > 0 && (!framed || framing % 10 == 0)) {
            const std::optional<bool> seen = fitToWhereItWent(file, pictures, room);
            framed = seen.value_or(false);
            framing = seen ? framing : 0;
        }
        framing = std::max(0, framing - 1);
    }
    return 0;
} catch (const cv::Exception& e) {
    return cannotShow(e.code == cv::Error::StsNoMem ? "not enough memory" : e.err);
} catch (const std::bad_alloc&) {
    return cannotShow("not enough memory");
} catch (const std::exception& e) {
    return cannotShow(e.what());
}

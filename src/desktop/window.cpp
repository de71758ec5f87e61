// SPDX-License-Identifier: MIT
#include "window.hpp"

#include "stderr_redirect.hpp"

#include <opencv2/highgui.hpp>

#include <QApplication>
#include <QBackingStore>
#include <QEvent>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

// The toolkit's start-up arguments, which it keeps for its life: an empty
// name, as HighGUI passes, the platform chosen, and the platform theme.
int argumentCount = 0;
std::string platformEntry;
char emptyName[] = "";
char platformOption[] = "-platform";
char themeOption[] = "-platformtheme";
char genericTheme[] = "generic";
char* arguments[] = {emptyName, platformOption, nullptr, themeOption, genericTheme, nullptr};

// The frame a Wayland compositor may add, which it does not tell: a border
// of up to 8 pixels a side, and a title bar of up to 40 both above and
// below, since a compositor may centre the picture alone and put its title
// bar above it (sway does); where it draws none (weston), Qt draws its own.
constexpr FrameExtents compositorFrameAllowance {8, 8, 40, 40};

// The scale `screen` announces (on Wayland wl_output.scale, a whole number:
// a compositor at a fractional scale announces the next whole number up and
// resamples the client's buffer). Qt's Wayland platform gives a window's
// surface its screen's scale as the buffer scale whatever Qt's own high-DPI
// scaling: the window is sized in the output's logical pixels, its buffer
// has `scale` times as many a side.
int deviceScale(const QScreen* screen)
{
    return std::max(1, qRound(screen->devicePixelRatio()));
}

// The room on `screen` in its device pixels: its geometry, work area and
// frame allowance, which the toolkit gives in logical pixels, `scale` times.
ScreenRoom roomOn(const QScreen* screen)
{
    ScreenRoom room;
    if (screen == nullptr)
        return room;
    const int s = deviceScale(screen);
    const auto inDevicePixels
        = [s](const QRect& r) { return cv::Rect(r.x() * s, r.y() * s, r.width() * s, r.height() * s); };
    room.monitor = inDevicePixels(screen->geometry());
    room.workArea = inDevicePixels(screen->availableGeometry()) & room.monitor;
    if (room.workArea.empty())
        room.workArea = room.monitor;
    room.windowManager = true;
    room.frame = FrameExtents {compositorFrameAllowance.left * s, compositorFrameAllowance.right * s,
                               compositorFrameAllowance.top * s, compositorFrameAllowance.bottom * s};
    room.scale = s;
    room.known = !room.monitor.empty();
    return room;
}

// The window's size, in logical pixels, for a picture of `shown` device
// pixels at `scale`: a side that is no whole multiple of the scale is
// rounded up (see showAtScale).
cv::Size windowSize(cv::Size shown, int scale)
{
    return cv::Size((shown.width + scale - 1) / scale, (shown.height + scale - 1) / scale);
}

// The toolkit's window has a smallest size (its scroll area's), and
// HighGUI's view stretches a smaller picture to fill it, keeping its
// proportions and interpolating: its pixels would not be on screen. So once
// the layout has sized the window, a picture that is smaller in either
// direction is shown again centred on black at the window's size, which the
// view then draws 1:1. Call after cv::imshow of `picture` and the layout's
// activation.
void showOneToOneInSmallestWindow(QWidget* window, const char* name, const cv::Mat& picture)
{
    const cv::Size room(std::max(window->width(), picture.cols), std::max(window->height(), picture.rows));
    if (room == picture.size())
        return;
    cv::Mat framed(room, picture.type(), cv::Scalar::all(0));
    picture.copyTo(framed(
        cv::Rect((room.width - picture.cols) / 2, (room.height - picture.rows) / 2, picture.cols, picture.rows)));
    cv::imshow(name, framed);
    if (QLayout* layout = window->layout())
        layout->activate();
}

// Gives HighGUI's window `window` titled `title` the picture, each of its
// pixels one of the buffer's. HighGUI's view (a QGraphicsView) draws its
// image over its whole area, which is in logical pixels, and the buffer
// behind it has `scale` times as many a side: with the view `scale` times
// smaller than the image, the image is drawn 1:1. A buffer's sides are whole
// multiples of the scale, so a picture's side that is not gets black
// columns or rows on the right or at the bottom up to the next multiple, to
// be drawn 1:1 rather than stretched. At scale 1 the view is fixed only
// when it was before: HighGUI sizes it to its image anyway.
void showAtScale(const char* title, QWidget* window, const cv::Mat& picture, int scale)
{
    const cv::Size size = windowSize(picture.size(), scale);
    if (size * scale == picture.size()) {
        cv::imshow(title, picture);
    } else {
        cv::Mat padded;
        cv::copyMakeBorder(picture, padded, 0, size.height * scale - picture.rows, 0, size.width * scale - picture.cols,
                           cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::imshow(title, padded);
    }
    auto* view = window->findChild<QGraphicsView*>();
    if (view != nullptr && (scale > 1 || view->maximumSize() != QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)))
        view->setFixedSize(size.width, size.height);
    if (QLayout* layout = window->layout())
        layout->activate();
    if (scale == 1)
        showOneToOneInSmallestWindow(window, title, picture);
}

// Qt 5.15's Wayland backing store paints into a free buffer of the pixel
// size it needs where it has one, and a buffer's image keeps the scale it
// was made at: a window mapped anew on an output of another scale with the
// same buffer size (a small picture, 1:1 at scale 2 and at 1) would be
// painted at the old scale, the top left quarter of the picture doubled. A
// paint at another size drops every free buffer, so that the next is made
// at the window's present scale. Done as the window mapped anew is first
// exposed, before the widget paints it: by then the compositor, which
// answers the new map after the old surface's end, has given back the
// buffers of that surface. The paint itself is never shown (not flushed);
// on X it only sizes an image of the toolkit's own.
class FreshBuffersAtExpose : public QObject {
public:
    FreshBuffersAtExpose(QWindow* window, QWidget* widget) : QObject(window), widget_(widget)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() != QEvent::Expose || !static_cast<QWindow*>(object)->isExposed())
            return false;
        object->removeEventFilter(this);
        deleteLater();
        if (QBackingStore* store = widget_->backingStore()) {
            const QSize size = store->size();
            store->resize(size + QSize(1, 1));
            store->beginPaint(QRegion(0, 0, 1, 1));
            store->endPaint();
            store->resize(size);
        }
        return false;
    }

private:
    QWidget* widget_;
};

// HighGUI's top-level window titled `title` (its object name), or null.
QWidget* windowTitled(const char* title)
{
    const QString name(title);
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name)
            return widget;
    return nullptr;
}

// The watch presented() keeps on a window, as its child: done once the
// update requests it asks for have come `frames` times. At each but the
// last it has the widget painted again, which Qt commits at once with a
// frame callback, and asks for the next, which Qt delivers once that
// callback has come.
class Presentation : public QObject {
public:
    Presentation(QWindow* window, QWidget* widget) : QObject(window), widget_(widget)
    {
        setObjectName(name);
        window->installEventFilter(this);
        window->requestUpdate();
    }
    static constexpr const char* name = "falloff presentation";
    static constexpr int frames = 3;
    bool done() const { return seen_ >= frames; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        // Qt 5.15's Wayland platform takes a window whose frame callback is
        // late (a busy compositor) for hidden, and when the callback comes
        // exposes it again but leaves the update request asked for pending,
        // undelivered, and asking again does nothing. A paint now commits
        // with a new frame callback, at which Qt delivers the pending request.
        if (event->type() == QEvent::Expose && !done() && static_cast<QWindow*>(object)->isExposed()) {
            widget_->repaint();
            return false;
        }
        if (event->type() != QEvent::UpdateRequest || ++seen_ >= frames)
            return false;
        widget_->update();
        static_cast<QWindow*>(object)->requestUpdate();
        return false;
    }

private:
    QWidget* widget_;
    int seen_ = 0;
};

// Whether the compositor has presented `window` (HighGUI's `widget`) in
// Presentation::frames frames since it was first asked here: Qt delivers an
// update request asked for once the frame callback of the window's last
// commit has come, that is once the compositor has drawn that buffer. Until
// then an output the window entered may be passing: mutter puts a new
// window on its first output as it maps it, draws it there, and moves it to
// the pointer's output a frame or two later (enter, frame callbacks, then
// leave and enter).
bool presented(QWindow* window, QWidget* widget)
{
    const auto* asked
        = dynamic_cast<Presentation*>(window->findChild<QObject*>(Presentation::name, Qt::FindDirectChildrenOnly));
    if (asked == nullptr) {
        new Presentation(window, widget);
        return false;
    }
    return asked->done();
}

// Every key that reaches the window ends the viewer, Tab and Shift+Tab
// included: they go to the window itself, where HighGUI's key handler reads
// them, once no widget in it takes the keyboard focus. Where HighGUI's view
// takes the focus by Tab (it does in some of its releases, not in others),
// Qt's focus chain keeps Tab and Shift+Tab to move the focus, and HighGUI
// never sees them; a focused view also keeps the keys it scrolls by for
// itself. The window holds nothing that needs the focus.
void keysToTheWindow(QWidget* window)
{
    window->setFocusPolicy(Qt::NoFocus);
    for (QWidget* widget : window->findChildren<QWidget*>())
        widget->setFocusPolicy(Qt::NoFocus);
}

// HighGUI shows its window inside cv::namedWindow, before it has the
// picture, at the size of a default image (98x69 here), and grows it at
// cv::imshow. Qt sends the window its first show event before it maps the
// platform window: the picture is given to the window there, and its layout,
// which fixes the window's size to the view's and the view's to the
// picture's, is applied at once, so that the window is mapped at its final
// size. (Only the view's size given there, HighGUI's view stretched its
// default image to keep that image's proportions.)
class PictureAtFirstShow : public QObject {
public:
    PictureAtFirstShow(const char* title, const cv::Mat& picture, const ScreenRoom& room)
        : title_(title), name_(title), picture_(picture), room_(room)
    {
    }
    QWidget* window = nullptr; // the window, once it has had its first show

    // Hands the window the keys pressed on it while the filter was on, as
    // they came, after cv::namedWindow: OpenCV 4.6's ends with a cv::waitKey
    // of its own and drops the key it returns, so a key pressed as soon as
    // the picture showed (from the first show, above) would be lost and the
    // window stay. HighGUI's own key handler, which decides which keys
    // count, sees them again.
    void replayKeys()
    {
        for (const QKeyEvent& key : keys_)
            QCoreApplication::postEvent(window, new QKeyEvent(key));
        keys_.clear();
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (window != nullptr && object == window && event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<const QKeyEvent*>(event);
            keys_.push_back(*key);
            return false;
        }
        if (window != nullptr || event->type() != QEvent::Show || !object->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(object);
        if (!widget->isWindow() || widget->objectName() != title_)
            return false;
        window = widget;
        keysToTheWindow(window);
        // The screen the picture was fitted to, as far as the toolkit knows
        // before the compositor says which output the window is on: when it
        // is put on another, the toolkit reports a change of screen.
        if (QWindow* platformWindow = window->windowHandle())
            for (QScreen* screen : QGuiApplication::screens())
                if (roomOn(screen).monitor == room_.monitor && screen != platformWindow->screen())
                    platformWindow->setScreen(screen);
        showAtScale(name_, window, picture_, room_.scale);
        if (!room_.windowManager && room_.known) {
            const cv::Point corner
                = centredInRoom(cv::Size(window->width(), window->height()), room_.workArea, FrameExtents());
            window->move(corner.x, corner.y);
        }
        return false;
    }

private:
    std::vector<QKeyEvent> keys_;
    QString title_;
    const char* name_;
    const cv::Mat& picture_;
    const ScreenRoom& room_;
};

// Qt's event handlers, HighGUI's and the picture's at the first show among
// them, throw when memory runs out (cv::Exception, std::bad_alloc). An
// exception may not pass through the frames of Qt's Gui and Widgets
// libraries, built without exceptions (Debian's have no exception tables):
// the objects of Qt's it passes are left half-made. Caught here, at Qt's
// boundary, and thrown again once Qt has returned to the viewer; the
// widgets' events meanwhile are dropped (HighGUI's window without its
// picture reads a null image as it paints), the rest are delivered (the
// timer that ends HighGUI's wait for a key among them).
class Toolkit : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (failure && receiver->isWidgetType())
            return false;
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
            return false;
        }
    }
    std::exception_ptr failure;
};

// Runs `step` with whatever the libraries under Qt print to stderr
// themselves dropped. Qt's Wayland platform loads Mesa's EGL for its client
// buffer integration as it starts and as it makes a window (Qt's own title
// bar is drawn only where that integration loads), and where Mesa finds no
// usable GPU (a headless compositor, a virtual machine) it prints warnings
// of its own straight to stderr, out of reach of Qt's message handler. Qt's
// messages still go to that handler; the viewer's own line to the user.
template <class Step> void withLibraryOutputDropped(Step step)
{
    const int none = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (none < 0) {
        step();
        return;
    }
    {
        const StderrRedirect dropped(none);
        step();
    }
    close(none);
}

} // namespace

void startToolkit(const WindowPlatform& platform)
{
    if (QApplication::instance() != nullptr)
        return;
    // Qt's own option names the platform, in front of QT_QPA_PLATFORM.
    platformEntry = platform.entry;
    arguments[2] = platformEntry.data();
    argumentCount = 3;
    // On a GNOME or a KDE session Qt loads GTK 3's or KDE's theme for
    // palettes, fonts and dialogs the window never shows; Qt's own generic
    // theme needs no library. Unless the user has chosen one.
    if (std::getenv("QT_QPA_PLATFORMTHEME") == nullptr)
        argumentCount = 5;
    // The picture is shown in the screen's own pixels, on any screen: the
    // window holds nothing but the image, so there is no text or control for
    // a scale to enlarge, and scaling would only blur and halve what fits.
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    withLibraryOutputDropped([] { new Toolkit(argumentCount, arguments); });
    // As HighGUI does after starting Qt, which sets the user's locale: C's
    // number format for OpenCV's own parsing.
    std::setlocale(LC_NUMERIC, "C");
}

ScreenRoom toolkitScreenRoom(cv::Size image)
{
    ScreenRoom room = roomOn(QGuiApplication::primaryScreen());
    // The window's logical size decides whether it is wholly on an output.
    const auto windowArea = [image](const ScreenRoom& r) {
        return windowSize(fitToScreen(image, r.workArea.size(), r.frame), r.scale).area();
    };
    for (const ScreenRoom& there : toolkitScreenRooms())
        if (windowArea(there) < windowArea(room))
            room = there;
    return room;
}

std::vector<ScreenRoom> toolkitScreenRooms()
{
    std::vector<ScreenRoom> rooms;
    for (const QScreen* screen : QGuiApplication::screens())
        if (const ScreenRoom there = roomOn(screen); there.known)
            rooms.push_back(there);
    return rooms;
}

ScreenRoom roomOfAnotherScreen(const char* title, const ScreenRoom& room)
{
    QWidget* window = windowTitled(title);
    QWindow* platformWindow = window != nullptr ? window->windowHandle() : nullptr;
    if (platformWindow == nullptr || !platformWindow->isExposed() || !presented(platformWindow, window))
        return ScreenRoom();
    const ScreenRoom there = roomOn(platformWindow->screen());
    return there.monitor != room.monitor ? there : ScreenRoom();
}

void showPicture(const char* title, const cv::Mat& picture, const ScreenRoom& room)
{
    PictureAtFirstShow atFirstShow(title, picture, room);
    qApp->installEventFilter(&atFirstShow);
    // WINDOW_AUTOSIZE alone gets Qt's toolbar and status bar, which widen the
    // window past the image and rescale small images.
    withLibraryOutputDropped([title] { cv::namedWindow(title, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL); });
    qApp->removeEventFilter(&atFirstShow);
    throwIfToolkitFailed();
    // Where HighGUI did not show its window inside cv::namedWindow (OpenCV
    // 4.6's does), cv::imshow makes and shows it; the picture is then laid
    // out at the room's scale, as at the first show.
    if (atFirstShow.window == nullptr) {
        cv::imshow(title, picture);
        if (QWidget* window = windowTitled(title)) {
            keysToTheWindow(window);
            showAtScale(title, window, picture, room.scale);
        }
    }
    atFirstShow.replayKeys();
}

void showPictureAgain(const char* title, const cv::Mat& picture, int scale)
{
    QWidget* window = windowTitled(title);
    if (window == nullptr)
        return;
    // Hidden, the platform window is unmapped (on Wayland its surface loses
    // its role), and shown, it is mapped anew at the size fixed meanwhile.
    window->hide();
    if (QWindow* platformWindow = window->windowHandle()) {
        new FreshBuffersAtExpose(platformWindow, window);
        // Mapped anew, it is on no output until the compositor says so.
        delete platformWindow->findChild<QObject*>(Presentation::name, Qt::FindDirectChildrenOnly);
    }
    showAtScale(title, window, picture, scale);
    window->show();
}

void throwIfToolkitFailed()
{
    auto* toolkit = dynamic_cast<Toolkit*>(QCoreApplication::instance());
    if (toolkit != nullptr && toolkit->failure)
        std::rethrow_exception(std::exchange(toolkit->failure, nullptr));
}

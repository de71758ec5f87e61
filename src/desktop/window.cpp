// SPDX-License-Identifier: MIT
#include "window.hpp"

#include <opencv2/highgui.hpp>

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <clocale>
#include <exception>
#include <utility>
#include <vector>

namespace {

// HighGUI's own start-up arguments: one empty name, as it passes.
int argumentCount = 1;
char emptyName[] = "";
char* arguments[] = {emptyName, nullptr};

ScreenRoom roomOn(const QScreen* screen)
{
    ScreenRoom room;
    if (screen == nullptr)
        return room;
    const QRect all = screen->geometry();
    const QRect usable = screen->availableGeometry();
    room.monitor = cv::Rect(all.x(), all.y(), all.width(), all.height());
    room.workArea = cv::Rect(usable.x(), usable.y(), usable.width(), usable.height()) & room.monitor;
    if (room.workArea.empty())
        room.workArea = room.monitor;
    room.windowManager = true;
    room.frame = FrameExtents {frameAllowance.left, frameAllowance.right, frameAllowance.top, frameAllowance.top};
    room.known = !room.monitor.empty();
    return room;
}

// HighGUI's top-level window titled `title` (its object name), or null.
QWidget* windowTitled(const char* title)
{
    const QString name(title);
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name)
            return widget;
    return nullptr;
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
    // they came, after cv::namedWindow: it ends with a cv::waitKey of its own
    // (Debian's 4.6 does; gdb shows cvWaitKey called from cvNamedWindow) and
    // drops the key it returns. With the picture on screen from the first
    // show (above), a key pressed as soon as it showed was lost in 3 of 40
    // runs on two loaded cores, and the window stayed. HighGUI's own key
    // handler, which decides which keys count, sees them again.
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
        // The screen the picture was fitted to, as far as the toolkit knows
        // before the compositor says which output the window is on: when it
        // is put on another, the toolkit reports a change of screen.
        if (QWindow* platformWindow = window->windowHandle())
            for (QScreen* screen : QGuiApplication::screens())
                if (roomOn(screen).monitor == room_.monitor && screen != platformWindow->screen())
                    platformWindow->setScreen(screen);
        cv::imshow(name_, picture_);
        if (QLayout* layout = window->layout())
            layout->activate();
        showOneToOneInSmallestWindow(window, name_, picture_);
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

} // namespace

void startToolkit()
{
    if (QApplication::instance() != nullptr)
        return;
    new Toolkit(argumentCount, arguments);
    // As HighGUI does after starting Qt, which sets the user's locale: C's
    // number format for OpenCV's own parsing.
    std::setlocale(LC_NUMERIC, "C");
}

ScreenRoom toolkitScreenRoom(cv::Size image)
{
    ScreenRoom room = roomOn(QGuiApplication::primaryScreen());
    for (const QScreen* screen : QGuiApplication::screens()) {
        const ScreenRoom there = roomOn(screen);
        if (there.known
            && fitToScreen(image, there.workArea.size(), there.frame).area()
                < fitToScreen(image, room.workArea.size(), room.frame).area())
            room = there;
    }
    return room;
}

ScreenRoom roomOfAnotherScreen(const char* title, const ScreenRoom& room)
{
    const QWidget* window = windowTitled(title);
    const QWindow* platformWindow = window != nullptr ? window->windowHandle() : nullptr;
    if (platformWindow == nullptr || !platformWindow->isExposed())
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
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    qApp->removeEventFilter(&atFirstShow);
    throwIfToolkitFailed();
    if (atFirstShow.window == nullptr) {
        cv::imshow(title, picture);
        if (QWidget* window = windowTitled(title)) {
            if (QLayout* layout = window->layout())
                layout->activate();
            showOneToOneInSmallestWindow(window, title, picture);
        }
    }
    atFirstShow.replayKeys();
}

void showPictureAgain(const char* title, const cv::Mat& picture)
{
    QWidget* window = windowTitled(title);
    if (window == nullptr)
        return;
    // Hidden, the platform window is unmapped (on Wayland its surface loses
    // its role), and shown, it is mapped anew at the size fixed meanwhile.
    window->hide();
    cv::imshow(title, picture);
    if (QLayout* layout = window->layout())
        layout->activate();
    showOneToOneInSmallestWindow(window, title, picture);
    window->show();
}

void throwIfToolkitFailed()
{
    auto* toolkit = dynamic_cast<Toolkit*>(QCoreApplication::instance());
    if (toolkit != nullptr && toolkit->failure)
        std::rethrow_exception(std::exchange(toolkit->failure, nullptr));
}

// SPDX-License-Identifier: MIT
#include "window.hpp"

#include <opencv2/highgui.hpp>

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <clocale>
#include <exception>
#include <utility>

namespace {

// HighGUI's own start-up arguments: one empty name, as it passes.
int argumentCount = 1;
char emptyName[] = "";
char* arguments[] = {emptyName, nullptr};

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
    bool shown = false;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (shown || event->type() != QEvent::Show || !object->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(object);
        if (!window->isWindow() || window->objectName() != title_)
            return false;
        shown = true;
        cv::imshow(name_, picture_);
        if (QLayout* layout = window->layout())
            layout->activate();
        if (!room_.windowManager && room_.known) {
            const cv::Point corner
                = centredInRoom(cv::Size(window->width(), window->height()), room_.workArea, FrameExtents());
            window->move(corner.x, corner.y);
        }
        return false;
    }

private:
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

ScreenRoom toolkitScreenRoom()
{
    ScreenRoom room;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return room;
    const QRect all = screen->geometry();
    const QRect usable = screen->availableGeometry();
    room.monitor = cv::Rect(all.x(), all.y(), all.width(), all.height());
    room.workArea = cv::Rect(usable.x(), usable.y(), usable.width(), usable.height()) & room.monitor;
    if (room.workArea.empty())
        room.workArea = room.monitor;
    room.windowManager = true;
    room.frame = frameAllowance;
    room.known = !room.monitor.empty();
    return room;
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
    if (!atFirstShow.shown)
        cv::imshow(title, picture);
}

void throwIfToolkitFailed()
{
    auto* toolkit = dynamic_cast<Toolkit*>(QCoreApplication::instance());
    if (toolkit != nullptr && toolkit->failure)
        std::rethrow_exception(std::exchange(toolkit->failure, nullptr));
}

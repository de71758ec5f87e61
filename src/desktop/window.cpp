#include "window.hpp"

#include <opencv2/highgui.hpp>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <clocale>

namespace {

// HighGUI's own start-up arguments: one empty name, as it passes.
int argumentCount = 1;
char emptyName[] = "";
char* arguments[] = {emptyName, nullptr};

// Sees the window's first show, which Qt sends before it maps the platform
// window: HighGUI's window holds a layout that fixes its size to that of its
// view's, and the view asks for the picture's size only once it has the
// picture. Given the picture's size as the view's minimum there, the layout
// sizes the window before it is mapped.
class SizeAtFirstShow : public QObject {
public:
    SizeAtFirstShow(const char* title, cv::Size picture, const ScreenRoom& room)
        : title_(title), picture_(picture), room_(room)
    {
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() != QEvent::Show || !object->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(object);
        if (!window->isWindow() || window->objectName() != title_)
            return false;
        if (auto* view = window->findChild<QAbstractScrollArea*>())
            view->setFixedSize(picture_.width, picture_.height);
        if (QLayout* layout = window->layout())
            layout->activate();
        if (!room_.windowManager && room_.known) {
            const cv::Point corner
                = centredInRoom(cv::Size(window->width(), window->height()), room_.workArea, FrameExtents());
            window->move(corner.x, corner.y);
        }
        qApp->removeEventFilter(this);
        return false;
    }

private:
    QString title_;
    cv::Size picture_;
    ScreenRoom room_;
};

} // namespace

void startToolkit()
{
    if (QApplication::instance() != nullptr)
        return;
    new QApplication(argumentCount, arguments);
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
    // Lives as long as the window: the filter removes itself at the show.
    static SizeAtFirstShow* filter = nullptr;
    filter = new SizeAtFirstShow(title, picture.size(), room);
    qApp->installEventFilter(filter);
    // WINDOW_AUTOSIZE alone gets Qt's toolbar and status bar, which widen the
    // window past the image and rescale small images.
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::imshow(title, picture);
}

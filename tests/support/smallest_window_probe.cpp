// SPDX-License-Identifier: MIT
// The toolkit's smallest window, as this machine's HighGUI and Qt give it:
// a window made as the viewer makes its own, showing a 1x1 picture. Writes
// "WIDTHxHEIGHT\n", the X window's size once it is on the screen, to the
// descriptor named by its one argument, and ends. A picture smaller than
// this gets a window this size, whatever the viewer asks.
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const char* title = "smallest";
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::imshow(title, cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(128)));
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 1;
    // Laid out and on the screen: exposed, then two more turns of the event
    // loop for what the layout does after the first show.
    int settled = -1;
    for (int turn = 0; turn < 1000 && settled < 2; ++turn) {
        cv::waitKey(5);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowHandle() != nullptr && w->windowHandle()->isExposed())
                settled = settled < 0 ? 0 : settled + 1;
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        XWindowAttributes a;
        if (settled >= 2 && w->isVisible() && XGetWindowAttributes(display, Window(w->winId()), &a) != 0) {
            const std::string size = std::to_string(a.width) + "x" + std::to_string(a.height) + "\n";
            if (FILE* out = fdopen(std::atoi(argv[1]), "w")) {
                std::fputs(size.c_str(), out);
                std::fclose(out);
            }
            break;
        }
    }
    XCloseDisplay(display);
    cv::destroyAllWindows();
    return 0;
}

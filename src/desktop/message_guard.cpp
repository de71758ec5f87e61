// SPDX-License-Identifier: MIT
#include "message_guard.hpp"

#include "display.hpp"
#include "stderr_redirect.hpp"
#include "x11_desktop.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <opencv2/core.hpp>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <dlfcn.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The platform the toolkit is on (X11 or Wayland), and what the display's
// end is called on the viewer's line, set once the guard is put in place.
bool onX11 = true;
const char* lostDisplay = "the connection to the X server was lost";

// Set when the display is known lost before Qt's fatal message: Qt has said
// it could not reach it at all (the server answered the viewer's own probe
// and was gone by the time Qt connected), or a connection of Qt's was seen
// broken (xcb_intern_atom_reply below).
std::atomic<bool> displayLost {false};

// The one line, then the end. Qt's threads may get here together: the first
// prints and ends the process, any other waits for that end so as not to cut
// the line short. No exit(): its static destructors run while Qt's threads
// still use what they destroy.
[[noreturn]] void endWith(const std::string& why)
{
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set())
        for (;;)
            pause();
    const std::string line = "falloff: cannot show the image: " + why + "\n";
    (void)!write(stderrForOwnLine(), line.data(), line.size());
    _exit(1);
}

// A message of Qt's as part of the viewer's line: its first line, printable,
// and not too long.
std::string oneLine(const QString& text)
{
    const std::string all = text.toStdString();
    std::string line;
    for (char c : all.substr(0, all.find('\n'))) {
        if (line.size() == 200)
            break;
        line += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : ' ';
    }
    return line;
}

void onToolkitMessage(QtMsgType type, const QMessageLogContext& /*where*/, const QString& text)
{
    // qxcbconnection.cpp and Qt's Xlib I/O error handler, then exit(1) or
    // Xlib's _XDefaultIOError; qwaylanddisplay.cpp, then _exit(1).
    if (text.startsWith(QLatin1String("The X11 connection broke"))
        || text.startsWith(QLatin1String("The Wayland connection")))
        endWith(lostDisplay);
    // qt.qpa.xcb and qt.qpa.wayland, before the fatal "could not load the
    // platform plugin".
    if (text.startsWith(QLatin1String("could not connect to display"))
        || text.startsWith(QLatin1String("Failed to create wl_display")))
        displayLost = true;
    if (type != QtFatalMsg)
        return; // dropped: nothing of Qt's reaches stderr
    // The platform answered the viewer's probe; failing to start now, it
    // has most likely gone since, without a word ("no Qt platform plugin
    // could be initialized" after a server that died halfway through Qt's
    // set-up). Asked again to be sure, on the viewer's own connection,
    // within the probe's time limit. (Only Qt's connection may have gone,
    // the server still there: then Qt has found it broken, below.) The same
    // for a compositor killed during the start-up.
    if (!displayLost && (onX11 ? !desktopAnswers() : !compositorAnswers()))
        displayLost = true;
    endWith(displayLost ? lostDisplay : oneLine(text));
}

// Xlib's, for every connection of the process: its default prints two lines
// and exits. Qt puts its own in place once it connects, which reports here
// through the message handler.
int onXlibConnectionLost(Display* /*display*/)
{
    endWith(lostDisplay);
}

// Qt's categories of messages, each left on only for the warnings the
// handler reads: the default category's and the xcb and Wayland platforms'.
// A filter of the process's own wins over every rule (QT_LOGGING_RULES, a
// qtlogging.ini), so the user's cannot turn those off; and Qt need not even
// format what nobody reads. Fatal messages are never filtered.
void onlyWhatTheHandlerReads(QLoggingCategory* category)
{
    const char* name = category->categoryName();
    const bool read = std::strcmp(name, "default") == 0 || std::strcmp(name, "qt.qpa.xcb") == 0
        || std::strcmp(name, "qt.qpa.wayland") == 0;
    category->setEnabled(QtDebugMsg, false);
    category->setEnabled(QtInfoMsg, false);
    category->setEnabled(QtWarningMsg, read);
    category->setEnabled(QtCriticalMsg, false);
}

int quietOpenCvError(int, const char*, const char*, const char*, int, void*)
{
    return 0;
}

} // namespace

// The mend of Qt 5.15's xcb platform, in the executable in front of libxcb
// (exported by name, see CMakeLists.txt). Qt 5.15 through 5.15.15 (Debian
// 12's 5.15.8, Ubuntu 24.04's 5.15.13, Debian 13's 5.15.15) reads the atom of
// each reply to the atoms it interns as it connects (QXcbAtom) without
// checking the reply, and a connection that breaks then answers with none:
// SIGSEGV inside QApplication's constructor, before Qt's connection can be
// reached any other way (Qt 6 checks the reply). So a broken connection's
// reply is an empty one (XCB_ATOM_NONE), which Qt frees as its own; Qt then
// finds the connection broken its own way, and says so through the handler
// above, or gives up starting with a fatal message, which the loss noted
// here explains. Only Qt's connections are mended: the viewer's own
// (x11_desktop.hpp) checks its replies, and a connection that has not broken
// is answered by libxcb's own function, untouched.
extern "C" xcb_intern_atom_reply_t* xcb_intern_atom_reply(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie,
                                                          xcb_generic_error_t** error)
{
    using Reply = xcb_intern_atom_reply_t*(xcb_connection_t*, xcb_intern_atom_cookie_t, xcb_generic_error_t**);
    static Reply* const library = reinterpret_cast<Reply*>(dlsym(RTLD_NEXT, "xcb_intern_atom_reply"));
    xcb_intern_atom_reply_t* reply = library(c, cookie, error);
    if (reply == nullptr && !isDesktopConnection(c) && xcb_connection_has_error(c) != 0) {
        displayLost = true;
        reply = static_cast<xcb_intern_atom_reply_t*>(std::calloc(1, sizeof *reply));
    }
    return reply;
}

// libxcb's, in front of the library's own as above: how Qt finds a
// connection broken while it sets up its platform. A server that stops
// reading Qt's connection then (Qt's requests fail, its replies come back
// empty) makes Qt 5.15 give up starting with a fatal message that says
// nothing of the display ("no Qt platform plugin could be initialized"),
// with the connection already closed, while the server still answers the
// viewer's own; Qt has looked here first. Once Qt has started, it checks
// its connection itself in each round of events. XCB_CONN_ERROR only: the
// connection's socket failed, not its set-up (a display name or screen that
// does not exist). The viewer's own connection's end is found by asking it
// (desktopAnswers), not noted here.
extern "C" int xcb_connection_has_error(xcb_connection_t* c)
{
    using HasError = int(xcb_connection_t*);
    static HasError* const library = reinterpret_cast<HasError*>(dlsym(RTLD_NEXT, "xcb_connection_has_error"));
    const int error = library(c);
    if (error == XCB_CONN_ERROR && !isDesktopConnection(c))
        displayLost = true;
    return error;
}

void guardToolkitMessages(const WindowPlatform& platform)
{
    onX11 = platform.x11;
    if (!onX11)
        lostDisplay = "the connection to the Wayland compositor was lost";
    // Warnings made fatal would abort after the handler returns; Qt reads
    // these as it prints its first message, and has no other switch.
    unsetenv("QT_FATAL_WARNINGS");
    unsetenv("QT_FATAL_CRITICALS");
    QLoggingCategory::installFilter(onlyWhatTheHandlerReads);
    qInstallMessageHandler(onToolkitMessage);
    XSetIOErrorHandler(onXlibConnectionLost);
    // Xlib's writes to a server that has gone raise SIGPIPE, which would end
    // the viewer without a word. Ignored, the write fails instead, and the
    // connection is found broken as above. The viewer starts no program that
    // would inherit it.
    signal(SIGPIPE, SIG_IGN);
    // cv::error prints each error before throwing it when OPENCV_DUMP_ERRORS
    // is set; the viewer's catch gives the one line.
    cv::redirectError(quietOpenCvError);
}

void endIfToolkitLostDisplay()
{
    // Qt's reader thread, woken by the end of the connection, makes the
    // main thread look at it in its next round of events.
    for (int slice = 0; slice < 20; ++slice) {
        QCoreApplication::processEvents();
        usleep(10000);
    }
}

// SPDX-License-Identifier: MIT
#include "x_input.hpp"

#include "process.hpp"
#include "x_server.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

namespace desktop {

bool pointerIsIn(Display* display, Window window)
{
    // The coordinates are relative to the window, and its far edges are outside: a width of 800
    // takes x from 0 to 799. XQueryPointer gives 0 when the pointer is on another screen.
    Window root, child;
    int rootX, rootY, x, y;
    unsigned int buttons;
    const cv::Size size = windowSize(display, window);
    return XQueryPointer(display, window, &root, &child, &rootX, &rootY, &x, &y, &buttons) != 0 && x >= 0 && y >= 0
        && x < size.width && y < size.height;
}

void pressKey(Display* display, Window window, KeySym key)
{
    const cv::Size size = windowSize(display, window);
    int x, y;
    Window child;
    // XTEST moves the pointer in root coordinates, so the window's centre is translated first: a
    // 400x300 window at (100, 50) gives (300, 200). The pointer must be inside before the loop
    // below, whose PointerRoot case depends on it.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), size.width / 2, size.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    // A person types once the window has the focus: the window manager gives
    // it to the new window; with none, the focus follows the pointer (Qt sets
    // none there: the wait for it used to run out its 2 s on every such row).
    // Taken here only when it does not come.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        Window focus;
        int revert;
        XGetInputFocus(display, &focus, &revert);
        if (focus == window || (focus == PointerRoot && pointerIsIn(display, window)) || Clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Runs whichever way the loop ended; after the PointerRoot case it turns a focus that follows
    // the pointer into one on the window itself.
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    const KeyCode code = XKeysymToKeycode(display, key);
    // The release must follow, or the server holds the key down and may repeat it.
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
}

void sendMessage(Display* display, Window window, const char* type, std::initializer_list<long> data, Window to,
                 long mask)
{
    // Zeroed, so the items that data does not fill are sent as 0. The message holds five longs, so
    // data may have at most five.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    std::copy(data.begin(), data.end(), event.xclient.data.l);
    XSendEvent(display, to, False, mask, &event);
    XFlush(display);
}

void askWindowManager(Display* display, Window window, const char* type, std::initializer_list<long> data)
{
    // With this mask the event reaches the clients that selected either event on the root window;
    // the window manager is the one holding the redirect.
    sendMessage(display, window, type, data, DefaultRootWindow(display),
                SubstructureRedirectMask | SubstructureNotifyMask);
}

bool answersPing(Display* display, Window window)
{
    // A connection of its own, so that the answer, sent to the root window
    // (for its structure or substructure, as clients differ), is not taken
    // by whoever reads the caller's events.
    Display* own = XOpenDisplay(DisplayString(display));
    if (own == nullptr)
        return false;
    const Window root = DefaultRootWindow(own);
    // Selected before the ping is sent, or a quick answer could pass unseen.
    XSelectInput(own, root, StructureNotifyMask | SubstructureNotifyMask);
    const Atom protocols = XInternAtom(own, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(own, "_NET_WM_PING", False);
    // Each ping gets its own number, so a late answer to ping 3 is not taken for one to ping 4.
    static long pings = 0;
    const long stamp = ++pings;
    // With an empty mask the server sends the event to the client that created the window.
    sendMessage(own, window, "WM_PROTOCOLS", {long(ping), stamp, long(window)}, window, NoEventMask);
    bool answered = false;
    const auto deadline = Clock::now() + patience;
    while (!answered && Clock::now() < deadline) {
        // XPending flushes the ping and does not block, and XNextEvent is called only when an
        // event is queued, so the deadline holds even if no answer comes.
        while (!answered && XPending(own) > 0) {
            XEvent event;
            XNextEvent(own, &event);
            // The answer is the same message with its window field changed to the root; the window
            // pinged is still in the third item.
            answered = event.type == ClientMessage && event.xclient.message_type == protocols
                && event.xclient.window == root && Atom(event.xclient.data.l[0]) == ping
                && event.xclient.data.l[1] == stamp && Window(event.xclient.data.l[2]) == window;
        }
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(own);
    return answered;
}

void requestClose(Display* display, Window window)
{
    // Goes straight to the client, past the window manager, so it works with none running. It is a
    // request: the client decides what to do with it.
    sendMessage(display, window, "WM_PROTOCOLS", {long(XInternAtom(display, "WM_DELETE_WINDOW", False)), CurrentTime},
                window, NoEventMask);
}

void keyA(Display* d, Window w)
{
    pressKey(d, w, XK_a);
}

void keyEscape(Display* d, Window w)
{
    pressKey(d, w, XK_Escape);
}

void closeAsAPagerDoes(Display* display, Window window)
{
    askWindowManager(display, window, "_NET_CLOSE_WINDOW", {CurrentTime, 2 /* from a pager */});
}

bool waitForFocus(Display* display, Window window)
{
    // The focus is looked at once at least, and unlike pressKey this does not set it.
    const auto deadline = Clock::now() + patience;
    do {
        Window focus;
        int revert;
        XGetInputFocus(display, &focus, &revert);
        if (focus == window)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

void typeChord(Display* display, const std::vector<KeySym>& keys)
{
    // Released in reverse, so a modifier named first is held throughout: Control, q gives Control
    // down, q down, q up, Control up. Only key codes are sent, so a capital needs Shift among the
    // keys.
    for (KeySym k : keys)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, k), True, CurrentTime);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, *k), False, CurrentTime);
    XFlush(display);
}

// Takes a window only to share the signature of keyA and keyEscape; it neither moves the pointer
// nor sets the focus.
void keyToTheFocusedWindow(Display* display, Window)
{
    typeChord(display, {XK_a});
}

} // namespace desktop

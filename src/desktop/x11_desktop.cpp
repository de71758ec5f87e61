// SPDX-License-Identifier: MIT
#include "x11_desktop.hpp"

#include "interrupting_timer.hpp"
#include "stderr_redirect.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply
#include <xcb/xinerama.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long after the question the answer about the frame is awaited. Window
// managers that answer do so within a few milliseconds, and the question is
// asked before the toolkit starts, so the answer is usually in by the time it
// is read; fluxbox says it answers and never does, which costs what is left
// of this once. Under heavy load a late answer means the picture is fitted
// for the allowance instead: a little smaller, never cut.
constexpr auto frameAnswerPatience = std::chrono::milliseconds(50);

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> Reply<T> reply(T* r)
{
    return Reply<T>(r, &std::free);
}

enum AtomName {
    netSupported,
    netClientList,
    netWorkArea,
    netCurrentDesktop,
    netSupportingWmCheck,
    netRequestFrameExtents,
    netFrameExtents,
    netMoveResizeWindow,
    netActiveWindow,
    netWmPid,
    netWmStrut,
    netWmStrutPartial,
    netWmWindowType,
    netWmWindowTypeNormal,
    motifWmHints,
    atomCount
};
constexpr std::array<const char*, atomCount> atomNames {"_NET_SUPPORTED",
                                                        "_NET_CLIENT_LIST",
                                                        "_NET_WORKAREA",
                                                        "_NET_CURRENT_DESKTOP",
                                                        "_NET_SUPPORTING_WM_CHECK",
                                                        "_NET_REQUEST_FRAME_EXTENTS",
                                                        "_NET_FRAME_EXTENTS",
                                                        "_NET_MOVERESIZE_WINDOW",
                                                        "_NET_ACTIVE_WINDOW",
                                                        "_NET_WM_PID",
                                                        "_NET_WM_STRUT",
                                                        "_NET_WM_STRUT_PARTIAL",
                                                        "_NET_WM_WINDOW_TYPE",
                                                        "_NET_WM_WINDOW_TYPE_NORMAL",
                                                        "_MOTIF_WM_HINTS"};

// What the room is read from, asked of the root ahead, all together
// (askAboutRoot): one round trip instead of one each. Each answer is read
// once and kept for the rest of that reading of the room.
struct AskedAhead {
    std::array<xcb_get_property_cookie_t, atomCount> properties {};
    std::array<xcb_atom_t, atomCount> types {};
    std::array<bool, atomCount> asked {};
    std::array<std::optional<std::vector<std::uint32_t>>, atomCount> answers;
    std::optional<xcb_query_tree_cookie_t> tree;
    std::optional<std::vector<xcb_window_t>> children;
    std::optional<xcb_query_pointer_cookie_t> pointer;
};

// The viewer's one connection to the X server and what it has learnt.
struct Desktop {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    cv::Size rootSize;
    std::array<xcb_atom_t, atomCount> atoms {};
    std::vector<std::uint32_t> supported;
    xcb_window_t probe = XCB_WINDOW_NONE; // asks for the frame, never mapped
    Clock::time_point asked;
    bool answered = false;
    xcb_window_t window = XCB_WINDOW_NONE; // the viewer's own, once found
    bool placed = false;
    // The move asked of the window manager by placeWithinMonitor: where the
    // client area was, and where it was asked to go.
    bool moveAsked = false;
    cv::Point movedFrom, movedTo;
    mutable std::optional<AskedAhead> ahead; // while the room is read
    ~Desktop()
    {
        if (connection != nullptr)
            xcb_disconnect(connection);
    }
    bool up() const { return connection != nullptr && xcb_connection_has_error(connection) == 0; }
    bool supports(AtomName name) const
    {
        return std::find(supported.begin(), supported.end(), atoms[name]) != supported.end();
    }
};

Desktop& desktop()
{
    static Desktop d;
    return d;
}

// The 32-bit items of a property's reply, when it is of `type`.
std::vector<std::uint32_t> cardinalsOf(const Reply<xcb_get_property_reply_t>& r, xcb_atom_t type)
{
    if (!r || r->format != 32 || r->type != type)
        return {};
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    return std::vector<std::uint32_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
}

// The 32-bit items of a property of `type`; empty when it is missing.
std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type)
{
    return cardinalsOf(reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 4096), nullptr)), type);
}

// The root's property `name` of `type`, from the answer asked ahead when it
// was asked so.
std::vector<std::uint32_t> rootCardinals(const Desktop& d, AtomName name, xcb_atom_t type)
{
    if (!d.ahead || !d.ahead->asked[name] || d.ahead->types[name] != type)
        return cardinals(d.connection, d.root, d.atoms[name], type);
    std::optional<std::vector<std::uint32_t>>& answer = d.ahead->answers[name];
    if (!answer)
        answer = cardinalsOf(reply(xcb_get_property_reply(d.connection, d.ahead->properties[name], nullptr)), type);
    return *answer;
}

// The window manager's work area for the whole screen on the current
// desktop (_NET_WORKAREA, _NET_CURRENT_DESKTOP), within the screen: any
// client may set these. Empty when it tells none.
cv::Rect currentWorkArea(const Desktop& d)
{
    const std::vector<std::uint32_t> areas = rootCardinals(d, netWorkArea, XCB_ATOM_CARDINAL);
    const std::vector<std::uint32_t> current = rootCardinals(d, netCurrentDesktop, XCB_ATOM_CARDINAL);
    const std::size_t desktop = current.empty() ? 0 : current[0];
    if (desktop >= areas.size() / 4)
        return cv::Rect();
    const std::uint32_t* a = &areas[4 * desktop];
    return cv::Rect(int(std::min<std::uint32_t>(a[0], 1 << 30)), int(std::min<std::uint32_t>(a[1], 1 << 30)),
                    int(std::min<std::uint32_t>(a[2], 1 << 30)), int(std::min<std::uint32_t>(a[3], 1 << 30)))
        & cv::Rect(cv::Point(0, 0), d.rootSize);
}

std::string text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name)
{
    const auto r
        = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr));
    if (!r || r->format != 8)
        return "";
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       std::size_t(xcb_get_property_value_length(r.get())));
}

void sendToRoot(const Desktop& d, xcb_window_t window, AtomName type, std::array<std::uint32_t, 5> data)
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = d.atoms[type];
    std::copy(data.begin(), data.end(), event.data.data32);
    xcb_send_event(d.connection, 0, d.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// The monitors: RandR 1.5's (which `xrandr --setmonitor` makes too), else
// Xinerama's heads, else the screen. The first is the primary. The questions
// go out together and the answers are read after: a server whose RandR is
// older than 1.5 answers GetMonitors with an error, read and dropped, and
// Xinerama's screens are taken only when it says it is active.
std::vector<cv::Rect> monitors(const Desktop& d)
{
    std::vector<cv::Rect> found;
    xcb_connection_t* c = d.connection;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    const xcb_query_extension_reply_t* xinerama = xcb_get_extension_data(c, &xcb_xinerama_id);
    const bool hasRandr = randr != nullptr && randr->present != 0;
    const bool hasXinerama = xinerama != nullptr && xinerama->present != 0;
    xcb_randr_query_version_cookie_t versionAsked {};
    xcb_randr_get_monitors_cookie_t monitorsAsked {};
    if (hasRandr) {
        versionAsked = xcb_randr_query_version(c, 1, 5);
        monitorsAsked = xcb_randr_get_monitors(c, d.root, 1);
    }
    xcb_xinerama_is_active_cookie_t activeAsked {};
    xcb_xinerama_query_screens_cookie_t screensAsked {};
    if (hasXinerama) {
        activeAsked = xcb_xinerama_is_active(c);
        screensAsked = xcb_xinerama_query_screens(c);
    }
    if (hasRandr) {
        const auto version = reply(xcb_randr_query_version_reply(c, versionAsked, nullptr));
        xcb_generic_error_t* refused = nullptr;
        const auto r = reply(xcb_randr_get_monitors_reply(c, monitorsAsked, &refused));
        std::free(refused);
        if (version && (version->major_version > 1 || version->minor_version >= 5) && r) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const cv::Rect m(it.data->x, it.data->y, it.data->width, it.data->height);
                if (!m.empty())
                    found.insert(it.data->primary != 0 ? found.begin() : found.end(), m);
            }
        }
    }
    // A server that joins several screens with Xinerama (Xephyr +xinerama,
    // a multi-screen Xorg) answers RandR for its first screen only: its
    // heads are Xinerama's. Elsewhere the X server makes Xinerama's heads
    // from RandR's monitors, the same ones.
    std::vector<cv::Rect> heads;
    if (hasXinerama) {
        const auto active = reply(xcb_xinerama_is_active_reply(c, activeAsked, nullptr));
        const auto r = reply(xcb_xinerama_query_screens_reply(c, screensAsked, nullptr));
        if (active && active->state != 0 && r)
            for (auto it = xcb_xinerama_query_screens_screen_info_iterator(r.get()); it.rem > 0;
                 xcb_xinerama_screen_info_next(&it))
                if (it.data->width > 0 && it.data->height > 0)
                    heads.emplace_back(it.data->x_org, it.data->y_org, it.data->width, it.data->height);
    }
    if (heads.size() > found.size())
        found = heads;
    const cv::Rect screen(cv::Point(0, 0), d.rootSize);
    for (cv::Rect& m : found)
        m &= screen; // a monitor may reach past the screen; the window may not
    found.erase(std::remove_if(found.begin(), found.end(), [](const cv::Rect& m) { return m.empty(); }), found.end());
    if (found.empty())
        found.push_back(screen);
    return found;
}

// A strip along one edge of the screen that a dock or panel keeps for itself
// (_NET_WM_STRUT_PARTIAL's terms: a depth from the screen's edge, over a
// range along it).
struct Strut {
    enum Edge { left, right, top, bottom } edge;
    int depth;
    int from, to; // inclusive, along the edge
};

// Struts from a _NET_WM_STRUT_PARTIAL (12 items) or _NET_WM_STRUT (4, over
// the whole edge).
void addStruts(const std::vector<std::uint32_t>& v, std::vector<Strut>& struts)
{
    if (v.size() != 12 && v.size() != 4)
        return;
    constexpr int whole = 1 << 30;
    for (int e = 0; e < 4; ++e) {
        const auto depth = std::int64_t(v[std::size_t(e)]);
        if (depth <= 0 || depth > whole)
            continue;
        const bool partial = v.size() == 12;
        const auto from = partial ? std::int64_t(v[4 + 2 * std::size_t(e)]) : 0;
        const auto to = partial ? std::int64_t(v[5 + 2 * std::size_t(e)]) : whole;
        struts.push_back(Strut {Strut::Edge(e), int(depth), int(std::min<std::int64_t>(from, whole)),
                                int(std::min<std::int64_t>(to, whole))});
    }
}

// `monitor` less the struts that reach into it.
cv::Rect usablePart(cv::Rect monitor, cv::Size screen, const std::vector<Strut>& struts)
{
    int x0 = monitor.x, y0 = monitor.y, x1 = monitor.br().x, y1 = monitor.br().y;
    for (const Strut& s : struts) {
        const bool horizontal = s.edge == Strut::top || s.edge == Strut::bottom;
        const int along0 = horizontal ? monitor.x : monitor.y;
        const int along1 = (horizontal ? monitor.br().x : monitor.br().y) - 1;
        if (s.to < along0 || s.from > along1)
            continue; // beside this monitor
        switch (s.edge) {
        case Strut::left:
            if (s.depth > monitor.x)
                x0 = std::max(x0, s.depth);
            break;
        case Strut::right:
            if (screen.width - s.depth < monitor.br().x)
                x1 = std::min(x1, screen.width - s.depth);
            break;
        case Strut::top:
            if (s.depth > monitor.y)
                y0 = std::max(y0, s.depth);
            break;
        case Strut::bottom:
            if (screen.height - s.depth < monitor.br().y)
                y1 = std::min(y1, screen.height - s.depth);
            break;
        }
    }
    const cv::Rect area(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
    return area.empty() ? monitor : area;
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t parent);
std::vector<xcb_window_t> rootChildren(const Desktop& d);

// The part of a panel's outer rectangle `outer` on the monitor `m`: all of
// it when it lies wholly there; when it reaches past `m` along one of `m`'s
// edges only (wholly across its width or height there), the stretch on `m`;
// else nothing (a panel that only touches `m`, or lies beside it).
cv::Rect panelPartOn(const cv::Rect& outer, const cv::Rect& m)
{
    const cv::Rect part = outer & m;
    if (part == outer || part.empty())
        return part;
    const bool acrossWidth = part.x == m.x && part.br().x == m.br().x;
    const bool acrossHeight = part.y == m.y && part.br().y == m.br().y;
    const bool alongHorizontal = acrossWidth && part.height == outer.height;
    const bool alongVertical = acrossHeight && part.width == outer.width;
    return alongHorizontal || alongVertical ? part : cv::Rect();
}

// The window manager's own panels, which have no strut of their own
// (fluxbox's toolbar, icewm's taskbar): its mapped override-redirect
// windows among `top` (its client's, as the resource ids tell: every id a
// client makes shares its base, the bits outside the server's mask, with
// the id of the window it announces itself by) whose part on a monitor lies
// along one of its edges, over half of it, within what the window manager's
// work area keeps from that edge of the screen (`reserved`). A panel may lie
// on one monitor or run along the screen's edge across several (icewm puts
// its taskbar on the first monitor in some releases and across the whole
// screen in others): each monitor it lies on keeps room for it. As struts:
// from the screen's edge over the range of the panel's part on that monitor,
// so that they keep room on that monitor only.
std::vector<Strut> ownPanels(const Desktop& d, const std::vector<xcb_window_t>& top,
                             const std::vector<cv::Rect>& monitors, const std::array<int, 4>& reserved)
{
    xcb_connection_t* c = d.connection;
    const std::vector<std::uint32_t> check = rootCardinals(d, netSupportingWmCheck, XCB_ATOM_WINDOW);
    if (check.empty())
        return {};
    const std::uint32_t idMask = xcb_get_setup(c)->resource_id_mask;
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> asked;
    for (const xcb_window_t w : top)
        if ((w & ~idMask) == (check[0] & ~idMask))
            asked.emplace_back(xcb_get_window_attributes(c, w), xcb_get_geometry(c, w));
    std::vector<Strut> panels;
    const cv::Size screen = d.rootSize;
    for (const auto& [attributesCookie, geometryCookie] : asked) {
        const auto attributes = reply(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        const auto geometry = reply(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE
            || attributes->override_redirect == 0)
            continue;
        const int border = 2 * geometry->border_width;
        const cv::Rect outer(geometry->x, geometry->y, geometry->width + border, geometry->height + border);
        for (const cv::Rect& m : monitors) {
            const cv::Rect part = panelPartOn(outer, m);
            if (part.empty())
                continue;
            const bool wide = 2 * part.width >= m.width, tall = 2 * part.height >= m.height;
            Strut panel {Strut::bottom, 0, part.x, part.br().x - 1};
            if (wide && part.br().y == m.br().y)
                panel.depth = screen.height - part.y;
            else if (wide && part.y == m.y)
                panel = {Strut::top, part.br().y, part.x, part.br().x - 1};
            else if (tall && part.x == m.x)
                panel = {Strut::left, part.br().x, part.y, part.br().y - 1};
            else if (tall && part.br().x == m.br().x)
                panel = {Strut::right, screen.width - part.x, part.y, part.br().y - 1};
            if (panel.depth > 0 && panel.depth <= reserved[panel.edge])
                panels.push_back(panel);
        }
    }
    return panels;
}

// The struts of the docks and panels on `monitors`, the window manager's
// own panels, and, as struts over whole edges, whatever else the window
// manager keeps in its work area.
std::vector<Strut> struts(const Desktop& d, const std::vector<cv::Rect>& monitors)
{
    xcb_connection_t* c = d.connection;
    std::vector<Strut> found;
    // The managed windows, and the windows on the root and in the frames
    // there: openbox does not list docks among its clients. The requests go
    // out together, and the replies are read after (a window manager may
    // keep dozens of windows on the root).
    const std::vector<std::uint32_t> clients = rootCardinals(d, netClientList, XCB_ATOM_WINDOW);
    std::vector<xcb_window_t> windows(clients.begin(), clients.end());
    const std::vector<xcb_window_t> top = rootChildren(d);
    std::vector<xcb_query_tree_cookie_t> trees;
    trees.reserve(top.size());
    for (const xcb_window_t w : top)
        trees.push_back(xcb_query_tree(c, w));
    windows.insert(windows.end(), top.begin(), top.end());
    for (const xcb_query_tree_cookie_t cookie : trees)
        if (const auto tree = reply(xcb_query_tree_reply(c, cookie, nullptr)))
            windows.insert(windows.end(), xcb_query_tree_children(tree.get()),
                           xcb_query_tree_children(tree.get()) + xcb_query_tree_children_length(tree.get()));
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
    asked.reserve(windows.size());
    for (const xcb_window_t w : windows)
        asked.emplace_back(xcb_get_property(c, 0, w, d.atoms[netWmStrutPartial], XCB_ATOM_CARDINAL, 0, 12),
                           xcb_get_property(c, 0, w, d.atoms[netWmStrut], XCB_ATOM_CARDINAL, 0, 4));
    for (const auto& [partialCookie, strutCookie] : asked) {
        std::vector<std::uint32_t> v
            = cardinalsOf(reply(xcb_get_property_reply(c, partialCookie, nullptr)), XCB_ATOM_CARDINAL);
        const std::vector<std::uint32_t> whole
            = cardinalsOf(reply(xcb_get_property_reply(c, strutCookie, nullptr)), XCB_ATOM_CARDINAL);
        if (v.empty())
            v = whole;
        addStruts(v, found);
    }
    const cv::Rect work = currentWorkArea(d);
    if (work.empty())
        return found;
    const std::array<int, 4> reserved {work.x, d.rootSize.width - work.br().x, work.y, d.rootSize.height - work.br().y};
    std::vector<Strut> all = found;
    for (const Strut& panel : ownPanels(d, top, monitors, reserved))
        all.push_back(panel);
    std::array<int, 4> kept {}; // what the struts found keep from each edge
    for (const Strut& s : all)
        kept[s.edge] = std::max(kept[s.edge], s.depth);
    for (int e = 0; e < 4; ++e)
        if (reserved[std::size_t(e)] > kept[std::size_t(e)])
            all.push_back(Strut {Strut::Edge(e), reserved[std::size_t(e)], 0, 1 << 30});
    return all;
}

// The monitor with the pointer, else the first (the primary).
cv::Rect chosenMonitor(const Desktop& d, const std::vector<cv::Rect>& all)
{
    xcb_connection_t* c = d.connection;
    const xcb_query_pointer_cookie_t asked
        = d.ahead && d.ahead->pointer ? *std::exchange(d.ahead->pointer, std::nullopt) : xcb_query_pointer(c, d.root);
    if (const auto p = reply(xcb_query_pointer_reply(c, asked, nullptr)))
        for (const cv::Rect& m : all)
            if (p->same_screen != 0 && m.contains(cv::Point(p->root_x, p->root_y)))
                return m;
    return all.front();
}

// The window manager's _NET_FRAME_EXTENTS of `window`, or `otherwise` when
// it has set none. Within the screen, whatever the window manager says: the
// sums made of them stay far from overflowing.
FrameExtents frameOf(const Desktop& d, xcb_window_t window, FrameExtents otherwise)
{
    const std::vector<std::uint32_t> v = cardinals(d.connection, window, d.atoms[netFrameExtents], XCB_ATOM_CARDINAL);
    if (v.size() != 4)
        return otherwise;
    const auto within
        = [](std::uint32_t e, int limit) { return int(std::min<std::uint32_t>(e, std::uint32_t(limit))); };
    return FrameExtents {within(v[0], d.rootSize.width), within(v[1], d.rootSize.width),
                         within(v[2], d.rootSize.height), within(v[3], d.rootSize.height)};
}

// Waits for the window manager's answer about the frame, when `wait`, at
// most until the patience after the question has passed; then reads it.
FrameExtents frameExtents(Desktop& d, bool wait)
{
    xcb_connection_t* c = d.connection;
    if (d.probe == XCB_WINDOW_NONE)
        return frameAllowance;
    const auto deadline = wait ? d.asked + frameAnswerPatience : Clock::now();
    xcb_flush(c);
    while (!d.answered && d.up()) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            d.answered = d.answered
                || ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && property->window == d.probe
                    && property->atom == d.atoms[netFrameExtents]);
            std::free(event);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (d.answered || left <= 0)
            break;
        pollfd p {xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, int(left) + 1);
    }
    // No frame at all round a decorated normal window is no estimate: from
    // mutter 44 on the frames are drawn by a client of mutter's own, and
    // mutter answers the question with zeros before a window is mapped,
    // then frames it with a title bar. Then the allowance holds.
    FrameExtents frame = frameOf(d, d.probe, frameAllowance);
    if (frame.left == 0 && frame.right == 0 && frame.top == 0 && frame.bottom == 0)
        frame = frameAllowance;
    xcb_destroy_window(c, d.probe);
    d.probe = XCB_WINDOW_NONE;
    return frame;
}

// The window of this process titled `title` among `windows`; none when there
// is none. Both the process id and the title: another viewer's window has
// the same title.
xcb_window_t ownWindow(const Desktop& d, const std::vector<xcb_window_t>& windows, const char* title)
{
    const std::uint32_t pid = std::uint32_t(getpid());
    for (const xcb_window_t w : windows) {
        const std::vector<std::uint32_t> owner = cardinals(d.connection, w, d.atoms[netWmPid], XCB_ATOM_CARDINAL);
        if (owner.size() == 1 && owner[0] == pid && text(d.connection, w, XCB_ATOM_WM_NAME) == title)
            return w;
    }
    return XCB_WINDOW_NONE;
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t parent)
{
    const auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
    if (!tree)
        return {};
    const xcb_window_t* w = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(w, w + xcb_query_tree_children_length(tree.get()));
}

// The windows on the root, from the answer asked ahead when it was asked so.
std::vector<xcb_window_t> rootChildren(const Desktop& d)
{
    if (!d.ahead || !d.ahead->tree)
        return children(d.connection, d.root);
    if (!d.ahead->children) {
        const auto tree = reply(xcb_query_tree_reply(d.connection, *d.ahead->tree, nullptr));
        const xcb_window_t* w = tree ? xcb_query_tree_children(tree.get()) : nullptr;
        d.ahead->children = tree ? std::vector<xcb_window_t>(w, w + xcb_query_tree_children_length(tree.get()))
                                 : std::vector<xcb_window_t>();
    }
    return *d.ahead->children;
}

// Asks the root at once everything readScreenRoom reads of it.
void askAboutRoot(const Desktop& d)
{
    xcb_connection_t* c = d.connection;
    AskedAhead& ahead = d.ahead.emplace();
    const auto ask = [&](AtomName name, xcb_atom_t type) {
        ahead.properties[name] = xcb_get_property(c, 0, d.root, d.atoms[name], type, 0, 4096);
        ahead.types[name] = type;
        ahead.asked[name] = true;
    };
    ask(netSupportingWmCheck, XCB_ATOM_WINDOW);
    ask(netClientList, XCB_ATOM_WINDOW);
    ask(netWorkArea, XCB_ATOM_CARDINAL);
    ask(netCurrentDesktop, XCB_ATOM_CARDINAL);
    ahead.tree = xcb_query_tree(c, d.root);
    ahead.pointer = xcb_query_pointer(c, d.root);
}

// Drops what was asked ahead: the answers not read are thrown away as they
// come, and later readings ask afresh.
void forgetAskedAhead(const Desktop& d)
{
    if (!d.ahead)
        return;
    xcb_connection_t* c = d.connection;
    for (std::size_t i = 0; i < atomCount; ++i)
        if (d.ahead->asked[i] && !d.ahead->answers[i])
            xcb_discard_reply(c, d.ahead->properties[i].sequence);
    if (d.ahead->tree && !d.ahead->children)
        xcb_discard_reply(c, d.ahead->tree->sequence);
    if (d.ahead->pointer)
        xcb_discard_reply(c, d.ahead->pointer->sequence);
    d.ahead.reset();
}

// This process's window titled `title`, searched from `parent` down through
// the frames a window manager puts around it.
xcb_window_t findOwnWindow(const Desktop& d, xcb_window_t parent, const char* title, int depth)
{
    const std::vector<xcb_window_t> below = children(d.connection, parent);
    if (const xcb_window_t w = ownWindow(d, below, title))
        return w;
    if (depth > 0)
        for (const xcb_window_t child : below)
            if (const xcb_window_t w = findOwnWindow(d, child, title, depth - 1))
                return w;
    return XCB_WINDOW_NONE;
}

// The bound on xcb_connect, which takes no time limit and blocks on a server
// that accepts the socket and never answers: in connect() itself once the
// server's backlog is full, then reading the reply to its set-up. When the
// patience has run out, a timer's signal interrupts the one and shuts down
// the sockets opened since the connect began, so that libxcb reads their end
// and returns a connection in error; it repeats until the connect returns,
// for the next address libxcb tries. Only those sockets: the process has one
// thread while it connects, so every descriptor from `firstNewDescriptor` on
// is libxcb's (or, for a server named by host, the resolver's).
volatile sig_atomic_t connectGivenUp = 0;
int firstNewDescriptor = 0;

void giveUpConnecting(int)
{
    connectGivenUp = 1;
    for (int fd = firstNewDescriptor; fd < firstNewDescriptor + 32; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            shutdown(fd, SHUT_RDWR);
    }
}

// xcb_connect(nullptr, &screen) within the patience. `answered` is false
// when the server did not answer in time (the connection is then in error,
// or about to be); `said` is what libxcb printed, the server's reason for a
// refusal (written to fd 2, unterminated).
xcb_connection_t* boundedConnect(int& screen, bool& answered, std::string& said)
{
    int captured[2] = {-1, -1};
    const bool capturing = pipe2(captured, O_CLOEXEC | O_NONBLOCK) == 0;
    xcb_connection_t* connection = nullptr;
    {
        std::optional<StderrRedirect> redirect;
        if (capturing)
            redirect.emplace(captured[1]);
        const int next = open("/dev/null", O_RDONLY | O_CLOEXEC); // the lowest free descriptor
        firstNewDescriptor = next >= 0 ? next : 3;
        if (next >= 0)
            close(next);
        connectGivenUp = 0;
        const InterruptingTimer timer(displayAnswerPatience, giveUpConnecting);
        connection = xcb_connect(nullptr, &screen);
    }
    if (capturing) {
        close(captured[1]);
        char buffer[512];
        for (ssize_t n; (n = read(captured[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, std::size_t(n));
        close(captured[0]);
    }
    answered = connectGivenUp == 0;
    return connection;
}

// The server's reason for a refusal, kept to printable text on one line.
std::string refusalText(const std::string& raw)
{
    std::string text;
    for (char c : raw)
        text += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : ' ';
    const std::size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, std::min<std::size_t>(last - first + 1, 200));
}

} // namespace

std::string connectToDesktop()
{
    Desktop& d = desktop();
    if (d.connection != nullptr)
        return ""; // already
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return "no display";
    int screenNumber = 0;
    bool answered = true;
    std::string said;
    d.connection = boundedConnect(screenNumber, answered, said);
    if (!answered || !d.up()) {
        xcb_disconnect(d.connection);
        d.connection = nullptr;
        if (!answered)
            return "the X server did not answer";
        const std::string text = refusalText(said);
        return text.empty() ? "no display" : "the X server refused the connection: " + text;
    }
    xcb_connection_t* c = d.connection;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 1; ++i)
        xcb_screen_next(&screens);
    d.root = screens.data->root;
    d.rootSize = cv::Size(screens.data->width_in_pixels, screens.data->height_in_pixels);
    // All the atoms in one round trip, with the questions whether RandR
    // and Xinerama are there (readScreenRoom's, asked now so as not to cost
    // round trips of their own).
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_xinerama_id);
    std::array<xcb_intern_atom_cookie_t, atomCount> cookies {};
    for (std::size_t i = 0; i < atomCount; ++i)
        cookies[i] = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(atomNames[i])), atomNames[i]);
    for (std::size_t i = 0; i < atomCount; ++i)
        if (const auto r = reply(xcb_intern_atom_reply(c, cookies[i], nullptr)))
            d.atoms[i] = r->atom;
    d.supported = cardinals(c, d.root, d.atoms[netSupported], XCB_ATOM_ATOM);
    if (d.supports(netRequestFrameExtents)) {
        // A probe of the window's kind, never mapped: fixed in size, as the
        // viewer's auto-sized window is (openbox gives a resizable window a
        // taller bottom edge with grips).
        d.probe = xcb_generate_id(c);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, d.probe, d.root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        // WM_NORMAL_HINTS: flags PMinSize | PMaxSize, then min and max sizes.
        std::array<std::uint32_t, 18> hints {};
        hints[0] = (1U << 4) | (1U << 5);
        hints[5] = hints[6] = hints[7] = hints[8] = 100;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, d.probe, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                            std::uint32_t(hints.size()), hints.data());
        // And a normal window with the functions and decorations Qt asks for
        // its own (_MOTIF_WM_HINTS: all but the "all" bit of each): a window
        // manager may frame a bare window more thinly than Qt's (icewm
        // does), and the title bar would then be placed off the screen.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, d.probe, d.atoms[netWmWindowType], XCB_ATOM_ATOM, 32, 1,
                            &d.atoms[netWmWindowTypeNormal]);
        const std::array<std::uint32_t, 5> motif {3, 0x3e, 0x7e, 0, 0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, d.probe, d.atoms[motifWmHints], d.atoms[motifWmHints], 32,
                            std::uint32_t(motif.size()), motif.data());
        sendToRoot(d, d.probe, netRequestFrameExtents, {});
        xcb_flush(c);
        d.asked = Clock::now();
    }
    return "";
}

bool isDesktopConnection(const xcb_connection_t* connection)
{
    return connection != nullptr && connection == desktop().connection;
}

bool desktopAnswers()
{
    Desktop& d = desktop();
    if (!d.up())
        return false;
    xcb_connection_t* c = d.connection;
    const xcb_get_input_focus_cookie_t asked = xcb_get_input_focus(c);
    xcb_flush(c);
    const auto deadline = Clock::now() + displayAnswerPatience;
    for (;;) {
        void* answer = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Also "done", with neither, once the connection has broken.
        if (xcb_poll_for_reply(c, asked.sequence, &answer, &error) != 0) {
            const bool answers = (answer != nullptr || error != nullptr) && d.up();
            std::free(answer);
            std::free(error);
            return answers;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p {xcb_get_file_descriptor(c), POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left) + 1) <= 0)
            return false;
        // Read in, so that the reply is queued: the viewer is ending, and
        // the events that come with it are of no more use.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c))
            std::free(event);
    }
}

ScreenRoom readScreenRoom(cv::Size image)
{
    Desktop& d = desktop();
    ScreenRoom room;
    if (!d.up())
        return room;
    askAboutRoot(d);
    const std::vector<cv::Rect> all = monitors(d);
    room.monitor = chosenMonitor(d, all);
    room.workArea = usablePart(room.monitor, d.rootSize, struts(d, all));
    room.windowManager = !rootCardinals(d, netSupportingWmCheck, XCB_ATOM_WINDOW).empty();
    // The answer matters only to an image that might not fit 1:1: with the
    // largest frame allowed for, one that fits is shown 1:1 whatever the
    // frame (a 200x150 image under fluxbox then costs no wait at all).
    const bool fitsAnyway = fitToScreen(image, room.workArea.size(), frameAllowance) == image;
    room.frame = room.windowManager ? frameExtents(d, !fitsAnyway) : FrameExtents();
    // A window manager that tells no work area is a Wayland compositor's for
    // XWayland (weston's, sway's): like a compositor, it may centre the
    // picture alone and put its title bar above it (sway does).
    if (room.windowManager && rootCardinals(d, netWorkArea, XCB_ATOM_CARDINAL).empty())
        room.frame.bottom = std::max(room.frame.bottom, room.frame.top);
    forgetAskedAhead(d);
    room.known = d.up();
    return room;
}

// Where `window` is while it is mapped: its client area on the screen, and
// its corner within its parent (its frame, once a window manager has
// reparented it). Nothing while it is not mapped, or gone.
struct Mapped {
    cv::Rect client;
    cv::Point inParent;
};
std::optional<Mapped> mappedWindow(const Desktop& d, xcb_window_t window)
{
    xcb_connection_t* c = d.connection;
    const auto attributes = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    const auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    const auto at
        = reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, d.root, 0, 0), nullptr));
    if (!attributes || !geometry || !at || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    return Mapped {cv::Rect(at->dst_x, at->dst_y, geometry->width, geometry->height),
                   cv::Point(geometry->x, geometry->y)};
}

// This process's managed window titled `title` where it is now: its
// client area and its frame's outer rectangle on the screen. Nothing while
// there is no such window, or it is not mapped.
struct Placed {
    xcb_window_t window = XCB_WINDOW_NONE;
    cv::Rect client, outer;
    FrameExtents frame;
};
Placed placedWindow(const Desktop& d, const char* title, FrameExtents otherwise)
{
    const std::vector<std::uint32_t> managed = cardinals(d.connection, d.root, d.atoms[netClientList], XCB_ATOM_WINDOW);
    const xcb_window_t window = ownWindow(d, managed, title);
    if (window == XCB_WINDOW_NONE)
        return {};
    const std::optional<Mapped> mapped = mappedWindow(d, window);
    if (!mapped)
        return {};
    Placed placed;
    placed.window = window;
    placed.frame = frameOf(d, window, otherwise);
    placed.client = mapped->client;
    const FrameExtents& f = placed.frame;
    placed.outer = cv::Rect(placed.client.x - f.left, placed.client.y - f.top, placed.client.width + f.left + f.right,
                            placed.client.height + f.top + f.bottom);
    return placed;
}

bool placeWithinMonitor(const char* title, const ScreenRoom& room)
{
    Desktop& d = desktop();
    if (!d.up() || !room.windowManager)
        return true;
    xcb_connection_t* c = d.connection;
    const Placed placed = placedWindow(d, title, room.frame);
    if (placed.window == XCB_WINDOW_NONE)
        return false;
    const xcb_window_t window = placed.window;
    const cv::Rect outer = placed.outer;
    d.moveAsked = false;
    if ((outer & room.workArea) != outer && d.supports(netMoveResizeWindow)) {
        // Static gravity (the position is the client area's, whatever the
        // frame), x and y given, from an application (bit 12).
        const cv::Point corner = centredInRoom(placed.client.size(), room.workArea, placed.frame);
        sendToRoot(d, window, netMoveResizeWindow,
                   {XCB_GRAVITY_STATIC | (1U << 8) | (1U << 9) | (1U << 12), std::uint32_t(corner.x),
                    std::uint32_t(corner.y), 0, 0});
        d.moveAsked = true;
        d.movedFrom = placed.client.tl();
        d.movedTo = corner;
    }
    // The focus, as an application (source 1).
    if (d.supports(netActiveWindow))
        sendToRoot(d, window, netActiveWindow, {1, XCB_CURRENT_TIME, 0, 0, 0});
    xcb_flush(c);
    return true;
}

std::optional<ScreenRoom> roomWhereItWent(const char* title, const ScreenRoom& room)
{
    Desktop& d = desktop();
    if (!d.up() || !room.windowManager
        || !cardinals(d.connection, d.root, d.atoms[netWorkArea], XCB_ATOM_CARDINAL).empty())
        return ScreenRoom();
    xcb_connection_t* c = d.connection;
    const xcb_window_t window = findOwnWindow(d, d.root, title, 3);
    if (window == XCB_WINDOW_NONE)
        return std::nullopt;
    const std::optional<Mapped> mapped = mappedWindow(d, window);
    const auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!mapped || !tree)
        return std::nullopt;
    const cv::Rect& inner = mapped->client;
    ScreenRoom there = room;
    const std::vector<cv::Rect> all = monitors(d);
    const cv::Point centre(inner.x + inner.width / 2, inner.y + inner.height / 2);
    for (const cv::Rect& m : all)
        if (m.contains(centre)) {
            there.monitor = m;
            there.workArea = usablePart(m, d.rootSize, struts(d, all));
        }
    if (tree->parent != d.root) {
        const auto outer = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, tree->parent), nullptr));
        if (!outer)
            return std::nullopt;
        // The window's place in its frame, each side within the screen.
        const auto side = [](int extent, int limit, int allowed) { return std::clamp(extent, allowed, limit); };
        const FrameExtents& f = room.frame;
        const cv::Point in = mapped->inParent;
        there.frame = FrameExtents {side(in.x, d.rootSize.width, f.left),
                                    side(outer->width - inner.width - in.x, d.rootSize.width, f.right),
                                    side(in.y, d.rootSize.height, f.top),
                                    side(outer->height - inner.height - in.y, d.rootSize.height, f.bottom)};
    }
    return there;
}

ScreenRoom roomKeptByWindowManager(const char* title, const ScreenRoom& room, bool& settled)
{
    Desktop& d = desktop();
    settled = true;
    if (!d.up() || !d.moveAsked)
        return ScreenRoom();
    const Placed placed = placedWindow(d, title, room.frame);
    if (placed.window == XCB_WINDOW_NONE || placed.client.tl() == d.movedFrom) {
        settled = false; // the move not yet handled
        return ScreenRoom();
    }
    d.moveAsked = false;
    if (placed.client.tl() == d.movedTo || (placed.outer & room.workArea) == placed.outer)
        return ScreenRoom();
    // Moved, and not where it was asked to go nor within the room: kept to
    // the window manager's own work area for the whole screen.
    const cv::Rect kept = room.workArea & currentWorkArea(d);
    if (kept.empty() || kept == room.workArea)
        return ScreenRoom();
    ScreenRoom there = room;
    there.workArea = kept;
    there.frame = placed.frame;
    return there;
}

bool windowDestroyed(const char* title)
{
    Desktop& d = desktop();
    if (!d.up())
        return false;
    xcb_connection_t* c = d.connection;
    if (d.window == XCB_WINDOW_NONE) {
        d.window = findOwnWindow(d, d.root, title, 3);
        if (d.window == XCB_WINDOW_NONE)
            return false;
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Checked: the window may already be gone between the search and now.
        const auto error
            = reply(xcb_request_check(c, xcb_change_window_attributes_checked(c, d.window, XCB_CW_EVENT_MASK, &mask)));
        if (error)
            return true;
    }
    bool destroyed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY
            && reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == d.window)
            destroyed = true;
        std::free(event);
    }
    return destroyed;
}

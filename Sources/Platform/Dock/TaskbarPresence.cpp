/*
 * Sets and reads the X11 skip-taskbar state on top-level windows over the application's XCB
 * connection. setSkipsTaskbar records the wish and applies it to every current top-level window.
 * The application-wide event filter installed by the constructor applies it again to each
 * parentless window as it is shown. apply asks the window manager for the change by a client
 * message and also rewrites the property. hasSkipTaskbarHint reads the property back through the
 * same states helper.
 */
#include "TaskbarPresence.h"

#include "X11Connection.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace {

// The window's _NET_WM_STATE atoms as the server holds them.
QList<xcb_atom_t> states(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t stateAtom)
{
    // The length is counted in 32-bit units, so at most 64 atoms are read; delete is 0, so the
    // property stays on the window.
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, stateAtom, XCB_ATOM_ATOM, 0, 64);
    const X11::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
    QList<xcb_atom_t> result;
    // A missing property, or one of another type or format, gives an empty list; apply then writes
    // only the skip atom, or nothing.
    if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32)
        return result;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes; for example, 12 bytes divided by 4 gives 3 atoms.
    const int count = xcb_get_property_value_length(reply.get()) / int(sizeof(xcb_atom_t));
    for (int index = 0; index < count; ++index)
        result.append(atoms[index]);
    return result;
}

} // namespace

TaskbarPresence::TaskbarPresence(QObject* parent)
    : QObject(parent)
{
    // Without a QGuiApplication there is nothing to filter, and windows shown later are not
    // handled.
    if (qGuiApp)
        qGuiApp->installEventFilter(this);
}

TaskbarPresence::~TaskbarPresence()
{
    if (qGuiApp)
        qGuiApp->removeEventFilter(this);
}

bool TaskbarPresence::isSupported()
{
    return X11::connection() != nullptr;
}

bool TaskbarPresence::sessionAllowsLeaving()
{
    // This is a prefix match, so any platform name beginning with "wayland" counts as Wayland.
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void TaskbarPresence::setSkipsTaskbar(bool skip)
{
    m_skip = skip;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        apply(window, skip);
}

bool TaskbarPresence::apply(QWindow* window, bool skip)
{
    xcb_connection_t* connection = X11::connection();
    // A window without a native handle has no X window to address, so the request is refused
    // rather than performed.
    if (!connection || !window || !window->handle())
        return false;
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t stateAtom = X11::atom(connection, "_NET_WM_STATE");
    const xcb_atom_t skipAtom = X11::atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    if (stateAtom == XCB_ATOM_NONE || skipAtom == XCB_ATOM_NONE)
        return false;
    if (window->isVisible()) {
        // A mapped window's state belongs to the window manager: ask it.
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = stateAtom;
        // data32[2] stays zero from the brace initialisation, since only one state changes.
        message.data.data32[0] = skip ? 1 : 0; // _NET_WM_STATE_ADD or _REMOVE
        message.data.data32[1] = skipAtom;
        message.data.data32[3] = 1; // from a normal application
        // EWMH state requests go to the root window with the substructure masks, so that the
        // window manager receives them.
        xcb_send_event(connection, 0, X11::rootOf(connection),
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&message));
    }
    // The property itself too: it is what the window manager reads when the window maps, and
    // what is read back where no window manager runs.
    QList<xcb_atom_t> current = states(connection, id, stateAtom);
    // Removing the atom before adding it keeps exactly one copy: [ABOVE, SKIP] becomes [ABOVE]
    // when clearing and stays [ABOVE, SKIP] when setting.
    current.removeAll(skipAtom);
    if (skip)
        current.append(skipAtom);
    xcb_change_property(
        connection, XCB_PROP_MODE_REPLACE, id, stateAtom, XCB_ATOM_ATOM, 32, uint32_t(current.size()), current.data());
    // The flush sends the requests now instead of waiting for Qt's next flush of the connection.
    xcb_flush(connection);
    return true;
}

bool TaskbarPresence::hasSkipTaskbarHint(QWindow* window)
{
    xcb_connection_t* connection = X11::connection();
    if (!connection || !window || !window->handle())
        return false;
    const xcb_atom_t stateAtom = X11::atom(connection, "_NET_WM_STATE");
    const xcb_atom_t skipAtom = X11::atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    return states(connection, xcb_window_t(window->winId()), stateAtom).contains(skipAtom);
}

bool TaskbarPresence::eventFilter(QObject* watched, QEvent* event)
{
    // Qt writes the window's state afresh when it maps it; set the hint once it is shown.
    if (event->type() == QEvent::Show && m_skip) {
        // Only parentless windows are top-level; child windows are left alone.
        if (auto* window = qobject_cast<QWindow*>(watched); window && !window->parent())
            apply(window, true);
    }
    // The base result is returned, so the Show event still reaches the window.
    return QObject::eventFilter(watched, event);
}

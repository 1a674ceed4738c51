/*
 * Brings a window forward the way each window system wants it. bringForward restores a minimized
 * window and, on X11, writes the token as _NET_STARTUP_ID. It then raises the window and requests
 * activation, exposing the token on Wayland through the environment only around that request.
 * Last, on X11, it ends the launch feedback with sendStartupComplete, which escapes the id and
 * sends the message to the root window in 20-byte client messages. startupId reads the property
 * back from the server.
 */
#include "DesktopActivation.h"

#include "X11Connection.h"

#include <QGuiApplication>
#include <QWindow>

namespace {

// The startup-notification message "remove: ID=…", sent to the root window in 20-byte pieces as
// the freedesktop startup-notification protocol has it; launchers stop their busy cue on it.
void sendStartupComplete(xcb_connection_t* connection, const QByteArray& id)
{
    // Quotes and backslashes get a backslash so the id cannot close the quoted value early: the id
    // a"b gives remove: ID="a\"b".
    QByteArray text = "remove: ID=\"";
    for (const char c : id) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    text += '"';
    // The terminating NUL counts in the size, so the last piece carries it and marks the end of
    // the message.
    text += '\0';

    // Only the first screen's root window receives the message.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_atom_t begin = X11::atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = X11::atom(connection, "_NET_STARTUP_INFO");
    // Without the atoms nothing is sent, and no window is created.
    if (!screen || begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE)
        return;
    // The messages need a window of ours to come from; a small unmapped one serves.
    const xcb_window_t sender = xcb_generate_id(connection);
    // Override-redirect keeps the window manager from managing this helper window.
    const uint32_t overrideRedirect = 1;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, sender, screen->root, -100, -100, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    // A 45-byte text goes out at offsets 0, 20 and 40, with BEGIN on the first piece only. The
    // last piece copies 5 bytes, and the rest stays zero from the {} initialization.
    for (qsizetype offset = 0; offset < text.size(); offset += 20) {
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 8;
        message.window = sender;
        message.type = offset == 0 ? begin : more;
        std::memcpy(
            message.data.data8, text.constData() + offset, size_t(std::min<qsizetype>(20, text.size() - offset)));
        xcb_send_event(
            connection, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&message));
    }
    xcb_destroy_window(connection, sender);
    // Pushes the queued requests to the server now instead of leaving them buffered.
    xcb_flush(connection);
}

} // namespace

void DesktopActivation::bringForward(QWindow* window, const QString& token)
{
    const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    xcb_connection_t* x11 = X11::connection();
    if (window) {
        // A minimized window is restored before it is raised and activated.
        if (window->windowStates().testFlag(Qt::WindowMinimized))
            window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        // handle() is checked because winId() would create a platform window for a window that has
        // none.
        if (x11 && !token.isEmpty() && window->handle()) {
            const QByteArray id = token.toUtf8();
            xcb_change_property(x11, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()),
                X11::atom(x11, "_NET_STARTUP_ID"), X11::atom(x11, "UTF8_STRING"), 8, uint32_t(id.size()),
                id.constData());
        }
        window->raise();
        // Qt's Wayland integration takes the token from the environment when it asks the
        // compositor for activation.
        if (wayland && !token.isEmpty())
            qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
        // Cleared after the request so a later activation without a token does not reuse this one;
        // this also drops a token inherited from the process environment.
        window->requestActivate();
        if (wayland)
            qunsetenv("XDG_ACTIVATION_TOKEN");
    }
    // Sent even without a window, so a request that shows nothing still ends the busy cue.
    if (x11 && !token.isEmpty())
        sendStartupComplete(x11, token.toUtf8());
}

QString DesktopActivation::startupId(QWindow* window)
{
    xcb_connection_t* connection = X11::connection();
    // Without X11 or a platform window there is nothing to read.
    if (!connection || !window || !window->handle())
        return {};
    // The length counts 32-bit units, so up to 1024 bytes of the id are read.
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, xcb_window_t(window->winId()),
        X11::atom(connection, "_NET_STARTUP_ID"), X11::atom(connection, "UTF8_STRING"), 0, 256);
    const X11::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
    // An absent property comes back with format 0 and gives an empty string.
    if (!reply || reply->format != 8)
        return {};
    return QString::fromUtf8(
        static_cast<const char*>(xcb_get_property_value(reply.get())), xcb_get_property_value_length(reply.get()));
}

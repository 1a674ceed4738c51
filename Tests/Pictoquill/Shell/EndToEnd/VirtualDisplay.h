#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

// Ends a helper process politely, then surely.
inline void endProcess(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(10'000)) {
        process.kill();
        process.waitForFinished(10'000);
    }
}

// A virtual X server of the test's own: Xvfb picks a free display and names it, so tests in
// parallel never share one. Clients reach it through `environment()`.
class VirtualDisplay
{
public:
    VirtualDisplay()
    {
        // A server that named its display but takes no connection is started again: the tests
        // behind it would otherwise fail for the server's sake, not the application's.
        for (int attempt = 1; attempt <= 3 && m_display.isEmpty(); ++attempt)
            start();
    }
    ~VirtualDisplay() { stop(); }

    bool running() const { return !m_display.isEmpty(); }
    QString display() const { return m_display; }

    // The environment of an X11 client of this display, based on `base`.
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const
    {
        base.insert(QStringLiteral("DISPLAY"), m_display);
        base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        base.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // libxkbcommon-x11 hands strndup keymap names that are not NUL-terminated, which is
        // sound for strndup but what AddressSanitizer's strict string checks report.
        if (base.contains(QStringLiteral("ASAN_OPTIONS")))
            base.insert(QStringLiteral("ASAN_OPTIONS"),
                base.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
        return base;
    }

    // What another X11 client reads from the clipboard as text.
    QString clipboardText() const { return readClipboard({}); }
    // The types the clipboard's owner offers.
    QStringList clipboardTypes() const
    {
        return readClipboard({QStringLiteral("-t"), QStringLiteral("TARGETS")}).split(u'\n', Qt::SkipEmptyParts);
    }

    // The titles (_NET_WM_NAME) of the mapped top-level windows, as a window manager reads them.
    QStringList windowTitles() const
    {
        QStringList titles;
        xcb_connection_t* connection = xcb_connect(m_display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(connection) == 0) {
            const auto atom = [connection](const char* name) {
                xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                    connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
                const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
                std::free(reply);
                return value;
            };
            const xcb_atom_t nameAtom = atom("_NET_WM_NAME");
            const xcb_atom_t utf8 = atom("UTF8_STRING");
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
            const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
            for (int index = 0; tree && index < xcb_query_tree_children_length(tree); ++index) {
                xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                    connection, xcb_get_window_attributes(connection, children[index]), nullptr);
                const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(attributes);
                if (!mapped)
                    continue;
                xcb_get_property_reply_t* name = xcb_get_property_reply(
                    connection, xcb_get_property(connection, 0, children[index], nameAtom, utf8, 0, 1024), nullptr);
                if (name && xcb_get_property_value_length(name) > 0)
                    titles.append(QString::fromUtf8(
                        static_cast<const char*>(xcb_get_property_value(name)), xcb_get_property_value_length(name)));
                std::free(name);
            }
            std::free(tree);
        }
        xcb_disconnect(connection);
        return titles;
    }

    // What the server did, for a failure message: whether it still runs, and what it wrote.
    std::string state()
    {
        m_log += QString::fromLocal8Bit(m_server.readAllStandardError());
        const QString running = m_server.state() == QProcess::Running
            ? QStringLiteral("Xvfb on %1 running").arg(m_display)
            : QStringLiteral("Xvfb ended with status %1").arg(m_server.exitCode());
        const QString text = running + QStringLiteral("; what it wrote: ") + m_log;
        return text.toStdString();
    }

private:
    void start()
    {
        // -displayfd 1: Xvfb writes the display number it took to standard output once it is ready.
        // -noreset: it keeps its state when its last client leaves, as a desktop's server does.
        m_server.start(QStringLiteral(PICTOQUILL_XVFB),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp")});
        QByteArray answer;
        while (!answer.contains('\n') && m_server.waitForReadyRead(30'000))
            answer += m_server.readAllStandardOutput();
        const QByteArray number = answer.trimmed();
        if (!number.isEmpty() && accepts(":" + number)) {
            m_display = QStringLiteral(":") + QString::fromLatin1(number);
            return;
        }
        m_log += QStringLiteral("[Xvfb named \"%1\" and took no connection] ").arg(QString::fromLatin1(number));
        stop();
    }

    void stop()
    {
        endProcess(m_server);
        m_log += QString::fromLocal8Bit(m_server.readAllStandardError());
    }

    // Whether an X11 client completes its connection to `display`.
    static bool accepts(const QByteArray& display)
    {
        xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
        const bool connected = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        return connected;
    }

    QString readClipboard(const QStringList& options) const
    {
        QProcess reader;
        reader.setProcessEnvironment(environment());
        reader.start(QStringLiteral(PICTOQUILL_XCLIP),
            QStringList {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")} + options);
        if (!reader.waitForFinished(10'000) || reader.exitCode() != 0)
            return {};
        return QString::fromUtf8(reader.readAllStandardOutput());
    }

    QProcess m_server;
    QString m_display;
    QString m_log;
};

// Another X11 client that owns the clipboard and offers a file's bytes as one type, for as long
// as it lives, as an image editor does after Copy.
class ClipboardOwner
{
public:
    ClipboardOwner(const VirtualDisplay& display, const QString& type, const QString& path)
    {
        m_client.setProcessEnvironment(display.environment());
        // -quiet keeps xclip in the foreground, serving until it is ended here.
        m_client.start(QStringLiteral(PICTOQUILL_XCLIP),
            {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                type, QStringLiteral("-i"), path});
        m_client.waitForStarted();
    }
    ~ClipboardOwner() { endProcess(m_client); }

    // What the owner's process is doing, for a failure message.
    std::string state()
    {
        const QString running = m_client.state() == QProcess::Running
            ? QStringLiteral("xclip running")
            : QStringLiteral("xclip ended with status %1").arg(m_client.exitCode());
        const QString text
            = running + QStringLiteral("; its errors: ") + QString::fromUtf8(m_client.readAllStandardError());
        return text.toStdString();
    }

private:
    QProcess m_client;
};

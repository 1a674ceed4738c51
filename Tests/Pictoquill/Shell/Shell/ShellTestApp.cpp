// The application as a user starts it, built for the tests: its addresses point at the tests'
// local servers (given in the environment of this test-only program), and it reports what it
// does on standard output, one line per event, and takes commands on standard input.
#include "AppWindows.h"
#include "ElidedLabel.h"
#include "PictoquillLauncher.h"
#include "Shell/DesktopActivation.h"
#include "Shell/SystemLog.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

// The flush sends each line at once; standard output to a pipe is otherwise held in a buffer, and
// the test would wait for it.
void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// An unset variable gives an empty URL.
QUrl address(const char* name)
{
    return QUrl(qEnvironmentVariable(name));
}

int visibleMainWindows()
{
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        count += AppWindows::isMainWindow(window) && window->isVisible() ? 1 : 0;
    return count;
}

// Hidden widgets are skipped, so a closed dialog's widget with the same name is not picked; the
// first visible match wins.
QWidget* visibleWidget(const QString& name)
{
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            return widget;
    }
    return nullptr;
}

// Looks only at the items one level under each menu bar's menus, so items in submenus are not
// found. Text must match exactly.
QAction* menuItem(const QString& title)
{
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* bar = qobject_cast<QMenuBar*>(widget);
        if (!bar)
            continue;
        for (QAction* menu : bar->actions()) {
            for (QAction* item : menu->menu() ? menu->menu()->actions() : QList<QAction*>()) {
                if (item->text() == title)
                    return item;
            }
        }
    }
    return nullptr;
}

// A file dropped on the main window at its centre, delivered as the window system delivers a
// drop: enter, move and drop on the widget under the point that takes drops.
bool dropOnMainWindow(const QString& path)
{
    // Keeps the last visible main window in `topLevelWidgets` order.
    QWidget* main = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
        main = AppWindows::isMainWindow(window) && window->isVisible() ? window : main;
    if (!main)
        return false;
    const QPoint centre = main->rect().center();
    // `childAt` gives the deepest child under the centre, and the walk up its parents finds the
    // nearest widget that takes drops. If none up to the window does, the drop fails.
    QWidget* target = main->childAt(centre);
    while (target && !target->acceptDrops())
        target = target->parentWidget();
    if (!target)
        return false;
    // The centre is in the main window's coordinates; the events need it in the target's.
    const QPointF at = target->mapFrom(main, centre);
    // The mime data lives on the stack for the whole drop, because each `sendEvent` is delivered
    // before it returns.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A target that refuses the enter would get no drop from the window system either, so the
    // answer is false.
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    // The drop carries no button, as the button is released by the time of the drop.
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Picks the file in the open panel as a user does: its name typed into the field, then the
// panel's accept button.
bool chooseInOpenPanel(const QString& path)
{
    // Uses the first visible file dialog. If its field or accept button is not found by object
    // name, nothing is touched and the answer is false.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* panel = qobject_cast<QFileDialog*>(window);
        if (!panel || !panel->isVisible())
            continue;
        auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = panel->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QPushButton* accept = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
        if (!field || !accept)
            return false;
        field->setText(path);
        accept->click();
        return true;
    }
    return false;
}

// Types into the named field key by key, as a keyboard does.
bool typeInto(const QString& name, const QString& text)
{
    QWidget* field = visibleWidget(name);
    if (!field)
        return false;
    // The field gets focus first, as a keyboard's keys reach the focused widget. Each event has
    // key code 0 and carries the character as its text.
    field->setFocus(Qt::OtherFocusReason);
    for (const QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(character));
        QApplication::sendEvent(field, &release);
    }
    return true;
}

// An unknown widget type gives empty text, the same as an empty field. TEXT's first number tells a
// missing widget from an empty one.
QString shownText(QWidget* widget)
{
    if (auto* edit = qobject_cast<QPlainTextEdit*>(widget))
        return edit->toPlainText();
    if (auto* edit = qobject_cast<QTextEdit*>(widget))
        return edit->toPlainText();
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        return line->text();
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* label = qobject_cast<ElidedLabel*>(widget))
        return label->text();
    return {};
}

// The first word is the command and the rest is the argument, which may hold spaces. For example,
// "type name hello world" types "hello world" into the field named "name". An unknown command
// prints nothing, so a test waiting for an answer times out.
void runCommand(const QString& line)
{
    const QString command = line.section(u' ', 0, 0);
    const QString argument = line.section(u' ', 1);
    if (command == u"drop") {
        say(QStringLiteral("DROPPED %1").arg(dropOnMainWindow(argument) ? 1 : 0));
    } else if (command == u"menu") {
        // MENU is printed after `trigger` returns, so lines printed during the trigger come before
        // it.
        QAction* item = menuItem(argument);
        if (item)
            item->trigger();
        say(QStringLiteral("MENU %1").arg(item ? 1 : 0));
    } else if (command == u"enabled") {
        QAction* item = menuItem(argument);
        say(QStringLiteral("ENABLED %1").arg(item && item->isEnabled() ? 1 : 0));
    } else if (command == u"choose") {
        say(QStringLiteral("CHOSEN %1").arg(chooseInOpenPanel(argument) ? 1 : 0));
    } else if (command == u"type") {
        say(QStringLiteral("TYPED %1").arg(typeInto(argument.section(u' ', 0, 0), argument.section(u' ', 1)) ? 1 : 0));
    } else if (command == u"click") {
        auto* button = qobject_cast<QAbstractButton*>(visibleWidget(argument));
        if (button)
            button->click();
        // A disabled button ignores the click, and the answer is then 0. Enablement is read after
        // the click.
        say(QStringLiteral("CLICKED %1").arg(button && button->isEnabled() ? 1 : 0));
    } else if (command == u"text") {
        QWidget* widget = visibleWidget(argument);
        // For example, "TEXT 1 hello" for a found field, or "TEXT 0 " for a missing one.
        say(QStringLiteral("TEXT %1 %2").arg(widget ? 1 : 0).arg(widget ? shownText(widget) : QString()));
    } else if (command == u"where") {
        // The screen point at the centre of the main window, for another application's drag.
        QWidget* main = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets())
            main = AppWindows::isMainWindow(window) && window->isVisible() ? window : main;
        // The point (-1, -1) means no visible main window.
        const QPoint centre = main ? main->mapToGlobal(main->rect().center()) : QPoint(-1, -1);
        say(QStringLiteral("WHERE %1 %2").arg(centre.x()).arg(centre.y()));
    } else if (command == u"startup-id") {
        QWidget* main = nullptr;
        // Unlike the other commands, hidden main windows count here; the last one found is used.
        for (QWidget* window : QApplication::topLevelWidgets())
            main = AppWindows::isMainWindow(window) ? window : main;
        say(QStringLiteral("STARTUP-ID ") + DesktopActivation::startupId(main ? main->windowHandle() : nullptr));
    } else if (command == u"close") {
        // As a user closes them: the application's windows, not the tray icon's.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // `close` prints no answer; tests follow it with `roundTrip` or wait for the exit.
            if (window->isVisible() && AppWindows::isApplicationWindow(window))
                window->close();
        }
    } else if (command == u"windows") {
        say(QStringLiteral("WINDOWS %1").arg(visibleMainWindows()));
    } else if (command == u"ping") {
        say(QStringLiteral("PONG"));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    PictoquillLauncher::Options options;
    const QUrl provider = address("PICTOQUILL_SHELL_PROVIDER_URL");
    options.endpoints = {provider.resolved(QUrl(QStringLiteral("/v1/chat/completions"))),
        provider.resolved(QUrl(QStringLiteral("/api/v1/chat/completions"))),
        provider.resolved(QUrl(QStringLiteral("/v1/messages")))};
    options.updater.feed = address("PICTOQUILL_SHELL_FEED_URL");
    // The prefixes EVENT, OPEN and LOG keep these lines apart from the answers to commands.
    options.updater.startReporting = [] { say(QStringLiteral("EVENT reporting-started")); };
    options.updater.openURL = [](const QUrl& url) { say(QStringLiteral("OPEN ") + url.toString()); };
    SystemLog::setMirror([](const QString&, const QString& category, const QString& message) {
        say(QStringLiteral("LOG ") + category + u' ' + message);
    });
    // Runs before the event loop. "EVENT ready" is printed last, so a test that sees it knows
    // standard input is being watched.
    options.beforeEventLoop = [](QApplication& application) {
        QObject::connect(QApplication::clipboard(), &QClipboard::dataChanged, &application,
            [] { say(QStringLiteral("CLIPBOARD ") + QApplication::clipboard()->text()); });
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &application);
        // `pending` is captured by value and mutable, so a partial command survives from one
        // activation to the next.
        QObject::connect(input, &QSocketNotifier::activated, &application, [input, pending = QByteArray()]() mutable {
            char buffer[256];
            // A count of 0 is end of input, and below 0 is an error; disabling the notifier stops
            // it firing on the closed input, and no further commands are read.
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) {
                input->setEnabled(false);
                return;
            }
            // A command may arrive in pieces; run whole lines only.
            pending.append(buffer, count);
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                // Trimming drops a carriage return and spaces, and blank lines are skipped.
                const QByteArray line = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (!line.isEmpty())
                    runCommand(QString::fromUtf8(line));
            }
        });
        say(QStringLiteral("EVENT ready"));
    };
    return PictoquillLauncher::main(argc, argv, std::move(options));
}

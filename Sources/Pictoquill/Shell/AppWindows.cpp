/*
 * Builds and keeps the main window, the settings window and the main menu bar, and runs the menu's
 * own commands. Each window is made on its first show; later calls find it through its QPointer
 * field (null again once the window is destroyed) and only reveal and activate it.
 * `installMenus()` builds a fresh bar and gives it to the main window at once if that exists;
 * otherwise `showMain()` attaches it when it makes the window. `showSettings()` copies the bar's
 * menu items into the settings window so their shortcuts work there. The main window's frame is
 * written to the defaults by the event filter and its size read back when the window is made.
 */
#include "AppWindows.h"

#include "AppModel.h"
#include "AppUpdater.h"
#include "BuildSettings.h"
#include "ContentView.h"
#include "SettingsView.h"
#include "Shell/DesktopActivation.h"
#include "Shell/SystemLog.h"
#include "WindowRouting.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

namespace {

constexpr QSize mainSize {590, 720};
constexpr QSize mainMinimumSize {490, 650};

void centre(QWidget* window)
{
    // A window not yet placed on a screen falls back to the primary screen; with no screen at all
    // the window keeps its position.
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame geometry includes the title bar, so the whole window is centred; for example a
    // 600×750 frame on a 1920×1080 area at the origin lands at about (660, 165).
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

// Sends an editing command to the focused widget when it has one (text fields of every kind
// do); other widgets with the focus ignore it, as they would ignore the key.
void editFocused(const char* command)
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return;
    // `indexOfMethod` wants the signature with its parentheses, so "copy" is looked up as
    // "copy()"; only parameterless slots or invokable methods match, and they are then called by
    // name.
    const QByteArray signature = QByteArray(command) + "()";
    if (focus->metaObject()->indexOfMethod(signature.constData()) >= 0)
        QMetaObject::invokeMethod(focus, command);
}

} // namespace

AppWindows::AppWindows(
    AppModel& model, SettingsStore& settings, QSettings& defaults, AppUpdater* updater, Views views, QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_settings(settings)
    , m_defaults(defaults)
    , m_updater(updater)
    , m_views(std::move(views))
{ }

AppWindows::~AppWindows()
{
    // The windows have no parent, so they are deleted here. The menu bar goes last: once
    // `setMenuBar` has given it to the main window, deleting that window deletes the bar and
    // clears the QPointer, and the final delete is on null.
    delete m_settingsWindow;
    delete m_mainWindow;
    // Owned by the main window once it exists.
    delete m_menuBar;
}

bool AppWindows::isMainWindow(const QWidget* widget)
{
    // Matches by title alone, so any top-level widget given that exact title counts too.
    return widget && widget->isWindow() && widget->windowTitle() == QLatin1String(mainTitle);
}

bool AppWindows::isApplicationWindow(const QWidget* widget)
{
    // Menus are top-level popups and are excluded first; the type check then keeps only plain
    // windows, dialogs and sheets, which leaves out tooltips and other popups.
    if (!widget || !widget->isWindow() || qobject_cast<const QMenu*>(widget))
        return false;
    const Qt::WindowType type = widget->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Sheet)
        return false;
    // Qt's XEmbed tray icon: a frameless top-level widget that bypasses the window manager.
    return !widget->windowFlags().testFlag(Qt::BypassWindowManagerHint)
        && widget->objectName() != QLatin1String("QSystemTrayIconSys");
}

void AppWindows::reveal(QWidget* window)
{
    // Clears only the minimised bit, so maximised or full-screen flags in the state survive.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
}

void AppWindows::showMain(const QString& activationToken)
{
    WindowRouting::log().info(QStringLiteral("Opening main window by explicit launch or reopen"));
    // Closing the window only hides it, so later calls find it here and just bring it back.
    if (m_mainWindow) {
        reveal(m_mainWindow);
        activate(m_mainWindow, activationToken);
        return;
    }
    auto* window = new QMainWindow;
    window->setWindowTitle(QLatin1String(mainTitle));
    window->setMinimumSize(mainMinimumSize);
    window->setCentralWidget(
        m_views.makeContent ? m_views.makeContent(m_model, m_settings) : new ContentView(m_model, m_settings));
    if (m_menuBar)
        window->setMenuBar(m_menuBar);
    // Only the stored size is used, grown to the minimum, and the position always comes from
    // `centre()`; a saved 400×800 frame gives 490×800, and a missing or invalid value gives
    // 590×720.
    const QRect saved = m_defaults.value(QLatin1String(frameKey)).toRect();
    window->resize(saved.isValid() ? saved.size().expandedTo(mainMinimumSize) : mainSize);
    centre(window);
    // Installed before `show()`, and the QObject pointer is set before it too, so the filter
    // already recognises the events of the first showing.
    window->installEventFilter(this);
    m_mainWindow = window;
    m_mainWindowObject = window;
    window->show();
    activate(window, activationToken);
}

void AppWindows::showSettings()
{
    if (m_settingsWindow) {
        reveal(m_settingsWindow);
        activate(m_settingsWindow);
        return;
    }
    // Titled and closable only: no minimize or maximize button, and a fixed size.
    auto* window = new QWidget(nullptr,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowCloseButtonHint);
    window->setWindowTitle(QLatin1String(settingsTitle));
    // The close callback holds a weak pointer, so a content that keeps it after the window is
    // destroyed closes nothing.
    QPointer<QWidget> weakWindow(window);
    std::function<void()> close = [weakWindow] {
        if (weakWindow)
            weakWindow->close();
    };
    QWidget* content = m_views.makeSettings
        ? m_views.makeSettings(m_settings, std::move(close))
        : new SettingsView(SettingsView::Services::standard(m_settings), std::move(close));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    // The main menu's shortcuts work here too.
    if (m_menuBar) {
        // Only the items inside each menu are copied, not the menu titles; added to this window,
        // their shortcuts fire while it is active.
        for (QAction* menu : m_menuBar->actions()) {
            if (menu->menu())
                window->addActions(menu->menu()->actions());
        }
    }
    // The content's fitting size, as its layout would give it, at the window's fixed width.
    const QSize fitting = content->sizeHint().expandedTo(content->minimumSize()).boundedTo(content->maximumSize());
    // A zero height (an empty content) falls back to 620.
    const int height = fitting.height() > 0 ? fitting.height() : settingsDefaultHeight;
    // When the content's minimum and maximum sizes are equal at width 500, the layout's fixed-size
    // constraint makes the window follow every later change of the content's size. Otherwise the
    // window is pinned: a hint of 500×0 with no maximum gives a fixed 500×620.
    if (content->minimumSize() == content->maximumSize() && content->minimumWidth() == settingsWidth) {
        // A content of fixed size (the settings view sets its height from the screen it is on):
        // the window follows it whenever it changes.
        layout->setSizeConstraint(QLayout::SetFixedSize);
    } else {
        window->setFixedSize(settingsWidth, height);
    }
    // Resized in both cases, so `centre()` works on the final size before the window shows.
    window->resize(settingsWidth, height);
    centre(window);
    m_settingsWindow = window;
    window->show();
    activate(window);
}

void AppWindows::installMenus()
{
    auto* bar = new QMenuBar;
    // Each item's action runs with the menu as the connection's context, so the connection ends
    // when the menu, and with it the bar, is destroyed.
    auto add = [](QMenu* menu, const QString& title, QKeySequence key, auto&& action) {
        QAction* item = menu->addAction(title);
        item->setShortcut(key);
        QObject::connect(item, &QAction::triggered, menu, action);
        return item;
    };

    QMenu* application = bar->addMenu(QStringLiteral("Pictoquill"));
    add(application, QStringLiteral("About Pictoquill"), {}, [] {
        QMessageBox::about(QApplication::activeWindow(), QStringLiteral("About Pictoquill"),
            QStringLiteral("Pictoquill\nVersion %1 (%2)")
                .arg(QString::fromUtf8(BuildSettings::version), QString::fromUtf8(BuildSettings::buildNumber)));
    });
    application->addSeparator();
    add(application, QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { settingsAction(); });
    application->addSeparator();
    if (m_updater)
        m_updater->addMenuItems(application);
    application->addSeparator();
    add(application, QStringLiteral("Hide Pictoquill"), QKeySequence(Qt::CTRL | Qt::Key_H), [this] {
        // Each Hide starts a new list, so Show All brings back only what the last Hide hid;
        // windows hidden some other way stay hidden.
        m_hiddenByHide.clear();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // `isApplicationWindow` keeps the tray icon and any open menus out of the list, so
            // they are not hidden.
            if (window->isVisible() && isApplicationWindow(window)) {
                m_hiddenByHide.append(window);
                window->hide();
            }
        }
    });
    add(application, QStringLiteral("Show All"), {}, [this] {
        // Windows destroyed since the Hide have null pointers and are skipped.
        for (const QPointer<QWidget>& window : std::as_const(m_hiddenByHide)) {
            if (window)
                window->show();
        }
        m_hiddenByHide.clear();
    });
    application->addSeparator();
    add(application, QStringLiteral("Quit Pictoquill"), QKeySequence(Qt::CTRL | Qt::Key_Q),
        [] { QCoreApplication::quit(); });

    QMenu* file = bar->addMenu(QStringLiteral("File"));
    add(file, QStringLiteral("Show Pictoquill"), QKeySequence(Qt::CTRL | Qt::Key_N), [this] { showAction(); });
    add(file, QStringLiteral("Open Image…"), QKeySequence(Qt::CTRL | Qt::Key_O), [this] { openAction(); });
    add(file, QStringLiteral("Paste Image"), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_V),
        [this] { pasteImageAction(); });
    file->addSeparator();
    add(file, QStringLiteral("Close Window"), QKeySequence(Qt::CTRL | Qt::Key_W), [] {
        if (QWidget* window = QApplication::activeWindow())
            window->close();
    });

    QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
    // Edit commands have no fixed target: each goes through `editFocused()` to whichever widget
    // has the focus when it runs.
    struct EditCommand
    {
        const char* title;
        const char* command;
        QKeySequence key;
    };
    const EditCommand commands[] = {
        {"Undo", "undo", QKeySequence(Qt::CTRL | Qt::Key_Z)},
        {"Redo", "redo", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_Z)},
        {"Cut", "cut", QKeySequence(Qt::CTRL | Qt::Key_X)},
        {"Copy", "copy", QKeySequence(Qt::CTRL | Qt::Key_C)},
        {"Paste", "paste", QKeySequence(Qt::CTRL | Qt::Key_V)},
        {"Select All", "selectAll", QKeySequence(Qt::CTRL | Qt::Key_A)},
    };
    for (const EditCommand& entry : commands) {
        // Only the pointer to the string literal is captured; literals last for the whole program,
        // so it stays valid after the array goes out of scope.
        const char* command = entry.command;
        add(edit, QString::fromLatin1(entry.title), entry.key, [command] { editFocused(command); });
    }
    edit->addSeparator();
    add(edit, QStringLiteral("Copy Alt Text"), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_C),
        [this] { copyAltAction(); });

    QMenu* windowMenu = bar->addMenu(QStringLiteral("Window"));
    add(windowMenu, QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M), [] {
        if (QWidget* window = QApplication::activeWindow())
            window->showMinimized();
    });
    add(windowMenu, QStringLiteral("Zoom"), {}, [] {
        if (QWidget* window = QApplication::activeWindow())
            window->isMaximized() ? window->showNormal() : window->showMaximized();
    });
    // The window list, as the desktop's Window menu has it, rebuilt each time the menu opens.
    QAction* listStart = windowMenu->addSeparator();
    connect(windowMenu, &QMenu::aboutToShow, windowMenu, [windowMenu, listStart] {
        const QList<QAction*> items = windowMenu->actions();
        // The indices run over a copy of the action list, so removing actions from the menu does
        // not shift them; the old items are freed with `deleteLater()`.
        for (qsizetype index = items.indexOf(listStart) + 1; index < items.size(); ++index) {
            windowMenu->removeAction(items[index]);
            items[index]->deleteLater();
        }
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // Hidden and untitled windows are left out, as are those `isApplicationWindow`
            // rejects.
            if (!window->isVisible() || window->windowTitle().isEmpty() || !isApplicationWindow(window))
                continue;
            QAction* item = windowMenu->addAction(window->windowTitle());
            item->setCheckable(true);
            item->setChecked(window == QApplication::activeWindow());
            // A weak pointer, so choosing the item of a window destroyed after the menu opened
            // does nothing.
            QPointer<QWidget> target(window);
            connect(item, &QAction::triggered, windowMenu, [target] {
                if (target)
                    activate(target);
            });
        }
    });

    // Deleting the old bar also deletes its items and their connections. Without a main window the
    // new bar waits until `showMain()` attaches it.
    delete m_menuBar;
    m_menuBar = bar;
    if (m_mainWindow)
        m_mainWindow->setMenuBar(bar);
}

void AppWindows::showAction()
{
    showMain();
}

void AppWindows::settingsAction()
{
    showSettings();
}

void AppWindows::openAction()
{
    showMain();
    m_model.chooseImage();
}

void AppWindows::pasteImageAction()
{
    showMain();
    m_model.pasteImage();
}

void AppWindows::copyAltAction()
{
    m_model.copyToClipboard();
}

QAction* AppWindows::action(const QString& title) const
{
    if (!m_menuBar)
        return nullptr;
    // Only items inside menus are searched, by exact text including any ellipsis, and the first
    // match in menu order wins; items of the Window menu's list are found too once that menu has
    // opened.
    for (QAction* menu : m_menuBar->actions()) {
        if (!menu->menu())
            continue;
        for (QAction* item : menu->menu()->actions()) {
            if (item->text() == title)
                return item;
        }
    }
    return nullptr;
}

bool AppWindows::eventFilter(QObject* watched, QEvent* event)
{
    // Compared as a QObject: while the window is being destroyed it is no longer a QMainWindow
    // (qobject_cast then fails), and reading a QPointer<QMainWindow> would cast it to one.
    auto* window = watched == m_mainWindowObject.data() ? qobject_cast<QMainWindow*>(watched) : nullptr;
    if (window) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Hide:
            // By the time the Hide event arrives the window already reports itself invisible, so
            // Hide is let through explicitly; this stores the frame the window had when it was
            // closed.
            if (window->isVisible() || event->type() == QEvent::Hide)
                saveFrame();
            break;
        default:
            break;
        }
    }
    // The event is never consumed; the window still handles it.
    return QObject::eventFilter(watched, event);
}

void AppWindows::saveFrame()
{
    // A minimised or maximised geometry is not stored, so the saved frame stays the last normal
    // one.
    if (!m_mainWindow || m_mainWindow->isMinimized() || m_mainWindow->isMaximized())
        return;
    m_defaults.setValue(QLatin1String(frameKey), m_mainWindow->geometry());
}

void AppWindows::activate(QWidget* window, const QString& activationToken)
{
    // With a token and a native window the desktop's activation is used instead of raising. A
    // window with no native handle yet takes the plain path even when a token was given.
    if (!activationToken.isEmpty() && window->windowHandle()) {
        DesktopActivation::bringForward(window->windowHandle(), activationToken);
        return;
    }
    window->raise();
    window->activateWindow();
}

/*
 * Drives the window shell inside the test process. A fixture builds the model, the settings store
 * and the window router over a temporary INI file. It swaps the main window's content for a bare
 * text field and records every routing log line. Each test then triggers menu actions, delegate
 * events or view buttons and checks the windows, widgets, stored settings and log that result.
 * Work the shell defers to a later event-loop turn is awaited with waitUntil. The last two tests,
 * outside the fixture, check how launcher arguments are read and how the icon is loaded.
 */
#include "AppArtwork.h"
#include "AppDelegate.h"
#include "AppModel.h"
#include "AppWindows.h"
#include "ContentView.h"
#include "PictoquillLauncher.h"
#include "SettingsStore.h"
#include "SettingsView.h"
#include "Shell/SystemLog.h"

#include "CoroutineTest.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The application's objects over settings of the test's own, with a log that is watched.
class Shell : public testing::Test
{
protected:
    Shell()
    {
        // Stubbed collaborators keep the model away from real key storage and the system
        // clipboard.
        AppModel::Collaborators collaborators;
        // Key lookups answer with an empty string whatever the provider is.
        collaborators.readKey = [](Provider) { return QString(); };
        // Each clipboard write is kept in `copies` and reported as succeeded, so a test can tell
        // whether anything was copied by checking whether the list is empty.
        collaborators.writeClipboard = [this](const QString& text) {
            copies.append(text);
            return true;
        };
        model = std::make_unique<AppModel>(settings, collaborators);
        // Every mirrored log message must come from the routing subsystem and category, or the
        // test fails. Only the message text is kept, and openings() counts it.
        SystemLog::setMirror([this](const QString& subsystem, const QString& category, const QString& message) {
            EXPECT_EQ(subsystem, QStringLiteral("com.quintavell.Pictoquill"));
            EXPECT_EQ(category, QStringLiteral("WindowRouting"));
            log.append(message);
        });
        // The main window's content becomes a plain widget holding one line edit, kept in `field`,
        // so tests can type into the main window without building a ContentView.
        views.makeContent = [this](AppModel&, SettingsStore&) {
            auto* content = new QWidget;
            field = new QLineEdit(content);
            (new QVBoxLayout(content))->addWidget(field);
            return content;
        };
        // Passing `views` is what routes main-window creation through the stub above. Tests that
        // need the real content build a second AppWindows without it.
        windows = std::make_unique<AppWindows>(*model, settings, defaults, nullptr, views);
    }

    // The mirror is cleared before the windows are destroyed, so no log line sent during teardown
    // reaches a lambda that points into a fixture being destroyed.
    ~Shell() override
    {
        SystemLog::setMirror({});
        windows.reset();
    }

    // Counts exact matches only. Each call to showMain for an explicit launch or a reopen adds one
    // such line, even when the window already exists.
    qsizetype openings() const { return log.count(QStringLiteral("Opening main window by explicit launch or reopen")); }

    // Members are built in declaration order, which matters here: the folder exists before the INI
    // file is opened in it, the store wraps `defaults`, and the model is built in the constructor
    // body before the windows that reference it.
    QTemporaryDir folder;
    QSettings defaults {folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    // The second argument receives a string and a provider and does nothing in these tests.
    SettingsStore settings {defaults, [](const QString&, Provider) {}};
    QStringList copies;
    QStringList log;
    std::unique_ptr<AppModel> model;
    AppWindows::Views views;
    // A QPointer, so it becomes null if the content widget that owns the field is deleted instead
    // of left dangling.
    QPointer<QLineEdit> field;
    std::unique_ptr<AppWindows> windows;
};

// Flattens a menu into comparable strings. A separator becomes "-" and an action becomes
// "text|shortcut", for example "Settings…|Ctrl+,". An action with no shortcut ends in a bare "|",
// as in "About Pictoquill|". PortableText spells modifiers as "Ctrl+" on every platform.
QStringList menuRows(const QMenu* menu)
{
    QStringList rows;
    for (const QAction* item : menu->actions()) {
        if (item->isSeparator())
            rows.append(QStringLiteral("-"));
        else
            rows.append(item->text() + u'|' + item->shortcut().toString(QKeySequence::PortableText));
    }
    return rows;
}

TEST_F(Shell, TheMainMenuHasTheItemsInOrderWithCtrlShortcuts)
{
    windows->installMenus();
    const QList<QAction*> menus = windows->menuBar()->actions();
    // Asserted rather than expected, because the loop below indexes `menus` by the expected count.
    ASSERT_EQ(menus.size(), 4);
    const QList<QPair<QString, QStringList>> expected {
        {QStringLiteral("Pictoquill"),
            {QStringLiteral("About Pictoquill|"), QStringLiteral("-"), QStringLiteral("Settings…|Ctrl+,"),
                QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("Hide Pictoquill|Ctrl+H"),
                QStringLiteral("Show All|"), QStringLiteral("-"), QStringLiteral("Quit Pictoquill|Ctrl+Q")}},
        {QStringLiteral("File"),
            {QStringLiteral("Show Pictoquill|Ctrl+N"), QStringLiteral("Open Image…|Ctrl+O"),
                QStringLiteral("Paste Image|Ctrl+Shift+V"), QStringLiteral("-"),
                QStringLiteral("Close Window|Ctrl+W")}},
        {QStringLiteral("Edit"),
            {QStringLiteral("Undo|Ctrl+Z"), QStringLiteral("Redo|Ctrl+Shift+Z"), QStringLiteral("Cut|Ctrl+X"),
                QStringLiteral("Copy|Ctrl+C"), QStringLiteral("Paste|Ctrl+V"), QStringLiteral("Select All|Ctrl+A"),
                QStringLiteral("-"), QStringLiteral("Copy Alt Text|Ctrl+Shift+C")}},
        {QStringLiteral("Window"), {QStringLiteral("Minimize|Ctrl+M"), QStringLiteral("Zoom|"), QStringLiteral("-")}},
    };
    for (qsizetype index = 0; index < expected.size(); ++index) {
        // Names the menu in any failure message, since the same two checks run for all four menus.
        SCOPED_TRACE(expected[index].first.toStdString());
        EXPECT_EQ(menus[index]->text(), expected[index].first);
        EXPECT_EQ(menuRows(menus[index]->menu()), expected[index].second);
    }
}

// The first trigger creates and shows the window. Closing only hides it, and the next showMain
// fronts the same object.
TEST_F(Shell, TheMainWindowIsCreatedOnceAndOnlyHiddenWhenClosed)
{
    windows->installMenus();
    windows->action(QStringLiteral("Show Pictoquill"))->trigger();
    QMainWindow* window = windows->mainWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Pictoquill"));
    EXPECT_EQ(window->size(), QSize(590, 720));
    EXPECT_EQ(window->minimumSize(), QSize(490, 650));
    EXPECT_EQ(window->menuBar(), windows->menuBar());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(openings(), 1);

    // Text typed before the close must survive the reopen, which shows that the content widget was
    // kept and not rebuilt.
    field->setText(QStringLiteral("kept"));
    window->close();
    EXPECT_FALSE(window->isVisible());
    windows->showMain();
    EXPECT_EQ(windows->mainWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(field->text(), QStringLiteral("kept"));
    // Two, not one, because showMain logs the opening line again even when it only re-shows the
    // existing window.
    EXPECT_EQ(openings(), 2);
}

TEST_F(Shell, TheMainWindowHostsTheContentView)
{
    // Built without the stub views, so the router creates its real ContentView.
    AppWindows standard(*model, settings, defaults, nullptr);
    standard.showMain();
    ASSERT_TRUE(standard.mainWindow());
    EXPECT_TRUE(qobject_cast<ContentView*>(standard.mainWindow()->centralWidget()));
}

TEST_F(Shell, TheMainWindowSizeIsRestoredAndTheWindowCentred)
{
    windows->showMain();
    windows->mainWindow()->resize(700, 800);
    windows->mainWindow()->close();
    // Closing writes the window frame to `defaults` under frameKey, and a second router built over
    // the same settings reads that size back.
    ASSERT_EQ(defaults.value(QLatin1String(AppWindows::frameKey)).toRect().size(), QSize(700, 800));

    // A second router over the same store stands in for a fresh start of the application.
    AppWindows later(*model, settings, defaults, nullptr, views);
    later.showMain();
    EXPECT_EQ(later.mainWindow()->size(), QSize(700, 800));
    const QRect screen = later.mainWindow()->screen()->availableGeometry();
    // Within the frame's margins, which the window system adds after the move.
    EXPECT_LE((later.mainWindow()->geometry().center() - screen.center()).manhattanLength(), 8);
}

// Triggering "Settings…" creates the settings window without creating a main window. Done and the
// close button hide it, and later shows reuse the same window and view instead of adding new ones.
TEST_F(Shell, TheSettingsWindowHostsTheSettingsViewAtItsOwnFixedSizeAndIsKept)
{
    windows->installMenus();
    windows->action(QStringLiteral("Settings…"))->trigger();
    QWidget* window = windows->settingsWindow();
    ASSERT_TRUE(window);
    auto* view = window->findChild<SettingsView*>();
    ASSERT_TRUE(view);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Pictoquill Settings"));
    EXPECT_FALSE(AppWindows::isMainWindow(window));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    // As tall as the view asks for the screen it is on, 500 wide, not resizable.
    const int expected = SettingsView::frameHeight(SettingsView::screenVisibleHeight(*view));
    EXPECT_EQ(window->size(), QSize(500, expected));
    EXPECT_EQ(view->geometry(), QRect(0, 0, 500, expected));
    // Equal minimum and maximum sizes are what make the window unresizable.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(windows->mainWindow()) << "no main window was asked for";

    // Done closes the window through the action the shell gave; the next show fronts the same one.
    QAbstractButton* done = window->findChild<QPushButton*>(QStringLiteral("doneButton"));
    ASSERT_TRUE(done);
    done->click();
    EXPECT_FALSE(window->isVisible());
    // Routes the model's settings hook to the router, so reopening through the model is checked
    // along with the direct call.
    model->openSettings = [this] { windows->showSettings(); };
    model->openSettings();
    EXPECT_EQ(windows->settingsWindow(), window);
    EXPECT_EQ(window->findChild<SettingsView*>(), view);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(500, expected));
    windows->showSettings();
    // A further showSettings on an open window must not add a second top-level window or a second
    // view.
    EXPECT_EQ(QApplication::topLevelWidgets().count(window), 1);
    EXPECT_EQ(window->findChildren<SettingsView*>().size(), 1);
}

TEST_F(Shell, SavingInTheSettingsWindowReachesTheMainWindowsModel)
{
    windows->showMain();
    // Loading bytes that do not decode puts the model into an error state. The error appears
    // asynchronously, so the test polls for it.
    model->load(QByteArray("not an image"), QStringLiteral("broken.png"));
    ASSERT_TRUE(waitUntil([&] { return model->error().has_value(); }));

    windows->showSettings();
    auto* view = windows->settingsWindow()->findChild<SettingsView*>();
    ASSERT_TRUE(view);
    // Choosing a provider in the view only stages it. The store and the model's error both stay as
    // they were until Save is clicked.
    view->selectProvider(Provider::anthropic);
    EXPECT_EQ(settings.provider(), Provider::openAI) << "staged until Save";
    EXPECT_TRUE(model->error().has_value());
    auto* save = view->findChild<QPushButton*>(QStringLiteral("saveButton"));
    ASSERT_TRUE(save && save->isEnabled());
    save->click();
    // After Save the store holds the new provider and its revision rises from 0 to 1. The model
    // clears its error, which shows it received the change.
    EXPECT_EQ(settings.provider(), Provider::anthropic);
    EXPECT_EQ(settings.revision(), 1);
    EXPECT_FALSE(model->error().has_value()) << "the model took the new settings";
    EXPECT_TRUE(view->saved());
}

TEST_F(Shell, EditItemsActOnTheFocusedTextField)
{
    windows->installMenus();
    windows->showMain();
    // The main window must be active and the field must hold the focus before Edit actions can
    // reach the field. Focus arrives through events, hence the wait.
    QApplication::setActiveWindow(windows->mainWindow());
    field->setText(QStringLiteral("A heron"));
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == field; }));

    windows->action(QStringLiteral("Select All"))->trigger();
    EXPECT_EQ(field->selectedText(), QStringLiteral("A heron"));
    windows->action(QStringLiteral("Cut"))->trigger();
    // Cut empties the field, and Undo and Redo move through the field's own undo history, so the
    // router's actions are acting on the focused widget.
    EXPECT_EQ(field->text(), QString());
    windows->action(QStringLiteral("Undo"))->trigger();
    EXPECT_EQ(field->text(), QStringLiteral("A heron"));
    windows->action(QStringLiteral("Redo"))->trigger();
    EXPECT_EQ(field->text(), QString());
}

TEST_F(Shell, CopyAltTextShowsNoWindowAndOpenImageShowsTheWindowFirst)
{
    windows->installMenus();
    // With no image loaded, Copy Alt Text neither creates a window nor writes to the clipboard
    // hook.
    windows->action(QStringLiteral("Copy Alt Text"))->trigger();
    EXPECT_FALSE(windows->mainWindow());
    EXPECT_TRUE(copies.isEmpty()) << "nothing to copy";

    windows->action(QStringLiteral("Open Image…"))->trigger();
    ASSERT_TRUE(windows->mainWindow());
    EXPECT_TRUE(windows->mainWindow()->isVisible());
    QFileDialog* panel = nullptr;
    // The file dialog is opened as a child of the main window some time after the trigger, so the
    // test polls for it and keeps the pointer for the checks below.
    ASSERT_TRUE(waitUntil([&] { return (panel = windows->mainWindow()->findChild<QFileDialog*>()) != nullptr; }));
    EXPECT_TRUE(panel->isVisible());
    // Rejecting closes the dialog so it does not outlive the test.
    panel->reject();
}

TEST_F(Shell, HideAndShowAll)
{
    windows->installMenus();
    windows->showMain();
    windows->showSettings();
    // Hide and Show All act on both windows together. Both windows exist before Hide, so neither
    // lookup below can be null.
    windows->action(QStringLiteral("Hide Pictoquill"))->trigger();
    EXPECT_FALSE(windows->mainWindow()->isVisible());
    EXPECT_FALSE(windows->settingsWindow()->isVisible());
    windows->action(QStringLiteral("Show All"))->trigger();
    EXPECT_TRUE(windows->mainWindow()->isVisible());
    EXPECT_TRUE(windows->settingsWindow()->isVisible());
}

TEST_F(Shell, ALaunchWithoutFilesRevealsTheMainWindowAndStartsUpdatesOnce)
{
    // connect takes the model, the hook that shows the main window and the hook that starts update
    // checks. The counter records how often the last one runs.
    AppDelegate delegate;
    int updateStarts = 0;
    delegate.connect(
        *model, [this] { windows->showMain(); }, [&] { ++updateStarts; });
    // Launch work is deferred. launching() stays true and no window exists until a later
    // event-loop turn, and then exactly one opening and one update start occur.
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(delegate.launching());
    EXPECT_FALSE(windows->mainWindow()) << "deferred to the next turn";
    ASSERT_TRUE(waitUntil([&] { return !delegate.launching(); }));
    ASSERT_TRUE(windows->mainWindow());
    EXPECT_TRUE(windows->mainWindow()->isVisible());
    EXPECT_EQ(updateStarts, 1);
    EXPECT_EQ(openings(), 1);
}

TEST_F(Shell, ALaunchWithFilesShowsNoWindowAndCountsVisibleMainWindows)
{
    AppDelegate delegate;
    int updateStarts = 0;
    // Files that arrive before the model is connected are held; only the last list survives.
    delegate.openFiles({QUrl::fromLocalFile(QStringLiteral("/nonexistent/first.png"))});
    delegate.openFiles({QUrl::fromLocalFile(QStringLiteral("/nonexistent/a.png")),
        QUrl::fromLocalFile(QStringLiteral("/nonexistent/b.png"))});
    EXPECT_TRUE(log.isEmpty());
    delegate.connect(
        *model, [this] { windows->showMain(); }, [&] { ++updateStarts; });
    EXPECT_EQ(log, QStringList {QStringLiteral("Processing background file event; visible main windows: 0")});
    EXPECT_EQ(model->error(), QStringLiteral("Open one image at a time with Pictoquill."));

    delegate.applicationDidFinishLaunching();
    // A reopen during the first turn of a launch by files shows nothing.
    delegate.reopen();
    ASSERT_TRUE(waitUntil([&] { return !delegate.launching(); }));
    EXPECT_EQ(updateStarts, 1);
    EXPECT_FALSE(windows->mainWindow());

    // The settings window is never counted; a visible main window is.
    windows->showSettings();
    // An empty file list still logs the file-event line, which exposes the current count of
    // visible main windows.
    delegate.openFiles({});
    EXPECT_EQ(log.last(), QStringLiteral("Processing background file event; visible main windows: 0"));
    delegate.reopen();
    EXPECT_FALSE(windows->mainWindow()) << "a visible window means the reopen changes nothing";
    // Once the settings window is closed no window is visible, so the next reopen creates and
    // shows the main window, and the following file event counts 1.
    windows->settingsWindow()->close();
    delegate.reopen();
    ASSERT_TRUE(windows->mainWindow());
    delegate.openFiles({});
    EXPECT_EQ(log.last(), QStringLiteral("Processing background file event; visible main windows: 1"));
    EXPECT_FALSE(delegate.applicationShouldHandleReopen(true));
}

// An XEmbed tray's icon is a top-level widget of Qt's own: a reopen, Hide and Show All leave it
// alone and look only at the application's windows.
TEST_F(Shell, TheTrayIconIsNoneOfTheApplicationsWindows)
{
    // Imitates the top-level widget a tray icon creates, with the same object name and window
    // flags. isApplicationWindow and hasVisibleWindows must both ignore it, or a reopen would find
    // a visible window and show nothing.
    QWidget trayIcon(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    trayIcon.setObjectName(QStringLiteral("QSystemTrayIconSys"));
    trayIcon.show();
    windows->installMenus();
    AppDelegate delegate;
    // The empty update hook means no update start is recorded.
    delegate.connect(*model, [this] { windows->showMain(); }, {});
    EXPECT_FALSE(AppWindows::isApplicationWindow(&trayIcon));
    EXPECT_FALSE(AppDelegate::hasVisibleWindows());

    delegate.reopen();
    ASSERT_TRUE(windows->mainWindow());
    EXPECT_TRUE(windows->mainWindow()->isVisible()) << "the tray icon is not a visible window";
    // Closing only hides the window, and a second reopen shows it again because the tray widget
    // still does not count as a visible window.
    windows->mainWindow()->close();
    delegate.reopen();
    EXPECT_TRUE(windows->mainWindow()->isVisible());

    windows->action(QStringLiteral("Hide Pictoquill"))->trigger();
    EXPECT_FALSE(windows->mainWindow()->isVisible());
    EXPECT_TRUE(trayIcon.isVisible()) << "Hide leaves the tray item alone";
    windows->action(QStringLiteral("Show All"))->trigger();
    EXPECT_TRUE(windows->mainWindow()->isVisible());
    EXPECT_TRUE(trayIcon.isVisible());
}

// Only closing the settings window ends what was typed in it; Hide and Show All keep it.
TEST_F(Shell, HidingKeepsWhatWasTypedInSettingsAndClosingEndsIt)
{
    windows->installMenus();
    windows->showSettings();
    QWidget* window = windows->settingsWindow();
    auto* view = window->findChild<SettingsView*>();
    ASSERT_TRUE(view);
    // Found by object name. After the provider switch the test types a key through simulated key
    // events, so keyDraft() reports the text the user typed.
    auto* keyField = view->findChild<QLineEdit*>(QStringLiteral("apiKeyField"));
    ASSERT_TRUE(keyField);
    view->selectProvider(Provider::anthropic);
    QTest::keyClicks(keyField, QStringLiteral("sk-typed-not-saved"));
    ASSERT_EQ(view->keyDraft().value(), QStringLiteral("sk-typed-not-saved"));

    windows->action(QStringLiteral("Hide Pictoquill"))->trigger();
    EXPECT_FALSE(window->isVisible());
    windows->action(QStringLiteral("Show All"))->trigger();
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(view->provider(), Provider::anthropic);
    EXPECT_EQ(view->keyDraft().value(), QStringLiteral("sk-typed-not-saved"));
    EXPECT_EQ(keyField->text(), QStringLiteral("sk-typed-not-saved"));

    // Each closing path below must discard the draft, while Hide followed by Show All must keep
    // it.
    struct Closing
    {
        const char* name;
        std::function<void()> close;
    };
    const QList<Closing> closings {
        {"Done", [&] { view->findChild<QPushButton*>(QStringLiteral("doneButton"))->click(); }},
        {"the close button", [&] { window->close(); }},
    };
    for (const Closing& closing : closings) {
        SCOPED_TRACE(closing.name);
        closing.close();
        EXPECT_FALSE(window->isVisible());
        windows->showSettings();
        EXPECT_EQ(view->provider(), settings.provider()) << "the stored provider again";
        EXPECT_EQ(view->keyDraft().value(), QString());
        // Staging a new provider and typing again gives the next closing something to discard.
        view->selectProvider(Provider::openRouter);
        QTest::keyClicks(keyField, QStringLiteral("sk-again"));
    }
}

// Ctrl+N, the tray's Open, a reopen and a notification click restore a minimised main window
// and leave a maximised one maximised.
TEST_F(Shell, BringingTheMainWindowBackKeepsItMaximised)
{
    windows->installMenus();
    AppDelegate delegate;
    delegate.connect(*model, [this] { windows->showMain(); }, {});
    windows->showMain();
    QMainWindow* window = windows->mainWindow();
    window->showMaximized();
    ASSERT_TRUE(window->isMaximized());
    // Each path is tried after a close and after a minimise, so six cases in all. The window was
    // maximised beforehand and must come back unminimised, visible, still maximised and as the
    // same object.
    struct Road
    {
        const char* name;
        std::function<void()> bringBack;
    };
    const QList<Road> roads {
        {"Show Pictoquill", [&] { windows->action(QStringLiteral("Show Pictoquill"))->trigger(); }},
        {"a reopen", [&] { delegate.reopen(); }},
        {"a notification click", [&] { windows->showMain(QStringLiteral("token-from-the-server")); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        for (const bool minimise : {false, true}) {
            if (minimise)
                window->showMinimized();
            else
                window->close();
            road.bringBack();
            EXPECT_TRUE(window->isVisible());
            EXPECT_FALSE(window->isMinimized());
            EXPECT_TRUE(window->isMaximized());
        }
    }
    EXPECT_EQ(windows->mainWindow(), window);
}

TEST_F(Shell, TheOpenPanelStartsInPicturesElseHomeAndMayBeTheDesktopsOwn)
{
    // HOME and XDG_CONFIG_HOME are pointed at an empty temporary folder, so the Pictures lookup
    // cannot see the real home or its desktop folder settings.
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")).toUtf8());
    // With no Pictures folder the open panel starts in home, and once Pictures is created it
    // starts there.
    EXPECT_EQ(AppModel::openPanelDirectory(), home.path()) << "no Pictures folder: the home folder";
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Pictures")));
    EXPECT_EQ(AppModel::openPanelDirectory(), home.filePath(QStringLiteral("Pictures")));

    windows->installMenus();
    windows->action(QStringLiteral("Open Image…"))->trigger();
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (panel = windows->mainWindow()->findChild<QFileDialog*>()) != nullptr; }));
    EXPECT_EQ(QDir(panel->directory()).absolutePath(), home.filePath(QStringLiteral("Pictures")));
    EXPECT_FALSE(panel->testOption(QFileDialog::DontUseNativeDialog)) << "the desktop's chooser where it has one";
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), QStringLiteral("Choose image"));
    EXPECT_EQ(panel->nameFilters().size(), 1);
    // One panel at a time.
    windows->action(QStringLiteral("Open Image…"))->trigger();
    EXPECT_EQ(windows->mainWindow()->findChildren<QFileDialog*>().size(), 1);
    panel->reject();

    qputenv("HOME", savedHome);
    // A null saved value means the variable was unset, so it is removed again rather than set to
    // an empty value.
    if (savedConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", savedConfig);
}

// Edit's commands go to the focused widget only when it has them: with the focus on the main
// window's scroll area, Paste says nothing; in a text field it pastes.
TEST_F(Shell, EditCommandsReachOnlyWidgetsThatHaveThem)
{
    // A router with the real ContentView, whose scroll area takes the focus, a widget with no text
    // editing commands.
    AppWindows standard(*model, settings, defaults, nullptr);
    standard.installMenus();
    standard.showMain();
    QApplication::setActiveWindow(standard.mainWindow());
    auto* scroll = standard.mainWindow()->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    scroll->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == scroll; }));

    // A QtMessageHandler is a plain function pointer, so the handler lambda cannot capture. It
    // writes to this static list instead, which is cleared because it outlives earlier runs.
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { messages.append(message); });
    for (const QString& title : {QStringLiteral("Paste"), QStringLiteral("Cut"), QStringLiteral("Copy"),
             QStringLiteral("Undo"), QStringLiteral("Redo"), QStringLiteral("Select All")})
        standard.action(title)->trigger();
    // The previous handler is restored before the expectation, so a failing assertion cannot leave
    // the capturing handler installed.
    qInstallMessageHandler(previous);
    // Any message logged while the six commands ran against the scroll area fails the test and is
    // printed in the failure.
    EXPECT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();

    // The fixture's router with the stub text field checks the positive case: Paste inserts the
    // clipboard text.
    windows->installMenus();
    windows->showMain();
    QApplication::setActiveWindow(windows->mainWindow());
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == field; }));
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    windows->action(QStringLiteral("Paste"))->trigger();
    EXPECT_EQ(field->text(), QStringLiteral("pasted"));
}

// Where the session keeps every window in the task bar (Wayland), the switch says so and cannot
// be flipped; its stored value stays for an X11 session.
TEST_F(Shell, TheTaskBarSwitchSaysWhenTheDesktopKeepsWindowsInTheTaskBar)
{
    // The stored value is set to true before each view is built. Disabling the switch must neither
    // uncheck it nor change what is stored.
    settings.setHideDockIcon(true);
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "X11" : "Wayland");
        SettingsView::Services services = SettingsView::Services::standard(settings);
        // The desktop check is replaced, so both branches run on any session.
        services.canLeaveTaskbar = [allowed] { return allowed; };
        SettingsView view(services);
        QCheckBox* toggle = nullptr;
        // The switch is found by a fragment of its label, so a change of wording breaks this
        // lookup.
        for (QCheckBox* box : view.findChildren<QCheckBox*>()) {
            if (box->text().contains(u"task bar"))
                toggle = box;
        }
        ASSERT_TRUE(toggle);
        EXPECT_EQ(toggle->isEnabled(), allowed);
        view.show();
        EXPECT_TRUE(toggle->isChecked()) << "the stored value";
        const auto notes = view.findChildren<QLabel*>();
        const bool explained = std::any_of(notes.begin(), notes.end(), [](const QLabel* label) {
            return label->text() == QStringLiteral("This desktop doesn’t let applications leave the task bar.");
        });
        // The explanatory label exists exactly when leaving the task bar is not allowed.
        EXPECT_EQ(explained, !allowed);
    }
    EXPECT_TRUE(settings.hideDockIcon());
}

TEST(LauncherArguments, AnArgumentNamingAFileIsThatFile)
{
    QTemporaryDir folder;
    // The file names contain colons, so a careless reader could take "a" or "shot" for a URL
    // scheme. The empty files only need to exist.
    for (const char* name : {"a:b.png", "shot:1.png"}) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString before = QDir::currentPath();
    // The working directory becomes the temporary folder, so the bare relative names resolve
    // against it.
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    const QUrl colonFile = QUrl::fromLocalFile(folder.filePath(QStringLiteral("a:b.png")));
    struct Case
    {
        QString argument;
        QUrl file; // empty: refused
    };
    const QList<Case> cases {
        {QStringLiteral("a:b.png"), colonFile},
        {QStringLiteral("shot:1.png"), QUrl::fromLocalFile(folder.filePath(QStringLiteral("shot:1.png")))},
        {folder.filePath(QStringLiteral("a:b.png")), colonFile},
        {colonFile.toString(), colonFile},
        // Not there: still a path, which the preparation refuses with its own sentence.
        {QStringLiteral("missing:2.png"), QUrl::fromLocalFile(folder.filePath(QStringLiteral("missing:2.png")))},
        {QStringLiteral("https://example.com/a.png"), {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.argument.toStdString());
        const PictoquillLauncher::Arguments arguments
            = PictoquillLauncher::readArguments({QStringLiteral("pictoquill"), entry.argument});
        if (entry.file.isEmpty()) {
            EXPECT_TRUE(arguments.files.isEmpty());
            EXPECT_TRUE(arguments.refusal.contains(u"is not a local file")) << arguments.refusal.toStdString();
        } else {
            EXPECT_TRUE(arguments.refusal.isEmpty()) << arguments.refusal.toStdString();
            EXPECT_EQ(arguments.files, QList<QUrl> {entry.file});
        }
    }
    // Restores the working directory for later tests. The temporary folder is removed when it goes
    // out of scope.
    QDir::setCurrent(before);
}

TEST(Artwork, LoadsTheFirstIconThatDecodes)
{
    QTemporaryDir folder;
    // A file with an icon's name but undecodable content, used to check that loadIcon skips it.
    const QString broken = folder.filePath(QStringLiteral("AppIcon.png"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an image");
    file.close();

    // Called with no list, loadIcon falls back to the icon built into the application.
    EXPECT_TRUE(AppArtwork::loadIcon().has_value()) << "the compiled-in drawing";
    // Candidates are tried in order: the broken file fails to decode and the Qt resource after it
    // succeeds. A list of only the broken file or only a missing path yields nothing.
    EXPECT_TRUE(AppArtwork::loadIcon({broken, QStringLiteral(":/AppIcon.svg")}).has_value());
    EXPECT_FALSE(AppArtwork::loadIcon({broken}).has_value());
    EXPECT_FALSE(AppArtwork::loadIcon({folder.filePath(QStringLiteral("missing.png"))}).has_value());
}

} // namespace

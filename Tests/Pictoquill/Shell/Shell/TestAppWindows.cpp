#include "AppArtwork.h"
#include "AppDelegate.h"
#include "AppModel.h"
#include "AppWindows.h"
#include "ContentView.h"
#include "SettingsStore.h"
#include "SettingsView.h"
#include "Shell/SystemLog.h"

#include "CoroutineTest.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// The application's objects over settings of the test's own, with a log that is watched.
class Shell : public testing::Test
{
protected:
    Shell()
    {
        AppModel::Collaborators collaborators;
        collaborators.readKey = [](Provider) { return QString(); };
        collaborators.writeClipboard = [this](const QString& text) {
            copies.append(text);
            return true;
        };
        model = std::make_unique<AppModel>(settings, collaborators);
        SystemLog::setMirror([this](const QString& subsystem, const QString& category, const QString& message) {
            EXPECT_EQ(subsystem, QStringLiteral("com.quintavell.Pictoquill"));
            EXPECT_EQ(category, QStringLiteral("WindowRouting"));
            log.append(message);
        });
        views.makeContent = [this](AppModel&, SettingsStore&) {
            auto* content = new QWidget;
            field = new QLineEdit(content);
            (new QVBoxLayout(content))->addWidget(field);
            return content;
        };
        windows = std::make_unique<AppWindows>(*model, settings, defaults, nullptr, views);
    }

    ~Shell() override
    {
        SystemLog::setMirror({});
        windows.reset();
    }

    qsizetype openings() const { return log.count(QStringLiteral("Opening main window by explicit launch or reopen")); }

    QTemporaryDir folder;
    QSettings defaults {folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    SettingsStore settings {defaults, [](const QString&, Provider) {}};
    QStringList copies;
    QStringList log;
    std::unique_ptr<AppModel> model;
    AppWindows::Views views;
    QPointer<QLineEdit> field;
    std::unique_ptr<AppWindows> windows;
};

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
        SCOPED_TRACE(expected[index].first.toStdString());
        EXPECT_EQ(menus[index]->text(), expected[index].first);
        EXPECT_EQ(menuRows(menus[index]->menu()), expected[index].second);
    }
}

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

    field->setText(QStringLiteral("kept"));
    window->close();
    EXPECT_FALSE(window->isVisible());
    windows->showMain();
    EXPECT_EQ(windows->mainWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(field->text(), QStringLiteral("kept"));
    EXPECT_EQ(openings(), 2);
}

TEST_F(Shell, TheMainWindowHostsTheContentView)
{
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
    ASSERT_EQ(defaults.value(QLatin1String(AppWindows::frameKey)).toRect().size(), QSize(700, 800));

    AppWindows later(*model, settings, defaults, nullptr, views);
    later.showMain();
    EXPECT_EQ(later.mainWindow()->size(), QSize(700, 800));
    const QRect screen = later.mainWindow()->screen()->availableGeometry();
    // Within the frame's margins, which the window system adds after the move.
    EXPECT_LE((later.mainWindow()->geometry().center() - screen.center()).manhattanLength(), 8);
}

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
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(windows->mainWindow()) << "no main window was asked for";

    // Done closes the window through the action the shell gave; the next show fronts the same one.
    QAbstractButton* done = window->findChild<QPushButton*>(QStringLiteral("doneButton"));
    ASSERT_TRUE(done);
    done->click();
    EXPECT_FALSE(window->isVisible());
    model->openSettings = [this] { windows->showSettings(); };
    model->openSettings();
    EXPECT_EQ(windows->settingsWindow(), window);
    EXPECT_EQ(window->findChild<SettingsView*>(), view);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(500, expected));
    windows->showSettings();
    EXPECT_EQ(QApplication::topLevelWidgets().count(window), 1);
    EXPECT_EQ(window->findChildren<SettingsView*>().size(), 1);
}

TEST_F(Shell, SavingInTheSettingsWindowReachesTheMainWindowsModel)
{
    windows->showMain();
    model->load(QByteArray("not an image"), QStringLiteral("broken.png"));
    ASSERT_TRUE(waitUntil([&] { return model->error().has_value(); }));

    windows->showSettings();
    auto* view = windows->settingsWindow()->findChild<SettingsView*>();
    ASSERT_TRUE(view);
    view->selectProvider(Provider::anthropic);
    EXPECT_EQ(settings.provider(), Provider::openAI) << "staged until Save";
    EXPECT_TRUE(model->error().has_value());
    auto* save = view->findChild<QPushButton*>(QStringLiteral("saveButton"));
    ASSERT_TRUE(save && save->isEnabled());
    save->click();
    EXPECT_EQ(settings.provider(), Provider::anthropic);
    EXPECT_EQ(settings.revision(), 1);
    EXPECT_FALSE(model->error().has_value()) << "the model took the new settings";
    EXPECT_TRUE(view->saved());
}

TEST_F(Shell, EditItemsActOnTheFocusedTextField)
{
    windows->installMenus();
    windows->showMain();
    QApplication::setActiveWindow(windows->mainWindow());
    field->setText(QStringLiteral("A heron"));
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == field; }));

    windows->action(QStringLiteral("Select All"))->trigger();
    EXPECT_EQ(field->selectedText(), QStringLiteral("A heron"));
    windows->action(QStringLiteral("Cut"))->trigger();
    EXPECT_EQ(field->text(), QString());
    windows->action(QStringLiteral("Undo"))->trigger();
    EXPECT_EQ(field->text(), QStringLiteral("A heron"));
    windows->action(QStringLiteral("Redo"))->trigger();
    EXPECT_EQ(field->text(), QString());
}

TEST_F(Shell, CopyAltTextShowsNoWindowAndOpenImageShowsTheWindowFirst)
{
    windows->installMenus();
    windows->action(QStringLiteral("Copy Alt Text"))->trigger();
    EXPECT_FALSE(windows->mainWindow());
    EXPECT_TRUE(copies.isEmpty()) << "nothing to copy";

    windows->action(QStringLiteral("Open Image…"))->trigger();
    ASSERT_TRUE(windows->mainWindow());
    EXPECT_TRUE(windows->mainWindow()->isVisible());
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (panel = windows->mainWindow()->findChild<QFileDialog*>()) != nullptr; }));
    EXPECT_TRUE(panel->isVisible());
    panel->reject();
}

TEST_F(Shell, HideAndShowAll)
{
    windows->installMenus();
    windows->showMain();
    windows->showSettings();
    windows->action(QStringLiteral("Hide Pictoquill"))->trigger();
    EXPECT_FALSE(windows->mainWindow()->isVisible());
    EXPECT_FALSE(windows->settingsWindow()->isVisible());
    windows->action(QStringLiteral("Show All"))->trigger();
    EXPECT_TRUE(windows->mainWindow()->isVisible());
    EXPECT_TRUE(windows->settingsWindow()->isVisible());
}

TEST_F(Shell, ALaunchWithoutFilesRevealsTheMainWindowAndStartsUpdatesOnce)
{
    AppDelegate delegate;
    int updateStarts = 0;
    delegate.connect(
        *model, [this] { windows->showMain(); }, [&] { ++updateStarts; });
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
    delegate.openFiles({});
    EXPECT_EQ(log.last(), QStringLiteral("Processing background file event; visible main windows: 0"));
    delegate.reopen();
    EXPECT_FALSE(windows->mainWindow()) << "a visible window means the reopen changes nothing";
    windows->settingsWindow()->close();
    delegate.reopen();
    ASSERT_TRUE(windows->mainWindow());
    delegate.openFiles({});
    EXPECT_EQ(log.last(), QStringLiteral("Processing background file event; visible main windows: 1"));
    EXPECT_FALSE(delegate.applicationShouldHandleReopen(true));
}

TEST(Artwork, LoadsTheFirstIconThatDecodes)
{
    QTemporaryDir folder;
    const QString broken = folder.filePath(QStringLiteral("AppIcon.png"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an image");
    file.close();

    EXPECT_TRUE(AppArtwork::loadIcon().has_value()) << "the compiled-in drawing";
    EXPECT_TRUE(AppArtwork::loadIcon({broken, QStringLiteral(":/AppIcon.svg")}).has_value());
    EXPECT_FALSE(AppArtwork::loadIcon({broken}).has_value());
    EXPECT_FALSE(AppArtwork::loadIcon({folder.filePath(QStringLiteral("missing.png"))}).has_value());
}

} // namespace

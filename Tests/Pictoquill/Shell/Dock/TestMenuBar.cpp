/*
 * Exercises MenuBarController (the tray item with its menu, status line, tooltip and busy icon)
 * over a real model, windows and updater from AppModelHarness. Each MenuBarHarness starts a
 * TestPortal under a bus name of its own. It waits until ReduceMotion reflects the portal's
 * animation setting before building the controller. Tests make the model busy with
 * loadAndAwaitCall and end it through the harness's cloud stub. They then read the controller's
 * texts, visible items and icon look.
 */
#include "AppModelHarness.h"
#include "AppUpdater.h"
#include "AppWindows.h"
#include "Dock/TaskbarPresence.h"
#include "MenuBarController.h"
#include "ReduceMotion.h"
#include "TestPortal.h"

#include "CoroutineTest.h"

#include <QAction>
#include <QCoreApplication>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The tray item over a real model, windows and updater, with a settings portal of its own.
struct MenuBarHarness
{
    AppModelHarness app;
    AppUpdater updater {app.defaults};
    AppWindows windows {*app.model, app.settings, app.defaults, &updater};
    TestPortal portal;
    // Declared after portal, so it is built once the portal's service name exists.
    ReduceMotion reduceMotion {QDBusConnection::sessionBus(), portal.service()};
    TaskbarPresence taskbar;
    // Built in the constructor body after Reduce Motion has settled, and held by pointer so a test
    // can destroy it early.
    std::unique_ptr<MenuBarController> controller;

    // animations is the desktop setting; Reduce Motion is on exactly when it is false.
    explicit MenuBarHarness(bool animations = true)
        : portal(uniqueService(), animations)
    {
        EXPECT_TRUE(waitUntil([&] { return reduceMotion.isOn() == !animations; }));
        controller = std::make_unique<MenuBarController>(
            *app.model, app.settings, windows, &updater, MenuBarPlatform {&reduceMotion, &taskbar});
    }

    // Combines the process id with a per-process counter, so no two harnesses share a bus name.
    static QString uniqueService()
    {
        static int next = 0;
        return QStringLiteral("org.pictoquill.test.Portal%1.p%2").arg(QCoreApplication::applicationPid()).arg(++next);
    }

    // Separators become an em dash, so the whole menu compares as one list.
    QStringList menuTitles() const
    {
        QStringList titles;
        for (QAction* action : controller->menu().actions())
            titles.append(action->isSeparator() ? QStringLiteral("—") : action->text());
        return titles;
    }
};

} // namespace

TEST(MenuBarController, StartsReadyWithTheIdleLookAndTheMenuInOrder)
{
    MenuBarHarness harness;
    MenuBarController& controller = *harness.controller;
    EXPECT_EQ(controller.activity()->text(), u"Ready — open an image with Pictoquill");
    EXPECT_FALSE(controller.activity()->isEnabled());
    EXPECT_EQ(controller.item().toolTip(), u"Pictoquill — open an image to generate and copy alt text");
    EXPECT_EQ(controller.accessibilityLabel(), u"Pictoquill");
    ASSERT_NE(controller.busyIcon(), nullptr);
    EXPECT_EQ(controller.busyIcon()->look(), MenuBarActivityIndicator::Look::idle);
    // The item's icon carries the idle name only when the icon theme has it; otherwise the name is
    // empty.
    EXPECT_EQ(controller.item().icon().name(),
        MenuBarActivityIndicator::isInstalled(MenuBarActivityIndicator::idleIconName())
            ? MenuBarActivityIndicator::idleIconName()
            : QString())
        << "the symbolic icon's theme name, where the theme holds it";
    EXPECT_EQ(harness.menuTitles(),
        (QStringList {QStringLiteral("Ready — open an image with Pictoquill"), QStringLiteral("—"),
            QStringLiteral("Open Pictoquill"), QStringLiteral("Settings…"), QStringLiteral("Copy Alt Text"),
            QStringLiteral("Cancel Generation"), QStringLiteral("—"), QStringLiteral("Check for Updates…"),
            QStringLiteral("Automatically Check for Updates"), QStringLiteral("—"),
            QStringLiteral("Quit Pictoquill")}));
    // No menu item carries a keyboard shortcut.
    for (QAction* action : controller.menu().actions())
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
}

// The tray's texts say how images reach Pictoquill here: a freedesktop tray takes no drops.
TEST(MenuBarController, TheTrayNamesNoOtherDesktop)
{
    MenuBarHarness harness;
    MenuBarController& controller = *harness.controller;
    const struct
    {
        const char* where;
        QString text;
        QString shown;
    } table[] = {
        {"status line", QStringLiteral("Ready — open an image with Pictoquill"), controller.activity()->text()},
        {"tooltip", QStringLiteral("Pictoquill — open an image to generate and copy alt text"),
            controller.item().toolTip()},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.shown, row.text) << row.where;

    // Word boundaries keep longer words such as "Docked" or "Macro" from matching.
    const QRegularExpression foreignWords(
        QStringLiteral("\\bMac\\b|macOS|Apple|\\bDock\\b|menu bar|Keychain|System Settings|\\bFocus\\b"));
    QStringList texts = harness.menuTitles();
    // The tooltip and accessibility label are checked as well as the menu.
    texts << controller.item().toolTip() << controller.accessibilityLabel();
    for (const QString& text : texts)
        EXPECT_FALSE(foreignWords.match(text).hasMatch()) << text.toStdString();
}

TEST(MenuBarController, BusySpinsSaysSoAndOffersCancel)
{
    MenuBarHarness harness;
    MenuBarController& controller = *harness.controller;
    // The tests call menuWillOpen before each check of item visibility.
    controller.menuWillOpen();
    EXPECT_FALSE(controller.cancelItem()->isVisible());
    EXPECT_FALSE(controller.copyItem()->isVisible()) << "nothing to copy yet";

    harness.app.loadAndAwaitCall();
    EXPECT_EQ(controller.busyIcon()->look(), MenuBarActivityIndicator::Look::spinner);
    EXPECT_TRUE(controller.busyIcon()->isSpinning());
    EXPECT_EQ(controller.item().toolTip(), u"Pictoquill — generating alt text…");
    EXPECT_EQ(controller.activity()->text(), u"Generating alt text…");
    EXPECT_EQ(controller.accessibilityLabel(), u"Pictoquill, generating alt text");
    // One advance moves the spinner from frame 0 to 1.
    controller.busyIcon()->advance();
    EXPECT_EQ(controller.busyIcon()->frame(), 1);
    controller.menuWillOpen();
    EXPECT_TRUE(controller.cancelItem()->isVisible());

    // Cancelling ends busy, which stops the spinner and brings back the idle look and Ready text.
    controller.cancelItem()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !harness.app.model->busy(); }));
    EXPECT_EQ(controller.busyIcon()->look(), MenuBarActivityIndicator::Look::idle);
    EXPECT_FALSE(controller.busyIcon()->isSpinning());
    EXPECT_EQ(controller.activity()->text(), u"Ready — open an image with Pictoquill");
}

TEST(MenuBarController, ReduceMotionShowsTheEllipsisAndFollowsTheDesktopWhileBusy)
{
    MenuBarHarness harness(/*animations=*/false);
    MenuBarController& controller = *harness.controller;
    ASSERT_TRUE(harness.reduceMotion.isOn());
    harness.app.loadAndAwaitCall();
    EXPECT_EQ(controller.busyIcon()->look(), MenuBarActivityIndicator::Look::ellipsis);
    EXPECT_FALSE(controller.busyIcon()->isSpinning());

    // Animations back on while busy: the spinner starts without another change of busy.
    harness.portal.setAnimations(true);
    ASSERT_TRUE(waitUntil([&] { return controller.busyIcon()->isSpinning(); }));
    EXPECT_EQ(controller.busyIcon()->look(), MenuBarActivityIndicator::Look::spinner);
    harness.portal.setAnimations(false);
    ASSERT_TRUE(waitUntil([&] { return !controller.busyIcon()->isSpinning(); }));
    EXPECT_EQ(controller.busyIcon()->look(), MenuBarActivityIndicator::Look::ellipsis);
}

TEST(MenuBarController, ReduceMotionShowsTheEllipsisWhileBusy)
{
    MenuBarHarness harness(/*animations=*/false);
    ASSERT_TRUE(harness.reduceMotion.isOn());
    harness.app.loadAndAwaitCall();
    EXPECT_EQ(harness.controller->busyIcon()->look(), MenuBarActivityIndicator::Look::ellipsis);
    EXPECT_FALSE(harness.controller->busyIcon()->isSpinning());
}

TEST(MenuBarController, NeedsAttentionAfterAFailureAndCopyOnceThereIsText)
{
    MenuBarHarness harness;
    MenuBarController& controller = *harness.controller;
    harness.app.loadAndAwaitCall();
    harness.app.cloud.fail(0, PictoquillError(QStringLiteral("The provider is unavailable.")));
    ASSERT_TRUE(waitUntil([&] { return !harness.app.model->busy(); }));
    // A failed generation leaves an error on the model, and the status line reports it.
    ASSERT_TRUE(harness.app.model->error().has_value());
    EXPECT_EQ(controller.activity()->text(), u"Needs attention — open Pictoquill");

    // Showing a description clears the error and restores the Ready text.
    harness.app.showDescription(QStringLiteral("A red kite over a field."));
    EXPECT_FALSE(harness.app.model->error().has_value());
    EXPECT_EQ(controller.activity()->text(), u"Ready — open an image with Pictoquill");
    controller.menuWillOpen();
    EXPECT_TRUE(controller.copyItem()->isVisible());
    EXPECT_FALSE(controller.cancelItem()->isVisible());
    controller.copyItem()->trigger();
    // The copied text is the clipboard's last entry.
    EXPECT_EQ(harness.app.clipboard.value(harness.app.clipboard.size() - 1), u"A red kite over a field.");
}

TEST(MenuBarController, DockIconSettingKeepsTheWindowsOutOfTheTaskBar)
{
    MenuBarHarness harness;
    EXPECT_FALSE(harness.taskbar.skipsTaskbar());
    // The setting reaches the task bar immediately, in both directions.
    harness.app.settings.setHideDockIcon(true);
    EXPECT_TRUE(harness.taskbar.skipsTaskbar()) << "at once";
    harness.app.settings.setHideDockIcon(false);
    EXPECT_FALSE(harness.taskbar.skipsTaskbar());

    // Applied at creation, and once more when launching has finished.
    harness.app.settings.setHideDockIcon(true);
    // Destroys the harness's controller first, so only the new one acts on the settings.
    harness.controller.reset();
    TaskbarPresence taskbar;
    // A null updater is accepted here.
    MenuBarController controller(*harness.app.model, harness.app.settings, harness.windows, nullptr,
        MenuBarPlatform {&harness.reduceMotion, &taskbar});
    EXPECT_TRUE(taskbar.skipsTaskbar());
    // The test clears the flag by hand; processing events lets the controller set it again.
    taskbar.setSkipsTaskbar(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(taskbar.skipsTaskbar());
}

TEST(MenuBarController, OpenAndSettingsShowTheWindows)
{
    MenuBarHarness harness;
    // After open() the main window exists and is visible; settingsAction() does the same for the
    // settings window.
    harness.controller->open();
    ASSERT_NE(harness.windows.mainWindow(), nullptr);
    EXPECT_TRUE(harness.windows.mainWindow()->isVisible());
    harness.controller->settingsAction();
    ASSERT_NE(harness.windows.settingsWindow(), nullptr);
    EXPECT_TRUE(harness.windows.settingsWindow()->isVisible());
}

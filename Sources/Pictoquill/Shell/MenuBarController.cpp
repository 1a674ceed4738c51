/*
 * Builds the tray menu and item, then keeps the item's picture, tooltip, status line and
 * accessible name in step with the model's busy and error state. Each change of busy, error or
 * Reduce Motion calls refresh, which reads the model and passes the values to update; menuWillOpen
 * sets the Cancel and Copy items' visibility each time the menu opens. The hide-Dock-icon setting
 * is applied during construction, again on the first turn of the event loop, and on each changed
 * setting that differs from the last one applied.
 */
#include "MenuBarController.h"

#include "AppModel.h"
#include "AppUpdater.h"
#include "AppWindows.h"
#include "Dock/TaskbarPresence.h"
#include "ReduceMotion.h"
#include "SettingsStore.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QTimer>

// An injected Reduce Motion or task-bar object is used as given; a null one is replaced by a
// default parented to this controller.
MenuBarController::MenuBarController(AppModel& model, SettingsStore& settings, AppWindows& windows, AppUpdater* updater,
    Platform platform, QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_windows(windows)
    , m_menu(std::make_unique<QMenu>())
    , m_item(std::make_unique<QSystemTrayIcon>())
    , m_reduceMotion(platform.reduceMotion)
    , m_taskbar(platform.taskbar ? platform.taskbar : new TaskbarPresence(this))
{
    if (!m_reduceMotion)
        m_reduceMotion = new ReduceMotion(this);

    // Having no action, the status line shows greyed.
    m_activity = m_menu->addAction(QString::fromUtf8(readyLine));
    m_activity->setEnabled(false);
    m_menu->addSeparator();
    connect(m_menu->addAction(QStringLiteral("Open Pictoquill")), &QAction::triggered, this, &MenuBarController::open);
    connect(
        m_menu->addAction(QStringLiteral("Settings…")), &QAction::triggered, this, &MenuBarController::settingsAction);
    m_copyItem = m_menu->addAction(QStringLiteral("Copy Alt Text"));
    connect(m_copyItem, &QAction::triggered, this, &MenuBarController::copyAltText);
    m_cancelItem = m_menu->addAction(QStringLiteral("Cancel Generation"));
    connect(m_cancelItem, &QAction::triggered, this, &MenuBarController::cancelGeneration);
    m_menu->addSeparator();
    // The updater's items, when there is an updater, go between the commands and Quit.
    if (updater)
        updater->addMenuItems(m_menu.get());
    m_menu->addSeparator();
    connect(m_menu->addAction(QStringLiteral("Quit Pictoquill")), &QAction::triggered, this, &MenuBarController::quit);
    // Cancel and Copy are shown or hidden from the model's state at the moment the menu is about
    // to show.
    connect(m_menu.get(), &QMenu::aboutToShow, this, &MenuBarController::menuWillOpen);
    m_item->setContextMenu(m_menu.get());
    // A left click opens the menu too, as a right click does.
    connect(m_item.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_menu->popup(QCursor::pos());
    });

    // Built after the item, as it holds a pointer to it and sets its icon.
    m_busyIcon = std::make_unique<MenuBarActivityIndicator>(m_item.get());
    // Freedesktop trays give the item no drop surface; the target is ready for one that does.
    m_dropTarget = new MenuBarDropTarget(this);
    // The callback holds the model through a QPointer, so a drop after the model is gone does
    // nothing.
    m_dropTarget->onDrop = [weakModel = QPointer<AppModel>(&model)](const QList<QUrl>& urls) {
        if (weakModel)
            weakModel->openFromDock(urls);
    };

    connect(&model, &AppModel::busyChanged, this, &MenuBarController::refresh);
    connect(&model, &AppModel::errorChanged, this, &MenuBarController::refresh);
    // Called once directly so the item starts with the model's current state rather than the
    // constructor's ready line.
    refresh();
    connect(m_reduceMotion, &ReduceMotion::changed, this, &MenuBarController::refresh);

    connect(&settings, &SettingsStore::hideDockIconChanged, this, [this](bool hidden) {
        // Skips a value equal to the one last applied.
        if (m_lastHidden == hidden)
            return;
        applyDockIconSetting(hidden);
    });
    applyDockIconSetting(settings.hideDockIcon());
    // Once more when launching has finished: the first turn of the event loop.
    QTimer::singleShot(0, this, [this, weakSettings = QPointer<SettingsStore>(&settings)] {
        // If the settings store is gone by then, false is applied and the task-bar entry is shown.
        applyDockIconSetting(weakSettings ? weakSettings->hideDockIcon() : false);
    });

    m_item->show();
}

MenuBarController::~MenuBarController()
{
    // The item is hidden and the menu detached before the unique_ptrs destroy them; being declared
    // later, the item is destroyed before the menu.
    m_item->hide();
    m_item->setContextMenu(nullptr);
}

void MenuBarController::refresh()
{
    update(m_model.busy(), m_model.error());
}

void MenuBarController::update(bool busy, const std::optional<QString>& error)
{
    // Reduce Motion counts as off when its object has been destroyed.
    if (m_busyIcon)
        m_busyIcon->setBusy(busy, m_reduceMotion && m_reduceMotion->isOn());
    m_item->setToolTip(QString::fromUtf8(busy ? busyToolTip : idleToolTip));
    // Busy takes precedence over an error, so the attention line shows only while idle.
    if (busy)
        m_activity->setText(QString::fromUtf8(generatingLine));
    else if (error)
        m_activity->setText(QString::fromUtf8(attentionLine));
    else
        m_activity->setText(QString::fromUtf8(readyLine));
    m_accessibilityLabel = QString::fromUtf8(busy ? busyLabel : idleLabel);
    m_menu->setAccessibleName(m_accessibilityLabel);
}

void MenuBarController::applyDockIconSetting(bool hidden)
{
    // Recorded even without a task-bar object, so the repeat check in the settings handler still
    // has a value to compare with.
    m_lastHidden = hidden;
    if (m_taskbar)
        m_taskbar->setSkipsTaskbar(hidden);
}

void MenuBarController::menuWillOpen()
{
    m_cancelItem->setVisible(m_model.busy());
    m_copyItem->setVisible(m_model.canCopy());
}

void MenuBarController::open()
{
    m_windows.showMain();
}

void MenuBarController::settingsAction()
{
    m_windows.showSettings();
}

void MenuBarController::copyAltText()
{
    m_model.copyToClipboard();
}

void MenuBarController::cancelGeneration()
{
    m_model.cancel();
}

void MenuBarController::quit()
{
    QCoreApplication::quit();
}

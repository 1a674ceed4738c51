#pragma once

#include "MenuBarActivityIndicator.h"
#include "MenuBarDropTarget.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

class AppModel;
class AppUpdater;
class AppWindows;
class QAction;
class ReduceMotion;
class SettingsStore;
class TaskbarPresence;

// Where the desktop's Reduce Motion and the task-bar hint come from; none: the desktop's own.
struct MenuBarPlatform
{
    ReduceMotion* reduceMotion = nullptr;
    TaskbarPresence* taskbar = nullptr;
};

// The tray item for the application's whole life: its picture, tooltip and status line follow
// the model, its menu offers the main commands, and it applies the Dock-icon setting to the
// application's presence in the task bar. Main thread only.
class MenuBarController : public QObject
{
    Q_OBJECT

public:
    static constexpr char readyLine[] = "Ready — open an image with Pictoquill";
    static constexpr char generatingLine[] = "Generating alt text…";
    static constexpr char attentionLine[] = "Needs attention — open Pictoquill";
    static constexpr char idleToolTip[] = "Pictoquill — open an image to generate and copy alt text";
    static constexpr char busyToolTip[] = "Pictoquill — generating alt text…";
    static constexpr char idleLabel[] = "Pictoquill";
    static constexpr char busyLabel[] = "Pictoquill, generating alt text";

    using Platform = MenuBarPlatform;

    MenuBarController(AppModel& model, SettingsStore& settings, AppWindows& windows, AppUpdater* updater,
        Platform platform = {}, QObject* parent = nullptr);
    ~MenuBarController() override;

    QSystemTrayIcon& item() { return *m_item; }
    QMenu& menu() { return *m_menu; }
    QAction* activity() const { return m_activity; }
    QAction* cancelItem() const { return m_cancelItem; }
    QAction* copyItem() const { return m_copyItem; }
    MenuBarActivityIndicator* busyIcon() const { return m_busyIcon.get(); }
    MenuBarDropTarget& dropTarget() { return *m_dropTarget; }
    // The item's accessible name (the tray shows it where it reads one out).
    QString accessibilityLabel() const { return m_accessibilityLabel; }

    // The menu delegate's callback; the menu calls it as it opens.
    void menuWillOpen();

    void open();
    void settingsAction();
    void copyAltText();
    void cancelGeneration();
    void quit();

private:
    void update(bool busy, const std::optional<QString>& error);
    void refresh();
    void applyDockIconSetting(bool hidden);

    AppModel& m_model;
    AppWindows& m_windows;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_item;
    QAction* m_activity = nullptr;
    QAction* m_cancelItem = nullptr;
    QAction* m_copyItem = nullptr;
    std::unique_ptr<MenuBarActivityIndicator> m_busyIcon;
    QPointer<MenuBarDropTarget> m_dropTarget;
    QPointer<ReduceMotion> m_reduceMotion;
    QPointer<TaskbarPresence> m_taskbar;
    QString m_accessibilityLabel;
    std::optional<bool> m_lastHidden;
};

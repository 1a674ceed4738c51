#pragma once

#include <QMainWindow>
#include <QMenuBar>
#include <QObject>
#include <QPointer>

#include <functional>

class AppModel;
class AppUpdater;
class QAction;
class QSettings;
class QWidget;
class SettingsStore;
class SystemLog;

// Owns the main window and the settings window, each created on first show and kept for the
// life of the process (closing only hides it), and the main menu, whose own commands it runs.
// The main menu is the main window's menu bar; desktops with a global menu show it there.
// A later tray controller calls `showMain()`, `showSettings()` and the updater's menu items.
// Main thread only.
class AppWindows : public QObject
{
    Q_OBJECT

public:
    static constexpr char mainTitle[] = "Pictoquill";
    static constexpr char settingsTitle[] = "Pictoquill Settings";
    static constexpr char frameKey[] = "PictoquillMain";
    static constexpr int settingsWidth = 500;
    static constexpr int settingsDefaultHeight = 620;

    // The main window's content and the settings window's content, for tests; none: ContentView
    // and SettingsView over the shared services.
    struct Views
    {
        std::function<QWidget*(AppModel&, SettingsStore&)> makeContent;
        std::function<QWidget*(SettingsStore&, std::function<void()> close)> makeSettings;
    };

    AppWindows(AppModel& model, SettingsStore& settings, QSettings& defaults, AppUpdater* updater, Views views = {},
        QObject* parent = nullptr);
    ~AppWindows() override;

    // `activationToken` is the desktop's token for this request (a notification click), with
    // which the window system lets the window take the focus; empty when there is none.
    void showMain(const QString& activationToken = {});
    void showSettings();
    void installMenus();

    // The menu actions.
    void showAction();
    void settingsAction();
    void openAction();
    void pasteImageAction();
    void copyAltAction();

    QMainWindow* mainWindow() const { return m_mainWindow; }
    QWidget* settingsWindow() const { return m_settingsWindow; }
    QMenuBar* menuBar() const { return m_menuBar; }
    // A menu item by its title, for the tray controller and tests.
    QAction* action(const QString& title) const;

    // True when the widget is a main window: its title is exactly "Pictoquill".
    static bool isMainWindow(const QWidget* widget);
    // True for the application's own windows and dialogs; false for menus, tooltips and the
    // tray icon, which an XEmbed tray shows as a top-level widget of its own.
    static bool isApplicationWindow(const QWidget* widget);
    // Shows a window that was closed or hidden, restoring it only when it is minimised: a
    // maximised or full-screen window stays so.
    static void reveal(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveFrame();
    static void activate(QWidget* window, const QString& activationToken = {});

    AppModel& m_model;
    SettingsStore& m_settings;
    QSettings& m_defaults;
    QPointer<AppUpdater> m_updater;
    Views m_views;
    QPointer<QMainWindow> m_mainWindow;
    QPointer<QObject> m_mainWindowObject; // the same window, for event filtering during destruction
    QPointer<QWidget> m_settingsWindow;
    QPointer<QMenuBar> m_menuBar;
    QList<QPointer<QWidget>> m_hiddenByHide;
};

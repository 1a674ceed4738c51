#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class AppModel;

// Receives the application's events: files opened from the desktop (the command line of the
// first start, or a later start's Open), a reopen (a later start without files), and the end of
// launching. A start caused by files shows no window; otherwise the main window is revealed on
// the first turn of the event loop, and reporting and updates start in every case.
// Main thread only.
class AppDelegate : public QObject
{
    Q_OBJECT

public:
    explicit AppDelegate(QObject* parent = nullptr);

    void connect(AppModel& model, std::function<void()> showWindow, std::function<void()> startUpdates);

    // The open-files callback.
    void openFiles(const QList<QUrl>& urls);
    // Schedules the deferred launch step on the next turn of the event loop.
    void applicationDidFinishLaunching();
    // A reopen; always false, so nothing else acts on it.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // A reopen as the desktop delivers it: whether any window is visible is read here.
    void reopen();
    static constexpr bool applicationShouldOpenUntitledFile() { return false; }
    static constexpr bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    bool receivedFiles() const { return m_receivedFiles; }
    bool launching() const { return m_launching; }

    // Visible windows titled "Pictoquill".
    static int visibleMainWindows();
    // Whether any of the application's own windows is visible (the tray icon is none of them).
    static bool hasVisibleWindows();

private:
    void openImages(const QList<QUrl>& urls);
    void revealMainWindow();

    QPointer<AppModel> m_model;
    bool m_receivedFiles = false;
    bool m_launching = true;
    std::optional<QList<QUrl>> m_pendingURLs;
    std::function<void()> m_startUpdates;
    std::function<void()> m_showWindow;
};

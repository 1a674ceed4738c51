/*
 * Handles launch, file-open and reopen events on the main thread. Files that arrive before connect
 * are held in m_pendingURLs and passed to the model once connect supplies it. The launch step is
 * deferred to the event loop, so files delivered at startup can stop the main window from
 * appearing. A reopen reveals an existing main window, or asks the showWindow callback for one.
 */
#include "AppDelegate.h"

#include "AppModel.h"
#include "AppWindows.h"
#include "WindowRouting.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
{ }

void AppDelegate::connect(AppModel& model, std::function<void()> showWindow, std::function<void()> startUpdates)
{
    m_model = &model;
    m_showWindow = std::move(showWindow);
    m_startUpdates = std::move(startUpdates);
    // std::exchange empties the slot, so a second connect doesn't replay the files; only the last
    // batch received before connect is kept.
    if (m_pendingURLs) {
        const QList<QUrl> urls = *std::exchange(m_pendingURLs, std::nullopt);
        openImages(urls);
    }
}

void AppDelegate::openFiles(const QList<QUrl>& urls)
{
    // This is set even before connect, so the deferred launch step still sees that files came.
    m_receivedFiles = true;
    if (m_model)
        openImages(urls);
    else
        m_pendingURLs = urls;
}

void AppDelegate::applicationDidFinishLaunching()
{
    // A zero delay runs on the next turn of the event loop, after events already queued.
    QTimer::singleShot(0, this, [this] {
        m_launching = false;
        if (!m_receivedFiles)
            revealMainWindow();
        if (m_startUpdates)
            m_startUpdates();
    });
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (hasVisibleWindows)
        return false;
    // During launch, a start that brought files shows no window, even on a reopen.
    if (m_launching && m_receivedFiles)
        return false;
    revealMainWindow();
    return false;
}

void AppDelegate::reopen()
{
    applicationShouldHandleReopen(hasVisibleWindows());
}

int AppDelegate::visibleMainWindows()
{
    int count = 0;
    // Only main windows are counted, for the log line below.
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (AppWindows::isMainWindow(window) && window->isVisible() && !window->isMinimized())
            ++count;
    }
    return count;
}

bool AppDelegate::hasVisibleWindows()
{
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && !window->isMinimized() && AppWindows::isApplicationWindow(window))
            return true;
    }
    return false;
}

void AppDelegate::openImages(const QList<QUrl>& urls)
{
    WindowRouting::log().info(
        QStringLiteral("Processing background file event; visible main windows: %1").arg(visibleMainWindows()));
    if (m_model)
        m_model->openFromDock(urls);
}

void AppDelegate::revealMainWindow()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // The first main window found is brought forward; the callback runs only when there is
        // none.
        if (AppWindows::isMainWindow(window)) {
            AppWindows::reveal(window);
            window->raise();
            window->activateWindow();
            return;
        }
    }
    if (m_showWindow)
        m_showWindow();
}

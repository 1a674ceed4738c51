/*
 * Turns each `display()` into either a busy frame or the idle state. In a busy frame the content
 * view's image becomes the window icon and the launcher entry gets a progress that rises with the
 * time since the first busy frame. With no content view, a tile that was busy goes idle through a
 * zero-interval single-shot timer, which a busy frame arriving first cancels; `showIdle()` clears
 * the busy start, image and progress.
 */
#include "ApplicationDockTile.h"

#include "DockProgressView.h"

#include <QGuiApplication>
#include <QPixmap>

#include <algorithm>

ApplicationDockTile::ApplicationDockTile(QIcon applicationIcon, LauncherEntry entry,
    std::function<void(const QIcon&)> setIcon, std::function<qint64()> clock)
    : m_applicationIcon(std::move(applicationIcon))
    , m_entry(std::move(entry))
    , m_setIcon(std::move(setIcon))
    , m_clock(std::move(clock))
{
    if (!m_setIcon)
        m_setIcon = [](const QIcon& icon) { QGuiApplication::setWindowIcon(icon); };
    if (!m_clock) {
        // The default clock starts on its first call, so times count from the first busy frame
        // rather than from construction; the lambda holds the shared timer, so every copy of the
        // function reads the same one.
        m_clock = [steady = std::make_shared<QElapsedTimer>()] {
            if (!steady->isValid())
                steady->start();
            return steady->elapsed();
        };
    }
    m_idle.setSingleShot(true);
    m_idle.setInterval(0);
    QObject::connect(&m_idle, &QTimer::timeout, [this] { showIdle(); });
}

double ApplicationDockTile::progressAfter(std::chrono::milliseconds busy)
{
    const double elapsed = double(std::max<qint64>(busy.count(), 0));
    // Progress is elapsed / (elapsed + 15000): 15 s gives 0.5, 45 s gives 0.75, and a negative
    // busy time is clamped to 0, which gives 0.
    return elapsed / (elapsed + double(halfway.count()));
}

void ApplicationDockTile::display()
{
    if (!m_contentView) {
        // Only a tile that was busy waits for the next turn of the event loop; one already idle is
        // reset at once.
        if (m_busySince)
            m_idle.start();
        else
            showIdle();
        return;
    }
    m_idle.stop();
    const qint64 now = m_clock();
    if (!m_busySince)
        m_busySince = now;
    m_lastImage = m_contentView->image();
    // Never back, whatever the clock does.
    m_lastProgress
        = std::max(m_lastProgress.value_or(0.0), progressAfter(std::chrono::milliseconds(now - *m_busySince)));
    m_setIcon(QIcon(QPixmap::fromImage(m_lastImage)));
    m_entry.update(m_lastProgress);
}

void ApplicationDockTile::showIdle()
{
    m_busySince.reset();
    m_lastImage = {};
    m_lastProgress.reset();
    m_setIcon(m_applicationIcon);
    m_entry.update(std::nullopt);
}

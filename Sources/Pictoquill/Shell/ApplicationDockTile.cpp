#include "ApplicationDockTile.h"

#include "DockProgressView.h"

#include <QGuiApplication>
#include <QPixmap>

ApplicationDockTile::ApplicationDockTile(
    QIcon applicationIcon, LauncherEntry entry, std::function<void(const QIcon&)> setIcon)
    : m_applicationIcon(std::move(applicationIcon))
    , m_entry(std::move(entry))
    , m_setIcon(std::move(setIcon))
{
    if (!m_setIcon)
        m_setIcon = [](const QIcon& icon) { QGuiApplication::setWindowIcon(icon); };
}

void ApplicationDockTile::display()
{
    if (!m_contentView) {
        m_lastImage = {};
        m_lastProgress.reset();
        m_setIcon(m_applicationIcon);
        m_entry.update(std::nullopt);
        return;
    }
    m_lastImage = m_contentView->image();
    m_lastProgress = m_contentView->phase;
    m_setIcon(QIcon(QPixmap::fromImage(m_lastImage)));
    m_entry.update(m_lastProgress);
}

#pragma once

#include "Dock/LauncherEntry.h"
#include "DockTileDisplaying.h"

#include <QIcon>

#include <functional>
#include <optional>

// The application's tile on Linux: its windows' icon and its launcher entry. With a content
// view the drawn image replaces the windows' icon and the entry shows the view's phase as its
// progress; without one the application icon and a hidden progress come back.
class ApplicationDockTile : public DockTileDisplaying
{
public:
    static constexpr int tileSize = 128;

    // `setIcon` receives every icon the tile shows; none: the application's window icon.
    ApplicationDockTile(QIcon applicationIcon, LauncherEntry entry, std::function<void(const QIcon&)> setIcon = {});

    QSize size() const override { return {tileSize, tileSize}; }
    DockProgressView* contentView() const override { return m_contentView; }
    void setContentView(DockProgressView* view) override { m_contentView = view; }
    void display() override;

    // What was last shown: the drawn image while busy, and the progress announced.
    QImage lastImage() const { return m_lastImage; }
    std::optional<double> lastProgress() const { return m_lastProgress; }

private:
    QIcon m_applicationIcon;
    LauncherEntry m_entry;
    std::function<void(const QIcon&)> m_setIcon;
    DockProgressView* m_contentView = nullptr;
    QImage m_lastImage;
    std::optional<double> m_lastProgress;
};

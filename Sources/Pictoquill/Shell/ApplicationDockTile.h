#pragma once

#include "Dock/LauncherEntry.h"
#include "DockTileDisplaying.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

// The application's tile on Linux: its windows' icon and its launcher entry. With a content
// view the drawn image replaces the windows' icon and the entry shows a progress that advances
// steadily for the whole busy period and never goes back; without one the application icon and
// a hidden progress come back on the next turn of the event loop, unless a content view returns
// first: the model is idle for a moment between loading an image and describing it, and docks
// would blink the progress bar off and on. Main thread only.
class ApplicationDockTile : public DockTileDisplaying
{
public:
    static constexpr int tileSize = 128;
    // The busy time at which the entry's progress reaches one half; it nears but never reaches 1.
    static constexpr std::chrono::milliseconds halfway {15'000};

    // `setIcon` receives every icon the tile shows; none: the application's window icon.
    // `clock` gives the milliseconds of a steady clock; none: the system's.
    ApplicationDockTile(QIcon applicationIcon, LauncherEntry entry, std::function<void(const QIcon&)> setIcon = {},
        std::function<qint64()> clock = {});

    QSize size() const override { return {tileSize, tileSize}; }
    DockProgressView* contentView() const override { return m_contentView; }
    void setContentView(DockProgressView* view) override { m_contentView = view; }
    void display() override;

    // What was last shown: the drawn image while busy, and the progress announced.
    QImage lastImage() const { return m_lastImage; }
    std::optional<double> lastProgress() const { return m_lastProgress; }

    // The entry's progress after `busy` of a busy period.
    static double progressAfter(std::chrono::milliseconds busy);

private:
    void showIdle();

    QIcon m_applicationIcon;
    LauncherEntry m_entry;
    std::function<void(const QIcon&)> m_setIcon;
    std::function<qint64()> m_clock;
    DockProgressView* m_contentView = nullptr;
    QImage m_lastImage;
    std::optional<double> m_lastProgress;
    std::optional<qint64> m_busySince;
    QTimer m_idle;
};

#pragma once

#include "DockProgressView.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>

class AppModel;
class DockTileDisplaying;

// Follows `AppModel::busy` and shows the progress view on the application's tile while the
// model is busy, restoring the tile's own content when it is done. Main thread only.
class DockProgressController : public QObject
{
    Q_OBJECT

public:
    static constexpr int tickMilliseconds = 100;
    static constexpr qreal phaseStep = 0.055;

    // `tick` is the animation's interval; tests give a long one and call `advance()` themselves.
    DockProgressController(AppModel& model, DockTileDisplaying& tile, QIcon icon,
        std::chrono::milliseconds tick = std::chrono::milliseconds(tickMilliseconds), QObject* parent = nullptr);
    ~DockProgressController() override;

    DockProgressView& progressView() { return m_progressView; }
    // True exactly while the progress view is shown.
    bool isAnimating() const { return m_timer != nullptr; }
    // One tick of the animation timer.
    void advance();

private:
    void setBusy(bool busy);

    DockTileDisplaying& m_tile;
    DockProgressView m_progressView;
    DockProgressView* m_originalView = nullptr;
    QMetaObject::Connection m_subscription;
    std::unique_ptr<QTimer> m_timer;
    std::chrono::milliseconds m_tick;
    bool m_lastBusy = false;
};

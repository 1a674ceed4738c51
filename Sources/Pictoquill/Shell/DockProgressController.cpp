/*
 * While the model is busy, swaps the tile's content view for its own progress view and runs a
 * timer. Each tick of the timer moves the view's phase and redraws the tile. When the model stops
 * being busy, the timer is dropped and the view that was replaced is put back. The timer's
 * presence is the only busy state: `setBusy()` and `advance()` both test it.
 */
#include "DockProgressController.h"

#include "AppModel.h"
#include "DockTileDisplaying.h"

#include <cmath>

DockProgressController::DockProgressController(
    AppModel& model, DockTileDisplaying& tile, QIcon icon, std::chrono::milliseconds tick, QObject* parent)
    : QObject(parent)
    , m_tile(tile)
    , m_progressView(QSizeF(tile.size()))
    , m_tick(tick)
{
    m_progressView.icon = std::move(icon);
    // Equal values in a row are dropped; the current value (false at start-up) changes nothing.
    m_lastBusy = model.busy();
    setBusy(m_lastBusy);
    m_subscription = connect(&model, &AppModel::busyChanged, this, [this, &model] {
        if (model.busy() == m_lastBusy)
            return;
        m_lastBusy = model.busy();
        setBusy(m_lastBusy);
    });
}

DockProgressController::~DockProgressController()
{
    disconnect(m_subscription);
}

void DockProgressController::setBusy(bool busy)
{
    if (busy) {
        // A second busy call while animating returns early, so the saved original view is not
        // overwritten with the progress view itself.
        if (m_timer)
            return;
        m_originalView = m_tile.contentView();
        m_progressView.phase = 0;
        m_tile.setContentView(&m_progressView);
        m_tile.display();
        // A new timer for each busy period; resetting it below destroys it together with its
        // connection, so it sends no more ticks.
        m_timer = std::make_unique<QTimer>();
        m_timer->setInterval(m_tick);
        connect(m_timer.get(), &QTimer::timeout, this, &DockProgressController::advance);
        m_timer->start();
        return;
    }
    if (!m_timer)
        return;
    m_timer.reset();
    m_tile.setContentView(m_originalView);
    m_originalView = nullptr;
    m_tile.display();
}

void DockProgressController::advance()
{
    // A tick that arrives after the bar was removed does nothing.
    if (!m_timer)
        return;
    // The phase wraps past 1: 0.99 + 0.055 gives 0.045. That is about 18 ticks per sweep, or 1.8 s
    // at 100 ms.
    m_progressView.phase = std::fmod(m_progressView.phase + phaseStep, 1.0);
    m_tile.display();
}

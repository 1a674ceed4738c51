#pragma once

#include <QTimer>
#include <QWidget>

// An indeterminate circular progress indicator: spokes that fade around a circle. It turns
// only while shown, and not at all under Reduce Motion, where it holds one still frame.
class Spinner : public QWidget
{
    Q_OBJECT

public:
    explicit Spinner(int size, QWidget* parent = nullptr);

    QSize sizeHint() const override;

    bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool on);
    // The timer runs: shown and not held still.
    bool turning() const { return m_timer.isActive(); }
    int step() const { return m_step; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();

    int m_size;
    int m_step = 0;
    bool m_reduceMotion = false;
    QTimer m_timer;
};

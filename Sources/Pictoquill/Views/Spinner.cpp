/*
 * Draws a busy indicator as eight spokes around the widget's centre, each fading by its age. A 100
 * ms timer moves the newest spoke on by one and repaints, but only while the widget is shown and
 * Reduce Motion is off. The show, hide and Reduce Motion handlers decide between them whether the
 * timer runs.
 */
#include "Spinner.h"

#include <QPainter>

using namespace std::chrono_literals;

namespace {
constexpr int spokes = 8;
}

Spinner::Spinner(int size, QWidget* parent)
    : QWidget(parent)
    , m_size(size)
{
    setFixedSize(size, size);
    m_timer.setInterval(100ms);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % spokes;
        update();
    });
}

QSize Spinner::sizeHint() const
{
    return {m_size, m_size};
}

void Spinner::setReduceMotion(bool on)
{
    // Repeating the current setting does nothing, so the timer is not restarted and no repaint is
    // asked for.
    if (on == m_reduceMotion)
        return;
    m_reduceMotion = on;
    updateTimer();
    update();
}

void Spinner::updateTimer()
{
    // Visibility is checked here as well, so turning Reduce Motion off on a hidden spinner does
    // not start the timer.
    if (isVisible() && !m_reduceMotion)
        m_timer.start();
    else
        m_timer.stop();
}

void Spinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_reduceMotion)
        m_timer.start();
}

void Spinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal radius = m_size / 2.0;
    QColor colour = palette().color(QPalette::WindowText);
    const qreal baseAlpha = colour.alphaF();
    QPen pen;
    pen.setWidthF(qMax(1.5, m_size / 8.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < spokes; ++i) {
        // The newest spoke is the darkest; the others fade behind it.
        const int age = (m_step - i + spokes) % spokes;
        colour.setAlphaF(float(baseAlpha * (1.0 - age * 0.8 / spokes)));
        pen.setColor(colour);
        painter.setPen(pen);
        painter.save();
        painter.rotate(i * 360.0 / spokes);
        // Each spoke runs from 0.45 of the radius to the rim, pulled in by half the pen width so
        // the round cap stays inside the widget.
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius + pen.widthF() / 2));
        painter.restore();
    }
}

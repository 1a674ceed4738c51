/*
 * Paints a rounded rectangle behind the widget's children. The fill and the optional stroke
 * colours are fetched from their functions on each paint. setStroke stores a stroke and schedules
 * a repaint.
 */
#include "RoundedPanel.h"

#include "ViewStyle.h"

#include <QPainter>

RoundedPanel::RoundedPanel(qreal radius, Colour fill, QWidget* parent)
    : QWidget(parent)
    , m_radius(radius)
    , m_fill(std::move(fill))
{ }

void RoundedPanel::setStroke(Colour stroke, qreal width)
{
    m_stroke = std::move(stroke);
    m_strokeWidth = width;
    update();
}

void RoundedPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    if (m_fill)
        painter.fillPath(ViewStyle::roundedRect(bounds, m_radius), m_fill(palette()));
    if (m_stroke) {
        // Inside the edge: the line's outer side lies on the panel's bounds.
        const qreal inset = m_strokeWidth / 2;
        painter.setPen(QPen(m_stroke(palette()), m_strokeWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(
            ViewStyle::roundedRect(bounds.adjusted(inset, inset, -inset, -inset), qMax(0.0, m_radius - inset)));
    }
}

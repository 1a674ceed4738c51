/*
 * A single-line label that elides its text in the middle to fit its current width while keeping
 * the full text as accessible name and tooltip.
 */
#include "ElidedLabel.h"

#include "ViewStyle.h"

#include <QPainter>

ElidedLabel::ElidedLabel(QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text)
{
    // Unchanged text skips the relayout and repaint.
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    setToolTip(ViewStyle::plainToolTip(text));
    updateGeometry();
    update();
}

QString ElidedLabel::shownText() const
{
    // Middle elision keeps both the start and the end visible, such as a file name's extension.
    return fontMetrics().elidedText(m_text, Qt::ElideMiddle, width());
}

QSize ElidedLabel::sizeHint() const
{
    // The preferred width is the whole text, while the minimum lets a layout shrink it to about
    // three ellipses.
    return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

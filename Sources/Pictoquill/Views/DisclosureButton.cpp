#include "DisclosureButton.h"

#include "ViewStyle.h"

#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace {
constexpr int gap = 6;
}

DisclosureButton::DisclosureButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

int DisclosureButton::chevronSize() const
{
    return qMax(8, fontMetrics().height() * 6 / 10);
}

QSize DisclosureButton::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    return {chevronSize() + gap + metrics.horizontalAdvance(text()) + 4, metrics.height() + 4};
}

QSize DisclosureButton::minimumSizeHint() const
{
    return sizeHint();
}

void DisclosureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    const int size = chevronSize();
    const QRectF chevron(0, (height() - size) / 2.0, size, size);
    const QPixmap arrow = ViewStyle::symbol(QStringLiteral("chevron-right"), colour, size, devicePixelRatioF());
    painter.save();
    painter.translate(chevron.center());
    painter.rotate(isChecked() ? 90 : 0);
    painter.drawPixmap(QPointF(-size / 2.0, -size / 2.0), arrow);
    painter.restore();

    painter.setPen(colour);
    const QRect textRect(size + gap, 0, width() - size - gap, height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = textRect.adjusted(-2, 0, 2, 0);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

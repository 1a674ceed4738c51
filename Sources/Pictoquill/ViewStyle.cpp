/*
 * Gives views one shared set of colours, fonts, tinted icons and button styling. Every colour
 * except the fixed accent is derived from a palette on each call, so a view that caches colours
 * must ask again when its palette changes. Fonts scale the desktop's default font. Symbols are SVG
 * resources rendered at the device's pixel ratio and then recoloured.
 */
#include "ViewStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QWidget>

namespace ViewStyle {

QColor accent()
{
    return QColor::fromRgbF(0.23f, 0.37f, 0.93f, 1.0f);
}

bool isDark(const QPalette& palette)
{
    // A window colour below half lightness counts as dark. The secondary, tertiary and orange
    // shades pick their values from this test.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor withAlpha(QColor color, qreal opacity)
{
    // Multiplies rather than replaces the alpha: a colour at alpha 0.5 with opacity 0.5 ends at
    // 0.25.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor primary(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::WindowText);
}

QColor secondary(const QPalette& palette)
{
    return withAlpha(primary(palette), isDark(palette) ? 0.62 : 0.58);
}

QColor tertiary(const QPalette& palette)
{
    return withAlpha(primary(palette), isDark(palette) ? 0.38 : 0.4);
}

QColor primaryAt(const QPalette& palette, qreal opacity)
{
    return withAlpha(primary(palette), opacity);
}

QColor orange(const QPalette& palette)
{
    return isDark(palette) ? QColor(255, 159, 10) : QColor(255, 149, 0);
}

QColor controlBackground(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::Base);
}

QColor textBackground(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::Base);
}

QFont font(qreal points, QFont::Weight weight)
{
    QFont result = QApplication::font();
    // A font set in pixels reports a point size of -1, so 10 points is used as the base in that
    // case.
    const qreal base = result.pointSizeF() > 0 ? result.pointSizeF() : 10.0;
    // The design's body text is 13 points; the desktop's default font plays that part here.
    result.setPointSizeF(points * base / 13.0);
    result.setWeight(weight);
    return result;
}

QFont monospaceFont(qreal points)
{
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Only the size is taken from font(), so monospace text scales by the same rule as body text.
    result.setPointSizeF(font(points).pointSizeF());
    return result;
}

QPixmap symbol(const QString& name, const QColor& color, int size, qreal devicePixelRatio)
{
    // qMax keeps the image at least 1 pixel wide. A 20-pixel symbol at ratio 2 renders at 40 × 40.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // Tint: keep the symbol's coverage, take the colour (and its opacity) from `color`.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    // The ratio is set after painting, so the pixmap reports its logical size to layouts: 20
    // rather than 40.
    image.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(image);
}

QIcon symbolIcon(
    const QString& name, const QColor& color, const QColor& disabledColor, int size, qreal devicePixelRatio)
{
    QIcon icon;
    icon.addPixmap(symbol(name, color, size, devicePixelRatio), QIcon::Normal);
    // Normal and Active share one colour; only the disabled state gets its own tint.
    icon.addPixmap(symbol(name, color, size, devicePixelRatio), QIcon::Active);
    icon.addPixmap(symbol(name, disabledColor, size, devicePixelRatio), QIcon::Disabled);
    return icon;
}

void setForeground(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    const QColor disabled = withAlpha(color, 0.5);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
        // Disabled text uses half of the given colour's opacity.
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    widget->setPalette(palette);
}

QPainterPath roundedRect(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    // The radius is capped at half the shorter side. A 20 × 10 rect with radius 8 gets radius 5,
    // so opposite corners never overlap.
    const qreal limited = qMin(radius, qMin(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, limited, limited);
    return path;
}

void pad(QPushButton* button)
{
    const QSize hint = button->sizeHint();
    // Adds 14 pixels of width and 4 of height to the size hint as it is at call time. Later text
    // changes keep the old minimum.
    button->setMinimumSize(hint.width() + 14, hint.height() + 4);
}

void makeProminent(QPushButton* button)
{
    const QPalette colours = button->palette();
    const QColor fill = accent();
    const QString sheet
        = QStringLiteral("QPushButton { background-color: %1; color: #ffffff; border: none; border-radius: 7px;"
                         " padding: 6px 14px; }"
                         "QPushButton:hover { background-color: %2; }"
                         "QPushButton:pressed { background-color: %3; }"
                         "QPushButton:disabled { background-color: %4; color: %5; }")
              .arg(fill.name(), fill.lighter(108).name(), fill.darker(112).name(),
                  primaryAt(colours, 0.08).name(QColor::HexArgb), tertiary(colours).name(QColor::HexArgb));
    // Skipping an unchanged sheet avoids restyling the button when this is called repeatedly.
    if (button->styleSheet() != sheet)
        button->setStyleSheet(sheet);
}

} // namespace ViewStyle

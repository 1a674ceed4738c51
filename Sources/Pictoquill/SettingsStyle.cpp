/*
 * Builds the settings window's colours, fonts, labels, icons and button styles from the
 * application's palette and font. The secondary and tertiary text shades are the palette's
 * window-text colour at reduced alpha, so they follow light and dark palettes. Most labels go
 * through wrappingLabel, while icons are SVG resources rasterised at several sizes and optionally
 * tinted.
 */
#include "SettingsStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QSvgRenderer>

namespace SettingsStyle {

QColor accent()
{
    return QColor::fromRgbF(0.23f, 0.37f, 0.93f);
}

namespace {

QColor textWithAlpha(qreal alpha)
{
    // The palette is read at each call, so a colour fetched before a palette change keeps the old
    // shade.
    QColor colour = QApplication::palette().color(QPalette::WindowText);
    colour.setAlphaF(float(alpha));
    return colour;
}

} // namespace

QColor secondaryText()
{
    // The window text at 55% opacity.
    return textWithAlpha(0.55);
}

QColor tertiaryText()
{
    // The window text at 30% opacity.
    return textWithAlpha(0.30);
}

QColor errorText()
{
    return QColor::fromRgbF(0.86f, 0.16f, 0.14f);
}

QColor successText()
{
    return QColor::fromRgbF(0.16f, 0.62f, 0.26f);
}

QFont font(qreal points, QFont::Weight weight)
{
    // Starting from the application font keeps the system family; only the size and weight are
    // replaced.
    QFont font = QApplication::font();
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

QFont monospacedFont(qreal points)
{
    // The platform's fixed-pitch font, with only its size overridden.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(points);
    return font;
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    // All three roles are set so that labels, text fields and buttons all take the colour.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QLabel* wrappingLabel(const QString& text, qreal points, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Plain text keeps markup characters in the string from being rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font(points));
    // With word wrap on, a fixed vertical policy makes the height follow the wrapped text instead
    // of stretching.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A default-constructed (invalid) QColor keeps the palette's own text colour.
    if (colour.isValid())
        setTextColour(label, colour);
    return label;
}

QLabel* sectionTitle(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font(12, QFont::Medium));
    return label;
}

QLabel* note(const QString& text, QWidget* parent)
{
    return wrappingLabel(text, 11, secondaryText(), parent);
}

QLabel* errorLabel(QWidget* parent)
{
    // The label starts empty; its text is set when an error is shown.
    return wrappingLabel(QString(), 12, errorText(), parent);
}

QIcon icon(const QString& name, const QColor& colour)
{
    const QString path = QStringLiteral(":/icons/%1.svg").arg(name);
    QSvgRenderer renderer(path);
    // When the SVG can't be parsed, the icon is loaded from the path as it is, untinted.
    if (!renderer.isValid())
        return QIcon(path);
    QIcon result;
    // Five pixmaps from 16 to 64 px, so QIcon can pick the nearest size for any request.
    for (const int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        // A transparent start means SourceIn later tints only the pixels the drawing covered.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        if (colour.isValid()) {
            // The drawing's shape filled with one colour, so one SVG serves every tint.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(pixmap.rect(), colour);
        }
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

QLabel* iconLabel(const QString& name, int size, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // The pixmap is requested at the device pixel ratio, so a 24 px label on a 2× screen gets a 48
    // px pixmap, while the fixed size stays in logical pixels.
    const qreal ratio = label->devicePixelRatioF();
    QPixmap pixmap = icon(name, colour).pixmap(QSize(size, size), ratio);
    label->setPixmap(pixmap);
    label->setFixedSize(size, size);
    return label;
}

QPushButton* linkButton(const QString& text, qreal points, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(font(points));
    button->setCursor(Qt::PointingHandCursor);
    // HexArgb keeps the tertiary colour's alpha in the style sheet; plain name() would drop it.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; color: %1; text-align: left; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(accent().name(), tertiaryText().name(QColor::HexArgb)));
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

void makeProminent(QPushButton* button)
{
    const QColor base = accent();
    // The pressed state uses the accent darkened by a factor of 1.25, and disabled text is white
    // at alpha 200 on the tertiary background.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                         " border-radius: 6px; padding: 5px 16px; }"
                                         "QPushButton:pressed { background-color: %2; }"
                                         "QPushButton:disabled { background-color: %3; color: %4; }")
                              .arg(base.name(), base.darker(125).name(), tertiaryText().name(QColor::HexArgb),
                                  QColor(255, 255, 255, 200).name(QColor::HexArgb)));
}

void makeSmall(QPushButton* button)
{
    // Only the size changes, to 11 pt at normal weight.
    button->setFont(font(11));
}

} // namespace SettingsStyle

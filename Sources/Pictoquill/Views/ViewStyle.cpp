/*
 * Shared look for the settings views: colours derived from a palette, fonts scaled from the
 * desktop's default, tinted SVG symbols, and factories for labels and buttons. Most colour helpers
 * start from the palette's active window text and lower its opacity, with variants picked by
 * whether the window background is dark. The factories take their colours from the parent's
 * palette, or from the application's when there is no parent. Two event filters change how combo
 * boxes and other controls treat the wheel and the list keys.
 */
#include "ViewStyle.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTextDocument>
#include <QWidget>

namespace ViewStyle {

QColor accent()
{
    return QColor::fromRgbF(0.23f, 0.37f, 0.93f, 1.0f);
}

bool isDark(const QPalette& palette)
{
    // The palette counts as dark when its window colour's lightness is below one half.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor withAlpha(QColor color, qreal opacity)
{
    // Multiplies the colour's existing alpha instead of replacing it, so a colour at 0.5 with
    // opacity 0.62 ends at 0.31.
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

QColor red(const QPalette& palette)
{
    return isDark(palette) ? QColor(255, 105, 97) : QColor::fromRgbF(0.86f, 0.16f, 0.14f);
}

QColor green(const QPalette& palette)
{
    return isDark(palette) ? QColor(48, 209, 88) : QColor::fromRgbF(0.16f, 0.62f, 0.26f);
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
    // A font sized in pixels reports a point size of −1, so 10 stands in as the base. With a base
    // of 10, a request for 11 points gives 11 × 10 / 13 ≈ 8.46.
    const qreal base = result.pointSizeF() > 0 ? result.pointSizeF() : 10.0;
    // The design's body text is 13 points; the desktop's default font plays that part here.
    result.setPointSizeF(points * base / 13.0);
    result.setWeight(weight);
    return result;
}

QFont monospaceFont(qreal points)
{
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The monospace font takes the same scaled size as the body font, not the size of the system's
    // fixed font.
    result.setPointSizeF(font(points).pointSizeF());
    return result;
}

QPixmap symbol(const QString& name, const QColor& color, int size, qreal devicePixelRatio)
{
    // The image is drawn at device pixels, at least one: a size of 16 at a ratio of 1.5 gives 24 ×
    // 24.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // Starts fully transparent so that the SourceIn fill below tints only where the SVG drew.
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
    // Marks the image with the ratio so the pixmap reports its size in logical units, not device
    // pixels.
    image.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(image);
}

QIcon symbolIcon(
    const QString& name, const QColor& color, const QColor& disabledColor, int size, qreal devicePixelRatio)
{
    QIcon icon;
    // Normal and Active share the colour; only the Disabled mode uses `disabledColor`.
    icon.addPixmap(symbol(name, color, size, devicePixelRatio), QIcon::Normal);
    icon.addPixmap(symbol(name, color, size, devicePixelRatio), QIcon::Active);
    icon.addPixmap(symbol(name, disabledColor, size, devicePixelRatio), QIcon::Disabled);
    return icon;
}

QString plainToolTip(const QString& text)
{
    // Text that Qt would treat as rich text is escaped and wrapped, so it shows literally and
    // keeps its own line breaks.
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

void setForeground(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    // Disabled text gets half the given colour's opacity.
    const QColor disabled = withAlpha(color, 0.5);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    widget->setPalette(palette);
}

namespace {

QPalette paletteOf(const QWidget* widget)
{
    return widget ? widget->palette() : QApplication::palette();
}

} // namespace

QLabel* wrappingLabel(const QString& text, qreal points, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font(points));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // As tall as its text at the width it gets. The policy keeps the height-for-width flag that
    // word wrap set, and lets the label's minimum be one line rather than its text at another
    // width, which a scrolling column would otherwise reserve below its end.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    // An invalid colour falls back to the primary text colour of the parent's palette.
    setForeground(label, color.isValid() ? color : primary(paletteOf(parent)));
    return label;
}

QLabel* note(const QString& text, QWidget* parent)
{
    return wrappingLabel(text, 11, secondary(paletteOf(parent)), parent);
}

QLabel* errorLabel(QWidget* parent)
{
    return wrappingLabel(QString(), 12, red(paletteOf(parent)), parent);
}

QLabel* sectionTitle(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font(12, QFont::Medium));
    return label;
}

QLabel* symbolLabel(const QString& name, const QColor& color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // Without a parent, the symbol is drawn at the application's ratio.
    const qreal ratio = parent ? parent->devicePixelRatioF() : qApp->devicePixelRatio();
    label->setPixmap(symbol(name, color, size, ratio));
    label->setFixedSize(size, size);
    return label;
}

QPainterPath roundedRect(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    // The radius is capped at half the shorter side: a 40 × 10 rectangle with radius 8 is drawn
    // with radius 5.
    const qreal limited = qMin(radius, qMin(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, limited, limited);
    return path;
}

void pad(QPushButton* button)
{
    const QSize hint = button->sizeHint();
    // The minimum is taken from the size hint at the time of the call, widened by 14 and
    // heightened by 4.
    button->setMinimumSize(hint.width() + 14, hint.height() + 4);
}

void makeProminent(QPushButton* button)
{
    // The surroundings' colours: the button's own palette is the one this style sheet has
    // already turned white, which would give a disabled title white on a light fill.
    const QPalette colours = paletteOf(button->parentWidget());
    const QColor fill = accent();
    const QString sheet
        = QStringLiteral("QPushButton { background-color: %1; color: #ffffff; border: none; border-radius: 7px;"
                         " padding: 6px 14px; }"
                         "QPushButton:hover { background-color: %2; }"
                         "QPushButton:pressed { background-color: %3; }"
                         "QPushButton:disabled { background-color: %4; color: %5; }")
              .arg(fill.name(), fill.lighter(108).name(), fill.darker(112).name(),
                  primaryAt(colours, 0.08).name(QColor::HexArgb), tertiary(colours).name(QColor::HexArgb));
    // Setting a style sheet repolishes the button, so an identical sheet is not set again.
    if (button->styleSheet() != sheet)
        button->setStyleSheet(sheet);
}

namespace {

// Passes a wheel event on to the parents, the scrolling column among them, while the control
// it watches has no focus.
class FocusedWheel : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Returning true keeps the unfocused control from acting on the wheel. Clearing the accept
        // flag lets the application pass the event on to the parent widgets.
        if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus())
            return false;
        event->ignore();
        return true;
    }
};

// Claims Escape, Return and Enter for the list it watches while the list is open, so that no
// shortcut takes them; the list's own handling goes on as before.
class ListKeys : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Accepting a ShortcutOverride makes Qt deliver the key to the list as an ordinary key
        // press instead of a shortcut. This is done only while the list is visible, that is, open.
        if (event->type() == QEvent::ShortcutOverride && static_cast<QWidget*>(watched)->isVisible()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::Cancel) || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
                event->accept();
        }
        // Always false, so the list still receives and handles the key itself.
        return false;
    }
};

} // namespace

void keepListKeysInList(QComboBox* picker)
{
    // The filter is parented to the picker and goes away with it.
    picker->view()->installEventFilter(new ListKeys(picker));
}

void takeWheelOnlyWhenFocused(QWidget* control)
{
    // Wheel focus would let the first wheel turn over the control focus it and then scroll it.
    // Strong focus still takes focus by click and Tab. Other policies are left as they are.
    if (control->focusPolicy() == Qt::WheelFocus)
        control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(new FocusedWheel(control));
}

QPushButton* linkButton(const QString& text, qreal points, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(font(points));
    button->setCursor(Qt::PointingHandCursor);
    const QPalette colours = paletteOf(parent);
    // Accent-coloured text with no border or padding, turning tertiary when disabled.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; color: %1; text-align: left; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(accent().name(), tertiary(colours).name(QColor::HexArgb)));
    // The Maximum horizontal policy keeps the button no wider than its text, so its left-aligned
    // title sits where a label would.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

void makeSmall(QPushButton* button)
{
    // The 11 points are scaled like any other `font` request.
    button->setFont(font(11));
}

} // namespace ViewStyle

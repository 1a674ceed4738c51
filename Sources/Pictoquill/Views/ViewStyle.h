#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

// The visual vocabulary of both windows: one accent colour, three label emphases derived from
// the palette, fonts sized relative to the desktop's own, and our symbols tinted like text.
namespace ViewStyle {

// sRGB red 0.23, green 0.37, blue 0.93: prominent buttons and highlights.
QColor accent();

bool isDark(const QPalette& palette);
QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
// The faint line around text areas and cards, as the primary colour at `opacity`.
QColor primaryAt(const QPalette& palette, qreal opacity);
QColor orange(const QPalette& palette);
// The settings window's error text and its "Saved" and "Ready" marks.
QColor red(const QPalette& palette);
QColor green(const QPalette& palette);
// The fill of cards and of text areas.
QColor controlBackground(const QPalette& palette);
QColor textBackground(const QPalette& palette);
QColor withAlpha(QColor color, qreal opacity);

// A font given in the design's points (where 13 is body text), scaled to the desktop's font size.
QFont font(qreal points, QFont::Weight weight = QFont::Normal);
QFont monospaceFont(qreal points);

// One of our symbols from ":/icons/<name>.svg" in `color`, `size` logical pixels square.
QPixmap symbol(const QString& name, const QColor& color, int size, qreal devicePixelRatio);
// The same symbol for a button: normal and disabled renderings.
QIcon symbolIcon(
    const QString& name, const QColor& color, const QColor& disabledColor, int size, qreal devicePixelRatio);

// A tooltip that shows `text` as it is: a tooltip takes anything that looks like markup, a file
// name such as "<b>x</b>.png" too, for rich text.
QString plainToolTip(const QString& text);

// Sets the text colour of a label or button (disabled: fainter).
void setForeground(QWidget* widget, const QColor& color);

// Plain-text labels that wrap onto as many lines as they need and are never cut: one of the
// given size and colour (the palette's text colour when none is given), a note (11 points,
// secondary) and an error text (12 points, red). The colours come from the parent's palette.
QLabel* wrappingLabel(const QString& text, qreal points, const QColor& color, QWidget* parent);
QLabel* note(const QString& text, QWidget* parent);
QLabel* errorLabel(QWidget* parent);
// A section title: 12 points, medium weight, on one line.
QLabel* sectionTitle(const QString& text, QWidget* parent);
// A label that shows one of our symbols, `size` logical pixels square.
QLabel* symbolLabel(const QString& name, const QColor& color, int size, QWidget* parent);

QPainterPath roundedRect(const QRectF& rect, qreal radius);

// Room around a push button's title, which the desktop style leaves tight at small sizes; call
// again after the title changes.
void pad(QPushButton* button);
// The bordered prominent style: filled with the accent while enabled, faint while not.
void makeProminent(QPushButton* button);
// A picker (combo box, spin box, slider) in a scrolling column takes the mouse wheel only while
// it has the focus the user gave it; otherwise the wheel scrolls the column. The wheel itself no
// longer gives it focus.
void takeWheelOnlyWhenFocused(QWidget* control);
// An open drop-down list keeps Escape and Return: the window's shortcuts see a key before the
// list does, and would close the window or save it while the list closes or picks a row.
void keepListKeysInList(QComboBox* picker);
// A borderless button whose title is drawn in the accent, like a link, at `points`.
QPushButton* linkButton(const QString& text, qreal points, QWidget* parent);
// The small control size: an 11-point title.
void makeSmall(QPushButton* button);

} // namespace ViewStyle

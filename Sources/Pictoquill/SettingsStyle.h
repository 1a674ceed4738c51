#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

// The settings window's look, the same as the main window's: one accent colour, the system font at fixed point sizes,
// the primary, secondary and tertiary label colours, and small tinted icons from the resources.
namespace SettingsStyle {

// sRGB 0.23, 0.37, 0.93: the tint of every control.
QColor accent();
// The platform's secondary and tertiary label colours, taken from the palette's text colour.
QColor secondaryText();
QColor tertiaryText();
QColor errorText();
QColor successText();

// The application font at `points`, in the given weight.
QFont font(qreal points, QFont::Weight weight = QFont::Normal);
QFont monospacedFont(qreal points);

// A label for section titles (12 pt medium), notes (11 pt secondary) and errors (12 pt red).
QLabel* sectionTitle(const QString& text, QWidget* parent = nullptr);
QLabel* note(const QString& text, QWidget* parent = nullptr);
QLabel* errorLabel(QWidget* parent = nullptr);
// A label of the given size and colour that wraps onto as many lines as it needs.
QLabel* wrappingLabel(const QString& text, qreal points, const QColor& colour, QWidget* parent = nullptr);
void setTextColour(QWidget* widget, const QColor& colour);

// The SVG ":/icons/<name>.svg" drawn in `colour` (its own colours when none is given).
QIcon icon(const QString& name, const QColor& colour = QColor());
// A label that shows the icon at `size` pixels.
QLabel* iconLabel(const QString& name, int size, const QColor& colour = QColor(), QWidget* parent = nullptr);

// Buttons: a borderless accent-coloured text button, and the filled accent button.
QPushButton* linkButton(const QString& text, qreal points, QWidget* parent = nullptr);
void makeProminent(QPushButton* button);
void makeSmall(QPushButton* button);

} // namespace SettingsStyle

/*
 * Draws a card that contrasts cloud and on-device generation with fixed texts. The constructor
 * stacks a title, two heading-and-body blocks from the local block helper, and a smaller footnote
 * in the palette's secondary colour. paintEvent paints the rounded, faintly tinted background and
 * its outline behind them. The box keeps no state; apart from reading the palette while painting,
 * it reads nothing after construction.
 */
#include "SettingsTradeoffBox.h"

#include "ViewStyle.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

// One demi-bold 11-point heading over a note body, 4 pixels apart. The widget is parented to
// parent, so its owner deletes it.
QWidget* block(const QString& title, const QString& body, QWidget* parent)
{
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    QLabel* heading = ViewStyle::wrappingLabel(title, 11, QColor(), widget);
    heading->setFont(ViewStyle::font(11, QFont::DemiBold));
    layout->addWidget(heading);
    layout->addWidget(ViewStyle::note(body, widget));
    return widget;
}

} // namespace

SettingsTradeoffBox::SettingsTradeoffBox(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    // The 14-pixel margins keep the text clear of the 12-pixel corner radius drawn in paintEvent.
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    QLabel* title = ViewStyle::wrappingLabel(tr("Your wallet or your RAM. Pick your fighter."), 13, QColor(), this);
    title->setFont(ViewStyle::font(13, QFont::DemiBold));
    layout->addWidget(title);
    layout->addWidget(block(tr("Cloud AI: let someone else’s computer sweat."),
        tr("API models are generally quicker and skip local Qwen’s 16 GB RAM requirement and 5.8 GB download. "
           "Your computer delegates the heavy lifting; the provider may send you a usage bill. Very efficient. "
           "Slightly less free."),
        this));
    layout->addWidget(block(tr("Local AI: make your computer earn its desk space."),
        tr("Qwen trades API usage charges for a beefier computer and a little patience. Download once, generate "
           "offline, and keep your images on your computer. Your wallet gets a break. Your hardware gets a hobby."),
        this));
    layout->addWidget(ViewStyle::wrappingLabel(
        tr("Cloud mode needs an internet connection and sends the prepared image and context to your chosen "
           "provider. Actual speed and cost depend on the model, connection, and computer. The app is free "
           "either way."),
        10, ViewStyle::secondary(palette()), this));
    // Vertically its height for the column's width; a policy that cannot shrink would make its
    // taller unwrapped height the column's minimum, reserved below the column's end.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SettingsTradeoffBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is drawn inside the edge: inset by half its width.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    // Corner radius of 12 on both axes, the same value the margins allow for.
    path.addRoundedRect(shape, 12, 12);
    QColor fill = ViewStyle::accent();
    // The accent at 6% opacity gives only a faint tint, so the text on top keeps its contrast.
    fill.setAlphaF(0.06f);
    painter.fillPath(path, fill);
    // The outline is the palette's text colour at 8% opacity, so it follows light and dark
    // palettes.
    QColor outline = palette().color(QPalette::WindowText);
    outline.setAlphaF(0.08f);
    painter.setPen(QPen(outline, 1));
    // Filling before stroking keeps the 1-pixel outline on top of the tint.
    painter.drawPath(path);
}

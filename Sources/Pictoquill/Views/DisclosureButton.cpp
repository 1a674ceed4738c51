/*
 * Implements the chevron-and-title toggle and its accessibility interface. The constructor makes
 * the button checkable and installs, once per process, a factory that maps DisclosureButton
 * objects to AccessibleDisclosure, which reports an expandable button whose expanded and collapsed
 * flags follow isChecked. Each toggle posts a state-change event so assistive technology rereads
 * those flags. Painting draws the chevron rotated by the checked state, then the text, then a
 * focus frame around the text.
 */
#include "DisclosureButton.h"

#include "ViewStyle.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace {

// Pixels between chevron and title; both sizeHint and paintEvent use it, so the text lands where
// the hint measured it.
constexpr int gap = 6;

// Announced as a button that expands and collapses, not as the check box its checkable state
// would make of it: assistive technology says "collapsed" or "expanded" and offers to press it.
class AccessibleDisclosure : public QAccessibleWidget
{
public:
    explicit AccessibleDisclosure(DisclosureButton* button)
        : QAccessibleWidget(button, QAccessible::Button)
    { }

    // The name falls back to the button's text when no accessible name is set.
    QString text(QAccessible::Text which) const override
    {
        if (which == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? button()->text() : name;
        }
        return QAccessibleWidget::text(which);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = button()->isChecked();
        state.collapsed = !button()->isChecked();
        return state;
    }

    // The press action is offered, and listed first, only while the button is enabled.
    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (widget()->isEnabled())
            names.prepend(pressAction());
        return names;
    }

    // Pressing goes through click(), so it toggles and emits the same signals as a mouse click.
    void doAction(const QString& action) override
    {
        if (action == pressAction() && widget()->isEnabled())
            button()->click();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    DisclosureButton* button() const { return static_cast<DisclosureButton*>(widget()); }
};

// Returns null for every other class, so Qt goes on to its other factories for those objects.
QAccessibleInterface* accessibleDisclosure(const QString& className, QObject* object)
{
    if (className == QLatin1String(DisclosureButton::staticMetaObject.className()) && object && object->isWidgetType())
        return new AccessibleDisclosure(static_cast<DisclosureButton*>(object));
    return nullptr;
}

} // namespace

DisclosureButton::DisclosureButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // The static initialiser runs on the first construction only, so creating many buttons
    // installs the factory once.
    static const bool registered = [] {
        QAccessible::installFactory(&accessibleDisclosure);
        return true;
    }();
    Q_UNUSED(registered);
    connect(this, &QAbstractButton::toggled, this, [this] {
        // The event's state lists which flags changed; both are set because a toggle flips
        // expanded and collapsed together.
        QAccessible::State changed;
        changed.expanded = true;
        changed.collapsed = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    });
}

// The chevron is 60% of the line height, at least 8 pixels: a 20-pixel line gives 12.
int DisclosureButton::chevronSize() const
{
    return qMax(8, fontMetrics().height() * 6 / 10);
}

QSize DisclosureButton::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // Chevron, gap, text and 4 pixels of slack; a 12-pixel chevron with 80 pixels of text asks for
    // 12 + 6 + 80 + 4 = 102.
    return {chevronSize() + gap + metrics.horizontalAdvance(text()) + 4, metrics.height() + 4};
}

QSize DisclosureButton::minimumSizeHint() const
{
    // Matching the size hint means the Maximum size policy can never squeeze the title below its
    // full width.
    return sizeHint();
}

void DisclosureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The disabled colour group is used when disabled, for the chevron and the text alike.
    const QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    const int size = chevronSize();
    const QRectF chevron(0, (height() - size) / 2.0, size, size);
    const QPixmap arrow = ViewStyle::symbol(QStringLiteral("chevron-right"), colour, size, devicePixelRatioF());
    painter.save();
    // Rotating about the chevron's centre and drawing the pixmap offset by half its size turns the
    // right-pointing arrow down in place when checked.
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
        // The focus frame surrounds the text only, widened by 2 pixels on each side.
        option.rect = textRect.adjusted(-2, 0, 2, 0);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

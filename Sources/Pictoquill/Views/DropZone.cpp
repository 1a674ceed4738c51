/*
 * Implements the drop card, which stacks an empty-state column and a loaded-state column in one
 * layout and shows exactly one, depending on whether the model's image is null. A highlight value
 * from 0 to 1 drives painting: setTargeted either animates it or sets it directly, and each change
 * repaints both the card and the Highlight overlay, a child kept on top across the whole card.
 * refresh rebuilds texts, icons and colours from the model and palette, and runs on image and
 * filename changes, on target changes and on palette or style changes. The buttons only call the
 * model's chooseImage and clear.
 */
#include "DropZone.h"

#include "AppModel.h"
#include "ElidedLabel.h"
#include "ImagePreview.h"
#include "ViewStyle.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Shared by the card's fill, its border and the overlay's wash, so all three outlines line up.
constexpr qreal cornerRadius = 18;

// Linear interpolation of every channel, alpha included: t = 0 gives `from`, t = 1 gives `to`, t =
// 0.5 the midpoint.
QColor mix(const QColor& from, const QColor& to, qreal t)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
        float(from.greenF() + (to.greenF() - from.greenF()) * t), float(from.blueF() + (to.blueF() - from.blueF()) * t),
        float(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

} // namespace

// The top layer: a faint accent wash over the content during a drag. Clicks pass through it.
class DropZone::Highlight : public QWidget
{
public:
    explicit Highlight(DropZone* card)
        : QWidget(card)
        , m_card(card)
    {
        // Without this the overlay, sitting above everything, would swallow clicks meant for the
        // buttons below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Nothing is drawn at rest, so the overlay costs nothing outside a drag.
        if (m_card->highlight() <= 0)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // At full highlight this adds a 5% accent over the content, on top of the card's own 8%
        // accent fill painted underneath.
        painter.fillPath(ViewStyle::roundedRect(rect(), cornerRadius),
            ViewStyle::withAlpha(ViewStyle::accent(), 0.05 * m_card->highlight()));
    }

private:
    DropZone* m_card;
};

DropZone::DropZone(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("dropZone"));
    setFixedHeight(cardHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // SwiftUI's ease-in-out: a cubic Bézier through (0.42, 0) and (0.58, 1).
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    m_animation.setDuration(160);
    m_animation.setEasingCurve(easeInOut);
    // Every animation step goes through setHighlight, so the card and its overlay repaint
    // together.
    connect(&m_animation, &QVariantAnimation::valueChanged, this,
        [this](const QVariant& value) { setHighlight(value.toReal()); });

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);

    // Empty state.
    m_empty = new QWidget(this);
    auto* empty = new QVBoxLayout(m_empty);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->setSpacing(10);
    empty->addStretch();
    m_symbol = new QLabel(m_empty);
    m_symbol->setAlignment(Qt::AlignCenter);
    m_symbol->setContentsMargins(0, 0, 0, 3);
    m_title = new QLabel(m_empty);
    m_title->setObjectName(QStringLiteral("dropTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setFont(ViewStyle::font(17, QFont::Medium));
    m_tagline = new QLabel(tr("A little less typing. A lot more accessible."), m_empty);
    m_tagline->setAlignment(Qt::AlignCenter);
    m_tagline->setFont(ViewStyle::font(12));
    m_tagline->setContentsMargins(0, 0, 0, 3); // the button's padding above it
    m_choose = new QPushButton(tr("Choose image…"), m_empty);
    m_choose->setObjectName(QStringLiteral("chooseImage"));
    m_choose->setFont(ViewStyle::font(11));
    m_choose->setCursor(Qt::PointingHandCursor);
    ViewStyle::pad(m_choose);
    m_formats = new QLabel(tr("JPEG, PNG, HEIC, WebP, GIF & TIFF"), m_empty);
    m_formats->setAlignment(Qt::AlignCenter);
    m_formats->setFont(ViewStyle::font(10));
    empty->addWidget(m_symbol);
    empty->addWidget(m_title);
    empty->addWidget(m_tagline);
    empty->addWidget(m_choose, 0, Qt::AlignHCenter);
    empty->addWidget(m_formats);
    empty->addStretch();
    stack->addWidget(m_empty);

    // Loaded state.
    m_loaded = new QWidget(this);
    auto* loaded = new QVBoxLayout(m_loaded);
    loaded->setContentsMargins(16, 16, 16, 16);
    loaded->setSpacing(10);
    m_preview = new ImagePreview(m_loaded);
    // Capped so the preview and file row fit inside the card's fixed 220-pixel height.
    m_preview->setMaximumHeight(175);
    loaded->addWidget(m_preview, 1);
    auto* fileRow = new QHBoxLayout();
    m_filename = new ElidedLabel(m_loaded);
    m_filename->setObjectName(QStringLiteral("fileName"));
    m_filename->setFont(ViewStyle::font(11));
    m_replace = new QToolButton(m_loaded);
    m_replace->setObjectName(QStringLiteral("replaceImage"));
    m_clear = new QToolButton(m_loaded);
    m_clear->setObjectName(QStringLiteral("clearImage"));
    // Both tool buttons share the flat, hand-cursor, 16-pixel icon styling.
    for (QToolButton* button : {m_replace, m_clear}) {
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(16, 16));
    }
    m_replace->setToolTip(tr("Replace image"));
    m_replace->setAccessibleName(tr("Replace image"));
    m_clear->setToolTip(tr("Clear image"));
    m_clear->setAccessibleName(tr("Clear image"));
    fileRow->addWidget(m_filename, 1);
    fileRow->addWidget(m_replace);
    fileRow->addWidget(m_clear);
    loaded->addLayout(fileRow);
    stack->addWidget(m_loaded);

    // Created after the content, so it starts above it; resizeEvent raises it again and sizes it
    // to the card.
    m_overlay = new Highlight(this);

    connect(m_choose, &QPushButton::clicked, this, [this] { m_model.chooseImage(); });
    connect(m_replace, &QToolButton::clicked, this, [this] { m_model.chooseImage(); });
    connect(m_clear, &QToolButton::clicked, this, [this] { m_model.clear(); });
    // The loaded state, preview and file name depend on these two model properties.
    connect(&m_model, &AppModel::imageChanged, this, &DropZone::refresh);
    connect(&m_model, &AppModel::filenameChanged, this, &DropZone::refresh);
    refresh();
}

void DropZone::setTargeted(bool targeted, bool animated)
{
    // A repeated value returns here, so it never restarts a running animation.
    if (targeted == m_targeted)
        return;
    m_targeted = targeted;
    m_animation.stop();
    if (animated) {
        // Starting from the current value lets a reversal continue from where it is: leaving at
        // 0.4 animates 0.4 to 0 instead of jumping to 1 first.
        m_animation.setStartValue(m_highlight);
        m_animation.setEndValue(targeted ? 1.0 : 0.0);
        m_animation.start();
    } else {
        // Without animation the highlight changes at once, as for Reduce Motion.
        setHighlight(targeted ? 1.0 : 0.0);
    }
    // The empty-state title depends on the targeted state.
    refresh();
}

void DropZone::setHighlight(qreal value)
{
    m_highlight = value;
    update();
    m_overlay->update();
}

void DropZone::refresh()
{
    const QPalette colours = palette();
    const qreal ratio = devicePixelRatioF();
    const bool hasImage = !m_model.image().isNull();
    m_empty->setVisible(!hasImage);
    m_loaded->setVisible(hasImage);

    // Pixmaps and icons are rebuilt on every refresh at the current device pixel ratio and palette
    // colours.
    m_symbol->setPixmap(ViewStyle::symbol(QStringLiteral("photo-badge-plus"), ViewStyle::accent(), 42, ratio));
    m_title->setText(m_targeted ? tr("Let it land.") : tr("Drop an image here"));
    ViewStyle::setForeground(m_tagline, ViewStyle::secondary(colours));
    ViewStyle::setForeground(m_formats, ViewStyle::tertiary(colours));

    // Called on every refresh; ImagePreview itself ignores an image with the same cache key.
    m_preview->setImage(m_model.image());
    m_preview->setAccessibleName(tr("Selected image: ") + m_model.filename());
    m_filename->setText(m_model.filename());
    ViewStyle::setForeground(m_filename, ViewStyle::secondary(colours));
    m_replace->setIcon(ViewStyle::symbolIcon(QStringLiteral("arrow-triangle-2-circlepath"), ViewStyle::primary(colours),
        ViewStyle::tertiary(colours), 16, ratio));
    m_clear->setIcon(ViewStyle::symbolIcon(
        QStringLiteral("xmark-circle-fill"), ViewStyle::secondary(colours), ViewStyle::tertiary(colours), 16, ratio));
    update();
}

void DropZone::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette colours = palette();
    const qreal t = m_highlight;
    const QRectF bounds = rect();

    // Fill: the control background, giving way to a light accent wash during a drag.
    const QPainterPath shape = ViewStyle::roundedRect(bounds, cornerRadius);
    // The background fades out as the accent fades in: at t = 0.5 the background is half opaque
    // and the accent 4%.
    painter.fillPath(shape, ViewStyle::withAlpha(ViewStyle::controlBackground(colours), 1 - t));
    painter.fillPath(shape, ViewStyle::withAlpha(ViewStyle::accent(), 0.08 * t));

    // Border, inside the edge: faint and 1 wide, or accent and 2 wide during a drag; dashed
    // 6 on, 5 off while no image is shown.
    const qreal width = 1 + t;
    QPen pen(mix(ViewStyle::primaryAt(colours, 0.13), ViewStyle::accent(), t), width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(10);
    if (m_model.image().isNull())
        pen.setDashPattern({6 / width, 5 / width}); // Qt measures dashes in line widths
    painter.setPen(pen);
    // Insetting by half the pen width keeps the stroke inside the card, and shrinking the radius
    // by the same amount keeps the corners concentric: a 2-pixel border draws at inset 1 with
    // radius 17.
    const qreal inset = width / 2;
    painter.drawPath(ViewStyle::roundedRect(bounds.adjusted(inset, inset, -inset, -inset), cornerRadius - inset));
}

void DropZone::changeEvent(QEvent* event)
{
    // Palette changes also arrive while the constructor is still building the children.
    if (m_overlay && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange))
        refresh();
    QWidget::changeEvent(event);
}

void DropZone::resizeEvent(QResizeEvent* event)
{
    // The overlay follows the card's size and is raised again, so it stays above the layout's
    // children.
    m_overlay->setGeometry(rect());
    m_overlay->raise();
    QWidget::resizeEvent(event);
}

/*
 * Draws the tile's indeterminate progress bar: the icon scaled to the frame, a dark rounded track
 * near the bottom, and a white segment that slides across the track with `phase`, clipped to it.
 * Track and segment are computed as fractions of the frame with y measured from the bottom, and
 * `flipped()` turns them into Qt's top-down coordinates before painting.
 */
#include "DockProgressView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr qreal trackY = 0.10;
constexpr qreal trackHeightFraction = 0.055;
constexpr qreal trackX = 0.11;
constexpr qreal trackWidthFraction = 0.78;
constexpr qreal trackAlpha = 0.65;
constexpr qreal outlineAlpha = 0.40;
constexpr qreal minimumTrackHeight = 5;
constexpr qreal outlineWidth = 0.75;
constexpr qreal segmentFraction = 0.35;
constexpr qreal segmentInset = 1;

} // namespace

DockProgressView::DockProgressView(QSizeF frame)
    : m_size(frame)
{ }

QRectF DockProgressView::trackRect() const
{
    const qreal width = m_size.width();
    const qreal height = m_size.height();
    // For a 128×128 tile the track is at x 14.08 and y 12.8, 99.84 wide and max(7.04, 5) = 7.04
    // high; the 5-point minimum takes over below a frame height of about 91.
    return {trackX * width, trackY * height, trackWidthFraction * width,
        std::max(trackHeightFraction * height, minimumTrackHeight)};
}

QRectF DockProgressView::segmentRect() const
{
    const QRectF track = trackRect();
    const qreal width = segmentFraction * track.width();
    // Phase 0 puts the segment just left of the track, its right edge at the track's start, and
    // phase 1 just right of it. On the 128 tile the segment is 34.94 wide, phase 0.5 puts its x at
    // about 46.53, and the 1-point inset leaves it 5.04 high.
    return {track.x() - width + phase * (width + track.width()), track.y() + segmentInset, width,
        track.height() - 2 * segmentInset};
}

QRectF DockProgressView::flipped(const QRectF& rect) const
{
    return {rect.x(), m_size.height() - rect.y() - rect.height(), rect.width(), rect.height()};
}

void DockProgressView::draw(QPainter& painter) const
{
    // The outer save and restore leave the caller's painter as it was; composition and opacity are
    // forced so the caller's settings do not change the tile.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    if (!icon.isNull()) {
        const QRectF bounds(QPointF(0, 0), m_size);
        // The icon is asked for a pixmap in device pixels, so a high-density target gets a sharp
        // icon; with no device the ratio is 1.
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const QSize pixels = (m_size * ratio).toSize();
        // The source rectangle is the pixmap's own size, so whatever size the icon returns is
        // scaled into the frame.
        painter.drawPixmap(bounds, icon.pixmap(pixels), QRectF(QPointF(0, 0), QSizeF(icon.pixmap(pixels).size())));
    }

    const QRectF track = flipped(trackRect());
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, track.height() / 2, track.height() / 2);
    painter.fillPath(trackPath, QColor::fromRgbF(0, 0, 0, trackAlpha));
    painter.strokePath(trackPath, QPen(QColor::fromRgbF(1, 1, 1, outlineAlpha), outlineWidth));

    painter.save();
    // The clip cuts the segment at the track's rounded ends as it enters and leaves.
    painter.setClipPath(trackPath);
    const QRectF segment = flipped(segmentRect());
    QPainterPath segmentPath;
    segmentPath.addRoundedRect(segment, segment.height() / 2, segment.height() / 2);
    painter.fillPath(segmentPath, Qt::white);
    painter.restore();
    painter.restore();
}

QImage DockProgressView::image(qreal devicePixelRatio) const
{
    // A premultiplied ARGB image filled transparent keeps everything outside the drawing
    // see-through. The ratio set on the image reaches `draw()` through the painter's device, so a
    // ratio of 2 on the 128 tile gives a 256×256 image with a 256-pixel icon.
    QImage result((m_size * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    result.setDevicePixelRatio(devicePixelRatio);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    draw(painter);
    painter.end();
    return result;
}

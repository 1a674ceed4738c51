#pragma once

#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QSizeF>

class QPainter;

// The application icon with an indeterminate progress bar across its lower part: a dark capsule
// in which a white segment sweeps from left to right as `phase` goes from 0 to 1.
class DockProgressView
{
public:
    static constexpr char accessibilityLabel[] = "Generating alt text";

    explicit DockProgressView(QSizeF frame);

    QSizeF size() const { return m_size; }

    // The icon drawn under the bar; a null icon draws none.
    QIcon icon;
    // Position of the moving segment, in [0, 1).
    qreal phase = 0;

    // Geometry in the view's bounds with the origin at the lower left, as the drawing is
    // specified; `draw` flips it to the painter's top-left origin.
    QRectF trackRect() const;
    qreal trackRadius() const { return trackRect().height() / 2; }
    QRectF segmentRect() const;
    qreal segmentRadius() const { return segmentRect().height() / 2; }

    void draw(QPainter& painter) const;
    // The drawing as an image of the view's size times `devicePixelRatio`.
    QImage image(qreal devicePixelRatio = 1) const;

private:
    QRectF flipped(const QRectF& rect) const;

    QSizeF m_size;
};

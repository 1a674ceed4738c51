#include "ImagePreview.h"

#include "ViewStyle.h"

#include <QPainter>

namespace {
constexpr qreal cornerRadius = 8;
}

ImagePreview::ImagePreview(QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void ImagePreview::setImage(const QImage& image)
{
    // The model publishes on every assignment; a repaint is needed only for a different image.
    if (image.cacheKey() == m_image.cacheKey())
        return;
    m_image = image;
    m_scaled = QPixmap();
    update();
}

QRectF ImagePreview::imageRect() const
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return {};
    QSizeF size = m_image.size();
    size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
    return {QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size};
}

QSize ImagePreview::sizeHint() const
{
    return {320, 175};
}

QSize ImagePreview::minimumSizeHint() const
{
    return {40, 40};
}

void ImagePreview::paintEvent(QPaintEvent*)
{
    const QRectF target = imageRect();
    if (target.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (target.size() * ratio).toSize();
    if (m_scaled.size() != pixels) {
        // Scaled once per size with a proper filter; painting a large image shrunk at draw time aliases.
        m_scaled = QPixmap::fromImage(m_image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        m_scaled.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(ViewStyle::roundedRect(target, cornerRadius));
    painter.drawPixmap(target.topLeft(), m_scaled);
}

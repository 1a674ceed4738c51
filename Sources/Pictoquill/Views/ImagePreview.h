#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

// The loaded image, scaled to fit its frame without distortion and clipped to rounded corners.
class ImagePreview : public QWidget
{
    Q_OBJECT

public:
    explicit ImagePreview(QWidget* parent = nullptr);

    void setImage(const QImage& image);
    // Where the image is drawn at the current size.
    QRectF imageRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
    QPixmap m_scaled; // m_image at the last drawn size
};

#pragma once

#include <QColor>
#include <QPalette>
#include <QWidget>

#include <functional>

// A rectangle with rounded corners behind its children: a fill and an optional line inside its
// edge, both computed from the palette at paint time so they follow a theme change.
class RoundedPanel : public QWidget
{
    Q_OBJECT

public:
    using Colour = std::function<QColor(const QPalette&)>;

    explicit RoundedPanel(qreal radius, Colour fill, QWidget* parent = nullptr);

    void setStroke(Colour stroke, qreal width = 1.0);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
    Colour m_fill;
    Colour m_stroke;
    qreal m_strokeWidth = 1.0;
};

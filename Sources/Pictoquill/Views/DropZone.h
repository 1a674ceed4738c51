#pragma once

#include <QEasingCurve>
#include <QVariantAnimation>
#include <QWidget>

class AppModel;
class ElidedLabel;
class ImagePreview;
class QLabel;
class QPushButton;
class QToolButton;

// The drop card: an invitation to drop or choose an image while none is shown, the preview
// with its file name, replace and clear buttons once one is. It takes no drop itself: the
// whole window is the drop target and tells the card when a drag is over it.
class DropZone : public QWidget
{
    Q_OBJECT

public:
    static constexpr int cardHeight = 220;

    explicit DropZone(AppModel& model, QWidget* parent = nullptr);

    bool targeted() const { return m_targeted; }
    // The highlight's progress, 0 (none) to 1 (a drag is over the window).
    qreal highlight() const { return m_highlight; }
    // A change animates over 0.16 s unless `animated` is false (Reduce Motion).
    void setTargeted(bool targeted, bool animated);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Highlight;

    void refresh();
    void setHighlight(qreal value);

    AppModel& m_model;
    bool m_targeted = false;
    qreal m_highlight = 0;
    QVariantAnimation m_animation;

    QWidget* m_empty = nullptr;
    QLabel* m_symbol = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_tagline = nullptr;
    QPushButton* m_choose = nullptr;
    QLabel* m_formats = nullptr;

    QWidget* m_loaded = nullptr;
    ImagePreview* m_preview = nullptr;
    ElidedLabel* m_filename = nullptr;
    QToolButton* m_replace = nullptr;
    QToolButton* m_clear = nullptr;

    Highlight* m_overlay = nullptr;
};

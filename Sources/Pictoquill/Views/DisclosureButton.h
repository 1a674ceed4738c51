#pragma once

#include <QAbstractButton>

// The label of a disclosure group: a chevron that points right while closed and down while
// open, then the title. Checked means open.
class DisclosureButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit DisclosureButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int chevronSize() const;
};

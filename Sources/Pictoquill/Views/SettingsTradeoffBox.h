#pragma once

#include <QWidget>

// The box of the settings window that compares cloud and on-device generation: the same texts
// for every provider, on a rounded card tinted with the accent colour.
class SettingsTradeoffBox : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsTradeoffBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

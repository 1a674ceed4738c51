#pragma once

#include <QWidget>

class InstallationReporting;
class QCheckBox;
class QLabel;
class QPushButton;

// The settings window's anonymous-count items: the switch, what it sends, and the reporter's
// status with Retry. The switch acts at once; nothing here waits for Save.
class SettingsReportingSection : public QWidget
{
    Q_OBJECT

public:
    // `spacing` is the column's own, since the three items stand in the column as its rows.
    SettingsReportingSection(InstallationReporting& reporting, int spacing, QWidget* parent = nullptr);

    void render();

private:
    InstallationReporting& m_reporting;
    QCheckBox* m_switch;
    QLabel* m_status;
    QPushButton* m_retry;
};

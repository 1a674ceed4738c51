#pragma once

#include "ReadyNotifications.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QPushButton;

// The settings window's notification row: the desktop's notification state, Enable or Test, a
// shortcut to the desktop's notification settings, and the line that reports the last test.
// The Enable and Test tasks belong to no window: hiding it does not stop them.
class SettingsNotificationSection : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsNotificationSection(ReadyNotifications& notifications, QWidget* parent = nullptr);

    static QString statusText(ReadyNotifications::Status status);

    const std::optional<QString>& notificationResult() const { return m_notificationResult; }
    bool testingNotification() const { return m_testingNotification; }

    void render();

private:
    void sendTest();
    QCoro::Task<> runTest();

    ReadyNotifications& m_notifications;
    std::optional<QString> m_notificationResult;
    bool m_testingNotification = false;
    QLabel* m_status;
    QPushButton* m_enableButton;
    QPushButton* m_testButton;
    QLabel* m_result;
};

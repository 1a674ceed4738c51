#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

// The desktop's notification service, owning its well-known name on the session bus of the
// test (which is a bus of the test's own), recording the notifications it is asked to show and
// clicking them as a user does: the activation token first, then the action.
class TestNotificationService : public QObject
{
    Q_OBJECT

public:
    struct Shown
    {
        QString appName;
        QString summary;
        QString body;
        uint id = 0;
    };

    TestNotificationService();
    ~TestNotificationService() override;

    bool registered() const { return m_registered; }
    const QList<Shown>& shown() const { return m_shown; }
    void record(Shown shown) { m_shown.append(std::move(shown)); }
    // A click on a shown notification: ActivationToken (when `token` is not empty), then
    // ActionInvoked with the default action.
    void click(uint id, const QString& token);

private:
    QDBusConnection m_connection;
    QList<Shown> m_shown;
    bool m_registered = false;
};

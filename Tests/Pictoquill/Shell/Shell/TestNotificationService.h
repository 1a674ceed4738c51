#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

// The desktop's notification service, owning its well-known name on the session bus of the
// test (which is a bus of the test's own), recording the notifications it is asked to show.
class TestNotificationService : public QObject
{
    Q_OBJECT

public:
    struct Shown
    {
        QString appName;
        QString summary;
        QString body;
    };

    TestNotificationService();
    ~TestNotificationService() override;

    bool registered() const { return m_registered; }
    const QList<Shown>& shown() const { return m_shown; }
    void record(Shown shown) { m_shown.append(std::move(shown)); }

private:
    QDBusConnection m_connection;
    QList<Shown> m_shown;
    bool m_registered = false;
};

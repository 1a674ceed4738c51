#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

// A notification service on the tests' session bus, on a connection of its own, reached by its
// unique bus name so that test programs running in parallel never share one. It records every
// call, can refuse, switches its capabilities and reports Do Not Disturb as KDE Plasma's service
// does. It lives on the thread that creates it.
class TestNotificationServer : public QObject
{
    Q_OBJECT

public:
    struct Call
    {
        QString interface;
        QString member;
        QVariantList arguments;
    };

    TestNotificationServer();
    ~TestNotificationServer() override;

    // The unique bus name of the server's connection; calls and signals go through the bus.
    QString busName() const;

    const QList<Call>& calls() const { return m_calls; }
    QList<Call> callsTo(const QString& member) const;

    // Behaviour, read at each call.
    QString serverName = QStringLiteral("pictoquill-test-server");
    bool bodyMarkup = false;
    bool refuseNotify = false;
    bool refuseServerInformation = false;
    // The "Inhibited" property (Do Not Disturb); none means the service has no such property.
    std::optional<bool> inhibited;

    // A click on a notification: ActivationToken (when a token is given), then ActionInvoked.
    void click(uint id, const QString& token, const QString& actionKey = QStringLiteral("default"));
    void closeNotification(uint id, uint reason);
    // Disconnects from the bus: the service is gone.
    void stop();

private:
    class Endpoint;
    friend class Endpoint;
    bool handle(const QDBusMessage& message);

    QString m_connectionName;
    QDBusConnection m_connection;
    std::unique_ptr<Endpoint> m_endpoint;
    QList<Call> m_calls;
    uint m_nextId = 1;
};

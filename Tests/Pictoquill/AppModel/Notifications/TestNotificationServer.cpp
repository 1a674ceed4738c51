/*
 * Implements the test notification service. It opens a private session-bus connection under a
 * counter-based connection name and exports one virtual object at the notifications path, whose
 * Endpoint hands every incoming message to handle(). handle() records the call and answers by
 * member name, following the public behaviour fields as they are at that moment. click() and
 * closeNotification() emit the service's signals from the same connection. stop() unregisters and
 * disconnects, and the destructor calls it, so a second stop does nothing.
 */
#include "TestNotificationServer.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <atomic>

namespace {

const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString notificationsInterface = QStringLiteral("org.freedesktop.Notifications");

QString uniqueConnectionName()
{
    // Qt reuses an existing connection that has the same name, so each server needs a fresh name
    // to get a connection, and a unique bus name, of its own.
    static std::atomic<int> counter {0};
    return QStringLiteral("pictoquill-test-notification-server-%1").arg(++counter);
}

} // namespace

class TestNotificationServer::Endpoint : public QDBusVirtualObject
{
public:
    explicit Endpoint(TestNotificationServer& server)
        : m_server(server)
    { }

    // handle() always returns true, so every message to the path gets the server's own reply or
    // error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        return m_server.handle(message);
    }
    // No introspection data is offered; clients call members by name.
    QString introspect(const QString&) const override { return {}; }

private:
    TestNotificationServer& m_server;
};

// The initialisation order follows the declaration order in the header: the name, then the
// connection that uses it, then the endpoint.
TestNotificationServer::TestNotificationServer()
    : m_connectionName(uniqueConnectionName())
    , m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName))
    , m_endpoint(std::make_unique<Endpoint>(*this))
{
    m_connection.registerVirtualObject(notificationsPath, m_endpoint.get());
}

TestNotificationServer::~TestNotificationServer()
{
    stop();
}

QString TestNotificationServer::busName() const
{
    // The bus assigns this unique name per connection; it is what clients are given and what
    // signals carry as their sender.
    return m_connection.baseService();
}

void TestNotificationServer::stop()
{
    // A stopped server, or the destructor after an explicit stop, returns here.
    if (!m_connection.isConnected())
        return;
    m_connection.unregisterObject(notificationsPath);
    // Captured before disconnecting, because the disconnected handle no longer knows it.
    const QString name = busName();
    QDBusConnection::disconnectFromBus(m_connectionName);
    // Replaces the handle with one to the closed connection, so isConnected() is false from now
    // on.
    m_connection = QDBusConnection(m_connectionName);
    // The bus forgets the name only once it has seen the socket close; until then a call to it
    // would end in NoReply rather than in the "no such service" of a server that is gone.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // Each loop pass is a synchronous call to the bus, repeated until the name is released.
    while (bus->isServiceRegistered(name)) { }
}

QList<TestNotificationServer::Call> TestNotificationServer::callsTo(const QString& member) const
{
    // Keeps arrival order, so index 0 is the first call to that member.
    QList<Call> matching;
    for (const Call& call : m_calls) {
        if (call.member == member)
            matching.append(call);
    }
    return matching;
}

bool TestNotificationServer::handle(const QDBusMessage& message)
{
    // Recorded before answering, so refused and unknown calls also appear in calls().
    m_calls.append(Call {message.interface(), message.member(), message.arguments()});
    const QString& member = message.member();
    // Both helpers send on the server's own connection, so replies come from its unique name.
    const auto reply = [&](const QVariantList& arguments) { m_connection.send(message.createReply(arguments)); };
    const auto refuse = [&](const QString& name) {
        m_connection.send(message.createErrorReply(name, QStringLiteral("Refused by the test server.")));
    };

    if (member == QLatin1String("GetServerInformation")) {
        if (refuseServerInformation)
            refuse(QStringLiteral("org.freedesktop.DBus.Error.Failed"));
        else
            reply({serverName, QStringLiteral("quintavell"), QStringLiteral("1.0"), QStringLiteral("1.2")});
    } else if (member == QLatin1String("GetCapabilities")) {
        QStringList capabilities {QStringLiteral("actions"), QStringLiteral("body")};
        if (bodyMarkup)
            capabilities.append(QStringLiteral("body-markup"));
        // One argument holding the whole list, as GetCapabilities returns it.
        reply({capabilities});
    } else if (member == QLatin1String("Notify")) {
        if (refuseNotify)
            refuse(QStringLiteral("org.freedesktop.Notifications.Error.Refused"));
        else
            reply({QVariant::fromValue(m_nextId++)});
    } else if (member == QLatin1String("CloseNotification")) {
        // Replies first, then signals NotificationClosed with reason 3, the reason for a close by
        // call.
        reply({});
        closeNotification(message.arguments().value(0).toUInt(), 3);
    } else if (member == QLatin1String("Get") && message.interface() == QLatin1String("org.freedesktop.DBus.Properties")
        && message.arguments().value(1) == QStringLiteral("Inhibited") && inhibited) {
        reply({QVariant::fromValue(QDBusVariant(*inhibited))});
    } else {
        refuse(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    }
    return true;
}

void TestNotificationServer::click(uint id, const QString& token, const QString& actionKey)
{
    // With an empty token only ActionInvoked is sent, as for a server that has no activation
    // token.
    if (!token.isEmpty()) {
        QDBusMessage activation
            = QDBusMessage::createSignal(notificationsPath, notificationsInterface, QStringLiteral("ActivationToken"));
        activation << id << token;
        m_connection.send(activation);
    }
    QDBusMessage action
        = QDBusMessage::createSignal(notificationsPath, notificationsInterface, QStringLiteral("ActionInvoked"));
    action << id << actionKey;
    m_connection.send(action);
}

void TestNotificationServer::closeNotification(uint id, uint reason)
{
    QDBusMessage closed
        = QDBusMessage::createSignal(notificationsPath, notificationsInterface, QStringLiteral("NotificationClosed"));
    closed << id << reason;
    m_connection.send(closed);
}

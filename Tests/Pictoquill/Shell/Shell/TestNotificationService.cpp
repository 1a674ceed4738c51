/*
 * Stands in for the desktop notification server on the test's session bus. An adaptor exposes the
 * standard Notifications interface on a private named connection. Notify hands each request to the
 * owner's record with an id that rises from 1, and click sends the signals a real server sends
 * when a user clicks a notification.
 */
#include "TestNotificationService.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace {

class NotificationsAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit NotificationsAdaptor(TestNotificationService* owner)
        : QDBusAbstractAdaptor(owner)
        , m_owner(owner)
    { }

public Q_SLOTS:
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }
    // The non-const reference parameters become the D-Bus reply's extra output arguments.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion)
    {
        vendor = QStringLiteral("Pictoquill tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("shell-test-notifications");
    }
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
        const QStringList&, const QVariantMap&, int)
    {
        // The unnamed arguments are ignored. Pre-incrementing makes the first id 1.
        m_owner->record({appName, summary, body, ++m_lastId});
        return m_lastId;
    }
    void CloseNotification(uint) { }

private:
    TestNotificationService* m_owner;
    uint m_lastId = 0;
};

} // namespace

TestNotificationService::TestNotificationService()
    : m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("shell-notifications")))
{
    new NotificationsAdaptor(this);
    // True only if both steps succeed, and the well-known name is claimed only after the object
    // path is registered.
    m_registered = m_connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this)
        && m_connection.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

void TestNotificationService::click(uint id, const QString& token)
{
    const auto signal = [&](const QString& name, const QString& argument) {
        QDBusMessage message = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"), name);
        message << id << argument;
        m_connection.send(message);
    };
    // The activation token is sent first, so the application holds it when the action arrives.
    if (!token.isEmpty())
        signal(QStringLiteral("ActivationToken"), token);
    signal(QStringLiteral("ActionInvoked"), QStringLiteral("default"));
}

TestNotificationService::~TestNotificationService()
{
    m_connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    m_connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("shell-notifications"));
}

#include "TestNotificationService.moc"

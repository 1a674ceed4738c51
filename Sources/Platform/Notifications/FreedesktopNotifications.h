#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <stdexcept>

class QDBusMessage;

// A call to the notification service that did not succeed: no service on the bus, a refusal,
// a time-out or an answer of the wrong shape. The D-Bus error name and message are for logs;
// users get the caller's own sentence.
class NotificationServiceError : public std::runtime_error
{
public:
    NotificationServiceError(QString name, QString message);

    const QString& name() const noexcept { return m_name; }
    const QString& message() const noexcept { return m_message; }

private:
    QString m_name;
    QString m_message;
};

// A thin client of org.freedesktop.Notifications (Desktop Notifications Specification 1.2).
//
// Every call is asynchronous and awaited as a coroutine on the caller's thread; nothing is
// introspected and nothing blocks. The service's signals are forwarded as Qt signals together
// with the unique bus name of the connection that sent them, because notification ids are
// only meaningful to the server that issued them.
//
// The object must outlive the calls it starts: a call awaits its reply, not the object.
class FreedesktopNotifications : public QObject
{
    Q_OBJECT

public:
    static constexpr auto defaultService = "org.freedesktop.Notifications";
    static constexpr auto objectPath = "/org/freedesktop/Notifications";
    static constexpr auto interfaceName = "org.freedesktop.Notifications";

    struct ServerInformation
    {
        QString name;
        QString vendor;
        QString version;
        QString specificationVersion;
        // The unique bus name of the connection that answered.
        QString owner;
    };

    // One Notify call; the members are the method's arguments in order.
    struct Notification
    {
        QString applicationName;
        uint replacesId = 0;
        QString applicationIcon;
        QString summary;
        QString body;
        // Pairs of action key and label, "default" being the click on the notification itself.
        QStringList actions;
        QVariantMap hints;
        // Milliseconds; -1 leaves it to the server, 0 never expires.
        int expireTimeout = -1;
    };

    struct Delivery
    {
        uint id = 0;
        QString owner;
    };

    // `service` is the bus name calls go to: the well-known name, or (in tests) a unique name.
    explicit FreedesktopNotifications(QDBusConnection connection = QDBusConnection::sessionBus(),
        QString service = QString::fromLatin1(defaultService), QObject* parent = nullptr);

    QCoro::Task<ServerInformation> serverInformation();
    QCoro::Task<QStringList> capabilities();
    // The service's do-not-disturb state, where it offers the "Inhibited" property (KDE Plasma
    // does); nothing when the property cannot be read.
    QCoro::Task<std::optional<bool>> inhibited();
    QCoro::Task<Delivery> notify(Notification notification);
    QCoro::Task<> close(uint id);

    const QString& service() const noexcept { return m_service; }

Q_SIGNALS:
    // `sender` is the unique bus name of the connection that emitted the signal.
    void actionInvoked(const QString& sender, uint id, const QString& actionKey);
    void activationToken(const QString& sender, uint id, const QString& token);
    void notificationClosed(const QString& sender, uint id, uint reason);

private Q_SLOTS:
    void receiveSignal(const QDBusMessage& message);

private:
    QDBusMessage methodCall(const QString& method) const;
    QCoro::Task<QDBusMessage> call(QDBusMessage message);

    QDBusConnection m_connection;
    QString m_service;
};

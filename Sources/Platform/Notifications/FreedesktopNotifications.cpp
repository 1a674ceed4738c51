/*
 * Wraps the org.freedesktop.Notifications methods as coroutines. methodCall builds a message for
 * m_service; call sends it without blocking and turns any reply that is not a method return into
 * NotificationServiceError. Each public method checks the reply's D-Bus signature before it reads
 * arguments, and reports the answering connection's unique name as owner where it returns one.
 * ActionInvoked, ActivationToken and NotificationClosed signals from any sender on the object path
 * reach receiveSignal, which checks the member and signature and re-emits them with that sender.
 */
#include "FreedesktopNotifications.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <QCoro/QCoroDBusPendingCall>

namespace {

// Long enough for a server that is being started by bus activation, short enough that a hung
// server does not keep a delivery waiting for D-Bus's default of 25 seconds.
constexpr int callTimeoutMilliseconds = 10'000;

QString latin1(const char* text)
{
    return QString::fromLatin1(text);
}

// Answers of the wrong shape throw the same error type as bus errors, so callers handle both in
// one catch.
NotificationServiceError unexpectedAnswer(const QString& method)
{
    return NotificationServiceError(QStringLiteral("com.quintavell.Pictoquill.Error.UnexpectedAnswer"),
        QStringLiteral("The notification service answered %1 with arguments of the wrong types.").arg(method));
}

} // namespace

// what() joins the two parts, for example "org.freedesktop.DBus.Error.ServiceUnknown: " followed
// by the message.
NotificationServiceError::NotificationServiceError(QString name, QString message)
    : std::runtime_error(QString(name + QStringLiteral(": ") + message).toStdString())
    , m_name(std::move(name))
    , m_message(std::move(message))
{ }

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection connection, QString service, QObject* parent)
    : QObject(parent)
    , m_connection(std::move(connection))
    , m_service(std::move(service))
{
    // The sender is left open: a match rule on a well-known name would make Qt look up its
    // owner with a blocking call. Callers compare the sender with the owner that answered them.
    for (const char* name : {"ActionInvoked", "ActivationToken", "NotificationClosed"}) {
        // Each of the three signals is a separate match routed to the same slot, which tells them
        // apart by member name.
        m_connection.connect(QString(), latin1(objectPath), latin1(interfaceName), latin1(name), this,
            SLOT(receiveSignal(QDBusMessage)));
    }
}

QDBusMessage FreedesktopNotifications::methodCall(const QString& method) const
{
    return QDBusMessage::createMethodCall(m_service, latin1(objectPath), latin1(interfaceName), method);
}

QCoro::Task<QDBusMessage> FreedesktopNotifications::call(QDBusMessage message)
{
    // The time-out applies to this call only; the default connection time-out is not touched.
    const QDBusPendingCall pending = m_connection.asyncCall(message, callTimeoutMilliseconds);
    QDBusMessage reply = co_await pending;
    // Error replies carry their D-Bus error name and message straight into the exception.
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw NotificationServiceError(reply.errorName(), reply.errorMessage());
    co_return reply;
}

QCoro::Task<FreedesktopNotifications::ServerInformation> FreedesktopNotifications::serverInformation()
{
    const QDBusMessage reply = co_await call(methodCall(QStringLiteral("GetServerInformation")));
    const QVariantList arguments = reply.arguments();
    // Both the argument count and the signature are checked before indexing; a server answering
    // "sss" throws rather than reading past the end.
    if (arguments.size() != 4 || reply.signature() != QLatin1String("ssss"))
        throw unexpectedAnswer(QStringLiteral("GetServerInformation"));
    // reply.service() is the unique name of the connection that answered, not the well-known name
    // the call was sent to.
    co_return ServerInformation {
        .name = arguments[0].toString(),
        .vendor = arguments[1].toString(),
        .version = arguments[2].toString(),
        .specificationVersion = arguments[3].toString(),
        .owner = reply.service(),
    };
}

QCoro::Task<QStringList> FreedesktopNotifications::capabilities()
{
    const QDBusMessage reply = co_await call(methodCall(QStringLiteral("GetCapabilities")));
    // The signature "as" means exactly one argument, so constFirst always has an element to read.
    if (reply.signature() != QLatin1String("as"))
        throw unexpectedAnswer(QStringLiteral("GetCapabilities"));
    co_return reply.arguments().constFirst().toStringList();
}

QCoro::Task<std::optional<bool>> FreedesktopNotifications::inhibited()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        m_service, latin1(objectPath), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // Properties.Get takes the interface name and then the property name, in that order.
    get << latin1(interfaceName) << QStringLiteral("Inhibited");
    try {
        const QDBusMessage reply = co_await call(get);
        if (reply.signature() != QLatin1String("v"))
            co_return std::nullopt;
        // Get returns a variant, so one QDBusVariant layer is unwrapped before the bool check.
        const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
        if (value.metaType() != QMetaType::fromType<bool>())
            co_return std::nullopt;
        co_return value.toBool();
    } catch (const NotificationServiceError&) {
        // Most services have no such property; that is not an error of the service.
        co_return std::nullopt;
    }
}

QCoro::Task<FreedesktopNotifications::Delivery> FreedesktopNotifications::notify(Notification notification)
{
    QDBusMessage message = methodCall(QStringLiteral("Notify"));
    // D-Bus arguments are positional and typed, so this order and these C++ types must give the
    // signature susssasa{sv}i; replacesId, for example, must stay uint.
    message << notification.applicationName // app_name: s
            << notification.replacesId // replaces_id: u
            << notification.applicationIcon // app_icon: s
            << notification.summary // summary: s
            << notification.body // body: s
            << notification.actions // actions: as
            << notification.hints // hints: a{sv}
            << notification.expireTimeout; // expire_timeout: i
    const QDBusMessage reply = co_await call(message);
    if (reply.signature() != QLatin1String("u"))
        throw unexpectedAnswer(QStringLiteral("Notify"));
    // The id and owner together identify the notification for close and for matching later
    // signals.
    co_return Delivery {.id = reply.arguments().constFirst().toUInt(), .owner = reply.service()};
}

QCoro::Task<> FreedesktopNotifications::close(uint id)
{
    QDBusMessage message = methodCall(QStringLiteral("CloseNotification"));
    message << id; // id: u
    // The reply is empty; awaiting call only surfaces failures as exceptions.
    co_await call(message);
}

void FreedesktopNotifications::receiveSignal(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    const QString& member = message.member();
    const QString signature = message.signature();
    // The signature check also proves there are exactly two arguments, so indexing [0] and [1]
    // stays in range.
    if (member == QLatin1String("ActionInvoked") && signature == QLatin1String("us")) {
        Q_EMIT actionInvoked(message.service(), arguments[0].toUInt(), arguments[1].toString());
    } else if (member == QLatin1String("ActivationToken") && signature == QLatin1String("us")) {
        Q_EMIT activationToken(message.service(), arguments[0].toUInt(), arguments[1].toString());
    } else if (member == QLatin1String("NotificationClosed") && signature == QLatin1String("uu")) {
        Q_EMIT notificationClosed(message.service(), arguments[0].toUInt(), arguments[1].toUInt());
    }
}

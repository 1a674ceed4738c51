/*
 * Sends one asynchronous Read to the settings portal. The QCoro coroutine suspends until the reply
 * arrives, then unwraps the variant that comes back. No state changes between calls, so reads may
 * overlap.
 */
#include "SettingsPortal.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <QCoro/QCoroDBusPendingCall>

namespace {

constexpr int callTimeoutMilliseconds = 10'000;

} // namespace

SettingsPortal::SettingsPortal(QDBusConnection connection, QString service)
    : m_connection(std::move(connection))
    , m_service(std::move(service))
{ }

QCoro::Task<std::optional<QVariant>> SettingsPortal::read(QString settingsNamespace, QString key) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(m_service, QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    message << settingsNamespace << key;
    // Ten seconds at most; an expired call comes back as an error reply.
    const QDBusPendingCall pending = m_connection.asyncCall(message, callTimeoutMilliseconds);
    const QDBusMessage reply = co_await pending;
    // An error (no portal, unknown setting, timeout) or a reply not carrying a single variant
    // gives nothing.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v"))
        co_return std::nullopt;
    // Read wraps the value in a second variant; unwrap every level.
    QVariant value = reply.arguments().constFirst();
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    co_return value;
}

#include "ReduceMotion.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
// Short: the answer only changes a look, and a missing portal should be known soon.
constexpr int readTimeoutMilliseconds = 2'000;

} // namespace

ReduceMotion::ReduceMotion(QObject* parent)
    : ReduceMotion(QDBusConnection::sessionBus(), QString::fromLatin1(SettingsPortal::defaultService), parent)
{ }

ReduceMotion::ReduceMotion(QDBusConnection connection, QString service, QObject* parent)
    : QObject(parent)
{
    if (!connection.isConnected())
        return;
    // QtDBus finds the slot's parameter types by name, and QDBusVariant has no name until it is
    // registered: without this the connection is refused and changes are never heard.
    qRegisterMetaType<QDBusVariant>();
    connection.connect(service, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
        SLOT(settingChanged(QString, QString, QDBusVariant)));

    QDBusMessage read = QDBusMessage::createMethodCall(service, portalPath, settingsInterface, QStringLiteral("Read"));
    read << QString::fromLatin1(settingsNamespace) << QString::fromLatin1(animationsKey);
    // Asynchronous, so a missing or slow portal never holds anything up; the watcher goes with
    // this object, so an answer after it is gone reaches nothing.
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(read, readTimeoutMilliseconds), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isError())
            take(reply.value().variant());
        call->deleteLater();
    });
}

void ReduceMotion::settingChanged(const QString& changedNamespace, const QString& key, const QDBusVariant& value)
{
    if (changedNamespace == QLatin1String(settingsNamespace) && key == QLatin1String(animationsKey))
        take(value.variant());
}

void ReduceMotion::take(const QVariant& animations)
{
    // Read wraps the value in a second variant; peel every level.
    QVariant value = animations;
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    if (value.metaType() != QMetaType::fromType<bool>())
        return;
    const bool on = !value.toBool();
    if (on == m_on)
        return;
    m_on = on;
    Q_EMIT changed(on);
}

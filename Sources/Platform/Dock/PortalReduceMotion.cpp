/*
 * Follows the desktop's animation setting through two paths: the portal's SettingChanged signal,
 * subscribed before anything is read, and one asynchronous read started by the constructor. Both
 * paths end in take, which unwraps the value, updates m_on and emits changed. A value that is not
 * a bool leaves the state as it was.
 */
#include "PortalReduceMotion.h"

#include <QPointer>

PortalReduceMotion::PortalReduceMotion(QDBusConnection connection, QString service, QObject* parent)
    : QObject(parent)
    , m_portal(connection, service)
{
    connection.connect(service, QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"), this,
        SLOT(settingChanged(QString, QString, QDBusVariant)));
    readOnce();
}

QCoro::Task<> PortalReduceMotion::readOnce()
{
    // The read may finish after this object is destroyed; the QPointer turns that late result into
    // nothing.
    QPointer<PortalReduceMotion> self(this);
    const std::optional<QVariant> value
        = co_await m_portal.read(QString::fromLatin1(settingsNamespace), QString::fromLatin1(animationsKey));
    if (self && value)
        self->take(*value);
}

void PortalReduceMotion::settingChanged(const QString& changedNamespace, const QString& key, const QDBusVariant& value)
{
    if (changedNamespace == QLatin1String(settingsNamespace) && key == QLatin1String(animationsKey))
        take(value.variant());
}

void PortalReduceMotion::take(const QVariant& animations)
{
    QVariant value = animations;
    // The value may arrive wrapped in one or more QDBusVariant layers, so every layer is peeled
    // off before the type is checked.
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    // Anything but a bool is ignored: m_on keeps its value and no signal is emitted.
    if (value.metaType() != QMetaType::fromType<bool>())
        return;
    // The meaning is inverted: enable-animations false turns Reduce Motion on.
    m_on = !value.toBool();
    Q_EMIT changed(m_on);
}

/*
 * Tracks whether the desktop has animations switched off by reading the enable-animations setting
 * through the settings portal on the session bus. The constructor subscribes to SettingChanged and
 * sends one asynchronous Read. Both paths end in setAnimationsEnabled, which unwraps the value,
 * inverts it and emits changed only when the state flips.
 */
#include "ReduceMotion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString interfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// Read() wraps the value in a second variant; peel every layer.
QVariant unwrapped(QVariant value)
{
    // Stops at the first value that is not a QDBusVariant, so a plain bool passes through
    // untouched.
    while (value.canConvert<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace

ReduceMotion::ReduceMotion(QObject* parent)
    : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus nothing is subscribed or read, so m_on stays false for the object's
    // whole life.
    if (!bus.isConnected())
        return;
    // D-Bus signals connect by signature only.
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
        SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read
        = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << interfaceGroup << animationsKey;
    // Asynchronous, so a missing or slow portal never holds up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    // An error reply, including one after the 2000 ms timeout, is ignored and leaves the state as
    // it was; the watcher is deleted either way.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QVariant> reply = *call;
        if (!reply.isError())
            setAnimationsEnabled(reply.value());
        call->deleteLater();
    });
}

void ReduceMotion::settingChanged(const QString& group, const QString& key, const QDBusVariant& value)
{
    // The portal signals every key it knows, so only this one group and key pair is used.
    if (group == interfaceGroup && key == animationsKey)
        setAnimationsEnabled(value.variant());
}

void ReduceMotion::setAnimationsEnabled(const QVariant& value)
{
    const QVariant enabled = unwrapped(value);
    // Any value that is not a bool after unwrapping is ignored.
    if (enabled.typeId() != QMetaType::Bool)
        return;
    // Reduce motion is the inverse of the setting: enable-animations false turns it on.
    const bool on = !enabled.toBool();
    // When animations are enabled, the result is false, which equals the initial m_on, so no
    // signal is sent.
    if (on == m_on)
        return;
    m_on = on;
    Q_EMIT changed(on);
}

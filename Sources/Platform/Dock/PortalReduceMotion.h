#pragma once

#include "../SettingsPortal.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

// The desktop's Reduce Motion: on when its animation setting
// (org.gnome.desktop.interface enable-animations) is off, read through the settings portal and
// followed live; off while unread or unreadable.
class PortalReduceMotion : public QObject
{
    Q_OBJECT

public:
    static constexpr char settingsNamespace[] = "org.gnome.desktop.interface";
    static constexpr char animationsKey[] = "enable-animations";

    explicit PortalReduceMotion(QDBusConnection connection = QDBusConnection::sessionBus(),
        QString service = QString::fromLatin1(SettingsPortal::defaultService), QObject* parent = nullptr);

    bool isOn() const { return m_on; }

Q_SIGNALS:
    // Emitted when the setting changes, and once after the first reading.
    void changed(bool on);

private Q_SLOTS:
    void settingChanged(const QString& settingsNamespace, const QString& key, const QDBusVariant& value);

private:
    QCoro::Task<> readOnce();
    void take(const QVariant& animations);

    SettingsPortal m_portal;
    bool m_on = false;
};

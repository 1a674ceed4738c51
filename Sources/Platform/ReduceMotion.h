#pragma once

#include "SettingsPortal.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

// The desktop's Reduce Motion, the one reader for the views and the tray: on when the desktop's
// animations are switched off (org.gnome.desktop.interface enable-animations, read through the
// settings portal) and followed live. Off until the portal answers, and off when there is none.
class ReduceMotion : public QObject
{
    Q_OBJECT

public:
    static constexpr char settingsNamespace[] = "org.gnome.desktop.interface";
    static constexpr char animationsKey[] = "enable-animations";

    explicit ReduceMotion(QDBusConnection connection = QDBusConnection::sessionBus(),
        QString service = QString::fromLatin1(SettingsPortal::defaultService), QObject* parent = nullptr);
    explicit ReduceMotion(QObject* parent);

    bool isOn() const { return m_on; }

Q_SIGNALS:
    // Emitted when the value changes, also by the first reading when that turns it on.
    void changed(bool on);

private Q_SLOTS:
    void settingChanged(const QString& changedNamespace, const QString& key, const QDBusVariant& value);

private:
    void take(const QVariant& animations);

    bool m_on = false;
};

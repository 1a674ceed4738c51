#pragma once

#include <QString>

#include <optional>

// GNOME's switch for one application's notifications (Settings, Notifications, the application),
// which GNOME Shell honours by dropping every notification of an application whose switch is off.
// It lives in GSettings under the relocatable schema org.gnome.desktop.notifications.application,
// at a path made from the application's desktop entry name the way GNOME Shell makes it. The
// settings portal cannot read a relocatable schema, so this reads GSettings itself: a local
// lookup (dconf maps its database into memory) that never waits on the bus.
class GnomeNotificationPolicy
{
public:
    static constexpr auto applicationSchema = "org.gnome.desktop.notifications.application";

    // `keyfile`: a GSettings key file to read instead of the desktop's own settings (tests).
    explicit GnomeNotificationPolicy(QString desktopEntry, QString keyfile = QString());

    // Whether the application's notifications are switched on; nothing when GNOME's schema is not
    // installed.
    std::optional<bool> enabled() const;

    // The application's settings path: "com.quintavell.Pictoquill" gives
    // "/org/gnome/desktop/notifications/application/com-quintavell-pictoquill/".
    static QString settingsPath(const QString& desktopEntry);

private:
    QString m_desktopEntry;
    QString m_keyfile;
};

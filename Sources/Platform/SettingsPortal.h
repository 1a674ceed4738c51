#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <optional>

// Reads desktop settings through the settings portal (org.freedesktop.portal.Settings), which
// answers for the desktop in use without the application linking its settings library.
class SettingsPortal
{
public:
    static constexpr auto defaultService = "org.freedesktop.portal.Desktop";

    explicit SettingsPortal(QDBusConnection connection = QDBusConnection::sessionBus(),
        QString service = QString::fromLatin1(defaultService));

    // The value of `key` in `settingsNamespace` (for example "org.gnome.desktop.notifications",
    // "show-banners"); nothing when there is no portal or it does not know the setting.
    QCoro::Task<std::optional<QVariant>> read(QString settingsNamespace, QString key) const;

private:
    QDBusConnection m_connection;
    QString m_service;
};

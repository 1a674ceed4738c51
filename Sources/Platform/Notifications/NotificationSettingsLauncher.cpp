/*
 * Opens the desktop's notification settings. candidates() lists the programs to try, each with its
 * arguments, and puts KDE's System Settings ahead of GNOME Settings when the desktop list names
 * KDE. open() starts the first of them found on the search path.
 */
#include "NotificationSettingsLauncher.h"

#include <QProcess>
#include <QStandardPaths>

NotificationSettingsLauncher::NotificationSettingsLauncher(QStringList searchPaths, QString currentDesktop)
    : m_searchPaths(std::move(searchPaths))
    , m_currentDesktop(std::move(currentDesktop))
{ }

QList<NotificationSettingsLauncher::Command> NotificationSettingsLauncher::candidates() const
{
    const QStringList notificationsModule {QStringLiteral("kcm_notifications")};
    const QList<Command> gnome {{QStringLiteral("gnome-control-center"), {QStringLiteral("notifications")}}};
    // Plasma 6 names its settings application "systemsettings", Plasma 5 "systemsettings5".
    const QList<Command> kde {
        {QStringLiteral("systemsettings"), notificationsModule},
        {QStringLiteral("systemsettings5"), notificationsModule},
    };
    // Matched per entry and case-insensitively: "ubuntu:GNOME" keeps GNOME first, while "kde" or
    // "X:KDE" put KDE first.
    const bool onKde = m_currentDesktop.split(QLatin1Char(':')).contains(QLatin1String("KDE"), Qt::CaseInsensitive);
    return onKde ? kde + gnome : gnome + kde;
}

bool NotificationSettingsLauncher::open() const
{
    for (const Command& command : candidates()) {
        // With empty searchPaths this searches the folders of PATH.
        const QString program = QStandardPaths::findExecutable(command.program, m_searchPaths);
        // The first installed program is the only one tried; if it fails to start, the result is
        // false and later candidates are skipped.
        if (!program.isEmpty())
            return QProcess::startDetached(program, command.arguments);
    }
    return false;
}

#pragma once

#include <QString>
#include <QStringList>

// Opens the desktop's own notification settings: GNOME Settings' notifications panel or the
// notifications module of KDE's System Settings, whichever is installed (the one of the desktop
// in use first).
class NotificationSettingsLauncher
{
public:
    struct Command
    {
        QString program;
        QStringList arguments;
    };

    // `searchPaths` empty means the folders of PATH; `currentDesktop` is XDG_CURRENT_DESKTOP's
    // colon-separated list.
    explicit NotificationSettingsLauncher(
        QStringList searchPaths = {}, QString currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP"));

    // The commands to try, in order, for the desktop given at construction.
    QList<Command> candidates() const;

    // Starts the first installed candidate, detached; false when none is installed or it could not start.
    bool open() const;

private:
    QStringList m_searchPaths;
    QString m_currentDesktop;
};

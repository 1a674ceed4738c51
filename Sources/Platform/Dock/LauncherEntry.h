#pragma once

#include <QDBusConnection>
#include <QString>

#include <optional>

// Announces the application's progress to docks and task managers through the launcher-entry
// signal (com.canonical.Unity.LauncherEntry), addressed by the application's desktop file.
class LauncherEntry
{
public:
    static constexpr char interfaceName[] = "com.canonical.Unity.LauncherEntry";
    static constexpr char objectPath[] = "/com/quintavell/Pictoquill/LauncherEntry";

    explicit LauncherEntry(QString desktopFileName, QDBusConnection connection = QDBusConnection::sessionBus());

    // "application://" followed by the desktop file's name.
    QString applicationURI() const;

    // A progress in [0, 1] shows the bar at that point; none hides it.
    void update(std::optional<double> progress);

private:
    QString m_desktopFileName;
    QDBusConnection m_connection;
};

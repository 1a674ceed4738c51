/*
 * Sends one launcher-entry Update signal per call on the given bus. The signal carries the
 * application URI and a property map; when the connection is down, nothing is sent and nothing is
 * kept for later.
 */
#include "LauncherEntry.h"

#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>

LauncherEntry::LauncherEntry(QString desktopFileName, QDBusConnection connection)
    : m_desktopFileName(std::move(desktopFileName))
    , m_connection(std::move(connection))
{ }

QString LauncherEntry::applicationURI() const
{
    return QStringLiteral("application://") + m_desktopFileName;
}

void LauncherEntry::update(std::optional<double> progress)
{
    // A disconnected bus drops the update silently, so callers never need to check the bus
    // themselves.
    if (!m_connection.isConnected())
        return;
    QVariantMap properties;
    properties.insert(QStringLiteral("progress-visible"), progress.has_value());
    // The value is always sent, even when the bar is hidden: 1.4 becomes 1.0, -0.2 becomes 0.0,
    // and no progress sends 0.0 with progress-visible false.
    properties.insert(QStringLiteral("progress"), std::clamp(progress.value_or(0.0), 0.0, 1.0));
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(objectPath), QString::fromLatin1(interfaceName), QStringLiteral("Update"));
    signal << applicationURI() << properties;
    m_connection.send(signal);
}

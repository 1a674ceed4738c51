/*
 * Watches for the two system events that make a retry worthwhile. observeSystem connects to
 * QNetworkInformation's reachability changes and to logind's PrepareForSleep signal on the system
 * bus. The handlers turn these into networkBecameUsable, emitted only on a change to online, and
 * didWake, emitted on resume. m_reachability holds the last level seen, so a change can be told
 * from a repeat.
 */
#include "SystemEvents.h"

#include <QDBusConnection>

namespace {

const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

SystemEvents::SystemEvents(QObject* parent)
    : QObject(parent)
{ }

void SystemEvents::observeSystem()
{
    // A second call does nothing once either source is hooked, so connections are never doubled.
    // If neither hooked, the call tries both again.
    if (m_observesNetwork || m_observesWake)
        return;

    // The process-wide instance; loading it again when another part already did is harmless.
    if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance()) {
        QNetworkInformation* information = QNetworkInformation::instance();
        // Seeded with the current level, so a process that starts online does not report a change
        // to online when the next Online arrives.
        m_reachability = information->reachability();
        connect(information, &QNetworkInformation::reachabilityChanged, this, &SystemEvents::onReachabilityChanged);
        m_observesNetwork = true;
    }

    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        // connect returns false when the signal cannot be hooked, leaving the wake source absent.
        m_observesWake = bus.connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
            SLOT(onPrepareForSleep(bool)));
    }
}

void SystemEvents::onPrepareForSleep(bool sleeping)
{
    // logind sends true before suspending and false after resuming.
    if (!sleeping)
        Q_EMIT didWake();
}

void SystemEvents::onReachabilityChanged(QNetworkInformation::Reachability reachability)
{
    // Unknown to Online fires and Online to Online does not; Online, then Disconnected, then
    // Online fires once more.
    const bool becameUsable = reachability == QNetworkInformation::Reachability::Online
        && m_reachability != QNetworkInformation::Reachability::Online;
    // Updated before emitting, so a slot that reads back sees the new level.
    m_reachability = reachability;
    if (becameUsable)
        Q_EMIT networkBecameUsable();
}

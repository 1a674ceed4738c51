#pragma once

#include <QNetworkInformation>
#include <QObject>

// The two system events that make background work worth trying again: the network becoming
// usable and the computer waking from sleep. Constructed, it observes nothing and its signals fire
// only when someone emits them (tests do, through the same signals the real sources drive);
// observeSystem() hooks the real sources that exist here. Where there is no reachability backend
// or no system bus, that source is simply absent.
class SystemEvents : public QObject
{
    Q_OBJECT

public:
    explicit SystemEvents(QObject* parent = nullptr);

    // QNetworkInformation reachability, and logind's PrepareForSleep on the system bus. Call once.
    void observeSystem();

    bool observesNetwork() const noexcept { return m_observesNetwork; }
    bool observesWake() const noexcept { return m_observesWake; }

Q_SIGNALS:
    // Reachability changed to online from anything else.
    void networkBecameUsable();
    // The system resumed from sleep.
    void didWake();

private Q_SLOTS:
    // QtDBus connects signals to slots by signature only, hence a slot here.
    void onPrepareForSleep(bool sleeping);

private:
    void onReachabilityChanged(QNetworkInformation::Reachability reachability);

    QNetworkInformation::Reachability m_reachability = QNetworkInformation::Reachability::Unknown;
    bool m_observesNetwork = false;
    bool m_observesWake = false;
};

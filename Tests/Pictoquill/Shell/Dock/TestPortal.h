#pragma once

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>

// A settings portal on the tests' session bus, under a name of the test's own, answering for the
// desktop's animation setting and announcing its changes.
class TestPortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    explicit TestPortal(QString service, bool animations)
        : m_service(std::move(service))
        , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_service))
        , m_animations(animations)
    {
        // A connection of its own, as a real portal is another process.
        m_bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this, QDBusConnection::ExportAllSlots);
        m_bus.registerService(m_service);
    }
    ~TestPortal() override
    {
        m_bus.unregisterService(m_service);
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        QDBusConnection::disconnectFromBus(m_service);
    }

    QString service() const { return m_service; }

    void setAnimations(bool on)
    {
        m_animations = on;
        announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), QVariant(on));
    }

    // Sends SettingChanged as the portal does, for any setting.
    void announce(const QString& settingsNamespace, const QString& key, const QVariant& value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        signal << settingsNamespace << key << QVariant::fromValue(QDBusVariant(value));
        m_bus.send(signal);
    }

public Q_SLOTS:
    QDBusVariant Read(const QString& settingsNamespace, const QString& key)
    {
        if (settingsNamespace == u"org.gnome.desktop.interface" && key == u"enable-animations")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(m_animations)));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    }

private:
    QString m_service;
    QDBusConnection m_bus;
    bool m_animations;
};

// Hears the launcher-entry signals sent on the tests' session bus for one application address.
class LauncherEntryListener : public QObject
{
    Q_OBJECT

public:
    explicit LauncherEntryListener(QString uri)
        : m_uri(std::move(uri))
    { }

    QList<QVariantMap> updates;

    bool listen()
    {
        // Only this process's own announcements: tests running beside it on the same bus send theirs,
        // so both the sender and the address must match.
        QDBusConnection bus = QDBusConnection::sessionBus();
        const QString path = QStringLiteral("/com/quintavell/Pictoquill/LauncherEntry");
        const QString interface = QStringLiteral("com.canonical.Unity.LauncherEntry");
        if (!bus.connect(bus.baseService(), path, interface, QStringLiteral("Update"), this,
                SLOT(updated(QString, QVariantMap))))
            return false;
        // The match rule reaches the bus asynchronously, from Qt's D-Bus thread, so a call answered
        // after it can still overtake it: an announcement of our own, for another address, shows
        // when the bus routes them to us.
        QDBusMessage probe = QDBusMessage::createSignal(path, interface, QStringLiteral("Update"));
        probe << probeUri() << QVariantMap();
        QElapsedTimer waited;
        waited.start();
        while (!m_probed && waited.elapsed() < 10'000) {
            bus.send(probe);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return m_probed;
    }

public Q_SLOTS:
    void updated(const QString& uri, const QVariantMap& properties)
    {
        if (uri == probeUri())
            m_probed = true;
        else if (uri == m_uri)
            updates.append(properties);
    }

private:
    QString probeUri() const { return m_uri + QStringLiteral("#probe"); }

    QString m_uri;
    bool m_probed = false;
};

#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

// One instance per user: the first process owns the session-bus name and exports
// org.freedesktop.Application on it; a later start hands its files (Open) or its reopen
// (Activate) to that one and ends. Without a session bus every start runs on its own.
//
// Main thread only. Requests arrive as signals on the main thread after `claim` made this
// process the primary one; nothing arrives before.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    static constexpr char busName[] = "com.quintavell.Pictoquill";
    static constexpr char objectPath[] = "/com/quintavell/Pictoquill";
    static constexpr char interfaceName[] = "org.freedesktop.Application";

    enum class Role {
        primary, // owns the name; requests of later starts arrive here
        handedOver, // another process has the name and took this start's request
        standalone, // no session bus, or it refused the name: run alone
    };

    explicit SingleInstance(QDBusConnection connection = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the name, or hands `files` (Open) or a reopen (Activate, when `files` is empty) to
    // the process that has it. A running instance that does not answer makes this one standalone
    // rather than losing the request.
    Role claim(const QList<QUrl>& files);

    // This start's own activation token and startup id, for the request it hands over; read
    // from the environment on the first call, which must come before the application object.
    static QVariantMap platformDataForThisStart();

    // The desktop's activation token that came with the last request, empty when none.
    const QString& activationToken() const { return m_activationToken; }

    // Called by the exported interface.
    void receiveActivate(const QVariantMap& platformData);
    void receiveOpen(const QStringList& uris, const QVariantMap& platformData);

Q_SIGNALS:
    void activateRequested();
    void openRequested(const QList<QUrl>& files);

private:
    void takeToken(const QVariantMap& platformData);

    QDBusConnection m_connection;
    QString m_activationToken;
    bool m_registered = false;
};

/*
 * Keeps one instance per session over D-Bus. claim exports the object, then asks for the bus name
 * without queuing. If it gets the name, it is primary. Otherwise it takes the object down and
 * forwards the start's files (Open) or a reopen (Activate), with this start's platform data, to
 * the process holding the name, waiting up to ten seconds. Calls that reach the primary through
 * ApplicationAdaptor go to receiveActivate or receiveOpen, which store the request's token before
 * emitting a signal.
 */
#include "SingleInstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace {

// The freedesktop application interface, forwarding each call to the instance.
class ApplicationAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    // Parented to the owner, so it is deleted with it, and exported when the owner is registered
    // with the default adaptor options.
    explicit ApplicationAdaptor(SingleInstance* owner)
        : QDBusAbstractAdaptor(owner)
        , m_owner(owner)
    { }

public Q_SLOTS:
    void Activate(const QVariantMap& platformData) { m_owner->receiveActivate(platformData); }
    void Open(const QStringList& uris, const QVariantMap& platformData) { m_owner->receiveOpen(uris, platformData); }
    // The application has no actions; a named one is treated as a reopen.
    void ActivateAction(const QString&, const QVariantList&, const QVariantMap& platformData)
    {
        // The action name and its parameters are ignored; only the platform data is kept.
        m_owner->receiveActivate(platformData);
    }

private:
    SingleInstance* m_owner;
};

} // namespace

QVariantMap SingleInstance::platformDataForThisStart()
{
    // Read once: Qt's X11 integration takes DESKTOP_STARTUP_ID out of the environment as the
    // application object is created, so the launcher asks for this before that.
    static const QVariantMap data = [] {
        QVariantMap data;
        // The Wayland token and the X11 startup id are each stored only when set.
        const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
        if (!token.isEmpty())
            data.insert(QStringLiteral("activation-token"), token);
        const QString startupId = qEnvironmentVariable("DESKTOP_STARTUP_ID");
        if (!startupId.isEmpty())
            data.insert(QStringLiteral("desktop-startup-id"), startupId);
        return data;
    }();
    return data;
}

SingleInstance::SingleInstance(QDBusConnection connection, QObject* parent)
    : QObject(parent)
    , m_connection(std::move(connection))
{ }

SingleInstance::~SingleInstance()
{
    // Only a primary process holds the object and name, so only it undoes them.
    if (m_registered) {
        m_connection.unregisterObject(QString::fromLatin1(objectPath));
        m_connection.unregisterService(QString::fromLatin1(busName));
    }
}

SingleInstance::Role SingleInstance::claim(const QList<QUrl>& files)
{
    // No bus, or no bus interface, means every start runs alone.
    if (!m_connection.isConnected() || !m_connection.interface())
        return Role::standalone;

    const QString name = QString::fromLatin1(busName);
    // The object goes up before the name, so a request that follows the name at once finds it.
    new ApplicationAdaptor(this);
    // When the path cannot be registered, the process runs alone without touching the name.
    if (!m_connection.registerObject(QString::fromLatin1(objectPath), this))
        return Role::standalone;
    // Without queuing the request fails at once when the name is held, and without replacement no
    // later start can take it away.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = m_connection.interface()->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_registered = true;
        return Role::primary;
    }
    // The object comes down because requests go to the process that owns the name.
    m_connection.unregisterObject(QString::fromLatin1(objectPath));
    // An invalid reply is a bus error rather than a name taken, so nothing is handed over.
    if (!reply.isValid())
        return Role::standalone;

    const bool open = !files.isEmpty();
    QDBusMessage call = QDBusMessage::createMethodCall(name, QString::fromLatin1(objectPath),
        QString::fromLatin1(interfaceName), open ? QStringLiteral("Open") : QStringLiteral("Activate"));
    if (open) {
        QStringList uris;
        for (const QUrl& file : files)
            uris.append(file.toString(QUrl::FullyEncoded));
        call.setArguments({uris, platformDataForThisStart()});
    } else {
        call.setArguments({platformDataForThisStart()});
    }
    // Blocks up to ten seconds; an error or timeout makes this start standalone so its files still
    // open here.
    const QDBusMessage answer = m_connection.call(call, QDBus::Block, 10'000);
    return answer.type() == QDBusMessage::ReplyMessage ? Role::handedOver : Role::standalone;
}

void SingleInstance::receiveActivate(const QVariantMap& platformData)
{
    takeToken(platformData);
    Q_EMIT activateRequested();
}

void SingleInstance::receiveOpen(const QStringList& uris, const QVariantMap& platformData)
{
    takeToken(platformData);
    QList<QUrl> files;
    for (const QString& uri : uris) {
        // Strict mode rejects malformed URIs, which then fail the validity check.
        const QUrl url(uri, QUrl::StrictMode);
        // Only local files are opened; anything else another client sends is dropped here.
        if (url.isValid() && url.isLocalFile())
            files.append(url);
    }
    Q_EMIT openRequested(files);
}

void SingleInstance::takeToken(const QVariantMap& platformData)
{
    // The activation token wins, with the startup id as fallback; with neither, the previous
    // request's token is cleared.
    m_activationToken = platformData.value(QStringLiteral("activation-token")).toString();
    if (m_activationToken.isEmpty())
        m_activationToken = platformData.value(QStringLiteral("desktop-startup-id")).toString();
}

#include "SingleInstance.moc"
